// The decoder's prediction of the lowest subbands: sets read from a chunk, the set that covers
// each sub-frame, the synthesis worked by hand across sub-frames, and the frame rotation.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lbr/internal/LbrDecLpc.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrLpc.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

TEST(LbrDecLpc, SetsReadFromAChunk) {
    // Subbands 0 and 1 for channels 0 and 1: 8 sets of 32 bits wanted, 5 sets and 8 bits given.
    std::vector<std::pair<uint32_t, int>> fields;
    for (int set = 0; set < 5; ++set)
        for (int i = 0; i < 8; ++i)
            fields.push_back({static_cast<uint32_t>((set + i) & 15), 4});
    fields.push_back({0xAB, 8});
    auto pool = fieldPool(fields);
    std::vector<uint8_t> frame = frameOf(6, 64, {{0x40, pool.get()}});
    Instance d = initialized(params(2, 48000, 64000));
    setFrame(*d, frame);
    ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
    const LbrChunk& chunk = *d->chunks.residual[0];
    LbrBitCursor cursor = lbr_OpenReader(chunk.payload, chunk.length, 8 * chunk.length);
    auto lpc = std::make_unique<LbrDecLpc>();
    lbrdec_ProcessLPCData(*lpc, cursor, 0, 2, 0, 1, d->read);
    // Order read: subband 0 channel 0 (sets 0, 1), channel 1 (0, 1), subband 1 channel 0 (2, 3),
    // channel 1 (2, 3). The fifth set read is channel 0's set 2.
    const struct {
        int ch, set, read; // read: the set's place in the chunk, -1 for none
    } expected[] = {{0, 0, 0}, {0, 1, 1},  {1, 0, 2},  {1, 1, 3},
                    {0, 2, 4}, {0, 3, -1}, {1, 2, -1}, {1, 3, -1}};
    for (const auto& e : expected) {
        const LbrDecLpcChannel& c = lpc->channel[e.ch];
        ASSERT_EQ(c.currentValid[e.set], e.read >= 0) << e.ch << " " << e.set;
        if (e.read < 0) continue;
        int values[8];
        for (int i = 0; i < 8; ++i)
            values[i] = (e.read + i) & 15;
        float a[8];
        lbr_GetLPC(values, a, 8, 4);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(c.current[e.set][i], a[i]) << e.ch << " " << e.set << " " << i;
    }
    EXPECT_EQ(lpc->channel[0].sets, 4);
    EXPECT_EQ(lpc->channel[1].sets, 4);
    EXPECT_EQ(cursor.remaining, 0); // emptied at the first set that did not fit
}

TEST(LbrDecLpc, CoveringSetBySubFrame) {
    // Set s of the current frame has a[0] = s + 1, of the previous frame -(s + 1): an impulse through
    // a fresh history gives y[1] = -a[0].
    const struct {
        int sb, subFrame;
        float a0;
    } cases[] = {{0, 0, -2}, {0, 1, -2}, {0, 2, 1},  {0, 9, 1},  {0, 10, 2}, {0, 15, 2},
                 {1, 0, -4}, {1, 5, 3},  {1, 12, 4}, {2, 1, -5}, {2, 2, 5},  {2, 15, 5}};
    for (const auto& c : cases) {
        auto lpc = std::make_unique<LbrDecLpc>();
        LbrDecLpcChannel& ch = lpc->channel[3];
        for (int s = 0; s < kLbrDecLpcSets; ++s) {
            ch.current[s][0] = static_cast<float>(s + 1);
            ch.previous[s][0] = -static_cast<float>(s + 1);
            ch.currentValid[s] = ch.previousValid[s] = true;
        }
        float x[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        lbrdec_LPCRestoreSubframeSubband(*lpc, c.sb, 3, c.subFrame, x);
        EXPECT_EQ(x[0], 1.0f);
        EXPECT_EQ(x[1], -c.a0) << c.sb << " " << c.subFrame;
    }
}

TEST(LbrDecLpc, InvalidSetLeavesTheSamples) {
    auto lpc = std::make_unique<LbrDecLpc>();
    lpc->channel[0].current[0][0] = 0.5f; // not valid
    float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    lbrdec_LPCRestoreSubframeSubband(*lpc, 0, 0, 4, x);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(x[i], i + 1.0f);
    lbrdec_LPCRestoreSubframeSubband(*lpc, 3, 0, 4, x);  // no such subband
    lbrdec_LPCRestoreSubframeSubband(*lpc, 0, 10, 4, x); // no such channel
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(x[i], i + 1.0f);
}

TEST(LbrDecLpc, SynthesisCarriesItsHistory) {
    // a = (-0.5, 0.25): y[n] = x[n] + 0.5 y[n-1] - 0.25 y[n-2].
    auto lpc = std::make_unique<LbrDecLpc>();
    const float a[8] = {-0.5f, 0.25f, 0, 0, 0, 0, 0, 0};
    float x[8] = {4, 0, 0, 0, 0, 0, 0, 0};
    lbrdec_LPCSynth(*lpc, a, 8, 2, 1, x);
    const float first[8] = {4, 2, 0, -0.5f, -0.25f, 0, 0.0625f, 0.03125f};
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(x[i], first[i]) << i;
    float next[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    lbrdec_LPCSynth(*lpc, a, 8, 2, 1, next);
    // y = 0.5 * 0.03125 - 0.25 * 0.0625 = 0, then 0.5 * 0 - 0.25 * 0.03125.
    EXPECT_FLOAT_EQ(next[0], 0.0f);
    EXPECT_FLOAT_EQ(next[1], -0.0078125f);
    lbrdec_ResetLPC(*lpc, 0, 9);
    float after[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    lbrdec_LPCSynth(*lpc, a, 8, 2, 1, after);
    EXPECT_FLOAT_EQ(after[1], 0.5f); // no history left
}

TEST(LbrDecLpc, GeneralOrderFilter) {
    float x[4] = {1, 0, 0, 0};
    const float a[2] = {-1.0f, 0.5f}; // y[n] = x[n] + y[n-1] - 0.5 y[n-2]
    lbrdec_LPCSynthDecoder(x, 4, a, 2);
    const float expected[4] = {1, 1, 0.5f, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(x[i], expected[i]) << i;
    // Another order through the synthesis entry point takes the same filter, without history.
    auto lpc = std::make_unique<LbrDecLpc>();
    float y[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    lbrdec_LPCSynth(*lpc, a, 2, 0, 0, y);
    EXPECT_FLOAT_EQ(y[2], 0.5f);
    for (float h : lpc->channel[0].history[0])
        EXPECT_EQ(h, 0.0f);
}

TEST(LbrDecLpc, FrameStartRotatesTheSets) {
    auto lpc = std::make_unique<LbrDecLpc>();
    lpc->channel[1].current[3][5] = 7.0f;
    lpc->channel[1].currentValid[3] = true;
    lpc->channel[1].sets = 5;
    lbrdec_InitializeLPCData(*lpc, 2);
    EXPECT_EQ(lpc->channel[1].previous[3][5], 7.0f);
    EXPECT_TRUE(lpc->channel[1].previousValid[3]);
    EXPECT_FALSE(lpc->channel[1].currentValid[3]);
    EXPECT_EQ(lpc->channel[1].sets, 0);
    lbrdec_InitializeLPCData(*lpc, 2);
    EXPECT_FALSE(lpc->channel[1].previousValid[3]);
}

} // namespace
