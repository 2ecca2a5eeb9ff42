// Test helper: a plain reader of the PCM WAV files the output writer makes (format fields and
// little-endian samples), a set of nine PCM buffers with the pointer array the output services
// take, and a whole decode of a stream to files through the stream decoder's PCM output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"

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

// Nine PCM buffers and the pointer array the output services take.
struct PcmBuffers {
    std::vector<CKTLPCMAudioBuffer> pcm = std::vector<CKTLPCMAudioBuffer>(9);
    CKTLPCMAudioBuffer* ptr[9];
    PcmBuffers() {
        for (int k = 0; k < 9; ++k)
            ptr[k] = &pcm[k];
    }
    // Sample i of a mono 24-bit buffer.
    int32_t Sample(int k, unsigned i) const {
        const uint8_t* d = pcm[k].m_pData + 3 * i;
        return int32_t(uint32_t(d[0] | d[1] << 8 | d[2] << 16) << 8) >> 8;
    }
};

// Decodes the container at path to files named from out, mono or stereo, trimmed, with the
// decoder options of config (defaults when null), limited with `limit`; the console text of the opening, and
// the decode calls made (frames, or sub-frames in sub-frame mode). With written, the bytes PCM buffer 0 holds
// after each call.
inline std::string DecodeToFiles(const std::string& path, const std::string& out, bool stereo, unsigned code,
                                 int index, unsigned& frames, const CKTLDecConfig* config = nullptr,
                                 std::vector<int>* written = nullptr, bool limit = false) {
    CKTLDecStream s;
    CKTLDecConfig cfg;
    if (config != nullptr) cfg = *config;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(s.KTLDecodeInit(&cfg, path.c_str()));
    PcmBuffers buffers;
    CKTLPCMAudioBuffer** bufs = buffers.ptr;
    std::string opened;
    frames = 0;
    while (s.KTLDecodeFrame()) {
        if (frames++ == 0) {
            testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            EXPECT_TRUE(s.OpenOutputFiles(out.c_str(), stereo, true, code, index));
            opened = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
        }
        if (stereo) {
            EXPECT_TRUE(s.CreateDecodedStereoPCMAudioBuffer(bufs, true, limit, code));
            EXPECT_TRUE(s.WriteStereoPCMOutputFiles(bufs));
        } else {
            EXPECT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(bufs, true, limit, code));
            EXPECT_TRUE(s.WriteMonoPCMOutputFiles(bufs));
        }
        if (written != nullptr) written->push_back(bufs[0]->m_nDataSize);
    }
    s.CloseOutputFiles();
    testing::internal::GetCapturedStdout();
    return opened;
}

} // namespace wavfiles
