"""--json: the document untessel writes for programs, read back with a real
JSON parser and compared whole with what the archive holds: every entry
with its offset, name, stored bytes, size, checksums and state, the file
it took with -x, each fault with the text standard error shows, and the
exit status."""

import json
import os
import shutil
import subprocess
import threading
import unittest

import harness
from harness import UNTESSEL_USAGE, TesselCase, add_table, archive, entry

ENTRIES = [(b"a.txt", b"hello"), (b"b", b"xyz"), (b"c", b"0123456789")]
SUMMARY_START = "salvage: "
SUMMARY_WORDS = " recovered intact, "


def size_of(name, data, fmt):
    return len(entry(name, data, fmt))


def offsets(entries, fmt):
    out, at = [], 4
    for name, data in entries:
        out.append(at)
        at += size_of(name, data, fmt)
    return out


def checksum(name, data):
    return int.from_bytes(entry(name, data)[-2:], "little")


# The fixtures: the three entries, whole or damaged.  Each returns the
# archive's bytes.
def sound(fmt):
    return archive([entry(n, d, fmt) for n, d in ENTRIES], fmt)


def damaged_data(fmt):
    """The first byte of a.txt's data one higher: its checksum is wrong."""
    data = bytearray(sound(fmt))
    data[4 + 36] += 1
    return bytes(data)


def truncated(fmt):
    """The archive ends after the first byte of b's data."""
    return sound(fmt)[:offsets(ENTRIES, fmt)[1] + 37]


def gap(fmt):
    """Eight bytes of junk between a.txt and b."""
    data = sound(fmt)
    at = offsets(ENTRIES, fmt)[1]
    return data[:at] + b"JUNKJUNK" + data[at:]


def oversized(fmt):
    """b claims 1000 bytes, and c lies inside them."""
    data = bytearray(sound(fmt))
    at = offsets(ENTRIES, fmt)[1]
    data[at + 32:at + 36] = (1000).to_bytes(4, "little")
    return bytes(data)


def bad_signature(fmt):
    data = bytearray(sound(fmt))
    data[1] = 0x55
    return bytes(data)


def described(i, fmt, state, computed=True, stored=True, shift=0, **more):
    """The object expected for entry i of ENTRIES; `shift` moves its offset
    (bytes inserted before it), `computed` is True for the right sum, or the
    sum expected, or False when none was computed."""
    name, data = ENTRIES[i]
    right = checksum(name, data)
    if fmt == 1:
        check = None
    else:
        check = {"stored": right if stored else None}
        if computed is not False:
            check["computed"] = right if computed is True else computed
    obj = {"offset": offsets(ENTRIES, fmt)[i] + shift, "name": name.decode(),
           "name_bytes": name.hex(), "size": len(data), "checksum": check, "state": state}
    obj.update(more)
    return obj


def listed(fmt):
    return [described(i, fmt, "listed", computed=False) for i in range(3)]


def tested(fmt):
    return [described(i, fmt, "sound") for i in range(3)]


def extracted(fmt):
    return [described(i, fmt, "sound", file=ENTRIES[i][0].decode()) for i in range(3)]


A_SUM = checksum(*ENTRIES[0])
MISMATCH = "checksum mismatch (stored 0x%04x, computed 0x%04x)" % (A_SUM, A_SUM + 1)
END_B = offsets(ENTRIES, 2)[1] + 37
END_B1 = offsets(ENTRIES, 1)[1] + 37
RECOVER = "; -s may recover the entries after it"
ALL_FILES = {n.decode(): d for n, d in ENTRIES}

# case: (fixture, format, switches, entries, faults as (offset, message),
# status, files in the target with -x)
CASES = {
    "sound_listed_2": (sound, 2, "-l", listed(2), [], 0, None),
    "sound_listed_1": (sound, 1, "-l", listed(1), [], 0, None),
    "sound_tested_2": (sound, 2, "-t", tested(2), [], 0, None),
    "sound_tested_1": (sound, 1, "-t", tested(1), [], 0, None),
    "sound_extracted_2": (sound, 2, "-x", extracted(2), [], 0, ALL_FILES),
    "sound_extracted_1": (sound, 1, "-x", extracted(1), [], 0, ALL_FILES),
    "sound_salvaged_2": (sound, 2, "-xs", extracted(2), [], 0, ALL_FILES),
    # -l does not read the data: a wrong checksum goes unseen.
    "damaged_listed": (damaged_data, 2, "-l", listed(2), [], 0, None),
    "damaged_tested": (damaged_data, 2, "-t", [
        described(0, 2, "damaged", computed=A_SUM + 1)] + tested(2)[1:],
        [(4, "offset 4: entry 1 (a.txt): " + MISMATCH)], 1, None),
    "damaged_tested_salvage": (damaged_data, 2, "-ts", [
        described(0, 2, "damaged", computed=A_SUM + 1)] + tested(2)[1:],
        [(4, "offset 4: entry 1 (a.txt): " + MISMATCH)], 1, None),
    "damaged_extracted": (damaged_data, 2, "-x", [
        described(0, 2, "damaged", computed=A_SUM + 1, file=None, why=MISMATCH)] +
        extracted(2)[1:],
        [(4, "offset 4: entry 1 (a.txt): " + MISMATCH)], 1, {"b": b"xyz", "c": b"0123456789"}),
    "damaged_extracted_salvage": (damaged_data, 2, "-xs", [
        described(0, 2, "damaged", computed=A_SUM + 1, file="a.txt")] + extracted(2)[1:],
        [(4, "offset 4: entry 1 (a.txt): checksum mismatch, written anyway "
             "(stored 0x%04x, computed 0x%04x)" % (A_SUM, A_SUM + 1))], 1,
        dict(ALL_FILES, **{"a.txt": b"iello"})),
    "truncated_listed_2": (truncated, 2, "-l", [
        described(0, 2, "listed", computed=False),
        described(1, 2, "truncated", computed=False, stored=False)],
        [(47, "offset 47: entry 2 (b): truncated: the archive ends at offset %d%s" % (
            END_B, RECOVER))], 1, None),
    "truncated_tested_1": (truncated, 1, "-t", [
        described(0, 1, "sound"), described(1, 1, "truncated")],
        [(45, "offset 45: entry 2 (b): truncated: the archive ends at offset %d%s" % (
            END_B1, RECOVER))], 1, None),
    "truncated_extracted_2": (truncated, 2, "-x", [
        described(0, 2, "sound", file="a.txt"),
        described(1, 2, "truncated", computed=False, stored=False, file=None,
                  why="truncated")],
        [(47, "offset 47: entry 2 (b): truncated: the archive ends at offset %d%s" % (
            END_B, RECOVER))], 1, {"a.txt": b"hello"}),
    "truncated_extracted_salvage_1": (truncated, 1, "-xs", [
        described(0, 1, "sound", file="a.txt"), described(1, 1, "truncated", file="b")],
        [(4, "offset 4: entry 1 (a.txt): the entry after it is damaged, so nothing proves "
             "its extent; given out all the same"),
         (45, "offset 45: entry 2 (b): truncated: 1 of 3 bytes written")], 1,
        {"a.txt": b"hello", "b": b"x"}),
    "gap_tested_salvage_2": (gap, 2, "-ts", [
        described(0, 2, "sound"), described(1, 2, "sound", shift=8),
        described(2, 2, "sound", shift=8)],
        [(47, "offset 47: byte 0x4a where an entry mark (0xd1) or the end mark (0xed) belongs"),
         (47, "offset 47: 8 bytes skipped, up to offset 55")], 1, None),
    # Format 1 has no checksum to prove where a.txt ends.
    "gap_listed_salvage_1": (gap, 1, "-ls", [
        described(0, 1, "left out"), described(1, 1, "listed", shift=8),
        described(2, 1, "listed", shift=8)],
        [(4, "offset 4: entry 1 (a.txt): nothing trusted follows it: its size may be "
             "damaged; left out"),
         (4, "offset 4: 49 bytes skipped, up to offset 53")], 1, None),
    "oversized_extracted_salvage": (oversized, 2, "-xs", [
        described(0, 2, "sound", file="a.txt"),
        dict(described(1, 2, "left out", computed=False, stored=False, file=None,
                       why="data size 1000 reaches past the archive's end, and the entry "
                           "found at offset 88 lies inside it: its size is damaged; left out"),
             size=1000),
        described(2, 2, "sound", file="c")],
        [(47, "offset 47: entry 2 (b): data size 1000 reaches past the archive's end, and "
              "the entry found at offset 88 lies inside it: its size is damaged; left out"),
         (47, "offset 47: 41 bytes skipped, up to offset 88")], 1,
        {"a.txt": b"hello", "c": b"0123456789"}),
    # Without -s nothing is assumed: no format, no entries.
    "bad_signature_listed": (bad_signature, 2, "-l", [],
        [(1, "offset 1: not a tessel archive (byte 0x55 where the signature ff 00 26 "
             "belongs)" + RECOVER)], 1, None),
    "bad_signature_tested_salvage": (bad_signature, 2, "-ts", tested(2),
        [(1, "offset 1: not a tessel archive (byte 0x55 where the signature ff 00 26 belongs)"),
         (None, "salvage: format 2 assumed: the entry at offset 4 has a right checksum"),
         (0, "offset 0: 4 bytes skipped, up to offset 4")], 1, None),
}


class JsonCase(TesselCase):

    def document(self, r, label):
        """The document on standard output, parsed; its status is the exit
        status and its faults are, in order, what standard error says of
        the archive (salvage's closing counts aside)."""
        doc = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual(doc["status"], r.status)
        head = "untessel: %s: " % label
        said = [line[len(head):] for line in r.stderr.decode("utf-8").replace("\r\n", "\n")
                .split("\n") if line.startswith(head)]
        said = [t for t in said if not (t.startswith(SUMMARY_START) and SUMMARY_WORDS in t)]
        self.assertEqual([f["message"] for f in doc["faults"]], said, r.stderr)
        return doc

    def json_of(self, *args, label="in.arc", **kw):
        r = self.untessel("--json", *args, **kw)
        return r, self.document(r, label)


def _document_case(self, fixture, fmt, switches, entries, faults, status, files):
    self.write("in.arc", fixture(fmt))
    args = [switches] + (["-C", "target"] if "x" in switches else []) + ["in.arc"]
    if files is not None:
        os.mkdir(self.path("target"))
    r, doc = self.json_of(*args)
    want = {"archive": "in.arc", "format": None if entries == [] else fmt, "encoding": None,
            "entries": entries,
            "faults": [{"offset": o, "message": m} for o, m in faults], "status": status}
    self.assertEqual(doc, want)
    self.assertEqual(r.status, status)
    if files is not None:
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.arc", "target"])
        got = {n: self.read(os.path.join("target", n)) for n in os.listdir(self.path("target"))}
        self.assertEqual(got, files)


class Documents(JsonCase):
    """Each case: a sound or damaged archive in one format, read with one
    mode: the document is exactly the expected one, and with -x the target
    holds exactly the files it names."""


add_table(Documents, CASES, _document_case)


class Names(JsonCase):
    """Whatever bytes a name holds, the document is valid UTF-8 JSON and
    name_bytes gives back the stored bytes exactly."""

    def test_every_byte(self):
        every = bytes(range(1, 256))
        names = [every[i:i + 31] for i in range(0, len(every), 31)]
        self.write("in.arc", archive([entry(n, b"") for n in names]))
        r, doc = self.json_of("-l", "in.arc")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([bytes.fromhex(e["name_bytes"]) for e in doc["entries"]], names)
        # Without an encoding the name is the UTF-8 it holds, a byte that
        # is not part of a character as U+FFFD (no two of these bytes in a
        # row make one).
        self.assertEqual([e["name"] for e in doc["entries"]],
                         [n.decode("utf-8", "replace") for n in names])

    def test_invalid_in_encoding(self):
        # (stored name, -e, name as text)
        rows = [
            (b"\x82\xa0x\xff\x81 \x82", "SHIFT_JIS", "\u3042x\ufffd\ufffd \ufffd"),
            (b"caf\xc3\xa9-\xc3(", "SHIFT_JIS", "caf\uff83\uff69-\uff83("),
            (b"caf\xc3\xa9-\xc3(\xed\xa0\x80\x01", "UTF-8",
             "caf\u00e9-\ufffd(\ufffd\ufffd\ufffd\u0001"),
            (b"\x82\xa0", "SHIFT_JIS", "\u3042"),
        ]
        for stored, encoding, text in rows:
            with self.subTest(encoding=encoding, name=stored):
                self.write("in.arc", archive([entry(stored, b"")]))
                r, doc = self.json_of("-l", "-e", encoding, "in.arc")
                self.assertEqual(doc["encoding"],
                                 {"name": encoding, "detected": False, "confidence": None})
                [e] = doc["entries"]
                self.assertEqual(bytes.fromhex(e["name_bytes"]), stored)
                self.assertEqual(e["name"], text)


class Refusals(JsonCase):

    def test_with_print(self):
        self.write("in.arc", sound(2))
        r = self.untessel("-p", "--json", "in.arc")
        self.assertEqual(r.stdout, b"")
        newline = b"\r\n" if harness.WINDOWS else b"\n"
        self.assertEqual(r.stderr, (b"untessel: --json goes with -l, -t and -x only: with -p "
                                    b"standard output carries the data\n" + UNTESSEL_USAGE)
                         .replace(b"\n", newline))
        self.assertEqual(r.status, 1)

    def test_missing_archive(self):
        r, doc = self.json_of("-t", "none.arc", label="none.arc")
        self.assertEqual(doc, {"archive": "none.arc", "format": None, "encoding": None,
                               "entries": [],
                               "faults": [{"offset": None,
                                           "message": harness.ERROR_TEXT["ENOENT"].decode()}],
                               "status": 1})


class ThroughJq(JsonCase):
    """A program reads the document as users will: through jq."""

    def test_damaged_archive(self):
        jq = shutil.which("jq")
        if jq is None:
            self.skipTest("jq is not installed")
        self.write("in.arc", damaged_data(2))
        r = self.untessel("-t", "--json", "in.arc")
        out = subprocess.run([jq, "-r", '.entries[] | "\\(.offset) \\(.state) \\(.name)"',
                              ], input=r.stdout, stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(out, b"4 damaged a.txt\n47 sound b\n88 sound c\n")
        out = subprocess.run([jq, "-r", ".faults[].message, .status"], input=r.stdout,
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(out, ("offset 4: entry 1 (a.txt): %s\n1\n" % MISMATCH).encode())


MILLION = 1_000_000
MEMORY_CAP = 8 << 20


class Constant(JsonCase):
    """A million empty entries listed from a pipe: every one is in the
    document, and untessel's peak memory stays under 8 MiB."""

    def test_million_entries_from_a_pipe(self):
        one = entry(b"e", b"")
        self.write("in.arc", archive([one * MILLION]))
        out_path = self.path("out.json")
        env = dict(os.environ)
        for name in harness.LOCALE_VARIABLES:
            env.pop(name, None)
        env["LC_ALL"] = "C"
        if harness.SANITIZED:
            for name, options in harness.SANITIZER_OPTIONS.items():
                env[name] = options
        # GNU time waits for untessel and writes its peak resident size
        # (KiB).  A Python parent could not measure it: a child's peak
        # counts the pages of the process it was forked from, before exec.
        timer = shutil.which("time", path="/usr/bin:/bin")
        figure = self.path("peak")
        measured = timer is not None and not (harness.SANITIZED or harness.EMULATOR)
        command = ([timer, "-f", "%M", "-o", figure] if measured else []) + \
            harness.EMULATOR + [harness.UNTESSEL, "-l", "--json", "-"]
        with open(self.path("in.arc"), "rb") as source, open(out_path, "wb") as out:
            proc = subprocess.Popen(command, cwd=self.dir, stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.PIPE, env=env)

            def feed():
                try:
                    shutil.copyfileobj(source, proc.stdin, 1 << 20)
                finally:
                    proc.stdin.close()
            feeder = threading.Thread(target=feed)
            feeder.start()
            errors = proc.stderr.read()
            proc.wait(timeout=500)
            feeder.join()
        self.assertEqual((proc.returncode, errors), (0, b""))
        with open(out_path, encoding="utf-8") as f:
            text = f.read()
        # The entries one by one (the list whole would take a gigabyte here).
        start = text.index("[", text.index('"entries"')) + 1
        decoder = json.JSONDecoder()
        at, count, size = start, 0, len(one)
        sum_e = checksum(b"e", b"")  # an empty entry's data are all read
        while True:
            while text[at] in " \t\r\n,":
                at += 1
            if text[at] == "]":
                break
            obj, at = decoder.raw_decode(text, at)
            self.assertEqual(obj, {"offset": 4 + count * size, "name": "e", "name_bytes": "65",
                                   "size": 0, "checksum": {"stored": sum_e, "computed": sum_e},
                                   "state": "listed"})
            count += 1
        self.assertEqual(count, MILLION)
        rest = json.loads(text[:start] + text[at:])
        self.assertEqual(rest, {"archive": "standard input", "format": 2, "encoding": None,
                                "entries": [], "faults": [], "status": 0})
        if not measured:
            self.skipTest("the document was checked; the memory figure needs GNU time and "
                          "means nothing under the sanitizers, valgrind or Wine")
        with open(figure) as f:
            peak = int(f.read().split()[-1])
        self.assertLess(peak * 1024, MEMORY_CAP, "peak memory %d KiB" % peak)


if __name__ == "__main__":
    unittest.main()
