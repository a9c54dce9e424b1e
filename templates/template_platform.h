// The six platform calls of the template expander, behind one seam so that
// the grammar also builds natively (tests, sanitizers, fuzzing).
#pragma once
#include <stdint.h>

enum {
    TEMPLATE_FOLDER_PROFILE = 40,       // CSIDL_PROFILE
    TEMPLATE_FOLDER_LOCAL_APPDATA = 28, // CSIDL_LOCAL_APPDATA
    TEMPLATE_FOLDER_CAPACITY = 260,     // MAX_PATH
};

// GetTempPathW(room, out): writes a NUL-terminated path within room units.
void template_platform_temp_path(wchar_t* out, uint32_t room);
// GetModuleFileNameW(no module, out, room): the executable's own full path,
// the same in every process of a run whatever was typed to start it; false
// when the call failed or cut the path.
bool template_platform_program_path(wchar_t* out, uint32_t room);
// SHGetFolderPathW(no window, folder, current user, SHGFP_TYPE_CURRENT, out); true on S_OK.
bool template_platform_folder_path(int folder, wchar_t* out);
// QueryPerformanceCounter into *counter (a stack variable of the caller's).
void template_platform_performance_counter(int64_t* counter);
uint32_t template_platform_process_id(void);
// GetSystemTimeAsFileTime as one signed 64-bit count of 100 ns since 1601.
int64_t template_platform_system_time(void);
