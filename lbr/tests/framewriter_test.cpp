// The frame writer: frames from small pools read back by the frame reader, sub-chunk order,
// padding, checksum and overflow.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrFrameWriter.h"

namespace {

// Each byte becomes one 8-bit fixed entry, so a pool of n bytes turns into a chunk with an n-byte
// payload in the same order. The pool lives on the heap, and the returned pointer must outlive any
// LbrFramePools that refers to it.
std::unique_ptr<LbrChunkPool> poolOfBytes(std::vector<uint8_t> bytes) {
    auto pool = std::make_unique<LbrChunkPool>();
    for (uint8_t b : bytes)
        lbrenc_FixedToPool(b, 8, *pool);
    return pool;
}

// A stand-in tonal coder: the whole tonal pool as one chunk 0x10.
int oneTonalChunk(void* context, const LbrChunkPool& tonal, LbrBitCursor& out) {
    // The context carries the tree array: the test passes trees once for the writer and once more
    // as this callback's context. The result is passed on unchanged, so a negative code from the
    // chunk maker reaches the frame writer.
    return lbrenc_MakeAnyChunk(static_cast<const LbrHuffmanTree*>(context), tonal, out, 0x10);
}

class LbrFrameWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lbrenc_MakeHuffmanTrees(trees), 0);
        // The offsets 0, 2, 4 and 6 in pools() rely on this layout, with the two pairs of one kind
        // side by side. More than two pairs would make the kinds overlap.
        pairPools = std::make_unique<LbrChunkPool[]>(8); // 2 pairs x 4 kinds
    }
    LbrFramePools pools(int pairs) {
        LbrFramePools p;
        p.pairs = pairs;
        p.grid1 = &pairPools[0];
        p.highGrids = &pairPools[2];
        p.residual1 = &pairPools[4];
        p.residual2 = &pairPools[6];
        return p;
    }
    LbrHuffmanTree trees[kLbrHuffmanTableCount];
    std::unique_ptr<LbrChunkPool[]> pairPools;
};

TEST_F(LbrFrameWriterTest, ChunksInOrderThenPaddingAndChecksum) {
    auto ancillary = poolOfBytes({0xA1, 0xA2});
    auto lfe = poolOfBytes({0x0F});
    auto tonal = poolOfBytes({0x77, 0x78});
    auto empty = std::make_unique<LbrChunkPool>();
    lbrenc_FixedToPool(0x5, 3, pairPools[1]); // grid 1 of pair 1: 3 bits -> 1 byte
    lbrenc_FixedToPool(0x1, 1, pairPools[4]); // residual of pair 0
    LbrFramePools p = pools(2);
    p.ancillary = ancillary.get();
    p.lfe = lfe.get();
    p.embedded = empty.get(); // holds no bits: not written
    p.tonal = tonal.get();
    // The 0xEE fill makes the later zero checks meaningful: the padding has to be written by the
    // frame writer and can't be left over from the buffer.
    std::vector<uint8_t> frame(64, 0xEE);
    ASSERT_EQ(lbrenc_WriteFrame(trees, p, oneTonalChunk, trees, 4, frame.data(), 64), 0);
    LbrBitCursor cursor = lbr_OpenReader(frame.data(), 64, 0);
    LbrFrameChunks read;
    ASSERT_EQ(lbr_ReadFrame(cursor, read), 0);
    // An empty pair pool still yields a chunk of length 0, while the empty embedded pool yields
    // none. The tonal chunk 0x10 stands between the first grids and the high grids.
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {{0x01, 2}, {0x0A, 1}, {0x30, 0}, {0x31, 1},
                                                                {0x10, 2}, {0x40, 0}, {0x41, 0}, {0x50, 1},
                                                                {0x51, 0}, {0x60, 0}, {0x61, 0}};
    ASSERT_EQ(read.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read.chunks[i].id, expected[i].first) << i;
        EXPECT_EQ(read.chunks[i].length, expected[i].second) << i;
    }
    EXPECT_EQ(read.chunks[0].payload[1], 0xA2);
    EXPECT_EQ(read.chunks[3].payload[0], 0x05);
    EXPECT_EQ(read.chunks[4].payload[0], 0x77);
    // Header 4 bytes, chunks 4 + 3 + 2 + 3 + 4 + 2 + 2 + 3 + 2 + 2 + 2 = 29 bytes: zeros from 33 on.
    for (int i = 33; i < 64; ++i)
        EXPECT_EQ(frame[i], 0) << i;
    // The checksum is the 16-bit sum of the frame's bytes with its own two bytes counted as zero,
    // stored high byte first.
    uint32_t sum = 0;
    for (int i = 0; i < 64; ++i)
        sum += (i == 2 || i == 3) ? 0 : frame[i];
    EXPECT_EQ((frame[2] << 8) | frame[3], static_cast<int>(sum & 0xFFFF));
}

TEST_F(LbrFrameWriterTest, AFrameWithoutPairsOrTonesIsHeaderAndZeros) {
    std::vector<uint8_t> frame(10, 0xEE);
    ASSERT_EQ(lbrenc_WriteFrame(trees, pools(0), nullptr, nullptr, 6, frame.data(), 10), 0);
    // The second byte is the frame size less two, 10 - 2 = 8. Bytes 2 and 3 stay zero although 6 +
    // 8 = 14, so this header kind carries no sum.
    EXPECT_EQ(frame, (std::vector<uint8_t>{6, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LbrFrameWriterTest, ContentBeyondTheFrameFails) {
    auto big = poolOfBytes(std::vector<uint8_t>(20, 0x11));
    LbrFramePools p = pools(2);
    p.lfe = big.get();
    std::vector<uint8_t> frame(40, 0xEE);
    frame.push_back(0x5A); // guard byte beyond the frame
    // 4 + 22 + 8 pair chunks of 2 bytes = 42 bytes > 40.
    EXPECT_EQ(lbrenc_WriteFrame(trees, p, nullptr, nullptr, 4, frame.data(), 40), -13);
    EXPECT_EQ(frame[40], 0x5A);
    // A frame that the chunks fill exactly has no padding: 4 + 22 + 16 = 42.
    std::vector<uint8_t> exact(42);
    ASSERT_EQ(lbrenc_WriteFrame(trees, p, nullptr, nullptr, 4, exact.data(), 42), 0);
    EXPECT_EQ(exact[40], 0x61);
    EXPECT_EQ(exact[41], 0);
}

TEST_F(LbrFrameWriterTest, Refusals) {
    std::vector<uint8_t> frame(16);
    EXPECT_EQ(lbrenc_WriteFrame(trees, pools(0), nullptr, nullptr, 5, frame.data(), 16), -13);
    // The refusal has to come before any pool is read, because the fixture holds far fewer than 17
    // pairs.
    EXPECT_EQ(lbrenc_WriteFrame(trees, pools(17), nullptr, nullptr, 6, frame.data(), 16), -13);
    LbrFramePools missing = pools(1);
    missing.residual2 = nullptr;
    EXPECT_EQ(lbrenc_WriteFrame(trees, missing, nullptr, nullptr, 6, frame.data(), 16), -13);
    auto tonal = poolOfBytes({1});
    LbrFramePools noWriter = pools(0);
    // A null tonal writer is accepted as long as there is no tonal pool, as in the tests above; a
    // filled pool without a writer is refused.
    noWriter.tonal = tonal.get();
    EXPECT_EQ(lbrenc_WriteFrame(trees, noWriter, nullptr, nullptr, 6, frame.data(), 16), -13);
}

} // namespace
