// The parent's hand-over: the child's variables and command line, its
// launch, the wait and the exit status.
#include "common/env.h"
#include "common/fatal.h"
#include "common/process_args.h"
#include "launcher/command_line.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "paths/path_forms.h"

#include <stdlib.h>

// How long a failed launch waits for a console event that may have caused
// it, and how often a launch that the system failed inside is tried.
enum { LAUNCH_EVENT_WAIT_MS = 250, LAUNCH_ATTEMPTS = 4 };

static wchar_t launcher_path[WIDE_PATH_CAPACITY];
static wchar_t child_command_line[WIDE_COMMAND_LINE_CAPACITY];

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

const wchar_t* build_child_command_line(void)
{
    fill_launcher_path();
    // The parent's own arguments travel as the text they came in, so the
    // child's runtime parses exactly what the parent's did; only the first
    // element becomes the launcher's path. A child started with a cut line
    // would run with other arguments than the user gave.
    if (!command_line_for_child(child_command_line, WIDE_COMMAND_LINE_CAPACITY, launcher_path, GetCommandLineW(),
                                process_argv[0]))
        fatal_exit("Error, command line too long to launch child.");
    return child_command_line;
}

// Starts the child and hands its handle to the cleanup.
static void launch_child(STARTUPINFOW* startup, PROCESS_INFORMATION* child)
{
    const wchar_t* command_line = build_child_command_line();
    for (int attempt = 1;; attempt++) {
        // The child shares the console and the process group, so console
        // events reach it as they reach the parent. The launch and the
        // hand-over are one step for the handler: it waits for the child it
        // finds, and a child launched after its removal began would outlive
        // the run.
        session_window_begin_step(nullptr);
        BOOL launched = CreateProcessW(launcher_path, (wchar_t*)command_line, nullptr, nullptr, TRUE,
                                       NORMAL_PRIORITY_CLASS, nullptr, nullptr, startup, child);
        DWORD error = GetLastError();
        if (launched)
            cleanup_adopt_child(child->hProcess);
        cleanup_end_step();
        if (launched)
            return;
        // Wine's CreateProcessW waits for the child's start-up and fails
        // with ERROR_INTERNAL_ERROR when the child dies in it: when a
        // console event ends the child first (the same event is then on its
        // way to this process, whose handler removes the directory), and
        // now and then under a load of process starts, where the next try
        // succeeds. Windows does not give that error for a launch.
        cleanup_wait_for_event(LAUNCH_EVENT_WAIT_MS);
        if (error != ERROR_INTERNAL_ERROR || attempt == LAUNCH_ATTEMPTS)
            fatal_system_error("Error, couldn't launch child", error);
    }
}

uint32_t launch_child_and_wait(void)
{
    publish_launcher_directory();
    env_set("MOLBER_ORIGINAL_ARGV0", process_argv[0]);
    fill_launcher_path();

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    launch_child(&startup, &child);
    CloseHandle(child.hThread);
    // While the child starts and runs, the run's wait costs nothing.
    sweep_ended_runs();
    cache_remove_old_versions();

    session_window_wait(child.hProcess);
    DWORD status = 1;
    if (!GetExitCodeProcess(child.hProcess, &status))
        status = 1;
    cleanup_release_child();

    stop_child_and_remove_target();
    if (cleanup_event_received())
        status = (DWORD)STATUS_CONTROL_C_EXIT;
    return status;
}
