// The launcher's own RT_RCDATA resources: what the packer stored in the
// image beside the stub's code.
#include "launcher/launcher.h"

bool image_rcdata(const wchar_t* name, const uint8_t** data, size_t* size)
{
    // FindResourceW matches a string name in upper case, the way resource
    // compilers store names; the packer stores names so.
    HRSRC info = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (info == nullptr)
        return false;
    *size = SizeofResource(nullptr, info);
    HGLOBAL loaded = LoadResource(nullptr, info);
    *data = loaded == nullptr ? nullptr : (const uint8_t*)LockResource(loaded);
    return true;
}
