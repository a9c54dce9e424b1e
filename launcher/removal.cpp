// The removal through handles: each entry opened relative to its
// directory's handle, checked against the listing that named it, and
// deleted through its own handle. No path is resolved below the root, so a
// directory swapped for a link while the walk runs leads nowhere.
#include "launcher/removal.h"

#include "launcher/directory_handle.h"
#include "launcher/retry.h"

#include <string.h>

// The deletion flags of Windows 10 1607 and later (the headers declare them
// only for that level): the name goes at once, though another process holds
// the file open, and a read-only file goes as well.
enum : DWORD { REMOVAL_DISPOSITION_DELETE = 0x1, REMOVAL_DISPOSITION_POSIX = 0x2, REMOVAL_IGNORE_READONLY = 0x10 };
static const FILE_INFO_BY_HANDLE_CLASS REMOVAL_DISPOSITION_EX = (FILE_INFO_BY_HANDLE_CLASS)21;

// What a deletion through the handle may open it with: it reads the
// handle's attributes and may clear the read-only one.
static const ACCESS_MASK REMOVAL_ENTRY_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
static const ULONG REMOVAL_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static bool removal_is_dot_entry(const FILE_ID_BOTH_DIR_INFORMATION* entry)
{
    const wchar_t* name = entry->FileName;
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

static RemovalKind removal_kind_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return REMOVAL_LINK;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? REMOVAL_DIRECTORY : REMOVAL_FILE;
}

// The 128-bit id where the system gives one (Windows 8 and later, and Wine,
// which reads it from the file itself, where the 32-bit volume serial costs
// a read of the drive's own record per call); BY_HANDLE_FILE_INFORMATION
// otherwise. An id wider than 64 bits matches no listing.
bool removal_identity(HANDLE opened, RemovalIdentity* out)
{
    FILE_ID_INFO ids;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(opened, FileIdInfo, &ids, sizeof ids) &&
        GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
        ULONGLONG low = 0, high = 0;
        memcpy(&low, ids.FileId.Identifier, sizeof low);
        memcpy(&high, ids.FileId.Identifier + sizeof low, sizeof high);
        out->volume = ids.VolumeSerialNumber;
        out->file_id = high == 0 ? low : ~0ull;
        out->attributes = tag.FileAttributes;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened, &info))
        return false;
    out->volume = info.dwVolumeSerialNumber;
    out->file_id = ((ULONGLONG)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    out->attributes = info.dwFileAttributes;
    return true;
}

// Under Wine a unix symbolic link opened without following it is followed
// all the same: its handle shows the target, a plain directory or file,
// with no reparse tag. The listing shows the link as a reparse point and the
// file id of its target, so a link there never passes as a directory, and
// a name swapped after the listing shows another file id.
static bool removal_handle_matches(HANDLE opened, ULONGLONG volume, const FILE_ID_BOTH_DIR_INFORMATION* entry,
                                   RemovalKind listed)
{
    RemovalIdentity identity;
    return removal_identity(opened, &identity) && identity.volume == volume &&
           identity.file_id == (ULONGLONG)entry->FileId.QuadPart && removal_kind_of(identity.attributes) == listed;
}

HANDLE removal_open_entry(HANDLE parent, ULONGLONG volume, const FILE_ID_BOTH_DIR_INFORMATION* entry, ACCESS_MASK access,
                          ULONG share, RemovalKind* kind, NTSTATUS* status)
{
    *kind = removal_kind_of(entry->FileAttributes);
    ULONG options = *kind == REMOVAL_DIRECTORY ? FILE_DIRECTORY_FILE : *kind == REMOVAL_FILE ? FILE_NON_DIRECTORY_FILE : 0;
    if (*kind == REMOVAL_DIRECTORY)
        access |= FILE_LIST_DIRECTORY;
    HANDLE opened = nt_open_relative(parent, entry->FileName, entry->FileNameLength / sizeof(wchar_t), access, share,
                                     FILE_OPEN, options, status);
    if (opened == INVALID_HANDLE_VALUE)
        return opened;
    if (!removal_handle_matches(opened, volume, entry, *kind)) {
        CloseHandle(opened);
        *status = 0;
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

static bool removal_clear_read_only(HANDLE opened)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(opened, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
        return false;
    basic.FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(opened, FileBasicInfo, &basic, sizeof basic);
}

// The deletion that frees the name at once where the volume has it; Wine 8
// and systems before Windows 10 1607 refuse its class (error 87), and the
// walk then uses the classic one, which takes the name when the last handle
// closes and refuses a read-only file.
static bool removal_delete_handle(RemovalWalk* walk, HANDLE opened)
{
    if (!walk->posix_refused) {
        FILE_DISPOSITION_INFO_EX posix = {REMOVAL_DISPOSITION_DELETE | REMOVAL_DISPOSITION_POSIX |
                                          REMOVAL_IGNORE_READONLY};
        if (SetFileInformationByHandle(opened, REMOVAL_DISPOSITION_EX, &posix, sizeof posix))
            return true;
        DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
            return false;
        walk->posix_refused = true;
    }
    FILE_DISPOSITION_INFO classic = {TRUE};
    if (SetFileInformationByHandle(opened, FileDispositionInfo, &classic, sizeof classic))
        return true;
    return GetLastError() == ERROR_ACCESS_DENIED && removal_clear_read_only(opened) &&
           SetFileInformationByHandle(opened, FileDispositionInfo, &classic, sizeof classic);
}

// The next entry of the directory, one per call, so that the walk keeps no
// listing per level: the directory's handle keeps the place.
static FILE_ID_BOTH_DIR_INFORMATION* removal_next_entry(RemovalWalk* walk, HANDLE directory, bool restart)
{
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = nt_file_calls()->query_directory_file(directory, nullptr, nullptr, nullptr, &io, walk->entry,
                                                             sizeof walk->entry, FileIdBothDirectoryInformation, TRUE,
                                                             nullptr, restart ? TRUE : FALSE);
    return status >= 0 ? (FILE_ID_BOTH_DIR_INFORMATION*)walk->entry : nullptr;
}

// Wine takes a deletion request for a directory that still holds entries
// and then leaves the directory when the handle closes; the walk asks the
// listing first, so that only a removal that happens is reported.
static bool removal_directory_empty(RemovalWalk* walk, HANDLE directory)
{
    for (bool restart = true;; restart = false) {
        FILE_ID_BOTH_DIR_INFORMATION* entry = removal_next_entry(walk, directory, restart);
        if (entry == nullptr)
            return true;
        if (!removal_is_dot_entry(entry))
            return false;
    }
}

// A directory that does not let itself be opened for deletion (the current
// directory of a process that still runs) is still entered and emptied.
static HANDLE removal_open_listed(RemovalWalk* walk, HANDLE parent, RemovalKind* kind)
{
    const FILE_ID_BOTH_DIR_INFORMATION* entry = (const FILE_ID_BOTH_DIR_INFORMATION*)walk->entry;
    NTSTATUS status = 0;
    HANDLE opened = removal_open_entry(parent, walk->volume, entry, REMOVAL_ENTRY_ACCESS, REMOVAL_SHARE_ALL, kind,
                                       &status);
    if (opened == INVALID_HANDLE_VALUE && status != 0 && *kind == REMOVAL_DIRECTORY)
        opened = removal_open_entry(parent, walk->volume, entry, FILE_READ_ATTRIBUTES, REMOVAL_SHARE_ALL, kind,
                                    &status);
    return opened;
}

static bool removal_should_stop(RemovalWalk* walk, removal_stop_check stop)
{
    walk->stopped = (stop != nullptr && stop()) || (walk->deadline != 0 && GetTickCount64() > walk->deadline);
    return walk->stopped;
}

bool removal_remove_opened(RemovalWalk* walk, HANDLE root, removal_stop_check stop)
{
    RemovalIdentity identity;
    walk->stopped = false;
    if (nt_file_calls() == nullptr || !removal_identity(root, &identity))
        return false;
    walk->volume = identity.volume;
    walk->levels[0] = root;
    size_t depth = 1;
    bool restart = true;
    while (!removal_should_stop(walk, stop)) {
        HANDLE directory = walk->levels[depth - 1];
        FILE_ID_BOTH_DIR_INFORMATION* entry = removal_next_entry(walk, directory, restart);
        restart = false;
        if (entry == nullptr) {
            // The level is done: its directory goes, and the walk carries on
            // in the level above.
            bool removed = removal_directory_empty(walk, directory) && removal_delete_handle(walk, directory);
            if (depth == 1)
                return removed;
            CloseHandle(directory);
            depth--;
            continue;
        }
        if (removal_is_dot_entry(entry))
            continue;
        RemovalKind kind;
        HANDLE opened = removal_open_listed(walk, directory, &kind);
        if (opened == INVALID_HANDLE_VALUE)
            continue;
        if (kind == REMOVAL_DIRECTORY && depth < REMOVAL_DEPTH_CAPACITY) {
            walk->levels[depth++] = opened;
            continue;
        }
        if (kind != REMOVAL_DIRECTORY)
            removal_delete_handle(walk, opened);
        CloseHandle(opened);
    }
    while (depth > 1)
        CloseHandle(walk->levels[--depth]);
    return false;
}

// The run's own directory, by its path: not a link (Wine shows one only in
// the path's attributes), and the directory expected, when one is.
static HANDLE removal_open_root(const wchar_t* root, const RemovalIdentity* expected)
{
    DWORD attributes = GetFileAttributesW(root);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return INVALID_HANDLE_VALUE;
    HANDLE opened = directory_open(root, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                   0, false);
    RemovalIdentity identity;
    if (opened != INVALID_HANDLE_VALUE &&
        (!removal_identity(opened, &identity) || removal_kind_of(identity.attributes) != REMOVAL_DIRECTORY ||
         (expected != nullptr &&
          (identity.volume != expected->volume || identity.file_id != expected->file_id)))) {
        CloseHandle(opened);
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

void removal_remove_tree(RemovalWalk* walk, const wchar_t* root, const RemovalIdentity* expected,
                         removal_stop_check stop, int attempts, DWORD pause_ms)
{
    HANDLE opened = removal_open_root(root, expected);
    if (opened == INVALID_HANDLE_VALUE)
        return;
    walk->posix_refused = false;
    walk->deadline = 0;
    // A file still open elsewhere for a moment (a scanner, a process that is
    // just ending) keeps its name until it closes: a few more passes over
    // what is left, bounded in number and in time, since each pass costs as
    // much as the names that are left.
    retry_bounded(RetryBound{attempts, pause_ms, REMOVAL_RETRY_TIME_MS}, [&](int, ULONGLONG deadline) {
        walk->deadline = deadline;
        bool removed = removal_remove_opened(walk, opened, stop);
        return removed || walk->stopped ? RETRY_DONE : RETRY_AGAIN;
    });
    CloseHandle(opened);
}
