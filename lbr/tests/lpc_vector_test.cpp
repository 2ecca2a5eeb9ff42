// Linear prediction from reflection coefficients, the vector helpers and the encoder's spectrum
// front end, against hand-worked values and direct sums.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "lbr/internal/LbrLpc.h"
#include "lbr/internal/LbrSpectrum.h"
#include "lbr/internal/LbrVector.h"

namespace {

TEST(LbrLpc, StepUpRecursionByHand) {
    // k = (0.5, -0.25, 0.1): A1 = (1, 0.5); A2 = (1, 0.5 - 0.125, -0.25);
    // A3 = (1, 0.375 + 0.1 * -0.25, -0.25 + 0.1 * 0.375, 0.1).
    const float k[3] = {0.5f, -0.25f, 0.1f};
    float a[3];
    lbr_GetLPCByReflection(k, a, 3);
    // The result leaves out the leading 1 of A3, so a[0] is the coefficient of delay one and the
    // last entry is the last reflection coefficient itself.
    EXPECT_NEAR(a[0], 0.35, 1e-7);
    EXPECT_NEAR(a[1], -0.2125, 1e-7);
    EXPECT_NEAR(a[2], 0.1, 1e-7);
}

// Index 1 << (b - 1) is the zero point of a b-bit index, so each reflection coefficient is sin(0)
// and the recursion has nothing to add. The sevens filled in beforehand make an entry left
// unwritten show up.
TEST(LbrLpc, MidIndicesGiveZeros) {
    for (int b = 1; b <= 8; ++b) {
        std::vector<int> index(8, 1 << (b - 1));
        std::vector<float> a(8, 7.0f);
        lbr_GetLPC(index.data(), a.data(), 8, b);
        for (float x : a)
            EXPECT_EQ(x, 0.0f) << "b " << b;
    }
}

TEST(LbrLpc, ArcsineLawOfTheIndices) {
    // b = 4: v = index - 8; k = sin(v (pi/2) / 7.5) for v >= 0, sin(v (pi/2) / 8.5) below.
    const struct {
        int index;
        double k;
    } cases[] = {{12, std::sin(4 * std::numbers::pi / 15)}, // 48 degrees
                 {15, std::sin(7 * std::numbers::pi / 15)},
                 {0, std::sin(-8 * std::numbers::pi / 17)},
                 {5, std::sin(-3 * std::numbers::pi / 17)}};
    // At order one the predictor equals its reflection coefficient, so the index law is checked
    // apart from the recursion. The end indices 15 and 0 give angles of 84 and about -84.7
    // degrees, which keeps the magnitude of k below 1.
    for (const auto& c : cases) {
        float a = 0;
        lbr_GetLPC(&c.index, &a, 1, 4);
        EXPECT_NEAR(a, c.k, 2e-7) << c.index;
    }
    // Two indices: a = (k0 + k1 k0, k1).
    const int index[2] = {12, 0};
    float a[2];
    lbr_GetLPC(index, a, 2, 4);
    const double k0 = std::sin(4 * std::numbers::pi / 15), k1 = std::sin(-8 * std::numbers::pi / 17);
    // The two terms nearly cancel here: about 0.743 - 0.740 = 0.003.
    EXPECT_NEAR(a[0], k0 + k1 * k0, 1e-6);
    EXPECT_NEAR(a[1], k1, 1e-6);
}

TEST(LbrVector, Helpers) {
    std::vector<float> v = {4, 9, 16, 2.25f, 0};
    lbr_VectorSquareRoot(v.data(), 5);
    EXPECT_EQ(v, (std::vector<float>{2, 3, 4, 1.5f, 0}));
    std::vector<float> d = {1, 1, 1, 1, 1};
    // The sum goes into the second argument. The count of 4 stops short of the last element, which
    // has to keep its 1.
    lbr_VectorAdd(v.data(), d.data(), 4);
    EXPECT_EQ(d, (std::vector<float>{3, 4, 5, 2.5f, 1}));
    // The sum is 41.75, and every term is exact in binary, so plain equality holds.
    EXPECT_EQ(lbr_VectorDotProduct(v.data(), d.data(), 5), 6 + 12 + 20 + 3.75f + 0);
    lbr_VectorZero(d.data(), 3);
    EXPECT_EQ(d, (std::vector<float>{0, 0, 0, 2.5f, 1}));
}

TEST(LbrSpectrum, SineTable) {
    std::vector<float> table(kLbrSineTableSize);
    lbr_FillSineTable(table.data());
    EXPECT_EQ(table[0], 0.0f);
    // The peak at 4096 and the trough at 12288 put one full period at 16384 entries, with entry i
    // holding sin(2 pi i / 16384).
    EXPECT_EQ(table[4096], 1.0f);
    EXPECT_NEAR(table[2048], std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(table[12288], -1.0f, 1e-7);
}

TEST(LbrSpectrum, ABinCentredSinusoidShowsItsAmplitude) {
    std::vector<float> sine(kLbrSineTableSize);
    lbr_FillSineTable(sine.data());
    LbrFftTables tables;
    const int m = 10, n = 1 << m, bin = 37;
    const double amplitude = 0.8, phase = 0.3;
    std::vector<float> in(n), out(n + 2);
    for (int i = 0; i < n; ++i) {
        // Exactly 37 whole cycles fit in the 1024 samples, so only the window spreads the line.
        // The offset of 3.0 would show in bins 0 and 1 if the mean were not taken off before
        // windowing.
        in[i] = static_cast<float>(3.0 + amplitude * std::cos(2 * std::numbers::pi * bin * i / n + phase));
    }
    const std::vector<float> copy = in;
    ASSERT_EQ(lbrenc_MakeFFT(tables, sine.data(), in.data(), out.data(), m), 0);
    EXPECT_EQ(in, copy);
    EXPECT_NEAR(std::hypot(out[2 * bin], out[2 * bin + 1]), amplitude, 1e-5);
    // Hann leaks into the two neighbours at half the amplitude and nowhere else.
    EXPECT_NEAR(std::hypot(out[2 * bin + 2], out[2 * bin + 3]), amplitude / 2, 1e-5);
    EXPECT_NEAR(out[0], 0.0f, 1e-5); // the mean is removed
    EXPECT_NEAR(out[1], 0.0f, 1e-5); // Nyquist
    EXPECT_NEAR(std::hypot(out[2 * 100], out[2 * 100 + 1]), 0.0, 1e-5);
}

TEST(LbrSpectrum, PackedLayoutAgainstADirectSum) {
    std::vector<float> sine(kLbrSineTableSize);
    lbr_FillSineTable(sine.data());
    LbrFftTables tables;
    const int m = 4, n = 16;
    std::vector<float> in(n), out(n + 2);
    // The pattern is not symmetric and its mean is 30 / 16 - 1.5 = 0.375, so both the mean removal
    // and the sign of the imaginary parts are put to the test.
    for (int i = 0; i < n; ++i)
        in[i] = static_cast<float>((i * 7) % 5) - 1.5f;
    ASSERT_EQ(lbrenc_MakeFFT(tables, sine.data(), in.data(), out.data(), m), 0);
    double mean = 0;
    for (float x : in)
        mean += x;
    mean /= n;
    std::vector<std::complex<double>> X(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        for (int i = 0; i < n; ++i) {
            // The Hann window is the periodic one, divided by n and not n - 1.
            const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / n));
            X[k] += (in[i] - mean) * w * std::polar(1.0, -2 * std::numbers::pi * k * i / n);
        }
        // The window sums to n / 2 and a cosine puts half its amplitude in each of two mirrored
        // bins, so 4 / n brings a bin back to the amplitude.
        X[k] *= 4.0 / n;
    }
    EXPECT_NEAR(out[0], X[0].real(), 1e-5);
    // The bins at 0 and n / 2 are purely real for real input, which lets them share the first pair
    // of floats.
    EXPECT_NEAR(out[1], X[n / 2].real(), 1e-5);
    for (int k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(out[2 * k], X[k].real(), 1e-5) << k;
        EXPECT_NEAR(out[2 * k + 1], X[k].imag(), 1e-5) << k;
    }
    // Order 15 would mean 32768 samples while these buffers hold about 16, so the call has to
    // refuse before it touches them.
    EXPECT_EQ(lbrenc_MakeFFT(tables, sine.data(), in.data(), out.data(), 15), -6);
}

// Several inputs transformed in one call give each input's own transform bit for bit: their
// means are summed side by side, each in sample order as a single input's is (inputs of wide
// range, so that another order of addition would show).
TEST(LbrSpectrum, SeveralInputsEachAsAlone) {
    std::vector<float> sine(kLbrSineTableSize);
    lbr_FillSineTable(sine.data());
    LbrFftTables tables;
    for (int m : {1, 2, 3, 9}) {
        const int n = 1 << m;
        for (int count = 1; count <= 8; ++count) {
            std::vector<std::vector<float>> in(count, std::vector<float>(n)),
                out(count, std::vector<float>(n + 2));
            std::vector<const float*> inputs;
            std::vector<float*> outputs;
            for (int c = 0; c < count; ++c) {
                for (int i = 0; i < n; ++i) {
                    // r runs within 0 to 96 and also picks the power of ten: r = 8 gives about
                    // -133333, r = 9 gives -0.0013. The c term shifts the sequence so that the
                    // inputs differ.
                    const int r = (i * 37 + c * 101) % 97;
                    in[c][i] =
                        static_cast<float>(r - 48) * std::pow(10.0f, static_cast<float>(r % 9 - 4)) / 3.0f;
                }
                inputs.push_back(in[c].data());
                outputs.push_back(out[c].data());
            }
            ASSERT_EQ(lbrenc_MakeFFTs(tables, sine.data(), inputs.data(), outputs.data(), count, m), 0);
            for (int c = 0; c < count; ++c) {
                // Starts as zeros just as out[c] does, so the comparison over all n + 2 floats
                // also holds for any that the transform leaves unwritten.
                std::vector<float> alone(n + 2);
                ASSERT_EQ(lbrenc_MakeFFT(tables, sine.data(), in[c].data(), alone.data(), m), 0);
                for (int i = 0; i < n + 2; ++i) {
                    ASSERT_EQ(out[c][i], alone[i])
                        << "m " << m << " count " << count << " input " << c << " float " << i;
                }
            }
        }
    }
}

} // namespace
