// The decoder's synthesis filter bank: the 8-to-4 transform and the 256-sample inverse transform
// against plain double-precision sums and the common inverse transform, the bank's set-up by the
// library, and two halves of a channel against a plain model of every step.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lbr/internal/LbrDecSynthesis.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecPlainSynthesis.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;
using lbrdecplain::kPi;
using lbrdecplain::PlainBank;
using lbrdecplain::plainInverse;

// The fixed seed repeats the same values from run to run, so a failure can be reproduced from the
// seed alone.
std::vector<float> randomValues(size_t n, unsigned seed, float range = 1000.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-range, range);
    std::vector<float> v(n);
    for (float& x : v)
        x = value(random);
    return v;
}

// The largest magnitude, 0 for an empty vector. The tests scale their tolerances by it, since
// float rounding error grows with the size of the output.
double peakOf(const std::vector<double>& v) {
    double p = 0;
    for (double x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

TEST(LbrDecSynthesis, Constants) {
    EXPECT_FLOAT_EQ(sin16_sqrtN, static_cast<float>(std::sin(kPi / 16) / std::sqrt(8.0)));
    EXPECT_FLOAT_EQ(cos16_sqrtN, static_cast<float>(std::cos(kPi / 16) / std::sqrt(8.0)));
    EXPECT_FLOAT_EQ(sin516_sqrtN, static_cast<float>(std::sin(5 * kPi / 16) / std::sqrt(8.0)));
    EXPECT_FLOAT_EQ(cos516_sqrtN, static_cast<float>(std::cos(5 * kPi / 16) / std::sqrt(8.0)));
}

// The transform works in place, 8 values in and 4 out over the first four, so the input is copied
// before the call for the plain sum. The offset 2.5 is 1/2 plus half of the 4 outputs. The
// tolerance is 1e-5 of the input range of 1000.
TEST(LbrDecSynthesis, EightToFourTransform) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::vector<float> x = randomValues(8, seed);
        const std::vector<float> in = x;
        lbr_MDCT3(x.data());
        for (int k = 0; k < 4; ++k) {
            double sum = 0;
            for (int n = 0; n < 8; ++n)
                sum += in[n] * std::cos(kPi / 4 * (n + 2.5) * (k + 0.5));
            EXPECT_NEAR(x[k], sum / std::sqrt(8.0), 1e-5 * 1000) << seed << " " << k;
        }
    }
}

// Order 8 means 2^8 = 256 output samples from 128 lines. Both transforms overwrite their buffer,
// which is why each gets 256 floats with the spectrum in the first half. The last row shows that
// lbr_IMDCT8 does not scale by an arbitrary factor: 3 has the effect of 1, whereas 2, 4 and 8 are
// applied as given.
TEST(LbrDecSynthesis, Inverse256EqualsTheCommonTransformAndThePlainSum) {
    LbrFftTables fft;
    LbrMdctTables mdct;
    ASSERT_EQ(lbr_InitializeMDCT(mdct, fft, 8), 0);
    const struct {
        float scale;
        double applied;
    } cases[] = {{1.0f, 1.0}, {2.0f, 2.0}, {4.0f, 4.0}, {8.0f, 8.0}, {3.0f, 1.0}};
    unsigned seed = 11;
    for (const auto& c : cases) {
        std::vector<float> spectrum = randomValues(128, seed++);
        std::vector<float> fast(256, 0.0f), common(256, 0.0f);
        std::copy(spectrum.begin(), spectrum.end(), fast.begin());
        std::copy(spectrum.begin(), spectrum.end(), common.begin());
        lbr_IMDCT8(fast.data(), c.scale);
        ASSERT_EQ(lbr_IMDCT(mdct, fft, common.data(), 8, static_cast<float>(c.applied)), 0);
        const std::vector<double> plain =
            plainInverse(std::vector<double>(spectrum.begin(), spectrum.end()), 128, c.applied);
        const double peak = peakOf(plain);
        for (int i = 0; i < 256; ++i) {
            EXPECT_NEAR(fast[i], common[i], 2e-6 * peak) << c.scale << " " << i;
            EXPECT_NEAR(fast[i], plain[i], 2e-6 * peak) << c.scale << " " << i;
        }
    }
    lbr_FreeMDCT(mdct);
    lbr_FreeFFT(fft);
}

// The order follows the output lines, not the coded rate: 2 * lines = 2^order, so 128 lines give
// order 8 both for 48000 Hz and for 24000 Hz put out at 48000.
TEST(LbrDecSynthesis, BankSetUpByTheLibrary) {
    const struct {
        uint32_t rate, output;
        int order;
        int lines;
    } cases[] = {{48000, 48000, 8, 128}, {24000, 48000, 8, 128}, {48000, 96000, 9, 256},
                 {12000, 12000, 6, 32},  {96000, 96000, 9, 256}, {192000, 192000, 10, 512}};
    for (const auto& c : cases) {
        LbrDecParams p = params(2, c.rate, 128000);
        ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, c.output), 0);
        Instance d = initialized(p);
        EXPECT_EQ(d->lines, c.lines) << c.rate;
        EXPECT_EQ(2 * d->lines, 1 << c.order) << c.rate;
        // Order 8 runs the constant-table transform and prepares nothing.
        for (int m = 0; m <= kLbrMdctMaxOrder; ++m) {
            // At 12000 Hz the 32 lines need order 6, so cosine[6] is filled and the other orders
            // stay empty; in the order 8 rows every table is empty.
            EXPECT_EQ(d->bank.mdct.cosine[m].empty(), c.order == 8 || m != c.order)
                << c.rate << " order " << m;
        }
    }
}

// The lines are 4 * subbands * ratio and may not exceed 512: 32 * 4 * 8 = 1024 is refused, 16 * 4
// * 8 = 512 fits. Stereo-only would lower nChannels to 2 on success, so the 6 shows that a refusal
// writes nothing to the record. The last call reuses the same instance, which still accepts good
// parameters after three refusals.
TEST(LbrDecSynthesis, MoreLinesThanTheLongWindowAreRefused) {
    // 31250 Hz coded (class 2, 32 subbands) put out at 8 times: 1024 lines.
    Instance d = initialized(params(2, 48000, 128000));
    LbrDecParams p = params(6, 250000, 128000, kLbrDecRatio8 | kLbrDecOptStereoOnly);
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &p), -4);
    EXPECT_EQ(p.nChannels, 6); // the record is left as it was
    EXPECT_EQ(p.nOutFrameBytes, 0u);
    LbrDecParams four = params(2, 240000, 128000, kLbrDecRatio4); // 60000 Hz: 64 subbands, 1024 lines
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &four), -4);
    LbrDecParams two = params(2, 240000, 128000, kLbrDecRatio2); // 120000 Hz: 128 subbands, 1024 lines
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &two), -4);
    LbrDecParams fits = params(2, 192000, 128000, kLbrDecRatio8); // 24000 Hz: 16 subbands, 512 lines
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &fits), 0);
    EXPECT_EQ(d->lines, 512);
}

// The bank and the plain model both carry state from one half to the next, so they have to see the
// same halves in the same order. Two sub-frames with different values make the later halves depend
// on what the earlier ones left behind. Channel 1 is used so that a wrong state index would show
// up in channel 0.
TEST(LbrDecSynthesis, TwoSubFramesOfAChannelMatchThePlainModel) {
    const struct {
        uint32_t rate, output;
    } cases[] = {{48000, 48000}, {48000, 96000}, {22050, 22050},   {8000, 8000},
                 {96000, 96000}, {24000, 96000}, {192000, 192000}, {96000, 192000}};
    for (const auto& c : cases) {
        // 512 lines (192000 Hz, and 96000 Hz coded and put out at twice that) take the
        // window the 768-point one does not divide into. A caller cannot ask for output above
        // 96 kHz: the stream's own rate and rate reduction give it.
        LbrDecParams p = params(2, c.rate, 128000);
        if (c.output > 96000 && c.output != c.rate)
            p = params(2, c.output, 128000, kLbrDecRatio2);
        else
            ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, c.output), 0);
        Instance d = initialized(p);
        const int nSub = d->subbands, ratio = d->ratio, mr = d->lines;
        PlainBank plain(nSub, ratio);
        std::vector<float> out(mr);
        for (int subFrame = 0; subFrame < 2; ++subFrame) {
            const std::vector<float> residual = randomValues(8 * nSub, 100 + subFrame, 1.0f);
            // The residual holds 8 values per subband, and h picks the first or the last four;
            // each half yields d->lines samples.
            for (int h : {0, 4}) {
                lbrdec_FilterBankSpectrum(d->bank, 1, residual.data(), h, nSub, ratio);
                for (int k = 4 * nSub; k < mr; ++k)
                    ASSERT_EQ(d->bank.spectrum[k], 0.0f);
                ASSERT_EQ(lbrdec_FilterBankSynthesize(d->bank, d->fft, 1, out.data(), nSub, ratio), 0);
                const std::vector<double> expected = plain.half(residual, h);
                const double peak = peakOf(expected);
                // A silent model would make the tolerance zero and let silent output pass, so the
                // peak is checked first.
                ASSERT_GT(peak, 0.0);
                for (int i = 0; i < mr; ++i)
                    EXPECT_NEAR(out[i], expected[i], 2e-5 * peak) << c.output << " " << i;
            }
        }
        // Channel 0 was never touched.
        for (int i = 0; i < kLbrDecBankState; ++i)
            ASSERT_EQ(d->bank.state[0][i], 0.0f);
    }
}

} // namespace
