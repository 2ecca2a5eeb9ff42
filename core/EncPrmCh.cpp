// Per-encode set-up of the core encoder's primary channels.
#include "core/internal/EncPrmCh.h"

#include "core/CoreCodeTables.h"
#include "core/internal/EncSubbandAnalysis.h"

namespace coreenc {

// Fills the per-encode tables and band limits once, then resets one channel's side information to
// defaults at a time; the second step returns the nX96Top that the first stored, so the first must
// run before it.
void CPrmCh_Init_PrmChs_IO(struc_KTLPrmChs_IO* prm, int rate, int coreLimitHz, int x96LimitHz,
                           int layoutValue) {
    for (int i = 0; i < 3; ++i)
        prm->pMinAbits[i] = kCoreMinAbits[i];
    prm->pMinAbitsD = kCoreMinAbits[0];
    prm->pMinAbitsChosen = kCoreMinAbits[0];
    for (int i = 0; i < 4; ++i)
        prm->pX96MinAbits[i] = kCoreX96MinAbits[i];
    prm->pX96MinAbitsChosen = kCoreX96MinAbits[0];
    CPrmCh_ShapingWeights(rate, prm->fShapingWeight);
    CPrmCh_BandLimits(rate, coreLimitHz, x96LimitHz, layoutValue, prm->nCoreBands64, prm->nX96Top);
}

int CPrmCh(const struc_KTLPrmChs_IO* prm, EncBookFrame& f, int* configSubs, float* thresholds, float factor,
           int c) {
    f.pSubs[c] = 32;
    configSubs[c] = 32;
    // All 32 bands start as coded; Quantize may lower this value in place.
    f.pVqsub[c] = 32;
    f.pJoinx[c] = 0;
    f.pTHuff[c] = 3;
    f.pSHuff[c] = f.b7BitScales ? 6 : 5;
    f.pBHuff[c] = f.nAbitsLinearBits + 1;
    // Copies pSHuff[c] into every subframe, so that entry must be set first.
    for (int s = 0; s < f.nSubframes; ++s)
        f.pJoinShuff[s * f.nParamChannels + c] = f.pSHuff[c];
    // Ten entries per channel, ABITS a at a - 1: channel 2, ABITS 3 lands at 22.
    for (int a = 1; a <= 10; ++a)
        f.pSel[10 * c + a - 1] = DefaultSel(a);
    CPrmCh_Thresholds(factor, thresholds + 32 * c);
    return prm->nX96Top;
}

} // namespace coreenc
