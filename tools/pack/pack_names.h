// Payload entry names: UTF-8 host text to UTF-16, the rules every name
// obeys, case folding for the duplicate test, and the order of entries.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

// The longest name the launcher's name buffer holds.
#define PACK_NAME_MAX_UNITS 1023

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF) to
// UTF-16 with surrogate pairs. False on invalid input.
bool pack_utf8_to_utf16(const std::string& utf8, std::u16string& utf16);
// The reverse, for messages; lone surrogates become U+FFFD.
std::string pack_utf16_to_utf8(const std::u16string& utf16);

// Why a payload name (levels separated by backslashes) is refused, or an
// empty string when it is fine.
std::string pack_name_problem(const std::u16string& name);

// Builds an entry's name from a destination (levels separated by / or \)
// and the host file names of the levels below it, and checks it; throws a
// PackError naming shown (the source as the user gave it) on a refusal.
std::u16string pack_entry_name(const std::string& dest, const std::vector<std::string>& host_levels,
                               const std::string& shown);

// Simple upper-case mapping of one BMP code unit; surrogates map to
// themselves. Two names that fold alike name the same file on Windows.
char16_t pack_fold_unit(char16_t unit);
std::u16string pack_fold_name(const std::u16string& name);
