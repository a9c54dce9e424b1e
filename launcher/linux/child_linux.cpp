// The child's side of a library entry: the role decided from what its
// parent left in the environment, the environment given back as the user
// had it, the application library loaded from the run directory and its
// run_code called.
#include "launcher/linux/linux_launcher.h"

#include "common/fatal.h"
#include "launcher/role_decision.h"
#include "payload/payload_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "include/molber/app_linux.h"

extern int linux_argc;
extern char** linux_argv;

static bool child_names_parent(const char* variable)
{
    const char* value = getenv(variable);
    char own[32];
    snprintf(own, sizeof own, "%ld", (long)getppid());
    return value != nullptr && strcmp(value, own) == 0;
}

bool linux_is_child(void)
{
    if (getenv("MOLBER_ONEFILE_PARENT") == nullptr)
        return false;
    dev_t device;
    ino_t inode;
    linux_image_id(&device, &inode);
    char own[64];
    snprintf(own, sizeof own, "%llu:%llu", (unsigned long long)device, (unsigned long long)inode);
    const char* published = getenv(LINUX_ENV_IMAGE);
    // The parent's own process, running the very file this one runs: it
    // executed /proc/self/exe for us.
    RoleComparison comparison = ROLE_OTHER_EXECUTABLE;
    if (child_names_parent("MOLBER_ONEFILE_PARENT") && published != nullptr && strcmp(published, own) == 0)
        comparison = ROLE_SAME_EXECUTABLE;
    LauncherRole role = role_decide(child_names_parent("MOLBER_ONEFILE_CHILD_OF"), comparison);
    if (role == LAUNCHER_ROLE_REFUSED)
        fatal_exit("Error, started as the child of a launcher of another executable.");
    return role == LAUNCHER_ROLE_CHILD;
}

// What the parent added for this process alone goes again, so that the
// application's own processes see the environment the user gave.
static void child_restore_environment(void)
{
    unsetenv("MOLBER_ONEFILE_CHILD_OF");
    unsetenv(LINUX_ENV_IMAGE);
    const char* was = getenv(LINUX_ENV_LIBRARY_PATH_WAS);
    if (was != nullptr && was[0] == '+')
        setenv("LD_LIBRARY_PATH", was + 1, 1);
    else if (was != nullptr)
        unsetenv("LD_LIBRARY_PATH");
    unsetenv(LINUX_ENV_LIBRARY_PATH_WAS);
}

// The cached mode's directory as its inherited descriptor: a directory of
// this user, which the library is loaded through.
static int child_pinned_directory(void)
{
    const char* text = getenv(LINUX_ENV_RUN_FD);
    if (text == nullptr)
        return -1;
    int fd = atoi(text);
    struct stat st;
    unsetenv(LINUX_ENV_RUN_FD);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        fatal_exit("Error, the child launcher found no run directory of its parent.");
    return fd;
}

void linux_enter_application(void)
{
    const char* run_directory = getenv(LINUX_ENV_RUN_DIR);
    struct stat st;
    if (run_directory == nullptr || run_directory[0] != '/' ||
        !linux_wide_from_utf8(linux_run_directory, WIDE_PATH_CAPACITY, run_directory) ||
        lstat(run_directory, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        fatal_exit("Error, the child launcher found no run directory of its parent.");
    int pinned = child_pinned_directory();
    child_restore_environment();
    open_payload();
    linux_find_main_module();
    char path[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(path, sizeof path, linux_main_module);
    char load[WIDE_PATH_CAPACITY * 3 + 32];
    size_t length = strlen(run_directory);
    if (pinned >= 0 && strncmp(path, run_directory, length) == 0)
        snprintf(load, sizeof load, "/proc/self/fd/%d%s", pinned, path + length);
    else
        snprintf(load, sizeof load, "%s", path);
    void* library = dlopen(load, RTLD_NOW);
    if (library == nullptr) {
        const char* why = dlerror();
        fatal_print(stderr, "Error, couldn't load the application library '%s': %s\n", path,
                    why != nullptr ? why : "unknown error");
        exit(2);
    }
    molber_run_code_fn entry = (molber_run_code_fn)dlsym(library, "run_code");
    if (entry == nullptr) {
        fatal_print(stderr, "Error, the application library '%s' exports no run_code.\n", path);
        exit(2);
    }
    exit(entry(linux_argc, linux_argv, path));
}
