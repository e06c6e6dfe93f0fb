"""Durable extraction: no file takes an entry's name before its data are on
stable storage, and status 0 means that every extracted file and its name
are there.  Files finish into a batch, flushed with one call, then named
in archive order; a failed flush names none of the batch and ends the run.

The crash tests extract onto a real ext4 file system mounted from a loop
device and shut it down the way a power cut would: EXT4_IOC_SHUTDOWN with
the flag that commits the journal and drops the data not yet written.  They
need root and loop devices, and are skipped, with the reason, where
mounting is refused."""

import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import harness
from harness import archive, entry, skip_on_windows
from test_extract import (ExtractCase, NAMED, UNNAMED, extracted, pattern, reset_signals,
                          snapshot)

EIO = b"Input/output error"

# _IOR('X', 125, __u32): the same number as XFS_IOC_GOINGDOWN.
EXT4_IOC_SHUTDOWN = 0x8004587D
EXT4_GOING_FLAGS_LOGFLUSH = 1     # commits the journal, drops unwritten data

# 32 descriptors are kept apart from the temporary files: with this limit 8
# may be open, and a batch holds 4 files, while the 4 of the batch before
# are being flushed.
DESCRIPTOR_LIMIT = 40


def need_own_descriptors(test):
    """Batches of a known size come from a descriptor limit, which an
    emulator (valgrind) lowers further for descriptors of its own."""
    if harness.EMULATOR:
        test.skipTest("the emulator keeps descriptors of its own below the limit")


def files_named(count):
    """`count` small files, f00, f01 ..., each with data of its own."""
    return [(b"f%02d" % i, pattern(100 + 37 * i, i)) for i in range(count)]


def flush_failed(number, name):
    return (b"untessel: target: flush to disk failed, nothing extracted from entry %d (%s) on: "
            b"%s\n" % (number, name, EIO))


class DurableCase(ExtractCase):
    """Runs untessel with the libraries that stand for other systems and
    for a failing disk preloaded as asked."""

    def environment(self, temporaries=UNNAMED, flush=None, log=None):
        env = dict(os.environ)
        preload = []
        if temporaries != UNNAMED:
            if harness.TEMPORARY_SHIM is None:
                self.skipTest("needs the preloaded library that stands for other systems (Linux)")
            preload.append(harness.TEMPORARY_SHIM)
            env["TEMPORARY_SHIM"] = temporaries
        if flush is not None or log is not None:
            if harness.FLUSH_SHIM is None:
                self.skipTest("needs the preloaded library that makes flushes fail (Linux)")
            preload.append(harness.FLUSH_SHIM)
            env["FLUSH_SHIM"] = flush or ""
            if log is not None:
                env["FLUSH_SHIM_LOG"] = log
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
        return env

    def run_with(self, words, temporaries=UNNAMED, flush=None, log=None, **kw):
        return harness.run(list(words), self.dir, command=self.command(), allow_stdout=True,
                           env=self.environment(temporaries, flush, log), **kw)


# ------------------------------------------------------------ flush failures

@skip_on_windows("the flushes are made to fail by a library preloaded on Linux")
class FlushFailure(DurableCase):
    """Each row: the flush library's setting, whether --no-sync is given, the
    entries that are to have their names afterwards (by number, from 1),
    and the message.  20 files in batches of 4 (the descriptor limit):
    a failed flush names none of its batch, not even files whose own flush
    worked, leaves no temporary file, and ends the run with status 1."""


def _flush_failure(self, flush, no_sync, named, message, temporaries):
    need_own_descriptors(self)
    files = files_named(20)
    self.write_archive([entry(n, d) for n, d in files])
    before = snapshot(self.dir)
    r = self.run_with(["-xv"] + (["--no-sync"] if no_sync else []) + ["-C", "target", "in.arc"],
                      temporaries, flush, descriptor_limit=DESCRIPTOR_LIMIT)
    kept = [files[i - 1] for i in named]
    self.assertResult(r, message, 1 if message else 0, b"".join(n + b"\n" for n, _ in kept))
    self.assertTree(before, extracted(kept))


FLUSH_FAILURES = {
    "first_batch": ("fail", False, [], flush_failed(1, b"f00")),
    "second_batch": ("fail-after-1", False, range(1, 5), flush_failed(5, b"f04")),
    "last_batch": ("fail-after-4", False, range(1, 17), flush_failed(17, b"f16")),
    # Where syncfs is missing each file is flushed on its own: the 4th
    # fails, and the three before it do not take their names either.
    "one_file_of_a_batch_without_syncfs": ("no-syncfs,fail-after-3", False, [],
                                           flush_failed(1, b"f00")),
    "names": ("fail-after-5", False, range(1, 21),
              b"untessel: target: flush of the names to disk failed: " + EIO + b"\n"),
    "no_flush_with_no_sync": ("fail", True, range(1, 21), b""),
}
harness.add_table(FlushFailure, {
    case + suffix: row + (temporaries,)
    for case, row in FLUSH_FAILURES.items()
    for suffix, temporaries in (("", UNNAMED), ("_named_temporary", NAMED))
}, _flush_failure)


@skip_on_windows("the flushes are counted by a library preloaded on Linux")
class Batches(DurableCase):
    """How many flushes an extraction makes: one per batch and one for the
    names, whatever the number of files, within the descriptor limit."""

    def flushes(self, words, files, flush=None, **kw):
        self.write_archive([entry(n, d) for n, d in files])
        before = snapshot(self.dir)
        log = self.path("flushes.log")
        r = self.run_with(words + ["-C", "target", "in.arc"], flush=flush, log=log, **kw)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().split()
            os.unlink(log)
        self.assertResult(r, b"", 0)
        self.assertTree(before, extracted(files))
        return calls

    def test_one_flush_for_many_files(self):
        self.assertEqual(self.flushes(["-x"], files_named(300)), ["syncfs", "fsync"])

    def test_descriptor_limit_bounds_the_batch(self):
        need_own_descriptors(self)
        calls = self.flushes(["-x"], files_named(20), descriptor_limit=DESCRIPTOR_LIMIT)
        self.assertEqual(calls, ["syncfs"] * 5 + ["fsync"])

    def test_each_file_flushed_without_syncfs(self):
        calls = self.flushes(["-x"], files_named(20), flush="no-syncfs")
        self.assertEqual(calls, ["syncfs"] + ["fsync"] * 21)

    def test_no_flush_with_no_sync(self):
        self.assertEqual(self.flushes(["-x", "--no-sync"], files_named(30)), [])


@skip_on_windows("POSIX signals")
class SignalDuringBatch(DurableCase):
    """A signal while a batch is being flushed: every file of the batch is
    still a temporary one, and none of them is left behind."""


def _signal_during_batch(self, sig, temporaries):
    files = files_named(30)
    self.write_archive([entry(n, d) for n, d in files])
    before = snapshot(self.dir)
    log = self.path("flushes.log")
    env = self.environment(temporaries, "slow-30000", log)
    if harness.SANITIZED:
        for name, options in harness.SANITIZER_OPTIONS.items():
            env[name] = options + (":verify_asan_link_order=0" if name.startswith("ASAN") else "")
    proc = subprocess.Popen(self.command() + ["-x", "-C", "target", "in.arc"], cwd=self.dir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=reset_signals)
    self.addCleanup(lambda: proc.poll() is None and proc.kill())
    deadline = time.monotonic() + harness.RUN_TIMEOUT
    while not os.path.exists(log):
        self.assertIsNone(proc.poll(), "untessel ended before the flush")
        self.assertLess(time.monotonic(), deadline, "timed out waiting for the flush")
        time.sleep(0.01)
    visible = [n for n in os.listdir(self.target) if n.startswith(".untessel-")]
    self.assertEqual(len(visible), len(files) if temporaries == NAMED else 0)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=harness.RUN_TIMEOUT)
    self.assertEqual((proc.returncode, out, err), (-sig, b"", b""))
    os.unlink(log)
    self.assertTree(before, {})


harness.add_table(SignalDuringBatch, {
    name + suffix: (sig, temporaries)
    for name, sig in (("sigterm", signal.SIGTERM), ("sigint", signal.SIGINT))
    for suffix, temporaries in (("", UNNAMED), ("_named_temporary", NAMED))
}, _signal_during_batch)


# ------------------------------------------------------------ crashes

def crash_data(count, start, largest):
    """`count` files of 0 to `largest` bytes, each with data of its own;
    the same every time for the same starting value."""
    sizes = random.Random(start).choices(range(largest + 1), k=count)
    return [(b"c%04d" % i, pattern(size, i)) for i, size in enumerate(sizes)]


@skip_on_windows("ext4, loop devices and EXT4_IOC_SHUTDOWN are Linux's")
class CrashCase(DurableCase):
    """An ext4 file system of its own, on an image in memory (/dev/shm when
    there is one), mounted through a loop device."""

    IMAGE_MIB = 64

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a file system")
        for tool in ("mkfs.ext4", "e2fsck", "mount", "umount"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (e2fsprogs, mount)" % tool)
        place = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.image_dir = tempfile.mkdtemp(prefix="tessel-crash-", dir=place)
        self.addCleanup(shutil.rmtree, self.image_dir, True)
        self.image = os.path.join(self.image_dir, "fs.img")
        with open(self.image, "wb") as f:
            f.truncate(self.IMAGE_MIB << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", self.image], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.mount_point = self.path("mnt")
        os.mkdir(self.mount_point)
        mounted = subprocess.run(["mount", "-o", "loop", self.image, self.mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mounting a loop device is refused here: %s" %
                          mounted.stderr.decode(errors="replace").strip())
        self.mounted = True
        self.addCleanup(self.unmount)
        self.out = os.path.join(self.mount_point, "out")
        os.mkdir(self.out)

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.mount_point], capture_output=True)
            self.mounted = False

    def shut_down(self):
        """What a power cut leaves: the journal committed, the data that
        were not yet written dropped."""
        import fcntl
        fd = os.open(self.mount_point, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_LOGFLUSH))
        finally:
            os.close(fd)

    def check_and_remount(self):
        """Unmounts, checks the file system, and mounts it again.  e2fsck -n
        cannot replay the journal and would report what the replay mends,
        so a mount and an unmount replay it first: the check is then of
        what a reboot finds."""
        self.unmount()
        self.mount()
        self.unmount()
        checked = subprocess.run(["e2fsck", "-fn", self.image], capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.mount()

    def mount(self):
        subprocess.run(["mount", "-o", "loop", self.image, self.mount_point], check=True)
        self.mounted = True

    def survivors(self, files):
        """After the crash: the names in the target that are entries' names,
        and those of them whose file is not complete.  Anything else there
        must be a temporary file of the named kind, which a crash may leave."""
        wanted = dict(files)
        present, broken = [], []
        for name in sorted(os.listdir(os.fsencode(self.out))):
            if name.startswith(b".untessel-"):
                continue
            self.assertIn(name, wanted, "a name that is no entry's")
            present.append(name)
            with open(os.path.join(os.fsencode(self.out), name), "rb") as f:
                if f.read() != wanted[name]:
                    broken.append(name)
        return present, broken

    def untessel_words(self, no_sync, source):
        return ["-x"] + (["--no-sync"] if no_sync else []) + ["-C", self.out, source]


class ExitZeroIsDurable(CrashCase):
    """Each row: how temporary files are made, the flush library's setting,
    and --no-sync.  A few hundred files extracted with status 0, then the
    crash: afterwards every file is there and complete.  With --no-sync
    the same crash finds empty files, which shows that the test can fail."""


def _exit_zero(self, temporaries, flush, no_sync):
    files = crash_data(300, 1, 8000)
    self.write_archive([entry(n, d) for n, d in files])
    r = self.run_with(self.untessel_words(no_sync, "in.arc"), temporaries, flush)
    self.assertResult(r, b"", 0)
    self.shut_down()
    self.check_and_remount()
    present, broken = self.survivors(files)
    if no_sync:
        self.assertNotEqual(broken, [], "with --no-sync the crash should have cost data")
        return
    self.assertEqual((present, broken), (sorted(n for n, _ in files), []))
    self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".untessel-")], [])


harness.add_table(ExitZeroIsDurable, {
    "unnamed_temporary": (UNNAMED, None, False),
    "named_temporary": (NAMED, None, False),
    "each_file_flushed_without_syncfs": (UNNAMED, "no-syncfs", False),
    "no_sync_loses_data": (UNNAMED, None, True),
    "no_sync_loses_data_named_temporary": (NAMED, None, True),
}, _exit_zero)


class NoPartialFile(CrashCase):
    """Each row: how temporary files are made, k, and --no-sync.  An
    archive of a few thousand files comes through a pipe, fed in pieces
    with pauses, so that many batches end while untessel waits; the crash
    comes once k files have their names, at whatever untessel is doing.
    Afterwards every file under an entry's name is complete (at least k of
    them), and untessel did not end with status 0.  With --no-sync the
    same crash finds files that are not, which shows that the test can
    fail."""


def _no_partial_file(self, temporaries, k, no_sync, flush=None):
    files = crash_data(2000, k, 12000)
    data = archive([entry(n, d) for n, d in files])
    env = self.environment(temporaries, flush)
    if harness.SANITIZED:
        for name, options in harness.SANITIZER_OPTIONS.items():
            env[name] = options + (":verify_asan_link_order=0" if name.startswith("ASAN") else "")
    proc = subprocess.Popen(self.command() + self.untessel_words(no_sync, "-"), cwd=self.dir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, preexec_fn=reset_signals)
    self.addCleanup(lambda: proc.poll() is None and proc.kill())
    stop = threading.Event()

    def feed():
        try:
            for at in range(0, len(data), 48 * 1024):
                if stop.is_set():
                    break
                proc.stdin.write(data[at:at + 48 * 1024])
                proc.stdin.flush()
                time.sleep(0.003)
            proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    self.addCleanup(feeder.join)
    self.addCleanup(stop.set)
    deadline = time.monotonic() + harness.RUN_TIMEOUT
    while len([n for n in os.listdir(self.out) if not n.startswith(".untessel-")]) < k:
        self.assertIsNone(proc.poll(), "untessel ended before %d files had their names" % k)
        self.assertLess(time.monotonic(), deadline, "timed out waiting for %d files" % k)
    self.shut_down()
    stop.set()
    out, err = proc.communicate(timeout=harness.RUN_TIMEOUT)
    self.assertIsNone(harness.REPORT_TEXT.search(err), err)
    self.assertNotIn(proc.returncode, (0,) + harness.REPORT_STATUSES, err)
    self.check_and_remount()
    present, broken = self.survivors(files)
    if no_sync:
        self.assertNotEqual(broken, [], "with --no-sync the crash should have cost data")
        return
    self.assertEqual(broken, [])
    self.assertGreaterEqual(len(present), k)


harness.add_table(NoPartialFile, {
    "unnamed_temporary_after_%d" % k: (UNNAMED, k, False) for k in (1, 300, 1200)
}, _no_partial_file)
harness.add_table(NoPartialFile, {
    "named_temporary_after_%d" % k: (NAMED, k, False) for k in (1, 300, 1200)
}, _no_partial_file)
# Each flush slowed down, so that the crash often comes while one is made.
harness.add_table(NoPartialFile, {
    "%s_after_%d_slow_flushes" % (kind, k): (temporaries, k, False, "slow-20")
    for kind, temporaries in (("unnamed_temporary", UNNAMED), ("named_temporary", NAMED))
    for k in (100, 700)
}, _no_partial_file)
harness.add_table(NoPartialFile, {
    "no_sync_leaves_partial_files": (UNNAMED, 300, True),
    "no_sync_leaves_partial_files_named_temporary": (NAMED, 300, True),
}, _no_partial_file)
