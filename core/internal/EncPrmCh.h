// Per-encode set-up of the core encoder's primary channels: the record the analysis and the
// allocation share (minimum-ABITS tables, shaping weights, band limits) and each channel's
// starting coding parameters and transient thresholds.
//
// struc_KTLPrmChs_IO points at the shared code tables (nothing is copied or owned); the shaping
// weights are its own values. CPrmCh writes one channel's entries of an EncBookFrame and of the
// threshold array. Like every stage of the core encoder it lives in namespace coreenc, apart from
// the decoder's class CPrmCh.
#pragma once

#include "core/internal/EncBookSelect.h"

namespace coreenc {

struct struc_KTLPrmChs_IO {
    int nFirstBand = 0;              // first analysed band (0 for the core)
    const int* pMinAbits[3] = {};    // core minimum ABITS: above 255, 128..255, up to 127 kbit/s
    const int* pMinAbitsD = nullptr; // the allocation's special-case table (values of the first)
    const int* pMinAbitsChosen = nullptr;
    float fShapingWeight[64] = {};
    int nCoreBands64 = 27;           // core band count in the 64-band layout
    int nX96Top = 64;                // top X96 band
    const int* pX96MinAbits[4] = {}; // by X96 bits per band
    const int* pX96MinAbitsChosen = nullptr;
};

// Points the record at the tables and fills the weights and band limits for the rate.
void CPrmCh_Init_PrmChs_IO(struc_KTLPrmChs_IO* prm, int rate, int coreLimitHz, int x96LimitHz,
                           int layoutValue);

// Starting coding parameters of channel c: SUBS, the configured SUBS and VQSUB 32, JOINX 0,
// THUFF 3 (linear), SHUFF 5 or 6 (the linear code of the 6- or 7-bit scale table), BHUFF the
// linear ABITS width + 1, the joint-scale book of every subframe = SHUFF, SEL the defaults; the
// transient thresholds of factor; returns the channel's top X96 band.
int CPrmCh(const struc_KTLPrmChs_IO* prm, EncBookFrame& f, int* configSubs, float* thresholds, float factor,
           int c);

} // namespace coreenc
