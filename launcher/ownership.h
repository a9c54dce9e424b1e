// The one check that a directory is this user's and the launcher's: its
// owner, and its access list where the place keeps access lists.
#pragma once
#include "common/molber_windows.h"

// Protected, with the entries target_directory_security makes: this user
// alone, or for an elevated run the token's owner and SYSTEM.
bool ownership_dacl_is_the_launchers(PSECURITY_DESCRIPTOR sd);
// The user, or the owner this user's new files get (an elevated
// administrator's are the Administrators group's).
bool ownership_owner_is_this_user(PSID owner);
// Whether the file system at directory, made with the launcher's access
// list, kept it: it reads back with that list. Wine's keeps none.
bool ownership_directory_kept_list(const wchar_t* directory);

// Asked only when the list is not the launcher's, so that a place that
// keeps lists costs no probe: true when the place keeps them (and a list
// not the launcher's is then refused).
typedef bool (*ownership_place_keeps_lists)(void* context);

// The directory that handle holds is owned by this user (another can make
// a directory wherever both may write, and as its owner change its list at
// any time) and carries the launcher's access list where the place keeps
// one. False when its security cannot be read.
bool ownership_is_ours(HANDLE directory, ownership_place_keeps_lists keeps_lists, void* context);
