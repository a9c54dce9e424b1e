// Expansion of path templates: literal text and {NAME} references, with the
// run-identity values kept in the process environment.
#include "templates/template_expand.h"

#include "common/env.h"
#include "common/text_format.h"
#include "common/wide.h"
#include "templates/random_string.h"
#include "templates/template_platform.h"
#include "templates/template_rules.h"

#include <stdint.h>
#include <stdlib.h>
#include <wctype.h>

// The result so far: text[0..length) followed by a zero, length < capacity.
struct TemplateResult {
    wchar_t* text;
    size_t length;
    size_t capacity;
};

static void template_set_length(TemplateResult* r, size_t length)
{
    r->length = length;
    r->text[length] = 0;
}

// A value never fails softly: a unit that finds no room ends the process.
static void template_append_value(TemplateResult* r, const wchar_t* value)
{
    for (; *value != 0; value++) {
        if (r->length + 1 >= r->capacity)
            abort();
        r->text[r->length] = *value;
        template_set_length(r, r->length + 1);
    }
}

static void template_append_ascii(TemplateResult* r, const char* value)
{
    wchar_t wide[32];
    wide_from_ascii(wide, sizeof wide / sizeof wide[0], value);
    template_append_value(r, wide);
}

// Looks at the whole result, so a literal backslash in front of an empty
// value goes as well.
static void template_strip_backslashes(TemplateResult* r)
{
    while (r->length > 0 && r->text[r->length - 1] == L'\\')
        template_set_length(r, r->length - 1);
}

// A call that leaves no text has failed (TMP or TEMP longer than MAX_PATH,
// or too little room): {TEMP} would then vanish and a path made from it land
// at the root of the current drive, so the expansion fails instead.
static bool template_append_temp(TemplateResult* r)
{
    size_t room = r->capacity - r->length;
    uint32_t call_room = room > UINT32_MAX ? UINT32_MAX : (uint32_t)room;
    wchar_t* end = r->text + r->length;
    template_platform_temp_path(end, call_room);
    // GetTempPathW writes nothing (or, on some systems, a cut path) when the
    // room is short; whatever it left, the result stays inside the room.
    size_t added = 0;
    while (added < call_room && end[added] != 0)
        added++;
    if (added == call_room)
        added--;
    if (added == 0)
        return false;
    template_set_length(r, r->length + added);
    template_strip_backslashes(r);
    return true;
}

// The executable's own path, not argv[0]: the text typed to start it (a
// bare name, a relative path) would name another place in another process.
static void template_append_program(TemplateResult* r)
{
    wchar_t program[WIDE_EXE_PATH_CAPACITY];
    if (!template_platform_program_path(program, WIDE_EXE_PATH_CAPACITY))
        abort();
    template_append_value(r, program);
}

// Expands "{PROGRAM}" in the room after the result; *start is where it began.
static bool template_append_nested_program(TemplateResult* r, size_t* start)
{
    *start = r->length;
    if (!expand_runtime_spec(r->text + *start, L"{PROGRAM}", r->capacity - *start))
        return false;
    r->length = *start + wide_length(r->text + *start);
    return true;
}

static bool template_append_program_base(TemplateResult* r)
{
    size_t start = 0;
    if (!template_append_nested_program(r, &start))
        return false;
    size_t added = r->length - start;
    if (added >= 4 && template_equals_folded(r->text + r->length - 4, 4, ".EXE"))
        template_set_length(r, r->length - 4);
    return true;
}

static bool template_append_program_dir(TemplateResult* r)
{
    size_t start = 0;
    if (!template_append_nested_program(r, &start))
        return false;
    for (size_t i = r->length; i > start; i--) {
        if (r->text[i - 1] == L'\\') {
            template_set_length(r, i - 1);
            break;
        }
    }
    return true;
}

// Appends the variable's value when it is set; the caller owns env_get's copy.
static bool template_append_from_env(TemplateResult* r, const char* env_name)
{
    wchar_t* value = env_get(env_name);
    if (value == nullptr)
        return false;
    template_append_value(r, value);
    free(value);
    return true;
}

// A freshly generated run-identity value is stored before it is used, so that
// later expansions (and the child, which inherits the environment) see it.
static void template_append_generated(TemplateResult* r, const char* env_name, const char* value)
{
    wchar_t wide[32];
    wide_from_ascii(wide, sizeof wide / sizeof wide[0], value);
    env_set(env_name, wide);
    template_append_value(r, wide);
}

static void template_append_pid(TemplateResult* r)
{
    wchar_t* value = env_get("MOLBER_ONEFILE_PARENT");
    if (value != nullptr) {
        for (const wchar_t* p = value; *p != 0; p++) {
            if (!iswdigit((wint_t)*p))
                abort();
        }
        template_append_value(r, value);
        free(value);
        return;
    }
    // Unsigned: a process id is a 32-bit unsigned number and never has a sign.
    char text[16];
    text_format(text, sizeof text, "%lu", (unsigned long)template_platform_process_id());
    template_append_ascii(r, text);
}

static bool template_append_folder(TemplateResult* r, int folder_id)
{
    wchar_t folder[TEMPLATE_FOLDER_CAPACITY];
    folder[0] = 0;
    if (!template_platform_folder_path(folder_id, folder))
        return false;
    folder[TEMPLATE_FOLDER_CAPACITY - 1] = 0;
    template_append_value(r, folder);
    template_strip_backslashes(r);
    return true;
}

static void template_append_random(TemplateResult* r)
{
    if (template_append_from_env(r, "MOLBER_ONEFILE_RANDOM"))
        return;
    // The counter's own stack address is part of the seed.
    int64_t counter = 0;
    template_platform_performance_counter(&counter);
    uint32_t seed = random_seed(template_platform_process_id(), (uint64_t)counter, (uint64_t)(uintptr_t)&counter);
    wchar_t text[RANDOM_STRING_LENGTH + 1];
    random_string_from_seed(seed, text);
    env_set("MOLBER_ONEFILE_RANDOM", text);
    template_append_value(r, text);
}

static void template_append_time_us(TemplateResult* r)
{
    if (template_append_from_env(r, "MOLBER_ONEFILE_TIME_US"))
        return;
    // The microsecond within the second of a count of 100 ns units.
    uint64_t t = (uint64_t)template_platform_system_time();
    char text[16];
    text_format(text, sizeof text, "%06u", (unsigned)(t / 10 % 1000000));
    template_append_generated(r, "MOLBER_ONEFILE_TIME_US", text);
}

static void template_append_time(TemplateResult* r)
{
    if (template_append_from_env(r, "MOLBER_ONEFILE_START"))
        return;
    char text[32];
    text_format(text, sizeof text, "%lld", (long long)template_platform_system_time());
    template_append_generated(r, "MOLBER_ONEFILE_START", text);
}

static bool template_append_variable(TemplateResult* r, TemplateVariable variable)
{
    switch (variable) {
    case TEMPLATE_TEMP:
        return template_append_temp(r);
    case TEMPLATE_PROGRAM:
        template_append_program(r);
        return true;
    case TEMPLATE_PROGRAM_BASE:
        return template_append_program_base(r);
    case TEMPLATE_PROGRAM_DIR:
        return template_append_program_dir(r);
    case TEMPLATE_PID:
        template_append_pid(r);
        return true;
    case TEMPLATE_HOME:
        return template_append_folder(r, TEMPLATE_FOLDER_PROFILE);
    case TEMPLATE_CACHE_DIR:
        return template_append_folder(r, TEMPLATE_FOLDER_LOCAL_APPDATA);
    case TEMPLATE_RANDOM:
        template_append_random(r);
        return true;
    case TEMPLATE_TIME_US:
        template_append_time_us(r);
        return true;
    case TEMPLATE_TIME:
        template_append_time(r);
        return true;
    case TEMPLATE_VARIABLE_COUNT:
        break;
    }
    return false;
}

bool expand_runtime_spec(wchar_t* output, const wchar_t* template_text, size_t capacity)
{
    // Not even the terminator fits.
    if (capacity == 0)
        return false;
    TemplateResult r = {output, 0, capacity};
    output[0] = 0;
    // A name longer than the buffer holds is remembered as such, never stored.
    wchar_t name[WIDE_NAME_CAPACITY];
    size_t name_length = 0;
    bool name_open = false;
    bool name_too_long = false;
    for (const wchar_t* p = template_text; *p != 0; p++) {
        wchar_t c = *p;
        if (c == L'{') {
            name_open = true;
            name_length = 0;
            name_too_long = false;
        } else if (c == L'}') {
            if (!name_open || name_too_long)
                return false;
            name_open = false;
            if (!template_append_variable(&r, template_lookup(name, name_length)))
                return false;
        } else if (name_open) {
            if (name_length + 1 < WIDE_NAME_CAPACITY)
                name[name_length++] = c;
            else
                name_too_long = true;
        } else {
            if (r.length + 1 >= capacity)
                return false;
            r.text[r.length] = c;
            template_set_length(&r, r.length + 1);
        }
    }
    return true;
}
