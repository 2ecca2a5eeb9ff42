// Delay, SNR, segmental SNR and noise-to-mask ratio of a signal against its reference.
#include "quality/Quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ktlquality {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScaleSPL = 96.0;
// Keeps logarithms and divisions finite for silence: a frame of zeros gives equal geometric and
// arithmetic means, so a flatness near 0 dB instead of a NaN.
constexpr double kTiny = 1e-30;

// Zwicker's critical-band edges in Hz, the first 24 upper edges.
constexpr double kEdges[kBands - 1] = {100,  200,  300,  400,  510,  630,  770,   920,
                                       1080, 1270, 1480, 1720, 2000, 2320, 2700,  3150,
                                       3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};

double Sum2(const std::vector<double>& x, size_t first, size_t end) {
    double s = 0.0;
    for (size_t i = first; i < end; ++i)
        s += x[i] * x[i];
    return s;
}

// Smallest power of two not below n (1 for n of 0 or 1); the result is an int, so n must not
// exceed 2^30.
int NextPow2(size_t n) {
    int p = 1;
    while (size_t(p) < n)
        p <<= 1;
    return p;
}

// Power spectrum of one Hann-windowed frame starting at `at` (zeros outside the signal),
// scaled so that a full-scale sine peaks at 96 dB SPL: entries are 10^(SPL / 10).
std::vector<std::complex<double>> Spectrum(const std::vector<double>& x, long at) {
    std::vector<std::complex<double>> s(kFrame);
    for (int n = 0; n < kFrame; ++n) {
        const long i = at + n;
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * n / kFrame);
        s[size_t(n)] = (i >= 0 && size_t(i) < x.size()) ? w * x[size_t(i)] : 0.0;
    }
    Fft(s);
    // A full-scale sine centred on a bin comes out of the transform with magnitude kFrame / 2
    // times the window's mean of 0.5, so 512. Dividing by that and multiplying by 10^(96 / 20)
    // makes its squared magnitude 10^9.6.
    const double scale = std::sqrt(std::pow(10.0, kFullScaleSPL / 10.0)) / (kFrame / 4.0);
    for (auto& v : s)
        v *= scale;
    return s;
}

} // namespace

void Fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    // Bit-reversal permutation: j counts in step with i, but carries from the top bit down. For n
    // = 8 it runs 4, 2, 6, 1, 5, 3, 7. The test i < j swaps each pair once; without it a second
    // swap would undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Each pass joins neighbouring transforms of len / 2 points into one of len, which relies on
    // the reordered input and on n being a power of two.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double a = -2.0 * kPi / double(len);
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w(std::cos(a * double(k)), std::sin(a * double(k)));
                const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
    }
}

int FindDelay(const std::vector<double>& ref, const std::vector<double>& test, int maxLag) {
    // Cross-correlation through the spectra, zero-padded so that no lag wraps.
    const size_t n = size_t(NextPow2(std::max(ref.size(), test.size()) + size_t(maxLag) + 1));
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < ref.size(); ++i)
        a[i] = ref[i];
    for (size_t i = 0; i < test.size(); ++i)
        b[i] = test[i];
    Fft(a);
    Fft(b);
    for (size_t i = 0; i < n; ++i)
        a[i] *= std::conj(b[i]); // conj(A* B): its forward transform's real part is N c(d)
    Fft(a);
    int best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (int d = -maxLag; d <= maxLag; ++d) {
        // Negative lags sit at the end of the circular result: d = -57 is read at n - 57. The
        // signed real part is compared, so an inverted copy does not count as a match.
        const double v = a[size_t((long(n) + d) % long(n))].real();
        // The strict comparison keeps the most negative of equally good lags.
        if (v > bestValue) {
            bestValue = v;
            best = d;
        }
    }
    return best;
}

double BandEdge(int i) {
    return i < kBands - 1 ? kEdges[i] : std::numeric_limits<double>::infinity();
}

// f must be above 0, since the first term grows without bound towards 0 Hz; Measure starts at bin
// 1.
double QuietThreshold(double f) {
    const double k = f / 1000.0;
    return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) + 1e-3 * std::pow(k, 4.0);
}

// Close to 0 dB at dz = 0, then lopsided: far from the masker it falls by about 10 dB per Bark
// towards higher bands, but 25 dB towards lower ones.
double Spreading(double dz) {
    const double t = dz + 0.474;
    return 15.81 + 7.5 * t - 17.5 * std::sqrt(1.0 + t * t);
}

Measures Measure(const std::vector<double>& ref, const std::vector<double>& test, int rate, int delay) {
    Measures m;
    // Aligned pair: r[n] = ref[n], t[n] = test[n + delay] over the overlap.
    const long first = std::max(0L, -long(delay));
    const long end = std::min(long(ref.size()), long(test.size()) - delay);
    std::vector<double> r, t;
    for (long n = first; n < end; ++n) {
        r.push_back(ref[size_t(n)]);
        t.push_back(test[size_t(n + delay)]);
    }
    std::vector<double> e(r.size());
    for (size_t i = 0; i < r.size(); ++i)
        e[i] = r[i] - t[i];

    const double signal = Sum2(r, 0, r.size()), noise = Sum2(e, 0, e.size());
    m.dSNR = noise > 0.0 ? 10.0 * std::log10(std::max(signal, kTiny) / noise)
                         : std::numeric_limits<double>::infinity();

    // At 48000 Hz this is 960 samples. The minimum of 1 keeps the loop below advancing when rate
    // is under 50.
    const size_t seg = size_t(std::max(1, rate / 50));
    const double silent = seg * std::pow(10.0, -90.0 / 10.0);
    double segSum = 0.0;
    int segs = 0;
    for (size_t i = 0; i + seg <= r.size(); i += seg) {
        const double s = Sum2(r, i, i + seg);
        if (s < silent) continue;
        const double nn = Sum2(e, i, i + seg);
        const double v = nn > 0.0 ? 10.0 * std::log10(s / nn) : kSegSNRCeiling;
        // Limiting each segment stops a few near-perfect or very bad ones from ruling the mean. A
        // last segment shorter than seg is not counted.
        segSum += std::clamp(v, kSegSNRFloor, kSegSNRCeiling);
        ++segs;
    }
    m.dSegSNR = segs > 0 ? segSum / segs : 0.0;

    // Bins of each band (DC left out) and the band's threshold in quiet as a power.
    const double binHz = double(rate) / kFrame;
    std::vector<int> bandOf(kFrame / 2 + 1, -1);
    std::vector<double> quiet(kBands, 0.0);
    std::vector<double> quietMin(kBands, std::numeric_limits<double>::infinity());
    std::vector<int> bins(kBands, 0);
    for (int k = 1; k <= kFrame / 2; ++k) {
        const double f = k * binHz;
        int b = 0;
        // A bin exactly on an edge belongs to the band above it. At 48000 Hz bins are 23.4375 Hz
        // apart, so bins 1 to 4 fall in band 0 and bin 5 (117.2 Hz) in band 1.
        while (b < kBands - 1 && f >= BandEdge(b))
            ++b;
        bandOf[size_t(k)] = b;
        quietMin[size_t(b)] = std::min(quietMin[size_t(b)], QuietThreshold(f));
        ++bins[size_t(b)];
    }
    for (int b = 0; b < kBands; ++b)
        quiet[size_t(b)] =
            bins[size_t(b)] > 0 ? bins[size_t(b)] * std::pow(10.0, quietMin[size_t(b)] / 10.0) : 0.0;

    double ratioSum = 0.0;
    int above = 0;
    m.dNMRWorst = -std::numeric_limits<double>::infinity();
    // Only whole frames are measured: 20000 samples give 18, and fewer than kFrame give none.
    for (long at = 0; at + kFrame <= long(r.size()); at += kHop) {
        const auto R = Spectrum(r, at);
        const auto T = Spectrum(t, at);
        std::vector<double> energy(kBands, 0.0), noiseBand(kBands, 0.0);
        double logSum = 0.0, linSum = 0.0;
        for (int k = 1; k <= kFrame / 2; ++k) {
            const double p = std::norm(R[size_t(k)]);
            energy[size_t(bandOf[size_t(k)])] += p;
            // The complex spectra are subtracted before squaring, so a phase or timing error
            // counts as noise even where the magnitudes agree.
            noiseBand[size_t(bandOf[size_t(k)])] += std::norm(R[size_t(k)] - T[size_t(k)]);
            logSum += std::log(p + kTiny);
            linSum += p + kTiny;
        }
        const double count = kFrame / 2;
        // Geometric over arithmetic mean of the bin powers: near 0 dB for a flat, noise-like
        // spectrum and strongly negative for a tone. At -30 dB alpha is 0.5, and band 8 gets an
        // offset of 0.5 * 22.5 + 0.5 * 5.5 = 14 dB.
        const double sfm = 10.0 * std::log10(std::exp(logSum / count) / (linSum / count));
        const double alpha = std::min(sfm / -60.0, 1.0);
        for (int i = 0; i < kBands; ++i) {
            // At low rates the upper bands lie beyond the Nyquist frequency. Their threshold in
            // quiet is 0, so a silent frame would divide 0 by 0.
            if (bins[size_t(i)] == 0) continue;
            double spread = 0.0;
            for (int j = 0; j < kBands; ++j)
                spread += energy[size_t(j)] * std::pow(10.0, Spreading(double(i - j)) / 10.0);
            const double offset = alpha * (14.5 + i) + (1.0 - alpha) * 5.5;
            const double threshold = std::max(spread * std::pow(10.0, -offset / 10.0), quiet[size_t(i)]);
            const double ratio = noiseBand[size_t(i)] / threshold;
            const double db = ratio > 0.0 ? std::max(10.0 * std::log10(ratio), kNMRFloor) : kNMRFloor;
            m.nmr.push_back(db);
            m.dNMRWorst = std::max(m.dNMRWorst, db);
            // The mean is taken over plain ratios, not dB, so loud disturbances dominate: ratios
            // 0.01 and 1 average to 0.505, about -3 dB, rather than -10 dB.
            ratioSum += ratio;
            above += db > 0.0;
            ++m.nBandFrames;
        }
    }
    if (m.nBandFrames > 0) {
        m.dNMRMean = std::max(10.0 * std::log10(std::max(ratioSum / m.nBandFrames, kTiny)), kNMRFloor);
        m.dShareAbove0 = double(above) / m.nBandFrames;
    } else {
        // Replaces the -infinity that the search for the maximum started from.
        m.dNMRWorst = kNMRFloor;
        m.dNMRMean = kNMRFloor;
    }
    return m;
}

} // namespace ktlquality
