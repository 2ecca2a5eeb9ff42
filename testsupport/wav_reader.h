// Test helper: a plain reader of the PCM WAV files the decoder's output writer makes (format
// fields and little-endian samples), written from the file format alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace wavfiles {

// A plain reader of the PCM WAV files the writer makes: format fields and little-endian samples.
struct Wav {
    unsigned channels = 0, rate = 0, bits = 0;
    std::vector<std::vector<int32_t>> samples; // [channel][sample]
};

inline Wav ReadWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav w;
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k)
            v |= uint32_t(b.at(at + k)) << (8 * k);
        return v;
    };
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44) return w;
    w.channels = le(22, 2);
    w.rate = le(24, 4);
    w.bits = le(34, 2);
    const uint32_t data = le(40, 4);
    const unsigned bytes = w.bits / 8;
    EXPECT_EQ(size_t(data), b.size() - 44 - (b.size() - 44 - data)) << path;
    w.samples.assign(w.channels, {});
    for (size_t at = 44; bytes != 0 && at + bytes * w.channels <= 44 + size_t(data);) {
        for (unsigned c = 0; c < w.channels; ++c, at += bytes) {
            int32_t v = int32_t(le(at, int(bytes)) << (32 - 8 * bytes)) >> (32 - 8 * bytes);
            w.samples[c].push_back(v);
        }
    }
    return w;
}

} // namespace wavfiles
