// The role decision driven in-process, with this test executable as the
// launcher: a value that names this very process.
#include "common/molber_windows.h"
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool variable_set(const wchar_t* name)
{
    wchar_t value[64];
    return GetEnvironmentVariableW(name, value, 64) != 0;
}

} // namespace

TEST(RoleParts, OwnProcessIdIsNoParent)
{
    // After an id is reused, a stale MOLBER_ONEFILE_PARENT can name the
    // process that reads it: a live process of the very same executable.
    std::wstring own = std::to_wstring(GetCurrentProcessId());
    const struct {
        const wchar_t* mark;
    } cases[] = {{nullptr}, {own.c_str()}};
    for (const auto& c : cases) {
        SetEnvironmentVariableW(L"MOLBER_ONEFILE_PARENT", own.c_str());
        SetEnvironmentVariableW(L"MOLBER_ONEFILE_CHILD_OF", c.mark);
        EXPECT_FALSE(detect_parent_launcher()) << "mark " << (c.mark != nullptr);
        EXPECT_FALSE(variable_set(L"MOLBER_ONEFILE_CHILD_OF")) << "the mark is gone once read";
    }
    SetEnvironmentVariableW(L"MOLBER_ONEFILE_PARENT", nullptr);
}
