#!/usr/bin/env python3
"""Writes, byte by byte, the small compound files of tests/data/foreign: valid
files of the shapes other writers produce, which the differential tester
starts its sequences from. Each shape is one option of one writer below; the
same run always writes the same bytes.

    python3 tests/data/make_foreign_fixtures.py            # tests/data/foreign/*.cfb
    python3 tests/data/make_foreign_fixtures.py --seeds D  # also fuzz seeds into D
"""
import os
import random
import struct
import sys

SIGNATURE = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
DIFSECT, FATSECT, ENDOFCHAIN, FREESECT = 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF
NOSTREAM = 0xFFFFFFFF
MINI = 64
CUTOFF = 4096


def format_key(name):
    """The format's name order: length first, then upper-cased code units."""
    units = name.encode("utf-16-le")
    return (len(units), name.upper())


def code_unit_key(name):
    return name.encode("utf-16-be")


class Entry:
    def __init__(self, name, kind, data=b"", children=None):
        self.name, self.kind, self.data = name, kind, data
        self.children = children or []
        self.left = self.right = self.child = NOSTREAM
        self.black = True
        self.start, self.size = ENDOFCHAIN, 0
        self.index = None


def storage(name, *children):
    return Entry(name, 1, children=list(children))


def stream(name, size, seed):
    rng = random.Random(seed)
    return Entry(name, 2, bytes(rng.randrange(256) for _ in range(size)))


def link(children, shape):
    """Links children as one sibling tree; returns the root's index."""
    key = code_unit_key if shape == "code_unit_order" else format_key
    ordered = sorted(children, key=lambda e: key(e.name))
    if not ordered:
        return NOSTREAM
    if shape == "right_leaning":
        for a, b in zip(ordered, ordered[1:]):
            a.right = b.index
        for e in ordered:
            e.black = True
        return ordered[0].index

    depths = {}

    def build(items, depth):
        if not items:
            return NOSTREAM
        mid = len(items) // 2
        node = items[mid]
        depths[id(node)] = depth
        node.left = build(items[:mid], depth + 1)
        node.right = build(items[mid + 1:], depth + 1)
        return node.index

    top = build(ordered, 0)
    deepest = max(depths.values())
    full = len(ordered) == 2 ** (deepest + 1) - 1
    for e in ordered:
        # A median split leaves every empty link at the deepest level or the
        # one above: red nodes on an unfilled deepest level balance it.
        e.black = shape == "all_black" or full or depths[id(e)] < deepest
    return top


def flatten(root):
    entries = []

    def visit(e):
        entries.append(e)
        for c in e.children:
            visit(c)

    visit(root)
    return entries


def write(path, tree, shift=9, version=3, shape="balanced", rounded_mini=True,
          free_entries=0, spare_directory_sectors=0, free_sectors=0, trailing=b"",
          min_fat_sectors=1, mini_fat_tail=FREESECT, unpadded=False):
    size = 1 << shift
    per_sector = size // 4
    root = tree
    entries = flatten(root)
    # Free entries between the used ones, as writers leave them after deletes.
    table = []
    for k, e in enumerate(entries):
        table.append(e)
        if k == 1:
            table.extend([None] * free_entries)
    for k, e in enumerate(table):
        if e is not None:
            e.index = k
    for e in entries:
        if e.kind in (1, 5):
            e.child = link(e.children, shape)

    # The mini stream: small streams in mini sectors.
    mini_data = bytearray()
    mini_fat = []
    for e in entries:
        if e.kind == 2 and 0 < len(e.data) < CUTOFF:
            count = (len(e.data) + MINI - 1) // MINI
            e.start = len(mini_fat)
            mini_fat.extend(range(e.start + 1, e.start + count))
            mini_fat.append(ENDOFCHAIN)
            mini_data += e.data + bytes(count * MINI - len(e.data))
        e.size = len(e.data)
    mini_sectors = (len(mini_data) + size - 1) // size
    mini_data += bytes(mini_sectors * size - len(mini_data))
    mini_fat_sectors = (len(mini_fat) * 4 + size - 1) // size
    mini_fat_bytes = b"".join(struct.pack("<I", v) for v in mini_fat)
    mini_fat_bytes += struct.pack("<I", mini_fat_tail) * ((mini_fat_sectors * size - len(mini_fat_bytes)) // 4)

    # Sector plan after the FAT and DIFAT sectors: (what, bytes) per chain.
    chains = []
    directory_bytes = bytearray()
    for e in table:
        directory_bytes += entry_bytes(e, version)
    per_dir_sector = size // 128
    dir_sectors = (len(table) + per_dir_sector - 1) // per_dir_sector + spare_directory_sectors
    directory_bytes += entry_bytes(None, version) * (dir_sectors * per_dir_sector - len(table))
    chains.append(("directory", directory_bytes))
    if mini_fat_sectors:
        chains.append(("minifat", mini_fat_bytes))
    if mini_sectors:
        chains.append(("ministream", bytes(mini_data)))
    large = [e for e in entries if e.kind == 2 and len(e.data) >= CUTOFF]
    for e in large:
        chains.append((e, e.data + bytes((-len(e.data)) % size)))

    data_sectors = sum(len(b) // size for _, b in chains) + free_sectors
    fat_sectors = max(min_fat_sectors, 1)
    while True:
        difat_sectors = 0 if fat_sectors <= 109 else -(-(fat_sectors - 109) // (per_sector - 1))
        total = fat_sectors + difat_sectors + data_sectors
        if fat_sectors * per_sector >= total:
            break
        fat_sectors += 1

    fat = [FREESECT] * (fat_sectors * per_sector)
    fat_list = list(range(fat_sectors))
    difat_list = list(range(fat_sectors, fat_sectors + difat_sectors))
    for s in fat_list:
        fat[s] = FATSECT
    for s in difat_list:
        fat[s] = DIFSECT
    body = {}
    at = fat_sectors + difat_sectors
    starts = {}
    free_left = free_sectors
    for what, data in chains:
        if free_left:
            at += 1  # one free sector between chains
            free_left -= 1
        count = len(data) // size
        starts[what if isinstance(what, str) else id(what)] = at
        for k in range(count):
            fat[at + k] = at + k + 1 if k + 1 < count else ENDOFCHAIN
            body[at + k] = data[k * size:(k + 1) * size]
        at += count
    at += free_left
    last = at

    root.start = starts.get("ministream", ENDOFCHAIN)
    root.size = mini_sectors * size if rounded_mini else len(mini_fat) * MINI
    for e in large:
        e.start = starts[id(e)]
    # The directory again, now that the starts are known.
    directory_bytes = bytearray()
    for e in table:
        directory_bytes += entry_bytes(e, version)
    directory_bytes += entry_bytes(None, version) * (dir_sectors * per_dir_sector - len(table))
    d = starts["directory"]
    for k in range(dir_sectors):
        body[d + k] = bytes(directory_bytes[k * size:(k + 1) * size])

    for k, s in enumerate(fat_list):
        body[s] = b"".join(struct.pack("<I", v) for v in fat[k * per_sector:(k + 1) * per_sector])
    rest = fat_list[109:]
    for k, s in enumerate(difat_list):
        slots = rest[k * (per_sector - 1):(k + 1) * (per_sector - 1)]
        slots += [FREESECT] * (per_sector - 1 - len(slots))
        nxt = difat_list[k + 1] if k + 1 < len(difat_list) else ENDOFCHAIN
        body[s] = b"".join(struct.pack("<I", v) for v in slots + [nxt])

    header = bytearray(512)
    header[0:8] = SIGNATURE
    struct.pack_into("<HHHHH", header, 24, 0x3E, version, 0xFFFE, shift, 6)
    struct.pack_into("<I", header, 40, dir_sectors if version == 4 else 0)
    struct.pack_into("<I", header, 44, fat_sectors)
    struct.pack_into("<I", header, 48, d)
    struct.pack_into("<I", header, 56, CUTOFF)
    struct.pack_into("<II", header, 60, starts.get("minifat", ENDOFCHAIN), mini_fat_sectors)
    struct.pack_into("<II", header, 68, difat_list[0] if difat_list else ENDOFCHAIN, difat_sectors)
    slots = fat_list[:109] + [FREESECT] * (109 - min(109, len(fat_list)))
    struct.pack_into("<109I", header, 76, *slots)
    out = bytearray(header) + bytes(size - 512)
    for s in range(last):
        out += body.get(s, bytes(size))
    if unpadded:
        tail = large[-1]
        out = out[:len(out) - ((-len(tail.data)) % size)]
    out += trailing
    with open(path, "wb") as f:
        f.write(out)
    return bytes(out)


def entry_bytes(e, version):
    b = bytearray(128)
    struct.pack_into("<III", b, 68, NOSTREAM, NOSTREAM, NOSTREAM)
    if e is None:
        return bytes(b)
    units = e.name.encode("utf-16-le")
    b[0:len(units)] = units
    struct.pack_into("<HBB", b, 64, len(units) + 2, e.kind, 1 if e.black else 0)
    struct.pack_into("<III", b, 68, e.left, e.right, e.child)
    start = e.start if (e.kind == 5 or e.size) else ENDOFCHAIN
    struct.pack_into("<IQ", b, 116, start, e.size)
    return bytes(b)


def sample(seed, names=("Alpha", "b", "CC", "dd", "Eeeee", "f"), large=(4100, 5000)):
    """A root with small and large streams and a storage holding both."""
    sizes = [0, 1, 63, 64, 700, 4095]
    children = [stream(n, sizes[k % len(sizes)], seed * 100 + k) for k, n in enumerate(names)]
    children += [stream("Big%d" % k, s, seed * 100 + 50 + k) for k, s in enumerate(large)]
    inner = storage("Inner", stream("one", 150, seed), stream("Two", 4096, seed + 1),
                    storage("Empty"))
    return Entry("Root Entry", 5, children=children + [inner])


def peer_files(here):
    """Files gsf createole and the npm package cfb write of one small tree,
    where the tools are installed (scripts/lib/setup.sh)."""
    import shutil
    import subprocess
    import tempfile
    made = {}
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "Inner", "Deeper"))
        rng = random.Random(3)
        for rel, size in [("a", 1), ("Bb", 64), ("Data", 4095), ("Stream", 4097),
                          ("Inner/one", 150), ("Inner/Two", 8192), ("Inner/Deeper/x", 0)]:
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(bytes(rng.randrange(256) for _ in range(size)))
        out = os.path.join(tmp, "out")
        if shutil.which("gsf"):
            subprocess.run(["gsf", "createole", out] + sorted(os.listdir(tree)), cwd=tree,
                           check=True, stdout=subprocess.DEVNULL)
            made["gsf_createole"] = open(out, "rb").read()
        modules = os.path.join(here, "..", "..", "build", "npm", "node_modules")
        if shutil.which("node") and os.path.isdir(os.path.join(modules, "cfb")):
            script = os.path.join(here, "..", "differential", "peers", "cfb_write.js")
            subprocess.run(["node", script, tree, out], check=True,
                           env=dict(os.environ, NODE_PATH=modules))
            made["npm_cfb"] = open(out, "rb").read()
    return made


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.path.join(here, "foreign")
    os.makedirs(folder, exist_ok=True)
    shapes = {
        "mini_size_not_rounded": lambda: dict(rounded_mini=False),
        "free_entries_in_the_middle": lambda: dict(free_entries=5),
        "right_leaning_list": lambda: dict(shape="right_leaning"),
        "all_black": lambda: dict(shape="all_black"),
        "spare_directory_sectors": lambda: dict(spare_directory_sectors=2),
        "free_sectors_in_the_middle": lambda: dict(free_sectors=4),
        "bytes_after_the_last_sector": lambda: dict(trailing=bytes(range(200))),
        "difat_sectors": lambda: dict(min_fat_sectors=110),
        "version4_4096": lambda: dict(shift=12, version=4),
        "code_unit_order": lambda: dict(shape="code_unit_order"),
        # As the npm cfb writer leaves it: the root records the mini stream's
        # exact end, and the mini FAT entries past it are ENDOFCHAIN.
        "mini_fat_tail_endofchain": lambda: dict(mini_fat_tail=ENDOFCHAIN, rounded_mini=False),
        "last_sector_unpadded": lambda: dict(unpadded=True),
    }
    made = {}
    for k, (name, options) in enumerate(sorted(shapes.items())):
        names = ("zz", "abc", "B", "aa", "Yyy", "c") if name == "code_unit_order" else \
            ("Alpha", "b", "CC", "dd", "Eeeee", "f")
        made[name] = write(os.path.join(folder, name + ".cfb"), sample(k + 1, names), **options())
    made["no_mini_stream"] = write(os.path.join(folder, "no_mini_stream.cfb"),
                                   Entry("Root Entry", 5, children=[
                                       stream("Only", 5000, 7), stream("Empty", 0, 8),
                                       storage("S", stream("Large", 8192, 9))]))
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        made.update(peer_files(here))
        # A fuzz input: the length of the choices, the choices, the file.
        os.makedirs(sys.argv[2], exist_ok=True)
        rng = random.Random(1)
        for name, data in sorted(made.items()):
            choices = bytes(rng.randrange(256) for _ in range(200))
            with open(os.path.join(sys.argv[2], name), "wb") as f:
                f.write(struct.pack("<H", len(choices)) + choices + data)


if __name__ == "__main__":
    main()
