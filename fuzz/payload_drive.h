// Drives the payload reader over PAYLOAD_DATA as the launcher's unpacking
// does: name, size, then the data in pieces, entry after entry, up to the end
// marker; a fatal end of the reader comes back as a result.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct PayloadDrive {
    // Set by the caller.
    const size_t* pieces = nullptr; // piece sizes, used in turn (each at most PAYLOAD_DRIVE_MAX_PIECE)
    size_t piece_count = 0;
    uint64_t budget = 0;            // data bytes to read before giving up on the payload
    bool record = false;            // keep the stream as read, for comparison
    // Results.
    int end = 0;                    // a FuzzEnd
    const char* message = nullptr;  // the fatal end's message
    bool end_marker = false;
    bool budget_spent = false;
    size_t entries = 0;
    // Names as UTF-16LE units with their zero, sizes as 8 LE bytes, data.
    std::vector<uint8_t> stream;
};

enum { PAYLOAD_DRIVE_MAX_PIECE = 300000 };

// drive must have static storage: it is written while a fatal end can jump.
void payload_drive(PayloadDrive* drive);
