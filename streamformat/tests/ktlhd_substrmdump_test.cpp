// Extension-substream header and descriptor text dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "streamformat/AssetHeader.h"
#include "streamformat/SubStrmDump.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/ktlhd_test_util.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

using ktlhdtest::CaptureText;
using ktlhdtest::SetStereoToCtrLRRemap;

namespace {

// Turns a Q15 gain into the dB text the dump is expected to print, with the six decimals of %f.
// 32768 is unity and gives 0.000000; 23170 is about 0.7071 and gives roughly -3.0105. Don't use it
// for a zero gain: log10(0) is minus infinity, whereas the tables print such cells as INF.
std::string DbText(uint32_t q15) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", 20.0 * std::log10(q15 / 32768.0));
    return buf;
}

// One LBR asset in a header without mix metadata.
std::unique_ptr<CKTLSubStrmHdr> MakeLbrHeader(bool staticFields) {
    // The setters here are checked with EXPECT_TRUE because gtest's ASSERT macros need a function
    // returning void, and this one returns the header.
    auto h = std::make_unique<CKTLSubStrmHdr>();
    EXPECT_TRUE(h->SetNumAssets(1, true));
    EXPECT_TRUE(h->SetNumAudioPresentations(1));
    // Decides how much the dump shows. When false, the descriptor's type, language, info text, bit
    // resolution, sample rate and channel count lines disappear, even though the asset below still
    // has those fields filled in.
    h->bStaticFieldsPresent = staticFields;
    h->nuExtSSHeaderSize = 24;
    // Kept consistent with its neighbours: 24 header bytes plus the single 100-byte asset make
    // 124. Change one of the three and the expected texts must follow.
    h->nuExtSSFsize = 124;
    h->nuAssetFsize[0] = 100;
    // A plain pointer to the asset that belongs to h, so it can be fetched only after SetNumAssets
    // and is useful only while h lives.
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->nuAssetDescriptFsize = 20;
    a->bAssetTypeDescrPresent = true;
    a->nuAssetTypeDecriptor = 14;
    EXPECT_TRUE(a->SetInfoTextString("Hello"));
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuNumBits4SAMask = 4;
    // One mask bit can stand for a pair of speakers: 0x2 prints as "L R", which matches the two
    // channels set above.
    a->nuSpkrActivityMask = 0x2;
    a->bDRCCoefPresent = true;
    // Code 127 is expected as 0.000000 dB, while the dialogue normalisation code 20 below is
    // expected as its negative, -20.000000 dB.
    a->nuDRCCode = 127;
    a->bDialNormPresent = true;
    a->nuDialNormCode = 20;
    a->nuCodingMode = KTL_CODING_MODE_LBR;
    // The LBR component fills the whole asset, so its size equals nuAssetFsize[0], and the dump
    // shows 100 again as XLBR FSIZE.
    EXPECT_TRUE(a->SetCompFsize(KTL_EXSUBSTREAM_LBR, 100));
    a->bExSSLBRSyncPresent = true;
    a->nuExSSLBRSyncDistInFrames = 2;
    return h;
}

// A header with mix metadata and the one mix-out configuration 2.0 (0x02), and in it one asset
// a of totalChs channels carrying mix metadata. Call it inside ASSERT_NO_FATAL_FAILURE.
void MakeStereoMixHeader(std::unique_ptr<CKTLSubStrmHdr>& h, CKTLAssetHeader*& a, unsigned totalChs) {
    // Results go out through reference parameters because the ASSERT macros need a void function.
    // A failed ASSERT only leaves this helper, so without the caller's ASSERT_NO_FATAL_FAILURE the
    // test would go on with a still null.
    h = std::make_unique<CKTLSubStrmHdr>();
    ASSERT_TRUE(h->SetNumAssets(1, true));
    ASSERT_TRUE(h->SetNumAudioPresentations(1));
    // Mix metadata is switched on first, then the number of configurations is set, and only then
    // the mask of configuration 0, since each step refers to what the one before has set up.
    ASSERT_TRUE(h->SetMixMetadataEnable(true));
    ASSERT_TRUE(h->SetNumMixConfigurations(1));
    ASSERT_TRUE(h->SetMixOutChMask(0, 0x02));
    // Points into h, so the caller has to keep h alive for as long as it uses a.
    a = h->GetAssetHdrByIndex(0);
    a->nuTotalNumChs = totalChs;
    a->bMixMetadataPresent = true;
}

// The part of the MakeLbrHeader descriptor that doesn't depend on static fields, from the speaker
// mapping to the END line. Two tests append it to different beginnings, so a change in the dump's
// wording is corrected here once. It holds only while mix metadata is off in the header; switching
// it on adds lines such as bOne2OneMixingFlag.
const char* const kLbrDescriptorWithoutStaticFields =
    "\tbOne2OneMapChannels2Speakers = true\n"
    "\t\tbEmbeddedStereoFlag=false\n"
    "\t\tbEmbeddedSixChFlag=false\n"
    "\t\tbSpkrMaskEnabled=true\n"
    "\t\tnuNumBits4SAMask=4\n"
    "\t\tnuSpkrActivityMask=2\n"
    "\t\tSpeaker Activity: L R\n"
    "\t\tnuNumSpkrRemapSets=0\n"
    "\tbDRCCoefPresent=true\n"
    "\t\tnuDRCCode=127\n"
    "\t\trDRCDB=0.000000\n"
    "\tbDialNormPresent=true\n"
    "\t\tnuDialNormCode=20\n"
    "\t\trDialNormdB=-20.000000\n"
    "\tbMixMetadataPresent=false\n"
    "\tnuCodingMode=2 (KTL-HD Low bit-rate component)\n"
    "\t\t\tXLBR FSIZE=100\n"
    "\t\t\tbExSSLBRSyncPresent=true\n"
    "\t\t\tnuExSSLBRSyncDistInFrames=2\n"
    "\tbDecodeAssetInSecondaryDecoder=false\n"
    "END *** Ext Substream Audio Asset Descriptor Data for asset index=0\n";

} // namespace

// Compares the whole descriptor, so an extra, missing or reordered line fails. The info text size
// of 5 counts the letters of "Hello" without a terminator.
TEST(KtlhdSubStrmDump, LbrDescriptorExactText) {
    auto h = MakeLbrHeader(true);
    const std::string text =
        CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpAssetHeader(*h->GetAssetHdrByIndex(0), f)); });
    // Starts from a std::string because two C strings can't be joined with +.
    const std::string expected = std::string("Ext Substream Audio Asset Descriptor Data for asset index=0\n"
                                             "\tAsset Descriptor FSIZE=20\n"
                                             "\tbAssetTypeDescrPresent = true\n"
                                             "\t\tnuAssetTypeDecriptor = Complete Audio Presentation\n"
                                             "\tbLanguageDescrPresent = false\n"
                                             "\tbInfoTextPresent = true\n"
                                             "\t\tnuInfoTextByteSize = 5\n"
                                             "\t\tInfoText = Hello\n"
                                             "\tnuBitResolution = 24\n"
                                             "\tnuMaxSampleRate = 48000\n"
                                             "\tnuTotalNumChs = 2\n") +
                                 kLbrDescriptorWithoutStaticFields;
    EXPECT_EQ(text, expected);
}

// Pins the line order of a full header dump: header sizes, asset sizes, the descriptors, and last
// the backward compatible core line of each presentation. With static fields off, the output goes
// from bStaticFieldsPresent straight to the asset sizes, yet the core line is still printed.
TEST(KtlhdSubStrmDump, HeaderWithoutStaticFields) {
    auto h = MakeLbrHeader(false);
    const std::string text = CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpSubStrmHdr(*h, f)); });
    const std::string expected = std::string("Ext Substream Header\n"
                                             "\tExt Substream Index=0\n"
                                             "\tnuExtSSHeaderSize=24\n"
                                             "\tnuExtSSFSize=124\n"
                                             "\tbStaticFieldsPresent=false\n"
                                             "\tAssetIndex=0 nuAssetFsize=100\n"
                                             "Ext Substream Audio Asset Descriptor Data for asset index=0\n"
                                             "\tAsset Descriptor FSIZE=20\n") +
                                 kLbrDescriptorWithoutStaticFields +
                                 "\tAudio Present Index = 0 bBcCorePresent=false\n";
    EXPECT_EQ(text, expected);
}

// Checks only the beginning and the end of the text, because the descriptor in between is covered
// by the exact comparison in LbrDescriptorExactText.
TEST(KtlhdSubStrmDump, HeaderWithStaticFieldsAndMixConfigurations) {
    auto h = MakeLbrHeader(true);
    h->nuRefClockCode = 2;
    h->nuExSSFrameDurationCode = 2;
    // Set by hand next to the codes: 1024 samples at 48000 Hz last 0.0213333 seconds, the figure
    // expected in the dump.
    h->ExSSFrameDuration = 1024 / 48000.0;
    ASSERT_TRUE(h->SetActiveExSubStrmMask(0, 1));
    ASSERT_TRUE(h->SetActiveAssetMask(0, 0, 1));
    ASSERT_TRUE(h->SetMixMetadataEnable(true));
    h->nuBits4MixOutMask = 4;
    ASSERT_TRUE(h->SetNumMixConfigurations(1));
    // Mask 0x2 has one bit but names the pair L R, hence the expected nuNumMixOutCh=2.
    ASSERT_TRUE(h->SetMixOutChMask(0, 0x2));
    // Marks a core as present for presentation 0, which turns bBcCorePresent to true and adds the
    // line with the core's substream and asset index at the very end.
    ASSERT_TRUE(h->SetBackwardCompatCoreIndex(0, 0, 0, true));
    const std::string text = CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpSubStrmHdr(*h, f)); });
    const std::string head = "Ext Substream Header\n"
                             "\tExt Substream Index=0\n"
                             "\tnuExtSSHeaderSize=24\n"
                             "\tnuExtSSFSize=124\n"
                             "\tbStaticFieldsPresent=true\n"
                             "\tnuRefClockCode=2\n"
                             "\tReference clock=1.0/48000.0\n"
                             "\tnuExSSFrameDurationCode=2\n"
                             "\tExSSFrameDuration=0.0213333 (sec)\n"
                             "\tbTimeStampFlag=false\n"
                             "\tnuNumAudioPresent=1\n"
                             "\tnuNumAssets=1\n"
                             "\t\tAudioPresent=0 nuActiveExSSMask=1\n"
                             "\t\t\tAudioPresent=0 SSIndex=0 nuActiveAssetMask=1\n"
                             "\tbMixMetadataEnbl=true\n"
                             "\t\tnuMixMetadataAdjLevel=0\n"
                             "\t\tnuBits4MixOutMask=4\n"
                             "\t\tnuNumMixOutConfigs=1\n"
                             "\t\tOutputMixOutConfig=0 nuMixOutChMask=2\n"
                             "\t\t\tMixOutChs: L R\n"
                             "\t\tOutputMixOutConfig=0 nuNumMixOutCh=2\n"
                             "\tAssetIndex=0 nuAssetFsize=100\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "\tbOne2OneMixingFlag=false\n"
                             "\tbDecodeAssetInSecondaryDecoder=false\n"
                             "END *** Ext Substream Audio Asset Descriptor Data for asset index=0\n"
                             "\tAudio Present Index = 0 bBcCorePresent=true\n"
                             "\t\tAudio Present Index = 0 nuBcCoreExtSSIndex=0 nuBcCoreAssetIndex=0\n";
    // Has to be fatal: if the text were shorter than the tail, the unsigned subtraction below
    // would wrap and substr would throw std::out_of_range.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(KtlhdSubStrmDump, SubstreamIndexBeyondThreeStopsAtFour) {
    // A model holding an index outside 0-3 (here the largest value) must not make the
    // per-substream loop run forever: the four substreams there are get a line each.
    auto h = MakeLbrHeader(true);
    h->nExtSSIndex = 0xFFFFFFFFu;
    const std::string text = CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpSubStrmHdr(*h, f)); });
    size_t lines = 0;
    // Counting works because no backward compatible core is set here. Its line contains
    // nuBcCoreExtSSIndex=, which also matches the search text and would raise the count.
    for (size_t at = text.find("SSIndex="); at != std::string::npos; at = text.find("SSIndex=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u);
    // The last line has to be that of substream 3. Its mask is 0 because the test sets no active
    // asset mask.
    EXPECT_NE(text.find("\t\t\tAudioPresent=0 SSIndex=3 nuActiveAssetMask=0\n"), std::string::npos) << text;
}

// Follows mix codes through both forms of output, the line per coefficient and the dB matrix. In
// the expected lines a code c from 1 to 61 maps to table index (c - 1) * 4: 61 gives 240 (0 dB),
// 55 gives 216 (about -3 dB) and 1 gives 0.
TEST(KtlhdSubStrmDump, MixCoefficientLinesAndMatrix) {
    std::unique_ptr<CKTLSubStrmHdr> h;
    CKTLAssetHeader* a = nullptr;
    ASSERT_NO_FATAL_FAILURE(MakeStereoMixHeader(h, a, 2));
    a->bOne2OneMapChannels2Speakers = true;
    ASSERT_TRUE(a->SetMainAudioScaleCode(0, 0, 61));
    // Order matters: make room for the masks, fill them, then make room for the coefficients, then
    // set those. Channel 0 has mask 0x1 and gets one coefficient; channel 1 has mask 0x3 and gets
    // two, numbered by their place among the set bits.
    ASSERT_TRUE(a->ReallocNumMixMapMask());
    ASSERT_TRUE(a->SetMixMapMask(0, 0, 0, 0x1));
    ASSERT_TRUE(a->SetMixMapMask(0, 0, 1, 0x3));
    ASSERT_TRUE(a->ReallocNumMixCoeffs(false));
    ASSERT_TRUE(a->SetMixCoeff(0, 0, 0, 0, 61));
    ASSERT_TRUE(a->SetMixCoeff(0, 0, 1, 0, 55));
    ASSERT_TRUE(a->SetMixCoeff(0, 0, 1, 1, 1));
    const std::string text = CaptureText([&](FILE* f) { KTLDumpAssetHeader(*a, f); });
    const std::string code1 = "\t\t\tnuMixCoeffs[Config=0][nEmbedDM=0][nCh=1][nC=1]= 1(code) 0(Index) " +
                              DbText(CKTLSubStrmHdr::nDmixCoeffTable[0]) + "(dB)\n";
    EXPECT_NE(text.find(code1), std::string::npos) << text;
    // Checks the lowest table entry by itself. The expected line above is built from that same
    // entry, so it would not notice a changed table.
    EXPECT_NE(DbText(CKTLSubStrmHdr::nDmixCoeffTable[0]).find("-59.9"), std::string::npos);
    EXPECT_NE(text.find("\t\t\tnuMixMapMask[Config=0][nEmbedDM=0][nCh=1]=3\n"), std::string::npos);
    EXPECT_NE(text.find("\t\t\tnuMainAudioScaleCode[Config=0][0]= 61(code) 240(Index) 0.000000(dB)\n"),
              std::string::npos);
    // Per-channel scaling is off, so the one code 61 has to appear for both L and R.
    EXPECT_NE(text.find("\nMain Audio Scaling for MixOut Config=0\nL\t0.000000\nR\t0.000000\n"
                        "\nEnd Main Audio Scaling for MixOut Config=0\n"),
              std::string::npos);
    // Rows are output speakers and columns are decoded channels. L receives channel 0 with code 61
    // and channel 1 with code 55. The R row is INF in both columns: channel 0 has no coefficient
    // for R, and code 1 of channel 1 is expected as INF here, although its own line gives a dB
    // figure.
    const std::string matrix = "\nMixing Coeff Table for MixOut Config=0, nEmDMSelected=0\nnNumMixDecCh=2\n"
                               "L\t0.000000\t" +
                               DbText(23170) +
                               "\nR\tINF\tINF\n"
                               "\nEnd Mixing Coeff Table for MixOut Config=0\n";
    EXPECT_NE(text.find(matrix), std::string::npos) << text;
    EXPECT_NE(text.find("\t\tnuPostMixGainAdj=1048576(value) 0.000000(dB)\n"), std::string::npos);
}

// Remaps two decoded channels to Ctr, L and R. The four codes are used in output order: Ctr takes
// 24 and 30, L takes 30 from the first channel, R takes 31 from the second. Expected indices rise
// by 4 per code: 24 gives 216, 30 gives 240, 31 gives 244.
TEST(KtlhdSubStrmDump, RemapSetLinesAndBadCode) {
    auto h = std::make_unique<CKTLSubStrmHdr>();
    ASSERT_TRUE(h->SetNumAssets(1, true));
    ASSERT_TRUE(h->SetNumAudioPresentations(1));
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->nuTotalNumChs = 2;
    a->bOne2OneMapChannels2Speakers = true;
    ASSERT_NO_FATAL_FAILURE(SetStereoToCtrLRRemap(a, 24u, 30u, 30u, 31u));
    // Must exist before the dump runs, so that the message sent to g_sfReport ends up in
    // reports.out. The same message is also expected inside the dump text.
    testsupport::ReportCapture reports(g_sfReport);
    const std::string text = CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpAssetHeader(*a, f)); });
    // The matrix query refuses code 31 on the report channel; the dump goes on.
    EXPECT_EQ(reports.out, "Error extracting spkr remap code!\n");
    // For code 31 the line still shows code and index but ends without a dB value.
    const std::string expected =
        "\t\tnuNumSpkrRemapSets=1\n"
        "\t\t\tnuStdSpkrLayoutMask[RemapSet=0]=3\n"
        "\t\t\tStd Spkr layout: Ctr L R\n"
        "\t\t\tnuNumSpeakers[RemapSet=0]=3\n"
        "\t\t\tnuNumDecCh4Remap[RemapSet=0]=2\n"
        "\t\t\tRemapDecChMask[RemapSet=0][OutSpkr=0]=3\n"
        "\t\t\t\tnuSpkrRemapCodes[RemapSet=0][OutSpkr=0][CoeffIndex=0]= 24(RemapCode) 216(CoeffIndex) " +
        DbText(23170) +
        "(dB)\n"
        "\t\t\t\tnuSpkrRemapCodes[RemapSet=0][OutSpkr=0][CoeffIndex=1]= 30(RemapCode) 240(CoeffIndex) "
        "0.000000(dB)\n"
        "\t\t\tRemapDecChMask[RemapSet=0][OutSpkr=1]=1\n"
        "\t\t\t\tnuSpkrRemapCodes[RemapSet=0][OutSpkr=1][CoeffIndex=0]= 30(RemapCode) 240(CoeffIndex) "
        "0.000000(dB)\n"
        "\t\t\tRemapDecChMask[RemapSet=0][OutSpkr=2]=2\n"
        "\nError extracting spkr remap code!\n"
        "\t\t\t\tnuSpkrRemapCodes[RemapSet=0][OutSpkr=2][CoeffIndex=0]= 31(RemapCode) 244(CoeffIndex)\n"
        "\nSpeaker Remap=3\n\tC\tL\tR\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// Shows which components each coding mode prints when all of them have sizes. Mode 0 lists six
// components and the core extensions, mode 1 only XLL, mode 3 none. Mode 2 is covered by the LBR
// tests above.
TEST(KtlhdSubStrmDump, CodingModeLines) {
    struct Case {
        unsigned mode;
        const char* lines;
    } cases[] = {
        {KTL_CODING_MODE_COMPONENTS, "\tnuCodingMode=0 (multiple coding components)\n"
                                     "\t\tKTL_EXSUBSTREAM_CORE component\n"
                                     "\t\t\tXCORE FSIZE=100\n"
                                     "\t\t\tbExSSCoreSyncPresent=true\n"
                                     "\t\t\tnuExSSCoreSyncDistInFrames=2\n"
                                     "\t\tKTL_EXSUBSTREAM_XBR component\n"
                                     "\t\t\tXBR FSIZE=101\n"
                                     "\t\tKTL_EXSUBSTREAM_XXCH component\n"
                                     "\t\t\tXXCH FSIZE=102\n"
                                     "\t\tKTL_EXSUBSTREAM_X96 component\n"
                                     "\t\t\tX96 FSIZE=103\n"
                                     "\t\tKTL_EXSUBSTREAM_LBR component\n"
                                     "\t\t\tXLBR FSIZE=104\n"
                                     "\t\t\tbExSSLBRSyncPresent=false\n"
                                     "\t\tKTL_EXSUBSTREAM_XLL component\n"
                                     "\t\t\tXLL FSIZE=105\n"
                                     "\t\t\tbExSSLLSyncPresent=true\n"
                                     "\t\t\tnuBitsInitDecDly=5\n"
                                     "\t\t\tnuInitLLDecDlyFrames=3\n"
                                     "\t\t\tnuPeakBRCntrlBuffSzkB=32\n"
                                     "\t\t\tnuExSSXLLSyncOffset=7\n"
                                     "\t\tCore w/in core substream\n"
                                     "\t\tKTL_BCCORE_XXCH\n"
                                     "\t\tKTL_BCCORE_X96\n"
                                     "\t\tKTL_BCCORE_XCH\n"
                                     "\tbDecodeAssetInSecondaryDecoder=false\n"},
        {KTL_CODING_MODE_LOSSLESS, "\tnuCodingMode=1 (KTL-HD Loss-less w/o CBR components)\n"
                                   "\t\t\tXLL FSIZE=105\n"
                                   "\t\t\tbExSSLLSyncPresent=true\n"
                                   "\t\t\tnuBitsInitDecDly=5\n"
                                   "\t\t\tnuInitLLDecDlyFrames=3\n"
                                   "\t\t\tnuPeakBRCntrlBuffSzkB=32\n"
                                   "\t\t\tnuExSSXLLSyncOffset=7\n"
                                   "\tbDecodeAssetInSecondaryDecoder=false\n"},
        {KTL_CODING_MODE_AUX,
         "\tnuCodingMode=3 (Auxiliary coding mode)\n\tbDecodeAssetInSecondaryDecoder=false\n"},
    };
    for (const auto& c : cases) {
        // A fresh asset for each case, dumped without any substream header around it.
        CKTLAssetHeader a;
        // With no one-to-one mapping, the dump prints the representation type instead of the
        // speaker mask lines; type 2 reads Lt/Rt.
        a.bOne2OneMapChannels2Speakers = false;
        a.nuRepresentationType = 2;
        a.nuCodingMode = static_cast<uint8_t>(c.mode);
        // Every component including the auxiliary one (never printed), and the four core bits.
        for (unsigned t = 0; t <= KTL_EXSUBSTREAM_AUX; ++t)
            ASSERT_TRUE(a.SetCompFsize(t, 100 + t));
        // ORed in so that mask bits already set stay set.
        a.nuCoreExtensionMask = static_cast<uint16_t>(a.nuCoreExtensionMask | 0x00F);
        a.bExSSCoreSyncPresent = true;
        a.nuExSSCoreSyncDistInFrames = 2;
        a.bExSSLLSyncPresent = true;
        a.nuBitsInitDecDly = 5;
        a.nuInitLLDecDlyFrames = 3;
        a.nuPeakBRCntrlBuffSzkB = 32;
        a.nuExSSXLLSyncOffset = 7;
        const std::string text = CaptureText([&](FILE* f) { EXPECT_TRUE(KTLDumpAssetHeader(a, f)); });
        const std::string head =
            "\tbOne2OneMapChannels2Speakers = "
            "false\n\t\tbEmbeddedStereoFlag=false\n\t\tbEmbeddedSixChFlag=false\n"
            "\t\tnuRepresentationType=Lt/Rt\n\tbDRCCoefPresent=false\n\tbDialNormPresent=false\n"
            "\tbMixMetadataPresent=false\n";
        // Searches for head and lines as one piece, so no unexpected component can slip in between
        // bMixMetadataPresent and the secondary decoder line.
        EXPECT_NE(text.find(head + c.lines), std::string::npos) << text;
    }
}

// Each case takes the other branch twice. Gain code 61 is over the limit of 60 and gets a warning
// instead of a gain; 30 gives 1048576, or 2^20, as 0 dB. DRC mode 1 prints the limit, with 3 shown
// as 45 percent, and mode 3 prints the custom code, though both fields are set in both cases.
TEST(KtlhdSubStrmDump, MixMetadataControlLines) {
    struct Case {
        unsigned postMix;
        unsigned drcMode;
        std::string lines;
    } cases[] = {
        {61, 1,
         "\t\tnuPostMixGainAdjCode=61\n\t\tnuPostMixGainAdjCode>60!!\n\t\tnuControlMixerDRC=1\n"
         "\t\tnuLimit4EmbededDRC=3\n\t\tnuLimit4EmbededDRC=45 (percent)\n"},
        {30, 3, ""},
    };
    // Not const, since the second case fills in its lines inside the loop.
    for (auto& c : cases) {
        std::unique_ptr<CKTLSubStrmHdr> h;
        CKTLAssetHeader* a = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeStereoMixHeader(h, a, 1));
        a->bExternalMixFlag = true;
        a->nuPostMixGainAdjCode = static_cast<uint8_t>(c.postMix);
        a->nuControlMixerDRC = static_cast<uint8_t>(c.drcMode);
        a->nuLimit4EmbededDRC = 3;
        a->nuCustomDRCCode = 40;
        // Each output channel now has its own scale code, so the stereo mix-out needs two, even
        // though the asset has one channel.
        a->bEnblPerChMainAudioScale = true;
        ASSERT_TRUE(a->SetMainAudioScaleCode(0, 0, 61));
        ASSERT_TRUE(a->SetMainAudioScaleCode(0, 1, 55));
        // Empty lines mean the text is built here, because the dB value comes from GetCustomDRCdB.
        // The test therefore proves that dump and getter agree, not that the value itself is
        // right.
        if (c.lines.empty()) {
            float dB = 0;
            a->GetCustomDRCdB(dB);
            char custom[64];
            snprintf(custom, sizeof custom, "\t\tnuCustomDRCdB=%f(dB)\n", static_cast<double>(dB));
            c.lines =
                std::string("\t\tnuPostMixGainAdjCode=30\n\t\tnuPostMixGainAdj=1048576(value) 0.000000(dB)\n"
                            "\t\tnuControlMixerDRC=3\n\t\tnuCustomDRCCode=40\n") +
                custom;
        }
        const std::string expected =
            "\t\tbExternalMixFlag=true\n" + c.lines +
            "\t\tbEnblPerChMainAudioScale=true\n"
            "\t\t\tnuMainAudioScaleCode[Config=0][nCh=0]= 61(code) 240(Index) 0.000000(dB)\n"
            "\t\t\tnuMainAudioScaleCode[Config=0][nCh=1]= 55(code) 216(Index) " +
            DbText(23170) +
            "(dB)\n"
            "\nMain Audio Scaling for MixOut Config=0\nL\t0.000000\nR\t" +
            DbText(23170) + "\n\nEnd Main Audio Scaling for MixOut Config=0\n";
        const std::string text = CaptureText([&](FILE* f) { KTLDumpAssetHeader(*a, f); });
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
}

// Feeds the printer a hand-made table. Row 0 and column 0 hold speaker masks that become the
// headings, with one bit per single speaker: 0x1 is C, 0x2 is L, 0x4 is R. The other cells are Q15
// gains, one row per decoded channel.
TEST(KtlhdSubStrmDump, RemapTablePrinter) {
    KTLSpkrRemapTable t = {};
    t[0][1] = 0x1;
    t[0][2] = 0x2;
    t[0][3] = 0x4;
    t[1][0] = 0x2;
    t[2][0] = 0x4;
    t[1][1] = 23170;
    t[2][1] = 23170;
    // 32768 is unity and prints as 0.000000. The cells L to R and R to L keep their initial zero
    // and print as INF.
    t[1][2] = 32768;
    t[2][3] = 32768;
    const std::string db3 = DbText(23170);
    EXPECT_EQ(CaptureText([&](FILE* f) { DumpSpkrRemapTable(f, 3, t); }),
              "\nSpeaker Remap=3\n\tC\tL\tR\nL\t" + db3 + "\t0.000000\tINF\nR\t" + db3 +
                  "\tINF\t0.000000\n\nEnd Speaker Remap=3\n");
}

TEST(KtlhdSubStrmDump, SpeakerListAndMissingStream) {
    // Each of the four low bits adds its own names, in bit order: 0x1 Ctr, 0x2 L R, 0x4 LS RS, 0x8
    // LFE.
    EXPECT_EQ(
        CaptureText([](FILE* f) { EXPECT_TRUE(KTLDumpSpkrActChMask(0x0F, f, "\t\tSpeaker Activity:")); }),
        "\t\tSpeaker Activity: Ctr L R LS RS LFE\n");
    // The three dump functions answer a null stream with false, so callers can tell that nothing
    // was written.
    EXPECT_FALSE(KTLDumpSpkrActChMask(0x0F, nullptr, nullptr));
    CKTLSubStrmHdr h;
    EXPECT_FALSE(KTLDumpSubStrmHdr(h, nullptr));
    CKTLAssetHeader a;
    EXPECT_FALSE(KTLDumpAssetHeader(a, nullptr));
    // Spot checks tie table positions to the numbers used as indices; inserting an entry in the
    // middle would shift them and mislabel dumps.
    EXPECT_STREQ(KTLAssetTypeDescStrA[15], "unknown");
    EXPECT_STREQ(KTLAssetRepTypeStrA[2], "Lt/Rt");
    EXPECT_STREQ(pChMaskPrefixA[27], "Rlf");
}
