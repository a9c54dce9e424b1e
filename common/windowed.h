// The windowed variant of the launcher: the same objects as the console
// one, told apart at run time by the subsystem of the running image. user32
// is loaded only here, on first need, so that neither the console launcher
// nor a windowed child pays for it at start-up.
#pragma once
#include "common/molber_windows.h"

// True when the running executable is a GUI-subsystem image.
bool windowed_image(void);
// The address of a user32 function; null (with the last error set) when
// user32 or the function cannot be found.
FARPROC windowed_user32_proc(const char* name);

template <typename Function>
Function windowed_user32(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(windowed_user32_proc(name)));
}
