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
// The format of the stubs this packer writes into: the mark's layout and
// the payload the launcher reads. A stub of another format is refused.
#define STUB_MARK_FORMAT 1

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

// Why the image is no launcher this packer writes into: it has no mark, or
// the mark of another format. Empty when it is one; otherwise a text to
// follow the image's name ("'x.exe' has no launcher mark ...").
std::string stub_mark_problem(const PeReadFn& read, uint64_t file_size);
