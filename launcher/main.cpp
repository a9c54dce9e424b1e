// The launcher's entry point: the run description, filled once, and the one
// function that dispatches on it.
#include "common/env.h"
#include "common/fatal.h"
#include "common/fatal_message.h"
#include "common/process_args.h"
#include "common/text_format.h"
#include "common/windowed.h"
#include "launcher/debug_log.h"
#include "launcher/launcher.h"
#include "launcher/run_lock.h"
#include "launcher/sweep.h"
#include "payload/payload_reader.h"
#include "payload/payload_section.h"
#include "templates/template_expand.h"

static void publish_run_identity(void)
{
    env_unset("MOLBER_ONEFILE_START");
    env_unset("MOLBER_ONEFILE_TIME_US");
    env_unset("MOLBER_ONEFILE_RANDOM");
    char pid_text[WIDE_PID_TEXT_CAPACITY];
    text_format(pid_text, sizeof pid_text, "%lu", (unsigned long)GetCurrentProcessId());
    wchar_t wide_pid[WIDE_PID_TEXT_CAPACITY];
    wide_from_ascii(wide_pid, WIDE_PID_TEXT_CAPACITY, pid_text);
    env_set("MOLBER_ONEFILE_PARENT", wide_pid);
    // The mark that only the child started by this process inherits.
    env_set("MOLBER_ONEFILE_CHILD_OF", wide_pid);
    launcher_publish_image_id();
}

// A per-run directory from spec, whose names the sweep then takes.
static void describe_per_run(Run& run, const wchar_t* spec)
{
    run.mode = RUN_DIRECTORY_PER_RUN;
    run.sweep_template = spec;
    run.sweep_wants_record = false;
    run_directory_expand(spec, run.directory);
    debug_log("per-run directory", run.directory);
}

// The description, in the order the start-up has always had: the image's
// settings, the role, the directory (the parent expands the template; the
// child takes the directory its parent made, never expanding the template
// again in an environment the application may have changed), the console
// handler, then the payload, opened once.
static void describe(Run& run)
{
    debug_log_on();
    // Read before anything is made: a damaged image ends the run here.
    run.entry_config = entry_config();
    run.entry = run.entry_config->is_exe ? RUN_ENTRY_PROGRAM : RUN_ENTRY_LIBRARY;
    entry_env();

    // The current directory leaves the library search before anything loads.
    SetDllDirectoryW(L"");
    run.role = detect_parent_launcher() ? RUN_ROLE_CHILD : RUN_ROLE_PARENT;
    debug_log(run.role == RUN_ROLE_CHILD ? "role: the child of a run" : "role: parent");
    bool cached = false;
    if (run.role == RUN_ROLE_CHILD) {
        register_application_console_handler();
        take_run_directory(run);
    } else {
        publish_run_identity();
        // The cached mode finds its directory once the payload is located:
        // its name holds the payload's key.
        cached = run_directory_cache_place() != nullptr;
        if (!cached)
            describe_per_run(run, run_directory_template());
        register_console_control_handler(run.entry == RUN_ENTRY_LIBRARY);
        session_window_open();
    }
    locate_payload();
    open_payload();
    run.payload = RUN_PAYLOAD_AT_START;
    if (cached) {
        run.mode = RUN_DIRECTORY_CACHED;
        // An elevated token never uses the cache: its files are the user's,
        // which an unelevated process of the same user can change.
        bool elevated = run_token_elevated();
        if (elevated || !cache_locate(run)) {
            debug_log(elevated ? "cached mode: an elevated token uses no cache"
                               : "cached mode: the cache's place cannot be formed");
            describe_per_run(run, TARGET_DIR_SPEC);
        }
    }
}

// The cache could not be used: the per-run directory under TEMP gets the
// payload afresh, as without the mode.
static void fall_back_to_per_run(Run& run)
{
    debug_log("cached mode: falls back to a per-run directory");
    describe_per_run(run, TARGET_DIR_SPEC);
    if (run.payload != RUN_PAYLOAD_AT_START) {
        close_payload();
        open_payload();
        run.payload = RUN_PAYLOAD_AT_START;
        run.first_entry[0] = 0;
    }
    unpack_into_new_run_directory(run);
    debug_log("unpacked into", run.directory);
}

// A warm cache of a library entry: nothing is removed at the end, so no
// parent needs to outlive a child, and the library runs in this process
// from the checked directory this process holds pinned, as the child would
// run it: the same variables and arguments, the same confined library
// search, the console's events and the status the application's own. What
// the child would not have goes first: this run's console handler (it
// would end the run on Ctrl+C before the application's own handlers could
// decide) and the mark; the child's handler comes instead.
static int run_in_this_process(Run& run)
{
    // The checked record names the payload's first entry: the payload is
    // not decoded at all. A record that names no file leaves it to the
    // payload.
    if (run.cache.first_entry[0] != 0)
        unpack_name_main_module(run, run.cache.first_entry);
    else
        unpack_find_main_module(run);
    close_payload();
    run.payload = RUN_PAYLOAD_CLOSED;
    sweep_ended_runs(run);
    SetConsoleCtrlHandler(console_control_handler, FALSE);
    register_application_console_handler();
    launch_publish_for_application(run, false);
    // The path the library is loaded by names the directory checked.
    confirm_pinned_directory(run);
    debug_log("runs the library in this process", run.main_module);
    return enter_application(run);
}

static int run_parent(Run& run)
{
    if (run.mode == RUN_DIRECTORY_PER_RUN) {
        unpack_into_new_run_directory(run);
        debug_log("unpacked into", run.directory);
    } else if (!cache_prepare_parent(run))
        fall_back_to_per_run(run);
    launcher_publish_run_directory(run);
    // The stored environment, for the application in this process or in
    // the one started next.
    entry_env_apply(run.directory);
    // The first run, which populated, keeps the parent and child: it
    // collects the old versions while the child starts. The windowed
    // launcher's session window would answer the application's session end
    // in its place.
    if (run.mode == RUN_DIRECTORY_CACHED && !run.cache.populated && run.entry == RUN_ENTRY_LIBRARY &&
        !windowed_image())
        return run_in_this_process(run);
    debug_hold();
    ChildLaunch child;
    if (run.entry == RUN_ENTRY_PROGRAM) {
        unpack_find_main_module(run);
        child = launch_program(run);
    } else {
        child = launch_library_child(run);
    }
    if (run.payload != RUN_PAYLOAD_CLOSED) {
        close_payload();
        run.payload = RUN_PAYLOAD_CLOSED;
    }
    HANDLE process = launch_start(run, child);
    debug_log("started the child", child.program);
    // While the child starts and runs, the run's wait costs nothing.
    sweep_ended_runs(run);
    if (run.mode == RUN_DIRECTORY_CACHED)
        cache_remove_old_versions(run);
    int status = (int)launch_wait_and_clean(process);
    debug_log("the child ended; the run's removal is done");
    return status;
}

static int run_child(Run& run)
{
    unpack_find_main_module(run);
    if (run.first_entry[0] == 0)
        // A payload must begin with the application library; without any
        // entry there is nothing to load.
        fatal_exit("Error, attached data holds no application library.");
    // A program that this copy starts holds the lock through its inherited
    // handle, as the parent's child does. Held, the directory keeps its
    // name; it must be the one the parent made and pinned.
    run_lock_take(run.directory, run.entry == RUN_ENTRY_PROGRAM);
    confirm_run_directory(run);
    debug_log("the run directory is the one the parent made", run.directory);
    if (run.entry == RUN_ENTRY_PROGRAM)
        // A program is not loaded into this process: this copy, which the
        // program itself started, runs it anew.
        return (int)run_program_in_live_run(run);
    return enter_application(run);
}

int launcher_main(int argc, wchar_t** argv)
{
    process_argc = argc;
    process_argv = argv;
    fatal_messages_follow_subsystem();
    Run run = {};
    describe(run);
    return run.role == RUN_ROLE_CHILD ? run_child(run) : run_parent(run);
}
