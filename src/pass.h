// The passes over an archive: the normal reading, which stops at the first
// damage that hides what follows, and salvage, which reads on past it.
// Each gives the selected entries to a mode and reports the archive's
// faults as it finds them.
#ifndef TESSEL_PASS_H
#define TESSEL_PASS_H

#include "mode.h"
#include "reader.h"

// Reads the archive from `input` in one forward pass: header, entries, end.
void read_archive(int input, const mode &m);

// Reads the archive from `input` as read_archive does until damage is
// found, then on past it, giving out every entry it can trust.
void salvage_archive(int input, const mode &m);

// Gives the name of every entry that the normal reading reaches to the
// detector (detect_name), reading only the heads, without a word about
// faults; then moves the input back to where the archive starts.  Returns
// 1, 0 when the input cannot seek (nothing was read), or -1 when it could
// not be moved back (errno).
int count_names(int input);

// The last line of a salvage run that found damage; nothing otherwise.
void report_salvage_summary(void);

// What both passes share.

// Starts a pass over `input` for `m`, its progress shown as it goes.
void start_pass(reader *r, int input, const mode &m);

// Gives the entry the reader has just read to the mode: its head, then,
// when the mode reads them, its data.  Returns reader_end_entry's result:
// 1 sound, 0 a wrong checksum, -1 the reading stopped (r->fault).
int give_entry(reader *r, const reader_entry &e, const mode &m);

// Adds to `o` the checksum the reader's latest reader_end_entry read, and
// the sum it compared it with.
void note_checksum(const reader &r, entry_outcome *o);

#endif
