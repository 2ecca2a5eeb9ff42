// The PCM a decoder outputs for the core frame the encoder has just coded: fixed point, 24 bits,
// no dither, as a decoder of a lossless stream decodes the core beneath it. The lossless
// extension codes its residual against exactly these samples.
//
// Steps, each the decoder's own: the reconstructed subbands (in the coded domain: sum and
// difference where the header says so, joint bands rebuilt, bands beyond SUBS zero) through the
// 32-band fixed-point synthesis; sum/difference undone on the PCM; the LFE rebuilt by the FIR
// interpolator from the samples the decoder dequantises. The output goes to the bank record's
// reconstruction buffer: one slot of m_nCoreReconStride values per channel, the LFE in the slot
// after the core channels. Nothing is owned; nothing fails.
#pragma once

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/EncCoreEncoder.h"

namespace coreenc {

// Rebuilds the frame's PCM into bank.m_Config.m_pCoreRecon from the start of each slot. The LFE
// is rebuilt only where the encoder keeps the decoder's rebuild of it (the FIR path, used with
// a lossless stream); otherwise its slot is left as it was.
void ReconstructCorePCM(CEncoder& encoder, CAnalSynthQMFCore& bank);

// The same above 48 kHz, as a decoder of a lossless stream outputs the core at twice its rate:
// the core's reconstructed bands (X96 left out, the upper 32 bands silent, as the core encoder
// leaves its 64-band rows beneath a lossless stream) through the 64-band fixed-point synthesis,
// two frames of the core's length per slot; the LFE rebuilt by the FIR interpolator and the
// doubling stage a decoder runs at that rate.
void ReconstructCorePCM(CEncoder& encoder, CAnalSynthQMFExt& bank);

// The same frame as a decoder outputs a core alone at twice its rate: the core's reconstructed
// subbands (coreSubbands, 32 rows per channel) as the lower 32 of 64 bands whose upper 32 are
// silent (written into subbands64, 64 rows per channel, the bank's decoded 64-band rows),
// through the 64-band fixed-point synthesis, then sum/difference undone on the PCM. Each
// channel's 2N samples go to the start of its slot of bank.m_Config.m_pCoreRecon; the LFE, when
// the core codes one, is interpolated to this rate into the slot after the core channels.
void ReconstructCorePCMAtTwiceRate(CEncoder& encoder, CAnalSynthQMFExt& bank, const int* coreSubbands,
                                   int* subbands64);

} // namespace coreenc
