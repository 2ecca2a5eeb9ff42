// The encoder's sample-rate converters against direct double-precision convolutions of the same
// signals, the designed tables against the responses they were designed to, and the generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LBRENC_DownSample.h"
#include "lbr/internal/LBRENC_Resample.h"
#include "lbr/internal/LBRENC_ResampleTables.h"
#include "lbr/tests/GeneratorCheck.h"

namespace {

// A deterministic test signal: two sines and a small linear-congruential noise.
std::vector<float> testSignal(int n) {
    // Each sample depends on i and on the seed steps up to it, so repeated calls agree and a
    // shorter signal is the beginning of a longer one.
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t seed = 12345u;
    for (int i = 0; i < n; ++i) {
        // The unsigned product wraps modulo 2^32, which is well defined, so the sequence is the
        // same on every platform.
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves a 24-bit number; divided by 2^24 it lies in [0, 1), so
        // the noise lies in [-0.1, 0.1) and the whole signal stays within 0.9 of zero.
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.5 * std::sin(0.031 * i) + 0.3 * std::cos(1.9 * i + 0.4) + noise);
    }
    return x;
}

// Direct FIR over the whole signal, zero before its start: y[i] = sum h[k] x[i - k].
std::vector<double> directFir(const std::vector<float>& x, const float* h, int n) {
    // The sums are kept in double so that the reference's own rounding stays far below the 2e-6
    // tolerances it is used with. The result is as long as x: the filter's tail after the last
    // sample is not produced.
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        for (int k = 0; k < n && static_cast<size_t>(k) <= i; ++k)
            y[i] += static_cast<double>(h[k]) * x[i - k];
    return y;
}

// Magnitude response in dB at f cycles per sample.
double responseDb(const float* h, int n, double f) {
    // Evaluates the sum of h[k] e^(-2 pi i f k) directly at one frequency, so f = 0 gives the DC
    // gain and f = 0.5 is half the rate. A perfect null gives minus infinity, which still passes
    // the stop-band comparisons.
    double re = 0.0, im = 0.0;
    for (int k = 0; k < n; ++k) {
        re += h[k] * std::cos(2.0 * std::numbers::pi * f * k);
        im -= h[k] * std::sin(2.0 * std::numbers::pi * f * k);
    }
    return 20.0 * std::log10(std::hypot(re, im));
}

// The sum of the taps is the filter's gain for a constant signal.
double sum(const float* h, int n) {
    double s = 0.0;
    for (int k = 0; k < n; ++k)
        s += h[k];
    return s;
}

TEST(LbrEncResampleTables, GeneratorReproducesTheCommittedTables) {
    expectGeneratorReproduces("lbr/tables/make_resample_tables.py", "lbr/LBRENC_ResampleTables.cpp");
}

// One designed low-pass and the limits its response is held to. Frequencies are in cycles per
// sample at the rate the filter runs at, the input rate. The stop edges sit at or just above half
// the output rate: 0.25 for 1/2, 0.17 for 1/3 (1/6 = 0.1667) and 0.335 for 2/3 (1/3 = 0.3333).
struct LowpassCase {
    const char* name;
    const float* h;
    int n;
    // The middle tap, number n / 2 of an odd length: 154 of 309 or 308 of 617.
    float centre;
    double flatTo, minus3, stopFrom;
};

TEST(LbrEncResampleTables, LowpassesMeetTheirResponses) {
    const LowpassCase cases[] = {
        {"1/2", LBRENC_Resample_Lowpass_Filter_1_2, 309, 0.479166657f, 0.230, 0.240, 0.25},
        {"1/3", LBRENC_RESAMPLE_LOWPASS_FILTER_1_3, 617, 0.322916657f, 0.155, 0.165, 0.17},
        {"2/3", LBRENC_Resample_Lowpass_Filter_2_3, 309, 0.645833313f, 0.315, 0.325, 0.335},
    };
    for (const LowpassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact equality, not a tolerance: mirrored taps must be the same float, which gives the
        // filter linear phase and a delay of (n - 1) / 2 samples.
        for (int k = 0; k < c.n; ++k)
            EXPECT_EQ(c.h[k], c.h[c.n - 1 - k]);
        EXPECT_EQ(c.h[c.n / 2], c.centre);
        // Unit gain at DC, so converting the rate leaves the level of the signal alone.
        EXPECT_NEAR(sum(c.h, c.n), 1.0, 1e-5);
        for (double f = 0.0; f <= c.flatTo; f += 0.001)
            EXPECT_GT(responseDb(c.h, c.n, f), -0.1) << f;
        // The -3 dB point lies a little below the rounded figure (by at most 0.005).
        EXPECT_LT(responseDb(c.h, c.n, c.minus3), -3.0);
        // Together with the check before it, this brackets the crossing: for the 1/2 table it must
        // lie between 0.235 and 0.240.
        EXPECT_GT(responseDb(c.h, c.n, c.minus3 - 0.005), -3.0);
        // Stop band: below -99 dB from the edge to half the rate (the 1/2 table reaches -99.6 at its edge).
        for (double f = c.stopFrom; f <= 0.5; f += 0.0005)
            EXPECT_LT(responseDb(c.h, c.n, f), -99.0) << f;
    }
}

// Interpolation by two puts a zero between inputs, so the taps must sum to 2 to keep the level. In
// a half-band filter the taps an even distance from the centre vanish, so one of the two output
// branches only passes a delayed input through and the other does the interpolating.
TEST(LbrEncResampleTables, HalfBandInterpolator) {
    const float* h = LBRENC_Resample_Filter_2_3;
    EXPECT_EQ(h[32], 1.0f);
    EXPECT_EQ(h[31], 0.633677185f);
    for (int k = 0; k < 65; ++k) {
        EXPECT_EQ(h[k], h[64 - k]);
        // These taps are held to be negligible, not exactly zero. The centre, k = 32, is excluded
        // because it is the 1.0 that passes the input through.
        if (k != 32 && (k - 32) % 2 == 0) {
            EXPECT_LT(std::fabs(h[k]), 1e-16);
        }
    }
    EXPECT_NEAR(sum(h, 65), 2.0, 1e-3);
    // At the doubled rate: -3 dB near 0.245, below -52 dB from 0.29.
    EXPECT_NEAR(responseDb(h, 65, 0.0), 20.0 * std::log10(2.0), 0.01);
    // The level is taken relative to DC, where the gain is about 6 dB, and half a dB of slack is
    // given: the response must be at least 2.5 dB down at 0.247.
    EXPECT_LT(responseDb(h, 65, 0.247) - responseDb(h, 65, 0.0), -3.0 + 0.5);
    for (double f = 0.29; f <= 0.5; f += 0.0005)
        EXPECT_LT(responseDb(h, 65, f) - 20.0 * std::log10(2.0), -52.0) << f;
}

// The length of 34 is even, so there is no single centre tap: taps 16 and 17 are the equal middle
// pair. The interpolators' gains are near their factors, 2 and 4, because each output uses only
// every second or every fourth tap.
TEST(LbrEncResampleTables, ShortFiltersHoldTheListedValues) {
    struct Case {
        const float* h;
        float first, last; // taps 0 and 16 as listed
        double dcGain;
    } cases[] = {
        {lbrenc_DownSampleFIRFilter2, -0.00156895572f, 0.433335662f, 1.027753},
        {lbrenc_DownSampleFIRFilter4, -0.000153981367f, 0.205671936f, 1.0},
        {lbrenc_InterpolateFIRFilter2, 0.000519907568f, 0.937901795f, 2.000769},
        {lbrenc_InterpolateFIRFilter4, 0.000237114873f, 0.971853256f, 4.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.h[0], c.first);
        EXPECT_EQ(c.h[16], c.last);
        for (int k = 0; k < 34; ++k)
            EXPECT_EQ(c.h[k], c.h[33 - k]);
        EXPECT_NEAR(sum(c.h, 34), c.dcGain, 2e-6);
    }
}

// Mode 0 is stored as 5120, and neither form gives the slots a starting position. The other modes
// start each requested slot at 309 or 617, the lengths of the low-pass filters.
TEST(LbrEncResample, InitSetsModeAndHistoryPositions) {
    struct Case {
        int32_t mode, stored, position;
    } cases[] = {{0, 5120, 0}, {5120, 5120, 0}, {2048, 2048, 309}, {3072, 3072, 617}, {1024, 1024, 309}};
    for (const Case& c : cases) {
        auto state = std::make_unique<LbrEncResampler>();
        // Stale values are planted first so that what the initialisation resets can be told from
        // what was zero already. History row 7 lies outside the three slots asked for, so it shows
        // that the clearing does not depend on the slot count.
        state->resampleOffset = 1;
        state->resampleHist[7][5] = 3.0f;
        LBRENC_ResamplerInit(*state, c.mode, 3);
        EXPECT_EQ(state->resampleMode, c.stored);
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(state->resampleHistPos[s], c.position);
        EXPECT_EQ(state->resampleHistPos[3], 0);
        EXPECT_EQ(state->resampleHist[7][5], 0.0f);
        // With the stored mode 5120 the planted offset survives although the history is cleared;
        // the converting modes start the output grid at 0.
        EXPECT_EQ(state->resampleOffset, c.stored == 5120 ? 1 : 0);
    }
}

TEST(LbrEncResample, NoneLeavesTheBufferUntouched) {
    auto state = std::make_unique<LbrEncResampler>();
    LBRENC_ResamplerInit(*state, 0, 1);
    std::vector<float> x = testSignal(100), before = x;
    // The 7 is arbitrary: it would change if the call wrote to its in/out arguments in this mode.
    int32_t count = 100, maxOut = 7;
    EXPECT_EQ(LBRENC_ResampleFrame(*state, x.data(), state->resampleTail[0], count, maxOut,
                                   state->resampleHist[0], state->resampleHistPos[0], 1),
              0);
    EXPECT_EQ(x, before);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(maxOut, 7);
}

// The call works in place and its two counts change meaning. The first goes in as inputs and
// returns as outputs, 1024 to 512; the second goes in as a number of outputs and returns as the
// inputs they stand for, 512 to 1024. An even length leaves the grid offset at 0.
TEST(LbrEncResample, HalfOfAnEvenFrame) {
    auto state = std::make_unique<LbrEncResampler>();
    LBRENC_ResamplerInit(*state, kLbrEncResample_1_2, 1);
    const int L = 512;
    std::vector<float> x = testSignal(2 * L);
    const std::vector<double> y = directFir(x, LBRENC_Resample_Lowpass_Filter_1_2, 309);
    int32_t count = 2 * L, maxOut = L;
    ASSERT_EQ(LBRENC_ResampleFrame(*state, x.data(), state->resampleTail[0], count, maxOut,
                                   state->resampleHist[0], state->resampleHistPos[0], 1),
              0);
    EXPECT_EQ(count, L);
    EXPECT_EQ(maxOut, 2 * L);
    EXPECT_EQ(state->resampleOffset, 0);
    for (int j = 0; j < L; ++j)
        EXPECT_NEAR(x[static_cast<size_t>(j)], y[static_cast<size_t>(2 * j)], 2e-6) << j;
}

// Frames of uneven lengths through 1/2 and 1/3, two slots: the outputs joined equal every b-th
// sample of the direct low-pass of the whole signal, and the grid offset is carried.
TEST(LbrEncResample, DecimationAcrossUnevenFrames) {
    struct Case {
        int32_t mode;
        int b;
        const float* h;
        int n;
    } cases[] = {{kLbrEncResample_1_2, 2, LBRENC_Resample_Lowpass_Filter_1_2, 309},
                 {kLbrEncResample_1_3, 3, LBRENC_RESAMPLE_LOWPASS_FILTER_1_3, 617}};
    // The lengths cover frames shorter than the filters and a single sample that can fall between
    // two outputs. They add up to 3312, so 1/2 yields 1656 outputs and 1/3 yields 1104.
    const int frames[] = {1001, 998, 7, 1300, 5, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b);
        int total = 0;
        for (int f : frames)
            total += f;
        const std::vector<float> x0 = testSignal(total);
        std::vector<float> x1(x0.size());
        // The second slot gets different data, so a history shared or swapped between slots would
        // show in the comparison.
        for (size_t i = 0; i < x0.size(); ++i)
            x1[i] = -0.5f * x0[i];
        const std::vector<double> y0 = directFir(x0, c.h, c.n);
        auto state = std::make_unique<LbrEncResampler>();
        LBRENC_ResamplerInit(*state, c.mode, 2);
        std::vector<float> out0, out1;
        int start = 0;
        for (int f : frames) {
            std::vector<float> b0(x0.begin() + start, x0.begin() + start + f);
            std::vector<float> b1(x1.begin() + start, x1.begin() + start + f);
            // Read before either call, because both slots must use the same grid and the call
            // flagged as last moves it on.
            const int32_t offset = state->resampleOffset;
            // Counts the grid points offset, offset + b, ... below f. At 1/3 the first frame has
            // (1001 - 0 + 2) / 3 = 334 outputs and leaves offset 1; the second has (998 - 1 + 2) /
            // 3 = 333, at inputs 1 to 997. The final one-sample frame starts at offset 1 and has
            // none.
            const int32_t expected = (f - offset + c.b - 1) / c.b;
            int32_t n0 = f, m0 = 2, n1 = f, m1 = 2;
            LBRENC_ResampleFrame(*state, b0.data(), state->resampleTail[0], n0, m0, state->resampleHist[0],
                                 state->resampleHistPos[0], 0);
            EXPECT_EQ(state->resampleOffset, offset); // only the last slot moves the grid
            LBRENC_ResampleFrame(*state, b1.data(), state->resampleTail[1], n1, m1, state->resampleHist[1],
                                 state->resampleHistPos[1], 1);
            EXPECT_EQ(n0, expected);
            EXPECT_EQ(n1, expected);
            // Two outputs stand for two whole groups of b inputs.
            EXPECT_EQ(m0, expected >= 2 ? 2 * c.b : 0);
            // The next frame's first output falls where the grid continues: (offset - f) modulo b.
            EXPECT_EQ(state->resampleOffset, ((offset - f) % c.b + c.b) % c.b);
            out0.insert(out0.end(), b0.begin(), b0.begin() + n0);
            out1.insert(out1.end(), b1.begin(), b1.begin() + n1);
            start += f;
        }
        // The grid starts at input 0, so the joined count is the total divided by b, rounded up,
        // however the frames were cut.
        ASSERT_EQ(out0.size(), static_cast<size_t>((total + c.b - 1) / c.b));
        for (size_t j = 0; j < out0.size(); ++j) {
            EXPECT_NEAR(out0[j], y0[j * static_cast<size_t>(c.b)], 2e-6) << j;
            EXPECT_NEAR(out1[j], -0.5 * y0[j * static_cast<size_t>(c.b)], 2e-6) << j;
        }
    }
}

// The 2/3 path against a plain model: low-pass the whole signal, put 65 zeros before it, and walk
// the output grid 2, 1, 2, 1 ... inputs at a time from position 32, even outputs taking the even
// taps and odd outputs the odd taps.
TEST(LbrEncResample, TwoThirdsAcrossFrames) {
    // The first length is a multiple of 3 and so ends on a whole group of three inputs and two
    // outputs. The later ones, among them a frame of 2, stop inside a group, so phase and offset
    // must be carried.
    const int frames[] = {3000, 1001, 2, 998, 4096};
    int total = 0;
    for (int f : frames)
        total += f;
    const std::vector<float> x = testSignal(total);
    const std::vector<double> lp = directFir(x, LBRENC_Resample_Lowpass_Filter_2_3, 309);
    // The padding is the silent history before the signal. It also keeps the model in range: j
    // stays below 32 + total while work holds 65 + total values.
    std::vector<double> work(65, 0.0);
    work.insert(work.end(), lp.begin(), lp.end());
    const float* h = LBRENC_Resample_Filter_2_3;
    std::vector<double> model;
    // An even output reads work[j - 32] to work[j], an odd one work[j - 32] to work[j - 1]. By
    // symmetry they are centred on j - 16 and j - 16.5. Starting at j = 32 the centres are 16,
    // then 34 - 16.5 = 17.5, then 35 - 16 = 19: a steady 1.5 inputs per output, which is the 2/3
    // rate.
    for (int j = 32, i = 0; j < 32 + total; ++i) {
        const int m = i % 2;
        double s = 0.0;
        for (int u = m; u < 65; u += 2)
            s += work[static_cast<size_t>(j - 32 + (u - m) / 2)] * h[u];
        model.push_back(s);
        // Two outputs advance j by 3 in total, so 3000 inputs give exactly 2000 outputs.
        j += m == 0 ? 2 : 1;
    }

    auto state = std::make_unique<LbrEncResampler>();
    LBRENC_ResamplerInit(*state, kLbrEncResample_2_3, 1);
    std::vector<float> out;
    int start = 0;
    for (int f : frames) {
        std::vector<float> b(x.begin() + start, x.begin() + start + f);
        int32_t n = f, m = 2000;
        ASSERT_EQ(LBRENC_ResampleFrame(*state, b.data(), state->resampleTail[0], n, m, state->resampleHist[0],
                                       state->resampleHistPos[0], 1),
                  0);
        // Only this frame is checked for a clean end: it starts at phase 0 and holds exactly 1000
        // groups.
        if (start == 0) {
            EXPECT_EQ(n, 2000); // 3000 inputs, 2000 outputs: every input consumed
            EXPECT_EQ(m, 3000);
            EXPECT_EQ(state->resampleOffset, 0);
            EXPECT_EQ(state->resamplePhase, 0);
        }
        out.insert(out.end(), b.begin(), b.begin() + n);
        start += f;
    }
    // Compared before the samples, since a phase lost at a frame boundary could change the number
    // of outputs, and the loop below indexes both vectors alike.
    ASSERT_EQ(out.size(), model.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], model[i], 1e-5) << i;

    // A sine in the passband comes out at 1.5 times its frequency with its amplitude.
    double peak = 0.0;
    {
        auto s = std::make_unique<LbrEncResampler>();
        LBRENC_ResamplerInit(*s, kLbrEncResample_2_3, 1);
        // The sine has 0.1 cycles per input sample, well inside the 2/3 low-pass, which is flat to
        // 0.315. At the output that becomes 0.15 cycles per sample.
        std::vector<float> sine(6000);
        for (int i = 0; i < 6000; ++i)
            sine[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.2 * std::numbers::pi * i));
        int32_t n = 6000, m = 0;
        LBRENC_ResampleFrame(*s, sine.data(), s->resampleTail[0], n, m, s->resampleHist[0],
                             s->resampleHistPos[0], 1);
        // The first 1000 of the 4000 outputs are skipped because the filters are still filling
        // from silence there and could overshoot.
        for (int i = 1000; i < n; ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(sine[static_cast<size_t>(i)])));
    }
    EXPECT_NEAR(peak, 1.0, 0.01);
}

// One sample over the limit must be turned down before anything is written: the count and the
// first sample are as they were passed in.
TEST(LbrEncResample, TwoThirdsRefusesAnOversizedBlock) {
    auto state = std::make_unique<LbrEncResampler>();
    LBRENC_ResamplerInit(*state, kLbrEncResample_2_3, 1);
    std::vector<float> x(kLbrEncResampleMaxBlock + 1, 1.0f);
    int32_t n = kLbrEncResampleMaxBlock + 1, m = 0;
    EXPECT_EQ(LBRENC_ResampleFrame(*state, x.data(), state->resampleTail[0], n, m, state->resampleHist[0],
                                   state->resampleHistPos[0], 1),
              -9);
    EXPECT_EQ(n, kLbrEncResampleMaxBlock + 1);
    EXPECT_EQ(x[0], 1.0f);
}

// The expected gain is 1 in all three modes. For 2/3 that is the low-pass sum of 1 times an
// interpolator whose even and odd taps each sum to about 1. By the last output of a 3000-sample
// block the start-up from zero history has passed.
TEST(LbrEncResample, ConstantSettlesAtTheDcGain) {
    for (int32_t mode : {kLbrEncResample_1_2, kLbrEncResample_1_3, kLbrEncResample_2_3}) {
        auto state = std::make_unique<LbrEncResampler>();
        LBRENC_ResamplerInit(*state, mode, 1);
        std::vector<float> x(3000, 0.75f);
        int32_t n = 3000, m = 0;
        LBRENC_ResampleFrame(*state, x.data(), state->resampleTail[0], n, m, state->resampleHist[0],
                             state->resampleHistPos[0], 1);
        EXPECT_NEAR(x[static_cast<size_t>(n - 1)], 0.75, 1e-4) << mode;
    }
}

// 34-tap converters: several calls against the direct convolution of the whole signal.
struct FirCase {
    // The four converters share one signature, so the tests can run them from a table; decimate
    // selects both the expected output count and the reference formula. History and position are
    // passed by reference and carry the stream from one call to the next.
    const char* name;
    bool decimate;
    int factor;
    const float* h;
    int (*run)(const LbrEncChannelTable&, LbrEncChannelTable&, LbrEncFirHistory&, int32_t&);
};

const FirCase kFirCases[] = {
    {"down 2", true, 2, lbrenc_DownSampleFIRFilter2, lbrenc_DownSampleBy2FIR},
    {"down 4", true, 4, lbrenc_DownSampleFIRFilter4, lbrenc_DownSampleBy4FIR},
    {"up 2", false, 2, lbrenc_InterpolateFIRFilter2, lbrenc_InterpolateBy2FIR},
    {"up 4", false, 4, lbrenc_InterpolateFIRFilter4, lbrenc_InterpolateBy4FIR},
};

TEST(LbrEncFir, MatchesDirectConvolutionAcrossCalls) {
    // Every length is a multiple of 4, so each converter gets whole groups. Lengths 4 and 8 are
    // far below the 34 taps, so those calls depend mostly on samples kept from earlier ones.
    const int blocks[] = {64, 4, 200, 36, 8, 1000};
    for (const FirCase& c : kFirCases) {
        SCOPED_TRACE(c.name);
        int total = 0;
        for (int b : blocks)
            total += b;
        const int channels = 3;
        std::vector<std::vector<float>> x(channels);
        for (int ch = 0; ch < channels; ++ch) {
            x[static_cast<size_t>(ch)] = testSignal(total);
            // Each channel has its own scale, so histories mixed up between channels would not
            // match the reference.
            for (float& v : x[static_cast<size_t>(ch)])
                v *= static_cast<float>(ch + 1);
        }
        LbrEncFirHistory hist;
        // A value the initialisation has to overwrite; the start position is 33, one less than the
        // number of taps.
        int32_t pos = -5;
        EXPECT_EQ(lbrenc_DownsampleInit(hist, pos), 0);
        EXPECT_EQ(pos, 33);
        std::vector<std::vector<float>> out(channels);
        int start = 0;
        for (int b : blocks) {
            const int outputs = c.decimate ? b / c.factor : b * c.factor;
            // Filled with a value far outside the signal's range, so an output that is never
            // written fails the comparison.
            std::vector<std::vector<float>> o(channels,
                                              std::vector<float>(static_cast<size_t>(outputs), -99.0f));
            LbrEncChannelTable in, result;
            in.channels = channels;
            in.samples = b;
            for (int ch = 0; ch < channels; ++ch) {
                in.data[ch] = x[static_cast<size_t>(ch)].data() + start;
                result.data[ch] = o[static_cast<size_t>(ch)].data();
            }
            ASSERT_EQ(c.run(in, result, hist, pos), 0);
            // The caller provides just the output pointers; the converter fills in the channel and
            // sample counts.
            EXPECT_EQ(result.channels, channels);
            EXPECT_EQ(result.samples, outputs);
            for (int ch = 0; ch < channels; ++ch)
                out[static_cast<size_t>(ch)].insert(out[static_cast<size_t>(ch)].end(),
                                                    o[static_cast<size_t>(ch)].begin(),
                                                    o[static_cast<size_t>(ch)].end());
            start += b;
        }
        for (int ch = 0; ch < channels; ++ch) {
            const std::vector<float>& xs = x[static_cast<size_t>(ch)];
            const std::vector<float>& ys = out[static_cast<size_t>(ch)];
            for (size_t o = 0; o < ys.size(); ++o) {
                // The reference runs over the whole signal and ignores the block boundaries. Down
                // by 4, output 3 is the sum over x[12], x[11], ... back to x[0]. Up by 4, output
                // 10 has t = 2 and p = 2 and would use taps 2, 6, ..., 30, but stops after tap 10
                // because x[0] is the oldest input.
                double expected = 0.0;
                if (c.decimate) {
                    // Output o is formed when input o * factor arrives.
                    const long newest = static_cast<long>(o) * c.factor;
                    for (int k = 0; k < 34 && newest - k >= 0; ++k)
                        expected += c.h[k] * static_cast<double>(xs[static_cast<size_t>(newest - k)]);
                } else {
                    // Output factor * t + p = sum_j h[p + factor j] x[t - j].
                    const long t = static_cast<long>(o) / c.factor, p = static_cast<long>(o) % c.factor;
                    for (long j = 0; p + c.factor * j < 34 && t - j >= 0; ++j)
                        expected +=
                            c.h[p + c.factor * j] * static_cast<double>(xs[static_cast<size_t>(t - j)]);
                }
                EXPECT_NEAR(ys[o], expected, 5e-6) << ch << " " << o;
            }
        }
    }
}

// With a single 1 at input 0, output 2t + p is h[p + 2t], so the taps appear in order. One nonzero
// product per output means no rounding, hence exact equality. The 20 inputs give 40 outputs: 34
// taps and then six zeros once the impulse has left the filter.
TEST(LbrEncFir, ImpulseThroughTheInterpolatorGivesItsTaps) {
    LbrEncFirHistory hist;
    int32_t pos = 0;
    lbrenc_InterpolateInit(hist, pos);
    std::vector<float> x(20, 0.0f), y(40, 0.0f);
    x[0] = 1.0f;
    LbrEncChannelTable in, out;
    in.channels = 1;
    in.samples = 20;
    in.data[0] = x.data();
    out.data[0] = y.data();
    ASSERT_EQ(lbrenc_InterpolateBy2FIR(in, out, hist, pos), 0);
    for (int k = 0; k < 34; ++k)
        EXPECT_EQ(y[static_cast<size_t>(k)], lbrenc_InterpolateFIRFilter2[k]) << k;
    for (int k = 34; k < 40; ++k)
        EXPECT_EQ(y[static_cast<size_t>(k)], 0.0f);
}

TEST(LbrEncFir, ConstantSettlesAtTheDcGain) {
    for (const FirCase& c : kFirCases) {
        LbrEncFirHistory hist;
        int32_t pos = 0;
        lbrenc_DownsampleInit(hist, pos);
        // The output buffer is sized for the largest case, 400 inputs times 4; the decimators fill
        // only 200 or 100 of it.
        std::vector<float> x(400, 0.5f), y(1600, 0.0f);
        LbrEncChannelTable in, out;
        in.channels = 1;
        in.samples = 400;
        in.data[0] = x.data();
        out.data[0] = y.data();
        ASSERT_EQ(c.run(in, out, hist, pos), 0);
        // Decimators: the table's DC gain; interpolators: each branch sums to 1 within the table's
        // rounding (branch sums of the 2x table differ by its 0.000769 excess).
        const double gain = c.decimate ? sum(c.h, 34) : 1.0;
        // The last eight outputs are taken because the history is full by then, and they cover
        // each interpolator branch at least twice.
        for (int o = out.samples - 8; o < out.samples; ++o)
            EXPECT_NEAR(y[static_cast<size_t>(o)], 0.5 * gain, c.decimate ? 1e-6 : 2e-3) << c.name;
    }
}

// Both refusals return the same code and must come before any sample is touched, since no data
// pointers are set here. The 77 shows that the output table is not written, and the position stays
// at its initial 33.
TEST(LbrEncFir, RefusesMoreThanEightChannels) {
    for (const FirCase& c : kFirCases) {
        LbrEncFirHistory hist;
        int32_t pos = 0;
        lbrenc_DownsampleInit(hist, pos);
        LbrEncChannelTable in, out;
        in.channels = 9;
        in.samples = 4;
        out.channels = 77;
        EXPECT_EQ(c.run(in, out, hist, pos), -2) << c.name;
        EXPECT_EQ(out.channels, 77);
        EXPECT_EQ(pos, 33);
        in.channels = 1;
        // The channel count is valid again, so this refusal can only come from the negative sample
        // count.
        in.samples = -4;
        EXPECT_EQ(c.run(in, out, hist, pos), -2) << c.name;
    }
}

} // namespace
