// Default extension-substream header of an encode: packed, read back, compared; the speaker
// layout rules; the down-mix coefficient codes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/tests/TestHelpers.h"
#include "streamformat/SubStrmFrm.h"

using cfgtest::AddSet;
using cfgtest::QuietConfig;

namespace {

// The three flags go to KTLConvertDownMixCoeffToCode as its first three arguments, in this order,
// and dB as its level. code is the whole result, marker bit included: the full codes of the table
// carry 0x100, the reduced ones 0x40 unless c is set or the level is positive.
struct CodeCase {
    bool a, b, c;
    float dB;
    unsigned code;
};

// The values the parameter derivation leaves for the header.
void Derived(Config_type& c, int rate, int bits) {
    cfgtest::MarkChecked(c);
    // A rate above 96000 is encoded at half of it, so 192000 becomes 96000, while 96000 itself
    // stays as it is.
    c.m_nEncSampleRate = rate > 96000 ? rate / 2 : rate;
    c.m_nInputBitWidth = bits;
    // Tests the rate stored two lines up, not the argument: 96000 gives 1024 and 48000 gives 512.
    c.AmendPlan().m_nFrameSizeAtInputRate = c.m_nEncSampleRate > 48000 ? 1024 : 512;
}

// Returns false at the first step that fails, so a caller learns that the round trip broke but not
// where. Component sizes and sync data must be in f before the call, since EncodeHeader packs what
// f holds. back keeps the unpacked header for the caller's own checks.
bool PackUnpackCompare(CKTLSubStrmFrm& f, CKTLSubStrmHdr& back) {
    unsigned size = 0;
    if (!f.EncodeHeader(size)) return false;
    if (!f.CreateEncodedOutBuffer(32)) return false;
    std::vector<uint8_t> bytes(f.m_OutBuffer.begin(), f.m_OutBuffer.begin() + f.m_nOutBufferLen);
    CKTLDecFrameBuffer r;
    r.m_bOwnBuffer = true;
    if (!r.FillFrameBuffer(bytes.data(), unsigned(bytes.size()), 1)) return false;
    r.ResetReader();
    return back.UnpackSubStreamHeader(&r) && back.Compare(f);
}

// One configuration built in code instead of parsed from text. setup fills the driver's
// configuration and ends with Derived, comp is the component that gets a size before packing, and
// check sees the header read back, not the one that was packed.
struct HeaderCase {
    const char* name; // the sample configuration it stands for
    std::function<void(CKTLEncTimeDProc&)> setup;
    unsigned comp; // component the encode driver would report
    std::function<void(const CKTLSubStrmHdr&)> check;
};

} // namespace

// Integer division drops the remainder in the reduced codes: 193 / 4 is 48, plus 1 is 49, and 61 /
// 4 is 15, plus 1 is 16. The 0 dB row is (0 + 15) * 8 + 121 = 241.
TEST(SubStrmMetadata, DownMixCoefficientCodes) {
    // -6 dB: full code (-6 + 15) * 8 + 121 = 193; reduced 193 / 4 + 1 = 49.
    // -30 dB: (-30 + 60) * 2 + 1 = 61, reduced 16. Below -60 dB: 0.
    const CodeCase cases[] = {
        {true, false, false, -6.0f, 49 | 0x40},  {true, true, false, -6.0f, 193 | 0x100},
        {true, false, true, -6.0f, 49},          {false, false, false, -6.0f, 193 | 0x100},
        {true, false, false, -30.0f, 16 | 0x40}, {true, false, false, -100.0f, 0x40},
        {true, true, false, -100.0f, 0x100},     {true, false, false, 6.0f, 49},
        {true, true, false, 0.0f, 241 | 0x100},
    };
    for (const CodeCase& k : cases) {
        // Starts from 0 in each row, so a call that left it unwritten could not pass on the value
        // of the row before.
        unsigned code = 0;
        EXPECT_TRUE(Config_type::KTLConvertDownMixCoeffToCode(k.a, k.b, k.c, false, k.dB, code));
        EXPECT_EQ(code, k.code) << k.a << k.b << k.c << " " << k.dB;
    }
}

TEST(SubStrmMetadata, DefaultHeadersPackAndReadBack) {
    const HeaderCase cases[] = {
        {"bd_51_lossless_core",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
             c.SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
             c.m_nMediaType = 7;
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
             c.AmendPlan().m_nDialNormCode = 4; // DIALOGNORM = -27
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_bDialNormEnabled = true; });
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_bDRCEnable = true; });
             AddSet(d, "main51", cfgtest::kMask51, 24, 48000, 9);
             Derived(c, 48000, 24);
         },
         KTL_EXSUBSTREAM_XLL,
         [](const CKTLSubStrmHdr& h) {
             const CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
             EXPECT_EQ(a->nuCodingMode, KTL_CODING_MODE_COMPONENTS);
             // Four mask bits cover six channels because two of them stand for a pair: 1 + 2 + 2 +
             // 1 = 6.
             EXPECT_EQ(a->nuSpkrActivityMask, 0x0Fu);
             EXPECT_EQ(a->nuTotalNumChs, 6u);
             EXPECT_TRUE(a->bDialNormPresent);
             EXPECT_EQ(a->nuDialNormCode, 4u);
             EXPECT_FALSE(a->bDRCCoefPresent); // core carries DRC; no embedded stereo
             // 9 is only a starting value; the test looks at the return value, not at the two
             // indexes.
             unsigned ss = 9, asset = 9;
             EXPECT_TRUE(h.GetBackwardCompatCoreIndex(0, ss, asset));
         }},
        {"bd_71_embedded_stereo",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             c.SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
             c.SetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO, true);
             c.m_nMediaType = 7;
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
             cfgtest::Amend(
                 c, [&](ConfigRequest& r) { r.m_sAssetInfo = "7.1 theatrical mix with stereo downmix"; });
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_bAssetInfoPresent = true; });
             // The masks hold 2, 4 and 2 speakers (0x39 is bits 0, 3, 4 and 5, 0x180 bits 7 and
             // 8). Their sum is the 8 channels checked below, and the first two sets together make
             // the 6 of bEmbeddedSixChFlag.
             AddSet(d, "stereo", cfgtest::kMaskLR, 24, 96000, 2);
             AddSet(d, "surround", 0x39, 24, 96000, -1);
             AddSet(d, "rear", 0x180, 24, 96000, -1);
             Derived(c, 96000, 24);
         },
         KTL_EXSUBSTREAM_XLL,
         [](const CKTLSubStrmHdr& h) {
             const CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
             EXPECT_EQ(a->nuCodingMode, KTL_CODING_MODE_LOSSLESS);
             EXPECT_TRUE(a->bEmbeddedStereoFlag);
             EXPECT_TRUE(a->bEmbeddedSixChFlag);
             EXPECT_EQ(a->nuTotalNumChs, 8u);
             EXPECT_EQ(a->nuMaxSampleRate, 96000u);
             std::string text;
             EXPECT_TRUE(a->GetInfoTextString(text));
             EXPECT_EQ(text, "7.1 theatrical mix with stereo downmix");
         }},
        {"bd_lbr_secondary",
         [](CKTLEncTimeDProc& d) {
             Config_type& c = d.m_Config;
             c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
             c.SetEncodeMode(KTLENC_MODE_LBR, true);
             c.SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
             c.SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, true);
             c.m_nMediaType = 7;
             cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
             AddSet(d, "comm", cfgtest::kMask51, 16, 48000, 9);
             Derived(c, 48000, 16);
         },
         KTL_EXSUBSTREAM_LBR,
         [](const CKTLSubStrmHdr& h) {
             const CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
             EXPECT_EQ(h.nExtSSIndex, 2u);
             // 5 is binary 101: substream 0 and substream 2, the latter being the nExtSSIndex
             // checked above.
             EXPECT_EQ(h.GetActiveExSubStrmMask(0), 5u);
             EXPECT_EQ(a->nuCodingMode, KTL_CODING_MODE_LBR);
             EXPECT_TRUE(a->bEmbeddedStereoFlag);
             EXPECT_TRUE(a->bDecodeAssetInSecondaryDecoder);
         }},
    };
    for (const HeaderCase& k : cases) {
        SCOPED_TRACE(k.name);
        QuietConfig q;
        k.setup(q.drv);
        CKTLSubStrmFrm f;
        ASSERT_TRUE(q.cfg->SetupDefaultSubStreamHdr(q.drv, &f, 0, true));
        CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
        ASSERT_NE(a, nullptr);
        // No encode has run, so the test supplies the size that one would report; it has to be
        // there before packing.
        a->SetCompFsize(k.comp, 1000);
        // Sync data is set for the XLL component alone; the LBR case packs without it.
        if (k.comp == KTL_EXSUBSTREAM_XLL) a->SetCompSync(k.comp, true, 1, 32, 0);
        CKTLSubStrmHdr back;
        ASSERT_TRUE(PackUnpackCompare(f, back));
        k.check(back);
    }
}

TEST(SubStrmMetadata, MatrixedSurroundCentreIsNotAChannel) {
    // 6.1 lossy, Cs matrixed into one set: the speaker layout is that of 5.1.
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
    c.m_nMediaType = 7;
    // 0x7F has seven bits set, so the set counts seven channels before the matrixed one is left
    // out.
    AddSet(q.drv, "main", 0x7F, 24, 48000, 9);
    Derived(c, 48000, 24);
    c.m_nDiscreteES = 1;
    c.m_nExtraChannels = 1;
    c.m_nExtendedChannels = 0;
    CKTLSubStrmFrm f;
    ASSERT_TRUE(c.SetupDefaultSubStreamHdr(q.drv, &f, 0, true));
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->nuSpkrActivityMask, 0x0Fu);
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->nuTotalNumChs, 6u);
    // With a discrete ES channel the surround centre stays.
    c.m_nExtendedChannels = 1;
    // Fills the same frame a second time, so this also shows that a new call replaces the earlier
    // layout: 6 channels become 7.
    ASSERT_TRUE(c.SetupDefaultSubStreamHdr(q.drv, &f, 0, true));
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->nuTotalNumChs, 7u);
    EXPECT_FALSE(c.SetupDefaultSubStreamHdr(q.drv, nullptr, 0, true));
}

// A mixing asset of two inputs (L, R) into three outputs (C, L, R) whose inputs feed other
// outputs: L feeds C at -9 dB and R at -3 dB, R feeds C at -12 dB and L at -6 dB. The outputs
// are rows in channel-mask order (C, L, R), so L's mix-map mask is rows 0 and 2 (5) and R's rows
// 0 and 1 (3); each input carries its coefficients in the order of its mask's bits. Codes of the
// -15 .. 0 dB range are trunc(2 x dB - 0.25) + 61: -9 dB 43, -3 dB 55, -12 dB 37, -6 dB 49, and
// the 0 dB main-audio scale 61.
TEST(SubStrmMetadata, MixCoefficientsLandOnTheOutputsTheMatrixNames) {
    chsettest::Quiet q;
    Config_type& c = *q;
    // Matrix numbers are attenuations: 6.0 is read as -6 dB, and INF as -100 dB, which feeds
    // nothing. The rows stand in the text as L, R, C, so the expected C, L, R order shows that the
    // text order does not reach the header.
    ASSERT_TRUE(
        q.Parse("BEGIN CHSETOBJ s\nCHANNEL L KTL_CHCFG_LEFT\nCHANNEL R KTL_CHCFG_RIGHT\nBITWIDTH = 24\n"
                "SAMPLERATE = 48000\nEND CHSETOBJ\n"
                "BEGIN MATRIX mix\nINPUT L R\n"
                "KTL_CHCFG_LEFT = [0.0] INF 6.0\n"
                "KTL_CHCFG_RIGHT = [0.0] 3.0 INF\n"
                "KTL_CHCFG_CENTER = [0.0] 9.0 12.0\n"
                "END MATRIX\n"
                "BEGIN PACKAGE\ns\nEND PACKAGE\nBEGIN MIXCONFIG\nmix\nEND MIXCONFIG\n"));
    c.SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
    c.SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
    c.m_bLossless = true;
    c.m_nMediaType = 7;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    CKTLEncTimeDProc& d = q.driver();
    d.CheckPackage();
    d.CheckMatrix();
    d.CheckChSetObjs();
    d.CheckMixConfig();
    d.CrossCheck();
    // A one to one mix feeds each speaker from its own channel. Here L feeds C and R, so the flag
    // has to be clear.
    ASSERT_FALSE(c.m_bOne2OneMixing);
    Derived(c, 48000, 24);
    ASSERT_TRUE(c.InitDynMetaDataConfig());
    CKTLSubStrmFrm f;
    ASSERT_TRUE(c.SetupDefaultSubStreamHdr(q.drv, &f, 0, true)) << q.err.str();
    CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    ASSERT_NE(a, nullptr);
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 1000);
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 1, 32, 0);
    CKTLSubStrmHdr back;
    ASSERT_TRUE(PackUnpackCompare(f, back));
    const CKTLAssetHeader* b = back.GetAssetHdrByIndex(0);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->bMixMetadataPresent);
    ASSERT_GE(back.nuNumMixOutCh.nCount, 1);
    ASSERT_EQ(back.nuNumMixOutCh.pData[0], 3u); // C L R
    const unsigned masks[2] = {5, 3};
    // The second index counts the set bits of the input's mask from the lowest. For L, mask 5,
    // entry 0 is row 0 (C) with 43 and entry 1 is row 2 (R) with 55.
    const unsigned codes[2][2] = {{43, 55}, {37, 49}};
    for (unsigned in = 0; in < 2; ++in) {
        unsigned mask = 0;
        ASSERT_TRUE(b->GetMixMapMask(0, 0, in, mask)) << in;
        EXPECT_EQ(mask, masks[in]) << in;
        for (unsigned n = 0; n < 2; ++n) {
            unsigned code = 0;
            ASSERT_TRUE(b->GetMixCoeff(0, 0, in, n, code)) << in << " " << n;
            EXPECT_EQ(code, codes[in][n]) << in << " " << n;
        }
        unsigned none = 0;
        EXPECT_FALSE(b->GetMixCoeff(0, 0, in, 2, none)); // two outputs fed, two codes
    }
    unsigned scale = 0;
    ASSERT_TRUE(b->GetMainAudioScaleCode(0, 0, scale));
    EXPECT_EQ(scale, 61u);
}
