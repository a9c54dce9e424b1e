// System libraries loaded on first use.
#include "common/system_library.h"

FARPROC system_library_procedure(SystemLibrary* library, const wchar_t* file, const char* name)
{
    HMODULE module = library->load();
    if (module == nullptr) {
        module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // Nothing is stored after a failed load, so the next call tries again, and the loader's
        // last error is left for the caller.
        if (module == nullptr)
            return nullptr;
        library->store(module);
    }
    return GetProcAddress(module, name);
}
