// run_code of the packed Lua interpreter: its modules, and the data they
// read, are packed beside the library, so Lua's search path starts in the
// library's folder. Lua's own default looks beside the executable, which for
// a packed program is the packed .exe's folder, not the run directory.
#include <molber/main_adapter.h>

#include <stdlib.h>
#include <wchar.h>

int lua_main(int argc, char** argv);

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    size_t folder = wcslen(library_path);
    while (folder > 0 && library_path[folder - 1] != L'\\')
        folder--;
    // "<folder>?.lua;<folder>?\init.lua;;": the trailing ";;" adds Lua's
    // default path after ours.
    size_t size = 2 * folder + 64;
    wchar_t* setting = (wchar_t*)malloc(size * sizeof(wchar_t));
    if (setting == NULL) {
        fputs("Error, couldn't allocate memory for LUA_PATH_5_4.\n", stderr);
        return 2;
    }
    swprintf(setting, size, L"LUA_PATH_5_4=%.*ls?.lua;%.*ls?\\init.lua;;", (int)folder, library_path, (int)folder,
        library_path);
    // _wputenv, not SetEnvironmentVariableW: Lua reads it with getenv,
    // whose copy of the environment the C runtime made at start-up.
    if (_wputenv(setting) != 0) {
        fputs("Error, couldn't set LUA_PATH_5_4.\n", stderr);
        return 2;
    }
    return molber_main_call(argc, argv, lua_main, MOLBER_MAIN_CODE_PAGE);
}
