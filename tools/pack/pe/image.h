// Reading a launcher stub's PE32+ headers and placing the payload section
// after its last section. Portable and working on bytes only: the caller
// reads and writes the file, so this code can be fed anything.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/pack/pe/headers.h"

// The headers are expected within this many bytes at the start of a stub.
#define PE_HEADER_LIMIT (1u << 20)
// The section in front of the payload that holds the packed executable's
// own resource tree (icon, version record, manifest, run directory).
#define PE_RESOURCE_SECTION_NAME ".molres"

// What the packer needs to know of a stub, checked against its bounds.
struct PeStub {
    std::vector<uint8_t> headers;  // the first size_of_headers bytes
    uint64_t file_size = 0;
    uint32_t optional_offset = 0;
    uint32_t section_table_offset = 0;
    uint32_t size_of_headers = 0;
    uint32_t file_alignment = 0;
    uint32_t section_alignment = 0;
    std::vector<PeSection> sections;
    // Whether the last section is an earlier payload, to be replaced.
    bool has_payload = false;
    // Whether an earlier resource section comes last, or right before the
    // payload: replaced as well.
    bool has_resources = false;
    uint32_t rva_count = 0;  // data directories in the optional header
    // The stub's own resource section (an index into sections), when only
    // its base relocations follow it: a new resource tree then takes its
    // place, the relocations move behind it, and no dead copy of the old
    // tree stays in the file. -1 otherwise.
    int own_resources = -1;
    // Where the relocations move when the resources are rewritten in place.
    uint32_t relocation_offset = 0;
    uint32_t relocation_address = 0;
    // The stub's bytes [0, copy_size) stay; with resource_size above 0 the
    // new resource section follows at resource_offset and maps at
    // resource_address; the payload follows at payload_offset (zero bytes
    // between) and maps at payload_address.
    uint64_t copy_size = 0;
    uint32_t resource_size = 0;
    uint32_t resource_offset = 0;
    uint32_t resource_address = 0;
    uint32_t payload_offset = 0;
    uint32_t payload_address = 0;
    // An unstripped stub's COFF symbol and string table, right after the
    // last section's data up to the end of the file. It moves behind the
    // payload. symbol_size is set by pe_check_symbols.
    uint32_t symbol_offset = 0;
    uint64_t string_table_offset = 0;
    uint64_t symbol_size = 0;
};

// Reads the headers from prefix, the first bytes of a file of file_size
// bytes (at least min(file_size, PE_HEADER_LIMIT) of them). Returns why the
// stub cannot take a payload section, or an empty string.
std::string pe_read_stub(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, PeStub& stub);

// Plans a resource section of resource_size bytes (0: none) in front of the
// payload: in the place of the stub's own (own_resources), or as a section
// of its own. Returns why it does not fit, or an empty string.
std::string pe_plan_resources(PeStub& stub, uint32_t resource_size);

// With a symbol table: checks that the string table, whose 4-byte length
// the caller read at string_table_offset, ends the file.
std::string pe_check_symbols(PeStub& stub, uint32_t string_table_size);

// The stub's headers with the payload section of payload_size bytes (and
// the planned resource section, which the resource directory then names) in
// place and the counts and sizes updated; the checksum field is zero.
// Returns an empty string, or why the payload does not fit.
std::string pe_payload_headers(const PeStub& stub, uint64_t payload_size, std::vector<uint8_t>& headers);
// Where the payload section's raw data ends; the symbol table follows.
uint64_t pe_payload_end(const PeStub& stub, uint64_t payload_size);

// The optional header's CheckSum: 16-bit words summed with the carries
// folded back in, the field itself taken as zero, plus the file's length.
struct PeChecksum {
    uint64_t offset = 0;  // bytes seen so far
    uint64_t field_offset = 0;
    uint32_t sum = 0;
    int pending = -1;  // the low byte of a word split between two pieces
};
PeChecksum pe_checksum_start(const PeStub& stub);
void pe_checksum_update(PeChecksum& checksum, const uint8_t* data, size_t size);
void pe_checksum_zeros(PeChecksum& checksum, uint64_t count);
// Adds region, summed from offset 0, to checksum, which took the same bytes
// as zeros: how headers written last join the sum of a file written once.
void pe_checksum_merge(PeChecksum& checksum, const PeChecksum& region);
// The sum of size bytes that lie at offset in the file, to merge into a
// checksum that took zeros there: how bytes known only after the rest was
// written (the payload's key) join it.
PeChecksum pe_checksum_region(const PeStub& stub, uint64_t offset, const uint8_t* data, size_t size);
uint32_t pe_checksum_finish(const PeChecksum& checksum);
void pe_store_checksum(const PeStub& stub, std::vector<uint8_t>& headers, uint32_t checksum);
uint64_t pe_checksum_field_offset(const PeStub& stub);

// The optional header's Subsystem field: which of the two launchers a stub
// or a packed executable is. -1 when prefix holds no PE32+ optional header.
#define PE_SUBSYSTEM_WINDOWS_GUI 2
#define PE_SUBSYSTEM_WINDOWS_CUI 3
int pe_subsystem(const uint8_t* prefix, size_t prefix_size);
// "windowed", "console", or what else the field holds.
std::string pe_launcher_kind(int subsystem);
