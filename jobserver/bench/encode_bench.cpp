// Whole-encode benchmark: lossless encodes of the corpus's 5.1 and 7.1 items (48 kHz, 24-bit)
// through the encode transaction (command parser, encode operation, module graph, file input,
// encoder, file output with its MD5 read-back) with their frames coded by 1, 2, 4 and 8
// threads (KTLENC_THREADS), and flac -8 (one thread) on the same audio in the same run.
//   encode_bench [CORPUS_DIR [RUNS [core | once [BASE]]]]  (default /tmp/ktl18/corpus; make it
//                                            with /work/shared/corpus/make-corpus.sh)
// Prints, per item, the seconds, the real-time factor, the time against flac -8's and the output
// size as a share of the PCM input, with the machine's load average before and after (the
// machine may be shared): each configuration runs RUNS times, in turn with the others, and the
// fastest run of each is shown. Then the 5.1 item as lossless only, the 1509.75 kbit/s core only and
// lossless with that core, at the default thread count, with the time of lossless with a core
// against the sum of the two encodes it combines (the goal: at most 1.1 times). These three run
// RUNS times each (default 1), one after the other in turn, and the fastest run of each by wall
// time is reported (the machine may be loaded); with `core` only they run. Not part of the test
// suite.
#include "jobserver/bench/Music51Encode.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

const char* const kPackage = "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n"
                             " TIMECODE START = 01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";

// One channel set in the file's channel order, lossless.
std::string config(const char* channels) {
    return std::string("BEGIN CHSETOBJ main\n") + channels +
           " BITWIDTH = 24\n SAMPLERATE = 48000\n"
           " BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n END LOSSLESS\nEND CHSETOBJ\n" +
           kPackage;
}

struct Item {
    const char* name;   // corpus file without ".wav"
    const char* layout; // for the table
    unsigned channels;
    const char* channelLines;
};

// WAVE channel order: 5.1 L R C LFE Ls Rs; 7.1 L R C LFE, back pair, side pair.
const Item kItems[] = {
    {"Music51_48k24", "5.1", 6,
     " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
     " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"},
    {"Music71_48k24", "7.1", 8,
     " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
     " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n"
     " CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
     " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"},
};

// CPU seconds (user and system) of this process so far, its worker threads included.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One encode through the transaction, timed: its result, wall and CPU seconds and output size.
struct Run {
    int rc = -1;
    double seconds = 0;
    double cpu = 0;
    uint64_t bytes = 0;
};

Run timedEncode(const std::string& input, const std::string& cfg, const std::string& base) {
    Run r;
    const auto t = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds();
    r.rc = encodebench::EncodeFile(input, cfg, base);
    r.seconds = secondsSince(t);
    r.cpu = cpuSeconds() - cpu;
    r.bytes = fileSize(base + ".ktlhd");
    return r;
}

std::string loadText() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "unknown";
    char b[64];
    std::snprintf(b, sizeof(b), "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/ktl18/corpus";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const bool coreOnly = argc > 3 && std::string(argv[3]) == "core";
    // `once [BASE]`: one lossless encode of the 5.1 item at KTLENC_THREADS, nothing else (for a
    // profiler); with BASE the stream is kept as BASE.ktlhd.
    if (argc > 3 && std::string(argv[3]) == "once") {
        char once[] = "/tmp/encode_bench_XXXXXX";
        if (mkdtemp(once) == nullptr) return 2;
        const std::string cfg = std::string(once) + "/once.cfg";
        std::ofstream(cfg) << config(kItems[0].channelLines);
        const std::string base = argc > 4 ? argv[4] : std::string(once) + "/once";
        const Run r = timedEncode(dir + "/" + kItems[0].name + ".wav", cfg, base);
        std::fprintf(stderr, "once: result %d, %.3f s, %.3f CPU s\n", r.rc, r.seconds, r.cpu);
        std::system(("rm -rf '" + std::string(once) + "'").c_str());
        return r.rc == 0 ? 0 : 1;
    }
    char work[] = "/tmp/encode_bench_XXXXXX";
    if (mkdtemp(work) == nullptr) return 2;
    int status = 0;
    for (const Item& item : kItems) {
        if (coreOnly) break;
        const std::string input = dir + "/" + item.name + ".wav";
        const uint64_t inBytes = fileSize(input);
        if (inBytes <= 44) {
            std::fprintf(stderr, "%s is missing: render the corpus with /work/shared/corpus/make-corpus.sh\n",
                         input.c_str());
            status = 2;
            continue;
        }
        const double audioSeconds = double(inBytes - 44) / (48000.0 * item.channels * 3);
        const std::string cfg = std::string(work) + "/" + item.name + ".cfg";
        std::ofstream(cfg) << config(item.channelLines);
        const std::string base = std::string(work) + "/" + item.name;
        const std::string loadBefore = loadText();

        const std::string flacOut = base + ".flac";
        const unsigned kThreads[] = {1u, 2u, 4u, 8u};
        Run best[4];
        double flac = 0;
        int flacRc = -1;
        // Every configuration once per round, in turn; the fastest round of each is kept.
        for (int n = 0; n < runs; ++n) {
            const auto t = std::chrono::steady_clock::now();
            flacRc = std::system(("flac -s -f -8 -o '" + flacOut + "' '" + input + "' 2>/dev/null").c_str());
            const double f = secondsSince(t);
            if (n == 0 || f < flac) flac = f;
            for (size_t i = 0; i < 4; ++i) {
                setenv("KTLENC_THREADS", std::to_string(kThreads[i]).c_str(), 1);
                const Run r = timedEncode(input, cfg, base);
                if (r.rc != 0) status = 1;
                if (n == 0 || r.seconds < best[i].seconds) best[i] = r;
            }
            unsetenv("KTLENC_THREADS");
        }
        const uint64_t flacBytes = flacRc == 0 ? fileSize(flacOut) : 0;

        std::printf("\n%s: %.1f s of %s / 48 kHz / 24-bit audio (%llu bytes), best of %d, load before %s\n",
                    item.name, audioSeconds, item.layout, static_cast<unsigned long long>(inBytes), runs,
                    loadBefore.c_str());
        std::printf(
            "| encoder | result | seconds | CPU seconds | x real time | x flac -8 time | size %% of input |\n"
            "|---|---|---:|---:|---:|---:|---:|\n");
        for (size_t i = 0; i < 4; ++i) {
            const Run& r = best[i];
            std::printf("| encode operation, %u thread%s | %d | %.2f | %.2f | %.1f | %.2f | %.1f |\n",
                        kThreads[i], kThreads[i] == 1 ? "" : "s", r.rc, r.seconds, r.cpu,
                        audioSeconds / r.seconds, flacRc == 0 ? r.seconds / flac : 0.0,
                        100.0 * double(r.bytes) / double(inBytes));
        }
        if (flacRc == 0)
            std::printf("| flac -8 | 0 | %.2f | | %.1f | 1.00 | %.1f |\n", flac, audioSeconds / flac,
                        100.0 * double(flacBytes) / double(inBytes));
        else
            std::printf("| flac -8 | not available | | | | | |\n");
        std::printf("load after %s\n", loadText().c_str());
    }

    // Lossless, core and both on the 5.1 item.
    const std::string input = dir + "/Music51_48k24.wav";
    const uint64_t inBytes = fileSize(input);
    if (inBytes > 44) {
        const double audioSeconds = double(inBytes - 44) / (48000.0 * 6 * 3);
        struct Case {
            const char* name;
            const char* file;
            bool lossless, core;
            Run best;
        };
        Case cases[] = {{"lossless only", "Lossless", true, false, {}},
                        {"core only, 1509.75 kbit/s", "Core", false, true, {}},
                        {"lossless with the core", "LosslessCore", true, true, {}}};
        std::printf("\nMusic51_48k24 with a core, best of %d, load before %s\n", runs, loadText().c_str());
        for (int n = 0; n < runs; ++n) {
            for (Case& c : cases) {
                const std::string cfg = std::string(work) + "/" + c.file + ".cfg";
                std::ofstream(cfg) << encodebench::Config51(c.lossless, c.core);
                const Run r = timedEncode(input, cfg, std::string(work) + "/" + c.file);
                if (r.rc != 0) status = 1;
                if (n == 0 || r.seconds < c.best.seconds) c.best = r;
            }
        }
        std::printf("| encode | result | seconds | CPU seconds | x real time | size %% of input |\n"
                    "|---|---|---:|---:|---:|---:|\n");
        for (const Case& c : cases)
            std::printf("| %s | %d | %.2f | %.2f | %.1f | %.1f |\n", c.name, c.best.rc, c.best.seconds,
                        c.best.cpu, audioSeconds / c.best.seconds,
                        100.0 * double(c.best.bytes) / double(inBytes));
        std::printf("load after %s\n", loadText().c_str());
        const Run& lossless = cases[0].best;
        const Run& core = cases[1].best;
        const Run& both = cases[2].best;
        std::printf(
            "\nlossless with the core: %.2f x (lossless only + core only) in time (goal: at most 1.1), "
            "%.3f x lossless only in size\n",
            both.seconds / (lossless.seconds + core.seconds), double(both.bytes) / double(lossless.bytes));
    }
    std::system(("rm -rf '" + std::string(work) + "'").c_str());
    return status;
}
