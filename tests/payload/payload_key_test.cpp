// The payload's key: the hash's published values, and the key's text.
#include "payload/payload_key.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

TEST(PayloadKey, TheHashGivesThePublishedValues)
{
    struct Case {
        std::string data;
        uint64_t hash;
    } cases[] = {
        {"", 0xEF46DB3751D8E999ULL},
        {"a", 0xD24EC4F1A98C6E5BULL},
        {"abc", 0x44BC2CF5AD770999ULL},
        // Past one 32-byte stripe, with 8-, 4- and 1-byte tails.
        {"Molber cache key test string that is longer than thirty-two bytes!", 0x4FFB7C6A8AFDD664ULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(payload_key_hash((const unsigned char*)c.data.data(), c.data.size()), c.hash) << c.data;
}

TEST(PayloadKey, TheTextIsSixteenLowerHexDigitsAndFollowsEveryByte)
{
    char key[PAYLOAD_KEY_LENGTH + 1];
    payload_key_text((const unsigned char*)"abc", 3, key);
    EXPECT_STREQ(key, "44bc2cf5ad770999");
    std::string payload(100000, 'x');
    char before[PAYLOAD_KEY_LENGTH + 1];
    payload_key_text((const unsigned char*)payload.data(), payload.size(), before);
    for (size_t at : {(size_t)0, (size_t)31, (size_t)50000, payload.size() - 1}) {
        std::string changed = payload;
        changed[at] = 'y';
        payload_key_text((const unsigned char*)changed.data(), changed.size(), key);
        EXPECT_STRNE(key, before) << "a change at " << at;
    }
}

}  // namespace
