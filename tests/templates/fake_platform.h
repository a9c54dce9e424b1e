// A stand-in for the Windows side of the template expander on the host: the
// environment operations (env_get, env_set, env_unset of common/env.h) over an
// in-memory table, and the six calls of templates/template_platform.h
// answering with values that a test or fuzzer sets. Linking the library
// molber_fake_platform provides all of them; nothing here is thread-safe.
#pragma once
#include <stdint.h>

// Empties the environment and puts every platform value back to its default:
// temp path L"C:\\Temp\\", profile L"C:\\Users\\user", local app data
// L"C:\\Users\\user\\AppData\\Local", program L"C:\\x\\app.exe", counter 0,
// process id 4242, time 0.
void fake_platform_reset(void);

// The path that the temp-path call gives. When it does not fit the room, the
// call writes nothing (as GetTempPathW does), or, with cuts set, as much as
// fits followed by a zero (as some systems do).
void fake_platform_set_temp_path(const wchar_t* path, bool cuts = false);
// The room that the last temp-path call was given.
uint32_t fake_platform_last_temp_room(void);

// The folder that the folder-path call gives for TEMPLATE_FOLDER_PROFILE or
// TEMPLATE_FOLDER_LOCAL_APPDATA; nullptr makes that call fail.
void fake_platform_set_folder(int folder, const wchar_t* path);

// The executable's path that the program-path call gives; nullptr makes the
// call fail. A path that does not fit the room is cut, as the system does.
void fake_platform_set_program(const wchar_t* path);

void fake_platform_set_counter(int64_t counter);
void fake_platform_set_process_id(uint32_t process_id);
void fake_platform_set_system_time(int64_t filetime);

// The number of variables set in the fake environment.
int fake_env_count(void);
