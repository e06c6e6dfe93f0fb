// The progress line of -t, -x and -p: whether the run shows one, and what
// it shows.  On a terminal it is one line on standard error, redrawn in
// place, cut to the terminal's width, and taken away before anything else
// is written there; with --progress and no terminal it is a plain line at
// most once a second.  Nothing is shown before the run has lasted a second.
#ifndef TESSEL_PROGRESS_H
#define TESSEL_PROGRESS_H

#include <cstdint>

// Starts the progress of an archive; for the first, also decides whether
// the run shows its progress, and starts the run's clock.  `size` is the
// archive's size from where the reading starts, when `known` (a regular
// file); for a pipe `known` is 0.
void progress_start(int known, uint64_t size);

// The archive about to be read is the `number`th (from 1) of `count`,
// which the line shows when there are several.
void progress_archive(uint64_t number, uint64_t count);

// The archive offset that the reading has reached.
void progress_reached(uint64_t offset);

// One more entry is done, and the reading has reached `offset`.
void progress_entry_done(uint64_t offset);

// The counts of salvage, shown after the others when -s is given: entries
// recovered, entries found damaged, bytes skipped, and the runs of
// unreadable bytes they were in.
void progress_salvage_counts(uint64_t recovered, uint64_t damaged, uint64_t skipped_bytes,
                             uint64_t runs);

// Takes the line off the terminal before a message goes to standard error
// (`for_output` 0), or a line to standard output (1: only when that is the
// same terminal), until progress_restore.
void progress_clear(int for_output);

// Draws the line again after what progress_clear made room for.
void progress_restore(void);

// Takes the line off for good at the end of the run.
void progress_end(void);

#endif
