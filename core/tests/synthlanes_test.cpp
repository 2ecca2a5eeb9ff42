// The eight-block fixed synthesis from side-by-side transform outputs against the plain
// block-by-block synthesis: identical samples, history, partial sums and ring index.
#include <gtest/gtest.h>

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
