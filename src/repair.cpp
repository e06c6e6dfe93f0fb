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
constexpr uint64_t HEAD_SIZE = ENTRY_HEAD_SIZE;

// The checkpoints: one every `stride` bytes, the stride the smallest power
// of two from MIN_STRIDE up that needs no more than MAX_CHECKPOINTS of
// them, so that the table takes 2.6 MiB at most; the bytes between two
// checkpoints are what a try reads at each place it looks at.
constexpr uint64_t MIN_STRIDE = 128;
constexpr uint64_t MAX_CHECKPOINTS = uint64_t{1} << 18;

// A try looks at a few places (its mark, where its data end), and the
// tries of a scan at places near each other: the archive is read for them
// in aligned blocks, the stride long but from 4 KiB to 64 KiB, which are
// kept.  Each holds LOOK bytes more, so that whether a CR is followed by
// a LF can be told at its end.
constexpr uint64_t MIN_BLOCK = 4096;
constexpr uint64_t MAX_BLOCK = 64 * 1024;
constexpr uint64_t LOOK = 8;
constexpr int CACHE_WAYS = 4;

// Bytes are counted and walked over in groups of this many: a group
// without a LF is passed over whole.
constexpr size_t GROUP = 32;

// The table's pass and the repaired data read on through this window.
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
    uint64_t block;    // length of a kept block
    uint64_t count;    // checkpoints: one at each multiple of the stride, one at the end
    uint16_t *sums;    // for each, of the bytes before it
    uint32_t *lfs;
    uint32_t *pairs;
    unsigned char *marks;  // a bit for each stride of bytes: it holds ENTRY_MARK or END_MARK
    uint64_t marked;       // strides that hold a mark
};

table tab;

// The reader whose fault tells of a failure.
reader *source_reader;

struct block {
    unsigned char *bytes;  // room for block + LOOK bytes, once needed
    uint64_t start;        // archive offset of bytes[0], a multiple of the block length
    uint64_t length;       // bytes valid
    int valid;
};

block cache[CACHE_WAYS];
int victim;  // the block to reuse next
int used;    // the block looked at last

struct window {
    unsigned char bytes[WINDOW_SIZE];
    uint64_t start;  // archive offset of bytes[0]
    uint64_t length; // bytes valid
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

// Counts at a place: the one prefix_at was last asked for, and the
// mark a scan for repaired entries tried last, from which the counts at
// the next mark it tries go on.
struct counts_at {
    int valid;
    uint64_t offset;
    prefix p;
};

counts_at counted;
counts_at scanned;

// A scan for repaired entries reads through a buffer of its own.
unsigned char scan_buffer[WINDOW_SIZE];

uint32_t undo_count(int kind, const prefix &p)
{
    return kind == REPAIR_LF_TO_CRLF ? p.pairs : p.lfs;
}

// No memory: the reader's fault tells of it as of a read error.  Returns -1.
int out_of_memory(void)
{
    reader_fault &f = source_reader->fault;
    f = reader_fault{};
    f.kind = READER_READ_ERROR;
    f.error_number = ENOMEM;
    return -1;
}

// The kept block that holds `offset`.  Returns how many bytes it holds from
// there (at least two unless the archive ends first) with *p at the first,
// or -1 after a read error.
long block_bytes(uint64_t offset, const unsigned char **p)
{
    uint64_t start = offset - offset % tab.block;
    block *b = cache[used].valid && cache[used].start == start ? &cache[used] : nullptr;
    for (int i = 0; b == nullptr && i < CACHE_WAYS; ++i) {
        if (cache[i].valid && cache[i].start == start) {
            b = &cache[i];
            used = i;
        }
    }
    if (b == nullptr) {
        used = victim;
        b = &cache[victim];
        victim = (victim + 1) % CACHE_WAYS;
        if (b->bytes == nullptr) {
            b->bytes = static_cast<unsigned char *>(std::malloc(tab.block + LOOK));
            if (b->bytes == nullptr)
                return out_of_memory();
        }
        uint64_t length = tab.size - start < tab.block + LOOK ? tab.size - start
                                                              : tab.block + LOOK;
        b->valid = 0;
        if (salvage_read(start, b->bytes, static_cast<size_t>(length)) < 0)
            return -1;
        b->start = start;
        b->length = length;
        b->valid = 1;
    }
    *p = b->bytes + (offset - start);
    return static_cast<long>(b->start + b->length - offset);
}

// The window's bytes from `offset`, read ahead as far as it holds: as
// block_bytes.
long window_bytes(uint64_t offset, const unsigned char **p)
{
    bool inside = offset >= win.start && offset - win.start < win.length;
    uint64_t have = inside ? win.start + win.length - offset : 0;
    if (have < 2 && offset + have < tab.size) {
        uint64_t length = tab.size - offset < WINDOW_SIZE ? tab.size - offset : WINDOW_SIZE;
        win.length = 0;
        if (salvage_read(offset, win.bytes, static_cast<size_t>(length)) < 0)
            return -1;
        win.start = offset;
        win.length = length;
        have = length;
    }
    *p = win.bytes + (offset - win.start);
    return static_cast<long>(have);
}

// The bytes of the archive from `offset`: through the window when reading
// on (`on`), else through the kept blocks.  Returns how many are at hand
// from there, at least two unless the archive ends first, with *p at the
// first; 0 at the archive's end, -1 after a read error.
long bytes_at(uint64_t offset, bool on, const unsigned char **p)
{
    if (offset >= tab.size)
        return 0;
    return on ? window_bytes(offset, p) : block_bytes(offset, p);
}

// The byte at `offset` (inside the archive), or -1 after a read error.
int byte_at(uint64_t offset)
{
    const unsigned char *b = nullptr;
    long n = bytes_at(offset, false, &b);
    return n <= 0 ? -1 : b[0];
}

// Copies `count` bytes from `offset`, all inside the archive.  Returns 1,
// or -1 after a read error.
int copy_at(uint64_t offset, unsigned char *out, size_t count)
{
    while (count > 0) {
        const unsigned char *b = nullptr;
        long n = bytes_at(offset, false, &b);
        if (n <= 0)
            return -1;
        size_t take = static_cast<size_t>(n) < count ? static_cast<size_t>(n) : count;
        std::memcpy(out, b, take);
        out += take;
        offset += take;
        count -= take;
    }
    return 1;
}

// Adds `n` bytes at `b` to *p, their sum only with `sums`; `last` is the
// byte before them, or -1 when a pair ending at their first byte is not to
// be counted.  A group of bytes without a LF is passed over whole; one
// with LFs is counted by a loop without branches, which compilers turn
// into vector code: text full of LFs costs little more than data with few.
void count_bytes(const unsigned char *b, size_t n, int last, prefix *p, bool sums)
{
    if (sums)
        p->sum = (p->sum + sum_bytes(b, n)) & 0xFFFF;
    if (n == 0)
        return;
    uint32_t lfs = b[0] == LF;
    uint32_t pairs = b[0] == LF && last == CR;
    for (size_t i = 1; i < n; i += GROUP) {
        size_t end = n - i < GROUP ? n : i + GROUP;
        if (std::memchr(b + i, LF, end - i) == nullptr)
            continue;
        for (size_t j = i; j < end; ++j) {
            lfs += b[j] == LF;
            pairs += (b[j] == LF) & (b[j - 1] == CR);
        }
    }
    p->lfs += lfs;
    p->pairs += pairs;
}

void forget_table(void)
{
    std::free(tab.sums);
    std::free(tab.lfs);
    std::free(tab.pairs);
    std::free(tab.marks);
    tab.sums = nullptr;
    tab.lfs = nullptr;
    tab.pairs = nullptr;
    tab.marks = nullptr;
}

void record(uint64_t k, const prefix &p, bool pair_at_checkpoint)
{
    tab.sums[k] = static_cast<uint16_t>(p.sum);
    tab.lfs[k] = p.lfs;
    tab.pairs[k] = p.pairs + pair_at_checkpoint;
}

// One pass over the archive records the checkpoints, and which strides
// hold a mark.  A pair whose LF is at a checkpoint counts before it, as
// its CR does.  Returns 1, or -1
// after a read error.
int make_table(void)
{
    if (tab.sums != nullptr)
        return 1;
    tab.sums = static_cast<uint16_t *>(std::malloc(tab.count * sizeof *tab.sums));
    tab.lfs = static_cast<uint32_t *>(std::malloc(tab.count * sizeof *tab.lfs));
    tab.pairs = static_cast<uint32_t *>(std::malloc(tab.count * sizeof *tab.pairs));
    tab.marks = static_cast<unsigned char *>(std::calloc(tab.count / 8 + 1, 1));
    if (tab.sums == nullptr || tab.lfs == nullptr || tab.pairs == nullptr ||
        tab.marks == nullptr) {
        forget_table();
        return out_of_memory();
    }
    prefix p = {0, 0, 0};
    int last = -1;
    for (uint64_t at = 0; at < tab.size;) {
        const unsigned char *b = nullptr;
        long n = bytes_at(at, true, &b);
        if (n < 0) {
            forget_table();
            return -1;
        }
        // Up to each checkpoint in turn.
        for (uint64_t i = 0; i < static_cast<uint64_t>(n);) {
            uint64_t q = at + i;
            if (q % tab.stride == 0)
                record(q / tab.stride, p, b[i] == LF && last == CR);
            uint64_t end = i + (tab.stride - q % tab.stride);
            if (end > static_cast<uint64_t>(n))
                end = static_cast<uint64_t>(n);
            count_bytes(b + i, static_cast<size_t>(end - i), last, &p, true);
            if (std::memchr(b + i, ENTRY_MARK, static_cast<size_t>(end - i)) != nullptr ||
                std::memchr(b + i, END_MARK, static_cast<size_t>(end - i)) != nullptr)
                tab.marks[q / tab.stride / 8] |= 1 << (q / tab.stride % 8);
            last = b[end - 1];
            i = end;
        }
        at += static_cast<uint64_t>(n);
    }
    record(tab.count - 1, p, false);
    if (tab.size % tab.stride == 0)
        record(tab.size / tab.stride, p, false);
    tab.marked = 0;
    for (uint64_t k = 0; k < tab.count; ++k)
        tab.marked += tab.marks[k / 8] >> (k % 8) & 1;
    return 1;
}

prefix checkpoint(uint64_t k)
{
    return prefix{tab.sums[k], tab.lfs[k], tab.pairs[k]};
}

// What the table knows of the bytes before `to`, from what it knows before
// `from` (`at_from`, which counts a pair whose LF is at `from`): the bytes
// between, and the one at `to`, since a LF there pairs with a CR before
// it.  Their sum only with `sums`.  Returns 1, or -1 after a read error.
int count_on(const prefix &at_from, uint64_t from, uint64_t to, prefix *out, bool sums)
{
    *out = at_from;
    int last = -1;
    for (uint64_t at = from; at < to;) {
        const unsigned char *b = nullptr;
        long n = bytes_at(at, false, &b);
        if (n <= 0)
            return -1;
        uint64_t take = to - at < static_cast<uint64_t>(n) ? to - at : static_cast<uint64_t>(n);
        count_bytes(b, static_cast<size_t>(take), last, out, sums);
        last = b[take - 1];
        at += take;
    }
    if (last == CR && to < tab.size) {
        int next = byte_at(to);
        if (next < 0)
            return -1;
        out->pairs += next == LF;
    }
    return 1;
}

// What the table knows of the bytes before `offset`: the checkpoint before
// it, and the bytes from there.  The sum only with `sums`: the counts say
// where an entry ends, and most tries end there.  The counts at the place
// last asked for are kept, since each kind of undo asks for them in turn.
// Returns 1, or -1 after a read error.
int prefix_at(uint64_t offset, prefix *out, bool sums)
{
    if (!sums && counted.valid && counted.offset == offset) {
        *out = counted.p;
        return 1;
    }
    uint64_t base = offset - offset % tab.stride;
    if (count_on(checkpoint(base / tab.stride), base, offset, out, sums) < 0)
        return -1;
    counted = counts_at{1, offset, *out};
    return 1;
}

// What the table knows of the bytes before the mark at `offset`, with
// their sum, which a scan tries after the mark it tried last: counted on
// from there, or from the checkpoint before it when that is nearer.
// Returns 1, or -1 after a read error.
int prefix_in_scan(uint64_t offset, prefix *out)
{
    bool on = scanned.valid && scanned.offset <= offset &&
              offset - scanned.offset < offset % tab.stride;
    if ((on ? count_on(scanned.p, scanned.offset, offset, out, true)
            : prefix_at(offset, out, true)) < 0)
        return -1;
    scanned = counts_at{1, offset, *out};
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

// Hands out up to `want` repaired bytes from *c into `out`, moving *c on;
// `on`: reading on through the window.  Returns how many (fewer only
// where the archive ends), or -1 after a read error.
long produce(int kind, cursor *c, unsigned char *out, size_t want, bool on)
{
    size_t made = 0;
    if (c->half && want > 0) {
        out[made++] = LF;
        c->half = 0;
        ++c->raw;
    }
    while (made < want) {
        const unsigned char *b = nullptr;
        long n = bytes_at(c->raw, on, &b);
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

constexpr uint64_t NONE = ~uint64_t{0};

// The last checkpoint after `from` (and up to `limit`) whose repaired
// offset is still short of `length`, when `counted` is the kind's count
// before `from`; NONE when there is none.  The search starts where the
// bytes as they are would end, and widens its steps from there: an entry
// with few bytes to undo is placed in a few steps.  It looks at the one
// count the kind needs, so that it touches as little of the table as it
// can.
uint64_t last_short(int kind, uint64_t from, uint32_t counted, uint64_t length, uint64_t limit)
{
    const uint32_t *counts = kind == REPAIR_LF_TO_CRLF ? tab.pairs : tab.lfs;
    auto is_short = [&](uint64_t k) {
        uint64_t undone = static_cast<uint32_t>(counts[k] - counted);
        uint64_t span = k * tab.stride - from;
        return (kind == REPAIR_LF_TO_CRLF ? span - undone : span + undone) < length;
    };
    uint64_t lo = (from + tab.stride - 1) / tab.stride;
    uint64_t past = limit / tab.stride + 1;
    if (lo >= past)
        return NONE;
    // Where the bytes as they are would end, corrected by what the kind
    // undoes before the place guessed, a few times over.
    uint64_t guess = lo;
    uint64_t place = from + length;
    for (int round = 0; round < 3; ++round) {
        guess = place / tab.stride;
        guess = guess < lo ? lo : guess >= past ? past - 1 : guess;
        uint64_t undone = static_cast<uint32_t>(counts[guess] - counted);
        place = kind == REPAIR_LF_TO_CRLF ? from + length + undone
                                          : from + length - (undone < length ? undone : length);
    }
    // The first checkpoint that is not short lies in [first, last] (none
    // when it is `past`); steps double from the guess until they bracket it.
    uint64_t first = lo, last = past;
    uint64_t known = guess;
    uint64_t step = 1;
    if (is_short(guess)) {
        for (;;) {
            uint64_t probe = past - known > step ? known + step : past;
            if (probe == past || !is_short(probe)) {
                first = known + 1;
                last = probe;
                break;
            }
            known = probe;
            step *= 2;
        }
    } else {
        for (;;) {
            if (known == lo) {
                first = last = lo;
                break;
            }
            uint64_t probe = known - lo > step ? known - step : lo;
            if (is_short(probe)) {
                first = probe + 1;
                last = known;
                break;
            }
            known = probe;
            step *= 2;
        }
    }
    while (first < last) {
        uint64_t mid = first + (last - first) / 2;
        if (is_short(mid))
            first = mid + 1;
        else
            last = mid;
    }
    return first == lo ? NONE : first - 1;
}

// Each repaired byte takes at most two bytes of the archive (a CR dropped
// before a LF), or at least half of one (a CR put back): how far the
// bytes of `length` repaired ones from `from` may reach.
uint64_t reach(int kind, uint64_t from, uint64_t length)
{
    uint64_t limit = kind == REPAIR_LF_TO_CRLF ? from + 2 * length : from + length;
    return limit > tab.size ? tab.size : limit;
}

// Whether the bytes of `length` repaired ones from the mark at `from` may
// end at a mark or at the archive's end, as they must for a repair to be
// proved: the checkpoints around `from` bound the count before it, so
// they bound the strides where those bytes may end, and the table says
// whether any of those strides holds a mark.  Most places a scan tries
// are refused here without reading a byte.
bool may_end_at_mark(int kind, uint64_t from, uint64_t length)
{
    // Where most strides hold a mark, this would refuse few places.
    if (tab.marked > tab.count / 2)
        return true;
    const uint32_t *counts = kind == REPAIR_LF_TO_CRLF ? tab.pairs : tab.lfs;
    uint64_t k = from / tab.stride;
    uint64_t next = from % tab.stride == 0          ? k
                    : (k + 1) * tab.stride < tab.size ? k + 1
                                                      : tab.count - 1;
    uint64_t limit = reach(kind, from, length);
    uint64_t a = last_short(kind, from, counts[k], length, limit);
    uint64_t b = last_short(kind, from, counts[next], length, limit);
    a = a == NONE ? k : a;
    b = b == NONE ? k : b;
    uint64_t first = a < b ? a : b;
    uint64_t last = a < b ? b : a;
    // The end lies after the last short checkpoint, up to the next one.
    if ((last + 1) * tab.stride + 1 >= tab.size)
        return true;
    for (uint64_t i = first; i <= last + 1; ++i) {
        if (tab.marks[i / 8] & (1 << (i % 8)))
            return true;
    }
    return false;
}

// Walks from `at`, where the repaired offset is `*reached`, to the first
// place where it reaches `length`.  Returns 1 with *at and *reached there
// (one more than `length` when the place falls inside a LF made CR LF), 0
// when the archive ends first, -1 after a read error.
int walk(int kind, uint64_t *at, uint64_t *reached, uint64_t length)
{
    while (*reached < length) {
        const unsigned char *b = nullptr;
        long n = bytes_at(*at, false, &b);
        if (n <= 0)
            return n;
        // A CR is dropped when a LF follows it: the last byte held waits
        // for its successor, unless the archive ends there.
        long usable = kind == REPAIR_LF_TO_CRLF && *at + static_cast<uint64_t>(n) < tab.size
                          ? n - 1 : n;
        long i = 0;
        uint64_t got = *reached;
        while (i < usable && got < length) {
            // A group with no LF in it (nor, for a CR to drop, right after
            // it) has each of its bytes stay one byte.
            long end = usable - i < static_cast<long>(GROUP) ? usable : i + static_cast<long>(GROUP);
            long look = kind == REPAIR_LF_TO_CRLF && end < n ? end + 1 : end;
            if (std::memchr(b + i, LF, static_cast<size_t>(look - i)) == nullptr) {
                uint64_t step = static_cast<uint64_t>(end - i);
                if (length - got <= step)
                    step = length - got;
                i += static_cast<long>(step);
                got += step;
                continue;
            }
            if (kind == REPAIR_LF_TO_CRLF) {
                for (; i < end && got < length; ++i)
                    got += !(b[i] == CR && b[i + 1] == LF);
            } else {
                for (; i < end && got < length; ++i)
                    got += b[i] == LF ? 2 : 1;
            }
        }
        *at += static_cast<uint64_t>(i);
        *reached = got;
    }
    return 1;
}

// Finds the place `length` repaired bytes after the mark at `from` (with
// `before` known there): the first archive offset whose repaired offset
// reaches it.  Returns 1 with *c set, 0 when the archive ends first, -1
// after a read error.
int locate(int kind, uint64_t from, const prefix &before, uint64_t length, cursor *c)
{
    uint64_t k = last_short(kind, from, undo_count(kind, before), length,
                            reach(kind, from, length));
    uint64_t at = k == NONE ? from : k * tab.stride;
    prefix p = k == NONE ? before : checkpoint(k);
    uint64_t reached = repaired_between(kind, from, before, at, p);
    int got = walk(kind, &at, &reached, length);
    if (got <= 0)
        return got;
    c->raw = at;
    c->half = 0;
    if (reached > length) {
        c->raw = at - 1;
        c->half = 1;
    }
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
    return (*size & SIZE_TOP_BIT) == 0;
}

// The repaired head at `c`, clean.  Returns 1 with *size set, 0, or -1
// after a read error.
int repaired_head(int kind, cursor *c, unsigned char *h, uint32_t *size)
{
    // Most heads hold no LF, nor one right after them: nothing to undo.
    const unsigned char *b = nullptr;
    long n = c->half ? 0 : bytes_at(c->raw, false, &b);
    if (n < 0)
        return -1;
    if (static_cast<uint64_t>(n) > HEAD_SIZE && std::memchr(b, LF, HEAD_SIZE + 1) == nullptr) {
        std::memcpy(h, b, HEAD_SIZE);
        c->raw += HEAD_SIZE;
        return clean_head(h, size) ? 1 : 0;
    }
    long got = produce(kind, c, h, HEAD_SIZE, false);
    if (got < 0)
        return -1;
    return got == static_cast<long>(HEAD_SIZE) && clean_head(h, size) ? 1 : 0;
}

// Whether a clean head lies at `offset` whose extent, read as the archive
// is or with the same undo, ends inside the archive.  Returns 1 or 0, -1
// after a read error.
int head_follows(int kind, uint64_t offset)
{
    unsigned char h[HEAD_SIZE];
    uint32_t size = 0;
    if (offset + HEAD_SIZE <= tab.size) {
        if (copy_at(offset, h, HEAD_SIZE) < 0)
            return -1;
        if (clean_head(h, &size) && offset + HEAD_SIZE + size <= tab.size)
            return 1;
    }
    cursor plain = {offset, 0};
    int head = repaired_head(kind, &plain, h, &size);
    if (head <= 0)
        return head;
    prefix p;
    if (prefix_at(offset, &p, false) < 0)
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

// Format 1 confirms a repaired extent by an END_MARK that ends the archive
// or a clean head after it.  Not by the archive's end alone: a transfer
// leaves END_MARK where it was, and a wrong undo of the last entry would
// end there by taking END_MARK into its data.
int confirmed_1(int kind, uint64_t end)
{
    if (end == tab.size)
        return 0;
    int b = byte_at(end);
    if (b < 0)
        return -1;
    if (b == END_MARK)
        return salvage_end_mark_ends(source_reader, end);
    return b == ENTRY_MARK ? head_follows(kind, end) : 0;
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

// repair_try, for a mark that a scan tries (`in_scan`) or any other.
int try_repair(uint64_t offset, int version, int kind, bool in_scan, repair_result *out)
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
    // Its bytes must end at a mark or at the archive's end: the table may
    // tell at once that they cannot.
    uint64_t length = HEAD_SIZE + size + (version != 1 ? CHECKSUM_SIZE : 0);
    if (make_table() < 0)
        return -1;
    if (!may_end_at_mark(kind, offset, length))
        return 0;
    prefix start;
    if ((in_scan ? prefix_in_scan(offset, &start) : prefix_at(offset, &start, true)) < 0)
        return -1;
    // Where its data end, and after them its checksum.
    int found = locate(kind, offset, start, HEAD_SIZE + size, &c);
    if (found <= 0)
        return found;
    cursor data_end = c;
    unsigned char stored[CHECKSUM_SIZE];
    if (version != 1) {
        long got = produce(kind, &c, stored, CHECKSUM_SIZE, false);
        if (got < CHECKSUM_SIZE)
            return got < 0 ? -1 : 0;
    }
    if (c.half)
        return 0;
    // What follows it, and in format 2 its checksum, prove it; it must
    // have undone something.
    int follows = version == 1 ? confirmed_1(kind, c.raw) : mark_follows(c.raw);
    if (follows <= 0)
        return follows;
    // Where its data end the table knows their sum, and with the bytes of
    // the checksum after them, what was undone.
    prefix at_data_end, end;
    if (prefix_at(data_end.raw, &at_data_end, version != 1) < 0 ||
        count_on(at_data_end, data_end.raw, c.raw, &end, false) < 0)
        return -1;
    out->undone = static_cast<uint32_t>(undo_count(kind, end) - undo_count(kind, start));
    if (out->undone == 0)
        return 0;
    if (version != 1) {
        // The CR put back before a LF at the data's end is theirs.
        if (data_end.half)
            ++at_data_end.lfs;
        out->computed = (repaired_sum(kind, at_data_end) + 0x10000 -
                         repaired_sum(kind, start)) & 0xFFFF;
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
    tab.count = tab.size / tab.stride + 2;
    uint64_t length = tab.stride < MIN_BLOCK ? MIN_BLOCK : tab.stride > MAX_BLOCK ? MAX_BLOCK
                                                                                  : tab.stride;
    if (length != tab.block) {
        for (block &b : cache) {
            std::free(b.bytes);
            b.bytes = nullptr;
        }
        tab.block = length;
    }
    for (block &b : cache)
        b.valid = 0;
    victim = 0;
    used = 0;
    counted.valid = 0;
    win.start = 0;
    win.length = 0;
}

int repair_try(uint64_t offset, int version, int kind, repair_result *out)
{
    return try_repair(offset, version, kind, false, out);
}

int repair_find(uint64_t from, uint64_t to, int version, repair_result *out)
{
    if (to > tab.size)
        to = tab.size;
    scanned.valid = 0;
    for (uint64_t at = from; at < to;) {
        size_t n = to - at < WINDOW_SIZE ? static_cast<size_t>(to - at) : WINDOW_SIZE;
        if (salvage_read(at, scan_buffer, n) < 0)
            return -1;
        for (size_t i = 0; i < n; ++i) {
            const void *mark = std::memchr(scan_buffer + i, ENTRY_MARK, n - i);
            if (mark == nullptr)
                break;
            i = static_cast<size_t>(static_cast<const unsigned char *>(mark) - scan_buffer);
            // A head with no LF in it, nor right after it, is the same for
            // both undos: when it is not clean, neither tries.
            uint32_t size = 0;
            if (n - i > HEAD_SIZE && std::memchr(scan_buffer + i, LF, HEAD_SIZE + 1) == nullptr &&
                !clean_head(scan_buffer + i, &size))
                continue;
            for (int kind = 0; kind < REPAIR_KINDS; ++kind) {
                int got = try_repair(at + i, version, kind, true, out);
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
    long got = produce(reading.kind, &reading.at, reading.piece, want, true);
    if (got < 0)
        return -1;
    if (got == 0)
        return 0;
    reading.left -= static_cast<uint64_t>(got);
    *data = reading.piece;
    *count = static_cast<size_t>(got);
    return 1;
}
