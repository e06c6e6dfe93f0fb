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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "reader.h"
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

// The pass, as the run sequence of untessel -s makes it.
class pass {
public:
    pass(const uint8_t *d, size_t n, int need) : d(d), n(n), need(need) {}

    outcome run()
    {
        reader_open_memory(&r, d, n);
        CHECK(salvage_start(&r) == 1);
        CHECK(salvage_size() == n);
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

    // Scans from `from` and resumes there.  Returns false at the end.
    bool resync(uint64_t from)
    {
        out.damage = true;
        uint64_t found = 0;
        int got = salvage_find(&r, from, r.version, &found);
        CHECK(got >= 0);
        if (got == 0) {
            CHECK(found == n);
            return false;
        }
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
        case READER_SIZE:
            return resync(f.entry_offset + 1);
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
        switch (v.fate) {
        case SALVAGE_SIZE:
        case SALVAGE_UNCONFIRMED:
            out.damage = true;
            return resync(e.offset + 1);
        case SALVAGE_TRUNCATED:
            out.damage = true;
            return false;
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
                if (v.fate == SALVAGE_UNCONFIRMED)
                    return resync(e.offset + 1);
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
