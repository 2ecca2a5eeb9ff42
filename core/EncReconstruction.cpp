// The encoder's reconstruction of a core frame as a decoder outputs it.
#include "core/EncReconstruction.h"

#include <algorithm>

#include "core/internal/SumDiffPairs.h"

namespace coreenc {

namespace {
// Sum/difference undone on the PCM of the pairs the frame header names, n samples each.
void UndoSumDiff(const CEncoder& encoder, int* out, int stride, int n) {
    const EncCoreHeader& h = encoder.Header();
    const coresumdiff::Pairs pairs = coresumdiff::PairsOf(h.nAMODE, h.nSUMF, h.nSUMS);
    for (int first : {pairs.nFront, pairs.nSurround})
        if (first >= 0 && first + 1 < encoder.Channels())
            coresumdiff::Undo(out + first * stride, out + (first + 1) * stride, n);
}

} // namespace

void ReconstructCorePCM(CEncoder& encoder, CAnalSynthQMFExt& bank) {
    CoreBankConfig& config = bank.m_Config;
    const int n = encoder.Settings().nFrameSize;
    bank.ExtQMFSynthAllCh(n / 32, 0);
    UndoSumDiff(encoder, config.m_pCoreRecon, config.m_nCoreReconStride, 2 * n);
    CLFEch* lfe = encoder.LFE();
    if (lfe != nullptr && lfe->m_pInterpInput != nullptr)
        lfe->InterpFIR96k(config.m_pCoreRecon + config.m_nNumCoreCh * config.m_nCoreReconStride);
}

void ReconstructCorePCM(CEncoder& encoder, CAnalSynthQMFCore& bank) {
    CoreBankConfig& config = bank.m_Config;
    const int n = encoder.Settings().nFrameSize;
    const int stride = config.m_nCoreReconStride;
    int* out = config.m_pCoreRecon;
    bank.AnalQMFSynthCoreAllCh(n / 32, 0);
    UndoSumDiff(encoder, out, stride, n);
    CLFEch* lfe = encoder.LFE();
    if (lfe != nullptr && lfe->m_pInterpInput != nullptr)
        lfe->InterpolationFIR(out + config.m_nNumCoreCh * stride);
}

void ReconstructCorePCMAtTwiceRate(CEncoder& encoder, CAnalSynthQMFExt& bank, const int* coreSubbands,
                                   int* subbands64) {
    CoreBankConfig& config = bank.m_Config;
    const int n = encoder.Settings().nFrameSize;
    const size_t R = size_t(config.m_nSubbandRowLength);
    for (int c = 0; c < encoder.Channels(); ++c) {
        const int* from = coreSubbands + size_t(c) * 32 * R;
        int* to = subbands64 + size_t(c) * 64 * R;
        std::copy(from, from + 32 * R, to);
        std::fill(to + 32 * R, to + 64 * R, 0);
    }
    config.m_pDecSubband64Buf = subbands64;
    bank.ExtQMFSynthAllCh(n / 32, 0);
    UndoSumDiff(encoder, config.m_pCoreRecon, config.m_nCoreReconStride, 2 * n);
    CLFEch* lfe = encoder.LFE();
    if (lfe != nullptr && lfe->m_pInterpInput != nullptr)
        lfe->InterpFIR96k(config.m_pCoreRecon + config.m_nNumCoreCh * config.m_nCoreReconStride);
}

} // namespace coreenc
