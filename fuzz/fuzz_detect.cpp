// Fuzz target: the code page detector fed any bytes as names.  The input is
// split into names at each zero byte (each cut to the 31 bytes a name field
// holds).  The decision must be well formed: a state, at most five ranked
// encodings that -e knows, each once (none only when no page reads every
// name), chances from 0 to 1 in falling order,
// the likely ones among them; names that are all ASCII or valid UTF-8 need
// no decision.  The same names in the reverse order give the same decision,
// and the time stays bounded (libFuzzer's -timeout).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detect.h"
#include "fuzz_check.h"
#include "names.h"

namespace {

const char *const KNOWN[] = {"CP437", "CP850", "CP852", "CP866", "CP1250", "CP1251",
                             "CP1252", "ISO-8859-1", "ISO-8859-15", "IBM037", "SHIFT_JIS",
                             "CP932"};

bool known(const char *name)
{
    for (const char *k : KNOWN) {
        if (std::strcmp(k, name) == 0)
            return true;
    }
    return false;
}

bool text(const std::string &name)
{
    uint32_t c = 0;
    for (size_t i = 0, n = 0; i < name.size(); i += n) {
        n = utf8_character(reinterpret_cast<const unsigned char *>(name.data()) + i,
                           name.size() - i, &c);
        if (n == 0)
            return false;
    }
    return true;
}

void decide(const std::vector<std::string> &names, detect_decision *d)
{
    detect_start();
    for (const std::string &n : names)
        detect_name(reinterpret_cast<const unsigned char *>(n.data()), n.size());
    detect_decide(d);
}

void check(const std::vector<std::string> &names, const detect_decision &d)
{
    bool all_text = true;
    for (const std::string &n : names)
        all_text = all_text && text(n);
    CHECK((d.state == DETECT_NOT_NEEDED) == all_text);
    if (d.state == DETECT_NOT_NEEDED || d.count == 0) {
        CHECK(d.count == 0 && (d.state == DETECT_NOT_NEEDED || d.state == DETECT_NONE_FITS));
        return;
    }
    CHECK(d.state == DETECT_CONFIDENT || d.state == DETECT_UNDECIDED ||
          d.state == DETECT_NONE_FITS);
    CHECK(d.count >= 1 && d.count <= DETECT_RANKED);
    CHECK(d.likely >= 1 && d.likely <= DETECT_LIKELY);
    CHECK(std::isfinite(d.fit));
    for (int i = 0; i < d.count; ++i) {
        CHECK(known(d.ranked[i].encoding));
        CHECK(d.ranked[i].confidence >= 0 && d.ranked[i].confidence <= 1);
        CHECK(i == 0 || d.ranked[i].confidence <= d.ranked[i - 1].confidence);
        for (int j = 0; j < i; ++j)
            CHECK(std::strcmp(d.ranked[i].encoding, d.ranked[j].encoding) != 0);
    }
    for (int i = 0; i < d.likely; ++i) {
        bool ranked = false;
        for (int j = 0; j < d.count; ++j)
            ranked = ranked || std::strcmp(d.likely_names[i], d.ranked[j].encoding) == 0;
        CHECK(ranked || d.count == DETECT_RANKED);
    }
    CHECK(std::strcmp(d.likely_names[0], d.ranked[0].encoding) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> names;
    std::string current;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            names.push_back(current.substr(0, 31));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    detect_decision forward;
    decide(names, &forward);
    check(names, forward);
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    detect_decision backward;
    decide(reversed, &backward);
    CHECK(forward.state == backward.state && forward.count == backward.count);
    for (int i = 0; i < forward.count; ++i) {
        CHECK(std::strcmp(forward.ranked[i].encoding, backward.ranked[i].encoding) == 0);
        CHECK(forward.ranked[i].confidence == backward.ranked[i].confidence);
    }
    return 0;
}
