// Which entries a run selects: those that a NAME operand or an --include
// pattern selects (every entry when there is neither), but for those that
// an --exclude pattern leaves out; and the NAMEs and patterns that select
// nothing.
#ifndef TESSEL_SELECTION_H
#define TESSEL_SELECTION_H

#include "names.h"

// Prepares the selection of the run.  Returns 1, or 0 after a message
// (counted) when there is no memory for it.
int selection_start(void);

// A new archive: no NAME or pattern has selected an entry of it yet.
void selection_start_archive(void);

// Whether the entry whose name has this form is selected.  Marks the
// NAMEs and patterns that select it, left out or not.
bool selection_selects(const name_form &form);

// After an archive read on its own: reports each NAME and --include
// pattern that selected none of its entries; for a NAME that is the name
// of a file holding an archive, the message says that -A reads several.
void selection_end_archive(void);

// After the last of several archives: reports each NAME and --include
// pattern that selected no entry of any of them.
void selection_end_run(void);

#endif
