// The bytes the packer stores for a list setting: each string UTF-16LE with
// its terminator; shared by the tests of the records that read them.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

inline std::vector<uint8_t> stored(const std::vector<std::u16string>& strings)
{
    std::vector<uint8_t> bytes;
    for (const auto& s : strings) {
        for (char16_t unit : s) {
            bytes.push_back((uint8_t)(unit & 0xff));
            bytes.push_back((uint8_t)(unit >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

inline std::wstring wide(const std::u16string& s)
{
    return std::wstring(s.begin(), s.end());
}
