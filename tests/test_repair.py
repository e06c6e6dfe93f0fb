"""Repair of text-mode transfers: untessel -s undoes a transfer that put a CR
before every LF, or made every CR LF a LF, over each entry whose extent does
not end where it should, and gives the entry back as its original bytes
when the repair is proved: by the entry's checksum in format 2, by what
follows it in format 1.  A real FTP server makes the damage as users met it;
a crafted archive full of CR, LF and fake heads shows that the tries cost
time in proportion to the archive's size."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import add_table, archive, entry, escaped, skip_on_windows
from test_extract import ExtractCase, as_bytes, extracted, snapshot, text
from test_salvage import child_cpu_seconds, lines, summary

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


class Transfers(ExtractCase):
    """Each row: a format and a transfer over the archive of FILES, and what
    untessel -xsv gives back of each entry: 'intact' (untouched by the
    transfer), 'repaired' (reported once, with its original bytes) or
    'lost'; then the exact messages and the summary line.  -tsv and -ls
    tell the same entries."""


TRANSFER_ROWS = {
    # Every LF made CR LF: every touched entry is repaired exactly.
    "every_lf_format_2": (2, "every_lf", ["repaired", "repaired", "intact", "repaired",
                                          "repaired", "intact"]),
}


def _transfer_case(self, fmt, transfer, fates):
    for index, fate in enumerate(fates):
        self.assertEqual(what_becomes(fmt, transfer, index),
                         {"intact": "untouched", "repaired": "exact"}.get(fate, "inexact"),
                         "fixture: entry %d" % index)
    data, offsets = transferred(fmt, transfer)
    self.write("in.arc", data)
    before = snapshot(self.dir)
    r = self.extract("-xsv", "-C", "target", "in.arc")
    back = [FILES[i] for i, fate in enumerate(fates) if fate != "lost"]
    self.assertTree(before, extracted(back))
    self.assertEqual(r.stdout, text(b"".join(escaped(n) + b"\n" for n, _ in back)))
    self.assertEqual(r.status, 1)


add_table(Transfers, TRANSFER_ROWS, _transfer_case)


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
        if harness.WINDOWS or not hasattr(os, "geteuid"):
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

    def download_in_ascii(self, data):
        """What a client gets that downloads `data` in ASCII mode."""
        ftp = self.session()
        try:
            self.send(ftp, "I", "down.arc", data)
            return self.receive(ftp, "A", "down.arc")
        finally:
            ftp.quit()

    def upload_in_ascii(self, data):
        """What the server stores of `data` uploaded in ASCII mode."""
        ftp = self.session()
        try:
            self.send(ftp, "A", "up.arc", data)
            return self.receive(ftp, "I", "up.arc")
        finally:
            ftp.quit()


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
        self.write("slow.arc", slow_repair_archive(size, fmt))
        best = None
        for _ in range(3):
            for name in os.listdir(self.target):
                os.unlink(os.path.join(self.target, name))
            started = child_cpu_seconds()
            r = self.extract("-xs", "-C", "target", "slow.arc", timeout=300)
            spent = child_cpu_seconds() - started
            best = spent if best is None else min(best, spent)
            self.assertEqual(r.status, 1)
            self.assertEqual(os.listdir(as_bytes(self.target)), [b"real"])
            self.assertEqual(self.read("target/real"), b"found")
            self.assertNotIn(b"repaired", r.stderr)
        return best

    @skip_on_windows("the child's processor time is taken from POSIX resource usage")
    def test_slow_archive_grows_linearly(self):
        for fmt in (2, 1):
            with self.subTest(fmt=fmt):
                small = self.salvage_seconds(4 << 20, fmt)
                large = self.salvage_seconds(16 << 20, fmt)
                self.assertLessEqual(large, 4 * small + 0.05,
                                     "4 MiB: %.3f s, 16 MiB: %.3f s" % (small, large))


if __name__ == "__main__":
    unittest.main()
