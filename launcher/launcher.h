// The launcher's steps, each taking the run description (run.h), and the
// little process-wide state that the console handler must reach.
#pragma once
#include "common/molber_windows.h"
#include "common/wide.h"
#include "image_config/entry_record.h"
#include "launcher/run.h"

#include <stdint.h>

#include <atomic>

// Process-wide, for the console handler: the directory a console event
// removes once cleanup_armed is set, which is the per-run directory, or the
// cache's sibling while this run fills it. The main thread writes both
// only inside a step (cleanup_begin_step), so the handler finds either the
// old pair or the new; the handler's thread reads them.
extern wchar_t target_directory[WIDE_PATH_CAPACITY];
extern std::atomic<bool> cleanup_armed;

// The run directory's template: the image's own when the packer stored
// one, otherwise TARGET_DIR_SPEC (run_directory.cpp). Main thread only.
const wchar_t* run_directory_template(void);
// out (WIDE_PATH_CAPACITY units) from spec, in full form; a template that
// cannot be expanded aborts with its message.
void run_directory_expand(const wchar_t* spec, wchar_t* out);
// The cached mode's place (the folder of the <key> directories) as the
// packer stored it; null when the image is not in the cached mode.
const wchar_t* run_directory_cache_place(void);

// The cached mode (cache.cpp). cache_locate: the place and the key
// directory's names into run.cache; false when they cannot be formed.
bool cache_locate(Run& run);
// Parent: true with run.directory naming a checked cache that this process
// holds as its run lock, and run.sweep_template the siblings'; false when
// the cache cannot be used, the payload then standing at its start or read
// whole (run.payload says which), nothing of the run left armed.
bool cache_prepare_parent(Run& run);
// After a population, while the child starts: removes the directories of
// other versions that no run holds. Does nothing otherwise.
void cache_remove_old_versions(const Run& run);

// One of the image's RT_RCDATA resources (image_resource.cpp): false when
// the image has none of that name; *data is null when it could not be
// loaded.
bool image_rcdata(const wchar_t* name, const uint8_t** data, size_t* size);

// The entry's kind and fixed arguments, read from the image once
// (entry_kind.cpp); a damaged configuration is fatal. Main thread only.
const EntryConfig* entry_config(void);
// The stored environment settings (entry_env.cpp): read once, a damaged
// record ends the run; set by the parent just before the application
// starts, {RUN_DIR} being run_directory. Main thread only.
struct EnvConfig;
const EnvConfig* entry_env(void);
void entry_env_apply(const wchar_t* run_directory);

// Role decision and application entry (child_role.cpp).
bool detect_parent_launcher(void);
// The volume serial and file id of the file that our executable's path
// names; false when it cannot be read.
struct RoleImageId;
bool launcher_image_id(RoleImageId* id);
// The parent's hand-over to every later process of its run: its image in
// MOLBER_ONEFILE_IMAGE, so that a new file at the same path is told from
// it, and the run directory in MOLBER_ONEFILE_RUN_DIR, which the child uses
// as it is: its own environment (another TEMP, say) may differ.
void launcher_publish_image_id(void);
// With the path goes the directory's volume serial and file id, read from
// the run lock, in MOLBER_ONEFILE_RUN_DIR_ID.
void launcher_publish_run_directory(const Run& run);
// The child's run directory into run.directory: the one its parent made (a
// fatal end without).
void take_run_directory(Run& run);
// The child's run lock, taken on run.directory, shows the directory the
// parent published (when it published one); a fatal end otherwise: another
// directory was put at its name.
void confirm_run_directory(const Run& run);
// The run's own path still names the directory its lock pins; a fatal end
// otherwise, as for the child.
void confirm_pinned_directory(const Run& run);
// The child of a library entry: loads the library from the run directory
// and returns run_code's status.
int enter_application(Run& run);

// Start-up and unpacking (unpack.cpp).
bool create_directory_cached(const wchar_t* path);
// Makes every missing directory above path; a walk outwards ends at the
// latest at target_directory, which the run made.
bool create_containing_directories(const wchar_t* path);
// Makes target_directory, which must be new, with the user-only access
// list, and returns the handle it was made through: inheritable, it pins
// the directory (directory_handle.h), and the run takes it as its lock.
HANDLE create_target_directory(void);
// Who the run is (run_token.cpp). The SID of the user the process runs
// as, and its token's owner (the user, or for an elevated administrator the
// Administrators group); read once (a failure is fatal).
PSID run_user_sid(void);
PSID run_token_owner_sid(void);
// The token is elevated (never under Wine, which has no UAC).
bool run_token_elevated(void);
// The SIDs the run's directories grant access to: the user; when elevated,
// the token's owner and SYSTEM.
enum { RUN_DIRECTORY_SIDS_CAPACITY = 2 };
size_t run_directory_sids(bool elevated, PSID sids[RUN_DIRECTORY_SIDS_CAPACITY]);
// The access rights the target directory is made with: those SIDs alone,
// and for an elevated token a High mandatory label.
void target_directory_security(SECURITY_ATTRIBUTES* sa);
void target_directory_security_for(bool elevated, SECURITY_ATTRIBUTES* sa);
// The first entry's name into run.first_entry, read from the payload if it
// has not been (empty when the payload has none), and run.main_module from
// it in run.directory as it stands now.
void unpack_find_main_module(Run& run);
// The same with the first entry's name known (a checked cache's record):
// the payload stays where it stands.
void unpack_name_main_module(Run& run, const wchar_t* first_entry);

// Where the unpacking puts each entry, and what a failure does.
struct CacheRecordWriter;
struct UnpackSink {
    const wchar_t* directory;
    // Each entry written is added to it; null for none. An entry of the
    // record's own name cannot be written beside it.
    CacheRecordWriter* record;
    // A file that cannot be written makes unpack_payload return false
    // instead of ending the run.
    bool failure_returns;
};
// Writes every entry of the payload from where it stands into the sink's
// directory, then checks the payload's end; the payload is left read whole.
// True when every entry was written.
bool unpack_payload(Run& run, const UnpackSink& sink);
// The per-run unpacking of a parent: makes run.directory (as
// target_directory), takes the run lock, arms the cleanup and writes every
// entry, the payload then closed.
void unpack_into_new_run_directory(Run& run);
// A directory the run made itself, so that the walk upwards stops there.
void unpack_remember_directory(const wchar_t* path);
// Closes the directories that the unpacking holds open between its entries
// (main thread only): done at its end, and before a console event's or the
// session's end removes the directory under it.
void unpack_close_directories(void);

// Child launch and supervision (child_launch.cpp). What is started: the
// launcher's own image for a library entry, the packed program for a
// program entry.
struct ChildLaunch {
    const wchar_t* program;
    const wchar_t* command_line;
    // A launcher child takes the mark that tells it is this run's child; a
    // program does not, for it would take it along to every packed
    // executable it starts, and one of another image would refuse to run
    // as the child of this one.
    bool marked;
};
// The launcher's image, with the parent's own line.
ChildLaunch launch_library_child(const Run& run);
// The packed program's line: its path, the fixed arguments with {RUN_DIR}
// expanded, then the parent's arguments as they came.
ChildLaunch launch_program(const Run& run);
// The variables that the application reads, set by the process that starts
// it (or runs it itself); marked: the launcher child's mark stays.
void launch_publish_for_application(const Run& run, bool marked);
// Publishes the application's variables, starts the child and hands it to
// the cleanup; returns its process handle.
HANDLE launch_start(const Run& run, const ChildLaunch& child);
// Waits for the child, removes the run directory where the cleanup is armed
// and returns the run's status.
uint32_t launch_wait_and_clean(HANDLE process);
// A copy of the packed executable that the program started again, with the
// run's environment: it starts the program from the live run directory,
// waits for it and gives its exit status. It removes nothing.
uint32_t run_program_in_live_run(const Run& run);

// Cleanup and console events (cleanup.cpp): the parent's handler;
// library_entry: the child is this launcher, which runs a library.
void register_console_control_handler(bool library_entry);
// The handler of a process that runs the application (the child, or a
// warm cache's single process), registered before the application loads.
void register_application_console_handler(void);
BOOL WINAPI console_control_handler(DWORD event);
void stop_child_and_remove_target(void);
// The main thread hands the running child over, and takes it back after the
// wait; see cleanup.cpp for who owns the handle when.
void cleanup_adopt_child(HANDLE process);
void cleanup_release_child(void);
// The main thread brackets every file-system change of the unpacking, and
// the child's launch and hand-over, with session_window_begin_step (which
// begins one) and cleanup_end_step. Once a console
// event's removal has begun, begin does not return: it closes open_file (if
// any) and waits for the process to end, so that nothing more is created.
void cleanup_begin_step(HANDLE open_file);
void cleanup_end_step(void);
// Waits up to that long for a console event; once one has come, does not
// return (the handler ends the process). Leaves a step first.
void cleanup_wait_for_event(DWORD milliseconds);
// Fatal ends of the main thread then wait for a handler already at work.
void cleanup_hook_fatal_exits(void);
// The handler ends the process after a console event's cleanup; tests that
// call it directly turn that off.
extern bool cleanup_ends_process_on_event;
// True when a console control event reached the parent.
bool cleanup_event_received(void);
// The status a run that a console event reached ends with: the ended
// child's when it is known (a library child's 0 aside, see cleanup.cpp),
// else STATUS_CONTROL_C_EXIT.
DWORD cleanup_event_status(void);

// The windowed launcher's end of the session (session_window.cpp), built on
// the cleanup above, which knows nothing of it. The parent opens a hidden
// window for WM_QUERYENDSESSION / WM_ENDSESSION; in a console image, or
// where no window can be made, open does nothing and the other two just
// begin the step or wait. begin_step first dispatches what the window has
// been sent (open_file is the file the unpacking holds open, closed before
// a removal), then begins a cleanup step.
#define SESSION_WINDOW_CLASS L"MolberSessionWindow"
void session_window_open(void);
void session_window_begin_step(HANDLE open_file);
// Waits for the child's end, answering the window meanwhile.
void session_window_wait(HANDLE process);

// The launcher's work once the process is set up (main.cpp), called by the
// entry point (entry.cpp) with the program's arguments; its result is the
// exit status.
int launcher_main(int argc, wchar_t** argv);
