// Reads a packed executable's identity the way Windows programs do and
// prints it, one "key: value" line each, for identity_wine_test.py:
//   identity_probe EXE     the icon group (loaded as a data file), the
//                          version record (GetFileVersionInfoW and
//                          VerQueryValueW) and the manifest's text
//   identity_probe --exists PATH   "exists: yes" or "exists: no"
// User32 is left out on purpose: under Wine it brings up a desktop process
// that stalls the test while other tests run beside it.
#include "common/molber_windows.h"

#include <winver.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Prints what a packed executable shows of itself, through a single mapping of it as data. The
// icon and manifest steps look up their resources in that module, while the version step opens the
// path by itself. A part that is absent is printed as "none" and the next one still runs, so the
// exit status tells only whether the file could be loaded.
static unsigned probe_u16(const BYTE* p)
{
    return p[0] | p[1] << 8;
}

// A name is either a small integer in pointer form, kept as it is, or a string that is valid only
// during the callback and is therefore copied.
static BOOL CALLBACK probe_first_group(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found)
{
    *(LPWSTR*)found = IS_INTRESOURCE(name) ? name : _wcsdup(name);
    // Ends the enumeration, so the first group is the one kept.
    return FALSE;
}

// The result points into the mapped module: it needs no freeing and is valid until FreeLibrary.
// The size is written only when the resource is found.
static const BYTE* probe_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD* size)
{
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr)
        return nullptr;
    *size = SizeofResource(module, info);
    HGLOBAL loaded = LoadResource(module, info);
    return loaded == nullptr ? nullptr : (const BYTE*)LockResource(loaded);
}

// The first group's sizes, each checked against its RT_ICON image.
static void probe_icons(HMODULE module)
{
    LPWSTR group_name = nullptr;
    EnumResourceNamesW(module, RT_GROUP_ICON, probe_first_group, (LONG_PTR)&group_name);
    DWORD size = 0;
    const BYTE* group = group_name == nullptr ? nullptr : probe_resource(module, group_name, RT_GROUP_ICON, &size);
    if (group == nullptr || size < 6) {
        printf("icon: none\n");
        return;
    }
    std::string sizes;
    unsigned count = probe_u16(group + 4);
    // Entries of 14 bytes follow a header of 6. The second test stops at the data's end whatever
    // the count says: 34 bytes hold two entries (6 + 28), even if the count is 3.
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= size; i++) {
        const BYTE* e = group + 6 + 14 * i;
        // The width has one byte, in which 0 stands for 256.
        unsigned width = e[0] == 0 ? 256 : e[0];
        DWORD image_size = 0;
        const BYTE* image = probe_resource(module, MAKEINTRESOURCEW(probe_u16(e + 12)), RT_ICON, &image_size);
        // The cast keeps a top byte of 0x80 or more from being shifted into the sign of an int.
        DWORD stated = e[8] | e[9] << 8 | e[10] << 16 | (DWORD)e[11] << 24;
        bool png = image != nullptr && image_size >= 8 && memcmp(image, "\x89PNG", 4) == 0;
        // Sizes of 16, 32 and a PNG of 256 come out as "16,32,256p".
        sizes += (sizes.empty() ? "" : ",") + std::to_string(width) + (png ? "p" : "");
        if (image == nullptr || image_size != stated)
            sizes += "(missing)";
    }
    printf("icon: %s\n", sizes.c_str());
}

static void probe_manifest(HMODULE module)
{
    DWORD size = 0;
    const BYTE* text = probe_resource(module, MAKEINTRESOURCEW(1), RT_MANIFEST, &size);
    if (text == nullptr) {
        printf("manifest: none\n");
        return;
    }
    // The resource has no terminator, so its size gives the length.
    std::string manifest((const char*)text, size);
    // Keeps the manifest on a single output line.
    for (char& c : manifest) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    printf("manifest: %s\n", manifest.c_str());
}

static std::string probe_utf8(const wchar_t* text)
{
    char out[4096];
    // With -1 the terminator is converted too, so out ends properly. Text too long for the buffer
    // gives 0, and so "?".
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string("?");
}

static void probe_version(const wchar_t* path)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    // The extra byte keeps the vector from being empty when size is 0.
    std::vector<BYTE> data(size + 1);
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data())) {
        printf("version: none\n");
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", (void**)&fixed, &length) && fixed != nullptr)
        printf("version: %lu.%lu.%lu.%lu product %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
               fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
               fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
               fixed->dwProductVersionLS & 0xFFFF);
    WORD* translation = nullptr;
    // A translation is two words, language and code page, hence four bytes. Without one the string
    // keys can't be addressed, and only the numeric version is printed.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", (void**)&translation, &length) ||
        length < 4)
        return;
    const wchar_t* keys[] = {L"CompanyName",    L"FileDescription", L"FileVersion", L"InternalName",
                             L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"};
    for (const wchar_t* key : keys) {
        wchar_t query[128];
        // The first translation picks the table: 0x0409 and 0x04B0 give
        // \StringFileInfo\040904b0\CompanyName.
        swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], key);
        wchar_t* value = nullptr;
        if (VerQueryValueW(data.data(), query, (void**)&value, &length) && value != nullptr)
            printf("%s: %s\n", probe_utf8(key).c_str(), probe_utf8(value).c_str());
    }
}

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && wcscmp(argv[1], L"--exists") == 0) {
        printf("exists: %s\n", GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES ? "no" : "yes");
        return 0;
    }
    if (argc != 2)
        return 2;
    // Loaded this way, none of the executable's code runs and its imports are not resolved.
    HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        printf("error: cannot load as data (%lu)\n", GetLastError());
        return 1;
    }
    probe_icons(module);
    probe_manifest(module);
    FreeLibrary(module);
    probe_version(argv[1]);
    return 0;
}
