// The one way our code reaches windows.h: the API level pinned, the header lean.
#pragma once

// Windows 8 is the oldest level whose headers declare AddDllDirectory and the
// LOAD_LIBRARY_SEARCH_* flags that the child needs (Windows 7 has them with
// KB2533623, which every supported Windows 7 installation carries).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WINVER
#define WINVER _WIN32_WINNT
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include <windows.h>
