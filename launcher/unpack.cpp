// The target directory and the unpacking of the payload into it.
#include "common/fatal.h"
#include "common/text_format.h"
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

enum { CREATED_DIRECTORIES_CAPACITY = 1024 };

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
    create_containing_directories(entry->path);
    // The run directory is new, so a file already there is one this run
    // wrote: on a volume that makes 8.3 names, "LONGNA~1.TXT" opens the
    // alias of "LONGNAME.TXT" written before it. CREATE_NEW makes that a
    // failure instead of writing over the first entry.
    HANDLE file = CreateFileW(entry->path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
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
    free(entry);
    finish_payload();
    return whole;
}

void unpack_find_main_module(Run& run)
{
    if (run.payload == RUN_PAYLOAD_AT_START) {
        if (!read_entry_name(run.first_entry))
            run.first_entry[0] = 0;
        run.payload = RUN_PAYLOAD_FIRST_NAME_READ;
    }
    run.main_module[0] = 0;
    if (run.first_entry[0] == 0)
        return;
    wide_copy(run.main_module, WIDE_PATH_CAPACITY, run.directory);
    wide_append_unit(run.main_module, WIDE_PATH_CAPACITY, L'\\');
    wide_append(run.main_module, WIDE_PATH_CAPACITY, run.first_entry);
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
