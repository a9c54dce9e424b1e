// Whole runs of a packed program entry: the program started as it is from
// the run directory, its line and variables, its exit status, the run lock
// it holds, and the packed executable started again by the program.
#include "tests/launcher/launcher_test_util.h"

#include "common/molber_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

bool held_by_a_run(const std::wstring& dir)
{
    HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

std::string directory_of(const std::string& path)
{
    return path.substr(0, path.find_last_of('\\'));
}

// Every value of key in a run's output, for the reports of nested runs.
std::vector<std::string> values(const PackedRun& run, const std::string& key)
{
    return run.report.all(key);
}

} // namespace

TEST(ProgramEntry, TheProgramRunsFromTheRunDirectoryWithTheFixedArgumentsFirst)
{
    const std::vector<std::wstring> user = {L"a b", L"", L"q\"x", L"\u00e9\U0001F600", L"*.exe"};
    std::vector<std::wstring> args = user;
    for (const wchar_t* name : {L"MOLBER_RUN_DIRECTORY", L"MOLBER_ONEFILE_CHILD_OF"}) {
        args.push_back(L"--env");
        args.push_back(name);
    }
    PackedRun run = run_packed(fixture(L"program_fixed"), args);
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    std::string program = run.report.get("arg[0]");
    std::string dir = directory_of(directory_of(program));
    EXPECT_THAT(lower(dir), StartsWith(lower(narrow(run.temp)) + "\\onefile_"));
    EXPECT_EQ(program, dir + "\\bin\\probe exe.exe") << "the program's full path in the run directory";
    EXPECT_EQ(run.report.get("library"), program);
    const std::vector<std::string> fixed = {"--fixed", dir + "\\fixed dir", "", "\xc3\xa9t\xc3\xa9", "q\"uote\\"};
    for (size_t i = 0; i < fixed.size(); i++)
        EXPECT_EQ(run.report.get("arg[" + std::to_string(i + 1) + "]"), fixed[i]) << i;
    for (size_t i = 0; i < user.size(); i++)
        EXPECT_EQ(run.report.get("hex[" + std::to_string(i + 1 + fixed.size()) + "]"), hex_of(user[i])) << i;
    EXPECT_EQ(run.report.get("argc"), std::to_string(1 + fixed.size() + args.size()));
    // Its DLL beside it comes from its own folder in the run directory.
    EXPECT_EQ(run.report.get("dep"), "42");
    EXPECT_THAT(run.report.all("env"), ::testing::ElementsAre("MOLBER_RUN_DIRECTORY=" + dir,
                                                               "MOLBER_ONEFILE_CHILD_OF=(none)"));
    EXPECT_EQ(lower(run.report.get("argv0")), lower(narrow(fixture(L"program_fixed"))));
    EXPECT_TRUE(run.result.err.empty()) << run.result.err;
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

TEST(ProgramEntry, ExitStatusPassesThroughWhole)
{
    for (uint32_t code : {0u, 3u, 256u, 0x80000000u, 0xC0000005u, 0xFFFFFFFFu}) {
        PackedRun run = run_packed(fixture(L"program"), {L"--exit", std::to_wstring(code)});
        EXPECT_EQ(run.result.exit_code, code);
        EXPECT_TRUE(list_directory(run.temp).empty());
    }
}

TEST(ProgramEntry, TheRunDirectoryVariableReachesALibraryToo)
{
    PackedRun run = run_packed(fixture(L"probe"), {L"--env", L"MOLBER_RUN_DIRECTORY"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(run.report.get("env"), "MOLBER_RUN_DIRECTORY=" + directory_of(run.report.get("library")));
}

TEST(ProgramEntry, AnUnknownEntryKindIsRefusedBeforeAnythingIsMade)
{
    PackedRun run = run_packed(fixture(L"program_unknown_kind"), {});
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(run.result.out, "Error, couldn't read the entry's configuration.\n");
    EXPECT_TRUE(list_directory(run.temp).empty());
}

// The program starts its own packed executable again with the run's
// environment: that copy starts the program from the live run directory,
// and the chain ends where the program stops asking.
TEST(ProgramEntry, ThePackedExecutableStartedAgainRunsTheProgramInTheLiveRun)
{
    std::wstring exe = fixture(L"program");
    std::wstring inner = quote_argument(exe) + L" " + quote_argument(L"--exit 5");
    PackedRun run = run_packed(exe, {L"--run", exe, L"--run " + inner + L" --exit 6"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_THAT(values(run, "ran"), ::testing::ElementsAre("00000005", "00000006"));
    std::vector<std::string> programs = values(run, "library");
    ASSERT_EQ(programs.size(), 3u) << run.result.out;
    EXPECT_EQ(programs[1], programs[0]) << "one run directory for the whole chain";
    EXPECT_EQ(programs[2], programs[0]);
    EXPECT_THAT(run.result.out + run.result.err, Not(HasSubstr("Error")));
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

// A packed executable of another image, started by the program, is a parent
// of a run of its own: the program took no child's mark along.
TEST(ProgramEntry, AnotherPackedExecutableStartedByTheProgramRunsOnItsOwn)
{
    PackedRun run = run_packed(fixture(L"program"), {L"--run", fixture(L"probe"), L"--exit 4"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_THAT(values(run, "ran"), ::testing::ElementsAre("00000004"));
    std::vector<std::string> entries = values(run, "library");
    ASSERT_EQ(entries.size(), 2u) << run.result.out;
    EXPECT_NE(directory_of(entries[1]), directory_of(entries[0]));
    EXPECT_THAT(entries[1], ::testing::EndsWith("\\probe_app.dll"));
    EXPECT_TRUE(list_directory(run.temp).empty());
}

// The program holds the run directory through the handle it inherited: a
// killed parent's directory stays while it runs, and the run after its end
// sweeps it.
TEST(ProgramEntry, AKilledParentsDirectoryStaysWhileTheProgramRunsThenIsSwept)
{
    std::wstring temp = make_scratch_dir(L"program_killed");
    std::wstring ready = make_scratch_dir(L"program_killed_ready") + L"\\app.ready";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(start_background_run(
        temp, quote_argument(fixture(L"program")) + L" --sleep 3000 --ready " + quote_argument(ready), &pi));
    ASSERT_TRUE(wait_for_path(ready, 20000)) << "the program never started";
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::vector<std::wstring> left = list_directory(temp);
    ASSERT_EQ(left.size(), 1u);
    std::wstring dir = temp + L"\\" + left[0];
    EXPECT_TRUE(held_by_a_run(dir));

    ProcessResult during = run_packed_in(temp, fixture(L"program"), {}).result;
    EXPECT_EQ(during.exit_code, 0u) << during.err;
    EXPECT_TRUE(path_exists(dir + L"\\probe_exe.exe")) << "a run made while the program runs leaves it alone";

    for (int waited = 0; waited < 20000 && held_by_a_run(dir); waited += 50)
        Sleep(50);
    ASSERT_FALSE(held_by_a_run(dir)) << "the program did not end";
    ProcessResult after = run_packed_in(temp, fixture(L"program"), {}).result;
    EXPECT_EQ(after.exit_code, 0u) << after.err;
    EXPECT_TRUE(list_directory(temp).empty()) << "the run after the program's end sweeps it";
}

TEST(ProgramEntry, TheWindowedStubRunsAProgramAndGivesItsStatus)
{
    PackedRun run = run_packed(fixture(L"program_windowed"), {L"--exit", L"0x1234"});
    EXPECT_EQ(run.result.exit_code, 0x1234u) << run.result.out << run.result.err;
    EXPECT_EQ(run.report.get("dep"), "42");
    EXPECT_TRUE(list_directory(run.temp).empty());
}

// In the cached mode the parent that finds the cache ready reads no entry,
// and the one that fills it writes into a directory renamed into place: the
// program starts from the cache either way, and once more from the copy
// that it starts itself.
TEST(ProgramEntry, TheCachedModeStartsTheProgramFromTheCache)
{
    std::wstring profile = make_scratch_dir(L"program_cache");
    std::wstring local = profile + L"\\AppData\\Local";
    CreateDirectoryW((profile + L"\\AppData").c_str(), nullptr);
    CreateDirectoryW(local.c_str(), nullptr);
    std::vector<EnvChange> env = {{L"USERPROFILE", profile}, {L"LOCALAPPDATA", local}};
    std::string place = lower(narrow(local + L"\\Molber\\cached_program\\"));
    for (const char* run_kind : {"filling", "ready"}) {
        PackedRun run = run_packed(fixture(L"cached_program"), {L"--exit", L"7"}, env);
        EXPECT_EQ(run.result.exit_code, 7u) << run_kind << run.result.out << run.result.err;
        EXPECT_THAT(lower(run.report.get("arg[0]")), StartsWith(place)) << run_kind;
        EXPECT_THAT(run.report.get("arg[0]"), ::testing::EndsWith("\\probe_exe.exe")) << run_kind;
        EXPECT_EQ(run.report.get("dep"), "42") << run_kind;
        EXPECT_TRUE(list_directory(run.temp).empty()) << run_kind;
    }
    std::wstring exe = fixture(L"cached_program");
    PackedRun again = run_packed(exe, {L"--run", exe, L"--exit 5"}, env);
    EXPECT_EQ(again.result.exit_code, 0u) << again.result.out << again.result.err;
    EXPECT_THAT(values(again, "ran"), ::testing::ElementsAre("00000005"));
}
