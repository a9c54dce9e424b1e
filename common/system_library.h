// Libraries of the system that the launcher loads where it first needs
// them instead of linking them: a linked library loads into every process
// at start-up, the child included.
#pragma once
#include "common/molber_windows.h"

#include <atomic>

// The process-wide handle of one such library, null until first loaded.
typedef std::atomic<HMODULE> SystemLibrary;

// The address of name in the library file (loaded into *library on first
// use, by name from the system directory only: never from the executable's
// folder or the current directory, where a planted copy could wait; it stays
// loaded until the process ends). Null, with the last error set, when the
// library or the function cannot be had. Either thread may be first: a
// second load only counts the library once more.
FARPROC system_library_procedure(SystemLibrary* library, const wchar_t* file, const char* name);
