// Final and short forms of Windows paths, rewritten in place.
#pragma once
#include <stdint.h>

// The path under which the file system names the file; the "\\?\" and
// "\\?\UNC\" prefixes removed. Unchanged when the file cannot be opened.
void resolve_final_path(wchar_t* path, uint32_t capacity);
// The directory part in short (8.3) form, the last component unchanged.
void to_short_path(wchar_t* path, uint64_t capacity);

// Drops the "\\?\" of a drive path ("\\?\C:...") and turns "\\?\UNC\" into
// "\\"; every other text stays as it is. The last step of resolve_final_path.
void path_strip_final_prefix(wchar_t* path);
