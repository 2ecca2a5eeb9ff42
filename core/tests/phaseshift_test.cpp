// The matrix-surround phase shifter: its FFTs against a direct sum, a sine's phase measured after
// the shift, the FFT sizes it takes, and the fold-in with its 24-bit limit worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/EncCoreEncoder.h"
#include "core/PhaseShifter.h"

using coreenc::CPhaseShifter;
using coreenc::PhaseShifterSettings;

namespace {

constexpr double kPi = 3.14159265358979323846;

// X[k] = sum x[j] e^(sign 2 pi i jk / n), directly.
std::vector<std::complex<double>> Dft(const std::vector<std::complex<double>>& x, int sign) {
    const size_t n = x.size();
    std::vector<std::complex<double>> X(n);
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < n; ++j)
            X[k] += x[j] * std::polar(1.0, sign * 2 * kPi * double(j * k % n) / double(n));
    return X;
}

PhaseShifterSettings Shifting() {
    PhaseShifterSettings s;
    s.bPhaseShift = true;
    return s;
}

// Phase (degrees) and amplitude of x against sin(w j), over j in [from, to).
std::pair<double, double> PhaseOf(const std::vector<float>& x, double w, size_t from, size_t to) {
    double s = 0, c = 0;
    for (size_t j = from; j < to; ++j) {
        s += x[j] * std::sin(w * double(j));
        c += x[j] * std::cos(w * double(j));
    }
    const double n = double(to - from) / 2;
    return {std::atan2(c, s) * 180 / kPi, std::hypot(s, c) / n};
}

} // namespace

TEST(PhaseShifter, FftMatchesTheDirectSumBothWays) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int sign : {1, -1}) {
        const int n = 16;
        std::vector<float> data(2 * n + 1);
        std::vector<std::complex<double>> x(n);
        for (int j = 0; j < n; ++j) {
            data[size_t(1 + 2 * j)] = u(rng);
            data[size_t(2 + 2 * j)] = u(rng);
            x[size_t(j)] = {data[size_t(1 + 2 * j)], data[size_t(2 + 2 * j)]};
        }
        CPhaseShifter::Fft(data.data(), n, sign);
        const auto X = Dft(x, sign);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(data[size_t(1 + 2 * k)], X[size_t(k)].real(), 1e-4) << sign << " " << k;
            EXPECT_NEAR(data[size_t(2 + 2 * k)], X[size_t(k)].imag(), 1e-4) << sign << " " << k;
        }
    }
}

TEST(PhaseShifter, RealFftLayoutAndRoundTrip) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1000, 1000);
    const unsigned n = 64;
    std::vector<float> in(n), data(n);
    std::vector<std::complex<double>> x(n);
    for (unsigned j = 0; j < n; ++j)
        x[j] = data[j] = in[j] = u(rng);
    CPhaseShifter::RealFft(data.data(), n, 1, 1.0f);
    const auto X = Dft(x, 1);
    EXPECT_NEAR(data[0], X[0].real(), 1e-2);
    EXPECT_NEAR(data[1], X[n / 2].real(), 1e-2);
    for (unsigned k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(data[2 * k], X[k].real(), 1e-2) << k;
        EXPECT_NEAR(data[2 * k + 1], X[k].imag(), 1e-2) << k;
    }
    CPhaseShifter::RealFft(data.data(), n, -1, 2.0f / float(n));
    for (unsigned j = 0; j < n; ++j)
        EXPECT_NEAR(data[j], in[j], 1e-3) << j;

    // 4096 samples, scale 1 on the way back: the input times n/2.
    const unsigned big = 4096;
    std::vector<float> y(big), z(big);
    for (unsigned j = 0; j < big; ++j)
        y[j] = z[j] = u(rng);
    CPhaseShifter::RealFft(z.data(), big, 1, 1.0f);
    CPhaseShifter::RealFft(z.data(), big, -1, 1.0f);
    // Within single-precision rounding of values up to 2e6.
    for (unsigned j = 0; j < big; ++j)
        ASSERT_NEAR(z[j], y[j] * big / 2, 8.0) << j;
}

TEST(PhaseShifter, UnitSineComesOutNinetyDegreesApartLeftLeading) {
    CPhaseShifter p(45, 4096, Shifting());
    const double w = 2 * kPi * 1000.0 / 48000.0;
    const size_t hops = 12, half = 2048, total = (hops + 1) * half;
    std::vector<float> L(total), R(total);
    for (size_t j = 0; j < total; ++j)
        L[j] = R[j] = float(std::sin(w * double(j)));
    for (size_t k = 0; k < hops; ++k)
        p.ESPhaseShift(L.data() + k * half, R.data() + k * half);
    // The output of hop k is at [k half, (k + 1) half): measured from the third hop on, where the
    // overlap holds a full tail.
    const auto [pl, al] = PhaseOf(L, w, 2 * half, hops * half);
    const auto [pr, ar] = PhaseOf(R, w, 2 * half, hops * half);
    EXPECT_NEAR(pl, 45.0, 0.2);
    EXPECT_NEAR(pr, -45.0, 0.2);
    EXPECT_NEAR(pl - pr, 90.0, 0.2);
    EXPECT_NEAR(al, 1.0, 0.01);
    EXPECT_NEAR(ar, 1.0, 0.01);
    // Sample by sample, no delay: the left output is sin(w j + 45 degrees).
    for (size_t j = 3 * half; j < 4 * half; ++j)
        ASSERT_NEAR(L[j], std::sin(w * double(j) + kPi / 4), 0.01) << j;
}

TEST(PhaseShifter, FftSizesAndSettings) {
    for (int n : {4096, 8192}) {
        CPhaseShifter p(45, n, Shifting());
        EXPECT_TRUE(p.HasArrays());
        EXPECT_EQ(p.FftSize(), n);
    }
    try {
        CPhaseShifter p(45, 6000, Shifting());
        ADD_FAILURE() << "6000 accepted";
    } catch (const coreenc::EncSetupError& e) {
        EXPECT_STREQ(e.what(), "InitPhaseShift: FFT Size = 6000 is invalid.");
    }
    PhaseShifterSettings odd = Shifting();
    odd.nProcSIMDSupport = 7;
    EXPECT_THROW(CPhaseShifter(45, 4096, odd), coreenc::EncSetupError);
    for (int v : {0, 1, 100}) {
        odd.nProcSIMDSupport = v;
        EXPECT_NO_THROW(CPhaseShifter(45, 4096, odd));
    }
    // Without phase shifting nothing is allocated, whatever the size.
    CPhaseShifter off(45, 6000, PhaseShifterSettings{});
    EXPECT_FALSE(off.HasArrays());
}

TEST(PhaseShifter, FoldInWithItsLimit) {
    // Rows of 4 samples, one frame of 4: C, L, R, Ls, Rs, then the ES row(s) (no LFE).
    const auto run = [](int es, std::vector<float> rows) {
        PhaseShifterSettings s;
        s.nExtraChannels = es;
        s.nRowLength = 4;
        s.nFramesPerBlock = 1;
        s.nFrameLength = 4;
        CPhaseShifter p(45, 4096, s);
        CPhaseShifter::PreProcess4ES(&p, rows.data());
        return rows;
    };
    const float k = 0.70709228515625f;
    // One ES channel feeds both surrounds: 8192 k = 5792.5, so the left surround peaks at exactly
    // 8388607 and nothing is scaled.
    std::vector<float> rows(6 * 4, 0.0f);
    rows[3 * 4] = 8382814.5f;
    rows[4 * 4] = -100.0f;
    rows[5 * 4] = 8192.0f;
    rows[5 * 4 + 1] = 2.0f;
    std::vector<float> out = run(1, rows);
    EXPECT_EQ(out[3 * 4], 8388607.0f);
    EXPECT_EQ(out[4 * 4], -100.0f + 8192.0f * k);
    EXPECT_EQ(out[3 * 4 + 1], 2.0f * k);
    EXPECT_EQ(out[4 * 4 + 1], 2.0f * k);
    EXPECT_EQ(out[5 * 4], 8192.0f);
    // One more: the peak 8388608 scales the frame's surrounds and ES row by 8388607 / 8388608.
    rows[3 * 4] = 8382815.5f;
    out = run(1, rows);
    const float g = 8388607.0f / 8388608.0f;
    EXPECT_EQ(out[3 * 4], 8388608.0f * g);
    EXPECT_EQ(out[5 * 4], 8192.0f * g);
    EXPECT_EQ(out[4 * 4], (-100.0f + 8192.0f * k) * g);
    EXPECT_EQ(out[0], 0.0f);
    // Two ES channels: the first into the left surround, the second into the right.
    std::vector<float> two(7 * 4, 0.0f);
    two[5 * 4] = 1000.0f;
    two[6 * 4] = -3000.0f;
    out = run(2, two);
    EXPECT_EQ(out[3 * 4], 1000.0f * k);
    EXPECT_EQ(out[4 * 4], -3000.0f * k);
    // Three are refused.
    testing::internal::CaptureStdout();
    EXPECT_THROW(run(3, two), const char*);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Up to two channels can be processed for matrix ES."),
        std::string::npos);
}
