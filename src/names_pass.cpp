// The pass that reads every head before the archive is read for the mode:
// the names' code page is decided from all the names before the first one
// is printed or extracted.

#include "pass.h"

#include "detect.h"
#include "platform.h"

int count_names(int input)
{
    static reader r;
    reader_watch(nullptr, nullptr);
    reader_open_handle(&r, input);
    if (!r.seekable)
        return 0;
    // As far as the normal reading reaches; the pass that follows reports
    // what stops it.
    reader_entry e;
    if (reader_header(&r)) {
        while (reader_next(&r, &e) > 0) {
            detect_name(e.name, e.name_length);
            if (reader_end_entry(&r) < 0)
                break;
        }
    }
    return plat_seek_input(input, r.origin) ? 1 : -1;
}
