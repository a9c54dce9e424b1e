// molber-pack build --exe: a prebuilt program as entry 1, its checks, its
// fixed arguments as the image stores them, the stub that follows its
// subsystem, its DLLs in its own folder, and list, info and verify on it.
#include "tests/pack/pack_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Values of the subsystem field in a PE optional header; the underlying type is the field's width,
// as put_u16 writes it.
enum : uint16_t { GUI = 2, CONSOLE = 3 };

// A PE32+ x86-64 executable of that subsystem.
Bytes make_program(uint16_t subsystem = CONSOLE, std::vector<std::string> imports = {})
{
    // Starts from the DLL builder and turns its result into an executable: no DLL flag, no
    // exports, the given imports. The subsystem is then written over the finished image, at offset
    // 68 of the optional header.
    DllSpec spec;
    spec.dll = false;
    spec.exports = {};
    spec.imports = std::move(imports);
    Bytes b = make_dll(spec);
    put_u16(b, STUB_OPT + 68, subsystem);
    return b;
}

// The packer tells a console launcher from a windowed one by this field, so one stub image with a
// different value stands for either kind.
Bytes stub_of(uint16_t subsystem)
{
    Bytes stub = make_stub();
    put_u16(stub, STUB_OPT + 68, subsystem);
    return stub;
}

std::vector<std::string> names_in(const fs::path& exe)
{
    std::vector<std::string> names;
    for (const auto& entry : decode_payload(packed_payload(read_bytes(exe)))) {
        std::string name;
        // Keeps the low byte of each unit only, which is right for ASCII names such as the ones
        // these tests pack.
        for (char16_t unit : entry.first)
            name += (char)unit;
        names.push_back(name);
    }
    return names;
}

// The configuration as the image must store it: UTF-16LE strings, each
// with a zero unit after it, the kind first.
Bytes stored_form(const std::vector<std::u16string>& strings)
{
    Bytes out;
    for (const auto& s : strings) {
        // Adding u'\0' puts the closing zero unit through the same loop, low byte first. "exe"
        // becomes 65 00 78 00 65 00 00 00 in hexadecimal, and an empty string becomes just two
        // zero bytes, so it still counts as an entry.
        for (char16_t unit : s + u'\0') {
            out.push_back((uint8_t)unit);
            out.push_back((uint8_t)(unit >> 8));
        }
    }
    return out;
}

// A resource name as the resource directory holds it: UTF-16LE, counted.
Bytes utf16_of(const std::u16string& text)
{
    Bytes out = stored_form({text});
    // Drops the closing zero unit that stored_form adds: a name in the directory has a count
    // before it and no terminator, so the bytes with one might not be found.
    out.resize(out.size() - 2);
    return out;
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

void expect_refused(const PackRun& run, const std::string& fragment, const std::string& what)
{
    // A refusal has three parts: exit status 2, a message that begins with the tool's error
    // prefix, and the reason given. The checks don't stop the test, so a loop over cases goes on
    // to the next one.
    EXPECT_EQ(run.status, 2) << what << ": " << run.err;
    EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << what << ": " << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << what << ": " << run.err;
}

}  // namespace

TEST(PackProgram, TheProgramIsEntryOneAndItsArgumentsAreStored)
{
    fs::path dir = scratch_dir("program");
    write_bytes(dir / "stub.exe", stub_of(CONSOLE));
    write_bytes(dir / "node.exe", make_program());
    write_text(dir / "app/main.js", "console.log(1)");
    // SOURCE=DEST sets the name inside the payload, where its slash becomes a backslash. The
    // folder given to --add contributes its contents and not its own name, so main.js lands at the
    // root. The form --arg=-e passes a value that starts with a dash.
    PackRun run = run_pack(dir, {"build", "--exe", "node.exe=bin/node.exe", "--add", "app", "--arg",
                                 "{RUN_DIR}\\app\\main.js", "--arg", "", "--arg", "two words \xC3\xA9", "--arg=-e",
                                 "--stub", "stub.exe", "-o", "out.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(names_in(dir / "out.exe"), (std::vector<std::string>{"bin\\node.exe", "main.js"}));
    Bytes exe = read_bytes(dir / "out.exe");
    EXPECT_TRUE(contains(exe, utf16_of(u"MOLBER_ENTRY")));
    // The strings are searched for as one run of bytes, which fixes their order, the kind "exe" in
    // front and the empty argument between two others. {RUN_DIR} is stored as typed, not expanded.
    EXPECT_TRUE(contains(exe, stored_form({u"exe", u"{RUN_DIR}\\app\\main.js", u"", u"two words \u00e9", u"-e"})));

    const std::string entry = "entry: program bin\\node.exe\n"
                              "fixed argument: {RUN_DIR}\\app\\main.js\n"
                              "fixed argument: \n"
                              "fixed argument: two words \xC3\xA9\n"
                              "fixed argument: -e\n";
    PackRun listed = run_pack(dir, {"list", "out.exe"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Compares everything before the first run of three spaces, where the table of entries begins,
    // so no other line may come between the launcher and the arguments.
    EXPECT_EQ(listed.out.substr(0, listed.out.find("   ")), "launcher: console\n" + entry) << listed.out;
    PackRun info = run_pack(dir, {"info", "out.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    // In info the same block must follow directly after the line that ends in "(the launcher's
    // own)".
    EXPECT_NE(info.out.find("(the launcher's own)\n" + entry), std::string::npos) << info.out;
    PackRun verified = run_pack(dir, {"verify", "out.exe"});
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST(PackProgram, ALibraryImageStoresNoEntryAndShowsNone)
{
    fs::path dir = scratch_dir("library");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "out.exe"}).status, 0);
    // The name of the resource must be missing, not just its contents: a library image has no
    // entry record at all, not an empty one.
    EXPECT_FALSE(contains(read_bytes(dir / "out.exe"), utf16_of(u"MOLBER_ENTRY")));
    EXPECT_EQ(run_pack(dir, {"info", "out.exe"}).out.find("entry:"), std::string::npos);
    EXPECT_EQ(run_pack(dir, {"list", "out.exe"}).out.find("entry:"), std::string::npos);
}

TEST(PackProgram, WhatCannotBeTheProgramIsRefusedWithItsReason)
{
    DllSpec library;
    DllSpec arm64;
    arm64.dll = false;
    arm64.machine = 0xAA64;
    // packs_when_forced marks refusals that come from checking the program, which --no-check-app
    // turns into warnings. Wrong options, bad arguments and missing files stay refused. Characters
    // in an argument are counted from 1, so in "x{RUN_DIR" the brace that is never closed is
    // character 2.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* fragment;
        bool packs_when_forced;
        // The refusal suggests --no-check-app only where the program
        // could then run: never for a DLL or a file that is no PE image.
        bool suggests_forcing = false;
    } cases[] = {
        {"a DLL", {"--exe", "lib.dll=lib.exe"}, "is a DLL, not an executable", true},
        {"another machine's exe", {"--exe", "arm.exe"}, "is neither a PE32+ x86-64 nor a PE32 x86 image", true, true},
        {"not a PE file", {"--exe", "text.exe"}, "is not a PE file", true},
        {"no .exe name", {"--exe", "tool.bin"}, "is named 'tool.bin', which does not end in .exe", true, true},
        {"no .exe name, not a PE file", {"--exe", "text.bin"}, "does not end in .exe; is not a PE file", true},
        {"no .exe destination", {"--exe", "tool.exe=bin/tool"}, "is named 'tool', which does not end in .exe", true,
         true},
        {"a directory", {"--exe", "folder"}, "names a directory", false},
        {"missing", {"--exe", "gone.exe"}, "gone.exe", false},
        {"both entries", {"--exe", "tool.exe", "--app", "lib.dll"}, "excludes", false},
        {"no entry", {}, "--exe or --app is required", false},
        {"--arg without --exe", {"--app", "lib.dll", "--arg", "x"}, "requires --exe", false},
        {"another variable", {"--exe", "tool.exe", "--arg", "{TEMP}\\x"}, "the brace at character 1 is not part of {RUN_DIR}",
         false},
        {"a lone closing brace", {"--exe", "tool.exe", "--arg", "a}"}, "the brace at character 2", false},
        {"an unclosed variable", {"--exe", "tool.exe", "--arg", "x{RUN_DIR"}, "the brace at character 2", false},
        {"not UTF-8", {"--exe", "tool.exe", "--arg", "\xFF"}, "is not UTF-8", false},
    };
    for (const Case& c : cases) {
        // The check that out.exe doesn't exist relies on an empty folder for each case, since the
        // forced run of the case before wrote a file of that name.
        fs::path dir = scratch_dir("refused");
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / "lib.dll", make_dll(library));
        write_bytes(dir / "arm.exe", make_dll(arm64));
        write_text(dir / "text.exe", "not a program");
        write_text(dir / "text.bin", "not a program");
        write_bytes(dir / "tool.bin", make_program());
        write_bytes(dir / "tool.exe", make_program());
        fs::create_directories(dir / "folder");
        std::vector<std::string> args = {"build", "--stub", "stub.exe", "-o", "out.exe"};
        // The case's options go in right after "build", which has to stay the first argument.
        args.insert(args.begin() + 1, c.args.begin(), c.args.end());
        PackRun refused = run_pack(dir, args);
        expect_refused(refused, c.fragment, c.what);
        // Compares two truth values, so the hint fails the test both where it is missing and where
        // it shouldn't appear.
        EXPECT_EQ(refused.err.find("--no-check-app") != std::string::npos, c.suggests_forcing) << c.what << refused.err;
        EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.what;
        if (!c.packs_when_forced)
            continue;
        args.push_back("--no-check-app");
        PackRun forced = run_pack(dir, args);
        EXPECT_EQ(forced.status, 0) << c.what << ": " << forced.err;
        EXPECT_NE(forced.err.find("molber-pack: warning: program '"), std::string::npos) << c.what << forced.err;
        // The forced run must still give the reason: the same fragment that the refusal had now
        // stands in a warning.
        EXPECT_NE(forced.err.find(c.fragment), std::string::npos) << c.what << ": " << forced.err;
    }
}

// The DLL packed as the program, with --no-check-app: the image says
// "program" and verify holds it to that.
TEST(PackProgram, VerifyRefusesAProgramEntryThatIsNoExecutable)
{
    fs::path dir = scratch_dir("verify");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "lib.dll", make_dll());
    // The destination ends in .exe, so only the image itself is wrong. Without --no-check-app
    // build would refuse it and there would be nothing to verify.
    ASSERT_EQ(run_pack(dir, {"build", "--exe", "lib.dll=lib.exe", "--no-check-app", "--stub", "stub.exe", "-o",
                             "out.exe"})
                  .status,
              0);
    PackRun verified = run_pack(dir, {"verify", "out.exe"});
    expect_refused(verified, "stores a program entry, but its first entry 'lib.exe' is a DLL", "verify");
}

TEST(PackProgram, TheStubFollowsTheSubsystemUnlessOneIsNamed)
{
    // A stub that is named wins over the program's subsystem: the launcher expected is always the
    // stub's kind. A mismatch gives a warning and still packs, even where --windowed asks for that
    // kind.
    struct Case {
        uint16_t program;
        std::vector<std::string> flags;
        const char* launcher;
        const char* warning;  // or empty
    } cases[] = {
        {CONSOLE, {"--stub", "console.exe"}, "console", ""},
        {GUI, {"--stub", "windowed.exe"}, "windowed", ""},
        {GUI, {"--stub", "console.exe"}, "console", "is a GUI program and the stub 'console.exe' the console launcher"},
        {CONSOLE, {"--stub", "windowed.exe", "--windowed"}, "windowed",
         "is a console program and the stub 'windowed.exe' the windowed launcher"},
        {CONSOLE, {"--stub", "windowed.exe"}, "windowed", "is a console program and the stub 'windowed.exe'"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir("stubs");
        write_bytes(dir / "console.exe", stub_of(CONSOLE));
        write_bytes(dir / "windowed.exe", stub_of(GUI));
        write_bytes(dir / "tool.exe", make_program(c.program));
        std::vector<std::string> args = {"build", "--exe", "tool.exe", "-o", "out.exe"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        // A warning must appear exactly when the row expects one. The next check can't show that
        // alone, since an empty fragment is found in any text.
        EXPECT_EQ(run.err.find("warning") == std::string::npos, std::string(c.warning).empty()) << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        PackRun listed = run_pack(dir, {"list", "out.exe"});
        EXPECT_EQ(listed.out.rfind(std::string("launcher: ") + c.launcher + "\n", 0), 0u) << listed.out;
    }
    // Without a stub named, the one beside the packer of the program's kind
    // is looked for.
    fs::path dir = scratch_dir("default");
    write_bytes(dir / "gui.exe", make_program(GUI));
    PackRun run = run_pack(dir, {"build", "--exe", "gui.exe", "-o", "out.exe"});
    // Goes up from the packer's own folder to its parent: for a packer at /x/bin/tool the launcher
    // is expected under /x/share/molber. The path is normalized so that it can be compared with
    // the message as text.
    std::string expected = (fs::path(MOLBER_PACK_EXE).parent_path().parent_path() /
                            "share/molber/molber-launcher-windowed.exe")
                               .lexically_normal()
                               .native();
    // Only a missing launcher makes the packer print the path it looked for. Where one is
    // installed the build can go through, so nothing is checked then.
    if (!fs::exists(expected)) {
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    }
}

// The loader looks for a program's DLLs in its own folder: one at the root
// does not meet the import, and --deps-from puts what it finds beside the
// program.
TEST(PackProgram, DllsOfTheProgramBelongInItsFolder)
{
    fs::path dir = scratch_dir("deps");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "tool.exe", make_program(CONSOLE, {"KERNEL32.dll", "libfoo.dll"}));
    // libfoo.dll itself imports libbar.dll, so packing the program's direct imports alone would
    // leave the chain incomplete. KERNEL32.dll comes with Windows and needs no file.
    DllSpec foo;
    foo.exports = {"foo"};
    foo.imports = {"libbar.dll"};
    DllSpec bar;
    bar.exports = {"bar"};
    write_bytes(dir / "runtime/libfoo.dll", make_dll(foo));
    write_bytes(dir / "runtime/libbar.dll", make_dll(bar));
    write_bytes(dir / "root/libfoo.dll", make_dll(foo));

    // Adding the folder root puts libfoo.dll at the top of the payload while the program sits in
    // bin, so its import stays unmet and the build is refused.
    expect_refused(run_pack(dir, {"build", "--exe", "tool.exe=bin/tool.exe", "--add", "root", "--stub", "stub.exe",
                                  "-o", "out.exe"}),
                   "'libfoo.dll', imported by 'bin\\tool.exe'", "a DLL at the root");
    PackRun run = run_pack(dir, {"build", "--exe", "tool.exe=bin/tool.exe", "--deps-from", "runtime", "--stub",
                                 "stub.exe", "-o", "out.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The program stays first, because the first entry is the one that is started; the DLLs follow
    // in order of name and not in the order they were found. libbar.dll is there although only
    // libfoo.dll asks for it.
    EXPECT_EQ(names_in(dir / "out.exe"), (std::vector<std::string>{"bin\\tool.exe", "bin\\libbar.dll", "bin\\libfoo.dll"}));
    run = run_pack(dir, {"build", "--exe", "tool.exe", "--deps-from", "runtime", "--stub", "stub.exe", "-o",
                         "out.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With the program at the root, its own folder is the root, so the same DLLs now go there
    // without a prefix.
    EXPECT_EQ(names_in(dir / "out.exe"), (std::vector<std::string>{"tool.exe", "libbar.dll", "libfoo.dll"}));
}

// A payload carries no entry configuration: moved by extract --payload and
// attach, a program's payload takes its entry and fixed arguments again
// from attach, and neither attach nor verify lets through an executable
// whose launcher would take the program for an application library.
TEST(PackProgram, AMovedPayloadKeepsItsProgramEntryOnlyWhenAttachIsGivenIt)
{
    fs::path dir = scratch_dir("program-attach");
    write_bytes(dir / "stub.exe", stub_of(CONSOLE));
    write_bytes(dir / "node.exe", make_program());
    write_bytes(dir / "app.dll", make_dll());
    ASSERT_EQ(run_pack(dir, {"build", "--exe", "node.exe=bin/node.exe", "--arg", "{RUN_DIR}\\main.js", "--stub",
                             "stub.exe", "-q", "-o", "tool.exe"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "lib.exe"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"extract", "tool.exe", "--payload", "tool.bin"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"extract", "lib.exe", "--payload", "lib.bin"}).status, 0);

    // For attach, --exe names the first entry of the payload by its full path and not a file on
    // disk: "node.exe" is refused where "bin/node.exe" is taken, with either slash. An entry that
    // is a DLL is refused even if the name is right. The packed program used as a stub must lose
    // its old program entry, or verify would refuse the library that now comes first.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* fragment;  // nullptr: attached
    } cases[] = {
        {"program without --exe", {"--payload", "tool.bin", "--stub", "stub.exe"},
         "starts with the program 'bin\\node.exe', and a payload does not carry its entry configuration: give "
         "attach --exe bin\\node.exe"},
        {"another name", {"--payload", "tool.bin", "--stub", "stub.exe", "--exe", "node.exe"},
         "the payload's first entry is 'bin\\node.exe'"},
        {"library with --exe", {"--payload", "lib.bin", "--stub", "stub.exe", "--exe", "app.dll"},
         "is not an executable"},
        {"a packed program as the stub", {"--payload", "lib.bin", "--stub", "tool.exe"}, nullptr},
        {"program", {"--payload", "tool.bin", "--stub", "stub.exe", "--exe", "bin/node.exe", "--arg",
                     "{RUN_DIR}\\main.js"},
         nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"attach", "-o", "moved.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The cases share one folder, so the result of an earlier case has to go first; otherwise
        // the check that a refused attach wrote nothing could see an old file. Removing a file
        // that isn't there is no error.
        fs::remove(dir / "moved.exe");
        PackRun run = run_pack(dir, args);
        if (c.fragment != nullptr) {
            expect_refused(run, c.fragment, c.what);
            EXPECT_FALSE(fs::exists(dir / "moved.exe")) << c.what;
            continue;
        }
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_EQ(run_pack(dir, {"verify", "moved.exe"}).status, 0) << c.what;
    }
    // The program's entry and argument are back as build stored them (the
    // identity stays with the executable, as attach always had it).
    std::string moved = run_pack(dir, {"info", "moved.exe"}).out;
    std::string built = run_pack(dir, {"info", "tool.exe"}).out;
    // Has to hold before the next line: if "entry:" weren't found, substr would get npos and throw
    // instead of failing with a message.
    ASSERT_NE(built.find("entry: program"), std::string::npos) << built;
    // Compares from "entry:" to the end, which leaves out the lines above it, where the identity
    // of the two executables may differ.
    EXPECT_EQ(moved.substr(moved.find("entry:")), built.substr(built.find("entry:")));
    EXPECT_EQ(run_pack(dir, {"list", "moved.exe"}).out, run_pack(dir, {"list", "tool.exe"}).out);

    // Unchecked, attach writes what it is given; verify then refuses it.
    ASSERT_EQ(run_pack(dir, {"attach", "--no-check-payload", "--payload", "tool.bin", "--stub", "stub.exe", "-o",
                             "unchecked.exe"}).status, 0);
    // The reverse of a library packed as a program: here the image names no program while its
    // first entry is one. verify finds it by comparing the stored entry kind with the entry's own
    // header.
    expect_refused(run_pack(dir, {"verify", "unchecked.exe"}),
                   "stores no program entry, but its first entry 'bin\\node.exe' is an executable", "verify");
}

// The loader looks in the program's own folder first, so the DLLs it (and
// they) import that lie beside it are packed without being named, before
// those of --deps-from, and the summary names each.
TEST(PackProgram, DllsBesideTheProgramArePackedByDefault)
{
    fs::path dir = scratch_dir("beside");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "bin/tool.exe", make_program(CONSOLE, {"KERNEL32.dll", "libfoo.dll"}));
    DllSpec foo;
    foo.exports = {"foo"};
    // The import is spelled in capitals while the file is libbar.dll. Windows ignores case in DLL
    // names, so the packer has to find the file all the same, and it packs it under the file's own
    // spelling.
    foo.imports = {"LIBBAR.dll"};
    DllSpec bar;
    bar.exports = {"bar"};
    // An extra export makes this libfoo.dll differ in its bytes from the one beside the program,
    // so the contents show which of the two was packed.
    DllSpec other;
    other.exports = {"foo", "other"};
    write_bytes(dir / "bin/libfoo.dll", make_dll(foo));
    write_bytes(dir / "bin/libbar.dll", make_dll(bar));
    // Nothing imports this DLL. It must stay out of the payload, which shows that the folder is
    // searched for imports and not packed whole.
    write_bytes(dir / "bin/unused.dll", make_dll(bar));
    write_bytes(dir / "runtime/libfoo.dll", make_dll(other));
    struct Case {
        const char* what;
        fs::path cwd;
        std::vector<std::string> args;
        const char* shown;  // how the summary names libfoo.dll
    } cases[] = {
        {"from another folder", dir, {"--exe", "bin/tool.exe"}, "bin/libfoo.dll"},
        {"from its own folder", dir / "bin", {"--exe", "tool.exe"}, "./libfoo.dll"},
        {"before --deps-from", dir, {"--exe", "bin/tool.exe", "--deps-from", "runtime"}, "bin/libfoo.dll"},
    };
    for (const Case& c : cases) {
        // The cases run in different working folders, so the stub and the output are given as full
        // paths; only the program's path depends on where the run starts.
        std::vector<std::string> args = {"build", "--stub", (dir / "stub.exe").string(), "-o", (dir / "out.exe").string()};
        args.insert(args.begin() + 1, c.args.begin(), c.args.end());
        PackRun run = run_pack(c.cwd, args);
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(std::string("packing '") + c.shown + "'"), std::string::npos) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find("libbar.dll'"), std::string::npos) << c.what << ": " << run.err;
        auto entries = decode_payload(packed_payload(read_bytes(dir / "out.exe")));
        // Stops the test unless there are three entries, since entries[2] is read below.
        ASSERT_EQ(entries.size(), 3u) << c.what;
        EXPECT_EQ(names_in(dir / "out.exe"), (std::vector<std::string>{"tool.exe", "libbar.dll", "libfoo.dll"})) << c.what;
        Bytes beside = read_bytes(dir / "bin/libfoo.dll");
        // By the order just checked, entries[2] is libfoo.dll. Its bytes must be those of the file
        // beside the program, also when --deps-from offers another of the same name.
        EXPECT_EQ(entries[2].second, std::string(beside.begin(), beside.end())) << c.what;
    }
}

// 64-bit Windows runs a 32-bit x86 program through WOW64: a PE32 --exe is
// taken, its imports are held to the same check as a 64-bit program's (met
// by 32-bit DLLs only), and info says which it is.
TEST(PackProgram, A32BitProgramIsTakenWithItsOwnImportCheck)
{
    fs::path dir = scratch_dir("pe32");
    write_bytes(dir / "stub.exe", make_stub());
    DllSpec program;
    program.dll = false;
    program.exports = {};
    // 0x14C is the machine number of 32-bit x86 and 0x10B marks the PE32 optional header. A 32-bit
    // image needs both.
    program.machine = 0x14C;
    program.magic = 0x10B;
    program.imports = {"KERNEL32.dll", "WSOCK32.dll", "libgcrypt-20.dll"};
    // One list of functions for each import, in the same order; empty lists import the DLL without
    // asking for a function by name.
    program.import_functions = {{}, {}, {}};
    write_bytes(dir / "bin/tool.exe", make_dll(program));
    // The two DLLs share their name and export and differ in machine and header kind only, so a
    // check by name alone couldn't tell them apart.
    DllSpec gcrypt32 = DllSpec();
    gcrypt32.machine = 0x14C;
    gcrypt32.magic = 0x10B;
    gcrypt32.exports = {"gcry_check_version"};
    DllSpec gcrypt64;
    gcrypt64.exports = {"gcry_check_version"};
    write_bytes(dir / "x86/libgcrypt-20.dll", make_dll(gcrypt32));
    write_bytes(dir / "x64/libgcrypt-20.dll", make_dll(gcrypt64));
    std::vector<std::string> build = {"build", "--exe", "bin/tool.exe", "--stub", "stub.exe", "-o", "out.exe"};
    // Works on a copy of the common arguments, so the options of one run don't carry over into the
    // next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = build;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // No folder is given and no such DLL lies beside the program, so the import is unmet. Only
    // this one is named: KERNEL32.dll and WSOCK32.dll belong to Windows. Without a destination the
    // program is packed as tool.exe, its folder dropped.
    expect_refused(run_pack(dir, build), "'libgcrypt-20.dll', imported by 'tool.exe'", "nothing to meet it");
    PackRun wrong = run_pack(dir, with({"--deps-from", "x64"}));
    expect_refused(wrong, "is not a PE32 x86 image, as the 32-bit program is", "a 64-bit DLL");
    PackRun run = run_pack(dir, with({"--deps-from", "x86"}));
    ASSERT_EQ(run.status, 0) << run.err;
    // With the matching DLL the program packs without a warning, so being 32-bit is no reason for
    // one.
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_EQ(names_in(dir / "out.exe"), (std::vector<std::string>{"tool.exe", "libgcrypt-20.dll"}));
    PackRun info = run_pack(dir, {"info", "out.exe"});
    EXPECT_NE(info.out.find("entry: program tool.exe\nprogram image: 32-bit x86 (PE32; 64-bit Windows runs it "
                            "through WOW64)\n"),
              std::string::npos)
        << info.out;
    EXPECT_EQ(run_pack(dir, {"verify", "out.exe"}).status, 0);
}

// --env NAME=VALUE is stored for either kind of entry, in order, and shown by
// info and list; what the launcher would refuse is refused with the
// setting named; an image without it stores nothing.
TEST(PackProgram, EnvironmentSettingsAreStoredAndShown)
{
    fs::path dir = scratch_dir("env");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "tool.exe", make_program());
    write_bytes(dir / "app.dll", make_dll());
    // A setting is split at its first '=': LAST=a=b sets LAST to "a=b". The value may be empty, as
    // in EMPTY=, but the name may not. The last one uses the joined form of the option.
    const std::vector<std::string> env = {"--env", "NODE_DISABLE_COMPILE_CACHE=1", "--env",
                                          "APP_HOME={RUN_DIR}\\app", "--env", "EMPTY=", "--env=LAST=a=b"};
    const std::string shown = "environment: NODE_DISABLE_COMPILE_CACHE=1\n"
                              "environment: APP_HOME={RUN_DIR}\\app\n"
                              "environment: EMPTY=\n"
                              "environment: LAST=a=b\n";
    // The element types are written out because a range-for can't deduce them from bare nested
    // braces.
    for (std::vector<std::string> entry : {std::vector<std::string>{"--exe", "tool.exe"},
                                           std::vector<std::string>{"--app", "app.dll"}}) {
        std::vector<std::string> args = {"build", "--stub", "stub.exe", "-q", "-o", "out.exe"};
        args.insert(args.end(), entry.begin(), entry.end());
        args.insert(args.end(), env.begin(), env.end());
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << entry[0] << ": " << run.err;
        // The program's image also holds the name MOLBER_ENTRY, but that can't pass for this one:
        // the two part after "MOLBER_EN".
        EXPECT_TRUE(contains(read_bytes(dir / "out.exe"), utf16_of(u"MOLBER_ENV"))) << entry[0];
        PackRun info = run_pack(dir, {"info", "out.exe"});
        // Searching for all four lines as one text fixes their order and lets no other line come
        // between them.
        EXPECT_NE(info.out.find(shown), std::string::npos) << entry[0] << ": " << info.out;
        PackRun listed = run_pack(dir, {"list", "out.exe"});
        EXPECT_NE(listed.out.find(shown), std::string::npos) << entry[0] << ": " << listed.out;
        EXPECT_EQ(run_pack(dir, {"verify", "out.exe"}).status, 0) << entry[0];
    }
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "plain.exe"}).status, 0);
    EXPECT_FALSE(contains(read_bytes(dir / "plain.exe"), utf16_of(u"MOLBER_ENV")));
    EXPECT_EQ(run_pack(dir, {"info", "plain.exe"}).out.find("environment:"), std::string::npos);

    // "=C:=C:\x" starts with its first '=', so the name is empty. The launcher's own prefix is
    // refused in mixed case too, since Windows ignores case in variable names. Only {RUN_DIR} may
    // stand in braces in a value.
    struct Case {
        const char* setting;
        const char* fragment;
    } cases[] = {
        {"NOEQUALS", "--env 'NOEQUALS' has no '=' (NAME=VALUE)"},
        {"=C:=C:\\x", "has an empty name"},
        {"A=one\ttwo", "holds a control character"},
        {"Molber_Onefile_Parent=1", "sets a variable of the launcher's own (MOLBER_*)"},
        {"A={TEMP}\\x", "has a brace in its value that is not part of {RUN_DIR}"},
        {"A=\xFF", "is not UTF-8"},
    };
    for (const Case& c : cases) {
        PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--env", c.setting, "--stub", "stub.exe", "-o",
                                     "bad.exe"});
        expect_refused(run, c.fragment, c.setting);
        // Every case uses the same output name, and none may create it, so a file left by one case
        // would also fail the ones after it.
        EXPECT_FALSE(fs::exists(dir / "bad.exe")) << c.setting;
    }
}
