// The key of a payload: the first 16 hex digits of a 64-bit hash of its
// bytes, so that another payload gets another cache directory. Portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { PAYLOAD_KEY_LENGTH = 16 };

// The 64-bit hash (XXH64 with seed 0) of size bytes at data.
uint64_t payload_key_hash(const unsigned char* data, size_t size);
// The key as lower-case hex: PAYLOAD_KEY_LENGTH characters and a zero.
void payload_key_text(const unsigned char* data, size_t size, char out[PAYLOAD_KEY_LENGTH + 1]);
