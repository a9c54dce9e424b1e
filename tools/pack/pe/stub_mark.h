// The launcher's mark in a stub or a packed executable, found by its
// section and read by its layout (image_config/launcher_mark.h).
// Portable, reading through a PeReadFn, and fed anything.
#pragma once
#include "image_config/launcher_mark.h"
#include "tools/pack/pe/module.h"

#include <stdint.h>

#include <string>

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
