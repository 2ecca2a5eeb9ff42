// Replacement channel sets and sound-field speaker outputs chosen by the decoder's options, end
// to end through the stream decoder and the verification program.
// - Replacement sets: the lossless frame encoder codes L R and two centre sets of replacement
//   group 1, the first marked active. By default the active one decodes; --ReplaceSet1/2 decodes
//   the other; a wanted set of another group (--ReplaceSet1/0) fails every frame's header, so the
//   verifier reports the stream as failing; a group without members (--ReplaceSet2/1) changes
//   nothing.
// - Sound field: two coded channels not mapped one to one (representation type 1) with two
//   speaker configurations of the height pair, neither of them a channel arrangement, so only the index
//   chooses: without one the decode fails naming the configurations; --SndFldSpkOutIndex0 and 1 give the
//   speaker feeds of that configuration (worked here from its coefficients, 16 standing for
//   unity at coefficient width 8); --NoDecDefaultSpkrRemap gives the coded channels as they are.
//   The frames come from the test frame writer: the encoder writes no speaker configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/LLFrameWriter.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;
using Channels = std::vector<std::vector<int32_t>>; // [channel][sample]

constexpr unsigned kLen = 512, kFrames = 5, kRate = 48000;

std::vector<int32_t> Tone(double hz, double level) {
    std::vector<int32_t> x(size_t(kLen) * kFrames);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = int32_t(std::lround(level * 8388607.0 * std::sin(2.0 * M_PI * hz * double(i) / kRate)));
    return x;
}

// A substream frame of one lossless asset carrying `xll`.
Bytes AssetFrame(const Bytes& xll, unsigned channels, bool oneToOne, unsigned spkrActivity) {
    CKTLSubStrmFrm h;
    CKTLAssetHeader* a = OneAssetSubStream(h, 0, kRate, kLen);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = kRate;
    a->nuTotalNumChs = uint8_t(channels);
    a->bOne2OneMapChannels2Speakers = oneToOne;
    a->bSpkrMaskEnabled = oneToOne;
    a->nuSpkrActivityMask = spkrActivity;
    a->nuRepresentationType = oneToOne ? 0 : 1;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    Bytes out = PackSubStream(h, xll);
    EXPECT_FALSE(out.empty());
    return out;
}

// The first `channels` buffers over the whole decode.
Channels Decoded(const std::string& path, unsigned channels, const CKTLDecConfig& options, std::string& log,
                 size_t& frames) {
    const auto decoded = DecodeFrames(path, channels, log, &options);
    frames = decoded.size();
    Channels out(channels);
    for (const auto& f : decoded)
        for (unsigned c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    return out;
}

TEST(ReplacementSets, TheOptionChoosesTheSetOfTheGroup) {
    // L R, then the centre twice in replacement group 1: set 1 (active) and set 2.
    const Channels lr = {Tone(440.0, 0.2), Tone(660.0, 0.2)};
    const std::vector<int32_t> centre[2] = {Tone(500.0, 0.25), Tone(800.0, 0.15)};
    LLEncoderSetup setup;
    LLChSetInfo front;
    front.numCh = 2;
    front.bitWidth = 24;
    front.sampleRate = kRate;
    front.chMask = KTL_CH_L | KTL_CH_R;
    LLChSetInfo c1 = front;
    c1.numCh = 1;
    c1.chMask = KTL_CH_C;
    c1.replacementGroup = 1;
    c1.activeReplacement = true;
    LLChSetInfo c2 = c1;
    c2.activeReplacement = false;
    setup.sets = {front, c1, c2};
    setup.frameLength = kLen;
    setup.inputWidth = 24;
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        const size_t at = size_t(f) * kLen;
        std::vector<LLSetFrameInput> in(3);
        for (auto& s : in)
            s.bands.resize(1);
        in[0].bands[0] = {lr[0].data() + at, lr[1].data() + at};
        in[1].bands[0] = {centre[0].data() + at};
        in[2].bands[0] = {centre[1].data() + at};
        const Bytes xll = EncodeLosslessFrame(enc, in);
        ASSERT_FALSE(xll.empty());
        frames.push_back(AssetFrame(xll, 3, true, 0x3));
    }
    TempStream file(Container(Concat(frames), kFrames, kLen, kRate, 0, {}, 0, 0x3), ".ktlhd");

    struct Case {
        std::vector<const char*> words;
        int centre; // the set decoded as the centre
    };
    for (const Case& c : {Case{{}, 0}, Case{{"--ReplaceSet1/2"}, 1}, Case{{"--ReplaceSet12"}, 1},
                          Case{{"--ReplaceSet1/1"}, 0}, Case{{"--ReplaceSet2/1"}, 0}}) {
        SCOPED_TRACE(c.words.empty() ? "default" : c.words[0]);
        std::string log;
        size_t n = 0;
        const Channels out = Decoded(file.path(), 3, OptionsOf(c.words), log, n);
        ASSERT_EQ(n, kFrames) << log;
        EXPECT_EQ(out[0], lr[0]);
        EXPECT_EQ(out[1], lr[1]);
        EXPECT_EQ(out[2], centre[c.centre]) << "the centre of set " << c.centre + 1;
        std::vector<std::string> args(c.words.begin(), c.words.end());
        const VerifyRun v = RunStreamVerify(file.path(), args);
        EXPECT_EQ(v.status, 0) << v.out;
    }
    // A wanted set outside the group fails every frame.
    const VerifyRun bad = RunStreamVerify(file.path(), {"--ReplaceSet1/0"});
    EXPECT_NE(bad.status, 0) << bad.out;
    std::string log;
    size_t n = 0;
    const Channels out = Decoded(file.path(), 3, OptionsOf({"--ReplaceSet1/0"}), log, n);
    for (const auto& ch : out)
        EXPECT_TRUE(std::all_of(ch.begin(), ch.end(), [](int32_t v) { return v == 0; }))
            << "no frame decodes";
}

TEST(SoundFieldSpeakerOut, TheIndexChoosesTheConfiguration) {
    const Channels coded = {Tone(440.0, 0.2), Tone(1000.0, 0.3)};
    // Two configurations of the height pair Lh Rh (no channel arrangement): 0 passes the
    // channels as they are; 1 gives Lh the second channel and Rh twice the first.
    llw::SoundField as, swapped;
    as.activeMask = swapped.activeMask = 0x3;
    as.speakerMask = swapped.speakerMask = KTL_CH_LH | KTL_CH_RH;
    as.speakers = swapped.speakers = 2;
    as.coeffs = {16, 0, 0, 16};
    swapped.coeffs = {0, 16, 32, 0};
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        Channels pcm(2);
        for (unsigned c = 0; c < 2; ++c)
            pcm[c].assign(coded[c].begin() + long(f * kLen), coded[c].begin() + long((f + 1) * kLen));
        llw::Frame fr;
        fr.oneToOne = false;
        fr.maskBits = 16; // the height pair lies above the first eight channel bits
        fr.sets = {llw::MakeSet(kRate, 24, 0, pcm, 1)};
        fr.sets[0].soundFields = {as, swapped};
        frames.push_back(AssetFrame(llw::Write(fr), 2, false, 0));
    }
    TempStream file(Container(Concat(frames), kFrames, kLen, kRate, 0, {}, 0, 0), ".ktlhd");
    std::vector<int32_t> twice(coded[0]);
    for (int32_t& v : twice)
        v *= 2;

    // Without an index nothing is chosen: the decoder names the configurations.
    {
        std::string log;
        size_t n = 0;
        Decoded(file.path(), 2, OptionsOf({}), log, n);
        EXPECT_NE(log.find("Sound field has 2 speaker out configurations!"), std::string::npos) << log;
        const VerifyRun v = RunStreamVerify(file.path());
        EXPECT_NE(v.status, 0) << v.out;
    }
    struct Case {
        const char* word;
        Channels want; // the non-silent buffers, sorted
    };
    const auto sorted = [](Channels c) {
        std::sort(c.begin(), c.end());
        return c;
    };
    for (const Case& c : {Case{"--SndFldSpkOutIndex0", sorted(coded)},
                          Case{"--SndFldSpkOutIndex1", sorted({coded[1], twice})},
                          Case{"--NoDecDefaultSpkrRemap", sorted(coded)}}) {
        SCOPED_TRACE(c.word);
        std::string log;
        size_t n = 0;
        Channels out = Decoded(file.path(), 9, OptionsOf({c.word}), log, n);
        EXPECT_EQ(n, kFrames) << log;
        Channels heard;
        for (auto& ch : out)
            if (std::any_of(ch.begin(), ch.end(), [](int32_t v) { return v != 0; })) heard.push_back(ch);
        EXPECT_EQ(sorted(heard), c.want) << log;
        if (std::string(c.word) != "--NoDecDefaultSpkrRemap") {
            const VerifyRun v = RunStreamVerify(file.path(), {c.word});
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

} // namespace
