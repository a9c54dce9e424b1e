// The environment operations against the real process environment.
#include "common/env.h"
#include "common/molber_windows.h"

#include <gtest/gtest.h>

#include <string>

TEST(Env, SetGetUnset)
{
    env_set("MOLBER_TEST_VALUE", L"v\u00e9\U0001F600");
    wchar_t* v = env_get("MOLBER_TEST_VALUE");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::wstring(v), L"v\u00e9\U0001F600");
    env_unset("MOLBER_TEST_VALUE");
    EXPECT_EQ(env_get("MOLBER_TEST_VALUE"), nullptr);
}

TEST(Env, EmptyCountsAsUnset)
{
    SetEnvironmentVariableW(L"MOLBER_TEST_EMPTY", L"");
    EXPECT_EQ(env_get("MOLBER_TEST_EMPTY"), nullptr);
}

TEST(Env, LongestValueFits)
{
    // A value near the largest a buffer of 32768 holds (Wine stores one unit less than Windows); compared by length and
    // content without printing it.
    std::wstring big(32765, L'x');
    big += L'y';
    ASSERT_TRUE(SetEnvironmentVariableW(L"MOLBER_TEST_BIG", big.c_str()));
    wchar_t* v = env_get("MOLBER_TEST_BIG");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(wcslen(v), big.size());
    EXPECT_TRUE(std::wstring(v) == big);
}

TEST(Env, NameRuleAborts)
{
    EXPECT_DEATH(env_get("MOLBER_THIS_NAME_IS_FORTY_CHARACTERS_LONG"), "");
    EXPECT_DEATH(env_set("MOLBER_\xFF", L"x"), "");
}
