// --json: standard output carries one JSON document that describes the
// archive, its entries and its faults, while another mode does the work.
#ifndef TESSEL_MODE_JSON_H
#define TESSEL_MODE_JSON_H

#include "mode.h"

// The mode that does `work` (list_mode, test_mode or extract_mode) and
// describes each entry in the document instead of writing lines.
const mode &json_mode_over(const mode &work);

#endif
