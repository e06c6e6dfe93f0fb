// Which entries a run is about.

#include "selection.h"

#include <cstdlib>
#include <cstring>

#include "archives.h"
#include "command_line.h"
#include "detect.h"
#include "names.h"
#include "patterns.h"
#include "report.h"

namespace {

// One flag per NAME, then one per --include pattern: an entry of the
// archive being read had it, and an entry of any archive of the run.
unsigned char *found_here = nullptr;
unsigned char *found_anywhere = nullptr;
bool counting_names = false;  // names go to the detector

int word_count(void)
{
    return settings.wanted_count + settings.included_count;
}

// The NAMEs first, then the --include patterns.
const char *word(int i)
{
    if (i < settings.wanted_count)
        return settings.wanted[i];
    return settings.included[i - settings.wanted_count];
}

// Whether the name selects the entry: a NAME or pattern selects it (or
// there is none) and no --exclude pattern drops it.  Marks the NAMEs and
// patterns that select it, dropped or not.
bool selected(const name_form &form)
{
    bool any = word_count() == 0;
    for (int i = 0; i < word_count(); ++i) {
        if (word_selects(word(i), form.bytes, form.length, names_utf8)) {
            found_here[i] = found_anywhere[i] = 1;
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
    size_t count = static_cast<size_t>(word_count()) + 1;
    found_here = static_cast<unsigned char *>(std::calloc(count, 1));
    found_anywhere = static_cast<unsigned char *>(std::calloc(count, 1));
    if (found_here != nullptr && found_anywhere != nullptr)
        return 1;
    say("memory allocation failed");
    ++fault_count;
    return 0;
}

void selection_start_archive(void)
{
    std::memset(found_here, 0, static_cast<size_t>(word_count()));
    counting_names = false;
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
    for (int i = 0; i < word_count(); ++i) {
        if (found_here[i])
            continue;
        if (i < settings.wanted_count && holds_archive(word(i)))
            report_name_is_archive(word(i));
        else
            report_name_not_found(word(i));
    }
}

void report_names_not_found_anywhere(void)
{
    for (int i = 0; i < word_count(); ++i) {
        if (!found_anywhere[i])
            report_name_not_found_anywhere(word(i));
    }
}
