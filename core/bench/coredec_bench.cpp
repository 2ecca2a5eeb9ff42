// Core frame decoding speed on one thread: a 5.1 stream of the test writer (5 channels, LFE,
// 48 kHz, frames of 1024 samples in four subframes, every band allocated) through the frame
// driver on the floating-point path and as the base of a lossless decode (fixed point, width
// 24). The counter "x_realtime" is channel-seconds decoded per CPU-second; the goal is at least
// 300. (The encoder's own 5.1 encodes and the Layer II peer wait for the core encoder.)
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/Frame.h"
#include "core/tests/CoreFrameFixtures.h"

namespace {

using namespace coretest;

std::vector<std::vector<uint32_t>> WriterStream(int frames)
{
    std::vector<std::vector<uint32_t>> out;
    Lcg g{2024};
    HeaderFields h = Header(5, 26, 21);
    h.amode = 9;
    h.lff = 2;
    h.nblks = 31;  // four subframes of one subsubframe: 1024 samples
    for (int c = 0; c < 5; ++c) {
        h.bhuff[c] = c;
        h.shuff[c] = c;
        for (int q = 1; q <= 10; ++q)
            h.sel[c][q - 1] = (c + q) % BooksOfIndex(q);
    }
    for (int f = 0; f < frames; ++f) {
        std::vector<SubframeFields> subs;
        for (int s = 0; s < 4; ++s) {
            subs.push_back(RandomSubframe(h, g, 0, 12));
            for (int j = 0; j < 4; ++j) subs.back().lfe[j] = g.Next(-100, 100);
            subs.back().lfeScale = 90;
        }
        out.push_back(BuildFrame(h, subs));
    }
    return out;
}

void DecodeStream(benchmark::State& state, bool lossless)
{
    const std::vector<std::vector<uint32_t>> stream = WriterStream(32);
    auto frame = std::make_unique<CFrame>();
    frame->SetDecodeMode(DECMODE_LOSSLESS, lossless);
    int64_t samples = 0;
    for (auto _ : state) {
        for (const std::vector<uint32_t>& words : stream) {
            frame->m_FrameBuffer.SetFrameWords(const_cast<uint32_t*>(words.data()),
                                               int(words.size()) - 1);
            frame->m_FrameBuffer.m_bInSync = true;
            benchmark::DoNotOptimize(frame->DecodeCoreFrame(0));
            samples += 1024 * 6;
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(samples) / 48000.0, benchmark::Counter::kIsRate);
}

void BM_CoreDecode51Float(benchmark::State& state) { DecodeStream(state, false); }
void BM_CoreDecode51FixedLosslessBase(benchmark::State& state) { DecodeStream(state, true); }

}  // namespace

BENCHMARK(BM_CoreDecode51Float)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDecode51FixedLosslessBase)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
