// The encode driver's low-bit-rate road: the engine's set-up, one frame per call with four
// frames of lead-in, the five-slot metadata ring that follows the engine's look-ahead, and the
// last call's flush. No core, lossless encoder or peak-bit-rate analysis takes part.
#include <algorithm>
#include <cstring>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLBREngine.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/PBRBuffer.h"
#include "streamformat/SubStrmFrm.h"

namespace {
// Room for one packed extension-substream header, in 32-bit words.
constexpr unsigned kLBRHeaderWords = 256;
// Slots of the metadata ring: the engine codes a frame four calls after it arrives.
constexpr unsigned kLBRSlots = Config_type::kDynSlotsLBR;
} // namespace

bool CKTLEncTimeDProc::InitializeLBREngine() {
    delete m_pLBREngine;
    m_pLBREngine = new CKTLEncLBREngine(&m_Config, this);
    return m_pLBREngine->Initialize();
}

void CKTLEncTimeDProc::InitLBR() {
    Config_type& cfg = m_Config;
    if (m_pLBREngine == nullptr || !m_pLBREngine->HasInstance())
        cfg.kERROR("The low-bit-rate engine is not set up");
    m_nFrmsPerBlock = 1;
    m_nBands = 1;
    delete cfg.m_pEncSubStream;
    cfg.m_pEncSubStream = new CKTLEncSubStream();
    cfg.m_pEncSubStream->AllocData(1, 1);
    cfg.m_pEncSubStream->m_pFrame->CreateBuffer(kLBRHeaderWords);
    m_pPBRBuffer = new CPBRBuffer();
    m_pPBRBuffer->Init();

    AssignMemory4DynamicGlobals();
    SetupTimecodes();
    BufferAllocation();

    ResetProgress(uint32_t(std::max(cfg.Plan().m_Core.nPhaseShiftDelay, 0)));
    cfg.m_nuWriteSlot = 0;
    cfg.m_nuReadSlot = 0;

    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    file.SetNumAudioPresentations(1);
    file.SetMode(KTLHD_MODE_TIMECODE, true);
    file.SetMode(KTLHD_MODE_BUILDVER, true);
    SetupNavTable();
    cfg.m_bReady = true;
}

int CKTLEncTimeDProc::LBRChannels() const {
    if (m_Config.GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) return m_Config.m_nInputChannels;
    return m_Config.m_nNumCoreCh + (m_Config.m_nLFE != 0 ? 1 : 0);
}

void CKTLEncTimeDProc::KTLEncodeFrameLBR(bool last, unsigned n) {
    Config_type& cfg = m_Config;
    m_nuInputSamples += n;
    if (last && m_nuInputSamples == 0) cfg.kERROR("No input samples to encode");
    if (!last) {
        cfg.ReallocEncodeOutBuffer(0);
        if (!KTLEncodeLBRFrame(LBRChannels()))
            cfg.kERROR("Low-bit-rate frame %d could not be coded", m_nFrameCounter);
        return;
    }
    // The last call codes its samples and the four frames of look-ahead behind them.
    const uint64_t frame = GetFrmSize();
    const uint64_t frames = (uint64_t(n) + 4 * frame + ReportCodecDelay() + frame - 1) / frame;
    std::vector<char> out;
    for (uint64_t f = 0; f < frames; ++f) {
        cfg.ReallocEncodeOutBuffer(0);
        if (!KTLEncodeLBRFrame(LBRChannels()))
            cfg.kERROR("Low-bit-rate frame %d could not be coded", m_nFrameCounter);
        const CBuffer<char>& b = cfg.m_EncOutBuf;
        out.insert(out.end(), b.m_pData, b.m_pData + b.m_nuBytesUsed);
    }
    m_bBlackoutPass = true;
    cfg.ReallocEncodeOutBuffer(unsigned(out.size()));
    if (!out.empty()) std::memcpy(cfg.m_EncOutBuf.m_pData, out.data(), out.size());
    cfg.m_EncOutBuf.m_nuBytesUsed = unsigned(out.size());
    m_bFlushFinished = true;
}

void CKTLEncTimeDProc::ShiftLBRHistory() {
    const uint32_t frame = GetFrmSize();
    for (int p = 0; p < 2; ++p) {
        for (uint32_t r = 0; r < m_nRowCount; ++r) {
            const size_t row = size_t(r) * m_nRowLength;
            if (frame >= m_nRowLength) continue;
            if (p == 0) {
                float* x = m_BandPtrs[0].m_prSamples + row;
                std::memmove(x, x + frame, (m_nRowLength - frame) * sizeof(float));
            } else {
                int* x = m_BandPtrs[0].m_pnSamples + row;
                std::memmove(x, x + frame, (m_nRowLength - frame) * sizeof(int));
            }
        }
    }
    MaintainHistory();
}

bool CKTLEncTimeDProc::KTLEncodeLBRFrame(int channels) {
    Config_type& cfg = m_Config;
    RetrofitPart1();
    cfg.CollectInputDataForBand(&m_BandPtrs[0], 0, int(m_nRowLength));
    if (!m_pLBREngine->InitInputBuffer(&m_BandPtrs[0], channels, int(m_nRowLength))) return false;
    // The level is measured over every channel the engine codes: its own count, because the
    // core channel count behind `channels` is not derived for a low-bit-rate encode.
    if (cfg.Request().m_bDRCEnable) MeasureLBRDynamicRange(int(m_pLBREngine->GetChannels()));

    if (m_nSkipCount > 0) {
        // Lead-in: the engine only fills its windows; the metadata moves one slot on.
        const unsigned next = cfg.m_nuWriteSlot + 1;
        if (next >= kLBRSlots) return false;
        cfg.InitDynMetaDataConfigForNextFrm(next, cfg.m_nuWriteSlot);
        cfg.m_nuWriteSlot = next;
        --m_nSkipCount;
        ShiftLBRHistory();
        return true;
    }
    if (cfg.Request().m_bDRCEnable) TakeLBRDynamicRange();
    CopyDynDownMixMatrixLBR();
    ++m_nFrameCounter;
    if (!m_pLBREngine->EncodeFrame(m_nFrameCounter)) return false;
    ShiftLBRHistory();
    CreateEncodedOutBufferLBR();
    UpdatePostEncodeFrameState();
    cfg.InitDynMetaDataConfigForNextFrm(cfg.m_nuReadSlot, cfg.m_nuWriteSlot);
    cfg.m_nuWriteSlot = (cfg.m_nuWriteSlot + 1) % kLBRSlots;
    cfg.m_nuReadSlot = (cfg.m_nuReadSlot + 1) % kLBRSlots;
    return true;
}

void CKTLEncTimeDProc::MeasureLBRDynamicRange(int channels) {
    Config_type& cfg = m_Config;
    // The level is measured on the float plane, whose samples are on the 24-bit scale the level
    // codes count from whatever the input's width; the integer plane holds 16-bit input as read.
    m_DRC.DRCProcessFrame(m_BandPtrs[0].m_prSamples, int(m_nRowLength), channels, GetFrmSize());
    const unsigned slot = cfg.m_nuWriteSlot % kLBRSlots;
    cfg.m_pDynArrays[Config_type::kDynLBRDRC]->pData[slot] = uint32_t(m_DRC.Level());
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO))
        cfg.m_pDynArrays[Config_type::kDynLBRStereoDRC]->pData[slot] =
            uint32_t(m_DRC.GetScaledDynamicRange(-3.0f));
}

void CKTLEncTimeDProc::TakeLBRDynamicRange() {
    Config_type& cfg = m_Config;
    const unsigned slot = cfg.m_nuReadSlot % kLBRSlots;
    cfg.m_nCurDRCCode = int32_t(cfg.m_pDynArrays[Config_type::kDynLBRDRC]->pData[slot]);
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO))
        cfg.m_nCurDRC2ChCode = int32_t(cfg.m_pDynArrays[Config_type::kDynLBRStereoDRC]->pData[slot]);
}

void CKTLEncTimeDProc::CreateEncodedOutBufferLBR() {
    Config_type& cfg = m_Config;
    m_bOutputStarted = true;
    const std::vector<unsigned char>& bytes = m_pLBREngine->GetOutput();
    cfg.ReallocEncodeOutBuffer(unsigned(bytes.size()));
    if (!bytes.empty()) std::memcpy(cfg.m_EncOutBuf.m_pData, bytes.data(), bytes.size());
    cfg.m_EncOutBuf.m_nuBytesUsed = unsigned(bytes.size());
    ++m_nOutputFrames;
    if (cfg.GetEncodeMode(KTLENC_MODE_NAV_TABLE))
        cfg.m_pKTLHDFile->AddSeekData(unsigned(m_nOutputFrames), m_nuStreamOffset);
    m_nuStreamOffset += bytes.size();
    cfg.m_pKTLHDFile->GetStreamChunk()->nStreamSize += bytes.size();
}

bool CKTLEncTimeDProc::CopyDynDownMixMatrixLBR() {
    Config_type& cfg = m_Config;
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR) && cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO))
        for (CKTLEncChSetObj* s : cfg.m_ChSetObjs)
            s->UpdateWithDynDownMixMatrix(cfg.m_nuReadSlot);
    return true;
}
