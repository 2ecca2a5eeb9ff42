// The substream frame object, the block record and the encoder's substream record.
#include <gtest/gtest.h>

#include <cstring>

#include "streamformat/DecFrameBuffer.h"
#include "streamformat/SubStrmFrm.h"

namespace {

// An encoder record for one lossless asset over a block of 4 frames.
void SetUpLosslessRecord(CKTLEncSubStream& es) {
    // The record is filled through a reference because the ASSERT macros need a function that
    // returns void. Allocation comes first: the frame object and asset header used below are
    // reached through the record.
    ASSERT_TRUE(es.AllocData(1, 4));
    ASSERT_TRUE(es.SetNumFramesInBlock(4, true));
    CKTLSubStrmFrm& f = *es.m_pFrame;
    f.SetSubStrmFrmDuration(48000, 1024);
    // The number of presentations has to be set before the masks, since the mask setters refuse a
    // presentation index at or past that number.
    f.SetNumAudioPresentations(1);
    f.SetActiveExSubStrmMask(0, 1);
    f.SetActiveAssetMask(0, 0, 1);
    CKTLAssetHeader* a = es.GetAssetHdrByIndex(0);
    ASSERT_NE(a, nullptr);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    ASSERT_TRUE(es.SetAssetCodeMode(0, KTL_CODING_MODE_LOSSLESS));
}

TEST(SubStrmFrm, TwoFramesPackBackToBackAndTheLastVerifies) {
    CKTLEncSubStream es;
    SetUpLosslessRecord(es);
    CKTLSubStrmFrm& f = *es.m_pFrame;
    // Frame 0 carries sync data and frame 1 does not, so the two headers differ in content as well
    // as in size and cannot be mistaken for each other when read back.
    ASSERT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, 0, 1000, true, 2, 32));
    ASSERT_TRUE(es.EncodeSubStreamFrame(0));
    EXPECT_TRUE(es.bHeaderPacked);
    unsigned first = es.m_HeaderSizes.pData[0];
    // The write position counts 32-bit words while header sizes are in bytes, hence the factor 4.
    EXPECT_EQ(f.m_nWritePos * 4, first);
    EXPECT_TRUE(es.DecodeandVerifyHeader());

    // This clears the data of one frame only. The block arrays keep their entries, which is why
    // nLLBytes holds two sizes further down, and the next header is packed behind the first.
    es.ClearFrameData();
    ASSERT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, 1, 1200, false, 0, 0));
    ASSERT_TRUE(es.EncodeSubStreamFrame(1));
    unsigned second = es.m_HeaderSizes.pData[1];
    EXPECT_EQ(f.m_nWritePos * 4, first + second);
    EXPECT_EQ(f.m_nBytesUsed, first + second);
    EXPECT_TRUE(es.DecodeandVerifyHeader()); // checks the second header
    EXPECT_EQ(es.m_Blocks[0]->nLLBytes.nCount, 2);
    EXPECT_EQ(es.m_Blocks[0]->nLLBytes.pData[1], 1200u);

    // Both headers read back from their places in the word buffer.
    CKTLSubStrmHdr h;
    CKTLDecFrameBuffer r;
    // The reader works straight on the frame's words. The pointer is taken after both frames are
    // packed because the vector may move when it grows, and the size is given in words.
    r.m_pnBuffer = f.m_WordBuffer.data(); // words kept elsewhere, with their count
    r.m_nSize = int32_t(first / 4);
    ASSERT_TRUE(h.UnpackSubStreamHeader(&r));
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->GetCompFsize(KTL_EXSUBSTREAM_XLL), 1000u);
    EXPECT_TRUE(h.GetAssetHdrByIndex(0)->bExSSLLSyncPresent);
    // The second header starts right after the first, so its word offset is the byte size of the
    // first divided by 4.
    r.m_pnBuffer = f.m_WordBuffer.data() + first / 4;
    r.m_nSize = int32_t(second / 4);
    ASSERT_TRUE(h.UnpackSubStreamHeader(&r));
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->GetCompFsize(KTL_EXSUBSTREAM_XLL), 1200u);
    EXPECT_FALSE(h.GetAssetHdrByIndex(0)->bExSSLLSyncPresent);

    // A corrupted packed header no longer verifies.
    f.m_WordBuffer[first / 4 + 2] ^= 0x00010000;
    // The flipped bit lies in the third word of the second header. Verification looks at the
    // header packed last, so damage to the first would not be the thing tested here.
    EXPECT_FALSE(es.DecodeandVerifyHeader());
}

// A frame with no component sizes is not an error: encoding returns true but leaves the write
// position alone.
TEST(SubStrmFrm, FrameWithoutDataPacksNothing) {
    CKTLEncSubStream es;
    SetUpLosslessRecord(es);
    es.m_HeaderSizes.realloc(4);
    es.m_HeaderSizes.SetSize(4);
    // A marker value planted in the size array. It must survive, showing that the skipped frame
    // does not even store a size of zero.
    es.m_HeaderSizes.pData[0] = 777;
    ASSERT_TRUE(es.EncodeSubStreamFrame(0));
    EXPECT_FALSE(es.bHeaderPacked);
    EXPECT_EQ(es.m_pFrame->m_nWritePos, 0u);
    EXPECT_EQ(es.m_HeaderSizes.pData[0], 777u);
}

TEST(SubStrmFrm, AddSubStrmFsizeChecks) {
    CKTLEncSubStream es;
    SetUpLosslessRecord(es);
    CKTLAssetHeader* a = es.GetAssetHdrByIndex(0);
    // LBR and auxiliary have no block array: the header is updated, the call reports false.
    EXPECT_FALSE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_LBR, 0, 300, true, 4, 0));
    EXPECT_EQ(a->GetCompFsize(KTL_EXSUBSTREAM_LBR), 300u);
    // The meaning of the trailing arguments depends on the component: for LBR the 4 is the sync
    // distance in frames, while for the auxiliary type the last one, 9, is the codec ID.
    EXPECT_EQ(a->nuExSSLBRSyncDistInFrames, 4);
    EXPECT_FALSE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_AUX, 0, 50, true, 2, 9));
    EXPECT_EQ(a->nuAuxCodecID, 9);
    // Frame equal to the frames per block fails and changes nothing.
    EXPECT_FALSE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XBR, 4, 99, 5));
    EXPECT_EQ(a->GetCompFsize(KTL_EXSUBSTREAM_XBR), 0u);
    // The record has one asset, so asset index 1 is refused.
    EXPECT_FALSE(es.AddSubStrmFsize(1, KTL_EXSUBSTREAM_XBR, 0, 99, 5));
    EXPECT_FALSE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_CORE, 0, 99, 5)); // wrong form for core
    // The same values with a valid asset, type and frame go through, which shows that the refusals
    // above came from the one wrong argument. The size lands in nXBRBytes and the trailing 5 in
    // nXBROffset.
    EXPECT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XBR, 0, 99, 5));
    EXPECT_EQ(es.m_Blocks[0]->nXBRBytes.pData[0], 99u);
    EXPECT_EQ(es.m_Blocks[0]->nXBROffset.pData[0], 5u);
    // Writing frame 3 first is allowed. The count becomes 4, the highest frame written plus one,
    // not the number of writes.
    EXPECT_TRUE(es.AddSubStrmNumBytesPerFrame(0, KTL_EXSUBSTREAM_XLL, 3, 66, 0, false));
    EXPECT_EQ(es.m_Blocks[0]->nLLBytes.nCount, 4);
    EXPECT_EQ(es.m_Blocks[0]->nLLBytes.pData[3], 66u);
    EXPECT_FALSE(es.AddSubStrmNumBytesPerFrame(0, KTL_EXSUBSTREAM_LBR, 0, 1, 0, true));
    EXPECT_FALSE(es.AddSubStrmNumBytesPerFrame(2, KTL_EXSUBSTREAM_CORE, 0, 1, 0, true));
}

TEST(SubStrmFrm, CoreSubstreamBits) {
    // A record without allocated data has no asset to change, so the setter returns false.
    CKTLEncSubStream none;
    EXPECT_FALSE(none.SetCoreSubStrmX96(true));
    CKTLEncSubStream es;
    SetUpLosslessRecord(es);
    CKTLAssetHeader* a = es.GetAssetHdrByIndex(0);
    // Clearing X96 removes 0x004 and leaves 0x21B. Clearing XCH and the core removes 0x008 and
    // 0x001, leaving 0x212. XXCH was already set, so switching it on changes nothing, and the bits
    // from 0x010 upward are never touched.
    a->nuCoreExtensionMask = 0x21F;
    EXPECT_TRUE(es.SetCoreSubStrmX96(false));
    EXPECT_EQ(a->nuCoreExtensionMask, 0x21B);
    EXPECT_TRUE(es.SetCoreSubStrmXCH(false));
    EXPECT_TRUE(es.SetCoreSubStrmCore(false));
    EXPECT_TRUE(es.SetCoreSubStrmXXCH(true));
    EXPECT_EQ(a->nuCoreExtensionMask, 0x212);
}

TEST(SubStrmFrm, EncodedOutBufferIsInStreamByteOrder) {
    CKTLEncSubStream es;
    SetUpLosslessRecord(es);
    ASSERT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, 0, 1000, false, 0, 0));
    ASSERT_TRUE(es.EncodeSubStreamFrame(0));
    CKTLSubStrmFrm& f = *es.m_pFrame;
    ASSERT_TRUE(f.CreateEncodedOutBuffer(32));
    // The length counts header bytes, not words.
    ASSERT_EQ(f.m_nOutBufferLen, f.nuExtSSHeaderSize);
    // These four bytes are the first word, 0x64582025, sent most significant byte first whatever
    // the byte order of the machine.
    EXPECT_EQ(f.m_OutBuffer[0], 0x64);
    EXPECT_EQ(f.m_OutBuffer[1], 0x58);
    EXPECT_EQ(f.m_OutBuffer[2], 0x20);
    EXPECT_EQ(f.m_OutBuffer[3], 0x25);
    // Byte i is taken from word i / 4, highest byte first: byte 5 is word 1 shifted right by 16.
    for (unsigned i = 0; i < f.nuExtSSHeaderSize; ++i)
        EXPECT_EQ(f.m_OutBuffer[i], uint8_t(f.m_WordBuffer[i / 4] >> (24 - 8 * (i % 4))));
    // 16-bit words give two bytes per word.
    unsigned char b16[8] = {};
    const uint32_t words[4] = {0x1234, 0xABCD, 0x5678, 0x9};
    // The length is in bytes and rounds up to whole words: 7 bytes need four 16-bit words, so 8
    // bytes are written and only the low half of each source word is used.
    CreateMotRawData(b16, words, 7, 16);
    const unsigned char expect[8] = {0x12, 0x34, 0xAB, 0xCD, 0x56, 0x78, 0x00, 0x09};
    EXPECT_EQ(0, memcmp(b16, expect, 8));
    // 32-bit words, most significant byte first; a part word is written whole, and nothing past it.
    unsigned char b32[13];
    memset(b32, 0xEE, sizeof b32);
    const uint32_t words32[3] = {0x01020304, 0xA0B0C0D0, 0x11223344};
    CreateMotRawData(b32, words32, 9, 32);
    const unsigned char expect32[13] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0,
                                        0xD0, 0x11, 0x22, 0x33, 0x44, 0xEE};
    EXPECT_EQ(0, memcmp(b32, expect32, 13));
}

TEST(SubStrmFrm, WordBufferGrowsForManyHeaders) {
    CKTLEncSubStream es;
    ASSERT_TRUE(es.AllocData(1, 64));
    ASSERT_TRUE(es.SetNumFramesInBlock(64, true));
    CKTLSubStrmFrm& f = *es.m_pFrame;
    f.SetSubStrmFrmDuration(48000, 512);
    f.SetNumAudioPresentations(1);
    f.SetActiveExSubStrmMask(0, 1);
    CKTLAssetHeader* a = es.GetAssetHdrByIndex(0);
    a->nuBitResolution = 16;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    a->SetInfoTextString(std::string(60, 'i'));
    es.SetAssetCodeMode(0, KTL_CODING_MODE_LOSSLESS);
    unsigned total = 0;
    for (unsigned fr = 0; fr < 64; ++fr) {
        es.ClearFrameData();
        // The size changes with the frame number, so a header left over from an earlier frame
        // would not match the current one.
        ASSERT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, fr, 500 + fr, false, 0, 0));
        ASSERT_TRUE(es.EncodeSubStreamFrame(fr)) << fr;
        // Verifying after each frame, not just at the end, also checks the header just packed when
        // the word buffer had to grow for it.
        ASSERT_TRUE(es.DecodeandVerifyHeader()) << fr;
        total += es.m_HeaderSizes.pData[fr];
    }
    // Growth must not lose count: the bytes used have to equal the sum of the 64 header sizes.
    EXPECT_GT(f.m_WordBuffer.size(), 100u);
    EXPECT_EQ(f.m_nBytesUsed, total);
    // Frame 0 of the next block starts again at the front.
    es.ClearBlockData();
    es.ClearFrameData();
    ASSERT_TRUE(es.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, 0, 400, false, 0, 0));
    ASSERT_TRUE(es.EncodeSubStreamFrame(0));
    // The write position now covers a single header, so the 64 earlier ones have been given up and
    // their space is reused.
    EXPECT_EQ(f.m_nWritePos * 4, es.m_HeaderSizes.pData[0]);
}

TEST(SubStrmFrm, BlockArrays) {
    CKTLSubStrmBlock b;
    b.SetNumFramesInBlock(5, true);
    // Setting the frame count reserves room for that many entries but does not fill them, so
    // capacity is tested and not the count.
    EXPECT_GE(b.nLLBytes.nAlloc, 5);
    b.nCoreBytes += 3u;
    b.nXXCHOffset += 4u;
    // Clearing empties the arrays but keeps the frames per block, so the next block can be filled
    // at once. Empty, below, resets the frame count too.
    b.ClearBlockData();
    EXPECT_EQ(b.nCoreBytes.nCount, 0);
    EXPECT_EQ(b.nFramesInBlock, 5u);
    b.Empty();
    EXPECT_EQ(b.nFramesInBlock, 0u);
}

TEST(SubStrmFrm, AssignFromPlainHeader) {
    CKTLSubStrmHdr h;
    h.SetNumAssets(2, true);
    h.GetAssetHdrByIndex(1)->nuTotalNumChs = 7;
    CKTLSubStrmFrm f;
    f = h;
    ASSERT_NE(f.GetAssetHdrByIndex(1), nullptr);
    EXPECT_EQ(f.GetAssetHdrByIndex(1)->nuTotalNumChs, 7u);
    // The copied descriptors must point to their new owner. If they kept pointing at h, they would
    // read the wrong header and dangle once h is gone.
    EXPECT_EQ(f.GetAssetHdrByIndex(1)->pOwner, &f);
}

} // namespace
