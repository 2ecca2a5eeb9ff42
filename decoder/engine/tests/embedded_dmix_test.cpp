// Down-mix coefficients carried by a lossless stream (not mixed into its channels): when the
// requested layout is the one they were made for, they replace the default matrix, without the
// level scaling and with the hard limiter. A stream whose coefficients do not cover the matrix
// the layout needs is an error for that frame, never a read past the coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/StreamMix.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/LLFrameWriter.h"

namespace {

constexpr size_t kN = 64;

std::vector<int32_t> Tone(double f, double amp) {
    std::vector<int32_t> v(kN);
    for (size_t i = 0; i < kN; ++i)
        v[i] = int32_t(std::lround(amp * std::sin(f * double(i))));
    return v;
}

llw::Set Channels(unsigned mask, unsigned first, unsigned count) {
    std::vector<std::vector<int32_t>> pcm;
    for (unsigned c = 0; c < count; ++c)
        pcm.push_back(Tone(0.01 * (first + c + 1), 1e5 * (1 + (first + c) % 3)));
    return llw::MakeSet(48000, 24, mask, std::move(pcm), 1);
}

using enginetest::DecodeRun;

DecodeRun Decode(CKTLDecEngine& e, const llw::Frame& f) {
    const llw::Bytes bytes = llw::Write(f);
    return enginetest::DecodeXLL(e, bytes.data(), bytes.size(), 6);
}

std::unique_ptr<CKTLDecEngine> StereoDownMixEngine() {
    auto e = std::make_unique<CKTLDecEngine>();
    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = 2;
    e->ResetDownMixConfig(s);
    return e;
}

const CBufferAudioCh* ByMask(const CKTLDecEngine& e, uint32_t m) {
    for (const CBufferAudioCh& b : e.m_pLossyEngine->m_DecBuffer)
        if (b.GetChMaskEnabled() && b.nChMask == m) return &b;
    return nullptr;
}

// Q15 value of a 9-bit down-mix code: the coefficient table's entry, signed by bit 8.
int32_t Gain(uint32_t code) {
    const int32_t v = (code & 0xFF) == 0 ? 0 : int32_t(CKTLSubStrmHdr::nDmixCoeffTable[(code & 0xFF) - 1]);
    return (code & 0x100) ? v : -v;
}

// 5.1 (C L R Ls Rs LFE) in one primary set carrying a stereo down-mix (type 1) of these codes.
llw::Frame FiveOneWithStereoDownMix(const std::vector<uint32_t>& codes) {
    llw::Frame f;
    llw::Set s = Channels(0x3F, 0, 6);
    s.dmixType = 1;
    s.dmixCodes = codes;
    f.sets = {s};
    return f;
}

// 5.1 in one primary set carrying a stereo down-mix (type 1): codes 0x100 + i are +table[i - 1],
// i without 0x100 the negative; table entry 240 is 32768 and entry 216 (-3 dB) 23170.
TEST(EmbeddedDownMixCoefficients, ReplaceTheDefaultMatrixForTheirLayout) {
    llw::Frame f;
    llw::Set s = Channels(0x3F, 0, 6); // C L R Ls Rs LFE
    s.dmixType = 1;
    s.dmixCodes = {0x100 + 217, 0x100 + 241, 0,           0x100 + 217, 0,           0x100 + 217,
                   0x100 + 217, 0,           0x100 + 241, 0,           0x100 + 217, 217};
    f.sets = {s};
    auto e = StereoDownMixEngine();
    const DecodeRun r = Decode(*e, f);
    ASSERT_TRUE(r.ok) << r.text;
    const int32_t row0[6] = {23170, 32768, 0, 23170, 0, 23170};
    const int32_t row1[6] = {23170, 0, 32768, 0, 23170, -23170};
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(e->nLLDwnMixMtrx[0][j], row0[j]) << j;
        EXPECT_EQ(e->nLLDwnMixMtrx[1][j], row1[j]) << j;
    }
    EXPECT_EQ(e->nLLDwnMixMtrx[0][7], 32768);
    EXPECT_EQ(e->nDwnMixLimiterMode, 0);
    const CBufferAudioCh* L = ByMask(*e, KTL_CH_L);
    const CBufferAudioCh* R = ByMask(*e, KTL_CH_R);
    ASSERT_NE(L, nullptr);
    ASSERT_NE(R, nullptr);
    ASSERT_EQ(L->nNumSamples, kN);
    auto term = [](int64_t c, int64_t x) { return (c * x + 16384) >> 15; };
    const auto& x = s.pcm;
    for (size_t i = 0; i < kN; ++i) {
        int64_t l = 0, rr = 0;
        for (int j = 0; j < 6; ++j) {
            l += term(row0[j], x[size_t(j)][i]);
            rr += term(row1[j], x[size_t(j)][i]);
        }
        EXPECT_EQ(L->pnSamples[i], l) << i;
        EXPECT_EQ(R->pnSamples[i], rr) << i;
    }
}

// The queries hand the carried primary table on: source arrangement 9 (C L R Ls Rs) with an
// LFE column, type 1; the stereo fold scale is the mean of the L-to-L and R-to-R gains.
TEST(EmbeddedDownMixCoefficients, PrimaryTableAndStereoScaleQueries) {
    auto table = [](unsigned i) { // entry i - 1 of the coefficient table, 0.125 dB steps near 0 dB
        return i == 217 ? 23170
                        : int32_t(std::lround(32768.0 *
                                              std::pow(10.0, (-15.0 + (i - 1.0 - 120.0) * 0.125) / 20.0)));
    };
    llw::Frame f;
    llw::Set s = Channels(0x3F, 0, 6);
    s.dmixType = 1;
    s.dmixCodes = {0x100 + 217, 0x100 + 233, 0,           0x100 + 217, 0,           0x100 + 217,
                   0x100 + 217, 0,           0x100 + 241, 0,           0x100 + 217, 0x100 + 217};
    f.sets = {s};
    auto e = StereoDownMixEngine();
    ASSERT_TRUE(Decode(*e, f).ok);
    unsigned src = 0, type = 0, m[8][8] = {};
    ASSERT_TRUE(e->GetPrmDownMixMatrix(src, type, m));
    EXPECT_EQ(src, 9u);
    EXPECT_EQ(type, 1u);
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned c = 0; c < 6; ++c) {
            const uint32_t code = s.dmixCodes[r * 6 + c];
            EXPECT_EQ(int32_t(m[r][c]), (code & 0xFF) == 0 ? 0 : table(code & 0xFF)) << r << " " << c;
        }
    EXPECT_EQ(table(233), 29205);
    EXPECT_EQ(e->GetStereoPrmDownMixScaleCoeff(), unsigned(std::floor((29205.0 + 32768.0) * 0.5 + 0.5)));
    EXPECT_EQ(e->GetEmbedPrmDownMixType(), 1);
    // Without a down-mix asked for, the stereo scale is unity; a frame without coefficients
    // gives the plain -3 dB.
    CKTLDecEngine none;
    EXPECT_EQ(none.GetStereoPrmDownMixScaleCoeff(), 32768u);
    llw::Frame plain;
    plain.sets = {Channels(0x3F, 0, 6)};
    auto p = StereoDownMixEngine();
    ASSERT_TRUE(Decode(*p, plain).ok);
    EXPECT_FALSE(p->GetEmbedPrmDownMixCoeffFlag());
    EXPECT_EQ(p->GetStereoPrmDownMixScaleCoeff(), 23170u);
}

// The same layout split over two primary sets (C L R, then Ls Rs LFE), the second carrying the
// stereo coefficients for its own three channels only: 6 coefficients where the 2 x 6 matrix
// needs 12. The frame fails with the decoder's message.
TEST(EmbeddedDownMixCoefficients, TooFewForTheMatrixFailTheFrame) {
    llw::Frame f;
    llw::Set front = Channels(0x07, 0, 3), rear = Channels(0x38, 3, 3);
    rear.dmixType = 1;
    rear.dmixCodes = {0x100 + 241, 0, 0x100 + 217, 0, 0x100 + 241, 0x100 + 217};
    f.sets = {front, rear};
    auto e = StereoDownMixEngine();
    const DecodeRun r = Decode(*e, f);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("Embedded down-mix of frame #1 holds 6 coefficients; a 2 x 6 matrix needs 12."),
              std::string::npos)
        << r.text;
}

} // namespace

// A 5.1 secondary mixed into a primary decoded to stereo from a 5.1 set that carries its own
// stereo down-mix: the fold rows are the primary's coefficients as carried (no -3 or -6 dB
// scale); a primary without them, or with them made for another layout, folds by the built-in
// rows at -6 dB (LFE folded in).
TEST(EmbeddedDownMixCoefficients, MixOutFoldTakesThePrimarysCarriedRows) {
    const std::vector<uint32_t> codes = {0x100 + 201, 0x100 + 241, 0,           0x100 + 190,
                                         0,           0x100 + 170, 0x100 + 201, 0,
                                         0x100 + 241, 0,           0x100 + 190, 150};
    const llw::Frame f = FiveOneWithStereoDownMix(codes);
    auto primary = StereoDownMixEngine();
    ASSERT_TRUE(Decode(*primary, f).ok);
    CKTLDecEngine secondary;
    bool need = false;
    ASSERT_TRUE(secondary.InitMixCoeffDwnMixCoeffs(primary.get(), 2, 0, 9, 2, need));
    ASSERT_TRUE(need);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(secondary.nMixDwnMixMtrx[r][c], Gain(codes[size_t(r * 6 + c)])) << r << "," << c;
    // LFE to LFE: the mean of L-to-L (row 0, column 1) and R-to-R (row 1, column 2).
    EXPECT_EQ(secondary.nMixDwnMixMtrx[0][7], 32768);
    // Carried rows for stereo do not fold into a three-channel primary: the built-in rows do.
    ASSERT_TRUE(secondary.InitMixCoeffDwnMixCoeffs(primary.get(), 5, 0, 9, 0, need));
    EXPECT_EQ(secondary.nMixDwnMixMtrx[0][0], 23193); // C to C at -3 dB
    // Without carried coefficients: the built-in stereo rows at -6 dB with the LFE column.
    llw::Frame plain;
    plain.sets = {Channels(0x3F, 0, 6)};
    auto p = StereoDownMixEngine();
    ASSERT_TRUE(Decode(*p, plain).ok);
    ASSERT_TRUE(secondary.InitMixCoeffDwnMixCoeffs(p.get(), 2, 0, 9, 2, need));
    EXPECT_EQ(secondary.nMixDwnMixMtrx[0][1], 16384);
    EXPECT_EQ(secondary.nMixDwnMixMtrx[0][0], (16384 * 23193 + 16384) >> 15);
}

// The ES down-mix scale of an asset whose rear pair (Lsr Rsr) is folded into its stereo primary
// set with row scales of 0 dB and -6 dB: asked for stereo, the asset and the stream mixer answer
// their mean; without a down-mix, unity.
TEST(EmbeddedDownMixCoefficients, ESDownMixScaleIsTheMeanOfTheCarriedRowScales) {
    const auto entry = [](unsigned index) { return unsigned(CKTLSubStrmHdr::nDmixCoeffTable[index - 1]); };
    llw::Frame f;
    llw::Set front = Channels(0x06, 0, 2), rear = Channels(0x180, 2, 2);
    rear.primary = false;
    rear.dmixEmbedded = true;
    rear.dmixCodes = {0x100 + 241, 0x100 + 150, 0x100 + 140, 0x100 + 193, 0x100 + 140, 0x100 + 150};
    f.sets = {front, rear};
    f.maskBits = 16; // room for Rsr
    const llw::Bytes bytes = llw::Write(f);
    auto e = StereoDownMixEngine();
    const DecodeRun r = enginetest::DecodeXLL(*e, bytes.data(), bytes.size(), 4);
    ASSERT_TRUE(r.ok) << r.text;
    const unsigned expect = (entry(241) + entry(193)) / 2;
    EXPECT_EQ(e->GetESDownMixScaleCoeff(), expect);
    CKTLDecStreamMixer mixer;
    mixer.SetMixAssets({e.get()});
    unsigned s = 0;
    ASSERT_TRUE(mixer.GetESDownMixScaleCoeff(s, false));
    EXPECT_EQ(s, expect);
    CKTLDecEngine plain;
    ASSERT_TRUE(enginetest::DecodeXLL(plain, bytes.data(), bytes.size(), 4).ok);
    EXPECT_EQ(plain.GetESDownMixScaleCoeff(), 32768u);
}

// 5.1 carried as an embedded stereo: L R primary, C Ls Rs LFE folded into it by the next set
// (row scales -3 dB and -1.5 dB). Decoded as stereo, the asset reports the primary down-mix that
// set carries: type 1 from C L R Ls Rs with the LFE, the scales on L and R, the folded
// channels' coefficients in their columns; the stereo scale is the mean of the two row scales.
TEST(EmbeddedDownMixCoefficients, EmbeddedStereoSetGivesThePrimaryDownMix) {
    llw::Frame f;
    llw::Set front = Channels(0x06, 0, 2), rest = Channels(0x39, 2, 4); // L R; C Ls Rs LFE
    rest.primary = false;
    rest.dmixEmbedded = true;
    rest.dmixCodes = {0x100 + 217, 0x100 + 217, 0x100 + 200, 0,           0x100 + 180,
                      0x100 + 229, 0x100 + 217, 0,           0x100 + 200, 150};
    f.sets = {front, rest};
    const llw::Bytes bytes = llw::Write(f);
    auto e = StereoDownMixEngine();
    const DecodeRun r = enginetest::DecodeXLL(*e, bytes.data(), bytes.size(), 6);
    ASSERT_TRUE(r.ok) << r.text;
    unsigned src = 0, type = 0, m[8][8] = {};
    ASSERT_TRUE(e->GetPrmDownMixMatrix(src, type, m));
    EXPECT_EQ(src, 9u);
    EXPECT_EQ(type, 1u);
    // Columns C L R Ls Rs LFE; the embedding set's channels are C Ls Rs LFE.
    const int32_t want[2][6] = {{Gain(rest.dmixCodes[1]), Gain(rest.dmixCodes[0]), 0, Gain(rest.dmixCodes[2]),
                                 Gain(rest.dmixCodes[3]), Gain(rest.dmixCodes[4])},
                                {Gain(rest.dmixCodes[6]), 0, Gain(rest.dmixCodes[5]), Gain(rest.dmixCodes[7]),
                                 Gain(rest.dmixCodes[8]), Gain(rest.dmixCodes[9])}};
    for (unsigned row = 0; row < 2; ++row)
        for (unsigned c = 0; c < 6; ++c)
            EXPECT_EQ(int32_t(m[row][c]), want[row][c]) << row << "," << c;
    EXPECT_EQ(e->GetStereoPrmDownMixScaleCoeff(),
              unsigned(std::floor((double(Gain(rest.dmixCodes[0])) + Gain(rest.dmixCodes[5])) * 0.5 + 0.5)));
    // The stereo itself is the stereo set as coded (the row's scale taken out), its scale put back.
    const CBufferAudioCh* L = ByMask(*e, KTL_CH_L);
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->nNumSamples, kN);
    for (size_t i = 0; i < kN; ++i)
        EXPECT_NEAR(double(L->pnSamples[i]), double(front.pcm[0][i]) * Gain(rest.dmixCodes[0]) / 32768.0, 1.0)
            << i;
}

namespace {

// Set descriptions the embedded down-mix cannot be undone by fail the frame with their message:
// a set of two bands mixing into channels of one band (its band 1 has nowhere to go), and a
// hierarchical set embedding after a parallel embedding set (its rows would take the parallel
// set's channels, which carry no mix of it).
TEST(EmbeddedDownMixCoefficients, InconsistentSetDescriptionsFailTheFrame) {
    const std::vector<uint32_t> twoRows = {0x100 + 217, 0x100 + 217, 0, 0x100 + 217, 0, 0x100 + 217};
    struct Case {
        const char* name;
        llw::Frame frame;
        std::string message;
    };
    std::vector<Case> cases;
    {
        llw::Frame f;
        llw::Set front = llw::MakeSet(96000, 24, 0x06, {Tone(0.01, 2e5), Tone(0.02, 2e5)}, 1);
        llw::Set rear = llw::MakeSet(192000, 24, 0x18, {Tone(0.03, 1e5), Tone(0.04, 1e5)}, 1);
        rear.pcm1 = {Tone(0.3, 1e4), Tone(0.4, 1e4)};
        rear.primary = false;
        rear.dmixEmbedded = true;
        rear.dmixCodes = twoRows;
        f.sets = {front, rear};
        cases.push_back(
            {"two bands into one", f, "channel set 1 of 2 bands mixes into channel 0 of fewer bands."});
    }
    {
        llw::Frame f;
        llw::Set front = Channels(0x06, 0, 2), centre = Channels(0x01, 2, 1), rear = Channels(0x18, 3, 2);
        centre.primary = false;
        centre.hierarchical = false;
        centre.dmixEmbedded = true;
        centre.dmixCodes = {0x100 + 217, 0x100 + 217, 0x100 + 217, 0x100 + 217};
        rear.primary = false;
        rear.dmixEmbedded = true;
        rear.dmixCodes = twoRows; // rows L R, the parallel centre set's channel is no row
        f.sets = {front, centre, rear};
        cases.push_back({"hierarchical after a parallel set", f,
                         "channel set 2 is hierarchical and embeds a down-mix after a set that does not; its "
                         "down-mix cannot be undone."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKTLDecEngine e;
        const llw::Bytes bytes = llw::Write(c.frame);
        const DecodeRun r = enginetest::DecodeXLL(e, bytes.data(), bytes.size(), 5);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find(c.message), std::string::npos) << r.text;
    }
}

} // namespace

namespace {

// A parallel set after a chain of hierarchical embedding sets: L R primary; C hierarchical,
// mixing into L and R; Ls Rs parallel, mixing into every hierarchical channel before it (L, R
// and C). Levels index the coefficient table (entry level - 1; 241 = 0 dB, 217 = -3 dB).
constexpr unsigned kChainLen = 512, kChainFrames = 3;
constexpr unsigned kCentreRows[2][2] = {{217, 217}, {209, 225}}; // [row L R][scale, C]
constexpr unsigned kRearRows[3][3] = {
    {205, 229, 0}, {233, 0, 229}, {225, 201, 193}}; // [row L R C][scale, Ls, Rs]

int64_t Level(unsigned level) {
    return level == 0 ? 0 : int64_t(CKTLSubStrmHdr::nDmixCoeffTable[level - 1]);
}
int64_t InverseLevel(unsigned level) {
    return int64_t(CKTLSubStrmHdr::nInvDmixCoeffTable[level - 41]);
}

// Carried coefficients (Q15): each gain over its own row scale ((gain x inverse + 2^15) >> 16).
// The parallel set was mixed in first, so the centre set, whose channel and rows the parallel set
// both scales, mixes with its coefficient taken on through the parallel set's inverse scale of
// the row and its scale of the centre's own row (C).
int64_t RearCarried(unsigned r, unsigned ch) {
    const unsigned level = kRearRows[r][ch + 1];
    return level == 0 ? 0 : (Level(level) * InverseLevel(kRearRows[r][0]) + 32768) >> 16;
}
int64_t CentreCarried(unsigned r) {
    const int64_t own = (Level(kCentreRows[r][1]) * InverseLevel(kCentreRows[r][0]) + 32768) >> 16;
    const int64_t t = (own * InverseLevel(kRearRows[r][0]) + 32768) >> 16;
    return (t * Level(kRearRows[2][0]) + 16384) >> 15;
}

// Input channels L R C Ls Rs over every frame: tones with a little noise.
std::vector<std::vector<int32_t>> ChainInput() {
    std::vector<std::vector<int32_t>> x(5, std::vector<int32_t>(size_t(kChainLen) * kChainFrames));
    uint32_t noise = 4242;
    for (size_t c = 0; c < x.size(); ++c)
        for (size_t i = 0; i < x[c].size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            x[c][i] = int32_t(std::lround(1.5e6 * std::sin(0.0123 * double(c + 1) * double(i) + double(c)))) +
                      int32_t(noise >> 26) - 32;
        }
    return x;
}

// The channels as the stream carries them: Ls Rs mixed into L R C, then C (so mixed) into L R.
std::vector<std::vector<int64_t>> ChainCarried(const std::vector<std::vector<int32_t>>& x) {
    std::vector<std::vector<int64_t>> y;
    for (unsigned r = 0; r < 3; ++r)
        y.emplace_back(x[r].begin(), x[r].end());
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < y[r].size(); ++i)
                y[r][i] += (RearCarried(r, ch) * x[3 + ch][i] + 16384) >> 15;
    for (unsigned r = 0; r < 2; ++r)
        for (size_t i = 0; i < y[r].size(); ++i)
            y[r][i] += (CentreCarried(r) * y[2][i] + 16384) >> 15;
    return y;
}

// The frames through the lossless frame encoder: the carried L R C, the input Ls Rs.
std::vector<llw::Bytes> ChainFrames(const std::vector<std::vector<int32_t>>& x) {
    LLEncoderSetup setup;
    LLChSetInfo front;
    front.numCh = 2;
    front.chMask = KTL_CH_L | KTL_CH_R;
    LLChSetInfo centre = front, rear = front;
    centre.numCh = 1;
    centre.chMask = KTL_CH_C;
    centre.primary = false;
    centre.dmixPresent = centre.dmixEmbedded = true;
    rear.chMask = KTL_CH_LS | KTL_CH_RS;
    rear.primary = false;
    rear.hierarchical = false;
    rear.dmixPresent = rear.dmixEmbedded = true;
    setup.sets = {front, centre, rear};
    setup.frameLength = kChainLen;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    std::vector<unsigned> centreCodes, rearCodes;
    for (const auto& row : kCentreRows)
        for (unsigned level : row)
            centreCodes.push_back(0x100 | level);
    for (const auto& row : kRearRows)
        for (unsigned level : row)
            rearCodes.push_back(level == 0 ? 0 : 0x100 | level);
    const std::vector<std::vector<int64_t>> y = ChainCarried(x);
    std::vector<llw::Bytes> frames;
    for (unsigned f = 0; f < kChainFrames; ++f) {
        const size_t at = size_t(f) * kChainLen;
        std::vector<std::vector<int32_t>> carried(3);
        for (unsigned r = 0; r < 3; ++r)
            for (size_t i = 0; i < kChainLen; ++i)
                carried[r].push_back(int32_t(y[r][at + i]));
        std::vector<LLSetFrameInput> in(3);
        for (auto& s : in)
            s.bands.resize(1);
        in[0].bands[0] = {carried[0].data(), carried[1].data()};
        in[1].bands[0] = {carried[2].data()};
        in[1].dmixCodes = centreCodes;
        in[2].bands[0] = {x[3].data() + at, x[4].data() + at};
        in[2].dmixCodes = rearCodes;
        std::vector<int> words(enc.MaxFrameWords());
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        EXPECT_TRUE(r.ok) << r.error;
        llw::Bytes bytes(r.bytes);
        for (uint64_t b = 0; b < r.bytes; ++b)
            bytes[b] = uint8_t(uint32_t(words[b / 4]) >> (24 - 8 * (b % 4)));
        frames.push_back(bytes);
    }
    return frames;
}

// Decodes the frames with an engine asked for arrangement `amode` (9: every channel): the
// channels of `masks`, frame after frame.
std::vector<std::vector<int32_t>> DecodeChain(const std::vector<llw::Bytes>& frames, int amode,
                                              const std::vector<uint32_t>& masks) {
    CKTLDecEngine e;
    if (amode != 9) {
        KTLDecDownMixSettings s;
        s.nDwnMixAMODE = amode;
        e.ResetDownMixConfig(s);
    }
    std::vector<std::vector<int32_t>> out(masks.size());
    for (const llw::Bytes& f : frames) {
        const DecodeRun r = enginetest::DecodeXLL(e, f.data(), f.size(), 5);
        EXPECT_TRUE(r.ok) << r.text;
        if (!r.ok) return {};
        for (size_t k = 0; k < masks.size(); ++k) {
            const CBufferAudioCh* b = ByMask(e, masks[k]);
            EXPECT_NE(b, nullptr) << masks[k];
            if (b == nullptr) return {};
            EXPECT_EQ(b->nNumSamples, kChainLen);
            out[k].insert(out[k].end(), b->pnSamples, b->pnSamples + kChainLen);
        }
    }
    return out;
}

} // namespace

// Every set decoded: the chain's mix is undone first (C as carried, with the rear mix in it, out
// of L and R), then the parallel set's (Ls Rs out of L R C): the input, bit for bit. Asked for
// C L R (arrangement 5), the front and centre sets are decoded: the centre's mix is undone and
// the parallel set stays mixed into L R C, each row scaled by its row scale (Q23, 24-bit limit).
// Asked for stereo, both stay: L and R scaled by the product of the two sets' row scales. Both
// down-mixes also match the cascade of the sets' matrices in floating point (the parallel set's
// applied first, the centre set's to that result) within the rounding of the Q15 coefficients.
TEST(EmbeddedDownMix, ParallelSetAfterAHierarchicalChainIsUndoneOrKept) {
    const auto x = ChainInput();
    const std::vector<llw::Bytes> frames = ChainFrames(x);
    ASSERT_EQ(frames.size(), size_t(kChainFrames));
    const std::vector<uint32_t> all = {KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LS, KTL_CH_RS};
    EXPECT_EQ(DecodeChain(frames, 9, all), x);

    const auto y = ChainCarried(x);
    const auto g = [](unsigned level) { return double(Level(level)) / 32768.0; };
    for (int amode : {5, 2}) {
        SCOPED_TRACE(amode);
        const unsigned rows = amode == 5 ? 3 : 2;
        const std::vector<uint32_t> masks(all.begin(), all.begin() + rows);
        const auto got = DecodeChain(frames, amode, masks);
        ASSERT_EQ(got.size(), size_t(rows));
        for (unsigned r = 0; r < rows; ++r) {
            int64_t total = (int64_t(8388608) * Level(kRearRows[r][0]) + 16384) >> 15;
            if (amode == 2)
                total =
                    (((int64_t(8388608) * Level(kCentreRows[r][0]) + 16384) >> 15) * Level(kRearRows[r][0]) +
                     16384) >>
                    15;
            for (size_t i = 0; i < got[r].size(); ++i) {
                // Fixed point: the carried row, the centre's mix taken out again when it is decoded.
                int64_t v = y[r][i];
                if (amode == 5 && r < 2) v -= (CentreCarried(r) * y[2][i] + 16384) >> 15;
                const int64_t want =
                    std::clamp<int64_t>((total * v + (int64_t(1) << 22)) >> 23, -8388608, 8388607);
                ASSERT_EQ(got[r][i], want) << "row " << r << " sample " << i;
                // The cascade: the parallel set's matrix, then (stereo) the centre set's.
                double rear[3];
                for (unsigned k = 0; k < 3; ++k)
                    rear[k] = g(kRearRows[k][0]) * x[k][i] + g(kRearRows[k][1]) * x[3][i] +
                              g(kRearRows[k][2]) * x[4][i];
                const double cascade =
                    amode == 5 ? rear[r] : g(kCentreRows[r][0]) * rear[r] + g(kCentreRows[r][1]) * rear[2];
                double terms = 0;
                for (const auto& ch : x)
                    terms += std::fabs(double(ch[i]));
                ASSERT_NEAR(double(got[r][i]), cascade, 4.0 + 4.0 * terms / 32768.0)
                    << "row " << r << " sample " << i;
            }
        }
    }
}
