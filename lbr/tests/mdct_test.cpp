// MDCT and its inverses against direct double-precision sums.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LbrFft.h"
#include "lbr/internal/LbrMdct.h"
#include "streamformat/CpuFeatures.h"

namespace {

double basis(int N, int n, int k) {
    return std::cos(2.0 * std::numbers::pi / N * (n + 0.5 + N / 4.0) * (k + 0.5));
}

std::vector<double> directMdct(const std::vector<float>& x) {
    const int N = static_cast<int>(x.size());
    std::vector<double> X(N / 2);
    for (int k = 0; k < N / 2; ++k) {
        double sum = 0;
        for (int n = 0; n < N; ++n)
            sum += x[n] * basis(N, n, k);
        X[k] = sum / std::sqrt(static_cast<double>(N));
    }
    return X;
}

std::vector<double> directImdct(const std::vector<float>& X, double g) {
    const int N = 2 * static_cast<int>(X.size());
    std::vector<double> y(N);
    for (int n = 0; n < N; ++n) {
        double sum = 0;
        for (int k = 0; k < N / 2; ++k)
            sum += X[k] * basis(N, n, k);
        y[n] = 4.0 * std::sqrt(g / N) * sum;
    }
    return y;
}

std::vector<float> randomVector(int n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = u(rng);
    return v;
}

TEST(LbrMdct, InitializeRefusesSizesBeyondTheTables) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    EXPECT_EQ(lbr_InitializeMDCT(mdct, fft, 11), -6);
    EXPECT_EQ(lbr_InitializeMDCT(mdct, fft, 1), -6);
    float data[8] = {};
    EXPECT_EQ(lbr_MDCT(mdct, fft, data, 3), -6); // not prepared
    EXPECT_EQ(lbr_InitializeMDCT(mdct, fft, 10), 0);
    lbr_FreeMDCT(mdct);
    EXPECT_EQ(lbr_IMDCT(mdct, fft, data, 10, 1.0f), -6);
}

TEST(LbrMdct, ForwardAgainstDirectSums) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    std::mt19937 rng(11);
    for (int m = 2; m <= 10; ++m) {
        ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, m), 0);
        const int N = 1 << m;
        std::vector<float> x = randomVector(N, rng);
        const std::vector<double> expected = directMdct(x);
        ASSERT_EQ(lbr_MDCT(mdct, fft, x.data(), m), 0);
        for (int k = 0; k < N / 2; ++k) {
            EXPECT_NEAR(x[k], expected[k], 2e-6 * m) << "N " << N << " k " << k;
        }
    }
}

TEST(LbrMdct, InverseAgainstDirectSums) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    std::mt19937 rng(12);
    for (float g : {1.0f, 2.0f, 8.0f}) {
        for (int m = 2; m <= 10; ++m) {
            ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, m), 0);
            const int N = 1 << m;
            std::vector<float> data = randomVector(N / 2, rng);
            const std::vector<double> expected = directImdct(data, g);
            data.resize(N);
            ASSERT_EQ(lbr_IMDCT(mdct, fft, data.data(), m, g), 0);
            for (int n = 0; n < N; ++n) {
                EXPECT_NEAR(data[n], expected[n], 1e-5 * m * std::sqrt(g)) << "N " << N << " n " << n;
            }
        }
    }
}

// The inverse's pre-twiddle and post-twiddle run four values to a register (eight where the
// processor has the 256-bit forms), the post-twiddle building the output from the even entries and
// their mirrors: every output float equals the plain steps' bit for bit (pre-twiddle, the complex
// FFT, post-twiddle into the even entries of u, u[odd i] = -u[N - 1 - i], then u rotated back by a
// quarter with the wrapped part negated). Zeros of both signs among the inputs; both forms.
TEST(LbrMdct, InverseEqualsThePlainStepsBitForBit) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    std::mt19937 rng(31);
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    for (int form = 0; form < 4; ++form) {
        const float g = form % 2 == 0 ? 1.0f : 8.0f;
        SetVectorFormsAllowed(form >= 2);
        SCOPED_TRACE(form >= 2 ? "vector forms allowed" : "vector forms forbidden");
        for (int m = 2; m <= 10; ++m) {
            ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, m), 0);
            const int N = 1 << m, q = N / 4;
            std::vector<float> data = randomVector(N / 2, rng);
            for (int k = 0; k < N / 2; k += 7)
                data[k] = k % 2 == 0 ? 0.0f : -0.0f;
            const float* c = mdct.cosine[m].data();
            const float* s = mdct.sine[m].data();
            std::vector<float> z(N / 2), u(N), expected(N);
            for (int k = 0; k < q; ++k) {
                const float a = 0.5f * data[2 * k], b = 0.5f * data[N / 2 - 1 - 2 * k];
                z[2 * k] = a * c[k] + b * s[k];
                z[2 * k + 1] = b * c[k] - a * s[k];
            }
            ASSERT_EQ(lbr_ComplexFFT(fft, z.data(), m - 2), 0);
            const float f = 4.0f * 2.0f / std::sqrt(static_cast<float>(N) / g);
            for (int k = 0; k < q; ++k) {
                u[2 * k] = (z[2 * k] * c[k] + z[2 * k + 1] * s[k]) * f;
                u[N / 2 + 2 * k] = (z[2 * k + 1] * c[k] - z[2 * k] * s[k]) * f;
            }
            for (int i = 1; i < N; i += 2)
                u[i] = -u[N - 1 - i];
            for (int i = 0; i < N; ++i)
                expected[i] = i < 3 * q ? u[q + i] : -u[i - 3 * q];
            data.resize(N);
            ASSERT_EQ(lbr_IMDCT(mdct, fft, data.data(), m, g), 0);
            for (int i = 0; i < N; ++i) {
                ASSERT_EQ(std::signbit(data[i]), std::signbit(expected[i])) << "N " << N << " sample " << i;
                ASSERT_EQ(data[i], expected[i]) << "N " << N << " sample " << i;
            }
        }
    }
}

// The forward's fold reads the rotated input straight from the block and its post-twiddle builds
// eight coefficients at a time, four values to a register: every coefficient equals the plain
// steps' bit for bit (rotate by a quarter with the wrapped part negated, fold and pre-twiddle, the
// complex FFT, post-twiddle into X[2k] and -im into X[N/2 - 1 - 2k]). Zeros of both signs and equal
// pairs (whose differences are zeros) among the inputs.
TEST(LbrMdct, ForwardEqualsThePlainStepsBitForBit) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    std::mt19937 rng(41);
    for (int m = 2; m <= 10; ++m) {
        ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, m), 0);
        const int N = 1 << m, q = N / 4;
        std::vector<float> data = randomVector(N, rng);
        for (int n = 0; n < N; n += 5)
            data[n] = n % 2 == 0 ? 0.0f : -0.0f;
        for (int n = 3; n < N / 4; n += 11)
            data[N / 2 - 1 - n] = data[n]; // a pair the fold subtracts: a zero difference
        const float* c = mdct.cosine[m].data();
        const float* s = mdct.sine[m].data();
        std::vector<float> t(N), z(N / 2), expected(N / 2);
        for (int i = 0; i < N; ++i)
            t[i] = i < q ? -data[3 * q + i] : data[i - q];
        for (int k = 0; k < q; ++k) {
            const float a = 0.5f * (t[2 * k] - t[N - 1 - 2 * k]);
            const float b = -0.5f * (t[N / 2 + 2 * k] - t[N / 2 - 1 - 2 * k]);
            z[2 * k] = a * c[k] + b * s[k];
            z[2 * k + 1] = b * c[k] - a * s[k];
        }
        ASSERT_EQ(lbr_ComplexFFT(fft, z.data(), m - 2), 0);
        const float scale = 2.0f / std::sqrt(static_cast<float>(N));
        for (int k = 0; k < q; ++k) {
            expected[2 * k] = (z[2 * k] * c[k] + z[2 * k + 1] * s[k]) * scale;
            expected[N / 2 - 1 - 2 * k] = -((z[2 * k + 1] * c[k] - z[2 * k] * s[k]) * scale);
        }
        ASSERT_EQ(lbr_MDCT(mdct, fft, data.data(), m), 0);
        for (int k = 0; k < N / 2; ++k) {
            ASSERT_EQ(std::signbit(data[k]), std::signbit(expected[k])) << "N " << N << " coefficient " << k;
            ASSERT_EQ(data[k], expected[k]) << "N " << N << " coefficient " << k;
        }
    }
}

TEST(LbrMdct, InverseOfOtherSizesAgainstDirectSums) {
    LbrImdctState state;
    std::mt19937 rng(13);
    for (int quarter = 1; quarter <= 192; ++quarter) {
        if (192 % quarter != 0) continue;
        const int N = 4 * quarter;
        for (float g : {1.0f, 4.0f}) {
            std::vector<float> data = randomVector(N / 2, rng);
            const std::vector<double> expected = directImdct(data, g);
            data.resize(N);
            ASSERT_EQ(lbr_IMDCT_non2N(state, data.data(), N, g), 0);
            for (int n = 0; n < N; ++n) {
                EXPECT_NEAR(data[n], expected[n], 2e-5 * std::sqrt(g) * std::log2(N))
                    << "N " << N << " n " << n;
            }
        }
    }
    float data[40] = {};
    EXPECT_EQ(lbr_IMDCT_non2N(state, data, 40, 1.0f), -6); // quarter 10 does not divide 192
    EXPECT_EQ(lbr_IMDCT_non2N(state, data, 6, 1.0f), -6);
}

TEST(LbrMdct, SineWindowedBlocksOverlapBackToTheInput) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    for (int m : {2, 6, 9}) {
        ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, m), 0);
        const int N = 1 << m;
        const int hop = N / 2;
        const int blocks = 6;
        std::mt19937 rng(m);
        const std::vector<float> input = randomVector(hop * (blocks + 1), rng);
        std::vector<double> window(N);
        for (int n = 0; n < N; ++n)
            window[n] = std::sin(std::numbers::pi * (n + 0.5) / N);
        std::vector<double> output(input.size(), 0.0);
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> block(N);
            for (int n = 0; n < N; ++n)
                block[n] = static_cast<float>(input[b * hop + n] * window[n]);
            ASSERT_EQ(lbr_MDCT(mdct, fft, block.data(), m), 0);
            ASSERT_EQ(lbr_IMDCT(mdct, fft, block.data(), m, 1.0f), 0);
            for (int n = 0; n < N; ++n)
                output[b * hop + n] += block[n] * window[n];
        }
        // The forward's 1/sqrt N and the inverse's 4 sqrt(1/N) make 4/N, the factor that undoes the
        // N/4 each basis pair contributes over a windowed overlap: the input comes back unscaled.
        for (size_t i = hop; i < static_cast<size_t>(hop * blocks); ++i) {
            EXPECT_NEAR(output[i], input[i], 2e-6 * m) << "N " << N << " at " << i;
        }
    }
}

TEST(LbrMdct, EightPointInverseMatchesTheGeneralOne) {
    LbrMdctTables mdct;
    LbrFftTables fft;
    ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, 3), 0);
    std::mt19937 rng(8);
    std::vector<std::vector<float>> inputs = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        inputs.push_back(randomVector(4, rng));
    for (const std::vector<float>& X : inputs) {
        std::vector<float> general = X;
        general.resize(8);
        std::vector<float> unrolled = general;
        ASSERT_EQ(lbr_IMDCT(mdct, fft, general.data(), 3, 1.0f), 0);
        lbr_IMDCT3(unrolled.data());
        const std::vector<double> expected = directImdct(X, 1.0);
        for (int n = 0; n < 8; ++n) {
            EXPECT_NEAR(unrolled[n], general[n], 1e-6) << n;
            EXPECT_NEAR(unrolled[n], expected[n], 1e-6) << n;
        }
    }
}

} // namespace
