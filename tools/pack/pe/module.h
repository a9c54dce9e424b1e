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
// The tables are read for PE32+ x86-64 and PE32 x86 images (a 32-bit
// program runs through WOW64), not for other machines.
std::string pe_read_module(const PeReadFn& read, uint64_t file_size, PeModule& module);

// The same without the export names: what listing a payload's DLLs needs.
std::string pe_read_imports_only(const PeReadFn& read, uint64_t file_size, PeModule& module);

// A span of a file: its offset and length.
struct PeRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};
// How far around each import directory its section's bytes are kept.
#define PE_IMPORT_WINDOW ((uint64_t)8 << 20)
// Where pe_read_imports_only reads besides the headers, from headers, the
// first min(file_size, PE_HEADER_LIMIT) bytes of a file of file_size bytes:
// the raw data of the sections that hold the import and delay-import
// directories (where linkers put the tables and the DLL names), at most
// PE_IMPORT_WINDOW bytes on either side of each directory. Empty when the
// headers cannot be read or the image's tables are not read.
std::vector<PeRange> pe_import_ranges(const uint8_t* headers, size_t size, uint64_t file_size);

// A read function over bytes in memory.
PeReadFn pe_memory_reader(const std::vector<uint8_t>& bytes);
