// Per-frame dynamic metadata: slot initialisation, copies, updates and the fade-in gain.
#include <gtest/gtest.h>

#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "streamformat/KTLintA.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::QuietConfig;

namespace {

// A two-input mixing matrix with a scale column: rows L and R, gains in dB.
CMatrix* MixMatrix() {
    auto* m = new CMatrix("MixMatrix0");
    m->m_InputTags = {"L", "R"};
    m->m_OutputTags = {"KTL_CHCFG_LEFT", "KTL_CHCFG_RIGHT"};
    m->m_bScaleColumn = true;
    m->m_rCoeffs = {0.0f, 0.0f, -100.0f, 0.0f, -100.0f, 0.0f};
    m->m_nCodes.assign(6, 0);
    return m;
}

void AddMixConfig(Config_type& c) {
    auto* mc = new CKTLEncMixConfig("mix");
    mc->m_Matrices.push_back(MixMatrix());
    mc->m_bOwnsMatrices = true;
    c.m_MixConfigs.push_back(mc);
}

const CMatrix& SlotMix(const Config_type& c, unsigned slot) {
    return *c.m_FrmMixConfigs.at(slot).at(0)->m_Matrices.at(0);
}

} // namespace

TEST(DynMetaData, FadeInGains) {
    // r = position / total; u = r + (1 - r) * 10^-1.5; gain = u^2 * 32768 + 0.5.
    QuietConfig q;
    Config_type& c = *q.cfg;
    const unsigned expected[] = {2455, 8718, 18823, 32768};
    c.m_nNumFadeInFrames = 4;
    EXPECT_TRUE(c.GetPerformFadeInFlag());
    for (int step = 0; step < 4; ++step) {
        unsigned g = 0;
        c.CalFadeInScale(512, step, g);
        EXPECT_EQ(g, expected[step]) << step;
    }
    c.m_nNumFadeInFrames = 1; // one frame, in quarters; step 4 is unity
    for (int step = 0; step < 5; ++step) {
        unsigned g = 0;
        c.CalFadeInScale(512, step, g);
        EXPECT_EQ(g, step < 4 ? expected[step] : 32768u) << step;
    }
    c.m_nNumFadeInFrames = 0; // no fade-in: defined, unity, and no fade to perform
    unsigned g = 0;
    c.CalFadeInScale(512, 0, g);
    EXPECT_EQ(g, 32768u);
    EXPECT_FALSE(c.GetPerformFadeInFlag());
}

TEST(DynMetaData, InitFillsSlotsFromTheConfiguration) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.AmendPlan().m_nDialNormCode = 20;
    c.AmendPlan().m_nDRCProfile = 3;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_rPostMixGainAdj = -2.5f; });
    c.SetEncodeMode(KTLENC_MODE_LBR, true); // five slots
    ASSERT_TRUE(c.InitDynMetaDataConfig());
    for (unsigned s = 0; s < 14; ++s) {
        const bool used = s < 5;
        EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDialNorm]->pData[s], used ? 20u : 0u) << s;
        EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDRCProfile]->pData[s], used ? 3u : 0u) << s;
        EXPECT_FLOAT_EQ(c.m_rDynPostMixGain[s], used ? -2.5f : 0.0f) << s;
    }
    EXPECT_EQ(c.m_nuWriteSlot, 0u);
    EXPECT_EQ(c.m_nuReadSlot, 0u);
    // The two predefined matrices are copied into every slot; no mix configuration: no list.
    EXPECT_EQ(c.m_FrmMatrices.size(), 5u);
    EXPECT_EQ(c.m_FrmMatrices[4].size(), c.m_Matrices.size());
    EXPECT_TRUE(c.m_FrmMixConfigs.empty());
}

TEST(DynMetaData, UpdatesWithoutMixConfigurations) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.m_nMediaType = 7;
    ASSERT_TRUE(c.InitDynMetaDataConfig());
    EXPECT_TRUE(c.UpdateMixPrmScale("MixMatrix0", "KTL_CHCFG_LEFT", -6.0f));
    EXPECT_TRUE(c.UpdateMixCoeff("*", "*", "*", -6.0f));
    EXPECT_TRUE(c.ResetOne2OneMixPrmScale(-3.0f));
    EXPECT_FALSE(c.UpdateDRCProfile(3)); // broadcast only
    c.m_nMediaType = 3;
    EXPECT_TRUE(c.UpdateDRCProfile(3));
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDRCProfile]->pData[0], 3u);
    // A down-mix matrix name that matches nothing changes nothing and says so.
    EXPECT_FALSE(c.UpdateDownMixPrmScale("NoSuchMatrix", "*", -6.0f));
}

TEST(DynMetaData, MixScaleAndCoefficientUpdates) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    AddMixConfig(c);
    ASSERT_TRUE(c.InitDynMetaDataConfig());
    ASSERT_EQ(c.m_FrmMixConfigs.size(), 14u);
    for (float dB : {6.0f, -6.0f}) {
        EXPECT_TRUE(c.UpdateMixPrmScale("MixMatrix0", "KTL_CHCFG_LEFT", dB));
        EXPECT_FLOAT_EQ(SlotMix(c, 0).m_rCoeffs[0], -6.0f); // L row scale
        EXPECT_FLOAT_EQ(SlotMix(c, 0).m_rCoeffs[3], 0.0f);  // R row scale untouched
    }
    EXPECT_FLOAT_EQ(SlotMix(c, 1).m_rCoeffs[0], 0.0f); // only the write slot
    EXPECT_FALSE(c.UpdateMixPrmScale("Other", "*", -1.0f));

    EXPECT_TRUE(c.UpdateMixCoeff("*", "*", "*", -9.0f));
    const CMatrix& m = SlotMix(c, 0);
    EXPECT_FLOAT_EQ(m.m_rCoeffs[0], -6.0f); // scales stay
    EXPECT_FLOAT_EQ(m.m_rCoeffs[3], 0.0f);
    for (size_t i : {1u, 2u, 4u, 5u})
        EXPECT_FLOAT_EQ(m.m_rCoeffs[i], -9.0f) << i;
}

TEST(DynMetaData, SlotCopiesCarryValuesButNotBranchMarks) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    AddMixConfig(c);
    ASSERT_TRUE(c.InitDynMetaDataConfig());
    EXPECT_TRUE(c.InitDynMetaDataConfigForNextFrm(3, 3));
    c.UpdateDynDialNormPar(5);
    c.UpdateDynDisableADPCM(true);
    c.UpdateDynEnableBranchPt(true);
    c.UpdateMixPrmScale("*", "KTL_CHCFG_RIGHT", -4.0f);
    ASSERT_TRUE(c.InitDynMetaDataConfigForNextFrm(1, 0));
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDialNorm]->pData[1], 5u);
    EXPECT_TRUE(c.m_bDynDisableADPCM[1]);
    EXPECT_FALSE(c.m_bDynBranchPt[1]);
    EXPECT_FLOAT_EQ(SlotMix(c, 1).m_rCoeffs[3], -4.0f);

    // The mark moves to its frame's slot of the next block and applies to one frame.
    ASSERT_TRUE(c.InitDynMetaDataConfigForNextBlock(2, 0));
    EXPECT_TRUE(c.m_bDynBranchPt[2]);
    EXPECT_FALSE(c.m_bDynBranchPt[0]);
    c.m_nuReadSlot = 2;
    c.UpdatePostEncodeFrameState();
    EXPECT_FALSE(c.m_bDynBranchPt[2]);
}

TEST(DynMetaData, SlotCopyFailuresAreErrors) {
    {
        QuietConfig q;
        Config_type& c = *q.cfg;
        AddMixConfig(c);
        ASSERT_TRUE(c.InitDynMetaDataConfig());
        c.m_FrmMixConfigs[1][0]->m_Matrices.push_back(MixMatrix()); // slot 1 has another shape
        EXPECT_FALSE(c.InitDynMixConfigForNextFrm(1, 0));
        EXPECT_THROW(c.InitDynMetaDataConfigForNextFrm(1, 0), const char*);
        EXPECT_NE(std::string(c.GetLastMessage()).find("could not be copied"), std::string::npos);
    }
    {
        QuietConfig q;
        Config_type& c = *q.cfg;
        ASSERT_TRUE(c.InitDynMetaDataConfig());
        EXPECT_THROW(c.InitDynMetaDataConfigForNextFrm(14, 0), const char*);
        EXPECT_FALSE(c.InitDynMatrixForNextFrm(20, 0));
    }
}
