// The decoder's synthesis and LFE interpolation against the encoder's reconstruction: the
// fixed-point forms must give identical samples from identical subbands.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <cstring>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/CLFEch.h"
#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"
#include "core/tests/BankHarness.h"
#include "core/internal/LFECh.h"
#include "core/internal/PrmCh.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Random decoded subbands, a few beyond the 24-bit range to reach the clamps.
void FillSubbands(BankHarness& hb, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 300000.0);
    for (int k = 0; k < hb.nBands; ++k)
        for (int n = 0; n < hb.nBlocks; ++n)
            hb.Dec(0, k, n) = static_cast<int>(g(rng)) * (k < 4 ? 8 : 1);
    hb.Dec(0, 0, 3) = 0x7FFFFF;
    hb.Dec(0, 1, 3) = -0x800000;
}

} // namespace

TEST(DecoderSynthesis, FixedPoint32BandIsBitIdenticalToTheEncoder) {
    for (int flag : {0, 1}) {
        const int blocks = 16;
        BankHarness hb(32, 48000, blocks);
        hb.config.m_nCoreFilterType = flag;
        CAnalSynthQMFCore encoder(hb.config);
        CPrmCh ch;
        CFixPointFastDCT32Band dct(24);
        ch.m_pFixDCT32 = &dct;
        ASSERT_TRUE(ch.AllocResources4QMFHist(false, false));
        EXPECT_FALSE(ch.AllocResources4QMFHist(false, false));
        int w[512], window[1024];
        BuildFixedPrototype(flag ? kQmfPrototypeP1 : kQmfPrototypeP0, 512, kQmf32FixedScale, w);
        BuildFixedSynthesisWindow(w, 512, 32, window);
        for (int frame = 0; frame < 6; ++frame) {
            FillSubbands(hb, 100 + frame);
            encoder.AnalQMFSynthCoreAllCh(blocks, 0);
            for (int k = 0; k < 32; ++k)
                for (int n = 0; n < blocks; ++n)
                    ch.m_Subband[k].nCore[4 + n] = hb.Dec(0, k, n);
            std::vector<int> out(32 * blocks);
            // Two subframes of 8 subband samples each.
            for (int sub = 0; sub < 2; ++sub) {
                for (int k = 0; k < 32; ++k)
                    for (int n = 0; n < 8; ++n)
                        ch.m_Subband[k].nCore[4 + n] = hb.Dec(0, k, 8 * sub + n);
                ch.SynthQMF_FastFixed(4, 12, out.data() + 256 * sub, static_cast<int*>(ch.m_pHist32),
                                      static_cast<int*>(ch.m_pPartial32), window, 24);
            }
            for (int i = 0; i < 32 * blocks; ++i)
                ASSERT_EQ(out[i], hb.recon[i]) << "flag " << flag << " frame " << frame << " " << i;
        }
    }
}

TEST(DecoderSynthesis, FixedPoint64BandIsBitIdenticalToTheEncoder) {
    const int blocks = 8;
    BankHarness hb(64, 96000, blocks);
    CAnalSynthQMFExt encoder(hb.config);
    CPrmCh ch;
    CFixPointFastDCT64Band dct(24);
    ch.m_pFixDCT64 = &dct;
    ch.AllocResources4QMFHist(false, true);
    int v[1024];
    std::vector<int> window(2048);
    BuildFixedPrototype(kQmfPrototypeQ, 1024, kQmf64FixedScale, v);
    BuildFixedSynthesisWindow(v, 1024, 64, window.data());
    for (int frame = 0; frame < 4; ++frame) {
        FillSubbands(hb, 200 + frame);
        encoder.ExtQMFSynthAllCh(blocks, 0);
        // The decoder adds core and X96 samples in the lower 32 bands.
        for (int k = 0; k < 64; ++k)
            for (int n = 0; n < blocks; ++n) {
                const int x96 = k < 32 ? (n * 37 + k) % 101 - 50 : hb.Dec(0, k, n);
                ch.m_Subband[k].nX96[4 + n] = x96;
                ch.m_Subband[k].nCore[4 + n] = k < 32 ? hb.Dec(0, k, n) - x96 : 12345;
            }
        std::vector<int> out(64 * blocks);
        ch.SynthQMF96k_FastFixed(false, 4, 4 + blocks, out.data(), static_cast<int*>(ch.m_pHist64),
                                 static_cast<int*>(ch.m_pPartial64), window.data(), 24);
        for (int i = 0; i < 64 * blocks; ++i)
            ASSERT_EQ(out[i], hb.recon[i]) << frame << " " << i;
    }
}

TEST(DecoderSynthesis, FloatAndWidth32AgreeWithFixed24) {
    const int blocks = 16;
    BankHarness hb(32, 48000, blocks);
    CAnalSynthQMFCore encoder(hb.config);
    CPrmCh f32, w32;
    CFixPointFastDCT32Band dct32(32);
    w32.m_pFixDCT32 = &dct32;
    f32.AllocResources4QMFHist(true, false);
    w32.AllocResources4QMFHist(false, false);
    int w[512], window[1024];
    float fwindow[1024];
    BuildFixedPrototype(kQmfPrototypeP0, 512, kQmf32FixedScale, w);
    BuildFixedSynthesisWindow(w, 512, 32, window);
    BuildFloatSynthesisWindow32(kQmfPrototypeP0, fwindow);
    double worstFloat = 0.0, worstWide = 0.0, floatVsWide = 0.0;
    for (int frame = 0; frame < 4; ++frame) {
        std::mt19937 rng(300 + frame);
        std::normal_distribution<double> g(0.0, 200000.0);
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < blocks; ++n) {
                hb.Dec(0, k, n) = static_cast<int>(g(rng));
                f32.m_Subband[k].nCore[4 + n] = w32.m_Subband[k].nCore[4 + n] = hb.Dec(0, k, n);
            }
        encoder.AnalQMFSynthCoreAllCh(blocks, 0);
        std::vector<int> a(32 * blocks), b(32 * blocks);
        f32.SynthQMF_FastFloat(4, 4 + blocks, a.data(), static_cast<float*>(f32.m_pHist32),
                               static_cast<float*>(f32.m_pPartial32), fwindow);
        w32.SynthQMF_FastFixed(4, 4 + blocks, b.data(), static_cast<int*>(w32.m_pHist32),
                               static_cast<int*>(w32.m_pPartial32), window, 32);
        for (int i = 0; i < 32 * blocks; ++i) {
            worstFloat = std::max(worstFloat, std::fabs(double(a[i]) - hb.recon[i]));
            worstWide = std::max(worstWide, std::fabs(double(b[i]) - hb.recon[i]));
            floatVsWide = std::max(floatVsWide, std::fabs(double(a[i]) - b[i]));
        }
    }
    std::printf("float and width-32 synthesis within %.0f steps of each other; %.0f and %.0f steps "
                "from the 24-bit synthesis, whose transform pre-shift drops two input bits\n",
                floatVsWide, worstFloat, worstWide);
    EXPECT_LE(floatVsWide, 16.0);
    EXPECT_LE(worstFloat, 256.0);
    EXPECT_LE(worstWide, 256.0);
}

TEST(DecoderSynthesis, FloatRunsOfAnyLengthAreThePortableOnes) {
    // The float synthesis of a channel over runs of every kind of length (sixteen-block,
    // eight-block, four-block and single-block steps mixed), the 256-bit and the 512-bit vector
    // forms (each where the processor has it) against the portable form: the same samples, and
    // history, partial sums and ring index with the same bits, carried from run to run.
    float fwindow[1024];
    BuildFloatSynthesisWindow32(kQmfPrototypeP0, fwindow);
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "512-bit form" : "256-bit form");
        CPrmCh vec, plain;
        vec.AllocResources4QMFHist(true, false);
        plain.AllocResources4QMFHist(true, false);
        std::mt19937 rng(41);
        std::normal_distribution<double> g(0.0, 200000.0);
        for (const int len : {1, 3, 4, 5, 7, 8, 9, 12, 13, 16, 20, 24, 29, 31, 32, 17}) {
            for (int k = 0; k < 32; ++k)
                for (int n = 0; n < len; ++n)
                    vec.m_Subband[k].nCore[4 + n] = plain.m_Subband[k].nCore[4 + n] =
                        static_cast<int>(g(rng));
            std::vector<int> got(32 * len), want(32 * len);
            SetVectorFormsAllowed(false);
            plain.SynthQMF_FastFloat(4, 4 + len, want.data(), static_cast<float*>(plain.m_pHist32),
                                     static_cast<float*>(plain.m_pPartial32), fwindow);
            SetVectorFormsAllowed(true);
            SetAvx512FormsAllowed(wide);
            vec.SynthQMF_FastFloat(4, 4 + len, got.data(), static_cast<float*>(vec.m_pHist32),
                                   static_cast<float*>(vec.m_pPartial32), fwindow);
            SetAvx512FormsAllowed(true);
            ASSERT_EQ(got, want) << "run of " << len;
            ASSERT_EQ(std::memcmp(vec.m_pHist32, plain.m_pHist32, 512 * sizeof(float)), 0)
                << "run of " << len;
            ASSERT_EQ(std::memcmp(vec.m_pPartial32, plain.m_pPartial32, 32 * sizeof(float)), 0)
                << "run of " << len;
            ASSERT_EQ(vec.m_nHistIndex, plain.m_nHistIndex) << "run of " << len;
        }
    }
}

TEST(DecoderLfe, FirInterpolationEqualsTheEncoderRebuild) {
    CoreBankConfig config;
    config.m_nCoreInputRate = 96000;
    config.m_bLossy = config.m_bLossless = true;
    config.m_nLFE = 2;
    config.m_nCoreFrameSize = 2048;
    config.m_nNumSubframes = 4;
    config.m_nLFEDecimOrder = 15;
    CLFEch encoder(config);
    CLFECh decoder;
    std::vector<float> x(2048);
    std::vector<int> enc48(2048), enc96(4096);
    for (int frame = 0; frame < 4; ++frame) {
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = static_cast<float>(5e6 * std::sin(2 * M_PI * 55.0 * (n + 2048.0 * frame) / 48000.0));
        encoder.m_pInput = x.data();
        encoder.DecimationFIR();
        encoder.InterpolationFIR(enc48.data());
        encoder.InterpFIR96k(enc96.data());
        // The decoder receives the same 32 rebuilt samples as 4 subframes of 8.
        for (int sub = 0; sub < 4; ++sub) {
            decoder.m_nNumSamples = 8;
            for (int i = 0; i < 8; ++i)
                decoder.m_nSamples[8 + i] = encoder.m_pInterpInput[8 + 8 * sub + i];
            CLFECh wide;
            decoder.InterpFIR96k();
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ(decoder.m_nOutput[i], enc96[1024 * sub + i]) << frame << " " << sub << " " << i;
            // The 48 kHz form from the same history.
            std::memcpy(wide.m_nSamples, decoder.m_nSamples, sizeof wide.m_nSamples);
            wide.m_nNumSamples = 8;
            wide.InterpolationFIR();
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(wide.m_nOutput[i], enc48[512 * sub + i]);
            decoder.UpdateInterpolationHistory();
        }
    }
}

TEST(DecoderLfe, IirFormsAndMuting) {
    CLFECh a;
    a.m_nNumSamples = 2;
    a.m_nSamples[8] = 1000000;
    a.InterpolationIIR(1);
    EXPECT_NE(a.m_nOutput[0], 0); // 128 outputs per sample
    bool tail = false;
    for (int i = 128; i < 256; ++i)
        tail |= a.m_nOutput[i] != 0;
    EXPECT_TRUE(tail);
    CLFECh b;
    b.m_nNumSamples = 1;
    b.m_nSamples[8] = 1 << 30; // far beyond 24 bits
    b.InterpolationIIR(2);
    for (int i = 0; i < 64; ++i)
        EXPECT_LE(b.m_nOutput[i], 8388607);
    b.Mute();
    for (int i = 8; i < 24; ++i)
        EXPECT_EQ(b.m_nSamples[i], 0);
    b.empty();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.m_nSamples[i], 0);
}

namespace {

// The IIR interpolator as its rules state it: each LFE sample times the gain enters the first of
// three second-order sections, followed by zeros up to the interpolation factor; a section with
// coefficients (a, b, c, d) and state (s1, s2) forms w = x + a s1 + b s2 and passes on
// w + c s1 + d s2; every output is floor(y + 0.5), limited to 24 bits.
std::vector<int> PlainIir(const std::vector<int>& samples, int factor) {
    double s[3][2] = {};
    std::vector<int> out;
    for (const int sample : samples)
        for (int i = 0; i < factor; ++i) {
            double x = i == 0 ? sample * CLFECh::kIIRGain : 0.0;
            for (int k = 0; k < 3; ++k) {
                const double* c = CLFECh::kIIRSections + 4 * k;
                const double w = x + c[0] * s[k][0] + c[1] * s[k][1];
                x = w + c[2] * s[k][0] + c[3] * s[k][1];
                s[k][0] = s[k][1];
                s[k][1] = w;
            }
            const double r = std::floor(x + 0.5);
            out.push_back(r > 8388607.0 ? 8388607 : (r < -8388608.0 ? -8388608 : int(r)));
        }
    return out;
}

} // namespace

TEST(DecoderLfe, IirInterpolationMatchesThePlainSectionsAcrossSubframes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u(-8388608, 8388607);
    for (const int mode : {1, 2}) {
        const int factor = mode == 1 ? 128 : 64;
        std::vector<int> samples(32);
        for (int& v : samples)
            v = u(rng) / (1 + int(rng() % 64));
        samples[5] = 1 << 30; // far beyond 24 bits: outputs reach the limits
        samples[6] = -(1 << 30);
        samples[20] = 0; // a stretch of small values, where the rounding of halves shows
        samples[21] = 1;
        samples[22] = -1;
        const std::vector<int> expected = PlainIir(samples, factor);
        CLFECh lfe;
        // Four subframes of 8 samples; the state carries from one to the next.
        for (int sub = 0; sub < 4; ++sub) {
            lfe.m_nNumSamples = 8;
            for (int i = 0; i < 8; ++i)
                lfe.m_nSamples[8 + i] = samples[size_t(8 * sub + i)];
            lfe.InterpolationIIR(mode);
            for (int i = 0; i < 8 * factor; ++i)
                ASSERT_EQ(lfe.m_nOutput[i], expected[size_t(8 * factor * sub + i)])
                    << "mode " << mode << " subframe " << sub << " output " << i;
        }
    }
}

TEST(DecoderLfe, IirOutputsOfTheVectorFormAreThePortableOnes) {
    // The rounding and limiting of the IIR outputs, portable and vector forms, over subframes
    // that carry their state: with the decoder's gain, and with a gain so large that the outputs
    // before limiting reach beyond 2^62 in size (the peak response to one unit is about 171),
    // where the vector form hands the values to the plain conversion.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> u(-8388608, 8388607);
    std::vector<int> samples(24);
    for (int& v : samples)
        v = u(rng) / (1 + int(rng() % 4096));
    samples[3] = 8388607;
    samples[10] = 0; // small values, where the rounding of halves shows
    samples[11] = 1;
    samples[12] = -1;
    for (const double gain : {CLFECh::kIIRGain, 5e9}) {
        for (const int mode : {1, 2}) {
            std::vector<int> got[2];
            for (const bool vector : {false, true}) {
                SetVectorFormsAllowed(vector);
                CLFECh lfe;
                lfe.m_rIIRGain = gain;
                for (int sub = 0; sub < 3; ++sub) {
                    lfe.m_nNumSamples = 8;
                    for (int i = 0; i < 8; ++i)
                        lfe.m_nSamples[8 + i] = samples[size_t(8 * sub + i)];
                    lfe.InterpolationIIR(mode);
                    got[vector].insert(got[vector].end(), lfe.m_nOutput,
                                       lfe.m_nOutput + 8 * (mode == 1 ? 128 : 64));
                }
            }
            SetVectorFormsAllowed(true);
            ASSERT_EQ(got[1], got[0]) << "gain " << gain << " mode " << mode;
        }
    }
}
