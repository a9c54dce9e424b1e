// The run directory's template: the one the packer stored in the image, or
// the built-in TARGET_DIR_SPEC; and the cached mode's place, which the
// packer stores alike. Parent and child run the same executable, so both
// find the same text.
#include "common/fatal.h"
#include "image_config/template_record.h"
#include "launcher/launcher.h"
#include "templates/template_expand.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// Process-wide: the image's settings, read by the main thread on the first
// call, read-only after.
static wchar_t run_directory_text[WIDE_PATH_CAPACITY];
static const wchar_t* run_directory_stored = nullptr;
static wchar_t cache_place_text[WIDE_PATH_CAPACITY];
static int cache_place_state = -1; // -1 not read, 0 none, 1 in cache_place_text

// Null when the image has no such resource.
static const wchar_t* stored_text(const wchar_t* name, wchar_t* text, const char* damaged_message)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!image_rcdata(name, &data, &size))
        return nullptr;
    if (data == nullptr || template_record_read(data, size, text, WIDE_PATH_CAPACITY) != nullptr)
        fatal_exit(damaged_message);
    return text;
}

const wchar_t* run_directory_template(void)
{
    if (run_directory_stored == nullptr) {
        const wchar_t* stored = stored_text(L"" IMAGE_CONFIG_RUN_DIR_RESOURCE, run_directory_text,
                                            "Error, couldn't read the run directory's template.");
        run_directory_stored = stored != nullptr ? stored : TARGET_DIR_SPEC;
    }
    return run_directory_stored;
}

const wchar_t* run_directory_cache_place(void)
{
    if (cache_place_state < 0)
        cache_place_state = stored_text(L"" IMAGE_CONFIG_CACHE_RESOURCE, cache_place_text,
                                        "Error, couldn't read the cache directory's template.") != nullptr;
    return cache_place_state == 1 ? cache_place_text : nullptr;
}

void run_directory_expand(const wchar_t* spec, wchar_t* out)
{
    // The failed expansion is reported before the full form is asked for:
    // that of a partial path may itself abort, and the message would be lost.
    if (!expand_runtime_spec(out, spec, WIDE_PATH_CAPACITY)) {
        fatal_print(stderr, "Error, couldn't runtime expand spec '%s'.\n", fatal_utf8(spec));
        abort();
    }
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD n = GetFullPathNameW(out, WIDE_PATH_CAPACITY, full, nullptr);
    if (n == 0 || n > WIDE_PATH_CAPACITY - 1)
        abort();
    wide_copy(out, WIDE_PATH_CAPACITY, full);
}
