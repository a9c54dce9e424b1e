// Helpers for the tests that run under Wine: running a program with its own
// environment and capturing its output and full 32-bit exit code, fresh
// temporary directories, files and paths of the build tree.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Output with CR LF line ends turned into LF.
struct ProcessResult {
    uint32_t exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// One variable to set (value present) or remove (remove = true).
struct EnvChange {
    std::wstring name;
    std::wstring value;
    bool remove = false;
};

struct ProcessOptions {
    std::vector<EnvChange> env;
    const wchar_t* current_directory = nullptr;
    uint32_t timeout_ms = 60000;
    // The application name passed to CreateProcessW (default: none, the
    // command line's first element is searched as usual).
    std::wstring application;
};

ProcessResult run_process(const std::wstring& command_line, const ProcessOptions& options = {});

// CreateProcessW, tried again while Wine reports ERROR_INTERNAL_ERROR: under
// a heavy load of processes starting at once it sometimes fails a start that
// succeeds a moment later. Any other failure is returned at once.
int create_process_retrying(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                            unsigned flags, void* environment, const wchar_t* current_directory,
                            void* startup_info, void* process_information);
// The id of a process that has ended (a cmd.exe that exited at once): an
// id that no live process has, for the role and sweep tests. 0 when the
// start failed.
uint32_t ended_process_id();

// Quotes one argument the way the C runtime's parser reads it back.
std::wstring quote_argument(const std::wstring& arg);

// The Windows tree's build directory, as a Windows path (from MOLBER_TEST_BIN).
std::wstring test_bin_dir();
// A fresh empty directory under the test's own scratch area, named after tag.
std::wstring make_scratch_dir(const std::wstring& tag);
void remove_tree(const std::wstring& path);
bool path_exists(const std::wstring& path);
// Whether path exists within milliseconds; polled every 2 ms, so that a test
// acting on a file's appearance acts at once.
bool wait_for_path(const std::wstring& path, uint32_t milliseconds);
bool is_directory(const std::wstring& path);
std::string read_file(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& data);
// Cuts or extends an existing file to size bytes, in place.
void set_file_size(const std::wstring& path, long long size);
// Names of the entries directly in a directory (not . or ..).
std::vector<std::wstring> list_directory(const std::wstring& path);

std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);
