// Which kind of entry the image runs: the application library, or a program
// started as it is, with the fixed arguments that the packer stored.
#include "common/fatal.h"
#include "launcher/launcher.h"

// Process-wide: filled by the main thread on the first call, read-only after.
static EntryConfig entry_config_storage;
static bool entry_config_read;

const EntryConfig* entry_config(void)
{
    if (entry_config_read)
        return &entry_config_storage;
    entry_config_read = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!image_rcdata(L"" IMAGE_CONFIG_ENTRY_RESOURCE, &data, &size))
        return &entry_config_storage;
    if (data == nullptr || !entry_config_parse(data, size, &entry_config_storage))
        fatal_exit("Error, couldn't read the entry's configuration.");
    return &entry_config_storage;
}
