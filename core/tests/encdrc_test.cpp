// The dynamic-range analysis: level codes of known powers, gain curves of the built-in profiles,
// gain codes of known decibels and the two rings, each value worked by hand from the formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/EncCoreEncoder.h"
#include "core/EncDRCAnalysis.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/tests/EncTestFrames.h"

using coreenc::KTLEncDRCAnalysis;

namespace {

// Level code of a smoothed power, in double precision: quarter decibels below 2^23.
int PlainLevelCode(double mean) {
    const double code = std::floor(4.0 * (20.0 * std::log10(8388608.0) - 10.0 * std::log10(mean)) + 0.5);
    return int(std::fmin(std::fmax(code, 0.0), 255.0));
}

} // namespace

TEST(DRCAnalysis, SilenceGivesTheLowestLevel) {
    KTLEncDRCAnalysis d;
    const std::vector<int> zeros(512, 0);
    const int* rows[2] = {zeros.data(), zeros.data()};
    EXPECT_EQ(d.DRCProcessFrame(rows, 2, 512), 255);
    EXPECT_EQ(d.DRCProcessFrame(rows, 0, 512), 255); // no channels: power 0
    EXPECT_EQ(d.Level(), 127);                       // the row form stores the level
}

TEST(DRCAnalysis, FullScaleSquareReachesZeroOnceTheLongHistoryIsFull) {
    KTLEncDRCAnalysis d;
    std::vector<int> square(256), quiet(256, 0);
    for (int i = 0; i < 256; ++i)
        square[size_t(i)] = (i / 8) % 2 ? 8388607 : -8388607;
    const int* rows[2] = {quiet.data(), square.data()}; // the louder channel counts
    const double P = 8388607.0 * 8388607.0;
    // First block: long history P/300, short history P/2; their mean 0.2517 P is 5.99 dB down.
    EXPECT_EQ(d.DRCProcessFrame(rows, 2, 256), 24);
    EXPECT_EQ(PlainLevelCode((P / 300 + P / 2) / 2), 24);
    // Second block: 2P/300 and 5P/6.
    EXPECT_EQ(d.DRCProcessFrame(rows, 2, 256), PlainLevelCode((2 * P / 300 + 5 * P / 6) / 2));
    int code = 0;
    for (int b = 2; b < 300; ++b)
        code = d.DRCProcessFrame(rows, 2, 256);
    EXPECT_EQ(code, 0);
    // 20 dB below full scale: 80 quarter decibels once the history holds nothing else.
    std::vector<int> tenth(256);
    for (int i = 0; i < 256; ++i)
        tenth[size_t(i)] = (i % 2) ? 838861 : -838861;
    const int* low[1] = {tenth.data()};
    for (int b = 0; b < 300; ++b)
        code = d.DRCProcessFrame(low, 1, 256);
    EXPECT_EQ(code, 80);
}

TEST(DRCAnalysis, ScaledDynamicRangeLowersTheLevelByTheGain) {
    KTLEncDRCAnalysis d;
    const std::vector<float> zeros(256, 0.0f);
    ASSERT_EQ(d.DRCProcessFrame(zeros.data(), 256, 1, 256), 1);
    ASSERT_EQ(d.Level(), 255);
    EXPECT_EQ(d.GetScaledDynamicRange(3.0f), 255 - 12);
    EXPECT_EQ(d.GetScaledDynamicRange(-3.0f), 255 - 12);
    EXPECT_EQ(d.GetScaledDynamicRange(0.0f), 255);
    EXPECT_EQ(d.GetScaledDynamicRange(100.0f), 0);
}

TEST(DRCAnalysis, GainCodesOfKnownDecibels) {
    // code = e << 5 | m: gain 2^(e+1) (0.5 + m/64).
    struct {
        double dB;
        int code;
    } cases[] = {
        {23.95, 127},   // e 3, m 31: 15.75 (23.95 dB)
        {40.0, 127},    // limited to 23.95
        {0.0, 0},       // e 0, m 0: 1.0
        {3.0, 13},      // e 0: sqrt(10^(-0.302)) - 0.5 = 0.2063 -> 8 + 4 + 1
        {6.0, 31},      // e 0: 0.4977 -> 31
        {-10.0, -56},   // e -2: sqrt(10^(-0.398)) - 0.5 = 0.1324 -> 8; -64 + 8
        {-24.07, -128}, // e -4: the mantissa rounds to 0
        {-24.08, -128}, {-60.0, -128},
    };
    for (const auto& k : cases)
        EXPECT_EQ(KTLEncDRCAnalysis::db_to_dynrng(k.dB), k.code) << k.dB;
}

TEST(DRCAnalysis, ProfileCurves) {
    // The curve is read at x = L - (dialnorm + 31); dialnorm -31 reads it at L.
    struct {
        unsigned profile;
        double x;
        double dB; // the curve's gain
    } cases[] = {
        {3, -11.0, -5.0}, // music light, 10 dB above E3: 10 - 10/2, no cut-ratio region
        {1, -60.0, 6.0},  // film light below E0: the maximum boost
        {1, -47.0, 3.0},  // boost region: (E1 - x) - (E1 - x)/2
        {1, -30.0, 0.0},  // null band
        {1, -16.0, -2.5}, // cut region: (x - E2)/2
        {1, -1.0, -14.5}, // above E3: 5 + 10 - 10/20
        {5, -40.0, 7.2},  // speech, boost ratio 5: 9 - 9/5
        {4, -70.0, 12.0}, // music standard below E0
    };
    for (const auto& k : cases)
        EXPECT_NEAR(20 * std::log10(KTLEncDRCAnalysis::calculate_gain_from_profile(k.x, k.profile, -31)),
                    k.dB, 1e-9)
            << k.profile << " at " << k.x;
    // Dialnorm moves the curve: 10 more reads it 10 dB lower (x = -1 - (-21 + 31) = -11).
    EXPECT_NEAR(20 * std::log10(KTLEncDRCAnalysis::calculate_gain_from_profile(-1.0, 3, -21)), -5.0, 1e-9);
}

TEST(DRCAnalysis, RingsWrapAtTheirSizes) {
    KTLEncDRCAnalysis d;
    // Subframe ring: eight silent subframes (255), then a loud one whose history is otherwise empty.
    std::vector<float> plane(2 * 512, 0.0f);
    for (int i = 0; i < 8; ++i)
        d.DRCProcessSubFrame(plane.data(), 0, 48000, 1, 2, 2, 512, 512);
    EXPECT_EQ(d.m_nSubFrameWrite, 8);
    for (int i = 0; i < 512; ++i)
        plane[512 + size_t(i)] = (i % 2) ? 8388607.0f : -8388607.0f;
    d.DRCProcessSubFrame(plane.data(), 0, 48000, 1, 2, 2, 512, 512);
    EXPECT_EQ(d.m_nSubFrameWrite, 1);
    EXPECT_EQ(d.m_nSubFrameRing[0], 24);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(d.m_nSubFrameRing[i], 255) << i;

    // Block ring: 515 blocks with profile 0 (code 0, flag 0), then one with film light on silence,
    // whose smoothed level stays finite and far below E0: the maximum boost, 6 dB, code 31.
    const std::vector<float> quiet(256, 0.0f);
    for (int i = 0; i < 515; ++i)
        d.DRCProcessSubSubFrame(quiet.data(), 0, 48000, 1, 1, 1, 256, 256, 0, 0);
    EXPECT_EQ(d.m_nBlockWrite, 515);
    for (int i = 0; i < 515; ++i)
        ASSERT_EQ(d.m_nBlockFlags[i], 0) << i;
    d.DRCProcessSubSubFrame(quiet.data(), 0, 48000, 1, 1, 1, 256, 256, 1, 0);
    EXPECT_EQ(d.m_nBlockWrite, 1);
    EXPECT_EQ(d.m_nBlockRing[0], 31);
    EXPECT_EQ(d.m_nBlockFlags[0], 1);
    EXPECT_EQ(d.m_nBlockRing[1], 0);
}

TEST(DRCAnalysis, BlockLoudnessFollowsAFullScaleSineWithinTheSmoothing) {
    // A full-scale 24-bit sine has mean square 2^45: once the smoothing has settled its loudness
    // is 0 dB; at 48 kHz a block is 256 samples.
    KTLEncDRCAnalysis d;
    const int b = 256, blocks = 400;
    std::vector<float> sine(size_t(b) * blocks);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = float(8388608.0 * std::sin(0.05 * double(i)));
    double L = -1000;
    for (int k = 0; k < blocks; ++k)
        L = d.calculate_rms(sine.data() + size_t(k) * b, b, 1, 0, 0, 1, b);
    EXPECT_NEAR(L, 0.0, 0.1);
    // Silence from a fresh state: 1e-10 below 2^45.
    KTLEncDRCAnalysis q;
    const std::vector<float> zeros(size_t(b), 0.0f);
    EXPECT_NEAR(q.calculate_rms(zeros.data(), b, 1, 0, 0, 1, b), -100.0 - 450.0 * std::log10(2.0), 1e-9);
}

// The smoothing keeps a state per channel for as many channels as the frame has: ten rows, only
// the tenth carrying the full-scale sine, settle at the sine's power shared by ten channels:
// 10 log10(1/10) = -10 dB.
TEST(DRCAnalysis, SmoothingStatesFollowEveryChannelBeyondEight) {
    KTLEncDRCAnalysis d;
    const int b = 256, blocks = 400, channels = 10, rowLength = b * blocks;
    std::vector<float> rows(size_t(channels) * size_t(rowLength), 0.0f);
    for (int i = 0; i < rowLength; ++i)
        rows[size_t(9) * size_t(rowLength) + size_t(i)] = float(8388608.0 * std::sin(0.05 * double(i)));
    double L = -1000;
    for (int k = 0; k < blocks; ++k)
        L = d.calculate_rms(rows.data() + size_t(k) * b, rowLength, channels, 0, 0, 1, b);
    EXPECT_NEAR(L, -10.0, 0.1);
}

// The core encoder's own frame calculator: the subframe's level from the largest channel's band
// power of the frame just analysed, through a history of its own.
TEST(DRCAnalysis, CoreFrameCalculatorReadsTheFramesBandPowers) {
    using namespace coreenc;
    CoreBankConfig bank;
    bank.m_bLossy = true;
    EncCoreSettings s = enctest::FrameEntrySettings(512, 48000, 768000, 1024, 2, 2, false, 0, &bank);
    s.nSubs = 30;
    s.nVqsub = 26;
    CEncoder e(s);
    e.SetupAudioChSubb();
    EncCoreHeader hdr;
    hdr.nAMODE = 2;
    hdr.nSFREQ = 13;
    hdr.nDYNF = 1;
    EncAuxSettings aux;
    e.SetFrameFormat(hdr, aux, {});
    // Before any frame: no power, the lowest level.
    e.DRC(nullptr, 0, 0, 0);
    EXPECT_EQ(e.Aux()->DynRange(0), 255);

    const int len = 16, rowLength = 4 + len;
    std::vector<int> words(1024, 0);
    e.SetWordBuffer(words.data(), 512);
    std::vector<float> in(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
    std::vector<int> recon(in.size(), 0);
    e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < len; ++n)
                in[size_t((c * 32 + k) * rowLength + 4 + n)] = float((c + 1) * 2.0e5 * std::sin(0.3 * n + k));
    e.KTLEncoder(0, 0, nullptr);
    float P = 0.0f;
    for (int c = 0; c < 2; ++c)
        P = std::max(P, CPrmCh_EstimatePower(e.Frame(), 0, c));
    ASSERT_GT(P, 0.0f);
    e.DRC(nullptr, 0, 0, 0);
    // The calculator's second block: long history (0 + P)/300, short history P/2.
    EXPECT_EQ(e.Aux()->DynRange(0), PlainLevelCode((double(P) / 300 + double(P) / 2) / 2));
}
