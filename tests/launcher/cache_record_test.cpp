// The cache's record and the check of a directory listing against it:
// every kind of damage the check is there for, records that are not
// whole, and the header that proves which product made a directory.
#include "launcher/cache_record.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// 16 hex digits; OTHER_KEY differs in the last one only, so a comparison that stops short would
// take one for the other.
const char KEY[] = "0123456789abcdef";
const char OTHER_KEY[] = "0123456789abcdee";
const std::u16string PRODUCT = u"{CACHE_DIR}\\Molber\\tool";

// One entry of a directory listing: the path below the listed directory, with backslashes between
// levels. Folders carry size 0.
struct Item {
    std::u16string path;
    bool directory;
    uint64_t size;
};

// Builds a finished record in memory. Only files are added; the folders follow from their paths.
// Names that the parser refuses still finish here, so the cases that feed bad names check the
// parser and not the writer.
std::vector<unsigned char> record_of(const std::vector<std::pair<std::u16string, uint64_t>>& files,
                                     const char* key = KEY)
{
    CacheRecordWriter writer;
    cache_record_start(&writer, key, (const uint16_t*)PRODUCT.data(), PRODUCT.size());
    for (const auto& file : files)
        cache_record_add(&writer, (const uint16_t*)file.first.data(), file.first.size(), file.second);
    EXPECT_TRUE(cache_record_finish(&writer));
    // Copied before the writer is freed, so the result does not depend on the writer's memory.
    std::vector<unsigned char> bytes(writer.data, writer.data + writer.size);
    cache_record_free(&writer);
    return bytes;
}

// Five files, one of them empty, that imply the two folders lib and lib\sub; a whole listing
// therefore has seven items.
const std::vector<std::pair<std::u16string, uint64_t>> FILES = {
    {u"app.dll", 1000}, {u"lib\\a.py", 10}, {u"lib\\sub\\b.py", 0}, {u"lib\\sub\\c.py", 7}, {u"top.txt", 5}};

// The listing of a directory that holds FILES as unpacked, in some order.
std::vector<Item> whole_listing()
{
    // The damage cases pick items by position: 0 is top.txt, 2 to 4 are lib\sub with its two
    // files, 4 is the empty b.py and the last is app.dll. A change of order here needs a change
    // there.
    return {{u"top.txt", false, 5},      {u"lib", true, 0},          {u"lib\\sub", true, 0},
            {u"lib\\sub\\c.py", false, 7}, {u"lib\\sub\\b.py", false, 0}, {u"lib\\a.py", false, 10},
            {u"app.dll", false, 1000}};
}

// True when the listing passes the check against the record.
bool passes(const std::vector<unsigned char>& record, const std::vector<Item>& listing, const char* key = KEY)
{
    // A null tree means that the bytes are no record for this key, which counts as a failed check
    // and leaves nothing to free.
    CacheTree* tree = cache_tree_parse(record.data(), record.size(), key);
    if (tree == nullptr)
        return false;
    // Once one visit fails, the later items are not visited. A listing whose items all match can
    // still lack some, which only the completeness check after the loop finds.
    bool ok = true;
    for (const Item& item : listing)
        ok = ok && cache_tree_visit(tree, (const uint16_t*)item.path.data(), item.path.size(), item.directory,
                                    item.size);
    ok = ok && cache_tree_complete(tree);
    cache_tree_free(tree);
    return ok;
}

TEST(CacheRecord, AWholeListingPassesInAnyOrder)
{
    std::vector<unsigned char> record = record_of(FILES);
    std::vector<Item> listing = whole_listing();
    EXPECT_TRUE(passes(record, listing));
    // Reversed, the files below lib\sub come before that folder, and lib comes after everything in
    // it, so the check cannot count on seeing parents first.
    std::reverse(listing.begin(), listing.end());
    EXPECT_TRUE(passes(record, listing));
}

TEST(CacheRecord, EveryDamageFailsTheCheck)
{
    struct Case {
        const char* what;
        // Changes the listing in place, to stand for what was found on disk; the record stays
        // whole.
        std::function<void(std::vector<Item>&)> damage;
    } cases[] = {
        {"a deleted file", [](std::vector<Item>& l) { l.erase(l.begin()); }},
        {"a truncated file", [](std::vector<Item>& l) { l.back().size = 999; }},
        {"a longer file", [](std::vector<Item>& l) { l.back().size = 1001; }},
        {"an empty file grown", [](std::vector<Item>& l) { l[4].size = 1; }},
        {"a folder in a file's place", [](std::vector<Item>& l) { l[0] = {u"top.txt", true, 0}; }},
        {"a file in a folder's place",
         [](std::vector<Item>& l) {
             // Takes out items 2 to 4, the folder lib\sub and both its files, so that a plain file
             // can stand under the folder's name with nothing below it.
             l.erase(l.begin() + 2, l.begin() + 5);
             l.push_back({u"lib\\sub", false, 3});
         }},
        {"an extra file", [](std::vector<Item>& l) { l.push_back({u"lib\\version.dll", false, 5}); }},
        {"an extra level", [](std::vector<Item>& l) { l.push_back({u"lib\\sub\\deeper", true, 0}); }},
        {"a file under another case", [](std::vector<Item>& l) { l[0].path = u"TOP.txt"; }},
        {"an item listed twice", [](std::vector<Item>& l) { l.push_back(l[0]); }},
        {"a partial population", [](std::vector<Item>& l) { l.resize(3); }},
    };
    std::vector<unsigned char> record = record_of(FILES);
    for (const Case& c : cases) {
        // A fresh listing for each case, or one case's damage would still be there in the next and
        // hide a check that does not work.
        std::vector<Item> listing = whole_listing();
        c.damage(listing);
        EXPECT_FALSE(passes(record, listing)) << c.what;
    }
}

TEST(CacheRecord, ARecordOfAnotherKeyOrNotWholeIsNoRecord)
{
    std::vector<unsigned char> record = record_of(FILES);
    // The key is tried both ways round: this record read with the other key, then a record of the
    // other key read with this one.
    EXPECT_FALSE(passes(record, whole_listing(), OTHER_KEY)) << "another version";
    EXPECT_FALSE(passes(record_of(FILES, OTHER_KEY), whole_listing())) << "another version's record";
    // Tries every length from 0 to one byte short of the whole, so the cut falls once inside or at
    // the edge of each field and entry.
    for (size_t cut = 0; cut < record.size(); cut++) {
        std::vector<unsigned char> short_record(record.begin(), record.begin() + (long)cut);
        EXPECT_EQ(cache_tree_parse(short_record.data(), short_record.size(), KEY), nullptr) << "cut at " << cut;
    }
    std::vector<unsigned char> padded = record;
    padded.push_back(0);
    EXPECT_EQ(cache_tree_parse(padded.data(), padded.size(), KEY), nullptr) << "a byte after the last entry";
    std::vector<unsigned char> other_magic = record;
    // Flips one bit in the first byte of the magic; everything behind it is still a whole record.
    other_magic[0] ^= 1;
    EXPECT_EQ(cache_tree_parse(other_magic.data(), other_magic.size(), KEY), nullptr);
}

TEST(CacheRecord, NamesThatNoUnpackingMakesAreRefused)
{
    const std::vector<std::vector<std::pair<std::u16string, uint64_t>>> bad = {
        {{u"a.dll", 1}, {u"a.dll", 2}},          // twice
        {{u"lib", 1}, {u"lib\\a.py", 2}},        // a file and a folder
        {{u"lib\\a.py", 2}, {u"lib", 1}},        // the same, the other way round
        {{u"\\a.dll", 1}},                       // an empty level
        {{u"lib\\\\a.py", 1}},
        {{u"lib\\", 1}},
    };
    for (const auto& files : bad) {
        // record_of expects the writer to finish, so it is the parser that must turn these names
        // down.
        std::vector<unsigned char> record = record_of(files);
        EXPECT_EQ(cache_tree_parse(record.data(), record.size(), KEY), nullptr)
            << std::string(files.back().first.begin(), files.back().first.end());
    }
    CacheRecordWriter writer;
    cache_record_start(&writer, KEY, (const uint16_t*)PRODUCT.data(), PRODUCT.size());
    // Either side may refuse a record of no entries: the writer at the end, or the parser
    // afterwards. The parser is asked only when the writer finished.
    EXPECT_FALSE(cache_record_finish(&writer) && cache_tree_parse(writer.data, writer.size, KEY) != nullptr)
        << "a record of no entries";
    cache_record_free(&writer);
}

TEST(CacheRecord, TwoThousandFilesInDeepFoldersPass)
{
    std::vector<std::pair<std::u16string, uint64_t>> files;
    std::vector<Item> listing;
    for (int folder = 0; folder < 20; folder++) {
        // The last letter runs from a to t, which gives 20 folders below lib.
        std::u16string dir = u"lib\\pkg" + std::u16string(1, (char16_t)(u'a' + folder));
        listing.push_back({dir, true, 0});
        for (int i = 0; i < 100; i++) {
            // Two digits, m00.py to m99.py, so the 100 names in a folder differ.
            std::u16string name = dir + u"\\m" + std::u16string(1, (char16_t)(u'0' + i / 10)) +
                                  std::u16string(1, (char16_t)(u'0' + i % 10)) + u".py";
            // The sizes run from 0 to 1999 without a repeat, so a file matched to another file's
            // entry would show as a wrong size.
            files.push_back({name, (uint64_t)(folder * 100 + i)});
            listing.push_back({name, false, (uint64_t)(folder * 100 + i)});
        }
    }
    // lib comes last so that the pop_back below removes just this item. The listing then still
    // holds all 2000 files and 20 folders, and the missing parent alone must fail it.
    listing.push_back({u"lib", true, 0});
    std::vector<unsigned char> record = record_of(files);
    EXPECT_TRUE(passes(record, listing));
    listing.pop_back();
    EXPECT_FALSE(passes(record, listing)) << "the folder above them all is part of the tree";
}

// A record of the launcher before: the same layout without the product.
std::vector<unsigned char> record_without_product(const char* key)
{
    // Written out by hand: 8 bytes of magic, a 4-byte number and the 16 key digits, with the entry
    // count straight after them where a newer record has its product.
    std::vector<unsigned char> bytes = {'M', 'O', 'L', 'B', 'E', 'R', 'C', 'R', 1, 0, 0, 0};
    bytes.insert(bytes.end(), key, key + 16);
    // One entry: an 8-byte size of 1, a 2-byte name length of 5, then the five 16-bit units of
    // a.dll, low byte first.
    const unsigned char entry[] = {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 'a', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0};
    bytes.insert(bytes.end(), {1, 0, 0, 0});
    bytes.insert(bytes.end(), entry, entry + sizeof entry);
    return bytes;
}

TEST(CacheRecord, TheHeaderProvesALauncherMadeTheDirectoryAndNamesItsProduct)
{
    std::vector<unsigned char> whole = record_of(FILES);
    CacheRecordWriter started;
    cache_record_start(&started, KEY, (const uint16_t*)PRODUCT.data(), PRODUCT.size());
    // Copied without a finish or an entry, so these bytes are just what starting a record writes.
    std::vector<unsigned char> under_way(started.data, started.data + started.size);
    cache_record_free(&started);
    std::vector<unsigned char> bad_key = whole;
    // Byte 12 is the first key digit, after 8 bytes of magic and 4 more; G is the first letter
    // past the hex digits.
    bad_key[12] = 'G';
    // Keeps the magic, the 4 bytes after it, the key, the 2-byte product length and then 10 bytes.
    // PRODUCT has 23 units, or 46 bytes, so the stated length runs past the end.
    std::vector<unsigned char> product_past_data(whole.begin(), whole.begin() + 8 + 4 + 16 + 2 + 10);
    const std::u16string other = u"{CACHE_DIR}\\Molber\\Tool";
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        // Whether the header reads as one of a launcher, whichever product it names. The field
        // after it says whether that product is PRODUCT; the two differ for the record without a
        // product.
        bool proof;
        bool names_product;
    } cases[] = {
        {"a whole record", whole, true, true},
        {"a population under way: the header alone", under_way, true, true},
        {"the launcher before's record", record_without_product(KEY), true, false},
        {"a key that is no hex digits", bad_key, false, false},
        {"a product that runs past the data", product_past_data, false, false},
        {"no record: a user's text", std::vector<unsigned char>{'n', 'o', 't', 'e', 's'}, false, false},
        {"empty", {}, false, false},
    };
    for (const Case& c : cases) {
        CacheRecordHeader header;
        bool proof = cache_record_read_header(c.data.data(), c.data.size(), &header);
        EXPECT_EQ(proof, c.proof) << c.what;
        // Without proof the header's fields are not looked at.
        if (!proof)
            continue;
        EXPECT_STREQ(header.key, KEY) << c.what;
        EXPECT_EQ(cache_record_names_product(&header, (const uint16_t*)PRODUCT.data(), PRODUCT.size()),
                  c.names_product)
            << c.what;
        EXPECT_FALSE(cache_record_names_product(&header, (const uint16_t*)other.data(), other.size()))
            << c.what << ": another product, in another case";
        // 22 of the 23 units: a shorter product must not match by its beginning.
        EXPECT_FALSE(cache_record_names_product(&header, (const uint16_t*)PRODUCT.data(), PRODUCT.size() - 1))
            << c.what << ": a product that is a prefix";
    }
    // The same bytes passed as proof above. Being made by a launcher and being a whole cache are
    // separate questions, and this record answers only the first.
    EXPECT_EQ(cache_tree_parse(under_way.data(), under_way.size(), KEY), nullptr)
        << "a population under way is no cache";
    std::vector<unsigned char> before = record_without_product(KEY);
    EXPECT_EQ(cache_tree_parse(before.data(), before.size(), KEY), nullptr)
        << "the launcher before's cache is repaired, never used";
}

TEST(CacheRecord, AProductLongerThanARecordKeepsFailsTheRecord)
{
    std::vector<uint16_t> longest(CACHE_RECORD_PRODUCT_MAX_UNITS, 'x');
    std::vector<uint16_t> longer(CACHE_RECORD_PRODUCT_MAX_UNITS + 1, 'x');
    // Goes by pointer so that the expectation below can tell by address which of the two it has.
    for (const auto* product : {&longest, &longer}) {
        CacheRecordWriter writer;
        cache_record_start(&writer, KEY, product->data(), product->size());
        // Adding an entry after an overlong product is allowed; the failure is kept and comes out
        // at the finish. The 5 is the length of a.dll in units.
        cache_record_add(&writer, (const uint16_t*)u"a.dll", 5, 1);
        bool finished = cache_record_finish(&writer);
        EXPECT_EQ(finished, product == &longest) << product->size() << " units";
        CacheRecordHeader header;
        if (finished) {
            // A reader of the header takes no more than its longest.
            ASSERT_GT(writer.size, (size_t)CACHE_RECORD_HEADER_MAX);
            // The reader gets only that many bytes, not the whole record, which shows that the
            // longest product's header fits in them.
            ASSERT_TRUE(cache_record_read_header(writer.data, CACHE_RECORD_HEADER_MAX, &header));
            EXPECT_TRUE(cache_record_names_product(&header, product->data(), product->size()));
        }
        cache_record_free(&writer);
    }
}

std::u16string item_path(const CacheTree* tree, size_t index)
{
    uint16_t path[64];
    // The count returned leaves out the terminator. 64 units are ample for the paths in FILES, the
    // longest of which has 12.
    size_t units = cache_tree_item_path(tree, index, path, 64);
    return std::u16string((const char16_t*)path, units);
}

TEST(CacheRecord, TheItemsComeParentFirstWithTheirPathsAndSizes)
{
    std::vector<unsigned char> record = record_of(FILES);
    CacheTree* tree = cache_tree_parse(record.data(), record.size(), KEY);
    ASSERT_NE(tree, nullptr);
    std::vector<Item> seen;
    for (size_t i = 0; i < cache_tree_items(tree); i++) {
        CacheTreeItem item = cache_tree_item(tree, i);
        seen.push_back({item_path(tree, i), item.directory, item.size});
    }
    // Each folder appears once, just before the first item below it, so whoever walks the items in
    // order meets a parent before its children. Folders have size 0.
    const std::vector<Item> expected = {{u"app.dll", false, 1000}, {u"lib", true, 0},
                                        {u"lib\\a.py", false, 10}, {u"lib\\sub", true, 0},
                                        {u"lib\\sub\\b.py", false, 0}, {u"lib\\sub\\c.py", false, 7},
                                        {u"top.txt", false, 5}};
    // Stops the test on a difference, because the loop below indexes both vectors by the same
    // count.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_TRUE(seen[i].path == expected[i].path) << i;
        EXPECT_EQ(seen[i].directory, expected[i].directory) << i;
        EXPECT_EQ(seen[i].size, expected[i].size) << i;
    }
    uint16_t room[16];
    // Item 4 is lib\sub\b.py: 3 + 1 + 3 + 1 + 4 = 12 units. Room for 12 leaves none for the
    // terminator and gives 0; room for 13 gives 12.
    EXPECT_EQ(cache_tree_item_path(tree, 4, room, 12), 0u) << "lib\\sub\\b.py needs 12 units and the terminator";
    EXPECT_EQ(cache_tree_item_path(tree, 4, room, 13), 12u);
    cache_tree_free(tree);
}

// The warm run loads the record's first file: it must be the payload's
// first entry wherever it lies and whatever names follow it.
TEST(CacheRecord, TheFirstFileIsThePayloadsFirstEntry)
{
    // The second case has its first file deeper than the later ones, and the third has names out
    // of alphabetical order, so neither depth nor sorting may decide. app.dll has 7 units:
    // capacity 8 is the exact fit and 7 gives nothing.
    struct Case {
        std::vector<std::pair<std::u16string, uint64_t>> files;
        size_t capacity;
        std::u16string expected; // empty: none given
    } cases[] = {
        {FILES, 64, u"app.dll"},
        {{{u"bin\\sub\\app.dll", 3}, {u"a.txt", 1}, {u"bin\\b.dll", 2}}, 64, u"bin\\sub\\app.dll"},
        {{{u"z.dll", 3}, {u"a.dll", 1}}, 64, u"z.dll"},
        {{{u"app.dll", 3}}, 8, u"app.dll"},
        {{{u"app.dll", 3}}, 7, u""},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> record = record_of(c.files);
        CacheTree* tree = cache_tree_parse(record.data(), record.size(), KEY);
        ASSERT_NE(tree, nullptr);
        // Filled with 0xFFFF so that a zero after the path can only come from the call.
        std::vector<uint16_t> out(c.capacity, 0xFFFF);
        size_t units = cache_tree_first_file(tree, out.data(), out.size());
        EXPECT_TRUE(std::u16string((const char16_t*)out.data(), units) == c.expected) << c.capacity;
        EXPECT_EQ(units, c.expected.size());
        // 0 units means that no path was given, so there is no terminator to look for.
        if (units != 0) {
            EXPECT_EQ(out[units], 0) << "terminated";
        }
        cache_tree_free(tree);
    }
}

}  // namespace
