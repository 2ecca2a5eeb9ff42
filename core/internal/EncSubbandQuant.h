// The core encoder's subband quantisers: scale factors, band samples (with ADPCM prediction and
// transient scale switching) and high-frequency vector quantisation, each followed by the
// fixed-point reconstruction a decoder makes from the same codes, so that the encoder's
// reconstructed subbands (and the ADPCM history they leave) equal a decoder's bit for bit.
//
// struc_KTLEncSB_IO is the plain record these stages share (one per encoder). It owns its two
// vector codebooks and its scalar tables unless bSharedTables is set; the encoder's set-up fills
// it through CSB_Init_SBs_IO from plain values, never from the encoder's configuration.
// A band is described by EncBandFrame: pointers into the caller's per-frame arrays, nothing
// owned. Limiting a sample sets bSaturated and quantisation goes on. Bands without bits
// (ABITS 0) are rebuilt as zeros, as a decoder does.
#pragma once

#include <cstdint>

#include "core/internal/VQ.h"
#include "streamformat/ScalarTable.h"

namespace coreenc {

struct struc_KTLEncSB_IO {
    uint8_t bSaturated = 0;                      // 1 once a sample was limited before quantisation
    uint8_t bSharedTables = 0;                   // 1: the codebooks and tables belong to someone else
    int nReEstimate = 0;                         // re-estimate flag of the quantisation loop
    CScalarTable<int>* pScaleTable = nullptr;    // core scale factors (6- or 7-bit table)
    CScalarTable<int>* pX96ScaleTable = nullptr; // X96 scale factors (6-bit table)
    int nCodingMode = 0;                         // 0 core, 96 X96
    int nScaleError = 0;                         // scale-factor quantisation error flag; no stage sets it
    int nSamplesPerFrame = 0;                    // samples per subband per frame (N / 32)
    int nLargestIndex[10] = {};                  // largest quantisation index for ABITS 1..10
    float fCorePredGainThreshold = 0.0f;         // 2^(24 / (8 nSSC))
    float fX96PredGainThreshold = 0.0f;          // the X96 one, set by the X96 set-up
    float fPredGainThreshold = 0.0f;             // the one in use
    float fReciprocal[16] = {};                  // 0, then 1/n for n = 1..15
    CScalarTable<int>* pStepTable = nullptr;     // step sizes by ABITS, Q22
    CVQ<float>* pLPC_VQB = nullptr;              // predictor coefficients, 4 per vector
    CVQ<float>* pHIF_IB16 = nullptr;             // high-frequency vectors

    struc_KTLEncSB_IO() = default;
    struc_KTLEncSB_IO(const struc_KTLEncSB_IO&) = delete;
    struc_KTLEncSB_IO& operator=(const struc_KTLEncSB_IO&) = delete;
    ~struc_KTLEncSB_IO();
};

// What the record's set-up takes from the encoder.
struct EncSBSettings {
    int nFrameSize = 0;          // N, samples per channel per frame
    int nSubsubframes = 0;       // nSSC, subsubframes per subframe (1..4)
    bool b7BitScales = false;    // core scale factors from the 7-bit table
    bool bLosslessSteps = false; // lossless step sizes (RATE 31)
};

// Fills the record: tables, largest indices, reciprocals, thresholds and both codebooks.
void CSB_Init_SBs_IO(struc_KTLEncSB_IO* io, const EncSBSettings& settings);

// One band of one channel over a frame: per-subframe values at p[s * nStride] (scales at
// pScales[(s * nStride) * 2 + slot], quantisation indices from pIndex[s * nStride * L]),
// samples in subframe order.
struct EncBandFrame {
    int nSubframes = 0;
    int nSubsubframes = 0; // nSSC; L = 8 nSSC samples per subframe
    int nStride = 1;       // distance between one subframe's entries and the next's
    int* pAbits = nullptr;
    int* pPMode = nullptr;
    int* pPVQ = nullptr;
    int* pTMode = nullptr;
    float* pScales = nullptr;        // slot 0 and slot 1 (the part from the transient on)
    int* pScaleIndex = nullptr;      // same layout as pScales
    const float* pIn = nullptr;      // unquantised samples, nSubframes * L
    int* pRecon = nullptr;           // 4 history slots, then nSubframes * L reconstructed samples
    int* pIndex = nullptr;           // quantisation indices, L per subframe entry
    const int* pHistory = nullptr;   // the band's ADPCM history (4 values) from the last frame
    int* pVQIndex = nullptr;         // high-frequency VQ index per subframe (at s * nStride)
    uint32_t* pNoiseState = nullptr; // X96: the band's noise generator, as a decoder runs it
};

// Seed of the X96 noise generator of band b (as a decoder seeds it).
inline uint32_t X96NoiseSeed(int band) {
    return 5874587u + 137u * static_cast<uint32_t>(band);
}

// Index range of quantiser j (ABITS, 1..26) when nHuffClasses ABITS classes may be Huffman
// coded: above max(nHuffClasses, 7) the power-of-two range -2^(j-4) .. 2^(j-4) - 1, else
// -m .. m with m the record's largest index for j.
void CSB_IndexRange(const struc_KTLEncSB_IO* io, int j, int nHuffClasses, int& lo, int& hi);

// The decoder's fixed-point rebuild of index under scale S (a table value) and step (Q22).
int32_t CSB_Rebuild(int index, int32_t scale, int32_t step);

// Quantises one value under scale S and the step of quantiser j: limits it to
// [delta/2 - 8388608, 8388607 - delta/2] (setting bSaturated), rounds, limits to lo..hi.
int CSB_QuantizeValue(struc_KTLEncSB_IO* io, float value, float scale, int32_t step, int lo, int hi);

// Quantises SCALES slot 0 of every subframe (and slot 1 where TMODE > 0) to the scale table;
// stores the indices and replaces the scales by the table values. Returns the subframe count.
int CSB_QuantizeScales(struc_KTLEncSB_IO* io, EncBandFrame& band);

// Codes the band as a high-frequency VQ band: per subframe the nearest "HIF_IB16" vector of the
// samples divided by the (quantised) scale, and the decoder's rebuild of it.
void CSB_VQ(struc_KTLEncSB_IO* io, EncBandFrame& band);

// Quantises and rebuilds every subframe of the band. Core mode: ABITS is the quantiser, 0 gives
// zeros. X96 mode (coding mode 96): ABITS 0 gives a decoder's noise of the band's scale (zeros
// below scale 2), 1 the X96 vectors (CSB_VQ96), a >= 2 quantiser a - 1.
void CSB_Quantize(struc_KTLEncSB_IO* io, EncBandFrame& band, int nHuffClasses);

// X96 vector quantisation of subframe s: the samples over the scale cut into vectors of
// `length` (the last one shorter), each the nearest "HIF_IB16" vector over its length; indices in
// order in the quantisation-index array; rebuilt as a decoder does, without prediction (a
// decoder predicts only bands with ABITS 2 or more).
void CSB_VQ96(int s, int length, struc_KTLEncSB_IO* io, EncBandFrame& band);

int CSB_CheckError(const struc_KTLEncSB_IO* io);
void CSB_ClearError(struc_KTLEncSB_IO* io);

} // namespace coreenc
