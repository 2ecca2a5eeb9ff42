// Core-rate decimation and the LFE channel: the designed FIR tables against their given values,
// symmetry, gains and bands; the delays the configuration receives; the refused decimation by
// 128; decimation, quantisation and bit-exact rebuild of the LFE.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <vector>

#include "core/CDecimator.h"
#include "core/CLFEch.h"
#include "core/internal/FirFilters.h"
#include "core/tests/ReportCapture.h"

namespace {

// Evaluates the filter's frequency response at the one frequency f by direct summation, with fs
// the rate the taps run at. Taking the magnitude drops the linear phase of a symmetric filter, so
// its delay does not enter.
double Response(const double* h, int taps, double f, double fs) {
    std::complex<double> s = 0.0;
    for (int n = 0; n < taps; ++n)
        s += h[n] * std::polar(1.0, -2.0 * M_PI * f / fs * n);
    return std::abs(s);
}

struct Bands {
    double passRippleDb; // largest deviation from unity gain in the passband
    double stopDb;       // smallest attenuation in the stopband
};

// Scans 401 points over 0 to pass and 4001 over stop to fs/2, ends included, and divides by gain
// so that the nominal level reads 0 dB. The stopband grid must stay finer than the filter's lobes:
// 1152 taps at 48 kHz give lobes about 42 Hz wide, and the step there is about 6 Hz.
Bands Measure(const double* h, int taps, double fs, double pass, double stop, double gain) {
    // Both start at the best possible figure, so each scanned point can only worsen them. A point
    // with zero response gives infinite attenuation, which the minimum ignores.
    Bands b{0.0, 1e9};
    for (int i = 0; i <= 400; ++i) {
        const double a = Response(h, taps, pass * i / 400.0, fs) / gain;
        b.passRippleDb = std::max(b.passRippleDb, std::fabs(20.0 * std::log10(a)));
    }
    for (int i = 0; i <= 4000; ++i) {
        const double a = Response(h, taps, stop + (fs / 2 - stop) * i / 4000.0, fs) / gain;
        b.stopDb = std::min(b.stopDb, -20.0 * std::log10(a));
    }
    return b;
}

// Exact equality is intended: symmetry gives linear phase, hence a delay of (taps - 1) / 2 at each
// frequency, which the expected delays below rest on.
template <typename T> void ExpectSymmetric(const T* h, int taps) {
    for (int n = 0; n < taps; ++n)
        EXPECT_EQ(h[n], h[taps - 1 - n]) << n;
}

// The defaults select the FIR path with decimation by 64. Tests that need another path change
// config before constructing CLFEch, since its constructor reads the settings and writes
// m_nLFEDelay back.
struct LfeConfig {
    explicit LfeConfig(int rate = 48000, int frameSize = 2048, int subframes = 4) {
        config.m_nCoreInputRate = rate;
        config.m_bLossy = true;
        config.m_bLossless = true;
        config.m_nLFE = 2;
        config.m_nCoreFrameSize = frameSize;
        config.m_nNumSubframes = subframes;
        // Set by hand because no CDecimator runs here; the values match those OrdersAndDelays
        // expects from it at 48 and 96 kHz.
        config.m_nLFEDecimOrder = rate > 48000 ? 15 : 0;
    }
    CoreBankConfig config;
    ReportCapture reports;
};

} // namespace

TEST(FirTables, GivenValuesSymmetryAndGain) {
    EXPECT_EQ(kCoreDecimationFilter[0], -6.044004176453855e-06);
    EXPECT_EQ(kCoreDecimationFilter[127], 0.432577590893192);
    EXPECT_EQ(kCoreDecimationFilter[128], 0.432577590893192);
    EXPECT_EQ(kLfeDecimationFilter[0], -6.9683909e-06);
    EXPECT_EQ(kLfeDecimationFilter[575], 0.0074204096);
    EXPECT_EQ(kLfeDecimationFilter[576], 0.0074204096);
    ExpectSymmetric(kCoreDecimationFilter, 256);
    ExpectSymmetric(kLfeDecimationFilter, 1152);
    ExpectSymmetric(kLfeInterpolationFilter, 512);
    double s1 = 0.0, s2 = 0.0;
    for (double v : kCoreDecimationFilter)
        s1 += v;
    for (double v : kLfeDecimationFilter)
        s2 += v;
    EXPECT_NEAR(s1, 1.0, 1e-12);
    EXPECT_NEAR(s2, 1.0, 1e-12);
    const int32_t first[] = {6103, 1930, 2228, 2552, 2904, 3287, 3704, 4152};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(kLfeInterpolationFilter[i], first[i]);
    EXPECT_EQ(kLfeInterpolationFilter[255], 6290049);
    EXPECT_EQ(kLfeInterpolationFilter[256], 6290049);
    int64_t total = 0;
    // Interpolating by 64 uses taps p, p + 64, ... p + 448 for output phase p. Unequal branch sums
    // would turn a constant input into a ripple repeating every 64 outputs. The integer total must
    // still be exact, so the small branch errors have to cancel.
    for (int p = 0; p < 64; ++p) {
        int64_t branch = 0;
        for (int k = 0; k < 8; ++k)
            branch += kLfeInterpolationFilter[p + 64 * k];
        EXPECT_NEAR(static_cast<double>(branch), 8388608.0, 8.0) << p; // about 1.0 each
        total += branch;
    }
    EXPECT_EQ(total, int64_t{64} << 23);
}

TEST(FirTables, PassAndStopBands) {
    const Bands core = Measure(kCoreDecimationFilter, 256, 96000, 21600, 24000, 1.0);
    const Bands lfe = Measure(kLfeDecimationFilter, 1152, 48000, 100, 256, 1.0);
    std::vector<double> interp(512);
    for (int i = 0; i < 512; ++i)
        interp[i] = kLfeInterpolationFilter[i] / 8388608.0;
    // The nominal gain is 64, not 1, because the filter must make up for the 63 zeros between
    // successive LFE samples.
    const Bands up = Measure(interp.data(), 512, 48000, 100, 469, 64.0);
    std::printf("core decimation by 2: passband 0-21.6 kHz within %.5f dB, stopband from 24 kHz "
                "%.1f dB\n",
                core.passRippleDb, core.stopDb);
    std::printf("LFE decimation by 64: passband 0-100 Hz within %.5f dB, stopband from 256 Hz "
                "%.1f dB\n",
                lfe.passRippleDb, lfe.stopDb);
    std::printf("LFE interpolation by 64: passband 0-100 Hz within %.4f dB, stopband from 469 Hz "
                "%.1f dB\n",
                up.passRippleDb, up.stopDb);
    EXPECT_LT(core.passRippleDb, 0.002);
    EXPECT_GT(core.stopDb, 90.0);
    EXPECT_LT(lfe.passRippleDb, 0.1);
    EXPECT_GT(lfe.stopDb, 60.0);
    EXPECT_LT(up.passRippleDb, 0.1);
    EXPECT_GT(up.stopDb, 50.0);
}

TEST(CDecimatorTest, OrdersAndDelays) {
    struct Case {
        int rate;
        int mode;
        int lfeOrder, coreOrder, delay;
    };
    // At 48 kHz nothing is decimated. At 96 kHz, mode 1 uses the 256-tap core filter and mode 8 a
    // 16-tap one, for which m_pCoreFilter stays null. The delays are whole numbers beside the
    // half-sample centres 127.5 and 7.5.
    const Case cases[] = {{48000, 1, 0, 0, 0}, {96000, 1, 15, 255, 128}, {96000, 8, 15, 15, 7}};
    for (const Case& c : cases) {
        CoreBankConfig config;
        config.m_nCoreInputRate = c.rate;
        config.m_bLossy = true;
        config.m_nHighRateMode = c.mode;
        CDecimator d(config);
        EXPECT_EQ(config.m_nLFEDecimOrder, c.lfeOrder);
        EXPECT_EQ(config.m_nCoreDecimOrder, c.coreOrder);
        EXPECT_EQ(config.m_nHighRateAnalysisDelay, c.delay);
        EXPECT_EQ(d.m_pCoreFilter != nullptr, c.coreOrder == 255);
    }
}

TEST(CDecimatorTest, HalvesASignalKeepingTheBand) {
    CoreBankConfig config;
    config.m_nCoreInputRate = 96000;
    config.m_bLossy = true;
    config.m_nLFE = 2;
    config.m_nNumCoreCh = 1;
    config.m_nCoreInputFrameLength = 2048;
    CDecimator d(config);
    // 1 kHz (kept) plus 30 kHz (removed) at 96 kHz, with 255 history samples in front.
    std::vector<float> x(2048 + 255), lfeIn(2048 + 255), lfeOut(1024);
    for (size_t n = 0; n < x.size(); ++n) {
        // Unless it is filtered out, 30 kHz folds to 48 - 30 = 18 kHz at the halved rate and shows
        // up in the error.
        x[n] = static_cast<float>(1e6 * std::sin(2 * M_PI * 1000.0 * n / 96000.0) +
                                  1e6 * std::sin(2 * M_PI * 30000.0 * n / 96000.0));
        lfeIn[n] = 5000.0f;
    }
    std::vector<float> original = x;
    // The pointers address the oldest history sample, not the first new one. The LFE slot follows
    // the single core channel.
    config.m_pCoreInput[1][0] = x.data();
    config.m_pCoreInput[1][1] = lfeIn.data();
    // The core result replaces the start of x, which is why the loop below reads x[i] as output;
    // the LFE goes to the separate buffer.
    d.Decimate4CoreAllCh(lfeOut.data());
    double worst = 0.0;
    for (int i = 0; i < 1024; ++i) {
        // Output i is centred on input 2i + 127.5.
        const double want = 1e6 * std::sin(2 * M_PI * 1000.0 * (2 * i + 127.5) / 96000.0);
        worst = std::max(worst, std::fabs(x[i] - want));
        EXPECT_NEAR(lfeOut[i], 5000.0f, 0.01f); // the 16-tap LFE filter keeps DC
    }
    EXPECT_LT(worst, 1e6 * 1e-4); // 30 kHz gone, 1 kHz intact
}

TEST(CLFEchTest, DelaysAndRefusedDecimationBy128) {
    {
        LfeConfig c;
        CLFEch lfe(c.config);
        // Equals the 831 samples of the FIR chain less the 480 that the 32-band filter bank takes.
        EXPECT_EQ(c.config.m_nLFEDelay, 351);
        EXPECT_EQ(lfe.m_nDecimationFactor, 64);
        // 2048 samples / 4 subframes / 64 = 8.
        EXPECT_EQ(lfe.m_nSamplesPerSubframe, 8);
    }
    {
        LfeConfig c(96000, 4096, 4);
        CLFEch lfe(c.config);
        EXPECT_EQ(c.config.m_nLFEDelay, 704);
    }
    {
        LfeConfig c;
        c.config.m_nLFE = 1;
        // The refusal comes from the constructor as a thrown string, after the message has been
        // reported.
        try {
            CLFEch lfe(c.config);
            ADD_FAILURE() << "decimation by 128 accepted";
        } catch (const char* what) {
            EXPECT_STREQ(what, "PROGRAM TERMINATED");
        }
        EXPECT_NE(c.reports.err.find("LFE decimation by 128 is not supported"), std::string::npos);
        EXPECT_EQ(c.reports.failures, std::vector<std::string>{"PROGRAM TERMINATED"});
    }
    {
        LfeConfig c; // lossy only: the IIR path decimates by 128 as configured
        c.config.m_nLFE = 1;
        c.config.m_bLossless = false;
        CLFEch lfe(c.config);
        EXPECT_EQ(lfe.m_nDecimationFactor, 128);
        EXPECT_EQ(c.config.m_nLFEDelay, 0);
    }
}

TEST(CLFEchTest, FirPathRebuildsTheLfeWithTheConfiguredDelay) {
    LfeConfig c;
    CLFEch lfe(c.config);
    const int frame = 2048;
    // Each filter alone delays by a half sample, 575.5 and 255.5; only their sum is whole, so
    // input and output can be compared sample by sample.
    const int delay = 831; // (1152 - 1) / 2 + (512 - 1) / 2
    const int frames = 8;
    std::vector<float> x(frame * frames);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float>(3e6 * std::sin(2 * M_PI * 40.0 * n / 48000.0));
    std::vector<int> y;
    for (int f = 0; f < frames; ++f) {
        // One object handles all frames in order, because the filter history has to carry over
        // each frame boundary.
        lfe.m_pInput = x.data() + f * frame;
        lfe.DecimationFIR();
        std::vector<int> out(frame);
        lfe.InterpolationFIR(out.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    double e2 = 0.0, s2 = 0.0;
    // Skips the start-up: the two filters together span fewer than 1700 samples, and n - delay
    // stays non-negative.
    for (size_t n = 3000; n < y.size(); ++n) {
        const double e = y[n] - static_cast<double>(x[n - delay]);
        e2 += e * e;
        s2 += static_cast<double>(x[n - delay]) * x[n - delay];
    }
    const double snr = 10.0 * std::log10(s2 / e2);
    std::printf("LFE decimation, 8-bit quantisation and interpolation of 40 Hz: %.1f dB SNR\n", snr);
    EXPECT_GT(snr, 35.0);
    for (int s = 0; s < 4; ++s)
        EXPECT_GT(lfe.m_pScaleIndex[s], 100);
}

TEST(CLFEchTest, SilenceTakesScaleIndexZeroInBothPaths) {
    // The flag picks the path at construction, so the decimation call below must match it.
    for (bool lossless : {true, false}) {
        LfeConfig c;
        c.config.m_bLossless = lossless;
        CLFEch lfe(c.config);
        std::vector<float> x(2048, 0.0f);
        lfe.m_pInput = x.data();
        if (lossless)
            lfe.DecimationFIR();
        else
            lfe.DecimationIIR();
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(lfe.m_pScaleIndex[s], 0);
        // 4 subframes of 8 samples.
        for (int m = 0; m < 32; ++m)
            EXPECT_EQ(lfe.m_pQuantised[m], 0.0f);
    }
}

TEST(CLFEchTest, DoubleRateStageUsesThePreviousFrameSample) {
    LfeConfig c(96000, 2048, 4);
    CLFEch lfe(c.config);
    std::vector<float> x(2048);
    std::vector<int> base(2048), out(4096);
    int previous = 0;
    for (int f = 0; f < 3; ++f) {
        // The offset 2048 f keeps the sine continuous across frames, so a wrong carried sample
        // shows up at l = 0.
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = static_cast<float>(2e6 * std::sin(2 * M_PI * 30.0 * (n + 2048.0 * f) / 48000.0));
        lfe.m_pInput = x.data();
        lfe.DecimationFIR();
        lfe.InterpolationFIR(base.data());
        // Receives only the output buffer and so works from state held in lfe; the call follows
        // the other two for the same frame.
        lfe.InterpFIR96k(out.data());
        for (int l = 0; l < 2048; ++l) {
            const int64_t u1 = base[l];
            const int64_t u0 = l == 0 ? previous : base[l - 1];
            // The weights, about 1/4 and 3/4, sum to 2^23, so a constant passes unchanged, and 1
            // << 22 rounds to nearest. With u0 = 0 and u1 = 1000 the pair is 250 and 750. The
            // products need 64 bits.
            EXPECT_EQ(out[2 * l], static_cast<int>((2097471 * u1 + 6291137 * u0 + (1 << 22)) >> 23));
            EXPECT_EQ(out[2 * l + 1], static_cast<int>((6291137 * u1 + 2097471 * u0 + (1 << 22)) >> 23));
        }
        // Becomes u0 for the next frame's first pair; it starts at 0, as before the first frame
        // there is only silence.
        previous = base[2047];
    }
}

TEST(CLFEchTest, DoubleRateWorkAreaOverflowIsRefused) {
    LfeConfig c(96000, 4096, 1); // 64 LFE samples: 2 * (64 * 64 + 1) work entries > 5106
    CLFEch lfe(c.config);
    // Large enough for the whole 8192-sample result, so the refusal concerns the internal work
    // area. Construction succeeds; the error arises only in the call.
    std::vector<int> out(64 * 64 * 2);
    try {
        lfe.InterpFIR96k(out.data());
        ADD_FAILURE() << "no error";
    } catch (const char* what) {
        EXPECT_STREQ(what, "RunTimeError");
    }
}
