// The parent's side of a run: the signals it takes over, the child it forks
// (which re-executes the launcher for a library entry, or executes the
// program), the wait, the removal and the child's status passed on, a
// signal's end re-raised.
#include "launcher/linux/linux_launcher.h"

#include "common/env.h"
#include "common/fatal.h"
#include "image_config/entry_record.h"
#include "image_config/env_record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern int linux_argc;
extern char** linux_argv;

static const int supervised_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
enum { SUPERVISED_COUNT = sizeof supervised_signals / sizeof supervised_signals[0] };
static struct sigaction original_actions[SUPERVISED_COUNT];
static bool installed[SUPERVISED_COUNT];

static volatile sig_atomic_t pending_signal;
static volatile pid_t child_pid;

// SIGINT and SIGQUIT from the terminal reach the whole process group, the
// child too: the parent only waits on. SIGTERM and SIGHUP are sent to the
// parent alone, so it passes them on. Before there is a child, any of them
// ends the run once the directory is removed.
static void supervise_handler(int sig)
{
    pid_t child = child_pid;
    if (child > 0) {
        if (sig == SIGTERM || sig == SIGHUP)
            kill(child, sig);
        return;
    }
    pending_signal = sig;
}

static void supervise_block(sigset_t* old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : supervised_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

void linux_signals_install(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = supervise_handler;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < SUPERVISED_COUNT; i++) {
        sigaction(supervised_signals[i], nullptr, &original_actions[i]);
        // A signal the launcher was started ignoring (nohup, a background
        // job) stays ignored, for the child too.
        if (original_actions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(supervised_signals[i], &action, nullptr);
        installed[i] = true;
    }
}

[[noreturn]] static void supervise_die_by(int sig)
{
    signal(sig, SIG_DFL);
    // The child has left its core already, where the system keeps one.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void linux_signals_check_pending(void)
{
    int sig = pending_signal;
    if (sig == 0)
        return;
    linux_remove_run_directory();
    supervise_die_by(sig);
}

static void supervise_restore_signals(const sigset_t* mask)
{
    for (int i = 0; i < SUPERVISED_COUNT; i++)
        if (installed[i])
            sigaction(supervised_signals[i], &original_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, mask, nullptr);
}

static void supervise_set(const char* name, const char* value)
{
    if (setenv(name, value, 1) != 0)
        fatal_exit("Error, couldn't allocate memory.");
}

// In the cached mode, the checked directory's descriptor: every path the
// child starts from goes through it, whatever its name leads to by then.
static const char* supervise_pinned(const char* path, const char* run_directory, char* out, size_t capacity)
{
    size_t length = strlen(run_directory);
    if (linux_cache_fd < 0 || strncmp(path, run_directory, length) != 0)
        return path;
    snprintf(out, capacity, "/proc/self/fd/%d%s", linux_cache_fd, path + length);
    return out;
}

// The run directory goes first in the library search; the value before it
// travels on, so that the application's own processes get it back.
static void supervise_library_path(const char* run_directory)
{
    static char pinned[WIDE_PATH_CAPACITY * 3 + 32];
    run_directory = supervise_pinned(run_directory, run_directory, pinned, sizeof pinned);
    const char* old = getenv("LD_LIBRARY_PATH");
    char* value = (char*)malloc(strlen(run_directory) + (old ? strlen(old) : 0) + 2);
    char* was = (char*)malloc((old ? strlen(old) : 0) + 2);
    if (value == nullptr || was == nullptr)
        fatal_exit("Error, couldn't allocate memory.");
    strcpy(value, run_directory);
    if (old != nullptr && *old != 0) {
        strcat(value, ":");
        strcat(value, old);
    }
    strcpy(was, old == nullptr ? "-" : "+");
    if (old != nullptr)
        strcat(was, old);
    supervise_set("LD_LIBRARY_PATH", value);
    supervise_set(LINUX_ENV_LIBRARY_PATH_WAS, was);
}

// The variables the packer stored for the application, {RUN_DIR} expanded:
// set before the launcher's own, so that the run directory still leads the
// library search of an LD_LIBRARY_PATH given so.
static void supervise_stored_environment(const char* run_directory)
{
    LinuxSection section = linux_image_section(LINUX_SECTION_ENV);
    if (!section.present)
        return;
    static EnvConfig config;
    if (!env_config_parse(section.data, section.size, &config))
        fatal_exit("Error, the environment settings in the image are damaged.");
    static wchar_t wide_run[WIDE_PATH_CAPACITY];
    static wchar_t expanded[ENV_CONFIG_TEXT_CAPACITY];
    static char name[ENV_CONFIG_TEXT_CAPACITY * 3];
    static char value[ENV_CONFIG_TEXT_CAPACITY * 3];
    if (!linux_wide_from_utf8(wide_run, WIDE_PATH_CAPACITY, run_directory))
        fatal_exit("Error, couldn't allocate memory.");
    for (size_t i = 0; i < config.count; i++) {
        if (!entry_config_expand(expanded, ENV_CONFIG_TEXT_CAPACITY, env_config_value(&config, i), wide_run))
            fatal_exit("Error, a variable of the application does not fit once {RUN_DIR} is expanded.");
        wide_to_utf8(name, sizeof name, env_config_name(&config, i));
        wide_to_utf8(value, sizeof value, expanded);
        supervise_set(name, value);
    }
}

static void supervise_program_environment(const char* run_directory)
{
    supervise_stored_environment(run_directory);
    char self[WIDE_EXE_PATH_CAPACITY * 3];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        char* slash = strrchr(self, '/');
        if (slash != nullptr)
            *(slash == self ? slash + 1 : slash) = 0;
        supervise_set("MOLBER_ONEFILE_DIRECTORY", self);
    }
    if (linux_argc > 0)
        supervise_set("MOLBER_ORIGINAL_ARGV0", linux_argv[0]);
    supervise_set(LINUX_ENV_RUN_DIR, run_directory);
}

// The program's argument list: its path, the fixed arguments with {RUN_DIR}
// expanded, then the user's own.
static char** supervise_program_arguments(const EntryConfig* config, const char* run_directory, char* program)
{
    size_t count = 1 + config->arg_count + (linux_argc > 1 ? (size_t)linux_argc - 1 : 0);
    char** args = (char**)calloc(count + 1, sizeof(char*));
    if (args == nullptr)
        fatal_exit("Error, couldn't allocate memory.");
    args[0] = program;
    wchar_t wide_run[WIDE_PATH_CAPACITY];
    if (!linux_wide_from_utf8(wide_run, WIDE_PATH_CAPACITY, run_directory))
        fatal_exit("Error, couldn't allocate memory.");
    static wchar_t expanded[ENTRY_CONFIG_TEXT_CAPACITY];
    for (size_t i = 0; i < config->arg_count; i++) {
        if (!entry_config_expand(expanded, ENTRY_CONFIG_TEXT_CAPACITY, entry_config_arg(config, i), wide_run))
            fatal_exit("Error, a fixed argument of the program does not fit once {RUN_DIR} is expanded.");
        size_t room = wide_length(expanded) * 3 + 1;
        args[1 + i] = (char*)malloc(room);
        if (args[1 + i] == nullptr)
            fatal_exit("Error, couldn't allocate memory.");
        wide_to_utf8(args[1 + i], room, expanded);
    }
    for (int i = 1; i < linux_argc; i++)
        args[config->arg_count + (size_t)i] = linux_argv[i];
    return args;
}

// What a library entry's child finds in its environment: the image it must
// be, its parent, the cached mode's descriptor.
static void supervise_child_environment(void)
{
    char text[64];
    dev_t device;
    ino_t inode;
    linux_image_id(&device, &inode);
    snprintf(text, sizeof text, "%llu:%llu", (unsigned long long)device, (unsigned long long)inode);
    supervise_set(LINUX_ENV_IMAGE, text);
    snprintf(text, sizeof text, "%ld", (long)getpid());
    supervise_set("MOLBER_ONEFILE_CHILD_OF", text);
    if (linux_cache_fd >= 0) {
        snprintf(text, sizeof text, "%d", linux_cache_fd);
        supervise_set(LINUX_ENV_RUN_FD, text);
    }
}

// The child of vfork: it shares the parent's memory until it executes, so
// it only resets what the process itself holds (signals, the lock's
// close-on-exec flag) and writes its failure without the C library's
// buffers.
[[noreturn]] static void supervise_exec(const sigset_t* mask, const char* path, char** args, const char* what)
{
    supervise_restore_signals(mask);
    // The run lock: the directory's descriptor, held by every process the
    // child becomes or starts with inherited descriptors.
    fcntl(linux_run_fd, F_SETFD, 0);
    execv(path, args);
    const char* reason = strerror(errno);
    const char* parts[] = {"Error, couldn't start ", what, " (", reason, ")\n"};
    for (const char* part : parts)
        if (write(2, part, strlen(part)) < 0)
            break;
    _exit(2);
}

void linux_run_child_and_exit(void)
{
    const LinuxSection entry = linux_image_section(LINUX_SECTION_ENTRY);
    static EntryConfig config;
    bool is_program = false;
    if (entry.present) {
        if (!entry_config_parse(entry.data, entry.size, &config) || !config.is_exe)
            fatal_exit("Error, the entry configuration in the image is damaged.");
        is_program = true;
    }
    char run_directory[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(run_directory, sizeof run_directory, linux_run_directory);

    // The child's environment, made here: the parent needs its own no more.
    supervise_program_environment(run_directory);
    supervise_library_path(run_directory);
    static char program[WIDE_PATH_CAPACITY * 3];
    static char pinned[WIDE_PATH_CAPACITY * 3 + 32];
    const char* path = "/proc/self/exe";
    char** args = linux_argv;
    const char* what = "the child launcher";
    if (is_program) {
        linux_path_from_wide(program, sizeof program, linux_main_module);
        path = supervise_pinned(program, run_directory, pinned, sizeof pinned);
        args = supervise_program_arguments(&config, run_directory, program);
        what = "the program";
    } else {
        // The same file the parent runs, whatever its path names by now:
        // the library search of the new image starts from LD_LIBRARY_PATH,
        // which a running process can no longer change for itself.
        supervise_child_environment();
    }

    sigset_t mask;
    supervise_block(&mask);
    // vfork: no copy of the parent's page tables for a child that executes
    // at once.
    pid_t pid = vfork();
    if (pid < 0)
        linux_fatal_errno("Error, couldn't start the child process", errno);
    if (pid == 0)
        supervise_exec(&mask, path, args, what);
    child_pid = pid;
    linux_cache_remove_old_versions();
    int pending = pending_signal;
    pending_signal = 0;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pending == SIGTERM || pending == SIGHUP)
        kill(pid, pending);

    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof info);
        // WNOWAIT: the child stays a zombie, so its id cannot be reused
        // before the forwarding has stopped.
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0)
            break;
        if (errno != EINTR)
            linux_fatal_errno("Error, couldn't wait for the child process", errno);
    }
    supervise_block(nullptr);
    child_pid = 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    linux_remove_run_directory();
    if (WIFSIGNALED(status))
        supervise_die_by(WTERMSIG(status));
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
