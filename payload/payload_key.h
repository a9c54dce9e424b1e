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
// A hash's value as the key's text.
void payload_key_format(uint64_t hash, char out[PAYLOAD_KEY_LENGTH + 1]);

// The same hash over bytes that come in pieces of any sizes, for a writer
// that streams the payload: start, add every piece in order, then end.
struct PayloadKeyStream {
    uint64_t lanes[4];
    uint64_t total;
    unsigned char pending[32];
    size_t pending_size;
};
void payload_key_stream_start(PayloadKeyStream* stream);
void payload_key_stream_add(PayloadKeyStream* stream, const unsigned char* data, size_t size);
uint64_t payload_key_stream_end(const PayloadKeyStream* stream);
