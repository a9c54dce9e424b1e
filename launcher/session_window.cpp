// The end of the session for the windowed launcher. A GUI process gets no
// console control events: log-off and shutdown come as WM_QUERYENDSESSION
// and WM_ENDSESSION to its top-level windows instead. The parent keeps a
// hidden one for them while it unpacks and waits.
//
// Single thread: the messages are sent to the thread that made the window,
// and they are delivered only while that thread looks at its queue. So the
// main thread pumps it between the steps of the unpacking (every entry and
// every written piece, at most once per clock tick) and waits for the child
// with MsgWaitForMultipleObjectsEx. The window procedure then runs on the
// main thread itself, at a point where it holds no lock of the cleanup and
// no step is open: it can run the console handler's cleanup as is, which
// ends the process before the procedure returns. The file and the
// directories that the unpacking holds open at that point are closed first,
// or the removal could not delete them.
//
// The window serves only the cleanup at the session's end: where it cannot
// be made (no desktop, user32 not to be had), the run goes on without it,
// and says nothing, so that the application's streams stay its own.
//
// Any process on the desktop can send the window a message. The window acts
// only on a WM_ENDSESSION(TRUE) that follows its own WM_QUERYENDSESSION of
// the same session end (one not called off by a WM_ENDSESSION(FALSE) since).
// A message carries no sender, so a process that sends both, in that order,
// cannot be told from the system.
#include "common/windowed.h"
#include "launcher/launcher.h"

typedef ATOM(WINAPI* RegisterClassWFunction)(const WNDCLASSW*);
typedef HWND(WINAPI* CreateWindowExWFunction)(DWORD, const wchar_t*, const wchar_t*, DWORD, int, int, int, int,
                                              HWND, HMENU, HINSTANCE, void*);
typedef LRESULT(WINAPI* DefWindowProcWFunction)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(WINAPI* PeekMessageWFunction)(MSG*, HWND, UINT, UINT, UINT);
typedef LRESULT(WINAPI* DispatchMessageWFunction)(const MSG*);
typedef DWORD(WINAPI* MsgWaitForMultipleObjectsExFunction)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);

// Process-wide, main thread only.
static HWND session_window;
static DefWindowProcWFunction session_default_procedure;
static PeekMessageWFunction session_peek_message;
static DispatchMessageWFunction session_dispatch_message;
static MsgWaitForMultipleObjectsExFunction session_message_wait;
static HANDLE session_open_file;
static ULONGLONG session_last_pump;
// True while our own pump dispatches: only there is the main thread known
// to be outside every step and lock.
static bool session_in_pump;
// Set by this window's WM_QUERYENDSESSION, cleared when the end is called off.
static bool session_end_queried;

static void session_end(LPARAM reason)
{
    if (session_open_file != nullptr) {
        CloseHandle(session_open_file);
        session_open_file = nullptr;
    }
    unpack_close_directories();
    // The same cleanup and the same status as a console's log-off or
    // shutdown event: the handler waits for the child (or ends it), removes
    // the directory and ends the process.
    console_control_handler((reason & ENDSESSION_LOGOFF) ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
}

static LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        session_end_queried = true;
        return TRUE;
    case WM_ENDSESSION:
        // An end this window was never asked about is none.
        if (!session_end_queried)
            return 0;
        session_end_queried = wparam != 0;
        // FALSE: the end was called off; the run goes on. TRUE: the process
        // may be ended at any moment once this returns, so the cleanup runs
        // here and now. The message box of a fatal end runs a loop of its
        // own, maybe inside a step whose lock the handler would wait for
        // forever: then the end is left to the system, and the directory
        // stays, as after any fatal end.
        if (wparam && session_in_pump)
            session_end(lparam);
        return 0;
    case WM_CLOSE:
        // Only the session's end may take the window away.
        return 0;
    default:
        return session_default_procedure(window, message, wparam, lparam);
    }
}

void session_window_open(void)
{
    if (!windowed_image())
        return;
    session_default_procedure = windowed_user32<DefWindowProcWFunction>("DefWindowProcW");
    session_peek_message = windowed_user32<PeekMessageWFunction>("PeekMessageW");
    session_dispatch_message = windowed_user32<DispatchMessageWFunction>("DispatchMessageW");
    session_message_wait = windowed_user32<MsgWaitForMultipleObjectsExFunction>("MsgWaitForMultipleObjectsEx");
    RegisterClassWFunction register_class = windowed_user32<RegisterClassWFunction>("RegisterClassW");
    CreateWindowExWFunction create_window = windowed_user32<CreateWindowExWFunction>("CreateWindowExW");
    if (session_default_procedure == nullptr || session_peek_message == nullptr ||
        session_dispatch_message == nullptr || session_message_wait == nullptr || register_class == nullptr ||
        create_window == nullptr)
        return;

    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = SESSION_WINDOW_CLASS;
    if (register_class(&window_class) == 0)
        return;
    // A top-level window that is never shown: a message-only window would
    // not receive the session's broadcasts. Without one (under Wine without
    // a display the call fails and sets no error) session_window stays null
    // and the pump and the wait do without it.
    session_window = create_window(0, SESSION_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   window_class.hInstance, nullptr);
}

static void session_dispatch_pending(void)
{
    MSG message;
    session_in_pump = true;
    while (session_peek_message(&message, nullptr, 0, 0, PM_REMOVE))
        session_dispatch_message(&message);
    session_in_pump = false;
}

static void session_window_pump(HANDLE open_file)
{
    if (session_window == nullptr)
        return;
    // Looking at the queue costs a call into the system; once per tick of
    // the clock (10 to 16 ms) answers the session's end soon enough.
    ULONGLONG now = GetTickCount64();
    if (now == session_last_pump)
        return;
    session_last_pump = now;
    session_open_file = open_file;
    session_dispatch_pending();
    session_open_file = nullptr;
}

void session_window_begin_step(HANDLE open_file)
{
    // Outside the step's lock: a session's end may run the handler's
    // cleanup here.
    session_window_pump(open_file);
    cleanup_begin_step(open_file);
}

void session_window_wait(HANDLE process)
{
    if (session_window == nullptr) {
        WaitForSingleObject(process, INFINITE);
        return;
    }
    for (;;) {
        DWORD woke = session_message_wait(1, &process, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0)
            return;
        if (woke != WAIT_OBJECT_0 + 1) {
            // The child must not be taken for ended while it runs.
            WaitForSingleObject(process, INFINITE);
            return;
        }
        session_dispatch_pending();
    }
}
