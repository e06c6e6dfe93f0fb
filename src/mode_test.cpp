// -t: every entry is read through its checksum, and nothing is written but
// the -v line that says how it ended.

#include "command_line.h"
#include "mode.h"
#include "report.h"

namespace {

void test_begin(const reader_entry &)
{
}

void test_data(const unsigned char *, size_t)
{
}

// The -v line for one entry.
void tell_result(const reader_entry &e, const entry_outcome &o)
{
    if (!settings.verbose)
        return;
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    bool sound = (o.state == ENTRY_SOUND || o.state == ENTRY_REPAIRED) && !e.fill_fault;
    if (!sound)
        emit("%s: FAILED\n", name);
    else if (o.state == ENTRY_REPAIRED)
        emit("%s: ok (repaired)\n", name);
    else if (o.format == 1)
        emit("%s: ok (format 1 has no checksums: structure only)\n", name);
    else
        emit("%s: ok\n", name);
}

// A fault that stopped the reading inside the entry is reported after its
// line, by the pass; any other fault of the entry before it.
int test_end(const reader_entry &e, const entry_outcome &o)
{
    if (o.state == ENTRY_WITHDRAWN)
        return 0;
    if (o.state != ENTRY_TRUNCATED)
        report_outcome(e, o, 0);
    tell_result(e, o);
    return 0;
}

}  // namespace

const mode test_mode = {
    1,  // reads_data
    0,  // writes_as_it_reads
    nullptr, nullptr, test_begin, test_data, test_end, nullptr, nullptr, nullptr,
};
