// untessel: entry and run sequence of the program that lists, tests,
// extracts and prints archives, and the steps of each mode but extraction.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "extract.h"
#include "names.h"
#include "platform.h"
#include "progress.h"
#include "reader.h"
#include "report.h"

extern const char untessel_ident[];
const char untessel_ident[] = "@(#)untessel: 1.1 26/12/11";

namespace {

unsigned char *wanted_found = nullptr; // one flag per NAME: an entry had it

// -p writes the data through this stream, in binary.
plat_stream data_output;

// Where the output goes: the target directory for -x, standard output in
// binary for -p.  Returns 1, or 0 after reporting why not.
int open_output(void)
{
    if (settings.mode == MODE_PRINT)
        plat_standard_output(&data_output);
    if (settings.mode == MODE_EXTRACT)
        return extract_start();
    return 1;
}

// The flags of the NAMEs.  Returns 1, or 0 after a message when there is no
// memory for them.
int make_wanted_found(void)
{
    wanted_found = static_cast<unsigned char *>(
        std::calloc(static_cast<size_t>(settings.wanted_count) + 1, 1));
    if (wanted_found != nullptr)
        return 1;
    say("memory allocation failed");
    ++fault_count;
    return 0;
}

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

// Whether the entry is among those asked for; marks the NAMEs it matches.
bool selected(const reader_entry &e)
{
    if (settings.wanted_count == 0)
        return true;
    bool any = false;
    for (int i = 0; i < settings.wanted_count; ++i) {
        const char *wanted = settings.wanted[i];
        if (std::strlen(wanted) == e.name_length &&
            std::memcmp(wanted, e.name, e.name_length) == 0) {
            wanted_found[i] = 1;
            any = true;
        }
    }
    return any;
}

void list_entry(const reader_entry &e)
{
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    emit("%10lu  %s\n", static_cast<unsigned long>(e.size), name);
}

// The -v line of -t for one entry.
void tell_result(const reader &r, const reader_entry &e, bool sound)
{
    if (!settings.verbose)
        return;
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    if (!sound)
        emit("%s: FAILED\n", name);
    else if (r.version == 1)
        emit("%s: ok (format 1 has no checksums: structure only)\n", name);
    else
        emit("%s: ok\n", name);
}

// Reads the entry's data through the checksum and drops them.  Returns
// reader_end_entry's result, after reporting a wrong checksum.
int check_entry(reader *r)
{
    const unsigned char *data = nullptr;
    size_t count = 0;
    int got;
    while ((got = reader_data(r, &data, &count)) > 0) {
    }
    int end = got < 0 ? -1 : reader_end_entry(r);
    if (end == 0)
        report_fault(*r);
    return end;
}

int test_entry(reader *r, const reader_entry &e)
{
    int end = check_entry(r);
    tell_result(*r, e, end > 0 && !e.fill_fault);
    return end;
}

// The data go to standard output as they are read: a wrong checksum can
// only be told afterwards.  Returns reader_end_entry's result.
int print_entry(reader *r)
{
    const unsigned char *data = nullptr;
    size_t count = 0;
    int got;
    while ((got = reader_data(r, &data, &count)) > 0) {
        if (plat_write(&data_output, data, count) < count) {
            say("standard output: %s", plat_error_text(data_output.error_number));
            plat_exit(1);
        }
    }
    int end = got < 0 ? -1 : reader_end_entry(r);
    if (end == 0)
        report_fault(*r);
    return end;
}

// One entry, as the mode wants it.  Returns 0 to go on, -1 when the reading
// stopped.
int handle_entry(reader *r, const reader_entry &e)
{
    if (e.fill_fault)
        report_fill(e);
    if (!selected(e))
        return reader_end_entry(r) < 0 ? -1 : 0;
    int end;
    switch (settings.mode) {
    case MODE_LIST:
        list_entry(e);
        end = reader_end_entry(r);
        break;
    case MODE_TEST:
        end = test_entry(r, e);
        break;
    case MODE_EXTRACT:
        end = extract_entry(r, e);
        break;
    default:
        end = print_entry(r);
        break;
    }
    return end < 0 ? -1 : 0;
}

// Before the reading waits for input, extracted files waiting for their
// names take them: a slow pipe never holds them back.
void before_waiting(void)
{
    if (settings.mode == MODE_EXTRACT)
        extract_complete_batch();
}

// The whole pass: header, entries, end.  Faults are reported as found.
void read_archive(int input)
{
    static reader r;
    reader_watch(before_waiting, progress_reached);
    reader_open_handle(&r, input);
    progress_start(r.seekable, r.source_size);
    if (!reader_header(&r)) {
        report_fault(r);
        return;
    }
    reader_entry e;
    int got;
    while ((got = reader_next(&r, &e)) > 0) {
        if (handle_entry(&r, e) < 0) {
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

void report_names_not_found(void)
{
    for (int i = 0; i < settings.wanted_count; ++i) {
        if (!wanted_found[i])
            report_name_not_found(settings.wanted[i]);
    }
}

// Standard output must have taken every byte: its final flush is checked.
void finish_output(void)
{
    if (settings.mode == MODE_PRINT && !plat_close(&data_output) && output_error == 0)
        output_error = data_output.error_number;
    check_standard_output();
}

}  // namespace

int main(int argc, char **argv)
{
    plat_init();
    if (!parse_command_line(argc, argv)) {
        usage();
        plat_exit(1);
    }
    int input = make_wanted_found() && open_output() ? open_input() : -1;
    if (input >= 0) {
        read_archive(input);
        plat_close_read(input);
        if (settings.mode == MODE_EXTRACT)
            extract_finish();
        report_names_not_found();
    }
    progress_end();
    finish_output();
    plat_exit(fault_count != 0 ? 1 : 0);
}
