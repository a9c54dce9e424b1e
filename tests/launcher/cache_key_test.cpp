// Both launchers' key (this file is built into the Windows tests and into
// the Linux ones, each against its own decoder) is the portable core's: the
// same text for the same bytes, at every length the hash treats apart (below one stripe of 32,
// whole stripes, the 8- and 4-byte tails, the single bytes).
#include "launcher/cache_key.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CacheKey, MatchesThePortableKey)
{
    for (size_t size : {0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 100, 4096 + 13, (1 << 20) + 7}) {
        std::vector<unsigned char> data(size);
        for (size_t i = 0; i < size; i++)
            data[i] = (unsigned char)(i * 131 + (i >> 7) * 17 + 5);
        char portable[PAYLOAD_KEY_LENGTH + 1];
        char launcher_key[PAYLOAD_KEY_LENGTH + 1];
        payload_key_text(data.data(), data.size(), portable);
        cache_key_text(data.data(), data.size(), launcher_key);
        EXPECT_STREQ(launcher_key, portable) << "size " << size;
    }
}
