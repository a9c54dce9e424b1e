// The process environment, reached by ASCII names of at most 39 characters.
#pragma once

// Widens an environment variable's name into a buffer of 40; a longer name
// or a character that is not ASCII aborts.
void env_widen_name(wchar_t* out, const char* name);

// An unset or empty variable gives nullptr; otherwise a heap copy that the
// caller owns (the launcher never frees it).
wchar_t* env_get(const char* name);
void env_set(const char* name, const wchar_t* value);
void env_unset(const char* name);
