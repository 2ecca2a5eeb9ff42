// Lossless channel layout: sound-field configurations, AMODE, channel-count management,
// embedded down-mix look-up and the output-buffer check, on frames of the test writer and on
// configurations set up by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/AssetHeader.h"
#include "testsupport/LLFrameWriter.h"

namespace {

std::vector<int32_t> Tone(size_t n, double f) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int32_t(std::lround(1e5 * std::sin(f * double(i))));
    return v;
}

llw::Set MakeSet(unsigned mask, unsigned channels, size_t n = 64, unsigned rate = 48000) {
    std::vector<std::vector<int32_t>> pcm;
    for (unsigned c = 0; c < channels; ++c)
        pcm.push_back(Tone(n, 0.01 * (c + 1)));
    return llw::MakeSet(rate, 24, mask, std::move(pcm), 1);
}

struct Engine {
    CKTLAssetHeader asset;
    CDecLossLessEngine e;
    explicit Engine(bool one2one = true) {
        asset.bOne2OneMapChannels2Speakers = one2one;
        e.m_pAssetHdr = &asset;
        e.Init(false);
    }
    bool Header(const llw::Frame& f) {
        bytes = llw::Write(f);
        words = llw::Words(bytes);
        e.SetNumFrmLossLessBytes(int(bytes.size()));
        unsigned pos = 0;
        return e.UnpackLLHeader(words.data(), pos, false);
    }
    llw::Bytes bytes;
    std::vector<int> words;
};

TEST(LosslessLayout, AmodeOfTheDecodedChannels) {
    struct Case {
        std::vector<std::pair<unsigned, unsigned>> sets; // channel mask, channels
        int amode;
    };
    const Case cases[] = {
        {{{0x07, 3}, {0x18, 2}, {0x20, 1}}, 9}, // C L R + Ls Rs + LFE
        {{{0x06, 2}}, 2},                       // L R
        {{{0x01, 1}}, 0},                       // C only
        {{{0x07, 3}}, 5},                       // C L R
        {{{0x06, 2}, {0x18, 2}}, 8},            // L R Ls Rs
    };
    for (const Case& c : cases) {
        llw::Frame f;
        for (auto [mask, n] : c.sets)
            f.sets.push_back(MakeSet(mask, n));
        Engine en;
        ASSERT_TRUE(en.Header(f));
        int last = -1;
        EXPECT_EQ(en.e.DeriveLLAMODE(last, false), c.amode);
        EXPECT_EQ(last, int(c.sets.size()) - (c.sets.back().first == 0x20 ? 2 : 1));
    }
    // LFE lookup: the channel of bit 32 and its set.
    llw::Frame f;
    f.sets = {MakeSet(0x07, 3), MakeSet(0x38, 3)};
    Engine en;
    ASSERT_TRUE(en.Header(f));
    int ch = -1, set = -1;
    ASSERT_TRUE(en.e.GetLLChannelIndex(0x20, ch, set));
    EXPECT_EQ(ch, 5);
    EXPECT_EQ(set, 1);
    unsigned mask = 0;
    ASSERT_TRUE(en.e.GetChMaskForLLCh(4, mask));
    EXPECT_EQ(mask, 0x10u);
}

TEST(LosslessLayout, SoundFieldSetsParseAndChooseTheirSpeakers) {
    // A 2-channel set not mapped one to one with two speaker-out configurations; the engine is
    // asked for C L R (0x7). Representation type 1 outputs the chosen speakers; type 2 counts
    // as Lt Rt.
    llw::Frame f;
    f.oneToOne = false;
    auto s = MakeSet(0, 2);
    s.coeffWidth = 10;
    s.soundFields = {{0x3, 0x06, 2, {512, 3, 7, 1000}}, {0x1, 0x07, 3, {1, 2, 1023}}};
    f.sets = {s};
    struct Case {
        unsigned type;
        unsigned outputs;
        int amode;
    };
    for (const Case& c : {Case{1, 3, 5}, Case{2, 2, 4}}) {
        Engine en(false);
        en.asset.nuRepresentationType = uint8_t(c.type);
        en.e.m_nuSpkrOutChMask = 0x07;
        en.e.m_nSelectedSndFldCfg = 0;
        ASSERT_TRUE(en.Header(f)) << c.type;
        CKTLLLChSetDecoder& d = *en.e.GetChSetDecByIndex(0);
        ASSERT_EQ(d.m_SndFieldCfgs.size(), 2u);
        EXPECT_EQ(d.m_SndFieldCfgs[0].pCh2SpkrCoeffs, (std::vector<int32_t>{512, 3, 7, 1000}));
        EXPECT_EQ(d.m_SndFieldCfgs[1].pCh2SpkrCoeffs, (std::vector<int32_t>{1, 0, 2, 0, 1023, 0}));
        EXPECT_EQ(d.m_nSelectedSndFieldCfg, c.type == 1 ? 1u : 0u);
        EXPECT_EQ(en.e.GetTotalNumChannels(true, -1), c.outputs);
        int last = 0;
        EXPECT_EQ(en.e.DeriveLLAMODE(last, false), c.amode);
        // The coded channels still decode.
        ASSERT_TRUE(en.e.DecodeFrame(en.words.data()));
        EXPECT_EQ(std::vector<int32_t>(en.e.m_pnMsbCh[0][1], en.e.m_pnMsbCh[0][1] + 64), s.pcm[1]);
        if (c.type == 1) {
            // Speaker 2 of configuration 1 takes coefficient 1023 (-1 at width 10) of channel 0:
            // out = (2^5 + (-1 << 4) * x) >> 6.
            int* chans[2] = {en.e.m_pnMsbCh[0][0], en.e.m_pnMsbCh[0][1]};
            int out[4] = {};
            en.e.ConvertLLCh2Speaker(chans, 2, 4, 4, out);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(out[k], int((32 - 16 * int64_t(s.pcm[0][size_t(k)])) >> 6)) << k;
        }
        // Width 10: 1000 > 512 reads as 1000 - 1024.
        d.m_nSelectedSndFieldCfg = 0;
        d.m_bSndFieldCoeffsReady = false;
        ASSERT_TRUE(d.InitSndFieldCoeff());
        EXPECT_EQ(d.m_SndFieldCoeffs, (std::vector<int32_t>{512, 3, 7, -24}));
    }
}

TEST(LosslessLayout, SetMaxChannelsDecoded) {
    llw::Frame f;
    f.sets = {MakeSet(0x06, 2), MakeSet(0x19, 3)};
    Engine en;
    ASSERT_TRUE(en.Header(f));
    EXPECT_EQ(en.e.m_nNumChSetsDecoded, 2u);
    ASSERT_TRUE(en.e.SetMaxChannelsDecoded(2));
    EXPECT_EQ(en.e.m_nNumChSetsDecoded, 1u);
    EXPECT_EQ(en.e.m_nLastDecodedChSet, 0u);
    EXPECT_EQ(en.e.m_nNumChSetsNotDecoded, 1u);
    EXPECT_EQ(en.e.GetTotalNumChannels(true, -1), 2u);
    EXPECT_EQ(en.e.GetSampleRate(2), 0u); // beyond the decoded sets
    EXPECT_FALSE(en.e.SetMaxChannelsDecoded(1));
    ASSERT_TRUE(en.e.SetMaxChannelsDecoded(8));
    EXPECT_EQ(en.e.m_nNumChSetsDecoded, 2u);
    EXPECT_EQ(en.e.GetLLChIndexFromChSet(en.e.GetChSetDecByIndex(1), 2, false), 4);
}

TEST(LosslessLayout, ReplacementSetsAreParsedButOnlyTheActiveOneDecoded) {
    // Set 0: L R; sets 1 and 2 form replacement group 1 (C and LFE alternatives), set 2 active.
    llw::Frame f;
    auto a = MakeSet(0x06, 2), b = MakeSet(0x01, 1), c = MakeSet(0x01, 1);
    b.pcm[0] = Tone(64, 0.3);
    b.replGroup = c.replGroup = 1;
    c.replActive = true;
    f.sets = {a, b, c};
    struct Case {
        int desired;
        bool ok;
        const llw::Set* decoded; // the group's set that lands on lossless channel 2
    };
    for (const Case& k : {Case{-1, true, &f.sets[2]}, Case{1, true, &f.sets[1]}, Case{0, false, nullptr},
                          Case{7, false, nullptr}}) {
        Engine en;
        ASSERT_TRUE(en.e.SetDesiredActiveReplacementChSetIndex(1, k.desired));
        testing::internal::CaptureStdout();
        const bool ok = en.Header(f) && en.e.DecodeFrame(en.words.data());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, k.ok) << k.desired;
        if (!ok) continue;
        EXPECT_EQ(en.e.GetNumDecodableChSet(), 2u);
        EXPECT_EQ(en.e.GetTotalNumChannels(true, -1), 3u);
        EXPECT_EQ(std::vector<int32_t>(en.e.m_pnMsbCh[0][2], en.e.m_pnMsbCh[0][2] + 64), k.decoded->pcm[0]);
    }
    CDecLossLessEngine e;
    EXPECT_FALSE(e.SetDesiredActiveReplacementChSetIndex(4, 0));
    EXPECT_FALSE(e.SetDesiredActiveReplacementChSetIndex(1, 16));
}

TEST(LosslessLayout, EmbeddedDownMixCodesAreReadForEveryRow) {
    // Set 0: C L R (primary, hierarchical); set 1: Ls Rs with a down-mix embedded into the three
    // channels before it: 3 rows of (1 scale + 2 coefficients) codes.
    llw::Frame f;
    auto a = MakeSet(0x07, 3), b = MakeSet(0x18, 2);
    b.primary = false;
    b.dmixEmbedded = true;
    b.dmixCodes = {0x100 + 241, 0x100 + 200, 0, 0x100 + 241, 0, 0x100 + 200, 0x100 + 241, 200, 0x100 + 190};
    f.sets = {a, b};
    Engine en;
    ASSERT_TRUE(en.Header(f));
    CKTLLLChSetDecoder& d = *en.e.GetChSetDecByIndex(1);
    EXPECT_EQ(d.m_nDmixRows, 3u);
    EXPECT_EQ(d.m_DmixCodes, b.dmixCodes);
    ASSERT_TRUE(d.LookUpLLESDownMixCoefArray());
    int32_t expect = 0;
    ASSERT_TRUE(CKTLLLChSetDecoder::DecodeDmixCode(200, expect));
    EXPECT_EQ(d.GetDwnMixCoeffByIndex(7), expect); // scale 1.0: coefficient unchanged
    // The samples of both sets still decode (the down-mix is undone by the asset engine).
    ASSERT_TRUE(en.e.DecodeFrame(en.words.data()));
    EXPECT_EQ(std::vector<int32_t>(en.e.m_pnMsbCh[0][4], en.e.m_pnMsbCh[0][4] + 64), b.pcm[1]);
}

// A core channel beneath residual channel ch is brought from the played level of the down-mix
// the next set embeds (row scale s) to the level the residual completes: x * inv(s) in Q16,
// rounded, (x * 92682 + 32768) >> 16 for a -3 dB row; 0 dB rows, channels coded as original
// and channels of the last set (no set embeds into them) are left alone.
TEST(LosslessLayout, InverseScaleLossyTakesTheRowScaleOutOfTheCore) {
    llw::Frame f;
    auto a = MakeSet(0x07, 3), b = MakeSet(0x18, 2);
    b.primary = false;
    b.dmixEmbedded = true;
    // Row 1 at level 217: table index 216, -3 dB, whose inverse is 92682.
    b.dmixCodes = {0x100 + 241, 0x100 + 200, 0, 0x100 + 217, 0, 0x100 + 200, 0x100 + 241, 200, 0x100 + 190};
    f.sets = {a, b};
    Engine en;
    ASSERT_TRUE(en.Header(f));
    ASSERT_TRUE(en.e.DecodeFrame(en.words.data()));
    en.e.GetChSetDecByIndex(0)->m_nResidualEncMask = 0; // C L R coded as residuals
    en.e.GetChSetDecByIndex(1)->m_nResidualEncMask = 0;
    const struct {
        int ch;
        std::vector<int> want;
    } cases[] = {{0, {1000, -1000, 7}}, {1, {1414, -1414, 10}}, {2, {1000, -1000, 7}}, {3, {1000, -1000, 7}}};
    for (const auto& k : cases) {
        std::vector<int> x = {1000, -1000, 7};
        ASSERT_TRUE(en.e.InverseScaleLossy(x.data(), k.ch, 3)) << k.ch;
        EXPECT_EQ(x, k.want) << k.ch;
    }
    // L coded as original audio: its core is not used, nor scaled.
    en.e.GetChSetDecByIndex(0)->m_nResidualEncMask = 0x2;
    std::vector<int> x = {1000, -1000, 7};
    ASSERT_TRUE(en.e.InverseScaleLossy(x.data(), 1, 3));
    EXPECT_EQ(x, (std::vector<int>{1000, -1000, 7}));
    EXPECT_FALSE(en.e.InverseScaleLossy(x.data(), 9, 3)); // no such channel
}

TEST(LosslessLayout, FirstChannelSetHeaderPeek) {
    llw::Frame f;
    auto a = MakeSet(0x06, 2, 64, 96000);
    a.bits = 20;
    f.sets = {a, MakeSet(0x01, 1, 64, 96000)};
    Engine en;
    ASSERT_TRUE(en.Header(f));
    unsigned rate = 0, storage = 0, resolution = 0, size = 0;
    ASSERT_TRUE(en.e.PeekFirstChSetHeader(en.words.data(), rate, storage, resolution));
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(storage, 20u);
    EXPECT_EQ(resolution, 20u);
    ASSERT_TRUE(en.e.PeekFirstChSetHeaderSize(en.words.data(), size));
    EXPECT_EQ(size,
              unsigned((en.bytes[en.e.m_nHeaderSize] << 2) | (en.bytes[en.e.m_nHeaderSize + 1] >> 6)) + 1);
    EXPECT_EQ(en.e.GetLastInverseLLChSet(), 1u);
    EXPECT_EQ(en.e.CalTotalLSBFSize(), 0u);
    CDecLossLessEngine fresh;
    EXPECT_FALSE(fresh.PeekFirstChSetHeaderSize(en.words.data(), size)); // no common header yet
}

TEST(LosslessLayout, OutputBufferCheck) {
    struct Case {
        unsigned rate;
        size_t samples;
        bool ok;
    };
    // t = segment size / (rate / bands) must not exceed 8 ms.
    const Case cases[] = {{96000, 512, true}, {48000, 256, true}, {48000, 512, false}, {192000, 512, true}};
    for (const Case& c : cases) {
        llw::Frame f;
        auto s = MakeSet(0x06, 2, c.samples, c.rate);
        s.pcm1 = s.pcm;
        f.sets = {s};
        Engine en;
        en.e.m_bCheckICBuffer = true;
        testing::internal::CaptureStdout();
        EXPECT_EQ(en.Header(f), c.ok) << c.rate << " " << c.samples;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Decoded XLL exceeds IC output buffer specification.\n"
                           "Lossless stream encoded w/ obsolete encoder\n") != std::string::npos,
                  !c.ok);
    }
}

TEST(LosslessLayout, EmbeddedDownMixRowScales) {
    // A non-primary set with one row over one channel: codes scale, coefficient.
    CDecLossLessEngine e;
    CKTLLLChSetDecoder& d = *e.m_pChSetDecoders[0];
    d.m_bPrimary = false;
    d.m_bDmixCoeffsEmbedded = true;
    d.m_nNumChannels = 1;
    d.m_nDmixRows = 1;
    d.m_DmixCodes = {0x100 + 40, 0x100 + 241};
    EXPECT_FALSE(d.LookUpLLESDownMixCoefArray());
    d.m_DmixCodes = {0x100 + 41, 0x100 + 241};
    ASSERT_TRUE(d.LookUpLLESDownMixCoefArray());
    EXPECT_EQ(d.GetScaleCoeffByChIndex(0), 328);
    EXPECT_EQ(d.GetInvDwnMixCoeffByChIndex(0), 6553600);
    // The coefficient is divided by the row scale: (32768 * 6553600 + 32768) >> 16.
    EXPECT_EQ(d.GetDwnMixCoeffByIndex(1), int32_t((int64_t(32768) * 6553600 + 32768) >> 16));
    // Inverse scale: unity leaves samples, 32768 (0.5 in Q16) halves them.
    int x[2] = {1000, -1000};
    CKTLLLChSetDecoder::LLES_InvScalePrmCh(x, 2, 65536, 65536);
    EXPECT_EQ(x[0], 1000);
    CKTLLLChSetDecoder::LLES_InvScalePrmCh(x, 2, 32768, 32768);
    EXPECT_EQ(x[0], 500);
    EXPECT_EQ(x[1], -500);
}

// ---- sound-field configurations ----

CKTLSndFieldCfg Cfg(unsigned speakers, int mask) {
    CKTLSndFieldCfg c;
    c.nNumSpeakers = speakers;
    c.bSpkrMaskMode = true;
    c.nSpkrChMask = mask;
    return c;
}

TEST(LosslessSoundField, RequestedSpeakerMaskChoosesItsConfiguration) {
    struct Case {
        int cfgMask;
        unsigned speakers;
        int lfe;
    };
    // Request 0x2F (C L R Ls and LFE): a 0x0F configuration matches once LFE is added (lfe 0);
    // a 0x2F configuration matches as it is (lfe 2).
    const Case cases[] = {{0x0F, 4, 0}, {0x2F, 5, 2}};
    for (const Case& c : cases) {
        CKTLAssetHeader a;
        a.bOne2OneMapChannels2Speakers = false;
        a.nuRepresentationType = 1;
        CDecLossLessEngine e;
        e.m_pAssetHdr = &a;
        e.m_nuSpkrOutChMask = 0x2F;
        CKTLLLChSetDecoder& d = *e.m_pChSetDecoders[0];
        d.m_nNumChannels = 4;
        d.m_SndFieldCfgs = {Cfg(2, 0x06), Cfg(c.speakers, c.cfgMask)};
        bool downMix = true;
        unsigned amode = 99;
        int lfe = -1;
        ASSERT_TRUE(d.SelectSoundFieldCfg(downMix, 0, amode, lfe));
        EXPECT_EQ(e.m_nSelectedSndFldCfg, 1);
        EXPECT_EQ(lfe, c.lfe);
        EXPECT_EQ(amode, 7u); // C L R S
        EXPECT_FALSE(downMix);
        EXPECT_EQ(d.GetNumChannels(true), c.speakers);
        EXPECT_EQ(d.GetNumChannels(false), 4u);
        EXPECT_EQ(d.GetChannelMask(), unsigned(c.cfgMask));
    }
}

TEST(LosslessSoundField, UnresolvableChoiceListsTheConfigurations) {
    CKTLAssetHeader a;
    a.bOne2OneMapChannels2Speakers = false;
    a.nuRepresentationType = 1;
    CDecLossLessEngine e;
    e.m_pAssetHdr = &a;
    CKTLLLChSetDecoder& d = *e.m_pChSetDecoders[0];
    d.m_nNumChannels = 2;
    CKTLSndFieldCfg p = Cfg(3, 0);
    p.bSpkrMaskMode = false; // positions: no AMODE, never chosen by the fallback
    p.pSpkrEntries.resize(3);
    d.m_SndFieldCfgs = {p, p};
    bool downMix = false;
    unsigned amode = 0;
    int lfe = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.SelectSoundFieldCfg(downMix, 0, amode, lfe));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Sound field has 2 speaker out configurations!\n"), std::string::npos);
    EXPECT_NE(out.find("ConfigIndex=1, has 3 speakers\n"), std::string::npos);
    EXPECT_NE(out.find("Please use --SpkrOut command option to designate speaker out configuration\n"),
              std::string::npos);
    EXPECT_NE(out.find("\tfor non channel mask based speaker out configuration.\n"), std::string::npos);
    // A designated index resolves it.
    e.m_nSelectedSndFldCfg = 1;
    EXPECT_TRUE(d.SelectSoundFieldCfg(downMix, 0, amode, lfe));
    EXPECT_EQ(d.m_nSelectedSndFieldCfg, 1u);
}

TEST(LosslessSoundField, MappingCoefficientsAreSigned) {
    CKTLAssetHeader a;
    a.bOne2OneMapChannels2Speakers = false;
    CDecLossLessEngine e;
    e.m_pAssetHdr = &a;
    CKTLLLChSetDecoder& d = *e.m_pChSetDecoders[0];
    d.m_nNumChannels = 2;
    d.m_nSndFieldCoeffWidth = 8;
    CKTLSndFieldCfg c = Cfg(1, 0x1);
    c.pCh2SpkrCoeffs = {200, 128};
    d.m_SndFieldCfgs = {c};
    ASSERT_TRUE(d.InitSndFieldCoeff());
    EXPECT_EQ(d.m_SndFieldCoeffs, (std::vector<int32_t>{-56, 128}));
}

} // namespace
