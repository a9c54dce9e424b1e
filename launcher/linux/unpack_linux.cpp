// Unpacking on Linux: every directory and file made relative to the run
// directory's descriptor, each level opened without following links, each
// file created exclusively, so nothing planted in a shared folder is
// followed or reused.
#include "launcher/linux/linux_launcher.h"

#include "common/fatal.h"
#include "launcher/cache_record.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

wchar_t linux_main_module[WIDE_PATH_CAPACITY];
CacheRecordWriter* linux_unpack_record;

// Writes go out in pieces of this size: large enough that the system calls
// cost little next to the copying.
enum { UNPACK_PIECE = 1 << 20 };

// The directory the last entry went into, kept open: a sorted payload
// writes the files of one directory one after the other.
static char unpack_open_path[PAYLOAD_NAME_CAPACITY * 3];
static int unpack_open_fd = -1;

static void unpack_refuse_name(const char* name)
{
    fatal_print(stdout, "Error, the attached data names '%s', which does not lie inside the run directory.\n", name);
    linux_exit(2);
}

// The name as levels split by '/'; every level must be a plain name.
static void unpack_check_levels(const char* name)
{
    const char* start = name;
    for (;;) {
        const char* end = strchr(start, '/');
        size_t length = end == nullptr ? strlen(start) : (size_t)(end - start);
        if (length == 0 || (length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.'))
            unpack_refuse_name(name);
        if (end == nullptr)
            return;
        start = end + 1;
    }
}

// A population of the cache that cannot write gives up quietly (the run
// then unpacks into a per-run directory); a per-run unpacking ends the run.
static bool unpack_fail(const char* message, const char* name, int error)
{
    if (linux_unpack_record != nullptr)
        return false;
    fatal_print(stderr, message, name, error, strerror(error));
    linux_exit(2);
}

#define UNPACK_OPEN_FAILED "Error, failed to open '%s' for writing ([Error %d] %s).\n"
#define UNPACK_WRITE_FAILED "Error, failed to write '%s' ([Error %d] %s).\n"

// The descriptor of the directory that holds the file name (its levels
// before the last), made where missing; the run directory's for none; -1
// when a population cannot make it.
static int unpack_directory_for(char* name, const char** leaf)
{
    char* slash = strrchr(name, '/');
    if (slash == nullptr) {
        *leaf = name;
        return linux_run_fd;
    }
    *slash = 0;
    *leaf = slash + 1;
    if (unpack_open_fd >= 0 && strcmp(unpack_open_path, name) == 0) {
        *slash = '/';
        return unpack_open_fd;
    }
    if (unpack_open_fd >= 0)
        close(unpack_open_fd);
    unpack_open_fd = -1;
    int fd = linux_run_fd;
    char* level = name;
    for (;;) {
        char* end = strchr(level, '/');
        if (end != nullptr)
            *end = 0;
        if (mkdirat(fd, level, 0700) != 0 && errno != EEXIST) {
            int error = errno;
            if (fd != linux_run_fd)
                close(fd);
            if (end != nullptr)
                *end = '/';
            *slash = '/';
            unpack_fail(UNPACK_OPEN_FAILED, name, error);
            return -1;
        }
        int next = openat(fd, level, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        if (fd != linux_run_fd)
            close(fd);
        if (end != nullptr)
            *end = '/';
        if (next < 0) {
            *slash = '/';
            unpack_fail(UNPACK_OPEN_FAILED, name, error);
            return -1;
        }
        fd = next;
        if (end == nullptr)
            break;
        level = end + 1;
    }
    strcpy(unpack_open_path, name);
    unpack_open_fd = fd;
    *slash = '/';
    return fd;
}

static bool unpack_write_all(int fd, const unsigned char* data, size_t size, const char* name)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unpack_fail(UNPACK_WRITE_FAILED, name, n < 0 ? errno : ENOSPC);
        data += n;
        size -= (size_t)n;
    }
    return true;
}

static void unpack_main_module(const char* name)
{
    wchar_t wide[PAYLOAD_NAME_CAPACITY];
    if (!linux_wide_from_utf8(wide, PAYLOAD_NAME_CAPACITY, name))
        unpack_refuse_name(name);
    wide_copy(linux_main_module, WIDE_PATH_CAPACITY, linux_run_directory);
    wide_append_unit(linux_main_module, WIDE_PATH_CAPACITY, L'\\');
    wide_append(linux_main_module, WIDE_PATH_CAPACITY, wide);
}

// The name read from the payload as UTF-8 with slashes.
static void unpack_name_text(char* out, size_t capacity, const wchar_t* name)
{
    linux_path_from_wide(out, capacity, name);
    unpack_check_levels(out);
}

// The record's own name at the top of a cache directory.
static bool unpack_is_record_name(const wchar_t* name)
{
    const wchar_t* record = CACHE_RECORD_NAME;
    size_t i = 0;
    for (; name[i] != 0 && record[i] != 0; i++)
        if (name[i] != record[i])
            return false;
    return name[i] == record[i];
}

static void unpack_close_directory(void)
{
    if (unpack_open_fd >= 0)
        close(unpack_open_fd);
    unpack_open_fd = -1;
}

bool linux_unpack_payload(void)
{
    unpack_close_directory();
    unsigned char* piece = (unsigned char*)malloc(UNPACK_PIECE);
    if (piece == nullptr)
        fatal_exit("Error, couldn't allocate memory.");
    wchar_t name[PAYLOAD_NAME_CAPACITY];
    char text[PAYLOAD_NAME_CAPACITY * 3];
    bool first = true;
    while (read_entry_name(name)) {
        uint64_t size = read_entry_size();
        uint64_t entry_size = size;
        if (linux_unpack_record != nullptr && unpack_is_record_name(name)) {
            unpack_close_directory();
            free(piece);
            return false;
        }
        unpack_name_text(text, sizeof text, name);
        const char* leaf = nullptr;
        int directory = unpack_directory_for(text, &leaf);
        // 0700: the directory is the owner's alone, and a program or a
        // helper it starts may be any of the files.
        int fd = directory < 0 ? -1 : openat(directory, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        bool fine = fd >= 0 || (directory >= 0 && unpack_fail(UNPACK_OPEN_FAILED, text, errno));
        while (fine && size > 0) {
            size_t n = size < (uint64_t)UNPACK_PIECE ? (size_t)size : (size_t)UNPACK_PIECE;
            read_payload_exact(piece, n);
            fine = unpack_write_all(fd, piece, n, text);
            size -= n;
        }
        if (fd >= 0 && close(fd) != 0 && fine)
            fine = unpack_fail(UNPACK_WRITE_FAILED, text, errno);
        if (!fine) {
            unpack_close_directory();
            free(piece);
            return false;
        }
        if (first)
            unpack_main_module(text);
        first = false;
        if (linux_unpack_record != nullptr) {
            uint16_t units[PAYLOAD_NAME_CAPACITY];
            size_t count = 0;
            for (; name[count] != 0; count++)
                units[count] = (uint16_t)name[count];
            cache_record_add(linux_unpack_record, units, count, entry_size);
        }
        linux_signals_check_pending();
    }
    if (first)
        fatal_exit("Error, the attached data holds no entry to run.");
    unpack_close_directory();
    free(piece);
    finish_payload();
    close_payload();
    return true;
}

void linux_find_main_module(void)
{
    wchar_t name[PAYLOAD_NAME_CAPACITY];
    char text[PAYLOAD_NAME_CAPACITY * 3];
    if (!read_entry_name(name))
        fatal_exit("Error, the attached data holds no entry to run.");
    unpack_name_text(text, sizeof text, name);
    unpack_main_module(text);
}
