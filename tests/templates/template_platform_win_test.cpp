// The template expander against the real Windows calls and environment.
#include "templates/template_expand.h"

#include "common/molber_windows.h"
#include "templates/random_string.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Expands a template at run time and returns the result as a string of its own. The static buffer
// is reused by each call, but the returned wstring copies it, so a test can keep an earlier result
// and compare it with a later one. EXPECT_TRUE records a failure without stopping, so the caller
// still gets whatever the buffer holds.
std::wstring expand(const wchar_t* template_text)
{
    static wchar_t buffer[4096];
    EXPECT_TRUE(expand_runtime_spec(buffer, template_text, 4096)) << "template " << ::testing::PrintToString(std::wstring(template_text));
    return buffer;
}

// Gives L"<unset>" for a missing variable, but also for an empty one, since both make the call
// return 0. On success n leaves out the terminator; a value too long for the buffer gives the
// needed size instead, which the n >= 32768 test catches.
std::wstring variable(const wchar_t* name)
{
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n == 0 || n >= 32768 ? L"<unset>" : std::wstring(value, n);
}

std::string narrow_ascii(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? (char)c : '?';
    return out;
}

// The length is checked as well as the alphabet, because find_first_not_of alone would accept an
// empty string.
bool is_random_text(const std::wstring& text)
{
    static const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return text.size() == RANDOM_STRING_LENGTH && text.find_first_not_of(alphabet) == std::wstring::npos;
}

// The exact count means leading zeros must be kept: 42 has to appear as 000042 when six digits are
// asked for.
bool is_digits(const std::wstring& text, size_t count)
{
    return text.size() == count && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

std::wstring without_trailing_backslashes(std::wstring text)
{
    while (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text;
}

// The environment belongs to the process, so values stored by one test would be reused by the next
// expansion. Passing nullptr deletes a variable instead of setting it to an empty string.
void clear_run_identity()
{
    SetEnvironmentVariableW(L"MOLBER_ONEFILE_PARENT", nullptr);
    SetEnvironmentVariableW(L"MOLBER_ONEFILE_START", nullptr);
    SetEnvironmentVariableW(L"MOLBER_ONEFILE_TIME_US", nullptr);
    SetEnvironmentVariableW(L"MOLBER_ONEFILE_RANDOM", nullptr);
}

TEST(TemplatePlatform, TempIsTheTempPathWithoutItsBackslash)
{
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    // Checks the premise: unless the system's path ends in a backslash, the comparison below would
    // not show that the expander removes it.
    ASSERT_EQ(temp[n - 1], L'\\');
    EXPECT_EQ(expand(L"{TEMP}"), without_trailing_backslashes(temp));
}

TEST(TemplatePlatform, HomeIsTheProfileFolder)
{
    wchar_t profile[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile), S_OK);
    EXPECT_EQ(expand(L"{HOME}"), without_trailing_backslashes(profile));
    wchar_t local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local), S_OK);
    EXPECT_EQ(expand(L"{CACHE_DIR}"), without_trailing_backslashes(local));
}

TEST(TemplatePlatform, RandomIsStoredInTheEnvironment)
{
    clear_run_identity();
    std::wstring first = expand(L"{RANDOM}");
    EXPECT_TRUE(is_random_text(first)) << narrow_ascii(first);
    EXPECT_EQ(variable(L"MOLBER_ONEFILE_RANDOM"), first);
    // A second expansion must reuse the stored value; drawing fresh random text would give a
    // different string.
    EXPECT_EQ(expand(L"{RANDOM}"), first);
    clear_run_identity();
}

TEST(TemplatePlatform, TargetDirectoryShape)
{
    clear_run_identity();
    std::wstring temp = expand(L"{TEMP}");
    std::wstring target = expand(TARGET_DIR_SPEC);
    // TEMP\onefile_<pid>_<six digits>_<random string>
    std::wstring head = temp + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_";
    // Compares only the first head.size() characters. It is fatal because substr below throws when
    // target is shorter than head.
    ASSERT_EQ(target.compare(0, head.size(), head), 0) << narrow_ascii(target);
    std::wstring rest = target.substr(head.size());
    // Six digits, one underscore and the random string. The fixed offsets below, 0 to 5, 6 and 7
    // onward, rely on this length, so a mismatch ends the test.
    ASSERT_EQ(rest.size(), 6u + 1 + RANDOM_STRING_LENGTH) << narrow_ascii(rest);
    EXPECT_TRUE(is_digits(rest.substr(0, 6), 6)) << narrow_ascii(rest);
    EXPECT_EQ(rest[6], L'_');
    EXPECT_TRUE(is_random_text(rest.substr(7))) << narrow_ascii(rest);
    EXPECT_EQ(variable(L"MOLBER_ONEFILE_TIME_US"), rest.substr(0, 6));
    EXPECT_EQ(variable(L"MOLBER_ONEFILE_RANDOM"), rest.substr(7));
    EXPECT_EQ(variable(L"MOLBER_ONEFILE_PARENT"), L"<unset>");
    // Expanding again with the stored values gives the same directory.
    EXPECT_EQ(expand(TARGET_DIR_SPEC), target);
    clear_run_identity();
}

TEST(TemplatePlatform, TimeIsACurrentFiletime)
{
    clear_run_identity();
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    std::wstring text = expand(L"{TIME}");
    long long value = std::stoll(text);
    // Joins the two 32-bit halves of the FILETIME. The high half is widened before the shift, as
    // shifting a 32-bit value by 32 is undefined.
    long long start = (long long)((unsigned long long)before.dwHighDateTime << 32 | before.dwLowDateTime);
    EXPECT_GE(value, start);
    // A FILETIME counts units of 100 ns, 10000000 to the second, so the expanded time may be up to
    // ten minutes after the start.
    EXPECT_LT(value - start, 600ll * 10000000);
    EXPECT_EQ(variable(L"MOLBER_ONEFILE_START"), text);
    clear_run_identity();
}

} // namespace
