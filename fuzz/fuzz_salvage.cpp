// Fuzz target: salvage.  The input is an archive, damaged or not, held in
// memory.  It is read the way untessel -s reads it: the reader until a
// fault, then the salvage module's verdicts and scans, resuming after each,
// once for each way a mode can ask (after reading the data, before writing
// them, without reading them).  Every verdict is checked against a direct
// model of the format: an entry trusted or passed as sound in format 2 has
// a right checksum, one given out damaged has a wrong one and a trusted end,
// an entry found by a scan is one the format trusts.  The reading must end,
// resuming always further on; and when the normal reader finds the archive
// sound, salvage gives exactly the same entries and nothing else.
//
// The repair of text-mode transfers is checked at every ENTRY_MARK of the
// input, for both undos and both formats, against a direct model that
// undoes the transfer over everything from the mark on and reads the entry
// from the result.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "reader.h"
#include "repair.h"
#include "salvage.h"

namespace {

constexpr uint64_t HEAD = 36;

struct given {
    uint64_t offset;
    std::string name;
    uint32_t size;
    bool operator==(const given &o) const
    {
        return offset == o.offset && name == o.name && size == o.size;
    }
};

struct outcome {
    std::vector<given> entries;  // given out whole, sound or not
    bool damage = false;         // anything but a sound reading happened
};

uint32_t le(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The model: a head at `t` has a clean name field and a size without the
// top bit (the mark is not looked at).
bool clean(const uint8_t *d, size_t n, uint64_t t, uint32_t *size)
{
    if (t + HEAD > n)
        return false;
    size_t i = 0;
    while (i < 31 && d[t + 1 + i] != 0)
        ++i;
    for (; i < 31; ++i)
        if (d[t + 1 + i] != 0)
            return false;
    *size = le(d + t + 32, 4);
    return (*size & 0x80000000u) == 0;
}

bool right_checksum(const uint8_t *d, uint64_t t, uint32_t size)
{
    uint32_t sum = 0;
    for (uint64_t i = t; i < t + HEAD + size; ++i)
        sum += d[i];
    return (sum & 0xFFFF) == le(d + t + HEAD + size, 2);
}

bool trusted_2(const uint8_t *d, size_t n, uint64_t t)
{
    uint32_t size = 0;
    if (t >= n || d[t] != 0xD1 || !clean(d, n, t, &size) || t + HEAD + size + 2 > n)
        return false;
    return right_checksum(d, t, size);
}

// The archive ends at `e`: nothing follows, or an end mark followed by
// nothing, by zeros alone, or by a second archive's header.
bool ends(const uint8_t *d, size_t n, uint64_t e)
{
    if (e == n)
        return true;
    if (e > n || d[e] != 0xED)
        return false;
    bool zeros = true;
    for (uint64_t i = e + 1; i < n && zeros; ++i)
        zeros = d[i] == 0;
    return zeros || (e + 5 <= n && d[e + 1] == 0xFF && d[e + 2] == 0x00 && d[e + 3] == 0x26 &&
                     (d[e + 4] == 1 || d[e + 4] == 2));
}

bool trusted_1(const uint8_t *d, size_t n, uint64_t t)
{
    uint32_t size = 0;
    if (t >= n || d[t] != 0xD1 || !clean(d, n, t, &size) || t + HEAD + size > n)
        return false;
    uint64_t e = t + HEAD + size;
    if (ends(d, n, e))
        return true;
    // A clean head after it confirms it, wherever that head's extent ends.
    uint32_t next = 0;
    return e < n && d[e] == 0xD1 && clean(d, n, e, &next) && e + HEAD + next <= n;
}

bool trusted(const uint8_t *d, size_t n, uint64_t t, int version)
{
    return version == 1 ? trusted_1(d, n, t) : trusted_2(d, n, t);
}

// The model of a repair: the bytes from the mark at `m` with the transfer
// undone, and for each the archive offset right after the bytes it came
// from (0 for a CR put back, which ends inside its LF's byte).
struct undone {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> after;
    std::vector<uint64_t> raw_undone;  // undos made up to each of them
};

undone undo(const uint8_t *d, size_t n, uint64_t m, int kind)
{
    undone u;
    uint64_t count = 0;
    for (uint64_t q = m; q < n; ++q) {
        if (kind == REPAIR_LF_TO_CRLF) {
            if (d[q] == 0x0D && q + 1 < n && d[q + 1] == 0x0A) {
                ++count;
                continue;
            }
        } else if (d[q] == 0x0A) {
            ++count;
            u.bytes.push_back(0x0D);
            u.after.push_back(0);
            u.raw_undone.push_back(count);
        }
        u.bytes.push_back(d[q]);
        u.after.push_back(q + 1);
        u.raw_undone.push_back(count);
    }
    return u;
}

bool clean_repaired(const undone &u, uint32_t *size)
{
    if (u.bytes.size() < HEAD || u.bytes[0] != 0xD1)
        return false;
    return clean(u.bytes.data(), u.bytes.size(), 0, size);
}

bool model_confirmed_1(const uint8_t *d, size_t n, uint64_t e, int kind)
{
    if (e == n)
        return false;
    if (d[e] == 0xED)
        return ends(d, n, e);
    if (d[e] != 0xD1)
        return false;
    uint32_t size = 0;
    if (clean(d, n, e, &size) && e + HEAD + size <= n)
        return true;
    undone next = undo(d, n, e, kind);
    return clean_repaired(next, &size) && next.bytes.size() >= HEAD + size;
}

// What the model finds: proved or not, and what repair_try must give.
bool model_repair(const uint8_t *d, size_t n, const undone &u, int version, int kind,
                  repair_result *want, std::vector<uint8_t> *data)
{
    uint32_t size = 0;
    if (!clean_repaired(u, &size))
        return false;
    uint64_t length = HEAD + size + (version == 2 ? 2 : 0);
    if (u.bytes.size() < length || u.after[length - 1] == 0)
        return false;
    uint64_t end = u.after[length - 1];
    if (version == 2) {
        uint32_t sum = 0;
        for (uint64_t i = 0; i < HEAD + size; ++i)
            sum += u.bytes[i];
        want->stored = le(u.bytes.data() + HEAD + size, 2);
        want->computed = sum & 0xFFFF;
        if (want->stored != want->computed)
            return false;
        if (end != n && d[end] != 0xD1 && d[end] != 0xED)
            return false;
    } else if (!model_confirmed_1(d, n, end, kind)) {
        return false;
    }
    want->undone = u.raw_undone[length - 1];
    if (want->undone == 0)
        return false;
    want->end = end;
    want->e.size = size;
    want->e.name_length = 0;
    while (want->e.name_length < 31 && u.bytes[1 + want->e.name_length] != 0)
        ++want->e.name_length;
    std::memcpy(want->e.name, u.bytes.data() + 1, want->e.name_length);
    data->assign(u.bytes.begin() + HEAD, u.bytes.begin() + HEAD + size);
    return true;
}

// The pass, as the run sequence of untessel -s makes it, repairs
// included.
class pass {
public:
    pass(const uint8_t *d, size_t n, int need) : d(d), n(n), need(need) {}

    outcome run()
    {
        reader_open_memory(&r, d, n);
        CHECK(salvage_start(&r) == 1);
        CHECK(salvage_size() == n);
        repair_start(&r);
        if (!reader_header(&r)) {
            out.damage = true;
            uint64_t found = 0;
            int version = 0;
            int got = salvage_find_format(&r, &found, &version);
            CHECK(got >= 0);
            if (got == 0)
                return out;
            CHECK(version == 1 || version == 2);
            CHECK(trusted(d, n, found, version));
            resume(found, version);
        }
        for (int steps = 0;; ++steps) {
            CHECK(steps <= 2 * static_cast<int>(n) + 4);
            reader_entry e;
            int got = reader_next(&r, &e);
            if (got == 0)
                return out;
            if (got < 0) {
                if (!stopped())
                    return out;
                continue;
            }
            if (e.fill_fault)
                out.damage = true;
            if (!entry(e))
                return out;
        }
    }

private:
    const uint8_t *d;
    size_t n;
    int need;
    reader r;
    outcome out;
    uint64_t last_resume = 0;

    void resume(uint64_t at, int version)
    {
        CHECK(at < n && (last_resume == 0 || at > last_resume));
        last_resume = at;
        CHECK(reader_resume(&r, at, version, r.entries) == 1);
    }

    // A proved repair of the entry at its mark: the model agrees, and
    // reading goes on after the bytes it took.  Returns false at the end.
    bool repaired(const repair_result &res)
    {
        out.damage = true;
        repair_result want{};
        std::vector<uint8_t> data;
        CHECK(model_repair(d, n, undo(d, n, res.e.offset, res.kind), r.version, res.kind, &want,
                           &data));
        CHECK(res.end == want.end && res.end > res.e.offset);
        out.entries.push_back({res.e.offset, std::string(reinterpret_cast<const char *>(
                                                            res.e.name), res.e.name_length),
                               res.e.size});
        if (res.end == n)
            return false;
        resume(res.end, r.version);
        return true;
    }

    // Tries both undos over the entry at `at`: 1 when one is proved (and
    // given), 0 when none is.
    int try_repairs(uint64_t at, bool *go_on)
    {
        for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
            repair_result res;
            int got = repair_try(at, r.version, kind, &res);
            CHECK(got >= 0);
            if (got > 0) {
                CHECK(res.e.offset == at && res.kind == kind);
                *go_on = repaired(res);
                return 1;
            }
        }
        return 0;
    }

    // Scans from `from` for an entry to trust, or one that a repair proves
    // before it, and resumes there.  Returns false at the end.
    bool resync(uint64_t from)
    {
        out.damage = true;
        uint64_t found = 0;
        int got = salvage_find(&r, from, r.version, &found);
        CHECK(got >= 0);
        CHECK(got > 0 || found == n);
        repair_result res;
        int fixed = repair_find(from, found, r.version, &res);
        CHECK(fixed >= 0);
        if (fixed > 0) {
            CHECK(res.e.offset >= from && res.e.offset < found);
            return repaired(res);
        }
        if (got == 0)
            return false;
        CHECK(found >= from && trusted(d, n, found, r.version));
        resume(found, r.version);
        return true;
    }

    bool stopped()
    {
        const reader_fault f = r.fault;
        CHECK(f.kind != READER_READ_ERROR);
        switch (f.kind) {
        case READER_MARK:
            return resync(f.offset + 1);
        case READER_TRAILING:
            return resync(f.offset);
        case READER_SIZE: {
            bool go_on = false;
            if (try_repairs(f.entry_offset, &go_on))
                return go_on;
            return resync(f.entry_offset + 1);
        }
        case READER_TRUNCATED:
            out.damage = true;
            return f.entry != 0 && resync(f.entry_offset + 1);
        default:
            CHECK(false);
        }
        return false;
    }

    // The data, read through the reader, piece by piece from the input.
    int read_data(const reader_entry &e)
    {
        const unsigned char *p = nullptr;
        size_t count = 0;
        uint64_t at = e.offset + HEAD;
        int got;
        while ((got = reader_data(&r, &p, &count)) > 0) {
            CHECK(p == d + at);
            at += count;
        }
        return got < 0 ? -1 : reader_end_entry(&r);
    }

    void check_verdict(const reader_entry &e, const salvage_verdict &v)
    {
        uint32_t size = e.size;
        uint64_t end = e.offset + HEAD + size + (r.version == 2 ? 2 : 0);
        CHECK(v.end == end);
        switch (v.fate) {
        case SALVAGE_SOUND:
            CHECK(end <= n);
            if (r.version == 2)
                CHECK(v.compared && v.stored == v.computed && right_checksum(d, e.offset, size));
            break;
        case SALVAGE_UNCHECKED:
            CHECK(r.version == 2 && end <= n && !v.compared);
            break;
        case SALVAGE_DAMAGED:
            CHECK(r.version == 2 && end <= n && !right_checksum(d, e.offset, size));
            CHECK(ends(d, n, end) || trusted_2(d, n, end));
            break;
        case SALVAGE_UNCONFIRMED:
            CHECK(end <= n);
            if (r.version == 2)
                CHECK(!ends(d, n, end) && !trusted_2(d, n, end));
            else
                CHECK(!ends(d, n, end) && !trusted_1(d, n, end));
            break;
        case SALVAGE_SIZE:
            CHECK(end > n && v.found > e.offset && trusted(d, n, v.found, r.version));
            break;
        case SALVAGE_TRUNCATED:
            CHECK(end > n);
            CHECK(v.available ==
                  (n > e.offset + HEAD ? std::min<uint64_t>(n - e.offset - HEAD, size) : 0));
            break;
        default:
            CHECK(false);
        }
    }

    void give(const reader_entry &e)
    {
        out.entries.push_back({e.offset, std::string(reinterpret_cast<const char *>(e.name),
                                                     e.name_length), e.size});
    }

    bool entry(const reader_entry &e)
    {
        salvage_verdict v;
        CHECK(salvage_judge(&r, e, need, &v) == 1);
        check_verdict(e, v);
        bool go_on = false;
        switch (v.fate) {
        case SALVAGE_SIZE:
        case SALVAGE_UNCONFIRMED:
            out.damage = true;
            if (try_repairs(e.offset, &go_on))
                return go_on;
            return resync(e.offset + 1);
        case SALVAGE_TRUNCATED: {
            out.damage = true;
            if (try_repairs(e.offset, &go_on))
                return go_on;
            repair_result res;
            int fixed = repair_find(e.offset + 1, n, r.version, &res);
            CHECK(fixed >= 0);
            return fixed > 0 && resync(e.offset + 1);
        }
        default:
            break;
        }
        if (v.fate == SALVAGE_DAMAGED)
            out.damage = true;
        int end = need == SALVAGE_WITHOUT_READING ? reader_end_entry(&r) : read_data(e);
        CHECK(end >= 0);
        if (end == 0) {
            CHECK(v.fate == SALVAGE_UNCHECKED || v.fate == SALVAGE_DAMAGED);
            if (v.fate == SALVAGE_UNCHECKED) {
                CHECK(salvage_after_mismatch(&r, e, &v) == 1);
                check_verdict(e, v);
                if (v.fate == SALVAGE_UNCONFIRMED) {
                    if (try_repairs(e.offset, &go_on))
                        return go_on;
                    return resync(e.offset + 1);
                }
            }
            out.damage = true;
        } else if (need != SALVAGE_WITHOUT_READING) {
            CHECK(v.fate != SALVAGE_DAMAGED);
        }
        if (v.fate == SALVAGE_UNCHECKED && need == SALVAGE_WITHOUT_READING) {
            salvage_verdict again;
            CHECK(salvage_recheck(&r, e, &again) == 1);
            check_verdict(e, again);
        }
        give(e);
        return true;
    }
};

// The marks of the input (at most about 32 of them, spread over it, since
// the model reads on to the end from each), tried as repair tries them,
// against the model.
void check_repairs(const uint8_t *d, size_t n)
{
    static reader r;
    reader_open_memory(&r, d, n);
    CHECK(salvage_start(&r) == 1);
    repair_start(&r);
    std::vector<uint64_t> marks;
    for (uint64_t m = 0; m < n; ++m) {
        if (d[m] == 0xD1)
            marks.push_back(m);
    }
    // The first proved repair among the first few marks: where a scan
    // for repairs from the first mark must stop.
    size_t few = std::min<size_t>(marks.size(), 8);
    uint64_t first[3] = {0, n, n};
    int first_kind[3] = {0, 0, 0};
    size_t step = marks.size() / 32 + 1;
    for (size_t i = 0; i < marks.size(); i += i < few ? 1 : step) {
        uint64_t m = marks[i];
        for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
            undone u = undo(d, n, m, kind);
            for (int version : {1, 2}) {
                repair_result got, want{};
                std::vector<uint8_t> data;
                bool proved = model_repair(d, n, u, version, kind, &want, &data);
                int result = repair_try(m, version, kind, &got);
                CHECK(result == (proved ? 1 : 0));
                if (version == 2 && got.compared && proved)
                    CHECK(got.stored == want.stored && got.computed == want.computed);
                if (!proved)
                    continue;
                if (i < few && m < first[version]) {
                    first[version] = m;
                    first_kind[version] = kind;
                }
                CHECK(got.kind == kind && got.end == want.end && got.undone == want.undone);
                CHECK(got.e.offset == m && got.e.size == want.e.size);
                CHECK(got.e.name_length == want.e.name_length &&
                      std::memcmp(got.e.name, want.e.name, want.e.name_length) == 0 &&
                      got.e.name[got.e.name_length] == 0);
                repair_open_data(got);
                std::vector<uint8_t> read;
                const unsigned char *p = nullptr;
                size_t count = 0;
                int piece;
                while ((piece = repair_data(&p, &count)) > 0) {
                    CHECK(count > 0);
                    read.insert(read.end(), p, p + count);
                }
                CHECK(piece == 0 && read == data);
            }
        }
    }
    if (few == 0)
        return;
    uint64_t to = few < marks.size() ? marks[few] : n;
    for (int version : {1, 2}) {
        repair_result found;
        int got = repair_find(marks[0], to, version, &found);
        CHECK(got == (first[version] < to ? 1 : 0));
        if (got == 1)
            CHECK(found.e.offset == first[version] && found.kind == first_kind[version]);
    }
}

// The normal reader's entries, when it finds the archive sound.
bool sound_reading(const uint8_t *d, size_t n, std::vector<given> *entries)
{
    static reader r;
    reader_open_memory(&r, d, n);
    if (!reader_header(&r))
        return false;
    reader_entry e;
    int got;
    while ((got = reader_next(&r, &e)) > 0) {
        if (e.fill_fault)
            return false;
        const unsigned char *p = nullptr;
        size_t count = 0;
        int data;
        while ((data = reader_data(&r, &p, &count)) > 0) {
        }
        if (data < 0 || reader_end_entry(&r) != 1)
            return false;
        entries->push_back({e.offset, std::string(reinterpret_cast<const char *>(e.name),
                                                  e.name_length), e.size});
    }
    return got == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_repairs(data, size);
    std::vector<given> normal;
    bool sound = sound_reading(data, size, &normal);
    for (int need : {SALVAGE_AFTER_READING, SALVAGE_BEFORE_WRITING, SALVAGE_WITHOUT_READING}) {
        pass p(data, size, need);
        outcome got = p.run();
        if (sound) {
            CHECK(!got.damage);
            CHECK(got.entries == normal);
        }
    }
    return 0;
}
