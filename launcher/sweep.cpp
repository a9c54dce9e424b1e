// The sweep: directories that ended runs left beside this run's own (a
// killed parent, a fatal end, a run whose copy still held it) are removed
// by a later run. A directory is taken only when all of these hold:
// - its name has exactly the shape the template gives (sweep_name.cpp);
// - no live process that started before the directory was made has the
//   id in its name, so its parent has ended;
// - an open with no sharing succeeds, so no process of its run holds the
//   run lock; the open is made relative to the folder's handle, does not
//   follow a reparse point, and its handle must show the directory that
//   the folder's listing named (volume serial and file id), so a link or a
//   file is never taken, nor a name swapped after the listing;
// - its owner is this user (or the owner that this user's new files get);
// - where the system stores security descriptors, its DACL is the one the
//   launcher makes. Whether it does is read from this run's own directory,
//   which was made with that DACL: Wine keeps none for a directory made
//   with one, and there the rule is left out. What is left is enough on a
//   system that has no access control between the user's own files: only
//   this user's directories of that exact shape, of runs that have ended.
//   Where the run's names carry a cache record from their making (the
//   cached mode's siblings, in a place the user's own folders may share),
//   such a place takes one only when a record's header at its top proves
//   that a launcher made it.
// The sweep runs while the child starts, removes at most a few directories
// in a bounded time, says nothing and never changes the run's status. Only
// a directory that went counts; one whose removal ran to its end and left
// something (a file another process holds) gets a marker, and later sweeps
// pass it by for an hour instead of spending their time on it again.
#include "launcher/sweep.h"

#include "launcher/launcher.h"
#include "launcher/ownership.h"
#include "launcher/record_proof.h"
#include "launcher/removal.h"
#include "launcher/sweep_name.h"

#include <stdlib.h>
#include <wchar.h>

enum { SWEEP_REMOVAL_LIMIT = 4, SWEEP_EXAMINE_LIMIT = 64, SWEEP_TIME_LIMIT_MS = 1500 };
// An hour, and a second, in the 100 ns units of a file time.
static const ULONGLONG SWEEP_RETRY_AFTER = 36000000000ull;
static const LONGLONG SWEEP_CLOCK_SLACK = 10000000;
static const wchar_t SWEEP_MARKER[] = L"molber-sweep-failed";

// One sweep's state: the removal's, the folder's path, and one entry of
// its listing with the name terminated.
struct Sweep {
    RemovalWalk walk;
    const wchar_t* run_directory;
    bool wants_record;
    RecordProof proof;
    wchar_t folder[WIDE_PATH_CAPACITY];
    alignas(8) unsigned char entry[REMOVAL_ENTRY_CAPACITY];
    wchar_t name[REMOVAL_ENTRY_CAPACITY / sizeof(wchar_t)];
};

// A console event leaves the end to the handler, which removes only this
// run's directory; the sweep gives way at once (and at its deadline, which
// the walk keeps).
static bool sweep_should_stop(const Sweep* sweep)
{
    return cleanup_event_received() || GetTickCount64() > sweep->walk.deadline;
}

// Whether the run whose parent had this id, and whose directory was made
// at made (a file time), may still live. The system gives an ended
// process's id to new processes (Wine as soon as a few hundred are free):
// a live process started after the directory was made is not the parent
// that made it. A file system's clock may run a tick behind the one that
// stamps processes (ext4 under Wine by a few ms) or keep coarse times: a
// process counts as later only by more than a second.
static bool parent_alive(uint32_t pid, LARGE_INTEGER made)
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
    FILETIME created, exited, kernel, user;
    if (alive && GetProcessTimes(process, &created, &exited, &kernel, &user) &&
        (LONGLONG)((ULONGLONG)created.dwHighDateTime << 32 | created.dwLowDateTime) >
            made.QuadPart + SWEEP_CLOCK_SLACK)
        alive = false;
    CloseHandle(process);
    return alive;
}

// Read once per run, from this run's own directory, which was made with
// the launcher's list.
static bool sweep_place_keeps_lists(void* run_directory)
{
    static int stored = -1;
    if (stored < 0)
        stored = ownership_directory_kept_list((const wchar_t*)run_directory);
    return stored == 1;
}

// A directory whose last removal left something, within the hour.
static bool marked_recently(HANDLE candidate)
{
    NTSTATUS status = 0;
    HANDLE marker = nt_open_relative(candidate, SWEEP_MARKER, wcslen(SWEEP_MARKER), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE, &status);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    bool recent = GetFileInformationByHandle(marker, &info) &&
                  ((ULARGE_INTEGER{{now.dwLowDateTime, now.dwHighDateTime}}).QuadPart -
                   (ULARGE_INTEGER{{info.ftLastWriteTime.dwLowDateTime, info.ftLastWriteTime.dwHighDateTime}})
                       .QuadPart) < SWEEP_RETRY_AFTER;
    CloseHandle(marker);
    return recent;
}

// Made new, never opened: a name already there (whatever it is) stays.
static void mark_failed(HANDLE candidate)
{
    NTSTATUS status = 0;
    HANDLE marker = nt_open_relative(candidate, SWEEP_MARKER, wcslen(SWEEP_MARKER), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE, &status);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
}

// The listed entry, opened with no sharing relative to the folder and
// checked on that handle, which the removal then works through: the
// directory removed is the one checked, never one reopened by its path.
static HANDLE open_candidate(Sweep* sweep, HANDLE folder, ULONGLONG volume, const FILE_ID_BOTH_DIR_INFORMATION* entry)
{
    RemovalKind kind;
    NTSTATUS status = 0;
    HANDLE candidate = removal_open_entry(folder, volume, entry,
                                          DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                                          &kind, &status);
    if (candidate != INVALID_HANDLE_VALUE &&
        (kind != REMOVAL_DIRECTORY ||
         !ownership_is_ours(candidate, sweep_place_keeps_lists, (void*)sweep->run_directory) ||
         (sweep->wants_record && !sweep_place_keeps_lists((void*)sweep->run_directory) &&
          !record_proof_read(candidate, &sweep->proof)))) {
        CloseHandle(candidate);
        return INVALID_HANDLE_VALUE;
    }
    return candidate;
}

// True when the candidate went.
static bool sweep_candidate(Sweep* sweep, HANDLE folder, ULONGLONG volume, const FILE_ID_BOTH_DIR_INFORMATION* entry)
{
    HANDLE candidate = open_candidate(sweep, folder, volume, entry);
    if (candidate == INVALID_HANDLE_VALUE)
        return false;
    bool removed = false;
    if (!marked_recently(candidate)) {
        removed = removal_remove_opened(&sweep->walk, candidate, cleanup_event_received);
        if (!removed && !sweep->walk.stopped)
            mark_failed(candidate);
    }
    CloseHandle(candidate);
    return removed;
}

// The next entry of the folder whose name has the prefix; the mask, given
// with the first call, keeps the listing to those however many other
// entries the folder holds.
static FILE_ID_BOTH_DIR_INFORMATION* next_listed(Sweep* sweep, HANDLE folder, const wchar_t* mask, bool first)
{
    UNICODE_STRING pattern;
    pattern.Length = pattern.MaximumLength = (USHORT)(wcslen(mask) * sizeof(wchar_t));
    pattern.Buffer = (PWSTR)mask;
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = nt_file_calls()->query_directory_file(folder, nullptr, nullptr, nullptr, &io, sweep->entry,
                                                             sizeof sweep->entry, FileIdBothDirectoryInformation, TRUE,
                                                             first ? &pattern : nullptr, first ? TRUE : FALSE);
    if (status < 0)
        return nullptr;
    FILE_ID_BOTH_DIR_INFORMATION* entry = (FILE_ID_BOTH_DIR_INFORMATION*)sweep->entry;
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    wmemcpy(sweep->name, entry->FileName, length);
    sweep->name[length] = 0;
    return entry;
}

static bool listed_as_ended_run(const Sweep* sweep, const FILE_ID_BOTH_DIR_INFORMATION* entry, const wchar_t* prefix)
{
    uint32_t pid = 0;
    return (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && sweep_name_matches(prefix, sweep->name, &pid) &&
           !parent_alive(pid, entry->CreationTime);
}

// The folder that holds the run directory, without its last backslash
// unless it is a root; false when there is none.
static bool compose_folder(Sweep* sweep)
{
    const wchar_t* directory = sweep->run_directory;
    const wchar_t* last = wcsrchr(directory, L'\\');
    if (last == nullptr)
        return false;
    size_t length = (size_t)(last - directory);
    if (length == 0 || directory[length - 1] == L':')
        length++;
    wmemcpy(sweep->folder, directory, length);
    sweep->folder[length] = 0;
    return true;
}

// The folder is opened by its path (TEMP may be a link of the user's own);
// only its listing is read, and every candidate is opened relative to it.
static HANDLE open_folder(const Sweep* sweep)
{
    return CreateFileW(sweep->folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The folder's volume serial, which each candidate's handle must show: read
// once, and only for a folder that lists a candidate (most list none). Under
// Wine each read of a volume serial is a round trip to its mount manager,
// a millisecond or more on a busy machine.
static bool folder_volume(HANDLE folder, bool* known, ULONGLONG* volume)
{
    RemovalIdentity identity;
    if (!*known && removal_identity(folder, &identity)) {
        *volume = identity.volume;
        *known = true;
    }
    return *known;
}

static void sweep_folder(Sweep* sweep, const wchar_t* prefix)
{
    wchar_t mask[SWEEP_PREFIX_CAPACITY + 1];
    wcscpy(mask, prefix);
    wcscat(mask, L"*");
    ULONGLONG volume = 0;
    bool volume_known = false;
    HANDLE folder = open_folder(sweep);
    if (folder == INVALID_HANDLE_VALUE)
        return;
    sweep->walk.posix_refused = false;
    sweep->walk.deadline = GetTickCount64() + SWEEP_TIME_LIMIT_MS;
    int removed = 0;
    FILE_ID_BOTH_DIR_INFORMATION* entry = next_listed(sweep, folder, mask, true);
    for (int examined = 0; entry != nullptr && examined < SWEEP_EXAMINE_LIMIT && removed < SWEEP_REMOVAL_LIMIT;
         examined++) {
        if (sweep_should_stop(sweep))
            break;
        if (listed_as_ended_run(sweep, entry, prefix)) {
            if (!folder_volume(folder, &volume_known, &volume))
                break;
            if (sweep_candidate(sweep, folder, volume, entry))
                removed++;
        }
        entry = next_listed(sweep, folder, mask, false);
    }
    CloseHandle(folder);
}

void sweep_ended_runs(const Run& run)
{
    wchar_t prefix[SWEEP_PREFIX_CAPACITY];
    if (!sweep_name_prefix(run.sweep_template, prefix, SWEEP_PREFIX_CAPACITY) || nt_file_calls() == nullptr)
        return;
    Sweep* sweep = (Sweep*)calloc(1, sizeof *sweep);
    if (sweep == nullptr)
        return;
    sweep->run_directory = run.directory;
    sweep->wants_record = run.sweep_wants_record;
    if (compose_folder(sweep))
        sweep_folder(sweep, prefix);
    free(sweep);
}
