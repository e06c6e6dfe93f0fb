// The code page detector: each candidate code page reads every name, and
// what it reads is costed; the cheapest reading that is cheap enough wins.

#include "detect.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "names.h"

extern const char detect_ident[];
const char detect_ident[] = "@(#)detect: 1.0 26/12/13";

namespace {

#include "detect_tables.inc"

// The classes of Japanese characters, as the tables number them.
enum { J_BOUNDARY, J_LATIN, J_DIGIT, J_HIRAGANA, J_KATAKANA, J_KANJI, J_WIDE, J_SYMBOL, J_HALF };

// Character kinds, as the tables number them.
enum { K_LETTER, K_DIGIT, K_NAME_PUNCT, K_SYMBOL, K_RARE_SYMBOL, K_BOX, K_CONTROL, K_UNDEFINED };

constexpr int SHIFT_JIS_PAGE = SINGLE_PAGES;
constexpr int CP932_PAGE = SINGLE_PAGES + 1;
constexpr int PAGES = SINGLE_PAGES + 2;
constexpr int IBM037_PAGE = 9;

// Each page as -e spells it, and what it costs before any name is read, in
// eighths of a natural logarithm: the pages that held most such archives
// cost least.  When pages read every name alike, the earliest in
// PREFERENCE speaks for them.
const char *const PAGE_NAMES[PAGES] = {
    "CP437",  "CP850",  "CP852",      "CP866",       "CP1250",    "CP1251",
    "CP1252", "ISO-8859-1", "ISO-8859-15", "IBM037", "SHIFT_JIS", "CP932",
};
const int PRIOR_COSTS[PAGES] = {4, 4, 4, 0, 0, 0, 0, 24, 16, 40, 8, 0};
const int PREFERENCE[PAGES] = {6, 0, 1, 4, 2, 5, 3, 11, 10, 8, 7, 9};

// Costs of how a name looks, in eighths: a letter whose case breaks the
// word's (aBc, ABc), and a word that mixes scripts.
constexpr int CASE_BREAK_COST = 28;
constexpr int CASE_CAMEL_COST = 12;
// DOS names (8.3, no lower case) suit DOS code pages, other names Windows.
constexpr int SYSTEM_MISMATCH_COST = 6;
// A symbol next to a letter, for each side.
constexpr int GLUED_COST = 8 * 4;
// An ASCII letter in a word of Japanese characters, and what reading a
// name as Japanese costs beside the language models of the other pages.
constexpr int LATIN_IN_JAPANESE_COST = 8 * 3;
constexpr int JAPANESE_COST = 0;

// The decision's scale: a difference of TEMPERATURE eighths between two
// readings is a factor e between their chances.  A reading is taken when
// its chance is at least CONFIDENT_CHANCE and it costs at most FIT_COST
// eighths a byte that it reads differently from ASCII.
constexpr double TEMPERATURE = 8.0 * 1.5;
constexpr double CONFIDENT_CHANCE = 0.60;
constexpr double FIT_COST = 8.0 * 7.0;
// Nor may one name cost more than REGRET_COST eighths beyond its own
// cheapest reading: names of two code pages in one archive are left as
// they are.
constexpr int64_t REGRET_COST = 8 * 12;
// Readings whose chance is at least this are named as likely.
constexpr double LIKELY_CHANCE = 0.05;

// The state: counts only.
struct counts {
    bool any_foreign;                    // a name is not all ASCII
    bool all_utf8;                       // every name is valid UTF-8
    bool valid[PAGES];                   // every name is valid in the page
    uint8_t bytes_seen[32];              // each byte value in any name, a bit each
    bool sjis_differs;                   // a character SHIFT_JIS and CP932 read apart
    int64_t page_cost[PAGES];            // structure, case, system
    int64_t language_cost[SINGLE_PAGES][LANGUAGES];
    int64_t foreign_bytes[PAGES];        // bytes of the words read
    int64_t regret[PAGES];               // the most a name cost beyond its cheapest reading
    bool cheapest_once[PAGES];           // the cheapest reading of a name not all ASCII
    unsigned char first[32];             // the first name not all ASCII
    size_t first_length;
};
counts state;

bool byte_seen(unsigned b)
{
    return (state.bytes_seen[b >> 3] >> (b & 7)) & 1;
}

bool ascii_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the name looks like a DOS name: 8.3, no lower-case ASCII letter,
// no space.
bool dos_like(const unsigned char *name, size_t length)
{
    size_t dot = length;
    for (size_t i = 0; i < length; ++i) {
        if ((name[i] >= 'a' && name[i] <= 'z') || name[i] == ' ')
            return false;
        if (name[i] == '.') {
            if (dot != length)
                return false;
            dot = i;
        }
    }
    return dot <= 8 && (dot == length ? 0 : length - dot - 1) <= 3;
}

bool dos_page(int page)
{
    return page <= 3;  // CP437, CP850, CP852, CP866
}

// The case of a letter: 0 none, 1 lower, 2 upper.
struct case_walk {
    int before = 0, last = 0;  // the case of the two letters before
    bool last_neutral = true;
    int64_t cost = 0;

    void letter(int c, bool neutral)
    {
        if (c != 0 && last != 0 && c != last && !(neutral && last_neutral)) {
            if (c == 2)
                cost += CASE_CAMEL_COST;  // aB
            else if (before == 2)
                cost += CASE_BREAK_COST;  // ABc
        }
        before = last;
        last = c;
        last_neutral = neutral;
    }
    void boundary() { before = last = 0; last_neutral = true; }
};

// The words of a name, by its bytes alone so that every page reads the same
// spans: runs of ASCII letters and bytes of 0x80 or more.  Only the words
// that hold a byte of 0x80 or more are read, since every page but IBM037
// reads the rest alike (IBM037 reads every word).
bool word_byte(unsigned char b)
{
    return b >= 0x80 || ascii_letter(b);
}

// Calls read(start, end) for each word of the name that a page reads.
template <typename Read>
void each_word(const unsigned char *name, size_t length, bool every, Read read)
{
    for (size_t i = 0; i < length;) {
        if (!word_byte(name[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        bool high = false;
        for (; i < length && word_byte(name[i]); ++i)
            high = high || name[i] >= 0x80;
        if (high || every)
            read(start, i);
    }
}

// What the name being read cost in each page.
int64_t name_cost[PAGES];

// Reads the name in single-byte page `p`: false when a byte is undefined
// there; else adds its costs.
bool read_single(int p, const unsigned char *name, size_t length)
{
    const uint16_t *table = BYTE_CHARS[p];
    for (size_t i = 0; i < length; ++i) {
        if (table[name[i]] == 0)
            return false;
    }
    int64_t cost = 0;
    int64_t foreign = 0;
    case_walk cases;
    for (size_t i = 0; i < length; ++i) {
        const char_row &c = CHARS[table[name[i]]];
        bool neutral = name[i] < 0x80 && c.code_point == name[i];
        if (!neutral) {
            cost += c.cost;
            // A symbol stuck to a letter is no way to name a file.
            bool symbol = c.kind >= K_SYMBOL;
            if (symbol && i > 0 && CHARS[table[name[i - 1]]].kind == K_LETTER)
                cost += GLUED_COST;
            if (symbol && i + 1 < length && CHARS[table[name[i + 1]]].kind == K_LETTER)
                cost += GLUED_COST;
        }
        if (c.kind == K_LETTER)
            cases.letter(c.letter == 255 ? 0 : c.upper ? 2 : 1, neutral);
        else
            cases.boundary();
    }
    each_word(name, length, p == IBM037_PAGE,
              [&](size_t start, size_t end) { foreign += static_cast<int64_t>(end - start); });
    state.page_cost[p] += cost + cases.cost;
    state.foreign_bytes[p] += foreign;
    int64_t best_pairs = -1;
    for (int l = 0; l < LANGUAGES; ++l) {
        if (LANGUAGE_FAMILY[l] != PAGE_FAMILY[p])
            continue;
        int64_t pairs = 0;
        each_word(name, length, p == IBM037_PAGE, [&](size_t start, size_t end) {
            int previous = 0;
            for (size_t i = start; i < end; ++i) {
                const char_row &c = CHARS[table[name[i]]];
                int symbol = c.kind == K_LETTER && c.letter != 255 ? LETTER_SYMBOLS[l][c.letter] : 0;
                if (symbol != 0 || previous != 0)
                    pairs += PAIR_COSTS[l][previous][symbol];
                previous = symbol;
            }
            if (previous != 0)
                pairs += PAIR_COSTS[l][previous][0];
        });
        state.language_cost[p][l] += pairs;
        if (best_pairs < 0 || pairs < best_pairs)
            best_pairs = pairs;
    }
    name_cost[p] = cost + cases.cost + (best_pairs > 0 ? best_pairs : 0);
    return true;
}

// Reads the name in SHIFT_JIS (`bit` 2) or CP932 (`bit` 1): false when it
// is not valid there; else adds its costs.
bool read_double(int p, int bit, const unsigned char *name, size_t length)
{
    int64_t cost = 0;
    int64_t foreign = 0;
    int previous = J_BOUNDARY;
    bool previous_neutral = true;
    // Which bytes are in a word that holds a byte of 0x80 or more: its ASCII
    // letters are costed as Japanese file names hold them.
    bool in_word[32] = {};
    each_word(name, length, false, [&](size_t start, size_t end) {
        foreign += static_cast<int64_t>(end - start);
        for (size_t i = start; i < end && i < sizeof in_word; ++i)
            in_word[i] = true;
    });
    for (size_t i = 0; i < length;) {
        unsigned char b = name[i];
        int klass;
        bool neutral = true;
        if (b < 0x80) {
            klass = ascii_letter(b) ? J_LATIN : b >= '0' && b <= '9' ? J_DIGIT : J_BOUNDARY;
            if (p == SHIFT_JIS_PAGE && SJIS_ASCII_DIFFERS[b]) {
                neutral = false;
                klass = J_SYMBOL;
                cost += 8 * 7;
                state.sjis_differs = true;
            } else if (klass == J_LATIN && i < sizeof in_word && in_word[i]) {
                neutral = false;
                cost += LATIN_IN_JAPANESE_COST;
            }
            ++i;
        } else if (HIGH_SINGLE_FLAGS[b - 0x80] & bit) {
            neutral = false;
            klass = J_HALF;
            cost += HALF_WIDTH_COST;
            ++i;
        } else {
            int row = b >= 0x81 && b <= 0x9F ? b - 0x81 : b >= 0xE0 && b <= 0xFC ? b - 0xE0 + 31 : -1;
            if (row < 0 || i + 1 >= length)
                return false;
            unsigned char t = name[i + 1];
            if (t < 0x40 || t > 0xFC || t == 0x7F)
                return false;
            int at = row * 188 + (t < 0x7F ? t - 0x40 : t - 0x41);
            uint8_t flags = DOUBLE_FLAGS[at];
            if (!(flags & bit))
                return false;
            if (!(flags & 4))
                state.sjis_differs = true;
            neutral = false;
            klass = flags >> 4;
            cost += DOUBLE_COSTS[at];
            i += 2;
        }
        if (!(neutral && previous_neutral))
            cost += CLASS_COSTS[previous][klass];
        previous = klass;
        previous_neutral = neutral;
    }
    if (!previous_neutral)
        cost += CLASS_COSTS[previous][J_BOUNDARY];
    state.page_cost[p] += cost + JAPANESE_COST;
    state.foreign_bytes[p] += foreign;
    name_cost[p] = cost;
    return true;
}

// Whether pages a and b read every byte seen alike.
bool same_reading(int a, int b)
{
    if (a > b)
        return same_reading(b, a);
    if (a >= SINGLE_PAGES)
        return !state.sjis_differs;  // SHIFT_JIS and CP932
    if (b >= SINGLE_PAGES)
        return false;
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte_seen(byte) && CHARS[BYTE_CHARS[a][byte]].code_point !=
                                   CHARS[BYTE_CHARS[b][byte]].code_point)
            return false;
    }
    return true;
}

// The page's whole cost, in eighths: its own and its best languages'.
double total_cost(int p)
{
    double cost = static_cast<double>(state.page_cost[p] + PRIOR_COSTS[p]);
    if (p >= SINGLE_PAGES)
        return cost;
    // The languages of the page's family, each as likely: the sum of their
    // chances, as a cost.
    double best = 1e300;
    int n = 0;
    for (int l = 0; l < LANGUAGES; ++l) {
        if (LANGUAGE_FAMILY[l] == PAGE_FAMILY[p]) {
            best = std::fmin(best, static_cast<double>(state.language_cost[p][l]));
            ++n;
        }
    }
    double sum = 0;
    for (int l = 0; l < LANGUAGES; ++l) {
        if (LANGUAGE_FAMILY[l] == PAGE_FAMILY[p])
            sum += std::exp(-(static_cast<double>(state.language_cost[p][l]) - best) / 8.0);
    }
    return cost + best - 8.0 * std::log(sum / n);
}

}  // namespace

void detect_start()
{
    std::memset(&state, 0, sizeof state);
    state.all_utf8 = true;
    for (bool &v : state.valid)
        v = true;
}

void detect_name(const unsigned char *name, size_t length)
{
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        ascii = ascii && name[i] < 0x80;
        state.bytes_seen[name[i] >> 3] |= static_cast<uint8_t>(1u << (name[i] & 7));
    }
    // IBM037 reads ASCII names too, so every name is counted.
    if (!ascii && !state.any_foreign) {
        size_t n = length < sizeof state.first ? length : sizeof state.first;
        std::memcpy(state.first, name, n);
        state.first_length = n;
    }
    state.any_foreign = state.any_foreign || !ascii;
    state.all_utf8 = state.all_utf8 && all_utf8(name, length);
    // Every page reads every name, valid or not, so that what a name
    // costs beyond its cheapest reading does not depend on the names
    // before it.
    bool dos = dos_like(name, length);
    bool valid[PAGES];
    int64_t cheapest = -1;
    for (int p = 0; p < PAGES; ++p) {
        if (p < SINGLE_PAGES)
            valid[p] = read_single(p, name, length);
        else
            valid[p] = read_double(p, p == SHIFT_JIS_PAGE ? 2 : 1, name, length);
        if (!ascii && p != IBM037_PAGE && p < SINGLE_PAGES && dos != dos_page(p))
            state.page_cost[p] += SYSTEM_MISMATCH_COST;
        state.valid[p] = state.valid[p] && valid[p];
        if (valid[p] && (cheapest < 0 || name_cost[p] < cheapest))
            cheapest = name_cost[p];
    }
    for (int p = 0; p < PAGES; ++p) {
        if (valid[p] && name_cost[p] - cheapest > state.regret[p])
            state.regret[p] = name_cost[p] - cheapest;
        if (valid[p] && !ascii && name_cost[p] == cheapest)
            state.cheapest_once[p] = true;
    }
}

void detect_decide(detect_decision *decision)
{
    std::memset(decision, 0, sizeof *decision);
    if (!state.any_foreign || state.all_utf8) {
        decision->state = DETECT_NOT_NEEDED;
        return;
    }
    // Group the valid pages that read alike; each group is one reading,
    // named by its preferred page.
    double cost[PAGES];
    int group_of[PAGES];
    int leaders[PAGES];
    int groups = 0;
    for (int k = 0; k < PAGES; ++k) {
        int p = PREFERENCE[k];
        group_of[p] = -1;
        if (!state.valid[p])
            continue;
        cost[p] = total_cost(p);
        for (int g = 0; g < groups; ++g) {
            if (same_reading(leaders[g], p)) {
                group_of[p] = g;
                break;
            }
        }
        if (group_of[p] < 0) {
            group_of[p] = groups;
            leaders[groups++] = p;
        }
    }
    if (groups == 0) {
        decision->state = DETECT_NONE_FITS;
        return;
    }
    // A group costs what its cheapest reading costs.
    double group_cost[PAGES];
    for (int g = 0; g < groups; ++g)
        group_cost[g] = 1e300;
    for (int p = 0; p < PAGES; ++p) {
        if (state.valid[p] && cost[p] < group_cost[group_of[p]])
            group_cost[group_of[p]] = cost[p];
    }
    // Chances, and the groups from the most likely (ties: preference).
    int order[PAGES];
    for (int g = 0; g < groups; ++g)
        order[g] = g;
    for (int i = 1; i < groups; ++i) {
        for (int j = i; j > 0 && group_cost[order[j]] < group_cost[order[j - 1]]; --j) {
            int t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    }
    double best = group_cost[order[0]];
    double sum = 0;
    double chance[PAGES];
    for (int g = 0; g < groups; ++g) {
        chance[g] = std::exp(-(group_cost[g] - best) / TEMPERATURE);
        sum += chance[g];
    }
    for (int g = 0; g < groups; ++g)
        chance[g] /= sum;
    // Rank the pages group by group, each group in order of preference
    // (its leader first); the leaders of the likely groups are named.
    for (int i = 0; i < groups && decision->count < DETECT_RANKED; ++i) {
        int g = order[i];
        for (int k = 0; k < PAGES && decision->count < DETECT_RANKED; ++k) {
            int p = PREFERENCE[k];
            if (state.valid[p] && group_of[p] == g)
                decision->ranked[decision->count++] = {PAGE_NAMES[p], chance[g]};
        }
    }
    // Likely: the readings with a fair chance, and those that suit one of
    // the names best (names of two code pages in one archive).
    for (int i = 0; i < groups && decision->likely < DETECT_LIKELY; ++i) {
        bool best_once = false;
        for (int p = 0; p < PAGES; ++p)
            best_once = best_once || (state.valid[p] && group_of[p] == order[i] && state.cheapest_once[p]);
        if (i == 0 || chance[order[i]] >= LIKELY_CHANCE || best_once)
            decision->likely_names[decision->likely++] = PAGE_NAMES[leaders[order[i]]];
    }
    int top = leaders[order[0]];
    int64_t foreign = state.foreign_bytes[top] > 0 ? state.foreign_bytes[top] : 1;
    double fit = (cost[top] - PRIOR_COSTS[top]) / static_cast<double>(foreign);
    // A page that reads the names as the best one does vouches for it.
    int64_t regret = state.regret[top];
    for (int p = 0; p < PAGES; ++p) {
        if (state.valid[p] && group_of[p] == order[0] && state.regret[p] < regret)
            regret = state.regret[p];
    }
    bool confident = chance[order[0]] >= CONFIDENT_CHANCE && fit <= FIT_COST &&
                     regret <= REGRET_COST;
    decision->state = confident ? DETECT_CONFIDENT : fit <= FIT_COST ? DETECT_UNDECIDED
                                                                     : DETECT_NONE_FITS;
    decision->fit = fit / 8.0;
    decision->worst = static_cast<double>(regret) / 8.0;
}

const unsigned char *detect_first_foreign(size_t *length)
{
    *length = state.first_length;
    return state.any_foreign ? state.first : nullptr;
}
