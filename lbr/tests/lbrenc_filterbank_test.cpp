// The residual analysis filter bank against a direct double-precision model of the rule (long
// window, MDCT by its sum, butterflies, 4-point inverse by its sum, overlap), the butterflies'
// reach per class, the order of the half steps, and where a sinusoid at a subband's centre lands.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LBRENC_FilterBank.h"
#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

constexpr double kPi = std::numbers::pi;

// One channel of the bank in double precision; butterflies on request.
struct Model {
    // M is both the inputs per half step and the spectral lines it yields, and M = 4 * nsub, so a
    // subband owns four lines. Class 1 has 16 subbands and M = 64.
    int nsub, M;
    bool butterflies;
    // State carried between half steps: the last M inputs, and four windowed samples per subband
    // waiting to be added. Both start at zero, so a bank can match the model only if its history
    // starts at zero too.
    std::vector<double> previous, overlap;
    // The vectors are sized from the member M, which works because nsub and M are declared, and so
    // initialised, before them.
    Model(int frameClass, bool withButterflies)
        : nsub(8 << frameClass), M(32 << frameClass), butterflies(withButterflies), previous(M), overlap(M) {}

    // Turns M new inputs into four samples per subband, written at offset 0 or 4 of the subband's
    // eight. It updates both histories, so half steps must run in time order.
    void halfStep(const float* in, std::vector<double>& out, int offset) {
        // The 512-entry window is thinned to M entries: class 0 reads entries 0, 16, ..., 496,
        // class 3 every second one.
        const int N = 2 * M, stride = 512 / M;
        std::vector<double> block(N);
        for (int i = 0; i < M; ++i) {
            // The older M samples take the rising window and the new ones the same entries in
            // reverse. previous[i] has to be read here before the last line of the loop replaces
            // it.
            block[i] = previous[i] * lbrenc_LongWin[i * stride];
            block[M + i] = in[i] * static_cast<double>(lbrenc_LongWin[(M - 1 - i) * stride]);
            previous[i] = in[i];
        }
        std::vector<double> X(M);
        // MDCT by its defining sum: 2M windowed samples give M lines, scaled by 1 / sqrt(N). For
        // class 0, N is 64 and the sum is divided by 8.
        for (int k = 0; k < M; ++k) {
            double sum = 0.0;
            for (int n = 0; n < N; ++n)
                sum += block[n] * std::cos(2.0 * kPi / N * (n + 0.5 + N / 4.0) * (k + 0.5));
            X[k] = sum / std::sqrt(static_cast<double>(N));
        }
        if (butterflies) {
            // With a = cos^2 and b = sin^2, g = 1 / (a^2 + b^2) makes each butterfly below the
            // exact inverse of the matrix [a b; -b a]. It is not a pure rotation: g is about 1.079
            // for the outer pair and 1.745 for the inner one, and the pair's energy grows by that
            // factor.
            const double t1 = kPi / 16, t3 = 3 * kPi / 16;
            const double a1 = std::cos(t1) * std::cos(t1), b1 = std::sin(t1) * std::sin(t1),
                         g1 = 1 / (a1 * a1 + b1 * b1);
            const double a3 = std::cos(t3) * std::cos(t3), b3 = std::sin(t3) * std::sin(t3),
                         g3 = 1 / (a3 * a3 + b3 * b3);
            for (int j = 12; j <= nsub - 2; ++j) {
                // All four lines are copied first, because each result needs an old value that the
                // assignments overwrite.
                const double p = X[4 * j + 2], q = X[4 * j + 3], r = X[4 * j + 4], t = X[4 * j + 5];
                X[4 * j + 2] = (p * a1 - t * b1) * g1;
                X[4 * j + 5] = (t * a1 + p * b1) * g1;
                X[4 * j + 3] = (q * a3 - r * b3) * g3;
                X[4 * j + 4] = (r * a3 + q * b3) * g3;
            }
        }
        // Each subband's four lines go through a short inverse MDCT of eight outputs. The first
        // four complete the samples left by the previous half step, the last four are kept for the
        // next.
        for (int j = 0; j < nsub; ++j) {
            double y[8];
            for (int n = 0; n < 8; ++n) {
                double sum = 0.0;
                for (int k = 0; k < 4; ++k)
                    sum += X[4 * j + k] * std::cos(kPi * (2 * n + 5) * (2 * k + 1) / 16.0);
                y[n] = std::sqrt(2.0) * sum;
            }
            for (int i = 0; i < 4; ++i) {
                // The stored overlap must be used before the next statement overwrites it with the
                // falling half of this block.
                out[8 * j + offset + i] = y[i] * lbrenc_ShortWin[i] + overlap[4 * j + i];
                overlap[4 * j + i] = y[4 + i] * lbrenc_ShortWin[3 - i];
            }
        }
    }
    // 2M inputs -> 8 samples per subband.
    std::vector<double> call(const float* in) {
        // Offsets 0 and 4 interleave the two half steps, so each subband's eight samples stand
        // together in time order.
        std::vector<double> out(8 * nsub);
        halfStep(in, out, 0);
        halfStep(in + M, out, 4);
        return out;
    }
};

// Owns a bank with its buffers, channel k starting at kLbrEncFilterStride * k in each. The
// constructor prepares one class and the destructor releases the bank.
struct Bank {
    std::unique_ptr<LbrEncFilterBank> bank = std::make_unique<LbrEncFilterBank>();
    // Filled with ones so that an initialisation that left the history alone would show as a
    // mismatch with the zero-started model.
    std::vector<float> history = std::vector<float>(kLbrEncFilterChannels * kLbrEncFilterStride, 1.0f);
    std::vector<float> in = std::vector<float>(kLbrEncFilterChannels * kLbrEncFilterStride);
    std::vector<float> out = std::vector<float>(kLbrEncFilterChannels * kLbrEncFilterStride);
    // EXPECT rather than ASSERT, since googletest's fatal assertions return from the function and
    // cannot be used in a constructor.
    explicit Bank(int frameClass) { EXPECT_EQ(lbrenc_FilterbankInit(*bank, history.data(), frameClass), 0); }
    ~Bank() { lbrenc_FilterbankFree(*bank); }
};

// Uniform noise in -1000..1000, repeatable for a given seed. The absolute tolerances in the tests,
// such as 0.05, are relative to this amplitude.
std::vector<float> randomSignal(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    std::vector<float> x(count);
    for (float& v : x)
        v = u(rng);
    return x;
}

TEST(LbrEncFilterBank, WindowsAreAsDescribed) {
    for (int i = 0; i < 512; ++i) {
        const double w = lbrenc_LongWin[i], v = lbrenc_LongWin[511 - i];
        EXPECT_NEAR(w * w + v * v, 1.0, 1e-6) << i;
    }
    // Power complementary about i = 255.5: the crossing of 1/sqrt 2 lies between 255 and 256.
    EXPECT_LT(lbrenc_LongWin[255], 1.0 / std::sqrt(2.0));
    EXPECT_GT(lbrenc_LongWin[256], 1.0 / std::sqrt(2.0));
    // Power complementarity alone does not fix the shape. A plain sine window of this length would
    // pass the loop above but cross 0.5 near entry 170, not between 209 and 210.
    EXPECT_LT(lbrenc_LongWin[209], 0.5);
    EXPECT_GT(lbrenc_LongWin[210], 0.5);
    EXPECT_NEAR(lbrenc_LongWin[511], 1.0, 1e-6);
    for (int i = 0; i < 4; ++i) {
        const double w = lbrenc_ShortWin[i], v = lbrenc_ShortWin[3 - i];
        EXPECT_NEAR(w * w + v * v, 1.0, 1e-6) << i;
    }
}

TEST(LbrEncFilterBank, RefusesSizesOutOfRange) {
    auto bank = std::make_unique<LbrEncFilterBank>();
    std::vector<float> buffer(kLbrEncFilterChannels * kLbrEncFilterStride);
    EXPECT_EQ(lbrenc_FilterbankInit(*bank, buffer.data(), 5), -6);
    EXPECT_EQ(lbrenc_FilterbankInit(*bank, buffer.data(), -1), -6);
    // The size argument is the class plus 3, the base-2 logarithm of the subband count, so 8 would
    // mean class 5, one past the largest.
    EXPECT_EQ(lbrenc_FilterBank(*bank, buffer.data(), buffer.data(), buffer.data(), 8, 1), -6);
    // Class 1's transform was never prepared.
    EXPECT_EQ(lbrenc_FilterbankInit(*bank, buffer.data(), 0), 0);
    std::vector<float> out(kLbrEncFilterStride), in(kLbrEncFilterStride);
    // Size 4 means class 1, while the bank was set up for class 0 just above.
    EXPECT_EQ(lbrenc_Filter128(*bank, out.data(), in.data(), buffer.data(), 4), -6);
    lbrenc_FilterbankFree(*bank);
}

// Every class against the model over several calls and two channels (the history is per channel).
TEST(LbrEncFilterBank, MatchesDirectModel) {
    for (int c = 0; c <= 3; ++c) {
        Bank b(c);
        const int M = 32 << c, nsub = 8 << c;
        Model models[2] = {Model(c, true), Model(c, true)};
        // Several calls in a row, so that a wrongly saved input or overlap shows up in the
        // following half steps.
        for (int call = 0; call < 4; ++call) {
            for (int k = 0; k < 2; ++k) {
                // The seed differs for every class, call and channel, so mixed-up channels or
                // stale input cannot match by chance.
                const auto x = randomSignal(2 * M, 100 * c + 10 * call + k);
                std::copy(x.begin(), x.end(), b.in.begin() + kLbrEncFilterStride * k);
            }
            ASSERT_EQ(lbrenc_FilterBank(*b.bank, b.out.data(), b.in.data(), b.history.data(), c + 3, 2), 0);
            for (int k = 0; k < 2; ++k) {
                const auto expected = models[k].call(b.in.data() + kLbrEncFilterStride * k);
                for (int i = 0; i < 8 * nsub; ++i)
                    ASSERT_NEAR(b.out[kLbrEncFilterStride * k + i], expected[i], 0.05)
                        << "class " << c << " call " << call << " i " << i;
            }
        }
    }
}

// Class 0 has no butterfly; class 1 rotates only j = 12, 13, 14, which touches subbands 12-15.
TEST(LbrEncFilterBank, ButterfliesRunFromSubbandTwelve) {
    for (int c = 0; c <= 1; ++c) {
        Bank b(c);
        const int M = 32 << c, nsub = 8 << c;
        Model plain(c, false);
        const auto x = randomSignal(2 * M, 7 + c);
        std::copy(x.begin(), x.end(), b.in.begin());
        ASSERT_EQ(lbrenc_FilterBank(*b.bank, b.out.data(), b.in.data(), b.history.data(), c + 3, 1), 0);
        const auto expected = plain.call(b.in.data());
        for (int j = 0; j < nsub; ++j) {
            double difference = 0.0;
            for (int i = 0; i < 8; ++i)
                difference = std::max(difference, std::abs(b.out[8 * j + i] - expected[8 * j + i]));
            if (j < 12) {
                EXPECT_LT(difference, 0.05) << "class " << c << " subband " << j;
            } else {
                EXPECT_GT(difference, 1.0) << "class " << c << " subband " << j;
            }
        }
    }
}

TEST(LbrEncFilterBank, SilenceGivesSilence) {
    Bank b(2);
    ASSERT_EQ(lbrenc_FilterbankInit(*b.bank, b.history.data(), 2), 0); // history back to zero
    // Ones in the output make samples that the bank failed to write visible.
    std::fill(b.out.begin(), b.out.end(), 1.0f);
    ASSERT_EQ(lbrenc_FilterBank(*b.bank, b.out.data(), b.in.data(), b.history.data(), 5, 8), 0);
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 8 * 32; ++i)
            ASSERT_EQ(b.out[kLbrEncFilterStride * k + i], 0.0f);
}

// The two half steps share the history: the second half first gives other samples.
TEST(LbrEncFilterBank, HalfStepOrderMatters) {
    const int c = 1, M = 64, nsub = 16;
    const auto x = randomSignal(2 * M, 99);
    Bank reference(c), swapped(c);
    ASSERT_EQ(lbrenc_FilterBank(*reference.bank, reference.out.data(), x.data(), reference.history.data(),
                                c + 3, 1),
              0);
    // Each half keeps its proper place in the output, the second at offset 4, so the difference
    // measured below comes from the order of the history updates alone.
    ASSERT_EQ(
        lbrenc_Filter128(*swapped.bank, swapped.out.data() + 4, x.data() + M, swapped.history.data(), c + 3),
        0);
    ASSERT_EQ(lbrenc_Filter128(*swapped.bank, swapped.out.data(), x.data(), swapped.history.data(), c + 3),
              0);
    double difference = 0.0;
    for (int i = 0; i < 8 * nsub; ++i)
        difference = std::max(difference, std::abs(double(reference.out[i]) - swapped.out[i]));
    EXPECT_GT(difference, 1.0);
}

// A sinusoid at the centre of subband j puts nearly all its energy there; the neighbours' level
// relative to it is measured and bounded.
TEST(LbrEncFilterBank, CentredSinusoidLandsInItsSubband) {
    for (int c : {0, 2}) {
        const int nsub = 8 << c, M = 32 << c;
        // These subbands stay off both edges, so j - 1 and j + 1 always exist. For class 2,
        // subbands 15, 17 and 30 lie where the butterflies act.
        for (int j : {1, nsub / 2 - 1, nsub / 2 + 1, nsub - 2}) {
            Bank b(c);
            ASSERT_EQ(lbrenc_FilterbankInit(*b.bank, b.history.data(), c), 0);
            std::vector<double> energy(nsub);
            const double omega = kPi * (j + 0.5) / nsub; // radians per sample; nsub subbands span 0..pi
            for (int call = 0; call < 24; ++call) {
                // The time index runs on across calls (2M samples each), which keeps the phase
                // continuous; a jump at a call border would spread energy into other subbands.
                for (int n = 0; n < 2 * M; ++n)
                    b.in[n] = static_cast<float>(1000.0 * std::sin(omega * (2 * M * call + n)));
                ASSERT_EQ(lbrenc_FilterBank(*b.bank, b.out.data(), b.in.data(), b.history.data(), c + 3, 1),
                          0);
                if (call < 4) continue; // start-up transient
                for (int s = 0; s < nsub; ++s)
                    for (int i = 0; i < 8; ++i)
                        energy[s] += double(b.out[8 * s + i]) * b.out[8 * s + i];
            }
            double total = 0.0;
            for (double e : energy)
                total += e;
            // The tiny addend keeps the logarithm finite when a neighbour holds no energy: the
            // result is then -300 dB.
            const double below = 10 * std::log10(energy[j - 1] / energy[j] + 1e-30);
            const double above = 10 * std::log10(energy[j + 1] / energy[j] + 1e-30);
            std::printf("class %d subband %d: share %.5f, neighbours %.1f dB and %.1f dB\n", c, j,
                        energy[j] / total, below, above);
            // The share is the stricter bound: two neighbours both at -15 dB would already pull it
            // down to about 0.94.
            EXPECT_GT(energy[j] / total, 0.97) << "class " << c << " subband " << j;
            EXPECT_LT(below, -15.0) << "class " << c << " subband " << j;
            EXPECT_LT(above, -15.0) << "class " << c << " subband " << j;
        }
    }
}

// The short inverses and their overlap run eight outputs a register where the processor has the
// 256-bit forms: every output and history float of several calls on two channels of every class
// equals, bit for bit, the bank's with the vector forms forbidden. Zeros of both signs and silent
// stretches among the inputs.
TEST(LbrEncFilterBank, EqualsTheNarrowFormsBitForBit) {
    // The switch outlives the test, and a failing ASSERT returns early; the destructor restores it
    // on that path too.
    struct AllowAtEnd {
        ~AllowAtEnd() { SetVectorFormsAllowed(true); }
    } allowAtEnd;
    for (int c = 0; c <= 4; ++c) {
        const int M = 32 << c;
        // Bank 0 runs with the vector forms forbidden, bank 1 with them allowed. The banks are
        // built in place, as Bank can be neither copied nor moved.
        Bank banks[2] = {Bank(c), Bank(c)};
        for (int call = 0; call < 4; ++call) {
            for (int k = 0; k < 2; ++k) {
                auto x = randomSignal(2 * M, 1000 * c + 10 * call + k);
                for (int i = 0; i < 2 * M; ++i) {
                    // Position 6 gets +0, position 19 gets -0, and so on in turn.
                    if (i % 13 == 6) x[i] = i % 2 == 0 ? 0.0f : -0.0f;
                    // Silences the whole first half step of the third call while the history still
                    // holds the second call's signal.
                    if (call == 2 && i < M) x[i] = 0.0f;
                }
                for (Bank& b : banks)
                    std::copy(x.begin(), x.end(), b.in.begin() + kLbrEncFilterStride * k);
            }
            for (int form = 0; form < 2; ++form) {
                SetVectorFormsAllowed(form == 1);
                Bank& b = banks[form];
                ASSERT_EQ(lbrenc_FilterBank(*b.bank, b.out.data(), b.in.data(), b.history.data(), c + 3, 2),
                          0);
            }
            // Runs over the whole buffers, including the parts this class does not use, so a stray
            // write by one form is caught as well.
            for (size_t i = 0; i < banks[0].out.size(); ++i) {
                // The sign is compared separately because +0 and -0 count as equal in the value
                // comparison.
                ASSERT_EQ(std::signbit(banks[1].out[i]), std::signbit(banks[0].out[i]))
                    << "class " << c << " call " << call << " float " << i;
                ASSERT_EQ(banks[1].out[i], banks[0].out[i])
                    << "class " << c << " call " << call << " float " << i;
                ASSERT_EQ(std::signbit(banks[1].history[i]), std::signbit(banks[0].history[i]))
                    << "class " << c << " call " << call << " history " << i;
                ASSERT_EQ(banks[1].history[i], banks[0].history[i])
                    << "class " << c << " call " << call << " history " << i;
            }
        }
    }
}

} // namespace
