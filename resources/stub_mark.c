/* The launcher's mark: a read-only section naming the launcher version. */
#include <stdint.h>

/* It tells a reader of the image (molber-pack info, a stub check) that this
   is a launcher, which layout of the mark it is and which launcher version
   made it. The packer copies the stub's sections unchanged, so a packed
   executable keeps its launcher's mark. */

#ifndef MOLBER_VERSION_MAJOR
#define MOLBER_VERSION_MAJOR 0
#define MOLBER_VERSION_MINOR 0
#define MOLBER_VERSION_PATCH 0
#endif
#define MOLBER_MARK_STRINGIZE(x) #x
#define MOLBER_MARK_TEXT(x) MOLBER_MARK_STRINGIZE(x)

/* The layout is tools/pack/stub_mark.h's: 8 bytes of magic, the mark's
   format as a little-endian 32-bit number, and the version text,
   NUL-padded to 20 bytes. */
struct molber_stub_mark {
    char magic[8];
    uint32_t format;
    char version[20];
};

__attribute__((used, section(".molstub"))) const struct molber_stub_mark molber_stub_mark = {
    {'M', 'O', 'L', 'B', 'S', 'T', 'U', 'B'},
    1,
    MOLBER_MARK_TEXT(MOLBER_VERSION_MAJOR.MOLBER_VERSION_MINOR.MOLBER_VERSION_PATCH),
};
