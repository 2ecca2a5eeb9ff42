// The encoder's masking model: window, smoothing, weak-masking flag, map columns and their
// schedule, and the harmonic masking level, against hand-worked values and plain recomputations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LBRENC_Masking.h"
#include "lbr/internal/LbrSpectrum.h"

namespace {

std::vector<float> sineTable() {
    std::vector<float> s(kLbrSineTableSize);
    lbr_FillSineTable(s.data());
    return s;
}

TEST(LbrEncMasking, WindowOfEveryClass) {
    const std::vector<float> sine = sineTable();
    for (int cls = 0; cls <= 4; ++cls) {
        const int k = 64 << cls;
        std::vector<float> w(static_cast<size_t>(2 * k + 1), -1.0f);
        lbrenc_InitializeMaskingWindow(w.data(), cls, sine.data());
        for (int i = 0; i < 2 * k; ++i) {
            double expected;
            if (i < k / 4 || i >= 7 * k / 4)
                expected = 0.0;
            else if (i < 3 * k / 4)
                expected = std::pow(std::sin(std::numbers::pi * (i - k / 4) / k), 2);
            else if (i < 5 * k / 4)
                expected = 1.0;
            else
                expected = std::pow(std::sin(std::numbers::pi * (7 * k / 4 - 1 - i) / k), 2);
            EXPECT_NEAR(w[static_cast<size_t>(i)], expected, 1e-6) << cls << " " << i;
        }
        EXPECT_EQ(w[static_cast<size_t>(2 * k)], -1.0f); // nothing beyond 2K
    }
}

// Plain smoothing from the rule, in double precision.
std::vector<double> plainSmoothing(const std::vector<float>& in) {
    const int count = static_cast<int>(in.size());
    std::vector<double> out(in.size());
    for (int k = 0; k < count; ++k) {
        const int lo = std::max(0, k - k / 4);
        const int hi = k < 12 ? std::min(count, k + 3) : std::min(count, k + k / 4);
        double s = 0.0;
        for (int i = lo; i < hi; ++i)
            s += in[static_cast<size_t>(i)];
        const int d = lo == 0 ? 3 : (lo <= 10 ? 2 : 1);
        out[static_cast<size_t>(k)] = s / ((hi - lo) * d);
    }
    return out;
}

TEST(LbrEncMasking, SmoothingWindowsOfClassZero) {
    // Bins k = 0, 11, 12, 63 of 64 average [0, 3) / 3, [9, 14) / 2, [9, 15) / 2 and [48, 64).
    std::vector<float> in(64);
    for (int i = 0; i < 64; ++i)
        in[static_cast<size_t>(i)] = static_cast<float>(i * i % 17 + 1);
    std::vector<float> out(64);
    lbrenc_CalculateAvgPowerSpecra(in.data(), out.data(), 64);
    auto mean = [&](int lo, int hi, int d) {
        double s = 0.0;
        for (int i = lo; i < hi; ++i)
            s += in[static_cast<size_t>(i)];
        return s / ((hi - lo) * d);
    };
    EXPECT_NEAR(out[0], mean(0, 3, 3), 1e-5);
    EXPECT_NEAR(out[11], mean(9, 14, 2), 1e-5);
    EXPECT_NEAR(out[12], mean(9, 15, 2), 1e-5);
    EXPECT_NEAR(out[63], mean(48, 64, 1), 1e-5);
    for (int count : {64, 1024, 2, 1}) {
        std::vector<float> x(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            x[static_cast<size_t>(i)] = 0.1f + static_cast<float>((i * 37) % 101) / 7.0f;
        std::vector<float> y(static_cast<size_t>(count) + 1, -5.0f);
        lbrenc_CalculateAvgPowerSpecra(x.data(), y.data(), count);
        const std::vector<double> expected = plainSmoothing(x);
        for (int k = 0; k < count; ++k)
            EXPECT_NEAR(y[static_cast<size_t>(k)], expected[static_cast<size_t>(k)], 1e-4)
                << count << " " << k;
        EXPECT_EQ(y[static_cast<size_t>(count)], -5.0f);
    }
}

// The smoothing of up to eight spectra side by side against each spectrum smoothed alone, bit for
// bit: every channel count and lengths around the rule's bends (3, 12) and the class sizes.
TEST(LbrEncMasking, SmoothingOfSeveralSpectraIsEachAlone) {
    uint32_t seed = 5u;
    for (int count : {1, 2, 3, 4, 12, 13, 64, 1024}) {
        std::vector<std::vector<float>> in(8, std::vector<float>(static_cast<size_t>(count)));
        for (std::vector<float>& v : in)
            for (float& x : v) {
                seed = seed * 1664525u + 1013904223u;
                x = 0.1f + static_cast<float>(seed >> 8) * (1.0f / 4096.0f);
            }
        for (int channels = 1; channels <= 8; ++channels) {
            SCOPED_TRACE(testing::Message() << count << " bins, " << channels << " channels");
            std::vector<std::vector<float>> out(8, std::vector<float>(static_cast<size_t>(count) + 1, -5.0f));
            const float* from[8];
            float* to[8];
            for (int c = 0; c < 8; ++c) {
                from[c] = in[static_cast<size_t>(c)].data();
                to[c] = out[static_cast<size_t>(c)].data();
            }
            lbrenc_CalculateAvgPowerSpectra(from, to, channels, count);
            for (int c = 0; c < 8; ++c) {
                std::vector<float> alone(static_cast<size_t>(count) + 1, -5.0f);
                if (c < channels) lbrenc_CalculateAvgPowerSpecra(from[c], alone.data(), count);
                EXPECT_EQ(out[static_cast<size_t>(c)], alone) << "channel " << c;
            }
        }
    }
}

TEST(LbrEncMasking, WeakMaskingFlag) {
    std::vector<float> v(160, 2.0f);
    EXPECT_EQ(lbrenc_VerifyWeakMasking(v.data(), 4, 16, 160), 0);
    v[100] = 2.0f * 201.0f;
    EXPECT_EQ(lbrenc_VerifyWeakMasking(v.data(), 4, 16, 160), 3);
    v[100] = 2.0f * 5.0f;
    EXPECT_EQ(lbrenc_VerifyWeakMasking(v.data(), 4, 16, 160), 1);
    v[100] = 2.0f * 4.0f; // not above 4
    EXPECT_EQ(lbrenc_VerifyWeakMasking(v.data(), 4, 16, 160), 0);
    std::vector<float> silent(160, 0.0f);
    // Silence: the floors alone, peak 1e-20 over a mean of 1e-20 / 12, a ratio of 12.
    EXPECT_EQ(lbrenc_VerifyWeakMasking(silent.data(), 4, 16, 160), 1);
    EXPECT_EQ(lbrenc_VerifyWeakMasking(v.data(), 16, 16, 160), 0); // empty mean range
}

struct Fixture {
    std::vector<float> sine = sineTable();
    std::unique_ptr<LbrEncMasking> masking = std::make_unique<LbrEncMasking>();
    LbrFftTables tables;
};

TEST(LbrEncMasking, SilenceGivesTheFloorAndItsSmoothing) {
    Fixture f;
    lbrenc_InitializeMasking(*f.masking, 0, f.sine.data());
    std::vector<float> zeros(4096, 0.0f);
    LbrEncMaskInput input;
    input.channels = 2;
    input.samples[0] = input.samples[1] = zeros.data();
    input.origin = 1000;
    input.length = 4096;
    ASSERT_EQ(lbrenc_CalculateMaskValues(*f.masking, f.tables, f.sine.data(), input, 5 * 64), 0);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 64; ++k) {
            EXPECT_FLOAT_EQ(f.masking->maskMap[c][5][k], 0.1f);
            const int lo = std::max(0, k - k / 4);
            const double expected = lo == 0 ? 0.1 / 3 : (lo <= 10 ? 0.1 / 2 : 0.1);
            EXPECT_NEAR(f.masking->maskAvgMap[c][5][k], expected, 1e-7) << k;
        }
    EXPECT_EQ(f.masking->maskMap[0][4][0], 0.0f); // only the position's column
    EXPECT_EQ(f.masking->maskMap[2][5][0], 0.0f); // only the given channels
}

// A column from the samples the test reads itself (zero outside the buffer), windowed and
// transformed by the spectrum front end.
std::vector<float> referenceColumn(Fixture& f, int cls, const std::vector<float>& x, int origin,
                                   int position) {
    const int k = 64 << cls, n = 2 * k;
    std::vector<float> window(static_cast<size_t>(n)), block(static_cast<size_t>(n)),
        spectrum(static_cast<size_t>(n) + 2);
    lbrenc_InitializeMaskingWindow(window.data(), cls, f.sine.data());
    for (int i = 0; i < n; ++i) {
        const int at = origin + position - n / 4 + i;
        block[static_cast<size_t>(i)] =
            (at >= 0 && at < static_cast<int>(x.size()) ? x[static_cast<size_t>(at)] : 0.0f) *
            window[static_cast<size_t>(i)];
    }
    EXPECT_EQ(lbrenc_MakeFFT(f.tables, f.sine.data(), block.data(), spectrum.data(), cls + 7), 0);
    std::vector<float> column(static_cast<size_t>(k));
    column[0] = std::max(0.1f, std::fabs(spectrum[0]));
    for (int b = 1; b < k; ++b) {
        const float re = spectrum[static_cast<size_t>(2 * b)], im = spectrum[static_cast<size_t>(2 * b + 1)];
        column[static_cast<size_t>(b)] = std::sqrt(std::max(0.01f, re * re + im * im));
    }
    return column;
}

// Two frames of the schedule at class 1: the first fills columns 0 .. 48, the second scrolls by
// 16 and fills 33 .. 48 from the next frame's origin. Includes columns reading before the buffer.
TEST(LbrEncMasking, ScheduleFillsAndScrollsTheColumns) {
    Fixture f;
    const int cls = 1, k = 128, frame = 16 * k;
    lbrenc_InitializeMasking(*f.masking, cls, f.sine.data());
    std::vector<float> x(static_cast<size_t>(6 * frame));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(3000.0 * std::sin(0.3 * static_cast<double>(i)) +
                                  500.0 * std::sin(0.002 * static_cast<double>(i * i % 5000)));
    LbrEncMaskInput input;
    input.channels = 1;
    input.samples[0] = x.data();
    input.length = static_cast<int32_t>(x.size());
    input.origin = 10; // the first column starts K/2 before the origin: partly before the buffer
    ASSERT_EQ(lbrenc_UpdateMasking(*f.masking, f.tables, f.sine.data(), input), 0);
    EXPECT_EQ(f.masking->nextPosition, 33 * k);
    for (int t : {0, 1, 20, 48}) {
        const std::vector<float> expected = referenceColumn(f, cls, x, 10, t * k);
        for (int b = 0; b < k; ++b)
            EXPECT_EQ(f.masking->maskMap[0][t][b], expected[static_cast<size_t>(b)]) << t << " " << b;
    }
    const float kept = f.masking->maskMap[0][40][7];
    EXPECT_EQ(f.masking->maskMap[0][49][7], 0.0f);
    input.origin = 10 + frame;
    ASSERT_EQ(lbrenc_UpdateMasking(*f.masking, f.tables, f.sine.data(), input), 0);
    EXPECT_EQ(f.masking->nextPosition, 33 * k);
    EXPECT_EQ(f.masking->maskMap[0][24][7], kept); // column 40 scrolled to 24
    for (int t : {33, 48}) {
        const std::vector<float> expected = referenceColumn(f, cls, x, 10 + frame, t * k);
        for (int b = 0; b < k; ++b)
            EXPECT_EQ(f.masking->maskMap[0][t][b], expected[static_cast<size_t>(b)]) << t;
    }
    // A scrolled column equals the new frame's column at the same absolute time (position p - L).
    const std::vector<float> again = referenceColumn(f, cls, x, 10 + frame, 20 * k);
    for (int b = 0; b < k; ++b)
        EXPECT_EQ(f.masking->maskMap[0][20][b], again[static_cast<size_t>(b)]);
    // The loudest bin of a sine at 0.3 rad per sample: 0.3 / (2 pi) * 256 = 12.2.
    int loudest = 0;
    for (int b = 1; b < k; ++b)
        if (f.masking->maskMap[0][40][b] > f.masking->maskMap[0][40][loudest]) loudest = b;
    EXPECT_EQ(loudest, 12);
    EXPECT_EQ(lbrenc_CalculateMaskValues(*f.masking, f.tables, f.sine.data(), input, 80 * k), -2);
    EXPECT_EQ(lbrenc_CalculateMaskValues(*f.masking, f.tables, f.sine.data(), input, -1), -2);
}

// Five channels' column at once, partly before the buffer and partly past its end, bit for bit
// each channel's column computed alone.
TEST(LbrEncMasking, ChannelsTogetherMatchEachAlone) {
    Fixture together, alone;
    lbrenc_InitializeMasking(*together.masking, 2, together.sine.data());
    lbrenc_InitializeMasking(*alone.masking, 2, alone.sine.data());
    std::vector<std::vector<float>> x(5, std::vector<float>(3000));
    for (size_t c = 0; c < x.size(); ++c)
        for (size_t i = 0; i < x[c].size(); ++i)
            x[c][i] = static_cast<float>(2000.0 * std::sin(0.01 * static_cast<double>((c + 2) * i)) +
                                         static_cast<double>((i * 37 + c) % 101));
    for (int origin : {-700, 0, 2000}) {
        SCOPED_TRACE(origin);
        LbrEncMaskInput input;
        input.channels = 5;
        input.origin = origin;
        input.length = 3000;
        for (int c = 0; c < 5; ++c)
            input.samples[c] = x[static_cast<size_t>(c)].data();
        ASSERT_EQ(lbrenc_CalculateMaskValues(*together.masking, together.tables, together.sine.data(), input,
                                             3 * 256),
                  0);
        for (int c = 0; c < 5; ++c) {
            LbrEncMaskInput one;
            one.channels = 1;
            one.origin = origin;
            one.length = 3000;
            one.samples[0] = input.samples[c];
            ASSERT_EQ(
                lbrenc_CalculateMaskValues(*alone.masking, alone.tables, alone.sine.data(), one, 3 * 256), 0);
            for (int b = 0; b < 256; ++b) {
                ASSERT_EQ(together.masking->maskMap[c][3][b], alone.masking->maskMap[0][3][b])
                    << c << " " << b;
                ASSERT_EQ(together.masking->maskAvgMap[c][3][b], alone.masking->maskAvgMap[0][3][b])
                    << c << " " << b;
            }
        }
    }
}

// Both maps of the given channels, every column, as a plain copy.
std::vector<float> mapsOf(const LbrEncMasking& m, int channels) {
    std::vector<float> out;
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < kLbrEncMaskColumns; ++t) {
            out.insert(out.end(), m.maskMap[c][t], m.maskMap[c][t] + kLbrEncMaskMaxBins);
            out.insert(out.end(), m.maskAvgMap[c][t], m.maskAvgMap[c][t] + kLbrEncMaskMaxBins);
        }
    return out;
}

// The scroll of a plain copy: columns 16 .. 79 of the given channels to 0 .. 63, 64 .. 79 kept.
std::vector<float> plainScroll(const std::vector<float>& maps, int scrolled) {
    const size_t column = 2 * kLbrEncMaskMaxBins, channel = kLbrEncMaskColumns * column;
    std::vector<float> out = maps;
    for (size_t c = 0; c < static_cast<size_t>(scrolled); ++c)
        for (size_t t = 0; t + kLbrEncMaskScroll < kLbrEncMaskColumns; ++t)
            std::copy_n(maps.begin() + static_cast<long>(c * channel + (t + kLbrEncMaskScroll) * column),
                        column, out.begin() + static_cast<long>(c * channel + t * column));
    return out;
}

// Columns scattered over the maps (before the scroll's reach, inside it, beyond column 63, on a
// channel left out of the scroll), scrolled three times: every value is the plain copy's.
TEST(LbrEncMasking, ScrollMovesEveryColumnAsAPlainCopy) {
    Fixture f;
    lbrenc_InitializeMasking(*f.masking, 0, f.sine.data());
    std::vector<float> x(8192);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(1000.0 * std::sin(0.05 * static_cast<double>(i * (i % 7 + 1))));
    LbrEncMaskInput input;
    input.channels = 3;
    input.samples[0] = x.data();
    input.samples[1] = x.data() + 100;
    input.samples[2] = x.data() + 200;
    input.length = 7000;
    for (int t : {3, 17, 20, 50, 75}) {
        input.channels = t == 50 ? 1 : (t == 3 ? 3 : 2);
        ASSERT_EQ(lbrenc_CalculateMaskValues(*f.masking, f.tables, f.sine.data(), input, t * 64), 0);
    }
    std::vector<float> expected = mapsOf(*f.masking, 3);
    for (int scroll = 0; scroll < 3; ++scroll) {
        SCOPED_TRACE(scroll);
        expected = plainScroll(expected, 2);
        lbrenc_UpdateMaskPositions(*f.masking, 2);
        const std::vector<float> maps = mapsOf(*f.masking, 3);
        ASSERT_EQ(maps.size(), expected.size());
        size_t wrong = 0;
        for (size_t i = 0; i < maps.size(); ++i)
            wrong += maps[i] != expected[i];
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_NE(f.masking->maskMap[1][59][5], 0.0f); // column 75, kept in place, copied on each time
}

TEST(LbrEncMasking, HarmonicMaskingLevel) {
    Fixture f;
    const int cls = 0;
    lbrenc_InitializeMasking(*f.masking, cls, f.sine.data());
    // Every smoothed value 16: 16^0.75 = 8; the weights sin^2(pi (2i + 1) / 2b) over b columns sum
    // to b / 2; level = weight[g] * A * (b / 2) / 8.
    for (int t = 0; t < kLbrEncMaskColumns; ++t)
        for (int b = 0; b < 64; ++b)
            f.masking->maskAvgMap[1][t][b] = 16.0f;
    const double weights[5] = {0.6, 0.7, 0.8, 0.9, 1.0};
    for (int g = 0; g <= 4; ++g) {
        const double b = 2 << g;
        EXPECT_NEAR(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 5 << g, 1, 3.0f, 640, g + 7),
                    weights[g] * 3.0 * (b / 2) / 8.0, 1e-5)
            << g;
    }
    // Group 1 (b = 4) at bin 13 (map bin 6), position 130 (column 2): only columns 2 .. 5 count.
    f.masking->maskAvgMap[1][3][6] = 1.0f; // weight sin^2(3 pi / 8), now divided by 1 instead of 8
    const double w1 = std::pow(std::sin(3 * std::numbers::pi / 8), 2);
    EXPECT_NEAR(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 13, 1, 2.0f, 130, 8),
                0.7 * 2.0 * (2.0 / 8.0 + w1 - w1 / 8.0), 1e-5);
    f.masking->maskAvgMap[1][6][6] = 1.0f; // outside the four columns: no change
    EXPECT_NEAR(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 13, 1, 2.0f, 130, 8),
                0.7 * 2.0 * (2.0 / 8.0 + w1 - w1 / 8.0), 1e-5);
    // Outside the maps or the groups: 0.
    EXPECT_EQ(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 13, 1, 2.0f, 79 * 64, 8), 0.0f);
    EXPECT_EQ(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 13, 1, 2.0f, 0, 12), 0.0f);
    EXPECT_EQ(lbrenc_GetHarmonicMaskingLevel(*f.masking, f.sine.data(), 13, 9, 2.0f, 0, 8), 0.0f);
}

} // namespace
