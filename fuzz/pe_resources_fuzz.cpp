// Fuzz target: the packer's readers of resources that come from outside
// (an application library's resource tree, an .ico file, a version record,
// a manifest), and the tree writer on whatever the reader accepts.
//
// Input: byte 0 picks the reader (mod 5), the rest is its input:
// 0 a whole PE file, 1 a resource section mapped at SECTION_RVA with its
// root at the start, 2 an .ico file, 3 a version record, 4 a manifest.
// What a reader accepts must survive a write and a read back unchanged.
#include "fuzz/fuzz_support.h"
#include "tools/pack/pe/icon_file.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/manifest.h"
#include "tools/pack/pe/resources.h"
#include "tools/pack/pe/version_record.h"

#include <algorithm>
#include <string>
#include <vector>

static const uint32_t SECTION_RVA = 0x3000;

static bool fuzz_same_entries(std::vector<ResEntry> a, std::vector<ResEntry> b)
{
    auto less = [](const ResEntry& x, const ResEntry& y) {
        if (!(x.type == y.type))
            return x.type < y.type;
        if (!(x.name == y.name))
            return x.name < y.name;
        return x.language < y.language;
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (!(a[i].type == b[i].type) || !(a[i].name == b[i].name) || a[i].language != b[i].language ||
            a[i].codepage != b[i].codepage || a[i].data != b[i].data)
            return false;
    }
    return true;
}

static void fuzz_round_trip(const std::vector<ResEntry>& entries)
{
    std::vector<uint8_t> bytes;
    if (!res_write(entries, SECTION_RVA, bytes).empty())
        return;  // a key twice: the writer refuses it
    std::vector<ResEntry> again;
    std::string problem = res_read(bytes.data(), bytes.size(), SECTION_RVA, SECTION_RVA, again);
    if (!problem.empty())
        fuzz_finding(("a written tree is refused: " + problem).c_str());
    if (!fuzz_same_entries(entries, again))
        fuzz_finding("a written tree reads back different");
}

static void fuzz_pe(const uint8_t* data, size_t size)
{
    ResPlace place;
    if (!res_find(data, std::min<size_t>(size, PE_HEADER_LIMIT), size, place).empty() || !place.present)
        return;
    if ((uint64_t)place.section_offset + place.section_size > size)
        fuzz_finding("the resource section found lies outside the file");
    std::vector<ResEntry> entries;
    if (res_read(data + place.section_offset, place.section_size, place.section_rva, place.directory_rva, entries)
            .empty())
        fuzz_round_trip(entries);
}

static void fuzz_icon(const uint8_t* data, size_t size)
{
    std::vector<IconImage> images;
    if (!icon_read_file(data, size, images).empty())
        return;
    std::vector<uint8_t> group = icon_group_bytes(images, 1);
    std::vector<IconGroupEntry> entries;
    if (!icon_read_group(group.data(), group.size(), entries).empty() || entries.size() != images.size())
        fuzz_finding("a written icon group reads back different");
    for (size_t i = 0; i < images.size(); i++) {
        bool png = false;
        if (entries[i].width != images[i].width || entries[i].bytes != images[i].data.size() ||
            !icon_check_image(images[i].data.data(), images[i].data.size(), entries[i].width, entries[i].height, png)
                 .empty())
            fuzz_finding("an accepted icon image does not pass its own check");
    }
}

static void fuzz_version(const uint8_t* data, size_t size)
{
    VersionRecord record;
    if (!version_read(data, size, record).empty())
        return;
    std::vector<uint8_t> bytes;
    if (!version_write(record, bytes).empty())
        return;
    VersionRecord again;
    if (!version_read(bytes.data(), bytes.size(), again).empty() || again.strings != record.strings ||
        !std::equal(record.file_version, record.file_version + 4, again.file_version))
        fuzz_finding("a written version record reads back different");
}

static void fuzz_manifest(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    if (!manifest_check(text).empty())
        return;
    (void)manifest_level(text);
    (void)manifest_dpi_awareness(text);
    bool level_set = manifest_set_level(text, "requireAdministrator");
    manifest_set_dpi_aware(text);
    // The edits keep a manifest one, unless they made it too large.
    if (text.size() <= MANIFEST_MAX_BYTES && !manifest_check(text).empty())
        fuzz_finding(("an edited manifest is refused: " + manifest_check(text)).c_str());
    if ((level_set && manifest_level(text) != "requireAdministrator") || manifest_dpi_awareness(text) != "PerMonitorV2")
        fuzz_finding("an edited manifest does not say what was set");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_catch_abort();
    if (size < 1)
        return 0;
    const uint8_t* input = data + 1;
    size_t input_size = size - 1;
    switch (data[0] % 5) {
    case 0:
        fuzz_pe(input, input_size);
        break;
    case 1: {
        std::vector<ResEntry> entries;
        if (res_read(input, input_size, SECTION_RVA, SECTION_RVA, entries).empty())
            fuzz_round_trip(entries);
        break;
    }
    case 2:
        fuzz_icon(input, input_size);
        break;
    case 3:
        fuzz_version(input, input_size);
        break;
    default:
        fuzz_manifest(input, input_size);
        break;
    }
    return 0;
}
