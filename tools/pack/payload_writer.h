// Writes a payload: "KAY", one zstd frame holding the entry stream, the
// zero pair and the trailing length, streamed piece by piece into a sink.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

// Where payload bytes go.
struct PayloadSink {
    virtual void write(const uint8_t* data, size_t size) = 0;

protected:
    ~PayloadSink() = default;
};

struct PayloadOptions {
    int level = ZSTD_CLEVEL_DEFAULT;
    // A content checksum in the frame (for now always off).
    bool checksum = false;
};

// One entry to pack: its payload name and the host file that holds its data.
struct PackSource {
    std::u16string name;
    std::filesystem::path path;
    std::string shown;
};

// Streams entries into one frame. Use: begin_entry, then data until the
// entry's size is reached, for each entry; then finish.
class PayloadWriter {
public:
    PayloadWriter(PayloadSink& sink, const PayloadOptions& options);
    ~PayloadWriter();
    PayloadWriter(const PayloadWriter&) = delete;
    PayloadWriter& operator=(const PayloadWriter&) = delete;

    void begin_entry(const std::u16string& name, uint64_t size);
    void data(const uint8_t* bytes, size_t size);
    // Ends the stream, the frame and the payload; returns the payload's size.
    uint64_t finish();

private:
    void emit(const uint8_t* bytes, size_t size);
    void compress(const uint8_t* bytes, size_t size, ZSTD_EndDirective mode);

    PayloadSink& sink_;
    ZSTD_CCtx* context_;
    std::vector<uint8_t> out_;
    uint64_t written_ = 0;
    uint64_t entry_left_ = 0;
    bool finished_ = false;
};

// Packs every source in the order given, reading each file in pieces. The
// size recorded is the one at open; a file that then yields more or fewer
// bytes fails the pack. Returns the payload's size.
uint64_t payload_write_sources(PayloadSink& sink, const std::vector<PackSource>& sources,
                               const PayloadOptions& options);

// The window log used at a level: the level's own, at most the launcher's
// decoder limit.
int payload_window_log(int level);
