// Chunk headers and the frame envelope: frames built byte by byte in the test, read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lbr/LbrFrame.h"

namespace {

// An id must stay below 0x80, since the top bit of the stored id byte marks the long header form.
struct SubChunk {
    uint8_t id;
    std::vector<uint8_t> payload;
};

// The sum is kept modulo 65536, the width of the checksum field. Callers pass the whole frame,
// header bytes included.
uint16_t sumOf(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return static_cast<uint16_t>(sum);
}

// A frame of `size` bytes laid out by hand: header, checksum place, sub-chunks, zero padding.
std::vector<uint8_t> handFrame(uint8_t id, uint32_t size, const std::vector<SubChunk>& subs) {
    std::vector<uint8_t> f;
    f.reserve(size);
    const uint32_t stored = size - 2;
    // A stored length of 256 does not fit one byte and is written as 0xFF. That is unambiguous for
    // even frame sizes, whose stored short lengths are otherwise even.
    if (stored <= 256) {
        f.push_back(id);
        f.push_back(static_cast<uint8_t>(stored == 256 ? 0xFF : stored));
    } else {
        f.push_back(static_cast<uint8_t>(id | 0x80));
        // The long form stores the size less its three header bytes, high byte first: 400 - 3 =
        // 397 gives 0x01, 0x8D.
        f.push_back(static_cast<uint8_t>((size - 3) >> 8));
        f.push_back(static_cast<uint8_t>((size - 3) & 0xFF));
    }
    // The checksum place follows the header, at byte 2 in the short form and byte 3 in the long
    // one. It must hold zeros while the sum is taken.
    const size_t sumAt = f.size();
    if (id == 4) {
        f.push_back(0);
        f.push_back(0);
    }
    for (const SubChunk& s : subs) {
        if (s.payload.size() < 256) {
            f.push_back(s.id);
        } else {
            // A payload of 300 bytes under id 0x50 gets the header 0xD0, 0x01, 0x2C.
            f.push_back(static_cast<uint8_t>(s.id | 0x80));
            f.push_back(static_cast<uint8_t>(s.payload.size() >> 8));
        }
        f.push_back(static_cast<uint8_t>(s.payload.size() & 0xFF));
        f.insert(f.end(), s.payload.begin(), s.payload.end());
    }
    // The size must have room for the sub-chunks, because this would cut off any excess just as it
    // pads a shortfall.
    f.resize(size, 0);
    if (id == 4) {
        const uint16_t sum = sumOf(f);
        f[sumAt] = static_cast<uint8_t>(sum >> 8);
        f[sumAt + 1] = static_cast<uint8_t>(sum & 0xFF);
    }
    return f;
}

int readFrame(const std::vector<uint8_t>& f, LbrFrameChunks& out) {
    // The cursor gets a bit count of 0, so the frame reader is limited by the byte size alone. The
    // chunks it records point into f, which must therefore outlive them unchanged.
    LbrBitCursor cursor = lbr_OpenReader(f.data(), static_cast<uint32_t>(f.size()), 0);
    return lbr_ReadFrame(cursor, out);
}

TEST(LbrFrame, HeaderFormsBySize) {
    struct Case {
        uint8_t id;
        uint32_t size;
        std::vector<uint8_t> header;
    };
    // The sizes stand on both sides of the change of form: 258 is the largest short frame and 260
    // the next even size. For id 4 the returned header length includes two zeroed checksum bytes.
    // The largest size, 65536, stores 65533 = 0xFFFD.
    const Case cases[] = {
        {6, 2, {6, 0}},
        {4, 100, {4, 98, 0, 0}},
        {6, 256, {6, 254}},
        {4, 258, {4, 0xFF, 0, 0}},          // L - 2 = 256 is stored as 0xFF
        {4, 260, {0x84, 0x01, 0x01, 0, 0}}, // long form stores L - 3 = 257
        {6, 65536, {0x86, 0xFF, 0xFD}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame(c.size + 1, 0xEE); // one guard byte beyond the frame
        ASSERT_EQ(lbrenc_WriteFrameHeader(c.id, frame.data(), c.size), static_cast<int>(c.header.size()))
            << c.size;
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + c.header.size()), c.header) << c.size;
        EXPECT_EQ(frame[c.header.size()], 0xEE);
        LbrFrameSizeRecord record{0, frame.data(), c.size};
        ASSERT_EQ(LBR_ReadActualFrameSize(record), 0);
        EXPECT_EQ(record.length, c.size);
    }
}

TEST(LbrFrame, HeaderRefusals) {
    uint8_t frame[8] = {};
    EXPECT_EQ(lbrenc_WriteFrameHeader(4, frame, 2), -13);     // no room for the checksum
    EXPECT_EQ(lbrenc_WriteFrameHeader(5, frame, 8), -13);     // not a frame id
    EXPECT_EQ(lbrenc_WriteFrameHeader(6, frame, 7), -13);     // odd sizes do not read back
    EXPECT_EQ(lbrenc_WriteFrameHeader(6, frame, 65538), -13); // L - 2 beyond 16 bits
    EXPECT_EQ(lbrenc_WriteFrameHeader(6, nullptr, 8), -13);
}

TEST(LbrFrame, ActualFrameSizeFromFirstBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        int status;
        uint32_t length;
    };
    // An odd stored length in the short form, and an even one in the long form, gets 1 added, so
    // every accepted length comes out even. That is how 0xFF comes to mean 255 + 1 + 2 = 258.
    const Case cases[] = {
        {{4, 9}, 0, 12},              // 9 + 1 + 2
        {{6, 10}, 0, 12},             // 10 + 2
        {{0x84, 0x01, 0x00}, 0, 260}, // 256 + 3 + 1
        {{0x86, 0x01, 0x01}, 0, 260}, // 257 + 3
        {{5, 10}, -5, 0},
        {{0x80, 10}, -5, 0},
        {{4}, -6, 0},
        {{0x84, 0x01}, -6, 0},
    };
    for (const Case& c : cases) {
        // The length starts at 77 so that a refusal has to clear it rather than leave the old
        // value.
        LbrFrameSizeRecord record{77, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())};
        EXPECT_EQ(LBR_ReadActualFrameSize(record), c.status);
        EXPECT_EQ(record.length, c.length);
    }
    LbrFrameSizeRecord none{77, nullptr, 4};
    EXPECT_EQ(LBR_ReadActualFrameSize(none), -6);
    EXPECT_EQ(none.length, 0u);
}

TEST(LbrFrame, ReadsSubChunksAndTheChecksum) {
    const std::vector<SubChunk> subs = {
        {0x30, {}}, {0x0A, {1, 2, 3}}, {0x50, std::vector<uint8_t>(300, 0x81)}, {0x60, {9}}};
    const std::vector<uint8_t> f = handFrame(4, 400, subs);
    LbrFrameChunks out;
    ASSERT_EQ(readFrame(f, out), 0);
    EXPECT_EQ(out.frame.id, 4);
    EXPECT_EQ(out.frame.headerBytes, 3);
    // The recorded length is 400 less the three header bytes, so it still counts the two checksum
    // bytes.
    EXPECT_EQ(out.frame.length, 397);
    // The checksum field of a frame is the byte sum with the field at zero.
    EXPECT_EQ(out.checksum, (f[3] << 8) | f[4]);
    ASSERT_EQ(out.count, 4); // the zero padding gives no entries
    for (size_t i = 0; i < subs.size(); ++i) {
        EXPECT_EQ(out.chunks[i].id, subs[i].id);
        EXPECT_EQ(out.chunks[i].length, subs[i].payload.size());
    }
    EXPECT_EQ(out.chunks[2].headerBytes, 3);
    // Five bytes of frame header and checksum, two for the empty first chunk and two for this
    // chunk's own header come before the payload, which is pointed to in place and not copied.
    EXPECT_EQ(out.chunks[1].payload, f.data() + 5 + 2 + 2);
    EXPECT_EQ(out.chunks[1].payload[2], 3);
    EXPECT_EQ(out.chunks[3].payload[0], 9);
}

TEST(LbrFrame, ChecksumAtBytesThreeAndFourOfALongFrame) {
    std::vector<uint8_t> f(260, 0);
    ASSERT_EQ(lbrenc_WriteFrameHeader(4, f.data(), 260), 5);
    f[5] = 0x30;
    f[6] = 200;
    for (int i = 0; i < 200; ++i)
        f[7 + i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(LBRENC_FinalizeFrame(4, f.data(), 260), 0);
    // The expected sum needs the field back at zero, as it was when the frame was finalized.
    std::vector<uint8_t> zeroed = f;
    zeroed[3] = zeroed[4] = 0;
    const uint16_t sum = sumOf(zeroed);
    EXPECT_EQ(f[3], sum >> 8);
    EXPECT_EQ(f[4], sum & 0xFF);
    LbrFrameChunks out;
    EXPECT_EQ(readFrame(f, out), 0);
    EXPECT_EQ(out.checksum, sum);
    // Flipping the lowest bit changes the byte sum by exactly 1, so the stored checksum can no
    // longer match.
    f[100] ^= 1;
    EXPECT_EQ(readFrame(f, out), -10);
}

TEST(LbrFrame, FinalizeByFrameId) {
    std::vector<uint8_t> f = {6, 4, 0x30, 2, 0xAB, 0xCD};
    const std::vector<uint8_t> before = f;
    EXPECT_EQ(LBRENC_FinalizeFrame(6, f.data(), 6), 0);
    EXPECT_EQ(f, before);
    EXPECT_EQ(LBRENC_FinalizeFrame(5, f.data(), 6), -13);
    // The field starts with 0x77 bytes to show that finalizing clears it before summing. The sum 4
    // + 6 + 48 = 58 fits the low byte, so the high byte becomes 0.
    std::vector<uint8_t> g = {4, 6, 0x77, 0x77, 0x30, 0, 0, 0};
    EXPECT_EQ(LBRENC_FinalizeFrame(4, g.data(), 8), 0);
    EXPECT_EQ(g[2], 0);
    EXPECT_EQ(g[3], 4 + 6 + 0x30); // the header bytes and the chunk id
}

TEST(LbrFrame, TheShortFrameOf258BytesReadsBack) {
    const std::vector<uint8_t> f = handFrame(4, 258, {{0x30, std::vector<uint8_t>(250, 3)}});
    EXPECT_EQ(f[1], 0xFF);
    LbrFrameSizeRecord record{0, f.data(), 258};
    ASSERT_EQ(LBR_ReadActualFrameSize(record), 0);
    EXPECT_EQ(record.length, 258u);
    LbrFrameChunks out;
    EXPECT_EQ(readFrame(f, out), 0);
    EXPECT_EQ(out.count, 1);
}

TEST(LbrFrame, PlainFramesAreNeverCompared) {
    std::vector<uint8_t> f = handFrame(6, 20, {{0x30, {1, 2}}, {0x40, {3}}});
    // A frame with id 6 has no checksum field; the reader still reports the byte sum but has
    // nothing to hold it against.
    LbrFrameChunks out;
    EXPECT_EQ(readFrame(f, out), 0);
    EXPECT_EQ(out.checksum, sumOf(f)); // header bytes and everything after them
    EXPECT_EQ(out.count, 2);
}

TEST(LbrFrame, UnknownFrameIdsAreRefused) {
    for (uint8_t id : {0, 1, 5, 7, 0x7F}) {
        std::vector<uint8_t> f = {id, 2, 0x30, 0};
        LbrFrameChunks out;
        // The frame reader answers -8 for an unknown id, where the size reader answers -5.
        EXPECT_EQ(readFrame(f, out), -8) << int(id);
    }
}

TEST(LbrFrame, AtMost88SubChunksAreRecorded) {
    std::vector<SubChunk> subs;
    // The ids cycle through 0x30 to 0x3F and so are never 0, which the walk would skip as filler.
    // The payload byte numbers each chunk.
    for (int i = 0; i < 89; ++i)
        subs.push_back({static_cast<uint8_t>(0x30 + (i % 16)), {static_cast<uint8_t>(i)}});
    // The size is 272. Its stored length 270 is beyond the short form, so the extra 1 is taken up
    // by the third header byte and no padding is left.
    const std::vector<uint8_t> f = handFrame(4, 2 + 2 + 89 * 3 + 1, subs);
    LbrFrameChunks out;
    ASSERT_EQ(readFrame(f, out), 0);
    ASSERT_EQ(out.count, 88);
    // Index 87 holds the 88th chunk. The 89th is dropped without turning the read into an error.
    EXPECT_EQ(out.chunks[87].payload[0], 87);
}

TEST(LbrFrame, FillerBytesBetweenChunksAreSkipped) {
    // A plain zero where an id is expected takes up one byte only. Read as a header, the first one
    // would claim 0x30 bytes and swallow both chunks.
    std::vector<uint8_t> f = {6, 8, 0, 0x30, 1, 5, 0, 0x40, 1, 6};
    LbrFrameChunks out;
    ASSERT_EQ(readFrame(f, out), 0);
    ASSERT_EQ(out.count, 2);
    EXPECT_EQ(out.chunks[0].payload[0], 5);
    EXPECT_EQ(out.chunks[1].payload[0], 6);
}

TEST(LbrFrame, ASubChunkReachingPastTheFrameIsClipped) {
    // Frame of 12 bytes; the second chunk claims 20 bytes of which 4 remain.
    std::vector<uint8_t> f = {6, 10, 0x30, 2, 7, 7, 0x50, 20, 1, 2, 3, 4, 0xEE, 0xEE};
    LbrFrameChunks out;
    // The limit is the frame's own length, 10 + 2 = 12, and not the 14 bytes of the buffer, so the
    // two 0xEE bytes stay out of the payload.
    ASSERT_EQ(readFrame(f, out), 0);
    ASSERT_EQ(out.count, 2);
    EXPECT_EQ(out.chunks[1].length, 4);
}

TEST(LbrFrame, AHeaderThatDoesNotFitEndsTheWalk) {
    // The last frame byte starts a long-form header whose length bytes lie outside the frame.
    std::vector<uint8_t> f = {6, 4, 0x30, 1, 9, 0xD0, 0x01, 0x00};
    LbrFrameChunks out;
    // The frame is 6 bytes long and 0xD0 is its last. The two bytes behind it would read as a
    // length of 256, but the walk just ends, with status 0.
    ASSERT_EQ(readFrame(f, out), 0);
    EXPECT_EQ(out.count, 1);
}

TEST(LbrFrame, AFrameLongerThanItsBytesIsReadOnlyAsFarAsTheyGo) {
    // The header promises 202 bytes and the chunk 100, yet only three payload bytes exist. The
    // chunk is cut to those, and the sum covers the seven bytes present.
    std::vector<uint8_t> f = {6, 200, 0x30, 100, 1, 2, 3};
    LbrFrameChunks out;
    ASSERT_EQ(readFrame(f, out), 0);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.chunks[0].length, 3);
    EXPECT_EQ(out.checksum, sumOf(f));
    // A checksum field with one of its two bytes present is an error, as is a long header without
    // its third byte below; only chunk data may fall short.
    std::vector<uint8_t> shortSum = {4, 8, 0};
    EXPECT_EQ(readFrame(shortSum, out), -5);
    std::vector<uint8_t> lonely = {0x84, 1};
    EXPECT_EQ(readFrame(lonely, out), -5);
}

TEST(LbrFrame, ChunkHeaderWrittenAndRead) {
    for (uint16_t length : {0, 1, 255, 256, 65535}) {
        uint8_t bytes[3] = {};
        LbrBitCursor writer = lbr_OpenWriter(bytes, 3);
        LbrChunk chunk{0x51, 0, length, nullptr};
        // The writer fills in headerBytes from the length. The bytes are checked without a flush,
        // since a header is made of whole bytes.
        lbr_WriteChunkHeader(writer, chunk);
        const uint8_t headerBytes = length <= 255 ? 2 : 3;
        EXPECT_EQ(chunk.headerBytes, headerBytes);
        EXPECT_EQ(bytes[0], length <= 255 ? 0x51 : 0xD1);
        LbrBitCursor reader = lbr_OpenReader(bytes, 3, 0);
        LbrChunk back;
        ASSERT_TRUE(lbr_ReadChunkHeader(reader, back));
        EXPECT_EQ(back.id, 0x51);
        // The header reader reports the claimed length even though no payload bytes follow in this
        // buffer; cutting it to the frame is left to the frame reader.
        EXPECT_EQ(back.length, length);
        EXPECT_EQ(back.headerBytes, headerBytes);
        EXPECT_EQ(back.payload, bytes + headerBytes);
    }
}

TEST(LbrFrame, FrameSizesForBitRates) {
    struct Case {
        uint32_t rate, bitRate, bytes;
    };
    // (bit rate / 8) * samples / rate, rounded down to even, worked by hand.
    const Case cases[] = {
        {48000, 128000, 1364},    // 16000 * 4096 / 48000 = 1365.3
        {44100, 96000, 1114},     // 12000 * 4096 / 44100 = 1114.6
        {8000, 16000, 256},       // 2000 * 1024 / 8000
        {192000, 1048575, 11184}, // 131071 * 16384 / 192000 = 11184.7
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LBRENC_GetCompressedFrameSize(c.rate, c.bitRate), c.bytes) << c.rate;
        EXPECT_EQ(LBR_GetFrameSize(static_cast<int32_t>(c.rate), static_cast<int32_t>(c.bitRate)),
                  static_cast<int32_t>(c.bytes))
            << c.rate;
    }
    // 682 * 2 * 48000 / 4096 = 15984.4 bytes a second.
    EXPECT_EQ(LBRENC_GetBitratePerFrameSize(48000, 1365), 127872u);
    // 32768 * 2 * 192000 / 16384 would wrap in 32 bits.
    EXPECT_EQ(LBRENC_GetBitratePerFrameSize(192000, 65536), 6144000u);
    // A sample rate of 0 has to give 0 instead of reaching the division by the rate.
    EXPECT_EQ(LBRENC_GetCompressedFrameSize(0, 128000), 0u);
}

} // namespace

namespace {

TEST(LbrFrame, AZeroIdInLongFormSkipsItsPayloadUnrecorded) {
    // 0x80 0x00 0x01: id 0 with a 2-byte length of 1; its payload byte 0x3D is not a chunk id.
    std::vector<uint8_t> f = {6, 10, 0x80, 0x00, 0x01, 0x3D, 0x30, 0x01, 0x07, 0, 0, 0};
    LbrFrameChunks out;
    // Unlike a plain zero byte, this form carries a length that has to be honoured. If the walk
    // resumed at 0x3D, it would take 0x30 as that chunk's length and lose the real chunk. The
    // three zeros at the end are filler.
    ASSERT_EQ(readFrame(f, out), 0);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.chunks[0].id, 0x30);
    EXPECT_EQ(out.chunks[0].payload[0], 7);
}

} // namespace
