// Collisions: the policies of -o, -n and -r as a file takes its name.

#include "collision.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "command_line.h"
#include "platform.h"
#include "report.h"

extern const char collision_ident[];
const char collision_ident[] = "@(#)collision: 1.1 26/12/13";

namespace {

// For each name that -r has numbered, the number its next copy tries
// first: the names below it are taken already, so however many entries
// share a name, each tries about two names, not one per copy before it.
std::unordered_map<std::string, unsigned long> next_number;

file_named last_named;

void note_named(const unsigned char *name, size_t length)
{
    if (length >= sizeof last_named.name)
        length = sizeof last_named.name - 1;
    std::memcpy(last_named.name, name, length);
    last_named.name[length] = 0;
    last_named.length = length;
}

// Why a complete file could not take its name.
void report_naming_failure(const reader_entry &e, int error_number)
{
    if (error_number == EEXIST)
        entry_fault(e, "not extracted: the name is taken (-o replaces what is not a directory)");
    else if (error_number == EISDIR)
        entry_fault(e, "not extracted: a directory of that name exists");
    else
        entry_fault(e, "not extracted: %s", plat_error_text(error_number));
}

// The -v line of a file that took its own name.
void tell_named(const name_form &form)
{
    if (!settings.verbose)
        return;
    char name[4 * FORM_SIZE];
    show_form(form, name);
    emit("%s\n", name);
}

// -r: the first free name of NAME-1, NAME-2 ... for a file whose own name
// is taken.
int name_numbered(int handle, const reader_entry &e, const name_form &form)
{
    unsigned long &next = next_number[std::string(reinterpret_cast<const char *>(form.bytes),
                                                  form.length)];
    if (next == 0)
        next = 1;
    unsigned char other[NUMBERED_SIZE];
    size_t length = 0;
    for (;; ++next) {
        // Only "-" and digits are added, and never where they could make
        // a name the rules refuse; the check costs nothing.
        if (!numbered_name(form.bytes, form.length, next, other, sizeof other, &length) ||
            name_refusal(other, length, plat_windows_names) != nullptr) {
            plat_discard_temporary(handle);
            entry_fault(e, "not extracted: the name is taken, and no numbered name is free");
            return 0;
        }
        if (plat_name_temporary(handle, reinterpret_cast<const char *>(other), PLAT_NAME_TRY))
            break;
        if (errno != EEXIST) {
            report_naming_failure(e, errno);
            return 0;
        }
    }
    ++next;
    note_named(other, length);
    if (settings.verbose) {
        char name[4 * FORM_SIZE];
        char renamed[4 * NUMBERED_SIZE];
        show_form(form, name);
        show_text(other, length, renamed);
        emit("%s -> %s\n", name, renamed);
    }
    return 1;
}

}  // namespace

int name_extracted_file(int handle, const reader_entry &e, const name_form &form)
{
    const char *name = reinterpret_cast<const char *>(form.bytes);
    last_named.length = 0;
    int naming = PLAT_NAME_NEW;
    if (settings.collision == COLLISION_OVERWRITE)
        naming = PLAT_NAME_REPLACE;
    else if (settings.collision == COLLISION_RENAME)
        naming = PLAT_NAME_TRY;
    if (plat_name_temporary(handle, name, naming)) {
        note_named(form.bytes, form.length);
        tell_named(form);
        return 1;
    }
    if (errno == EEXIST && settings.collision == COLLISION_RENAME)
        return name_numbered(handle, e, form);
    if (errno == EEXIST && settings.collision == COLLISION_SKIP) {
        if (settings.verbose) {
            char shown[4 * FORM_SIZE];
            show_form(form, shown);
            emit("%s: skipped, the name is taken\n", shown);
        }
        return 1;
    }
    report_naming_failure(e, errno);
    return 0;
}

const file_named &last_file_named(void)
{
    return last_named;
}
