// Collisions: what -x does when the name of a finished file is taken, by
// what is in the target or by an earlier entry of the same archive.  The
// policy (settings.collision) is applied as the file takes its name.
#ifndef TESSEL_COLLISION_H
#define TESSEL_COLLISION_H

#include "names.h"
#include "reader.h"

// Gives the finished temporary file `handle` of entry `e` the name of
// `form` (a name the rules allow) as the policy wants: refused, replacing,
// skipped or, with -r, the first free numbered name.  Writes the entry's -v
// line, or reports why it was not extracted.  The temporary file is gone
// afterwards either way.  Returns 1 when the file was named, or skipped as
// -n wants; 0 after reporting a fault.
int name_extracted_file(int handle, const reader_entry &e, const name_form &form);

// Room for a numbered name: a name's form, "-" and up to 20 digits.
constexpr size_t NUMBERED_SIZE = FORM_SIZE + 24;

// The name the file of the latest name_extracted_file took (`length` 0
// when it took none: refused, or skipped).
struct file_named {
    unsigned char name[NUMBERED_SIZE];
    size_t length;
};
const file_named &last_file_named(void);

#endif
