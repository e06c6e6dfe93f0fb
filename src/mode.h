// A mode: what untessel does with the entries of an archive (list them,
// test them, extract them, print them).  A pass over the archive (the
// normal reading, or salvage) tells the mode about each entry it gives
// out: its head, its data as they come, and how it ended.  The mode
// decides what to print or write; it knows nothing of how the pass found
// the entry, and the pass nothing of what the mode does with it.
#ifndef TESSEL_MODE_H
#define TESSEL_MODE_H

#include <cstddef>
#include <cstdint>

#include "reader.h"

// How an entry ended.
enum entry_state {
    ENTRY_LISTED,     // its data were not read
    ENTRY_SOUND,      // read whole, its checksum right (or format 1)
    ENTRY_DAMAGED,    // read whole, its checksum wrong
    ENTRY_TRUNCATED,  // the reading stopped inside it (the archive ends, a read error)
    ENTRY_LEFT_OUT,   // nothing proves where it ends: not given out
    ENTRY_REPAIRED,   // its bytes were restored, and what it says proves them
    ENTRY_WITHDRAWN,  // what was given of it is dropped without a word: the pass gives it
                      // again, repaired (never to a mode that writes as it reads)
};

// Why an entry was left out.
enum left_out_reason {
    LEFT_OUT_UNCONFIRMED,  // nothing trusted follows its extent: its size may be damaged
    LEFT_OUT_SIZE,         // it claims bytes past the archive's end, an entry lies inside them
};

// What the pass knows of how an entry ended.
struct entry_outcome {
    int state;           // an entry_state
    int give_out;        // damaged or truncated: the pass wants it written all the same
    int begun;           // the mode was told its head (begin) and its data
    int format;          // the archive's format, as read or as assumed
    int stored_read;     // its stored checksum was read (format 2)
    int compared;        // and compared with the sum of its bytes:
    uint32_t stored;     //   the stored one
    uint32_t computed;   //   and the sum
    int reason;          // ENTRY_LEFT_OUT: a left_out_reason
    uint64_t found;      // LEFT_OUT_SIZE: the entry found inside what it claims
    uint64_t available;  // ENTRY_TRUNCATED, given out: its data bytes that are there
    int repair;          // ENTRY_REPAIRED: the transfer undone, a repair_kind
};

struct mode {
    int reads_data;          // 0: the entries' data are passed over unread
    int writes_as_it_reads;  // the data go out before the entry's end is known
    // Prepares the output before the archive is read.  Returns 1, or 0
    // after reporting why not.
    int (*start)(void);
    // The archive's format is known, or assumed.  May be null.
    void (*format)(int version);
    // The entry is given out: its head.  Its data follow when reads_data.
    void (*begin)(const reader_entry &e);
    // A piece of the entry's data, valid until the call returns.
    void (*data)(const unsigned char *bytes, size_t count);
    // How the entry ended; told of every selected entry that was begun or
    // left out.  Returns 1 when its bytes went out whole or in part (a file
    // took its name, or its data were written).
    int (*end)(const reader_entry &e, const entry_outcome &o);
    // The reading is about to wait for input: what the mode holds back
    // goes out now.  May be null.
    void (*idle)(void);
    // An archive of the run was read, or could not be: what its entries
    // left to do is done before the next one is read.  May be null.
    void (*archive_done)(void);
    // Completes the output after the last archive was read.
    void (*finish)(void);
};

// An outcome with nothing known yet but the state and the format.
entry_outcome outcome_of(int state, int format);

// The modes.
extern const mode list_mode;
extern const mode test_mode;
extern const mode extract_mode;
extern const mode print_mode;
extern const mode encodings_mode;

// The message an entry's outcome calls for, when it is damaged or left
// out (a truncated entry's stop is the pass's to report); `written` is
// end's result.  Every mode reports through this, where its own lines
// want it.  Defined with the other messages, in report.cpp.
void report_outcome(const reader_entry &e, const entry_outcome &o, int written);

#endif
