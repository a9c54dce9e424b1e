// .ico files and icon groups. The file: a 6-byte header (0, type 1, count),
// 16-byte entries (width, height, colors, reserved, planes, bit count, byte
// count, file offset; 0 stands for 256), then the images. A group resource
// has the same header and 14-byte entries whose last field is the RT_ICON
// id in place of the offset.
#include "tools/pack/pe/icon_file.h"

#include "tools/pack/base/little_endian.h"
#include "tools/pack/pe/image.h"

#include <string.h>

#include <algorithm>

namespace {

// Splits icon files into checked images and converts between those images and the group resource
// that lists them. Reading a file walks its directory, bounds each entry's data, and hands the
// bytes to a PNG or bitmap check that compares the real dimensions with the stated ones. The
// checks return the rest of a sentence, which the reader puts after a label naming the image; an
// empty string means success. Writing a group and reading it back mirror each other, including the
// stored 0 for a side of 256.
const uint8_t ICON_PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const uint32_t ICON_DIB_HEADER = 40;

// PNG stores its numbers with the high byte first, unlike the icon directory and bitmap headers,
// which go through le_read.
uint32_t icon_big32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A byte cannot hold 256, so the directory stores 0 for it; icon_group_bytes reverses this by
// masking.
unsigned icon_side(uint8_t stored)
{
    return stored == 0 ? 256u : stored;
}

std::string icon_size_text(unsigned width, unsigned height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// The 29 bytes demanded reach the end of the IHDR data: 8 of signature, 8 of chunk length and
// type, 13 of content. The constant 0x0D000000 is the big-endian length 13 as a little-endian read
// sees it.
std::string icon_check_png(const uint8_t* data, size_t size, unsigned width, unsigned height)
{
    // The signature, then the IHDR chunk: length 13, type, width, height.
    if (size < 8 + 8 + 13 || le_read32(data + 8) != 0x0D000000 || memcmp(data + 12, "IHDR", 4) != 0)
        return "is a PNG without its IHDR header";
    uint32_t w = icon_big32(data + 16);
    uint32_t h = icon_big32(data + 20);
    if (w != width || h != height)
        return "is a PNG of " + icon_size_text(w, h) + " where the directory says " + icon_size_text(width, height);
    return std::string();
}

std::string icon_check_dib(const uint8_t* data, size_t size, unsigned width, unsigned height)
{
    // Besides the minimum of 40 bytes, the header's own stated length must fit in the data,
    // because the palette and pixels are counted from its end.
    if (size < ICON_DIB_HEADER || le_read32(data) < ICON_DIB_HEADER || le_read32(data) > size)
        return "has neither a PNG signature nor a bitmap header";
    uint32_t header = le_read32(data);
    uint32_t w = le_read32(data + 4);
    uint32_t h = le_read32(data + 8);
    uint16_t planes = le_read16(data + 12);
    uint16_t bits = le_read16(data + 14);
    uint32_t compression = le_read32(data + 16);
    uint32_t used_colors = le_read32(data + 32);
    // The height counts the colour rows and the mask rows.
    if (w != width || h != 2 * height)
        return "is a bitmap of " + icon_size_text(w, h / 2) + " where the directory says " +
               icon_size_text(width, height);
    if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return "is a bitmap with " + std::to_string(planes) + " planes of " + std::to_string(bits) +
               " bits, not one plane of 1, 4, 8, 16, 24 or 32";
    if (compression != 0)
        return "is a compressed bitmap (icons hold uncompressed ones)";
    // A palette exists up to 8 bits, with 4 bytes a colour. A used count of 0 means the full
    // table, and a larger count than the depth allows is capped: 4 bits give at most 16 colours,
    // 64 bytes.
    uint64_t palette = bits <= 8 ? 4ull * (used_colors != 0 ? std::min<uint32_t>(used_colors, 1u << bits)
                                                              : 1u << bits)
                                 : 0;
    // Rows are padded to 32 bits. For 32x32 at 4 bits the colour row takes 16 bytes and the mask
    // row 4, so the image needs 40 + 64 + 20 * 32 = 744 bytes.
    uint64_t colour_stride = ((uint64_t)width * bits + 31) / 32 * 4;
    uint64_t mask_stride = ((uint64_t)width + 31) / 32 * 4;
    uint64_t needed = header + palette + (colour_stride + mask_stride) * height;
    if (needed > size)
        return "is a bitmap cut short (" + std::to_string(size) + " bytes of " + std::to_string(needed) + ")";
    return std::string();
}

}  // namespace

std::string icon_check_image(const uint8_t* data, size_t size, unsigned width, unsigned height, bool& png)
{
    // The signature alone picks the check; png is set even when the image is then refused.
    png = size >= 8 && memcmp(data, ICON_PNG_SIGNATURE, 8) == 0;
    return png ? icon_check_png(data, size, width, height) : icon_check_dib(data, size, width, height);
}

std::string icon_read_file(const uint8_t* data, size_t size, std::vector<IconImage>& images)
{
    // The list is emptied first, but a later failure leaves the images accepted until then, so use
    // it only when the result is empty.
    images.clear();
    if (size < 6 || le_read16(data) != 0 || le_read16(data + 2) != 1)
        return "is not an icon file (no icon header)";
    unsigned count = le_read16(data + 4);
    if (count == 0)
        return "holds no images";
    if (count > ICON_MAX_IMAGES)
        return "holds " + std::to_string(count) + " images; at most " + std::to_string(ICON_MAX_IMAGES) +
               " are taken";
    // This is checked before the loop, so each 16-byte entry can be read without a further test.
    uint64_t directory_end = 6 + 16ull * count;
    if (directory_end > size)
        return "is cut short inside its directory";
    for (unsigned i = 0; i < count; i++) {
        const uint8_t* e = data + 6 + 16 * i;
        IconImage image;
        image.width = icon_side(e[0]);
        image.height = icon_side(e[1]);
        image.colors = e[2];
        image.planes = le_read16(e + 4);
        image.bit_count = le_read16(e + 6);
        uint32_t bytes = le_read32(e + 8);
        uint32_t offset = le_read32(e + 12);
        std::string label = "image " + std::to_string(i + 1) + " (" + icon_size_text(image.width, image.height) + ")";
        if (bytes == 0 || offset < directory_end)
            return label + " has no data or overlaps the directory";
        // Adding in 64 bits keeps a large offset plus size from wrapping past the test.
        if ((uint64_t)offset + bytes > size)
            return label + " runs past the end of the file (cut short?)";
        std::string problem = icon_check_image(data + offset, bytes, image.width, image.height, image.png);
        if (!problem.empty())
            return label + " " + problem;
        // A directory may leave the depth at 0; the bitmap header has it at byte 14, readable
        // because the check above has demanded at least 40 bytes. The depth must be settled before
        // the duplicate test below. A PNG keeps its 0.
        if (!image.png && image.bit_count == 0)
            image.bit_count = le_read16(data + offset + 14);
        if (image.planes == 0)
            image.planes = 1;
        for (const IconImage& other : images) {
            if (other.width == image.width && other.height == image.height && other.bit_count == image.bit_count)
                return label + " has the same size and depth as an earlier one";
        }
        image.data.assign(data + offset, data + offset + bytes);
        images.push_back(std::move(image));
    }
    return std::string();
}

std::vector<uint8_t> icon_group_bytes(const std::vector<IconImage>& images, uint16_t first_id)
{
    std::vector<uint8_t> out(6 + 14 * images.size(), 0);
    // The vector starts zeroed, so only the type and the count need writing in the header.
    out[2] = 1;
    le_write16(&out[4], (uint16_t)images.size());
    for (size_t i = 0; i < images.size(); i++) {
        const IconImage& image = images[i];
        uint8_t* e = out.data() + 6 + 14 * i;
        // Masking stores 256 as 0 and leaves smaller sides unchanged.
        e[0] = (uint8_t)(image.width & 0xFF);
        e[1] = (uint8_t)(image.height & 0xFF);
        e[2] = image.colors;
        le_write16(e + 4, (uint16_t)image.planes);
        le_write16(e + 6, (uint16_t)image.bit_count);
        le_write32(e + 8, (uint32_t)image.data.size());
        // Ids follow the order of images, so the RT_ICON resources must be stored in that same
        // order.
        le_write16(e + 12, (uint16_t)(first_id + i));
    }
    return out;
}

std::string icon_read_group(const uint8_t* data, size_t size, std::vector<IconGroupEntry>& entries)
{
    entries.clear();
    if (size < 6 || le_read16(data) != 0 || le_read16(data + 2) != 1)
        return "has an icon group without its header";
    unsigned count = le_read16(data + 4);
    // Trailing bytes are accepted, since only a group shorter than its count demands is refused. A
    // count of 0 yields an empty list.
    if (6 + 14ull * count > size)
        return "has an icon group cut short";
    for (unsigned i = 0; i < count; i++) {
        const uint8_t* e = data + 6 + 14 * i;
        IconGroupEntry entry;
        entry.width = icon_side(e[0]);
        entry.height = icon_side(e[1]);
        entry.bit_count = le_read16(e + 6);
        entry.bytes = le_read32(e + 8);
        entry.id = le_read16(e + 12);
        entries.push_back(entry);
    }
    return std::string();
}
