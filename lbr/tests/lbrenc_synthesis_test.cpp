// Tonal synthesis: envelopes, the spreading of one tone over its blocks against a plain model of
// the rule, cancellation by the inverted phase, and the synthesised waveform against a sinusoid
// fitted at the tone's frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_Synthesis.h"
#include "lbr/internal/LbrSpectrum.h"
#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

struct Fixture {
    std::vector<float> sine = std::vector<float>(kLbrSineTableSize);
    std::unique_ptr<LbrEncSynthesis> synth = std::make_unique<LbrEncSynthesis>();
    Fixture(int frameClass, int shift) {
        lbr_FillSineTable(sine.data());
        EXPECT_EQ(lbrenc_InitializeSubtractionPool(*synth, frameClass, shift, sine.data()), 0);
    }
};

TEST(LbrEncSynthesis, Envelopes) {
    Fixture f(0, 0);
    for (int k = 0; k < 5; ++k) {
        const int count = (1 << (6 - k)) - 1;
        for (int i = 0; i < count; ++i)
            EXPECT_NEAR(f.synth->toneEnvelope[k][i],
                        std::pow(std::sin(std::numbers::pi * (i + 1) / (1 << (6 - k))), 2), 1e-6);
    }
    EXPECT_EQ(lbrenc_InitializeSubtractionPool(*f.synth, 0, 1, f.sine.data()), -2);
}

// The block values of one tone by the rule, in double precision, folded at the lowest coefficient.
std::vector<double> modelBlock(int cs, int bin, int g, int level, int phase, int i) {
    const int u = bin >> (g + 1), r = (bin % (2 << g)) * (16 >> g);
    const int step = 256 - 4 * (32 * (u % 2) + r);
    const int offsets[8] = {-32, 96, -96, 32, 96, -32, 32, -96};
    int phi = 128 - 32 * phase - (((2 << g) - 1) * step) % 256 + offsets[2 * (u % 4) + bin % 2];
    phi = ((phi + i * step) % 256 + 256) % 256;
    const int index = cs + level - 2;
    const double amplitude = index < 0 ? 0.0 : lbr_xLawToLinear[index % 64];
    const double a = amplitude * std::pow(std::sin(std::numbers::pi * (i + 1) / (4 << g)), 2);
    const double c = a * std::cos(2 * std::numbers::pi * phi / 256),
                 s = a * std::cos(2 * std::numbers::pi * (phi + 64) / 256);
    const double pattern[11] = {-s, c, s, -c, -s, c, s, -c, -s, c, s};
    std::vector<double> block(static_cast<size_t>(32 << cs), 0.0);
    for (int j = 0; j < 11; ++j) {
        int k = u - 5 + j;
        if (k < 0) {
            if (u == 0) continue;
            k = -1 - k;
        }
        if (k < static_cast<int>(block.size()))
            block[static_cast<size_t>(k)] += pattern[j] * lbr_SynthCoefficientsMDCT[r][j];
    }
    return block;
}

TEST(LbrEncSynthesis, SpreadingFollowsTheRule) {
    struct Case {
        int frameClass, shift, position, bin, group, level, phase;
    } cases[] = {
        {0, 0, 0, 2, 0, 30, 3},      // u = 1: four contributions folded
        {0, 0, 64, 1, 0, 30, 5},     // u = 0: the five below 0 left out
        {2, 0, 512, 77, 1, 41, 7},   // r = 8 * (77 mod 4) / ... fractional row
        {3, 1, 1024, 600, 2, 20, 0}, // cs = 2
        {1, 0, 0, 1000, 4, 50, 6},   // group 4: 63 blocks
        {0, 0, 0, 60, 3, 25, 1},     // u + 5 beyond the 32 coefficients
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        Fixture f(c.frameClass, c.shift);
        const int cs = c.frameClass - c.shift;
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, c.position, c.bin, c.group, 2, c.level, c.phase), 0);
        const int b0 = c.position / (32 << c.frameClass), blocks = (4 << c.group) - 1;
        for (int b = 0; b < kLbrEncSynthBlocks; ++b) {
            const bool inside = b >= b0 && b < b0 + blocks;
            EXPECT_EQ(f.synth->synthFlag[2][b], inside ? 1 : 0) << b;
            EXPECT_EQ(f.synth->synthFlag[1][b], 0);
            std::vector<double> expected(static_cast<size_t>(32 << cs), 0.0);
            if (inside) expected = modelBlock(cs, c.bin, c.group, c.level, c.phase, b - b0);
            for (int k = 0; k < (32 << cs); ++k)
                EXPECT_NEAR(f.synth->synthPool[2][b][k], expected[static_cast<size_t>(k)],
                            2e-6 * std::max(1.0, std::fabs(expected[static_cast<size_t>(k)])))
                    << b << " " << k;
        }
    }
}

TEST(LbrEncSynthesis, LowestTonesTouchOnlyTheFirstSixCoefficients) {
    Fixture f(1, 0);
    ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, 0, 3, 1, 0, 40, 2), 0); // group 1, bin 3 < 4: u = 0
    float touched = 0.0f;
    for (int b = 0; b < 7; ++b) {
        for (int k = 0; k <= 5; ++k)
            touched += std::fabs(f.synth->synthPool[0][b][k]);
        for (int k = 6; k < 64; ++k)
            EXPECT_EQ(f.synth->synthPool[0][b][k], 0.0f);
    }
    EXPECT_GT(touched, 0.0f);
}

TEST(LbrEncSynthesis, InvertedPhaseCancelsAndLevelZeroIsSilent) {
    Fixture f(2, 1);
    for (int p = 0; p < 8; ++p) {
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, 256, 45, 2, 1, 33, p), 0);
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, 256, 45, 2, 1, 33, (p + 4) % 8), 0);
    }
    for (int b = 0; b < kLbrEncSynthBlocks; ++b)
        for (int k = 0; k < 64; ++k)
            EXPECT_NEAR(f.synth->synthPool[1][b][k], 0.0f, 1e-6);
    Fixture z(0, 0);
    ASSERT_EQ(lbrenc_AddToTonalMDCT(*z.synth, 0, 40, 0, 0, 0, 3), 0); // index 0 + 0 - 2 < 0
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(z.synth->synthFlag[0][b], 1);
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ(z.synth->synthPool[0][b][k], 0.0f);
    }
    EXPECT_EQ(lbrenc_AddToTonalMDCT(*z.synth, 0, 40, 5, 0, 10, 3), -2);
    EXPECT_EQ(lbrenc_AddToTonalMDCT(*z.synth, 0, 40, 0, 8, 10, 3), -2);
    EXPECT_EQ(lbrenc_AddToTonalMDCT(*z.synth, 34 * 32, 40, 4, 0, 10, 3), -2); // 34 + 63 blocks > 96
}

// A group-4 tone through the subtraction: near the envelope's peak the buffer holds a sinusoid at
// bin / n cycles per sample (n = 2^(class + 11 - shift)) of amplitude close to its level's; adding
// the inverted tone clears the buffer again.
TEST(LbrEncSynthesis, SubtractionOverlapAddsASinusoid) {
    struct Case {
        int frameClass, shift;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameClass);
        Fixture f(c.frameClass, c.shift);
        const int cs = c.frameClass - c.shift;
        const int n = 1 << (c.frameClass + 11 - c.shift);
        const int bin = n / 2 * 3 / 10 + 3, level = 40;
        std::vector<float> buffer(static_cast<size_t>(8 * n), 0.0f);
        float* channels[1] = {buffer.data()};
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, 0, bin, 4, 0, level, 2), 0);
        ASSERT_EQ(
            lbrenc_SubtractTonalFromSampleBuffer(*f.synth, channels, 1, static_cast<int32_t>(buffer.size())),
            0);
        for (int b = 0; b < kLbrEncSynthBlocks; ++b)
            EXPECT_EQ(f.synth->synthFlag[0][b], 0);
        // Peak of the envelope: block 31, whose centre is at ((31 * 32 + 704) << class >> shift) + 32 << cs.
        const int centre = (((31 * 32 + 704) << c.frameClass) >> c.shift) + (32 << cs);
        const int half = 16 << cs;
        const double w = 2 * std::numbers::pi * bin / n;
        double cc = 0, ss = 0, cs2 = 0, xc = 0, xs = 0, energy = 0;
        for (int i = centre - half; i < centre + half; ++i) {
            const double x = buffer[static_cast<size_t>(i)];
            cc += std::cos(w * i) * std::cos(w * i);
            ss += std::sin(w * i) * std::sin(w * i);
            cs2 += std::cos(w * i) * std::sin(w * i);
            xc += x * std::cos(w * i);
            xs += x * std::sin(w * i);
            energy += x * x;
        }
        const double det = cc * ss - cs2 * cs2;
        const double alpha = (xc * ss - xs * cs2) / det, beta = (xs * cc - xc * cs2) / det;
        const double fitted = alpha * xc + beta * xs; // energy the sinusoid explains
        EXPECT_GT(fitted, 0.999 * energy);
        EXPECT_NEAR(std::hypot(alpha, beta) / lbr_xLawToLinear[level], 1.0, 0.05);
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*f.synth, 0, bin, 4, 0, level, 6), 0);
        ASSERT_EQ(
            lbrenc_SubtractTonalFromSampleBuffer(*f.synth, channels, 1, static_cast<int32_t>(buffer.size())),
            0);
        for (float v : buffer)
            EXPECT_NEAR(v, 0.0f, 1e-6 * lbr_xLawToLinear[level]); // rounding of the level
    }
}

// The subtraction's transforms and overlap-add run wider where the processor has the 256-bit
// forms: two channels' buffers after random tones of every group equal, bit for bit, those the
// same tones leave with the vector forms forbidden. The channels end inside a block, so its
// overlap-add is cut short at a count that is no multiple of the register width.
TEST(LbrEncSynthesis, SubtractionEqualsTheNarrowFormsBitForBit) {
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    struct Case {
        int frameClass, shift;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameClass);
        const int n = 1 << (c.frameClass + 11 - c.shift);
        // Each channel ends 37 samples into block 90's overlap-add.
        const int32_t length = (((90 * 32 + 704) << c.frameClass) >> c.shift) + 37;
        std::vector<float> buffers[2];
        for (int form = 0; form < 2; ++form) {
            SetVectorFormsAllowed(form == 1);
            Fixture f(c.frameClass, c.shift);
            std::mt19937 rng(77 + c.frameClass);
            std::vector<float>& buffer = buffers[form];
            buffer.assign(static_cast<size_t>(2 * length), 0.0f);
            for (size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = i % 9 == 4 ? -0.0f : std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            float* channels[2] = {buffer.data(), buffer.data() + length};
            for (int tone = 0; tone < 40; ++tone) {
                const int group = static_cast<int>(rng() % 5);
                const int blocks = (4 << group) - 1;
                const int b0 =
                    static_cast<int>(rng() % static_cast<unsigned>(kLbrEncSynthBlocks - blocks + 1));
                const int bin = static_cast<int>(rng() % static_cast<unsigned>(n / 2));
                ASSERT_EQ(lbrenc_AddToTonalMDCT(
                              *f.synth, b0 * (32 << c.frameClass), bin, group, static_cast<int>(rng() % 2),
                              20 + static_cast<int>(rng() % 40), static_cast<int>(rng() % 8)),
                          0);
            }
            ASSERT_EQ(lbrenc_SubtractTonalFromSampleBuffer(*f.synth, channels, 2, length), 0);
        }
        for (size_t i = 0; i < buffers[0].size(); ++i) {
            ASSERT_EQ(std::signbit(buffers[1][i]), std::signbit(buffers[0][i])) << "sample " << i;
            ASSERT_EQ(buffers[1][i], buffers[0][i]) << "sample " << i;
        }
    }
}

} // namespace
