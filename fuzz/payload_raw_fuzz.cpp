// Fuzz target: the input is the whole payload as the launcher finds it in
// its section, read the way the unpacking reads it.
#include "fuzz/fuzz_support.h"
#include "fuzz/payload_drive.h"
#include "payload/payload_reader.h"

#include <string.h>

static const char* const raw_messages[] = {
    "Error, couldn't find attached data header.",
    "Error, couldn't allocate memory.",
    "Error, couldn't decode attached data.",
};

static bool raw_known_message(const char* message)
{
    for (const char* known : raw_messages)
        if (message != nullptr && strcmp(message, known) == 0)
            return true;
    return false;
}

// The launcher writes in pieces of 32768 bytes.
static const size_t raw_pieces[] = {32768};
static PayloadDrive raw_drive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_catch_abort();
    PAYLOAD_DATA = data;
    PAYLOAD_SIZE = size;
    raw_drive = PayloadDrive();
    raw_drive.pieces = raw_pieces;
    raw_drive.piece_count = 1;
    // A small frame can expand without end; past this the input is dropped.
    raw_drive.budget = 8u << 20;
    payload_drive(&raw_drive);
    if (raw_drive.end == FUZZ_END_ABORT)
        fuzz_finding("the reader aborted");
    if (raw_drive.end == FUZZ_END_FATAL && !raw_known_message(raw_drive.message))
        fuzz_finding("the reader stopped with an unknown message");
    PAYLOAD_DATA = nullptr;
    PAYLOAD_SIZE = 0;
    return 0;
}
