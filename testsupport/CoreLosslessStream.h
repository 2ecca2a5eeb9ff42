// Readers of a stream of core frames, each followed by an extension substream whose last
// component is a lossless frame: where the frames are, and which lossless channels each frame
// codes as original audio (the others as residuals against the decoded core).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/AssetHeader.h"

namespace corell {

using Bytes = std::vector<uint8_t>;

// Walks a stream whose frames are each a core frame of coreBytes followed by an
// extension-substream frame: the offset of every core frame, each checked for its sync and for
// the substream's sync right after it.
inline std::vector<size_t> CoreFrameOffsets(const Bytes& stream, unsigned coreBytes) {
    const auto sync = [&](size_t at, Bytes want) {
        return at + 4 <= stream.size() &&
               Bytes(stream.begin() + long(at), stream.begin() + long(at) + 4) == want;
    };
    const Bytes core{0x7F, 0xFE, 0x80, 0x01}, substream{0x64, 0x58, 0x20, 0x25};
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + coreBytes + 8 <= stream.size()) {
        EXPECT_TRUE(sync(at, core)) << "frame " << offsets.size();
        EXPECT_TRUE(sync(at + coreBytes, substream)) << "frame " << offsets.size();
        if (!sync(at, core) || !sync(at + coreBytes, substream)) break;
        offsets.push_back(at);
        // The substream's frame: header plus lossless frame, up to the next core sync.
        size_t next = at + coreBytes + 4;
        while (next + 4 <= stream.size() && !sync(next, core))
            next += 4;
        at = next;
    }
    return offsets;
}

// Byte offset of the lossless frame (its sync word) behind the core frame at `at`.
inline size_t LosslessFrameAfter(const Bytes& stream, size_t at, unsigned coreBytes) {
    for (size_t i = at + coreBytes; i + 4 <= stream.size(); ++i)
        if (stream[i] == 0x41 && stream[i + 1] == 0xA2 && stream[i + 2] == 0x95 && stream[i + 3] == 0x47)
            return i;
    return 0;
}

// The lossless frames of a core + lossless stream (each behind its core frame, up to the next
// core frame) read by a lossless decoder: per frame, the channels coded as original audio (bit t
// for lossless channel t), as the frame's channel-set headers announce them.
inline std::vector<uint32_t> OriginalChannelsPerFrame(const Bytes& stream, unsigned coreBytes,
                                                      unsigned channels) {
    CKTLAssetHeader asset;
    asset.bOne2OneMapChannels2Speakers = true;
    CDecLossLessEngine d;
    d.m_pAssetHdr = &asset;
    EXPECT_TRUE(d.Init(false));
    std::vector<uint32_t> original;
    const std::vector<size_t> cores = CoreFrameOffsets(stream, coreBytes);
    for (size_t f = 0; f < cores.size(); ++f) {
        const size_t at = LosslessFrameAfter(stream, cores[f], coreBytes);
        const size_t end = f + 1 < cores.size() ? cores[f + 1] : stream.size();
        if (at == 0 || at >= end) continue; // no lossless data yet
        std::vector<int> words((end - at + 3) / 4 + 1, 0);
        for (size_t i = at; i < end; ++i)
            words[(i - at) / 4] =
                int(uint32_t(words[(i - at) / 4]) | uint32_t(stream[i]) << (24 - 8 * ((i - at) % 4)));
        d.SetNumFrmLossLessBytes(int(end - at));
        if (!d.DecodeFrame(words.data())) {
            ADD_FAILURE() << "lossless frame " << f << " does not decode";
            break;
        }
        uint32_t bits = 0;
        for (unsigned t = 0; t < channels; ++t)
            bits |= d.IsResidualChEncoded(int(t)) ? 0u : 1u << t;
        original.push_back(bits);
    }
    return original;
}

} // namespace corell
