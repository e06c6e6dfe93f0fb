// -E: nothing for each entry; at the end, the encodings the names may be in.

#include "detect.h"
#include "mode.h"
#include "names.h"
#include "report.h"

namespace {

void encodings_begin(const reader_entry &)
{
}

int encodings_end(const reader_entry &e, const entry_outcome &o)
{
    report_outcome(e, o, 0);
    return 0;
}

void encodings_finish(void)
{
    detect_decision d;
    detect_decide(&d);
    show_encodings(d);
}

}  // namespace

const mode encodings_mode = {
    0,  // reads_data
    0,  // writes_as_it_reads
    nullptr, nullptr, encodings_begin, nullptr, encodings_end, nullptr, encodings_finish,
};
