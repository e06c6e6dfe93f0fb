// untessel: lists, tests, extracts and prints archives.  The run sequence:
// read the command line, open the output and the archive, read it with
// the pass the command line chose, giving its entries to the mode it
// chose, then report and exit.

#include <cerrno>
#include <cstring>

#include "command_line.h"
#include "detect.h"
#include "names.h"
#include "mode.h"
#include "mode_json.h"
#include "pass.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "selection.h"

extern const char untessel_ident[];
const char untessel_ident[] = "@(#)untessel: 1.2 26/12/13";

namespace {

const mode &work_of_run(void)
{
    switch (settings.mode) {
    case MODE_LIST:
        return list_mode;
    case MODE_TEST:
        return test_mode;
    case MODE_EXTRACT:
        return extract_mode;
    case MODE_ENCODINGS:
        return encodings_mode;
    default:
        return print_mode;
    }
}

const mode &mode_of_run(void)
{
    return settings.json ? json_mode_over(work_of_run()) : work_of_run();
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
    if (input < 0)
        fault("%s", plat_error_text(errno));
    return input;
}

// The names' code page is found as the pass reads them (a pipe, -E).
bool counting_as_read = false;

// Without -e, the names' code page: decided from every head before the
// archive is read for the mode, where the input can be read twice; else
// counted as the pass reads the names, which stay as stored.  Returns 1,
// or 0 after reporting that the input could not be read again.
int find_code_page(int input)
{
    if (!settings.detect)
        return 1;
    detect_start();
    int counted = settings.mode == MODE_ENCODINGS ? 0 : count_names(input);
    if (counted < 0) {
        fault("%s", plat_error_text(errno));
        return 0;
    }
    if (counted == 0) {
        selection_count_names();
        counting_as_read = true;
        return 1;
    }
    detect_decision d;
    const char *found = names_detect(&d);
    if (found != nullptr) {
        settings.encoding = found;
        take_words_in_utf8();
    }
    report_detection(d);
    return 1;
}

// From a pipe, what the names most likely were, once they are all read.
void report_code_page_at_end(void)
{
    if (!counting_as_read || settings.mode == MODE_ENCODINGS)
        return;
    detect_decision d;
    detect_decide(&d);
    report_detection_at_end(d);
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
    if (input >= 0 && find_code_page(input)) {
        read_with_pass(input, m);
        plat_close_read(input);
        close_output(m);
        report_names_not_found();
        report_code_page_at_end();
    }
    progress_end();
    check_standard_output();
    if (settings.salvage)
        report_salvage_summary();
    plat_exit(fault_count != 0 ? 1 : 0);
}
