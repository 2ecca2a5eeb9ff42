#include "streamformat/CmpCh.h"
#include "streamformat/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

// A packer over an owned buffer followed by guard words that must never change.
struct Packer {
    static constexpr int kGuard = 4;
    static constexpr int kGuardValue = 0x5A5AA5A5;
    std::vector<int> storage;
    CCmpCh p;

    Packer(int width, int words, int fill = 0) : storage(words + kGuard, fill), p(width) {
        for (int i = 0; i < kGuard; ++i)
            storage[words + i] = kGuardValue;
        p.pnBuffer = storage.data();
        p.nBufSizeWords = words;
        p.ResetBuffer();
    }
    int word(int i) const { return storage[i]; }
    bool GuardIntact() const {
        for (int i = 0; i < kGuard; ++i)
            if (storage[p.nBufSizeWords + i] != kGuardValue) return false;
        return true;
    }
};

// Runs f and returns the text of the const char* it throws ("" when it throws nothing else).
std::string ThrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

std::vector<unsigned char> Bytes(const char* s) {
    return std::vector<unsigned char>(s, s + std::strlen(s));
}

// ------------------------------------------------------------------ CRCs

TEST(Crc16, CheckValueAndEmpty) {
    const auto digits = Bytes("123456789");
    EXPECT_EQ(crc16(digits.data(), 9), 0x29B1);
    EXPECT_EQ(crc16(digits.data(), 0), 0xFFFF);
    EXPECT_EQ(crc16(nullptr, -3), 0xFFFF);
}

TEST(Crc16, NibbleTableMatchesBitwiseCrc) {
    // Each entry is the CRC (poly 0x1021) of its nibble value shifted to the top of the register.
    for (unsigned n = 0; n < 16; ++n) {
        unsigned crc = n << 12;
        for (int b = 0; b < 4; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
        EXPECT_EQ(CRC16_Lookup[n], crc) << "nibble " << n;
    }
    // And the whole CRC agrees with a bitwise reference over random data.
    std::mt19937 rng(7);
    std::vector<unsigned char> data(1000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    unsigned ref = 0xFFFF;
    for (unsigned char byte : data) {
        ref ^= static_cast<unsigned>(byte) << 8;
        for (int b = 0; b < 8; ++b)
            ref = (ref & 0x8000) ? ((ref << 1) ^ 0x1021) & 0xFFFF : (ref << 1) & 0xFFFF;
    }
    EXPECT_EQ(crc16(data.data(), static_cast<int>(data.size())), static_cast<int>(ref));
}

TEST(Crc8, CheckValuesAndEmpty) {
    const auto abc = Bytes("abc");
    EXPECT_EQ(crc8_atm(abc.data(), 3), 0x74);
    EXPECT_EQ(crc8_atm(abc.data(), 0), 0xFF);
    unsigned char crc = 0xFF;
    for (unsigned char b : abc)
        CRC8_Update(b, crc);
    EXPECT_EQ(crc, 0x74);
}

TEST(Crc8, KTLLLcrc8TakesTopAlignedBytes) {
    EXPECT_EQ(KTLLLcrc8(0x616263, 24), 0x74); // the bytes of "abc"
    EXPECT_EQ(KTLLLcrc8(0xFFFFFFFFu, 0), 0xFF);
    // 12 bits 0xABC stand at the top as bytes 0xAB, 0xC0.
    const unsigned char two[2] = {0xAB, 0xC0};
    EXPECT_EQ(KTLLLcrc8(0xABC, 12), crc8_atm(two, 2));
    // Bits above nBits are not part of the value.
    EXPECT_EQ(KTLLLcrc8(0xF0ABC, 12), crc8_atm(two, 2));
    const unsigned char four[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(KTLLLcrc8(0x12345678, 32), crc8_atm(four, 4));
}

TEST(Crc16, FinishedWordBufferIsReadBigEndian) {
    // "123456789" in big-endian 32-bit words.
    const int words[3] = {0x31323334, 0x35363738, 0x39AABBCC};
    EXPECT_EQ(KTLLLcrc16(words, 0u, 9u, false), 0x29B1);
    EXPECT_EQ(KTLLLcrc16(words, 0u, 9u, true), 0x29B1);
    EXPECT_EQ(KTLLLcrc16(words, 5u, 5u, false), 0xFFFF);
    const auto digits = Bytes("123456789");
    EXPECT_EQ(KTLLLcrc16(words, 2u, 7u, false), crc16(digits.data() + 2, 5));
}

// CRC-16 (poly 0x1021, init 0xFFFF) a bit at a time: the plain reference.
unsigned BitwiseCrc16(const std::vector<unsigned char>& bytes, size_t from, size_t to) {
    unsigned crc = 0xFFFF;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<unsigned>(bytes[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

std::vector<int> BigEndianWords(const std::vector<unsigned char>& bytes) {
    std::vector<int> words((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        words[i / 4] = static_cast<int>(static_cast<uint32_t>(words[i / 4]) |
                                        (static_cast<uint32_t>(bytes[i]) << (8 * (3 - i % 4))));
    return words;
}

// Every start and end byte, in and out of word alignment and across the sixteen- and eight-byte
// steps, gives the bitwise CRC of the same bytes.
TEST(Crc16, WordBufferMatchesBitwiseCrcAtEveryAlignment) {
    std::mt19937 rng(11);
    std::vector<unsigned char> bytes(70);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    const std::vector<int> words = BigEndianWords(bytes);
    for (unsigned start = 0; start < 12; ++start)
        for (unsigned end = start; end <= bytes.size(); ++end)
            ASSERT_EQ(KTLLLcrc16(words.data(), start, end, false),
                      static_cast<int>(BitwiseCrc16(bytes, start, end)))
                << "bytes " << start << ".." << end;
    // A start past the end reads nothing.
    EXPECT_EQ(KTLLLcrc16(words.data(), 9u, 3u, false), 0xFFFF);
}

// Long runs, which the carry-less folding takes where the processor has it (four blocks of
// sixteen bytes and more, then single blocks, then the tail), give the bitwise CRC in both the
// folding and the table forms, from every start alignment.
TEST(Crc16, LongRunsMatchBitwiseCrcInEveryForm) {
    std::mt19937 rng(23);
    std::vector<unsigned char> bytes(1200);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    const std::vector<int> words = BigEndianWords(bytes);
    for (bool vector : {true, false}) {
        SetVectorFormsAllowed(vector);
        for (unsigned start = 0; start < 8; ++start)
            for (unsigned length : {63u, 64u, 65u, 79u, 80u, 96u, 127u, 128u, 143u, 191u, 255u, 256u, 257u,
                                    511u, 1000u, 1192u}) {
                const unsigned end = start + length;
                ASSERT_EQ(KTLLLcrc16(words.data(), start, end, false),
                          static_cast<int>(BitwiseCrc16(bytes, start, end)))
                    << (vector ? "folding" : "tables") << ", bytes " << start << ".." << end;
            }
    }
    SetVectorFormsAllowed(true);
    // All-ones and all-zero runs, whose remainders repeat: 0xFFFF through 64 zero bytes, then the
    // same run after its own CRC, checks to zero.
    std::vector<unsigned char> zeros(66, 0);
    const unsigned crc = BitwiseCrc16(zeros, 0, 64);
    EXPECT_EQ(KTLLLcrc16(BigEndianWords(zeros).data(), 0u, 64u, false), static_cast<int>(crc));
    zeros[64] = static_cast<unsigned char>(crc >> 8);
    zeros[65] = static_cast<unsigned char>(crc);
    EXPECT_EQ(KTLLLcrc16(BigEndianWords(zeros).data(), 0u, 66u, false), 0);
    const std::vector<unsigned char> ones(256, 0xFF);
    EXPECT_EQ(KTLLLcrc16(BigEndianWords(ones).data(), 0u, 256u, false),
              static_cast<int>(BitwiseCrc16(ones, 0, 256)));
}

// Bytes followed by their own CRC, most significant byte first, check to zero: the property
// every reader of a CRC-protected header relies on. Hand-worked for two zero bytes: 0xFFFF
// shifted through sixteen zero bits is 0x1D0F, so 00 00 1D 0F checks to zero.
TEST(Crc16, BytesFollowedByTheirCrcCheckToZero) {
    const std::vector<unsigned char> zeros = {0x00, 0x00, 0x1D, 0x0F};
    EXPECT_EQ(KTLLLcrc16(BigEndianWords(zeros).data(), 0u, 2u, false), 0x1D0F);
    EXPECT_EQ(KTLLLcrc16(BigEndianWords(zeros).data(), 0u, 4u, false), 0);
    std::mt19937 rng(5);
    for (unsigned lead : {0u, 1u, 2u, 3u, 5u})
        for (unsigned length : {1u, 7u, 8u, 9u, 16u, 31u, 64u, 1001u}) {
            std::vector<unsigned char> bytes(lead + length + 2);
            for (auto& b : bytes)
                b = static_cast<unsigned char>(rng());
            const unsigned crc = BitwiseCrc16(bytes, lead, lead + length);
            bytes[lead + length] = static_cast<unsigned char>(crc >> 8);
            bytes[lead + length + 1] = static_cast<unsigned char>(crc);
            EXPECT_EQ(KTLLLcrc16(BigEndianWords(bytes).data(), lead, lead + length + 2, false), 0)
                << "lead " << lead << " length " << length;
        }
}

// The CRC of a stream still being packed equals the CRC of the bytes it will hold, for every
// word width (14-bit words: the bytes of the concatenated 14-bit stream).
TEST(Crc16, StreamBeingPackedMatchesFinishedBytes) {
    for (int width : {32, 24, 16, 14}) {
        for (int count = 1; count <= 13; ++count) {
            // Garbage in the buffer must not matter: unstored words come from the pending word.
            Packer pk(width, 16, static_cast<int>(0xDEADBEEF));
            std::vector<unsigned char> bytes;
            for (int i = 0; i < count; ++i) {
                bytes.push_back(static_cast<unsigned char>(0x31 + i * 37));
                pk.p.Pack1Word(8, bytes.back());
            }
            for (unsigned start = 0; start < static_cast<unsigned>(count); ++start) {
                const int got = KTLLLcrc16(pk.p.pnBuffer, pk.p.nPendingWord, pk.p.nLastWordPtr, start,
                                           static_cast<unsigned>(count), static_cast<unsigned>(width), false);
                EXPECT_EQ(got, crc16(bytes.data() + start, count - static_cast<int>(start)))
                    << "width " << width << " count " << count << " start " << start;
            }
        }
    }
}

// Which words come from the pending word: the last word of the range when it is not below the
// last stored one, and every word strictly between the last stored one and the last word.
TEST(Crc16, StreamBeingPackedTakesUnstoredWordsFromThePendingWord) {
    const int words[4] = {0x31323334, 0x35363738, 0x11111111, 0x22222222};
    const unsigned pending = 0x41424344u; // "ABCD"
    struct Case {
        unsigned lastStored, start, end;
        const char* bytes;
    };
    const Case cases[] = {
        {1, 0, 16, "12345678ABCDABCD"}, // words 2 (between) and 3 (last) unstored
        {3, 0, 16,
         "12345678\x11\x11\x11\x11"
         "ABCD"},                               // word 3 is the last stored one: still pending
        {1, 6, 10, "78AB"},                     // range ending in word 2
        {5, 0, 12, "12345678\x11\x11\x11\x11"}, // every word of the range stored
        {0, 0, 4, "ABCD"},                      // nothing stored yet
    };
    for (const auto& c : cases) {
        const auto bytes = Bytes(c.bytes);
        EXPECT_EQ(KTLLLcrc16(words, pending, c.lastStored, c.start, c.end, 32u, false),
                  crc16(bytes.data(), static_cast<int>(bytes.size())))
            << "lastStored " << c.lastStored << " bytes " << c.start << ".." << c.end;
    }
    EXPECT_EQ(KTLLLcrc16(words, pending, 0u, 5u, 5u, 32u, true), 0xFFFF);
}

// ------------------------------------------------------------------ packer, hand-worked cases

TEST(CmpCh, ConstructorState) {
    CCmpCh p(24);
    EXPECT_EQ(p.nStrmType, 24);
    EXPECT_EQ(p.nWordPtr, 0);
    EXPECT_EQ(p.nMaxWordPtr, 0);
    EXPECT_EQ(p.nAlignBits, 24);
    EXPECT_EQ(p.pnBuffer, nullptr);
}

TEST(CmpCh, ThirtyTwoBitFieldInThirtyTwoBitWords) {
    Packer pk(32, 4);
    pk.p.Pack1Word(32, 0x64582025);
    EXPECT_EQ(pk.p.nBitsEmpty, 0);
    pk.p.PackLastWord();
    EXPECT_EQ(static_cast<uint32_t>(pk.word(0)), 0x64582025u);
    EXPECT_EQ(pk.p.BitsUsed(), 32);
    // A second full-width field spills entirely into the next word.
    pk.p.Pack1Word(32, 0xFFFFFFFFu);
    pk.p.PackLastWord();
    EXPECT_EQ(static_cast<uint32_t>(pk.word(1)), 0xFFFFFFFFu);
    EXPECT_EQ(pk.p.BitsUsed(), 64);
}

TEST(CmpCh, SixteenBitWordsSplitASyncWord) {
    Packer pk(16, 4);
    pk.p.Pack1Word(32, 0x7FFE8001);
    EXPECT_EQ(pk.word(0), 0x7FFE);
    EXPECT_EQ(pk.p.nPendingWord & 0xFFFFu, 0x8001u);
    EXPECT_EQ(pk.p.nBitsEmpty, 0);
    EXPECT_EQ(pk.p.nWordPtr, 1);
    pk.p.PackLastWord();
    EXPECT_EQ(pk.word(1), 0x8001);

    // Packing 16 more bits instead stores word 1 with copies of its first bit above bit 15.
    Packer pk2(16, 4);
    pk2.p.Pack1Word(32, 0x7FFE8001);
    pk2.p.Pack1Word(16, 0x1234);
    EXPECT_EQ(static_cast<uint32_t>(pk2.word(1)), 0xFFFF8001u);
    pk2.p.PackLastWord();
    EXPECT_EQ(pk2.word(2), 0x1234);
}

TEST(CmpCh, FourteenBitWordsCarryTheSignInTheirContainer) {
    Packer pk(14, 8);
    pk.p.Pack1Word(10, 0x3FF);
    pk.p.Pack1Word(8, 0xA5); // 4 bits complete word 0, 4 bits (0101) start word 1
    pk.p.Pack1Word(10, 0x2AA);
    // Word 0 began on an empty pending word: nothing above bit 13.
    EXPECT_EQ(pk.word(0), (0x3FF << 4) | 0xA);
    pk.p.PackLastWord();
    // Word 1 = 0101 1010101010: first bit 0, the container keeps 16 bits.
    EXPECT_EQ(pk.word(1), 0x16AA);
    // A spilled value starting with a one bit reads as a negative 14-bit value in 16 bits.
    pk.p.Pack1Word(4, 0xF); // word 1 is full: the value spills whole into word 2
    pk.p.PackLastWord();
    EXPECT_EQ(pk.p.nWordPtr, 2);
    EXPECT_EQ(pk.word(2), 0xFC00);
    EXPECT_EQ(static_cast<int16_t>(pk.word(2)) >> 13, -1);
}

TEST(CmpCh, AlignByteAfterThreeBits) {
    Packer pk(32, 2);
    pk.p.Pack1Word(3, 5);
    EXPECT_EQ(pk.p.AlignByte(), 1);
    EXPECT_EQ(pk.p.nPadBits, 5);
    EXPECT_EQ(pk.p.BitsUsed(), 8);
    pk.p.PackLastWord();
    EXPECT_EQ(static_cast<uint32_t>(pk.word(0)), 0xA0000000u);
    // Already aligned: no padding.
    EXPECT_EQ(pk.p.AlignByte(), 1);
    EXPECT_EQ(pk.p.nPadBits, 0);
}

TEST(CmpCh, Align32OnSixteenBitWords) {
    Packer pk(16, 8);
    pk.storage[3] = 0x7777; // stale data that Align32 must clear
    pk.p.nAlignBits = 32;
    pk.p.Pack1Word(24, 0xABCDEF);
    pk.p.Pack1Word(16, 0x1234); // 40 bits
    pk.p.PackLastWord();
    EXPECT_EQ(pk.p.Align32(), 8);
    EXPECT_EQ(pk.p.nWordPtr, 4);
    EXPECT_EQ(pk.p.nPadBits, 24);
    EXPECT_EQ(pk.p.nBitsEmpty, 16);
    EXPECT_EQ(pk.word(0), 0xABCD);
    EXPECT_EQ(pk.word(1) & 0xFFFF, 0xEF12);
    EXPECT_EQ(pk.word(2), 0x3400);
    EXPECT_EQ(pk.word(3), 0);
    EXPECT_EQ(pk.p.BitsUsed(), 64);
}

// Align32 drops the pending word: bits not stored with PackLastWord first never reach the buffer,
// and the next field starts on an empty word.
TEST(CmpCh, Align32DiscardsThePendingWord) {
    Packer pk(16, 8);
    pk.p.nAlignBits = 32;
    pk.p.Pack1Word(24, 0xABCDEF);
    pk.p.Pack1Word(16, 0x1234); // 40 bits: 0x34 still pending in word 2
    ASSERT_NE(pk.p.nPendingWord, 0u);
    EXPECT_EQ(pk.p.Align32(), 8);
    EXPECT_EQ(pk.p.nWordPtr, 4);
    EXPECT_EQ(pk.p.nBitsEmpty, 16);
    EXPECT_EQ(pk.p.nPendingWord, 0u);
    EXPECT_EQ(pk.word(2), 0); // the pending bits were not stored
    EXPECT_EQ(pk.word(3), 0);
    pk.p.Pack1Word(4, 0x9);
    pk.p.PackLastWord();
    EXPECT_EQ(pk.word(4), 0x9000); // nothing of the dropped word is carried over
    EXPECT_EQ(pk.word(2), 0);
}

TEST(CmpCh, Align32WithUnitZeroOrLessCountsAsOne) {
    Packer pk(16, 4);
    pk.p.nAlignBits = 0;
    pk.p.Pack1Word(20, 0xFFFFF);
    pk.p.PackLastWord();
    // Two words touched: 32 bits with a unit of one bit.
    EXPECT_EQ(pk.p.Align32(), 4);
    EXPECT_EQ(pk.p.nAlignBits, 1);
    EXPECT_EQ(pk.p.nWordPtr, 2);
    EXPECT_EQ(pk.p.nPadBits, 12);
}

TEST(CmpCh, UnaryCodes) {
    Packer pk(32, 4);
    pk.p.PackUnaryWord(0);
    EXPECT_EQ(pk.p.BitsUsed(), 1);
    EXPECT_EQ(pk.p.nPendingWord, 0x80000000u);

    Packer pk2(32, 4, -1);
    pk2.p.PackUnaryWord(40);
    EXPECT_EQ(pk2.word(0), 0);
    EXPECT_EQ(pk2.p.nWordPtr, 1);
    EXPECT_EQ(pk2.p.nBitsEmpty, 23);
    EXPECT_EQ(pk2.p.nPendingWord, 1u << 23);
    EXPECT_EQ(pk2.p.BitsUsed(), 41);

    // A long code over short words stores whole zero words.
    Packer pk3(14, 8, -1);
    pk3.p.Pack1Word(3, 7);
    pk3.p.PackUnaryWord(30); // 11 zeros in word 0, 14 in word 1, 5 zeros and the one in word 2
    EXPECT_EQ(pk3.word(0), 7 << 11);
    EXPECT_EQ(pk3.word(1), 0);
    EXPECT_EQ(pk3.p.nWordPtr, 2);
    EXPECT_EQ(pk3.p.nPendingWord, 1u << 8);
}

TEST(CmpCh, PackWordsFormsMatchPack1Word) {
    Packer a(24, 8), b(24, 8), c(24, 8);
    int pairs[] = {5, 17, 12, 0xABC, 20, 0xFFFFF, 7, 3};
    a.p.PackWords(4, pairs);
    for (int i = 0; i < 4; ++i)
        b.p.Pack1Word(pairs[2 * i], static_cast<unsigned>(pairs[2 * i + 1]));
    a.p.PackLastWord();
    b.p.PackLastWord();
    EXPECT_EQ(a.storage, b.storage);

    int values[] = {1, 2, 3, 4000, 5};
    Packer d(24, 8);
    c.p.PackWords(5, 13, values);
    for (int v : values)
        d.p.Pack1Word(13, static_cast<unsigned>(v));
    c.p.PackLastWord();
    d.p.PackLastWord();
    EXPECT_EQ(c.storage, d.storage);
}

TEST(CmpCh, PackLastWordMergesWithBitsAlreadyStored) {
    Packer pk(32, 4);
    pk.p.Pack1Word(8, 0xAA);
    int state[5];
    pk.p.SavePackerState(state);
    pk.p.Pack1Word(8, 0xBB);
    pk.p.Pack1Word(16, 0xCCCC);
    pk.p.Pack1Word(20, 0x12345);
    pk.p.PackLastWord();
    EXPECT_EQ(static_cast<uint32_t>(pk.word(0)), 0xAABBCCCCu);

    // Rewrite the middle field; the bits after it stay as they were.
    pk.p.RecallPackerState(state);
    EXPECT_EQ(pk.p.BitsUsed(), 8);
    pk.p.Pack1Word(8, 0x11);
    pk.p.PackLastWord();
    EXPECT_EQ(static_cast<uint32_t>(pk.word(0)), 0xAA11CCCCu);
    EXPECT_EQ(static_cast<uint32_t>(pk.word(1)), 0x12345000u);
    EXPECT_EQ(pk.p.nMaxWordPtr, 1);
}

TEST(CmpCh, SaveAndRecallRoundTripAllFiveValues) {
    Packer pk(16, 8);
    pk.p.Pack1Word(21, 0x1ABCDE);
    pk.p.AlignByte();
    int state[5];
    pk.p.SavePackerState(state);
    EXPECT_EQ(state[0], pk.p.nBitsEmpty);
    EXPECT_EQ(state[1], pk.p.nWordPtr);
    EXPECT_EQ(state[2], pk.p.nLastWordPtr);
    EXPECT_EQ(state[3], 3);
    EXPECT_EQ(static_cast<uint32_t>(state[4]), pk.p.nPendingWord);
    CCmpCh other(16);
    other.RecallPackerState(state);
    EXPECT_EQ(other.nBitsEmpty, pk.p.nBitsEmpty);
    EXPECT_EQ(other.nWordPtr, pk.p.nWordPtr);
    EXPECT_EQ(other.nLastWordPtr, pk.p.nLastWordPtr);
    EXPECT_EQ(other.nPadBits, pk.p.nPadBits);
    EXPECT_EQ(other.nPendingWord, pk.p.nPendingWord);
}

TEST(CmpCh, ResetClearsEveryStoredWordIncludingTheLast) {
    Packer pk(16, 8);
    pk.p.Pack1Word(32, 0xFFFFFFFFu);
    pk.p.PackLastWord(); // word 1 = 0xFFFF, the highest written
    EXPECT_EQ(pk.p.nMaxWordPtr, 1);
    pk.p.ResetBuffer();
    EXPECT_EQ(pk.word(0), 0);
    EXPECT_EQ(pk.word(1), 0);
    EXPECT_EQ(pk.p.nWordPtr, 0);
    EXPECT_EQ(pk.p.nBitsEmpty, 16);
    // The next frame's last word keeps no bits of the previous frame.
    pk.p.Pack1Word(20, 0);
    pk.p.PackLastWord();
    EXPECT_EQ(pk.word(1), 0);
}

// A pass abandoned by a recall stores whole words; the recall moves the position back, but the
// next reset must still clear those words, or the next frame's last word merges them in.
TEST(CmpCh, ResetClearsWordsStoredBeforeARecall) {
    for (const int width : {32, 16}) {
        SCOPED_TRACE(width);
        Packer pk(width, 8);
        int state[5];
        pk.p.SavePackerState(state);
        for (int i = 0; i < 4; ++i)
            pk.p.Pack1Word(32, 0xFFFFFFFFu); // stores whole words of ones
        pk.p.RecallPackerState(state);
        pk.p.Pack1Word(8, 0x5A);
        pk.p.PackLastWord();
        pk.p.Align32();

        pk.p.ResetBuffer();
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(pk.word(i), 0) << "word " << i;
        pk.p.Pack1Word(32, 0x11111111u);
        pk.p.Pack1Word(8, 0x22);
        pk.p.PackLastWord();
        pk.p.Align32();
        // The 8 bits start the word after the 32-bit value; the rest of that word is zero.
        if (width == 32) {
            EXPECT_EQ(static_cast<uint32_t>(pk.word(0)), 0x11111111u);
            EXPECT_EQ(static_cast<uint32_t>(pk.word(1)), 0x22000000u);
        } else {
            EXPECT_EQ(pk.word(0), 0x1111);
            EXPECT_EQ(pk.word(1), 0x1111);
            EXPECT_EQ(pk.word(2), 0x2200);
        }
        EXPECT_EQ(pk.word(3), 0);
        EXPECT_TRUE(pk.GuardIntact());
    }
}

TEST(CmpCh, ClearRestWordsZeroesAfterTheHighestWritten) {
    Packer pk(32, 6);
    for (int i = 2; i < 6; ++i)
        pk.storage[i] = -1;
    pk.p.Pack1Word(32, 1);
    pk.p.Pack1Word(8, 2);
    pk.p.PackLastWord(); // word 1
    pk.p.ClearRestWords();
    EXPECT_EQ(pk.word(1), 0x02000000);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(pk.word(i), 0);
    EXPECT_TRUE(pk.GuardIntact());
}

TEST(CmpCh, PositionHelpers) {
    Packer pk(16, 8);
    pk.p.Pack1Word(5, 31);
    pk.p.SetWordPtr(3);
    EXPECT_EQ(pk.p.nWordPtr, 3);
    EXPECT_EQ(pk.p.nBitsEmpty, 16);
    EXPECT_EQ(pk.p.nPendingWord, 0u);
    EXPECT_EQ(pk.p.NumWords(), 6);
    pk.p.SetWordPtr(4);
    EXPECT_EQ(pk.p.NumWords(), 6);
    pk.p.SetWordPtr(0);
    pk.p.AdvanceStreamPntrs(10, 0);
    EXPECT_EQ(pk.p.nWordPtr, 0);
    EXPECT_EQ(pk.p.nBitsEmpty, 6);
    pk.p.AdvanceStreamPntrs(10, 0);
    EXPECT_EQ(pk.p.nWordPtr, 1);
    EXPECT_EQ(pk.p.nBitsEmpty, 12);
    pk.p.AdvanceStreamPntrs(30, 0); // below -16: two words
    EXPECT_EQ(pk.p.nWordPtr, 3);
    EXPECT_EQ(pk.p.nBitsEmpty, 14);
    EXPECT_EQ(pk.p.BitsUsed(), 50);

    Packer show(16, 3);
    show.storage[0] = 0x12345;
    show.storage[1] = 0xAB;
    testsupport::ReportCapture reports(g_sfReport);
    show.p.ShowBuffer(2);
    EXPECT_EQ(reports.out, "2345 ab \n");
}

// ------------------------------------------------------------------ faults

TEST(CmpCh, NeverWritesPastItsBuffer) {
    for (int width : {32, 24, 16, 14}) {
        SCOPED_TRACE(width);
        Packer pk(width, 3);
        pk.p.Pack1Word(width, 1);
        pk.p.Pack1Word(width, 2);
        pk.p.Pack1Word(width, 3); // exactly full: the last word is still pending
        EXPECT_EQ(pk.p.BitsUsed(), 3 * width);
        testsupport::ReportCapture reports(g_sfReport);
        EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(1, 1); }), "RunTimeError");
        EXPECT_EQ(reports.out, "CCmpCh::Pack1Word: ERROR - Stream exceeds the buffer size !\n");
        EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(32, 0xFFFFFFFF); }), "RunTimeError");
        EXPECT_EQ(ThrownText([&] { pk.p.PackUnaryWord(0); }), "RunTimeError");
        EXPECT_EQ(ThrownText([&] { pk.p.PackUnaryWord(0xFFFFFFFFu); }), "RunTimeError");
        EXPECT_TRUE(pk.GuardIntact());
        pk.p.PackLastWord();
        EXPECT_EQ(pk.word(2) & ((1 << 14) - 1), 3);
    }
}

TEST(CmpCh, LongUnaryCodeIntoSmallBufferThrows) {
    Packer pk(16, 2);
    EXPECT_EQ(ThrownText([&] { pk.p.PackUnaryWord(100); }), "RunTimeError");
    EXPECT_TRUE(pk.GuardIntact());
}

TEST(CmpCh, PackLastWordBeyondBufferThrows) {
    Packer pk(32, 1);
    pk.p.Pack1Word(32, 7);
    pk.p.Align32(); // nWordPtr 1 == capacity
    EXPECT_EQ(pk.p.nWordPtr, 1);
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_EQ(ThrownText([&] { pk.p.PackLastWord(); }), "RunTimeError");
    EXPECT_EQ(reports.out, "CCmpCh::PackLastWord: ERROR - Stream exceeds the buffer size !\n");
    EXPECT_TRUE(pk.GuardIntact());
}

TEST(CmpCh, Align32PastTheBufferThrows) {
    Packer pk(16, 3);
    pk.p.nAlignBits = 32;
    pk.p.Pack1Word(20, 1);
    pk.p.Pack1Word(20, 1); // 40 bits touch 3 words, alignment would need 4
    EXPECT_EQ(ThrownText([&] { pk.p.Align32(); }), "RunTimeError");
    EXPECT_TRUE(pk.GuardIntact());
}

TEST(CmpCh, BitsUsedBeyondBufferReportsAndThrows) {
    Packer pk(16, 2);
    pk.p.SetWordPtr(2);
    pk.p.nBitsEmpty = 8;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_EQ(ThrownText([&] { pk.p.BitsUsed(); }), "RunTimeError");
    EXPECT_EQ(reports.out, "\nCCmpCh::BitsUsed(): Buffer limit exceeded !\n"
                           "        Bits used   = 40\n"
                           "        Buffer size = 32 bits.\n");
}

TEST(CmpCh, OutOfRangeStateThrows) {
    Packer pk(16, 4);
    pk.p.nBitsEmpty = 17;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(3, 1); }), "RunTimeError");
    EXPECT_EQ(ThrownText([&] { pk.p.PackUnaryWord(3); }), "RunTimeError");
    pk.p.nBitsEmpty = -1;
    EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(3, 1); }), "RunTimeError");
    const std::string out = reports.out;
    const std::string line = "CCmpCh::Pack1Word: The value of the nBitsEmpty is out of range.\n";
    EXPECT_EQ(out, line + line + line);
    pk.p.nBitsEmpty = 16;
    EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(33, 1); }), "RunTimeError");
    EXPECT_EQ(ThrownText([&] { pk.p.Pack1Word(-1, 1); }), "RunTimeError");
    EXPECT_TRUE(pk.GuardIntact());
}

// ------------------------------------------------------------------ false sync detection

TEST(CmpCh, DetectAliasSyncRangeAndWidth) {
    Packer pk32(32, 16);
    EXPECT_EQ(pk32.p.DetectAliasSync(0, 4, 0, true), 0); // 2 >= 2: nothing examined
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_EQ(ThrownText([&] { pk32.p.DetectAliasSync(0, 8, 0, true); }), "RunTimeError");
    EXPECT_EQ(reports.out, "CCmpCh::DetectAliasSync: Incorrect value for the nStrmType.\n");
}

TEST(CmpCh, DetectAliasSyncSixteenAndTwentyFourBitWindows) {
    struct Case {
        int width;
        std::vector<int> words; // from index 2 on
        unsigned ext;
        bool substream;
        int expected;
    };
    const std::vector<Case> cases = {
        {16, {0x7FFE, 0x8001}, 0, false, 1},
        {16, {0x5A5A, 0x5A5A}, 0x5A5A5A5A, false, 2},
        {16, {0x5A5A, 0x5A5A}, 0x12345678, false, 0}, // not a known extension sync
        {16, {0x1D95, 0xF262}, 0x1D95F262, false, 2},
        {16, {0x4700, 0x4A03}, 0x47004A03, false, 2},
        {16, {0x6458, 0x2025}, 0, true, 3},
        {16, {0x6458, 0x2025}, 0, false, 0},
        {16, {0x1111, 0x7FFE, 0x8001}, 0, false, 1}, // found at the second position
        {16,
         {static_cast<int>(0xFFFF7FFEu), static_cast<int>(0xFFFF8001u)},
         0,
         false,
         1}, // bits above the word are ignored
        {24, {0x7FFE80, 0x01ABCD}, 0, false, 1},
        {24, {0x645820, 0x25FFFF}, 0, true, 3},
        {24, {0x5A5A5A, 0x5A0000}, 0x5A5A5A5A, false, 2},
        {24, {0x7FFE81, 0x01ABCD}, 0, false, 0},
    };
    for (const auto& c : cases) {
        Packer pk(c.width, 16);
        for (size_t i = 0; i < c.words.size(); ++i)
            pk.storage[2 + i] = c.words[i];
        EXPECT_EQ(pk.p.DetectAliasSync(0, 10, c.ext, c.substream), c.expected)
            << "width " << c.width << " first word " << std::hex << c.words[0];
    }
    // A window ending past last - 2 is not examined.
    Packer pk(16, 16);
    pk.storage[7] = 0x7FFE;
    pk.storage[8] = 0x8001;
    EXPECT_EQ(pk.p.DetectAliasSync(0, 10, 0, false), 1);
    EXPECT_EQ(pk.p.DetectAliasSync(0, 9, 0, false), 0);
}

TEST(CmpCh, DetectAliasSyncFourteenBitForms) {
    struct Case {
        std::vector<int> words;
        unsigned ext;
        int expected;
    };
    const std::vector<Case> cases = {
        {{0x1FFF, static_cast<int>(0xFFFFE800u), 0x07F0}, 0, 1}, // t = 0x07F0 >> 10 = 1
        {{0x1FFF, 0xE800, 0x0BF0}, 0, 0},                        // t = 2
        {{0x0765, 0x1F26, 0x0800}, 0x1D95F262, 2},
        {{0x0765, 0x1F26, 0x0800}, 0x5A5A5A5A, 0},
        {{0x1696, 0xE5A5, 0x2800}, 0x5A5A5A5A, 2},
    };
    for (const auto& c : cases) {
        Packer pk(14, 16);
        for (size_t i = 0; i < c.words.size(); ++i)
            pk.storage[2 + i] = c.words[i];
        EXPECT_EQ(pk.p.DetectAliasSync(0, 10, c.ext, true), c.expected) << std::hex << c.words[0];
    }
}

// ------------------------------------------------------------------ property: random fields

// Reads the packed stream back with a plain MSB-first reader over the low nStrmType bits of
// each item, and checks the bits above them.
TEST(CmpCh, RandomFieldSequencesReadBackForEveryWordWidth) {
    std::mt19937 rng(12345);
    for (int width : {32, 24, 16, 14}) {
        for (int round = 0; round < 300; ++round) {
            struct Field {
                bool unary;
                int bits;
                uint32_t value;
                long long start;
            };
            std::vector<Field> fields;
            long long pos = 0;
            const int n = 1 + static_cast<int>(rng() % 60);
            for (int i = 0; i < n; ++i) {
                Field f{};
                f.start = pos;
                if (rng() % 5 == 0) {
                    f.unary = true;
                    f.value = rng() % (rng() % 4 == 0 ? 80 : 10);
                    f.bits = static_cast<int>(f.value) + 1;
                } else {
                    f.unary = false;
                    f.bits = static_cast<int>(rng() % 33); // 0..32
                    f.value = static_cast<uint32_t>(rng());
                }
                pos += f.bits;
                fields.push_back(f);
            }
            const int words = static_cast<int>((pos + width - 1) / width) + 1;
            Packer pk(width, words, static_cast<int>(rng()));
            for (const auto& f : fields) {
                if (f.unary)
                    pk.p.PackUnaryWord(f.value);
                else
                    pk.p.Pack1Word(f.bits, f.value); // the bits above nBits must be ignored
            }
            ASSERT_EQ(pk.p.BitsUsed(), pos);
            // The last word is stored with PackLastWord only when it holds packed bits.
            const int lastWord = pk.p.nWordPtr;
            const bool partial = pk.p.nBitsEmpty < width;
            if (partial) pk.p.PackLastWord();
            ASSERT_TRUE(pk.GuardIntact());

            auto bitAt = [&](long long b) {
                const uint32_t w = static_cast<uint32_t>(pk.word(static_cast<int>(b / width)));
                return (w >> (width - 1 - b % width)) & 1u;
            };
            for (const auto& f : fields) {
                if (f.unary) {
                    for (int k = 0; k < f.bits - 1; ++k)
                        ASSERT_EQ(bitAt(f.start + k), 0u);
                    ASSERT_EQ(bitAt(f.start + f.bits - 1), 1u);
                } else {
                    uint32_t v = 0;
                    for (int k = 0; k < f.bits; ++k)
                        v = (v << 1) | bitAt(f.start + k);
                    const uint32_t want = f.bits == 32 ? f.value : (f.value & ((1u << f.bits) - 1u));
                    ASSERT_EQ(v, want) << "width " << width << " round " << round;
                }
            }

            // Bits of each item above the stream word: copies of the word's first bit when the
            // word began with a spilled value, zeros when it began on an empty word or with a
            // unary code. The item stored by PackLastWord keeps 16 bits for 14-bit words.
            const int stored = partial ? lastWord + 1 : lastWord;
            for (int w = 0; w < stored; ++w) {
                const long long first = static_cast<long long>(w) * width;
                bool spill = false;
                if (w > 0) {
                    for (const auto& f : fields)
                        if (f.bits > 0 && f.start <= first && first < f.start + f.bits) spill = !f.unary;
                }
                const uint32_t item = static_cast<uint32_t>(pk.word(w));
                const uint32_t low = width == 32 ? item : item & ((1u << width) - 1u);
                uint32_t expect = low;
                if (spill && width < 32 && ((low >> (width - 1)) & 1u)) expect |= ~((1u << width) - 1u);
                if (partial && w == lastWord)
                    expect &= (width == 14) ? 0xFFFFu : (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u);
                ASSERT_EQ(item, expect) << "width " << width << " round " << round << " word " << w;
            }
        }
    }
}

} // namespace
