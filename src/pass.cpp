// What the passes over an archive share.

#include "pass.h"

#include "progress.h"

namespace {

const mode *watched = nullptr;  // the mode of the pass under way

// Before the reading waits for input, the mode lets out what it holds:
// a slow pipe never holds back extracted files' names.
void before_waiting(void)
{
    if (watched != nullptr && watched->idle != nullptr)
        watched->idle();
}

}  // namespace

entry_outcome outcome_of(int state, int format)
{
    entry_outcome o = entry_outcome{};
    o.state = state;
    o.format = format;
    return o;
}

void start_pass(reader *r, int input, const mode &m)
{
    watched = &m;
    reader_watch(before_waiting, progress_reached);
    reader_open_handle(r, input);
    progress_start(r->seekable, r->source_size);
}

int give_entry(reader *r, const reader_entry &e, const mode &m)
{
    m.begin(e);
    int got = 0;
    if (m.reads_data) {
        const unsigned char *data = nullptr;
        size_t count = 0;
        while ((got = reader_data(r, &data, &count)) > 0)
            m.data(data, count);
    }
    return got < 0 ? -1 : reader_end_entry(r);
}

void note_checksum(const reader &r, entry_outcome *o)
{
    if (!r.stored_read)
        return;
    o->stored_read = 1;
    o->stored = r.stored;
    if (r.checked) {
        o->compared = 1;
        o->computed = r.sum & 0xFFFF;
    }
}
