// Finds the payload section in the running executable's mapped image.
#include "payload/payload_section.h"

#include "common/molber_windows.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The loader maps the headers in the image's first page at least; the NT
// headers are looked for there only, before SizeOfImage is known.
#define PAYLOAD_HEADER_PAGE 4096

// Walks the PE headers of the running executable in memory and points PAYLOAD_DATA and
// PAYLOAD_SIZE at the payload section, without copying it. The NT headers are checked first,
// because the bounds for the section table and the section itself come from them. Any check that
// fails leaves the payload empty. This has to run before open_payload, which reads both variables.
static const IMAGE_NT_HEADERS64* payload_nt_headers(const unsigned char* base)
{
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0)
        return nullptr;
    // e_lfanew is signed, so the test above must come first: -8 cast to size_t would wrap this sum
    // to a small number and pass.
    if ((size_t)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS64) > PAYLOAD_HEADER_PAGE)
        return nullptr;
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return nullptr;
    if (nt->FileHeader.SizeOfOptionalHeader < sizeof(IMAGE_OPTIONAL_HEADER64))
        return nullptr;
    return nt;
}

static bool payload_section_named(const IMAGE_SECTION_HEADER* section)
{
    // A section name is 8 bytes padded with zeros, so all 8 are compared; a longer name that
    // merely begins with ".molber" does not match.
    char name[IMAGE_SIZEOF_SHORT_NAME] = {0};
    memcpy(name, PAYLOAD_SECTION_NAME, sizeof PAYLOAD_SECTION_NAME - 1);
    return memcmp(section->Name, name, IMAGE_SIZEOF_SHORT_NAME) == 0;
}

void locate_payload(void)
{
    PAYLOAD_DATA = nullptr;
    PAYLOAD_SIZE = 0;
    const unsigned char* base = (const unsigned char*)GetModuleHandleW(NULL);
    if (base == nullptr)
        return;
    const IMAGE_NT_HEADERS64* nt = payload_nt_headers(base);
    if (nt == nullptr)
        return;
    uint64_t image_size = nt->OptionalHeader.SizeOfImage;
    // The table starts after the optional header's recorded size, which may be larger than the
    // structure.
    uint64_t table_offset = (uint64_t)((const unsigned char*)&nt->OptionalHeader - base) +
                            nt->FileHeader.SizeOfOptionalHeader;
    uint64_t table_end = table_offset + (uint64_t)nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
    if (table_end > image_size || table_end > nt->OptionalHeader.SizeOfHeaders)
        return;
    const IMAGE_SECTION_HEADER* sections = (const IMAGE_SECTION_HEADER*)(base + table_offset);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++) {
        const IMAGE_SECTION_HEADER* section = &sections[i];
        if (!payload_section_named(section))
            continue;
        // SizeOfRawData is rounded up to the file alignment; VirtualSize is
        // the payload's own length.
        uint64_t size = section->Misc.VirtualSize;
        // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass. The
        // first section with the name decides; if it fails here, no later one is tried.
        if ((uint64_t)section->VirtualAddress + size > image_size || !(section->Characteristics & IMAGE_SCN_MEM_READ))
            return;
        PAYLOAD_DATA = base + section->VirtualAddress;
        PAYLOAD_SIZE = (size_t)size;
        return;
    }
}
