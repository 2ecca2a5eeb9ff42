// Whole-encode benchmark: encodes of the corpus's 5.1 / 48 kHz / 24-bit item through the encode
// transaction (command parser, encode operation, module graph, file input, encoder, file output
// with its MD5 read-back): lossless only, the 1509.75 kbit/s core only, and lossless with that
// core beneath it, with flac -8 -e on the same audio in the same run.
//   encode_bench [CORPUS_DIR]        (default /tmp/ktl18/corpus; make it with
//                                     /work/shared/corpus/make-corpus.sh)
// Prints the real-time factor (seconds of audio per second of encoding) and the output size as
// a share of the PCM input for each, and the time of lossless with a core against the sum of the
// two encodes it combines (the goal: at most 1.1 times). Not part of the test suite.
#include "jobserver/bench/Music51Encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Run {
    int rc = -1;
    double seconds = 0;
    uint64_t bytes = 0;
};

// One encode of input through the encode transaction into work/name.ktlhd.
Run Encode(const std::string& input, const std::string& work, const std::string& name, const std::string& config) {
    const std::string cfg = work + "/" + name + ".cfg", base = work + "/" + name;
    std::ofstream(cfg) << config;
    Run r;
    const auto t = std::chrono::steady_clock::now();
    r.rc = encodebench::EncodeMusic51(input, cfg, base);
    r.seconds = secondsSince(t);
    r.bytes = fileSize(base + ".ktlhd");
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/ktl18/corpus";
    const std::string input = dir + "/Music51_48k24.wav";
    const uint64_t inBytes = fileSize(input);
    if (inBytes <= 44) {
        std::fprintf(stderr, "%s is missing: render the corpus with /work/shared/corpus/make-corpus.sh\n",
                     input.c_str());
        return 2;
    }
    const double audioSeconds = double(inBytes - 44) / (48000.0 * 6 * 3);
    char work[] = "/tmp/encode_bench_XXXXXX";
    if (mkdtemp(work) == nullptr) return 2;
    const Run lossless = Encode(input, work, "Lossless", encodebench::Config51(true, false));
    const Run core = Encode(input, work, "Core", encodebench::Config51(false, true));
    const Run both = Encode(input, work, "LosslessCore", encodebench::Config51(true, true));

    const std::string flacOut = std::string(work) + "/Music51.flac";
    const auto t = std::chrono::steady_clock::now();
    const int flacRc = std::system(("flac -s -f -8 -e -o '" + flacOut + "' '" + input + "' 2>/dev/null").c_str());
    const double flac = secondsSince(t);
    const uint64_t flacBytes = flacRc == 0 ? fileSize(flacOut) : 0;

    std::printf("\n%.1f s of 5.1 / 48 kHz / 24-bit audio (%llu bytes)\n", audioSeconds,
                static_cast<unsigned long long>(inBytes));
    std::printf("| encode | result | seconds | x real time | size %% of input |\n|---|---|---:|---:|---:|\n");
    const auto row = [&](const char* name, const Run& r) {
        std::printf("| %s | %d | %.2f | %.1f | %.1f |\n", name, r.rc, r.seconds, audioSeconds / r.seconds,
                    100.0 * double(r.bytes) / double(inBytes));
    };
    row("lossless only (encode operation: graph, I/O, MD5 check)", lossless);
    row("core only, 1509.75 kbit/s", core);
    row("lossless with the core", both);
    if (flacRc == 0)
        std::printf("| flac -8 -e | 0 | %.2f | %.1f | %.1f |\n", flac, audioSeconds / flac,
                    100.0 * double(flacBytes) / double(inBytes));
    else
        std::printf("| flac -8 -e | not available | | | |\n");
    std::printf("\nlossless with the core: %.2f x (lossless only + core only) in time (goal: at most 1.1), "
                "%.3f x lossless only in size\n",
                both.seconds / (lossless.seconds + core.seconds), double(both.bytes) / double(lossless.bytes));
    std::system(("rm -rf '" + std::string(work) + "'").c_str());
    return lossless.rc == 0 && core.rc == 0 && both.rc == 0 ? 0 : 1;
}
