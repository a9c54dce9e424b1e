// The probe application as a program of its own: the packed program entry
// that the launcher starts as it is. Its own path stands in for the
// library's.
#include <windows.h>

extern "C" {
int _dowildcard = 0;
}

extern "C" int run_code(int argc, wchar_t** argv, const wchar_t* library_path);

int wmain(int argc, wchar_t** argv)
{
    static wchar_t path[32768];
    GetModuleFileNameW(nullptr, path, 32768);
    return run_code(argc, argv, path);
}
