// The program entry: a prebuilt .exe packed as entry 1 and started as it is
// by the launcher, its checks, its fixed arguments, and the configuration
// that the image stores for it (which images of a library entry never
// carry).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/pack/pe/resources.h"

struct PackProgram {
    std::string source;  // the host file, as --exe names it
    std::string spec;    // --exe's whole argument, for pack_add_program
    bool windowed = false;  // its subsystem is the GUI one
    std::vector<std::u16string> args;
};

// Reads --exe SRC[=DEST] and the --arg texts, and checks them: the program
// is a PE32+ x86-64 executable (not a DLL) whose name (DEST's, or its own)
// ends in .exe, and each fixed argument is UTF-8 with no brace outside
// {RUN_DIR}. Throws a PackError with the reasons; with check false, prints
// the program's problems as a warning instead.
PackProgram pack_program_prepare(const std::string& spec, const std::vector<std::string>& args, bool check);

// The stored configuration's bytes: UTF-16LE strings with a zero unit after
// each, the kind first, then the fixed arguments.
std::vector<uint8_t> pack_program_config(const std::vector<std::u16string>& args);

// What a packed executable's resources say of its entry.
struct PackStoredEntry {
    bool program = false;
    std::vector<std::u16string> args;
};
// Throws a PackError naming shown when the stored configuration is damaged.
PackStoredEntry pack_stored_entry(const std::vector<ResEntry>& tree, const std::string& shown);

// Why the bytes of entry 1 cannot be the stored entry's kind: for a
// program, not a PE32+ x86-64 executable; for a library, not a PE32+
// x86-64 DLL. Empty when they fit.
std::string pack_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program);
