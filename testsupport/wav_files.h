// Test helper: the plain reader of the PCM WAV files the output writer makes (wav_reader.h), a set
// of nine PCM buffers with the pointer array the output services take, and a whole decode of a
// stream to files through the stream decoder's PCM output.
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
#include "testsupport/wav_reader.h"

namespace wavfiles {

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
