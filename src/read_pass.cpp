// The normal reading: one forward pass that gives out each selected entry
// and stops at the first damage that hides what follows.

#include "pass.h"
#include "progress.h"
#include "report.h"
#include "selection.h"

namespace {

// How an entry read in sequence ended, from reader_end_entry's result.
entry_outcome outcome_of_reading(const reader &r, const mode &m, int end)
{
    entry_outcome o = outcome_of(ENTRY_TRUNCATED, r.version);
    o.begun = 1;
    note_checksum(r, &o);
    // An empty entry's checksum is compared even when its data were not
    // read; the listing does not judge it.
    if (end >= 0 && !m.reads_data) {
        o.state = ENTRY_LISTED;
    } else if (end > 0) {
        o.state = ENTRY_SOUND;
    } else if (end == 0) {
        o.state = ENTRY_DAMAGED;
        o.stored_read = 1;
        o.compared = 1;
        o.stored = r.fault.found;
        o.computed = r.fault.computed;
    }
    return o;
}

// One entry, given to the mode when selected.  Returns 0 to go on, -1
// when the reading stopped.
int handle_entry(reader *r, const reader_entry &e, const mode &m)
{
    if (e.fill_fault)
        report_fill(e);
    if (!entry_chosen(e))
        return reader_end_entry(r) < 0 ? -1 : 0;
    int end = give_entry(r, e, m);
    m.end(e, outcome_of_reading(*r, m, end));
    return end < 0 ? -1 : 0;
}

}  // namespace

void read_archive(int input, const mode &m)
{
    static reader r;
    start_pass(&r, input, m);
    if (!reader_header(&r)) {
        report_fault(r);
        return;
    }
    if (m.format != nullptr)
        m.format(r.version);
    reader_entry e;
    int got;
    while ((got = reader_next(&r, &e)) > 0) {
        if (handle_entry(&r, e, m) < 0) {
            report_fault(r);
            return;
        }
        progress_entry_done(r.position);
        if (output_error != 0)
            return;
    }
    if (got < 0) {
        // A head that stops the reading may have a nonzero fill byte too,
        // which handle_entry never saw.
        if (e.fill_fault)
            report_fill(e);
        report_fault(r);
    }
}
