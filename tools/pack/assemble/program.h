// The program entry: a prebuilt .exe packed as entry 1 and started as it is
// by the launcher, and its checks.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/spec.h"
#include "tools/pack/host/host.h"

struct PackProgram {
    PackSpec spec;          // --exe SRC[=DEST]
    bool windowed = false;  // its subsystem is the GUI one
    PackFileId id;          // the file that was checked, which packing must find again
    PackEntryResources resources;  // its own icon and version record
};

// Opens the program of --exe SRC[=DEST] once and checks it: a PE32+ x86-64
// executable (not a DLL) whose name (DEST's, or its own) ends in .exe.
// Throws a PackError with the reasons; with check false, prints the
// program's problems as a warning instead.
PackProgram pack_program_prepare(const PackSpec& spec, bool check);

// Why the bytes of entry 1 cannot be the stored entry's kind: for a
// program, not a PE32+ x86-64 executable; for a library, not a PE32+
// x86-64 DLL. Empty when they fit.
std::string pack_entry_kind_problem(const std::vector<uint8_t>& bytes, bool program);
