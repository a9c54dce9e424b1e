// Whole runs against the removal: what the application leaves, links out of
// the run directory, a copy of the program that outlives its run, killed
// parents and fatal ends whose directories a later run sweeps, and the
// names a sweep must leave alone.
#include "tests/launcher/launcher_test_util.h"
#include "tests/support/junction.h"

#include "common/molber_windows.h"

#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The run lock's own test: an open with no sharing fails while some
// process of the run holds the directory.
bool held_by_a_run(const std::wstring& dir)
{
    HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool wait_until_free(const std::wstring& dir, int ms)
{
    for (int waited = 0; waited < ms && held_by_a_run(dir); waited += 50)
        Sleep(50);
    return !held_by_a_run(dir);
}

std::vector<std::wstring> run_directories_in(const std::wstring& temp)
{
    std::vector<std::wstring> out;
    for (const auto& name : list_directory(temp)) {
        if (name.rfind(L"onefile_", 0) == 0)
            out.push_back(temp + L"\\" + name);
    }
    return out;
}


// A directory as an ended run would leave it, with a file inside.
std::wstring make_stale(const std::wstring& temp, const std::wstring& name)
{
    std::wstring dir = temp + L"\\" + name;
    EXPECT_TRUE(make_stale_run_directory(dir)) << narrow(dir);
    return dir;
}

// The probe started in the background, as a parent that the test can kill.
struct BackgroundRun {
    PROCESS_INFORMATION pi = {};
    BackgroundRun(const std::wstring& temp, const std::wstring& args)
    {
        EXPECT_TRUE(start_background_run(temp, quote_argument(fixture(L"probe")) + L" " + args, &pi));
    }
    ~BackgroundRun()
    {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

// A name that Win32 cannot delete by its path: the path's last dot goes
// before the system sees it. Made through the long form, which keeps it.
bool make_trailing_dot_file(const std::wstring& dir, const std::wstring& name)
{
    HANDLE h = CreateFileW((L"\\\\?\\" + dir + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return h != INVALID_HANDLE_VALUE;
}

double seconds_since(ULONGLONG start)
{
    return (double)(GetTickCount64() - start) / 1000.0;
}

} // namespace

TEST(Removal, FilesTheApplicationLeavesGoAndNothingOutsideIsTouched)
{
    std::wstring outside = make_scratch_dir(L"outside");
    write_file(outside + L"\\keep.txt", "must survive");
    PackedRun run = run_packed(fixture(L"probe"), {L"--make-tree", outside});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(list_directory(run.temp)[0]);
    EXPECT_EQ(read_file(outside + L"\\keep.txt"), "must survive");
    EXPECT_EQ(list_directory(outside).size(), 1u);
    std::vector<std::string> links = run.report.all("link");
    for (const char* kind : {"junction", "dirlink"}) {
        if (std::find(links.begin(), links.end(), kind) == links.end())
            printf("[ note     ] this system could not make a %s; the run was checked without it\n", kind);
    }
}

TEST(Removal, TheChildStartsWithoutTheShell)
{
    PackedRun run = run_packed(fixture(L"probe"), {L"--modules"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(run.report.get("shell32"), "0");
    EXPECT_EQ(run.report.get("user32"), "0");
    // Only the parent makes the directory's access list and sweeps.
    EXPECT_EQ(run.report.get("advapi32"), "0");
}

TEST(Removal, AnEntry500LevelsDeepUnpacksRunsAndGoes)
{
    PackedRun run = run_packed(fixture(L"deep"), {L"--list"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    std::wstring name;
    for (int i = 0; i < 500; i++)
        name += L"d\\";
    EXPECT_THAT(run.report.all("file"), ::testing::Contains(::testing::StartsWith(narrow(name) + "deep.bin:10:")));
    EXPECT_TRUE(list_directory(run.temp).empty());
}

TEST(RunLock, ACopyStartedByTheApplicationKeepsItsDirectoryUntilItEnds)
{
    std::wstring temp = make_scratch_dir(L"copy");
    std::wstring ready = make_scratch_dir(L"copy_ready") + L"\\copy.ready";
    ProcessResult first = run_packed_in(temp, fixture(L"probe"), {L"--start-copy", L"3000", ready}).result;
    ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
    ASSERT_TRUE(path_exists(ready)) << "the copy never ran";
    std::vector<std::wstring> left = run_directories_in(temp);
    ASSERT_EQ(left.size(), 1u) << "the run's directory stays while its copy runs";
    EXPECT_TRUE(path_exists(left[0] + L"\\probe_app.dll"));
    EXPECT_TRUE(path_exists(left[0] + L"\\probe_dep.dll"));
    ASSERT_TRUE(wait_until_free(left[0], 20000)) << "the copy did not end";
    ProcessResult next = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(next.exit_code, 0u) << next.err;
    EXPECT_TRUE(list_directory(temp).empty()) << "the next run sweeps the ended copy's directory";
}

TEST(RunLock, AKilledParentsDirectoryStaysWhileItsChildRunsThenIsSwept)
{
    std::wstring temp = make_scratch_dir(L"killed");
    std::wstring ready = make_scratch_dir(L"killed_ready") + L"\\app.ready";
    BackgroundRun killed(temp, L"--sleep 3000 --ready " + quote_argument(ready));
    ASSERT_TRUE(wait_for_path(ready, 20000)) << "the application never started";
    TerminateProcess(killed.pi.hProcess, 9);
    WaitForSingleObject(killed.pi.hProcess, 10000);
    std::vector<std::wstring> left = run_directories_in(temp);
    ASSERT_EQ(left.size(), 1u);

    ProcessResult during = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(during.exit_code, 0u) << during.err;
    EXPECT_EQ(run_directories_in(temp), left) << "a run made while the child runs leaves its directory alone";
    EXPECT_TRUE(path_exists(left[0] + L"\\probe_app.dll"));

    ASSERT_TRUE(wait_until_free(left[0], 20000)) << "the child did not end";
    ProcessResult after = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(after.exit_code, 0u) << after.err;
    EXPECT_TRUE(list_directory(temp).empty()) << "the run after the child's end sweeps it";
}

TEST(Sweep, AFatalEndsDirectoryGoesWithTheNextRun)
{
    std::wstring temp = make_scratch_dir(L"fatal");
    ProcessResult damaged = run_packed_in(temp, fixture(L"bad_checksum"), {}).result;
    EXPECT_EQ(damaged.exit_code, 2u);
    EXPECT_EQ(damaged.out, "Error, couldn't decode attached data.\n");
    std::vector<std::wstring> left = run_directories_in(temp);
    ASSERT_EQ(left.size(), 1u) << "a fatal end removes nothing";
    EXPECT_TRUE(path_exists(left[0] + L"\\probe_app.dll"));
    EXPECT_TRUE(path_exists(left[0] + L"\\data.bin")) << "the damage shows only at the frame's end";
    ProcessResult next = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(next.exit_code, 0u) << next.err;
    EXPECT_TRUE(list_directory(temp).empty());
}

TEST(Sweep, OnlyDirectoriesOfEndedRunsGo)
{
    std::wstring temp = make_scratch_dir(L"lookalikes");
    uint32_t ended = ended_process_id();
    EXPECT_NE(ended, 0u);
    std::wstring dead = std::to_wstring(ended);
    std::wstring alive = std::to_wstring(GetCurrentProcessId());
    std::wstring stale = make_stale(temp, L"onefile_" + dead + L"_123456_abcdefghij-");
    std::wstring survivors[] = {
        make_stale(temp, L"otherpre_" + dead + L"_123456_abcdefghij-"),
        make_stale(temp, L"onefile_" + dead + L"_12345_abcdefghij-"),
        make_stale(temp, L"onefile_" + dead + L"_123456_abcdefghij"),
        make_stale(temp, L"onefile_" + alive + L"_123456_abcdefghij-"),
        make_stale(temp, L"onefile_" + dead + L"_654321_heldopen000"),
    };
    std::wstring outside = make_scratch_dir(L"lookalike_target");
    write_file(outside + L"\\keep.txt", "must survive");
    bool junction = make_junction(temp + L"\\onefile_" + dead + L"_123456_aJunction00", outside);
    if (!junction)
        printf("[ note     ] this system could not make a junction; that look-alike was left out\n");
    std::wstring file = temp + L"\\onefile_" + dead + L"_123456_aFileNotDir";
    write_file(file, "a file with a matching name");
    HANDLE held = CreateFileW(survivors[4].c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    ProcessResult run = run_packed_in(temp, fixture(L"probe"), {}).result;
    CloseHandle(held);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_TRUE(run.out.find("dep=42") != std::string::npos);
    EXPECT_TRUE(run.err.empty()) << "the sweep is silent: " << run.err;
    EXPECT_FALSE(path_exists(stale)) << "the ended run's directory was not swept";
    for (const auto& dir : survivors)
        EXPECT_EQ(read_file(dir + L"\\sub\\left.bin"), "left by an ended run") << narrow(dir);
    EXPECT_EQ(read_file(file), "a file with a matching name");
    EXPECT_EQ(read_file(outside + L"\\keep.txt"), "must survive");
    EXPECT_EQ(list_directory(temp).size(), junction ? 7u : 6u);
}

// The system gives an ended parent's id to new processes. A live process
// with the id in a directory's name keeps it only when it started before
// the directory was made: one that started after is not the parent that
// made it. The first directory is made well before the process starts and
// then named after it (a rename keeps the creation time), the second once
// the process runs.
TEST(Sweep, AnIdThatALaterProcessTookKeepsNoDirectory)
{
    std::wstring temp = make_scratch_dir(L"reused_id");
    std::wstring earlier = make_stale(temp, L"made_before_the_process");
    Sleep(1500);
    BackgroundRun later(make_scratch_dir(L"reused_id_process"), L"--sleep 20000");
    ASSERT_NE(later.pi.hProcess, nullptr);
    std::wstring id = std::to_wstring(later.pi.dwProcessId);
    std::wstring swept = temp + L"\\onefile_" + id + L"_123456_madeBefore0";
    ASSERT_TRUE(MoveFileW(earlier.c_str(), swept.c_str()));
    std::wstring kept = make_stale(temp, L"onefile_" + id + L"_123456_madeAfter00");
    ProcessResult run = run_packed_in(temp, fixture(L"probe"), {}).result;
    TerminateProcess(later.pi.hProcess, 9);
    WaitForSingleObject(later.pi.hProcess, 10000);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_FALSE(path_exists(swept)) << "a process that started after the directory was made kept it";
    EXPECT_EQ(read_file(kept + L"\\sub\\left.bin"), "left by an ended run") << "the live parent's directory went";
}

// An ended run left four directories holding a name that no deletion by
// path can take, and an ordinary one. Each run's sweep removes up to four;
// only a directory that went counts, so two runs take all five.
TEST(Sweep, NamesThatNoPathCanDeleteGoAndTheSweepMovesOn)
{
    std::wstring temp = make_scratch_dir(L"trail");
    std::wstring dead = std::to_wstring(ended_process_id());
    std::vector<std::wstring> stale;
    for (const wchar_t* random : {L"trailDot000", L"trailDot001", L"trailDot002", L"trailDot003"}) {
        stale.push_back(make_stale(temp, L"onefile_" + dead + L"_123456_" + random));
        ASSERT_TRUE(make_trailing_dot_file(stale.back() + L"\\sub", L"trail."));
    }
    stale.push_back(make_stale(temp, L"onefile_" + dead + L"_123456_ordinary000"));
    write_file(stale.back() + L"\\big.bin", std::string(4 << 20, 'x'));

    ProcessResult first = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(first.exit_code, 0u) << first.err;
    EXPECT_LE(list_directory(temp).size(), 1u) << "four of the five go in one run";
    ProcessResult second = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(second.exit_code, 0u) << second.err;
    for (const auto& dir : stale)
        EXPECT_FALSE(path_exists(dir)) << narrow(dir);
}

// While the application runs, the test fills its run directory with names
// the run's removal meets at its end: names that no path can delete, or
// files that the test holds open without delete sharing until the run has
// ended. The first go; the second cannot, and the removal gives up on them
// within its bound of time.
TEST(Removal, TheRunsOwnRemovalTakesAnyNameAndIsBoundedInTime)
{
    enum { NAMES = 2000 };
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held open" : "trailing dots");
        std::wstring temp = make_scratch_dir(held ? L"bounded_held" : L"bounded_dots");
        std::wstring signals = make_scratch_dir(L"bounded_signals");
        std::wstring ready = signals + (held ? L"\\held.ready" : L"\\dots.ready");
        std::wstring go = signals + (held ? L"\\held.go" : L"\\dots.go");
        BackgroundRun run(temp, L"--ready " + quote_argument(ready) + L" --wait-for " + quote_argument(go));
        ASSERT_TRUE(wait_for_path(ready, 20000)) << "the application never started";
        std::vector<std::wstring> dirs = run_directories_in(temp);
        ASSERT_EQ(dirs.size(), 1u);
        std::wstring names = dirs[0] + L"\\names";
        ASSERT_TRUE(CreateDirectoryW(names.c_str(), nullptr));
        std::vector<HANDLE> handles;
        for (int i = 0; i < NAMES; i++) {
            std::wstring name = L"n" + std::to_wstring(i) + (held ? L".bin" : L".");
            if (!held) {
                ASSERT_TRUE(make_trailing_dot_file(names, name));
                continue;
            }
            HANDLE h = CreateFileW((names + L"\\" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            handles.push_back(h);
        }
        ULONGLONG start = GetTickCount64();
        write_file(go, "go");
        ASSERT_EQ(WaitForSingleObject(run.pi.hProcess, 60000), WAIT_OBJECT_0);
        double ended = seconds_since(start);
        DWORD code = 1;
        GetExitCodeProcess(run.pi.hProcess, &code);
        for (HANDLE h : handles)
            CloseHandle(h);
        EXPECT_EQ(code, 0u);
        printf("[ note     ] %s: the run ended %.2f s after the application was let go\n",
               held ? "held open" : "trailing dots", ended);
        // One pass deletes 2,000 names in about 2 s under Wine here, more on
        // a loaded machine, so the deletable names are judged by what is left;
        // the passes over held files stop 2 s after the first.
        EXPECT_LT(ended, held ? 6.0 : 30.0);
        if (held) {
            EXPECT_EQ(list_directory(names).size(), (size_t)NAMES) << "the held files stay";
            EXPECT_FALSE(path_exists(dirs[0] + L"\\probe_app.dll")) << "the rest went";
        } else {
            EXPECT_FALSE(path_exists(dirs[0])) << "names that no path can delete go through their handles";
        }
    }
}

// A stale directory that a file held open keeps: the sweep's removal runs
// to its end, leaves it, and marks it. The sweeps of the next hour pass it
// by, though the file is free again; one after that takes it.
TEST(Sweep, ADirectoryItCouldNotRemoveIsPassedByForAnHour)
{
    std::wstring temp = make_scratch_dir(L"stuck");
    std::wstring stuck = make_stale(temp, L"onefile_" + std::to_wstring(ended_process_id()) + L"_123456_stuckDir000");
    HANDLE held = CreateFileW((stuck + L"\\sub\\left.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ProcessResult first = run_packed_in(temp, fixture(L"probe"), {}).result;
    CloseHandle(held);
    EXPECT_EQ(first.exit_code, 0u) << first.err;
    ASSERT_EQ(read_file(stuck + L"\\sub\\left.bin"), "left by an ended run");
    std::wstring marker = stuck + L"\\molber-sweep-failed";
    ASSERT_TRUE(path_exists(marker));

    ProcessResult second = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(second.exit_code, 0u) << second.err;
    EXPECT_TRUE(path_exists(stuck + L"\\sub\\left.bin")) << "passed by within the hour";

    HANDLE h = CreateFileW(marker.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER earlier = {{now.dwLowDateTime, now.dwHighDateTime}};
    earlier.QuadPart -= 2ull * 36000000000ull;
    FILETIME two_hours_ago = {earlier.LowPart, earlier.HighPart};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &two_hours_ago));
    CloseHandle(h);
    ProcessResult third = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(third.exit_code, 0u) << third.err;
    EXPECT_FALSE(path_exists(stuck)) << "taken again once the hour is over";
}

// Another user can make a directory of the run directories' shape in a
// folder both may write; it is not the sweep's to take.
TEST(Sweep, ADirectoryOwnedBySomeoneElseStays)
{
    std::wstring temp = make_scratch_dir(L"owner");
    std::wstring foreign = make_stale(temp, L"onefile_" + std::to_wstring(ended_process_id()) + L"_123456_otherOwner0");
    unsigned char sid_storage[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid_storage;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid_storage, &sid_size));
    DWORD set = SetNamedSecurityInfoW(&foreign[0], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid_storage, nullptr,
                                      nullptr, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool changed = set == ERROR_SUCCESS &&
                   GetNamedSecurityInfoW(foreign.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &sd) == ERROR_SUCCESS &&
                   EqualSid(owner, sid_storage);
    if (sd != nullptr)
        LocalFree(sd);
    if (!changed)
        GTEST_SKIP() << "this system does not let the test give the directory another owner (" << set << ")";
    ProcessResult run = run_packed_in(temp, fixture(L"probe"), {}).result;
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(read_file(foreign + L"\\sub\\left.bin"), "left by an ended run");
}
