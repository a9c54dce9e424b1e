// Payload entry names: the one set of rules that build, verify and extract
// apply to every name, and case folding for the duplicate test. The text
// conversions they rest on are in base/text.h.
#pragma once
#include <stddef.h>

#include "tools/pack/base/text.h"

#include <string>
#include <vector>

// The longest name the launcher's name buffer holds.
#define PACK_NAME_MAX_UNITS 1023
// The longest level Windows file systems create (NTFS, FAT, ReFS alike).
// The launcher writes below %TEMP%\onefile_<pid>_<6 digits>_<11 chars>, 38
// units past TEMP, into path buffers of 4096 units: with a name of at most
// 1023 units, the backslash between and the terminator, any TEMP of up to
// 3033 units still fits, and paths past MAX_PATH work through the launcher's
// longPathAware manifest (where the system has long paths enabled). So the
// level is the one limit left to impose.
#define PACK_LEVEL_MAX_UNITS 255

// The system the names are for: Windows (the default) or Linux, whose rules
// differ (names_linux.cpp). Set once per command, from the entry's or the
// packed executable's format, before any name is made or read.
enum class PackNameTarget { for_windows, for_linux };
void pack_set_name_target(PackNameTarget target);
PackNameTarget pack_name_target();
// The Linux rules: what a Linux file system cannot hold (NUL, a level over
// 255 bytes of UTF-8, a lone surrogate, which has no UTF-8 form), what would
// leave the run directory ("." and ".." levels, an absolute or empty name)
// and a forward slash, which a Linux launcher would take for a level's end.
// Names that only Windows refuses ("aux.txt", "a:b", "x?") are fine.
std::string pack_linux_name_problem(const std::u16string& name);

// Why a payload name (levels separated by backslashes) is refused, or an
// empty string when it is fine: a name the launcher could not create below
// its run directory on Windows, or one that Windows would take for another
// (a trailing dot or blank, a device name such as "aux.txt" or "CON .txt"),
// or a lone surrogate, which only Windows would take as a file name.
std::string pack_name_problem(const std::u16string& name);

// Whether a level has the shape of a short name that Windows makes on a
// volume with 8.3 names (BASE~N.EXT: up to 8 units before the dot, a tilde
// then digits ending them, up to 3 after it); such a level may be the alias
// of another entry's long name.
bool pack_is_short_name_shape(const std::u16string& level);

// Builds an entry's name from a destination (levels separated by / or \)
// and the host file names of the levels below it, and checks it; throws a
// PackError naming shown (the source as the user gave it) on a refusal.
std::u16string pack_entry_name(const std::string& dest, const std::vector<std::string>& host_levels,
                               const std::string& shown);

// Simple upper-case mapping of one BMP code unit; surrogates map to
// themselves. Two names that fold alike name the same file on Windows. For
// the Linux target, where case tells files apart, every unit maps to itself.
char16_t pack_fold_unit(char16_t unit);
std::u16string pack_fold_name(const std::u16string& name);
