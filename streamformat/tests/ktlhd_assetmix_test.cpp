// Asset mix-configuration and remap queries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "streamformat/AssetHeader.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/ktlhd_test_util.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

using ktlhdtest::SetStereoToCtrLRRemap;

namespace {

// A header with one asset and the mix-out configurations 5.1 (0x0F) and 2.0 (0x02).
std::unique_ptr<CKTLSubStrmHdr> MakeHeader(unsigned totalChs = 2) {
    // This helper returns a value, so it checks with EXPECT_TRUE: gtest's ASSERT macros contain a
    // plain return and compile only in functions returning void.
    auto h = std::make_unique<CKTLSubStrmHdr>();
    EXPECT_TRUE(h->SetNumAssets(1, true));
    EXPECT_TRUE(h->SetNumAudioPresentations(1));
    EXPECT_TRUE(h->SetMixMetadataEnable(true));
    EXPECT_TRUE(h->SetNumMixConfigurations(2));
    EXPECT_TRUE(h->SetMixOutChMask(0, 0x0F));
    EXPECT_TRUE(h->SetMixOutChMask(1, 0x02));
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    // The channel count determines the shape of the down-mix groups, so tests pass 2, 6 or 10
    // here. The asset pointer is borrowed from the header, so h must outlive each use of it.
    a->nuTotalNumChs = totalChs;
    return h;
}

// Mix metadata for configuration 1 (L R) from two input channels: channel 0 feeds L with
// code c00; channel 1 feeds L with c10 and R with c11.
void SetStereoMix(CKTLAssetHeader* a, unsigned c00, unsigned c10, unsigned c11) {
    a->bMixMetadataPresent = true;
    ASSERT_TRUE(a->ReallocNumMixMapMask());
    for (unsigned ch = 0; ch < 2; ++ch)
        ASSERT_TRUE(a->SetMixMapMask(0, 0, ch, 0x1));
    // Each mask bit selects one output of the configuration: 0x1 is L alone, 0x3 is L and R.
    // Channel 0 therefore carries one coefficient and channel 1 carries two.
    ASSERT_TRUE(a->SetMixMapMask(1, 0, 0, 0x1));
    ASSERT_TRUE(a->SetMixMapMask(1, 0, 1, 0x3));
    // Called once the masks are in place, because the last index of SetMixCoeff below counts the
    // set bits of the channel's mask.
    ASSERT_TRUE(a->ReallocNumMixCoeffs(false));
    ASSERT_TRUE(a->SetMixCoeff(0, 0, 0, 0, 61));
    ASSERT_TRUE(a->SetMixCoeff(0, 0, 1, 0, 61));
    ASSERT_TRUE(a->SetMixCoeff(1, 0, 0, 0, c00));
    ASSERT_TRUE(a->SetMixCoeff(1, 0, 1, 0, c10));
    ASSERT_TRUE(a->SetMixCoeff(1, 0, 1, 1, c11));
}

} // namespace

TEST(KtlhdAssetMix, CodeConversions) {
    // Code 0 is refused while code 1 is a valid coefficient of zero, and 61 is the last code
    // accepted. The two table cases fit index 4 x (code - 1): code 2 gives 4 and code 31 gives
    // 120.
    struct Case {
        unsigned code;
        bool ok;
        uint32_t coeff;
    } mix[] = {{0, false, 0},
               {1, true, 0},
               {2, true, CKTLSubStrmHdr::nDmixCoeffTable[4]},
               {31, true, CKTLSubStrmHdr::nDmixCoeffTable[120]},
               {55, true, 23170},
               {61, true, 32768},
               {62, false, 0}};
    for (const auto& c : mix) {
        uint32_t v = 0;
        EXPECT_EQ(CKTLAssetMixQuery::MixCodeToCoeff(c.code, v), c.ok) << c.code;
        // The output is compared only on success; the test fixes nothing about its value after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(v, c.coeff) << c.code;
        }
    }
    uint32_t v = 0;
    // Remap codes use a shorter scale than mix codes: 32768 is reached at 30 instead of 61, and 31
    // is already out of range. On both scales 23170 lies six codes below the top (24 and 55).
    EXPECT_TRUE(CKTLAssetMixQuery::RemapCodeToCoeff(30, v));
    EXPECT_EQ(v, 32768u);
    EXPECT_TRUE(CKTLAssetMixQuery::RemapCodeToCoeff(24, v));
    EXPECT_EQ(v, 23170u);
    EXPECT_FALSE(CKTLAssetMixQuery::RemapCodeToCoeff(31, v));
}

TEST(KtlhdAssetMix, MainAudioScaleTable) {
    auto h = MakeHeader();
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->bEnblPerChMainAudioScale = false;
    // Without per-channel scaling, the single code at index 0 applies to the whole configuration,
    // so both rows below get 32768.
    ASSERT_TRUE(a->SetMainAudioScaleCode(1, 0, 61));
    KTLMainAudioScaleTable t;
    ASSERT_TRUE(CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 1, t));
    // Column 0 holds a speaker mask and column 1 its coefficient. Configuration 1 was declared as
    // 0x02, one bit for the L R pair; the table splits it into one bit per speaker, 0x2 and 0x4.
    EXPECT_EQ(t[0][0], 0x2u); // L
    EXPECT_EQ(t[0][1], 32768u);
    EXPECT_EQ(t[1][0], 0x4u); // R
    EXPECT_EQ(t[1][1], 32768u);
    // A mask of 0 marks a row without a speaker.
    for (unsigned r = 2; r < 9; ++r)
        EXPECT_EQ(t[r][0], 0u);

    a->bEnblPerChMainAudioScale = true;
    // With per-channel scaling each speaker reads its own code: 55 gives 23170 for L, and 1 gives
    // a valid 0 for R.
    ASSERT_TRUE(a->SetMainAudioScaleCode(1, 0, 55));
    ASSERT_TRUE(a->SetMainAudioScaleCode(1, 1, 1));
    ASSERT_TRUE(CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 1, t));
    EXPECT_EQ(t[0][1], 23170u);
    EXPECT_EQ(t[1][1], 0u);
    // One invalid code refuses the whole table, even though the code for L is still good.
    ASSERT_TRUE(a->SetMainAudioScaleCode(1, 1, 0));
    EXPECT_FALSE(CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 1, t));
    EXPECT_FALSE(CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 2, t));
}

TEST(KtlhdAssetMix, MixCoefficientTable) {
    auto h = MakeHeader();
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    KTLMixCoeffTable t;
    // The odd start value shows that the count of 2 checked below was really written by the call.
    unsigned channels = 99;
    EXPECT_FALSE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 1, 0, channels, t)); // no mix metadata
    SetStereoMix(a, 61, 55, 1);
    ASSERT_TRUE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 1, 0, channels, t));
    EXPECT_EQ(channels, 2u);
    // Rows are output speakers; after the mask, column c + 1 belongs to input channel c. L takes
    // 32768 from channel 0 (code 61) and 23170 from channel 1 (code 55). The zeros for R have two
    // causes: channel 0 has no R bit in its mask, and channel 1 has code 1.
    const uint32_t expected[2][3] = {{0x2, 32768, 23170}, {0x4, 0, 0}};
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned c = 0; c < 3; ++c)
            EXPECT_EQ(t[r][c], expected[r][c]) << r << "," << c;
    for (unsigned r = 2; r < 9; ++r)
        EXPECT_EQ(t[r][0], 0u);
    EXPECT_FALSE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 1, 1, channels, t)); // no such group
    EXPECT_FALSE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 2, 0, channels, t));
    // Replacing code 1 with 0 turns a silent but valid coefficient into an invalid one, which
    // refuses the whole table.
    ASSERT_TRUE(a->SetMixCoeff(1, 0, 1, 1, 0));
    EXPECT_FALSE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 1, 0, channels, t));
}

TEST(KtlhdAssetMix, ShapesBeyondTheMatricesAreRefused) {
    // A down-mix group of 10 channels does not fit the 9 x 9 matrix.
    auto h = MakeHeader(10);
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->bMixMetadataPresent = true;
    ASSERT_TRUE(a->ReallocNumMixMapMask());
    // Both reallocations succeed with 10 channels, so the asset itself accepts this shape and the
    // limit is left to the query.
    ASSERT_TRUE(a->ReallocNumMixCoeffs(false));
    KTLMixCoeffTable t;
    unsigned channels = 0;
    EXPECT_FALSE(CKTLAssetMixQuery::GetMixCoeffTable(*a, 1, 0, channels, t));
    // A mix-out configuration of more than 9 channels.
    ASSERT_TRUE(h->SetMixOutChMask(0, 0xFFFF));
    a->bEnblPerChMainAudioScale = false;
    KTLMainAudioScaleTable s;
    EXPECT_FALSE(CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 0, s));
    // A remap set of more than 8 speakers.
    ASSERT_TRUE(a->SetNumSpkrRemapSets(1));
    // Even at one speaker per bit, 0xFFFF names 16 speakers, twice the limit.
    ASSERT_TRUE(a->SetStndrSpkrLayoutMask(0, 0xFFFF));
    ASSERT_TRUE(a->SetNumDecCh4Remap(0, 2));
    KTLSpkrRemapTable r;
    EXPECT_FALSE(CKTLAssetMixQuery::GetSpkrRemapTable(*a, 0, r));
}

TEST(KtlhdAssetMix, SpeakerRemapTable) {
    auto h = MakeHeader();
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    // A fatal failure inside a helper ends only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(SetStereoToCtrLRRemap(a, 24u, 24u, 30u, 30u));
    KTLSpkrRemapTable t;
    ASSERT_TRUE(CKTLAssetMixQuery::GetSpkrRemapTable(*a, 0, t));
    // Row 0 lists the speakers of the set's layout (Ctr, L, R) and column 0 the decoded channels
    // (L, R), so the corner cell stays 0. The coefficients start at [1][1].
    EXPECT_EQ(t[0][0], 0u);
    EXPECT_EQ(t[0][1], 0x1u);
    EXPECT_EQ(t[0][2], 0x2u);
    EXPECT_EQ(t[0][3], 0x4u);
    EXPECT_EQ(t[1][0], 0x2u);
    EXPECT_EQ(t[2][0], 0x4u);
    EXPECT_EQ(t[1][1], 23170u);
    EXPECT_EQ(t[2][1], 23170u);
    EXPECT_EQ(t[1][2], 32768u);
    // No code was given for L into R or R into L, so these cells are 0.
    EXPECT_EQ(t[2][2], 0u);
    EXPECT_EQ(t[1][3], 0u);
    EXPECT_EQ(t[2][3], 32768u);
    unsigned set = 9;
    EXPECT_TRUE(CKTLAssetMixQuery::GetSpkrRemapFromSpkrRemapMask(*a, 0x3, set));
    EXPECT_EQ(set, 0u);
    // The layout must match exactly: 0x2 is contained in the set's 0x3 but does not find it.
    EXPECT_FALSE(CKTLAssetMixQuery::GetSpkrRemapFromSpkrRemapMask(*a, 0x2, set));
    EXPECT_FALSE(CKTLAssetMixQuery::GetSpkrRemapTable(*a, 1, t));

    // The setter accepts 31, one above the highest valid code, so the error appears only when the
    // table is built.
    ASSERT_TRUE(a->SetSpkrRemapCode(0, 2, 0, 31u));
    // Capturing starts after the earlier refusals, so the text compared below comes from this one
    // call.
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_FALSE(CKTLAssetMixQuery::GetSpkrRemapTable(*a, 0, t));
    EXPECT_EQ(reports.out, "Error extracting spkr remap code!\n");
}

TEST(KtlhdAssetMix, OneToOneMixConfig) {
    auto h = MakeHeader();
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->bOne2OneMapChannels2Speakers = true;
    unsigned config = 99;
    EXPECT_FALSE(CKTLAssetMixQuery::FindOneToOneMixConfig(*a, 0x3F, false, 0, config)); // flag not set
    a->bOne2OneMixingFlag = true;
    // The masks passed in use one bit per speaker (0x3F is 5.1), unlike the pair bits of the
    // configurations. The cases show the preference: an exact match, then the largest
    // configuration contained in the output, then one that contains the output.
    struct Case {
        const char* name;
        unsigned chMask;
        unsigned minSpeakers;
        unsigned config;
    } cases[] = {
        {"5.1 exact", 0x3F, 0, 0},
        {"stereo exact", 0x6, 0, 1},
        {"7.1 with Lsr Rsr: both are subsets, 5.1 larger", 0x3F | 0x180, 0, 0},
        {"mono: only 5.1 contains C", 0x1, 0, 0},
        {"L R Lsr Rsr: 2.0 is a subset", 0x6 | 0x180, 0, 1},
    };
    for (const auto& c : cases) {
        config = 99;
        ASSERT_TRUE(CKTLAssetMixQuery::FindOneToOneMixConfig(*a, c.chMask, false, c.minSpeakers, config))
            << c.name;
        EXPECT_EQ(config, c.config) << c.name;
    }
    // L R Lss Rss with swapped surrounds matches a 4.0 configuration with Ls Rs exactly.
    ASSERT_TRUE(h->SetMixOutChMask(0, 0x06));
    // config still holds 1 from the last case, so the 0 expected below must come from this call.
    ASSERT_TRUE(CKTLAssetMixQuery::FindOneToOneMixConfig(*a, 0x6 | 0x600, true, 0, config));
    EXPECT_EQ(config, 0u);
    // The asset's own flags are still set; switching off mix metadata in the header is enough to
    // refuse.
    h->SetMixMetadataEnable(false);
    EXPECT_FALSE(CKTLAssetMixQuery::FindOneToOneMixConfig(*a, 0x3F, false, 0, config));
}

TEST(KtlhdAssetMix, PrimarySecondaryMixConfig) {
    auto h = MakeHeader(6);
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->bEmbeddedStereoFlag = true; // groups of 6 and 2 channels
    // The outputs start at values the search should not return, so each check proves a write.
    bool flag = true;
    unsigned group = 9, config = 9;
    ASSERT_TRUE(CKTLAssetMixQuery::FindPrmSecMixConfig(*a, 0x3F, false, 2, flag, group, config));
    EXPECT_FALSE(flag);
    EXPECT_EQ(config, 0u);
    EXPECT_EQ(group, 1u);
    // The requested channel count selects the group: 2 found group 1, and 6 finds group 0.
    ASSERT_TRUE(CKTLAssetMixQuery::FindPrmSecMixConfig(*a, 0x3F, false, 6, flag, group, config));
    EXPECT_EQ(group, 0u);
    // Stereo output but no group of 3 channels: the first configuration whose channel
    // arrangement is at least the output's.
    ASSERT_TRUE(CKTLAssetMixQuery::FindPrmSecMixConfig(*a, 0x6, false, 3, flag, group, config));
    EXPECT_EQ(config, 0u);
    EXPECT_EQ(group, 0u);
    // A one-to-one mixing asset is answered by the one-to-one search.
    a->bOne2OneMapChannels2Speakers = true;
    a->bOne2OneMixingFlag = true;
    // The same stereo output gave configuration 0 above; the one-to-one search finds the exact
    // stereo match, 1.
    ASSERT_TRUE(CKTLAssetMixQuery::FindPrmSecMixConfig(*a, 0x6, false, 0, flag, group, config));
    EXPECT_EQ(config, 1u);
    EXPECT_FALSE(flag);
}
