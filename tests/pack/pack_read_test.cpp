// molber-pack list, verify and extract on packed files, crafted payloads
// attached byte for byte, and the build options that change the frame.
#include "tests/pack/pack_test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <chrono>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// One entry record of the entry stream.
std::string record(const std::u16string& name, const std::string& data, uint64_t size)
{
    // The name goes out as UTF-16 little-endian with a zero unit behind it, then the size as eight
    // little-endian bytes, then the data. record(u"a", "xy") gives 61 00, 00 00, 02 and seven zero
    // bytes, 78 79: 14 bytes in all.
    std::string out;
    for (char16_t unit : name) {
        out += (char)(unit & 0xFF);
        out += (char)(unit >> 8);
    }
    out += std::string(2, '\0');
    for (int i = 0; i < 8; i++)
        out += (char)(size >> (8 * i));
    // The size field is written as passed and never compared with data, so a caller can claim more
    // bytes than follow.
    return out + data;
}

// The honest form: the size field is the real length of the data. Cases that need a false size
// call the overload above.
std::string record(const std::u16string& name, const std::string& data)
{
    return record(name, data, data.size());
}

// Two zero bytes stand where the next record's name would start, so a reader sees an empty name
// and stops. Built with a count because a "\0\0" literal would convert to an empty string.
// payload_of also uses the same two bytes as its default pair after the frame.
const std::string END_MARKER(2, '\0');

// Compresses the whole stream in one call into one frame. The buffer is sized by
// ZSTD_compressBound, so the output fits even when the data does not shrink, and is then cut to
// the bytes really written. The checksum is off by default; when on, zstd appends four bytes
// computed over the uncompressed content.
std::string frame_of(const std::string& stream, bool checksum = false)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string out(ZSTD_compressBound(stream.size()), '\0');
    size_t n = ZSTD_compress2(cctx, &out[0], out.size(), stream.data(), stream.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A frame of one stored block whose header asks for a window of 2^log.
std::string stored_frame(const std::string& stream, int log)
{
    std::string out = "\x28\xB5\x2F\xFD";
    out += '\0';                       // no content size, no checksum, no dictionary
    // The descriptor keeps the exponent above 10 in its top five bits and a zero mantissa below. A
    // log of 20 gives 10 << 3 = 0x50, and 28 gives 18 << 3 = 0x90, so a tiny frame can ask for a
    // 256 MiB window without holding that much data.
    out += (char)((log - 10) << 3);    // window descriptor
    // Bit 0 marks the last block, bits 1 and 2 are zero for a stored block, and the size starts at
    // bit 3, all in three little-endian bytes. A stream of 48 bytes gives 1 | 384 = 0x181, written
    // as 81 01 00. The stream must fit in a single zstd block, which ends at 128 KiB.
    uint32_t header = 1 | (uint32_t)(stream.size() << 3);  // last, stored
    out += (char)header;
    out += (char)(header >> 8);
    out += (char)(header >> 16);
    return out + stream;
}

// Wraps a frame as magic, frame, pair and trailing length. Each part can be spoiled alone: the
// frame by what is passed in, the pair by the third argument, the length by length_delta, which is
// added to the true value.
std::string payload_of(const std::string& frame, int length_delta = 0, const std::string& pair = END_MARKER)
{
    std::string out = "KAY" + frame + pair;
    // The length counts the magic, the frame and the pair but not its own eight bytes: a frame of
    // 20 bytes gives 3 + 20 + 2 = 25.
    uint64_t length = out.size() + length_delta;
    for (int i = 0; i < 8; i++)
        out += (char)(length >> (8 * i));
    return out;
}

// Builds an executable around any payload, well formed or not. The check has to be switched off,
// or attach could refuse the broken payloads before the command under test sees them. stub.exe and
// payload.bin are rewritten on each call, so a test can attach twice in one folder if it passes
// different output names.
fs::path attach(const fs::path& dir, const std::string& payload, const std::string& name = "out.exe")
{
    write_bytes(dir / "stub.exe", make_stub());
    write_text(dir / "payload.bin", payload);
    PackRun run = run_pack(dir, {"attach", "--no-check-payload", "--payload", "payload.bin", "--stub", "stub.exe", "-o", name});
    EXPECT_EQ(run.status, 0) << run.err;
    return dir / name;
}

// Checks the shape shared by refusals: exit status 2 and a single line on stderr that starts with
// the program's error prefix and contains the fragment. The label only goes into the failure
// messages.
void expect_refusal(const PackRun& run, const std::string& fragment, const std::string& what)
{
    EXPECT_EQ(run.status, 2) << what;
    EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << what << ": " << run.err;
    // The first newline must also be the last character. With an empty stderr both sides are npos
    // and this line passes; the prefix check above is what fails then.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << what << ": one line wanted: " << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << what << ": " << run.err;
}

// Takes the low byte of each generator value. The same seed gives the same bytes on each run, and
// the result has next to nothing for zstd to compress, which the damaged-frame, large-entry and
// --long tests rely on.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = (char)generator();
    return out;
}

}  // namespace

TEST(PackRead, ListVerifyAndExtractRoundTrip)
{
    fs::path dir = scratch_dir("r");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "tree/a/b.txt", "bee");
    write_text(dir / "tree/empty", "");
    // The name holds a two-byte UTF-8 letter, so the trip through the UTF-16 names of the entry
    // stream and back is covered as well as the content.
    write_text(dir / "tree/r\xC3\xA4nd.bin", random_bytes(200000, 1));
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--add", "tree=lib", "--stub", "stub.exe", "-o", "p.exe"});
    ASSERT_EQ(run.status, 0) << run.err;

    PackRun list = run_pack(dir, {"list", "p.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::string app_size = std::to_string(app_dll_text().size());
    // The first "app.dll" in the output must be the one in the entry line, right after its size
    // and two spaces. If the entry line is missing, the right side wraps to a small number that
    // should not match.
    EXPECT_EQ(list.out.find("app.dll"), list.out.find(app_size + "  app.dll") + app_size.size() + 2) << list.out;
    EXPECT_LT(list.out.find("app.dll"), list.out.find("lib\\a\\b.txt")) << list.out;
    EXPECT_NE(list.out.find("200000  lib\\r\xC3\xA4nd.bin"), std::string::npos) << list.out;
    // The tree adds 3 bytes of "bee", 0 of the empty file and 200000 random ones; the application
    // DLL comes on top.
    std::string total = std::to_string(200003 + app_dll_text().size());
    EXPECT_NE(list.out.find("4 entries, " + total + " bytes, "), std::string::npos) << list.out;

    PackRun verify = run_pack(dir, {"verify", "p.exe"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("OK: 4 entries, " + total + " bytes, content checksum matches"), std::string::npos)
        << verify.out;

    // Neither x nor x/y exists yet, so extract has to create the destination with its parents as
    // well as the folders inside it.
    ASSERT_EQ(run_pack(dir, {"extract", "p.exe", "x/y"}).status, 0);
    EXPECT_EQ(list_tree(dir / "x/y"),
              (std::vector<std::string>{"app.dll", "lib", "lib/a", "lib/a/b.txt", "lib/empty", "lib/r\xC3\xA4nd.bin"}));
    EXPECT_TRUE(read_bytes(dir / "x/y/lib/r\xC3\xA4nd.bin") == read_bytes(dir / "tree/r\xC3\xA4nd.bin"));

    // Existing files stay unless --force is given.
    write_text(dir / "x/y/lib/a/b.txt", "changed");
    // The other extracted files are still there too, so this run must be refused as a whole; the
    // changed text read back next shows that the file was not touched.
    expect_refusal(run_pack(dir, {"extract", "p.exe", "x/y"}), "use --force", "no force");
    Bytes kept = read_bytes(dir / "x/y/lib/a/b.txt");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "changed");
    ASSERT_EQ(run_pack(dir, {"extract", "--force", "p.exe", "x/y"}).status, 0);
    Bytes back = read_bytes(dir / "x/y/lib/a/b.txt");
    EXPECT_EQ(std::string(back.begin(), back.end()), "bee");
}

TEST(PackRead, VerifyNamesTheFirstProblem)
{
    std::string good = record(u"app.dll", "MZ") + record(u"d\\x", "data") + END_MARKER;
    // Random data does not compress, so zstd keeps it as a stored block. The flipped bit in the
    // middle of roughly 5,000 bytes therefore lands in file content: the frame still decodes, the
    // names and sizes stay valid, and only the checksum can tell.
    std::string damaged = frame_of(record(u"app.dll", random_bytes(5000, 2)) + END_MARKER, true);
    damaged[damaged.size() / 2] ^= 0x20;
    // Each crafted payload is meant to break one rule and keep the rest, so the fragment shows
    // which check spoke. In "size past the data" the record claims 9 bytes while only "xy" and the
    // two marker bytes follow, 4 in all. In "trailing length" the number is one too high. Entries
    // are counted from 1 in the messages, and for a clash of file and directory the entry that
    // needs the directory is named first, whichever order they come in.
    struct Case {
        const char* what;
        std::string payload;
        const char* fragment;  // nullptr: verify passes
    } cases[] = {
        {"good", payload_of(frame_of(good)), nullptr},
        {"good, stored", payload_of(stored_frame(good, 20)), nullptr},
        {"no entries", payload_of(frame_of(END_MARKER)), "has no entries"},
        {"magic", "KAX" + payload_of(frame_of(good)).substr(3), "does not start with the magic"},
        {"not zstd", payload_of("not a frame at all"), "no zstd frame"},
        {"no end marker", payload_of(frame_of(record(u"a", "x"))), "has no end marker"},
        {"data after the end marker", payload_of(frame_of(good + "zz")), "data after the end marker"},
        {"size past the data", payload_of(frame_of(record(u"a", "xy", 9) + END_MARKER)), "is cut short"},
        {"two frames", payload_of(frame_of(good) + frame_of(END_MARKER)), "second frame"},
        {"frame cut short", payload_of(frame_of(good).substr(0, 12)), "cut short before its end"},
        {"zero pair", payload_of(frame_of(good), 0, std::string("\x01\x00", 2)), "zero pair"},
        {"trailing length", payload_of(frame_of(good), 1), "trailing length"},
        {"window above 2^27", payload_of(stored_frame(good, 28)), "window above 2^27"},
        {"checksum", payload_of(damaged), "checksum does not match"},
        {"name too long", payload_of(frame_of(record(std::u16string(1024, u'n'), "") + END_MARKER)),
         "longer than 1023"},
        // Each of these would make the launcher write outside its run
        // directory, or fail half-way through unpacking.
        {"leaves the folder", payload_of(frame_of(record(u"app.dll", "MZ") + record(u"..\\..\\evil.txt", "x") +
                                                  END_MARKER)),
         "entry 2 '..\\..\\evil.txt' has a '.' or '..' level"},
        {"device", payload_of(frame_of(record(u"app.dll", "MZ") + record(u"sub\\nul .txt", "x") + END_MARKER)),
         "device name"},
        {"lone surrogate", payload_of(frame_of(record(u"app.dll", "MZ") + record(std::u16string(u"a") + (char16_t)0xDC00, "x") +
                                              END_MARKER)),
         "has a lone surrogate"},
        {"level of 256", payload_of(frame_of(record(std::u16string(256, u'l'), "") + END_MARKER)),
         "level longer than 255"},
        {"twice", payload_of(frame_of(record(u"app.dll", "MZ") + record(u"x", "") + record(u"APP.DLL", "") +
                                      END_MARKER)),
         "entry 3 'APP.DLL' appears twice (names differ in case only or are equal): entry 1 has it too"},
        {"file, then directory", payload_of(frame_of(record(u"a", "MZ") + record(u"a\\b", "x") + END_MARKER)),
         "entry 2 'a\\b' needs 'a' as a directory, but entry 1 is a file"},
        {"directory, then file", payload_of(frame_of(record(u"a\\b\\c", "MZ") + record(u"A\\B", "x") + END_MARKER)),
         "entry 1 'a\\b\\c' needs 'a\\b' as a directory, but entry 2 is a file"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        attach(dir, c.payload);
        PackRun run = run_pack(dir, {"verify", "out.exe"});
        // Passing cases only check the status; they keep the table from being satisfied by a
        // verify that refuses everything.
        if (c.fragment == nullptr)
            EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        else
            expect_refusal(run, c.fragment, c.what);
    }
}

TEST(PackRead, FilesThatAreNotPackedExecutablesAreRefused)
{
    fs::path dir = scratch_dir("n");
    write_bytes(dir / "stub.exe", make_stub());
    write_text(dir / "text.exe", "hello");
    Bytes cut = make_stub();
    // The section count sits after the four signature bytes and the two machine bytes, hence + 6.
    // At 40 bytes a section header, 200 of them claim a table of 8,000 bytes.
    put_u16(cut, STUB_PE + 6, 200);  // a section table far past the headers
    write_bytes(dir / "cut.exe", cut);
    for (auto [file, fragment] : {std::pair<const char*, const char*>{"stub.exe", "has no payload"},
                                  {"text.exe", "not a PE file"},
                                  {"cut.exe", "section table"},
                                  {"missing.exe", "cannot open 'missing.exe'"}}) {
        for (const char* command : {"list", "verify"})
            expect_refusal(run_pack(dir, {command, file}), fragment, std::string(command) + " " + file);
        // extract needs a destination as a third argument, so it cannot share the loop above. The
        // destination must not appear even as an empty folder.
        expect_refusal(run_pack(dir, {"extract", file, "x"}), fragment, std::string("extract ") + file);
        EXPECT_FALSE(fs::exists(dir / "x")) << file;
    }
}

// Unchecked, attach copies the payload as it is; an empty one is still no
// payload, and no executable is left behind for it.
TEST(PackRead, AttachRefusesAnEmptyPayloadAndLeavesNoOutput)
{
    fs::path dir = scratch_dir("empty-attach");
    write_bytes(dir / "stub.exe", make_stub());
    // The file exists and has no bytes, so the refusal must come from its length and not from a
    // failed open.
    write_text(dir / "payload.bin", "");
    PackRun run = run_pack(dir, {"attach", "--no-check-payload", "--payload", "payload.bin", "--stub", "stub.exe", "-o", "out.exe"});
    expect_refusal(run, "payload 'payload.bin' is empty", "empty payload");
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

TEST(PackRead, ExtractRefusesNamesThatLeaveTheFolder)
{
    // Names as Windows would read them, each put behind a valid app.dll. "NUL.txt" is a device
    // despite its extension, "com1" despite its case, and "CON .txt" despite the blank. "APP.DLL"
    // and "app.dll\b" are only wrong because of the first entry: one repeats its name, the other
    // uses it as a folder.
    struct Case {
        const char* what;
        std::u16string name;
        const char* fragment;
    } cases[] = {
        {"dot dot", u"..\\evil", "'.' or '..'"},
        {"inner dot dot", u"a\\..\\..\\evil", "'.' or '..'"},
        {"absolute", u"\\evil", "absolute"},
        {"drive", u"C:evil", "colon"},
        {"forward slash", u"a/../../evil", "forward slash"},
        {"trailing dot", u"..\\. \\evil", "'.' or '..'"},
        {"trailing space", u"x\\.. \\evil", "ends in a dot or a space"},
        {"device", u"sub\\NUL.txt", "device name"},
        {"com port", u"com1", "device name"},
        {"case twin", u"APP.DLL", "appears twice"},
        {"lone surrogate", std::u16string(u"a") + (char16_t)0xD800, "lone surrogate"},
        {"control", u"a\tb", "control character"},
        {"file, then directory", u"app.dll\\b", "needs 'app.dll' as a directory"},
        {"windows character", u"a?b", "one of ? * |"},
        {"device with a blank", u"CON .txt", "device name"},
        // 128 units, but 256 bytes of UTF-8: more than a POSIX file name.
        {"level over 255 bytes", std::u16string(128, (char16_t)0xE4), "255 bytes"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        // The bad name comes second: nothing at all is written first.
        attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(c.name, "x") + END_MARKER)));
        expect_refusal(run_pack(dir, {"extract", "out.exe", "into"}), c.fragment, c.what);
        // app.dll is a good entry and comes first, so an extract that checked names one by one
        // while writing would leave it here.
        EXPECT_FALSE(fs::exists(dir / "into")) << c.what;
        // From into, both "..\evil" and "a\..\..\evil" would resolve to this path, one level above
        // the destination.
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.what;
    }
}

// extract reads the executable through one descriptor and writes what it
// checked: a file put in its place by a rename while the checks run is
// never read. The hostile payload's first name leads out of the folder.
TEST(PackRead, ExtractWritesOnlyWhatItChecked)
{
    fs::path dir = scratch_dir("once");
    // A large entry keeps the checks running for a while after the open.
    std::string big = random_bytes(64u << 20, 9);
    // The first attach makes the file that extract is told to open, the second the one that will
    // take over its name. Random data keeps the big entry big in the packed file too, so there are
    // 64 MiB to get through.
    attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(u"big.bin", big) + END_MARKER)), "target.exe");
    attach(dir, payload_of(frame_of(record(u"..\\evil.txt", "outside") + END_MARKER)), "evil.exe");
    // The rename swaps the directory entry only; a descriptor already open still refers to the old
    // file. A second open by name would reach the other payload.
    PackRun run = run_pack_while(dir, {"extract", "target.exe", "into"}, dir / "target.exe",
                                 [&] { fs::rename(dir / "evil.exe", dir / "target.exe"); });
    // Success alone tells a lot: had the swapped payload been read, its "..\evil.txt" would either
    // be refused, giving another status, or be written to the path checked next.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_EQ(list_tree(dir / "into"), (std::vector<std::string>{"app.dll", "big.bin"}));
    EXPECT_EQ(fs::file_size(dir / "into/big.bin"), big.size());
}

// What is in the folder already is checked with the payload: a refusal
// comes before the first file is written, not half-way.
TEST(PackRead, ExtractRefusesBeforeTheFirstWrite)
{
    // setup prepares the destination before the run. The last three cases pass --force to show
    // that it only allows regular files to be replaced: it neither turns a file into a folder, nor
    // a folder into a file, nor lets a write go through a link.
    struct Case {
        const char* what;
        void (*setup)(const fs::path& into);
        bool force;
        const char* fragment;
    } cases[] = {
        {"a later file exists", [](const fs::path& into) { write_text(into / "lib/b.txt", "mine"); }, false,
         "entry 3 'lib\\b.txt' would replace 'into/lib/b.txt', which exists; use --force"},
        {"a file where a folder goes", [](const fs::path& into) { write_text(into / "lib", "mine"); }, true,
         "needs 'into/lib' as a directory, but it exists and is not one"},
        {"a folder where a file goes", [](const fs::path& into) { fs::create_directories(into / "lib/b.txt"); },
         true, "which exists and is not a regular file"},
        {"a linked folder", [](const fs::path& into) {
             // The link's target is relative to the folder that holds the link, so "../elsewhere"
             // from into is the folder created here. It lies inside the scratch folder, so a file
             // written through the link would show up in the tree listing.
             fs::create_directories(into.parent_path() / "elsewhere");
             fs::create_directory_symlink("../elsewhere", into / "lib");
         }, true, "through 'into/lib', a symbolic link"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(u"lib\\a.txt", "a") +
                                        record(u"lib\\b.txt", "b") + END_MARKER)));
        fs::create_directories(dir / "into");
        c.setup(dir / "into");
        // Taken after setup and attach, so that only extract can change it. In each case app.dll
        // is free to be written, and a write made before the refusal would add that name.
        std::vector<std::string> before = list_tree(dir);
        std::vector<std::string> args = {"extract", "out.exe", "into"};
        if (c.force)
            args.push_back("--force");
        expect_refusal(run_pack(dir, args), c.fragment, c.what);
        EXPECT_EQ(list_tree(dir), before) << c.what;
    }
}

// The largest resident size of molber-pack run with args in dir, in KiB
// (its own, as wait4 reports it); -1 when it fails.
long pack_max_rss_kib(const fs::path& dir, const std::vector<std::string>& args)
{
    // The child is started by hand instead of through run_pack because wait4 has to be called on
    // its pid to get the usage of that one process.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // stdout is dropped so the parent need not drain a pipe. The change of folder happens
        // before execv, so MOLBER_PACK_EXE must be an absolute path.
        if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 1) < 0)
            _exit(126);
        std::vector<char*> argv{(char*)MOLBER_PACK_EXE};
        for (const std::string& arg : args)
            argv.push_back((char*)arg.c_str());
        argv.push_back(nullptr);
        execv(MOLBER_PACK_EXE, argv.data());
        // Reached only if execv failed. _exit leaves out the exit handlers and buffered output
        // that the child copied from the test process. This status, like 126 above, reaches the
        // parent as -1.
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Eight DLLs of 65,535 imports each: listing who imports what takes each
// name once, in a hash set, not in a search of those before it.
TEST(PackList, ManyImportsListInLinearTime)
{
    fs::path dir = scratch_dir("imports");
    write_bytes(dir / "stub.exe", make_stub());
    DllSpec spec;
    // 65,534 names numbered 00000 to 65533 are shared by all eight DLLs; the last slot is the one
    // that differs.
    for (int i = 0; i < 65534; i++) {
        char name[40];
        snprintf(name, sizeof name, "api-ms-win-test-l1-1-%05d.dll", i);
        spec.imports.push_back(name);
    }
    spec.imports.push_back("lib1.dll");
    write_bytes(dir / "app.dll", make_dll(spec));
    std::vector<std::string> args = {"build", "-q", "--app", "app.dll", "--stub", "stub.exe", "-o", "many.exe"};
    for (int i = 1; i < 8; i++) {
        // Only the last import changes, which makes a chain: app.dll imports lib1.dll, lib1.dll
        // imports lib2.dll, up to lib7.dll. There is no lib8.dll, so lib7.dll gets a name outside
        // the shared range and still has 65,535 different imports.
        spec.imports.back() = i == 7 ? "api-ms-win-test-l1-1-65534.dll" : "lib" + std::to_string(i + 1) + ".dll";
        write_bytes(dir / ("lib" + std::to_string(i) + ".dll"), make_dll(spec));
        args.insert(args.end(), {"--add", "lib" + std::to_string(i) + ".dll"});
    }
    PackRun run = run_pack(dir, args);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    // Only list is timed, not the build. Searching all earlier names for each of 65,535 would take
    // about 2.1 billion comparisons per DLL, and there are eight, so the ten-second limit is meant
    // to part the two methods and not to measure speed.
    auto start = std::chrono::steady_clock::now();
    PackRun list = run_pack(dir, {"list", "many.exe"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_LT(seconds, 10.0);
    EXPECT_NE(list.out.find("  lib3.dll  (imported by lib2.dll)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  lib1.dll  (imported by app.dll)\n"), std::string::npos) << list.out;
    // The newline in front makes 8 the whole number; without it a count of 18 would match too.
    EXPECT_NE(list.out.find("\n8 entries, "), std::string::npos) << list.out;
}

// A DLL entry of 512 MiB (zeros past its tables, a few KB packed): list
// keeps its headers and import tables and streams past the rest, within
// what verify takes.
TEST(PackList, LargeDllEntryStreamsPast)
{
    fs::path dir = scratch_dir("large-dll");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    DllSpec spec;
    spec.imports = {"app.dll"};
    write_bytes(dir / "big.dll", make_dll(spec));
    // Growing the file appends zeros without writing them, and the DLL's own headers and tables
    // stay as made at the front.
    fs::resize_file(dir / "big.dll", 512u << 20);
    PackRun run = run_pack(dir, {"build", "-q", "--app", "app.dll", "--add", "big.dll", "--stub", "stub.exe", "-o",
                                 "big.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    fs::remove(dir / "big.dll");
    // verify is the yardstick because it decompresses the same frame and so needs the same window.
    // The limit is then relative and does not depend on how much memory zstd takes.
    long verify = pack_max_rss_kib(dir, {"verify", "big.exe"});
    long list = pack_max_rss_kib(dir, {"list", "big.exe"});
    // Both must be positive before they are compared: a failed list returns -1, which would pass
    // the upper limit below.
    ASSERT_GT(verify, 0);
    ASSERT_GT(list, 0);
    // The allowance is 24 MiB, or 24,576 KiB. A list that held the entry whole would be about
    // 524,288 KiB above it.
    EXPECT_LT(list, verify + 24 * 1024) << "list " << list << " KiB, verify " << verify << " KiB";
    // The measured run sent its output to /dev/null, so list runs once more to show that the
    // import table of the large entry was really read.
    EXPECT_NE(run_pack(dir, {"list", "big.exe"}).out.find("  app.dll  (imported by big.dll)\n"), std::string::npos);
}

TEST(PackRead, ListAndErrorsEscapeControlCharacters)
{
    fs::path dir = scratch_dir("esc");
    // ESC ] 0 ; text BEL is the sequence that sets a terminal's title, and the carriage return
    // would let later text overwrite the line. Printed raw, the name would act on the terminal of
    // whoever lists the file.
    std::u16string name = u"a\x1B]0;owned\x07\rb";
    attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(name, "x") + END_MARKER)));
    PackRun list = run_pack(dir, {"list", "out.exe"});
    // list still succeeds and shows the entry in escaped form, while verify and extract refuse the
    // same name below.
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("a\\x1B]0;owned\\x07\\x0Db\n"), std::string::npos) << list.out;
    for (const std::string& command : std::vector<std::string>{"verify", "extract"}) {
        PackRun run = run_pack(dir, {command, "out.exe", "into"});
        // verify takes no destination, so for it the command runs again without one, and only that
        // second result is judged.
        if (command == "verify")
            run = run_pack(dir, {command, "out.exe"});
        expect_refusal(run, "'a\\x1B]0;owned\\x07\\x0Db' contains a NUL or control character", command);
    }
    for (const std::string& text : {list.out, list.err})
        EXPECT_EQ(text.find_first_of("\x1B\x07\r"), std::string::npos);
}

TEST(PackBuild, LinksInsideTheTreeAreFollowed)
{
    // The tree is reached through a link itself and holds links to a file
    // and to a folder of its own. In the second case a link below that
    // folder leads back up to it, which must be seen when the walk comes
    // through the folder itself (sub, walked before zlib).
    for (bool loop : {false, true}) {
        fs::path dir = scratch_dir(loop ? "k1" : "k0");
        write_bytes(dir / "stub.exe", make_stub());
        write_bytes(dir / "app.dll", make_dll());
        write_text(dir / "tree/sub/deep/a.txt", "a");
        fs::create_symlink("sub/deep/a.txt", dir / "tree/alias.txt");
        fs::create_directory_symlink("sub", dir / "tree/zlib");
        fs::create_directory_symlink("tree", dir / "via");
        // The target is relative to deep, where the link lies, so ".." means sub, an ancestor on
        // the walk.
        if (loop)
            fs::create_directory_symlink("..", dir / "tree/sub/deep/up");
        PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--add", "via", "--stub", "stub.exe", "-o", "p.exe"});
        if (loop) {
            expect_refusal(run, "loops back", "loop below a linked folder");
            // The build was refused, so there is no output to decode in this case.
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::u16string> names;
        for (const auto& entry : decode_payload(packed_payload(read_bytes(dir / "p.exe"))))
            names.push_back(entry.first);
        // A linked folder is packed under the link's own name, so a.txt appears through both sub
        // and zlib, and alias.txt is a plain entry. The name via is not part of any entry: a
        // folder added without a destination gives its contents to the top level. After app.dll
        // the names are in sorted order.
        EXPECT_EQ(names, (std::vector<std::u16string>{u"app.dll", u"alias.txt", u"sub\\deep\\a.txt",
                                                      u"zlib\\deep\\a.txt"}));
    }
}

TEST(PackRead, ExtractWritesThroughNoLink)
{
    fs::path dir = scratch_dir("l");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "into");
    fs::create_directory_symlink("../outside", dir / "into/lib");
    // This link dangles: outside/target does not exist. Opening app.dll for writing would follow
    // it and create the target, which the check that outside stays empty would catch.
    fs::create_symlink("../outside/target", dir / "into/app.dll");
    attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(u"lib\\x", "x") + END_MARKER)));
    for (bool force : {false, true}) {
        std::vector<std::string> args = {"extract", "out.exe", "into"};
        if (force)
            args.push_back("--force");
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 2) << run.err;
        // The reason changes with the flag. Without --force the link counts as something that
        // exists; with it, a link is still not a regular file that may be replaced.
        EXPECT_NE(run.err.find(force ? "not a regular file" : "use --force"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(dir / "outside")) << force;
    }
    // Removes the link itself. The lib folder link is now the only obstacle left, so the refusal
    // must name it, without --force playing a part.
    fs::remove(dir / "into/app.dll");
    expect_refusal(run_pack(dir, {"extract", "out.exe", "into"}), "symbolic link", "linked folder");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(PackBuildOptions, ThreadsLongAndChecksumShapeTheFrame)
{
    fs::path dir = scratch_dir("t");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    // Enough for several zstd jobs at level 1, and repeats 2 MiB apart,
    // beyond level 1's own window, for --long.
    std::string chunk = random_bytes(1 << 20, 3);
    std::string big;
    // The same 1 MiB chunk lands at offsets 0, 2 and 4 MiB, with differently seeded noise between,
    // so the two later copies are the only large repeats.
    for (int i = 0; i < 3; i++)
        big += chunk + random_bytes(1 << 20, 10 + i);
    write_text(dir / "tree/big.bin", big);
    // Text that matches all through, so the frame changes wherever zstd's
    // jobs are cut: the thread count must not move the cuts.
    std::string text;
    std::mt19937 words(5);
    while (text.size() < (3u << 20))
        text += "word" + std::to_string(words() % 500) + (words() % 9 == 0 ? "\n" : " ");
    write_text(dir / "tree/text.txt", text);
    // Returns the payload without the stub, so comparisons see only what the options change. It
    // uses EXPECT because ASSERT returns without a value, which a lambda returning Bytes does not
    // allow.
    auto build = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"build", "--app", "app.dll", "--add", "tree", "--stub", "stub.exe",
                                         "--level", "1", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 0) << out << ": " << run.err;
        return packed_payload(read_bytes(dir / out));
    };
    for (const char* extra : {"", "--long"}) {
        // The empty string stands for no flag and must become an empty list; passed on, it would
        // be an argument of its own.
        std::vector<std::string> flag = *extra ? std::vector<std::string>{extra} : std::vector<std::string>{};
        std::vector<std::string> one = flag, two = flag, many = flag;
        one.insert(one.end(), {"--threads", "1"});
        two.insert(two.end(), {"--threads", "2"});
        many.insert(many.end(), {"--threads", "7"});
        // The build with one thread is the reference. Two, seven, 0 and the default must give the
        // same bytes, so packed output does not depend on the machine or the thread option.
        Bytes a = build("one.exe", one);
        EXPECT_TRUE(a == build("two.exe", two)) << extra;
        EXPECT_TRUE(a == build("many.exe", many)) << extra;
        EXPECT_TRUE(a == build("default.exe", flag)) << extra;
        std::vector<std::string> zero = flag;
        zero.insert(zero.end(), {"--threads", "0"});
        EXPECT_TRUE(a == build("zero.exe", zero)) << extra;
        // app.dll, big.bin and text.txt: equal payloads could still be equally wrong, so one of
        // them is decoded.
        EXPECT_EQ(decode_payload(a).size(), 3u) << extra;
    }
    Bytes plain = build("plain.exe", {});
    Bytes long_distance = build("long.exe", {"--long"});
    // Two repeated chunks of 1 MiB can be saved, about 2 MiB in all. Asking for more than 1 MiB
    // leaves room for overhead and small differences.
    EXPECT_LT(long_distance.size() + (1u << 20), plain.size()) << "--long finds the repeats 2 MiB apart";
    ZSTD_frameHeader header;
    // The + 3 skips the payload's magic, so the header is read from the first byte of the frame.
    // The call returns 0 only when it has a complete header; a positive result asks for more
    // input.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, plain.data() + 3, plain.size() - 3), 0u);
    EXPECT_EQ(header.checksumFlag, 1u);
    Bytes bare = build("bare.exe", {"--no-checksum"});
    ASSERT_EQ(ZSTD_getFrameHeader(&header, bare.data() + 3, bare.size() - 3), 0u);
    EXPECT_EQ(header.checksumFlag, 0u);
    // The checksum is four bytes at the end of the frame. An exact difference of 4 shows that
    // --no-checksum changes nothing else in the size.
    EXPECT_EQ(bare.size() + 4, plain.size());
    for (const char* bad : {"-1", "x", "257"})
        expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "--threads", bad, "-o", "o"}),
                       "--threads", bad);
}

TEST(PackBuildOptions, SummaryAndQuiet)
{
    fs::path dir = scratch_dir("q");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-o", "o.exe"});
    ASSERT_EQ(run.status, 0);
    // Not a terminal: the summary line only, no bar.
    std::string summary = "molber-pack: o.exe: 1 entry, " + std::to_string(app_dll_text().size()) + " bytes, packed into ";
    EXPECT_EQ(run.err.rfind(summary, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    // As in expect_refusal, the first newline being the last character means exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    run = run_pack(dir, {"build", "--quiet", "--app", "app.dll", "--stub", "stub.exe", "-o", "o.exe"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    PackRun version = run_pack(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("molber-pack ", 0), 0u) << version.out;
    // Help must work without the file argument that each of these commands otherwise needs.
    for (const char* command : {"list", "verify", "extract"})
        EXPECT_EQ(run_pack(dir, {command, "--help"}).status, 0) << command;
}

TEST(PackBuildOptions, FromListReadsLinesAndNamesTheBadOne)
{
    fs::path dir = scratch_dir("f");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "parts/one.txt", "1");
    write_text(dir / "parts/tree/two.txt", "22");
    // Covers the forms a line can take: comments, also behind a tab, and blank lines are skipped;
    // surrounding blanks and a carriage return are dropped; "=" gives the name inside the package.
    // The paths are relative to the folder of the list, so one.txt means parts/one.txt.
    write_text(dir / "parts/list.txt", "# the parts\n\n  one.txt=etc/uno.txt  \r\ntree\n\t# indented comment\n");
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--from-list", "parts/list.txt", "--stub", "stub.exe",
                                 "--add", "parts/one.txt", "-o", "o.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto entries = decode_payload(packed_payload(read_bytes(dir / "o.exe")));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[1].first == u"etc\\uno.txt");
    EXPECT_TRUE(entries[2].first == u"one.txt");
    EXPECT_TRUE(entries[3].first == u"two.txt");

    write_text(dir / "bad.txt", "parts/one.txt\n# fine so far\nparts/missing.bin\n");
    expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--from-list", "bad.txt", "--stub", "stub.exe", "-o",
                                  "o2.exe"}),
                   "bad.txt:3: cannot read", "missing line");
    write_text(dir / "dest.txt", "\n\nparts/one.txt=../up\n");
    expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--from-list", "dest.txt", "--stub", "stub.exe", "-o",
                                  "o2.exe"}),
                   "dest.txt:3: name '..\\up'", "bad dest line");
    expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--from-list", "none.txt", "--stub", "stub.exe", "-o",
                                  "o2.exe"}),
                   "cannot open 'none.txt'", "missing list");
    // All three refused builds used this output name, so one check covers them.
    EXPECT_FALSE(fs::exists(dir / "o2.exe"));
}

TEST(PackHostile, SpecialAndUnreadableSourcesAreRefused)
{
    fs::path dir = scratch_dir("h");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    // /dev/null would read as an empty file, so it has to be refused by its type. /proc/self/mem
    // reports itself as a regular file and passes that test, so its refusal must come from the
    // failed read.
    struct Case {
        const char* what;
        std::string add;
        const char* fragment;
    } cases[] = {
        {"device", "/dev/null=x", "neither a regular file nor a directory"},
        // Opens, then fails to read (also for root).
        {"read fails", "/proc/self/mem=mem", "cannot read '/proc/self/mem'"},
    };
    for (const Case& c : cases)
        expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--add", c.add, "--stub", "stub.exe", "-o", "o.exe"}),
                       c.fragment, c.what);
    EXPECT_FALSE(fs::exists(dir / "o.exe"));
}

TEST(PackHostile, FileOfMode000IsRefused)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, which opens a file of mode 000 all the same";
    fs::path dir = scratch_dir("m");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "locked.bin", "x");
    chmod((dir / "locked.bin").c_str(), 0);
    expect_refusal(run_pack(dir, {"build", "--app", "app.dll", "--add", "locked.bin", "--stub", "stub.exe", "-o", "o.exe"}),
                   "cannot open 'locked.bin'", "mode 000");
}

// A sparse file past 4 GiB streams through and keeps its 64-bit size. It
// takes a while, so it runs only with MOLBER_LONG_TESTS=1.
TEST(PackHostile, FileAbove4GiBKeepsItsSize)
{
    const char* flag = getenv("MOLBER_LONG_TESTS");
    if (flag == nullptr || std::string(flag) != "1")
        GTEST_SKIP() << "set MOLBER_LONG_TESTS=1 to run it";
    fs::path dir = scratch_dir("big");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    // 4,294,967,301 bytes. The low 32 bits hold just 5, so a size squeezed through 32 bits
    // anywhere on the way would be listed as 5.
    const uint64_t size = (4ull << 30) + 5;
    // Six bytes are enough for app.dll here, and they make the expected total simply size + 6.
    fs::resize_file(dir / "app.dll", 6);
    {
        // Creates an empty file; the resize below gives it its length as a hole, so no 4 GiB are
        // written for the source.
        FILE* file = fopen((dir / "sparse.bin").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fclose(file);
    }
    fs::resize_file(dir / "sparse.bin", size);
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--add", "sparse.bin", "--level", "1", "--stub",
                                 "stub.exe", "-o", "o.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    PackRun list = run_pack(dir, {"list", "o.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(std::to_string(size) + "  sparse.bin"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("2 entries, " + std::to_string(size + 6) + " bytes"), std::string::npos) << list.out;
    fs::remove(dir / "sparse.bin");
}

// Folder levels that differ in case only are one folder on Windows: the
// files of both meet in it, and a cache's tree never matches its record.
// build, verify and extract refuse them alike.
TEST(PackRead, FoldersThatDifferInCaseOnlyAreRefused)
{
    fs::path dir = scratch_dir("folder-case");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "x.txt", "x");
    write_text(dir / "y.txt", "y");
    PackRun build = run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "--add", "x.txt=Data/x.txt",
                                   "--add", "y.txt=data/y.txt", "-q", "-o", "b.exe"});
    expect_refusal(build, "folder names that differ in case only are one folder on Windows", "build");
    EXPECT_FALSE(fs::exists(dir / "b.exe"));
    // The same two files with one spelling of the folder must build, which shows that the case
    // alone caused the refusal.
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "--add", "x.txt=Data/x.txt",
                             "--add", "y.txt=Data/y.txt", "-q", "-o", "b.exe"}).status, 0);

    // build refuses such names, so the payload is put together by hand and attached unchecked to
    // bring them before verify and extract.
    attach(dir, payload_of(frame_of(record(u"app.dll", "MZ") + record(u"Data\\x.txt", "x") +
                                    record(u"data\\y.txt", "y") + END_MARKER)));
    const char* fragment = "entry 3 'data\\y.txt' has the folder 'data', which entry 2 spells in another case";
    expect_refusal(run_pack(dir, {"verify", "out.exe"}), fragment, "verify");
    expect_refusal(run_pack(dir, {"extract", "out.exe", "into"}), fragment, "extract");
    EXPECT_FALSE(fs::exists(dir / "into"));
}
