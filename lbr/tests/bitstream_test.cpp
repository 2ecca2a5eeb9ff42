// The bit cursor against hand-worked bytes and against a plain least-significant-bit-first reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lbr/internal/LbrBitStream.h"

namespace {

// Bit i of the stream is bit (i % 8) of byte i / 8.
uint32_t plainRead(const std::vector<uint8_t>& bytes, size_t& bit, int n) {
    // The caller's bit position moves on with each bit read, so successive calls walk through
    // consecutive fields. There is no bounds check: the bytes must cover all n bits. From 0x0D,
    // three bits come as 1, 0, 1 and give 5, and the next single bit gives 1.
    uint32_t value = 0;
    for (int k = 0; k < n; ++k, ++bit) {
        value |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return value;
}

// 5 is binary 101 and fills bits 0 to 2, the following 1 lands in bit 3, so the byte is 1101, or
// 0x0D. The 0xAA fill shows whether the flush touches a byte it has no bits for.
TEST(LbrBitCursor, FiveInThreeBitsThenOneInOneFlushesToOneByte) {
    uint8_t out[2] = {0xAA, 0xAA};
    LbrBitCursor writer = lbr_OpenWriter(out, 2);
    lbr_PutBitStreamValue(writer, 5, 3);
    lbr_PutBitStreamValue(writer, 1, 1);
    // Four bits do not complete a byte, so the position moves only when the flush pads them out.
    EXPECT_EQ(writer.position, 0u);
    lbr_FlushBitStream(writer);
    EXPECT_EQ(writer.position, 1u);
    EXPECT_EQ(out[0], 0x0D);
    EXPECT_EQ(out[1], 0xAA);
    EXPECT_EQ(writer.held, 0);
    EXPECT_FALSE(writer.overflow);
}

// The calls that take the cursor by address: 5 in 3 bits and 1 in 1 bit flush to 0x0D, then
// 0x1234 in 16 bits follows as 0x34, 0x12; read back the same way, peeked first; a null cursor
// reads zeros and writes nothing.
TEST(LbrBitCursor, CursorByAddressWritesAndReadsTheSameBytes) {
    uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    LbrBitCursor writer = lbr_OpenWriter(out, 3);
    lbr_PutBitStreamValue(&writer, 5, 3);
    lbr_PutBitStreamValue(&writer, 1, 1);
    lbr_FlushBitStream(&writer);
    lbr_PutBitStreamValue(&writer, 0x1234, 16);
    EXPECT_EQ(out[0], 0x0D);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x12);
    LbrBitCursor reader = lbr_OpenReader(out, 3, 24);
    // Peeking consumes nothing: the single bit read next is the lowest bit of this same 0xD. The
    // seven bits after it are 0x0D >> 1 = 6, and the four after those are the low nibble of 0x34.
    EXPECT_EQ(lbr_PeekBitStreamValue(&reader, 4), 0xDu);
    EXPECT_EQ(lbr_GetBitStreamBit(&reader), 1u);
    EXPECT_EQ(lbr_GetBitStreamValue(&reader, 7), 0x06u);
    EXPECT_EQ(lbr_GetBitStreamValue(&reader, 4), 0x4u);
    EXPECT_EQ(reader.remaining, 12);
    // 24 - 1 - 7 - 4 leaves 12 bits, which hold one whole byte. That byte count is the return
    // value.
    EXPECT_EQ(lbr_EmptyBitStream(&reader), 1);
    EXPECT_EQ(reader.remaining, 0);
    LbrBitCursor* none = nullptr;
    lbr_PutBitStreamValue(none, 1, 1);
    lbr_FlushBitStream(none);
    EXPECT_EQ(lbr_GetBitStreamValue(none, 8), 0u);
    EXPECT_EQ(lbr_GetBitStreamBit(none), 0u);
    EXPECT_EQ(lbr_PeekBitStreamValue(none, 8), 0u);
    EXPECT_EQ(lbr_EmptyBitStream(none), 0);
}

TEST(LbrBitCursor, SixteenBitsFromTwoBytesAreLittleEndian) {
    const uint8_t in[2] = {0x34, 0x12};
    LbrBitCursor reader = lbr_OpenReader(in, 2, 16);
    EXPECT_EQ(lbr_GetBitStreamValue(reader, 16), 0x1234u);
    EXPECT_EQ(reader.remaining, 0);
}

TEST(LbrBitCursor, WriterValuesAreCutToSixteenBitsAndThenToTheirWidth) {
    uint8_t out[3] = {};
    LbrBitCursor writer = lbr_OpenWriter(out, 3);
    lbr_PutBitStreamValue(writer, 0x7FFFF, 4);  // low 4 bits: 0xF
    lbr_PutBitStreamValue(writer, 0x3ABCD, 16); // low 16 bits: 0xABCD
    lbr_PutBitStreamValue(writer, 0x1, 0);      // nothing
    lbr_FlushBitStream(writer);
    // Stream bits: F, then D, C, B, A nibbles: bytes 0xDF, 0xBC, 0x0A.
    EXPECT_EQ(out[0], 0xDF);
    EXPECT_EQ(out[1], 0xBC);
    EXPECT_EQ(out[2], 0x0A);
}

TEST(LbrBitCursor, RandomFieldsReadBackThroughAPlainReader) {
    // The fixed seed makes each run draw the same fields, so a failure can be repeated.
    std::mt19937 rng(49);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::pair<uint32_t, int>> fields;
        size_t totalBits = 0;
        const int count = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < count; ++i) {
            // Widths run from 0 to 16, the most the writer keeps of a value. Width 0 gives mask 0
            // and must add no bits.
            const int n = static_cast<int>(rng() % 17);
            fields.push_back({rng() & ((1u << n) - 1u), n});
            totalBits += n;
        }
        // The writer is told of one byte less than the buffer has, so the last 0xEE must survive
        // even when the fields fill the rest exactly.
        std::vector<uint8_t> bytes((totalBits + 7) / 8 + 1, 0xEE);
        LbrBitCursor writer = lbr_OpenWriter(bytes.data(), static_cast<uint32_t>(bytes.size() - 1));
        for (const auto& [value, n] : fields) {
            lbr_PutBitStreamValue(writer, value, n);
        }
        lbr_FlushBitStream(writer);
        ASSERT_EQ(writer.position, (totalBits + 7) / 8);
        ASSERT_FALSE(writer.overflow);
        EXPECT_EQ(bytes.back(), 0xEE);
        // Both readers step through the fields side by side, so a mistake made alike by the
        // cursor's writing and reading still shows against the plain reader.
        size_t bit = 0;
        LbrBitCursor reader = lbr_OpenReader(bytes.data(), writer.position, static_cast<int32_t>(totalBits));
        for (const auto& [value, n] : fields) {
            EXPECT_EQ(plainRead(bytes, bit, n), value);
            EXPECT_EQ(lbr_GetBitStreamValue(reader, n), value);
        }
        // Bits past the last field up to the byte boundary are zero.
        EXPECT_EQ(plainRead(bytes, bit, static_cast<int>((8 - totalBits % 8) % 8)), 0u);
        EXPECT_EQ(reader.remaining, 0);
    }
}

TEST(LbrBitCursor, SingleBitsComeLowestFirst) {
    const uint8_t in[1] = {0b10110010};
    LbrBitCursor reader = lbr_OpenReader(in, 1, 8);
    const uint32_t expected[8] = {0, 1, 0, 0, 1, 1, 0, 1};
    for (uint32_t bit : expected) {
        EXPECT_EQ(lbr_GetBitStreamBit(reader), bit);
    }
    EXPECT_EQ(reader.remaining, 0);
}

TEST(LbrBitCursor, ReaderPastItsBytesReadsZerosAndStaysInside) {
    const uint8_t in[2] = {0xFF, 0x01};
    // The bit count promises 100 bits but the size allows one byte. Were the second byte read, its
    // lowest bit would turn the first result into 0x1FF.
    LbrBitCursor reader = lbr_OpenReader(in, 1, 100); // only the first byte is the reader's
    EXPECT_EQ(lbr_GetBitStreamValue(reader, 12), 0x0FFu);
    EXPECT_EQ(lbr_GetBitStreamValue(reader, 16), 0u);
    EXPECT_EQ(reader.position, 1u);
    // Bits delivered as zeros past the end still count as consumed: 12 + 16 = 28.
    EXPECT_EQ(reader.remaining, 100 - 28);
}

TEST(LbrBitCursor, WriterPastItsBytesStoresNothingAndSaysSo) {
    uint8_t out[3] = {0, 0, 0x5A};
    LbrBitCursor writer = lbr_OpenWriter(out, 2);
    // Sixteen bits fill the two bytes exactly, which is not yet an overflow; the two further bits
    // are what sets the flag.
    lbr_PutBitStreamValue(writer, 0xFFFF, 16);
    EXPECT_FALSE(writer.overflow);
    lbr_PutBitStreamValue(writer, 0x3, 2);
    lbr_FlushBitStream(writer);
    EXPECT_TRUE(writer.overflow);
    EXPECT_EQ(writer.position, 2u);
    EXPECT_EQ(out[2], 0x5A);
}

TEST(LbrBitCursor, EmptyingSkipsTheRemainingWholeBytes) {
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    LbrBitCursor reader = lbr_OpenReader(in, 8, 40);
    EXPECT_EQ(lbr_GetBitStreamValue(reader, 3), 1u); // fetches byte 0, 37 bits remain
    // 37 remaining bits hold four whole bytes, so the position goes from 1 to 5, and the five
    // unread bits of byte 0 are dropped.
    EXPECT_EQ(lbr_EmptyBitStream(reader), 4);
    EXPECT_EQ(reader.position, 5u);
    EXPECT_EQ(reader.held, 0);
    EXPECT_EQ(reader.remaining, 0);
    // A read after emptying still returns byte 5 although no bits remain: the size of the buffer
    // stops reads, not the remaining count.
    EXPECT_EQ(lbr_GetBitStreamValue(reader, 8), 6u);
}

TEST(LbrBitCursor, EmptyingNeverMovesOutsideTheBuffer) {
    const uint8_t in[4] = {};
    // 800 bits would be a skip of 100 bytes, so the position must stop at the end, 4. The negative
    // count below would step back ten bytes and must stop at 0.
    LbrBitCursor reader = lbr_OpenReader(in, 4, 800);
    lbr_EmptyBitStream(reader);
    EXPECT_EQ(reader.position, 4u);
    LbrBitCursor back = lbr_OpenReader(in, 4, -80);
    lbr_EmptyBitStream(back);
    EXPECT_EQ(back.position, 0u);
}

} // namespace
