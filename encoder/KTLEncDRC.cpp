// The driver's per-block and per-frame signal steps before the core codes a frame: the -3 dB
// rear-channel attenuation and the dynamic-range measurement with the hand-over of its codes to
// the core encoder (DYNRNG per subframe; on broadcast media the DRC bytes per sub-subframe).
#include <cstdint>

#include "core/EncCoreEncoder.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"

// Gives the offset in samples at which the frame starts in each row of the first band; the
// measurement and the float attenuation both use it and so begin at the same sample. With an LFE
// delay of 100 and the phase shifter active at 48000 it is 100 + 2048 = 2148.
uint32_t CKTLEncTimeDProc::CarryLength() const {
    if (m_pCoreEncoder == nullptr) return 0;
    uint32_t k = uint32_t(m_Config.m_nLFEDelay);
    if (m_pPhaseShifter != nullptr && m_Config.m_bESPhaseShift)
        k += m_Config.m_nCoreInputRate <= 48000 ? 2048u : 4096u;
    return k;
}

void CKTLEncTimeDProc::InitDRCAnalysis() {
    const Config_type& cfg = m_Config;
    coreenc::KTLEncDRCAnalysis& d = m_DRC;
    d.m_nSubFrameRead = 0;
    d.m_nBlockRead = 0;
    d.m_nSubFrameWrite = 0;
    d.m_nBlockWrite = 0;
    if (cfg.m_nMediaType == 3) {
        // The writer gets a head start over the reader: up to 48000 two blocks, above that three
        // blocks and one subframe.
        d.m_nSubFrameWrite = cfg.m_nEncSampleRate <= 48000 ? 0 : 1;
        d.m_nBlockWrite = cfg.m_nEncSampleRate <= 48000 ? 2 : 3;
    } else if (cfg.m_nMediaType == 7) {
        const int subframes = m_pCoreEncoder != nullptr ? m_pCoreEncoder->Subframes() : 0;
        // ProcessDRCFrame reads one entry per subframe, so this is a lead of two frames for sizes
        // up to 512 and of one frame above. The count comes from the core encoder, which must
        // exist by now or the lead is zero.
        d.m_nSubFrameWrite = cfg.Plan().m_nFrameSize <= 512 ? 2 * subframes : subframes;
    }
}

void CKTLEncTimeDProc::ProcessDRCFrame(uint32_t f) {
    Config_type& cfg = m_Config;
    if (m_pCoreEncoder == nullptr || !cfg.Request().m_bDRCEnable || cfg.GetEncodeMode(KTLENC_MODE_LBR))
        return;
    coreenc::CEncoder& core = *m_pCoreEncoder;
    coreenc::KTLEncDRCAnalysis& d = m_DRC;
    const int subframes = core.Subframes();
    const int subsubframes = core.Subsubframes();
    const float* plane = m_BandPtrs[0].m_prSamples + CarryLength();
    const int rowLength = int(m_nRowLength);
    d.DRCProcessSubFrame(plane, int(f), cfg.m_nEncSampleRate, subframes, subsubframes, cfg.m_nNumCoreCh,
                         unsigned(cfg.Plan().m_nFrameSize), rowLength);
    for (int s = 0; s < subframes; ++s) {
        // The wrap is tested before the read, so the position may rest at the ring size between
        // frames without being used as an index.
        if (d.m_nSubFrameRead >= d.m_nSubFrameRingSize) d.m_nSubFrameRead = 0;
        core.SetDynRange(s, d.m_nSubFrameRing[d.m_nSubFrameRead]);
        ++d.m_nSubFrameRead;
    }
    if (cfg.m_nMediaType != 3) return;
    const unsigned slot = cfg.m_nuReadSlot % Config_type::kDynSlots;
    const unsigned profile = cfg.m_pDynArrays[Config_type::kDynDRCProfile]->pData[slot];
    const int dialnorm = int(cfg.m_pDynArrays[Config_type::kDynDialNorm]->pData[slot]);
    d.DRCProcessSubSubFrame(plane, int(f), cfg.m_nEncSampleRate, subframes, subsubframes, cfg.m_nNumCoreCh,
                            unsigned(cfg.Plan().m_nFrameSize), rowLength, profile, dialnorm - 31);
    coreenc::CCoreAux& aux = *core.Aux();
    // One flagged block turns DRC on for the whole frame, so the switch is cleared once before the
    // loop and never inside it.
    aux.SetDRC(false);
    for (int s = 0; s < subframes; ++s)
        for (int t = 0; t < subsubframes; ++t) {
            if (d.m_nBlockRead >= d.m_nBlockRingSize) d.m_nBlockRead = 0;
            aux.SetDRCByte(s, t, uint8_t(d.m_nBlockRing[d.m_nBlockRead]));
            if (d.m_nBlockFlags[d.m_nBlockRead] != 0) aux.SetDRC(true);
            ++d.m_nBlockRead;
        }
}

void CKTLEncTimeDProc::AttenuateRearCh(uint32_t n) {
    const Config_type& cfg = m_Config;
    int ls = 0, rs = 0;
    // Both surrounds must be present, otherwise no channel is touched. The gain works in place, so
    // a second call on the same samples would lower them again.
    if (!GetPrmChIndexFromAMODE(KTL_CH_LS, ls) || !GetPrmChIndexFromAMODE(KTL_CH_RS, rs)) return;
    const uint32_t at = CarryLength();
    const auto attenuate = [&](int row) {
        float* x = m_BandPtrs[0].m_prSamples + size_t(row) * m_nRowLength + at;
        for (uint32_t i = 0; i < n; ++i)
            x[i] *= 0.70710677f;
    };
    attenuate(ls);
    attenuate(rs);
    // A matrix-ES encode: the extra ES channel follows the surrounds (and the LFE).
    if (!cfg.m_bLossless && cfg.m_nDiscreteES > 0 && cfg.m_nExtraChannels == 1 && !cfg.Plan().m_Core.bXXCH)
        attenuate(rs + 1 + (cfg.m_nLFE != 0 ? 1 : 0));
}

// Fixed-point form of the same gain: 5931642 / 2^23 is about 0.7071, and 4194304 is half a step
// for rounding. The 64-bit product cannot overflow, and 1000 becomes 707. The pointers are used as
// given, without the carry offset.
void CKTLEncTimeDProc::AttenuateRearCh(int32_t* left, int32_t* right, uint32_t n) {
    for (int32_t* x : {left, right})
        for (uint32_t i = 0; i < n; ++i)
            x[i] = int32_t((int64_t(x[i]) * 5931642 + 4194304) >> 23);
}
