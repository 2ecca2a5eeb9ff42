// The 32-band and 64-band banks: designed prototypes against their given values and symmetry,
// the derived fixed windows, analysis then synthesis on sines, noise and impulses (error,
// aliasing and stopband printed), and the bank's state handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/internal/QmfPrototypes.h"
#include "core/internal/QmfSynthesis.h"
#include "core/tests/BankHarness.h"
#include "core/tests/ReportCapture.h"

namespace {

struct Prototype {
    const char* name;
    const double* p;
    int taps;
    int bands;
};
const Prototype kPrototypes[] = {
    {"P0", kQmfPrototypeP0, 512, 32}, {"P1", kQmfPrototypeP1, 512, 32}, {"Q", kQmfPrototypeQ, 1024, 64}};

// The symmetric low-pass behind a stored prototype: h[n] = P[n] (-1)^floor(n / 2M).
std::vector<double> LowPass(const Prototype& pr) {
    std::vector<double> h(pr.taps);
    for (int n = 0; n < pr.taps; ++n)
        h[n] = ((n / (2 * pr.bands)) % 2 ? -1.0 : 1.0) * pr.p[n];
    return h;
}

double Magnitude(const std::vector<double>& h, double w) {
    std::complex<double> s = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        s += h[n] * std::polar(1.0, -w * static_cast<double>(n));
    return std::abs(s);
}

// Smallest attenuation in dB from `edge` (in units of pi/M) to pi.
double StopbandDb(const Prototype& pr, double edge) {
    const std::vector<double> h = LowPass(pr);
    double worst = 0.0;
    const double from = edge * M_PI / pr.bands;
    for (int i = 0; i <= 6000; ++i)
        worst = std::max(worst, Magnitude(h, from + (M_PI - from) * i / 6000.0));
    return -20.0 * std::log10(worst);
}

} // namespace

TEST(QmfPrototypes, GivenValuesAntisymmetryAndGain) {
    struct Given {
        const double* p;
        int index;
        double value;
    };
    const Given given[] = {
        {kQmfPrototypeP0, 0, -1.390191784e-07},       {kQmfPrototypeP0, 1, -1.693738625e-07},
        {kQmfPrototypeP0, 2, -2.030677564e-07},       {kQmfPrototypeP0, 255, -0.01788828894},
        {kQmfPrototypeP0, 256, 0.01788828894},        {kQmfPrototypeP1, 0, 1.140033170634188e-10},
        {kQmfPrototypeP1, 1, 7.138742091635584e-11},  {kQmfPrototypeP1, 2, -8.358679581777409e-09},
        {kQmfPrototypeP1, 255, -0.01892151640198181}, {kQmfPrototypeP1, 256, 0.01892151640198181},
        {kQmfPrototypeQ, 0, -7.127938986604168e-08},  {kQmfPrototypeQ, 1, -7.0950903150875e-08},
        {kQmfPrototypeQ, 511, -0.00894515982237636},  {kQmfPrototypeQ, 512, 0.00894515982237636},
    };
    for (const Given& g : given)
        EXPECT_EQ(g.p[g.index], g.value) << g.index;
    for (const Prototype& pr : kPrototypes) {
        double sum = 0.0;
        for (int n = 0; n < pr.taps; ++n) {
            EXPECT_EQ(pr.p[pr.taps - 1 - n], -pr.p[n]) << pr.name << " " << n;
            sum += pr.p[n];
        }
        EXPECT_NEAR(sum, 0.0, 1e-15) << pr.name;
        // The low-pass behind the table has unity gain at DC.
        const std::vector<double> h = LowPass(pr);
        double dc = 0.0;
        for (double v : h)
            dc += v;
        EXPECT_NEAR(dc, pr.bands == 64 ? std::sqrt(8.0 / 7.99888) : 1.0, 1e-4) << pr.name;
    }
}

TEST(QmfPrototypes, FixedWindowsReproduceGivenEntries) {
    int w0[512], w1[512], v[1024];
    BuildFixedPrototype(kQmfPrototypeP0, 512, kQmf32FixedScale, w0);
    BuildFixedPrototype(kQmfPrototypeP1, 512, kQmf32FixedScale, w1);
    BuildFixedPrototype(kQmfPrototypeQ, 1024, kQmf64FixedScale, v);
    EXPECT_EQ(kQmf32FixedScale, 379625056.0);
    EXPECT_EQ(w0[0], -53);
    EXPECT_EQ(w0[255], -6790843);
    EXPECT_EQ(w1[2], -3);
    EXPECT_EQ(w1[255], -7183082);
    EXPECT_EQ(v[0], -38);
    EXPECT_EQ(v[511], -4802396);
    int window[1024];
    BuildFixedSynthesisWindow(w0, 512, 32, window);
    for (int n = 0; n < 1024; ++n)
        EXPECT_EQ(window[n], (n % 64) < 16 ? w0[n % 512] : -w0[n % 512]) << n;
}

TEST(QmfPrototypes, StopbandAttenuation) {
    for (const Prototype& pr : kPrototypes) {
        const double at1 = StopbandDb(pr, 1.0);
        const double at12 = StopbandDb(pr, 1.2);
        std::printf("%s stopband: %.1f dB from pi/M, %.1f dB from 1.2 pi/M\n", pr.name, at1, at12);
        if (std::string(pr.name) != "P1") {
            EXPECT_GE(at1, 90.0) << pr.name; // the near-perfect-reconstruction designs
        }
    }
}

namespace {

struct Signal {
    const char* name;
    std::vector<float> x;
};

std::vector<Signal> TestSignals(int length, int bands, double level = 1.0) {
    std::vector<Signal> out;
    const double amp = 4000000.0 * level;
    // Sines at band centres and band edges across the whole range.
    for (double f : {0.3, 3.5, 5.0, 12.5, 16.0, 23.5, 31.0, 31.5}) {
        Signal s{nullptr, std::vector<float>(length)};
        const double w = f * M_PI / bands * (bands == 64 ? 2.0 : 1.0); // band f of 32
        for (int n = 0; n < length; ++n)
            s.x[n] = static_cast<float>(std::lrint(amp * std::sin(w * n + 0.3)));
        static std::vector<std::string> names;
        names.push_back("sine at band " + std::to_string(f));
        s.name = names.back().c_str();
        out.push_back(std::move(s));
    }
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 1500000.0 * level);
    Signal noise{"white noise", std::vector<float>(length)};
    for (float& v : noise.x)
        v = static_cast<float>(std::lrint(std::max(-8e6, std::min(8e6, g(rng)))));
    out.push_back(std::move(noise));
    Signal imp{"impulses", std::vector<float>(length)};
    for (int n = 700; n < length; n += 1111)
        imp.x[n] = static_cast<float>(((n / 1111) % 2 ? 7000000.0 : -5000000.0) * level);
    out.push_back(std::move(imp));
    return out;
}

struct Figures {
    double errorDb;  // rms error against rms signal
    double maxError; // in 24-bit steps
};

// Analysis, rounding of the subbands to integers, fixed synthesis; output against the input
// delayed by the bank's N - M samples.
Figures RoundTrip(int bands, int filterFlag, const std::vector<float>& x) {
    const int blocks = 64;
    const int frame = bands * blocks;
    BankHarness hb(bands, bands == 32 ? 48000 : 96000, blocks);
    hb.config.m_nCoreFilterType = filterFlag;
    std::vector<int> y;
    if (bands == 32) {
        CAnalSynthQMFCore bank(hb.config);
        for (size_t at = 0; at + frame <= x.size(); at += frame) {
            hb.config.m_pCoreInput[0][0] = const_cast<float*>(x.data() + at);
            bank.AnalQMFCoreAllCh(blocks);
            hb.Quantise();
            bank.AnalQMFSynthCoreAllCh(blocks, 0);
            y.insert(y.end(), hb.recon.begin(), hb.recon.end());
        }
    } else {
        CAnalSynthQMFExt bank(hb.config);
        for (size_t at = 0; at + frame <= x.size(); at += frame) {
            hb.config.m_pCoreInput[0][0] = const_cast<float*>(x.data() + at);
            bank.AnalQMFExtAllCh(blocks);
            hb.Quantise();
            bank.ExtQMFSynthAllCh(blocks, 0);
            y.insert(y.end(), hb.recon.begin(), hb.recon.end());
        }
    }
    const int delay = 16 * bands - bands;
    double e2 = 0.0, s2 = 0.0, worst = 0.0;
    for (size_t n = static_cast<size_t>(delay) + 2048; n < y.size(); ++n) {
        const double e = y[n] - static_cast<double>(x[n - delay]);
        e2 += e * e;
        s2 += static_cast<double>(x[n - delay]) * x[n - delay];
        worst = std::max(worst, std::fabs(e));
    }
    return Figures{10.0 * std::log10(e2 / s2), worst};
}

} // namespace

TEST(QmfRoundTrip, AnalysisThenFixedSynthesis) {
    struct Bank {
        const char* name;
        int bands;
        int flag;
        double level;        // signal level against the loud set (sines at 4e6, noise 1.5e6 rms)
        double maxErrorDb;   // bound on the rms error of every signal
        double maxStepError; // bound on the largest sample error, in 24-bit steps
    };
    // Besides the bank's own error (see DoubleBank below) the system adds the rounding of the
    // subbands to integers (some 1.6 steps rms through the synthesis gain of sqrt(32)) and the
    // fixed-point synthesis, whose transform drops two input bits when a block's subband
    // magnitudes sum above 2^22 (loud signals). The near-perfect designs P0 and Q add their
    // own reconstruction error near -75 dB.
    const Bank banks[] = {
        {"32 bands, P0", 32, 0, 1.0, -74.0, 4000.0},
        {"32 bands, P1", 32, 1, 1.0, -94.0, 200.0},
        {"64 bands, Q", 64, 0, 1.0, -72.0, 6000.0},
    };
    for (const Bank& b : banks) {
        for (const Signal& s : TestSignals(b.bands * 64 * 12, b.bands, b.level)) {
            const Figures f = RoundTrip(b.bands, b.flag, s.x);
            std::printf("%s, %s: error %.1f dB, largest %.0f steps\n", b.name, s.name, f.errorDb, f.maxError);
            EXPECT_LT(f.errorDb, b.maxErrorDb) << b.name << " " << s.name;
            EXPECT_LE(f.maxError, b.maxStepError) << b.name << " " << s.name;
        }
    }
}

TEST(QmfCore, HistoryIndexCyclesAndHighRateSkipsSynthesis) {
    BankHarness hb(32, 48000, 1);
    std::vector<float> x(32, 1.0f);
    hb.config.m_pCoreInput[0][0] = x.data();
    CAnalSynthQMFCore bank(hb.config);
    const int expected[] = {480, 448, 416, 384, 352, 320, 288, 256, 224, 192, 160, 128, 96, 64, 32, 0};
    EXPECT_EQ(bank.m_pHistoryIndex[0], 0);
    for (int e : expected) {
        bank.AnalQMFSynthCoreAllCh(1, 0);
        EXPECT_EQ(bank.m_pHistoryIndex[0], e);
    }
    hb.config.m_nCoreInputRate = 96000;
    bank.AnalQMFSynthCoreAllCh(1, 0);
    EXPECT_EQ(bank.m_pHistoryIndex[0], 0); // nothing ran
}

TEST(QmfCore, FilterFlagSelectsPrototypeAndWindow) {
    for (int flag : {0, 1}) {
        BankHarness hb(32, 48000, 1);
        hb.config.m_nCoreFilterType = flag;
        CAnalSynthQMFCore bank(hb.config);
        EXPECT_EQ(bank.m_pPrototype, flag ? bank.m_pPrototype1 : bank.m_pPrototype0);
        EXPECT_EQ(bank.m_pSynthWindow[255], flag ? 7183082 : 6790843); // 255 mod 64 >= 16: negated
        EXPECT_EQ(bank.m_pSynthWindow[16],
                  -static_cast<int>(
                      std::lround((flag ? kQmfPrototypeP1 : kQmfPrototypeP0)[16] * kQmf32FixedScale)));
        EXPECT_EQ(bank.m_rInputGain, 5.65685415f);
        uint32_t bits;
        std::memcpy(&bits, &bank.m_rInputGain, 4);
        EXPECT_EQ(bits, 0x40B504F3u);
    }
}

TEST(QmfCore, InvalidSimdFlagFailsConstructionAndAnalysis) {
    BankHarness hb(32, 48000, 1);
    ReportCapture reports;
    hb.config.nProcSIMDSupport = 2;
    EXPECT_THROW({ CAnalSynthQMFCore bank(hb.config); }, const char*);
    try {
        CAnalSynthQMFCore bank(hb.config);
    } catch (const char* what) {
        EXPECT_STREQ(what, "RunTimeError");
    }
    EXPECT_NE(reports.err.find("CAnalSynthQMFCore::CAnalSynthQMFCore: Invalid nProcSIMDSupport flag!"),
              std::string::npos);
    hb.config.nProcSIMDSupport = 100;
    CAnalSynthQMFCore bank(hb.config);
    hb.config.nProcSIMDSupport = 5;
    try {
        bank.AnalQMFCoreAllCh(1);
        ADD_FAILURE() << "no error";
    } catch (const char* what) {
        EXPECT_STREQ(what, "RunTimeError");
    }
}

TEST(QmfExt, HistoryIndexCycles) {
    BankHarness hb(64, 96000, 1);
    CAnalSynthQMFExt bank(hb.config);
    for (int i = 1; i <= 16; ++i) {
        bank.ExtQMFSynthAllCh(1, 0);
        EXPECT_EQ(bank.m_pHistoryIndex[0], (1024 - 64 * i) & 1023);
    }
}

namespace {

// A plain double-precision model of the bank: the analysis as the encoder computes it (windowed
// history, 2M-fold, direct DCT-IV) and the synthesis as the decoder's step (history ring,
// doubled window, partial sums), with no rounding anywhere. Returns the largest error against
// the input delayed by N - M, in 24-bit steps.
double DoubleBankMaxError(const double* p, int M, double gain, double dctScale, double wscale,
                          const std::vector<double>& x) {
    const int N = 16 * M;
    const int h = M / 2;
    std::vector<double> H(N, 0.0), Hs(N, 0.0), O(M, 0.0), W(2 * N), y;
    for (int n = 0; n < 2 * N; ++n)
        W[n] = p[n % N] * wscale * ((n % (2 * M)) >= h ? -1.0 : 1.0);
    auto dct = [&](const std::vector<double>& u) {
        std::vector<double> s(M);
        for (int k = 0; k < M; ++k) {
            double acc = 0.0;
            for (int n = 0; n < M; ++n)
                acc += u[n] * std::cos(M_PI * (2 * k + 1) * (2 * n + 1) / (4.0 * M));
            s[k] = dctScale * acc;
        }
        return s;
    };
    int e = 0;
    for (size_t b = 0; b + M <= x.size(); b += M) {
        for (int i = 0; i < M; ++i)
            H[N - M + i] = gain * x[b + i];
        std::vector<double> A(2 * M, 0.0), U(M);
        for (int m = 0; m < 2 * M; ++m)
            for (int j = 0; j < 8; ++j)
                A[m] += p[2 * M * j + m] * H[2 * M * j + m];
        for (int n = 0; n < M; ++n)
            U[n] = A[n] - A[M - 1 - n] - A[M + n] - A[2 * M - 1 - n];
        const std::vector<double> c = dct(U);
        std::copy(H.begin() + M, H.end(), H.begin());
        const std::vector<double> v = dct(c);
        const int a = e & M;
        const int f = ((N - e) & (0x1000 - 2 * M)) + 2 * a;
        for (int n = 0; n < h; ++n) {
            Hs[e + n] = v[n] - v[M - 1 - n];
            Hs[e + h + n] = v[n] + v[M - 1 - n];
        }
        e = (e - M) & (N - 1);
        std::vector<double> out(M);
        for (int j = 0; j < h; ++j) {
            out[j] = O[j];
            out[h + j] = O[h + j];
            for (int m = 0; m < 8; ++m) {
                out[j] += Hs[a + j + 2 * M * m] * W[f + j + 2 * M * m];
                out[h + j] += Hs[a + h - 1 - j + 2 * M * m] * W[f + h + j + 2 * M * m];
            }
        }
        const int f2 = (f + M) & (N - 1);
        for (int j = 0; j < h; ++j) {
            O[j] = O[h + j] = 0.0;
            for (int m = 0; m < 8; ++m) {
                O[j] += Hs[a + h + j + 2 * M * m] * W[f2 + j + 2 * M * m];
                O[h + j] += Hs[a + M - 1 - j + 2 * M * m] * W[f2 + h + j + 2 * M * m];
            }
        }
        y.insert(y.end(), out.begin(), out.end());
    }
    double worst = 0.0;
    for (size_t n = static_cast<size_t>(N); n < y.size(); ++n)
        worst = std::max(worst, std::fabs(y[n] - x[n - (N - M)]));
    return worst;
}

} // namespace

TEST(QmfDoubleBank, PerfectReconstructionPrototypeWithinOneStep) {
    // Full-scale white noise through the bank in double precision: the prototype's own
    // reconstruction error, free of the system's integer subbands and fixed-point synthesis.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-8388608.0, 8388607.0);
    std::vector<double> x(32 * 300);
    for (double& v : x)
        v = u(rng);
    const double p1 =
        DoubleBankMaxError(kQmfPrototypeP1, 32, 4.0 * std::sqrt(2.0), 0.25, kQmf32FloatScale, x);
    const double p0 =
        DoubleBankMaxError(kQmfPrototypeP0, 32, 4.0 * std::sqrt(2.0), 0.25, kQmf32FloatScale, x);
    std::vector<double> x64(64 * 160);
    for (double& v : x64)
        v = u(rng);
    const double q = DoubleBankMaxError(kQmfPrototypeQ, 64, 7.99888, std::sqrt(2.0) / 8.0, 512.0, x64);
    std::printf("double-precision bank, full-scale noise, largest error: P1 %.3g steps, P0 %.0f "
                "steps, Q %.0f steps\n",
                p1, p0, q);
    EXPECT_LT(p1, 1.0);
    EXPECT_LT(p0, 8388608.0 * 1e-3);
    EXPECT_LT(q, 8388608.0 * 1e-3);
}

TEST(QmfCore, ExtendedChannelsFollowTheLfeSlot) {
    // Two core channels, the LFE, one extended channel: the extended channel is analysed from
    // input slot 3 into subband rows 64..95 and synthesised into reconstruction slot 3.
    const int blocks = 4;
    BankHarness all(32, 48000, blocks, 3);
    all.config.m_nNumCoreCh = 2;
    all.config.m_nExtendedChannels = 1;
    all.config.m_nLFE = 2;
    std::vector<int> recon(4 * 32 * blocks, 0);
    all.config.m_pCoreRecon = recon.data();
    std::vector<std::vector<float>> in(4, std::vector<float>(32 * blocks));
    for (int s = 0; s < 4; ++s)
        for (int n = 0; n < 32 * blocks; ++n)
            in[s][n] = static_cast<float>((s + 1) * 100000 * std::sin(0.05 * (s + 1) * n));
    for (int s = 0; s < 4; ++s)
        all.config.m_pCoreInput[0][s] = in[s].data();
    CAnalSynthQMFCore bank(all.config);
    bank.AnalQMFCoreAllCh(blocks);
    all.Quantise();
    bank.AnalQMFSynthCoreAllCh(blocks, 0);
    // The same input alone through a one-channel bank.
    const int slots[] = {0, 1, 3};
    for (int ch = 0; ch < 3; ++ch) {
        BankHarness one(32, 48000, blocks);
        one.config.m_pCoreInput[0][0] = in[slots[ch]].data();
        CAnalSynthQMFCore single(one.config);
        single.AnalQMFCoreAllCh(blocks);
        one.Quantise();
        single.AnalQMFSynthCoreAllCh(blocks, 0);
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < blocks; ++n)
                ASSERT_EQ(all.Sub(ch, k, n), one.Sub(0, k, n)) << ch;
        for (int i = 0; i < 32 * blocks; ++i)
            ASSERT_EQ(recon[slots[ch] * all.config.m_nCoreReconStride + i], one.recon[i]) << ch;
    }
    for (int i = 0; i < 32 * blocks; ++i)
        EXPECT_EQ(recon[2 * all.config.m_nCoreReconStride + i], 0); // the LFE slot is untouched
}
