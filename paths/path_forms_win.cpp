// Final and short forms of Windows paths, rewritten in place.
#include "paths/path_forms.h"
#include "common/molber_windows.h"
#include "common/wide.h"

#include <stdlib.h>
#include <string.h>

typedef DWORD(WINAPI* final_path_function)(HANDLE, LPWSTR, DWORD, DWORD);

// The longest path the system knows, terminator included.
enum { PATHS_SHORT_FIRST_TRY = 32768 };

static bool paths_starts_with(const wchar_t* text, const wchar_t* prefix)
{
    for (; *prefix != 0; text++, prefix++) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

// Removes count code units at offset from, terminator included in the move.
static void paths_remove_units(wchar_t* path, size_t from, size_t count)
{
    size_t length = wide_length(path);
    memmove(path + from, path + from + count, (length - from - count + 1) * sizeof(wchar_t));
}

void path_strip_final_prefix(wchar_t* path)
{
    if (paths_starts_with(path, L"\\\\?\\") && path[4] != 0 && path[5] == L':')
        paths_remove_units(path, 0, 4);
    if (paths_starts_with(path, L"\\\\?\\UNC\\"))
        paths_remove_units(path, 2, 6);
}

static wchar_t* paths_alloc_units(size_t units)
{
    wchar_t* buffer = (wchar_t*)malloc(units * sizeof(wchar_t));
    if (buffer == nullptr)
        abort();
    return buffer;
}

// Looked up on every call: older systems lack the function, and then the
// text stays as it came in.
static DWORD paths_final_path_of(HANDLE file, wchar_t* path, uint32_t capacity)
{
    HMODULE kernel = GetModuleHandleA("Kernel32.dll");
    final_path_function get_final = nullptr;
    if (kernel != nullptr)
        get_final = (final_path_function)(void*)GetProcAddress(kernel, "GetFinalPathNameByHandleW");
    if (get_final == nullptr)
        return 0;
    // The system may leave partial text behind when it fails or the buffer
    // is too small, so it writes into a scratch buffer and only a complete
    // result reaches the caller's text.
    wchar_t* scratch = paths_alloc_units(capacity == 0 ? 1 : capacity);
    DWORD result = get_final(file, scratch, capacity, 0);
    if (result > 0 && result < capacity)
        wide_copy(path, capacity, scratch);
    free(scratch);
    return result;
}

void resolve_final_path(wchar_t* path, uint32_t capacity)
{
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD result = paths_final_path_of(file, path, capacity);
    CloseHandle(file);
    if (result >= capacity)
        abort();
    path_strip_final_prefix(path);
}

static wchar_t* paths_copy_text(const wchar_t* text)
{
    size_t units = wide_length(text) + 1;
    wchar_t* copy = paths_alloc_units(units);
    wide_copy(copy, units, text);
    return copy;
}

// Cuts the path at its last backslash and returns a heap copy of what
// followed it, or none when the path has no backslash.
static wchar_t* paths_split_last_component(wchar_t* path)
{
    wchar_t* last_backslash = nullptr;
    for (wchar_t* p = path; *p != 0; p++) {
        if (*p == L'\\')
            last_backslash = p;
    }
    if (last_backslash == nullptr)
        return nullptr;
    wchar_t* component = paths_copy_text(last_backslash + 1);
    *last_backslash = 0;
    return component;
}

// The directory part in short form; unchanged when the system has none.
// Every call walks each folder on the path (under Wine it reads each one),
// so the first goes straight into a buffer that holds any form up to the
// longest path; only a longer one needs its size asked for and a second.
static void paths_shorten_directory(wchar_t* directory, uint64_t capacity)
{
    DWORD room = PATHS_SHORT_FIRST_TRY;
    wchar_t* short_form = paths_alloc_units(room);
    DWORD written = GetShortPathNameW(directory, short_form, room);
    if (written >= room) {
        DWORD needed = written;
        free(short_form);
        short_form = paths_alloc_units((size_t)needed + 1);
        written = GetShortPathNameW(directory, short_form, needed);
        // More than the first call asked for: the directory changed in between.
        if (written > needed)
            abort();
    }
    if (written > 0)
        wide_copy(directory, capacity, short_form);
    free(short_form);
}

void to_short_path(wchar_t* path, uint64_t capacity)
{
    wchar_t* last_component = paths_split_last_component(path);
    paths_shorten_directory(path, capacity);
    if (last_component == nullptr)
        return;
    wide_append_unit(path, capacity, L'\\');
    wide_append(path, capacity, last_component);
    free(last_component);
}
