"""Salvage: untessel -s reads on past the damage in an archive and gives
back every entry the damage left alone, names every damaged entry and
region with its offsets, never passes damaged data off as a sound file,
and costs time in proportion to the archive's size whatever it claims."""

import os
import random
import resource
import shutil
import subprocess
import unittest

import harness
from harness import RECOVER, add_table, archive, entry, escaped, name_field, skip_on_windows
from test_extract import ExtractCase, as_bytes, extracted, in_target, regular, snapshot, text

# The damage corpus's starting value: the same archives and damage on every run.
CORPUS_START = 15_2026
ARCHIVES_PER_CASE = 16

PIPE_REFUSED = (b"-s needs an archive it can seek in: a regular file or a block device, not a "
                b"pipe, a terminal or a socket")


def pattern(size, shift=0):
    return (bytes((i + shift) % 251 for i in range(251)) * (size // 251 + 1))[:size]


def checksum(name, data):
    return int.from_bytes(entry(name, data)[-2:], "little")


def summary(label, intact, damaged, skipped, runs):
    return b"untessel: %s: salvage: %d %s recovered intact, %d given out damaged, " \
           b"%d %s skipped in %d %s\n" % (
               label, intact, b"entry" if intact == 1 else b"entries", damaged, skipped,
               b"byte" if skipped == 1 else b"bytes", runs, b"run" if runs == 1 else b"runs")


def lines(label, texts):
    return b"".join(b"untessel: %s: %s\n" % (label, t) for t in texts)


# ------------------------------------------------------------ the corpus

def corpus_data(rng, size):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randbytes(size)
    if kind == 1:
        words = [b"salvage", b"archive", b"floppy", b"entry", b"\n", b"old", b"disk"]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        return bytes(out[:size])
    if kind == 2:
        return bytes(size)
    return pattern(size, rng.randrange(251))


def corpus_entries(rng):
    """A few dozen entries, mostly small, some larger than the reader's
    buffer of 128 KiB; each name is its own."""
    entries = []
    for i in range(rng.randint(24, 40)):
        roll = rng.random()
        if roll < 0.7:
            size = rng.randint(0, 2048)
        elif roll < 0.92:
            size = rng.randint(2049, 40000)
        else:
            size = rng.randint(129 * 1024, 300 * 1024)
        name = b"f%02d-" % i + bytes(rng.choice(b"abcxyz_.") for _ in range(rng.randint(0, 26)))
        # Windows refuses a name that ends in a dot; such a refusal is
        # not what the corpus is about.
        if name.endswith(b"."):
            name = name[:-1] + b"_"
        entries.append((name, corpus_data(rng, size)))
    return entries


def spans(entries, fmt):
    out, at = [], 4
    for name, data in entries:
        n = len(entry(name, data, fmt))
        out.append((at, at + n))
        at += n
    return out


def run_length(rng):
    """1 byte to 64 KiB, every scale as likely."""
    return min(65536, int(2 ** rng.uniform(0, 16)))


def damage(kind, rng, data, places):
    """The damaged archive, the entries whose bytes changed, and whether
    the damage only changed bytes in place (nothing moved)."""
    d = bytearray(data)
    n = len(d)

    def overlapping(lo, hi):
        return {i for i, (s, e) in enumerate(places) if s < hi and lo < e}

    if kind in ("one_byte", "five_bytes"):
        touched = set()
        for offset in rng.sample(range(n), 1 if kind == "one_byte" else 5):
            d[offset] ^= rng.randint(1, 255)
            touched |= overlapping(offset, offset + 1)
        return bytes(d), touched, True
    if kind == "zero_run":
        at = rng.randrange(n)
        end = min(n, at + 512)
        changed = [i for i in range(at, end) if d[i] != 0]
        d[at:end] = bytes(end - at)
        touched = set()
        for i in changed:
            touched |= overlapping(i, i + 1)
        return bytes(d), touched, True
    if kind == "deleted_run":
        at = rng.randrange(4, n)
        end = min(n, at + run_length(rng))
        return bytes(d[:at] + d[end:]), overlapping(at, end), False
    if kind == "inserted_run":
        at = rng.randrange(5, n)
        inserted = rng.randbytes(run_length(rng))
        touched = {i for i, (s, e) in enumerate(places) if s < at < e}
        return bytes(d[:at] + inserted + d[at:]), touched, False
    if kind == "truncation":
        at = rng.randrange(4, n)
        return bytes(d[:at]), overlapping(at, n), False
    if kind == "lf_to_crlf":
        # A text-mode transfer: every LF became CR LF.
        touched = {i for i, (s, e) in enumerate(places) if b"\n" in d[s:e]}
        return bytes(d).replace(b"\n", b"\r\n"), touched, False
    if kind == "crlf_to_lf":
        # The other way: every CR LF became LF; one across two entries
        # touches both.
        touched, at = set(), d.find(b"\r\n")
        while at >= 0:
            touched |= overlapping(at, at + 2)
            at = d.find(b"\r\n", at + 1)
        return bytes(d).replace(b"\r\n", b"\n"), touched, False
    if kind == "bad_sectors":
        # A few sectors of 512 bytes that the disk could only give as zeros.
        touched = set()
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange((n + 511) // 512) * 512
            end = min(n, at + 512)
            for i in range(at, end):
                if d[i] != 0:
                    touched |= overlapping(i, i + 1)
            d[at:end] = bytes(end - at)
        return bytes(d), touched, True
    if kind == "header":
        d[0:4] = bytes([rng.randrange(255)]) + rng.randbytes(3)
        return bytes(d), set(), True
    assert kind == "end_mark"
    j = rng.randrange(len(places))
    d[places[j][0]] = 0xED
    return bytes(d), {j}, True


def unseen_in_format_1(damaged, start, end, size, name, data):
    """Whether the format 1 entry at `start` still reads as one with `name`
    and `data`: its mark and size unchanged, its name field clean."""
    head = damaged[start:start + 36]
    if len(head) < 36 or head[0] != 0xD1 or head[32:36] != size.to_bytes(4, "little"):
        return False
    field = head[1:32]
    stored = field.split(b"\0")[0]
    return (field[len(stored):] == bytes(31 - len(stored)) and stored == name and
            damaged[start + 36:end] == data)


DAMAGE_KINDS = ("one_byte", "five_bytes", "zero_run", "deleted_run", "inserted_run",
                "truncation", "header", "end_mark", "lf_to_crlf", "crlf_to_lf", "bad_sectors")


class DamageCorpus(ExtractCase):
    """Each case: one kind of damage, in one format, applied to archives of
    a few dozen entries made from a fixed start.  untessel -xs must give
    back every entry the damage left untouched, byte for byte (in format 1,
    which has no checksums, at least 99 of every 100), and any other file
    it writes must be named in a message; the status is 1.  Nothing else
    appears anywhere, and no temporary file is left."""

    def check_archive(self, fmt, entries, original, damaged, touched, in_place):
        self.write("in.arc", damaged)
        for name in os.listdir(self.target):
            os.unlink(os.path.join(self.target, name))
        before = snapshot(self.dir)
        r = self.extract("-xs", "-C", "target", "in.arc", timeout=120)
        got = {}
        for name in os.listdir(as_bytes(self.target)):
            with open(os.path.join(as_bytes(self.target), name), "rb") as f:
                got[name] = f.read()
        self.assertEqual({k: v for k, v in snapshot(self.dir).items()
                          if not k.startswith(b"target/")}, before, "outside the target")
        untouched = {entries[i][0]: entries[i][1] for i in range(len(entries)) if i not in touched}
        recovered = sum(1 for name, data in untouched.items() if got.get(name) == data)
        places = spans(entries, fmt)
        for name, data in got.items():
            if untouched.get(name) == data or b"(" + escaped(name) + b")" in r.stderr:
                continue
            # Format 1 cannot see a changed data or name byte that leaves
            # the entry's mark, size and clean name field: the file must then
            # be exactly what the damaged head describes.
            unseen = fmt == 1 and in_place and any(
                unseen_in_format_1(damaged, start, end, len(d), name, data)
                for (_, d), (start, end) in zip(entries, places))
            self.assertTrue(unseen, "file %r written without a message:\n%s" % (
                name, r.stderr.decode("latin-1")))
        if fmt == 2:
            self.assertEqual(recovered, len(untouched), r.stderr.decode("latin-1"))
        else:
            sound = self.extract("-t", "in.arc")
            self.assertEqual(r.status, sound.status)
            return recovered, len(untouched)
        # A run of zeros over zeros changes nothing.
        self.assertEqual(r.status, 1 if damaged != original else 0)
        return recovered, len(untouched)


def _corpus_case(self, kind, fmt):
    total_recovered = total_untouched = 0
    sample = harness_sample(range(ARCHIVES_PER_CASE))
    for index in sample:
        rng = random.Random("%d %s %d %d" % (CORPUS_START, kind, fmt, index))
        entries = corpus_entries(rng)
        data = archive([entry(n, d, fmt) for n, d in entries], fmt)
        damaged, touched, in_place = damage(kind, rng, data, spans(entries, fmt))
        with self.subTest(archive=index):
            recovered, untouched = self.check_archive(fmt, entries, data, damaged, touched,
                                                      in_place)
            total_recovered += recovered
            total_untouched += untouched
    if fmt == 1:
        # At least 99 of every 100 over the whole corpus.  The few archives
        # an emulator runs hold well under 100 entries, where that rule
        # would allow no miss at all: there one miss is allowed.
        allowed = total_untouched // 100
        if len(sample) < ARCHIVES_PER_CASE:
            allowed = max(allowed, 1)
        self.assertLessEqual(total_untouched - total_recovered, allowed,
                             "%d of %d recovered" % (total_recovered, total_untouched))


def harness_sample(cases):
    """Every case natively; under an emulator a few of them."""
    cases = list(cases)
    return cases if not harness.EMULATOR else cases[:2]


add_table(DamageCorpus, {"%s_format_%d" % (kind, fmt): (kind, fmt)
                         for kind in DAMAGE_KINDS for fmt in (2, 1)}, _corpus_case)


# ------------------------------------------------------------ one damaged entry

# Four entries; in format 2 they start at 4, 142, 186 and 524 and END_MARK
# is at 562; in format 1 at 4, 140, 182 and 518, END_MARK at 554.
FOUR = [(b"one", pattern(100)), (b"two", b"hello\n"), (b"three", pattern(300, 7)),
        (b"four", b"")]
AT = {2: [4, 142, 186, 524, 562], 1: [4, 140, 182, 518, 554]}
TWO_SUM = checksum(b"two", b"hello\n")
TWO_CHANGED_SUM = (TWO_SUM + 1) % 65536  # "hellp\n" instead of "hello\n"


def four(fmt):
    return archive([entry(n, d, fmt) for n, d in FOUR], fmt)


def changed(data, offset, value):
    return data[:offset] + bytes([value]) + data[offset + 1:]


def data_byte_changed(fmt):
    return changed(four(fmt), AT[fmt][1] + 36 + 4, ord("p"))


def size_high_byte_changed(fmt):
    return changed(four(fmt), AT[fmt][1] + 35, 0x01)


def last_entry_cut(fmt):
    """Three entries and the archive ends 100 bytes into the third's data."""
    return four(fmt)[:AT[fmt][2] + 36 + 100]


def garbage_between(fmt):
    at = AT[fmt][2]
    return four(fmt)[:at] + b"\x00" * 50 + four(fmt)[at:]


def header_zeroed(fmt):
    return b"\0\0\0\0" + four(fmt)[4:]


def third_mark_made_end_mark(fmt):
    return changed(four(fmt), AT[fmt][2], 0xED)


def files(*names, two=b"hello\n", three=pattern(300, 7)):
    data = {b"one": pattern(100), b"two": two, b"three": three, b"four": b""}
    return [(n, data[n]) for n in names]


# Format 1 has no checksum to prove an entry: one that a clean head after it
# confirmed is named when that head proves damaged.
UNPROVED = b"offset %d: entry %d (%s): the entry after it is damaged, so nothing proves its " \
           b"extent; given out all the same"

SIZE_LEFT_OUT = (b"offset %d: entry 2 (two): data size 16777222 reaches past the archive's "
                 b"end, and the entry found at offset %d lies inside it: its size is damaged; "
                 b"left out")


def one_damaged_entry_rows():
    rows = {}
    for fmt in (2, 1):
        a = AT[fmt]

        def unproved(number, name):
            return [UNPROVED % (a[number - 1], number, name)] if fmt == 1 else []

        moved = 1 if fmt == 1 else 0   # entries counted damaged, not intact
        rows["size_high_byte_format_%d" % fmt] = (
            fmt, size_high_byte_changed, files(b"one", b"three", b"four"),
            [SIZE_LEFT_OUT % (a[1], a[2])] + unproved(1, b"one") +
            [b"offset %d: %d bytes skipped, up to offset %d" % (a[1], a[2] - a[1], a[2])],
            (3 - moved, moved, a[2] - a[1], 1))
        rows["last_entry_cut_short_format_%d" % fmt] = (
            fmt, last_entry_cut, files(b"one", b"two") + [(b"three", pattern(300, 7)[:100])],
            unproved(2, b"two") +
            [b"offset %d: entry 3 (three): truncated: 100 of 300 bytes written" % a[2]],
            (2 - moved, 1 + moved, 0, 0))
        rows["garbage_after_second_entry_format_%d" % fmt] = (
            (fmt, garbage_between, files(b"one", b"two", b"three", b"four"),
             [b"offset %d: byte 0x00 where an entry mark (0xd1) or the end mark (0xed) belongs"
              % a[2], b"offset %d: 50 bytes skipped, up to offset %d" % (a[2], a[2] + 50)],
             (4, 0, 50, 1)) if fmt == 2 else
            # Format 1 cannot tell that the second entry ends where its size
            # says: nothing trusted follows it.
            (fmt, garbage_between, files(b"one", b"three", b"four"),
             [b"offset %d: entry 2 (two): nothing trusted follows it: its size may be "
              b"damaged; left out" % a[1]] + unproved(1, b"one") +
             [b"offset %d: %d bytes skipped, up to offset %d" % (a[1], a[2] + 50 - a[1],
                                                                 a[2] + 50)],
             (2, 1, a[2] + 50 - a[1], 1)))
        rows["header_destroyed_format_%d" % fmt] = (
            fmt, header_zeroed, files(b"one", b"two", b"three", b"four"),
            [b"offset 0: not a tessel archive (byte 0x00 where the signature ff 00 26 belongs)",
             b"salvage: format 2 assumed: the entry at offset 4 has a right checksum" if fmt == 2
             else b"salvage: format 1 assumed: no entry has a checksum that proves format 2",
             b"offset 0: 4 bytes skipped, up to offset 4"],
            (4, 0, 4, 1))
        rows["entry_mark_made_end_mark_format_%d" % fmt] = (
            fmt, third_mark_made_end_mark, files(b"one", b"two", b"four"),
            [b"offset %d: data after the end mark" % (a[2] + 1)] + unproved(2, b"two") +
            [b"offset %d: %d bytes skipped, up to offset %d" % (a[2], a[3] - a[2], a[3])],
            (3 - moved, moved, a[3] - a[2], 1))
    rows["data_byte_format_2"] = (
        2, data_byte_changed, files(b"one", b"two", b"three", b"four", two=b"hellp\n"),
        [b"offset 142: entry 2 (two): checksum mismatch, written anyway (stored 0x%04x, "
         b"computed 0x%04x)" % (TWO_SUM, TWO_CHANGED_SUM)],
        (3, 1, 0, 0))
    return rows


class OneDamagedEntry(ExtractCase):
    """Each row: the format, how the archive of four entries is damaged, the
    files -xs gives (name, data) in archive order, its messages before the
    summary, and the summary's figures; the status is 1.  -xsv names the
    files it writes, and the whole directory is compared."""


def _one_damaged_entry(self, fmt, make, want, messages, figures):
    self.write("in.arc", make(fmt))
    before = snapshot(self.dir)
    r = self.extract("-xsv", "-C", "target", "in.arc")
    self.assertResult(r, lines(b"in.arc", messages) + summary(b"in.arc", *figures), 1,
                      b"".join(escaped(n) + b"\n" for n, _ in want))
    self.assertTree(before, extracted(want))


add_table(OneDamagedEntry, one_damaged_entry_rows(), _one_damaged_entry)


# ------------------------------------------------------------ the other modes

def list_lines(names_sizes):
    return b"".join(b"%10d  %s\n" % (size, escaped(name)) for name, size in names_sizes)


class OtherModes(ExtractCase):
    """-ls, -tsv and -ps over damaged archives: the exact lines or data,
    messages and status; nothing is written anywhere."""


def _other_mode(self, fmt, make, words, stdout, messages, figures):
    self.write("in.arc", make(fmt))
    before = snapshot(self.dir)
    r = self.extract(*(words if "in.arc" in words else words + ["in.arc"]))
    want = lines(b"in.arc", messages) + (summary(b"in.arc", *figures) if figures else b"")
    self.assertEqual(r.stderr, text(want))
    self.assertEqual(r.stdout, stdout if words[0].startswith("-p") else text(stdout))
    self.assertEqual(r.status, 1 if figures else 0)
    self.assertTree(before, {})


MISMATCH_TWO = (b"offset 142: entry 2 (two): checksum mismatch (stored 0x%04x, computed 0x%04x)"
                % (TWO_SUM, TWO_CHANGED_SUM))
FORMAT_1_OK = b": ok (format 1 has no checksums: structure only)\n"
add_table(OtherModes, {
    # -l does not read the data: a changed data byte goes unseen.
    "list_data_byte": (2, data_byte_changed, ["-ls"],
                       list_lines([(n, len(d)) for n, d in FOUR]), [], None),
    "list_size_high_byte": (2, size_high_byte_changed, ["-ls"],
                            list_lines([(b"one", 100), (b"three", 300), (b"four", 0)]),
                            [SIZE_LEFT_OUT % (142, 186), b"offset 142: 44 bytes skipped, up to "
                             b"offset 186"], (3, 0, 44, 1)),
    "list_last_entry_cut_short": (1, last_entry_cut, ["-ls"],
                                  list_lines([(b"one", 100), (b"two", 6), (b"three", 300)]),
                                  [UNPROVED % (140, 2, b"two"),
                                   b"offset 182: entry 3 (three): truncated: the archive ends "
                                   b"at offset 318"], (1, 2, 0, 0)),
    "test_data_byte": (2, data_byte_changed, ["-tsv"],
                       b"one: ok\ntwo: FAILED\nthree: ok\nfour: ok\n", [MISMATCH_TWO],
                       (3, 1, 0, 0)),
    "test_garbage_format_1": (1, garbage_between, ["-tsv"],
                              b"one" + FORMAT_1_OK + b"two: FAILED\nthree" + FORMAT_1_OK +
                              b"four" + FORMAT_1_OK,
                              [b"offset 140: entry 2 (two): nothing trusted follows it: its size "
                               b"may be damaged; left out", UNPROVED % (4, 1, b"one"),
                               b"offset 140: 92 bytes skipped, up to offset 232"], (2, 1, 92, 1)),
    "test_size_high_byte": (2, size_high_byte_changed, ["-tsv"],
                            b"one: ok\ntwo: FAILED\nthree: ok\nfour: ok\n",
                            [SIZE_LEFT_OUT % (142, 186), b"offset 142: 44 bytes skipped, up to "
                             b"offset 186"], (3, 0, 44, 1)),
    "print_data_byte": (2, data_byte_changed, ["-ps"],
                        pattern(100) + b"hellp\n" + pattern(300, 7),
                        [b"offset 142: entry 2 (two): checksum mismatch, written anyway (stored "
                         b"0x%04x, computed 0x%04x)" % (TWO_SUM, TWO_CHANGED_SUM)], (3, 1, 0, 0)),
    "print_size_high_byte": (2, size_high_byte_changed, ["-ps"], pattern(100) + pattern(300, 7),
                             [SIZE_LEFT_OUT % (142, 186), b"offset 142: 44 bytes skipped, up to "
                              b"offset 186"], (3, 0, 44, 1)),
    "print_last_entry_cut_short": (2, last_entry_cut, ["-ps"],
                                   pattern(100) + b"hello\n" + pattern(300, 7)[:100],
                                   [b"offset 186: entry 3 (three): truncated: 100 of 300 bytes "
                                    b"written"], (2, 1, 0, 0)),
    # Entries not selected are passed over, but the damage is met all the same.
    "print_selected_after_damage": (2, garbage_between, ["-ps", "in.arc", "four", "three"],
                                    pattern(300, 7),
                                    [b"offset 186: byte 0x00 where an entry mark (0xd1) or the end "
                                     b"mark (0xed) belongs",
                                     b"offset 186: 50 bytes skipped, up to offset 236"],
                                    (2, 0, 50, 1)),
}, _other_mode)


class SoundArchive(ExtractCase):
    """On a sound archive -s changes nothing: each mode gives the same
    output, messages and status with it as without it, in both formats."""

    def clear_target(self):
        for name in os.listdir(self.target):
            os.unlink(os.path.join(self.target, name))

    def test_every_mode_the_same(self):
        for fmt in (2, 1):
            self.write("in.arc", four(fmt))
            for words in (["-l"], ["-tv"], ["-p"], ["-xv", "-C", "target"], ["-t", "in.arc", "two"]):
                with self.subTest(fmt=fmt, words=words):
                    args = words if "in.arc" in words else words + ["in.arc"]
                    plain = self.extract(*args)
                    self.clear_target()
                    salvaged = self.extract(args[0] + "s", *args[1:])
                    self.clear_target()
                    self.assertEqual(plain.status, 0)
                    self.assertEqual((salvaged.status, salvaged.stdout, salvaged.stderr),
                                     (plain.status, plain.stdout, plain.stderr))


class Refusal(ExtractCase):
    """Salvage must seek back: from a pipe it is refused before anything
    is read or written."""

    def test_pipe_refused(self):
        for words in (["-xs", "-C", "target", "-"], ["-ts", "-"], ["-ps", "-"], ["-ls", "-"]):
            with self.subTest(words=words):
                before = snapshot(self.dir)
                r = self.extract(*words, input=data_byte_changed(2))
                self.assertResult(r, b"untessel: standard input: " + PIPE_REFUSED + b"\n", 1)
                self.assertTree(before, {})

    @skip_on_windows("a terminal and a socket as standard input")
    def test_terminal_and_socket_refused(self):
        import socket
        ends = {}
        leader, follower = os.openpty()
        ends["terminal"] = (os.fdopen(follower, "rb"), os.fdopen(leader, "rb"))
        ours, theirs = socket.socketpair()
        ours.sendall(data_byte_changed(2))
        ends["socket"] = (theirs.makefile("rb"), ours)
        for kind, (given, other) in ends.items():
            with self.subTest(kind=kind), given, other:
                before = snapshot(self.dir)
                r = self.extract("-xs", "-C", "target", "-", input=given)
                self.assertResult(r, b"untessel: standard input: " + PIPE_REFUSED + b"\n", 1)
                self.assertTree(before, {})

    @skip_on_windows("a regular file given as standard input is a POSIX redirection")
    def test_regular_file_on_standard_input_is_salvaged(self):
        self.write("in.arc", data_byte_changed(2))
        before = snapshot(self.dir)
        with open(self.path("in.arc"), "rb") as f:
            r = self.extract("-xs", "-C", "target", "-", input=f)
        self.assertResult(r, b"untessel: standard input: offset 142: entry 2 (two): checksum "
                          b"mismatch, written anyway (stored 0x%04x, computed 0x%04x)\n"
                          % (TWO_SUM, TWO_CHANGED_SUM) +
                          summary(b"standard input", 3, 1, 0, 0), 1)
        self.assertTree(before, extracted(files(b"one", b"two", b"three", b"four",
                                                two=b"hellp\n")))


@skip_on_windows("loop devices")
class BlockDevice(ExtractCase):
    """A disk can seek: -s reads an archive straight from a block device, a
    loop device over an image of 1 KiB, as it reads one from a file."""

    def attach(self, image):
        if os.geteuid() != 0:
            self.skipTest("needs root to set up a loop device")
        if shutil.which("losetup") is None:
            self.skipTest("losetup is not installed (mount)")
        self.write("disk.img", image)
        made = subprocess.run(["losetup", "--find", "--show", "--read-only",
                               self.path("disk.img")], capture_output=True)
        if made.returncode != 0:
            self.skipTest("loop devices cannot be set up here: %s" %
                          made.stderr.decode(errors="replace").strip())
        device = made.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", device], capture_output=True)
        return device


def _block_device(self, image, messages, figures, want):
    device = self.attach(image)
    before = snapshot(self.dir)
    r = self.extract("-xsv", "-C", "target", device)
    label = device.encode()
    self.assertResult(r, lines(label, messages) + summary(label, *figures), 1,
                      b"".join(escaped(n) + b"\n" for n, _ in want))
    self.assertTree(before, extracted(want))


def whole_disk():
    """Four entries, the second with a changed data byte, and a fifth that
    fills the disk up to its end."""
    damaged = data_byte_changed(2)[:-1]
    fill = 1024 - len(damaged) - 1 - 38
    return damaged + entry(b"five", pattern(fill, 3)) + b"\xed"


add_table(BlockDevice, {
    "archive_fills_the_disk": (
        whole_disk(),
        [b"offset 142: entry 2 (two): checksum mismatch, written anyway (stored 0x%04x, "
         b"computed 0x%04x)" % (TWO_SUM, TWO_CHANGED_SUM)], (4, 1, 0, 0),
        files(b"one", b"two", b"three", b"four", two=b"hellp\n") +
        [(b"five", pattern(1024 - 563 - 38, 3))]),
    # The disk's last 461 bytes are zeros, after the end mark.
    "archive_then_zeros": (
        data_byte_changed(2) + bytes(1024 - 563),
        [b"offset 142: entry 2 (two): checksum mismatch, written anyway (stored 0x%04x, "
         b"computed 0x%04x)" % (TWO_SUM, TWO_CHANGED_SUM),
         b"offset 563: data after the end mark",
         b"offset 562: 462 bytes skipped, up to offset 1024"], (3, 1, 462, 1),
        files(b"one", b"two", b"three", b"four", two=b"hellp\n")),
}, _block_device)


# ------------------------------------------------------------ joined and embedded

FIRST = [(b"a1", pattern(100)), (b"a2", b"hello\n"), (b"a3", pattern(2000, 5))]
SECOND = [(b"b1", pattern(300, 2)), (b"b2", b"")]
JUNK = random.Random("junk around an archive").randbytes(3072)
JUNK_AFTER = random.Random("junk after an archive").randbytes(3072)


def made(files, fmt):
    return archive([entry(n, d, fmt) for n, d in files], fmt)


def not_an_archive(data):
    at = next(i for i in range(3) if data[i] != b"\xff\x00\x26"[i])
    return (b"offset %d: not a tessel archive (byte 0x%02x where the signature ff 00 26 "
            b"belongs)" % (at, data[at]))


def joined_and_embedded_rows():
    rows = {}
    for fmt, other in ((2, 2), (1, 1), (2, 1), (1, 2)):
        a = made(FIRST, fmt)
        rows["joined_format_%d_then_%d" % (fmt, other)] = (
            a + made(SECOND, other), FIRST + SECOND,
            [b"offset %d: a second archive begins" % len(a)], (5, 0, 0, 0))
    for fmt in (2, 1):
        a = made(FIRST, fmt)
        end = len(JUNK) + len(a) - 1
        last = [] if fmt == 2 else [
            b"offset %d: entry 3 (a3): the end mark after it is followed by other bytes, so "
            b"nothing proves its extent; given out all the same" % (end - 36 - 2000)]
        rows["inside_random_bytes_format_%d" % fmt] = (
            JUNK + a + JUNK_AFTER, FIRST,
            [not_an_archive(JUNK), b"offset 0: 3072 bytes skipped, up to offset 3072",
             b"offset %d: data after the end mark" % (end + 1)] + last +
            [b"offset %d: 3073 bytes skipped, up to offset %d" % (end, end + 3073)],
            (3 - len(last), len(last), 3072 + 3073, 2))
    # On a disk, zeros follow the archive: they confirm the last entry.
    a = made(FIRST, 1)
    rows["followed_by_zeros_format_1"] = (
        a + bytes(3000), FIRST,
        [b"offset %d: data after the end mark" % len(a),
         b"offset %d: 3001 bytes skipped, up to offset %d" % (len(a) - 1, len(a) + 3000)],
        (3, 0, 3001, 1))
    return rows


class JoinedAndEmbedded(ExtractCase):
    """Each row: the input (archives joined by cat, or one inside other
    bytes), the files -xsv gives back, its messages before the summary,
    and the summary's figures; the status is 1."""


def _joined_and_embedded(self, data, want, messages, figures):
    self.write("in.arc", data)
    before = snapshot(self.dir)
    r = self.extract("-xsv", "-C", "target", "in.arc")
    self.assertResult(r, lines(b"in.arc", messages) + summary(b"in.arc", *figures), 1,
                      b"".join(escaped(n) + b"\n" for n, _ in want))
    self.assertTree(before, extracted(want))


add_table(JoinedAndEmbedded, joined_and_embedded_rows(), _joined_and_embedded)


class NormalModeHint(ExtractCase):
    """Without -s, a fault that stops the reading says that -s may recover
    what follows; a fault of one entry, or the end of an archive where
    nothing can follow, does not."""

    def test_hint(self):
        for make, words, want in (
                (size_high_byte_changed, ["-t"], [b"offset 142: entry 2 (two): truncated: the "
                                                  b"archive ends at offset 563" + RECOVER]),
                (garbage_between, ["-l"], [b"offset 186: byte 0x00 where an entry mark (0xd1) or "
                                           b"the end mark (0xed) belongs" + RECOVER]),
                (data_byte_changed, ["-t"], [MISMATCH_TWO]),
                (lambda fmt: four(fmt)[:-1], ["-t"], [b"offset 562: truncated: the end mark is "
                                                      b"missing"])):
            with self.subTest(make=make.__name__ if hasattr(make, "__name__") else make):
                self.write("in.arc", make(2))
                r = self.extract(*words, "in.arc")
                self.assertEqual(r.stderr, text(lines(b"in.arc", want)))
                self.assertEqual(r.status, 1)


class FullDisk(ExtractCase):
    """A file written anyway that does not fit ends the run as any other
    does: the system's message, status 1, no file under its name and no
    temporary file left."""

    @skip_on_windows("the file size limit is a POSIX resource limit")
    def test_written_anyway_file_too_large(self):
        # Ten stray bytes after the first entry; then a sound entry, and
        # one with a changed data byte, which is to be written anyway.
        damaged = entry(b"big", pattern(5000))
        damaged = damaged[:36 + 10] + b"\x00" + damaged[36 + 11:]
        data = (b"\xff\x00\x26\x02" + entry(b"small", b"ok") + bytes(10) +
                entry(b"other", b"x") + damaged + b"\xed")
        self.write("in.arc", data)
        before = snapshot(self.dir)
        r = self.extract("-xs", "-C", "target", "in.arc", fsize_limit=4096)
        self.assertResult(r, lines(b"in.arc", [
            b"offset 44: byte 0x00 where an entry mark (0xd1) or the end mark (0xed) belongs",
            b"offset 44: 10 bytes skipped, up to offset 54"]) +
            b"untessel: target/big: File too large\n", 1)
        self.assertTree(before, extracted([(b"small", b"ok"), (b"other", b"x")]))


# ------------------------------------------------------------ cost

def slow_archive(size):
    """A fake entry head every few dozen bytes, each claiming data up to
    just before a real entry at the archive's end, each with a wrong
    checksum: reading every claimed extent would take time in proportion
    to the square of the size.  Every fake block's bytes add up to an even
    number, and what lies between the last one and where they all claim to
    end to an odd one, while the checksum they all find there is even: no
    checksum comes out right by chance."""
    real = entry(b"real", b"found")
    claimed_end = size - len(real) - 1 - 8     # where every fake's data end
    out = bytearray(b"\xff\x00\x26\x02")
    while len(out) + 48 + 8 < claimed_end - 64:
        at = len(out)
        data_size = claimed_end - (at + 36)
        size_field = data_size.to_bytes(4, "little")
        if 0xD1 in size_field:
            out += b"\x00"
            continue
        block = bytearray(b"\xd1" + name_field(b"fake") + size_field + bytes(11))
        block.append(sum(block) % 2)
        out += block
    tail = bytearray(claimed_end - len(out))
    tail[0] = 1
    out += tail
    out += b"\x00\x00" + bytes(6)               # the checksum found there, even: 0
    out += real + b"\xed"
    assert len(out) == size
    return bytes(out)


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def best_salvage_seconds(case, data, check=None):
    """The least processor time of three runs of -xs over `data`, a slow
    archive whose one real entry is "real" holding "found"; `check` looks
    at each run's result too."""
    case.write("slow.arc", data)
    best = None
    for _ in range(3):
        for name in os.listdir(case.target):
            os.unlink(os.path.join(case.target, name))
        started = child_cpu_seconds()
        r = case.extract("-xs", "-C", "target", "slow.arc", timeout=300)
        spent = child_cpu_seconds() - started
        best = spent if best is None else min(best, spent)
        case.assertEqual(r.status, 1)
        case.assertEqual(os.listdir(as_bytes(case.target)), [b"real"])
        case.assertEqual(case.read("target/real"), b"found")
        if check is not None:
            check(r)
    return best


class Cost(ExtractCase):
    """Time grows with the archive's size, not its square, and memory stays
    bounded whatever the archive claims."""

    def salvage_seconds(self, size):
        return best_salvage_seconds(self, slow_archive(size))

    @skip_on_windows("the child's processor time is taken from POSIX resource usage")
    def test_slow_archive_grows_linearly(self):
        small = self.salvage_seconds(4 << 20)
        large = self.salvage_seconds(16 << 20)
        self.assertLessEqual(large, 4 * small + 0.05,
                             "4 MiB: %.3f s, 16 MiB: %.3f s" % (small, large))

    @skip_on_windows("a sparse file and an address space limit")
    def test_memory_bounded_for_half_a_gibibyte(self):
        if harness.EMULATOR:
            self.skipTest("reads half a gibibyte twice")
        size = 512 << 20
        real = entry(b"tail", b"ok")
        with open(self.path("big.arc"), "wb") as f:
            f.write(b"\xff\x00\x26\x02\x00")
            f.seek(size - len(real) - 1)
            f.write(real + b"\xed")
        r = self.extract("-tsv", "big.arc", memory_limit=16 << 20, timeout=300)
        self.assertResult(r, lines(b"big.arc", [
            b"offset 4: byte 0x00 where an entry mark (0xd1) or the end mark (0xed) belongs",
            b"offset 4: %d bytes skipped, up to offset %d" % (size - len(real) - 5,
                                                             size - len(real) - 1)]) +
            summary(b"big.arc", 1, 0, size - len(real) - 5, 1), 1, b"tail: ok\n")


if __name__ == "__main__":
    unittest.main()
