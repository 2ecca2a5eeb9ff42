// Low-bit-rate encoder benchmark on the corpus: seconds of audio coded per CPU second on one
// thread, beside opusenc --hard-cbr at the same bit rate on the same WAV in the same run.
//   lbrenc_bench CORPUS_DIR
// Items: Music51_48k24.wav (5.1 with its LFE) at 256000 and 192000 bit/s, and its L and R as a
// stereo file (made by sox in /tmp, removed after) at 192000 and 96000 bit/s. Our time is the
// encoder alone (frames from PCM already in memory); opusenc's is its CPU time as a child
// process, reading and writing files; the last column is our CPU time over opusenc's. A missing
// opusenc shows as "-". Not part of the test suite.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/bench/LbrEncWavInput.h"

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double childCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Our encode of the whole file: CPU seconds, or a negative value when the set-up or a frame fails.
double encodeSeconds(const PlanarWav& w, uint32_t bitRate, bool lfe) {
    std::vector<int> channels;
    for (int c = 0; c < w.channels; ++c)
        channels.push_back(c);
    double seconds = 0.0;
    const uint32_t flags = kLbrEncRateFull | (lfe ? kLbrEncFlagLfe : 0u);
    if (encodeStretch(w, channels, 0, w.samples, bitRate, flags, processCpuSeconds, &seconds) < 0)
        return -1.0;
    return seconds;
}

// opusenc's CPU seconds on the file at the bit rate, or a negative value when it fails.
double opusSeconds(const std::string& path, uint32_t bitRate) {
    const std::string out = "/tmp/lbrenc_bench_" + std::to_string(getpid()) + ".opus";
    const std::string cmd = "opusenc --quiet --hard-cbr --bitrate " + std::to_string(bitRate / 1000.0) +
                            " '" + path + "' " + out + " 2>/dev/null";
    const double before = childCpuSeconds();
    const int rc = std::system(cmd.c_str());
    const double secs = childCpuSeconds() - before;
    std::remove(out.c_str());
    return rc == 0 ? secs : -1.0;
}

std::string factor(double audioSeconds, double cpu) {
    if (cpu <= 0.0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", audioSeconds / cpu);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string music = std::string(argv[1]) + "/Music51_48k24.wav";
    const std::string stereo = "/tmp/lbrenc_bench_" + std::to_string(getpid()) + "_stereo.wav";
    const std::string remix = "sox '" + music + "' " + stereo + " remix 1 2";
    if (std::system(remix.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot make the stereo item from %s with sox\n", argv[0], music.c_str());
        return 1;
    }
    const struct {
        const char* name;
        std::string path;
        uint32_t bitRate;
        bool lfe;
    } items[] = {
        {"Music51 (5.1/48/24)", music, 256000, true},
        {"Music51 (5.1/48/24)", music, 192000, true},
        {"Stereo (L, R of Music51)", stereo, 192000, false},
        {"Stereo (L, R of Music51)", stereo, 96000, false},
    };
    std::printf(
        "| item | bit/s | audio s | ours: s of audio per CPU s | opusenc --hard-cbr | ours / opusenc CPU |\n"
        "|---|---|---|---|---|---|\n");
    for (const auto& item : items) {
        PlanarWav w;
        if (!readPlanar(item.path, w)) {
            std::printf("| %s | %u | unreadable or missing | | | |\n", item.name, item.bitRate);
            continue;
        }
        const double audio = static_cast<double>(w.samples) / w.rate;
        const double ours = encodeSeconds(w, item.bitRate, item.lfe);
        const double opus = opusSeconds(item.path, item.bitRate);
        // Our CPU time over opusenc's on the same file in the same run (below 1: faster than the peer).
        char ratio[32] = "-";
        if (ours > 0.0 && opus > 0.0) std::snprintf(ratio, sizeof ratio, "%.2f", ours / opus);
        std::printf("| %s | %u | %.1f | %s | %s | %s |\n", item.name, item.bitRate, audio,
                    factor(audio, ours).c_str(), factor(audio, opus).c_str(), ratio);
        std::fflush(stdout);
    }
    std::remove(stereo.c_str());
    return 0;
}
