// The role decision and the child's entry into the application library.
#include "common/env.h"
#include "common/fatal.h"
#include "common/process_args.h"
#include "launcher/launcher.h"
#include "launcher/role_decision.h"
#include "paths/path_forms.h"

#include <psapi.h>

#include <errno.h>
#include <wchar.h>

typedef int (*run_code_function)(int argc, wchar_t** argv, const wchar_t* library_path);

// The final form, then the short form: two spellings of one file's path
// (8.3 names, the "\\?\" prefix, another case) end as the same text.
static void to_comparison_form(wchar_t* path, uint32_t capacity)
{
    resolve_final_path(path, capacity);
    to_short_path(path, capacity);
}

static bool parent_id_from(const wchar_t* value, DWORD* id)
{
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

static RoleComparison compare_with_own_executable(HANDLE process)
{
    wchar_t candidate_exe_path[WIDE_CANDIDATE_PATH_CAPACITY];
    DWORD returned = K32GetModuleFileNameExW(process, nullptr, candidate_exe_path, WIDE_CANDIDATE_PATH_CAPACITY);
    bool candidate_whole = role_path_is_whole(returned, WIDE_CANDIDATE_PATH_CAPACITY);
    wchar_t own_exe_path[WIDE_EXE_PATH_CAPACITY];
    DWORD own_returned = GetModuleFileNameW(nullptr, own_exe_path, WIDE_EXE_PATH_CAPACITY);
    bool own_whole = role_path_is_whole(own_returned, WIDE_EXE_PATH_CAPACITY);
    // A child that its parent started names the executable with the very
    // text the parent's own module path has. The same text is the same file
    // in any form, so the comparison forms, which open the file and read
    // every folder on its path (a few ms of the child's start-up), are only
    // needed when the texts differ.
    if (candidate_whole && own_whole && wcscmp(candidate_exe_path, own_exe_path) == 0)
        return ROLE_SAME_EXECUTABLE;
    if (candidate_whole)
        to_comparison_form(candidate_exe_path, WIDE_CANDIDATE_PATH_CAPACITY);
    if (own_whole)
        to_comparison_form(own_exe_path, WIDE_EXE_PATH_CAPACITY);
    return role_compare_paths(candidate_exe_path, candidate_whole, own_exe_path, own_whole);
}

// MOLBER_ONEFILE_PARENT is inherited by everything the application starts,
// and may outlive its parent; the mark only by the child that a parent
// starts itself: each process removes it from its environment here, and a
// parent sets it again for its child.
static bool started_as_child(const wchar_t* parent_value)
{
    wchar_t* mark = env_get("MOLBER_ONEFILE_CHILD_OF");
    env_unset("MOLBER_ONEFILE_CHILD_OF");
    return mark != nullptr && parent_value != nullptr && wcscmp(mark, parent_value) == 0;
}

bool detect_parent_launcher(void)
{
    wchar_t* value = env_get("MOLBER_ONEFILE_PARENT");
    bool marked = started_as_child(value);
    DWORD id = 0;
    if (!parent_id_from(value, &id))
        return false;
    // A stale value may name this very process once its id is reused.
    if (id == GetCurrentProcessId())
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (process == nullptr)
        return false;
    RoleComparison comparison = compare_with_own_executable(process);
    CloseHandle(process);
    switch (role_decide(marked, comparison)) {
    case LAUNCHER_ROLE_CHILD:
        return true;
    case LAUNCHER_ROLE_PARENT:
        return false;
    case LAUNCHER_ROLE_REFUSED:
        break;
    }
    fatal_exit("Error, started as the child of another executable.");
}

int enter_application(void)
{
    // A program is not loaded into this process: a copy of the packed
    // executable that the program itself started runs it anew.
    if (entry_config()->is_exe)
        return (int)run_program_in_live_run();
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
