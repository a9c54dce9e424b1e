// Fatal messages of the windowed launcher: written to their stream exactly
// as the console launcher writes them when that stream leads somewhere (a
// file, a pipe), shown in a message box otherwise. A GUI process has no
// console, so without a redirection its standard handles are none.
#include "common/fatal.h"
#include "common/fatal_message.h"
#include "common/wide.h"
#include "common/windowed.h"

#include <io.h>
#include <stdlib.h>

typedef int(WINAPI* MessageBoxWFunction)(HWND, const wchar_t*, const wchar_t*, UINT);

// The C runtime's own handle for the stream: what fputs would write to.
static bool fatal_stream_leads_somewhere(FILE* stream)
{
    intptr_t handle = _get_osfhandle(_fileno(stream));
    // -2 is the runtime's mark for a standard stream that has no handle.
    if (handle == -1 || handle == -2 || handle == 0)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType((HANDLE)handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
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
    // The same bytes the stream would have received, in the same code page,
    // without the line feed that ends them there.
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    wchar_t* wide = units > 0 ? (wchar_t*)calloc((size_t)units, sizeof(wchar_t)) : nullptr;
    if (wide == nullptr)
        abort();
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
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
        fputs(text, stream);
        fflush(stream);
        return;
    }
    fatal_show_message_box(text);
}

void fatal_messages_follow_subsystem(void)
{
    if (!windowed_image())
        return;
    fatal_message_sink = fatal_windowed_sink;
    // The runtime's own abort message would otherwise come as a dialog of
    // its own, which nobody may be there to close.
    _set_error_mode(_OUT_TO_STDERR);
}
