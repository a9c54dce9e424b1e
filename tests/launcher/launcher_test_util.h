// Shared helpers of the launcher's Windows tests: the fixtures, runs with a
// TEMP of their own (waited for, or started in the background), the
// directories ended runs leave, and the probe application's report.
#pragma once
#include "tests/support/test_process.h"

#include "common/molber_windows.h"

#include <ctype.h>
#include <wchar.h>
#include <map>
#include <string>
#include <vector>

// ASCII lower case, for paths that the system may report in another case.
inline std::string lower(std::string s)
{
    for (auto& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

inline std::wstring fixture(const std::wstring& name)
{
    return test_bin_dir() + L"\\tests\\launcher\\fixtures\\" + name + L".exe";
}

// The probe's report: key=value lines; repeated keys keep every value.
struct Report {
    std::multimap<std::string, std::string> values;
    std::string get(const std::string& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::string("(missing)") : it->second;
    }
    std::vector<std::string> all(const std::string& key) const
    {
        std::vector<std::string> out;
        auto range = values.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
        return out;
    }
};

inline Report parse_report(const std::string& out)
{
    Report r;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
        pos = end + 1;
    }
    return r;
}

inline std::string hex_of(const std::wstring& text)
{
    std::string out;
    char unit[8];
    for (wchar_t c : text) {
        snprintf(unit, sizeof unit, "%04x", (unsigned)c);
        out += unit;
    }
    return out;
}

// The image identity a parent publishes for its run: volume serial and file
// id of the file at path, as "SSSSSSSS-FFFFFFFFFFFFFFFF"; empty when unread.
inline std::wstring image_id_text(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info = {};
    bool read = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!read)
        return L"";
    wchar_t text[32];
    swprintf(text, 32, L"%08lX-%08lX%08lX", (unsigned long)info.dwVolumeSerialNumber,
             (unsigned long)info.nFileIndexHigh, (unsigned long)info.nFileIndexLow);
    return text;
}

// Runs a packed exe with TEMP and TMP on the given directory.
struct PackedRun {
    std::wstring temp;
    ProcessResult result;
    Report report;
};

inline PackedRun run_packed_in(const std::wstring& temp, const std::wstring& exe,
                               const std::vector<std::wstring>& args, std::vector<EnvChange> env = {},
                               const wchar_t* cwd = nullptr, const std::wstring& typed_argv0 = L"")
{
    PackedRun run;
    run.temp = temp;
    env.push_back({L"TEMP", run.temp});
    env.push_back({L"TMP", run.temp});
    std::wstring line = quote_argument(typed_argv0.empty() ? exe : typed_argv0);
    for (const auto& a : args)
        line += L" " + quote_argument(a);
    ProcessOptions options;
    options.env = env;
    options.current_directory = cwd;
    // As a shell does: the exe is found by its path, the line says what was typed.
    options.application = exe;
    run.result = run_process(line, options);
    run.report = parse_report(run.result.out);
    return run;
}

// The same on a fresh TEMP of its own.
inline PackedRun run_packed(const std::wstring& exe, const std::vector<std::wstring>& args,
                            std::vector<EnvChange> env = {}, const wchar_t* cwd = nullptr,
                            const std::wstring& typed_argv0 = L"")
{
    return run_packed_in(make_scratch_dir(L"temp"), exe, args, std::move(env), cwd, typed_argv0);
}

// Starts command_line in the background with TEMP and TMP on temp: set in
// this process's environment, which the start passes on, and left so. The
// standard output and error go to output (inheritable), or to NUL when
// output is null. False when the start failed.
inline bool start_background_run(const std::wstring& temp, std::wstring command_line, PROCESS_INFORMATION* pi,
                                 HANDLE output = nullptr)
{
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    HANDLE nul = nullptr;
    if (output == nullptr) {
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        output = nul;
    }
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = output;
    bool started = create_process_retrying(nullptr, command_line.data(), true, 0, nullptr, nullptr, &si, pi);
    if (nul != nullptr)
        CloseHandle(nul);
    return started;
}

// A directory as an ended run leaves it, with a file inside; false when the
// directory itself could not be made.
inline bool make_stale_run_directory(const std::wstring& dir)
{
    bool made = CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
    write_file(dir + L"\\sub\\left.bin", "left by an ended run");
    return made;
}
