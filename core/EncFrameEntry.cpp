// The core encoder's per-frame entry (KTLEncoder) and its core frame (EncodeCore): the frame's
// bit budget, the stages in their order, the packing with its alias guards, and the state the
// next frame inherits (ADPCM history, allocation factor, core budget, residual powers).
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "core/CoreReport.h"
#include "core/EncCoreEncoder.h"
#include "core/internal/EncJointCoding.h"
#include "core/EncPack.h"
#include "core/internal/EncSaturation.h"
#include "core/internal/EncSideBits.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/internal/EncSubbandQuant.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

const char* CEncoder::FrameEntryRefusal() const {
    if (HasXXChInSlot() && (m_s.nXXChSlot < 1 || m_s.nXXChSlot >= kExtSlots))
        return "Core encoder: XXCh outside the core substream has no extension slot";
    if (HasXXChInSlot() && m_s.nCoreBudgetMode != 2)
        return "Core encoder: XXCh in its own slot is built behind a fixed core only";
    if (m_s.nExtChannels > 2 && !m_s.bXXCh) return "Core encoder: XCh carries at most two channels";
    if (HasXCh() && m_s.nPrimary != kXChFirstChannel)
        return "Core encoder: an XCh channel follows a five-channel core only";
    if (m_s.bX96 && m_s.nInputRate <= 48000) return "Core encoder: X96 codes input above 48 kHz only";
    if (m_s.bX96 && !m_s.bX96InCore && (m_s.nX96Slot < 1 || m_s.nX96Slot >= kExtSlots))
        return "Core encoder: X96 outside the core substream has no extension slot";
    if (m_s.bX96 && !m_s.bX96InCore && m_s.nCoreBudgetMode != 2)
        return "Core encoder: X96 in its own slot is built behind a fixed core only";
    if (m_s.bX96 && !m_s.bX96InCore && HasXXChInSlot() && m_s.nX96Slot == m_s.nXXChSlot)
        return "Core encoder: X96 and XXCh cannot share an extension slot";
    // Extended channels beside X96 travel in an XXCh slot of their own, X96 in the slot after it.
    if (m_s.bX96 && m_s.nExtChannels > 0 && (m_s.bX96InCore || !HasXXChInSlot()))
        return "Core encoder: X96 with extended channels is built only with both in extension slots";
    // A fixed-size core frame ends at its fixed bytes and the first extension slot starts there,
    // outside the frame a decoder searches for X96: a fixed core carries X96 in the extension
    // substream.
    if (m_s.bX96 && m_s.bX96InCore && m_s.nCoreBudgetMode != 1)
        return "Core encoder: X96 in the core substream cannot follow a fixed-size core: the fixed core "
               "frame ends "
               "where X96's slot begins, outside the frame a decoder finds X96 in";
    if (m_s.nInputRate > 48000 && !m_s.bX96)
        return "Core encoder: core input above 48 kHz needs X96 (the 32-band core covers half the band)";
    if (m_s.bLowBitRate) return "Core encoder: a low-bit-rate encode has no core frames";
    return nullptr;
}

void CEncoder::SetFrameFormat(const EncCoreHeader& header, const EncAuxSettings& aux,
                              std::vector<int> downmixCodes) {
    m_header = header;
    m_header.nPrimary = m_s.nPrimary; // an XCh channel is packed after them
    m_header.nFrameSize = m_s.nFrameSize;
    m_header.nEXT_AUDIO = m_nExtAudio;
    m_header.nEXT_AUDIO_ID = m_nExtAudioId;
    m_header.nLFF = m_s.bLFE && m_s.pBankConfig != nullptr ? (m_s.pBankConfig->m_nLFE == 1 ? 1 : 2) : 0;
    m_header.nSUMF = m_s.nSUMF;
    m_header.nSUMS = m_s.nSUMS;
    m_pAux = std::make_unique<CCoreAux>(aux);
    m_downmix = std::move(downmixCodes);
    m_adj.assign(std::size_t(10 * std::max(Channels(), 1)), 0);
    // The side-information estimate sees what the header will carry.
    EncSideBitsSettings& side = m_s.side;
    side.bCRC = m_header.nCPF == 1;
    side.bDownmix = m_header.nMIX != 0;
    side.bDynRange = m_header.nDYNF == 1;
    side.nMediaType = m_header.nMediaType;
    side.nLFF = m_header.nLFF;
    side.bASPF = m_header.nASPF == 1;
    side.bTimeStamps = m_header.nTIMEF == 1;
}

void CEncoder::SetWordBuffer(int* words, int count) {
    m_pWords = words;
    m_nWords = count;
}

EncQuantizeFrame CEncoder::CoreQuantizeView() {
    EncQuantizeFrame q;
    q.pCore = &m_frame;
    q.pAlloc = &m_alloc;
    q.pIO = &m_sb;
    q.pBooks = &m_books;
    q.tables = m_coreTables;
    q.pVQIndex = m_vqIndex.data();
    q.fAllPower = m_fAllPower;
    q.nEntropyLimit = m_s.nEntropyLimit;
    q.bReducedAlloc = m_s.bReducedAlloc;
    q.SideBits = [this](int end, int first) { return GuessSideBits(m_books, m_alloc, m_s.side, end, first); };
    return q;
}

// Stages 2 to 6 of the core frame: sum/difference, power and scales, joint intensity,
// transients, prediction, the LFE, scale factors, high-frequency VQ and the shaped power.
void CEncoder::AnalyseFrame() {
    const int all = Channels();
    SumDiff(m_frame, m_s.nAMODE, m_s.nSUMF, m_s.nSUMS);
    m_fAllPower = 0.0f;
    m_fExtPower = 0.0f;
    std::fill(m_subframePower.begin(), m_subframePower.end(), 0.0f);
    for (int c = 0; c < all; ++c) {
        const float p = m_s.bPeakScales ? CPrmCh_Sigma_MaxAbs(m_frame, m_subs[c], 0, c)
                                        : CPrmCh_Sigma(m_frame, m_subs[c], 0, c);
        (c < m_s.nPrimary ? m_fAllPower : m_fExtPower) += p;
    }
    m_fAllPower += m_fExtPower;
    JIC(m_frame, EncJICSettings{});
    if (m_s.nTransientLimit > 0) {
        if (m_s.bPeakScales)
            TMode_MaxAbs(m_frame, 0, m_s.nVqStartLimit, m_s.nTransientLimit);
        else
            TMode(m_frame, 0, m_s.nVqStartLimit, m_s.nTransientLimit);
    }
    if (m_s.nAdpcmLimit > 0) {
        EncAdpcmSettings a;
        a.nLimit = m_s.nAdpcmLimit;
        a.bCarryHistory = m_s.bCarryHistory;
        a.bPeak = m_s.bPeakScales;
        ADPCM(&m_sb, m_frame, m_adpcmState, a);
    }
    if (m_pLFE != nullptr) {
        if (m_s.bCoreResidual)
            m_pLFE->DecimationFIR();
        else
            m_pLFE->DecimationIIR();
    }
    EncQuantizeFrame q = CoreQuantizeView();
    for (int c = 0; c < all; ++c) {
        for (int k = 0; k < m_subs[c]; ++k) {
            EncBandFrame band = BandView(q, c, k);
            CSB_QuantizeScales(&m_sb, band);
            if (k >= m_vqsub[c]) CSB_VQ(&m_sb, band);
        }
        CPrmCh_ShapeSigma(m_frame, m_prm.fShapingWeight, m_subs[c], 0, c);
    }
}

int CEncoder::EncodeCore(int frameIndex) {
    const int all = Channels();
    // 1: SUBS and VQSUB of every channel from the layout.
    for (int c = 0; c < all; ++c) {
        m_subs[c] = m_layout.nSubs[c];
        m_vqsub[c] = m_layout.nVqsub[c];
    }
    // 2 to 6 (every channel of a core without extensions is primary).
    AnalyseFrame();
    // 7: the quantisation loop within the core budget less the AUX block.
    EncQuantizeFrame q = CoreQuantizeView();
    // The channels of an XXCh slot are quantised within the slot's budget, after the core.
    const int quantised = HasXXChInSlot() ? m_s.nPrimary : all;
    int bitsLeft = Quantize(q, m_quantState, quantised, 0, m_nCoreBudget - m_nAuxSize);
    // 8 and 9: header, subframes and AUX block, the false-sync scan and its recodes.
    EncCoreExtras extras;
    extras.pAdj = m_adj.data();
    extras.pDownmix = m_downmix.empty() ? nullptr : m_downmix.data();
    if (m_pLFE != nullptr) {
        extras.pLfeCodes = m_pLFE->m_pQuantised;
        extras.pLfeScale = m_pLFE->m_pScaleIndex;
    }
    CCorePacker packer(*m_pPacker, q, m_header, extras, *m_pAux);
    bitsLeft += packer.PackCore(frameIndex);
    // The Rev2 AUX block, then the XCh channel from a word boundary to the frame's end; its
    // packing can still turn a band's prediction off, so the reconstruction follows it.
    m_pAux->PackRev2AUX(*m_pPacker, m_nSubframes, m_nSsc);
    if (HasXCh())
        packer.PackXChStream(frameIndex, bitsLeft, m_s.nExtChannels, m_s.nCoreFrameBits);
    else if (HasXXChInCore())
        QuantizeandPackXXChStream(packer, frameIndex, bitsLeft);
    else if (HasXXChInSlot())
        PackXXChSlot(packer, bitsLeft);
    // 10: the reconstruction as a decoder holds its subbands (sum and difference stay: a decoder
    // undoes them on the PCM, after synthesis); the next frame's history.
    for (int c = 0; c < all; ++c)
        CPrmCh_ClearUnusedBands(m_frame, c);
    JICReverse(m_frame, all);
    UpdateADPCMHistory(m_frame, 0, all, 0);
    return bitsLeft;
}

CEncoder::FrameResult CEncoder::KTLEncoder(int frameIndex, int /*sampleOffset*/, float* lfeInput) {
    if (const char* refusal = FrameEntryRefusal()) throw EncSetupError(refusal);
    if (m_pAux == nullptr || m_pWords == nullptr || m_pPacker == nullptr)
        throw EncSetupError("Core encoder: frame format or word buffer not set");
    FrameResult result;
    // 1: saturation flag, the packer's buffer, the LFE input.
    CSB_ClearError(&m_sb);
    m_sb.bSaturated = 0;
    m_pPacker->pnBuffer = m_pWords;
    m_pPacker->nBufSizeWords = m_nWords;
    if (m_pLFE != nullptr) m_pLFE->m_pInput = lfeInput;
    InitXXCh();
    const int A = m_pAux->Settings().nAlignBits;
    // 2 and 3: the frame's extension slots, the one table of what follows the core: the
    // budget of an XXCh slot of its own, from the residual powers of the frame before (X96 takes
    // its own smoothed share below; XBR fills what the fixed core leaves).
    m_slots = EncSlotFrame{};
    m_slots.nFrameBytes = m_s.nFrameBytes;
    m_slots.nSubstreamHeaderBits = m_s.nSubstreamHeaderBits;
    m_slots.nCoreFrameBits = m_s.nCoreFrameBits;
    m_slots.nCoreBudgetMode = m_s.nCoreBudgetMode;
    m_slots.nAlignBits = A;
    if (HasXXChInSlot()) {
        m_slots.nXXChSlot = m_s.nXXChSlot;
        m_slots.bXXChInCore = false;
        float rcore = 0.0f, rext = 0.0f;
        for (int c = 0; c < Channels(); ++c)
            (c < m_s.nPrimary ? rcore : rext) += m_resPower[std::size_t(c)];
        EncSlot& slot = m_slots.slot[m_s.nXXChSlot];
        slot.nComponent = kSlotXXCh;
        slot.nBudget = SmoothXXChBudget(m_nSmoothedXXCh, m_s.nXXChMinBits, m_s.nXXChMaxBits, m_s.nPrimary,
                                        m_s.nExtChannels, rcore, rext);
        // XBR beside it takes the rest of what the fixed core and the substream header leave.
        if (m_s.xbr.bEnabled && m_s.nXBRSlot > 0 && m_s.nXBRSlot < kExtSlots &&
            m_s.nXBRSlot != m_s.nXXChSlot) {
            EncSlot& xbr = m_slots.slot[m_s.nXBRSlot];
            xbr.nComponent = kSlotXBR;
            xbr.nBudget = m_s.nFrameBits - m_s.nCoreFrameBits - m_s.nSubstreamHeaderBits - slot.nBudget;
        }
    }
    // 4: the Rev2 AUX block, rounded for its alignment.
    int rev2 = m_pAux->CalRev2AUXFSize(m_nSubframes, m_nSsc);
    if (rev2 > 0) rev2 += A - 1;
    m_nRev2Bits = rev2;
    // 5: the core budget and the AUX block.
    const int H = m_s.bCoreOutsideCoreSubstream ? m_s.nSubstreamHeaderBits : 0;
    const int previousCore = m_nCoreBudget;
    m_nCoreBudget = m_s.nCoreBudgetMode == 2 ? m_s.nCoreFrameBits : m_s.nFrameBits - H;
    // 3: the X96 slot's share, smoothed over frames by the X96 power's part of the frame's.
    int x96Bits = 0;
    if (m_s.bX96) {
        if (m_fX96Smoothed < 0.0f) m_fX96Smoothed = static_cast<float>(m_s.nX96Budget);
        const float all = m_fAllPower > 0.0f ? m_fAllPower : 1.0f;
        // The whole frame beside a core that takes what X96 leaves; beside a fixed core what
        // the core of the frame before and the substream header left.
        const float base = static_cast<float>(m_s.nCoreBudgetMode == 1
                                                  ? m_s.nFrameBits
                                                  : m_s.nFrameBits - previousCore - m_s.nSubstreamHeaderBits);
        const float share = m_fX96Power / (m_fX96Power + all);
        m_fX96Smoothed = 0.99f * m_fX96Smoothed + 0.01f * base * share;
        m_fX96Smoothed = std::min(std::max(m_fX96Smoothed, static_cast<float>(m_s.nX96MinBits)),
                                  static_cast<float>(m_s.nX96Budget));
        x96Bits = static_cast<int>(m_fX96Smoothed);
        if (m_s.bX96InCore) {
            m_nCoreBudget -= x96Bits + A;
        } else if (HasXXChInSlot()) {
            // Beside an XXCh slot X96 takes what the fixed core, the substream header and the
            // XXCh slot's smoothed budget leave.
            EncSlot& slot = m_slots.slot[m_s.nX96Slot];
            slot.nComponent = kSlotX96;
            slot.nBudget = m_s.nFrameBits - m_s.nCoreFrameBits - m_s.nSubstreamHeaderBits -
                           m_slots.slot[m_s.nXXChSlot].nBudget;
        } else {
            EncSlot& slot = m_slots.slot[m_s.nX96Slot];
            slot.nComponent = kSlotX96;
            slot.nBudget = x96Bits;
        }
    }
    m_nCoreBudget -= 28 + rev2;
    if (HasXCh() || HasXXChInCore()) m_nCoreBudget -= A; // the XCh or XXCh sync's alignment
    m_nAuxSize = m_pAux->CalAUXFSize();
    m_s.side.bAuxData = m_pAux->AuxPresent();
    // 6: the core frame bytes (FSIZE + 1).
    m_header.nFrameBytes = m_s.nCoreBudgetMode == 2 ? (m_s.nCoreFrameBits + 7) / 8 : m_s.nFrameBytes - H / 8;
    result.nCoreBytes = m_header.nFrameBytes;
    // 7: the core, the Rev2 AUX block and the XCh channel (which checks its own budget).
    result.nBitsLeft = EncodeCore(frameIndex);
    // 12: the core must fit its budget less what it left.
    result.nBitsUsed = m_pPacker->BitsUsed();
    // The core is checked before X96 follows it in its slot.
    const int coreBitsLeft = result.nBitsLeft;
    if (m_s.bX96) {
        // Beside an XXCh slot the packer stands behind that slot: the core was checked before it.
        if (!HasXXChInSlot() && m_nCoreBudget + rev2 - coreBitsLeft < result.nBitsUsed) {
            corereport::Say("\nCEncoder::KTLEncoder():");
            corereport::Say("Bits used for core exceed the allocated bit-pool !\n");
            corereport::Flush();
            corereport::Fail("RunTimeError");
        }
        if (m_s.bX96InCore) {
            // 8 and 13: the slot less its alignment, then X96 behind the core.
            m_nX96SlotBits = x96Bits - A;
            result.nX96Bytes = Encode96III(frameIndex, m_nX96SlotBits, m_header.nFrameBytes, 0);
        } else {
            // 8, 10 and 13: X96 in its reserved slot (whose budget lost the alignment unit); the
            // slot's room to the frame's end is the component's.
            ReserveSlots();
            EncSlot& slot = m_slots.slot[m_s.nX96Slot];
            m_nX96SlotBits = slot.nBudget;
            Encode96III(frameIndex, slot.nBudget, m_header.nFrameBytes, slot.nStartWord);
            slot.nReportedBytes = slot.nAvailBytes;
            result.nX96Bytes = slot.nReportedBytes;
        }
        result.nBitsUsed = m_pPacker->BitsUsed();
    }
    // The packed bits hold the Rev2 AUX block too, whose reserved size the budget left out: a
    // frame that fills its budget is checked against both.
    if (HasXXChInSlot()) {
        const EncSlot& slot = m_slots.slot[m_s.nXXChSlot];
        result.nXXChStartByte = slot.nStartWord * m_pPacker->nStrmType / 8;
        result.nXXChBytes = slot.nReportedBytes;
    } else if (!m_s.bX96 && !HasXCh() && !HasXXChInCore() &&
               m_nCoreBudget + rev2 - result.nBitsLeft < result.nBitsUsed) {
        corereport::Say("\nCEncoder::KTLEncoder():");
        corereport::Say("Bits used for core exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail("RunTimeError");
    }
    // 14: residual powers of every channel.
    CalcCoreBandResPower(m_frame, 0, Channels(), 0);
    // 16: the saturation report.
    result.bSaturated = m_sb.bSaturated != 0;
    if (result.bSaturated)
        ReportSaturation(ProcessSaturationTime(),
                         SaturationTime(frameIndex, m_s.nSamplesAtInputRate, m_s.nInputRate));
    result.slots = m_slots;
    // 17.
    m_pPacker->ClearRestWords();
    return result;
}

void CEncoder::InitXXCh() {
    if (!m_s.bXXCh || m_s.nExtChannels <= 0) return;
    ::coreenc::InitXXCh(m_s.xxch, m_xxch);
    int channels = 0;
    for (int n : m_xxch.channels)
        channels += n;
    if (channels != m_s.nExtChannels)
        throw EncSetupError("Core encoder: the XXCh channel sets hold " + std::to_string(channels) +
                            " channels, the encode " + std::to_string(m_s.nExtChannels) +
                            " extended channels");
    EncSideBitsSettings& side = m_s.side;
    side.bXXCh = true;
    side.nXXChHeaderBytes = m_xxch.nHeaderBytes;
    side.nXXChMaskBits = m_xxch.nMaskBits;
    side.bXXChCRC = m_xxch.nCRCFlag != 0;
    side.nXXChSets = m_xxch.nSets;
    for (int i = 0; i < m_xxch.nSets && i < kXXChMaxSets; ++i) {
        EncXXChSetSide& set = side.xxchSets[i];
        const EncXXChDownmix& d = m_xxch.downmix[size_t(i)];
        set = EncXXChSetSide{};
        set.nChannels = m_xxch.channels[size_t(i)];
        set.bDownmix = d.bPresent;
        for (int c = 0; c < set.nChannels && size_t(c) < d.masks.size(); ++c)
            set.nDownmixMask[c] = d.masks[size_t(c)];
    }
}

void CEncoder::InitXXChDmix(unsigned i) {
    ::coreenc::InitXXChDmix(m_s.xxch, i, m_xxch);
}

void CEncoder::ReserveSlots() {
    if (!m_slots.bPlaced) ReserveExtensionSlots(*m_pPacker, m_slots);
}

void CEncoder::PackXXChSlot(CCorePacker& packer, int bitsLeft) {
    // The core (with its Rev2 AUX block) must fit its budget before the slots follow it.
    if (m_nCoreBudget + m_nRev2Bits - bitsLeft < m_pPacker->BitsUsed()) {
        corereport::Say("\nCEncoder::KTLEncoder():");
        corereport::Say("Bits used for core exceed the allocated bit-pool !\n");
        corereport::Flush();
        corereport::Fail("RunTimeError");
    }
    ReserveSlots();
    EncSlot& slot = m_slots.slot[m_s.nXXChSlot];
    // The slot's room is the component's up to a reserved XBR or X96 slot behind it, whose room
    // to the frame's end is that component's.
    slot.nReportedBytes = slot.nAvailBytes;
    for (EncSlot& other : m_slots.slot)
        if ((other.nComponent == kSlotXBR || other.nComponent == kSlotX96) && other.bReserved) {
            other.nReportedBytes = other.nAvailBytes;
            slot.nReportedBytes -= other.nAvailBytes;
        }
    AllChannelsAsPrimary scope(m_nPrimaryNow, Channels());
    EncQuantizeFrame q = CoreQuantizeView();
    Quantize(q, m_quantState, Channels(), m_s.nPrimary, slot.nBudget);
    m_pPacker->SetWordPtr(slot.nStartWord);
    packer.SetXXCh(&m_xxch);
    packer.PackXXChSlotStream(slot.nBudget);
}

int CEncoder::QuantizeandPackXXChStream(CCorePacker& packer, int frameIndex, int bitsLeft) {
    AllChannelsAsPrimary scope(m_nPrimaryNow, Channels());
    packer.SetXXCh(&m_xxch);
    return packer.QuantizeandPackXXChStream(frameIndex, bitsLeft, m_s.nCoreFrameBits);
}

void CEncoder::DRC(const float* pcm, int rowLength, unsigned profile, int dialnorm) {
    if (m_pAux == nullptr) return;
    const int channels = m_s.nPrimary;
    const int b = DRCBlockLength(m_s.nInputRate);
    for (int s = 0; s < m_nSubframes && s < CCoreAux::kDynRangeSlots; ++s) {
        float largest = 0.0f;
        for (int c = 0; c < channels; ++c)
            largest = std::max(largest, CPrmCh_EstimatePower(m_frame, s, c));
        m_pAux->SetDynRange(s, m_drc.LevelCode(largest));
        if (profile == 0 || pcm == nullptr) continue;
        for (int t = 0; t < m_nSsc && t < CCoreAux::kMaxDRCSubsubframes; ++t)
            m_pAux->SetDRCByte(s, t,
                               uint8_t(m_drc.calculate_block_dynrng(pcm, rowLength, channels, s, t, m_nSsc, b,
                                                                    profile, dialnorm)));
    }
}

} // namespace coreenc
