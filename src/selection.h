// Which entries a run is about: those a NAME or an --include pattern
// selects (all when there is neither) and no --exclude pattern drops; and
// the NAMEs and patterns that select nothing.
#ifndef TESSEL_SELECTION_H
#define TESSEL_SELECTION_H

#include "reader.h"

// Prepares the record of which NAMEs and patterns an entry had.  Returns
// 1, or 0 after a message (counted) when there is no memory for it.
int selection_start(void);

// A new archive: no NAME or pattern has selected an entry of it yet, and
// its names go to no detector.
void selection_start_archive(void);

// From now on the name of every entry asked about goes to the code page
// detector (detect_name) too.
void selection_count_names(void);

// Whether the entry is selected, by its name as the names' character set
// gives it.  A selected name that is not valid there is reported here,
// except by extraction, which says so with why the entry is not extracted.
bool entry_chosen(const reader_entry &e);

// After an archive read on its own: reports each NAME and --include
// pattern that no entry had (counted); for a NAME that is the name of a
// file holding an archive, the message says that -A reads several.
void report_names_not_found(void);

// After the last of several archives: reports each NAME and --include
// pattern that no entry of any of them had (counted).
void report_names_not_found_anywhere(void);

#endif
