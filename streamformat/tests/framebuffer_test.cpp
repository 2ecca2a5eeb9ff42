// The decoder's word and byte frame buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "streamformat/DecFrameBuffer.h"

namespace {

// A temporary file holding the given bytes, read from the start.
struct TempFile {
    FILE* f = nullptr;
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        f = tmpfile();
        if (f != nullptr) {
            if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
            rewind(f);
        }
    }
    ~TempFile() {
        if (f != nullptr) fclose(f);
    }
};

TEST(FrameBuffer, ConstructionAndOwnership) {
    CKTLDecFrameBuffer w;
    EXPECT_EQ(w.m_nBufType, 1);
    EXPECT_EQ(w.m_nWordBits, 32);
    EXPECT_FALSE(w.m_bOwnBuffer);
    EXPECT_EQ(w.m_nAllocSize, 0);
    EXPECT_FALSE(w.ReallocBuffer(4, true)); // not owning
    w.m_bOwnBuffer = true;
    EXPECT_TRUE(w.ReallocBuffer(4, true));
    EXPECT_EQ(w.m_nSize, 4);
    EXPECT_EQ(w.m_nAllocSize, 5);
    w.m_pnBuffer[0] = 0xDEADBEEF;
    EXPECT_TRUE(w.ReallocBuffer(10, false)); // grows, keeps content
    EXPECT_EQ(w.m_pnBuffer[0], 0xDEADBEEFu);
    EXPECT_TRUE(w.ReallocBuffer(2, true)); // no shrink; zeroes
    EXPECT_EQ(w.m_nAllocSize, 11);
    EXPECT_EQ(w.m_pnBuffer[0], 0u);
    w.ResetBuffer();
    EXPECT_EQ(w.m_nSize, 0);
    w.EmptyFrame();
    EXPECT_EQ(w.m_pnBuffer, nullptr);
    EXPECT_EQ(w.m_nAllocSize, 0);

    CKTLDecRawFrameBuffer* raw = KTL_Alloc_RawFrameBuffer();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->m_nBufType, 2);
    EXPECT_FALSE(raw->ReallocBuffer(8, true)); // refused until marked owning
    raw->m_bOwnBuffer = true;
    EXPECT_TRUE(raw->ReallocBuffer(8, true));
    KTL_DeAlloc_RawFrameBuffer(raw);
    KTL_DeAlloc_RawFrameBuffer(nullptr);
}

TEST(FrameBuffer, ExtractBitsAcrossWords) {
    std::vector<uint8_t> bytes = {0x64, 0x58, 0x20, 0x25, 0x80, 0x01, 0xFF, 0x00, 0xAB};
    CKTLDecFrameBuffer w;
    w.m_bOwnBuffer = true;
    ASSERT_TRUE(w.FillFrameBuffer(bytes.data(), unsigned(bytes.size()), 1));
    w.ResetReader();
    EXPECT_EQ(w.ExtractBits(32), 0x64582025u);
    EXPECT_EQ(w.ExtractBits(1), 1u);
    EXPECT_EQ(w.ExtractBits(15), 0x0001u);
    w.m_nBitPos = 28;
    EXPECT_EQ(w.ExtractBits(12), 0x580u); // spans the word boundary: 0x5 then 0x80
    w.m_nBitPos = 0;
    w.AdvanceNumBytes(6);
    EXPECT_EQ(w.ExtractBits(8), 0xFFu);
    w.m_nBitPos = 49;
    w.Advance2NextByte();
    EXPECT_EQ(w.m_nBitPos, 56);
    w.Advance2NextByte();
    EXPECT_EQ(w.m_nBitPos, 56);
    EXPECT_FALSE(w.m_bReadOverrun);
    // Random fields read back against a plain bit-by-bit reader.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(400);
    for (auto& b : data)
        b = uint8_t(rng());
    ASSERT_TRUE(w.FillFrameBuffer(data.data(), unsigned(data.size()), 1));
    w.ResetReader();
    size_t pos = 0;
    while (pos + 32 <= data.size() * 8) {
        int n = 1 + int(rng() % 32);
        uint32_t expect = 0;
        for (int i = 0; i < n; ++i, ++pos)
            expect = (expect << 1) | ((data[pos / 8] >> (7 - pos % 8)) & 1);
        ASSERT_EQ(w.ExtractBits(n), expect) << pos;
    }
}

TEST(FrameBuffer, ReadsNeverPassTheFilledWords) {
    std::vector<uint8_t> bytes(8, 0xFF); // 2 words
    CKTLDecFrameBuffer w;
    w.m_bOwnBuffer = true;
    ASSERT_TRUE(w.FillFrameBuffer(bytes.data(), unsigned(bytes.size()), 1));
    w.ResetReader();
    w.m_nBitPos = 56;
    EXPECT_EQ(w.ExtractBits(16), 0xFF00u); // the last 8 bits of the second word, then zeros
    EXPECT_TRUE(w.m_bReadOverrun);
    w.m_nBitPos = 1000000;
    EXPECT_EQ(w.ExtractBits(32), 0u);
    // External words are bounded by the count given with them.
    uint32_t ext[2] = {0x12345678, 0x9ABCDEF0};
    w.SetReadBuffer(ext, 1);
    EXPECT_EQ(w.ExtractBits(16), 0x1234u);
    EXPECT_FALSE(w.m_bReadOverrun);
    EXPECT_EQ(w.ExtractBits(24), 0x567800u);
    EXPECT_TRUE(w.m_bReadOverrun);
    w.m_nReadLimitBits = 20; // a limit inside a word
    w.m_nBitPos = 16;
    w.m_bReadOverrun = false;
    EXPECT_EQ(w.ExtractBits(8), 0x50u);
    EXPECT_TRUE(w.m_bReadOverrun);
    CKTLDecRawFrameBuffer raw;
    EXPECT_EQ(reinterpret_cast<CKTLDecFrameBufferBase&>(raw).m_nBufType, 2);
    // A skip past the largest position saturates; aligning to a byte then keeps it there.
    w.ResetReader();
    w.AdvanceNumBytes(0x10000000u); // 2^31 bits: one more than the largest position
    EXPECT_EQ(w.m_nBitPos, INT32_MAX);
    w.Advance2NextByte();
    EXPECT_EQ(w.m_nBitPos, INT32_MAX);
    EXPECT_EQ(w.ExtractBits(8), 0u);
    EXPECT_TRUE(w.m_bReadOverrun);
}

TEST(FrameBuffer, FillWordsFromFileInBothByteOrders) {
    std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    {
        TempFile t(bytes);
        CKTLDecFrameBuffer w;
        w.m_bOwnBuffer = true;
        ASSERT_TRUE(w.FillFrameBuffer(t.f, 10, 1, true));
        EXPECT_EQ(w.m_nSize, 3);
        EXPECT_EQ(w.m_pnBuffer[0], 0x01020304u);
        EXPECT_EQ(w.m_pnBuffer[2], 0x090A0000u);
    }
    {
        TempFile t(bytes);
        CKTLDecFrameBuffer w;
        w.m_bOwnBuffer = true;
        ASSERT_TRUE(w.FillFrameBuffer(t.f, 8, 0, true)); // little-endian 16-bit words
        EXPECT_EQ(w.m_pnBuffer[0], 0x02010403u);
        EXPECT_EQ(w.m_pnBuffer[1], 0x06050807u);
    }
    {
        // Strict fill of 8 bytes with 6 left fails and frees; a partial fill keeps them.
        std::vector<uint8_t> six(bytes.begin(), bytes.begin() + 6);
        TempFile t(six);
        CKTLDecFrameBuffer w;
        w.m_bOwnBuffer = true;
        EXPECT_FALSE(w.FillFrameBuffer(t.f, 8, 1, true));
        EXPECT_EQ(w.m_pnBuffer, nullptr);
        rewind(t.f);
        ASSERT_TRUE(w.FillFrameBuffer(t.f, 8, 1, false));
        EXPECT_EQ(w.m_pnBuffer[1], 0x05060000u);
        TempFile empty({});
        EXPECT_FALSE(w.FillFrameBuffer(empty.f, 8, 1, false)); // nothing arrived
        TempFile zero({});
        ASSERT_TRUE(w.FillFrameBuffer(zero.f, 0, 1, true));
        EXPECT_EQ(w.m_nSize, 0);
        EXPECT_EQ(w.m_nAllocSize, 1);
    }
}

TEST(FrameBuffer, ByteBufferOperations) {
    std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    CKTLDecRawFrameBuffer a;
    a.m_bOwnBuffer = true;
    ASSERT_TRUE(a.FillFrameRawBuffer(bytes.data(), 8u));
    unsigned word = 0;
    EXPECT_TRUE(a.GetWord(1, word));
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_TRUE(a.GetWord(0, word));
    EXPECT_EQ(word, 0x22114433u);
    EXPECT_TRUE(a.SetRawReadPos(5));
    EXPECT_FALSE(a.GetWord(1, word)); // only 3 bytes left
    EXPECT_FALSE(a.SetRawReadPos(9));
    EXPECT_EQ(a.m_nReadPos, 5);
    uint8_t out[8] = {};
    EXPECT_EQ(a.ExtractRawBytes(out, 8), 3u);
    EXPECT_EQ(out[0], 0x66);
    EXPECT_EQ(a.ExtractRawBytes(out, 8), 0u);

    // Word buffer filled from a byte buffer at its read position, which advances.
    a.SetRawReadPos(2);
    CKTLDecFrameBuffer w;
    w.m_bOwnBuffer = true;
    ASSERT_TRUE(w.FillFrameBuffer(&a, 4, 1, true));
    EXPECT_EQ(w.m_pnBuffer[0], 0x33445566u);
    EXPECT_EQ(a.m_nReadPos, 6);
    EXPECT_FALSE(w.FillFrameBuffer(&a, 4, 1, true)); // only 2 left

    // Byte buffer from a byte buffer, appends and copies.
    CKTLDecRawFrameBuffer b;
    b.m_bOwnBuffer = true;
    a.SetRawReadPos(4);
    EXPECT_FALSE(b.FillFrameRawBuffer(&a, 5u));
    ASSERT_TRUE(b.FillFrameRawBuffer(&a, 4u));
    EXPECT_EQ(a.m_nReadPos, 4);
    EXPECT_EQ(b.m_pbBuffer[0], 0x55);
    const uint8_t more[2] = {0xA1, 0xA2};
    EXPECT_TRUE(b.FillFrameRawBuffer(more, 0, 2u)); // offset 0 restarts the fill mark
    EXPECT_EQ(b.m_nSize, 2);
    EXPECT_TRUE(b.FillFrameRawBuffer(more, 2, 2u));
    EXPECT_EQ(b.m_nSize, 4);
    EXPECT_FALSE(b.FillFrameRawBuffer(more, 4, 2u)); // beyond the capacity of 5
    CKTLDecRawFrameBuffer c;
    c.m_bOwnBuffer = true;
    c.ReallocBuffer(6, true);
    EXPECT_TRUE(b.CopyBuffer(&c, 2, 4));
    EXPECT_EQ(c.m_pbBuffer[2], 0xA1);
    EXPECT_FALSE(b.CopyBuffer(&c, 3, 4));
    EXPECT_FALSE(b.CopyBuffer(nullptr, 0, 1));

    // Reversing groups of 2 bytes.
    CKTLDecRawFrameBuffer r;
    r.m_bOwnBuffer = true;
    ASSERT_TRUE(r.ReverseByteOrder(&a, 16));
    EXPECT_EQ(r.m_nSize, 8);
    EXPECT_EQ(r.m_pbBuffer[0], 0x22);
    EXPECT_EQ(r.m_pbBuffer[1], 0x11);
    EXPECT_EQ(r.m_pbBuffer[7], 0x77);

    // From a file: the fill mark stays even when short.
    TempFile t(bytes);
    CKTLDecRawFrameBuffer f;
    f.m_bOwnBuffer = true;
    EXPECT_FALSE(f.FillFrameRawBuffer(t.f, 10u));
    EXPECT_EQ(f.m_nSize, 10);
    rewind(t.f);
    EXPECT_TRUE(f.FillFrameBuffer(t.f, 8, 0, true));
    EXPECT_EQ(f.m_pbBuffer[7], 0x88);
}

TEST(FrameBuffer, ByteOrdersReadPositionsAndGroupReversal) {
    // The same word from both stored byte orders.
    struct Case {
        std::vector<uint8_t> bytes;
        unsigned order;
    };
    const Case cases[] = {{{0x7F, 0xFE, 0x80, 0x01}, 1}, {{0xFE, 0x7F, 0x01, 0x80}, 0}};
    for (const Case& c : cases) {
        TempFile t(c.bytes);
        CKTLDecFrameBuffer w;
        w.m_bOwnBuffer = true;
        ASSERT_TRUE(w.FillFrameBuffer(t.f, 4, c.order, true));
        EXPECT_EQ(w.m_pnBuffer[0], 0x7FFE8001u) << c.order;
        CKTLDecRawFrameBuffer raw;
        raw.m_bOwnBuffer = true;
        ASSERT_TRUE(raw.FillFrameRawBuffer(c.bytes.data(), 4u));
        unsigned word = 0;
        ASSERT_TRUE(raw.GetWord(c.order, word));
        EXPECT_EQ(word, 0x7FFE8001u) << c.order;
    }
    // Five bytes give two words, the fifth byte on top of the second.
    const uint8_t five[5] = {1, 2, 3, 4, 0xEE};
    CKTLDecFrameBuffer w;
    w.m_bOwnBuffer = true;
    ASSERT_TRUE(w.FillFrameBuffer(five, 5, 1));
    EXPECT_EQ(w.m_nSize, 2);
    EXPECT_EQ(w.m_pnBuffer[1], 0xEE000000u);
    // 32 bits from bit 4: the low 28 bits of the first word, then the top 4 of the second.
    w.ResetReader();
    w.m_nBitPos = 4;
    EXPECT_EQ(w.ExtractBits(32), 0x1020304Eu);
    EXPECT_FALSE(w.m_bReadOverrun);

    CKTLDecRawFrameBuffer src;
    src.m_bOwnBuffer = true;
    const uint8_t bytes[6] = {0xF8, 0x72, 0x4E, 0x1F, 0xA0, 0xB0};
    ASSERT_TRUE(src.FillFrameRawBuffer(bytes, 4u));
    EXPECT_TRUE(src.SetRawReadPos(4)); // the fill mark itself: nothing left to read
    EXPECT_FALSE(src.SetRawReadPos(5));
    EXPECT_FALSE(src.SetRawReadPos(-1));
    EXPECT_EQ(src.m_nReadPos, 4);
    CKTLDecRawFrameBuffer rev;
    rev.m_bOwnBuffer = true;
    ASSERT_TRUE(rev.ReverseByteOrder(&src, 16));
    const uint8_t pairs[4] = {0x72, 0xF8, 0x1F, 0x4E};
    EXPECT_EQ(0, memcmp(rev.m_pbBuffer, pairs, 4));
    ASSERT_TRUE(src.FillFrameRawBuffer(bytes, 6u));
    ASSERT_TRUE(rev.ReverseByteOrder(&src, 24));
    const uint8_t triples[6] = {0x4E, 0x72, 0xF8, 0xB0, 0xA0, 0x1F};
    EXPECT_EQ(0, memcmp(rev.m_pbBuffer, triples, 6));
}

} // namespace
