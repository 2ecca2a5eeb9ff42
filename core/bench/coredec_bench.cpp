// Core frame decoding speed on one thread: a 5.1 stream of the test writer (5 channels, LFE,
// 48 kHz, frames of 1024 samples in four subframes, every band allocated) through the frame
// driver on the floating-point path and as the base of a lossless decode (fixed point, width
// 24). The counter "x_realtime" is channel-seconds decoded per CPU-second; the goal is at least
// 300. In the same run, the peer: `mpg123 -t` decoding (without output) a stereo programme that
// `twolame -b 384` (Layer II's top rate) coded, timed by the CPU time of the child processes;
// it is skipped when sox, twolame or mpg123 is missing (scripts/install-deps.sh installs them).
// (The encoder's own 5.1 encodes wait for the core encoder.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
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

double ChildCPUSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A temporary folder with the peer's Layer II file of a 60-second, 48 kHz stereo programme
// (plucked tones with a tremolo), removed at the end.
struct PeerFile {
    static constexpr int kSeconds = 60;
    std::string dir, mp2;
    bool ok = false;
    PeerFile()
    {
        char tmpl[] = "/tmp/coredec_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        mp2 = dir + "/lr.mp2";
        const std::string wav = dir + "/lr.wav";
        const std::string make = "sox -n -r 48000 -b 16 -c 2 '" + wav + "' synth " + std::to_string(kSeconds) +
                                 " pluck 220 pluck 330 tremolo 3 40 vol 0.5 2>/dev/null && twolame --quiet -b 384 '" +
                                 wav + "' '" + mp2 + "' 2>/dev/null";
        ok = std::system(make.c_str()) == 0;
    }
    ~PeerFile()
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

void BM_Layer2PeerMpg123(benchmark::State& state)
{
    PeerFile peer;
    if (!peer.ok) {
        state.SkipWithError("sox, twolame or mpg123 is not installed");
        return;
    }
    const std::string test = "mpg123 -t -q '" + peer.mp2 + "' 2>/dev/null";
    int64_t channelSeconds = 0;
    for (auto _ : state) {
        const double before = ChildCPUSeconds();
        if (std::system(test.c_str()) != 0) {
            state.SkipWithError("mpg123 -t failed");
            return;
        }
        state.SetIterationTime(ChildCPUSeconds() - before);
        channelSeconds += 2 * PeerFile::kSeconds;
    }
    state.counters["x_realtime"] = benchmark::Counter(double(channelSeconds), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CoreDecode51Float)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDecode51FixedLosslessBase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer2PeerMpg123)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
