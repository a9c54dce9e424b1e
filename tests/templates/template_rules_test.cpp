// The packer-side check of a run-directory template: which templates give a
// full path and which a path below the current directory.
#include "templates/template_rules.h"

#include <gtest/gtest.h>

#include <wchar.h>

namespace {

struct RelativeCase {
    const wchar_t* text;
    bool relative;
};

// The length passed excludes the terminating null.
TemplateCheck checked(const wchar_t* text)
{
    return template_check(text, wcslen(text), 4096);
}

TEST(TemplateRules, ARunDirectoryBelowTheCurrentDirectoryIsMarkedRelative)
{
    // A drive letter counts as a full path only with a separator after it: C:\runs is full, while
    // C:runs and \runs still depend on the current directory or drive. In the last two rows the
    // inner brace matters: {PID{TEMP} still yields the full path of TEMP, but {TEMP{PID} does not.
    const RelativeCase cases[] = {
        {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", false},
        {L"{temp}\\x_{PID}", false},
        {L"{HOME}\\x_{PID}", false},
        {L"{CACHE_DIR}\\x_{PID}", false},
        {L"{PROGRAM_DIR}\\x_{PID}", false},
        {L"{PROGRAM_BASE}_{PID}", false},
        {L"{PROGRAM}.d_{PID}", false},
        {L"C:\\runs\\x_{PID}", false},
        {L"d:/runs/x_{PID}", false},
        {L"\\\\server\\share\\x_{PID}", false},
        {L"\\\\?\\C:\\x_{PID}", false},
        {L"rel_{PID}", true},
        {L"{PID}_{RANDOM}", true},
        {L"{RANDOM}\\x", true},
        {L"{TIME}\\x_{PID}", true},
        {L"\\runs\\x_{PID}", true},
        {L"C:runs\\x_{PID}", true},
        {L"C:", true},
        {L".\\x_{PID}", true},
        {L"{TEMP", true},
        {L"{PID{TEMP}\\x_{PID}", false},
        {L"{TEMP{PID}\\x", true},
    };
    for (const RelativeCase& c : cases) {
        TemplateCheck check = checked(c.text);
        // Relative templates are expected to pass too, even the unclosed {TEMP. The case number is
        // the element's offset in the array, which works because c is a reference into it.
        EXPECT_EQ(check.problem, TEMPLATE_FINE) << "case " << (&c - cases);
        EXPECT_EQ(check.relative, c.relative) << "case " << (&c - cases);
    }
}

} // namespace
