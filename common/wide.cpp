// The bounded wide-buffer rule.
#include "common/wide.h"

#include <stdlib.h>

size_t wide_length(const wchar_t* text)
{
    size_t n = 0;
    while (text[n] != 0)
        n++;
    return n;
}

static void wide_put(wchar_t* buffer, size_t capacity, size_t* end, wchar_t unit)
{
    if (*end + 1 >= capacity)
        abort();
    buffer[(*end)++] = unit;
    buffer[*end] = 0;
}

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

void wide_from_ascii(wchar_t* buffer, size_t capacity, const char* text)
{
    if (capacity == 0)
        abort();
    size_t end = 0;
    buffer[0] = 0;
    for (; *text != 0; text++) {
        unsigned char c = (unsigned char)*text;
        if (c > 0x7F)
            abort();
        wide_put(buffer, capacity, &end, (wchar_t)c);
    }
}
