// The decoder's LFE channel: factors and filter sets, the chunk's two modes, ADPCM steps worked
// by hand, saturation, and the up-sampling filter against a plain direct-form model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lbr/internal/LbrDecLfe.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

// Looks the index up by rate so the expectations do not depend on the table's order. A rate the
// table lacks gives -1.
int filterIndexOf(uint32_t rate) {
    for (int f = 0; f < kLbrDecLfeFilterRates; ++f)
        if (lbrdec_lfeadpcm_FilterRates[f] == rate) return f;
    return -1;
}

TEST(LbrDecLfe, FactorAndFilterSet) {
    // The rate that counts is codedRate times ratio: 12000 x 8 = 96000 takes the same factor and
    // filter set as 96000 x 1. A product without its own set takes one from above: 10000 goes with
    // 11025, 88200 with 96000, and 100000 with 192000 although 96000 is nearer.
    const struct {
        uint32_t codedRate;
        int ratio;
        int factor;
        uint32_t filterRate;
    } cases[] = {
        {48000, 1, 64, 48000},  {12000, 8, 128, 96000},   {8000, 1, 16, 8000},      {10000, 1, 16, 11025},
        {44100, 1, 64, 44100},  {44100, 2, 128, 96000},   {22050, 1, 32, 22050},    {24000, 4, 128, 96000},
        {96000, 1, 128, 96000}, {100000, 1, 256, 192000}, {192000, 1, 256, 192000}, {16000, 1, 32, 16000},
    };
    for (const auto& c : cases) {
        LbrDecLfe lfe;
        lbrdec_LfeAdpcm_Initialize(lfe, c.codedRate, c.ratio);
        EXPECT_EQ(lfe.factor, c.factor) << c.codedRate << " x" << c.ratio;
        // The gain carries two scales at once: 32767 brings levels to the 16-bit range, and the
        // factor makes up for the level that stuffing factor - 1 zeros takes away. The last test
        // of the file shows that loss.
        EXPECT_EQ(lfe.gain, c.factor * 32767.0f);
        EXPECT_EQ(lfe.filter, filterIndexOf(c.filterRate)) << c.codedRate << " x" << c.ratio;
        EXPECT_EQ(lfe.last, 0.0f);
        EXPECT_EQ(lfe.stepIndex, 0);
    }
}

TEST(LbrDecLfe, SetUpByTheLibrary) {
    Instance d48 = initialized(params(6, 48000, 6 * 32000, kLbrDecOptLfe));
    EXPECT_EQ(d48->lfe.factor, 64);
    // A sub-frame brings four LFE values and each becomes `factor` samples, so 4 x 64 = 256 must
    // equal the sub-frame's length, or the LFE would leave a gap or run over.
    EXPECT_EQ(4 * d48->lfe.factor, d48->subFrameSamples);
    EXPECT_EQ(d48->lfe.filter, filterIndexOf(48000));
    LbrDecParams p = params(3, 12000, 3 * 16000, kLbrDecOptLfe);
    // Output at 96000 from a stream coded at 12000 is a ratio of 8, so factor and filter follow
    // the output rate and the sub-frame grows to 4 x 128 = 512 samples.
    ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, 96000), 0);
    Instance d12 = initialized(p);
    EXPECT_EQ(d12->lfe.factor, 128);
    EXPECT_EQ(4 * d12->lfe.factor, d12->subFrameSamples);
    EXPECT_EQ(d12->lfe.filter, filterIndexOf(96000));
}

// The LFE chunk of a frame built from `fields`, filed by the parse; `bytes` pads it to that size.
struct LfeFrame {
    // Takes the fields by value because zero bytes are appended to them before the pool is made.
    // When it returns, the start value and step index have been read and the instance is ready for
    // lbrdec_LfeAdpcm_DecodeSubFrame.
    LfeFrame(std::vector<std::pair<uint32_t, int>> fields, size_t bytes) {
        int bits = 0;
        for (const auto& f : fields)
            bits += f.second;
        for (; bits < static_cast<int>(bytes) * 8; bits += 8)
            fields.push_back({0, 8});
        pool = fieldPool(fields);
        // Adds 8 or 9 bytes to the payload so that the frame's size comes out even: payloads of 51
        // and 52 bytes both give a frame of 60.
        frame = frameOf(6, static_cast<uint32_t>((bytes + 9) & ~size_t{1}), {{0x0A, pool.get()}});
        // Strict mode is needed for a bad step index to show in `read.error`; the LFE option is
        // needed for the parse to file the chunk.
        d = initialized(params(6, 48000, 6 * 32000, kLbrDecOptLfe | kLbrDecOptStrict));
        setFrame(*d, frame);
        EXPECT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
        EXPECT_NE(d->chunks.lfe, nullptr);
        EXPECT_EQ(d->chunks.lfe->length, bytes);
        const LbrChunk& c = *d->chunks.lfe;
        lbrdec_LfeAdpcm_DecodeFrameInitial(d->lfe, lbr_OpenReader(c.payload, c.length, c.length * 8),
                                           d->read);
    }
    std::unique_ptr<LbrChunkPool> pool;
    // Has to live as long as `d`: the filed chunk's payload lies inside these bytes, and the tests
    // go on reading codes from it after the constructor.
    std::vector<uint8_t> frame;
    Instance d;
};

TEST(LbrDecLfe, ChunkSizeSetsTheMode) {
    {
        // 416 bits are exactly what a full 24-bit chunk needs: 8 + 16 for the start, 8 for the
        // index and 64 codes of 6 bits. The start's low byte comes first, then its upper 16 bits,
        // so 0x56 and 0x1234 make 0x123456.
        LfeFrame f({{0x56, 8}, {0x1234, 16}, {143, 8}}, 52); // 416 bits: 24-bit mode
        EXPECT_TRUE(f.d->lfe.mode24);
        EXPECT_FLOAT_EQ(f.d->lfe.last, static_cast<float>(0x123456 / 8388607.0));
        EXPECT_EQ(f.d->lfe.stepIndex, 143);
        EXPECT_FALSE(f.d->read.error);
    }
    {
        // The start is sign and magnitude, not two's complement: 0x9234 is the sign bit plus
        // 0x1234, which leaves the magnitude 0x123456.
        LfeFrame f({{0x56, 8}, {0x9234, 16}, {7, 8}}, 52); // bit 23 set: negative
        EXPECT_FLOAT_EQ(f.d->lfe.last, static_cast<float>(-0x123456 / 8388607.0));
        EXPECT_EQ(f.d->lfe.stepIndex, 7);
    }
    {
        // One byte less than the case above switches to 16-bit mode, where the start is a single
        // 16-bit field, again sign and magnitude, and the index follows directly.
        LfeFrame f({{0x8000 | 16383, 16}, {100, 8}}, 51); // 408 bits: 16-bit mode
        EXPECT_FALSE(f.d->lfe.mode24);
        EXPECT_FLOAT_EQ(f.d->lfe.last, static_cast<float>(-16383 / 32767.0));
        EXPECT_EQ(f.d->lfe.stepIndex, 100);
        EXPECT_FALSE(f.d->read.error);
    }
    {
        LfeFrame f({{20000, 16}, {101, 8}}, 4); // index beyond 100: 0, flagged in strict mode
        EXPECT_FLOAT_EQ(f.d->lfe.last, static_cast<float>(20000 / 32767.0));
        EXPECT_EQ(f.d->lfe.stepIndex, 0);
        EXPECT_TRUE(f.d->read.error);
    }
}

TEST(LbrDecLfe, SixteenBitStepsWorkedByHand) {
    // Start 0 at index 0; codes 7, 7, 8 (sign, magnitude 0), 2. Index changes: +8, +8, -4, -2.
    LfeFrame f({{0, 16}, {0, 8}, {7, 4}, {7, 4}, {8, 4}, {2, 4}}, 8);
    // One element more than the 256 samples due, all holding a marker value, so that a write past
    // the end or a missing last sample shows.
    std::vector<float> out(256 + 1, 12345.0f);
    float values[4];
    lbrdec_LfeAdpcm_DecodeSubFrame(f.d->lfe, f.d->read, out.data(), values);
    const float* t = lbr_lfeadpcm_StepSizeTable16;
    // A 4-bit code moves the level by (1/8 + 1, 1/2, 1/4 for magnitude bits 2, 1, 0) times the
    // step, so 7 gives 1.875, 2 gives 0.625 and magnitude 0 still gives 0.125. The step is taken
    // before the index moves: the indices used are 0, 8, 16 and 12, and the last change leaves 10.
    const double l1 = 1.875 * t[0];
    const double l2 = l1 + 1.875 * t[8];
    const double l3 = l2 - 0.125 * t[16];
    const double l4 = l3 + 0.625 * t[12];
    // The gain of factor 64. `values` receives the scaled levels, before the up-sampling filter.
    const double g = 64 * 32767.0;
    EXPECT_NEAR(values[0], l1 * g, 1e-5 * g * l1);
    EXPECT_NEAR(values[1], l2 * g, 1e-5 * g * l2);
    EXPECT_NEAR(values[2], l3 * g, 1e-5 * g * l3);
    EXPECT_NEAR(values[3], l4 * g, 1e-5 * g * l4);
    EXPECT_EQ(f.d->lfe.stepIndex, 10);
    EXPECT_EQ(out[256], 12345.0f); // exactly 4 x 64 samples written
    EXPECT_NE(out[255], 12345.0f);
}

TEST(LbrDecLfe, TwentyFourBitStepsWorkedByHand) {
    // Start 0 at index 20; codes 31 (all magnitude bits), 32 | 5 (sign, bits 2 and 0).
    std::vector<std::pair<uint32_t, int>> fields = {{0, 8},  {0, 16}, {20, 8}, {31, 6},
                                                    {37, 6}, {0, 6},  {0, 6}};
    // 60 bytes, because anything under 52 would be taken as 16-bit mode and the 6-bit codes
    // misread.
    LfeFrame f(fields, 60);
    ASSERT_TRUE(f.d->lfe.mode24);
    std::vector<float> out(256);
    float values[4];
    lbrdec_LfeAdpcm_DecodeSubFrame(f.d->lfe, f.d->read, out.data(), values);
    const float* t = lbr_lfeadpcm_StepSizeTable24;
    // The second code uses the step at the index the first one left behind; the change for
    // magnitude 31 comes from the library's own table.
    const int i1 = 20 + lbr_lfeadpcm_StepIndexTable24[31];
    // With 6-bit codes the magnitude bits weigh 1, 1/2, 1/4, 1/8 and 1/16, and 1/32 is added for
    // any code. Code 37 is the sign 32 plus 5, hence 0.25 + 0.0625 + 0.03125 taken off.
    const double l1 = (0.03125 + 1 + 0.5 + 0.25 + 0.125 + 0.0625) * t[20];
    const double l2 = l1 - (0.03125 + 0.25 + 0.0625) * t[i1];
    const double g = 64 * 32767.0;
    EXPECT_NEAR(values[0], l1 * g, 1e-5 * std::fabs(g * l1));
    EXPECT_NEAR(values[1], l2 * g, 1e-5 * std::fabs(g * l2));
}

TEST(LbrDecLfe, RepeatedLargestCodesSaturate) {
    const struct {
        uint32_t code;
        int bits;
        size_t bytes;
        float limit;
    } cases[] = {{7, 4, 51, 1.3f}, {15, 4, 51, -1.3f}, {31, 6, 300, 1.3f}, {63, 6, 300, -1.3f}};
    // The byte sizes pick the mode: 51 stays in 16-bit mode and 300 lies well inside 24-bit mode,
    // which also has the extra low byte in front of the start.
    for (const auto& c : cases) {
        std::vector<std::pair<uint32_t, int>> fields;
        if (c.bits == 6) fields.push_back({0, 8});
        fields.push_back({0, 16});
        fields.push_back({0, 8});
        // 64 codes fill the 16 sub-frames of four decoded below, so no padding is read as a code.
        for (int i = 0; i < 64; ++i)
            fields.push_back({c.code, c.bits});
        LfeFrame f(fields, c.bytes);
        std::vector<float> out(256);
        float values[4];
        for (int s = 0; s < 16; ++s)
            lbrdec_LfeAdpcm_DecodeSubFrame(f.d->lfe, f.d->read, out.data(), values);
        // Compared exactly because the level is clamped to the limit itself. The stored level has
        // to be clamped as well as the output, since the next code builds on it.
        EXPECT_EQ(f.d->lfe.last, c.limit) << c.code;
        EXPECT_EQ(values[3], c.limit * f.d->lfe.gain) << c.code;
    }
}

TEST(LbrDecLfe, AChunkThatRunsOutReadsZeroCodes) {
    // Three bytes hold just the 16-bit start and the index, so all 64 codes lie past the chunk's
    // end.
    LfeFrame f({{0, 16}, {0, 8}}, 3); // no codes at all
    std::vector<float> out(256);
    float values[4];
    for (int s = 0; s < 16; ++s)
        lbrdec_LfeAdpcm_DecodeSubFrame(f.d->lfe, f.d->read, out.data(), values);
    // Code 0 each time: L grows by s / 8 while the index falls to 0 and stays there.
    EXPECT_EQ(f.d->lfe.stepIndex, 0);
    EXPECT_NEAR(f.d->lfe.last, 64 * 0.125 * lbr_lfeadpcm_StepSizeTable16[0], 1e-7);
    EXPECT_EQ(f.d->lfe.cursor.position, 3u); // never beyond the chunk
}

// One section as c0 (1 + c1 z^-1 + z^-2) / (1 + c2 z^-1 + c3 z^-2), direct form I in double.
std::vector<double> plainFilter(const float* c, std::vector<double> x) {
    for (int k = 0; k < 3; ++k) {
        const double c0 = c[4 * k], c1 = c[4 * k + 1], c2 = c[4 * k + 2], c3 = c[4 * k + 3];
        std::vector<double> y(x.size());
        for (size_t n = 0; n < x.size(); ++n) {
            // Samples before the start count as zero, matching a freshly initialized LbrDecLfe.
            const double x1 = n >= 1 ? x[n - 1] : 0, x2 = n >= 2 ? x[n - 2] : 0;
            const double y1 = n >= 1 ? y[n - 1] : 0, y2 = n >= 2 ? y[n - 2] : 0;
            y[n] = c0 * (x[n] + c1 * x1 + x2) - c2 * y1 - c3 * y2;
        }
        // The sections run in cascade: the output of one is the input of the next.
        x = y;
    }
    return x;
}

TEST(LbrDecLfe, InterpolationIsTheThreeSectionLowPass) {
    for (uint32_t rate : {48000u, 96000u, 8000u}) {
        LbrDecLfe lfe;
        lbrdec_LfeAdpcm_Initialize(lfe, rate, 1);
        std::mt19937 random(rate);
        std::uniform_real_distribution<float> value(-30000.0f, 30000.0f);
        std::vector<float> in(16);
        for (float& v : in)
            v = value(random);
        std::vector<float> out(16 * lfe.factor);
        // Four calls of four values, while the model below runs over all 16 at once. The two agree
        // only if the filter's state carries over from call to call.
        for (int block = 0; block < 4; ++block)
            lbrdec_LfeAdpcm_Interpolate(lfe, &in[4 * block], &out[4 * block * lfe.factor], 4);
        std::vector<double> stuffed(out.size(), 0.0);
        // Each value sits at the start of its group of `factor` samples with the zeros after it;
        // any other place would shift the model against the decoder.
        for (size_t i = 0; i < in.size(); ++i)
            stuffed[i * lfe.factor] = in[i];
        const std::vector<double> expected = plainFilter(lbrdec_lfeadpcm_LFE_IIR_Coefs[lfe.filter], stuffed);
        double peak = 0, error = 0;
        for (size_t n = 0; n < out.size(); ++n) {
            peak = std::max(peak, std::fabs(expected[n]));
            error = std::max(error, std::fabs(out[n] - expected[n]));
        }
        // Relative to the peak, because a recursive filter in float drifts from the same one in
        // double.
        EXPECT_LT(error, 1e-3 * peak) << rate;
        const float* c = lbrdec_lfeadpcm_LFE_IIR_Coefs[lfe.filter];
        // With no history the first sample is the input times the three leading coefficients,
        // which shows that the value enters before its zeros and without delay.
        EXPECT_NEAR(out[0], static_cast<double>(in[0]) * c[0] * c[4] * c[8], 1e-3) << rate;
    }
}

TEST(LbrDecLfe, SteadyInputPassesAtAboutUnityGainAfterStuffing) {
    // A held value v, stuffed with M - 1 zeros, settles at v / M through a low-pass of unity gain.
    LbrDecLfe lfe;
    lbrdec_LfeAdpcm_Initialize(lfe, 48000, 1);
    std::vector<float> in(4, 1000.0f), out(4 * 64);
    // 400 calls of 256 samples let the start-up transient die away, so the last block holds the
    // settled output.
    for (int block = 0; block < 400; ++block)
        lbrdec_LfeAdpcm_Interpolate(lfe, in.data(), out.data(), 4);
    // The mean over a whole block evens out the ripple left by the stuffing: 1000 / 64 = 15.625 is
    // expected, within 2 percent.
    double mean = 0;
    for (float v : out)
        mean += v;
    mean /= out.size();
    EXPECT_NEAR(mean, 1000.0 / 64, 0.02 * 1000.0 / 64);
}

} // namespace
