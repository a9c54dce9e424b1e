// Reading a packed Linux executable where the commands read a Windows one:
// its launcher mark, its stored entry and run directory, and info.
#pragma once
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/host/host.h"

struct PackStoredRun;

// Whether the open file starts as an ELF image.
bool linux_input_is_elf(PackInput& input);
// The Linux counterparts of the launcher mark check and the stored run
// settings; each returns false, doing nothing, for a file that is no ELF
// image.
bool linux_mark_problem(PackInput& input, std::string& problem);
bool linux_read_stored_run(PackInput& input, PackStoredRun& stored);
// Why bytes that start as an ELF image cannot be the entry's kind; false
// for bytes of another format.
bool linux_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program, std::string& problem);
// molber-pack info for a Linux executable; false for any other file.
bool linux_info(const std::filesystem::path& exe);
