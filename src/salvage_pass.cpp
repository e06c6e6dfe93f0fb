// Salvage's run sequence: the archive is read as in a normal pass until
// damage is found; then the judgements of salvage.cpp say which entries
// can be trusted and where reading goes on, and the damage is reported
// as it is met.

#include <cstdio>

#include "command_line.h"
#include "pass.h"
#include "progress.h"
#include "repair.h"
#include "report.h"
#include "salvage.h"
#include "selection.h"

namespace {

const mode *m = nullptr;  // the mode of the run

// The entry given out (or passed over) last, while it is not known whether
// what follows it confirms its extent.
struct passed_entry {
    int valid;
    reader_entry e;
    int proven;      // its extent is proved (salvage_verdict.proven)
    uint64_t end;    // where its extent ends
    int given;       // it was given out (listed, tested, written)
    int counted;     // it is counted among the intact entries
    int repaired;    // it is counted among the repaired ones: the repair_kind, or -1
};
passed_entry previous;

// Entries given out repaired, for each kind of transfer undone.
uint64_t repaired_entries[REPAIR_KINDS];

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

// The outcome the verdict gives an entry, before the mode is told.
entry_outcome outcome_of_verdict(const reader &r, int state, const salvage_verdict &v)
{
    entry_outcome o = outcome_of(state, r.version);
    o.found = v.found;
    o.available = v.available;
    if (!v.compared) {
        note_checksum(r, &o);
        return o;
    }
    o.stored_read = 1;
    o.compared = 1;
    o.stored = v.stored;
    o.computed = v.computed;
    return o;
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
    previous.repaired = -1;
    if (counted)
        ++salvage_totals.intact;
}

// An entry given out before it was known that its extent is not to be
// trusted is counted as damaged, not intact.
void recount_previous(void)
{
    if (previous.counted)
        --salvage_totals.intact;
    if (previous.repaired >= 0)
        --repaired_entries[previous.repaired];
    ++salvage_totals.damaged;
}

// The counts the progress line shows: repaired entries are recovered.
void show_counts(void)
{
    const salvage_counts &c = salvage_totals;
    uint64_t recovered = c.intact;
    for (uint64_t n : repaired_entries)
        recovered += n;
    progress_salvage_counts(recovered, c.damaged, c.skipped_bytes, c.skipped_runs);
}

// Format 1 has no checksum: an entry whose extent only a clean head after
// it confirmed is named when that head proves damaged, since its own size
// may be what is wrong.  `found` is where reading goes on; `after` says
// what came after it.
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

int give_out_repaired(reader *r, const repair_result &res, uint64_t number);

// Nothing can be read in sequence from `at` on: finds the next entry to
// trust from `scan_from` on, or before it an entry that a repair proves,
// reports the bytes skipped, and resumes there.  When what ends at `at` is
// an entry whose extent was not proved, its size may be what is damaged,
// and the scan starts after its mark instead.  Returns 1 to go on, 0 when
// nothing more can be read.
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
                report_unconfirmed(previous.e, v.compared, v.stored, v.computed,
                                   "given out before this was known");
                ++salvage_totals.faults;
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
    repair_result res;
    int repaired = repair_find(scan_from, found, r->version, &res);
    if (repaired < 0)
        return read_failure(*r);
    if (repaired > 0)
        found = res.e.offset;
    if (backtracked)
        report_unproved_previous(at, found,
                                 r->fault.kind == READER_TRAILING && got == 0 && repaired == 0
                                     ? "the end mark after it is followed by other bytes"
                                     : "the entry after it is damaged");
    previous.valid = 0;
    if (!backtracked || found >= at)
        report_skipped(run_start, found);
    if (repaired > 0)
        return give_out_repaired(r, res, r->entries + 1);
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

int try_repairs(reader *r, uint64_t offset, repair_result *res);

// The reading stopped at a fault (reported here): where to go on.  A head
// whose size has the top bit set may have gone through a text-mode
// transfer: a repair that proves it gives it out instead.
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
    const reader_fault f = r->fault;
    if (f.kind == READER_SIZE) {
        repair_result res;
        int repaired = try_repairs(r, f.entry_offset, &res);
        if (repaired != 0)
            return repaired < 0 ? read_failure(*r) : give_out_repaired(r, res, f.entry);
    }
    report_damage(*r);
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

int stopped_inside(reader *r, const reader_entry &e);

// Tries to undo each kind of text-mode transfer over the entry whose mark
// is at `offset`.  Returns 1 with *res set when a repair is proved, 0 when
// none is, -1 after a read error.
int try_repairs(reader *r, uint64_t offset, repair_result *res)
{
    for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
        int got = repair_try(offset, r->version, kind, res);
        if (got != 0)
            return got;
    }
    return 0;
}

// Gives out an entry that a repair proved, as the entry `number`, and goes
// on after the bytes it took.  Its data go to the mode from the repair.
// One not selected is only reported.  Returns 1 to go on, 0 when reading
// ends.
int give_out_repaired(reader *r, const repair_result &res, uint64_t number)
{
    reader_entry e = res.e;
    e.number = number;
    entry_outcome o = outcome_of(ENTRY_REPAIRED, r->version);
    o.stored_read = res.compared;
    o.compared = res.compared;
    o.stored = res.stored;
    o.computed = res.computed;
    o.repair = res.kind;
    ++salvage_totals.faults;
    bool picked = entry_chosen(e);
    if (!picked) {
        report_outcome(e, o, 0);
    } else {
        m->begin(e);
        const unsigned char *data = nullptr;
        size_t count = 0;
        int got = 0;
        repair_open_data(res);
        while (m->reads_data && (got = repair_data(&data, &count)) > 0)
            m->data(data, count);
        if (got < 0)
            return stopped_inside(r, e);
        o.begun = 1;
        m->end(e, o);
    }
    previous.valid = 1;
    previous.e = e;
    // Format 1 has no checksum: what follows confirmed it, as it confirms
    // an entry met in sequence, and may yet prove damaged.
    previous.proven = r->version != 1;
    previous.end = res.end;
    previous.given = picked;
    previous.counted = 0;
    previous.repaired = picked ? res.kind : -1;
    if (picked)
        ++repaired_entries[res.kind];
    return resume_at(r, res.end, r->version, number);
}

// An entry whose extent cannot be trusted is not given out, whether
// selected or not, unless a repair proves it: the mode is told, and reading
// goes on at the next entry to trust.  What was given of it to a mode that
// does not write as it reads is withdrawn for a repair.  Returns 1 to go
// on, 0 when reading ends.
int leave_out(reader *r, const reader_entry &e, const salvage_verdict &v, int begun)
{
    if (!begun || !m->writes_as_it_reads) {
        repair_result res;
        int repaired = try_repairs(r, e.offset, &res);
        if (repaired < 0)
            return begun ? stopped_inside(r, e) : read_failure(*r);
        if (repaired > 0) {
            if (begun) {
                entry_outcome withdrawn = outcome_of(ENTRY_WITHDRAWN, r->version);
                withdrawn.begun = 1;
                m->end(e, withdrawn);
            }
            return give_out_repaired(r, res, e.number);
        }
    }
    entry_outcome o = outcome_of_verdict(*r, ENTRY_LEFT_OUT, v);
    o.reason = v.fate == SALVAGE_SIZE ? LEFT_OUT_SIZE : LEFT_OUT_UNCONFIRMED;
    o.begun = begun;
    // Data that went out before their extent proved untrusted are damage given out.
    if (m->end(e, o))
        ++salvage_totals.damaged;
    ++salvage_totals.faults;
    return resync(r, e.offset, e.offset + 1);
}

// The reading stopped inside an entry given to the mode: the mode lets go
// of it, and the stop ends the salvage.  Returns 0.
int stopped_inside(reader *r, const reader_entry &e)
{
    entry_outcome o = outcome_of(ENTRY_TRUNCATED, r->version);
    o.begun = 1;
    m->end(e, o);
    return read_failure(*r);
}

// The entry's checksum is wrong, but what follows confirms its extent: it
// is given out damaged.  Returns 1.
int give_out_damaged(reader *r, const reader_entry &e, const salvage_verdict &v)
{
    entry_outcome o = outcome_of_verdict(*r, ENTRY_DAMAGED, v);
    o.give_out = 1;
    o.begun = 1;
    m->end(e, o);
    ++salvage_totals.faults;
    ++salvage_totals.damaged;
    remember(*r, e, v, 1, 0);
    return 1;
}

// A selected entry whose extent the verdict does not doubt: given to the
// mode; one whose checksum then proves wrong is judged by what follows it.
// Returns 1 to go on, 0 when reading ends.
int give_out(reader *r, const reader_entry &e, salvage_verdict v)
{
    int end = give_entry(r, e, *m);
    if (end < 0)
        return stopped_inside(r, e);
    if (!m->reads_data) {
        if (v.fate == SALVAGE_DAMAGED)
            return give_out_damaged(r, e, v);
        m->end(e, outcome_of_verdict(*r, ENTRY_LISTED, v));
        remember(*r, e, v, 1, 1);
        return 1;
    }
    if (end > 0) {
        entry_outcome o = outcome_of_verdict(*r, ENTRY_SOUND, v);
        o.begun = 1;
        m->end(e, o);
        remember(*r, e, v, 1, 1);
        return 1;
    }
    if (v.fate != SALVAGE_DAMAGED && salvage_after_mismatch(r, e, &v) < 0)
        return stopped_inside(r, e);
    if (v.fate == SALVAGE_UNCONFIRMED)
        return leave_out(r, e, v, 1);
    return give_out_damaged(r, e, v);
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
    give_entry(r, e, *m);
    entry_outcome o = outcome_of_verdict(*r, ENTRY_TRUNCATED, v);
    o.begun = 1;
    o.give_out = r->fault.kind == READER_TRUNCATED;
    int written = m->end(e, o);
    if (!written || r->fault.kind != READER_TRUNCATED)
        report_fault(*r);
    else if (v.available < e.size)
        entry_fault(e, "truncated: %llu of %lu bytes written", ull(v.available),
                    static_cast<unsigned long>(e.size));
    else
        entry_fault(e, "truncated: %lu of %lu bytes written, its checksum is missing",
                    static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.size));
}

// An entry that reaches past the archive's end, where no entry to trust
// lies inside what it claims: a transfer that made CR LF a LF shortens
// what follows, so it may be repaired, or an entry after it may be, which
// shows that its size is what is damaged.  Else the archive was cut short
// inside it.  Returns 1 to go on, 0 when reading ends.
int past_the_end(reader *r, const reader_entry &e, salvage_verdict v, bool picked)
{
    repair_result res;
    int repaired = try_repairs(r, e.offset, &res);
    if (repaired == 0)
        repaired = repair_find(e.offset + 1, salvage_size(), r->version, &res);
    if (repaired < 0)
        return read_failure(*r);
    if (repaired > 0 && res.e.offset == e.offset)
        return give_out_repaired(r, res, e.number);
    if (repaired > 0) {
        v.fate = SALVAGE_SIZE;
        v.found = res.e.offset;
        return leave_out(r, e, v, 0);
    }
    give_out_truncated(r, e, v, picked);
    return 0;
}

// How soon the verdict on an entry is needed: before its data are
// written, when the mode writes them as it reads; not at all before they
// are read, when it reads them; else before they are passed over.
int need_of(bool picked)
{
    if (!picked || !m->reads_data)
        return SALVAGE_WITHOUT_READING;
    return m->writes_as_it_reads ? SALVAGE_BEFORE_WRITING : SALVAGE_AFTER_READING;
}

// One entry reached in sequence.  Returns 1 to go on, 0 when reading ends.
int salvage_entry(reader *r, const reader_entry &e)
{
    bool picked = entry_chosen(e);
    salvage_verdict v;
    if (salvage_judge(r, e, need_of(picked), &v) < 0)
        return read_failure(*r);
    switch (v.fate) {
    case SALVAGE_SIZE:
    case SALVAGE_UNCONFIRMED:
        return leave_out(r, e, v, 0);
    case SALVAGE_TRUNCATED:
        return past_the_end(r, e, v, picked);
    default:
        break;
    }
    if (!picked) {
        if (reader_end_entry(r) < 0)
            return read_failure(*r);
        remember(*r, e, v, 0, 0);
        return 1;
    }
    return give_out(r, e, v);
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

}  // namespace

void salvage_archive(int input, const mode &run_mode)
{
    static reader r;
    m = &run_mode;
    start_pass(&r, input, run_mode);
    if (!salvage_start(&r)) {
        fault("-s needs an archive it can seek in: a regular file or a block device, not a "
              "pipe, a terminal or a socket");
        return;
    }
    repair_start(&r);
    for (uint64_t &n : repaired_entries)
        n = 0;
    previous.valid = 0;
    if (!reader_header(&r) && !salvage_header(&r))
        return;
    if (run_mode.format != nullptr)
        run_mode.format(r.version);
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
        show_counts();
        progress_entry_done(r.position);
    }
}

// The line ends with the entries repaired, when there are any, and says
// that the archive went through a text-mode transfer when two or more were
// repaired the same way.
void report_salvage_summary(void)
{
    const salvage_counts &c = salvage_totals;
    if (c.faults == 0)
        return;
    uint64_t repaired = 0;
    int shown = -1;
    int kinds = 0;
    for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
        repaired += repaired_entries[kind];
        if (repaired_entries[kind] >= 2) {
            shown = kind;
            ++kinds;
        }
    }
    char repairs[160] = "";
    if (kinds > 1)
        std::snprintf(repairs, sizeof repairs, "; %llu entries repaired: the archive went "
                      "through text-mode transfers (%s, %s)", ull(repaired),
                      repair_kind_text(0), repair_kind_text(1));
    else if (kinds == 1)
        std::snprintf(repairs, sizeof repairs, "; %llu entries repaired: the archive went "
                      "through a text-mode transfer (%s)", ull(repaired),
                      repair_kind_text(shown));
    else if (repaired > 0)
        std::snprintf(repairs, sizeof repairs, "; %llu %s repaired", ull(repaired),
                      plural(repaired, "entry", "entries"));
    say("%s: salvage: %llu %s recovered intact, %llu given out damaged, %llu %s skipped in %llu "
        "%s%s", report_archive_label(), ull(c.intact), plural(c.intact, "entry", "entries"),
        ull(c.damaged), ull(c.skipped_bytes), plural(c.skipped_bytes, "byte", "bytes"),
        ull(c.skipped_runs), plural(c.skipped_runs, "run", "runs"), repairs);
}
