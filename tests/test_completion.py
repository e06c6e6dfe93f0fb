"""The bash completion of tessel and untessel, as a user gets it: an
interactive bash on a terminal of its own loads bash-completion, which
finds the scripts of completions/ by the command's name as it finds
installed ones; keys are typed, readline completes, and the line as it
then stands is what is checked.  TAB completes a word; ALL (readline's
insert-completions) puts every completion on the line."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import tty

import harness
from harness import TesselCase, add_table, skip_on_windows

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "completions")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

TAB = "\t"
ALL = "\x18a"       # bound to insert-completions below
DUMP = "\x18p"      # writes the line to a file and empties it
TIMEOUT = 30

# The shell's start: bash-completion, a quiet line, and the two keys.
RC = r"""PS1=
HISTFILE=/dev/null
. %(bash_completion)s
bind 'set bell-style none'
bind '"\C-xa": insert-completions'
bind -x '"\C-xp": printf "%%s\n" "$READLINE_LINE" >>%(lines)s; READLINE_LINE='
"""

# The scratch directory the completions run in: files, a file that looks
# like a switch, and two directories, one with a space in its name.
FILES = ["a.arc", "b.arc", "notes.txt", "-v.txt"]
DIRECTORIES = ["out", "my dir"]
EVERYTHING = r"-v.txt a.arc b.arc my\ dir notes.txt out "


@skip_on_windows("the completion scripts are the same for every build; the Linux build tests them")
class CompletionCase(TesselCase):

    def setUp(self):
        super().setUp()
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed (.ci/run installs it)")
        for name in FILES:
            self.write(name)
        for name in DIRECTORIES:
            os.mkdir(self.path(name))
        self.home = tempfile.mkdtemp(prefix="tessel-completion-")
        self.addCleanup(shutil.rmtree, self.home, True)
        # bash-completion looks in the user's directory first.
        user = os.path.join(self.home, "bash-completion", "completions")
        os.makedirs(user)
        for program in ("tessel", "untessel"):
            os.symlink(os.path.abspath(os.path.join(SCRIPTS, program)),
                       os.path.join(user, program))

    def complete(self, keys):
        """The line after typing `keys` into a new interactive bash."""
        lines = os.path.join(self.home, "lines")
        if os.path.exists(lines):
            os.unlink(lines)
        rc = os.path.join(self.home, "rc")
        with open(rc, "w") as f:
            f.write(RC % {"bash_completion": BASH_COMPLETION, "lines": lines})
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TERM": "dumb", "INPUTRC": os.devnull, "LC_ALL": "C",
               "BASH_COMPLETION_USER_DIR": os.path.join(self.home, "bash-completion")}
        master, slave = pty.openpty()
        # Raw from the start, so that nothing typed before readline takes
        # the terminal is changed by the line discipline.
        tty.setraw(slave)
        shell = subprocess.Popen(["bash", "--noprofile", "--rcfile", rc, "-i"], stdin=slave,
                                 stdout=slave, stderr=slave, cwd=self.dir, env=env,
                                 start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        os.write(master, (keys + DUMP + "exit\r").encode())
        screen = b""
        while True:
            ready, _, _ = select.select([master], [], [], TIMEOUT)
            if not ready:
                os.killpg(shell.pid, signal.SIGKILL)
                shell.wait()
                self.fail("bash did not finish %r; the terminal showed:\n%s" %
                          (keys, screen.decode(errors="replace")))
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the shell has ended
                break
            if not chunk:
                break
            screen += chunk
        shown = screen.decode(errors="replace")
        self.assertEqual(shell.wait(TIMEOUT), 0, shown)
        self.assertTrue(os.path.exists(lines), "no line was written; the terminal showed:\n" + shown)
        with open(lines) as f:
            return f.read().rstrip("\n")


def _completes(self, keys, line):
    self.assertEqual(self.complete(keys), line)


class UntesselCompletion(CompletionCase):
    """Each row: what is typed, and the line that completion leaves."""


add_table(UntesselCompletion, {
    # Long options; one that takes a value stops at its = for it.
    "long_option": ("untessel --exc" + TAB, "untessel --exclude="),
    "long_options_sharing_a_start": ("untessel --ex" + ALL, "untessel --exclude= --extract "),
    "long_option_without_value": ("untessel --no-s" + TAB, "untessel --no-sync "),
    # The encodings of -e, in each way of giving its value.
    "encoding": ("untessel -e CP8" + ALL, "untessel -e CP850 CP852 CP866 "),
    "encoding_after_equals": ("untessel -l --encoding=CP8" + ALL,
                              "untessel -l --encoding=CP850 CP852 CP866 "),
    "encoding_in_next_word": ("untessel -l --encoding SH" + TAB,
                              "untessel -l --encoding SHIFT_JIS "),
    "encoding_in_switch_word": ("untessel -xeCP8" + ALL, "untessel -xeCP850 -xeCP852 -xeCP866 "),
    "encoding_in_lower_case": ("untessel -l -e cp125" + ALL,
                               "untessel -l -e cp1250 cp1251 cp1252 "),
    "encoding_raw": ("untessel -l -e r" + TAB, "untessel -l -e raw "),
    # Directories only for -C, in each way of giving its value.
    "directory": ("untessel -x -C " + ALL, r"untessel -x -C my\ dir out "),
    "directory_after_equals": ("untessel -x --directory=o" + TAB, "untessel -x --directory=out/"),
    "directory_in_switch_word": ("untessel -xCm" + TAB, r"untessel -xCmy\ dir/"),
    # A pattern matches names inside the archive: nothing is offered.
    "exclude_pattern": ("untessel -x --exclude=" + ALL, "untessel -x --exclude="),
    "include_pattern": ("untessel -x --include " + ALL, "untessel -x --include "),
    # The archive: any file, after switches and the values they take.
    "archive": ("untessel -l " + ALL, "untessel -l " + EVERYTHING),
    "archive_by_its_start": ("untessel -t n" + TAB, "untessel -t notes.txt "),
    "archive_after_value_of_C": ("untessel -x -C out " + ALL, "untessel -x -C out " + EVERYTHING),
    "archive_after_value_in_switch_word": ("untessel -xC out a" + TAB,
                                           "untessel -xC out a.arc "),
    "archive_after_encoding": ("untessel -l -e CP850 " + ALL,
                               "untessel -l -e CP850 " + EVERYTHING),
    "archive_after_long_value": ("untessel -l --exclude x " + ALL,
                                 "untessel -l --exclude x " + EVERYTHING),
    "archive_after_double_hyphen": ("untessel -l -- -" + TAB, "untessel -l -- -v.txt "),
    # After the archive come entry names, which files are not; with -A
    # every word is an archive.
    "entry_names": ("untessel -x a.arc " + ALL, "untessel -x a.arc "),
    "no_switch_after_archive": ("untessel -x a.arc --ex" + ALL, "untessel -x a.arc --ex"),
    "more_archives": ("untessel -xA a.arc b" + TAB, "untessel -xA a.arc b.arc "),
    "more_archives_long": ("untessel -l --archives a.arc " + ALL,
                           "untessel -l --archives a.arc " + EVERYTHING),
}, _completes)


class TesselCompletion(CompletionCase):
    """Each row: what is typed, and the line that completion leaves."""


add_table(TesselCompletion, {
    "switches": ("tessel -" + ALL, "tessel -1 -d -f -h -n -v "),
    # f takes the rest of its word as the list file's name.
    "list_file": ("tessel -fno" + TAB, "tessel -fnotes.txt "),
    "list_file_after_letters": ("tessel -vfno" + TAB, "tessel -vfnotes.txt "),
    "list_file_in_directory": ("tessel -fm" + TAB, r"tessel -fmy\ dir/"),
    "archive": ("tessel -v " + ALL, "tessel -v " + EVERYTHING),
    # Every word after the archive is a file, even one that begins with -.
    "files": ("tessel out.arc n" + TAB, "tessel out.arc notes.txt "),
    "file_like_a_switch": ("tessel -v out.arc -" + TAB, "tessel -v out.arc -v.txt "),
}, _completes)


class CompletionLists(CompletionCase):
    """What untessel itself knows is offered: every switch of its --help
    and every encoding that both systems know by name."""

    def offered(self, typed):
        line = self.complete(typed + ALL)
        self.assertTrue(line.startswith(typed), line)
        return set(line[len(typed):].split())

    def test_every_switch_of_help(self):
        helped = harness.run_untessel(["--help"], self.dir)
        self.assertEqual(helped.status, 0)
        forms = set()
        for line in helped.stdout.decode().splitlines():
            m = re.match(r"  (?:(-\w), |    )(--[\w-]+=?)", line)
            if m:
                forms.update(f for f in m.groups() if f)
        self.assertIn("--exclude=", forms)
        self.assertEqual(forms - self.offered("untessel -"), set())

    def test_every_encoding_known_by_name(self):
        with open(os.path.join(HERE, "..", "src", "platform_windows.cpp")) as f:
            table = re.search(r"CODE_PAGES\[\] = \{(.*?)\};", f.read(), re.S)
        self.assertIsNotNone(table, "no table CODE_PAGES in src/platform_windows.cpp")
        names = set(re.findall(r'\{"([^"]+)", \d+\}', table.group(1)))
        self.assertIn("CP866", names)
        self.assertEqual(self.offered("untessel -e "), names | {"raw"})
