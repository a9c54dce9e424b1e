// The opt-in decision lines on standard error, and the hold point.
#include "launcher/debug_log.h"

#include "common/env.h"
#include "common/molber_windows.h"
#include "common/wide.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Process-wide, main thread only: whether the lines are on, and the clock's
// start and last line.
static int debug_state = -1;
// Ticks of the performance counter; debug_frequency is ticks per second. They hold values only
// after the first debug_log_on call, which is why debug_log calls it before reading them.
static LARGE_INTEGER debug_start, debug_last, debug_frequency;

// The first call reads the variable and starts the clock, so the times in the lines count from
// that call, not from the start of the process. Later calls return the kept answer, and a change
// of the variable has no effect by then. Only the exact value 1 turns the lines on.
bool debug_log_on(void)
{
    if (debug_state < 0) {
        wchar_t* value = env_get("MOLBER_LAUNCHER_DEBUG");
        debug_state = value != nullptr && wcscmp(value, L"1") == 0;
        free(value);
        QueryPerformanceFrequency(&debug_frequency);
        QueryPerformanceCounter(&debug_start);
        debug_last = debug_start;
    }
    return debug_state == 1;
}

// Milliseconds with one decimal, formatted by hand: the stub links no
// printf for this.
static void debug_append_ms(char* out, size_t capacity, LONGLONG ticks)
{
    // Tenths of a millisecond, cut off rather than rounded: at 10000000 ticks a second, 12345678
    // ticks give 12345, written as 1234.5 ms.
    unsigned long long tenths =
        debug_frequency.QuadPart > 0 ? (unsigned long long)ticks * 10000 / (unsigned long long)debug_frequency.QuadPart : 0;
    char digits[32];
    size_t n = 0;
    unsigned long long whole = tenths / 10;
    // The digits come out lowest first and are copied back in reverse below; the body runs once
    // even for zero, which gives 0.0 ms.
    do {
        digits[n++] = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole > 0 && n < sizeof digits);
    size_t length = strlen(out);
    while (n > 0 && length + 1 < capacity)
        out[length++] = digits[--n];
    if (length + 4 < capacity) {
        out[length++] = '.';
        out[length++] = (char)('0' + tenths % 10);
        out[length++] = ' ';
        out[length++] = 'm';
        out[length++] = 's';
    }
    out[length < capacity ? length : capacity - 1] = 0;
}

// Text that does not fit is cut, and the line stays terminated; out must already hold a terminated
// string shorter than capacity.
static void debug_append(char* out, size_t capacity, const char* text)
{
    size_t length = strlen(out);
    size_t add = strlen(text);
    if (length + add + 1 > capacity)
        add = capacity - length - 1;
    memcpy(out + length, text, add);
    out[length + add] = 0;
}

void debug_log(const char* what, const wchar_t* path)
{
    if (!debug_log_on())
        return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    enum { LINE_CAPACITY = WIDE_PATH_CAPACITY * 3 + 256 };
    char* line = (char*)malloc(LINE_CAPACITY);
    if (line == nullptr)
        return;
    line[0] = 0;
    debug_append(line, LINE_CAPACITY, "molber-launcher: ");
    debug_append(line, LINE_CAPACITY, what);
    if (path != nullptr) {
        debug_append(line, LINE_CAPACITY, " '");
        size_t length = strlen(line);
        // A UTF-16 unit takes at most 3 bytes in UTF-8, hence the factor in LINE_CAPACITY. The 64
        // bytes held back leave room for the closing quote and the two times.
        wide_to_utf8(line + length, LINE_CAPACITY - length - 64, path);
        debug_append(line, LINE_CAPACITY, "'");
    }
    debug_append(line, LINE_CAPACITY, " (at ");
    debug_append_ms(line, LINE_CAPACITY, now.QuadPart - debug_start.QuadPart);
    debug_append(line, LINE_CAPACITY, ", step ");
    debug_append_ms(line, LINE_CAPACITY, now.QuadPart - debug_last.QuadPart);
    debug_append(line, LINE_CAPACITY, ")\n");
    // The time taken on entry, so writing this line counts towards the next step.
    debug_last = now;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line, (DWORD)strlen(line), &written, nullptr);
    free(line);
}

void debug_hold(void)
{
    if (!debug_log_on())
        return;
    wchar_t* file = env_get("MOLBER_LAUNCHER_HOLD");
    if (file == nullptr)
        return;
    // Removed before the wait, so that a later call finds no variable and does not hold again.
    env_unset("MOLBER_LAUNCHER_HOLD");
    size_t length = wcslen(file);
    wchar_t* held = (wchar_t*)malloc((length + 6) * sizeof(wchar_t));
    if (held != nullptr) {
        wmemcpy(held, file, length);
        // Six units: the five of the suffix and its terminator.
        wmemcpy(held + length, L".held", 6);
        // Made before the wait begins: whoever watches for this file knows that the process has
        // reached the hold, and releases it by creating the file without the suffix. If this one
        // cannot be made, the wait still runs.
        HANDLE h = CreateFileW(held, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        debug_log("held until this exists", file);
        // The wait gives up after 12000 sleeps of 5 ms, nominally a minute, and the run goes on.
        for (int waited = 0; waited < 60000 && GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES; waited += 5)
            Sleep(5);
        free(held);
    }
    free(file);
}
