// The payload's key: the hash's published values, the key's text, and the
// same hash over bytes that come in pieces.
#include "payload/payload_key.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The packer hashes the payload as it streams out, in pieces whose sizes
// the compressor decides: any cut must give the one-shot value, the cuts
// inside a stripe and at its edges above all.
TEST(PayloadKey, TheStreamedHashIsTheOneShotHashWhereverThePiecesEnd)
{
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += (char)(i * 131 + (i >> 3));
    const struct {
        size_t size;
        std::vector<size_t> pieces;  // repeated until the bytes run out
    } cases[] = {
        {0, {1}},          {5, {1}},       {31, {7}},       {32, {32}},     {33, {1, 32}},
        {64, {31, 2, 31}}, {100, {3}},     {1000, {1000}},  {1000, {33}},   {1000, {31, 1, 64, 5}},
    };
    for (const auto& c : cases) {
        PayloadKeyStream stream;
        payload_key_stream_start(&stream);
        size_t at = 0;
        for (size_t i = 0; at < c.size; i++) {
            size_t n = std::min(c.pieces[i % c.pieces.size()], c.size - at);
            payload_key_stream_add(&stream, (const unsigned char*)data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(payload_key_stream_end(&stream), payload_key_hash((const unsigned char*)data.data(), c.size))
            << c.size << " bytes in pieces from " << c.pieces[0];
    }
}

}  // namespace
