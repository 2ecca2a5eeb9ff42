// Whole-encode benchmark: a lossless encode of the corpus's 5.1 / 48 kHz / 24-bit item through
// the encode transaction (command parser, encode operation, module graph, file input, encoder,
// file output with its MD5 read-back), with flac -8 on the same audio in the same run.
//   encode_bench [CORPUS_DIR]        (default /tmp/ktl18/corpus; make it with
//                                     /work/shared/corpus/make-corpus.sh)
// Prints the real-time factor (seconds of audio per second of encoding) and the output size as
// a share of the PCM input for both. Not part of the test suite.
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
    const std::string cfg = std::string(work) + "/51.cfg";
    std::ofstream(cfg) << encodebench::kConfig51;
    const std::string base = std::string(work) + "/Music51";

    auto t = std::chrono::steady_clock::now();
    const int rc = encodebench::EncodeMusic51(input, cfg, base);
    const double ours = secondsSince(t);
    const uint64_t outBytes = fileSize(base + ".ktlhd");

    const std::string flacOut = std::string(work) + "/Music51.flac";
    t = std::chrono::steady_clock::now();
    const int flacRc = std::system(("flac -s -f -8 -o '" + flacOut + "' '" + input + "' 2>/dev/null").c_str());
    const double flac = secondsSince(t);
    const uint64_t flacBytes = flacRc == 0 ? fileSize(flacOut) : 0;

    std::printf("\n%.1f s of 5.1 / 48 kHz / 24-bit audio (%llu bytes)\n", audioSeconds,
                static_cast<unsigned long long>(inBytes));
    std::printf("| encoder | result | seconds | x real time | size %% of input |\n|---|---|---:|---:|---:|\n");
    std::printf("| encode operation (graph, I/O, MD5 check) | %d | %.2f | %.1f | %.1f |\n", rc, ours,
                audioSeconds / ours, 100.0 * double(outBytes) / double(inBytes));
    if (flacRc == 0)
        std::printf("| flac -8 | 0 | %.2f | %.1f | %.1f |\n", flac, audioSeconds / flac,
                    100.0 * double(flacBytes) / double(inBytes));
    else
        std::printf("| flac -8 | not available | | | |\n");
    std::system(("rm -rf '" + std::string(work) + "'").c_str());
    return rc == 0 ? 0 : 1;
}
