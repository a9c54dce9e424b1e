// Expansion of path templates: literal text and {NAME} references.
// Portable: the platform calls go through template_platform.h.
#pragma once
#include <stddef.h>

// The launcher's per-run target directory.
#define TARGET_DIR_SPEC L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

// Expands template into output (capacity elements, terminator included).
// False when the template cannot be expanded; some failures abort instead.
bool expand_runtime_spec(wchar_t* output, const wchar_t* template_text, size_t capacity);
