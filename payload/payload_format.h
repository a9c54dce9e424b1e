// The payload's layout: "KAY", one zstd frame holding the entry stream, two
// zero bytes and the 8-byte little-endian count of the bytes before it.
// Each entry: a UTF-16LE name ending in one zero unit, a 64-bit LE size, the
// data. An empty name ends the stream.
#pragma once

#define PAYLOAD_MAGIC "KAY"
#define PAYLOAD_MAGIC_SIZE 3
#define PAYLOAD_ZERO_PAIR_SIZE 2
#define PAYLOAD_TRAILING_LENGTH_SIZE 8
#define PAYLOAD_TRAILER_SIZE (PAYLOAD_ZERO_PAIR_SIZE + PAYLOAD_TRAILING_LENGTH_SIZE)
#define PAYLOAD_WINDOW_SIZE 131072
// Names hold at most 1023 code units; the buffer holds the terminator too.
#define PAYLOAD_NAME_CAPACITY 1024
// The largest zstd window the launcher's default decoder accepts.
#define PAYLOAD_MAX_WINDOW_LOG 27
// The PE section of a packed launcher that holds the payload.
#define PAYLOAD_SECTION_NAME ".molber"
