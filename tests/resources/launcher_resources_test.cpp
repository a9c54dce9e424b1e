// The built launcher stub carries its manifest and its seven-size icon.
#include "common/molber_windows.h"
#include "tests/support/test_process.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Resource {
    const uint8_t* data = nullptr;
    DWORD size = 0;
};

// The stub loaded as data only: nothing of it runs, its resources are read.
class LauncherResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::wstring path = test_bin_dir() + L"\\launcher\\molber-launcher.exe";
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << "cannot load " << narrow(path) << " as data, error " << GetLastError();
    }
    void TearDown() override
    {
        if (module != nullptr)
            FreeLibrary(module);
    }

    Resource find(const wchar_t* type, WORD id)
    {
        Resource r;
        HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), type);
        if (info == nullptr)
            return r;
        HGLOBAL loaded = LoadResource(module, info);
        if (loaded == nullptr)
            return r;
        r.data = (const uint8_t*)LockResource(loaded);
        r.size = SizeofResource(module, info);
        return r;
    }

    HMODULE module = nullptr;
};

uint16_t read16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t* p) { return read16(p) | (uint32_t)read16(p + 2) << 16; }

// One entry of a group icon directory as the resource compiler stores it:
// 14 bytes, the image's own resource id in place of a file offset.
struct GroupEntry {
    unsigned width;
    uint32_t bytes;
    uint16_t id;
};

std::vector<GroupEntry> group_entries(const Resource& group)
{
    std::vector<GroupEntry> entries;
    if (group.size < 6 || read16(group.data + 2) != 1)
        return entries;
    unsigned count = read16(group.data + 4);
    if (group.size < 6 + 14 * count)
        return entries;
    for (unsigned i = 0; i < count; i++) {
        const uint8_t* e = group.data + 6 + 14 * i;
        // Width 0 stands for 256.
        entries.push_back({e[0] == 0 ? 256u : e[0], read32(e + 8), read16(e + 12)});
    }
    return entries;
}

const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t read32_big_endian(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The width of one icon image as its own header states it, 0 when the
// header is not a square PNG or a 32-bit DIB with its mask. Parsed here
// rather than decoded through user32: under Wine that brings up a desktop
// process, and the test then stalled whenever other tests ran beside it.
unsigned image_width(const Resource& image)
{
    if (image.size >= 24 && memcmp(image.data, PNG_SIGNATURE, 8) == 0 && memcmp(image.data + 12, "IHDR", 4) == 0) {
        uint32_t width = read32_big_endian(image.data + 16);
        return width == read32_big_endian(image.data + 20) ? width : 0;
    }
    if (image.size < 40 || read32(image.data) != 40 || read16(image.data + 14) != 32)
        return 0;
    uint32_t width = read32(image.data + 4);
    // The height counts the colour rows and the mask rows.
    if (read32(image.data + 8) != 2 * width)
        return 0;
    uint32_t mask_stride = (width + 31) / 32 * 4;
    uint32_t needed = 40 + width * width * 4 + mask_stride * width;
    return image.size == needed ? width : 0;
}

TEST_F(LauncherResources, ManifestRunsAsInvokerWithLongPaths)
{
    Resource manifest = find(RT_MANIFEST, (WORD)(uintptr_t)CREATEPROCESS_MANIFEST_RESOURCE_ID);
    ASSERT_NE(manifest.data, nullptr);
    std::string text((const char*)manifest.data, manifest.size);
    const char* expected[] = {
        "level=\"asInvoker\"",
        "uiAccess=\"false\"",
        "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
    };
    for (const char* part : expected)
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(LauncherResources, GroupIconHoldsSevenSizesWithTheirImages)
{
    Resource group = find(RT_GROUP_ICON, 1);
    ASSERT_NE(group.data, nullptr);
    std::vector<GroupEntry> entries = group_entries(group);
    std::vector<unsigned> widths;
    for (const GroupEntry& e : entries)
        widths.push_back(e.width);
    EXPECT_EQ(widths, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));

    for (const GroupEntry& e : entries) {
        Resource image = find(RT_ICON, e.id);
        ASSERT_NE(image.data, nullptr) << "icon image " << e.id;
        EXPECT_EQ(image.size, e.bytes) << "icon image " << e.id;
        EXPECT_EQ(image_width(image), e.width) << "icon image " << e.id;
    }
}

}  // namespace
