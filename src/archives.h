// The archives of a run: the archive operands, with each one that is a
// pattern replaced by the names it matches in its directory, and what -d
// names each one's directory.
#ifndef TESSEL_ARCHIVES_H
#define TESSEL_ARCHIVES_H

#include <cstddef>

// Finds the archives that the operands of the command line name, in their
// order.  An operand whose last component holds *, ? or [, and that no
// file has exactly as its name, is matched against the names in its
// directory (patterns.h), and stands for those it matches, in byte order.
// A pattern that matches nothing, or whose directory cannot be read, is a
// fault that says so.  Returns 1, or 0 after a message when memory ran out.
int archives_find(void);

// How many archives were found.
size_t archive_count(void);

// Whether the run reads several archives: more than one was found (by -A
// or a pattern).
int archives_several(void);

// The path of archive `i` as the system opens it ("-": standard input).
const char *archive_path(size_t i);

// How messages name archive `i`: the operand as given; for a name that a
// pattern matched, the operand's directory and the name, printed as
// stored names are.
const char *archive_label(size_t i);

// The name -d gives the directory of archive `i`: the last component of
// its path without its last extension (a leading dot starts none), so
// that old/DISK1.ARC gives DISK1.
const char *archive_folder(size_t i);

// Whether `path` names a regular file that begins with an archive's
// signature.
int holds_archive(const char *path);

#endif
