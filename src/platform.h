// Platform module: every call into the operating system, and every difference
// between the systems tessel runs on, lives behind these functions.
#ifndef TESSEL_PLATFORM_H
#define TESSEL_PLATFORM_H

#include <cstddef>
#include <cstdint>

// A buffered output stream.  Once a write has failed the stream accepts
// nothing more, so whatever reached the file is always a prefix of what was
// meant to be written.
struct plat_stream {
    int fd;               // -1 while the stream is closed
    int error;            // error indicator: set by the first failed write
    int error_number;     // errno of that failure
    size_t fill;          // bytes waiting in the buffer
    uint64_t position;    // bytes accepted so far: where the next one goes
    int is_regular;       // what was opened is a regular file ...
    uint64_t device;      // ... with this identity, checked before deleting
    uint64_t inode;       // (on Windows: volume serial number, file index)
};

// Prepares the process: a file size limit or a vanished reader then shows as
// a failed write with a message instead of killing the run silently.
void plat_init(void);

// Opens a regular file for binary reading, never blocking.  Returns a handle,
// or -1 with errno set (EACCES for a directory, FIFO, device or socket).
int plat_open_read(const char *path);

// Opens an item to be stored as plat_open_read does, and stores its size,
// taken from the open file.  When it cannot, sets *missing to 1 when the
// status query does not find the item, or to 0 when the item exists and
// errno says why it cannot be opened.  Paths holding ? or *, and a bare
// drive name such as "C:", are never found, whatever exists on disk.
int plat_open_item(const char *path, int64_t *size, int *missing);

// Reads until `count` bytes, end of file or an error.  Returns the number of
// bytes read; errno tells an error from the end of the file when it is short.
size_t plat_read(int handle, void *buffer, size_t count);

// Reads as plat_read does, and also stops after a read that comes back short
// with exactly `expected` bytes in: a file of that size has then been read
// whole, and one more read could only see its end.
size_t plat_read_expected(int handle, void *buffer, size_t count, size_t expected);

// Does what plat_read_expected into `buffer` and then plat_write of the
// bytes read do, with the same bytes in the file and the same failures, but
// copies inside the system where it can.  Returns the number of bytes read.
size_t plat_copy_expected(int handle, plat_stream *stream, void *buffer, size_t count,
                          size_t expected);

// Reads as plat_read does, but stops as soon as `least` bytes (at most
// `count`) are in: a pipe hands over what has arrived.  Before each read
// that would have to wait, for an input such as a pipe that has nothing in
// it yet, calls `before_waiting` (which may be null).  Fewer than `least`
// bytes means the end of the input or an error, which errno tells apart.
size_t plat_read_watching(int handle, void *buffer, size_t count, size_t least,
                          void (*before_waiting)(void));

// Finds the size of an open input by seeking to its end and back to its
// start.  Returns 1, or 0 with errno set.
int plat_input_size(int handle, int64_t *size);

// Opens an archive for binary reading: a regular file, a FIFO or a device,
// but not a directory.  Returns a handle, or -1 with errno set.
int plat_open_archive(const char *path);

// The handle of standard input, switched to binary reading where the system
// would otherwise translate line ends.
int plat_standard_input(void);

// For a regular file or a disk (a block device), stores the bytes from the
// handle's position to the end and returns 1; returns 0 for anything that
// cannot seek (a pipe, a terminal, a socket).
int plat_input_left(int handle, int64_t *left);

// Moves the input `count` bytes forward without reading them.  Returns 1,
// or 0 with errno set.
int plat_skip(int handle, int64_t count);

// Where an input stands, counted from the start of the file.  Returns 1,
// or 0 with errno set.
int plat_input_position(int handle, int64_t *position);

// Moves an input to `position`, counted from the start of the file.
// Returns 1, or 0 with errno set.
int plat_seek_input(int handle, int64_t position);

// Reads up to `count` bytes from `position` (counted from the start of the
// file) without moving the input.  Returns the number of bytes read; errno
// tells an error from the end of the file when it is short.
size_t plat_read_at(int handle, int64_t position, void *buffer, size_t count);

// Closes an input handle.
void plat_close_read(int handle);

// Creates (or truncates) `path` for binary writing, never blocking.
// Returns 1, or 0 with errno set.
int plat_create(plat_stream *stream, const char *path);

// Appends one byte; a failure shows only through the error indicator.
void plat_put_byte(plat_stream *stream, int byte);

// Appends a block.  Returns `count` when all of it was accepted, less when the
// stream failed (errno is then in `error_number`).
size_t plat_write(plat_stream *stream, const void *data, size_t count);

// Flushes and closes.  Returns 1 when every byte ever written reached the
// file, 0 otherwise, with the cause in `error_number`.
int plat_close(plat_stream *stream);

// Deletes `path` only when it is still the regular file `stream` opened, so
// a device, a FIFO or a file put there by someone else is never removed.
void plat_remove_created(const plat_stream *stream, const char *path);

// Names that this system cannot or must not create as one file in a
// directory, beyond the empty name, "." and ".." and a slash: 1 where
// Windows' own rules apply (reserved characters, device names, a final
// dot or space), else 0.
extern const int plat_windows_names;

// Opens the directory that extracted files go into, and keeps it open for
// the run, so that replacing its path meanwhile redirects nothing.  Also
// makes SIGINT, SIGTERM and SIGHUP remove a temporary file before the
// process ends.  Returns 1, or 0 with errno set.
int plat_open_directory(const char *path);

// Creates a new temporary file inside that directory, exclusively, with
// mode 0666 less the umask; where the file system can, it has no name at
// all until plat_name_temporary.  Returns a handle for writing, or -1 with
// errno set.
int plat_create_temporary(void);

// Writes all `count` bytes to a handle.  Returns 1, or 0 with errno set.
int plat_write_all(int handle, const void *data, size_t count);

// What plat_name_temporary does with a name that is taken.
enum plat_naming {
    PLAT_NAME_NEW = 0,      // fails with EEXIST; the temporary file is gone
    PLAT_NAME_REPLACE = 1,  // replaces it, never a directory (EISDIR)
    PLAT_NAME_TRY = 2,      // fails with EEXIST; the temporary file stays for another try
};

// Closes the temporary file and gives it `name` inside the directory.
// `naming` is a plat_naming: without PLAT_NAME_REPLACE, only when nothing
// has that name (else errno EEXIST); with it, whatever has the name is
// replaced, a symbolic link itself and never what it points to, except a
// directory (errno EISDIR).  On any failure the temporary file is gone,
// except with PLAT_NAME_TRY when the name is taken: then it stays as it
// was, to be named again or discarded.  Returns 1, or 0 with errno set.
int plat_name_temporary(int handle, const char *name, int naming);

// Closes the temporary file and removes it: nothing of it stays.
void plat_discard_temporary(int handle);

// Takes the character set of the user's locale (LC_CTYPE) from the
// environment.  Returns 1 when the terminal may be written UTF-8 text: the
// locale's character set is UTF-8 (never on Windows, whose console does not
// take it so), else 0.
int plat_utf8_locale(void);

// Prepares the conversion of names from the character set `encoding` (its
// name in any case) to UTF-8.  From then on, the names given to
// plat_name_temporary are UTF-8, and on Windows become Unicode file names.
// Returns 1, or 0 when the system does not know the character set.
int plat_open_encoding(const char *encoding);

// The command line's word `index` (argv[index]) as UTF-8, where the system
// keeps the words as Unicode text and hands them to main in another
// character set (Windows); nullptr where main's words are the bytes given.
const char *plat_word_in_utf8(int index);

// Converts `length` bytes of a name from the encoding of plat_open_encoding
// to UTF-8 at `out` (room for `room` bytes, a terminator included), and
// stores the UTF-8 length.  Returns 1, or 0 when the bytes are not valid in
// the encoding or their UTF-8 form would not fit.
int plat_convert_name(const unsigned char *name, size_t length, unsigned char *out, size_t room,
                      size_t *out_length);

// How many temporary files may be open at once, waiting for their names,
// within the descriptors the process may open, after raising its own limit
// as far as the system lets it; at least 1.  (On Windows 1: each file is
// flushed and named before the next is made.)
size_t plat_temporary_room(void);

// Starts making everything written so far to the target directory's file
// system durable, in the background, where one call does that and reports
// every failure to (Linux 5.8 and later), so that more files can be
// written meanwhile.  Returns 1 when it has started, or -1 where each file
// must be flushed with plat_flush_file instead.
int plat_begin_flush_file_system(void);

// Waits for the flush that plat_begin_flush_file_system started.  Returns
// 1, 0 with errno set on a failure (never to be retried: the system may
// have dropped the data), or -1 when it turned out that the system has no
// such flush: each file must then be flushed with plat_flush_file.
int plat_end_flush_file_system(void);

// Starts writing an open file's data to disk, without waiting, so that a
// flush later has less left to do.  Does nothing where the system cannot.
void plat_start_writing_back(int handle);

// Makes an open temporary file's data and size durable.  Returns 1, or 0
// with errno set.
int plat_flush_file(int handle);

// Makes the names given in the target directory durable.  Returns 1, or 0
// with errno set.
int plat_flush_names(void);

// Whether extracted files are to reach stable storage: on Windows each
// name is then given by a write-through move; elsewhere plat_flush_names
// does it, and this changes nothing.
void plat_set_durable(int durable);

// Whether standard error is a terminal.
int plat_error_is_terminal(void);

// The width in columns of the terminal on standard error, or 0 when unknown.
int plat_terminal_width(void);

// Whether standard output is a terminal, and the same as standard error's.
int plat_output_on_error_terminal(void);

// The terminal's type (TERM), or nullptr when none is set.
const char *plat_terminal_type(void);

// A clock in milliseconds that only moves forward, from an arbitrary start.
uint64_t plat_milliseconds(void);

// Makes `stream` write to standard output, in binary mode.
void plat_standard_output(plat_stream *stream);

// The platform's text for an errno value; 0 gives "No error".
const char *plat_error_text(int error_number);

// The system error line: "name: text\n", or "text\n" when name is empty.
void plat_report_error(const char *name, int error_number);

// Ends the process.  Streams still open are flushed and closed first, as the
// runtime does for its own streams at exit.
[[noreturn]] void plat_exit(int status);

// Has plat_exit call `last` first, once, with the status; the process
// ends with the status it returns.  For output that must be completed
// however the run ends.
void plat_on_exit(int (*last)(int status));

#endif
