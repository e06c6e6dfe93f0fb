// untessel's messages and lines, and the count of faults.

#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "mode.h"
#include "names.h"
#include "platform.h"
#include "progress.h"
#include "salvage.h"
#include "repair.h"

extern const char report_ident[];
const char report_ident[] = "@(#)report: 1.1 26/12/12";

int fault_count = 0;
int output_error = 0;

namespace {

// The archive that faults name, when the run has set one.
const char *archive_label = nullptr;

// What the faults of the archive being read have said of it so far.
int faults_before_archive = 0;  // fault_count when it was started
bool damage_found = false;      // damage in its structure or an entry
bool signature_wrong = false;   // its first bytes are not the signature
bool read_failed = false;       // it could not be read
int state_given = -1;           // set by report_archive_as, else -1

// The archives of the run, by archive_state.
unsigned long long archives_in_state[ARCHIVE_STATES] = {};

// Lines already written to standard output go out before a message, so
// that the two appear in the order of events when they share a file
// (2>&1): a message follows the -v lines of the entries before it.  A
// failure is kept for the end, like that of any other write.
void flush_output(void)
{
    errno = 0;
    if (output_error == 0 && std::fflush(stdout) != 0)
        output_error = errno != 0 ? errno : EIO;
}

// Every message starts here and ends with end_message.
void begin_message(void)
{
    flush_output();
    progress_clear(0);
    std::fputs("untessel: ", stderr);
}

void end_message(void)
{
    std::fputc('\n', stderr);
    progress_restore();
}

// The first words of a fault, which name the archive.
void begin_fault(void)
{
    begin_message();
    std::fprintf(stderr, "%s: ", report_archive_label());
}

// "CP1251", "CP1251 or CP866", "CP1252, CP437 or CP852".
void name_likely(const detect_decision &d, char *out, size_t room)
{
    out[0] = '\0';
    for (int i = 0; i < d.likely; ++i) {
        const char *joint = i == 0 ? "" : i + 1 == d.likely ? " or " : ", ";
        size_t used = std::strlen(out);
        std::snprintf(out + used, room - used, "%s%s", joint, d.likely_names[i]);
    }
}

// "entry N (NAME)", or "entry N" when its name field was not read whole.
void describe_entry(const reader_fault &f, const reader_entry &e, char *out, size_t room)
{
    if (f.entry_named) {
        char name[NAME_SHOWN_SIZE];
        show_name(e, name);
        std::snprintf(out, room, "entry %llu (%s)", static_cast<unsigned long long>(f.entry), name);
    } else {
        std::snprintf(out, room, "entry %llu", static_cast<unsigned long long>(f.entry));
    }
}

void (*fault_observer)(const char *text) = nullptr;
// The entry the latest entry_fault was about, and the words of its first.
int entry_faulted = 0;
uint64_t last_entry_number = 0;
std::string first_entry_text;

std::string formatted(const char *format, std::va_list args)
{
    std::va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

// A fault's line, "untessel: ARCHIVE: " and its text; counted, and shown
// to whoever observes the faults.
void write_fault(const std::string &text)
{
    begin_fault();
    std::fputs(text.c_str(), stderr);
    end_message();
    ++fault_count;
    if (fault_observer != nullptr)
        fault_observer(text.c_str());
}

}  // namespace

void show_name(const reader_entry &e, char *out)
{
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    show_form(form, out);
}

void say(const char *format, ...)
{
    begin_message();
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    end_message();
}

void fault(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    write_fault(text);
}

void entry_fault(const reader_entry &e, const char *format, ...)
{
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    // The first fault of an entry says best why it was not given out.
    if (!entry_faulted || last_entry_number != e.number)
        first_entry_text = text;
    entry_faulted = 1;
    last_entry_number = e.number;
    char head[NAME_SHOWN_SIZE + 64];
    std::snprintf(head, sizeof head, "offset %llu: entry %llu (%s): ",
                  static_cast<unsigned long long>(e.offset),
                  static_cast<unsigned long long>(e.number), name);
    write_fault(head + text);
}

void observe_faults(void (*observer)(const char *text))
{
    fault_observer = observer;
}

const char *entry_fault_text(uint64_t number)
{
    return entry_faulted && last_entry_number == number ? first_entry_text.c_str() : "";
}

void report_detection(const detect_decision &d)
{
    if (d.state == DETECT_CONFIDENT) {
        begin_fault();
        std::fprintf(stderr, "names read as %s (detected; -e chooses another)", d.ranked[0].encoding);
        end_message();
    } else if (d.state == DETECT_UNDECIDED) {
        char likely[64];
        name_likely(d, likely, sizeof likely);
        begin_fault();
        std::fprintf(stderr, "names are not UTF-8; they may be %s: -e chooses", likely);
        end_message();
    }
}

void report_detection_at_end(const detect_decision &d)
{
    if (d.state == DETECT_CONFIDENT || d.state == DETECT_UNDECIDED) {
        char likely[64];
        name_likely(d, likely, sizeof likely);
        begin_fault();
        if (d.state == DETECT_CONFIDENT)
            std::fprintf(stderr, "names are not UTF-8; they are most likely %s: -e %s reads them",
                         d.ranked[0].encoding, d.ranked[0].encoding);
        else
            std::fprintf(stderr, "names are not UTF-8; they may be %s: -e chooses", likely);
        end_message();
    }
}

void show_encodings(const detect_decision &d)
{
    size_t length = 0;
    const unsigned char *first = detect_first_foreign(&length);
    if (first == nullptr)
        return;
    char shown[4 * FORM_SIZE];
    name_form form;
    if (d.state == DETECT_NOT_NEEDED) {
        names_start("UTF-8");
        form_of_name(first, length, &form);
        show_form(form, shown);
        emit("%-11s %4.2f  %s\n", "UTF-8", 1.0, shown);
        return;
    }
    for (int i = 0; i < d.count; ++i) {
        names_start(d.ranked[i].encoding);
        form_of_name(first, length, &form);
        show_form(form, shown);
        emit("%-11s %4.2f  %s\n", d.ranked[i].encoding, d.ranked[i].confidence, shown);
    }
}

void report_fill(const reader_entry &e)
{
    damage_found = true;
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    fault("offset %llu: entry %llu (%s): nonzero byte 0x%02x after the name, at offset %llu",
          static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.number),
          name, static_cast<unsigned>(e.fill_found),
          static_cast<unsigned long long>(e.fill_offset));
}

namespace {

// The words a fault that stops the reading adds when bytes after it may
// still hold entries that -s can find.
const char *salvage_hint(const reader_fault &f)
{
    if (settings.salvage)
        return "";
    switch (f.kind) {
    case READER_SIGNATURE:
    case READER_VERSION:
    case READER_MARK:
    case READER_SIZE:
    case READER_TRAILING:
        break;
    case READER_TRUNCATED:
        // Cut short inside an entry's data: its size may be what is wrong.
        if (f.entry == 0 || f.offset < f.entry_offset + 1 + NAME_FIELD_SIZE + SIZE_FIELD_SIZE)
            return "";
        break;
    default:
        return "";
    }
    return "; -s may recover the entries after it";
}

}  // namespace

// An entry's fault is placed at the entry's offset; every other fault at
// the byte concerned.
void report_fault(const reader &r)
{
    const reader_fault &f = r.fault;
    const char *hint = salvage_hint(f);
    unsigned long long at = f.entry != 0 ? f.entry_offset : f.offset;
    unsigned long long offset = f.offset;
    char entry[NAME_SHOWN_SIZE + 40];
    describe_entry(f, r.current, entry, sizeof entry);
    if (f.kind == READER_READ_ERROR)
        read_failed = true;
    else if (f.kind == READER_SIGNATURE)
        signature_wrong = true;
    else
        damage_found = true;
    switch (f.kind) {
    case READER_READ_ERROR:
        fault("offset %llu: read error: %s", offset, plat_error_text(f.error_number));
        break;
    case READER_TRUNCATED:
        if (f.entry != 0)
            fault("offset %llu: %s: truncated: the archive ends at offset %llu%s", at, entry,
                  offset, hint);
        else if (r.version == 0)
            fault("offset %llu: truncated in the archive header", offset);
        else
            fault("offset %llu: truncated: the end mark is missing", offset);
        break;
    case READER_SIGNATURE:
        fault("offset %llu: not a tessel archive (byte 0x%02x where the signature ff 00 26 "
              "belongs)%s", offset, static_cast<unsigned>(f.found), hint);
        break;
    case READER_VERSION:
        fault("offset %llu: unknown format version %u%s", offset, static_cast<unsigned>(f.found),
              hint);
        break;
    case READER_MARK:
        fault("offset %llu: byte 0x%02x where an entry mark (0xd1) or the end mark (0xed) "
              "belongs%s", offset, static_cast<unsigned>(f.found), hint);
        break;
    case READER_SIZE:
        fault("offset %llu: %s: data size 0x%08x has its top bit set%s", at, entry,
              static_cast<unsigned>(f.found), hint);
        break;
    case READER_TRAILING:
        fault("offset %llu: data after the end mark%s", offset, hint);
        break;
    case READER_NAME_FILL:
        report_fill(r.current);
        break;
    case READER_CHECKSUM:
        fault("offset %llu: %s: checksum mismatch (stored 0x%04x, computed 0x%04x)", at, entry,
              static_cast<unsigned>(f.found), static_cast<unsigned>(f.computed));
        break;
    default:
        fault("offset %llu: unexpected fault %d", offset, f.kind);
        break;
    }
}

void report_unconfirmed(const reader_entry &e, int compared, uint32_t stored, uint32_t computed,
                        const char *after)
{
    if (compared)
        entry_fault(e, "checksum mismatch (stored 0x%04x, computed 0x%04x), and nothing trusted "
                    "follows it: its size may be damaged; %s", static_cast<unsigned>(stored),
                    static_cast<unsigned>(computed), after);
    else
        entry_fault(e, "nothing trusted follows it: its size may be damaged; %s", after);
}

void report_outcome(const reader_entry &e, const entry_outcome &o, int written)
{
    if (o.state == ENTRY_DAMAGED || o.state == ENTRY_LEFT_OUT)
        damage_found = true;
    if (o.state == ENTRY_DAMAGED) {
        entry_fault(e, "checksum mismatch%s (stored 0x%04x, computed 0x%04x)",
                    o.give_out && written ? ", written anyway" : "",
                    static_cast<unsigned>(o.stored), static_cast<unsigned>(o.computed));
    } else if (o.state == ENTRY_LEFT_OUT && o.reason == LEFT_OUT_SIZE) {
        entry_fault(e, "data size %lu reaches past the archive's end, and the entry found at "
                    "offset %llu lies inside it: its size is damaged; left out",
                    static_cast<unsigned long>(e.size), static_cast<unsigned long long>(o.found));
    } else if (o.state == ENTRY_LEFT_OUT) {
        // Data that go out as they are read may have gone before the end
        // showed that nothing confirms them.
        report_unconfirmed(e, o.compared, o.stored, o.computed,
                           written ? "its data were written before this was known" : "left out");
    } else if (o.state == ENTRY_REPAIRED) {
        entry_fault(e, "repaired: it went through a text-mode transfer (%s); %s",
                    repair_kind_text(o.repair),
                    o.format == 1 ? "format 1 has no checksum to prove the repair"
                                  : "its checksum proves the repair");
    }
}

namespace {

// A NAME can be of any length, so it is escaped and written piece by piece,
// each ending where a character does.  `labelled`: after the archive's
// name; then `what` follows it.  Counted.
void name_not_found(const char *wanted, bool labelled, const char *what)
{
    if (labelled)
        begin_fault();
    else
        begin_message();
    const unsigned char *name = reinterpret_cast<const unsigned char *>(wanted);
    char piece[ESCAPED_NAME_SIZE];
    std::string text;
    for (size_t left = std::strlen(wanted); left > 0;) {
        size_t count = 0;
        uint32_t c = 0;
        while (count < left) {
            size_t n = names_readable ? utf8_character(name + count, left - count, &c) : 0;
            if (count + (n != 0 ? n : 1) > NAME_FIELD_SIZE)
                break;
            count += n != 0 ? n : 1;
        }
        show_text(name, count, piece);
        std::fputs(piece, stderr);
        text += piece;
        name += count;
        left -= count;
    }
    std::fputs(what, stderr);
    end_message();
    ++fault_count;
    if (labelled && fault_observer != nullptr)
        fault_observer((text + what).c_str());
}

const char *const STATE_WORDS[ARCHIVE_STATES][2] = {
    {"sound", "sound"},
    {"damaged", "damaged"},
    {"not an archive", "not archives"},
    {"unreadable", "unreadable"},
    {"with other faults", "with other faults"},
    {"skipped", "skipped"},
};

}  // namespace

void report_name_not_found(const char *wanted)
{
    name_not_found(wanted, true, ": not found in the archive");
}

void report_name_is_archive(const char *wanted)
{
    name_not_found(wanted, true, ": not found in the archive (a file of that name is an "
                                 "archive: -A reads several archives)");
}

void report_name_not_found_anywhere(const char *wanted)
{
    name_not_found(wanted, false, ": not found in any archive");
}

void report_start_archive(const char *label)
{
    archive_label = label;
    faults_before_archive = fault_count;
    damage_found = signature_wrong = read_failed = false;
    state_given = -1;
}

const char *report_archive_label(void)
{
    return archive_label != nullptr ? archive_label : settings.archive_label;
}

void report_archive_as(int state)
{
    state_given = state;
}

// A signature that is wrong says the file is not an archive, unless
// salvage found entries in it all the same.
void report_end_archive(void)
{
    const salvage_counts &c = salvage_totals;
    int state = ARCHIVE_OTHER_FAULTS;
    if (state_given >= 0)
        state = state_given;
    else if (fault_count == faults_before_archive)
        state = ARCHIVE_SOUND;
    else if (read_failed)
        state = ARCHIVE_UNREADABLE;
    else if (signature_wrong && c.intact == 0 && c.damaged == 0)
        state = ARCHIVE_NOT_AN_ARCHIVE;
    else if (damage_found || signature_wrong || c.faults != 0)
        state = ARCHIVE_DAMAGED;
    ++archives_in_state[state];
}

void report_archive_line(void)
{
    emit("archive: %s\n", report_archive_label());
}

void report_archives_summary(void)
{
    unsigned long long total = 0;
    for (unsigned long long n : archives_in_state)
        total += n;
    if (total == 0)
        return;
    char line[256];
    int used = std::snprintf(line, sizeof line, "%llu %s:", total,
                             total == 1 ? "archive" : "archives");
    const char *separator = " ";
    for (int state = 0; state < ARCHIVE_STATES; ++state) {
        unsigned long long n = archives_in_state[state];
        if (n == 0)
            continue;
        used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s%llu %s",
                              separator, n, STATE_WORDS[state][n == 1 ? 0 : 1]);
        separator = ", ";
    }
    say("%s", line);
}

void emit(const char *format, ...)
{
    if (output_error != 0)
        return;
    progress_clear(1);
    std::va_list args;
    va_start(args, format);
    errno = 0;
    if (std::vfprintf(stdout, format, args) < 0 || std::ferror(stdout))
        output_error = errno != 0 ? errno : EIO;
    va_end(args);
    progress_restore();
}

void check_standard_output(void)
{
    flush_output();
    if (output_error != 0) {
        say("standard output: %s", plat_error_text(output_error));
        ++fault_count;
    }
}

void finish_standard_output_and_exit(int status)
{
    check_standard_output();
    plat_exit(fault_count != 0 ? 1 : status);
}
