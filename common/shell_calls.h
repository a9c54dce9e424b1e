// The shell's functions that the launcher calls, reached through a library
// loaded on first use. Linking shell32 would load it (and with it user32,
// gdi32 and ole32) into every process at start-up, the child included,
// which never calls it.
#pragma once
#include "common/molber_windows.h"

#include <shellapi.h>

// SHFileOperationW; without the library, the request fails (ERROR_MOD_NOT_FOUND).
int shell_file_operation(SHFILEOPSTRUCTW* request);
// SHGetFolderPathW; without the library, E_FAIL.
HRESULT shell_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, wchar_t* out);
// CommandLineToArgvW; without the library, none, with the loader's error.
wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* count);
