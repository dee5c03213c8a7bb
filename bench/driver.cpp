// Decodes frame files with the decoding core alone, for profilers (perf,
// callgrind, massif) and quick timings without the interpreter.
//
//   driver [-n CALLS] [-c] FILE...     FILE named <name>-<W>x<H>.<mode>.frame
//
// Prints the median and the fastest CPU time per call of each file; with -c
// also a checksum of the picture (outside the timed part).
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "frame_file.hpp"

int main(int argc, char** argv) {
    int calls = 20;
    bool checksums = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" && i + 1 < argc) {
            calls = std::atoi(argv[++i]);
        } else if (a == "-c") {
            checksums = true;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || calls < 1) {
        std::fprintf(stderr, "usage: driver [-n CALLS] [-c] FILE...\n");
        return 2;
    }
    int status = 0;
    for (const auto& path : files) {
        const auto file = read_frame_file(path);
        if (!file) return 2;
        const std::uint64_t width = file->width, height = file->height;
        const std::vector<std::uint8_t>& data = file->data;
        std::vector<double> times;
        std::uint64_t checksum = 0;
        for (int c = 0; c < calls; ++c) {
            // Thread CPU time: on a busy machine, time spent descheduled
            // would otherwise count.
            timespec t0, t1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            const auto result = orvik5::decode_frame(data, width, height);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            times.push_back((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
            if (!result.ok()) {
                const auto message = orvik5::failure_message(*result.failure).view();
                std::fprintf(stderr, "%s: %.*s\n", path.c_str(), static_cast<int>(message.size()), message.data());
                status = 1;
                break;
            }
            if (checksums && c == 0) {
                for (std::uint8_t b : result.bytes()) checksum = checksum * 31 + b;
            }
        }
        std::sort(times.begin(), times.end());
        std::printf("%-40s median %9.3f ms  min %9.3f ms  (%d calls, checksum %016llx)\n", file->name.c_str(),
                    times[times.size() / 2], times.front(), static_cast<int>(times.size()),
                    static_cast<unsigned long long>(checksum));
    }
    return status;
}
