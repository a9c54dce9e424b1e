// The names that the sweep may take for run directories of ended runs: the
// template's last component, prefix + {PID} + "_" + {TIME_US} + "_" +
// {RANDOM}, filled in. Portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { SWEEP_PREFIX_CAPACITY = 128 };

// The literal prefix of spec's last component when that component has
// exactly the shape above; false (nothing may be swept) otherwise.
bool sweep_name_prefix(const wchar_t* spec, wchar_t* prefix, size_t capacity);
// True when name is prefix, a decimal process id, "_", six digits, "_" and
// eleven base64url characters, and nothing else; the id goes to pid.
bool sweep_name_matches(const wchar_t* prefix, const wchar_t* name, uint32_t* pid);
