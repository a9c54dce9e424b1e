// The shape of a run directory's name. Only ASCII is compared, unit by
// unit, so nothing here depends on the width of wchar_t.
#include "launcher/sweep_name.h"

#include <wchar.h>

static const wchar_t name_variables[] = L"{PID}_{TIME_US}_{RANDOM}";

enum { TIME_US_DIGITS = 6, RANDOM_LENGTH = 11, PID_MAX_DIGITS = 10 };

static bool is_digit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

static bool is_base64url(wchar_t c)
{
    return is_digit(c) || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'-' || c == L'_';
}

// Plain text that names one directory and matches only itself in a
// listing's pattern.
static bool is_literal_name_unit(wchar_t c)
{
    return c > 0x1F && wcschr(L"{}\\/:*?\"<>|", c) == nullptr;
}

static wchar_t ascii_upper(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? (wchar_t)(c - L'a' + L'A') : c;
}

// Template variables are named in any case: only A to Z fold.
static bool same_ignoring_ascii_case(const wchar_t* a, const wchar_t* b)
{
    for (; *a != 0 && *b != 0; a++, b++) {
        if (ascii_upper(*a) != ascii_upper(*b))
            return false;
    }
    return *a == *b;
}

bool sweep_name_prefix(const wchar_t* spec, wchar_t* prefix, size_t capacity)
{
    const wchar_t* last = wcsrchr(spec, L'\\');
    const wchar_t* component = last == nullptr ? spec : last + 1;
    size_t length = wcslen(component);
    size_t tail = wcslen(name_variables);
    if (length <= tail || !same_ignoring_ascii_case(component + length - tail, name_variables))
        return false;
    size_t prefix_length = length - tail;
    if (prefix_length + 1 > capacity)
        return false;
    for (size_t i = 0; i < prefix_length; i++) {
        if (!is_literal_name_unit(component[i]))
            return false;
        prefix[i] = component[i];
    }
    prefix[prefix_length] = 0;
    return true;
}

static bool read_process_id(const wchar_t** cursor, uint32_t* pid)
{
    const wchar_t* p = *cursor;
    // "%ld" writes no leading zero, and no process has id 0.
    if (!is_digit(*p) || *p == L'0')
        return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (; is_digit(*p); p++, digits++) {
        if (digits == PID_MAX_DIGITS)
            return false;
        value = value * 10 + (uint64_t)(*p - L'0');
    }
    if (value > UINT32_MAX)
        return false;
    *pid = (uint32_t)value;
    *cursor = p;
    return true;
}

static bool read_run(const wchar_t** cursor, size_t count, bool (*accepts)(wchar_t))
{
    for (size_t i = 0; i < count; i++) {
        if (!accepts((*cursor)[i]))
            return false;
    }
    *cursor += count;
    return true;
}

bool sweep_name_matches(const wchar_t* prefix, const wchar_t* name, uint32_t* pid)
{
    size_t prefix_length = wcslen(prefix);
    if (prefix_length == 0 || wcsncmp(name, prefix, prefix_length) != 0)
        return false;
    const wchar_t* p = name + prefix_length;
    uint32_t id = 0;
    if (!read_process_id(&p, &id) || *p++ != L'_')
        return false;
    if (!read_run(&p, TIME_US_DIGITS, is_digit) || *p++ != L'_')
        return false;
    if (!read_run(&p, RANDOM_LENGTH, is_base64url) || *p != 0)
        return false;
    *pid = id;
    return true;
}
