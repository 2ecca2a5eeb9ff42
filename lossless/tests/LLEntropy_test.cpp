// Rice, hybrid Rice and linear codes: costs against hand-counted bits, packed bytes by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lossless/internal/LLEntropy.h"
#include "streamformat/CmpCh.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Packs with a real CCmpCh into a guarded buffer and returns the words.
struct Packed {
    std::vector<int> words = std::vector<int>(8, 0);
    CCmpCh packer{32};
    LLBitWriter writer{&packer};
    Packed() {
        packer.pnBuffer = words.data();
        packer.nBufSizeWords = 7; // the last word is a sentinel
        words[7] = 0x5A5A5A5A;
        packer.ResetBuffer();
    }
    void Finish() { packer.PackLastWord(); }
};

} // namespace

TEST(LLEntropy, ZigzagAndBitLength) {
    EXPECT_EQ(LLZigzag(0), 0u);
    EXPECT_EQ(LLZigzag(-1), 1u);
    EXPECT_EQ(LLZigzag(1), 2u);
    EXPECT_EQ(LLZigzag(-8388608), 16777215u);
    EXPECT_EQ(LLBitLength(0), 0u);
    EXPECT_EQ(LLBitLength(1), 1u);
    EXPECT_EQ(LLBitLength(5000), 13u);
    EXPECT_EQ(LLCeilLog2(64), 6u);
    EXPECT_EQ(LLCeilLog2(65), 7u);
    EXPECT_EQ(LLLinearWidth(0), 0u);
    EXPECT_EQ(LLLinearWidth(1), 2u);
}

// Bit lengths and ceiling logarithms against a count of halvings: zero, every power of two and
// its neighbours, the largest value, and a spread of others.
TEST(LLEntropy, BitLengthAndCeilLog2MatchCountedHalvings) {
    auto halvings = [](uint64_t m) {
        unsigned n = 0;
        for (; m != 0; m /= 2)
            ++n;
        return n;
    };
    std::vector<uint64_t> values = {0, 1, 2, 3, UINT64_MAX};
    for (unsigned b = 1; b < 64; ++b)
        for (int d : {-1, 0, 1})
            values.push_back((uint64_t{1} << b) + static_cast<uint64_t>(static_cast<int64_t>(d)));
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 200; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(x >> (i % 64));
    }
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(LLBitLength(v), halvings(v));
        EXPECT_EQ(LLCeilLog2(v), v < 2 ? 0u : halvings(v - 1));
    }
}

TEST(LLEntropy, RiceCodesPackMostSignificantBitFirst) {
    // z = 0, 1, 6 with k = 1: "1 0", "1 1", "0001 0" = 101100010, 9 bits.
    const int x[] = {0, -1, 3};
    EXPECT_EQ(LLRiceBits(x, 3, 1), 9u);
    Packed p;
    WriteRice(p.writer, x, 3, 1);
    EXPECT_EQ(p.writer.Bits(), 9u);
    p.Finish();
    EXPECT_EQ(static_cast<uint32_t>(p.words[0]), 0xB1000000u);
    EXPECT_EQ(p.words[7], 0x5A5A5A5A);
}

TEST(LLEntropy, LinearWidthZeroWritesNothingAndRefusesNonZero) {
    const int zeros[4] = {};
    LLBitWriter count;
    WriteLinear(count, zeros, 4, 0);
    EXPECT_EQ(count.Bits(), 0u);
    const int one[] = {0, 1};
    EXPECT_THROW(WriteLinear(count, one, 2, 0), LLFieldOverflow);
    // Width 3 holds zigzag codes up to 7: -4..3.
    const int x[] = {3, -4};
    Packed p;
    WriteLinear(p.writer, x, 2, 3);
    p.Finish();
    EXPECT_EQ(static_cast<uint32_t>(p.words[0]), 0b110111u << 26);
    const int big[] = {4};
    EXPECT_THROW(WriteLinear(count, big, 1, 3), LLFieldOverflow);
}

TEST(LLEntropy, HybridRiceIsolatesOneTransient) {
    // 63 samples of 1 and one of 5000 in a 64-sample segment (Lp = 6), A = 5.
    std::vector<int> x(64, 1);
    x[20] = 5000;
    const unsigned w = LLLinearWidth(LLMaxMagnitude(x.data(), 64)); // bl(5000) + 1 = 14
    ASSERT_EQ(w, 14u);
    const uint32_t mean = LLMeanMagnitude(x.data(), 64); // (5063 + 32) / 64 = 79
    ASSERT_EQ(mean, 79u);
    uint8_t k = 99, hw = 99;
    // Plain Rice k = 7 costs 64 * 8 + 10000 >> 7 = 590. The outlier mean is 78, one below the
    // mean, so k' = 0: 6 + 5 + 63 * 3 + (14 + 6) = 220.
    EXPECT_EQ(GetRiceConsumption(mean, w, 6, 5, x.data(), 64, true, k, hw), 220u);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(hw, 14);
    EXPECT_EQ(GetRiceConsumption(mean, w, 6, 5, x.data(), 64, false, k, hw), 590u);
    EXPECT_EQ(k, 7);
    EXPECT_EQ(hw, 0);

    // The writer takes the same bits, less the A-bit width that the parameter fields carry.
    LLBitWriter count;
    WriteHybridRice(count, x.data(), 64, 0, 14, 6);
    EXPECT_EQ(count.Bits(), 220u - 5u);
    // Packed: count 1 (000001), position 20 (010100), then samples.
    Packed p;
    WriteHybridRice(p.writer, x.data(), 4, 0, 14, 6); // first four samples: none isolated
    p.Finish();
    // count 0 in 6 bits, then four Rice codes of z = 2 with k = 0: "001" each.
    EXPECT_EQ(static_cast<uint32_t>(p.words[0]), 0b000000001001001001u << 14);
}

TEST(LLEntropy, HybridNeverChosenWhenItsCountCannotBeWritten) {
    // Four samples all far beyond the isolated width: a count of 4 needs more than Lp = 2 bits.
    const int x[] = {1000, -1000, 1000, -1000};
    uint8_t k = 0, hw = 0;
    GetRiceConsumption(1, 2, 2, 5, x, 4, true, k, hw);
    EXPECT_EQ(hw, 0);
}

TEST(LLEntropy, RiceParameterFollowsMeanAndIsCapped) {
    EXPECT_EQ(LLRiceParam(0, 5), 0u);
    EXPECT_EQ(LLRiceParam(1, 5), 0u);
    EXPECT_EQ(LLRiceParam(2, 5), 1u);
    EXPECT_EQ(LLRiceParam(79, 5), 7u);
    EXPECT_EQ(LLRiceParam(1u << 20, 4), 15u);
    EXPECT_EQ(LLParamCode(false, 0), 0u);
    EXPECT_EQ(LLParamCode(false, 14), 13u);
    EXPECT_EQ(LLParamCode(true, 7), 7u);
}

TEST(LLEntropy, CheapestRiceParameterAroundTheHint) {
    // z = 0, 2, 1, 8, 9. k = 0: 20 + 5 = 25 bits; k = 1: 9 + 10 = 19; k = 2: 4 + 15 = 19;
    // k = 3: 2 + 20 = 22. The tie of 1 and 2 keeps the lower parameter.
    const int x[] = {0, 1, -1, 4, -5};
    struct Case {
        unsigned hint, A, bits, k;
    };
    for (const Case& c : {Case{2, 5, 19, 1}, Case{0, 5, 19, 1}, Case{3, 5, 19, 2},
                          Case{1, 1, 19, 1} /* A = 1 caps k at 1 */}) {
        unsigned k = 99;
        EXPECT_EQ(LLBestRiceBits(x, 5, c.hint, c.A, k), c.bits) << "hint " << c.hint;
        EXPECT_EQ(k, c.k) << "hint " << c.hint;
    }
    // The same sums give the same choice when gathered over two parts.
    uint64_t sums[3] = {};
    LLRiceSums(x, 2, 1, sums);
    LLRiceSums(x + 2, 3, 1, sums);
    unsigned k = 99;
    EXPECT_EQ(sums[0], 9u);
    EXPECT_EQ(sums[1], 4u);
    EXPECT_EQ(sums[2], 2u);
    EXPECT_EQ(LLPickRiceParam(sums, 5, 1, 3, k), 19u);
    EXPECT_EQ(k, 1u);
}

TEST(LLEntropy, LongRiceCodeSpillsAcrossWords) {
    // z = 70 with k = 2: 17 zero bits, the stop bit and "10"; z = 3 with k = 2: "1 11".
    // 20 + 3 = 23 bits: 00000000 00000000 01101110 0...
    const int x[] = {35, -2};
    Packed p;
    WriteRice(p.writer, x, 2, 2);
    EXPECT_EQ(p.writer.Bits(), 23u);
    p.Finish();
    EXPECT_EQ(static_cast<uint32_t>(p.words[0]), 0x00006E00u);
    // A run longer than a word: z = 80 with k = 0 is 80 zero bits and a one.
    Packed q;
    const int y[] = {40, 0};
    WriteRice(q.writer, y, 2, 0);
    EXPECT_EQ(q.writer.Bits(), 82u);
    q.Finish();
    EXPECT_EQ(q.words[0], 0);
    EXPECT_EQ(q.words[1], 0);
    EXPECT_EQ(static_cast<uint32_t>(q.words[2]), 0x0000C000u);
    EXPECT_EQ(q.words[7], 0x5A5A5A5A);
}

TEST(LLEntropy, RiceRunGathersCodesAcrossFieldBoundaries) {
    // Twelve codes of z = 5 with k = 2 ("0 1 01", 4 bits) and one of z = 20 ("00000 1 00",
    // 8 bits): 56 bits; the words hold 5555 5555, then 5555, 0000 0100 and zeros.
    std::vector<int> x(12, -3); // zigzag 5
    x.push_back(10);            // zigzag 20
    LLBitWriter count;
    WriteRice(count, x.data(), 13, 2);
    EXPECT_EQ(count.Bits(), 56u);
    Packed p;
    WriteRice(p.writer, x.data(), 13, 2);
    EXPECT_EQ(p.writer.Bits(), 56u);
    p.Finish();
    EXPECT_EQ(static_cast<uint32_t>(p.words[0]), 0x55555555u);
    EXPECT_EQ(static_cast<uint32_t>(p.words[1]), 0x55550400u);
    EXPECT_EQ(p.words[7], 0x5A5A5A5A);
}

TEST(LLEntropy, SumsAndMaximumEqualThePlainSumsInBothForms) {
    // Lengths around the eight-sample blocks; values across the whole 32-bit range, the extremes
    // included (the smallest value's magnitude is 2^31, its zigzag code 2^32 - 1).
    std::vector<int> x(77);
    uint32_t seed = 12345;
    for (size_t j = 0; j < x.size(); ++j) {
        seed = seed * 1664525u + 1013904223u;
        x[j] = static_cast<int32_t>(seed) >> (j % 9 * 3);
    }
    x[5] = INT32_MIN;
    x[20] = INT32_MAX;
    x[41] = -1;
    const unsigned counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 40, 77};
    const unsigned shifts[] = {0, 1, 5, 13, 29, 31};
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        for (unsigned count : counts) {
            for (unsigned from : {0u, 3u}) {
                if (from + count > x.size()) continue;
                const int* p = x.data() + from;
                uint64_t sum = 0;
                uint32_t max = 0;
                for (unsigned j = 0; j < count; ++j) {
                    const int64_t v = p[j];
                    const uint64_t m = static_cast<uint64_t>(v < 0 ? -v : v);
                    sum += m;
                    max = std::max<uint32_t>(max, static_cast<uint32_t>(m));
                }
                const uint32_t mean = count ? static_cast<uint32_t>((sum + count / 2) / count) : 0;
                EXPECT_EQ(LLMagnitudeSum(p, count), sum) << "vector " << vector << " count " << count;
                EXPECT_EQ(LLMeanMagnitude(p, count), mean) << "vector " << vector << " count " << count;
                EXPECT_EQ(LLMaxMagnitude(p, count), max) << "vector " << vector << " count " << count;
                for (unsigned lo : shifts) {
                    uint64_t want[3] = {7, 8, 9}; // the sums are added to what is there
                    for (unsigned j = 0; j < count; ++j) {
                        const int64_t v = p[j];
                        const uint64_t z = static_cast<uint64_t>(v >= 0 ? 2 * v : -2 * v - 1);
                        for (unsigned c = 0; c < 3; ++c)
                            want[c] += z >> (lo + c);
                    }
                    uint64_t got[3] = {7, 8, 9};
                    LLRiceSums(p, count, lo, got);
                    for (unsigned c = 0; c < 3; ++c)
                        EXPECT_EQ(got[c], want[c])
                            << "vector " << vector << " count " << count << " lo " << lo;
                }
            }
        }
    }
    SetVectorFormsAllowed(true);
}

// Hybrid Rice costs in the vector form against the plain form, bit for bit: parts of small
// residuals with a few spikes (some isolated, some not), lengths around the eight-sample
// groups, every width up to 32 and beyond, the extremes of the sample range and Rice codes
// long enough to wrap a 32-bit length.
TEST(LLEntropy, HybridRiceCostIsTheSameInBothForms) {
    uint32_t seed = 777;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    unsigned hybridChosen = 0, cases = 0;
    for (unsigned count : {1u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 200u, 1021u}) {
        for (unsigned spread : {0u, 3u, 9u, 15u}) {
            for (unsigned spikeBits : {8u, 14u, 20u, 30u, 31u, 32u}) {
                std::vector<int> x(count);
                for (int& v : x)
                    v = static_cast<int32_t>(next()) >> (31 - spread);
                for (unsigned s = 0; s < 1 + count / 40; ++s) {
                    const uint32_t r = next();
                    const int64_t big = spikeBits >= 32 ? (r & 1 ? INT32_MIN : INT32_MAX)
                                                        : static_cast<int64_t>(r >> (32 - spikeBits)) -
                                                              (r & 2 ? int64_t{1} << (spikeBits - 1) : 0);
                    x[next() % count] = static_cast<int>(big);
                }
                uint64_t sum = 0;
                uint32_t max = 0;
                for (int v : x) {
                    const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int64_t>(v)));
                    sum += m;
                    max = std::max(max, m);
                }
                const uint32_t mean = static_cast<uint32_t>((sum + count / 2) / count);
                const unsigned w = LLLinearWidth(max);
                for (unsigned Lp : {1u, 6u, 10u}) {
                    for (unsigned A : {4u, 5u}) {
                        SCOPED_TRACE(testing::Message()
                                     << "count " << count << " spread " << spread << " spike " << spikeBits
                                     << " Lp " << Lp << " A " << A);
                        uint8_t k[2] = {}, hw[2] = {};
                        uint64_t bits[2] = {};
                        for (bool vector : {false, true}) {
                            SetVectorFormsAllowed(vector);
                            bits[vector] = GetRiceConsumption(mean, w, Lp, A, x.data(), count, true,
                                                              k[vector], hw[vector]);
                        }
                        SetVectorFormsAllowed(true);
                        EXPECT_EQ(bits[1], bits[0]);
                        EXPECT_EQ(k[1], k[0]);
                        EXPECT_EQ(hw[1], hw[0]);
                        hybridChosen += hw[0] != 0 ? 1 : 0;
                        ++cases;
                    }
                }
            }
        }
    }
    // The table reaches both outcomes.
    EXPECT_GT(hybridChosen, 0u);
    EXPECT_LT(hybridChosen, cases);
}

namespace {

// The Rice codes of x with parameter k as a string of '0' and '1', built code by code.
std::string RiceBitString(const std::vector<int>& x, unsigned k) {
    std::string bits;
    for (int v : x) {
        const uint64_t z = static_cast<uint64_t>(v >= 0 ? 2 * int64_t(v) : -2 * int64_t(v) - 1);
        bits.append(static_cast<size_t>(z >> k), '0');
        bits += '1';
        for (unsigned b = k; b-- > 0;)
            bits += ((z >> b) & 1) ? '1' : '0';
    }
    return bits;
}

std::string WordBits(const std::vector<int>& words, size_t bits) {
    std::string s;
    for (size_t i = 0; i < bits; ++i)
        s += ((static_cast<uint32_t>(words[i / 32]) >> (31 - i % 32)) & 1) ? '1' : '0';
    return s;
}

} // namespace

TEST(LLEntropy, RiceRunAfterAnyPendingBitsGivesTheCodesInOrder) {
    // A run of short codes with two codes longer than a word in it, written after 0..33 bits
    // of a leading field: every word boundary falls at another place in the codes.
    std::vector<int> x;
    for (int j = 0; j < 60; ++j)
        x.push_back((j * 37) % 23 - 11);
    x[17] = 90;  // z = 180: 45 zeros with k = 2
    x[41] = -70; // z = 139
    for (unsigned k : {0u, 2u, 5u}) {
        for (unsigned lead = 0; lead <= 33; ++lead) {
            std::vector<int> words(64, 0);
            CCmpCh packer(32);
            packer.pnBuffer = words.data();
            packer.nBufSizeWords = 63;
            words[63] = 0x5A5A5A5A;
            packer.ResetBuffer();
            LLBitWriter w(&packer);
            // The leading field: alternating bits.
            std::string want;
            for (unsigned b = 0; b < lead; ++b)
                want += (b % 2) ? '0' : '1';
            for (unsigned b = 0; b < lead; b += 16) {
                const unsigned n = std::min(16u, lead - b);
                w.Put(n, n == 16 ? 0xAAAAu : (0xAAAAu >> (16 - n)), "lead");
            }
            WriteRice(w, x.data(), static_cast<unsigned>(x.size()), k);
            want += RiceBitString(x, k);
            ASSERT_EQ(w.Bits(), want.size()) << "k " << k << " lead " << lead;
            // A field after the run lands right behind it.
            w.Put(3, 5, "tail");
            want += "101";
            packer.PackLastWord();
            EXPECT_EQ(WordBits(words, want.size()), want) << "k " << k << " lead " << lead;
            EXPECT_EQ(words[63], 0x5A5A5A5A);
        }
    }
}

TEST(LLEntropy, RiceRunBeyondTheBufferIsRefused) {
    // 40 codes of 4 bits (160 bits) into a buffer of 4 words: refused, the word behind it kept.
    const std::vector<int> x(40, -3);
    std::vector<int> words(5, 0);
    words[4] = 0x5A5A5A5A;
    CCmpCh packer(32);
    packer.pnBuffer = words.data();
    packer.nBufSizeWords = 4;
    packer.ResetBuffer();
    LLBitWriter w(&packer);
    EXPECT_ANY_THROW(WriteRice(w, x.data(), 40, 2));
    EXPECT_EQ(words[4], 0x5A5A5A5A);
    EXPECT_EQ(static_cast<uint32_t>(words[0]), 0x55555555u);
}
