// The parent's hand-over: the child's variables and command line, its
// launch, the wait and the exit status. The child is the launcher itself
// for an application library, and the packed program for a program entry.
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

const wchar_t* build_program_command_line(void)
{
    const EntryConfig* config = entry_config();
    const wchar_t* fixed[ENTRY_CONFIG_ARGS_CAPACITY];
    size_t used = 0;
    for (size_t i = 0; i < config->arg_count; i++) {
        fixed[i] = fixed_arguments + used;
        if (!entry_config_expand(fixed_arguments + used, WIDE_COMMAND_LINE_CAPACITY - used,
                                 entry_config_arg(config, i), target_directory))
            fatal_exit("Error, command line too long to launch child.");
        used += wide_length(fixed[i]) + 1;
    }
    if (!command_line_for_program(child_command_line, WIDE_COMMAND_LINE_CAPACITY, main_module_path, fixed,
                                  config->arg_count, GetCommandLineW(), process_argv[0]))
        fatal_exit("Error, command line too long to launch child.");
    return child_command_line;
}

// The program, or the launcher's own image as the child.
static const wchar_t* child_program(void)
{
    fill_launcher_path();
    return entry_config()->is_exe ? main_module_path : launcher_path;
}

static const wchar_t* child_line(void)
{
    return entry_config()->is_exe ? build_program_command_line() : build_child_command_line();
}

// Starts the child and hands its handle to the cleanup.
static void launch_child(STARTUPINFOW* startup, PROCESS_INFORMATION* child)
{
    const wchar_t* program = child_program();
    const wchar_t* command_line = child_line();
    for (int attempt = 1;; attempt++) {
        // The child shares the console and the process group, so console
        // events reach it as they reach the parent. The launch and the
        // hand-over are one step for the handler: it waits for the child it
        // finds, and a child launched after its removal began would outlive
        // the run.
        session_window_begin_step(nullptr);
        BOOL launched = CreateProcessW(program, (wchar_t*)command_line, nullptr, nullptr, TRUE,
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

// The variables that the application reads, set by the process that starts
// it. The mark for a launcher child is not for a program: it would take it
// along to every packed executable it starts, and one of another image
// would refuse to run as the child of this one.
static void publish_for_application(void)
{
    publish_launcher_directory();
    env_set("MOLBER_ORIGINAL_ARGV0", process_argv[0]);
    env_set("MOLBER_RUN_DIRECTORY", target_directory);
    if (entry_config()->is_exe)
        env_unset("MOLBER_ONEFILE_CHILD_OF");
}

static void start_child(PROCESS_INFORMATION* child)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    launch_child(&startup, child);
    CloseHandle(child->hThread);
}

static DWORD exit_status_of(HANDLE process)
{
    DWORD status = 1;
    if (!GetExitCodeProcess(process, &status))
        status = 1;
    return status;
}

uint32_t launch_child_and_wait(void)
{
    if (entry_config()->is_exe && run_directory_cache_place() != nullptr)
        find_program_in_run_directory();
    publish_for_application();
    PROCESS_INFORMATION child = {};
    start_child(&child);
    // While the child starts and runs, the run's wait costs nothing.
    sweep_ended_runs();
    cache_remove_old_versions();

    session_window_wait(child.hProcess);
    DWORD status = exit_status_of(child.hProcess);
    cleanup_release_child();

    stop_child_and_remove_target();
    if (cleanup_event_received())
        status = (DWORD)STATUS_CONTROL_C_EXIT;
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

uint32_t run_program_in_live_run(void)
{
    if (!SetConsoleCtrlHandler(wait_for_the_program, TRUE))
        fatal_exit("Error, failed to register signal handler.");
    publish_for_application();
    PROCESS_INFORMATION child = {};
    start_child(&child);
    session_window_wait(child.hProcess);
    DWORD status = exit_status_of(child.hProcess);
    cleanup_release_child();
    return status;
}
