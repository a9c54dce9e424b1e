// The one way the launcher opens a directory by its path: never through a
// reparse point (the handle is the link's own), as a directory.
#pragma once
#include "common/molber_windows.h"

// inheritable: the child inherits the handle (a run lock it holds too).
HANDLE directory_open(const wchar_t* path, DWORD access, DWORD share, bool inheritable);

// The directory's pin: the handle that keeps it from being renamed or
// removed while it is in use. It lists the directory but shares no delete
// access, so that every open for a rename or a deletion of the directory
// itself fails while it is open; the entries inside are not touched.
enum : DWORD {
    DIRECTORY_PIN_ACCESS = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
    DIRECTORY_PIN_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE,
};
// A new directory made at path with sd and pinned by the same call; with
// the last error set on failure (ERROR_ALREADY_EXISTS for a name in use).
HANDLE directory_create_pinned(const wchar_t* path, PSECURITY_DESCRIPTOR sd, bool inheritable);
