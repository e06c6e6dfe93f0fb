// untessel's messages and lines: every word it writes to standard error,
// and its lines on standard output, go through here, which also keeps the
// count of faults that decides the exit status.
#ifndef TESSEL_REPORT_H
#define TESSEL_REPORT_H

#include <cstddef>
#include <cstdint>

#include "detect.h"
#include "reader.h"

// Faults found and failures reported so far: any makes the status 1.
extern int fault_count;

// errno of the first failed write to standard output, or 0.
extern int output_error;

// A message on standard error after the program's name, not counted as a
// fault (usage errors count through their status).
void say(const char *format, ...);

// A fault of the archive: "untessel: ARCHIVE: " and the text; counted.
void fault(const char *format, ...);

// A fault of one entry that the reader did not find: "untessel: ARCHIVE:
// offset E: entry N (NAME): " and the text; counted.
void entry_fault(const reader_entry &e, const char *format, ...);

// Calls `observer` with the text of every fault reported from now on
// through fault, entry_fault and the messages built on them (the words
// after "untessel: ARCHIVE: ").  Null stops it.
void observe_faults(void (*observer)(const char *text));

// The words of the first fault of entry `number`, after its "offset E:
// entry N (NAME): ", when the latest entry fault was about it; else "".
const char *entry_fault_text(uint64_t number);

// The message for the fault the reader holds in r.fault; counted.
void report_fault(const reader &r);

// The message for a nonzero byte after an entry's name; counted.
void report_fill(const reader_entry &e);

// An entry whose extent nothing trusted confirms, so that its size may be
// damaged; `after` says what became of it.  `compared`: its checksum was
// compared, and found wrong.  Counted.
void report_unconfirmed(const reader_entry &e, int compared, uint32_t stored, uint32_t computed,
                        const char *after);

// A NAME that no entry had: escaped whole, however long; counted.
void report_name_not_found(const char *name);

// A line on standard output (-l, -v).  After the first failed write
// nothing more is written; the failure is reported by check_standard_output.
void emit(const char *format, ...);

// Writes an entry's name to `out` (room for NAME_SHOWN_SIZE) as messages
// and lines show it.
constexpr size_t NAME_SHOWN_SIZE = 16 * NAME_FIELD_SIZE + 1;
void show_name(const reader_entry &e, char *out);

// What the detection of the names' code page says before the names are
// used: "ARCHIVE: names read as CP866 (detected; -e chooses another)" or,
// undecided, which encodings the names may be in.  Not a fault.
void report_detection(const detect_decision &d);

// What it says at the end of a reading whose names could not wait for it
// (from a pipe): the encodings the names are most likely in.  Not a fault.
void report_detection_at_end(const detect_decision &d);

// The lines of -E: each encoding in which every name is valid, most likely
// first, with its chance and the first name that is not ASCII as it reads
// it.  Leaves names converted from the last one shown.
void show_encodings(const detect_decision &d);

// Flushes standard output, and reports its first failure once, counted.
void check_standard_output(void);

// For --help and --version: flushes standard output and ends the process,
// with status 1 if the output could not be written.
[[noreturn]] void finish_standard_output_and_exit(int status);

#endif
