// The asset engine's answers on core frames: DRC, dialogue normalisation, the ES flag, the
// embedded six-channel flags, the ES down-mix matrix and its scale, Lt/Rt and ADPCM, for frames
// of the core test writer decoded as the frame's core part; the descriptor's values win over the
// core's unless the stream is decoded from its core alone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"

using namespace coretest;

namespace {

// A frame's header fields that the queries read.
struct CoreCase {
    const char* name;
    int amode, channels, lff;
    int dynf, dynIndex;     // DRC on and its range index
    int vernum, dialnorm;
    int pcmr;               // 5: 24 bits with ES, 6: 24 bits
    bool predicted;         // some band coded by prediction
    int xch;                // extension channels carried by XCh (0: none)
};

std::vector<uint8_t> XChTail(const ExtChFixture& x, int count)
{
    std::vector<uint8_t> probe = XChBytes(x.core, x.subs, 0, count, count);
    const int size = std::max<int>(int(probe.size()), 96);
    std::vector<uint8_t> tail = XChBytes(x.core, x.subs, size - 1, count, count);
    tail.resize(size_t(size), 0);
    return tail;
}

std::vector<uint32_t> FrameOf(const CoreCase& k, uint32_t seed)
{
    if (k.xch > 0) {
        ExtChFixture x = MakeExtChFixture(k.xch, seed, k.lff);
        x.core.extAudio = 1;
        x.core.pcmr = k.pcmr;
        x.core.dynf = k.dynf;
        x.core.vernum = k.vernum;
        x.core.dialnorm = k.dialnorm;
        for (SubframeFields& s : x.subs) s.dynIndex = k.dynIndex;
        std::vector<uint32_t> w = BuildFrameEndingWith(x.core, x.subs, XChTail(x, k.xch));
        w.pop_back();  // the guard word
        return w;
    }
    HeaderFields h = Header(k.channels, 16, 13);
    h.amode = k.amode;
    h.lff = k.lff;
    h.nblks = 31;
    h.dynf = k.dynf;
    h.vernum = k.vernum;
    h.dialnorm = k.dialnorm;
    h.pcmr = k.pcmr;
    Lcg g{seed};
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
    SubframeFields& s = subs[0];
    s.dynIndex = k.dynIndex;
    if (k.lff > 0) {
        s.lfeScale = 60;
        for (int j = 0; j < 16; ++j) s.lfe[j] = g.Next(-50, 50);
    }
    if (k.predicted)
        for (int b = 0; b < 4; ++b)
            if (s.abits[0][b] > 0) {
                s.pmode[0][b] = 1;
                s.pvq[0][b] = 100 + b;
            }
    std::vector<uint32_t> w = BuildFrame(h, subs);
    w.pop_back();
    return w;
}

bool DecodeAsCorePart(CKTLDecEngine& e, const std::vector<uint32_t>& words)
{
    e.bHoldsCoreFrame = true;
    e.m_pLossyEngine->SetCoreFrameWords(words.data(), words.size());
    testing::internal::CaptureStdout();
    const bool ok = e.KTLDecodeFrame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    return ok;
}

}  // namespace

TEST(EngineCoreQueries, AnswersOfCoreFramesAsATable)
{
    struct Row {
        CoreCase k;
        bool drc;
        double drcdB;     // 0.25 x index - 31.75
        double dialdB;    // -DIALNORM (revision 7), -(DIALNORM + 16) (revision 6), else 0
        bool esChecked;   // GetCoreESFlag with the layout check answers
        int es;
        bool ltrt, adpcm, sixCh;
    };
    const Row rows[] = {
        {{"5.1", 9, 5, 2, 0, 0, 7, 0, 6, false, 0}, false, 0.0, 0.0, true, 0, false, false, false},
        {{"5.1 DRC", 9, 5, 2, 1, 135, 7, 10, 6, false, 0}, true, 2.0, -10.0, true, 0, false, false, false},
        {{"5.1 DRC cut", 9, 5, 2, 1, 119, 6, 4, 6, false, 0}, true, -2.0, -20.0, true, 0, false, false, false},
        {{"matrix ES 5.1", 9, 5, 2, 0, 0, 5, 3, 5, false, 0}, false, 0.0, 0.0, true, 1, false, false, false},
        {{"3/1 ES", 7, 4, 0, 0, 0, 7, 0, 5, false, 0}, false, 0.0, 0.0, false, 0, false, false, false},
        {{"Lt/Rt", 4, 2, 0, 0, 0, 7, 15, 6, false, 0}, false, 0.0, -15.0, false, 0, true, false, false},
        {{"stereo predicted", 2, 2, 0, 0, 0, 7, 0, 6, true, 0}, false, 0.0, 0.0, false, 0, false, true, false},
        // The XCh channels' predicted bands do not count: the flag is the core channels'.
        {{"6.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 1}, false, 0.0, 0.0, true, 1, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.k.name);
        CKTLDecEngine e;
        ASSERT_TRUE(DecodeAsCorePart(e, FrameOf(r.k, 7)));
        float dB = 99.0f;
        EXPECT_EQ(e.GetDRCdB(dB), r.drc);
        EXPECT_NEAR(dB, r.drcdB, 1e-4);
        EXPECT_TRUE(e.GetDialNormdB(dB));
        EXPECT_NEAR(dB, r.dialdB, 1e-4);
        int es = 7;
        EXPECT_EQ(e.GetCoreESFlag(es, true), r.esChecked);
        EXPECT_EQ(es, r.esChecked ? r.es : 0);
        EXPECT_TRUE(e.GetCoreESFlag(es, false));
        EXPECT_EQ(es, r.k.pcmr == 5 ? 1 : 0);
        EXPECT_EQ(e.GetLtRtFlag(), r.ltrt);
        EXPECT_EQ(e.GetADPCMFlag(), r.adpcm);
        EXPECT_EQ(e.GetEmbeddedSixChDmixFlag(), r.sixCh);
        EXPECT_EQ(e.GetEmbeddedSixChDmixCoeffFlag(), r.sixCh);
        EXPECT_FALSE(e.GetEmbeddedStereoDmixFlag());  // no extension substream
        unsigned m[9][9];
        EXPECT_EQ(e.GetESDownMixMatrix(m), r.sixCh);
        // No down-mix asked for: the ES scale is unity.
        EXPECT_EQ(e.GetESDownMixScaleCoeff(), 32768u);
        // Descriptor-only answers have nothing to give without an extension substream.
        EXPECT_FALSE(e.GetDRC2ChDMixdB(dB));
    }
}

TEST(EngineCoreQueries, SixPointOneESMatrixFoldsTheCentreSurroundAtMinus3dB)
{
    CKTLDecEngine e;
    const CoreCase k = {"6.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 1};
    ASSERT_TRUE(DecodeAsCorePart(e, FrameOf(k, 21)));
    unsigned m[9][9];
    for (auto& row : m)
        for (unsigned& v : row) v = 0xDEAD;
    ASSERT_TRUE(e.GetESDownMixMatrix(m));
    // Rows 1..5: C L R Ls Rs at unity, row 6 the LFE; the centre surround (mask 64) goes into
    // both surrounds at 32768 / sqrt(2) = 23170.48, rounded down to the Q15 value 23170.
    const unsigned minus3 = unsigned(std::floor(32768.0 / std::sqrt(2.0)));
    EXPECT_EQ(minus3, 23170u);
    for (unsigned r = 1; r <= 5; ++r) {
        EXPECT_EQ(m[r][0], 1u << (r - 1));
        EXPECT_EQ(m[r][1], 32768u);
    }
    EXPECT_EQ(m[6][0], 32u);
    EXPECT_EQ(m[0][2], 64u);
    EXPECT_EQ(m[4][2], minus3);
    EXPECT_EQ(m[5][2], minus3);
    EXPECT_EQ(m[1][2] + m[2][2] + m[3][2], 0u);
    EXPECT_EQ(m[7][0] + m[8][0] + m[0][3], 0u);  // zeroed beyond the matrix

    // An asset of the extension substream has no core matrix.
    e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM, true);
    EXPECT_FALSE(e.GetESDownMixMatrix(m));
    EXPECT_EQ(m[4][2], 0u);
}

TEST(EngineCoreQueries, DescriptorWinsUnlessTheStreamDecodesItsCoreOnly)
{
    CKTLDecEngine e;
    const CoreCase k = {"5.1 DRC", 9, 5, 2, 1, 135, 7, 10, 6, false, 0};
    ASSERT_TRUE(DecodeAsCorePart(e, FrameOf(k, 3)));
    // The frame's asset: DRC code 139 is (139 + 1) / 4 - 32 = 3 dB, dialogue normalisation 24 dB.
    CKTLAssetHeader a;
    a.bDRCCoefPresent = true;
    a.nuDRCCode = 139;
    a.bDialNormPresent = true;
    a.nuDialNormCode = 24;
    a.bOne2OneMapChannels2Speakers = false;
    a.nuRepresentationType = 2;
    e.m_pFrameAsset = &a;
    float dB = 0.0f;
    ASSERT_TRUE(e.GetDRCdB(dB));
    EXPECT_FLOAT_EQ(dB, 3.0f);
    ASSERT_TRUE(e.GetDialNormdB(dB));
    EXPECT_FLOAT_EQ(dB, -24.0f);
    // With the core substream's frame the core's layout decides Lt/Rt (AMODE 9: not).
    EXPECT_FALSE(e.GetLtRtFlag());

    // Decoding only the core: the descriptor is passed over and the core answers.
    for (uint32_t mode : {0x100u, 0x200u, 0x20000u}) {
        SCOPED_TRACE(mode);
        uint32_t streamMode = mode;
        KTLDecStreamLink link;
        link.pDecStreamMode = &streamMode;
        e.pStreamLink = &link;
        ASSERT_TRUE(e.GetDRCdB(dB));
        EXPECT_NEAR(dB, 2.0, 1e-4);
        ASSERT_TRUE(e.GetDialNormdB(dB));
        EXPECT_NEAR(dB, -10.0, 1e-4);
        e.pStreamLink = nullptr;
    }

    // A descriptor without DRC on a core-less asset: nothing.
    CKTLDecEngine coreless;
    CKTLAssetHeader plain;
    coreless.m_AssetHdr = plain;
    coreless.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_LOSSLESS | KTLDEC_DMODE_NO_CORE, true);
    dB = 5.0f;
    EXPECT_FALSE(coreless.GetDRCdB(dB));
    EXPECT_EQ(dB, 0.0f);
    EXPECT_FALSE(coreless.GetDialNormdB(dB));
    int es = 3;
    EXPECT_FALSE(coreless.GetCoreESFlag(es, false));
    EXPECT_EQ(es, 0);
    EXPECT_FALSE(coreless.GetADPCMFlag());
}

TEST(EngineCoreQueries, ESScaleOfACoreFrameByStreamModeAndDownMix)
{
    // A 6.1 XCh frame carries no XXCH scale and no Rev2 scale: every path gives unity, and the
    // core substream alone with XCh present gives unity by rule.
    CKTLDecEngine e;
    const CoreCase k = {"6.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 1};
    ASSERT_TRUE(DecodeAsCorePart(e, FrameOf(k, 5)));
    uint32_t streamMode = 0;
    KTLDecStreamLink link;
    link.pDecStreamMode = &streamMode;
    e.pStreamLink = &link;
    for (uint32_t mode : {0u, 0x100u, 0x200u, 0x20000u, 0x40000u}) {
        streamMode = mode;
        e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED, true);
        EXPECT_EQ(e.GetESDownMixScaleCoeff(), 32768u) << mode;
    }
    // Input X channels of a lossless asset in the core-substream mode: unity.
    streamMode = 0x200;
    e.m_pLossyEngine->m_nNumInputXCh = 2;
    EXPECT_EQ(e.GetESDownMixScaleCoeff(), 32768u);
    int es = 0;
    streamMode = 0;
    EXPECT_FALSE(e.GetCoreESFlag(es, true));  // input X channels: not the core's ES
    EXPECT_TRUE(e.GetCoreESFlag(es, false));
    EXPECT_EQ(es, 1);
    e.pStreamLink = nullptr;
}

TEST(EngineCoreQueries, ESScaleFromTheCoresRev2Chunk)
{
    // A 5.1 ES frame whose Rev2 chunk carries ES scale code 200: -15 + 0.125 x 80 = -5 dB.
    HeaderFields h = Header(5, 16, 13);
    h.amode = 9;
    h.nblks = 31;
    h.pcmr = 5;
    Lcg g{13};
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
    Rev2Fields r;
    r.es = true;
    r.code = 200;
    std::vector<uint32_t> words = BuildFrameWithChunks(h, subs, {Rev2Chunk(r)});
    words.pop_back();
    const unsigned minus5 = unsigned(std::lround(32768.0 * std::pow(10.0, -5.0 / 20.0)));
    EXPECT_EQ(minus5, 18427u);

    CKTLDecEngine e;
    ASSERT_TRUE(DecodeAsCorePart(e, words));
    uint32_t streamMode = 0;
    KTLDecStreamLink link;
    link.pDecStreamMode = &streamMode;
    e.pStreamLink = &link;
    struct Case {
        uint32_t mode;
        bool dmix;
        unsigned scale;
    } cases[] = {
        {0x100, false, minus5},   // core only: the Rev2 scale, down-mix or not
        {0x20000, false, minus5},
        {0x200, false, minus5},   // core substream, no XCh or XXCH: the Rev2 scale
        {0, false, 32768},        // no down-mix asked for
        {0, true, 32768},         // a down-mix: the core's XXCH scale, none here
        {0x40000, true, 32768},
    };
    for (const Case& c : cases) {
        streamMode = c.mode;
        e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED, c.dmix);
        EXPECT_EQ(e.GetESDownMixScaleCoeff(), c.scale) << c.mode << " " << c.dmix;
    }
    // An asset of the extension substream: unity whatever the core carried.
    streamMode = 0x100;
    e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM, true);
    EXPECT_EQ(e.GetESDownMixScaleCoeff(), 32768u);
    e.pStreamLink = nullptr;
}
