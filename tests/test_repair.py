"""Repair of text-mode transfers: untessel -s undoes a transfer that put a CR
before every LF, or made every CR LF a LF, over each entry whose extent does
not end where it should, and gives the entry back as its original bytes
when the repair is proved: by the entry's checksum in format 2, by what
follows it in format 1.  A real FTP server makes the damage as users met it;
a crafted archive full of CR, LF and fake heads shows that the tries cost
time in proportion to the archive's size."""

import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import add_table, archive, entry, escaped, skip_on_windows
from test_extract import ExtractCase, as_bytes, extracted, snapshot, text
from test_salvage import best_salvage_seconds, lines, summary

CR, LF = b"\r", b"\n"


# ------------------------------------------------------------ transfers

def every_lf(data):
    """LF became CR LF, every one of them (a client or server that adds a
    CR to each LF it sends)."""
    return data.replace(LF, CR + LF)


def bare_lf(data):
    """LF became CR LF where no CR stood before it: vsftpd sending a file
    in ASCII mode."""
    out = bytearray()
    for i, b in enumerate(data):
        if b == 0x0A and (i == 0 or data[i - 1] != 0x0D):
            out += CR
        out.append(b)
    return bytes(out)


def crlf_to_lf(data):
    """CR LF became LF: vsftpd storing a file uploaded in ASCII mode."""
    return data.replace(CR + LF, LF)


TRANSFERS = {"every_lf": every_lf, "bare_lf": bare_lf, "crlf_to_lf": crlf_to_lf}
# What the message says each transfer did, as undone.
UNDONE = {"every_lf": b"LF became CR LF", "bare_lf": b"LF became CR LF",
          "crlf_to_lf": b"CR LF became LF"}


# An archive of text and binary entries.  None of these bytes holds a CR
# or a LF in its head or checksum, in either format, so that only the data
# decide what a transfer does to each entry (see check_fixture).
FILES = [
    (b"notes.txt", b"Salvage notes\nfirst line\n\nlast line\n"),
    (b"readme.dos", b"DOS text\r\nsecond line\r\n\r\nend\r\n"),
    (b"plain.bin", bytes(range(0x20, 0x7F)) * 3),
    (b"mixed.bin", b"\x00\x01\r\n\x02\n\x03\r\x04\x05\n\n\r\r\n\xd1\xed"),
    (b"lines.bin", b"\xd1\x00" + b"\n\x07\xff" * 20 + b"\r\x00\n"),
    (b"empty", b""),
]


def transferred(fmt, transfer):
    """The archive after the transfer, and each entry's offset in it.  A
    transfer changes no byte of the header or END_MARK and no pair of bytes
    across two entries (each begins with ENTRY_MARK), so each entry can be
    transferred on its own."""
    move = TRANSFERS[transfer]
    out, offsets = bytearray(b"\xff\x00\x26%c" % fmt), []
    for name, data in FILES:
        offsets.append(len(out))
        out += move(entry(name, data, fmt))
    out += b"\xed"
    assert bytes(out) == move(archive([entry(n, d, fmt) for n, d in FILES], fmt))
    return bytes(out), offsets


def what_becomes(fmt, transfer, index):
    """What the transfer made of an entry: 'untouched', 'exact' (the undo
    gives it back) or 'inexact'; for the table's rows to be checked
    against."""
    name, data = FILES[index]
    before = entry(name, data, fmt)
    after = TRANSFERS[transfer](before)
    if after == before:
        return "untouched"
    undo = after.replace(CR + LF, LF) if UNDONE[transfer] == b"LF became CR LF" else \
        after.replace(LF, CR + LF)
    return "exact" if undo == before else "inexact"


def repaired_line(fmt, transfer):
    proof = b"its checksum proves the repair" if fmt == 2 else \
        b"format 1 has no checksum to prove the repair"
    return b"repaired: it went through a text-mode transfer (%s); %s" % (UNDONE[transfer], proof)


def transfer_summary(transfer, intact, damaged, skipped, runs, repaired):
    """The summary line, with what it says of the repairs."""
    line = summary(b"in.arc", intact, damaged, skipped, runs)[:-1]
    if repaired >= 2:
        line += b"; %d entries repaired: the archive went through a text-mode transfer (%s)" % (
            repaired, UNDONE[transfer])
    elif repaired == 1:
        line += b"; 1 entry repaired"
    return line + b"\n"


def transfer_messages(fmt, transfer, steps):
    """The messages of a row, from its steps: ("repaired", i), ("left_out",
    i) for an entry i whose extent nothing confirms, ("unproved", i) for a
    format 1 entry i given out before the one after it proved damaged,
    ("skipped", i, j) for the bytes from entry i up to entry j."""
    data, at = transferred(fmt, transfer)
    out = []
    for step in steps:
        kind, i = step[0], step[1]
        head = b"offset %d: entry %d (%s): " % (at[i], i + 1, FILES[i][0])
        if kind == "repaired":
            out.append(head + repaired_line(fmt, transfer))
        elif kind == "left_out" and fmt == 1:
            out.append(head + b"nothing trusted follows it: its size may be damaged; left out")
        elif kind == "left_out":
            # The checksum found where the size, as the transfer left it, says.
            end = at[i] + 36 + int.from_bytes(data[at[i] + 32:at[i] + 36], "little")
            out.append(head + b"checksum mismatch (stored 0x%04x, computed 0x%04x), and nothing "
                       b"trusted follows it: its size may be damaged; left out" % (
                           int.from_bytes(data[end:end + 2], "little"),
                           sum(data[at[i]:end]) % 65536))
        elif kind == "unproved":
            out.append(head + b"the entry after it is damaged, so nothing proves its extent; "
                       b"given out all the same")
        else:
            j = step[2]
            out.append(b"offset %d: %d bytes skipped, up to offset %d" % (
                at[i], at[j] - at[i], at[j]))
    return lines(b"in.arc", out)


class Transfers(ExtractCase):
    """Each row: a format and a transfer over the archive of FILES, what
    comes back of each entry ('R' repaired, with its original bytes; 'I'
    intact, untouched by the transfer; '-' not at all), the messages, and
    the summary's figures: entries intact and damaged, the entries whose
    bytes are skipped, the entries repaired.  untessel -xsv, -tsv, -ps and
    -ls all give the same messages and status 1; -xsv names the files it
    writes and the whole directory is compared, -tsv says "ok (repaired)",
    -ps writes the data given back, -ls lists the entries given back."""


TRANSFER_ROWS = {}
for _fmt in (2, 1):
    _unproved = [("unproved", 2)] if _fmt == 1 else []
    # In format 1 the untouched entry before the one lost is not proved.
    _moved = 1 if _fmt == 1 else 0
    TRANSFER_ROWS.update({
        # A CR before every LF: every entry touched is repaired exactly,
        # an own CR LF included (it became CR CR LF).
        "every_lf_format_%d" % _fmt: (
            _fmt, "every_lf", "RRIRRI",
            [("repaired", 0), ("repaired", 1), ("repaired", 3), ("repaired", 4)],
            (2, 0, None, 4)),
        # A CR before every bare LF, as vsftpd sends in ASCII mode: an entry
        # with CR LF of its own (mixed.bin) cannot be told from the
        # transfer's; one with only CR LF (readme.dos) is not touched.
        "bare_lf_format_%d" % _fmt: (
            _fmt, "bare_lf", "RII-RI",
            [("repaired", 0), ("left_out", 3)] + _unproved +
            [("skipped", 3, 4), ("repaired", 4)],
            (2 - _moved + 1, _moved, (3, 4), 2)),
        # CR LF made LF, as vsftpd stores an ASCII upload: only an entry
        # whose every LF had a CR before it is repaired.
        "crlf_to_lf_format_%d" % _fmt: (
            _fmt, "crlf_to_lf", "IRI-II",
            [("repaired", 1), ("left_out", 3)] + _unproved + [("skipped", 3, 4)],
            (4 - _moved, _moved, (3, 4), 1)),
    })


def _transfer_case(self, fmt, transfer, fates, steps, figures):
    for index, fate in enumerate(fates):
        self.assertEqual(what_becomes(fmt, transfer, index),
                         {"I": "untouched", "R": "exact"}.get(fate, "inexact"),
                         "fixture: entry %d" % index)
    data, at = transferred(fmt, transfer)
    self.write("in.arc", data)
    intact, damaged, skipped, repaired = figures
    skipped_bytes = at[skipped[1]] - at[skipped[0]] if skipped else 0
    messages = transfer_messages(fmt, transfer, steps) + transfer_summary(
        transfer, intact, damaged, skipped_bytes, 1 if skipped else 0, repaired)
    back = [FILES[i] for i, fate in enumerate(fates) if fate != "-"]
    before = snapshot(self.dir)
    r = self.extract("-xsv", "-C", "target", "in.arc")
    self.assertResult(r, messages, 1, b"".join(escaped(n) + b"\n" for n, _ in back))
    self.assertTree(before, extracted(back))
    ok = {"R": b": ok (repaired)\n", "I": b": ok\n" if fmt == 2 else
          b": ok (format 1 has no checksums: structure only)\n", "-": b": FAILED\n"}
    r = self.extract("-tsv", "in.arc")
    self.assertResult(r, messages, 1, b"".join(
        escaped(FILES[i][0]) + ok[fate] for i, fate in enumerate(fates)))
    r = self.extract("-ps", "in.arc")
    self.assertResult(r, messages, 1, None)
    self.assertEqual(r.stdout, b"".join(d for _, d in back))
    r = self.extract("-ls", "in.arc")
    self.assertResult(r, messages, 1, b"".join(b"%10d  %s\n" % (len(d), escaped(n))
                                               for n, d in back))
    self.assertTree(before, extracted(back))


add_table(Transfers, TRANSFER_ROWS, _transfer_case)


class TransferDocument(ExtractCase):
    """--json describes each entry once, a repaired one as "repaired" with
    its repaired checksum, even when -x read it through before its checksum
    showed that it must be repaired; the faults hold the repairs' messages."""

    def test_each_entry_once(self):
        data, at = transferred(2, "bare_lf")
        self.write("in.arc", data)
        states = ["repaired", "sound", "sound", "left out", "repaired", "sound"]
        for words in (["-xs", "-C", "target"], ["-ts"], ["-ls"]):
            with self.subTest(words=words):
                r = self.extract(*words, "--json", "in.arc")
                self.assertEqual(r.status, 1)
                doc = json.loads(r.stdout.decode("utf-8"))
                self.assertEqual([(e["offset"], e["name"]) for e in doc["entries"]],
                                 [(at[i], n.decode()) for i, (n, _) in enumerate(FILES)])
                want = [s if s != "sound" or words[0] != "-ls" else "listed" for s in states]
                self.assertEqual([e["state"] for e in doc["entries"]], want)
                for i in (0, 4):
                    whole = entry(*FILES[i])
                    self.assertEqual(doc["entries"][i]["checksum"], {
                        "stored": int.from_bytes(whole[-2:], "little"),
                        "computed": int.from_bytes(whole[-2:], "little")})
                repairs = [f for f in doc["faults"] if ": repaired: " in f["message"]]
                self.assertEqual([f["offset"] for f in repairs], [at[0], at[4]])


# ------------------------------------------------------------ a real FTP server

VSFTPD = "/usr/sbin/vsftpd"
# The directory vsftpd changes its root to while it runs without privileges.
SECURE_CHROOT = "/var/run/vsftpd/empty"
FTP_TIMEOUT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FtpServer:
    """vsftpd on 127.0.0.1 with a configuration of its own: an anonymous
    root that it cannot write, holding a directory `up` that the user ftp
    owns, uploads and ASCII mode enabled, passive transfers on one port."""

    def __init__(self, case):
        self.case = case
        if not hasattr(os, "geteuid"):
            case.skipTest("vsftpd runs on Linux")
        if os.geteuid() != 0:
            case.skipTest("vsftpd needs root to start")
        if not os.access(VSFTPD, os.X_OK):
            case.skipTest("%s is not installed (vsftpd)" % VSFTPD)
        try:
            import pwd
            ftp_user = pwd.getpwnam("ftp")
        except KeyError:
            case.skipTest("there is no user ftp, which vsftpd serves anonymous users as")
        os.makedirs(SECURE_CHROOT, exist_ok=True)
        self.place = tempfile.mkdtemp(prefix="tessel-ftp-")
        case.addCleanup(shutil.rmtree, self.place, True)
        root = os.path.join(self.place, "root")
        up = os.path.join(root, "up")
        os.makedirs(up)
        os.chown(up, ftp_user.pw_uid, ftp_user.pw_gid)
        os.chmod(root, 0o555)
        os.chmod(self.place, 0o755)
        self.port = free_port()
        passive = free_port()
        config = os.path.join(self.place, "vsftpd.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1",
                "listen_port=%d" % self.port, "background=NO", "seccomp_sandbox=NO",
                "secure_chroot_dir=" + SECURE_CHROOT,
                "anonymous_enable=YES", "local_enable=NO", "anon_root=" + root,
                "write_enable=YES", "anon_upload_enable=YES", "anon_umask=022",
                "anon_world_readable_only=NO",
                "ascii_upload_enable=YES", "ascii_download_enable=YES",
                "pasv_enable=YES", "pasv_address=127.0.0.1",
                "pasv_min_port=%d" % passive, "pasv_max_port=%d" % passive,
                "xferlog_enable=NO", "vsftpd_log_file=" + os.path.join(self.place, "log"),
                ""]))
        self.log = open(os.path.join(self.place, "out"), "w+b")
        case.addCleanup(self.log.close)
        self.proc = subprocess.Popen([VSFTPD, config], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)
        self.wait_until_listening()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=FTP_TIMEOUT)

    def wait_until_listening(self):
        deadline = time.monotonic() + FTP_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.log.seek(0)
                self.case.skipTest("vsftpd did not start (status %d): %s" % (
                    self.proc.returncode, self.log.read().decode(errors="replace").strip()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.case.skipTest("vsftpd did not listen on 127.0.0.1:%d" % self.port)

    def session(self):
        import ftplib
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=FTP_TIMEOUT)
        ftp.login()
        ftp.cwd("up")
        return ftp

    @staticmethod
    def send(ftp, mode, name, data):
        """STOR in `mode` ("A" or "I"), the bytes sent as they are."""
        ftp.voidcmd("TYPE " + mode)
        with ftp.transfercmd("STOR " + name) as conn:
            conn.sendall(data)
        ftp.voidresp()

    @staticmethod
    def receive(ftp, mode, name):
        """RETR in `mode`, the bytes kept as they arrive."""
        ftp.voidcmd("TYPE " + mode)
        got = bytearray()
        with ftp.transfercmd("RETR " + name) as conn:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
        ftp.voidresp()
        return bytes(got)

    def download_in_ascii(self, name, data):
        """What a client gets that downloads `data` in ASCII mode, as the
        file `name` (anonymous users may not replace files)."""
        ftp = self.session()
        try:
            self.send(ftp, "I", name, data)
            return self.receive(ftp, "A", name)
        finally:
            ftp.quit()

    def upload_in_ascii(self, name, data):
        """What the server stores of `data` uploaded in ASCII mode."""
        ftp = self.session()
        try:
            self.send(ftp, "A", name, data)
            return self.receive(ftp, "I", name)
        finally:
            ftp.quit()


def ftp_files(start):
    """Files as a user sent them: text with LF, text with CR LF, binary
    data; in an order of their own."""
    rng = random.Random(start)
    words = [b"salvage", b"archive", b"ascii", b"mode", b"floppy", b"line", b"of", b"text"]
    files = []
    for i in range(36):
        kind = i % 3
        if kind == 2:
            # Binary data, half of them with a CR LF of their own.
            data = rng.randbytes(rng.randint(0, 3000))
            if i % 2 == 0:
                cut = rng.randint(0, len(data))
                data = data[:cut] + CR + LF + data[cut:]
        else:
            rows = [b" ".join(rng.choice(words) for _ in range(rng.randint(0, 9)))
                    for _ in range(rng.randint(0, 60))]
            end = LF if kind == 0 else CR + LF
            data = b"".join(row + end for row in rows)
        files.append((b"f%02d.%s" % (i, (b"txt", b"dos", b"bin")[kind]), data))
    rng.shuffle(files)
    return files


class ThroughFtpServer(ExtractCase):
    """An archive made by tessel from text and binary files goes through
    vsftpd in ASCII mode, downloaded (a CR put before each bare LF) and
    uploaded (each CR LF made a LF), in both formats.  untessel -xs gives
    back, byte for byte, every entry the transfer left untouched and every
    entry whose undo is exact, each of the latter reported as repaired; no
    other file is written but one named in a message; the summary says how
    many were repaired and that the archive went through a text-mode
    transfer."""

    def test_ascii_both_ways(self):
        server = FtpServer(self)
        files = ftp_files(23)
        os.mkdir(self.path("src"))
        for name, data in files:
            self.write(os.path.join("src", name.decode()), data)
        for fmt in (2, 1):
            made = self.tessel(*(["-1"] if fmt == 1 else []), "sent.arc",
                               *[os.path.join("src", n.decode()) for n, _ in files])
            self.assertEqual(made.status, 0, made.stderr)
            sent = self.read("sent.arc")
            self.assertEqual(sent, archive([entry(n, d, fmt) for n, d in files], fmt))
            for how, transfer in (("download", bare_lf), ("upload", crlf_to_lf)):
                with self.subTest(fmt=fmt, how=how):
                    got = (server.download_in_ascii if how == "download" else
                           server.upload_in_ascii)("%s-%d.arc" % (how, fmt), sent)
                    self.assertEqual(got, transfer(sent), "what vsftpd did")
                    self.salvage_transferred(fmt, files, got, transfer)

    def salvage_transferred(self, fmt, files, got, transfer):
        self.write("got.arc", got)
        shutil.rmtree(self.target)
        os.mkdir(self.target)
        undo = (lambda b: b.replace(CR + LF, LF)) if transfer is bare_lf else \
            (lambda b: b.replace(LF, CR + LF))
        back, repaired, lost = {}, [], []
        for name, data in files:
            before = entry(name, data, fmt)
            after = transfer(before)
            if after == before or undo(after) == before:
                back[name] = data
            if after != before:
                (repaired if undo(after) == before else lost).append(name)
        self.assertTrue(repaired and lost, "the fixture has both kinds")
        r = self.extract("-xs", "-C", "target", "got.arc", timeout=120)
        self.assertEqual(r.status, 1)
        written = {}
        for name in os.listdir(as_bytes(self.target)):
            with open(os.path.join(as_bytes(self.target), name), "rb") as f:
                written[name] = f.read()
        why = r.stderr.decode("latin-1")
        for name, data in back.items():
            self.assertEqual(written.get(name), data, name.decode() + "\n" + why)
        for name, data in written.items():
            if back.get(name) != data:
                self.assertIn(b"(%s)" % name, r.stderr, "%s written without a message" % name)
        for name in repaired:
            self.assertEqual(r.stderr.count(b" (%s): repaired: " % name), 1, name)
        self.assertEqual(r.stderr.count(b": repaired: "), len(repaired))
        # In format 1 a repaired entry followed by damage counts as given
        # out damaged.
        counted = [name for name in repaired if b" (%s): the entry after it is damaged, " % name
                   not in r.stderr]
        if fmt == 2:
            self.assertEqual(counted, repaired)
        self.assertTrue(r.stderr.endswith(text(
            b"; %d entries repaired: the archive went through a text-mode transfer (%s)\n" % (
                len(counted), b"LF became CR LF" if transfer is bare_lf else
                b"CR LF became LF"))), why)


# ------------------------------------------------------------ cost

def fake_head(size):
    return b"\xd1" + b"fake".ljust(31, b"\0") + size.to_bytes(4, "little")


def slow_repair_archive(size, fmt):
    """Fake entry heads, each with CR LF pairs and lone LFs after it, over
    the first 45 in 100 bytes; then zeros; then one real entry and END_MARK.
    Every fake claims data that end, as the archive is and as either undo
    would read it, inside the zeros: trying each repair by reading what it
    claims would take time in proportion to the square of the size.  Only
    the first fake is met in sequence; the others are tried by the scan for
    repaired entries that follows, which finds none.  No fake's own
    checksum comes out right: the bytes of every fake block add up to an
    even number and the bytes before the checksum they all find to an odd
    one, while that checksum is 0."""
    real = entry(b"real", b"found", fmt)
    checksum = 2 if fmt == 2 else 0
    tail = len(real) + 1
    zeros_from = size * 45 // 100
    claimed_end = zeros_from + (size - tail - zeros_from) // 2   # where every fake ends
    out = bytearray(b"\xff\x00\x26%c" % fmt)
    while True:
        at = len(out)
        head = fake_head(claimed_end - checksum - (at + 36))
        block = head + CR + LF + LF + (CR + LF) * 5 + LF * 3 + b"\x00"
        if len(out) + len(block) + 1 > zeros_from:
            break
        if any(b in (0x0A, 0x0D, 0xD1) for b in head[1:]):
            out += b"\x00"
            continue
        block = bytearray(block)
        block[-1] = sum(block) % 2
        out += block
    out += bytes(zeros_from - len(out))
    out[len(out) - 1] = sum(out) % 2
    out += bytes(size - tail - len(out))
    out += real + b"\xed"
    assert len(out) == size
    return bytes(out)


class RepairCost(ExtractCase):
    """Trying repairs costs time in proportion to the archive's size, and
    memory stays bounded, whatever the entries claim."""

    def salvage_seconds(self, size, fmt):
        return best_salvage_seconds(self, slow_repair_archive(size, fmt),
                                    lambda r: self.assertNotIn(b"repaired", r.stderr))

    @skip_on_windows("the child's processor time is taken from POSIX resource usage")
    def test_slow_archive_grows_linearly(self):
        for fmt in (2, 1):
            with self.subTest(fmt=fmt):
                small = self.salvage_seconds(4 << 20, fmt)
                large = self.salvage_seconds(16 << 20, fmt)
                self.assertLessEqual(large, 4 * small + 0.05,
                                     "4 MiB: %.3f s, 16 MiB: %.3f s" % (small, large))

    @skip_on_windows("a sparse file and an address space limit")
    def test_memory_bounded_for_half_a_gibibyte(self):
        if harness.EMULATOR:
            self.skipTest("reads half a gibibyte three times")
        size = 512 << 20
        # The repaired entry is proved by its checksum and the mark after it.
        sent = every_lf(entry(b"notes.txt", b"one\ntwo\n")) + entry(b"next", b"x")
        tail = entry(b"tail", b"ok")
        with open(self.path("big.arc"), "wb") as f:
            f.write(b"\xff\x00\x26\x02" + sent + b"\x00")
            f.seek(size - len(tail) - 1)
            f.write(tail + b"\xed")
        zeros = 4 + len(sent)
        r = self.extract("-tsv", "big.arc", memory_limit=16 << 20, timeout=300)
        self.assertResult(r, lines(b"big.arc", [
            b"offset 4: entry 1 (notes.txt): " + repaired_line(2, "every_lf"),
            b"offset %d: byte 0x00 where an entry mark (0xd1) or the end mark (0xed) belongs"
            % zeros,
            b"offset %d: %d bytes skipped, up to offset %d" % (
                zeros, size - len(tail) - 1 - zeros, size - len(tail) - 1)]) +
            summary(b"big.arc", 2, 0, size - len(tail) - 1 - zeros, 1)[:-1] +
            b"; 1 entry repaired\n", 1, b"notes.txt: ok (repaired)\nnext: ok\ntail: ok\n")


if __name__ == "__main__":
    unittest.main()
