// untessel: entry and run sequence of the program that lists, tests,
// extracts and prints archives, and the steps of each mode but extraction.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "extract.h"
#include "names.h"
#include "patterns.h"
#include "platform.h"
#include "progress.h"
#include "reader.h"
#include "report.h"
#include "salvage.h"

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

// Whether the entry is among those asked for: a NAME or pattern selects it
// (or none is given) and no --exclude pattern drops it.  Marks the NAMEs
// that select it, dropped or not.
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

// Whether the entry is selected, by its name as the names' character set
// gives it.  A selected name that is not valid there is reported, by
// extraction together with why the entry is not extracted.
bool chosen(const reader_entry &e)
{
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    if (!selected(form))
        return false;
    if (!form.valid && settings.mode != MODE_EXTRACT)
        entry_fault(e, "the name is not valid in %s", settings.encoding);
    return true;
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
// reader_end_entry's result.
int read_through(reader *r)
{
    const unsigned char *data = nullptr;
    size_t count = 0;
    int got;
    while ((got = reader_data(r, &data, &count)) > 0) {
    }
    return got < 0 ? -1 : reader_end_entry(r);
}

// read_through, after which a wrong checksum is reported.
int check_entry(reader *r)
{
    int end = read_through(r);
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
int print_data(reader *r)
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
    return got < 0 ? -1 : reader_end_entry(r);
}

// print_data, after which a wrong checksum is reported.
int print_entry(reader *r)
{
    int end = print_data(r);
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
    if (!chosen(e))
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

// Starts a pass over the archive, with its progress shown as it goes.
void start_reading(reader *r, int input)
{
    reader_watch(before_waiting, progress_reached);
    reader_open_handle(r, input);
    progress_start(r->seekable, r->source_size);
}

// The whole pass: header, entries, end.  Faults are reported as found.
void read_archive(int input)
{
    static reader r;
    start_reading(&r, input);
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

// ---------------------------------------------------------------- salvage
//
// With -s the archive is read as without it until damage is found; then
// the salvage module says which entries can be trusted and where reading
// goes on, and the damage is reported as it is met.

// The entry given out (or passed over) last, while it is not known whether
// what follows it confirms its extent.
struct passed_entry {
    int valid;
    reader_entry e;
    int proven;      // its extent is proved (salvage_verdict.proven)
    uint64_t end;    // where its extent ends
    int given;       // it was given out (listed, tested, written)
    int counted;     // it is counted among the intact entries
};
passed_entry previous;

const char *plural(uint64_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

unsigned long long ull(uint64_t n)
{
    return static_cast<unsigned long long>(n);
}

// Damage the reader found, reported as in a normal run.
void report_damage(const reader &r)
{
    report_fault(r);
    ++salvage_totals.faults;
}

// A fault the reader holds ends the salvage: a read error.  Returns 0.
int read_failure(const reader &r)
{
    report_damage(r);
    return 0;
}

// The -v line of -t for an entry left out or given out damaged.
void tell_failed(const reader_entry &e)
{
    if (settings.mode == MODE_TEST && settings.verbose) {
        char name[NAME_SHOWN_SIZE];
        show_name(e, name);
        emit("%s: FAILED\n", name);
    }
}

void report_skipped(uint64_t from, uint64_t to)
{
    if (to <= from)
        return;
    uint64_t count = to - from;
    salvage_totals.skipped_bytes += count;
    ++salvage_totals.skipped_runs;
    fault("offset %llu: %llu %s skipped, up to offset %llu", ull(from), ull(count),
          plural(count, "byte", "bytes"), ull(to));
}

// An entry whose extent cannot be trusted: `after` says what became of it.
void report_unconfirmed(const reader_entry &e, const salvage_verdict &v, const char *after)
{
    if (v.compared)
        entry_fault(e, "checksum mismatch (stored 0x%04x, computed 0x%04x), and nothing trusted "
                    "follows it: its size may be damaged; %s", static_cast<unsigned>(v.stored),
                    static_cast<unsigned>(v.computed), after);
    else
        entry_fault(e, "nothing trusted follows it: its size may be damaged; %s", after);
    ++salvage_totals.faults;
}

void report_mismatch(const reader_entry &e, const salvage_verdict &v, const char *how)
{
    entry_fault(e, "checksum mismatch%s (stored 0x%04x, computed 0x%04x)", how,
                static_cast<unsigned>(v.stored), static_cast<unsigned>(v.computed));
    ++salvage_totals.faults;
}

// `given`: the entry was given out; `counted`: as intact.
void remember(const reader &r, const reader_entry &e, const salvage_verdict &v, int given,
              int counted)
{
    previous.valid = 1;
    previous.e = e;
    // A checksum the reader compared and found right proves the extent too.
    previous.proven = v.proven || (counted && r.checked);
    previous.end = v.end;
    previous.given = given;
    previous.counted = counted;
    if (counted)
        ++salvage_totals.intact;
}

// An entry given out before it was known that its extent is not to be
// trusted is counted as damaged, not intact.
void recount_previous(void)
{
    if (previous.counted)
        --salvage_totals.intact;
    ++salvage_totals.damaged;
}

// Format 1 has no checksum: an entry whose extent only a clean head after
// it confirmed is named when that head proves damaged, since its own size
// may be what is wrong.  `found` is where reading goes on.
// `after` says what came after it.
void report_unproved_previous(uint64_t at, uint64_t found, const char *after)
{
    if (!previous.valid || previous.proven || previous.end != at || !previous.given)
        return;
    if (found < at)
        entry_fault(previous.e, "the entry found at offset %llu lies inside it: its size is "
                    "damaged; given out before this was known", ull(found));
    else
        entry_fault(previous.e, "%s, so nothing proves its extent; given out all the same",
                    after);
    ++salvage_totals.faults;
    recount_previous();
}

// Reading goes on at `offset`, where a trusted entry is, after `entries`
// entries.  Returns 1, or 0 after a failed seek.
int resume_at(reader *r, uint64_t offset, int version, uint64_t entries)
{
    if (reader_resume(r, offset, version, entries))
        return 1;
    return read_failure(*r);
}

// Nothing can be read in sequence from `at` on: finds the next entry to
// trust from `scan_from` on, reports the bytes skipped, and resumes there.
// When what ends at `at` is an entry whose extent was not proved, its size
// may be what is damaged, and the scan starts after its mark instead.
// Returns 1 to go on, 0 when nothing more can be read.
int resync(reader *r, uint64_t at, uint64_t scan_from)
{
    uint64_t run_start = at;
    int backtracked = 0;
    if (previous.valid && !previous.proven && previous.end == at) {
        if (r->version == 1) {
            backtracked = 1;
            scan_from = previous.e.offset + 1;
        } else {
            salvage_verdict v;
            if (salvage_recheck(r, previous.e, &v) < 0)
                return read_failure(*r);
            if (v.fate != SALVAGE_SOUND && previous.given) {
                report_unconfirmed(previous.e, v, "given out before this was known");
                recount_previous();
            }
            if (v.fate != SALVAGE_SOUND) {
                run_start = previous.e.offset;
                scan_from = run_start + 1;
            }
        }
    }
    uint64_t found = 0;
    int got = salvage_find(r, scan_from, r->version, &found);
    if (got < 0)
        return read_failure(*r);
    if (backtracked)
        report_unproved_previous(at, found, r->fault.kind == READER_TRAILING && got == 0
                                                ? "the end mark after it is followed by other bytes"
                                                : "the entry after it is damaged");
    previous.valid = 0;
    if (!backtracked || found >= at)
        report_skipped(run_start, found);
    return got > 0 ? resume_at(r, found, r->version, r->entries) : 0;
}

// Bytes after an end mark: when they begin with the header of a second
// archive, reading goes on in it.  Returns 1 when it does, 0 when no
// archive begins at `at`, -1 when nothing more can be read.
int second_archive(reader *r, uint64_t at)
{
    int version = salvage_header_at(r, at);
    if (version < 0)
        return read_failure(*r) - 1;
    if (version == 0)
        return 0;
    fault("offset %llu: a second archive begins", ull(at));
    ++salvage_totals.faults;
    previous.valid = 0;
    return resume_at(r, at + HEADER_SIZE, version, r->entries) ? 1 : -1;
}

// The reading stopped at a fault (reported here): where to go on.
int salvage_stop(reader *r, const reader_entry &e)
{
    if (r->fault.kind == READER_TRAILING) {
        int second = second_archive(r, r->fault.offset);
        if (second != 0)
            return second > 0;
    }
    if (e.fill_fault) {
        report_fill(e);
        ++salvage_totals.faults;
    }
    report_damage(*r);
    const reader_fault f = r->fault;
    switch (f.kind) {
    case READER_MARK:
        return resync(r, f.offset, f.offset + 1);
    case READER_TRAILING:
        return resync(r, f.offset - 1, f.offset);
    case READER_SIZE:
        return resync(r, f.entry_offset, f.entry_offset + 1);
    case READER_TRUNCATED:
        if (f.entry == 0)
            report_unproved_previous(f.offset, f.offset, "the end mark after it is missing");
        return f.entry != 0 ? resync(r, f.entry_offset, f.entry_offset + 1) : 0;
    default:
        return 0;
    }
}

// An entry whose checksum was found wrong only once it was read: whether
// it can be given out anyway.  Returns 1 with *v set, 0 when reading ends.
int judge_after_mismatch(reader *r, const reader_entry &e, salvage_verdict *v)
{
    if (salvage_after_mismatch(r, e, v) < 0)
        return read_failure(*r);
    return 1;
}

int list_salvaged(reader *r, const reader_entry &e, const salvage_verdict &v)
{
    list_entry(e);
    if (v.fate == SALVAGE_DAMAGED) {
        report_mismatch(e, v, "");
        ++salvage_totals.damaged;
    }
    if (reader_end_entry(r) < 0)
        return read_failure(*r);
    remember(*r, e, v, 1, v.fate != SALVAGE_DAMAGED);
    return 1;
}

int test_salvaged(reader *r, const reader_entry &e, salvage_verdict v)
{
    int end = read_through(r);
    if (end < 0)
        return read_failure(*r);
    if (end > 0) {
        tell_result(*r, e, !e.fill_fault);
        remember(*r, e, v, 1, 1);
        return 1;
    }
    if (v.fate != SALVAGE_DAMAGED && !judge_after_mismatch(r, e, &v))
        return 0;
    if (v.fate == SALVAGE_UNCONFIRMED) {
        report_unconfirmed(e, v, "left out");
        tell_failed(e);
        return resync(r, e.offset, e.offset + 1);
    }
    report_mismatch(e, v, "");
    tell_failed(e);
    ++salvage_totals.damaged;
    remember(*r, e, v, 1, 0);
    return 1;
}

// Extracts an entry whose checksum is wrong but whose extent is confirmed.
int extract_damaged(reader *r, const reader_entry &e, const salvage_verdict &v)
{
    int named = 0;
    if (extract_entry_salvaged(r, e, 1, &named) < 0)
        return read_failure(*r);
    report_mismatch(e, v, named ? ", written anyway" : "");
    ++salvage_totals.damaged;
    remember(*r, e, v, 1, 0);
    return 1;
}

int extract_salvaged(reader *r, const reader_entry &e, salvage_verdict v)
{
    if (v.fate == SALVAGE_DAMAGED)
        return extract_damaged(r, e, v);
    int named = 0;
    int end = extract_entry_salvaged(r, e, 0, &named);
    if (end < 0)
        return read_failure(*r);
    if (end > 0) {
        remember(*r, e, v, 1, 1);
        return 1;
    }
    if (!judge_after_mismatch(r, e, &v))
        return 0;
    if (v.fate == SALVAGE_UNCONFIRMED) {
        report_unconfirmed(e, v, "left out");
        return resync(r, e.offset, e.offset + 1);
    }
    // Its data went with the temporary file: read them again.
    reader_entry again;
    if (!resume_at(r, e.offset, r->version, e.number - 1))
        return 0;
    if (reader_next(r, &again) <= 0)
        return read_failure(*r);
    return extract_damaged(r, again, v);
}

int print_salvaged(reader *r, const reader_entry &e, salvage_verdict v)
{
    int end = print_data(r);
    if (end < 0)
        return read_failure(*r);
    if (end > 0) {
        remember(*r, e, v, 1, 1);
        return 1;
    }
    if (v.fate != SALVAGE_DAMAGED && !judge_after_mismatch(r, e, &v))
        return 0;
    if (v.fate == SALVAGE_UNCONFIRMED) {
        // Only an entry too large for the reader's buffer is written before
        // its checksum is known.
        report_unconfirmed(e, v, "its data were written before this was known");
        ++salvage_totals.damaged;
        return resync(r, e.offset, e.offset + 1);
    }
    report_mismatch(e, v, ", written anyway");
    ++salvage_totals.damaged;
    remember(*r, e, v, 1, 0);
    return 1;
}

// The archive ends inside the entry and nothing inside what it claims is
// an entry to trust: what is there of it is given out.
void give_out_truncated(reader *r, const reader_entry &e, const salvage_verdict &v, bool picked)
{
    if (r->version == 1)
        report_unproved_previous(e.offset, e.offset, "the entry after it is damaged");
    ++salvage_totals.faults;
    if (!picked) {
        reader_end_entry(r);
        report_fault(*r);
        return;
    }
    ++salvage_totals.damaged;
    int written = 0;
    switch (settings.mode) {
    case MODE_LIST:
        list_entry(e);
        reader_end_entry(r);
        break;
    case MODE_TEST:
        read_through(r);
        tell_failed(e);
        break;
    case MODE_EXTRACT:
        extract_entry_salvaged(r, e, 1, &written);
        break;
    default:
        print_data(r);
        written = 1;
        break;
    }
    if (!written || r->fault.kind != READER_TRUNCATED)
        report_fault(*r);
    else if (v.available < e.size)
        entry_fault(e, "truncated: %llu of %lu bytes written", ull(v.available),
                    static_cast<unsigned long>(e.size));
    else
        entry_fault(e, "truncated: %lu of %lu bytes written, its checksum is missing",
                    static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.size));
}

// One entry reached in sequence.  Returns 1 to go on, 0 when reading ends.
int salvage_entry(reader *r, const reader_entry &e)
{
    bool picked = chosen(e);
    int need = !picked || settings.mode == MODE_LIST ? SALVAGE_WITHOUT_READING
               : settings.mode == MODE_PRINT         ? SALVAGE_BEFORE_WRITING
                                                     : SALVAGE_AFTER_READING;
    salvage_verdict v;
    if (salvage_judge(r, e, need, &v) < 0)
        return read_failure(*r);
    switch (v.fate) {
    case SALVAGE_SIZE:
        entry_fault(e, "data size %lu reaches past the archive's end, and the entry found at "
                    "offset %llu lies inside it: its size is damaged; left out",
                    static_cast<unsigned long>(e.size), ull(v.found));
        ++salvage_totals.faults;
        tell_failed(e);
        return resync(r, e.offset, e.offset + 1);
    case SALVAGE_UNCONFIRMED:
        report_unconfirmed(e, v, "left out");
        tell_failed(e);
        return resync(r, e.offset, e.offset + 1);
    case SALVAGE_TRUNCATED:
        give_out_truncated(r, e, v, picked);
        return 0;
    default:
        break;
    }
    if (!picked) {
        if (reader_end_entry(r) < 0)
            return read_failure(*r);
        remember(*r, e, v, 0, 0);
        return 1;
    }
    switch (settings.mode) {
    case MODE_LIST:
        return list_salvaged(r, e, v);
    case MODE_TEST:
        return test_salvaged(r, e, v);
    case MODE_EXTRACT:
        return extract_salvaged(r, e, v);
    default:
        return print_salvaged(r, e, v);
    }
}

// The header is damaged: the format is decided from the entries found.
// Returns 1 with reading resumed at the first of them, else 0.
int salvage_header(reader *r)
{
    report_damage(*r);
    if (r->fault.kind == READER_READ_ERROR)
        return 0;
    uint64_t found = 0;
    int version = 0;
    int got = salvage_find_format(r, &found, &version);
    if (got < 0)
        return read_failure(*r);
    // An archive inside other bytes (a disk, a mail box) begins at its
    // header, when one comes before the first entry found.
    uint64_t header = 0;
    int header_version = 0;
    int inside = salvage_find_archive(r, 1, found, &header, &header_version);
    if (inside < 0)
        return read_failure(*r);
    if (inside > 0 && header + HEADER_SIZE <= found) {
        report_skipped(0, header);
        return resume_at(r, header + HEADER_SIZE, header_version, 0);
    }
    if (got > 0 && version == 2)
        fault("salvage: format 2 assumed: the entry at offset %llu has a right checksum",
              ull(found));
    else if (got > 0)
        fault("salvage: format 1 assumed: no entry has a checksum that proves format 2");
    report_skipped(0, found);
    return got > 0 ? resume_at(r, found, version, 0) : 0;
}

// The whole salvage pass.
void salvage_archive(int input)
{
    static reader r;
    start_reading(&r, input);
    if (!salvage_start(&r)) {
        fault("-s needs an archive it can seek in: a regular file or a block device, not a "
              "pipe, a terminal or a socket");
        return;
    }
    previous.valid = 0;
    if (!reader_header(&r) && !salvage_header(&r))
        return;
    for (;;) {
        reader_entry e;
        int got = reader_next(&r, &e);
        if (got == 0)
            return;
        if (got < 0) {
            if (!salvage_stop(&r, e))
                return;
            continue;
        }
        if (e.fill_fault) {
            report_fill(e);
            ++salvage_totals.faults;
        }
        if (!salvage_entry(&r, e) || output_error != 0)
            return;
        const salvage_counts &c = salvage_totals;
        progress_salvage_counts(c.intact, c.damaged, c.skipped_bytes, c.skipped_runs);
        progress_entry_done(r.position);
    }
}

// The last line of a salvage run that found damage.
void report_salvage_summary(void)
{
    const salvage_counts &c = salvage_totals;
    if (c.faults == 0)
        return;
    say("%s: salvage: %llu %s recovered intact, %llu given out damaged, %llu %s skipped in %llu %s",
        settings.archive_label, ull(c.intact), plural(c.intact, "entry", "entries"),
        ull(c.damaged), ull(c.skipped_bytes), plural(c.skipped_bytes, "byte", "bytes"),
        ull(c.skipped_runs), plural(c.skipped_runs, "run", "runs"));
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
        if (settings.salvage)
            salvage_archive(input);
        else
            read_archive(input);
        plat_close_read(input);
        if (settings.mode == MODE_EXTRACT)
            extract_finish();
        report_names_not_found();
    }
    progress_end();
    finish_output();
    if (settings.salvage)
        report_salvage_summary();
    plat_exit(fault_count != 0 ? 1 : 0);
}
