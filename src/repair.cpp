// Repair of text-mode transfers over one entry, proved or refused.

#include "repair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "salvage.h"

extern const char repair_ident[];
const char repair_ident[] = "@(#)repair: 1.1 26/12/15";

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
constexpr uint64_t HEAD_SIZE = 1 + NAME_FIELD_SIZE + SIZE_FIELD_SIZE;
constexpr uint32_t TOP_BIT = 0x80000000u;

// The checkpoints: one every `stride` bytes, the stride the smallest power
// of two from MIN_STRIDE up that needs no more than MAX_CHECKPOINTS of
// them, so that the table takes 2.5 MiB at most.
constexpr uint64_t MIN_STRIDE = 256;
constexpr uint64_t MAX_CHECKPOINTS = uint64_t{1} << 18;

// The archive is read through this window, which keeps the bytes it last
// read: a try looks at a few places, and the data are read on from there.
constexpr size_t WINDOW_SIZE = 64 * 1024;

// Repaired data are handed out in pieces of at most this many bytes.
constexpr size_t PIECE_SIZE = 32 * 1024;

// What the table knows of the bytes before one offset.  Counts are kept
// modulo 2^32: an entry's extent is under 2^33 bytes, so the difference of
// two counts inside it is always exact.
struct prefix {
    uint32_t sum;    // their sum, modulo 65536
    uint32_t lfs;    // the LFs among them
    uint32_t pairs;  // the CRs among them directly followed by a LF
};

struct table {
    uint64_t size;     // the archive's length
    uint64_t stride;
    uint16_t *sums;    // for each k, of the bytes before k * stride
    uint32_t *lfs;
    uint32_t *pairs;
};

table tab;

// The reader whose fault tells of a failure.
reader *source_reader;

struct window {
    unsigned char bytes[WINDOW_SIZE];
    uint64_t start;  // archive offset of bytes[0]
    size_t length;   // bytes valid
};

window win;

// A place in the repaired bytes: the archive offset of the next byte to
// undo, and for CR LF to LF whether the CR made of the LF there was
// already handed out, so that its LF comes next.
struct cursor {
    uint64_t raw;
    int half;
};

// The reading of a proved repair's data.
struct data_reading {
    int kind;
    cursor at;
    uint64_t left;   // repaired data bytes still to hand out
    unsigned char piece[PIECE_SIZE];
};

data_reading reading;

// A scan for repaired entries reads through a buffer of its own, since
// each try moves the window.
unsigned char scan_buffer[WINDOW_SIZE];

uint32_t undo_count(int kind, const prefix &p)
{
    return kind == REPAIR_LF_TO_CRLF ? p.pairs : p.lfs;
}

// Makes the window hold the bytes from `offset`: `want` of them (at least
// two, at most the window's size), fewer where the archive ends.  Only
// what is wanted is read, since tries look at many places.  Returns how
// many it holds from there with *p at the first, 0 at the archive's end,
// -1 after a read error.
long bytes_at(uint64_t offset, uint64_t want, const unsigned char **p)
{
    if (offset >= tab.size)
        return 0;
    want = want < 2 ? 2 : want > WINDOW_SIZE ? WINDOW_SIZE : want;
    if (want > tab.size - offset)
        want = tab.size - offset;
    bool inside = offset >= win.start && offset - win.start < win.length;
    uint64_t have = inside ? win.start + win.length - offset : 0;
    if (have < want) {
        uint64_t length = want;
        win.length = 0;
        if (salvage_read(offset, win.bytes, static_cast<size_t>(length)) < 0)
            return -1;
        win.start = offset;
        win.length = static_cast<size_t>(length);
        have = length;
    }
    *p = win.bytes + (offset - win.start);
    return static_cast<long>(have);
}

void forget_table(void)
{
    std::free(tab.sums);
    std::free(tab.lfs);
    std::free(tab.pairs);
    tab.sums = nullptr;
    tab.lfs = nullptr;
    tab.pairs = nullptr;
}

// No memory for the table: the reader's fault tells of it as of a read
// error.  Returns -1.
int out_of_memory(void)
{
    reader_fault &f = source_reader->fault;
    f = reader_fault{};
    f.kind = READER_READ_ERROR;
    f.error_number = ENOMEM;
    return -1;
}

// One pass over the archive records the checkpoints.  A pair whose LF is
// at a checkpoint counts before it, as its CR does.  Returns 1, or -1
// after a read error.
int make_table(void)
{
    if (tab.sums != nullptr)
        return 1;
    uint64_t count = tab.size / tab.stride + 1;
    tab.sums = static_cast<uint16_t *>(std::malloc(count * sizeof *tab.sums));
    tab.lfs = static_cast<uint32_t *>(std::malloc(count * sizeof *tab.lfs));
    tab.pairs = static_cast<uint32_t *>(std::malloc(count * sizeof *tab.pairs));
    if (tab.sums == nullptr || tab.lfs == nullptr || tab.pairs == nullptr) {
        forget_table();
        return out_of_memory();
    }
    prefix p = {0, 0, 0};
    int last = -1;
    for (uint64_t at = 0; at < tab.size;) {
        const unsigned char *b = nullptr;
        long n = bytes_at(at, WINDOW_SIZE, &b);
        if (n < 0) {
            forget_table();
            return -1;
        }
        for (long i = 0; i < n; ++i) {
            uint64_t q = at + static_cast<uint64_t>(i);
            if (q % tab.stride == 0) {
                uint64_t k = q / tab.stride;
                tab.sums[k] = static_cast<uint16_t>(p.sum);
                tab.lfs[k] = p.lfs;
                tab.pairs[k] = p.pairs + (b[i] == LF && last == CR);
            }
            p.sum = (p.sum + b[i]) & 0xFFFF;
            if (b[i] == LF) {
                ++p.lfs;
                p.pairs += last == CR;
            }
            last = b[i];
        }
        at += static_cast<uint64_t>(n);
    }
    if (tab.size % tab.stride == 0) {
        uint64_t k = tab.size / tab.stride;
        tab.sums[k] = static_cast<uint16_t>(p.sum);
        tab.lfs[k] = p.lfs;
        tab.pairs[k] = p.pairs;
    }
    return 1;
}

prefix checkpoint(uint64_t k)
{
    return prefix{tab.sums[k], tab.lfs[k], tab.pairs[k]};
}

// What the table knows of the bytes before `offset`: the checkpoint before
// it, and the bytes from there, with the one at `offset` (a LF there pairs
// with a CR before it).  Returns 1, or -1 after a read error.
int prefix_at(uint64_t offset, prefix *out)
{
    uint64_t base = offset - offset % tab.stride;
    *out = checkpoint(base / tab.stride);
    uint64_t stop = offset < tab.size ? offset + 1 : offset;
    int last = -1;
    for (uint64_t at = base; at < stop && offset > base;) {
        const unsigned char *b = nullptr;
        long n = bytes_at(at, stop - at, &b);
        if (n <= 0)
            return n < 0 ? -1 : 1;
        for (long i = 0; i < n && at < stop; ++i, ++at) {
            if (at < offset) {
                out->sum = (out->sum + b[i]) & 0xFFFF;
                out->lfs += b[i] == LF;
            }
            // A pair whose LF is at the checkpoint is counted there.
            if (at > base && b[i] == LF && last == CR)
                ++out->pairs;
            last = b[i];
        }
    }
    return 1;
}

// How many repaired bytes the archive bytes from `from` to `to` become,
// given what the table knows before each.
uint64_t repaired_between(int kind, uint64_t from, const prefix &a, uint64_t to, const prefix &b)
{
    uint64_t undone = static_cast<uint32_t>(undo_count(kind, b) - undo_count(kind, a));
    return kind == REPAIR_LF_TO_CRLF ? to - from - undone : to - from + undone;
}

// The sum of the repaired bytes before a place, modulo 65536: a CR
// dropped takes 13 from the sum of the archive's bytes, one put back adds
// 13.
uint32_t repaired_sum(int kind, const prefix &p)
{
    uint32_t undone = undo_count(kind, p) & 0xFFFF;
    uint32_t crs = (undone * CR) & 0xFFFF;
    return kind == REPAIR_LF_TO_CRLF ? (p.sum + 0x10000 - crs) & 0xFFFF : (p.sum + crs) & 0xFFFF;
}

// Hands out up to `want` repaired bytes from *c into `out`, moving *c on.
// Returns how many (fewer only where the archive ends), or -1 after a
// read error.
long produce(int kind, cursor *c, unsigned char *out, size_t want)
{
    size_t made = 0;
    if (c->half && want > 0) {
        out[made++] = LF;
        c->half = 0;
        ++c->raw;
    }
    while (made < want) {
        const unsigned char *b = nullptr;
        uint64_t left = want - made;
        long n = bytes_at(c->raw, kind == REPAIR_LF_TO_CRLF ? 2 * left + 1 : left, &b);
        if (n <= 0)
            return n < 0 ? -1 : static_cast<long>(made);
        long i = 0;
        if (kind == REPAIR_LF_TO_CRLF) {
            // The last byte held is looked at with its successor, on the
            // next round, unless the archive ends there.
            long usable = c->raw + static_cast<uint64_t>(n) < tab.size ? n - 1 : n;
            for (; i < usable && made < want; ++i) {
                if (b[i] == CR && i + 1 < n && b[i + 1] == LF)
                    continue;
                out[made++] = b[i];
            }
        } else {
            for (; i < n && made < want; ++i) {
                if (b[i] != LF) {
                    out[made++] = b[i];
                    continue;
                }
                out[made++] = CR;
                if (made == want) {
                    c->half = 1;
                    break;
                }
                out[made++] = LF;
            }
        }
        c->raw += static_cast<uint64_t>(i);
    }
    return static_cast<long>(made);
}

// Finds the place `length` repaired bytes after the mark at `from` (with
// `before` known there): the first archive offset whose repaired offset
// reaches it.  Returns 1 with *c set, 0 when the archive ends first, -1
// after a read error.
int locate(int kind, uint64_t from, const prefix &before, uint64_t length, cursor *c)
{
    // Each repaired byte takes at most two bytes of the archive (a CR
    // dropped before a LF), or at least half of one (a CR put back).
    uint64_t limit = kind == REPAIR_LF_TO_CRLF ? from + 2 * length : from + length;
    if (limit > tab.size)
        limit = tab.size;
    uint64_t lo = (from + tab.stride - 1) / tab.stride;
    uint64_t past = limit / tab.stride + 1;
    uint64_t at = from;
    prefix p = before;
    // The last checkpoint whose repaired offset is still short of it.
    while (lo < past) {
        uint64_t mid = lo + (past - lo) / 2;
        prefix q = checkpoint(mid);
        if (repaired_between(kind, from, before, mid * tab.stride, q) < length) {
            at = mid * tab.stride;
            p = q;
            lo = mid + 1;
        } else {
            past = mid;
        }
    }
    uint64_t reached = repaired_between(kind, from, before, at, p);
    while (reached < length) {
        const unsigned char *b = nullptr;
        long n = bytes_at(at, tab.stride + 2, &b);
        if (n <= 0)
            return n;
        long usable = kind == REPAIR_LF_TO_CRLF && at + static_cast<uint64_t>(n) < tab.size
                          ? n - 1 : n;
        long i = 0;
        for (; i < usable && reached < length; ++i) {
            if (kind == REPAIR_LF_TO_CRLF)
                reached += !(b[i] == CR && i + 1 < n && b[i + 1] == LF);
            else
                reached += b[i] == LF ? 2 : 1;
        }
        at += static_cast<uint64_t>(i);
    }
    c->raw = at;
    c->half = 0;
    if (reached > length) {
        // The place falls between the CR put back and its LF.
        c->raw = at - 1;
        c->half = 1;
    }
    return 1;
}

// The table's knowledge at a cursor: a half-given LF has given its CR.
int prefix_at_cursor(const cursor &c, prefix *p)
{
    if (prefix_at(c.raw, p) < 0)
        return -1;
    // The CR put back before the LF at the place is before it; the LF
    // is not.
    if (c.half)
        ++p->lfs;
    return 1;
}

// A head with ENTRY_MARK, a name field holding nothing after its first
// 0x00 and a size without the top bit.
bool clean_head(const unsigned char *h, uint32_t *size)
{
    if (h[0] != ENTRY_MARK)
        return false;
    const unsigned char *name = h + 1;
    int i = 0;
    while (i < NAME_FIELD_SIZE && name[i] != 0)
        ++i;
    for (; i < NAME_FIELD_SIZE; ++i) {
        if (name[i] != 0)
            return false;
    }
    *size = little_endian(h + 1 + NAME_FIELD_SIZE, SIZE_FIELD_SIZE);
    return (*size & TOP_BIT) == 0;
}

// The repaired head at `c`, clean.  Returns 1 with *size set, 0, or -1
// after a read error.
int repaired_head(int kind, cursor *c, unsigned char *h, uint32_t *size)
{
    long got = produce(kind, c, h, HEAD_SIZE);
    if (got < 0)
        return -1;
    return got == static_cast<long>(HEAD_SIZE) && clean_head(h, size) ? 1 : 0;
}

// The byte at `offset`, or -1 after a read error.
int byte_at(uint64_t offset)
{
    const unsigned char *b = nullptr;
    long n = bytes_at(offset, 1, &b);
    return n < 0 ? -1 : b[0];
}

// Whether a clean head lies at `offset` whose extent, read as the archive
// is or with the same undo, ends inside the archive.  Returns 1 or 0, -1
// after a read error.
int head_follows(int kind, uint64_t offset)
{
    unsigned char h[HEAD_SIZE];
    uint32_t size = 0;
    cursor plain = {offset, 0};
    if (offset + HEAD_SIZE <= tab.size) {
        if (salvage_read(offset, h, HEAD_SIZE) < 0)
            return -1;
        if (clean_head(h, &size) && offset + HEAD_SIZE + size <= tab.size)
            return 1;
    }
    int head = repaired_head(kind, &plain, h, &size);
    if (head <= 0)
        return head;
    prefix p;
    if (prefix_at(offset, &p) < 0)
        return -1;
    cursor end;
    return locate(kind, offset, p, HEAD_SIZE + size, &end);
}

// Format 2: what follows the bytes of the extent is a mark or the end.
int mark_follows(uint64_t end)
{
    if (end == tab.size)
        return 1;
    int b = byte_at(end);
    return b < 0 ? -1 : b == ENTRY_MARK || b == END_MARK;
}

// Format 1 confirms a repaired extent by END_MARK as the archive's last
// byte or a clean head after it.  Not by the archive's end alone: a
// transfer leaves END_MARK where it was, and a wrong undo of the last
// entry would end there by taking END_MARK into its data.
int confirmed_1(int kind, uint64_t end)
{
    if (end == tab.size)
        return 0;
    int b = byte_at(end);
    if (b < 0)
        return -1;
    if (b == END_MARK && end + 1 == tab.size)
        return 1;
    return b == ENTRY_MARK ? head_follows(kind, end) : 0;
}

// The sum of the repaired bytes from the mark (`start` known there) to
// the place `c`, modulo 65536.  Returns 1, or -1 after a read error.
int sum_to(int kind, const prefix &start, const cursor &c, uint32_t *sum)
{
    prefix at;
    if (prefix_at_cursor(c, &at) < 0)
        return -1;
    *sum = (repaired_sum(kind, at) + 0x10000 - repaired_sum(kind, start)) & 0xFFFF;
    return 1;
}

// The name the repaired head holds.
void take_name(const unsigned char *h, reader_entry *e)
{
    e->name_length = 0;
    while (e->name_length < NAME_FIELD_SIZE && h[1 + e->name_length] != 0)
        ++e->name_length;
    std::memcpy(e->name, h + 1, e->name_length);
    e->name[e->name_length] = 0;
}

}  // namespace

const char *repair_kind_text(int kind)
{
    return kind == REPAIR_LF_TO_CRLF ? "LF became CR LF" : "CR LF became LF";
}

void repair_start(reader *r)
{
    source_reader = r;
    forget_table();
    tab.size = salvage_size();
    tab.stride = MIN_STRIDE;
    while (tab.size / tab.stride >= MAX_CHECKPOINTS)
        tab.stride *= 2;
    win.start = 0;
    win.length = 0;
}

int repair_try(uint64_t offset, int version, int kind, repair_result *out)
{
    *out = repair_result{};
    out->kind = kind;
    out->e.offset = offset;
    // The head first: it costs a few bytes and refuses most places.
    cursor c = {offset, 0};
    unsigned char h[HEAD_SIZE];
    uint32_t size = 0;
    int head = repaired_head(kind, &c, h, &size);
    if (head <= 0)
        return head;
    out->data = c.raw;
    out->data_half = c.half;
    // Then the extent: where its data end, and after them its checksum.
    prefix start;
    if (make_table() < 0 || prefix_at(offset, &start) < 0)
        return -1;
    int found = locate(kind, offset, start, HEAD_SIZE + size, &c);
    if (found <= 0)
        return found;
    cursor data_end = c;
    unsigned char stored[CHECKSUM_SIZE];
    if (version != 1) {
        long got = produce(kind, &c, stored, CHECKSUM_SIZE);
        if (got < CHECKSUM_SIZE)
            return got < 0 ? -1 : 0;
    }
    // It must have undone something, and end at a whole byte.
    prefix end;
    if (c.half || prefix_at(c.raw, &end) < 0)
        return c.half ? 0 : -1;
    out->undone = static_cast<uint32_t>(undo_count(kind, end) - undo_count(kind, start));
    if (out->undone == 0)
        return 0;
    // What follows it, and in format 2 its checksum, prove it.
    int follows = version == 1 ? confirmed_1(kind, c.raw) : mark_follows(c.raw);
    if (follows <= 0)
        return follows;
    if (version != 1) {
        if (sum_to(kind, start, data_end, &out->computed) < 0)
            return -1;
        out->compared = 1;
        out->stored = little_endian(stored, CHECKSUM_SIZE);
        if (out->stored != out->computed)
            return 0;
    }
    out->end = c.raw;
    out->e.size = size;
    take_name(h, &out->e);
    return 1;
}

int repair_find(uint64_t from, uint64_t to, int version, repair_result *out)
{
    if (to > tab.size)
        to = tab.size;
    for (uint64_t at = from; at < to;) {
        size_t n = to - at < WINDOW_SIZE ? static_cast<size_t>(to - at) : WINDOW_SIZE;
        if (salvage_read(at, scan_buffer, n) < 0)
            return -1;
        for (size_t i = 0; i < n; ++i) {
            const void *mark = std::memchr(scan_buffer + i, ENTRY_MARK, n - i);
            if (mark == nullptr)
                break;
            i = static_cast<size_t>(static_cast<const unsigned char *>(mark) - scan_buffer);
            for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
                int got = repair_try(at + i, version, kind, out);
                if (got != 0)
                    return got;
            }
        }
        at += n;
    }
    return 0;
}

void repair_open_data(const repair_result &res)
{
    reading.kind = res.kind;
    reading.at.raw = res.data;
    reading.at.half = res.data_half;
    reading.left = res.e.size;
}

int repair_data(const unsigned char **data, size_t *count)
{
    if (reading.left == 0)
        return 0;
    size_t want = reading.left < PIECE_SIZE ? static_cast<size_t>(reading.left) : PIECE_SIZE;
    long got = produce(reading.kind, &reading.at, reading.piece, want);
    if (got < 0)
        return -1;
    if (got == 0)
        return 0;
    reading.left -= static_cast<uint64_t>(got);
    *data = reading.piece;
    *count = static_cast<size_t>(got);
    return 1;
}
