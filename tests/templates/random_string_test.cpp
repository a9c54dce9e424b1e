// The random string: the seed, the generator's bytes and their encoding.
#include "templates/random_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A character's position is its 6-bit value: A is 0, - is 62 and _ is 63.
static const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static std::wstring string_of_seed(uint32_t seed)
{
    wchar_t out[RANDOM_STRING_LENGTH + 1];
    random_string_from_seed(seed, out);
    return out;
}

// Decodes base64url without padding, independently of the encoder.
static std::vector<unsigned> decode(const std::wstring& text)
{
    std::vector<unsigned> bytes;
    unsigned bits = 0, count = 0;
    for (wchar_t c : text) {
        size_t v = alphabet.find(c);
        EXPECT_NE(v, std::wstring::npos);
        // Bits already given out stay in the upper part and shift away; only the lowest count bits
        // are still to be used. Eleven characters carry 66 bits, which make 8 bytes and leave 2.
        bits = bits << 6 | (unsigned)v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(bits >> count & 0xFF);
        }
    }
    EXPECT_EQ(bits & ((1u << count) - 1), 0u) << "padding bits must be zero";
    return bytes;
}

TEST(RandomString, SeedOneGivesTheKnownBytesAndText)
{
    std::wstring text = string_of_seed(1);
    EXPECT_EQ(text, L"IQHFT9HQGrI");
    EXPECT_EQ(decode(text), (std::vector<unsigned>{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}));
}

TEST(RandomString, SeedZeroCountsAsOne)
{
    EXPECT_EQ(string_of_seed(0), L"IQHFT9HQGrI");
    EXPECT_EQ(random_seed(0, 0, 0), 1u);
    // Parts that cancel out also give 1.
    EXPECT_EQ(random_seed(0x12345678, 0x12345678ull << 32, 0), 1u);
}

TEST(RandomString, SeedMixesEveryHalf)
{
    // Each half has its own nonzero pattern, so leaving any single one out changes the xor.
    uint32_t p = 0x11111111, q_lo = 0x33333333, q_hi = 0x22222222, a_lo = 0x55555555, a_hi = 0x44444444;
    uint64_t q = (uint64_t)q_hi << 32 | q_lo;
    uint64_t a = (uint64_t)a_hi << 32 | a_lo;
    EXPECT_EQ(random_seed(p, q, a), p ^ q_lo ^ q_hi ^ a_lo ^ a_hi);
    EXPECT_EQ(random_seed(7, 0, 0), 7u);
    EXPECT_EQ(random_seed(0, 0, 0x0000000900000000ull), 9u);
}

TEST(RandomString, EveryStringIsElevenCharactersOfTheAlphabetEndingInAMultipleOfFour)
{
    // The last character holds 4 bits of data and 2 zero bits, so its value is a multiple of four:
    // A is 0, E is 4, and so on up to 8, which is 60.
    const std::wstring last_allowed = L"AEIMQUYcgkosw048";
    uint32_t seed = 0x9E3779B9;
    for (int i = 0; i < 20000; i++) {
        // A fixed sequence that wraps at 32 bits, so a failing seed comes up again in every run.
        seed = seed * 1664525u + 1013904223u;
        std::wstring text = string_of_seed(seed);
        ASSERT_EQ(text.size(), (size_t)RANDOM_STRING_LENGTH) << "seed " << seed;
        ASSERT_EQ(text.find_first_not_of(alphabet), std::wstring::npos) << "seed " << seed;
        ASSERT_NE(last_allowed.find(text.back()), std::wstring::npos) << "seed " << seed;
    }
}

TEST(RandomString, DifferentSeedsGiveDifferentStrings)
{
    EXPECT_NE(string_of_seed(1), string_of_seed(2));
    EXPECT_NE(string_of_seed(2), string_of_seed(0x80000000u));
}
