// Fixed-capacity wide buffers: every copy and append checks the room first
// and aborts rather than cut text short. Portable: one wchar_t element holds
// one UTF-16 code unit, whatever sizeof(wchar_t) is.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Capacities count the terminating zero.
enum {
    WIDE_PATH_CAPACITY = 4096,
    WIDE_EXE_PATH_CAPACITY = 4097,
    // The other process's executable path: any path we may run from.
    WIDE_CANDIDATE_PATH_CAPACITY = WIDE_EXE_PATH_CAPACITY,
    WIDE_NAME_CAPACITY = 1024,
    WIDE_COMMAND_LINE_CAPACITY = 32768,
    WIDE_ENV_VALUE_CAPACITY = 32768,
    WIDE_PID_TEXT_CAPACITY = 128,
    WIDE_ENV_NAME_CAPACITY = 40,
};

size_t wide_length(const wchar_t* text);
void wide_copy(wchar_t* buffer, size_t capacity, const wchar_t* text);
void wide_append(wchar_t* buffer, size_t capacity, const wchar_t* text);
void wide_append_unit(wchar_t* buffer, size_t capacity, wchar_t unit);
// value in decimal, with leading zeros to at least min_digits digits.
void wide_append_decimal(wchar_t* buffer, size_t capacity, uint64_t value, unsigned min_digits);
// Widens ASCII text; any byte above 0x7F aborts.
void wide_from_ascii(wchar_t* buffer, size_t capacity, const char* text);

// UTF-8 of UTF-16 text into capacity bytes, terminator included; a lone
// surrogate becomes U+FFFD. Text that does not fit aborts. Three bytes per
// unit always suffice.
void wide_to_utf8(char* out, size_t capacity, const wchar_t* text);
