// Salvage: which entries of a damaged archive can be trusted, and where
// reading goes on after damage.

#include "salvage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"

extern const char salvage_ident[];
const char salvage_ident[] = "@(#)salvage: 1.1 26/12/13";

salvage_counts salvage_totals;

namespace {

constexpr uint64_t HEAD_SIZE = ENTRY_HEAD_SIZE;

// The checkpoints of the sums: one every `stride` bytes, the stride the
// smallest power of two from MIN_STRIDE up that needs no more than
// MAX_CHECKPOINTS of them.  A range's sum then costs at most two strides
// of reading, and the table 2 MiB for any archive.
constexpr uint64_t MIN_STRIDE = 256;
constexpr uint64_t MAX_CHECKPOINTS = uint64_t{1} << 20;

// Bytes looked at in one place at most: an entry's head, a checksum.
constexpr uint64_t LOOK_MAX = 64;

// The archive is scanned, and the table made, through this buffer.
constexpr size_t SCAN_SIZE = 64 * 1024;
unsigned char scan_buffer[SCAN_SIZE];

// Heads and checksums anywhere in a file are read a block at a time
// (stride + LOOK_MAX bytes from a multiple of the stride) into these few
// blocks, which are kept: the candidates a scan meets often look at the
// same places.
constexpr int CACHE_WAYS = 4;

struct block {
    unsigned char *bytes;  // room for stride + LOOK_MAX bytes, once needed
    uint64_t start;        // archive offset of bytes[0]
    int valid;
};

struct source {
    reader *r;                    // the reader whose faults tell of read errors
    int handle;                   // platform input, or -1 for memory
    const unsigned char *memory;  // the archive, for memory
    int64_t origin;               // where the archive starts in the input
    uint64_t size;                // the archive's length
    uint64_t stride;
    uint16_t *checkpoints;        // sum of the bytes before k * stride, for each k; or nullptr
    block cache[CACHE_WAYS];
    int victim;                   // the block to reuse next
    int zeros_known;              // zeros_from is known:
    uint64_t zeros_from;          //   from there to the end the archive holds only 0x00
};

// The last scan of salvage_find: no entry it looked for lies in
// [from, found), so a scan from anywhere in there ends at `found` too.
struct last_scan {
    int valid;
    int version;
    uint64_t from;
    uint64_t found;   // the archive's length when none was found
    int got;          // salvage_find's result
};

last_scan scanned;

source src;

// A read failed (or came back short: the file shrank): the reader's fault
// tells of it.
int read_failed(uint64_t offset, int error_number)
{
    reader *r = src.r;
    r->fault.kind = READER_READ_ERROR;
    r->fault.offset = offset;
    r->fault.entry = 0;
    r->fault.entry_offset = 0;
    r->fault.entry_named = 0;
    r->fault.found = 0;
    r->fault.computed = 0;
    r->fault.error_number = error_number != 0 ? error_number : EIO;
    return -1;
}

// Copies `count` bytes of the archive from `offset`.  Returns 1, or -1
// after a read error.
int read_at(uint64_t offset, unsigned char *buffer, size_t count)
{
    if (src.handle < 0) {
        std::memcpy(buffer, src.memory + offset, count);
        return 1;
    }
    size_t got = plat_read_at(src.handle, src.origin + static_cast<int64_t>(offset), buffer, count);
    if (got < count)
        return read_failed(offset + got, errno);
    return 1;
}

// The bytes from `start`, a multiple of the stride: up to stride + LOOK_MAX
// of them, fewer at the archive's end.  Returns nullptr after a read error.
const unsigned char *block_at(uint64_t start)
{
    if (src.handle < 0)
        return src.memory + start;
    for (block &b : src.cache) {
        if (b.valid && b.start == start)
            return b.bytes;
    }
    block &b = src.cache[src.victim];
    src.victim = (src.victim + 1) % CACHE_WAYS;
    if (b.bytes == nullptr) {
        b.bytes = static_cast<unsigned char *>(std::malloc(src.stride + LOOK_MAX));
        if (b.bytes == nullptr) {
            read_failed(start, ENOMEM);
            return nullptr;
        }
    }
    uint64_t length = src.size - start;
    if (length > src.stride + LOOK_MAX)
        length = src.stride + LOOK_MAX;
    b.valid = 0;
    if (read_at(start, b.bytes, static_cast<size_t>(length)) < 0)
        return nullptr;
    b.start = start;
    b.valid = 1;
    return b.bytes;
}

// `count` (at most LOOK_MAX) bytes from `offset`, all inside the archive.
// Valid until the next look.  Returns nullptr after a read error.
const unsigned char *look(uint64_t offset)
{
    uint64_t start = offset - offset % src.stride;
    const unsigned char *p = block_at(start);
    return p == nullptr ? nullptr : p + (offset - start);
}

// The byte at `offset`, or -1 after a read error.
int byte_at(uint64_t offset)
{
    const unsigned char *p = look(offset);
    return p == nullptr ? -1 : *p;
}

// One pass over the archive records the checkpoints.  Returns 1, or -1
// after a read error.
int make_checkpoints(void)
{
    if (src.checkpoints != nullptr)
        return 1;
    uint64_t count = src.size / src.stride + 1;
    uint16_t *table = static_cast<uint16_t *>(std::malloc(count * sizeof *table));
    if (table == nullptr)
        return read_failed(0, ENOMEM);
    table[0] = 0;
    uint32_t sum = 0;
    for (uint64_t at = 0; at < src.size;) {
        uint64_t n = src.size - at < SCAN_SIZE ? src.size - at : SCAN_SIZE;
        if (read_at(at, scan_buffer, static_cast<size_t>(n)) < 0) {
            std::free(table);
            return -1;
        }
        for (uint64_t i = 0; i < n;) {
            uint64_t boundary = (at + i) / src.stride * src.stride + src.stride;
            uint64_t take = boundary - (at + i) < n - i ? boundary - (at + i) : n - i;
            sum = (sum + sum_bytes(scan_buffer + i, static_cast<size_t>(take))) & 0xFFFF;
            i += take;
            if (at + i == boundary)
                table[boundary / src.stride] = static_cast<uint16_t>(sum);
        }
        at += n;
    }
    src.checkpoints = table;
    return 1;
}

// The sum of the bytes before `offset`, modulo 65536: a checkpoint and the
// bytes after it.  Returns it, or -1 after a read error.
long prefix_sum(uint64_t offset)
{
    uint64_t start = offset - offset % src.stride;
    uint32_t sum = src.checkpoints[offset / src.stride];
    if (offset > start) {
        const unsigned char *p = block_at(start);
        if (p == nullptr)
            return -1;
        sum += sum_bytes(p, static_cast<size_t>(offset - start));
    }
    return static_cast<long>(sum & 0xFFFF);
}

// A head's name field holds nothing after its first 0x00, and its size
// has no top bit.  `h` holds the 36 bytes of the head.
bool clean_head(const unsigned char *h, uint32_t *size)
{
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

bool is_mark(int byte)
{
    return byte == ENTRY_MARK || byte == END_MARK;
}

// Whether a whole head lies inside the archive at `offset` with ENTRY_MARK
// (or, with `end_mark_too`, END_MARK), a clean name field and a size
// without the top bit.  Returns 1 with *size set, 0, or -1 after a read
// error.
int clean_head_at(uint64_t offset, bool end_mark_too, uint32_t *size)
{
    if (offset + HEAD_SIZE > src.size)
        return 0;
    const unsigned char *h = look(offset);
    if (h == nullptr)
        return -1;
    bool mark = end_mark_too ? is_mark(h[0]) : h[0] == ENTRY_MARK;
    return mark && clean_head(h, size) ? 1 : 0;
}

// The checksum of the format 2 entry at `offset` with `size` data bytes
// (its extent inside the archive): stored and computed.  `start_sum` is
// the sum of the bytes before `offset`, or -1 when not known.  Returns 1,
// or -1 after a read error.
int checksum_of(uint64_t offset, uint32_t size, long start_sum, uint32_t *stored,
                uint32_t *computed)
{
    uint64_t data_end = offset + HEAD_SIZE + size;
    const unsigned char *p = look(data_end);
    if (p == nullptr)
        return -1;
    *stored = little_endian(p, CHECKSUM_SIZE);
    long before = start_sum >= 0 ? start_sum : prefix_sum(offset);
    long after = before < 0 ? -1 : prefix_sum(data_end);
    if (after < 0)
        return -1;
    *computed = static_cast<uint32_t>(after - before) & 0xFFFF;
    return 1;
}

// Format 2 trusts an entry at `offset` with ENTRY_MARK, a clean head, an
// extent inside the archive and a right checksum.  Returns 1 or 0, -1
// after a read error.
int trusted_2(uint64_t offset, long start_sum)
{
    uint32_t size = 0;
    int head = clean_head_at(offset, false, &size);
    if (head <= 0)
        return head;
    if (offset + HEAD_SIZE + size + CHECKSUM_SIZE > src.size)
        return 0;
    uint32_t stored = 0, computed = 0;
    if (checksum_of(offset, size, start_sum, &stored, &computed) < 0)
        return -1;
    return stored == computed ? 1 : 0;
}

// The format version of an archive header (signature and version byte)
// at `offset`: 1 or 2, 0 when there is none, -1 after a read error.
int header_at(uint64_t offset)
{
    if (offset + HEADER_SIZE > src.size)
        return 0;
    const unsigned char *h = look(offset);
    if (h == nullptr)
        return -1;
    if (std::memcmp(h, ARCHIVE_SIGNATURE, sizeof ARCHIVE_SIGNATURE) != 0)
        return 0;
    int version = h[sizeof ARCHIVE_SIGNATURE];
    return version == 1 || version == 2 ? version : 0;
}

// Whether the archive holds only 0x00 from `offset` to its end, as a disk
// does after the archive written on it.  The place where those zeros begin
// is found once, reading back from the end.  Returns 1 or 0, -1 after a
// read error.
int zeros_to_end(uint64_t offset)
{
    if (!src.zeros_known) {
        // Its own buffer: a scan may be going on through scan_buffer.
        static unsigned char tail[4096];
        uint64_t at = src.size;
        while (at > 0) {
            uint64_t n = at < sizeof tail ? at : sizeof tail;
            if (read_at(at - n, tail, static_cast<size_t>(n)) < 0)
                return -1;
            uint64_t i = n;
            while (i > 0 && tail[i - 1] == 0)
                --i;
            at -= n - i;
            if (i > 0)
                break;
        }
        src.zeros_from = at;
        src.zeros_known = 1;
    }
    return offset >= src.zeros_from ? 1 : 0;
}

// What follows an extent that ends at `end` is the archive's end: nothing,
// or END_MARK followed by nothing, by 0x00 alone up to the end, or by the
// header of a second archive.  Returns 1 or 0, -1 after a read error.
int archive_ends(uint64_t end)
{
    if (end == src.size)
        return 1;
    int b = byte_at(end);
    if (b != END_MARK)
        return b < 0 ? -1 : 0;
    int zeros = zeros_to_end(end + 1);
    if (zeros != 0)
        return zeros;
    int header = header_at(end + 1);
    return header < 0 ? -1 : header > 0;
}

// Format 1 proves the extent of an entry by what follows it: the
// archive's end after END_MARK, or an entry head with a clean
// name field and a size without the top bit whose own extent ends at a
// mark or at the archive's end.  Returns 1 or 0, -1 after a read error.
int followed_strongly(uint64_t end)
{
    // The end of the input without an end mark proves nothing: bytes lost
    // inside the last entry take the end mark into its data.
    if (end == src.size)
        return 0;
    int ends = archive_ends(end);
    if (ends != 0)
        return ends;
    uint32_t size = 0;
    int head = clean_head_at(end, false, &size);
    if (head <= 0)
        return head;
    uint64_t next = end + HEAD_SIZE + size;
    if (next > src.size)
        return 0;
    if (next == src.size)
        return 1;
    int b = byte_at(next);
    return b < 0 ? -1 : is_mark(b);
}

// Format 1 confirms an entry found by a scan by what follows its extent:
// the archive's end, END_MARK as its last byte, or an entry head with a
// clean name field, a size without the top bit and an extent inside the
// archive.  That head's own extent need not end at a mark, so the entry
// before a damaged one is found all the same.  Returns 1 or 0, -1 after a
// read error.
int followed_by_head(uint64_t end)
{
    int ends = archive_ends(end);
    if (ends != 0)
        return ends;
    uint32_t size = 0;
    int head = clean_head_at(end, false, &size);
    if (head <= 0)
        return head;
    return end + HEAD_SIZE + size <= src.size ? 1 : 0;
}

// Format 1 trusts an entry at `offset` with ENTRY_MARK, a clean head, an
// extent inside the archive and what follows it confirming it.
int trusted_1(uint64_t offset)
{
    uint32_t size = 0;
    int head = clean_head_at(offset, false, &size);
    if (head <= 0)
        return head;
    if (offset + HEAD_SIZE + size > src.size)
        return 0;
    return followed_by_head(offset + HEAD_SIZE + size);
}

// For an entry reached in sequence, format 1 asks less of what follows:
// a head with a clean name field and a size without the top bit is
// enough.  Its mark may also be END_MARK, as one damaged byte makes of an
// ENTRY_MARK, and the archive may end inside it, when what is there of it
// is clean.  Returns 1 or 0, -1 after a read error.
int followed_weakly(uint64_t end)
{
    int ends = archive_ends(end);
    if (ends != 0)
        return ends;
    uint64_t have = src.size - end;
    unsigned char h[HEAD_SIZE];
    const unsigned char *p = look(end);
    if (p == nullptr)
        return -1;
    std::memcpy(h, p, have < HEAD_SIZE ? have : HEAD_SIZE);
    if (!is_mark(h[0]))
        return 0;
    uint32_t size = 0;
    if (have >= HEAD_SIZE)
        return clean_head(h, &size) ? 1 : 0;
    // Cut short: the name bytes that are there hold nothing after a 0x00.
    uint64_t i = 1;
    while (i < have && i <= NAME_FIELD_SIZE && h[i] != 0)
        ++i;
    for (; i < have && i <= NAME_FIELD_SIZE; ++i) {
        if (h[i] != 0)
            return 0;
    }
    return 1;
}

// Format 2 confirms the extent of an entry with a wrong checksum by the
// archive's end, END_MARK as its last byte, or an entry it trusts.
int followed_2(uint64_t end)
{
    int ends = archive_ends(end);
    if (ends != 0)
        return ends;
    return trusted_2(end, -1);
}

// Before any checksum is at hand: what follows looks like an archive's
// end or an entry head.  Returns 1 or 0, -1 after a read error.
int plausible_2(uint64_t end)
{
    int ends = archive_ends(end);
    if (ends != 0)
        return ends;
    uint32_t size = 0;
    return clean_head_at(end, true, &size);
}

// An entry whose checksum is wrong: damaged but given out when what
// follows its extent confirms the extent, else of unknown extent.
// Returns 1, or -1 after a read error.
int judge_mismatch(salvage_verdict *v)
{
    int followed = followed_2(v->end);
    if (followed < 0)
        return -1;
    v->fate = followed ? SALVAGE_DAMAGED : SALVAGE_UNCONFIRMED;
    v->proven = followed;
    return 1;
}

// The verdict on a format 2 entry by its checksum.
int judge_by_checksum(const reader_entry &e, salvage_verdict *v)
{
    if (make_checkpoints() < 0)
        return -1;
    if (checksum_of(e.offset, e.size, -1, &v->stored, &v->computed) < 0)
        return -1;
    v->compared = 1;
    if (v->stored == v->computed) {
        v->fate = SALVAGE_SOUND;
        v->proven = 1;
        return 1;
    }
    return judge_mismatch(v);
}

// An entry whose extent reaches past the archive's end: its size is what
// is damaged when a trusted entry lies inside what it claims; else the
// archive was cut short.
int judge_past_end(reader *r, const reader_entry &e, salvage_verdict *v)
{
    uint64_t found = 0;
    int got = salvage_find(r, e.offset + 1, r->version, &found);
    if (got < 0)
        return -1;
    if (got > 0) {
        v->fate = SALVAGE_SIZE;
        v->found = found;
        return 1;
    }
    v->fate = SALVAGE_TRUNCATED;
    uint64_t data = e.offset + HEAD_SIZE;
    v->available = src.size > data ? src.size - data : 0;
    if (v->available > e.size)
        v->available = e.size;
    return 1;
}

// END_MARK followed by other bytes in which the scan finds no entry to
// trust: the archive most likely ended there, inside other data.  Returns
// 1 or 0, -1 after a read error.
int end_mark_before_nothing(reader *r, uint64_t end)
{
    int b = byte_at(end);
    if (b != END_MARK)
        return b < 0 ? -1 : 0;
    uint64_t found = 0;
    int got = salvage_find(r, end + 1, 1, &found);
    return got < 0 ? -1 : got == 0;
}

// Format 1 gives out an entry that what follows confirms; its extent is
// proved only by what follows it strongly.  One followed by an end mark
// and other bytes is given out unproved.
int judge_format_1(reader *r, salvage_verdict *v)
{
    int weakly = followed_weakly(v->end);
    if (weakly == 0)
        weakly = end_mark_before_nothing(r, v->end);
    if (weakly < 0)
        return -1;
    v->fate = weakly ? SALVAGE_SOUND : SALVAGE_UNCONFIRMED;
    if (!weakly)
        return 1;
    int strongly = followed_strongly(v->end);
    if (strongly < 0)
        return -1;
    v->proven = strongly;
    return 1;
}

// Format 2 before any damage was seen, for -p: an entry that fits in the
// reader's buffer is checked there, at no cost of reading.  Returns 1
// when decided, 0 when it does not fit, -1 after a read error.
int judge_in_buffer(reader *r, const reader_entry &e, salvage_verdict *v)
{
    uint64_t need = uint64_t{e.size} + CHECKSUM_SIZE;
    const unsigned char *p = nullptr;
    long have = reader_lookahead(r, static_cast<size_t>(need), &p);
    if (have < 0)
        return -1;
    if (static_cast<uint64_t>(have) < need)
        return 0;
    v->computed = (r->sum + sum_bytes(p, e.size)) & 0xFFFF;
    v->stored = little_endian(p + e.size, CHECKSUM_SIZE);
    v->compared = 1;
    if (v->stored != v->computed)
        return judge_by_checksum(e, v);
    v->fate = SALVAGE_SOUND;
    v->proven = 1;
    return 1;
}

// The scan of salvage_find.
int scan_for_entry(uint64_t from, int version, uint64_t *found)
{
    long sum = 0;
    if (version != 1) {
        if (make_checkpoints() < 0 || (sum = prefix_sum(from)) < 0)
            return -1;
    }
    for (uint64_t at = from; at < src.size;) {
        uint64_t n = src.size - at < SCAN_SIZE ? src.size - at : SCAN_SIZE;
        if (read_at(at, scan_buffer, static_cast<size_t>(n)) < 0)
            return -1;
        for (size_t i = 0; i < n;) {
            const void *mark = std::memchr(scan_buffer + i, ENTRY_MARK, static_cast<size_t>(n) - i);
            size_t j = mark != nullptr ? static_cast<const unsigned char *>(mark) - scan_buffer : n;
            sum = (sum + sum_bytes(scan_buffer + i, j - i)) & 0xFFFF;
            if (mark == nullptr)
                break;
            int trusted = version == 1 ? trusted_1(at + j) : trusted_2(at + j, sum);
            if (trusted < 0)
                return -1;
            if (trusted > 0) {
                *found = at + j;
                return 1;
            }
            sum = (sum + ENTRY_MARK) & 0xFFFF;
            i = j + 1;
        }
        at += n;
    }
    return 0;
}

}  // namespace

int salvage_start(reader *r)
{
    std::free(src.checkpoints);
    src.checkpoints = nullptr;
    for (block &b : src.cache)
        b.valid = 0;
    src.victim = 0;
    salvage_totals = salvage_counts{};
    src.zeros_known = 0;
    scanned.valid = 0;
    if (r->handle >= 0 && !r->seekable)
        return 0;
    src.r = r;
    src.handle = r->handle;
    src.memory = r->handle < 0 ? r->window : nullptr;
    src.origin = r->origin;
    src.size = r->source_size;
    uint64_t stride = MIN_STRIDE;
    while (src.size / stride >= MAX_CHECKPOINTS)
        stride *= 2;
    if (stride != src.stride) {
        for (block &b : src.cache) {
            std::free(b.bytes);
            b.bytes = nullptr;
        }
        src.stride = stride;
    }
    return 1;
}

uint64_t salvage_size(void)
{
    return src.size;
}

int salvage_end_mark_ends(reader *r, uint64_t offset)
{
    src.r = r;
    return offset < src.size ? archive_ends(offset) : 0;
}

int salvage_read(uint64_t offset, unsigned char *buffer, size_t count)
{
    return read_at(offset, buffer, count);
}

int salvage_judge(reader *r, const reader_entry &e, int need, salvage_verdict *v)
{
    src.r = r;
    *v = salvage_verdict{};
    uint64_t end = e.offset + HEAD_SIZE + e.size;
    if (r->version != 1)
        end += CHECKSUM_SIZE;
    v->end = end;
    if (end > src.size)
        return judge_past_end(r, e, v);
    if (r->version == 1)
        return judge_format_1(r, v);
    if (src.checkpoints != nullptr)
        return judge_by_checksum(e, v);
    if (need == SALVAGE_AFTER_READING) {
        v->fate = SALVAGE_UNCHECKED;
        return 1;
    }
    if (need == SALVAGE_BEFORE_WRITING) {
        int got = judge_in_buffer(r, e, v);
        if (got != 0)
            return got;
    }
    int plausible = plausible_2(end);
    if (plausible < 0)
        return -1;
    if (!plausible)
        return judge_by_checksum(e, v);
    v->fate = SALVAGE_UNCHECKED;
    return 1;
}

int salvage_after_mismatch(reader *r, const reader_entry &e, salvage_verdict *v)
{
    src.r = r;
    *v = salvage_verdict{};
    v->end = e.offset + HEAD_SIZE + e.size + CHECKSUM_SIZE;
    v->compared = 1;
    v->stored = r->fault.found;
    v->computed = r->fault.computed;
    if (make_checkpoints() < 0)
        return -1;
    return judge_mismatch(v);
}

int salvage_recheck(reader *r, const reader_entry &e, salvage_verdict *v)
{
    src.r = r;
    *v = salvage_verdict{};
    v->end = e.offset + HEAD_SIZE + e.size + CHECKSUM_SIZE;
    return judge_by_checksum(e, v);
}

int salvage_find(reader *r, uint64_t from, int version, uint64_t *found)
{
    src.r = r;
    *found = src.size;
    if (from >= src.size)
        return 0;
    if (scanned.valid && scanned.version == version && scanned.from <= from &&
        from <= scanned.found) {
        *found = scanned.found;
        return scanned.got;
    }
    int got = scan_for_entry(from, version, found);
    if (got >= 0)
        scanned = last_scan{1, version, from, *found, got};
    return got;
}

int salvage_find_archive(reader *r, uint64_t from, uint64_t to, uint64_t *found, int *version)
{
    src.r = r;
    if (to > src.size)
        to = src.size;
    for (uint64_t at = from; at < to;) {
        uint64_t n = to - at < SCAN_SIZE ? to - at : SCAN_SIZE;
        if (read_at(at, scan_buffer, static_cast<size_t>(n)) < 0)
            return -1;
        for (size_t i = 0; i < n; ++i) {
            const void *first = std::memchr(scan_buffer + i, ARCHIVE_SIGNATURE[0],
                                            static_cast<size_t>(n) - i);
            if (first == nullptr)
                break;
            i = static_cast<size_t>(static_cast<const unsigned char *>(first) - scan_buffer);
            int got = header_at(at + i);
            if (got < 0)
                return -1;
            if (got > 0) {
                *found = at + i;
                *version = got;
                return 1;
            }
        }
        at += n;
    }
    return 0;
}

int salvage_header_at(reader *r, uint64_t offset)
{
    src.r = r;
    return header_at(offset);
}

int salvage_find_format(reader *r, uint64_t *found, int *version)
{
    uint64_t first_1 = 0;
    int got_1 = salvage_find(r, 0, 1, &first_1);
    if (got_1 < 0)
        return -1;
    // Format 2 is proved by a checksum anywhere: look for one over the
    // whole archive, not only after the first entry format 1 would trust.
    int got_2 = salvage_find(r, 0, 2, found);
    if (got_2 != 0) {
        *version = 2;
        return got_2;
    }
    *found = first_1;
    *version = 1;
    return got_1;
}
