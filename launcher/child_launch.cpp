// The parent's hand-over: the child's variables and command line, its
// launch, the wait and the exit status. The child is the launcher itself
// for an application library, and the packed program for a program entry.
#include "common/env.h"
#include "common/fatal.h"
#include "common/process_args.h"
#include "launcher/command_line.h"
#include "launcher/launcher.h"
#include "launcher/retry.h"
#include "paths/path_forms.h"

#include <stdlib.h>

// How long a failed launch waits for a console event that may have caused
// it, and how often a launch that the system failed inside is tried.
enum { LAUNCH_EVENT_WAIT_MS = 250, LAUNCH_ATTEMPTS = 4 };

// Storage for the text a ChildLaunch points at (too large for the stack
// that the application's own code runs on later), main thread only.
static wchar_t launcher_path[WIDE_PATH_CAPACITY];
static wchar_t child_command_line[WIDE_COMMAND_LINE_CAPACITY];
// The fixed arguments with {RUN_DIR} expanded, one after another.
static wchar_t fixed_arguments[WIDE_COMMAND_LINE_CAPACITY];

static void fill_launcher_path(void)
{
    if (launcher_path[0] != 0)
        return;
    if (GetModuleFileNameW(nullptr, launcher_path, WIDE_PATH_CAPACITY) == 0)
        abort();
}

static void publish_launcher_directory(void)
{
    wchar_t directory[WIDE_EXE_PATH_CAPACITY];
    GetModuleFileNameW(nullptr, directory, WIDE_EXE_PATH_CAPACITY);
    to_short_path(directory, WIDE_EXE_PATH_CAPACITY);
    wchar_t* last_backslash = wcsrchr(directory, L'\\');
    if (last_backslash != nullptr)
        *last_backslash = 0;
    env_set("MOLBER_ONEFILE_DIRECTORY", directory);
}

ChildLaunch launch_library_child(const Run&)
{
    fill_launcher_path();
    // The parent's own arguments travel as the text they came in, so the
    // child's runtime parses exactly what the parent's did; only the first
    // element becomes the launcher's path. A child started with a cut line
    // would run with other arguments than the user gave.
    if (!command_line_for_child(child_command_line, WIDE_COMMAND_LINE_CAPACITY, launcher_path, GetCommandLineW(),
                                process_argv[0]))
        fatal_exit("Error, command line too long to launch child.");
    return ChildLaunch{launcher_path, child_command_line, true};
}

ChildLaunch launch_program(const Run& run)
{
    const EntryConfig* config = run.entry_config;
    const wchar_t* fixed[ENTRY_CONFIG_ARGS_CAPACITY];
    size_t used = 0;
    for (size_t i = 0; i < config->arg_count; i++) {
        fixed[i] = fixed_arguments + used;
        if (!entry_config_expand(fixed_arguments + used, WIDE_COMMAND_LINE_CAPACITY - used,
                                 entry_config_arg(config, i), run.directory))
            fatal_exit("Error, command line too long to launch child.");
        used += wide_length(fixed[i]) + 1;
    }
    if (!command_line_for_program(child_command_line, WIDE_COMMAND_LINE_CAPACITY, run.main_module, fixed,
                                  config->arg_count, GetCommandLineW(), process_argv[0]))
        fatal_exit("Error, command line too long to launch child.");
    return ChildLaunch{run.main_module, child_command_line, false};
}

// Starts the child and hands its handle to the cleanup.
static void launch_child(const ChildLaunch& child, STARTUPINFOW* startup, PROCESS_INFORMATION* process)
{
    DWORD error = 0;
    bool started = false;
    // Wine's CreateProcessW waits for the child's start-up and fails with
    // ERROR_INTERNAL_ERROR when the child dies in it: when a console event
    // ends the child first (the same event is then on its way to this
    // process, whose handler removes the directory), and now and then under
    // a load of process starts, where the next try succeeds. Windows does
    // not give that error for a launch. A failed launch first waits a moment
    // for a console event that may have caused it.
    retry_bounded(RetryBound{LAUNCH_ATTEMPTS, 0, 0}, [&](int, ULONGLONG) {
        // The child shares the console and the process group, so console
        // events reach it as they reach the parent. The launch and the
        // hand-over are one step for the handler: it waits for the child it
        // finds, and a child launched after its removal began would outlive
        // the run.
        session_window_begin_step(nullptr);
        started = CreateProcessW(child.program, (wchar_t*)child.command_line, nullptr, nullptr, TRUE,
                                 NORMAL_PRIORITY_CLASS, nullptr, nullptr, startup, process);
        error = GetLastError();
        if (started)
            cleanup_adopt_child(process->hProcess);
        cleanup_end_step();
        if (started)
            return RETRY_DONE;
        cleanup_wait_for_event(LAUNCH_EVENT_WAIT_MS);
        return error == ERROR_INTERNAL_ERROR ? RETRY_AGAIN : RETRY_DONE;
    });
    if (!started)
        fatal_system_error("Error, couldn't launch child", error);
}

void launch_publish_for_application(const Run& run, bool marked)
{
    publish_launcher_directory();
    env_set("MOLBER_ORIGINAL_ARGV0", process_argv[0]);
    env_set("MOLBER_RUN_DIRECTORY", run.directory);
    if (!marked)
        env_unset("MOLBER_ONEFILE_CHILD_OF");
}

HANDLE launch_start(const Run& run, const ChildLaunch& child)
{
    launch_publish_for_application(run, child.marked);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    launch_child(child, &startup, &process);
    CloseHandle(process.hThread);
    return process.hProcess;
}

static DWORD exit_status_of(HANDLE process)
{
    DWORD status = 1;
    if (!GetExitCodeProcess(process, &status))
        status = 1;
    return status;
}

uint32_t launch_wait_and_clean(HANDLE process)
{
    session_window_wait(process);
    DWORD status = exit_status_of(process);
    cleanup_release_child();

    stop_child_and_remove_target();
    if (cleanup_event_received())
        status = cleanup_event_status();
    return status;
}

// Ctrl+C and Ctrl+Break reach the program as well, which decides what they
// mean; this copy waits on to give its status. Console close, log-off and
// shutdown end it as usual: the run lock that the program holds keeps the
// directory for it.
static BOOL WINAPI wait_for_the_program(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

uint32_t run_program_in_live_run(const Run& run)
{
    if (!SetConsoleCtrlHandler(wait_for_the_program, TRUE))
        fatal_exit("Error, failed to register signal handler.");
    HANDLE process = launch_start(run, launch_program(run));
    session_window_wait(process);
    DWORD status = exit_status_of(process);
    cleanup_release_child();
    return status;
}
