// A junction made by hand, for the tests and the probe application that put
// one where the launcher's removal or sweep meets it. Free of gtest, as the
// probe application includes it too.
#pragma once
#include "common/molber_windows.h"

#include <winioctl.h>

#include <string.h>
#include <string>
#include <vector>

// A junction at path to target: a mount-point reparse point on a new empty
// directory. False, and no directory left, where the system cannot make one.
inline bool make_junction(const std::wstring& path, const std::wstring& target)
{
    if (!CreateDirectoryW(path.c_str(), nullptr))
        return false;
    HANDLE dir = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    std::wstring substitute = L"\\??\\" + target;
    std::vector<unsigned char> buffer(16 + (substitute.size() + 2) * 2, 0);
    USHORT bytes = (USHORT)(substitute.size() * 2);
    *(DWORD*)buffer.data() = IO_REPARSE_TAG_MOUNT_POINT;
    USHORT* fields = (USHORT*)(buffer.data() + 4);
    fields[0] = (USHORT)(8 + bytes + 4); // data length
    fields[2] = 0;                       // substitute name offset
    fields[3] = bytes;                   // substitute name length
    fields[4] = (USHORT)(bytes + 2);     // print name offset
    fields[5] = 0;                       // print name length
    memcpy(buffer.data() + 16, substitute.c_str(), bytes);
    DWORD got = 0;
    BOOL ok = dir != INVALID_HANDLE_VALUE &&
              DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(), 8 + fields[0], nullptr, 0, &got, nullptr);
    if (dir != INVALID_HANDLE_VALUE)
        CloseHandle(dir);
    if (!ok)
        RemoveDirectoryW(path.c_str());
    return ok;
}
