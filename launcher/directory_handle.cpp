// Opening a directory by its path without following a reparse point.
#include "launcher/directory_handle.h"

HANDLE directory_open(const wchar_t* path, DWORD access, DWORD share, bool inheritable)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(path, access, share, &sa, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
