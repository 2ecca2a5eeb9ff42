// Code-book choice of the core encoder against plain bit counts read straight from the code
// tables: ties keep the lower book, ABITS the books cannot carry fall back to the linear code,
// runs of scale factors are differenced, empty classes take SEL 0 and pay their ADJ bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/EncBookSelect.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

int Len(int set, int book, int symbol) {
    const CoreHuffSetInit& s = kCoreHuffSets[set];
    return s.pSet[2 * s.nEntries * book + symbol];
}

int Sym(int v) {
    return v > 0 ? 2 * v - 1 : -2 * v;
}

// Plain choice: the first book of least total length.
int PlainBest(int set, const std::vector<int>& symbols, int* book) {
    int best = -1;
    for (int j = 0; j < kCoreHuffSets[set].nTables; ++j) {
        int bits = 0;
        for (int s : symbols)
            bits += Len(set, j, s);
        if (best < 0 || bits < best) {
            best = bits;
            *book = j;
        }
    }
    return best;
}

// One channel (plus a source channel 1 for joint tests), 8 bands, 2 subframes of nSSC 2, every
// band at ABITS 1.
struct Frame : enctest::BookStore {
    Frame() : BookStore(2, 2, 8, 2) { std::fill(abits.begin(), abits.end(), 1); }
};

TEST(EncBook, TiesTakeTheLowerBook) {
    const EncBooks books;
    int ties = 0;
    // Every single-symbol list of the transient-mode and bit-allocation sets.
    for (int v = 0; v < 4; ++v) {
        Frame fr;
        fr.vqsub[0] = 1;
        fr.abits[fr.At(1, 0, 0)] = 0; // one TMODE value in the list
        fr.tmode[fr.At(0, 0, 0)] = v;
        int book = 0;
        const int bits = PlainBest(kHuffSetTMode, {v}, &book);
        ties += Len(kHuffSetTMode, 0, v) == Len(kHuffSetTMode, 1, v) ||
                Len(kHuffSetTMode, 1, v) == Len(kHuffSetTMode, 2, v);
        const int got = SelectTModeHuff(books, fr.f, 1, 0);
        if (bits < 2) {
            EXPECT_EQ(got, bits);
            EXPECT_EQ(fr.thuff[0], book) << v;
        } else {
            EXPECT_EQ(got, 2);
            EXPECT_EQ(fr.thuff[0], 3) << v;
        }
    }
    for (int a = 1; a <= 12; ++a) {
        Frame fr;
        fr.f.nAbitsLinearBits = 4;
        fr.vqsub[0] = 1;
        for (int s = 0; s < 2; ++s)
            fr.abits[fr.At(s, 0, 0)] = a;
        int book = 0;
        const int bits = PlainBest(kHuffSetBitAlloc, {a - 1, a - 1}, &book);
        for (int j = 1; j < 5; ++j)
            ties += Len(kHuffSetBitAlloc, j, a - 1) == Len(kHuffSetBitAlloc, book, a - 1);
        const int got = SelectAbitsHuff(books, fr.f, 1, 0);
        EXPECT_EQ(got, bits < 8 ? bits : 8) << a;
        EXPECT_EQ(fr.bhuff[0], bits < 8 ? book : 5) << a;
    }
    EXPECT_GT(ties, 0); // the lists above include tied books
}

TEST(EncBook, AbitsTheBooksCannotCarryTakeTheLinearCode) {
    const EncBooks books;
    struct Case {
        int width, zeroOrLarge; // the value put into one band (-1: none)
        bool huffman;
    } cases[] = {{4, -1, true}, {4, 0, false}, {5, 0, false}, {4, 13, false}, {5, 24, false}};
    for (const Case& cs : cases) {
        Frame fr;
        fr.f.nAbitsLinearBits = cs.width;
        std::vector<int> symbols;
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 8; ++k) {
                fr.abits[fr.At(s, 0, k)] = 3 + (k % 3);
                symbols.push_back(2 + (k % 3));
            }
        if (cs.zeroOrLarge >= 0) fr.abits[fr.At(1, 0, 5)] = cs.zeroOrLarge;
        const int got = SelectAbitsHuff(books, fr.f, 1, 0);
        if (cs.huffman) {
            int book = 0;
            EXPECT_EQ(got, PlainBest(kHuffSetBitAlloc, symbols, &book));
            EXPECT_EQ(fr.bhuff[0], book);
        } else {
            EXPECT_EQ(got, 16 * cs.width);
            EXPECT_EQ(fr.bhuff[0], cs.width + 1);
        }
    }
}

TEST(EncBook, TModeNeedsMoreThanOneSubsubframe) {
    const EncBooks books;
    Frame fr;
    fr.f.nSubsubframes = 1;
    fr.tmode[0] = 1;
    EXPECT_EQ(SelectTModeHuff(books, fr.f, 1, 0), 0);
    EXPECT_EQ(fr.thuff[0], -1);
}

TEST(EncBook, ScaleRunsAreDifferencedAndSevenBitIndicesStayLinear) {
    const EncBooks books;
    Frame fr;
    fr.vqsub[0] = 5;              // bands 0..4 coded, 5..7 VQ
    fr.abits[fr.At(0, 0, 2)] = 0; // no scale for a band without bits
    fr.tmode[fr.At(1, 0, 3)] = 1; // a second scale after the transient
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 8; ++k) {
            fr.scale[2 * fr.At(s, 0, k)] = 20 + 3 * k + s;
            fr.scale[2 * fr.At(s, 0, k) + 1] = 40 - k;
        }
    // Runs by hand: subframe 0: bands 0, 1, 3, 4, then VQ 5, 6, 7; subframe 1: 0..4 with the
    // second scale of band 3 after its first, then VQ 5, 6, 7.
    const std::vector<int> run0 = {20, 23, 29, 32, 35, 38, 41};
    const std::vector<int> run1 = {21, 24, 27, 30, 37, 33, 36, 39, 42};
    std::vector<int> symbols;
    for (const auto* run : {&run0, &run1})
        for (size_t i = 0; i < run->size(); ++i)
            symbols.push_back(Sym(i == 0 ? (*run)[0] : (*run)[i] - (*run)[i - 1]));
    int book = 0;
    const int bits = PlainBest(kHuffSetScale, symbols, &book);
    EXPECT_EQ(SelectScalesHuff(books, fr.f, 1, 0), bits);
    EXPECT_EQ(fr.shuff[0], book);
    fr.f.b7BitScales = true;
    EXPECT_EQ(SelectScalesHuff(books, fr.f, 1, 0), 7 * 16);
    EXPECT_EQ(fr.shuff[0], 6);
}

TEST(EncBook, JointScalesPerSubframeOnlyForJointChannels) {
    const EncBooks books;
    Frame fr;
    EXPECT_EQ(SelectJointScalesHuff(books, fr.f, 2, 0), 0); // no joint channel
    fr.joinx[0] = 2;                                        // channel 0 joins channel 1
    fr.subs[0] = 4;                                         // joint bands 4..7
    const int values[2][4] = {{0, 0, 1, -1}, {-64, 61, 30, -30}};
    for (int s = 0; s < 2; ++s)
        for (int k = 4; k < 8; ++k)
            fr.joint[fr.At(s, 0, k)] = values[s][k - 4];
    const int got = SelectJointScalesHuff(books, fr.f, 2, 0);
    int expected = 0;
    for (int s = 0; s < 2; ++s) {
        std::vector<int> symbols;
        for (int k = 4; k < 8; ++k)
            symbols.push_back(Sym(values[s][k - 4]));
        int book = 0;
        expected += PlainBest(kHuffSetScale, symbols, &book);
        EXPECT_EQ(fr.joinShuff[s * 2 + 0], book);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(fr.joinShuff[1], -1); // the source has no joint-scale book
}

TEST(EncBook, SampleCodesPerClass) {
    const EncBooks books;
    Frame fr;
    fr.f.nHuffClasses = 6;
    fr.vqsub[0] = 6;
    // Subframe 0: bands 0..5 at ABITS 0, 2, 2, 6, 7, 11; subframe 1: 3, 3, 9, 1, 0, 2.
    const int a[2][6] = {{0, 2, 2, 6, 7, 11}, {3, 3, 9, 1, 0, 2}};
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 6; ++k) {
            fr.abits[fr.At(s, 0, k)] = a[s][k];
            for (int n = 0; n < 16; ++n)
                fr.index[fr.At(s, 0, k) * 16 + n] = ((n * 7 + k) % 3) - 1;
        }
    // Per class the plain totals of its books.
    int expected = 0;
    std::vector<int> wantSel(6, 0);
    for (int cls = 1; cls <= 6; ++cls) {
        const int set = kHuffSetAbits1 + cls - 1;
        std::vector<int> symbols;
        for (int k = 0; k < 6; ++k)
            for (int s = 0; s < 2; ++s)
                if (a[s][k] == cls)
                    for (int n = 0; n < 16; ++n)
                        symbols.push_back(Sym(fr.index[fr.At(s, 0, k) * 16 + n]));
        if (symbols.empty()) continue; // SEL 0, no bits
        int book = 0;
        expected += PlainBest(set, symbols, &book);
        wantSel[cls - 1] = book;
    }
    // Above the Huffman classes: ABITS 7 block code (4 samples per word), 9 and 11 at a - 3 bits.
    expected += kCoreBlockCodeInit[6].nCodeBits * 4 + 6 * 16 + 8 * 16;
    // ADJ: classes 1..10 with SEL below the default. Classes 1..6 have Huffman SELs here
    // (class 4 and 5 are empty: SEL 0), classes 7..10 keep their defaults.
    for (int cls = 7; cls <= 10; ++cls)
        fr.sel[cls - 1] = DefaultSel(cls);
    expected += 6 * 2;
    EXPECT_EQ(SelectAudioHuff(books, fr.f, 1, 0), expected);
    for (int cls = 1; cls <= 6; ++cls)
        EXPECT_EQ(fr.sel[cls - 1], wantSel[cls - 1]) << cls;
    EXPECT_EQ(fr.sel[3], 0);
    EXPECT_EQ(fr.sel[4], 0);
}

TEST(EncBook, CachedSampleCodeBitsEqualAFreshCount) {
    const EncBooks books;
    Frame fr;
    fr.f.nHuffClasses = 10;
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 8; ++k) {
            fr.abits[fr.At(s, 0, k)] = 1 + (k + s) % 10;
            for (int n = 0; n < 16; ++n)
                fr.index[fr.At(s, 0, k) * 16 + n] = (n * (k + 1)) % 3 - 1;
        }
    const int fresh = SelectAudioHuff(books, fr.f, 1, 0);
    EncAudioCostCache cache;
    cache.Resize(2 * 2 * 8);
    fr.f.pAudioCache = &cache;
    EXPECT_EQ(SelectAudioHuff(books, fr.f, 1, 0), fresh);
    EXPECT_EQ(SelectAudioHuff(books, fr.f, 1, 0), fresh); // all from the cache
    // A band quantised again (and invalidated) and a band whose class changed are measured anew.
    for (int n = 0; n < 16; ++n)
        fr.index[fr.At(1, 0, 3) * 16 + n] = 1;
    cache.Invalidate(fr.At(1, 0, 3));
    fr.abits[fr.At(0, 0, 6)] = 2;
    const int cached = SelectAudioHuff(books, fr.f, 1, 0);
    fr.f.pAudioCache = nullptr;
    EXPECT_EQ(cached, SelectAudioHuff(books, fr.f, 1, 0));
}

TEST(EncBook, X96Choices) {
    const EncBooks books;
    // ABITS differences within each subframe: runs {3, 5, 5, 2} and {1, 0, 4, 4}.
    const int runs[2][4] = {{3, 5, 5, 2}, {1, 0, 4, 4}};
    for (int largest : {7, 15}) {
        Frame fr;
        fr.f.bX96 = true;
        fr.f.nX96LargestAbits = largest;
        fr.f.nX96AbitsLinearBits = largest == 7 ? 3 : 4;
        fr.vqsub[0] = 4;
        std::vector<int> symbols;
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k) {
                fr.abits[fr.At(s, 0, k)] = runs[s][k];
                symbols.push_back(Sym(k == 0 ? runs[s][0] : runs[s][k] - runs[s][k - 1]));
            }
        int book = 0;
        const int bits = PlainBest(largest < 8 ? kHuffSetX96Level17 : kHuffSetX96Level33, symbols, &book);
        const int linear = 8 * fr.f.nX96AbitsLinearBits;
        EXPECT_EQ(SelectAbitsHuff(books, fr.f, 1, 0), std::min(bits, linear)) << largest;
        EXPECT_EQ(fr.bhuff[0], bits < linear ? book : 7) << largest;
    }
    // Scale factors: every band below VQSUB, whatever its ABITS, and no VQ bands.
    Frame sc;
    sc.f.bX96 = true;
    sc.vqsub[0] = 3;
    sc.subs[0] = 6;
    sc.abits[sc.At(0, 0, 1)] = 0;
    std::vector<int> symbols;
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k) {
            sc.scale[2 * sc.At(s, 0, k)] = 10 + 4 * k + s;
            symbols.push_back(Sym(k == 0 ? 10 + s : 4));
        }
    int book = 0;
    EXPECT_EQ(SelectScalesHuff(books, sc.f, 1, 0), PlainBest(kHuffSetScale, symbols, &book));
    EXPECT_EQ(sc.shuff[0], book);
    // Samples: ABITS 0 costs nothing, 1 (vectors) 10 bits per 16 samples, 3 is class 2; no ADJ.
    Frame au;
    au.f.bX96 = true;
    au.f.nHuffClasses = 10;
    au.vqsub[0] = 3;
    const int a[3] = {0, 1, 3};
    symbols.clear();
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k) {
            au.abits[au.At(s, 0, k)] = a[k];
            for (int n = 0; n < 16; ++n) {
                au.index[au.At(s, 0, k) * 16 + n] = (n % 5) - 2;
                if (a[k] == 3) symbols.push_back(Sym((n % 5) - 2));
            }
        }
    const int classTwo = PlainBest(kHuffSetAbits1 + 1, symbols, &book);
    EXPECT_EQ(SelectAudioHuff(books, au.f, 1, 0), classTwo + 2 * 10);
    EXPECT_EQ(au.sel[1], book);
    EXPECT_EQ(au.sel[0], 0); // the empty class
}

} // namespace
