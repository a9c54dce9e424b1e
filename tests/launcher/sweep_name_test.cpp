// The names the sweep may take: the shape read from the template, and the
// run directory names that match it exactly.
#include "launcher/sweep_name.h"

#include <gtest/gtest.h>

#include <string>

// Runs two tables, one through each function: sweep_name_prefix takes the literal text before the
// variables out of a template, and sweep_name_matches tests a directory name against such a prefix
// and reads the process id from it. Both tables also hold near misses, which must be refused. The
// tests share no state, and the second passes its prefix as a literal rather than taking it from
// the first function.
TEST(SweepName, PrefixOnlyFromATemplateWhoseLastComponentHasTheShape)
{
    struct {
        const wchar_t* spec;
        const wchar_t* prefix; // nullptr: nothing may be swept
    } cases[] = {
        {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", L"onefile_"},
        {L"{TEMP}\\my app-{PID}_{TIME_US}_{RANDOM}", L"my app-"},
        {L"{TEMP}\\{PID}_{TIME_US}_{RANDOM}", nullptr},
        {L"{TEMP}\\onefile_{PID}_{TIME_US}", nullptr},
        {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}\\x", nullptr},
        {L"{TEMP}\\onefile_{TIME}_{PID}_{TIME_US}_{RANDOM}", nullptr},
        {L"{TEMP}\\one*_{PID}_{TIME_US}_{RANDOM}", nullptr},
        {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}x", nullptr},
        {L"onefile_{PID}_{TIME_US}_{RANDOM}", L"onefile_"},
        // Variables are named in any case; the prefix keeps its own.
        {L"{TEMP}\\MyApp_{pid}_{time_us}_{random}", L"MyApp_"},
        {L"{temp}\\x_{Pid}_{Time_Us}_{RaNdOm}", L"x_"},
        {L"{TEMP}\\x_{PİD}_{TIME_US}_{RANDOM}", nullptr},
        {L"{TEMP}\\x_{pid}_{time-us}_{random}", nullptr},
    };
    for (const auto& c : cases) {
        wchar_t prefix[SWEEP_PREFIX_CAPACITY] = L"unchanged";
        bool ok = sweep_name_prefix(c.spec, prefix, SWEEP_PREFIX_CAPACITY);
        // Wide text does not print in a narrow message, so the length of the spec helps to find
        // the row that failed.
        EXPECT_EQ(ok, c.prefix != nullptr) << std::wstring(c.spec).size();
        if (ok && c.prefix != nullptr) {
            EXPECT_EQ(std::wstring(prefix), std::wstring(c.prefix));
        }
    }
    // The prefix "onefile_" needs nine units with its terminator, so a buffer of four must give
    // false and not a shortened prefix, which would match more names.
    wchar_t small[4];
    EXPECT_FALSE(sweep_name_prefix(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", small, 4));
}

TEST(SweepName, OnlyTheExactShapeMatches)
{
    struct {
        const wchar_t* name;
        // 0 can serve as the mark because a name with process id 0 is itself refused, as a row
        // below checks. 4294967295 is the largest id that fits; 4294967296 would wrap to 0.
        uint32_t pid; // 0: must not match
    } cases[] = {
        {L"onefile_1234_012345_abcDEF-_09z", 1234},
        {L"onefile_4294967295_999999_AAAAAAAAAAA", 4294967295u},
        {L"onefile_7_000000____________", 7},
        {L"onefile_4294967296_999999_AAAAAAAAAAA", 0},
        {L"onefile_12345678901_999999_AAAAAAAAAAA", 0},
        {L"onefile_0_123456_AAAAAAAAAAA", 0},
        {L"onefile_01_123456_AAAAAAAAAAA", 0},
        {L"onefile__123456_AAAAAAAAAAA", 0},
        {L"onefile_12_12345_AAAAAAAAAAA", 0},
        {L"onefile_12_1234567_AAAAAAAAAAA", 0},
        {L"onefile_12_123456_AAAAAAAAAA", 0},
        {L"onefile_12_123456_AAAAAAAAAAAA", 0},
        {L"onefile_12_123456_AAAAAAAAAA=", 0},
        {L"onefile_12_123456_AAAAA.AAAAA", 0},
        {L"onefile_12_12a456_AAAAAAAAAAA", 0},
        {L"onefile_12-123456_AAAAAAAAAAA", 0},
        {L"Onefile_12_123456_AAAAAAAAAAA", 0},
        {L"otherpre_12_123456_AAAAAAAAAAA", 0},
        {L"onefile_12_123456_AAAAAAAAAAA.tmp", 0},
        {L"onefile_", 0},
        {L"", 0},
    };
    for (const auto& c : cases) {
        uint32_t pid = 0;
        bool matched = sweep_name_matches(L"onefile_", c.name, &pid);
        EXPECT_EQ(matched, c.pid != 0) << std::wstring(c.name).size();
        // Holds for refused names too: the id must still be 0 after them.
        EXPECT_EQ(pid, c.pid);
    }
    uint32_t pid = 0;
    // The name has the right shape after the empty prefix, and is refused all the same.
    EXPECT_FALSE(sweep_name_matches(L"", L"12_123456_AAAAAAAAAAA", &pid));
}
