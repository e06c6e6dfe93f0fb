"""Names whose code page untessel finds by itself when no -e is given: the
note, the names converted for printing, patterns, -r and extraction, the
undecided line, -e raw and -e overriding the detection, -E, a pipe, and
how often the detection is right on the corpus of tests/name_corpus.py."""

import os
import subprocess

import harness
import name_corpus
from harness import add_table, archive, entry, escaped
from test_extract import extracted, snapshot, text
from test_names import UTF8, NamesCase, listing, readable


def shown(text):
    """How a UTF-8 locale lists a name (Windows and other locales escape
    it)."""
    name = text.encode()
    return name if readable(UTF8) else escaped(name)


def note(encoding, label=b"in.arc"):
    return b"untessel: %s: names read as %s (detected; -e chooses another)\n" % (
        label, encoding.encode())


def undecided(likely, label=b"in.arc"):
    return b"untessel: %s: names are not UTF-8; they may be %s: -e chooses\n" % (label, likely)


RUSSIAN = ["ОТЧЕТ.DOC", "Договор 2001.doc"]
RUSSIAN_866 = [n.encode("cp866") for n in RUSSIAN]


class Detected(NamesCase):
    """Each row: the names as they are written and the code page they are
    stored in, and the encoding the note names (None: no note, the names
    need none).  -l lists every name as written; the data follow."""


def _detected(self, texts, stored_in, noted):
    stored = [t.encode(name_corpus.CODECS[stored_in]) for t in texts]
    self.write_archive([entry(s, b"x" * i) for i, s in enumerate(stored)])
    r = self.run_in(UTF8, "-l", "in.arc")
    self.assertResult(r, note(noted) if noted else b"", 0,
                      listing([(i, shown(t)) for i, t in enumerate(texts)]))


add_table(Detected, {
    "ascii": (["README.TXT", "setup.exe"], "CP437", None),
    "utf_8": (["café.txt", "Отчёт.doc"], "UTF-8", None),
    "cp437": (["RÉSUMÉ.DOC", "README.TXT"], "CP437", "CP437"),
    # ó is the same byte in CP437 and CP850: the more common table is named.
    "cp850_read_as_cp437": (["Relatório.doc"], "CP850", "CP437"),
    "cp852": (["Příloha.doc"], "CP852", "CP852"),
    "cp866": (RUSSIAN, "CP866", "CP866"),
    "cp1250": (["Zażółć gęślą.txt"], "CP1250", "CP1250"),
    "cp1251": (["Договор.doc"], "CP1251", "CP1251"),
    "cp1252": (["Größe März.txt"], "CP1252", "CP1252"),
    "iso_8859_1_read_as_cp1252": (["Größe März.txt"], "ISO-8859-1", "CP1252"),
    "iso_8859_15": (["Prix 5€ été.txt"], "ISO-8859-15", "ISO-8859-15"),
    "ibm037": (["Hello world.txt"], "IBM037", "IBM037"),
    "shift_jis_read_as_cp932": (["報告書.txt"], "SHIFT_JIS", "CP932"),
    "cp932": (["テスト.txt", "readme.txt"], "CP932", "CP932"),
}, _detected)


class NotDetected(NamesCase):
    """Names stay the stored bytes: names of two code pages in one archive
    (a line names the likely encodings), -e raw, and -e choosing another
    code page than the detection would (no note either way)."""

    def test_two_code_pages_are_undecided(self):
        stored = [RUSSIAN_866[0], "Größe.txt".encode("cp1252")]
        self.write_archive([entry(s, b"") for s in stored])
        r = self.run_in(UTF8, "-l", "in.arc")
        self.assertResult(r, undecided(b"CP1252, CP866 or ISO-8859-15"), 0,
                          listing([(0, escaped(s)) for s in stored]))

    def test_raw_keeps_the_stored_bytes(self):
        self.write_archive([entry(s, b"") for s in RUSSIAN_866])
        r = self.run_in(UTF8, "-l", "-e", "raw", "in.arc")
        self.assertResult(r, b"", 0, listing([(0, escaped(s)) for s in RUSSIAN_866]))

    def test_e_overrides_the_detection(self):
        self.write_archive([entry(s, b"") for s in RUSSIAN_866])
        r = self.run_in(UTF8, "-l", "-e", "CP1251", "in.arc")
        want = [s.decode("cp1251") for s in RUSSIAN_866]
        self.assertResult(r, b"", 0, listing([(0, shown(t)) for t in want]))


class ShowEncodings(NamesCase):
    """-E: one line for each encoding every name is valid in, most likely
    first, at most five, with the first name not ASCII as each reads it."""

    def test_russian(self):
        self.write_archive([entry(b"README.TXT", b"")] +
                           [entry(s, b"") for s in RUSSIAN_866])
        r = self.run_in(UTF8, "-E", "in.arc")
        first = RUSSIAN_866[0]
        lines = [("CP866", "1.00", "cp866"), ("CP1252", "0.00", "cp1252"),
                 ("CP1250", "0.00", "cp1250"), ("CP1251", "0.00", "cp1251"),
                 ("CP852", "0.00", "cp852")]
        self.assertResult(r, b"", 0, b"".join(
            b"%-11s %s  %s\n" % (e.encode(), c.encode(), shown(first.decode(codec)))
            for e, c, codec in lines))

    def test_utf_8_and_ascii(self):
        self.write_archive([entry(b"a.txt", b""), entry("naïve.txt".encode(), b"")])
        r = self.run_in(UTF8, "-E", "in.arc")
        self.assertResult(r, b"", 0, b"UTF-8       1.00  %s\n" % shown("naïve.txt"))
        self.write_archive([entry(b"a.txt", b"")])
        self.assertResult(self.run_in(UTF8, "-E", "in.arc"), b"", 0, b"")

    def test_with_another_mode_or_e(self):
        self.write_archive([entry(b"a.txt", b"")])
        for words, why in [(["-E", "-l"], b"-E goes with none of -l, -t, -x and -p"),
                           (["-E", "-e", "CP437"],
                            b"-E shows what -e may choose: -v and -e do not go with it"),
                           (["-E", "in.arc", "a.txt"],
                            b"-E reads every name: NAMEs and --exclude do not go with it")]:
            r = self.run_in(UTF8, *(words + ([] if "in.arc" in words else ["in.arc"])))
            self.assertResult(r, b"untessel: " + why + b"\n" + harness.UNTESSEL_USAGE, 1, b"")


class FromAPipe(NamesCase):
    """From a pipe nothing can be read twice: names stay as stored, and the
    last line says what they most likely are."""

    def test_closing_line(self):
        data = archive([entry(s, b"") for s in RUSSIAN_866])
        r = self.run_in(UTF8, "-l", "-", input=data)
        self.assertResult(r, b"untessel: standard input: names are not UTF-8; they are most "
                             b"likely CP866: -e CP866 reads them\n", 0,
                          listing([(0, escaped(s)) for s in RUSSIAN_866]))


class DetectedNamesUsed(NamesCase):
    """The detected names are the names: NAMEs and patterns match them, -r
    numbers them, and -x gives the files those names."""

    def test_pattern_selects_by_detected_name(self):
        if harness.WINDOWS:
            self.skipTest("its words come in the ANSI code page, not as the bytes given")
        self.write_archive([entry(s, b"") for s in RUSSIAN_866])
        r = self.run_in(UTF8, "-l", "in.arc", "Дог*")
        self.assertResult(r, note("CP866"), 0, listing([(0, shown(RUSSIAN[1]))]))

    def test_extract_renamed_under_detected_names(self):
        entries = [entry(RUSSIAN_866[0], b"1"), entry(RUSSIAN_866[0], b"2"),
                   entry(RUSSIAN_866[1], b"3")]
        self.write_archive(entries)
        before = snapshot(self.dir)
        r = self.run_in(UTF8, "-x", "-r", "-C", "target", "in.arc")
        self.assertResult(r, note("CP866"), 0, b"")
        self.assertTree(before, extracted([
            ("ОТЧЕТ.DOC".encode(), b"1"), ("ОТЧЕТ-1.DOC".encode(), b"2"),
            ("Договор 2001.doc".encode(), b"3")]))

    def test_salvage_uses_the_names_the_first_pass_reaches(self):
        # The archive is cut inside its third entry: the names before it
        # decide, and salvage lists them converted.
        data = archive([entry(s, b"abc") for s in RUSSIAN_866 + [RUSSIAN_866[0]]])
        self.write("in.arc", data[:-8])
        r = self.run_in(UTF8, "-ls", "in.arc")
        self.assertEqual(r.stderr.splitlines(True)[0], text(note("CP866")))
        self.assertTrue(r.stdout.startswith(text(listing([(3, shown(t)) for t in RUSSIAN]))))


class Corpus(harness.TesselCase):
    """The detection on the corpus of hand-written names, a smaller draw of
    it than bench/detect.py makes, on both sets: at least 97 % of the
    archives read right, 90 % of the one-name ones, at most 1 % wrong."""


def _corpus(self, table, seed):
    if harness.WINDOWS or harness.EMULATOR:
        self.skipTest("runs the native untessel a thousand times")
    right = wrong = one_right = ones = 0
    archives = list(name_corpus.archives(table, seed=seed, per_size=4))
    for encoding, size, names, texts in archives:
        self.write("a.arc", archive([entry(n, b"") for n in names]))
        r = subprocess.run([harness.UNTESSEL, "-l", "a.arc"], cwd=self.dir, capture_output=True,
                           env=dict(os.environ, LC_ALL="C"))
        chosen = None
        prefix = b"untessel: a.arc: names read as "
        if r.stderr.startswith(prefix):
            chosen = r.stderr[len(prefix):].split(b" ", 1)[0].decode()
        ok = chosen is not None and name_corpus.decodes_right(chosen, names, texts)
        right += ok
        wrong += chosen is not None and not ok
        ones += size == 1
        one_right += size == 1 and ok
    n = len(archives)
    self.assertGreaterEqual(right, 0.97 * n, "right %d of %d" % (right, n))
    self.assertGreaterEqual(one_right, 0.90 * ones, "one-name right %d of %d" % (one_right, ones))
    self.assertLessEqual(wrong, 0.01 * n, "wrong %d of %d" % (wrong, n))


add_table(Corpus, {"main": (name_corpus.MAIN, 11), "held_out": (name_corpus.HELD_OUT, 12)},
          _corpus)
