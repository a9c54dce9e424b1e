// The bounded wide-buffer rule.
#include "common/wide.h"

#include <stdint.h>
#include <stdlib.h>

size_t wide_length(const wchar_t* text)
{
    size_t n = 0;
    while (text[n] != 0)
        n++;
    return n;
}

// *end is the index of the current terminator, and the buffer is terminated again after each unit.
// With capacity 4, a unit at index 2 still fits (3 < 4) with its zero at 3; one more aborts.
static void wide_put(wchar_t* buffer, size_t capacity, size_t* end, wchar_t unit)
{
    if (*end + 1 >= capacity)
        abort();
    buffer[(*end)++] = unit;
    buffer[*end] = 0;
}

// buffer must already hold terminated text, since the end is found by scanning it. text must not
// point into buffer: the first unit overwrites the zero the loop is looking for.
void wide_append(wchar_t* buffer, size_t capacity, const wchar_t* text)
{
    if (capacity == 0)
        abort();
    size_t end = wide_length(buffer);
    for (; *text != 0; text++)
        wide_put(buffer, capacity, &end, *text);
}

void wide_copy(wchar_t* buffer, size_t capacity, const wchar_t* text)
{
    // Must come before the store below, which needs room for one element.
    if (capacity == 0)
        abort();
    buffer[0] = 0;
    wide_append(buffer, capacity, text);
}

void wide_append_unit(wchar_t* buffer, size_t capacity, wchar_t unit)
{
    if (capacity == 0)
        abort();
    size_t end = wide_length(buffer);
    wide_put(buffer, capacity, &end, unit);
}

void wide_append_decimal(wchar_t* buffer, size_t capacity, uint64_t value, unsigned min_digits)
{
    // The largest 64-bit value has 20 digits, so padding stops at 20 whatever min_digits asks.
    wchar_t digits[21];
    unsigned count = 0;
    // Digits come out lowest first, and the loop below writes them back in reverse: 7 with
    // min_digits 3 is stored as 7, 0, 0 and appended as 007. Testing at the end gives 0 its one
    // digit.
    do {
        digits[count++] = (wchar_t)(L'0' + value % 10);
        value /= 10;
    } while (value != 0 || (count < min_digits && count < 20));
    while (count > 0)
        wide_append_unit(buffer, capacity, digits[--count]);
}

void wide_from_ascii(wchar_t* buffer, size_t capacity, const char* text)
{
    if (capacity == 0)
        abort();
    size_t end = 0;
    buffer[0] = 0;
    for (; *text != 0; text++) {
        // Where char is signed, a byte such as 0xE9 would be negative and slip past the check
        // below.
        unsigned char c = (unsigned char)*text;
        if (c > 0x7F)
            abort();
        wide_put(buffer, capacity, &end, (wchar_t)c);
    }
}

static void wide_put_byte(char* out, size_t capacity, size_t* end, unsigned value)
{
    if (*end + 1 >= capacity)
        abort();
    out[(*end)++] = (char)value;
    out[*end] = 0;
}

// The lead byte carries the top bits and the length, each later byte six more bits: 0x20AC becomes
// E2 82 AC.
static void wide_put_code_point(char* out, size_t capacity, size_t* end, uint32_t c)
{
    if (c < 0x80) {
        wide_put_byte(out, capacity, end, c);
    } else if (c < 0x800) {
        wide_put_byte(out, capacity, end, 0xC0 | c >> 6);
        wide_put_byte(out, capacity, end, 0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        wide_put_byte(out, capacity, end, 0xE0 | c >> 12);
        wide_put_byte(out, capacity, end, 0x80 | (c >> 6 & 0x3F));
        wide_put_byte(out, capacity, end, 0x80 | (c & 0x3F));
    } else {
        wide_put_byte(out, capacity, end, 0xF0 | c >> 18);
        wide_put_byte(out, capacity, end, 0x80 | (c >> 12 & 0x3F));
        wide_put_byte(out, capacity, end, 0x80 | (c >> 6 & 0x3F));
        wide_put_byte(out, capacity, end, 0x80 | (c & 0x3F));
    }
}

void wide_to_utf8(char* out, size_t capacity, const wchar_t* text)
{
    if (capacity == 0)
        abort();
    size_t end = 0;
    out[0] = 0;
    for (size_t i = 0; text[i] != 0; i++) {
        // One UTF-16 unit per element, whatever the width of wchar_t.
        uint32_t unit = (uint32_t)text[i] & 0xFFFF;
        // In bounds because text[i] is not zero: at worst this is the terminator, which is no low
        // surrogate.
        uint32_t next = (uint32_t)text[i + 1] & 0xFFFF;
        if (unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ skips the
            // low half just used.
            wide_put_code_point(out, capacity, &end, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            i++;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            wide_put_code_point(out, capacity, &end, 0xFFFD);
        } else {
            wide_put_code_point(out, capacity, &end, unit);
        }
    }
}
