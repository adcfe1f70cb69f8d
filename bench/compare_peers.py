#!/usr/bin/python3
"""qx against its peers, in one run on one machine (ratios, not absolute times).

  reading: `qx cat`, `gsf cat` and olefile reading the same 256 MiB stream, in
           a file made by `qx pack --standard` with 512- and 4096-byte sectors
           and in one made by `gsf createole` (512-byte sectors, its FAT in
           adjacent sectors where qx's lies a sector every 128); `cat` of the
           whole file (the physical limit) and `qx cat --via-stream` (the
           FileLockBytes chain) for reference, the medians of --repeat runs
           taken in turn; and the `pread` calls (strace) of `qx ls`, the open's
           reads, and of `qx cat`
  packing: `qx pack` against `gsf createole` on the same tree (2,000 files, ~200 MB)
  memory:  peak anonymous memory of `qx cat` on a 64 MiB and a 256 MiB stream
           (file pages the kernel can drop are not counted), and the peak
           resident size (`/usr/bin/time -v`, mapped file pages counted) of
           `qx cat` and `qx pack` for a 256 MiB and a 2,016 MiB stream (the
           largest a file of 512-byte sectors, below 2 GiB, holds), 512-byte
           sectors (the sources are sparse files; --no-large skips the large one)

Other timings are the best of --repeat runs; page cache warm throughout.
Usage: bench/compare_peers.py [--qx build/native-release/bin/qx] [--work DIR] [--repeat 11]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

OLEFILE_READ = """
import olefile, sys
f = olefile.OleFileIO(sys.argv[1])
s = f.openstream(sys.argv[2])
while s.read(1 << 20):
    pass
"""


def best_time(command, repeat, **kwargs):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def peak_anonymous_kib(command):
    """Samples RssAnon of the running command; returns the highest seen (KiB)."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    peak = 0
    status = f"/proc/{process.pid}/status"
    while process.poll() is None:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.0005)
    if process.returncode != 0:
        raise SystemExit(f"{command} failed")
    return peak


def peak_resident_kib(command):
    """The "Maximum resident set size" /usr/bin/time -v reports (KiB)."""
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    for line in result.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise SystemExit(f"no resident size reported for {command}")


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 1 << 24)
            f.write(os.urandom(chunk))
            left -= chunk


def make_file_tree(tree):
    """2,000 files of about 100 KB in tree/files (kept when already there)."""
    files = os.path.join(tree, "files")
    if not os.path.isdir(files) or len(os.listdir(files)) != 2000:
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(files)
        for i in range(2000):
            write_random_file(os.path.join(files, f"file{i:04}.bin"), 99_000 + (i * 37) % 2000)


def medians_in_turn(commands, repeat):
    """Runs each command once in turn, `repeat` times; the median of each."""
    times = [[] for _ in commands]
    for _ in range(repeat):
        for i, command in enumerate(commands):
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def pread_calls(command):
    """The pread64 calls strace counts for the command; None without strace."""
    if not shutil.which("strace"):
        return None
    result = subprocess.run(["strace", "-f", "-c", "-e", "trace=pread64"] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            check=True)
    for line in result.stderr.splitlines():
        fields = line.split()
        if fields and fields[-1] == "pread64":
            return int(fields[3])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qx", default="build/native-release/bin/qx")
    parser.add_argument("--work", default=None, help="scratch directory (a temporary one by default)")
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--no-large", action="store_true", help="skip the 2 GiB resident sizes")
    args = parser.parse_args()
    qx = os.path.abspath(args.qx)
    work = args.work or tempfile.mkdtemp(prefix="qx-bench-")
    os.makedirs(work, exist_ok=True)
    rows = []

    # --- reading one 256 MiB stream ---------------------------------------
    source = os.path.join(work, "stream")
    os.makedirs(source, exist_ok=True)
    big = os.path.join(source, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != 256 << 20:
        write_random_file(big, 256 << 20)
    reads = []
    layouts = [("qx pack --standard", 512), ("qx pack --standard", 4096), ("gsf createole", 512)]
    for maker, sector in layouts:
        if maker == "gsf createole":
            standard = os.path.join(work, "big512.gsf")
            subprocess.run(["gsf", "createole", standard, "big.bin"], check=True, cwd=source)
        else:
            standard = os.path.join(work, f"big{sector}.ole")
            subprocess.run([qx, "pack", "--standard", source, standard, "--sector-size",
                            str(sector)], check=True)
        qx_cat, whole, via, gsf = medians_in_turn(
            [[qx, "cat", standard, "big.bin"], ["cat", standard],
             [qx, "cat", "--via-stream", standard, "big.bin"], ["gsf", "cat", standard, "big.bin"]],
            args.repeat)
        ole = best_time(["/usr/bin/python3", "-c", OLEFILE_READ, standard, "big.bin"],
                        max(1, args.repeat // 4))
        title = f"read 256 MiB, {sector}-byte sectors, file made by {maker}"
        rows.append((title, [
            ("qx cat", qx_cat), ("cat (whole file)", whole), ("qx cat --via-stream", via),
            ("gsf cat", gsf), ("olefile (best)", ole)]))
        reads.append((title, pread_calls([qx, "ls", standard]),
                      pread_calls([qx, "cat", standard, "big.bin"])))

    # --- packing 2,000 files of ~100 KB ------------------------------------
    tree = os.path.join(work, "tree")
    make_file_tree(tree)
    packed = os.path.join(work, "tree.qx")
    gsf_packed = os.path.join(work, "tree.ole")
    qx_pack = best_time([qx, "pack", tree, packed], args.repeat)
    gsf_pack = best_time(["gsf", "createole", gsf_packed, "files"], args.repeat, cwd=tree,
                         stderr=subprocess.DEVNULL)
    rows.append(("pack 2,000 files (~200 MB)", [("qx pack", qx_pack), ("gsf createole", gsf_pack)]))

    # --- memory ----------------------------------------------------------
    small_source = os.path.join(work, "small")
    os.makedirs(small_source, exist_ok=True)
    small = os.path.join(small_source, "big.bin")
    if not os.path.exists(small):
        write_random_file(small, 64 << 20)
    small_file = os.path.join(work, "small.qx")
    subprocess.run([qx, "pack", small_source, small_file], check=True)
    anon_64 = peak_anonymous_kib([qx, "cat", small_file, "big.bin"])
    anon_256 = peak_anonymous_kib([qx, "cat", os.path.join(work, "big512.ole"), "big.bin"])

    resident = []
    # A file of 512-byte sectors stays below 2 GiB: the largest stream it
    # holds beside its tables is about 2,016 MiB.
    sizes = [("256 MiB", 256 << 20)] + ([] if args.no_large else [("2,016 MiB", (2 << 30) - (32 << 20))])
    for label, size in sizes:
        source = os.path.join(work, f"resident{size}")
        os.makedirs(source, exist_ok=True)
        stream = os.path.join(source, "big.bin")
        if not os.path.exists(stream) or os.path.getsize(stream) != size:
            with open(stream, "wb") as f:
                f.truncate(size)
        packed = os.path.join(work, f"resident{size}.qx")
        pack_kib = peak_resident_kib([qx, "pack", source, packed, "--sector-size", "512"])
        cat_kib = peak_resident_kib([qx, "cat", packed, "big.bin"])
        resident.append((label, cat_kib, pack_kib))
        os.remove(packed)

    print(f"qx against its peers ({os.uname().nodename}, {args.repeat} runs each)")
    for title, timings in rows:
        baseline = timings[0][1]
        print(f"\n{title}")
        for name, seconds in timings:
            ratio = seconds / baseline
            print(f"  {name:22} {seconds:8.3f} s   {ratio:6.2f}x the time of {timings[0][0]}")
    print("\npread calls (strace -c) of qx ls (the open's reads) and of qx cat")
    for title, opening, reading in reads:
        if opening is None:
            print(f"  {title:60} no strace")
        else:
            print(f"  {title:60} qx ls {opening:6}, qx cat {reading:6}")
    print("\npeak anonymous memory of qx cat (RssAnon)")
    print(f"  64 MiB stream   {anon_64 / 1024:6.1f} MiB")
    print(f"  256 MiB stream  {anon_256 / 1024:6.1f} MiB")
    print("\npeak resident size, 512-byte sectors (/usr/bin/time -v)")
    for label, cat_kib, pack_kib in resident:
        print(f"  {label:8} stream: qx cat {cat_kib / 1024:6.1f} MiB, qx pack {pack_kib / 1024:6.1f} MiB")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
