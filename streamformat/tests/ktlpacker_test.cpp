/*
 * Checks CKTLPacker, which packs bit fields of 1 to 32 bits into 32-bit words, most significant
 * bit first, and then writes those words out as big-endian bytes. The calls follow one order:
 * optionally reserve words, pack the fields, flush the partly filled word with PackLastWord, then
 * build the byte buffer from the stored words. The test with random fields reads the bytes back
 * through ReadBits, so the packer is compared with a separate decoder.
 */
#include "streamformat/KTLPacker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Plain most-significant-bit-first reader over big-endian bytes.
uint32_t ReadBits(const std::vector<unsigned char>& bytes, size_t& bitPos, int n) {
    // Shifting one bit at a time keeps n = 32 defined, where a single shift by 32 would not be.
    // From the byte 0xA5 at position 0, n = 3 yields 1, 0, 1, hence 5. The caller must keep bitPos
    // + n within the buffer, as no bound is checked.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bitPos)
        v = (v << 1) | ((bytes[bitPos / 8] >> (7 - bitPos % 8)) & 1u);
    return v;
}

TEST(KTLPacker, HundredTwelveBitsFlushToFourWordsAndSixteenBytes) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(16));
    for (unsigned b = 1; b <= 14; ++b)
        p.Pack1Word(8, b);
    // 14 fields of 8 bits make 112 bits: three full words and 16 bits over. The flush stores those
    // in the upper half of a fourth word, with zeros below.
    EXPECT_EQ(p.PackLastWord(), 4);
    EXPECT_EQ(static_cast<uint32_t>(p.GetWords()[0]), 0x01020304u);
    EXPECT_EQ(static_cast<uint32_t>(p.GetWords()[3]), 0x0D0E0000u);

    // The 14 bytes asked for are rounded up to whole 4-byte words, hence 16 bytes with two zeros
    // at the end.
    ASSERT_TRUE(p.CreateEncodedOutBuffer(14, 32));
    ASSERT_EQ(p.GetOutBufferSize(), 16u);
    const std::vector<unsigned char> expect = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(p.GetOutBuffer(), p.GetOutBuffer() + 16), expect);
}

TEST(KTLPacker, StartsEmptyAndGrowsOnFirstField) {
    CKTLPacker p;
    EXPECT_EQ(p.GetCapacityWords(), 0u);
    p.Pack1Word(32, 0xDEADBEEFu);
    EXPECT_EQ(p.GetCapacityWords(), CKTLPacker::kGrowWords);
    EXPECT_EQ(p.PackLastWord(), 1); // a full pending word is stored by the flush
    EXPECT_EQ(static_cast<uint32_t>(p.GetWords()[0]), 0xDEADBEEFu);
}

TEST(KTLPacker, GrowingPastManyWordsKeepsEveryField) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(10));
    std::mt19937 gen(3);
    std::vector<std::pair<int, uint32_t>> fields;
    for (int i = 0; i < 5000; ++i) {
        const int n = 1 + static_cast<int>(gen() % 32);
        // Width 32 has its own mask because 1u << 32 is undefined; a width of 5 gives 31.
        const uint32_t v = static_cast<uint32_t>(gen()) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
        fields.emplace_back(n, v);
        p.Pack1Word(n, v);
    }
    const int words = p.PackLastWord();
    // Widths average 16.5 bits, so 5,000 fields need roughly 2,580 words.
    EXPECT_GT(p.GetCapacityWords(), 2048u);
    // A remainder of 10 shows that capacity grew from the initial 10 by whole multiples of
    // kGrowWords.
    EXPECT_EQ(p.GetCapacityWords() % CKTLPacker::kGrowWords, 10u);
    const unsigned bytes = static_cast<unsigned>(words) * 4;
    ASSERT_TRUE(p.CreateEncodedOutBuffer(bytes, 32));
    const std::vector<unsigned char> out(p.GetOutBuffer(), p.GetOutBuffer() + bytes);
    // One running position serves all fields, so a field packed with a wrong width would also
    // misalign those after it.
    size_t pos = 0;
    for (size_t i = 0; i < fields.size(); ++i)
        ASSERT_EQ(ReadBits(out, pos, fields[i].first), fields[i].second) << "field " << i;
}

TEST(KTLPacker, ReallocBufferKeepsWordsAndNeverShrinks) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(20));
    p.Pack1Word(32, 0x11223344u);
    // The full word is still pending until this flush; without it there would be no stored word
    // for the reallocation to keep.
    p.PackLastWord();
    EXPECT_EQ(p.GetCapacityWords(), 20u);
    ASSERT_TRUE(p.ReallocBuffer(100));
    EXPECT_EQ(p.GetCapacityWords(), 100u);
    EXPECT_EQ(static_cast<uint32_t>(p.GetWords()[0]), 0x11223344u);
    EXPECT_EQ(p.GetWords()[99], 0);
    ASSERT_TRUE(p.ReallocBuffer(50));
    EXPECT_EQ(p.GetCapacityWords(), 100u);
}

TEST(KTLPacker, ResetRestartsAtTheFirstWord) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(8));
    p.Pack1Word(16, 0xFFFFu);
    p.PackLastWord();
    p.ResetBuffer();
    p.Pack1Word(8, 0xA5u);
    EXPECT_EQ(p.PackLastWord(), 1);
    // The zeros below 0xA5 show that no bits of the earlier 0xFFFF survive the reset.
    EXPECT_EQ(static_cast<uint32_t>(p.GetWords()[0]), 0xA5000000u);
}

TEST(KTLPacker, MotRawDataWritesLowBytesOfEachWord) {
    const int words[] = {0x00ABCDEF, 0x00123456, 0x7F000001};
    struct Case {
        unsigned bytes;
        int bits;
        std::vector<unsigned char> expect;
    };
    const Case cases[] = {
        {6, 24, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}},
        {5, 24, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}}, // a part word is written whole
        {4, 16, {0xCD, 0xEF, 0x34, 0x56}},
        {3, 8, {0xEF, 0x56, 0x01}},
        {8, 32, {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x12, 0x34, 0x56}},
    };
    for (const Case& c : cases) {
        // Four guard bytes follow the expected output. Callers must size the target for whole
        // words: 5 bytes at 24 bits each become two words, so 6 bytes are written.
        std::vector<unsigned char> out(c.expect.size() + 4, 0xEE);
        CKTLPacker::CreateMotRawData(out.data(), words, c.bytes, c.bits);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(c.expect.size())),
                  c.expect)
            << c.bytes << " " << c.bits;
        EXPECT_EQ(out[c.expect.size()], 0xEE); // nothing past the whole words
    }
}

TEST(KTLPacker, EncodedOutBufferRefusesWhatWasNeverPacked) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(2));
    EXPECT_FALSE(p.CreateEncodedOutBuffer(12, 32)); // three words from a buffer of two
    EXPECT_FALSE(p.CreateEncodedOutBuffer(4, 12));
    // No field was packed, yet this succeeds: the limit is the buffer's capacity of two words, not
    // the number of words packed.
    EXPECT_TRUE(p.CreateEncodedOutBuffer(8, 32));
    p.DeallocEncodeOutBuffer();
    EXPECT_EQ(p.GetOutBufferSize(), 0u);
}

TEST(KTLPacker, OutBufferIsZeroFilledOnRealloc) {
    CKTLPacker p;
    ASSERT_TRUE(p.CreateBuffer(4));
    p.Pack1Word(32, 0xFFFFFFFFu);
    p.Pack1Word(32, 0xFFFFFFFFu);
    p.PackLastWord();
    ASSERT_TRUE(p.CreateEncodedOutBuffer(8, 32));
    // The smaller request keeps all 8 bytes and clears them; the packed ones make any byte left
    // uncleared visible.
    ASSERT_TRUE(p.ReallocEncodeOutBuffer(4));
    EXPECT_EQ(p.GetOutBufferSize(), 8u);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(p.GetOutBuffer()[i], 0);
}

} // namespace
