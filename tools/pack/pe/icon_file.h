// Icons: an .ico file checked and split into its images, the icon group
// resource that lists them, and a group read back from an image.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct IconImage {
    unsigned width = 0;   // 1 to 256
    unsigned height = 0;
    uint8_t colors = 0;   // palette entries as the directory gives them
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    bool png = false;
    std::vector<uint8_t> data;
};

// An icon file, or an icon group, may hold at most this many images, of
// this many bytes in all.
#define ICON_MAX_IMAGES 64
#define ICON_MAX_BYTES (16u << 20)

// Checks the file (header, directory, every image: a PNG or a DIB whose
// header agrees with its directory entry, nothing outside the file) and
// returns why it is refused, or "".
std::string icon_read_file(const uint8_t* data, size_t size, std::vector<IconImage>& images);

// The RT_GROUP_ICON resource for images stored as RT_ICON first_id,
// first_id + 1, and so on.
std::vector<uint8_t> icon_group_bytes(const std::vector<IconImage>& images, uint16_t first_id);

// One entry of a group resource.
struct IconGroupEntry {
    unsigned width = 0;
    unsigned height = 0;
    uint16_t bit_count = 0;
    uint32_t bytes = 0;
    uint16_t id = 0;
};
std::string icon_read_group(const uint8_t* data, size_t size, std::vector<IconGroupEntry>& entries);

// Checks one image's bytes against the size its entry states.
std::string icon_check_image(const uint8_t* data, size_t size, unsigned width, unsigned height, bool& png);
