// The launcher's own formatter against the C library's snprintf: the same
// text and the same return for every conversion the messages use, cut at
// every capacity.
#include "common/text_format.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One case: a call of each formatter with the same format and arguments.
struct Case {
    // The call's arguments as source text, shown in the trace of a failing case.
    const char* what;
    std::function<int(char*, size_t)> ours;
    std::function<int(char*, size_t)> reference;
};

// The lambdas capture nothing, so the arguments may be constants or objects of static storage such
// as LONG_PATH, but no locals. They are evaluated anew at each call, as every case runs once per
// capacity.
#define FORMAT_CASE(...)                                                                       \
    Case                                                                                       \
    {                                                                                          \
        #__VA_ARGS__, [](char* out, size_t n) { return text_format(out, n, __VA_ARGS__); },    \
            [](char* out, size_t n) { return snprintf(out, n, __VA_ARGS__); }                 \
    }

// Longer than the small capacities by far, yet short enough for the 8192 characters of the
// reference buffer.
const std::string LONG_PATH(5000, 'p');

std::vector<Case> cases()
{
    // The narrowing cases pass values too large for their type: 300 as %hhu prints 44 and 70000 as
    // %hd prints 4464. Widths and precisions given as * take an argument of their own before the
    // value.
    return {
        FORMAT_CASE("Error, couldn't create target directory '%s'.", "C:\\Users\\ann\\AppData\\Local\\Temp\\x"),
        FORMAT_CASE("%s ([Error %ld] %s)\n", "Error, x.", (long)-357913942, "unknown error"),
        FORMAT_CASE("%s ([Error %ld] %s)\n", "Error, load DLL.", (long)126, "The specified module could not be found."),
        FORMAT_CASE("%lu", (unsigned long)4294967295u),
        FORMAT_CASE("%06u", 42u),
        FORMAT_CASE("%06u", 999999u),
        FORMAT_CASE("%06u", 0u),
        FORMAT_CASE("%lld", (long long)INT64_MIN),
        FORMAT_CASE("%lld", (long long)134107521230429170LL),
        FORMAT_CASE("%llu %zu %d %i", (unsigned long long)UINT64_MAX, (size_t)12345, INT32_MIN, -7),
        FORMAT_CASE("%x %X %08x %-5d| %5s|%-6s|", 0xbeefu, 0xBEEFu, 0x1fu, 42, "ab", "cd"),
        FORMAT_CASE("%hhu %hd %c%c %%", 300, 70000, 'o', 'k'),
        FORMAT_CASE("%.3s|%.*s|%*d|%-*d|", "abcdef", 2, "xyz", 6, -12, 4, 7),
        FORMAT_CASE("%s", LONG_PATH.c_str()),
        FORMAT_CASE("%s\n", ""),
        FORMAT_CASE("no conversion at all"),
    };
}

TEST(TextFormat, TheSameTextAndLengthAsSnprintfAtEveryCapacity)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Must hold the longest case whole, as the length measured here decides the capacities
        // below.
        char whole[8192];
        int expected = c.reference(whole, sizeof whole);
        ASSERT_GE(expected, 0);
        // A capacity of expected loses the last character to the terminator, and expected + 1 is
        // the exact fit. Capacity 0 has no room even for the terminator.
        std::vector<size_t> capacities = {0, 1, 2, 3, 5, 8, 16, (size_t)expected, (size_t)expected + 1, 8192};
        for (size_t capacity : capacities) {
            // Eight extra '#' lie past the capacity in both buffers. Comparing the whole vectors
            // thus also shows a write beyond the room, and at capacity 0 all eight must survive.
            std::vector<char> ours(capacity + 8, '#'), reference(capacity + 8, '#');
            // The return is the full length, however much was cut: "%06u" of 42 gives 6 at
            // capacity 3, where the buffer holds "00" and a terminator.
            EXPECT_EQ(c.ours(ours.data(), capacity), expected) << "capacity " << capacity;
            c.reference(reference.data(), capacity);
            EXPECT_EQ(ours, reference) << "capacity " << capacity << ": the text, its end and nothing past it";
        }
    }
}

TEST(TextFormat, AConversionItDoesNotTakeIsCopiedAsItStands)
{
    char out[64];
    // Floating point is never formatted: the stub carries no such code.
    // (Formats in variables: the compiler would refuse these as literals.)
    const char* floating = "a %f b %s";
    // %f takes no argument when it is copied, so "x" is still there for the %s that follows.
    EXPECT_EQ(text_format(out, sizeof out, floating, "x"), (int)strlen("a %f b x"));
    EXPECT_STREQ(out, "a %f b x");
    const char* trailing = "ends with %";
    EXPECT_EQ(text_format(out, sizeof out, trailing), (int)strlen("ends with %"));
    EXPECT_STREQ(out, "ends with %");
}

} // namespace
