// The cached mode in whole runs: one population, the check before each
// use and its repairs, racing first runs, a killed population, old
// versions and other products beside them, a place the user's own folders
// share, links at the cache's place, the stored key and the fallback to TEMP.
#include "tests/launcher/launcher_test_util.h"
#include "tests/support/junction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// A profile of its own per test: LOCALAPPDATA below USERPROFILE is where
// the launcher takes {CACHE_DIR} from, so every cache lands in scratch.
struct CacheHome {
    // Root of the scratch home. local has to lie below it, so make_home builds local from it as
    // profile\AppData\Local.
    std::wstring profile;
    std::wstring local;
    // Made apart from profile, so an empty listing of it means that no run left a per-run
    // directory, whatever the cache holds.
    std::wstring temp;
    // Holds just the two variables that move the cache. The TEMP directory goes to run_packed_in
    // as an argument of its own, and the debug tests append their variable to a copy of this list.
    std::vector<EnvChange> env() const { return {{L"USERPROFILE", profile}, {L"LOCALAPPDATA", local}}; }
    // The folder that holds the key directories of a cache. Several fixtures use the default name,
    // cache_probe_next and cache_other_product among them, and so meet in one place; cache_many
    // has its own.
    std::wstring place(const std::wstring& name = L"cache_probe") const { return local + L"\\Molber\\" + name; }
};

// Builds the folders down to Local and stops there: the Molber level is left to the launcher, or
// to a test that wants to put something else in its way.
CacheHome make_home(const std::wstring& tag)
{
    CacheHome home;
    home.profile = make_scratch_dir(tag);
    // CreateDirectoryW makes one level per call, so AppData has to exist before Local can be made
    // in it.
    CreateDirectoryW((home.profile + L"\\AppData").c_str(), nullptr);
    home.local = home.profile + L"\\AppData\\Local";
    CreateDirectoryW(home.local.c_str(), nullptr);
    home.temp = make_scratch_dir(tag + L"_temp");
    return home;
}

// One foreground run that waits for the result. The default --list makes the probe report its
// library's path and its files, which runs_from and the list comparisons read.
PackedRun run_cached(const CacheHome& home, const std::wstring& exe = L"cache_probe", std::vector<std::wstring> args = {L"--list"})
{
    return run_packed_in(home.temp, fixture(exe), args, home.env());
}

// Lists the names in a place that pass the filter. keys_in and siblings_in differ in the filter
// alone.
std::vector<std::wstring> names_in(const std::wstring& place, const std::function<bool(const std::wstring&)>& keep)
{
    std::vector<std::wstring> names;
    // A place that does not exist yet counts as empty: the test of the killed population polls
    // before the launcher has made it.
    if (!is_directory(place))
        return names;
    for (const std::wstring& name : list_directory(place))
        if (keep(name))
            names.push_back(name);
    // Sorted, so that a whole result can be compared with an expected vector whatever order the
    // file system lists in.
    std::sort(names.begin(), names.end());
    return names;
}

// The <key> directories of a place.
std::vector<std::wstring> keys_in(const std::wstring& place)
{
    // The length is the whole test: fedcba9876543210 has 16 characters and counts, while
    // partial_4242_123456_abcdefghijk is longer and does not.
    return names_in(place, [](const std::wstring& name) { return name.size() == 16; });
}

// Unfinished populations and directories renamed away.
std::vector<std::wstring> siblings_in(const std::wstring& place)
{
    // rfind with position 0 can match at the very start alone, which makes it a prefix test that
    // does not search the rest of the name.
    return names_in(place, [](const std::wstring& name) { return name.rfind(L"partial_", 0) == 0; });
}

// True when the reported library lies at any depth below folder, so a test can pass a key
// directory, a place or the whole TEMP directory.
bool runs_from(const PackedRun& run, const std::wstring& folder)
{
    // Both sides are lowered because Windows paths ignore case. The added backslash ends the match
    // at a folder boundary: C:\x\cache does not match C:\x\cache2\probe_app.dll.
    return lower(run.report.get("library")).rfind(lower(narrow(folder)) + "\\", 0) == 0;
}

// The one cache of a place after a first run, with what the application saw.
struct Populated {
    // Full path of the key directory, without a trailing backslash; callers append names such as
    // \tree\notes.txt.
    std::wstring directory;
    // The report's file entries, in its order. An entry starts with path and size, as in
    // tree\notes.txt:30:, and what follows has to vary with the content, since an edit of the same
    // size is expected to change the list.
    std::vector<std::string> files;
};

// Runs the fixture once and takes the cache's directory from where the library was loaded, then
// checks that this directory is a key of the expected place. It uses EXPECT throughout because
// ASSERT needs a function that returns void. exe and name are separate because different images
// can share one place.
Populated populate(const CacheHome& home, const std::wstring& exe = L"cache_probe",
                   const std::wstring& name = L"cache_probe")
{
    PackedRun first = run_cached(home, exe);
    EXPECT_EQ(first.result.exit_code, 0u) << first.result.out << first.result.err;
    Populated p;
    // The library lies at the top of the directory it ran from.
    std::wstring library = widen(first.report.get("library"));
    // Cuts at the last backslash: ...\cache_probe\0123456789abcdef\probe_app.dll becomes
    // ...\cache_probe\0123456789abcdef.
    p.directory = library.substr(0, library.rfind(L'\\'));
    std::vector<std::wstring> keys = keys_in(home.place(name));
    // Contains rather than equality, because the place may already hold another product's key or
    // an old version that is in use.
    EXPECT_THAT(keys, ::testing::Contains(p.directory.substr(p.directory.rfind(L'\\') + 1)))
        << "ran from " << narrow(p.directory);
    p.files = first.report.all("file");
    return p;
}

// Tells a reused cache from a rebuilt one by a mark that a rebuild would wipe out: the text of one
// file is changed between two runs.
TEST(Cache, ASecondRunUnpacksNothingAndLeavesNothingInTemp)
{
    CacheHome home = make_home(L"cache_second");
    Populated cache = populate(home);
    EXPECT_THAT(cache.files, ::testing::Contains(::testing::StartsWith("tree\\notes.txt:30:")));
    EXPECT_TRUE(list_directory(home.temp).empty());
    EXPECT_TRUE(siblings_in(home.place()).empty());
    EXPECT_EQ(keys_in(home.place()).size(), 1u);

    // An edit of the same size is what the check does not see: a run that
    // unpacked again would bring the packed text back.
    std::string edited = "edited in the cache, same size";
    // The packed notes.txt has 30 bytes, as the entry above shows. Text of another length would
    // count as damage and be repaired, and the test would then prove nothing.
    ASSERT_EQ(edited.size(), 30u);
    write_file(cache.directory + L"\\tree\\notes.txt", edited);
    PackedRun second = run_cached(home);
    ASSERT_EQ(second.result.exit_code, 0u) << second.result.err;
    EXPECT_TRUE(runs_from(second, cache.directory)) << second.report.get("library");
    // The list has to differ: the application read the edited text, so its file came from the
    // cache as it stood.
    EXPECT_NE(second.report.all("file"), cache.files);
    EXPECT_EQ(read_file(cache.directory + L"\\tree\\notes.txt"), edited);
    EXPECT_TRUE(list_directory(home.temp).empty()) << "no per-run directory at the end";
}

struct Damage {
    // Shown by SCOPED_TRACE, so a failure in the loop names its case.
    const char* what;
    // Gets the key directory's full path and works on it between two runs, while no run of the
    // test holds the cache.
    std::function<void(const std::wstring& directory)> apply;
};

// Three runs per damage: one to populate, one that has to repair, and one that has to accept the
// repaired cache.
TEST(Cache, ADamagedCacheIsRepairedAndTheApplicationSeesTheExactTree)
{
    const Damage damages[] = {
        {"a deleted file", [](const std::wstring& d) { DeleteFileW((d + L"\\tree\\notes.txt").c_str()); }},
        {"a truncated file", [](const std::wstring& d) { set_file_size(d + L"\\tree\\etc\\deeper\\blob.bin", 100); }},
        {"a folder in a file's place",
         [](const std::wstring& d) {
             // The file has to go first, since CreateDirectoryW fails where a file already has the
             // name.
             DeleteFileW((d + L"\\tree\\etc\\settings.ini").c_str());
             CreateDirectoryW((d + L"\\tree\\etc\\settings.ini").c_str(), nullptr);
         }},
        {"an extra level",
         [](const std::wstring& d) {
             CreateDirectoryW((d + L"\\tree\\etc\\extra").c_str(), nullptr);
             write_file(d + L"\\tree\\etc\\extra\\planted.dll", "planted");
         }},
        {"an extra file at the top", [](const std::wstring& d) { write_file(d + L"\\version.dll", "planted"); }},
        {"no record (a partial population)",
         [](const std::wstring& d) { DeleteFileW((d + L"\\.molber-cache").c_str()); }},
        {"a record of another version",
         [](const std::wstring& d) {
             std::string record = read_file(d + L"\\.molber-cache");
             // Offset 12 is the first character of the key, behind the 12 leading bytes that
             // record_without_product also writes. An f becomes 0 and anything else becomes f, so
             // the digit changes and the record keeps its length.
             record[12] = record[12] == 'f' ? '0' : 'f';
             write_file(d + L"\\.molber-cache", record);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        CacheHome home = make_home(L"cache_repair");
        Populated cache = populate(home);
        damage.apply(cache.directory);
        PackedRun repaired = run_cached(home);
        ASSERT_EQ(repaired.result.exit_code, 0u) << repaired.result.err;
        // The repair ends at the same path as before: the key names the packed content, and that
        // did not change.
        EXPECT_TRUE(runs_from(repaired, cache.directory)) << repaired.report.get("library");
        // Comparing whole lists catches leftovers as well as losses: a planted file that survived
        // would be one entry too many.
        EXPECT_EQ(repaired.report.all("file"), cache.files);
        EXPECT_EQ(keys_in(home.place()).size(), 1u);
        EXPECT_TRUE(siblings_in(home.place()).empty());
        PackedRun after = run_cached(home);
        EXPECT_EQ(after.report.all("file"), cache.files) << "the repaired cache passes the check";
    }
}

// Sets the variables in this process, which the background starts inherit.
struct HomeInEnvironment {
    // start_background_run takes no environment, so the variables are set here for the child to
    // inherit. A child gets its copy when it is created, so the object can go out of scope as soon
    // as the starts have returned.
    explicit HomeInEnvironment(const CacheHome& home)
    {
        for (const EnvChange& change : home.env())
            SetEnvironmentVariableW(change.name.c_str(), change.value.c_str());
        saved = home.env();
    }
    ~HomeInEnvironment()
    {
        // A null value removes the variable from this process, so the destructor needs just the
        // names in saved.
        for (const EnvChange& change : saved)
            SetEnvironmentVariableW(change.name.c_str(), nullptr);
    }
    std::vector<EnvChange> saved;
};

// MOLBER_LAUNCHER_DEBUG=1: one prefixed line per decision on standard
// error, each with its times; without it, nothing.
TEST(Cache, TheDebugVariableTellsEachDecisionAndIsSilentWithout)
{
    CacheHome home = make_home(L"cache_debug");
    std::vector<EnvChange> debug = home.env();
    debug.push_back({L"MOLBER_LAUNCHER_DEBUG", L"1"});
    auto run_debug = [&]() { return run_packed_in(home.temp, fixture(L"cache_probe"), {L"--list"}, debug); };
    // Splits at line feeds. Text behind the last one is dropped, so a message counts once its line
    // is complete.
    auto lines = [](const std::string& err) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(err.substr(at, end - at));
        return out;
    };
    // The cases share one home and run in this order: the first makes the cache, the second needs
    // it whole, the third damages it and sees it repaired.
    const struct {
        const char* when;
        std::function<void(const std::wstring& directory)> before;
        // Each text has to appear within some line. Further lines are allowed, and the order is
        // not checked.
        std::vector<const char*> told;
    } cases[] = {
        {"first run", nullptr, {"cache: none yet at", "cache: populated", "cache: ready, checked and pinned", "started the child"}},
        {"warm run", nullptr, {"cache: ready, checked and pinned", "runs the library in this process"}},
        {"damaged", [](const std::wstring& directory) { DeleteFileW((directory + L"\\tree\\notes.txt").c_str()); },
         {"cache: damaged, the tree differs from its record", "cache: repaired"}},
    };
    // Empty until the first run has reported its library. That is enough, because the first case
    // has no step that would use it.
    std::wstring directory;
    for (const auto& c : cases) {
        if (c.before)
            c.before(directory);
        PackedRun run = run_debug();
        ASSERT_EQ(run.result.exit_code, 0u) << c.when << run.result.err;
        std::wstring library = widen(run.report.get("library"));
        directory = library.substr(0, library.rfind(L'\\'));
        std::vector<std::string> told = lines(run.result.err);
        EXPECT_FALSE(told.empty()) << c.when;
        // MatchesRegex has to match the whole line: "molber-launcher: text (at 12.3 ms, step 0.4
        // ms)" passes, and a line without the prefix or the times fails.
        for (const std::string& line : told)
            EXPECT_THAT(line, ::testing::MatchesRegex("molber-launcher: .* \\(at \\d+\\.\\d ms, step \\d+\\.\\d ms\\)"))
                << c.when;
        for (const char* expected : c.told)
            EXPECT_THAT(told, ::testing::Contains(::testing::HasSubstr(expected))) << c.when << "\n" << run.result.err;
    }
    // By now the cache is whole again, so this is a warm run that differs from the second case by
    // the missing variable alone.
    PackedRun quiet = run_cached(home);
    EXPECT_EQ(quiet.result.exit_code, 0u);
    EXPECT_EQ(quiet.result.err, "");
}

// Under Wine the check reads the directories' marks (a fixed last-write
// time) and the files' sizes without a listing; a folder whose time moved
// (a file made and removed in it) is listed, and the listing decides. On
// Windows the listing decides every time.
TEST(Cache, AFolderWhoseTimeMovedIsListedAndOnlyDamageRepairs)
{
    // Wine's ntdll exports wine_get_version and that of Windows does not. The answer picks the
    // messages to expect below.
    bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const char* quick = "cache: every directory still marked, every file of its recorded size";
    const char* listed = "cache: a directory's mark or a file's size differs; the tree is listed";
    const char* repaired = "cache: repaired";
    // These cases also build on each other in one home. The last shows that a repair sets the
    // directories' marks again, since under Wine it expects the quick answer.
    const struct {
        const char* what;
        std::function<void(const std::wstring& directory)> before;
        std::vector<const char*> told;
        // Texts that must not appear. They show which way the check went, which the exit code and
        // the file list cannot tell.
        std::vector<const char*> not_told;
    } cases[] = {
        {"warm", nullptr, {wine ? quick : "cache: ready, checked and pinned"}, {listed, repaired}},
        {"a file made and removed beside the modules",
         [](const std::wstring& d) {
             // Making and deleting the file moves the folder's last-write time and leaves its
             // content as it was, so the listing finds no difference and no repair may follow.
             write_file(d + L"\\tree\\etc\\scratch.tmp", "x");
             DeleteFileW((d + L"\\tree\\etc\\scratch.tmp").c_str());
         },
         {wine ? listed : "cache: ready, checked and pinned", "cache: ready, checked and pinned"},
         {quick, repaired}},
        {"a file grown in place, its folder's time unmoved",
         [](const std::wstring& d) { set_file_size(d + L"\\tree\\notes.txt", 31); },
         {wine ? listed : "cache: damaged", "cache: damaged, the tree differs from its record", repaired},
         {}},
        {"the repaired cache, warm again", nullptr, {wine ? quick : "cache: ready, checked and pinned"},
         {listed, repaired}},
    };
    CacheHome home = make_home(L"cache_times");
    Populated cache = populate(home);
    std::vector<EnvChange> debug = home.env();
    debug.push_back({L"MOLBER_LAUNCHER_DEBUG", L"1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before(cache.directory);
        PackedRun run = run_packed_in(home.temp, fixture(L"cache_probe"), {L"--list"}, debug);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
        EXPECT_TRUE(runs_from(run, cache.directory)) << run.report.get("library");
        // Holds in each case: the check passes on an unchanged tree, or the repair comes before
        // the application starts.
        EXPECT_EQ(run.report.all("file"), cache.files) << "the application sees the packed tree";
        for (const char* line : c.told)
            EXPECT_THAT(run.result.err, ::testing::HasSubstr(line));
        for (const char* line : c.not_told)
            EXPECT_THAT(run.result.err, ::testing::Not(::testing::HasSubstr(line)));
    }
}

// The runs all start against an empty home, so they compete to fill the same key. Success means 32
// exit codes of 0, one key directory, and no unfinished sibling or per-run directory left behind.
TEST(Cache, ThirtyTwoFirstRunsAtOnceMakeOneCacheAndAllSucceed)
{
    CacheHome home = make_home(L"cache_race");
    std::vector<PROCESS_INFORMATION> runs(32);
    {
        // Limited to the starts. The waiting below does not need the variables, because each child
        // has its own copy.
        HomeInEnvironment environment(home);
        std::wstring line = quote_argument(fixture(L"cache_probe"));
        for (PROCESS_INFORMATION& run : runs)
            ASSERT_TRUE(start_background_run(home.temp, line, &run));
    }
    for (PROCESS_INFORMATION& run : runs) {
        ASSERT_EQ(WaitForSingleObject(run.hProcess, 120000), WAIT_OBJECT_0);
        // Starts as a failure, so a call that cannot read the exit code does not pass for success.
        DWORD code = 1;
        GetExitCodeProcess(run.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(run.hProcess);
        CloseHandle(run.hThread);
    }
    EXPECT_EQ(keys_in(home.place()).size(), 1u);
    EXPECT_TRUE(siblings_in(home.place()).empty());
    EXPECT_TRUE(list_directory(home.temp).empty());
    // A home filled by a single run supplies the reference list, which the cache made in the race
    // has to match entry by entry.
    CacheHome fresh = make_home(L"cache_race_fresh");
    EXPECT_EQ(run_cached(home).report.all("file"), populate(fresh).files);
}

// cache_many is used because its 3,000 files make the population last long enough to be
// interrupted.
TEST(Cache, AParentKilledDuringThePopulationLeavesNoCacheAndTheNextRunIsRight)
{
    CacheHome home = make_home(L"cache_killed");
    PROCESS_INFORMATION killed = {};
    {
        HomeInEnvironment environment(home);
        ASSERT_TRUE(start_background_run(home.temp, quote_argument(fixture(L"cache_many")), &killed));
    }
    bool begun = false;
    // The appearance of a partial_ directory shows that the population has begun. The loop sleeps
    // 2 ms up to 10,000 times, so it gives up after about 20 seconds of sleep.
    for (int i = 0; i < 10000 && !begun; i++) {
        begun = !siblings_in(home.place(L"cache_many")).empty();
        if (!begun)
            Sleep(2);
    }
    ASSERT_TRUE(begun) << "no population seen";
    // Lets the population get further before the kill. It has to be still at work after these 100
    // ms, or the key would already be there and the check below would fail.
    Sleep(100);
    TerminateProcess(killed.hProcess, 9);
    // TerminateProcess returns before the process is gone, so the wait is needed before the
    // directories are looked at.
    WaitForSingleObject(killed.hProcess, 10000);
    CloseHandle(killed.hProcess);
    CloseHandle(killed.hThread);
    EXPECT_TRUE(keys_in(home.place(L"cache_many")).empty()) << "nothing at the final name";

    PackedRun next = run_cached(home, L"cache_many");
    // The next run gets no help from the test: it has to build the cache anew and clear away the
    // dead run's directory itself.
    ASSERT_EQ(next.result.exit_code, 0u) << next.result.err;
    // The 3,000 files, the probe, its library, the tree and the record.
    EXPECT_EQ(next.report.all("file").size(), 3000u + 6u);
    EXPECT_EQ(keys_in(home.place(L"cache_many")).size(), 1u);
    EXPECT_TRUE(siblings_in(home.place(L"cache_many")).empty()) << "the sweep takes the killed run's sibling";
}

// Two homes with the same two versions. In the first nothing uses the old cache when the new
// version comes; in the second a sleeping run still does.
TEST(Cache, ANewVersionRemovesTheOldOnesCacheUnlessARunHoldsIt)
{
    CacheHome home = make_home(L"cache_versions");
    Populated old_version = populate(home);
    // Another image with the default place name, so both versions keep their keys in one folder
    // and the new one can find the old.
    Populated next_version = populate(home, L"cache_probe_next");
    EXPECT_NE(old_version.directory, next_version.directory);
    EXPECT_EQ(keys_in(home.place()).size(), 1u) << "the old version's cache is gone";
    EXPECT_FALSE(path_exists(old_version.directory));

    CacheHome held = make_home(L"cache_versions_held");
    Populated old_held = populate(held);
    // The application is told to make this path once it runs. Waiting for it ensures that the old
    // cache is in use before the new version starts.
    std::wstring ready = make_scratch_dir(L"cache_versions_held_ready") + L"\\app.ready";
    PROCESS_INFORMATION live = {};
    {
        HomeInEnvironment environment(held);
        // The sleep has to outlast the new version's whole first run, or the old cache would be
        // free to go and the count of 2 would fail.
        ASSERT_TRUE(start_background_run(held.temp,
                                         quote_argument(fixture(L"cache_probe")) + L" --sleep 4000 --ready " +
                                             quote_argument(ready),
                                         &live));
    }
    ASSERT_TRUE(wait_for_path(ready, 30000)) << "the old version never ran";
    populate(held, L"cache_probe_next");
    EXPECT_EQ(keys_in(held.place()).size(), 2u) << "a cache in use stays";
    EXPECT_TRUE(path_exists(old_held.directory + L"\\probe_app.dll"));
    // The holder has to end before the old version runs again, so that the last check is about a
    // cache nobody else has open.
    WaitForSingleObject(live.hProcess, 30000);
    CloseHandle(live.hProcess);
    CloseHandle(live.hThread);
    EXPECT_EQ(run_cached(held).report.all("file"), old_held.files) << "and still passes its check";
}

// A record as the launcher before this one wrote it: no product in it.
std::string record_without_product(const std::string& key)
{
    // The lengths are passed because the text contains zero bytes; without them std::string would
    // stop at the first one. The last 10 bytes are the name a.dll in two-byte characters.
    std::string entry = std::string("\x05\0\0\0\0\0\0\0\x05\0", 10) + std::string("a\0.\0d\0l\0l\0", 10);
    // The key sits behind 12 leading bytes, and the caller passes the name of the folder the
    // record goes into, so that the record fits its folder and lacks just the product.
    return std::string("MOLBERCR\x01\0\0\0", 12) + key + std::string("\x01\0\0\0", 4) + entry;
}

// Two products whose places name one folder (in another case, as tool.exe
// and Tool.exe would) and a key the launcher before made there: a
// product's new version collects its own old one and nothing else, and
// runs of the two products that alternate unpack nothing again.
TEST(Cache, AnotherProductsCacheInTheSameFolderStaysAndOnlyTheProductsOldVersionGoes)
{
    CacheHome home = make_home(L"cache_products");
    Populated mine = populate(home);
    Populated other = populate(home, L"cache_other_product");
    EXPECT_NE(mine.directory, other.directory);
    EXPECT_EQ(keys_in(home.place()).size(), 2u) << "another product's first run leaves this one's cache";
    // Sixteen characters, so it has the shape of a key and keys_in counts it.
    std::wstring before = home.place() + L"\\fedcba9876543210";
    ASSERT_TRUE(CreateDirectoryW(before.c_str(), nullptr));
    write_file(before + L"\\.molber-cache", record_without_product("fedcba9876543210"));
    write_file(before + L"\\a.dll", "12345");

    std::vector<EnvChange> debug = home.env();
    debug.push_back({L"MOLBER_LAUNCHER_DEBUG", L"1"});
    PackedRun next_run = run_packed_in(home.temp, fixture(L"cache_probe_next"), {L"--list"}, debug);
    ASSERT_EQ(next_run.result.exit_code, 0u) << next_run.result.err;
    std::wstring library = widen(next_run.report.get("library"));
    // Put together by hand because populate neither sets the debug variable nor hands back
    // standard error, and both are needed here.
    Populated next{library.substr(0, library.rfind(L'\\')), next_run.report.all("file")};
    // Both kept directories have to be named in the output by their last component, the key.
    for (const std::wstring& left : {other.directory, before})
        EXPECT_THAT(next_run.result.err, ::testing::HasSubstr("is not this product's: left '" +
                                                              narrow(left.substr(left.rfind(L'\\') + 1))))
            << "the debug variable tells why";
    EXPECT_FALSE(path_exists(mine.directory)) << "the product's own old version goes";
    EXPECT_TRUE(path_exists(other.directory + L"\\probe_app.dll")) << "another product's cache stays";
    EXPECT_EQ(read_file(before + L"\\a.dll"), "12345") << "a key whose record names no product stays";
    // The three are the new version's key, the other product's and the one made by hand.
    EXPECT_EQ(keys_in(home.place()).size(), 3u);

    for (int round = 0; round < 2; round++) {
        PackedRun theirs = run_cached(home, L"cache_other_product");
        EXPECT_EQ(theirs.result.exit_code, 0u) << theirs.result.err;
        EXPECT_TRUE(runs_from(theirs, other.directory)) << theirs.report.get("library");
        PackedRun ours = run_cached(home, L"cache_probe_next");
        EXPECT_EQ(ours.result.exit_code, 0u) << ours.result.err;
        EXPECT_TRUE(runs_from(ours, next.directory)) << ours.report.get("library");
    }
    // Still three after the alternating runs, so neither product collected the other's cache or
    // the one made by hand.
    EXPECT_EQ(keys_in(home.place()).size(), 3u);
    EXPECT_TRUE(siblings_in(home.place()).empty());
}

// A place that the user's own folders share ({CACHE_DIR} alone, stored
// past the packer's rules): Wine keeps no access lists, so only a record
// can show that a launcher made a folder. A folder of a key's shape and
// folders of a sibling's shape, one of them an ended process's, survive
// the first run's collection and sweep.
TEST(Cache, InAPlaceTheUsersFoldersShareOnlyWhatALauncherMadeGoes)
{
    CacheHome home = make_home(L"cache_shared_place");
    // The outer folder has a key's 16 characters and lies right where this fixture's own key goes,
    // since here the place is local itself.
    std::wstring notes = home.local + L"\\0123456789abcdef\\notes";
    ASSERT_TRUE(CreateDirectoryW((home.local + L"\\0123456789abcdef").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(notes.c_str(), nullptr));
    write_file(notes + L"\\thesis.txt", "chapter one");
    // Both names have a sibling's shape, and the second carries the id of a process that has
    // ended. A sweep that went by the name and the dead process alone would delete it.
    std::vector<std::wstring> lookalikes = {
        home.local + L"\\partial_4242_123456_abcdefghijk",
        home.local + L"\\partial_" + std::to_wstring(ended_process_id()) + L"_123456_abcdefghijk",
    };
    for (const std::wstring& folder : lookalikes) {
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << narrow(folder);
        write_file(folder + L"\\draft.txt", "a draft");
    }

    PackedRun first = run_cached(home, L"cache_shared_place");
    ASSERT_EQ(first.result.exit_code, 0u) << first.result.out << first.result.err;
    // Shows that the cache really was made in the shared folder; after a fallback to TEMP the
    // survival of the folders would prove nothing.
    EXPECT_TRUE(runs_from(first, home.local)) << first.report.get("library");
    EXPECT_EQ(read_file(notes + L"\\thesis.txt"), "chapter one");
    for (const std::wstring& folder : lookalikes)
        EXPECT_EQ(read_file(folder + L"\\draft.txt"), "a draft") << narrow(folder);
    PackedRun second = run_cached(home, L"cache_shared_place");
    EXPECT_EQ(second.result.exit_code, 0u) << second.result.err;
    EXPECT_EQ(read_file(notes + L"\\thesis.txt"), "chapter one");
}

// A repair has to replace the directory, which must not happen under a live run. The second run
// therefore works from TEMP, and a third one repairs after the holder has ended.
TEST(Cache, ADamagedCacheThatARunHoldsIsLeftAndTheRunFallsBack)
{
    CacheHome home = make_home(L"cache_held_damaged");
    Populated cache = populate(home);
    std::wstring ready = make_scratch_dir(L"cache_held_damaged_ready") + L"\\app.ready";
    PROCESS_INFORMATION live = {};
    {
        HomeInEnvironment environment(home);
        ASSERT_TRUE(start_background_run(home.temp,
                                         quote_argument(fixture(L"cache_probe")) + L" --sleep 4000 --ready " +
                                             quote_argument(ready),
                                         &live));
    }
    ASSERT_TRUE(wait_for_path(ready, 30000)) << "the holding run never started";
    // Planted after the holder is up, so the holder itself started from a whole cache and the
    // damage is there for the next run to find.
    write_file(cache.directory + L"\\tree\\planted.dll", "planted");
    ASSERT_TRUE(path_exists(cache.directory + L"\\tree\\planted.dll"));
    PackedRun during = run_cached(home);
    EXPECT_EQ(during.result.exit_code, 0u) << during.result.err;
    EXPECT_TRUE(runs_from(during, home.temp)) << during.report.get("library");
    EXPECT_TRUE(path_exists(cache.directory + L"\\tree\\planted.dll")) << "the held cache is left as it is";
    // The run that fell back has to clean up any population it began.
    EXPECT_TRUE(siblings_in(home.place()).empty());
    // The repair is expected only when the holder is gone, so its end is awaited before the last
    // run.
    WaitForSingleObject(live.hProcess, 30000);
    CloseHandle(live.hProcess);
    CloseHandle(live.hThread);
    PackedRun after = run_cached(home);
    EXPECT_TRUE(runs_from(after, cache.directory)) << after.report.get("library");
    EXPECT_EQ(after.report.all("file"), cache.files) << "repaired once no run holds it";
}

// The link has to be in place before the first run, so its name, the key, must be known
// beforehand.
TEST(Cache, ALinkAtTheCachesPlaceIsNeverFollowedAndTheRunFallsBack)
{
    // Another home is used to learn the key. This works because the key depends on the image and
    // not on where the cache lies.
    CacheHome probe = make_home(L"cache_link_key");
    std::wstring key = populate(probe).directory;
    key = key.substr(key.rfind(L'\\') + 1);

    CacheHome home = make_home(L"cache_link");
    std::wstring decoy = make_scratch_dir(L"cache_link_decoy");
    write_file(decoy + L"\\decoy.txt", "not the application's");
    // The launcher has not run in this home, so the test makes both levels above the link itself.
    CreateDirectoryW((home.local + L"\\Molber").c_str(), nullptr);
    CreateDirectoryW(home.place().c_str(), nullptr);
    std::wstring link = home.place() + L"\\" + key;
    if (!make_junction(link, decoy))
        GTEST_SKIP() << "the system makes no junctions";
    // The second round shows that the first did not swap the link for a real cache.
    for (int i = 0; i < 2; i++) {
        PackedRun run = run_cached(home);
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
        EXPECT_TRUE(runs_from(run, home.temp)) << run.report.get("library");
        EXPECT_TRUE(list_directory(home.temp).empty()) << "the fallback's directory goes at the end";
    }
    // An exact list: nothing was written through the link, and nothing behind it was deleted.
    EXPECT_EQ(list_directory(decoy), std::vector<std::wstring>{L"decoy.txt"});
    EXPECT_EQ(read_file(decoy + L"\\decoy.txt"), "not the application's");
    DWORD attributes = GetFileAttributesW(link.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so a missing link would pass the reparse test if
    // it were not ruled out first.
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT));
}

// Two stages: first the cache's place alone is unusable, then TEMP as well. The first has to stay
// silent and succeed, the second has to fail with one line.
TEST(Cache, APlaceThatCannotBeMadeFallsBackAndOnlyAFailedFallbackSaysSo)
{
    CacheHome home = make_home(L"cache_unusable");
    // A file with the folder's name blocks CreateDirectoryW, whatever rights the user has.
    write_file(home.local + L"\\Molber", "a file where the folder belongs");
    PackedRun fell_back = run_cached(home);
    ASSERT_EQ(fell_back.result.exit_code, 0u) << fell_back.result.err;
    EXPECT_EQ(fell_back.result.err, "");
    EXPECT_TRUE(runs_from(fell_back, home.temp)) << fell_back.report.get("library");
    EXPECT_TRUE(list_directory(home.temp).empty());

    write_file(home.temp + L"\\not-a-folder", "");
    std::vector<EnvChange> env = home.env();
    // TEMP now names a file, so no directory can be made below it and the run has nowhere left to
    // unpack to.
    PackedRun failed = run_packed_in(home.temp + L"\\not-a-folder", fixture(L"cache_probe"), {}, env);
    EXPECT_EQ(failed.result.exit_code, 2u);
    // One line feed means one message: the failed cache before it is not reported separately.
    EXPECT_EQ(std::count(failed.result.err.begin(), failed.result.err.end(), '\n'), 1) << failed.result.err;
    EXPECT_THAT(failed.result.err, ::testing::StartsWith("Error, couldn't create target directory"));
}

// A warm run trusts the key the image stores, so the population that
// fills <key> compares it with the payload's hash first. A copy whose
// stored key was changed (a damaged or edited file) makes and uses no
// cache under either key and runs as a normal run from a per-run
// directory; one whose key cannot be read hashes the payload, as an image
// without a stored key does.
TEST(Cache, AStoredKeyThatIsNotThePayloadsMakesAndUsesNoCache)
{
    CacheHome home = make_home(L"cache_stored_key");
    Populated right = populate(home);
    std::string key = narrow(right.directory.substr(right.directory.rfind(L'\\') + 1));
    std::string exe = read_file(fixture(L"cache_probe"));
    size_t at = exe.find(key);
    ASSERT_NE(at, std::string::npos) << "the image stores the key its cache is named by";
    // The key must occur once, so that replacing it at this offset changes the sole stored copy.
    ASSERT_EQ(exe.find(key, at + 1), std::string::npos);
    std::string other = key;
    // Stays a readable digit and is sure to differ: 0 becomes 1, anything else becomes 0.
    other[0] = other[0] == '0' ? '1' : '0';
    std::wstring copies = make_scratch_dir(L"cache_stored_key_exe");
    // The application's files, whichever directory it ran from: a cache
    // also holds its record.
    auto application_files = [](std::vector<std::string> files) {
        // A run from the cache lists the record and a run from TEMP does not, so its entry is
        // taken out of both lists before they are compared.
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const std::string& f) { return f.rfind(".molber-cache:", 0) == 0; }),
                    files.end());
        return files;
    };
    const struct {
        const char* what;
        const wchar_t* name;
        // Both replacements have the key's 16 characters, so the image keeps its size and nothing
        // behind the key moves.
        std::string stored;
        // Whether the run is expected to use a cache. If so, it is the one under the original key,
        // since that is the payload's hash.
        bool cached;
    } cases[] = {
        {"another key", L"other_key.exe", other, false},
        {"a key that cannot be read", L"unreadable_key.exe", "not a key at all", true},
    };
    for (const auto& c : cases) {
        std::string edited = exe;
        edited.replace(at, key.size(), c.stored);
        std::wstring path = copies + L"\\" + c.name;
        write_file(path, edited);
        // Into a place that holds the right key's cache, and into an empty
        // one, each twice: a first run and a second.
        CacheHome fresh = make_home(std::wstring(L"cache_stored_key_") + c.name);
        // Held as pointers so that the check below can tell the filled home from the empty one by
        // address.
        for (const CacheHome* place : {&home, &fresh}) {
            for (int round = 0; round < 2; round++) {
                PackedRun run = run_packed_in(place->temp, path, {L"--list"}, place->env());
                ASSERT_EQ(run.result.exit_code, 0u) << c.what << run.result.err;
                EXPECT_EQ(run.result.err, "") << c.what;
                EXPECT_EQ(application_files(run.report.all("file")), application_files(right.files)) << c.what;
                EXPECT_TRUE(list_directory(place->temp).empty()) << c.what;
                EXPECT_TRUE(siblings_in(place->place()).empty()) << c.what;
                if (c.cached) {
                    // With the stored key unreadable, the hash leads to the same directory name as
                    // before: the existing cache is used in home, and one of that name is made in
                    // fresh.
                    EXPECT_TRUE(runs_from(run, place->place() + L"\\" + widen(key))) << c.what << run.report.get("library");
                    EXPECT_EQ(keys_in(place->place()), std::vector<std::wstring>{widen(key)}) << c.what;
                } else {
                    EXPECT_TRUE(runs_from(run, place->temp)) << c.what << run.report.get("library");
                    // Nothing was added: home keeps the one key that populate made, and fresh has
                    // none, neither under the changed key nor under the right one.
                    EXPECT_EQ(keys_in(place->place()),
                              place == &home ? std::vector<std::wstring>{widen(key)} : std::vector<std::wstring>{})
                        << c.what;
                }
            }
        }
    }
    // The debug variable tells why.
    std::vector<EnvChange> debug = home.env();
    debug.push_back({L"MOLBER_LAUNCHER_DEBUG", L"1"});
    // Run against the home that holds the right key's cache, so the messages show that even there
    // the changed image goes to a per-run directory.
    PackedRun told = run_packed_in(home.temp, copies + L"\\other_key.exe", {L"--list"}, debug);
    EXPECT_EQ(told.result.exit_code, 0u);
    EXPECT_THAT(told.result.err, ::testing::HasSubstr("cache: the payload's hash is not the key the image stores"));
    EXPECT_THAT(told.result.err, ::testing::HasSubstr("cached mode: falls back to a per-run directory"));
}

} // namespace
