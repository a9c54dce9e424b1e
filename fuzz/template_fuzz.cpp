// Fuzz target: the template expander over the fake platform. The input sets
// the output's capacity, the platform's answers and the environment, then
// gives the template. abort() is a legitimate end of an expansion (a value
// that does not fit, a malformed {PID}); only sanitizer reports and broken
// results are findings.
//
// Input: byte 0 capacity, byte 1 flags, 8 bytes system time, 4 bytes
// process id, 8 bytes counter, then UTF-16LE units split into fields at
// U+FFFF: template, temp path, the executable's path (flag 8: none),
// MOLBER_ONEFILE_PARENT,
// MOLBER_ONEFILE_RANDOM, MOLBER_ONEFILE_TIME_US, MOLBER_ONEFILE_START,
// profile folder, local app data folder.
#include "common/env.h"
#include "fuzz/fuzz_support.h"
#include "templates/template_expand.h"
#include "templates/template_platform.h"
#include "tests/templates/fake_platform.h"

#include <stdlib.h>

#include <string>
#include <vector>

// An abort can leave the expander's heap copy of a variable behind, as the
// launcher would on its way out; that is no leak worth a report.
extern "C" int __lsan_is_turned_off(void)
{
    return 1;
}

enum {
    FIELD_TEMPLATE,
    FIELD_TEMP,
    FIELD_ARGV0,
    FIELD_PARENT,
    FIELD_RANDOM,
    FIELD_TIME_US,
    FIELD_START,
    FIELD_PROFILE,
    FIELD_LOCAL_APPDATA,
    FIELD_COUNT,
};

static const size_t template_capacities[] = {0, 1, 2, 3, 8, 16, 40, 64, 260, 1024, 4096, 32768};

static uint64_t template_le(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static void template_split(const uint8_t* data, size_t size, std::vector<std::wstring>* fields)
{
    fields->assign(1, std::wstring());
    for (size_t i = 0; i + 1 < size; i += 2) {
        wchar_t unit = (wchar_t)(data[i] | (data[i + 1] << 8));
        if (unit == 0xFFFF)
            fields->emplace_back();
        else
            fields->back() += unit;
    }
    fields->resize(FIELD_COUNT);
}

static void template_set_env(const char* name, const std::wstring& value)
{
    if (!value.empty())
        env_set(name, value.c_str());
}

// The folder call hands out at most MAX_PATH units, as the real one does.
static void template_set_folder(int folder, const std::wstring& value, bool present)
{
    std::wstring cut = value.substr(0, TEMPLATE_FOLDER_CAPACITY - 1);
    fake_platform_set_folder(folder, present ? cut.c_str() : nullptr);
}

static std::vector<std::wstring> fields;
static wchar_t* output;
static size_t capacity;
static bool expanded;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    enum { HEADER = 22 };
    if (size < HEADER)
        return 0;
    fuzz_catch_abort();
    fake_platform_reset();
    capacity = template_capacities[data[0] % (sizeof template_capacities / sizeof template_capacities[0])];
    uint8_t flags = data[1];
    fake_platform_set_system_time((int64_t)template_le(data + 2, 8));
    fake_platform_set_process_id((uint32_t)template_le(data + 10, 4));
    fake_platform_set_counter((int64_t)template_le(data + 14, 8));
    template_split(data + HEADER, size - HEADER, &fields);
    // Embedded zero units end each text where the real calls would see it end.
    fake_platform_set_temp_path(fields[FIELD_TEMP].c_str(), (flags & 1) != 0);
    template_set_folder(TEMPLATE_FOLDER_PROFILE, fields[FIELD_PROFILE], (flags & 2) == 0);
    template_set_folder(TEMPLATE_FOLDER_LOCAL_APPDATA, fields[FIELD_LOCAL_APPDATA], (flags & 4) == 0);
    template_set_env("MOLBER_ONEFILE_PARENT", fields[FIELD_PARENT]);
    template_set_env("MOLBER_ONEFILE_RANDOM", fields[FIELD_RANDOM]);
    template_set_env("MOLBER_ONEFILE_TIME_US", fields[FIELD_TIME_US]);
    template_set_env("MOLBER_ONEFILE_START", fields[FIELD_START]);
    fake_platform_set_program((flags & 8) ? nullptr : fields[FIELD_ARGV0].c_str());

    // Exactly the capacity, so that a write past it is an ASan report.
    output = (wchar_t*)malloc((capacity == 0 ? 1 : capacity) * sizeof(wchar_t));
    expanded = false;
    fuzz_arm();
    if (sigsetjmp(fuzz_jump, 1) == 0)
        expanded = expand_runtime_spec(output, fields[FIELD_TEMPLATE].c_str(), capacity);
    fuzz_disarm();
    if (fuzz_end == FUZZ_END_FATAL)
        fuzz_finding("the expander ended through a fatal message");
    if (fuzz_end == FUZZ_END_RETURNED && expanded) {
        size_t n = 0;
        while (n < capacity && output[n] != 0)
            n++;
        if (n == capacity)
            fuzz_finding("an expansion that succeeded left no terminator within the capacity");
        if (fake_platform_last_temp_room() > capacity)
            fuzz_finding("the temp-path call was given more room than the buffer has");
    }
    free(output);
    return 0;
}
