// The progress line: the choice to show it, its text, and its place on the
// terminal.

#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "platform.h"

extern const char progress_ident[];
const char progress_ident[] = "@(#)progress: 1.1 26/12/12";

namespace {

enum progress_display { DISPLAY_NONE, DISPLAY_TERMINAL, DISPLAY_PLAIN };

// A short run shows nothing; after that the line is redrawn at most this
// often, on a terminal and in plain lines.
constexpr uint64_t FIRST_AFTER_MS = 1000;
constexpr uint64_t TERMINAL_EVERY_MS = 100;
constexpr uint64_t PLAIN_EVERY_MS = 1000;
// Columns assumed when the terminal does not tell its width.
constexpr int DEFAULT_WIDTH = 80;

int display = DISPLAY_NONE;
int decided = 0;                  // whether to show the line is decided, for the run
int output_shares_terminal = 0;   // -v lines go to the same terminal
uint64_t started = 0;             // plat_milliseconds at the start of the run
uint64_t archive_started = 0;     // and at the start of the archive
uint64_t archive_number = 0;      // the archive being read, of archive_total
uint64_t archive_total = 0;
uint64_t next_draw = 0;           // not before this
int size_known = 0;
uint64_t archive_size = 0;
uint64_t reached = 0;
uint64_t entries_done = 0;
uint64_t salvage[4] = {0, 0, 0, 0};  // recovered, damaged, skipped bytes, runs
size_t shown = 0;                 // columns of the line now on the terminal
char last_line[256] = "";         // the line last drawn
int cleared = 0;                  // taken off for a message or -v line, to come back

// "512 B", "12.3 KiB", "4.0 GiB".
void format_bytes(uint64_t count, char *out, size_t room)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (count < 1024) {
        std::snprintf(out, room, "%llu B", static_cast<unsigned long long>(count));
        return;
    }
    double value = static_cast<double>(count) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(out, room, "%.1f %s", value, units[unit]);
}

// "0:07", "12:34", "1:02:03".
void format_duration(uint64_t seconds, char *out, size_t room)
{
    unsigned long long h = seconds / 3600;
    unsigned long long m = seconds / 60 % 60;
    unsigned long long s = seconds % 60;
    if (h > 0)
        std::snprintf(out, room, "%llu:%02llu:%02llu", h, m, s);
    else
        std::snprintf(out, room, "%llu:%02llu", m, s);
}

// Appends to `line` (of `room` bytes) what printf would write.
template <typename... Args>
void append(char *line, size_t room, const char *format, Args... args)
{
    size_t used = std::strlen(line);
    if (used + 1 < room)
        std::snprintf(line + used, room - used, format, args...);
}

// The text of the line, `elapsed` milliseconds into the run.
void compose(char *line, size_t room, uint64_t elapsed)
{
    char amount[32];
    char total[32];
    line[0] = '\0';
    append(line, room, "%s", "untessel: ");
    if (archive_total > 1)
        append(line, room, "archive %llu of %llu, ", static_cast<unsigned long long>(archive_number),
               static_cast<unsigned long long>(archive_total));
    format_bytes(reached, amount, sizeof amount);
    append(line, room, "%s", amount);
    if (size_known && archive_size > 0) {
        format_bytes(archive_size, total, sizeof total);
        uint64_t part = reached < archive_size ? reached : archive_size;
        append(line, room, " of %s (%llu%%)", total,
               static_cast<unsigned long long>(part * 100 / archive_size));
    }
    append(line, room, ", %llu %s", static_cast<unsigned long long>(entries_done),
           entries_done == 1 ? "entry" : "entries");
    uint64_t rate = elapsed > 0 ? reached * 1000 / elapsed : 0;
    format_bytes(rate, amount, sizeof amount);
    append(line, room, ", %s/s", amount);
    if (size_known && rate > 0 && reached <= archive_size) {
        char left[32];
        format_duration((archive_size - reached) / rate, left, sizeof left);
        append(line, room, ", %s left", left);
    }
    if (settings.salvage) {
        format_bytes(salvage[2], amount, sizeof amount);
        append(line, room, ", %llu recovered, %llu damaged, %s skipped in %llu %s",
               static_cast<unsigned long long>(salvage[0]),
               static_cast<unsigned long long>(salvage[1]), amount,
               static_cast<unsigned long long>(salvage[3]), salvage[3] == 1 ? "run" : "runs");
    }
}

// Writes the line over the one on the terminal, cut so that it never
// reaches the last column (where a terminal may wrap), and padded over
// what is left of a longer line before it.
void draw_on_terminal(const char *text)
{
    int width = plat_terminal_width();
    size_t columns = static_cast<size_t>(width > 1 ? width - 1 : DEFAULT_WIDTH - 1);
    size_t length = std::strlen(text);
    if (length > columns)
        length = columns;
    char out[512];
    size_t n = 0;
    out[n++] = '\r';
    std::memcpy(out + n, text, length);
    n += length;
    for (size_t i = length; i < shown && i < columns && n < sizeof out; ++i)
        out[n++] = ' ';
    std::fwrite(out, 1, n, stderr);
    std::fflush(stderr);
    shown = length;
}

void draw(uint64_t now)
{
    char *line = last_line;
    compose(line, sizeof last_line, now - archive_started);
    if (display == DISPLAY_TERMINAL) {
        draw_on_terminal(line);
        cleared = 0;
    } else {
        std::fputs(line, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

// Redraws the line when its time has come.  The clock is read at every
// entry and every read of the archive, but only while a line is shown:
// a read of it costs less than a system call (on Linux it makes none).
void look_at_clock(void)
{
    uint64_t now = plat_milliseconds();
    if (now < next_draw)
        return;
    draw(now);
    next_draw = now + (display == DISPLAY_TERMINAL ? TERMINAL_EVERY_MS : PLAIN_EVERY_MS);
}

// Whether standard error is a terminal that wants a status line.
bool terminal_wants_line(void)
{
    const char *type = plat_terminal_type();
    return type != nullptr && type[0] != '\0' && std::strcmp(type, "dumb") != 0;
}

}  // namespace

void progress_start(int known, uint64_t size)
{
    size_known = known;
    archive_size = size;
    reached = 0;
    entries_done = 0;
    std::memset(salvage, 0, sizeof salvage);
    archive_started = plat_milliseconds();
    if (decided)
        return;
    decided = 1;
    started = archive_started;
    next_draw = started + FIRST_AFTER_MS;
    display = DISPLAY_NONE;
    if (settings.progress == PROGRESS_NEVER || settings.mode == MODE_LIST)
        return;
    // However the run ends, after a message or not, the line goes with it.
    std::atexit(progress_end);
    int terminal = plat_error_is_terminal();
    output_shares_terminal = terminal && plat_output_on_error_terminal();
    if (settings.progress == PROGRESS_ALWAYS) {
        display = terminal ? DISPLAY_TERMINAL : DISPLAY_PLAIN;
        return;
    }
    // The data of -p on the same terminal would be torn by the line.
    if (terminal && terminal_wants_line() && !(settings.mode == MODE_PRINT && output_shares_terminal))
        display = DISPLAY_TERMINAL;
}

void progress_archive(uint64_t number, uint64_t count)
{
    archive_number = number;
    archive_total = count;
}

void progress_reached(uint64_t offset)
{
    reached = offset;
    if (display != DISPLAY_NONE)
        look_at_clock();
}

void progress_entry_done(uint64_t offset)
{
    ++entries_done;
    reached = offset;
    if (display != DISPLAY_NONE)
        look_at_clock();
}

void progress_salvage_counts(uint64_t recovered, uint64_t damaged, uint64_t skipped_bytes,
                             uint64_t runs)
{
    salvage[0] = recovered;
    salvage[1] = damaged;
    salvage[2] = skipped_bytes;
    salvage[3] = runs;
}

void progress_clear(int for_output)
{
    if (display != DISPLAY_TERMINAL || shown == 0 || (for_output && !output_shares_terminal))
        return;
    char out[512];
    size_t n = 0;
    out[n++] = '\r';
    for (size_t i = 0; i < shown && n + 1 < sizeof out; ++i)
        out[n++] = ' ';
    out[n++] = '\r';
    std::fwrite(out, 1, n, stderr);
    std::fflush(stderr);
    shown = 0;
    cleared = 1;
}

void progress_restore(void)
{
    if (display != DISPLAY_TERMINAL || !cleared)
        return;
    // A line for standard output must be on the terminal before this one.
    if (output_shares_terminal)
        std::fflush(stdout);
    draw_on_terminal(last_line);
    cleared = 0;
}

void progress_end(void)
{
    progress_clear(0);
    display = DISPLAY_NONE;
}
