// The stub's entry point, in place of the C runtime's start-up objects: it
// sets the process up as they set it up for a wmain, step for step, so that
// an application loaded into this process finds the same state, and leaves
// out what the stub does not use (thread-local storage, the relocation of
// auto-imported data, the WinMain line).
#include "common/molber_windows.h"
#include "common/windowed.h"
#include "launcher/launcher.h"

#include <float.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
// msvcrt's start-up interface, which its headers leave undeclared.
struct LauncherStartupInfo {
    int new_mode;
};
int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** envp, int expand_wildcards,
                           LauncherStartupInfo* info);
void __cdecl __set_app_type(int type);
int* __cdecl __p__commode(void);
__declspec(dllimport) extern wchar_t** __winitenv;

// From the compiler's runtime: the static constructors (their destructors
// registered with atexit), and the unhandled-exception filter that turns a
// fault into the signal() handler the process set for it and lets an
// uncaught C++ exception of an application end in std::terminate.
void __main(void);
LONG WINAPI _gnu_exception_handler(EXCEPTION_POINTERS* info);
extern LPTOP_LEVEL_EXCEPTION_FILTER __mingw_oldexcpt_handler;

void launcher_entry(void);
}

namespace {

// The C runtime's application types: its own messages go to a console or
// to a message box.
constexpr int ENTRY_CONSOLE_APP = 1;
constexpr int ENTRY_GUI_APP = 2;

[[noreturn]] void entry_fail(void)
{
    // No message: nothing is set up to show one yet, and a start that
    // finds no memory for its arguments has none for a message either.
    ExitProcess(2);
}

} // namespace

// The start-up objects' atexit, which msvcrt's import library leaves out:
// the function joins the list that exit runs.
int __cdecl atexit(void(__cdecl* function)(void))
{
    return _onexit(reinterpret_cast<_onexit_t>(function)) != nullptr ? 0 : -1;
}

void launcher_entry(void)
{
    __set_app_type(windowed_image() ? ENTRY_GUI_APP : ENTRY_CONSOLE_APP);
    // Text mode for files opened without a mode, and commit-on-flush off:
    // the runtime's defaults, set explicitly as the start-up objects do.
    *__p__fmode() = 0;
    *__p__commode() = 0;
    int argc = 0;
    wchar_t** runtime_argv = nullptr;
    wchar_t** envp = nullptr;
    // The arguments as msvcrt parses the command line, with no wildcard
    // expansion: exactly as given.
    LauncherStartupInfo info = {0};
    if (__wgetmainargs(&argc, &runtime_argv, &envp, 0, &info) < 0 || runtime_argv == nullptr)
        entry_fail();
    __mingw_oldexcpt_handler = SetUnhandledExceptionFilter(_gnu_exception_handler);
    // The x87 unit at its full 64-bit precision (fninit), not the 53 bits
    // Windows starts a thread with: a long double of the application
    // computes as in a program of its own.
    _fpreset();
    // The program's argument vector is a copy of the runtime's, strings
    // included, as the start-up objects hand it over.
    wchar_t** argv = static_cast<wchar_t**>(malloc(((size_t)argc + 1) * sizeof *argv));
    if (argv == nullptr)
        entry_fail();
    for (int i = 0; i < argc; i++) {
        size_t bytes = (wcslen(runtime_argv[i]) + 1) * sizeof(wchar_t);
        argv[i] = static_cast<wchar_t*>(malloc(bytes));
        if (argv[i] == nullptr)
            entry_fail();
        memcpy(argv[i], runtime_argv[i], bytes);
    }
    argv[argc] = nullptr;
    __main();
    __winitenv = envp;
    // exit, not a return: the atexit functions and the streams' flush run
    // before the process ends with the status.
    exit(launcher_main(argc, argv));
}
