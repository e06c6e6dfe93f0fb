"""Several archives in one run: -A reads every operand as an archive, an
archive operand that is a pattern stands for the names it matches in its
directory (in byte order), -d extracts each archive into a directory of its
own, --include selects entries where NAMEs cannot, and a NAME that is an
archive itself says that -A reads several.  An archive that cannot be
opened, is not an archive or is damaged is reported under its name and the
run goes on; the summary line ends it.  Every -x case compares the whole
scratch directory before and after the run."""

import json
import os

import harness
from harness import add_table, archive, entry, skip_on_windows
from test_durable import CrashCase, crash_data
from test_extract import USAGE, ExtractCase, regular, snapshot

# Standard output, messages and the summary are exact text on both systems.
NOT_AN_ARCHIVE_TEXT = b"not an archive\n"
# A directory where an archive is expected: it opens on POSIX and is
# refused at once; Windows' runtime refuses to open it.
DIRECTORY_ERROR = b"Permission denied" if harness.WINDOWS else b"Is a directory"

SOUND_1 = [(b"README.TXT", b"first readme\n"), (b"A.TXT", b"a")]
SOUND_2 = [(b"README.TXT", b"second readme\r\n"), (b"B.DAT", bytes(range(256)))]
DAMAGED = [(b"C1.TXT", b"sound"), (b"C2.TXT", b"broken")]


def damaged_archive():
    """DAMAGED in format 2, the last data byte of its second entry changed:
    the archive's bytes, and the message for that entry."""
    first, second = (entry(n, d) for n, d in DAMAGED)
    broken = bytearray(second)
    broken[-3] ^= 0x01
    computed = sum(broken[:-2]) % 65536
    stored = int.from_bytes(second[-2:], "little")
    message = (b"offset %d: entry 2 (C2.TXT): checksum mismatch (stored 0x%04x, computed 0x%04x)"
               % (4 + len(first), stored, computed))
    return bytes([0xFF, 0x00, 0x26, 2]) + first + bytes(broken) + b"\xed", message


DAMAGED_BYTES, DAMAGED_MESSAGE = damaged_archive()

# The directory of archives: sound ones in both formats, a damaged one, a
# file that is not an archive and a directory with an archive's name.
ALL = ["disks/a1.arc", "disks/b2.arc", "disks/c3.arc", "disks/d4.arc", "disks/e5.arc"]
DISK_MESSAGES = (
    b"untessel: disks/c3.arc: " + DAMAGED_MESSAGE + b"\n"
    b"untessel: disks/d4.arc: offset 0: not a tessel archive (byte 0x6e where the signature "
    b"ff 00 26 belongs); -s may recover the entries after it\n"
    b"untessel: disks/e5.arc: " + DIRECTORY_ERROR + b"\n")
DISK_SUMMARY = b"untessel: 5 archives: 2 sound, 1 damaged, 1 not an archive, 1 unreadable\n"


def names_of(entries):
    return b"".join(n + b"\n" for n, _ in entries)


def in_folder(folder, entries):
    """The changes when `entries` appear in target/FOLDER, made by the run."""
    changes = {b"target/" + folder: ("dir",)}
    for name, data in entries:
        changes[b"target/" + folder + b"/" + name] = regular(data)
    return changes


class SeveralCase(ExtractCase):
    """A scratch directory holding disks/ and an empty target/."""

    def lay_out_disks(self):
        self.write("disks/a1.arc", archive([entry(n, d) for n, d in SOUND_1]))
        self.write("disks/b2.arc", archive([entry(n, d, 1) for n, d in SOUND_2], 1))
        self.write("disks/c3.arc", DAMAGED_BYTES)
        self.write("disks/d4.arc", NOT_AN_ARCHIVE_TEXT)
        os.mkdir(self.path("disks", "e5.arc"))


# ------------------------------------------------------------ a directory of archives

class DirectoryOfArchives(SeveralCase):
    """Each row: the words (before them -x -d -C target), the standard
    output.  Whether the shell expands the names or untessel matches a
    quoted pattern, each archive goes into target/NAME: the sound ones
    whole, the damaged one but its damaged entry, nothing of the others;
    each fault is reported under its archive's name, the summary ends the
    run, and the status is 1."""


def _directory(self, words, stdout):
    self.lay_out_disks()
    before = snapshot(self.dir)
    r = self.extract("-x", "-d", "-C", "target", *words)
    self.assertResult(r, DISK_MESSAGES + DISK_SUMMARY, 1, stdout)
    changes = in_folder(b"a1", SOUND_1)
    changes.update(in_folder(b"b2", SOUND_2))
    changes.update(in_folder(b"c3", DAMAGED[:1]))
    self.assertTree(before, changes)


VERBOSE_DISKS = (b"archive: disks/a1.arc\n" + names_of(SOUND_1) +
                 b"archive: disks/b2.arc\n" + names_of(SOUND_2) +
                 b"archive: disks/c3.arc\n" + names_of(DAMAGED[:1]) +
                 b"archive: disks/d4.arc\narchive: disks/e5.arc\n")
add_table(DirectoryOfArchives, {
    "named_by_the_shell": (["-A"] + ALL, b""),
    "named_by_the_shell_verbose": (["-vA"] + ALL, VERBOSE_DISKS),
    "long_switches": (["--archives", "--folders"] + ALL, b""),
    "quoted_pattern": (["disks/*.arc"], b""),
    "quoted_pattern_verbose": (["-v", "disks/*.arc"], VERBOSE_DISKS),
    "quoted_pattern_with_A": (["-A", "disks/?[0-9].arc"], b""),
}, _directory)


class ListAndTestSeveral(SeveralCase):
    """Each row: the words before three archives (the damaged one, then two
    sound ones, in both formats), the standard output, the messages and
    the status.  Each archive's lines follow its own archive: line, in the
    order of the operands."""


def _list_and_test(self, words, stdout, messages, status):
    self.lay_out_disks()
    r = self.untessel(*words, "disks/c3.arc", "disks/a1.arc", "disks/b2.arc")
    self.assertEqual((r.stdout, r.stderr, r.status), (text(stdout), text(messages), status))


def text(lines):
    return lines.replace(b"\n", b"\r\n") if harness.WINDOWS else lines


DAMAGED_LINE = (b"untessel: disks/c3.arc: " + DAMAGED_MESSAGE + b"\n"
                b"untessel: 3 archives: 2 sound, 1 damaged\n")
FORMAT_1_OK = b": ok (format 1 has no checksums: structure only)\n"
add_table(ListAndTestSeveral, {
    "list": (["-l", "-A"],
             b"archive: disks/c3.arc\n         5  C1.TXT\n         6  C2.TXT\n"
             b"archive: disks/a1.arc\n        13  README.TXT\n         1  A.TXT\n"
             b"archive: disks/b2.arc\n        15  README.TXT\n       256  B.DAT\n",
             # -l reads no data, and so compares no checksum.
             b"untessel: 3 archives: 3 sound\n", 0),
    "test_verbose": (["-tvA"],
                     b"archive: disks/c3.arc\nC1.TXT: ok\nC2.TXT: FAILED\n"
                     b"archive: disks/a1.arc\nREADME.TXT: ok\nA.TXT: ok\n"
                     b"archive: disks/b2.arc\nREADME.TXT" + FORMAT_1_OK + b"B.DAT" + FORMAT_1_OK,
                     DAMAGED_LINE, 1),
    # Without -v, -t writes no lines, and so no archive: lines either.
    "test_quiet": (["-t", "-A"], b"", DAMAGED_LINE, 1),
}, _list_and_test)


# ------------------------------------------------------------ the same name in two archives

class SameNames(SeveralCase):
    """Each row: the words before the two archives, which each hold R.TXT
    twice, and the files that come back into target/ (path -> data), the
    messages and the status."""


R1 = [(b"R.TXT", b"1a"), (b"R.TXT", b"1b")]
R2 = [(b"R.TXT", b"2a"), (b"R.TXT", b"2b")]


def _same_names(self, words, files, stderr, status):
    self.write("r1.arc", archive([entry(n, d) for n, d in R1]))
    self.write("r2.arc", archive([entry(n, d) for n, d in R2]))
    before = snapshot(self.dir)
    r = self.extract("-x", "-A", "-C", "target", *words, "r1.arc", "r2.arc")
    self.assertResult(r, stderr, status)
    changes = {b"target/" + path: regular(data) for path, data in files.items()}
    changes.update({os.path.dirname(path): ("dir",) for path in changes
                    if os.path.dirname(path) != b"target"})
    self.assertTree(before, changes)


def taken(archive_name, offset, number):
    return (b"untessel: %s: offset %d: entry %d (R.TXT): not extracted: the name is taken "
            b"(-o replaces what is not a directory)\n" % (archive_name, offset, number))


SECOND = 4 + len(entry(b"R.TXT", b"1a"))
add_table(SameNames, {
    # Each archive's first R.TXT comes back, each in its own directory.
    "folders": (["-d"], {b"r1/R.TXT": b"1a", b"r2/R.TXT": b"2a"},
                taken(b"r1.arc", SECOND, 2) + taken(b"r2.arc", SECOND, 2) +
                b"untessel: 2 archives: 2 with other faults\n", 1),
    # Numbering starts again in each directory.
    "folders_renamed": (["-d", "-r"], {b"r1/R.TXT": b"1a", b"r1/R-1.TXT": b"1b",
                                       b"r2/R.TXT": b"2a", b"r2/R-1.TXT": b"2b"},
                        b"untessel: 2 archives: 2 sound\n", 0),
    # In one directory, without -d, the second archive's R.TXT is refused.
    "one_directory": ([], {b"R.TXT": b"1a"},
                      taken(b"r1.arc", SECOND, 2) + taken(b"r2.arc", 4, 1) +
                      taken(b"r2.arc", SECOND, 2) + b"untessel: 2 archives: 2 with other faults\n",
                      1),
    "one_directory_renamed": (["-r"], {b"R.TXT": b"1a", b"R-1.TXT": b"1b", b"R-2.TXT": b"2a",
                                       b"R-3.TXT": b"2b"},
                              b"untessel: 2 archives: 2 sound\n", 0),
}, _same_names)


# ------------------------------------------------------------ directories of -d

class Folders(SeveralCase):
    """Each row: the archives to write (file name -> entries, or bytes for
    a file that holds no archive), what is in
    target/ before the run (path -> data, None for a directory), the words
    after -x -d -C target, the messages and status, and what the run adds
    to target/ (path -> data, None for a directory)."""


ONE = [(b"one.txt", b"1")]
TWO = [(b"two.txt", b"22")]


def _folders(self, archives, present, words, stderr, status, added):
    for name, entries in archives.items():
        if not isinstance(entries, bytes):
            entries = archive([entry(n, d) for n, d in entries])
        self.write(name, entries)
    for path, data in present.items():
        if data is None:
            os.makedirs(self.path("target", path))
        else:
            self.write(os.path.join("target", path), data)
    before = snapshot(self.dir)
    r = self.extract("-x", "-d", "-C", "target", *words)
    self.assertResult(r, stderr, status)
    self.assertTree(before, {b"target/" + p.encode(): ("dir",) if d is None else regular(d)
                             for p, d in added.items()})


add_table(Folders, {
    "named_without_the_last_extension": (
        {"x.tar.arc": ONE, ".hidden": TWO, "plain": ONE}, {}, ["-A", "x.tar.arc", ".hidden", "plain"],
        b"untessel: 3 archives: 3 sound\n", 0,
        {"x.tar": None, "x.tar/one.txt": b"1", ".hidden": None, ".hidden/two.txt": b"22",
         "plain": None, "plain/one.txt": b"1"}),
    "one_archive_alone": ({"one.arc": ONE}, {}, ["one.arc"], b"", 0,
                          {"one": None, "one/one.txt": b"1"}),
    "directory_there_already": ({"one.arc": ONE}, {"one/old": b"old"}, ["one.arc"], b"", 0,
                                {"one/one.txt": b"1"}),
    "a_file_has_the_name": (
        {"one.arc": ONE, "two.arc": TWO}, {"one": b"a file"}, ["-A", "one.arc", "two.arc"],
        b"untessel: one.arc: skipped: target/one exists and is not a directory\n"
        b"untessel: 2 archives: 1 sound, 1 skipped\n", 1, {"two": None, "two/two.txt": b"22"}),
    "directory_name_refused": (
        {"..arc": ONE, "two.arc": TWO}, {}, ["-A", "..arc", "two.arc"],
        b"untessel: ..arc: skipped: the name . for its directory names a directory\n"
        b"untessel: 2 archives: 1 sound, 1 skipped\n", 1, {"two": None, "two/two.txt": b"22"}),
    # A file that holds no archive, or nothing selected, is given no directory.
    "none_for_what_is_no_archive": (
        {"one.arc": ONE, "two.arc": TWO, "notes.arc": NOT_AN_ARCHIVE_TEXT}, {},
        ["-A", "--include=one*", "notes.arc", "one.arc", "two.arc"],
        b"untessel: notes.arc: offset 0: not a tessel archive (byte 0x6e where the signature "
        b"ff 00 26 belongs); -s may recover the entries after it\n"
        b"untessel: 3 archives: 2 sound, 1 not an archive\n", 1,
        {"one": None, "one/one.txt": b"1"}),
}, _folders)


class FolderNameOfEachSystem(SeveralCase):
    """A directory's name follows the rules of the system for an entry's
    name: Windows refuses one that ends in a space, which POSIX takes."""

    def test_name_ending_in_a_space(self):
        self.write("a .arc", archive([entry(n, d) for n, d in ONE]))
        before = snapshot(self.dir)
        r = self.extract("-x", "-d", "-C", "target", "a .arc")
        if harness.WINDOWS:
            self.assertResult(r, b"untessel: a .arc: skipped: the name a  for its directory ends "
                                 b"in a dot or a space\n", 1)
            self.assertTree(before, {})
        else:
            self.assertResult(r, b"", 0)
            self.assertTree(before, {b"target/a ": ("dir",),
                                     b"target/a /one.txt": regular(b"1")})


class FolderThroughALink(SeveralCase):
    """A symbolic link with the directory's name is never followed: the
    archive is skipped, and nothing is written where the link points."""

    @skip_on_windows("symbolic links made from Linux are not Windows' own")
    def test_link_is_not_a_directory(self):
        self.write("one.arc", archive([entry(n, d) for n, d in ONE]))
        os.mkdir(self.path("elsewhere"))
        os.symlink("../elsewhere", self.path("target", "one"))
        before = snapshot(self.dir)
        r = self.extract("-x", "-d", "-C", "target", "one.arc")
        self.assertResult(r, b"untessel: one.arc: skipped: target/one exists and is not a "
                             b"directory\n", 1)
        self.assertTree(before, {})


# ------------------------------------------------------------ patterns

class PatternOperands(SeveralCase):
    """Each row: the words (the archive operands quoted, so that no shell
    expands them), the directory to run in (None: the scratch one), the
    standard output, messages and status.  Every archive holds one entry
    named after its file, 1 byte long."""


PATTERN_FILES = ["B.arc", "_.arc", "a.arc", "ab.arc", "c.txt", "[x].arc", "x.arc"]


def _patterns(self, words, cwd, stdout, stderr, status):
    for name in PATTERN_FILES:
        self.write(os.path.join("disks", name), archive([entry(name.upper(), b"1")]))
    r = harness.run_untessel(list(words), self.path(cwd) if cwd else self.dir)
    self.assertEqual((r.stdout, r.stderr, r.status), (text(stdout), text(stderr), status))


def listed(*names, prefix="disks/"):
    return b"".join(b"archive: %s%s\n         1  %s\n" % (prefix.encode(), n.encode(),
                                                          n.upper().encode()) for n in names)


def summary(count):
    return b"untessel: %d archives: %d sound\n" % (count, count)


add_table(PatternOperands, {
    # Byte order: upper case, then [ and _, then lower case.
    "star": (["-l", "disks/*.arc"], None, listed("B.arc", "[x].arc", "_.arc", "a.arc", "ab.arc",
                                                  "x.arc"), summary(6), 0),
    "question_mark": (["-l", "disks/?.arc"], None, listed("B.arc", "_.arc", "a.arc", "x.arc"),
                      summary(4), 0),
    "set": (["-l", "disks/[a-c]*"], None, listed("a.arc", "ab.arc", "c.txt"), summary(3), 0),
    "in_the_current_directory": (["-l", "a*"], "disks", listed("a.arc", "ab.arc", prefix=""),
                                 summary(2), 0),
    # One match is one archive, read as if named: no archive: line, no summary.
    "one_match": (["-l", "disks/ab*"], None, b"         1  AB.ARC\n", b"", 0),
    # A file whose name is the pattern itself is that archive.
    "file_with_the_name_itself": (["-l", "disks/[x].arc"], None, b"         1  [X].ARC\n", b"",
                                  0),
    "no_match": (["-l", "disks/*.zip"], None, b"", b"untessel: disks/*.zip: no file matches\n",
                 1),
    "missing_directory": (["-t", "nowhere/*.arc"], None, b"",
                          b"untessel: nowhere/*.arc: No such file or directory\n", 1),
    "several_patterns": (["-l", "-A", "disks/a*.arc", "disks/*.zip", "disks/B*"], None,
                         listed("a.arc", "ab.arc", "B.arc"),
                         b"untessel: disks/*.zip: no file matches\n" + summary(3), 1),
    # Without -A, the words after a pattern are still NAMEs, of every archive.
    "pattern_then_names": (["-l", "disks/?.arc", "A.ARC", "X.*"], None,
                           b"archive: disks/B.arc\narchive: disks/_.arc\n"
                           b"archive: disks/a.arc\n         1  A.ARC\n"
                           b"archive: disks/x.arc\n         1  X.ARC\n", summary(4), 0),
    "pattern_then_name_of_none": (["-t", "disks/?.arc", "Z.ARC"], None, b"",
                                  b"untessel: Z.ARC: not found in any archive\n" + summary(4), 1),
}, _patterns)


class HostileArchiveNames(SeveralCase):
    """A name that a pattern matched comes from the directory, not from the
    user: it is printed as stored names are, so that it cannot forge a
    line, and the file is opened by its bytes."""

    @skip_on_windows("a line feed and a tab cannot be in a Windows file name")
    def test_control_bytes_are_escaped(self):
        self.write(os.path.join("disks", "a\nuntessel: forged\t.arc"),
                   archive([entry(b"X", b"1")]))
        self.write(os.path.join("disks", "b.arc"), archive([entry(b"Y", b"22")]))
        r = self.untessel("-t", "-v", "disks/*.arc")
        self.assertEqual((r.stdout, r.stderr, r.status),
                         (b"archive: disks/a\\x0auntessel: forged\\x09.arc\nX: ok\n"
                          b"archive: disks/b.arc\nY: ok\n", summary(2), 0))


# ------------------------------------------------------------ selection

class SeveralSelection(SeveralCase):
    """Each row: the words (the archives: one.arc, two.arc, notes.txt
    holding no archive), the standard output, messages and status.
    --include selects as NAMEs do, with -A too; --exclude still wins; a
    NAME that names an archive says that -A reads several."""


def _selection(self, words, stdout, stderr, status):
    self.write("one.arc", archive([entry(n, d) for n, d in SOUND_1]))
    self.write("two.arc", archive([entry(n, d, 1) for n, d in SOUND_2], 1))
    self.write("notes.txt", NOT_AN_ARCHIVE_TEXT)
    r = self.untessel(*words)
    self.assertEqual((r.stdout, r.stderr, r.status), (text(stdout), text(stderr), status))


HINT = (b"untessel: one.arc: two.arc: not found in the archive (a file of that name is an "
        b"archive: -A reads several archives)\n")
BOTH_SOUND = b"untessel: 2 archives: 2 sound\n"
add_table(SeveralSelection, {
    "include": (["-tv", "--include=*.TXT", "one.arc"], b"README.TXT: ok\nA.TXT: ok\n", b"", 0),
    "include_and_name": (["-tv", "--include", "R*", "one.arc", "A.TXT"],
                         b"README.TXT: ok\nA.TXT: ok\n", b"", 0),
    "exclude_wins": (["-l", "--include=*.TXT", "--exclude=R*", "one.arc"], b"         1  A.TXT\n",
                     b"", 0),
    "include_of_nothing": (["-l", "--include=*.ZIP", "one.arc"], b"",
                           b"untessel: one.arc: *.ZIP: not found in the archive\n", 1),
    "include_with_A": (["-l", "-A", "--include=*.TXT", "one.arc", "two.arc"],
                       b"archive: one.arc\n        13  README.TXT\n         1  A.TXT\n"
                       b"archive: two.arc\n        15  README.TXT\n", BOTH_SOUND, 0),
    # Selecting in one archive of several is enough.
    "include_in_one_archive": (["-l", "-A", "--include=B*", "--include=A*", "one.arc", "two.arc"],
                               b"archive: one.arc\n         1  A.TXT\n"
                               b"archive: two.arc\n       256  B.DAT\n", BOTH_SOUND, 0),
    "include_in_no_archive": (["-t", "-A", "--include=*.ZIP", "--include=*.DAT", "one.arc",
                               "two.arc"], b"",
                              b"untessel: *.ZIP: not found in any archive\n" + BOTH_SOUND, 1),
    # -A with one archive: the run of one archive it is.
    "A_with_one_archive": (["-l", "-A", "--include=*.ZIP", "one.arc"], b"",
                           b"untessel: one.arc: *.ZIP: not found in the archive\n", 1),
    "name_of_an_archive": (["-l", "one.arc", "two.arc"], b"", HINT, 1),
    "name_of_an_archive_among_others": (["-l", "one.arc", "A.TXT", "two.arc"],
                                        b"         1  A.TXT\n", HINT, 1),
    "name_of_a_file_not_an_archive": (["-l", "one.arc", "notes.txt"], b"",
                                      b"untessel: one.arc: notes.txt: not found in the archive\n",
                                      1),
    "name_of_no_file": (["-l", "one.arc", "three.arc"], b"",
                        b"untessel: one.arc: three.arc: not found in the archive\n", 1),
    # Each fault names its archive, and the next archive is read all the same.
    "not_an_archive_among_others": (["-l", "-A", "notes.txt", "one.arc"],
                                    b"archive: notes.txt\narchive: one.arc\n"
                                    b"        13  README.TXT\n         1  A.TXT\n",
                                    b"untessel: notes.txt: offset 0: not a tessel archive (byte "
                                    b"0x6e where the signature ff 00 26 belongs); -s may recover "
                                    b"the entries after it\n"
                                    b"untessel: 2 archives: 1 sound, 1 not an archive\n", 1),
    "missing_among_others": (["-t", "-A", "gone.arc", "one.arc"], b"",
                             b"untessel: gone.arc: No such file or directory\n"
                             b"untessel: 2 archives: 1 sound, 1 unreadable\n", 1),
}, _selection)


class SeveralUsage(SeveralCase):
    """Each row: words, the usage error; nothing is created."""


def _usage(self, words, message):
    self.write("one.arc", archive([entry(n, d) for n, d in SOUND_1]))
    before = snapshot(self.dir)
    r = self.extract(*words)
    self.assertResult(r, b"untessel: " + message + b"\n" + USAGE, 1)
    self.assertTree(before, {})


add_table(SeveralUsage, {
    "folders_without_x": (["-t", "-d", "one.arc"], b"-d goes with -x only"),
    "folders_with_l": (["-l", "--folders", "one.arc"], b"-d goes with -x only"),
    "folders_from_standard_input": (["-x", "-d", "-A", "one.arc", "-"],
                                    b"-d does not go with standard input: it has no name for a "
                                    b"directory"),
    "archives_without_operands": (["-t", "-A"], b"no archive named"),
    "include_without_pattern": (["-t", "--include"],
                                b"option --include needs a pattern"),
}, _usage)


# ------------------------------------------------------------ JSON

class SeveralJson(SeveralCase):
    """Each row: the words before the archives of disks/ (sound ones in both
    formats, the damaged one, a file that is no archive, and a directory),
    and for each archive its name, format, entries (name, state), faults'
    messages and status.  One document holds an element for each archive,
    in order, checked with a JSON parser; the run's status is 1."""


def _json(self, words, elements):
    self.lay_out_disks()
    before = snapshot(self.dir)
    r = self.extract(*words, "--json", "-A", *ALL)
    document = json.loads(r.stdout.decode())
    self.assertEqual(sorted(document), ["archives", "status"])
    got = [(a["archive"], a["format"], [(e["name"], e["state"]) for e in a["entries"]],
            [f["message"] for f in a["faults"]], a["status"]) for a in document["archives"]]
    self.assertEqual(got, elements)
    self.assertEqual((document["status"], r.status), (1, 1))
    if "-x" in words:
        changes = in_folder(b"a1", SOUND_1)
        changes.update(in_folder(b"b2", SOUND_2))
        changes.update(in_folder(b"c3", DAMAGED[:1]))
        self.assertTree(before, changes)


NOT_AN_ARCHIVE_MESSAGE = ("offset 0: not a tessel archive (byte 0x6e where the signature ff 00 "
                          "26 belongs); -s may recover the entries after it")


def json_elements(state, damaged_state, damaged_faults):
    """The elements for disks/, the sound entries in `state`."""
    return [
        ("disks/a1.arc", 2, [(n.decode(), state) for n, _ in SOUND_1], [], 0),
        ("disks/b2.arc", 1, [(n.decode(), state) for n, _ in SOUND_2], [], 0),
        ("disks/c3.arc", 2, [("C1.TXT", state), ("C2.TXT", damaged_state)], damaged_faults,
         1 if damaged_faults else 0),
        ("disks/d4.arc", None, [], [NOT_AN_ARCHIVE_MESSAGE], 1),
        ("disks/e5.arc", None, [], [DIRECTORY_ERROR.decode()], 1),
    ]


add_table(SeveralJson, {
    "test": (["-t"], json_elements("sound", "damaged", [DAMAGED_MESSAGE.decode()])),
    "list": (["-l"], json_elements("listed", "listed", [])),
    "extract_into_folders": (["-x", "-d", "-C", "target"],
                             json_elements("sound", "damaged", [DAMAGED_MESSAGE.decode()])),
}, _json)


# ------------------------------------------------------------ code pages

class CodePageOfEachArchive(SeveralCase):
    """Without -e each archive's code page is found from its own names:
    one in CP866 does not make the next, in CP1252 or in UTF-8, read as
    CP866; with -e the encoding holds for every archive."""

    def test_each_archive_its_own(self):
        from test_detect import RUSSIAN, note, shown
        from test_names import UTF8
        self.write("ru.arc", archive([entry(n.encode("cp866"), b"1") for n in RUSSIAN]))
        self.write("de.arc", archive([entry("Größe März.txt".encode("cp1252"), b"22")]))
        self.write("utf.arc", archive([entry("café.txt".encode(), b"333")]))
        r = harness.run(["-l", "-A", "ru.arc", "de.arc", "utf.arc"], self.dir,
                        command=self.command(), allow_stdout=True, locale=UTF8)
        want = (b"archive: ru.arc\n" +
                b"".join(b"         1  %s\n" % shown(n) for n in RUSSIAN) +
                b"archive: de.arc\n         2  %s\n" % shown("Größe März.txt") +
                b"archive: utf.arc\n         3  %s\n" % shown("café.txt"))
        self.assertEqual((r.stdout, r.stderr, r.status),
                         (text(want), text(note("CP866", b"ru.arc") + note("CP1252", b"de.arc") +
                                           b"untessel: 3 archives: 3 sound\n"), 0))


# ------------------------------------------------------------ durability

class FoldersAreDurable(CrashCase):
    """Each row: --no-sync or not.  Three archives extracted with -A -d into
    an ext4 file system of its own, status 0, then a power cut: every
    directory and every file is there and complete.  With --no-sync the
    same cut costs data, which shows that the test can fail."""


def _folders_durable(self, no_sync):
    archives = {}
    for number in range(3):
        files = crash_data(100, number + 1, 8000)
        name = "disk%d.arc" % number
        self.write(name, archive([entry(n, d) for n, d in files]))
        archives[name] = files
    r = self.run_with(["-x", "-A", "-d"] + (["--no-sync"] if no_sync else []) +
                      ["-C", self.out] + sorted(archives))
    self.assertResult(r, b"untessel: 3 archives: 3 sound\n", 0)
    self.shut_down()
    self.check_and_remount()
    lost = []
    for name, files in sorted(archives.items()):
        folder = os.path.join(self.out, name[:-len(".arc")])
        for stored, data in files:
            path = os.path.join(os.fsencode(folder), stored)
            if not os.path.exists(path) or open(path, "rb").read() != data:
                lost.append(path)
    if no_sync:
        self.assertNotEqual(lost, [], "with --no-sync the crash should have cost data")
    else:
        self.assertEqual(lost, [])


add_table(FoldersAreDurable, {
    "synced": (False,),
    "no_sync_loses_data": (True,),
}, _folders_durable)
