// Which entries a run is about.

#include "selection.h"

#include <cstdlib>

#include "command_line.h"
#include "detect.h"
#include "names.h"
#include "patterns.h"
#include "report.h"

namespace {

unsigned char *wanted_found = nullptr;  // one flag per NAME: an entry had it
bool counting_names = false;            // names go to the detector

// Whether the name selects the entry: a NAME or pattern selects it (or none
// is given) and no --exclude pattern drops it.  Marks the NAMEs that select
// it, dropped or not.
bool selected(const name_form &form)
{
    bool any = settings.wanted_count == 0;
    for (int i = 0; i < settings.wanted_count; ++i) {
        if (word_selects(settings.wanted[i], form.bytes, form.length, names_utf8)) {
            wanted_found[i] = 1;
            any = true;
        }
    }
    for (int i = 0; any && i < settings.excluded_count; ++i) {
        if (word_selects(settings.excluded[i], form.bytes, form.length, names_utf8))
            any = false;
    }
    return any;
}

}  // namespace

int selection_start(void)
{
    wanted_found = static_cast<unsigned char *>(
        std::calloc(static_cast<size_t>(settings.wanted_count) + 1, 1));
    if (wanted_found != nullptr)
        return 1;
    say("memory allocation failed");
    ++fault_count;
    return 0;
}

void selection_count_names(void)
{
    counting_names = true;
}

bool entry_chosen(const reader_entry &e)
{
    if (counting_names)
        detect_name(e.name, e.name_length);
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    if (!selected(form))
        return false;
    if (!form.valid && settings.mode != MODE_EXTRACT)
        entry_fault(e, "the name is not valid in %s", settings.encoding);
    return true;
}

void report_names_not_found(void)
{
    for (int i = 0; i < settings.wanted_count; ++i) {
        if (!wanted_found[i])
            report_name_not_found(settings.wanted[i]);
    }
}
