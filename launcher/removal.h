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

// Deletes the files and then the directories below root, deepest first, and
// root itself. Never follows a reparse point: a link is removed as a link.
// What it cannot delete (a file held open, a read-only file) stays. False
// when a link stayed (or root is one): the shell's deletion, which follows
// links on some systems, must then not be let loose on what is left.
bool removal_fast_pass(RemovalWalk* walk, const wchar_t* root, removal_stop_check stop);
// One request to the shell to delete directory and all below it: no error
// box, no confirmation, no progress; its result is not examined.
void removal_shell_delete(const wchar_t* directory);

// The run lock (run_lock.cpp): a handle on the run directory that every
// process of the run holds, so that an exclusive open fails while one lives.
// Parent: right after making the directory; inheritable, so the child holds
// it too. Child: one of its own, for a copy started without inheritance.
void run_lock_take(bool inheritable);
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
