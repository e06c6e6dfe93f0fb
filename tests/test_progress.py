"""The progress line of -t, -x and -p: on a terminal (a tmux pane, whose
screen is captured while untessel runs and after it ends) one line on
standard error, cut to the width, taken away before any message or -v
line and at the end; nothing when standard error is not a terminal; plain
lines there with --progress.  Every run here lasts a few seconds, fed
slowly through a pipe or slowed down at each flush, since the line only
comes after a second."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import archive, entry, skip_on_windows
from test_durable import DurableCase, need_own_descriptors
from test_extract import UMASK, extracted, pattern, snapshot

SIZE = r"\d+(\.\d)? (B|KiB|MiB|GiB)"
# The line as it is drawn, whole: the bytes read (of the archive's size,
# when it is a regular file), the entries done, the rate, the time left.
LINE = re.compile(r"untessel: %s( of %s \(\d{1,3}%%\))?, \d+ entr(y|ies), %s/s"
                  r"(, \d+:\d\d(:\d\d)? left)?$" % (SIZE, SIZE, SIZE))
PLAIN_LINE = re.compile(rb"untessel: [^\r\n\x1b]*\n")
# With several archives, the line counts them first.
ARCHIVE_LINE = re.compile(r"untessel: archive (\d+) of 2, " + LINE.pattern[len("untessel: "):])

# Entries of 20 KB: fed at 64 KiB every 50 ms, about 2.5 seconds.
ENTRIES = [(b"f%04d" % i, pattern(20000, i)) for i in range(120)]
# The last data byte of entry 61 changed.
DAMAGED_AT = 4 + 61 * len(entry(*ENTRIES[0])) - 3
DAMAGED_MESSAGE = ("untessel: standard input: offset %d: entry 61 (f0060): checksum mismatch "
                   % (4 + 60 * len(entry(*ENTRIES[0]))))
FEED_CHUNK = 65536
FEED_PAUSE = 0.05

FEEDER = """import sys, time
data = open(sys.argv[1], "rb").read()
for at in range(0, len(data), %d):
    sys.stdout.buffer.write(data[at:at + %d])
    sys.stdout.buffer.flush()
    time.sleep(%r)
""" % (FEED_CHUNK, FEED_CHUNK, FEED_PAUSE)


@skip_on_windows("terminals are tested under tmux, and the slow flushes need Linux")
class ProgressCase(DurableCase):

    def setUp(self):
        super().setUp()
        self.write_archive([entry(n, d) for n, d in ENTRIES])
        damaged = bytearray(archive([entry(n, d) for n, d in ENTRIES]))
        damaged[DAMAGED_AT] ^= 1
        self.write("bad.arc", bytes(damaged))
        self.write("feed.py", FEEDER.encode())

    def untessel_words(self, words, flush=None):
        """The shell words that run untessel with `words`, with the
        sanitizers' settings and the flush library as the run asks."""
        env = {}
        if harness.SANITIZED:
            env.update(harness.SANITIZER_OPTIONS)
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        if flush is not None:
            env.update(LD_PRELOAD=harness.FLUSH_SHIM, FLUSH_SHIM=flush)
            if harness.FLUSH_SHIM is None:
                self.skipTest("needs the preloaded library that slows the flushes (Linux)")
        assigned = ["%s=%s" % (k, shlex.quote(v)) for k, v in env.items()]
        command = [shlex.quote(w) for w in harness.EMULATOR + [harness.UNTESSEL] + words]
        return " ".join((["env"] + assigned if assigned else []) + command)

    def feeding(self, name="in.arc"):
        return "%s feed.py %s | " % (shlex.quote(sys.executable), name)


class OnATerminal(ProgressCase):
    """Each row: the archive fed slowly through a pipe (None: in.arc read
    as a regular file, each flush slowed down, batches of 4), what comes
    before untessel in the shell command, its words, what comes after, the
    terminal's width, what the line must show while the run goes on
    ("none": nothing at all; "cut": cut to the width; "known": the
    archive's size, a percentage and the time left), and the lines on the
    screen at the end, in any order: no trace of the line, every other
    line whole."""

    def setUp(self):
        super().setUp()
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed (.ci/run installs it)")
        sockets = tempfile.mkdtemp(prefix="tessel-tmux-")
        self.addCleanup(shutil.rmtree, sockets, True)
        self.socket = os.path.join(sockets, "socket")

    def tmux(self, *words):
        return subprocess.run(["tmux", "-S", self.socket] + list(words), capture_output=True,
                              check=True).stdout.decode(errors="replace")

    def start(self, command, width):
        """Starts the command in a new pane; returns the scratch directory
        as it is before the command runs."""
        with open(self.path("run.sh"), "w") as f:
            f.write("umask %03o\ncd %s\n%s\necho \"DONE $?\"\nsleep 600\n" %
                    (UMASK, shlex.quote(self.dir), command))
        before = snapshot(self.dir)
        self.tmux("-f", os.devnull, "new", "-d", "-x", str(width), "-y", "12",
                  "sh " + shlex.quote(self.path("run.sh")))
        self.addCleanup(subprocess.run, ["tmux", "-S", self.socket, "kill-server"],
                        capture_output=True)
        return before

    def screen(self):
        """The pane's lines, its history included, without trailing blanks."""
        lines = self.tmux("capture-pane", "-p", "-S", "-").split("\n")
        while lines and lines[-1] == "":
            lines.pop()
        return lines

    def screens_until_done(self):
        """Every screen seen while the run went on, and the last one."""
        seen = []
        deadline = time.monotonic() + harness.RUN_TIMEOUT
        while True:
            lines = self.screen()
            if any(re.search(r"DONE \d+$", line) for line in lines):
                return seen, lines
            seen.append(lines)
            self.assertLess(time.monotonic(), deadline, "the run did not end: %r" % lines)
            time.sleep(0.05)


PROGRESS = re.compile(r"untessel: \d")


def _on_a_terminal(self, fed, before, words, after, width, shown, final):
    if "ulimit -n" in before:
        need_own_descriptors(self)
    feed = self.feeding(fed) if fed else ""
    flush = None if fed else "slow-100"
    tree = self.start(feed + before + self.untessel_words(words, flush) + after, width)
    seen, last = self.screens_until_done()
    drawn = [line for lines in seen for line in lines if PROGRESS.match(line)]
    if shown == "none":
        self.assertEqual(drawn, [])
    else:
        self.assertNotEqual(drawn, [], "no progress line was seen")
        for lines in seen:
            at = [i for i, line in enumerate(lines) if PROGRESS.match(line)]
            self.assertLessEqual(len(at), 1, lines)
            for i in at:
                # Never wrapped: cut short of the last column, nothing of
                # it on the row below.
                self.assertLessEqual(len(lines[i]), width - 1, lines)
                self.assertTrue(i + 1 == len(lines) or lines[i + 1] == "", lines)
        if shown == "cut":
            # (A cut right after a word leaves a blank the capture drops.)
            self.assertTrue(all(len(line) >= width - 2 for line in drawn), drawn)
        else:
            self.assertTrue(all(LINE.match(line) for line in drawn), drawn)
        if shown == "known":
            self.assertTrue(any(" of " in line and " left" in line for line in drawn), drawn)
    # The message's checksums are not spelled out in the row.
    last = [DAMAGED_MESSAGE if line.startswith(DAMAGED_MESSAGE) else line for line in last]
    self.assertEqual(sorted(last), sorted(final))
    self.assertTree(tree, extracted(ENTRIES) if words[0].startswith("-x") else {})


VERBOSE_LINES = [n.decode() for n, _ in ENTRIES]
harness.add_table(OnATerminal, {
    "test_from_a_pipe": ("in.arc", "", ["-t", "-"], "", 70, "whole", ["DONE 0"]),
    "print_from_a_pipe": ("in.arc", "", ["-p", "-"], " >/dev/null", 70, "whole", ["DONE 0"]),
    # -v lines and messages on the same terminal stay whole.
    "extract_verbose_from_a_pipe": ("in.arc", "", ["-xv", "-C", "target", "-"], "", 70, "whole",
                                    VERBOSE_LINES + ["DONE 0"]),
    "test_verbose_with_a_message": (
        "bad.arc", "", ["-tv", "-"], "", 150, "whole",
        ["%s: ok" % n for n in VERBOSE_LINES if n != "f0060"] +
        ["f0060: FAILED", DAMAGED_MESSAGE, "DONE 1"]),
    "extract_regular_file_verbose": (None, "ulimit -n 40 && ", ["-xv", "-C", "target", "in.arc"],
                                     "", 100, "known", VERBOSE_LINES + ["DONE 0"]),
    "cut_to_a_narrow_terminal": ("in.arc", "", ["-t", "-"], "", 24, "cut", ["DONE 0"]),
    "no_progress": ("in.arc", "", ["--no-progress", "-t", "-"], "", 70, "none", ["DONE 0"]),
    "dumb_terminal": ("in.arc", "TERM=dumb ", ["-t", "-"], "", 70, "none", ["DONE 0"]),
    "forced_on_a_dumb_terminal": ("in.arc", "TERM=dumb ", ["--progress", "-t", "-"], "", 70,
                                  "whole", ["DONE 0"]),
    # The data would be torn by the line.
    "print_to_the_same_terminal": (
        "in.arc", "", ["-p", "-", "none"], "", 70, "none",
        ["untessel: standard input: none: not found in the archive", "DONE 1"]),
    "list_shows_none": ("in.arc", "", ["-l", "-"], " >/dev/null", 70, "none", ["DONE 0"]),
}, _on_a_terminal)


class NotATerminal(ProgressCase):
    """Standard error a file, TERM set as on a terminal: nothing changes,
    unless --progress asks for plain lines, at most one a second."""

    def run_fed(self, words):
        """untessel fed slowly; its status, standard output, messages and
        how long it took."""
        command = "umask %03o; " % UMASK + self.feeding() + self.untessel_words(words)
        started = time.monotonic()
        with open(self.path("err"), "w+b") as err:
            proc = subprocess.run(["sh", "-c", command], cwd=self.dir, stdout=subprocess.PIPE,
                                  stderr=err, env=dict(os.environ, TERM="xterm"),
                                  timeout=harness.RUN_TIMEOUT)
            err.seek(0)
            messages = err.read()
        os.unlink(self.path("err"))
        return proc.returncode, proc.stdout, messages, time.monotonic() - started

    def test_nothing_when_standard_error_is_a_file(self):
        before = snapshot(self.dir)
        status, out, err, _ = self.run_fed(["-xv", "-C", "target", "-"])
        self.assertEqual((status, out, err),
                         (0, b"".join(n + b"\n" for n, _ in ENTRIES), b""))
        self.assertTree(before, extracted(ENTRIES))

    def test_plain_lines_with_progress(self):
        status, out, err, took = self.run_fed(["--progress", "-t", "-"])
        self.assertEqual((status, out), (0, b""))
        lines = err.splitlines(keepends=True)
        self.assertTrue(all(PLAIN_LINE.fullmatch(line) for line in lines), err)
        self.assertTrue(all(LINE.match(line[:-1].decode()) for line in lines), err)
        # None in the first second, then at most one a second.
        self.assertGreaterEqual(len(lines), 1, err)
        self.assertLessEqual(len(lines), int(took), err)

    def test_plain_lines_count_archives(self):
        status, out, err, took = self.run_fed(["--progress", "-t", "-A", "in.arc", "-"])
        self.assertEqual((status, out), (0, b""))
        lines = err.splitlines(keepends=True)
        self.assertEqual(lines[-1:], [b"untessel: 2 archives: 2 sound\n"])
        drawn = [ARCHIVE_LINE.match(line[:-1].decode()) for line in lines[:-1]]
        self.assertTrue(all(drawn), err)
        # The clock runs for the whole run: the second archive, fed
        # slowly, shows its line, at most one a second.
        self.assertIn("2", [m.group(1) for m in drawn], err)
        self.assertLessEqual(len(drawn), int(took), err)

    def test_clock_of_the_whole_run(self):
        # Three archives through FIFOs, each fed in about 0.6 s: none lasts
        # a second, the run does.
        small = archive([entry(n, d) for n, d in ENTRIES[:10]])
        self.write("small.arc", small)
        self.write("fifos.py", b"import sys, time\n"
                   b"data = open('small.arc', 'rb').read()\n"
                   b"for name in sys.argv[1:]:\n"
                   b"    with open(name, 'wb') as fifo:\n"
                   b"        for at in range(0, len(data), 16384):\n"
                   b"            fifo.write(data[at:at + 16384])\n"
                   b"            fifo.flush()\n"
                   b"            time.sleep(0.05)\n")
        fifos = ["p1", "p2", "p3"]
        for name in fifos:
            os.mkfifo(self.path(name))
        command = "%s fifos.py %s & %s; status=$?; wait; exit $status" % (
            shlex.quote(sys.executable), " ".join(fifos),
            self.untessel_words(["--progress", "-t", "-A"] + fifos))
        proc = subprocess.run(["sh", "-c", command], cwd=self.dir, capture_output=True,
                              timeout=harness.RUN_TIMEOUT)
        lines = proc.stderr.splitlines()
        self.assertEqual((proc.returncode, proc.stdout, lines[-1:]),
                         (0, b"", [b"untessel: 3 archives: 3 sound"]), proc.stderr)
        drawn = [re.match(r"untessel: archive ([23]) of 3, ", line.decode()) for line in lines[:-1]]
        self.assertNotEqual(drawn, [], "no progress line was seen")
        self.assertTrue(all(drawn), proc.stderr)
