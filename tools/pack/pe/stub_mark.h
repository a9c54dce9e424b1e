// The launcher's mark in a stub or a packed executable: the section
// ".molstub" with a magic, the mark's format and the launcher's version.
// Portable, reading through a PeReadFn, and fed anything.
#pragma once
#include "tools/pack/pe/module.h"

#include <stdint.h>

#include <string>

#define STUB_MARK_SECTION ".molstub"
#define STUB_MARK_MAGIC "MOLBSTUB"
#define STUB_MARK_SIZE 32
#define STUB_MARK_VERSION_OFFSET 12
#define STUB_MARK_VERSION_SIZE 20

struct StubMark {
    bool present = false;  // false: a launcher made before it carried one
    uint32_t format = 0;
    std::string launcher_version;
};

// Reads the mark of the image of file_size bytes. Returns why the image or
// its mark cannot be read, or an empty string (with mark.present false when
// the image has no mark section).
std::string stub_mark_read(const PeReadFn& read, uint64_t file_size, StubMark& mark);

// What the mark's bytes hold; an empty string, or what is wrong with them.
std::string stub_mark_parse(const uint8_t* data, size_t size, StubMark& mark);
