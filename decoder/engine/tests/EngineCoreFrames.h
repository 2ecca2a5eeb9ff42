// Test helper: core frames of the core tests' writer for the lossy handle and the asset engine,
// and a core decoder of their own that decodes the same frames as the reference.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Frame.h"
#include "testsupport/CoreFrameFixtures.h"

namespace enginetest {

// A frame of header h (its channel count set by pchs) with one subframe of random audio and
// LFE codes, without the writer's guard word. Header h's NBLKS should give 1024 samples (31).
inline std::vector<uint32_t> WriterCoreFrame(const coretest::HeaderFields& h, uint32_t seed,
                                             uint32_t dsync = 0xFFFF) {
    coretest::Lcg g{seed};
    std::vector<coretest::SubframeFields> subs = {coretest::RandomSubframe(h, g, 3, 10)};
    subs[0].lfeScale = 60;
    for (int j = 0; j < 16; ++j)
        subs[0].lfe[j] = g.Next(-50, 50);
    subs[0].dsync = dsync;
    std::vector<uint32_t> words = coretest::BuildFrame(h, subs);
    words.pop_back(); // the guard word
    return words;
}

// The core decoder alone, fed frame after frame.
struct ReferenceCore {
    CFrame frame;
    std::vector<uint32_t> words;
    // Status of the frame's decode; its PCM is in frame.m_OutputPCM.
    int Decode(const std::vector<uint32_t>& w, int frameNumber) {
        words = w;
        words.push_back(0);
        frame.m_FrameBuffer.SetFrameWords(words.data(), int(w.size()));
        frame.m_FrameBuffer.m_bInSync = true;
        return frame.DecodeCoreFrame(frameNumber);
    }
};

} // namespace enginetest
