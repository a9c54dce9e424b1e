// Removal through descriptors: every level opened relative to the one above
// it without following links, its device and inode compared with what the
// listing named, and nothing on another file system entered. The sweep of
// ended runs' directories uses the same walk.
#include "launcher/linux/linux_launcher.h"

#include "launcher/sweep_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { REMOVAL_PASSES = 3 };

// Empties the directory open as fd, whose device is device. Takes fd.
static void removal_empty(int fd, dev_t device)
{
    for (int pass = 0; pass < REMOVAL_PASSES; pass++) {
        DIR* listing = linux_list_directory(fd);
        if (listing == nullptr)
            break;
        bool left = false;
        struct dirent* entry;
        while ((entry = readdir(listing)) != nullptr) {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // What the listing says is no directory goes at once: unlinkat
            // without AT_REMOVEDIR never removes one, nor follows a link.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
                if (unlinkat(fd, name, 0) == 0 || errno == ENOENT)
                    continue;
                if (errno != EISDIR) {
                    left = true;
                    continue;
                }
            }
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISDIR(st.st_mode)) {
                if (unlinkat(fd, name, 0) != 0)
                    left = true;
                continue;
            }
            // A mount point inside the run directory is somebody else's.
            if (st.st_dev != device) {
                left = true;
                continue;
            }
            if (!linux_remove_tree(fd, name, -1))
                left = true;
        }
        closedir(listing);
        if (!left)
            break;
    }
    close(fd);
}

DIR* linux_list_directory(int fd)
{
    int list_fd = dup(fd);
    DIR* listing = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (listing == nullptr) {
        if (list_fd >= 0)
            close(list_fd);
        return nullptr;
    }
    // The copy shares the offset of a listing made before.
    rewinddir(listing);
    return listing;
}

bool linux_remove_tree(int parent_fd, const char* name, int fd)
{
    struct stat named;
    if (fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(named.st_mode))
        return false;
    int own = fd >= 0 ? dup(fd) : openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (own < 0)
        return false;
    struct stat opened;
    // The name must still name the directory that was opened (or that the
    // caller holds): a directory swapped in between is left alone.
    if (fstat(own, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(own);
        return false;
    }
    removal_empty(own, opened.st_dev);
    struct stat again;
    if (fstatat(parent_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != opened.st_dev ||
        again.st_ino != opened.st_ino)
        return false;
    return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

void linux_remove_run_directory(void)
{
    int fd = linux_run_fd;
    int parent = linux_run_parent_fd;
    if (fd < 0 || parent < 0)
        return;
    linux_run_fd = -1;
    linux_run_parent_fd = -1;
    char path[WIDE_PATH_CAPACITY * 3];
    linux_path_from_wide(path, sizeof path, linux_run_directory);
    const char* base = strrchr(path, '/');
    linux_remove_tree(parent, base == nullptr ? path : base + 1, fd);
    close(fd);
    close(parent);
}

// A run has ended when the process whose id its name holds is gone and no
// process holds its lock: the parent's id keeps the directory between its
// creation and the lock, the lock keeps it while the child (or a process it
// started) lives after a parent that was killed.
static bool sweep_run_ended(int fd, uint32_t pid)
{
    if (pid == (uint32_t)getpid())
        return false;
    if (pid != 0 && pid <= (uint32_t)INT32_MAX && (kill((pid_t)pid, 0) == 0 || errno != ESRCH))
        return false;
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void linux_sweep(int parent_fd, const wchar_t* spec)
{
    wchar_t prefix[SWEEP_PREFIX_CAPACITY];
    if (!sweep_name_prefix(spec, prefix, SWEEP_PREFIX_CAPACITY))
        return;
    DIR* listing = linux_list_directory(parent_fd);
    if (listing == nullptr)
        return;
    uid_t user = geteuid();
    struct dirent* entry;
    while ((entry = readdir(listing)) != nullptr) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        wchar_t name[WIDE_NAME_CAPACITY];
        uint32_t pid = 0;
        if (!linux_wide_from_utf8(name, WIDE_NAME_CAPACITY, entry->d_name) ||
            !sweep_name_matches(prefix, name, &pid))
            continue;
        int fd = openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        // Only a directory that a run of this user made as its own.
        if (fstat(fd, &st) == 0 && st.st_uid == user && (st.st_mode & 07777) == 0700 && sweep_run_ended(fd, pid))
            linux_remove_tree(parent_fd, entry->d_name, fd);
        close(fd);
    }
    closedir(listing);
}
