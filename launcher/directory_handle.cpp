// Opening a directory by its path without following a reparse point, and
// making one through the handle that pins it.
#include "launcher/directory_handle.h"

#include "common/nt_file_calls.h"
#include "common/wide.h"

HANDLE directory_open(const wchar_t* path, DWORD access, DWORD share, bool inheritable)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(path, access, share, &sa, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

HANDLE directory_create_pinned(const wchar_t* path, PSECURITY_DESCRIPTOR sd, bool inheritable)
{
    // The native call takes no relative path, and no "." or ".." levels.
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD n = GetFullPathNameW(path, WIDE_PATH_CAPACITY, full, nullptr);
    if (n == 0 || n > WIDE_PATH_CAPACITY - 1) {
        SetLastError(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    NTSTATUS status = 0;
    HANDLE made = nt_create_directory(full, sd, inheritable, DIRECTORY_PIN_ACCESS, DIRECTORY_PIN_SHARE, &status);
    if (made == INVALID_HANDLE_VALUE)
        SetLastError(nt_status_error(status));
    return made;
}
