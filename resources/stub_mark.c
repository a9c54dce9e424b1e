/* The launcher's mark: a read-only section naming the launcher version
   (its layout: image_config/launcher_mark.h). */
#include "image_config/launcher_mark.h"

#include <stddef.h>

#ifndef MOLBER_VERSION_MAJOR
#define MOLBER_VERSION_MAJOR 0
#define MOLBER_VERSION_MINOR 0
#define MOLBER_VERSION_PATCH 0
#endif
#define MOLBER_MARK_STRINGIZE(x) #x
#define MOLBER_MARK_TEXT(x) MOLBER_MARK_STRINGIZE(x)

_Static_assert(sizeof(struct StubMarkLayout) == STUB_MARK_SIZE, "the mark's size");
_Static_assert(offsetof(struct StubMarkLayout, version) == STUB_MARK_VERSION_OFFSET, "the version's place");

/* The magic fills its 8 bytes exactly: C drops the literal's NUL. */
__attribute__((used, section(STUB_MARK_SECTION))) const struct StubMarkLayout molber_stub_mark = {
    STUB_MARK_MAGIC,
    STUB_MARK_FORMAT,
    MOLBER_MARK_TEXT(MOLBER_VERSION_MAJOR.MOLBER_VERSION_MINOR.MOLBER_VERSION_PATCH),
};
