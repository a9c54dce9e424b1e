// The cached mode: the payload is unpacked once into
// <place>\<key> and every later run checks that directory against its
// record before it runs from it.
//
// - Population: a new sibling <place>\partial_<pid>_<digits>_<random>, with
//   the user-only access list, is unpacked and given its record; one rename
//   puts it in place. A kill leaves only the sibling, whose name the sweep
//   of ended runs takes. A run that finds another's cache in place when it
//   renames uses that one and removes its own.
// - The check opens the directory without following a reparse point (the
//   handle becomes the run lock), wants a plain directory with the
//   launcher's access list where the system stores one, a record of this
//   key, and one listing of the tree whose names and sizes are the
//   record's. No file of the tree is opened.
// - A damaged cache that no run holds is renamed away to a sibling name and
//   a new population takes its place; one that a run holds is left as it is.
// - Whatever cannot be made or used sends the run to a per-run directory
//   under TEMP, removed at its end as without the mode.
#include "common/env.h"
#include "common/fatal.h"
#include "common/security_calls.h"
#include "launcher/cache_record.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"
#include "templates/random_string.h"
#include "templates/template_expand.h"

#include <aclapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static_assert(sizeof(wchar_t) == sizeof(uint16_t), "names go to the record as UTF-16 units");

enum CacheState { CACHE_READY, CACHE_MISSING, CACHE_DAMAGED, CACHE_UNUSABLE };

enum {
    // A record is a few dozen bytes per entry; anything much larger is not one.
    CACHE_RECORD_MAX_SIZE = 256 * 1024 * 1024,
    CACHE_WALK_DEPTH = PAYLOAD_NAME_CAPACITY / 2,
    // Old versions removed after a population: a few, in bounded time.
    CACHE_OLD_REMOVAL_LIMIT = 4,
    CACHE_OLD_EXAMINE_LIMIT = 64,
    CACHE_OLD_TIME_LIMIT_MS = 1500,
    CACHE_RENAME_ATTEMPTS = 10,
    CACHE_RENAME_PAUSE_MS = 50,
};

#define CACHE_SIBLING_PREFIX L"partial_"
// The sweep takes the names of unfinished and renamed-away siblings.
#define CACHE_SIBLING_TEMPLATE CACHE_SIBLING_PREFIX L"{PID}_{TIME_US}_{RANDOM}"

// Process-wide, main thread only.
static wchar_t cache_place[WIDE_PATH_CAPACITY];
static wchar_t cache_directory[WIDE_PATH_CAPACITY];
static char cache_key[PAYLOAD_KEY_LENGTH + 1];
static wchar_t cache_sibling[WIDE_PATH_CAPACITY];
static wchar_t cache_walk_path[WIDE_PATH_CAPACITY + PAYLOAD_NAME_CAPACITY];
static HANDLE cache_walk_levels[CACHE_WALK_DEPTH];
static RemovalWalk cache_removal_walk;
static bool cache_populated;
static ULONGLONG cache_deadline;
static int cache_security_stored = -1;

static bool cache_compose(wchar_t* out, const wchar_t* folder, const wchar_t* name)
{
    if (wide_length(folder) + 1 + wide_length(name) + 1 > WIDE_PATH_CAPACITY)
        return false;
    wide_copy(out, WIDE_PATH_CAPACITY, folder);
    wide_append_unit(out, WIDE_PATH_CAPACITY, L'\\');
    wide_append(out, WIDE_PATH_CAPACITY, name);
    return true;
}

// A name of the sweep's shape, new for every call: this process's id, the
// counter's microseconds and a random string.
static bool cache_sibling_name(wchar_t* out)
{
    LARGE_INTEGER counter = {};
    LARGE_INTEGER frequency = {};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    unsigned micro = frequency.QuadPart > 0
                         ? (unsigned)((uint64_t)counter.QuadPart * 1000000 / (uint64_t)frequency.QuadPart % 1000000)
                         : 0;
    wchar_t random[RANDOM_STRING_LENGTH + 1];
    random_string_from_seed(random_seed(GetCurrentProcessId(), (uint64_t)counter.QuadPart, (uint64_t)(uintptr_t)out),
                            random);
    // Formatted by hand: a wide printf would link a second formatter of
    // about 20 KB into the stub for this one name.
    wchar_t name[64] = CACHE_SIBLING_PREFIX;
    wide_append_decimal(name, 64, GetCurrentProcessId(), 1);
    wide_append_unit(name, 64, L'_');
    wide_append_decimal(name, 64, micro, 6);
    wide_append_unit(name, 64, L'_');
    wide_append(name, 64, random);
    return cache_compose(out, cache_place, name);
}

// Whether the file system keeps the access lists it is given: a directory
// made with the launcher's list reads back with it. Wine's does not.
static bool cache_system_stores_security(void)
{
    if (cache_security_stored >= 0)
        return cache_security_stored == 1;
    wchar_t probe[WIDE_PATH_CAPACITY];
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    cache_security_stored = 0;
    if (!cache_sibling_name(probe) || !CreateDirectoryW(probe, &sa)) {
        // Without a probe the stricter rule holds.
        cache_security_stored = 1;
        return true;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (security_read_calls().get_named_security_info(probe, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                      nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
        sweep_dacl_is_the_launchers(sd))
        cache_security_stored = 1;
    if (sd != nullptr)
        LocalFree(sd);
    RemoveDirectoryW(probe);
    return cache_security_stored == 1;
}

static HANDLE cache_open_directory(const wchar_t* path, DWORD access, DWORD share, bool inheritable)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(path, access, share, &sa, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// This user's, as the sweep wants its directories: another user can make
// a directory wherever both may write (a shared --run-dir), and as its
// owner change its access list at any time.
static bool cache_handle_security(HANDLE directory, bool* owner_ours, bool* dacl_ours)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (security_read_calls().get_security_info(directory, SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                                nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    *owner_ours = sweep_owner_is_this_user(owner);
    *dacl_ours = sweep_dacl_is_the_launchers(sd);
    LocalFree(sd);
    return true;
}

// A plain directory, never a link or a junction (the handle is the
// reparse point's own), owned by this user, with the launcher's access
// list where the system keeps one.
static bool cache_handle_is_ours(HANDLE directory)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(directory, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    bool owner_ours = false, dacl_ours = false;
    return cache_handle_security(directory, &owner_ours, &dacl_ours) && owner_ours &&
           (dacl_ours || !cache_system_stores_security());
}

static CacheTree* cache_read_record(const wchar_t* directory)
{
    wchar_t path[WIDE_PATH_CAPACITY];
    if (!cache_compose(path, directory, CACHE_RECORD_NAME))
        return nullptr;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER size = {};
    unsigned char* data = nullptr;
    DWORD got = 0;
    bool read = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= CACHE_RECORD_MAX_SIZE &&
                (data = (unsigned char*)malloc((size_t)size.QuadPart)) != nullptr &&
                ReadFile(file, data, (DWORD)size.QuadPart, &got, nullptr) && got == (DWORD)size.QuadPart;
    CloseHandle(file);
    CacheTree* tree = read ? cache_tree_parse(data, (size_t)size.QuadPart, cache_key) : nullptr;
    free(data);
    return tree;
}

static bool cache_is_dot_entry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

static bool cache_walk_append(const wchar_t* name)
{
    size_t length = wide_length(cache_walk_path);
    size_t add = wide_length(name);
    if (length + 1 + add + 1 > sizeof cache_walk_path / sizeof cache_walk_path[0])
        return false;
    cache_walk_path[length] = L'\\';
    wmemcpy(cache_walk_path + length + 1, name, add + 1);
    return true;
}

static void cache_walk_cut(void)
{
    wchar_t* last = wcsrchr(cache_walk_path, L'\\');
    if (last != nullptr)
        *last = 0;
}

static bool cache_walk_open(size_t depth, WIN32_FIND_DATAW* found)
{
    if (depth >= CACHE_WALK_DEPTH || !cache_walk_append(L"*"))
        return false;
    HANDLE find = FindFirstFileExW(cache_walk_path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    cache_walk_cut();
    if (find == INVALID_HANDLE_VALUE)
        return false;
    cache_walk_levels[depth] = find;
    return true;
}

// One item of the listing: true to go on; *entered when it was a
// directory whose level is now open.
static bool cache_walk_item(CacheTree* tree, size_t root_length, size_t depth, WIN32_FIND_DATAW* found,
                            bool* entered)
{
    *entered = false;
    const wchar_t* name = found->cFileName;
    if (cache_is_dot_entry(name) || (depth == 1 && wcscmp(name, CACHE_RECORD_NAME) == 0))
        return true;
    DWORD attributes = found->dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !cache_walk_append(name))
        return false;
    const wchar_t* relative = cache_walk_path + root_length + 1;
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint64_t size = (uint64_t)found->nFileSizeHigh << 32 | found->nFileSizeLow;
    if (!cache_tree_visit(tree, (const uint16_t*)relative, wide_length(relative), directory, size))
        return false;
    if (directory) {
        *entered = cache_walk_open(depth, found);
        return *entered;
    }
    cache_walk_cut();
    return true;
}

static void cache_walk_close(size_t depth)
{
    while (depth > 0)
        FindClose(cache_walk_levels[--depth]);
}

// One listing of the tree below directory, matched against the record.
static bool cache_walk_matches(CacheTree* tree, const wchar_t* directory)
{
    size_t root_length = wide_length(directory);
    wide_copy(cache_walk_path, sizeof cache_walk_path / sizeof cache_walk_path[0], directory);
    WIN32_FIND_DATAW found;
    if (!cache_walk_open(0, &found))
        return false;
    size_t depth = 1;
    for (;;) {
        bool entered = false;
        if (!cache_walk_item(tree, root_length, depth, &found, &entered)) {
            cache_walk_close(depth);
            return false;
        }
        if (entered) {
            depth++;
            continue;
        }
        while (!FindNextFileW(cache_walk_levels[depth - 1], &found)) {
            bool ended = GetLastError() == ERROR_NO_MORE_FILES;
            FindClose(cache_walk_levels[--depth]);
            if (!ended) {
                cache_walk_close(depth);
                return false;
            }
            if (depth == 0)
                return cache_tree_complete(tree);
            cache_walk_cut();
        }
    }
}

// On CACHE_READY *lock holds the directory open (inheritable, shared).
static CacheState cache_check(const wchar_t* directory, HANDLE* lock)
{
    // The listing's attributes are the entry's own. Wine 8 opens the target
    // of a link to a directory even when told not to, so the handle alone
    // would take a link for the directory it leads to.
    DWORD attributes = GetFileAttributesW(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CACHE_MISSING : CACHE_UNUSABLE;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return CACHE_UNUSABLE;
    HANDLE handle = cache_open_directory(directory, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CACHE_MISSING : CACHE_UNUSABLE;
    }
    if (!cache_handle_is_ours(handle)) {
        CloseHandle(handle);
        return CACHE_UNUSABLE;
    }
    CacheTree* tree = cache_read_record(directory);
    bool matches = tree != nullptr && cache_walk_matches(tree, directory);
    cache_tree_free(tree);
    if (!matches) {
        CloseHandle(handle);
        return CACHE_DAMAGED;
    }
    *lock = handle;
    return CACHE_READY;
}

// Renames directory to a fresh sibling name through a handle that no other
// process shares, so no run can open it in between, and returns that
// handle (for the removal to work through); INVALID_HANDLE_VALUE when a
// run holds it, it is no plain directory of ours, or the rename fails.
static HANDLE cache_take_away(const wchar_t* directory)
{
    DWORD attributes = GetFileAttributesW(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = cache_open_directory(directory, DELETE | FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                         0, false);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    wchar_t renamed[WIDE_PATH_CAPACITY];
    bool taken = false;
    if (cache_handle_is_ours(handle) && cache_sibling_name(renamed)) {
        size_t units = wide_length(renamed);
        size_t bytes = sizeof(FILE_RENAME_INFO) + units * sizeof(wchar_t);
        FILE_RENAME_INFO* info = (FILE_RENAME_INFO*)calloc(1, bytes);
        if (info != nullptr) {
            info->ReplaceIfExists = FALSE;
            info->RootDirectory = nullptr;
            info->FileNameLength = (DWORD)(units * sizeof(wchar_t));
            wmemcpy(info->FileName, renamed, units + 1);
            taken = SetFileInformationByHandle(handle, FileRenameInfo, info, (DWORD)bytes);
            free(info);
        }
    }
    if (!taken) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Silent and bounded: what is left (a file held open) waits for a sweep.
static bool cache_should_stop(void)
{
    return cleanup_event_received() || (cache_deadline != 0 && GetTickCount64() > cache_deadline);
}

static void cache_remove_taken(HANDLE taken)
{
    removal_remove_opened(&cache_removal_walk, taken, cache_should_stop);
    CloseHandle(taken);
}

static void cache_write_record(const CacheRecordWriter* record, bool* written)
{
    wchar_t path[WIDE_PATH_CAPACITY];
    *written = false;
    if (!cache_compose(path, cache_sibling, CACHE_RECORD_NAME))
        return;
    session_window_begin_step(nullptr);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    cleanup_end_step();
    if (file == INVALID_HANDLE_VALUE)
        return;
    session_window_begin_step(file);
    DWORD put = 0;
    *written = record->size <= 0xFFFFFFFFu && WriteFile(file, record->data, (DWORD)record->size, &put, nullptr) &&
               put == record->size;
    cleanup_end_step();
    CloseHandle(file);
}

// The sibling becomes the run's directory for the cleanup: a console
// event removes it as it removes a per-run directory.
static bool cache_make_sibling(void)
{
    if (!cache_sibling_name(cache_sibling) || !create_containing_directories(cache_sibling))
        return false;
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    session_window_begin_step(nullptr);
    bool made = CreateDirectoryW(cache_sibling, &sa);
    if (made) {
        wide_copy(target_directory, WIDE_PATH_CAPACITY, cache_sibling);
        cleanup_armed.store(true);
    }
    cleanup_end_step();
    if (made)
        unpack_remember_directory(cache_sibling);
    return made;
}

// Unpacks the payload into a new sibling with its record. The payload is
// read to its end (and its checksum checked) either way.
static bool cache_fill_sibling(void)
{
    CacheRecordWriter record;
    cache_record_start(&record, cache_key);
    unpack_record = &record;
    unpack_failure_returns = true;
    main_module_path[0] = 0;
    bool whole = unpack_payload(false);
    unpack_record = nullptr;
    unpack_failure_returns = false;
    finish_payload();
    bool written = false;
    if (whole && cache_record_finish(&record))
        cache_write_record(&record, &written);
    cache_record_free(&record);
    return written;
}

// The cleanup forgets the sibling: removed, or now the cache itself.
static void cache_disarm(const wchar_t* directory)
{
    session_window_begin_step(nullptr);
    wide_copy(target_directory, WIDE_PATH_CAPACITY, directory);
    cleanup_armed.store(false);
    cleanup_end_step();
}

static void cache_drop_sibling(void)
{
    stop_child_and_remove_target();
    cache_disarm(cache_directory);
}

// The sibling goes into place with one rename; a directory already there
// (another run's) stays.
static bool cache_install_sibling(void)
{
    for (int attempt = 1;; attempt++) {
        session_window_begin_step(nullptr);
        bool moved = MoveFileExW(cache_sibling, cache_directory, 0);
        DWORD error = moved ? 0 : GetLastError();
        if (moved) {
            wide_copy(target_directory, WIDE_PATH_CAPACITY, cache_directory);
            cleanup_armed.store(false);
        }
        cleanup_end_step();
        // A scanner that still reads a file just written keeps the folder
        // from being renamed for a moment (access denied, a sharing
        // violation); a directory in place is another run's, and final.
        bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (moved || !busy || attempt == CACHE_RENAME_ATTEMPTS ||
            GetFileAttributesW(cache_directory) != INVALID_FILE_ATTRIBUTES)
            return moved;
        Sleep(CACHE_RENAME_PAUSE_MS);
    }
}

static void cache_use(HANDLE lock)
{
    cache_disarm(cache_directory);
    run_lock_adopt(lock);
    run_directory_use_template(CACHE_SIBLING_TEMPLATE);
    launcher_publish_run_directory();
}

// The payload has not been read past its start; a failed population has
// read it whole. Either way the per-run directory gets it afresh.
static void cache_fall_back(void)
{
    close_payload();
    open_payload();
    main_module_path[0] = 0;
    run_directory_use_template(TARGET_DIR_SPEC);
    run_directory_expand();
    unpack_into_new_run_directory();
    launcher_publish_run_directory();
}

// A population, then the swap: a damaged cache is renamed away first.
static bool cache_populate(CacheState found)
{
    if (!cache_make_sibling())
        return false;
    if (!cache_fill_sibling()) {
        cache_drop_sibling();
        return false;
    }
    // A run that found the same damage may have repaired it meanwhile.
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (found == CACHE_DAMAGED && cache_check(cache_directory, &lock) == CACHE_READY) {
        CloseHandle(lock);
        cache_drop_sibling();
        return true;
    }
    HANDLE away = found == CACHE_DAMAGED ? cache_take_away(cache_directory) : INVALID_HANDLE_VALUE;
    if (found == CACHE_DAMAGED && away == INVALID_HANDLE_VALUE) {
        cache_drop_sibling();
        return false;
    }
    bool installed = cache_install_sibling();
    if (away != INVALID_HANDLE_VALUE)
        cache_remove_taken(away);
    if (!installed)
        cache_drop_sibling();
    cache_populated = installed;
    return true;
}

static bool cache_locate(void)
{
    const wchar_t* spec = run_directory_cache_place();
    wchar_t key[PAYLOAD_KEY_LENGTH + 1];
    payload_key_text(PAYLOAD_DATA, PAYLOAD_SIZE, cache_key);
    wide_from_ascii(key, PAYLOAD_KEY_LENGTH + 1, cache_key);
    if (!expand_runtime_spec(cache_place, spec, WIDE_PATH_CAPACITY) || cache_place[0] == 0)
        return false;
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD n = GetFullPathNameW(cache_place, WIDE_PATH_CAPACITY, full, nullptr);
    if (n == 0 || n > WIDE_PATH_CAPACITY - 1)
        return false;
    wide_copy(cache_place, WIDE_PATH_CAPACITY, full);
    return cache_compose(cache_directory, cache_place, key);
}

void cache_prepare_parent(void)
{
    if (!cache_locate()) {
        cache_fall_back();
        return;
    }
    for (int round = 0; round < 2; round++) {
        HANDLE lock = INVALID_HANDLE_VALUE;
        CacheState state = cache_check(cache_directory, &lock);
        if (state == CACHE_READY) {
            cache_use(lock);
            close_payload();
            return;
        }
        // A population is tried once: the second round only looks at what
        // it (or a run that raced it) put in place.
        if (state == CACHE_UNUSABLE || round > 0 || !cache_populate(state))
            break;
    }
    cache_fall_back();
}

static bool cache_is_other_key(const WIN32_FIND_DATAW* found)
{
    const wchar_t* name = found->cFileName;
    if (!(found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (found->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || wide_length(name) != PAYLOAD_KEY_LENGTH)
        return false;
    bool same = true;
    for (size_t i = 0; i < PAYLOAD_KEY_LENGTH; i++) {
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f')))
            return false;
        same = same && name[i] == (wchar_t)cache_key[i];
    }
    return !same;
}

// After a population: the other versions' directories of this <place>
// that no run holds go, a few at most, silently.
void cache_remove_old_versions(void)
{
    if (!cache_populated)
        return;
    wchar_t pattern[WIDE_PATH_CAPACITY];
    if (!cache_compose(pattern, cache_place, L"*"))
        return;
    cache_deadline = GetTickCount64() + CACHE_OLD_TIME_LIMIT_MS;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchLimitToDirectories, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return;
    int removed = 0;
    for (int examined = 0; examined < CACHE_OLD_EXAMINE_LIMIT && removed < CACHE_OLD_REMOVAL_LIMIT; examined++) {
        if (cache_should_stop())
            break;
        wchar_t old[WIDE_PATH_CAPACITY];
        HANDLE taken = INVALID_HANDLE_VALUE;
        if (cache_is_other_key(&found) && cache_compose(old, cache_place, found.cFileName) &&
            (taken = cache_take_away(old)) != INVALID_HANDLE_VALUE) {
            cache_remove_taken(taken);
            removed++;
        }
        if (!FindNextFileW(find, &found))
            break;
    }
    FindClose(find);
}
