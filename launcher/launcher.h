// The launcher's process-wide run state and the operations its parts share.
#pragma once
#include "common/molber_windows.h"
#include "common/wide.h"
#include "image_config/entry_record.h"

#include <stdint.h>

#include <atomic>

// The per-run directory: expanded from run_directory_template(), then in
// full form.
// Final before the console handler is registered.
extern wchar_t target_directory[WIDE_PATH_CAPACITY];
// The first entry's full path: the application library, or the program.
extern wchar_t main_module_path[WIDE_PATH_CAPACITY];
// Set once, when the parent has made the target directory: from then on the
// cleanup removes it. Read by the console handler's thread.
extern std::atomic<bool> cleanup_armed;

// The template of the run directory: the image's own when the packer stored
// one, otherwise TARGET_DIR_SPEC (run_directory.cpp). Main thread only.
const wchar_t* run_directory_template(void);
// Replaces the template for the rest of the run: the sweep takes its names
// from it (run_directory.cpp).
void run_directory_use_template(const wchar_t* spec);
// target_directory from the active template, in full form; a template that
// cannot be expanded aborts with its message.
void run_directory_expand(void);
// The cached mode's place (the folder of the <key> directories) as the
// packer stored it; null when the image is not in the cached mode.
const wchar_t* run_directory_cache_place(void);

// The cached mode (cache.cpp). Parent: leaves target_directory naming a
// checked cache that this process holds, or a fresh per-run directory,
// unpacked and armed, when the cache cannot be used; the payload is closed.
void cache_prepare_parent(void);
// After a population, while the child starts: removes the directories of
// other versions that no run holds. Does nothing otherwise.
void cache_remove_old_versions(void);

// One of the image's RT_RCDATA resources (image_resource.cpp): false when
// the image has none of that name; *data is null when it could not be
// loaded.
bool image_rcdata(const wchar_t* name, const uint8_t** data, size_t* size);

// The entry's kind and fixed arguments, read from the image once
// (entry_kind.cpp); a damaged configuration is fatal. Main thread only.
const EntryConfig* entry_config(void);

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
void launcher_publish_run_directory(void);
// The child's run directory: the one its parent made (a fatal end without).
void take_run_directory(void);
int enter_application(void);

// Start-up and unpacking (unpack.cpp).
void to_full_path(void);
bool create_directory_cached(const wchar_t* path);
bool create_containing_directories(const wchar_t* path);
void create_target_directory(void);
// The access rights the target directory is made with: the user alone.
void target_directory_security(SECURITY_ATTRIBUTES* sa);
// The SID of the user the process runs as; read once (a failure is fatal).
PSID run_user_sid(void);
// Parent: writes every entry. Child: returns at the first entry with
// main_module_path set, having read nothing but its name. True when every
// entry was written; false only with unpack_failure_returns set.
bool unpack_payload(bool is_child);
// The per-run unpacking of a parent: makes target_directory, takes the run
// lock, arms the cleanup and writes every entry, the payload then closed.
void unpack_into_new_run_directory(void);
// main_module_path from the first entry's name, in the run directory as it
// stands now: the cached mode's parent may have read no entry (the cache
// was ready), or written them into a directory renamed into place since.
void find_program_in_run_directory(void);
// A directory the run made itself, so that the walk upwards stops there.
void unpack_remember_directory(const wchar_t* path);
// Set by the cached mode while it populates: each entry written is added
// to the record, and a file that cannot be written makes unpack_payload
// return false instead of ending the run. Main thread only.
struct CacheRecordWriter;
extern CacheRecordWriter* unpack_record;
extern bool unpack_failure_returns;

// Child launch and supervision (child_launch.cpp).
uint32_t launch_child_and_wait(void);
const wchar_t* build_child_command_line(void);
// The packed program's line: its path, the fixed arguments with {RUN_DIR}
// expanded, then the parent's arguments as they came.
const wchar_t* build_program_command_line(void);
// A copy of the packed executable that the program started again, with the
// run's environment: it starts the program from the live run directory,
// waits for it and gives its exit status. It removes nothing.
uint32_t run_program_in_live_run(void);

// Cleanup and console events (cleanup.cpp).
void register_console_control_handler(void);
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
