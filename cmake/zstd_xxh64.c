/* zstd's XXH64 for the Windows launcher's decoder, in place of zstd's
 * xxhash.c: the four functions the decoder and the cache key call, under
 * their names in zstd's namespace, made from zstd's own header. xxhash.c
 * would bring its whole family (XXH32, the state copies, the canonical
 * forms) into every stub: the PE linker keeps each function that carries
 * unwind data, used or not. */
#include <stddef.h>

#define XXH_PRIVATE_API
#include "common/xxhash.h"

XXH64_hash_t ZSTD_XXH64(const void* input, size_t length, XXH64_hash_t seed)
{
    return XXH64(input, length, seed);
}

XXH_errorcode ZSTD_XXH64_reset(XXH64_state_t* state, XXH64_hash_t seed)
{
    return XXH64_reset(state, seed);
}

XXH_errorcode ZSTD_XXH64_update(XXH64_state_t* state, const void* input, size_t length)
{
    return XXH64_update(state, input, length);
}

XXH64_hash_t ZSTD_XXH64_digest(const XXH64_state_t* state)
{
    return XXH64_digest(state);
}
