// The primary channel's subband bookkeeping (muting, ADPCM history), the frame's generator
// seeds and the choice of LFE interpolator, with the refused 128-times cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "core/internal/LFECh.h"
#include "core/internal/PrmCh.h"
#include "streamformat/CpuFeatures.h"

namespace {

// Fills all 36 entries of a band array, four of ADPCM history followed by 32 samples, with base +
// index. The value found in an entry after a move therefore tells where it came from: with base
// 100, a 108 in entry 0 came from entry 8.
void Ramp(int* a, int base) {
    for (int i = 0; i < 36; ++i)
        a[i] = base + i;
}

// Checks byte by byte, so one helper serves both the int arrays and the untyped history buffers. A
// false result means only that at least one byte is set, and a length of zero gives true.
bool AllZero(const void* p, size_t bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < bytes; ++i)
        if (b[i] != 0) return false;
    return true;
}

} // namespace

// Channel seeds step with the channel index and band seeds with the band index alone: band 63 of
// channel 7 holds 5874587 + 137 x 63 = 5883218, with no channel term in it.
TEST(FrameSeeds, ChannelsBandsAndLfeAreSeeded) {
    CFrame frame;
    struct Case {
        int ch, band;
        int32_t chSeed, bandSeed;
    };
    // 3472584 + 237c and 5874587 + 137b, worked by hand.
    for (const Case& c : {Case{0, 0, 3472584, 5874587}, Case{1, 1, 3472821, 5874724},
                          Case{7, 63, 3474243, 5883218}, Case{3, 32, 3473295, 5878971}}) {
        EXPECT_EQ(frame.m_PrmCh[c.ch].m_nRandState, c.chSeed) << c.ch;
        EXPECT_EQ(frame.m_PrmCh[c.ch].m_Subband[c.band].nNoiseState, c.bandSeed) << c.band;
    }
    EXPECT_EQ(frame.m_LFECh.m_nRandState, 5237673);
    EXPECT_EQ(frame.m_nBandSamples, 0);
    CPrmCh alone; // outside a frame every band starts at the plain seed
    EXPECT_EQ(alone.m_Subband[0].nNoiseState, 5874587);
    EXPECT_EQ(alone.m_Subband[63].nNoiseState, 5874587);
}

TEST(Subband, UpdateMuteAndClearWorkOnTheRightEntries) {
    CSubband b;
    Ramp(b.nCore, 100);
    Ramp(b.nX96, 200);
    b.UpdateADPCMHistory(8); // entries 8..11 become 0..3 of the current (core) array
    const int coreHist[4] = {108, 109, 110, 111};
    EXPECT_EQ(std::memcmp(b.nCore, coreHist, sizeof coreHist), 0);
    // Entry 4 keeps its ramp value, so the move wrote the four history entries and did not run on
    // into the samples.
    EXPECT_EQ(b.nCore[4], 104);
    EXPECT_EQ(b.nX96[0], 200); // the other array is left alone

    b.pnSample = b.nX96; // redirected: the X96 array is the current one
    // A full block of 32 samples: the new history is entries 32..35, the last four of the array,
    // hence 200 + 32 = 232 onwards.
    b.UpdateADPCMHistory(32);
    const int x96Hist[4] = {232, 233, 234, 235};
    EXPECT_EQ(std::memcmp(b.nX96, x96Hist, sizeof x96Hist), 0);

    b.Mute(); // samples 4..35 of the current array; its history stays
    EXPECT_EQ(std::memcmp(b.nX96, x96Hist, sizeof x96Hist), 0);
    EXPECT_TRUE(AllZero(b.nX96 + 4, 32 * sizeof(int)));
    // The core array is no longer the current one, so muting must not reach its samples.
    EXPECT_EQ(b.nCore[4], 104);

    b.ClearADPCMHistory(); // history entries of both arrays only
    EXPECT_TRUE(AllZero(b.nCore, 4 * sizeof(int)));
    EXPECT_TRUE(AllZero(b.nX96, 4 * sizeof(int)));
    EXPECT_EQ(b.nCore[4], 104);
    EXPECT_EQ(b.nCore[35], 135);
}

namespace {

// The inverse ADPCM as its rule states it: coefficients Q13 to Q21, each sample plus the
// prediction from the four before it, rounded, shifted by 21 and clipped, the sum clipped.
void ReferenceAdpcm(int* x, const int* coeffQ13, int n) {
    const auto clip = [](int64_t v) { return int(std::clamp<int64_t>(v, -8388608, 8388607)); };
    // Runs in place and in ascending order. From the second sample on, x[i - 1 - k] reads values
    // this loop has already rebuilt, so the prediction is recursive and the order cannot change.
    for (int i = 4; i < 4 + n; ++i) {
        // A coefficient of up to 2^14 times 256 times a sample of up to 2^23 reaches 2^45, so the
        // sum of four products needs 64 bits.
        int64_t p = 0;
        for (int k = 0; k < 4; ++k)
            p += int64_t{coeffQ13[k]} * 256 * x[i - 1 - k];
        // Adding 2^20 before the shift rounds halves upwards: coefficient 4096 (0.5 in Q13) on a
        // previous sample of 3 gives 3145728, then 4194304 >> 21 = 2. The prediction is clipped
        // before it is added and the sum is clipped again; dropping the inner clip would change
        // results for loud bands.
        x[i] = clip(int64_t{x[i]} + clip((p + (1 << 20)) >> 21));
    }
}

} // namespace

TEST(Subband, InverseAdpcmOfManyBandsGivesEachBandTheRule) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> sample(-8388608, 8388607);
    std::uniform_int_distribution<int> small(-3000, 3000);
    // In Q13 this range runs from -2 to just under 2, enough gain to drive the recursion into the
    // clips.
    std::uniform_int_distribution<int> coeff(-16384, 16383);
    // Band counts around the group of four (remainders 0..3); sample counts from 0 to 32.
    for (bool vector : {false, true}) {
        // The switch belongs to no band object, so it stays in force for whatever runs next until
        // it is set again.
        SetVectorFormsAllowed(vector);
        for (int count : {1, 2, 3, 4, 6, 7, 13})
            for (int n : {0, 1, 8, 32}) {
                // Sized once and never grown, because the list passed to the call holds pointers
                // to these elements.
                std::vector<CSubband> bands(static_cast<size_t>(count));
                std::vector<CSubband*> list;
                std::vector<std::vector<int>> expected;
                for (int b = 0; b < count; ++b) {
                    CSubband& band = bands[size_t(b)];
                    // Bands 1, 4, 7 and 10 are loud. Counted in groups of four they fall on
                    // positions 1, 0, 3 and 2, so with 13 bands each position of a group meets a
                    // clipping band beside quiet ones.
                    const bool loud = b % 3 == 1; // predictions and sums reaching both clips
                    for (int i = 0; i < 36; ++i)
                        band.nCore[i] = loud ? sample(rng) : small(rng);
                    for (int k = 0; k < 4; ++k)
                        band.nADPCMCoeff[k] = loud ? coeff(rng) : coeff(rng) / 4;
                    // The expected values are taken before the call, which overwrites the samples
                    // and rescales the coefficients. All 36 entries are copied, so the later
                    // comparison also catches a changed history entry or a write past sample n.
                    std::vector<int> x(band.nCore, band.nCore + 36);
                    ReferenceAdpcm(x.data(), band.nADPCMCoeff, n);
                    expected.push_back(x);
                    list.push_back(&band);
                }
                // The coefficients are expected in Q21 even when n is 0, so the scaling does not
                // depend on there being samples. Since the call changes them in place, Q13 values
                // must be loaded again before another call on the same band.
                std::vector<int> coeffQ21;
                for (const CSubband& band : bands)
                    for (int k = 0; k < 4; ++k)
                        coeffQ21.push_back(band.nADPCMCoeff[k] * 256);
                CSubband::InverseADPCM(list.data(), count, n);
                for (int b = 0; b < count; ++b) {
                    const CSubband& band = bands[size_t(b)];
                    EXPECT_EQ(std::vector<int>(band.nCore, band.nCore + 36), expected[size_t(b)])
                        << "vector " << vector << " bands " << count << " samples " << n << " band " << b;
                    for (int k = 0; k < 4; ++k) // left in Q21, as the single call leaves them
                        EXPECT_EQ(band.nADPCMCoeff[k], coeffQ21[size_t(4 * b + k)]);
                }
            }
    }
    // Leaves vector forms allowed for the tests that follow, whatever order the loop above uses.
    SetVectorFormsAllowed(true);
}

TEST(PrmChMute, ClearsTheChosenModeAndTheCoreBands) {
    for (int band64 : {0, 1}) {
        // Both modes' buffers are allocated in one channel, so the test can see that muting one
        // mode leaves the other mode's history alone.
        CPrmCh p;
        p.AllocResources4QMFHist(false, false);
        p.AllocResources4QMFHist(false, true);
        // A non-zero fill makes a cleared buffer distinguishable from an untouched one.
        std::memset(p.m_pHist32, 0x11, 512 * 4);
        std::memset(p.m_pPartial32, 0x11, 256);
        std::memset(p.m_pHist64, 0x11, 1024 * 4);
        std::memset(p.m_pPartial64, 0x11, 512);
        // Base 1 keeps every entry non-zero: history holds 1..4 and the samples 5..36, so a zero
        // can only come from the muting.
        for (CSubband& b : p.m_Subband)
            Ramp(b.nCore, 1);
        p.Mute(band64);
        SCOPED_TRACE(testing::Message() << "band64 " << band64);
        EXPECT_EQ(AllZero(p.m_pHist32, 512 * 4), band64 == 0);
        EXPECT_EQ(AllZero(p.m_pPartial32, 256), band64 == 0);
        EXPECT_EQ(AllZero(p.m_pHist64, 1024 * 4), band64 != 0);
        EXPECT_EQ(AllZero(p.m_pPartial64, 512), band64 != 0);
        // The core's 32 bands, in either mode; the X96 bands above are left to their own unpacking.
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(AllZero(p.m_Subband[k].nCore + 4, 32 * sizeof(int)), k < 32) << k;
            EXPECT_EQ(p.m_Subband[k].nCore[3], 4) << k; // history kept
        }
    }
}

TEST(PrmChMute, MutedChannelSynthesisesSilence) {
    CFrame frame;
    frame.m_nNumPrmCh = 1;
    frame.InitializeQMF_FastFixed();
    CPrmCh& p = frame.m_PrmCh[0];
    p.AllocResources4QMFHist(false, false);
    int out[32 * 8];
    // Synthesises the eight time slots in entries 4..11, past the ADPCM history, giving 32 outputs
    // for each slot. Both calls use the same buffers, so state left by the first would be heard in
    // the second.
    auto synth = [&] {
        p.SynthQMF_FastFixed(4, 12, out, static_cast<int*>(p.m_pHist32), static_cast<int*>(p.m_pPartial32),
                             frame.m_pQMFWindowFixed[0].get(), frame.m_nFixedWidth);
    };
    for (int k = 0; k < 32; ++k)
        for (int n = 4; n < 12; ++n)
            p.m_Subband[k].nCore[n] = (k + 1) * 20000 * ((n & 1) ? 1 : -1);
    synth();
    bool loud = false;
    for (int v : out)
        loud = loud || v != 0;
    // Without audible output here, the silence checked after the muting would prove nothing.
    ASSERT_TRUE(loud);
    p.Mute(0); // history, partial sums and samples gone: nothing may ring on
    synth();
    EXPECT_TRUE(AllZero(out, sizeof out));
}

TEST(PrmChAdpcm, UpdateAndClearCoverTheActiveBands) {
    CPrmCh p;
    for (CSubband& b : p.m_Subband)
        Ramp(b.nCore, 0);
    // The first argument limits the bands and the second is the sample count: bands 0..31 take
    // entries 16..19 as history, while band 32 keeps its ramp.
    p.UpdateADPCMHistory(32, 16);
    EXPECT_EQ(p.m_Subband[0].nCore[0], 16);
    EXPECT_EQ(p.m_Subband[31].nCore[3], 19);
    EXPECT_EQ(p.m_Subband[32].nCore[0], 0);
    p.UpdateADPCMHistory(64, 16);
    EXPECT_EQ(p.m_Subband[63].nCore[0], 16);
    EXPECT_EQ(p.m_Subband[0].nCore[0], 16); // entries 16..19 again, unchanged by the first move
    p.ClearADPCMHistory();
    for (const CSubband& b : p.m_Subband) {
        EXPECT_TRUE(AllZero(b.nCore, 4 * sizeof(int)));
        EXPECT_EQ(b.nCore[4], 4);
    }
}

TEST(LfeInterpolatorChoice, RunsTheFormOfTheFlagAndSynthesis) {
    struct Case {
        int lff;
        bool fixedPoint;
        bool band64;
        int outputs;
        // Null stands for the IIR form, which takes the LFF value as an argument and so does not
        // fit this pointer type.
        void (CLFECh::*direct)();
    };
    const Case cases[] = {
        {2, true, false, 64 * 3, &CLFECh::InterpolationFIR},
        {2, true, true, 128 * 3, &CLFECh::InterpFIR96k},
        {2, false, true, 128 * 3, &CLFECh::InterpIIR96k},
        {2, false, false, 64 * 3, nullptr},  // IIR, 64 times
        {1, false, false, 128 * 3, nullptr}, // IIR, 128 times
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lff << " " << c.fixedPoint << " " << c.band64);
        // Two fresh objects with equal input, so any filter state starts the same and the outputs
        // can be compared exactly.
        CLFECh chosen, direct;
        for (CLFECh* l : {&chosen, &direct}) {
            l->m_nNumSamples = 3;
            // New samples start at entry 8; the eight entries before them are the past that the
            // filter reaches back into.
            l->m_nSamples[8] = 3000000;
            l->m_nSamples[9] = -2000000;
            l->m_nSamples[10] = 500000;
        }
        chosen.Interpolate(c.lff, c.fixedPoint, c.band64);
        if (c.direct != nullptr)
            (direct.*c.direct)();
        else
            direct.InterpolationIIR(c.lff);
        bool any = false;
        for (int i = 0; i < c.outputs; ++i) {
            ASSERT_EQ(chosen.m_nOutput[i], direct.m_nOutput[i]) << i;
            // Guards against a match of two silent outputs, which would pass even if neither
            // object had interpolated anything.
            any = any || chosen.m_nOutput[i] != 0;
        }
        EXPECT_TRUE(any);
    }
}

TEST(LfeFirInterpolation, EveryFormGivesTheRoundedClampedSums) {
    // Random Q23 taps and samples over the whole 32-bit range, then the extremes: taps and
    // samples all at full scale (sums far beyond 24 bits, both signs), and alternating signs.
    std::mt19937 rng(77);
    std::uniform_int_distribution<int32_t> tap(-(1 << 23), (1 << 23) - 1);
    std::uniform_int_distribution<int32_t> sample(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> small(-(1 << 23), (1 << 23) - 1);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        CLFECh lfe;
        // Trials 0 to 15 cover every block length from 1 to 16; later trials repeat the cycle with
        // other data.
        lfe.m_nNumSamples = 1 + trial % 16;
        for (int32_t& t : lfe.m_nFIR)
            t = trial < 30 ? tap(rng) : trial % 2 ? (1 << 23) - 1 : -(1 << 23);
        // 24 entries are eight of past and up to 16 new samples. In the alternating trials 30 to
        // 34 the eight samples under the taps sum to -4, so huge products cancel: a tap of -2^23
        // gives 4 and one of 2^23 - 1 gives -4, which shows up any precision lost in the
        // accumulator.
        for (int i = 0; i < 24; ++i)
            lfe.m_nSamples[i] = trial < 10   ? small(rng)
                                : trial < 30 ? sample(rng)
                                : trial < 35 ? (i % 2 ? INT32_MAX : INT32_MIN)
                                             : (trial % 2 ? INT32_MIN : INT32_MAX);
        int want[64 * 16];
        for (int b = 0; b < lfe.m_nNumSamples; ++b)
            for (int p = 0; p < 64; ++p) {
                // At full scale the eight products of about 2^54 add up to about 2^57, which still
                // fits 64 bits.
                int64_t acc = 0;
                // Each of the 64 output phases has its own eight taps, 64 entries apart, with tap
                // k applied to the sample k steps back. Output 0 of block 0 uses taps 0, 64, ..
                // 448 on samples 8 down to 1.
                for (int k = 0; k < 8; ++k)
                    acc += int64_t{lfe.m_nFIR[p + 64 * k]} * lfe.m_nSamples[8 + b - k];
                want[64 * b + p] = static_cast<int>(std::clamp<int64_t>(
                    (acc + (int64_t{1} << 22)) >> 23, -(int64_t{1} << 23), (int64_t{1} << 23) - 1));
            }
        for (bool vector : {false, true}) {
            SetVectorFormsAllowed(vector);
            // The label follows what UseVectorForms reports, not merely what the loop allowed.
            SCOPED_TRACE(UseVectorForms() ? "vector form" : "portable form");
            // Refilled for each pass, so results left by the portable form cannot satisfy the
            // check of the vector form.
            std::memset(lfe.m_nOutput, 0x5A, sizeof lfe.m_nOutput);
            // Both passes are held to the same expected values, so the call has to leave the taps
            // and samples as it found them.
            lfe.InterpolationFIR();
            for (int i = 0; i < 64 * lfe.m_nNumSamples; ++i)
                ASSERT_EQ(lfe.m_nOutput[i], want[i]) << "output " << i;
            EXPECT_EQ(lfe.m_nOutput[64 * lfe.m_nNumSamples], 0x5A5A5A5A); // nothing written beyond
        }
        SetVectorFormsAllowed(true);
    }
}

TEST(LfeInterpolatorChoice, NoLfeRunsNothingAndTheRefusedFormsThrow) {
    for (int lff : {0, 3}) {
        CLFECh l;
        l.m_nNumSamples = 1;
        l.m_nSamples[8] = 1000000;
        // A marker that any interpolator writing its first output would replace; an LFF of 0 or 3
        // must run neither the fixed-point nor the floating-point form.
        l.m_nOutput[0] = 77;
        l.Interpolate(lff, true, false);
        l.Interpolate(lff, false, false);
        EXPECT_EQ(l.m_nOutput[0], 77);
        EXPECT_EQ(l.m_nOutput[1], 0);
    }
    struct Case {
        bool fixedPoint;
        bool band64;
    };
    // These are the three refused combinations for an LFF of 1. The remaining one, floating point
    // with 32 bands, is the 128-times IIR case that the choice test above runs.
    for (const Case& c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        CLFECh l;
        l.m_nNumSamples = 1;
        l.m_nSamples[8] = 1000000;
        testing::internal::CaptureStdout();
        const char* thrown = nullptr;
        try {
            l.Interpolate(1, c.fixedPoint, c.band64);
        } catch (const char* e) {
            thrown = e;
        }
        // Capture ends after the handler, so the message printed before the throw is collected and
        // standard output is restored in either outcome.
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_NE(thrown, nullptr);
        EXPECT_STREQ(thrown, "DecoderConfigError");
        EXPECT_EQ(printed, "ERROR: The LFE Decimation by 128 is not supported in this mode\n");
        EXPECT_EQ(l.m_nOutput[0], 0); // refused before anything ran
    }
}

TEST(PrmChHistory, BuffersStartOnCacheLinesAndHoldZeros) {
    // Several channels of each mode, so that the heap places their buffers at different offsets
    // (the sanitizer build fills fresh heap memory with a non-zero byte: zeros come from the
    // set-up).
    for (bool band64 : {false, true}) {
        // The channels stay alive together, so each allocation gets its own place and an aligned
        // address cannot simply be the same block reused.
        std::vector<std::unique_ptr<CPrmCh>> channels;
        for (int k = 0; k < 5; ++k) {
            channels.push_back(std::make_unique<CPrmCh>());
            CPrmCh& ch = *channels.back();
            ASSERT_TRUE(ch.AllocResources4QMFHist(false, band64));
            // A false return here means nothing was allocated, not that the channel is unusable.
            EXPECT_FALSE(ch.AllocResources4QMFHist(false, band64)); // both present: kept
            const void* hist = band64 ? ch.m_pHist64 : ch.m_pHist32;
            const void* partial = band64 ? ch.m_pPartial64 : ch.m_pPartial32;
            ASSERT_NE(hist, nullptr);
            ASSERT_NE(partial, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(hist) % 64, 0u) << band64 << " " << k;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(partial) % 64, 0u) << band64 << " " << k;
            const auto* h = static_cast<const unsigned char*>(hist);
            const auto* p = static_cast<const unsigned char*>(partial);
            // The sizes are in bytes: the history is 512 or 1024 four-byte values, twice as large
            // in the 64-band mode, and the partial sums double likewise.
            EXPECT_TRUE(std::all_of(h, h + (band64 ? 4096 : 2048), [](unsigned char b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(p, p + (band64 ? 512 : 256), [](unsigned char b) { return b == 0; }));
        }
    }
}
