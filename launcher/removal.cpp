// The fast pass of a removal: DeleteFileW and RemoveDirectoryW over a walk
// of the tree. The shell's deletion goes through its item machinery and
// costs several times as much per file; it runs afterwards only on what
// this pass left.
#include "common/shell_calls.h"
#include "launcher/removal.h"

#include <wchar.h>

enum { REMOVAL_DEPTH_CAPACITY = sizeof(RemovalWalk::levels) / sizeof(HANDLE) };

static bool is_dot_entry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

static bool append_component(RemovalWalk* walk, const wchar_t* name)
{
    size_t length = wcslen(walk->path);
    size_t add = wcslen(name);
    if (length + 1 + add + 1 > REMOVAL_PATH_CAPACITY)
        return false;
    walk->path[length] = L'\\';
    wmemcpy(walk->path + length + 1, name, add + 1);
    return true;
}

static void cut_last_component(RemovalWalk* walk)
{
    wchar_t* last = wcsrchr(walk->path, L'\\');
    if (last != nullptr)
        *last = 0;
}

// Lists walk->path into levels[depth]; the first entry lands in found.
static bool open_level(RemovalWalk* walk, size_t depth, WIN32_FIND_DATAW* found)
{
    if (depth >= REMOVAL_DEPTH_CAPACITY || !append_component(walk, L"*"))
        return false;
    HANDLE find = FindFirstFileExW(walk->path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    cut_last_component(walk);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    walk->levels[depth] = find;
    return true;
}

// A reparse point is removed through a handle on the link itself, and only
// when that handle shows it as one: a system that opens the link's target
// instead (Wine 8 for a link to a directory, which it cannot delete as a
// link) must not have the target deleted in its place.
static bool remove_link(const wchar_t* path)
{
    HANDLE link = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool removed = GetFileInformationByHandle(link, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                   SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(link);
    return removed;
}

// walk->path names the entry. A plain directory is entered (true, found
// then holds its first entry); anything else is deleted and the path cut
// back. The attributes come from the listing, whose reparse flag is the
// entry's own: a junction or a link is never entered.
static bool remove_or_enter(RemovalWalk* walk, size_t depth, WIN32_FIND_DATAW* found)
{
    DWORD attributes = found->dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!remove_link(walk->path))
            walk->links_left = true;
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(walk->path);
    } else if (open_level(walk, depth, found)) {
        return true;
    } else {
        RemoveDirectoryW(walk->path);
    }
    cut_last_component(walk);
    return false;
}

static void close_levels(RemovalWalk* walk, size_t depth)
{
    while (depth > 0)
        FindClose(walk->levels[--depth]);
}

// False when a link stayed (or root is one).
static bool removal_fast_pass(RemovalWalk* walk, const wchar_t* root, removal_stop_check stop)
{
    walk->links_left = false;
    DWORD attributes = GetFileAttributesW(root);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        wcslen(root) + 1 > REMOVAL_PATH_CAPACITY)
        return true;
    wcscpy(walk->path, root);
    WIN32_FIND_DATAW found;
    size_t depth = 0;
    if (!open_level(walk, depth, &found)) {
        RemoveDirectoryW(walk->path);
        return true;
    }
    depth = 1;
    for (;;) {
        if (stop != nullptr && stop()) {
            close_levels(walk, depth);
            return !walk->links_left;
        }
        if (!is_dot_entry(found.cFileName) && append_component(walk, found.cFileName) &&
            remove_or_enter(walk, depth, &found)) {
            depth++;
            continue;
        }
        // The level is done: its directory goes, and the walk carries on in
        // the level above.
        while (!FindNextFileW(walk->levels[depth - 1], &found)) {
            FindClose(walk->levels[--depth]);
            RemoveDirectoryW(walk->path);
            if (depth == 0)
                return !walk->links_left;
            cut_last_component(walk);
        }
    }
}

// One request to the shell to delete directory and all below it: no error
// box, no confirmation, no progress; its result is not examined.
static void removal_shell_delete(const wchar_t* directory)
{
    // SHFileOperationW takes a list: the path, its terminator and one more.
    wchar_t from[WIDE_PATH_CAPACITY + 1];
    wide_copy(from, WIDE_PATH_CAPACITY, directory);
    from[wide_length(from) + 1] = 0;
    SHFILEOPSTRUCTW request = {};
    request.hwnd = nullptr;
    request.wFunc = FO_DELETE;
    request.pFrom = from;
    request.pTo = L"";
    request.fFlags = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_SILENT;
    request.fAnyOperationsAborted = FALSE;
    request.hNameMappings = nullptr;
    request.lpszProgressTitle = L"";
    shell_file_operation(&request);
}

// A directory, not a link to one: what the shell may be given.
static bool plain_directory_left(const wchar_t* root)
{
    DWORD attributes = GetFileAttributesW(root);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void removal_remove_tree(RemovalWalk* walk, const wchar_t* root, removal_stop_check stop, int attempts,
                         DWORD pause_ms)
{
    if (!removal_fast_pass(walk, root, stop))
        return;
    for (int attempt = 0; attempt < attempts && !(stop != nullptr && stop()) && plain_directory_left(root);
         attempt++) {
        if (attempt > 0)
            Sleep(pause_ms);
        removal_shell_delete(root);
    }
}
