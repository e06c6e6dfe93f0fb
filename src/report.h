// untessel's messages and lines: every word it writes to standard error,
// and its lines on standard output, go through here, which also keeps the
// count of faults that decides the exit status.
#ifndef TESSEL_REPORT_H
#define TESSEL_REPORT_H

#include <cstddef>
#include <cstdint>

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

// Flushes standard output, and reports its first failure once, counted.
void check_standard_output(void);

// For --help and --version: flushes standard output and ends the process,
// with status 1 if the output could not be written.
[[noreturn]] void finish_standard_output_and_exit(int status);

#endif
