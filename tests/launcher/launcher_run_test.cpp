// Whole runs of packed executables: arguments, exit codes, the variables the
// application sees, the unpacked files, the role decision and the failures.
#include "tests/launcher/launcher_test_util.h"

#include "common/molber_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::wstring short_form(const std::wstring& path)
{
    wchar_t buf[4096];
    DWORD n = GetShortPathNameW(path.c_str(), buf, 4096);
    return n == 0 || n >= 4096 ? path : std::wstring(buf);
}

std::wstring directory_of(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

// The bytes make_payload.py generates for NAME:SIZE entries.
std::string pattern(const std::wstring& name, size_t size)
{
    unsigned seed = 0;
    for (wchar_t c : name)
        seed += (c & 0xFF) + (c >> 8);
    seed %= 251;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((seed + i * 7) % 251);
    return data;
}

std::string fnv_line(const std::wstring& name, const std::string& data)
{
    unsigned long long h = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char tail[64];
    snprintf(tail, sizeof tail, ":%zu:%016llx", data.size(), h);
    return narrow(name) + tail;
}

// The one target directory a run left in its TEMP, or empty.
std::wstring only_target_in(const std::wstring& temp)
{
    auto names = list_directory(temp);
    if (names.size() != 1 || names[0].rfind(L"onefile_", 0) != 0)
        return L"";
    return temp + L"\\" + names[0];
}

} // namespace

TEST(LauncherRun, ApplicationReceivesArgumentsAndTheRunDirectoryGoes)
{
    PackedRun run = run_packed(fixture(L"probe"), {L"a", L"b c", L"", L"*.exe"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(run.report.get("argc"), "5");
    EXPECT_EQ(lower(run.report.get("arg[0]")), lower(narrow(fixture(L"probe"))));
    EXPECT_EQ(run.report.get("arg[1]"), "a");
    EXPECT_EQ(run.report.get("arg[2]"), "b c");
    EXPECT_EQ(run.report.get("hex[3]"), "");
    EXPECT_EQ(run.report.get("arg[4]"), "*.exe") << "no wildcard expansion";
    EXPECT_EQ(run.report.get("dep"), "42");
    std::string library = run.report.get("library");
    EXPECT_THAT(lower(library), StartsWith(lower(narrow(run.temp)) + "\\onefile_"));
    EXPECT_THAT(library, ::testing::EndsWith("\\probe_app.dll"));
    EXPECT_TRUE(run.result.err.empty()) << run.result.err;
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

// A TEMP whose last levels are missing: the walk goes outwards past the
// target directory, asks for the profile folder then, and makes them.
TEST(LauncherRun, MissingTempLevelsAreMadeOnTheWayOut)
{
    std::wstring base = make_scratch_dir(L"missing-temp");
    std::wstring temp = base + L"\\one\\two";
    std::wstring exe = fixture(L"probe");
    ProcessResult result = run_packed_in(temp, exe, {}).result;
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_TRUE(is_directory(temp));
    EXPECT_TRUE(list_directory(temp).empty()) << "the run directory was left behind";
}

TEST(LauncherRun, ExitCodesPassThroughUnchanged)
{
    for (uint32_t code : {0u, 3u, 255u, 256u, 0x7FFFFFFFu, 0x80000000u, 0xC0000005u, 0xFFFFFFFFu}) {
        PackedRun run = run_packed(fixture(L"probe"), {L"--exit", std::to_wstring(code)});
        EXPECT_EQ(run.result.exit_code, code);
        EXPECT_TRUE(list_directory(run.temp).empty());
    }
}

// What the start-up of a process leaves for its code: the x87 unit's
// precision, the default file mode, a fault reaching the handler that
// signal() set, an uncaught C++ exception ending in std::terminate. The
// library, run in the launcher's process, finds what the same code finds
// as a program of its own.
TEST(LauncherRun, TheApplicationFindsTheProcessAsItsOwnProgramWould)
{
    std::wstring plain = test_bin_dir() + L"\\tests\\launcher\\probe_exe.exe";
    struct {
        const wchar_t* mode;
        uint32_t plain_status;
    } cases[] = {{L"--state", 0}, {L"--fault", 9}, {L"--throw", 3}};
    for (const auto& c : cases) {
        ProcessOptions options;
        options.application = plain;
        ProcessResult own = run_process(quote_argument(plain) + L" " + c.mode, options);
        ASSERT_EQ(own.exit_code, c.plain_status) << narrow(c.mode) << own.out << own.err;
        Report own_report = parse_report(own.out);
        PackedRun run = run_packed(fixture(L"probe"), {c.mode});
        EXPECT_EQ(run.result.exit_code, own.exit_code) << narrow(c.mode) << run.result.out << run.result.err;
        for (const char* key : {"fpu", "fmode", "signal"})
            EXPECT_EQ(run.report.get(key), own_report.get(key)) << narrow(c.mode) << " " << key;
        EXPECT_EQ(run.result.err, own.err) << narrow(c.mode);
        EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(c.mode) << ": the run directory was left behind";
    }
}

TEST(LauncherRun, VariablesForTheApplication)
{
    std::wstring fixtures = directory_of(fixture(L"probe"));
    std::wstring launcher_dir = directory_of(fixtures);
    struct {
        std::wstring typed;
        const wchar_t* cwd;
    } cases[] = {
        {L"probe.exe", fixtures.c_str()},
        {L".\\fixtures\\probe.exe", launcher_dir.c_str()},
        {fixture(L"probe"), nullptr},
    };
    for (const auto& c : cases) {
        PackedRun run = run_packed(fixture(L"probe"), {}, {}, c.cwd, c.typed);
        ASSERT_EQ(run.result.exit_code, 0u) << narrow(c.typed) << run.result.out << run.result.err;
        EXPECT_EQ(run.report.get("argv0"), narrow(c.typed));
        EXPECT_EQ(lower(run.report.get("arg[0]")), lower(narrow(fixture(L"probe"))));
        EXPECT_EQ(lower(run.report.get("dir")), lower(narrow(short_form(fixtures))));
    }
}

TEST(LauncherRun, RandomArgumentVectorsRoundTrip)
{
    const std::vector<std::wstring> pieces = {
        L" ", L"\t", L"\"", L"\\", L"\\\\", L"\\\\\\", L"a", L"Z", L"\u00e9", L"\u4e2d", L"\U0001F600", L"-", L"'",
        L"=", L"*", L"?"};
    std::mt19937 rng(20261220);
    for (int round = 0; round < 200; round++) {
        std::vector<std::wstring> args;
        int count = (int)(rng() % 5);
        for (int i = 0; i < count; i++) {
            std::wstring a;
            int len = (int)(rng() % 7);
            for (int k = 0; k < len; k++)
                a += pieces[rng() % pieces.size()];
            args.push_back(a);
        }
        PackedRun run = run_packed(fixture(L"probe"), args);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
        ASSERT_EQ(run.report.get("argc"), std::to_string(args.size() + 1)) << "round " << round;
        for (size_t i = 0; i < args.size(); i++)
            ASSERT_EQ(run.report.get("hex[" + std::to_string(i + 1) + "]"), hex_of(args[i]))
                << "round " << round << " argument " << i;
    }
}

TEST(LauncherRun, EntriesBecomeExactFiles)
{
    PackedRun run = run_packed(fixture(L"sizes"), {L"--list"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::vector<std::string> files = run.report.all("file");
    std::vector<std::string> expected = {
        fnv_line(L"a\\b\\deep.bin", pattern(L"a\\b\\deep.bin", 100)),
        fnv_line(L"big.bin", pattern(L"big.bin", 300001)),
        fnv_line(L"dup.bin", pattern(L"dup.bin", 20)),
        fnv_line(L"empty.bin", ""),
        fnv_line(L"exact.bin", pattern(L"exact.bin", 32768)),
        fnv_line(L"over.bin", pattern(L"over.bin", 32769)),
    };
    for (const auto& e : expected)
        EXPECT_THAT(files, ::testing::Contains(e));
    EXPECT_EQ(files.size(), expected.size() + 2) << "the two libraries and the entries, nothing else";
}

TEST(LauncherRun, FileWhereADirectoryIsNeeded)
{
    PackedRun run = run_packed(fixture(L"file_where_dir"), {});
    EXPECT_EQ(run.result.exit_code, 2u);
    std::wstring target = only_target_in(run.temp);
    ASSERT_FALSE(target.empty()) << "a failed unpacking leaves its directory";
    EXPECT_EQ(run.result.err, "Error, failed to open '" + narrow(target) + "\\x\\y' for writing.\n");
}

TEST(LauncherRun, SecondEntryOfOneFileFailsInsteadOfWritingOverTheFirst)
{
    PackedRun run = run_packed(fixture(L"name_twice"), {});
    EXPECT_EQ(run.result.exit_code, 2u);
    std::wstring target = only_target_in(run.temp);
    ASSERT_FALSE(target.empty()) << "a failed unpacking leaves its directory";
    EXPECT_EQ(run.result.err, "Error, failed to open '" + narrow(target) + "\\CLASH.BIN' for writing.\n");
}

TEST(LauncherRun, FailuresGiveTheirMessageAndStatusTwo)
{
    struct {
        std::wstring exe;
        std::string out;
        std::string err_start;
    } cases[] = {
        {test_bin_dir() + L"\\launcher\\molber-launcher.exe", "Error, couldn't find attached data header.\n", ""},
        {fixture(L"no_entries"), "Error, attached data holds no application library.\n", ""},
        {fixture(L"no_run_code"), "Error, DLL entry point not found.\n", ""},
        {fixture(L"not_a_library"), "", "Error, load DLL. ([Error "},
    };
    for (const auto& c : cases) {
        PackedRun run = run_packed(c.exe, {});
        EXPECT_EQ(run.result.exit_code, 2u) << narrow(c.exe);
        EXPECT_EQ(run.result.out, c.out) << narrow(c.exe);
        EXPECT_THAT(run.result.err, StartsWith(c.err_start)) << narrow(c.exe);
        // The child's failure happens after the unpacking; the parent still
        // removes what it made.
        if (c.exe != cases[0].exe) {
            EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(c.exe);
        }
    }
}

TEST(LauncherRun, ParentRoleForEveryValueThatNamesNoLiveLauncher)
{
    // A process that has ended, for its id.
    ProcessResult ended = run_process(L"cmd.exe /c exit 0");
    (void)ended;
    uint32_t ended_pid = ended_process_id();
    ASSERT_NE(ended_pid, 0u);
    std::wstring ended_id = std::to_wstring(ended_pid);

    const std::wstring values[] = {
        L"", L"abc", L"12abc", L"99999999999", L"-1", ended_id,
        std::to_wstring(GetCurrentProcessId()), // a live process of another executable
    };
    for (const auto& v : values) {
        std::vector<EnvChange> env = {{L"MOLBER_ONEFILE_PARENT", v},
                                      {L"MOLBER_ONEFILE_RANDOM", L"AAAAAAAAAAA"},
                                      {L"MOLBER_ONEFILE_TIME_US", L"000000"},
                                      {L"MOLBER_ONEFILE_START", L"1"}};
        PackedRun run = run_packed(fixture(L"probe"), {}, env);
        EXPECT_EQ(run.result.exit_code, 0u) << narrow(v) << run.result.out << run.result.err;
        EXPECT_EQ(run.report.get("dep"), "42") << narrow(v);
        // Leftover run identity is replaced: a fresh directory name.
        EXPECT_THAT(run.report.get("library"), ::testing::Not(HasSubstr("_000000_AAAAAAAAAAA"))) << narrow(v);
        EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(v);
    }
    PackedRun unset = run_packed(fixture(L"probe"), {}, {{L"MOLBER_ONEFILE_PARENT", L"", true}});
    EXPECT_EQ(unset.result.exit_code, 0u);
}

// A live parent: the probe sleeping inside a run, its directory known.
struct LiveParent {
    PROCESS_INFORMATION pi = {};
    std::wstring temp, target, pid, time_us, random;

    explicit LiveParent(const std::wstring& exe)
    {
        temp = make_scratch_dir(L"live");
        std::wstring ready = temp + L".ready";
        DeleteFileW(ready.c_str());
        start_background_run(temp, quote_argument(exe) + L" --sleep 20000 --ready " + quote_argument(ready), &pi);
        wait_for_path(ready, 10000);
        target = only_target_in(temp);
        std::wstring name = target.substr(target.find_last_of(L'\\') + 1);
        // onefile_PID_TIMEUS_RANDOM; the random string may hold '_'.
        size_t a = name.find(L'_', 8);
        pid = name.substr(8, a - 8);
        time_us = name.substr(a + 1, 6);
        random = name.substr(a + 8);
    }
    ~LiveParent()
    {
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        Sleep(200);
        remove_tree(temp);
    }
    // What the parent hands to every later process of its run.
    std::vector<EnvChange> child_env(const std::wstring& parent_value, const std::wstring& exe) const
    {
        return {{L"MOLBER_ONEFILE_PARENT", parent_value}, {L"MOLBER_ONEFILE_TIME_US", time_us},
                {L"MOLBER_ONEFILE_RANDOM", random}, {L"TEMP", temp}, {L"TMP", temp},
                {L"MOLBER_ONEFILE_RUN_DIR", target}, {L"MOLBER_ONEFILE_IMAGE", image_id_text(exe)}};
    }
};

TEST(LauncherRun, ChildRoleThroughEveryFormOfTheSamePath)
{
    // A copy under long names, so that the 8.3 form differs.
    std::wstring dir = make_scratch_dir(L"forms") + L"\\Long Directory Name";
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    std::wstring exe = dir + L"\\probe launcher.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"probe").c_str(), exe.c_str(), FALSE));
    LiveParent parent(exe);
    ASSERT_FALSE(parent.target.empty()) << "the live parent did not start";

    std::wstring forms[] = {exe, short_form(exe), L"\\\\?\\" + exe};
    for (const auto& form : forms) {
        ProcessOptions options;
        options.env = parent.child_env(parent.pid, exe);
        options.application = form;
        ProcessResult r = run_process(quote_argument(form) + L" --exit 7", options);
        EXPECT_EQ(r.exit_code, 7u) << narrow(form) << r.out << r.err;
        Report report = parse_report(r.out);
        EXPECT_EQ(lower(report.get("library")), lower(narrow(parent.target + L"\\probe_app.dll"))) << narrow(form);
        EXPECT_EQ(list_directory(parent.temp).size(), 1u) << "a child unpacks nothing";
    }

    // A value that is not the plain decimal id the parent writes names no
    // parent: the run unpacks on its own.
    for (const std::wstring prefix : {L" ", L"+"}) {
        ProcessOptions options;
        options.env = parent.child_env(prefix + parent.pid, exe);
        ProcessResult r = run_process(quote_argument(exe) + L" --exit 7", options);
        EXPECT_EQ(r.exit_code, 7u) << "prefix '" << narrow(prefix) << "'" << r.out << r.err;
        EXPECT_NE(lower(parse_report(r.out).get("library")), lower(narrow(parent.target + L"\\probe_app.dll")));
    }
}

TEST(LauncherRun, VanishedLibraryFailsToLoad)
{
    LiveParent parent(fixture(L"probe"));
    ASSERT_FALSE(parent.target.empty());
    std::wstring library = parent.target + L"\\probe_app.dll";
    std::wstring moved = parent.target + L"\\moved.dll";
    if (!MoveFileW(library.c_str(), moved.c_str()))
        GTEST_SKIP() << "this system keeps a loaded library from being renamed (" << GetLastError() << ")";
    ProcessOptions options;
    options.env = parent.child_env(parent.pid, fixture(L"probe"));
    ProcessResult r = run_process(quote_argument(fixture(L"probe")), options);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_THAT(r.err, StartsWith("Error, load DLL. ([Error "));
}

TEST(LauncherRun, CommandLineTooLongForTheChild)
{
    // The parent is started as "probe.exe"; the child's line starts with the
    // full path instead, and no longer fits.
    std::wstring fixtures = directory_of(fixture(L"probe"));
    // "probe.exe", a blank and the argument: 32766 units, just within the
    // system's limit for the parent.
    std::vector<std::wstring> args = {std::wstring(32766 - 10, L'x')};
    PackedRun run = run_packed(fixture(L"probe"), args, {}, fixtures.c_str(), L"probe.exe");
    EXPECT_EQ(run.result.exit_code, 2u) << run.result.err;
    EXPECT_EQ(run.result.out, "Error, command line too long to launch child.\n");
}

TEST(LauncherRun, FailedLaunchReportsAndLeavesTheDirectory)
{
    // The parent starts its own file again by the path it ran from. Move a
    // copy of a slow-to-unpack exe away while it unpacks, and that start fails.
    std::wstring dir = make_scratch_dir(L"moved");
    std::wstring exe = dir + L"\\many.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"many").c_str(), exe.c_str(), FALSE));
    std::wstring temp = make_scratch_dir(L"launchfail");
    std::wstring out_path = dir + L"\\out.txt";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(start_background_run(temp, quote_argument(exe), &pi, out));
    CloseHandle(out);
    for (int i = 0; i < 400 && only_target_in(temp).empty(); i++)
        Sleep(10);
    bool moved = MoveFileW(exe.c_str(), (dir + L"\\elsewhere.exe").c_str());
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!moved)
        GTEST_SKIP() << "this system keeps a running executable from being moved";
    EXPECT_EQ(code, 2u);
    EXPECT_THAT(read_file(out_path), StartsWith("Error, couldn't launch child ([Error 2] "));
    EXPECT_FALSE(only_target_in(temp).empty()) << "a failed launch leaves the unpacked directory";
}

TEST(LauncherRun, LibrariesLoadedByBareNameComeFromTheRunDirectory)
{
    // Planted copies beside the executable (say, in Downloads) and in the
    // current directory; the packed one must win over both.
    std::wstring exe_dir = make_scratch_dir(L"plugin_exe");
    std::wstring exe = exe_dir + L"\\plugin.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"plugin").c_str(), exe.c_str(), FALSE));
    std::wstring plugin = test_bin_dir() + L"\\tests\\launcher\\probe_plugin.dll";
    ASSERT_TRUE(CopyFileW(plugin.c_str(), (exe_dir + L"\\probe_plugin.dll").c_str(), FALSE));
    std::wstring cwd = make_scratch_dir(L"plugin_cwd");
    ASSERT_TRUE(CopyFileW(plugin.c_str(), (cwd + L"\\probe_plugin.dll").c_str(), FALSE));

    for (const wchar_t* dir : {exe_dir.c_str(), cwd.c_str()}) {
        PackedRun run = run_packed(exe, {L"--plugin", L"probe_plugin.dll"}, {}, dir);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
        std::string loaded = lower(run.report.get("plugin"));
        EXPECT_THAT(loaded, StartsWith(lower(narrow(run.temp)) + "\\onefile_")) << "current directory " << narrow(dir);
        EXPECT_THAT(loaded, ::testing::EndsWith("\\probe_plugin.dll"));
    }
    // What the run directory does not hold is looked for neither beside the
    // executable nor in the current directory.
    ASSERT_TRUE(CopyFileW(plugin.c_str(), (exe_dir + L"\\exe_only.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(plugin.c_str(), (cwd + L"\\cwd_only.dll").c_str(), FALSE));
    for (const wchar_t* name : {L"exe_only.dll", L"cwd_only.dll"}) {
        PackedRun run = run_packed(exe, {L"--plugin", name}, {}, cwd.c_str());
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
        EXPECT_EQ(run.report.get("plugin"), "(none)") << narrow(name);
    }
}

TEST(LauncherRun, TheChildsMarkReachesNoApplication)
{
    PackedRun run = run_packed(fixture(L"probe"), {L"--env", L"MOLBER_ONEFILE_CHILD_OF", L"--env",
                                                   L"MOLBER_ONEFILE_PARENT"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(run.report.all("env")[0], "MOLBER_ONEFILE_CHILD_OF=(none)");
    EXPECT_THAT(run.report.all("env")[1], ::testing::MatchesRegex("MOLBER_ONEFILE_PARENT=\\d+"));
}

TEST(LauncherRun, MarkedChildOfAnotherExecutableStops)
{
    // The mark says "started by that parent launcher as its child", but the
    // process it names runs another executable: this process may neither
    // run as that parent's child nor unpack as a parent of its own.
    std::wstring id = std::to_wstring(GetCurrentProcessId());
    PackedRun run = run_packed(fixture(L"probe"), {},
                               {{L"MOLBER_ONEFILE_PARENT", id}, {L"MOLBER_ONEFILE_CHILD_OF", id}});
    EXPECT_EQ(run.result.exit_code, 2u) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, "Error, started as the child of another executable.\n");
    EXPECT_TRUE(list_directory(run.temp).empty()) << "nothing was unpacked";

    // A mark left from another run, naming another process, is no mark.
    PackedRun other = run_packed(fixture(L"probe"), {},
                                 {{L"MOLBER_ONEFILE_PARENT", id}, {L"MOLBER_ONEFILE_CHILD_OF", id + L"0"}});
    EXPECT_EQ(other.result.exit_code, 0u) << other.result.out << other.result.err;
    EXPECT_EQ(other.report.get("dep"), "42");
}

// The application starts its own executable with another TEMP: the copy
// belongs to the run and uses the directory the parent made, whatever its
// own environment would expand the template to.
TEST(LauncherRun, CopyWithAnotherTempUsesTheParentsDirectory)
{
    std::wstring other_temp = make_scratch_dir(L"copy-temp");
    PackedRun run = run_packed(fixture(L"probe"), {L"--run-copy", other_temp});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(run.report.get("copy_exit"), "0") << run.result.out << run.result.err;
    std::vector<std::string> libraries = run.report.all("library");
    ASSERT_EQ(libraries.size(), 2u) << run.result.out;
    EXPECT_EQ(lower(libraries[0]), lower(libraries[1])) << "the copy ran the parent's files";
    EXPECT_TRUE(run.result.err.empty()) << run.result.err;
    EXPECT_TRUE(list_directory(other_temp).empty()) << "the copy unpacked nothing of its own";
    EXPECT_TRUE(list_directory(run.temp).empty()) << "the run directory was left behind";
}

// A self-update: version 1 renames its executable away, copies version 2 to
// its name and starts it. The new file at the old path is another program:
// it unpacks and runs its own files.
TEST(LauncherRun, NewImageAtTheSamePathTakesTheParentRole)
{
    std::wstring dir = make_scratch_dir(L"self-update");
    std::wstring exe = dir + L"\\A.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"probe").c_str(), exe.c_str(), FALSE));
    std::wstring temp = make_scratch_dir(L"self-update-temp");
    PackedRun run = run_packed_in(temp, exe, {L"--replace-self", fixture(L"sizes"), L"--run-copy", temp});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    if (run.report.get("replaced") != "1")
        GTEST_SKIP() << "this system keeps a running executable from being renamed";
    EXPECT_EQ(run.report.get("copy_exit"), "0") << run.result.out << run.result.err;
    std::vector<std::string> libraries = run.report.all("library");
    ASSERT_EQ(libraries.size(), 2u) << run.result.out;
    EXPECT_NE(lower(libraries[0]), lower(libraries[1])) << "the new image ran the old one's files";
    EXPECT_THAT(lower(libraries[0]), StartsWith(lower(narrow(temp)) + "\\onefile_"));
    EXPECT_TRUE(list_directory(temp).empty()) << "a run directory was left behind";
}

// Started by a bare name from another folder, a template of {PROGRAM_DIR}
// unpacks beside the executable in the parent, and the child finds it there.
TEST(LauncherRun, ProgramVariablesNameTheExecutableInBothRoles)
{
    std::wstring dir = make_scratch_dir(L"program-dir");
    std::wstring exe = dir + L"\\pd.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"program_dir").c_str(), exe.c_str(), FALSE));
    std::wstring cwd = make_scratch_dir(L"program-dir-cwd");
    PackedRun run = run_packed(exe, {}, {}, cwd.c_str(), L"pd.exe");
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_THAT(lower(run.report.get("library")), StartsWith(lower(narrow(dir)) + "\\pd_"));
    EXPECT_TRUE(list_directory(cwd).empty()) << "something was unpacked into the current folder";
    EXPECT_EQ(list_directory(dir), std::vector<std::wstring>{L"pd.exe"}) << "the run directory was left behind";
}

// A message with a path outside ASCII comes out whole, as UTF-8 on a
// redirected stream: here TEMP names a file, so the run directory cannot be
// made below it.
TEST(LauncherRun, FatalMessageKeepsANonAsciiPathWhole)
{
    std::wstring dir = make_scratch_dir(L"non-ascii");
    std::wstring temp = dir + L"\\\u0444\u0430\u0439\u043b \u4e2d\U0001F600.txt";
    write_file(temp, "a file, not a folder");
    PackedRun run = run_packed_in(temp, fixture(L"probe"), {});
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_THAT(run.result.err, StartsWith("Error, couldn't create target directory '" + narrow(temp) + "\\onefile_"));
    EXPECT_THAT(run.result.err, ::testing::HasSubstr("'. ([Error "));
    EXPECT_THAT(run.result.err, ::testing::EndsWith(")\n"));
}

// A TEMP longer than MAX_PATH: GetTempPathW gives nothing for it, and the
// run reads the folder in long form instead of aborting.
TEST(LauncherRun, TempLongerThanMaxPathIsUsed)
{
    std::wstring temp = make_scratch_dir(L"long-temp");
    while (temp.size() < 300) {
        temp += L"\\" + std::wstring(60, L'l');
        ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr)) << narrow(temp);
    }
    for (const std::wstring& with_backslash : {temp, temp + L"\\"}) {
        PackedRun run = run_packed_in(with_backslash, fixture(L"probe"), {});
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
        EXPECT_THAT(lower(run.report.get("library")), StartsWith(lower(narrow(temp)) + "\\onefile_"));
        EXPECT_TRUE(list_directory(temp).empty()) << "the run directory was left behind";
    }
}

// On a console the same message goes out in UTF-16, whatever the console's
// code page: read back from the screen buffer the run wrote to.
TEST(LauncherRun, FatalMessageOnAConsoleKeepsANonAsciiPathWhole)
{
    HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                              CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    // A code page that has none of the path's letters: bytes written in any
    // code page would not show them.
    SetConsoleOutputCP(437);
    std::wstring dir = make_scratch_dir(L"non-ascii-console");
    std::wstring temp = dir + L"\\\u0444\u0430\u0439\u043b \u4e2d.txt";
    write_file(temp, "a file, not a folder");
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    std::wstring line = quote_argument(fixture(L"probe"));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = screen;
    PROCESS_INFORMATION pi = {};
    bool started = create_process_retrying(nullptr, line.data(), true, 0, nullptr, nullptr, &si, &pi);
    DWORD code = 0;
    if (started) {
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    GetConsoleScreenBufferInfo(screen, &info);
    std::wstring text((size_t)info.dwSize.X * 4, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, text.data(), (DWORD)text.size(), COORD{0, 0}, &read);
    text.resize(read);
    CloseHandle(screen);
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    ASSERT_TRUE(started);
    EXPECT_EQ(code, 2u);
    // The cells are read row after row, so a line that wraps reads on.
    std::wstring expected = L"Error, couldn't create target directory '" + temp + L"\\onefile_";
    EXPECT_THAT(narrow(text), HasSubstr(narrow(expected)));
}
