// The per-sub-frame stages over the instance: wave channels, and the synthesis of every coded
// channel with its tonal waves against the stages run by hand.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "lbr/internal/LbrDecSubFrame.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

TEST(LbrDecSubFrame, WaveChannelsAndLayout) {
    const struct {
        uint16_t channels;
        uint32_t options;
        int waveChannelOf0, waveChannels;
    } cases[] = {
        {2, 0, 0, 2},
        {6, kLbrDecOptLfe, 0, 5},
        {4, kLbrDecOptEmbeddedPair, 2, 6}, // the pair's waves come first
        {6, kLbrDecOptEmbeddedPair | kLbrDecOptLfe, 2, 7},
        // Only the pair decoded: its own wave channels, but every wave is read with all the
        // stream's main channels.
        {6, kLbrDecOptEmbeddedPair | kLbrDecOptStereoOnly, 0, 8},
        {6, kLbrDecOptEmbeddedPair | kLbrDecOptStereoOnly | kLbrDecOptLfe, 0, 7},
        {1, kLbrDecOptLfe, 0, 0}, // no coded channel at all
    };
    for (const auto& c : cases) {
        Instance d = initialized(params(c.channels, 48000, c.channels * 32000u, c.options));
        EXPECT_EQ(lbrdec_WaveChannel(*d, 0), c.waveChannelOf0) << c.channels << " " << c.options;
        EXPECT_EQ(lbrdec_ToneLayout(*d).channels, c.waveChannels) << c.channels << " " << c.options;
        EXPECT_EQ(lbrdec_ToneLayout(*d).frameClass, 2);
    }
}

void fillResidual(LbrDecInstance& d, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int c = 0; c < kLbrDecMaxChannels; ++c)
        for (int sb = 0; sb < kLbrDecMaxSubbands; ++sb)
            for (int i = 0; i < 8; ++i)
                d.residual[c][sb][i] = value(random);
}

TEST(LbrDecSubFrame, SynthesisOfEveryCodedChannelWithItsWaves) {
    // 5.1 with the embedded pair coded: coded channel 1 reads wave channel 3.
    for (uint32_t output : {48000u, 96000u}) {
        LbrDecParams p = params(6, 48000, 6 * 32000, kLbrDecOptLfe | kLbrDecOptEmbeddedPair);
        ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, output), 0);
        Instance d = initialized(p);
        Instance byHand = initialized(p);
        for (LbrDecInstance* x : {d.get(), byHand.get()}) {
            fillResidual(*x, 5);
            LbrDecWave w;
            w.bin = 33;
            w.frac = 9;
            w.rot = 17;
            w.amp[3] = 40;
            x->tonal.store[0] = w;
            x->tonal.count = 1;
            x->tonal.start[4 * kLbrDecToneSlots + 6] = 0; // group 4, position 6: sounds on sub-frame 0
            x->tonal.end[4 * kLbrDecToneSlots + 6] = 1;
        }
        ASSERT_EQ(lbrdec_SynthResidual(*d), 0);
        const int mr = d->lines;
        std::vector<float> out(mr);
        for (int ch = 0; ch < byHand->codedCh; ++ch) {
            for (int half : {0, 4}) {
                lbrdec_FilterBankSpectrum(byHand->bank, ch, &byHand->residual[ch][0][0], half,
                                          byHand->subbands, byHand->ratio);
                if (ch == 1)
                    lbrdec_AddTonalWavesToMDCT(byHand->tonal, 3, byHand->bank.spectrum, 0, half / 4, 2);
                ASSERT_EQ(lbrdec_FilterBankSynthesize(byHand->bank, byHand->fft, ch, out.data(),
                                                      byHand->subbands, byHand->ratio),
                          0);
                for (int i = 0; i < mr; ++i)
                    ASSERT_EQ(d->samples[ch][(half ? mr : 0) + i], out[i]) << ch << " " << half << " " << i;
            }
        }
        // The wave advanced its phase twice (once per half); channels beyond the coded ones untouched.
        EXPECT_EQ(d->tonal.store[0].phase[3], 34);
        for (int i = 0; i < 2 * mr; ++i)
            ASSERT_EQ(d->samples[d->codedCh][i], 0.0f);
    }
}

TEST(LbrDecSubFrame, WithoutWavesTheToneLeavesNoTrace) {
    Instance a = initialized(params(2, 48000, 64000));
    Instance b = initialized(params(2, 48000, 64000));
    fillResidual(*a, 9);
    fillResidual(*b, 9);
    LbrDecWave w;
    w.bin = 10;
    w.amp[1] = 45;
    b->tonal.store[0] = w;
    b->tonal.count = 1;
    b->tonal.start[4 * kLbrDecToneSlots + 6] = 0;
    b->tonal.end[4 * kLbrDecToneSlots + 6] = 1;
    ASSERT_EQ(lbrdec_SynthResidual(*a), 0);
    ASSERT_EQ(lbrdec_SynthResidual(*b), 0);
    double difference0 = 0, difference1 = 0;
    for (int i = 0; i < 256; ++i) {
        difference0 += std::fabs(a->samples[0][i] - b->samples[0][i]);
        difference1 += std::fabs(a->samples[1][i] - b->samples[1][i]);
    }
    EXPECT_EQ(difference0, 0.0); // the wave is silent on channel 0
    EXPECT_GT(difference1, 1e-3);
    EXPECT_EQ(lbrdec_FilterBank128(*a, 10, 0), -6);
    EXPECT_EQ(lbrdec_FilterBank128(*a, 0, 2), -6);
}

} // namespace
