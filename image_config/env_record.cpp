// The stored environment settings' checks and reader.
#include "image_config/env_record.h"

#include "image_config/entry_record.h"
#include "image_config/text_list.h"

namespace {

// The name ends at length, not at a zero unit. ASCII letters are compared in upper case because
// Windows ignores case in variable names, so molber_x is reserved as well; MOLBER, one unit short
// of the prefix, is not.
bool env_is_reserved(const wchar_t* name, size_t length)
{
    const char prefix[] = "MOLBER_";
    if (length < sizeof prefix - 1)
        return false;
    for (size_t i = 0; i < sizeof prefix - 1; i++) {
        wchar_t c = name[i];
        if (c >= L'a' && c <= L'z')
            c = (wchar_t)(c - L'a' + L'A');
        if (c != (wchar_t)prefix[i])
            return false;
    }
    return true;
}

}  // namespace

const char* env_config_problem(const wchar_t* setting)
{
    size_t equals = 0;
    // The first '=' divides the setting, so A=b=c is the name A with the value b=c.
    while (setting[equals] != 0 && setting[equals] != L'=')
        equals++;
    if (setting[equals] != L'=')
        return "has no '=' (NAME=VALUE)";
    if (equals == 0)
        return "has an empty name";
    // Runs over name and value alike; tabs and line breaks are refused too.
    for (size_t i = 0; setting[i] != 0; i++)
        if ((uint32_t)setting[i] < 0x20 || setting[i] == 0x7F)
            return "holds a control character";
    if (env_is_reserved(setting, equals))
        return "sets a variable of the launcher's own (MOLBER_*)";
    // Only the value is searched, since only there does {RUN_DIR} have a meaning; braces in the
    // name pass.
    if (entry_config_bad_brace(setting + equals + 1) != ENTRY_CONFIG_NO_BRACE)
        return "has a brace in its value that is not part of {RUN_DIR}";
    return nullptr;
}

bool env_config_parse(const uint8_t* data, size_t size, EnvConfig* config)
{
    // Stays 0 on every failing return, even when earlier settings have already been split.
    config->count = 0;
    size_t starts[ENV_CONFIG_VARS_CAPACITY];
    size_t strings = 0;
    if (text_list_read(data, size, config->text, ENV_CONFIG_TEXT_CAPACITY, starts, ENV_CONFIG_VARS_CAPACITY,
                       &strings) != TEXT_LIST_FINE)
        return false;
    for (size_t s = 0; s < strings; s++) {
        wchar_t* setting = config->text + starts[s];
        // Must come before the search below, which has no check for the terminator and relies on
        // an '=' being there.
        if (env_config_problem(setting) != nullptr)
            return false;
        size_t equals = 0;
        while (setting[equals] != L'=')
            equals++;
        // Splits the setting in place, without a copy: A=bc at offset 10 gets its zero at 11, name
        // offset 10 and value offset 12.
        setting[equals] = 0;
        config->name_offsets[s] = starts[s];
        config->value_offsets[s] = starts[s] + equals + 1;
    }
    config->count = strings;
    return true;
}

const wchar_t* env_config_name(const EnvConfig* config, size_t index)
{
    // The index must be below count; it is not checked here or in env_config_value.
    return config->text + config->name_offsets[index];
}

const wchar_t* env_config_value(const EnvConfig* config, size_t index)
{
    return config->text + config->value_offsets[index];
}
