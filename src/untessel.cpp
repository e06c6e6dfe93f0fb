// untessel: lists, tests, extracts and prints archives.  The run sequence:
// read the command line, find the archives, open the output, read each
// archive with the pass the command line chose, giving its entries to the
// mode it chose, then report and exit.

#include <cerrno>
#include <cstring>

#include "archives.h"
#include "command_line.h"
#include "detect.h"
#include "extract.h"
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
int open_input(const char *path)
{
    if (std::strcmp(path, "-") == 0)
        return plat_standard_input();
    int input = plat_open_archive(path);
    if (input < 0) {
        fault("%s", plat_error_text(errno));
        report_archive_as(ARCHIVE_UNREADABLE);
    }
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
    // Each archive's names are found anew: archives come from anywhere.
    settings.encoding = nullptr;
    names_start(nullptr);
    names_detected_confidence = -1;
    counting_as_read = false;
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

// Whether the mode writes lines about entries to standard output, which
// an archive: line then goes before when there are several archives.
bool writes_lines(void)
{
    if (settings.json || settings.mode == MODE_PRINT)
        return false;
    if (settings.mode == MODE_TEST || settings.mode == MODE_EXTRACT)
        return settings.verbose;
    return true;
}

// Archive `i`: opened, read and closed, its faults reported under its
// name.  Returns whether it was read.
bool read_one_archive(size_t i, const mode &m)
{
    report_start_archive(archive_label(i));
    progress_archive(i + 1, archive_count());
    selection_start_archive();
    if (archives_several() && writes_lines())
        report_archive_line();
    int input = open_input(archive_path(i));
    bool read = input >= 0 && (!settings.folders || extract_into_folder(archive_folder(i))) &&
                find_code_page(input);
    if (read)
        read_with_pass(input, m);
    if (input >= 0)
        plat_close_read(input);
    if (m.archive_done != nullptr)
        m.archive_done();
    if (read && archives_several()) {
        report_code_page_at_end();
        if (settings.salvage)
            report_salvage_summary();
    }
    report_end_archive();
    return read;
}

// Each archive in turn, with the same mode and switches; a fault of one
// does not keep the next from being read, but standard output failing
// ends the run.  What the NAMEs selected is told at the end.
void read_archives(const mode &m)
{
    bool read = false;
    for (size_t i = 0; i < archive_count() && output_error == 0; ++i)
        read = read_one_archive(i, m);
    close_output(m);
    if (archives_several()) {
        report_names_not_found_anywhere();
    } else if (read) {
        report_names_not_found();
        report_code_page_at_end();
    }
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
    if (archives_find() && selection_start() && open_output(m))
        read_archives(m);
    progress_end();
    check_standard_output();
    if (settings.salvage && !archives_several())
        report_salvage_summary();
    if (archives_several())
        report_archives_summary();
    plat_exit(fault_count != 0 ? 1 : 0);
}
