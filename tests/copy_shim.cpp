// Preloaded into tessel by the tests to watch and disturb its copies:
//  - every copy_file_range call appends the final component of its input's
//    path and a newline to the file named by TESSEL_COPY_LOG, if set;
//  - TESSEL_COPY_REFUSE=EXDEV (or EINVAL, EOPNOTSUPP, ENOSYS) makes every
//    copy_file_range call fail with that error, copying nothing;
//  - a file whose path contains ".resize-at-P-to-N" is resized to N bytes
//    when a read or a copy reaches byte P: a call that would cross P ends
//    there, and the next one finds the file cut or extended (with the bytes
//    (i * 13 + i / 251) & 0xFF at each offset i), as if another process had
//    changed it at that moment, whichever way tessel reads.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool resized = false;

// The descriptor's path, as the system keeps it; false when unknown.
bool path_of(int fd, char *path, size_t size)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, size - 1);
    if (length < 0)
        return false;
    path[length] = '\0';
    return true;
}

unsigned char pattern_byte(long long i)
{
    return static_cast<unsigned char>((i * 13 + i / 251) & 0xFF);
}

void resize(const char *path, long long size)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        std::abort();
    off_t end = lseek(fd, 0, SEEK_END);
    if (size <= end) {
        if (ftruncate(fd, size) != 0)
            std::abort();
    }
    for (long long i = end; i < size; ++i) {
        unsigned char byte = pattern_byte(i);
        if (pwrite(fd, &byte, 1, i) != 1)
            std::abort();
    }
    close(fd);
}

// How much of a call of `count` bytes at the descriptor's position may go
// ahead: up to the resizing point, or all of it once that is passed (the
// file is resized first by the call that starts there).
size_t before_resize(int fd, size_t count)
{
    char path[PATH_MAX];
    if (resized || !path_of(fd, path, sizeof path))
        return count;
    const char *mark = std::strstr(path, ".resize-at-");
    long long at = 0;
    long long size = 0;
    if (mark == nullptr || std::sscanf(mark, ".resize-at-%lld-to-%lld", &at, &size) != 2)
        return count;
    long long position = lseek(fd, 0, SEEK_CUR);
    if (position < at)
        return static_cast<size_t>(at - position) < count ?
            static_cast<size_t>(at - position) : count;
    resize(path, size);
    resized = true;
    return count;
}

void log_copy(int fd_in)
{
    const char *log = std::getenv("TESSEL_COPY_LOG");
    char path[PATH_MAX];
    if (log == nullptr || !path_of(fd_in, path, sizeof path))
        return;
    const char *slash = std::strrchr(path, '/');
    FILE *f = std::fopen(log, "a");
    if (f == nullptr)
        std::abort();
    std::fprintf(f, "%s\n", slash != nullptr ? slash + 1 : path);
    std::fclose(f);
}

int refusal(void)
{
    const char *name = std::getenv("TESSEL_COPY_REFUSE");
    if (name == nullptr || *name == '\0')
        return 0;
    if (std::strcmp(name, "EXDEV") == 0)
        return EXDEV;
    if (std::strcmp(name, "EINVAL") == 0)
        return EINVAL;
    if (std::strcmp(name, "EOPNOTSUPP") == 0)
        return EOPNOTSUPP;
    if (std::strcmp(name, "ENOSYS") == 0)
        return ENOSYS;
    std::abort();
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    using read_fn = ssize_t (*)(int, void *, size_t);
    static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    return real(fd, buffer, before_resize(fd, count));
}

extern "C" ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out,
                                   size_t count, unsigned int flags)
{
    using copy_fn = ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned int);
    static copy_fn real = reinterpret_cast<copy_fn>(dlsym(RTLD_NEXT, "copy_file_range"));
    log_copy(fd_in);
    if (int error = refusal()) {
        errno = error;
        return -1;
    }
    return real(fd_in, off_in, fd_out, off_out, before_resize(fd_in, count), flags);
}
