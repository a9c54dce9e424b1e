// The host stand-in for the environment and the template expander's platform calls.
#include "tests/templates/fake_platform.h"

#include "common/env.h"
#include "common/wide.h"
#include "templates/template_platform.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

namespace {

// All state of the fake, with the defaults as member initializers, so a new object is a reset one.
struct FakePlatform {
    std::map<std::wstring, std::wstring> env;
    std::wstring temp_path = L"C:\\Temp\\";
    bool temp_cuts = false;
    uint32_t last_temp_room = 0;
    // Whether a path is present is kept apart from its text, so that an empty path can be given as
    // a successful answer.
    bool has_profile = true;
    std::wstring profile = L"C:\\Users\\user";
    bool has_local_appdata = true;
    std::wstring local_appdata = L"C:\\Users\\user\\AppData\\Local";
    bool has_program = true;
    std::wstring program = L"C:\\x\\app.exe";
    int64_t counter = 0;
    uint32_t process_id = 4242;
    int64_t system_time = 0;
};

FakePlatform& fake(void)
{
    static FakePlatform state;
    return state;
}

// The table is keyed by the widened name. Reads, writes and removals all go through here, so they
// agree on the key.
std::wstring fake_env_name(const char* name)
{
    wchar_t wide[WIDE_ENV_NAME_CAPACITY];
    env_widen_name(wide, name);
    return wide;
}

} // namespace

void fake_platform_reset(void)
{
    fake() = FakePlatform();
}

void fake_platform_set_temp_path(const wchar_t* path, bool cuts)
{
    fake().temp_path = path;
    fake().temp_cuts = cuts;
}

uint32_t fake_platform_last_temp_room(void)
{
    return fake().last_temp_room;
}

void fake_platform_set_folder(int folder, const wchar_t* path)
{
    bool present = path != nullptr;
    // A string cannot be built from a null pointer, so an absent folder stores empty text beside
    // its cleared flag.
    std::wstring value = present ? path : L"";
    if (folder == TEMPLATE_FOLDER_PROFILE) {
        fake().has_profile = present;
        fake().profile = value;
    } else if (folder == TEMPLATE_FOLDER_LOCAL_APPDATA) {
        fake().has_local_appdata = present;
        fake().local_appdata = value;
    } else {
        abort();
    }
}

void fake_platform_set_program(const wchar_t* path)
{
    fake().has_program = path != nullptr;
    fake().program = path != nullptr ? path : L"";
}

void fake_platform_set_counter(int64_t counter)
{
    fake().counter = counter;
}

void fake_platform_set_process_id(uint32_t process_id)
{
    fake().process_id = process_id;
}

void fake_platform_set_system_time(int64_t filetime)
{
    fake().system_time = filetime;
}

int fake_env_count(void)
{
    // Counts variables set to an empty value too, although env_get reports those as absent.
    return (int)fake().env.size();
}

// Unset and empty both give nullptr. Otherwise the caller gets a copy from malloc and must free
// it; later changes to the table do not touch that copy.
wchar_t* env_get(const char* name)
{
    auto it = fake().env.find(fake_env_name(name));
    if (it == fake().env.end() || it->second.empty())
        return nullptr;
    size_t units = it->second.size() + 1;
    wchar_t* copy = (wchar_t*)malloc(units * sizeof(wchar_t));
    if (copy == nullptr)
        abort();
    memcpy(copy, it->second.c_str(), units * sizeof(wchar_t));
    return copy;
}

// A null value removes the variable, while an empty one is stored and still counts in
// fake_env_count.
void env_set(const char* name, const wchar_t* value)
{
    if (value == nullptr)
        fake().env.erase(fake_env_name(name));
    else
        fake().env[fake_env_name(name)] = value;
}

void env_unset(const char* name)
{
    fake().env.erase(fake_env_name(name));
}

void template_platform_temp_path(wchar_t* out, uint32_t room)
{
    // Noted before any early return, so a test can check the room even when nothing was written.
    fake().last_temp_room = room;
    const std::wstring& path = fake().temp_path;
    size_t units = path.size();
    // The terminating zero needs a unit as well. The default path has 8 units: room 9 takes it
    // whole, while room 8 gets nothing, or the 7 units C:\Temp when cuts is set.
    if (units >= room) {
        // Room 0 leaves no place even for the zero, and room - 1 would wrap around.
        if (!fake().temp_cuts || room == 0)
            return;
        units = room - 1;
    }
    memcpy(out, path.c_str(), units * sizeof(wchar_t));
    out[units] = 0;
}

bool template_platform_program_path(wchar_t* out, uint32_t room)
{
    const std::wstring& path = fake().program;
    if (!fake().has_program || room == 0)
        return false;
    size_t units = path.size() < room ? path.size() : room - 1;
    memcpy(out, path.c_str(), units * sizeof(wchar_t));
    out[units] = 0;
    // True needs one unit to spare beyond the terminating zero: a path of 12 units succeeds with
    // room 14, but with room 13 it is written whole and still reported as false.
    return units == path.size() && units + 1 < room;
}

bool template_platform_folder_path(int folder, wchar_t* out)
{
    // A folder id other than these two gives false here, while the setter aborts on it.
    bool present = folder == TEMPLATE_FOLDER_PROFILE ? fake().has_profile
        : folder == TEMPLATE_FOLDER_LOCAL_APPDATA   ? fake().has_local_appdata
                                                    : false;
    if (!present)
        return false;
    const std::wstring& path = folder == TEMPLATE_FOLDER_PROFILE ? fake().profile : fake().local_appdata;
    // The call has no room argument, so the caller's buffer is taken to hold
    // TEMPLATE_FOLDER_CAPACITY units with the zero. A longer test value stops the program instead
    // of overrunning it.
    if (path.size() >= TEMPLATE_FOLDER_CAPACITY)
        abort();
    memcpy(out, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return true;
}

void template_platform_performance_counter(int64_t* counter)
{
    *counter = fake().counter;
}

uint32_t template_platform_process_id(void)
{
    return fake().process_id;
}

int64_t template_platform_system_time(void)
{
    return fake().system_time;
}
