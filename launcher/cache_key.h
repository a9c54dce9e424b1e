// The cached mode's key, in both launchers: payload_key_text's value (XXH64
// with seed 0 over the payload, as 16 lower-case hex digits), computed with
// zstd's implementation of the same hash, which a stub carries with its
// decoder anyway: the portable one would add its own code to every packed
// executable, and reads slower.
#pragma once
#include <stddef.h>

#include "payload/payload_key.h"

void cache_key_text(const unsigned char* data, size_t size, char out[PAYLOAD_KEY_LENGTH + 1]);
