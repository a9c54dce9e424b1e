// shell32's functions, through the library loaded on first use.
#include "common/shell_calls.h"

#include "common/system_library.h"

// Process-wide: the main thread and the console handler's thread both call.
static SystemLibrary shell_library{nullptr};

static FARPROC shell_procedure(const char* name)
{
    return system_library_procedure(&shell_library, L"shell32.dll", name);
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
