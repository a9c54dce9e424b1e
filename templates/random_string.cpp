// The run's random string: xorshift32 bytes from a mixed seed, in base64url.
#include "templates/random_string.h"

static const char random_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint32_t random_seed(uint32_t process_id, uint64_t counter, uint64_t address)
{
    uint32_t seed = process_id ^ (uint32_t)counter ^ (uint32_t)(counter >> 32) ^ (uint32_t)address
        ^ (uint32_t)(address >> 32);
    return seed == 0 ? 1 : seed;
}

static uint32_t random_xorshift32(uint32_t s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

static wchar_t random_char(unsigned value)
{
    return (wchar_t)random_alphabet[value & 63];
}

void random_string_from_seed(uint32_t seed, wchar_t* out)
{
    // xorshift32 never leaves 0, so a zero seed would give eight zero bytes.
    uint32_t s = seed == 0 ? 1 : seed;
    unsigned char b[8];
    for (int k = 0; k < 8; k++) {
        s = random_xorshift32(s);
        b[k] = (unsigned char)s;
    }
    // 64 bits make ten 6-bit groups and a last 4-bit group padded with two zero bits.
    int n = 0;
    for (int i = 0; i < 6; i += 3) {
        out[n++] = random_char(b[i] >> 2);
        out[n++] = random_char((b[i] & 3) << 4 | b[i + 1] >> 4);
        out[n++] = random_char((b[i + 1] & 15) << 2 | b[i + 2] >> 6);
        out[n++] = random_char(b[i + 2]);
    }
    out[n++] = random_char(b[6] >> 2);
    out[n++] = random_char((b[6] & 3) << 4 | b[7] >> 4);
    out[n++] = random_char((b[7] & 15) << 2);
    out[n] = 0;
}
