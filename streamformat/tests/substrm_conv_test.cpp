// Channel-mask and coefficient-code converters, and the down-mix coefficient tables.
#include <gtest/gtest.h>

#include <cmath>

#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

// Level in dB of a down-mix table entry, in three runs: 0.5 dB steps from -60 to -30, 0.25 dB
// steps to -15, then 0.125 dB steps to 0 at entry 240. Entry 216, for example, is -15 + 0.125 x 96
// = -3 dB.
double TableDb(int i) {
    if (i <= 60) return -60.0 + 0.5 * i;
    if (i <= 120) return -30.0 + 0.25 * (i - 60);
    return -15.0 + 0.125 * (i - 120);
}

TEST(SubStrmConv, DmixTableMatchesFormulaWithItsException) {
    ASSERT_EQ(CKTLSubStrmHdr::nDmixCoeffTableSize, 241u);
    for (int i = 0; i < 241; ++i) {
        // The gain is scaled so that 32768 is 1.0, and adding 0.5 before the floor rounds to
        // nearest. Entry 0 is 32.768 and becomes 33.
        uint32_t expect = uint32_t(std::floor(32768.0 * std::pow(10.0, TableDb(i) / 20.0) + 0.5));
        if (i == 216) expect = 23170; // -3 dB is 1/sqrt 2, not the rounded formula value 23198
        EXPECT_EQ(CKTLSubStrmHdr::nDmixCoeffTable[i], expect) << "entry " << i;
    }
    // Fixed values at both ends, at the two places where the step changes and at the exception, so
    // a mistake in TableDb itself cannot go unnoticed.
    const int idx[] = {0, 60, 120, 216, 240};
    const uint32_t val[] = {33, 1036, 5827, 23170, 32768};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(CKTLSubStrmHdr::nDmixCoeffTable[idx[k]], val[k]);
}

TEST(SubStrmConv, InvDmixTableMatchesFormulaWithItsException) {
    ASSERT_EQ(CKTLSubStrmHdr::nInvDmixCoeffTableSize, 201u);
    for (int j = 0; j < 201; ++j) {
        // Here 65536 is 1.0, and entry j is the reciprocal of down-mix entry j + 40. The table
        // therefore starts at -40 dB, a gain of 100 or 6553600, and ends at 0 dB. Entry 176 pairs
        // with entry 216, which is why both tables have their exception at 3 dB.
        uint32_t expect = uint32_t(std::floor(65536.0 * std::pow(10.0, -TableDb(j + 40) / 20.0) + 0.5));
        if (j == 176) expect = 92682; // +3 dB is sqrt 2, not 92572
        EXPECT_EQ(CKTLSubStrmHdr::nInvDmixCoeffTable[j], expect) << "entry " << j;
    }
    EXPECT_EQ(CKTLSubStrmHdr::nInvDmixCoeffTable[0], 6553600u);
    EXPECT_EQ(CKTLSubStrmHdr::nInvDmixCoeffTable[200], 65536u);
}

TEST(SubStrmConv, MixRemapAndPostMixCodes) {
    // Mix codes are table index / 4 + 1 and remap codes are (index - 120) / 4: -3 dB is index 216,
    // giving 55 and 24. Levels below a range clamp to its lowest code. Post-mix codes have 0 dB at
    // 30 and +15 dB at 60, so +3 dB is 36 and +20 dB clamps to 60. Note that 0.5 dB gives 30 but
    // 0.6 dB gives 32; a change of rounding would show here first.
    struct Case {
        float dB;
        unsigned mix, remap, post;
    };
    // post-mix gain is signed; mix and remap ignore the sign.
    const Case cases[] = {
        {0.0f, 61, 30, 30}, {-3.0f, 55, 24, 24}, {3.0f, 55, 24, 36}, {-15.0f, 31, 0, 0}, {-30.0f, 16, 0, 0},
        {-70.0f, 1, 0, 0},  {-20.0f, 26, 0, 0},  {0.5f, 60, 29, 30}, {0.6f, 60, 29, 32}, {20.0f, 26, 0, 60},
    };
    for (const Case& c : cases) {
        // No row expects 999, so a converter that returns true without writing its result is
        // caught.
        unsigned code = 999;
        EXPECT_TRUE(KTLConvertMixCoeffToCode(c.dB, code));
        EXPECT_EQ(code, c.mix) << "mix " << c.dB;
        EXPECT_TRUE(KTLConvertSpkrRemapCoeffToCode(c.dB, code));
        EXPECT_EQ(code, c.remap) << "remap " << c.dB;
        EXPECT_TRUE(KTLConvertPostMixGainCoeffToCode(c.dB, code));
        EXPECT_EQ(code, c.post) << "post " << c.dB;
    }
}

TEST(SubStrmConv, MixCodeIndexesTheDbItStandsFor) {
    // Code c stands for nDmixCoeffTable[(c - 1) x 4]; converting that level back gives c.
    for (unsigned c = 1; c <= 61; ++c) {
        // Every fourth entry is a multiple of 0.5 dB, which float holds exactly, so the narrowing
        // below cannot push a level into the neighbouring code.
        double dB = TableDb(int((c - 1) * 4));
        unsigned code = 0;
        KTLConvertMixCoeffToCode(float(dB), code);
        EXPECT_EQ(code, c) << dB;
    }
    // Remap codes cover only the upper half of the table: code 0 is entry 120 at -15 dB, code 30
    // is entry 240 at 0 dB.
    for (unsigned c = 0; c <= 30; ++c) {
        unsigned code = 99;
        KTLConvertSpkrRemapCoeffToCode(float(TableDb(int(c * 4 + 120))), code);
        EXPECT_EQ(code, c);
    }
}

TEST(SubStrmConv, SpeakerMasks) {
    unsigned m = 0;
    // Six channels fold into four group bits, since some groups stand for a pair of speakers. That
    // is why the speaker count of 0x0F is 6, and why group 0x20 opens into the two channels of
    // 0xA000.
    EXPECT_TRUE(ConvertChMaskToSpkrActChMask(0x3F, m));
    EXPECT_EQ(m, 0x0Fu);
    EXPECT_EQ(KTLGetNumSpkrFromSpkrActMask(0x0F), 6u);
    EXPECT_EQ(KTLGetNumSpkrFromSpkrActMask(0), 0u);
    EXPECT_TRUE(KTLConvertSpkrActChMaskToChMask(0x20, m));
    EXPECT_EQ(m, 0xA000u);
    // Channels 25-27 have no speaker group and are dropped.
    EXPECT_TRUE(ConvertChMaskToSpkrActChMask(0xE000000, m));
    EXPECT_EQ(m, 0u);
    // Round trip through every group.
    for (unsigned bit = 0; bit < 16; ++bit) {
        unsigned ch = 0, back = 0;
        KTLConvertSpkrActChMaskToChMask(1u << bit, ch);
        ConvertChMaskToSpkrActChMask(ch, back);
        EXPECT_EQ(back, 1u << bit);
        unsigned lbr = 0, lbrViaCh = 0;
        // The low-bit-rate mask is reached twice, straight from the group mask and by way of the
        // channel mask, and both routes must agree for each group.
        KTLConvertSpkrActChMaskToLBRChMask(1u << bit, lbr);
        KTLConvertChMaskToLBRChMask(ch, lbrViaCh);
        EXPECT_EQ(lbr, lbrViaCh) << bit;
    }
}

TEST(SubStrmConv, LowBitRateMasks) {
    unsigned m = 0;
    EXPECT_TRUE(KTLConvertChMaskToLBRChMask(0x7, m));
    EXPECT_EQ(m, 0x7u);
    // This function is not the bitwise translation above: 0x6 gives 0x1 here. The two must not be
    // exchanged for one another.
    EXPECT_TRUE(KTLGetLBRChMaskFromChMask(0x6, m));
    EXPECT_EQ(m, 0x1u);
    // 0x2000000 is bit 25, the first past the 25 shared channels. The call fails and also zeroes
    // the result left by the call before.
    EXPECT_FALSE(KTLGetLBRChMaskFromChMask(0x2000000, m));
    EXPECT_EQ(m, 0u);
    EXPECT_FALSE(KTLGetChMaskFromLBRChMask(0, m));
    // The two translations are inverse over the 25 shared channels.
    for (unsigned bit = 0; bit < 25; ++bit) {
        unsigned lbr = 0, ch = 0;
        KTLConvertChMaskToLBRChMask(1u << bit, lbr);
        KTLConvertLBRChMaskToChMask(lbr, ch);
        EXPECT_EQ(ch, 1u << bit);
        // One channel in must give exactly one bit out; the round trip alone would not notice an
        // extra bit that the way back ignores.
        EXPECT_EQ(__builtin_popcount(lbr), 1);
    }
}

TEST(SubStrmConv, UndefinedLayouts) {
    unsigned m = 0;
    EXPECT_TRUE(KTLDeriveChMaskForUndefinedChMask(8, true, 0, m));
    EXPECT_EQ(m, unsigned(KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS | KTL_CH_CS | KTL_CH_LSR |
                          KTL_CH_RSR));
    // With the flag false, the third argument decides which pair is chosen: 6 gives the rear pair,
    // while 5 is refused.
    EXPECT_TRUE(KTLDeriveChMaskForUndefinedChMask(2, false, 6, m));
    EXPECT_EQ(m, unsigned(KTL_CH_LSR | KTL_CH_RSR));
    EXPECT_FALSE(KTLDeriveChMaskForUndefinedChMask(2, false, 5, m));
    EXPECT_FALSE(KTLDeriveChMaskForUndefinedChMask(20, true, 7, m));
    // The mask was non-zero after the last success, so zero here shows that failure clears the
    // output.
    EXPECT_EQ(m, 0u);
    EXPECT_TRUE(KTLDeriveChMaskForUndefinedChMask(4, true, 0, m));
    EXPECT_EQ(m, unsigned(KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_CS));
}

TEST(SubStrmConv, AmodeAndAlternateSurrounds) {
    struct Case {
        // The same left, right and side-surround mask gives 8 or 2 depending on noAlt, which stops
        // the side pair from counting as surrounds. A mask with only the LFE channel has no mode,
        // and for that row the output is not checked.
        unsigned mask;
        bool noAlt;
        bool ok;
        unsigned amode;
    };
    const unsigned lr = KTL_CH_L | KTL_CH_R;
    const Case cases[] = {
        {0x3F, false, true, 9},
        {lr, false, true, 2},
        {KTL_CH_C | lr | KTL_CH_CS, false, true, 7},
        {lr | KTL_CH_LSS | KTL_CH_RSS, false, true, 8},
        {lr | KTL_CH_LSS | KTL_CH_RSS, true, true, 2},
        {KTL_CH_C, false, true, 0},
        {KTL_CH_LFE1, false, false, 0},
        {KTL_CH_LS | KTL_CH_RS | KTL_CH_CS, false, true, 9},
    };
    for (const Case& c : cases) {
        unsigned amode = 77;
        EXPECT_EQ(KTLDeriveAMODEFromChMask(c.mask, amode, c.noAlt), c.ok) << std::hex << c.mask;
        if (c.ok) {
            EXPECT_EQ(amode, c.amode) << std::hex << c.mask;
        }
    }
    unsigned pair = 0;
    EXPECT_TRUE(KTLPrmChMaskHasAltSrrd(lr | KTL_CH_LSR | KTL_CH_RSR, pair));
    EXPECT_EQ(pair, unsigned(KTL_CH_LSR | KTL_CH_RSR));
    EXPECT_FALSE(KTLPrmChMaskHasAltSrrd(0x1F, pair));
    // One channel of the rear pair is not enough for this function. KTLChMaskHasAltSrrd below is
    // looser: LSS alone counts, but not once LS is present as well.
    EXPECT_FALSE(KTLPrmChMaskHasAltSrrd(lr | KTL_CH_LSR, pair));
    EXPECT_TRUE(KTLChMaskHasAltSrrd(lr | KTL_CH_LSS));
    EXPECT_FALSE(KTLChMaskHasAltSrrd(lr | KTL_CH_LS | KTL_CH_LSS));
}

} // namespace
