// The lossless ring buffer against a plain queue: writes, reads, peeks and read-position moves
// across the wrap, refusals at full and empty, and byte mode.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "decoder/engine/internal/DecCirBuffer.h"

namespace {

TEST(DecCirBuffer, WordModeAgainstAPlainQueue) {
    CKTLDecCirBuffer ring(0, 0);
    ASSERT_TRUE(ring.ReallocBuffer(1)); // 1 kB: 256 words
    ASSERT_EQ(ring.GetLength(), 256);
    std::deque<unsigned> model;
    std::mt19937 rng(7);
    unsigned next = 1;
    for (int step = 0; step < 5000; ++step) {
        const int n = int(rng() % 90);
        if (rng() % 2) {
            std::vector<unsigned> words(static_cast<size_t>(n));
            for (unsigned& w : words)
                w = next++;
            const bool fits = int(model.size()) + n <= 256;
            ASSERT_EQ(ring.GetNumEmptyWords(), 256 - int(model.size()));
            EXPECT_EQ(ring.WriteWords(words.data(), n), fits);
            // Words that fitted before the refusal stay.
            const int taken = fits ? n : 256 - int(model.size());
            model.insert(model.end(), words.begin(), words.begin() + taken);
        } else {
            // Peek from the read position, then advance by what was peeked.
            std::vector<unsigned> got(static_cast<size_t>(n));
            long pos = ring.GetReadPos();
            const int peeked = ring.PeekWords(got.data(), n, pos);
            ASSERT_EQ(peeked, std::min(n, int(model.size())));
            for (int i = 0; i < peeked; ++i)
                ASSERT_EQ(got[size_t(i)], model[size_t(i)]);
            if (peeked > 0) {
                ASSERT_TRUE(ring.AdvanceReadPos(peeked));
            }
            model.erase(model.begin(), model.begin() + peeked);
        }
        ASSERT_EQ(ring.GetNumWords(), int(model.size()));
    }
}

TEST(DecCirBuffer, RefusalsAndWrap) {
    CKTLDecCirBuffer ring(4, 0);
    unsigned w = 99;
    EXPECT_FALSE(ring.ReadWord(w));
    EXPECT_EQ(w, 0u);
    for (unsigned i = 1; i <= 4; ++i)
        EXPECT_TRUE(ring.WriteWord(i));
    EXPECT_FALSE(ring.WriteWord(5));
    EXPECT_EQ(ring.GetNumEmptyWords(), 0);
    EXPECT_FALSE(ring.AdvanceReadPos(5));
    ASSERT_TRUE(ring.ReadWord(w));
    EXPECT_EQ(w, 1u);
    EXPECT_TRUE(ring.WriteWord(5)); // goes to index 0
    long pos = 4;                   // past the length: wraps to 0
    ASSERT_TRUE(ring.PeekWord(w, pos));
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(w, 5u);
    EXPECT_FALSE(ring.SetReadPos(0)); // before the read position
    EXPECT_TRUE(ring.SetReadPos(3));  // drops words 2 and 3
    unsigned rest[2];
    ASSERT_TRUE(ring.ReadWords(rest, 2));
    EXPECT_EQ(rest[0], 4u);
    EXPECT_EQ(rest[1], 5u);
    EXPECT_TRUE(ring.IsEmpty());
    ring.SetFrameDelay(2);
    EXPECT_EQ(ring.DecrementFrmDelay(), 1);
    EXPECT_EQ(ring.DecrementFrmDelay(), 0);
    EXPECT_EQ(ring.DecrementFrmDelay(), 0);
    ring.SetPrimed(true);
    ring.flush();
    EXPECT_FALSE(ring.IsPrimed());
    EXPECT_FALSE(ring.ReallocRawBuffer(1)); // word mode
}

TEST(DecCirBuffer, ByteModeCopiesInTwoPieces) {
    CKTLDecCirBuffer ring(0, 1);
    ASSERT_TRUE(ring.ReallocBuffer(1)); // 1024 bytes
    std::vector<unsigned char> a(1000), b(500), out(1000);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(200 + i);
    ASSERT_TRUE(ring.WriteWords(a.data(), 1000));
    EXPECT_FALSE(ring.WriteWords(b.data(), 500)); // only 24 bytes free
    EXPECT_EQ(ring.ReadRawBuffer(out.data(), 900), 900);
    ASSERT_TRUE(ring.WriteWords(b.data(), 500)); // wraps past the end
    EXPECT_EQ(ring.PeekRawBuffer(out.data(), 600), 600);
    EXPECT_EQ(out[0], 900 % 256);
    EXPECT_EQ(out[99], 999 % 256);
    EXPECT_EQ(out[100], 200);
    EXPECT_EQ(out[599], static_cast<unsigned char>(200 + 499));
    EXPECT_EQ(ring.GetNumWords(), 600);
    EXPECT_EQ(ring.ReadRawBuffer(out.data(), 601), 0);
    EXPECT_FALSE(ring.WriteWord(1)); // byte mode
}

} // namespace
