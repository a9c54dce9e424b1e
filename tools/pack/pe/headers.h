// The one reader of a PE image's headers: the DOS header's pointer, the
// signature, the COFF file header, the optional header's magic and the
// section table's entries, with the field offsets every PE reader uses.
// Each caller then checks what it needs of the rest against its own bounds.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>


// Offsets of the fields used, after the PE format's own layout: in the DOS
// header, from the signature (COFF_), from the optional header (OPT_), in a
// section header (SECTION_), and the data directories' indices.
enum : uint32_t {
    DOS_LFANEW = 0x3C,
    DOS_MIN_SIZE = 0x40,
    COFF_MACHINE = 4,
    COFF_SECTION_COUNT = 6,
    COFF_SYMBOL_TABLE = 12,
    COFF_SYMBOL_COUNT = 16,
    COFF_OPTIONAL_SIZE = 20,
    COFF_CHARACTERISTICS = 22,
    COFF_END = 24,  // the signature and the 20-byte file header
    OPT_MAGIC = 0,
    OPT_SIZE_OF_INITIALIZED_DATA = 8,
    OPT_IMAGE_BASE = 24,
    OPT_SECTION_ALIGNMENT = 32,
    OPT_FILE_ALIGNMENT = 36,
    OPT_SIZE_OF_IMAGE = 56,
    OPT_SIZE_OF_HEADERS = 60,
    OPT_CHECKSUM = 64,
    OPT_SUBSYSTEM = 68,
    OPT_RVA_COUNT = 108,
    OPT_DATA_DIRECTORIES = 112,
    OPT32_DATA_DIRECTORIES = 96,
    DIRECTORY_EXPORT = 0,
    DIRECTORY_IMPORT = 1,
    DIRECTORY_RESOURCE = 2,
    DIRECTORY_SECURITY = 4,
    DIRECTORY_BASE_RELOCATION = 5,
    DIRECTORY_DELAY_IMPORT = 13,
    SECTION_VIRTUAL_SIZE = 8,
    SECTION_VIRTUAL_ADDRESS = 12,
    SECTION_RAW_SIZE = 16,
    SECTION_RAW_OFFSET = 20,
    SECTION_CHARACTERISTICS = 36,
};

#define PE_SECTION_HEADER_SIZE 40
#define PE_MACHINE_AMD64 0x8664
#define PE_MACHINE_I386 0x14C
#define PE_MAGIC_PE32 0x10B
#define PE_MAGIC_PE32_PLUS 0x20B

struct PeSection {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
    uint32_t characteristics;
};

struct PeHeaders {
    uint64_t pe_offset = 0;  // where "PE\0\0" stands
    uint16_t machine = 0;
    uint16_t section_count = 0;
    uint32_t symbol_table = 0;
    uint32_t symbol_count = 0;
    uint16_t optional_size = 0;
    uint16_t characteristics = 0;
    uint64_t optional_offset = 0;
    uint64_t section_table_offset = 0;  // right after the optional header
    // The optional header's magic; 0 when its two bytes lie past the bytes read.
    uint16_t magic = 0;
};

#define PE_NO_MZ_HEADER "is not a PE file (no MZ header)"
#define PE_NO_SIGNATURE "is not a PE file (no PE signature)"

// Whether prefix starts with a DOS header, whose pointer to the signature
// pe_signature_offset then reads.
bool pe_has_dos_header(const uint8_t* prefix, size_t prefix_size);
uint64_t pe_signature_offset(const uint8_t* prefix);

// Reads the headers from prefix, the first prefix_size bytes of a file.
// Returns PE_NO_MZ_HEADER or PE_NO_SIGNATURE when there is no image, or an
// empty string.
std::string pe_read_headers(const uint8_t* prefix, size_t prefix_size, PeHeaders& headers);

// Where the section table ends, as the file header's count gives it.
uint64_t pe_section_table_end(const PeHeaders& headers);

// The section header at entry, the caller having checked that its 40 bytes
// are there.
PeSection pe_read_section(const uint8_t* entry);
