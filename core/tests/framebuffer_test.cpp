// The core bit reader: MSB-first reads inside and across words, reads past the frame giving
// zeros and a flag, the frame size peek, saved positions, 14-bit repacking, decode-mode bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "core/FrameBuffer.h"
#include "testsupport/CoreFrameWriter.h"

namespace {

// Bits [p, p + n) of words, read one bit at a time: the plain reference reader.
unsigned PlainBits(const std::vector<uint32_t>& words, int p, int n) {
    unsigned v = 0;
    for (int i = p; i < p + n; ++i)
        v = (v << 1) | ((words[i / 32] >> (31 - i % 32)) & 1u);
    return v;
}

} // namespace

TEST(CoreFrameBuffer, ReadsMatchAPlainBitReaderAtEveryOffsetAndWidth) {
    std::vector<uint32_t> words = {0x7FFE8001u, 0x12345678u, 0x9ABCDEF0u, 0xFFFF0000u, 0x0F0F0F0Fu};
    for (int p = 0; p < 96; p += 7) {
        for (int n = 1; n <= 32; ++n) {
            CFrameBuffer r;
            r.SetFrameWords(words.data(), int(words.size()));
            r.ExtractBits(0);
            if (p > 0) {
                for (int done = 0; done < p;) {
                    const int step = std::min(32, p - done);
                    r.ExtractBits(step);
                    done += step;
                }
            }
            EXPECT_EQ(r.ExtractBits(n), PlainBits(words, p, n)) << "p=" << p << " n=" << n;
            EXPECT_FALSE(r.ReadPastFrame());
        }
    }
    CFrameBuffer r;
    r.SetFrameWords(words.data(), int(words.size()));
    r.ExtractBits(32);
    EXPECT_EQ(r.ExtractBits(32), 0x12345678u); // aligned: the whole word
    r.ExtractBits(4);
    EXPECT_EQ(r.ExtractBits(32), 0xABCDEF0Fu); // unaligned: two words combined
}

TEST(CoreFrameBuffer, ReadsPastTheFrameGiveZerosAndAFlagWithoutTouchingTheWords) {
    // A guard word after the frame's two valid words must never be read.
    std::vector<uint32_t> storage = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xDEADBEEFu};
    CFrameBuffer r;
    r.SetFrameWords(storage.data(), 2);
    r.ExtractBits(32);
    r.ExtractBits(4);
    EXPECT_EQ(r.ExtractBits(32), 0xFFFFFFF0u); // the low 4 bits lie past the frame
    EXPECT_TRUE(r.ReadPastFrame());
    EXPECT_EQ(r.ExtractBits(32), 0u);
    EXPECT_EQ(r.ExtractBits(32), 0u);
    r.ClearReadPastFrame();
    r.Rewind();
    EXPECT_EQ(r.ExtractBits(32), 0xFFFFFFFFu);
    EXPECT_FALSE(r.ReadPastFrame());

    CFrameBuffer empty;
    EXPECT_EQ(empty.ExtractBits(16), 0u);
    EXPECT_TRUE(empty.ReadPastFrame());
}

TEST(CoreFrameBuffer, PeekExtractAndSkipAgreeWithThePlainReaderUpToAndPastTheFrameEnd) {
    // Three valid words and a guard word: every position and width around the end of the frame,
    // where reads move from whole 64-bit loads to word-by-word checked reads. The plain reader
    // sees zeros past the valid words; a read is flagged when it touches a word past them.
    const std::vector<uint32_t> valid = {0x89ABCDEFu, 0x13579BDFu, 0xF0E1D2C3u};
    std::vector<uint32_t> storage = valid;
    storage.push_back(0xDEADBEEFu);
    std::vector<uint32_t> padded = valid;
    padded.insert(padded.end(), 3, 0u);
    const auto advance = [](CFrameBuffer& r, int p) {
        for (int done = 0; done < p;) {
            const int step = std::min(32, p - done);
            r.SkipBits(step);
            done += step;
        }
    };
    for (int p = 0; p < 104; ++p) {
        for (int n = 1; n <= 32; ++n) {
            const int lastWord = (p + n - 1) / 32;
            const bool past = lastWord >= int(valid.size());
            const unsigned expected = PlainBits(padded, p, n);
            CFrameBuffer a;
            a.SetFrameWords(storage.data(), int(valid.size()));
            advance(a, p);
            a.ClearReadPastFrame();
            EXPECT_EQ(a.PeekBits(n), expected) << "p=" << p << " n=" << n;
            EXPECT_FALSE(a.ReadPastFrame());
            EXPECT_EQ(a.ExtractBits(n), expected) << "p=" << p << " n=" << n;
            EXPECT_EQ(a.ReadPastFrame(), past) << "p=" << p << " n=" << n;
            EXPECT_EQ(a.BitsFromFrameStart(), p + n);
            CFrameBuffer b;
            b.SetFrameWords(storage.data(), int(valid.size()));
            advance(b, p);
            b.ClearReadPastFrame();
            b.SkipBits(n);
            EXPECT_EQ(b.ReadPastFrame(), past) << "p=" << p << " n=" << n;
            EXPECT_EQ(b.BitsFromFrameStart(), p + n);
        }
    }
    // Widths outside 1..32 read and move nothing.
    CFrameBuffer r;
    r.SetFrameWords(storage.data(), int(valid.size()));
    EXPECT_EQ(r.PeekBits(33), 0u);
    EXPECT_EQ(r.ExtractBits(0), 0u);
    r.SkipBits(0);
    EXPECT_EQ(r.BitsFromFrameStart(), 0);
    EXPECT_FALSE(r.ReadPastFrame());
}

TEST(CoreFrameBuffer, RunsOfFieldsAgreeWithThePlainReaderUpToAndPastTheFrameEnd) {
    // Four valid words and a guard word: runs of 1 to 9 fields of every width from every start
    // up to past the end, each field from the plain reader (zeros past the valid words), the
    // flag set exactly when the run touches a word past them.
    const std::vector<uint32_t> valid = {0x89ABCDEFu, 0x13579BDFu, 0xF0E1D2C3u, 0x0F1E2D3Cu};
    std::vector<uint32_t> storage = valid;
    storage.push_back(0xDEADBEEFu);
    std::vector<uint32_t> padded = valid;
    padded.insert(padded.end(), 11, 0u);
    for (int p = 0; p < 136; p += 3)
        for (int bits = 1; bits <= 32; ++bits)
            for (int n = 1; n <= 9; ++n) {
                CFrameBuffer r;
                r.SetFrameWords(storage.data(), int(valid.size()));
                for (int done = 0; done < p;) {
                    const int step = std::min(32, p - done);
                    r.SkipBits(step);
                    done += step;
                }
                r.ClearReadPastFrame();
                int v[10];
                v[n] = 0x5A5A5A5A; // the entry after the run stays untouched
                r.ExtractBitsRun(n, bits, v);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(unsigned(v[i]), PlainBits(padded, p + i * bits, bits))
                        << "p=" << p << " bits=" << bits << " n=" << n << " field " << i;
                EXPECT_EQ(v[n], 0x5A5A5A5A);
                const bool past = (p + n * bits - 1) / 32 >= int(valid.size());
                EXPECT_EQ(r.ReadPastFrame(), past) << "p=" << p << " bits=" << bits << " n=" << n;
                EXPECT_EQ(r.BitsFromFrameStart(), p + n * bits);
            }
}

TEST(CoreFrameBuffer, FrameSizePeekReturnsTheByteCountOrFiveForABadSync) {
    coretest::HeaderFields h;
    h.fsize = 95;
    std::vector<uint32_t> words = coretest::HeaderFrame(h);
    CFrameBuffer r;
    EXPECT_EQ(r.UnpackCoreFsize(words.data(), int(words.size())), 96);
    EXPECT_EQ(CFrameBuffer::WordCount(&r), (32 + 14 + 14 + 15) / 16); // 16-bit words read
    words[0] = 0x7FFE8000u;
    EXPECT_EQ(r.UnpackCoreFsize(words.data(), int(words.size())), 5);
}

TEST(CoreFrameBuffer, SavedPositionsPerStreamAndInvalidTypes) {
    std::vector<uint32_t> words = {0x01234567u, 0x89ABCDEFu, 0x0u};
    CFrameBuffer r;
    r.SetFrameWords(words.data(), 3);
    r.ExtractBits(12);
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    r.SetSavedStreamPtrs(KTL_STREAM_XCH, words.data() + 1, 4);
    r.LoadStreamPtrs(KTL_STREAM_XCH);
    EXPECT_EQ(r.ExtractBits(8), 0x9Au);
    r.SaveStreamPtrs(KTL_STREAM_XCH);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    EXPECT_EQ(r.ExtractBits(8), 0x34u);
    uint32_t* w = nullptr;
    int pos = 0;
    r.GetSavedStreamPtrs(KTL_STREAM_XCH, &w, pos);
    EXPECT_EQ(w, words.data() + 1);
    EXPECT_EQ(pos, 12);

    const struct {
        int type;
        const char* op;
    } bad[] = {
        {5, "SaveStreamPtrs"}, {-1, "LoadStreamPtrs"}, {9, "GetSavedStreamPtrs"}, {5, "SetSavedStreamPtrs"}};
    for (const auto& b : bad) {
        testing::internal::CaptureStdout();
        const std::string op = b.op;
        if (op == "SaveStreamPtrs") r.SaveStreamPtrs(b.type);
        if (op == "LoadStreamPtrs") r.LoadStreamPtrs(b.type);
        if (op == "GetSavedStreamPtrs") r.GetSavedStreamPtrs(b.type, &w, pos);
        if (op == "SetSavedStreamPtrs") r.SetSavedStreamPtrs(b.type, nullptr, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "CFrameBuffer::" + op + "(): Invalid input string \n!");
    }
    EXPECT_EQ(r.ExtractBits(8), 0x56u); // nothing moved
    EXPECT_EQ(w, words.data() + 1);
    EXPECT_EQ(pos, 12);
}

TEST(CoreFrameBuffer, FourteenAndTwentyEightBitAppends) {
    // Word 3 holds a pattern until the last append overwrites it.
    std::vector<uint32_t> words = {0u, 0u, 0u, 0xA5A5A5A5u};
    CFrameBuffer r;
    r.SetFrameWords(words.data(), 4);
    r.Pack14Bits(0xFFFFu); // only the low 14 bits: 11111111111111 at bits 0..13
    EXPECT_EQ(words[0], 0xFFFC0000u);
    r.Pack14Bits(0x0001u); // bits 14..27
    EXPECT_EQ(words[0], 0xFFFC0010u);
    r.Pack14Bits(0x3FFFu); // 4 bits close word 0, 10 open word 1
    EXPECT_EQ(words[0], 0xFFFC001Fu);
    EXPECT_EQ(words[1], 0xFFC00000u);
    // 0xABCD1234 carries 0x2BCD then 0x1234 (14 bits each) at bits 42..69:
    // word 1 bits 10..31 = 0x2BCD (14) and the top 8 bits of 0x1234 (0x48); word 2 = the low
    // 6 bits (110100) at its top.
    r.Pack28Bits(0xABCD1234u);
    EXPECT_EQ(words[1], 0xFFC00000u | (0x2BCDu << 8) | 0x48u);
    EXPECT_EQ(words[2], 0xD0000000u);
    EXPECT_EQ(words[3], 0xA5A5A5A5u);
    // The word after is overwritten, not ORed: bits 70..83 zero, then bits 84..97 (12 in word 2,
    // 2 in word 3).
    r.Pack14Bits(0u);
    r.Pack14Bits(0x3FFFu);
    EXPECT_EQ(words[2], 0xD0000FFFu);
    EXPECT_EQ(words[3], 0xC0000000u);
}

TEST(CoreFrameBuffer, FourteenBitRepackingInPlace) {
    // The 14-bit form of the sync: its first 28 packed bits are those of 0x7FFE8001.
    std::vector<uint32_t> words = {0x1FFFE800u, 0x07F10000u, 0x3FFF3FFFu, 0x00010002u};
    const std::vector<uint32_t> copy = words;
    CFrameBuffer r;
    r.SetFrameWords(words.data(), 4);
    r.Pack14BitStream(); // width 16: unchanged
    EXPECT_EQ(words, copy);
    r.m_nWordWidth = 14;
    r.Pack14BitStream();
    EXPECT_EQ(r.FrameWordCount(), 4); // ceil(8 * 14 / 32)
    EXPECT_EQ(r.ExtractBits(28), 0x7FFE8001u >> 4);
    // Expected words from the eight 14-bit fields, joined by the plain writer.
    coretest::BitWriter w;
    for (uint32_t v : copy) {
        w.Put((v >> 16) & 0x3FFF, 14);
        w.Put(v & 0x3FFF, 14);
    }
    EXPECT_EQ(words, w.Words());

    std::vector<uint32_t> nine(9, 0x3FFF3FFFu);
    EXPECT_EQ(Pack14BitWords(nine.data(), 9), 8); // 252 bits
    EXPECT_EQ(nine[8], 0u);                       // the freed word is cleared
    EXPECT_EQ(nine[7], 0xFFFFFFF0u);
}

TEST(CoreFrameBuffer, StreamLayoutSetsTheWordWidthAndFourteenRepacks) {
    CFrame frame;
    const struct {
        unsigned layout;
        int width;
    } cases[] = {{2, 14}, {4, 24}, {3, 16}, {0, 16}, {1, 16}, {5, 16}};
    for (const auto& c : cases) {
        frame.SetBitStreamType(c.layout);
        EXPECT_EQ(frame.m_FrameBuffer.m_nWordWidth, c.width) << c.layout;
    }
    // Layout 2 makes the frame's own repacking run. Fields 01111111111111, 11111111111111,
    // 11111111111111, 00000000000000: one zero bit, 41 ones, zeros.
    std::vector<uint32_t> words = {0x1FFF3FFFu, 0x3FFF0000u};
    frame.m_FrameBuffer.SetFrameWords(words.data(), 2);
    frame.SetBitStreamType(2);
    frame.m_FrameBuffer.Pack14BitStream();
    EXPECT_EQ(frame.m_FrameBuffer.FrameWordCount(), 2); // ceil(56 / 32)
    EXPECT_EQ(words[0], 0x7FFFFFFFu);
    EXPECT_EQ(words[1], 0xFFC00000u);

    frame.SetInSyncState(true);
    EXPECT_TRUE(frame.GetInSyncState());
    frame.SetInSyncState(false);
    EXPECT_FALSE(frame.GetInSyncState());
}

TEST(CoreFrameBuffer, FrameWordsListedForInspection) {
    // Only the frame's valid words are listed, each padded to eight columns and a blank.
    std::vector<uint32_t> words = {0x7FFE8001u, 0xAu, 0x12345678u, 0xFFFFFFFFu};
    CFrameBuffer r;
    r.SetFrameWords(words.data(), 3);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    r.DispInputFrameBuffer(out);
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        text += char(c);
    std::fclose(out);
    EXPECT_EQ(text, "\n7ffe8001        a 12345678 \n");
}

TEST(CoreFrameBuffer, DecodeModeBitsAcceptOnlySingleBits) {
    CFrameBuffer r;
    r.SetDecodeMode(3, true);
    EXPECT_EQ(r.DecodeModeBits(), 0u);
    r.SetDecodeMode(1, true);
    r.SetDecodeMode(2, true);
    EXPECT_FALSE(r.GetDecodeMode(3));
    EXPECT_TRUE(r.GetDecodeMode(1));
    r.SetDecodeMode(DECMODE_FIXED_POINT, true);
    r.SetDecodeMode(0x10000000u, true);
    EXPECT_EQ(r.DecodeModeBits(), 0x8000003u);
    r.SetDecodeMode(2, false);
    EXPECT_EQ(r.DecodeModeBits(), 0x8000001u);
    r.ResetDecodeMode();
    EXPECT_EQ(r.DecodeModeBits(), 0u);
}
