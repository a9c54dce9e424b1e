// The fatal ends' output and status, checked from a parent process.
#include "common/fatal.h"
#include "common/molber_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

// The system's own English text for a code, as fatal_system_error should
// print it. Wine's texts differ from Windows', so ask instead of hard-coding.
static std::string system_text(DWORD code)
{
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0x0409, (LPSTR)&text, 0, nullptr);
    if (n == 0)
        return FATAL_UNKNOWN_ERROR_TEXT;
    std::string s(text, n);
    LocalFree(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

TEST(Fatal, SystemErrorLine)
{
    std::string expected = "Error, thing failed. ([Error 2] " + system_text(2) + ")\n";
    EXPECT_EXIT(fatal_system_error("Error, thing failed.", 2), ::testing::ExitedWithCode(2),
                ::testing::HasSubstr(expected));
}

TEST(Fatal, SystemErrorWithoutText)
{
    // 0x2AAAAAAA has no system text: the fallback stands in, and the code
    // prints as a signed decimal.
    EXPECT_EXIT(fatal_system_error("Error, x.", 0xEAAAAAAA), ::testing::ExitedWithCode(2),
                ::testing::HasSubstr("Error, x. ([Error -357913942] " FATAL_UNKNOWN_ERROR_TEXT ")"));
}

TEST(Fatal, ExitStatusTwo)
{
    EXPECT_EXIT(fatal_exit("Error, bye."), ::testing::ExitedWithCode(2), "");
}

TEST(Fatal, CallThatSetNoErrorSaysSoAndNeverSuccess)
{
    EXPECT_EXIT(fatal_system_error("Error, x.", 0), ::testing::ExitedWithCode(2),
                ::testing::ContainsRegex("^Error, x\\. \\(" FATAL_NO_ERROR_CODE_TEXT "\\)\n$"));
}
