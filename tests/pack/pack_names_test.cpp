// Entry names: UTF-8 to UTF-16, the refusal rules and case folding.
#include "tools/pack/base/error.h"
#include "tools/pack/payload/name_set.h"
#include "tools/pack/payload/names.h"

#include <gtest/gtest.h>

#include <string>

TEST(PackNames, Utf8BecomesUtf16WithSurrogatePairs)
{
    // Beyond U+FFFF a character takes two units. U+1F600 less 0x10000 is 0xF600: its upper ten
    // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00. The rows around it hold the
    // ends of the ranges: U+FFFF is the last single unit and U+10FFFF the last pair.
    struct Case {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {"a\\b", u"a\\b"},
        {"\xC3\xA4", u"\u00E4"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    };
    for (const Case& c : cases) {
        std::u16string out;
        EXPECT_TRUE(pack_utf8_to_utf16(c.utf8, out)) << c.utf8;
        EXPECT_TRUE(out == c.utf16) << c.utf8;
        // Converting back must give the same bytes, so the two functions are checked against each
        // other as well as against the table.
        EXPECT_EQ(pack_utf16_to_utf8(out), c.utf8);
    }
}

TEST(PackNames, InvalidUtf8IsRefused)
{
    // Overlong forms spell a character in more bytes than it needs: C1 BF would decode to 0x7F and
    // E0 80 AF to '/'. Accepting them would give one name several spellings and could slip a
    // separator past a check on bytes. F4 90 80 80 would be 0x110000, one past the last code
    // point.
    const char* cases[] = {
        "\x80",              // stray continuation byte
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF0\x9F\x98",      // cut short
        "a\xC3",             // cut short at the end
        "\xFF",
    };
    for (const char* c : cases) {
        std::u16string out;
        EXPECT_FALSE(pack_utf8_to_utf16(c, out)) << testing::PrintToString(std::string(c));
    }
}

// count levels of n units each, joined by backslashes.
std::u16string levels(int count, size_t n)
{
    // Each level repeats its own letter, so levels(2, 3) is aaa\bbb. The length is count * n +
    // count - 1 units: levels(4, 255) gives 1020 + 3 = 1023, the longest name accepted.
    std::u16string name;
    for (int i = 0; i < count; i++)
        name += (i > 0 ? u"\\" : u"") + std::u16string(n, (char16_t)(u'a' + i));
    return name;
}

TEST(PackNames, Rules)
{
    // The accepted rows lie close to refused ones: "..a" only begins with dots, and CONx, COM10
    // and LPT0x only begin like devices. A device name counts with an extension, in either case
    // and with spaces before the dot, as in "CON .txt". The name with a zero unit needs its
    // explicit length, since a plain literal would end at the zero.
    struct Case {
        std::u16string name;
        const char* problem;  // a fragment, or "" when accepted
    } cases[] = {
        {u"a", ""},
        {u"lib\\x.dll", ""},
        {u"..a\\b.c\\.c", ""},
        {u"\u00E4\\\xD83D\xDE00", ""},
        {levels(4, 255), ""},  // 1023 units
        {std::u16string(255, u'x'), ""},
        {u"console.txt", ""},
        {u"CONx\\COM10\\LPT0x", ""},
        {u"a b.txt", ""},
        {u"", "is empty"},
        {std::u16string(1024, u'x'), "longer than 1023"},
        {u"\\a", "absolute"},
        {u"C:a", "colon"},
        {u"a\\b:stream", "colon"},
        {u"a\\\\b", "empty level"},
        {u"a\\", "empty level"},
        {u".\\a", "'.' or '..'"},
        {u"a\\..", "'.' or '..'"},
        {u"..", "'.' or '..'"},
        {std::u16string(u"a\0b", 3), "control"},
        {u"a\u0001", "control"},
        {u"a\u007F", "control"},
        {u"a\u009F", "control"},
        {std::u16string(256, u'x'), "level longer than 255"},
        {u"a/b", "forward slash"},
        {std::u16string(u"a") + (char16_t)0xD800, "lone surrogate"},
        {std::u16string(1, (char16_t)0xDE00) + u"x", "lone surrogate"},
        {std::u16string(u"d\\") + (char16_t)0xD83D + u"x", "lone surrogate"},
        // What Windows refuses, or takes for another file or a device.
        {u"a?b", "one of ? * |"},
        {u"a*", "one of ? * |"},
        {u"a|b", "one of ? * |"},
        {u"\"a\"", "one of ? * |"},
        {u"a<b", "one of ? * |"},
        {u"dir\\b>c", "one of ? * |"},
        {u"aux.txt", "device name"},
        {u"sub\\CON .txt", "device name"},
        {u"nul .txt", "device name"},
        {u"Com7.log", "device name"},
        {u"lpt\u00B9", "device name"},
        {u"CONIN$", "device name"},
        {u"LIB.DLL.", "ends in a dot or a space"},
        {u"a \\b", "ends in a dot or a space"},
        {u"x\\.. ", "ends in a dot or a space"},
    };
    for (const Case& c : cases) {
        std::string problem = pack_name_problem(c.name);
        // Accepted names need a branch of their own: searching for an empty fragment succeeds in
        // every string, so the other branch would pass for any problem reported.
        if (*c.problem == 0)
            EXPECT_EQ(problem, "") << pack_utf16_to_utf8(c.name);
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << pack_utf16_to_utf8(c.name) << ": " << problem;
    }
}

TEST(PackNames, ShortNameShape)
{
    // The shape is a base of at most 8 units that ends in '~' and digits, with something before
    // the '~', and an optional extension of 1 to 3 units. "LONGNA~1" has 8 units and fits;
    // "LONGNAM~1" has 9 and doesn't. A dot with nothing after it fails too.
    struct Case {
        std::u16string level;
        bool shaped;
    } cases[] = {
        {u"LONGNA~1.TXT", true}, {u"progra~1", true},  {u"A~12345.X", true},  {u"~1", false},
        {u"LONGNAM~1.TXT", false}, {u"LONG~1.TEXT", false}, {u"LONG~1.", false}, {u"LONG~.TXT", false},
        {u"LONG~1X.TXT", false}, {u"a~1.b.c", false},     {u"name.txt", false}, {u"x~y", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_is_short_name_shape(c.level), c.shaped) << pack_utf16_to_utf8(c.level);
}

TEST(PackNames, EntryNameJoinsLevels)
{
    // The destination is split at both kinds of slash, and the levels are added after it; an empty
    // destination adds no level, as the next line shows.
    EXPECT_TRUE(pack_entry_name("a/b\\c", {"d", "e.txt"}, "src") == u"a\\b\\c\\d\\e.txt");
    EXPECT_TRUE(pack_entry_name("", {"d", "e.txt"}, "src") == u"d\\e.txt");
    EXPECT_TRUE(pack_entry_name("x.bin", {}, "src") == u"x.bin");
    // A backslash may separate levels in the destination but not stand inside a given level, where
    // it would silently turn one name into two levels. The joined name must also meet the rules
    // for names, so an empty one is refused here as well.
    struct Case {
        std::string dest;
        std::vector<std::string> levels;
        const char* fragment;
    } refused[] = {
        {"", {"a\\b"}, "contains a backslash"},
        {"d", {"\xC3"}, "not valid UTF-8"},
        {"/abs", {"f"}, "absolute"},
        {"", {}, "is empty"},
        {"a//b", {}, "empty level"},
        {"a/../b", {}, "'.' or '..'"},
    };
    for (const Case& c : refused) {
        try {
            pack_entry_name(c.dest, c.levels, "src/file");
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "accepted " << c.dest;
        } catch (const PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            // The third argument serves to name the source in the message, so that the user can
            // tell which file was refused.
            EXPECT_NE(std::string(e.what()).find("src/file"), std::string::npos) << e.what();
        }
    }
}

TEST(PackNames, FoldingFollowsSimpleUpperCase)
{
    // Folding maps one unit to one unit, so a name never changes its length. That is why sharp s
    // stays as it is and surrogates aren't folded; both small sigmas meet in the one capital.
    struct Case {
        char16_t unit;
        char16_t folded;
    } cases[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'1', u'1'}, {u'\\', u'\\'},
        {0x00E4, 0x00C4},  // a with diaeresis
        {0x00FF, 0x0178},  // y with diaeresis
        {0x00DF, 0x00DF},  // sharp s has no single-unit upper case
        {0x0131, 0x0049},  // dotless i
        {0x03C3, 0x03A3}, {0x03C2, 0x03A3},  // both sigmas
        {0x044F, 0x042F},  // Cyrillic ya
        {0x0101, 0x0100}, {0x0100, 0x0100},  // alternating pairs
        {0xFF41, 0xFF21},  // fullwidth a
        {0xD83D, 0xD83D}, {0xDE00, 0xDE00},  // surrogates stay
    };
    for (const Case& c : cases)
        EXPECT_EQ((unsigned)pack_fold_unit(c.unit), (unsigned)c.folded) << std::hex << (unsigned)c.unit;
    // A whole name folds unit by unit, and the backslashes between its levels stay.
    EXPECT_TRUE(pack_fold_name(u"Lib\\\u00E4.dll") == pack_fold_name(u"LIB\\\u00C4.DLL"));
}

TEST(PackNames, PrintableEscapesWhatATerminalWouldObey)
{
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain\\name \xC3\xA4 \xF0\x9F\x98\x80", "plain\\name \xC3\xA4 \xF0\x9F\x98\x80"},
        {"\x1B]0;title\x07", "\\x1B]0;title\\x07"},
        {"line\rover\n", "line\\x0Dover\\x0A"},
        {"del\x7F", "del\\x7F"},
        {"csi\xC2\x9B" "2J", "csi\\u009B2J"},  // C1 CSI as UTF-8
        {"raw\x9B\xFF", "raw\\x9B\\xFF"},      // not UTF-8
        // The bidirectional controls that would show "exe.txt" as "txt.exe".
        {"a\xE2\x80\xAEtxt.exe", "a\\u202Etxt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAD|\xE2\x81\xA6\xE2\x81\xA9", "\\u202A\\u202D|\\u2066\\u2069"},
        {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_printable(c.text), c.shown) << testing::PrintToString(c.text);
}

// The first reading tells whether names may clash; the second finds the
// entry and the one it clashes with.
TEST(PackNames, NameSetFindsEveryClash)
{
    // A shared prefix counts only where a whole level ends: "ab" and "a\b" don't clash, but "a"
    // and "a\b" do, since "a" can't be both a file and a folder. The file may come after the entry
    // that needs the folder, as in the fifth row, and the clash is still reported at the earlier
    // entry.
    struct Case {
        std::vector<std::u16string> names;
        const char* clash;  // the first clash's message fragment, or "" when none
    } cases[] = {
        {{u"app.dll", u"lib\\a", u"lib\\b", u"lib\\sub\\c", u"more\\d"}, ""},
        {{u"app.dll", u"b", u"APP.DLL"}, "entry 3: appears twice (names differ in case only or are equal): entry 1"},
        {{u"x\\\u00E4", u"X\\\u00C4"}, "entry 2: appears twice"},
        {{u"a", u"a\\b"}, "entry 2: needs 'a' as a directory, but entry 1 is a file"},
        {{u"a\\b\\c", u"z", u"A\\B"}, "entry 1: needs 'a\\b' as a directory, but entry 3 is a file"},
        // Shared levels in another order than the packer's.
        {{u"p\\q\\r", u"s\\t", u"p\\q\\u", u"P"}, "entry 1: needs 'p' as a directory, but entry 4 is a file"},
        {{u"ab", u"a\\b", u"a.b"}, ""},
    };
    for (const Case& c : cases) {
        PackNameSet names;
        for (const std::u16string& name : c.names)
            names.add(name);
        // All names have to be added before seal; after it, same and clash take the index of an
        // entry together with its name, given a second time. The set is expected to announce a
        // clash exactly for the rows that have one.
        bool may_clash = names.seal();
        std::string first;
        // The loop ends at the first problem, so the expected text fixes which entry reports it.
        // The index counts from 0, the messages from 1.
        for (size_t i = 0; i < c.names.size() && first.empty(); i++) {
            EXPECT_TRUE(names.same(i, c.names[i]));
            std::string problem = names.clash(i, c.names[i]);
            if (!problem.empty())
                first = "entry " + std::to_string(i + 1) + ": " + problem;
        }
        std::string shown = pack_utf16_to_utf8(c.names.back());
        if (*c.clash == 0) {
            EXPECT_FALSE(may_clash) << shown;
            EXPECT_EQ(first, "") << shown;
        } else {
            EXPECT_TRUE(may_clash) << shown;
            EXPECT_NE(first.find(c.clash), std::string::npos) << shown << ": " << first;
        }
    }
    PackNameSet names;
    names.add(u"a");
    names.seal();
    EXPECT_FALSE(names.same(0, u"b"));
    // Only one name was added, so index 1 is past the end; it must give false even though the name
    // itself is in the set.
    EXPECT_FALSE(names.same(1, u"a"));
}

// Windows makes one folder of levels that differ in case only: the entry
// that spells a folder otherwise than the first is the clash.
TEST(PackNames, NameSetFindsFoldersSpelledInTwoCases)
{
    // Only folders are compared here: "aB.txt" isn't the folder "ab", so that row has no clash.
    // The message gives the path down to the level that differs, such as 'd\sub', in the spelling
    // of the later entry.
    struct Case {
        std::vector<std::u16string> names;
        const char* clash;  // the first clash's message fragment, or "" when none
    } cases[] = {
        {{u"A\\x", u"a\\y"}, "entry 2: has the folder 'a', which entry 1 spells in another case"},
        {{u"A\\x", u"B", u"a\\y"}, "entry 3: has the folder 'a', which entry 1 spells in another case"},
        {{u"d\\Sub\\x", u"d\\sub\\y"}, "entry 2: has the folder 'd\\sub', which entry 1"},
        {{u"\u00E9\\x", u"\u00C9\\y"}, "entry 2: has the folder '\u00C9'"},
        {{u"A\\x", u"A\\y", u"A\\b\\z"}, ""},
        {{u"ab\\x", u"aB.txt"}, ""},
    };
    for (const Case& c : cases) {
        PackNameSet names;
        for (const std::u16string& name : c.names)
            names.add(name);
        bool may_clash = names.seal();
        std::string first;
        for (size_t i = 0; i < c.names.size() && first.empty(); i++) {
            std::string problem = names.clash(i, c.names[i]);
            if (!problem.empty())
                first = "entry " + std::to_string(i + 1) + ": " + problem;
        }
        std::string shown = pack_utf16_to_utf8(c.names.back());
        // seal must be right both ways: a false alarm on folders spelled alike fails the test just
        // as a missed clash does.
        EXPECT_EQ(may_clash, *c.clash != 0) << shown;
        if (*c.clash == 0)
            EXPECT_EQ(first, "") << shown;
        else
            EXPECT_NE(first.find(c.clash), std::string::npos) << shown << ": " << first;
    }
}
