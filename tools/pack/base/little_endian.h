// Little-endian fields in bytes: the one set of readers and writers for the
// PE headers, the resource tree, the icon and version records and the
// payload's entry records. The caller has checked the bounds.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

inline uint16_t le_read16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

inline uint32_t le_read32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t le_read64(const uint8_t* p)
{
    return (uint64_t)le_read32(p) | ((uint64_t)le_read32(p + 4) << 32);
}

inline void le_write16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void le_write32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline void le_write64(uint8_t* p, uint64_t v)
{
    le_write32(p, (uint32_t)v);
    le_write32(p + 4, (uint32_t)(v >> 32));
}

inline void le_append16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

inline void le_append32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}
