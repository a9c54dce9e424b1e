// The environment the packer stored for the application: read with the
// image's other settings, set in the parent just before the application
// starts (in the child it starts, which inherits it, or in this process on
// a warm cache). The run directory's template was expanded before, with
// the environment the user gave.
#include "common/fatal.h"
#include "image_config/env_record.h"
#include "launcher/launcher.h"

// Process-wide: filled by the main thread on the first call, read-only after.
static EnvConfig entry_env_storage;
static bool entry_env_read;
// A variable's value, {RUN_DIR} expanded: at most what Windows keeps of one.
static wchar_t entry_env_value[32768];

const EnvConfig* entry_env(void)
{
    if (entry_env_read)
        return &entry_env_storage;
    entry_env_read = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!image_rcdata(L"" IMAGE_CONFIG_ENV_RESOURCE, &data, &size))
        return &entry_env_storage;
    if (data == nullptr || !env_config_parse(data, size, &entry_env_storage))
        fatal_exit("Error, couldn't read the environment's configuration.");
    return &entry_env_storage;
}

void entry_env_apply(const wchar_t* run_directory)
{
    const EnvConfig* config = entry_env();
    for (size_t i = 0; i < config->count; i++) {
        if (!entry_config_expand(entry_env_value, sizeof entry_env_value / sizeof entry_env_value[0],
                                 env_config_value(config, i), run_directory))
            fatal_exit("Error, an environment variable's value is too long.");
        if (!SetEnvironmentVariableW(env_config_name(config, i), entry_env_value))
            fatal_system_error("Error, couldn't set an environment variable.", GetLastError());
    }
}
