// Channel-set validation: count, rate, width, band factor, mask, order, layout code, flags,
// and the downmix matrix of the primary set and of the sets after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "encoder/internal/Matrix.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;
using Chs = std::initializer_list<std::pair<const char*, const char*>>;

// Reads the labels in the current order of m_Channels, so a call after CheckChSetObjs shows how
// the check sorted the set.
std::vector<std::string> Tags(const CKTLEncChSetObj& s) {
    std::vector<std::string> t;
    for (const CSampleBin<int>* b : s.m_Channels)
        t.push_back(b->m_sLabel);
    return t;
}

// Each pair is a channel label and its placement keyword. The labels matter beyond display: the
// matrix tests below name their inputs and outputs by them.
const std::pair<const char*, const char*> C{"C", "KTL_CHCFG_CENTER"}, L{"L", "KTL_CHCFG_LEFT"},
    R{"R", "KTL_CHCFG_RIGHT"}, Ls{"Ls", "KTL_CHCFG_SRRD_LEFT"}, Rs{"Rs", "KTL_CHCFG_SRRD_RIGHT"},
    LFE{"LFE", "KTL_CHCFG_LFE_1"}, Cs{"Cs", "KTL_CHCFG_SRRD_CENTER"}, Lt{"Lt", "KTL_CHCFG_LT"},
    Rt{"Rt", "KTL_CHCFG_RT"};

TEST(ChSetCheck, LayoutsGiveMaskOrderAndAmode) {
    struct Case {
        const char* what;
        // An initializer_list only refers to its elements. They last as long as the cases array
        // because each row is brace-initialised in place; a Case returned from a helper function
        // would be left pointing at dead storage.
        Chs chs;
        std::vector<std::string> order;
        uint32_t mask;
        // bitsChMask is the position of the highest set mask bit plus one, not the number of
        // channels: L R has mask 6 (binary 110), which takes 3 bits for two channels.
        int bitsChMask, amode;
        bool lfe, es;
    };
    // Channels are mostly listed out of order, so the expected order proves a sort by rising mask
    // bit: C 1, L 2, R 4, Ls 8, Rs 16, LFE 32, Cs 64. For example L R Cs gives 2 + 4 + 64 = 0x46.
    // 5.1 and 6.1 share amode 9, with LFE and the extra Cs told apart by the two flags, whereas Cs
    // without Ls and Rs selects its own amode (6 or 7) and leaves es false.
    const Case cases[] = {
        {"C L R", {R, C, L}, {"C", "L", "R"}, 7, 3, 5, false, false},
        {"C L R Cs", {Cs, L, R, C}, {"C", "L", "R", "Cs"}, 0x47, 7, 7, false, false},
        {"L R", {L, R}, {"L", "R"}, 6, 3, 2, false, false},
        {"C", {C}, {"C"}, 1, 1, 0, false, false},
        {"L R Cs", {L, Cs, R}, {"L", "R", "Cs"}, 0x46, 7, 6, false, false},
        {"5.1", {LFE, Rs, Ls, R, L, C}, {"C", "L", "R", "Ls", "Rs", "LFE"}, 0x3F, 6, 9, true, false},
        {"6.1", {C, L, R, Ls, Rs, LFE, Cs}, {"C", "L", "R", "Ls", "Rs", "LFE", "Cs"}, 0x7F, 7, 9, true, true},
        {"4.0", {L, R, Ls, Rs}, {"L", "R", "Ls", "Rs"}, 0x1E, 5, 8, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new encoder for each row keeps modes and sets from an earlier layout out of the next
        // check.
        Quiet q;
        CKTLEncChSetObj& s = q.AddSet("main", c.chs);
        s.CheckChSetObjs(0);
        EXPECT_EQ(s.m_nNumCh, c.order.size());
        EXPECT_EQ(Tags(s), c.order);
        EXPECT_EQ(s.m_nChMask1, c.mask);
        EXPECT_EQ(s.m_nBitsChMask, c.bitsChMask);
        EXPECT_EQ(s.m_nAMODE, c.amode);
        EXPECT_EQ(s.m_bLFE, c.lfe);
        EXPECT_EQ(s.m_bExtSurround, c.es);
        EXPECT_TRUE(s.GetChMaskEnabledFlag());
        // Each bin records its own bit.
        for (const CSampleBin<int>* b : s.m_Channels)
            EXPECT_EQ(b->m_nChMask, 1u << KTLChCfgBit(b->m_sChCfg));
    }
}

// Lt and Rt land on the mask bits of L and R (2 + 4 = 6), so m_nChMask1 alone can't tell them from
// plain stereo. Amode 4 instead of 2, m_nChMask2 and the encoder-wide mode carry the difference.
TEST(ChSetCheck, LtRtBecomeLeftRight) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {Lt, Rt});
    s.CheckChSetObjs(0);
    EXPECT_EQ(s.m_nAMODE, 4);
    EXPECT_EQ(s.m_nChMask1, 6u);
    EXPECT_EQ(s.m_nChMask2, 96u);
    EXPECT_TRUE(q->GetEncodeMode(KTLENC_MODE_LTRT));
}

TEST(ChSetCheck, MaskQueriesAfterValidation) {
    Quiet q;
    // Validation sorts these to C, L, R, so the indices used below are 0, 1 and 2 in that order,
    // not the order given here.
    CKTLEncChSetObj& s = q.AddSet("m", {R, L, C});
    unsigned m = 0;
    EXPECT_FALSE(s.GetChMaskForCh(0, m)); // mode 16 not yet set
    s.CheckChSetObjs(0);
    EXPECT_TRUE(s.GetChMaskForCh(1, m));
    EXPECT_EQ(m, 2u);
    // Valid indices are 0 to 2 here; one past the end and a negative index both return false
    // instead of reading outside the channel list.
    EXPECT_FALSE(s.GetChMaskForCh(3, m));
    EXPECT_FALSE(s.GetChMaskForCh(-1, m));
    EXPECT_TRUE(s.GetHighChMask(m));
    EXPECT_EQ(m, 4u);
    // Starts at a value no channel has, so the later check for 2 proves that the query wrote its
    // result.
    unsigned index = 9;
    EXPECT_TRUE(s.GetChSetChIndexByChMask(4, index));
    EXPECT_EQ(index, 2u);
    // Bit 8 belongs to Ls, which this set lacks, so the lookup reports failure.
    EXPECT_FALSE(s.GetChSetChIndexByChMask(8, index));
    EXPECT_TRUE(s.ChSetHasCorePrmCh());
}

TEST(ChSetCheck, RatesAndBandFactors) {
    struct Case {
        int rate;
        // Stays 0 in the rows that expect an error, where it is not compared.
        uint32_t factor;
        const char* error;
    };
    // The factor doubles between 96000 and 176400 and again by 352800. The last two rows fail with
    // different messages: 264600 lies between the accepted groups, while 100000 is reported as a
    // rate the upper bands do not support.
    const Case cases[] = {
        {48000, 1, nullptr},
        {96000, 1, nullptr},
        {176400, 2, nullptr},
        {192000, 2, nullptr},
        {352800, 4, nullptr},
        {384000, 4, nullptr},
        {264600, 0, "ChSetObj sample rate is not acceptable"},
        {100000, 0, "Upper frequency bands do not support this samplerate (100000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Quiet q;
        CKTLEncChSetObj& s = q.AddSet("m", {L, R}, c.rate);
        if (c.error != nullptr) {
            ExpectError(
                *q, [&] { s.CheckChSetObjs(0); }, c.error);
        } else {
            s.CheckChSetObjs(0);
            EXPECT_EQ(s.m_nDecimationFactor, c.factor);
        }
    }
}

// A lossless encode names each set's rate by its index in the 16-entry rate table: 50000 Hz
// and 32001 Hz have none and are refused; 11025 Hz is not in the table either; 12000, 44100
// and 88200 Hz are (indices 10, 6, 7). Without lossless coding the rate is not checked.
TEST(ChSetCheck, LosslessRateNeedsARateIndex) {
    struct Case {
        int rate;
        bool lossless, ok;
    };
    // 50000 appears twice on purpose: refused with lossless coding and accepted without it, which
    // shows that the mode, not the rate by itself, causes the refusal.
    const Case cases[] = {{50000, true, false}, {32001, true, false}, {11025, true, false},
                          {12000, true, true},  {44100, true, true},  {88200, true, true},
                          {50000, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Quiet q;
        // Has to come before CheckChSetObjs, which reads the encode mode to decide whether a rate
        // index is required.
        q->SetEncodeMode(KTLENC_MODE_LOSSLESS, c.lossless);
        CKTLEncChSetObj& s = q.AddSet("m", {L, R}, c.rate);
        if (c.ok)
            s.CheckChSetObjs(0);
        else
            ExpectError(
                *q, [&] { s.CheckChSetObjs(0); },
                "Channel set m: sample rate " + std::to_string(c.rate) + " Hz has no lossless rate index!");
    }
}

// A rate below the supported range is reported on the error stream but does not stop the check.
// The amode of 2 at the end shows that layout detection still ran.
TEST(ChSetCheck, LowRateOnlyWarns) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {L, R}, 7000);
    s.CheckChSetObjs(0);
    EXPECT_NE(q.err.str().find("Unsupported samplerate (8000...384000)"), std::string::npos);
    EXPECT_EQ(s.m_nAMODE, 2);
}

// Input wider than 24 bits is coded as 24 bits: the check records the bits to round away.
TEST(ChSetCheck, WidthsAboveTwentyFourAreRoundedTo24) {
    // 25 bits leave 1 bit to round away and 32 leave 8. The original width stays in m_nBitWidth,
    // so code that needs the width actually coded must ask GetCodedBitsPerSample. The 32-bit
    // message appears for 25 bits as well.
    for (int bits : {25, 32}) {
        Quiet q;
        CKTLEncChSetObj& s = q.AddSet("m", {L, R}, 48000, bits);
        s.CheckChSetObjs(0);
        EXPECT_EQ(s.m_nTruncateBits, bits - 24);
        EXPECT_EQ(s.m_nBitWidth, bits);
        EXPECT_EQ(s.GetOrigBitsPerSample(), bits);
        EXPECT_EQ(s.GetCodedBitsPerSample(), 24);
        EXPECT_NE(q.err.str().find("32bit residuals are not implemented in this encoder"), std::string::npos);
    }
}

TEST(ChSetCheck, RefusedSets) {
    struct Case {
        const char* what;
        Chs chs;
        int rate, bits;
        // Raw mode word: bit 4 requests an embedded downmix and bit 64 embedded stereo, as the
        // errors they provoke show.
        unsigned mode;
        const char* error;
    };
    // Rows avoid setting off a neighbouring rule. "same tag" uses two different positions and
    // "same position" two different labels, so each reaches its own message. "embedded stereo
    // without R" has three channels, which keeps it clear of the stereo-only refusal.
    const Case cases[] = {
        {"no channels", {}, 48000, 24, 0, "No channels associated with channel set object!"},
        {"width 0", {L}, 48000, 0, 0, "Unsupported bitwidth (1...32)"},
        {"width 33", {L}, 48000, 33, 0, "Unsupported bitwidth (1...32)"},
        {"embedded without matrix", {L}, 48000, 24, 4, "No downmix matrix specified to support embedding."},
        {"same tag",
         {{"L", "KTL_CHCFG_LEFT"}, {"L", "KTL_CHCFG_RIGHT"}},
         48000,
         24,
         0,
         "Channels with identical tags are not allowed!"},
        {"same position",
         {{"A", "KTL_CHCFG_LEFT"}, {"B", "KTL_CHCFG_LEFT"}},
         48000,
         24,
         0,
         "Channels with identical positions are not allowed!"},
        {"stereo embeds stereo", {L, R}, 48000, 24, 64, "Pointless to embed stereo when only stereo present"},
        {"embedded stereo without R",
         {C, L, Ls},
         48000,
         24,
         64,
         "No LR set present for embedded stereo to downmix into"},
        {"unknown position",
         {{"X", "KTL_CHCFG_NOWHERE"}},
         48000,
         24,
         0,
         "Placement keyword(s) not recognized or polar assignment was attempted"},
        {"undefined in a primary encode",
         {{"X", "KTL_CHCFG_UNDEFINED"}},
         48000,
         24,
         0,
         "KTL_CHCFG_UNDEFINED is only supported for encodes of mixing assets or sub-audio!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Quiet q;
        CKTLEncChSetObj& s = q.AddSet("m", c.chs, c.rate, c.bits);
        // Assigned directly, before the check, so that a row can give its mode bits as a plain
        // number; this replaces the whole word.
        s.m_nMode = c.mode;
        ExpectError(
            *q, [&] { s.CheckChSetObjs(0); }, c.error);
    }
}

// The set header holds the channel count in 4 bits: 16 channels pass, 17 are refused.
TEST(ChSetCheck, AtMostSixteenChannels) {
    for (int n : {16, 17}) {
        Quiet q;
        auto* s = new CKTLEncChSetObj(*q, "big");
        // Labels and positions differ for every channel. Otherwise the duplicate rules could
        // refuse the set and hide the count limit.
        for (int b = 0; b < n; ++b)
            s->AddChannel("ch" + std::to_string(b), KTL_CHCFG_NAMES[b]);
        // Rate and width are filled in by hand because this set is built without AddSet; a width
        // left at 0 would be refused for that reason instead.
        s->m_nFsChSet = 48000;
        s->m_nBitWidth = 24;
        q->m_ChSetObjs.push_back(s);
        if (n == 16) {
            s->CheckChSetObjs(0);
            EXPECT_EQ(s->m_nNumCh, 16u);
        } else {
            ExpectError(
                *q, [&] { s->CheckChSetObjs(0); },
                "Channel set big has 17 channels; a channel set holds at most 16!");
        }
    }
}

TEST(ChSetCheck, EmbeddedStereoSetPutsLeftRightFirst) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {Rs, C, Ls, R, L});
    // Must precede CheckChSetObjs, where the sorting happens. With the mode set, L and R move
    // ahead of C and the rest keep mask order; without it C would come first, as in the 5.1 layout
    // above.
    s.SetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET, true);
    s.CheckChSetObjs(0);
    EXPECT_EQ(Tags(s), (std::vector<std::string>{"L", "R", "C", "Ls", "Rs"}));
}

// Both channels carry the same undefined keyword, yet neither the duplicate-position rule nor the
// primary-encode refusal applies here. The check gives each channel a mask bit of its own; the
// test counts two bits and leaves open which ones they are.
TEST(ChSetCheck, UndefinedPositionsOfSecondaryAudioDeriveTheMask) {
    Quiet q;
    q->SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
    CKTLEncChSetObj& s = q.AddSet("m", {{"A", "KTL_CHCFG_UNDEFINED"}, {"B", "KTL_CHCFG_UNDEFINED"}});
    s.CheckChSetObjs(0);
    EXPECT_TRUE(s.GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED));
    EXPECT_TRUE(q->GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG));
    EXPECT_EQ(std::popcount(s.m_nChMask1), 2);
    EXPECT_FALSE(s.m_bExtSurround);

    Quiet many;
    many->SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
    CKTLEncChSetObj& t = many.AddSet("m", {{"A", "KTL_CHCFG_UNDEFINED"}, {"B", "KTL_CHCFG_UNDEFINED"}});
    // Two such channels pass with an argument of 0 but not with 25, so the argument counts toward
    // the channel limit.
    ExpectError(
        *many, [&] { t.CheckChSetObjs(25); }, "Exceeded max number of channels for this version of encoder");
}

TEST(ChSetCheck, ModeBitsOneAtATime) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {L});
    EXPECT_FALSE(s.GetMode(3));
    // 3 combines two bits. SetMode ignores such a value and leaves the word at 0, so modes have to
    // be set one bit per call.
    s.SetMode(3, true);
    EXPECT_EQ(s.m_nMode, 0u);
    s.SetHierChSetFlag(true);
    s.SetActiveReplacementFlag(true);
    EXPECT_TRUE(s.GetHierChSetFlag());
    EXPECT_TRUE(s.GetActiveReplaceFlag());
    EXPECT_EQ(s.m_nMode, 8u | 32u);
}

// Coefficients run row by row, one row per output, with an optional scale value at the head of
// each row. The matrix is registered with the encoder but not attached to a set; the caller
// assigns m_pMatrix.
CMatrix* AddMatrix(Quiet& q, const std::string& name, std::vector<std::string> in,
                   std::vector<std::string> out, std::vector<float> coeffs) {
    auto* m = new CMatrix(name);
    m->m_InputTags = std::move(in);
    m->m_OutputTags = std::move(out);
    m->m_rCoeffs = std::move(coeffs);
    // Runs outside ExpectError in every test, so the refusals expected below come from the channel
    // set's own CheckMatrix and not from this call.
    m->CheckMatrix(true, false);
    q->m_Matrices.push_back(m);
    return m;
}

// A primary matrix with outputs Ro, Lo is a type-1 downmix with its rows put into Lo, Ro
// order, and the configuration's record carries its codes.
TEST(ChSetCheck, PrimaryMatrixRowsIntoTypeOrder) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {L, R, C});
    s.SetPrimaryChSetFlag(true);
    s.SetDownMixFlag(true);
    // Values as stored: -3.0 is an attenuation of 3 dB, -100 silence.
    CMatrix* m =
        AddMatrix(q, "dm", {"R", "C", "L"}, {"Ro", "Lo"}, {0.0f, -3.0f, -100.0f, -100.0f, -3.0f, 0.0f});
    s.m_pMatrix = m;
    // Sorts the channels to C, L, R first, because CheckMatrix then rearranges the matrix columns
    // to follow the set's channel order.
    s.CheckChSetObjs(0);
    // A primary set downmixes to the outputs its own matrix names, so no target set is passed.
    s.CheckMatrix(q.driver(), nullptr);
    EXPECT_EQ(s.m_nLLDownMixType, 1);
    EXPECT_EQ(m->m_OutputTags, (std::vector<std::string>{"Lo", "Ro"}));
    EXPECT_EQ(m->m_InputTags, (std::vector<std::string>{"C", "L", "R"}));
    // Lo = C -3 dB, L 0 dB, R silent; codes: sign bit (positive) and level 217 / 241, 0 silent.
    const KTLPrmDwnMixRecord& rec = q.driver().m_PrmDwnMix;
    EXPECT_TRUE(rec.bEnabled);
    EXPECT_EQ(rec.nType, 1);
    // ASSERT stops the test here if the count is wrong, before six codes are read from the record.
    ASSERT_EQ(rec.nCount, 6);
    EXPECT_EQ(std::vector<int>(rec.nCodes, rec.nCodes + 6),
              (std::vector<int>{0x100 | 217, 0x100 | 241, 0x100, 0x100 | 217, 0x100, 0x100 | 241}));
}

TEST(ChSetCheck, PrimaryMatrixRefusals) {
    Quiet q;
    CKTLEncChSetObj& s = q.AddSet("m", {L, R});
    s.SetPrimaryChSetFlag(true);
    s.SetDownMixFlag(true);
    // The shape is right, 2 outputs by 2 inputs, so only the unknown output names X and Y can be
    // at fault.
    s.m_pMatrix = AddMatrix(q, "dm", {"L", "R"}, {"X", "Y"}, {0.0f, 0.0f, 0.0f, 0.0f});
    s.CheckChSetObjs(0);
    ExpectError(
        *q, [&] { s.CheckMatrix(q.driver(), nullptr); },
        "Outputs defined for primary chsetobj downmix is invalid!");
    // Six values for two outputs and two inputs make rows of three, which means a leading scale
    // value; a primary set accepts only the unscaled four.
    s.m_pMatrix = AddMatrix(q, "dm2", {"L", "R"}, {"Lo", "Ro"}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    ExpectError(
        *q, [&] { s.CheckMatrix(q.driver(), nullptr); },
        "Primary ch set can not have downmix matrix with scaling!");
    // One input against a set of two channels. The set itself was validated once above, and only
    // its matrix changes between these refusals.
    s.m_pMatrix = AddMatrix(q, "dm3", {"L"}, {"Lo"}, {0.0f});
    ExpectError(
        *q, [&] { s.CheckMatrix(q.driver(), nullptr); },
        "Numbers of matrix sources and channels do not equate!");
}

TEST(ChSetCheck, NonPrimaryMatrixAgainstItsTargets) {
    Quiet q;
    CKTLEncChSetObj& front = q.AddSet("front", {L, R});
    CKTLEncChSetObj& back = q.AddSet("back", {Ls, Rs});
    front.CheckChSetObjs(0);
    // The argument matches the two channels already held by front.
    back.CheckChSetObjs(2);
    back.SetDownMixFlag(true);
    // Set after the set check because that check refuses a request for embedding while no matrix
    // is attached, as the "embedded without matrix" case shows.
    back.SetDownMixEmbeddedFlag(true);
    // Outputs in another order than the destination list; inputs in another order.
    back.m_pMatrix =
        AddMatrix(q, "dmx", {"Rs", "Ls"}, {"R", "L"}, {0.0f, -3.0f, -100.0f, 0.0f, -100.0f, -3.0f});
    // Swaps both rows and input columns. The stored row R is scale 0, Rs -3, Ls silent and comes
    // first; afterwards row L leads and Ls precedes Rs. The scale has no input tag and stays at
    // the head of its row.
    back.CheckMatrix(q.driver(), &front);
    EXPECT_EQ(back.m_pDwnMixTarget, &front);
    EXPECT_EQ(back.m_pMatrix->m_OutputTags, (std::vector<std::string>{"L", "R"}));
    EXPECT_EQ(back.m_pMatrix->m_InputTags, (std::vector<std::string>{"Ls", "Rs"}));
    // Row L: scale 0 dB, Ls -3 dB, Rs silent.
    EXPECT_EQ(back.m_DwnMixCoeff, (std::vector<int>{32768, 23170, 0, 32768, 0, 23170}));

    // One row of scale plus two inputs is complete in itself, but front has two channels and needs
    // a row for each.
    back.m_pMatrix = AddMatrix(q, "short", {"Ls", "Rs"}, {"L"}, {0.0f, -3.0f, -3.0f});
    ExpectError(
        *q, [&] { back.CheckMatrix(q.driver(), &front); },
        "Number of matrix outputs and channel sum do not equate for short!");
    // Four values leave no room for the scale, which a set after the primary one must have: 2
    // outputs by (1 + 2 inputs) is six.
    back.m_pMatrix = AddMatrix(q, "noscale", {"Ls", "Rs"}, {"L", "R"}, {-3.0f, -3.0f, -3.0f, -3.0f});
    ExpectError(
        *q, [&] { back.CheckMatrix(q.driver(), &front); },
        "Downmix matrix for non primary channel set must have scaling!");
    // The counts fit here, so the tags decide: C is not a channel of front.
    back.m_pMatrix =
        AddMatrix(q, "wrongout", {"Ls", "Rs"}, {"L", "C"}, {0.0f, -3.0f, -3.0f, 0.0f, -3.0f, -3.0f});
    ExpectError(
        *q, [&] { back.CheckMatrix(q.driver(), &front); },
        "Destination CHSETOBJ does not contain outputs referenced by MATRIX!");
    // The mirror case on the input side: the outputs match front, but X is not a channel of back.
    back.m_pMatrix =
        AddMatrix(q, "wrongin", {"Ls", "X"}, {"L", "R"}, {0.0f, -3.0f, -3.0f, 0.0f, -3.0f, -3.0f});
    ExpectError(
        *q, [&] { back.CheckMatrix(q.driver(), &front); },
        "Originating CHSETOBJ does not contain inputs referenced by MATRIX!");
}

} // namespace
