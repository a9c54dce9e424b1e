// The bounded wide-buffer rule: an exact fit is taken, one unit more aborts.
#include "common/env.h"
#include "common/wide.h"

#include <gtest/gtest.h>

#include <string>

TEST(WideBuffer, ExactFitIsAccepted)
{
    // Room for three units and the terminator.
    wchar_t buf[4];
    wide_copy(buf, 4, L"abc");
    EXPECT_EQ(std::wstring(buf), L"abc");
    wide_copy(buf, 4, L"a");
    // Appending counts the text already there: one unit, then one more, then the third fills the
    // buffer exactly.
    wide_append(buf, 4, L"b");
    wide_append_unit(buf, 4, L'c');
    EXPECT_EQ(std::wstring(buf), L"abc");
}

TEST(WideBuffer, OneUnitMoreAborts)
{
    wchar_t buf[4];
    // Each death statement runs in a child process, so nothing it writes reaches the parent's buf.
    // That is why the next two statements make their own "abc" before they append.
    EXPECT_DEATH(wide_copy(buf, 4, L"abcd"), "");
    EXPECT_DEATH({ wide_copy(buf, 4, L"abc"); wide_append(buf, 4, L"d"); }, "");
    EXPECT_DEATH({ wide_copy(buf, 4, L"abc"); wide_append_unit(buf, 4, L'd'); }, "");
    // Even an empty text needs one unit, for its terminator.
    EXPECT_DEATH(wide_copy(buf, 0, L""), "");
}

TEST(WideBuffer, OverrunLeavesTextUncut)
{
    // The abort happens before anything lands past the room: the parent's
    // copy is untouched, and the child died without writing a partial text.
    wchar_t buf[4] = L"xy";
    // Two units, two more and the terminator need 5 units of the 4.
    EXPECT_DEATH(wide_append(buf, 4, L"zz"), "");
    EXPECT_EQ(std::wstring(buf), L"xy");
}

TEST(EnvName, Rule)
{
    wchar_t out[WIDE_ENV_NAME_CAPACITY];
    // 39 characters are the longest name taken; the 40 of too_long abort.
    std::string longest(39, 'A');
    env_widen_name(out, longest.c_str());
    EXPECT_EQ(std::wstring(out), std::wstring(39, L'A'));
    env_widen_name(out, "MOLBER_ONEFILE_PARENT");
    EXPECT_EQ(std::wstring(out), L"MOLBER_ONEFILE_PARENT");
    std::string too_long(40, 'A');
    EXPECT_DEATH(env_widen_name(out, too_long.c_str()), "");
    // A byte outside ASCII aborts and is not widened, even as part of valid UTF-8.
    EXPECT_DEATH(env_widen_name(out, "MOLBER_\xC3\xA9"), "");
}

TEST(WideUtf8, EveryKindOfUnit)
{
    const struct {
        std::wstring text;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"C:\\a.txt", "C:\\a.txt"},
        {L"\u00e9", "\xc3\xa9"},
        {L"\u0444\u0430\u0439\u043b", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
        {L"\u4e2d", "\xe4\xb8\xad"},
        {std::wstring{(wchar_t)0xD83D, (wchar_t)0xDE00}, "\xf0\x9f\x98\x80"},
        // Lone surrogates, either half, at the end or before other text.
        {std::wstring{(wchar_t)0xD83D}, "\xef\xbf\xbd"},
        {std::wstring{(wchar_t)0xDE00, L'x'}, "\xef\xbf\xbdx"},
        {std::wstring{(wchar_t)0xD83D, (wchar_t)0xD83D, (wchar_t)0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    // A surrogate pair becomes one 4-byte sequence: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600. A half without its partner becomes U+FFFD, so in the last case the first D83D is
    // replaced and the second still pairs.
    for (const auto& c : cases) {
        char out[32];
        wide_to_utf8(out, sizeof out, c.text.c_str());
        EXPECT_EQ(std::string(out), c.utf8) << testing::PrintToString(c.text);
    }
}

TEST(WideUtf8, ExactFitAndOverrun)
{
    char out[4];
    // Three bytes and the terminator fill the 4. With room 3 the bytes alone would fit, but not
    // the terminator, so the call aborts.
    wide_to_utf8(out, 4, L"\u4e2d");
    EXPECT_EQ(std::string(out), "\xe4\xb8\xad");
    EXPECT_DEATH(wide_to_utf8(out, 3, L"\u4e2d"), "");
}

TEST(WideBuffer, DecimalPadsToItsWidthAndKeepsEveryDigit)
{
    // min_digits is a least width that never cuts: 1234567 keeps its seven digits at width 6, and
    // 0 prints one digit even at width 0. A width of 40 stops at 20 digits, as many as the largest
    // 64-bit value has.
    struct Case {
        uint64_t value;
        unsigned min_digits;
        const wchar_t* text;
    } cases[] = {
        {0, 1, L"x0"},
        {0, 0, L"x0"},
        {42, 6, L"x000042"},
        {999999, 6, L"x999999"},
        {1234567, 6, L"x1234567"},
        {18446744073709551615ull, 1, L"x18446744073709551615"},
        {7, 40, L"x00000000000000000007"},
    };
    for (const Case& c : cases) {
        // The leading x shows that the digits are appended and not written over the text. It is
        // set anew for every case.
        wchar_t buf[32] = L"x";
        wide_append_decimal(buf, 32, c.value, c.min_digits);
        EXPECT_EQ(std::wstring(buf), c.text) << c.value << " in " << c.min_digits;
    }
}
