// The eight-block fixed and float syntheses from side-by-side transform outputs against the
// plain block-by-block synthesis: identical samples, history, partial sums and ring index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"
#include "streamformat/CpuFeatures.h"

namespace {

struct SynthState {
    std::vector<int> history = std::vector<int>(512);
    std::vector<int> partial = std::vector<int>(32);
    int index = 0;
};

struct FloatSynthState {
    std::vector<float> history = std::vector<float>(512);
    std::vector<float> partial = std::vector<float>(32);
    int index = 0;
};

// Same bits (not only equal values: -0 and +0 differ).
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

TEST(FixedSynthesisLanes8, EightBlocksAreEightPlainBlocks) {
    int w[512], window[1024];
    BuildFixedPrototype(kQmfPrototypeP0, 512, kQmf32FixedScale, w);
    BuildFixedSynthesisWindow(w, 512, 32, window);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> full(-0x800000, 0x7FFFFF);
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseVectorForms() ? "vector form" : "portable form");
        SynthState lanes;
        SynthState plain;
        for (int i = 0; i < 512; ++i)
            lanes.history[i] = plain.history[i] = full(rng);
        for (int i = 0; i < 32; ++i)
            lanes.partial[i] = plain.partial[i] = full(rng);
        // Five groups: the ring of sixteen blocks wraps, and every index phase is met.
        for (int group = 0; group < 5; ++group) {
            std::vector<int> t(8 * 32);
            for (int& v : t)
                v = full(rng);
            // Extremes whose sums and differences need the 24-bit clamps: in block 1 band 0
            // pairs with band 31 at the top of the range, in block 6 band 5 opposes band 26.
            t[8 * 0 + 1] = t[8 * 31 + 1] = 0x7FFFFF;
            t[8 * 2 + 1] = t[8 * 29 + 1] = -0x800000;
            t[8 * 5 + 6] = 0x7FFFFF;
            t[8 * 26 + 6] = -0x800000;
            std::vector<int> got(8 * 32);
            SynthesizeFixedBlocks32Lanes8(t.data(), lanes.history.data(), lanes.partial.data(), lanes.index,
                                          window, got.data());
            // The plain form: each block's outputs gathered, one block at a time, portable code.
            SetVectorFormsAllowed(false);
            std::vector<int> want(8 * 32);
            for (int j = 0; j < 8; ++j) {
                int y[32];
                for (int k = 0; k < 32; ++k)
                    y[k] = t[8 * k + j];
                SynthesizeFixedBlock(32, y, plain.history.data(), plain.partial.data(), plain.index, window,
                                     0, 24, want.data() + 32 * j);
            }
            SetVectorFormsAllowed(vector);
            ASSERT_EQ(got, want) << "group " << group;
            ASSERT_EQ(lanes.history, plain.history) << "group " << group;
            ASSERT_EQ(lanes.partial, plain.partial) << "group " << group;
            ASSERT_EQ(lanes.index, plain.index) << "group " << group;
        }
        // Five groups of eight 32-entry blocks step the index back 40 blocks around the ring.
        EXPECT_EQ(lanes.index, (0 - 40 * 32) & 511);
    }
    SetVectorFormsAllowed(true);
}

namespace {

// W float blocks side by side (entry k of block j at t[W k + j]) through `lanesForm` against W
// plain blocks, in the portable form, the 256-bit form and the 512-bit one (each where the
// processor has it).
void ExpectFloatBlocksArePlainBlocks(int W, decltype(&SynthesizeFloatBlocks32Lanes8) lanesForm,
                                     unsigned seed) {
    float window[1024];
    BuildFloatSynthesisWindow32(kQmfPrototypeP0, window);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 4e4);
    for (int form = 0; form < 3; ++form) {
        const bool vector = form > 0;
        SetVectorFormsAllowed(vector);
        SetAvx512FormsAllowed(form == 2);
        SCOPED_TRACE(UseAvx512Forms() ? "512-bit form" : UseVectorForms() ? "256-bit form" : "portable form");
        FloatSynthState lanes;
        FloatSynthState plain;
        for (int i = 0; i < 512; ++i)
            lanes.history[i] = plain.history[i] = static_cast<float>(g(rng));
        for (int i = 0; i < 32; ++i)
            lanes.partial[i] = plain.partial[i] = static_cast<float>(g(rng));
        // Five groups: the ring of sixteen blocks wraps, and every index phase is met.
        for (int group = 0; group < 5; ++group) {
            std::vector<float> t(size_t(W) * 32);
            for (float& v : t)
                v = static_cast<float>(g(rng));
            // Block 2 quiet (outputs near zero, where the rounding of halves shows); block 5 loud,
            // its outputs beyond both limits; in block 7 band 3 cancels band 28 to -0.
            for (int k = 0; k < 32; ++k) {
                t[size_t(W * k + 2)] = static_cast<float>(std::ldexp(g(rng), -14));
                t[size_t(W * k + 5)] = k % 2 == 0 ? 3e7f : -3e7f;
            }
            t[size_t(W * 3 + 7)] = -0.0f;
            t[size_t(W * 28 + 7)] = 0.0f;
            std::vector<int> got(size_t(W) * 32);
            lanesForm(t.data(), lanes.history.data(), lanes.partial.data(), lanes.index, window, got.data());
            // The plain form: each block's outputs gathered, one block at a time, portable code.
            SetVectorFormsAllowed(false);
            std::vector<int> want(size_t(W) * 32);
            for (int j = 0; j < W; ++j) {
                float y[32];
                for (int k = 0; k < 32; ++k)
                    y[k] = t[size_t(W * k + j)];
                SynthesizeFloatBlock(32, y, plain.history.data(), plain.partial.data(), plain.index, window,
                                     want.data() + 32 * j);
            }
            SetVectorFormsAllowed(vector);
            ASSERT_EQ(got, want) << "group " << group;
            ASSERT_TRUE(SameBits(lanes.history, plain.history)) << "group " << group;
            ASSERT_TRUE(SameBits(lanes.partial, plain.partial)) << "group " << group;
            ASSERT_EQ(lanes.index, plain.index) << "group " << group;
        }
        // Five groups of W 32-entry blocks step the index back 5 W blocks around the ring.
        EXPECT_EQ(lanes.index, (0 - 5 * W * 32) & 511);
    }
    SetVectorFormsAllowed(true);
    SetAvx512FormsAllowed(true);
}

} // namespace

TEST(FloatSynthesisLanes8, EightBlocksAreEightPlainBlocks) {
    ExpectFloatBlocksArePlainBlocks(8, SynthesizeFloatBlocks32Lanes8, 78);
}

TEST(FloatSynthesisLanes16, SixteenBlocksAreSixteenPlainBlocks) {
    ExpectFloatBlocksArePlainBlocks(16, SynthesizeFloatBlocks32Lanes16, 79);
}
