// Extraction: temporary files, and the names they take.

#include "extract.h"

#include <cerrno>

#include "collision.h"
#include "command_line.h"
#include "names.h"
#include "platform.h"
#include "report.h"

extern const char extract_ident[];
const char extract_ident[] = "@(#)extract: 1.1 26/12/12";

namespace {

// Set by extract_entry_salvaged for the entry at hand: the reader's faults
// are the caller's to report, the file takes its name even when damaged
// (`anyway`), and whether it did (`named`).
int salvaged = 0;
int anyway = 0;
int named = 0;

// A file could not be written, most likely for want of room: whatever
// follows would fail the same way, so the run ends here, with the system
// error line for the file's path.
[[noreturn]] void write_failure(const reader_entry &e, int error_number)
{
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    if (settings.directory != nullptr)
        say("%s/%s: %s", settings.directory, name, plat_error_text(error_number));
    else
        say("%s: %s", name, plat_error_text(error_number));
    plat_exit(1);
}

// Reads the entry's data through the checksum and drops them.
int pass_over(reader *r)
{
    const unsigned char *data = nullptr;
    size_t count = 0;
    int got;
    while ((got = reader_data(r, &data, &count)) > 0) {
    }
    int end = got < 0 ? -1 : reader_end_entry(r);
    if (end == 0 && !salvaged)
        report_fault(*r);
    return end;
}

}  // namespace

int extract_start(void)
{
    const char *target = settings.directory != nullptr ? settings.directory : ".";
    if (!plat_open_directory(target)) {
        say("%s: %s", target, plat_error_text(errno));
        ++fault_count;
        return 0;
    }
    return 1;
}

int extract_entry(reader *r, const reader_entry &e)
{
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    if (!form.valid) {
        entry_fault(e, "not extracted: the name is not valid in %s", settings.encoding);
        return pass_over(r);
    }
    const char *refusal = name_refusal(form.bytes, form.length, plat_windows_names);
    if (refusal != nullptr) {
        entry_fault(e, "not extracted: the name %s", refusal);
        return pass_over(r);
    }
    int output = plat_create_temporary();
    if (output < 0)
        write_failure(e, errno);
    const unsigned char *data = nullptr;
    size_t count = 0;
    int got;
    while ((got = reader_data(r, &data, &count)) > 0) {
        if (!plat_write_all(output, data, count)) {
            int error_number = errno;
            plat_discard_temporary(output);
            write_failure(e, error_number);
        }
    }
    int end = got < 0 ? -1 : reader_end_entry(r);
    int keep = end > 0 || (anyway && (end == 0 || r->fault.kind == READER_TRUNCATED));
    if (!keep) {
        plat_discard_temporary(output);
        if (end == 0 && !salvaged)
            report_fault(*r);
        return end;
    }
    named = name_extracted_file(output, e, form);
    return end;
}

int extract_entry_salvaged(reader *r, const reader_entry &e, int write_anyway, int *was_named)
{
    salvaged = 1;
    anyway = write_anyway;
    named = 0;
    int end = extract_entry(r, e);
    *was_named = named;
    salvaged = anyway = named = 0;
    return end;
}

int extract_finish(void)
{
    return 1;
}
