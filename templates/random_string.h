// The run's random string: a seed from the counter, the process id and a
// stack address, eight xorshift32 bytes, 11 characters of base64url.
#pragma once
#include <stdint.h>

enum { RANDOM_STRING_LENGTH = 11 };

uint32_t random_seed(uint32_t process_id, uint64_t counter, uint64_t address);
// out holds RANDOM_STRING_LENGTH + 1 units. A seed of 0 counts as 1.
void random_string_from_seed(uint32_t seed, wchar_t* out);
