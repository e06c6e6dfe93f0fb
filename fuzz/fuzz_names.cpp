// Fuzz target: names as they are shown, converted, matched and made files.
// The first input byte chooses what is checked (bits 1 and 2) and the rule
// set (bit 0: Windows' rules); the rest is the input.
//   0: the rest is a name.  name_refusal must refuse exactly what a plainly
//      written model of the rules refuses, for the same reason; escape_name
//      and escape_readable must give the model's text, from which the name
//      can be read back, into a destination of exactly the promised size;
//      numbered_name must put "-N" where the model does.
//   1: the next byte splits the rest into a pattern and a name, and bit 3
//      says whether characters are UTF-8.  pattern_matches must agree with
//      a plain recursive matcher over the characters of both.
//   2: the next byte chooses a character set, the rest is a stored name.
//      Its conversion must be valid UTF-8 of at most the promised size,
//      the model's own where the set is simple, and its form must pass
//      through the name rules and the printing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <vector>

#include "fuzz_check.h"
#include "names.h"
#include "patterns.h"
#include "platform.h"

namespace {

std::string ascii_upper(std::string s)
{
    for (char &c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool model_device(const std::string &name)
{
    static const std::set<std::string> devices = [] {
        std::set<std::string> d = {"CON", "PRN", "AUX", "NUL"};
        for (char digit = '1'; digit <= '9'; ++digit) {
            d.insert(std::string("COM") + digit);
            d.insert(std::string("LPT") + digit);
        }
        return d;
    }();
    // What comes before the first dot, without the spaces at its end.
    std::string stem = name.substr(0, name.find('.'));
    size_t kept = stem.find_last_not_of(' ');
    stem = kept == std::string::npos ? std::string() : stem.substr(0, kept + 1);
    return devices.count(ascii_upper(stem)) != 0;
}

// nullptr: the name may become a file.
const char *model_refusal(const std::string &name, bool windows)
{
    if (name.empty())
        return "is empty";
    if (name == "." || name == "..")
        return "names a directory";
    // The first slash or zero byte is the one reported.
    size_t bad = name.find_first_of(std::string("/\0", 2));
    if (bad != std::string::npos)
        return name[bad] == '/' ? "holds a slash" : "holds a zero byte";
    if (!windows)
        return nullptr;
    for (unsigned char c : name) {
        if (c < 0x20 || std::string("\\:<>\"|?*").find(static_cast<char>(c)) != std::string::npos)
            return "holds a character that Windows does not allow in a file name";
    }
    if (name.back() == '.' || name.back() == ' ')
        return "ends in a dot or a space";
    if (model_device(name))
        return "is a Windows device name";
    return nullptr;
}

std::string model_escape(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= ' ' && c <= '~') {
            out += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c / 16];
            out += digits[c % 16];
        }
    }
    return out;
}

// Reads an escaped name back; every escape must be complete and lower-case.
std::string unescape(const std::string &text)
{
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        CHECK(i + 1 < text.size());
        if (text[i + 1] == '\\') {
            name += '\\';
            i += 1;
            continue;
        }
        CHECK(text[i + 1] == 'x' && i + 3 < text.size());
        const std::string hex = text.substr(i + 2, 2);
        CHECK(hex.find_first_not_of("0123456789abcdef") == std::string::npos);
        name += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        i += 3;
    }
    return name;
}

// A valid UTF-8 character at text[at], by the table of well-formed byte
// sequences: its length, or 0.
size_t model_utf8(const std::string &text, size_t at, uint32_t *value)
{
    struct row {
        unsigned char lead_low, lead_high, second_low, second_high;
        size_t length;
    };
    static const row rows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    unsigned char lead = static_cast<unsigned char>(text[at]);
    for (const row &r : rows) {
        if (lead < r.lead_low || lead > r.lead_high)
            continue;
        if (at + r.length > text.size())
            return 0;
        uint32_t v = r.length == 1 ? lead : lead & (0xFFu >> (r.length + 1));
        for (size_t i = 1; i < r.length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            unsigned char low = i == 1 ? r.second_low : 0x80;
            unsigned char high = i == 1 ? r.second_high : 0xBF;
            if (c < low || c > high)
                return 0;
            v = (v << 6) | (c & 0x3Fu);
        }
        *value = v;
        return r.length;
    }
    return 0;
}

bool model_hidden(uint32_t c)
{
    static const uint32_t ranges[][2] = {
        {0x00, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},     {0x61C, 0x61C},
        {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2069},
        {0xFEFF, 0xFEFF},
    };
    for (const auto &r : ranges) {
        if (c >= r[0] && c <= r[1])
            return true;
    }
    return false;
}

std::string model_readable(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size();) {
        uint32_t c = 0;
        size_t n = model_utf8(name, i, &c);
        if (n == 0 || model_hidden(c)) {
            size_t count = n == 0 ? 1 : n;
            out += model_escape(name.substr(i, count));
            i += count;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out += name.substr(i, n);
            i += n;
        }
    }
    return out;
}

// "-N" before the last dot that is not the first byte, else at the end.
std::string model_numbered(const std::string &name, unsigned long n)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// A name's characters: valid UTF-8 sequences (with `utf8`) or bytes, each
// with the value a set compares.
struct model_character {
    std::string bytes;
    uint32_t value;
};

std::vector<model_character> characters(const std::string &text, bool utf8)
{
    std::vector<model_character> out;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        size_t n = utf8 ? model_utf8(text, i, &c) : 0;
        if (n == 0) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            out.push_back({text.substr(i, 1), utf8 ? 0x110000u + b : b});
            ++i;
        } else {
            out.push_back({text.substr(i, n), c});
            i += n;
        }
    }
    return out;
}

struct model_matcher {
    std::vector<model_character> pattern, name;
    std::vector<signed char> memo;  // -1 unknown, else the result

    bool is(size_t p, const char *ascii) const { return pattern[p].bytes == ascii; }

    // The set at pattern[p] (a "["): its end past the "]", or 0 without one.
    size_t set_end(size_t p, uint32_t c, bool *hit) const
    {
        size_t i = p + 1;
        bool negated = i < pattern.size() && (is(i, "!") || is(i, "^"));
        if (negated)
            ++i;
        bool found = false;
        for (size_t first = i; i < pattern.size(); ++i) {
            if (is(i, "]") && i != first) {
                *hit = found != negated;
                return i + 1;
            }
            uint32_t low = pattern[i].value;
            uint32_t high = low;
            if (i + 2 < pattern.size() && is(i + 1, "-") && !is(i + 2, "]")) {
                high = pattern[i + 2].value;
                i += 2;
            }
            found = found || (c >= low && c <= high);
        }
        return 0;
    }

    bool match(size_t p, size_t n)
    {
        signed char &known = memo[p * (name.size() + 1) + n];
        if (known >= 0)
            return known != 0;
        bool result;
        if (p == pattern.size()) {
            result = n == name.size();
        } else if (is(p, "*")) {
            result = match(p + 1, n) || (n < name.size() && match(p, n + 1));
        } else if (n == name.size()) {
            result = false;
        } else if (is(p, "?")) {
            result = match(p + 1, n + 1);
        } else {
            bool hit = false;
            size_t end = is(p, "[") ? set_end(p, name[n].value, &hit) : 0;
            if (end != 0)
                result = hit && match(end, n + 1);
            else
                result = pattern[p].bytes == name[n].bytes && match(p + 1, n + 1);
        }
        known = result ? 1 : 0;
        return result;
    }
};

bool model_matches(const std::string &pattern, const std::string &name, bool utf8)
{
    model_matcher m{characters(pattern, utf8), characters(name, utf8), {}};
    m.memo.assign((m.pattern.size() + 1) * (m.name.size() + 1), -1);
    return m.match(0, 0);
}

// An exact copy in memory of its own size, so that ASan sees a read past it.
struct exact_copy {
    unsigned char *bytes;
    explicit exact_copy(const std::string &s)
        : bytes(static_cast<unsigned char *>(std::malloc(s.size() + 1)))
    {
        CHECK(bytes != nullptr);
        std::memcpy(bytes, s.data(), s.size());
    }
    ~exact_copy() { std::free(bytes); }
};

void check_name(const std::string &name, bool windows)
{
    exact_copy copy(name);
    const char *got = name_refusal(copy.bytes, name.size(), windows ? 1 : 0);
    const char *want = model_refusal(name, windows);
    CHECK((got == nullptr) == (want == nullptr));
    CHECK(got == nullptr || std::strcmp(got, want) == 0);

    char *text = static_cast<char *>(std::malloc(4 * name.size() + 1));
    CHECK(text != nullptr);
    escape_name(copy.bytes, name.size(), text);
    const std::string shown(text);
    CHECK(shown == model_escape(name));
    for (unsigned char c : shown)
        CHECK(c >= ' ' && c <= '~');
    CHECK(unescape(shown) == name);

    escape_readable(copy.bytes, name.size(), text);
    const std::string readable(text);
    CHECK(readable == model_readable(name));
    CHECK(unescape(readable) == name);
    std::free(text);

    unsigned long n = name.empty() ? 1 : static_cast<unsigned char>(name[0]) * 1000003ul + 1;
    const std::string numbered = model_numbered(name, n);
    std::vector<unsigned char> out(numbered.size() + 1);
    size_t length = 0;
    CHECK(numbered_name(copy.bytes, name.size(), n, out.data(), out.size(), &length) == 1);
    CHECK(std::string(reinterpret_cast<char *>(out.data()), length) == numbered);
    CHECK(numbered_name(copy.bytes, name.size(), n, out.data(), out.size() - 1, &length) == 0);
}

void check_pattern(const std::string &pattern, const std::string &name, bool utf8)
{
    exact_copy p(pattern);
    exact_copy n(name);
    bool got = pattern_matches(p.bytes, pattern.size(), n.bytes, name.size(), utf8 ? 1 : 0) != 0;
    CHECK(got == model_matches(pattern, name, utf8));
    if (pattern.find('\0') == std::string::npos) {
        bool selects = word_selects(pattern.c_str(), n.bytes, name.size(), utf8 ? 1 : 0) != 0;
        bool is_pattern = pattern.find_first_of("*?[") != std::string::npos;
        CHECK(selects == (pattern == name || (is_pattern && got)));
    }
}

// Every character set that must be known, and how plainly each converts:
// 1 byte a character (`single`), the same byte below 0x80 (`ascii`).
struct encoding_case {
    const char *name;
    bool single;
    bool ascii;
};
const encoding_case ENCODINGS[] = {
    {"CP437", true, true},       {"CP850", true, true},        {"CP852", true, true},
    {"CP866", true, true},       {"CP1250", false, true},      {"CP1251", false, true},
    {"CP1252", false, true},     {"ISO-8859-1", true, true},   {"ISO-8859-15", true, true},
    {"SHIFT_JIS", false, false}, {"CP932", false, false},      {"IBM037", true, false},
    {"UTF-8", false, true},
};
size_t open_encoding = sizeof ENCODINGS / sizeof ENCODINGS[0];

void check_conversion(unsigned choice, const std::string &stored, bool windows)
{
    size_t which = choice % (sizeof ENCODINGS / sizeof ENCODINGS[0]);
    const encoding_case &e = ENCODINGS[which];
    if (open_encoding != which) {
        CHECK(names_start(e.name) == 1);
        open_encoding = which;
    }
    exact_copy copy(stored);
    name_form form;
    form_of_name(copy.bytes, stored.size(), &form);
    CHECK(form.length < FORM_SIZE && form.bytes[form.length] == '\0');
    const std::string converted(reinterpret_cast<char *>(form.bytes), form.length);
    if (!form.valid) {
        CHECK(converted == stored);
        CHECK(!e.single);
    } else {
        std::vector<model_character> chars = characters(converted, true);
        for (const model_character &c : chars)
            CHECK(c.value < 0x110000);
        if (e.single)
            CHECK(chars.size() == stored.size());
        for (size_t i = 0; e.single && e.ascii && i < stored.size(); ++i) {
            if (static_cast<unsigned char>(stored[i]) < 0x80)
                CHECK(chars[i].bytes == stored.substr(i, 1));
        }
    }
    if (std::strcmp(e.name, "UTF-8") == 0) {
        bool valid = true;
        for (const model_character &c : characters(stored, true))
            valid = valid && c.value < 0x110000;
        CHECK(form.valid == valid);
        CHECK(converted == stored);
    }
    if (std::strcmp(e.name, "ISO-8859-1") == 0) {
        std::string latin;
        for (unsigned char b : stored) {
            if (b < 0x80) {
                latin += static_cast<char>(b);
            } else {
                latin += static_cast<char>(0xC0 | (b >> 6));
                latin += static_cast<char>(0x80 | (b & 0x3F));
            }
        }
        CHECK(form.valid && converted == latin);
    }
    // The form goes through the rules and the printing like any name.
    model_refusal(converted, windows);
    char *shown = static_cast<char *>(std::malloc(4 * FORM_SIZE));
    CHECK(shown != nullptr);
    show_form(form, shown);
    CHECK(unescape(shown) == converted);
    std::free(shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool windows = (data[0] & 1) != 0;
    const unsigned what = (data[0] >> 1) & 3;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (what == 1 && !rest.empty()) {
        size_t split = static_cast<unsigned char>(rest[0]) % rest.size();
        check_pattern(rest.substr(1, split), rest.substr(1 + split), (data[0] & 8) != 0);
    } else if (what == 2 && !rest.empty()) {
        std::string stored = rest.substr(1, 31);
        stored = stored.substr(0, stored.find('\0'));
        check_conversion(static_cast<unsigned char>(rest[0]), stored, windows);
    } else {
        check_name(rest, windows);
    }
    return 0;
}
