// The stream header against bytes written out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lbr/LbrStreamHeader.h"

namespace {

// Packs headers into small buffers and compares the bytes, sizes and fields that come back, so the
// layout is pinned from both directions. A full header with typical 5.1 values serves as the base,
// which the tests alter to reach the short form and the refusals. A returned size of 0 stands for
// refusal in packing and unpacking alike. Sample rate lookup is checked separately and answers -1
// for a rate it does not list.
LbrStreamHeader fiveOneAt48k() {
    LbrStreamHeader h;
    h.rateIndex = 12;
    h.speakerMask = 0x000F;
    h.flags = kLbrFlagRateInput | kLbrFlagLfePresent;
    h.bitRateA = 384000; // 0x5DC00
    h.bitRateB = 384000;
    return h;
}

TEST(LbrStreamHeader, FullFormBytes) {
    uint8_t out[17];
    out[16] = 0xEE;
    ASSERT_EQ(lbr_PackStreamHeader(fiveOneAt48k(), out, 17), 16u);
    // Multi-byte fields after the sync are little-endian. Each 20-bit rate is split: 0x5DC00
    // leaves its top nibble 5 in the shared byte 0x55 and its low 16 bits as 00 DC.
    const std::vector<uint8_t> expected = {0x0A, 0x80, 0x19, 0x21, 2,    12,   0x0F, 0x00,
                                           0x00, 0x08, 0x16, 0x55, 0x00, 0xDC, 0x00, 0xDC};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected);
    EXPECT_EQ(out[16], 0xEE);
}

TEST(LbrStreamHeader, RoundTripsEveryField) {
    LbrStreamHeader h;
    h.rateIndex = 15;
    h.speakerMask = 0xA55A;
    h.version = 0x0801;
    h.flags = 0x3F;
    // The two rates differ in every nibble, so swapping A with B or mixing up their halves cannot
    // pass unnoticed.
    h.bitRateA = 0xF1234;
    h.bitRateB = 0x2ABCD;
    uint8_t out[16];
    ASSERT_EQ(lbr_PackStreamHeader(h, out, 16), 16u);
    EXPECT_EQ(out[11], 0x2F); // B's high nibble above A's
    LbrStreamHeader back;
    ASSERT_EQ(lbr_UnpackStreamHeader(out, 16, back), 16u);
    EXPECT_EQ(back.sync, kLbrSync);
    EXPECT_EQ(back.headerType, 2u);
    EXPECT_EQ(back.rateIndex, 15u);
    EXPECT_EQ(back.speakerMask, 0xA55Au);
    EXPECT_EQ(back.version, 0x0801u);
    EXPECT_EQ(back.flags, 0x3Fu);
    EXPECT_EQ(back.bitRateA, 0xF1234u);
    EXPECT_EQ(back.bitRateB, 0x2ABCDu);
}

TEST(LbrStreamHeader, ShortFormIsSyncAndType) {
    LbrStreamHeader h = fiveOneAt48k();
    h.headerType = kLbrHeaderTypeShort;
    uint8_t out[5];
    ASSERT_EQ(lbr_PackStreamHeader(h, out, 5), 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x0A, 0x80, 0x19, 0x21, 1}));
    // The target starts out filled, which shows that unpacking a short header clears old fields to
    // 0 instead of leaving them.
    LbrStreamHeader back = fiveOneAt48k();
    ASSERT_EQ(lbr_UnpackStreamHeader(out, 5, back), 5u);
    EXPECT_EQ(back.headerType, 1u);
    EXPECT_EQ(back.rateIndex, 0u);
    EXPECT_EQ(back.bitRateA, 0u);
}

TEST(LbrStreamHeader, RefusesWhatIsNoHeader) {
    uint8_t good[16];
    ASSERT_EQ(lbr_PackStreamHeader(fiveOneAt48k(), good, 16), 16u);
    LbrStreamHeader back;
    EXPECT_EQ(lbr_UnpackStreamHeader(good, 15, back), 0u); // the full form needs 16 bytes
    EXPECT_EQ(lbr_UnpackStreamHeader(good, 4, back), 0u);
    EXPECT_EQ(lbr_UnpackStreamHeader(nullptr, 16, back), 0u);
    uint8_t badSync[16];
    std::copy(good, good + 16, badSync);
    // One wrong bit in the last sync byte, 0x20 for 0x21, is enough for refusal.
    badSync[3] = 0x20;
    EXPECT_EQ(lbr_UnpackStreamHeader(badSync, 16, back), 0u);
    uint8_t badType[16];
    std::copy(good, good + 16, badType);
    badType[4] = 3;
    EXPECT_EQ(lbr_UnpackStreamHeader(badType, 16, back), 0u);
    LbrStreamHeader h = fiveOneAt48k();
    uint8_t out[16];
    EXPECT_EQ(lbr_PackStreamHeader(h, out, 15), 0u);
    h.headerType = 0;
    EXPECT_EQ(lbr_PackStreamHeader(h, out, 16), 0u);
}

TEST(LbrStreamHeader, SampleRateIndices) {
    const struct {
        uint32_t rate;
        int index;
    } cases[] = {{8000, 0},   {128000, 4}, {22050, 5},   {176400, 8}, {352800, 9},
                 {12000, 10}, {48000, 12}, {384000, 15}, {11025, -1}, {0, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(lbr_SampleRateIndex(c.rate), c.index) << c.rate;
    }
}

} // namespace
