/* The launcher's mark: a read-only section of the stub that names the
   mark's format and the launcher's version. The packer copies the stub's
   sections unchanged, so a packed executable keeps its launcher's mark; a
   reader of the image (molber-pack info, the packer's stub check) finds it
   there. C and C++: the stub defines it in C. */
#pragma once
#include <stdint.h>

#define STUB_MARK_SECTION ".molstub"
#define STUB_MARK_MAGIC "MOLBSTUB"
/* The format of the mark's layout and of the payload the launcher reads; a
   packer writes only into stubs of its own format. */
#define STUB_MARK_FORMAT 1
#define STUB_MARK_SIZE 32
#define STUB_MARK_VERSION_OFFSET 12
#define STUB_MARK_VERSION_SIZE 20

/* 8 bytes of magic, the format as a little-endian 32-bit number, and the
   version text, NUL-padded. */
struct StubMarkLayout {
    char magic[8];
    uint32_t format;
    char version[STUB_MARK_VERSION_SIZE];
};
