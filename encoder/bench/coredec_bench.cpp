// Core decoding speed on one thread, each row beside its peer in the same run:
//   coredec_bench CORPUS_DIR [benchmark flags]
// Streams: the encoder's own lossy-only encodes, made through its C interface before the timing,
// of the corpus's Music51_48k24.wav (5.1, 48 kHz, 24-bit, 60 s) at 1509.75 kbit/s (DVD-Video: a
// bare core stream of 2013-byte frames of 512 samples) and of its L/R pair at 384 kbit/s
// (Blu-ray, where that rate is a core of its own; DVD-Video raises a stereo core to 754.5 kbit/s),
// written with its container. Rows:
//   - the decoder library: frames decoded through the frame driver, on the floating-point path
//     and (5.1) as the base of a lossless decode (fixed point, width 24);
//   - the whole process: the `streamverify` program run on the stream file, its report sent to
//     /dev/null, timed by the CPU time of the child process.
// The peer: `mpg123 -q -t` decoding (without output) the same L/R pair as `twolame -b 384`
// (Layer II's top rate) codes it, timed by the CPU time of its process. Every iteration runs
// ours, then the peer, so both see the same load. Counters: "x_realtime" is channel-seconds we
// decode per CPU-second, "peer_x_realtime" the peer's, and "ratio" our CPU time per
// channel-second over the peer's (above 1: slower than the peer). Rows whose tools are missing
// (sox, twolame, mpg123; scripts/install-deps.sh installs them) are skipped. Make the corpus
// with /work/shared/corpus/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "encoder/KTLEnc.h"
#include "lossless/bench/BenchCorpus.h"
#include "lossless/bench/BenchPeer.h"

namespace {

std::string gCorpus; // the corpus folder of the command line

constexpr int kFrameSamples = 512;

// One encode: its configuration, the WAVE channels it takes (labels by input order) and its name.
struct StreamKind {
    const char* name;
    const char* config;
    std::vector<const char*> labels; // the encoder's input of WAVE channel t
};

const StreamKind kFiveOne{
    "5.1 at 1509.75 kbit/s",
    "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
    " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
    " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
    " BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND CHSETOBJ\n"
    "BEGIN PACKAGE\n main\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n",
    {"main.L", "main.R", "main.C", "main.LFE", "main.Ls", "main.Rs"}};

const StreamKind kStereo{
    "stereo at 384 kbit/s",
    "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
    " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 384000\n END LOSSY\nEND CHSETOBJ\n"
    "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n",
    {"main.L", "main.R"}};

void Quiet(void*, unsigned, char*) {}

// The stream of the encode: the bytes every call returned, in order; `file` the file a player
// reads (with the container's header and appendix on Blu-ray).
std::vector<unsigned char> Encode(const StreamKind& k, const llbench::Wav& wav,
                                  std::vector<unsigned char>& file) {
    std::vector<unsigned char> stream;
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream config(k.config);
    if (KTLEnc_ParseConfigStream(h, &config) != 0 || KTLEnc_ValidateConfigStream(h) != 0) {
        std::fprintf(stderr, "encoder set-up failed: %s\n", KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return stream;
    }
    const size_t total = wav.ch[0].size();
    for (size_t pos = 0;;) {
        const size_t n = std::min<size_t>(kFrameSamples, total - pos);
        for (size_t c = 0; c < k.labels.size(); ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataIn(h, k.labels[c]);
            if (bin == nullptr || bin->m_Window.m_nuNumElements != unsigned(kFrameSamples)) {
                std::fprintf(stderr, "no input of %d samples for %s\n", kFrameSamples, k.labels[c]);
                KTLEnc_DestroyEncoder(h);
                return {};
            }
            for (size_t i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = wav.ch[c][pos + i];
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
        if (last) break;
    }
    const auto bytes = [](const CBuffer<char>* b) {
        return b == nullptr ? std::vector<unsigned char>{}
                            : std::vector<unsigned char>(b->m_pData, b->m_pData + b->m_nuBytesUsed);
    };
    file = bytes(KTLEnc_GetKTLHDHeader(h));
    file.insert(file.end(), stream.begin(), stream.end());
    const std::vector<unsigned char> appendix = bytes(KTLEnc_GetKTLHDAppendix(h));
    file.insert(file.end(), appendix.begin(), appendix.end());
    KTLEnc_DestroyEncoder(h);
    return stream;
}

// The stream's core frames cut at each frame's own size (anything between a frame and the next
// core sync word passed over), every frame as 32-bit words (stream bytes most significant first)
// with a guard word after it.
std::vector<std::vector<uint32_t>> SplitFrames(const std::vector<unsigned char>& stream) {
    std::vector<std::vector<uint32_t>> frames;
    const auto coreSync = [&](size_t at) {
        return stream[at] == 0x7F && stream[at + 1] == 0xFE && stream[at + 2] == 0x80 &&
               stream[at + 3] == 0x01;
    };
    for (size_t pos = 0; pos + 16 <= stream.size();) {
        if (!coreSync(pos)) {
            ++pos;
            continue;
        }
        uint32_t head[4] = {};
        for (size_t i = 0; i < 16; ++i)
            head[i / 4] |= uint32_t(stream[pos + i]) << (24 - 8 * (i % 4));
        CFrameBuffer reader;
        const int bytes = reader.UnpackCoreFsize(head, 4);
        if (bytes <= 5 || pos + size_t(bytes) > stream.size()) break;
        std::vector<uint32_t> words(size_t(bytes + 3) / 4 + 1, 0);
        for (int i = 0; i < bytes; ++i)
            words[size_t(i) / 4] |= uint32_t(stream[pos + size_t(i)]) << (24 - 8 * (i % 4));
        words.back() = 0xA5A5A5A5u;
        frames.push_back(std::move(words));
        pos += size_t(bytes);
    }
    return frames;
}

// The work folder of the run, removed at the end: the corpus item, both encodes as stream files
// (5.1 and stereo) with their frames, and the peer's Layer II file of the L/R pair (16-bit).
struct Material {
    std::string dir, mp2, file51, fileStereo;
    std::vector<std::vector<uint32_t>> frames51, framesStereo;
    double seconds = 0; // of the peer's audio
    bool peer = false;  // the peer's file was made
    Material() {
        char tmpl[] = "/tmp/coredec_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        llbench::Wav wav;
        if (!llbench::ReadWav(gCorpus + "/Music51_48k24.wav", wav) || wav.channels != 6 || wav.bits != 24) {
            std::fprintf(stderr, "%s/Music51_48k24.wav is missing or not 5.1 24-bit\n", gCorpus.c_str());
            return;
        }
        const auto make = [&](const StreamKind& k, const std::string& path,
                              std::vector<std::vector<uint32_t>>& f) {
            std::vector<unsigned char> file;
            const std::vector<unsigned char> s = Encode(k, wav, file);
            f = SplitFrames(s);
            if (FILE* out = std::fopen(path.c_str(), "wb")) {
                std::fwrite(file.data(), 1, file.size(), out);
                std::fclose(out);
            }
            std::printf("encode: %zu frames of Music51_48k24, %s\n", f.size(), k.name);
        };
        file51 = dir + "/music51.cpt";
        fileStereo = dir + "/music_lr.ktlhd";
        make(kFiveOne, file51, frames51);
        make(kStereo, fileStereo, framesStereo);
        mp2 = dir + "/lr.mp2";
        const std::string lr = dir + "/lr.wav";
        const std::string cmd = "sox -D '" + gCorpus + "/Music51_48k24.wav' -b 16 '" + lr +
                                "' remix 1 2 2>/dev/null && twolame --quiet -b 384 '" + lr + "' '" + mp2 +
                                "' 2>/dev/null && command -v mpg123 >/dev/null";
        peer = std::system(cmd.c_str()) == 0;
        seconds = double(llbench::FileSize(lr) - 44) / (48000.0 * 4);
    }
    ~Material() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Material& Items() {
    static Material m;
    return m;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Runs ours (returning its CPU seconds and the channel-seconds it decoded) and then the peer in
// every iteration; the benchmark's manual time is ours.
template <typename Ours> void BesideThePeer(benchmark::State& state, Ours&& ours) {
    Material& m = Items();
    if (!m.peer) {
        state.SkipWithError("sox, twolame or mpg123 is not installed, or the corpus is missing");
        return;
    }
    const std::string peer = "mpg123 -t -q '" + m.mp2 + "' 2>/dev/null";
    double oursCpu = 0, oursAudio = 0, peerCpu = 0, peerAudio = 0;
    for (auto _ : state) {
        double audio = 0;
        const double cpu = ours(audio);
        if (cpu < 0) {
            state.SkipWithError("our decode failed");
            return;
        }
        const double before = llbench::ChildCPUSeconds();
        if (std::system(peer.c_str()) != 0) {
            state.SkipWithError(("failed: " + peer).c_str());
            return;
        }
        peerCpu += llbench::ChildCPUSeconds() - before;
        peerAudio += 2 * m.seconds;
        oursCpu += cpu;
        oursAudio += audio;
        state.SetIterationTime(cpu);
    }
    if (oursCpu <= 0 || peerCpu <= 0) return;
    state.counters["x_realtime"] = oursAudio / oursCpu;
    state.counters["peer_x_realtime"] = peerAudio / peerCpu;
    state.counters["ratio"] = (oursCpu / oursAudio) / (peerCpu / peerAudio);
}

// The frames decoded once through the frame driver: CPU seconds, -1 when a frame fails.
double DecodeFrames(const std::vector<std::vector<uint32_t>>& stream, int channels, bool lossless,
                    double& audio) {
    auto frame = std::make_unique<CFrame>();
    frame->SetDecodeMode(DECMODE_LOSSLESS, lossless);
    int64_t samples = 0, failed = 0;
    const double start = ThreadCpuSeconds();
    for (const std::vector<uint32_t>& words : stream) {
        frame->m_FrameBuffer.SetFrameWords(const_cast<uint32_t*>(words.data()), int(words.size()) - 1);
        frame->m_FrameBuffer.m_bInSync = true;
        const int status = frame->DecodeCoreFrame(0);
        failed += status > 4;
        benchmark::DoNotOptimize(status);
        samples += int64_t(frame->GetNumSamples(true)) * channels;
    }
    const double cpu = ThreadCpuSeconds() - start;
    audio = double(samples) / 48000.0;
    return failed > 0 || stream.empty() ? -1.0 : cpu;
}

// The streamverify program on the file, its report sent to /dev/null: its CPU seconds, -1 when
// it fails.
double VerifyProcess(const std::string& file, int channels, size_t frames, double& audio) {
    const std::string cmd = std::string("'") + KTL_STREAMVERIFY + "' '" + file + "' >/dev/null 2>&1";
    const double before = llbench::ChildCPUSeconds();
    if (std::system(cmd.c_str()) != 0) return -1.0;
    audio = double(frames) * kFrameSamples * channels / 48000.0;
    return llbench::ChildCPUSeconds() - before;
}

void BM_CoreDecodeStereo384Float(benchmark::State& state) {
    BesideThePeer(state, [](double& audio) { return DecodeFrames(Items().framesStereo, 2, false, audio); });
}
void BM_CoreDecode51Float(benchmark::State& state) {
    BesideThePeer(state, [](double& audio) { return DecodeFrames(Items().frames51, 6, false, audio); });
}
void BM_CoreDecode51FixedLosslessBase(benchmark::State& state) {
    BesideThePeer(state, [](double& audio) { return DecodeFrames(Items().frames51, 6, true, audio); });
}
void BM_StreamverifyStereo384Process(benchmark::State& state) {
    BesideThePeer(state, [](double& audio) {
        return VerifyProcess(Items().fileStereo, 2, Items().framesStereo.size(), audio);
    });
}
void BM_Streamverify51Process(benchmark::State& state) {
    BesideThePeer(state, [](double& audio) {
        return VerifyProcess(Items().file51, 6, Items().frames51.size(), audio);
    });
}

} // namespace

BENCHMARK(BM_CoreDecodeStereo384Float)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDecode51Float)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDecode51FixedLosslessBase)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamverifyStereo384Process)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streamverify51Process)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return llbench::RunCorpusBenchmarks(argc, argv, gCorpus);
}
