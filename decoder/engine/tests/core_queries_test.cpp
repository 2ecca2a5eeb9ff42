// The asset engine's answers on core frames: DRC, dialogue normalisation, the ES flag, the
// embedded six-channel flags, the ES down-mix matrix and its scale, Lt/Rt and ADPCM, for frames
// of the core test writer decoded as the frame's core part; the descriptor's values win over the
// core's unless the stream is decoded from its core alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "decoder/engine/tests/EngineCoreFrames.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

using namespace coretest;

namespace {

// A frame's header fields that the queries read.
struct CoreCase {
    const char* name;
    int amode, channels, lff;
    int dynf, dynIndex; // DRC on and its range index
    int vernum, dialnorm;
    int pcmr;       // 5: 24 bits with ES, 6: 24 bits
    bool predicted; // some band coded by prediction
    int xch;        // extension channels carried by XCh (0: none)
};

std::vector<uint8_t> XChTail(const ExtChFixture& x, int count) {
    std::vector<uint8_t> probe = XChBytes(x.core, x.subs, 0, count, count);
    const int size = std::max<int>(int(probe.size()), 96);
    std::vector<uint8_t> tail = XChBytes(x.core, x.subs, size - 1, count, count);
    tail.resize(size_t(size), 0);
    return tail;
}

std::vector<uint32_t> FrameOf(const CoreCase& k, uint32_t seed) {
    if (k.xch > 0) {
        ExtChFixture x = MakeExtChFixture(k.xch, seed, k.lff);
        x.core.extAudio = 1;
        x.core.pcmr = k.pcmr;
        x.core.dynf = k.dynf;
        x.core.vernum = k.vernum;
        x.core.dialnorm = k.dialnorm;
        for (SubframeFields& s : x.subs)
            s.dynIndex = k.dynIndex;
        std::vector<uint32_t> w = BuildFrameEndingWith(x.core, x.subs, XChTail(x, k.xch));
        w.pop_back(); // the guard word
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
        for (int j = 0; j < 16; ++j)
            s.lfe[j] = g.Next(-50, 50);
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

bool DecodeAsCorePart(CKTLDecEngine& e, const std::vector<uint32_t>& words) {
    e.bHoldsCoreFrame = true;
    e.m_pLossyEngine->SetCoreFrameWords(words.data(), words.size());
    testing::internal::CaptureStdout();
    const bool ok = e.KTLDecodeFrame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    return ok;
}

} // namespace

TEST(EngineCoreQueries, AnswersOfCoreFramesAsATable) {
    struct Row {
        CoreCase k;
        bool drc;
        double drcdB;   // 0.25 x index - 31.75
        double dialdB;  // -DIALNORM (revision 7), -(DIALNORM + 16) (revision 6), else 0
        bool esChecked; // GetCoreESFlag with the layout check answers
        int es;
        bool ltrt, adpcm, sixCh;
    };
    const Row rows[] = {
        {{"5.1", 9, 5, 2, 0, 0, 7, 0, 6, false, 0}, false, 0.0, 0.0, true, 0, false, false, false},
        {{"5.1 DRC", 9, 5, 2, 1, 135, 7, 10, 6, false, 0}, true, 2.0, -10.0, true, 0, false, false, false},
        {{"5.1 DRC cut", 9, 5, 2, 1, 119, 6, 4, 6, false, 0},
         true,
         -2.0,
         -20.0,
         true,
         0,
         false,
         false,
         false},
        {{"matrix ES 5.1", 9, 5, 2, 0, 0, 5, 3, 5, false, 0}, false, 0.0, 0.0, true, 1, false, false, false},
        {{"3/1 ES", 7, 4, 0, 0, 0, 7, 0, 5, false, 0}, false, 0.0, 0.0, false, 0, false, false, false},
        {{"Lt/Rt", 4, 2, 0, 0, 0, 7, 15, 6, false, 0}, false, 0.0, -15.0, false, 0, true, false, false},
        {{"stereo predicted", 2, 2, 0, 0, 0, 7, 0, 6, true, 0},
         false,
         0.0,
         0.0,
         false,
         0,
         false,
         true,
         false},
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
        EXPECT_FALSE(e.GetEmbeddedStereoDmixFlag()); // no extension substream
        unsigned m[9][9];
        EXPECT_EQ(e.GetESDownMixMatrix(m), r.sixCh);
        // No down-mix asked for: the ES scale is unity.
        EXPECT_EQ(e.GetESDownMixScaleCoeff(), 32768u);
        // Descriptor-only answers have nothing to give without an extension substream.
        EXPECT_FALSE(e.GetDRC2ChDMixdB(dB));
    }
}

TEST(EngineCoreQueries, SixPointOneESMatrixFoldsTheCentreSurroundAtMinus3dB) {
    CKTLDecEngine e;
    const CoreCase k = {"6.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 1};
    ASSERT_TRUE(DecodeAsCorePart(e, FrameOf(k, 21)));
    unsigned m[9][9];
    for (auto& row : m)
        for (unsigned& v : row)
            v = 0xDEAD;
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
    EXPECT_EQ(m[7][0] + m[8][0] + m[0][3], 0u); // zeroed beyond the matrix

    // An asset of the extension substream has no core matrix.
    e.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM, true);
    EXPECT_FALSE(e.GetESDownMixMatrix(m));
    EXPECT_EQ(m[4][2], 0u);
}

TEST(EngineCoreQueries, DescriptorWinsUnlessTheStreamDecodesItsCoreOnly) {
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

TEST(EngineCoreQueries, ESScaleOfACoreFrameByStreamModeAndDownMix) {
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
    EXPECT_FALSE(e.GetCoreESFlag(es, true)); // input X channels: not the core's ES
    EXPECT_TRUE(e.GetCoreESFlag(es, false));
    EXPECT_EQ(es, 1);
    e.pStreamLink = nullptr;
}

TEST(EngineCoreQueries, ESScaleFromTheCoresRev2Chunk) {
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
        {0x100, false, minus5},                           // core only: the Rev2 scale, down-mix or not
        {0x20000, false, minus5}, {0x200, false, minus5}, // core substream, no XCh or XXCH: the Rev2 scale
        {0, false, 32768},                                // no down-mix asked for
        {0, true, 32768},                                 // a down-mix: the core's XXCH scale, none here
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

// ---------------------------------------------------------------------------------------------
// Mixing a secondary asset into a primary decoded from a core frame

namespace {

// Q15 value of a 6-bit mix code, worked from the code rules: code 1 is off, code c > 1 is entry
// t = 4 (c - 1) of the down-mix scale (0.125 dB steps from -15 dB at t = 120, 0 dB at t = 240),
// 32768 x 10^(dB/20) rounded; entry 216 (-3 dB) holds 32768 / sqrt(2) = 23170.
int64_t CodeQ15(unsigned code) {
    if (code == 1) return 0;
    const int t = 4 * (int(code) - 1);
    if (t == 216) return 23170;
    const double dB = t >= 120  ? -15.0 + (t - 120) * 0.125
                      : t >= 60 ? -30.0 + (t - 60) * 0.25
                                : -60.0 + t * 0.5;
    return std::lround(32768.0 * std::pow(10.0, dB / 20.0));
}

const CBufferAudioCh* BufferOf(const CKTLDecEngine& e, uint32_t mask) {
    for (const CBufferAudioCh& b : e.m_pLossyEngine->m_DecBuffer) {
        unsigned m = 0;
        if (b.GetChMaskEnabled() && b.GetChMask(m) && m == mask && b.nNumSamples > 0) return &b;
    }
    return nullptr;
}

std::vector<int> SamplesOf(const CBufferAudioCh& b) {
    return std::vector<int>(b.pnSamples, b.pnSamples + b.nNumSamples);
}

// A secondary of two columns (L and R, `n` samples each, the primary's rate) described by `d`
// and mixed into the primary through mix-out configuration 0. Returns, per row of `rows`, the
// primary's decoded PCM before the mix and the expected result: the PCM at the row's scale plus
// each column that feeds the row at its coefficient, rounded from Q15, then the post-mix gain
// (code 30 unity; another code c the table entry c, -60 dB + c/2 dB in Q15, times 10^(45/20) in
// Q15 = 5827066, rounded from Q30 to Q20).
std::vector<std::vector<int>> MixAndExpect(CKTLDecEngine& primary, const enginetest::MixDescriptor& d,
                                           const std::vector<uint32_t>& rows, uint32_t seed) {
    std::vector<std::vector<int>> core;
    for (uint32_t mask : rows) {
        const CBufferAudioCh* b = BufferOf(primary, mask);
        EXPECT_NE(b, nullptr) << mask;
        core.push_back(b != nullptr ? SamplesOf(*b) : std::vector<int>{});
    }
    const CBufferAudioCh* ref = BufferOf(primary, KTL_CH_L);
    if (ref == nullptr || ref->nNumSamples == 0) {
        ADD_FAILURE() << "no decoded left channel";
        return {};
    }
    const size_t n = ref->nNumSamples;
    CKTLSubStrmHdr ss;
    CKTLDecEngine secondary;
    enginetest::DescribeMix(secondary, ss, d);
    std::vector<int> sec[2];
    for (size_t i = 0; i < n; ++i) {
        sec[0].push_back(int((i * 7919 + seed) % 900001) - 450000);
        sec[1].push_back(int((i * 104729 + seed) % 6000001) - 3000000);
    }
    enginetest::FillChannel(secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, ref->nSampleRate, sec[0]);
    enginetest::FillChannel(secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, ref->nSampleRate, sec[1]);
    EXPECT_TRUE(secondary.MixActiveAssets(&primary, 0, 0, false));

    const int64_t tab = std::lround(32768.0 * std::pow(10.0, (-60.0 + 0.5 * d.gainCode) / 20.0));
    const int64_t g = d.gainCode == 30 ? 1048576 : (tab * 5827066 + 512) / 1024;
    std::vector<std::vector<int>> want;
    for (size_t r = 0; r < rows.size(); ++r) {
        // Coefficient of each column for this row: the k-th code of the column for the k-th row
        // its map feeds.
        int64_t coef[2] = {};
        for (size_t c = 0; c < 2; ++c)
            if (d.maps[c] & (1u << r))
                coef[c] = CodeQ15(d.codes[c][size_t(__builtin_popcount(d.maps[c] & ((1u << r) - 1)))]);
        const int64_t s = CodeQ15(d.scales[r]);
        std::vector<int> w;
        for (size_t i = 0; i < core[r].size(); ++i) {
            int64_t acc = s > 0 ? s * core[r][i] : 0;
            for (size_t c = 0; c < 2; ++c)
                if (coef[c] > 0) acc += coef[c] * sec[c][i];
            int64_t x = int32_t((acc + 16384) >> 15);
            if (g != 1048576) x = (g * x + 524288) >> 20;
            w.push_back(int(x));
        }
        want.push_back(w);
    }
    return want;
}

} // namespace

// A stereo secondary mixed into a 5.1 primary decoded from its core frame through a 5.1 mix-out
// (the same layout: nothing folded): each primary channel is its decoded core PCM at its row's
// main-audio scale plus the secondary columns that feed the row, then the post-mix gain.
TEST(EngineCoreMixing, SecondaryMixesIntoACoreDecodedFiveOnePrimary) {
    const std::vector<uint32_t> rows = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
    for (unsigned gainCode : {30u, 36u}) {
        SCOPED_TRACE(gainCode);
        CKTLDecEngine primary;
        ASSERT_TRUE(DecodeAsCorePart(primary, FrameOf({"5.1", 9, 5, 2, 0, 0, 7, 0, 6, false, 0}, 33)));
        const CBufferAudioCh* l = BufferOf(primary, KTL_CH_L);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(SamplesOf(*l), std::vector<int>(l->nNumSamples, 0));
        // Column 0 feeds C and L, column 1 feeds R, Rs and the LFE; Rs keeps no main audio.
        const enginetest::MixDescriptor d = {
            63, {61, 55, 49, 41, 1, 58}, {0x03, 0x34}, {{51, 61}, {61, 45, 21}}, gainCode};
        const std::vector<std::vector<int>> want = MixAndExpect(primary, d, rows, 5);
        ASSERT_EQ(want.size(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            const CBufferAudioCh* b = BufferOf(primary, rows[r]);
            ASSERT_NE(b, nullptr) << r;
            EXPECT_EQ(SamplesOf(*b), want[r]) << r;
            EXPECT_EQ(b->nBitWidth, 24);
        }
    }
}

// A 7.1 mix-out (C L R Ls Rs LFE Lsr Rsr) mixed into a primary decoded from a core frame whose
// XCh carries Lsr and Rsr. The core offers its ES matrix (Lsr -> Ls and Rsr -> Rs at -3 dB) only
// while no down-mix is active, and then the primary publishes its XCh channels: seven main
// channels, so the extension rows are not folded through the matrix (that fold is for primaries
// of at most five); the mix-out matches the primary's layout and every row reaches its own
// channel, Ls and Rs without any share of Lsr and Rsr.
TEST(EngineCoreMixing, SevenOneMixOutReachesTheXChChannelsOfACorePrimaryUnfolded) {
    const std::vector<uint32_t> rows = {KTL_CH_C,  KTL_CH_L,    KTL_CH_R,   KTL_CH_LS,
                                        KTL_CH_RS, KTL_CH_LFE1, KTL_CH_LSR, KTL_CH_RSR};
    CKTLDecEngine primary;
    ASSERT_TRUE(DecodeAsCorePart(primary, FrameOf({"7.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 2}, 47)));
    unsigned m[9][9];
    ASSERT_TRUE(primary.GetESDownMixMatrix(m));
    EXPECT_EQ(m[0][2], unsigned(KTL_CH_LSR));
    EXPECT_EQ(m[0][3], unsigned(KTL_CH_RSR));
    EXPECT_EQ(m[4][2], 23170u);
    EXPECT_EQ(m[5][3], 23170u);
    // Column 0 feeds L and Lsr; column 1 feeds R, Ls and Rsr.
    const enginetest::MixDescriptor d = {
        447, {61, 61, 55, 49, 61, 57, 41, 45}, {0x42, 0x8C}, {{61, 55}, {57, 45, 49}}, 30};
    const std::vector<std::vector<int>> want = MixAndExpect(primary, d, rows, 11);
    ASSERT_EQ(want.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const CBufferAudioCh* b = BufferOf(primary, rows[r]);
        ASSERT_NE(b, nullptr) << r;
        EXPECT_EQ(SamplesOf(*b), want[r]) << r;
    }
}

// A 7.1 mix-out (C L R Ls Rs LFE Lsr Rsr) mixed into a primary decoded from the same 7.1 ES core
// frame (XCh carrying Lsr and Rsr) but down-mixed by the core, the LFE kept apart: to stereo, and
// to L R Ls Rs. A core whose down-mix is active offers no ES matrix, and the primary publishes
// only the down-mix's channels and the LFE, so the rear rows fold through the fixed remap rows
// into a 5.1 mix-out (Lsr into Ls at 27440 and Rs at 17911, Rsr the other way round, every row
// then at 23198, -3 dB), which the built-in rows from C L R Ls Rs into the down-mix's layout fold
// further (each entry at 23193 first); the LFE row stays as the remap left it. Every step is
// worked here in 64-bit integers from those rules.
struct CoreDownMixedCase {
    const char* name;
    int target;                             // the core's down-mix layout
    std::vector<uint32_t> outRows;          // the primary's channels in bit order, the LFE last
    std::vector<std::vector<int64_t>> fold; // built-in rows: one per channel before the LFE
};

class CoreDownMixedPrimary : public ::testing::TestWithParam<CoreDownMixedCase> {};

TEST_P(CoreDownMixedPrimary, SevenOneMixOutFoldsThroughTheFixedRows) {
    const CoreDownMixedCase& k = GetParam();
    CKTLDecEngine primary;
    CoreDownMixConfig dmix;
    dmix.nDwnMixAMODE = k.target;
    dmix.bLFESeparate = true;
    ASSERT_TRUE(primary.m_pLossyEngine->SetCoreDownMixConfig(dmix));
    primary.m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED, true);
    ASSERT_TRUE(DecodeAsCorePart(primary, FrameOf({"7.1 ES", 9, 5, 2, 0, 0, 7, 0, 5, false, 2}, 47)));
    unsigned m[9][9];
    EXPECT_FALSE(primary.GetESDownMixMatrix(m));
    uint32_t published = 0, wantMask = 0;
    for (const CBufferAudioCh& b : primary.m_pLossyEngine->m_DecBuffer)
        if (b.GetChMaskEnabled()) published |= b.nChMask;
    for (uint32_t mask : k.outRows)
        wantMask |= mask;
    ASSERT_EQ(published, wantMask);
    const size_t rows = k.outRows.size(), main = rows - 1;
    std::vector<std::vector<int>> before;
    for (uint32_t mask : k.outRows) {
        const CBufferAudioCh* b = BufferOf(primary, mask);
        ASSERT_NE(b, nullptr) << mask;
        before.push_back(SamplesOf(*b));
    }
    ASSERT_NE(before[0], std::vector<int>(before[0].size(), 0));
    const size_t n = before[0].size();

    // Rows of the mix-out in channel-bit order: C L R Ls Rs LFE Lsr Rsr. Column 0 feeds C, L,
    // the LFE and Lsr; column 1 feeds R, Ls, Rs and Rsr. One main-audio scale (code 55) on every
    // row; post-mix gain unity.
    const enginetest::MixDescriptor d = {
        447, {55, 55, 55, 55, 55, 55, 55, 55}, {0x63, 0x9C}, {{49, 61, 41, 55}, {57, 45, 53, 49}}, 30};
    int64_t coef[8][2] = {};
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned r = 0, j = 0; r < 8; ++r)
            if (d.maps[c] & (1u << r)) coef[r][c] = CodeQ15(d.codes[c][j++]);
    // The rear rows feed something, so the fixed remap really is taken.
    ASSERT_GT(coef[6][0], 0);
    ASSERT_GT(coef[7][1], 0);
    // Fixed remap of the rear pair into the 5.1 rows C L R Ls Rs LFE, then -3 dB on all six.
    int64_t five[6][2];
    for (unsigned r = 0; r < 6; ++r)
        for (unsigned c = 0; c < 2; ++c)
            five[r][c] = coef[r][c];
    const int64_t rear[2][2] = {{27440, 17911}, {17911, 27440}}; // Lsr, Rsr into Ls, Rs
    for (unsigned e = 0; e < 2; ++e)
        for (unsigned t = 0; t < 2; ++t)
            for (unsigned c = 0; c < 2; ++c)
                if (coef[6 + e][c] != 0) five[3 + t][c] += (rear[e][t] * coef[6 + e][c] + 16384) >> 15;
    for (auto& row : five)
        for (int64_t& v : row)
            v = std::clamp<int64_t>((v * 23198 + 16384) >> 15, -8388608, 8388607);
    // C L R Ls Rs into the down-mix's channels at -3 dB; the LFE passes unchanged.
    std::vector<std::array<int64_t, 2>> folded(rows);
    for (size_t p = 0; p < main; ++p)
        for (unsigned c = 0; c < 2; ++c) {
            int64_t sum = 0;
            for (unsigned j = 0; j < 5; ++j) {
                const int64_t g = (23193 * k.fold[p][j] + 16384) >> 15;
                if (g != 0 && five[j][c] != 0) sum += g * five[j][c];
            }
            folded[p][c] = sum > 0 ? (sum + 16384) >> 15 : 0;
        }
    for (unsigned c = 0; c < 2; ++c)
        folded[main][c] = five[5][c];

    CKTLSubStrmHdr ss;
    CKTLDecEngine secondary;
    enginetest::DescribeMix(secondary, ss, d);
    std::vector<int> sec[2];
    for (size_t i = 0; i < n; ++i) {
        sec[0].push_back(int((i * 7919 + 3) % 900001) - 450000);
        sec[1].push_back(int((i * 104729 + 3) % 6000001) - 3000000);
    }
    const int rate = BufferOf(primary, KTL_CH_L)->nSampleRate;
    enginetest::FillChannel(secondary.m_pLossyEngine->m_DecBuffer[0], KTL_CH_L, rate, sec[0]);
    enginetest::FillChannel(secondary.m_pLossyEngine->m_DecBuffer[1], KTL_CH_R, rate, sec[1]);
    ASSERT_TRUE(secondary.MixActiveAssets(&primary, 0, 0, false));
    EXPECT_EQ(secondary.nMixOutChMask, wantMask);
    EXPECT_EQ(secondary.nNumMixOutCh, int(rows));
    const int64_t s = CodeQ15(55);
    for (size_t r = 0; r < rows; ++r) {
        SCOPED_TRACE(r);
        for (unsigned c = 0; c < 2; ++c)
            EXPECT_EQ(secondary.GetMixCoeffs(int(r), int(c)), folded[r][c]) << c;
        std::vector<int> want;
        for (size_t i = 0; i < n; ++i) {
            int64_t acc = s * before[r][i];
            for (unsigned c = 0; c < 2; ++c)
                if (folded[r][c] > 0) acc += folded[r][c] * sec[c][i];
            want.push_back(int(int32_t((acc + 16384) >> 15)));
        }
        EXPECT_EQ(SamplesOf(*BufferOf(primary, k.outRows[r])), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreDownMixedPrimary,
    ::testing::Values(
        CoreDownMixedCase{"ToStereo",
                          2,
                          {KTL_CH_L, KTL_CH_R, KTL_CH_LFE1},
                          {{23193, 32768, 0, 23193, 0}, {23193, 0, 32768, 0, 23193}}},
        CoreDownMixedCase{
            "ToTwoTwo",
            8,
            {KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1},
            {{23193, 32768, 0, 0, 0}, {23193, 0, 32768, 0, 0}, {0, 0, 0, 32768, 0}, {0, 0, 0, 0, 32768}}}),
    [](const ::testing::TestParamInfo<CoreDownMixedCase>& i) { return std::string(i.param.name); });
