// The cached mode's key from zstd's XXH64.
#include "launcher/cache_key.h"

#include <stdint.h>

// zstd's own XXH64, built into its decoder under zstd's names.
#define XXH_NAMESPACE ZSTD_
#include "common/xxhash.h"

void cache_key_text(const unsigned char* data, size_t size, char out[PAYLOAD_KEY_LENGTH + 1])
{
    static const char digits[] = "0123456789abcdef";
    uint64_t h = XXH64(data, size, 0);
    for (int i = PAYLOAD_KEY_LENGTH - 1; i >= 0; i--, h >>= 4)
        out[i] = digits[h & 15];
    out[PAYLOAD_KEY_LENGTH] = 0;
}
