// The encoder's LFE coder: the coefficient sets against the response they were designed to, the
// set-up table, and the chunk payload read back by a decoder written here from the field list.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LBRENC_LfeAdpcm.h"
#include "lbr/internal/LBRENC_LfeTables.h"
#include "lbr/internal/LbrBitStream.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/GeneratorCheck.h"

namespace {

// Pairs a design rate in Hz with its coefficient set. A set is 21 floats: set[0] is the overall
// gain, then five filter sections of four values each, numerator z^-1 and z^-2 terms first,
// denominator z^-1 and z^-2 terms after. The pointer carries no length, so readers here rely on
// that fixed layout.
struct RateSet {
    int32_t rate;
    const float* set;
};

const RateSet kSets[] = {
    {8000, lbrenc_lfeadpcm_LFE_IIR_Coefs_8000},     {11025, lbrenc_lfeadpcm_LFE_IIR_Coefs_11025},
    {12000, lbrenc_lfeadpcm_LFE_IIR_Coefs_12000},   {16000, lbrenc_lfeadpcm_LFE_IIR_Coefs_16000},
    {22050, lbrenc_lfeadpcm_LFE_IIR_Coefs_22050},   {24000, lbrenc_lfeadpcm_LFE_IIR_Coefs_24000},
    {32000, lbrenc_lfeadpcm_LFE_IIR_Coefs_32000},   {44100, lbrenc_lfeadpcm_LFE_IIR_Coefs_44100},
    {48000, lbrenc_lfeadpcm_LFE_IIR_Coefs_48000},   {96000, lbrenc_lfeadpcm_LFE_IIR_Coefs_96000},
    {192000, lbrenc_lfeadpcm_LFE_IIR_Coefs_192000},
};

// |H| in dB at f Hz of a coefficient set at its rate, in double precision.
double responseDb(const float* set, double rate, double f) {
    // z^-1 on the unit circle at f: an angle of -2*pi*f/rate. The response is the gain times the
    // product of the five section quotients evaluated at this point. At f = 0 it is 1, so each
    // quotient reduces to its sums of coefficients.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    std::complex<double> h = set[0];
    for (int s = 0; s < 5; ++s) {
        // Section s starts at index 1 + 4s, so s = 2 uses set[9] to set[12]. The leading 1 of
        // numerator and denominator is implied and not stored.
        const float* c = set + 1 + 4 * s;
        h *= (1.0 + static_cast<double>(c[0]) * z1 + static_cast<double>(c[1]) * z1 * z1) /
             (1.0 + static_cast<double>(c[2]) * z1 + static_cast<double>(c[3]) * z1 * z1);
    }
    return 20.0 * std::log10(std::abs(h));
}

TEST(LbrEncLfeTables, GeneratorReproducesTheCommittedTables) {
    expectGeneratorReproduces("lbr/tables/make_lfe_tables.py", "lbr/LBRENC_LfeTables.cpp");
}

// Pins one set to literal values. The generator test compares script and table with each other, so
// a change made to both would pass there but fail here.
TEST(LbrEncLfeTables, TheFortyEightKilohertzSetIsTheListedRow) {
    const float row[21] = {
        7.82658935e-06f, -1.98405099f, 1, -1.98612595f, 0.986184657f, -1.99798477f, 1, -1.98871934f,
        0.98883152f,     -1.99908972f, 1, -1.99233806f, 0.992520869f, -1.99937451f, 1, -1.99567807f,
        0.995916903f,    -1.99946392f, 1, -1.99845505f, 0.998722851f};
    // Exact comparison is right here: the table holds floats, and the literals above are floats
    // too, so no tolerance is needed to absorb conversion.
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(lbrenc_lfeadpcm_LFE_IIR_Coefs_48000[i], row[i]) << i;
}

TEST(LbrEncLfeTables, EverySetMeetsTheLowPassResponse) {
    for (const RateSet& s : kSets) {
        SCOPED_TRACE(s.rate);
        // Index 2 + 4k is the numerator's z^-2 term. With it at exactly 1, a complex pair of zeros
        // lies on the unit circle, which gives the section a true null at one frequency.
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(s.set[2 + 4 * k], 1.0f);
        // Steps of 0.5 are exact in binary, so the sweep really ends on 122.0 Hz and checks 245
        // points with no drift.
        for (double f = 0.0; f <= 122.0; f += 0.5) {
            EXPECT_GT(responseDb(s.set, s.rate, f), -0.3) << f;
            EXPECT_LT(responseDb(s.set, s.rate, f), 0.3) << f; // 192 kHz: a rounding bump of +0.2 dB
        }
        // The edge of the band: at 126 Hz the response must lie between -4 and -2.5 dB, and by 150
        // Hz it must be below -40 dB. Bounding 126 Hz from both sides catches a cutoff that has
        // moved either way.
        EXPECT_LT(responseDb(s.set, s.rate, 126.0), -2.5);
        EXPECT_GT(responseDb(s.set, s.rate, 126.0), -4.0);
        EXPECT_LT(responseDb(s.set, s.rate, 150.0), -40.0);
        // The step is a ratio of 0.2 %, so the number of points grows with the logarithm of the
        // rate: about 1600 at 8 kHz and 3200 at 192 kHz. The strict bound keeps the sweep below
        // half the rate.
        for (double f = 170.0; f < s.rate / 2.0; f *= 1.002)
            EXPECT_LT(responseDb(s.set, s.rate, f), -82.0) << f;
    }
}

// The rates sit on and beside the switching points. The set chosen is the one with the lowest
// design rate not below the input rate, so 8001 takes the 11025 set. Decimation switches at its
// own limits: 13999 and 14000 share the 16000 set but use 16 and 32, and the delay drops from 213
// to 197 accordingly.
TEST(LbrEncLfeAdpcm, SetUpByRate) {
    struct Case {
        int32_t rate;
        int32_t decimation;
        const float* set;
        int32_t delay; // the set's filter delay (the round trip's for 24, 44.1, 48, 96 kHz) - (D - 1)
    } cases[] = {
        {8000, 16, lbrenc_lfeadpcm_LFE_IIR_Coefs_8000, 113 - 15},
        {8001, 16, lbrenc_lfeadpcm_LFE_IIR_Coefs_11025, 156 - 15},
        {12000, 16, lbrenc_lfeadpcm_LFE_IIR_Coefs_12000, 170 - 15},
        {13999, 16, lbrenc_lfeadpcm_LFE_IIR_Coefs_16000, 228 - 15},
        {14000, 32, lbrenc_lfeadpcm_LFE_IIR_Coefs_16000, 228 - 31},
        {22050, 32, lbrenc_lfeadpcm_LFE_IIR_Coefs_22050, 314 - 31},
        {24000, 32, lbrenc_lfeadpcm_LFE_IIR_Coefs_24000, 343 - 31},
        {27999, 32, lbrenc_lfeadpcm_LFE_IIR_Coefs_32000, 456 - 31},
        {44100, 64, lbrenc_lfeadpcm_LFE_IIR_Coefs_44100, 629 - 63},
        {48000, 64, lbrenc_lfeadpcm_LFE_IIR_Coefs_48000, 686 - 63},
        {49999, 64, lbrenc_lfeadpcm_LFE_IIR_Coefs_96000, 1372 - 63},
        {50000, 128, lbrenc_lfeadpcm_LFE_IIR_Coefs_96000, 1372 - 127},
        {96001, 128, lbrenc_lfeadpcm_LFE_IIR_Coefs_192000, 2736 - 127},
        {192000, 256, lbrenc_lfeadpcm_LFE_IIR_Coefs_192000, 2736 - 255},
    };
    for (const Case& c : cases) {
        // The state is dirtied before the call, so the zero checks below prove that Initialize
        // clears prediction, step index and filter memory rather than relying on a fresh object.
        LbrEncLfeState state;
        state.prediction = 0.5f;
        state.stepIndex = 9;
        state.filterState[3] = 1.0f;
        ASSERT_EQ(lbrenc_LfeAdpcm_Initialize(state, c.rate, false), 0);
        EXPECT_EQ(state.decimation, c.decimation) << c.rate;
        EXPECT_EQ(state.coefficients, c.set) << c.rate;
        EXPECT_EQ(state.gain, c.set[0]);
        EXPECT_EQ(state.delay, c.delay) << c.rate;
        EXPECT_EQ(state.sections, 5);
        EXPECT_EQ(state.prediction, 0.0f);
        EXPECT_EQ(state.stepIndex, 0);
        EXPECT_EQ(state.filterState[3], 0.0f);
    }
}

// A decoder written from the payload's field list and the update rules.
struct TestDecoder {
    // Selects the wide format: a 24-bit prediction and 5 magnitude bits per code, against 16 and
    // 3. It has no default, so the decoder is built as TestDecoder{mode24}.
    bool mode24;
    // Running state while a frame is decoded. Both values are overwritten from the header at the
    // start of frame(), so an error in one frame cannot carry into the next.
    float prediction = 0.0f;
    int stepIndex = 0;
    float headerPrediction = 0.0f; // the state the last header carried
    int headerStep = 0;

    // Reads one frame's payload of `codes` codes; returns the reconstructed values.
    std::vector<float> frame(const std::vector<uint8_t>& bytes, int codes) {
        LbrBitCursor cursor = lbr_OpenReader(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                             static_cast<int32_t>(8 * bytes.size()));
        uint32_t m;
        double scale;
        uint32_t signBit;
        if (mode24) {
            // The low byte comes first, then the upper 16 bits: reads of 0x56 and 0x1234 give
            // 0x123456. The two reads stay in separate statements because each one advances the
            // cursor.
            m = lbr_GetBitStreamValue(cursor, 8);
            m |= lbr_GetBitStreamValue(cursor, 16) << 8;
            scale = 8388607.0;
            signBit = 0x800000u;
        } else {
            m = lbr_GetBitStreamValue(cursor, 16);
            scale = 32767.0;
            signBit = 0x8000u;
        }
        // The prediction is sign and magnitude, not two's complement. In 16-bit mode 0xFFFF is
        // magnitude 32767 with the sign set, which gives exactly -1.0, and 0x4000 gives about
        // 0.50002.
        prediction = static_cast<float>((m & (signBit - 1)) / scale * ((m & signBit) != 0 ? -1.0 : 1.0));
        stepIndex = static_cast<int>(lbr_GetBitStreamValue(cursor, 8));
        headerPrediction = prediction;
        headerStep = stepIndex;
        std::vector<float> out;
        const int magnitudeBits = mode24 ? 5 : 3;
        for (int i = 0; i < codes; ++i) {
            // One sign bit above the magnitude bits, so a code takes 4 bits in 16-bit mode and 6
            // in 24-bit mode.
            const uint32_t code = lbr_GetBitStreamValue(cursor, magnitudeBits + 1);
            // The step is looked up before the index is updated: a code is scaled by the index its
            // predecessors left, and its own magnitude affects the next code.
            const float step =
                mode24 ? lbr_lfeadpcm_StepSizeTable24[stepIndex] : lbr_lfeadpcm_StepSizeTable16[stepIndex];
            // a = S / 2^bits plus S / 2^(bits - 1 - b) for every magnitude bit b set.
            float a = step / static_cast<float>(1 << magnitudeBits);
            // The top magnitude bit is worth a full S and each lower bit half the one above. With
            // 3 bits, magnitude 5 (binary 101) gives S/8 + S + S/4 = 1.375 S; magnitude 0 still
            // moves the prediction by S/8.
            for (int b = magnitudeBits - 1; b >= 0; --b)
                if ((code >> b) & 1u) a += step / static_cast<float>(1 << (magnitudeBits - 1 - b));
            if ((code >> magnitudeBits) & 1u)
                prediction = std::max(prediction - a, -1.0f);
            else
                prediction = std::min(prediction + a, 1.0f);
            // The sign is masked off, so the index moves by the same amount for a rise and for a
            // fall of equal size.
            const uint32_t magnitude = code & ((1u << magnitudeBits) - 1);
            stepIndex +=
                mode24 ? lbr_lfeadpcm_StepIndexTable24[magnitude] : lbr_lfeadpcm_StepIndexTable16[magnitude];
            // Clamping after each code keeps the next table lookup in range: 0 to 100 in 16-bit
            // mode, 0 to 143 in 24-bit mode. The encoder has to apply the same limits or the two
            // indices part.
            stepIndex = std::min(std::max(stepIndex, 0), mode24 ? 143 : 100);
            out.push_back(prediction);
        }
        return out;
    }
};

// Writes the pool's chunks to bytes as a stream would hold them. The bit count is rounded up, so
// 280 bits give 35 bytes. The buffer has four bytes more while writing, and the last resize trims
// them so that callers can check the exact payload size.
std::vector<uint8_t> payload(const LbrChunkPool& pool) {
    std::vector<uint8_t> bytes(static_cast<size_t>((pool.bits + 7) / 8) + 4, 0);
    LbrBitCursor writer = lbr_OpenWriter(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(lbrenc_PoolToStream(nullptr, pool, 0, pool.count, writer), 0);
    // The flush must come before the bytes are used, so that bits still held by the writer reach
    // the buffer.
    lbr_FlushBitStream(writer);
    bytes.resize(static_cast<size_t>((pool.bits + 7) / 8));
    return bytes;
}

// Frame length and rate of every frame-length class (D = 16 << class).
const struct {
    // In each row frame / D is 64, for example 1024 / 16 and 16384 / 256, which is why one code
    // count fits all classes.
    int32_t rate, frame;
} kClasses[] = {{12000, 1024}, {24000, 2048}, {48000, 4096}, {96000, 8192}, {192000, 16384}};

TEST(LbrEncLfeAdpcm, SixtyFourCodesAtEveryClass) {
    for (bool mode24 : {false, true}) {
        for (const auto& c : kClasses) {
            LbrEncLfeState state;
            lbrenc_LfeAdpcm_Initialize(state, c.rate, mode24);
            auto pool = std::make_unique<LbrChunkPool>();
            std::vector<float> x(static_cast<size_t>(c.frame));
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<float>(0.7 * std::sin(2 * std::numbers::pi * 60.0 * i / c.rate));
            // The second pass reuses the pool without clearing it, so equal counts show that
            // EncodeFrame starts the pool afresh instead of appending.
            for (int frame = 0; frame < 2; ++frame) {
                ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, x.data(), c.frame, *pool), 0);
                // 16-bit mode: 16 + 8 header bits + 64 * 4 = 280. 24-bit mode: 8 + 16 + 8 + 64 * 6
                // = 416. The header is two chunks in the first case and three in the second, since
                // the 24-bit prediction is split.
                EXPECT_EQ(pool->bits, mode24 ? 416 : 280) << c.rate;
                EXPECT_EQ((pool->bits + 7) / 8, mode24 ? 52 : 35);
                EXPECT_EQ(pool->count, 64 + (mode24 ? 3 : 2));
            }
        }
    }
}

TEST(LbrEncLfeAdpcm, SilenceGivesAZeroHeaderAndMagnitudeZeroCodes) {
    LbrEncLfeState state;
    lbrenc_LfeAdpcm_Initialize(state, 48000, false);
    auto pool = std::make_unique<LbrChunkPool>();
    std::vector<float> x(4096, 0.0f);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, x.data(), 4096, *pool), 0);
        const std::vector<uint8_t> bytes = payload(*pool);
        ASSERT_EQ(bytes.size(), 35u);
        EXPECT_EQ(bytes[0], 0); // 16 zero bits, then a zero step index
        EXPECT_EQ(bytes[1], 0);
        EXPECT_EQ(bytes[2], 0);
        // Codes alternate +S/8 and -S/8 around 0: magnitude 0, signs 0 and 1 in turn.
        LbrBitCursor r = lbr_OpenReader(bytes.data(), 35, 280);
        // Skips the 24 header bits already checked as bytes, leaving the cursor on the first code.
        lbr_GetBitStreamValue(r, 16);
        lbr_GetBitStreamValue(r, 8);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(lbr_GetBitStreamValue(r, 4), i % 2 == 0 ? 0u : 8u) << i;
        // 64 is even, so the +S/8 and -S/8 moves cancel and the prediction ends at 0. The next
        // frame therefore starts from the same state and gives the same bytes.
        EXPECT_EQ(state.prediction, 0.0f);
        EXPECT_EQ(state.stepIndex, 0);
    }
}

TEST(LbrEncLfeAdpcm, HeaderOfFullScaleNegativePrediction) {
    for (bool mode24 : {false, true}) {
        LbrEncLfeState state;
        lbrenc_LfeAdpcm_Initialize(state, 48000, mode24);
        state.prediction = -1.0f;
        state.stepIndex = 77;
        auto pool = std::make_unique<LbrChunkPool>();
        // With zero samples no codes follow, so the payload is the header alone and shows how the
        // state set above is written.
        ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, nullptr, 0, *pool), 0);
        const std::vector<uint8_t> bytes = payload(*pool);
        if (mode24) {
            ASSERT_EQ(bytes.size(), 4u); // 0x7FFFFF | 0x800000 low byte first, then the index
            EXPECT_EQ(bytes[0], 0xFF);
            EXPECT_EQ(bytes[1], 0xFF);
            EXPECT_EQ(bytes[2], 0xFF);
            EXPECT_EQ(bytes[3], 77);
        } else {
            ASSERT_EQ(bytes.size(), 3u); // 0xFFFF, then the index
            EXPECT_EQ(bytes[0], 0xFF);
            EXPECT_EQ(bytes[1], 0xFF);
            EXPECT_EQ(bytes[2], 77);
        }
    }
}

// Full-scale steps, one code per frame: the prediction reaches exactly +-1 and never passes it;
// the step index stays within its table however long the run.
TEST(LbrEncLfeAdpcm, PredictionAndStepStayInRange) {
    for (bool mode24 : {false, true}) {
        LbrEncLfeState state;
        lbrenc_LfeAdpcm_Initialize(state, 48000, mode24);
        auto pool = std::make_unique<LbrChunkPool>();
        // 64 samples at 48 kHz, where decimation is 64, make exactly one code per call, so the
        // state is checked after each code.
        std::vector<float> x(64);
        bool reachedTop = false, reachedBottom = false;
        for (int frame = 0; frame < 3000; ++frame) {
            // The level flips every 500 frames: frames 0 to 499 are at +1, 500 to 999 at -1, and
            // so on for six runs.
            const float level = (frame / 500) % 2 == 0 ? 1.0f : -1.0f;
            for (float& v : x)
                v = level;
            ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, x.data(), 64, *pool), 0);
            EXPECT_LE(state.prediction, 1.0f);
            EXPECT_GE(state.prediction, -1.0f);
            EXPECT_LE(state.stepIndex, mode24 ? 143 : 100);
            // Exact equality works because the prediction is clamped to the limit itself, not
            // merely brought near it.
            reachedTop = reachedTop || state.prediction == 1.0f;
            reachedBottom = reachedBottom || state.prediction == -1.0f;
        }
        EXPECT_TRUE(reachedTop);
        EXPECT_TRUE(reachedBottom);
        // A long run of zeros after the steps rests the step index at 0.
        std::fill(x.begin(), x.end(), 0.0f);
        for (int frame = 0; frame < 3000; ++frame)
            lbrenc_LfeAdpcm_EncodeFrame(state, x.data(), 64, *pool);
        EXPECT_EQ(state.stepIndex, 0);
    }
}

// Frame by frame, the test decoder rebuilds prediction and step index from each header and the
// codes; its values track the low-passed, decimated input computed here in double precision.
TEST(LbrEncLfeAdpcm, DecoderFollowsPredictionAndStepFrameByFrame) {
    for (bool mode24 : {false, true}) {
        for (const auto& c : kClasses) {
            SCOPED_TRACE(c.rate);
            LbrEncLfeState state;
            lbrenc_LfeAdpcm_Initialize(state, c.rate, mode24);
            const float* set = state.coefficients;
            const int32_t d = state.decimation;
            auto pool = std::make_unique<LbrChunkPool>();
            TestDecoder decoder{mode24};
            // Two delay values for each of the five sections. Declared outside the frame loop
            // because the filter memory must run on across frames, as the encoder's does.
            double w[10] = {};
            double errorEnergy = 0.0, signalEnergy = 0.0;
            const int frames = 12;
            std::vector<float> x(static_cast<size_t>(c.frame));
            for (int frame = 0; frame < frames; ++frame) {
                for (int i = 0; i < c.frame; ++i) {
                    // Time counts from the first frame, so the sines continue without a jump at
                    // frame borders. Their peaks add up to at most 0.7, which leaves room below
                    // the clamp at 1.
                    const double t = static_cast<double>(frame * c.frame + i) / c.rate;
                    x[static_cast<size_t>(i)] =
                        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 25.0 * t) +
                                           0.2 * std::sin(2 * std::numbers::pi * 60.0 * t + 1.0));
                }
                // Reference: the same cascade in double precision, every D-th output.
                std::vector<double> reference;
                for (int i = 0; i < c.frame; ++i) {
                    double v = set[0] * static_cast<double>(x[static_cast<size_t>(i)]);
                    for (int s = 0; s < 5; ++s) {
                        const float* k = set + 1 + 4 * s;
                        // u takes the denominator terms from the two stored values, and the output
                        // then adds the numerator terms. The older value must be overwritten
                        // before the newer one, or the delay line would lose a sample.
                        const double u = v - k[2] * w[2 * s] - k[3] * w[2 * s + 1];
                        v = u + k[0] * w[2 * s] + k[1] * w[2 * s + 1];
                        w[2 * s + 1] = w[2 * s];
                        w[2 * s] = u;
                    }
                    // Keeps the last output of each group of d: with d = 64 that is i = 63, 127
                    // and so on, 64 values per frame. A different phase would shift the reference
                    // against the decoded values.
                    if ((i + 1) % d == 0) reference.push_back(v);
                }
                // Taken before the call, since encoding moves the state on while the header
                // carries the values from before the frame.
                const float encoderPrediction = state.prediction;
                const int encoderStep = state.stepIndex;
                ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, x.data(), c.frame, *pool), 0);
                const std::vector<float> decoded = decoder.frame(payload(*pool), 64);
                ASSERT_EQ(decoded.size(), 64u);
                // The header carried the state before the frame.
                EXPECT_NEAR(decoder.headerPrediction, encoderPrediction, mode24 ? 1.0 / 8388607 : 1.0 / 32767)
                    << frame;
                EXPECT_EQ(decoder.headerStep, encoderStep) << frame;
                // After the frame both sides hold the same step index and predictions within one header unit.
                EXPECT_EQ(decoder.stepIndex, state.stepIndex) << frame;
                // The decoder starts from the rounded header value and the encoder from its
                // unrounded one. The same codes then add the same amounts, so the starting offset
                // stays small instead of growing. The check allows two header units.
                EXPECT_NEAR(decoder.prediction, state.prediction, mode24 ? 2.0 / 8388607 : 2.0 / 32767)
                    << frame;
                // The first four frames are left out of the error sum, as the step index starts at
                // 0 and has to adapt to the signal. The eight remaining frames give 512 values.
                if (frame >= 4)
                    for (int i = 0; i < 64; ++i) {
                        const double e = decoded[static_cast<size_t>(i)] - reference[static_cast<size_t>(i)];
                        errorEnergy += e * e;
                        signalEnergy += reference[static_cast<size_t>(i)] * reference[static_cast<size_t>(i)];
                    }
            }
            // The decoded values track the low-passed input to better than -20 dB.
            EXPECT_LT(std::sqrt(errorEnergy / signalEnergy), 0.1);
        }
    }
}

// Filter_LFE overwrites the samples with its decimated output and the count with the number of
// outputs. One call on the whole buffer must equal 64 calls of 32 samples bit for bit, which holds
// only if the filter memory carries over between calls.
TEST(LbrEncLfeAdpcm, FilterAloneDecimatesInPlace) {
    LbrEncLfeState a, b;
    lbrenc_LfeAdpcm_Initialize(a, 24000, false);
    lbrenc_LfeAdpcm_Initialize(b, 24000, false);
    std::vector<float> x(2048 + 20);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    // Reference: the same samples through a second state one group of D = 32 at a time.
    int32_t count = static_cast<int32_t>(x.size());
    // A copy, because the filter works in place and x is still needed as input for the second
    // state.
    std::vector<float> y = x;
    ASSERT_EQ(lbrenc_LfeAdpcm_Filter_LFE(a, y.data(), count), 0);
    EXPECT_EQ(count, 64); // 2068 / 32
    for (int g = 0; g < 64; ++g) {
        std::vector<float> group(x.begin() + 32 * g, x.begin() + 32 * (g + 1));
        int32_t n = 32;
        ASSERT_EQ(lbrenc_LfeAdpcm_Filter_LFE(b, group.data(), n), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(y[static_cast<size_t>(g)], group[0]) << g;
    }
    // Fewer samples than one group is not an error: the call returns 0 and sets the count to 0.
    int32_t small = 31;
    EXPECT_EQ(lbrenc_LfeAdpcm_Filter_LFE(b, x.data(), small), 0);
    EXPECT_EQ(small, 0);
    // A state that Initialize has not set up is refused with -2 by both entry points, and the
    // fresh pool stays empty.
    LbrEncLfeState never;
    int32_t n = 10;
    EXPECT_EQ(lbrenc_LfeAdpcm_Filter_LFE(never, x.data(), n), -2);
    auto pool = std::make_unique<LbrChunkPool>();
    EXPECT_EQ(lbrenc_LfeAdpcm_EncodeFrame(never, x.data(), 10, *pool), -2);
    EXPECT_EQ(pool->count, 0);
}

} // namespace
