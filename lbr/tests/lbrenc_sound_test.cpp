// Tonal analysis: bin-centred sinusoids of every group found at the bin, level and phase the
// analysis rules give (computed here from the rules: level 4 + floor(2 log2(256 A)), phase
// round((phi - (pi/2) bin / nb) / (pi/4)) mod 8), channel grouping, the 16- and 24-bit magnitude
// floors, silence, a synthesised tone analysed back, the tonality limits, the phase quantiser and
// the per-frame list turnover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/internal/LBRENC_Sound.h"
#include "lbr/internal/LBRENC_2Float.h"
#include "lbr/internal/LbrSpectrum.h"

namespace {

constexpr double kPi = std::numbers::pi;

// The analysis with its own maps, subtraction pool and tonal buffers (analysis at the coding rate).
struct Bench {
    int frameClass;
    int channels;
    int32_t n; // frame length L
    std::unique_ptr<LbrEncSound> sound = std::make_unique<LbrEncSound>();
    std::unique_ptr<LbrEncMasking> masking = std::make_unique<LbrEncMasking>();
    std::unique_ptr<LbrEncSynthesis> synth = std::make_unique<LbrEncSynthesis>();
    LbrFftTables fft;
    std::vector<float> sine = std::vector<float>(kLbrSineTableSize);
    std::vector<std::vector<float>> tonal;
    LbrEncToneInputs in;

    Bench(int cls, int ch, bool input24, int32_t rate) : frameClass(cls), channels(ch), n(1024 << cls) {
        lbr_FillSineTable(sine.data());
        EXPECT_EQ(lbrenc_InitializeSound(*sound, cls, 0, ch, input24, rate), 0);
        lbrenc_InitializeMasking(*masking, cls, sine.data());
        EXPECT_EQ(lbrenc_InitializeSubtractionPool(*synth, cls, 0, sine.data()), 0);
        tonal.assign(static_cast<size_t>(ch), std::vector<float>(kLbrEncTonalBufLength, 0.0f));
        for (int c = 0; c < ch; ++c)
            in.tonalBuf[c] = tonal[static_cast<size_t>(c)].data();
        in.tonalLength = kLbrEncTonalBufLength;
        in.masking = masking.get();
        in.fft = &fft;
        in.sineTable = sine.data();
        in.synth = synth.get();
    }
    ~Bench() { lbr_FreeFFT(fft); }
    int32_t origin() const { return 704 << frameClass; }
    // x(p) at frame position p = entry - origin.
    template <class F> void fill(int c, F signal) {
        for (int32_t j = 0; j < kLbrEncTonalBufLength; ++j)
            tonal[static_cast<size_t>(c)][static_cast<size_t>(j)] = static_cast<float>(signal(j - origin()));
    }
    // Columns 0 .. 48 of both maps from the buffers as they are.
    void maps() {
        LbrEncMaskInput mask;
        mask.channels = channels;
        for (int c = 0; c < channels; ++c)
            mask.samples[c] = tonal[static_cast<size_t>(c)].data();
        mask.origin = origin();
        mask.length = kLbrEncTonalBufLength;
        for (int t = 0; t <= 48; ++t)
            ASSERT_EQ(lbrenc_CalculateMaskValues(*masking, fft, sine.data(), mask, t * masking->bins), 0);
    }
    int run(int group, int32_t position) {
        return lbrenc_TonalProcessing(*sound, in, frameClass + 7 + group, position);
    }
    int count(int g) const { return sound->current.count[g]; }
    const LbrEncTone& tone(int g, int i) const { return sound->current.tones[g][i]; }
};

int expectedLevel(double amplitude) {
    const double b = 256.0 * amplitude;
    return 4 + static_cast<int>(std::floor(2.0 * std::log2(b))); // for b >= sqrt(2)
}

// An amplitude in the middle of level 4 + m's step.
double midLevel(int m) {
    return std::pow(2.0, (m + 0.5) / 2.0) / 256.0;
}

TEST(LbrEncSound, BinCentredSinusoidsOfEveryGroup) {
    struct Case {
        int frameClass;
        int32_t rate;
        bool input24;
        double amplitude;
    };
    const Case cases[] = {
        {0, 12000, false, midLevel(38)}, // 16-bit, class 0
        {2, 48000, false, midLevel(30)}, // 16-bit, class 2
        {0, 12000, true, 0.3},           // 24-bit: below the 16-bit floor of 0.5, above 1/512
        {2, 48000, true, midLevel(3)},   // 24-bit, just above the x-law's low levels
    };
    for (const Case& k : cases) {
        for (int g = 0; g < 5; ++g) {
            SCOPED_TRACE(testing::Message()
                         << "class " << k.frameClass << " 24-bit " << k.input24 << " group " << g);
            Bench b(k.frameClass, 2, k.input24, k.rate);
            const int32_t size = 1 << (k.frameClass + 7 + g);
            const int nb = size / 2;
            const int bin = 20 << g;       // on the maps' grid: bin >> g is a whole map bin
            const int q = (3 * g + 1) % 8; // expected phase step
            const int32_t position = b.n / 2;
            const double phi = (kPi / 2.0) * bin / nb + q * kPi / 4.0;
            for (int c = 0; c < 2; ++c)
                b.fill(c, [&](int32_t p) {
                    return k.amplitude * std::cos(2.0 * kPi * bin * (p - position) / size + phi);
                });
            b.maps();
            ASSERT_EQ(b.run(g, position), 0);
            ASSERT_GE(b.count(g), 1);
            const LbrEncTone& t = b.tone(g, 0);
            EXPECT_EQ(t.bin, bin);
            EXPECT_EQ(t.position, position);
            EXPECT_EQ(t.mainChannel, 0);
            EXPECT_EQ(t.channelMask, 3u);
            for (int c = 0; c < 2; ++c) {
                EXPECT_EQ(t.channel[c].amplitude, expectedLevel(k.amplitude));
                EXPECT_EQ(t.channel[c].phase(), q);
                EXPECT_EQ(t.channel[c].channelState(), kLbrEncTonePresent);
            }
            // Nothing else stands out of a pure tone but its own neighbours, which are taken.
            for (int i = 1; i < b.count(g); ++i)
                EXPECT_GT(std::abs(b.tone(g, i).bin - bin), 2);
            // The same tone on a 16-bit stream is below the floor of 0.5.
            if (k.amplitude < 0.5) {
                Bench s(k.frameClass, 2, false, k.rate);
                for (int c = 0; c < 2; ++c)
                    s.tonal[static_cast<size_t>(c)] = b.tonal[static_cast<size_t>(c)];
                s.maps();
                ASSERT_EQ(s.run(g, position), 0);
                EXPECT_EQ(s.count(g), 0);
            }
        }
    }
}

TEST(LbrEncSound, SilenceLeavesTheListsUnchanged) {
    Bench b(1, 2, true, 24000);
    b.maps();
    for (int g = 0; g < 5; ++g) {
        ASSERT_EQ(b.run(g, b.n / 2), 0);
        ASSERT_EQ(b.run(g, b.n), 0);
        EXPECT_EQ(b.sound->current.count[g], 0);
        EXPECT_EQ(b.sound->next.count[g], 0);
    }
}

// Channel grouping: a second channel within 1.5 dB and pi/4 takes the main's level and phase; one
// 6 levels (9 dB) below the main is left out of the tone.
TEST(LbrEncSound, ChannelsCloseToTheMainShareItsValues) {
    const int g = 1, bin = 40;
    struct Case {
        double gain1;  // channel 1 relative to channel 0
        double phase1; // extra phase of channel 1
        uint32_t mask;
        bool sameValues; // channel 1 carries the main's level and phase
    };
    const Case cases[] = {
        {std::pow(10.0, -1.2 / 20.0), 0.6, 3u, true}, // 1.2 dB and 0.6 rad below pi/4: shared
        {std::pow(2.0, -3.0), 0.0, 1u, false},        // 6 levels down (-18 dB): left out
    };
    for (const Case& k : cases) {
        Bench b(0, 2, false, 12000);
        const int32_t size = 1 << (7 + g), position = 256;
        const double a = midLevel(30);
        b.fill(0, [&](int32_t p) { return a * std::cos(2.0 * kPi * bin * (p - position) / size); });
        b.fill(1, [&](int32_t p) {
            return k.gain1 * a * std::cos(2.0 * kPi * bin * (p - position) / size + k.phase1);
        });
        b.maps();
        ASSERT_EQ(b.run(g, position), 0);
        ASSERT_GE(b.count(g), 1);
        const LbrEncTone& t = b.tone(g, 0);
        EXPECT_EQ(t.mainChannel, 0);
        EXPECT_EQ(t.channelMask, k.mask);
        if (k.sameValues) {
            EXPECT_EQ(t.channel[1].amplitude, t.channel[0].amplitude);
            EXPECT_EQ(t.channel[1].phase(), t.channel[0].phase());
        } else {
            EXPECT_EQ(t.channel[1].channelState(), kLbrEncToneAbsent);
        }
    }
}

// A tone synthesised from a record (as the decoder rebuilds it) and analysed at the record's
// window gives the record back: bin exactly, level and phase within one step.
TEST(LbrEncSound, SynthesisedRecordAnalysedGivesItBack) {
    for (int cls : {0, 1, 2}) {
        SCOPED_TRACE(cls);
        Bench b(cls, 1, false, cls == 0 ? 12000 : cls == 1 ? 24000 : 48000);
        const int bin = 21, level = 40, phase = 3;
        const int32_t position = b.n / 4;
        ASSERT_EQ(lbrenc_AddToTonalMDCT(*b.synth, position, bin, 0, 0, level, phase), 0);
        ASSERT_EQ(lbrenc_SubtractTonalFromSampleBuffer(*b.synth, b.in.tonalBuf, 1, kLbrEncTonalBufLength), 0);
        b.maps();
        ASSERT_EQ(b.run(0, position), 0);
        ASSERT_EQ(b.count(0), 1);
        const LbrEncTone& t = b.tone(0, 0);
        EXPECT_EQ(t.bin, bin);
        EXPECT_LE(std::abs(t.channel[0].amplitude - level), 1);
        const int dp = (t.channel[0].phase() - phase + 8) % 8;
        EXPECT_TRUE(dp == 0 || dp == 1 || dp == 7) << t.channel[0].phase();
    }
}

// The analysed tone is subtracted at once: the window's spectrum afterwards no longer shows it
// above its neighbourhood, so a second look finds nothing at that bin.
TEST(LbrEncSound, AFoundToneIsSubtractedAtOnce) {
    Bench b(0, 1, false, 12000);
    const int g = 0, bin = 20;
    const int32_t size = 128, position = 512;
    const double a = midLevel(36);
    b.fill(0, [&](int32_t p) { return a * std::cos(2.0 * kPi * bin * (p - position) / size); });
    b.maps();
    const std::vector<float> before = b.tonal[0];
    ASSERT_EQ(b.run(g, position), 0);
    ASSERT_EQ(b.count(g), 1);
    // Within the window the bins beside the tone are taken, the tone's own bin is not.
    for (int d : {-2, -1, 1, 2})
        EXPECT_EQ(b.sound->taken[bin + d], 1) << d;
    EXPECT_EQ(b.sound->taken[bin], 0);
    EXPECT_EQ(b.sound->taken[bin + 3], 0);
    // Over the window's middle half, where the envelope is highest, the tone loses most of its
    // energy; outside the synthesised run nothing changed.
    double e0 = 0.0, e1 = 0.0;
    const int32_t start = b.origin() + position;
    for (int32_t i = size / 4; i < 3 * size / 4; ++i) {
        e0 += before[static_cast<size_t>(start + i)] * before[static_cast<size_t>(start + i)];
        e1 += b.tonal[0][static_cast<size_t>(start + i)] * b.tonal[0][static_cast<size_t>(start + i)];
    }
    EXPECT_LT(e1, 0.25 * e0);
    for (int32_t j = 0; j < start - 64; ++j)
        ASSERT_EQ(b.tonal[0][static_cast<size_t>(j)], before[static_cast<size_t>(j)]);
}

TEST(LbrEncSound, PhaseQuantiser) {
    struct Case {
        double angle;
        int phase;
    };
    const Case cases[] = {{0.0, 0},         {kPi / 8 - 1e-4, 0}, {kPi / 8 + 1e-4, 1},  {kPi / 2, 2},
                          {kPi, 4},         {-kPi / 4, 7},       {-kPi / 8 + 1e-4, 0}, {2 * kPi - 1e-4, 0},
                          {-3 * kPi / 4, 5}};
    for (const Case& k : cases)
        EXPECT_EQ(lbrenc_QuantizePhase(static_cast<float>(k.angle)), k.phase) << k.angle;
}

// The tonality ratio against the noise floor, and the lower limit while the first frame runs.
TEST(LbrEncSound, TonalityRatioAndTheFirstFrameLimit) {
    Bench b(0, 1, false, 12000);
    b.sound->group = 2;
    b.sound->bins = 256;
    const int bin = 30; // neighbourhood [30 - 5 - 2, 30 + 2 + 5) = [23, 37)
    float* mag = b.sound->toneMag[0];
    for (int k = 0; k < 256; ++k)
        mag[k] = 1.0f;
    mag[bin] = 6.0f; // mean (13 + 6) / 14; every other value <= 2 mean: floor 1; ratio 6 * 0.8
    const float ratio = lbrenc_NoiseTest(*b.sound, 0, bin);
    EXPECT_FLOAT_EQ(ratio, 6.0f * 0.8f);
    // Maps that hold the bin steady and loud: the stability test passes.
    for (int t = 0; t < kLbrEncMaskColumns; ++t)
        for (int f = 0; f < b.masking->bins; ++f)
            b.masking->maskMap[0][t][f] = b.masking->maskAvgMap[0][t][f] = 100.0f;
    EXPECT_EQ(lbrenc_AnalyzeHarmonicDistribution(*b.sound, *b.masking, b.sine.data(), 0, bin, 6.0f, 256, 9),
              0);
    int rejected = 0;
    float r = 0.0f;
    b.sound->firstFrame = 1;
    EXPECT_EQ(lbrenc_TonalCheck(*b.sound, b.in, bin, 0, &rejected, &r, 256, 9), 1); // 4.8 >= 3.85
    b.sound->firstFrame = 0;
    EXPECT_EQ(lbrenc_TonalCheck(*b.sound, b.in, bin, 0, &rejected, &r, 256, 9), 0); // 4.8 < 5.5
    EXPECT_EQ(rejected, 1);
    EXPECT_FLOAT_EQ(r, ratio);
    // A taken bin is never examined.
    b.sound->firstFrame = 1;
    b.sound->taken[bin] = 1;
    EXPECT_EQ(lbrenc_TonalCheck(*b.sound, b.in, bin, 0, &rejected, &r, 256, 9), 0);
    EXPECT_EQ(rejected, 0);
    // An attack on the maps (a column more than 4 times the one before) rejects.
    b.sound->taken[bin] = 0;
    const int f = bin >> 2;
    b.masking->maskAvgMap[0][256 / 64 + 2][f] = 401.0f;
    EXPECT_EQ(lbrenc_AnalyzeHarmonicDistribution(*b.sound, *b.masking, b.sine.data(), 0, bin, 6.0f, 256, 9),
              1);
}

// The noise ratios measured two bins at a time, bit for bit the single test's, on every channel:
// neighbourhoods of unequal length either way round, overlapping ones, the spectrum's edges.
TEST(LbrEncSound, PairedNoiseTestsMatchTheSingleTest) {
    // Up to four coded channels take the sums of one register, more take two.
    for (int channels : {1, 2, 4, 5, 8}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        Bench b(2, channels, true, 48000);
        LbrEncSound& s = *b.sound;
        s.group = 4;
        s.bins = kLbrEncToneMaxBins;
        uint32_t seed = 7u;
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < s.bins; ++k) {
                seed = seed * 1103515245u + 12345u;
                // Mostly a floor of varied values, a few peaks far above it, some exact zeros.
                const uint32_t r = seed >> 8;
                float m = static_cast<float>(r % 1000u) * 0.013f + 0.001f * static_cast<float>(c);
                if (r % 17u == 0) m *= 90.0f;
                if (r % 23u == 0) m = 0.0f;
                s.toneMag[c][k] = m;
                s.magByBin[k][c] = m;
            }
        }
        const int pairs[][2] = {{30, 1000}, {1000, 30}, {700, 701},  {1, 4094},
                                {4094, 2},  {12, 12},   {3000, 2999}};
        for (const auto& pair : pairs) {
            SCOPED_TRACE(testing::Message() << pair[0] << ", " << pair[1]);
            for (int count = 1; count <= 2; ++count) {
                float ratio[2][kLbrEncMaxSlots] = {};
                lbrenc_NoiseTests(s, pair, count, ratio);
                for (int j = 0; j < count; ++j)
                    for (int c = 0; c < channels; ++c)
                        EXPECT_EQ(ratio[j][c], lbrenc_NoiseTest(s, c, pair[j]))
                            << "bin " << pair[j] << " channel " << c;
            }
        }
        // A channel whose neighbourhood is silent has no noise: the very large ratio.
        const int quiet = channels - 1;
        for (int k = 20; k < 50; ++k)
            s.toneMag[quiet][k] = s.magByBin[k][quiet] = 0.0f;
        const int bins[2] = {30, 2000};
        float ratio[2][kLbrEncMaxSlots] = {};
        lbrenc_NoiseTests(s, bins, 2, ratio);
        EXPECT_EQ(ratio[0][quiet], 3.0e38f);
        EXPECT_EQ(ratio[1][quiet], lbrenc_NoiseTest(s, quiet, 2000));
    }
}

// The candidates of a window against the rule worked here channel by channel in plain floats:
// from bin 4 to the top of the searched band, a channel passes at bin k when its magnitude m is
// at least 1/512 and above the sum of its neighbourhood's magnitudes (added at the top and dropped
// at the bottom in bin order as k grows) times the bin's threshold (eight times it from the
// middle band on); the loudest passing channel, the first of equals, is the candidate, its key
// min(128 m, 2^24 - 1). Every channel count (one register of sums up to four, two above), two
// groups and two window sizes.
TEST(LbrEncSound, CandidatesAreThoseOfThePlainRule) {
    for (int channels : {1, 2, 3, 4, 5, 8})
        for (int group : {1, 3})
            for (int bins : {256, 2048}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, group " << group << ", " << bins);
                Bench b(2, channels, true, 48000);
                LbrEncSound& s = *b.sound;
                s.group = group;
                s.bins = bins;
                uint32_t seed = 5u + static_cast<uint32_t>(bins + group);
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < 2 * bins; ++i) {
                        seed = seed * 1103515245u + 12345u;
                        const uint32_t r = seed >> 8;
                        float v = static_cast<float>(static_cast<int32_t>(r % 2001u) - 1000) / 4096.0f;
                        if (r % 13u == 0) v *= 60.0f; // peaks
                        s.spectrum[c][i] = v;
                    }
                lbrenc_InitializeNoiseTest(s);
                const int32_t count = lbrenc_CalculateNLevels(s);
                const int nb = bins;
                int high = std::min(static_cast<int>(static_cast<float>(nb - 2) * s.bandTop) + 1,
                                    nb - (10 << group));
                if (group <= 1) high = std::min(high, 48 << (2 * group));
                const int midBin = static_cast<int>(static_cast<float>(nb - 2) * s.bandMid) + 1;
                std::vector<float> sums(static_cast<size_t>(channels), 0.0f);
                int sumLo = std::max(1, 4 - 4 / 6 - 2), sumHi = sumLo;
                int32_t expected = 0;
                for (int k = 4; k < high; ++k) {
                    const int lo = std::max(1, k - k / 6 - 2), hi = std::min(nb - 1, k + 2 + k / 6);
                    for (; sumHi < hi; ++sumHi)
                        for (int c = 0; c < channels; ++c)
                            sums[static_cast<size_t>(c)] += s.toneMag[c][sumHi];
                    for (; sumLo < lo; ++sumLo)
                        for (int c = 0; c < channels; ++c)
                            sums[static_cast<size_t>(c)] -= s.toneMag[c][sumLo];
                    const float factor = k >= midBin ? 8.0f * s.toneThreshold[k] : s.toneThreshold[k];
                    int best = -1;
                    for (int c = 0; c < channels; ++c) {
                        const float m = s.toneMag[c][k];
                        if (m >= 1.0f / 512.0f && m > sums[static_cast<size_t>(c)] * factor &&
                            (best < 0 || m > s.toneMag[best][k]))
                            best = c;
                    }
                    if (best < 0 || expected == kLbrEncCandidates) continue;
                    ASSERT_LT(expected, count);
                    EXPECT_EQ(s.candidates[expected].channel, best) << "bin " << k;
                    EXPECT_EQ(s.candidates[expected].bin, k);
                    const float key = std::min(s.toneMag[best][k] * 128.0f, 16777215.0f);
                    EXPECT_EQ(s.nodes[expected].key, static_cast<uint32_t>(key) & 0xFFFFFFu) << "bin " << k;
                    EXPECT_EQ(s.nodes[expected].next, expected + 1);
                    ++expected;
                }
                EXPECT_EQ(count, expected);
                EXPECT_GT(count, 3); // the peaks give candidates
            }
}

// The magnitudes laid out bin by bin for the candidate search: every bin's row holds the coded
// channels' magnitudes and zero in the other lanes, for bin counts of whole fours and not, and
// nothing is written past the last bin.
TEST(LbrEncSound, MagnitudesByBinAreTheChannelsMagnitudes) {
    for (int channels : {1, 3, 4, 6, 8}) {
        for (int bins : {6, 64, 1024}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << bins << " bins");
            Bench b(2, channels, true, 48000);
            LbrEncSound& s = *b.sound;
            s.group = 1;
            s.bins = bins;
            uint32_t seed = 11u;
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 2 * bins; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    s.spectrum[c][i] =
                        static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / 4096.0f;
                }
            for (int k = 0; k <= bins; ++k)
                for (int c = 0; c < kLbrEncMaxSlots; ++c)
                    s.magByBin[k][c] = -1.0f;
            lbrenc_InitializeNoiseTest(s);
            lbrenc_CalculateNLevels(s);
            for (int k = 0; k < bins; ++k)
                for (int c = 0; c < kLbrEncMaxSlots; ++c)
                    ASSERT_EQ(s.magByBin[k][c], c < channels ? s.toneMag[c][k] : 0.0f) << k << " " << c;
            for (int c = 0; c < kLbrEncMaxSlots; ++c)
                EXPECT_EQ(s.magByBin[bins][c], -1.0f);
            EXPECT_NE(s.toneMag[channels - 1][bins / 2], 0.0f);
        }
    }
}

// The candidates' thresholds, worked from the rule for every bin: w (u s / 64 + 1.5) with w
// 1 / max(width of the bin's neighbourhood, 7), u = k >> (g + 1), s = g + 0.8 up to u = 16 and
// g (1.2 + 0.2 attack) + 0.8 above; every window size and group, and a bin count of no window.
TEST(LbrEncSound, NoiseTestThresholdsOfEveryBin) {
    Bench b(2, 1, true, 48000);
    LbrEncSound& s = *b.sound;
    const struct {
        int bins, group;
        float attack;
    } cases[] = {{4, 0, 1.0f},    {64, 1, 1.5f},   {256, 2, 3.25f}, {1024, 3, 1.0f},
                 {2048, 4, 7.0f}, {4096, 4, 2.5f}, {4096, 0, 1.0f}, {100, 3, 2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bins << " bins, group " << c.group);
        s.bins = c.bins;
        s.group = c.group;
        s.attack = c.attack;
        std::fill(std::begin(s.toneThreshold), std::end(s.toneThreshold), -1.0f);
        lbrenc_InitializeNoiseTest(s);
        const float g = static_cast<float>(c.group);
        for (int k = 0; k < c.bins; ++k) {
            const int lo = std::max(1, k - k / 6 - 2), hi = std::min(c.bins - 1, k + 2 + k / 6);
            const float w = 1.0f / static_cast<float>(std::max(hi - lo, 7));
            const int u = k >> (c.group + 1);
            const float slope = u <= 16 ? g + 0.8f : g * (1.2f + 0.2f * c.attack) + 0.8f;
            ASSERT_EQ(s.toneThreshold[k], w * (static_cast<float>(u) * slope / 64.0f + 1.5f)) << "bin " << k;
        }
        if (c.bins < kLbrEncToneMaxBins) {
            EXPECT_EQ(s.toneThreshold[c.bins], -1.0f); // nothing beyond nb
        }
    }
}

// Tones found at position L belong to the next frame; the frame start makes them current.
TEST(LbrEncSound, TonesAtTheFrameEndOpenTheNextFrame) {
    Bench b(0, 1, false, 12000);
    const int g = 0, bin = 20;
    const int32_t size = 128;
    const double a = midLevel(36);
    b.fill(0, [&](int32_t p) { return a * std::cos(2.0 * kPi * bin * p / size); });
    b.maps();
    ASSERT_EQ(b.run(g, b.n), 0);
    EXPECT_EQ(b.sound->current.count[g], 0);
    ASSERT_EQ(b.sound->next.count[g], 1);
    EXPECT_EQ(b.sound->next.tones[g][0].position, 0);
    EXPECT_EQ(b.sound->next.tones[g][0].bin, bin);
    lbrenc_ClearSound(*b.sound);
    ASSERT_EQ(b.sound->current.count[g], 1);
    EXPECT_EQ(b.sound->current.tones[g][0].bin, bin);
    EXPECT_EQ(b.sound->next.count[g], 0);
    lbrenc_ClearSound(*b.sound);
    EXPECT_EQ(b.sound->current.count[g], 0);
}

TEST(LbrEncSound, SetUpRefusesWhatItCannotHold) {
    auto s = std::make_unique<LbrEncSound>();
    EXPECT_EQ(lbrenc_InitializeSound(*s, 5, 0, 1, false, 12000), -2);
    EXPECT_EQ(lbrenc_InitializeSound(*s, 0, 3, 1, false, 12000), -2);
    EXPECT_EQ(lbrenc_InitializeSound(*s, 0, 0, 0, false, 12000), -2);
    EXPECT_EQ(lbrenc_InitializeSound(*s, 0, 0, 9, false, 12000), -2);
    ASSERT_EQ(lbrenc_InitializeSound(*s, 4, 2, 8, false, 192000), 0);
    EXPECT_FLOAT_EQ(s->bandTop, 1.0f);             // 48000 / 48000
    EXPECT_FLOAT_EQ(s->bandMid, 32000.0f / 48000); // 192000 >> 2 = 48000
    EXPECT_FLOAT_EQ(s->reciprocal[3], 1.0f / 7);
    EXPECT_FLOAT_EQ(s->reciprocal[1369], 1.0f / 1369);
}

} // namespace
