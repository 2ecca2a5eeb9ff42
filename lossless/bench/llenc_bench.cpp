// Lossless encoder benchmark on a corpus folder: real-time factor and compressed size as a
// share of the PCM data, with flac -8 and flac -8 -e on the same files in the same run.
//   llenc_bench CORPUS_DIR [file.wav ...]
// Environment: FRAME=n sets the full-rate frame length (default 512, 1024 above 48 kHz);
// NOFLAC=1 leaves flac out (for profiling the encoder alone).
// Not part of the test suite. Files above 96 kHz (up to 192 kHz) are split into two bands with
// the encoder's splitter inside the timed loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lossless/Decimate.h"
#include "lossless/LLFrameEncoder.h"
#include "lossless/bench/BenchCorpus.h"

namespace {

using llbench::FileSize;
using llbench::ReadWav;
using llbench::Seconds;
using llbench::Wav;

// flac on the file: encode seconds and output bytes (0 when flac is not there).
void Flac(const std::string& path, const char* opts, double& secs, uint64_t& bytes)
{
    const std::string out = "/tmp/llenc_bench_" + std::to_string(getpid()) + ".flac";
    const std::string cmd = std::string("flac -s -f ") + opts + " -o " + out + " '" + path + "' 2>/dev/null";
    const auto t = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    secs = Seconds(t);
    bytes = rc == 0 ? FileSize(out) : 0;
    std::remove(out.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    std::vector<std::string> files;
    if (!llbench::BenchArgs(argc, argv, dir, files,
                            {"Music51_48k24.wav", "Music71_48k24.wav", "Stereo44k16.wav",
                             "Stereo96k24.wav", "Speech48k24.wav", "SpeechHuman48k24.wav",
                             "Silence51_48k24.wav", "Noise51_48k24.wav", "Stereo192k24.wav"}))
        return 2;

    std::printf("| file | ch | rate/bits | ours: size %% of PCM | ours: x real time | "
                "flac -8: size %% | flac -8: x real time | flac -8 -e: size %% | flac -8 -e: x real time |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string& name : files) {
        const std::string path = dir + "/" + name;
        Wav w;
        if (!llbench::LoadForBench(dir, name, 16, w, true))
            continue;
        const LLEncoderSetup setup = llbench::OneSetSetup(w);
        CLLFrameEncoder enc(setup);
        if (!enc.Ok()) {
            std::printf("| %s | %s |\n", name.c_str(), enc.Error().c_str());
            continue;
        }
        std::vector<int> out(enc.MaxFrameWords());
        const size_t frames = w.ch[0].size() / setup.frameLength;
        uint64_t bytes = 0;
        std::vector<LLSetFrameInput> in(1);
        // Above 96 kHz every channel is split into two bands first (timed with the encode).
        const unsigned bands = enc.BandCount(), L = setup.frameLength / bands;
        std::vector<CDecimate<int32_t>> split(bands > 1 ? w.channels : 0);
        std::vector<std::vector<int32_t>> band0(w.channels, std::vector<int32_t>(L)),
            band1(w.channels, std::vector<int32_t>(L)),
            state(w.channels, std::vector<int32_t>(CDecimate<int32_t>::kHistory, 0)),
            history(w.channels, std::vector<int32_t>(CDecimate<int32_t>::kHistory, 0));
        std::vector<int32_t> snapshot(CDecimate<int32_t>::kHistory);
        in[0].bands.resize(bands);
        const auto t = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f) {
            in[0].bands[0].clear();
            if (bands > 1) {
                in[0].bands[1].clear();
                in[0].history.clear();
            }
            for (unsigned c = 0; c < w.channels; ++c) {
                const int32_t* x = w.ch[c].data() + f * setup.frameLength;
                if (bands == 1) {
                    in[0].bands[0].push_back(x);
                    continue;
                }
                // Seven history values per channel (here the previous frame's last band-1
                // samples): they take the same bits whatever they hold.
                in[0].history.push_back(history[c].data());
                split[c].Split(x, static_cast<int>(L), state[c].data(), snapshot.data(), 0,
                               band0[c].data(), band1[c].data());
                in[0].bands[0].push_back(band0[c].data());
                in[0].bands[1].push_back(band1[c].data());
            }
            const LLPackResult r = enc.EncodeFrame(in, out.data(), static_cast<unsigned>(out.size()));
            if (!r.ok) {
                std::fprintf(stderr, "%s frame %zu: %s\n", name.c_str(), f, r.error.c_str());
                return 1;
            }
            bytes += r.bytes;
            if (bands > 1) {
                for (unsigned c = 0; c < w.channels; ++c)
                    std::copy(band1[c].end() - CDecimate<int32_t>::kHistory, band1[c].end(),
                              history[c].begin());
            }
        }
        const double secs = Seconds(t);
        const double audio = static_cast<double>(frames * setup.frameLength) / w.rate;
        const double pcm = static_cast<double>(frames * setup.frameLength) * w.channels * (w.bits / 8);
        double f8s = 0, f8es = 0;
        uint64_t f8 = 0, f8e = 0;
        if (!std::getenv("NOFLAC")) {
            Flac(path, "-8", f8s, f8);
            Flac(path, "-8 -e", f8es, f8e);
        }
        std::printf("| %s | %u | %u/%u | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f |\n", name.c_str(),
                    w.channels, w.rate, w.bits, 100.0 * bytes / pcm, audio / secs,
                    100.0 * f8 / static_cast<double>(w.pcmBytes), f8s > 0 ? audio / f8s : 0.0,
                    100.0 * f8e / static_cast<double>(w.pcmBytes), f8es > 0 ? audio / f8es : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
