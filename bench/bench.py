#!/usr/bin/env python3
"""Throughput benchmark: tessel (format 2 and format 1) against cat and tar
on the same files, untessel reading the archives back against cat and
tar -tf, and untessel -x against tar -xf on the same archives.

Creates its data in one temporary directory, which also receives every
output, so inputs and outputs share a file system.  Each command is run
twice to warm the caches and then --runs times, the commands taking turns in an
order that rotates from round to round (each output is deleted as soon as
its run ends, and the file system synced before the next run); the
median wall time and the peak resident memory of each command are reported,
with the ratios tessel/cat and tessel/tar.  The data are removed afterwards.

The reading workload (r) archives the files of (a) and of (b) once, with
tessel and with tar -cf, and times untessel -t and untessel -l on each
archive beside cat ARCHIVE > /dev/null and tar -tf of the tar file.

Workload x extracts the archive of (a)'s files and that of (b)'s, made by
tessel, and tar files of the same files, each run into a new directory in
the same place: untessel -x, which returns once its files are on disk,
beside tar -xf followed by sync, and untessel -x --no-sync beside tar -xf.
With strace installed it also counts the system calls per file of one
extraction of each small-file archive, and the flushes (syncfs, fsync,
fdatasync, sync) of each.

Workload s salvages: untessel -xs of a copy of (b)'s archive with one run
of bytes destroyed in its middle, beside untessel -x of the sound archive.

Workload t salvages (b)'s archive after a text-mode transfer that put a CR
before every LF: untessel -xs, which repairs every entry the transfer
touched, beside untessel -x of the sound archive.

Workload n extracts (b)'s count of 1 KiB files whose names were written in
code page 866: untessel -x, which finds the code page from the names (it
reads every head first), beside untessel -x -e CP866, which is told.  The
detection may cost at most 10 %.  bench/detect.py measures how often the
detection is right.

Workload m reads many small archives: untessel -t -A over 1,000 archives of
a few small files each, beside 1,000 runs of untessel -t, one per archive,
from one shell loop.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024

# Workload (a): large files named on the command line.
LARGE_COUNT = 4
LARGE_SIZE = 128 * MIB
# Workload (b): many small files named in a list file.
SMALL_COUNT = 20000
SMALL_SIZE = 1024
# Workload (c): lists of empty-or-tiny files, to see how the cost grows with
# the number of items.
TINY_COUNTS = (10000, 100000)

# Untimed rounds first: the first runs after the data were written are
# often slow while the system settles (writeback, memory handed back).
WARM_UP_ROUNDS = 2

TIME = "/usr/bin/time"        # GNU time, for the peak resident memory
RSS_FILE = None               # where it reports, inside the temporary directory


WORKLOADS = "abcrxsnmt"

# Workload (s): the bytes destroyed in the middle of the damaged copy.
DESTROYED = 4096

# Workload (m): the archives, and the files each one holds.
MANY_ARCHIVES = 1000
MANY_FILES = 3
MANY_SIZE = 512


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tessel", required=True, help="the tessel binary to time")
    p.add_argument("--runs", type=int, default=5, help="timed runs per command (default 5)")
    p.add_argument("--dir", default=None,
                   help="where to create the temporary directory (default: the system's)")
    p.add_argument("--untessel", default=None,
                   help="the untessel binary to time (default: beside tessel)")
    p.add_argument("--workloads", default=WORKLOADS,
                   help="which workloads to run, a subset of '%s' (default all)" % WORKLOADS)
    p.add_argument("--samples", action="store_true",
                   help="also print every timed run")
    args = p.parse_args()
    args.tessel = os.path.abspath(args.tessel)
    if args.dir is not None:
        args.dir = os.path.abspath(args.dir)  # the data are made after a chdir
    args.untessel = os.path.abspath(args.untessel or
                                    os.path.join(os.path.dirname(args.tessel), "untessel"))
    if args.runs < 1 or not set(args.workloads) <= set(WORKLOADS) or not args.workloads:
        p.error("--runs must be positive and --workloads a subset of '%s'" % WORKLOADS)
    return args


# ---------------------------------------------------------------- machine

def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fs_type(path):
    """The type of the file system holding `path`, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                fields = line.split()
                mount = fields[1].replace("\\040", " ")
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best):
                    best, kind = mount, fields[2]
    except OSError:
        pass
    return kind


# ---------------------------------------------------------------- data

def make_large(root):
    block = bytearray(os.urandom(MIB))
    names = []
    for i in range(LARGE_COUNT):
        name = "large%d.bin" % i
        with open(os.path.join(root, name), "wb") as f:
            for j in range(LARGE_SIZE // MIB):
                # Vary each block a little so no two are alike.
                block[0:8] = (i * 100000 + j).to_bytes(8, "little")
                f.write(block)
        names.append(name)
    return names


def make_files(root, subdir, count, size_of):
    os.mkdir(os.path.join(root, subdir))
    pattern = os.urandom(4096)
    names = []
    for i in range(count):
        name = "%s/f%06d" % (subdir, i)
        with open(os.path.join(root, name), "wb") as f:
            f.write(pattern[i % 1024:i % 1024 + size_of(i)])
        names.append(name)
    return names


def write_list(root, name, items):
    with open(os.path.join(root, name), "w") as f:
        f.write("".join(item + "\n" for item in items))
    return name


# ---------------------------------------------------------------- timing

def run_once(argv, stdin=None, stdout=None):
    """Runs argv in the current directory with stderr discarded; returns the
    wall time and the peak resident memory in KiB of it and its children.

    The peak comes from GNU time, not from our own wait4: a child spawned by
    this (large) Python process inherits its memory high-water mark through
    exec, while one forked by the small time program does not."""
    actions = [(os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    if stdin is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0))
    else:
        actions.append((os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0))
    if stdout is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 1, stdout,
                        os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
    wrapped = [TIME, "-f", "%M", "-o", RSS_FILE] + argv
    start = time.perf_counter()
    pid = os.posix_spawn(TIME, wrapped, os.environ, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("benchmark: %s failed with status %d" %
                 (" ".join(argv[:3]) + " ...", os.waitstatus_to_exitcode(status)))
    with open(RSS_FILE) as f:
        peak = int(f.read().split()[-1])
    return elapsed, peak


def measure(commands, runs, samples=False):
    """commands: list of (label, argv, stdin, stdout, output), where output
    is the file the command writes, or None when it writes none.  Warm-up
    rounds, then `runs` rounds in which the commands take turns.  Each
    output is deleted as soon as its run ends, before it is written back,
    and the file system is synced before every run: no run pays for an
    earlier one's output, and the disk is idle when a run starts.  An
    output ending in "/" is a directory, made empty before the run."""
    times = {label: [] for label, *_ in commands}
    peaks = {label: 0 for label, *_ in commands}
    for round_number in range(runs + WARM_UP_ROUNDS):
        # Each round starts with the next command, so none is always the
        # first after a pause, when the system may have been reclaiming or
        # handing back memory.
        start = round_number % len(commands)
        for label, argv, stdin, stdout, output in commands[start:] + commands[:start]:
            if output is not None and output.endswith("/"):
                os.mkdir(output)
            os.sync()
            elapsed, peak = run_once(argv, stdin, stdout)
            if output is None:
                pass
            elif output.endswith("/"):
                shutil.rmtree(output)
            else:
                os.unlink(output)
            if round_number >= WARM_UP_ROUNDS:
                times[label].append(elapsed)
                peaks[label] = max(peaks[label], peak)
    if samples:
        for label in times:
            print("  %-10s %s" % (label, " ".join("%.3f" % t for t in times[label])))
    return {label: (statistics.median(times[label]), peaks[label], min(times[label]))
            for label in times}


def commands_for(tessel, files=None, list_name=None):
    """The four commands over the same files: named on the command line
    (files) or in a list file (list_name)."""
    if list_name is not None:
        return [
            ("tessel", [tessel, "-f" + list_name, "out.t2"], None, None, "out.t2"),
            ("tessel -1", [tessel, "-1", "-f" + list_name, "out.t1"], None, None, "out.t1"),
            ("cat", ["xargs", "cat"], list_name, "out.cat", "out.cat"),
            ("tar", ["tar", "-cf", "out.tar", "-T", list_name], None, None, "out.tar"),
        ]
    return [
        ("tessel", [tessel, "out.t2"] + files, None, None, "out.t2"),
        ("tessel -1", [tessel, "-1", "out.t1"] + files, None, None, "out.t1"),
        ("cat", ["cat"] + files, None, "out.cat", "out.cat"),
        ("tar", ["tar", "-cf", "out.tar"] + files, None, None, "out.tar"),
    ]


def make_archives(tessel, name, files=None, list_name=None):
    """name.arc written by tessel and name.tar by tar -cf, from the files
    named on the command line (files) or in a list file (list_name)."""
    if list_name is not None:
        writes = [[tessel, "-f" + list_name, name + ".arc"],
                  ["tar", "-cf", name + ".tar", "-T", list_name]]
    else:
        writes = [[tessel, name + ".arc"] + files, ["tar", "-cf", name + ".tar"] + files]
    for argv in writes:
        run_once(argv)
    return name + ".arc", name + ".tar"


def reading_commands(untessel, archive, tar_file):
    """untessel -t and -l of the archive, cat of it and tar -tf of the tar
    file, each with its standard output thrown away; and true, which does
    nothing: the cost of starting a program, which -l of a few large
    entries hardly exceeds."""
    return [
        ("untessel -t", [untessel, "-t", archive], None, os.devnull, None),
        ("untessel -l", [untessel, "-l", archive], None, os.devnull, None),
        ("cat", ["cat", archive], None, os.devnull, None),
        ("tar -tf", ["tar", "-tf", tar_file], None, os.devnull, None),
        ("true", [shutil.which("true")], None, os.devnull, None),
    ]


def extraction_commands(untessel, archive, tar_file):
    """untessel -x, durable, beside tar -xf and then sync, the cheapest way
    to have tar's files on disk (though not without a partial file under
    its name, should the machine stop before sync ends); untessel -x
    --no-sync beside tar -xf alone.

    The order matters: a run whose files reached the disk leaves their
    deletion to slow down the run after it, even after a sync, by tenths
    of a second for 20,000 files.  In this order (which the rounds rotate,
    keeping who follows whom) both commands of a pair come after runs of
    the same kind: the durable ones after runs that flushed nothing, the
    others after runs that did."""
    return [
        ("untessel -x", [untessel, "-x", "-C", "out.x/", archive], None, None, "out.x/"),
        ("untessel -x --no-sync", [untessel, "-x", "--no-sync", "-C", "out.xn/", archive], None,
         None, "out.xn/"),
        ("tar -xf && sync", ["sh", "-c", 'tar -xf "$1" -C "$2" && sync', "sh", tar_file,
                             "out.ts/"], None, None, "out.ts/"),
        ("tar -xf", ["tar", "-xf", tar_file, "-C", "out.tar/"], None, None, "out.tar/"),
    ]


# What each extraction is compared with.
EXTRACTION_REFERENCE = {"untessel -x": "tar -xf && sync", "untessel -x --no-sync": "tar -xf"}
FLUSH_CALLS = ("syncfs", "fsync", "fdatasync", "sync")


def archives_of(tessel, name, names):
    """A tessel archive and a tar file of the same files, all in the
    current directory or one directory (tessel stores base names only)."""
    here = os.path.dirname(names[0])
    write_list(".", name + ".lst", names)
    write_list(".", name + ".tar.lst", [os.path.basename(n) for n in names])
    subprocess.run([tessel, "-f" + name + ".lst", name + ".t2"], check=True,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["tar", "-C", here or ".", "-cf", name + ".tar", "-T", name + ".tar.lst"],
                   check=True)
    return name + ".t2", name + ".tar"


def count_system_calls(argv, output, files):
    """System calls of one run under strace -c -f, per file extracted: the
    total, each call made at least once for every two files, and the
    flushes in all."""
    os.mkdir(output)
    report = os.path.join(os.getcwd(), "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", report] + argv, check=True,
                   stderr=subprocess.DEVNULL)
    shutil.rmtree(output)
    calls = {}
    with open(report) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1].isidentifier() and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    os.unlink(report)
    total = calls.pop("total", sum(calls.values()))
    main = sorted((c for c in calls.items() if c[1] * 2 >= files), key=lambda c: -c[1])
    flushes = ", ".join("%s %d" % (name, calls[name]) for name in FLUSH_CALLS if name in calls)
    return (total / files, ", ".join("%s %.2f" % (name, n / files) for name, n in main),
            flushes or "none")


def extraction_workload(args, root, results):
    """(x): untessel -x and tar -xf of (a)'s files and of (b)'s."""
    files = make_large(root)
    large = archives_of(args.tessel, "large", files)
    for name in files:
        os.unlink(name)
    names = make_files(root, "small", SMALL_COUNT, lambda i: SMALL_SIZE)
    small = archives_of(args.tessel, "small", names)
    shutil.rmtree("small")
    os.sync()
    results["xa"] = measure(extraction_commands(args.untessel, *large), args.runs, args.samples)
    results["xb"] = measure(extraction_commands(args.untessel, *small), args.runs, args.samples)
    if shutil.which("strace") is None:
        print("strace is not installed: no system call counts")
        return
    print("system calls per file, extracting (b)'s %d files (strace -c -f):" % SMALL_COUNT)
    for label, argv, _, _, output in extraction_commands(args.untessel, *small):
        total, main, flushes = count_system_calls(argv, output, SMALL_COUNT)
        print("  %-22s %.2f in all; %s; flushes in all: %s" % (label, total, main, flushes))


def salvage_workload(args, root, results):
    """(s): untessel -xs of a damaged copy of (b)'s archive beside
    untessel -x of the sound one."""
    names = make_files(root, "small", SMALL_COUNT, lambda i: SMALL_SIZE)
    sound, tar_file = archives_of(args.tessel, "small", names)
    shutil.rmtree("small")
    os.unlink(tar_file)
    with open(sound, "rb") as f:
        data = bytearray(f.read())
    middle = len(data) // 2
    data[middle:middle + DESTROYED] = bytes((i * 7 + 3) % 256 for i in range(DESTROYED))
    with open("damaged.t2", "wb") as f:
        f.write(data)
    os.sync()
    # untessel -xs ends with status 1 on a damaged archive: it is run
    # through sh, which makes that 0 and any other status its own.
    salvage = ["sh", "-c", '"$@"; [ $? -eq 1 ]', "sh",
               args.untessel, "-xs", "-C", "out.s/", "damaged.t2"]
    results["s"] = measure([
        ("untessel -x", [args.untessel, "-x", "-C", "out.x/", sound], None, None, "out.x/"),
        ("untessel -xs", salvage, None, None, "out.s/"),
    ], args.runs, args.samples)


# Workload (n): names in code page 866, a few words and a number each.
CYRILLIC_WORDS = ["ОТЧЕТ", "Договор", "СМЕТА", "письмо", "Приказ", "БАЛАНС"]


def names_workload(args, root, results):
    """(n): untessel -x of an archive of files with CP866 names, the code
    page found from the names beside -e CP866."""
    os.mkdir(b"cyr")
    pattern = os.urandom(4096)
    names = []
    for i in range(SMALL_COUNT):
        word = CYRILLIC_WORDS[i % len(CYRILLIC_WORDS)]
        name = b"cyr/" + ("%s %05d.DOC" % (word, i)).encode("cp866")
        with open(name, "wb") as f:
            f.write(pattern[i % 1024:i % 1024 + SMALL_SIZE])
        names.append(name)
    with open(b"cyr.lst", "wb") as f:
        f.write(b"".join(n + b"\n" for n in names))
    subprocess.run([args.tessel, "-fcyr.lst", "cyr.t2"], check=True, stderr=subprocess.DEVNULL)
    shutil.rmtree(b"cyr")
    os.sync()
    results["n"] = measure([
        ("untessel -x -e CP866", [args.untessel, "-x", "-e", "CP866", "-C", "out.e/", "cyr.t2"],
         None, None, "out.e/"),
        ("untessel -x (detected)", [args.untessel, "-x", "-C", "out.d/", "cyr.t2"],
         None, None, "out.d/"),
    ], args.runs, args.samples)


def many_workload(args, root, results):
    """(m): untessel -t -A over MANY_ARCHIVES small archives beside one run
    of untessel -t per archive."""
    os.mkdir("many")
    files = make_files(root, "many-files", MANY_FILES, lambda i: MANY_SIZE)
    names = []
    for i in range(MANY_ARCHIVES):
        name = "many/a%04d.arc" % i
        subprocess.run([args.tessel, name] + files, check=True, stderr=subprocess.DEVNULL)
        names.append(name)
    shutil.rmtree("many-files")
    os.sync()
    loop = 'for archive; do "$0" -t "$archive" || exit 1; done'
    results["m"] = measure([
        ("untessel -t -A", [args.untessel, "-t", "-A"] + names, None, None, None),
        ("%d x untessel -t" % MANY_ARCHIVES, ["sh", "-c", loop, args.untessel] + names, None,
         None, None),
    ], args.runs, args.samples)
    shutil.rmtree("many")


def transfer_workload(args, root, results):
    """(t): untessel -xs of (b)'s archive after every LF became CR LF,
    beside untessel -x of the sound one."""
    names = make_files(root, "small", SMALL_COUNT, lambda i: SMALL_SIZE)
    sound, tar_file = archives_of(args.tessel, "small", names)
    shutil.rmtree("small")
    os.unlink(tar_file)
    with open(sound, "rb") as f:
        data = f.read()
    with open("transferred.t2", "wb") as f:
        f.write(data.replace(b"\n", b"\r\n"))
    os.sync()
    salvage = ["sh", "-c", '"$@"; [ $? -eq 1 ]', "sh",
               args.untessel, "-xs", "-C", "out.t/", "transferred.t2"]
    results["t"] = measure([
        ("untessel -x", [args.untessel, "-x", "-C", "out.x/", sound], None, None, "out.x/"),
        ("untessel -xs", salvage, None, None, "out.t/"),
    ], args.runs, args.samples)


# ---------------------------------------------------------------- report

def print_table(rows):
    header = ["workload", "command", "median s", "best s", "peak RSS MiB", "/cat", "/tar"]
    table = [header] + rows
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def rows_for(workload, result):
    if "untessel -t -A" in result:
        one = result["untessel -t -A"][0]
        return [[workload, label, "%.3f" % median, "%.3f" % best, "%.1f" % (peak / 1024), "",
                 "%.2f x -A" % (median / one) if label != "untessel -t -A" else ""]
                for label, (median, peak, best) in result.items()]
    if "untessel -x -e CP866" in result:
        told = result["untessel -x -e CP866"][0]
        return [[workload, label, "%.3f" % median, "%.3f" % best, "%.1f" % (peak / 1024), "",
                 "%.2f x -e" % (median / told) if "detected" in label else ""]
                for label, (median, peak, best) in result.items()]
    if "untessel -xs" in result:
        sound = result["untessel -x"][0]
        return [[workload, label, "%.3f" % median, "%.3f" % best, "%.1f" % (peak / 1024), "",
                 "%.2f x -x" % (median / sound) if label != "untessel -x" else ""]
                for label, (median, peak, best) in result.items()]
    if "tar -xf" in result:
        return [[workload, label, "%.3f" % median, "%.3f" % best, "%.1f" % (peak / 1024), "",
                 "%.2f" % (median / result[EXTRACTION_REFERENCE[label]][0])
                 if label in EXTRACTION_REFERENCE else ""]
                for label, (median, peak, best) in result.items()]
    rows = []
    cat = result["cat"][0]
    tar = result["tar"][0] if "tar" in result else result["tar -tf"][0]
    for label, (median, peak, best) in result.items():
        tessel = label.startswith("tessel") or label.startswith("untessel")
        rows.append([workload, label, "%.3f" % median, "%.3f" % best, "%.1f" % (peak / 1024),
                     "%.2f" % (median / cat) if tessel else "",
                     "%.2f" % (median / tar) if tessel else ""])
    return rows


def check(verdicts, text, ok):
    verdicts.append("  %-60s %s" % (text, "met" if ok else "MISSED"))


def main():
    args = parse_args()
    if not os.access(args.tessel, os.X_OK):
        sys.exit("benchmark: no tessel binary at %s" % args.tessel)
    if set("rxsnm") & set(args.workloads) and not os.access(args.untessel, os.X_OK):
        sys.exit("benchmark: no untessel binary at %s" % args.untessel)
    for tool in ("cat", "tar", "xargs", "true"):
        if shutil.which(tool) is None:
            sys.exit("benchmark: %s is not installed" % tool)
    if not os.access(TIME, os.X_OK):
        sys.exit("benchmark: %s is missing (Debian package: time)" % TIME)

    global RSS_FILE
    root = tempfile.mkdtemp(prefix="tessel-bench-", dir=args.dir)
    RSS_FILE = os.path.join(root, "rss")
    here = os.getcwd()
    results = {}
    try:
        os.chdir(root)
        print("machine: %d cores, %s; %s file system; kernel %s" %
              (os.cpu_count() or 0, cpu_model(), fs_type(root), platform.release()))
        print("data in %s; %d timed runs per command, medians; load average %.2f" %
              (root, args.runs, os.getloadavg()[0]))
        sys.stdout.flush()

        if "a" in args.workloads:
            files = make_large(root)
            os.sync()
            results["a"] = measure(commands_for(args.tessel, files=files), args.runs, args.samples)
            for name in files:
                os.unlink(name)
        if "b" in args.workloads:
            names = make_files(root, "small", SMALL_COUNT, lambda i: SMALL_SIZE)
            list_name = write_list(root, "list-b", names)
            os.sync()
            results["b"] = measure(commands_for(args.tessel, list_name=list_name), args.runs, args.samples)
            shutil.rmtree("small")
        if "c" in args.workloads:
            names = make_files(root, "tiny", max(TINY_COUNTS), lambda i: i % 16)
            lists = [write_list(root, "list-c%d" % n, names[:n]) for n in TINY_COUNTS]
            os.sync()
            for n, list_name in zip(TINY_COUNTS, lists):
                results["c%d" % n] = measure(commands_for(args.tessel, list_name=list_name),
                                             args.runs, args.samples)
            shutil.rmtree("tiny")
        if "r" in args.workloads:
            # The archives are made once, and their files removed before
            # the timing, so that only the archives are in the page cache.
            files = make_large(root)
            large = make_archives(args.tessel, "large", files=files)
            for name in files:
                os.unlink(name)
            names = make_files(root, "small", SMALL_COUNT, lambda i: SMALL_SIZE)
            small = make_archives(args.tessel, "small",
                                  list_name=write_list(root, "list-r", names))
            shutil.rmtree("small")
            os.sync()
            for key, (archive, tar_file) in (("ra", large), ("rb", small)):
                results[key] = measure(reading_commands(args.untessel, archive, tar_file),
                                       args.runs, args.samples)
                os.unlink(archive)
                os.unlink(tar_file)
        if "x" in args.workloads:
            extraction_workload(args, root, results)
        if "s" in args.workloads:
            salvage_workload(args, root, results)
        if "n" in args.workloads:
            names_workload(args, root, results)
        if "m" in args.workloads:
            many_workload(args, root, results)
        if "t" in args.workloads:
            transfer_workload(args, root, results)
    finally:
        os.chdir(here)
        shutil.rmtree(root, ignore_errors=True)

    labels = {"a": "(a) %d x %d MiB" % (LARGE_COUNT, LARGE_SIZE // MIB),
              "b": "(b) %d x %d B" % (SMALL_COUNT, SMALL_SIZE),
              "ra": "(r) %d x %d MiB" % (LARGE_COUNT, LARGE_SIZE // MIB),
              "rb": "(r) %d x %d B" % (SMALL_COUNT, SMALL_SIZE)}
    for n in TINY_COUNTS:
        labels["c%d" % n] = "(c) %d tiny" % n
    labels["xa"] = "(x) extract " + labels["a"][4:]
    labels["xb"] = "(x) extract " + labels["b"][4:]
    labels["n"] = "(n) extract %d x %d B, CP866 names" % (SMALL_COUNT, SMALL_SIZE)
    labels["s"] = "(s) salvage %d x %d B, %d B destroyed" % (SMALL_COUNT, SMALL_SIZE, DESTROYED)
    labels["m"] = "(m) %d archives of %d x %d B" % (MANY_ARCHIVES, MANY_FILES, MANY_SIZE)
    labels["t"] = "(t) salvage %d x %d B, LF became CR LF" % (SMALL_COUNT, SMALL_SIZE)
    writing = [rows_for(labels[k], r) for k, r in results.items() if k[0] not in "rxsnmt"]
    reading = [rows_for(labels[k], r) for k, r in results.items() if k.startswith("r")]
    extracting = [rows_for(labels[k], r) for k, r in results.items() if k[0] in "xsnmt"]
    print("load average at the end %.2f (other work on the machine widens the spread)" %
          os.getloadavg()[0])
    for tables in (writing, reading, extracting):
        if tables:
            print()
            print_table(sum(tables, []))

    verdicts = []
    if "a" in results:
        a = results["a"]
        check(verdicts, "(a) format 2 within 1.05x cat: %.2f" % (a["tessel"][0] / a["cat"][0]),
              a["tessel"][0] <= 1.05 * a["cat"][0])
        check(verdicts, "(a) format 1 no slower than cat: %.2f" % (a["tessel -1"][0] / a["cat"][0]),
              a["tessel -1"][0] <= a["cat"][0])
        for label in ("tessel", "tessel -1"):
            check(verdicts, "(a) %s at least 1.7x faster than tar: %.2fx" %
                  (label, a["tar"][0] / a[label][0]), a["tar"][0] >= 1.7 * a[label][0])
    if "b" in results:
        b = results["b"]
        for label in ("tessel", "tessel -1"):
            check(verdicts, "(b) %s at most 0.70x tar: %.2f" % (label, b[label][0] / b["tar"][0]),
                  b[label][0] <= 0.70 * b["tar"][0])
    if all("c%d" % n in results for n in TINY_COUNTS):
        small, large = (results["c%d" % n] for n in TINY_COUNTS)
        factor = TINY_COUNTS[1] // TINY_COUNTS[0]
        for label in ("tessel", "tessel -1"):
            check(verdicts, "(c) %s, %d items: at most 0.70x tar: %.2f" % (
                label, TINY_COUNTS[1], large[label][0] / large["tar"][0]),
                large[label][0] <= 0.70 * large["tar"][0])
        for label in ("tessel", "tessel -1", "cat", "tar"):
            growth = large[label][0] / small[label][0]
            text = "(c) %s: %dx the items costs %.2fx the time" % (label, factor, growth)
            if label.startswith("tessel"):
                check(verdicts, text + " (at most %d.0x)" % (factor + 1), growth <= factor + 1)
            else:
                verdicts.append("  " + text)
    for key in ("a", "b"):
        if key in results:
            for label in ("tessel", "tessel -1"):
                peak = results[key][label][1]
                check(verdicts, "(%s) %s peak RSS under 4 MiB: %.1f MiB" % (key, label, peak / 1024),
                      peak < 4 * 1024)
    for key in ("ra", "rb"):
        if key not in results:
            continue
        r = results[key]
        test, listing = r["untessel -t"][0], r["untessel -l"][0]
        if key == "ra":
            check(verdicts, "(r) large: -t within 1.3x cat: %.2f" % (test / r["cat"][0]),
                  test <= 1.3 * r["cat"][0])
            check(verdicts, "(r) large: -l at least 20x faster than -t: %.1fx" % (test / listing),
                  test >= 20 * listing)
            start = r["true"][0]
            if listing > start:
                verdicts.append("  (r) large: the same, less the start of a program (true): %.1fx" %
                                ((test - start) / (listing - start)))
        check(verdicts, "(r) %s: -l no slower than tar -tf: %.2f" % (
            "large" if key == "ra" else "small", listing / r["tar -tf"][0]),
            listing <= r["tar -tf"][0])
        for label in ("untessel -t", "untessel -l"):
            peak = r[label][1]
            check(verdicts, "(r) %s %s peak RSS under 4 MiB: %.1f MiB" % (
                "large" if key == "ra" else "small", label[9:], peak / 1024), peak < 4 * 1024)
    for key in ("xa", "xb"):
        if key in results:
            x = results[key]
            durable, synced = x["untessel -x"][0], x["tar -xf && sync"][0]
            check(verdicts, "(%s) untessel -x no slower than tar -xf && sync: %.2f" %
                  (key, durable / synced), durable <= synced)
            fast, tar = x["untessel -x --no-sync"][0], x["tar -xf"][0]
            limit = 0.5 if key == "xa" else 1.0
            check(verdicts, "(%s) untessel -x --no-sync at most %.1fx tar -xf: %.2f" %
                  (key, limit, fast / tar), fast <= limit * tar)
            for label in ("untessel -x", "untessel -x --no-sync"):
                peak = x[label][1]
                check(verdicts, "(%s) %s peak RSS under 8 MiB: %.1f MiB" % (key, label, peak / 1024),
                      peak < 8 * 1024)
    if "m" in results:
        m = results["m"]
        separate = m["%d x untessel -t" % MANY_ARCHIVES][0]
        check(verdicts, "(m) -t -A less than half the time of %d runs of -t: %.2f" %
              (MANY_ARCHIVES, m["untessel -t -A"][0] / separate),
              m["untessel -t -A"][0] < 0.5 * separate)
    if "s" in results:
        s = results["s"]
        verdicts.append("  (s) untessel -xs of the damaged archive: %.2fx untessel -x of the sound "
                        "one; peak RSS %.1f MiB" % (s["untessel -xs"][0] / s["untessel -x"][0],
                                                    s["untessel -xs"][1] / 1024))
    if "t" in results:
        t = results["t"]
        verdicts.append("  (t) untessel -xs after LF became CR LF: %.2fx untessel -x of the sound "
                        "one; peak RSS %.1f MiB" % (t["untessel -xs"][0] / t["untessel -x"][0],
                                                    t["untessel -xs"][1] / 1024))
    if "n" in results:
        n = results["n"]
        told, found = n["untessel -x -e CP866"][0], n["untessel -x (detected)"][0]
        check(verdicts, "(n) finding the code page costs at most 10 %%: %+.1f %%" %
              (100.0 * (found / told - 1)), found <= 1.10 * told)
    print()
    print("targets:")
    print("\n".join(verdicts))


if __name__ == "__main__":
    main()
