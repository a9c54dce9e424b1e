// The role decision and the child's entry into the application library.
#include "common/env.h"
#include "common/fatal.h"
#include "common/process_args.h"
#include "launcher/launcher.h"
#include "paths/path_forms.h"

#include <psapi.h>

#include <errno.h>
#include <wchar.h>

typedef int (*run_code_function)(int argc, wchar_t** argv, const wchar_t* library_path);

static wchar_t own_exe_compare_path[WIDE_EXE_PATH_CAPACITY];

// The final form, then the short form: two spellings of one file's path
// (8.3 names, the "\\?\" prefix, another case) end as the same text.
static void to_comparison_form(wchar_t* path, uint32_t capacity)
{
    resolve_final_path(path, capacity);
    to_short_path(path, capacity);
}

static bool parent_id_from_environment(DWORD* id)
{
    wchar_t* value = env_get("MOLBER_ONEFILE_PARENT");
    if (value == nullptr)
        return false;
    wchar_t* end = nullptr;
    errno = 0;
    long parsed = wcstol(value, &end, 10);
    // long is 32 bits on Windows, so ERANGE is the 32-bit signed range.
    if (errno == ERANGE || end == value || *end != 0)
        return false;
    *id = (DWORD)parsed;
    return true;
}

static bool same_executable_as(HANDLE process)
{
    wchar_t candidate_exe_path[WIDE_CANDIDATE_PATH_CAPACITY];
    if (K32GetModuleFileNameExW(process, nullptr, candidate_exe_path, WIDE_CANDIDATE_PATH_CAPACITY) == 0)
        return false;
    to_comparison_form(candidate_exe_path, WIDE_CANDIDATE_PATH_CAPACITY);
    if (own_exe_compare_path[0] == 0) {
        GetModuleFileNameW(nullptr, own_exe_compare_path, WIDE_EXE_PATH_CAPACITY);
        to_comparison_form(own_exe_compare_path, WIDE_EXE_PATH_CAPACITY);
    }
    return wcscmp(candidate_exe_path, own_exe_compare_path) == 0;
}

bool detect_parent_launcher(void)
{
    DWORD id = 0;
    if (!parent_id_from_environment(&id))
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (process == nullptr)
        return false;
    bool is_child = same_executable_as(process);
    CloseHandle(process);
    return is_child;
}

int enter_application(void)
{
    AddDllDirectory(target_directory);
    // Every later load by bare name (plugins, delay-loaded imports) searches
    // the run directory and System32 alone. The default order would look
    // beside the executable first (a Downloads folder, say), and Wine also
    // in the current directory, since it ignores SetDllDirectoryW(L"").
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't restrict the DLL search.", error);
    }
    HMODULE library = LoadLibraryExW(main_module_path, nullptr,
                                     LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (library == nullptr) {
        DWORD error = GetLastError();
        fatal_system_error("Error, load DLL.", error);
    }
    run_code_function run_code = (run_code_function)(void*)GetProcAddress(library, "run_code");
    if (run_code == nullptr)
        fatal_exit("Error, DLL entry point not found.");
    return run_code(process_argc, process_argv, main_module_path);
}
