// The payload writer: entry records through one zstd frame into a sink.
// ZSTD_getCParams (a level's own parameters) is in zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include "tools/pack/payload/writer.h"

#include "payload/payload_format.h"
#include "tools/pack/base/error.h"
#include "tools/pack/base/little_endian.h"
#include "tools/pack/host/host.h"
#include "tools/pack/payload/names.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

void payload_check(size_t result, const char* what)
{
    if (ZSTD_isError(result))
        throw PackError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

}  // namespace

uint64_t payload_copy_packed(PayloadSink& sink, PackInput& payload)
{
    std::vector<uint8_t> buffer(PACK_IO_CHUNK);
    uint64_t total = 0;
    pack_input_seek(payload, 0);
    for (;;) {
        size_t n = pack_input_read(payload, buffer.data(), buffer.size());
        if (n == 0)
            break;
        sink.write(buffer.data(), n);
        total += n;
    }
    if (total != payload.size)
        throw PackError("payload '" + payload.shown + "' changed size while it was read");
    if (total == 0)
        throw PackError("payload '" + payload.shown + "' is empty");
    return total;
}

int payload_window_log(int level)
{
    int log = (int)ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog;
    return std::min(log, PAYLOAD_MAX_WINDOW_LOG);
}

double payload_progress_ratio(const PayloadProgress& progress)
{
    if (progress.bytes_compressed == 0)
        return -1.0;
    return 100.0 * (double)progress.bytes_produced / (double)progress.bytes_compressed;
}

PayloadWriter::PayloadWriter(PayloadSink& sink, const PayloadOptions& options)
    : sink_(sink), context_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize())
{
    if (context_ == nullptr)
        throw PackError("zstd: cannot create a compression context");
    // The destructor does not run for a constructor that throws.
    try {
        configure(options);
    } catch (...) {
        ZSTD_freeCCtx(context_);
        throw;
    }
}

void PayloadWriter::configure(const PayloadOptions& options)
{
    if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
        throw PackError("compression level " + std::to_string(options.level) + " is outside " +
                        std::to_string(ZSTD_minCLevel()) + ".." + std::to_string(ZSTD_maxCLevel()));
    }
    // The frame carries no content size (the stream's length is never known
    // in advance) and a window the launcher's default decoder accepts.
    payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, options.level), "level");
    // --long looks back as far as the launcher's decoder allows.
    int window_log = options.long_distance ? PAYLOAD_MAX_WINDOW_LOG : payload_window_log(options.level);
    payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, window_log), "window");
    payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 0), "content size flag");
    payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
    payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_dictIDFlag, 0), "dictionary id");
    if (options.long_distance)
        payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_enableLongDistanceMatching, 1), "long");
    // A zstd built without threads refuses workers; it compresses alike.
    size_t workers = ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, std::max(options.threads, 1));
    if (ZSTD_isError(workers) && options.threads > 1)
        payload_check(workers, "threads");
    // zstd's jobs default to four windows, so a payload of a few tens of
    // megabytes kept only three or four workers busy. Jobs of one window
    // halve the time on such a payload for a few hundredths of a percent in
    // size (the app workload in bench/: 2 MiB jobs, level 3). The cuts fall
    // at the same places for any number of workers, so the frame does not
    // depend on the thread count.
    if (!ZSTD_isError(workers))
        payload_check(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, 1 << window_log), "job size");
    emit((const uint8_t*)PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
}

PayloadWriter::~PayloadWriter()
{
    ZSTD_freeCCtx(context_);
}

void PayloadWriter::emit(const uint8_t* bytes, size_t size)
{
    sink_.write(bytes, size);
    written_ += size;
}

void PayloadWriter::compress(const uint8_t* bytes, size_t size, ZSTD_EndDirective mode)
{
    ZSTD_inBuffer in = {bytes, size, 0};
    for (;;) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        size_t left = ZSTD_compressStream2(context_, &out, &in, mode);
        payload_check(left, "compress");
        emit(out_.data(), out.pos);
        if (report_) {
            ZSTD_frameProgression progression = ZSTD_getFrameProgression(context_);
            report_(progression.consumed, progression.produced);
        }
        bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
        if (done)
            return;
    }
}

void PayloadWriter::begin_entry(const std::u16string& name, uint64_t size)
{
    if (finished_ || entry_left_ != 0 || !pack_name_problem(name).empty())
        throw std::logic_error("PayloadWriter::begin_entry out of order or with a bad name");
    std::vector<uint8_t> record;
    for (char16_t unit : name)
        le_append16(record, unit);
    record.resize(record.size() + 2 + 8);
    le_write64(record.data() + record.size() - 8, size);
    compress(record.data(), record.size(), ZSTD_e_continue);
    entry_left_ = size;
}

void PayloadWriter::data(const uint8_t* bytes, size_t size)
{
    if (finished_ || size > entry_left_)
        throw std::logic_error("PayloadWriter::data past the entry's size");
    compress(bytes, size, ZSTD_e_continue);
    entry_left_ -= size;
}

uint64_t PayloadWriter::finish()
{
    if (finished_ || entry_left_ != 0)
        throw std::logic_error("PayloadWriter::finish inside an entry");
    const uint8_t end_marker[2] = {0, 0};
    compress(end_marker, sizeof end_marker, ZSTD_e_end);
    // The zero pair stops the launcher's decoder, should it ever ask for
    // more than the frame holds, with an error instead of reading on.
    uint8_t trailer[PAYLOAD_TRAILER_SIZE] = {0};
    le_write64(trailer + PAYLOAD_ZERO_PAIR_SIZE, written_ + PAYLOAD_ZERO_PAIR_SIZE);
    emit(trailer, sizeof trailer);
    finished_ = true;
    return written_;
}

