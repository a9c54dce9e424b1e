// The version record (a VS_VERSIONINFO resource): written from fields, and
// read back from any image's resource, which may come from anywhere.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct VersionRecord {
    uint16_t file_version[4] = {0, 0, 0, 0};
    uint16_t product_version[4] = {0, 0, 0, 0};
    uint32_t file_flags = 0;
    // The string table's language and code page (US English, UTF-16).
    uint16_t language = 0x0409;
    uint16_t codepage = 1200;
    // Key and value, in the order they are written.
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// The value of key, or null.
const std::u16string* version_string(const VersionRecord& record, const std::u16string& key);
// Sets key (adding it at the end when new).
void version_set(VersionRecord& record, const std::u16string& key, const std::u16string& value);

// The resource's bytes. Returns why it cannot be written (it would exceed
// the 64 KiB a record's length field holds), or "".
std::string version_write(const VersionRecord& record, std::vector<uint8_t>& bytes);
// Reads the fixed part and the first string table. Returns why the record
// is refused, or "".
std::string version_read(const uint8_t* data, size_t size, VersionRecord& record);

// "a.b.c.d", each 0 to 65535; fewer parts stand for the missing ones as 0.
bool version_parse_number(const std::string& text, uint16_t parts[4]);
std::string version_number_text(const uint16_t parts[4]);
