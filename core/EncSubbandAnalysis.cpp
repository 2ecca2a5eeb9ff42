// Per-frame analysis of the core encoder's subbands.
#include "core/internal/EncSubbandAnalysis.h"

#include <algorithm>
#include <cmath>

#include "core/EncStatsHook.h"
#include "core/internal/Q23.h"

namespace coreenc {

namespace {

// Base transient thresholds of bands 0..19; the bands above never report a transient.
const float kTransientBase[20] = {4.0f,  4.21f, 4.42f, 4.63f, 4.84f, 5.05f, 5.26f, 5.47f, 5.68f, 5.89f,
                                  6.11f, 6.32f, 6.53f, 6.74f, 6.95f, 7.16f, 7.37f, 7.58f, 7.79f, 8.0f};

// Threshold of a channel whose transient detection is off.
constexpr float kDetectionOff = 1.0e30f;

// Zeroes the predictor decision of every band of every channel and subframe.
void ClearPMode(EncCoreFrame& f) {
    for (int s = 0; s < f.nSubframes; ++s)
        for (int c = 0; c < f.nChannels; ++c)
            for (int k = 0; k < f.nParamBands; ++k)
                f.pPMode[f.ParamAt(s, c, k)] = 0;
}

// Tries prediction of band k of channel c in subframe s; true when it pays.
bool PredictBand(struc_KTLEncSB_IO* io, EncCoreFrame& f, int s, int c, int k, bool peak) {
    const int length = f.SamplesPerSubframe();
    float* row = f.InRow(c, k);
    if (s == 0) {
        const int* h = f.History(c, k);
        for (int i = 0; i < 4; ++i)
            row[i - 4] = static_cast<float>(h[i]);
    }
    const float* x = row - 4 + s * length; // 4 values before the subframe, then its samples
    double R[5];
    for (int i = 0; i < 5; ++i) {
        R[i] = 0.0;
        for (int n = 0; n <= length + 3 - i; ++n)
            R[i] += double(x[n]) * double(x[n + i]);
    }
    double a[5];
    if (!LevinsonDurbin4(R, a)) return false;
    float coef[4] = {float(a[1]), float(a[2]), float(a[3]), float(a[4])};
    if (g_pEncStatsHook != nullptr) g_pEncStatsHook->Predictor(R, coef);
    const int at = f.ParamAt(s, c, k);
    f.pPVQ[at] = io->pLPC_VQB->Search(coef, 4);
    io->pLPC_VQB->LookUp(f.pPVQ[at], coef, 4);
    double energy = 0.0;
    double largest = 0.0;
    for (int n = 4; n < 4 + length; ++n) {
        double sum = 0.0;
        for (int i = 1; i <= 4; ++i)
            sum += double(coef[i - 1]) * double(x[n - i]);
        const double p = ktl_q23::Clamp(static_cast<int64_t>(std::floor(sum + 0.5)));
        const double r = p - double(x[n]);
        energy += r * r;
        largest = std::max(largest, std::fabs(r));
    }
    // The residual's measure: its mean square (its scale the root), or its largest magnitude.
    const float residual = static_cast<float>(peak ? largest : energy / length);
    const float scale = peak ? residual : std::sqrt(residual);
    const float power = f.pPower[at];
    if (!(power > 10000.0f && power > residual * io->fPredGainThreshold)) return false;
    f.pUnpredScale[at] = f.pScales[2 * at];
    f.pPower[at] = residual;
    f.pScales[2 * at] = scale;
    return true;
}

// Sets the 4 history values of bands [firstBand, nBands) of channels [first, end) to the
// frame's last 4 reconstructed samples, or to 0.
void SetHistory(EncCoreFrame& f, int first, int end, int firstBand, bool fromFrame) {
    const int last = f.SamplesPerFrame() - 4;
    for (int c = first; c < end; ++c)
        for (int k = firstBand; k < f.nBands; ++k) {
            int* h = f.History(c, k);
            const int* r = f.ReconRow(c, k);
            for (int i = 0; i < 4; ++i)
                h[i] = fromFrame ? r[last + i] : 0;
        }
}

} // namespace

void CPrmCh_Thresholds(float factor, float thresholds[32]) {
    for (int k = 0; k < 32; ++k) {
        if (factor == 0.0f)
            thresholds[k] = kDetectionOff;
        else
            thresholds[k] = factor * (k < 20 ? kTransientBase[k] : 999.0f);
    }
}

void CPrmCh_ShapingWeights(int rate, float weights[64]) {
    const double full = rate <= 48000 ? 480000.0 : 960000.0;
    const int flat = static_cast<int>(std::floor(full / (rate / 2.0)));
    float w = 1.0f;
    for (int k = 0; k < 64; ++k) {
        if (k >= flat) w *= k < 32 ? 0.63f : 0.75f;
        weights[k] = w;
    }
}

void CPrmCh_BandLimits(int rate, int coreLimitHz, int x96LimitHz, int layoutValue, int& coreBands,
                       int& x96Top) {
    if (rate == 96000) {
        coreBands = layoutValue < 8 ? coreLimitHz / 750 : 32;
        x96Top = x96LimitHz / 750;
    } else if (rate == 88200) {
        coreBands = layoutValue < 8 ? static_cast<int>(coreLimitHz / 689.0625f) : 32;
        x96Top = static_cast<int>(x96LimitHz / 689.0625f);
    } else {
        coreBands = 27;
        x96Top = 64;
    }
}

namespace {

// Power and scales of the bands; the peak measure keeps each subsubframe's largest magnitude and
// the subframe's largest of these as power and scale, while the subframe totals add mean squares.
float SigmaWith(EncCoreFrame& f, int bandCount, int firstBand, int c, bool peak) {
    const int nssc = f.nSubsubframes;
    const float inv8 = 1.0f / 8.0f;
    const float invSsc = 1.0f / static_cast<float>(nssc);
    float total = 0.0f;
    for (int k = firstBand; k < bandCount; ++k) {
        const float* row = f.InRow(c, k);
        for (int s = 0; s < f.nSubframes; ++s) {
            const int at = f.ParamAt(s, c, k);
            float p = 0.0f;
            float top = 0.0f;
            for (int j = 0; j < nssc; ++j) {
                const float* x = row + (s * nssc + j) * 8;
                float e = 0.0f;
                float m = 0.0f;
                for (int n = 0; n < 8; ++n) {
                    e += x[n] * x[n];
                    m = std::max(m, std::fabs(x[n]));
                }
                e *= inv8;
                f.pSSEnergy[at * nssc + j] = peak ? m : e;
                p += e;
                top = std::max(top, m);
            }
            p *= invSsc;
            if (f.pSubframePower != nullptr) f.pSubframePower[s] += p;
            const float power = peak ? top : p;
            f.pPower[at] = power;
            f.pScales[2 * at] = peak ? top : std::sqrt(p);
            f.pScales[2 * at + 1] = 0.0f;
            f.pScaleIndex[2 * at] = 0;
            f.pScaleIndex[2 * at + 1] = 0;
            total += power;
        }
    }
    return total;
}

// Transient detection on the subsubframe measures: energies (scales their roots) or peaks
// (scales the largest peak of each part).
void TModeWith(EncCoreFrame& f, int firstBand, int vqStartLimit, int maxTransientBands, bool peak) {
    const int nssc = f.nSubsubframes;
    for (int s = 0; s < f.nSubframes; ++s) {
        int count = 0;
        for (int c = 0; c < f.nChannels; ++c)
            for (int k = firstBand; k < vqStartLimit && k < f.pVqsub[c]; ++k) {
                const int at = f.ParamAt(s, c, k);
                f.pTMode[at] = 0;
                if (count >= maxTransientBands) continue;
                const float* e = f.pSSEnergy + at * nssc;
                const float threshold = f.pThreshold[32 * c + k];
                if (threshold >= kDetectionOff)
                    continue; // a silent start (mean 0) would otherwise pass any threshold
                float mean = e[0];
                float sum = e[0];
                float peakSeen = e[0];
                float before = e[0];
                float post = 0.0f;
                float postPeak = 0.0f;
                int tmode = 0;
                for (int j = 1; j < nssc; ++j) {
                    if (tmode != 0) {
                        post += e[j];
                        postPeak = std::max(postPeak, e[j]);
                    } else if (e[j] > mean * threshold) {
                        tmode = j;
                        f.pScales[2 * at] = peak ? before : std::sqrt(sum / static_cast<float>(j));
                        post = e[j];
                        postPeak = e[j];
                    } else {
                        sum += e[j];
                        mean = sum / static_cast<float>(j + 1);
                        before = std::max(before, e[j]);
                    }
                    peakSeen = std::max(peakSeen, e[j]);
                }
                if (tmode != 0) {
                    f.pTMode[at] = tmode;
                    f.pScales[2 * at + 1] =
                        peak ? postPeak : std::sqrt(post / static_cast<float>(nssc - tmode));
                    f.pPower[at] = peakSeen;
                    ++count;
                }
            }
    }
}

} // namespace

float CPrmCh_Sigma(EncCoreFrame& f, int bandCount, int firstBand, int c) {
    return SigmaWith(f, bandCount, firstBand, c, false);
}

float CPrmCh_Sigma_MaxAbs(EncCoreFrame& f, int bandCount, int firstBand, int c) {
    return SigmaWith(f, bandCount, firstBand, c, true);
}

void TMode(EncCoreFrame& f, int firstBand, int vqStartLimit, int maxTransientBands) {
    TModeWith(f, firstBand, vqStartLimit, maxTransientBands, false);
}

void TMode_MaxAbs(EncCoreFrame& f, int firstBand, int vqStartLimit, int maxTransientBands) {
    TModeWith(f, firstBand, vqStartLimit, maxTransientBands, true);
}

bool LevinsonDurbin4(const double R[5], double a[5]) {
    for (int i = 0; i < 5; ++i)
        a[i] = 0.0;
    double err = R[0];
    for (int m = 1; m <= 4; ++m) {
        if (!(err > 0.0)) return false;
        double acc = R[m];
        for (int i = 1; i < m; ++i)
            acc -= a[i] * R[m - i];
        const double k = acc / err;
        if (!(std::fabs(k) < 1.0)) return false;
        double prev[5];
        for (int i = 0; i < 5; ++i)
            prev[i] = a[i];
        a[m] = k;
        for (int i = 1; i < m; ++i)
            a[i] = prev[i] - k * prev[m - i];
        err *= 1.0 - k * k;
    }
    return err > 0.0;
}

void ADPCM(struc_KTLEncSB_IO* io, EncCoreFrame& f, EncAdpcmState& state, const EncAdpcmSettings& settings) {
    if (!settings.bCarryHistory) ResetADPCMHistory(f, 0, f.nChannels, 0);
    if (settings.bBranchPoint) state.nHoldOff = 5;
    if (settings.bDisabled || state.nHoldOff != 0) {
        ClearPMode(f);
        if (state.nHoldOff != 0) --state.nHoldOff;
        return;
    }
    for (int s = 0; s < f.nSubframes; ++s)
        for (int c = 0; c < f.nChannels; ++c) {
            int predicted = 0;
            for (int k = settings.nFirstBand; k < f.pVqsub[c]; ++k) {
                const int at = f.ParamAt(s, c, k);
                f.pPMode[at] = 0;
                if (k >= f.pSubs[c] || predicted >= settings.nLimit || f.pTMode[at] != 0 ||
                    !(f.pPower[at] > 0.0f))
                    continue;
                if (PredictBand(io, f, s, c, k, settings.bPeak)) {
                    f.pPMode[at] = 1;
                    ++predicted;
                }
            }
        }
}

int CPrmCh_ShapeSigma(EncCoreFrame& f, const float weights[64], int bandCount, int firstBand, int c) {
    for (int s = 0; s < f.nSubframes; ++s)
        for (int k = firstBand; k < bandCount; ++k)
            f.pPower[f.ParamAt(s, c, k)] *= weights[k];
    return bandCount;
}

int CPrmCh_ClearUnusedBands(EncCoreFrame& f, int c) {
    int cleared = 0;
    for (int k = f.pSubs[c]; k < f.nBands; ++k) {
        int* row = f.ReconRow(c, k) - 4;
        for (int n = 0; n < 4 + f.SamplesPerFrame(); ++n)
            row[n] = 0;
        ++cleared;
    }
    return cleared;
}

void UpdateADPCMHistory(EncCoreFrame& f, int first, int end, int firstBand) {
    SetHistory(f, first, end, firstBand, true);
}

void ResetADPCMHistory(EncCoreFrame& f, int first, int end, int firstBand) {
    SetHistory(f, first, end, firstBand, false);
}

void CalcCoreBandResPower(EncCoreFrame& f, int first, int end, int firstBand) {
    for (int c = first; c < end; ++c) {
        double sum = 0.0;
        for (int k = firstBand; k < f.pVqsub[c]; ++k) {
            const float* x = f.InRow(c, k);
            const int* r = f.ReconRow(c, k);
            for (int n = 0; n < f.SamplesPerFrame(); ++n) {
                const double d = double(x[n]) - double(r[n]);
                sum += d * d;
            }
        }
        f.pResPower[c] = static_cast<float>(sum);
    }
}

float CPrmCh_EstimatePower(const EncCoreFrame& f, int s, int c) {
    float sum = 0.0f;
    for (int k = 0; k < f.pSubs[c]; ++k)
        sum += f.pPower[f.ParamAt(s, c, k)];
    return sum;
}

} // namespace coreenc
