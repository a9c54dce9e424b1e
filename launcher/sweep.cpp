// The sweep: directories that ended runs left beside this run's own (a
// killed parent, a fatal end, a run whose copy still held it) are removed
// by a later run. A directory is taken only when all of these hold:
// - its name has exactly the shape the template gives (sweep_name.cpp);
// - no live process has the id in its name, so its parent has ended;
// - an open with no sharing succeeds, so no process of its run holds the
//   run lock; the open does not follow a reparse point, and a link or a
//   file is never taken;
// - where the system stores security descriptors, its DACL is the one the
//   launcher makes. Whether it does is read from this run's own directory,
//   which was made with that DACL: Wine keeps none for a directory made
//   with one, and there the rule is left out. What is left is enough on a
//   system that has no access control between the user's own files: only
//   this user's directories of that exact shape, of runs that have ended.
// The sweep runs while the child starts, removes at most a few directories
// in a bounded time, says nothing and never changes the run's status.
#include "common/security_calls.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "launcher/sweep_name.h"
#include "templates/template_expand.h"

#include <aclapi.h>

#include <wchar.h>

enum { SWEEP_REMOVAL_LIMIT = 4, SWEEP_EXAMINE_LIMIT = 64, SWEEP_TIME_LIMIT_MS = 1500 };

// Process-wide, main thread only.
static RemovalWalk sweep_walk;
static ULONGLONG sweep_deadline;
static wchar_t sweep_path[WIDE_PATH_CAPACITY];

// A console event leaves the end to the handler, which removes only this
// run's directory; the sweep gives way at once.
static bool sweep_should_stop(void)
{
    return cleanup_event_received() || GetTickCount64() > sweep_deadline;
}

static bool process_alive(uint32_t pid)
{
    if (pid == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        // Only "no such process" counts as ended; a process we may not
        // open is alive.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    bool alive = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

// Protected, one entry, allowing this user: what target_directory_security makes.
bool sweep_dacl_is_the_launchers(PSECURITY_DESCRIPTOR sd)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ACCESS_ALLOWED_ACE* ace = nullptr;
    const SecurityCalls& api = security_calls();
    return api.get_security_descriptor_control(sd, &control, &revision) && (control & SE_DACL_PROTECTED) &&
           api.get_security_descriptor_dacl(sd, &present, &dacl, &defaulted) && present && dacl != nullptr &&
           dacl->AceCount == 1 && api.get_ace(dacl, 0, (void**)&ace) &&
           ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && api.equal_sid((PSID)&ace->SidStart, run_user_sid());
}

bool sweep_handle_has_launchers_dacl(HANDLE directory)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    const SecurityReadCalls& api = security_read_calls();
    if (api.get_security_info(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ours = sweep_dacl_is_the_launchers(sd);
    LocalFree(sd);
    return ours;
}

// Read once per run, from this run's own directory.
static bool system_stores_directory_security(void)
{
    static int stored = -1;
    if (stored < 0) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        const SecurityReadCalls& api = security_read_calls();
        stored = api.get_named_security_info(target_directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
                 sweep_dacl_is_the_launchers(sd);
        if (sd != nullptr)
            LocalFree(sd);
    }
    return stored == 1;
}

// sweep_path names a candidate. Opened with no sharing, it is checked on
// the handle itself, which stays open until the removal starts.
static bool may_sweep(void)
{
    HANDLE directory = run_lock_open_exclusive(sweep_path);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(directory, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
              (!system_stores_directory_security() || sweep_handle_has_launchers_dacl(directory));
    CloseHandle(directory);
    return ok;
}

// The folder that holds the target directory, with a backslash; its length.
static size_t compose_folder(void)
{
    const wchar_t* last = wcsrchr(target_directory, L'\\');
    if (last == nullptr)
        return 0;
    size_t length = (size_t)(last - target_directory) + 1;
    wmemcpy(sweep_path, target_directory, length);
    sweep_path[length] = 0;
    return length;
}

static bool compose_candidate(size_t folder_length, const wchar_t* name)
{
    if (folder_length + wcslen(name) + 1 > WIDE_PATH_CAPACITY)
        return false;
    wcscpy(sweep_path + folder_length, name);
    return true;
}

void sweep_ended_runs(void)
{
    wchar_t prefix[SWEEP_PREFIX_CAPACITY];
    wchar_t pattern[SWEEP_PREFIX_CAPACITY + 1];
    size_t folder_length = compose_folder();
    if (!sweep_name_prefix(run_directory_template(), prefix, SWEEP_PREFIX_CAPACITY) || folder_length == 0)
        return;
    wcscpy(pattern, prefix);
    wcscat(pattern, L"*");
    if (!compose_candidate(folder_length, pattern))
        return;
    sweep_deadline = GetTickCount64() + SWEEP_TIME_LIMIT_MS;
    // The pattern keeps the listing to names with the prefix, however many
    // other entries the folder holds.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(sweep_path, FindExInfoBasic, &found, FindExSearchLimitToDirectories, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return;
    int removed = 0;
    for (int examined = 0; examined < SWEEP_EXAMINE_LIMIT && removed < SWEEP_REMOVAL_LIMIT; examined++) {
        uint32_t pid = 0;
        if (sweep_should_stop())
            break;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            sweep_name_matches(prefix, found.cFileName, &pid) && !process_alive(pid) &&
            compose_candidate(folder_length, found.cFileName) && may_sweep()) {
            // The cleanup's removal without its pauses: one request to the
            // shell for whatever the fast pass left.
            removal_remove_tree(&sweep_walk, sweep_path, sweep_should_stop, 1, 0);
            removed++;
        }
        if (!FindNextFileW(find, &found))
            break;
    }
    FindClose(find);
}
