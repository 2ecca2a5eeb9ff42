// Stream-level control of a multi-asset stream: a down-mix requested of the stream decoder
// reaches every asset engine (the 5.1 primary leaves as stereo, then the stereo secondary is
// mixed into it from its mix metadata; expected values computed here from the default down-mix
// rows and the mixing formula), the stored initial and mixer-mode down-mixes, the core-only
// stream modes over every asset engine, and the audio presentation queries on hand-made headers
// with and without a designated backward-compatible core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/tests/EngineAsset.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

using Frame = std::vector<std::vector<int32_t>>; // [channel][sample]
using Pcm = std::vector<Frame>;                  // [frame]

constexpr unsigned kLen = 512;
constexpr unsigned kFrames = 3;
constexpr int kRate = 48000;

// Tones of a different pitch per channel, well below the limiters' knee (0.8 of full scale).
Pcm Tones(unsigned channels, double amplitude, double pitch, unsigned len = kLen) {
    Pcm pcm(kFrames, Frame(channels, std::vector<int32_t>(len)));
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            for (unsigned i = 0; i < len; ++i)
                pcm[f][c][i] =
                    int32_t(std::lround(amplitude * std::sin(pitch * (c + 1) * double(f * len + i) + c)));
    return pcm;
}

std::vector<Bytes> Encode(const Pcm& pcm, uint32_t chMask) {
    return EncodeLosslessFrames(pcm, chMask, kRate);
}

// Mix metadata of the stereo secondary for a stereo mix-out: main-audio scale codes of rows L
// and R; L feeds row L, R feeds rows L and R.
constexpr unsigned kScaleL = 49, kScaleR = 61, kCoeffLL = 61, kCoeffRL = 37, kCoeffRR = 49;

// One substream frame: substream `index` with one 24-bit lossless asset of `channels` channels
// (speaker activity mask spkr), active in presentation 0 together with the asset of every
// substream below it; the secondary (index 1) carries the mix metadata above.
Bytes SubStream(unsigned index, unsigned channels, unsigned spkr, const Bytes& xll, unsigned len = kLen) {
    CKTLSubStrmFrm f;
    f.nExtSSIndex = index;
    f.SetSubStrmFrmDuration(kRate, len);
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    f.SetActiveExSubStrmMask(0, (2u << index) - 1);
    for (unsigned s = 0; s <= index; ++s)
        f.SetActiveAssetMask(0, s, 1);
    const bool secondary = index == 1;
    if (secondary) {
        f.SetMixMetadataEnable(true);
        f.SetNumMixConfigurations(1);
        EXPECT_TRUE(f.SetMixOutChMaskByChMask(0, KTL_CH_L | KTL_CH_R));
    }
    CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    a->nuAssetIndex = uint8_t(index);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = kRate;
    a->nuTotalNumChs = channels;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = spkr;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    if (secondary) {
        a->bMixMetadataPresent = true;
        a->bEnblPerChMainAudioScale = true;
        a->nuPostMixGainAdjCode = 30; // unity
        EXPECT_TRUE(a->ReallocNumMainAudioScaleCode());
        EXPECT_TRUE(a->SetMainAudioScaleCode(0, 0, kScaleL));
        EXPECT_TRUE(a->SetMainAudioScaleCode(0, 1, kScaleR));
        EXPECT_TRUE(a->ReallocNumMixMapMask());
        EXPECT_TRUE(a->SetMixMapMask(0, 0, 0, 0x1));
        EXPECT_TRUE(a->SetMixMapMask(0, 0, 1, 0x3));
        EXPECT_TRUE(a->ReallocNumMixCoeffs(false));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 0, 0, kCoeffLL));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 1, 0, kCoeffRL));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 1, 1, kCoeffRR));
    }
    const Bytes out = PackSubStream(f, xll);
    EXPECT_FALSE(out.empty());
    return out;
}

// Q15 value of a coefficient code c: entry 4 (c - 1) of the -60..0 dB table.
int64_t Coeff(unsigned code) {
    const unsigned i = 4 * (code - 1);
    const double dB = i <= 60    ? -60.0 + 0.5 * i
                      : i <= 120 ? -30.0 + 0.25 * (i - 60)
                                 : -15.0 + 0.125 * (i - 120);
    return std::lround(32768.0 * std::pow(10.0, dB / 20.0));
}

int64_t Term(int64_t c, int64_t x) {
    return (c * x + 16384) >> 15;
}

// 5.1 (C L R Ls Rs LFE) to stereo with the LFE mixed in at gain 3.16 (floor(32768 x 3.16 + 0.5)
// = 103547, lowered by 5937457 / 2^23 to 73291) and level 0.5: rows
// [11597 16384 0 11597 0 36646] and [11597 0 16384 0 11597 36646].
Frame StereoDownMix(const Frame& x) {
    Frame out(2, std::vector<int32_t>(kLen));
    for (unsigned i = 0; i < kLen; ++i) {
        out[0][i] = int32_t(Term(11597, x[0][i]) + Term(16384, x[1][i]) + Term(11597, x[3][i]) +
                            Term(36646, x[5][i]));
        out[1][i] = int32_t(Term(11597, x[0][i]) + Term(16384, x[2][i]) + Term(11597, x[4][i]) +
                            Term(36646, x[5][i]));
    }
    return out;
}

// The secondary mixed into a stereo primary p: row L = scaleL x pL + cLL x sL + cRL x sR, row
// R = scaleR x pR + cRR x sR (Q15, one rounding), unity post-mix gain.
Frame Mixed(const Frame& p, const Frame& s) {
    Frame out(2, std::vector<int32_t>(kLen));
    for (unsigned i = 0; i < kLen; ++i) {
        out[0][i] = int32_t(
            (Coeff(kScaleL) * p[0][i] + Coeff(kCoeffLL) * s[0][i] + Coeff(kCoeffRL) * s[1][i] + 16384) >> 15);
        out[1][i] = int32_t((Coeff(kScaleR) * p[1][i] + Coeff(kCoeffRR) * s[1][i] + 16384) >> 15);
    }
    return out;
}

struct Stream {
    Pcm primary = Tones(6, 900000.0, 0.011); // C L R Ls Rs LFE
    Pcm secondary = Tones(2, 1100000.0, 0.017);
    // Frames of the primary alone (substream 0) or of both assets (substreams 0 and 1).
    Bytes Make(bool withSecondary) const {
        const std::vector<Bytes> a = Encode(primary, 0x3F), b = Encode(secondary, KTL_CH_L | KTL_CH_R);
        std::vector<Bytes> frames;
        for (unsigned f = 0; f < kFrames; ++f) {
            frames.push_back(SubStream(0, 6, 0x0F, a[f]));
            if (withSecondary) frames.push_back(SubStream(1, 2, 0x02, b[f]));
        }
        return Concat(frames);
    }
};

// The decoded buffers of the first active asset that carry each of `masks`, in that order.
Frame Output(const CKTLDecStream& s, const std::vector<uint32_t>& masks) {
    Frame out;
    const CKTLDecEngine* e = s.GetFirstActiveAsset();
    for (uint32_t m : masks) {
        out.emplace_back();
        if (e == nullptr) continue;
        for (const CBufferAudioCh& b : e->m_pLossyEngine->m_DecBuffer)
            if (b.GetChMaskEnabled() && b.nChMask == m)
                out.back().assign(b.pnSamples, b.pnSamples + b.nNumSamples);
    }
    return out;
}

const std::vector<uint32_t> kFiveOne = {KTL_CH_C, KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1};
const std::vector<uint32_t> kStereo = {KTL_CH_L, KTL_CH_R};

// Options of the decodes here: the LFE mixed into a down-mix ("-l1": gain 3.16).
CKTLDecConfig Options(bool multiple) {
    CKTLDecConfig c;
    EXPECT_TRUE(c.initDownMix("-l1"));
    c.bMultipleAssetDecode = multiple;
    return c;
}

// A stream of the primary (and the secondary) in a file, and a stream decoder for it.
struct OpenStream {
    Stream t;
    TempStream file;
    CKTLDecStream s;
    CKTLDecConfig config;
    OpenStream(bool withSecondary, const CKTLDecConfig& c) : file(t.Make(withSecondary), ".ktl"), config(c) {}
    bool Init() { return s.KTLDecodeInit(&config, file.path().c_str()); }
};

TEST(StreamControl, DownMixAtStreamLevelReachesEveryAssetBeforeTheMix) {
    OpenStream o(true, Options(true));
    CKTLDecStream& s = o.s;
    const Stream& t = o.t;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.SetPrimaryDownMixConfig("-d2"));
    EXPECT_EQ(s.Options().nDwnMixAMODE, 2);
    unsigned frames = 0;
    while (s.KTLDecodeFrame()) {
        ASSERT_LT(frames, kFrames);
        const Frame expected = Mixed(StereoDownMix(t.primary[frames]), t.secondary[frames]);
        EXPECT_EQ(Output(s, kStereo), expected) << frames;
        // The centre, the surrounds and the LFE are folded away.
        for (const auto& ch : Output(s, {KTL_CH_C, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1}))
            EXPECT_TRUE(ch.empty());
        ++frames;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(frames, kFrames) << out;
}

// The down-mix changed between frames takes effect at the next frame; removing it (a null
// string) brings the full layout back bit-exactly. The initial state (no down-mix) is stored at
// initialisation and restorable; the mixer-mode down-mix is set from its string.
TEST(StreamControl, DownMixStatesStoredAndRestored) {
    OpenStream o(false, Options(false));
    CKTLDecStream& s = o.s;
    const Stream& t = o.t;
    ASSERT_TRUE(o.Init());
    EXPECT_EQ(s.OrigInitDownMixSetting().nDwnMixAMODE, 9);
    EXPECT_TRUE(s.IsCurPrmDmixStateMatchOrigInitState());

    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(Output(s, kFiveOne), t.primary[0]);

    ASSERT_TRUE(s.SetPrimaryDownMixConfig("-d2"));
    EXPECT_FALSE(s.IsCurPrmDmixStateMatchOrigInitState());
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(Output(s, kStereo), StereoDownMix(t.primary[1]));

    s.ResetPrmDmixToOrigInitState();
    EXPECT_TRUE(s.IsCurPrmDmixStateMatchOrigInitState());
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(Output(s, kFiveOne), t.primary[2]);
    EXPECT_FALSE(s.KTLDecodeFrame());

    // Mixer mode: a string that does not parse is refused; "-d2/t" becomes the mixer's
    // down-mix, which every engine then takes.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.InitPrmDMixSettingForMixerMode("-d4/5"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid down-mix channel configuration"),
              std::string::npos);
    EXPECT_TRUE(s.InitPrmDMixSettingForMixerMode(nullptr));
    ASSERT_TRUE(s.InitPrmDMixSettingForMixerMode("-d2/t"));
    EXPECT_EQ(s.MixerModeDownMixSetting().nDwnMixAMODE, 4);
    EXPECT_TRUE(s.MixerModeDownMixSetting().bLtRtDwnMix);
    EXPECT_FALSE(s.IsCurPrmDmixStateMatchMixrDmixState());
    s.SetPrmDmixForMixerMode();
    EXPECT_TRUE(s.IsCurPrmDmixStateMatchMixrDmixState());
    EXPECT_FALSE(s.IsCurPrmDmixStateMatchOrigInitState());
    for (int n = 0; n <= CKTLDecStream::kNumExtSubStreamDecoders; ++n) {
        const CKTLDecEngine& e = *s.GetSubStreamDecoderByIndex(n)->GetAssetDecoderByIndex(0);
        EXPECT_EQ(e.nDwnMixAMODE, 4) << n;
        EXPECT_TRUE(e.bLtRtDwnMix) << n;
        EXPECT_TRUE(e.m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED)) << n;
    }
}

// A speaker-out mask given to the stream decoder becomes every engine's speaker-out channel
// mask and down-mix; an invalid one clears both.
TEST(StreamControl, SpeakerOutReachesEveryEngine) {
    CKTLDecStream s;
    ASSERT_TRUE(s.GetSubStreamDecoderByIndex(2)->ReallocNumAssetDecoders(2));
    struct Case {
        unsigned mask;
        uint32_t chMask;
        int amode;
    };
    // Speaker-out bits: 1 C, 2 the L R pair, 8 LFE.
    for (const Case& c : {Case{2, KTL_CH_L | KTL_CH_R, 2},
                          Case{0xB, KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LFE1, 5}, Case{0, 0, 9}}) {
        SCOPED_TRACE(c.mask);
        EXPECT_TRUE(s.ResetSpkrOutConfig(c.mask));
        for (int n = 0; n <= CKTLDecStream::kNumExtSubStreamDecoders; ++n) {
            const CKTLDecSubStream& d = *s.GetSubStreamDecoderByIndex(n);
            for (int i = 0; i <= d.NumFurtherAssetDecoders(); ++i) {
                EXPECT_EQ(d.GetAssetDecoderByIndex(i)->nSpkrOutChMask, c.chMask) << n << " " << i;
                EXPECT_EQ(d.GetAssetDecoderByIndex(i)->nDwnMixAMODE, c.amode) << n << " " << i;
            }
        }
    }
}

// Core-only stream modes over every asset engine of every substream decoder (further engines
// included), with their stream-mode bits and special decode modes.
TEST(StreamControl, SetStreamModeSetsAndClearsTheCoreOnlyBitsOnEveryAsset) {
    CKTLDecStream s;
    ASSERT_TRUE(s.GetSubStreamDecoderByIndex(0)->ReallocNumAssetDecoders(1));
    ASSERT_TRUE(s.GetSubStreamDecoderByIndex(3)->ReallocNumAssetDecoders(3));
    struct Case {
        unsigned mode;
        bool core, coreSubStream;
    };
    for (const Case& c : {Case{1, true, false}, Case{2, false, true}, Case{1, true, false},
                          Case{3, false, false}, Case{0, false, false}}) {
        SCOPED_TRACE(c.mode);
        s.SetStreamMode(c.mode);
        EXPECT_EQ(s.GetDecStreamMode(256), c.core);
        EXPECT_EQ(s.GetDecStreamMode(512), c.coreSubStream);
        EXPECT_EQ(s.Options().GetSpecialDecodeMode(2), c.core);
        EXPECT_EQ(s.Options().GetSpecialDecodeMode(4), c.coreSubStream);
        unsigned engines = 0;
        for (int n = 0; n <= CKTLDecStream::kNumExtSubStreamDecoders; ++n) {
            const CKTLDecSubStream& d = *s.GetSubStreamDecoderByIndex(n);
            for (int i = 0; i <= d.NumFurtherAssetDecoders(); ++i, ++engines) {
                const CDecLossyEngine& lossy = *d.GetAssetDecoderByIndex(i)->m_pLossyEngine;
                EXPECT_EQ(lossy.GetDecodeMode(0x200000), c.core) << n << " " << i;
                EXPECT_EQ(lossy.GetDecodeMode(0x400000), c.coreSubStream) << n << " " << i;
            }
        }
        EXPECT_EQ(engines, 2u + 1u + 1u + 4u);
    }
}

// Up-sampling acts only when it was requested at initialisation (special decode mode 512).
TEST(StreamControl, UpSampleRateOnlyWhenRequested) {
    for (bool requested : {false, true}) {
        SCOPED_TRACE(requested);
        CKTLDecStream s;
        CKTLDecConfig config;
        config.nuDecInputMode = 1; // frames from memory: no file needed
        if (requested) config.SetSpecialDecodeMode(512, true);
        ASSERT_TRUE(s.KTLDecodeInit(&config, nullptr));
        EXPECT_EQ(s.SetUpSampleRate(192000), requested);
        EXPECT_EQ(s.Options().nUpSampleRate, requested ? 192000 : 0);
        const CKTLDecEngine& e = *s.GetSubStreamDecoderByIndex(2)->GetAssetDecoderByIndex(0);
        EXPECT_EQ(e.nLBRUpSampleRate, requested ? 96000 : 0); // capped
        EXPECT_EQ(e.m_pLossyEngine->GetDecodeMode(0x200), requested);
        if (requested) {
            EXPECT_TRUE(s.SetUpSampleRate(44100));
            EXPECT_FALSE(e.m_pLossyEngine->GetDecodeMode(0x200));
        }
    }
}

TEST(StreamControl, ReplacementSetsReachEveryEngine) {
    CKTLDecStream s;
    int defaults[3] = {7, 7, 7};
    EXPECT_TRUE(s.GetDefaultActiveReplacementChSetIndex(defaults));
    EXPECT_EQ(defaults[0], -1);
    const int wanted[3] = {2, -1, 15};
    EXPECT_TRUE(s.SetDesiredActiveReplacementChSetIndex(wanted));
    int got[3] = {};
    EXPECT_TRUE(s.GetDesiredActiveReplacementChSetIndex(got));
    EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>(wanted, wanted + 3));
    int ext[3] = {};
    EXPECT_TRUE(
        s.GetSubStreamDecoderByIndex(3)->GetAssetDecoderByIndex(0)->GetDesiredActiveReplacementChSetIndex(
            ext));
    EXPECT_EQ(std::vector<int>(ext, ext + 3), std::vector<int>(wanted, wanted + 3));
}

} // namespace

namespace {

// One substream (ExtSSID 0, no core) with three assets active in presentation 0: asset 0 coded
// by components with a lossless part, asset 1 lossless without core, asset 2 low bit rate; the
// header designates a backward-compatible core of presentation 0 (ExtSSID ss, asset a) when
// ss >= 0; presentation 1 is empty. The asset bytes are filler: the queries read the headers,
// whatever the decode makes of the frame.
Bytes ThreeAssetStream(int ss, unsigned a) {
    std::vector<Bytes> frames;
    for (unsigned fr = 0; fr < 2; ++fr) {
        CKTLSubStrmFrm f;
        f.nExtSSIndex = 0;
        f.SetSubStrmFrmDuration(kRate, kLen);
        // Presentation 1 holds no asset.
        f.SetNumAudioPresentations(2);
        f.SetNumAssets(3, true);
        f.SetActiveExSubStrmMask(0, 0x1);
        f.SetActiveAssetMask(0, 0, 0x7);
        f.SetActiveExSubStrmMask(1, 0x1);
        f.SetActiveAssetMask(1, 0, 0);
        if (ss >= 0) {
            EXPECT_TRUE(f.SetBackwardCompatCoreIndex(0, unsigned(ss), a, true));
        }
        const unsigned modes[3] = {KTL_CODING_MODE_COMPONENTS, KTL_CODING_MODE_LOSSLESS, KTL_CODING_MODE_LBR};
        const unsigned comps[3] = {KTL_EXSUBSTREAM_XLL, KTL_EXSUBSTREAM_XLL, KTL_EXSUBSTREAM_LBR};
        for (unsigned i = 0; i < 3; ++i) {
            CKTLAssetHeader* h = f.GetAssetHdrByIndex(i);
            h->nuAssetIndex = uint8_t(i);
            h->nuBitResolution = 24;
            h->nuMaxSampleRate = kRate;
            h->nuTotalNumChs = 2;
            h->nuCodingMode = uint8_t(modes[i]);
            h->SetCompFsize(comps[i], 64);
        }
        // A frame without a core part must stand alone: the components asset carries its core.
        f.GetAssetHdrByIndex(0)->SetCompFsize(KTL_EXSUBSTREAM_CORE, 64);
        Bytes payload(4 * 64);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = Filler(unsigned(i), fr);
        frames.push_back(PackSubStream(f, payload));
        EXPECT_FALSE(frames.back().empty());
    }
    return Concat(frames);
}

TEST(StreamControl, PresentationQueriesLeaveOutTheDesignatedCore) {
    struct Case {
        const char* name;
        int ss;
        unsigned asset;
        unsigned count;
        bool anyXLL, coreLessXLL, coreLessLBR, designated;
    } cases[] = {
        // The first asset with a lossless part is coded with components: the core-less form ends.
        {"no designated core", -1, 0, 3, true, false, true, false},
        {"core is asset 0", 0, 0, 2, true, true, true, true},
        {"core is asset 1", 0, 1, 2, true, false, true, true},
        {"core is asset 2", 0, 2, 2, true, false, false, true},
        {"core of another ExtSSID", 1, 0, 3, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(ThreeAssetStream(c.ss, c.asset), ".ktl");
        CKTLDecStream s;
        CKTLDecConfig config = Options(true);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(s.KTLDecodeInit(&config, file.path().c_str()));
        s.KTLDecodeFrame(); // the components are refused, the bare LBR asset fails; the frame is read
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.AudioPresentationGetNumAssetsNotBcCoreInExtSS(0, 0), c.count);
        EXPECT_EQ(s.AudioPresentationGetNumAssetsNotBcCore(0), c.count);
        EXPECT_EQ(s.AudioPresentationHaveSubStrmTypeNotBcCoreInExtSS(0, 0, KTL_EXSUBSTREAM_XLL, false),
                  c.anyXLL);
        EXPECT_EQ(s.AudioPresentationHaveSubStreamTypeNotBcCore(0, KTL_EXSUBSTREAM_XLL, true), c.coreLessXLL);
        EXPECT_EQ(s.AudioPresentationHaveSubStreamTypeNotBcCore(0, KTL_EXSUBSTREAM_LBR, true), c.coreLessLBR);
        EXPECT_FALSE(s.AudioPresentationHaveSubStreamTypeNotBcCore(0, KTL_EXSUBSTREAM_X96, false));
        // Positions without a substream in this frame, and a presentation without assets.
        EXPECT_EQ(s.AudioPresentationGetNumAssetsNotBcCoreInExtSS(0, 1), 0u);
        EXPECT_FALSE(s.AudioPresentationHaveSubStrmTypeNotBcCoreInExtSS(0, 2, KTL_EXSUBSTREAM_XLL, false));
        EXPECT_EQ(s.AudioPresentationGetNumAssetsNotBcCore(1), 0u);
        unsigned ss = 9, asset = 9;
        EXPECT_EQ(s.IsBcCoreDesignated(s.GetSubStreamDecoderByIndex(0), 0, ss, asset), c.designated);
        if (c.designated) {
            EXPECT_EQ(ss, 0u);
            EXPECT_EQ(asset, c.asset);
        }
        EXPECT_FALSE(s.IsBcCoreDesignated(s.GetSubStreamDecoderByIndex(1), 0, ss, asset));
    }
}

// The extension error of a clean lossless stream is false; with the stream's extension
// substream lost it is true, unless the first asset decodes only its core (or only the core
// substream, which asks the asset itself). Without an active asset it is false.
TEST(StreamControl, ExtErrorFlag) {
    OpenStream o(false, Options(false));
    CKTLDecStream& s = o.s;
    EXPECT_FALSE(s.GetExtErrorFlag(false));
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_FALSE(s.GetExtErrorFlag(false));
    s.bExtSubStreamLost = true;
    EXPECT_TRUE(s.GetExtErrorFlag(false));
    CDecLossyEngine& lossy = *s.GetFirstActiveAsset()->m_pLossyEngine;
    lossy.SetDecodeMode(0x400000, true);
    EXPECT_FALSE(s.GetExtErrorFlag(false));
    lossy.SetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST, true);
    EXPECT_TRUE(s.GetExtErrorFlag(false)); // the asset's own answer: its lossless data is lost
    lossy.SetDecodeMode(0x200000, true);
    EXPECT_FALSE(s.GetExtErrorFlag(false));
    s.Flush(); // a flush forgets the lost extension substream
    EXPECT_FALSE(s.bExtSubStreamLost);
}

// Deactivation around a designated core: keeping ExtSSID 0 (the core-substream decoder's own)
// leaves it alone active; keeping another ExtSSID deactivates the core-substream decoder.
TEST(StreamControl, DeactivateNonBcCoreExtSS) {
    OpenStream o(true, Options(true));
    CKTLDecStream& s = o.s;
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.KTLDecodeFrame());
    ASSERT_TRUE(s.GetSubStreamDecoderByIndex(0)->bActive);
    ASSERT_TRUE(s.GetSubStreamDecoderByIndex(1)->bActive);
    s.DeactivateNonBcCoreExtSS(0);
    EXPECT_TRUE(s.GetSubStreamDecoderByIndex(0)->bActive);
    EXPECT_FALSE(s.GetSubStreamDecoderByIndex(1)->bActive);
    ASSERT_TRUE(s.KTLDecodeFrame());
    s.DeactivateNonBcCoreExtSS(1);
    EXPECT_FALSE(s.GetSubStreamDecoderByIndex(0)->bActive);
    EXPECT_TRUE(s.GetSubStreamDecoderByIndex(1)->bActive);
    EXPECT_EQ(s.GetFirstActiveSubStream(), s.GetSubStreamDecoderByIndex(1));
}

} // namespace

namespace {

// 512-sample sub-frames and mixing pieces asked for: the initialisation sets their stream modes;
// stream-verify mode clears both requests and decodes whole frames.
TEST(StreamControl, SubFrameDecodingSetsItsStreamModeOutsideVerification) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        CKTLDecStream s;
        CKTLDecConfig config;
        config.nuDecInputMode = 1;
        config.bStreamVerify = verify;
        config.SetSpecialDecodeMode(256, true);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(s.KTLDecodeInit(&config, nullptr));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.GetDecStreamMode(KTLDEC_SMODE_SUBFRAME_512), !verify);
        EXPECT_EQ(s.SubFrameModeOn(), !verify);
        CKTLDecStream m;
        config.SetSpecialDecodeMode(256, false);
        config.SetSpecialDecodeMode(0x4000, true);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(m.KTLDecodeInit(&config, nullptr));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m.GetDecStreamMode(KTLDEC_SMODE_MIX_ASSET_512), !verify);
        EXPECT_EQ(m.MixPieceModeOn(), !verify);
        EXPECT_FALSE(m.GetDecStreamMode(KTLDEC_SMODE_SUBFRAME_512));
    }
}

// Mixing in pieces: frames of 2048 samples at 48 kHz with a secondary mixed in leave as four
// pieces of 512 samples, the first when the frame is read and decoded, three more without a
// read; the pieces joined equal the mix of the whole frames, which is the secondary mixed into
// the stereo down-mix of the primary as computed here. One asset alone is not cut.
TEST(StreamControl, MixingPiecesJoinToTheWholeFrameMix) {
    constexpr unsigned kLong = 2048;
    const Pcm primary = Tones(6, 900000.0, 0.011, kLong), secondary = Tones(2, 1100000.0, 0.017, kLong);
    auto make = [&](bool withSecondary) {
        const std::vector<Bytes> a = EncodeLosslessFrames(primary, 0x3F, kRate),
                                 b = EncodeLosslessFrames(secondary, KTL_CH_L | KTL_CH_R, kRate);
        std::vector<Bytes> frames;
        for (unsigned f = 0; f < kFrames; ++f) {
            frames.push_back(SubStream(0, 6, 0x0F, a[f], kLong));
            if (withSecondary) frames.push_back(SubStream(1, 2, 0x02, b[f], kLong));
        }
        return Concat(frames);
    };
    // Every call's stereo output of a stream decoded to its end, and the frames read.
    auto decode = [&](const Bytes& stream, bool pieces, std::vector<Frame>& calls, unsigned& reads) {
        TempStream file(stream, ".ktl");
        CKTLDecConfig c = Options(true);
        ASSERT_TRUE(c.initDownMix("-d2"));
        if (pieces) c.SetSpecialDecodeMode(0x4000, true);
        CKTLDecStream s;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(s.KTLDecodeInit(&c, file.path().c_str()));
        while (s.KTLDecodeFrame())
            calls.push_back(Output(s, kStereo));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.GetMixerSamplesLeft(), 0) << out;
        reads = s.FramesDecoded();
    };
    auto joined = [](const std::vector<Frame>& calls) {
        Frame all(2);
        for (const Frame& f : calls)
            for (unsigned c = 0; c < 2; ++c)
                all[c].insert(all[c].end(), f[c].begin(), f[c].end());
        return all;
    };
    Frame expected(2);
    for (unsigned f = 0; f < kFrames; ++f) {
        const Frame p = primary[f], x = secondary[f];
        for (unsigned i = 0; i < kLong; ++i) {
            // The rows of StereoDownMix (the LFE at gain 3.16).
            const int64_t l =
                Term(11597, p[0][i]) + Term(16384, p[1][i]) + Term(11597, p[3][i]) + Term(36646, p[5][i]);
            const int64_t r =
                Term(11597, p[0][i]) + Term(16384, p[2][i]) + Term(11597, p[4][i]) + Term(36646, p[5][i]);
            expected[0].push_back(int32_t(
                (Coeff(kScaleL) * l + Coeff(kCoeffLL) * x[0][i] + Coeff(kCoeffRL) * x[1][i] + 16384) >> 15));
            expected[1].push_back(int32_t((Coeff(kScaleR) * r + Coeff(kCoeffRR) * x[1][i] + 16384) >> 15));
        }
    }
    std::vector<Frame> whole, pieces;
    unsigned wholeReads = 0, pieceReads = 0;
    ASSERT_NO_FATAL_FAILURE(decode(make(true), false, whole, wholeReads));
    ASSERT_NO_FATAL_FAILURE(decode(make(true), true, pieces, pieceReads));
    ASSERT_EQ(whole.size(), kFrames);
    EXPECT_EQ(wholeReads, kFrames);
    ASSERT_EQ(pieces.size(), kFrames * 4);
    EXPECT_EQ(pieceReads, kFrames); // one read per frame, three pieces without one
    for (const Frame& p : pieces)
        for (const std::vector<int32_t>& ch : p)
            ASSERT_EQ(ch.size(), 512u);
    EXPECT_EQ(joined(whole), expected);
    EXPECT_EQ(joined(pieces), expected);

    // The primary alone: nothing is mixed, so its frames leave whole.
    std::vector<Frame> alone;
    unsigned aloneReads = 0;
    ASSERT_NO_FATAL_FAILURE(decode(make(false), true, alone, aloneReads));
    ASSERT_EQ(alone.size(), kFrames);
    EXPECT_EQ(alone[0][0].size(), size_t(kLong));
}

// Stereo output of the decoded 5.1 primary: every buffer described by a channel mask at one
// rate and width. Mixed widths only when allowed, a decimated buffer never; with derivation the
// 5.1 layout pairs, and one without its right channel does not. Without an active asset: false.
TEST(StreamControl, AllowStereoOutput) {
    OpenStream o(true, Options(true));
    CKTLDecStream& s = o.s;
    EXPECT_FALSE(s.AllowStereoOuput(false, 0));
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_TRUE(s.AllowStereoOuput(false, 0));
    EXPECT_TRUE(s.AllowStereoOuput(true, 0));
    CBufferAudioCh* b = s.GetFirstActiveAsset()->m_pLossyEngine->m_DecBuffer;
    int rights = 0;
    for (int i = 0; i < 9; ++i) {
        if (!b[i].GetChMaskEnabled() || b[i].nChMask != 4) continue;
        ++rights;
        b[i].SetChTypeEnabled(KTL_CHTYPE_NONE);
        EXPECT_TRUE(s.AllowStereoOuput(false, 0));
        EXPECT_FALSE(s.AllowStereoOuput(true, 0));
        b[i].SetChMask(4);
    }
    EXPECT_EQ(rights, 1);
    b[3].nBitWidth = 16;
    EXPECT_FALSE(s.AllowStereoOuput(false, 0));
    EXPECT_TRUE(s.AllowStereoOuput(false, 1));
    b[3].nBitWidth = b[0].nBitWidth;
    b[8].nDecimation = 2;
    EXPECT_FALSE(s.AllowStereoOuput(false, 1));
}

// The scaling chain of mix preparation over four assets (the primary first, never scaled):
// asset 2 is scaled by asset 3, then asset 1 by asset 2 as scaled; an asset without valid
// mixing data is passed over and the one after it stands in. Products (a x b + 2^14) >> 15.
TEST(StreamControl, MixCoefficientChainScalesEachAssetByTheNextValidOne) {
    using enginetest::SetArray;
    auto make = [](CKTLDecEngine& e, std::vector<int32_t> scales) {
        e.bMixCoefValid = true;
        e.nMixOutChMask = KTL_CH_L | KTL_CH_R;
        e.nNumMixOutCh = 2;
        e.nNumMixCh = 1;
        e.nNumMixCoeff = 2;
        SetArray(e.nMainAudioScale, scales);
        SetArray(e.nMixMapMask, {0x3});
        SetArray(e.nMixCoeff, {32768, 32768});
    };
    auto scale = [](const CKTLDecEngine& e, int r) { return int32_t(e.nMainAudioScale.pData[r]); };
    for (bool middleValid : {true, false}) {
        SCOPED_TRACE(middleValid);
        CKTLDecEngine p, a1, a2, a3;
        make(p, {32768, 32768});
        make(a1, {32768, 32768});
        make(a2, {16384, 16384});
        make(a3, {16384, 32768});
        a2.bMixCoefValid = middleValid;
        CKTLDecStreamEngine::ScaleMixCoeffChain({&p, &a1, &a2, &a3});
        EXPECT_EQ(scale(p, 0), 32768);
        EXPECT_EQ(scale(p, 1), 32768);
        EXPECT_EQ(scale(a3, 0), 16384);
        if (middleValid) {
            // a2 x a3: 16384 x 16384 -> 8192, 16384 x 32768 -> 16384; coefficients 16384, 32768.
            EXPECT_EQ(scale(a2, 0), 8192);
            EXPECT_EQ(scale(a2, 1), 16384);
            EXPECT_EQ(a2.GetMixCoeffs(0, 0), 16384);
            EXPECT_EQ(a2.GetMixCoeffs(1, 0), 32768);
            // a1 x a2 as scaled.
            EXPECT_EQ(scale(a1, 0), 8192);
            EXPECT_EQ(scale(a1, 1), 16384);
            EXPECT_EQ(a1.GetMixCoeffs(0, 0), 8192);
            EXPECT_EQ(a1.GetMixCoeffs(1, 0), 16384);
        } else {
            EXPECT_EQ(scale(a2, 0), 16384); // untouched
            // a1 x a3.
            EXPECT_EQ(scale(a1, 0), 16384);
            EXPECT_EQ(scale(a1, 1), 32768);
            EXPECT_EQ(a1.GetMixCoeffs(0, 0), 16384);
            EXPECT_EQ(a1.GetMixCoeffs(1, 0), 32768);
        }
    }
}

// Mix preparation: one asset needs nothing; the secondary of two finds its coefficients for the
// stream's one mix-out configuration and both map their mix channels.
TEST(StreamControl, PrepMixActiveAssets) {
    for (bool both : {false, true}) {
        SCOPED_TRACE(both);
        OpenStream o(both, Options(both));
        CKTLDecStream& s = o.s;
        ASSERT_TRUE(o.Init());
        ASSERT_TRUE(s.KTLDecodeFrame());
        CKTLDecEngine* secondary = both ? s.GetSubStreamDecoderByIndex(1)->GetFirstActiveAsset() : nullptr;
        if (secondary != nullptr) { // forget what the frame's mix run looked up
            secondary->bMixCoefValid = false;
            secondary->nMixOutChMask = 0;
        }
        EXPECT_TRUE(s.PrepMixActiveAssets(0));
        if (both) {
            ASSERT_NE(secondary, nullptr);
            EXPECT_TRUE(secondary->bMixCoefValid);
            EXPECT_EQ(secondary->nMixOutChMask, uint32_t(KTL_CH_L | KTL_CH_R));
        }
    }
}

} // namespace

namespace {

// With a mixer's request (stream modes 0x10000 and 0x200000, which only a mixer sets), every
// frame is decoded with the mixer-mode primary down-mix: the 5.1 asset leaves as stereo from
// the first frame, which is decoded after the flush that the change of state brings.
TEST(StreamControl, MixerRequestTakesTheMixerModeDownMix) {
    OpenStream o(false, Options(false));
    CKTLDecStream& s = o.s;
    const Stream& t = o.t;
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.InitPrmDMixSettingForMixerMode("-d2"));
    s.SetDecStreamMode(KTLDEC_SMODE_HDMI_METADATA | KTLDEC_SMODE_MIXER_REQUEST, true);
    testing::internal::CaptureStdout();
    unsigned frames = 0;
    while (s.KTLDecodeFrame()) {
        ASSERT_LT(frames, kFrames);
        EXPECT_TRUE(s.IsCurPrmDmixStateMatchMixrDmixState());
        EXPECT_EQ(Output(s, kStereo), StereoDownMix(t.primary[frames])) << frames;
        ++frames;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(frames, kFrames) << out;
    EXPECT_FALSE(s.GetDecStreamMode(KTLDEC_SMODE_MIXER_CORE | KTLDEC_SMODE_MIXER_CORE_SUBSTREAM));
}

} // namespace

namespace {

// The down-mix switched on without a flush (back to an initial state that down-mixes): the
// first down-mixed frame uses its own matrix from its first sample, never a ramp from the
// frames before, which were not down-mixed.
TEST(StreamControl, DownMixSwitchedOnWithoutFlushStartsWithItsOwnMatrix) {
    OpenStream o(false, Options(false));
    CKTLDecStream& s = o.s;
    const Stream& t = o.t;
    ASSERT_TRUE(o.config.initDownMix("-d2"));
    ASSERT_TRUE(o.Init());
    ASSERT_TRUE(s.SetPrimaryDownMixConfig(nullptr));
    ASSERT_TRUE(s.KTLDecodeFrame());
    EXPECT_EQ(Output(s, kFiveOne), t.primary[0]);
    s.ResetPrmDmixToOrigInitState();
    for (unsigned f = 1; f < kFrames; ++f) {
        ASSERT_TRUE(s.KTLDecodeFrame());
        EXPECT_EQ(Output(s, kStereo), StereoDownMix(t.primary[f])) << f;
    }
}

} // namespace
