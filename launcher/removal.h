// The removal of a run directory with plain deletes, the run lock that says
// a directory is in use, and the sweep of directories that ended runs left.
#pragma once
#include "common/molber_windows.h"
#include "common/wide.h"

// Room for a path below a run directory that the application made deeper
// than the launcher's own buffers; longer ones are left to the shell.
enum { REMOVAL_PATH_CAPACITY = WIDE_COMMAND_LINE_CAPACITY };

// One removal's state. Its size does not depend on the number of files:
// one path and one open listing per level of the tree.
struct RemovalWalk {
    wchar_t path[REMOVAL_PATH_CAPACITY];
    HANDLE levels[REMOVAL_PATH_CAPACITY / 2];
    bool links_left;
};

// Asked between entries; true stops the walk, leaving the rest.
typedef bool (*removal_stop_check)(void);

// Removes root and everything below it. First a fast pass of plain
// deletes: files, then directories, deepest first; it never follows a
// reparse point (a link is removed as a link) and leaves what it cannot
// delete (a file held open, a read-only file). Then, while a plain
// directory is still there and stop (when given) says nothing, the shell's
// deletion on what is left: at most attempts requests, pause_ms apart. The
// shell, which follows links on some systems, gets nothing when a link
// stayed or root is one.
void removal_remove_tree(RemovalWalk* walk, const wchar_t* root, removal_stop_check stop, int attempts,
                         DWORD pause_ms);

// The run lock (run_lock.cpp): a handle on the run directory that every
// process of the run holds, so that an exclusive open fails while one lives.
// Parent: right after making the directory; inheritable, so the child holds
// it too. Child: one of its own, for a copy started without inheritance.
void run_lock_take(bool inheritable);
// A handle on the directory opened elsewhere (the cache's check) becomes
// this process's lock.
void run_lock_adopt(HANDLE lock);
// Closes this process's own lock (at most once, from either thread).
void run_lock_release(void);
// True when an open of the directory with no sharing fails because some
// process holds it open.
bool run_lock_held_elsewhere(const wchar_t* directory);
// The directory opened with no sharing and without following a reparse
// point, for reading its security; INVALID_HANDLE_VALUE when it is in use,
// gone or cannot be opened.
HANDLE run_lock_open_exclusive(const wchar_t* directory);

// The sweep (sweep.cpp): removes a few directories of ended runs beside the
// target directory. Silent; stops on a console event.
void sweep_ended_runs(void);
// Protected, one entry, allowing this user: what target_directory_security
// makes. The second reads the DACL of an open handle (READ_CONTROL).
bool sweep_dacl_is_the_launchers(PSECURITY_DESCRIPTOR sd);
bool sweep_handle_has_launchers_dacl(HANDLE directory);
