// Input conditioning: sample decoding and scaling, channel order, the embedded down-mix, the frame
// advance with its rebase, the tonal buffers and the write-back, against plain models of the
// signal the test feeds.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LBRENC_2Float.h"

namespace {

// Planar little-endian windows built from per-channel sample lists.
struct Window {
    std::vector<std::vector<uint8_t>> bytes;
    LbrEncInputWindow view;
    Window(const std::vector<std::vector<int32_t>>& channels, bool wide) : bytes(channels.size()) {
        for (size_t c = 0; c < channels.size(); ++c) {
            for (int32_t v : channels[c]) {
                bytes[c].push_back(static_cast<uint8_t>(v & 0xFF));
                bytes[c].push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
                if (wide) bytes[c].push_back(static_cast<uint8_t>((v >> 16) & 0xFF));
            }
            view.data[c] = bytes[c].data();
            view.bytes[c] = static_cast<int32_t>(bytes[c].size());
        }
    }
};

std::unique_ptr<LbrEncInputStage> stageFor(int inputs, int32_t mode, int32_t resample = kLbrEncResampleNone,
                                           int frameClass = 0, int shift = 0) {
    auto stage = std::make_unique<LbrEncInputStage>();
    const int32_t l = 1024 << frameClass;
    const int32_t delay = resample == kLbrEncResample_1_2 ? 10 * l - 512 : 5 * l - 512;
    EXPECT_EQ(lbrenc_InitializeInputStage(*stage, frameClass, shift, inputs, mode | kLbrEncInputPlanar,
                                          resample, delay),
              0);
    return stage;
}

TEST(LbrEncInput, FullScaleTwentyFourBitSamples) {
    auto stage = stageFor(4, kLbrEncInput24Bit | kLbrEncInputLfe); // L R C LFE: LFE index 3
    std::vector<std::vector<int32_t>> ch(4, std::vector<int32_t>(8, 0));
    ch[0][0] = 8388607;
    ch[3][0] = 8388607;
    ch[1][0] = -8388608;
    Window w(ch, true);
    lbrenc_DeinterleavingIntoWindowedBuffer(*stage, w.view, 100, 101, -100);
    // Before DC removal the full-band sample is 8388607 / 256; the tracker took 4/L of it.
    const float alpha = 4.0f / 1024.0f;
    EXPECT_FLOAT_EQ(stage->dcLevel[0], alpha * 32767.99609375f);
    EXPECT_NEAR(stage->sampleBuf[0][100] + stage->dcLevel[0], 32767.99609375, 1e-3);
    EXPECT_NEAR(stage->sampleBuf[1][100] + stage->dcLevel[1], -32768.0, 1e-3);
    EXPECT_EQ(stage->sampleBuf[3][100], 1.0f); // LFE in slot nCoded = 3, scaled to 1.0
    EXPECT_EQ(stage->dcLevel[3], 0.0f);        // no DC removal on the LFE
}

// Each input channel carries a distinct value at one position; the slots take them in coded order.
TEST(LbrEncInput, ChannelOrder) {
    struct Case {
        int inputs;
        int32_t mode;
        std::vector<int> slotOfInput; // -1: the LFE slot
    } cases[] = {
        {5, 0, {0, 1, 4, 2, 3}},                   // 5.0: L R C Ls Rs -> L R Ls Rs C
        {3, 0, {0, 1, 2}},                         // 3.0 kept
        {6, kLbrEncInputLfe, {0, 1, 4, -1, 2, 3}}, // 5.1: L R C LFE Ls Rs -> L R Ls Rs C, LFE
        {4, kLbrEncInputLfe, {0, 1, 2, -1}},       // 3.1: nothing moves
        {6, kLbrEncInputLfe | kLbrEncInputEmbedded, {2, 3, 6, -1, 4, 5}}, // two down-mix slots first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        auto stage = stageFor(c.inputs, c.mode);
        std::vector<std::vector<int32_t>> ch(static_cast<size_t>(c.inputs), std::vector<int32_t>(4, 0));
        for (int i = 0; i < c.inputs; ++i)
            ch[static_cast<size_t>(i)][2] = 1000 * (i + 1);
        Window w(ch, false);
        lbrenc_DeinterleavingIntoWindowedBuffer(*stage, w.view, 2, 3, 0);
        const float keep = 1.0f - 4.0f / 1024.0f; // the first sample after the tracker's first step
        for (int i = 0; i < c.inputs; ++i) {
            const int slot = c.slotOfInput[static_cast<size_t>(i)];
            if (slot < 0) {
                EXPECT_FLOAT_EQ(stage->sampleBuf[stage->codedChannels][2], 1000.0f * (i + 1) / 32767.0f);
            } else {
                EXPECT_NEAR(stage->sampleBuf[slot][2], 1000.0f * (i + 1) * keep, 1e-2) << i;
            }
        }
    }
}

TEST(LbrEncInput, EmbeddedDownMixOfTheFullBandChannels) {
    auto stage = stageFor(3, kLbrEncInputEmbedded); // 3.0 plus the pair: 5 slots
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(stage->mix, 3, false, true, 1024, nullptr, 1), 0); // 3to2
    std::vector<std::vector<int32_t>> ch = {{0, 0, 1000}, {0, 0, 2000}, {0, 0, 3000}};
    Window w(ch, false);
    lbrenc_DeinterleavingIntoWindowedBuffer(*stage, w.view, 2, 3, 0);
    const double keep = 1.0 - 4.0 / 1024.0, g3 = std::pow(10.0, -3.0 / 20.0);
    EXPECT_NEAR(stage->sampleBuf[0][2], (1000 + g3 * 3000) * keep, 1e-2); // left: L + C at -3 dB
    EXPECT_NEAR(stage->sampleBuf[1][2], (2000 + g3 * 3000) * keep, 1e-2); // right: R + C at -3 dB
    EXPECT_NEAR(stage->sampleBuf[4][2], 3000 * keep, 1e-2);
}

TEST(LbrEncInput, RampedGainReachesZero) {
    auto stage = stageFor(3, kLbrEncInputEmbedded);
    const float first[6] = {-3, -3, -3, -3, -3, -3};
    const float second[6] = {-200, -3, -3, -3, -3, -3};
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(stage->mix, 3, false, true, 1024, first, 1), 0);
    ASSERT_EQ(LBRENC_ReplaceDownMixTable(stage->mix, 3, false, false, 1024, second, 1), 0);
    std::vector<std::vector<int32_t>> ch(3, std::vector<int32_t>(1024, 0));
    Window w(ch, false);
    lbrenc_DeinterleavingIntoWindowedBuffer(*stage, w.view, 0, 1024, 0);
    EXPECT_EQ(stage->mix.mixCoef[0], 0.0f); // the +1e-10 the ramp ended on is cleared
    EXPECT_FLOAT_EQ(stage->mix.mixCoef[1], static_cast<float>(std::pow(10.0, -0.15)));
}

// A mono 16-bit stream through the first call and 130 later calls at class 0: after every call,
// sample position bufferOffset + j holds input sample (call - 5) L + j after DC removal, computed
// here sample by sample, across the rebase at the 128th advance; the tonal buffer mirrors it.
TEST(LbrEncInput, FramesAdvanceAndRebaseWithoutChangingTheSignal) {
    const int32_t l = 1024, d = 5 * l - 512;
    auto stage = stageFor(1, 0);
    const int calls = 131;
    auto input = [](int64_t abs) {
        return abs < 0 ? 0 : static_cast<int32_t>(9000.0 * std::sin(0.01 * abs) + 700.0 + (abs * 37) % 101);
    };
    // The DC-free stream from absolute sample -4L on, in single precision as the tracker runs.
    const int64_t first = -4 * l;
    std::vector<float> expected(static_cast<size_t>((calls + 1) * l + 5 * l));
    float m = 0.0f;
    const float alpha = 4.0f / l;
    for (size_t k = 0; k < expected.size(); ++k) {
        const float x = static_cast<float>(input(first + static_cast<int64_t>(k)));
        m = (1.0f - alpha) * m + alpha * x;
        expected[k] = x - m;
    }
    bool rebased = false;
    for (int call = 0; call < calls; ++call) {
        const int window = call == 0 ? 0 : call - 1; // the first frame's window is read twice
        std::vector<std::vector<int32_t>> ch(1, std::vector<int32_t>(static_cast<size_t>(5 * l)));
        for (int32_t i = 0; i < 5 * l; ++i)
            ch[0][static_cast<size_t>(i)] = input(static_cast<int64_t>(window - 4) * l + i);
        Window w(ch, false);
        ASSERT_EQ(lbrenc_InputSamplesToWindowedBuffer(*stage, w.view), 0);
        if (call == 0) continue;
        rebased = rebased || stage->bufferOffset == 0;
        const int64_t base = static_cast<int64_t>(call - 5) * l; // input sample at bufferOffset
        for (int32_t j = 0; j < d; j += 7) {
            const int64_t abs = base + j;
            const float want = abs < first ? 0.0f : expected[static_cast<size_t>(abs - first)];
            ASSERT_EQ(stage->sampleBuf[0][stage->bufferOffset + j], want) << call << " " << j;
            if (j < 4 * l) {
                ASSERT_EQ(stage->tonalBuf[0][j], want) << call << " " << j;
            }
        }
    }
    EXPECT_TRUE(rebased);
    EXPECT_EQ(stage->bufferOffset, 2 * l); // rebased at the 128th advance, two frames since
}

TEST(LbrEncInput, WriteBackAddsTheTonesRemoval) {
    for (int shift : {0, 1, 2}) {
        SCOPED_TRACE(shift);
        auto stage = stageFor(2, 0, kLbrEncResampleNone, 2, shift);
        const int32_t l = 4096, o = (704 << 2) - 18;
        for (int c = 0; c < 2; ++c)
            for (int32_t j = 0; j < kLbrEncTonalRefLength; ++j) {
                stage->tonalRefBuf[c][j] = 5.0f;
                stage->tonalBuf[c][j] = 5.0f - 0.5f * (c + 1); // a constant removal per channel
            }
        stage->bufferOffset = 3 * l;
        lbrenc_UpdateWindowedBufferAfterTonal(*stage);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(stage->sampleBuf[c][stage->bufferOffset + o - 1], 0.0f);
            EXPECT_EQ(stage->sampleBuf[c][stage->bufferOffset + o + l], 0.0f);
            // Decimated analysis: the interpolator's first 34 outputs ramp in; the rest is the removal
            // at the branch gains of the interpolator (within 2e-3 of 1).
            for (int32_t t = shift == 0 ? 0 : 64; t < l; t += 5)
                EXPECT_NEAR(stage->sampleBuf[c][stage->bufferOffset + o + t], -0.5 * (c + 1),
                            shift == 0 ? 0.0 : 2e-3)
                    << t;
        }
    }
}

// Half-rate coding: a low sine at the input rate comes out as the same sine at the coding rate,
// continuous across frames.
TEST(LbrEncInput, HalfRateFramesJoinSmoothly) {
    const int32_t l = 1024;
    auto stage = stageFor(1, 0, kLbrEncResample_1_2);
    const double w = 0.02; // radians per input sample
    auto input = [&](int64_t abs) { return static_cast<int32_t>(abs < 0 ? 0 : 10000.0 * std::sin(w * abs)); };
    for (int call = 0; call < 12; ++call) {
        const int window = call == 0 ? 0 : call - 1;
        std::vector<std::vector<int32_t>> ch(1, std::vector<int32_t>(static_cast<size_t>(10 * l)));
        for (int32_t i = 0; i < 10 * l; ++i)
            ch[0][static_cast<size_t>(i)] = input(static_cast<int64_t>(window - 4) * 2 * l + i);
        Window win(ch, false);
        ASSERT_EQ(lbrenc_InputSamplesToWindowedBuffer(*stage, win.view), 0);
    }
    // Over four frames of the buffer: a sine of 2w per sample; its second difference is -(2 sin w)^2
    // times the sample (within the DC tracker's small offset).
    const float* x = stage->sampleBuf[0] + stage->bufferOffset;
    const double k = std::pow(2.0 * std::sin(w), 2);
    double worst = 0.0, peak = 0.0;
    for (int32_t j = 1; j < 4 * l - 1; ++j) {
        worst = std::max(worst, std::fabs(x[j + 1] - 2.0 * x[j] + x[j - 1] + k * x[j]));
        peak = std::max(peak, static_cast<double>(std::fabs(x[j])));
    }
    // The DC tracker is the high-pass (1 - a)(1 - z^-1) / (1 - (1 - a) z^-1), a = 4 / L.
    const double a = 4.0 / l;
    const std::complex<double> z = std::polar(1.0, -w);
    const double gain = std::abs((1 - a) * (1.0 - z) / (1.0 - (1 - a) * z));
    EXPECT_NEAR(peak, 10000.0 * gain, 10.0);
    EXPECT_LT(worst, 2.0);
    EXPECT_EQ(stage->inputCount, 2 * l);
}

TEST(LbrEncInput, SetUpRefusesWhatTheBuffersCannotHold) {
    auto stage = std::make_unique<LbrEncInputStage>();
    EXPECT_EQ(lbrenc_InitializeInputStage(*stage, 0, 0, 7, kLbrEncInputEmbedded, kLbrEncResampleNone, 4096),
              -2);
    EXPECT_EQ(lbrenc_InitializeInputStage(*stage, 0, 1, 2, 0, kLbrEncResampleNone, 4096), -2);
    EXPECT_EQ(lbrenc_InitializeInputStage(*stage, 0, 0, 9, 0, kLbrEncResampleNone, 4096), -2);
    EXPECT_EQ(lbrenc_InitializeInputStage(*stage, 0, 0, 6, kLbrEncInputEmbedded, kLbrEncResampleNone, 4096),
              0);
    EXPECT_EQ(stage->bufferSlots, 8);
}

// Every full-band channel's DC tracking over a span longer than the stage's internal runs, against
// the plain statements sample by sample: random full-range samples, interleaved and planar input,
// a span that starts before the window and ends past its bytes (silence there), and a DC level
// carried in. Lane groups of one to four channels and the LFE's scaling are all taken.
TEST(LbrEncInput, DcTrackingMatchesThePlainStatementsBitForBit) {
    struct Case {
        int inputs;
        int32_t mode;
        std::vector<int> slotOfInput; // -1: the LFE slot
    } cases[] = {
        {6, kLbrEncInputLfe | kLbrEncInput24Bit, {0, 1, 4, -1, 2, 3}},
        {6, kLbrEncInputLfe | kLbrEncInput24Bit | kLbrEncInputPlanar, {0, 1, 4, -1, 2, 3}},
        {2, kLbrEncInputPlanar, {0, 1}},
        {2, 0, {0, 1}},
        {3, kLbrEncInput24Bit | kLbrEncInputPlanar, {0, 1, 2}},
        {8, kLbrEncInputLfe | kLbrEncInputPlanar, {0, 1, 6, -1, 2, 3, 4, 5}},
        {1, kLbrEncInput24Bit, {0}},
    };
    constexpr int32_t kSamples = 700, kStart = 40, kEnd = 40 + 900, kOffset = -90;
    uint32_t seed = 12345;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs * 100000 + c.mode);
        const bool wide = (c.mode & kLbrEncInput24Bit) != 0;
        const bool planar = (c.mode & kLbrEncInputPlanar) != 0;
        auto stage = std::make_unique<LbrEncInputStage>();
        ASSERT_EQ(
            lbrenc_InitializeInputStage(*stage, 0, 0, c.inputs, c.mode, kLbrEncResampleNone, 5 * 1024 - 512),
            0);
        const int width = wide ? 3 : 2;
        std::vector<std::vector<int32_t>> values(static_cast<size_t>(c.inputs));
        for (auto& v : values) {
            for (int i = 0; i < kSamples; ++i) {
                seed = seed * 1664525u + 1013904223u;
                v.push_back(wide ? static_cast<int32_t>(seed) >> 8 : static_cast<int32_t>(seed) >> 16);
            }
        }
        std::vector<std::vector<uint8_t>> bytes(planar ? static_cast<size_t>(c.inputs) : 1);
        for (int i = 0; i < kSamples; ++i) {
            for (int ch = 0; ch < c.inputs; ++ch) {
                auto& out = bytes[planar ? static_cast<size_t>(ch) : 0];
                for (int b = 0; b < width; ++b)
                    out.push_back(static_cast<uint8_t>(
                        (values[static_cast<size_t>(ch)][static_cast<size_t>(i)] >> (8 * b)) & 0xFF));
            }
        }
        LbrEncInputWindow view;
        for (size_t k = 0; k < bytes.size(); ++k) {
            view.data[k] = bytes[k].data();
            view.bytes[k] = static_cast<int32_t>(bytes[k].size());
        }
        for (int ch = 0; ch < c.inputs; ++ch)
            stage->dcLevel[ch] = 0.25f * static_cast<float>(ch + 1) - 0.6f;
        const std::vector<float> levels(stage->dcLevel, stage->dcLevel + c.inputs);
        lbrenc_DeinterleavingIntoWindowedBuffer(*stage, view, kStart, kEnd, kOffset);
        const float alpha = 4.0f / 1024.0f;
        for (int ch = 0; ch < c.inputs; ++ch) {
            SCOPED_TRACE(ch);
            const int slot = c.slotOfInput[static_cast<size_t>(ch)];
            const float* got = stage->sampleBuf[slot < 0 ? stage->codedChannels : slot];
            float m = levels[static_cast<size_t>(ch)];
            int wrong = 0;
            for (int32_t t = kStart; t < kEnd; ++t) {
                const int32_t index = t + kOffset;
                const int32_t v = index >= 0 && index < kSamples
                                      ? values[static_cast<size_t>(ch)][static_cast<size_t>(index)]
                                      : 0;
                float want;
                if (slot < 0) {
                    want = static_cast<float>(v) / (wide ? 8388607.0f : 32767.0f);
                } else {
                    float x = static_cast<float>(v);
                    if (wide) x *= 1.0f / 256.0f;
                    m = (1.0f - alpha) * m + alpha * x;
                    want = x - m;
                }
                if (got[t] != want) ++wrong;
            }
            EXPECT_EQ(wrong, 0);
            if (slot >= 0) {
                EXPECT_EQ(stage->dcLevel[ch], m);
            }
        }
    }
}

} // namespace
