// The launcher's entry point: the start-up steps of both roles.
#include "common/env.h"
#include "common/fatal.h"
#include "common/fatal_message.h"
#include "common/process_args.h"
#include "common/text_format.h"
#include "launcher/launcher.h"
#include "launcher/removal.h"
#include "payload/payload_reader.h"
#include "payload/payload_section.h"
#include "templates/template_expand.h"

#include <stdlib.h>

// The C runtime must hand the arguments over exactly as given: no wildcard
// expansion of argv.
extern "C" {
int _dowildcard = 0;
}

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

// The parent expands the template; the child takes the directory its
// parent made, never expanding the template again in an environment the
// application may have changed.
static void find_run_directory(bool is_child)
{
    if (is_child) {
        take_run_directory();
        return;
    }
    // The cached mode finds its directory once the payload is located: its
    // name holds the payload's key.
    if (run_directory_cache_place() != nullptr)
        return;
    run_directory_expand();
    launcher_publish_run_directory();
}

int wmain(int argc, wchar_t** argv)
{
    process_argc = argc;
    process_argv = argv;
    fatal_messages_follow_subsystem();
    // Read before anything is made: a damaged image ends the run here.
    entry_config();

    // The current directory leaves the library search before anything loads.
    SetDllDirectoryW(L"");
    bool is_child = detect_parent_launcher();
    if (!is_child)
        publish_run_identity();

    find_run_directory(is_child);

    if (!is_child) {
        register_console_control_handler();
        session_window_open();
    }
    locate_payload();
    open_payload();
    if (is_child) {
        unpack_payload(true);
        // A program that this copy starts holds the lock through its
        // inherited handle, as the parent's child does.
        run_lock_take(entry_config()->is_exe);
        return enter_application();
    }
    if (run_directory_cache_place() != nullptr) {
        cache_prepare_parent();
        return (int)launch_child_and_wait();
    }
    unpack_into_new_run_directory();
    return (int)launch_child_and_wait();
}
