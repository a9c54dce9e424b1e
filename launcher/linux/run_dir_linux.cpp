// The run directory on Linux: the template expanded, the folder swept, the
// directory made exclusively with mode 0700 and checked through its
// descriptor, locked, and moved off a noexec mount.
#include "launcher/linux/linux_launcher.h"

#include "common/fatal.h"
#include "image_config/template_record.h"
#include "templates/template_expand.h"
#include "templates/template_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

wchar_t linux_run_directory[WIDE_PATH_CAPACITY];
int linux_run_fd = -1;
int linux_run_parent_fd = -1;

static wchar_t run_template[WIDE_PATH_CAPACITY];

// A template the packer stored, read as the Windows launcher reads its own.
static bool run_template_from_section(const LinuxSection& section)
{
    return template_record_read(section.data, section.size, run_template, WIDE_PATH_CAPACITY) == nullptr;
}

const wchar_t* linux_run_template(void)
{
    if (run_template[0] != 0)
        return run_template;
    LinuxSection section = linux_image_section(LINUX_SECTION_RUN_DIR);
    if (section.present) {
        if (!run_template_from_section(section))
            fatal_exit("Error, the run directory's template in the image is damaged.");
    } else {
        wide_copy(run_template, WIDE_PATH_CAPACITY, TARGET_DIR_SPEC);
    }
    for (wchar_t* p = run_template; *p != 0; p++)
        if (*p == L'/')
            *p = L'\\';
    return run_template;
}

static bool run_folder_is_noexec(int fd)
{
    struct statvfs info;
    return fstatvfs(fd, &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
}

int linux_open_folder(char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    for (char* p = path + 1; *p != 0; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static void run_abort_expansion(void)
{
    fatal_print(stderr, "Error, couldn't runtime expand spec '%s'.\n", fatal_utf8(linux_run_template()));
    abort();
}

// Makes the directory; false when it lies on a noexec mount (it is then
// removed again).
static bool run_directory_try(void)
{
    if (!expand_runtime_spec(linux_run_directory, linux_run_template(), WIDE_PATH_CAPACITY))
        run_abort_expansion();
    char path[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(path, sizeof path, linux_run_directory);
    char* slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == 0)
        run_abort_expansion();
    char base[WIDE_NAME_CAPACITY * 3];
    if (strlen(slash + 1) >= sizeof base)
        run_abort_expansion();
    strcpy(base, slash + 1);
    if (slash == path)
        strcpy(path, "/");
    else
        *slash = 0;
    int parent = linux_open_folder(path);
    if (parent < 0) {
        fatal_print(stderr, "Error, couldn't open the folder '%s' for the run directory ([Error %d] %s)\n", path,
                    errno, strerror(errno));
        linux_exit(2);
    }
    linux_sweep(parent, linux_run_template());
    // Exclusive: a directory of that name, or a link planted there, fails
    // the creation rather than being used.
    if (mkdirat(parent, base, 0700) != 0) {
        int error = errno;
        close(parent);
        linux_fatal_errno("Error, couldn't create the run directory", error);
    }
    int fd = openat(parent, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        fatal_print(stderr, "Error, the run directory '%s' was replaced before it could be used.\n",
                    fatal_utf8(linux_run_directory));
        linux_exit(2);
    }
    // The umask may have taken bits away; none may be added.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        linux_fatal_errno("Error, couldn't restrict the run directory to its owner", errno);
    linux_run_parent_fd = parent;
    linux_run_fd = fd;
    fatal_exit_hook = linux_remove_run_directory;
    // The lock every process of the run holds through this descriptor: the
    // sweep of another run takes the directory only once none of them lives.
    flock(fd, LOCK_SH);
    if (run_folder_is_noexec(fd)) {
        linux_remove_run_directory();
        fatal_exit_hook = nullptr;
        return false;
    }
    return true;
}

// A folder that exists, or can be made, and allows running programs.
static bool run_fallback_usable(const wchar_t* folder)
{
    char path[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(path, sizeof path, folder);
    int fd = linux_open_folder(path);
    if (fd < 0)
        return false;
    bool usable = !run_folder_is_noexec(fd);
    close(fd);
    return usable;
}

void linux_make_run_directory(void)
{
    if (run_directory_try())
        return;
    wchar_t noexec_directory[WIDE_PATH_CAPACITY];
    wide_copy(noexec_directory, WIDE_PATH_CAPACITY, linux_run_directory);
    // Only {TEMP} is the launcher's choice to move: a template of the
    // packer's that names another folder stays where it points.
    const wchar_t* spec = linux_run_template();
    if (wide_length(spec) >= 6 && template_equals_folded(spec, 6, "{TEMP}")) {
        wchar_t folder[WIDE_PATH_CAPACITY];
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/' && linux_wide_from_utf8(folder, WIDE_PATH_CAPACITY, runtime)) {
            for (wchar_t* p = folder; *p != 0; p++)
                if (*p == L'/')
                    *p = L'\\';
            if (run_fallback_usable(folder)) {
                linux_temp_override(folder);
                if (run_directory_try())
                    return;
            }
        }
        if (expand_runtime_spec(folder, L"{CACHE_DIR}\\molber", WIDE_PATH_CAPACITY) && run_fallback_usable(folder)) {
            linux_temp_override(folder);
            if (run_directory_try())
                return;
        }
    }
    fatal_print(stderr,
                "Error, the run directory '%s' is on a file system mounted noexec, where the application cannot "
                "be started; set TMPDIR to a folder on a file system that allows running programs.\n",
                fatal_utf8(noexec_directory));
    linux_exit(2);
}
