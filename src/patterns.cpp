// Patterns: which names a NAME or an --exclude word selects.

#include "patterns.h"

#include <cstdint>
#include <cstring>

#include "names.h"

extern const char patterns_ident[];
const char patterns_ident[] = "@(#)patterns: 1.1 26/12/13";

namespace {

// One character: its value and how many bytes it takes.  A byte that
// begins no valid UTF-8 character counts apart from every code point.
struct character {
    uint32_t value;
    size_t size;
};

character character_at(const unsigned char *text, size_t left, int utf8)
{
    if (utf8) {
        uint32_t c = 0;
        size_t n = utf8_character(text, left, &c);
        if (n != 0)
            return {c, n};
        return {0x110000u + text[0], 1};
    }
    return {text[0], 1};
}

// The set that starts with the [ at pattern[at], against the character
// `c`.  Returns the set's length, its ] included, with *hit set; 0 when
// the set has no ], so that the [ stands for itself.
size_t match_set(const unsigned char *pattern, size_t length, size_t at, uint32_t c, int utf8,
                 bool *hit)
{
    size_t i = at + 1;
    bool negated = i < length && (pattern[i] == '!' || pattern[i] == '^');
    if (negated)
        ++i;
    bool found = false;
    for (size_t first = i; i < length;) {
        if (pattern[i] == ']' && i != first) {
            *hit = found != negated;
            return i + 1 - at;
        }
        character low = character_at(pattern + i, length - i, utf8);
        i += low.size;
        uint32_t high = low.value;
        if (i + 1 < length && pattern[i] == '-' && pattern[i + 1] != ']') {
            character end = character_at(pattern + i + 1, length - i - 1, utf8);
            high = end.value;
            i += 1 + end.size;
        }
        if (c >= low.value && c <= high)
            found = true;
    }
    return 0;
}

// Whether the pattern's element at pattern[*p] takes the name's character
// at name[*n]; when it does, both move past them.  Never called for a *.
bool step(const unsigned char *pattern, size_t pattern_length, size_t *p,
          const unsigned char *name, size_t name_length, size_t *n, int utf8)
{
    character c = character_at(name + *n, name_length - *n, utf8);
    if (pattern[*p] == '?') {
        *p += 1;
        *n += c.size;
        return true;
    }
    if (pattern[*p] == '[') {
        bool hit = false;
        size_t set = match_set(pattern, pattern_length, *p, c.value, utf8, &hit);
        if (set != 0) {
            if (hit) {
                *p += set;
                *n += c.size;
            }
            return hit;
        }
    }
    character own = character_at(pattern + *p, pattern_length - *p, utf8);
    if (own.size != c.size || std::memcmp(pattern + *p, name + *n, c.size) != 0)
        return false;
    *p += own.size;
    *n += c.size;
    return true;
}

}  // namespace

int is_pattern(const unsigned char *word, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (word[i] == '*' || word[i] == '?' || word[i] == '[')
            return 1;
    }
    return 0;
}

// The pattern is matched from the left; on a mismatch, the last * seen
// takes one more character and the match resumes after it.  An earlier *
// never needs to take more, so nothing is tried twice from one place.
int pattern_matches(const unsigned char *pattern, size_t pattern_length,
                    const unsigned char *name, size_t name_length, int utf8)
{
    const size_t none = static_cast<size_t>(-1);
    size_t p = 0;
    size_t n = 0;
    size_t star = none;  // the pattern just after the last *
    size_t taken = 0;    // where in the name that * stops
    while (n < name_length) {
        if (p < pattern_length && pattern[p] == '*') {
            star = ++p;
            taken = n;
            continue;
        }
        if (p < pattern_length && step(pattern, pattern_length, &p, name, name_length, &n, utf8))
            continue;
        if (star == none)
            return 0;
        taken += character_at(name + taken, name_length - taken, utf8).size;
        p = star;
        n = taken;
    }
    while (p < pattern_length && pattern[p] == '*')
        ++p;
    return p == pattern_length;
}

int word_selects(const char *word, const unsigned char *name, size_t length, int utf8)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(word);
    size_t word_length = std::strlen(word);
    if (word_length == length && std::memcmp(bytes, name, length) == 0)
        return 1;
    return is_pattern(bytes, word_length) &&
           pattern_matches(bytes, word_length, name, length, utf8);
}
