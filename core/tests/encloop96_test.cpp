// The quantisation loop in its X96 form over many frames of two channels' upper bands (32..63 of
// the 64-band layout): sines, noise and a mixture at budgets from generous to tight, then the
// frames whose minimum does not fit and the frame that cannot fit at all. Each frame checks the
// allocation limits, the bits left against a plain count of the X96 ABITS and sample codes, and
// the reconstruction (noise generators and ADPCM history carried over frames) against a plain
// decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncSideBits.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/tests/EncPlainDecoder.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;
using namespace plain;

constexpr int kCh = 2, kBands = 64, kSub = 1, kSsc = 2, kL = 16, kSamples = kSub * kL;
constexpr int kFirst = 32, kTop = 64, kClasses = 3, kWidth = 4, kLargest = 15;

// Plain count of one channel's X96 sample codes: ABITS 1 one 10-bit vector index per 16
// samples; ABITS a >= 2 the core class a - 1: the cheapest book of each class up to kClasses
// (nothing for an empty class), fixed widths above; no ADJ.
int PlainX96SampleBits(const std::vector<int>& abits, const std::vector<int>& index, int c, int vqsub) {
    int vectors = 0;
    std::vector<std::pair<int, const int*>> bands;
    for (int s = 0; s < kSub; ++s)
        for (int k = kFirst; k < vqsub; ++k) {
            const int at = (s * kCh + c) * kBands + k;
            if (abits[at] == 1)
                ++vectors;
            else if (abits[at] >= 2)
                bands.emplace_back(abits[at] - 1, index.data() + at * kL);
        }
    return 10 * vectors + PlainClassBits(bands, kClasses, kL, false);
}

struct Rig96 {
    enctest::CoreStore cs{kSub, kCh, kBands, kSsc};
    enctest::BookStore bs{kSub, kCh, kBands, kSsc};
    std::vector<int> vq = std::vector<int>(kSub * kCh * kBands);
    std::vector<uint32_t> noise = std::vector<uint32_t>(kCh * 64);
    float weights[64];
    const int* minTables[kCh] = {kCoreX96MinAbits[0], kCoreX96MinAbits[0]};
    struc_KTLEncSB_IO io;
    EncBooks sets;
    EncQuantizeFrame q;
    EncQuantizeState state;
    EncAdpcmState adpcm;
    EncSideBitsSettings side;

    Rig96() {
        enctest::InitQuantRecord(io, 512, kSsc);
        io.nCodingMode = 96;
        for (int c = 0; c < kCh; ++c)
            for (int k = 0; k < 64; ++k)
                noise[c * 64 + k] = X96NoiseSeed(k);
        CPrmCh_ShapingWeights(96000, weights);
        bs.ShareWith(cs);
        bs.f.bX96 = true;
        bs.f.nFirstBand = kFirst;
        bs.f.nHuffClasses = kClasses;
        bs.f.nX96LargestAbits = kLargest;
        bs.f.nX96AbitsLinearBits = kWidth;
        bs.a.pMinTable = minTables;
        q.pCore = &cs.f;
        q.pAlloc = &bs.a;
        q.pIO = &io;
        q.pBooks = &sets;
        MakeX96AllocTables(kSsc, kLargest, q.tables);
        q.pVQIndex = vq.data();
        q.pNoiseState = noise.data();
        q.nEntropyLimit = kClasses;
        q.nX96MaxBudget = 100000;
        q.fX96Feedback = 1.5f;
        side.nX96SelCount = 10;
        q.SideBits = [this](int end, int first) { return GuessSideBits(sets, bs.a, side, end, first); };
        state.fAllocFactor = InitialAllocFactor(kClasses);
    }

    // Subbands of one frame: kind 0 sines, 1 noise, 2 a mixture; level scales everything.
    void MakeFrame(int frame, int kind, double level, enctest::Lcg& rng) {
        for (int c = 0; c < kCh; ++c)
            for (int k = kFirst; k < kBands; ++k) {
                const double fall = level * std::pow(0.9, k - kFirst);
                for (int n = 0; n < kSamples; ++n) {
                    const double t = frame * kSamples + n;
                    double x = 0.0;
                    if (kind == 0)
                        x = 8.0e4 * fall * std::sin(0.07 * (k + 1) * t + c);
                    else if (kind == 1)
                        x = 2.0e4 * fall * rng.Next();
                    else
                        x = 5.0e4 * fall * (std::sin(0.029 * t * (1 + k % 4)) + 0.2 * rng.Next());
                    cs.In(c, k, n) = float(x);
                }
            }
    }

    // The analysis of the X96 bands, then the loop within avail bits.
    int Run(int avail) {
        for (int c = 0; c < kCh; ++c) {
            cs.subs[c] = kTop;
            cs.vqsub[c] = kTop;
        }
        std::fill(cs.subPower.begin(), cs.subPower.end(), 0.0f);
        float power = 0.0f;
        for (int c = 0; c < kCh; ++c)
            power += CPrmCh_Sigma(cs.f, kTop, kFirst, c);
        q.fAllPower = power;
        q.fX96Power = power;
        EncAdpcmSettings settings;
        settings.nFirstBand = kFirst;
        settings.nLimit = 3;
        ADPCM(&io, cs.f, adpcm, settings);
        for (int c = 0; c < kCh; ++c) {
            for (int k = kFirst; k < kTop; ++k) {
                EncBandFrame band = BandView(q, c, k);
                CSB_QuantizeScales(&io, band);
            }
            CPrmCh_ShapeSigma(cs.f, weights, kTop, kFirst, c);
        }
        return Quantize(q, state, kCh, 0, avail);
    }

    // Bits left as the plain counts give them: the last side measure minus linear X96 ABITS and
    // the sample codes.
    int PlainLeft() const {
        int bits = 0;
        for (int c = 0; c < kCh; ++c)
            bits += kSub * (cs.vqsub[c] - kFirst) * kWidth +
                    PlainX96SampleBits(bs.abits, bs.index, c, cs.vqsub[c]);
        return state.nSideBits - bits;
    }
};

TEST(EncLoop96, FramesFitTheirBudgetsAndRebuildAsADecoderDoes) {
    Rig96 rig;
    enctest::Lcg rng;
    rng.s = 7u;
    std::vector<int64_t> history(kCh * kBands * 4, 0);
    std::vector<uint32_t> plainNoise(rig.noise);
    const int budgets[4] = {9000, 4000, 2200, 1400};
    int fitted = 0;
    int frames = 0;
    int quietExits = 0;
    for (int frame = 0; frame < 48; ++frame) {
        rig.MakeFrame(frame, (frame / 2) % 3, frame % 5 == 4 ? 1.0e-3 : 1.0, rng);
        const int avail = budgets[frame / 12];
        const int left = rig.Run(avail);
        ++frames;
        const int tolerance = rig.q.fX96Power > 1000.0f ? 30 : 1000;
        EXPECT_EQ(left, rig.PlainLeft()) << frame;
        if (left >= 0 && left <= tolerance)
            ++fitted;
        else if (left > tolerance && rig.q.fAllPower > 10000.0f) // the up-walk takes on at
            EXPECT_GE(left, int(0.1f * float(rig.state.nWaterFillTarget))) << frame; // most 0.1
        else if (left > tolerance)
            ++quietExits; // no up-walk at a power of 10000 or less
        else
            ADD_FAILURE() << "frame " << frame << " of " << avail << " bits left " << left;
        EXPECT_GE(rig.state.nX96BudgetRaise, 0);
        for (int c = 0; c < kCh; ++c) {
            EXPECT_EQ(rig.cs.vqsub[c], kTop) << frame;
            for (int k = kFirst; k < kTop; ++k) {
                const int at = c * kBands + k;
                const int a = rig.bs.abits[at];
                EXPECT_LE(a, kLargest) << frame;
                EXPECT_TRUE(a == 0 || a >= kCoreX96MinAbits[0][k]) << frame << " " << k;
            }
        }
        // Reconstruction of every X96 band against the plain decoder.
        for (int c = 0; c < kCh; ++c)
            for (int k = kFirst; k < kTop; ++k) {
                const int at = c * kBands + k;
                std::vector<int> a{rig.bs.abits[at]}, pm{rig.cs.pmode[at]}, pv{rig.cs.pvq[at]},
                    tm{rig.cs.tmode[at]};
                std::vector<float> sc{rig.cs.scales[2 * at], rig.cs.scales[2 * at + 1]};
                std::vector<int> idx(rig.bs.index.begin() + at * kL, rig.bs.index.begin() + (at + 1) * kL);
                const std::vector<int64_t> want =
                    PlainDecodeBand(a, pm, pv, tm, sc, idx, history.data() + at * 4, kL,
                                    &plainNoise[std::size_t(c * 64 + k)]);
                for (int n = 0; n < kSamples; ++n)
                    ASSERT_EQ(rig.cs.Rec(c, k, n), want[n]) << frame << " ch " << c << " " << k;
            }
        EXPECT_EQ(rig.noise, plainNoise) << frame;
        UpdateADPCMHistory(rig.cs.f, 0, kCh, kFirst);
    }
    EXPECT_GT(fitted, frames / 2);
    EXPECT_LT(quietExits, frames / 4);
}

TEST(EncLoop96, ShortFramesDropBandsAndAskForBudget) {
    // A minimum that does not fit: the top bands go (never below 32) and the smoothed X96
    // budget is asked to grow by the bits missing times the feedback factor 1 (1.5 truncated);
    // with the X96 maximum above the frame's bits, nothing left to lower drops bands from 32
    // on, then the top bands, until the frame fits.
    struct Case {
        int avail;
    } cases[] = {{700}, {500}, {400}};
    for (const Case& cs : cases) {
        Rig96 rig;
        enctest::Lcg rng;
        rig.MakeFrame(0, 2, 1.0, rng);
        const int left = rig.Run(cs.avail);
        EXPECT_GE(left, 0) << cs.avail;
        EXPECT_EQ(left, rig.PlainLeft()) << cs.avail;
        EXPECT_GT(rig.state.nX96BudgetRaise, 0) << cs.avail;
        for (int c = 0; c < kCh; ++c)
            for (int k = kFirst; k < rig.cs.vqsub[c]; ++k)
                EXPECT_LE(rig.bs.abits[c * kBands + k], kLargest);
    }
    // At the X96 maximum the frame keeps what it has and reports the overdraft.
    Rig96 atMax;
    enctest::Lcg rng;
    atMax.MakeFrame(0, 2, 1.0, rng);
    atMax.q.nX96MaxBudget = 400;
    const int over = atMax.Run(400);
    EXPECT_EQ(over, atMax.PlainLeft());
    EXPECT_EQ(atMax.cs.vqsub[0], kTop);
    EXPECT_EQ(atMax.cs.vqsub[1], kTop);
}

TEST(EncLoop96, AFrameThatCannotFitFails) {
    Rig96 rig;
    enctest::Lcg rng;
    rig.MakeFrame(0, 1, 1.0, rng);
    std::string text;
    try {
        const int left = rig.Run(60);
        ADD_FAILURE() << "returned " << left << " " << rig.cs.vqsub[0] << " " << rig.state.nSideBits;
    } catch (const EncQuantizeError& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "CEncoder::Encode96III(): Not enough bits to encode 96kHz extension.");
    // Every channel lost its X96 bands down to 32.
    EXPECT_EQ(rig.cs.vqsub[0], 32);
    EXPECT_EQ(rig.cs.vqsub[1], 32);
}

} // namespace
