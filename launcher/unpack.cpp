// The target directory and the unpacking of the payload into it.
#include "common/fatal.h"
#include "common/text_format.h"
#include "common/nt_file_calls.h"
#include "launcher/cache_record.h"
#include "launcher/directory_handle.h"
#include "launcher/launcher.h"
#include "launcher/run_lock.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"
#include "templates/template_expand.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

wchar_t target_directory[WIDE_PATH_CAPACITY];
std::atomic<bool> cleanup_armed{false};

enum {
    CREATED_DIRECTORIES_CAPACITY = 1024,
    // A name of PAYLOAD_NAME_CAPACITY - 1 units has at most half as many
    // levels above its leaf.
    CHAIN_CAPACITY = PAYLOAD_NAME_CAPACITY / 2 + 1,
};

// The unpacking's buffers: one entry at a time, main thread only.
struct UnpackEntry {
    wchar_t name[PAYLOAD_NAME_CAPACITY];
    wchar_t path[WIDE_PATH_CAPACITY];
};

// Process-wide, main thread only: a memo of the directories that exist,
// made by this run or found, so that each is asked for once.
static wchar_t* created_directories[CREATED_DIRECTORIES_CAPACITY];
static size_t created_directories_count;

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
    // Newest first: the payload lists a directory's entries together, so
    // the one asked for is nearly always among the last made.
    for (size_t i = created_directories_count; i > 0; i--) {
        if (wcscmp(created_directories[i - 1], path) == 0)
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

// The parent makes the target directory itself and insists that it is new:
// a directory that someone else made in a shared TEMP could hold libraries
// planted for the child to load. One that exists is not ours to touch.
// The directory is made and opened by one call, and that handle becomes
// the run lock: held without delete sharing (inherited by the child), it
// keeps the directory from being renamed or removed from its making until
// the run's removal, so the name the child loads from stays this directory.
HANDLE create_target_directory(void)
{
    create_containing_directories(target_directory);
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    HANDLE made = directory_create_pinned(target_directory, sa.lpSecurityDescriptor, true);
    if (made == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        static char message[WIDE_PATH_CAPACITY * 3 + 64];
        text_format(message, sizeof message, "Error, couldn't create target directory '%s'.",
                    fatal_utf8(target_directory));
        fatal_system_error(message, error);
    }
    remember_directory(target_directory);
    return made;
}

void unpack_remember_directory(const wchar_t* path)
{
    remember_directory(path);
}

// The directories above the entry being written, each open, from the run
// directory down: an entry is made relative to its own directory's handle,
// so its path is neither looked up again from the drive's root for every
// entry nor resolved through a name that could have changed since its
// directory was made. Level 0 is the run lock, which is not ours to close;
// level i > 0 is the directory named by the entry's first ends[i] units.
// Process-wide, main thread only: the payload lists the entries of a
// directory together, so a level is opened once.
struct UnpackChain {
    HANDLE handles[CHAIN_CAPACITY];
    size_t ends[CHAIN_CAPACITY];
    size_t depth;
    wchar_t name[PAYLOAD_NAME_CAPACITY];
};
static UnpackChain unpack_chain;

void unpack_close_directories(void)
{
    for (; unpack_chain.depth > 0; unpack_chain.depth--)
        CloseHandle(unpack_chain.handles[unpack_chain.depth]);
}

// Whether the chain's level depth is a directory above name.
static bool chain_level_holds(size_t depth, const wchar_t* name)
{
    size_t end = unpack_chain.ends[depth];
    return wcsncmp(name, unpack_chain.name, end) == 0 && name[end] == L'\\';
}

// The handle of the directory that holds name's leaf, made where it is
// missing (the level of an existing one is opened, as the directory a
// payload lists twice), and where the leaf begins; INVALID_HANDLE_VALUE with
// the status when a level can be neither made nor opened.
static HANDLE chain_directory_of(const wchar_t* name, size_t* leaf, NTSTATUS* status)
{
    while (unpack_chain.depth > 0 && !chain_level_holds(unpack_chain.depth, name)) {
        CloseHandle(unpack_chain.handles[unpack_chain.depth]);
        unpack_chain.depth--;
    }
    unpack_chain.handles[0] = run_lock_current();
    unpack_chain.ends[0] = 0;
    if (unpack_chain.handles[0] == nullptr) {
        *status = (NTSTATUS)0xC0000001u; // STATUS_UNSUCCESSFUL
        return INVALID_HANDLE_VALUE;
    }
    size_t at = unpack_chain.depth == 0 ? 0 : unpack_chain.ends[unpack_chain.depth] + 1;
    for (const wchar_t* cut; (cut = wcschr(name + at, L'\\')) != nullptr;) {
        size_t end = (size_t)(cut - name);
        // An empty level would open the directory above once more.
        if (end == at || unpack_chain.depth + 1 >= CHAIN_CAPACITY) {
            *status = (NTSTATUS)0xC0000033u; // STATUS_OBJECT_NAME_INVALID
            return INVALID_HANDLE_VALUE;
        }
        // Deletion shared: a console event's removal must not find the
        // directory held by the unpacking that it interrupts.
        HANDLE level = nt_open_relative(unpack_chain.handles[unpack_chain.depth], name + at, end - at,
                                        FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                                        FILE_DIRECTORY_FILE, status);
        if (level == INVALID_HANDLE_VALUE)
            return INVALID_HANDLE_VALUE;
        wmemcpy(unpack_chain.name + at, name + at, end - at + 1);
        unpack_chain.depth++;
        unpack_chain.handles[unpack_chain.depth] = level;
        unpack_chain.ends[unpack_chain.depth] = end;
        at = end + 1;
    }
    *leaf = at;
    return unpack_chain.handles[unpack_chain.depth];
}

// The entry's file, new, in its directory: the run directory is new, so a
// file already there is one this run wrote. On a volume that makes 8.3
// names, "LONGNA~1.TXT" opens the alias of "LONGNAME.TXT" written before
// it; FILE_CREATE makes that a failure instead of writing over the first
// entry. INVALID_HANDLE_VALUE with the last error set on failure.
static HANDLE create_entry_file(const wchar_t* name)
{
    size_t leaf = 0;
    NTSTATUS status = 0;
    HANDLE directory = chain_directory_of(name, &leaf, &status);
    HANDLE file = directory == INVALID_HANDLE_VALUE
                      ? INVALID_HANDLE_VALUE
                      : nt_open_relative(directory, name + leaf, wide_length(name + leaf), GENERIC_WRITE,
                                         FILE_SHARE_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &status);
    if (file == INVALID_HANDLE_VALUE)
        SetLastError(nt_status_error(status));
    return file;
}

static void compose_entry_path(UnpackEntry* entry, const wchar_t* directory)
{
    wide_copy(entry->path, WIDE_PATH_CAPACITY, directory);
    wide_append_unit(entry->path, WIDE_PATH_CAPACITY, L'\\');
    wide_append(entry->path, WIDE_PATH_CAPACITY, entry->name);
}

// A failure to write ends the run, unless the sink says otherwise: then the
// entry's data is skipped and false returned.
static bool write_failed(const UnpackSink& sink, HANDLE file, DWORD error, const char* message,
                         uint64_t size)
{
    if (!sink.failure_returns)
        fatal_system_error(message, error);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    while (size > 0) {
        const unsigned char* piece;
        size -= read_payload_piece(&piece, size);
    }
    return false;
}

static bool write_entry(const UnpackSink& sink, UnpackEntry* entry, uint64_t size)
{
    session_window_begin_step(nullptr);
    HANDLE file = create_entry_file(entry->name);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        cleanup_end_step();
        if (sink.failure_returns)
            return write_failed(sink, file, error, nullptr, size);
        fatal_run_exit_hook();
        fatal_print(stderr, "Error, failed to open '%s' for writing.\n", fatal_utf8(entry->path));
        exit(2);
    }
    cleanup_end_step();
    while (size > 0) {
        // Written from where the decoder put it: no copy on the way.
        const unsigned char* piece;
        DWORD chunk = (DWORD)read_payload_piece(&piece, size);
        session_window_begin_step(file);
        DWORD written = 0;
        DWORD error = WriteFile(file, piece, chunk, &written, nullptr) ? 0 : GetLastError();
        // A short write would leave the file cut without a word; on a local
        // file it means the volume is full.
        if (error == 0 && written != chunk)
            error = ERROR_DISK_FULL;
        cleanup_end_step();
        size -= chunk;
        if (error != 0)
            return write_failed(sink, file, error, "Error, couldn't unpack file to target path.", size);
    }
    CloseHandle(file);
    return true;
}

// The cache's record lies at the top of the directory: an entry of that
// name cannot be unpacked beside it.
static bool is_record_name(const UnpackSink& sink, const wchar_t* name)
{
    return sink.record != nullptr && _wcsicmp(name, CACHE_RECORD_NAME) == 0;
}

// The next entry's name into entry->name: the first one the run may have
// read already.
static bool next_entry_name(Run& run, UnpackEntry* entry)
{
    if (run.payload == RUN_PAYLOAD_FIRST_NAME_READ) {
        run.payload = RUN_PAYLOAD_READ_WHOLE;
        if (run.first_entry[0] == 0)
            return false;
        wide_copy(entry->name, PAYLOAD_NAME_CAPACITY, run.first_entry);
        return true;
    }
    bool first = run.payload == RUN_PAYLOAD_AT_START;
    run.payload = RUN_PAYLOAD_READ_WHOLE;
    if (!read_entry_name(entry->name))
        return false;
    if (first)
        wide_copy(run.first_entry, PAYLOAD_NAME_CAPACITY, entry->name);
    return true;
}

bool unpack_payload(Run& run, const UnpackSink& sink)
{
    UnpackEntry* entry = (UnpackEntry*)malloc(sizeof *entry);
    if (entry == nullptr)
        abort();
    bool whole = true;
    while (next_entry_name(run, entry)) {
        compose_entry_path(entry, sink.directory);
        uint64_t size = read_entry_size();
        if (is_record_name(sink, entry->name)) {
            whole = write_failed(sink, INVALID_HANDLE_VALUE, ERROR_ALREADY_EXISTS, nullptr, size);
            continue;
        }
        if (sink.record != nullptr)
            cache_record_add(sink.record, (const uint16_t*)entry->name, wide_length(entry->name), size);
        whole = write_entry(sink, entry, size) && whole;
    }
    unpack_close_directories();
    free(entry);
    finish_payload();
    return whole;
}

static void unpack_compose_main_module(Run& run)
{
    run.main_module[0] = 0;
    if (run.first_entry[0] == 0)
        return;
    wide_copy(run.main_module, WIDE_PATH_CAPACITY, run.directory);
    wide_append_unit(run.main_module, WIDE_PATH_CAPACITY, L'\\');
    wide_append(run.main_module, WIDE_PATH_CAPACITY, run.first_entry);
}

void unpack_find_main_module(Run& run)
{
    if (run.payload == RUN_PAYLOAD_AT_START) {
        if (!read_entry_name(run.first_entry))
            run.first_entry[0] = 0;
        run.payload = RUN_PAYLOAD_FIRST_NAME_READ;
    }
    unpack_compose_main_module(run);
}

void unpack_name_main_module(Run& run, const wchar_t* first_entry)
{
    wide_copy(run.first_entry, PAYLOAD_NAME_CAPACITY, first_entry);
    unpack_compose_main_module(run);
}

void unpack_into_new_run_directory(Run& run)
{
    session_window_begin_step(nullptr);
    wide_copy(target_directory, WIDE_PATH_CAPACITY, run.directory);
    run_lock_adopt(create_target_directory());
    cleanup_armed.store(true);
    cleanup_end_step();
    unpack_payload(run, UnpackSink{run.directory, nullptr, false});
    close_payload();
    run.payload = RUN_PAYLOAD_CLOSED;
}
