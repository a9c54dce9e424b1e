// Fuzz target: the input is an entry stream. Behind a padding entry that
// moves it close to the end of the reader's first window, it is compressed
// into a valid frame and laid out as a payload, then read back in pieces of
// varied sizes; the reader must hand out exactly the stream's bytes and stop
// exactly where a plain walk of the stream says it is damaged.
#include "fuzz/fuzz_support.h"
#include "fuzz/payload_drive.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

#include <string.h>
#include <zstd.h>

#include <vector>

// What a walk of the uncompressed stream expects of the reader.
struct EntriesExpected {
    bool valid = false; // ends with the end marker within the stream
    size_t entries = 0;
    size_t consumed = 0; // bytes up to and including the end marker
};

static bool entries_unit(const uint8_t* data, size_t size, size_t* pos, unsigned* unit)
{
    if (size - *pos < 2)
        return false;
    *unit = data[*pos] | (data[*pos + 1] << 8);
    *pos += 2;
    return true;
}

static EntriesExpected entries_walk(const uint8_t* data, size_t size)
{
    EntriesExpected e;
    size_t pos = 0;
    for (;;) {
        unsigned unit = 0;
        size_t length = 0;
        for (;;) {
            if (!entries_unit(data, size, &pos, &unit))
                return e;
            if (unit == 0)
                break;
            if (++length > PAYLOAD_NAME_CAPACITY - 1)
                return e;
        }
        if (length == 0) {
            e.valid = true;
            e.consumed = pos;
            return e;
        }
        if (size - pos < 8)
            return e;
        uint64_t entry_size = 0;
        for (int i = 7; i >= 0; i--)
            entry_size = entry_size << 8 | data[pos + i];
        pos += 8;
        if (entry_size > size - pos)
            return e;
        pos += (size_t)entry_size;
        e.entries++;
    }
}

// The shipped payload's frame: no content size, no checksum.
static std::vector<uint8_t> entries_payload(const uint8_t* data, size_t size, int level)
{
    static ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    std::vector<uint8_t> payload(PAYLOAD_MAGIC_SIZE + ZSTD_compressBound(size) + PAYLOAD_TRAILER_SIZE);
    memcpy(payload.data(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
    ZSTD_outBuffer out = {payload.data() + PAYLOAD_MAGIC_SIZE, payload.size() - PAYLOAD_MAGIC_SIZE, 0};
    ZSTD_inBuffer in = {data, size, 0};
    size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left) || left != 0)
        fuzz_finding("the entry stream could not be compressed");
    size_t end = PAYLOAD_MAGIC_SIZE + out.pos;
    payload[end] = 0;
    payload[end + 1] = 0;
    uint64_t before = end + PAYLOAD_ZERO_PAIR_SIZE;
    for (int i = 0; i < 8; i++)
        payload[end + 2 + i] = (uint8_t)(before >> (8 * i));
    payload.resize(end + PAYLOAD_TRAILER_SIZE);
    return payload;
}

// Three times in four an entry "p" of zero bytes comes first, so that the
// input starts within 4096 bytes of the window's end and its names and sizes
// straddle the refill of the window.
static void entries_pad(std::vector<uint8_t>* stream, uint32_t h)
{
    if (h % 4 == 0)
        return;
    const size_t header = 2 * 2 + 8;
    uint64_t pad = PAYLOAD_WINDOW_SIZE - header - (h >> 8) % 4096;
    const uint8_t name[4] = {'p', 0, 0, 0};
    stream->insert(stream->end(), name, name + 4);
    for (int i = 0; i < 8; i++)
        stream->push_back((uint8_t)(pad >> (8 * i)));
    stream->resize(stream->size() + pad, 0);
}

// Sizes around the 131072-byte window and the launcher's 32768-byte pieces.
static const size_t entries_piece_sizes[] = {1, 2, 3, 7, 4096, 32767, 32768, 65536, 131071, 131072, 131073, 300000};
static const size_t entries_piece_kinds = sizeof entries_piece_sizes / sizeof entries_piece_sizes[0];
static PayloadDrive entries_drive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_catch_abort();
    // The piece pattern comes from the stream itself so that each input
    // replays the same way.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    size_t pieces[4];
    for (size_t i = 0; i < 4; i++)
        pieces[i] = entries_piece_sizes[(h >> (8 * i)) % entries_piece_kinds];
    std::vector<uint8_t> stream;
    entries_pad(&stream, h);
    stream.insert(stream.end(), data, data + size);
    std::vector<uint8_t> payload = entries_payload(stream.data(), stream.size(), 1 + (int)(h % 3));
    PAYLOAD_DATA = payload.data();
    PAYLOAD_SIZE = payload.size();
    entries_drive = PayloadDrive();
    entries_drive.pieces = pieces;
    entries_drive.piece_count = 4;
    entries_drive.budget = UINT64_MAX;
    entries_drive.record = true;
    payload_drive(&entries_drive);
    EntriesExpected expected = entries_walk(stream.data(), stream.size());

    if (entries_drive.end == FUZZ_END_ABORT)
        fuzz_finding("the reader aborted");
    if (expected.valid) {
        if (entries_drive.end != FUZZ_END_RETURNED || !entries_drive.end_marker)
            fuzz_finding("a sound entry stream was refused");
        if (entries_drive.entries != expected.entries)
            fuzz_finding("the entry count differs");
        if (entries_drive.stream.size() != expected.consumed)
            fuzz_finding("the reader stopped at the wrong place");
    } else {
        if (entries_drive.end != FUZZ_END_FATAL ||
            strcmp(entries_drive.message, "Error, couldn't decode attached data.") != 0)
            fuzz_finding("a damaged entry stream was not refused with the decode message");
        if (entries_drive.stream.size() > stream.size())
            fuzz_finding("the reader handed out more bytes than the stream holds");
    }
    if (!entries_drive.stream.empty() && memcmp(entries_drive.stream.data(), stream.data(), entries_drive.stream.size()) != 0)
        fuzz_finding("the bytes read differ from the stream");
    PAYLOAD_DATA = nullptr;
    PAYLOAD_SIZE = 0;
    return 0;
}
