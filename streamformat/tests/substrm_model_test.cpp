// The extension-substream header and asset descriptor model.
#include <gtest/gtest.h>

#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

TEST(SubStrmModel, FrameDuration) {
    // The duration code counts units of 512 samples after low rates are scaled up: 512 samples at
    // 24000 are 1024 at 48000, code 2, and 512 at 8000 are 2048 at 32000, code 4. High rates do
    // not share one scaling: 2048 samples give 2 at 176400 but 4 at 192000, so each row fixes its
    // own result.
    struct Case {
        unsigned rate, samples, clock, code;
    };
    const Case cases[] = {
        {96000, 1024, 2, 1},  {176400, 2048, 1, 2}, {192000, 2048, 2, 4}, {48000, 512, 2, 1},
        {11025, 512, 3, 1},   {44100, 1024, 1, 2},  {8000, 512, 0, 4},    {32000, 1024, 0, 2},
        {384000, 4096, 2, 4}, {24000, 512, 2, 2},
    };
    for (const Case& c : cases) {
        // A new header for each row, so no code from an earlier rate can carry over.
        CKTLSubStrmHdr h;
        EXPECT_TRUE(h.SetSubStrmFrmDuration(c.rate, c.samples));
        EXPECT_EQ(h.nuRefClockCode, c.clock) << c.rate << " " << c.samples;
        EXPECT_EQ(h.nuExSSFrameDurationCode, c.code) << c.rate << " " << c.samples;
    }
}

TEST(SubStrmModel, AssetAllocation) {
    CKTLSubStrmHdr h;
    EXPECT_EQ(h.GetAssetHdrByIndex(0), nullptr);
    ASSERT_TRUE(h.SetNumAssets(4, true));
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(h.GetAssetHdrByIndex(i)->nuAssetIndex, i);
        EXPECT_EQ(h.GetAssetHdrByIndex(i)->pOwner, &h);
    }
    h.GetAssetHdrByIndex(3)->nuBitResolution = 20;
    // The address is remembered to show that shrinking and growing within the allocation reuses
    // the same descriptor. Pointers held by callers stay valid in that case, but not after the
    // growth to 5 below, which replaces the descriptors.
    CKTLAssetHeader* keep = h.GetAssetHdrByIndex(3);
    ASSERT_TRUE(h.SetNumAssets(2, true)); // fewer: descriptors and contents stay
    // A descriptor past the current count is kept in memory but cannot be reached.
    EXPECT_EQ(h.GetAssetHdrByIndex(2), nullptr);
    ASSERT_TRUE(h.SetNumAssets(4, false));
    EXPECT_EQ(h.GetAssetHdrByIndex(3), keep);
    EXPECT_EQ(h.GetAssetHdrByIndex(3)->nuBitResolution, 20u);
    EXPECT_FALSE(h.SetNumAssets(5, false)); // would exceed the descriptors allocated
    ASSERT_TRUE(h.SetNumAssets(5, true));   // more: all replaced by fresh descriptors
    EXPECT_EQ(h.GetAssetHdrByIndex(3)->nuBitResolution, 0u);
    EXPECT_EQ(h.GetAssetHdrByIndex(4)->nuAssetIndex, 4u);
    // The ID is separate from the position. After this the asset at position 2 answers to ID 7,
    // and the lookups by ID below must find it there.
    h.GetAssetHdrByIndex(2)->SetAssetIndexID(7);
    unsigned pos = 9;
    EXPECT_TRUE(h.GetAssetIndexByAssetIndexID(7, pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(h.GetAssetIndexByAssetIndexID(6, pos));
    // IDs run from 0 to 7, so 8 is refused.
    EXPECT_FALSE(h.GetAssetHdrByIndex(0)->SetAssetIndexID(8));
    // The text functions take the ID, not the position. No asset has ID 5 here, so the last lookup
    // fails.
    EXPECT_TRUE(h.SetAssetInfoTextString(7, "hello"));
    std::string t;
    EXPECT_TRUE(h.GetAssetInfoTextString(7, t));
    EXPECT_EQ(t, "hello");
    EXPECT_FALSE(h.GetAssetInfoTextString(5, t));
}

TEST(SubStrmModel, PresentationMasks) {
    CKTLSubStrmHdr h;
    // The substream index also bounds the asset masks: with 2, substreams 0 to 2 can be set and 3
    // is refused.
    h.nExtSSIndex = 2;
    h.SetNumAudioPresentations(2);
    EXPECT_TRUE(h.SetActiveExSubStrmMask(1, 0x5));
    EXPECT_FALSE(h.SetActiveExSubStrmMask(2, 0x5));
    EXPECT_EQ(h.GetActiveExSubStrmMask(1), 0x5u);
    // The getters have no error return. A presentation or substream out of range simply reads as
    // 0, the same as an empty mask.
    EXPECT_EQ(h.GetActiveExSubStrmMask(2), 0u);
    EXPECT_TRUE(h.SetActiveAssetMask(1, 2, 0x81));
    EXPECT_FALSE(h.SetActiveAssetMask(1, 3, 0x81));
    EXPECT_EQ(h.GetActiveAssetMask(1, -1), 0x81u); // own substream index
    EXPECT_EQ(h.GetActiveAssetMask(1, 2), 0x81u);
    EXPECT_EQ(h.GetActiveAssetMask(1, 3), 0u);
    EXPECT_EQ(h.GetActiveAssetMask(2, 0), 0u);
    // Backward-compatible cores: set after the masks (setting a mask clears them).
    EXPECT_TRUE(h.SetBackwardCompatCoreIndex(1, 1, 3, true));
    unsigned ss = 9, asset = 9;
    EXPECT_TRUE(h.GetBackwardCompatCoreIndex(1, ss, asset));
    EXPECT_EQ(ss, 1u);
    EXPECT_EQ(asset, 3u);
    // Presentation 0 was never given a core, so the lookup reports false.
    EXPECT_FALSE(h.GetBackwardCompatCoreIndex(0, ss, asset));
    EXPECT_FALSE(h.SetBackwardCompatCoreIndex(2, 0, 0, true));
    // Setting the mask of presentation 0 also wipes the core stored for presentation 1. Callers
    // must therefore set all masks before any core index.
    h.SetActiveExSubStrmMask(0, 1);
    EXPECT_EQ(h.nuBcCoreAssetIndex.pData[1], 0u);
}

TEST(SubStrmModel, MixOutConfigurations) {
    CKTLSubStrmHdr h;
    EXPECT_TRUE(h.SetNumMixConfigurations(2));
    // The channel count is worked out from the mask by the setter: the four groups in 0x0F hold
    // six channels.
    EXPECT_TRUE(h.SetMixOutChMask(0, 0x0F));
    EXPECT_EQ(h.nuNumMixOutCh.pData[0], 6u);
    // The channel mask is turned into groups before it is stored: left and right become 0x002 and
    // the side surrounds 0x800, four channels in two groups.
    EXPECT_TRUE(h.SetMixOutChMaskByChMask(1, KTL_CH_L | KTL_CH_R | KTL_CH_LSS | KTL_CH_RSS));
    EXPECT_EQ(h.nuMixOutChMask.pData[1], 0x802u);
    EXPECT_EQ(h.nuNumMixOutCh.pData[1], 4u);
    EXPECT_FALSE(h.SetMixOutChMask(2, 1));
    EXPECT_TRUE(h.SetNumAssets(1, true));
    EXPECT_TRUE(h.GetAssetHdrByIndex(0)->HasEmbeddedMixConfig());
}

TEST(SubStrmModel, DrcDialNormAndPostMixGain) {
    CKTLSubStrmHdr h;
    h.SetNumAssets(1, true);
    CKTLAssetHeader& a = *h.GetAssetHdrByIndex(0);
    float v = 1.0f;
    // Without the presence flag the call fails and overwrites the 1.0 with 0, so callers never see
    // a stale level.
    EXPECT_FALSE(a.GetDRCdB(v));
    EXPECT_EQ(v, 0.0f);
    a.bDRCCoefPresent = true;
    // Code 127 is 0 dB and each step is 0.25 dB, so 131 below gives (131 - 127) / 4 = 1 dB.
    a.nuDRCCode = 127;
    EXPECT_TRUE(a.GetDRCdB(v));
    EXPECT_FLOAT_EQ(v, 0.0f);
    // The DRC flag is not enough for the stereo down-mix value; the asset must also be marked as
    // having embedded stereo.
    EXPECT_FALSE(a.GetDRC2ChDMixdB(v));
    a.bEmbeddedStereoFlag = true;
    a.nuDRC2ChDmixCode = 131;
    EXPECT_TRUE(a.GetDRC2ChDMixdB(v));
    EXPECT_FLOAT_EQ(v, 1.0f);
    a.bDialNormPresent = true;
    // The code is the level in dB with its sign dropped, so 27 reads as -27.
    a.nuDialNormCode = 27;
    EXPECT_TRUE(a.GetDialNormdB(v));
    EXPECT_FLOAT_EQ(v, -27.0f);

    EXPECT_TRUE(a.SetLimit4EmbededScaleDRCPercent(100.0f));
    EXPECT_EQ(a.nuLimit4EmbededDRC, 7);
    // Slightly over 100 percent still gives the top code 7, but 112.5 is refused and the old code
    // stays. Negative input, by contrast, is accepted and becomes 0.
    EXPECT_TRUE(a.SetLimit4EmbededScaleDRCPercent(110.0f));
    EXPECT_EQ(a.nuLimit4EmbededDRC, 7);
    EXPECT_FALSE(a.SetLimit4EmbededScaleDRCPercent(112.5f));
    EXPECT_EQ(a.nuLimit4EmbededDRC, 7);
    EXPECT_TRUE(a.SetLimit4EmbededScaleDRCPercent(-5.0f));
    EXPECT_EQ(a.nuLimit4EmbededDRC, 0);
    EXPECT_TRUE(a.SetCustomDRCdB(0.0f));
    EXPECT_EQ(a.nuCustomDRCCode, 127);
    // Levels outside the code range clamp instead of failing: 33 dB would need a code above 255
    // and -40 dB one below 0.
    EXPECT_TRUE(a.SetCustomDRCdB(33.0f));
    EXPECT_EQ(a.nuCustomDRCCode, 255);
    EXPECT_TRUE(a.SetCustomDRCdB(-40.0f));
    EXPECT_EQ(a.nuCustomDRCCode, 0);

    unsigned q20 = 1;
    EXPECT_FALSE(a.GetPostMixGainCoeff(q20)); // no mix metadata
    a.bMixMetadataPresent = true;
    a.nuPostMixGainAdjCode = 30;
    EXPECT_TRUE(a.GetPostMixGainCoeff(q20));
    // The coefficient has 20 fraction bits, so 0x100000 is exactly 1.0 for code 30, 0 dB.
    EXPECT_EQ(q20, 0x100000u);
    a.nuPostMixGainAdjCode = 60;
    EXPECT_TRUE(a.GetPostMixGainCoeff(q20));
    EXPECT_NEAR(q20 / 1048576.0, 5.622, 0.001); // +15 dB, not wrapped
    a.nuPostMixGainAdjCode = 0;
    EXPECT_TRUE(a.GetPostMixGainCoeff(q20));
    // The result is built from the rounded table entry 33 and not from the exact -15 dB gain: it
    // comes to 187786, about 0.1791, where the exact gain is 0.1778. The added 512 is half the
    // divisor, to round to nearest.
    EXPECT_EQ(q20, (33u * 5827066u + 512u) / 1024u); // -15 dB from the -60 dB entry
    a.nuPostMixGainAdjCode = 61;
    // 60 is the highest post-mix code, so 61 is refused.
    EXPECT_FALSE(a.GetPostMixGainCoeff(q20));
    EXPECT_TRUE(a.SetPostMixGain(0.6f));
    EXPECT_EQ(a.nuPostMixGainAdjCode, 32);
    a.nuControlMixerDRC = 3;
    a.nuCustomDRCCode = 127;
    EXPECT_TRUE(a.GetCustomDRCdB(v));
    EXPECT_FLOAT_EQ(v, 0.0f);
    a.nuLimit4EmbededDRC = 4;
    EXPECT_TRUE(a.GetLimit4EmbededScaleDRCPercent(v));
    EXPECT_FLOAT_EQ(v, 60.0f);
}

TEST(SubStrmModel, ComponentsSyncAndNavigation) {
    CKTLAssetHeader a;
    // Storing a size also sets the component's bit in the extension mask, and the offset lookup
    // depends on those bits.
    EXPECT_TRUE(a.SetCompFsize(KTL_EXSUBSTREAM_CORE, 100));
    EXPECT_TRUE(a.SetCompFsize(KTL_EXSUBSTREAM_X96, 30));
    EXPECT_TRUE(a.SetCompFsize(KTL_EXSUBSTREAM_XLL, 500));
    EXPECT_FALSE(a.SetCompFsize(7, 1));
    EXPECT_EQ(a.nuCoreExtensionMask, 0x010 | 0x080 | 0x200);
    unsigned off = 9;
    EXPECT_TRUE(a.GetCompTypeNavOffset(KTL_EXSUBSTREAM_XLL, off));
    // XLL follows the core and X96, so its offset is 100 + 30.
    EXPECT_EQ(off, 130u);
    EXPECT_FALSE(a.GetCompTypeNavOffset(KTL_EXSUBSTREAM_XBR, off));
    // Offsets are kept until cleared, even when a size changes.
    a.SetCompFsize(KTL_EXSUBSTREAM_CORE, 200);
    EXPECT_TRUE(a.GetCompTypeNavOffset(KTL_EXSUBSTREAM_X96, off));
    EXPECT_EQ(off, 100u);
    EXPECT_TRUE(a.SetCompSync(KTL_EXSUBSTREAM_XLL, true, 5, 64, 12));
    // The width is derived from the delay and not passed in; the loop below covers its steps.
    EXPECT_EQ(a.nuBitsInitDecDly, 4);
    bool present = false;
    unsigned x = 0, y = 0, z = 0;
    EXPECT_TRUE(a.GetCompSync(KTL_EXSUBSTREAM_XLL, present, x, y, z));
    EXPECT_TRUE(present);
    EXPECT_EQ(x, 5u);
    EXPECT_EQ(y, 64u);
    EXPECT_EQ(z, 12u);
    // XBR carries no sync data, so both calls fail. The getter also zeroes its outputs, which
    // still held the XLL values.
    EXPECT_FALSE(a.SetCompSync(KTL_EXSUBSTREAM_XBR, true, 1, 1, 1));
    EXPECT_FALSE(a.GetCompSync(KTL_EXSUBSTREAM_XBR, present, x, y));
    EXPECT_EQ(x, 0u);
    for (unsigned d : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        a.SetCompSync(KTL_EXSUBSTREAM_XLL, true, d, 0, 0);
        // The width is one more than the base-2 logarithm of the delay rounded up: 4 gives 3, 5
        // gives 4, 8 gives 4 and 9 gives 5. Delays 0 and 1 both give 1. The array is indexed by
        // the delay, so it has entries for 6 and 7 that are not visited.
        const unsigned expect[] = {1, 1, 2, 3, 3, 4, 4, 4, 4, 5};
        EXPECT_EQ(a.nuBitsInitDecDly, expect[d]) << d;
    }
    EXPECT_FALSE(a.IsPrimaryCoreMember());
    EXPECT_TRUE(a.IsAssetStandAlone());
    // Without its own core the asset depends on the primary one, so both answers swap.
    a.DisableIncludedCompType(KTL_EXSUBSTREAM_CORE);
    EXPECT_TRUE(a.IsPrimaryCoreMember());
    EXPECT_FALSE(a.IsAssetStandAlone());
    a.ClearCompData();
    EXPECT_EQ(a.nuCoreExtensionMask, 0);
    EXPECT_EQ(a.CalAssetTotalFsize(), 0u);
}

TEST(SubStrmModel, MixMetadataArrays) {
    CKTLSubStrmHdr h;
    h.SetMixMetadataEnable(true);
    // The mix-out layouts are set first because the asset's mask, coefficient and scale arrays are
    // all sized from the channel counts held in its owner.
    h.SetNumMixConfigurations(2);
    h.SetMixOutChMask(0, 0x0F); // 6 channels
    h.SetMixOutChMask(1, 0x02); // 2 channels
    h.SetNumAssets(1, true);
    CKTLAssetHeader& a = *h.GetAssetHdrByIndex(0);
    a.nuTotalNumChs = 4;
    a.bEmbeddedStereoFlag = true; // groups: 4 channels, then the stereo group (group 1)
    EXPECT_EQ(a.GetNumEmbeddedDmixGroups(), 2u);
    EXPECT_EQ(a.GetEmbeddedDmixGroupChs(1), 2u);
    EXPECT_EQ(a.GetEmbeddedDmixGroupChs(2), 0u);
    ASSERT_TRUE(a.ReallocNumMixMapMask());
    // One mask for each configuration and each channel of each group: 2 x (4 + 2) = 12.
    EXPECT_EQ(a.nuNumMixMapMask, 12u);
    EXPECT_FALSE(a.SetMixMapMask(0, 2, 0, 1)); // no group 2
    EXPECT_FALSE(a.SetMixMapMask(0, 1, 2, 1)); // the stereo group has 2 channels
    // Arguments are configuration, group, channel and mask. 0x25 has bits 0, 2 and 5 set, so this
    // channel feeds three mix-out channels and needs three coefficients.
    EXPECT_TRUE(a.SetMixMapMask(0, 0, 1, 0x25));
    EXPECT_TRUE(a.SetMixMapMask(1, 1, 1, 0x3));
    // The coefficients are sized by counting the bits of the masks, 3 + 2 = 5, so this must come
    // after the masks are set. A later mask change would make the positions of the coefficients
    // wrong until they are sized again.
    ASSERT_TRUE(a.ReallocNumMixCoeffs(false));
    EXPECT_EQ(a.nuMixCoeffs.size(), 5u);
    EXPECT_EQ(a.CalNumMixCoeffs(0, 0), 3u);
    EXPECT_TRUE(a.SetMixCoeff(0, 0, 1, 2, 61));
    EXPECT_FALSE(a.SetMixCoeff(0, 0, 1, 3, 61));
    // The coefficient for mix-out bit 5 of (0, 0, 1) is its third.
    EXPECT_TRUE(a.SetMixCoeffByPrmSecCh(0, 0, 5, 1, 40));
    unsigned code = 0;
    EXPECT_TRUE(a.GetMixCoeff(0, 0, 1, 2, code));
    EXPECT_EQ(code, 40u);
    EXPECT_FALSE(a.SetMixCoeffByPrmSecCh(0, 0, 1, 1, 7)); // bit 1 is clear: nothing changes
    for (unsigned n = 0; n < 3; ++n) {
        a.GetMixCoeff(0, 0, 1, n, code);
        EXPECT_NE(code, 7u);
    }
    // Coefficients lie in one flat array in mask order. The three of configuration 0 come first,
    // so the second one of this channel is at index 3 + 1 = 4.
    EXPECT_TRUE(a.SetMixCoeff(1, 1, 1, 1, 33));
    EXPECT_EQ(a.nuMixCoeffs[4], 33u);
    EXPECT_TRUE(a.SetMainAudioScaleCode(1, 1, 55));
    // One scale code for each mix-out channel over both configurations, 6 + 2. Channel 1 of
    // configuration 1 is therefore at index 6 + 1 = 7.
    EXPECT_EQ(a.nuMainAudioScaleCode.size(), 8u);
    EXPECT_EQ(a.nuMainAudioScaleCode[7], 55u);
    EXPECT_FALSE(a.SetMainAudioScaleCode(1, 2, 55));
    EXPECT_TRUE(a.SetMainAudioScaleCoeff(0, 0, -3.0f));
    EXPECT_TRUE(a.GetMainAudioScaleCode(0, 0, code));
    // Levels in dB are stored with the mix codes, where -3 dB is 55.
    EXPECT_EQ(code, 55u);
    a.ClearMixCoeffs();
    // Clearing sets the codes to 0 but keeps the layout, so the lookup still succeeds.
    EXPECT_TRUE(a.GetMixCoeff(1, 1, 1, 1, code));
    EXPECT_EQ(code, 0u);
}

TEST(SubStrmModel, RemapArrays) {
    CKTLAssetHeader a;
    EXPECT_TRUE(a.SetNumSpkrRemapSets(2));
    // At most 7 remap sets are allowed, and a refusal leaves the two sets already made.
    EXPECT_FALSE(a.SetNumSpkrRemapSets(8));
    EXPECT_TRUE(a.SetStndrSpkrLayoutMask(0, 0x0F));
    EXPECT_TRUE(a.SetStndrSpkrLayoutMask(1, 0x02));
    EXPECT_FALSE(a.SetStndrSpkrLayoutMask(2, 0x02));
    EXPECT_EQ(a.nuNumSpeakers.pData[0], 6u);
    EXPECT_TRUE(a.SetNumDecCh4Remap(0, 4));
    EXPECT_TRUE(a.SetNumDecCh4Remap(1, 2));
    ASSERT_TRUE(a.ReallocRemapDecChMask(false));
    // One mask for each speaker of each set, 6 + 2 = 8. Layouts must be set before this and
    // decoded channel counts before the codes below.
    EXPECT_EQ(a.RemapDecChMask.size(), 8u);
    EXPECT_TRUE(a.SetRemapDecChMask(0, 5, 0x1F)); // bit 4 lies beyond 4 decoded channels
    EXPECT_TRUE(a.SetRemapDecChMask(1, 1, 0x3));
    EXPECT_FALSE(a.SetRemapDecChMask(1, 2, 0x3));
    ASSERT_TRUE(a.ReallocSpkrRemapCode(false));
    // Codes are counted from the mask bits that fall within the decoded channels: 4 of the 5 bits
    // in 0x1F, plus 2 from 0x3.
    EXPECT_EQ(a.nuSpkrRemapCodes.size(), 6u);
    EXPECT_TRUE(a.SetSpkrRemapCode(0, 5, 3u, 30u));
    EXPECT_FALSE(a.SetSpkrRemapCode(0, 5, 4u, 30u));
    // A float argument is a level and is converted, -3 dB to code 24, while the unsigned form
    // above stores the code as given. The literal's type selects the overload.
    EXPECT_TRUE(a.SetSpkrRemapCode(1, 1, 1u, -3.0f));
    unsigned code = 0;
    EXPECT_TRUE(a.GetSpkrRemapCode(1, 1, 1, code));
    EXPECT_EQ(code, 24u);
    // Set 0 takes the first four codes, so the second code of set 1 is at index 5.
    EXPECT_EQ(a.nuSpkrRemapCodes[5], 24u);
}

TEST(SubStrmModel, DeepCopies) {
    CKTLSubStrmHdr h;
    h.SetNumAudioPresentations(2);
    h.SetNumAssets(2, true);
    h.SetNumMixConfigurations(1);
    h.SetMixOutChMask(0, 0x3);
    h.GetAssetHdrByIndex(1)->SetInfoTextString("text");
    h.GetAssetHdrByIndex(1)->SetNumSpkrRemapSets(1);
    h.GetAssetHdrByIndex(1)->SetStndrSpkrLayoutMask(0, 0x2);
    h.GetAssetHdrByIndex(1)->SetNumDecCh4Remap(0, 2);
    h.GetAssetHdrByIndex(1)->ReallocRemapDecChMask(false);
    h.GetAssetHdrByIndex(1)->SetRemapDecChMask(0, 1, 0x2);
    h.GetAssetHdrByIndex(1)->ReallocSpkrRemapCode(false);
    h.GetAssetHdrByIndex(1)->SetSpkrRemapCode(0, 1, 0u, 17u);

    CKTLSubStrmHdr copy;
    copy = h;
    EXPECT_TRUE(copy.Compare(h));
    // Equal content in separate descriptors: the copy must own its own, or the changes to h below
    // would reach it.
    ASSERT_NE(copy.GetAssetHdrByIndex(1), h.GetAssetHdrByIndex(1));
    EXPECT_EQ(copy.GetAssetHdrByIndex(1)->pOwner, &copy);
    h.GetAssetHdrByIndex(1)->InfoText[0] = 'X';
    h.GetAssetHdrByIndex(1)->nuStdSpkrLayoutMask.pData[0] = 0x4;
    std::string t;
    copy.GetAssetInfoTextString(1, t);
    EXPECT_EQ(t, "text");
    EXPECT_EQ(copy.GetAssetHdrByIndex(1)->nuStdSpkrLayoutMask.pData[0], 0x2u);
    EXPECT_EQ(copy.nuMixOutChMask.pData[0], 0x3u);
    unsigned code = 0;
    EXPECT_TRUE(copy.GetAssetHdrByIndex(1)->GetSpkrRemapCode(0, 1, 0, code));
    EXPECT_EQ(code, 17u);
    // The same comparison succeeded right after the copy, so it does look into the assets and not
    // just at the header fields.
    EXPECT_FALSE(copy.Compare(h)); // the layout mask of the original changed

    CKTLAssetHeader alone;
    alone = *h.GetAssetHdrByIndex(1);
    // A lone descriptor belongs to no header. Keeping the old owner would tie it to h and its
    // lifetime.
    EXPECT_EQ(alone.pOwner, nullptr); // the owner is not copied
    EXPECT_EQ(alone.nuStdSpkrLayoutMask.pData[0], 0x4u);
}

TEST(SubStrmModel, InfoText) {
    CKTLAssetHeader a;
    std::string t = "x";
    EXPECT_FALSE(a.GetInfoTextString(t));
    EXPECT_TRUE(t.empty());
    // Text over 1024 bytes is cut and the call still succeeds, so callers must read the size back
    // to notice.
    EXPECT_TRUE(a.SetInfoTextString(std::string(2000, 'q')));
    EXPECT_EQ(a.nuInfoTextByteSize, 1024u);
    EXPECT_TRUE(a.GetInfoTextString(t));
    EXPECT_EQ(t.size(), 1024u);
    // A shorter text replaces the longer one completely; nothing of the old 1024 bytes may show
    // behind it.
    EXPECT_TRUE(a.SetInfoTextString("ab"));
    EXPECT_TRUE(a.GetInfoTextString(t));
    EXPECT_EQ(t, "ab");
    EXPECT_TRUE(a.SetInfoTextString(""));
    // Setting an empty string counts as removing the text: the call succeeds and the presence flag
    // goes off.
    EXPECT_FALSE(a.bInfoTextPresent);
}

} // namespace
