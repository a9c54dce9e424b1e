// The Linux launcher's process-wide run state and the operations its files
// share. Paths inside the launcher are UTF-16 text with backslashes between
// levels, as the portable core has them; they become UTF-8 with slashes only
// at the system call (linux_path_from_wide).
#pragma once
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "common/wide.h"
#include "launcher/linux/linux_sections.h"

// The environment the parent hands to its child and to the application.
#define LINUX_ENV_RUN_DIR "MOLBER_ONEFILE_RUN_DIR"
#define LINUX_ENV_IMAGE "MOLBER_ONEFILE_IMAGE"
// The application's library search before the child added the run
// directory: "+" and the old value, or "-" when it was unset.
#define LINUX_ENV_LIBRARY_PATH_WAS "MOLBER_ONEFILE_LIBRARY_PATH_WAS"
// The cached mode's checked directory, as the descriptor the child inherits.
#define LINUX_ENV_RUN_FD "MOLBER_ONEFILE_RUN_FD"

// The running image (image_linux.cpp): /proc/self/exe mapped read-only,
// which is the file the kernel runs even when its path now names another.
struct LinuxSection {
    const unsigned char* data;
    size_t size;
    bool present;
};
void linux_image_open(void);
LinuxSection linux_image_section(const char* name);
// The image's device and inode, as published for the child.
void linux_image_id(dev_t* device, ino_t* inode);

// Text (platform_linux.cpp). UTF-8 with slashes from a launcher path; a
// path that does not fit out aborts.
void linux_path_from_wide(char* out, size_t capacity, const wchar_t* path);
// UTF-16 units from UTF-8, '/' kept; false for bytes that are no UTF-8 or
// text that does not fit.
bool linux_wide_from_utf8(wchar_t* out, size_t capacity, const char* text);
// {TEMP} uses this folder instead of $TMPDIR when set (the noexec fallback).
void linux_temp_override(const wchar_t* folder);
// $TMPDIR, else /tmp, as a launcher path.
void linux_temp_folder(wchar_t* out, size_t capacity);
// Ends the run after a fatal message: the parent's directory, once armed,
// is removed first (fatal_exit and linux_fatal_errno do the same).
[[noreturn]] void linux_exit(int status);
// "message ([Error errno] text)" on standard error, status 2.
[[noreturn]] void linux_fatal_errno(const char* message, int error);

// The run directory (run_dir_linux.cpp).
extern wchar_t linux_run_directory[WIDE_PATH_CAPACITY];
// The directory's descriptor and its parent's, open from its creation to
// its removal; -1 otherwise. The run directory's descriptor is the run
// lock (an flock that every process of the run holds through it).
extern int linux_run_fd;
extern int linux_run_parent_fd;
// The template in use, with backslashes between levels.
const wchar_t* linux_run_template(void);
// Opens the folder at path (UTF-8), making the levels that are missing with
// mode 0700 (a template of the packer's may name a folder of its own); -1
// with errno set when it cannot. path is changed and restored.
int linux_open_folder(char* path);
// Expands the template, sweeps the folder it names, makes the directory
// (exclusive, 0700, owner checked, not on a noexec mount), locks it and
// arms the removal.
void linux_make_run_directory(void);

// Unpacking (unpack_linux.cpp): every entry below linux_run_fd; the first
// entry's path goes to linux_main_module. With linux_unpack_record set (the
// cached mode's population) each entry joins the record, and an entry that
// would take the record's own name, or a directory or file that cannot be
// made or written (a full disk), makes it return false instead of ending
// the run.
extern wchar_t linux_main_module[WIDE_PATH_CAPACITY];
struct CacheRecordWriter;
extern CacheRecordWriter* linux_unpack_record;
bool linux_unpack_payload(void);
// The child: the first entry's name only.
void linux_find_main_module(void);

// Removal (removal_linux.cpp): everything below a directory's descriptor,
// never following a link or leaving the directory's file system; then the
// directory itself, when its name in parent_fd still names it.
bool linux_remove_tree(int parent_fd, const char* name, int fd);
// A listing of the directory open as fd, from its first entry, through a
// copy of fd (closedir leaves fd open); nullptr when it cannot be made.
DIR* linux_list_directory(int fd);
// The removal of this run's directory, once; safe to call again.
void linux_remove_run_directory(void);
// Removes the directories of ended runs below parent_fd whose names the
// template gives (sweep_name.h) and which no live process locks.
void linux_sweep(int parent_fd, const wchar_t* spec);

// The cached mode (cache_linux.cpp), when the image stores a place: true
// with linux_run_directory and linux_run_fd naming a checked cache that this
// process holds (nothing is removed at the end); false when the cache cannot
// be used, the payload then open again for a per-run directory.
bool linux_cache_prepare(void);
// The cache's directory descriptor, for paths that must reach the checked
// directory whatever its name leads to later ("/proc/self/fd/N"); -1 in the
// per-run mode.
extern int linux_cache_fd;
// After the child has started from a cache this run filled: the directories
// of other versions that no run holds go.
void linux_cache_remove_old_versions(void);

// With MOLBER_LAUNCHER_HOLD=FILE the run stops here once (hold_linux.cpp):
// it makes FILE.held and waits up to a minute for FILE. The cached mode
// holds right after the check, for a test that swaps the directory then.
void linux_hold(void);

// Supervision (supervise_linux.cpp).
void linux_signals_install(void);
// A signal that should end the run came before the child existed.
void linux_signals_check_pending(void);
[[noreturn]] void linux_run_child_and_exit(void);

// The child's side (child_linux.cpp).
bool linux_is_child(void);
[[noreturn]] void linux_enter_application(void);
