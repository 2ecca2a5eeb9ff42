// The encode driver's frame loop: set-up of the engines and buffers, one block of frames per
// step, the flush of the last call and the blackout frame.
#include "encoder/internal/KTLEncTimeDProc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/CDecimator.h"
#include "core/EncCoreEncoder.h"
#include "core/Frame.h"
#include "core/PhaseShifter.h"
#include "streamformat/AlignedMem.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/CoreEncoderSetup.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLBREngine.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/MixConfig.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/PBRBuffer.h"
#include "streamformat/SubStrmFrm.h"
#include "timecode/TCmath.h"

namespace {
// Room for the packed extension-substream headers of one frame, in 32-bit words.
constexpr unsigned kHeaderWordsPerFrame = 256;

// The first `count` bytes of 32-bit words, most significant byte first.
void WordsToBytes(std::vector<unsigned char>& bytes, const uint32_t* words, unsigned count) {
    bytes.resize((count + 3) & ~3u);
    CreateMotRawData(bytes.data(), words, count, 32);
    bytes.resize(count);
}
} // namespace

struct CKTLEncTimeDProc::PendingBlock {
    std::vector<int32_t> counters;                // of frames 0, 1, ... as handed out
    Config_type::DynSlotState dyn;                // the metadata slots when the block was handed out
    std::vector<std::vector<unsigned char>> core; // the core frames' bytes, with a core
};

CKTLEncTimeDProc::CKTLEncTimeDProc(Config_type& config) : m_Config(config), m_PBRRegions(0, 16) {}

CKTLEncTimeDProc::~CKTLEncTimeDProc() {
    delete m_pLossLess;
    delete m_pLBREngine;
    delete m_pCoreQMF;
    delete m_pExtQMF;
    delete m_pDecimator;
    delete m_pCoreEncoder;
    delete m_pCoreFrameDecoder;
    delete m_pPhaseShifter;
    if (m_pPBRBuffer != nullptr) {
        m_pPBRBuffer->ClearData();
        m_pPBRBuffer->empty();
        delete m_pPBRBuffer;
    }
    for (CAudioPtrs& band : m_BandPtrs) {
        ReclaimMem(band.m_prSamples);
        ReclaimMem(band.m_pnSamples);
        band = CAudioPtrs{};
    }
}

unsigned CKTLEncTimeDProc::GetFrmSize() const {
    // The core frame at 48 kHz, doubled per rate octave of the highest set rate (as the
    // channel sets size their frames).
    unsigned n = unsigned(m_Config.Plan().m_nFrameSize);
    // A low-bit-rate frame is counted at the input rate already.
    if (m_Config.GetEncodeMode(KTLENC_MODE_LBR)) return unsigned(m_Config.Plan().m_nFrameSizeAtInputRate);
    if (m_nMaxFs > 192000) return n * 8;
    if (m_nMaxFs > 96000) return n * 4;
    if (m_nMaxFs > 48000) return n * 2;
    return n;
}

int CKTLEncTimeDProc::GetBandRate() const {
    const int rate = m_Config.m_nEncSampleRate != 0 ? m_Config.m_nEncSampleRate : m_nMaxFs;
    return rate > 96000 ? rate / 2 : rate;
}

bool CKTLEncTimeDProc::GetLongFrameFlag() const {
    int rate = m_Config.m_nEncSampleRate != 0 ? m_Config.m_nEncSampleRate : m_nMaxFs;
    while (rate > 96000)
        rate /= 2;
    return rate > 48000 && m_Config.Plan().m_nFrameSize > 512;
}

// ---------------------------------------------------------------------------------------------
// Set-up

void CKTLEncTimeDProc::RefuseUnbuiltEngines() const {
    if (m_Config.GetEncodeMode(KTLENC_MODE_LBR)) return;
    if (m_Config.m_bLossy || m_Config.GetEncodeMode(KTLENC_MODE_LOSSY)) {
        RefuseUnbuiltCore();
        return;
    }
    if (!m_Config.m_bLossless)
        m_Config.kERROR("Nothing to encode: the configuration asks for no lossless (XLL) stream");
}

void CKTLEncTimeDProc::DireferencePointersToHeap() {
    m_pLossLess = nullptr;
    m_pCoreEncoder = nullptr;
    m_pCoreQMF = nullptr;
    m_pExtQMF = nullptr;
    m_pPhaseShifter = nullptr;
    m_pDecimator = nullptr;
}

void CKTLEncTimeDProc::Init() {
    Config_type& cfg = m_Config;
    RefuseUnbuiltEngines();
    DireferencePointersToHeap();
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR)) {
        InitLBR();
        return;
    }
    m_nFrmsPerBlock =
        uint32_t(cfg.Plan().m_Core.nFramesPerBlock > 0 ? cfg.Plan().m_Core.nFramesPerBlock
                                                       : 4096 / std::max(cfg.Plan().m_nFrameSize, 1));
    m_nBands = m_nMaxFs > 96000 ? 2 : 1;

    // The extension substream of one asset, sized for a block of frames.
    delete cfg.m_pEncSubStream;
    cfg.m_pEncSubStream = new CKTLEncSubStream();
    cfg.m_pEncSubStream->AllocData(1, m_nFrmsPerBlock);
    cfg.m_pEncSubStream->m_pFrame->CreateBuffer(m_nFrmsPerBlock * kHeaderWordsPerFrame);

    if (cfg.m_bLossless) {
        m_pLossLess = new CKTLEncLossLess(cfg, *this);
        m_pLossLess->SetSubStrmAssetHdr(cfg.m_pEncSubStream->GetAssetHdrByIndex(0));
    }

    m_pPBRBuffer = new CPBRBuffer();
    m_pPBRBuffer->Init();

    // The core first: its LFE channel sets the LFE delay the buffers and delays depend on.
    if (cfg.m_bLossy || cfg.GetEncodeMode(KTLENC_MODE_LOSSY)) {
        if (CoreCodesEmbeddedStereo()) TakeEmbeddedStereoCoreLayout();
        InitCore();
    }
    AssignMemory4DynamicGlobals();
    if (m_pCoreEncoder != nullptr && cfg.m_nDiscreteES > 0) InitPhaseShifter();
    SetupTimecodes();
    BufferAllocation();
    // The lossless encoder checks the sets' band bins, which exist once the sets are
    // processed and their delays set.
    if (m_pLossLess != nullptr) m_pLossLess->CreateBuffer(int(GetFrmSize()), int(m_nFrmsPerBlock));

    ResetProgress(cfg.m_bESPhaseShift ? uint32_t(cfg.Plan().m_Core.nPhaseShiftDelay) : 0);

    UpdateHDFileMetaData();
    const KTLCoreParams& p = cfg.Plan().m_Core;
    if (cfg.m_bLossless || (cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) && cfg.m_nMediaType == 7) ||
        cfg.GetEncodeMode(KTLENC_MODE_EXTSS_ONLY) || (p.bXXCH && !p.bCoreFlag2) ||
        (p.nX96Slot != 0 && !p.bCoreFlag1) || p.nXBRSlot != 0) {
        cfg.m_pKTLHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
        if (cfg.m_bLossless) cfg.m_pKTLHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    }
    InitDRCAnalysis();
    cfg.m_bReady = true;
}

void CKTLEncTimeDProc::ResetProgress(uint32_t skip) {
    m_nFrameCounter = 0;
    m_bOutputStarted = false;
    m_bBlackoutPass = false;
    m_bFlushFinished = false;
    m_nuStreamOffset = 0;
    m_nOutputFrames = 0;
    m_nuInputSamples = 0;
    m_nFirstFrmInBlock = 0;
    m_nSkipCount = skip;
}

void CKTLEncTimeDProc::SetupTimecodes() {
    Config_type& cfg = m_Config;
    const int rate = cfg.m_nMaxSampleRate != 0 ? cfg.m_nMaxSampleRate : m_nMaxFs;
    TCmath tc;
    tc.SetTimecodeClock(unsigned(rate));
    tc.SetTimecodeRate(cfg.Request().m_sTCRate);
    cfg.m_nuStartSSM = tc.TimecodeToSamples(cfg.Request().m_sTCStart).samples;
    cfg.m_nStartSSMRefOffset = 0;
    m_rStartOffsetSec = 0.0f;
    if (cfg.m_nMediaType != 7) return;
    const std::string& ref = cfg.m_sTCRef.empty() ? cfg.Request().m_sTCStart : cfg.m_sTCRef;
    const int64_t refSamples = int64_t(tc.TimecodeToSamples(ref).samples);
    const int64_t frame = int64_t(GetFrmSize());
    int64_t offset = (int64_t(cfg.m_nuStartSSM) - refSamples) % frame;
    if (offset < 0) offset += frame;
    cfg.m_nStartSSMRefOffset = int32_t(offset);
    m_rStartOffsetSec = float(offset) / float(rate);
}

int CKTLEncTimeDProc::CalculateDelay() const {
    if (m_Config.GetEncodeMode(KTLENC_MODE_LBR)) return 0;
    int a = 0;
    if (m_Config.m_bLossy)
        a = (m_Config.m_nCoreInputRate <= 48000 ? 480 : 960) + m_Config.m_nHighRateAnalysisDelay +
            m_Config.m_nLFEDelay;
    return m_nMaxFs <= 96000 ? a : 2 * a + 14;
}

float CKTLEncTimeDProc::LoadDelayBaseSec(int32_t rate) const {
    const int bandRate = GetBandRate();
    if (GetLongFrameFlag()) {
        const int frame = m_Config.Plan().m_nFrameSize * (bandRate > 48000 ? 2 : 1);
        return float(frame) / float(bandRate);
    }
    if (rate % 44100 == 0) return 1024.0f / 44100.0f;
    if (rate % 48000 == 0) return 1024.0f / 48000.0f;
    if (rate % 32000 == 0) return 1024.0f / 32000.0f;
    // No frame-time family fits: refused rather than guessed.
    m_Config.kERROR("Sample rate %d has no load delay for this media type", rate);
}

unsigned CKTLEncTimeDProc::ReportCodecDelay() const {
    const unsigned offset = unsigned(std::max(m_Config.m_nStartSSMRefOffset, 0));
    // A low-bit-rate decode lags by the rate reduction's low-pass beyond the look-ahead frames,
    // which the driver's lead-in already takes away.
    if (m_Config.GetEncodeMode(KTLENC_MODE_LBR))
        return offset + (m_pLBREngine != nullptr ? m_pLBREngine->GetCodecDelay() : 0u);
    // On media type 7 the channel sets hold the input back by exactly the load delay; the
    // delay reported is that one, so a player trims what the encoder added and nothing more.
    if (m_Config.m_nMediaType == 7 && m_nMaxFs > 0) {
        const double base = double(LoadDelayBaseSec(m_nMaxFs) * float(m_nMaxFs)) + 0.5;
        return offset + unsigned(base);
    }
    // A lossy core alone: the delay the channel sets add ahead of the analysis bank, which is
    // what a decode of the core lags the input by (measured by the core round trips).
    if (m_Config.m_bLossy && !m_Config.m_bLossless) return offset + unsigned(CalculateDelay());
    // Beside a core the lossless input is held back by the decoded core's lag as well.
    return offset + (m_Config.Plan().m_nFrameSize > 512 ? 1u : 2u) * GetFrmSize() + unsigned(m_nCoreDelay);
}

void CKTLEncTimeDProc::BufferAllocation() {
    std::vector<CKTLEncChSetObj*>& sets = m_Config.m_ChSetObjs;
    for (CKTLEncChSetObj* s : sets)
        s->SetProcess(*this, unsigned(m_nMaxFs));
    m_rMaxDelay = 0.0f;
    for (const CKTLEncChSetObj* s : sets)
        m_rMaxDelay = std::max(m_rMaxDelay, s->m_nProcessDelay);
    for (CKTLEncChSetObj* s : sets)
        s->ChangeDelay(*this, m_rMaxDelay, 0.0f);
    m_rMaxDelay = float(CalculateDelay()) / float(m_nMaxFs);
    for (CKTLEncChSetObj* s : sets) {
        if (m_nMaxFs > 96000)
            s->ChangeDelay(*this, m_rMaxDelay, m_rMaxDelay);
        else
            s->ChangeDelay(*this, 0.0f, m_rMaxDelay);
    }
}

void CKTLEncTimeDProc::AssignMemory4DynamicGlobals() {
    Config_type& cfg = m_Config;
    if (cfg.m_bESPhaseShift && (m_nFrmsPerBlock * unsigned(cfg.Plan().m_nFrameSize)) % 4096 != 0)
        cfg.kERROR("Block size is not a multiple of PHSH_NFFT_CORE!\n");
    if (m_nMaxFs > 96000 && m_bEmbeddedDownMix)
        cfg.kWARN("Cannot perform PCM verification due to the presence of embedded downmixes.\n");

    // Samples per band row of one block: the frame at the core input rate (the band rate
    // above 96 kHz) times the frames of a block.
    m_nBlockLength = GetFrmSize() / m_nBands * m_nFrmsPerBlock;
    // No core: no analysis history and no LFE delay ahead of the block.
    uint32_t row = m_nBlockLength + uint32_t(cfg.m_nLFEDelay);
    if (cfg.m_nMediaType == 3) row += cfg.m_nEncSampleRate > 48000 ? 448 : 32;
    row = (row + 3) & ~3u;
    if (cfg.m_bESPhaseShift) row += cfg.m_nCoreInputRate <= 48000 ? 2048 : 4096;
    m_nRowLength = row;

    // One row per input channel; never fewer rows than the sets deliver channels.
    const int lfe = cfg.m_nLFE != 0 ? 1 : 0;
    uint32_t rows = uint32_t(std::max(cfg.m_nNumCoreCh + lfe + cfg.m_nExtraChannels, 0));
    if (cfg.GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) rows = uint32_t(std::max(cfg.m_nInputChannels, 0));
    m_nRowCount = std::max(rows, m_nuTotalNumCh);

    for (uint32_t b = 0; b < 2; ++b) {
        m_BandPtrs[b].m_prSamples = reinterpret_cast<float*>(AssignMem(m_nRowCount * m_nRowLength));
        m_BandPtrs[b].m_pnSamples = AssignMem(m_nRowCount * m_nRowLength);
    }
    m_LLFrameSizes.assign(m_nFrmsPerBlock, 0);
    m_FrameOutSizes.assign(m_nFrmsPerBlock, 0);
    m_Coded.assign(m_nFrmsPerBlock, CodedFrame{});

    // Room for a block of output: lossless frames of about 4.4 bytes per sample.
    const double llBytes = double(m_nRowCount) * 4.4 * double(GetFrmSize()) * double(m_nFrmsPerBlock);
    cfg.ReallocEncodeOutBuffer(unsigned(llBytes));
}

// ---------------------------------------------------------------------------------------------
// Per call

void CKTLEncTimeDProc::ProcessFadeIn() {
    if (!m_Config.GetPerformFadeInFlag()) return;
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        s->ProcessFadeIn(*this);
    ++m_Config.m_nNumFadeInFramesDone;
    if (m_Config.m_nNumFadeInFramesDone >= m_Config.m_nNumFadeInFrames) m_Config.m_nNumFadeInFrames = 0;
}

bool CKTLEncTimeDProc::FrameAdvance() {
    Config_type& cfg = m_Config;
    size_t full = 0;
    for (CKTLEncChSetObj* s : cfg.m_ChSetObjs)
        if (s->FrameAdvance(*this)) ++full;
    if (full == cfg.m_ChSetObjs.size()) return true;
    unsigned slots = m_nFrmsPerBlock + cfg.Plan().m_Core.nCodecDelayFrames;
    if (cfg.m_bESPhaseShift && cfg.Plan().m_Core.nPhaseShiftDelay > 0)
        slots += unsigned(cfg.Plan().m_Core.nPhaseShiftDelay);
    slots = std::min(slots, unsigned(Config_type::kDynSlots));
    const unsigned next = (cfg.m_nuWriteSlot + 1) % slots;
    cfg.InitDynMetaDataConfigForNextFrm(next, cfg.m_nuWriteSlot);
    cfg.m_nuWriteSlot = next;
    cfg.m_nuReadSlot = 0;
    return false;
}

void CKTLEncTimeDProc::KTLEncodeFrame(bool last, unsigned n) {
    Config_type& cfg = m_Config;
    if (m_pLBREngine != nullptr && cfg.m_pEncSubStream != nullptr) {
        KTLEncodeFrameLBR(last, n);
        return;
    }
    if ((m_pLossLess == nullptr && m_pCoreEncoder == nullptr) || cfg.m_pEncSubStream == nullptr)
        cfg.kERROR("The encode driver is not set up: KTLEncodeFrame before Init");
    ProcessFadeIn();
    m_nuInputSamples += n;
    // A stream of no input would still hold a frame of silence, and its header's source sample
    // count of 0 says "unknown", so a player would not trim that silence away.
    if (last && m_nuInputSamples == 0) cfg.kERROR("No input samples to encode");
    if (!last) {
        if (FrameAdvance()) {
            m_bMayDefer = true;
            try {
                EncodeBlockFrames(0, m_nFrmsPerBlock);
            } catch (...) {
                m_bMayDefer = false;
                throw;
            }
            m_bMayDefer = false;
        } else {
            cfg.ReallocEncodeOutBuffer(0);
        }
        return;
    }
    Flush();
}

void CKTLEncTimeDProc::Flush() {
    Config_type& cfg = m_Config;
    const uint64_t frame = GetFrmSize();
    const uint64_t r = m_nuInputSamples % (frame * m_nFrmsPerBlock);
    // Enough frames to carry the last input sample out past the codec delay: the core streams
    // of DVD-Video and CD decode the whole programme, its end included, as the container's
    // streams do. Broadcast streams code whole frames of input only.
    const bool discCore = cfg.m_nMediaType == 2 && cfg.m_bLossy && !cfg.m_bLossless;
    uint64_t frames =
        cfg.m_nMediaType == 7 || discCore ? (r + ReportCodecDelay() + frame - 1) / frame : r / frame;
    if (cfg.m_bESPhaseShift) frames += 4096 / (2 * uint64_t(cfg.Plan().m_nFrameSize));

    // The blocks still in flight come first.
    std::vector<char> out;
    FinishPendingBlocks(0, out);
    const auto append = [&out, &cfg] {
        const CBuffer<char>& b = cfg.m_EncOutBuf;
        out.insert(out.end(), b.m_pData, b.m_pData + b.m_nuBytesUsed);
    };
    while (frames > m_nFrmsPerBlock) {
        EncodeBlockFrames(0, m_nFrmsPerBlock);
        append();
        frames -= m_nFrmsPerBlock;
    }
    if (frames >= 1) {
        EncodeBlockFrames(0, uint32_t(frames));
        append();
    }

    // The frame after the last one flushed becomes the blackout frame: it continues the
    // block when the block has room, else it opens the next one.
    m_bBlackoutPass = true;
    InitCalPBR();
    EncodeBlockFrames(frames >= 1 && frames < m_nFrmsPerBlock ? uint32_t(frames) : 0, 1);
    const CBuffer<char>& b = cfg.m_EncOutBuf;
    cfg.m_BlackoutBuf.Alloc(b.m_nuBytesUsed);
    if (b.m_nuBytesUsed != 0) std::memcpy(cfg.m_BlackoutBuf.m_pData, b.m_pData, b.m_nuBytesUsed);
    cfg.m_BlackoutBuf.m_nuBytesUsed = b.m_nuBytesUsed;
    cfg.m_pKTLHDFile->GetBlackoutHdr()->SetBlackout(b.m_pData, b.m_nuBytesUsed);

    cfg.ReallocEncodeOutBuffer(unsigned(out.size()));
    if (!out.empty()) std::memcpy(cfg.m_EncOutBuf.m_pData, out.data(), out.size());
    cfg.m_EncOutBuf.m_nuBytesUsed = unsigned(out.size());
    m_bFlushFinished = true;
}

void CKTLEncTimeDProc::EncodeBlockFrames(uint32_t first, uint32_t count) {
    m_nFirstFrmInBlock = first;
    m_nFrmsInBlock = count;
    KTLEncodeBlock();
}

// ---------------------------------------------------------------------------------------------
// One block

void CKTLEncTimeDProc::RetrofitPart1() {
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs) {
        s->Truncate();
        s->Interpolate();
        s->Decimate(*this);
    }
}

void CKTLEncTimeDProc::MaintainHistory() {
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        s->MaintainHistory();
}

void CKTLEncTimeDProc::UpdatePostEncodeFrameState() {
    Config_type& cfg = m_Config;
    if (cfg.m_bDynBranchPt[cfg.m_nuReadSlot % Config_type::kDynSlots]) {
        cfg.m_pKTLHDFile->SetMode(KTLHD_MODE_BRANCHPT, true);
        cfg.m_pKTLHDFile->AddBranchData(unsigned(m_nFrameCounter));
    }
    cfg.UpdatePostEncodeFrameState();
}

void CKTLEncTimeDProc::BeginBlock() {
    BeginBlockInput();
    BeginBlockOutput();
}

void CKTLEncTimeDProc::BeginBlockInput() {
    Config_type& cfg = m_Config;
    RetrofitPart1();
    for (uint32_t b = 0; b < m_nBands; ++b)
        cfg.CollectInputDataForBand(&m_BandPtrs[b], int(b), int(m_nRowLength));
    CarryLFELookAhead();
    // After the carry: the block's newest input sits behind the carried look-ahead.
    if (m_pCoreEncoder != nullptr && cfg.m_bAttenuateRearCh && cfg.m_nAMODE > 7)
        AttenuateRearCh(m_nBlockLength);
    if (FoldsES()) {
        try {
            coreenc::CPhaseShifter::PreProcess4ES(m_pPhaseShifter, m_BandPtrs[0].m_prSamples);
        } catch (const char*) {
            cfg.kERROR("PreProcess4ES(): the ES channels of this layout cannot be folded into the surrounds");
        }
    }
}

void CKTLEncTimeDProc::BeginBlockOutput() {
    Config_type& cfg = m_Config;
    // In the downmix-saturation test the flag is read after every block and tells of that
    // block's downmixes alone; an encode keeps it set once any downmix saturated.
    if (cfg.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION)) cfg.m_bDownMixSaturated = false;
    ResetLossLessStreamBuffer();
    m_nuLLBlockBytes = 0;
    cfg.m_pEncSubStream->ClearBlockData();
    cfg.m_pEncSubStream->SetNumFramesInBlock(m_nFrmsPerBlock, true);
    for (CodedFrame& c : m_Coded)
        c = CodedFrame{};
}

void CKTLEncTimeDProc::EncodeFrame(uint32_t f) {
    Config_type& cfg = m_Config;
    if (!m_bBlackoutPass) ++m_nFrameCounter;
    cfg.m_nuReadSlot = f;
    CopyDynDownMixMatrix(f);
    if (cfg.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION)) {
        // The test measures the frame's embedded downmixes as an encode makes them; nothing is
        // coded.
        EmbedFrameDownMix(f);
        return;
    }
    ProcessDRCFrame(f);
    if (m_pCoreEncoder != nullptr) EncodeCoreFrame(f);
    if (m_pLossLess == nullptr &&
        (HasExtComponentSlots() || (m_pCoreEncoder != nullptr && CoreOutsideCoreSubstream(cfg)))) {
        // Lossy with components in the extension substream (the core frame, then the substream),
        // or the core alone as the component of the extension substream's asset.
        SetUpFrameHeader();
        PackFrame(f);
        return;
    }
    if (m_pLossLess == nullptr) {
        // Lossy only: the core frame is the whole frame (no extension substream).
        m_Coded[f].present = true;
        if (m_nFrameCounter == 1 && !m_bBlackoutPass) UpdateHDFileMetaData();
        UpdatePostEncodeFrameState();
        return;
    }
    SetUpFrameHeader();
    // The lossless frame (beside a core: of the residual against the decoded core): made and
    // decoded again (a failure of either ends the encode).
    if (m_pCoreEncoder != nullptr) DecodeCoreFrame();
    m_pLossLess->EncodeFrame(m_nFrameCounter, int(f));
    PackFrame(f);
}

void CKTLEncTimeDProc::EmbedFrameDownMix(uint32_t f) {
    if (m_pCoreEncoder != nullptr && (CodesXXChInCore() || CodesXXChInSlot())) EmbedXXChDownMix(f);
    if (m_pLossLess == nullptr) return;
    if (m_pLossLess->MixesIntoLossyInput()) MixEmbeddedDownMixIntoCoreInput(f);
    m_pLossLess->EmbedFrameDownMix(int(f), int(m_nFrameCounter));
}

void CKTLEncTimeDProc::SetUpFrameHeader() {
    Config_type& cfg = m_Config;
    CKTLEncSubStream& sub = *cfg.m_pEncSubStream;
    if (!cfg.SetupDefaultSubStreamHdr(*this, sub.m_pFrame.get(), 1, false))
        cfg.kERROR("KTP the extension-substream header of Frame #%d cannot be set up", m_nFrameCounter);
    cfg.SetupSubStreamHdrDRC(sub.m_pFrame.get());
}

void CKTLEncTimeDProc::PackFrame(uint32_t f) {
    Config_type& cfg = m_Config;
    CKTLEncSubStream& sub = *cfg.m_pEncSubStream;
    CodedFrame& coded = m_Coded[f];
    // A core carried in the extension substream is its asset's first component.
    if (m_pCoreEncoder != nullptr && CoreOutsideCoreSubstream(cfg) &&
        !sub.AddSubStrmFsize(0, KTL_EXSUBSTREAM_CORE, f, unsigned(coded.core.size()), true, 1, 0))
        cfg.kERROR("KTP the core size of Frame #%d cannot be recorded", m_nFrameCounter);
    // The components follow the core in the frame's image in the slot table's order.
    unsigned offset = unsigned(m_nCoreFrameBytes);
    for (const ExtComponentSlot& s : kExtComponentSlots) {
        const std::vector<unsigned char>& bytes = coded.*s.pBytes;
        if (bytes.empty()) continue;
        if (!sub.AddSubStrmFsize(0, s.nType, f, unsigned(bytes.size()), offset))
            cfg.kERROR("KTP the %s size of Frame #%d cannot be recorded", s.pName, m_nFrameCounter);
        offset += unsigned(bytes.size());
    }
    // A core capped beside an XXCh slot is declared as the core substream's core (unless the core
    // travels in this substream itself).
    if (!coded.xxch.empty() && !CoreOutsideCoreSubstream(cfg) && !sub.SetCoreSubStrmCore(true))
        cfg.kERROR("KTP the core of Frame #%d cannot be declared", m_nFrameCounter);
    if (m_pLossLess != nullptr) {
        const unsigned bytes = unsigned(m_pLossLess->GetFrameBytes());
        m_nuLLBlockBytes += bytes;
        m_LLFrameSizes[f] = int(bytes);
        if (!sub.AddSubStrmFsize(0, KTL_EXSUBSTREAM_XLL, f, bytes, true, 0, 0))
            cfg.kERROR("KTP the lossless size of Frame #%d cannot be recorded", m_nFrameCounter);
        WordsToBytes(coded.xll, reinterpret_cast<const uint32_t*>(m_pLossLess->GetFrameWords()), bytes);
    }
    PackSubStreamHeader(f);
}

void CKTLEncTimeDProc::PackSubStreamHeader(uint32_t f) {
    Config_type& cfg = m_Config;
    CKTLEncSubStream& sub = *cfg.m_pEncSubStream;
    CodedFrame& coded = m_Coded[f];
    if (!sub.EncodeSubStreamFrame(f))
        cfg.kERROR("KTP the extension-substream header of Frame #%d cannot be packed", m_nFrameCounter);
    if (!sub.DecodeandVerifyHeader())
        cfg.kERROR("KTP SubStreamBlk->DecodeandVerifyHeader() failed at Frame #%d:\n", m_nFrameCounter);
    const unsigned header = f < unsigned(sub.m_HeaderSizes.nCount) ? sub.m_HeaderSizes.pData[f] : 0;
    const uint32_t* words = sub.m_pFrame->LastHeaderWords();
    if (header == 0 || words == nullptr)
        cfg.kERROR("KTP the extension-substream header of Frame #%d is missing", m_nFrameCounter);
    WordsToBytes(coded.header, words, header);
    // The XBR slot was sized for this header: the frame keeps its nominal size.
    if (!coded.xbr.empty() && header != m_nSubHeaderBytes)
        cfg.kERROR(
            "KTP the extension-substream header of Frame #%d takes %u bytes, the XBR slot was sized for %u",
            m_nFrameCounter, header, m_nSubHeaderBytes);
    // The core in the substream took what this header's size leaves of the frame.
    if (m_pCoreEncoder != nullptr && m_pLossLess == nullptr && CoreOutsideCoreSubstream(cfg) &&
        header != m_nSubHeaderBytes)
        cfg.kERROR(
            "KTP the extension-substream header of Frame #%d takes %u bytes, the core was sized for %u",
            m_nFrameCounter, header, m_nSubHeaderBytes);
    coded.present = true;

    if (m_nFrameCounter == 1 && !m_bBlackoutPass) UpdateHDFileMetaData();
    UpdatePostEncodeFrameState();
}

// Frame f's dynamic metadata and header set-up, as EncodeFrame does them before the lossless
// frame; the counter is the frame's own. With codeCore the frame's core is coded between them
// and rebuilt after them, in EncodeFrame's order.
void CKTLEncTimeDProc::EnterFrame(uint32_t f, int32_t counter, bool codeCore) {
    m_nFrameCounter = counter;
    m_Config.m_nuReadSlot = f;
    CopyDynDownMixMatrix(f);
    if (codeCore) {
        ProcessDRCFrame(f);
        EncodeCoreFrame(f);
    }
    SetUpFrameHeader();
    if (codeCore) DecodeCoreFrame();
}

// The frames of the block with the lossless frames on the workers. Each frame is entered twice
// in frame order: once to hand its input out (its metadata set up as for a frame coded in turn),
// and once, after the frames before it are finished, to pack it with its metadata set up again,
// so every frame sees the state a frame coded in turn would.
//
// Beneath a lossy core the core frames are coded and rebuilt here, one after the other on this
// thread (the analysis bank, the core's prediction history and the synthesis carry from frame to
// frame), each as its frame is handed out: the lossless frames before it are coded by the
// workers meanwhile. A core frame that fails ends the encode after the frames before it are
// finished, as it would in turn.
void CKTLEncTimeDProc::EncodeFramesSideBySide(uint32_t first, uint32_t end) {
    CKTLEncLossLess& ll = *m_pLossLess;
    const bool core = m_pCoreEncoder != nullptr;
    std::deque<std::pair<uint32_t, int32_t>> flight; // frame, counter
    const auto finishOldest = [&] {
        const int32_t latest = m_nFrameCounter;
        EnterFrame(flight.front().first, flight.front().second);
        ll.FinishFrame();
        PackFrame(flight.front().first);
        flight.pop_front();
        m_nFrameCounter = latest;
    };
    try {
        // A frame that cannot be prepared is the last handed out: the frames before it are
        // finished first, then it ends the encode.
        bool more = true;
        for (uint32_t f = first; f < end && more; ++f) {
            if (flight.size() == ll.Window()) finishOldest();
            try {
                EnterFrame(f, m_bBlackoutPass ? m_nFrameCounter : m_nFrameCounter + 1, core);
            } catch (...) {
                while (!flight.empty())
                    finishOldest();
                throw;
            }
            more = ll.StartFrame(m_nFrameCounter, int(f));
            flight.emplace_back(f, m_nFrameCounter);
        }
        while (!flight.empty())
            finishOldest();
    } catch (...) {
        ll.AbandonFrames();
        throw;
    }
}

bool CKTLEncTimeDProc::CopyDynDownMixMatrix(uint32_t f) {
    Config_type& cfg = m_Config;
    if (cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) || cfg.m_ChSetObjs.empty()) return true;
    // Every set takes the frame's copy of its matrix, so that coefficients changed for this
    // frame reach the embedded downmixes the lossless encoder mixes in (ProcessFrame).
    for (CKTLEncChSetObj* s : cfg.m_ChSetObjs)
        s->UpdateWithDynDownMixMatrix(f);
    cfg.m_ChSetObjs[0]->UpdateDynMatrixPrimaryChSet(*this);
    return true;
}

bool CKTLEncTimeDProc::MayHandOutBlock(uint32_t first, uint32_t end) const {
    return m_bMayDefer && m_Config.m_bOutputMayLag && !m_bBlackoutPass && m_pLossLess != nullptr &&
           first == 0 && end == m_nFrmsPerBlock && m_pLossLess->MayRunAhead() &&
           m_pLossLess->Window() >= size_t(CKTLEncLossLess::kBlocksInFlight) * end;
}

bool CKTLEncTimeDProc::HandOutBlock(uint32_t end, std::vector<char>& out) {
    Config_type& cfg = m_Config;
    CKTLEncLossLess& ll = *m_pLossLess;
    // Room for the block's frames: the oldest blocks are finished first.
    while (!m_Pending.empty() && ll.FramesInFlight() + end > ll.Window())
        FinishPendingBlocks(m_Pending.size() - 1, out);
    BeginBlockInput();
    auto block = std::make_unique<PendingBlock>();
    const bool core = m_pCoreEncoder != nullptr;
    bool more = true;
    try {
        for (uint32_t f = 0; f < end && more; ++f) {
            try {
                EnterFrame(f, m_nFrameCounter + 1, core);
            } catch (...) {
                // A core frame that fails ends the encode after the frames handed out before it.
                if (!block->counters.empty()) {
                    block->dyn = cfg.SaveDynSlots();
                    m_Pending.push_back(std::move(block));
                }
                FinishPendingBlocks(0, out);
                throw;
            }
            more = ll.StartFrame(m_nFrameCounter, int(f));
            block->counters.push_back(m_nFrameCounter);
            // The block's core bytes wait with it: the blocks finished before it reuse m_Coded.
            if (core) block->core.push_back(std::move(m_Coded[f].core));
        }
    } catch (...) {
        AbandonPendingBlocks();
        throw;
    }
    block->dyn = cfg.SaveDynSlots();
    m_Pending.push_back(std::move(block));
    if (!more) return false;
    // What packing the frames does to the live slots (UpdatePostEncodeFrameState at each
    // frame's read slot) is done now; the block is packed with its own copy of the slots.
    for (uint32_t f = 0; f < end; ++f)
        cfg.m_bDynBranchPt[f % Config_type::kDynSlots] = false;
    MaintainHistory();
    AdvanceDynSlots();
    return true;
}

void CKTLEncTimeDProc::FinishPendingBlocks(size_t keep, std::vector<char>& out) {
    Config_type& cfg = m_Config;
    while (m_Pending.size() > keep) {
        const PendingBlock& block = *m_Pending.front();
        const Config_type::DynSlotState live = cfg.SaveDynSlots();
        const int32_t latest = m_nFrameCounter;
        const uint32_t firstBefore = m_nFirstFrmInBlock;
        try {
            cfg.RestoreDynSlots(block.dyn);
            m_nFirstFrmInBlock = 0;
            BeginBlockOutput();
            const uint32_t end = uint32_t(block.counters.size());
            const bool core = !block.core.empty();
            for (uint32_t f = 0; f < end; ++f) {
                EnterFrame(f, block.counters[f]);
                m_pLossLess->FinishFrame();
                if (core) m_Coded[f].core = block.core[f];
                PackFrame(f);
            }
            CreateEncodedOutBuffer(core ? end * unsigned(m_nCoreFrameBytes) : 0, m_LLFrameSizes.data(),
                                   nullptr, cfg.m_pEncSubStream, 32, core, end);
        } catch (...) {
            AbandonPendingBlocks();
            throw;
        }
        const CBuffer<char>& b = cfg.m_EncOutBuf;
        out.insert(out.end(), b.m_pData, b.m_pData + b.m_nuBytesUsed);
        m_nFirstFrmInBlock = firstBefore;
        m_nFrameCounter = latest;
        cfg.RestoreDynSlots(live);
        m_Pending.pop_front();
    }
}

void CKTLEncTimeDProc::AbandonPendingBlocks() {
    if (m_pLossLess != nullptr) m_pLossLess->AbandonFrames();
    m_Pending.clear();
}

void CKTLEncTimeDProc::KTLEncodeBlock() {
    Config_type& cfg = m_Config;
    const uint32_t first = m_nFirstFrmInBlock;
    const uint32_t end = std::min(first + m_nFrmsInBlock, m_nFrmsPerBlock);
    if (MayHandOutBlock(first, end)) {
        // The call's bytes gather in a vector kept from call to call (its room stays).
        std::vector<char>& out = m_HandedOut;
        out.clear();
        const bool more = HandOutBlock(end, out);
        // A frame that could not be prepared ends the encode in this call, after the frames
        // before it.
        FinishPendingBlocks(more ? CKTLEncLossLess::kBlocksInFlight - 1 : 0, out);
        cfg.ReallocEncodeOutBuffer(unsigned(out.size()));
        if (!out.empty()) std::memcpy(cfg.m_EncOutBuf.m_pData, out.data(), out.size());
        cfg.m_EncOutBuf.m_nuBytesUsed = unsigned(out.size());
        return;
    }
    if (!m_Pending.empty()) cfg.kERROR("KTP a block is coded while blocks before it are still in flight");
    if (first == 0) BeginBlock();
    if (m_pLossLess != nullptr && m_pLossLess->Window() > 1 && end > first + 1) {
        EncodeFramesSideBySide(first, end);
    } else {
        for (uint32_t f = first; f < end; ++f)
            EncodeFrame(f);
    }
    // The block's last frame is coded: every set moves on to the next block.
    if (end == m_nFrmsPerBlock) MaintainHistory();
    if (cfg.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION)) {
        // The downmix-saturation test codes no frame: the block gives no bytes.
        cfg.ReallocEncodeOutBuffer(0);
        AdvanceDynSlots();
        return;
    }
    const bool core = m_pCoreEncoder != nullptr;
    CreateEncodedOutBuffer(core ? end * unsigned(m_nCoreFrameBytes) : 0, m_LLFrameSizes.data(), nullptr,
                           cfg.m_pEncSubStream, 32, core, end);
    AdvanceDynSlots();
}

void CKTLEncTimeDProc::AdvanceDynSlots() {
    Config_type& cfg = m_Config;
    const unsigned delay = cfg.Plan().m_Core.nCodecDelayFrames;
    const unsigned phase =
        cfg.m_bESPhaseShift ? unsigned(std::max(cfg.Plan().m_Core.nPhaseShiftDelay, 0)) : 0;
    const unsigned F = m_nFrmsPerBlock;
    if (delay == 0) {
        cfg.InitDynMetaDataConfigForNextFrm(0, F - 1);
    } else {
        for (unsigned u = 0; u < delay + phase && u + F < Config_type::kDynSlots; ++u) {
            cfg.InitDynMetaDataConfigForNextFrm(u, u + F);
            cfg.InitDynMetaDataConfigForNextBlock(u, u + F);
        }
    }
    cfg.m_nuWriteSlot = std::min(delay + phase, unsigned(Config_type::kDynSlots) - 1);
    cfg.m_nuReadSlot = 0;
    if (delay != 0) cfg.InitDynMetaDataConfigForNextFrm(cfg.m_nuWriteSlot, cfg.m_nuWriteSlot - 1);
}
