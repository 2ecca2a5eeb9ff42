// The encoder's reconstruction of a core frame as a decoder outputs it.
#include "core/EncReconstruction.h"

#include "core/SumDiffPairs.h"

namespace coreenc {

void ReconstructCorePCM(CEncoder& encoder, CAnalSynthQMFCore& bank)
{
    CoreBankConfig& config = bank.m_Config;
    const int n = encoder.Settings().nFrameSize;
    const int stride = config.m_nCoreReconStride;
    int* out = config.m_pCoreRecon;
    bank.AnalQMFSynthCoreAllCh(n / 32, 0);
    const EncCoreHeader& h = encoder.Header();
    const coresumdiff::Pairs pairs = coresumdiff::PairsOf(h.nAMODE, h.nSUMF, h.nSUMS);
    for (int first : {pairs.nFront, pairs.nSurround})
        if (first >= 0 && first + 1 < encoder.Channels())
            coresumdiff::Undo(out + first * stride, out + (first + 1) * stride, n);
    CLFEch* lfe = encoder.LFE();
    if (lfe != nullptr && lfe->m_pInterpInput != nullptr)
        lfe->InterpolationFIR(out + config.m_nNumCoreCh * stride);
}

}  // namespace coreenc
