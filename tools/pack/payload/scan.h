// Reading a packed executable's payload back: finding its section in the
// file, decoding the entry stream and checking every field the format fixes.
// The file may come from anywhere, so every offset and size is checked
// against the bytes that are really there.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/pack/host/host.h"

// Where the payload section's bytes lie in the file.
struct PayloadPlace {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Finds the payload section (the last section, named ".molber") in prefix,
// the first min(file_size, PE_HEADER_LIMIT) bytes of a file. Returns why
// there is none, or an empty string.
std::string payload_find_section(const uint8_t* prefix, size_t prefix_size, uint64_t file_size,
                                 PayloadPlace& place);

// Receives the entries of a payload as they are decoded.
struct PayloadVisitor {
    // Returns why the name is refused, or an empty string.
    virtual std::string entry_begin(const std::u16string& name, uint64_t size) = 0;
    virtual void entry_data(const uint8_t* bytes, size_t size) = 0;
    virtual void entry_end() = 0;

protected:
    ~PayloadVisitor() = default;
};

struct PayloadSummary {
    uint64_t entries = 0;
    uint64_t content_bytes = 0;
    uint64_t payload_bytes = 0;
    bool has_checksum = false;
};

// Decodes the whole payload at place in input and checks, in this order as
// the bytes come: the magic, the frame (one frame, a window of at most
// 2^27, the checksum when there is one), the entry records, the end marker
// with nothing after it, the zero pair and the trailing length. Returns the
// first problem found, or an empty string. visitor may be null.
std::string payload_scan(PackInput& input, const PayloadPlace& place, PayloadVisitor* visitor,
                         PayloadSummary& summary);

// Opens a packed executable and finds its payload; throws a PackError.
PayloadPlace payload_locate(PackInput& input);
