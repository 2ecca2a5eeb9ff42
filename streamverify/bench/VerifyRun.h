// Helpers of the benchmarks that time streamverify: the verifier's whole program run quietly,
// and the median wall-clock time of a few runs. Benchmarks only; not part of any library.
#ifndef KTL_STREAMVERIFY_BENCH_VERIFYRUN_H
#define KTL_STREAMVERIFY_BENCH_VERIFYRUN_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "streamverify/StreamVerify.h"

namespace verifybench {

// The verifier on path with its report sent to /dev/null; its exit status.
inline int VerifyQuietly(const std::string& path) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::string name = "streamverify", file = path;
    char* argv[] = {name.data(), file.data()};
    const int status = StreamVerifyMain(2, argv);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return status;
}

// The median of runs timed calls of run after one warm-up call; -1 when a call fails.
template <typename F>
double MedianSeconds(int runs, F&& run) {
    if (!run()) return -1;
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace verifybench

#endif
