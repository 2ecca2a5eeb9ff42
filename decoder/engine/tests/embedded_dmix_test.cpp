// Down-mix coefficients carried by a lossless stream (not mixed into its channels): when the
// requested layout is the one they were made for, they replace the default matrix, without the
// level scaling and with the hard limiter. A stream whose coefficients do not cover the matrix
// the layout needs is an error for that frame, never a read past the coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/StreamMix.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "lossless/tests/LLFrameWriter.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

constexpr size_t kN = 64;

std::vector<int32_t> Tone(double f, double amp) {
    std::vector<int32_t> v(kN);
    for (size_t i = 0; i < kN; ++i) v[i] = int32_t(std::lround(amp * std::sin(f * double(i))));
    return v;
}

llw::Set Channels(unsigned mask, unsigned first, unsigned count) {
    std::vector<std::vector<int32_t>> pcm;
    for (unsigned c = 0; c < count; ++c) pcm.push_back(Tone(0.01 * (first + c + 1), 1e5 * (1 + (first + c) % 3)));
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
    llw::Set s = Channels(0x3F, 0, 6);  // C L R Ls Rs LFE
    s.dmixType = 1;
    s.dmixCodes = {0x100 + 217, 0x100 + 241, 0, 0x100 + 217, 0, 0x100 + 217,
                   0x100 + 217, 0, 0x100 + 241, 0, 0x100 + 217, 217};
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
    auto table = [](unsigned i) {  // entry i - 1 of the coefficient table, 0.125 dB steps near 0 dB
        return i == 217 ? 23170 : int32_t(std::lround(32768.0 * std::pow(10.0, (-15.0 + (i - 1.0 - 120.0) * 0.125) / 20.0)));
    };
    llw::Frame f;
    llw::Set s = Channels(0x3F, 0, 6);
    s.dmixType = 1;
    s.dmixCodes = {0x100 + 217, 0x100 + 233, 0, 0x100 + 217, 0, 0x100 + 217,
                   0x100 + 217, 0, 0x100 + 241, 0, 0x100 + 217, 0x100 + 217};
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

}  // namespace

// A 5.1 secondary mixed into a primary decoded to stereo from a 5.1 set that carries its own
// stereo down-mix: the fold rows are the primary's coefficients as carried (no -3 or -6 dB
// scale); a primary without them, or with them made for another layout, folds by the built-in
// rows at -6 dB (LFE folded in).
TEST(EmbeddedDownMixCoefficients, MixOutFoldTakesThePrimarysCarriedRows) {
    const std::vector<uint32_t> codes = {0x100 + 201, 0x100 + 241, 0, 0x100 + 190, 0, 0x100 + 170,
                                         0x100 + 201, 0, 0x100 + 241, 0, 0x100 + 190, 150};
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
    EXPECT_EQ(secondary.nMixDwnMixMtrx[0][0], 23193);  // C to C at -3 dB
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
    f.maskBits = 16;  // room for Rsr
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
    llw::Set front = Channels(0x06, 0, 2), rest = Channels(0x39, 2, 4);  // L R; C Ls Rs LFE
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
    const int32_t want[2][6] = {
        {Gain(rest.dmixCodes[1]), Gain(rest.dmixCodes[0]), 0, Gain(rest.dmixCodes[2]), Gain(rest.dmixCodes[3]),
         Gain(rest.dmixCodes[4])},
        {Gain(rest.dmixCodes[6]), 0, Gain(rest.dmixCodes[5]), Gain(rest.dmixCodes[7]), Gain(rest.dmixCodes[8]),
         Gain(rest.dmixCodes[9])}};
    for (unsigned row = 0; row < 2; ++row)
        for (unsigned c = 0; c < 6; ++c) EXPECT_EQ(int32_t(m[row][c]), want[row][c]) << row << "," << c;
    EXPECT_EQ(e->GetStereoPrmDownMixScaleCoeff(),
              unsigned(std::floor((double(Gain(rest.dmixCodes[0])) + Gain(rest.dmixCodes[5])) * 0.5 + 0.5)));
    // The stereo itself is the stereo set as coded (the row's scale taken out), its scale put back.
    const CBufferAudioCh* L = ByMask(*e, KTL_CH_L);
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->nNumSamples, kN);
    for (size_t i = 0; i < kN; ++i)
        EXPECT_NEAR(double(L->pnSamples[i]), double(front.pcm[0][i]) * Gain(rest.dmixCodes[0]) / 32768.0, 1.0) << i;
}

namespace {

// Set descriptions the embedded down-mix cannot be undone by fail the frame with their message:
// a set of two bands mixing into channels of one band (its band 1 has nowhere to go), and a
// parallel set embedding after a chain of hierarchical embedding sets (the chain's channels
// would carry a mix the parallel set's rows do not describe).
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
        cases.push_back({"two bands into one", f, "channel set 1 of 2 bands mixes into channel 0 of fewer bands."});
    }
    {
        llw::Frame f;
        llw::Set front = Channels(0x06, 0, 2), centre = Channels(0x01, 2, 1), rear = Channels(0x18, 3, 2);
        centre.primary = false;
        centre.dmixEmbedded = true;
        centre.dmixCodes = {0x100 + 217, 0x100 + 217, 0x100 + 217, 0x100 + 217};
        rear.primary = false;
        rear.hierarchical = false;
        rear.dmixEmbedded = true;
        rear.dmixCodes = twoRows;  // rows L R, and C of the hierarchical centre set
        rear.dmixCodes.insert(rear.dmixCodes.end(), {0x100 + 241, 0, 0});
        f.sets = {front, centre, rear};
        cases.push_back({"parallel after a chain", f,
                         "channel set 2 embeds a down-mix after a chain of hierarchical sets; only a chain of "
                         "hierarchical sets or parallel sets alone are undone."});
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

}  // namespace
