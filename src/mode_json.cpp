// --json: the archive described as one JSON document on standard output,
// for programs.  It is written as the reading goes: each entry once its
// end is known (with -x, once its file has taken its name), the faults,
// kept in a temporary file meanwhile, at the end; so memory stays the
// same whatever the number of entries.  With -t and -x the work is the
// mode's own; its lines on standard output give way to the document.
// With several archives, the document holds one such document for each.

#include "mode_json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "archives.h"
#include "collision.h"
#include "command_line.h"
#include "extract.h"
#include "names.h"
#include "platform.h"
#include "report.h"

namespace {

const mode *inner = nullptr;  // the mode that does the work
int head_written = 0;         // the document's opening, up to its entries
int entries_written = 0;
int version = 0;              // the format, once known
std::FILE *fault_spool = nullptr;  // the faults' objects, until the end
int fault_spool_failed = 0;
int faults_spooled = 0;

// Several archives: the document is {"archives": [...], "status": ...},
// each archive's own document an element of the list, written whole
// before the next archive is read; the spool holds the faults of one.
int several = 0;
int elements_written = 0;
int faults_before_element = 0;  // fault_count when the archive's element began

// An entry whose object waits: for its file's name, or for an entry before it.
struct waiting_entry {
    reader_entry e;
    entry_outcome o;
    int ended;           // end was told
    int settled;         // its file took its name, or none will
    int written;         // end's result
    std::string file;    // the "file" value, as JSON
    std::string why;
};
std::deque<waiting_entry> waiting;

void append_hex(std::string &out, unsigned value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i)
        out += hex[(value >> (4 * i)) & 0xF];
}

// Bytes as a JSON string: UTF-8 kept, every byte that is not part of a
// valid UTF-8 character as U+FFFD, controls escaped.
std::string json_text(const unsigned char *bytes, size_t length)
{
    std::string out = "\"";
    for (size_t i = 0; i < length;) {
        uint32_t c = 0;
        size_t n = utf8_character(bytes + i, length - i, &c);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out.append(reinterpret_cast<const char *>(bytes + i), n);
        }
        i += n;
    }
    return out + "\"";
}

std::string json_text(const char *text)
{
    return json_text(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}

std::string number(uint64_t n)
{
    return std::to_string(static_cast<unsigned long long>(n));
}

void put(const std::string &text)
{
    emit("%s", text.c_str());
}

const char *state_word(int state)
{
    switch (state) {
    case ENTRY_LISTED:
        return "listed";
    case ENTRY_SOUND:
        return "sound";
    case ENTRY_DAMAGED:
        return "damaged";
    case ENTRY_TRUNCATED:
        return "truncated";
    case ENTRY_LEFT_OUT:
        return "left out";
    default:
        return "repaired";
    }
}

std::string encoding_object(void)
{
    if (settings.encoding == nullptr)
        return "null";
    if (names_detected_confidence < 0)
        return "{\"name\": " + json_text(settings.encoding) +
               ", \"detected\": false, \"confidence\": null}";
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.2f", names_detected_confidence);
    return "{\"name\": " + json_text(settings.encoding) + ", \"detected\": true, \"confidence\": " +
           confidence + "}";
}

// The opening, up to the entries, once the format is known or the entries
// begin.
void write_head(void)
{
    if (head_written)
        return;
    head_written = 1;
    if (several)
        put(elements_written == 0 ? "\n" : ",\n");
    put("{\"archive\": " + json_text(report_archive_label()) + ",\n \"format\": " +
        (version != 0 ? std::to_string(version) : std::string("null")) + ",\n \"encoding\": " +
        encoding_object() + ",\n \"entries\": [");
}

std::string checksum_object(const entry_outcome &o)
{
    if (o.format == 1)
        return "null";
    std::string out = "{\"stored\": ";
    out += o.stored_read ? number(o.stored) : "null";
    if (o.compared)
        out += ", \"computed\": " + number(o.computed);
    return out + "}";
}

// A name that is not valid in the encoding as a whole: each character
// that is valid there converted, each byte that is not as U+FFFD (the
// shortest piece that converts is a character: no character of a
// supported encoding begins with another).
std::string converted_in_pieces(const reader_entry &e)
{
    const size_t longest = 4;  // bytes of one character, at most
    std::string text;
    for (size_t i = 0; i < e.name_length;) {
        unsigned char piece[4 * longest + 1];
        size_t length = 0;
        size_t n = 1;
        while (n <= longest && i + n <= e.name_length &&
               !plat_convert_name(e.name + i, n, piece, sizeof piece, &length))
            ++n;
        if (n > longest || i + n > e.name_length) {
            text += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char *>(piece), length);
        i += n;
    }
    return text;
}

std::string name_text(const reader_entry &e)
{
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    if (!form.valid) {
        std::string text = converted_in_pieces(e);
        return json_text(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    return json_text(form.bytes, form.length);
}

std::string name_hex(const reader_entry &e)
{
    std::string out = "\"";
    for (size_t i = 0; i < e.name_length; ++i)
        append_hex(out, e.name[i], 2);
    return out + "\"";
}

void write_entry(const waiting_entry &w)
{
    write_head();
    const reader_entry &e = w.e;
    std::string out = entries_written++ == 0 ? "\n  " : ",\n  ";
    out += "{\"offset\": " + number(e.offset) + ", \"name\": " + name_text(e) +
           ", \"name_bytes\": " + name_hex(e) + ", \"size\": " + number(e.size) +
           ", \"checksum\": " + checksum_object(w.o) + ", \"state\": \"" +
           state_word(w.o.state) + "\"";
    if (settings.mode == MODE_EXTRACT) {
        out += ", \"file\": " + (w.file.empty() ? std::string("null") : w.file);
        if (w.file.empty())
            out += ", \"why\": " + json_text(w.why.c_str());
    }
    put(out + "}");
}

// Writes the entries at the head of the queue that are complete.
void write_ready(void)
{
    while (!waiting.empty() && waiting.front().ended && waiting.front().settled) {
        write_entry(waiting.front());
        waiting.pop_front();
    }
}

// Why an entry's file was not written, when no message said it.
const char *why_not_written(const entry_outcome &o)
{
    switch (o.state) {
    case ENTRY_DAMAGED:
        return "checksum mismatch";
    case ENTRY_TRUNCATED:
        return "truncated";
    case ENTRY_LEFT_OUT:
        return "left out";
    default:
        return "the name is taken";
    }
}

// A file of the batch took its name, or failed to.
void file_settled(const reader_entry &e)
{
    for (waiting_entry &w : waiting) {
        if (w.e.number != e.number || w.e.offset != e.offset || w.settled)
            continue;
        const file_named &f = last_file_named();
        if (f.length > 0) {
            w.file = json_text(f.name, f.length);
        } else {
            const char *why = entry_fault_text(e.number);
            w.why = *why != 0 ? why : "the name is taken";
        }
        w.settled = 1;
        break;
    }
    write_ready();
}

// A fault's object, kept until the entries are written.
void spool_fault(const char *text)
{
    if (fault_spool == nullptr || fault_spool_failed)
        return;
    std::string offset = "null";
    unsigned long long at = 0;
    int used = 0;
    if (std::sscanf(text, "offset %llu: %n", &at, &used) == 1 && used > 0)
        offset = number(at);
    std::string object = (faults_spooled++ == 0 ? "\n  " : ",\n  ") +
                         std::string("{\"offset\": ") + offset +
                         ", \"message\": " + json_text(text) + "}";
    if (std::fputs(object.c_str(), fault_spool) < 0)
        fault_spool_failed = 1;
}

// The faults, from the spool, which is then ready for those of the next
// archive.
void write_faults(void)
{
    put("],\n \"faults\": [");
    if (fault_spool != nullptr && !fault_spool_failed) {
        long left = std::ftell(fault_spool);
        std::rewind(fault_spool);
        char piece[4096];
        size_t got;
        while (left > 0 &&
               (got = std::fread(piece, 1, left < static_cast<long>(sizeof piece) - 1
                                               ? static_cast<size_t>(left) : sizeof piece - 1,
                                 fault_spool)) > 0) {
            piece[got] = 0;
            put(piece);
            left -= static_cast<long>(got);
        }
        std::rewind(fault_spool);
    }
    faults_spooled = 0;
    put("]");
}

// Ends the element of the archive just read, with its own status.
void write_element_end(void)
{
    write_head();
    write_faults();
    put(",\n \"status\": " + std::string(fault_count > faults_before_element ? "1" : "0") +
        "}");
    ++elements_written;
    head_written = entries_written = version = 0;
    faults_before_element = fault_count;
}

// However the run ends, the document is completed, with its status.
int close_document(int status)
{
    observe_faults(nullptr);
    for (waiting_entry &w : waiting) {
        w.ended = w.settled = 1;
        if (w.file.empty() && w.why.empty())
            w.why = "the run ended first";
    }
    write_ready();
    if (fault_spool_failed && status == 0)
        status = 1;
    if (several) {
        // The archive the run ended in, if it was begun.
        if (head_written || faults_spooled > 0)
            write_element_end();
        put("\n],\n \"status\": " + std::to_string(status) + "}\n");
    } else {
        write_head();
        write_faults();
        put(",\n \"status\": " + std::to_string(status) + "}\n");
    }
    if (fault_spool != nullptr)
        std::fclose(fault_spool);
    fault_spool = nullptr;
    std::fflush(stdout);
    if (std::ferror(stdout) || output_error != 0) {
        std::fputs("untessel: standard output: cannot write the JSON document\n", stderr);
        return 1;
    }
    return status;
}

int json_start(void)
{
    fault_spool = std::tmpfile();
    if (fault_spool == nullptr) {
        say("cannot keep the faults for the JSON document: %s", plat_error_text(errno));
        ++fault_count;
        return 0;
    }
    observe_faults(spool_fault);
    plat_on_exit(close_document);
    several = archives_several();
    faults_before_element = fault_count;
    if (several)
        put("{\"archives\": [");
    if (settings.mode == MODE_EXTRACT)
        extract_watch(file_settled);
    return inner->start == nullptr || inner->start();
}

void json_format(int format)
{
    version = format;
    write_head();
}

void json_begin(const reader_entry &e)
{
    inner->begin(e);
}

void json_data(const unsigned char *bytes, size_t count)
{
    inner->data(bytes, count);
}

int json_end(const reader_entry &e, const entry_outcome &o)
{
    // An entry withdrawn is given again: it is described then.
    if (o.state == ENTRY_WITHDRAWN)
        return inner->end(e, o);
    waiting.push_back(waiting_entry{e, o, 0, settings.mode != MODE_EXTRACT, 0, "", ""});
    int written = inner->end(e, o);
    // The entry just added is the last whose end was not told.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        if (it->e.number != e.number || it->ended)
            continue;
        it->ended = 1;
        it->written = written;
        if (!written && !it->settled) {
            const char *why = entry_fault_text(e.number);
            it->why = *why != 0 ? why : why_not_written(o);
            it->settled = 1;
        }
        break;
    }
    write_ready();
    return written;
}

void json_idle(void)
{
    if (inner->idle != nullptr)
        inner->idle();
}

void json_archive_done(void)
{
    if (inner->archive_done != nullptr)
        inner->archive_done();
    write_ready();
    if (several)
        write_element_end();
}

void json_finish(void)
{
    if (inner->finish != nullptr)
        inner->finish();
    write_ready();
}

void list_nothing(const reader_entry &)
{
}

int end_listed(const reader_entry &e, const entry_outcome &o)
{
    report_outcome(e, o, 0);
    return 0;
}

// -l --json: nothing is done with an entry but its description.
const mode quiet_list = {0, 0, nullptr, nullptr, list_nothing, nullptr, end_listed, nullptr,
                         nullptr, nullptr};

}  // namespace

const mode &json_mode_over(const mode &work)
{
    inner = &work == &list_mode ? &quiet_list : &work;
    static mode m;
    m = mode{inner->reads_data, inner->writes_as_it_reads, json_start,        json_format,
             json_begin,        json_data,                json_end,          json_idle,
             json_archive_done, json_finish};
    return m;
}
