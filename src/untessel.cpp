// untessel: lists, tests, extracts and prints archives.  The run sequence:
// read the command line, open the output and the archive, read it with
// the pass the command line chose, giving its entries to the mode it
// chose, then report and exit.

#include <cerrno>
#include <cstring>

#include "command_line.h"
#include "mode.h"
#include "pass.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "selection.h"

extern const char untessel_ident[];
const char untessel_ident[] = "@(#)untessel: 1.2 26/12/13";

namespace {

const mode &mode_of_run(void)
{
    switch (settings.mode) {
    case MODE_LIST:
        return list_mode;
    case MODE_TEST:
        return test_mode;
    case MODE_EXTRACT:
        return extract_mode;
    default:
        return print_mode;
    }
}

// Where the output goes: the target directory for -x, standard output for
// -p.  Returns 1, or 0 after reporting why not.
int open_output(const mode &m)
{
    return m.start == nullptr || m.start();
}

// Returns the platform input handle, or -1 after reporting why not.
int open_input(void)
{
    if (std::strcmp(settings.archive_path, "-") == 0)
        return plat_standard_input();
    int input = plat_open_archive(settings.archive_path);
    if (input < 0) {
        say("%s: %s", settings.archive_path, plat_error_text(errno));
        ++fault_count;
    }
    return input;
}

void read_with_pass(int input, const mode &m)
{
    if (settings.salvage)
        salvage_archive(input, m);
    else
        read_archive(input, m);
}

void close_output(const mode &m)
{
    if (m.finish != nullptr)
        m.finish();
}

}  // namespace

int main(int argc, char **argv)
{
    plat_init();
    if (!parse_command_line(argc, argv)) {
        usage();
        plat_exit(1);
    }
    const mode &m = mode_of_run();
    int input = selection_start() && open_output(m) ? open_input() : -1;
    if (input >= 0) {
        read_with_pass(input, m);
        plat_close_read(input);
        close_output(m);
        report_names_not_found();
    }
    progress_end();
    check_standard_output();
    if (settings.salvage)
        report_salvage_summary();
    plat_exit(fault_count != 0 ? 1 : 0);
}
