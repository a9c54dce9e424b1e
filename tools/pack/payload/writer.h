// Writes a payload: "KAY", one zstd frame holding the entry stream, the
// zero pair and the trailing length, streamed piece by piece into a sink.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <zstd.h>


// Where payload bytes go.
struct PayloadSink {
    virtual void write(const uint8_t* data, size_t size) = 0;

protected:
    ~PayloadSink() = default;
};

struct PackInput;
// Copies a payload packed before, the whole of payload, into sink; the
// bytes copied. Throws when the file is empty or its size changed since it
// was opened.
uint64_t payload_copy_packed(PayloadSink& sink, PackInput& payload);

struct PayloadOptions {
    int level = ZSTD_CLEVEL_DEFAULT;
    // The frame's content checksum, which the launcher's decoder checks at
    // the end of the frame before the application runs.
    bool checksum = true;
    // zstd workers; always at least one, because the bytes produced with
    // one worker or more do not depend on their number, while the
    // single-threaded mode may compress differently.
    int threads = 1;
    // Long-distance matching, within the same window limit.
    bool long_distance = false;
};

// What a build has done so far, for a progress display.
struct PayloadProgress {
    uint64_t bytes_read = 0;
    uint64_t bytes_total = 0;  // the sizes the sources had when collected
    // The entries' bytes as packed: bytes_read less the debug sections that
    // --strip-debug left out.
    uint64_t bytes_packed = 0;
    uint64_t bytes_written = 0;
    uint64_t entries = 0;
    // What the compressor has compressed so far, entry records included,
    // by its own counters: at high levels it lags far behind what was read,
    // and it goes on while the frame is finished.
    uint64_t bytes_compressed = 0;
    // What the compressor has made of bytes_compressed, written out or not
    // yet: bytes_written lags it by the jobs in flight.
    uint64_t bytes_produced = 0;
};
// The ratio of the bytes done so far, in percent (what bytes_compressed
// became); negative while nothing is compressed.
double payload_progress_ratio(const PayloadProgress& progress);
using PayloadProgressFn = std::function<void(const PayloadProgress&)>;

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
    uint64_t written() const { return written_; }
    // Called after each step of the compressor, also while finish() waits
    // for the workers, with what it has compressed so far and what that
    // became.
    void on_progress(std::function<void(uint64_t compressed, uint64_t produced)> report)
    {
        report_ = std::move(report);
    }

private:
    void emit(const uint8_t* bytes, size_t size);
    void compress(const uint8_t* bytes, size_t size, ZSTD_EndDirective mode);
    void configure(const PayloadOptions& options);

    PayloadSink& sink_;
    ZSTD_CCtx* context_;
    std::vector<uint8_t> out_;
    uint64_t written_ = 0;
    uint64_t entry_left_ = 0;
    bool finished_ = false;
    std::function<void(uint64_t, uint64_t)> report_;
};

// The window log used at a level: the level's own, at most the launcher's
// decoder limit.
int payload_window_log(int level);
