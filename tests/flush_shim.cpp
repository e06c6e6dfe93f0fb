// Preloaded into untessel by the tests to make flushing to disk fail, or
// take its time, as FLUSH_SHIM in the environment says, in words joined
// by commas:
//   fail          every syncfs and fsync fails with EIO, as when the disk
//                 cannot write back what the cache holds;
//   fail-after-N  the first N of them succeed, every later one fails;
//   no-syncfs     syncfs fails with ENOSYS, as on a system without it, so
//                 each file is flushed with fsync;
//   slow-MS       each syncfs and fsync waits MS milliseconds first, so
//                 that a signal can arrive while a batch is being flushed,
//                 or a run lasts long enough to show its progress.
// With FLUSH_SHIM_LOG set to a path, the name of every call made is
// appended there, one per line.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

unsigned long calls = 0;

void log_call(const char *name)
{
    const char *path = std::getenv("FLUSH_SHIM_LOG");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, name, std::strlen(name)) < 0 || write(fd, "\n", 1) < 0) {
        // The log is for counting; a lost line shows as a wrong count.
    }
    close(fd);
}

// The number after `word` in FLUSH_SHIM ("fail-after-" gives N for
// "fail-after-N"), or -1 when the word is not there.
long setting(const char *word)
{
    const char *words = std::getenv("FLUSH_SHIM");
    size_t length = std::strlen(word);
    for (const char *p = words; p != nullptr && *p != '\0';) {
        if (std::strncmp(p, word, length) == 0)
            return std::strtol(p + length, nullptr, 10);
        p = std::strchr(p, ',');
        if (p != nullptr)
            ++p;
    }
    return -1;
}

// Whether this call is to fail, as FLUSH_SHIM says, with its errno.
bool failing(bool whole_file_system, int *error_number)
{
    ++calls;
    long pause_ms = setting("slow-");
    if (pause_ms > 0) {
        struct timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000000};
        nanosleep(&pause, nullptr);
    }
    *error_number = ENOSYS;
    if (whole_file_system && setting("no-syncfs") >= 0)
        return true;
    *error_number = EIO;
    long after = setting("fail-after-");
    return setting("fail") >= 0 && (after < 0 || static_cast<long>(calls) > after);
}

template <typename Function>
Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int syncfs(int fd)
{
    log_call("syncfs");
    int error_number = 0;
    if (failing(true, &error_number)) {
        errno = error_number;
        return -1;
    }
    return real<int (*)(int)>("syncfs")(fd);
}

extern "C" int fsync(int fd)
{
    log_call("fsync");
    int error_number = 0;
    if (failing(false, &error_number)) {
        errno = error_number;
        return -1;
    }
    return real<int (*)(int)>("fsync")(fd);
}
