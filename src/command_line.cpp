// untessel's command line: switches, long options, usage and help.

#include "command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names.h"
#include "platform.h"
#include "report.h"

extern const char command_line_ident[];
const char command_line_ident[] = "@(#)command_line: 1.1 26/12/12";

untessel_settings settings = {
    MODE_NONE, 0, COLLISION_REFUSE, 0, 1, PROGRESS_AUTO, 0,
    nullptr, nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr, 0,
};

namespace {

// The switches, each with its long name and, where it has one, its letter.
enum switch_id {
    SWITCH_LIST, SWITCH_TEST, SWITCH_EXTRACT, SWITCH_PRINT, SWITCH_ENCODINGS, SWITCH_VERBOSE,
    SWITCH_OVERWRITE, SWITCH_SKIP_EXISTING, SWITCH_RENAME, SWITCH_DIRECTORY,
    SWITCH_ENCODING, SWITCH_EXCLUDE, SWITCH_SALVAGE, SWITCH_NO_SYNC,
    SWITCH_PROGRESS, SWITCH_NO_PROGRESS, SWITCH_JSON, SWITCH_HELP, SWITCH_VERSION,
};

struct switch_form {
    int id;
    char letter;          // 0 for a switch with a long name only
    const char *name;     // the long name, without "--"
    const char *value;    // what its value is called in messages, or nullptr
    const char *help;     // the line of --help, after the switch's forms
};

const switch_form SWITCHES[] = {
    {SWITCH_LIST, 'l', "list", nullptr, "list each entry's size and name"},
    {SWITCH_TEST, 't', "test", nullptr, "read every entry and compare its checksum"},
    {SWITCH_EXTRACT, 'x', "extract", nullptr, "write the entries as files"},
    {SWITCH_PRINT, 'p', "print", nullptr, "write the entries' data to standard output"},
    {SWITCH_ENCODINGS, 'E', "show-encodings", nullptr, "show the encodings the names may be in"},
    {SWITCH_VERBOSE, 'v', "verbose", nullptr, "name each entry tested or extracted"},
    {SWITCH_DIRECTORY, 'C', "directory", "DIR", "extract into DIR, not the current directory"},
    {SWITCH_OVERWRITE, 'o', "overwrite", nullptr, "replace what has an entry's name (never a directory)"},
    {SWITCH_SKIP_EXISTING, 'n', "skip-existing", nullptr, "skip an entry whose name is taken"},
    {SWITCH_RENAME, 'r', "rename", nullptr, "give an entry whose name is taken the first free STEM-N.EXT"},
    {SWITCH_ENCODING, 'e', "encoding", "ENCODING", "names are stored in ENCODING (CP437, SHIFT_JIS, ...)"},
    {SWITCH_EXCLUDE, 0, "exclude", "PATTERN", "leave out the entries that PATTERN matches"},
    {SWITCH_SALVAGE, 's', "salvage", nullptr, "read past damage and recover every intact entry"},
    {SWITCH_NO_SYNC, 0, "no-sync", nullptr, "do not wait for extracted files to reach the disk"},
    {SWITCH_PROGRESS, 0, "progress", nullptr, "show the progress on standard error"},
    {SWITCH_NO_PROGRESS, 0, "no-progress", nullptr, "never show the progress"},
    {SWITCH_JSON, 0, "json", nullptr, "describe the archive as one JSON document on standard output"},
    {SWITCH_HELP, 'h', "help", nullptr, "show this help and exit"},
    {SWITCH_VERSION, 0, "version", nullptr, "show the version and exit"},
};

const char USAGE_TEXT[] =
    "usage: untessel -l [-sv] [-e ENCODING] ARCHIVE [NAME ...]\n"
    "       untessel -t [-sv] [-e ENCODING] ARCHIVE [NAME ...]\n"
    "       untessel -x [-o | -n | -r] [-sv] [-e ENCODING] [-C DIR] ARCHIVE [NAME ...]\n"
    "       untessel -p [-s] [-e ENCODING] ARCHIVE [NAME ...]\n"
    "       untessel -E [-s] ARCHIVE\n"
    "       untessel --help | --version\n";

// Whether the -o, -n or -r given is the first of the three.
int collision_given = 0;

// Text from the command line as messages show it: printable ASCII as it is,
// any other byte as \xHH, so that a switch word cannot disturb a terminal.
const char *printable(const char *word, char *out, size_t room)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(word);
         *p != 0 && n + 5 < room; ++p) {
        if (*p >= 0x20 && *p < 0x7F) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 0xF];
        }
    }
    out[n] = '\0';
    return out;
}

// --help: the usage, then one line per switch, on standard output.
[[noreturn]] void help(void)
{
    std::fputs(USAGE_TEXT, stdout);
    std::fputs("\n", stdout);
    for (const switch_form &s : SWITCHES) {
        char forms[48];
        char letter[5] = "    ";
        if (s.letter != 0)
            std::snprintf(letter, sizeof letter, "-%c, ", s.letter);
        std::snprintf(forms, sizeof forms, "%s--%s%s%s", letter, s.name, s.value ? "=" : "",
                      s.value ? s.value : "");
        std::printf("  %-26s %s\n", forms, s.help);
    }
    finish_standard_output_and_exit(0);
}

[[noreturn]] void version(void)
{
    std::printf("untessel %s\n", TESSEL_VERSION);
    finish_standard_output_and_exit(0);
}

int choose_mode(int wanted_mode)
{
    if (settings.mode != MODE_NONE && settings.mode != wanted_mode) {
        if (settings.mode == MODE_ENCODINGS || wanted_mode == MODE_ENCODINGS)
            say("-E goes with none of -l, -t, -x and -p");
        else
            say("only one of -l, -t, -x and -p may be given");
        return 0;
    }
    settings.mode = wanted_mode;
    return 1;
}

int choose_collision(int policy)
{
    if (collision_given && settings.collision != policy) {
        say("only one of -o, -n and -r may be given");
        return 0;
    }
    collision_given = 1;
    settings.collision = policy;
    return 1;
}

// Takes one switch, with its value for one that has one.  Returns 1, or 0
// for a usage error.
int apply_switch(const switch_form &s, const char *value)
{
    switch (s.id) {
    case SWITCH_LIST:
        return choose_mode(MODE_LIST);
    case SWITCH_TEST:
        return choose_mode(MODE_TEST);
    case SWITCH_EXTRACT:
        return choose_mode(MODE_EXTRACT);
    case SWITCH_PRINT:
        return choose_mode(MODE_PRINT);
    case SWITCH_ENCODINGS:
        return choose_mode(MODE_ENCODINGS);
    case SWITCH_VERBOSE:
        settings.verbose = 1;
        return 1;
    case SWITCH_OVERWRITE:
        return choose_collision(COLLISION_OVERWRITE);
    case SWITCH_SKIP_EXISTING:
        return choose_collision(COLLISION_SKIP);
    case SWITCH_RENAME:
        return choose_collision(COLLISION_RENAME);
    case SWITCH_DIRECTORY:
        settings.directory = value;
        return 1;
    case SWITCH_ENCODING:
        // "raw" keeps the stored bytes, as no encoding did before names
        // were detected.
        settings.encoding = std::strcmp(value, "raw") == 0 ? nullptr : value;
        settings.detect = 0;
        return 1;
    case SWITCH_EXCLUDE:
        settings.excluded[settings.excluded_count++] = value;
        return 1;
    case SWITCH_SALVAGE:
        settings.salvage = 1;
        return 1;
    case SWITCH_NO_SYNC:
        settings.sync = 0;
        return 1;
    case SWITCH_PROGRESS:
        settings.progress = PROGRESS_ALWAYS;
        return 1;
    case SWITCH_NO_PROGRESS:
        settings.progress = PROGRESS_NEVER;
        return 1;
    case SWITCH_JSON:
        settings.json = 1;
        return 1;
    case SWITCH_HELP:
        help();
    default:
        version();
    }
}

// "option -C needs a directory": the value's name, with its article.
int missing_value(const char *form, const switch_form &s)
{
    char shown[80];
    const char *article = std::strchr("AEIOU", s.value[0]) ? "an" : "a";
    char what[16];
    size_t n = 0;
    for (const char *p = s.value; *p != '\0' && n + 1 < sizeof what; ++p)
        what[n++] = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    what[n] = '\0';
    if (std::strcmp(what, "dir") == 0)
        std::strcpy(what, "directory");
    say("option %s needs %s %s", printable(form, shown, sizeof shown), article, what);
    return 0;
}

// A long option: "--name", "--name=VALUE" or "--name VALUE".
int parse_long_option(int argc, char **argv, int *next)
{
    const char *word = argv[*next - 1];
    const char *name = word + 2;
    const char *equals = std::strchr(name, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
    for (const switch_form &s : SWITCHES) {
        if (std::strlen(s.name) != length || std::strncmp(s.name, name, length) != 0)
            continue;
        char shown[80];
        if (s.value == nullptr) {
            if (equals != nullptr) {
                std::snprintf(shown, sizeof shown, "--%s", s.name);
                say("option %s takes no value", shown);
                return 0;
            }
            return apply_switch(s, nullptr);
        }
        if (equals != nullptr)
            return apply_switch(s, equals + 1);
        if (*next < argc)
            return apply_switch(s, argv[(*next)++]);
        std::snprintf(shown, sizeof shown, "--%s", s.name);
        return missing_value(shown, s);
    }
    char shown[80];
    say("unknown option %s", printable(word, shown, sizeof shown));
    return 0;
}

const switch_form *switch_of_letter(char letter)
{
    for (const switch_form &s : SWITCHES) {
        if (s.letter == letter && letter != 0)
            return &s;
    }
    return nullptr;
}

// Letters of one switch word; a letter that takes a value takes the rest of
// the word or, when that is empty, the next word.
int parse_switch_word(int argc, char **argv, int *next)
{
    const char *word = argv[*next - 1];
    for (const char *p = word + 1; *p != '\0'; ++p) {
        const switch_form *s = switch_of_letter(*p);
        if (s == nullptr) {
            unsigned char byte = static_cast<unsigned char>(*p);
            if (byte >= 0x20 && byte < 0x7F)
                say("unknown option -%c", *p);
            else
                say("unknown option byte 0x%02x", byte);
            return 0;
        }
        if (s->value == nullptr) {
            if (!apply_switch(*s, nullptr))
                return 0;
            continue;
        }
        if (p[1] != '\0')
            return apply_switch(*s, p + 1);
        if (*next < argc)
            return apply_switch(*s, argv[(*next)++]);
        char form[3] = {'-', *p, '\0'};
        return missing_value(form, *s);
    }
    return 1;
}

// The switches that make sense only with some modes.
int check_combinations(void)
{
    if (settings.mode == MODE_NONE) {
        say("one of -l, -t, -x or -p is required");
        return 0;
    }
    if (settings.mode != MODE_EXTRACT && (collision_given || settings.directory != nullptr)) {
        say("-o, -n, -r and -C go with -x only");
        return 0;
    }
    if (settings.mode == MODE_PRINT && settings.json) {
        say("--json goes with -l, -t and -x only: with -p standard output carries the data");
        return 0;
    }
    // The document says what the -v lines would.
    if (settings.json)
        settings.verbose = 0;
    if (settings.mode == MODE_PRINT && settings.verbose) {
        say("-v does not go with -p: standard output carries the data");
        return 0;
    }
    if (settings.mode == MODE_ENCODINGS && (settings.verbose || !settings.detect)) {
        say("-E shows what -e may choose: -v and -e do not go with it");
        return 0;
    }
    return 1;
}

// The words, for take_words_in_utf8.
int word_count = 0;
char **words = nullptr;

// With -e names are compared in UTF-8.  Where main's words come in another
// character set (Windows), the NAMEs and --exclude patterns are taken as
// UTF-8 from the system instead; a pattern's place in its word is the
// same, since what comes before it in the word is ASCII.
void take_names_in_utf8(int argc, char **argv)
{
    const int first_name = static_cast<int>(settings.wanted - argv);
    for (int k = 1; k < argc; ++k) {
        uintptr_t start = reinterpret_cast<uintptr_t>(argv[k]);
        uintptr_t end = start + std::strlen(argv[k]);
        const char *word = nullptr;
        for (int i = 0; i < settings.excluded_count; ++i) {
            uintptr_t at = reinterpret_cast<uintptr_t>(settings.excluded[i]);
            if (at < start || at > end)
                continue;
            if (word == nullptr && (word = plat_word_in_utf8(k)) == nullptr)
                return;
            settings.excluded[i] = word + (at - start);
        }
        const char *name = k >= first_name ? plat_word_in_utf8(k) : nullptr;
        if (name != nullptr)
            argv[k] = const_cast<char *>(name);
    }
}

// Prepares the names of the run, which the encoding of -e must be known for.
int check_encoding(void)
{
    if (names_start(settings.encoding))
        return 1;
    char shown[80];
    say("unknown encoding %s", printable(settings.encoding, shown, sizeof shown));
    return 0;
}

}  // namespace

void usage(void)
{
    std::fputs(USAGE_TEXT, stderr);
}

void take_words_in_utf8(void)
{
    take_names_in_utf8(word_count, words);
}

int parse_command_line(int argc, char **argv)
{
    // Room for every word as an --exclude pattern, so none is ever dropped.
    settings.excluded = static_cast<const char **>(std::calloc(static_cast<size_t>(argc) + 1,
                                                               sizeof(const char *)));
    if (settings.excluded == nullptr) {
        say("memory allocation failed");
        return 0;
    }
    int next = 1;
    while (next < argc && argv[next][0] == '-' && argv[next][1] != '\0') {
        const char *word = argv[next++];
        if (std::strcmp(word, "--") == 0)
            break;
        int ok = word[1] == '-' ? parse_long_option(argc, argv, &next)
                                : parse_switch_word(argc, argv, &next);
        if (!ok)
            return 0;
    }
    if (!check_combinations() || !check_encoding())
        return 0;
    if (next >= argc) {
        say("no archive named");
        return 0;
    }
    settings.archive_path = argv[next++];
    settings.archive_label =
        std::strcmp(settings.archive_path, "-") == 0 ? "standard input" : settings.archive_path;
    settings.wanted = argv + next;
    settings.wanted_count = argc - next;
    if (settings.mode == MODE_ENCODINGS && (settings.wanted_count > 0 || settings.excluded_count > 0)) {
        say("-E reads every name: NAMEs and --exclude do not go with it");
        return 0;
    }
    word_count = argc;
    words = argv;
    if (settings.encoding != nullptr)
        take_names_in_utf8(argc, argv);
    return 1;
}
