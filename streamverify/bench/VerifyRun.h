// Helpers of the benchmarks that time streamverify: the verifier's whole program run quietly,
// and the median wall-clock time of a few runs. Benchmarks only; not part of any library.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lossless/bench/BenchCorpus.h"
#include "streamverify/internal/StreamVerify.h"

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

// The median of timed runs, as every benchmark of the project takes it.
using llbench::MedianSeconds;

} // namespace verifybench
