// The XXCH extension: channel sets beside the core's channels, inside the core frame and from
// the extension substream; the sets that do not fit are skipped; header and set CRCs; the
// conversion of the down-mix codes; the decoder's own fold of the sets into the core layout and
// the removal of an embedded down-mix, both ramped from the previous frame; the channel look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Frame.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

XXChSetFields Set(int first, int channels, uint32_t mask) {
    XXChSetFields s;
    s.first = first;
    s.channels = channels;
    s.chMask = mask;
    return s;
}

// The core frame announcing XXCH (EXT_AUDIO_ID 6) with the XXCH data at its end.
std::vector<uint32_t> FrameWithXXCh(const ExtChFixture& x, const XXChFields& xx) {
    HeaderFields h = x.core;
    h.extAudio = 1;
    h.extAudioId = 6;
    return BuildFrameEndingWith(h, x.subs, XXChBytes(x.core, xx, x.subs));
}

int DecodeWhole(CFrame& f, std::vector<uint32_t>& words, bool verify = false) {
    f.SetDecodeMode(DECMODE_STREAM_VERIFY, verify);
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    f.m_FrameBuffer.m_bInSync = true;
    return f.DecodeCoreFrame(0);
}

// The output of channel `from`'s fields coded as channel 4 of a plain 5.1 frame.
std::vector<int32_t> AsCoreChannel4(const ExtChFixture& x, int from) {
    HeaderFields h = x.core;
    std::vector<SubframeFields> subs = x.subs;
    CopyChannelHeader(h, from, 4);
    for (SubframeFields& s : subs)
        CopyChannelFields(s, from, 4);
    std::vector<uint32_t> b = BuildFrame(h, subs);
    CFrame f;
    EXPECT_EQ(DecodeWhole(f, b), 0);
    return f.m_OutputPCM[4];
}

// A frame whose header state is set by hand, for the engine's header and mixing steps.
struct EngineBench {
    CFrame f;
    std::vector<uint32_t> words;
    EngineBench(int amode, int lff, int primary) {
        f.m_Hdr.nAMODE = amode;
        f.m_Hdr.nLFF = lff;
        f.m_Hdr.nHFLAG = 1;
        f.m_nNumPrmCh = primary;
    }
    // Reads an XXCH header holding the given sets (no subframes), their coding fields from h;
    // its status.
    int Parse(const XXChFields& xx, const HeaderFields& h = FivePointOneHeader(12, 9, 31)) {
        words = WordsOfBytesWithGuard(XXChBytes(h, xx, {}));
        const int status =
            f.m_XXCh.UnpackXXChHeader(words.data(), int(words.size()) - 1, words.data(), 0, false);
        f.m_bXXChPresent = status == 0;
        f.m_nXXChStatus = status == 0 ? 0 : 5;
        f.m_nNumXChCh = status == 0 ? int(f.m_XXCh.GetNumXXCh()) : 0;
        return status;
    }
};

// The test's own ramp: g0 + ((i (g1 - g0) + 2^(k-1)) >> k), k = ceil(log2 n).
int64_t OwnRamp(int64_t g0, int64_t g1, int i, int n) {
    int k = 0;
    while ((1 << k) < n)
        ++k;
    if (g0 == g1) return g1;
    return g0 + ((int64_t(i) * (g1 - g0) + (int64_t(1) << (k - 1))) >> k);
}

// Coefficient of code (sign 0x40, level e) under ES scale code s: the table entry of the level
// times the inverse of the scale's entry.
int64_t OwnCoef(int code, int s) {
    const int e = code & 0x3F;
    if (e < 2) return 0;
    const int64_t v = (int64_t(CKTLSubStrmHdr::nDmixCoeffTable[4 * e - 4]) *
                           CKTLSubStrmHdr::nInvDmixCoeffTable[4 * s - 44] +
                       0x8000) >>
                      16;
    return (code & 0x40) ? v : -v;
}

int64_t Sat24(int64_t x) {
    return std::clamp<int64_t>(x, -8388608, 8388607);
}

} // namespace

TEST(CoreXXCh, ATwoChannelSetBesideA51CoreDecodesAsCoreChannelsAndLabels71) {
    ExtChFixture x = MakeExtChFixture(2, 21);
    XXChFields xx;
    xx.sets = {Set(5, 2, 0x180)};
    std::vector<uint32_t> a = FrameWithXXCh(x, xx);
    std::vector<uint32_t> plain = BuildFrame(x.core, x.subs);
    CFrame fa, fp;
    ASSERT_EQ(DecodeWhole(fa, a), 0);
    ASSERT_EQ(DecodeWhole(fp, plain), 0);
    EXPECT_TRUE(fa.m_bXXChPresent);
    EXPECT_EQ(fa.m_nXXChStatus, 0);
    ASSERT_EQ(fa.m_nOutputChannels, 7);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(fa.m_OutputPCM[c], fp.m_OutputPCM[c]) << "core channel " << c;
    EXPECT_EQ(fa.m_OutputPCM[7], fp.m_OutputPCM[5]) << "LFE";
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(fa.m_OutputPCM[5 + k], AsCoreChannel4(x, 5 + k)) << "set channel " << k;
    const unsigned labels[8] = {1, 2, 4, 8, 16, 128, 256, 32};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(fa.m_nOutputChMask[c], labels[c]) << c;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fa.HandleStreamVerifyError(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CoreXXCh, SetsPastEightChannelsWithTheLFEAreSkipped) {
    // Three one-channel sets: beside a 5.1 core the third would be the ninth channel.
    struct Case {
        int lff;
        int decoded;
    };
    for (const Case k : {Case{2, 2}, Case{0, 3}}) {
        ExtChFixture x = MakeExtChFixture(3, 7, k.lff);
        XXChFields xx;
        xx.sets = {Set(5, 1, 0x80), Set(6, 1, 0x100), Set(7, 1, 0x200)};
        std::vector<uint32_t> a = FrameWithXXCh(x, xx);
        CFrame f;
        ASSERT_EQ(DecodeWhole(f, a), 0);
        EXPECT_EQ(f.m_nXXChStatus, 0);
        EXPECT_EQ(f.GetNumXXCHChSetsDecode(), k.decoded) << k.lff;
        EXPECT_EQ(f.m_XXCh.m_ChSet[2].m_bSkip, k.decoded == 2);
        ASSERT_EQ(f.m_nOutputChannels, 5 + k.decoded);
        for (int c = 5; c < 5 + k.decoded; ++c) {
            EXPECT_EQ(f.m_OutputPCM[c], AsCoreChannel4(x, c)) << c;
            EXPECT_EQ(f.m_nOutputChMask[c], 0x80u << (c - 5));
        }
        if (k.lff > 0) {
            EXPECT_EQ(f.m_nOutputChMask[7], 32u);
        }
    }
}

// A set's JOINX j names frame channel j + first - 2 (stored as j + first - 1, the source + 1):
// 1 the channel just before the set, 2 the set's first channel; above the set's channel count
// the set is unusable.
TEST(CoreXXCh, JoinxCountsFromTheChannelBeforeTheSet) {
    struct Case {
        int field;
        int status;
        int stored;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 5}, {2, 0, 6}, {3, 5, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        EngineBench b(9, 2, 5);
        XXChFields xx;
        xx.sets = {Set(5, 2, 0x180)};
        HeaderFields h = FivePointOneHeader(12, 9, 31);
        h.joinx[6] = k.field;
        ASSERT_EQ(b.Parse(xx, h), k.status);
        if (k.status != 0) continue;
        EXPECT_EQ(b.f.m_Hdr.nJOINX[5], 0);
        EXPECT_EQ(b.f.m_Hdr.nJOINX[6], k.stored);
    }
}

TEST(CoreXXCh, DownMixCodesConvertThroughTheESScale) {
    // Code 0x40 | e is +level e, e alone -level e; levels 0 and 1 are silent.
    struct Case {
        int es;
        int code;
        int status;
        bool converted;
        int64_t scale;
        int64_t coef;
    };
    const Case cases[] = {
        {10, 0x42, 0, false, 0, 0},     // below -40 dB: no inverse
        {11, 0x42, 0, true, 328, 4100}, // 41 x 6553600 / 65536
        {61, 0x40 | 57, 0, true, 32768, 26029},
        {61, 57, 0, true, 32768, -26029},
        {61, 0x41, 0, true, 32768, 0},
        {61, 0x40, 0, true, 32768, 0},
        {61, 0x40 | 61, 0, true, 32768, 32768},
        {61, 0x40 | 62, 0, false, 0, 0},
        {61, 0x40 | 63, 0, false, 0, 0},
        {62, 0x42, 5, false, 0, 0}, // past the table: the set is unusable
        {63, 0x42, 5, false, 0, 0},
    };
    for (const Case& k : cases) {
        EngineBench b(9, 2, 5);
        XXChFields xx;
        XXChSetFields s = Set(5, 2, 0x180);
        s.dmix = true;
        s.esCode = k.es;
        s.target[0] = 8;
        s.coefCode[0][3] = k.code;
        s.target[1] = 16;
        s.coefCode[1][4] = 0x40 | 40;
        xx.sets = {s};
        ASSERT_EQ(b.Parse(xx), k.status) << k.es << " " << k.code;
        if (k.status != 0) continue;
        const CKTLDecXXChChSet& set = b.f.m_XXCh.m_ChSet[0];
        EXPECT_EQ(set.m_bCoefConverted, k.converted) << k.es << " " << k.code;
        unsigned scale = 0;
        EXPECT_EQ(b.f.m_XXCh.GetESPrimaryScale(scale), k.converted);
        if (!k.converted) continue;
        EXPECT_EQ(int64_t(scale), k.scale);
        EXPECT_EQ(set.m_DmixCoef[0 * 11 + 3], k.coef) << k.es << " " << k.code;
        EXPECT_EQ(set.m_DmixCoef[1 * 11 + 4], OwnCoef(0x40 | 40, k.es));
        EXPECT_EQ(set.m_DmixCoef[0 * 11 + 4], 0); // not a target of channel 0
    }
    // A speaker mask of six bits or fewer leaves no channel-mask bits.
    EngineBench b(9, 2, 5);
    XXChFields xx;
    xx.m = 6;
    xx.coreMask = 0x3F;
    XXChSetFields s = Set(5, 1, 0);
    xx.sets = {s};
    HeaderFields h = FivePointOneHeader(12, 9, 31);
    // The writer cannot write a zero-bit field: the set header is written with one mask bit,
    // which the reader never reaches.
    xx.m = 7;
    std::vector<uint8_t> bytes = XXChBytes(h, xx, {});
    // Width field m - 1 (bit 0 of byte 4, bits 7-4 of byte 5) from 6 to 5, the header CRC made
    // again over the changed byte.
    bytes[5] = uint8_t((bytes[5] & 0x0Fu) | (5u << 4));
    const int headerBytes = (bytes[4] >> 2) + 1;
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + headerBytes - 2);
    const uint16_t crc = Crc16(head, 4);
    bytes[size_t(headerBytes - 2)] = uint8_t(crc >> 8);
    bytes[size_t(headerBytes - 1)] = uint8_t(crc);
    b.words = WordsOfBytesWithGuard(bytes);
    EXPECT_EQ(b.f.m_XXCh.UnpackXXChHeader(b.words.data(), int(b.words.size()) - 1, b.words.data(), 0, false),
              5);
    EXPECT_EQ(b.f.m_XXCh.NumSpkrBits(), 6u);
}

TEST(CoreXXCh, HeaderAndSetHeaderCRCErrorsDropTheExtension) {
    ExtChFixture x = MakeExtChFixture(2, 5);
    struct Case {
        bool header;
        const char* text;
        const char* report;
    };
    const Case cases[] = {
        {true, "Error with XXCh header CRC!\n",
         "Error found in Core for frame 3.\nError found in XXCH extension for frame 3.\n"},
        {false, "Error with XXCh ChSet header CRC!\n", "Error found in XXCH extension for frame 3.\n"},
    };
    std::vector<uint32_t> plain = BuildFrame(x.core, x.subs);
    CFrame fp;
    ASSERT_EQ(DecodeWhole(fp, plain), 0);
    for (const Case& k : cases) {
        XXChFields xx;
        xx.sets = {Set(5, 2, 0x180)};
        xx.badCrc = k.header;
        xx.sets[0].badCrc = !k.header;
        std::vector<uint32_t> a = FrameWithXXCh(x, xx);
        CFrame f;
        testing::internal::CaptureStdout();
        const int status = DecodeWhole(f, a, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find(k.text), std::string::npos) << out;
        EXPECT_EQ(f.m_nXXChStatus, 5);
        // The core decodes as without the extension.
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(f.m_OutputPCM[c], fp.m_OutputPCM[c]);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(f.HandleStreamVerifyError(3));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.report);
    }
    // Announced but absent: reported as XCh is.
    HeaderFields h = x.core;
    h.extAudio = 1;
    h.extAudioId = 6;
    std::vector<uint32_t> missing = BuildFrame(h, x.subs);
    CFrame f;
    EXPECT_EQ(DecodeWhole(f, missing, true), 0);
    EXPECT_TRUE(f.m_bExtMissing);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.HandleStreamVerifyError(8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error found in Core for frame 8.\nError found in XXCH extension for frame 8.\n");
}

TEST(CoreXXCh, AnAssetWithoutSpeakerMappingKeepsItsSetsFromTheDownMix) {
    // A 5.1 core asked for its own layout, set 0 carrying coefficients: the sets are folded in
    // (0x40000) unless the asset's channels are not mapped to speakers.
    for (bool unmapped : {false, true}) {
        EngineBench b(9, 2, 5);
        ASSERT_TRUE(b.f.SetDownMixConfig({9, true, 2, 0.0f, false, false}));
        b.f.SetDecodeMode(DECMODE_DOWNMIX, true);
        b.f.m_bAssetChannelsUnmapped = unmapped;
        XXChFields xx;
        xx.sets = {Set(5, 2, 0x180)};
        xx.sets[0].dmix = true;
        xx.sets[0].target[0] = 8;
        xx.sets[0].coefCode[0][3] = 0x40 | 40;
        xx.sets[0].target[1] = 16;
        xx.sets[0].coefCode[1][4] = 0x40 | 40;
        HeaderFields h = FivePointOneHeader(12, 9, 31);
        h.pchs = 6;
        ASSERT_EQ(b.Parse(xx, h), 0);
        EXPECT_EQ(b.f.GetDecodeMode(DECMODE_XXCH_SETS_MANAGED), !unmapped);
        EXPECT_EQ(b.f.m_XXCh.m_nNumChSetsDecoded, 1);
        EXPECT_EQ(b.f.m_XXCh.m_ChSet[0].m_bSkip, false);
    }
}

TEST(CoreXXCh, AWrongSetDSYNCIsReportedAndDropsTheExtension) {
    ExtChFixture x = MakeExtChFixture(2, 17);
    XXChFields xx;
    xx.sets = {Set(5, 2, 0x180)};
    // The set's data of the second subframe ends with 0x1234 where 0xFFFF belongs; the core's
    // own DSYNC stays right.
    std::vector<SubframeFields> damaged = x.subs;
    damaged[1].dsync = 0x1234;
    HeaderFields h = x.core;
    h.extAudio = 1;
    h.extAudioId = 6;
    std::vector<uint32_t> a = BuildFrameEndingWith(h, x.subs, XXChBytes(x.core, xx, damaged));
    std::vector<uint32_t> plain = BuildFrame(x.core, x.subs);
    CFrame f, fp;
    ASSERT_EQ(DecodeWhole(fp, plain), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecodeWhole(f, a, true), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const int ss = x.core.aspf == 1 ? 0 : x.subs[1].ssc;
    const std::string text =
        "Wrong DSYNC 1234 detected at end of subframe 1 subsubframe " + std::to_string(ss) + "\n";
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_EQ(f.m_nXXChStatus, 5);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(f.m_OutputPCM[c], fp.m_OutputPCM[c]) << c;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.HandleStreamVerifyError(4));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error found in XXCH extension for frame 4.\n");
}

TEST(CoreXXCh, ADownMixToTheCoreLayoutFoldsTheSetInWithRamps) {
    // A four-channel core with LFE (L R Ls Rs) asked for its own layout: the decoder mixes the
    // set into its targets and scales the primary channels, over two frames.
    EngineBench b(8, 2, 4);
    ASSERT_TRUE(b.f.SetDownMixConfig({8, true, 2, 0.0f, false, false}));
    const int n = 384; // k = 9
    b.f.m_nPCMSamples = n;
    struct FrameCodes {
        int es;
        uint32_t t0, t1;
        int c0[32], c1[32];
    };
    FrameCodes frames[2] = {};
    frames[0].es = 57;
    frames[0].t0 = 8 | 2;
    frames[0].c0[3] = 0x40 | 57;
    frames[0].c0[1] = 45;
    frames[0].t1 = 16;
    frames[0].c1[4] = 0x40 | 50;
    frames[1].es = 53;
    frames[1].t0 = 8;
    frames[1].c0[3] = 0x40 | 40;
    frames[1].t1 = 16 | 4;
    frames[1].c1[4] = 0x40 | 55;
    frames[1].c1[2] = 0x40 | 30;
    Lcg g{99};
    int64_t prevCoef[2][32] = {};
    int64_t prevScale = 0;
    for (int fr = 0; fr < 2; ++fr) {
        XXChFields xx;
        xx.coreMask = 0x3E;
        XXChSetFields s = Set(4, 2, 0x180);
        s.dmix = true;
        s.esCode = frames[fr].es;
        s.target[0] = frames[fr].t0;
        s.target[1] = frames[fr].t1;
        for (int bit = 0; bit < 11; ++bit) {
            s.coefCode[0][bit] = frames[fr].c0[bit];
            s.coefCode[1][bit] = frames[fr].c1[bit];
        }
        xx.sets = {s};
        ASSERT_EQ(b.Parse(xx), 0);
        EXPECT_TRUE(b.f.GetDecodeMode(DECMODE_XXCH_SETS_MANAGED));
        std::vector<int64_t> pcm[7];
        for (int c = 0; c < 6; ++c)
            for (int i = 0; i < n; ++i) {
                b.f.m_PrmCh[c].m_nPCM[i] = g.Next(-3000000, 3000000);
                pcm[c].push_back(b.f.m_PrmCh[c].m_nPCM[i]);
            }
        for (int i = 0; i < n; ++i) {
            b.f.m_LFECh.m_nOutput[i] = g.Next(-3000000, 3000000);
            pcm[6].push_back(b.f.m_LFECh.m_nOutput[i]);
        }
        // Targets by slot of the L R Ls Rs core: 2 -> 0, 4 -> 1, 8 -> 2, 16 -> 3.
        const int slotOf[5] = {-1, 0, 1, 2, 3};
        int64_t coef[2][32] = {};
        const uint32_t targets[2] = {frames[fr].t0, frames[fr].t1};
        const int* codes[2] = {frames[fr].c0, frames[fr].c1};
        for (int c = 0; c < 2; ++c)
            for (int bit = 1; bit <= 4; ++bit) {
                if (((targets[c] >> bit) & 1u) == 0) continue;
                coef[c][bit] = OwnCoef(codes[c][bit], frames[fr].es);
                const int64_t g0 = fr == 0 ? coef[c][bit] : prevCoef[c][bit];
                for (int i = 0; i < n; ++i)
                    pcm[slotOf[bit]][size_t(i)] +=
                        (OwnRamp(g0, coef[c][bit], i, n) * pcm[4 + c][size_t(i)] + 0x4000) >> 15;
            }
        const int64_t scale = CKTLSubStrmHdr::nDmixCoeffTable[4 * frames[fr].es - 4];
        const int64_t s0 = fr == 0 ? scale : prevScale;
        for (int c : {0, 1, 2, 3, 6})
            for (int i = 0; i < n; ++i)
                pcm[c][size_t(i)] = Sat24((OwnRamp(s0, scale, i, n) * pcm[c][size_t(i)] + 0x4000) >> 15);
        b.f.m_XXCh.ControlDownMix();
        for (int c = 0; c < 6; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(b.f.m_PrmCh[c].m_nPCM[i], pcm[c][size_t(i)]) << fr << " " << c << " " << i;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(b.f.m_LFECh.m_nOutput[i], pcm[6][size_t(i)]) << fr << " LFE " << i;
        std::copy(&coef[0][0], &coef[0][0] + 64, &prevCoef[0][0]);
        prevScale = scale;
        // The folded channels carry no label.
        b.f.m_nOutputChMask[4] = b.f.m_nOutputChMask[5] = 99;
        b.f.m_XXCh.SetChMaskForDecodedAudioBuffer(4);
        EXPECT_EQ(b.f.m_nOutputChMask[4], 0u);
        EXPECT_EQ(b.f.m_nOutputChMask[5], 0u);
    }
    // Without the request the set stays apart.
    EngineBench plain(8, 2, 4);
    XXChFields xx;
    xx.coreMask = 0x3E;
    XXChSetFields s = Set(4, 2, 0x180);
    s.dmix = true;
    s.target[0] = 8;
    s.coefCode[0][3] = 0x40 | 40;
    xx.sets = {s};
    ASSERT_EQ(plain.Parse(xx), 0);
    EXPECT_FALSE(plain.f.GetDecodeMode(DECMODE_XXCH_SETS_MANAGED));
    plain.f.m_XXCh.SetChMaskForDecodedAudioBuffer(4);
    EXPECT_EQ(plain.f.m_nOutputChMask[4], 128u);
    EXPECT_EQ(plain.f.m_nOutputChMask[5], 256u);
}

TEST(CoreXXCh, AnEmbeddedDownMixIsUndoneAndItsFirstFrameAfterResetIsSilent) {
    EngineBench b(9, 2, 5);
    const int n = 300; // k = 9
    b.f.m_nPCMSamples = n;
    b.f.m_XXCh.Reset();
    const int codes[3][2] = {{0x40 | 50, 0x40 | 44}, {0x40 | 56, 30}, {0x40 | 52, 0x40 | 60}};
    const int es[3] = {61, 61, 57};
    Lcg g{4};
    for (int fr = 0; fr < 3; ++fr) {
        XXChFields xx;
        XXChSetFields s = Set(5, 2, 0x180);
        s.dmix = true;
        s.embedded = true;
        s.esCode = es[fr];
        s.target[0] = 8;
        s.coefCode[0][3] = codes[fr][0];
        s.target[1] = 16;
        s.coefCode[1][4] = codes[fr][1];
        xx.sets = {s};
        ASSERT_EQ(b.Parse(xx), 0);
        std::vector<int32_t> source[8]; // the channels the test mixes from (LFE at 7)
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < n; ++i)
                source[c].push_back(g.Next(-2000000, 2000000));
        // The test's embedding: the set mixed into Ls and Rs with ramps from the previous
        // frame's coefficients; with a scale of unity nothing else changes.
        std::vector<int64_t> mixed[8];
        for (int c = 0; c < 8; ++c)
            mixed[c].assign(source[c].begin(), source[c].end());
        if (fr == 1) {
            for (int c = 0; c < 2; ++c) {
                const int64_t g0 = OwnCoef(codes[0][c], es[0]);
                const int64_t g1 = OwnCoef(codes[1][c], es[1]);
                for (int i = 0; i < n; ++i)
                    mixed[3 + c][size_t(i)] +=
                        (OwnRamp(g0, g1, i, n) * source[5 + c][size_t(i)] + 0x4000) >> 15;
            }
        }
        for (int c = 0; c < 7; ++c)
            for (int i = 0; i < n; ++i)
                b.f.m_PrmCh[c].m_nPCM[i] = int(mixed[c][size_t(i)]);
        for (int i = 0; i < n; ++i)
            b.f.m_LFECh.m_nOutput[i] = int(mixed[7][size_t(i)]);
        b.f.m_XXCh.ControlDownMix();
        if (fr == 0) {
            // No previous coefficients: the set is silent, the primaries untouched.
            for (int c = 5; c < 7; ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(b.f.m_PrmCh[c].m_nPCM[i], 0);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(b.f.m_PrmCh[3].m_nPCM[i], source[3][size_t(i)]);
        } else if (fr == 1) {
            for (int c = 0; c < 7; ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(b.f.m_PrmCh[c].m_nPCM[i], source[c][size_t(i)]) << c << " " << i;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(b.f.m_LFECh.m_nOutput[i], source[7][size_t(i)]);
        } else {
            // A scale other than unity: the primaries and the LFE first take the inverse ramp
            // from the previous frame's inverse (unity) to this one's, then lose the mix.
            const int64_t inv = CKTLSubStrmHdr::nInvDmixCoeffTable[4 * 57 - 44];
            for (int c = 0; c < 5; ++c)
                for (int i = 0; i < n; ++i) {
                    int64_t v = (OwnRamp(65536, inv, i, n) * source[c][size_t(i)] + 0x8000) >> 16;
                    if (c >= 3) {
                        const int k = c - 3;
                        v -= (OwnRamp(OwnCoef(codes[1][k], es[1]), OwnCoef(codes[2][k], es[2]), i, n) *
                                  source[5 + k][size_t(i)] +
                              0x4000) >>
                             15;
                    }
                    ASSERT_EQ(b.f.m_PrmCh[c].m_nPCM[i], v) << c << " " << i;
                }
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(b.f.m_LFECh.m_nOutput[i],
                          (OwnRamp(65536, inv, i, n) * source[7][size_t(i)] + 0x8000) >> 16);
        }
    }
}

TEST(CoreXXCh, ChannelsAndTheESMatrixByMask) {
    EngineBench b(9, 2, 5);
    XXChFields xx;
    XXChSetFields s = Set(5, 2, 0x180);
    s.dmix = true;
    s.esCode = 57;
    s.target[0] = 8;
    s.coefCode[0][3] = 0x40 | 50;
    s.target[1] = 16 | 1;
    s.coefCode[1][4] = 0x40 | 48;
    s.coefCode[1][0] = 20;
    xx.sets = {s};
    ASSERT_EQ(b.Parse(xx), 0);
    struct Case {
        unsigned mask;
        int slot;
    };
    for (const Case k : {Case{1, 0}, Case{2, 1}, Case{8, 3}, Case{16 | 8, 3}, Case{32, -1}, Case{128, 5},
                         Case{256, 6}, Case{512, -1}})
        EXPECT_EQ(b.f.GetPrmChIndexByChMask(k.mask), k.slot) << k.mask;
    unsigned index = 0, set = 0, position = 0;
    ASSERT_TRUE(b.f.m_XXCh.GetChByChMask(256, index, set, position));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(position, 1u);
    unsigned m[9][9] = {};
    ASSERT_TRUE(b.f.GetESDownMixMatrix(m));
    EXPECT_EQ(m[0][2], 128u);
    EXPECT_EQ(m[0][3], 256u);
    const unsigned rows[6] = {1, 2, 4, 8, 16, 32};
    for (int r = 1; r <= 6; ++r) {
        EXPECT_EQ(m[r][0], rows[r - 1]);
        EXPECT_EQ(m[r][1], CKTLSubStrmHdr::nDmixCoeffTable[224]);
    }
    EXPECT_EQ(int32_t(m[4][2]), OwnCoef(0x40 | 50, 57));
    EXPECT_EQ(int32_t(m[5][3]), OwnCoef(0x40 | 48, 57));
    EXPECT_EQ(int32_t(m[1][3]), OwnCoef(20, 57));
    EXPECT_EQ(m[4][3] + m[5][2] + m[1][2], 0u);
    EXPECT_EQ(b.f.GetESPrimaryScale(), CKTLSubStrmHdr::nDmixCoeffTable[224]);
    EXPECT_TRUE(b.f.GetEmbeddedSixChDmixCoeffFlag());
    EXPECT_FALSE(b.f.m_XXCh.GetEmbeddedSixChDmixFlag());
}

TEST(CoreXXCh, TheExtensionSubstreamComponentDecodesAsTheCoreFramesXXCh) {
    ExtChFixture x = MakeExtChFixture(2, 33);
    XXChFields xx;
    xx.sets = {Set(5, 2, 0x600)};
    std::vector<uint32_t> inFrame = FrameWithXXCh(x, xx);
    CFrame fa;
    ASSERT_EQ(DecodeWhole(fa, inFrame), 0);
    ASSERT_EQ(fa.m_nOutputChannels, 7);
    std::vector<uint32_t> core = BuildFrame(x.core, x.subs);
    for (bool damaged : {false, true}) {
        XXChFields c = xx;
        c.badCrc = damaged;
        std::vector<uint32_t> component = WordsOfBytesWithGuard(XXChBytes(x.core, c, x.subs));
        CFrame f;
        EXPECT_FALSE(f.SetExtSubStreamComponent(KTL_STREAM_XCH, component.data(), 4));
        ASSERT_TRUE(f.SetExtSubStreamComponent(KTL_STREAM_XXCH, component.data(), int(component.size()) - 1));
        testing::internal::CaptureStdout();
        ASSERT_EQ(DecodeWhole(f, core), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.m_bXXChPresent, !damaged);
        EXPECT_EQ(f.m_bExtMissing, damaged);
        ASSERT_EQ(f.m_nOutputChannels, damaged ? 5 : 7);
        for (int c2 = 0; c2 < f.m_nOutputChannels; ++c2)
            EXPECT_EQ(f.m_OutputPCM[c2], fa.m_OutputPCM[c2]) << c2;
        if (!damaged) {
            EXPECT_EQ(f.m_nOutputChMask[5], 512u);
            EXPECT_EQ(f.m_nOutputChMask[6], 1024u);
        }
    }
}

TEST(CoreXXCh, AnXXChSyncWordEndsEveryExtensionSearch) {
    ExtChFixture x = MakeExtChFixture(1, 3);
    XXChFields xx;
    xx.sets = {Set(5, 1, 0x80)};
    const std::vector<uint8_t> xxch = XXChBytes(x.core, xx, x.subs);
    // An X96 chunk (sync, 12-bit size reaching the frame's end) before the XXCH data.
    for (bool good : {true, false}) {
        XXChFields c = xx;
        c.badCrc = !good;
        std::vector<uint8_t> tail = XXChBytes(x.core, c, x.subs);
        while (tail.size() % 4 != 0)
            tail.push_back(0);
        const uint32_t x96Size = uint32_t(tail.size()) + 100;
        std::vector<uint8_t> chunk = {
            0x1D, 0x95, 0xF2, 0x62, uint8_t((x96Size - 1) >> 4), uint8_t(((x96Size - 1) & 0xF) << 4)};
        chunk.resize(100, 0);
        chunk.insert(chunk.end(), tail.begin(), tail.end());
        std::vector<uint32_t> words = BuildFrameEndingWith(x.core, x.subs, chunk);
        CFrame f;
        f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        ASSERT_EQ(f.UnpackHeader(), 0);
        int found = -1;
        testing::internal::CaptureStdout();
        const int size = f.m_FrameBuffer.SearchXGenericSync(&f, 0x1D95F262u, f.m_Hdr.nFrameBytes, found);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(found, good ? 1 : 0);
        EXPECT_EQ(size, good ? int(xxch.size()) : 0);
    }
    // A frame of one word finds nothing.
    std::vector<uint32_t> one = {CKTLDecXXChEngine::kSync, 0};
    CFrame f;
    f.m_FrameBuffer.SetFrameWords(one.data(), 1);
    int found = -1;
    EXPECT_EQ(f.m_FrameBuffer.SearchXGenericSync(&f, CKTLDecXXChEngine::kSync, 4, found), 0);
    EXPECT_EQ(found, 0);
}
