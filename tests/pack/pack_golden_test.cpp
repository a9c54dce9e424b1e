// Packed executables byte for byte: the examples' files and a tree with
// every identity option packed into the synthetic stub must give the very
// bytes recorded here. A change that alters them changes the packer's
// output, which the launchers already out there have to read the same way;
// where it is meant (a new default, an edited example), the test prints the
// new digest to record.
#include "tests/pack/pack_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string sha256_of(const fs::path& file)
{
    std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "sha256sum did not start";
    char digest[65] = {0};
    size_t got = fread(digest, 1, 64, pipe);
    pclose(pipe);
    return std::string(digest, got);
}

// An .ico of one 16x16 32-bit image, written out field by field.
Bytes small_icon()
{
    Bytes dib(40 + 16 * 16 * 4 + 16 * 4, 0x5A);
    for (size_t i = 0; i < 40; i++)
        dib[i] = 0;
    put_u32(dib, 0, 40);
    put_u32(dib, 4, 16);
    put_u32(dib, 8, 32);
    put_u16(dib, 12, 1);
    put_u16(dib, 14, 32);
    Bytes file(6 + 16, 0);
    put_u16(file, 2, 1);
    put_u16(file, 4, 1);
    file[6] = file[7] = 16;
    put_u16(file, 10, 1);
    put_u16(file, 12, 32);
    put_u32(file, 14, (uint32_t)dib.size());
    put_u32(file, 18, (uint32_t)file.size());
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

const char* const GOLDEN_MANIFEST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <!-- a replacement manifest -->\n"
    "  <assemblyIdentity type=\"win32\" name=\"Example.Golden\" version=\"2.7.1.8\"/>\n"
    "</assembly>\n";

void make_inputs(const fs::path& dir)
{
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    // The examples as they stand; one added later joins a case of its own.
    fs::create_directories(dir / "examples");
    for (const char* example : {"hello", "existing_program"}) {
        fs::copy(fs::path(MOLBER_SOURCE_DIR) / "examples" / example, dir / "examples" / example,
                 fs::copy_options::recursive);
    }
    write_bytes(dir / "app.ico", small_icon());
    write_text(dir / "version.txt", "product-name = Golden\ncompany = Example Widgets\nfile-version = 1.2.3.4\n");
    write_text(dir / "app.manifest", GOLDEN_MANIFEST);
}

struct GoldenCase {
    const char* label;
    std::vector<std::string> args;
    const char* sha256;
};

}  // namespace

TEST(PackGolden, OutputIsTheRecordedBytes)
{
    fs::path dir = scratch_dir("golden");
    make_inputs(dir);
    std::vector<std::string> base = {"build", "--app", "app.dll", "--stub", "stub.exe", "-q", "--threads", "2"};
    const GoldenCase cases[] = {
        {"examples", {"--add", "examples", "--level", "9"},
         "111d784cf6543570214aeee3b9bc845f87c8222b065b26540f5fad5a5b90c1a3"},
        {"examples-long-nochecksum", {"--add", "examples=ex\\", "--long", "--no-checksum"},
         "3e8c96bf25636ee5453c8c90bb5ca2a509ea38f364278ae19f1bd050c23e26f2"},
        {"identity",
         {"--add", "examples/hello", "--icon", "app.ico", "--version-info", "version.txt", "--file-description",
          "A golden build", "--product-version", "9.8", "--manifest", "app.manifest", "--uac", "highestAvailable",
          "--dpi-aware", "--run-dir", "{TEMP}\\golden_{PID}_{RANDOM}"},
         "351af674b64711cb674f1646679c183200835994448b83f73850c7b329f95d99"},
        {"identity-defaults", {"--uac", "requireAdministrator", "--internal-name", "golden"},
         "25a4ee72fbd500580a0a9c1152e489968a28cba17f52193622c95057153206e8"},
    };
    for (const GoldenCase& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out = std::string(c.label) + ".exe";
        args.insert(args.end(), {"-o", out});
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << c.label << ": " << run.err;
        EXPECT_EQ(sha256_of(dir / out), c.sha256) << c.label << " packs to other bytes than recorded";
    }
}
