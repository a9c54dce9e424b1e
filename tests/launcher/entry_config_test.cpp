// The stored entry configuration: what the reader takes and refuses, and
// the expansion of {RUN_DIR} in the fixed arguments.
#include "image_config/entry_record.h"
#include "tests/launcher/stored_strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Exercises three separate steps on entry arguments: parsing the stored record, finding a brace
// that doesn't belong, and replacing {RUN_DIR} with a real path. The helper parses bytes into a
// fresh config and hands back the config even after a refusal, so a test can look at what a failed
// parse leaves in it. Parsing keeps {RUN_DIR} as plain text; only the expansion call replaces it.
std::unique_ptr<EntryConfig> parsed(const std::vector<uint8_t>& bytes, bool* ok)
{
    auto config = std::make_unique<EntryConfig>();
    *ok = entry_config_parse(bytes.data(), bytes.size(), config.get());
    return config;
}

} // namespace

TEST(EntryConfig, ReadsTheKindAndTheArgumentsInOrder)
{
    // The kind is stored first and isn't counted, so argument 0 is the string after "exe". The
    // empty argument must keep its place, and the last one holds a surrogate pair.
    const std::vector<std::u16string> args = {u"{RUN_DIR}\\app\\main.js", u"", u"two words", u"\u00e9\U0001F600"};
    std::vector<std::u16string> strings = {u"exe"};
    strings.insert(strings.end(), args.begin(), args.end());
    bool ok = false;
    auto config = parsed(stored(strings), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(config->is_exe);
    ASSERT_EQ(config->arg_count, args.size());
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_EQ(std::wstring(entry_config_arg(config.get(), i)), wide(args[i])) << i;

    auto bare = parsed(stored({u"exe"}), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(bare->is_exe);
    EXPECT_EQ(bare->arg_count, 0u);
}

TEST(EntryConfig, RefusesWhatThePackerNeverWrites)
{
    std::vector<uint8_t> odd = stored({u"exe"});
    odd.push_back('x');
    std::vector<uint8_t> unterminated = stored({u"exe", u"a"});
    // Two bytes are one UTF-16 unit, so the size stays even and the cut end of the last string is
    // what must be noticed.
    unterminated.resize(unterminated.size() - 2);
    // The kind takes one string, so capacity + 2 strings make capacity + 1 arguments, one too
    // many.
    std::vector<std::u16string> too_many(ENTRY_CONFIG_ARGS_CAPACITY + 2, u"a");
    too_many[0] = u"exe";
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        odd,
        unterminated,
        stored({u""}),
        stored({u"EXE"}),
        stored({u"exe2"}),
        stored({u"dll", u"a"}),
        stored({u"exe", u"{TEMP}\\x"}),
        stored({u"exe", u"a}"}),
        stored({u"exe", u"{RUN_DIR"}),
        stored(too_many),
        stored({u"exe", std::u16string(ENTRY_CONFIG_TEXT_CAPACITY, u'a')}),
    };
    for (size_t i = 0; i < cases.size(); i++) {
        bool ok = true;
        auto config = parsed(cases[i], &ok);
        EXPECT_FALSE(ok) << "case " << i;
        // Several cases begin with a valid "exe" and go wrong only later, yet the kind must not
        // stay set.
        EXPECT_FALSE(config->is_exe) << "case " << i;
    }
    std::vector<std::u16string> most(ENTRY_CONFIG_ARGS_CAPACITY + 1, u"a");
    most[0] = u"exe";
    bool ok = false;
    parsed(stored(most), &ok);
    EXPECT_TRUE(ok) << "the capacity itself fits";
}

TEST(EntryConfig, BadBraceIsFoundWhereItStands)
{
    // Positions count from 0: {RUN_DIR} fills 0 to 8, so a stray brace right after it stands at 9,
    // or at 10 behind a leading x. In {{RUN_DIR}} the very first brace is bad, since the exact,
    // case-sensitive name doesn't begin there.
    const struct {
        const wchar_t* text;
        long position;
    } cases[] = {
        {L"plain", ENTRY_CONFIG_NO_BRACE},
        {L"{RUN_DIR}", ENTRY_CONFIG_NO_BRACE},
        {L"{RUN_DIR}\\a {RUN_DIR}", ENTRY_CONFIG_NO_BRACE},
        {L"{TEMP}", 0},
        {L"ab}", 2},
        {L"{RUN_DIR}{", 9},
        {L"{run_dir}", 0},
        {L"{{RUN_DIR}}", 0},
        {L"x{RUN_DIR}}", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_config_bad_brace(c.text), c.position) << testing::PrintToString(std::wstring(c.text));
}

TEST(EntryConfig, ExpandsEveryRunDir)
{
    const wchar_t* run_dir = L"C:\\Users\\A B\\Temp\\onefile_1";
    // The unclosed {RUN_DIR is copied as it stands: expansion doesn't judge braces, the parser
    // refuses them.
    const struct {
        const wchar_t* text;
        const wchar_t* expanded;
    } cases[] = {
        {L"", L""},
        {L"--flag", L"--flag"},
        {L"{RUN_DIR}\\app\\main.js", L"C:\\Users\\A B\\Temp\\onefile_1\\app\\main.js"},
        {L"--root={RUN_DIR};{RUN_DIR}\\x", L"--root=C:\\Users\\A B\\Temp\\onefile_1;C:\\Users\\A B\\Temp\\onefile_1\\x"},
        {L"{RUN_DIR", L"{RUN_DIR"},
    };
    for (const auto& c : cases) {
        std::vector<wchar_t> out(200);
        ASSERT_TRUE(entry_config_expand(out.data(), out.size(), c.text, run_dir));
        EXPECT_EQ(std::wstring(out.data()), c.expanded);
    }
}

TEST(EntryConfig, ExpansionThatDoesNotFitIsRefusedWhole)
{
    // "D:\r\x" is 6 units: it needs 7 with the terminator.
    std::vector<wchar_t> out(7, L'#');
    EXPECT_TRUE(entry_config_expand(out.data(), 7, L"{RUN_DIR}\\x", L"D:\\r"));
    EXPECT_EQ(std::wstring(out.data()), L"D:\\r\\x");
    std::fill(out.begin(), out.end(), L'#');
    EXPECT_FALSE(entry_config_expand(out.data(), 6, L"{RUN_DIR}\\x", L"D:\\r"));
    // A refusal leaves an empty string, not the part that did fit.
    EXPECT_EQ(out[0], 0);
}
