// Core encode speed on one core: the corpus's 5.1 / 48 kHz / 24-bit item coded lossy-only at
// 1509.75 kbit/s (BD) through the encode transaction (command parser, encode operation, module
// graph, file input, encoder with one frame thread, file output with its MD5 read-back), and in
// the same run the peer `twolame -m s` at 384 kbit/s on the item's L/R pair.
//   core_encode_bench [CORPUS_DIR] [RUNS]   (default /tmp/ktl18/corpus, 3 runs; make the corpus
//                                            with /work/shared/corpus/make-corpus.sh)
// Each coder runs RUNS times; the table shows the fastest run by the CPU time of the process (our
// encode, all its threads) or of the child process (the peer), as seconds of programme per
// CPU-second (the goal for ours: at least 50) and channel-seconds per CPU-second (the goal: ours no
// lower than the peer's), with the output's MD5 and the machine's load. In the same run the 7.1
// item (Music71_48k24.wav, when rendered) is coded with its rear surrounds in XXCh: inside the core
// substream at 1509.75 kbit/s and in the extension substream at 2046 kbit/s; its channel-seconds
// per CPU-second stand beside the 5.1 core-only encode's, and so do those of a matrix 6.1 encode
// with the phase shift (the item's rear pair mixed into one centre surround by sox). Not part of
// the test suite.
#include "jobserver/bench/Music51Encode.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "encoder/bench/SevenOneConfig.h"
#include "lossless/bench/BenchPeer.h"

namespace {

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// User and system CPU seconds of this process so far, its worker threads included.
double selfCPUSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double load1() {
    double l[3] = {0, 0, 0};
    return getloadavg(l, 3) == 3 ? l[0] : -1.0;
}

// The MD5 of a file as md5sum prints it; "?" when it cannot be computed.
std::string md5Of(const std::string& path) {
    const std::string out = path + ".md5";
    if (std::system(("md5sum '" + path + "' > '" + out + "'").c_str()) != 0) return "?";
    std::string digest;
    std::ifstream(out) >> digest;
    return digest.empty() ? "?" : digest;
}

// The encode with its progress text (standard output) sent to /dev/null; the job's result.
int quietEncode(const std::string& input, const std::string& cfg, const std::string& base) {
    std::fflush(stdout);
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    const int rc = encodebench::EncodeFile(input, cfg, base);
    std::fflush(stdout);
    if (saved >= 0) dup2(saved, 1), close(saved);
    if (null >= 0) close(null);
    return rc;
}

// One channel set of 5.1 and the centre surround, folded into the surrounds after their phase
// shift (matrix 6.1), lossy-only on Blu-ray media.
std::string MatrixSixOneConfig() {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
           "KTL_CHCFG_CENTER\n"
           " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
           " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n"
           "  BITRATE = 1509750\n  ES_PHASE_SHIFT\n END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n "
           "MEDIA_TYPE = BD\n"
           " TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
}

// The best of runs encodes of input with cfg into base: CPU seconds, the load when it ran, a
// failed run's status and the output's MD5.
struct Timed {
    double best = 1e30, load = 0;
    int status = 0;
    std::string md5;
};
Timed timeEncodes(const std::string& input, const std::string& cfg, const std::string& base, int runs) {
    Timed t;
    for (int r = 0; r < runs; ++r) {
        const double load = load1(), before = selfCPUSeconds();
        if (quietEncode(input, cfg, base) != 0) t.status = 1;
        const double cpu = selfCPUSeconds() - before;
        if (cpu < t.best) t.best = cpu, t.load = load;
    }
    t.md5 = md5Of(base + ".ktlhd");
    return t;
}

void row(const char* coder, unsigned channels, double seconds, double cpu, double load,
         const std::string& md5) {
    std::printf("| %s | %.3f | %.1f | %.1f | %.2f | %s |\n", coder, cpu, seconds / cpu,
                channels * seconds / cpu, load, md5.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/ktl18/corpus";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string input = dir + "/Music51_48k24.wav";
    const uint64_t inBytes = fileSize(input);
    if (inBytes <= 44) {
        std::fprintf(stderr, "%s is missing: render the corpus with /work/shared/corpus/make-corpus.sh\n",
                     input.c_str());
        return 2;
    }
    const double seconds = double(inBytes - 44) / (48000.0 * 6 * 3);
    char work[] = "/tmp/core_encode_bench_XXXXXX";
    if (mkdtemp(work) == nullptr) return 2;
    const std::string cfg = std::string(work) + "/core51.cfg", base = std::string(work) + "/Core51";
    std::ofstream(cfg) << encodebench::Config51(false, true);
    setenv("KTLENC_THREADS", "1", 1);

    const Timed core51 = timeEncodes(input, cfg, base, runs);
    int status = core51.status;
    const double best = core51.best, bestLoad = core51.load;
    const std::string ours = core51.md5;

    // The 7.1 item with XXCh, when the corpus has it.
    struct SevenOne {
        const char* rate;
        const char* label;
        double best = 1e30, load = 0;
        int status = 0;
        std::string md5;
    } sevenOne[] = {{"1509750", "7.1 XXCh in the core substream 1509.75 kbit/s, 1 thread", 1e30, 0, 0, ""},
                    {"2046000", "7.1 XXCh in the extension substream 2046 kbit/s, 1 thread", 1e30, 0, 0, ""}};
    const std::string input71 = dir + "/Music71_48k24.wav";
    const uint64_t in71Bytes = fileSize(input71);
    const double seconds71 = in71Bytes > 44 ? double(in71Bytes - 44) / (48000.0 * 8 * 3) : 0.0;
    for (SevenOne& k : sevenOne) {
        if (in71Bytes <= 44) break;
        const std::string cfg71 = std::string(work) + "/core71_" + k.rate + ".cfg";
        const std::string base71 = std::string(work) + "/Core71_" + k.rate;
        std::ofstream(cfg71) << encbench::SevenOneConfig(encbench::kSilentRearRows, k.rate);
        const Timed t = timeEncodes(input71, cfg71, base71, runs);
        k.best = t.best, k.load = t.load, k.status = t.status, k.md5 = t.md5;
        if (k.status != 0) status = 1;
    }

    // Matrix 6.1 with the phase shift: the 7.1 item's rear pair mixed by sox into one centre
    // surround (each at half), which the encode folds into the surrounds after shifting them.
    Timed matrix;
    const std::string input61 = std::string(work) + "/Music61.wav";
    const bool matrixReady =
        in71Bytes > 44 &&
        std::system(("sox -D '" + input71 + "' '" + input61 + "' remix 1 2 3 4 5 6 7v0.5,8v0.5 2>/dev/null")
                        .c_str()) == 0;
    if (matrixReady) {
        const std::string cfg61 = std::string(work) + "/matrix61.cfg",
                          base61 = std::string(work) + "/Matrix61";
        std::ofstream(cfg61) << MatrixSixOneConfig();
        matrix = timeEncodes(input61, cfg61, base61, runs);
        if (matrix.status != 0) status = 1;
    }

    const std::string lr = std::string(work) + "/lr.wav", mp2 = std::string(work) + "/lr.mp2";
    const bool peerReady =
        std::system(("sox -D '" + input + "' '" + lr + "' remix 1 2 2>/dev/null").c_str()) == 0;
    double peerBest = 1e30, peerLoad = 0;
    for (int r = 0; peerReady && r < runs; ++r) {
        const double load = load1(), before = llbench::ChildCPUSeconds();
        if (std::system(("twolame --quiet -m s -b 384 '" + lr + "' '" + mp2 + "' 2>/dev/null").c_str()) !=
            0) {
            peerBest = 1e30;
            break;
        }
        const double cpu = llbench::ChildCPUSeconds() - before;
        if (cpu < peerBest) peerBest = cpu, peerLoad = load;
    }

    std::printf("Music51_48k24: %.1f s of 5.1 / 48 kHz / 24-bit audio, best of %d runs by CPU time\n",
                seconds, runs);
    std::printf("| coder | CPU seconds | x real time | channel-seconds per CPU-second | load | output MD5 |\n"
                "|---|---:|---:|---:|---:|---|\n");
    row(status == 0 ? "core 1509.75 kbit/s, encode operation, 1 thread" : "core encode FAILED", 6, seconds,
        best, bestLoad, ours);
    for (const SevenOne& k : sevenOne) {
        if (in71Bytes <= 44) {
            std::printf("| 7.1 XXCh: %s missing | | | | | |\n", input71.c_str());
            break;
        }
        row(k.status == 0 ? k.label : "7.1 XXCh encode FAILED", 8, seconds71, k.best, k.load, k.md5);
    }
    if (matrixReady)
        row(matrix.status == 0 ? "matrix 6.1 with phase shift 1509.75 kbit/s, 1 thread"
                               : "matrix 6.1 encode FAILED",
            7, seconds71, matrix.best, matrix.load, matrix.md5);
    else
        std::printf("| matrix 6.1: no 7-channel input (the 7.1 item or sox missing) | | | | | |\n");
    if (peerBest < 1e30)
        row("twolame -m s -b 384 (L/R)", 2, seconds, peerBest, peerLoad, md5Of(mp2));
    else
        std::printf("| twolame -m s -b 384 (L/R) | not available | | | | |\n");
    std::system(("rm -rf '" + std::string(work) + "'").c_str());
    return status;
}
