// The environment settings a packed image stores in IMAGE_CONFIG_ENV_RESOURCE:
// NAME=VALUE strings that the launcher sets before it starts the
// application (the library's child or the program), {RUN_DIR} in a VALUE
// standing for the run directory's full path. Portable. An image without the
// resource sets nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "image_config/resource_names.h"

enum {
    ENV_CONFIG_TEXT_CAPACITY = 32768,
    ENV_CONFIG_VARS_CAPACITY = 256,
};

struct EnvConfig {
    size_t count;
    // Where each setting's name and value begin in text; the name ends in
    // a zero unit where its '=' was, the value in its own.
    size_t name_offsets[ENV_CONFIG_VARS_CAPACITY];
    size_t value_offsets[ENV_CONFIG_VARS_CAPACITY];
    wchar_t text[ENV_CONFIG_TEXT_CAPACITY];
};

// Why a NAME=VALUE setting cannot be stored, or nullptr: no '=', an empty
// name, a control character, a name of the launcher's own (MOLBER_*, any
// case), or a brace in the value that is not part of {RUN_DIR}.
const char* env_config_problem(const wchar_t* setting);

// Reads size bytes of the stored settings. False for anything the packer
// does not write: a damaged text list, no setting, too many or too long
// ones, a setting with a problem.
bool env_config_parse(const uint8_t* data, size_t size, EnvConfig* config);

const wchar_t* env_config_name(const EnvConfig* config, size_t index);
const wchar_t* env_config_value(const EnvConfig* config, size_t index);
