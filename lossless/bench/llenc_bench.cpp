// Lossless encoder benchmark on a corpus folder: real-time factor and compressed size as a
// share of the PCM data, with flac -8 and flac -8 -e on the same files in the same run, and
// flac -8 -e with the same block length as each of our frame lengths.
//   llenc_bench CORPUS_DIR [--frames=512,1024,2048,4096] [file.wav ...]
// --frames lists the core frame lengths to code at (default 512; the configuration allows
// 512, 1024, 2048 and 4096); a file above 48 kHz codes 2 (up to 96 kHz) or 4 (up to 192 kHz)
// full-rate samples per core sample. NOFLAC=1 leaves flac out (for profiling the encoder alone).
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
void Flac(const std::string& path, const char* opts, double& secs, uint64_t& bytes) {
    const std::string out = "/tmp/llenc_bench_" + std::to_string(getpid()) + ".flac";
    const std::string cmd = std::string("flac -s -f ") + opts + " -o " + out + " '" + path + "' 2>/dev/null";
    const auto t = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    secs = Seconds(t);
    bytes = rc == 0 ? FileSize(out) : 0;
    std::remove(out.c_str());
}

// Our encode of the whole file in frames of setup.frameLength: seconds and bytes. False (with
// the reason) when a frame fails or the encoder refuses the setup.
bool EncodeFile(const Wav& w, const LLEncoderSetup& setup, double& secs, uint64_t& bytes,
                std::string& error) {
    CLLFrameEncoder enc(setup);
    if (!enc.Ok()) {
        error = enc.Error();
        return false;
    }
    std::vector<int> out(enc.MaxFrameWords());
    const size_t frames = w.ch[0].size() / setup.frameLength;
    bytes = 0;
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
            split[c].Split(x, static_cast<int>(L), state[c].data(), snapshot.data(), 0, band0[c].data(),
                           band1[c].data());
            in[0].bands[0].push_back(band0[c].data());
            in[0].bands[1].push_back(band1[c].data());
        }
        const LLPackResult r = enc.EncodeFrame(in, out.data(), static_cast<unsigned>(out.size()));
        if (!r.ok) {
            error = "frame " + std::to_string(f) + ": " + r.error;
            return false;
        }
        bytes += r.bytes;
        if (bands > 1) {
            for (unsigned c = 0; c < w.channels; ++c)
                std::copy(band1[c].end() - CDecimate<int32_t>::kHistory, band1[c].end(), history[c].begin());
        }
    }
    secs = Seconds(t);
    return true;
}

// The core frame lengths of a "--frames=a,b,..." option; false for a length the configuration
// does not allow.
bool ParseFrames(const std::string& list, std::vector<unsigned>& out) {
    out.clear();
    size_t pos = 0;
    while (pos <= list.size()) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const unsigned n = static_cast<unsigned>(std::atoi(list.substr(pos, comma - pos).c_str()));
        if (n != 512 && n != 1024 && n != 2048 && n != 4096) return false;
        out.push_back(n);
        pos = comma + 1;
    }
    return !out.empty();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> coreFrames = {512};
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--frames=", 0) != 0) {
            args.push_back(argv[i]);
        } else if (!ParseFrames(a.substr(9), coreFrames)) {
            std::fprintf(stderr, "%s: frame lengths are 512, 1024, 2048 or 4096\n", argv[0]);
            return 2;
        }
    }
    std::string dir;
    std::vector<std::string> files;
    if (!llbench::BenchArgs(static_cast<int>(args.size()), args.data(), dir, files,
                            {"Music51_48k24.wav", "Music71_48k24.wav", "Stereo44k16.wav", "Stereo96k24.wav",
                             "Speech48k24.wav", "SpeechHuman48k24.wav", "Silence51_48k24.wav",
                             "Noise51_48k24.wav", "Stereo192k24.wav"}))
        return 2;

    std::printf("| file | ch | rate/bits | frame | ours: size %% of PCM | ours: x real time | "
                "flac -8 -e -b frame: size %% | x real time | flac -8: size %% | x real time | "
                "flac -8 -e: size %% | x real time |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const bool flac = !std::getenv("NOFLAC");
    for (const std::string& name : files) {
        const std::string path = dir + "/" + name;
        Wav w;
        if (!llbench::LoadForBench(dir, name, 16, w, true)) continue;
        double f8s = 0, f8es = 0;
        uint64_t f8 = 0, f8e = 0;
        if (flac) {
            Flac(path, "-8", f8s, f8);
            Flac(path, "-8 -e", f8es, f8e);
        }
        for (unsigned core : coreFrames) {
            const LLEncoderSetup setup = llbench::OneSetSetup(w, core);
            double secs = 0, fbs = 0;
            uint64_t bytes = 0, fb = 0;
            std::string error;
            if (!EncodeFile(w, setup, secs, bytes, error)) {
                std::printf("| %s | %u | %u/%u | %u | %s |\n", name.c_str(), w.channels, w.rate, w.bits,
                            setup.frameLength, error.c_str());
                continue;
            }
            if (flac) Flac(path, ("-8 -e --lax -b " + std::to_string(setup.frameLength)).c_str(), fbs, fb);
            const size_t coded = w.ch[0].size() / setup.frameLength * setup.frameLength;
            const double audio = static_cast<double>(coded) / w.rate;
            const double pcm = static_cast<double>(coded) * w.channels * (w.bits / 8);
            const double file = static_cast<double>(w.pcmBytes);
            const double whole = static_cast<double>(w.ch[0].size()) / w.rate;
            std::printf("| %s | %u | %u/%u | %u | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f |\n",
                        name.c_str(), w.channels, w.rate, w.bits, setup.frameLength, 100.0 * bytes / pcm,
                        audio / secs, 100.0 * fb / file, fbs > 0 ? whole / fbs : 0.0, 100.0 * f8 / file,
                        f8s > 0 ? whole / f8s : 0.0, 100.0 * f8e / file, f8es > 0 ? whole / f8es : 0.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
