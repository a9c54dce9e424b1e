// The application library the packer's Wine tests pack. With no arguments
// it returns 0, so that a packed launcher's whole run ends with status 0;
// each argument NAME=SIZE asks that the file NAME (levels separated by
// backslashes) lie beside the library with SIZE bytes, and a missing or
// wrong one makes the run end with status 5.
#include "include/molber/app.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static bool pack_app_has(const wchar_t* folder, const wchar_t* spec)
{
    const wchar_t* eq = wcschr(spec, L'=');
    if (eq == nullptr)
        return false;
    wchar_t path[4096];
    swprintf(path, 4096, L"%ls\\%.*ls", folder, (int)(eq - spec), spec);
    FILE* file = _wfopen(path, L"rb");
    if (file == nullptr)
        return false;
    _fseeki64(file, 0, SEEK_END);
    long long size = _ftelli64(file);
    fclose(file);
    return size == wcstoll(eq + 1, nullptr, 10);
}

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    wchar_t folder[4096];
    swprintf(folder, 4096, L"%ls", library_path);
    wchar_t* cut = wcsrchr(folder, L'\\');
    if (cut != nullptr)
        *cut = 0;
    for (int i = 1; i < argc; i++) {
        if (!pack_app_has(folder, argv[i]))
            return 5;
    }
    return 0;
}
