// Lossless frames of the real frame encoder for stream tests: every frame of 24-bit PCM coded as
// one channel set, as the bytes a substream carries (big-endian words).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lossless/LLFrameEncoder.h"

namespace streammaker {

// One frame of the encoder's sets as the bytes a substream carries; empty when it does not code.
inline std::vector<uint8_t> EncodeLosslessFrame(CLLFrameEncoder& enc,
                                                const std::vector<LLSetFrameInput>& in) {
    std::vector<int> words(enc.MaxFrameWords());
    const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    std::vector<uint8_t> b(r.bytes);
    for (uint64_t k = 0; k < r.bytes; ++k)
        b[k] = uint8_t(uint32_t(words[k / 4]) >> (24 - 8 * (k % 4)));
    return b;
}

// pcm[frame][channel][sample]: one channel set of `bits`-bit samples (24 unless given) of channel
// mask chMask at `rate`, the frame length being the sample count of the first channel.
inline std::vector<std::vector<uint8_t>>
EncodeLosslessFrames(const std::vector<std::vector<std::vector<int32_t>>>& pcm, uint32_t chMask,
                     unsigned rate, int bits = 24) {
    LLChSetInfo set;
    set.numCh = unsigned(pcm.at(0).size());
    set.bitWidth = bits;
    set.sampleRate = rate;
    set.chMask = chMask;
    LLEncoderSetup setup;
    setup.sets = {set};
    setup.frameLength = unsigned(pcm[0].at(0).size());
    setup.inputWidth = bits;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& frame : pcm) {
        std::vector<LLSetFrameInput> in(1);
        in[0].bands.resize(1);
        for (const auto& ch : frame)
            in[0].bands[0].push_back(ch.data());
        frames.push_back(EncodeLosslessFrame(enc, in));
    }
    return frames;
}

} // namespace streammaker
