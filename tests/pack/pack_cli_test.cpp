// molber-pack build end to end: a tree round-trips through the packed exe,
// the output is deterministic, and every refused input leaves no file.
#include "tests/pack/pack_test_util.h"
#include "tools/pack/payload/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::u16string, std::string>>;

// Converts a name with the packer's own routine. Names spelt with byte escapes need it:
// u"\xC3\xA4" would be the two units 00C3 and 00A4, while u16("\xC3\xA4") is the single unit 00E4.
// A failed conversion is recorded and the function still returns what is in out; ASSERT_TRUE
// cannot stand here, because it returns without a value.
std::u16string u16(const std::string& utf8)
{
    std::u16string out;
    EXPECT_TRUE(pack_utf8_to_utf16(utf8, out));
    return out;
}

// app.dll and a tree with nested, empty, non-ASCII and non-BMP names.
void make_tree(const fs::path& dir)
{
    // The stub and the application lie beside tree, not inside it, so that --add tree does not
    // collect them as entries of their own.
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "tree/top.txt", "top");
    write_text(dir / "tree/empty.bin", "");
    write_text(dir / "tree/sub/deeper/n\xC3\xA4me.txt", "umlaut");
    // This folder is U+1F600, F0 9F 98 80 in UTF-8 and D83D DE00 in UTF-16; the file below is
    // U+FF5E, EF BD 9E. By bytes EF comes before F0, by UTF-16 units D83D comes before FF5E, so
    // the pair shows which of the two orders the packer sorts by.
    write_text(dir / "tree/\xF0\x9F\x98\x80/smile.txt", "non-BMP folder");
    write_text(dir / "tree/\xEF\xBD\x9E.txt", "fullwidth tilde");
    // A folder without a file yields no entry: the round trip below expects eight entries and none
    // for empty-dir.
    fs::create_directories(dir / "tree/empty-dir");
    write_text(dir / "extra.cfg", "config");
}

// The arguments are relative to the scratch directory that make_tree filled. The file under
// tree/sub is collected twice on purpose, as sub\deeper through --add tree and as more\deeper
// through --add tree/sub=more; the names differ, so that is no clash. The parameter is the output
// name, which keeps the rest equal between two builds.
std::vector<std::string> build_args(const std::string& out)
{
    return {"build", "--app", "app.dll", "--add", "tree", "--add", "extra.cfg=etc/x.cfg",
            "--add", "tree/sub=more", "--stub", "stub.exe", "--level", "5", "-o", out};
}

}  // namespace

// Packs the whole tree, takes the payload out of the executable again and compares names, contents
// and order with a list written by hand. Order is part of the contract here, so entries are
// compared by position and not looked up by name.
TEST(PackBuild, TreeRoundTripsInOrder)
{
    fs::path dir = scratch_dir("t");
    make_tree(dir);
    PackRun run = run_pack(dir, build_args("out.exe"));
    // Fatal, because the steps below read out.exe, which is not there after a failed build;
    // run.err then says why.
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes exe = read_bytes(dir / "out.exe");
    // The PE optional header keeps its checksum 64 bytes in. The reference is computed from the
    // finished file and is told where the field lies, so a header or payload byte changed after
    // the packer stored the sum would show here.
    EXPECT_EQ(get_u32(exe, STUB_OPT + 64), reference_checksum(exe, STUB_OPT + 64));
    Entries entries = decode_payload(packed_payload(exe));
    // The application first; the rest by UTF-16 code units, where the
    // surrogate pair (D83D) sorts before U+FF5E although UTF-8 has it after.
    Entries expected = {
        {u"app.dll", app_dll_text()},
        {u"empty.bin", ""},
        {u16("etc\\x.cfg"), "config"},
        {u16("more\\deeper\\n\xC3\xA4me.txt"), "umlaut"},
        {u16("sub\\deeper\\n\xC3\xA4me.txt"), "umlaut"},
        {u"top.txt", "top"},
        {u16("\xF0\x9F\x98\x80\\smile.txt"), "non-BMP folder"},
        {u16("\xEF\xBD\x9E.txt"), "fullwidth tilde"},
    };
    // Must be fatal: the loop indexes entries by the positions of expected and would read past the
    // end of a shorter list.
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_TRUE(entries[i].first == expected[i].first) << i << ": " << pack_utf16_to_utf8(entries[i].first);
        EXPECT_EQ(entries[i].second, expected[i].second) << i;
    }
}

// Compares whole files, so a time stamp, a random value or leftover bytes in the output would fail
// it. Three things are held: two builds of one input are equal, a packed executable used as the
// stub gives what the bare stub gives, and the stub is not overwritten by the output.
TEST(PackBuild, SameInputGivesSameBytesAndRepackingReplaces)
{
    fs::path dir = scratch_dir("d");
    make_tree(dir);
    // The version record names the output file unless told otherwise: the
    // outputs below differ in name only.
    auto same_name = [](std::vector<std::string> args) {
        // Inserts behind "build", which has to stay the first argument: build --original-filename
        // app.exe --app app.dll and so on. The vector is taken by value, so the caller's list is
        // left as it was.
        args.insert(args.begin() + 1, {"--original-filename", "app.exe"});
        return args;
    };
    ASSERT_EQ(run_pack(dir, same_name(build_args("one.exe"))).status, 0);
    ASSERT_EQ(run_pack(dir, same_name(build_args("two.exe"))).status, 0);
    EXPECT_TRUE(read_bytes(dir / "one.exe") == read_bytes(dir / "two.exe"));
    // one.exe as the stub: its payload and identity are replaced, not added to.
    PackRun run = run_pack(dir, same_name({"build", "--app", "app.dll", "--stub", "one.exe", "-o", "three.exe"}));
    // one.exe carries the whole tree, three.exe is built from it with the application alone. If
    // anything of the old payload or resources survived, three.exe could not equal four.exe, which
    // comes from the bare stub.
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run_pack(dir, same_name({"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "four.exe"})).status,
              0);
    EXPECT_TRUE(read_bytes(dir / "three.exe") == read_bytes(dir / "four.exe"));
    // Packing over the stub itself would destroy it: refused, the file kept.
    Bytes one = read_bytes(dir / "one.exe");
    // The stub and the output are the same path. The bytes read just before are compared
    // afterwards, since the status and the message alone would not show that the file had already
    // been opened for writing and cut to nothing.
    run = run_pack(dir, {"build", "--app", "app.dll", "--stub", "one.exe", "-o", "one.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("is the launcher stub"), std::string::npos) << run.err;
    EXPECT_TRUE(read_bytes(dir / "one.exe") == one);
}

// Runs one bad input per case and expects the same of them: status 2, a single error line that
// names the cause, and a directory that looks as it did before. To add a refusal, add a row; the
// label must be new, since it also names the scratch directory.
TEST(PackBuild, RefusedInputsLeaveNoFile)
{
    // setup may add files to the standard tree and is nullptr where that tree is enough; its
    // lambdas capture nothing, or they would not convert to a plain function pointer. The length
    // rows stand one past their limits: a name of 1024 units against 1023, a level of 256 against
    // 255.
    struct Case {
        const char* what;
        void (*setup)(const fs::path&);
        std::vector<std::string> args;  // after "build --stub stub.exe -o out.exe"
        const char* fragment;
    } cases[] = {
        {"missing app", nullptr, {"--app", "nope.dll"}, "cannot read 'nope.dll'"},
        {"app is a directory", nullptr, {"--app", "tree"}, "'tree' is not a regular file"},
        {"missing add", nullptr, {"--app", "app.dll", "--add", "nope"}, "cannot read 'nope'"},
        {"absolute dest", nullptr, {"--app", "app.dll", "--add", "extra.cfg=/x"}, "absolute"},
        {"backslash absolute", nullptr, {"--app", "app.dll", "--add", "extra.cfg=\\x"}, "absolute"},
        {"drive", nullptr, {"--app", "app.dll", "--add", "extra.cfg=C:x"}, "colon"},
        {"dot dot", nullptr, {"--app", "app.dll", "--add", "extra.cfg=a/../x"}, "'.' or '..'"},
        {"dot", nullptr, {"--app", "app.dll", "--add", "tree=./x"}, "'.' or '..'"},
        {"empty level", nullptr, {"--app", "app.dll", "--add", "extra.cfg=a//x"}, "empty level"},
        {"empty file dest", nullptr, {"--app", "app.dll", "--add", "extra.cfg="}, "is empty"},
        {"control", nullptr, {"--app", "app.dll", "--add", "extra.cfg=a\tb"}, "control"},
        {"too long", nullptr, {"--app", "app.dll", "--add", "extra.cfg=" + std::string(1024, 'x')}, "1023"},
        {"invalid UTF-8 dest", nullptr, {"--app", "app.dll", "--add", "extra.cfg=\xC3"}, "not valid UTF-8"},
        {"invalid UTF-8 host name", [](const fs::path& d) { write_text(d / "bad/\xFF.txt", "x"); },
         {"--app", "app.dll", "--add", "bad"}, "not valid UTF-8"},
        {"backslash host name", [](const fs::path& d) { write_text(d / "bs/a\\b", "x"); },
         {"--app", "app.dll", "--add", "bs"}, "contains a backslash"},
        {"same name", nullptr, {"--app", "app.dll", "--add", "extra.cfg=top.txt", "--add", "tree"},
         "'tree/top.txt' (from --add 'tree') and 'extra.cfg' (from --add 'extra.cfg=top.txt') both become 'top.txt'"},
        {"names differ in case", [](const fs::path& d) { write_text(d / "case/A.TXT", "x"); },
         {"--app", "app.dll", "--add", "tree", "--add", "case=tree2", "--add", "extra.cfg=Tree2/a.txt"},
         "both become"},
        {"non-ASCII case", [](const fs::path& d) { write_text(d / "u/\xC3\x84.txt", "x"); },
         {"--app", "app.dll", "--add", "u", "--add", "extra.cfg=\xC3\xA4.TXT"}, "both become"},
        {"app name again", nullptr, {"--app", "app.dll", "--add", "extra.cfg=APP.DLL"},
         "(from --add 'extra.cfg=APP.DLL') and 'app.dll' (from --app 'app.dll') both become"},
        {"clash from a list", [](const fs::path& d) { write_text(d / "l.txt", "# first\nextra.cfg=top.txt\n"); },
         {"--app", "app.dll", "--from-list", "l.txt", "--add", "tree"}, "(from --from-list l.txt:2)"},
        {"file and directory", nullptr, {"--app", "app.dll", "--add", "extra.cfg=top.txt/x", "--add", "tree"},
         "is also a directory"},
        {"symlink out", [](const fs::path& d) {
             fs::create_directories(d / "ln");
             // A link's target is resolved from the folder that holds the link, so ../tree seen
             // from ln is the scratch directory's tree: a real folder, but outside the added one.
             fs::create_directory_symlink("../tree", d / "ln/out");
         },
         {"--app", "app.dll", "--add", "ln"}, "leads out of 'ln'"},
        {"symlink loop", [](const fs::path& d) {
             fs::create_directories(d / "loop/sub");
             // Seen from loop/sub, ".." is loop itself, the folder being walked. Following it
             // would give sub/up/sub/up without end.
             fs::create_directory_symlink("..", d / "loop/sub/up");
         },
         {"--app", "app.dll", "--add", "loop"}, "loops back"},
        {"dangling symlink", [](const fs::path& d) {
             fs::create_directories(d / "dl");
             // The target would be dl/gone, which does not exist; the link itself does, so a
             // listing of the folder shows it.
             fs::create_symlink("gone", d / "dl/x");
         },
         {"--app", "app.dll", "--add", "dl"}, "cannot resolve"},
        {"fifo", [](const fs::path& d) {
             fs::create_directories(d / "ff");
             // Opening a FIFO for reading waits for a writer, and none comes here, so the packer
             // has to judge the file by its type before it reads.
             mkfifo((d / "ff/p").c_str(), 0600);
         },
         {"--app", "app.dll", "--add", "ff"}, "neither a regular file nor a directory"},
        {"diamond of links", [](const fs::path& d) {
             // 41 levels, each with two links to the next: 2^40 paths.
             for (int level = 0; level <= 40; level++) {
                 fs::path here = d / "dia" / std::to_string(level);
                 fs::create_directories(here);
                 // The last level gets no links, which ends the chain: levels 0 to 39 offer two
                 // ways each, hence the 2^40. There is no loop and no link out of dia, so neither
                 // of those checks stops the walk.
                 if (level < 40) {
                     // From dia/0 the target ../1 is dia/1. It is made only in the next round of
                     // the loop, which is fine, as a symbolic link may be created before its
                     // target.
                     fs::create_directory_symlink("../" + std::to_string(level + 1), here / "a");
                     fs::create_directory_symlink("../" + std::to_string(level + 1), here / "b");
                 }
             }
         },
         {"--app", "app.dll", "--add", "dia=d"}, "second symbolic link"},
        // Names that Windows cannot create, or takes for another file: the
        // exe would fail on every run.
        {"windows character", [](const fs::path& d) { write_text(d / "w/what?.txt", "x"); },
         {"--app", "app.dll", "--add", "w"}, "name 'what?.txt' of 'w/what?.txt' contains one of ? * |"},
        {"device name", [](const fs::path& d) { write_text(d / "w/aux.txt", "x"); },
         {"--app", "app.dll", "--add", "w"}, "of 'w/aux.txt' has a level that is a Windows device name"},
        {"device name with a blank", [](const fs::path& d) { write_text(d / "w/CON .txt", "x"); },
         {"--app", "app.dll", "--add", "w"}, "of 'w/CON .txt' has a level that is a Windows device name"},
        {"trailing dot", [](const fs::path& d) {
             // Windows drops a trailing dot when it opens a file, so LIB.DLL. and lib.dll would be
             // one file there, although the two strings differ in more than case.
             write_text(d / "w/lib.dll", "x");
             write_text(d / "w/LIB.DLL.", "y");
         },
         {"--app", "app.dll", "--add", "w"}, "of 'w/LIB.DLL.' has a level that ends in a dot"},
        {"trailing blank dest", nullptr, {"--app", "app.dll", "--add", "extra.cfg=etc /x.cfg"}, "ends in a dot or a space"},
        {"level of 256 units", nullptr, {"--app", "app.dll", "--add", "extra.cfg=" + std::string(256, 'l')},
         "level longer than 255"},
        {"bad level", nullptr, {"--app", "app.dll", "--level", "99"}, "Value 99 not in range 1 to 22"},
        {"stub not PE", [](const fs::path& d) { write_text(d / "stub.exe", "not a PE"); }, {"--app", "app.dll"},
         "stub 'stub.exe' is not a PE file"},
        {"--windowed with a console stub", nullptr, {"--app", "app.dll", "--windowed"},
         "stub 'stub.exe' is not the windowed launcher (console)"},
        {"no --app", nullptr, {}, "--app is required"},
        {"unknown option", nullptr, {"--app", "app.dll", "--frobnicate"}, "frobnicate"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        make_tree(dir);
        // An older output is in place before the run. The refusal must keep it, which is more than
        // not creating a new one.
        write_text(dir / "out.exe", "old");
        // Runs after make_tree, because "stub not PE" overwrites the stub that make_tree wrote,
        // and before the listing is taken, so that the case's own files count as there from the
        // start.
        if (c.setup != nullptr)
            c.setup(dir);
        std::vector<std::string> before = list_tree(dir);
        std::vector<std::string> args = {"build", "--stub", "stub.exe", "-o", "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 2) << c.what;
        // rfind with position 0 can match at the start only, so this asks whether the text begins
        // with the prefix.
        EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << c.what << ": " << run.err;
        // The first newline must be the last character, which makes the message exactly one line.
        // An empty text would pass here, since 0 - 1 wraps round to npos; the prefix check above
        // catches that.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": one line wanted: " << run.err;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << c.what << ": " << run.err;
        // The listing finds temporary files left behind as well as new outputs. It holds names, so
        // the content of out.exe is compared separately below.
        EXPECT_EQ(list_tree(dir), before) << c.what;
        Bytes old = read_bytes(dir / "out.exe");
        EXPECT_EQ(std::string(old.begin(), old.end()), "old") << c.what;
    }
}

// Both payloads go through one directory, one file of no bytes and one that does not exist. The
// exact listing at the end of each round also shows a partial output or temporary file that an
// earlier round left.
TEST(PackAttach, EmptyOrMissingPayloadIsRefused)
{
    fs::path dir = scratch_dir("e");
    write_bytes(dir / "stub.exe", make_stub());
    write_text(dir / "empty.bin", "");
    for (const char* payload : {"empty.bin", "missing.bin"}) {
        PackRun run = run_pack(dir, {"attach", "--payload", payload, "--stub", "stub.exe", "-o", "out.exe"});
        EXPECT_EQ(run.status, 2) << payload;
        EXPECT_NE(run.err.find(payload), std::string::npos) << run.err;
        EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"empty.bin", "stub.exe"}));
    }
}

// attach takes only what verify passes; extract --payload gives a payload
// that it takes, byte for byte.
TEST(PackAttach, OnlyAPayloadThatVerifiesIsAttached)
{
    fs::path dir = scratch_dir("attach");
    make_tree(dir);
    ASSERT_EQ(run_pack(dir, build_args("packed.exe")).status, 0);
    PackRun run = run_pack(dir, {"extract", "packed.exe", "--payload", "payload.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes payload = read_bytes(dir / "payload.bin");
    // Ties extract to the helper: the file written by --payload must be the very bytes that
    // packed_payload finds in the executable. The damaged variants below are cut from these bytes.
    EXPECT_TRUE(payload == packed_payload(read_bytes(dir / "packed.exe")));
    run = run_pack(dir, {"attach", "--payload", "payload.bin", "--stub", "stub.exe", "-o", "again.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(packed_payload(read_bytes(dir / "again.exe")) == payload);
    EXPECT_EQ(run_pack(dir, {"verify", "again.exe"}).status, 0);

    // A fixed pattern, 3, 10, 17, 24 and so on modulo 256, so a failure can be repeated.
    Bytes junk(5000);
    for (size_t i = 0; i < junk.size(); i++)
        junk[i] = (uint8_t)(i * 7 + 3);
    // The end is missing but the start is intact, so looking at the first bytes is not enough to
    // refuse it.
    Bytes cut(payload.begin(), payload.end() - 9);
    Bytes flipped = payload;
    // Flips one bit in the middle. Length and beginning stay right, and the damage shows only when
    // the content is checked.
    flipped[flipped.size() / 2] ^= 0x40;
    struct Case {
        const char* what;
        Bytes bytes;
        const char* fragment;
    } cases[] = {
        {"junk", junk, "'bad.bin' has a payload that does not start with the magic"},
        {"cut short", cut, "'bad.bin' has"},
        {"a damaged frame", flipped, "'bad.bin' has"},
        {"an executable", read_bytes(dir / "packed.exe"), "'bad.bin' has a payload that does not start"},
    };
    for (const Case& c : cases) {
        // bad.bin is rewritten for each row, while bad.exe must be absent after each; an output
        // made by one row would also fail the rows after it.
        write_bytes(dir / "bad.bin", c.bytes);
        run = run_pack(dir, {"attach", "--payload", "bad.bin", "--stub", "stub.exe", "-o", "bad.exe"});
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir / "bad.exe")) << c.what;
    }
    // extract takes a folder or --payload, one of them.
    EXPECT_EQ(run_pack(dir, {"extract", "packed.exe"}).status, 2);
    EXPECT_EQ(run_pack(dir, {"extract", "packed.exe", "x", "--payload", "p.bin"}).status, 2);
    EXPECT_FALSE(fs::exists(dir / "p.bin"));
}

TEST(PackCli, HelpAndDefaultStub)
{
    fs::path dir = scratch_dir("h");
    PackRun help = run_pack(dir, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    help = run_pack(dir, {"build", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // Without --stub the stub is looked for beside the packer.
    write_text(dir / "app.dll", "x");
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "-o", "out.exe"});
    // Going up twice drops the program's name and its folder: /p/bin/tool gives
    // /p/share/molber/molber-launcher.exe. The path is normalised because it is searched for as
    // text in the message.
    std::string expected = (fs::path(MOLBER_PACK_EXE).parent_path().parent_path() / "share/molber/molber-launcher.exe")
                               .lexically_normal()
                               .native();
    // Where a launcher really lies at that place the result depends on it, so the message is
    // checked only when it is absent.
    if (!fs::exists(expected)) {
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    }
    // --windowed looks for the windowed one there.
    run = run_pack(dir, {"build", "--app", "app.dll", "--windowed", "-o", "out.exe"});
    expected = (fs::path(MOLBER_PACK_EXE).parent_path().parent_path() / "share/molber/molber-launcher-windowed.exe")
                   .lexically_normal()
                   .native();
    if (!fs::exists(expected)) {
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    }
}

// The first line of list comes from the subsystem number in the packed header. The row with 2 and
// no flag shows that --windowed is a demand on the stub and not what makes it windowed; a number
// other than 2 or 3 is printed as it is.
TEST(PackList, SaysWhichLauncherTheExeCarries)
{
    struct {
        uint16_t subsystem;
        std::vector<std::string> flags;
        std::string first_line;
    } cases[] = {
        {3, {}, "launcher: console"},
        {2, {"--windowed"}, "launcher: windowed"},
        {2, {}, "launcher: windowed"},
        {9, {}, "launcher: subsystem 9"},
    };
    for (const auto& c : cases) {
        fs::path dir = scratch_dir("k");
        Bytes stub = make_stub();
        // Writes the Subsystem field, 68 bytes into the PE optional header, before the stub is
        // stored, so that the build sees a stub of that kind.
        put_u16(stub, STUB_OPT + 68, c.subsystem);
        write_bytes(dir / "stub.exe", stub);
        write_bytes(dir / "app.dll", make_dll());
        std::vector<std::string> args = {"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "out.exe"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        PackRun built = run_pack(dir, args);
        ASSERT_EQ(built.status, 0) << built.err;
        PackRun listed = run_pack(dir, {"list", "out.exe"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), c.first_line);
    }
}

TEST(PackBuild, DestinationEndingInASlashIsAFolder)
{
    fs::path dir = scratch_dir("slash");
    make_tree(dir);
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--add", "extra.cfg=etc/", "--add", "tree/sub=more/",
                                 "--add", "tree/top.txt=doc\\", "--stub", "stub.exe", "-o", "o.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::u16string> names;
    for (const auto& entry : decode_payload(packed_payload(read_bytes(dir / "o.exe"))))
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"app.dll", u"doc\\top.txt", u"etc\\extra.cfg",
                                                  u16("more\\deeper\\n\xC3\xA4me.txt")}));
}

TEST(PackBuild, EmptyDirectoriesAreNamedInAWarning)
{
    fs::path dir = scratch_dir("empty");
    make_tree(dir);
    // hollow holds nothing but deeper, and only deeper is named: a folder with a subfolder is not
    // itself reported. sub gets no warning either, since a file lies below it.
    fs::create_directories(dir / "tree/sub/hollow/deeper");
    PackRun run = run_pack(dir, {"build", "--quiet", "--app", "app.dll", "--add", "tree", "--stub", "stub.exe",
                                 "-o", "o.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole error output is compared, so --quiet must keep the warnings and drop the rest, and
    // their order is fixed too.
    EXPECT_EQ(run.err,
              "molber-pack: warning: directory 'tree/empty-dir' is empty; a payload holds files only, so it is not "
              "packed\n"
              "molber-pack: warning: directory 'tree/sub/hollow/deeper' is empty; a payload holds files only, so it "
              "is not packed\n");
}

TEST(PackBuild, NamesShapedLikeShortNamesAreNamedInAWarning)
{
    fs::path dir = scratch_dir("short-shape");
    make_tree(dir);
    // Three names with a tilde, of which two warn: LONGNA~1.TXT as a file and PROGRA~1 as a folder
    // level. In x~y.cfg no number follows the tilde, so it has to stay silent.
    PackRun run = run_pack(dir, {"build", "--quiet", "--app", "app.dll", "--add", "extra.cfg=LONGNA~1.TXT", "--add",
                                 "tree/sub=PROGRA~1", "--add", "extra.cfg=x~y.cfg", "--stub", "stub.exe", "-o",
                                 "o.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string tail =
        "' shaped like a short name (BASE~N.EXT): where Windows makes 8.3 names, it may be another entry's alias, "
        "and the run then stops with an error\n";
    EXPECT_EQ(run.err, "molber-pack: warning: name 'LONGNA~1.TXT' of 'extra.cfg' has a level 'LONGNA~1.TXT" + tail +
                           "molber-pack: warning: name 'PROGRA~1\\deeper\\n\xC3\xA4me.txt' of "
                           "'tree/sub/deeper/n\xC3\xA4me.txt' has a level 'PROGRA~1" + tail);
}

// Every reading command opens without waiting: a FIFO is refused at once,
// never read (which would wait for a writer for ever).
TEST(PackHostile, FifosAreRefusedWithoutWaiting)
{
    fs::path dir = scratch_dir("fifo");
    make_tree(dir);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
    // Puts the FIFO in each role a file can play here: the executable read, the stub, the list and
    // the payload. Nothing opens p for writing, so a command that opened it in the usual blocking
    // way would not come back.
    std::vector<std::vector<std::string>> commands = {
        {"list", "p"},
        {"verify", "p"},
        {"extract", "p", "x"},
        {"build", "--app", "app.dll", "--stub", "p", "-o", "o.exe"},
        {"build", "--app", "app.dll", "--from-list", "p", "--stub", "stub.exe", "-o", "o.exe"},
        {"attach", "--payload", "p", "--stub", "stub.exe", "-o", "o.exe"},
    };
    for (const std::vector<std::string>& args : commands) {
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(run.err.find("'p' is not a regular file"), std::string::npos) << args[0] << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "o.exe"));
}

// The walk sees one tree; what is packed must be that tree. A source
// swapped after the walk for a link to a file outside, or for a FIFO, is
// refused, not packed or waited on.
TEST(PackHostile, SourceSwappedAfterTheWalkIsRefused)
{
    struct Case {
        const char* what;
        void (*swap)(const fs::path& file);
        const char* fragment;
    } cases[] = {
        {"link out", [](const fs::path& file) {
             // From tree/z the target ../../secret.txt is the scratch directory's secret.txt, an
             // ordinary readable file. Opening the path therefore succeeds, and only a comparison
             // with the file seen during the walk can tell the difference.
             fs::remove(file);
             fs::create_symlink("../../secret.txt", file);
         }, "'tree/z/zz.txt' is another file than the one collected"},
        {"fifo", [](const fs::path& file) {
             fs::remove(file);
             mkfifo(file.c_str(), 0600);
         }, "'tree/z/zz.txt' is not a regular file"},
        {"folder on the path linked", [](const fs::path& file) {
             // Here zz.txt itself is no link; the folder above it is. The old folder moves to
             // tree/was, and tree/z now leads to elsewhere, which holds another zz.txt. Looking
             // for a link in the last part of the path would miss this.
             fs::rename(file.parent_path(), file.parent_path().parent_path() / "was");
             fs::create_directory_symlink("../elsewhere", file.parent_path());
         }, "'tree/z/zz.txt' is another file than the one collected"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / "app.dll", make_dll());
        write_text(dir / "secret.txt", "secret");
        write_text(dir / "elsewhere/zz.txt", "secret");
        // The swap comes while the first file is being read. The writer's
        // one worker takes jobs of one window (8 MiB at level 19) and the
        // reader waits once two are queued, so a first file of 20 MiB holds
        // its open for the second of compression that follows; one that fits
        // in the queue is read in a few ms, which a loaded machine's watcher
        // missed.
        std::string text;
        // Adds lines until the text has 20 MiB, 20971520 bytes. The numbers go 0, 7919, 15838 and
        // on modulo 100003, so lines vary without a random source. The name a.txt sorts before
        // z/zz.txt, which puts the swap ahead of the second open.
        for (long long i = 0; text.size() < (20u << 20); i++)
            text += "line " + std::to_string(i * 7919 % 100003) + "\n";
        write_text(dir / "tree/a.txt", text);
        write_text(dir / "tree/z/zz.txt", "fine");
        PackRun run = run_pack_while(dir, {"build", "--quiet", "--level", "19", "--threads", "1", "--app", "app.dll",
                                           "--add", "tree", "--stub", "stub.exe", "-o", "o.exe"},
                                     dir / "tree/a.txt", [&] { c.swap(dir / "tree/z/zz.txt"); });
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir / "o.exe")) << c.what;
    }
}

// One file reached twice under one name is packed once; two files under one
// name, or one file under two spellings, stay a clash.
TEST(PackBuild, TheSameFileTwiceUnderOneNameIsOneEntry)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "build --stub stub.exe -o o.exe"
        std::vector<std::u16string> names;  // empty: a clash is refused
    } cases[] = {
        {"the app inside an added folder", {"--app", "out/happ.dll", "--add", "out"},
         {u"happ.dll", u"notes.txt"}},
        {"a file added twice", {"--app", "out/happ.dll", "--add", "extra.cfg", "--add", "extra.cfg"},
         {u"happ.dll", u"extra.cfg"}},
        {"a hard link under the same name", {"--app", "out/happ.dll", "--add", "out/notes.txt", "--add", "hard/notes.txt"},
         {u"happ.dll", u"notes.txt"}},
        {"a symbolic link under the same name", {"--app", "out/happ.dll", "--add", "out", "--add", "ln/happ.dll"},
         {u"happ.dll", u"notes.txt"}},
        {"two files of the same bytes", {"--app", "out/happ.dll", "--add", "out", "--add", "copy/notes.txt"}, {}},
        {"one file under names that differ in case", {"--app", "out/happ.dll", "--add", "extra.cfg=a.cfg",
                                                      "--add", "extra.cfg=A.cfg"}, {}},
    };
    // The files are made anew for each row: happ.dll reached directly or by a symbolic link,
    // notes.txt as the original, as a hard link and as a separate copy of equal content. The rows
    // differ in the arguments alone.
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / "out/happ.dll", make_dll());
        write_text(dir / "out/notes.txt", "notes");
        // Same bytes as out/notes.txt but a file of its own. The row that adds both must be
        // refused, so it is the file's identity that counts and not its content.
        write_text(dir / "copy/notes.txt", "notes");
        write_text(dir / "extra.cfg", "config");
        fs::create_directories(dir / "hard");
        // A hard link is a second name for one file, on the same file system as the first, which
        // two folders of one scratch directory give.
        fs::create_hard_link(dir / "out/notes.txt", dir / "hard/notes.txt");
        fs::create_directories(dir / "ln");
        fs::create_symlink("../out/happ.dll", dir / "ln/happ.dll");
        std::vector<std::string> args = {"build", "--stub", "stub.exe", "-o", "o.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        if (c.names.empty()) {
            EXPECT_EQ(run.status, 2) << c.what;
            EXPECT_NE(run.err.find("both become"), std::string::npos) << c.what << ": " << run.err;
            EXPECT_FALSE(fs::exists(dir / "o.exe")) << c.what;
            continue;
        }
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
        std::vector<std::u16string> names;
        for (const auto& entry : decode_payload(packed_payload(read_bytes(dir / "o.exe"))))
            names.push_back(entry.first);
        // The application comes first whatever its name: happ.dll stands before extra.cfg,
        // although e sorts before h.
        EXPECT_EQ(names, c.names) << c.what;
    }
}
