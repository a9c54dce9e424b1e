// The launcher's decoder alone: ROUNDS decodes of the zstd frame in FILE,
// held in memory, into a 128 KB window that is thrown away, as the stub's
// unpacking feeds it. Prints the best and the median round in seconds.
//   bench_decode.exe FILE ROUNDS
#include "common/molber_windows.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <zstd.h>

static double decode_seconds(ZSTD_DStream* stream, const std::vector<unsigned char>& frame,
                             std::vector<unsigned char>& window)
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    ZSTD_initDStream(stream);
    ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
    QueryPerformanceCounter(&start);
    for (;;) {
        ZSTD_outBuffer out = {window.data(), window.size(), 0};
        size_t result = ZSTD_decompressStream(stream, &out, &in);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "bench_decode: the frame does not decode: %s\n", ZSTD_getErrorName(result));
            exit(1);
        }
        if (result == 0)
            break;
    }
    QueryPerformanceCounter(&end);
    return (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}

int main(int argc, char** argv)
{
    if (argc != 3 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: bench_decode FILE ROUNDS\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == nullptr) {
        fprintf(stderr, "bench_decode: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> frame;
    unsigned char buffer[1 << 16];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;)
        frame.insert(frame.end(), buffer, buffer + n);
    fclose(file);
    std::vector<unsigned char> window(1 << 17);
    ZSTD_DStream* stream = ZSTD_createDStream();
    std::vector<double> seconds;
    for (int i = 0; i < atoi(argv[2]); i++)
        seconds.push_back(decode_seconds(stream, frame, window));
    ZSTD_freeDStream(stream);
    std::sort(seconds.begin(), seconds.end());
    printf("best %.4f median %.4f\n", seconds.front(), seconds[seconds.size() / 2]);
    return 0;
}
