// Stored names: their safe display, and which may become files.

#include "names.h"

#include <cstdio>
#include <cstring>

#include "platform.h"

extern const char names_ident[];
const char names_ident[] = "@(#)names: 1.1 26/12/11";

namespace {

// Windows opens these as devices, whatever directory the name is in and
// whatever extension follows it.
const char *const DEVICE_NAMES[] = {
    "CON", "PRN", "AUX", "NUL",
    "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
    "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

char upper(unsigned char c)
{
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// The name before its first dot, with the spaces Windows drops from its
// end, compared with each device name in any case.
bool is_device_name(const unsigned char *name, size_t length)
{
    // The stem runs to the first dot, so "nul .txt" gives "nul " (4 bytes), and dropping its
    // trailing space leaves 3, which matches NUL; "COM1.log" gives the stem "COM1".
    size_t stem = 0;
    while (stem < length && name[stem] != '.')
        ++stem;
    while (stem > 0 && name[stem - 1] == ' ')
        --stem;
    for (const char *device : DEVICE_NAMES) {
        size_t n = std::strlen(device);
        if (stem != n)
            continue;
        size_t i = 0;
        while (i < n && upper(name[i]) == device[i])
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

// Only name_refusal calls this, after an empty name has been refused, so name[length - 1] always
// exists.
const char *windows_refusal(const unsigned char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // A zero byte is below 0x20 and is refused before strchr sees it; strchr would otherwise
        // find the string's own terminator.
        if (name[i] < 0x20 || std::strchr("\\:<>\"|?*", name[i]) != nullptr)
            return "holds a character that Windows does not allow in a file name";
    }
    if (name[length - 1] == '.' || name[length - 1] == ' ')
        return "ends in a dot or a space";
    if (is_device_name(name, length))
        return "is a Windows device name";
    return nullptr;
}

// The characters that a readable name still shows as escaped bytes: they
// are invisible, or move the cursor or the text around them.
bool hidden_character(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || c == 0x2028 || c == 0x2029;
}

// Writes exactly four characters and no terminator, and returns the position after them so that
// calls can be chained.
char *escape_byte(unsigned char c, char *out)
{
    static const char hex[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'x';
    *out++ = hex[c >> 4];
    *out++ = hex[c & 0xF];
    return out;
}

// Names are converted while the encoding of -e is open.
bool converting = false;


}  // namespace

int names_readable = 0;
int names_utf8 = 0;

// Each byte becomes 1, 2 or 4 characters, hence the room of 4 * length + 1 that callers give.
void escape_name(const unsigned char *name, size_t length, char *out)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = name[i];
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c >= 0x20 && c <= 0x7E) {
            *out++ = static_cast<char>(c);
        } else {
            out = escape_byte(c, out);
        }
    }
    *out = '\0';
}

// Example: C3 A9 gives length 2 and c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is not below
// 0x80, so 2 is returned. E0 80 80 gives 0, below 0x800, and is refused as an overlong form. C0,
// C1, F5 to FF and lone continuation bytes fall to the final else.
size_t utf8_character(const unsigned char *text, size_t left, uint32_t *code_point)
{
    unsigned char lead = text[0];
    size_t length;
    uint32_t c;
    uint32_t least;  // below it, a shorter form exists
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid rather than read past its end.
    if (left < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (text[i] & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code_point = c;
    return length;
}

bool all_utf8(const unsigned char *text, size_t length)
{
    uint32_t c = 0;
    // n is 0 only before the first step; after that, a 0 from utf8_character stops the loop before
    // i could stall.
    for (size_t i = 0, n = 0; i < length; i += n) {
        n = utf8_character(text + i, length - i, &c);
        if (n == 0)
            return false;
    }
    return true;
}

// An invalid sequence escapes only its first byte, and the scan resumes at the next one, so a
// valid character right after it still shows. A hidden character escapes every one of its bytes.
void escape_readable(const unsigned char *name, size_t length, char *out)
{
    for (size_t i = 0; i < length;) {
        uint32_t c = 0;
        size_t n = utf8_character(name + i, length - i, &c);
        if (n == 0) {
            out = escape_byte(name[i++], out);
        } else if (hidden_character(c)) {
            for (size_t k = 0; k < n; ++k)
                out = escape_byte(name[i++], out);
        } else if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
            ++i;
        } else {
            std::memcpy(out, name + i, n);
            out += n;
            i += n;
        }
    }
    *out = '\0';
}

const char *name_refusal(const unsigned char *name, size_t length, int windows_rules)
{
    if (length == 0)
        return "is empty";
    // Only exactly "." and ".." are refused here; "..." and ".a" pass.
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return "names a directory";
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == '/')
            return "holds a slash";
        if (name[i] == 0)
            return "holds a zero byte";
    }
    if (windows_rules)
        return windows_refusal(name, length);
    return nullptr;
}

int numbered_name(const unsigned char *name, size_t length, unsigned long n, unsigned char *out,
                  size_t room, size_t *out_length)
{
    size_t stem = length;
    // The scan stops before index 0, so a leading dot never counts: ".profile" keeps stem =
    // length. For "readme.txt" and n = 1, stem is 6, number is "-1", digits is 2 and total is 12,
    // giving "readme-1.txt".
    for (size_t i = length; i > 1; --i) {
        if (name[i - 1] == '.') {
            stem = i - 1;
            break;
        }
    }
    char number[24];
    int digits = std::snprintf(number, sizeof number, "-%lu", n);
    size_t total = length + static_cast<size_t>(digits);
    // The extra 1 is the terminator.
    if (total + 1 > room)
        return 0;
    std::memcpy(out, name, stem);
    std::memcpy(out + stem, number, static_cast<size_t>(digits));
    std::memcpy(out + stem + digits, name + stem, length - stem);
    out[total] = '\0';
    *out_length = total;
    return 1;
}

int names_start(const char *encoding)
{
    // Both flags are reset from the locale on every call, so a later call with nullptr turns
    // conversion off again.
    names_readable = plat_utf8_locale();
    names_utf8 = names_readable;
    if (encoding == nullptr) {
        converting = false;
        return 1;
    }
    if (!plat_open_encoding(encoding))
        return 0;
    converting = true;
    // Converted names are UTF-8 whatever the locale, so patterns match their characters.
    names_utf8 = 1;
    return 1;
}

double names_detected_confidence = -1;

const char *names_detect(detect_decision *decision)
{
    detect_decide(decision);
    // ranked[0] is read only for a confident decision; otherwise names_detected_confidence keeps
    // its earlier value.
    if (decision->state != DETECT_CONFIDENT || !names_start(decision->ranked[0].encoding))
        return nullptr;
    names_detected_confidence = decision->ranked[0].confidence;
    return decision->ranked[0].encoding;
}

void form_of_name(const unsigned char *stored, size_t length, name_form *form)
{
    form->valid = 1;
    // The converted bytes are kept only when the conversion succeeded and its output is all valid
    // UTF-8.
    if (converting &&
        plat_convert_name(stored, length, form->bytes, sizeof form->bytes, &form->length) &&
        all_utf8(form->bytes, form->length))
        return;
    // Otherwise the stored bytes are copied, marked invalid only while converting, so show_form
    // escapes them byte by byte instead of trusting them as text.
    form->valid = !converting;
    // The copy is cut to FORM_SIZE - 1 bytes so that the terminator always fits.
    if (length > sizeof form->bytes - 1)
        length = sizeof form->bytes - 1;
    std::memcpy(form->bytes, stored, length);
    form->bytes[length] = '\0';
    form->length = length;
}

void show_text(const unsigned char *text, size_t length, char *out)
{
    if (names_readable)
        escape_readable(text, length, out);
    else
        escape_name(text, length, out);
}

// An invalid form skips the readable path, so a byte sequence that only looks like UTF-8 is never
// shown as characters.
void show_form(const name_form &form, char *out)
{
    if (form.valid)
        show_text(form.bytes, form.length, out);
    else
        escape_name(form.bytes, form.length, out);
}
