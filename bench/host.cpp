// The smallest host of an application library from a ready directory: the
// same load and call as the child launcher, without the payload.
//   bench_host.exe LIBRARY [ARGS...]
#include "common/molber_windows.h"
#include "include/molber/app.h"

#include <stdio.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_host LIBRARY [ARGS...]\n");
        return 2;
    }
    SetDllDirectoryW(L"");
    HMODULE library = LoadLibraryExW(argv[1], nullptr,
                                     LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (library == nullptr) {
        DWORD error = GetLastError();
        fprintf(stderr, "bench_host: cannot load '%ls' (error %lu)\n", argv[1], error);
        return 2;
    }
    molber_run_code_fn run = (molber_run_code_fn)(void*)GetProcAddress(library, "run_code");
    if (run == nullptr) {
        fprintf(stderr, "bench_host: no run_code in '%ls'\n", argv[1]);
        return 2;
    }
    return run(argc - 1, argv + 1, argv[1]);
}
