// The running image's subsystem and user32 loaded on demand.
#include "common/windowed.h"

#include "common/system_library.h"

bool windowed_image(void)
{
    // The executable's own headers, mapped at its base address.
    const unsigned char* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

FARPROC windowed_user32_proc(const char* name)
{
    // Process-wide.
    static SystemLibrary user32{nullptr};
    return system_library_procedure(&user32, L"user32.dll", name);
}
