// Platform module: the calls that differ between systems, for POSIX systems.

#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "platform.h"
#include "platform_system.h"

namespace {

// An input opened by system_open_input still has O_NONBLOCK set.  A file
// system that honours it for regular files says "try again" instead of
// waiting; the read then waits like any other.  Returns 1 when the flag was
// set and is now cleared, so the read is worth retrying.
int make_blocking(int handle)
{
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK))
        return 0;
    return fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The directory extracted files go into, open for the whole run.
int target_directory = -1;

// Whether files without a name can be made and named later: the system
// offers O_TMPFILE and /proc gives a path by which to link such a file.
bool anonymous_temporaries = false;

// Whether an unnamed file can be linked through its descriptor itself
// (AT_EMPTY_PATH), which spares a path lookup in /proc for every file.
// Older kernels allow that only with a privilege, and answer ENOENT.
bool empty_path_links = true;

// The temporary files that are visible in the target directory under a
// temporary name, each by its descriptor, for the signal handler to remove
// them all: several wait at once for their names.  A slot is filled and
// emptied only with the signals blocked, so the handler never sees one
// half-written; a free slot has the descriptor -1.
constexpr size_t MOST_TEMPORARIES = 4096;
struct visible_temporary {
    int fd;
    char name[48];
};
visible_temporary visible[MOST_TEMPORARIES + 2];
volatile sig_atomic_t visible_used = 0;  // slots ever used: the handler looks no further
size_t visible_hint = 0;                 // where the next search starts
unsigned long temporary_counter = 0;

// Descriptors kept apart from the temporary files: the standard three, the
// archive, the target directory, and those the C library may open.
constexpr rlim_t RESERVED_DESCRIPTORS = 32;

// Whether one syncfs of the target reports every failure to write back
// what it flushes: since Linux 5.8 it does; before, it could lose them.
// -1 until the kernel's release has been read.
int whole_flush = -1;

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Removes a visible temporary file, then lets the signal end the process
// as it would have without the handler.
void remove_temporary_and_die(int signal_number)
{
    for (sig_atomic_t i = 0; i < visible_used; ++i) {
        if (visible[i].fd >= 0)
            unlinkat(target_directory, visible[i].name, 0);
    }
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void block_cleanup_signals(sigset_t *saved)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CLEANUP_SIGNALS)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void restore_signals(const sigset_t *saved)
{
    sigprocmask(SIG_SETMASK, saved, nullptr);
}

// Links the unnamed file `fd` as `name` in the target directory; like any
// linkat, never over an existing name and never through a link there.
// Returns 0, or -1 with errno set.
int link_unnamed(int fd, const char *name)
{
#ifdef AT_EMPTY_PATH
    if (empty_path_links) {
        if (linkat(fd, "", target_directory, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        empty_path_links = false;
    }
#endif
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, target_directory, name, AT_SYMLINK_FOLLOW);
}

// A free slot for one more visible temporary file, with the signals
// blocked; nullptr when every slot is taken.  Slots are taken and freed in
// about the order of the archive, so the search starts after the last one
// taken, and a new slot is added at the end while the hint is there.
visible_temporary *free_slot(void)
{
    constexpr size_t capacity = sizeof visible / sizeof visible[0];
    size_t used = static_cast<size_t>(visible_used);
    if (visible_hint < used || used == capacity) {
        for (size_t step = 0; step < used; ++step) {
            size_t i = (visible_hint + step) % used;
            if (visible[i].fd < 0) {
                visible_hint = i + 1;
                return &visible[i];
            }
        }
        if (used == capacity)
            return nullptr;
    }
    visible[used].fd = -1;
    visible_used = static_cast<sig_atomic_t>(used + 1);
    visible_hint = used + 1;
    return &visible[used];
}

// The slot of a visible temporary file, or nullptr for an unnamed one.
// Files take their names in the order they were made, so the search
// starts after the slot found last.
visible_temporary *slot_of(int fd)
{
    static size_t hint = 0;
    size_t used = static_cast<size_t>(visible_used);
    for (size_t step = 0; step < used; ++step) {
        size_t i = (hint + step) % used;
        if (visible[i].fd == fd) {
            hint = i + 1;
            return &visible[i];
        }
    }
    return nullptr;
}

void make_temporary_name(char *name, size_t room)
{
    std::snprintf(name, room, ".untessel-%ld-%lu.tmp", static_cast<long>(getpid()),
                  ++temporary_counter);
}

// Creates a new file under a fresh temporary name, exclusively and never
// through a symbolic link, and records the name for the signal handler.
int create_visible_temporary(void)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        sigset_t saved;
        block_cleanup_signals(&saved);
        visible_temporary *slot = free_slot();
        int fd = -1;
        if (slot == nullptr) {
            errno = EMFILE;
        } else {
            make_temporary_name(slot->name, sizeof slot->name);
            fd = openat(target_directory, slot->name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
            slot->fd = fd;
        }
        int saved_errno = errno;
        restore_signals(&saved);
        if (fd >= 0 || saved_errno != EEXIST) {
            errno = saved_errno;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Gives an unnamed file a fresh temporary name (for a replacing rename).
int link_anonymous_as_temporary(int fd)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        sigset_t saved;
        block_cleanup_signals(&saved);
        visible_temporary *slot = free_slot();
        int done = -1;
        if (slot == nullptr) {
            errno = EMFILE;
        } else {
            make_temporary_name(slot->name, sizeof slot->name);
            done = link_unnamed(fd, slot->name);
            if (done == 0)
                slot->fd = fd;
        }
        int saved_errno = errno;
        restore_signals(&saved);
        if (done == 0)
            return 1;
        if (saved_errno != EEXIST) {
            errno = saved_errno;
            return 0;
        }
    }
    errno = EEXIST;
    return 0;
}

// Removes the temporary name of `fd`, if it has one.
void forget_temporary(int fd)
{
    visible_temporary *slot = slot_of(fd);
    if (slot == nullptr)
        return;
    sigset_t saved;
    block_cleanup_signals(&saved);
    unlinkat(target_directory, slot->name, 0);
    slot->fd = -1;
    restore_signals(&saved);
}

// Renames the visible temporary file of `slot` to `name`.  Without
// `replace`, a hard link gives the name only when nothing has it yet, and
// never through a symbolic link; the temporary name is removed either way.
int rename_temporary(visible_temporary *slot, const char *name, int replace)
{
    const char *from = slot->name;
    int done;
    sigset_t saved;
    block_cleanup_signals(&saved);
    if (replace) {
        done = renameat(target_directory, from, target_directory, name);
    } else {
        done = linkat(target_directory, from, target_directory, name, 0);
        if (done != 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
            // A file system without hard links: the name is checked, then
            // taken by a rename, which leaves a moment in between.
            struct stat st;
            if (fstatat(target_directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                errno = EEXIST;
            else if (errno == ENOENT)
                done = renameat(target_directory, from, target_directory, name);
        }
    }
    int saved_errno = errno;
    if (done != 0 || !replace)
        unlinkat(target_directory, from, 0);  // gone already after a rename
    slot->fd = -1;
    restore_signals(&saved);
    errno = saved_errno;
    return done == 0;
}

// A visible temporary file takes the name by a hard link while it is still
// open, so that a taken name leaves it exactly as it was; it is closed once
// the name is its own, and loses the name again if the close fails.
int try_visible_temporary(visible_temporary *slot, int handle, const char *name)
{
    sigset_t saved;
    block_cleanup_signals(&saved);
    bool named = linkat(target_directory, slot->name, target_directory, name, 0) == 0;
    if (named) {
        unlinkat(target_directory, slot->name, 0);
        slot->fd = -1;
    } else if (errno == EPERM || errno == EOPNOTSUPP) {
        // A file system without hard links, as in rename_temporary.
        struct stat st;
        if (fstatat(target_directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT &&
                   renameat(target_directory, slot->name, target_directory, name) == 0) {
            named = true;
            slot->fd = -1;
        }
    }
    int saved_errno = errno;
    restore_signals(&saved);
    if (!named) {
        if (saved_errno != EEXIST)
            plat_discard_temporary(handle);
        errno = saved_errno;
        return 0;
    }
    if (close(handle) != 0) {
        saved_errno = errno;
        unlinkat(target_directory, name, 0);
        errno = saved_errno;
        return 0;
    }
    return 1;
}

// The converter of names from the encoding of -e to UTF-8.
iconv_t name_converter = reinterpret_cast<iconv_t>(-1);

#ifdef __linux__
// The flush of the whole file system runs in a thread of its own, so that
// untessel writes the next batch while the disk takes the last one.
struct background_flush {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;    // the thread runs
    bool running = false;    // the flush asked for is made by the thread
    bool requested = false;  // a flush is asked for and not yet made
    int result = 1;          // the last flush's: 1, or 0 ...
    int error_number = 0;    // ... with this errno
};
// Made on first use and never destroyed: the thread may still wait on it
// while the process exits, and a condition variable destroyed under a
// waiter would hold the exit up for ever.
background_flush *flusher = nullptr;

void flush_when_asked(void)
{
    background_flush &f = *flusher;
    std::unique_lock<std::mutex> hold(f.lock);
    for (;;) {
        f.changed.wait(hold, [&f] { return f.requested; });
        hold.unlock();
        int result = syncfs(target_directory) == 0 ? 1 : 0;
        int error_number = errno;
        hold.lock();
        f.result = result;
        f.error_number = error_number;
        f.requested = false;
        f.changed.notify_all();
    }
}

// Starts the flushing thread, once.  Called with flusher->lock held.
// Returns whether it runs.
bool start_flusher(void)
{
    if (!flusher->started) {
        // The thread starts with every signal blocked, which it inherits:
        // signals are for the main thread alone, so that the handler never
        // runs while the main thread changes what it reads.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        try {
            // Never joined: it waits for work until the process ends.
            std::thread(flush_when_asked).detach();
            flusher->started = true;
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    return flusher->started;
}
#endif

// Whether the running kernel's release is at least major.minor.
bool kernel_at_least(int major, int minor)
{
    struct utsname names;
    int found_major = 0;
    int found_minor = 0;
    if (uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &found_major, &found_minor) != 2)
        return false;
    return found_major > major || (found_major == major && found_minor >= minor);
}

}  // namespace

const int plat_windows_names = 0;

long system_write(int fd, const void *data, size_t count)
{
    return write(fd, data, count);
}

long system_read(int fd, void *buffer, size_t count)
{
    for (;;) {
        long n = read(fd, buffer, count);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && make_blocking(fd))
            continue;
        return n;
    }
}

#if defined(__linux__) || defined(__FreeBSD__)
const bool system_copies_files = true;

// The refusals are the system's own: another file system, a file that is
// not regular (such as a device as the archive), a kernel without the call.
// Any other error may be the input's or the archive's (a full disk, a file
// size limit): the caller reads and writes the rest, and so meets it as a
// read or a write would.
long system_copy(int in, int out, size_t count)
{
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, count, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == ENOTSUP || errno == ENOSYS))
        return -2;
    return n;
}
#else
const bool system_copies_files = false;

long system_copy(int, int, size_t)
{
    errno = ENOSYS;
    return -2;
}
#endif

long system_read_at(int fd, int64_t position, void *buffer, size_t count)
{
    return pread(fd, buffer, count, static_cast<off_t>(position));
}

int64_t system_seek(int fd, int64_t offset, int whence)
{
    return lseek(fd, static_cast<off_t>(offset), whence);
}

int system_close(int fd)
{
    return close(fd);
}

// O_NONBLOCK keeps a FIFO from stalling the open; plat_open_read refuses it.
// The flag stays set: reads of a regular file ignore it almost everywhere,
// and system_read clears it where they do not, which saves two system calls
// per file.
int system_open_input(const char *path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int system_input_status(int fd, int *regular, int64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    *regular = S_ISREG(st.st_mode);
    *size = static_cast<int64_t>(st.st_size);
    return 1;
}

int system_seekable_size(int fd, int64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<int64_t>(st.st_size);
        return 1;
    }
    if (!S_ISBLK(st.st_mode))
        return 0;
#ifdef BLKGETSIZE64
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes > static_cast<uint64_t>(INT64_MAX))
        return 0;
    *size = static_cast<int64_t>(bytes);
    return 1;
#else
    // Elsewhere a disk's end is where a seek to its end lands.
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, here, SEEK_SET) != here)
        return 0;
    *size = static_cast<int64_t>(end);
    return 1;
#endif
}

int system_create(plat_stream *stream, const char *path)
{
    // O_NONBLOCK: a FIFO nobody reads fails at once instead of hanging.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        stream->is_regular = 1;
        stream->device = static_cast<uint64_t>(st.st_dev);
        stream->inode = static_cast<uint64_t>(st.st_ino);
    }
    return fd;
}

int plat_open_archive(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A directory opens, but every read of it fails: say so at once.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int plat_standard_input(void)
{
    return STDIN_FILENO;
}

int system_standard_output(void)
{
    return STDOUT_FILENO;
}

int plat_open_directory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    target_directory = fd;
#ifdef O_TMPFILE
    // An unnamed file is given its name by a link from its descriptor or,
    // where that needs a privilege, from /proc/self/fd/N, which does not;
    // without /proc it might never be named.
    anonymous_temporaries = access("/proc/self/fd", X_OK) == 0;
#endif
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporary_and_die;
    sigemptyset(&action.sa_mask);
    for (int sig : CLEANUP_SIGNALS)
        sigaddset(&action.sa_mask, sig);
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    return 1;
}

int plat_create_temporary(void)
{
#ifdef O_TMPFILE
    if (anonymous_temporaries) {
        int fd = openat(target_directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        // Not every file system offers unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
        anonymous_temporaries = false;
    }
#endif
    return create_visible_temporary();
}

int plat_name_temporary(int handle, const char *name, int naming)
{
    int replace = naming == PLAT_NAME_REPLACE;
    visible_temporary *slot = slot_of(handle);
    if (slot == nullptr) {
        // An unnamed file: linked straight to its name when nothing may be
        // replaced (linkat never replaces and never follows a link at the
        // name), or first to a temporary name that is then renamed.
        int done;
        if (replace) {
            done = link_anonymous_as_temporary(handle);
        } else {
            done = link_unnamed(handle, name) == 0;
            if (!done && errno == EEXIST && naming == PLAT_NAME_TRY)
                return 0;  // still unnamed and open, for the next name
        }
        int saved_errno = errno;
        if (close(handle) != 0 && done) {
            saved_errno = errno;
            forget_temporary(handle);
            if (!replace)
                unlinkat(target_directory, name, 0);
            done = 0;
        }
        errno = saved_errno;
        if (!done || !replace)
            return done;
        slot = slot_of(handle);
        return rename_temporary(slot, name, replace);
    }
    if (naming == PLAT_NAME_TRY)
        return try_visible_temporary(slot, handle, name);
    // A named temporary file: closed first, so that a failure to write its
    // last bytes is known before it takes the name.
    if (close(handle) != 0) {
        int saved_errno = errno;
        forget_temporary(handle);
        errno = saved_errno;
        return 0;
    }
    return rename_temporary(slot, name, replace);
}

void plat_discard_temporary(int handle)
{
    close(handle);
    forget_temporary(handle);
}

size_t plat_temporary_room(void)
{
    size_t room = MOST_TEMPORARIES;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return room;
    // The soft limit is often far below the hard one, which any process
    // may raise it to: nothing here uses select(), which large descriptor
    // numbers would break.
    rlim_t wanted = MOST_TEMPORARIES + RESERVED_DESCRIPTORS;
    if (limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted
                              ? wanted : limit.rlim_max;
        if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit.rlim_cur = raised.rlim_cur;
    }
    rlim_t spare = limit.rlim_cur > RESERVED_DESCRIPTORS + 1 ? limit.rlim_cur - RESERVED_DESCRIPTORS
                                                              : 1;
    if (spare < room)
        room = static_cast<size_t>(spare);
    return room;
}

int plat_begin_flush_file_system(void)
{
#ifdef __linux__
    if (whole_flush < 0)
        whole_flush = kernel_at_least(5, 8);
    if (whole_flush && flusher == nullptr)
        flusher = new (std::nothrow) background_flush;
    if (whole_flush && flusher != nullptr) {
        background_flush &f = *flusher;
        std::lock_guard<std::mutex> hold(f.lock);
        f.running = start_flusher();
        if (!f.running) {
            // No thread: the flush is made here and now.
            f.result = syncfs(target_directory) == 0 ? 1 : 0;
            f.error_number = errno;
        }
        f.requested = f.running;
        f.changed.notify_all();
        return 1;
    }
#endif
    return -1;
}

int plat_end_flush_file_system(void)
{
#ifdef __linux__
    if (flusher == nullptr)
        return -1;
    background_flush &f = *flusher;
    std::unique_lock<std::mutex> hold(f.lock);
    f.changed.wait(hold, [&f] { return !f.requested; });
    if (f.result == 0 && f.error_number == ENOSYS) {
        whole_flush = 0;
        return -1;
    }
    errno = f.error_number;
    return f.result;
#else
    return -1;
#endif
}

void plat_start_writing_back(int handle)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // A failure shows in the flush that follows.
    sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
#endif
}

int plat_flush_file(int handle)
{
#ifdef F_FULLFSYNC
    // Where fsync leaves the data in the drive's cache, this one does not.
    if (fcntl(handle, F_FULLFSYNC) == 0)
        return 1;
#endif
    return fsync(handle) == 0;
}

int plat_flush_names(void)
{
    return fsync(target_directory) == 0;
}

void plat_set_durable(int)
{
    // The names are made durable by plat_flush_names.
}

int system_input_waits(int fd)
{
    struct pollfd wanted;
    wanted.fd = fd;
    wanted.events = POLLIN;
    wanted.revents = 0;
    return poll(&wanted, 1, 0) == 0;
}

int plat_error_is_terminal(void)
{
    return isatty(STDERR_FILENO);
}

int plat_terminal_width(void)
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int plat_output_on_error_terminal(void)
{
    struct stat out;
    struct stat err;
    if (!isatty(STDOUT_FILENO) || fstat(STDOUT_FILENO, &out) != 0 ||
        fstat(STDERR_FILENO, &err) != 0)
        return 0;
    return out.st_rdev == err.st_rdev;
}

const char *plat_terminal_type(void)
{
    return std::getenv("TERM");
}

uint64_t plat_milliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void plat_init(void)
{
    // With a standard descriptor closed, the archive would be given its
    // number and every message would land inside the archive.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

// The item is opened first, and its status asked only when the open fails,
// to tell a missing item from one that cannot be read: whatever opens
// exists, so a stored file costs no status query.
int plat_open_item(const char *path, int64_t *size, int *missing)
{
    *missing = refused_by_status_query(path);
    if (*missing)
        return -1;
    int fd = open_regular_input(path, size);
    if (fd < 0) {
        int open_error = errno;
        struct stat st;
        *missing = stat(path, &st) != 0;
        errno = open_error;
    }
    return fd;
}

void plat_remove_created(const plat_stream *stream, const char *path)
{
    if (!stream->is_regular)
        return;
    // lstat, not stat: a symbolic link put in the archive's place is not the
    // file this run created, and neither is whatever it points to.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (static_cast<uint64_t>(st.st_dev) != stream->device ||
        static_cast<uint64_t>(st.st_ino) != stream->inode)
        return;
    unlink(path);
}

int plat_utf8_locale(void)
{
    if (std::setlocale(LC_CTYPE, "") == nullptr)
        return 0;
    const char *codeset = nl_langinfo(CODESET);
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

int plat_open_encoding(const char *encoding)
{
    // The empty name would stand for the locale's own character set, and a
    // suffix such as //IGNORE would let invalid bytes pass unseen.
    if (encoding[0] == '\0' || std::strchr(encoding, '/') != nullptr)
        return 0;
    if (name_converter != reinterpret_cast<iconv_t>(-1))
        iconv_close(name_converter);
    name_converter = iconv_open("UTF-8", encoding);
    return name_converter != reinterpret_cast<iconv_t>(-1);
}

int plat_convert_name(const unsigned char *name, size_t length, unsigned char *out, size_t room,
                      size_t *out_length)
{
    if (room == 0)
        return 0;
    // Each name starts from the initial shift state, and ends by returning
    // to it, which a stateful encoding may have to write.
    iconv(name_converter, nullptr, nullptr, nullptr, nullptr);
    char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(name));
    size_t in_left = length;
    char *at = reinterpret_cast<char *>(out);
    size_t out_left = room - 1;
    if (iconv(name_converter, &in, &in_left, &at, &out_left) == static_cast<size_t>(-1) ||
        iconv(name_converter, nullptr, nullptr, &at, &out_left) == static_cast<size_t>(-1))
        return 0;
    *at = '\0';
    *out_length = static_cast<size_t>(at - reinterpret_cast<char *>(out));
    return 1;
}

const char *plat_word_in_utf8(int)
{
    return nullptr;
}
