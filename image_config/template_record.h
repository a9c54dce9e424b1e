// A directory template as a packed image stores it: the run directory's in
// IMAGE_CONFIG_RUN_DIR_RESOURCE, the cached mode's place in
// IMAGE_CONFIG_CACHE_RESOURCE. Each is a stored text list (text_list.h) of
// one string that is not empty. Portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "image_config/resource_names.h"

// Reads the template in size bytes into text (capacity units, terminator
// included). Null when the launcher takes it; else why not, as a text to
// follow the resource's name ("holds two strings").
const char* template_record_read(const uint8_t* data, size_t size, wchar_t* text, size_t capacity);
