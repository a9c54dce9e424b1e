// The run lock: an open handle on the run directory in every process of the
// run, which is also its pin (directory_handle.h). FILE_LIST_DIRECTORY takes
// part in the system's share checks, and the handle shares read and write
// but not delete, so the run itself works on as usual inside the directory,
// while the directory can be neither renamed nor removed, and any open
// with no sharing fails with ERROR_SHARING_VIOLATION, for as long as one
// holder lives: the parent, the child, or a process the application
// started with inherited handles. The system closes the handle when its
// process ends, however it ends.
#include "launcher/run_lock.h"

#include "launcher/directory_handle.h"

#include <atomic>

// Process-wide, for the console handler's removal, which closes the lock
// and checks the directory it removes against it: this process's own lock,
// or none.
static std::atomic<HANDLE> run_lock_handle{nullptr};
// Process-wide, as the lock: the locked directory's volume serial and file
// id, written before the cleanup is armed and only read after.
static bool run_lock_identity_known;
static RemovalIdentity run_lock_locked;

// A lock that cannot be taken is not the end of the run: while the parent
// lives its process id in the directory's name keeps every sweep away.
static void run_lock_keep(HANDLE lock, const RemovalIdentity* identity)
{
    if (identity != nullptr) {
        run_lock_locked = *identity;
        run_lock_identity_known = true;
    } else if (removal_identity(lock, &run_lock_locked)) {
        run_lock_identity_known = true;
    }
    run_lock_handle.store(lock);
}

void run_lock_take(const wchar_t* directory, bool inheritable)
{
    HANDLE lock = directory_open(directory, DIRECTORY_PIN_ACCESS, DIRECTORY_PIN_SHARE, inheritable);
    if (lock != INVALID_HANDLE_VALUE)
        run_lock_keep(lock, nullptr);
}

const RemovalIdentity* run_lock_identity(void)
{
    return run_lock_identity_known ? &run_lock_locked : nullptr;
}

void run_lock_adopt(HANDLE lock, const RemovalIdentity* identity)
{
    run_lock_keep(lock, identity);
}

HANDLE run_lock_current(void)
{
    return run_lock_handle.load();
}

void run_lock_release(void)
{
    HANDLE lock = run_lock_handle.exchange(nullptr);
    if (lock != nullptr)
        CloseHandle(lock);
}

static HANDLE run_lock_open_exclusive(const wchar_t* directory)
{
    return directory_open(directory, FILE_LIST_DIRECTORY | READ_CONTROL, 0, false);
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
