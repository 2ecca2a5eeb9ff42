// Size calculation of extension-substream headers.
#include <gtest/gtest.h>

#include "streamformat/SubStrmFrm.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

// Each asset's component sizes are summed and then rounded up to four bytes: 7 + 3 = 10 gives 12,
// while 16 stays 16. The total of 28 alone would not prove this, since the unrounded sum 26 also
// rounds to 28; the per-asset checks on nuAssetFsize tell the two apart.
TEST(SubStrmSize, AssetSizeIsRoundedToFourBytes) {
    CKTLSubStrmHdr h;
    h.SetNumAssets(2, true);
    h.GetAssetHdrByIndex(0)->SetCompFsize(KTL_EXSUBSTREAM_CORE, 7);
    h.GetAssetHdrByIndex(0)->SetCompFsize(KTL_EXSUBSTREAM_XBR, 3); // 10 bytes of components
    h.GetAssetHdrByIndex(1)->SetCompFsize(KTL_EXSUBSTREAM_XLL, 16);
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->CalAssetTotalFsize(), 12u);
    EXPECT_EQ(h.CalTotalAssetFSize(), 28u);
    EXPECT_EQ(h.nuAssetFsize[0], 12u);
    EXPECT_EQ(h.nuAssetFsize[1], 16u);
    // A disabled component still counts.
    h.GetAssetHdrByIndex(0)->DisableIncludedCompType(KTL_EXSUBSTREAM_XBR);
    // The getter reports 0 for a disabled component, yet its 3 bytes stay in the sum. Dropping
    // them would leave 7, which rounds to 8 instead of 12.
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->GetCompFsize(KTL_EXSUBSTREAM_XBR), 0u);
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->CalAssetTotalFsize(), 12u);
    CKTLSubStrmHdr empty;
    EXPECT_EQ(empty.CalTotalAssetFSize(), 0u);
}

TEST(SubStrmSize, FrameSizeFieldWidth) {
    struct Case {
        uint32_t total;
        bool ok;
        unsigned W;
    };
    // Each width is tried at its upper edge and one past it. A total of 65536 (2^16) still fits 16
    // bits and 2^20 still fits 20; one byte more moves to the next width or, beyond 2^20, is
    // refused. Zero takes the narrow width.
    const Case cases[] = {{0, true, 16},     {1, true, 16},        {65536, true, 16},
                          {65537, true, 20}, {1u << 20, true, 20}, {(1u << 20) + 1, false, 0}};
    for (const Case& c : cases) {
        CKTLSubStrmFrm f;
        f.nuTotalAssetFsize = c.total;
        unsigned W = 0;
        EXPECT_EQ(f.VerifyBits4ExSSFsize(0, W), c.ok) << c.total;
        // The width is compared only on success, so the 0 in the refused row is never used.
        if (c.ok) {
            EXPECT_EQ(W, c.W) << c.total;
        }
    }
}

TEST(SubStrmSize, SpeakerMaskWidths) {
    struct Case {
        uint32_t mask;
        unsigned width;
    };
    // The width follows the highest set bit, rounded up to a multiple of four: 0x10 needs 5 bits
    // and gets 8, 0x100 needs 9 and gets 12.
    const Case cases[] = {{0x0F, 4}, {0x10, 8}, {0x1F, 8}, {0x8000, 16}, {0x100, 12}};
    for (const Case& c : cases) {
        CKTLSubStrmHdr h;
        h.SetNumAssets(1, true);
        CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
        a->bSpkrMaskEnabled = true;
        a->nuSpkrActivityMask = c.mask;
        a->nuMaxSampleRate = 48000;
        a->nuTotalNumChs = 2;
        // Sizing the header is also what sets nuNumBits4SAMask, so this call must come before the
        // width is read.
        EXPECT_GT(a->GetAssetHeaderFsize(16, false), 0u);
        EXPECT_EQ(a->nuNumBits4SAMask, c.width) << std::hex << c.mask;
    }
    // A standard-layout mask widens the field too; without a mask it is 16.
    CKTLSubStrmHdr h;
    h.SetNumAssets(1, true);
    CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x3;
    a->SetNumSpkrRemapSets(1);
    // The highest bit here is bit 10, so 11 bits are needed and the width is 12; the activity mask
    // 0x3 alone would need only 4.
    a->SetStndrSpkrLayoutMask(0, 0x400);
    a->SetNumDecCh4Remap(0, 2);
    a->ReallocRemapDecChMask(false);
    a->ReallocSpkrRemapCode(false);
    EXPECT_GT(a->GetAssetHeaderFsize(16, true), 0u);
    EXPECT_EQ(a->nuNumBits4SAMask, 12u);
    a->bSpkrMaskEnabled = false;
    // The width is worked out again on this call; both masks are still stored, but with the flag
    // off they no longer count.
    a->GetAssetHeaderFsize(16, true);
    EXPECT_EQ(a->nuNumBits4SAMask, 16u);
}

TEST(SubStrmSize, MixOutMaskWidth) {
    CKTLSubStrmFrm f;
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    f.SetActiveExSubStrmMask(0, 1);
    f.SetMixMetadataEnable(true);
    f.SetNumMixConfigurations(2);
    // One width serves both configurations, so the larger mask decides: 0x10 needs 8 bits, 0x02
    // only 4.
    f.SetMixOutChMask(0, 0x10);
    f.SetMixOutChMask(1, 0x02);
    // GetHeaderFsize is called directly here, so both field widths are set by hand first.
    f.nuBits4ExSSFsize = 16;
    f.nuBits4Header = 8;
    EXPECT_GT(f.GetHeaderFsize(true, false), 0u);
    EXPECT_EQ(f.nuBits4MixOutMask, 8u);
}

// A header of 149 bits: no static fields, one asset whose descriptor (mode 0: core and XBR)
// takes 58 bits, rounded to 64: 43 + 8 (H) + 16 (W) + 1 + 16 (asset size) + 64 + 1 = 149 bits,
// 19 bytes, + 2 CRC bytes = 21, rounded up to 24 with 3 reserved bytes.
void Build21ByteHeader(CKTLSubStrmFrm& f) {
    f.bStaticFieldsPresent = false;
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    a->nuCodingMode = 0;
    // The components add up to 120 bytes, already a multiple of four, so the asset size needs no
    // rounding.
    a->SetCompFsize(KTL_EXSUBSTREAM_CORE, 100);
    a->SetCompFsize(KTL_EXSUBSTREAM_XBR, 20);
}

TEST(SubStrmSize, ReservedBytesRoundTheHeaderToFourBytes) {
    CKTLSubStrmFrm f;
    Build21ByteHeader(f);
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->GetAssetHeaderFsize(16, true), 64u);
    unsigned size = 0, reserved = 0;
    ASSERT_TRUE(f.CalHeaderSize(size, reserved));
    // The first call counts bits without the CRC, the second bytes with it. Neither includes the
    // reserved bytes, which appear only in the size from CalHeaderSize.
    EXPECT_EQ(f.GetHeaderFsize(true, false), 149u);
    EXPECT_EQ(f.GetHeaderFsize(false, true), 21u);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(reserved, 3u);
    EXPECT_FALSE(f.bHeaderSizeType);
    unsigned packed = 0;
    ASSERT_TRUE(f.EncodeHeader(packed));
    EXPECT_EQ(packed, 24u);
    EXPECT_EQ(f.nuExtSSFsize, 24u + 120u);
    // In the 24-byte header the fields end in byte 18, bytes 19 to 21 are reserved and the CRC
    // takes the last two.
    ASSERT_TRUE(f.CreateEncodedOutBuffer(32));
    // The reserved bytes are the three zero bytes before the CRC.
    EXPECT_EQ(f.m_OutBuffer[19], 0);
    EXPECT_EQ(f.m_OutBuffer[20], 0);
    EXPECT_EQ(f.m_OutBuffer[21], 0);
    EXPECT_TRUE(f.DecodeandVerifyHeader(false));
}

TEST(SubStrmSize, HeaderSizeFieldChoice) {
    // Choosing H: 8 while the header fits 256 bytes, else 12.
    CKTLSubStrmFrm f;
    Build21ByteHeader(f);
    f.nuBits4ExSSFsize = 16;
    unsigned size = 0, reserved = 0;
    ASSERT_TRUE(f.VerifyBits4HeaderSize(size, reserved, false));
    EXPECT_EQ(f.nuBits4Header, 8u);
    EXPECT_EQ(size, 24u);
    f.bStaticFieldsPresent = true;
    f.SetActiveExSubStrmMask(0, 1);
    f.GetAssetHdrByIndex(0)->nuMaxSampleRate = 48000;
    // The text alone is longer than 256 bytes, which forces the 12-bit header size.
    f.GetAssetHdrByIndex(0)->SetInfoTextString(std::string(300, 't'));
    ASSERT_TRUE(f.VerifyBits4HeaderSize(size, reserved, false));
    EXPECT_EQ(f.nuBits4Header, 12u);
    EXPECT_GT(size, 256u);
    EXPECT_EQ(size % 4, 0u);
    // With H fixed at 8 the same header does not fit.
    f.nuBits4Header = 8;
    // Passing true keeps H as it stands instead of choosing it, so the call fails rather than
    // widening the field.
    EXPECT_FALSE(f.VerifyBits4HeaderSize(size, reserved, true));
}

TEST(SubStrmSize, AssetsNearTheSixteenBitLimitMoveToTheWideForm) {
    // 65536 bytes of assets fit the 16-bit asset-size field, but the frame size (assets plus
    // header) does not: the header takes the 20-bit form.
    CKTLSubStrmFrm f;
    f.SetSubStrmFrmDuration(48000, 512);
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    f.SetActiveExSubStrmMask(0, 1);
    f.SetActiveAssetMask(0, 0, 1);
    CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    a->nuCodingMode = 1;
    // This leaves 200 bytes for the header before the frame passes 65536, enough to stay in the
    // narrow form.
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 65536 - 200);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    EXPECT_EQ(f.nuBits4ExSSFsize, 16u);
    EXPECT_FALSE(f.bHeaderSizeType);
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 65536);
    // Encoding the same object again chooses the widths anew; the 16 from the first run does not
    // stick.
    ASSERT_TRUE(f.EncodeHeader(size));
    EXPECT_EQ(f.nuBits4ExSSFsize, 20u);
    EXPECT_TRUE(f.bHeaderSizeType);
    EXPECT_TRUE(f.DecodeandVerifyHeader(false));
    // The assets alone would just fit 20 bits, but the header pushes the frame past 2^20 and there
    // is no wider form.
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, (1u << 20));
    // The capture has to exist before the failing call, so that the error text lands in
    // reports.err.
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_FALSE(f.EncodeHeader(size));
    EXPECT_NE(reports.err.find("too large"), std::string::npos);
}

} // namespace
