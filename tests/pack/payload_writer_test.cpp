// The payload writer: the exact format, large files in pieces, the frame's
// parameters at every level, and files that change while they are packed.
#include "tests/pack/pack_test_util.h"
#include "tools/pack/base/error.h"
#include "tools/pack/assemble/sources.h"
#include "tools/pack/payload/writer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

struct MemorySink final : PayloadSink {
    void write(const uint8_t* data, size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        if (on_write)
            on_write();
    }
    Bytes bytes;
    std::function<void()> on_write;
};

}  // namespace

TEST(PayloadWriter, WritesTheExactFormat)
{
    MemorySink sink;
    PayloadWriter writer(sink, PayloadOptions());
    writer.begin_entry(u"a", 3);
    writer.data((const uint8_t*)"xyz", 3);
    writer.begin_entry(u"d\\\u00E9", 0);
    uint64_t size = writer.finish();
    EXPECT_EQ(size, sink.bytes.size());
    auto entries = decode_payload(sink.bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].first == u"a");
    EXPECT_EQ(entries[0].second, "xyz");
    EXPECT_TRUE(entries[1].first == u"d\\\u00E9");
    EXPECT_EQ(entries[1].second, "");
}

TEST(PayloadWriter, NoEntriesGiveOnlyTheEndMarker)
{
    MemorySink sink;
    PayloadWriter writer(sink, PayloadOptions());
    writer.finish();
    EXPECT_TRUE(decode_payload(sink.bytes).empty());
}

TEST(PayloadWriter, WindowStaysWithinTheDecoderLimitAtEveryLevel)
{
    for (int level : {-5, 1, 3, 19, 22}) {
        EXPECT_LE(payload_window_log(level), 27) << level;
        MemorySink sink;
        PayloadOptions options;
        options.level = level;
        PayloadWriter writer(sink, options);
        writer.begin_entry(u"x", 5);
        writer.data((const uint8_t*)"hello", 5);
        writer.finish();
        ASSERT_EQ(decode_payload(sink.bytes).size(), 1u) << level;
    }
    MemorySink sink;
    PayloadOptions bad;
    bad.level = 99;
    EXPECT_THROW((PayloadWriter{sink, bad}), PackError);
}

TEST(PayloadWriter, LargeFileGoesThroughInPieces)
{
    fs::path dir = scratch_dir("big");
    Bytes big((3u << 20) + 17);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)((i * 2654435761u) >> 13);
    write_bytes(dir / "big.bin", big);
    MemorySink sink;
    payload_write_sources(sink, {{u"big.bin", dir / "big.bin", "big.bin"}}, PayloadOptions());
    auto entries = decode_payload(sink.bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].second == std::string(big.begin(), big.end()));
}

// At a high level with workers, reading ends long before compressing does:
// the progress must come from the compressor and go on while the frame is
// finished, instead of standing still and jumping to the end.
TEST(PayloadWriter, ProgressFollowsTheCompressorNotTheReads)
{
    fs::path dir = scratch_dir("progress");
    Bytes data(12u << 20);
    uint32_t x = 1;
    for (size_t i = 0; i < data.size(); i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (uint8_t)('0' + ((x >> 16) % 40));
    }
    write_bytes(dir / "data.txt", data);
    PayloadOptions options;
    options.level = 12;
    options.threads = 2;
    std::vector<PayloadProgress> seen;
    MemorySink sink;
    std::vector<PackSource> sources = {{u"data.txt", dir / "data.txt", "data.txt", data.size()}};
    payload_write_sources(sink, sources, options, [&](const PayloadProgress& p) { seen.push_back(p); });
    ASSERT_FALSE(seen.empty());
    std::vector<uint64_t> after_reading;
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_GE(seen[i].bytes_compressed, seen[i - 1].bytes_compressed);
        if (seen[i].bytes_read == data.size() && seen[i].bytes_compressed < data.size() &&
            (after_reading.empty() || after_reading.back() != seen[i].bytes_compressed))
            after_reading.push_back(seen[i].bytes_compressed);
    }
    // Several steps between "all read" and "all compressed".
    EXPECT_GE(after_reading.size(), 2u);
    EXPECT_GE(seen.back().bytes_compressed, data.size());
    EXPECT_EQ(seen.back().bytes_written, sink.bytes.size());
}

// The ratio shown while packing is that of the bytes done so far: for data
// that compresses alike throughout it stays near the final ratio, not far
// below it while the workers hold their output.
TEST(PayloadWriter, ProgressRatioIsThatOfTheBytesDoneSoFar)
{
    fs::path dir = scratch_dir("ratio");
    Bytes data(16u << 20);
    uint32_t x = 7;
    for (size_t i = 0; i < data.size(); i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (uint8_t)('0' + ((x >> 16) % 40));
    }
    write_bytes(dir / "data.txt", data);
    PayloadOptions options;
    options.level = 9;
    options.threads = 2;
    std::vector<PayloadProgress> seen;
    MemorySink sink;
    std::vector<PackSource> sources = {{u"data.txt", dir / "data.txt", "data.txt", data.size()}};
    payload_write_sources(sink, sources, options, [&](const PayloadProgress& p) { seen.push_back(p); });
    double final_ratio = 100.0 * (double)sink.bytes.size() / (double)data.size();
    size_t checked = 0;
    for (const PayloadProgress& p : seen) {
        if (p.bytes_compressed < (1u << 20))
            continue;
        checked++;
        EXPECT_NEAR(payload_progress_ratio(p), final_ratio, 3.0)
            << "at " << p.bytes_compressed << " of " << data.size() << " bytes";
    }
    EXPECT_GE(checked, 2u);
    EXPECT_LT(payload_progress_ratio(PayloadProgress()), 0.0);
}

TEST(PayloadWriter, FileThatChangesWhilePackedFails)
{
    struct Case {
        const char* what;
        size_t new_size;
        const char* fragment;
    } cases[] = {
        {"grows", 3000000, "grew while it was packed"},
        {"shrinks", 10, "shrank while it was packed"},
    };
    for (const Case& c : cases) {
        fs::path dir = scratch_dir(c.what);
        fs::path file = dir / "f.bin";
        write_bytes(file, Bytes(2000000, 7));
        MemorySink sink;
        // The first write after the magic comes once the file is open and
        // its size taken.
        int writes = 0;
        sink.on_write = [&] {
            if (++writes == 2)
                fs::resize_file(file, c.new_size);
        };
        try {
            payload_write_sources(sink, {{u"f.bin", file, "f.bin"}}, PayloadOptions());
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("f.bin"), std::string::npos) << e.what();
        }
    }
}
