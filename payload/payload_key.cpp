// The payload's key: XXH64 over its bytes, written as hex.
#include "payload/payload_key.h"

#include <string.h>

// Hashes bytes with XXH64 under seed 0, in one call or piece by piece, and writes the 64-bit
// result as hex text. Input of 32 bytes or more runs through four lanes, one 32-byte stripe at a
// time, and the lanes are then merged; shorter input starts from PRIME5 instead. Both routes end
// in hash_finish, so the same bytes give the same hash however they are cut. A stream needs its
// start call first, then the pieces in order, then the end call.
static const uint64_t PRIME1 = 0x9E3779B185EBCA87ULL;
static const uint64_t PRIME2 = 0xC2B2AE3D27D4EB4FULL;
static const uint64_t PRIME3 = 0x165667B19E3779F9ULL;
static const uint64_t PRIME4 = 0x85EBCA77C2B2AE63ULL;
static const uint64_t PRIME5 = 0x27D4EB2F165667C5ULL;

// bits must lie in 1 to 63, since a shift by 64 is undefined; the callers pass constants from 1 to
// 31.
static uint64_t rotate_left(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// Little-endian whatever the host's order. Written out whole, the compiler
// makes each one load; a loop over the bytes stays a loop, even at -O2, and
// the hash then runs at an eighth of its speed.
static inline uint64_t read_le32(const unsigned char* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24;
}

static inline uint64_t read_le64(const unsigned char* p)
{
    return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24 |
           (uint64_t)p[4] << 32 | (uint64_t)p[5] << 40 | (uint64_t)p[6] << 48 | (uint64_t)p[7] << 56;
}

static uint64_t mix_round(uint64_t accumulator, uint64_t input)
{
    accumulator += input * PRIME2;
    return rotate_left(accumulator, 31) * PRIME1;
}

static uint64_t merge_round(uint64_t accumulator, uint64_t value)
{
    accumulator ^= mix_round(0, value);
    return accumulator * PRIME1 + PRIME4;
}

static void lanes_start(uint64_t lanes[4])
{
    lanes[0] = PRIME1 + PRIME2;
    lanes[1] = PRIME2;
    lanes[2] = 0;
    // Unsigned, so this wraps modulo 2^64 as the hash requires.
    lanes[3] = 0 - PRIME1;
}

// Every whole 32-byte stripe from *cursor on; *cursor then points past them.
static void lanes_add(uint64_t lanes[4], const unsigned char** cursor, const unsigned char* end)
{
    uint64_t v1 = lanes[0], v2 = lanes[1], v3 = lanes[2], v4 = lanes[3];
    const unsigned char* p = *cursor;
    // Comparing the distance left never forms a pointer beyond end. 70 bytes make two stripes and
    // leave 6 for the caller.
    for (; end - p >= 32; p += 32) {
        v1 = mix_round(v1, read_le64(p));
        v2 = mix_round(v2, read_le64(p + 8));
        v3 = mix_round(v3, read_le64(p + 16));
        v4 = mix_round(v4, read_le64(p + 24));
    }
    *cursor = p;
    lanes[0] = v1;
    lanes[1] = v2;
    lanes[2] = v3;
    lanes[3] = v4;
}

static uint64_t lanes_merge(const uint64_t lanes[4])
{
    uint64_t h = rotate_left(lanes[0], 1) + rotate_left(lanes[1], 7) + rotate_left(lanes[2], 12) +
                 rotate_left(lanes[3], 18);
    for (int i = 0; i < 4; i++)
        h = merge_round(h, lanes[i]);
    return h;
}

// The last bytes (fewer than a stripe) and the final mix.
static uint64_t hash_finish(uint64_t h, uint64_t total, const unsigned char* p, const unsigned char* end)
{
    // The length of the whole input, not just of the tail left here.
    h += total;
    // The tail goes in steps of 8, then 4, then single bytes: 15 bytes take one step of 8, one of
    // 4 and three of 1.
    for (; end - p >= 8; p += 8) {
        h ^= mix_round(0, read_le64(p));
        h = rotate_left(h, 27) * PRIME1 + PRIME4;
    }
    if (end - p >= 4) {
        h ^= read_le32(p) * PRIME1;
        h = rotate_left(h, 23) * PRIME2 + PRIME3;
        p += 4;
    }
    for (; p < end; p++) {
        h ^= *p * PRIME5;
        h = rotate_left(h, 11) * PRIME1;
    }
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    h *= PRIME3;
    return h ^ (h >> 32);
}

uint64_t payload_key_hash(const unsigned char* data, size_t size)
{
    const unsigned char* p = data;
    const unsigned char* end = data + size;
    uint64_t h = PRIME5;
    if (size >= 32) {
        uint64_t lanes[4];
        lanes_start(lanes);
        lanes_add(lanes, &p, end);
        h = lanes_merge(lanes);
    }
    return hash_finish(h, (uint64_t)size, p, end);
}

void payload_key_format(uint64_t hash, char out[PAYLOAD_KEY_LENGTH + 1])
{
    static const char digits[] = "0123456789abcdef";
    // Filled from the last digit back, so leading zeros stay: 0x1a gives fourteen zeros and then
    // "1a".
    for (int i = PAYLOAD_KEY_LENGTH - 1; i >= 0; i--, hash >>= 4)
        out[i] = digits[hash & 15];
    out[PAYLOAD_KEY_LENGTH] = 0;
}

void payload_key_text(const unsigned char* data, size_t size, char out[PAYLOAD_KEY_LENGTH + 1])
{
    payload_key_format(payload_key_hash(data, size), out);
}

void payload_key_stream_start(PayloadKeyStream* stream)
{
    lanes_start(stream->lanes);
    stream->total = 0;
    stream->pending_size = 0;
}

void payload_key_stream_add(PayloadKeyStream* stream, const unsigned char* data, size_t size)
{
    const unsigned char* end = data + size;
    stream->total += size;
    // Between calls pending holds fewer than 32 bytes. With 20 pending, a piece of 50 gives 12 to
    // complete that stripe; of the other 38, one stripe is hashed in place and 6 become pending.
    if (stream->pending_size > 0) {
        size_t take = sizeof stream->pending - stream->pending_size;
        if (take > size)
            take = size;
        memcpy(stream->pending + stream->pending_size, data, take);
        stream->pending_size += take;
        data += take;
        if (stream->pending_size < sizeof stream->pending)
            return;
        const unsigned char* stripe = stream->pending;
        lanes_add(stream->lanes, &stripe, stream->pending + sizeof stream->pending);
        stream->pending_size = 0;
    }
    lanes_add(stream->lanes, &data, end);
    memcpy(stream->pending, data, (size_t)(end - data));
    stream->pending_size = (size_t)(end - data);
}

uint64_t payload_key_stream_end(const PayloadKeyStream* stream)
{
    // The total decides, not pending_size: after exactly 32 bytes nothing is pending, yet the
    // lanes hold the input.
    uint64_t h = stream->total >= 32 ? lanes_merge(stream->lanes) : PRIME5;
    return hash_finish(h, stream->total, stream->pending, stream->pending + stream->pending_size);
}
