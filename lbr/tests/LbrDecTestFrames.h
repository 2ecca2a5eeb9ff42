// Frames for the decoder's tests, built through the common library's pools and chunk writer, and
// decoder instances set up from a parameter record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/LbrDec.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrHuffman.h"

namespace lbrdectest {

struct InstanceDeleter {
    void operator()(LbrDecInstance* p) const { LBRDEC_Free(&p); }
};
using Instance = std::unique_ptr<LbrDecInstance, InstanceDeleter>;

inline LbrDecParams params(uint16_t channels, uint32_t rate, uint32_t bitRate, uint32_t options = 0) {
    LbrDecParams p;
    p.nVersion = 0x800;
    p.nChannels = channels;
    p.nSampleRate = rate;
    p.nBitRate = bitRate;
    p.nOptions = options;
    return p;
}

inline Instance allocate() {
    LbrDecInstance* d = nullptr;
    EXPECT_EQ(LBRDEC_Allocate(&d), 0);
    return Instance(d);
}

inline Instance initialized(LbrDecParams p) {
    Instance d = allocate();
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    return d;
}

// A pool of fixed-width fields: {value, bits} in order.
inline std::unique_ptr<LbrChunkPool> fieldPool(const std::vector<std::pair<uint32_t, int>>& fields) {
    auto pool = std::make_unique<LbrChunkPool>();
    for (const auto& f : fields)
        EXPECT_EQ(lbrenc_FixedToPool(f.first, f.second, *pool), 0);
    return pool;
}

struct TestChunk {
    uint8_t id;
    const LbrChunkPool* pool;
};

// The common library's code trees, built once.
inline const LbrHuffmanTree* codeTrees() {
    static LbrHuffmanTree trees[kLbrHuffmanTableCount];
    static const bool built = lbrenc_MakeHuffmanTrees(trees) == 0;
    EXPECT_TRUE(built);
    return trees;
}

// A frame of `size` bytes: header, each chunk written from its pool, zero padding, checksum.
inline std::vector<uint8_t> frameOf(uint8_t frameId, uint32_t size, const std::vector<TestChunk>& chunks) {
    const LbrHuffmanTree* trees = codeTrees();
    std::vector<uint8_t> frame(size, 0);
    const int header = lbrenc_WriteFrameHeader(frameId, frame.data(), size);
    EXPECT_GT(header, 0);
    LbrBitCursor out = lbr_OpenWriter(frame.data(), size);
    out.position = static_cast<uint32_t>(header);
    for (const TestChunk& c : chunks)
        EXPECT_GT(lbrenc_MakeAnyChunk(trees, *c.pool, out, c.id), 0);
    EXPECT_EQ(LBRENC_FinalizeFrame(frameId, frame.data(), size), 0);
    return frame;
}

inline void setFrame(LbrDecInstance& d, std::vector<uint8_t>& frame) {
    d.frame = frame.data();
    d.frameBytes = static_cast<uint32_t>(frame.size());
}

} // namespace lbrdectest
