// The application the benchmarks pack: run_code returns 0 at once, unless
// the benchmark harness asks it through the environment to stamp the time
// of its entry or to hold the run open.
//   MOLBER_BENCH_STAMP=FILE  write the performance counter at entry to FILE
//   MOLBER_BENCH_HOLD=BASE   write the run identity to BASE.ready, then wait
//                            until BASE.stop exists
#include "common/molber_windows.h"
#include "include/molber/app.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static bool noop_env(const wchar_t* name, wchar_t* value, DWORD capacity)
{
    DWORD n = GetEnvironmentVariableW(name, value, capacity);
    return n > 0 && n < capacity;
}

static void noop_write_file(const wchar_t* path, const char* text)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, (DWORD)strlen(text), &written, nullptr);
    CloseHandle(file);
}

static void noop_stamp(const wchar_t* path)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    char text[32];
    snprintf(text, sizeof text, "%lld\n", (long long)now.QuadPart);
    noop_write_file(path, text);
}

// The harness starts a child launcher of its own beside this run, so it
// needs what the parent hands its own child: the parent's id, the image it
// published and the run directory, one a line in UTF-8.
static void noop_hold(const wchar_t* base)
{
    static const wchar_t* const names[] = {L"MOLBER_ONEFILE_PARENT", L"MOLBER_ONEFILE_IMAGE",
                                           L"MOLBER_ONEFILE_RUN_DIR"};
    char text[3 * 4 * 4096 + 8];
    size_t at = 0;
    for (const wchar_t* name : names) {
        wchar_t value[4096];
        if (!noop_env(name, value, 4096))
            return;
        int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, text + at, (int)(sizeof text - at - 1), nullptr, nullptr);
        if (n <= 0)
            return;
        at += (size_t)n - 1;
        text[at++] = '\n';
    }
    text[at] = 0;
    wchar_t partial[MAX_PATH], ready[MAX_PATH], stop[MAX_PATH];
    swprintf(partial, MAX_PATH, L"%ls.partial", base);
    swprintf(ready, MAX_PATH, L"%ls.ready", base);
    swprintf(stop, MAX_PATH, L"%ls.stop", base);
    noop_write_file(partial, text);
    // Renamed into place, so that the harness never reads half a file.
    MoveFileExW(partial, ready, MOVEFILE_REPLACE_EXISTING);
    while (GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES)
        Sleep(1);
}

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    (void)argc;
    (void)argv;
    (void)library_path;
    wchar_t value[MAX_PATH];
    if (noop_env(L"MOLBER_BENCH_STAMP", value, MAX_PATH))
        noop_stamp(value);
    if (noop_env(L"MOLBER_BENCH_HOLD", value, MAX_PATH))
        noop_hold(value);
    return 0;
}
