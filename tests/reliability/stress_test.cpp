// Stress under Wine: many runs of the packed probe at once and in a row.
// Every exit code must come through, every run must use a directory of its
// own and remove it, and nothing may pile up: files in TEMP, handles or
// processes.
#include "common/molber_windows.h"
#include "tests/launcher/launcher_test_util.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>
#include <stdlib.h>
#include <string.h>

namespace {

// The CI sizes; MOLBER_STRESS_CONCURRENT and MOLBER_STRESS_RUNS ask for other
// counts, MOLBER_STRESS_LONG=1 for the long version.
unsigned stress_setting(const char* name, unsigned ci_value)
{
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? (unsigned)atoi(text) : ci_value;
}

bool stress_long(void)
{
    const char* text = getenv("MOLBER_STRESS_LONG");
    return text != nullptr && strcmp(text, "1") == 0;
}

struct StartedRun {
    PROCESS_INFORMATION pi = {};
    std::wstring out_file;
};

// Starts the probe with TEMP and TMP set and its output in out_file. The
// output handle is made inheritable only for this one start and closed
// right after, so that no later run inherits it.
StartedRun start_probe(const std::wstring& temp, const std::wstring& out_file, const std::wstring& args)
{
    StartedRun run;
    run.out_file = out_file;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << narrow(out_file);
    std::wstring env;
    for (const wchar_t* p = GetEnvironmentStringsW(); *p != 0; p += wcslen(p) + 1) {
        if (_wcsnicmp(p, L"TEMP=", 5) != 0 && _wcsnicmp(p, L"TMP=", 4) != 0)
            env.append(p).push_back(0);
    }
    env += L"TEMP=" + temp + L'\0' + L"TMP=" + temp + L'\0' + L'\0';
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    std::wstring line = quote_argument(fixture(L"probe")) + L" " + args;
    BOOL ok = create_process_retrying(fixture(L"probe").c_str(), line.data(), true, CREATE_UNICODE_ENVIRONMENT,
                                      env.data(), nullptr, &si, &run.pi);
    DWORD error = GetLastError();
    CloseHandle(out);
    EXPECT_TRUE(ok) << "CreateProcessW failed: " << error;
    if (ok)
        CloseHandle(run.pi.hThread);
    return run;
}

uint32_t finish_probe(StartedRun& run)
{
    WaitForSingleObject(run.pi.hProcess, 120000);
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(run.pi.hProcess, &code);
    CloseHandle(run.pi.hProcess);
    return code;
}

// Wine answers GetProcessHandleCount with 0, so handles are counted by
// duplicating every handle value a process could hold (multiples of 4):
// those that duplicate are open.
DWORD handle_count(HANDLE process)
{
    DWORD count = 0;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, (HANDLE)value, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            CloseHandle(copy);
            count++;
        }
    }
    return count;
}

// The processes that descend from this one: the launchers it started and
// their children. The whole prefix is no measure, since other tests run in
// it at the same time.
size_t descendant_count(void)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    std::vector<std::pair<DWORD, DWORD>> links;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    CloseHandle(snapshot);
    std::set<DWORD> family = {GetCurrentProcessId()};
    for (size_t before = 0; before != family.size();) {
        before = family.size();
        for (const auto& link : links) {
            if (family.count(link.second) != 0)
                family.insert(link.first);
        }
    }
    return family.size() - 1;
}

// The probe's library path, less the file name: the run's target directory.
std::string library_directory(const std::string& out)
{
    std::string library = parse_report(out).get("library");
    size_t slash = library.find_last_of('\\');
    return slash == std::string::npos ? library : library.substr(0, slash);
}

} // namespace


TEST(Stress, ConcurrentRunsEachGetTheirOwnDirectoryAndExitCode)
{
    unsigned count = stress_setting("MOLBER_STRESS_CONCURRENT", stress_long() ? 64 : 32);
    std::wstring temp = make_scratch_dir(L"stress_temp");
    std::wstring outs = make_scratch_dir(L"stress_out");
    // Directories of ended runs, which the runs sweep while they run, and
    // entries of others, which they must not touch.
    uint32_t ended = ended_process_id();
    EXPECT_NE(ended, 0u);
    std::wstring dead = std::to_wstring(ended);
    const unsigned stale_count = 12;
    for (unsigned i = 0; i < stale_count; i++) {
        wchar_t random[16];
        swprintf(random, 16, L"stale%06u", i);
        make_stale_run_directory(temp + L"\\onefile_" + dead + L"_123456_" + random);
    }
    CreateDirectoryW((temp + L"\\unrelated").c_str(), nullptr);
    write_file(temp + L"\\unrelated\\keep.txt", "not a run's");
    write_file(temp + L"\\onefile_notes.txt", "not a run's");
    std::vector<StartedRun> runs;
    for (unsigned i = 0; i < count; i++) {
        // Codes above 255 and with the top bit set, so that cutting shows.
        uint32_t code = 0x80000000u + i * 257;
        runs.push_back(start_probe(temp, outs + L"\\" + std::to_wstring(i) + L".txt",
                                   L"--exit " + std::to_wstring(code)));
    }
    std::set<std::string> directories;
    for (unsigned i = 0; i < count; i++) {
        uint32_t code = finish_probe(runs[i]);
        EXPECT_EQ(code, 0x80000000u + i * 257) << "run " << i;
        std::string out = read_file(runs[i].out_file);
        EXPECT_EQ(parse_report(out).get("dep"), "42") << "run " << i;
        directories.insert(library_directory(out));
    }
    EXPECT_EQ(directories.size(), count) << "runs shared a target directory";
    for (const auto& d : directories)
        EXPECT_EQ(d.rfind(narrow(temp) + "\\onefile_", 0), 0u) << d;
    std::vector<std::wstring> left = list_directory(temp);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{L"onefile_notes.txt", L"unrelated"}))
        << left.size() << " entries left in TEMP";
    EXPECT_EQ(read_file(temp + L"\\unrelated\\keep.txt"), "not a run's");
}

TEST(Stress, RunsInARowLeaveNothingBehindAndUseNoMoreHandles)
{
    // A run takes about 0.3 s under Wine: 100 in CI, 300 in the long version.
    unsigned count = stress_setting("MOLBER_STRESS_RUNS", stress_long() ? 300 : 100);
    const unsigned warm_up = 10;
    std::wstring temp = make_scratch_dir(L"row_temp");
    std::wstring out_dir = make_scratch_dir(L"row_out");
    std::wstring out = out_dir + L"\\run.txt";
    DWORD handles_early = 0;
    std::vector<DWORD> parent_handles;
    for (unsigned i = 0; i < count; i++) {
        // Now and then the parent's own handle count, read while its child
        // runs. The child waits for the go file, made once both counts are
        // taken: the handle count alone makes thousands of server calls,
        // which on a loaded machine outlast any fixed sleep.
        bool sample = i % 25 == 5;
        std::wstring ready = out_dir + L"\\ready_" + std::to_wstring(i);
        std::wstring go = out_dir + L"\\go_" + std::to_wstring(i);
        std::wstring args = L"--ready " + quote_argument(ready) + L" --wait-for " + quote_argument(go);
        StartedRun run = start_probe(temp, out, sample ? args : L"--exit 7");
        if (sample) {
            EXPECT_TRUE(wait_for_path(ready, 30000)) << "run " << i << ": the application never started";
            parent_handles.push_back(handle_count(run.pi.hProcess));
            // The count must see a live run, or its zero at the end says nothing.
            EXPECT_GE(descendant_count(), 2u) << "the launcher and its child while the child runs";
            write_file(go, "");
        }
        ASSERT_EQ(finish_probe(run), sample ? 0u : 7u) << "run " << i << ": " << read_file(out);
        ASSERT_TRUE(list_directory(temp).empty()) << "run " << i << " left its directory";
        if (i + 1 == warm_up) {
            handles_early = handle_count(GetCurrentProcess());
        }
    }
    DWORD handles_late = handle_count(GetCurrentProcess());
    size_t processes_late = descendant_count();
    printf("[ stress   ] %u runs: harness handles %lu after %u runs, %lu at the end; %zu processes left\n", count,
           (unsigned long)handles_early, warm_up, (unsigned long)handles_late, processes_late);
    for (DWORD n : parent_handles)
        printf("[ stress   ] launcher parent's handle count while its child runs: %lu\n", (unsigned long)n);
    EXPECT_LE(handles_late, handles_early + 2) << "the harness's handle count grew with the runs";
    EXPECT_EQ(processes_late, 0u) << "processes stayed behind";
    if (parent_handles.size() > 1) {
        for (DWORD n : parent_handles)
            EXPECT_LE(n, parent_handles.front() + 2) << "a later parent holds more handles";
    }
}
