// Peak-bit-rate analysis of a long lossless encode: 1,000,000 frames of 512 samples at 48 kHz
// (3 hours), with frame sizes of a 5.1-channel 24-bit lossless stream over a core substream.
//
// BM_PBRAnalysis times what the end of an encode runs: reserve, add one record per frame, the
// average and peak rates and the rate that a 128 kB decoder buffer needs. BM_PBRRateSearch times
// the search alone on a filled analyser. Peak memory is the process's ru_maxrss.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>

#include "streamformat/PBRBuffer.h"

namespace {

constexpr int kFrames = 1000000;
constexpr double kFrameDuration = 512.0 / 48000.0;
constexpr int kCoreBitsPerFrame = 16096; // 1,509 kbit/s core substream
constexpr int kHeaderBits = 512;         // substream header bits of each frame

// Deterministic frame sizes: a slow programme envelope (quiet and loud passages over minutes),
// a faster phrase envelope, per-frame variation and an occasional transient.
class FrameSizes {
  public:
    int Next(int frame) {
        seed_ = seed_ * 1103515245u + 12345u;
        double noise = (double)((seed_ >> 8) & 0xFFFF) / 65535.0 - 0.5; // -0.5 .. 0.5
        double t = frame * kFrameDuration;
        double programme = 0.55 + 0.45 * std::sin(t * 2.0 * M_PI / 420.0);
        double phrase = 0.8 + 0.2 * std::sin(t * 2.0 * M_PI / 7.3);
        double bits = 18000.0 + 42000.0 * programme * phrase + 9000.0 * noise;
        if (((seed_ >> 3) & 1023) == 0) bits *= 1.8; // transient
        return (int)bits & ~7;
    }

  private:
    uint32_t seed_ = 0x4B544C31u;
};

void FillAnalyser(CPBRBuffer& pbr) {
    pbr.Init();
    pbr.rFrameDuration = kFrameDuration;
    pbr.nFixedBitsPerFrame = kCoreBitsPerFrame;
    FrameSizes sizes;
    for (int i = 0; i < kFrames; i++) {
        CPBRData rec(sizes.Next(i), kFrameDuration);
        rec.nFrame = i;
        rec.nCBRBits = kHeaderBits;
        pbr.AddPBRData(rec);
    }
    pbr.nStartFrame = 1;
}

double PeakRssMB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0; // kB on Linux
}

void BM_PBRAnalysis(benchmark::State& state) {
    int rate = 0, avg = 0, peak = 0;
    for (auto _ : state) {
        CPBRBuffer pbr;
        FillAnalyser(pbr);
        avg = pbr.GetAvgPBR(true, true);
        peak = pbr.GetPBR(false, true, 0, true);
        rate = pbr.GetMaxPBRWithFixedBuffer(0, 128, true);
        benchmark::DoNotOptimize(rate);
    }
    state.counters["frames"] = kFrames;
    state.counters["avg_kbps"] = avg;
    state.counters["peak_kbps"] = peak;
    state.counters["rate_128kB_kbps"] = rate;
    state.counters["peak_rss_MB"] = PeakRssMB();
}
BENCHMARK(BM_PBRAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PBRRateSearch(benchmark::State& state) {
    CPBRBuffer pbr;
    FillAnalyser(pbr);
    int rate = 0;
    for (auto _ : state) {
        rate = pbr.GetMaxPBRWithFixedBuffer(0, 128, true);
        benchmark::DoNotOptimize(rate);
    }
    int kb = 0;
    uint32_t latency = 0;
    pbr.ExecuteTransmit(rate, true, kb, latency);
    state.counters["rate_128kB_kbps"] = rate;
    state.counters["buffer_kB"] = kb;
    state.counters["max_delay_frames"] = pbr.nMaxSchedDelay;
    state.counters["peak_rss_MB"] = PeakRssMB();
}
BENCHMARK(BM_PBRRateSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
