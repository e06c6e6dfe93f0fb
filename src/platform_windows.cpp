// Platform module: the calls that differ between systems, for Windows.

// SetFileInformationByHandle, used to delete the archive through a handle
// whose identity was checked, needs Windows Vista or later.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.h"
#include "platform_system.h"

namespace {

// The runtime's read and write take an unsigned int count and answer with an
// int, so one call never asks for more than this.
constexpr size_t MAX_TRANSFER = 1u << 30;

// The identity of an open file: the volume's serial number and the file's
// index on it, the Windows counterpart of a device and inode number.  Only a
// file on disk that is not a directory counts as a regular file.
bool regular_file_identity(HANDLE handle, uint64_t *volume, uint64_t *index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The directory extracted files go into, by path (Windows' runtime cannot
// create a file relative to an open directory), and a handle on it that
// refuses to share deletion, so it cannot be renamed or removed meanwhile.
std::string target_directory;
HANDLE target_handle = INVALID_HANDLE_VALUE;

// The temporary file's full path while it exists, for the console handler.
char temporary_path[MAX_PATH + 64];
volatile LONG temporary_exists = 0;
unsigned long temporary_counter = 0;
// Its handle was closed by a try at a name that was taken.
bool temporary_closed = false;

// The code page of -e, and whether names for files are UTF-8 (given by
// plat_open_encoding) rather than in the system's ANSI code page.
UINT name_code_page = 0;
bool utf8_names = false;

// The character sets known by name; any other "CPnnn" is code page nnn.
struct code_page_name {
    const char *name;
    UINT code_page;
};
const code_page_name CODE_PAGES[] = {
    {"CP437", 437},   {"CP850", 850},   {"CP852", 852},         {"CP866", 866},
    {"CP1250", 1250}, {"CP1251", 1251}, {"CP1252", 1252},       {"ISO-8859-1", 28591},
    {"ISO-8859-15", 28605}, {"SHIFT_JIS", 932}, {"CP932", 932}, {"IBM037", 37},
    {"UTF-8", 65001},
};

// Windows' tables give characters to bytes that the character sets leave
// undefined, and its code page 932 is CP932 even when SHIFT_JIS is asked
// for.  Names must read the same on every system, so these bytes are
// refused and SHIFT_JIS reads as the character set defines it.
struct undefined_bytes {
    UINT code_page;
    const char *bytes;
};
const undefined_bytes UNDEFINED_BYTES[] = {
    {1250, "\x81\x83\x88\x90\x98"},
    {1251, "\x98"},
    {1252, "\x81\x8d\x8f\x90\x9d"},
};
bool strict_shift_jis = false;
// SHIFT_JIS's own characters where CP932 has others.
struct shift_jis_character {
    unsigned code;
    wchar_t character;
};
const shift_jis_character SHIFT_JIS_OWN[] = {
    {0x5C, 0x00A5},   {0x7E, 0x203E},   {0x8160, 0x301C}, {0x8161, 0x2016},
    {0x817C, 0x2212}, {0x8191, 0x00A2}, {0x8192, 0x00A3}, {0x81CA, 0x00AC},
};

// Whether a name is given by a move that returns only once it is on disk.
bool write_through = false;

// The C library's number for the last Windows error, for the messages.
int errno_from_windows(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

// Ctrl+C and the like: the temporary file is marked for deletion (it was
// opened sharing deletion), which happens when the process ends.
BOOL WINAPI remove_temporary_on_break(DWORD)
{
    if (temporary_exists)
        DeleteFileA(temporary_path);
    return FALSE;
}

std::string path_in_target(const char *name)
{
    return target_directory + "\\" + name;
}

// Text in `code_page` as UTF-16, for the wide-character calls; empty when
// it cannot be converted.
std::wstring wide_text(const char *text, UINT code_page)
{
    int length = static_cast<int>(std::strlen(text));
    if (length == 0)
        return std::wstring();
    int count = MultiByteToWideChar(code_page, 0, text, length, nullptr, 0);
    if (count <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(code_page, 0, text, length, &wide[0], count);
    return wide;
}

bool same_name(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

bool shift_jis_lead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Whether a name that code page 932 has read, one UTF-16 unit a character,
// is valid as the character set asked for defines it; SHIFT_JIS's own
// characters replace CP932's.  Neither defines 0x80 alone; SHIFT_JIS has
// no NEC or IBM extensions (lead bytes 0x87, 0xED, 0xEE, 0xFA to 0xFC) and
// no user-defined rows (0xF0 to 0xF9).
bool code_page_932_valid(const unsigned char *name, size_t length, wchar_t *wide, int count)
{
    int k = 0;
    for (size_t i = 0; i < length; ++k) {
        if (k >= count)
            return false;
        unsigned code = name[i];
        if (shift_jis_lead(name[i]) && i + 1 < length) {
            if (strict_shift_jis && (code == 0x87 || code == 0xED || code == 0xEE || code >= 0xF0))
                return false;
            code = code << 8 | name[i + 1];
            i += 2;
        } else {
            if (code == 0x80)
                return false;
            ++i;
        }
        for (const shift_jis_character &c : SHIFT_JIS_OWN) {
            if (strict_shift_jis && c.code == code)
                wide[k] = c.character;
        }
    }
    return k == count;
}

// The code page of a character set's name, or 0.
UINT code_page_of(const char *encoding)
{
    for (const code_page_name &c : CODE_PAGES) {
        if (same_name(encoding, c.name))
            return c.code_page;
    }
    if ((encoding[0] != 'C' && encoding[0] != 'c') || (encoding[1] != 'P' && encoding[1] != 'p'))
        return 0;
    UINT number = 0;
    const char *p = encoding + 2;
    for (; *p >= '0' && *p <= '9' && number < 100000; ++p)
        number = number * 10 + static_cast<UINT>(*p - '0');
    return *p == '\0' && p != encoding + 2 ? number : 0;
}

bool real_directory(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Gives the closed temporary file its name, in Unicode when names are
// UTF-8, but never over a directory.  Stores the attributes of what had
// the name before, and returns whether the move was made.
BOOL move_temporary(const char *name, int replace, DWORD *attributes)
{
    DWORD flags = (replace ? MOVEFILE_REPLACE_EXISTING : 0) |
                  (write_through ? MOVEFILE_WRITE_THROUGH : 0);
    if (!utf8_names) {
        std::string final_path = path_in_target(name);
        *attributes = GetFileAttributesA(final_path.c_str());
        if (real_directory(*attributes))
            return FALSE;
        return MoveFileExA(temporary_path, final_path.c_str(), flags);
    }
    std::wstring wide_name = wide_text(name, CP_UTF8);
    std::wstring final_path = wide_text(target_directory.c_str(), CP_ACP) + L"\\" + wide_name;
    *attributes = GetFileAttributesW(final_path.c_str());
    if (real_directory(*attributes))
        return FALSE;
    if (wide_name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    return MoveFileExW(wide_text(temporary_path, CP_ACP).c_str(), final_path.c_str(), flags);
}

}  // namespace

const int plat_windows_names = 1;

// The runtime's own reading of the command line into UTF-16 words, as
// wmain would have them; msvcrt.dll has it, no header declares it.
extern "C" int __wgetmainargs(int *count, wchar_t ***words, wchar_t ***environment,
                              int expand_wildcards, int *startup_information);

// Keeps the runtime from expanding wildcards in the argument words before
// main sees them: an item holding ? or * is reported missing, never matched.
extern "C" int _dowildcard;
int _dowildcard = 0;

long system_write(int fd, const void *data, size_t count)
{
    return _write(fd, data, static_cast<unsigned>(count < MAX_TRANSFER ? count : MAX_TRANSFER));
}

long system_read(int fd, void *buffer, size_t count)
{
    return _read(fd, buffer, static_cast<unsigned>(count < MAX_TRANSFER ? count : MAX_TRANSFER));
}

// Files are copied by reading and writing them.
const bool system_copies_files = false;

long system_copy(int, int, size_t)
{
    errno = ENOSYS;
    return -2;
}

// The runtime has no positioned read: the position is moved there and back.
long system_read_at(int fd, int64_t position, void *buffer, size_t count)
{
    int64_t here = _lseeki64(fd, 0, SEEK_CUR);
    if (here < 0 || _lseeki64(fd, position, SEEK_SET) < 0)
        return -1;
    long n = system_read(fd, buffer, count);
    int saved = errno;
    if (_lseeki64(fd, here, SEEK_SET) < 0)
        return -1;
    errno = saved;
    return n;
}

int64_t system_seek(int fd, int64_t offset, int whence)
{
    return _lseeki64(fd, offset, whence);
}

int system_close(int fd)
{
    return _close(fd);
}

// Binary mode: every byte is stored as it is.  Opening a directory fails
// here already (EACCES); a device such as NUL or CON opens, and is refused
// by plat_open_read like a directory.
int system_open_input(const char *path)
{
    return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int system_input_status(int fd, int *regular, int64_t *size)
{
    struct _stati64 st;
    if (_fstati64(fd, &st) != 0)
        return 0;
    *regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    *size = static_cast<int64_t>(st.st_size);
    return 1;
}

int system_seekable_size(int fd, int64_t *size)
{
    // A disk opened as \\.\A: tells no size through the C library; only
    // regular files are taken here.
    int regular = 0;
    return system_input_status(fd, &regular, size) && regular;
}

int system_create(plat_stream *stream, const char *path)
{
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return -1;
    uint64_t volume = 0;
    uint64_t index = 0;
    if (regular_file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &volume, &index)) {
        stream->is_regular = 1;
        stream->device = volume;
        stream->inode = index;
    }
    return fd;
}

int plat_open_archive(const char *path)
{
    // Opening a directory fails here already, with EACCES.
    return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int plat_standard_input(void)
{
    // Standard input starts in text mode, which would turn CR LF into LF
    // and stop at the first 0x1A.
    _setmode(0, _O_BINARY);
    return 0;
}

int system_standard_output(void)
{
    // Data written by -p are bytes, not text: no LF becomes CR LF.
    _setmode(1, _O_BINARY);
    return 1;
}

int plat_open_directory(const char *path)
{
    HANDLE handle = CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_windows(GetLastError());
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        errno = ENOTDIR;
        return 0;
    }
    target_handle = handle;
    target_directory = path;
    SetConsoleCtrlHandler(remove_temporary_on_break, TRUE);
    return 1;
}

int plat_create_temporary(void)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(temporary_path, sizeof temporary_path, "%s\\.untessel-%lu-%lu.tmp",
                      target_directory.c_str(), static_cast<unsigned long>(GetCurrentProcessId()),
                      ++temporary_counter);
        if (target_directory.size() + 40 > MAX_PATH) {
            errno = ENAMETOOLONG;
            return -1;
        }
        HANDLE handle = CreateFileA(temporary_path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            errno = errno_from_windows(error);
            return -1;
        }
        InterlockedExchange(&temporary_exists, 1);
        temporary_closed = false;
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileA(temporary_path);
            InterlockedExchange(&temporary_exists, 0);
            errno = EIO;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int plat_name_temporary(int handle, const char *name, int naming)
{
    // Closed first, so that a failure to write its last bytes is known
    // before it takes the name; a try at another name finds it closed.
    if (!temporary_closed && _close(handle) != 0) {
        int saved = errno;
        DeleteFileA(temporary_path);
        InterlockedExchange(&temporary_exists, 0);
        errno = saved;
        return 0;
    }
    temporary_closed = true;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    BOOL done = move_temporary(name, naming == PLAT_NAME_REPLACE, &attributes);
    if (!done && real_directory(attributes)) {
        // Never replaced, and never to be reported as anything else.
        errno = naming == PLAT_NAME_REPLACE ? EISDIR : EEXIST;
    } else if (!done) {
        errno = errno_from_windows(GetLastError());
    }
    if (!done && naming == PLAT_NAME_TRY && errno == EEXIST)
        return 0;  // the temporary file stays, for the next name
    if (!done)
        DeleteFileA(temporary_path);
    InterlockedExchange(&temporary_exists, 0);
    return done ? 1 : 0;
}

void plat_discard_temporary(int handle)
{
    if (!temporary_closed)
        _close(handle);
    DeleteFileA(temporary_path);
    InterlockedExchange(&temporary_exists, 0);
}

size_t plat_temporary_room(void)
{
    // The console handler knows one temporary file: each is flushed and
    // named before the next is made.
    return 1;
}

int plat_begin_flush_file_system(void)
{
    return -1;
}

int plat_end_flush_file_system(void)
{
    return -1;
}

void plat_start_writing_back(int)
{
    // Each file is flushed as soon as it is complete.
}

int plat_flush_file(int handle)
{
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(handle))))
        return 1;
    errno = errno_from_windows(GetLastError());
    return 0;
}

int plat_flush_names(void)
{
    // Each name was given by a write-through move.
    return 1;
}

void plat_set_durable(int durable)
{
    write_through = durable != 0;
}

int system_input_waits(int)
{
    // No batch waits for its names here, so nothing is to be done before
    // a read waits.
    return 0;
}

int plat_error_is_terminal(void)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? 1 : 0;
}

int plat_terminal_width(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int plat_output_on_error_terminal(void)
{
    // A process has one console at most.
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && plat_error_is_terminal();
}

const char *plat_terminal_type(void)
{
    return std::getenv("TERM");
}

uint64_t plat_milliseconds(void)
{
    return GetTickCount64();
}

void plat_init(void)
{
    // Windows has no signal for a file size limit or a vanished reader: both
    // show as failed writes already.  Standard error stays in text mode, so
    // its lines end in CR LF as usual there.
}

// The runtime's status query and its open do not agree on every path: a
// path longer than MAX_PATH, for one, opens under Wine but is not found.
// What the query does not find is a missing item, so here it is asked
// before the open.
int plat_open_item(const char *path, int64_t *size, int *missing)
{
    struct _stati64 st;
    *missing = refused_by_status_query(path) || _stati64(path, &st) != 0;
    if (*missing)
        return -1;
    return open_regular_input(path, size);
}

void plat_remove_created(const plat_stream *stream, const char *path)
{
    if (!stream->is_regular)
        return;
    // Windows has no inode, but the volume serial number and the file index
    // identify a file just as well.  The path is opened without following a
    // reparse point (a symbolic link or junction put in the archive's place
    // is not the file this run created), the identity is checked on that
    // handle, and the deletion is asked for through the same handle, so no
    // other file can take the path's place between the check and the delete.
    HANDLE handle = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    uint64_t volume = 0;
    uint64_t index = 0;
    if (regular_file_identity(handle, &volume, &index) &&
        volume == stream->device && index == stream->inode) {
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(handle);
}

int plat_utf8_locale(void)
{
    // The console shows text in its own code page: names stay escaped.
    return 0;
}

int plat_open_encoding(const char *encoding)
{
    UINT code_page = code_page_of(encoding);
    if (code_page == 0 || !IsValidCodePage(code_page))
        return 0;
    name_code_page = code_page;
    strict_shift_jis = same_name(encoding, "SHIFT_JIS");
    utf8_names = true;
    return 1;
}

int plat_convert_name(const unsigned char *name, size_t length, unsigned char *out, size_t room,
                      size_t *out_length)
{
    if (room == 0 || length > 0x10000)
        return 0;
    *out_length = 0;
    out[0] = '\0';
    if (length == 0)
        return 1;
    // No character takes less than one byte, so the UTF-16 form has at
    // most as many units as the name has bytes.
    std::wstring wide(length, L'\0');
    const char *bytes = reinterpret_cast<const char *>(name);
    int count = MultiByteToWideChar(name_code_page, MB_ERR_INVALID_CHARS, bytes,
                                    static_cast<int>(length), &wide[0], static_cast<int>(length));
    if (count == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        count = MultiByteToWideChar(name_code_page, 0, bytes, static_cast<int>(length), &wide[0],
                                    static_cast<int>(length));
    if (count <= 0)
        return 0;
    for (const undefined_bytes &u : UNDEFINED_BYTES) {
        for (size_t i = 0; u.code_page == name_code_page && i < length; ++i) {
            if (name[i] != 0 && std::strchr(u.bytes, name[i]) != nullptr)
                return 0;
        }
    }
    if (name_code_page == 932 && !code_page_932_valid(name, length, &wide[0], count))
        return 0;
    int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), count,
                                      reinterpret_cast<char *>(out), static_cast<int>(room - 1),
                                      nullptr, nullptr);
    if (written <= 0)
        return 0;
    out[written] = '\0';
    *out_length = static_cast<size_t>(written);
    return 1;
}

const char *plat_word_in_utf8(int index)
{
    static int count = -1;
    static wchar_t **words = nullptr;
    if (count < 0) {
        wchar_t **environment = nullptr;
        int startup_information = 0;
        if (__wgetmainargs(&count, &words, &environment, 0, &startup_information) != 0)
            count = 0;
    }
    if (index < 0 || index >= count)
        return nullptr;
    int size = WideCharToMultiByte(CP_UTF8, 0, words[index], -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return nullptr;
    char *word = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (word == nullptr)
        return nullptr;
    WideCharToMultiByte(CP_UTF8, 0, words[index], -1, word, size, nullptr, nullptr);
    return word;
}
