// molber-pack's reading commands: list, verify and extract a packed
// executable's entries.
#pragma once
#include <filesystem>
#include <string>

// Each prints to stdout and throws a PackError on the first problem.
void pack_list(const std::filesystem::path& exe);
void pack_verify(const std::filesystem::path& exe);
// Writes the entries below dir (created when missing). The whole payload
// is checked before the first file is written.
void pack_extract(const std::filesystem::path& exe, const std::filesystem::path& dir, bool force);

// Why a payload name may not be written below a folder on any host, beyond
// the packer's own name rules: a forward slash, a level that Windows would
// change (trailing dot or space) or a device name. Empty when it is fine.
std::string pack_extract_name_problem(const std::u16string& name);
