// The forward-only payload reader over one 131072-byte window.
#include "payload/payload_reader.h"

#include "common/fatal.h"
#include "payload/payload_format.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

const unsigned char* PAYLOAD_DATA = nullptr;
size_t PAYLOAD_SIZE = 0;

#define PAYLOAD_HEADER_MESSAGE "Error, couldn't find attached data header."
#define PAYLOAD_MEMORY_MESSAGE "Error, couldn't allocate memory."
#define PAYLOAD_DECODE_MESSAGE "Error, couldn't decode attached data."

static ZSTD_DCtx* payload_decoder;
static ZSTD_inBuffer payload_input;
// Between decoder calls: size = valid bytes, pos = next byte not handed out.
static ZSTD_outBuffer window;
// Whether the latest decoder call of the current request filled the whole
// window; only then may the decoder hold output once its input is used up.
static bool window_filled;
// Whether the decoder has finished the frame: checked its checksum, if it
// has one, and handed out all of its content.
static bool frame_complete;

static bool payload_header_found(void)
{
    if (PAYLOAD_DATA == nullptr || PAYLOAD_SIZE < PAYLOAD_MAGIC_SIZE)
        return false;
    for (size_t i = 0; i < PAYLOAD_MAGIC_SIZE; i++)
        if (PAYLOAD_DATA[i] != (unsigned char)PAYLOAD_MAGIC[i])
            return false;
    return true;
}

void open_payload(void)
{
    if (!payload_header_found())
        fatal_exit(PAYLOAD_HEADER_MESSAGE);
    void* buffer = malloc(PAYLOAD_WINDOW_SIZE);
    if (buffer == nullptr)
        fatal_exit(PAYLOAD_MEMORY_MESSAGE);
    payload_decoder = ZSTD_createDCtx();
    if (payload_decoder == nullptr)
        fatal_exit(PAYLOAD_MEMORY_MESSAGE);
    payload_input.src = PAYLOAD_DATA + PAYLOAD_MAGIC_SIZE;
    payload_input.size = PAYLOAD_SIZE - PAYLOAD_MAGIC_SIZE;
    payload_input.pos = 0;
    window.dst = buffer;
    window.size = 0;
    window.pos = 0;
    frame_complete = false;
}

static void payload_fill_window(void)
{
    window.pos = 0;
    window.size = PAYLOAD_WINDOW_SIZE;
    size_t result = ZSTD_decompressStream(payload_decoder, &window, &payload_input);
    window_filled = window.pos == PAYLOAD_WINDOW_SIZE;
    if (ZSTD_isError(result))
        fatal_exit(PAYLOAD_DECODE_MESSAGE);
    frame_complete = result == 0;
    window.size = window.pos;
    window.pos = 0;
}

// Refills the window until it holds a byte not handed out yet.
static void payload_window_ready(void)
{
    while (window.pos == window.size) {
        if (payload_input.pos < payload_input.size || window_filled)
            payload_fill_window();
        else
            // The input is used up and the decoder left room in the window:
            // it has handed out all it will, so the bytes wanted never come.
            fatal_exit(PAYLOAD_DECODE_MESSAGE);
    }
}

// The next piece in place: at most count bytes, as many as the window holds.
static const unsigned char* payload_take(size_t* count)
{
    payload_window_ready();
    size_t available = window.size - window.pos;
    if (*count > available)
        *count = available;
    const unsigned char* piece = (const unsigned char*)window.dst + window.pos;
    window.pos += *count;
    return piece;
}

void read_payload_exact(void* destination, size_t count)
{
    if (count == 0)
        return;
    unsigned char* out = (unsigned char*)destination;
    window_filled = false;
    while (count > 0) {
        size_t n = count;
        const unsigned char* piece = payload_take(&n);
        memcpy(out, piece, n);
        out += n;
        count -= n;
    }
}

// Unlike a request for exact bytes, a piece does not forget that the last
// fill filled the window: the pieces of one entry are one request, and the
// decoder may still hold output once its input is used up.
size_t read_payload_piece(const unsigned char** piece, size_t count)
{
    if (count == 0) {
        *piece = nullptr;
        return 0;
    }
    *piece = payload_take(&count);
    return count;
}

static wchar_t payload_read_unit(void)
{
    unsigned char bytes[2];
    read_payload_exact(bytes, sizeof bytes);
    return (wchar_t)(bytes[0] | (bytes[1] << 8));
}

bool read_entry_name(wchar_t* buffer)
{
    for (size_t i = 0;; i++) {
        wchar_t unit = payload_read_unit();
        if (unit != 0 && i == PAYLOAD_NAME_CAPACITY - 1)
            fatal_exit(PAYLOAD_DECODE_MESSAGE);
        buffer[i] = unit;
        if (unit == 0)
            return i > 0;
    }
}

uint64_t read_entry_size(void)
{
    unsigned char bytes[8];
    read_payload_exact(bytes, sizeof bytes);
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--)
        size = (size << 8) | bytes[i];
    return size;
}

// The end marker can come before the decoder has reached the end of the
// frame, where its checksum is; the window may also have been filled to the
// last byte. Decoding on to the frame's end finds a damaged payload before
// anything runs, and any byte after the end marker is damage too.
void finish_payload(void)
{
    for (;;) {
        if (window.pos < window.size)
            fatal_exit(PAYLOAD_DECODE_MESSAGE);
        if (frame_complete)
            return;
        size_t consumed = payload_input.pos;
        payload_fill_window();
        if (window.size == 0 && payload_input.pos == consumed && !frame_complete)
            fatal_exit(PAYLOAD_DECODE_MESSAGE);
    }
}

void close_payload(void)
{
    ZSTD_freeDCtx(payload_decoder);
    payload_decoder = nullptr;
    free(window.dst);
    window.dst = nullptr;
    window.size = 0;
    window.pos = 0;
}
