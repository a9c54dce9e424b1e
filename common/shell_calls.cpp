// shell32, loaded by name from the system directory only: never from the
// executable's folder or the current directory, where a planted copy could
// wait. The library stays loaded until the process ends.
#include "common/shell_calls.h"

#include <atomic>

// Process-wide: the library once loaded. Both the main thread and the
// console handler's thread may be first; LoadLibraryExW counts the second
// load, which is harmless.
static std::atomic<HMODULE> shell_library{nullptr};

static FARPROC shell_procedure(const char* name)
{
    HMODULE library = shell_library.load();
    if (library == nullptr) {
        library = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr)
            return nullptr;
        shell_library.store(library);
    }
    return GetProcAddress(library, name);
}

int shell_file_operation(SHFILEOPSTRUCTW* request)
{
    typedef int(WINAPI * function)(SHFILEOPSTRUCTW*);
    function call = (function)(void*)shell_procedure("SHFileOperationW");
    return call == nullptr ? ERROR_MOD_NOT_FOUND : call(request);
}

HRESULT shell_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, wchar_t* out)
{
    typedef HRESULT(WINAPI * function)(HWND, int, HANDLE, DWORD, wchar_t*);
    function call = (function)(void*)shell_procedure("SHGetFolderPathW");
    return call == nullptr ? E_FAIL : call(owner, folder, token, flags, out);
}

wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* count)
{
    typedef wchar_t**(WINAPI * function)(const wchar_t*, int*);
    function call = (function)(void*)shell_procedure("CommandLineToArgvW");
    return call == nullptr ? nullptr : call(command_line, count);
}
