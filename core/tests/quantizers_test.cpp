// The inverse quantisers and the frame's quantiser groups: every code of every book installed in
// a group decodes to its value from exactly its length in bits; linear codes, delta sums, block
// codes, the vector codebooks, failed look-ups, the text-book facility.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/FrameTables.h"
#include "streamformat/DecFrameBuffer.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/CoreFrameWriter.h"

namespace {

// A reader over the written bits with a spare zero word.
struct Reader {
    explicit Reader(coretest::BitWriter& w) : words(w.Words()) {
        words.push_back(0);
        r.SetFrameWords(words.data(), int(words.size()));
    }
    std::vector<uint32_t> words;
    CFrameBuffer r;
};

// Book counts per ABITS 1..10 and level counts, as the frame's groups install them.
const int kBooks[10] = {1, 3, 3, 3, 3, 7, 7, 7, 7, 7};
const int kLevels[10] = {3, 5, 7, 9, 13, 17, 25, 33, 65, 129};

int FirstAudioBook(int abits) {
    int b = 14; // after 4 transient-mode, 5 bit-allocation and 5 scale-factor books
    for (int a = 1; a < abits; ++a)
        b += kBooks[a - 1];
    return b;
}

// Every triple of book `book` written alone decodes through q to its value in its length.
void ExpectBookDecodes(CLinearQ* q, int book, const std::string& what) {
    ASSERT_NE(q, nullptr) << what;
    const int* t = kCoreDecBooks[book].pTriples;
    for (int i = 0; i < t[0]; ++i) {
        const int value = t[1 + 3 * i], length = t[2 + 3 * i], code = t[3 + 3 * i];
        coretest::BitWriter w;
        w.Put(uint32_t(code), length);
        w.Put(0xFFFFFFFFu, 32); // what follows must not matter
        Reader rd(w);
        int v = -999;
        q->ClearDeltaSum();
        ASSERT_TRUE(q->InverseQ(rd.r, v)) << what << " entry " << i;
        EXPECT_EQ(v, value) << what << " entry " << i;
        EXPECT_EQ(rd.r.BitsFromFrameStart(), length) << what << " entry " << i;
    }
}

} // namespace

TEST(CoreQuantizers, EveryCodeOfEveryInstalledBookDecodesToItsValue) {
    CCoreDecTables t;
    for (int j = 0; j < 4; ++j)
        ExpectBookDecodes(t.m_TModeQ.At(j), j, "THUFF " + std::to_string(j));
    for (int j = 0; j < 5; ++j)
        ExpectBookDecodes(t.m_BitAllocQ.At(j), 4 + j, "BHUFF " + std::to_string(j));
    for (int j = 0; j < 5; ++j)
        ExpectBookDecodes(t.m_ScaleQ.At(j), 9 + j, "SHUFF " + std::to_string(j));
    for (int a = 1; a <= 10; ++a) {
        ASSERT_EQ(t.m_AudioQ[a - 1].Count(), kBooks[a - 1] + 1);
        for (int j = 0; j < kBooks[a - 1]; ++j) {
            ExpectBookDecodes(t.m_AudioQ[a - 1].At(j), FirstAudioBook(a) + j,
                              "ABITS " + std::to_string(a) + " SEL " + std::to_string(j));
            EXPECT_EQ(kCoreDecBooks[FirstAudioBook(a) + j].pTriples[0], kLevels[a - 1]);
        }
    }
    for (int j = 0; j < 7; ++j) {
        ExpectBookDecodes(t.m_X96BitAllocQ[0].At(j), FirstAudioBook(6) + j, "X96 17");
        ExpectBookDecodes(t.m_X96BitAllocQ[1].At(j), FirstAudioBook(8) + j, "X96 33");
    }
    // Bit-allocation books carry ABITS 1..12; transient-mode books the modes 0..3.
    for (int j = 0; j < 5; ++j) {
        const int* b = kCoreDecBooks[4 + j].pTriples;
        std::vector<int> seen;
        for (int i = 0; i < b[0]; ++i)
            seen.push_back(b[1 + 3 * i]);
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(seen[size_t(i)], i + 1);
    }
}

TEST(CoreQuantizers, LastMembersAreLinearCodesOfTheirWidths) {
    CCoreDecTables t;
    const struct {
        CLinearQ* q;
        int bits;
        int levels;
    } cases[] = {
        {t.m_BitAllocQ.At(5), 4, 16},        {t.m_BitAllocQ.At(6), 5, 27},
        {t.m_ScaleQ.At(5), 6, 64},           {t.m_ScaleQ.At(6), 7, 128},
        {t.m_AudioQ[0].At(1), 7, 128},       {t.m_AudioQ[1].At(3), 10, 1024},
        {t.m_AudioQ[6].At(7), 19, 1 << 19},  {t.m_AudioQ[7].At(7), 5, 32},
        {t.m_AudioQ[9].At(7), 7, 128},       {t.m_AudioQ[10].At(0), 8, 256},
        {t.m_AudioQ[26].At(0), 24, 1 << 24}, {t.m_X96BitAllocQ[0].At(7), 3, 8},
        {t.m_X96BitAllocQ[1].At(7), 4, 16},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.q, nullptr);
        EXPECT_EQ(c.q->m_nBits, c.bits);
        EXPECT_EQ(c.q->m_nLevels, c.levels);
        EXPECT_EQ(c.q->m_nDeltaMode, 0);
    }
    for (int a = 1; a <= 7; ++a)
        EXPECT_EQ(t.m_BlockQ[a - 1].m_nLevels, kLevels[a - 1]);
    EXPECT_EQ(t.m_ScaleQ.At(0)->m_nDeltaMode, 1);
    EXPECT_EQ(t.m_X96BitAllocQ[1].At(0)->m_nDeltaMode, 1);
    EXPECT_EQ(t.m_AudioQ[5].At(0)->m_nDeltaMode, 0);
    EXPECT_EQ(t.m_AudioQ[5].At(8), nullptr);
}

TEST(CoreQuantizers, LinearCodesSignExtensionAndRejectedCodes) {
    CCoreDecTables t;
    coretest::BitWriter w;
    w.Put(26, 5);
    w.Put(27, 5);
    w.Put(31, 5);
    Reader rd(w);
    CLinearQ* q = t.m_BitAllocQ.At(6);
    int v = -1;
    EXPECT_TRUE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 26);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 0);
    v = -1;
    EXPECT_FALSE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CLinear look-up failure --- code=27\n"
                                                      "ERROR: CLinear look-up failure --- code=31\n");

    CLinearQ l(8);
    EXPECT_EQ(l.SignExtension(0x7F), 127);
    EXPECT_EQ(l.SignExtension(0x80), -128);
    EXPECT_EQ(l.SignExtension(0xFF), -1);
    CLinearQ l24(24);
    EXPECT_EQ(l24.SignExtension(0x800000), -8388608);
}

TEST(CoreQuantizers, DeltaModeSumsUntilCleared) {
    CCoreDecTables t;
    CHuffmanQ* q = static_cast<CHuffmanQ*>(t.m_ScaleQ.At(0));
    // Codes of the values +3, -1 and +5 from the book itself.
    auto codeOf = [&](int value, int& length) {
        for (size_t i = 0; i < q->m_Values.size(); ++i)
            if (q->m_Values[i] == value) {
                length = q->m_Lengths[i];
                return q->m_Codes[i];
            }
        return -1;
    };
    coretest::BitWriter w;
    for (int value : {3, -1, 5}) {
        int len = 0;
        const int code = codeOf(value, len);
        ASSERT_GE(code, 0);
        w.Put(uint32_t(code), len);
    }
    Reader rd(w);
    int v = 0;
    q->ClearDeltaSum();
    ASSERT_TRUE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 3);
    ASSERT_TRUE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 2);
    q->ClearDeltaSum();
    ASSERT_TRUE(q->InverseQ(rd.r, v));
    EXPECT_EQ(v, 5);
}

TEST(CoreQuantizers, BlockCodesSplitIntoFourSamples) {
    const CBlockQ three(3);
    int s[4];
    EXPECT_EQ(three.LookUp(0, s), 0);
    EXPECT_EQ(std::vector<int>(s, s + 4), std::vector<int>({-1, -1, -1, -1}));
    EXPECT_EQ(three.LookUp(40, s), 0); // 1 + 3 + 9 + 27
    EXPECT_EQ(std::vector<int>(s, s + 4), std::vector<int>({0, 0, 0, 0}));
    EXPECT_EQ(three.LookUp(81, s), 1);
    // Every level count: values -c..c placed by powers of L come back.
    for (int L : {3, 5, 7, 9, 13, 17, 25}) {
        const int c = (L - 1) / 2;
        const int values[4] = {-c, c, 0, 1 - c};
        const int code =
            (values[0] + c) + (values[1] + c) * L + (values[2] + c) * L * L + (values[3] + c) * L * L * L;
        EXPECT_EQ(CBlockQ(L).LookUp(code, s), 0) << L;
        EXPECT_EQ(std::vector<int>(s, s + 4), std::vector<int>(values, values + 4)) << L;
    }
}

namespace {

// The plain form of a block-code look-up: remainder and quotient by L, four times.
int PlainBlockLookUp(int levels, int code, int* out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = code % levels - (levels - 1) / 2;
        code /= levels;
    }
    return code;
}

void ExpectSameAsPlain(const CBlockQ& q, int levels, int code, int& mismatches) {
    int got[4] = {0, 0, 0, 0};
    int want[4] = {0, 0, 0, 0};
    const int gotRest = q.LookUp(code, got);
    const int wantRest = PlainBlockLookUp(levels, code, want);
    if (gotRest != wantRest || !std::equal(got, got + 4, want)) {
        if (++mismatches <= 5) ADD_FAILURE() << "L=" << levels << " code=" << code;
    }
}

} // namespace

TEST(CoreQuantizers, BlockLookUpMatchesTheDivisionForEveryCodeOfEveryTable) {
    CCoreDecTables t;
    int mismatches = 0;
    for (int a = 1; a <= kCoreBlockCoders; ++a) {
        const struct_BlockCodeTableInit& init = kCoreBlockCodeInit[a - 1];
        const CBlockQ& q = t.m_BlockQ[a - 1];
        ASSERT_EQ(q.m_nLevels, init.nLevels);
        // Every code the table's field can carry, valid (below L^4) or not.
        for (int code = 0; code < (1 << init.nCodeBits); ++code)
            ExpectSameAsPlain(q, init.nLevels, code, mismatches);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CoreQuantizers, BlockLookUpMatchesTheDivisionAtTheEdgesOfItsRange) {
    // Level counts up to the largest the reciprocal serves and beyond, codes at the top of the
    // reciprocal's range and past it, negative codes.
    const int edges[] = {0,          1,  2,       (1 << 23) - 2,   (1 << 23) - 1, 1 << 23, (1 << 23) + 1,
                         0x7FFFFFFF, -1, -390625, int(0x80000000u)};
    int mismatches = 0;
    for (int levels : {2, 3, 25, 4093, 65535, 65536, 1 << 20}) {
        const CBlockQ q(levels);
        for (int code : edges)
            ExpectSameAsPlain(q, levels, code, mismatches);
        for (int code = (1 << 23) - 4096; code < (1 << 23) + 4096; ++code)
            ExpectSameAsPlain(q, levels, code, mismatches);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CoreQuantizers, RunsOfCodesReadAsSingleReadsAndStopAfterAFailedOne) {
    // Huffman: "0" is 5, "10" is 7, "11" is missing (read as 2 bits, yields 0).
    const int triples[] = {5, 1, 0, 7, 2, 2};
    CHuffmanQ h;
    h.InitQTable(triples, 2);
    coretest::BitWriter hw;
    const unsigned codes[5] = {0, 2, 3, 0, 2};
    const int lengths[5] = {1, 2, 2, 1, 2};
    for (int i = 0; i < 5; ++i)
        hw.Put(codes[i], lengths[i]);
    Reader hr(hw);
    int v[5] = {-9, -9, -9, -9, -9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(h.InverseQRun(hr.r, v, 5), 2);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Huffman table look up error: Length=2, word=3"), std::string::npos);
    EXPECT_EQ(std::vector<int>(v, v + 5), std::vector<int>({5, 7, 0, -9, -9}));
    EXPECT_EQ(hr.r.BitsFromFrameStart(), 5);
    EXPECT_EQ(h.InverseQRun(hr.r, v + 3, 2), 2);
    EXPECT_EQ(std::vector<int>(v, v + 5), std::vector<int>({5, 7, 0, 5, 7}));
    EXPECT_EQ(hr.r.BitsFromFrameStart(), 8);

    // Linear, 5 bits limited to 27 values: 26 good, 27 rejected, 3 good.
    CLinearQ l(5, 27);
    coretest::BitWriter lw;
    for (unsigned code : {26u, 27u, 3u})
        lw.Put(code, 5);
    Reader lr(lw);
    int w[3] = {-9, -9, -9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(l.InverseQRun(lr.r, w, 3), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CLinear look-up failure --- code=27\n");
    EXPECT_EQ(l.InverseQRun(lr.r, w + 2, 1), 1);
    EXPECT_EQ(std::vector<int>(w, w + 3), std::vector<int>({26, 0, 3}));
    EXPECT_EQ(lr.r.BitsFromFrameStart(), 15);
    EXPECT_EQ(l.InverseQRun(lr.r, w, 0), 0);
    EXPECT_EQ(lr.r.BitsFromFrameStart(), 15);
}

TEST(CoreQuantizers, BooksOfTheSameShapeDecodeByTheirOwnCodesAndDeltaSumsStayPerQuantizer) {
    // Two books of one code length each (1 and 2 bits) but other codes and values: "0" is 5 and
    // "10" is 7 in the first; "1" is 6 and "00" is 8 in the second.
    const int first[] = {5, 1, 0, 7, 2, 2};
    const int second[] = {6, 1, 1, 8, 2, 0};
    CHuffmanQ a, b, again;
    a.InitQTable(first, 2);
    b.InitQTable(second, 2);
    again.InitQTable(first, 2);
    again.InitQTable(second, 2); // a quantiser set up anew reads by its new book
    // The bits 00100: 0, 0, 10 by the first book; 00, 1, 00 by the second.
    coretest::BitWriter w;
    w.Put(0x4u, 5);
    for (CHuffmanQ* q : {&a, &b, &again}) {
        Reader rd(w);
        int v[3] = {-9, -9, -9};
        ASSERT_EQ(q->InverseQRun(rd.r, v, 3), 3);
        const bool byFirst = q == &a;
        EXPECT_EQ(std::vector<int>(v, v + 3),
                  byFirst ? std::vector<int>({5, 5, 7}) : std::vector<int>({8, 6, 8}));
        EXPECT_EQ(rd.r.BitsFromFrameStart(), byFirst ? 4 : 5);
    }

    // The scale-factor books of two decoders' tables: each quantiser sums its own deltas.
    CCoreDecTables t1, t2;
    CLinearQ* q1 = t1.m_ScaleQ.At(0);
    CLinearQ* q2 = t2.m_ScaleQ.At(0);
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    const auto* h = static_cast<const CHuffmanQ*>(q1);
    coretest::BitWriter dw;
    for (int value : {3, 5})
        for (size_t i = 0; i < h->m_Values.size(); ++i)
            if (h->m_Values[i] == value) {
                dw.Put(uint32_t(h->m_Codes[i]), h->m_Lengths[i]);
                break;
            }
    Reader r1(dw), r2(dw);
    q1->ClearDeltaSum();
    q2->ClearDeltaSum();
    int v = 0;
    ASSERT_TRUE(q1->InverseQ(r1.r, v));
    EXPECT_EQ(v, 3);
    ASSERT_TRUE(q2->InverseQ(r2.r, v));
    EXPECT_EQ(v, 3);
    ASSERT_TRUE(q1->InverseQ(r1.r, v));
    EXPECT_EQ(v, 8);
    ASSERT_TRUE(q2->InverseQ(r2.r, v));
    EXPECT_EQ(v, 8);
}

TEST(CoreQuantizers, HuffmanRunsOfShortAndLongCodesUpToAndPastTheFrameEnd) {
    // A unary book: value 10 k has the code of k - 1 ones and a zero (k = 1 .. 13), value 999 the
    // 13 ones; codes of up to 10 bits resolve in one table look-up, longer ones go on bit by bit.
    std::vector<int> triples;
    for (int k = 1; k <= 13; ++k)
        triples.insert(triples.end(), {10 * k, k, (1 << k) - 2});
    triples.insert(triples.end(), {999, 13, (1 << 13) - 1});
    CHuffmanQ h;
    h.InitQTable(triples.data(), int(triples.size() / 3));
    // 64 values in a pattern of every length, written with the book; the frame ends right after
    // them (no zero word behind), so the last runs meet the end of the valid words.
    std::vector<int> values;
    coretest::BitWriter w;
    for (int i = 0; i < 64; ++i) {
        const int k = 1 + (i * 7) % 14; // 1 .. 14, 14 standing for the 13 ones
        values.push_back(k == 14 ? 999 : 10 * k);
        if (k == 14)
            w.Put((1u << 13) - 1, 13);
        else
            w.Put((1u << k) - 2, k);
    }
    const int bits = w.Bits();
    std::vector<uint32_t> words = w.Words();
    words.push_back(0xFFFFFFFFu); // a guard word past the frame, never to be read
    for (int run : {1, 3, 8}) {
        CFrameBuffer r;
        r.SetFrameWords(words.data(), int(words.size()) - 1);
        std::vector<int> got(64 + 8, -1);
        for (int i = 0; i < 64; i += run)
            ASSERT_EQ(h.InverseQRun(r, got.data() + i, std::min(run, 64 - i)), std::min(run, 64 - i));
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 64), values) << "run " << run;
        EXPECT_EQ(r.BitsFromFrameStart(), bits);
        EXPECT_FALSE(r.ReadPastFrame());
        // Past the frame zeros read: the one-bit code of value 10 each time, flagged.
        EXPECT_EQ(h.InverseQRun(r, got.data() + 64, 8), 8);
        for (int i = 64; i < 72; ++i)
            EXPECT_EQ(got[size_t(i)], 10);
        EXPECT_EQ(r.BitsFromFrameStart() - bits, 8);
        EXPECT_EQ(r.ReadPastFrame(), (bits + 7) / 32 >= int(words.size()) - 1);
    }
}

TEST(CoreQuantizers, CodeMissingFromABookReadsItsLargestLengthAndYieldsZero) {
    const int triples[] = {5, 1, 0, 7, 2, 2}; // "0" and "10"; "11" is missing
    CHuffmanQ q;
    q.InitQTable(triples, 2);
    coretest::BitWriter w;
    w.Put(3, 2);
    w.Put(0, 1);
    Reader rd(w);
    int v = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(q.InverseQ(rd.r, v));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Huffman table look up error: Length=2, word=3\n5 1 0\n7 2 2\n");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(rd.r.BitsFromFrameStart(), 2);
    EXPECT_TRUE(q.InverseQ(rd.r, v));
    EXPECT_EQ(v, 5);

    // The front end's word buffer reads the same codes.
    uint32_t words[2] = {0x80000000u, 0}; // "10"
    CKTLDecFrameBuffer fb;
    fb.SetReadBuffer(words, 2);
    EXPECT_TRUE(q.InverseQ(&fb, v));
    EXPECT_EQ(v, 7);

    EXPECT_THROW(q.InitQTable(nullptr, 3), const char*);
}

TEST(CoreQuantizers, VectorCodebooksUnpackTheirSource) {
    CCoreDecTables t;
    int out[33]; // one more than a vector holds, for the refused 33-value look-up
    for (int index : {0, 1, 511, 1023}) {
        ASSERT_TRUE(t.m_HFreqVQ.LookUp(index, out, 32));
        for (int j = 0; j < 32; ++j) {
            const int packed = kHIF_IBCodebook[(index * 32 + j) / 2];
            int byte = (packed >> (8 * (j % 2))) & 0xFF;
            if (byte >= 128) byte -= 256;
            EXPECT_EQ(out[j], byte) << index << " " << j;
        }
    }
    for (int index : {0, 4095}) {
        ASSERT_TRUE(t.m_ADPCMVQ.LookUp(index, out, 4));
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(out[j], kLPC_QBCodebook[index * 4 + j]);
    }
    EXPECT_FALSE(t.m_ADPCMVQ.LookUp(4096, out, 4));
    EXPECT_FALSE(t.m_HFreqVQ.LookUp(0, out, 33));

    // Books of one value per int, at the edges of 16 bits and past them both ways: every value
    // comes back whole, whatever the book keeps.
    const std::vector<std::vector<int>> books = {
        {32767, -32768, 0, -1}, {32768, -5, 7, 1}, {-32769, 2, 3, 4}, {100000, -100000, 65535, -65536}};
    for (const std::vector<int>& book : books) {
        CVQ<int> vq;
        vq.InitializeTable(0, 4, 1, 0, book.data());
        int got[4] = {9, 9, 9, 9};
        ASSERT_TRUE(vq.LookUp(0, got, 4));
        EXPECT_EQ(std::vector<int>(got, got + 4), book);
        EXPECT_FALSE(vq.LookUp(1, got, 4));
    }
}

TEST(CoreQuantizers, TextBooksAndTheTextGroupSetUp) {
    char path[] = "/tmp/coreqXXXXXX.huf";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    const std::string text = "3,\n0, 1, 0,\n1, 2, 2,\n-1, 2, 3,\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const char* names[3] = {path, "6", "bogus"};
    CQGroup g;
    testing::internal::CaptureStdout();
    g.SetupQuantizers(3, names);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CQGroup::SetupQuantizers(): Invalid quantizer.");
    ASSERT_NE(g.At(0), nullptr);
    ASSERT_NE(g.At(1), nullptr);
    EXPECT_EQ(g.At(2), nullptr);
    EXPECT_EQ(g.At(1)->m_nBits, 6);
    // A book read from text is a Huffman book like a built-in one: its bands take the table path.
    EXPECT_NE(g.At(0)->TableBook(), nullptr);
    EXPECT_EQ(g.At(1)->TableBook(), nullptr);
    coretest::BitWriter w;
    w.Put(3, 2); // -1
    w.Put(0, 1); // 0
    Reader rd(w);
    int v = 9;
    EXPECT_TRUE(g.At(0)->InverseQ(rd.r, v));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(g.At(0)->InverseQ(rd.r, v));
    EXPECT_EQ(v, 0);
    unlink(path);

    testing::internal::CaptureStdout();
    EXPECT_THROW(CHuffmanQ("/nonexistent/x.huf"), const char*);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Can not open file /nonexistent/x.huf\n");
}

namespace {

// A plain bit-serial search: bit by bit from a most-significant-first reader, the first entry of
// the current length whose code equals the bits read; no match after the largest length fails.
struct PlainBits {
    const std::vector<uint32_t>& words;
    size_t valid; // words inside the frame
    int64_t pos = 0;
    bool past = false;
    int Bit() {
        const size_t i = size_t(pos / 32);
        const int shift = 31 - int(pos % 32);
        ++pos;
        if (i >= valid) {
            past = true;
            return 0;
        }
        return int((words[i] >> shift) & 1u);
    }
};

bool PlainDecode(const int* triples, int n, PlainBits& b, int& v) {
    int maxLength = 0;
    for (int i = 0; i < n; ++i)
        maxLength = std::max(maxLength, triples[3 * i + 1]);
    int word = 0;
    for (int length = 1; length <= maxLength; ++length) {
        word = (word << 1) | b.Bit();
        for (int i = 0; i < n; ++i)
            if (triples[3 * i + 1] == length && triples[3 * i + 2] == word) {
                v = triples[3 * i];
                return true;
            }
    }
    v = 0;
    return false;
}

// Decodes random bits with q until past the end and compares every value, position and the
// read-past flag with the plain search.
void ExpectSameAsPlainSearch(CHuffmanQ& q, const int* triples, int n, uint32_t seed,
                             const std::string& what) {
    coretest::Lcg g{seed};
    std::vector<uint32_t> words(6);
    for (uint32_t& w : words)
        w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
    const size_t valid = 5; // the last word lies outside the frame
    CFrameBuffer r;
    r.SetFrameWords(words.data(), int(valid));
    PlainBits plain{words, valid};
    testing::internal::CaptureStdout(); // look-up failures print the book
    for (int k = 0; plain.pos < int64_t(32 * valid + 40); ++k) {
        int want = 0, got = -999;
        const bool ok = PlainDecode(triples, n, plain, want);
        ASSERT_EQ(q.InverseQ(r, got), ok) << what << " code " << k;
        ASSERT_EQ(got, want) << what << " code " << k;
        ASSERT_EQ(r.BitsFromFrameStart(), plain.pos) << what << " code " << k;
        ASSERT_EQ(r.ReadPastFrame(), plain.past) << what << " code " << k;
    }
    testing::internal::GetCapturedStdout();
}

} // namespace

TEST(CoreQuantizers, FrameReaderDecodesAsThePlainBitSerialSearch) {
    // Every shared book over random bits, codes running past the frame's end included.
    for (int book = 0; book < kCoreDecBookCount; ++book) {
        const int* t = kCoreDecBooks[book].pTriples;
        CHuffmanQ q;
        q.InitQTable(t + 1, t[0]);
        for (uint32_t seed : {1u, 77u, 4242u})
            ExpectSameAsPlainSearch(q, t + 1, t[0], seed + uint32_t(book), "book " + std::to_string(book));
    }
    // Codes longer than the first bits the reader looks at together, and a missing code among
    // them: "0", "10", "110", ... up to 14 bits, the 13-bit all-ones-then-zero code left out.
    std::vector<int> triples;
    for (int length = 1; length <= 14; ++length) {
        if (length == 13) continue;
        const int code = length < 14 ? ((1 << length) - 2) : (1 << 14) - 1;
        triples.insert(triples.end(), {length * 10, length, code});
    }
    CHuffmanQ q;
    q.InitQTable(triples.data(), int(triples.size() / 3));
    // Long runs of ones reach the long codes.
    for (uint32_t seed : {3u, 9u, 27u}) {
        coretest::Lcg g{seed};
        std::vector<uint32_t> words(6);
        for (uint32_t& w : words)
            w = g.Next(0, 3) == 0 ? uint32_t(g.Next(0, 0xFFFF)) : 0xFFFFFFFFu ^ (1u << g.Next(0, 31));
        const size_t valid = 5;
        CFrameBuffer r;
        r.SetFrameWords(words.data(), int(valid));
        PlainBits plain{words, valid};
        testing::internal::CaptureStdout();
        for (int k = 0; plain.pos < int64_t(32 * valid + 40); ++k) {
            int want = 0, got = -999;
            const bool ok = PlainDecode(triples.data(), int(triples.size() / 3), plain, want);
            ASSERT_EQ(q.InverseQ(r, got), ok) << k;
            ASSERT_EQ(got, want) << k;
            ASSERT_EQ(r.BitsFromFrameStart(), plain.pos) << k;
            ASSERT_EQ(r.ReadPastFrame(), plain.past) << k;
        }
        testing::internal::GetCapturedStdout();
    }
}

TEST(CoreFrameBufferPeek, PeekBitsReadsAheadWithoutMovingOrFlagging) {
    uint32_t words[3] = {0x12345678u, 0x9ABCDEF0u, 0xFFFFFFFFu};
    CFrameBuffer r;
    r.SetFrameWords(words, 2);
    EXPECT_EQ(r.PeekBits(8), 0x12u);
    EXPECT_EQ(r.ExtractBits(28), 0x1234567u);
    EXPECT_EQ(r.PeekBits(12), 0x89Au); // across the word boundary
    EXPECT_EQ(r.BitsFromFrameStart(), 28);
    r.ExtractBits(28);
    EXPECT_EQ(r.PeekBits(16), 0xF000u); // 0xF0, then the word past the frame as zeros
    EXPECT_FALSE(r.ReadPastFrame());
    EXPECT_EQ(r.PeekBits(0), 0u);
    EXPECT_EQ(r.PeekBits(33), 0u);
}

namespace {

// Decodes `words` (all but the last inside the frame) with runs of up to eight codes, and
// compares every value, every failed read, the position after each run and the read-past flag
// with the plain search code by code.
void ExpectRunsAsPlainSearch(CHuffmanQ& q, const int* triples, int n, const std::vector<uint32_t>& words,
                             const std::string& what) {
    const size_t valid = words.size() - 1;
    CFrameBuffer r;
    r.SetFrameWords(const_cast<uint32_t*>(words.data()), int(valid));
    PlainBits plain{words, valid};
    testing::internal::CaptureStdout(); // look-up failures print the book
    for (int k = 0; plain.pos < int64_t(32 * valid + 40); k += 8) {
        int want[8], ok[8];
        int64_t after[8];
        for (int i = 0; i < 8; ++i) {
            ok[i] = PlainDecode(triples, n, plain, want[i]) ? 1 : 0;
            after[i] = plain.pos;
        }
        int got[8] = {-999, -999, -999, -999, -999, -999, -999, -999};
        for (int i = 0; i < 8;) {
            const int stop = i + q.InverseQRun(r, got + i, 8 - i);
            for (; i < stop; ++i)
                ASSERT_TRUE(ok[i]) << what << " code " << k + i;
            if (i < 8) {
                ASSERT_FALSE(ok[i]) << what << " code " << k + i;
                ++i;
            }
            ASSERT_EQ(r.BitsFromFrameStart(), after[i - 1]) << what << " code " << k + i - 1;
        }
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(got[i], want[i]) << what << " code " << k + i;
        ASSERT_EQ(r.ReadPastFrame(), plain.past) << what << " code " << k + 7;
    }
    testing::internal::GetCapturedStdout();
}

} // namespace

TEST(CoreQuantizers, RunsOfCodesDecodeAsThePlainBitSerialSearch) {
    // Every shared book over random bits, in frames long enough for whole runs inside them.
    for (int book = 0; book < kCoreDecBookCount; ++book) {
        const int* t = kCoreDecBooks[book].pTriples;
        CHuffmanQ q;
        q.InitQTable(t + 1, t[0]);
        for (uint32_t seed : {5u, 99u}) {
            coretest::Lcg g{seed + uint32_t(book)};
            std::vector<uint32_t> words(40);
            for (uint32_t& w : words)
                w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
            ExpectRunsAsPlainSearch(q, t + 1, t[0], words, "book " + std::to_string(book));
        }
    }
    // "0", "10", "110", ... up to 24 bits, the 13-bit and the 22-bit codes left out, and the
    // 24-bit all-ones code: codes the first look-up does not resolve, codes the second one
    // resolves, codes longer than both look-ups, and missing codes on either side.
    std::vector<int> triples;
    for (int length = 1; length <= 24; ++length)
        if (length != 13 && length != 22)
            triples.insert(triples.end(), {length * 10, length, (1 << length) - 2});
    triples.insert(triples.end(), {999, 24, (1 << 24) - 1});
    CHuffmanQ q;
    q.InitQTable(triples.data(), int(triples.size() / 3));
    for (uint32_t seed : {3u, 9u, 27u, 81u}) {
        coretest::Lcg g{seed};
        std::vector<uint32_t> words(40);
        for (uint32_t& w : words)
            w = g.Next(0, 3) == 0 ? uint32_t(g.Next(0, 0xFFFF)) : 0xFFFFFFFFu ^ (1u << g.Next(0, 31));
        ExpectRunsAsPlainSearch(q, triples.data(), int(triples.size() / 3), words, "long codes");
    }
}

namespace {

// Reads bands of 8 codes from `words` (all but the last inside the frame) through
// ReadTableBand and, from the same start, through the one-code path ReadTableCodes, while a
// band's largest span fits: the same success, values and position after each band. After a
// code neither resolves, both go on one bit past where the one-code path stopped.
void ExpectBandsAsOneCodeReads(const CHuffmanQ& q, const std::vector<uint32_t>& words,
                               const std::string& what, int& bands, int& failed) {
    ASSERT_TRUE(q.TableReads()) << what;
    CFrameBuffer r;
    r.SetFrameWords(const_cast<uint32_t*>(words.data()), int(words.size()) - 1);
    const uint64_t span = 8 * uint64_t(q.m_nMaxLength);
    for (CTableBits one; one.Start(r, span); ++bands) {
        CTableBits band = one;
        int want[8] = {-999, -999, -999, -999, -999, -999, -999, -999};
        int got[8] = {-999, -999, -999, -999, -999, -999, -999, -999};
        const bool whole = q.ReadTableCodes(one, want, 0, 8) == 8;
        ASSERT_EQ(q.ReadTableBand(band, got), whole) << what << " band " << bands;
        if (whole) {
            ASSERT_EQ(std::vector<int>(got, got + 8), std::vector<int>(want, want + 8))
                << what << " band " << bands;
            ASSERT_EQ(band.Position(), one.Position()) << what << " band " << bands;
            // The buffers may have loaded different words so far, but hold the same next bits.
            CTableBits nextBand = band, nextOne = one;
            ASSERT_EQ(nextBand.Field(32), nextOne.Field(32)) << what << " band " << bands;
        }
        failed += whole ? 0 : 1;
        one.Finish(r);
        if (!whole) r.ExtractBits(1);
    }
}

// Words of codes of the book (chosen with weights 2^-length, so short codes come often), a
// random bit pattern in place of a code now and then.
std::vector<uint32_t> CodeWords(const int* triples, int n, coretest::Lcg& g, int noise) {
    coretest::BitWriter w;
    int longest = 0;
    for (int i = 0; i < n; ++i)
        longest = std::max(longest, triples[3 * i + 1]);
    const int top = std::min(longest, 20);
    for (int k = 0; k < 3000; ++k) {
        if (g.Next(0, 99) < noise) {
            w.Put(uint32_t(g.Next(0, 0xFFFF)), g.Next(1, 16));
            continue;
        }
        // An entry whose length is at most a random length drawn as 1 + the trailing ones of a
        // random number: length l comes with weight about 2^-l.
        int limit = 1;
        while (limit < top && g.Next(0, 1) == 1)
            ++limit;
        for (int tries = 0; tries < 64; ++tries) {
            const int i = g.Next(0, n - 1);
            if (triples[3 * i + 1] <= limit || tries == 63) {
                w.Put(uint32_t(triples[3 * i + 2]), triples[3 * i + 1]);
                break;
            }
        }
    }
    std::vector<uint32_t> words = w.Words();
    words.push_back(0);
    return words;
}

} // namespace

TEST(CoreQuantizers, BandsOfEightCodesReadAsTheOneCodePath) {
    // runs: whether the book must read runs of codes per look-up (mean length 2^-l-weighted at
    // most 4 bits, every value within a byte); -1 where the case does not say.
    struct Case {
        std::string name;
        std::vector<int> triples;
        int runs = -1;
    };
    std::vector<Case> cases;
    for (int book = 0; book < kCoreDecBookCount; ++book) {
        const int* t = kCoreDecBooks[book].pTriples;
        cases.push_back({"book " + std::to_string(book), std::vector<int>(t + 1, t + 1 + 3 * t[0])});
    }
    // "0", "10", "110", ... up to 24 bits with the 3-, 13- and 22-bit codes left out: short codes
    // read many to a look-up, codes past the first look-up, past the second one, and missing
    // codes among them.
    // Mean length: the sum of l * 2^-l over those lengths, about 1.62 bits.
    Case gaps{"codes with gaps", {}, 1};
    for (int length = 1; length <= 24; ++length)
        if (length != 3 && length != 13 && length != 22)
            gaps.triples.insert(gaps.triples.end(), {length - 12, length, (1 << length) - 2});
    cases.push_back(gaps);
    // Short codes with a value outside a byte, and values at both ends of one.
    // Mean lengths 1.5 and 1.75 bits.
    cases.push_back({"wide values", {300, 1, 0, -128, 2, 2, 127, 2, 3}, 0});
    cases.push_back({"byte values", {-128, 1, 0, 127, 2, 2, 0, 3, 6, -1, 3, 7}, 1});
    for (const Case& c : cases) {
        CHuffmanQ q;
        q.InitQTable(c.triples.data(), int(c.triples.size() / 3));
        if (c.runs >= 0) {
            EXPECT_EQ(q.ReadsCodeRuns(), c.runs == 1) << c.name;
        }
        int bands = 0, failed = 0;
        for (uint32_t seed : {11u, 202u, 3003u}) {
            coretest::Lcg g{seed};
            std::vector<uint32_t> random(200);
            for (uint32_t& w : random)
                w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
            ExpectBandsAsOneCodeReads(q, random, c.name + " random", bands, failed);
            const int n = int(c.triples.size() / 3);
            ExpectBandsAsOneCodeReads(q, CodeWords(c.triples.data(), n, g, 0), c.name + " codes", bands,
                                      failed);
            ExpectBandsAsOneCodeReads(q, CodeWords(c.triples.data(), n, g, 3), c.name + " noisy", bands,
                                      failed);
        }
        EXPECT_GT(bands, 100) << c.name;
    }
}

TEST(CoreQuantizers, EightSignedFieldsReadAsTheReaderReadsThem) {
    // Every width from 1 to 32 bits at every bit offset within two words, on random words: the
    // eight fields, each with its top bit spread over the bits above it, the position after them
    // and the bits that follow, as the frame reader's own reads give them.
    coretest::Lcg g{77};
    std::vector<uint32_t> words(64);
    for (uint32_t& w : words)
        w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
    for (int width = 1; width <= 32; ++width)
        for (int offset = 0; offset < 64; ++offset) {
            const std::string what = "width " + std::to_string(width) + " offset " + std::to_string(offset);
            CFrameBuffer fields, plain;
            fields.SetFrameWords(words.data(), int(words.size()) - 1);
            plain.SetFrameWords(words.data(), int(words.size()) - 1);
            for (int k = 0; k < offset; ++k) {
                fields.ExtractBits(1);
                plain.ExtractBits(1);
            }
            CTableBits bits;
            ASSERT_TRUE(bits.Start(fields, 8 * uint64_t(width))) << what;
            int got[8];
            bits.SignedFields8(width, got);
            for (int k = 0; k < 8; ++k) {
                uint32_t v = plain.ExtractBits(width);
                if (width < 32 && ((v >> (width - 1)) & 1u) != 0) v |= ~((1u << width) - 1u);
                ASSERT_EQ(got[k], int(v)) << what << " field " << k;
            }
            ASSERT_EQ(int64_t(bits.Position()), plain.BitsFromFrameStart()) << what;
            ASSERT_EQ(bits.Field(32), plain.ExtractBits(32)) << what;
        }
}

TEST(CoreQuantizers, EightSignedFieldsUpToTheFramesEnd) {
    // Frames of exactly 3 to 24 words, each in storage of its own size (so that a read past it is
    // caught by the address checks of the sanitizer build): fields of every width read eight at
    // a time while the buffer says they fit, from every start within the first two words, as
    // the reader reads them.
    coretest::Lcg g{91};
    int bands = 0;
    for (int size = 3; size <= 24; ++size)
        for (int width = 1; width <= 30; ++width)
            for (int offset = 0; offset < 64; ++offset) {
                std::vector<uint32_t> words(size_t(size) + 1);
                for (uint32_t& w : words)
                    w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
                const std::unique_ptr<uint32_t[]> frame(new uint32_t[size_t(size)]);
                std::copy(words.begin(), words.begin() + size, frame.get());
                CFrameBuffer fields, plain;
                fields.SetFrameWords(frame.get(), size);
                plain.SetFrameWords(words.data(), size);
                for (int k = 0; k < offset; ++k) {
                    fields.ExtractBits(1);
                    plain.ExtractBits(1);
                }
                const auto span = 8 * uint64_t(width);
                CTableBits bits;
                if (!bits.Start(fields, span)) continue;
                for (; bits.Fits(span); ++bands) {
                    int got[8];
                    bits.SignedFields8(width, got);
                    for (int k = 0; k < 8; ++k) {
                        uint32_t v = plain.ExtractBits(width);
                        if (((v >> (width - 1)) & 1u) != 0) v |= ~((1u << width) - 1u);
                        ASSERT_EQ(got[k], int(v))
                            << size << " words, width " << width << " offset " << offset;
                    }
                    ASSERT_EQ(int64_t(bits.Position()), plain.BitsFromFrameStart());
                }
            }
    EXPECT_GT(bands, 10000);
}

namespace {

// Reads the codes of `words` (all but the last inside the frame) twice from the start: through
// qFast's ReadCode and ReadCodes (runs of random lengths) from one register buffer kept across
// codes (restarted only after a code it leaves), and through qPlain's InverseQ, one code at a
// time. Each code the buffer may hold must
// read alike (value, running sum, position); a code ReadCode leaves must leave the position where
// it was, and the two then read it through InverseQ alike (its message included).
void ExpectCodesAsInverseQ(CLinearQ& qFast, CLinearQ& qPlain, const std::vector<uint32_t>& words,
                           const std::string& what, int& codes, int& left) {
    CFrameBuffer fast, plain;
    fast.SetFrameWords(const_cast<uint32_t*>(words.data()), int(words.size()) - 1);
    plain.SetFrameWords(const_cast<uint32_t*>(words.data()), int(words.size()) - 1);
    qFast.ClearDeltaSum();
    qPlain.ClearDeltaSum();
    const auto span = uint64_t(qFast.MaxCodeBits());
    CTableBits bits;
    bool active = false;
    coretest::Lcg g{uint32_t(words.size())};
    for (int k = 0; k < 100000; ++k, ++codes) {
        if (!active) active = bits.Start(fast, span);
        if (!active || !bits.Fits(span)) break;
        // Now and then a run of codes read by one ReadCodes call: each as InverseQ reads it,
        // up to the first it leaves.
        const int runLength = g.Next(0, 9);
        bool mustLeave = false; // a run stopped here: ReadCode must leave this code too
        if (runLength > 1 && bits.Fits(uint64_t(runLength) * span)) {
            int run[9];
            const int got = qFast.ReadCodes(bits, run, runLength);
            ASSERT_GE(got, 0) << what << " code " << k;
            ASSERT_LE(got, runLength) << what << " code " << k;
            for (int j = 0; j < got; ++j, ++k, ++codes) {
                int vPlain = -999;
                ASSERT_TRUE(qPlain.InverseQ(plain, vPlain)) << what << " code " << k;
                ASSERT_EQ(run[j], vPlain) << what << " code " << k;
            }
            ASSERT_EQ(int64_t(bits.Position()), plain.BitsFromFrameStart()) << what << " code " << k;
            ASSERT_EQ(qFast.m_nDeltaSum, qPlain.m_nDeltaSum) << what << " code " << k;
            if (got == runLength) continue;
            mustLeave = true;
        }
        const uint64_t before = bits.Position();
        int vFast = -999, vPlain = -999;
        const bool read = qFast.ReadCode(bits, vFast);
        ASSERT_FALSE(read && mustLeave) << what << " code " << k;
        const bool ok = qPlain.InverseQ(plain, vPlain);
        if (read) {
            ASSERT_TRUE(ok) << what << " code " << k;
            ASSERT_EQ(vFast, vPlain) << what << " code " << k;
            ASSERT_EQ(int64_t(bits.Position()), plain.BitsFromFrameStart()) << what << " code " << k;
        } else {
            ++left;
            ASSERT_EQ(bits.Position(), before) << what << " code " << k;
            bits.Finish(fast);
            active = false;
            ASSERT_EQ(qFast.InverseQ(fast, vFast), ok) << what << " code " << k;
            ASSERT_EQ(vFast, vPlain) << what << " code " << k;
            ASSERT_EQ(fast.BitsFromFrameStart(), plain.BitsFromFrameStart()) << what << " code " << k;
        }
        ASSERT_EQ(qFast.m_nDeltaSum, qPlain.m_nDeltaSum) << what << " code " << k;
    }
}

} // namespace

TEST(CoreQuantizers, SideCodesFromARegisterBufferReadAsInverseQ) {
    // Every member of the side-information groups and of the audio groups as the frame installs
    // them (Huffman books with and without running sums, plain and limited linear codes), and
    // books of codes the second look-up cannot reach or that have gaps, each over random words
    // and over words of its own codes with and without noise.
    CCoreDecTables fast, plain;
    struct Case {
        std::string name;
        CLinearQ* qFast;
        CLinearQ* qPlain;
    };
    std::vector<Case> cases;
    auto addGroup = [&](const std::string& name, const CQGroup& f, const CQGroup& p) {
        for (int i = 0; i < f.Count(); ++i)
            if (f.At(i) != nullptr) cases.push_back({name + " " + std::to_string(i), f.At(i), p.At(i)});
    };
    addGroup("bit allocation", fast.m_BitAllocQ, plain.m_BitAllocQ);
    addGroup("transient modes", fast.m_TModeQ, plain.m_TModeQ);
    addGroup("scales", fast.m_ScaleQ, plain.m_ScaleQ);
    for (int a = 1; a <= CCoreDecTables::kAudioGroups; ++a)
        addGroup("audio " + std::to_string(a), fast.m_AudioQ[a - 1], plain.m_AudioQ[a - 1]);
    std::vector<int> gaps;
    for (int length = 1; length <= 24; ++length)
        if (length != 3 && length != 13 && length != 22)
            gaps.insert(gaps.end(), {length - 12, length, (1 << length) - 2});
    CHuffmanQ gapsFast, gapsPlain, gapsDeltaFast, gapsDeltaPlain;
    for (CHuffmanQ* q : {&gapsFast, &gapsPlain, &gapsDeltaFast, &gapsDeltaPlain})
        q->InitQTable(gaps.data(), int(gaps.size() / 3));
    gapsDeltaFast.SetDeltaMode(1);
    gapsDeltaPlain.SetDeltaMode(1);
    cases.push_back({"codes with gaps", &gapsFast, &gapsPlain});
    cases.push_back({"codes with gaps, running sums", &gapsDeltaFast, &gapsDeltaPlain});
    CLinearQ wideFast(32), widePlain(32), limitedFast(5, 27), limitedPlain(5, 27);
    limitedFast.SetDeltaMode(1);
    limitedPlain.SetDeltaMode(1);
    cases.push_back({"32-bit codes", &wideFast, &widePlain});
    cases.push_back({"limited codes, running sums", &limitedFast, &limitedPlain});
    int totalLeft = 0;
    for (const Case& c : cases) {
        int codes = 0, left = 0;
        for (uint32_t seed : {5u, 606u}) {
            coretest::Lcg g{seed};
            std::vector<uint32_t> random(300);
            for (uint32_t& w : random)
                w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
            random.push_back(0);
            ExpectCodesAsInverseQ(*c.qFast, *c.qPlain, random, c.name + " random", codes, left);
            const auto* h = dynamic_cast<const CHuffmanQ*>(c.qFast);
            if (h == nullptr) continue;
            std::vector<int> triples;
            for (size_t i = 0; i < h->m_Values.size(); ++i)
                triples.insert(triples.end(), {h->m_Values[i], h->m_Lengths[i], h->m_Codes[i]});
            const int n = int(h->m_Values.size());
            ExpectCodesAsInverseQ(*c.qFast, *c.qPlain, CodeWords(triples.data(), n, g, 0), c.name + " codes",
                                  codes, left);
            ExpectCodesAsInverseQ(*c.qFast, *c.qPlain, CodeWords(triples.data(), n, g, 3), c.name + " noisy",
                                  codes, left);
        }
        EXPECT_GT(codes, 200) << c.name;
        totalLeft += left;
    }
    // Failed reads and codes past the look-ups came up, and were left to InverseQ.
    EXPECT_GT(totalLeft, 0);
}
