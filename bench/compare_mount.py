#!/usr/bin/python3
"""qx mount against qx itself and a peer mount, in one run on one machine.

  reading: `cat` of a 256 MiB stream (512-byte sectors) through `qx mount`, against
           `qx cat` of the same stream and `cat` through `olecfmount` (libolecf, a
           read-only peer mount) of the same file (made by `qx pack --standard`)
  writing: `cp -r` of a 2,000-file tree (~200 MB) into a mounted empty file, until
           the unmounted server has closed the file, against `qx pack` of the tree

Each mount is made afresh for each run, so that no read is served by the kernel's
cache of an earlier one; each timing is the best of --repeat runs.
Usage: bench/compare_mount.py [--qx build/native-release/bin/qx] [--work DIR] [--repeat 5]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_peers import best_time, write_random_file  # noqa: E402


def wait_mounted(point, process=None):
    for _ in range(400):
        if subprocess.run(["mountpoint", "-q", point]).returncode == 0:
            return
        if process is not None and process.poll() is not None:
            raise SystemExit(f"the mount at {point} failed")
        time.sleep(0.025)
    raise SystemExit(f"nothing mounted at {point}")


def unmount(point, process=None):
    subprocess.run(["fusermount3", "-u", point], check=True)
    if process is not None:
        process.wait()


def find_file(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    raise SystemExit(f"{name} not found under {root}")


def timed_mount_read(mount_command, point, name, repeat, server_stays=False):
    """Best time of cat of name through a fresh mount per run."""
    best = None
    for _ in range(repeat):
        process = subprocess.Popen(mount_command, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        wait_mounted(point, process if server_stays else None)
        path = find_file(point, name)
        start = time.perf_counter()
        subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        unmount(point, process)
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qx", default="build/native-release/bin/qx")
    parser.add_argument("--work", default=None, help="scratch directory (a temporary one by default)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    qx = os.path.abspath(args.qx)
    work = args.work or tempfile.mkdtemp(prefix="qx-bench-mount-")
    os.makedirs(work, exist_ok=True)
    point = os.path.join(work, "mnt")
    os.makedirs(point, exist_ok=True)

    # --- reading one 256 MiB stream -------------------------------------
    source = os.path.join(work, "stream")
    os.makedirs(source, exist_ok=True)
    big = os.path.join(source, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != 256 << 20:
        write_random_file(big, 256 << 20)
    standard = os.path.join(work, "big.cfb")
    subprocess.run([qx, "pack", "--standard", source, standard], check=True)
    qx_cat = best_time([qx, "cat", standard, "big.bin"], args.repeat)
    mounted = timed_mount_read([qx, "mount", "--read-only", "--foreground", standard, point],
                               point, "big.bin", args.repeat, server_stays=True)
    peer = timed_mount_read(["olecfmount", "-v", standard, point], point, "big.bin", args.repeat,
                            server_stays=True)

    # --- cp -r of 2,000 files into the mount ------------------------------
    tree = os.path.join(work, "tree")
    files = os.path.join(tree, "files")
    if not os.path.isdir(files) or len(os.listdir(files)) != 2000:
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(files)
        for i in range(2000):
            write_random_file(os.path.join(files, f"file{i:04}.bin"), 99_000 + (i * 37) % 2000)
    packed = os.path.join(work, "tree.cfb")
    qx_pack = best_time([qx, "pack", tree, packed], args.repeat)
    empty_source = os.path.join(work, "empty")
    os.makedirs(empty_source, exist_ok=True)
    copied = None
    target = os.path.join(work, "copied.cfb")
    for _ in range(args.repeat):
        subprocess.run([qx, "pack", empty_source, target], check=True)
        server = subprocess.Popen([qx, "mount", "--foreground", target, point])
        wait_mounted(point, server)
        start = time.perf_counter()
        subprocess.run(["cp", "-r", files, point], check=True)
        unmount(point, server)
        elapsed = time.perf_counter() - start
        copied = elapsed if copied is None else min(copied, elapsed)
    subprocess.run([qx, "check", target], check=True, stdout=subprocess.DEVNULL)

    print(f"qx mount against qx and a peer mount ({os.uname().nodename}, best of {args.repeat})")
    print("\nread a 256 MiB stream, 512-byte sectors")
    print(f"  qx cat                 {qx_cat:8.3f} s")
    print(f"  cat through qx mount   {mounted:8.3f} s   {mounted / qx_cat:6.2f}x qx cat")
    print(f"  cat through olecfmount {peer:8.3f} s   {peer / qx_cat:6.2f}x qx cat, "
          f"{peer / mounted:6.2f}x qx mount")
    print("\nwrite 2,000 files (~200 MB)")
    print(f"  qx pack                {qx_pack:8.3f} s")
    print(f"  cp -r into qx mount    {copied:8.3f} s   {copied / qx_pack:6.2f}x qx pack")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
