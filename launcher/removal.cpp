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

// FILE_INTERNAL_INFORMATION's class: the file id alone, which costs Wine
// one request, where FileIdInfo's volume serial costs a read of the
// drive's own record per call.
static const FILE_INFORMATION_CLASS REMOVAL_INTERNAL_INFORMATION = (FILE_INFORMATION_CLASS)6;
static const FILE_INFORMATION_CLASS REMOVAL_ATTRIBUTE_TAG_INFORMATION = (FILE_INFORMATION_CLASS)35;

// The handle's file id and its own attributes (a reparse point's are its
// own, its target's never).
static bool removal_handle_shows(HANDLE opened, ULONGLONG file_id, RemovalKind kind)
{
    const NtFileCalls* calls = nt_file_calls();
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER internal = {};
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    return calls->query_information_file(opened, &io, &internal, sizeof internal, REMOVAL_INTERNAL_INFORMATION) >= 0 &&
           (ULONGLONG)internal.QuadPart == file_id &&
           calls->query_information_file(opened, &io, &tag, sizeof tag, REMOVAL_ATTRIBUTE_TAG_INFORMATION) >= 0 &&
           removal_kind_of(tag.FileAttributes) == kind;
}

// A directory or a link of the listing, opened relative to parent, when
// the handle shows the listing's file id and kind: a name swapped after
// the listing opens another file (or, where the system follows a link
// anyway, its target) and is refused. Under Wine a unix symbolic link
// opened without following it is followed all the same, its handle showing
// the target with no reparse tag; its listing shows a reparse point, so it
// never passes as a directory. A directory that does not let itself be
// opened for deletion (the current directory of a process that still
// runs) is still entered and emptied.
static HANDLE removal_open_checked(HANDLE parent, const FILE_ID_BOTH_DIR_INFORMATION* entry, RemovalKind kind)
{
    ULONG options = kind == REMOVAL_DIRECTORY ? FILE_DIRECTORY_FILE : 0;
    ACCESS_MASK access = REMOVAL_ENTRY_ACCESS | (kind == REMOVAL_DIRECTORY ? FILE_LIST_DIRECTORY : 0);
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    NTSTATUS status = 0;
    HANDLE opened =
        nt_open_relative(parent, entry->FileName, length, access, REMOVAL_SHARE_ALL, FILE_OPEN, options, &status);
    if (opened == INVALID_HANDLE_VALUE && kind == REMOVAL_DIRECTORY)
        opened = nt_open_relative(parent, entry->FileName, length, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  REMOVAL_SHARE_ALL, FILE_OPEN, options, &status);
    if (opened != INVALID_HANDLE_VALUE && !removal_handle_shows(opened, (ULONGLONG)entry->FileId.QuadPart, kind)) {
        CloseHandle(opened);
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

static bool removal_status_gone(NTSTATUS status)
{
    return (ULONG)status == NT_STATUS_OBJECT_NAME_NOT_FOUND || (ULONG)status == NT_STATUS_OBJECT_PATH_NOT_FOUND;
}

// A file of the listing deleted through a handle opened relative to its
// directory, as a file only and never through a reparse point: whatever
// the name holds by then, only that name goes. Where the volume has the
// deletion that frees the name at once, the handle takes it, as DeleteFileW
// does; elsewhere (Wine, older systems) the open itself asks for the
// deletion at its close, one call less, and only a read-only file takes
// the longer way. True when the name is gone.
static bool removal_delete_file(RemovalWalk* walk, HANDLE parent, const FILE_ID_BOTH_DIR_INFORMATION* entry)
{
    size_t length = entry->FileNameLength / sizeof(wchar_t);
    NTSTATUS status = 0;
    if (walk->posix_refused) {
        HANDLE opened = nt_open_relative(parent, entry->FileName, length, DELETE, REMOVAL_SHARE_ALL, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, &status);
        if (opened != INVALID_HANDLE_VALUE) {
            CloseHandle(opened);
            return true;
        }
        if ((ULONG)status != NT_STATUS_CANNOT_DELETE)
            return removal_status_gone(status);
    }
    HANDLE opened = nt_open_relative(parent, entry->FileName, length, REMOVAL_ENTRY_ACCESS, REMOVAL_SHARE_ALL,
                                     FILE_OPEN, FILE_NON_DIRECTORY_FILE, &status);
    if (opened == INVALID_HANDLE_VALUE)
        return removal_status_gone(status);
    bool deleted = removal_delete_handle(walk, opened);
    CloseHandle(opened);
    return deleted;
}

static ULONG removal_listing_capacity(size_t depth)
{
    return depth < REMOVAL_WIDE_LEVELS ? REMOVAL_WIDE_LISTING : REMOVAL_NARROW_LISTING;
}

// The level (at depth, 0 for the root) made ready for a new directory;
// false when its buffer cannot be had.
static bool removal_level_open(RemovalWalk* walk, size_t depth, HANDLE directory)
{
    RemovalLevel* level = &walk->levels[depth];
    if (level->listing == nullptr)
        level->listing = (unsigned char*)HeapAlloc(GetProcessHeap(), 0, removal_listing_capacity(depth));
    if (level->listing == nullptr)
        return false;
    level->directory = directory;
    level->next = REMOVAL_LISTING_READ;
    level->ended = false;
    level->left = false;
    return true;
}

// The level's next entry, its buffer refilled by one listing call of many
// entries when used up; null at the listing's end. A listing that fails
// otherwise leaves the directory.
static FILE_ID_BOTH_DIR_INFORMATION* removal_next_entry(RemovalWalk* walk, size_t depth, bool restart)
{
    RemovalLevel* level = &walk->levels[depth];
    if (level->next == REMOVAL_LISTING_READ) {
        if (level->ended)
            return nullptr;
        IO_STATUS_BLOCK io = {};
        NTSTATUS status = nt_file_calls()->query_directory_file(
            level->directory, nullptr, nullptr, nullptr, &io, level->listing, removal_listing_capacity(depth),
            FileIdBothDirectoryInformation, FALSE, nullptr, restart ? TRUE : FALSE);
        if (status < 0) {
            level->ended = true;
            if ((ULONG)status != NT_STATUS_NO_MORE_FILES)
                level->left = true;
            return nullptr;
        }
        level->next = 0;
    }
    FILE_ID_BOTH_DIR_INFORMATION* entry = (FILE_ID_BOTH_DIR_INFORMATION*)(level->listing + level->next);
    level->next = entry->NextEntryOffset == 0 ? REMOVAL_LISTING_READ : level->next + entry->NextEntryOffset;
    return entry;
}

// Wine takes a deletion request for a directory that still holds entries
// and then leaves the directory when the handle closes. Below the root a
// directory whose every entry went is taken as empty; the root, whose
// removal the caller is told of, is listed once more, so that only a
// removal that happens is reported.
static bool removal_root_empty(RemovalWalk* walk)
{
    RemovalLevel* root = &walk->levels[0];
    root->next = REMOVAL_LISTING_READ;
    root->ended = false;
    for (bool restart = true;; restart = false) {
        FILE_ID_BOTH_DIR_INFORMATION* entry = removal_next_entry(walk, 0, restart);
        if (entry == nullptr)
            return !root->left;
        if (!removal_is_dot_entry(entry))
            return false;
    }
}

static bool removal_should_stop(RemovalWalk* walk, removal_stop_check stop)
{
    walk->stopped = (stop != nullptr && stop()) || (walk->deadline != 0 && GetTickCount64() > walk->deadline);
    return walk->stopped;
}

// One entry of the directory at depth: a file deleted, a link deleted or
// left, a directory opened and checked (*entered then holds it). True when
// the entry went or is on its way (an entered directory).
static bool removal_take_entry(RemovalWalk* walk, size_t depth, const FILE_ID_BOTH_DIR_INFORMATION* entry,
                               HANDLE* entered)
{
    *entered = INVALID_HANDLE_VALUE;
    HANDLE directory = walk->levels[depth].directory;
    RemovalKind kind = removal_kind_of(entry->FileAttributes);
    if (kind == REMOVAL_FILE)
        return removal_delete_file(walk, directory, entry);
    HANDLE opened = removal_open_checked(directory, entry, kind);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    if (kind == REMOVAL_DIRECTORY && depth + 1 < REMOVAL_DEPTH_CAPACITY) {
        *entered = opened;
        return true;
    }
    bool deleted = kind == REMOVAL_LINK && removal_delete_handle(walk, opened);
    CloseHandle(opened);
    return deleted;
}

bool removal_remove_opened(RemovalWalk* walk, HANDLE root, removal_stop_check stop)
{
    walk->stopped = false;
    if (nt_file_calls() == nullptr || !removal_level_open(walk, 0, root))
        return false;
    size_t depth = 0;
    bool restart = true;
    while (!removal_should_stop(walk, stop)) {
        RemovalLevel* level = &walk->levels[depth];
        FILE_ID_BOTH_DIR_INFORMATION* entry = removal_next_entry(walk, depth, restart);
        restart = false;
        if (entry == nullptr) {
            // The level is done: its directory goes, and the walk carries on
            // in the level above.
            if (depth == 0)
                return !level->left && removal_root_empty(walk) && removal_delete_handle(walk, root);
            bool removed = !level->left && removal_delete_handle(walk, level->directory);
            CloseHandle(level->directory);
            depth--;
            if (!removed)
                walk->levels[depth].left = true;
            continue;
        }
        if (removal_is_dot_entry(entry))
            continue;
        HANDLE entered;
        if (!removal_take_entry(walk, depth, entry, &entered))
            level->left = true;
        else if (entered != INVALID_HANDLE_VALUE) {
            if (removal_level_open(walk, depth + 1, entered)) {
                depth++;
                restart = true;
            } else {
                CloseHandle(entered);
                level->left = true;
            }
        }
    }
    while (depth > 0)
        CloseHandle(walk->levels[depth--].directory);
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
