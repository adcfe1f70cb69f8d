// Writes a folder tree as a compound file with the npm package cfb: folders
// become storages, files streams. NODE_PATH names the folder that holds the
// package. Usage: node cfb_write.js FOLDER OUTPUT
const fs = require("fs");
const path = require("path");
const CFB = require("cfb");

const file = CFB.utils.cfb_new();
function add(folder, inner) {
    for (const name of fs.readdirSync(folder).sort()) {
        const disk = path.join(folder, name);
        const at = inner + "/" + name;
        if (fs.statSync(disk).isDirectory()) {
            CFB.utils.cfb_add(file, at + "/", null);
            add(disk, at);
        } else CFB.utils.cfb_add(file, at, fs.readFileSync(disk));
    }
}
add(process.argv[2], "");
fs.writeFileSync(process.argv[3], CFB.write(file, { type: "buffer", fileType: "cfb" }));
