// Salvage's run sequence: the archive is read as in a normal pass until
// damage is found; then the judgements of salvage.cpp say which entries
// can be trusted and where reading goes on, and the damage is reported
// as it is met.

#include "command_line.h"
#include "pass.h"
#include "progress.h"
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
    o.compared = v.compared;
    o.stored = v.stored;
    o.computed = v.computed;
    o.found = v.found;
    o.available = v.available;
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
void report_unproved_previous(uint64_t at, uint64_t found)
{
    if (!previous.valid || previous.proven || previous.end != at || !previous.given)
        return;
    if (found < at)
        entry_fault(previous.e, "the entry found at offset %llu lies inside it: its size is "
                    "damaged; given out before this was known", ull(found));
    else
        entry_fault(previous.e, "the entry after it is damaged, so nothing proves its extent; "
                    "given out all the same");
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
    if (backtracked)
        report_unproved_previous(at, found);
    previous.valid = 0;
    if (!backtracked || found >= at)
        report_skipped(run_start, found);
    return got > 0 ? resume_at(r, found, r->version, r->entries) : 0;
}

// The reading stopped at a fault (reported here): where to go on.
int salvage_stop(reader *r, const reader_entry &e)
{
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
        return f.entry != 0 ? resync(r, f.entry_offset, f.entry_offset + 1) : 0;
    default:
        return 0;
    }
}

// An entry whose extent cannot be trusted is not given out, whether
// selected or not: the mode is told, and reading goes on at the next entry
// to trust.  Returns 1 to go on, 0 when reading ends.
int leave_out(reader *r, const reader_entry &e, const salvage_verdict &v, int begun)
{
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
        report_unproved_previous(e.offset, e.offset);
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
        fault("-s needs an archive it can seek in: a regular file, not a pipe or a device");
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
