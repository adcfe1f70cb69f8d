// Lists a compound file as the npm package cfb reads it, in the tester's
// listing form (see olefile_listing.py). NODE_PATH names the folder that
// holds the package. With --names each element shows its name alone.
const fs = require("fs");
const CFB = require("cfb");

function fnv(data) {
    let h = 0xcbf29ce484222325n;
    for (const b of data) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
    return h.toString(16).padStart(16, "0");
}

const file = CFB.read(fs.readFileSync(process.argv[2]), { type: "buffer" });
const names = process.argv[3] === "--names";
const lines = [];
file.FileIndex.forEach((entry, k) => {
    if (entry.type !== 1 && entry.type !== 2) return;
    // FullPaths start with the root's name and end storages with "/".
    const full = file.FullPaths[k];
    const path = names ? entry.name : full.slice(full.indexOf("/") + 1).replace(/\/$/, "");
    if (entry.type === 1) lines.push("d 0 0 " + path);
    else {
        const data = entry.content || [];
        lines.push("f " + data.length + " " + fnv(data) + " " + path);
    }
});
process.stdout.write(lines.map((l) => l + "\n").join(""));
