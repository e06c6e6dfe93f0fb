// Extraction (extract_mode in mode.h): each selected entry becomes one
// file directly in the target directory, through a temporary file that
// takes the entry's name only once the entry is complete and sound (or the
// pass gives it out damaged) and, unless --no-sync, its data are on stable
// storage.  Finished files wait in a batch, flushed together, then named
// in archive order.
#ifndef TESSEL_EXTRACT_H
#define TESSEL_EXTRACT_H

#include "reader.h"

// Opens the target directory (-C, or the current one).  Returns 1, or 0
// after reporting why not.
int extract_start(void);

// Ends the batch: its files are flushed and take their names.  For the
// moments when the run would otherwise wait with files unnamed, such as
// before a read from a pipe that has nothing in it yet.  A failed flush
// ends the run.
void extract_complete_batch(void);

// Calls `settled` each time a file given to the batch has taken its name
// or failed to (last_file_named in collision.h tells which name), in
// archive order.  Null stops it.
void extract_watch(void (*settled)(const reader_entry &e));

// Completes the run's extraction: every file has taken its name, and the
// names are on stable storage.  Returns 1, or 0 after reporting a failure.
int extract_finish(void);

#endif
