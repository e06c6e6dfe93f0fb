// Stored names as untessel shows them and as it lets them become files.
// Names come from the archive, and an archive can come from anyone.
#ifndef TESSEL_NAMES_H
#define TESSEL_NAMES_H

#include <cstddef>
#include <cstdint>

#include "detect.h"

// Room for an escaped name field: at most 4 bytes per byte, and a terminator.
constexpr size_t ESCAPED_NAME_SIZE = 4 * 31 + 1;

// Writes the `length` bytes at `name` to `out` (room for 4 * length + 1) so
// that they cannot move the cursor or forge a line: 0x20 to 0x7E stand for
// themselves but the backslash, which is doubled; any other byte is \xHH.
void escape_name(const unsigned char *name, size_t length, char *out);

// Writes the `length` bytes at `name` to `out` (room for 4 * length + 1) as
// escape_name does, except that each valid UTF-8 character (shortest form,
// no surrogate, nothing above U+10FFFF) stands for itself unless it is a
// control (U+0000 to U+001F, U+007F to U+009F), an invisible or
// direction-changing character (U+00AD, U+061C, U+180E, U+200B to U+200F,
// U+202A to U+202E, U+2060 to U+2069, U+FEFF) or a line or paragraph
// separator (U+2028, U+2029): their bytes, and every byte of an invalid
// sequence, are \xHH.
void escape_readable(const unsigned char *name, size_t length, char *out);

// The length of the valid UTF-8 character at `text` (of `left` bytes, at
// least 1), with its code point in *code_point; 0 when the bytes there do
// not begin a valid character.
size_t utf8_character(const unsigned char *text, size_t left, uint32_t *code_point);

// Whether all the `length` bytes are valid UTF-8.  A converter's output is
// checked too: glibc's, for one, passes sequences beyond U+10FFFF from
// UTF-8 on.
bool all_utf8(const unsigned char *text, size_t length);

// Why a stored name may not become a file in the target directory, or
// nullptr when it may.  Everywhere: the empty name, "." and "..", and any
// name holding '/' or a zero byte.  With `windows_rules` also a name holding
// '\\', ':', one of < > " | ? * or a byte below 0x20, a name ending in a
// dot or a space, and the device names CON, PRN, AUX, NUL, COM1 to COM9 and
// LPT1 to LPT9 in any case, with or without an extension.
const char *name_refusal(const unsigned char *name, size_t length, int windows_rules);

// Writes the name's `n`th other name to `out` (room for `room` bytes, a
// terminator included) and stores its length: "-N" goes before the name's
// last dot, or at its end when it has no dot but its first byte, so that
// readme.txt gives readme-1.txt and .profile gives .profile-1.  Returns 1,
// or 0 when it does not fit.
int numbered_name(const unsigned char *name, size_t length, unsigned long n, unsigned char *out,
                  size_t room, size_t *out_length);

// Room for a name as this run uses it: a stored name of at most 31 bytes
// takes at most 4 bytes a byte in UTF-8, and a terminator.
constexpr size_t FORM_SIZE = 4 * 31 + 1;

// A stored name as this run uses it: to print it, to match the NAMEs and
// patterns, and for the extracted file.  It is the stored bytes or, with
// an encoding, their UTF-8 form.
struct name_form {
    unsigned char bytes[FORM_SIZE];  // terminated
    size_t length;
    int valid;                       // 0: not valid in the encoding; bytes are the stored ones
};

// Set by names_start: names are printed as readable UTF-8 (a UTF-8 locale),
// and names are UTF-8 text, whose characters patterns match (a UTF-8 locale
// or an encoding).
extern int names_readable;
extern int names_utf8;

// Sets how the run treats names, from the locale and the encoding of -e
// (nullptr: names are their stored bytes).  Returns 1, or 0 when the
// system does not know the encoding.
int names_start(const char *encoding);

// The confidence, from 0 to 1, of the code page names_detect chose; below
// 0 when it chose none.
extern double names_detected_confidence;

// Decides, from the names given to detect_name since detect_start, which
// code page they are in.  When the decision is confident, names are
// converted from that code page from now on, as with -e, and its name is
// returned; else nullptr, and names stay as they are.
const char *names_detect(detect_decision *decision);

// The form of the `length` (at most 31) stored bytes at `stored`.
void form_of_name(const unsigned char *stored, size_t length, name_form *form);

// Writes `length` bytes of name or NAME text to `out` (room for 4 *
// length + 1) in the printed form of this run: readable where the locale
// is UTF-8 (escape_readable), else escaped byte by byte (escape_name).
void show_text(const unsigned char *text, size_t length, char *out);

// The form's printed form (room for 4 * FORM_SIZE): a form that is not
// valid in the encoding shows its stored bytes escaped one by one.
void show_form(const name_form &form, char *out);

#endif
