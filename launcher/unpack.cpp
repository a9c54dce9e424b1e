// The target directory and the unpacking of the payload into it.
#include "common/fatal.h"
#include "common/security_calls.h"
#include "common/text_format.h"
#include "launcher/cache_record.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"
#include "templates/template_expand.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

wchar_t target_directory[WIDE_PATH_CAPACITY];
wchar_t main_module_path[WIDE_PATH_CAPACITY];
std::atomic<bool> cleanup_armed{false};
CacheRecordWriter* unpack_record = nullptr;
bool unpack_failure_returns = false;

enum { WRITE_CHUNK_SIZE = 32768, CREATED_DIRECTORIES_CAPACITY = 1024 };

static wchar_t entry_name[PAYLOAD_NAME_CAPACITY];
static wchar_t entry_path[WIDE_PATH_CAPACITY];
static unsigned char write_chunk[WRITE_CHUNK_SIZE];
static wchar_t* created_directories[CREATED_DIRECTORIES_CAPACITY];
static size_t created_directories_count;

void to_full_path(void)
{
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD n = GetFullPathNameW(target_directory, WIDE_PATH_CAPACITY, full, nullptr);
    if (n == 0 || n > WIDE_PATH_CAPACITY - 1)
        abort();
    wide_copy(target_directory, WIDE_PATH_CAPACITY, full);
}

static void remember_directory(const wchar_t* path)
{
    if (created_directories_count >= CREATED_DIRECTORIES_CAPACITY)
        return;
    wchar_t* copy = _wcsdup(path);
    if (copy == nullptr)
        abort();
    created_directories[created_directories_count++] = copy;
}

// The profile directory is remembered before the walk first goes outwards,
// so the walk upwards from a target directory below it never tries to make
// it or its parents.
static void seed_created_directories(void)
{
    static bool seeded;
    if (seeded)
        return;
    seeded = true;
    wchar_t home[WIDE_PATH_CAPACITY];
    if (!expand_runtime_spec(home, L"{HOME}", WIDE_PATH_CAPACITY)) {
        fatal_print(stderr, "Error, couldn't runtime expand spec '%s'.\n", "{HOME}");
        abort();
    }
    remember_directory(home);
}

// Below the target directory a walk outwards ends at the latest at the
// target directory itself, which is remembered once made.
static bool strictly_below_target(const wchar_t* path)
{
    size_t length = wide_length(target_directory);
    return length > 0 && wcsncmp(path, target_directory, length) == 0 && path[length] == L'\\';
}

bool create_directory_cached(const wchar_t* path)
{
    for (size_t i = 0; i < created_directories_count; i++) {
        if (wcscmp(created_directories[i], path) == 0)
            return true;
    }
    if (path[0] != 0 && path[1] == L':' && path[2] == 0)
        return true;
    bool made = CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    if (made)
        remember_directory(path);
    return made;
}

// Cuts path at its last backslash (one in the first position does not
// count), so that it names the directory above; false when there is none.
static bool cut_to_parent(wchar_t* path)
{
    size_t cut = wide_length(path);
    while (cut > 1 && path[cut - 1] != L'\\')
        cut--;
    if (cut <= 1)
        return false;
    path[cut - 1] = 0;
    return true;
}

// Undoes the last cut_to_parent.
static void restore_child(wchar_t* path)
{
    path[wide_length(path)] = L'\\';
}

// Nearest directory first: only when it cannot be made does the walk go
// outwards, so an existing parent costs one call; then back inwards, each
// level that failed tried once more. One buffer for every level: a name of
// a few hundred levels must not take a stack frame per level.
bool create_containing_directories(const wchar_t* path)
{
    wchar_t level[WIDE_PATH_CAPACITY];
    wide_copy(level, WIDE_PATH_CAPACITY, path);
    size_t failed = 0;
    while (cut_to_parent(level)) {
        if (create_directory_cached(level)) {
            restore_child(level);
            break;
        }
        // Only a walk that leaves the target directory can reach the profile
        // folder, so it is asked for then and not at every start: the shell
        // library that answers costs a run tens of milliseconds.
        if (!strictly_below_target(level))
            seed_created_directories();
        failed++;
    }
    bool made = true;
    while (failed > 0) {
        made = create_directory_cached(level);
        if (--failed > 0)
            restore_child(level);
    }
    return made;
}

// The target directory belongs to this user alone: a protected DACL with
// one entry for the user's SID, inherited by everything below it.
PSID run_user_sid(void)
{
    // Process-wide: read once, by the main thread.
    static unsigned char user_storage[512];
    static PSID user;
    if (user != nullptr)
        return user;
    const SecurityCalls& api = security_calls();
    HANDLE token = nullptr;
    DWORD got = 0;
    if (!api.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't read the user's identity.", error);
    }
    if (!api.get_token_information(token, TokenUser, user_storage, sizeof user_storage, &got)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't read the user's identity.", error);
    }
    CloseHandle(token);
    user = ((TOKEN_USER*)user_storage)->User.Sid;
    return user;
}

void target_directory_security(SECURITY_ATTRIBUTES* sa)
{
    static SECURITY_DESCRIPTOR sd;
    static unsigned char acl_storage[1024];
    PSID user = run_user_sid();
    const SecurityCalls& api = security_calls();
    PACL acl = (PACL)acl_storage;
    if (!api.initialize_acl(acl, sizeof acl_storage, ACL_REVISION) ||
        !api.add_access_allowed_ace_ex(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                       FILE_ALL_ACCESS, user) ||
        !api.initialize_security_descriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !api.set_security_descriptor_dacl(&sd, TRUE, acl, FALSE) ||
        !api.set_security_descriptor_control(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        DWORD error = GetLastError();
        fatal_system_error("Error, couldn't prepare the target directory's access rights.", error);
    }
    sa->nLength = sizeof *sa;
    sa->lpSecurityDescriptor = &sd;
    sa->bInheritHandle = FALSE;
}

// The parent makes the target directory itself and insists that it is new:
// a directory that someone else made in a shared TEMP could hold libraries
// planted for the child to load. One that exists is not ours to touch.
void create_target_directory(void)
{
    create_containing_directories(target_directory);
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    if (!CreateDirectoryW(target_directory, &sa)) {
        DWORD error = GetLastError();
        static char message[WIDE_PATH_CAPACITY * 3 + 64];
        text_format(message, sizeof message, "Error, couldn't create target directory '%s'.",
                    fatal_utf8(target_directory));
        fatal_system_error(message, error);
    }
    remember_directory(target_directory);
}

void unpack_remember_directory(const wchar_t* path)
{
    remember_directory(path);
}

static void compose_entry_path(void)
{
    wide_copy(entry_path, WIDE_PATH_CAPACITY, target_directory);
    wide_append_unit(entry_path, WIDE_PATH_CAPACITY, L'\\');
    wide_append(entry_path, WIDE_PATH_CAPACITY, entry_name);
}

// A failure to write ends the run, unless unpack_failure_returns: then the
// entry's data is skipped and false returned.
static bool write_failed(HANDLE file, DWORD error, const char* message, uint64_t size)
{
    if (!unpack_failure_returns)
        fatal_system_error(message, error);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    while (size > 0) {
        DWORD chunk = size < WRITE_CHUNK_SIZE ? (DWORD)size : (DWORD)WRITE_CHUNK_SIZE;
        read_payload_exact(write_chunk, chunk);
        size -= chunk;
    }
    return false;
}

static bool write_entry(uint64_t size)
{
    session_window_begin_step(nullptr);
    create_containing_directories(entry_path);
    // The run directory is new, so a file already there is one this run
    // wrote: on a volume that makes 8.3 names, "LONGNA~1.TXT" opens the
    // alias of "LONGNAME.TXT" written before it. CREATE_NEW makes that a
    // failure instead of writing over the first entry.
    HANDLE file = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        cleanup_end_step();
        if (unpack_failure_returns)
            return write_failed(file, error, nullptr, size);
        fatal_run_exit_hook();
        fatal_print(stderr, "Error, failed to open '%s' for writing.\n", fatal_utf8(entry_path));
        exit(2);
    }
    cleanup_end_step();
    while (size > 0) {
        DWORD chunk = size < WRITE_CHUNK_SIZE ? (DWORD)size : (DWORD)WRITE_CHUNK_SIZE;
        read_payload_exact(write_chunk, chunk);
        session_window_begin_step(file);
        DWORD written = 0;
        DWORD error = WriteFile(file, write_chunk, chunk, &written, nullptr) ? 0 : GetLastError();
        // A short write would leave the file cut without a word; on a local
        // file it means the volume is full.
        if (error == 0 && written != chunk)
            error = ERROR_DISK_FULL;
        cleanup_end_step();
        size -= chunk;
        if (error != 0)
            return write_failed(file, error, "Error, couldn't unpack file to target path.", size);
    }
    CloseHandle(file);
    return true;
}

// The cache's record lies at the top of the directory: an entry of that
// name cannot be unpacked beside it.
static bool is_record_name(const wchar_t* name)
{
    return unpack_record != nullptr && _wcsicmp(name, CACHE_RECORD_NAME) == 0;
}

bool unpack_payload(bool is_child)
{
    bool whole = true;
    while (read_entry_name(entry_name)) {
        compose_entry_path();
        if (main_module_path[0] == 0) {
            wide_copy(main_module_path, WIDE_PATH_CAPACITY, entry_path);
            if (is_child)
                return true;
        }
        uint64_t size = read_entry_size();
        if (is_record_name(entry_name)) {
            whole = write_failed(INVALID_HANDLE_VALUE, ERROR_ALREADY_EXISTS, nullptr, size);
            continue;
        }
        if (unpack_record != nullptr)
            cache_record_add(unpack_record, (const uint16_t*)entry_name, wide_length(entry_name), size);
        whole = write_entry(size) && whole;
    }
    // A payload must begin with the application library; without any entry
    // there is nothing to load.
    if (is_child)
        fatal_exit("Error, attached data holds no application library.");
    return whole;
}

void find_program_in_run_directory(void)
{
    open_payload();
    main_module_path[0] = 0;
    unpack_payload(true);
    close_payload();
}

void unpack_into_new_run_directory(void)
{
    session_window_begin_step(nullptr);
    create_target_directory();
    run_lock_take(true);
    cleanup_armed.store(true);
    cleanup_end_step();
    unpack_payload(false);
    finish_payload();
    close_payload();
}
