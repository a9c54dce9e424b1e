// Faults under Wine that need no privileges: a TEMP longer than the system
// takes, and libraries planted where the loader must not look.
// The full and the read-only TEMP need mounts: see faults_mount_test.py.
#include "common/molber_windows.h"
#include "tests/launcher/launcher_test_util.h"

#include <gtest/gtest.h>

namespace {

// Every file below dir, relative; directories are walked, not listed.
void files_below(const std::wstring& dir, const std::wstring& relative, std::vector<std::wstring>* out)
{
    for (const auto& name : list_directory(dir + relative)) {
        std::wstring path = relative + L"\\" + name;
        if (is_directory(dir + path))
            files_below(dir, path, out);
        else
            out->push_back(path);
    }
}

std::wstring copy_of(const std::wstring& from, const std::wstring& dir, const std::wstring& name)
{
    std::wstring to = dir + L"\\" + name;
    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << narrow(to) << ": " << GetLastError();
    return to;
}

} // namespace

TEST(Faults, TempPastMaxPathRunsAndTempPastTheBufferStops)
{
    // GetTempPathW gives nothing for a TMP or TEMP longer than MAX_PATH; the
    // launcher then reads the folder in long form, and a TEMP of 1,200 units
    // is used like any other. One that leaves the run directory no room in
    // its 4096 units stops the run. What neither may do is let {TEMP}
    // vanish and put the directory at the drive's root.
    // The length is counted from the scratch directory, not fixed: Wine keeps
    // the whole path in one unix path, and a deep checkout plus a fixed 4051
    // units ran past the host's PATH_MAX before the test even began. The
    // longer TEMP is never made: the expansion fails before any file call.
    std::wstring scratch = make_scratch_dir(L"long");
    std::wstring temp = scratch;
    const size_t wanted = scratch.size() + 1200;
    while (temp.size() < wanted) {
        size_t room = wanted - temp.size() - 1;
        temp += L"\\" + std::wstring(room > 200 ? 200 : room, L'd');
        ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr)) << GetLastError() << " at " << temp.size();
    }
    std::wstring too_long = temp + L"\\" + std::wstring(4096 - temp.size(), L'e');
    std::wstring root = scratch.substr(0, 3);
    std::vector<std::wstring> root_before = list_directory(root);

    ProcessOptions options;
    options.env = {{L"TEMP", temp}, {L"TMP", temp}};
    ProcessResult result = run_process(quote_argument(fixture(L"probe")), options);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_NE(result.out.find("dep="), std::string::npos) << "the application did not run";
    EXPECT_TRUE(list_directory(temp).empty()) << "the run directory was left behind";

    options.env = {{L"TEMP", too_long}, {L"TMP", too_long}};
    result = run_process(quote_argument(fixture(L"probe")), options);
    EXPECT_EQ(result.exit_code, 3u) << "abort's status; out: " << result.out;
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
    EXPECT_EQ(result.out.find("dep="), std::string::npos) << "the application ran";

    std::vector<std::wstring> files;
    files_below(scratch, L"", &files);
    EXPECT_TRUE(files.empty()) << files.size() << " files written, the first " << narrow(files[0]).substr(0, 200);
    EXPECT_EQ(list_directory(root), root_before) << "something was made at " << narrow(root);
    remove_tree(scratch);
}

TEST(Faults, PlantedDependencyIsNotLoaded)
{
    std::wstring fake = test_bin_dir() + L"\\tests\\reliability\\fake_dep\\probe_dep.dll";
    std::wstring planted = make_scratch_dir(L"planted");
    copy_of(fake, planted, L"probe_dep.dll");
    std::wstring beside = copy_of(fixture(L"probe"), planted, L"probe.exe");
    struct {
        const char* where;
        std::wstring exe;
    } cases[] = {
        {"in the current directory", fixture(L"probe")},
        {"beside the launcher", beside},
    };
    for (const auto& c : cases) {
        PackedRun run = run_packed(c.exe, {}, {}, planted.c_str());
        EXPECT_EQ(run.result.exit_code, 0u) << c.where << ": " << run.result.out << run.result.err;
        EXPECT_EQ(run.report.get("dep"), "42") << "the library " << c.where << " was loaded";
        EXPECT_TRUE(list_directory(run.temp).empty()) << c.where;
    }
}
