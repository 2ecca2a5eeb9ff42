// The configuration-file scanner: items, blocks, line counting, value words and failures.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/cfgFlexLexer.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "streamformat/KTLHDFile.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

using cfgtest::QuietConfig;

namespace {

// Runs the scanner alone over text; echoed characters go to echo.
int Scan(Config_type& cfg, const std::string& text, std::string* echo = nullptr, int* line = nullptr) {
    std::istringstream in(text);
    std::ostringstream out;
    // The lexer is driven directly, without ParseConfigStream, so a failure comes back as -1
    // instead of as a thrown message. Characters that the scanner passes through go to its output
    // stream, which is how a test sees what was skipped inside a matrix.
    cfgFlexLexer lexer(&in, &out);
    // Without this call yylex gives -1, as WithoutConfigurationNothingIsAccepted shows.
    lexer.SetConfig(&cfg);
    const int r = lexer.yylex();
    if (echo != nullptr) *echo = out.str();
    // Read after the scan has stopped, so on a failure it is the line of the item that was
    // refused.
    if (line != nullptr) *line = lexer.lineno();
    return r;
}

constexpr size_t kPredefined = 2; // the two ES downmix matrices every configuration holds

// ok is the expected result of Parse. check may be null, and it runs after a failed parse too, so
// a row can state what had already been stored when the scanner stopped.
struct EdgeCase {
    const char* name;
    std::string text;
    bool ok;
    std::function<void(const Config_type&)> check;
};

} // namespace

TEST(CfgScanner, EdgeCaseTable) {
    // Many texts leave their last block open, which the scanner accepts at the end of input. In
    // the BITRATE rows the number is taken as written: a K or M does not scale it, 1.5M gives 1,
    // and a number beyond the int range gives INT32_MAX.
    const std::vector<EdgeCase> cases = {
        {"BitrateDigits", "BEGIN LOSSY\nBITRATE=1536000\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, 1536000); }},
        {"BitrateBlanks", "BEGIN LOSSY\nBITRATE = 1536000\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, 1536000); }},
        {"BitrateSuffixK", "BEGIN LOSSY\nBITRATE=1536000K\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, 1536000); }},
        {"BitrateBeyondRangeSaturates", "BEGIN LOSSY\nBITRATE=99999999999999999999\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, INT32_MAX); }},
        {"BitrateFractionM", "BEGIN LOSSY\nBITRATE=1.5M\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, 1); }},
        {"BitrateLbr", "BEGIN LBR\nBITRATE=96000\nEND LBR\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_nRequestedBitRate, 96000);
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LBR));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
         }},
        {"BitrateFractionWithoutSuffix", "BEGIN LOSSY\nBITRATE=1.5\n", false, nullptr},
        {"LowerCaseKeyword", "BEGIN LOSSY\nbitrate=1536000\n", false, nullptr},
        {"Dialnorm31", "BEGIN PACKAGE\nDIALOGNORM=-31\n", true,
         [](const Config_type& c) {
             // The minus belongs to the item and is not stored, so -31 becomes 31. That value
             // leaves m_bDialNormEnabled off, while the 24 and 0 of the next two rows turn it on.
             EXPECT_EQ(c.Request().m_nDialNorm, 31);
             EXPECT_FALSE(c.Request().m_bDialNormEnabled);
         }},
        {"Dialnorm24", "BEGIN PACKAGE\nDIALOGNORM=-24\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_nDialNorm, 24);
             EXPECT_TRUE(c.Request().m_bDialNormEnabled);
         }},
        {"Dialnorm0", "BEGIN PACKAGE\nDIALOGNORM=-0\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_nDialNorm, 0);
             EXPECT_TRUE(c.Request().m_bDialNormEnabled);
         }},
        {"DialnormWithoutMinus", "BEGIN PACKAGE\nDIALOGNORM=31\n", false,
         [](const Config_type& c) {
             // Without the minus the item does not match, so DIALOGNORM is read as a name in the
             // package list. The = after it is then refused and ends the parse.
             ASSERT_EQ(c.m_PackageList.size(), 1u);
             EXPECT_EQ(c.m_PackageList[0], "DIALOGNORM");
         }},
        {"TimecodeRateDrop", "BEGIN PACKAGE\nTIMECODE RATE = 29.97 DROP\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sTCRate, " 29.97 DROP"); }},
        {"TimecodeRateUnknown", "BEGIN PACKAGE\nTIMECODE RATE=59.94\n", false, nullptr},
        {"TimecodeStartRef", "BEGIN PACKAGE\nTIMECODE START=00:59:58;00\nTIMECODE REF = 01:00:00:00\n", true,
         [](const Config_type& c) {
             // The ; in the start time belongs to the value and does not begin a comment. START is
             // kept in the request, REF in the configuration itself.
             EXPECT_EQ(c.Request().m_sTCStart, "00:59:58;00");
             EXPECT_EQ(c.m_sTCRef, "01:00:00:00");
         }},
        {"MediaTypeBDX", "BEGIN PACKAGE\nMEDIA_TYPE=BDX\n", true,
         [](const Config_type& c) {
             // BD is matched as far as it goes, and the X left over becomes a name in the package
             // list, so the parse still succeeds.
             EXPECT_EQ(c.m_nMediaType, 7);
             EXPECT_EQ(c.Request().m_nDiscKind, 1);
             EXPECT_EQ(c.Request().m_sMediaTypeName, "BD");
             ASSERT_EQ(c.m_PackageList.size(), 1u);
             EXPECT_EQ(c.m_PackageList[0], "X");
         }},
        {"MediaTypeNames", "BEGIN PACKAGE\nMEDIA_TYPE = DVDVideo/CD\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.m_nMediaType, 2);
             EXPECT_EQ(c.Request().m_sMediaTypeName, "DVDVideo/CD");
         }},
        {"MediaTypeHdDvdBdKeepsDiscKind",
         "BEGIN PACKAGE\nMEDIA_TYPE=KTLHD_INTERNAL_TEST\nMEDIA_TYPE=HD-DVD/BD\n", true,
         [](const Config_type& c) {
             // The second MEDIA_TYPE replaces the type and the name but not the disc kind, which
             // stays 2 from the first line. BD alone sets it to 1, as in MediaTypeBDX.
             EXPECT_EQ(c.m_nMediaType, 7);
             EXPECT_EQ(c.Request().m_nDiscKind, 2);
             EXPECT_EQ(c.Request().m_sMediaTypeName, "HD-DVD/BD");
         }},
        {"MediaTypeBroadcast", "BEGIN PACKAGE\nMEDIA_TYPE=BROADCAST\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.m_nMediaType, 3); }},
        {"FullExtCrc2", "BEGIN PACKAGE\nENABLE_FULL_EXT_CRC=2\n", true,
         [](const Config_type& c) { EXPECT_FALSE(c.Request().m_bFullExtCRC); }},
        {"FullExtCrc1", "BEGIN PACKAGE\nENABLE_FULL_EXT_CRC=1\n", true,
         [](const Config_type& c) { EXPECT_TRUE(c.Request().m_bFullExtCRC); }},
        {"MisspeltKeywordIsPackageName", "BEGIN PACKAGE\nmain MIXING_ASSETS MIXING_ASSET\n", true,
         [](const Config_type& c) {
             // The longest match decides: MIXING_ASSETS is one character longer than the keyword
             // and so is a name, while MIXING_ASSET sets the mode and is not listed. Hence two
             // entries, main and MIXING_ASSETS.
             ASSERT_EQ(c.m_PackageList.size(), 2u);
             EXPECT_EQ(c.m_PackageList[1], "MIXING_ASSETS");
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_MIXING_ASSET));
         }},
        {"PackageSettings", "BEGIN PACKAGE\nCUSTOM_DRC_DB = -6.5\nPOSTMIX=1\n", false,
         [](const Config_type& c) { EXPECT_FLOAT_EQ(c.Request().m_rCustomDRCdB, -6.5f); }},
        {"PackageModes",
         "BEGIN PACKAGE\n1TO1_MIXING_ASSET TEST_DOWNMIX_SATURATION MIX_MATRIX_PRM_SCALE=MULTIPLE_PRM_SCALE\n"
         "CONTROL_MIXER_DRC=DRC_CUSTOM LIMIT_DRC_PERCENT=80 NUM_FADE_IN_FRAMES=12 MIX_ASSET_NAME=Commentary\n"
         "END PACKAGE\n",
         true,
         [](const Config_type& c) {
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION));
             EXPECT_EQ(c.Request().m_nPrmScaleMode, 2);
             EXPECT_EQ(c.Request().m_nCtrlMixerDRC, 3);
             EXPECT_EQ(c.Request().m_nLimitDRCPercent, 80);
             EXPECT_EQ(c.m_nNumFadeInFrames, 12);
             EXPECT_EQ(c.Request().m_sMixAssetName, "Commentary");
             EXPECT_TRUE(c.m_bMixAssetNameSet);
         }},
        {"ItemsShareALine", "BEGIN CHSETOBJ a BITWIDTH=24 SAMPLERATE = 96000\n", true,
         [](const Config_type& c) {
             // A blank ends the set's name, so more items can follow on the BEGIN line itself.
             ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
             EXPECT_EQ(c.m_ChSetObjs[0]->m_sObjName, "a");
             EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 24);
             EXPECT_EQ(c.m_ChSetObjs[0]->m_nFsChSet, 96000);
         }},
        {"EndLossyReturnsToChSet", "BEGIN CHSETOBJ a\nBEGIN LOSSY\nEND LOSSY\nBITWIDTH=24\n", true,
         [](const Config_type& c) {
             // BEGIN LOSSY inside a set does not close it: after END LOSSY the items go to set a
             // again. With no set begun the same item fails, as ChSetItemWithoutChSetAfterEndLossy
             // shows.
             ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
             EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 24);
         }},
        {"EndLosslessReturnsToChSet",
         "BEGIN CHSETOBJ a\nBEGIN LOSSLESS\nNAV_TABLE_TIME_INTERVAL=5\nEND LOSSLESS\nDOWNMIX_MATRIX = mx\n",
         true,
         [](const Config_type& c) {
             EXPECT_EQ(c.m_ChSetObjs[0]->m_sMatrixTag, "mx");
             EXPECT_TRUE(c.m_ChSetObjs[0]->GetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED));
             EXPECT_TRUE(c.m_ChSetObjs[0]->GetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED));
             EXPECT_EQ(c.Request().m_nNavTableInterval, 5);
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_NAV_TABLE));
             // An interval given in the text keeps the navigation table but leaves NAV_IN_FRAMES
             // off. LosslessDefaults below gives none and gets interval 1 with both modes on.
             EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_NAV_IN_FRAMES));
         }},
        {"ChSetItemWithoutChSetAfterEndLossy", "BEGIN LOSSY\nEND LOSSY\nBITWIDTH=24\n", false,
         [](const Config_type& c) { EXPECT_TRUE(c.m_ChSetObjs.empty()); }},
        {"ChannelWithoutChSetAfterEndLossless", "BEGIN LOSSLESS\nEND LOSSLESS\nCHANNEL L KTL_CHCFG_LEFT\n",
         false, nullptr},
        {"BeginLossyEndsPackage", "BEGIN PACKAGE\nmain\nBEGIN LOSSY\nBITRATE=768000\nmain2\n", false,
         [](const Config_type& c) {
             // BEGIN LOSSY closes the open package, so main2 is no longer a name but an unknown
             // word in the lossy block, and fails. The bit rate before it has already been stored
             // and stays.
             EXPECT_EQ(c.m_PackageList.size(), 1u);
             EXPECT_EQ(c.Request().m_nRequestedBitRate, 768000);
         }},
        {"WordInsideAsset", "BEGIN ASSET\n; nothing\nword\n", false, nullptr},
        {"EmptyAsset", "BEGIN ASSET\n  ; nothing here\n\nEND ASSET\n", true, nullptr},
        {"UnterminatedBlock", "BEGIN CHSETOBJ a\nBITWIDTH=16", true,
         [](const Config_type& c) { EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 16); }},
        {"BlanksCommentsOnly", "  \t\n; a comment = with words\r\n\r\n\n", true,
         [](const Config_type& c) {
             EXPECT_TRUE(c.m_ChSetObjs.empty());
             // A file with no items adds nothing: the matrices are the two that the configuration
             // had from the start.
             EXPECT_EQ(c.m_Matrices.size(), kPredefined);
             EXPECT_EQ(c.m_nuEncodeMode, 0u);
         }},
        {"Empty", "", true, [](const Config_type& c) { EXPECT_TRUE(c.m_PackageList.empty()); }},
        {"FileInfoKeptAsWritten", "BEGIN FILEINFO\nfirst\n; second = BEGIN LOSSY\nEND FILEINFO\n", true,
         [](const Config_type& c) {
             // Inside FILEINFO a ; starts no comment and a BEGIN in the middle of a line opens no
             // block; the text is kept with its line ends.
             EXPECT_EQ(c.Request().m_sFileInfo, "first\n; second = BEGIN LOSSY\n");
             EXPECT_TRUE(c.m_pKTLHDFile->GetMode(KTLHD_MODE_FILEINFO));
             EXPECT_FALSE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
         }},
        {"FileInfoEightBitText", "BEGIN FILEINFO\nCaf\xc3\xa9 \x01\t=;\nEND FILEINFO\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sFileInfo, "Caf\xc3\xa9 \x01\t=;\n"); }},
        {"EightBitCharacterOutsideText", "BEGIN PACKAGE\nm\xc3\xa9\n", false,
         [](const Config_type& c) { EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"m"})); }},
        {"FileInfoCarriageReturns", "BEGIN FILEINFO\rfirst\rsecond\r", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sFileInfo, "first\rsecond\r"); }},
        {"FileInfoCarriageReturnsEndLineCloses",
         "BEGIN FILEINFO\rfirst\rEND FILEINFO\rBEGIN PACKAGE\rmain\rEND PACKAGE\r", true,
         [](const Config_type& c) {
             // A bare carriage return ends a line here too: END FILEINFO is found after it, and
             // the blocks that follow are read as usual.
             EXPECT_EQ(c.Request().m_sFileInfo, "first\r");
             EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main"}));
         }},
        {"FileInfoCrLf", "BEGIN FILEINFO\r\nfirst\r\nEND FILEINFO\r\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sFileInfo, "first\r\n"); }},
        {"FileInfoRestartAndAssetInfoLine", "BEGIN FILEINFO\nBEGIN FILEINFO\nBEGIN ASSETINFO\nEND FILEINFO\n",
         true,
         [](const Config_type& c) {
             // A second BEGIN FILEINFO line starts the text afresh and is not part of it, whereas
             // BEGIN ASSETINFO is kept as plain text and opens nothing.
             EXPECT_EQ(c.Request().m_sFileInfo, "BEGIN ASSETINFO\n");
             EXPECT_FALSE(c.Request().m_bAssetInfoPresent);
         }},
        {"FileInfoLastLineWithoutEnd", "BEGIN FILEINFO\nfirst\nsecond", false,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sFileInfo, "first\n"); }},
        {"FileInfoLastLineBegin", "BEGIN FILEINFO\nfirst\nBEGIN LOSSY", true,
         [](const Config_type& c) { EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY)); }},
        {"AssetInfoKeepsLastLine", "BEGIN ASSETINFO\nfirst line\nsecond line\r\nEND ASSETINFO\n", true,
         [](const Config_type& c) {
             // A new line overwrites the one before, so the last remains. The line feed is dropped
             // but a carriage return before it is kept.
             EXPECT_EQ(c.Request().m_sAssetInfo, "second line\r");
             EXPECT_TRUE(c.Request().m_bAssetInfoPresent);
         }},
        {"AssetInfoCarriageReturnsKeepsLastLine",
         "BEGIN ASSETINFO\rfirst\rsecond\rEND ASSETINFO\rBEGIN LOSSY\r", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sAssetInfo, "second\r");
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
         }},
        {"AssetInfoEmptyLine", "BEGIN ASSETINFO\n\nEND ASSETINFO\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sAssetInfo, "");
             EXPECT_FALSE(c.Request().m_bAssetInfoPresent);
         }},
        {"LosslessDefaults",
         "BEGIN CHSETOBJ s\nBEGIN LOSSLESS\nEMBED_STEREO SCALEABLE_LSB TIMESTAMP\nSPEAKER_CONFIG=sc\n", true,
         [](const Config_type& c) {
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSLESS));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_NAV_TABLE));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_NAV_IN_FRAMES));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_SCALABLE_LSB));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_TIMESTAMP));
             EXPECT_EQ(c.Request().m_nNavTableInterval, 1);
             ASSERT_EQ(c.m_pSpkrConfig->m_MatrixNames.size(), 1u);
             EXPECT_EQ(c.m_pSpkrConfig->m_MatrixNames[0], "sc");
         }},
        {"LossyFlags",
         "BEGIN LOSSY\nATTENUATE_REAR_CH ES_PHASE_SHIFT PRE_MIXED_ES SECONDARY_AUDIO EMBED_PRIMARY_IN_EXTSS\n"
         "ENABLE_DRC ENABLE_CORE_X96_XLL_COMBO DRC_PROFILE = DRC_PROFILE_MUSIC_STANDARD "
         "ENABLE_0DB_DMIX_SCALE\n"
         "DISABLE_BCCORE LOWBITRATE_CORE\n",
         true,
         [](const Config_type& c) {
             EXPECT_TRUE(c.m_bAttenuateRearCh && c.m_bESPhaseShift && c.Request().m_bPreMixedES);
             EXPECT_TRUE(c.Request().m_bDRCEnable && c.Request().m_b0dBDmixScale);
             EXPECT_EQ(c.Request().m_nDRCProfile, 4);
             // Compares the whole mode word, so a flag set by mistake fails as well as a missing
             // one. The six bits add up to 0x2600E0.
             EXPECT_EQ(c.m_nuEncodeMode, 0x80u | 0x20u | 0x40u | 0x20000u | 0x40000u | 0x200000u);
         }},
        {"LbrItems", "BEGIN LBR\nLBR_EMBED_STEREO SECONDARY_AUDIO BAND_LIMIT_RATIO=0.75 ENABLE_DRC\n", true,
         [](const Config_type& c) {
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO));
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO));
             EXPECT_FLOAT_EQ(c.Request().m_rBandLimitRatio, 0.75f);
             EXPECT_TRUE(c.Request().m_bDRCEnable);
         }},
        {"MixConfigAndRemap",
         "BEGIN MIXCONFIG\nMixMatrix0 Mix2\nPOSTMIXGAINADJ = -2.5\nEND MIXCONFIG\nBEGIN "
         "REMAPSPEAKER\nrm1\nrm2\nEND REMAPSPEAKER\n",
         true,
         [](const Config_type& c) {
             ASSERT_EQ(c.m_MixConfigs.size(), 1u);
             // BEGIN MIXCONFIG carries no name in this text, so the configuration gets this
             // default one.
             EXPECT_EQ(c.m_MixConfigs[0]->m_sName, "Not Specified");
             EXPECT_EQ(c.m_MixConfigs[0]->m_MatrixNames, (std::vector<std::string>{"MixMatrix0", "Mix2"}));
             EXPECT_FLOAT_EQ(c.Request().m_rPostMixGainAdj, -2.5f);
             EXPECT_EQ(c.m_pSpkrRemap->m_MatrixNames, (std::vector<std::string>{"rm1", "rm2"}));
         }},
        {"CoefficientRow", "BEGIN MATRIX mx\nINPUT a b c\nLo= 3.0 -6.0 INF [1.5]\nEND MATRIX\n", true,
         [](const Config_type& c) {
             ASSERT_EQ(c.m_Matrices.size(), kPredefined + 1);
             EXPECT_EQ(c.m_Matrices.back()->m_OutputTags, (std::vector<std::string>{"Lo"}));
             // Values are attenuations: 3.0 and -6.0 both end up negative, INF becomes -100, and
             // the bracketed 1.5 keeps its sign. The new matrix comes after the predefined ones,
             // hence back().
             EXPECT_EQ(c.m_Matrices.back()->m_rCoeffs, (std::vector<float>{-3.0f, -6.0f, -100.0f, 1.5f}));
         }},
        // A comment ends at any line end: what follows a carriage return is read.
        {"CommentEndsAtCarriageReturn", "; note\rBEGIN PACKAGE ; list\rmain ; primary\rMEDIA_TYPE=BD\r", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main"}));
             EXPECT_EQ(c.Request().m_sMediaTypeName, "BD");
         }},
        {"CommentEndsAtCrLf", "BEGIN LOSSY ; a\r\nBITRATE=96000 ;b\r\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_nRequestedBitRate, 96000); }},
        {"CommentCarriageReturnThenError", "; note\r?", false, nullptr},
        // END lines of FILEINFO and ASSETINFO may be indented like every other END line.
        {"FileInfoIndentedEnd", "BEGIN FILEINFO\nfirst\n  \tEND FILEINFO \nBEGIN PACKAGE\nmain\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sFileInfo, "first\n");
             EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main"}));
         }},
        {"FileInfoIndentedEndCarriageReturns",
         "BEGIN FILEINFO\rfirst\r    END FILEINFO\rBEGIN PACKAGE\rmain\r", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sFileInfo, "first\r");
             EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main"}));
         }},
        {"FileInfoIndentedEndCrLf", "BEGIN FILEINFO\r\nfirst\r\n\tEND FILEINFO\r\nBEGIN LOSSY\r\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sFileInfo, "first\r\n");
             EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
         }},
        {"FileInfoEndWithMoreTextIsText", "BEGIN FILEINFO\n  END FILEINFO later\n", true,
         [](const Config_type& c) { EXPECT_EQ(c.Request().m_sFileInfo, "  END FILEINFO later\n"); }},
        {"AssetInfoIndentedEnd", "BEGIN ASSETINFO\nthe mix\n    END ASSETINFO\nBEGIN PACKAGE\nmain\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.Request().m_sAssetInfo, "the mix");
             EXPECT_EQ(c.m_PackageList, (std::vector<std::string>{"main"}));
         }},
        {"Autopilot", "BEGIN PACKAGE\nAUTOPILOT=4\n", true,
         [](const Config_type& c) {
             EXPECT_EQ(c.m_nMediaType, 4);
             EXPECT_EQ(c.Request().m_sMediaTypeName, "4");
         }},
    };
    for (const EdgeCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        QuietConfig q;
        testing::internal::CaptureStdout();
        const bool ok = q.Parse(ec.text);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, ec.ok);
        // Runs whatever Parse returned, so a wrong result is reported together with the fields. An
        // ASSERT inside check leaves only that lambda, and the loop goes on to the next row.
        if (ec.check) ec.check(*q.cfg);
    }
}

TEST(CfgScanner, ChannelLinesAndDownmixMatrix) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse("BEGIN CHSETOBJ main\n"
                        "CHANNEL   L\tKTL_CHCFG_LEFT\n"
                        "CHANNEL R KTL_CHCFG_RIGHT EMBEDDED_STEREO\n"
                        "END CHSETOBJ\n"));
    ASSERT_EQ(q.cfg->m_ChSetObjs.size(), 1u);
    const CKTLEncChSetObj& s = *q.cfg->m_ChSetObjs[0];
    ASSERT_EQ(s.m_Channels.size(), 2u);
    EXPECT_EQ(s.m_nNumCh, 2u);
    EXPECT_EQ(s.m_Channels[0]->GetName(), "L");
    EXPECT_EQ(s.m_Channels[0]->GetSpeaker(), "KTL_CHCFG_LEFT");
    EXPECT_EQ(s.m_Channels[1]->GetName(), "R");
    EXPECT_EQ(s.m_Channels[1]->GetSpeaker(), "KTL_CHCFG_RIGHT");
    // EMBEDDED_STEREO stands on one channel's line but marks the whole set.
    EXPECT_TRUE(s.GetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET));
}

TEST(CfgScanner, InputLineAndCoefficientRowPassThroughOtherCharacters) {
    QuietConfig q;
    std::string echo;
    EXPECT_EQ(
        Scan(*q.cfg, "BEGIN MATRIX mx\nINPUT L R ; comment\nLo= 3.0 -6.0 INF [1.5]\nEND MATRIX\n", &echo), 0);
    ASSERT_EQ(q.cfg->m_Matrices.size(), kPredefined + 1);
    const CMatrix& m = *q.cfg->m_Matrices.back();
    EXPECT_EQ(m.m_sName, "mx");
    // A ; starts no comment on an INPUT line: it is passed through, and the word after it becomes
    // a third input.
    EXPECT_EQ(m.m_InputTags, (std::vector<std::string>{"L", "R", "comment"}));
    EXPECT_EQ(m.m_OutputTags, (std::vector<std::string>{"Lo"}));
    EXPECT_EQ(m.m_rCoeffs, (std::vector<float>{-3.0f, -6.0f, -100.0f, 1.5f}));
    // The ; comes from the INPUT line and the - from -6.0. The sign is skipped, yet the value is
    // still -6, since the number alone is read and made negative.
    EXPECT_EQ(echo, ";-");
}

TEST(CfgScanner, IntegerLooksLikeNothingInARow) {
    // "1" is not a decimal: it is passed through, so the row holds one value less.
    QuietConfig q;
    std::string echo;
    EXPECT_EQ(Scan(*q.cfg, "BEGIN MATRIX mx\nINPUT a\nb = 1 2.0,\n", &echo), 0);
    EXPECT_EQ(q.cfg->m_Matrices.back()->m_rCoeffs, (std::vector<float>{-2.0f}));
    EXPECT_EQ(echo, "1,");
}

TEST(CfgScanner, WithoutConfigurationNothingIsAccepted) {
    std::istringstream in("BEGIN LOSSY\n");
    // SetConfig is not called. The same text is accepted in other tests, so the -1 comes from the
    // missing configuration.
    cfgFlexLexer lexer(&in, nullptr);
    EXPECT_EQ(lexer.yylex(), -1);
}

TEST(CfgScanner, LineCounting) {
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"BEGIN LOSSY\nBITRATE=1\n?\n", 3},
        {"BEGIN LOSSY\r\nBITRATE=1\r\n?\r\n", 3},
        {"BEGIN LOSSY\rBITRATE=1\r?\r", 1},
        {"BEGIN FILEINFO\na\nb\nEND FILEINFO\n\n#", 6},
        {"; comment\n\n\n   x", 4},
        {"BEGIN LOSSLESS\nEND LOSSLESS\n\nBITWIDTH=24\n", 4}, // no channel set begun
        {"BEGIN FILEINFO\ra\rEND FILEINFO\r\n#", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QuietConfig q;
        int line = 0;
        EXPECT_EQ(Scan(*q.cfg, c.text, nullptr, &line), -1);
        EXPECT_EQ(line, c.line);
    }
}

// Blanks and tabs on either side of the = must not reach the number; the three forms differ in
// nothing else but the width.
TEST(CfgScanner, GetLastStringIsTheValueWord) {
    struct Case {
        const char* text;
        int width;
    } cases[] = {{"BITWIDTH=24", 24}, {"BITWIDTH =\t20", 20}, {"BITWIDTH\t= 16", 16}};
    for (const Case& c : cases) {
        QuietConfig q;
        ASSERT_TRUE(q.Parse(std::string("BEGIN CHSETOBJ x\n") + c.text + "\n"));
        EXPECT_EQ(q.cfg->m_ChSetObjs[0]->m_nBitWidth, c.width) << c.text;
    }
}

// A FILEINFO line is one item, so it has to fit the scanner's buffer whole: 20000 characters do
// not and 16000 do. The overflow makes Parse return false with a message, and the process goes on.
TEST(CfgScanner, ItemLongerThanTheBufferFailsThatParseOnly) {
    QuietConfig q;
    const std::string text = "BEGIN FILEINFO\n" + std::string(20000, 'x') + "\nEND FILEINFO\n";
    EXPECT_FALSE(q.Parse(text));
    EXPECT_NE(q.err.str().find("input buffer overflow"), std::string::npos) << q.err.str();
    // The long line is the second one, after the line feed of BEGIN FILEINFO.
    EXPECT_NE(std::string(q.cfg->GetLastMessage()).find("at line (2)"), std::string::npos);

    // A line that fits is read whole.
    QuietConfig fits;
    const std::string line(16000, 'y');
    ASSERT_TRUE(fits.Parse("BEGIN FILEINFO\n" + line + "\nEND FILEINFO\n"));
    EXPECT_EQ(fits.cfg->Request().m_sFileInfo, line + "\n");
}

namespace {
// A stream buffer that gives some text and then fails hard: the stream turns bad mid-file.
class BreakingBuf : public std::streambuf {
  public:
    explicit BreakingBuf(std::string text) : m_text(std::move(text)) {}

  protected:
    // Hands out one character per call: the get area covers just m_ch, so each further read comes
    // back here. When the text is used up it throws, and the istream turns the exception into its
    // bad state instead of passing it on, unless its exception mask asks for that.
    int_type underflow() override {
        if (m_pos >= m_text.size()) throw std::runtime_error("device gone");
        m_ch = m_text[m_pos++];
        // The get area still points at m_ch after the call has returned, so it has to be a member
        // and not a local.
        setg(&m_ch, &m_ch, &m_ch + 1);
        return traits_type::to_int_type(m_ch);
    }

  private:
    std::string m_text;
    size_t m_pos = 0;
    char m_ch = 0;
};
} // namespace

TEST(CfgScanner, StreamGoingBadFailsTheParse) {
    QuietConfig q;
    BreakingBuf buf("BEGIN LOSSY\nBITRATE=1");
    std::istream in(&buf);
    // ParseConfigStream reports a failure by throwing a C string, which is also what ExpectError
    // in TestHelpers.h catches; Parse gives false instead.
    EXPECT_THROW(q.cfg->ParseConfigStream(&in), const char*);
    EXPECT_NE(q.err.str().find("input in flex scanner failed"), std::string::npos) << q.err.str();
}

TEST(CfgScanner, StreamAlreadyFailedReadsAsEmpty) {
    QuietConfig q;
    std::istringstream in("BEGIN LOSSY\n");
    // failbit alone makes the reads yield nothing, which looks like the end of an empty file, so
    // there is no error and no item is seen. The next test sets badbit, which counts as a failure
    // of the input.
    in.setstate(std::ios::failbit);
    EXPECT_NO_THROW(q.cfg->ParseConfigStream(&in));
    EXPECT_FALSE(q.cfg->GetEncodeMode(KTLENC_MODE_LOSSY));
}

TEST(CfgScanner, StreamAlreadyBadFailsTheParse) {
    // A stream that is bad before the first character is an input failure, not an empty file.
    QuietConfig q;
    std::istringstream in("BEGIN LOSSY\n");
    in.setstate(std::ios::badbit);
    EXPECT_THROW(q.cfg->ParseConfigStream(&in), const char*);
    EXPECT_NE(q.err.str().find("input in flex scanner failed"), std::string::npos) << q.err.str();
    EXPECT_FALSE(q.cfg->GetEncodeMode(KTLENC_MODE_LOSSY));
}

TEST(CfgScanner, ConcurrentParsesKeepTheirOwnState) {
    // Each parse has its own scanner: threads parsing different files never mix their items.
    constexpr int kThreads = 8;
    // The configurations are made before any thread starts, and each thread uses the one at its
    // own index, so the threads share none of them.
    std::vector<std::unique_ptr<QuietConfig>> configs;
    for (int i = 0; i < kThreads; ++i)
        configs.push_back(std::make_unique<QuietConfig>());
    std::vector<std::thread> threads;
    // int and not bool: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring ones would race. Separate int elements may be written at the same time.
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        // i is copied because the loop changes it while the threads run. configs and ok are taken
        // by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            std::string text;
            for (int n = 0; n < 200; ++n) {
                text += "BEGIN CHSETOBJ set" + std::to_string(i) + "_" + std::to_string(n) + "\n";
                // Names and widths differ by thread and item, so mixed-up items would show: thread
                // 3, item 5 gives set3_5 with width 8.
                text += "BITWIDTH=" + std::to_string(i + n) + "\nCHANNEL c" + std::to_string(n) +
                        " KTL_CHCFG_CENTER\nEND CHSETOBJ\n";
            }
            ok[i] = configs[i]->Parse(text) ? 1 : 0;
        });
    }
    // Joined before the first ASSERT: an early return with a thread still joinable would end the
    // program, and ok and configs may be read only after the threads are done.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(ok[i], 1);
        const Config_type& c = *configs[i]->cfg;
        // Checked before the loop below indexes up to 199.
        ASSERT_EQ(c.m_ChSetObjs.size(), 200u);
        for (int n = 0; n < 200; ++n) {
            EXPECT_EQ(c.m_ChSetObjs[n]->m_sObjName, "set" + std::to_string(i) + "_" + std::to_string(n));
            EXPECT_EQ(c.m_ChSetObjs[n]->m_nBitWidth, i + n);
            ASSERT_EQ(c.m_ChSetObjs[n]->m_Channels.size(), 1u);
        }
    }
}

TEST(CfgScanner, AutopilotWarnsOnStandardOutput) {
    QuietConfig q;
    // Catches what is sent to g_encReport, so it has to exist before the parse that warns.
    testsupport::ReportCapture reports(g_encReport);
    ASSERT_TRUE(q.Parse("BEGIN PACKAGE\nAUTOPILOT = 6\nEND PACKAGE\n"));
    EXPECT_EQ(reports.out, "******************************************\n"
                           "* WARNING AUTOPILOT MODE WILL BE REMOVED *\n"
                           "******************************************\n");
    // The warning does not stop the item from taking effect.
    EXPECT_EQ(q.cfg->m_nMediaType, 6);
    EXPECT_EQ(q.cfg->Request().m_sMediaTypeName, "6");
}
