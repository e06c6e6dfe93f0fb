// The archives of a run: operands, the names their patterns match, and
// the directories of -d.

#include "archives.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "file.h"
#include "names.h"
#include "patterns.h"
#include "platform.h"
#include "report.h"

extern const char archives_ident[];
const char archives_ident[] = "@(#)archives: 1.1 26/12/14";

namespace {

struct found_archive {
    std::string path;
    std::string label;
    std::string folder;
};

std::vector<found_archive> found;

// The names of a directory that a pattern matches, as they are listed.
struct matching {
    const unsigned char *pattern;  // the operand's last component
    size_t length;
    bool exact;                    // a name is the pattern itself
    std::vector<std::string> names;
};

// The length of the directory part of a path, its last separator included:
// up to the last slash, and on Windows also a backslash or a drive's colon.
size_t directory_length(const char *path)
{
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        char c = path[i];
        if (c == '/' || (plat_windows_names && (c == '\\' || c == ':')))
            length = i + 1;
    }
    return length;
}

// The last component of the path without its last extension.
std::string folder_of(const std::string &path)
{
    const char *base = path.c_str() + directory_length(path.c_str());
    size_t stem = std::strlen(base);
    for (size_t i = stem; i > 1; --i) {
        if (base[i - 1] == '.') {
            stem = i - 1;
            break;
        }
    }
    return std::string(base, stem);
}

// Adds one archive.  Returns 1, or 0 when memory ran out.
int add(const std::string &path, const std::string &label)
{
    try {
        found.push_back(found_archive{path, label, folder_of(path)});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

// plat_list_directory's `take`: keeps the names that the pattern matches.
int take_name(const char *name, void *context)
{
    matching &m = *static_cast<matching *>(context);
    size_t length = std::strlen(name);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(name);
    if (length == m.length && std::memcmp(bytes, m.pattern, length) == 0) {
        m.exact = true;
        return 1;
    }
    if (!pattern_matches(m.pattern, m.length, bytes, length, names_readable))
        return 1;
    try {
        m.names.emplace_back(name, length);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

// Adds the archives that a pattern names: those it matches in its
// directory, in byte order, or the file whose name it is.  Returns 1, or 0
// when memory ran out.
int add_matches(const char *operand, size_t directory)
{
    matching m;
    m.pattern = reinterpret_cast<const unsigned char *>(operand + directory);
    m.length = std::strlen(operand + directory);
    m.exact = false;
    std::string prefix(operand, directory);
    if (!plat_list_directory(directory != 0 ? prefix.c_str() : ".", take_name, &m)) {
        if (errno == ENOMEM)
            return 0;
        say("%s: %s", operand, plat_error_text(errno));
        ++fault_count;
        return 1;
    }
    if (m.exact)
        return add(operand, operand);
    if (m.names.empty()) {
        say("%s: no file matches", operand);
        ++fault_count;
        return 1;
    }
    std::sort(m.names.begin(), m.names.end());
    for (const std::string &name : m.names) {
        std::vector<char> shown(4 * name.size() + 1);
        show_text(reinterpret_cast<const unsigned char *>(name.data()), name.size(), shown.data());
        if (!add(prefix + name, prefix + shown.data()))
            return 0;
    }
    return 1;
}

// Adds the archives of one operand.  Returns 1, or 0 when memory ran out.
int add_operand(const char *operand)
{
    if (std::strcmp(operand, "-") == 0)
        return add(operand, "standard input");
    size_t directory = directory_length(operand);
    const unsigned char *last = reinterpret_cast<const unsigned char *>(operand + directory);
    if (!is_pattern(last, std::strlen(operand + directory)))
        return add(operand, operand);
    return add_matches(operand, directory);
}

}  // namespace

int archives_find(void)
{
    for (int i = 0; i < settings.archive_operands; ++i) {
        if (!add_operand(settings.archives[i])) {
            say("memory allocation failed");
            ++fault_count;
            return 0;
        }
    }
    return 1;
}

size_t archive_count(void)
{
    return found.size();
}

int archives_several(void)
{
    return found.size() > 1;
}

const char *archive_path(size_t i)
{
    return found[i].path.c_str();
}

const char *archive_label(size_t i)
{
    return found[i].label.c_str();
}

const char *archive_folder(size_t i)
{
    return found[i].folder.c_str();
}

int holds_archive(const char *path)
{
    int input = plat_open_read(path);
    if (input < 0)
        return 0;
    unsigned char head[sizeof ARCHIVE_SIGNATURE];
    size_t got = plat_read(input, head, sizeof head);
    plat_close_read(input);
    return got == sizeof head && std::memcmp(head, ARCHIVE_SIGNATURE, sizeof head) == 0;
}
