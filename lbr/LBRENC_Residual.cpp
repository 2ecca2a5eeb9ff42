/*
 * Turns one frame of each channel into subband samples and the side data needed to code them:
 * mid-side and swap flags, stereo and spatial level codes, and a coding order of the subbands.
 * lbrenc_InitializeResidual comes first, then lbrenc_PreProcessResidual once per frame, which runs
 * the steps in a fixed order. Two copies of the subbands are kept: samples is rewritten in place
 * by the mid-side step, while filterCopy keeps the filterbank output. Level codes are measured on
 * filterCopy and on primary, which is built from it, so they do not depend on the rewriting.
 */
#include "lbr/internal/LBRENC_Residual.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lbr/LBRENC.h"

namespace {

constexpr int kNew = 128;  // new samples per subband and frame
// A subband buffer is therefore laid out as 16 carried samples at 0 to 15 and the 128 new ones at
// 16 to 143.
constexpr int kCarry = 16; // samples carried from the frame before
constexpr int kBlocks = 8; // 16-sample blocks of new samples
constexpr int kQuarter = 32;

// Sums of one 16-sample block of subband j of a pair, with j - 1 (j itself for 0) for the
// correlations.
struct BlockSums {
    // Energies of L + R, L - R, L and R, then the correlation with the lower subband of the same
    // channel and with that of the other channel.
    double sum = 0, diff = 0, left = 0, right = 0, same = 0, cross = 0;
};

BlockSums blockSums(const float* L, const float* R, const float* Lb, const float* Rb) {
    BlockSums s;
    for (int i = 0; i < 16; ++i) {
        const double l = L[i], r = R[i], lb = Lb[i], rb = Rb[i];
        s.sum += (l + r) * (l + r);
        s.diff += (l - r) * (l - r);
        s.left += l * l;
        s.right += r * r;
        // Absolute products are summed, so the two correlations measure how magnitudes move
        // together and ignore sign.
        s.same += std::abs(l * lb) + std::abs(r * rb);
        s.cross += std::abs(l * rb) + std::abs(r * lb);
    }
    return s;
}

// Root mean square of a quarter's 32 new samples taken over 128 (four subbands' worth).
float quarterRms(const float* subband, int quarter) {
    double sum = 0.0;
    const float* x = subband + kCarry + kQuarter * quarter;
    for (int i = 0; i < kQuarter; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    // Dividing by 128 rather than 32 gives one subband its share of a group of four: 32 samples of
    // value 1 give sqrt(32 / 128) = 0.5.
    return static_cast<float>(std::sqrt(sum / 128.0));
}

} // namespace

int lbrenc_InitializeResidual(LbrEncResidual& residual, int frameClass, int codedChannels, int stereoLimit,
                              int32_t codingRate) {
    // These bounds protect the fixed arrays. Classes 0 to 4 give 8, 16, 32, 64 and 128 subbands,
    // so frameClass + 3 is the base-2 logarithm of the count.
    if (frameClass < 0 || frameClass > 4 || codedChannels < 0 || codedChannels > kLbrEncResidualChannels) {
        return -6;
    }
    residual.frameClass = frameClass;
    residual.subbands = 8 << frameClass;
    residual.codedChannels = codedChannels;
    // Clamped so that loops starting or ending at the limit stay within the subbands. A limit
    // equal to the subband count means no subband is coded as primary plus level codes.
    residual.stereoLimit = std::clamp(stereoLimit, 0, residual.subbands);
    residual.codingRate = codingRate;
    std::memset(residual.samples, 0, sizeof residual.samples);
    std::memset(residual.filterCopy, 0, sizeof residual.filterCopy);
    std::memset(residual.primary, 0, sizeof residual.primary);
    std::memset(residual.midSide, 0, sizeof residual.midSide);
    std::memset(residual.swap, 0, sizeof residual.swap);
    std::memset(residual.stereoCodes, 0, sizeof residual.stereoCodes);
    std::memset(residual.spatialCodes, 0, sizeof residual.spatialCodes);
    std::memset(residual.energy, 0, sizeof residual.energy);
    // Starts with the identity order, so order and position are inverse to one another before the
    // first frame is sorted.
    for (int p = 0; p < kLbrEncResidualPairs; ++p) {
        for (int j = 0; j < kLbrEncResidualSubbands; ++j) {
            residual.order[p][j] = residual.position[p][j] = static_cast<uint8_t>(j);
        }
    }
    lbrenc_InitializePrediction(residual.prediction);
    return lbrenc_FilterbankInit(residual.bank, residual.bankHistory, frameClass);
}

void lbrenc_FreeResidual(LbrEncResidual& residual) {
    lbrenc_FilterbankFree(residual.bank);
}

int lbrenc_SubbandFilter(LbrEncResidual& residual, const float* const* input) {
    const int nsub = residual.subbands, channels = residual.codedChannels;
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < nsub; ++j) {
            // The last 16 samples, at 128 to 143, become the carried ones. In samples they have
            // already been through the mid-side step of the frame before; in filterCopy they are
            // still plain filterbank output.
            std::copy_n(residual.samples[c][j] + kNew, kCarry, residual.samples[c][j]);
            std::copy_n(residual.filterCopy[c][j] + kNew, kCarry, residual.filterCopy[c][j]);
        }
    }
    // The frame passes the bank in 16 slices of 8 samples per subband, so input must hold 128 *
    // subbands samples per channel. Class 2 has 32 subbands: slices of 256 and 4096 samples in
    // all.
    const int step = 8 * nsub;
    for (int b = 0; b < 16; ++b) {
        for (int c = 0; c < channels; ++c) {
            std::copy_n(input[c] + b * step, step, residual.bankIn + kLbrEncFilterStride * c);
        }
        const int status = lbrenc_FilterBank(residual.bank, residual.bankOut, residual.bankIn,
                                             residual.bankHistory, residual.frameClass + 3, channels);
        if (status != 0) {
            return status;
        }
        for (int c = 0; c < channels; ++c) {
            for (int j = 0; j < nsub; ++j) {
                std::copy_n(residual.bankOut + kLbrEncFilterStride * c + 8 * j, 8,
                            residual.samples[c][j] + kCarry + 8 * b);
            }
        }
    }
    // Copied once the slices are done and before any later step changes samples.
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < nsub; ++j) {
            std::copy_n(residual.samples[c][j] + kCarry, kNew, residual.filterCopy[c][j] + kCarry);
        }
    }
    return 0;
}

void lbrenc_CheckMidSide(LbrEncResidual& residual) {
    const int nsub = residual.subbands, limit = residual.stereoLimit;
    // The condition leaves an odd last channel unpaired: five channels give pairs 0 and 1.
    for (int p = 0; 2 * p + 1 < residual.codedChannels; ++p) {
        auto& L = residual.samples[2 * p];
        auto& R = residual.samples[2 * p + 1];
        for (int j = 0; j < nsub; ++j) {
            // Entry 0 repeats the last block of the frame before, and entries 1 to 8 are this
            // frame's blocks. That matches the 16 carried samples in front of the new ones.
            residual.midSide[p][j][0] = residual.midSide[p][j][kBlocks];
            residual.swap[p][j][0] = residual.swap[p][j][kBlocks];
        }
        for (int b = 0; b < kBlocks; ++b) {
            const int at = kCarry + 16 * b;
            // Every subband's sums from the samples as they stand, before this block is rearranged.
            BlockSums sums[kLbrEncResidualSubbands];
            // The correlations look at subband j - 1, which the loop below would already have
            // rewritten by the time it reached j, so the sums are all taken first.
            for (int j = 0; j < nsub; ++j) {
                const int below = j > 0 ? j - 1 : 0;
                sums[j] = blockSums(L[j] + at, R[j] + at, L[below] + at, R[below] + at);
            }
            int previousChoice = 0;
            for (int j = 0; j < nsub; ++j) {
                const BlockSums& s = sums[j];
                float* l = L[j] + at;
                float* r = R[j] + at;
                if (j < limit) {
                    // Mid-side is limited to subbands 0 to 3 and needs the sum to carry more than
                    // twice the energy of the difference. Equal channels of value 1 give 64
                    // against 0 and switch it on; a silent right channel gives 16 against 16 and
                    // does not.
                    const uint8_t ms = j <= 3 && s.sum > 2.0 * s.diff ? 1 : 0;
                    residual.midSide[p][j][b + 1] = ms;
                    residual.swap[p][j][b + 1] = 0;
                    if (ms != 0) {
                        for (int i = 0; i < 16; ++i) {
                            const float x = l[i], y = r[i];
                            // Sum and difference are stored without halving, so equal channels
                            // come out at double level in the left slot.
                            l[i] = x + y;
                            r[i] = x - y;
                        }
                    }
                    continue;
                }
                int u;
                // From the limit up one channel of the pair is chosen as primary, 0 for left and 1
                // for right. The first such subband simply takes the louder one, with a tie going
                // to the right.
                if (j == limit) {
                    u = s.left > s.right ? 0 : 1;
                } else {
                    const double ratio = s.cross == 0.0 ? 1.0 : s.same / s.cross;
                    const double chosen = previousChoice == 0 ? s.left : s.right;
                    const double other = previousChoice == 0 ? s.right : s.left;
                    // The choice of the subband below is favoured when same-channel correlation
                    // dominates. With ratio 2, left chosen at energy 10 and right at 15, 20 > 15
                    // keeps left although right is louder. When the test fails the louder channel
                    // wins, so a low ratio cannot force a switch to the quieter one.
                    u = ratio * chosen > other ? previousChoice : (s.left > s.right ? 0 : 1);
                }
                previousChoice = u;
                // Above the limit the midSide entry holds a sign flag instead: 1 when the channels
                // mostly oppose each other.
                const uint8_t sign = s.diff > s.sum ? 1 : 0;
                residual.midSide[p][j][b + 1] = sign;
                residual.swap[p][j][b + 1] = static_cast<uint8_t>(u);
                float* primary = residual.primary[p][j] + at;
                if (u == 1) {
                    const float f = sign != 0 ? -1.0f : 1.0f;
                    // primary is filled from filterCopy because samples may already have been
                    // changed by prediction.
                    const float* rightCopy = residual.filterCopy[2 * p + 1][j] + at;
                    for (int i = 0; i < 16; ++i) {
                        const float x = l[i], y = r[i];
                        // The chosen right channel moves to the left slot, negated when the sign
                        // flag is set, and the left channel moves to the right slot. Whichever
                        // channel was chosen, the primary ends up first.
                        l[i] = f * y;
                        r[i] = x;
                        primary[i] = f * rightCopy[i];
                    }
                } else {
                    std::copy_n(residual.filterCopy[2 * p][j] + at, 16, primary);
                }
            }
        }
    }
}

// Codes the ratio of two levels as 2 * size + flag, with flag 1 when the level is below the
// reference. Levels within a factor of 1.12 give 0. Both arguments must be above zero since either
// may be the divisor; the callers floor them.
int16_t lbrenc_LevelCode(float level, float reference) {
    int code = 0, flag = 0;
    if (level <= reference) {
        if (!(reference < 1.12f * level)) {
            code = lbrenc_LinearToXLaw(reference / level) - 19;
            flag = 1;
        }
    } else if (reference * 1.12f <= level) {
        code = lbrenc_LinearToXLaw(level / reference) - 19;
    }
    if (code > 10) {
        // Steps beyond 10 are halved to fit 15: a size of 12 becomes 11, and with the flag the
        // result is 23. Results stay within 0 to 31.
        code = 10 + (code - 10) / 2;
    }
    code = std::clamp(code, 0, 15);
    return static_cast<int16_t>(2 * code + flag);
}

void lbrenc_GetStereo(LbrEncResidual& residual) {
    const int nsub = residual.subbands;
    for (int p = 0; 2 * p + 1 < residual.codedChannels; ++p) {
        for (int j0 = residual.stereoLimit; j0 < nsub; j0 += 4) {
            for (int q = 0; q < 4; ++q) {
                // Decibels are added over four subbands, and the division by 80 below is 4 * 20,
                // so the result is a geometric mean. Values 1, 1, 1 and 0.01 add to -40 dB and
                // give about 0.316. Subbands past the end count at the floor, which keeps the
                // divisor constant.
                double S[2] = {0.0, 0.0}, SX = 0.0;
                for (int j = j0; j < j0 + 4; ++j) {
                    for (int e = 0; e < 2; ++e) {
                        const float rms =
                            j < nsub ? std::max(quarterRms(residual.filterCopy[2 * p + e][j], q), 0.001f)
                                     : 0.001f;
                        S[e] += 20.0 * std::log10(rms);
                    }
                    const float rms =
                        j < nsub ? std::max(quarterRms(residual.primary[p][j], q), 0.01f) : 0.01f;
                    SX += 20.0 * std::log10(rms);
                }
                float a[2] = {static_cast<float>(std::pow(10.0, S[0] / 80.0)),
                              static_cast<float>(std::pow(10.0, S[1] / 80.0))};
                const float aX = static_cast<float>(std::pow(10.0, SX / 80.0));
                // Levels within a factor of 1.17 are averaged, so both channels get the same code.
                if (a[0] < 1.17f * a[1] && a[1] < 1.17f * a[0]) {
                    a[0] = a[1] = (a[0] + a[1]) / 2.0f;
                }
                for (int e = 0; e < 2; ++e) {
                    // Stored at the first subband of the group; the writer likewise reads these
                    // codes in steps of four.
                    residual.stereoCodes[2 * p + e][j0][q] = lbrenc_LevelCode(a[e], aX);
                }
            }
        }
    }
}

void lbrenc_GetSpatial(LbrEncResidual& residual) {
    const int nsub = residual.subbands, channels = residual.codedChannels;
    for (int j0 = 0; j0 < nsub; j0 += 4) {
        for (int q = 0; q < 4; ++q) {
            float rms[kLbrEncResidualChannels];
            for (int c = 0; c < channels; ++c) {
                // Unlike the stereo codes this is a plain power mean, over 4 subbands of 32
                // samples, which is where the 128 comes from.
                double sum = 0.0;
                for (int j = j0; j < std::min(j0 + 4, nsub); ++j) {
                    const float* x = residual.filterCopy[c][j] + kCarry + kQuarter * q;
                    for (int i = 0; i < kQuarter; ++i) {
                        sum += static_cast<double>(x[i]) * x[i];
                    }
                }
                rms[c] = std::max(static_cast<float>(std::sqrt(sum / 128.0)), 0.01f);
            }
            // Channels 2 and up are measured against the front channel of the same parity: 2 and 4
            // against 0, 3 and 5 against 1.
            for (int c = 2; c < channels; ++c) {
                residual.spatialCodes[c][j0][q] = lbrenc_LevelCode(rms[c], rms[c % 2]);
            }
        }
    }
}

void lbrenc_ReorderSubbands(LbrEncResidual& residual, int firstChannel, int endChannel) {
    const int nsub = residual.subbands, p = firstChannel / 2;
    const int half = residual.codingRate / 2;
    // Highest subband whose energy is measured, the one holding 17500 Hz. At a coding rate of
    // 48000 with 32 subbands it is 17500 * 32 / 24000 = 23. Subbands above it get energy 0 and so
    // sort late. A rate of 0 disables the cut.
    const int top = half > 0 ? std::min(nsub, static_cast<int>(17500LL * nsub / half)) : nsub;
    const int channels = endChannel - firstChannel;
    float* E = residual.energy[p];
    for (int j = 0; j < nsub; ++j) {
        double sum = 0.0;
        if (j <= top && channels > 0) {
            for (int c = firstChannel; c < endChannel; ++c) {
                // The window is the first 128 places of the buffer, that is the 16 carried samples
                // and 112 new ones.
                for (int i = 0; i < kNew; ++i) {
                    sum += static_cast<double>(residual.samples[c][j][i]) * residual.samples[c][j][i];
                }
            }
            sum /= channels * 128.0;
        }
        E[j] = static_cast<float>(sum);
    }
    uint8_t* order = residual.order[p];
    float measure[kLbrEncResidualSubbands];
    const int fixed = std::min(6, nsub);
    // The first six subbands keep their own positions. Writers depend on this and send no subband
    // number for them.
    for (int j = 0; j < fixed; ++j) {
        order[j] = static_cast<uint8_t>(j);
    }
    int used = fixed;
    for (int j = 6; j < nsub; ++j) {
        // The neighbours' energies stand for masking: a subband ranks high when it stands out from
        // those around it. Starting at 6 keeps j - 3 in range.
        float A = 0.2f * E[j - 3] + 0.4f * E[j - 2] + 0.6f * E[j - 1] + E[j];
        if (j + 1 < nsub) {
            A += 0.6f * E[j + 1];
        }
        float m = A > 0.1f ? E[j] / std::pow(A, 0.75f) : A;
        // Favours low subbands: the factor is 2.5 at subband 6 and about 1.08 at 23; from there
        // the measure is divided, by 1 at subband 24 and by 4 at 30.
        if (j <= 23) {
            m *= 1.0f + (24 - j) / 12.0f;
        } else {
            m /= (j - 22) / 2.0f;
        }
        // Subbands from highLimit up are inserted no earlier than that position, so they cannot
        // push a lower subband past the limit.
        int at = j < residual.highLimit ? 6 : std::max(6, residual.highLimit);
        // An insertion sort by falling measure; equal measures keep the lower subband first.
        while (at < used && !(m > measure[at])) {
            ++at;
        }
        for (int k = used; k > at; --k) {
            order[k] = order[k - 1];
            measure[k] = measure[k - 1];
        }
        order[at] = static_cast<uint8_t>(j);
        measure[at] = m;
        ++used;
    }
    for (int k = 0; k < nsub; ++k) {
        residual.position[p][order[k]] = static_cast<uint8_t>(k);
    }
}

int lbrenc_PreProcessResidual(LbrEncResidual& residual, const float* const* input, bool warmUp) {
    const int status = lbrenc_SubbandFilter(residual, input);
    if (status != 0) {
        return status;
    }
    if (!warmUp) {
        // Prediction works on the separate channels, so it has to run before the mid-side step
        // mixes them. Warm-up frames skip it but still fill the filter history and the carried
        // samples.
        lbrenc_LPCPredict(residual.prediction, &residual.samples[0][0][0], residual.codedChannels,
                          residual.stereoLimit);
    }
    lbrenc_CheckMidSide(residual);
    lbrenc_GetStereo(residual);
    if (residual.codedChannels > 2) {
        lbrenc_GetSpatial(residual);
    }
    for (int c = 0; c < residual.codedChannels; c += 2) {
        // An odd last channel is sorted by itself, with its own order table.
        lbrenc_ReorderSubbands(residual, c, std::min(c + 2, residual.codedChannels));
    }
    return 0;
}
