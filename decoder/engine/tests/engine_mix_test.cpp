// The engine's down-mix set-up (level, default matrix, matrix-surround form, refusals) and asset
// mixing (mixing coefficients from a descriptor's mix metadata, main-audio scales, ramps from
// the previous frame, post-mix gain, peak limiting, refused look-ups). Expected values are worked
// from the coefficient definitions: 32768 x 10^(dB/20) rounded, products (a x b + 2^14) >> 15.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/StreamMix.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/LLFrameWriter.h"
#include "testsupport/ktlhd_test_util.h"

namespace {

int64_t Q15(int64_t a, int64_t b) {
    return (a * b + 16384) >> 15;
}

TEST(EngineDownMixSetUp, LevelFromAttenuation) {
    struct Case {
        float dB;
        int32_t q15;
    };
    // 20 dB is taken as 12 dB: 10^(-0.6) = 0.251189, x 32768 = 8230.95.
    const Case cases[] = {{20.0f, 8231}, {12.0f, 8231}, {0.0f, 32768}, {6.0f, 16423}};
    for (const Case& c : cases) {
        CKTLDecEngine e;
        KTLDecDownMixSettings s;
        s.rDwnMixAttendB = c.dB;
        e.ResetDownMixConfig(s);
        e.InitDwnMixLevel();
        EXPECT_EQ(e.nDwnMixLevel, c.q15) << c.dB;
    }
}

// 5.1 (arrangement 9 with LFE) to stereo, LFE gain 1.0 mixed in: the arrangement-9 rows at row
// start 1 are [23193 32768 0 23193 0] and [23193 0 32768 0 23193]; the LFE column (5) gets
// (5937457 x 32768 + 2^22) >> 23 = 23193 in both rows; the level is capped at 0.5 (16384), so
// 23193 -> 11597 and 32768 -> 16384; the separate-LFE gain is the mean of M[0][1] and M[1][2].
TEST(EngineDownMixSetUp, FiveOneToStereoWithTheLFEMixedIn) {
    CKTLDecEngine e;
    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = 2;
    e.ResetDownMixConfig(s);
    ASSERT_TRUE(e.InitLLDwnMixCoeffs(9, 1, false));
    EXPECT_TRUE(e.bDwnMixActive);
    EXPECT_EQ(e.nDwnMixLevel, 16384);
    EXPECT_EQ(e.nDwnMixLimiterMode, 1);
    const int32_t row0[8] = {11597, 16384, 0, 11597, 0, 11597, 0, 16384};
    const int32_t row1[8] = {11597, 0, 16384, 0, 11597, 11597, 0, 0};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(e.nLLDwnMixMtrx[0][j], row0[j]) << j;
        EXPECT_EQ(e.nLLDwnMixMtrx[1][j], row1[j]) << j;
    }
    // Built again, the old matrix is kept for the ramp.
    ASSERT_TRUE(e.InitLLDwnMixCoeffs(9, 1, false));
    EXPECT_TRUE(e.bPrevLLDwnMixMtrxValid);
    EXPECT_EQ(e.nPrevLLDwnMixMtrx[0][1], 16384);
}

// Analog compensation: the analog-domain level of the layouts replaces the level. Without an
// LFE mixed in it is the table's level itself (3/2 to 3/0: 19184; 2/2 to mono: 13550); with the
// LFE mixed in it is (23193 x level + 2^14) >> 15 (3/2 to stereo: 13566 gives 9602) and the
// linear level becomes 0.7078. Every default coefficient is then (c x level + 2^14) >> 15.
TEST(EngineDownMixSetUp, AnalogCompensationTakesTheLevelTable) {
    struct Case {
        int src, lfe, target;
        bool analog;
        int32_t level;
        bool applied;
    } cases[] = {
        {9, 1, 2, true, int32_t((int64_t(23193) * 13566 + (1 << 14)) >> 15), true},
        {9, 0, 5, true, 19184, true},
        {8, 0, 0, true, 13550, true},
        {9, 1, 2, false, 16384, false},
    };
    EXPECT_EQ(cases[0].level, 9602);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src * 100 + c.target * 10 + c.lfe);
        CKTLDecEngine e, plain;
        KTLDecDownMixSettings s;
        s.nDwnMixAMODE = c.target;
        s.bAnalogComp = c.analog;
        e.ResetDownMixConfig(s);
        s.bAnalogComp = false;
        plain.ResetDownMixConfig(s);
        ASSERT_TRUE(e.InitLLDwnMixCoeffs(c.src, c.lfe, false));
        ASSERT_TRUE(plain.InitLLDwnMixCoeffs(c.src, c.lfe, false));
        EXPECT_EQ(e.nDwnMixLevel, c.level);
        EXPECT_EQ(e.bAnalogLevelApplied, c.applied);
        if (c.applied && c.lfe > 0) {
            EXPECT_FLOAT_EQ(e.rDwnMixLevel, 0.7078f);
        }
        // The level scales the same matrix: cells empty without it stay empty.
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 7; ++j)
                EXPECT_EQ(e.nLLDwnMixMtrx[r][j] == 0, plain.nLLDwnMixMtrx[r][j] == 0) << r << " " << j;
    }
    // 3/2 to stereo with the LFE: the unity coefficients (L to L) and the -3 dB ones (C to L)
    // at the analog level.
    CKTLDecEngine e;
    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = 2;
    s.bAnalogComp = true;
    e.ResetDownMixConfig(s);
    ASSERT_TRUE(e.InitLLDwnMixCoeffs(9, 1, false));
    EXPECT_EQ(e.nLLDwnMixMtrx[0][1], int32_t((int64_t(32768) * 9602 + (1 << 14)) >> 15));
    EXPECT_EQ(e.nLLDwnMixMtrx[0][0], int32_t((int64_t(23193) * 9602 + (1 << 14)) >> 15));
    EXPECT_EQ(e.nLLDwnMixMtrx[1][2], 9602);
}

// Without an LFE to mix the level is capped at 0.7078 (floor(0.7078 x 32768 + 0.5) = 23193):
// dual mono (selection 2) to mono is the row (23193, 23193) -> (23193 x 23193 + 2^14) >> 15 =
// 16416 each; 3/2 to 2/0 by the matrix-surround form puts C at 23193 in both rows, L and R at
// unity, the surrounds at -23193 (left) and +23193 (right), all then scaled by 23193.
TEST(EngineDownMixSetUp, DefaultRowsAndMatrixSurroundForm) {
    CKTLDecEngine mono;
    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = 0;
    mono.ResetDownMixConfig(s);
    ASSERT_TRUE(mono.InitLLDwnMixCoeffs(1, 0, false));
    EXPECT_EQ(mono.nDwnMixLevel, 23193);
    EXPECT_EQ(mono.nLLDwnMixMtrx[0][0], 16416);
    EXPECT_EQ(mono.nLLDwnMixMtrx[0][1], 16416);
    EXPECT_EQ(mono.nLLDwnMixMtrx[0][7], 16416);

    CKTLDecEngine ltrt;
    s.nDwnMixAMODE = 2;
    s.bLtRtDwnMix = true;
    ltrt.ResetDownMixConfig(s);
    ASSERT_TRUE(ltrt.InitLLDwnMixCoeffs(9, 0, false));
    const int64_t lvl = 23193;
    const int64_t row0[5] = {Q15(23193, lvl), Q15(32768, lvl), 0, Q15(-23193, lvl), Q15(-23193, lvl)};
    const int64_t row1[5] = {Q15(23193, lvl), 0, Q15(32768, lvl), Q15(23193, lvl), Q15(23193, lvl)};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(ltrt.nLLDwnMixMtrx[0][j], row0[j]) << j;
        EXPECT_EQ(ltrt.nLLDwnMixMtrx[1][j], row1[j]) << j;
    }
}

TEST(EngineDownMixSetUp, LayoutsThatCannotBeDownMixedAreRefused) {
    struct Case {
        int target, src, lfe;
        bool ltrt, ok, active;
    };
    const Case cases[] = {
        {1, 9, 1, false, false, false}, // target dual mono with an LFE to mix
        {2, 2, 0, true, true, false},   // stereo to stereo: nothing to do
        {0, 2, 0, true, false, true},   // matrix surround from two channels
        {9, 9, 1, false, true, false},  // no down-mix asked
        {8, 5, 0, false, true, false},  // more target channels than source channels
        // Layouts beyond the table (6.1 with a discrete centre surround: arrangement 11) pass
        // when no down-mix is asked for, and are refused only when one is.
        {9, 11, 1, false, true, false},
        {-1, 13, 1, false, true, false},
        {2, 11, 1, false, false, true},
        {0, 0, 0, false, true, false}, // mono to mono: nothing to do
    };
    for (const Case& c : cases) {
        CKTLDecEngine e;
        KTLDecDownMixSettings s;
        s.nDwnMixAMODE = c.target;
        s.bLtRtDwnMix = c.ltrt;
        e.ResetDownMixConfig(s);
        testing::internal::CaptureStdout();
        EXPECT_EQ(e.InitLLDwnMixCoeffs(c.src, c.lfe, false), c.ok) << c.target << " " << c.src;
        testing::internal::GetCapturedStdout();
        if (c.ok) {
            EXPECT_EQ(e.bDwnMixActive, c.active);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Asset mixing

// Q15 value of a mix code: table entry 4 x (code - 1), 0.5 dB steps from -15 dB at code 31;
// entry 216 (-3 dB, code 55) holds 32768 / sqrt(2) = 23170.
int32_t MixCode(unsigned code) {
    if (code == 1) return 0;
    if (code == 55) return 23170;
    const double dB = -15.0 + (double(4 * (code - 1)) - 120.0) * 0.125;
    return int32_t(std::lround(32768.0 * std::pow(10.0, dB / 20.0)));
}

struct MixFixture {
    CKTLSubStrmHdr ss;
    CKTLDecEngine primary, secondary;

    // Stereo mix-out; column 0 (L) feeds row 0, column 1 (R) feeds rows 0 and 1.
    MixFixture(unsigned scaleL, unsigned scaleR, unsigned gainCode) {
        // L -> L 0 dB; R -> L -12 dB, R -> R -6 dB.
        enginetest::DescribeMix(
            secondary, ss, {KTL_CH_L | KTL_CH_R, {scaleL, scaleR}, {0x1, 0x3}, {{61}, {37, 49}}, gainCode});
    }
    static void Fill(CBufferAudioCh& b, uint32_t mask, const std::vector<int>& v) {
        enginetest::FillChannel(b, mask, 48000, v);
    }
    std::vector<int> Out(int i) const {
        const CBufferAudioCh& b = primary.m_pLossyEngine->m_DecBuffer[i];
        return std::vector<int>(b.pnSamples, b.pnSamples + b.nNumSamples);
    }
};

const std::vector<int> kPL = {1000, -2000, 300000, -8388608, 8388607, 0, 77, -5};
const std::vector<int> kPR = {-1000, 2000, 8388607, 12345, -8388608, 1, -77, 5};
const std::vector<int> kPC = {4000, 4000, 4000, 4000, -4000, -4000, 8388607, -8388608};
const std::vector<int> kSL = {500, 500, -300000, -8388608, 8388607, 0, 3, 3};
const std::vector<int> kSR = {100, -100, 8388607, 8388607, -8388608, 9, 9, -9};

uint32_t NthMask(uint32_t mask, unsigned n) {
    for (unsigned b = 0; b < 32; ++b)
        if ((mask & (1u << b)) && n-- == 0) return 1u << b;
    return 0;
}

int HardLimit(int64_t v) {
    return int(std::clamp<int64_t>(v, -8388608, 8388607));
}

// Left: main audio at the row-0 scale plus L at 0 dB plus R at -12 dB; right: main audio at the
// row-1 scale plus R at -6 dB; the centre, which no row reaches, at the mean row scale; then the
// post-mix gain (Q20) and the hard limiter. Full-scale sums are limited, never wrapped. The
// second mixing entry (MixPrimaryAndSecondary, limiter mode 0) gives the same result.
TEST(AssetMixing, SecondaryMixesIntoThePrimaryWithScalesCoefficientsAndPostMixGain) {
    for (bool secondEntry : {false, true})
        for (unsigned gainCode : {30u, 24u}) {
            SCOPED_TRACE(secondEntry ? "MixPrimaryAndSecondary" : "MixActiveAssets");
            MixFixture f(49, 61, gainCode);
            MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kPL);
            MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kPR);
            MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[2], KTL_CH_C, kPC);
            MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kSL);
            MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kSR);
            unsigned g = 0;
            ASSERT_TRUE(f.secondary.m_AssetHdr.GetPostMixGainCoeff(g));
            EXPECT_EQ(g == 1048576u, gainCode == 30);
            if (secondEntry) {
                ASSERT_TRUE(f.secondary.MixPrimaryAndSecondary(&f.primary, 0, 0));
            } else {
                ASSERT_TRUE(f.secondary.MixActiveAssets(&f.primary, 0, 0, false));
                ASSERT_TRUE(f.secondary.PeakLimitMixOut(&f.primary, 0));
            }
            const int64_t sL = MixCode(49), sR = MixCode(61), cLL = MixCode(61), cRL = MixCode(37),
                          cRR = MixCode(49);
            ASSERT_EQ(sL, 16423);
            ASSERT_EQ(cRL, 8231);
            const int64_t mean = (sL + sR) / 2;
            auto gain = [&](int64_t x) { return g == 1048576u ? x : (int64_t(g) * x + 524288) >> 20; };
            std::vector<int> eL, eR, eC;
            for (size_t n = 0; n < kPL.size(); ++n) {
                const int64_t l = (sL * kPL[n] + cLL * kSL[n] + cRL * kSR[n] + 16384) >> 15;
                const int64_t r = (sR * kPR[n] + cRR * kSR[n] + 16384) >> 15;
                eL.push_back(HardLimit(gain(l)));
                eR.push_back(HardLimit(gain(r)));
                eC.push_back(HardLimit(gain(Q15(mean, kPC[n]))));
            }
            EXPECT_EQ(f.Out(0), eL) << gainCode;
            EXPECT_EQ(f.Out(1), eR) << gainCode;
            EXPECT_EQ(f.Out(2), eC) << gainCode;
        }
}

// A second frame with a new row-0 scale ramps from the old one over the frame: at sample n the
// scale is s0 + ((n x (s1 - s0) + 4) >> 3) for 8 samples; a user scale of one half halves every
// mix coefficient (not the main-audio scales), and the coefficients ramp the same way.
TEST(AssetMixing, ScalesRampFromThePreviousFrameAndUserScaleHalvesCoefficients) {
    MixFixture f(49, 61, 30);
    const std::vector<int> ones(8, 8192);
    MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, ones);
    MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, ones);
    MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, std::vector<int>(8, 0));
    MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, std::vector<int>(8, 0));
    ASSERT_TRUE(f.secondary.MixActiveAssets(&f.primary, 0, 0, false));
    // Frame 2: row-0 scale code 61 (unity), the primary's inputs refilled, secondary L = 4096.
    ASSERT_TRUE(f.secondary.m_AssetHdr.SetMainAudioScaleCode(0, 0, 61));
    MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, ones);
    MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, std::vector<int>(8, 4096));
    f.secondary.nUserMixScale = 16384;
    ASSERT_TRUE(f.secondary.MixActiveAssets(&f.primary, 0, 0, false));
    // Scale 16423 -> 32768; L -> L coefficient 32768 -> 16384 (halved by the user scale).
    const int64_t s0 = 16423, s1 = 32768, c0 = 32768, c1 = Q15(16384, 32768);
    std::vector<int> expected;
    for (int64_t n = 0; n < 8; ++n) {
        const int64_t s = s0 + ((n * (s1 - s0) + 4) >> 3);
        const int64_t c = c0 + ((n * (c1 - c0) + 4) >> 3);
        expected.push_back(int((s * 8192 + c * 4096 + 16384) >> 15));
    }
    EXPECT_EQ(f.Out(0), expected);
}

// A main-audio scale code outside the table (0) fails the look-up: the asset is not mixed and
// the primary's samples stay as they were.
TEST(AssetMixing, FailedLookUpLeavesThePrimaryUntouched) {
    MixFixture f(0, 61, 30);
    MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kPL);
    MixFixture::Fill(f.primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kPR);
    MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kSL);
    MixFixture::Fill(f.secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kSR);
    EXPECT_FALSE(f.secondary.MixActiveAssets(&f.primary, 0, 0, false));
    EXPECT_EQ(f.Out(0), kPL);
    EXPECT_EQ(f.Out(1), kPR);
    // A configuration index the substream header does not have is refused as well.
    MixFixture g(49, 61, 30);
    EXPECT_FALSE(g.secondary.LookUpAssetMixCoefArray(1));
}

// A substream header with mix metadata and one mix-out configuration of channel mask `mask`.
bool OneMixOut(CKTLSubStrmHdr& ss, uint32_t mask) {
    return ss.SetMixMetadataEnable(true) && ss.SetNumMixConfigurations(1) &&
           ss.SetMixOutChMaskByChMask(0, mask);
}

// An asset with mix metadata for mix-out configuration 0 of `ss`: channel c (the c-th channel of
// `mask`) feeds mix-out row c alone with coefficient code `code`; main-audio scales at 0 dB.
void IdentityMixAsset(CKTLDecEngine& e, CKTLSubStrmHdr& ss, uint32_t mask, unsigned code,
                      const std::vector<std::vector<int>>& ch) {
    CKTLAssetHeader& a = e.m_AssetHdr;
    a.pOwner = &ss;
    a.nuTotalNumChs = unsigned(ch.size());
    a.bMixMetadataPresent = true;
    ASSERT_TRUE(a.ReallocNumMainAudioScaleCode());
    ASSERT_TRUE(a.SetMainAudioScaleCode(0, 0, 61));
    ASSERT_TRUE(a.ReallocNumMixMapMask());
    for (unsigned c = 0; c < ch.size(); ++c)
        ASSERT_TRUE(a.SetMixMapMask(0, 0, c, 1u << c));
    ASSERT_TRUE(a.ReallocNumMixCoeffs(false));
    for (unsigned c = 0; c < ch.size(); ++c) {
        ASSERT_TRUE(a.SetMixCoeff(0, 0, c, 0, code));
        MixFixture::Fill(e.m_pLossyEngine->m_DecBuffer[c], NthMask(mask, c), ch[c]);
    }
}

// A 5.0 mix-out (C L R Ls Rs) into a stereo primary folds through the rows
// [23193 32768 0 23193 0] and [23193 0 32768 0 23193], each scaled by 23193 (-3 dB, no LFE):
// 23193 -> (23193 x 23193 + 2^14) >> 15 = 16416, 32768 -> 23193. With the mix-out LFE folded
// into a primary without one, the scale is 16384 and the LFE column gets (32768 x 5937457 +
// 2^22) >> 23 = 23193, scaled to 11597, in rows 0 and 1.
TEST(AssetMixing, FiveChannelMixOutFoldsIntoAStereoPrimary) {
    CKTLDecEngine e;
    bool need = false;
    ASSERT_TRUE(e.InitMixCoeffDwnMixCoeffs(nullptr, 2, 0, 9, 0, need));
    EXPECT_TRUE(need);
    const int32_t row0[5] = {16416, 23193, 0, 16416, 0}, row1[5] = {16416, 0, 23193, 0, 16416};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(e.nMixDwnMixMtrx[0][j], row0[j]) << j;
        EXPECT_EQ(e.nMixDwnMixMtrx[1][j], row1[j]) << j;
    }
    EXPECT_EQ(e.nMixDwnMixMtrx[0][7], 23193); // mean of M[0][1] and M[1][2]
    ASSERT_TRUE(e.InitMixCoeffDwnMixCoeffs(nullptr, 2, 0, 9, 2, need));
    EXPECT_EQ(e.nMixDwnMixMtrx[0][1], 16384);
    EXPECT_EQ(e.nMixDwnMixMtrx[0][5], 11597);
    EXPECT_EQ(e.nMixDwnMixMtrx[1][5], 11597);
    // Stereo into stereo needs no fold; a dual-mono primary cannot take an LFE.
    ASSERT_TRUE(e.InitMixCoeffDwnMixCoeffs(nullptr, 2, 0, 2, 0, need));
    EXPECT_FALSE(need);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(e.InitMixCoeffDwnMixCoeffs(nullptr, 1, 0, 9, 2, need));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("The DwnMixAMODE=1 is not a valid down-mix mode !"),
              std::string::npos);
}

// Analog compensation in the mixing fold: the analog-domain level of the primary's layout, asked
// with entry 0 (the primary carries no embedded down-mix), replaces the -3 dB scale, and with the
// mix-out LFE folded in it is taken -3 dB further: (level x 23193 + 2^14) >> 15. A 5.0 mix-out
// into a 3/0 primary (rows [32768 0 0 0 0], [0 32768 0 23193 0], [0 0 32768 0 23193]): level
// 13566 (3/0, entry 0), so 32768 -> 13566 and 23193 -> 9602; with the LFE, scale 9602, 32768 ->
// 9602, 23193 -> 6796, and the LFE column (32768 at -3 dB: 23193) in rows 1 and 2 -> 6796. A 2/2
// primary takes 13550 (2/2, entry 0): 32768 -> 13550, 23193 -> 9591. A stereo primary has no
// analog level: the -3 dB scale stays (23193 -> 16416).
TEST(AssetMixing, AnalogCompensationTakesTheAnalogLevelOfThePrimary) {
    struct Case {
        int prm, mixLFE;
        bool analog;
        std::vector<std::vector<int32_t>> rows; // expected matrix rows, mix-out columns (+ LFE)
        int32_t lfeToLfe;
    } cases[] = {
        {5, 0, true, {{13566, 0, 0, 0, 0}, {0, 13566, 0, 9602, 0}, {0, 0, 13566, 0, 9602}}, 13566},
        {5, 2, true, {{9602, 0, 0, 0, 0, 0}, {0, 9602, 0, 6796, 0, 6796}, {0, 0, 9602, 0, 6796, 6796}}, 9602},
        {5, 0, false, {{23193, 0, 0, 0, 0}, {0, 23193, 0, 16416, 0}, {0, 0, 23193, 0, 16416}}, 23193},
        {8,
         0,
         true,
         {{9591, 13550, 0, 0, 0}, {9591, 0, 13550, 0, 0}, {0, 0, 0, 13550, 0}, {0, 0, 0, 0, 13550}},
         13550},
        {2, 0, true, {{16416, 23193, 0, 16416, 0}, {16416, 0, 23193, 0, 16416}}, 23193},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prm * 100 + c.mixLFE * 10 + int(c.analog));
        CKTLDecEngine e;
        KTLDecDownMixSettings s;
        s.bAnalogComp = c.analog;
        e.ResetDownMixConfig(s);
        bool need = false;
        ASSERT_TRUE(e.InitMixCoeffDwnMixCoeffs(nullptr, c.prm, 0, 9, c.mixLFE, need));
        ASSERT_TRUE(need);
        for (size_t r = 0; r < c.rows.size(); ++r)
            for (size_t j = 0; j < c.rows[r].size(); ++j)
                EXPECT_EQ(e.nMixDwnMixMtrx[r][j], c.rows[r][j]) << r << " " << j;
        EXPECT_EQ(e.nMixDwnMixMtrx[0][7], c.lfeToLfe);
    }
}

// A five-channel secondary (C L R Ls Rs, each channel to its own mix-out row at 0 dB) mixed into
// a stereo primary: its coefficients are folded into L and R through the matrix above, then the
// primary L and R are scaled by the row scales of the first two mix-out rows (C and L, 0 dB).
TEST(AssetMixing, FoldedSecondaryMixesIntoStereo) {
    const uint32_t five = KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS;
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, five));
    CKTLDecEngine primary, secondary;
    const std::vector<int> pl = {100, -100, 5000, 0}, pr = {7, 8, 9, 10};
    const std::vector<std::vector<int>> in = {
        {1000, 2000, -3000, 4}, {10, 20, 30, 40}, {-5, -6, -7, -8}, {300, 300, 300, 300}, {-64, 64, -64, 64}};
    IdentityMixAsset(secondary, ss, five, 61, in);
    MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, pl);
    MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, pr);
    ASSERT_TRUE(secondary.MixActiveAssets(&primary, 0, 0, false));
    EXPECT_EQ(secondary.nMixOutChMask, uint32_t(KTL_CH_L | KTL_CH_R));
    const int64_t L[5] = {16416, 23193, 0, 16416, 0}, R[5] = {16416, 0, 23193, 0, 16416};
    for (size_t n = 0; n < pl.size(); ++n) {
        int64_t l = 32768 * int64_t(pl[n]), r = 32768 * int64_t(pr[n]);
        for (int c = 0; c < 5; ++c) {
            l += Q15(L[c], 32768) * in[size_t(c)][n];
            r += Q15(R[c], 32768) * in[size_t(c)][n];
        }
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[0].pnSamples[n], (l + 16384) >> 15) << n;
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[1].pnSamples[n], (r + 16384) >> 15) << n;
    }
}

// A 7.1 mix-out (C L R Ls Rs LFE1 Lsr Rsr) into a 5.1 primary: without an ES matrix from the
// primary, Lsr reaches Ls at 27440 and Rs at 17911 (Rsr the mirror), then every coefficient is
// taken down by 23198 (-3 dB); the rows become C L R Ls Rs LFE1.
TEST(AssetMixing, SevenOneMixOutFoldsIntoFiveOneByTheFixedRemap) {
    const uint32_t seven = 0x1BF, five = 0x3F;
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, seven));
    CKTLDecEngine primary, secondary;
    const std::vector<int> z(4, 0);
    IdentityMixAsset(secondary, ss, seven, 61, std::vector<std::vector<int>>(8, z));
    for (unsigned c = 0; c < 6; ++c)
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[c], NthMask(five, c), z);
    ASSERT_TRUE(secondary.LookUpAssetMixCoefArray(&primary, 0));
    EXPECT_EQ(secondary.nMixOutChMask, five);
    ASSERT_EQ(secondary.nNumMixOutCh, 6);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) {
            int64_t g = r == c ? 32768 : 0;
            if (c == 6) g = r == 3 ? 27440 : r == 4 ? 17911 : 0; // Lsr
            if (c == 7) g = r == 3 ? 17911 : r == 4 ? 27440 : 0; // Rsr
            EXPECT_EQ(secondary.GetMixCoeffs(r, c), Q15(g, 23198)) << r << " " << c;
        }
}

// A 5.1 mix-out into a primary with both alternate surround pairs (C L R LFE1 Lsr Rsr Lss Rss):
// the secondary's Ls reaches Lss and Lsr, Rs reaches Rss and Rsr, each at the coefficient x
// 23170 / 32768; the primary's own audio in those channels keeps the Ls/Rs row scales (0 dB).
TEST(AssetMixing, FiveOneSurroundsReachBothSurroundPairsOfASplitPrimary) {
    const uint32_t five = 0x3F, split = 1959;
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, five));
    CKTLDecEngine primary, secondary;
    const std::vector<int> p = {100, 200, -300, 400};
    std::vector<std::vector<int>> in;
    for (int c = 0; c < 6; ++c)
        in.push_back({1000 * (c + 1), -1000 * (c + 1), 7 * c, 8388607});
    IdentityMixAsset(secondary, ss, five, 61, in);
    for (unsigned c = 0; c < 8; ++c)
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[c], NthMask(split, c), p);
    ASSERT_TRUE(secondary.MixActiveAssets(&primary, 0, 0, false));
    const int64_t k = Q15(32768, 23170);
    auto expect = [&](uint32_t mask, int src) {
        int found = 0;
        for (const CBufferAudioCh& b : primary.m_pLossyEngine->m_DecBuffer) {
            if (b.nChMask != mask) continue;
            ++found;
            for (size_t n = 0; n < p.size(); ++n)
                EXPECT_EQ(b.pnSamples[n], (32768 * int64_t(p[n]) + k * in[size_t(src)][n] + 16384) >> 15)
                    << std::hex << mask << std::dec << " " << n;
        }
        EXPECT_EQ(found, 1) << std::hex << mask;
    };
    expect(KTL_CH_LSS, 3);
    expect(KTL_CH_LSR, 3);
    expect(KTL_CH_RSS, 4);
    expect(KTL_CH_RSR, 4);
}

// The stream-level run: the primary's own audio comes back through the mixer engine at 0 dB, the
// secondary adds its channels at -6 dB times its user scale (one half); with one asset the
// buffers are left alone.
TEST(StreamMixing, SecondaryIsMixedInMixOrderWithItsUserScale) {
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, KTL_CH_L | KTL_CH_R));
    CKTLDecEngine primary, secondary;
    const std::vector<int> pl = {1000, -2000, 300000, 0}, pr = {5, 6, -7, 8};
    const std::vector<int> sl = {4000, 4000, -4000, 123456}, sr = {-1, -1000, 1000, 0};
    IdentityMixAsset(primary, ss, KTL_CH_L | KTL_CH_R, 61, {pl, pr});
    IdentityMixAsset(secondary, ss, KTL_CH_L | KTL_CH_R, 49, {sl, sr});
    CKTLDecStreamMixer mixer;
    mixer.SetMixAssets({&primary});
    ASSERT_TRUE(mixer.MixActiveAssets(false, 0));
    std::vector<int> l(primary.m_pLossyEngine->m_DecBuffer[0].pnSamples,
                       primary.m_pLossyEngine->m_DecBuffer[0].pnSamples + 4);
    EXPECT_EQ(l, pl);
    ASSERT_TRUE(mixer.SetUserDefScaleMixActiveAssets(1, 16384u));
    mixer.SetMixAssets({&primary, &secondary});
    ASSERT_TRUE(mixer.MixActiveAssets(false, 0));
    const int64_t c = Q15(16384, MixCode(49));
    for (size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[0].pnSamples[n],
                  (32768 * int64_t(pl[n]) + c * sl[n] + 16384) >> 15);
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[1].pnSamples[n],
                  (32768 * int64_t(pr[n]) + c * sr[n] + 16384) >> 15);
    }
}

// Metadata across the mix assets: the last asset that answers wins. Secondary gain: dialogue
// normalisation -4 dB against no ES scale gives -4 dB and unity; without dialogue normalisation
// and a stereo down-mix whose scale is -3 dB (23170, no carried coefficients), the gain is
// truncate(float(10^(E / 20)) x 32768) with E = 20 log10(23170 / 32768).
TEST(StreamMixing, MetadataQueriesAndSecondaryGain) {
    CKTLDecEngine a, b;
    a.m_AssetHdr.bDRCCoefPresent = true;
    a.m_AssetHdr.nuDRCCode = 100;
    b.m_AssetHdr.bDRCCoefPresent = true;
    b.m_AssetHdr.nuDRCCode = 200;
    b.m_AssetHdr.bDialNormPresent = true;
    b.m_AssetHdr.nuDialNormCode = 4;
    CKTLDecStreamMixer m;
    float dB = 0.0f, expect = 0.0f;
    EXPECT_FALSE(m.GetDRCdB(dB));
    m.SetMixAssets({&a, &b});
    ASSERT_TRUE(m.GetDRCdB(dB));
    ASSERT_TRUE(b.m_AssetHdr.GetDRCdB(expect));
    EXPECT_EQ(dB, expect);
    unsigned q15 = 0;
    ASSERT_TRUE(m.GetSecGainControl(dB, q15, false));
    EXPECT_EQ(dB, -4.0f);
    EXPECT_EQ(q15, 32768u);

    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = 2;
    CKTLDecEngine stereo;
    stereo.ResetDownMixConfig(s);
    m.SetMixAssets({&stereo});
    unsigned es = 0;
    ASSERT_TRUE(m.GetESDownMixScaleCoeff(es, true));
    EXPECT_EQ(es, 23170u);
    ASSERT_TRUE(m.GetSecGainControl(dB, q15, true));
    const float E = 20.0f * std::log10(23170.0f / 32768.0f);
    EXPECT_EQ(dB, 0.0f);
    EXPECT_EQ(q15, unsigned(std::trunc(float(std::pow(10.0, double(E) / 20.0)) * 32768.0f)));
    EXPECT_NEAR(double(q15), 23170.0, 1.0);
}

// A user scale changed between two frames of the run: the secondary's coefficients ramp from
// the last frame's (scaled by one half) to this frame's (unity) over the frame's four samples,
// c(n) = c0 + ((n x (c1 - c0) + 2) >> 2); the primary passes at 0 dB.
TEST(StreamMixing, UserScaleChangedMidStreamRamps) {
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, KTL_CH_L | KTL_CH_R));
    CKTLDecEngine primary, secondary;
    const std::vector<int> pl = {1000, -2000, 300000, 0}, pr = {5, 6, -7, 8};
    const std::vector<int> sl = {4000, 4000, -4000, 123456}, sr = {-1, -1000, 1000, 0};
    CKTLDecStreamMixer mixer;
    mixer.SetMixAssets({&primary, &secondary});
    const int64_t half = Q15(16384, MixCode(49)), unity = MixCode(49);
    for (unsigned frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        IdentityMixAsset(primary, ss, KTL_CH_L | KTL_CH_R, 61, {pl, pr});
        IdentityMixAsset(secondary, ss, KTL_CH_L | KTL_CH_R, 49, {sl, sr});
        ASSERT_TRUE(mixer.SetUserDefScaleMixActiveAssets(1, frame == 0 ? 16384u : 32768u));
        ASSERT_TRUE(mixer.MixActiveAssets(false, 0));
        for (int64_t n = 0; n < 4; ++n) {
            const int64_t c = frame == 0 ? half : half + ((n * (unity - half) + 2) >> 2);
            EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[0].pnSamples[n],
                      (32768 * int64_t(pl[size_t(n)]) + c * sl[size_t(n)] + 16384) >> 15)
                << n;
            EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[1].pnSamples[n],
                      (32768 * int64_t(pr[size_t(n)]) + c * sr[size_t(n)] + 16384) >> 15)
                << n;
        }
    }
}

// User-defined mix coefficients are not taken (the dB form converts and then refuses too), and
// no asset answers a user mix coefficient.
TEST(StreamMixing, UserMixCoefficientsAreRefused) {
    CKTLDecStreamMixer m;
    EXPECT_FALSE(m.SetUserDefMixCoeffMixActiveAssets(0, 16384u));
    EXPECT_FALSE(m.SetUserDefMixCoeffMixActiveAssets(1, -6.0f));
    unsigned q15 = 7;
    EXPECT_FALSE(m.GetAssetMixCoeff(0, q15));
    EXPECT_EQ(m.m_nUserDefScale[0], 0x8000u); // the scales are untouched
    EXPECT_EQ(m.m_nUserDefScale[1], 0x8000u);
}

// The embedded mix tables of a secondary for a primary layout, worked from the fixture's codes:
// main-audio scales L 49 (-6 dB), R 61 (0 dB); coefficients L from L 61, L from R 37 (-12 dB),
// R from R 49. An asset without mix metadata answers false.
TEST(EngineQueries, EmbeddedMixTablesForAPrimaryLayout) {
    MixFixture f(49, 61, 30);
    unsigned scales[9][2] = {};
    ASSERT_TRUE(f.secondary.GetEmbeddedMixMainAudioScaleTable(KTL_CH_L | KTL_CH_R, scales));
    EXPECT_EQ(scales[0][0], unsigned(KTL_CH_L));
    EXPECT_EQ(scales[0][1], unsigned(MixCode(49)));
    EXPECT_EQ(scales[1][0], unsigned(KTL_CH_R));
    EXPECT_EQ(scales[1][1], unsigned(MixCode(61)));
    unsigned coeffs[9][9] = {}, channels = 0;
    ASSERT_TRUE(f.secondary.GetEmbeddedMixCoeffTable(KTL_CH_L | KTL_CH_R, channels, coeffs));
    EXPECT_EQ(channels, 2u);
    const unsigned want[2][3] = {{KTL_CH_L, unsigned(MixCode(61)), unsigned(MixCode(37))},
                                 {KTL_CH_R, 0, unsigned(MixCode(49))}};
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned c = 0; c < 3; ++c)
            EXPECT_EQ(coeffs[r][c], want[r][c]) << r << "," << c;
    // A centre-only primary takes the nearest configuration, here the stereo one: the same table.
    unsigned centre[9][9] = {};
    ASSERT_TRUE(f.secondary.GetEmbeddedMixCoeffTable(KTL_CH_C, channels, centre));
    EXPECT_EQ(std::vector<unsigned>(&centre[0][0], &centre[0][0] + 81),
              std::vector<unsigned>(&coeffs[0][0], &coeffs[0][0] + 81));
    f.secondary.m_AssetHdr.bMixMetadataPresent = false;
    EXPECT_FALSE(f.secondary.GetEmbeddedMixMainAudioScaleTable(KTL_CH_L | KTL_CH_R, scales));
    EXPECT_FALSE(f.secondary.GetEmbeddedMixCoeffTable(KTL_CH_L | KTL_CH_R, channels, coeffs));
}

// The six-channel flag and the speaker-remap table of a one-to-one descriptor: remap set 0 takes
// L R to C L R, C from both at code 24 (table entry 24 x 4 + 120 = 216, -3 dB: 23170) and L, R
// at code 30 (entry 240: 32768). Refused for a descriptor not mapped one to one and in the
// core-only stream modes.
TEST(EngineQueries, SixChannelFlagAndSpeakerRemapTable) {
    CKTLSubStrmHdr ss;
    CKTLDecEngine e;
    CKTLAssetHeader& a = e.m_AssetHdr;
    a.pOwner = &ss;
    a.bOne2OneMapChannels2Speakers = true;
    EXPECT_FALSE(e.GetEmbeddedSixChDmixFlag());
    a.bEmbeddedSixChFlag = true;
    EXPECT_TRUE(e.GetEmbeddedSixChDmixFlag());
    ASSERT_NO_FATAL_FAILURE(ktlhdtest::SetStereoToCtrLRRemap(&a, 24u, 24u, 30u, 30u));
    unsigned t[25][9] = {};
    ASSERT_TRUE(e.GetEmbeddedSpkrRemapTable(0x3, t));
    EXPECT_EQ(t[0][1], 0x1u); // speakers C L R
    EXPECT_EQ(t[0][2], 0x2u);
    EXPECT_EQ(t[0][3], 0x4u);
    EXPECT_EQ(t[1][0], 0x2u); // decoded L R
    EXPECT_EQ(t[2][0], 0x4u);
    EXPECT_EQ(t[1][1], 23170u);
    EXPECT_EQ(t[2][1], 23170u);
    EXPECT_EQ(t[1][2], 32768u);
    EXPECT_EQ(t[2][3], 32768u);
    EXPECT_EQ(t[1][3], 0u);
    EXPECT_FALSE(e.GetEmbeddedSpkrRemapTable(0x2, t)); // no set for that layout
    for (uint32_t mode : {0x100u, 0x200u}) {
        KTLDecStreamLink link;
        link.pDecStreamMode = &mode;
        e.pStreamLink = &link;
        EXPECT_FALSE(e.GetEmbeddedSpkrRemapTable(0x3, t)) << mode;
        e.pStreamLink = nullptr;
    }
    a.bOne2OneMapChannels2Speakers = false;
    EXPECT_FALSE(e.GetEmbeddedSpkrRemapTable(0x3, t));
    EXPECT_FALSE(e.GetEmbeddedSixChDmixFlag());
}

TEST(StreamMixing, UserScales) {
    CKTLDecStreamMixer m;
    EXPECT_TRUE(m.SetUserDefScaleMixActiveAssets(3, 40000u));
    EXPECT_EQ(m.m_nUserDefScale[3], 0x8000u);
    EXPECT_FALSE(m.SetUserDefScaleMixActiveAssets(8, 100u));
    EXPECT_TRUE(m.SetUserDefScaleMixActiveAssets(2, -6.0f));
    EXPECT_EQ(m.m_nUserDefScale[2], 16422u);                // truncate(0.501187 x 32768)
    EXPECT_TRUE(m.SetUserDefScaleMixActiveAssets(2, 6.0f)); // taken as -6 dB
    EXPECT_EQ(m.m_nUserDefScale[2], 16422u);
    EXPECT_TRUE(m.SetUserDefScaleMixActiveAssets(1, -61.0f));
    EXPECT_EQ(m.m_nUserDefScale[1], 0u);
    m.ResetUserDefScaleMixActiveAssets();
    EXPECT_EQ(m.m_nUserDefScale[1], 0x8000u);
    // Position 0's scale reaches the primary asset only when something is mixed into it.
    CKTLDecEngine primary, secondary;
    ASSERT_TRUE(m.SetUserDefScaleMixActiveAssets(0, 12000u));
    m.SetMixAssets({&primary});
    m.UpdateMixActiveAssetsUserDefScale();
    EXPECT_EQ(primary.nUserMixScale, 32768);
    m.SetMixAssets({&primary, &secondary});
    m.UpdateMixActiveAssetsUserDefScale();
    EXPECT_EQ(primary.nUserMixScale, 12000);
    EXPECT_EQ(secondary.nUserMixScale, 32768);
}

// ---------------------------------------------------------------------------------------------
// The second mixing entry, one-to-one mixing and the coefficient helpers around it

using enginetest::SetArray;

std::vector<int32_t> Scales(const CKTLDecEngine& e) {
    return std::vector<int32_t>(e.nMainAudioScale.pData, e.nMainAudioScale.pData + e.nMainAudioScale.nCount);
}

// An asset without mix metadata, mapped one to one, with the one-to-one mixing flag, mixed into
// a mix-out C L R with per-channel main-audio scales (codes 37, 49, 55). It carries only L and R
// (full scale): each is added channel for channel at unity to the primary's L and R, which keep
// their row scales; the primary C gets its row scale and no input; the primary Ls, which no row
// reaches, the mean of the three scales. Then the hard limiter: limited, never wrapped.
TEST(AssetMixing, OneToOneAssetMixesChannelForChannelThroughTheSecondEntry) {
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, KTL_CH_C | KTL_CH_L | KTL_CH_R));
    for (bool flag : {true, false}) {
        CKTLDecEngine primary, secondary;
        CKTLAssetHeader& a = secondary.m_AssetHdr;
        a.pOwner = &ss;
        a.nuTotalNumChs = 2;
        a.bOne2OneMapChannels2Speakers = true;
        a.bOne2OneMixingFlag = flag;
        a.bEnblPerChMainAudioScale = true;
        ASSERT_TRUE(a.SetMainAudioScaleCode(0, 0, 37));
        ASSERT_TRUE(a.SetMainAudioScaleCode(0, 1, 49));
        ASSERT_TRUE(a.SetMainAudioScaleCode(0, 2, 55));
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kPL);
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kPR);
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[2], KTL_CH_C, kPC);
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[3], KTL_CH_LS, kPL);
        MixFixture::Fill(secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, kSL);
        MixFixture::Fill(secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, kSR);
        auto out = [&](int i) {
            const CBufferAudioCh& b = primary.m_pLossyEngine->m_DecBuffer[i];
            return std::vector<int>(b.pnSamples, b.pnSamples + b.nNumSamples);
        };
        if (!flag) {
            // Without the flag (and without mix metadata) there is nothing to mix with.
            EXPECT_FALSE(secondary.MixPrimaryAndSecondary(&primary, 0, 0));
            EXPECT_EQ(out(0), kPL);
            EXPECT_EQ(out(2), kPC);
            continue;
        }
        ASSERT_TRUE(secondary.MixPrimaryAndSecondary(&primary, 0, 0));
        const int64_t sC = MixCode(37), sL = MixCode(49), sR = MixCode(55), mean = (sC + sL + sR) / 3;
        std::vector<int> eL, eR, eC, eLs;
        for (size_t n = 0; n < kPL.size(); ++n) {
            eL.push_back(HardLimit((sL * kPL[n] + 32768 * int64_t(kSL[n]) + 16384) >> 15));
            eR.push_back(HardLimit((sR * kPR[n] + 32768 * int64_t(kSR[n]) + 16384) >> 15));
            eC.push_back(HardLimit(Q15(sC, kPC[n])));
            eLs.push_back(HardLimit(Q15(mean, kPL[n])));
        }
        EXPECT_EQ(out(0), eL);
        EXPECT_EQ(out(1), eR);
        EXPECT_EQ(out(2), eC);
        EXPECT_EQ(out(3), eLs);
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[0].nBitWidth, 24);
    }
}

// A second frame of the one-to-one mix with a user scale of one half: the unity coefficient of
// the first frame ramps to 16384, and the L row scale from code 49 to 61 (0 dB), over 8 samples.
TEST(AssetMixing, OneToOneMixRampsFromThePreviousFrame) {
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, KTL_CH_L | KTL_CH_R));
    CKTLDecEngine primary, secondary;
    CKTLAssetHeader& a = secondary.m_AssetHdr;
    a.pOwner = &ss;
    a.nuTotalNumChs = 2;
    a.bOne2OneMapChannels2Speakers = true;
    a.bOne2OneMixingFlag = true;
    a.bEnblPerChMainAudioScale = true;
    ASSERT_TRUE(a.SetMainAudioScaleCode(0, 0, 49));
    ASSERT_TRUE(a.SetMainAudioScaleCode(0, 1, 61));
    const std::vector<int> ones(8, 8192), quarter(8, 4096);
    for (int frame = 0; frame < 2; ++frame) {
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, ones);
        MixFixture::Fill(primary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, ones);
        MixFixture::Fill(secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, quarter);
        MixFixture::Fill(secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, quarter);
        if (frame == 1) {
            ASSERT_TRUE(a.SetMainAudioScaleCode(0, 0, 61));
            secondary.nUserMixScale = 16384;
        }
        ASSERT_TRUE(secondary.MixPrimaryAndSecondary(&primary, 0, 0));
    }
    const int64_t s0 = MixCode(49), s1 = 32768, c0 = 32768, c1 = 16384;
    for (int64_t n = 0; n < 8; ++n) {
        const int64_t s = s0 + ((n * (s1 - s0) + 4) >> 3), c = c0 + ((n * (c1 - c0) + 4) >> 3);
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[0].pnSamples[n], (s * 8192 + c * 4096 + 16384) >> 15)
            << n;
        EXPECT_EQ(primary.m_pLossyEngine->m_DecBuffer[1].pnSamples[n],
                  (32768 * 8192 + c * 4096 + 16384) >> 15)
            << n;
    }
}

// Surround-pair averaging of the main-audio scales: with both alternate pairs and no Ls/Rs, the
// Lsr and Lss rows take (a + b) / 2, the Rsr and Rss rows likewise; with Ls and Rs present, or
// with a single pair, the scales are left.
TEST(AssetMixing, AlternateSurroundScalesAreAveragedOverThePairs) {
    const uint32_t front = KTL_CH_C | KTL_CH_L | KTL_CH_R;
    const uint32_t both = KTL_CH_LSR | KTL_CH_RSR | KTL_CH_LSS | KTL_CH_RSS;
    struct Case {
        uint32_t mask;
        std::vector<int32_t> in, out;
        bool changed;
    };
    // Rows in bit order: C L R [Ls Rs] [Lsr Rsr] [Lss Rss].
    const Case cases[] = {
        {front | both,
         {32768, 30000, 29000, 20000, 10001, 16000, 8000},
         {32768, 30000, 29000, 18000, 9000, 18000, 9000},
         true},
        {front | KTL_CH_LS | KTL_CH_RS | both,
         {1, 2, 3, 4, 5, 20000, 10001, 16000, 8000},
         {1, 2, 3, 4, 5, 20000, 10001, 16000, 8000},
         false},
        {front | KTL_CH_LSS | KTL_CH_RSS, {1, 2, 3, 16000, 8000}, {1, 2, 3, 16000, 8000}, false},
    };
    for (const Case& c : cases) {
        CKTLDecEngine e;
        e.nMixOutChMask = c.mask;
        e.nNumMixOutCh = int32_t(c.in.size());
        SetArray(e.nMainAudioScale, c.in);
        EXPECT_EQ(e.AvgAltSrrdMixPrmScaleCoeff(), c.changed) << std::hex << c.mask;
        EXPECT_EQ(Scales(e), c.out) << std::hex << c.mask;
    }
}

// Scaling one asset's mixing data by another's: each row scale and each coefficient that the
// column's mix map feeds is multiplied by the other asset's scale of the same channel,
// (a x b + 2^14) >> 15, 0 when either is 0; a coefficient the map does not feed is left. Without
// valid data on both engines nothing changes.
TEST(AssetMixing, MixCoefficientsScaledByAnotherAssetsScales) {
    auto make = [](CKTLDecEngine& e) {
        e.bMixCoefValid = true;
        e.nMixOutChMask = KTL_CH_L | KTL_CH_R;
        e.nNumMixOutCh = 2;
        e.nNumMixCh = 2;
        e.nNumMixCoeff = 4;
        SetArray(e.nMainAudioScale, {32768, 16384});
        SetArray(e.nMixMapMask, {0x1, 0x3});
        SetArray(e.nMixCoeff, {32768, 8231, 1234, 16423}); // [L][0] [L][1] [R][0] [R][1]
    };
    CKTLDecEngine a, other;
    make(a);
    other.bMixCoefValid = true;
    other.nMixOutChMask = KTL_CH_C | KTL_CH_L | KTL_CH_R;
    other.nNumMixOutCh = 3;
    SetArray(other.nMainAudioScale, {100, 23170, 0}); // C L R
    other.bMixCoefValid = false;
    EXPECT_FALSE(a.MixScaleCoeffs(&other));
    EXPECT_EQ(Scales(a), (std::vector<int32_t>{32768, 16384}));
    other.bMixCoefValid = true;
    ASSERT_TRUE(a.MixScaleCoeffs(&other));
    EXPECT_EQ(Scales(a), (std::vector<int32_t>{int32_t(Q15(32768, 23170)), 0}));
    EXPECT_EQ(a.GetMixCoeffs(0, 0), Q15(32768, 23170));
    EXPECT_EQ(a.GetMixCoeffs(0, 1), Q15(8231, 23170));
    EXPECT_EQ(a.GetMixCoeffs(1, 0), 1234); // column 0 does not feed R
    EXPECT_EQ(a.GetMixCoeffs(1, 1), 0);    // the other asset's R scale is 0
}

// ES fold through a primary's ES down-mix matrix. Mix-out 7.1 (rows C L R Ls Rs LFE1 Lsr Rsr),
// two columns; the matrix names Lsr and Rsr as extension channels and C L R Ls Rs LFE1 as
// primary rows. Each primary row gains (k x v + 2^14) >> 15 per fed extension coefficient v, the
// extension rows become 0, then rows whose scale is not 32768 are scaled and kept in 24 bits.
TEST(AssetMixing, ExtensionRowsFoldThroughAnESDownMixMatrix) {
    const uint32_t seven = 0x1BF;
    auto make = [&](CKTLDecEngine& e) {
        e.m_AssetHdr.bMixMetadataPresent = true;
        e.bMixCoefValid = true;
        e.nMixOutChMask = seven;
        e.nNumMixOutCh = 8;
        e.nNumMixCh = 2;
        e.nNumMixCoeff = 16;
        // [row][column]: C L R Ls Rs LFE1 Lsr Rsr.
        SetArray(e.nMixCoeff, {32768, 16384, 0, 16384, 0, 16384, 10000, 16384, 0, 8388607, 0, 16384, 20000, 0,
                               30000, -100});
    };
    unsigned m[9][9] = {};
    m[0][2] = KTL_CH_LSR;
    m[0][3] = KTL_CH_RSR;
    const uint32_t prm[6] = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
    for (int p = 0; p < 6; ++p) {
        m[p + 1][0] = prm[p];
        m[p + 1][1] = 32768;
    }
    m[4][1] = 23170; // Ls: scale, Lsr 27000, Rsr 5000
    m[4][2] = 27000;
    m[4][3] = 5000;
    m[5][1] = 20000; // Rs: scale, Rsr 27000
    m[5][3] = 27000;
    CKTLDecEngine e;
    make(e);
    ASSERT_TRUE(e.ApplyESDownMixMatrix(m));
    const int64_t ls0 = Q15(23170, 10000 + Q15(27000, 20000) + Q15(5000, 30000));
    const int64_t ls1 = Q15(23170, 16384 + Q15(5000, -100));
    const int64_t rs1 = std::clamp<int64_t>(Q15(20000, 8388607 + Q15(27000, -100)), -8388608, 8388607);
    EXPECT_EQ(e.GetMixCoeffs(3, 0), ls0);
    EXPECT_EQ(e.GetMixCoeffs(3, 1), ls1);
    EXPECT_EQ(e.GetMixCoeffs(4, 0), Q15(20000, Q15(27000, 30000)));
    EXPECT_EQ(e.GetMixCoeffs(4, 1), rs1);
    EXPECT_EQ(e.GetMixCoeffs(0, 0), 32768); // C: no extension coefficient, unity scale
    EXPECT_EQ(e.GetMixCoeffs(5, 1), 16384); // LFE1 unchanged
    for (int r : {6, 7})
        for (int c : {0, 1})
            EXPECT_EQ(e.GetMixCoeffs(r, c), 0) << r << c;
    EXPECT_EQ(e.nMixOutChMask, seven);
    // A matrix that does not name every mix-out channel leaves the coefficients.
    CKTLDecEngine f;
    make(f);
    m[6][0] = 0; // LFE1 row dropped
    ASSERT_TRUE(f.ApplyESDownMixMatrix(m));
    EXPECT_EQ(f.GetMixCoeffs(3, 0), 10000);
    EXPECT_EQ(f.GetMixCoeffs(6, 0), 20000);
    // A primary with six main channels needs no fold; one without a matrix takes the fixed remap.
    CKTLDecEngine six, five, g, h;
    make(g);
    make(h);
    const uint32_t sixMain = KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS | KTL_CH_CS;
    const std::vector<int> z(4, 0);
    for (unsigned c = 0; c < 6; ++c) {
        MixFixture::Fill(six.m_pLossyEngine->m_DecBuffer[c], NthMask(sixMain, c), z);
        MixFixture::Fill(five.m_pLossyEngine->m_DecBuffer[c], NthMask(0x3F, c), z);
    }
    ASSERT_TRUE(g.ESDownMix_MixCoeff(&six));
    EXPECT_EQ(g.nMixOutChMask, seven);
    EXPECT_EQ(g.GetMixCoeffs(6, 0), 20000);
    ASSERT_TRUE(g.ESDownMix_MixCoeff(&five));
    ASSERT_TRUE(h.RemapES_MixCoeff());
    EXPECT_EQ(g.nMixOutChMask, 0x3Fu);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(g.GetMixCoeffs(r, c), h.GetMixCoeffs(r, c)) << r << c;
}

// The ES down-mix matrix of a decoded lossless frame: 5.1 in the primary set, Lsr Rsr in an
// extension set carrying six rows of codes (row scale, Lsr, Rsr). Code 0x100 + i is
// +table[i - 1], i alone the negative: 241 -> 32768 (inverse 1.0, so the coefficients are the
// table values), 217 -> 23170, 201 -> 32768 x 10^(-5/20) = 18427; 0 is no coefficient. The
// matrix then folds a 7.1 mix-out's rear channels into Ls and Rs.
TEST(AssetMixing, PrimaryESDownMixMatrixComesFromItsLosslessFrame) {
    auto tone = [](unsigned count, double f) {
        std::vector<std::vector<int32_t>> pcm(count, std::vector<int32_t>(64));
        for (unsigned c = 0; c < count; ++c)
            for (size_t i = 0; i < 64; ++i)
                pcm[c][i] = int32_t(std::lround(9000.0 * std::sin(f * double(c + 1) * double(i))));
        return pcm;
    };
    const uint32_t rear = KTL_CH_LSR | KTL_CH_RSR;
    llw::Frame f;
    f.maskBits = 16;
    f.sets = {llw::MakeSet(48000, 24, 0x3F, tone(6, 0.01), 1),
              llw::MakeSet(48000, 24, rear, tone(2, 0.03), 1)};
    f.sets[1].primary = false;
    f.sets[1].dmixCodes = {0x100 + 241, 0,   0,           0x100 + 241, 0,           0,
                           0x100 + 241, 0,   0,           0x100 + 241, 0x100 + 217, 0x100 + 201,
                           0x100 + 241, 217, 0x100 + 241, 0x100 + 217, 0,           0};
    const llw::Bytes bytes = llw::Write(f);
    CKTLDecEngine primary;
    const enginetest::DecodeRun run = enginetest::DecodeXLL(primary, bytes.data(), bytes.size(), 8);
    ASSERT_TRUE(run.ok) << run.text;
    unsigned m[9][9];
    ASSERT_TRUE(primary.GetESDownMixMatrix(m));
    const unsigned expected[9][9] = {
        {0, 0, KTL_CH_LSR, KTL_CH_RSR},
        {KTL_CH_C, 32768},
        {KTL_CH_L, 32768},
        {KTL_CH_R, 32768},
        {KTL_CH_LS, 32768, 23170, 18427},
        {KTL_CH_RS, 32768, unsigned(-23170), 32768},
        {KTL_CH_LFE1, 23170},
    };
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c)
            EXPECT_EQ(m[r][c], expected[r][c]) << r << " " << c;
    EXPECT_TRUE(primary.HasLLESDownMixMatrix());

    // A 7.1 mix-out whose only column feeds Lsr (20000) and Rsr (10000).
    CKTLDecEngine e;
    e.m_AssetHdr.bMixMetadataPresent = true;
    e.bMixCoefValid = true;
    e.nMixOutChMask = 0x1BF;
    e.nNumMixOutCh = 8;
    e.nNumMixCh = 1;
    e.nNumMixCoeff = 8;
    SetArray(e.nMixCoeff, {0, 0, 0, 0, 0, 0, 20000, 10000});
    ASSERT_TRUE(e.ApplyESDownMixMatrix(m));
    EXPECT_EQ(e.GetMixCoeffs(3, 0), Q15(23170, 20000) + Q15(18427, 10000));
    EXPECT_EQ(e.GetMixCoeffs(4, 0), Q15(-23170, 20000) + Q15(32768, 10000));
    for (int r : {0, 1, 2, 5, 6, 7})
        EXPECT_EQ(e.GetMixCoeffs(r, 0), 0) << r;

    // The primary set alone carries no matrix.
    llw::Frame g;
    g.maskBits = 16;
    g.sets = {f.sets[0]};
    const llw::Bytes plain = llw::Write(g);
    CKTLDecEngine other;
    ASSERT_TRUE(enginetest::DecodeXLL(other, plain.data(), plain.size(), 6).ok);
    EXPECT_FALSE(other.GetESDownMixMatrix(m));
    EXPECT_FALSE(other.HasLLESDownMixMatrix());
}

// Both engines hold decoded lossless stereo frames; the secondary (no mix metadata, mapped and
// mixed one to one) is added channel for channel through the second mixing entry, its full-scale
// samples summed with the primary's at the row scales (codes 43 and 61) and hard limited.
TEST(AssetMixing, DecodedLosslessAssetsMixOneToOne) {
    auto pcm = [](double f, int32_t peak) {
        std::vector<std::vector<int32_t>> ch(2, std::vector<int32_t>(64));
        for (size_t i = 0; i < 64; ++i) {
            ch[0][i] = int32_t(std::lround(6000000.0 * std::sin(f * double(i))));
            ch[1][i] = int32_t(std::lround(-5000000.0 * std::cos(f * double(i))));
        }
        ch[0][7] = ch[1][9] = peak;
        return ch;
    };
    const auto p = pcm(0.05, 8388607), q = pcm(0.11, -8388608);
    auto decode = [](CKTLDecEngine& e, const std::vector<std::vector<int32_t>>& ch) {
        llw::Frame f;
        f.sets = {llw::MakeSet(48000, 24, KTL_CH_L | KTL_CH_R, ch, 1)};
        const llw::Bytes bytes = llw::Write(f);
        const enginetest::DecodeRun run = enginetest::DecodeXLL(e, bytes.data(), bytes.size(), 2);
        ASSERT_TRUE(run.ok) << run.text;
    };
    CKTLDecEngine primary, secondary;
    decode(primary, p);
    decode(secondary, q);
    CKTLSubStrmHdr ss;
    ASSERT_TRUE(OneMixOut(ss, KTL_CH_L | KTL_CH_R));
    CKTLAssetHeader& a = secondary.m_AssetHdr;
    a.pOwner = &ss;
    a.bMixMetadataPresent = false;
    a.bOne2OneMapChannels2Speakers = true;
    a.bOne2OneMixingFlag = true;
    a.bEnblPerChMainAudioScale = true;
    ASSERT_TRUE(a.SetMainAudioScaleCode(0, 0, 43));
    ASSERT_TRUE(a.SetMainAudioScaleCode(0, 1, 61));
    ASSERT_TRUE(secondary.MixPrimaryAndSecondary(&primary, 0, 0));
    const int64_t s[2] = {MixCode(43), 32768};
    const uint32_t masks[2] = {KTL_CH_L, KTL_CH_R};
    for (int c = 0; c < 2; ++c) {
        const CBufferAudioCh* b = nullptr;
        for (const CBufferAudioCh& x : primary.m_pLossyEngine->m_DecBuffer)
            if (x.GetChMaskEnabled() && x.nChMask == masks[c]) b = &x;
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->nNumSamples, 64u);
        for (size_t n = 0; n < 64; ++n)
            EXPECT_EQ(b->pnSamples[n],
                      HardLimit((s[c] * p[size_t(c)][n] + 32768 * int64_t(q[size_t(c)][n]) + 16384) >> 15))
                << c << " " << n;
    }
}

TEST(EngineQueries, PrimaryFrameLength) {
    EXPECT_EQ(KTLDecGetNumPrmSamplesPerFrame(48000), 512u);
    EXPECT_EQ(KTLDecGetNumPrmSamplesPerFrame(48001), 1024u);
    EXPECT_EQ(KTLDecGetNumPrmSamplesPerFrame(96000), 1024u);
    EXPECT_EQ(KTLDecGetNumPrmSamplesPerFrame(96001), 2048u);
}

} // namespace

namespace {

// One mixed output sample in its two halves, over four samples (L = 2): row 0 ramps its scale
// from 16384 to 32768 and its column-1 coefficient from 0 to 8192; row 1 holds its scale and
// has only a negative coefficient. Ramp value at n: w0 + ((n x (w1 - w0) + 2) >> 2).
TEST(AssetMixing, ScaleAssetAndMixAssetGiveTheTwoHalvesOfAMixedSample) {
    CKTLDecEngine e;
    e.bMixCoefValid = true;
    e.bPrevMixCoefValid = true;
    e.nNumMixOutCh = 2;
    e.nNumMixCh = 2;
    e.nNumMixCoeff = 4;
    e.nPrevNumMixOutCh = 2;
    e.nPrevNumMixCh = 2;
    SetArray(e.nMainAudioScale, {32768, 16384});
    SetArray(e.nPrevMainAudioScale, {16384, 16384});
    SetArray(e.nMixCoeff, {16384, 8192, 0, -100}); // [0][0] [0][1] [1][0] [1][1]
    SetArray(e.nPrevMixCoeff, {16384, 0, 0, 0});
    CDecLossyEngine& own = *e.m_pLossyEngine;
    std::fill(own.m_nMixChMap, own.m_nMixChMap + CDecLossyEngine::kNumDecBuffers, -1);
    const int32_t in0[4] = {1000, 2000, 3000, 4000}, in1[4] = {100, 200, 300, 400};
    for (int b = 0; b < 2; ++b) {
        own.m_nMixChMap[b] = b;
        ASSERT_TRUE(own.m_DecBuffer[b].ReallocBuffer(4));
        own.m_DecBuffer[b].nNumSamples = 4;
        std::copy(b == 0 ? in0 : in1, (b == 0 ? in0 : in1) + 4, own.m_DecBuffer[b].pnSamples);
    }
    // Row 0, n = 1: scale 16384 + ((16384 + 2) >> 2) = 20480; column 0 at 16384, column 1 at
    // (8192 + 2) >> 2 = 2048.
    int64_t acc = -1;
    ASSERT_TRUE(e.ScaleAsset(0, 1, 2, 5000, acc));
    EXPECT_EQ(acc, 20480LL * 5000);
    ASSERT_TRUE(e.MixAsset(0, 1, 2, acc));
    EXPECT_EQ(acc, 20480LL * 5000 + 16384LL * 2000 + 2048LL * 200);
    // Row 1, n = 3: scale 16384; the coefficient ramps to 0 + ((3 x -100 + 2) >> 2) = -75 and
    // adds nothing.
    ASSERT_TRUE(e.ScaleAsset(1, 3, 2, 7, acc));
    EXPECT_EQ(acc, 16384LL * 7);
    ASSERT_TRUE(e.MixAsset(1, 3, 2, acc));
    EXPECT_EQ(acc, 16384LL * 7);
    // A scale that is not positive gives 0.
    SetArray(e.nMainAudioScale, {32768, 0});
    SetArray(e.nPrevMainAudioScale, {16384, 0});
    ASSERT_TRUE(e.ScaleAsset(1, 0, 2, 7, acc));
    EXPECT_EQ(acc, 0);
    // A row beyond the mix-out, and an input without sample n.
    acc = 55;
    EXPECT_FALSE(e.ScaleAsset(2, 0, 2, 7, acc));
    EXPECT_FALSE(e.ScaleAsset(-1, 0, 2, 7, acc));
    EXPECT_FALSE(e.MixAsset(0, 4, 2, acc));
    EXPECT_EQ(acc, 55);
    // Without valid mixing data neither half touches the sum.
    e.bMixCoefValid = false;
    EXPECT_TRUE(e.ScaleAsset(0, 1, 2, 5000, acc));
    EXPECT_TRUE(e.MixAsset(0, 1, 2, acc));
    EXPECT_EQ(acc, 55);
}

} // namespace

namespace {

// Mix-out rows by channel: row r is the r-th set bit of the mix-out channel mask.
TEST(AssetMixing, MixOutRowsAndTheirChannelMasks) {
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0x2C, 0), 0x4u);
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0x2C, 1), 0x8u);
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0x2C, 2), 0x20u);
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0x2C, 3), 0u);
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0, 0), 0u);
    EXPECT_EQ(CKTLDecEngine::GetChMaskFromMixOutChIndex(0x80000000u, 0), 0x80000000u);

    CKTLDecEngine e;
    e.nMixOutChMask = KTL_CH_C | KTL_CH_L | KTL_CH_R;
    e.nNumMixOutCh = 3;
    unsigned row = 99;
    ASSERT_TRUE(e.GetMixOutIndexFromMixOutChMask(KTL_CH_R, row));
    EXPECT_EQ(row, 2u);
    ASSERT_TRUE(e.GetMixOutIndexFromMixOutChMask(KTL_CH_C, row));
    EXPECT_EQ(row, 0u);
    row = 99;
    EXPECT_FALSE(e.GetMixOutIndexFromMixOutChMask(KTL_CH_LS, row));
    EXPECT_EQ(row, 99u);
    // Only the rows the mix-out counts.
    e.nNumMixOutCh = 2;
    EXPECT_FALSE(e.GetMixOutIndexFromMixOutChMask(KTL_CH_R, row));
}

} // namespace
