// Low-bit-rate decoding speed on one thread:
//   lbrdec_bench CORPUS_DIR [benchmark flags]
// The encoder library's own encodes of the corpus's Music51_48k24.wav (5.1 with the LFE, 48 kHz,
// 60 s) at 256000 bit/s and of its L/R pair at 192000 bit/s, made before the timing, decoded
// frame by frame by LBRDEC_DecodeFrame: 5.1 to 16- and to 24-bit PCM, stereo to 16-bit PCM. The
// counter "x_realtime" is seconds of programme decoded per CPU-second (the goal for 5.1/48 is at
// least 100). In the same run, the peer: `opusdec` decoding (to /dev/null) what `opusenc
// --bitrate <the same> --hard-cbr` makes of the same WAV files, timed by the CPU time of the
// child processes; skipped when sox or opus-tools is missing (scripts/install-deps.sh installs
// them). Make the corpus with /work/shared/corpus/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lossless/bench/BenchCorpus.h"
#include "lossless/bench/BenchPeer.h"

namespace {

std::string gCorpus; // the corpus folder of the command line
std::string gWork;   // a temporary folder for the peer's files, removed at the end

// An encode: its parameters and frames.
struct Encode {
    int channels = 0;
    bool lfe = false;
    uint32_t bitRate = 0;
    uint32_t frameBytes = 0;
    int32_t frameSamples = 0; // per channel
    uint32_t rateBits = 0;    // the encoder's rate reduction: the decoder's ratio
    std::vector<std::vector<uint8_t>> frames;
    double seconds() const { return double(frames.size()) * frameSamples / 48000.0; }
};

// Codes the channels `use` of the file (24-bit input, planar) at the bit rate; the LFE, when
// asked for, is the fourth of six. Each frame sees a window of five frames ending with its own
// new samples, as the encoder's caller hands them over.
Encode EncodeChannels(const llbench::Wav& wav, const std::vector<int>& use, bool lfe, uint32_t bitRate) {
    Encode out;
    LbrEncInstance* e = nullptr;
    if (LBRENC_Allocate(&e) != 0) return out;
    LbrEncParams p;
    p.channels = static_cast<uint16_t>(use.size());
    p.sampleRate = 48000;
    p.bitRateA = bitRate;
    p.flags = kLbrEncFlagPlanar | kLbrEncFlag24Bit | (lfe ? kLbrEncFlagLfe : 0u);
    if (LBRENC_Initialize(e, &p) != 0) {
        LBRENC_Free(&e);
        return out;
    }
    const int32_t n = static_cast<int32_t>(p.dataLength / (3 * use.size()));
    const int64_t total = static_cast<int64_t>(wav.ch[0].size());
    std::vector<std::vector<uint8_t>> window(use.size(), std::vector<uint8_t>(size_t(15 * n)));
    for (int64_t f = 0; f * n < total; ++f) {
        LbrEncInputWindow view;
        for (size_t c = 0; c < use.size(); ++c) {
            for (int32_t i = 0; i < 5 * n; ++i) {
                const int64_t t = (f - 4) * n + i;
                const int32_t v = t < 0 || t >= total ? 0 : wav.ch[size_t(use[c])][size_t(t)];
                for (int b = 0; b < 3; ++b)
                    window[c][size_t(3 * i + b)] = uint8_t(v >> (8 * b));
            }
            view.data[c] = window[c].data();
            view.bytes[c] = static_cast<int32_t>(window[c].size());
        }
        std::vector<uint8_t> frame(p.frameSize, 0);
        int32_t consumed = 0;
        if (LBRENC_EncodeFrame(e, view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) != 0) {
            out.frames.clear();
            break;
        }
        out.frames.push_back(std::move(frame));
    }
    LBRENC_Free(&e);
    out.channels = static_cast<int>(use.size());
    out.lfe = lfe;
    out.bitRate = bitRate;
    out.frameBytes = p.frameSize;
    out.frameSamples = n;
    out.rateBits = p.flags & kLbrEncRateMask;
    return out;
}

const llbench::Wav& Music51() {
    static const llbench::Wav wav = [] {
        llbench::Wav w;
        if (!llbench::ReadWav(gCorpus + "/Music51_48k24.wav", w) || w.channels != 6 || w.bits != 24 ||
            w.rate != 48000)
            std::fprintf(stderr, "%s/Music51_48k24.wav is missing or not 5.1/48/24\n", gCorpus.c_str());
        return w;
    }();
    return wav;
}

const Encode& FiveOne() {
    static const Encode e =
        Music51().channels == 6 ? EncodeChannels(Music51(), {0, 1, 2, 3, 4, 5}, true, 256000) : Encode{};
    return e;
}

const Encode& Stereo() {
    static const Encode e =
        Music51().channels == 6 ? EncodeChannels(Music51(), {0, 1}, false, 192000) : Encode{};
    return e;
}

void Decode(benchmark::State& state, const Encode& encode, bool wide) {
    if (encode.frames.empty()) {
        state.SkipWithError("no encode of Music51_48k24.wav");
        return;
    }
    LbrDecInstance* d = nullptr;
    LBRDEC_Allocate(&d);
    LbrDecParams p;
    p.nVersion = 0x800;
    p.nChannels = static_cast<uint16_t>(encode.channels);
    p.nSampleRate = 48000;
    p.nBitRate = encode.bitRate;
    p.nOptions = (wide ? kLbrDecOpt24Bit : 0u) | (encode.lfe ? kLbrDecOptLfe : 0u) | encode.rateBits;
    if (LBRDEC_Initialize(d, &p) != 0) {
        LBRDEC_Free(&d);
        state.SkipWithError("the decoder refused the stream's parameters");
        return;
    }
    std::vector<uint8_t> pcm(p.nOutFrameBytes);
    double seconds = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& bytes : encode.frames) {
            LbrDecBuffer frame{encode.frameBytes, const_cast<uint8_t*>(bytes.data())};
            LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
            failed += LBRDEC_DecodeFrame(d, &frame, &out, nullptr) != 0;
            benchmark::DoNotOptimize(pcm.data());
        }
        seconds += encode.seconds();
    }
    LBRDEC_Free(&d);
    if (failed > 0) state.SkipWithError("a frame failed to decode");
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

void BM_LbrDecode51At256k16Bit(benchmark::State& state) {
    Decode(state, FiveOne(), false);
}
void BM_LbrDecode51At256k24Bit(benchmark::State& state) {
    Decode(state, FiveOne(), true);
}
void BM_LbrDecodeStereoAt192k16Bit(benchmark::State& state) {
    Decode(state, Stereo(), false);
}

// The peer's file of the WAV (the corpus item, or its L/R pair made by sox) at kbit/s.
std::string PeerFile(bool stereo, int kbit) {
    const std::string wav = stereo ? gWork + "/lr.wav" : gCorpus + "/Music51_48k24.wav";
    const std::string opus = gWork + (stereo ? "/lr.opus" : "/51.opus");
    std::string make;
    if (stereo) make = "sox -D '" + gCorpus + "/Music51_48k24.wav' '" + wav + "' remix 1 2 2>/dev/null && ";
    make += "opusenc --quiet --bitrate " + std::to_string(kbit) + " --hard-cbr '" + wav + "' '" + opus +
            "' 2>/dev/null";
    return std::system(make.c_str()) == 0 ? opus : std::string();
}

void OpusPeer(benchmark::State& state, bool stereo, int kbit) {
    const std::string opus = gWork.empty() ? std::string() : PeerFile(stereo, kbit);
    if (opus.empty()) {
        state.SkipWithError("sox or opus-tools is not installed, or the corpus is missing");
        return;
    }
    const double programme = Music51().ch.empty() ? 0.0 : double(Music51().ch[0].size()) / 48000.0;
    llbench::TimePeerCommand(state, "opusdec --quiet '" + opus + "' /dev/null 2>/dev/null", programme);
}

void BM_OpusPeer51At256k(benchmark::State& state) {
    OpusPeer(state, false, 256);
}
void BM_OpusPeerStereoAt192k(benchmark::State& state) {
    OpusPeer(state, true, 192);
}

} // namespace

BENCHMARK(BM_LbrDecode51At256k16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LbrDecode51At256k24Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LbrDecodeStereoAt192k16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusPeer51At256k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusPeerStereoAt192k)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/lbrdec_bench_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) gWork = tmpl;
    const int status = llbench::RunCorpusBenchmarks(argc, argv, gCorpus);
    if (!gWork.empty()) std::system(("rm -rf '" + gWork + "'").c_str());
    return status;
}
