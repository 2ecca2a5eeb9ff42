// Test audio for the job server tests: a chord per channel written as WAV or AIFF files.
//
//   const ktltest::Audio a = ktltest::makeAudio(6, 48000, 24, 48000 * 2);
//   ktltest::writePcm(dir.path + "/L.wav", a, 0, 1, false);  // channel 0 as a mono WAV
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ktltest {

// samples[channel][i], right-justified at the bit depth.
using Channels = std::vector<std::vector<int32_t>>;

struct Audio {
    unsigned rate;
    unsigned bits;
    Channels samples;
};

// A chord per channel under an attack-decay envelope, with low-level noise: different in every
// channel, using the whole width of the samples.
inline Audio makeAudio(unsigned channels, unsigned rate, unsigned bits, unsigned frames) {
    Audio a{rate, bits, Channels(channels, std::vector<int32_t>(frames))};
    const double peak = double((int64_t{1} << (bits - 1)) - 1);
    uint32_t noise = 2463534242u;
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned i = 0; i < frames; ++i) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const double t = double(i) / rate;
            const double env =
                std::exp(-3.0 * std::fmod(t, 0.5)) * (1.0 - std::exp(-200.0 * std::fmod(t, 0.5)));
            const double f = 110.0 * (c + 1);
            double v = 0.3 * peak * env *
                       (std::sin(2 * M_PI * f * t) + 0.5 * std::sin(2 * M_PI * f * 1.25 * t) +
                        0.4 * std::sin(2 * M_PI * f * 1.5 * t));
            v += double(int32_t(noise) >> (32 - bits + 6));
            a.samples[c][i] = int32_t(std::lround(std::fmax(-peak - 1, std::fmin(peak, v))));
        }
    return a;
}

inline void put(std::vector<uint8_t>& b, uint64_t v, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i)
        b.push_back(uint8_t(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
}

// Channels [first, first + count) of the audio as one WAV (little-endian) or AIFF (big-endian).
inline bool writePcm(const std::string& path, const Audio& a, unsigned first, unsigned count, bool aiff) {
    const unsigned bytes = a.bits / 8;
    const uint64_t frames = a.samples[0].size();
    std::vector<uint8_t> data;
    for (uint64_t i = 0; i < frames; ++i)
        for (unsigned c = first; c < first + count; ++c)
            put(data, uint32_t(a.samples[c][i]), int(bytes), aiff);
    std::vector<uint8_t> f;
    auto tag = [&f](const char* t) { f.insert(f.end(), t, t + 4); };
    if (!aiff) {
        tag("RIFF");
        put(f, 36 + data.size(), 4, false);
        tag("WAVE");
        tag("fmt ");
        put(f, 16, 4, false);
        put(f, 1, 2, false);
        put(f, count, 2, false);
        put(f, a.rate, 4, false);
        put(f, uint64_t(a.rate) * count * bytes, 4, false);
        put(f, count * bytes, 2, false);
        put(f, a.bits, 2, false);
        tag("data");
        put(f, data.size(), 4, false);
    } else {
        tag("FORM");
        put(f, 4 + 26 + 16 + data.size(), 4, true);
        tag("AIFF");
        tag("COMM");
        put(f, 18, 4, true);
        put(f, count, 2, true);
        put(f, frames, 4, true);
        put(f, a.bits, 2, true);
        // The rate as an 80-bit extended number: exponent and a normalised 64-bit mantissa.
        int e = 0;
        for (unsigned r = a.rate; r > 1; r >>= 1)
            ++e;
        put(f, 16383 + e, 2, true);
        put(f, uint64_t(a.rate) << (63 - e), 8, true);
        tag("SSND");
        put(f, 8 + data.size(), 4, true);
        put(f, 0, 8, true);
    }
    f.insert(f.end(), data.begin(), data.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    return bool(out);
}

} // namespace ktltest
