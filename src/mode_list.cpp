// -l: one line per entry, its size and its name; the data are not read.

#include "mode.h"
#include "report.h"

namespace {

void list_begin(const reader_entry &e)
{
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    emit("%10lu  %s\n", static_cast<unsigned long>(e.size), name);
}

int list_end(const reader_entry &e, const entry_outcome &o)
{
    report_outcome(e, o, 0);
    return 0;
}

}  // namespace

const mode list_mode = {
    0,  // reads_data
    0,  // writes_as_it_reads
    nullptr, nullptr, list_begin, nullptr, list_end, nullptr, nullptr,
};
