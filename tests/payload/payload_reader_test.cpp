// The payload reader over real zstd frames: exact bytes, entries, fatal ends.
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
// For the frame-header look-ups that check the fixtures.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const char* const HEADER_MESSAGE = "Error, couldn't find attached data header.";
const char* const DECODE_MESSAGE = "Error, couldn't decode attached data.";

// --- entry streams ---------------------------------------------------------

void put_name(Bytes& s, const std::u16string& name)
{
    for (char16_t unit : name) {
        s.push_back((unsigned char)(unit & 0xFF));
        s.push_back((unsigned char)(unit >> 8));
    }
    s.push_back(0);
    s.push_back(0);
}

void put_size(Bytes& s, uint64_t size)
{
    for (int i = 0; i < 8; i++)
        s.push_back((unsigned char)(size >> (8 * i)));
}

void put_end(Bytes& s)
{
    s.push_back(0);
    s.push_back(0);
}

struct Entry {
    std::u16string name;
    Bytes data;
};

Bytes entry_stream(const std::vector<Entry>& entries, bool end_marker = true)
{
    Bytes s;
    for (const Entry& e : entries) {
        put_name(s, e.name);
        put_size(s, e.data.size());
        s.insert(s.end(), e.data.begin(), e.data.end());
    }
    if (end_marker)
        put_end(s);
    return s;
}

// Runs of repeated text between stretches of noise, so that the compressor
// makes both compressed and raw blocks. Seeded: every run sees the same bytes.
Bytes sample_data(size_t size, uint32_t seed)
{
    Bytes out;
    out.reserve(size);
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const std::string text = "the quick brown fox jumps over the lazy dog; ";
    while (out.size() < size) {
        size_t run = 500 + next() % 5000;
        bool noise = next() % 2;
        for (size_t i = 0; i < run && out.size() < size; i++)
            out.push_back(noise ? (unsigned char)next() : (unsigned char)text[i % text.size()]);
    }
    return out;
}

// --- frames ----------------------------------------------------------------

// A libzstd stream fed in pieces, so that the frame declares no content size.
// With flush_every, blocks end at those multiples of the stream instead of
// every 128 KiB.
Bytes libzstd_frame(const Bytes& content, int window_log = PAYLOAD_MAX_WINDOW_LOG, bool checksum = false,
                    size_t flush_every = 0)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    const size_t piece_size = flush_every ? flush_every : 65536;
    Bytes frame;
    Bytes piece(ZSTD_CStreamOutSize());
    size_t fed = 0;
    ZSTD_EndDirective mode = ZSTD_e_continue;
    while (mode != ZSTD_e_end) {
        size_t take = content.size() - fed < piece_size ? content.size() - fed : piece_size;
        ZSTD_inBuffer in = {content.data() + fed, take, 0};
        mode = fed + take == content.size() ? ZSTD_e_end : flush_every ? ZSTD_e_flush : ZSTD_e_continue;
        size_t left;
        do {
            ZSTD_outBuffer out = {piece.data(), piece.size(), 0};
            left = ZSTD_compressStream2(cctx, &out, &in, mode);
            if (ZSTD_isError(left)) {
                ADD_FAILURE() << ZSTD_getErrorName(left);
                break;
            }
            frame.insert(frame.end(), piece.begin(), piece.begin() + out.pos);
        } while (mode == ZSTD_e_continue ? in.pos < in.size : left != 0);
        fed += take;
    }
    ZSTD_freeCCtx(cctx);
    return frame;
}

Bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A frame from the zstd command-line tool. Through standard input the tool
// cannot know the content size, as when the packer streams its entries.
Bytes cli_frame(const Bytes& content, const std::string& options, bool from_stdin)
{
    std::string in = testing::TempDir() + "payload_in_XXXXXX";
    int fd = mkstemp(&in[0]);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    std::string out = in + ".zst";
    std::string command = "/usr/bin/zstd -q -f " + options + " -c " + (from_stdin ? "< " : "") + in + " > " + out;
    EXPECT_EQ(system(command.c_str()), 0) << command;
    Bytes frame = read_file(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return frame;
}

Bytes payload_of(const Bytes& frame, bool trailer = true)
{
    Bytes p = {'K', 'A', 'Y'};
    p.insert(p.end(), frame.begin(), frame.end());
    if (trailer) {
        p.push_back(0);
        p.push_back(0);
        put_size(p, p.size());
    }
    return p;
}

// --- running the reader ----------------------------------------------------

// The payload the reader is reading; kept alive for the whole test.
Bytes current_payload;

void open_over(const Bytes& payload)
{
    current_payload = payload;
    PAYLOAD_DATA = current_payload.data();
    PAYLOAD_SIZE = current_payload.size();
    open_payload();
}

std::u16string units_of(const wchar_t* name)
{
    std::u16string s;
    for (; *name != 0; name++)
        s.push_back((char16_t)*name);
    return s;
}

// Reads every entry as the launcher does (name, size, data in 32768-byte
// pieces) and closes the reader after the end marker.
std::vector<Entry> read_all_entries()
{
    std::vector<Entry> entries;
    std::vector<wchar_t> name(PAYLOAD_NAME_CAPACITY);
    std::vector<unsigned char> piece(32768);
    while (read_entry_name(name.data())) {
        Entry e;
        e.name = units_of(name.data());
        for (uint64_t left = read_entry_size(); left > 0;) {
            size_t n = left < piece.size() ? (size_t)left : piece.size();
            read_payload_exact(piece.data(), n);
            e.data.insert(e.data.end(), piece.begin(), piece.begin() + n);
            left -= n;
        }
        entries.push_back(e);
    }
    close_payload();
    return entries;
}

// Appends count bytes of the stream to out as the launcher writes an entry:
// in the pieces the window holds, each checked against what was asked.
void read_in_pieces(Bytes* out, uint64_t count)
{
    while (count > 0) {
        const unsigned char* piece = nullptr;
        size_t n = read_payload_piece(&piece, count);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, count);
        ASSERT_LE(n, (size_t)PAYLOAD_WINDOW_SIZE);
        out->insert(out->end(), piece, piece + n);
        count -= n;
    }
}

// Reads every entry as the launcher unpacks it: the data in place, in pieces.
std::vector<Entry> read_all_entries_in_pieces()
{
    std::vector<Entry> entries;
    std::vector<wchar_t> name(PAYLOAD_NAME_CAPACITY);
    while (read_entry_name(name.data())) {
        Entry e;
        e.name = units_of(name.data());
        read_in_pieces(&e.data, read_entry_size());
        entries.push_back(e);
    }
    close_payload();
    return entries;
}

void expect_same_entries(const std::vector<Entry>& got, const std::vector<Entry>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_TRUE(got[i].name == want[i].name) << "entry " << i;
        EXPECT_EQ(got[i].data.size(), want[i].data.size()) << "entry " << i;
        EXPECT_TRUE(got[i].data == want[i].data) << "entry " << i;
    }
}

// fatal_exit writes to standard output but death tests match standard error:
// the dying child swaps the two, so the match sees its standard output alone
// while sanitizer reports still reach the log.
void swap_output_streams()
{
    fflush(stdout);
    fflush(stderr);
    int captured = dup(2);
    dup2(1, 2);
    dup2(captured, 1);
    close(captured);
}

#define EXPECT_FATAL(statement, message)                                                            \
    EXPECT_EXIT(                                                                                    \
        {                                                                                           \
            swap_output_streams();                                                                  \
            statement;                                                                              \
        },                                                                                          \
        ::testing::ExitedWithCode(2), ::testing::Eq(std::string(message) + "\n"))

// --- exact requests ----------------------------------------------------------

struct RequestCase {
    const char* name;
    std::vector<size_t> requests;
};

class PayloadRequests : public testing::TestWithParam<RequestCase> {};

// The case's requests and one more for the rest of a stream of size bytes.
std::vector<size_t> requests_to_end(std::vector<size_t> requests, size_t size)
{
    size_t asked = 0;
    for (size_t count : requests)
        asked += count;
    EXPECT_LE(asked, size);
    requests.push_back(size - std::min(asked, size));
    return requests;
}

// Each request gets exactly the next bytes of the stream; the rest then
// follows in one request, so nothing was lost or repeated on the way.
TEST_P(PayloadRequests, ExactBytesInStreamOrder)
{
    const Bytes stream = sample_data(5 * PAYLOAD_WINDOW_SIZE + 12345, 7);
    open_over(payload_of(libzstd_frame(stream)));
    std::vector<size_t> requests = requests_to_end(GetParam().requests, stream.size());
    size_t at = 0;
    for (size_t count : requests) {
        Bytes got(count + 1, 0xEE);
        read_payload_exact(got.data(), count);
        EXPECT_EQ(got[count], 0xEE) << "wrote past the request at " << at;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + count, stream.begin() + at)) << "request at " << at;
        at += count;
    }
    close_payload();
}

// The same requests, each taken as pieces in place: the bytes are the
// stream's, in order, and a piece never runs past the request.
TEST_P(PayloadRequests, PiecesInStreamOrder)
{
    const Bytes stream = sample_data(5 * PAYLOAD_WINDOW_SIZE + 12345, 7);
    open_over(payload_of(libzstd_frame(stream)));
    std::vector<size_t> requests = requests_to_end(GetParam().requests, stream.size());
    size_t at = 0;
    for (size_t count : requests) {
        Bytes got;
        read_in_pieces(&got, count);
        ASSERT_EQ(got.size(), count);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + at)) << "request at " << at;
        at += count;
    }
    close_payload();
}

const RequestCase request_cases[] = {
    {"Zero", {0}},
    {"One", {1}},
    {"WindowLessOne", {131071}},
    {"Window", {131072}},
    {"WindowPlusOne", {131073}},
    {"StraddlesWindowEnd", {131071, 2}},
    {"StartsAtWindowEnd", {131072, 1}},
    {"WholeWindowOffset", {1, 131072}},
    {"SeveralStraddling", {100000, 100000, 100000, 3}},
    {"ManyWindowsAtOnce", {3 * 131072 + 7}},
    {"ZerosBetween", {0, 5, 0, 131067, 0}},
};

INSTANTIATE_TEST_SUITE_P(Counts, PayloadRequests, testing::ValuesIn(request_cases),
                         [](const testing::TestParamInfo<RequestCase>& p) { return p.param.name; });

// A request for nothing must not touch the decoder: here it would fail.
TEST(PayloadReader, ZeroRequestLeavesDecoderAlone)
{
    open_over(payload_of(Bytes{'n', 'o', 't', ' ', 'z', 's', 't', 'd'}));
    unsigned char byte = 0;
    read_payload_exact(&byte, 0);
    EXPECT_FATAL(read_payload_exact(&byte, 1), DECODE_MESSAGE);
    close_payload();
}

// Without the trailer the frame's end is the input's end. Here the last
// block straddles the end of a window and the requests end right there: the
// 100 bytes still in the decoder must come out before the reader takes the
// input for used up.
TEST(PayloadReader, WindowBoundariesWithoutTrailer)
{
    const Bytes stream = sample_data(4 * PAYLOAD_WINDOW_SIZE + 100, 11);
    const Bytes frames[] = {libzstd_frame(stream, PAYLOAD_MAX_WINDOW_LOG, false, 100000),
                            cli_frame(stream, "-19 --no-check", true)};
    for (const Bytes& frame : frames) {
        open_over(payload_of(frame, false));
        Bytes got(stream.size());
        for (size_t at = 0; at < got.size(); at += PAYLOAD_WINDOW_SIZE) {
            size_t n = got.size() - at < PAYLOAD_WINDOW_SIZE ? got.size() - at : PAYLOAD_WINDOW_SIZE;
            read_payload_exact(got.data() + at, n);
        }
        EXPECT_TRUE(got == stream);
        close_payload();
    }
}

// Pieces asked for the whole rest at once end at each window's end, and the
// 100 bytes still in the decoder after the last full window come out too.
TEST(PayloadReader, PiecesAcrossWindowBoundariesWithoutTrailer)
{
    const Bytes stream = sample_data(4 * PAYLOAD_WINDOW_SIZE + 100, 11);
    const Bytes frames[] = {libzstd_frame(stream, PAYLOAD_MAX_WINDOW_LOG, false, 100000),
                            cli_frame(stream, "-19 --no-check", true)};
    for (const Bytes& frame : frames) {
        open_over(payload_of(frame, false));
        Bytes got;
        read_in_pieces(&got, stream.size());
        EXPECT_TRUE(got == stream);
        close_payload();
    }
}

// --- entries -----------------------------------------------------------------

std::vector<Entry> sample_entries()
{
    return {
        {u"app.dll", sample_data(300001, 1)},
        {u"lib\\empty.bin", {}},
        {u"lib\\sub\u00e9\u4e2d\U0001F600.pyd", sample_data(PAYLOAD_WINDOW_SIZE, 2)},
        {u"x", {0x5A}},
        {u"data\\tail.dat", sample_data(40000, 3)},
    };
}

struct FrameCase {
    const char* name;
    const char* cli_options;  // nullptr: libzstd
    bool from_stdin;
};

class PayloadFrames : public testing::TestWithParam<FrameCase> {};

Bytes frame_for(const FrameCase& c, const Bytes& stream)
{
    return c.cli_options ? cli_frame(stream, c.cli_options, c.from_stdin) : libzstd_frame(stream);
}

TEST_P(PayloadFrames, ReadsEveryEntryAsTheLauncherDoes)
{
    const std::vector<Entry> entries = sample_entries();
    open_over(payload_of(frame_for(GetParam(), entry_stream(entries))));
    expect_same_entries(read_all_entries(), entries);
}

TEST_P(PayloadFrames, ReadsEveryEntryInPieces)
{
    const std::vector<Entry> entries = sample_entries();
    open_over(payload_of(frame_for(GetParam(), entry_stream(entries))));
    expect_same_entries(read_all_entries_in_pieces(), entries);
}

const FrameCase frame_cases[] = {
    {"Libzstd", nullptr, false},
    {"Level1", "-1", false},
    {"Level19", "-19", false},
    {"Level1Long27", "-1 --long=27", false},
    {"Level19NoCheck", "-19 --no-check", false},
    {"Level1Long27NoCheckStdin", "-1 --long=27 --no-check", true},
    {"Level19Long27Stdin", "-19 --long=27", true},
};

INSTANTIATE_TEST_SUITE_P(Tools, PayloadFrames, testing::ValuesIn(frame_cases),
                         [](const testing::TestParamInfo<FrameCase>& p) { return p.param.name; });

// The shipped shape: no content size, no checksum, a 2^27 window, the
// largest the decoder takes.
TEST(PayloadReader, LargestAcceptedWindow)
{
    const std::vector<Entry> entries = sample_entries();
    Bytes frame = cli_frame(entry_stream(entries), "-3 --long=27 --no-check", true);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.windowSize, 1ull << PAYLOAD_MAX_WINDOW_LOG);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 0u);
    open_over(payload_of(frame));
    expect_same_entries(read_all_entries(), entries);
}

TEST(PayloadReader, StreamOfOnlyTheEndMarker)
{
    open_over(payload_of(libzstd_frame(entry_stream({}))));
    wchar_t name[PAYLOAD_NAME_CAPACITY];
    EXPECT_FALSE(read_entry_name(name));
    EXPECT_EQ(name[0], 0);
    close_payload();
}

// The longest name fills the buffer exactly; units come from two bytes each,
// low byte first, whatever the size of wchar_t.
TEST(PayloadReader, LongestNameAndUnitAssembly)
{
    std::u16string name(PAYLOAD_NAME_CAPACITY - 2, u'a');
    name.push_back(0xFFFE);
    const std::vector<Entry> entries = {{name, {1, 2, 3}}, {u"\u0102", {}}};
    open_over(payload_of(libzstd_frame(entry_stream(entries))));
    expect_same_entries(read_all_entries(), entries);
}

TEST(PayloadReader, SizeIsLittleEndian)
{
    Bytes stream;
    put_name(stream, u"a");
    put_size(stream, 0x8877665544332211ull);
    open_over(payload_of(libzstd_frame(stream)));
    wchar_t name[PAYLOAD_NAME_CAPACITY];
    ASSERT_TRUE(read_entry_name(name));
    EXPECT_EQ(read_entry_size(), 0x8877665544332211ull);
    close_payload();
}

// --- fatal ends ------------------------------------------------------------

// Reads the whole payload as the launcher does.
void read_payload_as_launcher(const Bytes& payload)
{
    open_over(payload);
    read_all_entries();
}

// Reads the first count bytes of the stream, then one more.
void read_past(const Bytes& payload, size_t count)
{
    open_over(payload);
    Bytes got(count + 1);
    read_payload_exact(got.data(), got.size());
}

// Exact-size copies of short inputs, so that a read past them is caught.
void open_exact(const char* bytes, size_t size)
{
    unsigned char* copy = (unsigned char*)malloc(size ? size : 1);
    memcpy(copy, bytes, size);
    PAYLOAD_DATA = copy;
    PAYLOAD_SIZE = size;
    open_payload();
}

struct HeaderCase {
    const char* name;
    const char* bytes;  // nullptr: no payload section at all
    size_t size;
};

class PayloadHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(PayloadHeader, RefusedWithHeaderMessage)
{
    const HeaderCase& c = GetParam();
    if (c.bytes == nullptr) {
        PAYLOAD_DATA = nullptr;
        PAYLOAD_SIZE = 0;
        EXPECT_FATAL(open_payload(), HEADER_MESSAGE);
    } else {
        EXPECT_FATAL(open_exact(c.bytes, c.size), HEADER_MESSAGE);
    }
}

const HeaderCase header_cases[] = {
    {"NoSection", nullptr, 0},
    {"Empty", "", 0},
    {"TwoBytes", "KA", 2},
    {"WrongLast", "KAX\x28\xb5\x2f\xfd", 7},
    {"WrongFirst", "kAY\x28\xb5\x2f\xfd", 7},
    {"OneByte", "K", 1},
};

INSTANTIATE_TEST_SUITE_P(Magic, PayloadHeader, testing::ValuesIn(header_cases),
                         [](const testing::TestParamInfo<HeaderCase>& p) { return p.param.name; });

// The magic alone opens; the first request then finds nothing to decode.
TEST(PayloadReader, MagicWithoutFrame)
{
    EXPECT_FATAL(
        {
            open_exact("KAY", 3);
            wchar_t name[PAYLOAD_NAME_CAPACITY];
            read_entry_name(name);
        },
        DECODE_MESSAGE);
}

Bytes small_stream()
{
    return entry_stream({{u"app.dll", sample_data(200000, 5)}, {u"b", sample_data(10, 6)}});
}

Bytes truncated(Bytes frame)
{
    frame.resize(frame.size() / 2);
    return frame;
}

Bytes with_block_type_reserved(Bytes frame)
{
    size_t header = ZSTD_frameHeaderSize(frame.data(), frame.size());
    frame[header] |= 0x06;
    return frame;
}

Bytes with_flip(Bytes frame, size_t at)
{
    frame[at] ^= 0xFF;
    return frame;
}

TEST(PayloadReaderDeath, TruncatedFrame)
{
    EXPECT_FATAL(read_payload_as_launcher(payload_of(truncated(libzstd_frame(small_stream())))), DECODE_MESSAGE);
    EXPECT_FATAL(read_payload_as_launcher(payload_of(truncated(cli_frame(small_stream(), "-19", false)))),
                 DECODE_MESSAGE);
}

TEST(PayloadReaderDeath, FlippedBytes)
{
    const Bytes frame = libzstd_frame(small_stream());
    EXPECT_FATAL(read_payload_as_launcher(payload_of(with_flip(frame, 0))), DECODE_MESSAGE);
    EXPECT_FATAL(read_payload_as_launcher(payload_of(with_block_type_reserved(frame))), DECODE_MESSAGE);
    // Damage deep in the body: the frame's checksum catches it at the latest.
    const Bytes stream = small_stream();
    const Bytes checked = libzstd_frame(stream, PAYLOAD_MAX_WINDOW_LOG, true);
    EXPECT_FATAL(read_past(payload_of(with_flip(checked, checked.size() / 2)), stream.size()), DECODE_MESSAGE);
}

TEST(PayloadReaderDeath, SizePastEndOfStream)
{
    Bytes stream;
    put_name(stream, u"app.dll");
    put_size(stream, 1000);
    stream.insert(stream.end(), 10, 'd');
    put_end(stream);
    EXPECT_FATAL(read_payload_as_launcher(payload_of(libzstd_frame(stream))), DECODE_MESSAGE);
}

// A piece past the stream's end ends the run as an exact read does, with or
// without the trailer, instead of handing out nothing or asking forever.
TEST(PayloadReaderDeath, PiecesPastEndOfStream)
{
    Bytes stream;
    put_name(stream, u"app.dll");
    put_size(stream, 1000);
    stream.insert(stream.end(), 10, 'd');
    put_end(stream);
    EXPECT_FATAL(
        {
            open_over(payload_of(libzstd_frame(stream)));
            read_all_entries_in_pieces();
        },
        DECODE_MESSAGE);
    const Bytes small = small_stream();
    for (bool trailer : {true, false})
        EXPECT_FATAL(
            {
                open_over(payload_of(libzstd_frame(small), trailer));
                Bytes got;
                read_in_pieces(&got, small.size() + 1);
            },
            DECODE_MESSAGE);
}

TEST(PayloadReaderDeath, WindowAboveLimit)
{
    const Bytes frame = libzstd_frame(small_stream(), PAYLOAD_MAX_WINDOW_LOG + 1);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    ASSERT_EQ(header.windowSize, 1ull << (PAYLOAD_MAX_WINDOW_LOG + 1));
    EXPECT_FATAL(read_payload_as_launcher(payload_of(frame)), DECODE_MESSAGE);
}

TEST(PayloadReaderDeath, MissingEndMarker)
{
    Bytes stream = entry_stream({{u"app.dll", sample_data(1000, 8)}}, false);
    EXPECT_FATAL(read_payload_as_launcher(payload_of(libzstd_frame(stream))), DECODE_MESSAGE);
}

// Nothing is stored past the buffer: ASan watches the heap buffer of the read.
TEST(PayloadReaderDeath, NameOfMoreThanCapacityUnits)
{
    Bytes stream = entry_stream({{std::u16string(PAYLOAD_NAME_CAPACITY, u'n'), {}}});
    EXPECT_FATAL(read_payload_as_launcher(payload_of(libzstd_frame(stream))), DECODE_MESSAGE);
}

// Without the trailer the decoder finishes the frame and the input runs out
// with room left in the window: the reader stops instead of asking forever.
TEST(PayloadReaderDeath, InputUsedUpWithRoomLeft)
{
    const Bytes stream = small_stream();
    EXPECT_FATAL(read_past(payload_of(libzstd_frame(stream), false), stream.size()), DECODE_MESSAGE);
    EXPECT_FATAL(read_past(payload_of(cli_frame(stream, "-1 --no-check", true), false), stream.size()),
                 DECODE_MESSAGE);
    Bytes no_end = entry_stream({{u"app.dll", sample_data(1000, 8)}}, false);
    EXPECT_FATAL(read_payload_as_launcher(payload_of(libzstd_frame(no_end), false)), DECODE_MESSAGE);
}

}  // namespace

// --- the frame's end, after the end marker ----------------------------------

namespace {

// Reads the entries as the parent does, then decodes to the frame's end.
void read_and_finish(const Bytes& payload)
{
    open_over(payload);
    std::vector<wchar_t> name(PAYLOAD_NAME_CAPACITY);
    std::vector<unsigned char> piece(32768);
    while (read_entry_name(name.data())) {
        for (uint64_t left = read_entry_size(); left > 0;) {
            size_t n = left < piece.size() ? (size_t)left : piece.size();
            read_payload_exact(piece.data(), n);
            left -= n;
        }
    }
    finish_payload();
    close_payload();
}

// A stream of exactly size bytes: one entry padded to fit.
Bytes stream_of_size(size_t size)
{
    Bytes s;
    put_name(s, u"app.dll");
    size_t data = size - s.size() - 8 - 2;
    put_size(s, data);
    Bytes body = sample_data(data, 7);
    s.insert(s.end(), body.begin(), body.end());
    put_end(s);
    return s;
}

Bytes with_bad_checksum(Bytes frame)
{
    frame[frame.size() - 1] ^= 0x01;
    return frame;
}

} // namespace

TEST(PayloadFinish, SoundFramesFinish)
{
    for (size_t size : {(size_t)1000, (size_t)PAYLOAD_WINDOW_SIZE, (size_t)PAYLOAD_WINDOW_SIZE * 3 + 5}) {
        for (bool checksum : {false, true}) {
            read_and_finish(payload_of(libzstd_frame(stream_of_size(size), PAYLOAD_MAX_WINDOW_LOG, checksum)));
            EXPECT_EQ(current_payload.size() > 0, true);
        }
    }
}

TEST(PayloadFinishDeath, ChecksumIsCheckedEvenWhenTheMarkerEndsTheWindow)
{
    // Sizes whose end marker ends exactly at a window's last byte, and one
    // that does not.
    for (size_t size : {(size_t)PAYLOAD_WINDOW_SIZE, (size_t)PAYLOAD_WINDOW_SIZE * 2, (size_t)5000}) {
        Bytes frame = with_bad_checksum(libzstd_frame(stream_of_size(size), PAYLOAD_MAX_WINDOW_LOG, true));
        EXPECT_FATAL(read_and_finish(payload_of(frame)), DECODE_MESSAGE) << "stream of " << size;
    }
}

TEST(PayloadFinishDeath, BytesAfterTheEndMarker)
{
    Bytes stream = stream_of_size(4000);
    stream.push_back(0x41);
    EXPECT_FATAL(read_and_finish(payload_of(libzstd_frame(stream))), DECODE_MESSAGE);
}
