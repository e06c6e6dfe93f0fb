// Extraction: temporary files, names and what is already there.

#include "extract.h"

#include <cerrno>

#include "collision.h"
#include "command_line.h"
#include "mode.h"
#include "names.h"
#include "platform.h"
#include "report.h"

extern const char extract_ident[];
const char extract_ident[] = "@(#)extract: 1.1 26/12/12";

namespace {

// A file complete and sound, waiting in the batch for its name.
struct waiting_file {
    int handle;           // its temporary file, open
    reader_entry entry;   // its name, and its number and offset for messages
};

// The batch: finished files, in archive order, whose data are flushed
// together before any of them takes its name.  Bounded by the descriptors
// the process may open and by the bytes that may wait unflushed, so that a
// crash never costs more than that much work, and one flush covers many
// small files.  While one batch is being flushed, in the background where
// the system allows, the next one fills; so each may hold half of what
// the descriptors allow.  With --no-sync each file takes its name at once.
constexpr size_t MOST_WAITING = 2048;
constexpr uint64_t MOST_WAITING_BYTES = 128u << 20;
waiting_file batches[2][MOST_WAITING];
waiting_file *batch = batches[0];     // the batch filling
waiting_file *flushing = batches[1];  // the batch being flushed
size_t batch_room = 1;
size_t batch_count = 0;
size_t flushing_count = 0;
uint64_t batch_bytes = 0;

// Every this many bytes written, the files written since are started on
// their way to the disk, so that the disk works while the next ones are
// written and the flush at the end of the batch finds little left to do.
constexpr uint64_t WRITE_BACK_STEP = 8u << 20;
uint64_t written_since_start = 0;
size_t started_count = 0;  // files of the batch already started

int writing = -1;        // the temporary file being written, or -1
reader_entry writing_entry;  // the entry it is written for
int names_given = 0;     // a file took its name since the names were flushed

// The target directory as messages name it.
const char *target_label(void)
{
    return settings.directory != nullptr ? settings.directory : ".";
}

// Makes the data of `count` files durable one by one.  Returns 1, or 0
// with errno set.
int flush_each(const waiting_file *files, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!plat_flush_file(files[i].handle))
            return 0;
    }
    return 1;
}

// Counts the bytes just written, and starts the write-back of the files
// written since the last start once there are enough of them.
void count_written(size_t count)
{
    written_since_start += count;
    if (!settings.sync || written_since_start < WRITE_BACK_STEP)
        return;
    for (size_t i = started_count; i < batch_count; ++i)
        plat_start_writing_back(batch[i].handle);
    started_count = batch_count;
    plat_start_writing_back(writing);
    written_since_start = 0;
}

// Gives one file of the batch its name, as the collision policy says.
// Only here does an extracted file appear under an entry's name.  Returns
// 1 when it has the name (or was skipped, as -n wants), 0 after a message.
void (*settled_hook)(const reader_entry &e) = nullptr;

int take_name(const waiting_file &f)
{
    name_form form;
    form_of_name(f.entry.name, f.entry.name_length, &form);
    int named = name_extracted_file(f.handle, f.entry, form);
    if (named)
        names_given = 1;
    if (settled_hook != nullptr)
        settled_hook(f.entry);
    return named;
}

// A flush failed.  It is never tried again: the system may have dropped
// the data and forgotten the failure.  So none of the flushed batch's
// files takes its name; neither they, nor the files after them, nor the
// file being written stay; and the run ends.
[[noreturn]] void flush_failure(const waiting_file *failed, size_t failed_count,
                                int error_number)
{
    const reader_entry first = failed[0].entry;
    for (size_t i = 0; i < failed_count; ++i)
        plat_discard_temporary(failed[i].handle);
    if (failed != batch) {
        for (size_t i = 0; i < batch_count; ++i)
            plat_discard_temporary(batch[i].handle);
    }
    batch_count = 0;
    flushing_count = 0;
    if (writing >= 0)
        plat_discard_temporary(writing);
    writing = -1;
    char name[NAME_SHOWN_SIZE];
    show_name(first, name);
    say("%s: flush to disk failed, nothing extracted from entry %llu (%s) on: %s", target_label(),
        static_cast<unsigned long long>(first.number), name, plat_error_text(error_number));
    plat_exit(1);
}

// Waits for the batch being flushed in the background, and gives its
// files their names.
void finish_flushing(void)
{
    if (flushing_count == 0)
        return;
    int whole = plat_end_flush_file_system();
    if (whole < 0)
        whole = flush_each(flushing, flushing_count);
    if (whole == 0)
        flush_failure(flushing, flushing_count, errno);
    for (size_t i = 0; i < flushing_count; ++i)
        take_name(flushing[i]);
    flushing_count = 0;
}

// Hands the filling batch over to be flushed, after the one before it has
// taken its names; where the system cannot flush in the background, it is
// flushed and named at once.
void hand_over_batch(void)
{
    finish_flushing();
    if (batch_count == 0)
        return;
    if (settings.sync && plat_begin_flush_file_system() > 0) {
        waiting_file *filled = batch;
        batch = flushing;
        flushing = filled;
        flushing_count = batch_count;
    } else {
        if (settings.sync && !flush_each(batch, batch_count))
            flush_failure(batch, batch_count, errno);
        for (size_t i = 0; i < batch_count; ++i)
            take_name(batch[i]);
    }
    batch_count = 0;
    batch_bytes = 0;
    started_count = 0;
    written_since_start = 0;
}

// Makes the names given so far durable.  Returns 1, or 0 after reporting
// a failure (counted).
int flush_names(void)
{
    if (!settings.sync || !names_given)
        return 1;
    names_given = 0;
    if (plat_flush_names())
        return 1;
    say("%s: flush of the names to disk failed: %s", target_label(), plat_error_text(errno));
    ++fault_count;
    return 0;
}

// A file could not be written, most likely for want of room: whatever
// follows would fail the same way, so the run ends here, with the system
// error line for the file's path.  The files finished before it still
// take their names.
[[noreturn]] void write_failure(const reader_entry &e, int error_number)
{
    writing = -1;
    extract_complete_batch();
    flush_names();
    char name[NAME_SHOWN_SIZE];
    show_name(e, name);
    if (settings.directory != nullptr)
        say("%s/%s: %s", settings.directory, name, plat_error_text(error_number));
    else
        say("%s: %s", name, plat_error_text(error_number));
    plat_exit(1);
}

// Adds a finished file to the batch, which is handed over to be flushed
// once it is full.
void add_to_batch(int output, const reader_entry &e)
{
    batch[batch_count].handle = output;
    batch[batch_count].entry = e;
    ++batch_count;
    batch_bytes += e.size;
    if (batch_count >= batch_room || batch_bytes >= MOST_WAITING_BYTES)
        hand_over_batch();
}

// A damaged file given out all the same: flushed and named on its own,
// after the files before it, so that its message can say whether it took
// its name.  Returns 1 when it did.
int name_damaged_file(int output, const reader_entry &e)
{
    extract_complete_batch();
    if (settings.sync && !plat_flush_file(output)) {
        waiting_file failed = {output, e};
        flush_failure(&failed, 1, errno);
    }
    return take_name(waiting_file{output, e});
}

int refused = 0;  // the entry at hand is read through but not written

// The entry's name is checked before anything is written: a name that is
// not valid or may not become a file is reported, and its data are only
// read through the checksum.
void extract_begin(const reader_entry &e)
{
    name_form form;
    form_of_name(e.name, e.name_length, &form);
    const char *refusal = form.valid ? name_refusal(form.bytes, form.length, plat_windows_names)
                                     : nullptr;
    refused = 1;
    if (!form.valid)
        entry_fault(e, "not extracted: the name is not valid in %s", settings.encoding);
    else if (refusal != nullptr)
        entry_fault(e, "not extracted: the name %s", refusal);
    else
        refused = 0;
    if (refused)
        return;
    int output = plat_create_temporary();
    if (output < 0)
        write_failure(e, errno);
    writing = output;
    writing_entry = e;
}

void extract_data(const unsigned char *bytes, size_t count)
{
    if (refused)
        return;
    if (!plat_write_all(writing, bytes, count)) {
        int error_number = errno;
        plat_discard_temporary(writing);
        write_failure(writing_entry, error_number);
    }
    count_written(count);
}

// A sound entry's file waits in its batch, and takes its name with it; a
// damaged one given out is named at once; any other goes.  Returns 1 when
// the file has or will have its name.
int keep_or_discard(int output, const reader_entry &e, const entry_outcome &o)
{
    if (o.state == ENTRY_SOUND || o.state == ENTRY_REPAIRED) {
        add_to_batch(output, e);
        return 1;
    }
    if (o.give_out && (o.state == ENTRY_DAMAGED || o.state == ENTRY_TRUNCATED))
        return name_damaged_file(output, e);
    plat_discard_temporary(output);
    return 0;
}

int extract_end(const reader_entry &e, const entry_outcome &o)
{
    int written = 0;
    if (o.begun && !refused) {
        int output = writing;
        writing = -1;
        written = keep_or_discard(output, e, o);
    }
    refused = 0;
    report_outcome(e, o, written);
    return written;
}

int extract_open(void)
{
    return extract_start();
}

void extract_close(void)
{
    extract_finish();
}

}  // namespace

int extract_start(void)
{
    const char *target = settings.directory != nullptr ? settings.directory : ".";
    if (!plat_open_directory(target)) {
        say("%s: %s", target, plat_error_text(errno));
        ++fault_count;
        return 0;
    }
    plat_set_durable(settings.sync);
    batch_room = 1;
    if (settings.sync) {
        batch_room = plat_temporary_room() / 2;
        if (batch_room > MOST_WAITING)
            batch_room = MOST_WAITING;
        if (batch_room < 1)
            batch_room = 1;
    }
    return 1;
}

void extract_watch(void (*settled)(const reader_entry &e))
{
    settled_hook = settled;
}

void extract_complete_batch(void)
{
    hand_over_batch();
    finish_flushing();
}

int extract_finish(void)
{
    extract_complete_batch();
    return flush_names();
}

const mode extract_mode = {
    1,  // reads_data
    0,  // writes_as_it_reads
    extract_open, nullptr, extract_begin, extract_data, extract_end, extract_complete_batch,
    extract_close,
};
