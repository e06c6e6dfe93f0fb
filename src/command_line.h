// untessel's command line: its switches, long and short, and its operands.
// Read once at the start; nothing changes them afterwards.
#ifndef TESSEL_COMMAND_LINE_H
#define TESSEL_COMMAND_LINE_H

enum run_mode { MODE_NONE, MODE_LIST, MODE_TEST, MODE_EXTRACT, MODE_PRINT, MODE_ENCODINGS };

// What -x does when an entry's name is taken, in the target or by an
// earlier entry of the same archive.
enum collision_policy {
    COLLISION_REFUSE,     // default: not extracted, reported, status 1
    COLLISION_OVERWRITE,  // -o: replaces what is there, never a directory
    COLLISION_SKIP,       // -n: skipped, not a fault
    COLLISION_RENAME,     // -r: takes the first free STEM-N.EXT
};

// What the progress line does: shown where a terminal wants it, forced
// (--progress) or never (--no-progress).
enum progress_choice { PROGRESS_AUTO, PROGRESS_ALWAYS, PROGRESS_NEVER };

struct untessel_settings {
    int mode;                    // a run_mode
    int verbose;                 // -v
    int collision;               // a collision_policy
    int salvage;                 // -s: read past damage
    int sync;                    // flush extracted files before naming them (--no-sync clears)
    int progress;                // a progress_choice
    int json;                    // --json: standard output carries one JSON document
    const char *directory;       // -C: where extracted files go, or nullptr
    const char *encoding;        // -e: the names' character set, or nullptr
    int detect;                  // no -e: the names' code page is found from them
    const char **excluded;       // --exclude patterns, in the argument vector's storage
    int excluded_count;
    const char *archive_path;    // as the user gave it; "-" is standard input
    const char *archive_label;   // how messages name the archive
    char **wanted;               // NAME operands
    int wanted_count;
};

// The settings, valid once parse_command_line has returned 1.
extern untessel_settings settings;

// Reads the switches (short letters may share a word, long ones may be
// mixed with them; "--" ends them), then ARCHIVE, then the NAMEs.  --help
// and --version write to standard output and end the process with 0.
// Returns 1, or 0 after a message for a usage error.
int parse_command_line(int argc, char **argv);

// Writes the usage text to standard error, for a usage error.
void usage(void);

// Takes the NAMEs and --exclude patterns as UTF-8, as -e does, once an
// encoding has been found for the names.
void take_words_in_utf8(void);

#endif
