// Corpus helpers shared by the lossless benchmarks: a plain PCM WAV reader, a wall-clock
// timer and a file size. Benchmarks only; not part of any library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lossless/LLFrameEncoder.h"

namespace llbench {

struct Wav {
    unsigned channels = 0, rate = 0, bits = 0;
    uint32_t mask = 0;                    // speaker mask of a WAVE_FORMAT_EXTENSIBLE header; 0 without one
    std::vector<std::vector<int32_t>> ch; // [channel][sample]
    uint64_t pcmBytes = 0;
};

inline uint32_t Le(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline bool ReadWav(const std::string& path, Wav& w) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::string(d.begin(), d.begin() + 4) != "RIFF" ||
        std::string(d.begin() + 8, d.begin() + 12) != "WAVE")
        return false;
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        const std::string id(d.begin() + pos, d.begin() + pos + 4);
        const uint64_t size = Le(&d[pos + 4], 4);
        const size_t body = pos + 8;
        if (body + size > d.size()) return false;
        if (id == "fmt " && size >= 16) {
            w.channels = Le(&d[body + 2], 2);
            w.rate = Le(&d[body + 4], 4);
            w.bits = Le(&d[body + 14], 2);
            if (size >= 24 && Le(&d[body + 16], 2) >= 22) w.mask = Le(&d[body + 20], 4);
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

inline double Seconds(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Median wall time of `runs` runs of run() after one warm-up run; -1 when a timed run fails.
template <typename F> double MedianSeconds(int runs, F&& run) {
    run(); // warm-up
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        t.push_back(Seconds(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

inline uint64_t FileSize(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The arguments CORPUS_DIR [file.wav ...]; without file names, the given defaults. False (after
// printing the usage line) when the folder is missing.
inline bool BenchArgs(int argc, char** argv, std::string& dir, std::vector<std::string>& files,
                      std::vector<std::string> defaults) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [file.wav ...]\n", argv[0]);
        return false;
    }
    dir = argv[1];
    files.assign(argv + 2, argv + argc);
    if (files.empty()) files = std::move(defaults);
    return true;
}

// Reads dir/name for a benchmark that codes sets of up to maxChannels in one band (two bands up
// to 192 kHz when twoBands); prints the table row saying why when the file is missing,
// unreadable or beyond what the benchmark codes.
inline bool LoadForBench(const std::string& dir, const std::string& name, unsigned maxChannels, Wav& w,
                         bool twoBands = false) {
    if (!ReadWav(dir + "/" + name, w)) {
        std::printf("| %s | unreadable or missing |\n", name.c_str());
        return false;
    }
    if (w.rate > (twoBands ? 192000u : 96000u) || w.channels > maxChannels) {
        std::printf("| %s | %u | %u/%u | skipped: needs the two-band split |\n", name.c_str(), w.channels,
                    w.rate, w.bits);
        return false;
    }
    return true;
}

// Full-rate frame length of a core frame of coreLength samples: the lossless frame spans one
// core frame, which covers 1, 2 or 4 samples of the file per core sample for rates up to 48 kHz
// (44.1 kHz included), up to 96 kHz and up to 192 kHz.
inline unsigned FullRateFrame(unsigned rate, unsigned coreLength) {
    return coreLength * (rate > 96000 ? 4 : rate > 48000 ? 2 : 1);
}

// One channel set holding every channel of the file, coded in frames of coreLength core
// samples (512 gives 512 samples at 48 kHz, 1024 at 96 kHz, 2048 at 192 kHz).
inline LLEncoderSetup OneSetSetup(const Wav& w, unsigned coreLength) {
    LLEncoderSetup setup;
    LLChSetInfo set;
    set.numCh = w.channels;
    set.bitWidth = static_cast<int>(w.bits);
    set.sampleRate = static_cast<int>(w.rate);
    set.chMask = (1u << w.channels) - 1;
    setup.sets = {set};
    setup.frameLength = FullRateFrame(w.rate, coreLength);
    setup.inputWidth = static_cast<int>(w.bits);
    return setup;
}

// The same with 512-sample core frames, or the full-rate frame length the environment's FRAME
// gives (the decode benchmarks' option).
inline LLEncoderSetup OneSetSetup(const Wav& w) {
    LLEncoderSetup setup = OneSetSetup(w, 512);
    if (const char* fl = std::getenv("FRAME")) setup.frameLength = static_cast<unsigned>(std::atoi(fl));
    return setup;
}

} // namespace llbench
