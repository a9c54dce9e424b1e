// The payload's key stored at pack time: every route that writes a payload
// stores the key of the bytes it wrote, with the checksum right; info
// shows it, and verify refuses a file whose stored key is not its
// payload's.
#include "tests/pack/pack_test_util.h"

#include "tools/pack/pe/resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The stored record's bytes as the packer's own reader finds them;
// "<none>" without one.
std::string stored_key(const Bytes& exe)
{
    // The order of the conditions matters: res_find fills place, and only then may its offsets go
    // to res_read, which fills tree. Both report a problem as a non-empty string, so an empty
    // result is success.
    ResPlace place;
    std::vector<ResEntry> tree;
    if (!res_find(exe.data(), exe.size(), exe.size(), place).empty() || !place.present ||
        !res_read(exe.data() + place.section_offset, place.section_size, place.section_rva, place.directory_rva, tree)
             .empty())
        return "<none>";
    const ResEntry* key = res_find_entry(tree, res_id(RES_TYPE_RCDATA), res_name(u"MOLBER_KEY"));
    return key == nullptr ? "<none>" : std::string(key->data.begin(), key->data.end());
}

// Where text lies in the file; every place.
std::vector<size_t> places_of(const Bytes& file, const std::string& text)
{
    std::vector<size_t> found;
    // A std::string finds text across zero bytes, which the search for a UTF-16 name further down
    // needs.
    std::string bytes(file.begin(), file.end());
    // The search goes on one byte after each hit, not after its end, so overlapping places count
    // too: "aa" in "aaa" gives 0 and 1.
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
        found.push_back(at);
    return found;
}

void make_inputs(const fs::path& dir)
{
    // Console stub and program: a program entry is checked against the
    // stub's subsystem.
    Bytes stub = make_stub();
    // Offset 68 of the optional header is the subsystem, and 3 is the console. The stub and
    // tool.exe get the same value, so that packing the program meets no mismatch between them.
    put_u16(stub, STUB_OPT + 68, 3);
    write_bytes(dir / "stub.exe", stub);
    DllSpec program;
    program.dll = false;
    program.exports = {};
    Bytes tool = make_dll(program);
    put_u16(tool, STUB_OPT + 68, 3);
    write_bytes(dir / "tool.exe", tool);
    write_bytes(dir / "app.dll", make_dll());
    write_text(dir / "tree/a.txt", "alpha");
    write_text(dir / "tree/b.txt", std::string(70000, 'b'));
    write_text(dir / "other.txt", "another payload");
}

}  // namespace

TEST(PackKey, EveryRouteThatWritesAPayloadStoresTheKeyOfItsBytes)
{
    fs::path dir = scratch_dir("key_routes");
    make_inputs(dir);
    // old.exe packs other.txt where the routes below pack the tree. Its payload, and so its key,
    // must differ from theirs, or the check for a leftover key would mean nothing.
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--add", "other.txt", "--stub", "stub.exe", "-o", "old.exe"})
                  .status,
              0);
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--add", "tree", "--stub", "stub.exe", "-o", "base.exe"}).status,
              0);
    ASSERT_EQ(run_pack(dir, {"extract", "base.exe", "--payload", "payload.bin"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"build", "--exe", "tool.exe", "--add", "tree", "--stub", "stub.exe", "-o", "program.exe"})
                  .status,
              0);
    ASSERT_EQ(run_pack(dir, {"extract", "program.exe", "--payload", "program.bin"}).status, 0);
    // Each route writes out.exe, so the checks in the loop have to read it before the next route
    // replaces it. The two attach routes use the payloads extracted above; the build routes start
    // from the files.
    const struct {
        const char* what;
        std::vector<std::string> args;
    } routes[] = {
        {"build", {"build", "--app", "app.dll", "--add", "tree", "--stub", "stub.exe", "-o", "out.exe"}},
        {"build, cached", {"build", "--app", "app.dll", "--add", "tree", "--cache", "--stub", "stub.exe", "-o", "out.exe"}},
        {"attach with a program entry", {"attach", "--payload", "program.bin", "--exe", "tool.exe", "--stub", "stub.exe", "-o", "out.exe"}},
        // A packed stub brings the key of its own payload: the new one
        // takes its place.
        {"attach onto a packed stub", {"attach", "--payload", "payload.bin", "--stub", "old.exe", "-o", "out.exe"}},
        {"build onto a packed stub", {"build", "--app", "app.dll", "--add", "tree", "--stub", "old.exe", "-o", "out.exe"}},
    };
    std::string old_key = stored_key(read_bytes(dir / "old.exe"));
    ASSERT_EQ(old_key, packed_payload_key(read_bytes(dir / "old.exe")));
    for (const auto& route : routes) {
        PackRun run = run_pack(dir, route.args);
        ASSERT_EQ(run.status, 0) << route.what << ": " << run.err;
        Bytes exe = read_bytes(dir / "out.exe");
        std::string key = packed_payload_key(exe);
        EXPECT_EQ(stored_key(exe), key) << route.what;
        EXPECT_NE(key, old_key) << route.what;
        // Exactly one place shows that the new key took over the old record, with no second copy
        // elsewhere; the next check shows that the old key is gone from the whole file.
        EXPECT_EQ(places_of(exe, key).size(), 1u) << route.what;
        EXPECT_TRUE(places_of(exe, old_key).empty()) << route.what;
        // Offset 64 of the optional header is the checksum field. The reference sum is given the
        // same offset, because a PE checksum leaves its own field out of the sum.
        EXPECT_EQ(get_u32(exe, STUB_OPT + 64), reference_checksum(exe, STUB_OPT + 64)) << route.what;
        PackRun info = run_pack(dir, {"info", "out.exe"});
        EXPECT_EQ(info.status, 0) << route.what << ": " << info.err;
        // The space after the key makes the match end where the key ends, so a longer value that
        // only starts with it isn't accepted.
        EXPECT_NE(info.out.find("payload key: " + key + " "), std::string::npos) << route.what << ": " << info.out;
        PackRun verify = run_pack(dir, {"verify", "out.exe"});
        EXPECT_EQ(verify.status, 0) << route.what << ": " << verify.err;
        EXPECT_NE(verify.out.find("stored payload key matches"), std::string::npos) << route.what << ": " << verify.out;
    }
}

TEST(PackKey, VerifyRefusesAStoredKeyThatIsNotThePayloadsAndNamesTheFile)
{
    fs::path dir = scratch_dir("key_verify");
    make_inputs(dir);
    ASSERT_EQ(run_pack(dir, {"build", "--app", "app.dll", "--add", "tree", "--cache", "--stub", "stub.exe", "-o", "p.exe"})
                  .status,
              0);
    Bytes packed = read_bytes(dir / "p.exe");
    std::string key = packed_payload_key(packed);
    std::vector<size_t> at = places_of(packed, key);
    // The edits below write at this offset, so the key must lie at one place only; with two, a
    // patch could miss the stored record.
    ASSERT_EQ(at.size(), 1u);
    std::string other = key;
    // The first digit becomes '0', or '1' if it was '0'. The result always differs from the key
    // but keeps its length and stays made of valid digits, so verify reaches the comparison
    // instead of calling the record damaged.
    other[0] = other[0] == '0' ? '1' : '0';
    // The resource's name in the directory, as UTF-16: renamed, the file
    // stores no key, as one packed before keys were stored.
    std::string name16;
    for (char c : std::string("MOLBER_KEY"))
        name16 += std::string{c, '\0'};
    std::vector<size_t> name_at = places_of(packed, name16);
    ASSERT_EQ(name_at.size(), 1u);
    // The name has 10 characters, 20 bytes in UTF-16, so offset 18 is its last letter: 'Y' becomes
    // 'Z' and the length stays. The explicit size 2 keeps the zero byte that a plain literal would
    // lose.
    const struct {
        const char* what;
        size_t offset;
        std::string bytes;
        const char* refusal;  // null: verify passes
    } cases[] = {
        {"another key", at[0], other, "stores the payload key"},
        {"upper-case digits", at[0], "ABCDEF0123456789", "has a damaged payload key (resource MOLBER_KEY)"},
        {"no key stored", name_at[0] + 18, std::string("Z\0", 2), nullptr},
    };
    for (const auto& c : cases) {
        Bytes edited = packed;
        // The bytes are overwritten, not inserted, so the file keeps its size and every offset in
        // its headers stays right.
        std::copy(c.bytes.begin(), c.bytes.end(), edited.begin() + (long)c.offset);
        write_bytes(dir / "edited.exe", edited);
        PackRun verify = run_pack(dir, {"verify", "edited.exe"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(verify.status, 0) << c.what << ": " << verify.err;
            EXPECT_EQ(verify.out.find("payload key"), std::string::npos) << c.what << ": " << verify.out;
            PackRun info = run_pack(dir, {"info", "edited.exe"});
            EXPECT_NE(info.out.find("payload key: none stored"), std::string::npos) << c.what << ": " << info.out;
            continue;
        }
        EXPECT_EQ(verify.status, 2) << c.what;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the prefix and the file's name.
        EXPECT_EQ(verify.err.rfind("molber-pack: error: 'edited.exe' ", 0), 0u) << c.what << ": " << verify.err;
        EXPECT_NE(verify.err.find(c.refusal), std::string::npos) << c.what << ": " << verify.err;
    }
    // The message gives both keys.
    Bytes edited = packed;
    std::copy(other.begin(), other.end(), edited.begin() + (long)at[0]);
    write_bytes(dir / "edited.exe", edited);
    std::string refusal = run_pack(dir, {"verify", "edited.exe"}).err;
    EXPECT_NE(refusal.find(other + ", but its payload's is " + key), std::string::npos) << refusal;
}
