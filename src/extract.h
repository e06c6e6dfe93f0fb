// Extraction: each selected entry becomes one file directly in the target
// directory, through a temporary file that takes the entry's name only
// once the entry is complete and sound and, unless --no-sync, its data are
// on stable storage.  Finished files wait in a batch, flushed together,
// then named in archive order.
#ifndef TESSEL_EXTRACT_H
#define TESSEL_EXTRACT_H

#include "reader.h"

// Opens the target directory (-C, or the current one), once for the run.
// Returns 1, or 0 after reporting why not.
int extract_start(void);

// -d: the files of the archive about to be read go into the directory
// `name` inside the target, made when missing, once the first of them is
// made.  A name that the rules for entries' names refuse, or that
// something other than a directory has, is a fault of the archive, which
// is then skipped (report_archive_as).  Returns 1, or 0 after reporting
// that the name is refused.
int extract_into_folder(const char *name);

// Extracts the entry whose head the reader has just read: its data, then
// its checksum.  Returns reader_end_entry's result (1 sound, 0 a wrong
// checksum, reported, -1 the reading stopped).  A file that cannot be
// written, or a failed flush, ends the run.
int extract_entry(reader *r, const reader_entry &e);

// For salvage: extracts the entry as extract_entry does, except that the
// reader's faults are left to the caller to report, and with `anyway` the
// file takes its name even when its checksum is wrong or the archive ends
// inside its data (what is there is written).  *named tells whether a file
// took the entry's name: a damaged one is flushed and named at once, a
// sound one takes its name with its batch and counts as named.  Returns reader_end_entry's result, or -1 when
// the data were cut short.
int extract_entry_salvaged(reader *r, const reader_entry &e, int anyway, int *named);

// Ends the batch: its files are flushed and take their names.  For the
// moments when the run would otherwise wait with files unnamed, such as
// before a read from a pipe that has nothing in it yet.  A failed flush
// ends the run.
void extract_complete_batch(void);

// Completes the extraction of an archive: every file has taken its name,
// and the names are on stable storage.  Returns 1, or 0 after reporting a
// failure.
int extract_finish(void);

#endif
