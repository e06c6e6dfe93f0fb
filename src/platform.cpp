// Platform module, the part common to every system: the buffered output
// stream, inputs, the error line and the exit.  The calls that differ
// between systems are in platform_posix.cpp and platform_windows.cpp.

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_system.h"

extern const char platform_ident[];
const char platform_ident[] = "@(#)platform: 1.1 26/12/11";

namespace {

// Output is gathered here and handed to the system in large writes.  There is
// only ever one output stream open, the archive.
constexpr size_t STREAM_BUFFER_SIZE = 64 * 1024;
unsigned char stream_buffer[STREAM_BUFFER_SIZE];
plat_stream *open_stream = nullptr;

// Set once the system has refused to copy between two files inside itself:
// from then on every block is read and written.
bool copy_refused = false;

// Writes a block through to the system; the first failure sets the error
// indicator for good, so nothing after it reaches the file.
void write_through(plat_stream *stream, const unsigned char *data, size_t count)
{
    if (!stream->error && !plat_write_all(stream->fd, data, count)) {
        stream->error = 1;
        stream->error_number = errno;
    }
}

// Hands the buffered bytes to the system.
int flush_stream(plat_stream *stream)
{
    write_through(stream, stream_buffer, stream->fill);
    stream->fill = 0;
    return !stream->error;
}

// Writes a block through at once, after what the buffer holds.  Returns
// `count`, or 0 when the stream failed.
size_t write_block_through(plat_stream *stream, const unsigned char *data, size_t count)
{
    if (!flush_stream(stream))
        return 0;
    write_through(stream, data, count);
    if (stream->error)
        return 0;
    stream->position += count;
    return count;
}

// A block read into `buffer` and written as one, as plat_copy_expected's
// contract describes.
size_t read_and_write(int handle, plat_stream *stream, unsigned char *buffer, size_t count,
                      size_t expected)
{
    size_t got = plat_read_expected(handle, buffer, count, expected);
    if (got > 0)
        plat_write(stream, buffer, got);
    return got;
}

// The rest of a block after `done` bytes that the system copied before it
// failed: read and written as the whole block would have been, through at
// once unless the block ends below the buffer's size, so that a failure
// shows as it would with a write of the whole block.  Returns the block's
// bytes in all.
size_t read_and_write_rest(int handle, plat_stream *stream, unsigned char *buffer, size_t count,
                           size_t expected, size_t done)
{
    size_t rest_expected = expected > done ? expected - done : count - done;
    size_t got = plat_read_expected(handle, buffer, count - done, rest_expected);
    if (got == 0 || stream->error)
        return done + got;
    if (done + got >= STREAM_BUFFER_SIZE)
        write_block_through(stream, buffer, got);
    else
        plat_write(stream, buffer, got);
    return done + got;
}

}  // namespace

bool refused_by_status_query(const char *path)
{
    // Wildcards are refused rather than matched, and a drive name alone
    // ("C:") is not a file, so neither ever passes the status query.
    if (std::strpbrk(path, "?*") != nullptr)
        return true;
    return std::strlen(path) == 2 && path[1] == ':';
}

int open_regular_input(const char *path, int64_t *size)
{
    int fd = system_open_input(path);
    if (fd < 0)
        return -1;
    int regular = 0;
    int64_t status_size = 0;
    if (!system_input_status(fd, &regular, &status_size)) {
        int saved = errno;
        system_close(fd);
        errno = saved;
        return -1;
    }
    if (!regular) {
        system_close(fd);
        errno = EACCES;
        return -1;
    }
    *size = status_size;
    return fd;
}

int plat_open_read(const char *path)
{
    int64_t size = 0;
    return open_regular_input(path, &size);
}

size_t plat_read(int handle, void *buffer, size_t count)
{
    // A short read can never bring the count to `count` itself.
    return plat_read_expected(handle, buffer, count, count);
}

namespace {

// The loop of plat_read_expected and plat_read_watching.
size_t read_loop(int handle, void *buffer, size_t count, size_t least, size_t expected,
                 void (*before_waiting)(void))
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    errno = 0;
    while (done < least) {
        if (before_waiting != nullptr && system_input_waits(handle)) {
            // errno must still tell an error from the end of the input.
            int saved_errno = errno;
            before_waiting();
            errno = saved_errno;
        }
        long n = system_read(handle, p + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done == expected && done < count)
                break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace

size_t plat_read_expected(int handle, void *buffer, size_t count, size_t expected)
{
    return read_loop(handle, buffer, count, count, expected, nullptr);
}

size_t plat_read_watching(int handle, void *buffer, size_t count, size_t least,
                          void (*before_waiting)(void))
{
    return read_loop(handle, buffer, count, least, count, before_waiting);
}

// Only a block of STREAM_BUFFER_SIZE bytes or more is written through at
// once; a smaller one waits in the buffer, and a failure of the archive then
// shows later.  The system's copy reaches the file at once, so it is used
// only where a block's write would have too: a block that may end below that
// size (going by the expected count) is read and written, and while bytes
// wait in the buffer the block's first piece is read to learn whether it
// reaches that size.  A failed copy leaves the rest of the block to be read
// and written, and that write meets the failure as a write would have.
size_t plat_copy_expected(int handle, plat_stream *stream, void *buffer, size_t count,
                          size_t expected)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    if (!system_copies_files || copy_refused || stream->error || expected < STREAM_BUFFER_SIZE)
        return read_and_write(handle, stream, p, count, expected);
    size_t done = 0;
    if (stream->fill > 0) {
        done = read_and_write(handle, stream, p, STREAM_BUFFER_SIZE, STREAM_BUFFER_SIZE);
        if (done < STREAM_BUFFER_SIZE || stream->error)
            return done;
    }
    // Whatever the buffer held goes first, before the entry's data.
    if (!flush_stream(stream))
        return done;
    while (done < count && done != expected) {
        long n = system_copy(handle, stream->fd, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stream->position += static_cast<uint64_t>(n);
        } else if (n == 0) {
            break;
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            if (n == -2)
                copy_refused = true;
            return read_and_write_rest(handle, stream, p, count, expected, done);
        }
    }
    return done;
}

int plat_input_size(int handle, int64_t *size)
{
    int64_t end = system_seek(handle, 0, SEEK_END);
    if (end < 0 || system_seek(handle, 0, SEEK_SET) != 0)
        return 0;
    *size = end;
    return 1;
}

int plat_input_left(int handle, int64_t *left)
{
    int64_t size = 0;
    if (!system_seekable_size(handle, &size))
        return 0;
    int64_t here = system_seek(handle, 0, SEEK_CUR);
    if (here < 0 || size < here)
        return 0;
    *left = size - here;
    return 1;
}

int plat_skip(int handle, int64_t count)
{
    return system_seek(handle, count, SEEK_CUR) >= 0;
}

int plat_input_position(int handle, int64_t *position)
{
    int64_t here = system_seek(handle, 0, SEEK_CUR);
    if (here < 0)
        return 0;
    *position = here;
    return 1;
}

int plat_seek_input(int handle, int64_t position)
{
    return system_seek(handle, position, SEEK_SET) == position;
}

size_t plat_read_at(int handle, int64_t position, void *buffer, size_t count)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    errno = 0;
    while (done < count) {
        long n = system_read_at(handle, position + static_cast<int64_t>(done), p + done,
                                count - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

void plat_close_read(int handle)
{
    system_close(handle);
}

int plat_create(plat_stream *stream, const char *path)
{
    stream->fd = -1;
    stream->error = 0;
    stream->error_number = 0;
    stream->fill = 0;
    stream->position = 0;
    stream->is_regular = 0;
    int fd = system_create(stream, path);
    if (fd < 0)
        return 0;
    stream->fd = fd;
    open_stream = stream;
    return 1;
}

void plat_standard_output(plat_stream *stream)
{
    stream->fd = system_standard_output();
    stream->error = 0;
    stream->error_number = 0;
    stream->fill = 0;
    stream->position = 0;
    stream->is_regular = 0;
    open_stream = stream;
}

int plat_write_all(int handle, const void *data, size_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (count > 0) {
        long n = system_write(handle, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0)
                errno = ENOSPC;
            return 0;
        }
    }
    return 1;
}

void plat_put_byte(plat_stream *stream, int byte)
{
    if (stream->error)
        return;
    if (stream->fill == STREAM_BUFFER_SIZE && !flush_stream(stream))
        return;
    stream_buffer[stream->fill++] = static_cast<unsigned char>(byte);
    ++stream->position;
}

size_t plat_write(plat_stream *stream, const void *data, size_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (stream->error)
        return 0;
    if (count >= STREAM_BUFFER_SIZE)
        return write_block_through(stream, p, count);
    if (count > STREAM_BUFFER_SIZE - stream->fill && !flush_stream(stream))
        return 0;
    std::memcpy(stream_buffer + stream->fill, p, count);
    stream->fill += count;
    stream->position += count;
    return count;
}

int plat_close(plat_stream *stream)
{
    if (stream->fd < 0)
        return !stream->error;
    flush_stream(stream);
    if (system_close(stream->fd) != 0 && !stream->error) {
        stream->error = 1;
        stream->error_number = errno;
    }
    stream->fd = -1;
    if (open_stream == stream)
        open_stream = nullptr;
    return !stream->error;
}

const char *plat_error_text(int error_number)
{
    // glibc (and Wine's msvcrt) call the absence of an error "Success", which
    // reads as nonsense in a line that reports a failure.
    if (error_number == 0)
        return "No error";
    return std::strerror(error_number);
}

void plat_report_error(const char *name, int error_number)
{
    if (name[0] == '\0')
        std::fprintf(stderr, "%s\n", plat_error_text(error_number));
    else
        std::fprintf(stderr, "%s: %s\n", name, plat_error_text(error_number));
}

namespace {
int (*last_words)(int status) = nullptr;
}  // namespace

void plat_on_exit(int (*last)(int status))
{
    last_words = last;
}

void plat_exit(int status)
{
    if (last_words != nullptr) {
        int (*last)(int) = last_words;
        last_words = nullptr;
        status = last(status);
    }
    if (open_stream != nullptr)
        plat_close(open_stream);
    std::exit(status);
}
