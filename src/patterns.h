// Patterns that select entries by name: * for any run of characters, ? for
// one character, [...] for one character of a set.  There is no escape
// character: a backslash is an ordinary byte of a name.
#ifndef TESSEL_PATTERNS_H
#define TESSEL_PATTERNS_H

#include <cstddef>

// Whether the `length` bytes at `word` hold *, ? or [, and so are a pattern
// as well as a name.
int is_pattern(const unsigned char *word, size_t length);

// Whether the pattern matches the whole name.  * stands for any run of
// characters (a leading dot included), ? for exactly one, and [...] for one
// of the set, with ranges a-z, negation by ! or ^ first, and ] first
// standing for itself; a [ without its ] is an ordinary character.  With
// `utf8`, a character is one valid UTF-8 sequence or else one byte; without
// it, one byte.  Time grows with the product of the lengths at most.
int pattern_matches(const unsigned char *pattern, size_t pattern_length,
                    const unsigned char *name, size_t name_length, int utf8);

// Whether the NAME or pattern `word` selects the name: its bytes are the
// name's, or it is a pattern that matches it.
int word_selects(const char *word, const unsigned char *name, size_t length, int utf8);

#endif
