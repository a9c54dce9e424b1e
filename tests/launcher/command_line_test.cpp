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
