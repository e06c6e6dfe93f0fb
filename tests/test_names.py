"""Names: how untessel prints them in a UTF-8 locale and in any other, the
character sets of -e, the patterns that select entries, what -x does when a
name is taken (-o, -n, -r), and the long options.  Every -x case compares
the whole scratch directory before and after the run."""

import os
import time

import harness
from harness import add_table, archive, entry, escaped, skip_on_windows
from test_extract import (IS_DIRECTORY, TAKEN, ExtractCase, as_bytes, entry_message,
                          entry_offsets, extracted, snapshot)

USAGE = harness.UNTESSEL_USAGE

# The locales the tables run in: the variables that choose the character
# set (harness.run removes the others).
UTF8 = {"LC_ALL": "C.UTF-8"}
C = {"LC_ALL": "C"}
LANG_UTF8 = {"LANG": "C.UTF-8"}  # no LC_ALL, no LC_CTYPE: LANG decides
LOCALES = {"utf8": UTF8, "c": C, "lang_utf8": LANG_UTF8}

# The temporary files of -x, as in test_extract, and one more: a file
# system without hard links, where the named temporary file is renamed.
UNNAMED = None
NAMED = "no-tmpfile"
PROC_LINK = "no-empty-path"
NO_LINKS = "no-links"


def readable(variables):
    """Whether names print as UTF-8 text with these variables: a UTF-8
    locale, and never on Windows."""
    return not harness.WINDOWS and "C.UTF-8" in variables.values()


def listing(rows):
    """-l lines for (size, printed name) rows."""
    return b"".join(b"%10d  %s\n" % (size, shown) for size, shown in rows)


class NamesCase(ExtractCase):
    """An ExtractCase whose runs choose their locale and temporary files."""

    def run_in(self, variables, *words, temporaries=UNNAMED, **kw):
        return harness.run(list(words), self.dir, command=self.command(), allow_stdout=True,
                           env=self.environment(temporaries), locale=variables, **kw)


# ------------------------------------------------------------ printed names

# Each row: the stored name, and how a UTF-8 locale prints it (any other
# locale, and Windows, print every byte outside printable ASCII as \xHH).
PRINTED = [
    (b"plain-ASCII.txt", b"plain-ASCII.txt"),
    ("caf\u00e9 \u00f1.txt".encode(), "caf\u00e9 \u00f1.txt".encode()),
    ("\u041f\u0440\u0438\u0432\u0435\u0442.txt".encode(),
     "\u041f\u0440\u0438\u0432\u0435\u0442.txt".encode()),
    ("\u65e5\u672c\u8a9e.txt".encode(), "\u65e5\u672c\u8a9e.txt".encode()),
    ("\U0001f600 ok".encode(), "\U0001f600 ok".encode()),
    ("\U0010ffff.max".encode(), "\U0010ffff.max".encode()),
    (b"a\\b", b"a\\\\b"),
    # C0 controls, DEL and C1 controls written as UTF-8; U+00A0 after them
    # is printed.
    (b"\x01tab\tnl\n\x1f", b"\\x01tab\\x09nl\\x0a\\x1f"),
    (b"\x7f" + "\u0080\u0085\u009f\u00a0|".encode(),
     b"\\x7f\\xc2\\x80\\xc2\\x85\\xc2\\x9f" + "\u00a0|".encode()),
    # The invisible and direction-changing characters, each between
    # printed neighbours.
    ("\u00ac\u00ad\u00ae\u061b\u061c\u061d".encode(),
     "\u00ac".encode() + b"\\xc2\\xad" + "\u00ae\u061b".encode() + b"\\xd8\\x9c" +
     "\u061d".encode()),
    ("\u180d\u180e\u180f".encode(), "\u180d".encode() + b"\\xe1\\xa0\\x8e" + "\u180f".encode()),
    ("\u200a\u200b\u200c\u200d\u200e\u200f\u2010".encode(),
     "\u200a".encode() + b"\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8d\\xe2\\x80\\x8e"
     b"\\xe2\\x80\\x8f" + "\u2010".encode()),
    # The separators U+2028 and U+2029, then U+202A to U+202E.
    ("\u2027\u2028\u2029\u202a\u202b\u202c\u202d\u202e\u202f".encode(),
     "\u2027".encode() + b"\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xaa\\xe2\\x80\\xab"
     b"\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae" + "\u202f".encode()),
    ("\u205f\u2060\u2061\u2062\u2063\u2064\u2065\u2066\u2067\u2068".encode(),
     "\u205f".encode() + b"\\xe2\\x81\\xa0\\xe2\\x81\\xa1\\xe2\\x81\\xa2\\xe2\\x81\\xa3"
     b"\\xe2\\x81\\xa4\\xe2\\x81\\xa5\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8"),
    ("\u2069\u206a\ufeffx".encode(),
     b"\\xe2\\x81\\xa9" + "\u206a".encode() + b"\\xef\\xbb\\xbfx"),
    # Invalid UTF-8: overlong forms (of "/" and of U+0000), lone
    # continuation bytes, truncated sequences, a surrogate, beyond U+10FFFF,
    # bytes that never occur.
    (b"\xc0\xafx\xe0\x80\xaf", b"\\xc0\\xafx\\xe0\\x80\\xaf"),
    (b"\xc0\x80\xf0\x80\x80\x80", b"\\xc0\\x80\\xf0\\x80\\x80\\x80"),
    (b"a\x80b\xbf", b"a\\x80b\\xbf"),
    (b"\xe2\x82A\xf0\x9f\x98", b"\\xe2\\x82A\\xf0\\x9f\\x98"),
    (b"\xe2\x82\xe2\x82\xac", b"\\xe2\\x82" + "\u20ac".encode()),
    (b"\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80\xfe\xff",
     b"\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xf5\\x80\\xfe\\xff"),
]

# A NAME that no entry has, longer than a name field, whose characters
# straddle the field's length: the message prints it whole.
LONG_NAME = "\u0416".encode() * 20


class PrintedNames(NamesCase):
    """The table's names in one archive, listed with -l in each locale:
    the exact lines, then the message for a NAME not in it."""


def _printed(self, variables):
    self.write_archive([entry(name, b"x" * i) for i, (name, _) in enumerate(PRINTED)])
    r = self.run_in(variables, "-l", "in.arc")
    want = [(i, shown if readable(variables) else escaped(name))
            for i, (name, shown) in enumerate(PRINTED)]
    self.assertResult(r, b"", 0, listing(want))
    if harness.WINDOWS:
        return  # its words come in the ANSI code page, not as the bytes given
    r = self.run_in(variables, "-l", "in.arc", LONG_NAME)
    shown = LONG_NAME if readable(variables) else escaped(LONG_NAME)
    self.assertResult(r, b"untessel: in.arc: %s: not found in the archive\n" % shown, 1, b"")


add_table(PrintedNames, {"locale_" + k: (v,) for k, v in LOCALES.items()}, _printed)


# ------------------------------------------------------------ encodings

# Each row: ENCODING as given (in any case), the stored bytes, the name.
ENCODINGS = {
    "cp437": ("cp437", b"\x82t\x82 \x80\x9a\xe1.txt", "\u00e9t\u00e9 \u00c7\u00dc\u00df.txt"),
    "cp850": ("CP850", b"\xd0\x9b\x82.txt", "\u00f0\u00f8\u00e9.txt"),
    "cp852": ("cp852", b"\xa5\x9f\xe7.txt", "\u0105\u010d\u0161.txt"),
    "cp866": ("CP866", b"\x8f\xe0\xa8\xa2\xa5\xe2", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    "cp1250": ("cp1250", b"\x9a\xe8\x8a.txt", "\u0161\u010d\u0160.txt"),
    "cp1251": ("CP1251", b"\xcf\xf0\xe8\xe2\xe5\xf2", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    "cp1252": ("Cp1252", b"\x80 \xe9\x9c.txt", "\u20ac \u00e9\u0153.txt"),
    "iso_8859_1": ("iso-8859-1", b"\xe9\xa4\xfe.txt", "\u00e9\u00a4\u00fe.txt"),
    "iso_8859_15": ("ISO-8859-15", b"\xa4\xbd\xe9.txt", "\u20ac\u0153\u00e9.txt"),
    "shift_jis": ("shift_jis", b"\x83\x65\x83\x58\x83\x67.txt", "\u30c6\u30b9\u30c8.txt"),
    "cp932": ("Cp932", b"\x93\xfa\x96\x7b.txt", "\u65e5\u672c.txt"),
    "ibm037": ("ibm037", b"\xc8\x85\x93\x93\x96\x4b\xa3\xa7\xa3", "Hello.txt"),
    "utf_8": ("utf-8", "na\u00efve.txt".encode(), "na\u00efve.txt"),
}


class Encodings(NamesCase):
    """Each row: the name is listed (in the C locale, escaped) and extracted
    (in a UTF-8 locale, readable) under its UTF-8 form, and the file has
    that name."""


def _encoding(self, encoding, stored, name):
    name = name.encode()
    self.write_archive([entry(stored, b"data")])
    before = snapshot(self.dir)
    r = self.run_in(C, "-l", "-e", encoding, "in.arc")
    self.assertResult(r, b"", 0, listing([(4, escaped(name))]))
    r = self.run_in(UTF8, "-xv", "-e", encoding, "-C", "target", "in.arc")
    self.assertResult(r, b"", 0, (name if readable(UTF8) else escaped(name)) + b"\n")
    self.assertTree(before, extracted([(name, b"data")]))


add_table(Encodings, ENCODINGS, _encoding)


class EncodingFaults(NamesCase):
    """Names that cannot become files in their character set, and a set the
    system does not know."""

    def test_ebcdic_slash_is_refused(self):
        # In IBM037, 0x61 is "/" and 0x81 0x82 are "a" and "b".
        entries = [entry(b"\x81\x61\x82", b"slash"), entry(b"\x81\x82", b"ab")]
        self.write_archive(entries)
        before = snapshot(self.dir)
        r = self.run_in(C, "-xv", "-e", "IBM037", "-C", "target", "in.arc")
        self.assertResult(r, entry_message(4, 1, b"a/b", b"not extracted: the name holds a slash"),
                          1, b"ab\n")
        self.assertTree(before, extracted([(b"ab", b"ab")]))

    def test_invalid_shift_jis_is_refused(self):
        # A lead byte with no byte after it; the message shows the stored
        # bytes.  The entries around it are extracted.
        entries = [entry(b"ok", b"1"), entry(b"ab\x83", b"2"), entry(b"\x83\x65", b"3")]
        at = entry_offsets(entries)
        self.write_archive(entries)
        before = snapshot(self.dir)
        r = self.run_in(UTF8, "-xv", "-e", "SHIFT_JIS", "-C", "target", "in.arc")
        te = "\u30c6".encode()
        self.assertResult(r, entry_message(at[1], 2, b"ab\x83",
                                           b"not extracted: the name is not valid in SHIFT_JIS"),
                          1, b"ok\n%s\n" % (te if readable(UTF8) else escaped(te)))
        self.assertTree(before, extracted([(b"ok", b"1"), (te, b"3")]))
        # Listed and tested too, with the same fault.
        for mode in ("-l", "-t"):
            r = self.run_in(C, mode, "-e", "SHIFT_JIS", "in.arc")
            self.assertResult(r, entry_message(at[1], 2, b"ab\x83",
                                               b"the name is not valid in SHIFT_JIS"), 1,
                              listing([(1, b"ok"), (1, b"ab\\x83"), (1, b"\\xe3\\x83\\x86")])
                              if mode == "-l" else b"")

    def test_utf8_beyond_the_last_code_point_is_refused(self):
        # The C library's converter passes f7 9b 87 8c from UTF-8 to UTF-8 on.
        entries = [entry(b"x\xf7\x9b\x87\x8c", b"1"), entry("\U0010ffff".encode(), b"2")]
        at = entry_offsets(entries)
        self.write_archive(entries)
        before = snapshot(self.dir)
        last = "\U0010ffff".encode()
        r = self.run_in(UTF8, "-xv", "-e", "UTF-8", "-C", "target", "in.arc")
        self.assertResult(r, entry_message(at[0], 1, b"x\xf7\x9b\x87\x8c",
                                           b"not extracted: the name is not valid in UTF-8"),
                          1, (last if readable(UTF8) else escaped(last)) + b"\n")
        self.assertTree(before, extracted([("\U0010ffff".encode(), b"2")]))

    def test_names_and_patterns_are_matched_in_their_utf8_form(self):
        # CP437: 0x82 is e acute, 0x80 C cedilla, 0x9a U umlaut.
        self.write_archive([entry(b"\x82t\x82.txt", b"e"), entry(b"\x80\x9a.txt", b"c"),
                            entry(b"\x9a\x9a.txt", b"u")])
        before = snapshot(self.dir)
        ete, cu, uu = ("\u00e9t\u00e9.txt".encode(), "\u00c7\u00dc.txt".encode(),
                       "\u00dc\u00dc.txt".encode())
        r = self.run_in(UTF8, "-xv", "-e", "cp437", "--exclude=\u00c7*", "-C", "target", "in.arc",
                        ete, "?\u00dc.txt", "ete.txt")
        show = (lambda n: n) if readable(UTF8) else escaped
        self.assertResult(r, b"untessel: in.arc: ete.txt: not found in the archive\n", 1,
                          show(ete) + b"\n" + show(uu) + b"\n")
        self.assertTree(before, extracted([(ete, b"e"), (uu, b"u")]))


class UnknownEncodings(NamesCase):
    """Each row: an ENCODING the system does not know, or that would let
    invalid names through: a usage error, and nothing is created."""


def _unknown_encoding(self, words, shown):
    self.write_archive([entry("a", b"a")])
    before = snapshot(self.dir)
    r = self.run_in(C, *words)
    self.assertResult(r, b"untessel: unknown encoding %s\n" % shown + USAGE, 1)
    self.assertTree(before, {})


add_table(UnknownEncodings, {
    "unknown": (["-x", "-e", "NO-SUCH-SET", "-C", "target", "in.arc"], b"NO-SUCH-SET"),
    "long_option": (["-l", "--encoding=CP99999", "in.arc"], b"CP99999"),
    "empty": (["-l", "-e", "", "in.arc"], b""),
    "with_a_suffix_that_hides_invalid_bytes": (["-l", "-e", "UTF-8//IGNORE", "in.arc"],
                                              b"UTF-8//IGNORE"),
    "unprintable": (["-l", "-e", b"cp\x1b[2J", "in.arc"], b"cp\\x1b[2J"),
}, _unknown_encoding)


# ------------------------------------------------------------ patterns

PATTERN_NAMES = [b"a.txt", b"b.txt", b".hidden.txt", "caf\u00e9.txt".encode(),
                 "\u65e5\u672c.txt".encode(), b"*star", b"-star", b"[x]", b"x", b"a]b", b"!b",
                 b"a*[b]", b"axb", b"back\\slash", b"README"]
CAFE = "caf\u00e9.txt".encode()
NIHON = "\u65e5\u672c.txt".encode()


class Patterns(NamesCase):
    """Each row: the locale, the words before and after the archive, the
    names listed (in archive order), and the NAMEs reported as not found
    (status 1).  On Windows the locale's character set does not count, so
    the UTF-8 rows are left to Linux."""


def _pattern(self, variables, before, after, names, missing):
    if harness.WINDOWS and variables is not C:
        self.skipTest("the Windows build takes no character set from the locale")
    if harness.WINDOWS and not all(w.isascii() for w in before + after):
        self.skipTest("Windows hands a program its words in the ANSI code page, not as bytes")
    self.write_archive([entry(n, b"") for n in PATTERN_NAMES])
    r = self.run_in(variables, "-l", *before, "in.arc", *after)
    show = (lambda n: n) if readable(variables) else escaped
    stderr = b"".join(b"untessel: in.arc: %s: not found in the archive\n" % show(as_bytes(m))
                      for m in missing)
    self.assertResult(r, stderr, 1 if missing else 0, listing([(0, show(n)) for n in names]))


PATTERNS = {
    # * takes any run, a leading dot included; ? exactly one character.
    "star": (C, [], ["*.txt"], [b"a.txt", b"b.txt", b".hidden.txt", CAFE, NIHON], []),
    "star_alone": (C, [], ["*"], PATTERN_NAMES, []),
    "question_mark_on_utf8_characters": (UTF8, [], ["caf?.txt", "??.txt"], [CAFE, NIHON], []),
    "question_mark_on_bytes": (C, [], ["caf??.txt", "??????.txt", "??.txt"], [CAFE, NIHON],
                               ["??.txt"]),
    "set_of_a_utf8_character": (UTF8, [], ["caf[\u00e9e].txt"], [CAFE], []),
    "set_of_bytes_takes_one_byte": (C, [], ["caf[\u00e9e].txt"], [], ["caf[\u00e9e].txt"]),
    "range_of_utf8_characters": (UTF8, [], ["[\u4e00-\u9fff]*"], [NIHON], []),
    "set_and_range": (C, [], ["[ab].txt", "[A-Z]*"], [b"a.txt", b"b.txt", b"README"], []),
    "negation": (C, [], ["[!a].txt", "[^ab.]*.txt"], [b"b.txt", CAFE, NIHON], []),
    "bracket_first_in_set": (C, [], ["a[]]b", "[]x]"], [b"x", b"a]b"], []),
    "negated_bracket_first": (C, [], ["?[!]]?"], [b"[x]", b"axb"], []),
    "star_in_set_is_literal": (C, [], ["[*]*"], [b"*star"], []),
    "bracket_without_end_is_literal": (C, [], ["[x*"], [b"[x]"], []),
    # A backslash is a byte of a name, not an escape.
    "no_escape_character": (C, [], ["back\\*", "\\*"], [b"back\\slash"], ["\\*"]),
    # An exact NAME selects its entry even where its pattern does not.
    "exact_name_with_star": (C, [], ["a*[b]"], [b"a]b", b"a*[b]", b"axb"], []),
    "exact_name_with_bracket": (C, [], ["[x]"], [b"[x]", b"x"], []),
    "pattern_matches_nothing": (C, [], ["*.zip", "a.txt"], [b"a.txt"], ["*.zip"]),
    # --exclude drops what it matches, even what a NAME selected.
    "exclude": (C, ["--exclude=*.txt"], [], [n for n in PATTERN_NAMES if not n.endswith(b".txt")],
                []),
    "exclude_repeated": (C, ["--exclude", "*star", "--exclude=[!R]*"], [], [b"README"], []),
    "exclude_beats_name": (C, ["--exclude=?.txt"], ["a.txt", "*.txt"],
                           [b".hidden.txt", CAFE, NIHON], []),
    "exclude_utf8_character": (UTF8, ["--exclude=??.txt"], ["*.txt"],
                               [b"a.txt", b"b.txt", b".hidden.txt", CAFE], []),
    # With -e names are UTF-8, whatever the locale.
    "encoding_makes_characters": (C, ["-e", "UTF-8"], ["caf?.txt"], [CAFE], []),
}
add_table(Patterns, PATTERNS, _pattern)


class PatternsExtract(NamesCase):
    def test_selected_and_excluded_entries_are_extracted(self):
        self.write_archive([entry(n, n) for n in (b"a.txt", b"b.txt", b"c.log", b"d.txt")])
        before = snapshot(self.dir)
        r = self.run_in(C, "-xv", "--exclude=b*", "-C", "target", "in.arc", "*.txt", "c.log")
        self.assertResult(r, b"", 0, b"a.txt\nc.log\nd.txt\n")
        self.assertTree(before, extracted([(n, n) for n in (b"a.txt", b"c.log", b"d.txt")]))


# ------------------------------------------------------------ collisions

SKIPPED = b": skipped, the name is taken\n"


class Collisions(NamesCase):
    """Each row: what is at r.txt before the run, the switch, the temporary
    files, the -v lines, the faults (entry number, text), and the files in
    the target after it.  The archive holds r.txt twice, then after."""

    def lay_out(self, kind):
        self.write("outside.txt", b"outside")
        path = os.path.join(self.target, "r.txt")
        if kind == "file":
            self.write("target/r.txt", b"old")
        elif kind == "symlink":
            os.symlink("../outside.txt", path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "directory":
            os.mkdir(path)
            self.write("target/r.txt/inner", b"inner")


def _collision(self, kind, switch, temporaries, stdout, faults, files):
    if harness.WINDOWS and kind in ("symlink", "fifo"):
        self.skipTest("symbolic links and FIFOs made here are not Windows objects")
    self.lay_out(kind)
    entries = [entry("r.txt", b"first"), entry("r.txt", b"second"), entry("after", b"after")]
    at = entry_offsets(entries)
    self.write_archive(entries)
    before = snapshot(self.dir)
    r = self.run_in(C, "-xv" + switch, "-C", "target", "in.arc", temporaries=temporaries)
    stderr = b"".join(entry_message(at[n - 1], n, "r.txt", what) for n, what in faults)
    self.assertResult(r, stderr, 1 if faults else 0, stdout)
    self.assertTree(before, extracted(files))


RENAMED = b"r.txt -> r-1.txt\nr.txt -> r-2.txt\nafter\n"
COLLISIONS = {
    # Only the archive's own second r.txt.
    "in_archive": ("none", "", b"r.txt\nafter\n", [(2, TAKEN)],
                   [("r.txt", b"first"), ("after", b"after")]),
    "in_archive_o": ("none", "o", b"r.txt\nr.txt\nafter\n", [],
                     [("r.txt", b"second"), ("after", b"after")]),
    "in_archive_n": ("none", "n", b"r.txt\nr.txt" + SKIPPED + b"after\n", [],
                     [("r.txt", b"first"), ("after", b"after")]),
    "in_archive_r": ("none", "r", b"r.txt\nr.txt -> r-1.txt\nafter\n", [],
                     [("r.txt", b"first"), ("r-1.txt", b"second"), ("after", b"after")]),
}
for kind in ("file", "symlink", "fifo", "directory"):
    replaced = kind != "directory"
    COLLISIONS.update({
        kind: (kind, "", b"after\n", [(1, TAKEN), (2, TAKEN)], [("after", b"after")]),
        kind + "_o": (kind, "o", b"r.txt\nr.txt\nafter\n" if replaced else b"after\n",
                      [] if replaced else [(1, IS_DIRECTORY), (2, IS_DIRECTORY)],
                      ([("r.txt", b"second")] if replaced else []) + [("after", b"after")]),
        kind + "_n": (kind, "n", b"r.txt" + SKIPPED + b"r.txt" + SKIPPED + b"after\n", [],
                      [("after", b"after")]),
        kind + "_r": (kind, "r", RENAMED, [],
                      [("r-1.txt", b"first"), ("r-2.txt", b"second"), ("after", b"after")]),
    })
ROWS = {case: (kind, switch, UNNAMED, stdout, faults, files)
        for case, (kind, switch, stdout, faults, files) in COLLISIONS.items()}
# -n and -r with the other ways of making temporary files.
for case in ("in_archive_n", "in_archive_r", "file_n", "file_r", "directory_r"):
    kind, switch, stdout, faults, files = COLLISIONS[case]
    for suffix, temporaries in (("_named_temporary", NAMED), ("_linked_through_proc", PROC_LINK),
                                ("_without_hard_links", NO_LINKS)):
        ROWS[case + suffix] = (kind, switch, temporaries, stdout, faults, files)
add_table(Collisions, ROWS, _collision)


class Renaming(NamesCase):
    """Each row: the names in the archive (in order), the files already in
    the target, the switches, the -v lines and the files after -r."""


def _renaming(self, names, existing, words, stdout, files, posix_only):
    if posix_only and harness.WINDOWS:
        self.skipTest("a name that Windows does not allow")
    for name in existing:
        self.write("target/" + name, b"old")
    self.write_archive([entry(n, b"%d" % i) for i, n in enumerate(names)])
    before = snapshot(self.dir)
    r = self.run_in(UTF8, "-xvr", *words, "-C", "target", "in.arc")
    self.assertResult(r, b"", 0, stdout)
    self.assertTree(before, extracted((as_bytes(n), b"%d" % i) for n, i in files))


ETE = "\u00e9t\u00e9"
add_table(Renaming, {
    "extension": (["readme.txt"] * 2, [], [], b"readme.txt\nreadme.txt -> readme-1.txt\n",
                  [("readme.txt", 0), ("readme-1.txt", 1)], False),
    "last_dot": (["a.tar.gz"] * 2, [], [], b"a.tar.gz\na.tar.gz -> a.tar-1.gz\n",
                 [("a.tar.gz", 0), ("a.tar-1.gz", 1)], False),
    "dot_first": ([".profile"] * 2, [], [], b".profile\n.profile -> .profile-1\n",
                  [(".profile", 0), (".profile-1", 1)], False),
    "no_dot": (["README"] * 2, [], [], b"README\nREADME -> README-1\n",
               [("README", 0), ("README-1", 1)], False),
    "dot_last": (["a.b."] * 2, [], [], b"a.b.\na.b. -> a.b-1.\n",
                 [("a.b.", 0), ("a.b-1.", 1)], True),
    "two_dots_first": (["..a"] * 2, [], [], b"..a\n..a -> .-1.a\n", [("..a", 0), (".-1.a", 1)],
                       False),
    # The file name on disk may be longer than a name field.
    "name_of_31_bytes": (["n" * 27 + ".txt"] * 2, [], [],
                         b"%s\n%s -> %s-1.txt\n" % ((b"n" * 27 + b".txt",) * 2 + (b"n" * 27,)),
                         [("n" * 27 + ".txt", 0), ("n" * 27 + "-1.txt", 1)], False),
    "numbered_names_taken": (["r.txt"] * 2, ["r.txt", "r-1.txt", "r-3.txt"], [],
                             b"r.txt -> r-2.txt\nr.txt -> r-4.txt\n",
                             [("r-2.txt", 0), ("r-4.txt", 1)], False),
    "later_entry_meets_a_numbered_name": (["a", "a", "a-1"], [], [],
                                          b"a\na -> a-1\na-1 -> a-1-1\n",
                                          [("a", 0), ("a-1", 1), ("a-1-1", 2)], False),
    "converted_name": ([b"\x82t\x82.txt"] * 2, [], ["-e", "cp437"],
                       ("%s.txt\n%s.txt -> %s-1.txt\n" % (ETE, ETE, ETE)).encode()
                       if not harness.WINDOWS else
                       b"\\xc3\\xa9t\\xc3\\xa9.txt\n\\xc3\\xa9t\\xc3\\xa9.txt -> "
                       b"\\xc3\\xa9t\\xc3\\xa9-1.txt\n",
                       [(ETE + ".txt", 0), (ETE + "-1.txt", 1)], False),
}, _renaming)


@skip_on_windows("20,000 files take minutes under Wine")
class ManyDuplicates(NamesCase):
    """20,000 entries of one name take about as long with -r as 20,000
    entries of different names: each copy finds its free name without
    trying every name before it."""

    COUNT = 20000

    def extract_timed(self, names):
        self.write_archive([entry(n, b"") for n in names])
        before = snapshot(self.dir)
        started = time.monotonic()
        r = self.run_in(C, "-xr", "-C", "target", "in.arc", timeout=600)
        elapsed = time.monotonic() - started
        self.assertResult(r, b"", 0)
        return before, elapsed

    def test_rename_is_linear(self):
        names = [b"d%d" % i for i in range(self.COUNT)]
        _, different = self.extract_timed(names)
        for n in names:
            os.unlink(os.path.join(self.target, n.decode()))
        before, same = self.extract_timed([b"d.txt"] * self.COUNT)
        want = [b"d.txt"] + [b"d-%d.txt" % i for i in range(1, self.COUNT)]
        self.assertTree(before, extracted((n, b"") for n in want))
        self.assertLess(same, 3 * different + 1.0,
                        "one name: %.2f s, different names: %.2f s" % (same, different))


# ------------------------------------------------------------ switches

HELP = (USAGE + b"\n" + b"".join(b"  %-26s %s\n" % row for row in [
    (b"-l, --list", b"list each entry's size and name"),
    (b"-t, --test", b"read every entry and compare its checksum"),
    (b"-x, --extract", b"write the entries as files"),
    (b"-p, --print", b"write the entries' data to standard output"),
    (b"-E, --show-encodings", b"show the encodings the names may be in"),
    (b"-v, --verbose", b"name each entry tested or extracted"),
    (b"-C, --directory=DIR", b"extract into DIR, not the current directory"),
    (b"-o, --overwrite", b"replace what has an entry's name (never a directory)"),
    (b"-n, --skip-existing", b"skip an entry whose name is taken"),
    (b"-r, --rename", b"give an entry whose name is taken the first free STEM-N.EXT"),
    (b"-e, --encoding=ENCODING", b"names are stored in ENCODING (CP437, SHIFT_JIS, ...)"),
    (b"    --exclude=PATTERN", b"leave out the entries that PATTERN matches"),
    (b"-s, --salvage", b"read past damage and recover every intact entry"),
    (b"    --no-sync", b"do not wait for extracted files to reach the disk"),
    (b"    --progress", b"show the progress on standard error"),
    (b"    --no-progress", b"never show the progress"),
    (b"    --json", b"describe the archive as one JSON document on standard output"),
    (b"-h, --help", b"show this help and exit"),
    (b"    --version", b"show the version and exit"),
]))
VERSION = b"untessel 2.0\n"


class LongOptions(NamesCase):
    """Each row: the words, the standard output, the messages and the
    status, and the files extracted into the target (from an archive of a
    and b)."""


def _switches(self, words, stdout, stderr, status, files):
    self.write_archive([entry("a", b"A"), entry("b", b"B")])
    before = snapshot(self.dir)
    r = self.run_in(C, *words)
    self.assertResult(r, stderr, status, stdout)
    self.assertTree(before, extracted((n, n.upper()) for n in files))


ONLY_ONE = b"untessel: only one of -o, -n and -r may be given\n" + USAGE
ONLY_WITH_X = b"untessel: -o, -n, -r and -C go with -x only\n" + USAGE
LIST_AB = listing([(1, b"a"), (1, b"b")])
add_table(LongOptions, {
    "help": (["--help"], HELP, b"", 0, []),
    "help_letter_after_other_switches": (["-x", "-h"], HELP, b"", 0, []),
    "version": (["--version"], VERSION, b"", 0, []),
    "long_list_and_letter": (["--list", "-v", "in.arc"], LIST_AB, b"", 0, []),
    "directory_with_equals": (["-x", "--directory=target", "--verbose", "in.arc"], b"a\nb\n", b"",
                              0, [b"a", b"b"]),
    "directory_in_next_word": (["--extract", "--directory", "target", "-v", "in.arc", "b"],
                               b"b\n", b"", 0, [b"b"]),
    "encoding_with_equals": (["-l", "--encoding=ibm037", "in.arc"],
                             listing([(1, b"/"), (1, b"\\xc3\\x82")]), b"", 0, []),
    "encoding_in_next_word": (["--encoding", "ibm037", "--list", "in.arc"],
                              listing([(1, b"/"), (1, b"\\xc3\\x82")]), b"", 0, []),
    "exclude_with_equals": (["--test", "-v", "--exclude=a", "in.arc"], b"b: ok\n", b"", 0, []),
    "exclude_in_next_word": (["-tv", "--exclude", "b", "in.arc"], b"a: ok\n", b"", 0, []),
    "collision_switches_long": (["-x", "--rename", "--skip-existing", "in.arc"], b"",
                                ONLY_ONE, 1, []),
    "collision_switches_in_one_word": (["-xnr", "in.arc"], b"", ONLY_ONE, 1, []),
    "overwrite_and_skip": (["-x", "-o", "--skip-existing", "in.arc"], b"", ONLY_ONE, 1, []),
    "same_collision_switch_twice": (["-xr", "--rename", "-C", "target", "in.arc"], b"", b"", 0,
                                    [b"a", b"b"]),
    "rename_without_x": (["-l", "--rename", "in.arc"], b"", ONLY_WITH_X, 1, []),
    "skip_existing_without_x": (["-tn", "in.arc"], b"", ONLY_WITH_X, 1, []),
    "unknown_long_option": (["-l", "--frobnicate", "in.arc"], b"",
                            b"untessel: unknown option --frobnicate\n" + USAGE, 1, []),
    "no_abbreviations": (["--lis", "in.arc"], b"",
                         b"untessel: unknown option --lis\n" + USAGE, 1, []),
    "value_for_a_switch_without_one": (["--list=yes", "in.arc"], b"",
                                       b"untessel: option --list takes no value\n" + USAGE, 1, []),
    "long_encoding_without_value": (["-l", "--encoding"], b"",
                                    b"untessel: option --encoding needs an encoding\n" + USAGE,
                                    1, []),
    "exclude_without_value": (["-l", "--exclude"], b"",
                              b"untessel: option --exclude needs a pattern\n" + USAGE, 1, []),
    "letter_e_without_value": (["-le"], b"",
                               b"untessel: option -e needs an encoding\n" + USAGE, 1, []),
    # "--" ends the switches: the next word is the archive, even --help.
    "double_dash_then_help": (["-l", "--", "--help"], b"",
                              b"untessel: --help: No such file or directory\n", 1, []),
}, _switches)
