// The cached mode: the payload is unpacked once into
// <place>\<key> and every later run checks that directory against its
// record before it runs from it.
//
// - Population: a new sibling <place>\partial_<pid>_<digits>_<random>, with
//   the user-only access list and the header of its record (the proof that
//   a launcher made it, where the place keeps no access lists), is
//   unpacked and given its whole record; one rename puts it in place. A
//   kill leaves only the sibling, whose name the sweep of ended runs takes.
//   A run that finds another's cache in place when it renames uses that one
//   and removes its own.
// - The check opens the directory without following a reparse point (the
//   handle becomes the run lock), wants a plain directory with the
//   launcher's access list where the system stores one, a record of this
//   key, and one listing of the tree whose names and sizes are the
//   record's. No file of the tree is opened.
// - A damaged cache that no run holds is renamed away to a sibling name and
//   a new population takes its place; one that a run holds is left as it is.
// - The key is the one the packer stored in the image, read without
//   touching the payload; an image without one (or with one that cannot
//   be read) has its payload hashed. A directory at <key> is only ever
//   filled from a payload whose hash is that key: a population hashes the
//   payload first and, where the stored key is not its hash (a damaged or
//   edited file), makes no cache at all.
// - Whatever cannot be made or used sends the run to a per-run directory
//   under TEMP, removed at its end as without the mode.
#include "common/fatal.h"
#include "common/nt_file_calls.h"
#include "common/system_library.h"
#include "image_config/key_record.h"
#include "launcher/cache_key.h"
#include "launcher/cache_record.h"
#include "launcher/cache_times.h"
#include "launcher/debug_log.h"
#include "launcher/directory_handle.h"
#include "launcher/launcher.h"
#include "launcher/ownership.h"
#include "launcher/record_proof.h"
#include "launcher/removal.h"
#include "launcher/retry.h"
#include "launcher/run_lock.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"
#include "templates/random_string.h"
#include "templates/template_expand.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// One level of the listing walk: its directory's handle, a listing read
// through it and where the walk stands in that listing, and where the
// level's name ends in the walk's relative path.
enum : ULONG { CACHE_LISTING_BYTES = 16384, CACHE_LISTING_DONE = 0xFFFFFFFFu };
struct CacheLevel {
    HANDLE directory;
    unsigned char* listing;
    ULONG offset;
    bool first;
    size_t name_end;
};
// The walk's state: the relative name of the entry it stands at, and one
// level per directory open.
enum { CACHE_WALK_NAME_CAPACITY = PAYLOAD_NAME_CAPACITY };
struct CacheWalk {
    wchar_t path[CACHE_WALK_NAME_CAPACITY];
    CacheLevel levels[CACHE_WALK_DEPTH];
};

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
static bool cache_sibling_name(const RunCache& cache, wchar_t* out)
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
    return cache_compose(out, cache.place, name);
}

// What a probe found on a volume that keeps no lists, remembered in the
// user's own registry hive (no other user, and no low-integrity process of
// this one, can write there) under the volume's serial number, so that
// the probe runs once per volume and not on every run. Only "keeps none"
// is remembered: a volume that keeps lists shows the launcher's list on
// its cache and needs no probe, and a list not the launcher's there is
// still refused. A volume is new when formatted and gets a new serial; one
// that is given an old serial on purpose was made by whoever controls its
// bytes, owners and lists included, which no list check holds off.
#define CACHE_LISTS_KEY L"Software\\Molber\\Cache"
static SystemLibrary cache_registry_library{nullptr};

static FARPROC cache_registry_procedure(const char* name)
{
    // The registry functions live in kernelbase since Windows 8 (and in
    // Wine); the API set's name reaches them without loading advapi32.
    FARPROC found = system_library_procedure(&cache_registry_library, L"api-ms-win-core-registry-l1-1-0.dll", name);
    return found != nullptr ? found : system_library_procedure(&cache_registry_library, L"advapi32.dll", name);
}

static void cache_lists_value_name(DWORD volume_serial, wchar_t* out, size_t capacity)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    wide_copy(out, capacity, L"no_lists_");
    for (int shift = 28; shift >= 0; shift -= 4)
        wide_append_unit(out, capacity, digits[(volume_serial >> shift) & 0xF]);
}

static bool cache_lists_remembered_none(DWORD volume_serial)
{
    auto get = (decltype(&::RegGetValueW))(void*)cache_registry_procedure("RegGetValueW");
    wchar_t name[32];
    cache_lists_value_name(volume_serial, name, 32);
    DWORD value = 0, size = sizeof value;
    return get != nullptr &&
           get(HKEY_CURRENT_USER, CACHE_LISTS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
           value == 1;
}

static void cache_lists_remember_none(DWORD volume_serial)
{
    auto set = (decltype(&::RegSetKeyValueW))(void*)cache_registry_procedure("RegSetKeyValueW");
    wchar_t name[32];
    cache_lists_value_name(volume_serial, name, 32);
    DWORD value = 1;
    if (set != nullptr)
        set(HKEY_CURRENT_USER, CACHE_LISTS_KEY, name, REG_DWORD, &value, sizeof value);
}

struct CacheListsQuestion {
    const RunCache* cache;
    DWORD volume_serial;
};

// Whether the file system keeps the access lists it is given: a directory
// made with the launcher's list reads back with it. Wine's does not.
static bool cache_place_keeps_lists(void* context)
{
    // Process-wide, main thread only: one place per run, probed once.
    static int stored = -1;
    if (stored >= 0)
        return stored == 1;
    const CacheListsQuestion& question = *(const CacheListsQuestion*)context;
    if (cache_lists_remembered_none(question.volume_serial)) {
        stored = 0;
        return false;
    }
    wchar_t probe[WIDE_PATH_CAPACITY];
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    if (!cache_sibling_name(*question.cache, probe) || !CreateDirectoryW(probe, &sa)) {
        // Without a probe the stricter rule holds.
        stored = 1;
        return true;
    }
    // The probe lies beside the cache, on the volume the question names.
    stored = ownership_directory_kept_list(probe);
    RemoveDirectoryW(probe);
    if (stored == 0)
        cache_lists_remember_none(question.volume_serial);
    return stored == 1;
}

// A plain directory, never a link or a junction (the handle is the
// reparse point's own), owned by this user, with the launcher's access
// list where the system keeps one. *identity is the directory's, which the
// run lock takes as it is: each read of a volume serial costs a round trip
// to Wine's mount manager (a millisecond or more on a busy machine).
static bool cache_handle_is_ours(const RunCache& cache, HANDLE directory, RemovalIdentity* identity)
{
    if (!removal_identity(directory, identity) || !(identity->attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (identity->attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // The 32-bit serial that the volume reports is the low half of the one
    // its file ids carry.
    CacheListsQuestion question = {&cache, (DWORD)identity->volume};
    return ownership_is_ours(directory, cache_place_keeps_lists, (void*)&question);
}

// The record, opened relative to the checked directory's handle.
static CacheTree* cache_read_record(const RunCache& cache, HANDLE directory)
{
    NTSTATUS status = 0;
    HANDLE file = nt_open_relative(directory, CACHE_RECORD_NAME, wcslen(CACHE_RECORD_NAME),
                                   FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &status);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER size = {};
    unsigned char* data = nullptr;
    DWORD got = 0;
    bool read = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= CACHE_RECORD_MAX_SIZE &&
                (data = (unsigned char*)malloc((size_t)size.QuadPart)) != nullptr &&
                ReadFile(file, data, (DWORD)size.QuadPart, &got, nullptr) && got == (DWORD)size.QuadPart;
    CloseHandle(file);
    CacheTree* tree = read ? cache_tree_parse(data, (size_t)size.QuadPart, cache.key) : nullptr;
    free(data);
    return tree;
}

static bool cache_is_dot_entry(const FILE_DIRECTORY_INFORMATION* entry)
{
    const wchar_t* name = entry->FileName;
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

static bool cache_is_record(const FILE_DIRECTORY_INFORMATION* entry)
{
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    return length == wcslen(CACHE_RECORD_NAME) && wmemcmp(entry->FileName, CACHE_RECORD_NAME, length) == 0;
}

// The next entry of a level: from its listing while one is left, then the
// next listing. The plainest listing class carries all the check needs
// (name, attributes, size); Wine makes no 8.3 name for it, which the
// classes with short names cost on every entry. *ended when the directory has no more; false on a failure.
static bool cache_level_next(CacheLevel* level, FILE_DIRECTORY_INFORMATION** entry, bool* ended)
{
    *ended = false;
    if (level->offset == CACHE_LISTING_DONE) {
        IO_STATUS_BLOCK io = {};
        NTSTATUS status = nt_file_calls()->query_directory_file(level->directory, nullptr, nullptr, nullptr, &io,
                                                                 level->listing, CACHE_LISTING_BYTES,
                                                                 FileDirectoryInformation, FALSE, nullptr,
                                                                 level->first ? TRUE : FALSE);
        level->first = false;
        if ((ULONG)status == NT_STATUS_NO_MORE_FILES) {
            *ended = true;
            return true;
        }
        if (status < 0)
            return false;
        level->offset = 0;
    }
    *entry = (FILE_DIRECTORY_INFORMATION*)(level->listing + level->offset);
    ULONG next = (*entry)->NextEntryOffset;
    level->offset = next == 0 ? CACHE_LISTING_DONE : level->offset + next;
    return true;
}

static bool cache_level_open(CacheWalk* walk, size_t depth, HANDLE directory)
{
    CacheLevel* level = &walk->levels[depth];
    if (level->listing == nullptr && (level->listing = (unsigned char*)malloc(CACHE_LISTING_BYTES)) == nullptr)
        return false;
    level->directory = directory;
    level->offset = CACHE_LISTING_DONE;
    level->first = true;
    level->name_end = wide_length(walk->path);
    return true;
}

// One item of the listing: true to go on; *entered when it was a
// directory whose level is now open.
static bool cache_walk_item(CacheWalk* walk, CacheTree* tree, size_t depth,
                            const FILE_DIRECTORY_INFORMATION* entry, bool* entered)
{
    *entered = false;
    if (cache_is_dot_entry(entry) || (depth == 1 && cache_is_record(entry)))
        return true;
    DWORD attributes = entry->FileAttributes;
    size_t base = walk->levels[depth - 1].name_end;
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    size_t start = base == 0 ? 0 : base + 1;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || start + length + 1 > CACHE_WALK_NAME_CAPACITY)
        return false;
    if (base != 0)
        walk->path[base] = L'\\';
    wmemcpy(walk->path + start, entry->FileName, length);
    walk->path[start + length] = 0;
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!cache_tree_visit(tree, (const uint16_t*)walk->path, start + length, directory,
                          (uint64_t)entry->EndOfFile.QuadPart))
        return false;
    if (!directory)
        return true;
    if (depth >= CACHE_WALK_DEPTH)
        return false;
    NTSTATUS status = 0;
    HANDLE opened = nt_open_relative(walk->levels[depth - 1].directory, entry->FileName, length, FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, &status);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    if (!cache_level_open(walk, depth, opened)) {
        CloseHandle(opened);
        return false;
    }
    *entered = true;
    return true;
}

// Closes the levels below the root (whose handle is the caller's).
static void cache_walk_close(CacheWalk* walk, size_t depth)
{
    while (depth > 1)
        CloseHandle(walk->levels[--depth].directory);
}

// One listing of the tree below the directory that root holds, each level
// opened relative to the one above and never through a reparse point,
// matched against the record.
static bool cache_walk_tree(CacheWalk* walk, CacheTree* tree, HANDLE root)
{
    walk->path[0] = 0;
    if (!cache_level_open(walk, 0, root))
        return false;
    size_t depth = 1;
    for (;;) {
        FILE_DIRECTORY_INFORMATION* entry = nullptr;
        bool ended = false;
        if (!cache_level_next(&walk->levels[depth - 1], &entry, &ended)) {
            cache_walk_close(walk, depth);
            return false;
        }
        if (ended) {
            if (depth == 1)
                return cache_tree_complete(tree);
            CloseHandle(walk->levels[--depth].directory);
            walk->path[walk->levels[depth].name_end] = 0;
            continue;
        }
        bool entered = false;
        if (!cache_walk_item(walk, tree, depth, entry, &entered)) {
            cache_walk_close(walk, depth);
            return false;
        }
        if (entered)
            depth++;
    }
}

static bool cache_walk_matches(CacheTree* tree, HANDLE root)
{
    CacheWalk* walk = (CacheWalk*)calloc(1, sizeof *walk);
    if (walk == nullptr || nt_file_calls() == nullptr) {
        free(walk);
        return false;
    }
    bool matches = cache_walk_tree(walk, tree, root);
    for (size_t i = 0; i < CACHE_WALK_DEPTH; i++)
        free(walk->levels[i].listing);
    free(walk);
    return matches;
}

// The quick check where it applies, the listing where it does not or where
// the quick check found a difference: the listing tells a directory that
// only changed its time (a file made and removed in it) from damage.
static bool cache_tree_matches(CacheTree* tree, HANDLE root, const wchar_t* directory)
{
    if (cache_times_apply()) {
        if (cache_times_hold(tree, root, directory)) {
            debug_log("cache: every directory still marked, every file of its recorded size", directory);
            return true;
        }
        debug_log("cache: a directory's mark or a file's size differs; the tree is listed", directory);
    }
    return cache_walk_matches(tree, root);
}

// On CACHE_READY *lock holds the directory open and pinned (inheritable),
// *identity is its volume serial, file id and attributes, and first_entry
// (PAYLOAD_NAME_CAPACITY units, or null) the first file its record names.
static CacheState cache_checked(CacheState state, const char* why, const wchar_t* directory)
{
    debug_log(why, directory);
    return state;
}

static CacheState cache_check(const RunCache& cache, const wchar_t* directory, HANDLE* lock,
                              RemovalIdentity* identity, wchar_t* first_entry)
{
    // The listing's attributes are the entry's own. Wine 8 opens the target
    // of a link to a directory even when told not to, so the handle alone
    // would take a link for the directory it leads to.
    DWORD attributes = GetFileAttributesW(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? cache_checked(CACHE_MISSING, "cache: none yet at", directory)
                   : cache_checked(CACHE_UNUSABLE, "cache: unusable, its name cannot be read:", directory);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return cache_checked(CACHE_UNUSABLE, "cache: unusable, a link at its name:", directory);
    // The handle pins the directory from here on (it shares no delete
    // access): what is checked through it is what the run uses.
    HANDLE handle = directory_open(directory, DIRECTORY_PIN_ACCESS, DIRECTORY_PIN_SHARE, true);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? cache_checked(CACHE_MISSING, "cache: none yet at", directory)
                   : cache_checked(CACHE_UNUSABLE, "cache: unusable, it cannot be opened:", directory);
    }
    if (!cache_handle_is_ours(cache, handle, identity)) {
        CloseHandle(handle);
        return cache_checked(CACHE_UNUSABLE, "cache: unusable, not a plain directory of this user's with the launcher's list:",
                             directory);
    }
    CacheTree* tree = cache_read_record(cache, handle);
    bool matches = tree != nullptr && cache_tree_matches(tree, handle, directory);
    bool recorded = tree != nullptr;
    if (matches && first_entry != nullptr &&
        cache_tree_first_file(tree, (uint16_t*)first_entry, PAYLOAD_NAME_CAPACITY) == 0)
        first_entry[0] = 0;
    cache_tree_free(tree);
    if (!matches) {
        CloseHandle(handle);
        return cache_checked(CACHE_DAMAGED,
                             recorded ? "cache: damaged, the tree differs from its record:"
                                      : "cache: damaged, no record of this payload:",
                             directory);
    }
    *lock = handle;
    return cache_checked(CACHE_READY, "cache: ready, checked and pinned:", directory);
}

// An old version's directory is this product's: its record, of this
// launcher, names the key that is its name and this product. A folder of
// the user's that only has a key's shape, a key of another product that
// shares the folder, or one from a launcher whose record named no product,
// stays.
static bool cache_is_products_key(const RunCache& cache, HANDLE directory, const wchar_t* name)
{
    RecordProof* proof = (RecordProof*)malloc(sizeof *proof);
    bool ours = proof != nullptr && record_proof_read(directory, proof) &&
                cache_record_names_product(&proof->header, (const uint16_t*)cache.product, wcslen(cache.product));
    for (size_t i = 0; ours && i < PAYLOAD_KEY_LENGTH; i++)
        ours = name[i] == (wchar_t)proof->header.key[i];
    free(proof);
    if (!ours)
        debug_log("cache: another key whose record is not this product's: left", name);
    return ours;
}

// Renames directory to a fresh sibling name through a handle that no other
// process shares, so no run can open it in between, and returns that
// handle (for the removal to work through); INVALID_HANDLE_VALUE when a
// run holds it, it is no plain directory of ours, or the rename fails.
// With old_key (its name), it is an old version's and must be this
// product's as well.
static HANDLE cache_take_away(const RunCache& cache, const wchar_t* directory, const wchar_t* old_key)
{
    DWORD attributes = GetFileAttributesW(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = directory_open(directory, DELETE | FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES, 0,
                                   false);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    wchar_t renamed[WIDE_PATH_CAPACITY];
    bool taken = false;
    RemovalIdentity identity;
    if (cache_handle_is_ours(cache, handle, &identity) &&
        (old_key == nullptr || cache_is_products_key(cache, handle, old_key)) && cache_sibling_name(cache, renamed)) {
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

// Silent and bounded (deadline, 0 for none): what is left (a file held
// open) waits for a sweep.
static void cache_remove_taken(HANDLE taken, ULONGLONG deadline)
{
    RemovalWalk* walk = (RemovalWalk*)calloc(1, sizeof *walk);
    if (walk != nullptr) {
        walk->deadline = deadline;
        removal_remove_opened(walk, taken, cleanup_event_received);
        free(walk);
    }
    CloseHandle(taken);
}

// disposition: CREATE_NEW for the header, written as the sibling is made;
// CREATE_ALWAYS for the whole record in its place.
static void cache_write_record(const wchar_t* sibling, const CacheRecordWriter* record, DWORD disposition,
                               bool* written)
{
    wchar_t path[WIDE_PATH_CAPACITY];
    *written = false;
    if (!cache_compose(path, sibling, CACHE_RECORD_NAME))
        return;
    session_window_begin_step(nullptr);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_HIDDEN, nullptr);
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
static bool cache_make_sibling(const RunCache& cache, wchar_t* sibling)
{
    if (!cache_sibling_name(cache, sibling) || !create_containing_directories(sibling))
        return false;
    SECURITY_ATTRIBUTES sa;
    target_directory_security(&sa);
    session_window_begin_step(nullptr);
    // Pinned while it is filled, as the run lock, which the cleanup's
    // removal closes first.
    HANDLE pin = directory_create_pinned(sibling, sa.lpSecurityDescriptor, false);
    bool made = pin != INVALID_HANDLE_VALUE;
    if (made) {
        run_lock_adopt(pin);
        wide_copy(target_directory, WIDE_PATH_CAPACITY, sibling);
        cleanup_armed.store(true);
    }
    cleanup_end_step();
    if (made)
        unpack_remember_directory(sibling);
    return made;
}

// Where the quick check applies, the sibling's directories get its mark
// once everything is written into them.
static void cache_mark_sibling(const RunCache& cache, const wchar_t* sibling, const CacheRecordWriter* record)
{
    if (!cache_times_apply())
        return;
    CacheTree* tree = cache_tree_parse(record->data, record->size, cache.key);
    HANDLE root = tree == nullptr ? INVALID_HANDLE_VALUE
                                  : directory_open(sibling, FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, false);
    if (root != INVALID_HANDLE_VALUE) {
        cache_times_mark(tree, root);
        CloseHandle(root);
    }
    cache_tree_free(tree);
}

// Unpacks the payload into a new sibling and gives it the whole record.
// The record's header (record as started) goes in first, so that a sweep
// can tell a sibling that a killed run left from a folder of that name
// that no launcher made. The payload is read to its end (and its checksum
// checked) once the unpacking began.
static bool cache_fill_sibling(Run& run, const wchar_t* sibling, CacheRecordWriter* record)
{
    bool marked = false;
    cache_write_record(sibling, record, CREATE_NEW, &marked);
    if (!marked)
        return false;
    bool whole = unpack_payload(run, UnpackSink{sibling, record, true});
    bool written = false;
    if (whole && cache_record_finish(record))
        cache_write_record(sibling, record, CREATE_ALWAYS, &written);
    if (written)
        cache_mark_sibling(run.cache, sibling, record);
    return written;
}

// The cleanup forgets the sibling: removed, or now the cache itself.
static void cache_disarm(void)
{
    session_window_begin_step(nullptr);
    cleanup_armed.store(false);
    cleanup_end_step();
}

static void cache_drop_sibling(void)
{
    stop_child_and_remove_target();
    cache_disarm();
}

// The sibling goes into place with one rename; a directory already there
// (another run's) stays.
static bool cache_install_sibling(const RunCache& cache, const wchar_t* sibling)
{
    bool moved = false;
    // The pin goes first: it would refuse the rename too. Once in place the
    // directory is checked, and pinned, anew.
    run_lock_release();
    // A scanner that still reads a file just written keeps the folder from
    // being renamed for a moment (access denied, a sharing violation); a
    // directory in place is another run's, and final.
    retry_bounded(RetryBound{CACHE_RENAME_ATTEMPTS, CACHE_RENAME_PAUSE_MS, 0}, [&](int, ULONGLONG) {
        session_window_begin_step(nullptr);
        moved = MoveFileExW(sibling, cache.directory, 0);
        DWORD error = moved ? 0 : GetLastError();
        if (moved)
            cleanup_armed.store(false);
        cleanup_end_step();
        bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        return moved || !busy || GetFileAttributesW(cache.directory) != INVALID_FILE_ATTRIBUTES ? RETRY_DONE
                                                                                                 : RETRY_AGAIN;
    });
    return moved;
}

// A population, then the swap: a damaged cache is renamed away first.
static bool cache_populate(Run& run, CacheState found)
{
    const RunCache& cache = run.cache;
    if (cache.key_stored) {
        char hashed[PAYLOAD_KEY_LENGTH + 1];
        cache_key_text(PAYLOAD_DATA, PAYLOAD_SIZE, hashed);
        if (strcmp(hashed, cache.key) != 0) {
            debug_log("cache: the payload's hash is not the key the image stores (a damaged or edited file): "
                      "no cache made or used for",
                      cache.directory);
            return false;
        }
    }
    wchar_t sibling[WIDE_PATH_CAPACITY];
    CacheRecordWriter record;
    cache_record_start(&record, cache.key, (const uint16_t*)cache.product, wcslen(cache.product));
    bool made = !record.failed && cache_make_sibling(cache, sibling);
    bool filled = made && cache_fill_sibling(run, sibling, &record);
    cache_record_free(&record);
    if (!made) {
        debug_log("cache: no sibling could be made beside", cache.directory);
        return false;
    }
    if (!filled) {
        debug_log("cache: the sibling could not be filled (a full disk, say); removed", sibling);
        cache_drop_sibling();
        return false;
    }
    debug_log("cache: filled a new sibling", sibling);
    // A run that found the same damage may have repaired it meanwhile.
    HANDLE lock = INVALID_HANDLE_VALUE;
    RemovalIdentity identity;
    if (found == CACHE_DAMAGED && cache_check(cache, cache.directory, &lock, &identity, nullptr) == CACHE_READY) {
        CloseHandle(lock);
        cache_drop_sibling();
        return true;
    }
    HANDLE away = found == CACHE_DAMAGED ? cache_take_away(cache, cache.directory, nullptr) : INVALID_HANDLE_VALUE;
    if (found == CACHE_DAMAGED && away == INVALID_HANDLE_VALUE) {
        debug_log("cache: damaged but held by a run (or not this user's): left as it is", cache.directory);
        cache_drop_sibling();
        return false;
    }
    bool installed = cache_install_sibling(cache, sibling);
    debug_log(installed ? (away != INVALID_HANDLE_VALUE ? "cache: repaired, the damaged one renamed away and removed"
                                                        : "cache: populated")
                        : "cache: another run's cache came first; this run's sibling removed",
              cache.directory);
    if (away != INVALID_HANDLE_VALUE)
        cache_remove_taken(away, 0);
    if (!installed)
        cache_drop_sibling();
    run.cache.populated = installed;
    return true;
}

bool cache_locate(Run& run)
{
    RunCache& cache = run.cache;
    const wchar_t* spec = run_directory_cache_place();
    cache.product = spec;
    wchar_t key[PAYLOAD_KEY_LENGTH + 1];
    const uint8_t* stored = nullptr;
    size_t stored_size = 0;
    cache.key_stored = image_rcdata(L"" IMAGE_CONFIG_KEY_RESOURCE, &stored, &stored_size) &&
                       key_record_read(stored, stored_size, cache.key);
    if (!cache.key_stored)
        cache_key_text(PAYLOAD_DATA, PAYLOAD_SIZE, cache.key);
    wide_from_ascii(key, PAYLOAD_KEY_LENGTH + 1, cache.key);
    if (!expand_runtime_spec(cache.place, spec, WIDE_PATH_CAPACITY) || cache.place[0] == 0)
        return false;
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD n = GetFullPathNameW(cache.place, WIDE_PATH_CAPACITY, full, nullptr);
    if (n == 0 || n > WIDE_PATH_CAPACITY - 1)
        return false;
    wide_copy(cache.place, WIDE_PATH_CAPACITY, full);
    return cache_compose(cache.directory, cache.place, key);
}

bool cache_prepare_parent(Run& run)
{
    for (int round = 0; round < 2; round++) {
        HANDLE lock = INVALID_HANDLE_VALUE;
        RemovalIdentity identity;
        CacheState state = cache_check(run.cache, run.cache.directory, &lock, &identity, run.cache.first_entry);
        if (state == CACHE_READY) {
            run_lock_adopt(lock, &identity);
            wide_copy(run.directory, WIDE_PATH_CAPACITY, run.cache.directory);
            run.sweep_template = CACHE_SIBLING_TEMPLATE;
            run.sweep_wants_record = true;
            return true;
        }
        // A population is tried once: the second round only looks at what
        // it (or a run that raced it) put in place.
        if (state == CACHE_UNUSABLE || round > 0 || !cache_populate(run, state))
            break;
    }
    return false;
}

static bool cache_is_other_key(const RunCache& cache, const WIN32_FIND_DATAW* found)
{
    const wchar_t* name = found->cFileName;
    if (!(found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (found->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || wide_length(name) != PAYLOAD_KEY_LENGTH)
        return false;
    bool same = true;
    for (size_t i = 0; i < PAYLOAD_KEY_LENGTH; i++) {
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f')))
            return false;
        same = same && name[i] == (wchar_t)cache.key[i];
    }
    return !same;
}

// After a population: the other versions' directories of this <place>
// that no run holds go, a few at most, silently.
void cache_remove_old_versions(const Run& run)
{
    const RunCache& cache = run.cache;
    if (!cache.populated)
        return;
    wchar_t pattern[WIDE_PATH_CAPACITY];
    if (!cache_compose(pattern, cache.place, L"*"))
        return;
    ULONGLONG deadline = GetTickCount64() + CACHE_OLD_TIME_LIMIT_MS;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchLimitToDirectories, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return;
    int removed = 0;
    for (int examined = 0; examined < CACHE_OLD_EXAMINE_LIMIT && removed < CACHE_OLD_REMOVAL_LIMIT; examined++) {
        if (cleanup_event_received() || GetTickCount64() > deadline)
            break;
        wchar_t old[WIDE_PATH_CAPACITY];
        HANDLE taken = INVALID_HANDLE_VALUE;
        if (cache_is_other_key(cache, &found) && cache_compose(old, cache.place, found.cFileName) &&
            (taken = cache_take_away(cache, old, found.cFileName)) != INVALID_HANDLE_VALUE) {
            cache_remove_taken(taken, deadline);
            removed++;
        }
        if (!FindNextFileW(find, &found))
            break;
    }
    FindClose(find);
}
