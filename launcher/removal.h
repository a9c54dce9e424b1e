// The removal of a run directory through handles.
#pragma once
#include "common/molber_windows.h"
#include "common/nt_file_calls.h"

// Levels of directories open at once; a tree deeper than that is left.
// A path of the system's greatest length has at most this many levels.
// The first levels list into large buffers, one listing call per
// directory of an ordinary tree; deeper ones into small ones that still
// hold any one entry, so that a walk keeps at most a few MB whatever the
// depth.
enum {
    REMOVAL_DEPTH_CAPACITY = 16384,
    REMOVAL_ENTRY_CAPACITY = 4096,
    REMOVAL_WIDE_LEVELS = 16,
    REMOVAL_WIDE_LISTING = 65536,
    REMOVAL_NARROW_LISTING = 1024,
};

enum : ULONG { REMOVAL_LISTING_READ = 0xFFFFFFFFu };

// One open directory of the walk and where its listing stands.
struct RemovalLevel {
    HANDLE directory;
    unsigned char* listing; // the level's buffer, kept across walks
    ULONG next;             // offset of the next entry; REMOVAL_LISTING_READ when none is left in the buffer
    bool ended;             // the directory's listing has reached its end
    bool left;              // something of the directory stays
};

// One removal's state. Its size does not depend on the number of files:
// one open directory and one listing buffer per level.
struct RemovalWalk {
    RemovalLevel levels[REMOVAL_DEPTH_CAPACITY];
    // The volume refused the deletion that frees the name at once.
    bool posix_refused;
    // The stop check or the deadline ended the walk.
    bool stopped;
    // GetTickCount64() past which the walk stops; 0 for none.
    ULONGLONG deadline;
};

// Asked between entries; true stops the walk, leaving the rest.
typedef bool (*removal_stop_check)(void);

// What tells one file from another through its handle: the volume's
// serial and the file's id, with its attributes.
struct RemovalIdentity {
    ULONGLONG volume;
    ULONGLONG file_id;
    DWORD attributes;
};
bool removal_identity(HANDLE opened, RemovalIdentity* out);

// The kinds removal_open_entry tells apart, by the listing and the handle.
enum RemovalKind { REMOVAL_FILE, REMOVAL_DIRECTORY, REMOVAL_LINK };

// The entry that a listing of parent (on volume) gave, opened relative to
// parent without following a reparse point, and only when the handle shows
// the same file: the same volume serial and file id, and the kind the
// listing gave. A name swapped for a link after the listing opens another
// file (or, where the system follows the link anyway, the target), and is
// refused. INVALID_HANDLE_VALUE when refused or not opened (*status then
// says why, or is 0 for a refusal).
HANDLE removal_open_entry(HANDLE parent, ULONGLONG volume, const FILE_ID_BOTH_DIR_INFORMATION* entry, ACCESS_MASK access,
                          ULONG share, RemovalKind* kind, NTSTATUS* status);

// Removes everything below the directory that root holds (opened with
// DELETE and FILE_LIST_DIRECTORY, and checked by the caller), then root.
// Each entry is opened relative to its directory's handle without
// following a reparse point and deleted through its own handle. A
// directory is entered only through a handle that shows the file id the
// listing gave and a plain directory; a file is opened only as a file, so
// a name swapped for a directory or a junction is not opened at all; a
// link is removed as a link, or left where the handle cannot show it as
// one. True when root is gone.
bool removal_remove_opened(RemovalWalk* walk, HANDLE root, removal_stop_check stop);

// The run's own directory at root removed as above: opened with no sharing
// (so that nothing of the run holds it) and, when expected is given,
// checked to be that directory (the one the run lock was taken on, by
// volume serial and file id). A first pass over the whole tree, then
// while something is left and stop (when given) says nothing, passes over
// what is left: at most attempts in all, pause_ms apart, and none that
// starts more than REMOVAL_RETRY_TIME_MS after the first pass ended.
enum { REMOVAL_RETRY_TIME_MS = 2000 };
void removal_remove_tree(RemovalWalk* walk, const wchar_t* root, const RemovalIdentity* expected,
                         removal_stop_check stop, int attempts, DWORD pause_ms);
