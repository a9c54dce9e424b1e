// Reading what a DLL's own headers say about it: its kind (machine, PE32+,
// DLL), the names it exports and the DLLs it imports, directly and through
// delayed imports. Portable and working through a read function, so the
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

struct PeModule {
    uint16_t machine = 0;
    uint16_t magic = 0;  // 0x20B for PE32+, 0x10B for PE32
    uint16_t characteristics = 0;
    // Import and delay-import DLL names, in table order, each once.
    std::vector<std::string> imports;
    std::vector<std::string> exports;
};

#define PE_FILE_DLL 0x2000

// Reads the headers, export names and import names of a file of file_size
// bytes. Returns why it is not a PE image that can be read (a one-line
// reason, such as "is not a PE file (no MZ header)"), or an empty string.
// Tables of a 32-bit image are not read: it can never load here.
std::string pe_read_module(const PeReadFn& read, uint64_t file_size, PeModule& module);

// A read function over bytes in memory.
PeReadFn pe_memory_reader(const std::vector<uint8_t>& bytes);
