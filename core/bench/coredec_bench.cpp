// Core frame decoding speed on one thread:
//   coredec_bench CORPUS_DIR [benchmark flags]
// The encoder's own lossy-only encode of the corpus's Music51_48k24.wav (5.1, 48 kHz, 24-bit,
// 60 s) at 1509.75 kbit/s (DVD-Video: a bare core stream of 2013-byte frames of 512 samples),
// made through the encoder's C interface before the timing, is decoded frame by frame through
// the frame driver on the floating-point path and as the base of a lossless decode (fixed point,
// width 24). The counter "x_realtime" is channel-seconds decoded per CPU-second; the goal is at
// least 300. In the same run, the peer: `mpg123 -t` decoding (without output) the file's L/R pair
// as `twolame -b 384` (Layer II's top rate) codes it, timed by the CPU time of the child
// processes; it is skipped when sox, twolame or mpg123 is missing (scripts/install-deps.sh
// installs them). Make the corpus with /work/shared/corpus/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "encoder/KTLEnc.h"
#include "lossless/bench/BenchCorpus.h"
#include "lossless/bench/BenchPeer.h"

namespace {

std::string gCorpus;  // the corpus folder of the command line

constexpr int kFrameSamples = 512;
// The file's channels (WAVE order) by their labels in the configuration below.
constexpr const char* kLabels[6] = {"main.L", "main.R", "main.C", "main.LFE", "main.Ls", "main.Rs"};

const char* const kConfig =
    "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
    " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
    " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
    " BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND CHSETOBJ\n"
    "BEGIN PACKAGE\n main\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";

void Quiet(void*, unsigned, char*) {}

// The core stream of the encode: the bytes every call returned, in order.
std::vector<unsigned char> EncodeMusic51(const llbench::Wav& wav)
{
    std::vector<unsigned char> stream;
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream config(kConfig);
    if (KTLEnc_ParseConfigStream(h, &config) != 0 || KTLEnc_ValidateConfigStream(h) != 0) {
        std::fprintf(stderr, "encoder set-up failed: %s\n", KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return stream;
    }
    const size_t total = wav.ch[0].size();
    for (size_t pos = 0;;) {
        const size_t n = std::min<size_t>(kFrameSamples, total - pos);
        for (int c = 0; c < 6; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataIn(h, kLabels[c]);
            if (bin == nullptr || bin->m_Window.m_nuNumElements != unsigned(kFrameSamples)) {
                std::fprintf(stderr, "no input of %d samples for %s\n", kFrameSamples, kLabels[c]);
                KTLEnc_DestroyEncoder(h);
                return {};
            }
            for (size_t i = 0; i < n; ++i) bin->m_Window.m_pData[i] = wav.ch[c][pos + i];
        }
        const bool last = n < kFrameSamples;
        const CBuffer<char>* out = KTLEnc_EncodeFrame(h, last, unsigned(n));
        if (out == nullptr) {
            std::fprintf(stderr, "encode failed: %s\n", KTLEnc_GetLastError(h));
            stream.clear();
            break;
        }
        stream.insert(stream.end(), out->m_pData, out->m_pData + out->m_nuBytesUsed);
        pos += n;
        if (last)
            break;
    }
    KTLEnc_DestroyEncoder(h);
    return stream;
}

// The stream cut into frames at each frame's own size, every frame as 32-bit words (stream bytes
// most significant first) with a guard word after it.
std::vector<std::vector<uint32_t>> SplitFrames(const std::vector<unsigned char>& stream)
{
    std::vector<std::vector<uint32_t>> frames;
    for (size_t pos = 0; pos + 16 <= stream.size();) {
        uint32_t head[4] = {};
        for (size_t i = 0; i < 16; ++i)
            head[i / 4] |= uint32_t(stream[pos + i]) << (24 - 8 * (i % 4));
        CFrameBuffer reader;
        const int bytes = reader.UnpackCoreFsize(head, 4);
        if (bytes <= 5 || pos + size_t(bytes) > stream.size())
            break;
        std::vector<uint32_t> words(size_t(bytes + 3) / 4 + 1, 0);
        for (int i = 0; i < bytes; ++i)
            words[size_t(i) / 4] |= uint32_t(stream[pos + size_t(i)]) << (24 - 8 * (i % 4));
        words.back() = 0xA5A5A5A5u;
        frames.push_back(std::move(words));
        pos += size_t(bytes);
    }
    return frames;
}

const std::vector<std::vector<uint32_t>>& EncodedStream()
{
    static const std::vector<std::vector<uint32_t>> frames = [] {
        llbench::Wav wav;
        if (!llbench::ReadWav(gCorpus + "/Music51_48k24.wav", wav) || wav.channels != 6 || wav.bits != 24) {
            std::fprintf(stderr, "%s/Music51_48k24.wav is missing or not 5.1 24-bit\n", gCorpus.c_str());
            return std::vector<std::vector<uint32_t>>{};
        }
        const std::vector<std::vector<uint32_t>> f = SplitFrames(EncodeMusic51(wav));
        std::printf("encode: %zu frames of Music51_48k24 at 1509.75 kbit/s\n", f.size());
        return f;
    }();
    return frames;
}

void DecodeStream(benchmark::State& state, bool lossless)
{
    const std::vector<std::vector<uint32_t>>& stream = EncodedStream();
    if (stream.empty()) {
        state.SkipWithError("no encode of Music51_48k24.wav");
        return;
    }
    auto frame = std::make_unique<CFrame>();
    frame->SetDecodeMode(DECMODE_LOSSLESS, lossless);
    int64_t samples = 0, failed = 0;
    for (auto _ : state) {
        for (const std::vector<uint32_t>& words : stream) {
            frame->m_FrameBuffer.SetFrameWords(const_cast<uint32_t*>(words.data()), int(words.size()) - 1);
            frame->m_FrameBuffer.m_bInSync = true;
            const int status = frame->DecodeCoreFrame(0);
            failed += status > 4;
            benchmark::DoNotOptimize(status);
            samples += int64_t(frame->GetNumSamples(true)) * 6;
        }
    }
    if (failed > 0)
        state.SkipWithError("a frame failed to decode");
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / 48000.0, benchmark::Counter::kIsRate);
}

void BM_CoreDecode51Float(benchmark::State& state) { DecodeStream(state, false); }
void BM_CoreDecode51FixedLosslessBase(benchmark::State& state) { DecodeStream(state, true); }

// A temporary folder with the peer's Layer II file of the corpus item's L/R pair (16-bit),
// removed at the end.
struct PeerFile {
    std::string dir, mp2;
    double seconds = 0;
    bool ok = false;
    PeerFile()
    {
        char tmpl[] = "/tmp/coredec_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        mp2 = dir + "/lr.mp2";
        const std::string wav = dir + "/lr.wav";
        const std::string make = "sox -D '" + gCorpus + "/Music51_48k24.wav' -b 16 '" + wav +
                                 "' remix 1 2 2>/dev/null && twolame --quiet -b 384 '" + wav + "' '" + mp2 +
                                 "' 2>/dev/null";
        ok = std::system(make.c_str()) == 0;
        seconds = double(llbench::FileSize(wav) - 44) / (48000.0 * 4);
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
        state.SkipWithError("sox, twolame or mpg123 is not installed, or the corpus is missing");
        return;
    }
    llbench::TimePeerCommand(state, "mpg123 -t -q '" + peer.mp2 + "' 2>/dev/null", 2 * peer.seconds);
}

}  // namespace

BENCHMARK(BM_CoreDecode51Float)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDecode51FixedLosslessBase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer2PeerMpg123)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return llbench::RunCorpusBenchmarks(argc, argv, gCorpus); }
