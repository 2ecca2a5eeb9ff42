// The core encoder's subband quantisers: index ranges, the fixed-point rebuild against worked
// values, limiting, scale-factor quantisation, and the reconstruction of whole bands over many
// frames (prediction, transients, bands without bits, history carried from frame to frame)
// against a plain dequantiser written here from a decoder's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/internal/EncSubbandQuant.h"
#include "core/tests/EncPlainDecoder.h"
#include "core/tests/EncTestFrames.h"
#include "core/internal/VQ.h"

namespace {

using namespace coreenc;

using namespace plain;

class EncQuant : public ::testing::Test {
  protected:
    void SetUp() override { enctest::InitQuantRecord(io, 512, 2); }
    struc_KTLEncSB_IO io;
};

TEST_F(EncQuant, RecordHoldsTheFrameGeometryAndTables) {
    EXPECT_EQ(io.nSamplesPerFrame, 16);
    EXPECT_FLOAT_EQ(io.fCorePredGainThreshold, std::pow(2.0f, 24.0f / 16.0f));
    EXPECT_EQ(io.nLargestIndex[9], 64);
    EXPECT_EQ(io.pScaleTable->nSize, 63); // 6-bit table unless 7-bit is asked for
    EXPECT_EQ(io.pStepTable->LookUp(2), 4194304);
    EXPECT_EQ(io.pLPC_VQB->nDim, 4);
    EXPECT_EQ(CSB_CheckError(&io), 0);
}

TEST_F(EncQuant, IndexRanges) {
    struct Case {
        int abits, classes, lo, hi;
    } cases[] = {
        {11, 10, -128, 127},                   // beyond the Huffman classes: power-of-two range
        {8, 7, -16, 15},                       // classes taken as 7 at the least
        {8, 0, -16, 15},     {8, 10, -16, 16}, // a Huffman class: symmetric largest index
        {1, 0, -1, 1},                         // block-coded classes keep their levels
        {7, 0, -12, 12},     {26, 10, -4194304, 4194303},
    };
    for (const Case& c : cases) {
        int lo = 0;
        int hi = 0;
        CSB_IndexRange(&io, c.abits, c.classes, lo, hi);
        EXPECT_EQ(lo, c.lo) << c.abits << " " << c.classes;
        EXPECT_EQ(hi, c.hi) << c.abits << " " << c.classes;
    }
}

TEST_F(EncQuant, RebuildMatchesWorkedValues) {
    // scale 1000, step 2^20: P = 1000 x 2^20 (30 bits), M = P >> 7 = 8192000, shift 15.
    EXPECT_EQ(CSB_Rebuild(3, 1000, 1 << 20), 750);
    EXPECT_EQ(CSB_Rebuild(-3, 1000, 1 << 20), -750);
    // scale 2^22, step 2^22: P = 2^44, M = 2^22, shift 0: x x 2^22, limited to 24 bits.
    EXPECT_EQ(CSB_Rebuild(1, 1 << 22, 1 << 22), 4194304);
    EXPECT_EQ(CSB_Rebuild(2, 1 << 22, 1 << 22), 8388607);
    EXPECT_EQ(CSB_Rebuild(-3, 1 << 22, 1 << 22), -8388608);
    // Small product (at most 23 bits): shift 22 and the rounding half: 7 x 3 x 2^21 / 2^22.
    EXPECT_EQ(CSB_Rebuild(7, 3, 1 << 21), (7 * 3 * (1 << 21) + (1 << 21)) >> 22);
    // Against the plain dequantiser over the whole table range of scales and steps.
    for (int abits = 1; abits <= 26; ++abits)
        for (int si = 0; si < 63; si += 5)
            for (int x : {-5, -1, 0, 1, 2, 7}) {
                const int scale = kCoreDecScaleFactor6Bit[si];
                const int64_t p = int64_t(scale) * Step(abits);
                if (p >= (int64_t(1) << 45)) continue; // a shift below 0, which a decoder does not settle
                EXPECT_EQ(CSB_Rebuild(x, scale, int32_t(Step(abits))), PlainDequant(x, scale, Step(abits)))
                    << abits << " " << scale << " " << x;
            }
}

TEST_F(EncQuant, LimitsAndFlagsFullScaleUnderALargeStep) {
    // scale 8317638 at ABITS 26 (step 21): delta = 41.6...; 8388607 lies above 8388607 - delta/2.
    const float scale = 8317638.0f;
    const double delta = 8317638.0 * 21.0 / 4194304.0;
    io.bSaturated = 0;
    const int index = CSB_QuantizeValue(&io, 8388607.0f, scale, 21, -4194304, 4194303);
    EXPECT_EQ(io.bSaturated, 1);
    EXPECT_EQ(index, int(std::floor((8388607.0 - delta / 2.0) / delta + 0.5)));
    EXPECT_LE(index * delta, 8388607.0);
    io.bSaturated = 0;
    CSB_QuantizeValue(&io, -8388608.0f, scale, 21, -4194304, 4194303);
    EXPECT_EQ(io.bSaturated, 1);
    // Inside the limits nothing is flagged; the index rounds to nearest and stops at its range.
    io.bSaturated = 0;
    EXPECT_EQ(CSB_QuantizeValue(&io, 2.4f * 1000.0f, 1000.0f, 4194304, -2, 2), 2);
    EXPECT_EQ(CSB_QuantizeValue(&io, 2.6f * 1000.0f, 1000.0f, 4194304, -2, 2), 2);
    EXPECT_EQ(CSB_QuantizeValue(&io, -1.4f * 1000.0f, 1000.0f, 4194304, -2, 2), -1);
    EXPECT_EQ(CSB_QuantizeValue(&io, 9000.0f, 1000.0f, 4194304, -2, 2), 2);
    EXPECT_EQ(io.bSaturated, 0);
}

TEST_F(EncQuant, ScalesAreQuantisedToTheTableWithSlotOneOnlyAfterATransient) {
    const int subframes = 3;
    int tmode[subframes] = {0, 2, 0};
    float scales[2 * subframes] = {1000.0f, 5.0f, 20.0f, 9000.0f, 0.0f, 77.0f};
    int index[2 * subframes] = {-1, -1, -1, -1, -1, -1};
    EncBandFrame band;
    band.nSubframes = subframes;
    band.nSubsubframes = 2;
    band.pTMode = tmode;
    band.pScales = scales;
    band.pScaleIndex = index;
    EXPECT_EQ(CSB_QuantizeScales(&io, band), 3);
    // Plain nearest entry of the 6-bit table (lower on a tie).
    auto nearest = [](double x) {
        int best = 0;
        for (int i = 1; i < 63; ++i)
            if (std::fabs(kCoreDecScaleFactor6Bit[i] - x) < std::fabs(kCoreDecScaleFactor6Bit[best] - x))
                best = i;
        return best;
    };
    EXPECT_EQ(index[0], nearest(1000.0));
    EXPECT_EQ(index[1], -1); // no transient: slot 1 untouched
    EXPECT_EQ(index[2], nearest(20.0));
    EXPECT_EQ(index[3], nearest(9000.0));
    EXPECT_EQ(index[4], 0);
    EXPECT_EQ(index[5], -1);
    EXPECT_EQ(scales[0], float(kCoreDecScaleFactor6Bit[index[0]]));
    EXPECT_EQ(scales[1], 5.0f);
    EXPECT_EQ(scales[3], float(kCoreDecScaleFactor6Bit[index[3]]));
}

// A band of nSSC 2 over the given arrays.
EncBandFrame BandOf(int subframes, std::vector<int>& abits, std::vector<int>& pmode, std::vector<int>& pvq,
                    std::vector<int>& tmode, std::vector<float>& scales, std::vector<int>& scaleIndex,
                    const std::vector<float>& in, std::vector<int>& recon, std::vector<int>& indices,
                    int* history) {
    EncBandFrame band;
    band.nSubframes = subframes;
    band.nSubsubframes = 2;
    band.pAbits = abits.data();
    band.pPMode = pmode.data();
    band.pPVQ = pvq.data();
    band.pTMode = tmode.data();
    band.pScales = scales.data();
    band.pScaleIndex = scaleIndex.data();
    band.pIn = in.data();
    band.pRecon = recon.data();
    band.pIndex = indices.data();
    band.pHistory = history;
    return band;
}

TEST_F(EncQuant, BandsOverManyFramesRebuildAsADecoderDoes) {
    const int subframes = 2;
    const int len = 16; // nSSC 2
    enctest::Lcg rng;
    int bandHistory[4] = {0, 0, 0, 0};
    int64_t plainHistory[4] = {0, 0, 0, 0};
    int predictedSubframes = 0;
    int zeroSubframes = 0;
    double phase = 0.0;
    for (int frame = 0; frame < 300; ++frame) {
        std::vector<int> abits(subframes), pmode(subframes), pvq(subframes), tmode(subframes);
        std::vector<float> scales(2 * subframes);
        std::vector<int> scaleIndex(2 * subframes);
        std::vector<float> in(subframes * len);
        // Sines of changing level (a prediction-friendly low band) with noise and occasional
        // clicks, quantised with every ABITS, predicted or not, with and without transients.
        const double level = std::pow(10.0, 2.0 + 4.5 * (0.5 + 0.5 * rng.Next()));
        for (int n = 0; n < subframes * len; ++n) {
            phase += 0.21;
            in[n] = float(level * std::sin(phase) + 0.05 * level * rng.Next());
        }
        if (frame % 7 == 3) in[len + 9] = float(8388607.0 * (frame % 2 ? 1 : -1));
        for (int s = 0; s < subframes; ++s) {
            abits[s] = (frame * 3 + s * 5) % 25;
            pmode[s] = (frame + s) % 3 == 0 ? 1 : 0;
            pvq[s] = (frame * 131 + s * 17) % 4096;
            tmode[s] = pmode[s] == 1 ? 0 : (frame + s) % 2;
            double e0 = 0.0;
            double e1 = 0.0;
            for (int n = 0; n < len; ++n)
                (tmode[s] != 0 && n >= 8 * tmode[s] ? e1 : e0) += double(in[s * len + n]) * in[s * len + n];
            scales[2 * s] = float(std::sqrt(e0 / len) + 1.0);
            scales[2 * s + 1] = float(std::sqrt(e1 / len) + 1.0);
            predictedSubframes += abits[s] > 0 && pmode[s] == 1;
            zeroSubframes += abits[s] == 0;
        }
        std::vector<int> recon(4 + subframes * len, -7), indices(subframes * len, -7);
        EncBandFrame band =
            BandOf(subframes, abits, pmode, pvq, tmode, scales, scaleIndex, in, recon, indices, bandHistory);
        CSB_QuantizeScales(&io, band);
        CSB_Quantize(&io, band, 10);
        const std::vector<int64_t> plain =
            PlainDecodeBand(abits, pmode, pvq, tmode, scales, indices, plainHistory, len);
        for (int n = 0; n < subframes * len; ++n)
            ASSERT_EQ(recon[4 + n], plain[n]) << "frame " << frame << " sample " << n;
        for (int s = 0; s < subframes; ++s) {
            int lo = 0;
            int hi = 0;
            if (abits[s] == 0) {
                for (int n = 0; n < len; ++n) {
                    EXPECT_EQ(indices[s * len + n], 0);
                    EXPECT_EQ(recon[4 + s * len + n], 0);
                }
                continue;
            }
            CSB_IndexRange(&io, abits[s], 10, lo, hi);
            for (int n = 0; n < len; ++n) {
                EXPECT_GE(indices[s * len + n], lo);
                EXPECT_LE(indices[s * len + n], hi);
            }
            // A fine quantiser without prediction follows its input within a step.
            if (abits[s] >= 20 && pmode[s] == 0 && !(frame % 7 == 3 && s == 1)) {
                for (int n = 0; n < len; ++n) {
                    const double sc = scales[2 * s + (tmode[s] && n >= 8 * tmode[s] ? 1 : 0)];
                    EXPECT_NEAR(recon[4 + s * len + n], in[s * len + n],
                                sc * double(Step(abits[s])) / 4194304.0 + 1.0);
                }
            }
        }
        // The history the next frame starts from: the last four rebuilt samples.
        for (int k = 0; k < 4; ++k)
            bandHistory[k] = recon[subframes * len + k];
    }
    EXPECT_GT(predictedSubframes, 50);
    EXPECT_GT(zeroSubframes, 10);
}

TEST_F(EncQuant, X96BandsOverManyFramesRebuildAsADecoderDoes) {
    // X96: ABITS 0 noise (silence below scale 2), 1 vectors, 2.. quantiser ABITS - 1, with
    // prediction on some; the generator runs on over the frames as a decoder's does.
    io.nCodingMode = 96;
    const int subframes = 2;
    const int len = 16;
    enctest::Lcg rng;
    int bandHistory[4] = {0, 0, 0, 0};
    int64_t plainHistory[4] = {0, 0, 0, 0};
    uint32_t noise = X96NoiseSeed(40);
    uint32_t plainNoise = X96NoiseSeed(40);
    int seen[3] = {0, 0, 0}; // noise, vectors, quantised
    for (int frame = 0; frame < 200; ++frame) {
        std::vector<int> abits(subframes), pmode(subframes), pvq(subframes), tmode(subframes, 0);
        std::vector<float> scales(2 * subframes);
        std::vector<int> scaleIndex(2 * subframes);
        std::vector<float> in(subframes * len);
        const double level = std::pow(10.0, 0.5 + 5.0 * (0.5 + 0.5 * rng.Next()));
        for (int n = 0; n < subframes * len; ++n)
            in[n] = float(level * std::sin(0.4 * (frame * 32 + n)) + 0.1 * level * rng.Next());
        for (int s = 0; s < subframes; ++s) {
            abits[s] = (frame * 5 + s * 3) % 17;
            pmode[s] = abits[s] >= 2 && (frame + s) % 2 == 0 ? 1 : 0;
            pvq[s] = (frame * 97 + s) % 4096;
            double e = 0.0;
            for (int n = 0; n < len; ++n)
                e += double(in[s * len + n]) * in[s * len + n];
            scales[2 * s] = frame % 9 == 0 ? 1.0f : float(std::sqrt(e / len));
            seen[abits[s] == 0 ? 0 : (abits[s] == 1 ? 1 : 2)]++;
        }
        std::vector<int> recon(4 + subframes * len, -7), indices(subframes * len, -7);
        EncBandFrame band =
            BandOf(subframes, abits, pmode, pvq, tmode, scales, scaleIndex, in, recon, indices, bandHistory);
        band.pNoiseState = &noise;
        CSB_QuantizeScales(&io, band);
        CSB_Quantize(&io, band, 10);
        const std::vector<int64_t> plain =
            PlainDecodeBand(abits, pmode, pvq, tmode, scales, indices, plainHistory, len, &plainNoise);
        for (int n = 0; n < subframes * len; ++n)
            ASSERT_EQ(recon[4 + n], plain[n]) << "frame " << frame << " sample " << n;
        for (int k = 0; k < 4; ++k)
            bandHistory[k] = recon[subframes * len + k];
    }
    EXPECT_EQ(noise, plainNoise);
    EXPECT_GT(seen[0], 10);
    EXPECT_GT(seen[1], 10);
    EXPECT_NE(noise, X96NoiseSeed(40));
}

TEST_F(EncQuant, HighFrequencyVectorsRebuildAsADecoderDoes) {
    const int len = 16;
    const int subframes = 2;
    enctest::Lcg rng;
    std::vector<float> in(subframes * len);
    for (float& x : in)
        x = float(3000.0 * rng.Next());
    float scales[4] = {1200.0f, 0.0f, 1800.0f, 0.0f};
    int scaleIndex[4] = {};
    int vqIndex[2] = {-1, -1};
    std::vector<int> recon(4 + subframes * len, 0);
    EncBandFrame band;
    band.nSubframes = subframes;
    band.nSubsubframes = 2;
    band.pScales = scales;
    band.pScaleIndex = scaleIndex;
    band.pIn = in.data();
    band.pRecon = recon.data();
    band.pVQIndex = vqIndex;
    CSB_QuantizeScales(&io, band);
    CSB_VQ(&io, band);
    for (int s = 0; s < subframes; ++s) {
        ASSERT_GE(vqIndex[s], 0);
        ASSERT_LT(vqIndex[s], 1024);
        const int64_t sc = int64_t(scales[2 * s]);
        for (int n = 0; n < len; ++n) {
            const int v = UnpackSignedByte(kHIF_IBCodebook, 32 * vqIndex[s] + n);
            EXPECT_EQ(recon[4 + s * len + n], Clip24((v * sc + 8) >> 4)) << s << " " << n;
        }
    }
}

} // namespace
