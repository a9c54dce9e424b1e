// The stored environment settings: what the reader takes and refuses, and
// the name and value it gives of each.
#include "image_config/env_record.h"
#include "tests/launcher/stored_strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Feeds stored settings to the reader and checks the names, values and count it gives back, then
// what it refuses. A bad setting is tried in two ways that must agree: the text check, which says
// what is wrong, and the parse of a record that contains it, which fails.
TEST(EnvConfig, SettingsAreSplitAtTheirFirstEquals)
{
    auto config = std::make_unique<EnvConfig>();
    std::vector<uint8_t> bytes =
        stored({u"NODE_DISABLE_COMPILE_CACHE=1", u"PATH={RUN_DIR}\\bin;x=y", u"EMPTY=", u"caf\u00e9=\u00e9t\u00e9"});
    ASSERT_TRUE(env_config_parse(bytes.data(), bytes.size(), config.get()));
    ASSERT_EQ(config->count, 4u);
    // A later equals sign belongs to the value, as in PATH, and {RUN_DIR} comes back unexpanded. A
    // value may be empty.
    const std::u16string expected[][2] = {{u"NODE_DISABLE_COMPILE_CACHE", u"1"},
                                          {u"PATH", u"{RUN_DIR}\\bin;x=y"},
                                          {u"EMPTY", u""},
                                          {u"caf\u00e9", u"\u00e9t\u00e9"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(std::wstring(env_config_name(config.get(), i)), wide(expected[i][0])) << i;
        EXPECT_EQ(std::wstring(env_config_value(config.get(), i)), wide(expected[i][1])) << i;
    }
}

TEST(EnvConfig, WhatThePackerNeverWritesIsRefused)
{
    struct Case {
        const char* what;
        std::u16string setting;
        const char* problem;  // in env_config_problem's text
    } cases[] = {
        {"no equals", u"NAME", "no '='"},
        {"an empty name", u"=C:", "empty name"},
        {"a control character", u"A=x\ty", "control character"},
        {"the launcher's own", u"molber_onefile_parent=1", "MOLBER_"},
        {"another variable", u"A={TEMP}", "brace"},
        {"a lone brace", u"A=x}", "brace"},
    };
    auto config = std::make_unique<EnvConfig>();
    for (const Case& c : cases) {
        const char* problem = env_config_problem(wide(c.setting).c_str());
        ASSERT_NE(problem, nullptr) << c.what;
        EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << c.what << ": " << problem;
        // The good setting comes first, so a count of 0 shows that one bad setting voids the whole
        // record, even what stood before it.
        std::vector<uint8_t> bytes = stored({u"GOOD=1", c.setting});
        EXPECT_FALSE(env_config_parse(bytes.data(), bytes.size(), config.get())) << c.what;
        EXPECT_EQ(config->count, 0u) << c.what;
    }
    // The reserved prefix includes the underscore, so MOLBERX is free, while molber_ above is
    // refused in lower case too.
    EXPECT_EQ(env_config_problem(L"MOLBERX=1"), nullptr);
    std::vector<uint8_t> odd = stored({u"A=1"});
    // One byte less leaves half a UTF-16 unit at the end.
    odd.pop_back();
    EXPECT_FALSE(env_config_parse(odd.data(), odd.size(), config.get()));
    // No bytes at all is a refusal, not an empty list of settings.
    EXPECT_FALSE(env_config_parse(nullptr, 0, config.get()));
}
