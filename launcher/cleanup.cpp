// Removal of the target directory at the end of a run and on console events.
//
// The removal: the parent closes its run lock, and when no other process
// of the run still holds the directory (a copy of the program that the
// application started), the removal through handles takes it away, with a
// few passes more, bounded in time, over what that left. One that is still
// held is left to a later run's sweep.
//
// Concurrency: the system runs console_control_handler on a thread of its
// own, at any moment after registration, while the main thread unpacks or
// waits for the child. These rules keep the two apart:
// - The main thread owns child_process_handle: it alone waits on it, reads
//   the exit code and closes it. The handler takes a duplicate under
//   child_lock and waits on, terminates through and closes only that, so it
//   never touches a handle the main thread may be closing. Without a
//   duplicate it uses the original while holding child_lock.
// - Once the handler is about to remove the directory it sets
//   removal_started under step_lock. The main thread makes every change the
//   handler must know of (the target directory and its arming, a directory,
//   a file, a write, the child's launch and hand-over) while holding that
//   lock and looks at the flag first, so after the handler's first attempt
//   no new file appears that its last attempt could miss, and no child
//   starts that it would not wait for; the main thread closes the file it
//   holds and waits there for the process to end. A child left running
//   after the parent's end would find no parent and unpack a run of its own.
// - A fatal error of the main thread after the event has come does not end
//   the process under the handler's removal: the exit hook waits for the
//   handler instead, whose end reports the run as interrupted.
// - The attempts of the two threads never overlap: removal_lock makes the
//   second wait for the first, whose end it then finds. Two deletions of one
//   tree at once make each other fail, and the thread that gave up first
//   could end the process while the other was half-way through.
// - A console event makes the run end with the ended child's own status:
//   the child receives the same event and decides what it means (an
//   application that handles Ctrl+C may finish its work and exit 255; one
//   that does not ends with STATUS_CONTROL_C_EXIT, the status Windows
//   gives a console program that an event ends, which the child's own
//   handler below gives under Wine as well). A child still running after
//   its grace period is terminated with STATUS_CONTROL_C_EXIT, so its
//   status is the interrupt's then, and so is a run's that the event
//   reached before any child ran. The status depends on the child alone,
//   never on which process the console reached first: the parent's main
//   thread may find the child ended before its own handler has run.
//   One exception, for a library's child: Wine's default handler ends a
//   process with 0, and it is the one that ends a child that the event
//   reaches in its start-up, before the child's handler is there. A
//   library's run that the event reached does not end with 0: it ends
//   with the interrupt status, as the same child ends on Windows. (A
//   program's 0 passes: the plain program ends so under Wine too.)
//   The handler ends the process itself once its cleanup is done, rather
//   than leave that to the next handler in the list: that one's status
//   differs between systems, and the main thread may be parked waiting for
//   the end. The main thread ends with the same status when it finishes
//   first: both read it from the ended child, and the main thread records
//   the status it read under child_lock before it lets the handle go, so
//   the handler that finds no child still has it.
#include "common/fatal.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "launcher/run_lock.h"

static HANDLE child_process_handle;
static SRWLOCK child_lock = SRWLOCK_INIT;
// The ended child's status, once the main thread or the handler read it;
// under child_lock.
static bool child_status_known;
static DWORD child_status;
// Set at registration, before the handler can run.
static bool child_is_launcher;
// A step holds the handler at step_lock for as long as its calls take, so
// every step is a few calls on local files: making the target directory
// (with its access list and run lock), the directories above one entry
// and its file, one WriteFile of at most 131072 bytes (the decoder's
// window), and the child's CreateProcessW. The last is the longest: Wine's
// CreateProcessW waits for the child's start-up (about 50-70 ms on an idle
// machine, up to seconds under a load of process starts); Windows' returns
// once the process object exists. The console's 5 s for CTRL_CLOSE_EVENT are mostly
// the child's grace period.
static SRWLOCK step_lock = SRWLOCK_INIT;
// Written and read by the main thread alone.
static bool main_in_step;
static SRWLOCK removal_lock = SRWLOCK_INIT;
static std::atomic<bool> removal_started{false};
static std::atomic<bool> event_received{false};
// The removal's state, used under removal_lock only.
static RemovalWalk cleanup_walk;
bool cleanup_ends_process_on_event = true;

enum {
    CHILD_GRACE_MS = 5000,
    TERMINATION_WAIT_MS = 5000,
    REMOVAL_RETRIES = 20,
    REMOVAL_PAUSE_MS = 100,
    EVENT_POLL_MS = 10
};

void cleanup_adopt_child(HANDLE process)
{
    AcquireSRWLockExclusive(&child_lock);
    child_process_handle = process;
    ReleaseSRWLockExclusive(&child_lock);
}

// Under child_lock: the status of an ended child, kept for the run's end.
// Whether it ended is asked of the handle: a program may exit with
// STILL_ACTIVE's value.
static void record_child_status(HANDLE process)
{
    DWORD status = 0;
    if (!child_status_known && WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &status)) {
        child_status = status;
        child_status_known = true;
    }
}

void cleanup_release_child(void)
{
    AcquireSRWLockExclusive(&child_lock);
    HANDLE process = child_process_handle;
    child_process_handle = nullptr;
    if (process != nullptr)
        record_child_status(process);
    ReleaseSRWLockExclusive(&child_lock);
    if (process != nullptr)
        CloseHandle(process);
}

[[noreturn]] static void wait_for_handler_end(void)
{
    // The handler is removing the directory and ends the process when it is
    // done; nothing more may be created.
    for (;;)
        Sleep(INFINITE);
}

void cleanup_begin_step(HANDLE open_file)
{
    AcquireSRWLockShared(&step_lock);
    main_in_step = true;
    if (!removal_started.load())
        return;
    cleanup_end_step();
    if (open_file != nullptr)
        CloseHandle(open_file);
    unpack_close_directories();
    wait_for_handler_end();
}

void cleanup_end_step(void)
{
    main_in_step = false;
    ReleaseSRWLockShared(&step_lock);
}

void cleanup_wait_for_event(DWORD milliseconds)
{
    if (main_in_step)
        cleanup_end_step();
    for (DWORD waited = 0; !event_received.load() && waited < milliseconds; waited += EVENT_POLL_MS)
        Sleep(EVENT_POLL_MS);
    if (event_received.load())
        wait_for_handler_end();
}

static void leave_the_end_to_the_handler(void)
{
    cleanup_wait_for_event(0);
}

void cleanup_hook_fatal_exits(void)
{
    fatal_exit_hook = leave_the_end_to_the_handler;
}

bool cleanup_event_received(void)
{
    return event_received.load();
}

// The handler waits on, and may end, a copy of the child's handle, so that
// the main thread can close its own at any time. Without a copy (the
// duplication failed) it uses the main thread's handle under child_lock,
// which keeps the main thread from closing it meanwhile: the child is still
// waited for or ended before the directory goes.
static void wait_for_or_end(HANDLE child)
{
    if (WaitForSingleObject(child, CHILD_GRACE_MS) == WAIT_OBJECT_0)
        return;
    // The interrupt's status: the one the run then ends with, whichever
    // thread reads it from the child.
    TerminateProcess(child, (UINT)STATUS_CONTROL_C_EXIT);
    // The termination completes after the call returns. The child's run
    // lock closes as it dies; wait for that, so the removal does not take
    // the dying child for a live holder and the run does not end before
    // its child. A loaded Wine takes over a second for it now and then.
    WaitForSingleObject(child, TERMINATION_WAIT_MS);
}

static void stop_child(void)
{
    HANDLE copy = nullptr;
    AcquireSRWLockShared(&child_lock);
    if (child_process_handle != nullptr &&
        !DuplicateHandle(GetCurrentProcess(), child_process_handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        wait_for_or_end(child_process_handle);
        copy = nullptr;
    }
    ReleaseSRWLockShared(&child_lock);
    if (copy != nullptr)
        wait_for_or_end(copy);
    // The original is still open unless the main thread took it back, and
    // then it has recorded the status.
    AcquireSRWLockExclusive(&child_lock);
    HANDLE ended = copy != nullptr ? copy : child_process_handle;
    if (ended != nullptr)
        record_child_status(ended);
    ReleaseSRWLockExclusive(&child_lock);
    if (copy != nullptr)
        CloseHandle(copy);
}

DWORD cleanup_event_status(void)
{
    AcquireSRWLockShared(&child_lock);
    bool passes = child_status_known && !(child_is_launcher && child_status == 0);
    DWORD status = passes ? child_status : (DWORD)STATUS_CONTROL_C_EXIT;
    ReleaseSRWLockShared(&child_lock);
    return status;
}

void stop_child_and_remove_target(void)
{
    stop_child();
    if (!cleanup_armed.load())
        return;
    AcquireSRWLockExclusive(&removal_lock);
    run_lock_release();
    // Another process of this run still holds the directory: a copy of the
    // packed program that the application started. Its files stay while it
    // runs; a later run's sweep removes them once it has ended.
    // A file still open elsewhere (a scanner, a child that is just ending)
    // keeps the directory for a moment; the removal tries 20 more times,
    // 100 ms apart, within its bound of time.
    if (!run_lock_held_elsewhere(target_directory))
        removal_remove_tree(&cleanup_walk, target_directory, run_lock_identity(), nullptr, 1 + REMOVAL_RETRIES,
                            REMOVAL_PAUSE_MS);
    ReleaseSRWLockExclusive(&removal_lock);
}

// Ctrl+C, Ctrl+Break, the console's close, log-off and shutdown; no other
// code ends a run.
static bool ends_the_run(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
           event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI console_control_handler(DWORD event)
{
    if (ends_the_run(event)) {
        event_received.store(true);
        // Under the lock the main thread's making of the target directory
        // and its arming are one step, and so are the child's launch and
        // hand-over: either the directory is armed (the child adopted) now,
        // or the main thread will find the flag and make nothing.
        AcquireSRWLockExclusive(&step_lock);
        removal_started.store(true);
        ReleaseSRWLockExclusive(&step_lock);
        stop_child_and_remove_target();
        // No exit processing: the main thread may have been stopped inside
        // any call, holding any lock, and nothing of ours is left to flush.
        if (cleanup_ends_process_on_event)
            TerminateProcess(GetCurrentProcess(), (UINT)cleanup_event_status());
    }
    return FALSE;
}

void register_console_control_handler(bool library_entry)
{
    child_is_launcher = library_entry;
    if (!SetConsoleCtrlHandler(console_control_handler, TRUE))
        fatal_exit("Error, failed to register signal handler.");
    cleanup_hook_fatal_exits();
}

// Windows' default handler ends a console program on any of these events
// with STATUS_CONTROL_C_EXIT, through ExitProcess, so that the
// application's libraries see their detach; Wine's ends it with 0, which
// would report an interrupted run as a success. The application's own
// handlers, registered later, are asked first and may decide otherwise.
static BOOL WINAPI end_as_interrupted(DWORD event)
{
    if (ends_the_run(event))
        ExitProcess((UINT)STATUS_CONTROL_C_EXIT);
    return FALSE;
}

void register_application_console_handler(void)
{
    if (!SetConsoleCtrlHandler(end_as_interrupted, TRUE))
        fatal_exit("Error, failed to register signal handler.");
}
