// The launcher's own formatting of message texts and numbers, with the
// contract of snprintf for the conversions it takes: the C runtime's
// formatter (with its floating-point code) is a fifth of the stub.
// Portable.
#pragma once
#include <stdarg.h>
#include <stddef.h>

// Conversions: %s %c %d %i %u %x %X and %%, with the length modifiers hh,
// h, l, ll, z and j, a '0' or '-' flag, a field width and, for %s, a
// precision (digits or '*' for both). At most capacity - 1 bytes and a
// terminating zero are written (nothing when capacity is 0); the return is
// the length the whole text has, as snprintf's, so that a result of
// capacity or more says the text was cut. A conversion outside these is
// copied as it stands.
int text_vformat(char* out, size_t capacity, const char* format, va_list args);
int text_format(char* out, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
