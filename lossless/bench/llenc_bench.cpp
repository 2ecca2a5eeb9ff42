// Lossless encoder benchmark on a corpus folder: real-time factor and compressed size as a
// share of the PCM data, with flac -8 and flac -8 -e on the same files in the same run.
//   llenc_bench CORPUS_DIR [file.wav ...]
// Environment: FRAME=n sets the full-rate frame length (default 512, 1024 above 48 kHz);
// NOFLAC=1 leaves flac out (for profiling the encoder alone).
// Not part of the test suite. Files above 96 kHz are skipped: their two-band split is made by
// the channel-set object, which this program does not use.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lossless/LLFrameEncoder.h"

namespace {

struct Wav {
    unsigned channels = 0, rate = 0, bits = 0;
    std::vector<std::vector<int32_t>> ch;  // [channel][sample]
    uint64_t pcmBytes = 0;
};

uint32_t Le(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool ReadWav(const std::string& path, Wav& w)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::string(d.begin(), d.begin() + 4) != "RIFF"
        || std::string(d.begin() + 8, d.begin() + 12) != "WAVE")
        return false;
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        const std::string id(d.begin() + pos, d.begin() + pos + 4);
        const uint64_t size = Le(&d[pos + 4], 4);
        const size_t body = pos + 8;
        if (body + size > d.size())
            return false;
        if (id == "fmt " && size >= 16) {
            w.channels = Le(&d[body + 2], 2);
            w.rate = Le(&d[body + 4], 4);
            w.bits = Le(&d[body + 14], 2);
        } else if (id == "data" && w.channels) {
            const unsigned bps = w.bits / 8;
            const uint64_t frames = size / (bps * w.channels);
            w.pcmBytes = frames * bps * w.channels;
            w.ch.assign(w.channels, std::vector<int32_t>(frames));
            for (uint64_t j = 0; j < frames; ++j)
                for (unsigned c = 0; c < w.channels; ++c) {
                    const unsigned char* p = &d[body + (j * w.channels + c) * bps];
                    const uint32_t u = Le(p, static_cast<int>(bps)) << (32 - w.bits);
                    w.ch[c][j] = static_cast<int32_t>(u) >> (32 - w.bits);
                }
            return true;
        }
        pos = body + size + (size & 1);
    }
    return false;
}

double Seconds(std::chrono::steady_clock::time_point a)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

uint64_t FileSize(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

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
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [file.wav ...]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i)
        files.push_back(argv[i]);
    if (files.empty())
        files = {"Music51_48k24.wav", "Music71_48k24.wav", "Stereo44k16.wav", "Stereo96k24.wav",
                 "Speech48k24.wav", "SpeechHuman48k24.wav", "Silence51_48k24.wav",
                 "Noise51_48k24.wav", "Stereo192k24.wav"};

    std::printf("| file | ch | rate/bits | ours: size %% of PCM | ours: x real time | "
                "flac -8: size %% | flac -8: x real time | flac -8 -e: size %% | flac -8 -e: x real time |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string& name : files) {
        const std::string path = dir + "/" + name;
        Wav w;
        if (!ReadWav(path, w)) {
            std::printf("| %s | unreadable or missing |\n", name.c_str());
            continue;
        }
        if (w.rate > 96000 || w.channels > 16) {
            std::printf("| %s | %u | %u/%u | skipped: needs the two-band split |\n", name.c_str(),
                        w.channels, w.rate, w.bits);
            continue;
        }
        LLEncoderSetup setup;
        LLChSetInfo set;
        set.numCh = w.channels;
        set.bitWidth = static_cast<int>(w.bits);
        set.sampleRate = static_cast<int>(w.rate);
        set.chMask = (1u << w.channels) - 1;
        setup.sets = {set};
        setup.frameLength = w.rate > 48000 ? 1024 : 512;
        if (const char* fl = std::getenv("FRAME"))
            setup.frameLength = static_cast<unsigned>(std::atoi(fl));
        setup.inputWidth = static_cast<int>(w.bits);
        CLLFrameEncoder enc(setup);
        if (!enc.Ok()) {
            std::printf("| %s | %s |\n", name.c_str(), enc.Error().c_str());
            continue;
        }
        std::vector<int> out(enc.MaxFrameWords());
        const size_t frames = w.ch[0].size() / setup.frameLength;
        uint64_t bytes = 0;
        std::vector<LLSetFrameInput> in(1);
        in[0].bands.resize(1);
        const auto t = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f) {
            in[0].bands[0].clear();
            for (unsigned c = 0; c < w.channels; ++c)
                in[0].bands[0].push_back(w.ch[c].data() + f * setup.frameLength);
            const LLPackResult r = enc.EncodeFrame(in, out.data(), static_cast<unsigned>(out.size()));
            if (!r.ok) {
                std::fprintf(stderr, "%s frame %zu: %s\n", name.c_str(), f, r.error.c_str());
                return 1;
            }
            bytes += r.bytes;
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
