// The one way the launcher opens a directory by its path: never through a
// reparse point (the handle is the link's own), as a directory.
#pragma once
#include "common/molber_windows.h"

// inheritable: the child inherits the handle (a run lock it holds too).
HANDLE directory_open(const wchar_t* path, DWORD access, DWORD share, bool inheritable);
