// Quoting of the child's arguments: each element written so that the C
// runtime's parser gives it back unchanged.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring line_of(const std::vector<std::wstring>& elements, size_t capacity = 32768)
{
    std::vector<wchar_t> buf(capacity);
    size_t length = 0;
    for (const auto& e : elements) {
        if (!command_line_append(buf.data(), capacity, &length, e.c_str()))
            return L"<too long>";
    }
    return std::wstring(buf.data(), length);
}

struct QuoteCase {
    std::wstring element;
    std::wstring written;
};

} // namespace

TEST(CommandLine, QuotingTable)
{
    // Q is a double quote, B a backslash, as in the table we follow.
    const QuoteCase cases[] = {
        {L"abc", L"abc"},
        {L"a\\b", L"a\\b"},
        {L"end\\\\", L"end\\\\"},
        {L"a b", L"\"a b\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"a b\\", L"\"a b\\\\\""},
        {L"\"", L"\"\\\"\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\nb", L"\"a\nb\""},
        {L"a\vb", L"\"a\vb\""},
        // Empty arguments are kept: every argument reaches the application.
        {L"", L"\"\""},
        {L"C:\\Program Files\\Tool\\tool.exe", L"\"C:\\Program Files\\Tool\\tool.exe\""},
        {L"\\\\server\\share dir\\", L"\"\\\\server\\share dir\\\\\""},
        {L"\u00e9\U0001F600", L"\u00e9\U0001F600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_of({c.element}), c.written) << "element: " << testing::PrintToString(c.element);
}

TEST(CommandLine, BlanksBetweenElements)
{
    EXPECT_EQ(line_of({L"tool.exe", L"a", L"", L"b"}), L"tool.exe a \"\" b");
    // A last empty element is written as "" and leaves no stray blank.
    EXPECT_EQ(line_of({L"tool.exe", L""}), L"tool.exe \"\"");
}

TEST(CommandLine, TooLongIsRefusedAndLeavesTheLine)
{
    // Capacity 8: seven units of text at most.
    std::vector<wchar_t> buf(8);
    size_t length = 0;
    ASSERT_TRUE(command_line_append(buf.data(), 8, &length, L"abc"));
    ASSERT_TRUE(command_line_append(buf.data(), 8, &length, L"def"));
    EXPECT_EQ(std::wstring(buf.data()), L"abc def");
    EXPECT_FALSE(command_line_append(buf.data(), 8, &length, L"g"));
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::wstring(buf.data()), L"abc def");
    // Quoting that overflows half-way is refused whole.
    std::vector<wchar_t> small(6);
    size_t n = 0;
    EXPECT_FALSE(command_line_append(small.data(), 6, &n, L"a \"b"));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(small[0], 0);
}

namespace {

struct ChildLineCase {
    const wchar_t* line;
    const wchar_t* argv0; // as the parent's runtime parsed it
    const wchar_t* program;
    const wchar_t* child_line;
};

std::wstring child_line_of(const ChildLineCase& c, size_t capacity = 32768)
{
    std::vector<wchar_t> buf(capacity);
    if (!command_line_for_child(buf.data(), capacity, c.program, c.line, c.argv0))
        return L"<too long>";
    return buf.data();
}

} // namespace

TEST(CommandLine, ChildLineKeepsTheRestAsItCame)
{
    const ChildLineCase cases[] = {
        {L"app.exe a b", L"app.exe", L"C:\\x\\app.exe", L"C:\\x\\app.exe a b"},
        {L"app.exe", L"app.exe", L"C:\\x\\app.exe", L"C:\\x\\app.exe"},
        // Nothing of the rest is touched: quotes, doubled quotes, backslashes,
        // empty arguments, blanks at the end.
        {L"app.exe \"a\"\"b\" c", L"app.exe", L"C:\\x\\app.exe", L"C:\\x\\app.exe \"a\"\"b\" c"},
        {L"app.exe \t\"\" a\\\\\" \t", L"app.exe", L"C:\\x\\app.exe", L"C:\\x\\app.exe \t\"\" a\\\\\" \t"},
        // A program path with a blank is quoted, without escapes.
        {L"app.exe a", L"app.exe", L"C:\\Program Files\\x\\app.exe", L"\"C:\\Program Files\\x\\app.exe\" a"},
        {L"\"C:\\My Apps\\app.exe\" a", L"C:\\My Apps\\app.exe", L"C:\\My Apps\\app.exe",
         L"\"C:\\My Apps\\app.exe\" a"},
        // A toggling runtime: the first element runs on past the closing quote.
        {L"\"x.exe\"extra more", L"x.exeextra", L"C:\\x.exe", L"C:\\x.exe more"},
        {L"x\"y z\".exe a b", L"xy z.exe", L"C:\\x.exe", L"C:\\x.exe a b"},
        {L"\"x.exe", L"x.exe", L"C:\\x.exe", L"C:\\x.exe"},
        // A leading runtime: it ends at the closing quote, and the program is
        // quoted so that the rest still follows it directly.
        {L"\"x.exe\"extra more", L"x.exe", L"C:\\x.exe", L"\"C:\\x.exe\"extra more"},
        {L"x\"y z\".exe a b", L"x\"y", L"C:\\x.exe", L"C:\\x.exe z\".exe a b"},
        // A runtime that reads the first element as any other argument.
        {L"\"x.exe\"\"\"xy a", L"x.exe\"xy", L"C:\\x.exe", L"C:\\x.exe a"},
        {L"x\\\"y a", L"x\"y", L"C:\\x.exe", L"C:\\x.exe a"},
        {L"x\\\\\"y z\" a", L"x\\y z", L"C:\\x.exe", L"C:\\x.exe a"},
        // Both rules read the same argv0 here; the leading end serves both.
        {L"\"x.exe\"\"\" a", L"x.exe", L"C:\\x.exe", L"\"C:\\x.exe\"\"\" a"},
        // A line that begins with a blank has an empty first element.
        {L" app.exe a", L"", L"C:\\x.exe", L"C:\\x.exe app.exe a"},
        {L"", L"", L"C:\\x.exe", L"C:\\x.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(child_line_of(c), c.child_line) << "line: " << testing::PrintToString(std::wstring(c.line))
                                                  << " argv0: " << testing::PrintToString(std::wstring(c.argv0));
}

TEST(CommandLine, ChildLineThatDoesNotFitIsRefusedWhole)
{
    const ChildLineCase c = {L"a.exe xyz", L"a.exe", L"C:\\a.exe", L""};
    // "C:\a.exe xyz" is 12 units: it needs 13 with the terminator.
    EXPECT_EQ(child_line_of(c, 13), L"C:\\a.exe xyz");
    EXPECT_EQ(child_line_of(c, 12), L"<too long>");
    std::vector<wchar_t> buf(12, L'#');
    EXPECT_FALSE(command_line_for_child(buf.data(), 12, c.program, c.line, c.argv0));
    EXPECT_EQ(buf[0], 0) << "no cut line is left for a launch";
}

namespace {

std::wstring program_line_of(const wchar_t* line, const wchar_t* argv0, const wchar_t* program,
                             const std::vector<const wchar_t*>& fixed, size_t capacity = 32768)
{
    std::vector<wchar_t> buf(capacity, L'#');
    if (!command_line_for_program(buf.data(), capacity, program, fixed.data(), fixed.size(), line, argv0))
        return buf[0] == 0 ? L"<too long>" : L"<too long, line left>";
    return buf.data();
}

} // namespace

TEST(CommandLine, ProgramLinePutsTheFixedArgumentsFirst)
{
    const wchar_t* node = L"C:\\T\\onefile_1\\node.exe";
    const struct {
        const wchar_t* line;
        const wchar_t* argv0;
        const wchar_t* program;
        std::vector<const wchar_t*> fixed;
        const wchar_t* expected;
    } cases[] = {
        // Without fixed arguments it is the launcher child's line.
        {L"tool.exe \"a b\" c", L"tool.exe", node, {}, L"C:\\T\\onefile_1\\node.exe \"a b\" c"},
        {L"tool.exe a", L"tool.exe", node, {L"C:\\T\\onefile_1\\app\\main.js"},
         L"C:\\T\\onefile_1\\node.exe C:\\T\\onefile_1\\app\\main.js a"},
        // Each fixed argument quoted by the runtime's rules; the rest as it
        // came, blanks, quotes and all.
        {L"tool.exe  \"\" \"x\"\"y\" \t", L"tool.exe", node, {L"two words", L"", L"q\"uote\\"},
         L"C:\\T\\onefile_1\\node.exe \"two words\" \"\" \"q\\\"uote\\\\\"  \"\" \"x\"\"y\" \t"},
        {L"tool.exe", L"tool.exe", L"C:\\Program Files\\T\\node.exe", {L"-e"},
         L"\"C:\\Program Files\\T\\node.exe\" -e"},
        // A leading runtime read "next" as an argument of its own: a blank
        // keeps it apart from the last fixed argument.
        {L"\"x.exe\"next more", L"x.exe", node, {L"fixed"}, L"C:\\T\\onefile_1\\node.exe fixed next more"},
        {L"", L"", node, {L"a"}, L"C:\\T\\onefile_1\\node.exe a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(program_line_of(c.line, c.argv0, c.program, c.fixed), c.expected)
            << "line: " << testing::PrintToString(std::wstring(c.line));
}

TEST(CommandLine, ProgramLineThatDoesNotFitIsRefusedWhole)
{
    // "C:\n.exe f x" is 12 units: it needs 13 with the terminator; the
    // fixed argument or the rest may be what does not fit.
    EXPECT_EQ(program_line_of(L"t.exe x", L"t.exe", L"C:\\n.exe", {L"f"}, 13), L"C:\\n.exe f x");
    EXPECT_EQ(program_line_of(L"t.exe x", L"t.exe", L"C:\\n.exe", {L"f"}, 12), L"<too long>");
    EXPECT_EQ(program_line_of(L"t.exe", L"t.exe", L"C:\\n.exe", {L"fixed words"}, 12), L"<too long>");
}
