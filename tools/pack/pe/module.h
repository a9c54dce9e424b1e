// Reading what a DLL's own headers say about it: its kind (machine, PE32+,
// DLL), the names and ordinals it exports and the DLLs it imports, directly
// (with each function) and through delayed imports. Portable and working through a read function, so the
// bytes may come from a file or from a decoded payload, and anything may be
// fed to it: every offset and count is checked against the file.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/pack/pe/headers.h"

// Reads up to size bytes at offset into buffer; returns how many it read.
using PeReadFn = std::function<size_t(uint64_t offset, uint8_t* buffer, size_t size)>;

// A function imported from a DLL: by name, or by ordinal alone.
struct PeImportedFunction {
    std::string name;
    uint16_t ordinal = 0;
    bool by_ordinal = false;
};

// The functions of the import table taken from one DLL (every descriptor
// that names it, in table order).
struct PeImportedDll {
    std::string dll;
    std::vector<PeImportedFunction> functions;
};

struct PeModule {
    uint16_t machine = 0;
    uint16_t magic = 0;  // 0x20B for PE32+, 0x10B for PE32
    uint16_t characteristics = 0;
    // Import and delay-import DLL names, in table order, each once.
    std::vector<std::string> imports;
    // The import table's functions, per DLL (delayed imports not among them).
    std::vector<PeImportedDll> import_functions;
    // Every exported name, forwarded ones included.
    std::vector<std::string> exports;
    // The export address table: ordinal export_ordinal_base + i is exported
    // (as code, data or a forwarder) when export_addresses[i] is not zero.
    uint32_t export_ordinal_base = 0;
    std::vector<uint32_t> export_addresses;
};

// Whether module exports the function: a name among its names, an ordinal
// with an entry in its address table.
bool pe_exports_function(const PeModule& module, const PeImportedFunction& function);

#define PE_FILE_DLL 0x2000

// Reads the headers, export names and import names of a file of file_size
// bytes. Returns why it is not a PE image that can be read (a one-line
// reason, such as "is not a PE file (no MZ header)"), or an empty string.
// Tables of a 32-bit image are not read: it can never load here.
std::string pe_read_module(const PeReadFn& read, uint64_t file_size, PeModule& module);

// A read function over bytes in memory.
PeReadFn pe_memory_reader(const std::vector<uint8_t>& bytes);
