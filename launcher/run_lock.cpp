// The run lock: an open handle on the run directory in every process of the
// run. FILE_LIST_DIRECTORY takes part in the system's share checks, and the
// handle shares read, write and delete, so the run itself works on as
// usual, while any open with no sharing fails with ERROR_SHARING_VIOLATION
// for as long as one holder lives: the parent, the child, or a process the
// application started with inherited handles. The system closes the handle
// when its process ends, however it ends.
#include "launcher/launcher.h"
#include "launcher/removal.h"

#include <atomic>

// Process-wide: this process's own lock, or none.
static std::atomic<HANDLE> run_lock_handle{nullptr};
// Process-wide: the locked directory's volume serial and file id, written
// before the cleanup is armed and only read after.
static bool run_lock_identity_known;
static ULONGLONG run_lock_volume;
static ULONGLONG run_lock_file_id;

static HANDLE open_directory(const wchar_t* directory, DWORD access, DWORD share, bool inheritable)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(directory, access, share, &sa, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A lock that cannot be taken is not the end of the run: while the parent
// lives its process id in the directory's name keeps every sweep away.
static void run_lock_keep(HANDLE lock)
{
    RemovalIdentity identity;
    if (removal_identity(lock, &identity)) {
        run_lock_volume = identity.volume;
        run_lock_file_id = identity.file_id;
        run_lock_identity_known = true;
    }
    run_lock_handle.store(lock);
}

void run_lock_take(bool inheritable)
{
    HANDLE lock = open_directory(target_directory, FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, inheritable);
    if (lock != INVALID_HANDLE_VALUE)
        run_lock_keep(lock);
}

bool run_lock_is_locked_directory(HANDLE directory)
{
    RemovalIdentity identity;
    if (!run_lock_identity_known)
        return true;
    return removal_identity(directory, &identity) && identity.volume == run_lock_volume &&
           identity.file_id == run_lock_file_id;
}

void run_lock_adopt(HANDLE lock)
{
    run_lock_keep(lock);
}

void run_lock_release(void)
{
    HANDLE lock = run_lock_handle.exchange(nullptr);
    if (lock != nullptr)
        CloseHandle(lock);
}

static HANDLE run_lock_open_exclusive(const wchar_t* directory)
{
    return open_directory(directory, FILE_LIST_DIRECTORY | READ_CONTROL, 0, false);
}

bool run_lock_held_elsewhere(const wchar_t* directory)
{
    HANDLE probe = run_lock_open_exclusive(directory);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}
