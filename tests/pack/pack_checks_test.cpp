// What molber-pack build catches before anything is written: an application
// library that cannot run, DLLs that would be missing at run time, an output
// that is one of the inputs; and how it answers a wrong command line.
#include "tests/pack/pack_test_util.h"
#include "tools/pack/assemble/deps.h"
#include "tools/pack/pe/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

namespace {

// The names in a packed exe, in payload order.
std::vector<std::string> packed_names(const fs::path& exe)
{
    std::vector<std::string> names;
    for (const auto& entry : decode_payload(packed_payload(read_bytes(exe)))) {
        std::string name;
        // Each UTF-16 unit is cut to one char, which keeps ASCII names intact; a name beyond ASCII
        // would come out garbled, so the cases that compare these names must stay within ASCII.
        for (char16_t unit : entry.first)
            name += (char)unit;
        names.push_back(name);
    }
    return names;
}

// Holds the form of a refused run in one place: status 2, a stderr that is a single line with the
// packer's error prefix, and the fragment somewhere in it. A run that also prints a notice or
// warning fails here, so such runs need their own checks.
void expect_one_error(const PackRun& run, const std::string& fragment, const std::string& what)
{
    EXPECT_EQ(run.status, 2) << what << ": " << run.err;
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test.
    EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << what << ": " << run.err;
    // The first newline must be the last character. An empty stderr would pass this line, since
    // npos equals size() - 1 when the size is 0; the prefix check above is what catches that case.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << what << ": one line wanted: " << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << what << ": " << run.err;
}

}  // namespace

// Runs the same command line twice for each unfit library: first it must be refused with nothing
// written, then with --no-check-app the same finding must come back as a warning and the file must
// be packed anyway.
TEST(PackAppCheck, WhatCannotRunIsRefusedUnlessAskedFor)
{
    // The ELF identification bytes, padded with zeros by the resize, so the file is a plausible
    // binary that still lacks the MZ signature.
    Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    elf.resize(4096);
    DllSpec pe32;
    // 0x14C is the PE machine type for 32-bit x86 and 0x10B the optional header magic of PE32, so
    // both fields agree on a 32-bit image.
    pe32.machine = 0x14C;
    pe32.magic = 0x10B;
    DllSpec exe;
    exe.dll = false;
    DllSpec no_run_code;
    // Near misses on both sides: one name is a prefix of run_code and the other has it as a
    // prefix, so the check has to compare whole names.
    no_run_code.exports = {"run", "run_code_"};
    DllSpec cxx_run_code;
    // This name and the MSVC one below contain run_code as a substring, so a substring match would
    // wrongly accept them. The expected message quotes the exported name and tells the user how to
    // declare the function instead.
    cxx_run_code.exports = {"_Z8run_codeiPPwPKw"};
    DllSpec msvc_run_code;
    msvc_run_code.exports = {"?run_code@@YAHHPEAPEA_WPEB_W@Z"};
    struct Case {
        const char* what;
        const char* name;
        Bytes bytes;
        const char* fragment;
    } cases[] = {
        {"source file", "app.cpp", Bytes{'i', 'n', 't', ' ', 'x', ';', '\n'}, "is not a PE file (no MZ header)"},
        {"ELF file", "app.so", elf, "is not a PE file (no MZ header)"},
        {"32-bit DLL", "app.dll", make_dll(pe32), "is a 32-bit image"},
        {"executable", "app.dll", make_dll(exe), "is an executable, not a DLL"},
        {"no run_code", "app.dll", make_dll(no_run_code), "does not export run_code"},
        {"run_code of C++ linkage", "app.dll", make_dll(cxx_run_code),
         "does not export run_code (it exports '_Z8run_codeiPPwPKw', run_code with C++ linkage: declare it with "
         "MOLBER_EXPORT from <molber/app.h>, which makes it extern \"C\")"},
        {"run_code of MSVC's C++ linkage", "app.dll", make_dll(msvc_run_code),
         "(it exports '?run_code@@YAHHPEAPEA_WPEB_W@Z', run_code with C++ linkage"},
        {"no extension", "app", make_dll(), "has no file extension (Windows would look for 'app.dll')"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / c.name, c.bytes);
        // The paths are relative to the scratch folder that run_pack is given, and so the messages
        // show the short names that the fragments spell out.
        std::vector<std::string> args = {"build", "--app", c.name, "--stub", "stub.exe", "-o", "out.exe"};
        expect_one_error(run_pack(dir, args), c.fragment, c.what);
        EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.what;

        // The argument list is extended, not rebuilt, so --no-check-app is the one difference
        // between the refused run and the accepted one.
        args.push_back("--no-check-app");
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        // The warning must open stderr and name the library as the user typed it; the next check
        // then finds the same fragment that the refusal gave.
        EXPECT_EQ(run.err.rfind("molber-pack: warning: application library '" + std::string(c.name) + "' ", 0), 0u)
            << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << c.what << ": " << run.err;
        // The entry keeps the file's own name even when it is unfit: 'app' is packed as 'app',
        // with no .dll added.
        EXPECT_EQ(packed_names(dir / "out.exe"), std::vector<std::string>{c.name}) << c.what;
    }
}

// app.dll imports libfoo.dll and, delayed, LibBar.DLL, plus system DLLs;
// libfoo.dll imports libbaz.dll, which imports nothing. The runtime folder
// holds all three and an unrelated DLL.
class PackDeps : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch_dir("deps");
        write_bytes(dir / "stub.exe", make_stub());
        DllSpec app;
        app.imports = {"KERNEL32.dll", "libfoo.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "USER32.dll"};
        // The import is spelled LibBar.DLL while the runtime folder holds libbar.dll, so finding
        // it on a case-sensitive file system takes a lookup that ignores case.
        app.delay_imports = {"LibBar.DLL", "ext-ms-win-ntuser-window-l1-1-0.dll"};
        write_bytes(dir / "app.dll", make_dll(app));
        DllSpec foo;
        foo.exports = {"foo"};
        foo.imports = {"libbaz.dll", "msvcrt.dll"};
        write_bytes(dir / "runtime/libfoo.dll", make_dll(foo));
        DllSpec plain;
        plain.exports = {"f"};
        write_bytes(dir / "runtime/libbar.dll", make_dll(plain));
        write_bytes(dir / "runtime/libbaz.dll", make_dll(plain));
        // Imported by none of the DLLs here. It would show up among the packed names if
        // --deps-from took whole folders instead of following imports.
        write_bytes(dir / "runtime/unused.dll", make_dll(plain));
        // The folder is empty of DLLs, not of files: writing the text file is what makes the
        // folder exist, so --deps-from accepts it and the search goes on without a match.
        write_bytes(dir / "empty/readme.txt", Bytes{'x'});
    }

    // Runs build on the fixture's app.dll with the extra arguments placed last. The output is
    // out.exe in dir each time, so a test that builds several times must mind what an earlier
    // build left there.
    PackRun build(std::vector<std::string> more)
    {
        std::vector<std::string> args = {"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "out.exe"};
        args.insert(args.end(), more.begin(), more.end());
        return run_pack(dir, args);
    }

    fs::path dir;
};

TEST_F(PackDeps, MissingDllsAreNamedWithTheirImporters)
{
    // With nothing packed, libbaz must not be named: it is known from libfoo.dll's import table
    // alone, and that file has not been found. Once libfoo is added, libbaz becomes the missing
    // one, while LibBar.DLL is excused by --allow-missing in another case and msvcrt counts as
    // part of Windows.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> fragments;
        std::vector<std::string> absent;
    } cases[] = {
        {"nothing packed",
         {},
         {"'LibBar.DLL', imported by 'app.dll'", "'libfoo.dll', imported by 'app.dll'", "--deps-from DIR"},
         {"KERNEL32", "api-ms-", "ext-ms-", "USER32", "libbaz"}},
        {"libfoo packed, its own import missing",
         {"--add", "runtime/libfoo.dll", "--allow-missing", "LIBBAR.dll"},
         {"'libbaz.dll', imported by 'libfoo.dll'"},
         {"LibBar", "msvcrt"}},
        {"a folder without them", {"--deps-from", "empty"}, {"'libfoo.dll', imported by 'app.dll'"}, {}},
    };
    for (const Case& c : cases) {
        PackRun run = build(c.args);
        // The missing DLLs share one error line, however many there are, so the common opening is
        // checked here and each importer pair by the loop below.
        expect_one_error(run, "DLLs neither packed nor provided by Windows: ", c.what);
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(run.err.find(fragment), std::string::npos) << c.what << ": " << run.err;
        // These names must stay out of the message: system DLLs, DLLs the user excused, and DLLs
        // that cannot be known yet.
        for (const std::string& absent : c.absent)
            EXPECT_EQ(run.err.find(absent), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.what;
    }
}

TEST_F(PackDeps, DepsFromPacksWhatIsImportedTransitively)
{
    // The folder without DLLs comes first, so the search has to go on to the next folder when a
    // name is not found. libbaz.dll is reached in two steps, from app.dll to libfoo.dll to
    // libbaz.dll.
    PackRun run = build({"--deps-from", "empty", "--deps-from", "runtime"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The vectors are compared in order, so this pins the payload order too. The entry is
    // libbar.dll, as the folder spells it, not LibBar.DLL as app.dll imports it, and unused.dll is
    // absent.
    EXPECT_EQ(packed_names(dir / "out.exe"),
              (std::vector<std::string>{"app.dll", "libbar.dll", "libbaz.dll", "libfoo.dll"}));
    EXPECT_NE(run.err.find("packing 'runtime/libbaz.dll', which the DLLs need"), std::string::npos) << run.err;

    PackRun list = run_pack(dir, {"list", "out.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("  libbar.dll  (imported by app.dll)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  libbaz.dll  (imported by libfoo.dll)\n"), std::string::npos) << list.out;
    // The newline straight after the name shows that the application library has no importer note,
    // unlike the two DLLs above.
    EXPECT_NE(list.out.find("  app.dll\n"), std::string::npos) << list.out;
}

// A DLL found by name alone must hold what is imported from it, by name
// and by ordinal (a forwarded export counts), whether --deps-from found it
// or the user added it; Windows' own DLLs are not looked into.
TEST(PackDepsExports, ADllThatLacksAnImportedFunctionIsRefused)
{
    fs::path dir = scratch_dir("exports");
    write_bytes(dir / "stub.exe", make_stub());
    DllSpec app;
    app.imports = {"KERNEL32.dll", "libgreet.dll"};
    // The lists run parallel to imports: the first belongs to KERNEL32.dll, the second to
    // libgreet.dll. '#2' asks for ordinal 2 instead of a name. The made-up kernel function would
    // make each case fail if system DLLs were checked for their exports.
    app.import_functions = {{"NoSuchKernelFunction"}, {"greet", "#2"}};
    write_bytes(dir / "app.dll", make_dll(app));
    // Builds one variant of libgreet.dll; the variants differ in what they export, directly or
    // through a forwarder written NAME=DLL.FUNCTION.
    auto greet = [](std::vector<std::string> exports, std::vector<std::string> forwarded = {}) {
        DllSpec spec;
        spec.address_table = true;
        spec.exports = std::move(exports);
        spec.forwarded = std::move(forwarded);
        return make_dll(spec);
    };
    // app.dll needs the name greet and ordinal 2, with ordinals counted from 1. 'good' and
    // 'forwards' have two exports, greet among them. 'unrelated' has two exports, so it meets the
    // ordinal but not the name; 'one' has greet alone, so it meets the name but not the ordinal.
    write_bytes(dir / "good/libgreet.dll", greet({"greet", "part"}));
    write_bytes(dir / "forwards/libgreet.dll", greet({"part"}, {"greet=libother.greet"}));
    write_bytes(dir / "unrelated/libgreet.dll", greet({"hello", "world"}));
    write_bytes(dir / "one/libgreet.dll", greet({"greet"}));
    // It exports just what app.dll needs, so the refusal can come from the image format and not
    // from a missing function.
    DllSpec pe32;
    pe32.machine = 0x14C;
    pe32.magic = 0x10B;
    pe32.exports = {"greet", "part"};
    write_bytes(dir / "x86/libgreet.dll", make_dll(pe32));
    // In 'found, unrelated' the suitable folder is given second, yet the build fails: the first
    // folder that holds a DLL of the right name settles the choice, and a later one is not tried
    // because the exports do not fit.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* refusal;  // null: packed
    } cases[] = {
        {"found, with both", {"--deps-from", "good"}, nullptr},
        {"found, one forwarded", {"--deps-from", "forwards"}, nullptr},
        {"added, with both", {"--add", "good/libgreet.dll"}, nullptr},
        {"found, unrelated", {"--deps-from", "unrelated", "--deps-from", "good"},
         "'unrelated/libgreet.dll' (from --deps-from 'unrelated'), which 'app.dll' imports as 'libgreet.dll', does "
         "not export 'greet'"},
        {"found, without the ordinal", {"--deps-from", "one"}, "does not export ordinal 2"},
        {"added, unrelated", {"--add", "unrelated/libgreet.dll"},
         "'unrelated/libgreet.dll' (from --add 'unrelated/libgreet.dll'), which 'app.dll' imports as "
         "'libgreet.dll', does not export 'greet'"},
        // The root's DLL suits app.dll; sub\app.dll takes the one beside it.
        {"beside its importer", {"--add", "good/libgreet.dll", "--add", "unrelated=sub", "--add", "app.dll=sub/"},
         "(from --add 'unrelated=sub'), which 'sub\\app.dll' imports as 'libgreet.dll', does not export 'greet'"},
        {"found, 32-bit", {"--deps-from", "x86"}, "is not a PE32+ x86-64 image"},
    };
    for (const Case& c : cases) {
        // -q keeps the notices about packed DLLs out of stderr, which may hold just one line when
        // expect_one_error reads it.
        std::vector<std::string> args = {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        if (c.refusal == nullptr) {
            EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        } else {
            expect_one_error(run, c.refusal, c.what);
            EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.what;
        }
        // The cases share one folder. Without this, the exe of a case that succeeds would still be
        // there when a later refusal is checked for having written nothing. Removing a file that
        // does not exist is no error.
        fs::remove(dir / "out.exe");
    }
}

// The imports of real programs: the JavaScript runtime (node.exe 22) and
// esbuild that the tests pack, ffmpeg 4.1 (AVICAP32) and elm-format
// (WSOCK32), both once refused; api sets; what Windows does not ship
// (mingw's runtime, the versioned C runtimes and DirectX's redistributables).
TEST(PackSystemDlls, WindowsOwnDllsAreKnownAndOthersAreNot)
{
    // The mix of spellings shows that case is ignored, that a name need not end in .dll
    // (winspool.drv), and that a bare name such as comctl32 is still recognised.
    for (const char* name : {"dbghelp.dll", "WS2_32.dll", "CRYPT32.dll", "ADVAPI32.dll", "USER32.dll", "ole32.dll",
                             "IPHLPAPI.DLL", "PSAPI.DLL", "SHELL32.dll", "USERENV.dll", "bcrypt.dll", "KERNEL32.dll",
                             "WINMM.dll", "kernel32.dll", "AVICAP32.dll", "WSOCK32.dll", "msvcrt.dll", "ntdll.dll",
                             "kernelbase.dll", "combase.dll", "winspool.drv", "comctl32", "xinput1_4.dll",
                             "d3dcompiler_47.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                             "ext-ms-win-ntuser-window-l1-1-0.dll"})
        EXPECT_TRUE(pack_is_system_dll(name)) << name;
    // Each name must be unknown except the bare 'kernel32', which the comparison singles out as
    // known. Versioned families are told apart by their full name: xinput1_4 and d3dcompiler_47
    // belong to Windows above, xinput1_3 and d3dcompiler_43 do not. The fragment 'api-ms' is not
    // enough to pass as an api set.
    for (const char* name : {"libstdc++-6.dll", "libwinpthread-1.dll", "libgcrypt-20.dll", "zlib1.dll",
                             "msvcr120.dll", "msvcp140.dll", "vcruntime140.dll", "d3dx9_43.dll", "xinput1_3.dll",
                             "d3dcompiler_43.dll", "kernel32.dll.dll", "kernel32", "", "api-ms"})
        EXPECT_EQ(pack_is_system_dll(name), std::string(name) == "kernel32") << name;
}

TEST_F(PackDeps, ADepsFromThatIsNoFolderIsRefused)
{
    // 'nowhere' does not exist and 'app.dll' exists as a file, so testing for existence alone
    // would let the second one through.
    for (const char* given : {"nowhere", "app.dll"})
        expect_one_error(build({"--deps-from", given}), "--deps-from '" + std::string(given) + "' is not a folder",
                         given);
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

TEST_F(PackDeps, AllowMissingAndPackedDllsMeetImportsInAnyCase)
{
    // A DLL already packed under another case, or beside its importer in a
    // folder of its own, is not taken from --deps-from again.
    write_bytes(dir / "mine/LIBFOO.DLL", read_bytes(dir / "runtime/libfoo.dll"));
    // The runtime folder does hold libbar.dll, but --allow-missing excuses that import and so it
    // is not packed. libbaz.dll still is, because the added LIBFOO.DLL imports it.
    PackRun run = build({"--add", "mine/LIBFOO.DLL", "--allow-missing", "libbar.dll", "--deps-from", "runtime"});
    ASSERT_EQ(run.status, 0) << run.err;
    // LIBFOO.DLL keeps the spelling the user gave it, and no second libfoo.dll appears beside it,
    // which on Windows would be the same file name.
    EXPECT_EQ(packed_names(dir / "out.exe"), (std::vector<std::string>{"app.dll", "LIBFOO.DLL", "libbaz.dll"}));
}

TEST_F(PackDeps, ADllFromDepsFromIsNamedByItsFolderInAClash)
{
    // libfoo.dll is also the folder of an added file, which no import meets,
    // so --deps-from adds it and the two entries clash.
    write_bytes(dir / "x.txt", Bytes{'x'});
    PackRun run = build({"--add", "x.txt=libfoo.dll/x.txt", "--deps-from", "runtime"});
    // expect_one_error is not used because the run is not quiet: stderr may hold packing notices
    // besides the error.
    EXPECT_EQ(run.status, 2) << run.err;
    // The text runs from the prefix to the newline, so it pins the whole message: both entries are
    // named with the option that brought them in, and the DLL found by the packer with its
    // --deps-from folder.
    EXPECT_NE(run.err.find("molber-pack: error: name 'libfoo.dll' of 'runtime/libfoo.dll' (from --deps-from "
                           "'runtime') is also a directory of 'x.txt' (from --add 'x.txt=libfoo.dll/x.txt')\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

TEST_F(PackDeps, NoticesEscapeTheControlCharactersOfTheirPaths)
{
    // Entry names refuse control characters; the folders above them may
    // still hold some, and reach the terminal only escaped.
    write_bytes(dir / "t\x1B]0;x\x07/app.cpp", Bytes{'x'});
    // This folder holds libfoo.dll alone, so the second case also needs the runtime folder for
    // libbar.dll and libbaz.dll.
    write_bytes(dir / "r\x1B[2J/libfoo.dll", read_bytes(dir / "runtime/libfoo.dll"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // The doubled backslashes stand for the visible text \x1B, four printable characters, in
        // place of the control byte itself.
        const char* shown;
    } cases[] = {
        {"the app check's warning",
         {"build", "--app", "t\x1B]0;x\x07/app.cpp", "--stub", "stub.exe", "-o", "out.exe", "--no-check-app"},
         "molber-pack: warning: application library 't\\x1B]0;x\\x07/app.cpp' is not a PE file"},
        {"a DLL packed for the imports",
         {"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "out.exe", "--deps-from", "r\x1B[2J",
          "--deps-from", "runtime"},
         "molber-pack: packing 'r\\x1B[2J/libfoo.dll', which the DLLs need\n"},
    };
    for (const Case& c : cases) {
        PackRun run = run_pack(dir, c.args);
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << c.what << ": " << run.err;
        // Looks through the whole of stderr, since a raw ESC or BEL in any other line would reach
        // the terminal just as well.
        EXPECT_EQ(run.err.find_first_of("\x1B\x07"), std::string::npos) << c.what << ": " << run.err;
    }
}

// list and verify read each file named, whatever befell the ones before,
// and end with 2 when any failed.
TEST(PackCli, ListAndVerifyTakeSeveralFiles)
{
    fs::path dir = scratch_dir("several");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "junk.exe", "junk");
    // Asserted, not expected: the checks below mean nothing unless both packed files exist.
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "a.exe"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "b.exe"}).status, 0);
    PackRun run = run_pack(dir, {"verify", "a.exe", "b.exe"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("a.exe: OK: 1 entry"), 0u) << run.out;
    EXPECT_NE(run.out.find("\nb.exe: OK: 1 entry"), std::string::npos) << run.out;
    // The bad file stands between two good ones, so b.exe in the output proves that the run went
    // on after the failure.
    run = run_pack(dir, {"verify", "a.exe", "junk.exe", "b.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("b.exe: OK"), std::string::npos) << run.out;
    // Compared whole, so the good files must add nothing to stderr.
    EXPECT_EQ(run.err, "molber-pack: error: 'junk.exe' is not a PE file (no MZ header)\n");
    run = run_pack(dir, {"list", "a.exe", "junk.exe", "b.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out.find("a.exe:\nlauncher: console\n"), 0u) << run.out;
    // With several files each gets a heading, and a blank line parts them. The heading of junk.exe
    // is printed although nothing follows it, as its error goes to stderr.
    EXPECT_NE(run.out.find("\n\njunk.exe:\n\nb.exe:\nlauncher: console\n"), std::string::npos) << run.out;
    // One file is listed as before, without a heading.
    run = run_pack(dir, {"list", "a.exe"});
    EXPECT_EQ(run.out.find("launcher: console\n"), 0u) << run.out;
}

TEST(PackOutputGuard, AnOutputThatIsAnInputIsRefused)
{
    // victim is the file that writing the output would destroy. It can differ from the name after
    // -o, as with the links and the path through sub/.. that lead to the same file.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* victim;
        const char* fragment;
    } cases[] = {
        {"the app", {"build", "--app", "app.dll", "-o", "app.dll"}, "app.dll", "is the application library"},
        {"the app by another path", {"build", "--app", "app.dll", "-o", "sub/../app.dll"}, "app.dll",
         "is the application library"},
        {"a link to the app", {"build", "--app", "app.dll", "-o", "link.dll"}, "app.dll",
         "is the application library"},
        {"a hard link to a packed file", {"build", "--app", "app.dll", "--add", "tree", "-o", "hard.txt"},
         "tree/data.txt", "is a file to pack"},
        {"the stub", {"build", "--app", "app.dll", "-o", "./stub.exe"}, "stub.exe", "is the launcher stub"},
        {"the list", {"build", "--app", "app.dll", "--from-list", "list.txt", "-o", "list.txt"}, "list.txt",
         "is a list of files"},
        {"the payload", {"attach", "--payload", "payload.bin", "-o", "payload.bin"}, "payload.bin", "is the payload"},
        {"the stub when attaching", {"attach", "--payload", "payload.bin", "-o", "stub.exe"}, "stub.exe",
         "is the launcher stub"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / "app.dll", make_dll());
        write_bytes(dir / "tree/data.txt", Bytes{'d'});
        write_bytes(dir / "payload.bin", Bytes{'p'});
        write_bytes(dir / "list.txt", Bytes{'t', 'r', 'e', 'e', '\n'});
        fs::create_directories(dir / "sub");
        // The target is relative to the folder of the link, so link.dll leads to the app.dll
        // beside it.
        fs::create_symlink("app.dll", dir / "link.dll");
        // A hard link has no target to follow: hard.txt and tree/data.txt are two equal names of
        // one file, so comparing resolved paths would miss the clash and the identity of the file
        // has to be compared.
        fs::create_hard_link(dir / "tree/data.txt", dir / "hard.txt");
        Bytes before = read_bytes(dir / c.victim);
        // Taken before the run, so that a partial output or temporary file left behind by the
        // refusal shows up as a difference.
        std::vector<std::string> files = list_tree(dir);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--stub", "stub.exe"});
        expect_one_error(run_pack(dir, args), c.fragment, c.what);
        EXPECT_TRUE(read_bytes(dir / c.victim) == before) << c.what;
        EXPECT_EQ(list_tree(dir), files) << c.what;
        // Reading through the link cannot tell whether it was replaced by a regular file with the
        // same bytes, so the link itself is checked.
        EXPECT_TRUE(fs::is_symlink(dir / "link.dll")) << c.what;
    }
}

TEST(PackCli, SubcommandMistakesPointAtHelp)
{
    fs::path dir = scratch_dir("c");
    const std::string names = "the subcommands are build, attach, list, info, verify and extract (see molber-pack --help)";
    // Two cases are easy to misread. '-q list' fails although list takes -q, because options must
    // follow the subcommand. The --level and --threads texts pin the range and the default shown
    // by the help, for example 1 to 22 with 3 as the default.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // in stdout when the status is 0, else in stderr
    } cases[] = {
        {{}, 2, "no subcommand given; " + names},
        {{"bogus"}, 2, "'bogus' is not a subcommand; " + names},
        {{"help", "bogus"}, 2, "'bogus' is not a subcommand; "},
        {{"help"}, 0, "molber-pack help SUBCOMMAND"},
        {{"help", "build"}, 0, "--app TEXT Excludes: --exe"},
        {{"help", "build"}, 0, "--level INT:INT in [1 - 22]=3"},
        {{"build", "--help"}, 0, "--threads INT:INT in [0 - 256]=0"},
        {{"build", "-o", "x.exe"}, 2, "--app is required (see molber-pack help build)"},
        {{"--frobnicate"}, 2, "(see molber-pack --help)"},
        {{"--nosuch"}, 2, "'--nosuch' is not an option of molber-pack itself; options follow the subcommand, and "
                          "the subcommands are build, attach"},
        {{"-q", "list", "x.exe"}, 2, "'-q' is not an option of molber-pack itself"},
        {{"--version"}, 0, "molber-pack "},
        {{"help", "extract"}, 0, "--force"},
    };
    for (const Case& c : cases) {
        PackRun run = run_pack(dir, c.args);
        // Labels a failure with the first two arguments at most; the empty command line needs its
        // own label because args[0] does not exist there.
        std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.err;
        if (c.status == 0)
            EXPECT_NE(run.out.find(c.out), std::string::npos) << shown << ": " << run.out;
        else
            expect_one_error(run, c.out, shown);
    }
}

// -q is taken by every subcommand: build and verify print nothing but
// errors with it, list and info still print their result.
TEST(PackCli, QuietIsTakenByEverySubcommand)
{
    fs::path dir = scratch_dir("quiet");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    // The order of the cases matters: build writes the out.exe that the next ones read, and
    // extract writes the out.payload that attach takes at the end. The option also changes its
    // place and its spelling, so it must work before and after the file names.
    struct Case {
        std::vector<std::string> args;
        bool prints;  // stdout holds the result
    } cases[] = {
        {{"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "out.exe", "-q"}, false},
        {{"list", "out.exe", "-q"}, true},
        {{"info", "-q", "out.exe"}, true},
        {{"verify", "-q", "out.exe"}, false},
        {{"extract", "out.exe", "--payload", "out.payload", "-q"}, false},
        {{"extract", "out.exe", "tree", "--quiet"}, false},
        {{"attach", "--payload", "out.payload", "--stub", "stub.exe", "-o", "again.exe", "-q"}, false},
    };
    for (const Case& c : cases) {
        PackRun run = run_pack(dir, c.args);
        EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.args[0];
        EXPECT_EQ(!run.out.empty(), c.prints) << c.args[0] << ": " << run.out;
    }
    // Quiet runs could hide a bad result, so the exe that went through build, extract and attach
    // is verified once more.
    EXPECT_EQ(run_pack(dir, {"verify", "again.exe"}).status, 0);
}

TEST(PackCli, AMissingStubIsNamedWithTheWayToGiveOne)
{
    fs::path dir = scratch_dir("s");
    write_bytes(dir / "app.dll", make_dll());
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--stub", "nope.exe", "-o", "out.exe"});
    expect_one_error(run, "the launcher stub 'nope.exe' is missing (--stub names it)", "given stub");
    // The default stub is sought relative to the packer: for a packer at X/bin/molber-pack this
    // gives X/share/molber/molber-launcher.exe.
    fs::path beside = fs::path(MOLBER_PACK_EXE).parent_path().parent_path() / "share/molber/molber-launcher.exe";
    // Where a stub does lie at the default place, the build without --stub would find it and write
    // out.exe, so this half is left out and the last check of the test still holds.
    if (!fs::exists(beside)) {
        run = run_pack(dir, {"build", "--app", "app.dll", "-o", "out.exe"});
        expect_one_error(run, "is missing (it is looked for beside the packer; name one with --stub FILE)",
                         "default stub");
    }
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

// Every cut of a DLL with tables is read without a fault: a problem or the
// names that lie before the cut.
TEST(PeModule, TruncatedTablesAreReadSafely)
{
    DllSpec spec;
    spec.imports = {"a.dll", "b.dll"};
    spec.delay_imports = {"c.dll"};
    Bytes whole = make_dll(spec);
    // One module serves for each read below, so pe_read_module has to clear what an earlier call
    // left; names that piled up would break the limit of three.
    PeModule module;
    ASSERT_EQ(pe_read_module(pe_memory_reader(whole), whole.size(), module), "");
    // Delayed imports land in the same list as the ordinary ones, after them.
    EXPECT_EQ(module.imports, (std::vector<std::string>{"a.dll", "b.dll", "c.dll"}));
    // The spec names no exports, so run_code comes from the defaults of DllSpec.
    EXPECT_EQ(module.exports, std::vector<std::string>{"run_code"});
    EXPECT_EQ(module.characteristics & PE_FILE_DLL, PE_FILE_DLL);
    for (size_t size = 0; size < whole.size(); size++) {
        // A copy that ends at the cut, so a read beyond it leaves the buffer instead of quietly
        // finding the rest of the whole image.
        Bytes cut(whole.begin(), whole.begin() + size);
        std::string problem = pe_read_module(pe_memory_reader(cut), cut.size(), module);
        EXPECT_LE(module.imports.size(), 3u);
        // From this size on, losing names without a word is a failure: the reader must either
        // report a problem or return the three imports. For shorter cuts just the upper limit on
        // the count is checked.
        if (size >= 0x400) {
            EXPECT_TRUE(!problem.empty() || module.imports.size() == 3) << size;
        }
    }
}

// An output that cannot be written where it is named is refused first: its
// message comes before anything else is read (the stub here is missing).
TEST(PackOutputPlace, ADirectoryOrAMissingFolderIsNamedBeforeAnyWork)
{
    // The messages repeat the path as typed, trailing slash included, and name the whole parent
    // folder: for gone/deeper/out.exe that is 'gone/deeper', not the first level that is absent. A
    // parent that exists but is a file gets a message of its own.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"build into a directory", {"build", "--app", "app.dll", "-o", "sub"}, "the output 'sub' is a directory"},
        {"build into a directory with a slash", {"build", "--app", "app.dll", "-o", "sub/"},
         "the output 'sub/' is a directory"},
        {"build into a missing folder", {"build", "--app", "app.dll", "-o", "gone/out.exe"},
         "the folder 'gone' does not exist"},
        {"build below a file", {"build", "--app", "app.dll", "-o", "app.dll/out.exe"},
         "the folder 'app.dll' is not a directory"},
        {"attach into a directory", {"attach", "--payload", "payload.bin", "-o", "sub"},
         "the output 'sub' is a directory"},
        {"attach into a missing folder", {"attach", "--payload", "payload.bin", "-o", "gone/deeper/out.exe"},
         "the folder 'gone/deeper' does not exist"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        write_bytes(dir / "app.dll", make_dll());
        write_bytes(dir / "payload.bin", Bytes{'p'});
        fs::create_directories(dir / "sub");
        std::vector<std::string> files = list_tree(dir);
        std::vector<std::string> args = c.args;
        // The absent stub is the probe for the order of the checks: were it looked for first, its
        // error would appear in place of the one about the output.
        args.insert(args.end(), {"--stub", "missing-stub.exe"});
        PackRun run = run_pack(dir, args);
        expect_one_error(run, c.message, c.what);
        // Stricter than the fragment check above: nothing may stand before or after the message.
        EXPECT_EQ(run.err, std::string("molber-pack: error: ") + c.message + "\n") << c.what;
        // The refusal must not create anything either, such as the missing folder or an empty
        // output.
        EXPECT_EQ(list_tree(dir), files) << c.what;
    }
}
