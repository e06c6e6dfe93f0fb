// Which entries a run is about: those a NAME or pattern selects (all when
// none is given) and no --exclude pattern drops.
#ifndef TESSEL_SELECTION_H
#define TESSEL_SELECTION_H

#include "reader.h"

// Prepares the record of which NAMEs an entry had.  Returns 1, or 0 after
// a message (counted) when there is no memory for it.
int selection_start(void);

// Whether the entry is selected, by its name as the names' character set
// gives it.  A selected name that is not valid there is reported here,
// except by extraction, which says so with why the entry is not extracted.
bool entry_chosen(const reader_entry &e);

// From now on the name of every entry asked about goes to the code page
// detector (detect_name) too.
void selection_count_names(void);

// Reports each NAME that no entry had (counted).
void report_names_not_found(void);

#endif
