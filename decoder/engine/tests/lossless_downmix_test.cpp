// Lossless frames of the real frame encoder decoded by an asset engine that is asked for a
// down-mix: the decoded channels leave as the target layout, equal to the down-mix computed here
// from the default coefficients (sum of (c x x + 2^14) >> 15 per input), 16-bit channels aligned
// to the 24-bit scale first; full-scale input is limited into 24 bits with the sum's sign.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

using Frame = std::vector<std::vector<int32_t>>; // [channel][sample]

constexpr unsigned kLen = 512;

// Tones of different pitch per channel at `amp` of full scale (bits wide), or full-scale square
// waves of different period when amp is 0.
std::vector<Frame> MakePcm(unsigned channels, int bits, double amp, unsigned frames) {
    const double peak = double((int64_t{1} << (bits - 1)) - 1);
    std::vector<Frame> pcm(frames, Frame(channels, std::vector<int32_t>(kLen)));
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            for (unsigned i = 0; i < kLen; ++i) {
                const double t = double(f * kLen + i);
                pcm[f][c][i] = amp > 0 ? int32_t(std::lround(amp * peak * std::sin(0.013 * (c + 1) * t + c)))
                               : ((f * kLen + i) / (11 + c)) % 2 ? int32_t(peak)
                                                                 : int32_t(-peak - 1);
            }
    return pcm;
}

struct Decoded {
    bool ok = true;
    std::string text;          // what the decoder printed
    std::vector<Frame> byMask; // per frame: samples of the buffers labelled with kMasks order
};

// Encodes the frames as one channel set, decodes each through the engine and collects, per
// frame, the buffer carrying each of `masks` (empty when no buffer carries it).
// firstSet > 0: the first firstSet channels form the primary set, the rest a second set, which
// carries `restCodes` as down-mix coefficients (not mixed in) when there are any. The primary
// set takes the lowest bits of chMask, or the bits of firstMask when it is given.
Decoded EncodeAndDecode(CKTLDecEngine& e, unsigned channels, int bits, uint32_t chMask,
                        const std::vector<Frame>& pcm, const std::vector<uint32_t>& masks,
                        unsigned firstSet = 0, const std::vector<unsigned>& restCodes = {},
                        uint32_t firstMask = 0) {
    const unsigned first = firstSet != 0 ? firstSet : channels;
    LLChSetInfo set;
    set.numCh = first;
    set.bitWidth = bits;
    set.sampleRate = 48000;
    set.chMask = chMask;
    LLEncoderSetup setup;
    if (first < channels) {
        uint32_t low = 0;
        for (unsigned b = 0, k = 0; b < 32 && k < first; ++b)
            if (chMask & (1u << b)) {
                low |= 1u << b;
                ++k;
            }
        if (firstMask != 0) low = firstMask;
        set.chMask = low;
        LLChSetInfo rest = set;
        rest.numCh = channels - first;
        rest.chMask = chMask & ~low;
        rest.primary = false;
        rest.dmixPresent = !restCodes.empty();
        setup.sets = {set, rest};
    } else {
        setup.sets = {set};
    }
    setup.frameLength = kLen;
    setup.inputWidth = bits;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    Decoded out;
    for (const Frame& frame : pcm) {
        std::vector<LLSetFrameInput> in(setup.sets.size());
        for (size_t c = 0; c < frame.size(); ++c) {
            LLSetFrameInput& target = in[c < first ? 0 : 1];
            target.bands.resize(1);
            target.bands[0].push_back(frame[c].data());
        }
        if (in.size() > 1) in[1].dmixCodes = restCodes;
        std::vector<int> words(enc.MaxFrameWords());
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<unsigned char> bytes(r.bytes);
        for (uint64_t k = 0; k < r.bytes; ++k)
            bytes[k] = uint8_t(uint32_t(words[k / 4]) >> (24 - 8 * (k % 4)));
        const enginetest::DecodeRun run = enginetest::DecodeXLL(e, bytes.data(), bytes.size(), channels);
        const bool ok = run.ok;
        const std::string& text = run.text;
        if (firstSet == 0 || !restCodes.empty()) {
            EXPECT_TRUE(ok) << text;
        }
        out.text += text;
        out.ok = out.ok && ok;
        out.byMask.emplace_back();
        for (uint32_t m : masks) {
            out.byMask.back().emplace_back();
            for (const CBufferAudioCh& b : e.m_pLossyEngine->m_DecBuffer)
                if (b.GetChMaskEnabled() && b.nChMask == m)
                    out.byMask.back().back().assign(b.pnSamples, b.pnSamples + b.nNumSamples);
        }
    }
    return out;
}

// An engine asked to down-mix to `target`, the LFE kept as its own output or mixed in.
std::unique_ptr<CKTLDecEngine> DownMixEngine(int target, bool lfeOut) {
    auto e = std::make_unique<CKTLDecEngine>();
    KTLDecDownMixSettings s;
    s.nDwnMixAMODE = target;
    s.bLFEOutput = lfeOut;
    e->ResetDownMixConfig(s);
    return e;
}

int64_t Term(int64_t c, int64_t x) {
    return (c * x + 16384) >> 15;
}

// 5.1 to stereo. LFE mixed in (gain 1.0): rows [11597 16384 0 11597 0 11597] and
// [11597 0 16384 0 11597 11597] over C L R Ls Rs LFE (level 0.5). LFE kept as its own output:
// level 0.7078 (23193), rows [16416 23193 0 16416 0] / [16416 0 23193 0 16416], and the LFE
// scaled by the mean of the two unity-path gains, 23193.
TEST(LosslessDownMix, FiveOneDecodesAsItsStereoDownMix) {
    for (bool lfeOut : {false, true}) {
        SCOPED_TRACE(lfeOut ? "LFE output" : "LFE mixed in");
        const auto e = DownMixEngine(2, lfeOut);
        const auto pcm = MakePcm(6, 24, 0.15, 3);
        const Decoded d = EncodeAndDecode(*e, 6, 24, 0x3F, pcm, {KTL_CH_L, KTL_CH_R, KTL_CH_LFE1, KTL_CH_C});
        ASSERT_TRUE(d.ok);
        const int64_t a = lfeOut ? 16416 : 11597, u = lfeOut ? 23193 : 16384, g = lfeOut ? 0 : 11597;
        for (size_t f = 0; f < pcm.size(); ++f) {
            const Frame& x = pcm[f]; // C L R Ls Rs LFE
            std::vector<int32_t> L(kLen), R(kLen), LFE(kLen);
            for (unsigned i = 0; i < kLen; ++i) {
                L[i] = int32_t(Term(a, x[0][i]) + Term(u, x[1][i]) + Term(a, x[3][i]) + Term(g, x[5][i]));
                R[i] = int32_t(Term(a, x[0][i]) + Term(u, x[2][i]) + Term(a, x[4][i]) + Term(g, x[5][i]));
                LFE[i] = int32_t(Term(23193, x[5][i]));
            }
            EXPECT_EQ(d.byMask[f][0], L) << f;
            EXPECT_EQ(d.byMask[f][1], R) << f;
            // The LFE is either its own (scaled) output or folded away; the centre is gone.
            if (lfeOut) {
                EXPECT_EQ(d.byMask[f][2], LFE) << f;
            } else {
                EXPECT_TRUE(d.byMask[f][2].empty());
            }
            EXPECT_TRUE(d.byMask[f][3].empty());
        }
    }
}

// 16-bit stereo to mono: both channels are aligned to the 24-bit scale (x 256), then mixed by the
// two-channel mono row (23193, 23193) at level 0.7078 (23193): 16416 each.
TEST(LosslessDownMix, SixteenBitStereoToMonoIsAlignedFirst) {
    const auto e = DownMixEngine(0, false);
    const auto pcm = MakePcm(2, 16, 0.3, 2);
    const Decoded d = EncodeAndDecode(*e, 2, 16, KTL_CH_L | KTL_CH_R, pcm, {KTL_CH_C, KTL_CH_L, KTL_CH_R});
    ASSERT_TRUE(d.ok);
    for (size_t f = 0; f < pcm.size(); ++f) {
        std::vector<int32_t> C(kLen);
        for (unsigned i = 0; i < kLen; ++i)
            C[i] =
                int32_t(Term(16416, int64_t(pcm[f][0][i]) * 256) + Term(16416, int64_t(pcm[f][1][i]) * 256));
        EXPECT_EQ(d.byMask[f][0], C) << f;
        EXPECT_TRUE(d.byMask[f][1].empty());
        EXPECT_TRUE(d.byMask[f][2].empty());
    }
}

// Full-scale square waves in all six channels sum far beyond 24 bits: every output sample stays
// inside the 24-bit range and keeps the sign of the unlimited sum (never wrapped).
TEST(LosslessDownMix, FullScaleInputIsLimitedNeverWrapped) {
    const auto e = DownMixEngine(2, false);
    const auto pcm = MakePcm(6, 24, 0.0, 2);
    const Decoded d = EncodeAndDecode(*e, 6, 24, 0x3F, pcm, {KTL_CH_L});
    ASSERT_TRUE(d.ok);
    unsigned beyond = 0;
    for (size_t f = 0; f < pcm.size(); ++f) {
        ASSERT_EQ(d.byMask[f][0].size(), kLen);
        for (unsigned i = 0; i < kLen; ++i) {
            const Frame& x = pcm[f];
            const int64_t sum =
                Term(11597, x[0][i]) + Term(16384, x[1][i]) + Term(11597, x[3][i]) + Term(11597, x[5][i]);
            const int32_t y = d.byMask[f][0][i];
            EXPECT_GE(y, -8388608);
            EXPECT_LE(y, 8388607);
            if (sum != 0) {
                EXPECT_EQ(y > 0, sum > 0) << f << " " << i;
            }
            if (std::llabs(sum) > 8388607) ++beyond;
        }
    }
    EXPECT_GT(beyond, 0u); // the input really needed limiting
}

// 7.1 in two sets (5.1, then Lsr Rsr) to stereo, the rear set carrying no down-mix
// coefficients: the rear pair cannot be folded into the 5.1 arrangement, so the frame fails by
// name instead of leaving Lsr and Rsr beside the stereo down-mix.
TEST(LosslessDownMix, ExtensionChannelsWithoutCoefficientsFailByName) {
    const auto e = DownMixEngine(2, false);
    const auto pcm = MakePcm(8, 24, 0.1, 1);
    const Decoded d = EncodeAndDecode(*e, 8, 24, 0x1BF, pcm, {KTL_CH_L}, 6);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(
        d.text.find("2 channels beyond arrangement 9 carry no down-mix coefficients to fold them in with."),
        std::string::npos)
        << d.text;
}

// 7.1 in two sets (5.1, then Lsr Rsr) to stereo, the rear set carrying down-mix coefficients
// that are not mixed in: rows C L R LFE at 0 dB without coefficients; rows Ls and Rs at -3 dB
// (code 0x100 + 217: scale table[216] = 23170, inverse table entry 176) taking Lsr resp. Rsr at
// -3 dB, stored divided by the row scale. The rear pair is folded in first, Ls' = limit24((s x
// (Ls + (c x Lsr + 2^14) >> 15) + 2^14) >> 15), then 5.1 goes to stereo through the default rows
// [11597 16384 0 11597 0 11597] / [11597 0 16384 0 11597 11597]. Quiet input equals that chain
// exactly; full-scale square waves stay inside 24 bits with the sign of the chain's sum.
TEST(LosslessDownMix, RearSetFoldedInByItsCoefficientsThenDownMixed) {
    const std::vector<unsigned> codes = {0x100 | 241, 0, 0,           0x100 | 241, 0,           0,
                                         0x100 | 241, 0, 0,           0x100 | 217, 0x100 | 217, 0,
                                         0x100 | 217, 0, 0x100 | 217, 0x100 | 241, 0,           0};
    const int64_t s = CKTLSubStrmHdr::nDmixCoeffTable[216], inv = CKTLSubStrmHdr::nInvDmixCoeffTable[176];
    ASSERT_EQ(s, 23170);
    const int64_t c = (s * inv + 32768) >> 16;
    for (double amp : {0.1, 0.0}) {
        SCOPED_TRACE(amp > 0 ? "quiet" : "full scale");
        const auto e = DownMixEngine(2, false);
        const auto pcm = MakePcm(8, 24, amp, 3);
        const Decoded d = EncodeAndDecode(*e, 8, 24, 0x1BF, pcm,
                                          {KTL_CH_L, KTL_CH_R, KTL_CH_LSR, KTL_CH_RSR, KTL_CH_LS}, 6, codes);
        ASSERT_TRUE(d.ok) << d.text;
        unsigned beyond = 0;
        for (size_t f = 0; f < pcm.size(); ++f) {
            const Frame& x = pcm[f]; // C L R Ls Rs LFE Lsr Rsr
            for (unsigned o = 0; o < 2; ++o) {
                ASSERT_EQ(d.byMask[f][o].size(), kLen) << f;
                for (unsigned i = 0; i < kLen; ++i) {
                    const int64_t rear = x[3 + o][i] + Term(c, x[6 + o][i]);
                    const int64_t surround = std::clamp<int64_t>(Term(s, rear), -8388608, 8388607);
                    const int64_t sum = Term(11597, x[0][i]) + Term(16384, x[1 + o][i]) +
                                        Term(11597, surround) + Term(11597, x[5][i]);
                    const int32_t y = d.byMask[f][o][i];
                    if (amp > 0) {
                        ASSERT_EQ(y, sum) << "frame " << f << " output " << o << " sample " << i;
                        continue;
                    }
                    EXPECT_GE(y, -8388608);
                    EXPECT_LE(y, 8388607);
                    if (sum != 0) {
                        EXPECT_EQ(y > 0, sum > 0) << f << " " << i;
                    }
                    if (std::llabs(sum) > 8388607) ++beyond;
                }
            }
            // The rear pair and the surrounds are folded away.
            for (unsigned m = 2; m < 5; ++m)
                EXPECT_TRUE(d.byMask[f][m].empty()) << f << " " << m;
        }
        if (amp == 0.0) {
            EXPECT_GT(beyond, 0u); // the input really needed limiting
        }
    }
}

// The frame header's choice of sets decides what the engine does with a set that carries down-mix
// coefficients without having mixed them in: the set is folded into the sets before it, and a
// PCM-domain down-mix follows only when the folded arrangement is not yet the one asked for, from
// that folded arrangement (the folded set's channels are not mixed in a second time). Worked
// here: each row r of the primary set becomes limit24(Term(s_r, x_r + sum_j Term(c_rj, y_j))),
// s_r the row's scale and c_rj the coded gain divided by it (c = (gain x inverse scale + 2^15)
// >> 16); then, where a down-mix follows, the default rows of the folded arrangement at its level.
struct FoldCase {
    const char* name;
    uint32_t primary, rest; // channel masks of the two sets
    int target;             // arrangement asked for
    // Per row of the primary set (in mask order): scale level, then one level per channel of the
    // rest set (in mask order); 0 = no contribution. Level l is entry l - 1 of the table.
    std::vector<std::vector<unsigned>> rows;
    // The PCM-domain down-mix of the folded rows (Q15, level applied), one row per output of
    // `outputs`; empty: no down-mix follows.
    std::vector<std::vector<int64_t>> dmix;
    std::vector<uint32_t> outputs; // masks of the outputs, in order
    std::vector<uint32_t> gone;    // masks no buffer may carry any more
};

const FoldCase kFoldCases[] = {
    // Stereo with a 5.1 set above it, asked for stereo: C and the own-side surround at -3 dB into
    // L and R under -3 dB scales; the LFE carries no coefficient. Stereo is what is asked for.
    {"StereoBelowFiveOne",
     KTL_CH_L | KTL_CH_R,
     KTL_CH_C | KTL_CH_LS | KTL_CH_RS | KTL_CH_LFE1,
     2,
     {{217, 217, 217, 0, 0}, {217, 217, 0, 217, 0}},
     {},
     {KTL_CH_L, KTL_CH_R},
     {KTL_CH_C, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1}},
    // L R Ls Rs with the centre above, asked for L R Ls Rs: the centre into the fronts at -3 dB
    // under -3 dB scales, the surround rows scaled by -1.5 dB without a contribution.
    {"QuadBelowCentre",
     KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS,
     KTL_CH_C,
     8,
     {{217, 217}, {217, 217}, {229, 0}, {229, 0}},
     {},
     {KTL_CH_L, KTL_CH_R, KTL_CH_LS, KTL_CH_RS},
     {KTL_CH_C}},
    // The same asked for stereo: the folded L R Ls Rs go to stereo by the arrangement-8 rows
    // (32768 0 23193 0 / 0 32768 0 23193) at level 0.7078 (23193): 23193 and 16416.
    {"QuadBelowCentreToStereo",
     KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS,
     KTL_CH_C,
     2,
     {{217, 217}, {217, 217}, {229, 0}, {229, 0}},
     {{23193, 0, 16416, 0}, {0, 23193, 0, 16416}},
     {KTL_CH_L, KTL_CH_R},
     {KTL_CH_C, KTL_CH_LS, KTL_CH_RS}},
};

void PrintTo(const FoldCase& k, std::ostream* o) {
    *o << k.name;
}

class CarriedCoefficientFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(CarriedCoefficientFold, FoldedOnceThenDownMixedFromTheFoldedArrangement) {
    const FoldCase& k = GetParam();
    const unsigned first = unsigned(std::popcount(k.primary)), rest = unsigned(std::popcount(k.rest));
    std::vector<unsigned> codes;
    for (const auto& row : k.rows)
        for (unsigned level : row)
            codes.push_back(level == 0 ? 0 : 0x100 | level);
    const auto gain = [](unsigned level) {
        return level == 0 ? 0 : int64_t(CKTLSubStrmHdr::nDmixCoeffTable[level - 1]);
    };
    const auto inverse = [](unsigned level) {
        return int64_t(CKTLSubStrmHdr::nInvDmixCoeffTable[level - 41]);
    };

    const auto e = DownMixEngine(k.target, false);
    const auto pcm = MakePcm(first + rest, 24, 0.1, 3);
    std::vector<uint32_t> masks = k.outputs;
    masks.insert(masks.end(), k.gone.begin(), k.gone.end());
    const Decoded d =
        EncodeAndDecode(*e, first + rest, 24, k.primary | k.rest, pcm, masks, first, codes, k.primary);
    ASSERT_TRUE(d.ok) << d.text;
    // The frame header chose to decode every set and fold the upper one in.
    EXPECT_EQ(e->m_pLossLessEngine->m_DmixDecision.nBranch, KTLLLDownMixDecision::kEmbeddedCoeffs);
    EXPECT_EQ(e->m_pLossLessEngine->m_nNumChSetsDecoded, 2u);
    for (size_t f = 0; f < pcm.size(); ++f) {
        const Frame& x = pcm[f]; // the primary set's channels, then the upper set's
        Frame folded(first, std::vector<int32_t>(kLen));
        for (unsigned r = 0; r < first; ++r) {
            const int64_t s = gain(k.rows[r][0]), inv = inverse(k.rows[r][0]);
            for (unsigned i = 0; i < kLen; ++i) {
                int64_t v = x[r][i];
                for (unsigned j = 0; j < rest; ++j)
                    if (k.rows[r][j + 1] != 0)
                        v += Term((gain(k.rows[r][j + 1]) * inv + 32768) >> 16, x[first + j][i]);
                folded[r][i] = int32_t(std::clamp<int64_t>(s == 32768 ? v : Term(s, v), -8388608, 8388607));
            }
        }
        Frame want = folded;
        if (!k.dmix.empty()) {
            want.assign(k.dmix.size(), std::vector<int32_t>(kLen));
            for (size_t o = 0; o < k.dmix.size(); ++o)
                for (unsigned i = 0; i < kLen; ++i) {
                    int64_t v = 0;
                    for (unsigned c = 0; c < first; ++c)
                        v += Term(k.dmix[o][c], folded[c][i]);
                    want[o][i] = int32_t(v);
                }
        }
        for (size_t o = 0; o < k.outputs.size(); ++o)
            EXPECT_EQ(d.byMask[f][o], want[o]) << "frame " << f << " output " << o;
        for (size_t g = 0; g < k.gone.size(); ++g)
            EXPECT_TRUE(d.byMask[f][k.outputs.size() + g].empty()) << "frame " << f << " mask " << k.gone[g];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CarriedCoefficientFold, ::testing::ValuesIn(kFoldCases),
                         [](const ::testing::TestParamInfo<FoldCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
