// The Linux launcher's entry point: the child of a library entry goes to
// the application; a parent unpacks, starts the child and ends as it ends.
#include "launcher/linux/linux_launcher.h"

#include "common/fatal.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int linux_argc;
char** linux_argv;

int main(int argc, char** argv)
{
    linux_argc = argc;
    linux_argv = argv;
    linux_image_open();
    LinuxSection payload = linux_image_section(LINUX_SECTION_PAYLOAD);
    if (payload.present) {
        PAYLOAD_DATA = payload.data;
        PAYLOAD_SIZE = payload.size;
    }
    if (linux_is_child())
        linux_enter_application();

    // Every parent run gets fresh identity values; its child inherits them.
    unsetenv("MOLBER_ONEFILE_START");
    unsetenv("MOLBER_ONEFILE_TIME_US");
    unsetenv("MOLBER_ONEFILE_RANDOM");
    unsetenv("MOLBER_ONEFILE_CHILD_OF");
    char pid_text[32];
    snprintf(pid_text, sizeof pid_text, "%ld", (long)getpid());
    setenv("MOLBER_ONEFILE_PARENT", pid_text, 1);

    // A missing or foreign payload ends the run before anything is made.
    open_payload();
    linux_signals_install();
    if (linux_image_section(LINUX_SECTION_CACHE).present && linux_cache_prepare())
        linux_run_child_and_exit();
    linux_make_run_directory();
    linux_unpack_payload();
    linux_run_child_and_exit();
}
