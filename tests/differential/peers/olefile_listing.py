# Lists a compound file as olefile reads it, in the tester's listing form:
# "d 0 0 PATH" for a storage, "f SIZE HASH PATH" for a stream (HASH: FNV-1a
# 64 of the bytes, 16 hex digits).
import sys

import olefile


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


ole = olefile.OleFileIO(sys.argv[1])
out = []
for path in ole.listdir(streams=True, storages=True):
    name = "/".join(path)
    if ole.get_type(path) == olefile.STGTY_STORAGE:
        out.append("d 0 0 " + name)
    else:
        data = ole.openstream(path).read()
        out.append("f %d %016x %s" % (len(data), fnv(data), name))
sys.stdout.buffer.write(("\n".join(out) + ("\n" if out else "")).encode("utf-8", "surrogateescape"))
