// The packed executable's identity on the host: the resource tree written
// and read back, hostile trees, icons, version files and manifests refused
// with a message, the run-directory template checked by the launcher's
// rules, and molber-pack build and info end to end.
#include "tests/pack/pack_test_util.h"
#include "payload/payload_key.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/text.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/pe/icon_file.h"
#include "tools/pack/pe/manifest.h"
#include "tools/pack/pe/resources.h"
#include "tools/pack/pe/version_record.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace fs = std::filesystem;

namespace {

// Builds one resource for the trees below. Text goes in as raw bytes with no terminator, so
// callers add one where the format wants it. The code page follows the language: 0 for the neutral
// language 0, otherwise 1252.
ResEntry entry(ResKey type, ResKey name, uint16_t language, const std::string& data)
{
    ResEntry e;
    e.type = type;
    e.name = name;
    e.language = language;
    e.codepage = language == 0 ? 0 : 1252;
    e.data.assign(data.begin(), data.end());
    return e;
}

std::vector<ResEntry> sample_tree()
{
    // Deliberately out of order, with named and numbered keys, two languages under one name and an
    // entry of no bytes. "x\0" becomes a std::string by way of a plain pointer and so ends at the
    // zero: the stored data is the single byte x.
    return {
        entry(res_id(24), res_id(1), 0x409, "<assembly/>"),
        entry(res_id(3), res_id(2), 0, std::string(13, 'b')),
        entry(res_id(3), res_id(1), 0, "a"),
        entry(res_id(10), res_name(u"MOLBER_RUN_DIR"), 0, "x\0"),
        entry(res_name(u"CUSTOM"), res_name(u"Z"), 0x407, ""),
        entry(res_name(u"CUSTOM"), res_name(u"A"), 0x407, "de"),
        entry(res_name(u"CUSTOM"), res_name(u"A"), 0x409, "en"),
    };
}

// Writes a tree, reads it back and checks the order, then writes the same entries reversed. Since
// the output must not depend on the order of the input, the writer has to sort; two entries equal
// in type, name and language are refused.
TEST(PeResources, WrittenTreeReadsBackInTheTreesOrder)
{
    std::vector<uint8_t> bytes;
    // Data entries hold addresses relative to the image, not offsets in the section, so writer and
    // reader must be given the same section address. Here the directory also starts at that
    // address, hence the value twice in the call to res_read.
    ASSERT_EQ(res_write(sample_tree(), 0x5000, bytes), "");
    EXPECT_EQ(bytes.size() % 8, 0u);
    std::vector<ResEntry> back;
    ASSERT_EQ(res_read(bytes.data(), bytes.size(), 0x5000, 0x5000, back), "");
    // Named keys before ids, each level ascending.
    std::vector<std::string> order;
    for (const ResEntry& e : back)
        order.push_back(std::string(e.data.begin(), e.data.end()));
    // CUSTOM comes first as a named type, with A before Z and 0x407 before 0x409. Then the
    // numbers: type 3 with names 1 and 2, type 10, type 24.
    EXPECT_EQ(order, (std::vector<std::string>{"de", "en", "", "a", std::string(13, 'b'), "x",
                                               "<assembly/>"}));
    // back[1] is the entry "en", so this shows that language and code page stay with their data
    // through the sorting.
    EXPECT_EQ(back[1].language, 0x409);
    EXPECT_EQ(back[1].codepage, 1252u);
    EXPECT_TRUE(back[3].name == res_name(u"MOLBER_RUN_DIR") || back[3].name == res_id(1));
    // The same entries in another order give the same bytes.
    std::vector<ResEntry> reversed = sample_tree();
    std::reverse(reversed.begin(), reversed.end());
    std::vector<uint8_t> again;
    ASSERT_EQ(res_write(reversed, 0x5000, again), "");
    EXPECT_EQ(again, bytes);
    std::vector<ResEntry> twice = sample_tree();
    twice.push_back(twice[0]);
    EXPECT_NE(res_write(twice, 0x5000, again).find("appears twice"), std::string::npos);
}

// Stores v low byte first, as PE files keep their numbers: 0x12345 becomes 45 23 01 00. Nothing
// checks the range; the caller must leave four bytes from at onwards.
void put(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

TEST(PeResources, HostileTreesAreRefused)
{
    std::vector<uint8_t> good;
    // The smallest full tree, one type, one name and one language. Each row below then damages one
    // 32-bit word of it, so the offsets hold for exactly this entry and change if its name or data
    // does.
    ASSERT_EQ(res_write({entry(res_id(3), res_name(u"N"), 0, "data")}, 0x1000, good), "");
    // Layout of that tree: root at 0, type table at 24, name table at 48,
    // the name string at 72, the data entry at 80, the data at 96.
    struct Case {
        // A table has a 16-byte head, with the number of named entries at 12 and of numbered ones
        // at 14, then 8 bytes per entry: key and offset. The high bit marks a named key in the
        // first word and a subtable in the second. The root's entry thus lies at 16 and 20, and
        // 0x80000000 at 20 points back to the root.
        const char* what;
        size_t at;
        uint32_t value;
        uint32_t directory_rva;
        const char* fragment;
    } cases[] = {
        {"root outside", 0, 0, 0x9000, "outside its section"},
        {"entry count past the end", 12, 0xFFFF, 0x1000, "entries run outside"},
        {"subdirectory loops to the root", 20, 0x80000000u, 0x1000, "not three levels deep"},
        {"leaf where a table is due", 20, 80, 0x1000, "not three levels deep"},
        {"name outside", 40, 0x80000000u | 0x7FFFFF00u, 0x1000, "resource name"},
        {"language given as a name", 64, 0x80000000u | 72, 0x1000, "language given as a name"},
        {"id above 65535", 16, 0x12345, 0x1000, "above 65535"},
        {"data before the section", 80, 0x800, 0x1000, "outside the resource section"},
        {"data size past the end", 84, 0x7FFFFFFF, 0x1000, "outside the resource section"},
    };
    for (const Case& c : cases) {
        // A fresh copy each time, so that damage from one row does not reach the next. The first
        // row writes a zero at offset 0 and relies on its directory address, 0x9000, which lies
        // outside the section at 0x1000.
        std::vector<uint8_t> bad = good;
        put(bad, c.at, c.value);
        std::vector<ResEntry> entries;
        std::string problem = res_read(bad.data(), bad.size(), 0x1000, c.directory_rva, entries);
        EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.what << ": " << problem;
    }
    // Tables shared by every entry of the levels above them: 65535 types
    // of 65535 names each. The walk stops at its bound instead of
    // multiplying them out.
    const size_t count = 0xFFFF;
    // A table of 65535 entries takes 16 + 8 * 65535 = 524296 bytes. Two of them, a language table
    // of 24, a data entry of 16 and 8 bytes of data make about 1 MiB, yet they describe 65535 *
    // 65535 resources, over four thousand million.
    size_t table = 16 + 8 * count;
    size_t types = 0, names = table, languages = 2 * table, leaf = 2 * table + 24;
    std::vector<uint8_t> shared(leaf + 16 + 8, 0);
    for (size_t t : {types, names}) {
        // Both bytes of the 16-bit count of numbered entries at offset 14, which gives 65535, the
        // most the field can hold.
        shared[t + 14] = 0xFF;
        shared[t + 15] = 0xFF;
        for (size_t i = 0; i < count; i++) {
            // Keys run from 1 to 65535, different and ascending, so the tables are well ordered
            // and the refusal must come from the number of entries.
            put(shared, t + 16 + 8 * i, (uint32_t)i + 1);
            // Every type leads to the one name table and every name to the one language table;
            // this sharing is what makes a small file describe so much.
            put(shared, t + 16 + 8 * i + 4, 0x80000000u | (uint32_t)(t == types ? names : languages));
        }
    }
    shared[languages + 14] = 1;
    // Without the high bit the offset means a data entry, so the walk ends here at the third
    // level. The language key before it stays 0.
    put(shared, languages + 16 + 4, (uint32_t)leaf);
    // The section address passed to res_read is 0, so the offset of the data is also its address.
    put(shared, leaf, (uint32_t)(leaf + 16));
    put(shared, leaf + 4, 1);
    std::vector<ResEntry> entries;
    std::string problem = res_read(shared.data(), shared.size(), 0, 0, entries);
    EXPECT_NE(problem.find("more resources than the packer takes"), std::string::npos) << problem;
}

// A 32-bit DIB icon image of side pixels with its mask.
std::string dib(unsigned side, uint16_t bits = 32, uint32_t compression = 0)
{
    // Starts from a zeroed 40-byte header and sets only what an icon image needs. Other depths and
    // a compression value can be asked for, which is how the bad images below are made.
    std::vector<uint8_t> h(40, 0);
    put(h, 0, 40);
    put(h, 4, side);
    // In an icon the height counts the colour rows and the mask rows together, so a 16x16 image
    // says 32 here.
    put(h, 8, 2 * side);
    h[12] = 1;
    h[14] = (uint8_t)bits;
    put(h, 16, compression);
    // Up to 8 bits per pixel a palette follows the header, four bytes for each of the 2^bits
    // colours: 1024 bytes at 8 bits, none at 32.
    size_t palette = bits <= 8 ? 4u << bits : 0;
    // Rows are padded to whole 32-bit words. For side 32 at 32 bits that is 128 bytes a row, 4096
    // in all; the mask below takes 4 bytes a row, 128 in all. With the header, dib(32) has 4264
    // bytes, the number the icon group test expects in a message.
    size_t colour = ((size_t)side * bits + 31) / 32 * 4 * side;
    size_t mask = ((size_t)side + 31) / 32 * 4 * side;
    return std::string(h.begin(), h.end()) + std::string(palette + colour + mask, '\x55');
}

// Makes the signature and the IHDR chunk, 33 bytes, and no picture data. Its checksum is left
// zero. That is enough for the icon code, which takes such an image in the tests below.
std::string png(unsigned width, unsigned height)
{
    // The length is given because the pieces are binary; for the next one it is essential, as its
    // leading zero bytes would otherwise end the string at once.
    std::string out("\x89PNG\r\n\x1a\n", 8);
    out += std::string("\0\0\0\x0dIHDR", 8);
    // PNG stores numbers high byte first, unlike the icon structures around it: 256 is 00 00 01
    // 00.
    for (unsigned v : {width, height})
        out += std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return out + std::string(5, '\0') + std::string(4, '\0');
}

// An .ico file; each image is (directory side, bytes).
std::string ico(const std::vector<std::pair<unsigned, std::string>>& images)
{
    // Six bytes of header and sixteen per image, followed by the images in the same order. For two
    // images the first offset is 38; if that image is dib(16) with its 1128 bytes, the second
    // begins at 1166.
    std::vector<uint8_t> out(6 + 16 * images.size(), 0);
    out[2] = 1;
    out[4] = (uint8_t)images.size();
    size_t at = out.size();
    for (size_t i = 0; i < images.size(); i++) {
        uint8_t* e = out.data() + 6 + 16 * i;
        // The directory has one byte for each side, so 256 is stored as 0, which the format reads
        // as 256. The side comes from the caller and not from the image, so a file can be made
        // whose directory contradicts its images.
        e[0] = e[1] = (uint8_t)(images[i].first & 0xFF);
        e[4] = 1;
        // States 32 bits whatever depth the image has, also for dib(48, 8).
        e[6] = 32;
        uint32_t size = (uint32_t)images[i].second.size();
        memcpy(e + 8, &size, 4);
        uint32_t offset = (uint32_t)at;
        memcpy(e + 12, &offset, 4);
        at += size;
    }
    std::string file(out.begin(), out.end());
    for (const auto& image : images)
        file += image.second;
    return file;
}

// Returns the reader's message, empty when the file is accepted, and drops the images, for rows
// where only the refusal matters.
std::string icon_problem(const std::string& file)
{
    std::vector<IconImage> images;
    return icon_read_file((const uint8_t*)file.data(), file.size(), images);
}

// Reads one icon of each kind, a 32-bit bitmap, a bitmap with a palette and a PNG, and turns them
// into a resource group. A group holds ids in place of file offsets; counting from 7, the third
// image gets 9.
TEST(IconFile, ImagesAndTheirGroupReadBack)
{
    std::string file = ico({{16, dib(16)}, {48, dib(48, 8)}, {256, png(256, 256)}});
    std::vector<IconImage> images;
    ASSERT_EQ(icon_read_file((const uint8_t*)file.data(), file.size(), images), "");
    ASSERT_EQ(images.size(), 3u);
    EXPECT_TRUE(images[2].png);
    std::vector<uint8_t> group = icon_group_bytes(images, 7);
    std::vector<IconGroupEntry> entries;
    ASSERT_EQ(icon_read_group(group.data(), group.size(), entries), "");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].width, 16u);
    // The side 256 passes through a single byte as 0 in both the file and the group, and must come
    // back as 256.
    EXPECT_EQ(entries[2].width, 256u);
    EXPECT_EQ(entries[2].id, 9);
    EXPECT_EQ(entries[1].bytes, images[1].data.size());
}

TEST(IconFile, HostileFilesAreRefused)
{
    std::string good = ico({{16, dib(16)}, {32, dib(32)}});
    std::string offset_in_directory = good;
    // Changes the low byte of the first image's offset. It was 38, just behind a directory of two
    // images, and is now 4, inside the header.
    offset_in_directory[6 + 12] = 4;
    // Most rows change one thing in an otherwise well-made file. The count \x41 is 65, one above
    // the limit; the cut at 20 bytes falls inside a directory that ends at 38; 400 bytes of
    // dib(32) stop well short of its 4264.
    struct Case {
        const char* what;
        std::string file;
        const char* fragment;
    } cases[] = {
        {"empty file", "", "no icon header"},
        {"cursor file", std::string("\0\0\2\0\1\0", 6), "no icon header"},
        {"no images", std::string("\0\0\1\0\0\0", 6), "holds no images"},
        {"too many", std::string("\0\0\1\0\x41\0", 6), "at most 64"},
        {"directory cut short", good.substr(0, 20), "inside its directory"},
        {"image cut short", good.substr(0, good.size() - 1), "image 2 (32x32) runs past the end"},
        {"offset inside the directory", offset_in_directory, "overlaps the directory"},
        {"png of another size", ico({{48, png(32, 32)}}), "PNG of 32x32 where the directory says 48x48"},
        {"png without header", ico({{48, std::string("\x89PNG\r\n\x1a\n", 8) + "xx"}}), "without its IHDR"},
        {"bitmap of another size", ico({{32, dib(16)}}), "bitmap of 16x16 where the directory says 32x32"},
        {"bitmap cut inside its rows", ico({{32, dib(32).substr(0, 400)}}), "cut short"},
        {"compressed bitmap", ico({{16, dib(16, 32, 3)}}), "compressed"},
        {"odd depth", ico({{16, dib(16, 7)}}), "planes of 7 bits"},
        {"neither png nor bitmap", ico({{16, std::string(64, 'x')}}), "neither a PNG"},
        {"twice the same", ico({{16, dib(16)}, {16, dib(16)}}), "same size and depth"},
    };
    for (const Case& c : cases)
        EXPECT_NE(icon_problem(c.file).find(c.fragment), std::string::npos) << c.what << ": " << icon_problem(c.file);
}

// A record goes out and comes back with its strings, numbers and language. An empty string value,
// Comments, is kept as an entry of its own and not dropped.
TEST(VersionRecord, WrittenRecordReadsBack)
{
    VersionRecord record;
    ASSERT_TRUE(version_parse_number("1.2.65535.4", record.file_version));
    ASSERT_TRUE(version_parse_number("7", record.product_version));
    version_set(record, u"ProductName", u"Caf\u00e9 Tool");
    version_set(record, u"Comments", u"");
    version_set(record, u"FileVersion", u"1.2.65535.4");
    std::vector<uint8_t> bytes;
    ASSERT_EQ(version_write(record, bytes), "");
    // The first 16-bit word of a version record is its own length, low byte first, and must cover
    // all the bytes written. This is also why a record cannot grow past 64 KiB.
    EXPECT_EQ(bytes.size(), (size_t)(bytes[0] | bytes[1] << 8));
    VersionRecord back;
    ASSERT_EQ(version_read(bytes.data(), bytes.size(), back), "");
    EXPECT_EQ(back.strings, record.strings);
    EXPECT_EQ(version_number_text(back.file_version), "1.2.65535.4");
    EXPECT_EQ(version_number_text(back.product_version), "7.0.0.0");
    EXPECT_EQ(back.language, 0x409);

    // Parts must be one to four plain numbers up to 65535, with a digit on both sides of each dot
    // and no sign or blank. 65536 is the first value that does not fit a 16-bit part.
    for (const char* bad : {"", "1.", "1..2", "1.2.3.4.5", "65536", "a.b", "1.2.3.-4", " 1"}) {
        uint16_t parts[4];
        EXPECT_FALSE(version_parse_number(bad, parts)) << bad;
    }
    // Cut anywhere, the record is refused or read within its bytes.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        // The result is dropped, since a short record may be refused or partly read. The loop
        // matters when it runs under a memory checker, where a read past the cut becomes visible.
        VersionRecord part;
        (void)version_read(bytes.data(), cut, part);
    }
    EXPECT_NE(version_read(bytes.data(), 10, back), "");
}

TEST(VersionFile, LinesAndTheirFaults)
{
    // One text with what a hand-edited file may bring: a byte order mark, a comment, an empty
    // line, a line that ends in CR LF and a value with an equals sign. The key ends at the first
    // '=', so the last value is "A = B", and blanks around key and value go.
    auto fields = pack_parse_version_file(
        "\xEF\xBB\xBF# made by hand\n\nproduct-name = Widget Tool \r\nfile-version=1.2.3.4\ncompany = A = B\n", "v.txt");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>("product-name", "Widget Tool")));
    EXPECT_EQ(fields[2].second, "A = B");
    struct Case {
        const char* text;
        const char* fragment;
    } cases[] = {
        {"product-name Widget\n", "line 1: not a key = value line"},
        {"# ok\nproduct = x\n", "line 2: unknown key 'product' (known: product-name,"},
        {"file-version = 1.2.3.x\n", "'1.2.3.x' is not a version a.b.c.d"},
        {"company = a\ncompany = b\n", "line 2: company is given twice"},
        {"copyright =\n", "copyright has no value"},
        {"copyright = a\x01z\n", "control character"},
        {"copyright = \xFF\xFE\n", "not UTF-8"},
    };
    for (const Case& c : cases) {
        try {
            pack_parse_version_file(c.text, "v.txt");
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("version file 'v.txt'"), std::string::npos) << e.what();
        }
    }
    try {
        // One character past the limit of 1024.
        pack_parse_version_file("company = " + std::string(1025, 'x') + "\n", "v.txt");
        ADD_FAILURE() << "a long value was accepted";
    } catch (const PackError& e) {
        EXPECT_NE(std::string(e.what()).find("longer than 1024"), std::string::npos) << e.what();
    }
}

TEST(RunDirTemplate, CheckedByTheLaunchersRules)
{
    // A row is accepted, accepted with a warning, or refused. The warning concerns the last level:
    // {TEMP}\{PID}_x\fixed warns although a level above varies. A name without its closing brace,
    // {PID, is plain text and so warns instead of failing.
    struct Case {
        std::string text;
        const char* fragment;  // of the error, or nullptr when accepted
        bool warns;
    } cases[] = {
        {"{TEMP}\\myapp_{PID}_{RANDOM}", nullptr, false},
        {"{temp}\\Program_{Pid}", nullptr, false},
        {"{CACHE_DIR}\\app\\run_{TIME_US}\\", nullptr, false},
        {"{TEMP}\\myapp", nullptr, true},
        {"{TEMP}\\{PID}_x\\fixed", nullptr, true},
        {"{TEMP}\\app_{TIME}", nullptr, true},
        {"{TEMP}\\x_{PID", nullptr, true},
        {"", "the template is empty", false},
        {"{TEMP}\\a\x1B_{PID}", "the template holds a control character at character 9", false},
        {"{TEMP}\\a_{PID}\xC2\x85", "the template holds a control character at character 15", false},
        {"{TEMP}\\x_{PIDD}", "{PIDD} at character 10 is not a template variable ({TEMP}, {PROGRAM},", false},
        {"{TEMP}\\x_{}", "{} at character 10 is not a template variable", false},
        {"{TEMP}\\x_{PID }", "{PID } at character 10", false},
        {"x}_{PID}", "the '}' at character 2 closes no name", false},
        {"{" + std::string(1024, 'A') + "}", "longer than 1023 characters", false},
        {std::string(4096, 'a'), "longer than 4095 characters", false},
        // What gives no full path would land below the current folder.
        {"rel_{PID}", "'rel_{PID}': the template gives no full path", false},
        {"\\runs\\x_{PID}", "gives no full path", false},
        {"C:runs\\x_{PID}", "gives no full path", false},
        {"{RANDOM}\\x_{PID}", "gives no full path", false},
        {"C:\\runs\\x_{PID}", nullptr, false},
        {"\\\\server\\share\\x_{PID}", nullptr, false},
        {"{PROGRAM_BASE}_{PID}", nullptr, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        try {
            std::u16string text = pack_check_run_dir(c.text, warnings);
            EXPECT_EQ(c.fragment, nullptr) << c.text << ": accepted";
            // The text comes back as a template, with its variables still in place. Comparing a
            // count of units with a count of bytes works because the accepted rows are plain
            // ASCII.
            EXPECT_EQ(text.size(), c.text.size());
            EXPECT_EQ(!warnings.empty(), c.warns) << c.text;
        } catch (const PackError& e) {
            // Stops before the search below, which must not be given a null pointer; an accepted
            // row that throws ends here with the message. Positions in the messages count
            // characters from 1: in {TEMP}\x_{PIDD} the second brace is the tenth.
            ASSERT_NE(c.fragment, nullptr) << c.text << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

// Built to mislead a plain text search: the comment holds a level="x" and an open tag, and the
// real level is in single quotes. longPathAware stands for a setting that the edits have to leave
// alone. The cache test further down changes the level in this same text.
const char* const STUB_MANIFEST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <!-- level=\"x\" <b> -->\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>"
    "<requestedExecutionLevel level='asInvoker' uiAccess=\"false\"/></requestedPrivileges></security></trustInfo>\n"
    "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\"><windowsSettings><longPathAware "
    "xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware></windowsSettings>"
    "</application>\n</assembly>\n";

// Edits a manifest that has the elements and one that has none, and checks after the edits that
// the result still passes manifest_check and reads back as set.
TEST(Manifest, EditsKeepItAManifest)
{
    std::string text = STUB_MANIFEST;
    ASSERT_EQ(manifest_check(text), "");
    EXPECT_EQ(manifest_level(text), "asInvoker");
    manifest_set_level(text, "requireAdministrator");
    manifest_set_dpi_aware(text);
    // Called twice on purpose: the second call must find what the first wrote and not add another
    // element.
    manifest_set_dpi_aware(text);
    EXPECT_EQ(manifest_check(text), "");
    EXPECT_EQ(manifest_level(text), "requireAdministrator");
    EXPECT_EQ(manifest_dpi_awareness(text), "PerMonitorV2");
    EXPECT_NE(text.find("longPathAware"), std::string::npos);
    // First and last match are the same place, so the element occurs once. The blank in the search
    // text keeps dpiAwareness and the closing tag out of the count.
    EXPECT_EQ(text.find("dpiAware "), text.rfind("dpiAware "));

    // Has neither a trustInfo nor an application element, so both edits have to create the whole
    // branch under the root.
    std::string bare = "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'></assembly>";
    manifest_set_level(bare, "highestAvailable");
    manifest_set_dpi_aware(bare);
    EXPECT_EQ(manifest_check(bare), "");
    EXPECT_EQ(manifest_level(bare), "highestAvailable");
    EXPECT_EQ(manifest_dpi_awareness(bare), "PerMonitorV2");
}

TEST(Manifest, HostileTextsAreRefused)
{
    // A root that is open and valid, so that each row can append its fault and mostly close the
    // root itself. Rows that test the root spell it out.
    const std::string head = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
    struct Case {
        std::string text;
        const char* fragment;
    } cases[] = {
        {"", "no assembly element"},
        {"<assembly manifestVersion=\"1.0\"/>", "not an assembly of urn:schemas-microsoft-com:asm.v1"},
        {"<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\"/>", "manifestVersion=\"1.0\""},
        {head + "<a></b></assembly>", "closes 'b' where 'a' is open"},
        {head + "<a>", "does not close 'a'"},
        {head + "<!-- open", "not closed"},
        {head + "<a x=\"1></assembly>", "tag that is not closed"},
        {"<!DOCTYPE x>" + head + "</assembly>", "document type"},
        {head + "</assembly><assembly/>", "second root"},
        {head + "</assembly>junk", "text outside"},
        {head + "<a//></assembly>", "malformed tag '<a//>'"},
        {head + "<a x></assembly>", "malformed tag"},
        {head + "<a x=\"1\"y=\"2\"></assembly>", "malformed tag"},
        {head + "<a></a x></assembly>", "malformed tag"},
        {head + "\xC3</assembly>", "not UTF-8"},
        {head + std::string(65536, ' ') + "</assembly>", "larger than 64 KiB"},
    };
    // The check runs a second time for the message. The text shown is cut to 80 characters because
    // one row is over 64 KiB long.
    for (const Case& c : cases)
        EXPECT_NE(manifest_check(c.text).find(c.fragment), std::string::npos)
            << c.text.substr(0, 80) << ": " << manifest_check(c.text);
}

// XML that is not well-formed is refused with its place, and what XML
// allows of the same kind is taken.
TEST(Manifest, NotWellFormedXmlIsRefusedWithItsPlace)
{
    const std::string head = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
    const std::string tail = "</assembly>";
    struct Case {
        std::string body;
        const char* fragment;  // nullptr: taken
    } cases[] = {
        {"<a>&nbsp;</a>", "has the entity '&nbsp;', which is not defined (only &lt; &gt; &amp; &apos; &quot;) at line 1, column 77"},
        {"<a>x & y</a>", "has an '&' that starts no entity or character reference at line 1, column 79"},
        {"<a x='1' y='2' x='3'/>", "has the attribute 'x' twice in one tag at line 1, column 92"},
        {"<a x='a<b'/>", "has a '<' in the value of attribute 'x' at line 1, column 80"},
        {"\n  <!-- a -- b -->", "has '--' inside a comment at line 2, column 3"},
        {"<a>\x01</a>", "has the character U+0001, which XML does not allow, at line 1, column 77"},
        {"<a>\xEF\xBF\xBE</a>", "has the character U+FFFE"},
        {"<p:a/>", "has the prefix 'p' of 'p:a', which is not declared at line 1, column 75"},
        {"<a q:x='1'/>", "has the prefix 'q' of attribute 'q:x', which is not declared"},
        {"<a xmlns:p='urn:x'/><p:b/>", "prefix 'p' of 'p:b', which is not declared"},
        {"<1a/>", "has an element name '1a' that is no XML name at line 1, column 75"},
        {"<a 2b='1'/>", "has an attribute name '2b' that is no XML name"},
        {"<a:b:c xmlns:a='urn:x'/>", "element name 'a:b:c' that is no XML name"},
        {"<?xml version='1.0'?>", "has an XML declaration that is not at the very start at line 1, column 74"},
        {"<a>&#0;</a>", "character reference '&#0;'"},
        {"<a>&#xD800;</a>", "character reference '&#xD800;'"},
        {"<a>x ]]> y</a>", "has ']]>' in its text"},
        {"<a xmlns:p=''/>", "undeclares the prefix 'p'"},
        {"<?  x?>", "processing instruction without a name"},
        {"<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x41;&#x1F600;</a>", nullptr},
        {"<a x='&lt;&#x3C;' y=\"'\" z='\"'/>", nullptr},
        {"<a><![CDATA[ <b> & ]] ]]></a>", nullptr},
        {"<v3:a xmlns:v3='urn:schemas-microsoft-com:asm.v3'><v3:b v3:c='1' xml:lang='en'/></v3:a>", nullptr},
        {"<!-- - a - --><?pi data?><a\n  x = '1'\t/>", nullptr},
    };
    for (const Case& c : cases) {
        std::string problem = manifest_check(head + c.body + tail);
        // An accepted body must give an empty message and not merely a different one, which is why
        // the two kinds of row are compared in different ways.
        if (c.fragment == nullptr)
            EXPECT_EQ(problem, "") << c.body;
        else
            EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.body << ": " << problem;
    }
    // The declaration is taken at the very start, also behind a byte order mark, but a single
    // blank before it is already too much.
    EXPECT_EQ(manifest_check("<?xml version='1.0'?>" + head + tail), "");
    EXPECT_EQ(manifest_check("\xEF\xBB\xBF<?xml version='1.0'?>" + head + tail), "");
    EXPECT_NE(manifest_check(" <?xml version='1.0'?>" + head + tail).find("not at the very start"), std::string::npos);
    EXPECT_NE(manifest_check("<![CDATA[x]]>" + head + tail).find("CDATA section outside its root"), std::string::npos);
}

// The edits on the roots and prefixes manifests have: one element set,
// never a second of its kind, and read back as set.
TEST(Manifest, EditsFindElementsWhateverTheirPrefix)
{
    const std::string v3 = "urn:schemas-microsoft-com:asm.v3";
    // level_before is what manifest_level reports for the untouched text. The rows without a
    // trustInfo expect asInvoker, the level that holds when a manifest names none.
    struct Case {
        const char* what;
        std::string text;
        const char* level_before;
    } cases[] = {
        {"self-closed root", "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'/>", "asInvoker"},
        {"self-closed root after a declaration",
         "<?xml version='1.0'?>\n<assembly manifestVersion='1.0' xmlns='urn:schemas-microsoft-com:asm.v1' />\n",
         "asInvoker"},
        {"prefixed elements",
         "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0' xmlns:v3='" + v3 +
             "'><v3:trustInfo><v3:security><v3:requestedPrivileges><v3:requestedExecutionLevel "
             "level='highestAvailable' uiAccess='false'/></v3:requestedPrivileges></v3:security></v3:trustInfo>"
             "<v3:application><v3:windowsSettings><v3:dpiAware>true</v3:dpiAware></v3:windowsSettings>"
             "</v3:application></assembly>",
         "highestAvailable"},
        {"level in a value of another attribute",
         "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'><trustInfo xmlns='" + v3 +
             "'><security><requestedPrivileges><requestedExecutionLevel uiAccess=\" level='x'\" "
             "level='requireAdministrator'/></requestedPrivileges></security></trustInfo></assembly>",
         "requireAdministrator"},
    };
    // The level is set twice in a row: the first call may have to create the element, the second
    // must find it again under whatever prefix it has.
    for (const Case& c : cases) {
        std::string text = c.text;
        ASSERT_EQ(manifest_check(text), "") << c.what;
        EXPECT_EQ(manifest_level(text), c.level_before) << c.what;
        ASSERT_TRUE(manifest_set_level(text, "asInvoker")) << c.what;
        ASSERT_TRUE(manifest_set_level(text, "requireAdministrator")) << c.what;
        manifest_set_dpi_aware(text);
        EXPECT_EQ(manifest_check(text), "") << c.what << ": " << text;
        EXPECT_EQ(manifest_level(text), "requireAdministrator") << c.what << ": " << text;
        EXPECT_EQ(manifest_dpi_awareness(text), "PerMonitorV2") << c.what << ": " << text;
        size_t first = text.find("trustInfo");
        // An element has two tags, so the name may occur twice and a third match is a second
        // trustInfo. If the closing tag were missing, npos + 1 would be 0, the search would start
        // over, find the first match and fail as well.
        EXPECT_EQ(text.find("trustInfo", text.find("trustInfo", first + 1) + 1), std::string::npos)
            << c.what << ": one trustInfo: " << text;
        // The old value true must have been replaced, not left standing beside a new element.
        EXPECT_EQ(text.find("dpiAware>true<"), std::string::npos) << c.what << ": " << text;
    }
    // A trustInfo without the element: the level has no place to go.
    std::string bare = "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'><trustInfo xmlns='" +
                       v3 + "'><security/></trustInfo></assembly>";
    // The edit reports failure and must leave the text exactly as it was, so a caller can refuse
    // without having kept a copy.
    std::string edited = bare;
    EXPECT_FALSE(manifest_set_level(edited, "requireAdministrator"));
    EXPECT_EQ(edited, bare);
}

// A small DLL (one that exports run_code) with tree as its second section,
// named as its resource directory.
Bytes dll_with_resources(const std::vector<ResEntry>& tree)
{
    Bytes app = make_dll();
    // SizeOfImage, 56 bytes into the optional header, is the first address behind the existing
    // sections, so the new section can start there without overlapping. It has to be read before
    // it is raised below.
    uint32_t data_rva = get_u32(app, STUB_OPT + 56);
    std::vector<uint8_t> section;
    EXPECT_EQ(res_write(tree, data_rva, section), "");
    // Rounds up to the 0x200 bytes in which sections are stored: 0x250 bytes of resources take
    // 0x400 in the file, and the resize below fills the rest with zeros.
    size_t raw = (section.size() + 0x1FF) / 0x200 * 0x200;
    size_t data_offset = app.size();
    app.insert(app.end(), section.begin(), section.end());
    app.resize(data_offset + raw);
    // Section headers are 40 bytes each, so this is the second one, behind the header the DLL
    // already has. The writes below fill in its size, address, stored size and file offset.
    size_t data_header = STUB_TABLE + 40;
    memcpy(&app[data_header], ".rsrc", 5);
    put_u32(app, data_header + 8, (uint32_t)section.size());
    put_u32(app, data_header + 12, data_rva);
    put_u32(app, data_header + 16, (uint32_t)raw);
    put_u32(app, data_header + 20, (uint32_t)data_offset);
    // The flags say readable, initialised data, neither writable nor executable.
    put_u32(app, data_header + 36, 0x40000040);
    // The section count must be raised with the header, or a reader stops after the first section
    // and finds no section at the directory's address.
    put_u16(app, STUB_PE + 6, 2);
    // Moves the end of the image behind the new section, rounded up to whole pages of 0x1000.
    put_u32(app, STUB_OPT + 56, data_rva + (uint32_t)((section.size() + 0xFFF) / 0x1000 * 0x1000));
    // The table of directories starts at 112 in a 64-bit optional header with 8 bytes per entry,
    // address and size; the resource directory is entry 2, hence 16 and 20.
    put_u32(app, STUB_OPT + 112 + 16, data_rva);
    put_u32(app, STUB_OPT + 112 + 20, (uint32_t)section.size());
    return app;
}

// Type 16 is the version resource. The record is written straight into the entry's data; a record
// that cannot be written marks the test as failed but still yields an entry.
ResEntry version_entry(const VersionRecord& record)
{
    ResEntry e = entry(res_id(16), res_id(1), 0x409, "");
    EXPECT_EQ(version_write(record, e.data), "");
    return e;
}

// A stub with a resource directory entry, and an app that is a PE with a
// version record and an icon of its own.
void make_identity_tree(const fs::path& dir)
{
    write_bytes(dir / "stub.exe", make_stub());
    VersionRecord record;
    // The record has a product version number but no ProductVersion string, and an
    // OriginalFilename that a build has to replace. The first identity test depends on both.
    version_parse_number("3.1.4.1", record.file_version);
    version_parse_number("3.1", record.product_version);
    version_set(record, u"CompanyName", u"Example Widgets");
    version_set(record, u"OriginalFilename", u"widget.dll");
    std::string icon = ico({{20, dib(20)}, {40, dib(40)}});
    std::vector<IconImage> images;
    icon_read_file((const uint8_t*)icon.data(), icon.size(), images);
    std::vector<ResEntry> tree = {version_entry(record)};
    // The images get the ids 5 and 6, and the group below must be made with the same first id,
    // because its entries find their images by id alone.
    for (size_t i = 0; i < images.size(); i++) {
        ResEntry image = entry(res_id(3), res_id((uint16_t)(5 + i)), 0, "");
        image.data = images[i].data;
        tree.push_back(image);
    }
    ResEntry group = entry(res_id(14), res_name(u"APP"), 0, "");
    group.data = icon_group_bytes(images, 5);
    tree.push_back(group);
    write_bytes(dir / "widget.dll", dll_with_resources(tree));
    // The counterpart without any resources, for the defaults that apply when the library has
    // nothing to offer.
    write_bytes(dir / "plain.dll", make_dll());
}

// Shows where each field comes from. Without options the library's values are taken and gaps are
// filled from file names; with options, a single option wins over the version file, and the
// version file over the library.
TEST(PackIdentityCli, DefaultsComeFromTheLibraryAndOptionsWin)
{
    fs::path dir = scratch_dir("identity");
    make_identity_tree(dir);
    // No identity option at all. The output name counts: OriginalFilename becomes w.exe and not
    // the library's widget.dll, while names the record lacks, such as ProductName, come from the
    // application's file name.
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "w.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    PackRun info = run_pack(dir, {"info", "w.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    // The library's fields as they stand: its product version is its own,
    // also where its record has no ProductVersion text.
    EXPECT_EQ(info.out, "launcher version: 0.1.0\n"
                        "icon: 20x20, 40x40\n"
                        "version: file 3.1.4.1, product 3.1.0.0\n"
                        "  CompanyName: Example Widgets\n"
                        "  FileDescription: widget\n"
                        "  FileVersion: 3.1.4.1\n"
                        "  InternalName: widget\n"
                        "  OriginalFilename: w.exe\n"
                        "  ProductName: widget\n"
                        "  ProductVersion: 3.1.0.0\n"
                        "manifest: none\n"
                        "run directory: {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM} (the launcher's own)\n"
                        "payload key: " + packed_payload_key(read_bytes(dir / "w.exe")) + " (stored at pack time)\n");

    // Gives the same field as --product-name in the next build, with another value, so the result
    // tells which one wins. Its file version has two parts and is shown as 2.0.0.0.
    write_text(dir / "v.txt", "product-name = Widget Tool\nfile-version = 2.0\n");
    write_bytes(dir / "other.ico", Bytes());
    std::string icon = ico({{16, dib(16)}});
    write_text(dir / "small.ico", icon);
    run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--version-info", "v.txt",
                         "--product-name", "Widget Pro", "--company", "Other", "--icon", "small.ico", "--uac",
                         "highestAvailable", "--run-dir", "{TEMP}\\w_{PID}_{RANDOM}", "-o", "w2.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Nothing to warn about: the last level of the run directory has {PID} and {RANDOM}, unlike
    // the fixed one in the next test.
    EXPECT_EQ(run.err, "");
    info = run_pack(dir, {"info", "w2.exe"});
    EXPECT_NE(info.out.find("icon: 16x16\n"), std::string::npos) << info.out;
    // The file version is the new one, the product version still the library's. Each is settled
    // for itself, so replacing one does not carry over to the other when the library has a record.
    EXPECT_NE(info.out.find("version: file 2.0.0.0, product 3.1.0.0\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  ProductName: Widget Pro\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  CompanyName: Other\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("manifest: level highestAvailable, DPI awareness none\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("run directory: {TEMP}\\w_{PID}_{RANDOM}\n"), std::string::npos) << info.out;

    // An app without resources has no identity to give: the names are the defaults.
    run = run_pack(dir, {"build", "--app", "plain.dll", "--stub", "stub.exe", "-q", "-o", "p.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    info = run_pack(dir, {"info", "p.exe"});
    EXPECT_NE(info.out.find("icon: none\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  FileDescription: plain\n"), std::string::npos) << info.out;
    // Without a record of the library's, the product version follows the
    // file version given.
    run = run_pack(dir, {"build", "--app", "plain.dll", "--stub", "stub.exe", "-q", "--file-version", "2.5", "-o",
                         "p2.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    info = run_pack(dir, {"info", "p2.exe"});
    EXPECT_NE(info.out.find("version: file 2.5.0.0, product 2.5.0.0\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  ProductVersion: 2.5.0.0\n"), std::string::npos) << info.out;
}

TEST(PackIdentityCli, BadIdentityInputsLeaveNoFile)
{
    fs::path dir = scratch_dir("identity-bad");
    make_identity_tree(dir);
    // An icon with one image has a directory of 22 bytes, so 60 bytes leave 38 of the image: the
    // directory is whole and the image is not.
    write_text(dir / "cut.ico", ico({{16, dib(16)}}).substr(0, 60));
    write_text(dir / "bad-version.txt", "file-version = 1.2.3.4.5\n");
    write_text(dir / "bad.manifest", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">");
    struct Case {
        std::vector<std::string> args;
        const char* fragment;
    } cases[] = {
        {{"--icon", "cut.ico"}, "icon 'cut.ico' image 1 (16x16) runs past the end of the file"},
        {{"--icon", "missing.ico"}, "cannot open 'missing.ico'"},
        {{"--version-info", "bad-version.txt"}, "version file 'bad-version.txt' line 1: file-version"},
        {{"--file-version", "1.x"}, "--file-version: file-version '1.x' is not a version"},
        {{"--manifest", "bad.manifest"}, "manifest 'bad.manifest' does not close 'assembly'"},
        {{"--uac", "admin"}, "--uac 'admin': not asInvoker, highestAvailable or requireAdministrator"},
        {{"--run-dir", "{TEMP}\\{NOPE}"}, "{NOPE} at character 8 is not a template variable"},
    };
    // The message must name the option or file at fault, since several inputs come together in one
    // build. As the rows share a directory, an out.exe left by one of them would be noticed by the
    // rest.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "stub.exe", "-o", "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 2) << c.fragment;
        EXPECT_EQ(run.err.rfind("molber-pack: error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out.exe")) << c.fragment;
    }
    // A fixed last level is allowed and only warned about, so the run ends with status 0, and the
    // warning appears although -q is given.
    PackRun warned = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--run-dir",
                                    "{TEMP}\\fixed", "-o", "out.exe"});
    EXPECT_EQ(warned.status, 0);
    EXPECT_NE(warned.err.find("molber-pack: warning: --run-dir '{TEMP}\\fixed': its last level has no {PID}"),
              std::string::npos)
        << warned.err;
}

TEST(PackCache, TheFolderNameIsOneSafeLevel)
{
    // Characters that Windows does not allow in names and the template's braces turn into
    // underscores. Blanks at both ends and dots at the end go, an empty rest becomes app, and
    // device names get an underscore in front; COM10 is not one. The limit is 64 units: 63 and a
    // surrogate pair make 65, and cutting after 64 would leave half a character.
    struct Case {
        std::u16string name;
        std::u16string folder;
    } cases[] = {
        {u"My App", u"My App"},
        {u"a<b>c:d\"e/f\\g|h?i*j", u"a_b_c_d_e_f_g_h_i_j"},
        {u"{PID} tool", u"_PID_ tool"},
        {u"tab\there\x7F", u"tab_here_"},
        {u"  trailing. . ", u"trailing"},
        {u"...", u"app"},
        {u"", u"app"},
        {u"con", u"_con"},
        {u"AUX.txt", u"_AUX.txt"},
        {u"com7", u"_com7"},
        {u"COM10", u"COM10"},
        {std::u16string(70, u'x'), std::u16string(64, u'x')},
        // A pair cut at the limit goes whole.
        {std::u16string(63, u'x') + u"\xD83D\xDE00", std::u16string(63, u'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_cache_folder_name(c.name), c.folder) << pack_utf16_to_utf8(c.name);
}

// Checks the place of the cache as info and list show it, refuses templates that change between
// runs, and at the end packs the cached executable again without --cache. A cache whose path held
// a process id or a time would not be found again by the next run.
TEST(PackCache, BuildStoresThePlaceAndRefusesPerRunVariables)
{
    fs::path dir = scratch_dir("identity-cache");
    make_identity_tree(dir);
    // By default the folder is named after the product and the executable; the colon in "Widget:
    // Pro" becomes an underscore. A --run-dir replaces the whole path in front of the key.
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {
        {{}, "run directory: {CACHE_DIR}\\Molber\\w\\<key> (cached"},
        {{"--product-name", "Widget: Pro"}, "run directory: {CACHE_DIR}\\Molber\\Widget_ Pro (w)\\<key> (cached"},
        {{"--run-dir", "{PROGRAM_DIR}\\cache"}, "run directory: {PROGRAM_DIR}\\cache\\<key> (cached"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "stub.exe", "--cache", "-o", "w.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        // These paths have no {PID} in the last level, which draws a warning in the normal mode
        // and must not do so here, where a fixed place is the purpose.
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        PackRun info = run_pack(dir, {"info", "w.exe"});
        EXPECT_NE(info.out.find(c.shown), std::string::npos) << info.out;
        PackRun list = run_pack(dir, {"list", "w.exe"});
        // Cuts the 7 characters "(cached" from the expected text and puts "(cached)" and the end
        // of line in their place: list ends the line there, while info may go on after the word.
        EXPECT_NE(list.out.find(std::string(c.shown).substr(0, strlen(c.shown) - 7) + "(cached)\n"),
                  std::string::npos)
            << list.out;
    }
    for (const char* variable : {"{PID}", "{TIME_US}", "{RANDOM}", "{TIME}", "{pid}"}) {
        // The variable stands in a middle level, so the check must look at the whole template and
        // not just at its end. {pid} shows that case does not matter.
        std::string spec = std::string("{TEMP}\\") + variable + "\\cache";
        PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "--cache", "--run-dir",
                                     spec, "-o", "refused.exe"});
        EXPECT_EQ(run.status, 2) << spec;
        EXPECT_NE(run.err.find("with --cache: {"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("differs from run to run"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "refused.exe"));
    }
    // Packed again from the cached executable without --cache, the mode is gone.
    PackRun again = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "w.exe", "-q", "-o", "again.exe"});
    // At this point w.exe is the last cached build of the loop above, the one with a run directory
    // of its own, so both settings have to be gone.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(run_pack(dir, {"info", "again.exe"}).out.find("(the launcher's own)"), std::string::npos);
    EXPECT_EQ(run_pack(dir, {"list", "again.exe"}).out.find("run directory:"), std::string::npos);
}

}  // namespace

namespace {

TEST(PackIdentityCli, RepackedAndAttachedKeepOneResourceSection)
{
    fs::path dir = scratch_dir("identity-repack");
    make_identity_tree(dir);
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--run-dir",
                                 "{TEMP}\\w_{PID}", "-o", "first.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A packed executable as the stub: attach writes its resources anew,
    // unchanged but for the payload's key, the new payload's, in the one
    // resource section in front of the new payload.
    write_text(dir / "payload.bin", "KAY-not-checked-by-attach");
    run = run_pack(dir, {"attach", "--no-check-payload", "--payload", "payload.bin", "--stub", "first.exe", "-o",
                         "attached.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes first = read_bytes(dir / "first.exe");
    Bytes attached = read_bytes(dir / "attached.exe");
    std::string first_info = run_pack(dir, {"info", "first.exe"}).out;
    // The key is the one part of the text allowed to change. It is looked up here and swapped for
    // the new key below, so the rest of the info must agree word for word.
    size_t key_at = first_info.find(packed_payload_key(first));
    // Fatal, because replace throws when it is given a position past the end.
    ASSERT_NE(key_at, std::string::npos) << first_info;
    EXPECT_EQ(run_pack(dir, {"info", "attached.exe"}).out,
              first_info.replace(key_at, PAYLOAD_KEY_LENGTH, packed_payload_key(attached)));
    EXPECT_EQ(get_u16(attached, STUB_PE + 6), get_u16(first, STUB_PE + 6));
    // The build added two sections to the stub's, one for resources and one for the payload.
    // Attaching to the result must reuse both, or the count would grow with each round.
    EXPECT_EQ(get_u16(first, STUB_PE + 6), STUB_SECTIONS + 2);
    EXPECT_EQ(get_u32(attached, STUB_OPT + 64), reference_checksum(attached, STUB_OPT + 64));
    // Built again from it without --run-dir, the template is gone.
    run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "first.exe", "-q", "-o", "again.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run_pack(dir, {"info", "again.exe"}).out.find("(the launcher's own)"), std::string::npos);
}

TEST(PackIdentityCli, StubWithRoomForOneHeaderOnlyIsRefusedForBuild)
{
    fs::path dir = scratch_dir("identity-room");
    make_identity_tree(dir);
    Bytes stub = make_stub();
    // SizeOfHeaders, 60 bytes into the optional header, is set to end right after one more section
    // header. A build needs two, for resources and payload, and is refused; attach on this stub
    // needs one and still fits.
    put_u32(stub, STUB_OPT + 60, STUB_TABLE + 40 * (STUB_SECTIONS + 1));
    write_bytes(dir / "tight.exe", stub);
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "tight.exe", "-o", "out.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("no room for two more section headers"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
    write_text(dir / "payload.bin", "KAY");
    run = run_pack(dir, {"attach", "--no-check-payload", "--payload", "payload.bin", "--stub", "tight.exe", "-o",
                         "out.exe"});
    EXPECT_EQ(run.status, 0) << run.err;
}

// The library's strings meet the rules the options meet: a bad one is
// dropped with a warning naming it, and the rest are taken.
TEST(PackIdentityCli, LibraryStringsMeetTheOptionsRules)
{
    fs::path dir = scratch_dir("identity-strings");
    write_bytes(dir / "stub.exe", make_stub());
    VersionRecord record;
    // An escape sequence that would change a terminal's title, from a source the packer does not
    // control. Two more rows break a rule in the key and in the length.
    version_set(record, u"CompanyName", u"Evil\x1B]0;title\x07");
    version_set(record, u"Bad\x01Key", u"x");
    version_set(record, u"Comments", std::u16string(2000, u'c'));
    version_set(record, u"ProductName", u"Widget\u202Etxt.exe");
    version_set(record, u"LegalCopyright", u"kept");
    write_bytes(dir / "widget.dll", dll_with_resources({version_entry(record)}));
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "w.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Three warnings in the order of the record and nothing for the other two strings. The bad key
    // is itself printed escaped, as Bad\x01Key, so the warning cannot carry the character to the
    // terminal.
    EXPECT_EQ(run.err,
              "molber-pack: warning: app 'widget.dll' version string 'CompanyName': its value holds a control "
              "character; it is not taken\n"
              "molber-pack: warning: app 'widget.dll' version string 'Bad\\x01Key': its name holds a control "
              "character; it is not taken\n"
              "molber-pack: warning: app 'widget.dll' version string 'Comments': its value is longer than 1024 "
              "characters; it is not taken\n");
    PackRun info = run_pack(dir, {"info", "w.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.find("Evil"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Comments"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  LegalCopyright: kept\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  ProductName: Widget\\u202Etxt.exe\n"), std::string::npos) << info.out;
}

// info prints an executable's resources as they are, wherever it came
// from: every text is escaped.
TEST(PackIdentityCli, InfoEscapesAllItPrints)
{
    fs::path dir = scratch_dir("identity-info-escapes");
    VersionRecord record;
    version_set(record, u"Company\x1B[2JName", u"A\x1B]0;title\x07\u2066B");
    std::string run_dir;
    // Writes the template as stored in the resource, UTF-16 with the low byte first, and the line
    // below the loop adds the zero unit that ends it. The text is put in directly because build
    // would refuse its control characters.
    for (char16_t c : std::u16string(u"{TEMP}\\\x1B[31mred_{PID}\u202E"))
        run_dir += std::string{(char)(c & 0xFF), (char)(c >> 8)};
    run_dir += std::string(2, '\0');
    std::vector<ResEntry> tree = {
        version_entry(record),
        entry(res_id(24), res_id(1), 0x409,
              "<assembly xmlns='urn:schemas-microsoft-com:asm.v1' manifestVersion='1.0'><trustInfo><security>"
              "<requestedPrivileges><requestedExecutionLevel level='\xE2\x80\xAEnimdA\x1B[0m'/>"
              "</requestedPrivileges></security></trustInfo><application><windowsSettings>"
              "<dpiAwareness>\x1B[2JPerMonitor</dpiAwareness></windowsSettings></application></assembly>"),
        entry(res_id(10), res_name(u"MOLBER_RUN_DIR"), 0, run_dir),
    };
    // The tree is wrapped in a DLL and not built by the packer, so what info reads has passed no
    // check of the options.
    write_bytes(dir / "odd.exe", dll_with_resources(tree));
    PackRun info = run_pack(dir, {"info", "odd.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    // Looks for the raw bytes first: neither the escape, the bell nor the UTF-8 form of U+202E may
    // be anywhere in the output. The checks after it ask for the escaped forms, so that leaving
    // the text out would not pass either.
    EXPECT_EQ(info.out.find('\x1B'), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find('\x07'), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("\xE2\x80\xAE"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  Company\\x1B[2JName: A\\x1B]0;title\\x07\\u2066B\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("manifest: level \\u202EnimdA\\x1B[0m, DPI awareness \\x1B[2JPerMonitor\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("run directory: {TEMP}\\\\x1B[31mred_{PID}\\u202E\n"), std::string::npos) << info.out;
}

// A record that fits its 64 KiB alone but not with the fields the packer
// adds is a default that cannot be used: dropped with a warning.
TEST(PackIdentityCli, LibraryRecordThatCannotTakeTheFieldsIsDropped)
{
    fs::path dir = scratch_dir("identity-big-record");
    write_bytes(dir / "stub.exe", make_stub());
    VersionRecord record;
    std::vector<uint8_t> bytes;
    // Adds strings until the record is just below the limit. One string of 500 units is over 1000
    // bytes, so about 64 rounds are enough and the keys stay at four characters, K000 onwards.
    for (int i = 0; bytes.size() < 65000; i++) {
        char key[8];
        snprintf(key, sizeof key, "K%03d", i);
        version_set(record, std::u16string(key, key + 4), std::u16string(500, u'v'));
        ASSERT_EQ(version_write(record, bytes), "");
    }
    // The premise of the test: the record alone must still be valid, or the warning below would
    // have another cause.
    ASSERT_LE(bytes.size(), 65535u);
    write_bytes(dir / "big.dll", dll_with_resources({version_entry(record)}));
    PackRun run = run_pack(dir, {"build", "--app", "big.dll", "--stub", "stub.exe", "-q", "-o", "b.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "molber-pack: warning: app 'big.dll': with the packer's fields, the version record is longer "
                       "than 64 KiB; its version record is not taken\n");
    PackRun info = run_pack(dir, {"info", "b.exe"});
    // The record is dropped as a whole: none of its strings is kept, and the version resource is
    // made from the packer's own fields.
    EXPECT_EQ(info.out.find("K000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  OriginalFilename: b.exe\n"), std::string::npos) << info.out;
}

// An icon group and its images as a tree; ids[i] is the RT_ICON id that
// group entry i names (images stored once per distinct id).
std::vector<ResEntry> group_tree(const std::vector<IconImage>& images, const std::vector<uint16_t>& ids)
{
    std::vector<uint8_t> group = icon_group_bytes(images, 1);
    std::vector<ResEntry> tree;
    for (size_t i = 0; i < images.size(); i++) {
        // A group entry has 14 bytes behind a 6-byte header, and the id is its last 16-bit word,
        // at 12. The ids counted from 1 by icon_group_bytes are overwritten with the given ones,
        // which may repeat.
        put_u16(group, 6 + 14 * i + 12, ids[i]);
        // Looks for the id among the images already in the tree. The first image with an id is
        // stored and later ones are left out, so 4000 entries with one id lead to a single stored
        // image.
        bool stored = false;
        for (const ResEntry& e : tree)
            stored = stored || e.name == res_id(ids[i]);
        if (!stored) {
            tree.push_back(entry(res_id(3), res_id(ids[i]), 0, ""));
            tree.back().data = images[i].data;
        }
    }
    tree.push_back(entry(res_id(14), res_id(1), 0, ""));
    tree.back().data = group;
    return tree;
}

// Makes an image as the icon reader would, without going through a file, so that groups can be
// built that the reader would refuse. The first byte tells a PNG from a bitmap, and the depth is
// set to 32 for both.
IconImage icon_image(unsigned side, const std::string& bytes)
{
    IconImage image;
    image.width = image.height = side;
    image.planes = 1;
    image.bit_count = 32;
    image.png = bytes[0] == '\x89';
    image.data.assign(bytes.begin(), bytes.end());
    return image;
}

// The library's icon group meets the rules of --icon: at most 64 images,
// each id taken once, sizes as the group states, no size and depth twice,
// 16 MiB in all.
TEST(IconGroup, LibraryGroupMeetsTheIconFileRules)
{
    // The sides 1 to 65 are all different, so the rule against equal size and depth cannot apply;
    // the count is what goes one past 64.
    std::vector<IconImage> many;
    std::vector<uint16_t> many_ids;
    for (unsigned side = 1; side <= 65; side++) {
        many.push_back(icon_image(side, png(side, side)));
        many_ids.push_back((uint16_t)side);
    }
    std::vector<IconImage> large;
    std::vector<uint16_t> large_ids;
    for (unsigned side = 1; side <= 60; side++) {
        // Each image is 33 bytes of PNG and 300000 of filler. Sixty of them are 18001980 bytes,
        // above the 16777216 of 16 MiB, with the count still below 64, so it is the total that
        // must be caught.
        large.push_back(icon_image(side, png(side, side) + std::string(300000, 'p')));
        large_ids.push_back((uint16_t)side);
    }
    IconImage small = icon_image(16, dib(16));
    IconImage other = icon_image(32, dib(32));
    IconImage lying = other;
    lying.data.push_back(0);
    std::vector<IconImage> one_id(4000, small);
    // The two rows with small given twice differ in the ids. With 1, 2, 1 the third entry names an
    // image already taken and is passed over, leaving two; with 1, 2, 3 it is another image of the
    // same size and depth, which is refused.
    struct Case {
        const char* what;
        std::vector<ResEntry> tree;
        const char* fragment;  // nullptr: taken
        size_t taken;
    } cases[] = {
        {"two images", group_tree({small, other}, {1, 2}), nullptr, 2},
        {"one id 4000 times", group_tree(one_id, std::vector<uint16_t>(4000, 7)), "icon group of 4000 images; at most 64",
         0},
        {"one id twice", group_tree({small, other, small}, {1, 2, 1}), nullptr, 2},
        {"65 images", group_tree(many, many_ids), "icon group of 65 images; at most 64", 0},
        {"size and depth twice", group_tree({small, other, small}, {1, 2, 3}),
         "icon image 3 (16x16) that has the same size and depth as an earlier one", 0},
        {"bytes not as the group says", [&] {
             std::vector<ResEntry> tree = group_tree({small, other}, {1, 2});
             // tree[1] is the second image. One byte more makes it 4265, while the group, written
             // before, still says 4264.
             tree[1].data.push_back(0);
             return tree;
         }(),
         "icon image 2 (32x32) that is 4265 bytes where its group says 4264", 0},
        {"past 16 MiB", group_tree(large, large_ids), "that takes the icon group past 16 MiB", 0},
    };
    for (const Case& c : cases) {
        std::vector<IconImage> images;
        try {
            ASSERT_TRUE(pack_group_images(c.tree, "app", images)) << c.what;
            EXPECT_EQ(c.fragment, nullptr) << c.what << ": taken";
            EXPECT_EQ(images.size(), c.taken) << c.what;
        } catch (const PackError& e) {
            ASSERT_NE(c.fragment, nullptr) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// The red team's library: a group that names one image 4000 times. The
// build takes the stub's icon with a warning and stays small.
TEST(PackIdentityCli, IconGroupWithoutBoundLeavesTheStubsIcon)
{
    fs::path dir = scratch_dir("identity-icon-bound");
    write_bytes(dir / "stub.exe", make_stub());
    // dib(128) has 67624 bytes. The library stores it once, but copying it for each of the 4000
    // entries would come to about 270 MB; the limit of 1 MiB on the output below rules that out.
    std::vector<IconImage> one_id(4000, icon_image(128, dib(128)));
    write_bytes(dir / "icons.dll", dll_with_resources(group_tree(one_id, std::vector<uint16_t>(4000, 7))));
    PackRun run = run_pack(dir, {"build", "--app", "icons.dll", "--stub", "stub.exe", "-q", "-o", "i.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("app 'icons.dll' has an icon group of 4000 images; at most 64 are taken; the stub's icon "
                           "stays"),
              std::string::npos)
        << run.err;
    EXPECT_LT(fs::file_size(dir / "i.exe"), 1u << 20);
    // The stub has no icon of its own, so keeping the stub's icon shows as none.
    EXPECT_NE(run_pack(dir, {"info", "i.exe"}).out.find("icon: none\n"), std::string::npos);
}

// Names of 64 Ki units shared by every entry of a tree: refused at the
// first, before any is copied.
TEST(PeResources, LongNamesAreRefused)
{
    const uint32_t count = RES_MAX_ENTRIES;
    // Five parts one behind the other: the root with one type, a name table of count entries, one
    // language table, one data entry and the text of the name. All names share the last three, as
    // in the hostile tree further up.
    const size_t root = 0, names = 24, languages = names + 16 + 8 * count, leaf = languages + 24,
                 text = leaf + 16;
    // The name has a 16-bit length and 65535 units of two bytes, with 8 bytes behind it for the
    // data.
    std::vector<uint8_t> section(text + 2 + 2 * 0xFFFF + 8, 0);
    section[root + 14] = 1;
    put(section, root + 16, 10);
    put(section, root + 20, 0x80000000u | (uint32_t)names);
    section[names + 12] = (uint8_t)(count & 0xFF);  // named entries
    section[names + 13] = (uint8_t)(count >> 8);
    for (uint32_t i = 0; i < count; i++) {
        // The high bit says that the key is a name, found at this offset. The same text for every
        // entry means that copying it each time would take about 128 KiB per entry.
        put(section, names + 16 + 8 * i, 0x80000000u | (uint32_t)text);
        put(section, names + 16 + 8 * i + 4, 0x80000000u | (uint32_t)languages);
    }
    section[languages + 14] = 1;
    put(section, languages + 16 + 4, (uint32_t)leaf);
    put(section, leaf, (uint32_t)(text + 2 + 2 * 0xFFFF));
    put(section, leaf + 4, 4);
    // Sets the length to 0xFFFF. The text really is that long, so the refusal is due to the limit
    // and not to a name that runs out of the section.
    section[text] = 0xFF;
    section[text + 1] = 0xFF;
    for (size_t i = 0; i < 0xFFFF; i++)
        section[text + 2 + 2 * i] = 'n';
    std::vector<ResEntry> entries;
    EXPECT_EQ(res_read(section.data(), section.size(), 0, 0, entries),
              "has a resource name longer than 256 characters");
    EXPECT_TRUE(entries.empty());
    // One of 256 is a name like any other.
    section[text] = 0;
    // The length is now 0x0100, low byte first, which is 256 and just allowed. The tree has as
    // many entries as RES_MAX_ENTRIES, so that number is also shown to be within its own bound.
    section[text + 1] = 1;
    EXPECT_EQ(res_read(section.data(), section.size(), 0, 0, entries), "");
    EXPECT_EQ(entries.size(), (size_t)count);
}

// The fuzzer's manifest: a self-closed root. --uac and --dpi-aware are
// in the packed executable as info reads them; a manifest where the level
// cannot go is refused, leaving no file.
TEST(PackIdentityCli, ManifestEditsAreWhatInfoReads)
{
    fs::path dir = scratch_dir("identity-manifest-edits");
    make_identity_tree(dir);
    write_text(dir / "self.manifest", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>");
    // This trustInfo has no requestedExecutionLevel, the case in which manifest_set_level reports
    // failure; the command has to turn that into an error and not pack the manifest unchanged.
    write_text(dir / "trust.manifest", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
                                       "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"/></assembly>");
    write_text(dir / "entity.manifest", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
                                        "\n&bogus;</assembly>");
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--manifest",
                                 "self.manifest", "--uac", "requireAdministrator", "--dpi-aware", "-o", "m.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run_pack(dir, {"info", "m.exe"}).out.find("manifest: level requireAdministrator, DPI awareness "
                                                         "PerMonitorV2\n"),
              std::string::npos);
    run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--manifest", "trust.manifest",
                         "--uac", "requireAdministrator", "-o", "t.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--uac: the manifest has a trustInfo without a requestedExecutionLevel"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "t.exe"));
    run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "--manifest", "entity.manifest",
                         "-o", "e.exe"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("manifest 'entity.manifest' has the entity '&bogus;', which is not defined (only &lt; "
                           "&gt; &amp; &apos; &quot;) at line 2, column 1"),
              std::string::npos)
        << run.err;
}

}  // namespace

namespace {

// The synthetic stub with a resource section of its own (by default a
// manifest and an icon image) at 0x3000 and its base relocations after it
// at 0x4000, as a linked launcher has them.
Bytes stub_with_resources(bool symbols,
                          const std::vector<ResEntry>& tree = {entry(res_id(24), res_id(1), 0x409, "<assembly/>"),
                                                               entry(res_id(3), res_id(1), 0, std::string(300, 'i'))})
{
    // Assumes the two sections and 0x800 bytes of the plain stub and appends 0x400 bytes of
    // resources and 0x200 of relocations. The order matters: when the resources grow, the section
    // behind them has to move in memory and in the file.
    Bytes stub = make_stub();
    Bytes section;
    EXPECT_EQ(res_write(tree, 0x3000, section), "");
    // The resources get 0x400 bytes in the file. A longer tree would run into the relocations at
    // 0xC00, so a caller with a larger one must change the layout.
    EXPECT_LE(section.size(), 0x400u);
    stub.resize(0x800 + 0x400 + 0x200, 0);
    std::copy(section.begin(), section.end(), stub.begin() + 0x800);
    // A pattern and not real relocations. It makes the bytes recognisable after the move, so the
    // test can compare them with the stub's.
    for (size_t i = 0; i < 0x200; i++)
        stub[0xC00 + i] = (uint8_t)(0xA0 ^ i);
    auto header = [&](int index, const char* name, uint32_t size, uint32_t va, uint32_t raw, uint32_t offset) {
        size_t at = STUB_TABLE + 40 * index;
        memcpy(&stub[at], name, strlen(name));
        put_u32(stub, at + 8, size);
        put_u32(stub, at + 12, va);
        put_u32(stub, at + 16, raw);
        put_u32(stub, at + 20, offset);
        put_u32(stub, at + 36, 0x40000040);
    };
    // The indexes count from 0, so these are the third and fourth headers. Size is the length in
    // use and raw the space in the file, 0x1F0 of 0x200 for the relocations.
    header(2, ".rsrc", (uint32_t)section.size(), 0x3000, 0x400, 0x800);
    header(3, ".reloc", 0x1F0, 0x4000, 0x200, 0xC00);
    put_u16(stub, STUB_PE + 6, 4);
    put_u32(stub, STUB_OPT + 56, 0x5000);
    put_u32(stub, STUB_OPT + 112 + 16, 0x3000);
    put_u32(stub, STUB_OPT + 112 + 20, (uint32_t)section.size());
    // Directory entry 5, 40 bytes into the table, names the relocations. It repeats the address in
    // the section header, so a packer that moves the section has to change both.
    put_u32(stub, STUB_OPT + 112 + 40, 0x4000);
    put_u32(stub, STUB_OPT + 112 + 44, 0x1F0);
    if (symbols) {
        // A symbol table of no symbols and an empty string table: 4 bytes.
        put_u32(stub, STUB_PE + 12, (uint32_t)stub.size());
        stub.insert(stub.end(), {4, 0, 0, 0});
    }
    return stub;
}

struct PackedSection {
    std::string name;
    uint32_t virtual_size, address, raw_size, offset;
};

// Reads the section table back from a finished file. The values are listed in the order in which
// PackedSection declares its fields, which are the header's words at 8, 12, 16 and 20.
std::vector<PackedSection> packed_sections(const Bytes& exe)
{
    std::vector<PackedSection> found;
    for (uint16_t i = 0; i < get_u16(exe, STUB_PE + 6); i++) {
        size_t at = STUB_TABLE + 40 * i;
        // A name may fill all 8 bytes with no zero behind it, so its length is looked for within
        // those 8.
        found.push_back({std::string((const char*)&exe[at], strnlen((const char*)&exe[at], 8)), get_u32(exe, at + 8),
                         get_u32(exe, at + 12), get_u32(exe, at + 16), get_u32(exe, at + 20)});
    }
    return found;
}

}  // namespace

// A stub's own resource section is rewritten in its place, the relocations
// moved behind it: no dead copy of the old tree stays in the packed file.
TEST(PackIdentityCli, TheStubsOwnResourcesAreRewrittenInPlace)
{
    fs::path dir = scratch_dir("identity-in-place");
    make_identity_tree(dir);
    write_bytes(dir / "rsrc.exe", stub_with_resources(false));
    write_bytes(dir / "symbols.exe", stub_with_resources(true));
    // A larger icon: the new tree outgrows the old section.
    std::string icon = ico({{16, dib(16)}, {48, dib(48)}});
    write_text(dir / "big.ico", icon);
    // The first round takes the library's icon, the second a larger one from a file. Either
    // outgrows the 0x400 bytes the stub had for its resources.
    for (const char* extra : {"", "big.ico"}) {
        // The last build in the loop changes items 4 and 7, the stub and the output, so new
        // arguments belong at the end. The original file name is fixed because it would otherwise
        // follow the output name and make again.exe differ.
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "rsrc.exe", "-q", "-o", "w.exe",
                                         "--original-filename", "w.exe"};
        if (*extra != 0)
            args.insert(args.end(), {"--icon", extra});
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        Bytes exe = read_bytes(dir / "w.exe");
        std::vector<PackedSection> sections = packed_sections(exe);
        // The stub's four sections and the payload; a sixth would be a second resource section.
        ASSERT_EQ(sections.size(), 5u) << extra;
        EXPECT_EQ(sections[2].name, ".rsrc");
        EXPECT_EQ(sections[2].address, 0x3000u);
        EXPECT_EQ(sections[2].offset, 0x800u);
        EXPECT_EQ(get_u32(exe, STUB_OPT + 112 + 16), 0x3000u);
        EXPECT_EQ(get_u32(exe, STUB_OPT + 112 + 20), sections[2].virtual_size);
        EXPECT_EQ(sections[3].name, ".reloc");
        // The first page boundary behind the resources: if they take 0x1200 bytes from 0x3000, the
        // relocations start at 0x5000.
        EXPECT_EQ(sections[3].address, (0x3000 + sections[2].virtual_size + 0xFFF) / 0x1000 * 0x1000) << extra;
        EXPECT_EQ(sections[3].offset, 0x800 + sections[2].raw_size) << extra;
        EXPECT_EQ(sections[3].virtual_size, 0x1F0u);
        EXPECT_EQ(get_u32(exe, STUB_OPT + 112 + 40), sections[3].address);
        EXPECT_EQ(get_u32(exe, STUB_OPT + 112 + 44), 0x1F0u);
        Bytes stub = read_bytes(dir / "rsrc.exe");
        // The relocations were moved, not changed: the same 0x200 bytes as in the stub, at their
        // new offset.
        EXPECT_TRUE(Bytes(exe.begin() + sections[3].offset, exe.begin() + sections[3].offset + 0x200) ==
                    Bytes(stub.begin() + 0xC00, stub.begin() + 0xE00));
        EXPECT_EQ(sections[4].name, ".molber");
        EXPECT_EQ(get_u32(exe, STUB_OPT + 64), reference_checksum(exe, STUB_OPT + 64));
        PackRun info = run_pack(dir, {"info", "w.exe"});
        EXPECT_NE(info.out.find("version: file 3.1.4.1"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(*extra != 0 ? "icon: 16x16, 48x48\n" : "icon: 20x20, 40x40\n"), std::string::npos)
            << info.out;
        EXPECT_EQ(run_pack(dir, {"verify", "w.exe"}).status, 0);
        // Packed again from the packed file, the same bytes.
        args[4] = "w.exe";
        args[7] = "again.exe";
        ASSERT_EQ(run_pack(dir, args).status, 0);
        EXPECT_TRUE(read_bytes(dir / "again.exe") == exe) << extra;
    }
    // A symbol table numbers the sections: that stub keeps its own and
    // gets a resource section of its own in front of the payload.
    PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "symbols.exe", "-q", "-o", "s.exe"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<PackedSection> sections = packed_sections(read_bytes(dir / "s.exe"));
    // Four sections of the stub, the new resource section and the payload. The first four keep
    // their places, so section numbers used by a symbol table still fit.
    ASSERT_EQ(sections.size(), 6u);
    EXPECT_EQ(sections[2].name, ".rsrc");
    EXPECT_EQ(sections[3].name, ".reloc");
    EXPECT_EQ(sections[4].name, ".molres");
}

namespace {

// The UTF-16LE bytes of text, with no terminator added.
std::string utf16_bytes(const std::u16string& text)
{
    std::string bytes;
    for (char16_t unit : text)
        bytes += std::string{(char)(unit & 0xFF), (char)(unit >> 8)};
    return bytes;
}

// verify and info read every stored setting as the launcher does, and
// refuse what it would stop on (status 2, "couldn't read ...").
TEST(PackIdentityCli, VerifyAndInfoReadEveryStoredSettingByTheLaunchersRules)
{
    fs::path dir = scratch_dir("identity-stored-settings");
    make_identity_tree(dir);
    // Serves to get a genuine payload for the attach runs below, so that a refusal can come only
    // from the stored setting.
    ASSERT_EQ(run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "w.exe"}).status, 0);
    ASSERT_EQ(run_pack(dir, {"extract", "w.exe", "--payload", "p.bin"}).status, 0);
    // The explicit length keeps the zero in the middle, where a plain literal would end. The 11
    // units are the 10 written and the literal's own terminator; a second zero unit follows. It
    // reads as {TEMP}\a, then b, two strings in one value.
    const std::string two = utf16_bytes(std::u16string(u"{TEMP}\\a\0b", 11)) + std::string(2, '\0');
    // Nine units are 18 bytes, and three zero bytes make it 21: an odd size that cannot be whole
    // UTF-16 units, although it ends in zeros.
    const std::string odd = utf16_bytes(u"{TEMP}\\ab") + std::string(3, '\0');
    struct Case {
        const char* what;
        const char16_t* resource;
        std::string data;
        const char* fragment;  // nullptr: accepted
    } cases[] = {
        {"cache", u"MOLBER_CACHE", utf16_bytes(u"{TEMP}\\ab") + std::string(2, '\0'), nullptr},
        {"cache, two strings", u"MOLBER_CACHE", two, "damaged cache place (resource MOLBER_CACHE): it holds more than one string"},
        {"cache, odd size", u"MOLBER_CACHE", odd, "damaged cache place (resource MOLBER_CACHE): it is not whole UTF-16 units"},
        {"run dir, two strings", u"MOLBER_RUN_DIR", two, "damaged run-directory template (resource MOLBER_RUN_DIR): it holds more than one string"},
        {"run dir, odd size", u"MOLBER_RUN_DIR", odd, "(resource MOLBER_RUN_DIR): it is not whole UTF-16 units"},
        {"run dir, unterminated", u"MOLBER_RUN_DIR", utf16_bytes(u"{TEMP}\\ab"), "it does not end in a zero unit"},
        {"run dir, empty", u"MOLBER_RUN_DIR", std::string(2, '\0'), "it holds an empty template"},
        {"run dir, unknown name", u"MOLBER_RUN_DIR", utf16_bytes(u"{TMP}\\ab") + std::string(2, '\0'),
         "(resource MOLBER_RUN_DIR): {TMP} at character 1 is not a template variable"},
    };
    for (const Case& c : cases) {
        // Stores the setting in the stub's resources and not through an option, because build
        // checks what it is given and would stop these values.
        write_bytes(dir / "stub-settings.exe",
                    stub_with_resources(false, {entry(res_id(10), res_name(c.resource), 0, c.data)}));
        PackRun attach = run_pack(dir, {"attach", "--payload", "p.bin", "--stub", "stub-settings.exe", "-o", "s.exe"});
        // attach carries the setting over without judging it, so each damaged value reaches verify
        // and info.
        ASSERT_EQ(attach.status, 0) << c.what << ": " << attach.err;
        for (const char* command : {"verify", "info"}) {
            PackRun run = run_pack(dir, {command, "s.exe"});
            if (c.fragment == nullptr) {
                EXPECT_EQ(run.status, 0) << c.what << ", " << command << ": " << run.err;
                continue;
            }
            EXPECT_EQ(run.status, 2) << c.what << ", " << command << ": " << run.out;
            EXPECT_NE(run.err.find(c.fragment), std::string::npos) << c.what << ", " << command << ": " << run.err;
        }
    }
}

// info reads any PE file's resources, and says when the file has no
// payload: what it shows then is not the launcher's.
TEST(PackIdentityCli, InfoSaysWhenThereIsNoPayload)
{
    fs::path dir = scratch_dir("identity-no-payload");
    make_identity_tree(dir);
    ASSERT_EQ(run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "w.exe"}).status, 0);
    // One file with resources and one without. Both are valid PE files, so info ends with status 0
    // and the missing payload is told in the text.
    for (const char* file : {"widget.dll", "stub.exe"}) {
        PackRun info = run_pack(dir, {"info", file});
        EXPECT_EQ(info.status, 0) << file << ": " << info.err;
        EXPECT_NE(info.out.find("\npayload: none: it has no payload"), std::string::npos) << file << ": " << info.out;
        // The run directory shown for a packed file is the launcher's default; claiming it for a
        // file that is no launcher with a payload would be wrong.
        EXPECT_EQ(info.out.find("(the launcher's own)"), std::string::npos) << file << ": " << info.out;
    }
    PackRun info = run_pack(dir, {"info", "w.exe"});
    EXPECT_EQ(info.out.find("payload: none"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("(the launcher's own)"), std::string::npos) << info.out;
}

// The cache lies where the user's unelevated processes can write: an
// elevated run must not load from it, so the cached mode takes asInvoker
// only, whether --uac or a --manifest sets the level.
TEST(PackCache, OnlyTheInvokersLevelTakesTheCache)
{
    fs::path dir = scratch_dir("identity-cache-uac");
    make_identity_tree(dir);
    std::string admin = STUB_MANIFEST;
    // Searches for the single-quoted form, so the level="x" in the comment of STUB_MANIFEST is not
    // touched. The new value uses the same quotes and the text stays a valid manifest.
    admin.replace(admin.find("level='asInvoker'"), strlen("level='asInvoker'"), "level='requireAdministrator'");
    write_text(dir / "admin.manifest", admin);
    struct Case {
        std::vector<std::string> args;
        const char* level;  // the level refused, or nullptr
    } cases[] = {
        {{"--cache", "--uac", "requireAdministrator"}, "requireAdministrator"},
        {{"--cache", "--uac", "highestAvailable"}, "highestAvailable"},
        {{"--cache", "--manifest", "admin.manifest"}, "requireAdministrator"},
        {{"--cache", "--uac", "asInvoker"}, nullptr},
        {{"--cache"}, nullptr},
        {{"--uac", "requireAdministrator"}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "u.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The rows share one output name. Without this, a file from an accepted row would be taken
        // for one that a refused row had written.
        fs::remove(dir / "u.exe");
        PackRun run = run_pack(dir, args);
        if (c.level == nullptr) {
            EXPECT_EQ(run.status, 0) << c.args.back() << ": " << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 2) << c.args.back();
        EXPECT_NE(run.err.find(std::string("--cache with the execution level '") + c.level + "'"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("the cached mode takes asInvoker only"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "u.exe")) << c.args.back();
    }
}

// The cache's folder is the product's own: by default named after the
// executable and its product, so that two executables never collect each
// other's caches; --cache-name names it on purpose, to be shared.
TEST(PackCache, EachExecutableHasItsOwnFolderUnlessOneIsNamed)
{
    fs::path dir = scratch_dir("identity-cache-name");
    make_identity_tree(dir);
    // The first two rows have one product name and two executables and must get two folders. Where
    // product and executable have the same name, as with tool, it is not repeated in brackets.
    // With --cache-name the product and the executable no longer matter, and it is appended to a
    // --run-dir as well.
    struct Case {
        std::string output;
        std::vector<std::string> args;
        const char* place;
    } cases[] = {
        {"tsc.exe", {"--product-name", "Node.js"}, "{CACHE_DIR}\\Molber\\Node.js (tsc)\\<key>"},
        {"prettier.exe", {"--product-name", "Node.js"}, "{CACHE_DIR}\\Molber\\Node.js (prettier)\\<key>"},
        {"tool.exe", {}, "{CACHE_DIR}\\Molber\\tool\\<key>"},
        {"tool-1.exe", {"--cache-name", "Tool"}, "{CACHE_DIR}\\Molber\\Tool\\<key>"},
        {"tool-2.exe", {"--cache-name", "Tool", "--product-name", "Other"}, "{CACHE_DIR}\\Molber\\Tool\\<key>"},
        {"home.exe", {"--cache-name", "Tool", "--run-dir", "{HOME}\\"}, "{HOME}\\Tool\\<key>"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "stub.exe", "--cache", "-q",
                                         "-o", c.output};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PackRun run = run_pack(dir, args);
        ASSERT_EQ(run.status, 0) << c.output << ": " << run.err;
        PackRun info = run_pack(dir, {"info", c.output});
        EXPECT_NE(info.out.find(std::string("run directory: ") + c.place + " (cached"), std::string::npos)
            << c.output << ": " << info.out;
    }
    // A name given with --cache-name is refused if it would have to be changed, whereas a default
    // name is quietly adapted: the user means to share that exact folder, and another spelling
    // would split it.
    struct Refusal {
        std::vector<std::string> args;
        const char* fragment;
    } refusals[] = {
        {{"--cache", "--cache-name", "a\\b"}, "--cache-name 'a\\b': not one folder name as it stands (it would be 'a_b')"},
        {{"--cache", "--cache-name", "con"}, "not one folder name"},
        {{"--cache-name", "Tool"}, "--cache-name requires --cache"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> args = {"build", "--app", "widget.dll", "--stub", "stub.exe", "-q", "-o", "r.exe"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        PackRun run = run_pack(dir, args);
        EXPECT_EQ(run.status, 2) << r.fragment;
        EXPECT_NE(run.err.find(r.fragment), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "r.exe"));
    }
}

// A folder that other programs and the user's own files share is no place
// for key directories, which the cache removes as old versions.
TEST(PackCache, ASharedFolderIsRefusedAsThePlace)
{
    fs::path dir = scratch_dir("identity-cache-shared");
    make_identity_tree(dir);
    // A variable such as {HOME} alone, a drive's root and a share's root are refused, also in
    // other case or with backslashes at the end. One level below any of them is accepted, and so
    // is {PROGRAM_BASE}_cache, where the text makes a folder of its own.
    struct Case {
        const char* place;
        bool refused;
    } cases[] = {
        {"{HOME}", true},           {"{home}\\", true},        {"{CACHE_DIR}", true},
        {"{TEMP}\\\\", true},       {"{PROGRAM_DIR}", true},     {"C:\\", true},
        {"\\\\server\\share", true}, {"{HOME}\\App", false},     {"{PROGRAM_DIR}\\cache", false},
        {"\\\\server\\share\\app", false}, {"{PROGRAM_BASE}_cache", false},
    };
    for (const Case& c : cases) {
        // Removed before each build, because accepted and refused rows alternate and the check for
        // a missing file must speak of this run.
        fs::remove(dir / "p.exe");
        PackRun run = run_pack(dir, {"build", "--app", "widget.dll", "--stub", "stub.exe", "--cache", "--run-dir",
                                     c.place, "-q", "-o", "p.exe"});
        if (!c.refused) {
            EXPECT_EQ(run.status, 0) << c.place << ": " << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 2) << c.place;
        EXPECT_NE(run.err.find(std::string("--run-dir '") + c.place + "' with --cache: a folder that other programs"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(dir / "p.exe")) << c.place;
    }
}

}  // namespace
