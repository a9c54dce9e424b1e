// The payload section of a packed stub: placement, header fields, checksum,
// replacement, and the stubs the packer refuses.
#include "tests/pack/pack_test_util.h"
#include "tools/pack/pe/debug_strip.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/module.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace fs = std::filesystem;

namespace {

// Checks how a payload section is added to a PE stub, how the header checksum is summed, and how
// debug sections are cut from an image. The attach and build tests write synthetic images into a
// scratch directory, run the packer on them and compare the output with offsets worked out by
// hand. The checksum and parsing tests call the library directly and hold it against
// reference_checksum or an expected message. Images are edited through the STUB_ offsets, so these
// must match the layout that make_stub and make_dll produce.
const size_t CHECKSUM_FIELD = STUB_OPT + 64;

// Runs the packer's attach command on the given bytes and returns the executable it made, or empty
// bytes if the run failed. Without run_out a failed run fails the test; with it the caller gets
// the run and judges the status itself. The payload check is turned off because the tests attach
// arbitrary bytes, not a real payload.
Bytes attach(const fs::path& dir, const Bytes& stub, const Bytes& payload, PackRun* run_out = nullptr)
{
    write_bytes(dir / "stub.exe", stub);
    write_bytes(dir / "payload.bin", payload);
    PackRun run = run_pack(dir, {"attach", "--no-check-payload", "--payload", "payload.bin", "--stub", "stub.exe", "-o", "out.exe"});
    if (run_out != nullptr)
        *run_out = run;
    else
        EXPECT_EQ(run.status, 0) << run.err;
    Bytes out = run.status == 0 ? read_bytes(dir / "out.exe") : Bytes();
    // Removing the output keeps a later call in the same directory from reading an old result.
    // Removing a file that does not exist is no error, so this also holds after a failed run.
    fs::remove(dir / "out.exe");
    return out;
}

// Fills the payload with i * 31 + seed modulo 256, so seed 5 gives 5, 36, 67 and so on. As 31 is
// odd, 256 bytes in a row are all different, and a shifted or swapped piece shows up in a
// comparison.
Bytes sample_payload(size_t size, uint8_t seed)
{
    Bytes payload(size);
    for (size_t i = 0; i < size; i++)
        payload[i] = (uint8_t)(i * 31 + seed);
    return payload;
}

}  // namespace

TEST(PeImage, AppendsPayloadAsLastSection)
{
    fs::path dir = scratch_dir("a");
    Bytes stub = make_stub();
    Bytes payload = sample_payload(0x321, 5);
    Bytes out = attach(dir, stub, payload);
    // The stub ends at 0x800; the payload starts on the next page of the file.
    ASSERT_EQ(out.size(), 0x1000u + 0x400u);
    // Only the bytes from 0x400 on are compared, since the headers before them have to change.
    EXPECT_TRUE(Bytes(out.begin() + 0x400, out.begin() + 0x800) == Bytes(stub.begin() + 0x400, stub.end()));
    for (size_t i = 0x800; i < 0x1000; i++)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(get_u16(out, STUB_PE + 6), STUB_SECTIONS + 1);
    // Section headers are 40 bytes each, so the new one goes right behind the stub's last.
    size_t slot = STUB_TABLE + 40 * STUB_SECTIONS;
    EXPECT_EQ(std::string((const char*)&out[slot], 8), std::string(".molber\0", 8));
    EXPECT_EQ(get_u32(out, slot + 8), 0x321u);        // VirtualSize: the payload's size
    EXPECT_EQ(get_u32(out, slot + 12), 0x3000u);      // after .molstub, section-aligned
    EXPECT_EQ(get_u32(out, slot + 16), 0x400u);       // raw size, file-aligned
    EXPECT_EQ(get_u32(out, slot + 20), 0x1000u);      // raw data on a page
    EXPECT_EQ(get_u32(out, slot + 36), 0x40000040u);  // initialized data, read-only
    // The section begins at 0x3000 and its 0x321 bytes round up to one 0x1000 step of memory,
    // which gives 0x4000.
    EXPECT_EQ(get_u32(out, STUB_OPT + 56), 0x4000u);  // SizeOfImage
    // SizeOfInitializedData grows by the new section's raw size, 0x400, not by the payload's 0x321
    // bytes.
    EXPECT_EQ(get_u32(out, STUB_OPT + 8), 0x200u + 0x400u);
    EXPECT_TRUE(Bytes(out.begin() + 0x1000, out.begin() + 0x1000 + 0x321) == payload);
    // The payload ends at 0x1321 and its raw data at 0x1400; the padding between has to be zeros.
    for (size_t i = 0x1000 + 0x321; i < out.size(); i++)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(get_u32(out, CHECKSUM_FIELD), reference_checksum(out, CHECKSUM_FIELD));
    EXPECT_TRUE(packed_payload(out) == payload);
}

TEST(PeImage, ChecksumIsTheSameInAnyPieces)
{
    // All 0xFF bytes make every word carry; an odd field offset (a hostile
    // e_lfanew) splits the field across words.
    Bytes ones(6007, 0xFF);
    // Not const, because the loop writes into each case's file before it is summed.
    struct {
        const char* what;
        Bytes file;
        size_t optional_offset;
    } cases[] = {
        {"sample", sample_payload(5001, 3), STUB_OPT},
        {"all carries", ones, STUB_OPT},
        {"odd field offset", sample_payload(5001, 4), STUB_OPT + 1},
    };
    for (auto& c : cases) {
        // CheckSum lies 64 bytes into the optional header, so the odd optional_offset of the last
        // case makes the field start in the second half of a 16-bit word.
        size_t field = c.optional_offset + 64;
        c.file[field] = 0x77;  // taken as zero
        PeStub stub;
        stub.optional_offset = c.optional_offset;
        uint32_t expected = reference_checksum(c.file, field);
        // The checksum adds 16-bit words, so an odd piece leaves half a word for the next call:
        // with pieces of 3 the first call ends inside the word at bytes 2 and 3. The last size
        // passes the whole file at once.
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)3, (size_t)7, (size_t)65, (size_t)4096, c.file.size()}) {
            PeChecksum checksum = pe_checksum_start(stub);
            for (size_t at = 0; at < c.file.size(); at += piece)
                pe_checksum_update(checksum, c.file.data() + at, std::min(piece, c.file.size() - at));
            EXPECT_EQ(pe_checksum_finish(checksum), expected) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(PeImage, HeadersSummedLastGiveTheSameChecksum)
{
    // How the packer sums: the head as zeros while the file streams out, the
    // final head merged at the end. Odd head sizes split a word across both.
    Bytes file = sample_payload(5001, 5);
    PeStub stub;
    stub.optional_offset = STUB_OPT;
    uint32_t expected = reference_checksum(file, CHECKSUM_FIELD);
    // A head of 0 leaves the merged part empty, and a head of the whole file leaves nothing to
    // stream. CHECKSUM_FIELD + 1 cuts the field itself after its first byte, so both sums must
    // leave their share of it out. With 1025 the word at 1024 has one byte in each sum.
    for (size_t head : {(size_t)0, (size_t)1, (size_t)CHECKSUM_FIELD + 1, (size_t)1024, (size_t)1025, file.size()}) {
        PeChecksum stream = pe_checksum_start(stub);
        // The zeros add nothing to the sum but hold the head's place, so that the bytes after it
        // fall on the right half of their words.
        pe_checksum_zeros(stream, head);
        for (size_t at = head; at < file.size(); at += 7)
            pe_checksum_update(stream, file.data() + at, std::min((size_t)7, file.size() - at));
        PeChecksum region = pe_checksum_start(stub);
        pe_checksum_update(region, file.data(), head);
        pe_checksum_merge(stream, region);
        EXPECT_EQ(pe_checksum_finish(stream), expected) << "head of " << head;
    }
}

TEST(PeImage, BytesPatchedLaterJoinTheChecksumWhereverTheyLie)
{
    // The payload's key: zeros while the file streams out, its digits
    // written over them once the payload's hash is known. An odd offset or
    // length splits a word between the patch and what was streamed.
    Bytes file = sample_payload(5001, 6);
    PeStub stub;
    stub.optional_offset = STUB_OPT;
    uint32_t expected = reference_checksum(file, CHECKSUM_FIELD);
    // Between them the cases start and end on even and odd offsets: 1025 with 15 bytes ends evenly
    // at 1040, while 2048 with one byte covers half a word. The last patch ends at 4984 + 17 =
    // 5001, the end of the file, whose final byte has no partner.
    const struct {
        size_t offset, size;
    } cases[] = {{1024, 16}, {1025, 16}, {1025, 15}, {2048, 1}, {4984, 17}};
    for (const auto& c : cases) {
        Bytes streamed = file;
        // Merging adds the patch to what was streamed, so the patched place must have been zeros
        // in the stream; otherwise its old bytes would be counted too.
        std::fill(streamed.begin() + (long)c.offset, streamed.begin() + (long)(c.offset + c.size), 0);
        PeChecksum stream = pe_checksum_start(stub);
        for (size_t at = 0; at < streamed.size(); at += 7)
            pe_checksum_update(stream, streamed.data() + at, std::min((size_t)7, streamed.size() - at));
        // The region is told its offset because a byte's weight in the sum depends on whether it
        // lies at an even or odd place in the file.
        pe_checksum_merge(stream, pe_checksum_region(stub, c.offset, file.data() + c.offset, c.size));
        EXPECT_EQ(pe_checksum_finish(stream), expected) << c.size << " bytes at " << c.offset;
    }
}

TEST(PeImage, RepackingReplacesThePayload)
{
    fs::path dir = scratch_dir("r");
    Bytes stub = make_stub();
    // The first payload is the larger one, 0x1400 bytes of raw data against 0x200 for the second,
    // so anything left of it would make the repacked file differ.
    Bytes first = attach(dir, stub, sample_payload(0x1234, 1));
    Bytes second = sample_payload(0x10, 9);
    Bytes repacked = attach(dir, first, second);
    // Equality with a fresh attach covers the headers as well: sizes, checksum and section count
    // must not depend on what was packed before.
    EXPECT_TRUE(repacked == attach(dir, stub, second));
    EXPECT_EQ(get_u16(repacked, STUB_PE + 6), STUB_SECTIONS + 1);
    EXPECT_TRUE(packed_payload(repacked) == second);
}

TEST(PeImage, SymbolTableMovesBehindThePayload)
{
    fs::path dir = scratch_dir("s");
    Bytes stub = make_stub();
    // One 18-byte symbol, then a string table of 8 bytes (its length first).
    Bytes symbols(18, 0x5A);
    // The string table's length counts its own four bytes: 4 for the length and 4 for "abc" with
    // its terminator.
    symbols.insert(symbols.end(), {8, 0, 0, 0, 'a', 'b', 'c', 0});
    // These are the COFF header's pointer to the symbol table and its number of symbols. The
    // string table has no pointer of its own; it follows the last 18-byte symbol.
    put_u32(stub, STUB_PE + 12, (uint32_t)stub.size());
    put_u32(stub, STUB_PE + 16, 1);
    stub.insert(stub.end(), symbols.begin(), symbols.end());
    Bytes payload = sample_payload(0x300, 2);
    Bytes out = attach(dir, stub, payload);
    ASSERT_EQ(out.size(), 0x1000u + 0x400u + symbols.size());
    // The payload's raw data runs from 0x1000 to 0x1400, and the 26 bytes of symbols and strings
    // follow it directly.
    EXPECT_EQ(get_u32(out, STUB_PE + 12), 0x1400u);
    EXPECT_TRUE(Bytes(out.begin() + 0x1400, out.end()) == symbols);
    EXPECT_EQ(get_u32(out, CHECKSUM_FIELD), reference_checksum(out, CHECKSUM_FIELD));
    Bytes second = sample_payload(0x900, 4);
    // Here the input already has its symbols behind a payload section, so replacing the payload
    // has to move them again, this time behind a larger one.
    EXPECT_TRUE(attach(dir, out, second) == attach(dir, stub, second));
}

TEST(PeImage, RefusedStubs)
{
    // Each case breaks one thing in an otherwise good stub and names a part of the message it must
    // give. The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* what;
        void (*edit)(Bytes&);
        const char* fragment;
    } cases[] = {
        {"no MZ", [](Bytes& b) { b[0] = 'X'; }, "not a PE file"},
        {"PE header out of the file", [](Bytes& b) { put_u32(b, 0x3C, 0xFFFFFFF0); }, "not a PE file"},
        {"no PE signature", [](Bytes& b) { b[STUB_PE] = 'N'; }, "not a PE file"},
        {"i386", [](Bytes& b) { put_u16(b, STUB_PE + 4, 0x14C); }, "not an x86-64 image"},
        {"PE32", [](Bytes& b) { put_u16(b, STUB_OPT, 0x10B); }, "not a PE32+ image"},
        {"optional header too small", [](Bytes& b) { put_u16(b, STUB_PE + 20, 100); }, "not a PE32+ image"},
        {"directories past the header", [](Bytes& b) { put_u32(b, STUB_OPT + 108, 17); }, "data directories"},
        {"truncated", [](Bytes& b) { b.resize(0x300); }, "past the end of the file"},
        {"odd alignment", [](Bytes& b) { put_u32(b, STUB_OPT + 36, 0x300); }, "alignment"},
        {"table past the headers", [](Bytes& b) { put_u16(b, STUB_PE + 6, 30); }, "section table"},
        {"section past the end", [](Bytes& b) { put_u32(b, STUB_TABLE + 40 + 16, 0x400); }, "past the end"},
        {"section over the headers", [](Bytes& b) { put_u32(b, STUB_TABLE + 20, 0x200); }, "overlaps the headers"},
        {"certificate table", [](Bytes& b) { put_u32(b, STUB_OPT + 112 + 32 + 4, 0x10); }, "certificate table"},
        {"data after the last section", [](Bytes& b) { b.push_back(0); }, "data after its last section"},
        {"no header room", [](Bytes& b) { put_u32(b, STUB_OPT + 60, STUB_TABLE + 40 * STUB_SECTIONS + 39); },
         "no room for one more section header"},
        {"header room in use", [](Bytes& b) { b[STUB_TABLE + 40 * STUB_SECTIONS + 5] = 1; },
         "no room for one more section header"},
        {".molber not last", [](Bytes& b) { memcpy(&b[STUB_TABLE], ".molber\0", 8); }, "not the last"},
        {"symbol table in a section",
         [](Bytes& b) {
             // 0x600 lies inside the stub's section data, which fills 0x400 to 0x800.
             put_u32(b, STUB_PE + 12, 0x600);
             put_u32(b, STUB_PE + 16, 1);
         },
         "symbol table"},
        {"data after the string table",
         [](Bytes& b) {
             put_u32(b, STUB_PE + 12, 0x800);
             // A length of 4 means a string table of nothing but its length, so the byte 1 behind
             // it belongs to nothing.
             b.insert(b.end(), {4, 0, 0, 0, 1});
         },
         "data after its last section"},
    };
    for (const Case& c : cases) {
        Bytes stub = make_stub();
        c.edit(stub);
        PeStub parsed;
        std::string problem = pe_read_stub(stub.data(), stub.size(), stub.size(), parsed);
        // The symbols are checked in a second step, which needs the string table's length from the
        // file. It runs only if the headers were accepted, a symbol table exists and the four
        // length bytes lie within the stub, as get_u32 would otherwise read past its end.
        if (problem.empty() && parsed.symbol_offset != 0 && parsed.string_table_offset + 4 <= stub.size())
            problem = pe_check_symbols(parsed, get_u32(stub, parsed.string_table_offset));
        // An accepted stub leaves problem empty; no fragment is found in it, and the case fails.
        EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.what << ": '" << problem << "'";
    }
}

TEST(PeImage, RefusedStubLeavesNoOutput)
{
    fs::path dir = scratch_dir("n");
    Bytes stub = make_stub();
    // Data directories start 112 bytes into a PE32+ optional header and take 8 bytes each, so 32
    // more is entry 4, the certificate table. Only its offset is set here, while the case in
    // RefusedStubs sets only its size: either is enough for a refusal.
    put_u32(stub, STUB_OPT + 112 + 32, 0x800);
    PackRun run;
    attach(dir, stub, sample_payload(10, 0), &run);
    EXPECT_EQ(run.status, 2);
    // Searching backwards from position 0 can match only there, so this asks that the error output
    // begins with the message.
    EXPECT_EQ(run.err.rfind("molber-pack: error: stub 'stub.exe' carries a certificate table", 0), 0u) << run.err;
    EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"payload.bin", "stub.exe"}));
}

namespace {

// The test library with a debug section after its one section: named
// ".debug_x" in the header, or through the symbols' string table as "/4"
// (".debug_info"), as mingw's linker writes long names.
Bytes dll_with_debug(bool long_name, uint32_t checksum = 0)
{
    DllSpec spec;
    spec.imports = {"KERNEL32.dll"};
    spec.import_functions = {{"ExitProcess"}};
    Bytes dll = make_dll(spec);
    uint32_t raw_at = (uint32_t)dll.size();
    dll.resize(raw_at + 0x200, 0xDB);
    size_t at = STUB_TABLE + 40;
    // "/4" means the name at offset 4 of the string table, right behind its length. ".debug_x"
    // fills all 8 bytes of the name field and so has no terminator.
    memcpy(&dll[at], long_name ? "/4" : ".debug_x", long_name ? 2 : 8);
    put_u32(dll, at + 8, 0x1F0);
    // The new section starts where the image ended in memory. This must be read before SizeOfImage
    // is raised below.
    put_u32(dll, at + 12, get_u32(dll, STUB_OPT + 56));
    put_u32(dll, at + 16, 0x200);
    put_u32(dll, at + 20, raw_at);
    put_u32(dll, at + 36, 0x42000040);
    put_u16(dll, STUB_PE + 6, 2);
    put_u32(dll, STUB_OPT + 56, get_u32(dll, STUB_OPT + 56) + 0x1000);
    if (long_name) {
        // The pointer is taken before the strings are appended, so it names the place where they
        // will start.
        put_u32(dll, STUB_PE + 12, (uint32_t)dll.size());
        Bytes strings = {0, 0, 0, 0};
        for (char c : std::string(".debug_info"))
            strings.push_back((uint8_t)c);
        strings.push_back(0);
        // The length is known only now: 4 bytes for itself, 11 for ".debug_info" and 1 for the
        // terminator make 16.
        put_u32(strings, 0, (uint32_t)strings.size());
        dll.insert(dll.end(), strings.begin(), strings.end());
    }
    if (checksum != 0)
        put_u32(dll, CHECKSUM_FIELD, checksum);
    return dll;
}

}  // namespace

TEST(PeDebugStrip, TrailingDebugSectionsGoAndTheRestStays)
{
    for (bool long_name : {false, true}) {
        // 0x1234 is just a checksum that is not zero, which is what makes the strip compute a new
        // one.
        Bytes dll = dll_with_debug(long_name, 0x1234);
        ASSERT_TRUE(pe_may_have_debug(dll.data(), dll.size()));
        Bytes out;
        ASSERT_TRUE(pe_strip_debug(dll, out)) << long_name;
        Bytes plain = dll_with_debug(false);
        // The debug section's raw data begins here, and the stripped file must end here: the
        // section goes, and so does the string table behind it.
        size_t end = get_u32(dll, STUB_TABLE + 40 + 20);
        ASSERT_EQ(out.size(), end) << long_name;
        // Past the headers every byte is the image's own.
        EXPECT_TRUE(Bytes(out.begin() + 0x400, out.end()) == Bytes(dll.begin() + 0x400, dll.begin() + end));
        EXPECT_EQ(get_u16(out, STUB_PE + 6), 1);
        EXPECT_EQ(get_u32(out, STUB_PE + 12), 0u);
        EXPECT_EQ(get_u32(out, STUB_OPT + 56), get_u32(dll, STUB_OPT + 56) - 0x1000);
        EXPECT_EQ(get_u32(out, CHECKSUM_FIELD), reference_checksum(out, CHECKSUM_FIELD));
        // Reading both images as modules shows that the exports and imports can still be found
        // through the changed headers.
        PeModule before, after;
        ASSERT_EQ(pe_read_module(pe_memory_reader(dll), dll.size(), before), "");
        ASSERT_EQ(pe_read_module(pe_memory_reader(out), out.size(), after), "");
        EXPECT_EQ(after.exports, before.exports);
        EXPECT_EQ(after.imports, before.imports);
        ASSERT_EQ(after.import_functions.size(), 1u);
        EXPECT_EQ(after.import_functions[0].functions[0].name, "ExitProcess");
    }
    // A checksum of zero stays zero.
    Bytes out;
    ASSERT_TRUE(pe_strip_debug(dll_with_debug(false), out));
    EXPECT_EQ(get_u32(out, CHECKSUM_FIELD), 0u);
}

TEST(PeDebugStrip, OtherLayoutsAreLeftAsTheyAre)
{
    // Each change leaves a layout where cutting off the tail would be wrong or is not supported.
    // In "a table inside it", STUB_TABLE + 52 is the second section's virtual address (40 + 12),
    // so data directory 6 comes to point into the debug section.
    struct Case {
        const char* what;
        void (*change)(Bytes& dll);
    } cases[] = {
        {"no debug section", [](Bytes& dll) { memcpy(&dll[STUB_TABLE + 40], ".extra\0\0", 8); }},
        {"a debug section first", [](Bytes& dll) {
             // The names change places: the debug section is now followed by an ordinary one and
             // is no longer at the end.
             memcpy(&dll[STUB_TABLE + 40], ".rdata\0\0", 8);
             memcpy(&dll[STUB_TABLE], ".debug_y", 8);
         }},
        {"a table inside it", [](Bytes& dll) { put_u32(dll, STUB_OPT + 112 + 8 * 6, get_u32(dll, STUB_TABLE + 52)); }},
        {"a certificate", [](Bytes& dll) { put_u32(dll, STUB_OPT + 112 + 8 * 4, 0x800); }},
        {"data after it", [](Bytes& dll) { dll.push_back(1); }},
        {"a PE32 image", [](Bytes& dll) { put_u16(dll, STUB_OPT, 0x10B); }},
        {"cut short", [](Bytes& dll) { dll.resize(dll.size() - 0x100); }},
    };
    for (const Case& c : cases) {
        Bytes dll = dll_with_debug(false);
        c.change(dll);
        // The output starts with a byte in it, so the check below shows that a refusal clears it.
        Bytes out = {1};
        EXPECT_FALSE(pe_strip_debug(dll, out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    // Every cut of the file is read without a fault.
    Bytes whole = dll_with_debug(true);
    // The results do not matter here, only that neither call reads outside the data. Each cut is a
    // copy of exactly that size, so a memory checker can notice a read past its end.
    for (size_t size = 0; size < whole.size(); size += 7) {
        Bytes cut(whole.begin(), whole.begin() + size);
        Bytes out;
        pe_strip_debug(cut, out);
        pe_may_have_debug(cut.data(), cut.size());
    }
}

// --strip-debug packs a PE image without its debug sections; without it,
// and for files that are no PE images, the bytes stay as they are.
TEST(PeDebugStrip, BuildStripsOnlyWhenAsked)
{
    fs::path dir = scratch_dir("strip");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_bytes(dir / "lib/debug.dll", dll_with_debug(true));
    // The text holds both forms of a debug section's name, which must not be enough to have a file
    // treated as an image.
    write_text(dir / "lib/notes.txt", "/4 .debug_info is text here");
    Bytes stripped;
    ASSERT_TRUE(pe_strip_debug(dll_with_debug(true), stripped));
    // Both rounds write the same out.exe, so the second also has the build replace an earlier
    // output.
    for (bool strip : {false, true}) {
        std::vector<std::string> args = {"build", "--app", "app.dll", "--add", "lib", "--stub", "stub.exe", "-q",
                                         "-o", "out.exe"};
        if (strip)
            args.push_back("--strip-debug");
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        auto entries = decode_payload(packed_payload(read_bytes(dir / "out.exe")));
        ASSERT_EQ(entries.size(), 3u);
        Bytes dll = strip ? stripped : dll_with_debug(true);
        EXPECT_EQ(entries[1].second, std::string(dll.begin(), dll.end())) << strip;
        EXPECT_EQ(entries[2].second, "/4 .debug_info is text here");
        EXPECT_EQ(run_pack(dir, {"verify", "out.exe"}).status, 0);
    }
}

// The summary of a build with --strip-debug counts the entries as packed,
// as list does, and says apart what the strip left out.
TEST(PeDebugStrip, TheSummaryCountsWhatIsPacked)
{
    fs::path dir = scratch_dir("strip-summary");
    write_bytes(dir / "stub.exe", make_stub());
    write_bytes(dir / "app.dll", make_dll());
    write_bytes(dir / "lib/debug.dll", dll_with_debug(true));
    PackRun run = run_pack(dir, {"build", "--app", "app.dll", "--add", "lib", "--stub", "stub.exe", "--strip-debug",
                                 "-o", "out.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    uint64_t packed = 0;
    for (const auto& entry : decode_payload(packed_payload(read_bytes(dir / "out.exe"))))
        packed += entry.second.size();
    // What the strip left out is the size of both inputs on disk less what the payload really
    // holds.
    uint64_t left_out = make_dll().size() + dll_with_debug(true).size() - packed;
    ASSERT_GT(left_out, 0u);
    std::string counted = "2 entries, " + std::to_string(packed) + " bytes (--strip-debug left out " +
                          std::to_string(left_out) + " bytes), packed into ";
    EXPECT_NE(run.err.find(counted), std::string::npos) << run.err;
    // list prints its counts to standard output, while the build's summary goes to the error
    // output.
    PackRun listed = run_pack(dir, {"list", "out.exe"});
    EXPECT_NE(listed.out.find("2 entries, " + std::to_string(packed) + " bytes, "), std::string::npos) << listed.out;
}
