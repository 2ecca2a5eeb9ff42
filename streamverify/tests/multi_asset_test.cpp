// Streams with two assets: a primary asset in extension substream 0 and a secondary asset in
// extension substream 1, both lossless frames of the real frame encoder in substream frames of
// the header packer. Decoded through the KTLDEC_SW_* handle: both assets bit-exactly, the
// secondary mixed into the primary from its mix metadata, presentation selection, the core
// routes refused by name, and the verifier over every asset, core included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;

using Pcm = std::vector<std::vector<std::vector<int32_t>>>; // [frame][channel][sample]

constexpr unsigned kFrameLength = 512;
constexpr unsigned kFrames = 4;
constexpr int kRate = 48000;

// Stereo 24-bit tones well below the limiter's knee (0.8 of full scale), with a little noise.
Pcm MakeStereo(double amplitude, double freq, uint32_t seed) {
    Pcm pcm(kFrames, std::vector<std::vector<int32_t>>(2, std::vector<int32_t>(kFrameLength)));
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned i = 0; i < kFrameLength; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const double t = double(f * kFrameLength + i) / kRate;
                pcm[f][c][i] = int32_t(std::lround(amplitude * std::sin(2 * M_PI * freq * (c + 1) * t))) +
                               int32_t(seed >> 20) % 200;
            }
    return pcm;
}

// Every frame through the lossless frame encoder (one stereo channel set, L and R).
std::vector<Bytes> EncodeStereo(const Pcm& pcm) {
    return EncodeLosslessFrames(pcm, 0x6, kRate);
}

// Mix metadata of the secondary: one stereo mix-out configuration; L feeds row 0 (L), R feeds
// rows 0 and 1; main-audio scale codes per row; a post-mix gain code.
struct MixMeta {
    unsigned scaleL = 49, scaleR = 61;     // main-audio scale codes of rows L and R
    unsigned cLL = 61, cRL = 37, cRR = 49; // coefficient codes: L->L, R->L, R->R
    unsigned gainCode = 30;                // post-mix gain code
};

// A stereo 24-bit lossless asset descriptor with asset index id `id` and its XLL size.
CKTLAssetHeader* StereoLosslessAsset(CKTLAssetHeader* a, unsigned id, size_t xllBytes) {
    a->nuAssetIndex = uint8_t(id);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = kRate;
    a->nuTotalNumChs = 2;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x2;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xllBytes));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    return a;
}

// Presentation p of a substream: for each substream s <= its index, the asset mask.
using Presentations = std::vector<std::vector<unsigned>>;

// One substream frame with one stereo lossless asset (asset index id = index); a secondary asset
// is mixed by the player into a primary from another stream.
Bytes SubStream(unsigned index, const Presentations& pres, const Bytes& xll, const MixMeta* mix,
                int dialNorm = -1, bool secondary = false) {
    CKTLSubStrmFrm f;
    f.nExtSSIndex = index;
    f.SetSubStrmFrmDuration(kRate, kFrameLength);
    f.SetNumAudioPresentations(unsigned(pres.size()));
    f.SetNumAssets(1, true);
    for (unsigned p = 0; p < pres.size(); ++p) {
        unsigned ssMask = 0;
        for (unsigned s = 0; s < pres[p].size(); ++s)
            if (pres[p][s] != 0) ssMask |= 1u << s;
        f.SetActiveExSubStrmMask(p, ssMask);
        for (unsigned s = 0; s < pres[p].size(); ++s)
            f.SetActiveAssetMask(p, s, pres[p][s]);
    }
    if (mix != nullptr) {
        f.SetMixMetadataEnable(true);
        f.SetNumMixConfigurations(1);
        EXPECT_TRUE(f.SetMixOutChMaskByChMask(0, KTL_CH_L | KTL_CH_R));
    }
    CKTLAssetHeader* a = StereoLosslessAsset(f.GetAssetHdrByIndex(0), index, xll.size());
    a->bExternalMixFlag = secondary;
    a->bDecodeAssetInSecondaryDecoder = secondary;
    if (dialNorm >= 0) {
        a->bDialNormPresent = true;
        a->nuDialNormCode = uint8_t(dialNorm);
    }
    if (mix != nullptr) {
        a->bMixMetadataPresent = true;
        a->bEnblPerChMainAudioScale = true;
        a->nuPostMixGainAdjCode = uint8_t(mix->gainCode);
        EXPECT_TRUE(a->ReallocNumMainAudioScaleCode());
        EXPECT_TRUE(a->SetMainAudioScaleCode(0, 0, mix->scaleL));
        EXPECT_TRUE(a->SetMainAudioScaleCode(0, 1, mix->scaleR));
        EXPECT_TRUE(a->ReallocNumMixMapMask());
        EXPECT_TRUE(a->SetMixMapMask(0, 0, 0, 0x1));
        EXPECT_TRUE(a->SetMixMapMask(0, 0, 1, 0x3));
        EXPECT_TRUE(a->ReallocNumMixCoeffs(false));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 0, 0, mix->cLL));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 1, 0, mix->cRL));
        EXPECT_TRUE(a->SetMixCoeff(0, 0, 1, 1, mix->cRR));
    }
    const Bytes out = PackSubStream(f, xll);
    EXPECT_FALSE(out.empty());
    return out;
}

struct TwoAssets {
    Pcm primary = MakeStereo(1500000.0, 300.0, 7);
    Pcm secondary = MakeStereo(1200000.0, 450.0, 99);
    std::vector<Bytes> xllA = EncodeStereo(primary);
    std::vector<Bytes> xllB = EncodeStereo(secondary);

    // Substream 0 carries the primary, substream 1 the secondary; presentation masks per
    // substream header (header 0 knows substream 0 only).
    int dialNormA = -1, dialNormB = -1; // dialogue normalisation codes; -1 none

    Bytes Stream(const Presentations& pres0, const Presentations& pres1, const MixMeta* mix = nullptr,
                 size_t* secondStart = nullptr) const {
        std::vector<Bytes> frames;
        for (unsigned f = 0; f < kFrames; ++f) {
            frames.push_back(SubStream(0, pres0, xllA[f], nullptr, dialNormA));
            if (secondStart != nullptr && f == 1) *secondStart = Concat(frames).size();
            frames.push_back(SubStream(1, pres1, xllB[f], mix, dialNormB));
        }
        return Concat(frames);
    }

    // One substream (ExtSSID 0) carrying both assets, the second's lossless frame after the
    // first's; `pres` gives each presentation's asset mask. `frames` (when given) receives the
    // stream's frames.
    Bytes OneSubStream(const Presentations& pres, std::vector<Bytes>* frames = nullptr) const {
        std::vector<Bytes> out;
        for (unsigned f = 0; f < kFrames; ++f) {
            CKTLSubStrmFrm s;
            s.nExtSSIndex = 0;
            s.SetSubStrmFrmDuration(kRate, kFrameLength);
            s.SetNumAudioPresentations(unsigned(pres.size()));
            s.SetNumAssets(2, true);
            for (unsigned p = 0; p < pres.size(); ++p) {
                s.SetActiveExSubStrmMask(p, 1);
                s.SetActiveAssetMask(p, 0, pres[p][0]);
            }
            for (unsigned i = 0; i < 2; ++i)
                StereoLosslessAsset(s.GetAssetHdrByIndex(i), i, (i == 0 ? xllA : xllB)[f].size());
            out.push_back(PackSubStream(s, Concat({xllA[f], xllB[f]})));
            EXPECT_FALSE(out.back().empty());
        }
        if (frames != nullptr) *frames = out;
        return Concat(out);
    }
};

struct Decoded {
    Pcm output;    // the first active asset's buffers: the frame's output
    Pcm secondary; // the second mix asset's buffers (empty when there is none)
    std::string out;
};

Pcm::value_type Channels(const CKTLDecEngine* e) {
    Pcm::value_type ch;
    if (e == nullptr) return ch;
    for (unsigned c = 0; c < 2; ++c) {
        const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[c];
        ch.emplace_back(b.pnSamples, b.pnSamples + b.nNumSamples);
    }
    return ch;
}

// Decodes the file; `prepare` runs on the stream decoder after initialisation and `inspect`
// after every frame.
template <class Prepare = void (*)(CKTLDecStream&), class Inspect = void (*)(CKTLDecStream&)>
Decoded Decode(
    const std::string& path, const CKTLDecConfig& options, Prepare prepare = [](CKTLDecStream&) {},
    Inspect inspect = [](CKTLDecStream&) {}) {
    Decoded d;
    testing::internal::CaptureStdout();
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    CKTLDecConfig config = options;
    if (stream != nullptr && stream->KTLDecodeInit(&config, path.c_str())) {
        prepare(*stream);
        while (stream->KTLDecodeFrame()) {
            d.output.push_back(Channels(stream->GetFirstActiveAsset()));
            if (CKTLDecEngine* second = stream->GetMixAsset(1)) {
                d.secondary.push_back(Channels(second));
                unsigned k = 0;
                EXPECT_TRUE(stream->GetMixAssetIndex(second, k));
                EXPECT_EQ(k, 1u);
                EXPECT_EQ(second, stream->GetSubStreamDecoderByIndex(1)->GetFirstActiveAsset());
            }
            inspect(*stream);
        }
    }
    KTLDEC_SW_FREE_C_(handle);
    d.out = testing::internal::GetCapturedStdout();
    return d;
}

CKTLDecConfig MultipleAssets(int extSS = -1, int pres = 0) {
    CKTLDecConfig c;
    c.bMultipleAssetDecode = true;
    c.nExtSSIndex = extSS;
    c.nAudioPresentIndex = pres;
    return c;
}

VerifyRun Verify(const std::string& path,
                 const std::vector<std::string>& options = {"--MultipleAssetDecode"}) {
    return RunStreamVerify(path, options);
}

// Presentation 0 with the one asset of each substream.
const Presentations kPres0 = {{1}};
const Presentations kPres1 = {{1, 1}};

TEST(MultipleAssets, BothAssetsAcrossTwoSubStreamsDecodeBitExactly) {
    const TwoAssets t;
    TempStream file(t.Stream(kPres0, kPres1), ".ktl");
    const Decoded d = Decode(file.path(), MultipleAssets());
    ASSERT_EQ(d.output.size(), kFrames) << d.out;
    // No mix metadata: the primary comes through the mix unchanged, the secondary is not mixed.
    EXPECT_EQ(d.output, t.primary);
    EXPECT_EQ(d.secondary, t.secondary);
}

// Independent values of the Part's tables: the Q15 down-mix table entry i and the coefficient
// code c (entry 4 (c - 1)); the post-mix gain code c is entry c times 10^(45/20) in Q20.
int64_t TableEntry(unsigned i) {
    double dB = i <= 60 ? -60.0 + 0.5 * i : i <= 120 ? -30.0 + 0.25 * (i - 60) : -15.0 + 0.125 * (i - 120);
    return i == 216 ? 23170 : std::lround(32768.0 * std::pow(10.0, dB / 20.0));
}
int64_t Coeff(unsigned code) {
    return TableEntry(4 * (code - 1));
}
int64_t PostMixGain(unsigned code) {
    return code == 30 ? 1048576 : (TableEntry(code) * 5827066 + 512) / 1024;
}

// L = scaleL x primary L + cLL x secondary L + cRL x secondary R; R = scaleR x primary R +
// cRR x secondary R (Q15, rounded); then the Q20 post-mix gain. The levels stay below the
// limiter's knee, so the limiter leaves them alone.
TEST(MultipleAssets, SecondaryMixesIntoThePrimaryWithItsCoefficientsAndPostMixGain) {
    const TwoAssets t;
    for (unsigned gainCode : {30u, 24u, 36u}) {
        SCOPED_TRACE(gainCode);
        MixMeta mix;
        mix.gainCode = gainCode;
        TempStream file(t.Stream(kPres0, kPres1, &mix), ".ktl");
        const Decoded d = Decode(file.path(), MultipleAssets());
        ASSERT_EQ(d.output.size(), kFrames) << d.out;
        ASSERT_EQ(Coeff(49), 16423);
        ASSERT_EQ(Coeff(37), 8231);
        const int64_t g = PostMixGain(gainCode);
        auto gain = [g](int64_t x) { return g == 1048576 ? x : (g * x + 524288) >> 20; };
        Pcm expected = t.primary;
        for (unsigned f = 0; f < kFrames; ++f)
            for (unsigned i = 0; i < kFrameLength; ++i) {
                const int64_t pl = t.primary[f][0][i], pr = t.primary[f][1][i];
                const int64_t sl = t.secondary[f][0][i], sr = t.secondary[f][1][i];
                expected[f][0][i] = int32_t(
                    gain((Coeff(mix.scaleL) * pl + Coeff(mix.cLL) * sl + Coeff(mix.cRL) * sr + 16384) >> 15));
                expected[f][1][i] =
                    int32_t(gain((Coeff(mix.scaleR) * pr + Coeff(mix.cRR) * sr + 16384) >> 15));
            }
        EXPECT_EQ(d.output, expected);
        EXPECT_EQ(d.secondary, t.secondary); // mixing reads the secondary, never changes it
    }
}

// A user scale of one half on mix position 1 halves the secondary's mix coefficients (the
// main-audio scales stay); the stream's metadata queries answer from the active assets, the
// last answering asset winning.
TEST(MultipleAssets, UserScaleAndStreamMetadata) {
    TwoAssets t;
    t.dialNormA = 20;
    t.dialNormB = 4;
    MixMeta mix;
    TempStream file(t.Stream(kPres0, kPres1, &mix), ".ktl");
    const Decoded d = Decode(
        file.path(), MultipleAssets(),
        [](CKTLDecStream& s) { EXPECT_TRUE(s.SetUserDefScaleMixActiveAssets(1, 16384u)); },
        [](CKTLDecStream& s) {
            float dB = 1.0f;
            ASSERT_TRUE(s.GetDialNormdB(dB));
            EXPECT_EQ(dB, -4.0f);
            float gain = 1.0f;
            unsigned q15 = 0;
            ASSERT_TRUE(s.GetSecGainControl(gain, q15, false));
            EXPECT_EQ(gain, -4.0f);
            EXPECT_EQ(q15, 32768u);
            unsigned g = 0;
            EXPECT_FALSE(s.GetPostMixGainAdjustCoeff(g)); // the primary carries no mix metadata
            EXPECT_FALSE(s.GetDRCdB(dB));
        });
    ASSERT_EQ(d.output.size(), kFrames) << d.out;
    auto half = [](int64_t c) { return (16384 * c + 16384) >> 15; };
    Pcm expected = t.primary;
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned i = 0; i < kFrameLength; ++i) {
            const int64_t sl = t.secondary[f][0][i], sr = t.secondary[f][1][i];
            expected[f][0][i] = int32_t((Coeff(mix.scaleL) * t.primary[f][0][i] + half(Coeff(mix.cLL)) * sl +
                                         half(Coeff(mix.cRL)) * sr + 16384) >>
                                        15);
            expected[f][1][i] =
                int32_t((Coeff(mix.scaleR) * t.primary[f][1][i] + half(Coeff(mix.cRR)) * sr + 16384) >> 15);
        }
    EXPECT_EQ(d.output, expected);
}

// Each header has two presentations: 0 holds the primary, 1 the secondary (header 1 only).
TEST(MultipleAssets, PresentationSelectionPicksItsAsset) {
    const TwoAssets t;
    const Presentations pres0 = {{1}, {0}};
    const Presentations pres1 = {{1, 0}, {0, 1}};
    TempStream file(t.Stream(pres0, pres1), ".ktl");
    struct Case {
        const char* name;
        bool multiple;
        int extSS, pres;
        bool secondaryOut; // the output is the secondary asset
    } cases[] = {
        {"single asset, presentation 0", false, -1, 0, false},
        {"single asset, presentation 1 of ExtSSID 1", false, 1, 1, true},
        {"multiple assets, presentation 1 of ExtSSID 1", true, 1, 1, true},
        {"multiple assets, presentation 0 of ExtSSID 1", true, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKTLDecConfig options = MultipleAssets(c.extSS, c.pres);
        options.bMultipleAssetDecode = c.multiple;
        const Decoded d = Decode(file.path(), options);
        ASSERT_EQ(d.output.size(), kFrames) << d.out;
        EXPECT_EQ(d.output, c.secondaryOut ? t.secondary : t.primary);
        EXPECT_TRUE(d.secondary.empty()); // one asset decoded: nothing to mix
    }
    // The verifier on the asset of presentation 1 in ExtSSID 1 alone.
    const VerifyRun r = Verify(file.path(), {"--AudioPresentIndex1/1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nStream passes verification with no errors."), std::string::npos) << r.out;
}

// One substream carrying both assets: the second asset's bytes follow the first's. Routes take
// at most one asset per substream: the first of the presentation's assets in it.
TEST(MultipleAssets, TwoAssetsInOneSubStream) {
    const TwoAssets t;
    struct Case {
        const char* name;
        Presentations pres;
        int presIndex;
        bool secondaryOut;
    } cases[] = {
        {"presentation of both assets", {{3}}, 0, false},
        {"presentation of the second asset", {{1}, {2}}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(t.OneSubStream(c.pres), ".ktl");
        const Decoded d = Decode(file.path(), MultipleAssets(-1, c.presIndex));
        ASSERT_EQ(d.output.size(), kFrames) << d.out;
        EXPECT_EQ(d.output, c.secondaryOut ? t.secondary : t.primary);
        EXPECT_TRUE(d.secondary.empty());
    }
}

// Frames of a core part followed by substream 0 with one stereo lossless asset whose asset index
// id is firstAssetId; presentation 0 has the asset mask `mask` in substream 0 and, when asked,
// designates asset number 0 of substream 0 as its backward-compatible core.
Bytes CoreStream(const TwoAssets& t, unsigned firstAssetId, bool designateCore, unsigned mask = 1) {
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        CKTLSubStrmFrm s;
        CKTLAssetHeader* a = OneAssetSubStream(s, 0, kRate, kFrameLength);
        s.SetActiveAssetMask(0, 0, mask);
        if (designateCore) {
            EXPECT_TRUE(s.SetBackwardCompatCoreIndex(0, 0, 0, true));
        }
        a->nuAssetIndex = uint8_t(firstAssetId);
        a->nuBitResolution = 24;
        a->nuMaxSampleRate = kRate;
        a->nuTotalNumChs = 2;
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(t.xllA[f].size()));
        a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
        frames.push_back(CoreFrame(1008, f));
        frames.push_back(PackSubStream(s, t.xllA[f]));
        EXPECT_FALSE(frames.back().empty());
    }
    return Concat(frames);
}

// Routes that take the core part reach the core decoder, which fails their filler core frames
// (never a silent success): the decoder reports the core's errors, the verifier fails frame 0.
TEST(MultipleAssets, CoreRoutesReachTheCoreDecoder) {
    const TwoAssets t;
    const std::string coreError = "CFrame::UnpackHeader(): Invalid PCMR flag of 4";
    const std::string report = "Error found in Core for frame 0.\n";
    struct Case {
        const char* name;
        Bytes stream;
        bool multiple;
    } cases[] = {
        // A stand-alone substream 0 beside a core gives its asset an id other than 0 (id 0 is the
        // core's own asset), so asset number 0 is the core in every route.
        {"designated backward-compatible core", CoreStream(t, 1, true), false},
        {"core counted as asset 0", CoreStream(t, 1, false), false},
        {"alternative route: asset 0, the core part, of a two-asset presentation", CoreStream(t, 1, false, 3),
         false},
        {"one asset per substream with the core part", CoreStream(t, 1, false), true},
        {"core part only", Concat({CoreFrame(1008, 1), CoreFrame(1008, 2)}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStream file(c.stream, ".ktl");
        CKTLDecConfig options = MultipleAssets();
        options.bMultipleAssetDecode = c.multiple;
        const Decoded d = Decode(file.path(), options);
        EXPECT_NE(d.out.find(coreError), std::string::npos) << d.out;
        EXPECT_EQ(d.out.find("not built"), std::string::npos) << d.out;
        // The verifier takes the core of every route too, and fails on the core's error.
        const VerifyRun r = Verify(file.path(), {});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nStream fails verification at frame#: 0.\n"), std::string::npos) << r.out;
    }
}

// A presentation of the core (counted as asset 0 and designated) and a lossless asset: the
// decoder's one-asset-per-substream route leaves the core out and decodes the lossless asset;
// the verifier takes both and fails on the core decoder's report of the filler core frame, with
// or without the option.
TEST(MultipleAssets, VerifierNeverSkipsTheCoreOfThePresentation) {
    const TwoAssets t;
    TempStream file(CoreStream(t, 1, true, 3), ".ktl");
    const Decoded d = Decode(file.path(), MultipleAssets());
    EXPECT_EQ(d.output, t.primary) << d.out;
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--MultipleAssetDecode"}}) {
        const VerifyRun r = Verify(file.path(), options);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Error found in Core for frame 0.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("passes verification"), std::string::npos) << r.out;
    }
}

// The verifier decodes every asset of the selected presentation, in every substream and several
// in one substream, with or without --MultipleAssetDecode. One flipped byte in the lossless frame
// of the second asset of frame #2 fails the stream at that frame; outside the presentation it
// is not decoded, so not checked.
TEST(MultipleAssets, VerifierChecksEveryAssetOfEveryFrame) {
    const TwoAssets t;
    MixMeta mix;
    // Per layout: the stream's frames and which of them holds the second asset of frame #2
    // (its lossless frame is at the end of it).
    std::vector<Bytes> twoSubStreams;
    for (unsigned f = 0; f < kFrames; ++f) {
        twoSubStreams.push_back(SubStream(0, kPres0, t.xllA[f], nullptr));
        twoSubStreams.push_back(SubStream(1, kPres1, t.xllB[f], &mix));
    }
    std::vector<Bytes> bothInOne, firstInOne;
    t.OneSubStream({{3}}, &bothInOne);
    t.OneSubStream({{1}}, &firstInOne);
    struct Case {
        const char* name;
        const std::vector<Bytes>& frames;
        size_t damaged; // the frame holding the second asset of frame #2
        bool checked;   // the second asset belongs to the presentation
    } cases[] = {
        {"two assets in two substreams", twoSubStreams, 3, true},
        {"two assets in one substream", bothInOne, 1, true},
        {"second asset outside the presentation", firstInOne, 1, false},
    };
    const std::vector<std::vector<std::string>> optionSets = {{}, {"--MultipleAssetDecode"}};
    for (const Case& c : cases) {
        for (const auto& options : optionSets) {
            SCOPED_TRACE(std::string(c.name) + (options.empty() ? "" : " " + options[0]));
            {
                TempStream file(Concat(c.frames), ".ktl");
                const VerifyRun r = Verify(file.path(), options);
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_NE(r.out.find("\nStream passes verification with no errors."), std::string::npos)
                    << r.out;
            }
            std::vector<Bytes> frames = c.frames;
            Bytes& frame = frames[c.damaged];
            const size_t xll = frame.size() - t.xllB[1].size();
            ASSERT_EQ(Bytes(frame.begin() + long(xll), frame.end()), t.xllB[1]);
            frame[xll + 4] ^= 0x10;
            TempStream file(Concat(frames), ".ktl");
            const VerifyRun r = Verify(file.path(), options);
            if (!c.checked) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_NE(r.out.find("\nStream passes verification with no errors."), std::string::npos)
                    << r.out;
                continue;
            }
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("Error found in XLL for frame #2\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\nStream fails verification at frame#: 1.\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("passes verification"), std::string::npos) << r.out;
        }
    }
}

// A stream whose frames lack a substream of the presentation (the header of substream 1 names
// assets in substreams 0 and 1) fails verification at its first frame, instead of passing on the
// asset that is there. Secondary audio is the exception: its substream 2 names the primary's
// substream 0 with it, the primary comes from another stream, and the stream verifies alone.
TEST(MultipleAssets, VerifierFailsAFrameMissingASubStreamOfThePresentationUnlessSecondary) {
    const TwoAssets t;
    const struct {
        const char* name;
        unsigned index;
        Presentations pres;
        bool secondary;
    } cases[] = {
        {"primary", 1, kPres1, false},
        {"not-secondary at index 2", 2, {{1, 0, 1}}, false},
        {"secondary", 2, {{1, 0, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> frames;
        for (unsigned f = 0; f < kFrames; ++f)
            frames.push_back(SubStream(c.index, c.pres, t.xllB[f], nullptr, -1, c.secondary));
        TempStream file(Concat(frames), ".ktl");
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--MultipleAssetDecode"}}) {
            const VerifyRun r = Verify(file.path(), options);
            const bool missing =
                r.out.find("Extension substream 0 of audio presentation 0 is missing from frame #1.\n") !=
                std::string::npos;
            if (c.secondary) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_FALSE(missing) << r.out;
                EXPECT_NE(r.out.find("\nStream passes verification with no errors."), std::string::npos)
                    << r.out;
                continue;
            }
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(missing) << r.out;
            EXPECT_NE(r.out.find("\nStream fails verification at frame#: 0.\n"), std::string::npos) << r.out;
        }
    }
}

} // namespace
