// -p: the entries' data go to standard output as they are read, so a wrong
// checksum can only be told afterwards.

#include "mode.h"
#include "platform.h"
#include "report.h"

namespace {

// The data go out through this stream, in binary.
plat_stream data_output;

int print_start(void)
{
    plat_standard_output(&data_output);
    return 1;
}

void print_begin(const reader_entry &)
{
}

// Standard output that takes no more ends the run: whatever follows would
// be lost the same way.
void print_data(const unsigned char *bytes, size_t count)
{
    if (plat_write(&data_output, bytes, count) < count) {
        say("standard output: %s", plat_error_text(data_output.error_number));
        plat_exit(1);
    }
}

int print_end(const reader_entry &e, const entry_outcome &o)
{
    report_outcome(e, o, o.begun);
    return o.begun;
}

// Standard output must have taken every byte: its final flush is checked.
void print_finish(void)
{
    if (!plat_close(&data_output) && output_error == 0)
        output_error = data_output.error_number;
}

}  // namespace

const mode print_mode = {
    1,  // reads_data
    1,  // writes_as_it_reads
    print_start, nullptr, print_begin, print_data, print_end, nullptr, print_finish,
};
