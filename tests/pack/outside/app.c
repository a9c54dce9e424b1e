/* The outside project's application: exits 0 when its files travelled
   beside it, 5 when one is missing, and N when given "--exit N". */
#include <molber/app.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int outside_has(const wchar_t* folder, const wchar_t* name)
{
    wchar_t path[4096];
    swprintf(path, 4096, L"%ls\\%ls", folder, name);
    FILE* file = _wfopen(path, L"rb");
    if (file == NULL)
        return 0;
    fclose(file);
    return 1;
}

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    wchar_t folder[4096];
    swprintf(folder, 4096, L"%ls", library_path);
    wchar_t* cut = wcsrchr(folder, L'\\');
    if (cut != NULL)
        *cut = 0;
    if (argc == 3 && wcscmp(argv[1], L"--exit") == 0)
        return (int)wcstol(argv[2], NULL, 10);
    return outside_has(folder, L"etc\\notes.txt") && outside_has(folder, L"pictures\\one.txt") ? 0 : 5;
}
