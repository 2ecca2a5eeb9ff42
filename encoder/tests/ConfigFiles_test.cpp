// The example configuration files of each kind of encode parse into the expected settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "streamformat/KTLHDFile.h"

using cfgtest::QuietConfig;

namespace {

// The path is built from KTL_TEST_DATA_DIR, a macro the build must define as a string literal.
// Wrapping it in std::string first is what lets the later parts be appended with +.
std::string Fixture(const char* name) {
    return cfgtest::ReadFile(std::string(KTL_TEST_DATA_DIR) + "/" + name);
}

// Joins each channel's name and speaker in m_Channels order, such as "L:KTL_CHCFG_LEFT", so that
// one vector comparison checks the count, order, names and speakers together.
std::vector<std::string> Labels(const CKTLEncChSetObj& s) {
    std::vector<std::string> out;
    for (const CSampleBin<int>* b : s.m_Channels)
        out.push_back(b->GetName() + ":" + b->GetSpeaker());
    return out;
}

} // namespace

TEST(ConfigFiles, BluRay51LosslessWithCore) {
    QuietConfig q;
    const std::string text = Fixture("bd_51_lossless_core.cfg");
    // An empty text parses without error as well, so without this stop an empty fixture would show
    // up only as wrong settings further down.
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(q.Parse(text)) << q.err.str();
    const Config_type& c = *q.cfg;
    // ASSERT rather than EXPECT, because element 0 is read next and would be out of range if no
    // set had been parsed.
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    const CKTLEncChSetObj& s = *c.m_ChSetObjs[0];
    EXPECT_EQ(s.m_sObjName, "main51");
    EXPECT_EQ(Labels(s), (std::vector<std::string>{"L:KTL_CHCFG_LEFT", "R:KTL_CHCFG_RIGHT",
                                                   "C:KTL_CHCFG_CENTER", "LFE:KTL_CHCFG_LFE_1",
                                                   "Ls:KTL_CHCFG_SRRD_LEFT", "Rs:KTL_CHCFG_SRRD_RIGHT"}));
    EXPECT_EQ(s.m_nBitWidth, 24);
    EXPECT_EQ(s.m_nFsChSet, 48000);
    // Comparing the whole mask also proves that no further mode bit is set, which testing the four
    // bits one by one would not.
    EXPECT_EQ(c.m_nuEncodeMode,
              KTLENC_MODE_LOSSY | KTLENC_MODE_LOSSLESS | KTLENC_MODE_NAV_TABLE | KTLENC_MODE_NAV_IN_FRAMES);
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 1509000);
    EXPECT_TRUE(c.Request().m_bDRCEnable);
    EXPECT_EQ(c.Request().m_nDRCProfile, 2);
    EXPECT_EQ(c.Request().m_nNavTableInterval, 1);
    EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main51"}));
    EXPECT_EQ(c.m_nMediaType, 7);
    EXPECT_EQ(c.Request().m_nDiscKind, 1);
    // The leading blank is part of the stored value, and the comparison is exact.
    EXPECT_EQ(c.Request().m_sTCRate, " 23.976");
    EXPECT_EQ(c.Request().m_sTCStart, "00:59:58:00");
    EXPECT_EQ(c.m_sTCRef, "01:00:00:00");
    EXPECT_EQ(c.Request().m_nDialNorm, 27);
    EXPECT_TRUE(c.Request().m_bDialNormEnabled);
    // Line feeds are kept, including the one that ends the last line.
    EXPECT_EQ(c.Request().m_sFileInfo, "Title: Feature, reel 1\nMix: 5.1 printmaster\n");
    EXPECT_TRUE(c.m_pKTLHDFile->GetMode(KTLHD_MODE_FILEINFO));
    EXPECT_EQ(c.m_Matrices.size(), 2u); // the predefined ones only
}

TEST(ConfigFiles, DvdStereoLossy) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(Fixture("dvd_stereo_lossy.cfg"))) << q.err.str();
    const Config_type& c = *q.cfg;
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    EXPECT_EQ(Labels(*c.m_ChSetObjs[0]), (std::vector<std::string>{"L:KTL_CHCFG_LEFT", "R:KTL_CHCFG_RIGHT"}));
    EXPECT_EQ(c.m_ChSetObjs[0]->m_sObjName, "stereo");
    EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 16);
    EXPECT_EQ(c.m_ChSetObjs[0]->m_nFsChSet, 48000);
    EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"stereo"}));
    EXPECT_EQ(c.m_nuEncodeMode, KTLENC_MODE_LOSSY);
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 754500);
    EXPECT_EQ(c.m_nMediaType, 2);
    EXPECT_EQ(c.Request().m_sMediaTypeName, "DVDVideo");
    // Value and flag are separate settings: 31 goes with a cleared flag here, 27 with a set one in
    // the 5.1 test.
    EXPECT_EQ(c.Request().m_nDialNorm, 31);
    EXPECT_FALSE(c.Request().m_bDialNormEnabled);
    EXPECT_EQ(c.Request().m_sTCRate, "29.97 DROP"); // untouched default
    EXPECT_FALSE(c.m_pKTLHDFile->GetMode(KTLHD_MODE_FILEINFO));
}

TEST(ConfigFiles, BluRay71WithEmbeddedStereo) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(Fixture("bd_71_embedded_stereo.cfg"))) << q.err.str();
    const Config_type& c = *q.cfg;
    ASSERT_EQ(c.m_ChSetObjs.size(), 3u);
    EXPECT_EQ(c.m_ChSetObjs[0]->m_sObjName, "stereo");
    EXPECT_EQ(c.m_ChSetObjs[1]->m_sObjName, "surround");
    EXPECT_EQ(c.m_ChSetObjs[2]->m_sObjName, "rear");
    EXPECT_EQ(c.m_ChSetObjs[1]->m_Channels.size(), 4u);
    // The tag ties a set to its matrix by name; FindMatrix looks up the same name below.
    EXPECT_EQ(c.m_ChSetObjs[1]->m_sMatrixTag, "DmxToStereo");
    EXPECT_TRUE(c.m_ChSetObjs[1]->GetDownMixFlag());
    EXPECT_EQ(c.m_ChSetObjs[2]->m_sMatrixTag, "DmxRearToSurround");
    EXPECT_FALSE(c.m_ChSetObjs[0]->GetDownMixFlag());
    for (const CKTLEncChSetObj* s : c.m_ChSetObjs)
        EXPECT_EQ(s->m_nFsChSet, 96000);
    // Modes are tested bit by bit here, so a bit not named in these lines could be set without
    // failing the test.
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSLESS));
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO));
    EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
    EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_NAV_IN_FRAMES));
    EXPECT_EQ(c.Request().m_nNavTableInterval, 1000);
    EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"stereo", "surround", "rear"}));
    EXPECT_EQ(c.Request().m_sTCRate, " 24");
    EXPECT_EQ(c.Request().m_nDialNorm, 24);
    EXPECT_EQ(c.Request().m_sAssetInfo, "7.1 theatrical mix with stereo downmix");
    EXPECT_TRUE(c.Request().m_bAssetInfoPresent);

    // The two predefined matrices plus the two downmixes looked up below.
    ASSERT_EQ(c.m_Matrices.size(), 4u);
    CMatrix* dmx = c.FindMatrix("DmxToStereo");
    ASSERT_NE(dmx, nullptr);
    EXPECT_EQ(dmx->m_InputTags, (std::vector<std::string>{"C", "LFE", "Ls", "Rs"}));
    EXPECT_EQ(dmx->m_OutputTags, (std::vector<std::string>{"L", "R"}));
    // The count fits one row per output, each holding a scale and one coefficient per input: 2 x
    // (1 + 4) = 10.
    EXPECT_EQ(dmx->CheckMatrix(true, false), 10);
    EXPECT_TRUE(dmx->m_bScaleColumn);
    EXPECT_TRUE(dmx->m_bConstantScale);
    // Index 0 is the scale of the L row, so index 1 is its first input, C. The bits do not
    // overlap, so the value is 217 + 256 = 473.
    EXPECT_EQ(dmx->m_nCodes[1], 217 | 0x100); // C into L at -3 dB
    CMatrix* rear = c.FindMatrix("DmxRearToSurround");
    ASSERT_NE(rear, nullptr);
    // The same layout with two inputs and two outputs gives 2 x (1 + 2) = 6.
    EXPECT_EQ(rear->CheckMatrix(true, false), 6);
}

TEST(ConfigFiles, BluRayLbrSecondary) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(Fixture("bd_lbr_secondary.cfg"))) << q.err.str();
    // Not const, unlike in the other tests, as its address is handed to the mix configuration's
    // CheckMatrix.
    Config_type& c = *q.cfg;
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    EXPECT_EQ(c.m_ChSetObjs[0]->m_Channels.size(), 6u);
    EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 16);
    EXPECT_EQ(c.m_nuEncodeMode, KTLENC_MODE_LOSSY | KTLENC_MODE_LBR | KTLENC_MODE_SECONDARY_AUDIO |
                                    KTLENC_MODE_LBR_EMBED_STEREO);
    EXPECT_EQ(c.Request().m_nRequestedBitRate, 192000);
    EXPECT_FLOAT_EQ(c.Request().m_rBandLimitRatio, 0.85f);
    EXPECT_EQ(c.Request().m_nPrmScaleMode, 1);
    EXPECT_EQ(c.m_nNumFadeInFrames, 4);
    EXPECT_EQ(c.Request().m_sTCStart, "01:00:00:00");
    ASSERT_EQ(c.m_MixConfigs.size(), 1u);
    EXPECT_EQ(c.m_MixConfigs[0]->m_MatrixNames, (std::vector<std::string>{"MixMatrix0"}));
    // Floating-point comparison treats -0 and +0 as equal, so the sign of the zero is not checked.
    EXPECT_FLOAT_EQ(c.Request().m_rPostMixGainAdj, -0.0f);

    // The mix matrix passes the mix-configuration check and mixes one to one.
    for (CKTLEncChSetObj* s : c.m_ChSetObjs)
        for (CSampleBin<int>* b : s->m_Channels)
            b->SetChMask(1u << KTLChCfgBit(b->GetSpeaker()));
    CMatrix* mix = c.FindMatrix("MixMatrix0");
    ASSERT_NE(mix, nullptr);
    // Six rows of a scale and six inputs: 6 x (1 + 6) = 42. The first argument is false here but
    // true for the downmix matrices of the lossless 7.1 encode.
    EXPECT_EQ(mix->CheckMatrix(false, false), 42);
    EXPECT_EQ(c.m_MixConfigs[0]->CheckMatrix(&c, mix), 1);
    EXPECT_TRUE(mix->m_bOne2One);
    // 0x3F has the six lowest bits set, one for each of the set's six channels.
    EXPECT_EQ(mix->m_nuOutChMask, 0x3Fu);
    EXPECT_EQ(mix->m_nCodes[0], 61); // +0 dB row scale, lossy
}
