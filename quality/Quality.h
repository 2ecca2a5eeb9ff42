// Objective quality of a decoded signal against its reference, per channel: the delay between
// them (given, or found by cross-correlation), the SNR and segmental SNR, and the noise-to-mask
// ratio of every critical band of every frame from the textbook masking model:
// - Hann-windowed spectra of 2048 samples every 1024, full scale (a sine of amplitude 1) at
//   96 dB SPL;
// - 25 critical bands (Zwicker's edges up to 15.5 kHz, then to the Nyquist frequency);
// - Schroeder's spreading function between bands, one Bark apart;
// - tonality from the frame's spectral flatness, SFM (dB) / -60 limited to 1, giving a masking
//   offset of alpha (14.5 + band) + (1 - alpha) 5.5 dB below the spread energy;
// - the threshold in quiet (Terhardt's approximation) at the band's lowest point, times its bins.
// The noise of a band is the energy of the difference of the two spectra in it.
//
// Signals are plain vectors of doubles, full scale 1.0; nothing is owned beyond the results.
#pragma once

#include <complex>
#include <vector>

namespace ktlquality {

// In-place radix-2 FFT of a power-of-two length (forward: e^(-2 pi i k n / N)).
void Fft(std::vector<std::complex<double>>& x);

// The lag d (|d| <= maxLag) that maximises sum ref[n] test[n + d]: test lags ref by d samples.
int FindDelay(const std::vector<double>& ref, const std::vector<double>& test, int maxLag);

struct Measures {
    double dSNR = 0.0;         // dB; +infinity when the signals are equal
    double dSegSNR = 0.0;      // dB, mean over segments that are not silent
    double dNMRWorst = 0.0;    // dB, the largest band-frame NMR
    double dNMRMean = 0.0;     // dB, 10 log10 of the mean band-frame ratio
    double dShareAbove0 = 0.0; // share of band-frames above 0 dB NMR, 0..1
    int nBandFrames = 0;
    std::vector<double> nmr; // dB per frame, then band (kBands per frame)
};

constexpr int kFrame = 2048;
constexpr int kHop = 1024;
constexpr int kBands = 25;
constexpr double kSegSNRFloor = -10.0; // dB limits of one segment's SNR
constexpr double kSegSNRCeiling = 80.0;
constexpr double kNMRFloor = -100.0; // dB given to a band without noise

// Upper edge in Hz of critical band i (the last band runs to the Nyquist frequency).
double BandEdge(int i);
// Threshold in quiet in dB SPL at f Hz.
double QuietThreshold(double f);
// Schroeder's spreading in dB at dz Bark (masker below the masked band: dz > 0).
double Spreading(double dz);

// The measures of test against ref at `rate` Hz, test delayed by `delay` samples (the samples
// that do not overlap are left out). Segments of the segmental SNR are 20 ms long; a segment
// whose reference is below -90 dBFS is silent.
Measures Measure(const std::vector<double>& ref, const std::vector<double>& test, int rate, int delay);

} // namespace ktlquality
