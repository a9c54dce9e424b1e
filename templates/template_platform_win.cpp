// The template expander's platform calls on Windows.
#include "templates/template_platform.h"

#include "common/molber_windows.h"
#include "common/shell_calls.h"

#include <shlobj.h>

#include <wchar.h>

// GetTempPathW gives nothing for a TEMP longer than MAX_PATH, although
// every later path call takes long paths (the launcher is longPathAware).
// Past that length the folder is read the way GetTempPathW reads it: the
// first of TMP, TEMP and USERPROFILE that is set, in full form, else the
// Windows directory; with one backslash at the end. Below that length
// GetTempPathW's own answer stands, so every short TEMP gives what it gave.
static bool template_long_temp_from(const wchar_t* name, wchar_t* out, uint32_t room)
{
    static wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    if (n == 0 || n >= 32768)
        return false;
    DWORD full = GetFullPathNameW(value, room, out, nullptr);
    // The backslash needs a unit of its own.
    if (full == 0 || (uint64_t)full + 2 > room) {
        out[0] = 0;
        return true;
    }
    if (out[full - 1] != L'\\') {
        out[full] = L'\\';
        out[full + 1] = 0;
    }
    return true;
}

static void template_long_temp_path(wchar_t* out, uint32_t room)
{
    static const wchar_t* const names[] = {L"TMP", L"TEMP", L"USERPROFILE"};
    for (const wchar_t* name : names) {
        if (template_long_temp_from(name, out, room))
            return;
    }
    UINT n = GetWindowsDirectoryW(out, room);
    if (n == 0 || (uint64_t)n + 2 > room) {
        out[0] = 0;
        return;
    }
    if (out[n - 1] != L'\\') {
        out[n] = L'\\';
        out[n + 1] = 0;
    }
}

void template_platform_temp_path(wchar_t* out, uint32_t room)
{
    if (room == 0)
        return;
    out[0] = 0;
    DWORD n = GetTempPathW(room, out);
    if (n != 0 && n < room)
        return;
    SetLastError(NO_ERROR);
    out[0] = 0;
    template_long_temp_path(out, room);
}

bool template_platform_program_path(wchar_t* out, uint32_t room)
{
    // A path that does not fit comes back cut, with the room (or one less)
    // as its length.
    DWORD n = GetModuleFileNameW(nullptr, out, room);
    return n != 0 && (uint64_t)n + 1 < room;
}

// The system sets LOCALAPPDATA and USERPROFILE at log-on from the folders
// the shell reports. The shell's own call loads shell32 and with it user32,
// gdi32 and more (about 130 ms of a start under Wine), so the variable is
// taken as it stands when it names an existing directory below the profile,
// with no "." or ".." level; otherwise the shell is asked.
static bool local_appdata_from_environment(wchar_t* out)
{
    wchar_t profile[TEMPLATE_FOLDER_CAPACITY];
    wchar_t local[TEMPLATE_FOLDER_CAPACITY];
    DWORD profile_length = GetEnvironmentVariableW(L"USERPROFILE", profile, TEMPLATE_FOLDER_CAPACITY);
    DWORD local_length = GetEnvironmentVariableW(L"LOCALAPPDATA", local, TEMPLATE_FOLDER_CAPACITY);
    if (profile_length < 3 || profile_length >= TEMPLATE_FOLDER_CAPACITY || local_length >= TEMPLATE_FOLDER_CAPACITY)
        return false;
    while (profile_length > 0 && profile[profile_length - 1] == L'\\')
        profile[--profile_length] = 0;
    if (local_length <= profile_length + 1 || _wcsnicmp(local, profile, profile_length) != 0 ||
        local[profile_length] != L'\\' || wcsstr(local, L"\\.") != nullptr || wcschr(local, L'/') != nullptr)
        return false;
    DWORD attributes = GetFileAttributesW(local);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    wcscpy(out, local);
    return true;
}

bool template_platform_folder_path(int folder, wchar_t* out)
{
    if (folder == TEMPLATE_FOLDER_LOCAL_APPDATA && local_appdata_from_environment(out))
        return true;
    return shell_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, out) == S_OK;
}

void template_platform_performance_counter(int64_t* counter)
{
    LARGE_INTEGER value;
    value.QuadPart = 0;
    QueryPerformanceCounter(&value);
    *counter = value.QuadPart;
}

uint32_t template_platform_process_id(void)
{
    return GetCurrentProcessId();
}

int64_t template_platform_system_time(void)
{
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (int64_t)((uint64_t)time.dwHighDateTime << 32 | time.dwLowDateTime);
}
