// The cached mode's key on Linux: payload_key_text's value (XXH64 with seed
// 0 over the payload, as 16 lower-case hex digits), computed with zstd's
// implementation of the same hash, linked in with its decoder, which reads
// about ten times as fast: every warm run hashes the whole payload.
#pragma once
#include <stddef.h>

#include "payload/payload_key.h"

void linux_payload_key_text(const unsigned char* data, size_t size, char out[PAYLOAD_KEY_LENGTH + 1]);
