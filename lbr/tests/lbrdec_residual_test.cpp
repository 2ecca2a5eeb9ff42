// The decoder's residual stage case by case: its tables, the scale-factor reader on hand-worked
// codes, de-matrixing, partial stereo and spatial ramps, the decay of a pair without chunks,
// embedded replacement with 8 channels and the pair, a stream whose only channel is the LFE,
// spatial flags, the statuses of whole frames and outputs shorter than a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecLfe.h"
#include "lbr/internal/LbrDecResidual.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

double gain(double e) {
    return std::exp2(e) / 32.0;
}

TEST(LbrDecResidual, Tables) {
    EXPECT_EQ(lbrdec_ResidualScale[16], 1.0f / 32.0f);
    const struct {
        int i;
        double e;
    } gains[] = {{0, 9.75},   {1, 9.75},   {2, 8.75},   {6, 4.75},   {7, 4.25},   {15, 0.25},
                 {17, -0.25}, {18, -0.75}, {26, -4.75}, {27, -5.75}, {32, -10.75}};
    for (const auto& g : gains)
        EXPECT_FLOAT_EQ(lbrdec_ResidualScale[g.i], static_cast<float>(gain(g.e))) << g.i;
    for (int i = 33; i < 40; ++i)
        EXPECT_EQ(lbrdec_ResidualScale[i], 0.0f) << i;
    // 121 = 11111 in base 3: five middle levels, that is five zeros.
    for (int digit = 0; digit < 5; ++digit) {
        EXPECT_EQ(lbrdec_ResidualLevels3[(lbrdec_ResidualPack5In8_packed[121] >> (2 * digit)) & 3], 0.0f);
    }
    // 200 = 21102 in base 3, most significant digit first in bits 0-1.
    const int digits200[5] = {2, 1, 1, 0, 2};
    for (int digit = 0; digit < 5; ++digit) {
        EXPECT_EQ((lbrdec_ResidualPack5In8_packed[200] >> (2 * digit)) & 3, digits200[digit]) << digit;
    }
    EXPECT_EQ(lbrdec_ResidualPack3In7[62], (std::array<uint8_t, 3>{2, 2, 2}));
    EXPECT_EQ(lbrdec_ResidualPack3In7[124], (std::array<uint8_t, 3>{4, 4, 4}));
    EXPECT_EQ(lbrdec_ResidualPack3In7[37], (std::array<uint8_t, 3>{1, 2, 2}));
    EXPECT_EQ(lbrdec_Modulo5[127], 2);
    EXPECT_EQ(lbrdec_Modulo3[127], 1);
}

struct ScalefactorCase {
    const char* name;
    uint32_t first, step1, diff1, step2, diff2;
    int16_t expected[8];
};

TEST(LbrDecResidual, ScalefactorsWorkedByHand) {
    const ScalefactorCase cases[] = {
        // step 4 down 4 (code 8): 19, 18, 17, 16; step 3 up 3 (code 5): 17, 18, 19.
        {"quarters", 20, 3, 8, 2, 5, {20, 19, 18, 17, 16, 17, 18, 19}},
        // step 2 up 4 (code 7): 12, 14; step 5 down 3 (code 6): 14 - 3i/5 truncated: 14, 13, 13, 12, 11.
        {"halves and fifths", 10, 1, 7, 4, 6, {10, 12, 14, 14, 13, 13, 12, 11}},
        // a first value above 56 reads as 56; one step of 7 with no change.
        {"clamped first", 60, 6, 0, 0, 0, {56, 56, 56, 56, 56, 56, 56, 56}},
    };
    for (const ScalefactorCase& c : cases) {
        auto pool = std::make_unique<LbrChunkPool>();
        const LbrHuffmanTree* trees = codeTrees();
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, c.first, kLbrResidualAmplitude, kLbrDirect, *pool), 0);
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, c.step1, kLbrResidualApproximation, kLbrDirect, *pool), 0);
        ASSERT_EQ(lbrenc_HuffmanToPool(trees, c.diff1, kLbrResidualAmplitudeDifference, kLbrDirect, *pool),
                  0);
        if (c.step1 != 6) {
            ASSERT_EQ(lbrenc_HuffmanToPool(trees, c.step2, kLbrResidualApproximation, kLbrDirect, *pool), 0);
            ASSERT_EQ(
                lbrenc_HuffmanToPool(trees, c.diff2, kLbrResidualAmplitudeDifference, kLbrDirect, *pool), 0);
        }
        ASSERT_EQ(lbrenc_FixedToPool(0, 16, *pool), 0);
        ASSERT_EQ(lbrenc_FixedToPool(0, 16, *pool), 0);
        std::vector<uint8_t> bytes(64, 0);
        LbrBitCursor w = lbr_OpenWriter(bytes.data(), 64);
        ASSERT_EQ(lbrenc_PoolToStream(trees, *pool, 0, pool->count, w), 0);
        lbr_FlushBitStream(w);
        LbrBitCursor r = lbr_OpenReader(bytes.data(), w.position, static_cast<int32_t>(8 * w.position));
        int16_t out[8] = {};
        LbrReadStatus read;
        lbrdec_ReadResidualScalefactors(out, r, read);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(out[i], c.expected[i]) << c.name << " " << i;
    }
    // Fewer than 20 bits: nothing is written and the cursor is emptied.
    uint8_t few[3] = {0xFF, 0xFF, 0xFF};
    LbrBitCursor r = lbr_OpenReader(few, 3, 19);
    int16_t out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    LbrReadStatus read;
    lbrdec_ReadResidualScalefactors(out, r, read);
    EXPECT_EQ(r.remaining, 0);
    for (int16_t v : out)
        EXPECT_EQ(v, 7);
}

// Fills channel ch's residual with a ramp from `base`.
void fill(LbrDecInstance& d, int ch, float base) {
    for (int sb = 0; sb < kLbrDecMaxSubbands; ++sb) {
        for (int k = 0; k < 8; ++k)
            d.residual[ch][sb][k] = base + static_cast<float>(sb) + 0.125f * static_cast<float>(k);
    }
}

TEST(LbrDecResidual, DeMatrixing) {
    enum Result { Same, SumDifference, Copy, Negated, Swapped, SwappedNegated };
    const struct {
        int sb;
        uint8_t midSide, swap, joint;
        bool partial;
        Result result;
    } cases[] = {
        {1, 0x04, 0, 0, false, SumDifference}, // below the stereo limit, bit 2 for sub-frame 5
        {1, 0x02, 0, 0, false, Same},          // another sub-frame's bit
        {5, 0x00, 0, 0, false, Copy},          // above it, no swap, no joint: the first channel
        {5, 0x04, 0, 0, false, Copy},          // mid/side without partial stereo
        {5, 0x04, 0, 0, true, Negated},        // with partial stereo and mid/side
        {5, 0x00, 0, 0, true, Copy},
        {5, 0x04, 0, 1, true, Same},               // joint: both coded
        {5, 0x00, 0x04, 0, false, Swapped},        // (d, c)
        {5, 0x04, 0x04, 1, false, SwappedNegated}, // (d, -c)
    };
    Instance d = initialized(params(2, 48000, 128000));
    ASSERT_EQ(d->parameters.stereoLimit, 2);
    d->subFrame = 5;
    for (const auto& c : cases) {
        fill(*d, 0, 1.0f);
        fill(*d, 1, 100.0f);
        LbrDecResidualBand& band = d->residualState.pair[0].band[c.sb];
        band = LbrDecResidualBand{0, c.midSide, c.swap, c.joint, 0};
        d->residualState.pair[0].partialStereo = c.partial;
        lbrdec_DeMatrixing(*d, c.sb, 0, 1);
        for (int k = 0; k < 8; ++k) {
            const float a = 1.0f + static_cast<float>(c.sb) + 0.125f * static_cast<float>(k);
            const float b = a + 99.0f;
            float x = a, y = b;
            switch (c.result) {
            case Same:
                break;
            case SumDifference:
                x = (a + b) * 0.5f;
                y = (a - b) * 0.5f;
                break;
            case Copy:
                y = a;
                break;
            case Negated:
                y = -a;
                break;
            case Swapped:
                x = b;
                y = a;
                break;
            case SwappedNegated:
                x = b;
                y = -a;
                break;
            }
            EXPECT_EQ(d->residual[0][c.sb][k], x) << c.result << " " << k;
            EXPECT_EQ(d->residual[1][c.sb][k], y) << c.result << " " << k;
        }
    }
}

TEST(LbrDecResidual, PartialStereoAndSpatialRamps) {
    Instance d = initialized(params(4, 48000, 256000));
    const int limitB = d->parameters.stereoLimit;
    LbrDecResidual& r = d->residualState;
    d->subFrame = 5; // quarter 1, position u = 1 in it
    d->countdown = 10;
    fill(*d, 0, 1.0f);
    fill(*d, 1, 50.0f);
    r.channel[0].stereoGrid[0][1] = 3; // odd: index 16 + 1
    r.channel[1].stereoGrid[0][1] = 4; // even: index 16 - 2
    r.pair[0].band[limitB + 1].joint = 1;
    r.channel[0].stereoGrid[1][1] = 46; // even: 16 - 23 lies below the table, read as index 0
    lbrdec_ProcessResidualPartialStereo(*d, 0, 1);
    for (int k = 0; k < 8; ++k) {
        const double w = (32 - 8 - k) * gain(0.0) + (8 + k) * gain(9.75);
        const float x = 1.0f + static_cast<float>(limitB + 4) + 0.125f * static_cast<float>(k);
        EXPECT_NEAR(d->residual[0][limitB + 4][k], x * w, 1e-5 * x * w) << k;
    }
    const double f0 = gain(0.0);
    for (int k = 0; k < 8; ++k) {
        const double w0 = (32 - 8 - k) * f0 + (8 + k) * gain(-0.25);
        const double w1 = (32 - 8 - k) * f0 + (8 + k) * gain(0.75);
        const float x = 1.0f + static_cast<float>(limitB) + 0.125f * static_cast<float>(k);
        EXPECT_NEAR(d->residual[0][limitB][k], x * w0, 1e-5 * x * w0) << k;
        EXPECT_NEAR(d->residual[1][limitB][k], (x + 49.0f) * w1, 1e-5 * (x + 49.0f) * w1) << k;
        EXPECT_EQ(d->residual[0][limitB + 1][k], x + 1.0f) << k; // joint: untouched
    }
    EXPECT_EQ(r.channel[0].previousStereo[0], 16); // kept until the quarter's last sub-frame
    d->subFrame = 7;
    lbrdec_ProcessResidualPartialStereo(*d, 0, 1);
    EXPECT_EQ(r.channel[0].previousStereo[0], 17);
    EXPECT_EQ(r.channel[1].previousStereo[0], 14);

    // Channel 2 from channel 0: byte 6 (index 13) ramping from index 16.
    fill(*d, 0, 1.0f);
    fill(*d, 2, 1000.0f);
    d->subFrame = 6; // u = 2
    for (auto& row : r.channel[2].spatialGrid)
        row[1] = 6;
    lbrdec_ProcessSpatial(*d, 0, 2, true);
    for (int sb : {0, 7, 31}) {
        for (int k = 0; k < 8; ++k) {
            const double w = (32 - 16 - k) * f0 + (16 + k) * gain(1.25);
            const double x = 1.0 + sb + 0.125 * k;
            EXPECT_NEAR(d->residual[2][sb][k], x * w, 1e-5 * x * w) << sb << " " << k;
        }
    }
    // Without the flag nothing changes, but the last sub-frame of a quarter takes the index.
    fill(*d, 2, 1000.0f);
    d->subFrame = 7;
    lbrdec_ProcessSpatial(*d, 0, 2, false);
    EXPECT_EQ(d->residual[2][3][0], 1003.0f);
    EXPECT_EQ(r.channel[2].previousSpatial[0], 13);
}

// The noise of subband sb from the plain generator: seed stepped once, then one step a sample.
std::vector<double> plainNoise(uint16_t seed, double amplitude) {
    auto step = [](uint16_t s) { return static_cast<uint16_t>(s * 0x244Du + 0x3619u); };
    std::vector<double> x(8);
    seed = step(seed);
    for (double& v : x) {
        seed = step(seed);
        v = static_cast<int16_t>(seed) * static_cast<double>(3.0517582e-5f) * amplitude;
    }
    return x;
}

TEST(LbrDecResidual, AChannelWithoutChunksDecaysByTwoEveryEightSubFrames) {
    LbrDecParams p = params(1, 48000, 64000);
    p.nFrameBitRate = 64000; // 64000 bit/s on one channel: noise scale 1
    Instance d = initialized(p);
    std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {});
    for (int sb = 0; sb < kLbrDecMaxSubbands; ++sb) {
        d->residualState.channel[0].scale[sb][6] = 20;
        d->residualState.channel[0].scale[sb][7] = 23;
    }
    const double amplitude[6] = {0, 0, 0.19625, 0.3925, 0.58875, 0.785};
    LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
    std::vector<uint8_t> pcm(2 * 256);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    int lowered = 0;
    for (int f = 0; f < 2; ++f) {
        for (int s = 0; s < 16; ++s) {
            ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0);
            if (s == 0 || s == 8) lowered += 2;
            const uint16_t seed = static_cast<uint16_t>(d->chunks.table.checksum + s * 0x1003);
            const double g = lbr_xLawToLinear[((20 - lowered) + (23 - lowered)) / 2];
            std::vector<double> envelope(8, 0.0);
            for (int sb = 0; sb < 32; ++sb) {
                std::vector<double> x =
                    plainNoise(static_cast<uint16_t>(seed + 8 * sb), amplitude[std::min(sb, 5)]);
                for (int k = 0; k < 8; ++k) {
                    if (sb >= 2 && sb <= 5) envelope[k] += std::fabs(x[k]);
                    if (sb > 9) x[k] *= (static_cast<float>(envelope[k]) + 2.0f) * 0.25f;
                    const double expected = sb < 25 ? x[k] * g : 0.0;
                    ASSERT_NEAR(d->residual[0][sb][k], expected, 1e-5 * std::fabs(expected) + 1e-12)
                        << "frame " << f << " sub-frame " << s << " subband " << sb << " sample " << k;
                }
            }
        }
    }
}

TEST(LbrDecResidual, EmbeddedQuartersTakeTheEmbeddedChannelsCursors) {
    // 8 channels and the embedded pair (coded channels 8 and 9), which is skipped.
    Instance d = initialized(params(8, 48000, 8 * 32000, kLbrDecOptEmbeddedPair));
    ASSERT_EQ(d->codedCh, 8);
    ASSERT_TRUE(d->skipEmbedded);
    ASSERT_GE(d->parameters.stereoLimit, 2); // subband 1 is coded for both channels of the pair
    // Levels: subbands 1 .. 1, channel 0 quarters 0 and 1 from the pair's second channel.
    std::vector<std::pair<uint32_t, int>> levels = {{1, 7}, {2, 7}, {1, 1}, {1, 1},
                                                    {1, 1}, {1, 1}, {0, 1}, {0, 1}};
    for (int ch = 1; ch < 8; ++ch)
        levels.insert(levels.end(), 4, {0, 1});
    auto embedded = fieldPool(levels);
    // The pair's chunk 0x40: profile 192 (every type 1), 8 prediction sets, positions 0 and 1 with
    // a mid/side mask and both channels' quarters, grid-1 bands 0 and 1.
    std::vector<std::pair<uint32_t, int>> grids = {{192, 8}};
    for (int set = 0; set < 8; ++set)
        grids.insert(grids.end(), 2, {0x8888, 16});
    for (int position = 0; position < 2; ++position) {
        grids.push_back({0, 8});
        for (int ch = 0; ch < 2; ++ch) {
            grids.push_back({0, 1});
            for (int j = 0; j < 4; ++j)
                grids.insert(grids.end(), 2, {0x5A5A, 16});
        }
    }
    grids.insert(grids.end(), 16, {0, 16});
    auto pool = fieldPool(grids);
    std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {{0x0B, embedded.get()}, {0x40, pool.get()}});
    LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
    std::vector<uint8_t> pcm(8 * 2 * 256);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0);
    const LbrDecResidual& r = d->residualState;
    const LbrBitCursor& from = r.channel[9].cursor[1][0];
    ASSERT_GT(from.remaining, 0);
    // Quarter 1 as the embedded channel left it; quarter 0 has since given sub-frame 0's 8 bits.
    for (int j = 0; j < 2; ++j) {
        const LbrBitCursor& got = r.channel[0].cursor[1][j];
        const LbrBitCursor& want = r.channel[9].cursor[1][j];
        const int used = j == 0 ? 8 : 0;
        EXPECT_EQ(got.buffer, want.buffer) << j;
        EXPECT_EQ(got.remaining, want.remaining - used) << j;
        if (j == 1) {
            EXPECT_EQ(got.position, want.position);
            EXPECT_EQ(got.held, want.held);
            EXPECT_EQ(got.bits, want.bits);
        }
        EXPECT_EQ(r.channel[0].type[1][j], 1) << j;
    }
    EXPECT_EQ(r.channel[0].cursor[1][2].remaining, 0); // not replaced: the channel has no chunks
    EXPECT_EQ(r.channel[8].cursor[1][0].remaining - r.channel[9].cursor[1][0].remaining, 4 * 32 + 1);
    for (int s = 1; s < 16; ++s)
        ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0) << s;
}

TEST(LbrDecResidual, AStreamWhoseOnlyChannelIsTheLfeDecodesIt) {
    Instance d = initialized(params(1, 48000, 64000, kLbrDecOptLfe));
    ASSERT_EQ(d->codedCh, 0);
    ASSERT_EQ(d->outCh, 1);
    // 16-bit mode (51 bytes): L = 16384 / 32767, step index 0, codes alternating up and down.
    std::vector<std::pair<uint32_t, int>> fields = {{16384, 16}, {0, 8}};
    for (int n = 0; n < 64; ++n)
        fields.push_back({n % 2 == 0 ? 0u : 8u, 4});
    fields.insert(fields.end(), 8, {0, 16});
    auto lfe = fieldPool(fields);
    std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {{0x0A, lfe.get()}});
    LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
    std::vector<uint8_t> pcm(4096 * 2);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), 0);
    ASSERT_NE(d->chunks.lfe, nullptr);
    ASSERT_EQ(d->chunks.lfe->length, 51);
    // The step stays at the table's first entry (index changes of code 0 clamp at 0): L alternates
    // between 0.5 + step / 8 and 0.5; the up-sampler passes its mean at its DC gain.
    const double step = lbr_lfeadpcm_StepSizeTable16[0];
    const double mean = 16384.0 / 32767.0 + step * 0.125 / 2;
    double dc = 1.0;
    const float* sets = lbrdec_lfeadpcm_LFE_IIR_Coefs[8]; // 48000 Hz
    for (int s = 0; s < 3; ++s) {
        dc *= sets[4 * s] * (2.0 + sets[4 * s + 1]) / (1.0 + sets[4 * s + 2] + sets[4 * s + 3]);
    }
    double sum = 0;
    for (int i = 3072; i < 4096; ++i)
        sum += static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    EXPECT_NEAR(sum / 1024.0, 32767.0 * mean * dc, 0.01 * 32767.0 * mean * dc);
}

TEST(LbrDecResidual, ChannelsWithTheirOwnChunksAreNotDerived) {
    for (bool ownChunks : {false, true}) {
        Instance d = initialized(params(4, 48000, 256000));
        auto zeros = fieldPool(std::vector<std::pair<uint32_t, int>>(400, {0, 16}));
        auto few = fieldPool(std::vector<std::pair<uint32_t, int>>(2, {0, 16}));
        std::vector<TestChunk> chunks = {{0x30, zeros.get()}};
        if (ownChunks) chunks.insert(chunks.end(), {{0x31, few.get()}, {0x41, few.get()}, {0x51, few.get()}});
        std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, chunks);
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        std::vector<uint8_t> pcm(4 * 2 * 256);
        LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
        ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0);
        EXPECT_EQ(d->residualState.channel[2].spatial, !ownChunks);
        EXPECT_EQ(d->residualState.channel[3].spatial, !ownChunks);
    }
}

TEST(LbrDecResidual, FrameStatuses) {
    auto some = fieldPool({{0x1234, 16}});
    const struct {
        const char* name;
        uint32_t options;
        bool corrupt, unknown, notAFrame;
        int16_t status;
        int subFramesDone;
    } cases[] = {
        {"clean", 0, false, false, false, 0, 16},
        {"checksum", 0, true, false, false, -10, 16},
        {"checksum with an unknown chunk", 0, true, true, false, -10, 16},
        {"unknown chunk", 0, false, true, false, 0, 16},
        {"checksum, strict", kLbrDecOptChecksumStrict, true, false, false, -10, 0},
        {"not a frame", 0, false, false, true, -5, 0},
    };
    for (const auto& c : cases) {
        Instance d = initialized(params(2, 48000, 128000, c.options));
        std::vector<TestChunk> chunks = {{0x31, some.get()}};
        if (c.unknown) chunks.push_back({0x20, some.get()});
        std::vector<uint8_t> bytes = frameOf(4, d->maxFrameBytes, chunks);
        if (c.corrupt) {
            const auto chunk = std::find(bytes.begin() + 5, bytes.end(), 0x31);
            ASSERT_NE(chunk, bytes.end());
            chunk[2] ^= 0x40; // a payload byte
        }
        if (c.notAFrame) bytes[0] = 0x07;
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        std::vector<uint8_t> pcm(2 * 2 * 4096);
        LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
        EXPECT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), c.status) << c.name;
        EXPECT_EQ(d->subFrame, c.subFramesDone % 16) << c.name;
        EXPECT_EQ(d->countdown, 16 - c.subFramesDone) << c.name;
    }
    // No frame bytes, no outputs.
    Instance d = initialized(params(2, 48000, 128000));
    std::vector<uint8_t> pcm(16);
    LbrDecBuffer out{16, pcm.data()};
    LbrDecBuffer empty{0, nullptr};
    EXPECT_EQ(LBRDEC_DecodeFrame(d.get(), &empty, &out, nullptr), -6);
    EXPECT_EQ(LBRDEC_DecodeSubFrame(d.get(), &empty, &out, nullptr), -6);
}

TEST(LbrDecResidual, StrictModeReportsAnOutOfRangeSubband) {
    for (bool strict : {false, true}) {
        Instance d = initialized(params(1, 48000, 256000, strict ? kLbrDecOptStrict : 0));
        // A first grid whose first scale factor (100) lies above the largest (68).
        auto grid = std::make_unique<LbrChunkPool>();
        ASSERT_EQ(lbrenc_HuffmanToPool(codeTrees(), 100, kLbrResidualAmplitude, kLbrDirect, *grid), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(lbrenc_FixedToPool(0, 16, *grid), 0);
        std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {{0x30, grid.get()}});
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        std::vector<uint8_t> pcm(2 * 4096);
        LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
        EXPECT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), strict ? -11 : 0);
    }
}

TEST(LbrDecResidual, AShortOutputBufferIsNeverPassed) {
    // Outputs that hold less than a frame take what fits; the bytes after them stay as they were.
    for (uint32_t options : {0u, kLbrDecOptNonInterleaved}) {
        Instance d = initialized(params(2, 48000, 128000, options));
        std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {});
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        const uint32_t held = 3000; // not a whole number of sub-frames
        std::vector<uint8_t> pcm[2] = {std::vector<uint8_t>(held + 64, 0xA5),
                                       std::vector<uint8_t>(held + 64, 0xA5)};
        LbrDecBuffer outs[2] = {{held, pcm[0].data()}, {held, pcm[1].data()}};
        ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, outs, nullptr), 0);
        for (const auto& b : pcm) {
            for (uint32_t i = held; i < b.size(); ++i)
                ASSERT_EQ(b[i], 0xA5) << options << " " << i;
        }
        EXPECT_EQ(outs[0].count, held);
    }
}

} // namespace
