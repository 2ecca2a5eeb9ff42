// The peak-bit-rate job's analysis beside streamverify on the same encoded file, in one run.
//   pbr_job_bench FILE.ktlhd [RUNS=3 in the environment]
// The analysis is what command P does through the decoder's analysis interface: open, read
// every frame, compute the schedule, and ask the peak rate of every second of the file. The
// verifier's whole program (its report sent to /dev/null) must pass the file. Times are the
// median of RUNS runs after one warm-up run, so the file is in the page cache. Goal: the
// analysis 5 times faster than the verification or more. Not part of the test suite.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "streamverify/bench/VerifyRun.h"

namespace {

// The analysis of the whole file; false when it cannot be made.
bool Analyse(const std::string& path, int& seconds) {
    void* h = KTLDEC_SW_ALLOCATE_C_();
    if (h == nullptr) return false;
    bool ok = KTLDEC_SW_INIT_PBR_C_(h, path.c_str(), 0) != 0;
    while (ok && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) != 0)
        (void)KTLDEC_SW_GetEncodedFilePos_C_(h);
    int peak = 0, avg = 0;
    ok = ok && KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false) != 0;
    const int total = ok ? KTLDEC_SW_PBR_GetTotalEncTime_C_(h) : 0;
    seconds = 0;
    for (int from = 0; ok && from < total; from += 1000, ++seconds)
        (void)KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, from, std::min(from + 1000, total));
    KTLDEC_SW_FREE_C_(h);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.ktlhd\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 3;
    int seconds = 0;
    const double analysis = verifybench::MedianSeconds(runs, [&] { return Analyse(path, seconds); });
    const double verify =
        verifybench::MedianSeconds(runs, [&] { return verifybench::VerifyQuietly(path) == 0; });
    if (analysis < 0 || verify < 0) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(),
                     analysis < 0 ? "analysis failed" : "verification failed");
        return 1;
    }
    std::printf("| file | seconds | PBR analysis s | streamverify s | ratio |\n|---|---:|---:|---:|---:|\n");
    std::printf("| %s | %d | %.4f | %.4f | %.1fx |\n", path.c_str(), seconds, analysis, verify,
                verify / analysis);
    return 0;
}
