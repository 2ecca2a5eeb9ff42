// The core encoder's subband quantisers and the decoder-equal reconstruction behind them.
#include "core/internal/EncSubbandQuant.h"

#include <bit>
#include <cmath>

#include "core/CoreCodeTables.h"
#include "core/EncStatsHook.h"
#include "core/internal/Q23.h"

namespace coreenc {

// The five tables are freed only when this object owns them. CSB_Init_SBs_IO allocates them and
// clears bSharedTables; a set flag means the pointers are borrowed, and deleting them here would
// free another holder's tables.
struc_KTLEncSB_IO::~struc_KTLEncSB_IO() {
    if (bSharedTables) return;
    delete pLPC_VQB;
    delete pHIF_IB16;
    delete pScaleTable;
    delete pX96ScaleTable;
    delete pStepTable;
}

void CSB_Init_SBs_IO(struc_KTLEncSB_IO* io, const EncSBSettings& settings) {
    io->bSaturated = 0;
    io->nReEstimate = 0;
    io->nCodingMode = 0;
    io->nScaleError = 0;
    // Each of the 32 subbands gets one sample per 32 input samples, so a frame of 512 gives 16.
    io->nSamplesPerFrame = settings.nFrameSize / 32;
    for (int i = 0; i < 10; ++i)
        io->nLargestIndex[i] = kCoreLargestIndex[i];
    for (int i = 0; i < 16; ++i)
        io->fReciprocal[i] = kCoreReciprocal[i];
    // The exponent spreads 24 over the 8 x nSubsubframes samples of a subframe, so short subframes
    // demand more gain: 4 subsubframes give 2^0.75, about 1.68, and 1 gives 2^3 = 8. nSubsubframes
    // must not be zero.
    io->fCorePredGainThreshold = std::pow(2.0f, 24.0f / (8.0f * static_cast<float>(settings.nSubsubframes)));
    io->fPredGainThreshold = io->fCorePredGainThreshold;
    // A repeated initialisation first drops the tables it owns. Borrowed pointers are simply
    // overwritten below, since their holder still needs them.
    if (!io->bSharedTables) {
        delete io->pScaleTable;
        delete io->pX96ScaleTable;
        delete io->pStepTable;
        delete io->pLPC_VQB;
        delete io->pHIF_IB16;
        io->pScaleTable = nullptr;
        io->pX96ScaleTable = nullptr;
        io->pStepTable = nullptr;
        io->pLPC_VQB = nullptr;
        io->pHIF_IB16 = nullptr;
    }
    // From here on the object owns what it allocates; with the flag left set, neither the
    // destructor nor the next initialisation would free the new tables.
    io->bSharedTables = 0;
    io->pScaleTable =
        new CScalarTable<int>(settings.b7BitScales ? &ScaleFactor7BitInit : &kCoreScaleFactor6BitInit);
    io->pX96ScaleTable = new CScalarTable<int>(&kCoreScaleFactor6BitInit);
    io->pStepTable =
        new CScalarTable<int>(settings.bLosslessSteps ? &kCoreLosslessStepSizeInit : &kCoreLossyStepSizeInit);
    io->pLPC_VQB = new CVQ<float>("LPC_VQB", &kLPC_QBStemInit);
    io->pHIF_IB16 = new CVQ<float>("HIF_IB16", &kHIF_IBStemInit);
}

// Classes up to the Huffman limit take a symmetric range from nLargestIndex, so j must be at least
// 1 there. Higher classes take the two's complement range of j - 3 bits: j = 11 gives -128 to 127.
// The limit is raised to at least 7, so classes 1 to 7 use the table whatever the caller passes.
void CSB_IndexRange(const struc_KTLEncSB_IO* io, int j, int nHuffClasses, int& lo, int& hi) {
    const int classes = nHuffClasses < 7 ? 7 : nHuffClasses;
    if (j > classes) {
        hi = (1 << (j - 4)) - 1;
        lo = -(1 << (j - 4));
    } else {
        hi = io->nLargestIndex[j - 1];
        lo = -hi;
    }
}

// Returns index x scale x step / 2^22, rounded and clamped. With scale 1000, step 4194304 and
// index 3, p has 32 bits, so m = p >> 9 = 8192000 and shift = 13; (24576000 + 4096) >> 13 gives
// 3000.
int32_t CSB_Rebuild(int index, int32_t scale, int32_t step) {
    // Normalise the scaled step to at most 23 significant bits so that index x multiplier
    // stays within 64 bits; the shift falls by one for every bit removed.
    const int64_t p = int64_t(scale) * int64_t(step);
    int64_t m = p;
    int shift = 22;
    // bit_width needs an unsigned value, and a negative p would read as 64 bits wide. Zero and
    // negative products therefore keep the plain shift of 22.
    if (p > 0) {
        const int bits = int(std::bit_width(uint64_t(p)));
        if (bits > 23) {
            m = p >> (bits - 23);
            shift = 45 - bits;
        }
    }
    const int64_t product = int64_t(index) * m;
    int64_t rebuilt;
    // Half of the divisor is added before the shift, so ties round upwards: at shift 1 a product
    // of 3 gives 2 and -3 gives -1. Shift 0 needs its own branch because shift - 1 would be
    // negative.
    if (shift >= 1)
        rebuilt = (product + (int64_t(1) << (shift - 1))) >> shift;
    else if (shift == 0)
        rebuilt = product;
    else // only scale x step >= 2^45: any non-zero index is far outside 24 bits
        rebuilt = product == 0 ? 0 : (product > 0 ? 8388607 : -8388608);
    return ktl_q23::Clamp(rebuilt);
}

// Divides by the step size delta and rounds to the nearest index, ties upwards. Scale 1000 with
// step 2097152 gives delta 500, so 1300 becomes floor(2.6 + 0.5) = 3. Scale and step must be
// positive because delta is a divisor.
int CSB_QuantizeValue(struc_KTLEncSB_IO* io, float value, float scale, int32_t step, int lo, int hi) {
    const double delta = double(scale) * double(step) / 4194304.0;
    const double top = 8388607.0 - delta / 2.0;
    const double bottom = delta / 2.0 - 8388608.0;
    double v = value;
    // The value is held half a step inside the 24-bit range. bSaturated is only raised here, never
    // lowered, so it accumulates over calls; clipping to lo and hi below does not raise it.
    if (v > top) {
        v = top;
        io->bSaturated = 1;
    } else if (v < bottom) {
        v = bottom;
        io->bSaturated = 1;
    }
    const double q = std::floor(v / delta + 0.5);
    // The limits are compared in double, before the cast, so a quotient too large for an int is
    // clipped instead of overflowing.
    if (q > hi) return hi;
    if (q < lo) return lo;
    return static_cast<int>(q);
}

// Replaces each scale by its table value as well as storing the index. It has to run before
// CSB_Quantize, which must divide by the scale a decoder will look up. Slot 1 is touched only in
// subframes with a transient.
int CSB_QuantizeScales(struc_KTLEncSB_IO* io, EncBandFrame& band) {
    CScalarTable<int>* table = io->nCodingMode == 96 ? io->pX96ScaleTable : io->pScaleTable;
    for (int s = 0; s < band.nSubframes; ++s) {
        const int at = s * band.nStride;
        const int slots = band.pTMode != nullptr && band.pTMode[at] > 0 ? 2 : 1;
        for (int slot = 0; slot < slots; ++slot) {
            const int index = table->Round(band.pScales[2 * at + slot]);
            band.pScaleIndex[2 * at + slot] = index;
            band.pScales[2 * at + slot] = static_cast<float>(table->LookUp(index));
        }
    }
    return band.nSubframes;
}

// Codes each subframe as one vector, normalised by the slot 0 scale. The buffer holds 32 values,
// so nSubsubframes may be at most 4.
void CSB_VQ(struc_KTLEncSB_IO* io, EncBandFrame& band) {
    const int length = 8 * band.nSubsubframes;
    float v[32];
    for (int s = 0; s < band.nSubframes; ++s) {
        const int at = s * band.nStride;
        const float scale = band.pScales[2 * at];
        const float* in = band.pIn + s * length;
        for (int n = 0; n < length; ++n)
            v[n] = in[n] / scale;
        // The hook has to run before LookUp overwrites v with the codebook vector, or it would not
        // see the normalised input.
        if (g_pEncStatsHook != nullptr) g_pEncStatsHook->HighFreqVector(v, length);
        const int index = io->pHIF_IB16->Search(v, length);
        band.pVQIndex[at] = index;
        io->pHIF_IB16->LookUp(index, v, length);
        // The first four entries of pRecon hold the history, so the samples start at offset 4.
        int* rec = band.pRecon + 4 + s * length;
        const int64_t s16 = static_cast<int64_t>(scale);
        // The codebook value is taken in sixteenths to stay in integers: 0.5 at scale 100 gives
        // (100 x 8 + 8) >> 4 = 50.
        for (int n = 0; n < length; ++n)
            rec[n] = ktl_q23::Clamp((s16 * static_cast<int64_t>(16.0f * v[n]) + 8) >> 4);
    }
}

namespace {

// Predictor coefficients of vector pvq in Q21, c[0] weighting the newest sample.
void PredictorCoefficients(const struc_KTLEncSB_IO* io, int pvq, int64_t c[4]) {
    float a[4];
    io->pLPC_VQB->LookUp(pvq, a, 4);
    // The shift by 21 in CSB_Quantize undoes this factor of 2^21, so the two must change together.
    // A coefficient of 0.5 becomes 1048576.
    for (int k = 0; k < 4; ++k)
        c[k] = static_cast<int64_t>(a[k] * 2097152.0f);
}

// A decoder's noise for an X96 band without bits: uniform with the RMS of the band's scale
// (2 sqrt(3) in Q23 times it), from the band's generator; silence below scale 2.
void X96Noise(EncBandFrame& band, int s, int* rec, int length) {
    const int64_t scale = static_cast<int64_t>(band.pScales[2 * s * band.nStride]);
    // Returning early leaves the zeros the caller has stored in rec and does not advance the
    // generator.
    if (scale < 2) return;
    const int64_t amplitude = (scale * 29058987 + (int64_t(1) << 22)) >> 23;
    uint32_t& state = *band.pNoiseState;
    for (int n = 0; n < length; ++n) {
        state = state * 1103515245u + 12345u;
        // r spans -2^30 to 2^30 - 1, so the shift by 31 yields about half the amplitude either
        // way. Scale 100 gives amplitude 346 and samples within about 173 of zero.
        const int64_t r = int64_t(state & 0x7FFFFFFFu) - (int64_t(1) << 30);
        rec[n] = static_cast<int>((amplitude * r + (int64_t(1) << 30)) >> 31);
    }
}

} // namespace

// Splits a subframe into vectors of the given length, the last one shorter if need be: 24 samples
// at length 16 make vectors of 16 and 8. The indices are stored side by side at the start of the
// subframe's index area, where PackX96SubFrames reads them.
void CSB_VQ96(int s, int length, struc_KTLEncSB_IO* io, EncBandFrame& band) {
    const int samples = 8 * band.nSubsubframes;
    const int at = s * band.nStride;
    const float scale = band.pScales[2 * at];
    const int64_t scaleInt = static_cast<int64_t>(scale);
    const float* in = band.pIn + s * samples;
    int* rec = band.pRecon + 4 + s * samples;
    int* index = band.pIndex + at * samples;
    float v[32];
    for (int start = 0, i = 0; start < samples; start += length, ++i) {
        const int n = samples - start < length ? samples - start : length;
        for (int m = 0; m < n; ++m)
            v[m] = in[start + m] / scale;
        index[i] = io->pHIF_IB16->Search(v, n);
        io->pHIF_IB16->LookUp(index[i], v, n);
        for (int m = 0; m < n; ++m)
            rec[start + m] = ktl_q23::Clamp((static_cast<int64_t>(16.0f * v[m]) * scaleInt + 8) >> 4);
    }
    // The rest of the area is cleared so that no indices of an earlier quantisation remain behind
    // the vector indices.
    for (int i = (samples + length - 1) / length; i < samples; ++i)
        index[i] = 0;
}

// Quantises one band over the whole frame, choosing per subframe between no bits, vector
// quantisation and scalar quantisation with or without prediction. Subframes must run in order,
// because the predictor reads the reconstruction of the preceding samples.
void CSB_Quantize(struc_KTLEncSB_IO* io, EncBandFrame& band, int nHuffClasses) {
    const int length = 8 * band.nSubsubframes;
    // The four history samples go in front of the frame so that rec[n - 1 - k] is valid from the
    // first sample on.
    for (int k = 0; k < 4; ++k)
        band.pRecon[k] = band.pHistory[k];
    for (int s = 0; s < band.nSubframes; ++s) {
        const int at = s * band.nStride;
        const int abits = band.pAbits[at];
        int* index = band.pIndex + at * length;
        int* rec = band.pRecon + 4 + s * length;
        const float* in = band.pIn + s * length;
        const bool x96 = io->nCodingMode == 96;
        if (abits == 0) {
            for (int n = 0; n < length; ++n)
                index[n] = rec[n] = 0;
            if (x96) X96Noise(band, s, rec, length);
            continue;
        }
        if (x96 && abits == 1) {
            CSB_VQ96(s, 16, io, band);
            continue;
        }
        // In mode 96 class 1 means vector quantisation, so the scalar classes sit one higher:
        // ABITS 5 uses step and range 4.
        const int j = x96 ? abits - 1 : abits;
        const int32_t step = io->pStepTable->LookUp(j);
        int lo = 0;
        int hi = 0;
        CSB_IndexRange(io, j, nHuffClasses, lo, hi);
        // Samples before the transient take slot 0, the rest slot 1, as a decoder splits them.
        const int tmode = band.pTMode != nullptr ? band.pTMode[at] : 0;
        // Transient mode 2 gives first = 16, so samples 0 to 15 use slot 0. Mode 0 puts the whole
        // subframe in slot 0.
        const int first = tmode != 0 ? 8 * tmode : length;
        const bool predicted = band.pPMode != nullptr && band.pPMode[at] == 1;
        int64_t c[4] = {0, 0, 0, 0};
        if (predicted) PredictorCoefficients(io, band.pPVQ[at], c);
        for (int n = 0; n < length; ++n) {
            const float scale = band.pScales[2 * at + (n < first ? 0 : 1)];
            const int32_t scaleInt = static_cast<int32_t>(std::rint(scale));
            if (predicted) {
                int64_t sum = 0;
                for (int k = 0; k < 4; ++k)
                    sum += int64_t(rec[n - 1 - k]) * c[k];
                // Prediction uses reconstructed samples, not the input, so quantisation errors do
                // not build up in a decoder. It also means rec[n] must be finished before sample n
                // + 1 is coded.
                const int64_t pred = ktl_q23::Clamp((sum + (int64_t(1) << 20)) >> 21);
                const float residual = in[n] - static_cast<float>(pred);
                index[n] = CSB_QuantizeValue(io, residual, scale, step, lo, hi);
                rec[n] = ktl_q23::Clamp(pred + CSB_Rebuild(index[n], scaleInt, step));
            } else {
                index[n] = CSB_QuantizeValue(io, in[n], scale, step, lo, hi);
                rec[n] = CSB_Rebuild(index[n], scaleInt, step);
            }
        }
    }
}

int CSB_CheckError(const struc_KTLEncSB_IO* io) {
    return io->nScaleError;
}

void CSB_ClearError(struc_KTLEncSB_IO* io) {
    io->nScaleError = 0;
}

} // namespace coreenc
