// The launcher's mark read from a stub's section: its fields, a stub made
// before it had one, and the damaged marks that info must not print.
#include "tools/pack/pe/stub_mark.h"

#include "tests/pack/pack_test_util.h"
#include "tools/pack/pe/image.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

namespace {

// Checks how the launcher's mark is read from a stub's section, and how the packer's commands act
// on it. The helpers put a mark of chosen bytes into the second section of the synthetic stub, or
// rename that section so that there is none. Some tests read such an image from memory through
// read_mark; the others write it to a scratch directory and run build, attach, verify or info on
// it. DATA_SECTION is the file offset of that second section's header.
const size_t DATA_SECTION = STUB_TABLE + PE_SECTION_HEADER_SIZE;

// Lays out a mark: 8 bytes of magic, the format at offset 8, then the version in its fixed field,
// with zeros elsewhere. magic must have at least 8 bytes. A version as long as its field leaves no
// terminating zero, which the "unterminated" case relies on, and a longer one is cut.
Bytes mark_bytes(const char* magic, uint32_t format, const std::string& version)
{
    Bytes mark(STUB_MARK_SIZE, 0);
    memcpy(mark.data(), magic, 8);
    put_u32(mark, 8, format);
    memcpy(mark.data() + STUB_MARK_VERSION_OFFSET, version.data(),
           std::min(version.size(), (size_t)STUB_MARK_VERSION_SIZE));
    return mark;
}

// The synthetic stub with its second section renamed to the mark's and
// holding mark, its virtual size mark's size.
Bytes marked_stub(const Bytes& mark)
{
    Bytes stub = make_stub();
    memcpy(stub.data() + DATA_SECTION, STUB_MARK_SECTION, 8);
    // The virtual size tells the reader how long the mark is, so a mark cut short is seen as short
    // even though the section's raw data is larger.
    put_u32(stub, DATA_SECTION + 8, (uint32_t)mark.size());
    uint32_t raw = get_u32(stub, DATA_SECTION + 20);
    // The copy overwrites the section's raw data and does not grow the stub, so the mark has to
    // fit there.
    std::copy(mark.begin(), mark.end(), stub.begin() + raw);
    return stub;
}

// Returns the problem found, or an empty string. Empty does not mean that there is a mark:
// mark.present tells that.
std::string read_mark(const Bytes& image, StubMark& mark)
{
    return stub_mark_read(pe_memory_reader(image), image.size(), mark);
}

TEST(StubMark, ReadsTheLauncherVersionAndFormat)
{
    StubMark mark;
    EXPECT_EQ(read_mark(marked_stub(mark_bytes(STUB_MARK_MAGIC, 1, "12.345.6789")), mark), "");
    EXPECT_TRUE(mark.present);
    EXPECT_EQ(mark.format, 1u);
    EXPECT_EQ(mark.launcher_version, "12.345.6789");
}

// The synthetic stub as any other program: its second section a plain one.
Bytes unmarked_stub()
{
    Bytes stub = make_stub();
    // The zeros after ".data" fill the 8-byte name field, so nothing of the longer ".molstub"
    // remains.
    memcpy(stub.data() + DATA_SECTION, ".data\0\0\0", 8);
    return stub;
}

TEST(StubMark, AStubWithoutTheSectionHasNoMark)
{
    StubMark mark;
    EXPECT_EQ(read_mark(unmarked_stub(), mark), "");
    EXPECT_FALSE(mark.present);
}

// build and attach write only into a launcher of this packer's format, and
// verify passes only an executable made from one: any other program given
// as the stub would run as itself.
TEST(StubMark, BuildAttachAndVerifyTakeOnlyALauncherOfTheirFormat)
{
    std::filesystem::path dir = scratch_dir("stub_mark_check");
    write_bytes(dir / "app.dll", make_dll());
    write_bytes(dir / "launcher.exe", make_stub());
    write_bytes(dir / "tool.exe", unmarked_stub());
    write_bytes(dir / "future.exe", marked_stub(mark_bytes(STUB_MARK_MAGIC, 2, "9.0.0")));
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--stub", "launcher.exe", "-q", "-o", "ok.exe"}).status, 0);
    // This attach runs with the payload check on, so it needs a real payload, taken here from an
    // executable that was just built.
    ASSERT_EQ(run_pack(dir, {"extract", "ok.exe", "--payload", "payload.bin"}).status, 0);
    EXPECT_EQ(run_pack(dir, {"verify", "ok.exe"}).status, 0);
    EXPECT_EQ(run_pack(dir, {"attach", "--payload", "payload.bin", "--stub", "launcher.exe", "-o", "ok2.exe"}).status,
              0);
    const char* const no_mark = "has no launcher mark (a '.molstub' section): it is not a molber launcher";
    const char* const other = "is a launcher of format 2 (version 9.0.0); this packer writes format 1";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"build", "--app", "app.dll", "--stub", "tool.exe", "-o", "out.exe"}, "stub 'tool.exe' " + std::string(no_mark)},
        {{"build", "--app", "app.dll", "--stub", "future.exe", "-o", "out.exe"}, "stub 'future.exe' " + std::string(other)},
        {{"attach", "--payload", "payload.bin", "--stub", "tool.exe", "-o", "out.exe"},
         "stub 'tool.exe' " + std::string(no_mark)},
        {{"attach", "--payload", "payload.bin", "--stub", "future.exe", "-o", "out.exe"},
         "stub 'future.exe' " + std::string(other)},
    };
    for (const Case& c : cases) {
        PackRun run = run_pack(dir, c.args);
        // In build and attach alike, args[4] is the name of the stub.
        EXPECT_EQ(run.status, 2) << c.args[0] << " " << c.args[4];
        EXPECT_EQ(run.err, "molber-pack: error: " + c.message + "\n");
        // None of the successful runs writes out.exe, so if it exists a refused run made it.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.exe"));
    }
    // An executable made from another program: its payload is fine, its
    // launcher is not one.
    ASSERT_EQ(run_pack(dir, {"attach", "--payload", "payload.bin", "--stub", "launcher.exe", "-o", "x.exe"}).status,
              0);
    Bytes x = read_bytes(dir / "x.exe");
    // The stub's section headers keep their place in the packed file, so the same offset works
    // here. Only the name changes; the payload stays as attach wrote it.
    memcpy(x.data() + DATA_SECTION, ".data\0\0\0", 8);
    write_bytes(dir / "x.exe", x);
    PackRun run = run_pack(dir, {"verify", "x.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "molber-pack: error: 'x.exe' " + std::string(no_mark) + "\n");
}

TEST(StubMark, DamagedMarksAreRefused)
{
    struct Case {
        const char* label;
        Bytes mark;
        const char* problem;
    };
    Bytes cut = mark_bytes(STUB_MARK_MAGIC, 1, "1.0.0");
    // One byte less than a full mark is the closest case that must be refused.
    cut.resize(STUB_MARK_SIZE - 1);
    // Each mark has a single fault. The last one holds a terminal escape sequence, which would act
    // on the user's terminal if info printed it.
    const Case cases[] = {
        {"short", cut, "less than"},
        {"magic", mark_bytes("MOLBSTUX", 1, "1.0.0"), "without its magic"},
        {"empty version", mark_bytes(STUB_MARK_MAGIC, 1, ""), "empty or unterminated"},
        {"unterminated", mark_bytes(STUB_MARK_MAGIC, 1, std::string(STUB_MARK_VERSION_SIZE, '9')),
         "empty or unterminated"},
        {"control character", mark_bytes(STUB_MARK_MAGIC, 1, "1.0\x1b[2J"), "not printable"},
    };
    for (const Case& c : cases) {
        StubMark mark;
        std::string problem = read_mark(marked_stub(c.mark), mark);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.label << ": " << problem;
        // A refused mark must not look present, so a caller that tests only that field does not
        // use a damaged version.
        EXPECT_FALSE(mark.present) << c.label;
    }
}

TEST(StubMark, ASectionOrTableBeyondTheFileIsRefused)
{
    Bytes stub = marked_stub(mark_bytes(STUB_MARK_MAGIC, 1, "1.0.0"));
    Bytes far = stub;
    put_u32(far, DATA_SECTION + 20, 0x7FFFFF00);
    Bytes many = stub;
    // 90 section headers of 40 bytes are 3600 bytes, more than the whole stub of 0x800 (2048)
    // bytes.
    put_u16(many, STUB_PE + 6, 90);
    Bytes not_pe = stub;
    not_pe[STUB_PE] = 'X';
    StubMark mark;
    EXPECT_NE(read_mark(far, mark).find("past the end of the file"), std::string::npos);
    EXPECT_NE(read_mark(many, mark).find("past the end of the file"), std::string::npos);
    EXPECT_NE(read_mark(not_pe, mark).find("no PE signature"), std::string::npos);
    // Ten zero bytes have no "MZ" and are too short for the 64-byte DOS header.
    EXPECT_NE(read_mark(Bytes(10, 0), mark).find("not a PE file"), std::string::npos);
}

TEST(StubMark, InfoNamesTheVersionOfTheLauncherThatPackedTheExecutable)
{
    std::filesystem::path dir = scratch_dir("stub_mark");
    write_bytes(dir / "stub.exe", marked_stub(mark_bytes(STUB_MARK_MAGIC, 1, "7.8.9")));
    write_bytes(dir / "app.dll", make_dll());
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "-o", "app.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    PackRun info = run_pack(dir, {"info", "app.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    // Only the first line is compared, so the rest of info's output may change freely.
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), "launcher version: 7.8.9");

    // A bare stub without any payload is enough here: the damaged mark alone must make info fail.
    write_bytes(dir / "bad.exe", marked_stub(mark_bytes("MOLBSTUX", 1, "7.8.9")));
    PackRun damaged = run_pack(dir, {"info", "bad.exe"});
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("launcher mark section without its magic"), std::string::npos) << damaged.err;
}

}  // namespace
