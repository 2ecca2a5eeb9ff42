// The decoder's frame parse and embedded-level maps, on frames built through the common library.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrFrameWriter.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

// Leaves out bytes 2 and 3, where a frame with a checksum stores it, and keeps the low 16 bits of
// the sum. The parse is expected to leave this same value in `frameSeed`.
uint16_t byteSumWithoutChecksum(const std::vector<uint8_t>& frame) {
    uint32_t sum = 0;
    for (size_t i = 0; i < frame.size(); ++i)
        sum += (i == 2 || i == 3) ? 0 : frame[i];
    return static_cast<uint16_t>(sum);
}

// Callback for the frame writer: `context` must be the Huffman trees, as WrittenFrame passes them.
// It writes the tonal pool as a single chunk with id 0x12 and hands the status back to the writer.
int oneTonalChunk(void* context, const LbrChunkPool& tonal, LbrBitCursor& out) {
    return lbrenc_MakeAnyChunk(static_cast<const LbrHuffmanTree*>(context), tonal, out, 0x12);
}

// A 5.1 frame from the encoder's frame writer: user data, embedded levels, LFE, three pairs of
// residual chunks, one tonal chunk.
struct WrittenFrame {
    WrittenFrame() {
        // The trees have to be built first, since both the writer and the tonal callback use them
        // below.
        EXPECT_EQ(lbrenc_MakeHuffmanTrees(trees), 0);
        ancillary = fieldPool({{0xC1, 8}, {0xC2, 8}, {0xC3, 8}});
        // Two 7-bit bounds of 0 take 14 bits, which the test below finds as a chunk of 2 bytes.
        embedded = fieldPool({{0, 7}, {0, 7}});
        lfe = fieldPool({{0x1234, 16}, {7, 8}});
        tonal = fieldPool({{0x55, 8}});
        pairPools = std::make_unique<LbrChunkPool[]>(12);
        // Pool i holds the number i, so a payload's first byte later tells which pool a filed
        // chunk came from.
        for (int i = 0; i < 12; ++i)
            lbrenc_FixedToPool(static_cast<uint32_t>(i), 5, pairPools[i]);
        LbrFramePools p;
        p.ancillary = ancillary.get();
        p.embedded = embedded.get();
        p.lfe = lfe.get();
        p.tonal = tonal.get();
        p.pairs = 3;
        // The twelve pools are used as four groups of three, one pool per channel pair: 0 to 2, 3
        // to 5, 6 to 8 and 9 to 11.
        p.grid1 = &pairPools[0];
        p.highGrids = &pairPools[3];
        p.residual1 = &pairPools[6];
        p.residual2 = &pairPools[9];
        bytes.assign(200, 0);
        EXPECT_EQ(lbrenc_WriteFrame(trees, p, oneTonalChunk, trees, 4, bytes.data(), 200), 0);
    }
    LbrHuffmanTree trees[kLbrHuffmanTableCount];
    std::unique_ptr<LbrChunkPool> ancillary, embedded, lfe, tonal;
    std::unique_ptr<LbrChunkPool[]> pairPools;
    std::vector<uint8_t> bytes;
};

TEST(LbrDecParse, FilesEveryChunkOfAWrittenFrame) {
    WrittenFrame w;
    Instance d = initialized(params(6, 48000, 6 * 32000, kLbrDecOptLfe));
    setFrame(*d, w.bytes);
    uint8_t user[8] = {};
    // `count` goes in as the room available and comes back as the number of bytes copied.
    LbrDecBuffer userData{sizeof user, user};
    ASSERT_EQ(lbrdec_ParseFrame(*d, &userData), 0);
    const LbrDecChunks& c = d->chunks;
    EXPECT_TRUE(c.userDataFirst);
    ASSERT_EQ(userData.count, 3u);
    EXPECT_EQ(user[0], 0xC1);
    EXPECT_EQ(user[2], 0xC3);
    ASSERT_NE(c.lfe, nullptr);
    EXPECT_EQ(c.lfe->length, 3);
    // Fields are packed low bits first, so 0x1234 starts with the byte 0x34.
    EXPECT_EQ(c.lfe->payload[0], 0x34);
    ASSERT_NE(c.embeddedLevels, nullptr);
    EXPECT_EQ(c.embeddedLevels->length, 2);
    EXPECT_EQ(c.tonalScaleFactors, nullptr);
    ASSERT_EQ(c.tonalCount, 1);
    EXPECT_EQ(c.tonal[0]->id, 0x12);
    EXPECT_EQ(c.tonal[0]->payload[0], 0x55);
    // The high digit follows the four pool groups and the low digit is the pair. This is also the
    // order of pools 0 to 11, which the payload check in the loop relies on.
    const uint8_t residualIds[] = {0x30, 0x31, 0x32, 0x40, 0x41, 0x42, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62};
    ASSERT_EQ(c.residualCount, 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(c.residual[i]->id, residualIds[i]) << i;
        EXPECT_EQ(c.residual[i]->payload[0], i) << i; // pool i held the value i
    }
    EXPECT_EQ(d->frameSeed, byteSumWithoutChecksum(w.bytes));
}

TEST(LbrDecParse, LfeChunkIgnoredWhenTheLfeIsNotDecoded) {
    WrittenFrame w;
    // With the stereo-only option set, the LFE option no longer gets the chunk filed, while all 12
    // residual chunks still are.
    Instance d = initialized(params(6, 48000, 6 * 32000, kLbrDecOptLfe | kLbrDecOptStereoOnly));
    setFrame(*d, w.bytes);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    EXPECT_EQ(d->chunks.lfe, nullptr);
    EXPECT_EQ(d->chunks.residualCount, 12);
}

TEST(LbrDecParse, UserDataOnlyWhenTheFrameOpensWithIt) {
    auto data = fieldPool({{0xAA, 8}, {0xBB, 8}});
    auto grid = fieldPool({{1, 8}});
    // Both frames hold the same two chunks and differ in their order alone.
    std::vector<uint8_t> first = frameOf(6, 32, {{0x01, data.get()}, {0x30, grid.get()}});
    std::vector<uint8_t> later = frameOf(6, 32, {{0x30, grid.get()}, {0x01, data.get()}});
    Instance d = initialized(params(2, 48000, 64000));
    uint8_t user[4] = {0, 0, 0, 0};
    // Data that exceeds the room is cut without an error: the parse still returns 0 and user[1]
    // keeps its 0.
    LbrDecBuffer small{1, user}; // room for one byte: one byte copied
    setFrame(*d, first);
    ASSERT_EQ(lbrdec_ParseFrame(*d, &small), 0);
    EXPECT_EQ(small.count, 1u);
    EXPECT_EQ(user[0], 0xAA);
    EXPECT_EQ(user[1], 0);
    LbrDecBuffer room{4, user};
    setFrame(*d, later);
    ASSERT_EQ(lbrdec_ParseFrame(*d, &room), 0);
    // The chunk is present, but behind another one, so nothing is copied and the count of 4 is set
    // to 0.
    EXPECT_EQ(room.count, 0u);
    EXPECT_FALSE(d->chunks.userDataFirst);
}

TEST(LbrDecParse, CutSubChunksStayInsideTheFrame) {
    // Plain frame of 24 bytes: limit 22. Chunks 0x30 (2 + 4) and 0x31 (2 + 4) fit; 0x40 claims 40
    // bytes where 22 - 12 - 2 = 8 remain.
    for (uint8_t frameId : {uint8_t{6}, uint8_t{4}}) {
        auto four = fieldPool({{0x1111, 16}, {0x2222, 16}});
        std::vector<uint8_t> frame =
            frameOf(frameId, 24, {{0x30, four.get()}, {0x31, four.get()}, {0x40, four.get()}});
        // The header is 4 bytes when the frame carries a checksum and 2 when it is plain, so the
        // worked numbers above shift by two for id 4.
        const uint32_t header = frameId == 4 ? 4 : 2;
        // Skips the header, the two chunks of 6 bytes and the third chunk's id: 2 + 12 + 1 = 15 in
        // the plain frame, 17 in the other.
        const uint32_t lengthAt = header + 12 + 1;
        ASSERT_EQ(frame[lengthAt - 1], 0x40);
        frame[lengthAt] = 40;
        // Finalizes again because the length byte was changed; otherwise the frame with a checksum
        // would report -10 and not 0.
        ASSERT_EQ(LBRENC_FinalizeFrame(frameId, frame.data(), 24), 0);
        Instance d = initialized(params(2, 48000, 64000));
        setFrame(*d, frame);
        ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0) << int{frameId};
        ASSERT_EQ(d->chunks.residualCount, 3);
        const LbrChunk& cut = *d->chunks.residual[2];
        // The length becomes what is left, 24 - 2 - 12 - 2 = 8 for the plain frame and 6 for the
        // one with a checksum. An overlong claim is cut and the chunk is still filed, with status
        // 0.
        EXPECT_EQ(cut.length, 24 - header - 12 - 2) << int{frameId};
        EXPECT_EQ(cut.payload + cut.length, frame.data() + frame.size());
    }
}

TEST(LbrDecParse, UnknownChunkAndChecksumStatuses) {
    auto one = fieldPool({{0x77, 8}});
    // The unknown id stands between two known ones, so the number of residual chunks tells whether
    // the parse went on past it: 2 if it did, 1 if it stopped there.
    const std::vector<TestChunk> chunks = {{0x30, one.get()}, {0x20, one.get()}, {0x31, one.get()}};
    // A failed checksum outranks the unknown chunk in the status, -10 over -8. The strict option
    // matters only together with damage: then the parse ends at the unknown chunk, while in a
    // sound frame it carries on.
    const struct {
        const char* what;
        bool damage;
        uint32_t options;
        int16_t status;
        int residualCount;
    } cases[] = {
        {"unknown chunk, sound frame", false, 0, -8, 2},
        {"unknown chunk, checksum failed", true, 0, -10, 2},
        {"unknown chunk, checksum failed, strict", true, kLbrDecOptChecksumStrict, -10, 1},
        {"sound frame, strict", false, kLbrDecOptChecksumStrict, -8, 2},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> frame = frameOf(4, 20, chunks);
        if (c.damage) frame[19] ^= 0x01; // a padding byte: the sum no longer matches
        Instance d = initialized(params(2, 48000, 64000, c.options));
        setFrame(*d, frame);
        EXPECT_EQ(lbrdec_ParseFrame(*d, nullptr), c.status) << c.what;
        EXPECT_EQ(d->chunks.residualCount, c.residualCount) << c.what;
    }
    // Without an unknown chunk a failed checksum reports -10 and the frame is still filed.
    std::vector<uint8_t> frame = frameOf(4, 20, {{0x30, one.get()}});
    // Again a padding byte: header and chunk take 4 + 3 bytes, so the chunk itself stays intact.
    frame[19] ^= 0x01;
    Instance d = initialized(params(2, 48000, 64000));
    setFrame(*d, frame);
    EXPECT_EQ(lbrdec_ParseFrame(*d, nullptr), -10);
    EXPECT_EQ(d->chunks.residualCount, 1);
}

TEST(LbrDecParse, BytesThatAreNotAFrame) {
    Instance d = initialized(params(2, 48000, 64000));
    // The first byte, 5, is not a frame id the parse accepts, unlike the 4 and 6 used elsewhere.
    std::vector<uint8_t> notAFrame = {5, 2, 0x30, 0};
    setFrame(*d, notAFrame);
    EXPECT_EQ(lbrdec_ParseFrame(*d, nullptr), -5);
    // A missing frame gives the same status as bytes that are no frame. The outputs must still be
    // reset, so that a caller does not take the 2 that went in as the number of bytes copied.
    d->frame = nullptr;
    d->frameBytes = 0;
    uint8_t user[2] = {9, 9};
    LbrDecBuffer userData{2, user};
    EXPECT_EQ(lbrdec_ParseFrame(*d, &userData), -5);
    EXPECT_EQ(userData.count, 0u);
    EXPECT_EQ(d->chunks.residualCount, 0);
}

TEST(LbrDecParse, BitRateFromTheFrameSize) {
    // One channel at 24000 bit/s, 48000 Hz: frames of 3000 * 4096 / 48000 = 256 bytes. A 256-byte
    // frame implies 256 * 48000 / 512 = 24000 bit/s: scale 0.85 + 10000 * 0.15 / 18000.
    Instance d = initialized(params(1, 48000, 24000));
    // Holds until the first parse, which replaces it with about 0.933 for the frame below.
    EXPECT_EQ(d->randomScale, 1.0f); // no second bit rate: worked out per frame
    auto one = fieldPool({{1, 8}});
    std::vector<uint8_t> frame = frameOf(6, 256, {{0x30, one.get()}});
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    EXPECT_EQ(d->bitRate, 24000u);
    EXPECT_NEAR(d->randomScale, 0.85 + 10000 * 0.15 / 18000, 1e-6);
    // With a second bit rate the frame's size changes nothing.
    LbrDecParams p = params(1, 48000, 24000);
    // A bit rate given here is used from the set-up on: the same 256-byte frame, which implies
    // 24000, leaves 40000 and the scale of 1 alone.
    p.nFrameBitRate = 40000;
    Instance fixed = initialized(p);
    setFrame(*fixed, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*fixed, nullptr), 0);
    EXPECT_EQ(fixed->bitRate, 40000u);
    EXPECT_EQ(fixed->randomScale, 1.0f);
}

// The embedded-level maps a plain model expects: `bits` are the bits after the two bounds.
struct EmbedModel {
    std::vector<bool> replace, which;
};
// Walks channels, then the marked subbands, then four entries in each. Subbands outside first to
// last use up no bits and stay unmarked.
EmbedModel modelOf(int channels, int subbands, int first, int last, const std::vector<int>& bits) {
    EmbedModel m{std::vector<bool>(channels * subbands * 4), std::vector<bool>(channels * subbands * 4)};
    size_t next = 0;
    // Past the end of the list it yields 0, as the decoder's reader does past the end of a chunk.
    auto take = [&] { return next < bits.size() ? bits[next++] : 0; };
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = first; sb < last; ++sb)
            for (int j = 0; j < 4; ++j) {
                // Position in the maps: with 32 subbands, channel 1, subband 2, entry 3 is (32 +
                // 2) * 4 + 3 = 139.
                const int b = (ch * subbands + sb) * 4 + j;
                // The code has variable length: a 0 stands alone, and a 1 is followed by the
                // `which` bit. One misread entry therefore shifts all those after it.
                if (take()) {
                    m.replace[b] = true;
                    m.which[b] = take() != 0;
                }
            }
    return m;
}

// Compares each position up to the model's size, unmarked ones included, so a stray bit in either
// map fails as well.
void expectMaps(const LbrDecInstance& d, const EmbedModel& m) {
    for (size_t b = 0; b < m.replace.size(); ++b) {
        EXPECT_EQ(lbrdec_EmbedBit(d.embed.replace, static_cast<int>(b)), m.replace[b]) << b;
        EXPECT_EQ(lbrdec_EmbedBit(d.embed.which, static_cast<int>(b)), m.which[b]) << b;
    }
}

TEST(LbrDecParse, EmbeddedLevelMaps) {
    // Two coded channels at 48000 Hz (32 subbands), subbands 2 and 3 marked.
    const std::vector<int> bits = {1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0,  // channel 0
                                   0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1}; // channel 1
    std::vector<std::pair<uint32_t, int>> fields = {{2, 7}, {4, 7}};
    // For channel 0 the bits split into 1 0, 0, 1 1, 0 for subband 2 and 0, 0, 1 1, 1 0 for
    // subband 3: twelve bits for eight entries. Channel 1 also uses twelve.
    for (int b : bits)
        fields.push_back({static_cast<uint32_t>(b), 1});
    auto pool = fieldPool(fields);
    std::vector<uint8_t> frame = frameOf(6, 32, {{0x0B, pool.get()}});
    Instance d =
        initialized(params(4, 48000, 4 * 16000, kLbrDecOptEmbeddedPair | kLbrDecOptLfe | kLbrDecOptStrict));
    // Four channels with the LFE left aside. The maps are indexed by coded channel, so the model
    // below has to use 3 and not 4.
    ASSERT_EQ(d->codedCh, 3);
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    lbrdec_ReadEmbedLevels(*d);
    expectMaps(*d, modelOf(3, 32, 2, 4, bits)); // channel 2 reads the zero padding
    // Channel 2 has no bits of its own, yet running out of data is not flagged, even in strict
    // mode.
    EXPECT_FALSE(d->read.error);
}

TEST(LbrDecParse, EmbeddedLevelBounds) {
    // The seven 1 bits after the bounds would mark entries if the range were not empty, so a bound
    // handled wrongly shows in the map. There are 32 subbands, which makes 40 and 33 too large.
    // Bounds that are merely missing read as 0 and raise no error.
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, int>> fields;
        bool error;
    } cases[] = {
        {"first 10, last 5: last becomes 10, nothing marked", {{10, 7}, {5, 7}, {0x7F, 7}}, true},
        {"first above the subbands reads as 0, last 0", {{40, 7}, {0, 7}, {0x7F, 7}}, true},
        {"last above the subbands reads as the first", {{3, 7}, {33, 7}, {0x7F, 7}}, true},
        {"only a first bound", {{12, 7}}, false},
        {"empty chunk", {}, false},
    };
    for (const auto& c : cases) {
        auto pool = fieldPool(c.fields);
        std::vector<uint8_t> frame = frameOf(6, 32, {{0x0B, pool.get()}});
        Instance d = initialized(params(2, 48000, 64000, kLbrDecOptEmbeddedPair | kLbrDecOptStrict));
        // Filled with ones beforehand, so a read that returns early on bad bounds without clearing
        // the map would fail.
        std::fill(std::begin(d->embed.replace), std::end(d->embed.replace), 0xFF); // cleared by the read
        setFrame(*d, frame);
        ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0) << c.what;
        lbrdec_ReadEmbedLevels(*d);
        for (int b = 0; b < kLbrDecEmbedBits; ++b)
            ASSERT_FALSE(lbrdec_EmbedBit(d->embed.replace, b)) << c.what << " " << b;
        EXPECT_EQ(d->read.error, c.error) << c.what;
    }
}

TEST(LbrDecParse, EmbeddedLevelsWithoutStrictModeFlagNothing) {
    // The same crossed bounds, 10 and 5, that are flagged in strict mode above.
    auto pool = fieldPool({{10, 7}, {5, 7}});
    std::vector<uint8_t> frame = frameOf(6, 32, {{0x0B, pool.get()}});
    Instance d = initialized(params(2, 48000, 64000, kLbrDecOptEmbeddedPair));
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    lbrdec_ReadEmbedLevels(*d);
    EXPECT_FALSE(d->read.error);
}

TEST(LbrDecParse, EveryChannelAndSubbandAtTheLargestSizes) {
    // 8 channels plus the pair at 192000 Hz: 7 coded channels (LFE aside) of 128 subbands, the
    // 7-bit bounds reaching subband 126 at most, all marked with "which" set: the maps' last
    // channel is reached and nothing beyond it.
    std::vector<std::pair<uint32_t, int>> fields = {{0, 7}, {127, 7}};
    // The value 3 in two bits is a 1 for "replace" and a 1 for "which". 7 * 127 * 4 pairs and the
    // 14 bits of bounds make 7126 bits, or 891 bytes, which fit the 1000-byte frame.
    for (int i = 0; i < 7 * 127 * 4; ++i)
        fields.push_back({3, 2});
    auto pool = fieldPool(fields);
    std::vector<uint8_t> frame = frameOf(6, 1000, {{0x0B, pool.get()}});
    Instance d = initialized(params(8, 192000, 8 * 64000, kLbrDecOptEmbeddedPair | kLbrDecOptLfe));
    ASSERT_EQ(d->codedCh, 7);
    ASSERT_EQ(d->subbands, 128);
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    lbrdec_ReadEmbedLevels(*d);
    for (int b = 0; b < kLbrDecEmbedBits; ++b) {
        // Seven channels of 128 subbands with four entries cover positions 0 to 3583. Subband 127
        // of each channel stays clear because the last bound is exclusive and cannot exceed 127.
        const bool inside = b < 7 * 128 * 4 && (b / 4) % 128 < 127;
        ASSERT_EQ(lbrdec_EmbedBit(d->embed.replace, b), inside) << b;
        ASSERT_EQ(lbrdec_EmbedBit(d->embed.which, b), inside) << b;
    }
}

} // namespace
