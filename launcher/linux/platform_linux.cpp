// The platform under the portable core on Linux: the environment in UTF-8,
// the template expander's six calls, the system error end and the text
// conversions of paths.
#include "launcher/linux/linux_launcher.h"

#include "common/env.h"
#include "common/fatal.h"
#include "templates/template_platform.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void linux_exit(int status)
{
    fatal_run_exit_hook();
    exit(status);
}

void linux_fatal_errno(const char* message, int error)
{
    fatal_print(stderr, "%s ([Error %d] %s)\n", message, error, strerror(error));
    linux_exit(2);
}

void fatal_system_error(const char* message, uint32_t code)
{
    linux_fatal_errno(message, (int)code);
}

bool linux_wide_from_utf8(wchar_t* out, size_t capacity, const char* text)
{
    size_t end = 0;
    const unsigned char* p = (const unsigned char*)text;
    while (*p != 0) {
        uint32_t c = *p;
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0)
            return false;
        if (more > 0)
            c &= 0x3F >> more;
        p++;
        for (int i = 0; i < more; i++, p++) {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (*p & 0x3F);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return false;
        size_t units = c >= 0x10000 ? 2 : 1;
        if (end + units >= capacity)
            return false;
        if (units == 2) {
            out[end++] = (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
            out[end++] = (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[end++] = (wchar_t)c;
        }
    }
    if (capacity == 0)
        return false;
    out[end] = 0;
    return true;
}

void linux_path_from_wide(char* out, size_t capacity, const wchar_t* path)
{
    wide_to_utf8(out, capacity, path);
    for (char* p = out; *p != 0; p++)
        if (*p == '\\')
            *p = '/';
}

// A system path as a launcher path: slashes become the backslashes the
// portable core splits at. A backslash of its own could not come back, and
// text that is no UTF-8 has no UTF-16 form: both end the run, naming what.
static bool platform_path_to_wide(wchar_t* out, size_t capacity, const char* path, const char* what)
{
    if (strchr(path, '\\') != nullptr) {
        fatal_print(stderr, "Error, %s '%s' holds a backslash, which the launcher cannot use in a path.\n", what,
                    path);
        linux_exit(2);
    }
    if (!linux_wide_from_utf8(out, capacity, path))
        return false;
    for (wchar_t* p = out; *p != 0; p++)
        if (*p == L'/')
            *p = L'\\';
    return true;
}

// The environment: values are UTF-8 text, held as UTF-16 units.
wchar_t* env_get(const char* name)
{
    const char* value = getenv(name);
    if (value == nullptr || *value == 0)
        return nullptr;
    size_t capacity = strlen(value) + 1;
    wchar_t* wide = (wchar_t*)malloc(capacity * sizeof(wchar_t));
    if (wide == nullptr)
        abort();
    if (!linux_wide_from_utf8(wide, capacity, value)) {
        free(wide);
        return nullptr;
    }
    return wide;
}

void env_set(const char* name, const wchar_t* value)
{
    char text[WIDE_ENV_VALUE_CAPACITY * 3 + 1];
    wide_to_utf8(text, sizeof text, value);
    setenv(name, text, 1);
}

void env_unset(const char* name)
{
    unsetenv(name);
}

static wchar_t temp_override[WIDE_PATH_CAPACITY];

void linux_temp_override(const wchar_t* folder)
{
    wide_copy(temp_override, WIDE_PATH_CAPACITY, folder);
}

void linux_temp_folder(wchar_t* out, size_t capacity)
{
    const char* tmpdir = getenv("TMPDIR");
    // Only a full path: a relative one would put the run below the
    // current directory.
    if (tmpdir == nullptr || tmpdir[0] != '/')
        tmpdir = "/tmp";
    if (!platform_path_to_wide(out, capacity, tmpdir, "the folder for temporary files (TMPDIR)"))
        out[0] = 0;
}

void template_platform_temp_path(wchar_t* out, uint32_t room)
{
    if (room == 0)
        return;
    if (temp_override[0] != 0) {
        if (wide_length(temp_override) + 1 <= room)
            wide_copy(out, room, temp_override);
        else
            out[0] = 0;
        return;
    }
    linux_temp_folder(out, room);
}

bool template_platform_program_path(wchar_t* out, uint32_t room)
{
    char path[WIDE_EXE_PATH_CAPACITY * 3];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || (size_t)n >= sizeof path - 1)
        return false;
    path[n] = 0;
    return platform_path_to_wide(out, room, path, "the launcher's own path");
}

static const char* platform_home(void)
{
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    struct passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/' ? entry->pw_dir : nullptr;
}

// {HOME} is $HOME (else the user's entry in the password database);
// {CACHE_DIR} is $XDG_CACHE_HOME when it is a full path, else ~/.cache.
bool template_platform_folder_path(int folder, wchar_t* out)
{
    const char* home = platform_home();
    char path[TEMPLATE_FOLDER_CAPACITY * 3 + 16];
    if (folder == TEMPLATE_FOLDER_PROFILE) {
        if (home == nullptr)
            return false;
        return platform_path_to_wide(out, TEMPLATE_FOLDER_CAPACITY, home, "the home folder (HOME)");
    }
    const char* cache = getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/')
        return platform_path_to_wide(out, TEMPLATE_FOLDER_CAPACITY, cache, "the cache folder (XDG_CACHE_HOME)");
    if (home == nullptr || strlen(home) + sizeof "/.cache" > sizeof path)
        return false;
    strcpy(path, home);
    strcat(path, "/.cache");
    return platform_path_to_wide(out, TEMPLATE_FOLDER_CAPACITY, path, "the home folder (HOME)");
}

void template_platform_performance_counter(int64_t* counter)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

uint32_t template_platform_process_id(void)
{
    return (uint32_t)getpid();
}

int64_t template_platform_system_time(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ((int64_t)now.tv_sec + 11644473600LL) * 10000000 + now.tv_nsec / 100;
}
