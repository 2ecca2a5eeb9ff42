/*
 * Exercises two byte buffers: a linear one that stores typed values high byte first, and a ring
 * that hands bytes back in the order they went in. The linear buffer has separate read and write
 * positions that move as calls succeed, and its typed access is all or nothing. The ring derives
 * from the linear class but refuses that class's reads, writes and position changes. After
 * refusals, several checks confirm that positions or output variables kept their values. Each test
 * builds its own buffers, so no state passes between tests.
 */
#include "streamformat/internal/InBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(InBuffer, ThreeByteWriteAndReadBack) {
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 8);
    // A count below the width of the type takes the low bytes: of 0x01020304 the 01 is dropped and
    // 02 03 04 are stored.
    EXPECT_EQ(b.WriteBuffer(0x01020304u, 3), 3u);
    EXPECT_EQ(b.GetWritePos(), 3u);
    EXPECT_EQ(b.GetData()[0], 0x02);
    EXPECT_EQ(b.GetData()[1], 0x03);
    EXPECT_EQ(b.GetData()[2], 0x04);
    // Preset to all ones so that the check proves the unread top byte is cleared, not left over
    // from before.
    unsigned v = 0xFFFFFFFFu;
    EXPECT_EQ(b.ReadBuffer(v, 3), 3u);
    EXPECT_EQ(v, 0x020304u);
    EXPECT_EQ(b.GetReadPos(), 3u);
}

TEST(InBuffer, TypedWritesAndReadsOfEveryWidth) {
    // The capacity is exactly 8 + 4 + 2 + 1, so one write of each width fills the buffer and the
    // next byte has no room.
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 15);
    EXPECT_EQ(b.WriteBuffer(0x0102030405060708ull, 8), 8u);
    EXPECT_EQ(b.WriteBuffer(0xA1A2A3A4u, 4), 4u);
    EXPECT_EQ(b.WriteBuffer(static_cast<unsigned short>(0xB1B2), 2), 2u);
    EXPECT_EQ(b.WriteBuffer(static_cast<unsigned char>(0xC1), 1), 1u);
    const std::vector<unsigned char> expect = {1,    2,    3,    4,    5,    6,    7,   8,
                                               0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xC1};
    EXPECT_EQ(std::vector<unsigned char>(b.GetData(), b.GetData() + 15), expect);
    EXPECT_EQ(b.WriteBuffer(static_cast<unsigned char>(1), 1), 0u); // full

    unsigned long long v64 = 0;
    unsigned v32 = 0;
    unsigned short v16 = 0;
    unsigned char v8 = 0;
    EXPECT_EQ(b.ReadBuffer(v64, 8), 8u);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    EXPECT_EQ(b.ReadBuffer(v32, 4), 4u);
    EXPECT_EQ(v32, 0xA1A2A3A4u);
    EXPECT_EQ(b.ReadBuffer(v16, 2), 2u);
    EXPECT_EQ(v16, 0xB1B2);
    EXPECT_EQ(b.ReadBuffer(v8, 1), 1u);
    EXPECT_EQ(v8, 0xC1);
}

TEST(InBuffer, OversizedOrShortTypedAccessIsRefused) {
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 4);
    // Each of these four counts is one more than the bytes in its type, so they are refused
    // whatever room there is.
    EXPECT_EQ(b.WriteBuffer(0x1122u, 5), 0u);
    EXPECT_EQ(b.WriteBuffer(static_cast<unsigned short>(1), 3), 0u);
    EXPECT_EQ(b.WriteBuffer(static_cast<unsigned char>(1), 2), 0u);
    EXPECT_EQ(b.WriteBuffer(0x1ull, 9), 0u);
    EXPECT_EQ(b.WriteBuffer(0x01020304u, 4), 4u);
    EXPECT_EQ(b.WriteBuffer(0x5u, 1), 0u);
    // Still 4: none of the refused writes moved the write position.
    EXPECT_EQ(b.GetWritePos(), 4u);

    unsigned v = 77;
    EXPECT_EQ(b.ReadBuffer(v, 5), 0u);
    EXPECT_EQ(v, 77u);
    unsigned char c = 9;
    // A zero count leaves an unsigned char as it was, while the wider unsigned and unsigned long
    // long reads further down set their variable to 0.
    EXPECT_EQ(b.ReadBuffer(c, 0), 0u);
    EXPECT_EQ(c, 9);
    EXPECT_EQ(b.ReadBuffer(c, 2), 0u);
    ASSERT_TRUE(b.SetReadPos(2));
    // A typed read does not return part of a value: with 2 bytes left, a request for 3 takes none
    // and leaves the variable alone.
    EXPECT_EQ(b.ReadBuffer(v, 3), 0u); // two bytes left
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(b.ReadBuffer(v, 0), 0u);
    EXPECT_EQ(v, 0u); // zero bytes give zero
    unsigned long long w = 5;
    EXPECT_EQ(b.ReadBuffer(w, 0), 0u);
    EXPECT_EQ(w, 0u);
}

TEST(InBuffer, UntypedReadCopiesWhatIsLeft) {
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 6);
    const unsigned char in[] = {9, 8, 7, 6, 5, 4};
    EXPECT_EQ(b.WriteBuffer(in, 6), 6u);
    EXPECT_EQ(b.WriteBuffer(in, 1), 0u);
    EXPECT_EQ(b.WriteBuffer(static_cast<const void*>(nullptr), 0), 0u);
    ASSERT_TRUE(b.SetReadPos(4));
    unsigned char out[6] = {};
    // Unlike the typed reads, this one shortens the request: from position 4 of 6, asking for 6
    // bytes copies 2 and returns that number.
    EXPECT_EQ(b.ReadBuffer(static_cast<void*>(out), 6), 2u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(b.ReadBuffer(static_cast<void*>(out), 6), 0u); // at the end
    EXPECT_EQ(b.ReadBuffer(static_cast<void*>(nullptr), 1), 0u);
}

// The limit for moving the read position is the buffer's size, not what was written: nothing is
// written here, yet position 9 of 10 is accepted. Position 10 is refused, although a read may
// itself run up to the end.
TEST(InBuffer, ReadPositionStaysBeforeTheEnd) {
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 10);
    EXPECT_TRUE(b.AdvanceReadPos(9));
    EXPECT_EQ(b.GetReadPos(), 9u);
    ASSERT_TRUE(b.SetReadPos(0));
    EXPECT_FALSE(b.AdvanceReadPos(10));
    EXPECT_EQ(b.GetReadPos(), 0u);
    EXPECT_FALSE(b.SetReadPos(10));
    EXPECT_TRUE(b.SetReadPos(3));
    // In 32 bits 3 + 0xFFFFFFFF is 2, which would look like a valid position, so the range check
    // has to hold without relying on the wrapped sum.
    EXPECT_FALSE(b.AdvanceReadPos(0xFFFFFFFFu)); // no wrap of the sum
    EXPECT_EQ(b.GetReadPos(), 3u);
}

TEST(InBuffer, ResetZeroesAndDeleteFrees) {
    CKTLDecInBuffer b(CKTLDecInBuffer::kLinear, 4);
    b.WriteBuffer(0xFFFFFFFFu, 4);
    b.SetReadPos(2);
    // Resetting clears the stored bytes as well as both positions but keeps the storage; Delete
    // below takes the size to 0, after which even a one-byte write is refused.
    b.ResetBuffer();
    EXPECT_EQ(b.GetReadPos(), 0u);
    EXPECT_EQ(b.GetWritePos(), 0u);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(b.GetData()[i], 0);
    b.Delete();
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.WriteBuffer(0x1u, 1), 0u);
    // A negative size gives an empty buffer instead of being converted to a huge unsigned one.
    CKTLDecInBuffer none(CKTLDecInBuffer::kLinear, -5);
    EXPECT_EQ(none.GetSize(), 0u);
}

// Reads exactly n bytes from the ring and fails the test if fewer come back. The bytes are
// consumed, so the order of calls matters.
std::vector<unsigned char> Take(CKTLDecInCirBuffer& r, unsigned n) {
    std::vector<unsigned char> v(n);
    EXPECT_EQ(r.ReadBuffer(v.data(), n), static_cast<int>(n));
    return v;
}

TEST(InCirBuffer, ReturnsBytesInOrderAcrossTheWrap) {
    CKTLDecInCirBuffer r(8);
    const unsigned char a[] = {1, 2, 3, 4, 5, 6};
    const unsigned char b[] = {7, 8, 9, 10, 11};
    ASSERT_TRUE(r.WriteBuffer(a, 6));
    EXPECT_EQ(Take(r, 4), (std::vector<unsigned char>{1, 2, 3, 4}));
    // Bytes 5 and 6 are still held and two cells are free before the end, so 7 and 8 go there and
    // 9, 10 and 11 wrap to the front. That makes 7 held and 1 empty.
    ASSERT_TRUE(r.WriteBuffer(b, 5));
    EXPECT_EQ(r.GetNumWords(), 7u);
    EXPECT_EQ(r.GetNumEmptyWords(), 1u);
    std::vector<unsigned char> peek(7);
    EXPECT_EQ(r.PeekBuffer(peek.data(), 7), 7);
    EXPECT_EQ(peek, (std::vector<unsigned char>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(r.GetNumWords(), 7u);
    // Peeking consumed nothing, so the same 7 bytes are read again here.
    EXPECT_EQ(Take(r, 7), peek);
    EXPECT_TRUE(r.IsEmpty());
}

TEST(InCirBuffer, FullRingReadsPeeksAndSkipsFromEveryStart) {
    // Filling and skipping a few bytes first shifts where the data begin, so the 8 bytes wrap at a
    // different point in each round.
    for (unsigned start = 0; start < 8; ++start) {
        CKTLDecInCirBuffer r(8);
        // Start 0 needs no shift, and the skip would fail: advancing an empty ring by 0 returns
        // false.
        if (start > 0) {
            const std::vector<unsigned char> lead(start, 0xEE);
            ASSERT_TRUE(r.WriteBuffer(lead.data(), start));
            ASSERT_TRUE(r.AdvanceReadPos(start));
        }
        const unsigned char data[] = {10, 11, 12, 13, 14, 15, 16, 17};
        ASSERT_TRUE(r.WriteBuffer(data, 8));
        // A full ring must not be taken for an empty one, though reading and writing would
        // continue at the same cell in both cases.
        EXPECT_EQ(r.GetNumEmptyWords(), 0u);
        EXPECT_FALSE(r.WriteBuffer(data, 1));
        std::vector<unsigned char> all(8);
        EXPECT_EQ(r.PeekBuffer(all.data(), 8), 8);
        EXPECT_EQ(all, std::vector<unsigned char>(data, data + 8)) << start;
        EXPECT_TRUE(r.AdvanceReadPos(3));
        EXPECT_EQ(Take(r, 5), (std::vector<unsigned char>{13, 14, 15, 16, 17})) << start;
        EXPECT_TRUE(r.IsEmpty());
    }
}

TEST(InCirBuffer, RefusesWhatItDoesNotHold) {
    CKTLDecInCirBuffer r(4);
    unsigned char out[8] = {};
    EXPECT_EQ(r.ReadBuffer(out, 1), 0);
    EXPECT_EQ(r.PeekBuffer(out, 1), 0);
    EXPECT_FALSE(r.AdvanceReadPos(0));
    const unsigned char in[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(r.WriteBuffer(in, 5));
    EXPECT_FALSE(r.WriteBuffer(nullptr, 1));
    ASSERT_TRUE(r.WriteBuffer(in, 2));
    // Ring reads are all or nothing: 2 bytes are held, so a request for 3 returns 0 and keeps
    // both.
    EXPECT_EQ(r.ReadBuffer(out, 3), 0);
    EXPECT_EQ(r.ReadBuffer(nullptr, 1), 0);
    EXPECT_FALSE(r.AdvanceReadPos(3));
    // Setting the position only goes forward, within what is held: moving to 1 drops the first
    // byte, so the 2 is next.
    EXPECT_TRUE(r.SetReadPos(1));
    EXPECT_FALSE(r.SetReadPos(0)); // behind the read position
    EXPECT_EQ(Take(r, 1), (std::vector<unsigned char>{2}));
}

TEST(InCirBuffer, LinearOperationsAreRefusedOnARing) {
    CKTLDecInCirBuffer r(16);
    const unsigned char in[] = {1, 2, 3, 4};
    ASSERT_TRUE(r.WriteBuffer(in, 4));
    ASSERT_TRUE(r.AdvanceReadPos(2));
    // Calls through the base reference pick the linear class's overloads, which must recognise the
    // ring and refuse to touch its storage.
    CKTLDecInBuffer& base = r;
    unsigned v = 5;
    unsigned long long w = 5;
    unsigned short s = 5;
    unsigned char c = 5;
    unsigned char out[4] = {};
    EXPECT_EQ(base.ReadBuffer(static_cast<void*>(out), 1), 0u);
    EXPECT_EQ(base.ReadBuffer(v, 1), 0u);
    EXPECT_EQ(base.ReadBuffer(w, 1), 0u);
    EXPECT_EQ(base.ReadBuffer(s, 1), 0u);
    EXPECT_EQ(base.ReadBuffer(c, 1), 0u);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(base.WriteBuffer(static_cast<const void*>(in), 1), 0u);
    EXPECT_EQ(base.WriteBuffer(1u, 1), 0u);
    EXPECT_EQ(base.WriteBuffer(1ull, 1), 0u);
    EXPECT_EQ(base.WriteBuffer(static_cast<unsigned short>(1), 1), 0u);
    EXPECT_EQ(base.WriteBuffer(static_cast<unsigned char>(1), 1), 0u);
    EXPECT_FALSE(base.AdvanceReadPos(1));
    EXPECT_FALSE(base.SetReadPos(1));
    // Reports 0 although the ring has skipped 2 bytes, so this value says nothing of where a ring
    // is read.
    EXPECT_EQ(base.GetReadPos(), 0u);
    EXPECT_EQ(r.GetNumWords(), 2u);
}

TEST(InCirBuffer, ReallocSizesInKilobytes) {
    CKTLDecInCirBuffer r(8);
    const unsigned char in[] = {1, 2, 3};
    ASSERT_TRUE(r.WriteBuffer(in, 3));
    // The low 24 bits hold 2, and 2 x 1024 gives 2048 bytes. The three bytes written before are
    // discarded.
    ASSERT_TRUE(r.ReallocBuffer(0x01000002u)); // the top byte is ignored
    EXPECT_EQ(r.GetSize(), 2048u);
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.GetNumEmptyWords(), 2048u);
    r.WriteBuffer(in, 3);
    r.flush();
    EXPECT_TRUE(r.IsEmpty());
    CKTLDecInCirBuffer empty(0);
    // A ring without storage refuses even a write of zero bytes.
    EXPECT_FALSE(empty.WriteBuffer(in, 0));
}

} // namespace
