// Locating, decoding and checking the payload of a packed executable.
// ZSTD_getFrameHeader (whether the frame has a checksum) is in zstd's
// advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include "tools/pack/payload/scan.h"

#include "payload/payload_format.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/elf/elf_image.h"
#include "tools/pack/pe/image.h"

#include <string.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The entry stream's parser, fed the decoded bytes in pieces of any size.
class PayloadStream {
public:
    // The visitor may be null, in which case entries are only counted and checked. The summary is
    // kept by reference and updated as entries arrive, so it must outlive the stream.
    PayloadStream(PayloadVisitor* visitor, PayloadSummary& summary) : visitor_(visitor), summary_(summary) {}

    // Returns the first problem, or an empty string. The caller stops at a problem, since the
    // state is not reset for further bytes.
    std::string feed(const uint8_t* bytes, size_t size);
    std::string finish() const;

private:
    // An entry runs name, size, data and back to name; an entry without data skips the data state.
    // An empty name leads to ended, which has no way out.
    enum class State { name, size, data, ended };
    std::string start_entry();

    PayloadVisitor* visitor_;
    PayloadSummary& summary_;
    State state_ = State::name;
    std::u16string name_;
    // Collects a field that may be split between two pieces: the 2 bytes of a name unit or the 8
    // of a size. It is empty whenever the state changes.
    uint8_t pending_[8] = {0};
    size_t pending_size_ = 0;
    // Holds the entry's declared size when start_entry runs, then counts down to 0 as data
    // arrives.
    uint64_t data_left_ = 0;
};

std::string PayloadStream::start_entry()
{
    // Counted before the visitor is asked, so a refused entry is included and messages number
    // entries from 1.
    summary_.entries++;
    summary_.content_bytes += data_left_;
    std::string problem = visitor_ == nullptr ? std::string() : visitor_->entry_begin(name_, data_left_);
    if (!problem.empty())
        return "entry " + std::to_string(summary_.entries) + " '" + pack_utf16_to_utf8(name_) + "' " + problem;
    // An empty entry must be closed here: feed calls entry_end only after taking data bytes, and
    // this entry has none.
    if (data_left_ == 0 && visitor_ != nullptr)
        visitor_->entry_end();
    state_ = data_left_ == 0 ? State::name : State::data;
    // The next name is appended to this string, and an empty one at the terminator means the end
    // marker, so a leftover name would hide the end of the stream.
    name_.clear();
    return std::string();
}

// Runs as a state machine over one piece and keeps its place in the members. An entry "a" of 3
// bytes arrives as 61 00, the terminator 00 00, the size 03 and seven zero bytes, then the data. A
// further 00 00 where the next name would start is the end marker.
std::string PayloadStream::feed(const uint8_t* bytes, size_t size)
{
    size_t i = 0;
    while (i < size) {
        // Tested only while bytes remain, so an empty piece after the end marker is accepted.
        if (state_ == State::ended)
            return "has data after the end marker";
        if (state_ == State::data) {
            // The minimum is taken in 64 bits because a declared size may exceed size_t; the
            // result fits, being at most what is left of this piece.
            size_t n = (size_t)std::min<uint64_t>(data_left_, size - i);
            // The bytes lie in the decoder's output buffer, which the next decompression call
            // overwrites, so a visitor must use or copy them before it returns.
            if (visitor_ != nullptr)
                visitor_->entry_data(bytes + i, n);
            i += n;
            data_left_ -= n;
            if (data_left_ == 0) {
                if (visitor_ != nullptr)
                    visitor_->entry_end();
                state_ = State::name;
            }
            continue;
        }
        // Needs a unit boundary and at least two bytes. If a piece ends in half a unit, that byte
        // goes to pending_ below, the next piece completes it there, and this path then resumes.
        if (state_ == State::name && pending_size_ == 0 && i + 1 < size) {
            // Whole units straight from the bytes: names are most of a
            // payload of many small entries.
            size_t start = i;
            // Both bytes must be zero to stop: the unit 0x0100 is stored as 00 01 and belongs to
            // the name.
            while (i + 1 < size && (bytes[i] | bytes[i + 1]) != 0)
                i += 2;
            size_t units = (i - start) / 2;
            // Checked before the string grows, and counts units from earlier pieces too: 1000 held
            // plus 24 here is 1024, over the limit of 1023.
            if (name_.size() + units > PACK_NAME_MAX_UNITS)
                return "entry " + std::to_string(summary_.entries + 1) + " has a name longer than " +
                       std::to_string(PACK_NAME_MAX_UNITS) + " code units";
            size_t at = name_.size();
            name_.resize(at + units);
            for (size_t k = 0; k < units; k++)
                name_[at + k] = (char16_t)le_read16(bytes + start + 2 * k);
            // Two bytes left means the loop stopped at the terminator, which is skipped. Otherwise
            // at most one byte is left and the name stays open for the next piece.
            if (i + 1 < size) {
                i += 2;
                state_ = name_.empty() ? State::ended : State::size;
            }
            continue;
        }
        // Slow path, a byte at a time, for size fields and for name units that straddle two
        // pieces.
        pending_[pending_size_++] = bytes[i++];
        if (state_ == State::name && pending_size_ == 2) {
            char16_t unit = (char16_t)le_read16(pending_);
            pending_size_ = 0;
            if (unit == 0) {
                state_ = name_.empty() ? State::ended : State::size;
            } else if (name_.size() == PACK_NAME_MAX_UNITS) {
                return "entry " + std::to_string(summary_.entries + 1) + " has a name longer than " +
                       std::to_string(PACK_NAME_MAX_UNITS) + " code units";
            } else {
                name_ += unit;
            }
        } else if (state_ == State::size && pending_size_ == 8) {
            data_left_ = le_read64(pending_);
            pending_size_ = 0;
            std::string problem = start_entry();
            if (!problem.empty())
                return problem;
        }
    }
    return std::string();
}

std::string PayloadStream::finish() const
{
    // Only ended is a complete stream. In the data state the entry is already counted, so its
    // number needs no 1 added, unlike in the name messages of feed.
    switch (state_) {
    case State::ended:
        return std::string();
    case State::data:
        return "entry " + std::to_string(summary_.entries) + " is cut short: " + std::to_string(data_left_) +
               " bytes of its data are missing";
    default:
        return "has no end marker";
    }
}

// Frees the context on each of payload_scan's many early returns. ZSTD_freeDCtx accepts null, so a
// failed creation needs no special case.
struct PayloadDecoder {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~PayloadDecoder() { ZSTD_freeDCtx(context); }
};

// Expects a result for which ZSTD_isError is true.
std::string payload_zstd_problem(size_t result)
{
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
        return "has a frame whose content checksum does not match (the payload is damaged)";
    case ZSTD_error_frameParameter_windowTooLarge:
        return "has a frame that needs a window above 2^27 bytes";
    case ZSTD_error_prefix_unknown:
        return "has no zstd frame after the magic";
    default:
        return std::string("has a frame that cannot be decoded: ") + ZSTD_getErrorName(result);
    }
}

}  // namespace

std::string payload_find_section(const uint8_t* prefix, size_t prefix_size, uint64_t file_size, PayloadPlace& place)
{
    PeHeaders h;
    std::string problem = pe_read_headers(prefix, prefix_size, h);
    if (!problem.empty())
        return problem;
    if (h.magic != PE_MAGIC_PE32_PLUS)
        return "is not a PE32+ image";
    // The zero count must be refused first, because the offset of the last header is computed from
    // section_count - 1.
    if (h.section_count == 0 || pe_section_table_end(h) > prefix_size)
        return "has a section table past its headers";
    PeSection last =
        pe_read_section(prefix + h.section_table_offset + (h.section_count - 1) * PE_SECTION_HEADER_SIZE);
    // Padded with zeros to the full 8 bytes of a section name, so a longer name that merely begins
    // alike does not match.
    char name[8] = {0};
    memcpy(name, PAYLOAD_SECTION_NAME, sizeof PAYLOAD_SECTION_NAME - 1);
    if (memcmp(last.name, name, 8) != 0)
        return "has no payload (its last section is not '" PAYLOAD_SECTION_NAME "')";
    // Widened to 64 bits so that the sum of offset and size below cannot wrap around 32 bits and
    // slip under file_size.
    uint64_t virtual_size = last.virtual_size;
    uint64_t raw_size = last.raw_size;
    uint64_t raw_offset = last.raw_offset;
    // The payload's length is the section's VirtualSize; the raw data holds
    // it with padding up to the file alignment.
    if (virtual_size > raw_size || raw_offset + raw_size > file_size)
        return "has a payload section that runs past the end of the file";
    place.offset = raw_offset;
    place.size = virtual_size;
    return std::string();
}

// A Linux executable keeps its payload in the ELF section ".molber"; its
// names follow the Linux rules.
PayloadPlace payload_locate_elf(PackInput& input)
{
    // Seeks before each read, so elf_locate_section may ask for offsets in any order.
    ElfReadFn read = [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        pack_input_seek(input, offset);
        return pack_input_read(input, buffer, size);
    };
    bool found = false;
    PayloadPlace place;
    std::string problem = elf_locate_section(read, input.size, PAYLOAD_SECTION_NAME, found, place.offset, place.size);
    if (problem.empty() && !found)
        problem = "has no payload (no '" PAYLOAD_SECTION_NAME "' section): it is no packed Linux executable";
    if (!problem.empty())
        throw PackError("'" + input.shown + "' " + problem);
    // Must come before payload_scan hands names to a visitor: pack_name_problem and pack_fold_unit
    // both choose their rules by this target.
    pack_set_name_target(PackNameTarget::for_linux);
    return place;
}

PayloadPlace payload_locate(PackInput& input)
{
    std::vector<uint8_t> prefix = pack_input_headers(input, std::string());
    if (elf_has_magic(prefix.data(), prefix.size()))
        return payload_locate_elf(input);
    PayloadPlace place;
    std::string problem = payload_find_section(prefix.data(), prefix.size(), input.size, place);
    if (!problem.empty())
        throw PackError("'" + input.shown + "' " + problem);
    return place;
}

std::string payload_scan(PackInput& input, const PayloadPlace& place, PayloadVisitor* visitor,
                         PayloadSummary& summary)
{
    // Clears results of an earlier scan. After a problem the summary holds the counts up to that
    // point.
    summary = PayloadSummary();
    summary.payload_bytes = place.size;
    // Also keeps the subtraction that gives frame_left from wrapping below zero.
    if (place.size < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE)
        return "has a payload of " + std::to_string(place.size) + " bytes, too short for the magic and the trailer";
    std::vector<uint8_t> in(PACK_IO_CHUNK);
    pack_input_seek(input, place.offset);
    if (pack_input_read(input, in.data(), PAYLOAD_MAGIC_SIZE) != PAYLOAD_MAGIC_SIZE)
        return "shrank while it was read";
    if (memcmp(in.data(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0)
        return "has a payload that does not start with the magic \"" PAYLOAD_MAGIC "\"";

    PayloadDecoder decoder;
    if (decoder.context == nullptr)
        throw PackError("zstd: cannot create a decompression context");
    ZSTD_DCtx_setParameter(decoder.context, ZSTD_d_windowLogMax, PAYLOAD_MAX_WINDOW_LOG);
    std::vector<uint8_t> out(ZSTD_DStreamOutSize());
    PayloadStream stream(visitor, summary);
    // Compressed bytes still unread between magic and trailer. Reads are capped by it, so the
    // decoder is not given trailer bytes.
    uint64_t frame_left = place.size - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE;
    bool header_seen = false;
    // Last return of ZSTD_decompressStream, where 0 means the frame is fully decoded and flushed.
    // Starting at 1 makes the loop run at least once.
    size_t result = 1;
    while (result != 0) {
        if (frame_left == 0)
            return "has a frame that is cut short before its end";
        size_t n = (size_t)std::min<uint64_t>(frame_left, in.size());
        if (pack_input_read(input, in.data(), n) != n)
            return "shrank while it was read";
        frame_left -= n;
        if (!header_seen) {
            ZSTD_frameHeader header;
            // Returns 0 only for a complete header. Otherwise has_checksum stays false, and a
            // malformed frame is left for ZSTD_decompressStream to report.
            if (ZSTD_getFrameHeader(&header, in.data(), n) == 0) {
                summary.has_checksum = header.checksumFlag != 0;
                header_seen = true;
            }
        }
        ZSTD_inBuffer source = {in.data(), n, 0};
        while (source.pos < source.size) {
            // Catches extra bytes in the chunk where the frame ended; without it the next call
            // would start decoding a second frame. Extra bytes not yet read are caught after the
            // outer loop.
            if (result == 0)
                return "has bytes after its frame before the trailer (a second frame or garbage)";
            ZSTD_outBuffer sink = {out.data(), out.size(), 0};
            result = ZSTD_decompressStream(decoder.context, &sink, &source);
            if (ZSTD_isError(result))
                return payload_zstd_problem(result);
            std::string problem = stream.feed(out.data(), sink.pos);
            if (!problem.empty())
                return problem;
            // A call that filled the output may hold more of it back.
            while (result != 0 && sink.pos == sink.size) {
                // The input may already be used up while decoded bytes wait inside zstd. Without
                // this draining, a last chunk in that state would end the inner loop with result
                // still nonzero, and a whole frame would be reported as cut short.
                sink.pos = 0;
                result = ZSTD_decompressStream(decoder.context, &sink, &source);
                if (ZSTD_isError(result))
                    return payload_zstd_problem(result);
                problem = stream.feed(out.data(), sink.pos);
                if (!problem.empty())
                    return problem;
            }
        }
    }
    if (frame_left != 0)
        return "has bytes after its frame before the trailer (a second frame or garbage)";
    // A frame can be intact while the entries in it stop early, so the parser's final state is
    // checked separately.
    std::string problem = stream.finish();
    if (!problem.empty())
        return problem;
    uint8_t trailer[PAYLOAD_TRAILER_SIZE];
    // No seek is needed: the magic and all frame bytes have been read in sequence, so the input
    // stands at the trailer.
    if (pack_input_read(input, trailer, sizeof trailer) != sizeof trailer)
        return "shrank while it was read";
    if (trailer[0] != 0 || trailer[1] != 0)
        return "has no zero pair after its frame";
    uint64_t length = le_read64(trailer + PAYLOAD_ZERO_PAIR_SIZE);
    // The stored length covers the magic, the frame and the zero pair but not its own field, just
    // as PayloadWriter::finish writes it.
    if (length != place.size - PAYLOAD_TRAILING_LENGTH_SIZE)
        return "has a trailing length of " + std::to_string(length) + " where " +
               std::to_string(place.size - PAYLOAD_TRAILING_LENGTH_SIZE) + " is due";
    return std::string();
}
