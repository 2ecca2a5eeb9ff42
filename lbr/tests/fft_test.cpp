// FFTs against direct double-precision sums.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LbrFft.h"
#include "streamformat/CpuFeatures.h"

namespace {

using cd = std::complex<double>;

// X[k] = sum_j x[j] e^(-2 pi i jk / n), in double.
cd directBin(const std::vector<cd>& x, int k) {
    const int n = static_cast<int>(x.size());
    cd sum = 0;
    for (int j = 0; j < n; ++j) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>((int64_t{j} * k) % n) / n;
        sum += x[j] * cd(std::cos(angle), std::sin(angle));
    }
    return sum;
}

// Every bin for small sizes, a spread of bins (ends included) for large ones.
std::vector<int> binsToCheck(int n, std::mt19937& rng) {
    std::vector<int> bins;
    if (n <= 256) {
        for (int k = 0; k < n; ++k)
            bins.push_back(k);
    } else {
        bins = {0, 1, n / 2, n - 1};
        for (int i = 0; i < 12; ++i)
            bins.push_back(static_cast<int>(rng() % n));
    }
    return bins;
}

double tolerance(int n) {
    return 4e-7 * std::sqrt(static_cast<double>(n)) * (std::log2(n) + 2);
}

// n random (re, im) pairs in [-1, 1], as floats for the transform and as the double input x.
std::vector<float> randomPairs(int n, std::mt19937& rng, std::vector<cd>& x) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> data(2 * n);
    x.assign(n, 0);
    for (int j = 0; j < n; ++j) {
        data[2 * j] = u(rng);
        data[2 * j + 1] = u(rng);
        x[j] = cd(data[2 * j], data[2 * j + 1]);
    }
    return data;
}

// The transform's bins against direct sums of x.
void expectBins(const std::vector<float>& data, const std::vector<cd>& x, const std::vector<int>& bins,
                int n) {
    for (int k : bins) {
        const cd expected = directBin(x, k);
        EXPECT_NEAR(data[2 * k], expected.real(), tolerance(n)) << "n " << n << " bin " << k;
        EXPECT_NEAR(data[2 * k + 1], expected.imag(), tolerance(n)) << "n " << n << " bin " << k;
    }
}

TEST(LbrFft, InitializeRefusesSizesBeyondTheTables) {
    LbrFftTables tables;
    EXPECT_EQ(lbr_InitializeFFT(tables, 16), -6);
    EXPECT_EQ(lbr_InitializeFFT(tables, -1), -6);
    EXPECT_EQ(lbr_InitializeFFT(tables, 15), 0);
    EXPECT_EQ(hasSSESupport(), 0);
    float data[4] = {};
    EXPECT_EQ(lbr_ComplexFFT(tables, data, 3), -6); // tables of 16 not prepared
    lbr_FreeFFT(tables);
    EXPECT_TRUE(tables.bitReverse[15].empty());
}

TEST(LbrFft, TablesFollowTheirRules) {
    LbrFftTables tables;
    ASSERT_EQ(lbr_InitializeFFT(tables, 4), 0);
    ASSERT_EQ(tables.cosine[4].size(), 5u);
    EXPECT_EQ(tables.cosine[4][0], 1.0f);
    EXPECT_EQ(tables.cosine[4][4], 0.0f); // exactly
    EXPECT_EQ(tables.sine[4][0], 0.0f);
    EXPECT_NEAR(tables.sine[4][2], std::sqrt(0.5), 1e-6);
    // i reversed over 3 bits for i < 8, then 8 and 9.
    const std::vector<int32_t> reverse = {0, 4, 2, 6, 1, 5, 3, 7, 8, 9};
    EXPECT_EQ(tables.bitReverse[4], reverse);
}

TEST(LbrFft, ComplexAgainstDirectSums) {
    LbrFftTables tables;
    std::mt19937 rng(192);
    for (int m = 0; m <= 14; ++m) {
        ASSERT_EQ(lbr_InitializeFFT(tables, m + 1), 0);
        const int n = 1 << m;
        std::vector<cd> x;
        std::vector<float> data = randomPairs(n, rng, x);
        ASSERT_EQ(lbr_ComplexFFT(tables, data.data(), m), 0);
        expectBins(data, x, binsToCheck(n, rng), n);
    }
}

namespace {

// The radix-2 decimation-in-time transform of n = 2^m pairs written plainly: bit-reversed order by
// swapping, then every stage's butterflies one at a time with the twiddle of half-turn index
// t = 2kn / L read from the tables of 2n points ((cos, sin) of t up to n/2, (-cos, sin) of n - t
// beyond), each butterfly as re = br c + bi s, im = bi c - br s, a + (re, im), a - (re, im).
std::vector<float> plainTransform(const LbrFftTables& tables, std::vector<float> d, int m) {
    const int n = 1 << m;
    for (int i = 0; i < n; ++i) {
        int j = 0;
        for (int b = 0; b < m; ++b)
            j |= ((i >> b) & 1) << (m - 1 - b);
        if (j > i) {
            std::swap(d[2 * i], d[2 * j]);
            std::swap(d[2 * i + 1], d[2 * j + 1]);
        }
    }
    const std::vector<float>& cosine = tables.cosine[m + 1];
    const std::vector<float>& sine = tables.sine[m + 1];
    for (int L = 2; L <= n; L *= 2) {
        for (int start = 0; start < n; start += L) {
            for (int k = 0; k < L / 2; ++k) {
                const int t = 2 * k * n / L;
                const float c = t <= n / 2 ? cosine[t] : -cosine[n - t];
                const float s = t <= n / 2 ? sine[t] : sine[n - t];
                float* a = &d[2 * (start + k)];
                float* b = &d[2 * (start + k + L / 2)];
                const float re = b[0] * c + b[1] * s;
                const float im = b[1] * c - b[0] * s;
                b[0] = a[0] - re;
                b[1] = a[1] - im;
                a[0] = a[0] + re;
                a[1] = a[1] + im;
            }
        }
    }
    return d;
}

} // namespace

// The transform's butterflies run several to a register, and its first two stages read the input
// in bit-reversed order (from another buffer) or after reordering it (in place): every output float
// of both must equal the plain transform's bit for bit (zeros of both signs among the inputs, so
// that a changed operation shows in the sign of a zero too), and the other buffer's input stays.
// Both the 128-bit form and, where the processor has it, the 256-bit form of the stages (the first
// pass then taking three stages).
TEST(LbrFft, ComplexEqualsThePlainTransformBitForBit) {
    LbrFftTables tables;
    std::mt19937 rng(4096);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    for (int form = 0; form < 2 * 14; ++form) {
        const int m = form % 14;
        SetVectorFormsAllowed(form >= 14);
        SCOPED_TRACE(form >= 14 ? "vector forms allowed" : "vector forms forbidden");
        ASSERT_EQ(lbr_InitializeFFT(tables, m + 1), 0);
        const int n = 1 << m;
        std::vector<float> data(2 * n);
        for (int i = 0; i < 2 * n; ++i)
            data[i] = i % 7 == 3 ? (i % 2 == 0 ? 0.0f : -0.0f) : u(rng);
        const std::vector<float> expected = plainTransform(tables, data, m);
        const std::vector<float> input = data;
        std::vector<float> out(2 * n, 7.0f);
        ASSERT_EQ(lbr_ComplexFFTFrom(tables, data.data(), out.data(), m), 0);
        EXPECT_EQ(data, input);
        ASSERT_EQ(lbr_ComplexFFT(tables, data.data(), m), 0);
        for (int i = 0; i < 2 * n; ++i) {
            ASSERT_EQ(std::signbit(data[i]), std::signbit(expected[i])) << "n " << n << " float " << i;
            ASSERT_EQ(data[i], expected[i]) << "n " << n << " float " << i;
            ASSERT_EQ(std::signbit(out[i]), std::signbit(expected[i])) << "from, n " << n << " float " << i;
            ASSERT_EQ(out[i], expected[i]) << "from, n " << n << " float " << i;
        }
    }
    float one[2] = {1.0f, 2.0f};
    EXPECT_EQ(lbr_ComplexFFTFrom(tables, one, one, 0), -6); // one buffer
}

namespace {

// The real transform of the n = 2^m floats of data written plainly: the plain complex transform of
// the pairs, then the split of bin k and its partner h - k from
// X = (Z[k] + conj Z[h-k]) / 2 - i e^(-2 pi i k / n) (Z[k] - conj Z[h-k]) / 2, taken as halves of
// sums and differences and a rotation by the (cos, sin) entry k of the tables of n. n + 2 floats.
std::vector<float> plainReal(const LbrFftTables& tables, const std::vector<float>& data, int m) {
    const int n = 1 << m, h = n / 2;
    std::vector<float> expected =
        plainTransform(tables, std::vector<float>(data.begin(), data.begin() + n), m - 1);
    expected.resize(n + 2);
    const float z0re = expected[0], z0im = expected[1];
    for (int k = 1; 2 * k <= h; ++k) {
        const int j = h - k;
        const float c = tables.cosine[m][k], s = tables.sine[m][k];
        const float are = expected[2 * k], aim = expected[2 * k + 1];
        const float bre = expected[2 * j], bim = expected[2 * j + 1];
        const float sumRe = 0.5f * (are + bre), sumIm = 0.5f * (aim - bim);
        const float difRe = 0.5f * (aim + bim), difIm = 0.5f * (bre - are);
        const float rotRe = difRe * c + difIm * s, rotIm = difIm * c - difRe * s;
        expected[2 * k] = sumRe + rotRe;
        expected[2 * k + 1] = sumIm + rotIm;
        if (j != k) {
            expected[2 * j] = sumRe - rotRe;
            expected[2 * j + 1] = -sumIm + rotIm;
        }
    }
    expected[0] = z0re + z0im;
    expected[1] = 0.0f;
    expected[n] = z0re - z0im;
    expected[n + 1] = 0.0f;
    return expected;
}

void expectSameFloats(const std::vector<float>& got, const std::vector<float>& expected, const char* what,
                      int n) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::signbit(got[i]), std::signbit(expected[i])) << what << ", n " << n << " float " << i;
        ASSERT_EQ(got[i], expected[i]) << what << ", n " << n << " float " << i;
    }
}

} // namespace

// The real transform, in place and from another buffer, splits the half-size complex one into bins,
// several bins to a register: every output float equals the plain split's of the plain transform.
TEST(LbrFft, RealEqualsThePlainSplitBitForBit) {
    LbrFftTables tables;
    std::mt19937 rng(2048);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int m = 1; m <= 14; ++m) {
        ASSERT_EQ(lbr_InitializeFFT(tables, m), 0);
        const int n = 1 << m;
        std::vector<float> data(n + 2, 0.0f);
        for (int i = 0; i < n; ++i)
            data[i] = i % 5 == 2 ? -0.0f : u(rng);
        const std::vector<float> expected = plainReal(tables, data, m);
        const std::vector<float> input(data.begin(), data.begin() + n);
        std::vector<float> out(n + 2, 7.0f);
        ASSERT_EQ(lbr_RealFFTFrom(tables, input.data(), out.data(), m), 0);
        ASSERT_EQ(lbr_RealFFT(tables, data.data(), m), 0);
        expectSameFloats(data, expected, "in place", n);
        expectSameFloats(out, expected, "from", n);
    }
}

// The front end's packed spectrum reads the input through its window and scales as it stores:
// every float equals windowing into a buffer ((in - mean) window), the plain real transform, each
// value below n times the scale, then float 1 the scaled Nyquist value. Both forms of the stages.
TEST(LbrFft, PackedSpectrumEqualsWindowTransformAndScaleBitForBit) {
    LbrFftTables tables;
    std::mt19937 rng(1024);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    for (int form = 0; form < 2 * 12; ++form) {
        const int m = 1 + form % 12, n = 1 << m;
        SetVectorFormsAllowed(form >= 12);
        ASSERT_EQ(lbr_InitializeFFT(tables, m), 0);
        std::vector<float> in(n), window(n), windowed(n + 2, 0.0f);
        const float mean = u(rng), scale = 4.0f / static_cast<float>(n);
        for (int i = 0; i < n; ++i) {
            in[i] = i % 7 == 3 ? mean : u(rng); // a zero after the mean comes off
            window[i] = i % 11 == 5 ? -0.0f : u(rng);
            windowed[i] = (in[i] - mean) * window[i];
        }
        std::vector<float> expected = plainReal(tables, windowed, m);
        const float nyquist = expected[n];
        for (int i = 0; i < n; ++i)
            expected[i] *= scale;
        expected[1] = scale * nyquist;
        std::vector<float> out(n + 2, 7.0f);
        ASSERT_EQ(lbr_PackedSpectrum(tables, in.data(), mean, window.data(), scale, out.data(), m), 0);
        expectSameFloats(out, expected, form >= 12 ? "vector forms" : "128-bit forms", n);
    }
    std::vector<float> buffer(6, 1.0f);
    EXPECT_EQ(lbr_PackedSpectrum(tables, buffer.data(), 0.0f, buffer.data(), 1.0f, buffer.data(), 2), -6);
    EXPECT_EQ(lbr_PackedSpectrum(tables, buffer.data(), 0.0f, buffer.data(), 1.0f, buffer.data() + 2, 0), -6);
}

TEST(LbrFft, RealAgainstDirectSums) {
    LbrFftTables tables;
    std::mt19937 rng(44100);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int m = 0; m <= 15; ++m) {
        ASSERT_EQ(lbr_InitializeFFT(tables, m), 0);
        const int n = 1 << m;
        std::vector<float> data(n + 2, 99.0f);
        std::vector<cd> x(n);
        for (int j = 0; j < n; ++j) {
            data[j] = u(rng);
            x[j] = data[j];
        }
        ASSERT_EQ(lbr_RealFFT(tables, data.data(), m), 0);
        EXPECT_EQ(data[1], 0.0f);
        EXPECT_EQ(data[n + 1], 0.0f);
        std::vector<int> bins;
        for (int k : binsToCheck(n, rng)) {
            if (k <= n / 2) bins.push_back(k);
        }
        bins.push_back(n / 2);
        expectBins(data, x, bins, n);
    }
}

TEST(LbrFft, RealTransformOfOnesIsNAtDcAndNothingElse) {
    LbrFftTables tables;
    for (int m : {1, 2, 5, 10}) {
        ASSERT_EQ(lbr_InitializeFFT(tables, m), 0);
        const int n = 1 << m;
        std::vector<float> data(n + 2, 1.0f);
        ASSERT_EQ(lbr_RealFFT(tables, data.data(), m), 0);
        EXPECT_FLOAT_EQ(data[0], static_cast<float>(n));
        EXPECT_EQ(data[1], 0.0f);
        for (int i = 2; i < n + 2; ++i) {
            EXPECT_NEAR(data[i], 0.0f, 1e-5) << "n " << n << " at " << i;
        }
    }
}

TEST(LbrFft, MixedRadixForEveryDivisorOf192) {
    LbrMixedRadixState state;
    std::mt19937 rng(3);
    for (int n = 1; n <= 192; ++n) {
        if (192 % n != 0) continue;
        std::vector<cd> x;
        std::vector<float> data = randomPairs(n, rng, x);
        ASSERT_EQ(lbr_ComplexFFT_non2N(state, data.data(), n), 0);
        EXPECT_EQ(state.size, n);
        std::vector<int> every(n);
        for (int k = 0; k < n; ++k)
            every[k] = k;
        expectBins(data, x, every, n);
    }
    float data[20] = {};
    EXPECT_EQ(lbr_ComplexFFT_non2N(state, data, 10), -6);
    EXPECT_EQ(lbr_ComplexFFT_non2N(state, data, 0), -6);
}

TEST(LbrFft, Cos192) {
    const float* table = lbr_Cos192();
    EXPECT_EQ(table[0], 1.0f);
    EXPECT_NEAR(table[48], 0.0f, 1e-7);
    EXPECT_EQ(table[96], -1.0f);
    EXPECT_NEAR(table[32], 0.5f, 1e-7); // cos 60 degrees
}

} // namespace
