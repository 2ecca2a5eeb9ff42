// Sum/difference and joint-intensity coding of the core encoder.
#include "core/internal/EncJointCoding.h"

#include <cmath>
#include <cstdint>

#include "core/CoreCodeTables.h"
#include "core/internal/EncSubbandQuant.h"
#include "core/internal/Q23.h"

namespace coreenc {

namespace {

// The unnamed pointer is never read; its type alone picks the overload, so ForEachPair works on
// input rows when given float* and on reconstruction rows when given int*.
float* RowOf(const EncCoreFrame& f, float*, int c, int k) {
    return f.InRow(c, k);
}

int* RowOf(const EncCoreFrame& f, int*, int c, int k) {
    return f.ReconRow(c, k);
}

// Calls op(a, b) for every frame sample of every band of the pairs that sum/difference covers.
template <typename T, typename Op>
int ForEachPair(EncCoreFrame& frame, T* buffer, int amode, int sumf, int sums, Op op) {
    const int front = FrontPairFirst(amode);
    int pairs = 0;
    for (int first : {front, front + 2}) {
        // The second pass is the surround pair, two channels after the front one: with amode 9 the
        // pairs are channels 1, 2 and 3, 4, with amode 8 they are 0, 1 and 2, 3.
        const bool on = first == front ? sumf == 1 : (sums == 1 && amode >= 8);
        if (!on) continue;
        for (int k = 0; k < frame.nBands; ++k) {
            T* a = RowOf(frame, buffer, first, k);
            T* b = RowOf(frame, buffer, first + 1, k);
            for (int n = 0; n < frame.SamplesPerFrame(); ++n)
                op(a[n], b[n]);
        }
        ++pairs;
    }
    return pairs;
}

// Band at which channel i stops following its source s: from the top band down to its start
// band e, the first band where one power exceeds r times the other in any subframe.
int JointStart(const EncCoreFrame& f, int i, int s, int e, int h, float r) {
    if (e >= h) return h;
    int band = h;
    // Band e itself is not tested: if no band above it differs, the loop ends with band equal to e
    // and the joint range starts there.
    for (; band > e; --band) {
        bool differs = false;
        for (int sf = 0; sf < f.nSubframes && !differs; ++sf) {
            const float pc = f.pPower[f.ParamAt(sf, i, band)];
            const float ps = f.pPower[f.ParamAt(sf, s, band)];
            // Testing both directions with products avoids a division, so two silent bands count
            // as alike while a silent band against a non-silent one differs.
            differs = pc > r * ps || ps > r * pc;
        }
        if (differs) break;
    }
    return band;
}

// Joint-scale index of a joint level B against the source level C (0 counts as 1): 40 log10(B/C)
// rounded, limited to -64..61; a silent joint channel takes the lowest index.
int JointScaleIndex(float b, float c) {
    if (c == 0.0f) c = 1.0f;
    // The negated test also sends a NaN level to the lowest index, before the logarithm is taken.
    if (!(b > 0.0f)) return -64;
    // A joint level half the source's gives 40 log10(0.5) = -12.04, hence index -12. The limits
    // are applied while q is still a double, so the cast to int cannot overflow.
    const double q = std::floor(40.0 * std::log10(double(b) / double(c)) + 0.5);
    if (q < -64.0) return -64;
    if (q > 61.0) return 61;
    return static_cast<int>(q);
}

} // namespace

int FrontPairFirst(int amode) {
    return (amode == 5 || amode == 7 || amode == 9) ? 1 : 0;
}

int SumDiff(EncCoreFrame& frame, int amode, int sumf, int sums) {
    return ForEachPair(frame, frame.pIn, amode, sumf, sums, [](float& a, float& b) {
        // Both results are computed before either is stored, because a and b refer to the samples
        // being replaced. The pair 10, 4 becomes 7, 3, which SumDiff_Reverse turns back into 10,
        // 4.
        const float sum = (a + b) * 0.5f;
        const float diff = (a - b) * 0.5f;
        a = sum;
        b = diff;
    });
}

int SumDiff_Reverse(EncCoreFrame& frame, int amode, int sumf, int sums) {
    return ForEachPair(frame, frame.pRecon, amode, sumf, sums, [](int& s, int& d) {
        const int a = s + d;
        const int b = s - d;
        s = a;
        d = b;
    });
}

int JIC(EncCoreFrame& frame, const EncJICSettings& settings) {
    const int limit2 =
        settings.nGroupLimit2 < settings.nBandLimit ? settings.nGroupLimit2 : settings.nBandLimit;
    // h is an inclusive top band, one below the smallest of the three limits: 31 with the default
    // settings.
    const int h = settings.bX96 ? 63 : (settings.nGroupLimit1 < limit2 ? settings.nGroupLimit1 : limit2) - 1;
    const float r = frame.nChannels > 4 ? 100.0f : 1586.0f;
    const int length = 8 * frame.nSubsubframes;
    int joint = 0;
    for (int i = 0; i < frame.nChannels; ++i) {
        if (frame.pJoinx[i] <= 0) continue;
        const int s = frame.pJoinx[i] - 1;
        // The start band comes from pConfigSubs because pSubs is overwritten below with the band
        // chosen for this frame.
        const int e = settings.bX96 ? settings.nX96StartBand : frame.pConfigSubs[i];
        const int f = JointStart(frame, i, s, e, h, r);
        frame.pSubs[i] = f;
        // With equal counts the joint channel has no active band at or above its VQ start.
        frame.pVqsub[i] = f;
        if (settings.bX96 && frame.pX96Top != nullptr) frame.pX96Top[i] = f;
        ++joint;
        // Fold the joint bands into the source, keeping the source's level.
        for (int k = f; k < frame.pSubs[s]; ++k) {
            float* src = frame.InRow(s, k);
            const float* jnt = frame.InRow(i, k);
            for (int sf = 0; sf < frame.nSubframes; ++sf) {
                const float b = frame.pScales[2 * frame.ParamAt(sf, i, k)];
                const float c = frame.pScales[2 * frame.ParamAt(sf, s, k)];
                float* x = src + sf * length;
                const float* y = jnt + sf * length;
                double energy = 0.0;
                for (int m = 0; m < length; ++m) {
                    // The source row is changed in place, so a second joint channel with the same
                    // source folds onto the already folded samples. The joint channel's own
                    // samples stay as they are.
                    x[m] += y[m];
                    energy += double(x[m]) * double(x[m]);
                }
                // The gain brings the folded samples' RMS to the source's scale c: an RMS of 200
                // against a scale of 150 gives 0.75. If the two channels cancel completely, the
                // zero gain avoids dividing by zero.
                const float gain = energy != 0.0 ? float(double(c) / std::sqrt(energy / length)) : 0.0f;
                for (int m = 0; m < length; ++m)
                    x[m] *= gain;
                frame.pJointIndex[frame.ParamAt(sf, i, k)] = JointScaleIndex(b, c);
            }
        }
    }
    return joint;
}

int JICReverse(EncCoreFrame& frame, int n) {
    const int length = 8 * frame.nSubsubframes;
    for (int c = 0; c < n; ++c) {
        const int source = frame.pJoinx[c] - 1;
        // A joint channel is filled up to its source's active count, so clearing starts there; a
        // channel without a source is cleared from its own count.
        const int clearFrom = source >= 0 ? frame.pSubs[source] : frame.pSubs[c];
        for (int sf = 0; sf < frame.nSubframes; ++sf) {
            if (source >= 0) {
                for (int k = frame.pSubs[c]; k < frame.pSubs[source]; ++k) {
                    // Adding 64 maps the index range -64..61 to table entries 0..125.
                    const int64_t g = static_cast<int64_t>(
                        kCoreJointScaleInit.dValues[frame.pJointIndex[frame.ParamAt(sf, c, k)] + 64]);
                    const int* src = frame.ReconRow(source, k) + sf * length;
                    int* dst = frame.ReconRow(c, k) + sf * length;
                    // The gain has 17 fractional bits, so 131072 means unity, and adding 65536
                    // rounds to nearest: a sample of 5 at gain 65536 gives 3. The product is
                    // formed in 64 bits and limited before it is stored as int.
                    for (int m = 0; m < length; ++m)
                        dst[m] = ktl_q23::Clamp((int64_t(src[m]) * g + 65536) >> 17);
                }
            }
            for (int k = clearFrom; k < frame.nBands; ++k) {
                int* dst = frame.ReconRow(c, k) + sf * length;
                for (int m = 0; m < length; ++m)
                    dst[m] = 0;
            }
        }
    }
    return n;
}

} // namespace coreenc
