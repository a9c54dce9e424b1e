// The template expander's platform calls on Windows.
#include "templates/template_platform.h"

#include "common/molber_windows.h"
#include "common/shell_calls.h"

#include <shlobj.h>

void template_platform_temp_path(wchar_t* out, uint32_t room)
{
    GetTempPathW(room, out);
}

bool template_platform_folder_path(int folder, wchar_t* out)
{
    return shell_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, out) == S_OK;
}

void template_platform_performance_counter(int64_t* counter)
{
    LARGE_INTEGER value;
    value.QuadPart = 0;
    QueryPerformanceCounter(&value);
    *counter = value.QuadPart;
}

uint32_t template_platform_process_id(void)
{
    return GetCurrentProcessId();
}

int64_t template_platform_system_time(void)
{
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (int64_t)((uint64_t)time.dwHighDateTime << 32 | time.dwLowDateTime);
}
