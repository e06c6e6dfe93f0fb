#!/usr/bin/env python3
"""How well untessel finds the code page of names, beside uchardet, on the
same archives in the same run.

The archives are those of tests/name_corpus.py: file names written by hand
in the languages whose code pages untessel detects, in each code page that
served the language, 1 to 16 names an archive, some plain ASCII names mixed
in.  Both sets are measured: MAIN, which the detector was tuned on, and
HELD_OUT, other words, which it never saw while it was tuned.

untessel lists each archive without -e (in the C locale): the note on
standard error names the code page it read the names in, or says it is
not sure.  uchardet reads the same names, one a line.  An archive is
right when the code page chosen reads every name as it was written, wrong
when it reads them otherwise, undecided when none is chosen.

    bench/detect.py --untessel build/untessel [--per-size N]
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import name_corpus  # noqa: E402
from harness import archive, entry  # noqa: E402

NOTE = re.compile(rb"^untessel: [^\n]*: names read as ([A-Z0-9_-]+) \(detected; -e chooses another\)$",
                  re.M)
# uchardet's names for the code pages, as Python's codecs know them.
UCHARDET_CODECS = {"WINDOWS-1250": "cp1250", "WINDOWS-1251": "cp1251", "WINDOWS-1252": "cp1252",
                   "IBM866": "cp866", "IBM852": "cp852", "ISO-8859-1": "latin-1",
                   "ISO-8859-15": "iso8859-15", "SHIFT_JIS": "shift_jis", "CP932": "cp932",
                   "ASCII": "ascii", "UTF-8": "utf-8", "IBM437": "cp437", "IBM850": "cp850"}
# The code pages uchardet can name at all.
UCHARDET_KNOWS = {"CP1250", "CP1251", "CP1252", "CP866", "CP852", "ISO-8859-1", "ISO-8859-15",
                  "SHIFT_JIS", "CP932"}
RIGHT, WRONG, UNDECIDED = range(3)


def untessel_verdicts(untessel, archives, scratch):
    verdicts = []
    path = os.path.join(scratch, "a.arc")
    env = dict(os.environ, LC_ALL="C")
    for _, _, names, texts in archives:
        with open(path, "wb") as f:
            f.write(archive([entry(n, b"") for n in names]))
        r = subprocess.run([untessel, "-l", path], capture_output=True, env=env)
        found = NOTE.search(r.stderr)
        if found is None:
            verdicts.append(UNDECIDED)
        else:
            chosen = found.group(1).decode()
            verdicts.append(RIGHT if name_corpus.decodes_right(chosen, names, texts) else WRONG)
    return verdicts


def uchardet_verdicts(archives, scratch):
    paths = []
    for i, (_, _, names, _) in enumerate(archives):
        path = os.path.join(scratch, "u%05d.txt" % i)
        with open(path, "wb") as f:
            f.write(b"\n".join(names) + b"\n")
        paths.append(path)
    answers = []
    for start in range(0, len(paths), 500):
        out = subprocess.run(["uchardet"] + paths[start:start + 500], capture_output=True,
                             check=True).stdout.decode()
        answers += [line.rsplit(": ", 1)[-1].strip() for line in out.splitlines()]
    verdicts = []
    for (_, _, names, texts), answer in zip(archives, answers):
        codec = UCHARDET_CODECS.get(answer.upper())
        if codec is None:
            verdicts.append(UNDECIDED if answer.lower() in ("unknown", "") else WRONG)
            continue
        try:
            right = [n.decode(codec) for n in names] == texts
        except (UnicodeDecodeError, LookupError):
            right = False
        verdicts.append(RIGHT if right else WRONG)
    return verdicts


def percent(counts):
    total = sum(counts)
    return "%5.1f %5.1f %5.1f" % tuple(100.0 * c / total for c in counts)


def report(title, archives, ours, theirs):
    print(title)
    print("  %-12s %5s  %-19s  %-19s" % ("code page", "names", "untessel % r/w/u", "uchardet % r/w/u"))
    cells = collections.defaultdict(lambda: [[0, 0, 0], [0, 0, 0]])
    for (encoding, size, _, _), a, b in zip(archives, ours, theirs):
        for key in ((encoding, size), (encoding, "all"), ("all", size), ("all", "all")):
            cells[key][0][a] += 1
            cells[key][1][b] += 1
    pages = sorted({e for e, _, _, _ in archives}) + ["all"]
    beaten = []
    for page in pages:
        for size in list(name_corpus.SIZES) + ["all"]:
            if (page, size) not in cells:
                continue
            mine, other = cells[(page, size)]
            print("  %-12s %5s  %s    %s" % (page, size, percent(mine), percent(other)))
        mine, other = cells[(page, "all")]
        if page in UCHARDET_KNOWS and mine[RIGHT] <= other[RIGHT]:
            beaten.append(page)
    total, _ = cells[("all", "all")]
    one, _ = cells[("all", 1)]
    n = sum(total)
    print("  targets: right %.1f %% (>= 97), one-name right %.1f %% (>= 90), wrong %.2f %% (<= 1); "
          "uchardet beaten on every code page it knows: %s" %
          (100.0 * total[RIGHT] / n, 100.0 * one[RIGHT] / sum(one), 100.0 * total[WRONG] / n,
           "yes" if not beaten else "NO (" + ", ".join(beaten) + ")"))
    return (total[RIGHT] >= 0.97 * n and one[RIGHT] >= 0.90 * sum(one) and
            total[WRONG] <= 0.01 * n and not beaten)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--untessel", required=True)
    p.add_argument("--per-size", type=int, default=20,
                   help="archives of each size for each language and code page (default 20)")
    args = p.parse_args()
    if shutil.which("uchardet") is None:
        sys.exit("detect: uchardet is not installed (Debian package: uchardet)")
    scratch = tempfile.mkdtemp(prefix="tessel-detect-")
    met = True
    try:
        for title, table, seed in (("MAIN (tuned on)", name_corpus.MAIN, 1),
                                   ("HELD_OUT (never tuned on)", name_corpus.HELD_OUT, 7)):
            archives = list(name_corpus.archives(table, seed=seed, per_size=args.per_size))
            ours = untessel_verdicts(os.path.abspath(args.untessel), archives, scratch)
            theirs = uchardet_verdicts(archives, scratch)
            met = report("%s: %d archives" % (title, len(archives)), archives, ours, theirs) and met
            print()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("targets:", "met" if met else "MISSED")


if __name__ == "__main__":
    main()
