// Embedded down-mixes and alternate surrounds of a lossless frame: the next-set chain, which set
// embeds a down-mix, the embedded stereo set and the primary down-mix it carries, alternate
// surround pairs, the LFE channel, the first frame of a down-mix and the previous frame's
// coefficients, on frames of the test writer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "lossless/tests/LLTestDecoder.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/LLFrameWriter.h"

namespace {

constexpr unsigned C = 0x1, L = 0x2, R = 0x4, Ls = 0x8, Rs = 0x10, LFE = 0x20, Lsr = 0x80, Rsr = 0x100,
                   Lss = 0x200, Rss = 0x400;

llw::Set MakeSet(unsigned mask, bool primary = true, unsigned rate = 48000) {
    std::vector<std::vector<int32_t>> pcm;
    const unsigned channels = unsigned(__builtin_popcount(mask));
    for (unsigned c = 0; c < channels; ++c) {
        std::vector<int32_t> v(64);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = int32_t(std::lround(2e5 * std::sin(0.013 * double((c + 1) * i))));
        pcm.push_back(std::move(v));
    }
    llw::Set s = llw::MakeSet(rate, 24, mask, std::move(pcm), 1);
    s.primary = primary;
    return s;
}

// Codes of an embedded down-mix of `channels` own channels into `rows` earlier channels: per row
// the scale code, then one code per own channel.
std::vector<uint32_t> Codes(unsigned rows, unsigned channels, unsigned scaleIndex, unsigned seed) {
    std::vector<uint32_t> codes;
    for (unsigned r = 0; r < rows; ++r) {
        codes.push_back(0x100 + scaleIndex);
        for (unsigned c = 0; c < channels; ++c)
            codes.push_back(((r + c + seed) % 3 == 0 ? 0 : 0x100) + 150 + 7 * r + 11 * c + seed);
    }
    return codes;
}

// A set that embeds its down-mix into the `rows` channels before it.
llw::Set Embedding(unsigned mask, unsigned rows, unsigned seed = 0) {
    llw::Set s = MakeSet(mask, false);
    s.dmixEmbedded = true;
    s.dmixCodes = Codes(rows, unsigned(__builtin_popcount(mask)), 230, seed);
    return s;
}

// Q15 value of a 9-bit code, straight from the format's coefficient table.
int32_t Gain(uint32_t code) {
    const unsigned index = code & 0xFF;
    const int32_t g = index == 0 ? 0 : int32_t(CKTLSubStrmHdr::nDmixCoeffTable[index - 1]);
    return (code & 0x100) ? g : -g;
}

// A test decoder that keeps the bytes and words of the last frame whose headers it parsed.
struct Engine : lltest::Decoder {
    bool Header(const llw::Frame& f) {
        bytes = llw::Write(f);
        words = llw::Words(bytes);
        return lltest::Decoder::Header(words, bytes.size());
    }
    llw::Bytes bytes;
    std::vector<int> words;
};

llw::Frame Frame(std::vector<llw::Set> sets) {
    llw::Frame f;
    f.maskBits = 16; // room for the side surrounds
    f.sets = std::move(sets);
    return f;
}

} // namespace

TEST(LosslessEmbedded, LayoutQueriesOnFrames) {
    struct Case {
        const char* name;
        llw::Frame frame;
        int next0;     // GetNextChSetIndex(0, false)
        int embedding; // ChSetHasEmbeddedESData(0, j): j, or -1 when none
        bool embStereo;
        int lfeCh, lfeSet; // -1 when no LFE
        bool primaryLfe;
        int altSet, altSetEmbedded; // GetAltSrrdChSet without and with the embedded set
        unsigned altMask;           // of the embedded form
        int amode, primaryAmode;
    };
    const Case cases[] = {
        // 7.1 as an embedded stereo: L R primary; C Ls Rs LFE folded into it; Lsr Rsr after.
        {"7.1 embedded stereo",
         Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2), MakeSet(Lsr | Rsr, false)}), 1, 1, true, 5,
         1, false, -1, -1, 0, 9, 2},
        // C in a set of its own after the embedding set: not an embedded stereo.
        {"C apart", Frame({MakeSet(L | R), Embedding(Ls | Rs | LFE, 2), MakeSet(C, false)}), 1, 1, false, 4,
         1, false, -1, -1, 0, 9, 2},
        // 5.1 in one primary set: nothing embedded, the LFE primary.
        {"5.1", Frame({MakeSet(C | L | R | Ls | Rs | LFE)}), -1, -1, false, 5, 0, true, -1, -1, 0, 9, 9},
        // C L R LFE with side surrounds in place of Ls Rs: an alternate surround in the primary set.
        {"alternate surround", Frame({MakeSet(C | L | R | LFE | Lss | Rss)}), -1, -1, false, 3, 0, true, 0, 0,
         Lss | Rss, 9, 9},
        // Embedded stereo whose embedding set holds the side surrounds: found only with the flag.
        {"embedded alternate surround", Frame({MakeSet(L | R), Embedding(C | LFE | Lss | Rss, 2)}), 1, 1,
         true, 3, 1, false, -1, 1, Lss | Rss, 9, 2},
        // Two primary sets: the next set of the first is past the primary group.
        {"two primary sets", Frame({MakeSet(L | R), MakeSet(C, true), MakeSet(Ls | Rs, false)}), 2, -1, false,
         -1, -1, false, -1, -1, 0, 9, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Engine en;
        ASSERT_TRUE(en.Header(k.frame));
        EXPECT_EQ(en.e.GetNextChSetIndex(0, false), k.next0);
        int j = -1;
        EXPECT_EQ(en.e.ChSetHasEmbeddedESData(0, j), k.embedding >= 0);
        if (k.embedding >= 0) {
            EXPECT_EQ(j, k.embedding);
        }
        EXPECT_EQ(en.e.HaveEmbeddedStereo(), k.embStereo);
        int ch = -1, set = -1;
        EXPECT_EQ(en.e.GetLFEChannelIndex(ch, set), k.lfeCh >= 0);
        EXPECT_EQ(ch, k.lfeCh);
        EXPECT_EQ(set, k.lfeSet);
        EXPECT_EQ(en.e.LLPrimaryGrpHasLFE(), k.primaryLfe);
        EXPECT_EQ(en.e.HaveAltSrrd(false), k.altSet >= 0);
        EXPECT_EQ(en.e.HaveAltSrrd(true), k.altSetEmbedded >= 0);
        EXPECT_TRUE(en.e.GetAltSrrdChSet(set, false) || set == -1);
        EXPECT_EQ(set, k.altSet);
        unsigned mask = 0;
        EXPECT_EQ(en.e.GetAltSrrdChMask(mask, true), k.altSetEmbedded >= 0);
        EXPECT_EQ(mask, k.altMask);
        int last = -1;
        EXPECT_EQ(en.e.DeriveLLAMODE(last, false), k.amode);
        EXPECT_EQ(en.e.DeriveLLAMODE(last, true), k.primaryAmode);
    }
    // Out of range indexes answer -1 and false.
    Engine en;
    ASSERT_TRUE(en.Header(Frame({MakeSet(L | R)})));
    int j = 0;
    unsigned mask = 0;
    EXPECT_EQ(en.e.GetNextChSetIndex(-1, false), -1);
    EXPECT_EQ(en.e.GetNextChSetIndex(5, false), -1);
    EXPECT_FALSE(en.e.ChSetHasEmbeddedESData(7, j));
    EXPECT_FALSE(en.e.ChSetHasAltSrrd(3, mask));
    EXPECT_FALSE(en.e.ChSetHasAltSrrd(-1, mask));
}

TEST(LosslessEmbedded, ParallelSetsEmbedBeforeTheNextHierarchicalSet) {
    // C L R primary; a parallel set without a down-mix; a parallel set embedding into C L R; a
    // hierarchical set after them.
    llw::Set p1 = MakeSet(Ls | Rs, false), p2 = Embedding(LFE, 3), h = MakeSet(Lsr | Rsr, false);
    p1.hierarchical = false;
    p2.hierarchical = false;
    Engine en;
    ASSERT_TRUE(en.Header(Frame({MakeSet(C | L | R), p1, p2, h})));
    int j = -1;
    ASSERT_TRUE(en.e.ChSetHasEmbeddedESData(0, j));
    EXPECT_EQ(j, 2);
    EXPECT_EQ(en.e.GetChSetDecByIndex(2)->m_nDmixRows, 3u);
    // The same embedding set behind a hierarchical one does not count (it now folds into the
    // five channels of both sets before it).
    p1.hierarchical = true;
    p2 = Embedding(LFE, 5);
    p2.hierarchical = false;
    Engine en2;
    ASSERT_TRUE(en2.Header(Frame({MakeSet(C | L | R), p1, p2, h})));
    EXPECT_FALSE(en2.e.ChSetHasEmbeddedESData(0, j));
    EXPECT_EQ(j, 1);
}

TEST(LosslessEmbedded, PrimaryDownMixFromTheEmbeddedStereoSet) {
    struct Case {
        unsigned mask;  // of the embedding set
        int columns[4]; // column (C L R Ls Rs LFE = 0..5) of each of its channels, bit order
        int amode;
    };
    const Case cases[] = {
        {C | Ls | Rs | LFE, {0, 3, 4, 5}, 9},
        {C | LFE | Lss | Rss, {0, 5, 3, 4}, 9}, // side surrounds take the free surround columns
        {Ls | Rs, {3, 4, -1, -1}, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mask);
        const llw::Set emb = Embedding(k.mask, 2, 5);
        Engine en;
        ASSERT_TRUE(en.Header(Frame({MakeSet(L | R), emb})));
        ASSERT_TRUE(en.e.HaveEmbeddedStereo());
        // Independent matrix: the row scales on L and R, each own channel's codes in its column.
        const unsigned n = unsigned(__builtin_popcount(k.mask));
        int32_t expect[2][6] = {};
        expect[0][1] = Gain(emb.dmixCodes[0]);
        expect[1][2] = Gain(emb.dmixCodes[n + 1]);
        for (unsigned r = 0; r < 2; ++r)
            for (unsigned c = 0; c < n; ++c)
                expect[r][k.columns[c]] = Gain(emb.dmixCodes[r * (n + 1) + 1 + c]);
        int32_t v[2][6] = {};
        unsigned amode = 0;
        ASSERT_TRUE(en.e.GetChSetDecByIndex(1)->DeriveEmbeddedStereoPrmDownMix(v, amode));
        EXPECT_EQ(amode, unsigned(k.amode));
        for (unsigned r = 0; r < 2; ++r)
            for (unsigned c = 0; c < 6; ++c)
                EXPECT_EQ(v[r][c], expect[r][c]) << r << "," << c;
        // The frame header has handed it to the stereo set: a looked-up down-mix of type 1 in two
        // rows over the decoded layout's channels in their order, then the LFE.
        const CKTLLLChSetDecoder& st = *en.e.GetChSetDecByIndex(0);
        EXPECT_EQ(st.m_nDmixType, 1u);
        EXPECT_EQ(st.m_nDmixRows, 2u);
        ASSERT_TRUE(st.m_bDmixLookedUp);
        const std::vector<int> columns = (k.mask & LFE)
                                             ? std::vector<int>{0, 1, 2, 3, 4, 5}
                                             : std::vector<int>{1, 2, 3, 4}; // C L R Ls Rs LFE / L R Ls Rs
        ASSERT_EQ(st.m_DmixCoeffs.size(), 2 * columns.size());
        for (unsigned r = 0; r < 2; ++r)
            for (size_t c = 0; c < columns.size(); ++c)
                EXPECT_EQ(st.GetDwnMixCoeffByIndex(unsigned(r * columns.size() + c)), expect[r][columns[c]]);
        int last = 0;
        EXPECT_EQ(en.e.m_nEmbStereoAMODE, en.e.DeriveLLAMODE(last, false));
        EXPECT_EQ(en.e.m_nEmbStereoLFE, (k.mask & LFE) ? 2 : 0);
    }
    // Not an embedded stereo: nothing derived, and the stereo set keeps no down-mix.
    Engine en;
    ASSERT_TRUE(en.Header(Frame({MakeSet(L | R), Embedding(Ls | Rs | LFE, 2), MakeSet(C, false)})));
    int32_t v[2][6] = {};
    unsigned amode = 0;
    EXPECT_FALSE(en.e.GetChSetDecByIndex(1)->DeriveEmbeddedStereoPrmDownMix(v, amode));
    EXPECT_TRUE(en.e.DeriveEmbeddedStereoPrmDownMixCoeff());
    EXPECT_FALSE(en.e.GetChSetDecByIndex(0)->m_bDmixLookedUp);
    EXPECT_EQ(en.e.m_nEmbStereoAMODE, -1);
    // Only a primary set takes a primary down-mix.
    EXPECT_FALSE(en.e.GetChSetDecByIndex(1)->SetPrmDownMixCoeff(v, 12));
    // A code past the table fails the derivation.
    llw::Set bad = Embedding(C | Ls | Rs | LFE, 2);
    bad.dmixCodes[2] = 0x100 + 243;
    Engine en3;
    ASSERT_TRUE(en3.Header(Frame({MakeSet(L | R), bad})));
    EXPECT_FALSE(en3.e.GetChSetDecByIndex(1)->DeriveEmbeddedStereoPrmDownMix(v, amode));
}

TEST(LosslessEmbedded, FirstFrameOfADownMixAndThePreviousFramesCoefficients) {
    const llw::Set a = MakeSet(C | L | R), first = Embedding(Ls | Rs, 3, 1),
                   second = Embedding(Ls | Rs, 3, 2);
    Engine en;
    ASSERT_TRUE(en.Header(Frame({a, first})));
    EXPECT_TRUE(en.e.IsXLLEmbDmixFirstFrame());
    // The first frame decodes whole.
    ASSERT_TRUE(en.e.DecodeFrame(en.words.data()));
    EXPECT_EQ(std::vector<int32_t>(en.e.m_pnMsbCh[0][0], en.e.m_pnMsbCh[0][0] + 64), a.pcm[0]);
    EXPECT_EQ(std::vector<int32_t>(en.e.m_pnMsbCh[0][4], en.e.m_pnMsbCh[0][4] + 64), first.pcm[1]);
    CKTLLLChSetDecoder& d = *en.e.GetChSetDecByIndex(1);
    EXPECT_EQ(d.GetPrevFrmDwnMixCoeffByIndex(0), 0); // nothing held yet
    ASSERT_TRUE(d.LookUpLLESDownMixCoefArray());
    int32_t scale = 0;
    ASSERT_TRUE(d.GetLLES_ScalePrmCh(2, scale));
    EXPECT_EQ(scale, Gain(first.dmixCodes[6]));
    EXPECT_FALSE(d.GetLLES_ScalePrmCh(3, scale));
    const int32_t firstCoeff = d.GetDwnMixCoeffByIndex(1);
    // The next frame holds the first frame's values as the previous ones.
    ASSERT_TRUE(en.Header(Frame({a, second})));
    EXPECT_FALSE(en.e.IsXLLEmbDmixFirstFrame());
    EXPECT_EQ(d.GetPrevFrmDwnMixCoeffByIndex(1), firstCoeff);
    // Scale index 230: inverse table entry 230 - 41.
    EXPECT_EQ(d.GetPrevInvDwnMixCoeffByChIndex(0), int32_t(CKTLSubStrmHdr::nInvDmixCoeffTable[230 - 41]));
    EXPECT_EQ(d.GetPrevInvDwnMixCoeffByChIndex(3), 0);
    EXPECT_EQ(d.GetPrevFrmDwnMixCoeffByIndex(9), 0);
    // Forgetting the previous frame makes the next one a first frame again.
    en.e.ResetPrevFrmDownMixCoeffFlag();
    EXPECT_TRUE(en.e.IsXLLEmbDmixFirstFrame());
    EXPECT_EQ(d.GetPrevFrmDwnMixCoeffByIndex(1), 0);
    // Debug modes 2 and 3 keep the embedded channels as they are: no first frame.
    for (unsigned mode : {2u, 3u}) {
        en.e.m_nOwnerDebugMode = mode;
        EXPECT_FALSE(en.e.IsXLLEmbDmixFirstFrame());
    }
    // A frame without a down-mix has no first frame.
    Engine plain;
    ASSERT_TRUE(plain.Header(Frame({a, MakeSet(Ls | Rs, false)})));
    EXPECT_FALSE(plain.e.IsXLLEmbDmixFirstFrame());
}

TEST(LosslessEmbedded, AverageRowScaleWithinNineDecibelsOfTheLargest) {
    // Index of a table entry (1-based code index) and its Q15 value.
    const auto entry = [](unsigned index) { return int32_t(CKTLSubStrmHdr::nDmixCoeffTable[index - 1]); };
    // The 9 dB window below unity ends at entry 169 (code 43 of the mix-coefficient codes).
    EXPECT_EQ(entry(169), 11627);
    EXPECT_NEAR(20.0 * std::log10(11627.0 / 32768.0), -9.0, 0.01);
    struct Case {
        std::vector<unsigned> scales; // scale index per row (C L R Ls Rs)
        bool ok;
    };
    const Case cases[] = {
        {{241, 241, 241, 241, 241}, true}, {{241, 241, 241, 193, 193}, true}, // -6 dB rows count
        {{241, 241, 241, 145, 145}, true},                                    // -12 dB rows do not
        {{217, 200, 217, 150, 190}, true}, // largest -3 dB: the window moves down with it
        {{60, 60, 60, 60, 60}, false},     // every scale below -20 dB
    };
    for (const Case& k : cases) {
        llw::Set emb = MakeSet(Lsr | Rsr, false);
        emb.dmixEmbedded = true;
        emb.dmixCodes = Codes(5, 2, 241, 3);
        for (unsigned r = 0; r < 5; ++r)
            emb.dmixCodes[r * 3] = 0x100 + k.scales[r];
        Engine en;
        ASSERT_TRUE(en.Header(Frame({MakeSet(C | L | R | Ls | Rs), emb})));
        unsigned scale = 0;
        ASSERT_EQ(en.e.GetLLAvgESDownMixScaleCoeff(scale), k.ok);
        if (!k.ok) continue;
        // Independent: the rows whose scale lies within 9 dB of the largest, averaged.
        int32_t largest = 0;
        for (unsigned s : k.scales)
            largest = std::max(largest, entry(s));
        int64_t sum = 0, n = 0;
        for (unsigned s : k.scales)
            if (20.0 * std::log10(double(entry(s)) / double(largest)) >= -9.0) {
                sum += entry(s);
                ++n;
            }
        EXPECT_EQ(scale, unsigned(sum / n));
    }
}

// The decoded sets a wanted down-mix arrangement chooses, and what the choice records for the
// owner, worked from each frame's layout: the walk starts at the primary group's layout and
// takes each later set holding C L R Ls Rs LFE until the layout reaches the request; sets that
// mixed their channels into the chosen ones are left undecoded (their down-mix kept), sets
// carrying coefficients are decoded and folded in, otherwise the chosen sets are down-mixed.
TEST(LosslessEmbedded, DecodedSetsForAWantedArrangement) {
    using B = KTLLLDownMixDecision;
    llw::Set rearCoeffs = MakeSet(Lsr | Rsr, false); // coefficients for the 5.1 rows, not mixed in
    rearCoeffs.dmixCodes = Codes(6, 2, 230, 4);
    const llw::Frame stereo71 =
        Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2), Embedding(Lsr | Rsr, 6)});
    const llw::Frame stereo51 = Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2)});
    struct Case {
        const char* name;
        llw::Frame frame;
        int request;
        bool lfeApart;
        bool ok;
        unsigned decoded; // sets decoded after the choice
        B::Branch branch;
        int amode, lfe;
        bool inv, lles;
        int esSet, initAmode;
        bool initES;
    };
    const Case cases[] = {
        {"5.1 set to stereo", Frame({MakeSet(C | L | R | Ls | Rs | LFE)}), 2, false, true, 1, B::kNeither, 9,
         2, false, false, -1, 9, false},
        {"embedded stereo to stereo", stereo51, 2, false, true, 1, B::kEmbeddedData, 2, 0, false, false, -1,
         -1, false},
        // The LFE kept apart lies in the embedding set: both sets, down-mixed from 5.1.
        {"embedded stereo, LFE apart", stereo51, 2, true, true, 2, B::kNeither, 9, 2, true, false, -1, 9,
         false},
        {"embedded stereo to mono", stereo51, 0, false, true, 1, B::kEmbeddedData, 2, 0, false, false, -1, 2,
         true},
        // Lt Rt asked of an embedded stereo: the sets above decide.
        {"embedded stereo to Lt Rt", stereo51, 4, false, true, 2, B::kNeither, 9, 2, true, false, -1, 9,
         false},
        {"7.1 nested to 5.1", stereo71, 9, false, true, 2, B::kEmbeddedData, 9, 2, true, false, -1, -1,
         false},
        {"7.1 nested to L R Ls Rs", stereo71, 8, false, true, 2, B::kEmbeddedData, 9, 2, true, false, -1, 9,
         true},
        {"7.1 nested to stereo", stereo71, 2, false, true, 1, B::kEmbeddedData, 2, 0, false, false, -1, -1,
         false},
        {"5.1 and rear coefficients to stereo", Frame({MakeSet(C | L | R | Ls | Rs | LFE), rearCoeffs}), 2,
         false, true, 2, B::kEmbeddedCoeffs, 9, 2, true, true, 0, 9, true},
        {"5.1 and plain rear set to stereo",
         Frame({MakeSet(C | L | R | Ls | Rs | LFE), MakeSet(Lsr | Rsr, false)}), 2, false, true, 1,
         B::kNeither, 9, 2, false, false, -1, 9, false},
        // Only a centre in the primary group: no arrangement to start from.
        {"centre only", Frame({MakeSet(C), MakeSet(L | R, false)}), 2, false, false, 2, B::kNone, -1, 0,
         false, false, -1, -1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Engine en;
        ASSERT_TRUE(en.Header(k.frame));
        en.e.m_bDwnMixLFESeparate = k.lfeApart;
        EXPECT_EQ(en.e.ManageNumChannelsDecodedByAMODE(k.request), k.ok);
        const KTLLLDownMixDecision& d = en.e.m_DmixDecision;
        EXPECT_EQ(en.e.m_nNumChSetsDecoded, k.decoded);
        EXPECT_EQ(d.nBranch, k.branch);
        EXPECT_EQ(d.nDecodedAMODE, k.amode);
        EXPECT_EQ(d.nDecodedLFE, k.lfe);
        EXPECT_EQ(d.bInvEmbeddedDmix, k.inv);
        EXPECT_EQ(d.bLLESDownMixOn, k.lles);
        EXPECT_EQ(d.nESCoeffChSet, k.esSet);
        EXPECT_EQ(d.nInitDmixAMODE, k.initAmode);
        EXPECT_EQ(d.bInitDmixWithES, k.initES);
    }
}

// The frame header's own choice: a wanted arrangement goes through the choice above, except
// that sets neither mixed into the chosen ones nor carrying coefficients are decoded all the
// same (their channels would otherwise be dropped from the down-mix unheard).
TEST(LosslessEmbedded, FrameHeaderChoosesTheSetsOfTheWantedArrangement) {
    struct Case {
        const char* name;
        llw::Frame frame;
        int request;
        unsigned decoded;
    };
    const Case cases[] = {
        {"embedded stereo", Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2)}), 2, 1},
        // L R Ls Rs from 7.1: the 5.1 sets with the rear pair's down-mix kept in them.
        {"7.1 nested to L R Ls Rs",
         Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2), Embedding(Lsr | Rsr, 6)}), 8, 2},
        {"no down-mix wanted", Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2)}), -1, 2},
        {"plain rear set", Frame({MakeSet(C | L | R | Ls | Rs | LFE), MakeSet(Lsr | Rsr, false)}), 2, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Engine en;
        en.e.m_nDwnMixAMODE = k.request;
        ASSERT_TRUE(en.Header(k.frame));
        EXPECT_EQ(en.e.m_nNumChSetsDecoded, k.decoded);
    }
}

// A wanted channel count: the primary group when it has that many (then every set that fits),
// else the later sets up to the one that reaches it, chosen as for an arrangement.
TEST(LosslessEmbedded, DecodedSetsForAWantedChannelCount) {
    const llw::Frame f = Frame({MakeSet(L | R), Embedding(C | Ls | Rs | LFE, 2), Embedding(Lsr | Rsr, 6)});
    struct Case {
        int channels;
        bool ok;
        unsigned decoded;
        KTLLLDownMixDecision::Branch branch;
    };
    const Case cases[] = {
        {2, true, 3, KTLLLDownMixDecision::kNone},         // the primary group has them
        {6, true, 2, KTLLLDownMixDecision::kEmbeddedData}, // 5.1, its rear pair mixed in
        {8, true, 3, KTLLLDownMixDecision::kNeither},      {9, false, 3, KTLLLDownMixDecision::kNone},
        {0, false, 3, KTLLLDownMixDecision::kNone},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.channels);
        Engine en;
        ASSERT_TRUE(en.Header(f));
        EXPECT_EQ(en.e.ManageNumChannelsDecodedByDecCh(k.channels), k.ok);
        EXPECT_EQ(en.e.m_nNumChSetsDecoded, k.decoded);
        EXPECT_EQ(en.e.m_DmixDecision.nBranch, k.branch);
    }
}

// Layout of the sets up to a given one and of the primary group.
TEST(LosslessEmbedded, LayoutOfTheSetsUpToOne) {
    Engine en;
    ASSERT_TRUE(en.Header(
        Frame({MakeSet(L | R), MakeSet(C, true), Embedding(Ls | Rs | LFE, 3), MakeSet(Lsr | Rsr, false)})));
    int last = -1;
    EXPECT_EQ(en.e.GetNumChInPrimaryChSetGrp(last), 3u);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(en.e.DerivePrimaryGrpAMODE(last), 5); // C L R
    unsigned amode = 0;
    ASSERT_TRUE(en.e.DeriveChSetLLAMODE(0, amode));
    EXPECT_EQ(amode, 2u);
    ASSERT_TRUE(en.e.DeriveChSetLLAMODE(2, amode));
    EXPECT_EQ(amode, 9u);
    EXPECT_FALSE(en.e.DeriveChSetLLAMODE(4, amode));
    EXPECT_TRUE(en.e.ChSetHasCorePrmCh(0));
    EXPECT_TRUE(en.e.ChSetHasCorePrmCh(2));
    EXPECT_FALSE(en.e.ChSetHasCorePrmCh(3)); // Lsr Rsr only
    EXPECT_FALSE(en.e.ChSetHasCorePrmCh(7));
    int j = -1;
    EXPECT_FALSE(en.e.ChSetHasEmbeddedESCoeff(3, j));
    EXPECT_TRUE(en.e.ChSetHasEmbeddedESCoeff(1, j));
    EXPECT_EQ(j, 2);
}
