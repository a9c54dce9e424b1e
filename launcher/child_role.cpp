// The role decision and the child's entry into the application library.
#include "common/env.h"
#include "common/fatal.h"
#include "common/process_args.h"
#include "launcher/launcher.h"
#include "launcher/role_decision.h"
#include "launcher/directory_handle.h"
#include "launcher/run_lock.h"
#include "paths/path_forms.h"

#include <psapi.h>

#include <stdlib.h>
#include <wchar.h>

typedef int (*run_code_function)(int argc, wchar_t** argv, const wchar_t* library_path);

// The final form, then the short form: two spellings of one file's path
// (8.3 names, the "\\?\" prefix, another case) end as the same text.
static void to_comparison_form(wchar_t* path, uint32_t capacity)
{
    resolve_final_path(path, capacity);
    to_short_path(path, capacity);
}

// The plain decimal id that the parent writes, nothing else: a sign or a
// blank is no value of ours.
static bool parent_id_from(const wchar_t* value, DWORD* id)
{
    if (value == nullptr || *value == 0)
        return false;
    uint64_t parsed = 0;
    for (const wchar_t* p = value; *p != 0; p++) {
        if (*p < L'0' || *p > L'9')
            return false;
        parsed = parsed * 10 + (uint64_t)(*p - L'0');
        if (parsed > 0xFFFFFFFFu)
            return false;
    }
    *id = (DWORD)parsed;
    return true;
}

bool launcher_image_id(RoleImageId* id)
{
    wchar_t path[WIDE_EXE_PATH_CAPACITY];
    DWORD returned = GetModuleFileNameW(nullptr, path, WIDE_EXE_PATH_CAPACITY);
    if (!role_path_is_whole(returned, WIDE_EXE_PATH_CAPACITY))
        return false;
    // No access to the contents: the name alone, which even a running
    // image's sharing allows. The file opened is the one that the path names
    // now, which for the process just started is its own image.
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL read = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!read)
        return false;
    id->volume_serial = info.dwVolumeSerialNumber;
    id->file_id = (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    return true;
}

void launcher_publish_image_id(void)
{
    RoleImageId id;
    if (!launcher_image_id(&id)) {
        env_unset("MOLBER_ONEFILE_IMAGE");
        return;
    }
    wchar_t text[ROLE_IMAGE_ID_TEXT_CAPACITY];
    role_image_id_format(text, id);
    env_set("MOLBER_ONEFILE_IMAGE", text);
}

// The image the parent published against our own: two files at one path
// are told apart here.
static RoleComparison compare_images(RoleComparison paths)
{
    if (paths != ROLE_SAME_EXECUTABLE)
        return paths;
    wchar_t* text = env_get("MOLBER_ONEFILE_IMAGE");
    RoleImageId published;
    bool published_known = role_image_id_parse(text, &published);
    free(text);
    RoleImageId own;
    bool own_known = launcher_image_id(&own);
    return role_compare_images(paths, published_known ? &published : nullptr, own_known ? &own : nullptr);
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
    RoleComparison comparison = compare_images(compare_with_own_executable(process));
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

void launcher_publish_run_directory(const Run& run)
{
    env_set("MOLBER_ONEFILE_RUN_DIR", run.directory);
    const RemovalIdentity* locked = run_lock_identity();
    if (locked == nullptr) {
        env_unset("MOLBER_ONEFILE_RUN_DIR_ID");
        return;
    }
    wchar_t text[ROLE_IMAGE_ID_TEXT_CAPACITY];
    role_image_id_format(text, RoleImageId{(uint32_t)locked->volume, locked->file_id});
    env_set("MOLBER_ONEFILE_RUN_DIR_ID", text);
}

void take_run_directory(Run& run)
{
    wchar_t* directory = env_get("MOLBER_ONEFILE_RUN_DIR");
    if (directory == nullptr || wide_length(directory) >= WIDE_PATH_CAPACITY)
        fatal_exit("Error, the run directory was not passed on.");
    wide_copy(run.directory, WIDE_PATH_CAPACITY, directory);
    free(directory);
}

// Only a published id is checked: the parent publishes one whenever it
// could read it, and no one who can swap the directory sets the child's
// environment. An id that does not parse is refused like one that differs.
void confirm_run_directory(const Run&)
{
    wchar_t* text = env_get("MOLBER_ONEFILE_RUN_DIR_ID");
    if (text == nullptr)
        return;
    RoleImageId published;
    bool known = role_image_id_parse(text, &published);
    free(text);
    const RemovalIdentity* locked = run_lock_identity();
    if (!known || locked == nullptr || (uint32_t)locked->volume != published.volume_serial ||
        locked->file_id != published.file_id)
        fatal_exit("Error, the run directory is not the one the parent made.");
}

void confirm_pinned_directory(const Run& run)
{
    const RemovalIdentity* pinned = run_lock_identity();
    HANDLE named = directory_open(run.directory, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  false);
    RemovalIdentity identity;
    bool same = named != INVALID_HANDLE_VALUE && removal_identity(named, &identity) && pinned != nullptr &&
                identity.volume == pinned->volume && identity.file_id == pinned->file_id;
    if (named != INVALID_HANDLE_VALUE)
        CloseHandle(named);
    if (!same)
        fatal_exit("Error, the run directory is not the one the parent made.");
}

int enter_application(Run& run)
{
    AddDllDirectory(run.directory);
    // Every later load by bare name (plugins, delay-loaded imports) searches
    // the run directory and System32 alone. The default order would look
    // beside the executable first (a Downloads folder, say), and Wine also
    // in the current directory, since it ignores SetDllDirectoryW(L"").
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't restrict the DLL search.", error);
    }
    HMODULE library = LoadLibraryExW(run.main_module, nullptr,
                                     LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (library == nullptr) {
        DWORD error = GetLastError();
        fatal_system_error("Error, load DLL.", error);
    }
    run_code_function run_code = (run_code_function)(void*)GetProcAddress(library, "run_code");
    if (run_code == nullptr)
        fatal_exit("Error, DLL entry point not found.");
    return run_code(process_argc, process_argv, run.main_module);
}
