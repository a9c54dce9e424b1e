// The environment operations on the Windows process environment.
#include "common/env.h"
#include "common/molber_windows.h"
#include "common/wide.h"

#include <stdlib.h>
#include <wchar.h>

wchar_t* env_get(const char* name)
{
    wchar_t wide_name[WIDE_ENV_NAME_CAPACITY];
    env_widen_name(wide_name, name);
    static wchar_t value[WIDE_ENV_VALUE_CAPACITY];
    DWORD n = GetEnvironmentVariableW(wide_name, value, WIDE_ENV_VALUE_CAPACITY);
    if (n == 0)
        return nullptr;
    // A larger result is the size the value would need: it cannot be held.
    if (n >= WIDE_ENV_VALUE_CAPACITY)
        abort();
    wchar_t* copy = _wcsdup(value);
    if (copy == nullptr)
        abort();
    return copy;
}

void env_set(const char* name, const wchar_t* value)
{
    wchar_t wide_name[WIDE_ENV_NAME_CAPACITY];
    env_widen_name(wide_name, name);
    SetEnvironmentVariableW(wide_name, value);
}

void env_unset(const char* name)
{
    wchar_t wide_name[WIDE_ENV_NAME_CAPACITY];
    env_widen_name(wide_name, name);
    SetEnvironmentVariableW(wide_name, nullptr);
}
