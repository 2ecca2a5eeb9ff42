// The quality measures on signals with known answers: the transform against a direct DFT, delays
// planted in noise, the SNR of a tone beside a second tone 40 dB down, equal signals, the
// threshold in quiet at 96 dB SPL full scale, and a tone masking a disturbance in its own band
// but not one far above it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "quality/Quality.h"

namespace {

using namespace ktlquality;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

std::vector<double> Tone(double hz, double dbfs, size_t n) {
    std::vector<double> x(n);
    const double a = std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < n; ++i)
        x[i] = a * std::sin(2.0 * kPi * hz * double(i) / kRate);
    return x;
}

std::vector<double> Noise(size_t n, uint32_t seed, double amplitude) {
    std::vector<double> x(n);
    for (double& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * ((seed >> 8) / 8388608.0 - 1.0);
    }
    return x;
}

std::vector<double> Plus(std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        a[i] += b[i];
    return a;
}

TEST(Quality, TransformEqualsADirectSum) {
    const std::vector<double> x = Noise(64, 5u, 1.0);
    std::vector<std::complex<double>> f(x.begin(), x.end());
    Fft(f);
    for (int k = 0; k < 64; ++k) {
        std::complex<double> s = 0.0;
        for (int n = 0; n < 64; ++n)
            s += x[size_t(n)] * std::polar(1.0, -2.0 * kPi * k * n / 64.0);
        EXPECT_NEAR(f[size_t(k)].real(), s.real(), 1e-9) << k;
        EXPECT_NEAR(f[size_t(k)].imag(), s.imag(), 1e-9) << k;
    }
}

TEST(Quality, DelayFoundByCrossCorrelation) {
    const std::vector<double> ref = Noise(30000, 9u, 0.5);
    for (int d : {123, -57, 0, 1000}) {
        std::vector<double> test(ref.size(), 0.0);
        for (size_t n = 0; n < ref.size(); ++n) {
            const long i = long(n) + d;
            if (i >= 0 && size_t(i) < test.size()) test[size_t(i)] = ref[n];
        }
        test = Plus(test, Noise(test.size(), 77u, 0.05));
        EXPECT_EQ(FindDelay(ref, test, 2000), d);
        // Aligned by it, only the added noise is left: 20 dB below (0.5 / 0.05), within a tenth.
        EXPECT_NEAR(Measure(ref, test, kRate, d).dSNR, 20.0, 0.1) << d;
    }
}

TEST(Quality, SnrOfAToneBesideAToneFortyDecibelsDown) {
    const std::vector<double> ref = Tone(1000.0, -6.0, kRate);
    const std::vector<double> test = Plus(ref, Tone(5000.0, -46.0, kRate));
    const Measures m = Measure(ref, test, kRate, 0);
    EXPECT_NEAR(m.dSNR, 40.0, 0.01);
    EXPECT_NEAR(m.dSegSNR, 40.0, 0.01); // 20 ms segments hold whole periods of both
}

TEST(Quality, EqualSignals) {
    const std::vector<double> ref = Noise(20000, 3u, 0.3);
    const Measures m = Measure(ref, ref, kRate, 0);
    EXPECT_TRUE(std::isinf(m.dSNR));
    EXPECT_EQ(m.dSegSNR, kSegSNRCeiling);
    EXPECT_EQ(m.dNMRWorst, kNMRFloor);
    EXPECT_EQ(m.dShareAbove0, 0.0);
    EXPECT_EQ(m.nBandFrames, ((20000 - kFrame) / kHop + 1) * kBands);
}

TEST(Quality, ThresholdInQuietAtNinetySixDecibelsFullScale) {
    // Terhardt's curve: about 23 dB SPL at 100 Hz, its dip near 3.3 kHz below 0 dB.
    EXPECT_NEAR(QuietThreshold(100.0), 22.96, 0.01);
    EXPECT_LT(QuietThreshold(3300.0), -4.0);
    EXPECT_NEAR(Spreading(0.0), 0.0, 0.01);
    // A 100 Hz tone in silence: at -85 dBFS (11 dB SPL) below the threshold, at -45 dBFS
    // (51 dB SPL) above it.
    const std::vector<double> silence(kRate, 0.0);
    const Measures quiet = Measure(silence, Tone(100.0, -85.0, kRate), kRate, 0);
    EXPECT_LT(quiet.dNMRWorst, -5.0);
    EXPECT_EQ(quiet.dShareAbove0, 0.0);
    const Measures loud = Measure(silence, Tone(100.0, -45.0, kRate), kRate, 0);
    EXPECT_GT(loud.dNMRWorst, 15.0);
    EXPECT_GT(loud.dShareAbove0, 0.0);
    EXPECT_LT(loud.dShareAbove0, 3.0 / kBands); // only the bands around 100 Hz
}

TEST(Quality, AToneMasksADisturbanceInItsBandButNotFarAboveIt) {
    // 1 kHz at -6 dBFS (90 dB SPL); disturbances at -60 dBFS (36 dB SPL): at 1.05 kHz, in the
    // tone's band (920..1080 Hz, band 8), or at 10 kHz (band 22, 9.5..12 kHz), where only the
    // threshold in quiet (about 29 dB over the band's bins) covers it.
    const std::vector<double> ref = Tone(1000.0, -6.0, kRate);
    const Measures near = Measure(ref, Plus(ref, Tone(1050.0, -60.0, kRate)), kRate, 0);
    const Measures far = Measure(ref, Plus(ref, Tone(10000.0, -60.0, kRate)), kRate, 0);
    const int frames = near.nBandFrames / kBands;
    ASSERT_GT(frames, 20);
    for (int f = 0; f < frames; ++f) {
        EXPECT_LT(near.nmr[size_t(f * kBands + 8)], -10.0) << f;
        EXPECT_GT(far.nmr[size_t(f * kBands + 22)], 0.0) << f;
    }
    EXPECT_LT(near.dNMRWorst, 0.0);
    EXPECT_NEAR(far.dShareAbove0, 1.0 / kBands, 0.2 / kBands);
}

} // namespace
