// Which code page an archive's names were written in, found from the names'
// bytes alone: the structure of each code page (letters, symbols, box
// drawing, controls, Shift_JIS byte pairs), how file names look (one script
// and one case in a word) and the letter pairs of the languages the code
// pages served.  The module keeps counts only, so its memory does not grow
// with the number of names, and it depends on nothing but the bytes: not
// the locale, the system's code page or the order of the names.
#ifndef TESSEL_DETECT_H
#define TESSEL_DETECT_H

#include <cstddef>

// The most encodings a decision ranks.
constexpr int DETECT_RANKED = 5;
// The most readings an undecided decision names.
constexpr int DETECT_LIKELY = 3;

enum detect_state {
    DETECT_NOT_NEEDED,  // every name is ASCII or valid UTF-8
    DETECT_CONFIDENT,   // ranked[0] is the code page
    DETECT_UNDECIDED,   // the names may be in any of ranked[]
    DETECT_NONE_FITS,   // no code page reads the names as text (ranked[]: those they are valid in)
};

// One encoding a decision ranks: its name as -e spells it, and the chance
// (0 to 1) that it reads the names as they were written.  Code pages that
// read every name the same way share one chance.
struct detect_choice {
    const char *encoding;
    double confidence;
};

struct detect_decision {
    detect_state state;
    int count;                            // entries of ranked[]
    detect_choice ranked[DETECT_RANKED];  // most likely first
    int likely;                           // entries of likely_names[]
    const char *likely_names[DETECT_LIKELY];  // the readings worth naming, most likely first
    double fit;                           // cost a byte of the best reading, in natural logarithms
    double worst;                         // the most one name cost a byte in it
};

// Forgets every name counted so far.
void detect_start();

// Counts the `length` bytes at `name`, one stored name.
void detect_name(const unsigned char *name, size_t length);

// The decision from the names counted so far.
void detect_decide(detect_decision *decision);

// The first name counted that is not all ASCII (its bytes, *length of
// them), or nullptr when there is none.
const unsigned char *detect_first_foreign(size_t *length);

#endif
