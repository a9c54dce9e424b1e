// Where the fatal messages go, and in which encoding. The text is UTF-8: a
// console gets it as UTF-16 through WriteConsoleW, whatever its code page; a
// file or a pipe gets the UTF-8 bytes, which hold every path whole (the ANSI
// code page would have to replace what it lacks). The windowed launcher
// writes its stream the same way when that stream leads somewhere, and
// shows a message box otherwise: a GUI process has no console, so without a
// redirection its standard handles are none.
#include "common/fatal.h"
#include "common/fatal_message.h"
#include "common/wide.h"
#include "common/windowed.h"

#include <io.h>
#include <stdlib.h>

typedef int(WINAPI* MessageBoxWFunction)(HWND, const wchar_t*, const wchar_t*, UINT);

// The C runtime's own handle for the stream: what fputs would write to;
// null when there is none.
static HANDLE fatal_stream_handle(FILE* stream)
{
    intptr_t handle = _get_osfhandle(_fileno(stream));
    // -2 is the runtime's mark for a standard stream that has no handle.
    if (handle == -1 || handle == -2 || handle == 0)
        return nullptr;
    return (HANDLE)handle;
}

static bool fatal_stream_leads_somewhere(FILE* stream)
{
    HANDLE handle = fatal_stream_handle(stream);
    if (handle == nullptr)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// The text in UTF-16, on the heap; abort when there is no memory for it.
static wchar_t* fatal_wide_text(const char* text)
{
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    wchar_t* wide = units > 0 ? (wchar_t*)calloc((size_t)units, sizeof(wchar_t)) : nullptr;
    if (wide == nullptr)
        abort();
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
    return wide;
}

// False when the handle is no console.
static bool fatal_write_console(HANDLE handle, const char* text)
{
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    wchar_t* wide = fatal_wide_text(text);
    // A console takes at most some tens of KB per call on older systems.
    enum { CONSOLE_PIECE = 8192 };
    size_t length = wide_length(wide);
    for (size_t done = 0; done < length;) {
        DWORD piece = length - done < CONSOLE_PIECE ? (DWORD)(length - done) : (DWORD)CONSOLE_PIECE;
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide + done, piece, &written, nullptr) || written == 0)
            break;
        done += written;
    }
    free(wide);
    return true;
}

static void fatal_write_stream(FILE* stream, const char* text)
{
    fflush(stream);
    HANDLE handle = fatal_stream_handle(stream);
    if (handle != nullptr && fatal_write_console(handle, text))
        return;
    fputs(text, stream);
    fflush(stream);
}

static void fatal_show_message_box(const char* text)
{
    static wchar_t title[WIDE_EXE_PATH_CAPACITY];
    DWORD n = GetModuleFileNameW(nullptr, title, WIDE_EXE_PATH_CAPACITY);
    if (n == 0 || n >= WIDE_EXE_PATH_CAPACITY)
        title[0] = 0;
    const wchar_t* name = title;
    for (const wchar_t* p = title; *p != 0; p++) {
        if (*p == L'\\' || *p == L'/')
            name = p + 1;
    }
    // The text the stream would have received, without the line feed that
    // ends it there.
    wchar_t* wide = fatal_wide_text(text);
    size_t length = wide_length(wide);
    while (length > 0 && (wide[length - 1] == L'\n' || wide[length - 1] == L'\r'))
        wide[--length] = 0;
    MessageBoxWFunction message_box = windowed_user32<MessageBoxWFunction>("MessageBoxW");
    // Without user32 there is no way left to tell anyone; the status still says it.
    if (message_box != nullptr)
        message_box(nullptr, wide, name, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

static void fatal_windowed_sink(FILE* stream, const char* text)
{
    if (fatal_stream_leads_somewhere(stream)) {
        fatal_write_stream(stream, text);
        return;
    }
    fatal_show_message_box(text);
}

void fatal_messages_follow_subsystem(void)
{
    if (!windowed_image()) {
        fatal_message_sink = fatal_write_stream;
        return;
    }
    fatal_message_sink = fatal_windowed_sink;
    // The runtime's own abort message would otherwise come as a dialog of
    // its own, which nobody may be there to close.
    _set_error_mode(_OUT_TO_STDERR);
}
