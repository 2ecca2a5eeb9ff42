// The lossless decoder: its primitives against the worked values of the format, and whole
// frames written by an independent test writer (LLFrameWriter.h) decoded back to their samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "streamformat/CpuFeatures.h"
#include "lossless/DecLossLessEngine.h"
#include "lossless/LLReport.h"
#include "testsupport/LLFrameWriter.h"
#include "lossless/tests/LLTestDecoder.h"
#include "streamformat/AssetHeader.h"

namespace {

// ---- primitives -------------------------------------------------------------------------

TEST(LosslessPrimitives, FixedOrderTwoIntegratesTwice) {
    CKTLLLChSetDecoder d;
    d.m_nNumChannels = 1;
    d.m_nSamplesPerFrame = 4;
    d.m_nFixedOrder[0][0] = 2;
    int x[4] = {1, 0, 0, 0};
    int* ch[1] = {x};
    ASSERT_TRUE(d.InverseFixedPrediction(ch, 0));
    EXPECT_EQ(std::vector<int>(x, x + 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(LosslessPrimitives, DecorrelationAndChannelOrder) {
    CKTLLLChSetDecoder d;
    d.m_nNumChannels = 2;
    d.m_nSamplesPerFrame = 1;
    int a[1] = {100}, b[1] = {50};
    int* ch[2] = {a, b};
    const int coeffs[1] = {-8};
    const unsigned char straight[2] = {0, 1};
    ASSERT_TRUE(d.InverseJChDecorrelation(ch, coeffs, straight, 3));
    EXPECT_EQ(ch[0][0], 100);
    EXPECT_EQ(ch[1][0], -50);

    int c[1] = {7}, e[1] = {9};
    int* ch2[2] = {c, e};
    const int none[1] = {0};
    const unsigned char swapped[2] = {1, 0};
    ASSERT_TRUE(d.InverseJChDecorrelation(ch2, none, swapped, 3));
    EXPECT_EQ(ch2[0][0], 9);
    EXPECT_EQ(ch2[1][0], 7);
}

TEST(LosslessPrimitives, AdaptivePredictionIsClippedTo24Bits) {
    // Order 1 with index 0 (coefficient 0) leaves the residuals.
    CKTLLLChSetDecoder d;
    d.m_nNumChannels = 1;
    d.m_nSamplesPerFrame = 3;
    d.m_nAdaptOrder[0][0] = 1;
    d.m_nRefCoeffIdx[0][0] = 0;
    int x[3] = {5, -3, 7};
    int* ch[1] = {x};
    ASSERT_TRUE(d.InverseAdaptivePrediction(ch, 0));
    EXPECT_EQ(std::vector<int>(x, x + 3), (std::vector<int>{5, -3, 7}));

    // Index 127 (65491/65536) times a sample of 2^30 predicts far above 2^23: clipped.
    d.m_nSamplesPerFrame = 2;
    d.m_nRefCoeffIdx[0][0] = 127;
    int y[2] = {1 << 30, 0};
    int* ch2[1] = {y};
    ASSERT_TRUE(d.InverseAdaptivePrediction(ch2, 0));
    EXPECT_EQ(y[1], -8388607);
}

// Rice codes (value, k) written bit by bit, most significant bit first, into 32-bit words
// (one spare zero word at the end); used is the number of bits written.
std::vector<int> RiceWords(const std::vector<std::pair<uint32_t, unsigned>>& codes, size_t& used) {
    std::vector<int> bits;
    for (const auto& [v, k] : codes) {
        for (uint32_t q = v >> k; q > 0; --q)
            bits.push_back(0);
        bits.push_back(1);
        for (int b = int(k) - 1; b >= 0; --b)
            bits.push_back((v >> b) & 1);
    }
    used = bits.size();
    std::vector<int> words(used / 32 + 2, 0);
    for (size_t i = 0; i < used; ++i)
        if (bits[i]) words[i / 32] |= int(1u << (31 - i % 32));
    return words;
}

// n codes of parameter k read from bit start on, within limitBytes of the words: once code by
// code through a plain cursor and once through the run reader, which must give the same values,
// end position and overrun flag.
void ExpectRunReadAsSingleReads(const std::vector<int>& words, size_t limitBytes, unsigned start, unsigned k,
                                unsigned n) {
    CLLBitCursor plain, run;
    plain.Attach(words.data(), limitBytes);
    run.Attach(words.data(), limitBytes);
    plain.m_nBitPos = run.m_nBitPos = start;
    std::vector<int32_t> want(n), got(n);
    for (unsigned i = 0; i < n; ++i)
        want[i] = LLSignedFromCode(plain.ReadRice(k));
    run.ReadRiceRun(k, got.data(), n);
    ASSERT_EQ(got, want) << "k " << k << " start " << start << " limit " << limitBytes;
    EXPECT_EQ(run.m_nBitPos, plain.m_nBitPos);
    EXPECT_EQ(run.m_bOverrun, plain.m_bOverrun);
}

TEST(LosslessPrimitives, AdaptivePredictionOfEveryOrderMatchesPlainLoop) {
    // Orders 1..15 with varied indices over residuals of many sizes, against the prediction
    // written out plainly: acc = 32768 + sum c[i] x[n-p+i], pred = clip24(acc >> 16). Both the
    // portable loops and, where the processor has them, the vector ones; frames no longer than
    // the order, a little longer, and long; residuals that keep the prediction inside 24 bits
    // and residuals up to 2^30, whose predictions are clipped.
    struct Shape {
        unsigned extra; // samples beyond the order
        int amplitude;
    };
    const Shape shapes[] = {{0, 1 << 20}, {3, 1 << 20}, {64, 1 << 20}, {1000, 1 << 20}, {64, 1 << 30}};
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseAvx512Forms() ? "512-bit vector form" : "portable form");
        std::mt19937 rng(5);
        for (const Shape& shape : shapes)
            for (unsigned p = 1; p <= 15; ++p) {
                const unsigned len = p + shape.extra;
                CKTLLLChSetDecoder d;
                d.m_nNumChannels = 1;
                d.m_nSamplesPerFrame = len;
                d.m_nAdaptOrder[0][0] = uint8_t(p);
                for (unsigned i = 0; i < p; ++i)
                    d.m_nRefCoeffIdx[0][i] = int(std::uniform_int_distribution<int>(-127, 127)(rng));
                std::vector<int> x(len);
                for (int& v : x)
                    v = std::uniform_int_distribution<int>(-shape.amplitude, shape.amplitude)(rng);
                int c[16] = {};
                ASSERT_TRUE(CKTLLLChSetDecoder::RCInd2Coeffs(int(p), &d.m_nRefCoeffIdx[0][0], c));
                std::vector<int> want(x);
                for (unsigned n = p; n < want.size(); ++n) {
                    // The sum wraps in 64 bits, as the format's arithmetic does: with samples
                    // near 2^31 and the large coefficients of high orders it can leave them.
                    uint64_t acc = 32768;
                    for (unsigned i = 0; i < p; ++i)
                        acc += uint64_t(int64_t(c[i]) * want[n - p + i]);
                    int64_t pred = int32_t(uint32_t(acc >> 16));
                    pred = std::min<int64_t>(std::max<int64_t>(pred, -8388608), 8388607);
                    want[n] = int32_t(uint32_t(uint64_t(int64_t(want[n]) - pred)));
                }
                int* ch[1] = {x.data()};
                ASSERT_TRUE(d.InverseAdaptivePrediction(ch, 0));
                EXPECT_EQ(x, want) << "order " << p << ", " << len << " samples, amplitude "
                                   << shape.amplitude;
            }
    }
    SetVectorFormsAllowed(true);
}

TEST(LosslessPrimitives, AdaptivePredictionOfChannelSetsMatchesPlainLoopPerChannel) {
    // Sets of 1..8 channels, each with its own random order 0..15 and indices, decoded together
    // (the vector forms decode channels in groups), against the plain prediction of each channel
    // on its own; frame lengths shorter than some orders, just above them, and long; residuals
    // up to 2^30 in some sets, whose predictions are clipped.
    std::mt19937 rng(11);
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(UseAvx512Forms() ? "512-bit vector form" : "portable form");
        for (int trial = 0; trial < 120; ++trial) {
            const unsigned channels = 1 + unsigned(trial % 8);
            const unsigned lengths[] = {5, 16, 17, 300, 1024};
            const unsigned len = lengths[trial % 5];
            const int amplitude = trial % 7 == 3 ? 1 << 30 : 1 << 21;
            CKTLLLChSetDecoder d;
            d.m_nNumChannels = channels;
            d.m_nSamplesPerFrame = len;
            std::vector<std::vector<int>> x(channels, std::vector<int>(len));
            std::vector<unsigned> firstIndex(channels);
            unsigned first = 0;
            for (unsigned c = 0; c < channels; ++c) {
                const unsigned p = std::uniform_int_distribution<unsigned>(0, 15)(rng);
                d.m_nAdaptOrder[0][c] = uint8_t(p);
                firstIndex[c] = first;
                for (unsigned i = 0; i < p; ++i)
                    d.m_nRefCoeffIdx[0][first + i] = std::uniform_int_distribution<int>(-127, 127)(rng);
                first += p;
                for (int& v : x[c])
                    v = std::uniform_int_distribution<int>(-amplitude, amplitude)(rng);
            }
            std::vector<std::vector<int>> want = x;
            for (unsigned c = 0; c < channels; ++c) {
                const unsigned p = d.m_nAdaptOrder[0][c];
                if (p == 0) continue;
                int coef[16] = {};
                ASSERT_TRUE(
                    CKTLLLChSetDecoder::RCInd2Coeffs(int(p), &d.m_nRefCoeffIdx[0][firstIndex[c]], coef));
                std::vector<int>& w = want[c];
                for (unsigned n = p; n < len; ++n) {
                    uint64_t acc = 32768;
                    for (unsigned i = 0; i < p; ++i)
                        acc += uint64_t(int64_t(coef[i]) * w[n - p + i]);
                    int64_t pred = int32_t(uint32_t(acc >> 16));
                    pred = std::min<int64_t>(std::max<int64_t>(pred, -8388608), 8388607);
                    w[n] = int32_t(uint32_t(uint64_t(int64_t(w[n]) - pred)));
                }
            }
            std::vector<int*> ch(channels);
            for (unsigned c = 0; c < channels; ++c)
                ch[c] = x[c].data();
            ASSERT_TRUE(d.InverseAdaptivePrediction(ch.data(), 0));
            for (unsigned c = 0; c < channels; ++c)
                EXPECT_EQ(x[c], want[c])
                    << "trial " << trial << ", channel " << c << " of " << channels << ", order "
                    << unsigned(d.m_nAdaptOrder[0][c]) << ", " << len << " samples";
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(LosslessPrimitives, RiceCodesReadAcrossWordsAndNearTheEnd) {
    // Codes (value, k) written bit by bit, most significant bit first, into 32-bit words:
    // short and long runs, k up to 31, codes that cross word boundaries, and a run longer
    // than two words. The last codes lie within 64 bits of the end of the readable bits.
    const std::vector<std::pair<uint32_t, unsigned>> codes = {
        {0, 0}, {5, 1},       {1000, 3}, {7, 0}, {0x7FFFFFFFu, 31}, {40, 0},
        {3, 2}, {123456, 10}, {70, 0},   {1, 1}, {0xFFFFFFFFu, 31}, {9, 2},
        {0, 5}, {31, 0},      {2, 1}};
    size_t used = 0;
    const std::vector<int> words = RiceWords(codes, used);
    CLLBitCursor cur;
    cur.Attach(words.data(), (used + 7) / 8);
    for (const auto& [v, k] : codes)
        EXPECT_EQ(cur.ReadRice(k), v) << "k " << k;
    EXPECT_EQ(cur.m_nBitPos, used);
    EXPECT_FALSE(cur.m_bOverrun);
    // A code cut off by the end of the readable bits sets the overrun flag.
    cur.Attach(words.data(), 4);
    cur.ReadRice(0);
    cur.ReadRice(1);
    EXPECT_FALSE(cur.m_bOverrun);
    cur.ReadRice(3); // needs 125 + 4 bits; 29 remain
    EXPECT_TRUE(cur.m_bOverrun);
}

TEST(LosslessPrimitives, RiceRunDecodesSignedValuesLikeSingleReads) {
    // k = 3 codes: small values, one run of 70 zero bits in the middle (a code longer than the
    // 64-bit window) and values up to the end of the readable bits.
    const std::vector<uint32_t> z = {0, 1, 2, 15, 560, 7, 8, 9, 33, 100, 4, 5, 6, 1, 0, 3, 2, 77};
    std::vector<std::pair<uint32_t, unsigned>> codes;
    for (uint32_t v : z)
        codes.emplace_back(v, 3);
    size_t used = 0;
    const std::vector<int> words = RiceWords(codes, used);
    CLLBitCursor cur;
    cur.Attach(words.data(), (used + 7) / 8);
    std::vector<int32_t> out(z.size());
    cur.ReadRiceRun(3, out.data(), unsigned(out.size()));
    for (size_t i = 0; i < z.size(); ++i) {
        // Signed values of the codes: even z gives z / 2, odd z gives -(z / 2) - 1.
        const int32_t want = (z[i] & 1) ? -int32_t(z[i] / 2) - 1 : int32_t(z[i] / 2);
        EXPECT_EQ(out[i], want) << "code " << i;
    }
    EXPECT_EQ(cur.m_nBitPos, used);
    EXPECT_FALSE(cur.m_bOverrun);
}

// The run reader against single reads from a plain cursor: every start bit within a word, ends
// of the readable bits that cut a code, and parameters 0..31 with codes longer than a word.
TEST(LosslessPrimitives, RiceRunMatchesSingleReadsAtEveryStartAndLimit) {
    std::mt19937 rng(9);
    for (unsigned k : {0u, 1u, 4u, 13u, 31u}) {
        std::vector<std::pair<uint32_t, unsigned>> codes = {{0, 0}}; // a one-bit lead-in code
        for (int i = 0; i < 60; ++i) {
            const uint32_t q = (i % 17 == 5) ? 40 + i : rng() % 6; // a few runs past a word
            const uint32_t r = k > 0 ? uint32_t(rng()) >> (32 - k) : 0;
            codes.emplace_back((q << k) | r, k);
        }
        size_t used = 0;
        const std::vector<int> words = RiceWords(codes, used);
        for (unsigned start = 0; start < 33; ++start)
            for (size_t limitBytes : {(used + 7) / 8, used / 8 - 3, used / 16, size_t(9)})
                ExpectRunReadAsSingleReads(words, limitBytes, start, k, 40);
    }
}

// Both compiled forms of the run reader (portable, and the bit-manipulation one where the
// processor has it) against single reads from a plain cursor, on random codes of every
// parameter: codes of 63, 64 and 65 bits among short ones, so that a code fills the 64-bit
// register exactly or does not fit in it, every start bit within a word, and readable ends that
// cut the stream at a random bit.
TEST(LosslessPrimitives, RiceRunFormsMatchSingleReadsOnRandomCodes) {
    std::mt19937 rng(77);
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(vector ? "bit-manipulation form where the processor has it" : "portable form");
        for (unsigned k = 0; k < 32; ++k) {
            std::vector<std::pair<uint32_t, unsigned>> codes;
            for (int i = 0; i < 300; ++i) {
                uint32_t q = rng() % 4;
                if (i % 23 == 7) q = rng() % 20;
                // Codes of 63, 64 or 65 bits: q + 1 + k of them.
                if (i % 31 == 3) q = uint32_t(int(62 + rng() % 3) - int(k));
                const uint32_t r = k > 0 ? uint32_t(rng()) >> (32 - k) : 0;
                codes.emplace_back((q << k) | r, k);
            }
            size_t used = 0;
            const std::vector<int> words = RiceWords(codes, used);
            for (unsigned start : {0u, 1u, 13u, 31u, 32u, 45u}) {
                const size_t cut = (used - start) / 8 + start / 8 - rng() % 40;
                for (size_t limitBytes : {(used + 7) / 8, cut})
                    ExpectRunReadAsSingleReads(words, limitBytes, start, k, 280);
            }
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(LosslessPrimitives, ReflectionToDirectFormOrderTwo) {
    // k1 = table[1] = 3070, k2 = table[2] = 5110: a0 = k1 + round16(k2 * k1), a1 = k2; reversed.
    const int idx[2] = {1, -2};
    int c[2] = {};
    ASSERT_TRUE(CKTLLLChSetDecoder::RCInd2Coeffs(2, idx, c));
    const int k1 = 3070, k2 = -5110;
    EXPECT_EQ(c[0], k2);
    EXPECT_EQ(c[1], k1 + int((int64_t(k2) * k1 + 32768) >> 16));
}

TEST(LosslessPrimitives, MsbLsbAssembly) {
    // Fixed width 4, adjust 2, LSB part 3, MSB 5: (3 << 2) + (5 << 4) = 92.
    CKTLLLChSetDecoder d;
    d.m_nNumChannels = 1;
    d.m_nSamplesPerFrame = 1;
    d.m_nBitWidthAdjust[0][0] = 2;
    int m[1] = {5};
    unsigned l[1] = {3};
    int* msb[1] = {m};
    unsigned* lsb[1] = {l};
    ASSERT_TRUE(d.AssembleMsbLsbParts(msb, lsb, 1, 4, 0));
    EXPECT_EQ(m[0], 92);
    // Count 0 and adjust 0: untouched.
    d.m_nBitWidthAdjust[0][0] = 0;
    m[0] = 5;
    ASSERT_TRUE(d.AssembleMsbLsbParts(msb, lsb, 1, 0, 0));
    EXPECT_EQ(m[0], 5);
}

TEST(LosslessPrimitives, DownMixCodes) {
    struct Case {
        unsigned code;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {{0x100 + 241, true, 32768},
                          {241, true, -32768},
                          {0, true, 0},
                          {0x100, true, 0},
                          {243, false, 0},
                          {0x100 + 41, true, 328},
                          // level 242 lies past the 241-entry table: zero; no code is wider than 9 bits
                          {0x100 + 242, true, 0},
                          {0x200 + 1, false, 0}};
    for (const Case& c : cases) {
        int32_t v = 12345;
        EXPECT_EQ(CKTLLLChSetDecoder::DecodeDmixCode(c.code, v), c.ok) << c.code;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.code;
        }
    }
}

TEST(LosslessPrimitives, DownMixGainsAndScales) {
    EXPECT_EQ(CKTLLLChSetDecoder::InterpolatedGain(1024, 512, 20000, 10000), 15000);
    int x[4] = {100, -100, 7, 8};
    CKTLLLChSetDecoder::LLES_ScalePrmCh(x, 4, 16384, 16384, false);
    EXPECT_EQ(std::vector<int>(x, x + 4), (std::vector<int>{50, -50, 4, 4}));
    int y[2] = {100, 200};
    CKTLLLChSetDecoder::LLES_ScalePrmCh(y, 2, 32768, 16384, false);
    EXPECT_EQ(std::vector<int>(y, y + 2), (std::vector<int>{100, 200}));
}

// ---- whole frames ----------------------------------------------------------------------

std::vector<int32_t> Noise(size_t n, int bits, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int32_t> d(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::vector<int32_t> v(n);
    for (auto& s : v)
        s = d(g);
    return v;
}

std::vector<int32_t> Sine(size_t n, double amp, double freq, double phase) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int32_t(std::lround(amp * std::sin(phase + freq * double(i))));
    return v;
}

std::vector<int32_t> Square(size_t n, int bits) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (i / 16) % 2 ? (1 << (bits - 1)) - 1 : -(1 << (bits - 1));
    return v;
}

llw::Set MakeSet(unsigned rate, unsigned bits, unsigned mask, std::vector<std::vector<int32_t>> pcm) {
    return llw::MakeSet(rate, bits, mask, std::move(pcm), 2);
}

using lltest::Decoder;

void ExpectDecodesTo(const llw::Frame& f, const std::string& name) {
    const llw::Bytes bytes = llw::Write(f);
    ASSERT_FALSE(bytes.empty()) << name;
    ASSERT_EQ(bytes.size() % 4, 0u) << name;
    Decoder d;
    ASSERT_TRUE(d.Decode(llw::Words(bytes), bytes.size())) << name;
    unsigned ch = 0;
    for (const llw::Set& s : f.sets) {
        for (unsigned c = 0; c < s.Channels(); ++c, ++ch) {
            EXPECT_EQ(d.Channel(0, ch, s.pcm[c].size()), s.pcm[c]) << name << " channel " << ch;
            EXPECT_EQ(d.e.GetSampleRate(int(ch)), s.rate) << name;
            EXPECT_EQ(d.e.GetBitsPerSample(int(ch)), s.bits) << name;
            EXPECT_EQ(d.e.GetNumSamples(int(ch), false), unsigned(s.pcm[c].size())) << name;
        }
    }
    EXPECT_EQ(d.e.GetTotalNumChannels(true, -1), ch) << name;
    // Band 1: the channels of the sets that have it, in set order, and their histories.
    unsigned k = 0;
    for (const llw::Set& s : f.sets) {
        if (s.Bands() < 2) continue;
        for (unsigned c = 0; c < s.Channels(); ++c, ++k) {
            EXPECT_EQ(d.Channel(1, k, s.pcm1[c].size()), s.pcm1[c]) << name << " band 1 ch " << k;
            int* h = nullptr;
            ASSERT_TRUE(d.e.GetDecHistoryFreqBand1(int(k), h));
            EXPECT_EQ(std::vector<int>(h, h + 7), std::vector<int>(s.history[c], s.history[c] + 7));
        }
    }
}

// Three channels of n samples at 48 kHz, 24 bits: paired, in a coded order that moves every
// channel, the second with adaptive order 1, with LSB parts of 3, 0 and 5 bits.
llw::Set PairedThreeChannels(size_t n) {
    auto s = MakeSet(48000, 24, 0x7, {Sine(n, 1e6, 0.02, 0), Sine(n, 1e6, 0.02, 0.1), Sine(n, 9e5, 0.07, 2)});
    s.band[0].pairing = true;
    s.band[0].order = {2, 0, 1};
    s.band[0].pairCoeff = {-8};
    s.band[0].adaptIndex = {-1000, 3, -1000};
    s.band[0].lsbs = {3, 0, 5};
    return s;
}

struct FrameCase {
    std::string name;
    llw::Frame frame;
};

std::vector<FrameCase> FrameCases() {
    std::vector<FrameCase> cases;
    const size_t n = 256;
    {
        llw::Frame f;
        f.sets.push_back(MakeSet(48000, 24, 0x6, {Sine(n, 3e6, 0.05, 0), Sine(n, 2e6, 0.03, 1)}));
        cases.push_back({"stereo 48k 24-bit sine, fixed order 2", f});
    }
    {
        llw::Frame f;
        f.segments = 4;
        f.sets.push_back(MakeSet(44100, 16, 0x6, {Noise(n, 16, 1), Noise(n, 16, 2)}));
        for (auto& o : f.sets[0].band[0].fixedOrder)
            o = 0;
        cases.push_back({"stereo 44.1k 16-bit full-scale noise, 4 segments", f});
    }
    {
        llw::Frame f;
        f.sets.push_back(MakeSet(48000, 24, 0x1, {std::vector<int32_t>(n, 0)}));
        f.sets[0].coding = llw::Coding::Linear;
        cases.push_back({"mono silence, linear coding width 0", f});
    }
    {
        llw::Frame f;
        f.sets.push_back(MakeSet(96000, 24, 0x6, {Square(n, 24), Square(n, 24)}));
        f.sets[0].band[0].fixedOrder = {1, 3};
        f.sets[0].coding = llw::Coding::Linear;
        cases.push_back({"96k full-scale square wave, linear coding, orders 1 and 3", f});
    }
    {
        llw::Frame f;
        f.sets.push_back(PairedThreeChannels(n));
        f.crcMode = 2;
        cases.push_back({"3 channels: pairing, channel order, adaptive order 1, LSB parts", f});
    }
    {
        llw::Frame f;
        f.segments = 2;
        auto a = MakeSet(48000, 24, 0x7, {Noise(n, 20, 3), Sine(n, 4e6, 0.01, 0), Noise(n, 8, 4)});
        a.coding = llw::Coding::HybridRice;
        auto b = MakeSet(48000, 16, 0x38, {Sine(n, 2e4, 0.1, 0), Sine(n, 1e4, 0.2, 0), Noise(n, 12, 5)});
        auto c = MakeSet(48000, 24, 0x1C0, {Sine(n, 5e5, 0.3, 0), Sine(n, 5e5, 0.3, 1)});
        f.sets = {a, b, c};
        f.maskBits = 9;
        cases.push_back({"8 channels in three sets, hybrid Rice, 2 segments", f});
    }
    {
        // A 96 kHz set and a 192 kHz set in one frame: every set shares the segment length in
        // samples of one band, so both carry n samples per band.
        llw::Frame f;
        auto a = MakeSet(96000, 24, 0x6, {Sine(n, 2e6, 0.05, 0), Sine(n, 2e6, 0.06, 0)});
        auto b = MakeSet(192000, 24, 0x18, {Sine(n, 1e6, 0.02, 0), Noise(n, 18, 6)});
        b.pcm1 = {Noise(n, 10, 7), Sine(n, 3e3, 0.5, 0)};
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 7; ++i)
                b.history[c][i] = (c + 1) * 1000003 * (i - 3);
        f.sets = {a, b};
        cases.push_back({"96k and 192k sets: two rates, two bands, band-1 history", f});
    }
    return cases;
}

TEST(LosslessFrames, DecodeToTheirSamples) {
    for (const FrameCase& c : FrameCases())
        ExpectDecodesTo(c.frame, c.name);
}

TEST(LosslessFrames, HistoriesAndSamplesCarryAcrossFrames) {
    // Two frames decoded by one engine: each leaves its own band-1 history.
    const size_t n = 128;
    for (int frame = 0; frame < 2; ++frame) {
        llw::Frame f;
        auto s = MakeSet(192000, 24, 0x6, {Noise(n, 16, 10 + frame), Noise(n, 16, 20 + frame)});
        s.pcm1 = {Noise(n, 8, 30 + frame), Noise(n, 8, 40 + frame)};
        for (int i = 0; i < 7; ++i)
            s.history[0][i] = frame * 100 + i;
        f.sets = {s};
        ExpectDecodesTo(f, "frame " + std::to_string(frame));
    }
}

TEST(LosslessFrames, FailedBandRestoresTheHistories) {
    // Two 192 kHz sets; frame 2 damages the second set's band-1 data, after the first set has
    // already read its new history: the histories of frame 1 come back.
    const size_t n = 32;
    auto frame = [&](int base) {
        llw::Frame f;
        f.crcMode = 3;
        for (int k = 0; k < 2; ++k) {
            auto s = MakeSet(192000, 24, k == 0 ? 0x6u : 0x18u, {Noise(n, 12, 70 + k), Noise(n, 12, 72 + k)});
            s.pcm1 = {Noise(n, 6, 74 + k), Noise(n, 6, 76 + k)};
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 7; ++i)
                    s.history[c][i] = base + 10 * k + i;
            f.sets.push_back(s);
        }
        return llw::Write(f);
    };
    Decoder d;
    const llw::Bytes first = frame(1000);
    ASSERT_TRUE(d.Decode(llw::Words(first), first.size()));
    llw::Bytes second = frame(5000);
    size_t at = second.size() - 1;
    while (second[at] == 0)
        --at;
    second[at - 3] ^= 0x01; // inside the last history of the second set, before its CRC
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.Decode(llw::Words(second), second.size()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DecodeFrame for band 1 failed\n"),
              std::string::npos);
    for (int ch = 0; ch < 4; ++ch) {
        int* h = nullptr;
        ASSERT_TRUE(d.e.GetDecHistoryFreqBand1(ch, h));
        EXPECT_EQ(h[0], 1000 + 10 * (ch / 2)) << ch;
    }
}

TEST(LosslessFrames, HalfRateDecodesOnlyBandZero) {
    const size_t n = 64;
    llw::Frame f;
    auto s = MakeSet(192000, 24, 0x6, {Noise(n, 16, 50), Noise(n, 16, 51)});
    s.pcm1 = {Noise(n, 8, 52), Noise(n, 8, 53)};
    s.history[1][6] = 77;
    f.sets = {s};
    const llw::Bytes b = llw::Write(f);
    Decoder d;
    d.e.m_bDecode96kOnly = true;
    ASSERT_TRUE(d.Decode(llw::Words(b), b.size()));
    EXPECT_EQ(d.Channel(0, 1, n), s.pcm[1]);
    EXPECT_NE(d.Channel(1, 1, n), s.pcm1[1]); // band 1 untouched
    int* h = nullptr;
    ASSERT_TRUE(d.e.GetDecHistoryFreqBand1(1, h));
    EXPECT_EQ(h[6], 0);
    EXPECT_EQ(d.e.GetNumSamples(0, true), 2 * n);
    EXPECT_FALSE(d.e.GetDecHistoryFreqBand1(9, h));
}

// The stores grow to a longer frame when its headers are parsed, keeping what they hold: every
// channel, also one that the shorter frame's channel order left on another channel's store,
// still shows the shorter frame's samples and LSB parts, with zeros after them. A band frame
// longer than 8192 samples is refused and leaves the stores as they are; a shorter frame after
// a longer one decodes in the stores as they are.
TEST(LosslessFrames, StoresGrowToALongerFrameKeepingWhatTheyHold) {
    auto frame = [](size_t n) {
        llw::Frame f;
        f.sets.push_back(PairedThreeChannels(n));
        return f;
    };
    const llw::Frame shortFrame = frame(64), longFrame = frame(256);
    const llw::Bytes a = llw::Write(shortFrame), b = llw::Write(longFrame);
    Decoder d;
    EXPECT_EQ(d.e.StoreSamples(), 0u);
    ASSERT_TRUE(d.Decode(llw::Words(a), a.size()));
    EXPECT_EQ(d.e.StoreSamples(), 64u);

    const std::vector<int> longWords = llw::Words(b);
    d.e.m_pnLLFrame = longWords.data();
    d.e.SetNumFrmLossLessBytes(int(b.size()));
    ASSERT_TRUE(d.e.UnpackLLFrame(true));
    ASSERT_EQ(d.e.StoreSamples(), 256u);
    for (unsigned c = 0; c < 3; ++c) {
        std::vector<int32_t> samples = shortFrame.sets[0].pcm[c];
        const unsigned lsbs = shortFrame.sets[0].band[0].lsbs[c];
        std::vector<unsigned> parts(64);
        for (size_t i = 0; i < 64; ++i)
            parts[i] = uint32_t(samples[i]) & ((1u << lsbs) - 1);
        samples.resize(256, 0);
        parts.resize(256, 0);
        EXPECT_EQ(d.Channel(0, c, 256), samples) << "channel " << c;
        EXPECT_EQ(std::vector<unsigned>(d.e.m_pnLsbCh[0][c], d.e.m_pnLsbCh[0][c] + 256), parts)
            << "channel " << c;
    }

    ASSERT_TRUE(d.Decode(longWords, b.size()));
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(d.Channel(0, c, 256), longFrame.sets[0].pcm[c]) << "channel " << c;

    llw::Frame tooLong;
    tooLong.sets.push_back(MakeSet(48000, 24, 0x1, {Sine(8192 * 2, 1e5, 0.01, 0)}));
    const llw::Bytes t = llw::Write(tooLong);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.Decode(llw::Words(t), t.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.e.StoreSamples(), 256u);

    ASSERT_TRUE(d.Decode(llw::Words(a), a.size()));
    EXPECT_EQ(d.e.StoreSamples(), 256u);
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(d.Channel(0, c, 64), shortFrame.sets[0].pcm[c]) << "channel " << c;
}

TEST(LosslessFrames, HeaderAndCrcPassChecksBandZeroSegments) {
    const size_t n = 64;
    llw::Frame f;
    f.crcMode = 1;
    f.segments = 2;
    f.sets.push_back(MakeSet(48000, 24, 0x6, {Noise(n, 16, 60), Noise(n, 16, 61)}));
    llw::Bytes b = llw::Write(f);
    std::vector<int> w = llw::Words(b);
    CKTLAssetHeader asset;
    asset.bOne2OneMapChannels2Speakers = true;
    CDecLossLessEngine e;
    e.m_pAssetHdr = &asset;
    EXPECT_FALSE(e.UnpackLLFrame(false)); // no frame filled
    e.Init(false);
    e.m_pnLLFrame = w.data();
    e.SetNumFrmLossLessBytes(int(b.size()));
    EXPECT_TRUE(e.UnpackLLFrame(false));
    EXPECT_EQ(e.m_nNumSegments, 2u);
    unsigned offset = 0, size = 0;
    ASSERT_TRUE(e.GetNaviData(1, 0u, 0, offset, size));
    EXPECT_FALSE(e.GetNaviData(2, 0u, 0, offset, size));
    // Damage the last segment's data: the header pass still succeeds, the CRC pass does not.
    size_t at = b.size() - 1;
    while (b[at] == 0)
        --at;
    b[at - 3] ^= 0x01;
    w = llw::Words(b);
    e.m_pnLLFrame = w.data();
    EXPECT_TRUE(e.UnpackLLFrame(true));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.UnpackLLFrame(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error with MSB SEG CRC!\n");
}

TEST(LosslessFrames, CrcFailuresPrintTheirLines) {
    const size_t n = 64;
    llw::Frame f;
    f.sets.push_back(MakeSet(48000, 24, 0x6, {Sine(n, 3e5, 0.1, 0), Sine(n, 3e5, 0.2, 0)}));
    const llw::Bytes good = llw::Write(f);
    struct Case {
        const char* name;
        size_t byte;
        const char* line;
    };
    const unsigned common = unsigned(((good[4] & 0x0F) << 4) | (good[5] >> 4)) + 1;
    const Case cases[] = {
        {"common header", common - 3, "Error with common header CRC!\n"},
        {"channel set header", common + 2, "Error with channel set header CRC!\n"},
        {"segment MSB part", good.size() - 8, "Error with MSB SEG CRC!\n"},
    };
    for (const Case& c : cases) {
        llw::Bytes bad = good;
        // The last data byte before the padding lies in the last segment's MSB part.
        size_t at = c.byte;
        if (std::string(c.name) == "segment MSB part") {
            at = bad.size() - 1;
            while (bad[at] == 0)
                --at;
            at -= 2; // before the part's CRC
        }
        bad[at] ^= 0x10;
        Decoder d;
        std::string out;
        llreport::MessageSink before = llreport::SetMessageSink([&](std::string_view t) { out += t; });
        const bool ok = d.Decode(llw::Words(bad), bad.size());
        llreport::SetMessageSink(std::move(before));
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(out, std::string(c.line) + "DecodeFrame for band 0 failed\n") << c.name;
    }
}

TEST(LosslessFrames, WrongSyncFailsSilently) {
    llw::Frame f;
    f.sets.push_back(MakeSet(48000, 24, 0x1, {Sine(32, 1e5, 0.1, 0)}));
    llw::Bytes b = llw::Write(f);
    b[0] ^= 1;
    CDecLossLessEngine e;
    e.Init(false);
    e.SetNumFrmLossLessBytes(int(b.size()));
    testing::internal::CaptureStdout();
    unsigned pos = 0;
    const std::vector<int> w = llw::Words(b);
    EXPECT_FALSE(e.UnpackLLHeader(w.data(), pos, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LosslessFrames, EveryFlippedBitIsReportedOrHarmless) {
    // With CRCs over every section, a flipped bit either fails the frame or lies in the final
    // padding and changes nothing: never wrong samples.
    const size_t n = 32;
    llw::Frame f;
    auto s = MakeSet(48000, 24, 0x6, {Sine(n, 3e5, 0.1, 0), Noise(n, 12, 9)});
    s.band[0].lsbs = {2, 1};
    f.sets = {s};
    f.crcMode = 3;
    const llw::Bytes good = llw::Write(f);
    testing::internal::CaptureStdout();
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        llw::Bytes bad = good;
        bad[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        Decoder d;
        if (!d.Decode(llw::Words(bad), bad.size())) continue;
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(d.Channel(0, c, n), s.pcm[c]) << "bit " << bit << " decoded to wrong samples";
    }
    testing::internal::GetCapturedStdout();
}

TEST(LosslessFrames, DamagedCountsAndTruncationFailWithoutCrash) {
    const size_t n = 64;
    llw::Frame f;
    f.crcMode = 0; // no band CRCs: the counts themselves must be checked
    f.segments = 2;
    f.sets.push_back(MakeSet(48000, 24, 0x6, {Noise(n, 20, 11), Noise(n, 20, 12)}));
    const llw::Bytes good = llw::Write(f);
    testing::internal::CaptureStdout();
    // Every truncation of the frame is refused.
    for (size_t len = 0; len + 4 <= good.size(); len += 4) {
        Decoder d;
        llw::Bytes cut(good.begin(), good.begin() + long(len));
        std::vector<int> w = llw::Words(cut);
        w.push_back(0);
        EXPECT_FALSE(d.Decode(w, len)) << len;
    }
    // Random damage anywhere (CRC-free data) never crashes or hangs.
    std::mt19937 g(99);
    for (int i = 0; i < 2000; ++i) {
        llw::Bytes bad = good;
        for (int k = 0; k < 3; ++k)
            bad[g() % bad.size()] ^= uint8_t(1u << (g() % 8));
        Decoder d;
        d.Decode(llw::Words(bad), bad.size());
    }
    testing::internal::GetCapturedStdout();
}

TEST(LosslessFrames, ChannelCountManagementDecodesUpToEightChannels) {
    // Two 8-channel sets: only the first is decoded (the stores hold 9 channels per band).
    const size_t n = 32;
    llw::Frame f;
    std::vector<std::vector<int32_t>> eight(8, Sine(n, 1e4, 0.1, 0));
    f.sets = {MakeSet(48000, 16, 0xFF, eight), MakeSet(48000, 16, 0xFF00, eight)};
    f.maskBits = 16;
    const llw::Bytes b = llw::Write(f);
    Decoder d;
    testing::internal::CaptureStdout();
    // Channel-count management decodes only the first 8 channels; the first set decodes.
    EXPECT_TRUE(d.Decode(llw::Words(b), b.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.e.m_nNumChSetsDecoded, 1u);
    EXPECT_EQ(d.Channel(0, 7, n), eight[7]);
}

TEST(LosslessFrames, ReflectionIndexMinus128IsRefused) {
    const size_t n = 16;
    llw::Frame f;
    auto s = MakeSet(48000, 24, 0x1, {Sine(n, 1e4, 0.1, 0)});
    s.band[0].adaptIndex = {0};
    f.sets = {s};
    llw::Bytes b = llw::Write(f);
    Decoder ok;
    ASSERT_TRUE(ok.Decode(llw::Words(b), b.size()));
    // Re-write the set header with index code 255 (-128) and a fresh CRC.
    const unsigned common = unsigned(((b[4] & 0x0F) << 4) | (b[5] >> 4)) + 1;
    const unsigned setSize = ((unsigned(b[common]) << 2) | (b[common + 1] >> 6)) + 1;
    // Fields before the index: 10+4+1+5+5+4+2+2+1+1+1+1+8 = 45, decorrelation 1, order 4.
    const unsigned bit = 45 + 1 + 4;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned at = common * 8 + bit + i;
        b[at / 8] |= uint8_t(0x80 >> (at % 8));
    }
    const int crc = crc16(b.data() + common, int(setSize) - 2);
    b[common + setSize - 2] = uint8_t(crc >> 8);
    b[common + setSize - 1] = uint8_t(crc);
    Decoder d;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.Decode(llw::Words(b), b.size()));
    testing::internal::GetCapturedStdout();
}

} // namespace
