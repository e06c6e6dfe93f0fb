// Salvage: finds what a damaged archive still holds.  It looks at the
// archive through the reader's input at any offset, so it needs an input
// that can seek (or memory), and decides which entries can be trusted and
// where reading can go on after damage.  It never prints: the run sequence
// reports what it decides.
//
// Checksums over any range cost a bounded amount of reading: the first time
// one is needed, one pass over the archive records the sum of its bytes
// modulo 65536 at every multiple of a fixed stride (at most 2^20 of them,
// 2 MiB), so that the sum of any range is two table entries and the bytes
// between each end and the checkpoint before it.
#ifndef TESSEL_SALVAGE_H
#define TESSEL_SALVAGE_H

#include <cstddef>
#include <cstdint>

#include "reader.h"

// What a salvage run has found so far: its summary line, and the figures a
// progress display may show.
struct salvage_counts {
    uint64_t intact;         // entries given out sound
    uint64_t damaged;        // entries given out although damaged
    uint64_t skipped_bytes;  // bytes in runs where no entry could be trusted
    uint64_t skipped_runs;   // how many such runs
    uint64_t faults;         // damage reported, of any kind: any makes the run a damaged one
};
extern salvage_counts salvage_totals;

// What to make of an entry whose head the reader has just read.
enum salvage_fate {
    SALVAGE_SOUND,        // its checksum is right, or in format 1 what follows confirms it
    SALVAGE_UNCHECKED,    // format 2, nothing compared yet: read it, then see
    SALVAGE_DAMAGED,      // checksum wrong, but a trusted end confirms its extent: give it out
    SALVAGE_UNCONFIRMED,  // nothing trusted follows its extent: its size may be damaged
    SALVAGE_SIZE,         // it claims bytes past the archive's end, and an entry lies inside them
    SALVAGE_TRUNCATED,    // the archive ends inside it, and no entry lies inside what it claims
};

// How soon the caller must know: before it reads the data (-x and -t read
// them and can decide afterwards), before it writes any of them (-p), or
// without reading them at all (-l, and entries not selected).
enum salvage_need { SALVAGE_AFTER_READING, SALVAGE_BEFORE_WRITING, SALVAGE_WITHOUT_READING };

struct salvage_verdict {
    int fate;            // a salvage_fate
    int proven;          // its extent is proved: by its checksum, or in format 1 by an
                         // entry after it whose own extent ends at a mark or at the end
    uint64_t end;        // offset right after its extent (data, and checksum in format 2)
    int compared;        // a checksum was compared:
    uint32_t stored;     //   the stored one
    uint32_t computed;   //   and the sum of the entry's bytes
    uint64_t found;      // SALVAGE_SIZE: the trusted entry inside what it claims
    uint64_t available;  // SALVAGE_TRUNCATED: its data bytes that are there
};

// Prepares salvage over the reader's input, right after reader_open_handle
// or reader_open_memory.  Returns 1, or 0 when the input cannot seek.
int salvage_start(reader *r);

// Judges the entry whose head the reader has just read, before its data
// (read nothing of them through the reader before).  Returns 1 with *v
// set, or -1 after a read error (r->fault).
int salvage_judge(reader *r, const reader_entry &e, int need, salvage_verdict *v);

// For an entry read whole whose checksum was wrong (r->fault holds it):
// SALVAGE_DAMAGED when a trusted end confirms its extent, else
// SALVAGE_UNCONFIRMED.  Returns 1, or -1 after a read error (r->fault).
int salvage_after_mismatch(reader *r, const reader_entry &e, salvage_verdict *v);

// Judges again, by its checksum, a format 2 entry that was passed
// unchecked: SALVAGE_SOUND, SALVAGE_DAMAGED or SALVAGE_UNCONFIRMED.
// Returns 1, or -1 after a read error (r->fault).
int salvage_recheck(reader *r, const reader_entry &e, salvage_verdict *v);

// Finds the first entry at or after `from` that format `version` trusts.
// Returns 1 with *found set, 0 when there is none (*found is the archive's
// length), -1 after a read error (r->fault).
int salvage_find(reader *r, uint64_t from, int version, uint64_t *found);

// Finds the first archive header (signature and version byte 1 or 2) that
// begins in [from, to).  Returns 1 with *found and *version set, 0 when
// there is none, -1 after a read error (r->fault).
int salvage_find_archive(reader *r, uint64_t from, uint64_t to, uint64_t *found, int *version);

// The version of an archive header at `offset`: 1 or 2, 0 when none is
// there, -1 after a read error (r->fault).
int salvage_header_at(reader *r, uint64_t offset);

// For an archive whose header is damaged: finds the first entry proved by
// its checksum (format 2), else the first that format 1 trusts.  Returns 1
// with *found and *version set, 0 when there is neither, -1 after a read
// error (r->fault).
int salvage_find_format(reader *r, uint64_t *found, int *version);

// The archive's length.
uint64_t salvage_size(void);

// Whether the END_MARK at `offset` ends the archive: nothing follows it,
// 0x00 alone up to the end, or the header of a second archive.  Returns 1
// or 0, -1 after a read error (r->fault).
int salvage_end_mark_ends(reader *r, uint64_t offset);

// Copies `count` bytes of the archive from `offset` (all inside it), for
// modules that look at the archive as salvage does.  Returns 1, or -1 after
// a read error (the reader's fault tells of it).
int salvage_read(uint64_t offset, unsigned char *buffer, size_t count);

#endif
