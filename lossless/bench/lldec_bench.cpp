// Lossless decoder benchmark on a corpus folder: each file is coded into lossless frames in
// memory by the lossless frame encoder, then the frames are decoded by the decoder engine and
// timed; every decoded sample is compared with the input (outside the timing). For reference
// the same file is coded with flac -8 and `flac -d -t` (decode and test) is timed on it.
//   lldec_bench CORPUS_DIR [file.wav ...]
// Environment: FRAME=n sets the full-rate frame length (default 512, 1024 above 48 kHz);
// NOFLAC=1 leaves flac out. Not part of the test suite. Files above 96 kHz are skipped: their
// two-band split is made by the channel-set object, which this program does not use.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLFrameEncoder.h"
#include "lossless/bench/BenchCorpus.h"
#include "streamformat/AssetHeader.h"

namespace {

using llbench::FileSize;
using llbench::ReadWav;
using llbench::Seconds;
using llbench::Wav;

// flac -8 of the file, then the seconds `flac -d -t` takes on it (0 when flac is not there).
double FlacTestSeconds(const std::string& path) {
    const std::string out = "/tmp/lldec_bench_" + std::to_string(getpid()) + ".flac";
    const std::string enc = "flac -s -f -8 -o " + out + " '" + path + "' 2>/dev/null";
    double secs = 0;
    if (std::system(enc.c_str()) == 0 && FileSize(out) > 0) {
        const std::string test = "flac -s -d -t '" + out + "' 2>/dev/null";
        const auto t = std::chrono::steady_clock::now();
        if (std::system(test.c_str()) == 0) secs = Seconds(t);
    }
    std::remove(out.c_str());
    return secs;
}

struct Frames {
    std::vector<std::vector<int>> words;
    std::vector<uint64_t> bytes;
    uint64_t total = 0;
};

bool EncodeAll(const Wav& w, const LLEncoderSetup& setup, Frames& out, std::string& error) {
    const unsigned frameLength = setup.frameLength;
    CLLFrameEncoder enc(setup);
    if (!enc.Ok()) {
        error = enc.Error();
        return false;
    }
    std::vector<LLSetFrameInput> in(1);
    in[0].bands.resize(1);
    const size_t frames = w.ch[0].size() / frameLength;
    for (size_t f = 0; f < frames; ++f) {
        in[0].bands[0].clear();
        for (unsigned c = 0; c < w.channels; ++c)
            in[0].bands[0].push_back(w.ch[c].data() + f * frameLength);
        std::vector<int> words(enc.MaxFrameWords());
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        if (!r.ok) {
            error = "frame " + std::to_string(f) + ": " + r.error;
            return false;
        }
        words.resize(r.bytes / 4);
        out.words.push_back(std::move(words));
        out.bytes.push_back(r.bytes);
        out.total += r.bytes;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::vector<std::string> files;
    if (!llbench::BenchArgs(argc, argv, dir, files,
                            {"Music51_48k24.wav", "Music71_48k24.wav", "Stereo44k16.wav", "Stereo96k24.wav",
                             "Speech48k24.wav", "Silence51_48k24.wav", "Noise51_48k24.wav"}))
        return 2;

    std::printf("| file | ch | rate/bits | ours: size %% of PCM | ours: decode x real time | "
                "flac -d -t: x real time |\n|---|---:|---|---:|---:|---:|\n");
    for (const std::string& name : files) {
        const std::string path = dir + "/" + name;
        Wav w;
        if (!llbench::LoadForBench(dir, name, 8, w)) continue;
        const LLEncoderSetup setup = llbench::OneSetSetup(w);
        const unsigned frameLength = setup.frameLength;
        Frames fr;
        std::string error;
        if (!EncodeAll(w, setup, fr, error)) {
            std::printf("| %s | %s |\n", name.c_str(), error.c_str());
            continue;
        }

        CKTLAssetHeader asset;
        asset.bOne2OneMapChannels2Speakers = true;
        CDecLossLessEngine dec;
        dec.m_pAssetHdr = &asset;
        dec.Init(false);
        auto decode = [&](size_t f) {
            dec.SetNumFrmLossLessBytes(int(fr.bytes[f]));
            return dec.DecodeFrame(fr.words[f].data()) && dec.AssembleMsbLsbParts(dec.m_pnMsbCh[0], 9, 0);
        };
        // Timed pass: decode only.
        const auto t = std::chrono::steady_clock::now();
        for (size_t f = 0; f < fr.words.size(); ++f)
            if (!decode(f)) {
                std::fprintf(stderr, "%s frame %zu does not decode\n", name.c_str(), f);
                return 1;
            }
        const double secs = Seconds(t);
        // Checking pass: every sample equals the input. A frame whose samples share empty low
        // bits is coded at a lower PCM resolution; its samples go back up by the difference.
        dec.Reset(true);
        for (size_t f = 0; f < fr.words.size(); ++f) {
            decode(f);
            const CKTLLLChSetDecoder& set = *dec.m_pChSetDecoders[0];
            const int64_t scale = int64_t{1} << (set.m_nStorageWidth - set.m_nBitResolution);
            for (unsigned c = 0; c < w.channels; ++c)
                for (unsigned j = 0; j < frameLength; ++j)
                    if (dec.m_pnMsbCh[0][c][j] * scale != w.ch[c][f * frameLength + j]) {
                        std::fprintf(stderr, "%s frame %zu channel %u sample %u differs\n", name.c_str(), f,
                                     c, j);
                        return 1;
                    }
        }
        const double audio = double(fr.words.size() * frameLength) / w.rate;
        const double pcm = double(fr.words.size() * frameLength) * w.channels * (w.bits / 8);
        const double flac = std::getenv("NOFLAC") ? 0 : FlacTestSeconds(path);
        std::printf("| %s | %u | %u/%u | %.2f | %.1f | %.1f |\n", name.c_str(), w.channels, w.rate, w.bits,
                    100.0 * double(fr.total) / pcm, audio / secs, flac > 0 ? audio / flac : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
