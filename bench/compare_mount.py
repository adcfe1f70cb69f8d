#!/usr/bin/python3
"""qx mount against qx itself and a peer mount, in one run on one machine.

  reading: `cat` of a 256 MiB stream (512-byte sectors) through `qx mount`, against
           `qx cat` of the same stream and `cat` through `olecfmount` (libolecf, a
           read-only peer mount) of the same file (made by `qx pack --standard`)
  writing: `cp -r` of a 2,000-file tree (~200 MB) into a mounted empty file, until
           the unmounted server has closed the file, against `qx pack` of the tree;
           beside them `cp -r` of the tree into a tmpfs folder: cp's own work when it
           cannot clone or copy_file_range (as into any FUSE mount), a fresh buffer
           faulted in and a read and a write for every file

Each mount is made afresh for each run, so that no read is served by the kernel's
cache of an earlier one. Each timing is the median of --repeat runs (the best is
shown beside it), interleaved, with the load average before and after. With --cpu,
`perf stat` also sums the processor time (task-clock) of every process of one more
run of each (the mount's: the server, from its start to its end, and cat or cp),
which a loaded machine changes far less than wall-clock times (this machine's
virtual processors count no instructions).
With --requests, one more run of each mount under `strace -c -f -p SERVER` counts the
server's system calls: each request the kernel sends is one read(2) of the FUSE device.
Usage: bench/compare_mount.py [--qx build/native-release/bin/qx] [--work DIR] [--repeat 5]
                              [--cpu] [--requests]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_peers import make_file_tree, write_random_file  # noqa: E402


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


def counted(command, counts):
    """command under `perf stat` when counts is a list (its file is appended)."""
    if counts is None:
        return command
    out = tempfile.mktemp(prefix="qx-bench-perf-")
    counts.append(out)
    return ["perf", "stat", "-x,", "-e", "task-clock", "-o", out, "--"] + command


def processor_seconds(counts):
    total = 0.0
    for out in counts:
        with open(out) as f:
            for line in f:
                fields = line.split(",")
                if len(fields) > 2 and fields[2].startswith("task-clock"):
                    total += float(fields[0]) / 1000  # msec
        os.unlink(out)
    return total


def timed(command, counts=None):
    start = time.perf_counter()
    subprocess.run(counted(command, counts), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def traced(server, calls):
    """strace -c of the server from now to its end when calls is a dict (filled at its end)."""
    if calls is None:
        return None
    out = tempfile.mktemp(prefix="qx-bench-strace-")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(server.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # attached to every thread before the first request
    return tracer, out


def syscall_counts(tracing, calls):
    """the calls of each system call strace counted, into calls."""
    if tracing is None:
        return
    tracer, out = tracing
    tracer.wait()
    with open(out) as f:
        for line in f:
            # % time, seconds, usecs/call, calls, [errors,] syscall
            fields = line.split()
            if len(fields) in (5, 6) and fields[-1].isidentifier() and fields[3].isdigit():
                failed = int(fields[4]) if len(fields) == 6 else 0
                calls[fields[-1]] = (int(fields[3]), failed)
    os.unlink(out)


def timed_mount_read(mount_command, point, name, counts=None, calls=None):
    """cat of name through a fresh mount; the time of the cat alone."""
    process = subprocess.Popen(counted(mount_command, counts), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_mounted(point, process)
    path = find_file(point, name)
    tracing = traced(process, calls)
    elapsed = timed(["cat", path], counts)
    unmount(point, process)
    syscall_counts(tracing, calls)
    return elapsed


def timed_copy(qx, empty_source, target, files, point, counts=None, calls=None):
    """cp -r into a fresh mount of an empty file, until the server has closed it."""
    subprocess.run([qx, "pack", empty_source, target], check=True)
    server = subprocess.Popen(counted([qx, "mount", "--foreground", target, point], counts))
    wait_mounted(point, server)
    tracing = traced(server, calls)
    start = time.perf_counter()
    subprocess.run(counted(["cp", "-r", files, point], counts), check=True)
    unmount(point, server)
    elapsed = time.perf_counter() - start
    syscall_counts(tracing, calls)
    return elapsed


def timed_plain_copy(files, target, counts=None):
    """cp -r into a folder of a tmpfs (the work folder when there is none)."""
    shutil.rmtree(target, ignore_errors=True)
    elapsed = timed(["cp", "-r", files, target], counts)
    shutil.rmtree(target, ignore_errors=True)
    return elapsed


def load():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qx", default="build/native-release/bin/qx")
    parser.add_argument("--work", default=None, help="scratch directory (a temporary one by default)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", action="store_true",
                        help="also sum processor time with perf stat")
    parser.add_argument("--requests", action="store_true",
                        help="also count the requests the qx server reads (strace -c), one more run")
    args = parser.parse_args()
    qx = os.path.abspath(args.qx)
    work = args.work or tempfile.mkdtemp(prefix="qx-bench-mount-")
    os.makedirs(work, exist_ok=True)
    point = os.path.join(work, "mnt")
    os.makedirs(point, exist_ok=True)

    source = os.path.join(work, "stream")
    os.makedirs(source, exist_ok=True)
    big = os.path.join(source, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != 256 << 20:
        write_random_file(big, 256 << 20)
    standard = os.path.join(work, "big.cfb")
    subprocess.run([qx, "pack", "--standard", source, standard], check=True)
    tree = os.path.join(work, "tree")
    make_file_tree(tree)
    files = os.path.join(tree, "files")
    packed = os.path.join(work, "tree.cfb")
    empty_source = os.path.join(work, "empty")
    os.makedirs(empty_source, exist_ok=True)
    target = os.path.join(work, "copied.cfb")
    memory = tempfile.mkdtemp(prefix="qx-bench-cp-", dir="/dev/shm" if os.path.isdir("/dev/shm")
                              else work)
    plain_target = os.path.join(memory, "files")

    qx_mount = [qx, "mount", "--read-only", "--foreground", standard, point]
    peer_mount = ["olecfmount", "-v", standard, point]
    tasks = {
        "qx cat": lambda c=None: timed([qx, "cat", standard, "big.bin"], c),
        "qx mount": lambda c=None: timed_mount_read(qx_mount, point, "big.bin", c),
        "olecfmount": lambda c=None: timed_mount_read(peer_mount, point, "big.bin", c),
        "qx pack": lambda c=None: timed([qx, "pack", tree, packed], c),
        "cp -r": lambda c=None: timed_copy(qx, empty_source, target, files, point, c),
        "cp -r tmpfs": lambda c=None: timed_plain_copy(files, plain_target, c),
    }
    load_before = load()
    times = {name: [] for name in tasks}
    for _ in range(args.repeat):
        for name, task in tasks.items():
            times[name].append(task())
    load_after = load()
    subprocess.run([qx, "check", target], check=True, stdout=subprocess.DEVNULL)
    counts = {}
    if args.cpu:
        for name, task in tasks.items():
            files_of_counts = []
            task(files_of_counts)
            counts[name] = processor_seconds(files_of_counts)

    requests = {}
    if args.requests:
        for name in ("qx mount", "cp -r"):
            calls = {}
            if name == "qx mount":
                timed_mount_read(qx_mount, point, "big.bin", calls=calls)
            else:
                timed_copy(qx, empty_source, target, files, point, calls=calls)
            requests[name] = calls

    median = {name: statistics.median(values) for name, values in times.items()}
    best = {name: min(values) for name, values in times.items()}

    def line(label, name, against=None):
        text = f"  {label:22} {median[name]:8.3f} s (best {best[name]:.3f})"
        if against:
            text += f"   {median[name] / median[against]:6.2f}x {against}"
        if name in counts:
            text += f"   cpu {counts[name]:6.3f} s"
            if against:
                text += f" ({counts[name] / counts[against]:.2f}x)"
        return text

    print(f"qx mount against qx and a peer mount ({os.uname().nodename}, median of "
          f"{args.repeat}, load {load_before} before, {load_after} after)")
    print("\nread a 256 MiB stream, 512-byte sectors")
    print(line("qx cat", "qx cat"))
    print(line("cat through qx mount", "qx mount", "qx cat"))
    print(line("cat through olecfmount", "olecfmount", "qx mount"))
    print("\nwrite 2,000 files (~200 MB)")
    print(line("qx pack", "qx pack"))
    print(line("cp -r into qx mount", "cp -r", "qx pack"))
    print(line("cp -r into tmpfs", "cp -r tmpfs", "qx pack"))
    if requests:
        # Each request is one read(2) of the FUSE device that succeeds and (unless
        # the kernel asked for none) one reply; a read that finds none waiting
        # fails (EAGAIN) while the server waits awake, and the last one fails
        # at the unmount; each poll is a wait that ended asleep.
        print("\nsystem calls of the qx server (strace -c -f), one more run of each")
        for name, calls in requests.items():
            read, unanswered = calls.get("read", (0, 0))
            shown = [f"{read - unanswered} requests read ({read} reads)"]
            shown += [f"{calls[c][0]} {c}" for c in
                      ("poll", "writev", "pread64", "pwrite64", "mmap", "munmap", "fdatasync",
                       "fsync")
                      if c in calls]
            print(f"  {name:22} {', '.join(shown)}")
    shutil.rmtree(memory, ignore_errors=True)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
