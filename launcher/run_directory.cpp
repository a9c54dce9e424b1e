// The run directory's template: the one the packer stored in the image, or
// the built-in TARGET_DIR_SPEC. Parent and child run the same executable, so
// both find the same text.
#include "common/fatal.h"
#include "launcher/launcher.h"
#include "templates/template_expand.h"
#include "templates/template_rules.h"

#include <stdint.h>

// Process-wide: filled by the main thread on the first call, read-only after.
static wchar_t run_directory_text[WIDE_PATH_CAPACITY];
static const wchar_t* run_directory_active = nullptr;

static const wchar_t* run_directory_stored(void)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!image_rcdata(L"" TEMPLATE_RUN_DIR_RESOURCE, &data, &size))
        return nullptr;
    // Whole UTF-16 units, at least one before the terminator, all of it in
    // the buffer; anything else is a damaged image.
    size_t units = size / 2;
    if (data == nullptr || size % 2 != 0 || units < 2 || units > WIDE_PATH_CAPACITY)
        fatal_exit("Error, couldn't read the run directory's template.");
    for (size_t i = 0; i < units; i++) {
        wchar_t unit = (wchar_t)(data[2 * i] | (data[2 * i + 1] << 8));
        if ((unit == 0) != (i + 1 == units))
            fatal_exit("Error, couldn't read the run directory's template.");
        run_directory_text[i] = unit;
    }
    return run_directory_text;
}

const wchar_t* run_directory_template(void)
{
    if (run_directory_active == nullptr) {
        const wchar_t* stored = run_directory_stored();
        run_directory_active = stored != nullptr ? stored : TARGET_DIR_SPEC;
    }
    return run_directory_active;
}
