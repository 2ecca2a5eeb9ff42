// Subband analysis of the core encoder: set-up values, power and scales by hand, transient
// detection, the prediction decision (gain test, band limit, branch-point hold-off, a residual
// recomputed here from the integer predictor codebook), the Levinson recursion and the
// history, clearing and residual-power helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/internal/EncSubbandAnalysis.h"
#include "core/internal/VQ.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Two channels of 32 bands; nSSC and subframes chosen per test; transient factor 2.0; scale
// indices start at 7 so that a reset shows.
struct Frame : enctest::CoreStore {
    Frame(int nssc, int subframes) : CoreStore(subframes, 2, 32, nssc) {
        std::fill(scaleIndex.begin(), scaleIndex.end(), 7);
        for (int c = 0; c < 2; ++c)
            CPrmCh_Thresholds(2.0f, threshold.data() + 32 * c);
    }
};

// A plain residual of channel 0's band k (one subframe of 32 samples after a zero history)
// under "LPC_VQB" vector pvq taken from the integer codebook: its mean square, or its largest
// magnitude.
double PlainResidual(Frame& fr, int k, int pvq, bool peak) {
    float coef[4];
    for (int i = 0; i < 4; ++i)
        coef[i] = float(double(kLPC_QBCodebook[4 * pvq + i]) / 8192.0);
    std::vector<double> x(36, 0.0);
    for (int n = 0; n < 32; ++n)
        x[4 + n] = fr.In(0, k, n);
    double energy = 0.0;
    double largest = 0.0;
    for (int n = 4; n < 36; ++n) {
        double p = 0.0;
        for (int i = 1; i <= 4; ++i)
            p += double(coef[i - 1]) * x[n - i];
        const double r = std::floor(p + 0.5) - x[n];
        energy += r * r;
        largest = std::max(largest, std::fabs(r));
    }
    return peak ? largest : energy / 32;
}

TEST(EncAnalysis, SetUpValues) {
    float t[32];
    CPrmCh_Thresholds(2.0f, t);
    EXPECT_FLOAT_EQ(t[0], 8.0f);
    EXPECT_FLOAT_EQ(t[10], 12.22f);
    EXPECT_FLOAT_EQ(t[19], 16.0f);
    EXPECT_FLOAT_EQ(t[20], 1998.0f);
    CPrmCh_Thresholds(0.0f, t);
    EXPECT_EQ(t[5], 1.0e30f);
    struct Weights {
        int rate, flat;
    } weights[] = {{48000, 20}, {44100, 21}, {32000, 30}, {96000, 20}, {88200, 21}};
    for (const Weights& w : weights) {
        float v[64];
        CPrmCh_ShapingWeights(w.rate, v);
        EXPECT_EQ(v[w.flat - 1], 1.0f) << w.rate;
        EXPECT_FLOAT_EQ(v[w.flat], 0.63f) << w.rate;
        EXPECT_FLOAT_EQ(v[w.flat + 1], 0.63f * 0.63f) << w.rate;
        EXPECT_NEAR(v[33], std::pow(0.63, 32 - w.flat) * 0.75 * 0.75, 1e-6) << w.rate;
    }
    struct Limits {
        int rate, core, x96, layout, wantCore, wantTop;
    } limits[] = {
        {96000, 20250, 24000, 0, 27, 32},
        {96000, 20250, 48000, 8, 32, 64},
        {88200, 18605, 22500, 0, 27, 32}, // 18605 / 689.0625 = 27.0004, 22500 / 689.0625 = 32.65
        {48000, 20250, 24000, 0, 27, 64},
    };
    for (const Limits& l : limits) {
        int core = 0;
        int top = 0;
        CPrmCh_BandLimits(l.rate, l.core, l.x96, l.layout, core, top);
        EXPECT_EQ(core, l.wantCore) << l.rate;
        EXPECT_EQ(top, l.wantTop) << l.rate;
    }
}

TEST(EncAnalysis, SigmaMeasuresPowerAndScalePerSubframe) {
    Frame fr(2, 2);
    // Channel 1 band 3: subframe 0 holds 2, 2, ... then -4 ...; subframe 1 holds 1 then 3.
    for (int n = 0; n < 8; ++n) {
        fr.In(1, 3, n) = 2.0f;
        fr.In(1, 3, 8 + n) = -4.0f;
        fr.In(1, 3, 16 + n) = 1.0f;
        fr.In(1, 3, 24 + n) = 3.0f;
    }
    const float total = CPrmCh_Sigma(fr.f, 32, 0, 1);
    EXPECT_FLOAT_EQ(total, 10.0f + 5.0f);
    EXPECT_FLOAT_EQ(fr.power[fr.At(0, 1, 3)], 10.0f);
    EXPECT_FLOAT_EQ(fr.scales[2 * fr.At(0, 1, 3)], std::sqrt(10.0f));
    EXPECT_EQ(fr.scales[2 * fr.At(0, 1, 3) + 1], 0.0f);
    EXPECT_EQ(fr.scaleIndex[2 * fr.At(0, 1, 3)], 0);
    EXPECT_FLOAT_EQ(fr.energy[fr.At(0, 1, 3) * 2 + 1], 16.0f);
    EXPECT_FLOAT_EQ(fr.power[fr.At(1, 1, 3)], 5.0f);
    EXPECT_FLOAT_EQ(fr.subPower[0], 10.0f);
    EXPECT_FLOAT_EQ(fr.subPower[1], 5.0f);
    EXPECT_EQ(fr.power[fr.At(0, 0, 3)], 0.0f); // the other channel is untouched... and silent
}

TEST(EncAnalysis, PeakMeasures) {
    Frame fr(2, 1);
    // Subsubframe 0: largest magnitude 3; subsubframe 1: 7.
    const float ss0[8] = {2, -3, 1, 0, 0, 1, -1, 2};
    const float ss1[8] = {0, 0, -7, 5, 0, 0, 0, 0};
    double meanSquare = 0.0;
    for (int n = 0; n < 8; ++n) {
        fr.In(0, 4, n) = ss0[n];
        fr.In(0, 4, 8 + n) = ss1[n];
        meanSquare += (ss0[n] * ss0[n] + ss1[n] * ss1[n]) / 16.0;
    }
    EXPECT_FLOAT_EQ(CPrmCh_Sigma_MaxAbs(fr.f, 32, 0, 0), 7.0f);
    EXPECT_EQ(fr.energy[fr.At(0, 0, 4) * 2], 3.0f);
    EXPECT_EQ(fr.energy[fr.At(0, 0, 4) * 2 + 1], 7.0f);
    EXPECT_EQ(fr.power[fr.At(0, 0, 4)], 7.0f);
    EXPECT_EQ(fr.scales[2 * fr.At(0, 0, 4)], 7.0f);
    EXPECT_FLOAT_EQ(fr.subPower[0], float(meanSquare)); // the totals stay mean squares
    // Transients on peaks: 1, 2, 1 then 30 in a 4-subsubframe subframe.
    Frame tr(4, 1);
    const float peaks[4] = {1, 2, 1, 30};
    for (int j = 0; j < 4; ++j)
        tr.In(0, 0, 8 * j + 3) = -peaks[j];
    CPrmCh_Sigma_MaxAbs(tr.f, 32, 0, 0);
    TMode_MaxAbs(tr.f, 0, 32, 8);
    EXPECT_EQ(tr.tmode[0], 3);
    EXPECT_EQ(tr.scales[0], 2.0f);  // the largest peak before the transient
    EXPECT_EQ(tr.scales[1], 30.0f); // and from it on
    EXPECT_EQ(tr.power[0], 30.0f);
}

TEST(EncAnalysis, TransientsSplitTheScale) {
    struct Case {
        int nssc;
        std::vector<float> levels; // RMS of each subsubframe
        int tmode;
        float slot0, slot1;
    } cases[] = {
        {4, {1, 1, 1, 10}, 3, 1.0f, 10.0f}, // in the last subsubframe: slot 1 from it alone
        {4, {1, 1, 6, 6}, 2, 1.0f, 6.0f},
        {4, {1, 2, 2, 2}, 0, 0, 0}, // a rise of 4x in energy stays below 8x
        {3, {2, 9, 1}, 1, 2.0f, std::sqrt(41.0f)},
        {1, {1}, 0, 0, 0}, // one subsubframe: never
    };
    for (const Case& cs : cases) {
        Frame fr(cs.nssc, 1);
        for (int j = 0; j < cs.nssc; ++j)
            for (int n = 0; n < 8; ++n)
                fr.In(0, 0, 8 * j + n) = (n % 2 ? -1.0f : 1.0f) * cs.levels[j];
        CPrmCh_Sigma(fr.f, 32, 0, 0);
        const float power = fr.power[0];
        TMode(fr.f, 0, 32, 8);
        EXPECT_EQ(fr.tmode[0], cs.tmode) << cs.levels[cs.nssc - 1];
        if (cs.tmode == 0) {
            EXPECT_EQ(fr.power[0], power);
            continue;
        }
        EXPECT_FLOAT_EQ(fr.scales[0], cs.slot0);
        EXPECT_FLOAT_EQ(fr.scales[1], cs.slot1);
        float peak = 0.0f;
        for (float l : cs.levels)
            peak = std::max(peak, l * l);
        EXPECT_FLOAT_EQ(fr.power[0], peak);
    }
}

TEST(EncAnalysis, TransientBandsPerSubframeAreLimitedOverAllChannels) {
    Frame fr(4, 1);
    for (int c = 0; c < 2; ++c)
        for (int k : {2, 5})
            for (int n = 24; n < 32; ++n)
                fr.In(c, k, n) = 100.0f;
    for (int c = 0; c < 2; ++c)
        CPrmCh_Sigma(fr.f, 32, 0, c);
    fr.vqsub[1] = 5; // channel 1's band 5 is a VQ band
    TMode(fr.f, 0, 32, 2);
    EXPECT_EQ(fr.tmode[fr.At(0, 0, 2)], 3);
    EXPECT_EQ(fr.tmode[fr.At(0, 0, 5)], 3);
    EXPECT_EQ(fr.tmode[fr.At(0, 1, 2)], 0); // the limit of 2 is reached
    // Thresholds of factor 0 never report a transient.
    Frame off(4, 1);
    for (int n = 24; n < 32; ++n)
        off.In(0, 2, n) = 100.0f;
    CPrmCh_Thresholds(0.0f, off.threshold.data());
    CPrmCh_Sigma(off.f, 32, 0, 0);
    TMode(off.f, 0, 32, 8);
    EXPECT_EQ(off.tmode[off.At(0, 0, 2)], 0);
}

TEST(EncAnalysis, LevinsonRecursion) {
    // R = {2, 1, 0, 0, 0} worked by hand: k = 1/2, -1/3, 1/4, -1/5.
    const double r1[5] = {2, 1, 0, 0, 0};
    double a[5];
    ASSERT_TRUE(LevinsonDurbin4(r1, a));
    EXPECT_NEAR(a[1], 0.8, 1e-12);
    EXPECT_NEAR(a[2], -0.6, 1e-12);
    EXPECT_NEAR(a[3], 0.4, 1e-12);
    EXPECT_NEAR(a[4], -0.2, 1e-12);
    const double ones[5] = {1, 1, 1, 1, 1}; // |k| = 1 at once
    EXPECT_FALSE(LevinsonDurbin4(ones, a));
    const double zero[5] = {0, 0, 0, 0, 0}; // no energy
    EXPECT_FALSE(LevinsonDurbin4(zero, a));
    const double beyond[5] = {1, 0, 2, 0, 0}; // k2 = 2
    EXPECT_FALSE(LevinsonDurbin4(beyond, a));
}

class EncAdpcm : public ::testing::Test {
  protected:
    void SetUp() override { enctest::InitQuantRecord(io, 1024, 4); }
    // A slow sine of the given amplitude in band k of channel 0 (one subframe of 32 samples).
    static void Sine(Frame& fr, int k, double amplitude, double step, int frame) {
        for (int n = 0; n < 32; ++n)
            fr.In(0, k, n) = float(amplitude * std::sin(step * (32 * frame + n)));
    }
    struc_KTLEncSB_IO io;
};

TEST_F(EncAdpcm, PredictsOnlyPowerfulBandsWithGainUpToTheLimit) {
    Frame fr(4, 1);
    fr.f.nChannels = 1;
    Sine(fr, 0, 50.0, 0.1, 0);    // power 1250: never predicted
    Sine(fr, 1, 5000.0, 0.1, 0);  // predictable
    Sine(fr, 2, 5000.0, 0.13, 0); // predictable, above the limit of 1
    Sine(fr, 3, 5000.0, 0.1, 0);
    CPrmCh_Sigma(fr.f, 32, 0, 0);
    std::vector<float> powerBefore(fr.power);
    std::vector<float> scaleBefore(fr.scales);
    EncAdpcmState state;
    EncAdpcmSettings settings;
    settings.nLimit = 1;
    ADPCM(&io, fr.f, state, settings);
    EXPECT_EQ(fr.pmode[0], 0);
    EXPECT_EQ(fr.pmode[1], 1);
    EXPECT_EQ(fr.pmode[2], 0);
    EXPECT_EQ(fr.pmode[3], 0);
    EXPECT_EQ(fr.unpred[1], scaleBefore[2]);
    // The residual power recomputed from the integer codebook (Q13) and the input.
    EXPECT_FLOAT_EQ(fr.power[1], float(PlainResidual(fr, 1, fr.pvq[1], false)));
    EXPECT_LT(fr.power[1] * io.fPredGainThreshold, powerBefore[1]);
    EXPECT_FLOAT_EQ(fr.scales[2], std::sqrt(fr.power[1]));
    // With a limit of 3 the second sine is predicted too.
    Frame more(4, 1);
    more.f.nChannels = 1;
    Sine(more, 1, 5000.0, 0.1, 0);
    Sine(more, 2, 5000.0, 0.13, 0);
    Sine(more, 3, 5000.0, 0.1, 0);
    CPrmCh_Sigma(more.f, 32, 0, 0);
    more.tmode[3] = 1; // a transient band is not predicted
    settings.nLimit = 3;
    ADPCM(&io, more.f, state, settings);
    EXPECT_EQ(more.pmode[1], 1);
    EXPECT_EQ(more.pmode[2], 1);
    EXPECT_EQ(more.pmode[3], 0);
}

TEST_F(EncAdpcm, PeakMeasureOfTheResidual) {
    Frame fr(4, 1);
    fr.f.nChannels = 1;
    Sine(fr, 1, 20000.0, 0.1, 0);
    CPrmCh_Sigma_MaxAbs(fr.f, 32, 0, 0);
    EncAdpcmState state;
    EncAdpcmSettings settings;
    settings.nLimit = 1;
    settings.bPeak = true;
    ADPCM(&io, fr.f, state, settings);
    ASSERT_EQ(fr.pmode[1], 1);
    const float largest = float(PlainResidual(fr, 1, fr.pvq[1], true));
    EXPECT_FLOAT_EQ(fr.power[1], largest);
    EXPECT_FLOAT_EQ(fr.scales[2], largest);
}

TEST_F(EncAdpcm, BranchPointHoldsPredictionOffForFiveFrames) {
    EncAdpcmState state;
    EncAdpcmSettings settings;
    settings.nLimit = 4;
    std::vector<int> predicted;
    for (int frame = 0; frame < 8; ++frame) {
        Frame fr(4, 1);
        fr.f.nChannels = 1;
        Sine(fr, 1, 5000.0, 0.1, frame);
        CPrmCh_Sigma(fr.f, 32, 0, 0);
        fr.pmode[fr.At(0, 0, 1)] = 1; // left over: the held frames clear it
        settings.bBranchPoint = frame == 1;
        ADPCM(&io, fr.f, state, settings);
        predicted.push_back(fr.pmode[fr.At(0, 0, 1)]);
    }
    EXPECT_EQ(predicted, (std::vector<int>{1, 0, 0, 0, 0, 0, 1, 1}));
    // Metadata that disables prediction clears it for the frame only.
    Frame fr(4, 1);
    fr.f.nChannels = 1;
    Sine(fr, 1, 5000.0, 0.1, 0);
    CPrmCh_Sigma(fr.f, 32, 0, 0);
    settings.bBranchPoint = false;
    settings.bDisabled = true;
    ADPCM(&io, fr.f, state, settings);
    EXPECT_EQ(fr.pmode[fr.At(0, 0, 1)], 0);
    EXPECT_EQ(state.nHoldOff, 0);
}

TEST(EncAnalysis, HistoryClearingResidualAndEstimates) {
    Frame fr(2, 2); // 32 samples per band
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < 32; ++n) {
                fr.Rec(c, k, n) = 1000 * c + 10 * k + n;
                fr.In(c, k, n) = float(1000 * c + 10 * k + n) + 0.5f;
            }
    UpdateADPCMHistory(fr.f, 1, 2, 3);
    EXPECT_EQ(fr.history[(1 * 32 + 3) * 4 + 0], 1000 + 30 + 28);
    EXPECT_EQ(fr.history[(1 * 32 + 31) * 4 + 3], 1000 + 310 + 31);
    EXPECT_EQ(fr.history[(1 * 32 + 2) * 4 + 0], 0); // below the first band
    EXPECT_EQ(fr.history[(0 * 32 + 3) * 4 + 0], 0); // outside the channels
    ResetADPCMHistory(fr.f, 1, 2, 0);
    EXPECT_EQ(fr.history[(1 * 32 + 3) * 4 + 0], 0);
    fr.vqsub[0] = 4;
    CalcCoreBandResPower(fr.f, 0, 1, 1);
    EXPECT_FLOAT_EQ(fr.res[0], 3 * 32 * 0.25f); // bands 1..3, 32 samples, 0.5 each
    EXPECT_EQ(fr.res[1], -1.0f);
    fr.subs[1] = 30;
    EXPECT_EQ(CPrmCh_ClearUnusedBands(fr.f, 1), 2);
    EXPECT_EQ(fr.Rec(1, 29, 31), 1000 + 290 + 31);
    EXPECT_EQ(fr.Rec(1, 30, 0), 0);
    EXPECT_EQ(fr.recon[(1 * 32 + 31) * fr.nRow + 0], 0); // history slots too
    for (int k = 0; k < 32; ++k)
        fr.power[fr.At(1, 0, k)] = float(k);
    fr.subs[0] = 4;
    EXPECT_FLOAT_EQ(CPrmCh_EstimatePower(fr.f, 1, 0), 0 + 1 + 2 + 3);
    fr.subs[0] = 0;
    EXPECT_EQ(CPrmCh_EstimatePower(fr.f, 1, 0), 0.0f);
    float w[64];
    CPrmCh_ShapingWeights(48000, w);
    EXPECT_EQ(CPrmCh_ShapeSigma(fr.f, w, 32, 0, 0), 32);
    EXPECT_FLOAT_EQ(fr.power[fr.At(1, 0, 21)], 21.0f * 0.63f * 0.63f);
    EXPECT_FLOAT_EQ(fr.power[fr.At(1, 0, 19)], 19.0f);
}

} // namespace
