// Google Benchmark helpers shared by the decoding benchmarks that time a peer program in the same
// run: the CPU time of finished child processes, a benchmark loop over a peer's command, and a
// main for "NAME CORPUS_DIR [benchmark flags]". Benchmarks only; not part of any library.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace llbench {

// User and system CPU seconds of the finished child processes so far.
inline double ChildCPUSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Runs the shell command once per iteration, timed by the CPU time of the child processes (the
// benchmark uses manual time); "x_realtime" counts `seconds` per run, per CPU-second.
inline void TimePeerCommand(benchmark::State& state, const std::string& command, double seconds) {
    double total = 0;
    for (auto _ : state) {
        const double before = ChildCPUSeconds();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        state.SetIterationTime(ChildCPUSeconds() - before);
        total += seconds;
    }
    state.counters["x_realtime"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

// The benchmarks' main: the one argument left after the benchmark flags is the corpus folder,
// stored into `corpus` before the benchmarks run; 2 after the usage line without it.
inline int RunCorpusBenchmarks(int argc, char** argv, std::string& corpus) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    corpus = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace llbench
