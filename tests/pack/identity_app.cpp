// The application library of the identity tests: it carries a version
// record and an icon of its own (identity_app.rc), prints where it was
// loaded from and the temporary-files directory it sees, and returns 7.
#include "include/molber/app.h"

#include "common/molber_windows.h"

#include <stdio.h>

MOLBER_EXPORT int run_code(int, wchar_t**, const wchar_t* library_path)
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    wprintf(L"library_path=%ls\ntemp=%ls\n", library_path, temp);
    fflush(stdout);
    return 7;
}
