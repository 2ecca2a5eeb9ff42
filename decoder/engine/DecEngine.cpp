#include "decoder/engine/DecEngine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

#include "core/CoreDownMix.h"
#include "core/FrameBuffer.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"
#include "streamformat/SubStrmConv.h"

namespace {

// The n bytes as big-endian 32-bit words into words (the last one zero-padded), four bytes at a
// time: the component buffer is refilled in place every frame instead of being built byte by byte
// into a new vector and copied.
void BigEndianWordsInto(const unsigned char* bytes, size_t n, std::vector<int>& words) {
    words.resize((n + 3) / 4);
    const size_t whole = n / 4;
    int* out = words.data();
    for (size_t i = 0; i < whole; ++i, bytes += 4)
        out[i] = int(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                     uint32_t(bytes[3]));
    if (whole == words.size()) return;
    uint32_t last = 0;
    for (size_t k = 0; k < n % 4; ++k)
        last |= uint32_t(bytes[k]) << (24 - 8 * k);
    out[whole] = int(last);
}

// The frame's output is the core's decode, not the lossless one: flagged as concealed and, unless
// a message naming the frame and the cause was printed already (null cause), reported.
void NoteLosslessLost(CKTLDecEngine& e, const char* cause) {
    e.bFrameConcealed = true;
    if (cause != nullptr)
        decreport::Say("Frame #%u is not lossless: %s; the core's decode stands for it.\n", e.m_nFrameCounter,
                       cause);
}

} // namespace

CKTLDecEngine::CKTLDecEngine()
    : CKTLDecHdl(3, 2), m_pLossyEngine(std::make_unique<CDecLossyEngine>()),
      m_pLossLessEngine(std::make_unique<CDecLossLessEngine>()),
      m_pXLLCirBuffer(std::make_unique<CKTLDecCirBuffer>(0, 0)),
      m_pLBREngine(std::make_unique<CDecXLBREngine>()), pDecimate(std::make_unique<CDecimate<int>>()) {
    m_pLBREngine->m_pDecEngine = this;
    m_pLossLessEngine->m_pAssetHdr = &m_AssetHdr;
    m_pLossLessEngine->Init(false);
}

CKTLDecEngine::~CKTLDecEngine() = default;

bool CKTLDecEngine::KTLDecodeInit(CKTLDecConfig* config) {
    m_LosslessLayout.clear();
    bFrameConcealed = false;
    bStreamVerify = config != nullptr && config->bStreamVerify;
    if (bStreamVerify) m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    if (!m_pLossyEngine->KTLDecodeInit(config)) return false;
    bUpSample = config != nullptr && config->GetSpecialDecodeMode(512);
    // The options' down-mix: a wanted layout, or every channel with embedded down-mixes undone.
    if (config != nullptr) {
        ResetDownMixConfig(config);
        TakeLosslessSelections(*config);
    }
    return m_pLBREngine->KTLDecodeInit(config);
}

void CKTLDecEngine::TakeLosslessSelections(const CKTLDecConfig& config) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    // The replacement set wanted in each group decodes instead of the one the stream marks
    // active; a group the options name no set for keeps the engine's choice.
    for (unsigned g = 1; g <= 3; ++g) {
        int index = -1;
        if (config.GetDesiredActiveReplacementChSetIndex(g, index))
            ll.SetDesiredActiveReplacementChSetIndex(g, index);
    }
    // A sound field not mapped one to one is rendered to the configuration the options select
    // (by speaker-out mask, else by index), unless the speaker remapping is switched off: then
    // its coded channels come out as they are.
    ll.m_nSelectedSndFldCfg = config.nSndFldSpkrOutIndex;
    ll.m_nuSpkrOutChMask = config.nuSpkrOutChMask;
    ll.m_bSpkrOutSelect = config.nDefaultSpkrRemap != 0;
}

bool CKTLDecEngine::CoreOnlyDecode() const {
    return m_pLossyEngine->GetDecodeMode(DECMODE_CORE_ONLY) ||
           m_pLossyEngine->GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY);
}

bool CKTLDecEngine::KTLDecodeFrame() {
    bFrameConcealed = false;
    bLosslessLayoutPending = false;
    if (bHoldsCoreFrame) {
        // A lossless component of the frame's asset completes the core to the lossless output,
        // unless the options ask for the core alone.
        KTLDecComponent xll;
        if (!CoreOnlyDecode() && m_pFrameAsset != nullptr && m_pFrameAssetBytes != nullptr &&
            m_pFrameAsset->nuCodingMode == KTL_CODING_MODE_COMPONENTS &&
            LocateComponent(*m_pFrameAsset, KTL_EXSUBSTREAM_XLL, m_nFrameAssetBytes, xll)) {
            ++m_nFrameCounter;
            return DecodeCoreWithLossless(*m_pFrameAsset, m_pFrameAssetBytes, m_nFrameAssetBytes);
        }
        m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_LOSSLESS, false);
        m_pLossyEngine->m_nNumInputXCh = 0;
        // A frame without the extension substream its stream had is concealed by its core.
        bool reconstruct192 = false;
        if (!CheckForPrevExtSubStream(reconstruct192)) return false;
        if (m_pFrameAsset != nullptr && m_pFrameAssetBytes != nullptr &&
            m_pFrameAsset->nuCodingMode == KTL_CODING_MODE_COMPONENTS &&
            !HandExtComponentsToCore(*m_pFrameAsset, m_pFrameAssetBytes, m_nFrameAssetBytes))
            return false;
        if (!DecodeCoreFrameUnchecked()) return false;
        // Concealed by its core, a frame of a stream above 96 kHz keeps the stream's rate.
        if (bMissingExtSSMode && reconstruct192 && !Reconstruct_192_384_NO_XLL(0)) return false;
        return CheckDecodeForSampleRateChange();
    }
    if (m_pFrameAsset == nullptr || m_pFrameAssetBytes == nullptr) {
        decreport::Say("Asset engine was given no asset to decode in this frame.\n");
        return false;
    }
    return DecodeAsset(*m_pFrameAsset, m_pFrameAssetBytes, m_nFrameAssetBytes);
}

bool CKTLDecEngine::DecodeCoreFrame() {
    return DecodeCoreFrameUnchecked() && CheckDecodeForSampleRateChange();
}

bool CKTLDecEngine::DecodeCoreFrameUnchecked() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.m_nDecChMaskB4DMix = 0;
    lossy.MuteDecodeBuffer();
    lossy.m_bBuffersJustMuted = true; // the frame's fill need not zero them again
    // Zeros only now: every later write of the frame raises the buffers' written bounds, so that
    // the next frame's muting clears what the frames really wrote, not the whole arrays.
    for (CBufferAudioCh& b : lossy.m_DecBuffer)
        b.StartWriteTracking();
    if (!lossy.KTLDecodeFrame()) return false;
    const CFrame* core = lossy.CoreFrame();
    if (core == nullptr) return false;
    if (core->m_nCoreStatus > 4 && !lossy.GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY)) {
        // The core decoder refused the frame (its header or its data do not read): silence
        // stands for it, flagged. The stream decoder names the frame and the cause in the
        // stream's own frame count.
        bFrameConcealed = true;
    }
    const int n = core->GetNumSamples(true);
    const int rate =
        core->m_Hdr.nSampleRate * (lossy.GetDecodeMode(DECMODE_96K_OUTPUT) || core->m_bX96Present ? 2 : 1);
    if (!lossy.CreateSaveDecodedAudioBuffer(n)) return false; // every buffer holds the count it is given
    for (CBufferAudioCh& b : lossy.m_DecBuffer) {
        b.nBitWidth = core->m_nOutputBits;
        b.nSampleRate = rate;
        b.nNumSamples = uint32_t(std::max(n, 0));
    }
    nCurNumCh = core->m_nNumPrmCh + (core->m_Hdr.nLFF > 0 ? 1 : 0);
    lossy.m_nDecodedSamples = uint32_t(std::max(n, 0));
    nCurSampleRate = lossy.m_DecBuffer[0].nSampleRate;
    return true;
}

bool CKTLDecEngine::CheckDecodeForSampleRateChange() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const bool verify = lossy.GetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS);
    if (bRefCaptured) {
        if (nCurSampleRate != nRefSampleRate) {
            decreport::Say("%s: Sampling rate changes!\n", verify ? "ERROR" : "WARNING");
            return !verify;
        }
        if (verify && nCurNumCh != nRefNumCh) {
            decreport::Say("ERROR: Total num of channels decoded changed from %d to %d!\n", nRefNumCh,
                           nCurNumCh);
            return false;
        }
    } else {
        // Inside a concealed gap only the channel count is taken: the rate and the presence of
        // the extension substream and of lossless data stay those the gap is measured against.
        if (!bMissingExtSSMode) {
            bRefHadExtSS = HasExtSubStream();
            bRefWasLossless =
                lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA);
            nRefSampleRate = nCurSampleRate;
        }
        nRefNumCh = nCurNumCh;
        bRefCaptured = true;
    }
    Remap51AltSrrdToStandard51();
    return true;
}

void CKTLDecEngine::ResetConcealment() {
    bSavedMissingExtSSMode = bMissingExtSSMode;
    nSavedMissingExtSSCountdown = nMissingExtSSCountdown;
    bMissingExtSSMode = false;
    nMissingExtSSCountdown = 0;
}

bool CKTLDecEngine::CountDownConcealment() {
    if (nMissingExtSSCountdown <= 0) return false;
    if (nMissingExtSSCountdown == 1) {
        decreport::Say("ERROR: The decoder could not recover from the missing Extension Substream Error !\n");
        return false;
    }
    --nMissingExtSSCountdown;
    if (m_pLossyEngine->GetDecodeMode(DECMODE_96K_OUTPUT))
        decreport::Say("WARNING: Missing Ext SubStream Error; The core audio will be interpolated 2x !\n");
    if (bRefWasLossless)
        decreport::Say("WARNING: Missing Ext SubStream Error; Only core audio will be decoded !\n");
    return true;
}

bool CKTLDecEngine::CheckForPrevExtSubStream(bool& reconstruct192) {
    reconstruct192 = false;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const bool normal = HasExtSubStream() && !lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA);
    if (normal || !bRefCaptured || !bRefHadExtSS || (nRefSampleRate <= 48000 && !bRefWasLossless)) {
        ResetConcealment();
        return true;
    }
    if (nRefSampleRate > 48000) {
        lossy.SetDecodeMode(DECMODE_96K_OUTPUT, true);
        reconstruct192 = nRefSampleRate > 96000;
    }
    if (!bMissingExtSSMode) {
        bMissingExtSSMode = true;
        nMissingExtSSCountdown = 100;
        return true;
    }
    if (nMissingExtSSCountdown <= 1) return CountDownConcealment();
    // Lossless data merely not there yet (the decoder's start-up delay) counts nothing.
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA) && !lossy.GetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST))
        return true;
    return CountDownConcealment();
}

bool CKTLDecEngine::CheckForPrevXLLData(bool& reconstruct192) {
    reconstruct192 = false;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.SetDecodeMode(DECMODE_96K_OUTPUT, false);
    if (!(bRefCaptured && bRefHadExtSS && nRefSampleRate > 48000 && bRefWasLossless)) {
        ResetConcealment();
        return true;
    }
    lossy.SetDecodeMode(DECMODE_96K_OUTPUT, true);
    reconstruct192 = nRefSampleRate > 96000;
    if (!bMissingExtSSMode && !bSavedMissingExtSSMode) {
        bMissingExtSSMode = true;
        nMissingExtSSCountdown = 100;
        return true;
    }
    if (bSavedMissingExtSSMode) nMissingExtSSCountdown = nSavedMissingExtSSCountdown;
    if (!CountDownConcealment()) return false;
    if (bSavedMissingExtSSMode) {
        bMissingExtSSMode = true;
        nSavedMissingExtSSCountdown = nMissingExtSSCountdown;
    }
    return true;
}

void CKTLDecEngine::Remap51AltSrrdToStandard51() {
    unsigned want = 0;
    if (nSpkrOutChMask == 0 || !ConvertChMaskToSpkrActChMask(nSpkrOutChMask, want) || want != 15) return;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    unsigned have = 0;
    ConvertChMaskToSpkrActChMask(lossy.DeriveDecChMask(), have);
    if ((have & (0x40u | 0x800u)) == 0 || (have & 0x4u) != 0) return;
    for (CBufferAudioCh& b : lossy.m_DecBuffer) {
        unsigned m = 0;
        if (!b.GetChMask(m)) continue;
        if (m == 0x80 || m == 0x200) b.SetChMask(0x8);
        if (m == 0x100 || m == 0x400) b.SetChMask(0x10);
    }
}

void CKTLDecEngine::Flush() {
    m_pLossyEngine->Flush();
    m_nFrameCounter = 0;
    bRefCaptured = false;
    bMissingExtSSMode = bSavedMissingExtSSMode = false;
    nMissingExtSSCountdown = nSavedMissingExtSSCountdown = 0;
    FlushForNoExtSubStream();
}

void CKTLDecEngine::FlushForNoExtSubStream() {
    m_pXLLCirBuffer->flush();
    m_pLBREngine->flush();
    m_pLossLessEngine->Reset(true);
    // The first frame after a flush is down-mixed with its own matrix, never ramped from the
    // matrix (or the unset matrix) of a frame before the flush.
    bPrevLLDwnMixMtrxValid = false;
    bLLDwnMixMtrxSetUp = false;
    // The ring's peak figures start again with the frames that follow.
    nXLLBufPeakFill = 0;
    nXLLMaxInitDecDelay = 0;
}

bool CKTLDecEngine::LocateComponent(const CKTLAssetHeader& asset, unsigned type, uint32_t assetSize,
                                    KTLDecComponent& out) {
    out = KTLDecComponent{};
    if (type >= KTL_NUM_EXSUBSTREAM_COMPS) return false;
    if (!asset.IsCompTypeIncluded(type)) return false;
    const uint32_t size = asset.nuCompFsize[type];
    if (size == 0) return false;
    // Components lie in the fixed order core, XBR, XXCH, X96, LBR, XLL, auxiliary; the offset of
    // one is the sum of the sizes of the included components before it.
    uint64_t offset = 0;
    for (unsigned t = 0; t < type; ++t)
        if (asset.IsCompTypeIncluded(t)) offset += asset.nuCompFsize[t];
    if (offset + size > assetSize) return false;
    out.present = true;
    out.offset = uint32_t(offset);
    out.size = size;
    return true;
}

bool CKTLDecEngine::HandExtComponentsToCore(const CKTLAssetHeader& asset, const unsigned char* bytes,
                                            uint32_t size) {
    m_pLossyEngine->SetFrameAssetMapping(asset.bOne2OneMapChannels2Speakers, asset.nuRepresentationType);
    static constexpr struct {
        unsigned component;
        KTL_StreamTypes type;
        const char* name;
    } kExtensions[] = {{KTL_EXSUBSTREAM_XBR, KTL_STREAM_XBR, "XBR"},
                       {KTL_EXSUBSTREAM_XXCH, KTL_STREAM_XXCH, "XXCH"},
                       {KTL_EXSUBSTREAM_X96, KTL_STREAM_X96K, "X96"}};
    for (const auto& e : kExtensions) {
        if (!asset.IsCompTypeIncluded(e.component)) continue;
        KTLDecComponent c;
        if (!LocateComponent(asset, e.component, size, c)) {
            decreport::Say("%s component of the asset of frame #%u lies outside its %u bytes.\n", e.name,
                           m_nFrameCounter, size);
            if (m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS)) return false;
            continue;
        }
        if (!m_pLossyEngine->SetExtComponentBytes(e.type, bytes + c.offset, c.size)) return false;
    }
    return true;
}

// The core frame's own size (FSIZE + 1, 14 bits after its sync word and the 14 bits of frame
// type, short-block count, CRC flag and block count) against the component that holds it: the
// component is the frame, padded with at most 3 bytes to a word. A frame that claims bytes the
// component does not hold, or a component with more than padding after the frame, fails (in
// stream-verify mode as a core error).
bool CKTLDecEngine::CoreFitsItsComponent(const unsigned char* core, uint32_t size) {
    uint32_t frameBytes = 0;
    if (size >= 8)
        frameBytes = ((uint32_t(core[5]) << 16 | uint32_t(core[6]) << 8 | core[7]) >> 4 & 0x3FFFu) + 1;
    if (frameBytes != 0 && frameBytes <= size && size - frameBytes < 4) return true;
    decreport::Say("Core component of frame #%u holds %u bytes, its core frame says %u.\n", m_nFrameCounter,
                   size, frameBytes);
    if (bStreamVerify) decreport::Say("Error found in Core for frame %u.\n", m_nFrameCounter - 1);
    return false;
}

bool CKTLDecEngine::UnpackCoreFSIZE(int& fsize) {
    fsize = 0;
    int count = 0;
    uint32_t* words = m_pLossyEngine->HeldCoreWords(count);
    if (words == nullptr) return false;
    CFrame& f = m_pLossyEngine->CoreFrameDecoder();
    const CCoreFrameHeader header = f.m_Hdr;
    const CFrameBuffer reader = f.m_FrameBuffer;
    f.m_FrameBuffer.SetFrameWords(words, count);
    const bool ok = f.UnpackHeader(true) == 0;
    if (ok) fsize = f.m_Hdr.nFrameBytes;
    f.m_Hdr = header;
    f.m_FrameBuffer = reader;
    return ok;
}

bool CKTLDecEngine::DecodeAsset(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size) {
    ++m_nFrameCounter;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.SetDecodeMode(KTLDEC_DMODE_LBR | KTLDEC_DMODE_IN_EXT_SUBSTREAM | KTLDEC_DMODE_NO_CORE, false);
    switch (asset.nuCodingMode) {
    case KTL_CODING_MODE_LOSSLESS:
        lossy.SetDecodeMode(KTLDEC_DMODE_LOSSLESS | KTLDEC_DMODE_NO_CORE, true);
        m_pLossLessEngine->m_bDecode96kOnly = Is192Decode96kOnlyMode();
        lossy.m_nNoCoreSampleRate = int32_t(asset.nuMaxSampleRate);
        return KTLDecodeFrameNoCore(asset, bytes, size);
    case KTL_CODING_MODE_LBR:
        lossy.SetDecodeMode(KTLDEC_DMODE_LBR | KTLDEC_DMODE_IN_EXT_SUBSTREAM, true);
        return KTLDecodeLBRFrame(asset, bytes, size);
    case KTL_CODING_MODE_COMPONENTS: {
        KTLDecComponent xll, core;
        const bool lossless = !CoreOnlyDecode() && LocateComponent(asset, KTL_EXSUBSTREAM_XLL, size, xll);
        lossy.SetDecodeMode(KTLDEC_DMODE_LOSSLESS, lossless); // this asset's, not an earlier one's
        if (!LocateComponent(asset, KTL_EXSUBSTREAM_CORE, size, core)) {
            decreport::Say("Asset of frame #%u has no core component within its %u bytes.\n", m_nFrameCounter,
                           size);
            return false;
        }
        if (!CoreFitsItsComponent(bytes + core.offset, core.size)) return false;
        lossy.SetCoreFrameBytes(bytes + core.offset, core.size);
        // A core of the extension substream starts with its own sync word, which stands for the
        // core frame's (the stream input has checked it where the sync falls).
        lossy.ReplaceCoreSubstreamSync();
        if (!HandExtComponentsToCore(asset, bytes, size)) return false;
        // Beside a lossless component the core is the base the residuals are added to, as a core
        // of the core substream is.
        if (lossless) return DecodeCoreWithLossless(asset, bytes, size);
        return DecodeCoreFrame();
    }
    default:
        decreport::Say("Asset coding mode %u is not decoded.\n", unsigned(asset.nuCodingMode));
        return false;
    }
}

CKTLDecEngine::XLLLoad CKTLDecEngine::LoadLosslessComponent(const CKTLAssetHeader& asset,
                                                            const unsigned char* bytes, uint32_t size) {
    KTLDecComponent xll;
    if (!LocateComponent(asset, KTL_EXSUBSTREAM_XLL, size, xll)) {
        decreport::Say("Lossless asset of frame #%u has no lossless component within its %u bytes.\n",
                       m_nFrameCounter, size);
        return XLLLoad::Failed;
    }
    if (asset.bExSSLLSyncPresent) {
        const uint32_t at = asset.nuExSSXLLSyncOffset & ~3u;
        uint32_t word = 0;
        if (uint64_t(at) + 4 <= xll.size) {
            const unsigned char* w = bytes + xll.offset + at;
            word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
        }
        if (word != KTL_XLL_SYNC) {
            decreport::Say(
                "CKTLDecLLInput::CheckDecBufferSyncWords sync word of ext sub-stream component = %x\n", word);
            decreport::Say(
                "CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream component = "
                "%x\n",
                KTL_XLL_SYNC);
            if (bStreamVerify) decreport::Say("Error found in XLL for frame #%u\n", m_nFrameCounter);
            return XLLLoad::Failed;
        }
    }
    m_AssetHdr = asset;
    m_AssetHdr.pOwner =
        asset.pOwner; // the substream header (mix-out configurations); not copied by assignment
    // The XLL component buffer: the component's bytes as big-endian 32-bit words (the last one
    // zero-padded).
    BigEndianWordsInto(bytes + xll.offset, xll.size, m_XLLWords);
    m_pLossLessEngine->SetNumFrmLossLessBytes(int(xll.size));

    CDecLossyEngine& lossy = *m_pLossyEngine;
    const bool placed = UpdateXLLDecBuffer();
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA)) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, false);
        // Lossless data merely not there yet (initial decoder delay).
        if (placed && !lossy.GetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST)) return XLLLoad::NotYet;
        lossy.SetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST, false);
        // Lossless data lost or damaged.
        if (bStreamVerify) decreport::Say("Error found in XLL for frame #%u\n", m_nFrameCounter);
        return XLLLoad::Lost;
    }
    return XLLLoad::Ready;
}

bool CKTLDecEngine::KTLDecodeLBRFrame(const CKTLAssetHeader& asset, const unsigned char* bytes,
                                      uint32_t size) {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.MuteDecodeBuffer();
    KTLDecComponent lbr;
    if (!LocateComponent(asset, KTL_EXSUBSTREAM_LBR, size, lbr)) {
        decreport::Say("LBR asset of frame #%u has no LBR component within its %u bytes.\n", m_nFrameCounter,
                       size);
        return false;
    }
    m_AssetHdr = asset;
    m_AssetHdr.pOwner = asset.pOwner; // not copied by assignment
    m_pLBREngine->SetFrameBytes(&m_AssetHdr, bytes + lbr.offset, lbr.size);
    const bool ok = m_pLBREngine->DecodeFrame();
    m_pLBREngine->SetFrameBytes(&m_AssetHdr, nullptr, 0); // the bytes are the frame's only
    if (!ok) {
        lossy.MuteDecodeBuffer();
        if (bStreamVerify) decreport::Say("Error found in LBR for frame #%u\n", m_nFrameCounter);
        return false;
    }
    ++lossy.m_nFrameCounter;
    return CheckDecodeForSampleRateChange();
}

void CKTLDecEngine::HandleVerifyStreamError(unsigned nErrorType, int nFrame) {
    if (nErrorType != kVerifyErrorXLL) return;
    m_pLossyEngine->MuteDecodeBuffer();
    m_pXLLCirBuffer->flush();
    m_pLossLessEngine->Reset(false);
    if (bStreamVerify) decreport::Say("Error found in XLL for frame #%d\n", nFrame);
}

namespace {

// Copies a decoded buffer's layout (everything but its samples) between the buffer and the copy
// kept for concealment; both hold it under the same member names.
template <class From, class To> void CopyBufferLayout(const From& from, To& to) {
    to.nBitWidth = from.nBitWidth;
    to.nSampleRate = from.nSampleRate;
    to.nDecimation = from.nDecimation;
    to.nNumSamples = from.nNumSamples;
    to.nChTypeEnabled = from.nChTypeEnabled;
    to.nChMask = from.nChMask;
    std::copy(std::begin(from.nSpkCfg), std::end(from.nSpkCfg), to.nSpkCfg);
    to.nMixChIndex = from.nMixChIndex;
    to.bLtRtFlag = from.bLtRtFlag;
    to.bAltSrrdFlag = from.bAltSrrdFlag;
}

} // namespace

void CKTLDecEngine::KeepLosslessLayout() {
    const CDecLossyEngine& lossy = *m_pLossyEngine;
    m_LosslessLayout.assign(size_t(CDecLossyEngine::kNumDecBuffers), BufferLayout());
    for (int k = 0; k < CDecLossyEngine::kNumDecBuffers; ++k)
        CopyBufferLayout(lossy.m_DecBuffer[k], m_LosslessLayout[size_t(k)]);
}

bool CKTLDecEngine::ConcealLosslessFrame() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    if (bStreamVerify || lossy.GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP)) return false;
    if (m_LosslessLayout.empty()) {
        // Silence needs a layout: the frames after this one give it, the engine has none yet.
        // The frame fails here; the stream decoder names it and keeps its place.
        ++lossy.m_nFrameCounter;
        bFrameConcealed = true;
        bLosslessLayoutPending = true;
        return false;
    }
    for (int k = 0; k < CDecLossyEngine::kNumDecBuffers; ++k) {
        CBufferAudioCh& b = lossy.m_DecBuffer[k];
        const BufferLayout& l = m_LosslessLayout[size_t(k)];
        if (int64_t(l.nNumSamples) > int64_t(b.nMaxSamples) && !b.ReallocBuffer(l.nNumSamples)) return false;
        b.Mute();
        CopyBufferLayout(l, b);
    }
    ++lossy.m_nFrameCounter;
    bFrameConcealed = true;
    decreport::Say("Lossless frame #%u does not decode: %u samples of silence stand in for it.\n",
                   m_nFrameCounter, unsigned(m_LosslessLayout[0].nNumSamples));
    return true;
}

bool CKTLDecEngine::KTLDecodeFrameNoCore(const CKTLAssetHeader& asset, const unsigned char* bytes,
                                         uint32_t size) {
    m_pLossyEngine->MuteDecodeBuffer();
    switch (LoadLosslessComponent(asset, bytes, size)) {
    case XLLLoad::Failed:
        return ConcealLosslessFrame();
    case XLLLoad::NotYet:
        return true; // the muted frame is the output
    case XLLLoad::Lost:
        // Outside verification silence stands in for the frame, reported as concealed once a
        // lossless frame has given the layout.
        if (bStreamVerify) return false;
        if (!m_LosslessLayout.empty() && !m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP))
            return ConcealLosslessFrame();
        return true;
    case XLLLoad::Ready:
        break;
    }
    if (!m_pLossLessEngine->DecodeFrame() || !m_pLossLessEngine->AssembleMsbLsbParts(0u, 9) ||
        !SetUpLLDownMix() || !PostProcessNoCoreDecode()) {
        HandleVerifyStreamError(kVerifyErrorXLL, int(m_nFrameCounter));
        return ConcealLosslessFrame();
    }
    KeepLosslessLayout();
    return true;
}

bool CKTLDecEngine::DecodeCoreWithLossless(const CKTLAssetHeader& asset, const unsigned char* bytes,
                                           uint32_t size) {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    // The core as the base of the lossless decode: fixed-point synthesis at 24 bits, no dither.
    lossy.SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
    lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, false);
    // A lossless asset above 48 kHz completes the core output at twice its rate: the core's
    // 64-band synthesis with the upper bands silent (X96 is skipped beneath lossless data).
    lossy.SetDecodeMode(DECMODE_96K_OUTPUT, asset.nuMaxSampleRate > 48000);
    // Asked for, a two-band stream gives its band 0 alone: 96 kHz from 192 kHz.
    m_pLossLessEngine->m_bDecode96kOnly = Is192Decode96kOnlyMode();
    const XLLLoad load = LoadLosslessComponent(asset, bytes, size);
    if (load == XLLLoad::Failed || load == XLLLoad::Lost) {
        // A damaged or lost lossless component ends only the frame's lossless output: outside
        // verification the core's decode stands for the frame, flagged, and the lossless history
        // starts again with the data to come.
        if (bStreamVerify) return false;
        m_pXLLCirBuffer->flush();
        m_pLossLessEngine->Reset(false);
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, true);
        NoteLosslessLost(*this, load == XLLLoad::Failed ? "its lossless component is damaged"
                                                        : "its lossless data are lost");
    } else if (load == XLLLoad::NotYet) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true); // the core alone until the data arrive
    }
    bool ready = load == XLLLoad::Ready;
    const bool ok = DecodeCoreWithLosslessData(ready);
    // The frame's missing or lost lossless data end with it.
    lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, false);
    return ok;
}

bool CKTLDecEngine::DecodeCoreWithLosslessData(bool ready) {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    bool reconstruct192 = false;
    if (!CheckForPrevExtSubStream(reconstruct192)) return false;
    if (ready && !m_pLossLessEngine->DecodeFrame()) {
        decreport::Say("Error: No residual decoded at Frame#:%u\n", m_nFrameCounter);
        if (bStreamVerify) {
            HandleVerifyStreamError(kVerifyErrorXLL, int(m_nFrameCounter));
            return false;
        }
        m_pXLLCirBuffer->flush();
        m_pLossLessEngine->Reset(false);
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, true);
        if (!CheckForPrevXLLData(reconstruct192)) return false;
        if (m_AssetHdr.nuMaxSampleRate > 48000) lossy.SetDecodeMode(DECMODE_96K_OUTPUT, true);
        ready = false;
        NoteLosslessLost(*this, nullptr); // named above: no residual decoded
    }
    // Above 96 kHz the core beneath the lossless stream is output at twice its rate: band 0 of
    // the stream's two bands.
    const bool twoBands = StreamMaxSampleRate() > 96000;
    if (twoBands) lossy.SetDecodeMode(DECMODE_96K_OUTPUT, true);
    lossy.m_nNumInputXCh = ready ? DeriveNumInputXChannels() : 0;
    if (!DecodeCoreFrameUnchecked()) return false;
    if (!ready) {
        // The core output stands for the frame, rebuilt to the stream's full rate above 96 kHz;
        // asked for the residual alone, there is none.
        if ((twoBands && !m_pLossLessEngine->m_bDecode96kOnly) || (bMissingExtSSMode && reconstruct192))
            if (!Reconstruct_192_384_NO_XLL(0)) return false;
        if (nDebugMode == 3) lossy.MuteDecodeBuffer();
        return CheckDecodeForSampleRateChange();
    }
    // Core and lossless sample counts must agree, or the core output stands; in stream-verify
    // mode such a frame fails.
    const unsigned lossless = m_pLossLessEngine->GetNumSamples(0, false);
    if (lossy.m_nDecodedSamples != lossless) {
        decreport::Say("Error: Number of sample mis-match between lossy and residual at Frame#:%u\n",
                       m_nFrameCounter);
        if (bStreamVerify) {
            decreport::Say("Error found in XLL for frame #%u\n", m_nFrameCounter);
            return false;
        }
        NoteLosslessLost(*this, nullptr); // named above: the sample counts differ
        return CheckDecodeForSampleRateChange();
    }
    // The core's channels go to the buffers of the lossless channels of their speakers (the LFE
    // among them, not after them) before the residuals are added.
    // A two-channel core beneath several sets (the stereo the further sets embed) goes to the
    // buffers of the first set's pair instead, and the lossless layout is the lossy engine's.
    MapCoreChBufferToLLChBuffer();
    bool stereoCore = false;
    if (m_pLossLessEngine->UseLossyDecoder()) MapCoreChBufferToLLChBuffer4AMODE2Core(stereoCore);
    if (stereoCore) SetLLCoreParams();
    if (!lossy.PlaceCoreChannels(nLBRChMap, nLBRLFEChIndex)) {
        decreport::Say(
            "Lossless frame #%u: the core's channels have no lossless channels of their speakers; the "
            "residual is not added.\n",
            m_nFrameCounter);
        if (bStreamVerify || lossy.GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP)) {
            HandleVerifyStreamError(kVerifyErrorXLL, int(m_nFrameCounter));
            return false;
        }
        // The buffers still hold the core's decode as it placed them (a damaged core header, its
        // LFE flag say, gives the core other channels than the lossless frame's): it stands for
        // the frame, and the lossless history starts again with the next frame.
        m_pXLLCirBuffer->flush();
        m_pLossLessEngine->Reset(false);
        NoteLosslessLost(*this, "the core's channels do not match the lossless channels");
        return CheckDecodeForSampleRateChange();
    }
    // An embedded down-mix: the core plays it at its rows' scales, the residuals complete it
    // without them; once combined, the mix is undone (or kept) as the decoded sets ask.
    if (!InverseScaleLossy(int(lossless)) || !CombineLossyResidual(false) ||
        !ControlEmbeddedDownMixOverCore()) {
        HandleVerifyStreamError(kVerifyErrorXLL, int(m_nFrameCounter));
        return false;
    }
    if (m_pLossLessEngine->m_nNumFreqBands == 2 &&
        !Reconstruct_192_384(m_pLossLessEngine->m_bDecode96kOnly)) {
        HandleVerifyStreamError(kVerifyErrorXLL, int(m_nFrameCounter));
        return false;
    }
    nCurSampleRate = lossy.m_DecBuffer[0].nSampleRate;
    if (CheckDecodeForSampleRateChange()) return true;
    lossy.MuteDecodeBuffer();
    return false;
}

bool CKTLDecEngine::Reconstruct_192_384(bool bOnly96k) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const unsigned channels = ll.GetTotalNumChannels(true, -1);
    if (channels > unsigned(CDecLossyEngine::kNumDecBuffers)) return false;
    if (bOnly96k) {
        // Band 0 is the output at half the rate; the histories are not touched.
        ll.m_bFullBandSamples = true;
        for (unsigned ch = 0; ch < channels; ++ch) {
            const unsigned bands = std::max(ll.GetNumFreqBandsByChIndex(int(ch)), 1u);
            CBufferAudioCh& b = lossy.m_DecBuffer[ch];
            b.NoteWritten(b.nNumSamples);
            b.nNumSamples = ll.GetNumSamples(int(ch), false) / bands;
            b.nSampleRate = int32_t(ll.GetSampleRate(int(ch)) / bands);
        }
        lossy.m_nDecodedSamples = lossy.m_DecBuffer[0].nNumSamples;
        nCurSampleRate = lossy.m_DecBuffer[0].nSampleRate;
        return true;
    }
    int band1Ch = 0; // a channel's index among the channels that carry band 1
    for (unsigned ch = 0; ch < channels; ++ch) {
        if (ll.GetNumFreqBandsByChIndex(int(ch)) != 2) continue;
        const unsigned n = ll.GetNumSamples(int(ch), false);
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        if (n > ll.StoreSamples() || b.nNumSamples < n) return false;
        // Band 0 after the combination moves to the lossless band-0 store; the buffer takes
        // the joined full-rate samples.
        int* band0 = ll.m_pnMsbCh[0][ch];
        std::copy(b.pnSamples, b.pnSamples + n, band0);
        if (!b.ReallocBuffer(2 * n)) return false;
        const int k = band1Ch++;
        b.NoteWritten(2 * uint64_t(n));
        if (Reconstruct_192(k, n, band0, ll.m_pnMsbCh[1][k], b.pnSamples) != int(2 * n)) return false;
    }
    ll.m_bFullBandSamples = true;
    lossy.m_nDecodedSamples = ll.GetNumSamples(0, false);
    for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i) {
        const unsigned m = ll.GetNumSamples(i, false);
        lossy.m_DecBuffer[i].NoteWritten(lossy.m_DecBuffer[i].nNumSamples);
        lossy.m_DecBuffer[i].nNumSamples = m != 0 ? m : lossy.m_nDecodedSamples;
    }
    return true;
}

bool CKTLDecEngine::Init_192_384_NO_XLL(int* map) {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    constexpr int kBuffers = CDecLossyEngine::kNumDecBuffers;
    static_assert(kBuffers <= int(CDecLossLessEngine::kChannelsPerBand));
    for (int j = 0; j < kBuffers; ++j)
        map[j] = j;
    const auto maskOf = [&](int j, unsigned& mask) {
        const CBufferAudioCh& b = lossy.m_DecBuffer[j];
        mask = 0;
        if (b.nChTypeEnabled == KTL_CHTYPE_NONE) return false;
        if (b.GetChMaskEnabled()) return b.GetChMask(mask) && mask != 0;
        return true;
    };
    unsigned mask = 0;
    if (!maskOf(0, mask)) return true;
    bool empty = true;
    for (unsigned i = 0; i < CDecLossLessEngine::kChannelsPerBand; ++i)
        empty = empty && ll.m_nHistChMask[i] == 0;
    if (empty) {
        // No lossless frame has named the histories: the core's channels take them in order.
        int i = 0;
        for (int j = 0; j < kBuffers; ++j)
            if (maskOf(j, mask)) {
                ll.m_nHistChMask[i] = mask;
                map[j] = i++;
            }
        return true;
    }
    int lfe = -1;
    for (int i = 0; i < kBuffers && lfe < 0; ++i)
        if (ll.m_nHistChMask[i] == KTL_CH_LFE1) lfe = i;
    bool matched[kBuffers] = {};
    int largest = -1;
    for (int j = 0; j < kBuffers; ++j) {
        if (!maskOf(j, mask)) continue;
        for (int i = 0; i < kBuffers; ++i) {
            if (ll.m_nHistChMask[i] != mask) continue;
            map[j] = i;
            matched[j] = true;
            if (!(lfe >= 1 && i == lfe)) largest = std::max(largest, i);
            break;
        }
    }
    // Channels without a history of their speaker take the histories after the matched ones,
    // never the LFE's.
    int next = largest + 1;
    if (next == lfe) next = largest + 2;
    for (int j = 0; j < kBuffers; ++j) {
        if (matched[j] || !maskOf(j, mask)) continue;
        if (next == lfe) ++next;
        map[j] = next++;
    }
    return true;
}

bool CKTLDecEngine::Reconstruct_192_384_NO_XLL(unsigned) {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    if (!lossy.GetDecodeMode(DECMODE_96K_OUTPUT)) return true;
    int map[CDecLossyEngine::kNumDecBuffers];
    Init_192_384_NO_XLL(map);
    const unsigned n = lossy.m_nDecodedSamples;
    const int32_t R = bMissingExtSSMode ? nRefSampleRate : StreamMaxSampleRate();
    const int32_t coreRate = lossy.m_DecBuffer[0].nSampleRate; // the core's output rate (doubled)
    const int f = coreRate > 0 ? R / coreRate : 0;
    if (f == 2) {
        std::vector<int> band0(n), band1(n);
        for (int j = 0; j < CDecLossyEngine::kNumDecBuffers; ++j) {
            unsigned mask = 0;
            CBufferAudioCh& b = lossy.m_DecBuffer[j];
            if (b.nChTypeEnabled == KTL_CHTYPE_NONE ||
                (b.GetChMaskEnabled() && (!b.GetChMask(mask) || mask == 0)))
                continue;
            if (b.nNumSamples < n) return false;
            std::copy(b.pnSamples, b.pnSamples + n, band0.begin());
            std::fill(band1.begin(), band1.end(), 0);
            if (!b.ReallocBuffer(2 * n)) return false;
            b.NoteWritten(2 * uint64_t(n));
            if (Reconstruct_192(map[j], n, band0.data(), band1.data(), b.pnSamples) != int(2 * n)) {
                decreport::Say(
                    "Frame #%u: decoded channel %d has no band-1 history to rebuild the full rate with.\n",
                    m_nFrameCounter, j);
                return false;
            }
        }
    }
    const unsigned total = unsigned(f >= 1 ? f : 1) * n;
    lossy.m_nDecodedSamples = total;
    ll.m_bFullBandSamples = true;
    for (CBufferAudioCh& b : lossy.m_DecBuffer) {
        b.NoteWritten(b.nNumSamples);
        b.nNumSamples = total;
        if (f >= 1) b.nSampleRate = R;
    }
    nCurSampleRate = lossy.m_DecBuffer[0].nSampleRate;
    return true;
}

namespace {

// Rounded Q22 and Q23 products, formed in 64 bits with an arithmetic shift.
int R22(int32_t c, int x) {
    return int((int64_t(c) * x + (int64_t(1) << 21)) >> 22);
}
int R23(int32_t c, int x) {
    return int((int64_t(c) * x + (int64_t(1) << 22)) >> 23);
}
// y - r; damaged band data may wrap but never overflows a signed intermediate.
int Sub(int y, int r) {
    return int(uint32_t(y) - uint32_t(r));
}

} // namespace

int CKTLDecEngine::Reconstruct_192(unsigned n, int* band0, int* band1, int* history, int* out) {
    CDecimate<int>& d = *pDecimate;
    constexpr int kHist = CDecimate<int>::kHistory;
    // X: band 1, n samples; Y: band 0, n samples behind 8 history slots (Y[-7..-1] = history).
    CSampleBin<int>& xBin = *d.m_pOddBin;
    CSampleBin<int>& yBin = *d.m_pEvenBin;
    if (xBin.GetFrame() != n || xBin.GetHistory() != 0) xBin.Resize(n, 0, 0);
    if (yBin.GetFrame() != n || yBin.GetHistory() != 8) yBin.Resize(n, 8, 0);
    int* X = xBin.m_pHistoryEnd;
    int* Y = yBin.m_pHistoryEnd;
    Y[-8] = 0;
    for (int j = 0; j < kHist; ++j)
        Y[j - kHist] = history[j];
    for (unsigned i = 0; i < n; ++i) {
        X[i] = band1[i];
        Y[i] = band0[i];
    }
    // Scaling undone: four full-length lifting steps (s3 is 1.0, a plain subtraction).
    for (unsigned i = 0; i < n; ++i)
        Y[i] = Sub(Y[i], R22(d.m_nScale[2], X[i]));
    for (unsigned i = 0; i < n; ++i)
        X[i] = Sub(X[i], R22(d.m_nScale[1], Y[i]));
    for (unsigned i = 0; i < n; ++i)
        Y[i] = Sub(Y[i], R22(d.m_nScale[0], X[i]));
    for (unsigned i = 0; i < n; ++i)
        X[i] = Sub(X[i], Y[i]);
    // Eight lattice stages undone in reverse order, stage k reaching k samples back into Y.
    for (int k = 0; k < CDecimate<int>::kStages; ++k) {
        const int32_t a = d.m_nLiftA[7 - k], b = d.m_nLiftB[7 - k];
        int* Yk = Y - k;
        for (unsigned i = 0; i < n; ++i)
            Yk[i] = Sub(Yk[i], R23(a, X[i]));
        for (unsigned i = 0; i < n; ++i)
            X[i] = Sub(X[i], R23(b, Yk[i]));
        for (unsigned i = 0; i < n; ++i)
            Yk[i] = Sub(Yk[i], R23(a, X[i]));
    }
    for (unsigned i = 0; i < n; ++i) {
        band0[i] = Y[int(i) - kHist];
        band1[i] = X[i];
        out[2 * i] = X[i];
        out[2 * i + 1] = Y[int(i) - kHist];
    }
    for (int j = 0; j < kHist; ++j)
        history[j] = Y[int(n) - kHist + j];
    return int(2 * n);
}

int CKTLDecEngine::Reconstruct_192(int ch, unsigned n, int* band0, int* band1, int* out) {
    int* history = nullptr;
    if (!m_pLossLessEngine->GetDecHistoryFreqBand1(ch, history)) return 0;
    return Reconstruct_192(n, band0, band1, history, out);
}

int CKTLDecEngine::ChannelsOfAMODE(int amode) {
    static const int kChannels[10] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5};
    return amode >= 0 && amode < 10 ? kChannels[amode] : 0;
}

void CKTLDecEngine::StorePrevFrmLLDwnMixMtrx() {
    std::copy(&nLLDwnMixMtrx[0][0], &nLLDwnMixMtrx[0][0] + 64, &nPrevLLDwnMixMtrx[0][0]);
    bPrevLLDwnMixMtrxValid = true;
}

bool CKTLDecEngine::LLDownMixinPCMDomain(int nSrcAMODE, int nLFE, int nSamples, int** ppCh) {
    const int nOut = ChannelsOfAMODE(nDwnMixAMODE);
    int nIn = ChannelsOfAMODE(nSrcAMODE);
    if (nOut == 0 || nIn == 0 || nSamples <= 0 || ppCh == nullptr) return false;
    const bool lfeIn = nLFE > 0 && !bDwnMixLFEOutput;
    const int lfeOut = nLFE > 0 && bDwnMixLFEOutput ? 1 : 0;
    if (lfeIn) ++nIn;
    // Every column read must lie inside the matrix (column 7 of row 0 is the LFE output's gain).
    if (nIn > 8 || (lfeOut == 1 && nIn > 7)) return false;
    // Sums are formed in 64 bits and saturated to 32 before the limiter: eight full-scale
    // inputs through gains above unity cannot wrap.
    std::vector<int64_t> sum(size_t(nOut + lfeOut) * size_t(nSamples), 0);
    auto mix = [&](int64_t* acc, int32_t c1, int32_t c0p, const int* x) {
        DmixAccumulate(acc, x, nSamples, c1, c0p, bPrevLLDwnMixMtrxValid);
    };
    for (int o = 0; o < nOut; ++o)
        for (int i = 0; i < nIn; ++i)
            mix(&sum[size_t(o) * size_t(nSamples)], nLLDwnMixMtrx[o][i], nPrevLLDwnMixMtrx[o][i], ppCh[i]);
    if (lfeOut == 1) {
        int64_t* acc = &sum[size_t(nOut) * size_t(nSamples)];
        mix(acc, nLLDwnMixMtrx[0][7], nPrevLLDwnMixMtrx[0][7], ppCh[nIn]);
        for (int n = 0; n < nSamples; ++n)
            ppCh[nIn][n] = int(std::clamp<int64_t>(acc[n], INT32_MIN, INT32_MAX));
    }
    const bool limit = !(bAnalogComp && bAnalogLevelApplied);
    for (int o = 0; o < nOut; ++o) {
        const int64_t* acc = &sum[size_t(o) * size_t(nSamples)];
        for (int n = 0; n < nSamples; ++n)
            ppCh[o][n] = int(std::clamp<int64_t>(acc[n], INT32_MIN, INT32_MAX));
        if (!limit) continue;
        if (nDwnMixLimiterMode == 0)
            PeakLmiter_Hard(ppCh[o], ppCh[o], nSamples);
        else if (nDwnMixLimiterMode == 2)
            PeakLmiter_SoftCSpline(ppCh[o], ppCh[o], nSamples);
        else
            PeakLmiter_SoftLinear(ppCh[o], ppCh[o], nSamples);
    }
    for (int i = nOut; i < nIn; ++i)
        std::fill(ppCh[i], ppCh[i] + nSamples, 0);
    return true;
}

bool CKTLDecEngine::PostProcessNoCoreDecode() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const bool render =
        !ll.GetOne2OneMapChs2SpkrsFlag() && ll.GetRepresentationType() == 1 && ll.m_bSpkrOutSelect;
    if (render) {
        // The coded channels are taken out first, numbered as coded; the speakers follow.
        ll.m_bSpkrOutSelect = false;
        const bool ok = CopyNoCoreChannels();
        ll.m_bSpkrOutSelect = true;
        if (!ok || !RenderSoundFieldToSpeakers()) return false;
    } else if (!CopyNoCoreChannels()) {
        return false;
    }
    ll.m_bFullBandSamples = !ll.m_bDecode96kOnly;
    ++m_pLossyEngine->m_nFrameCounter;
    MapCoreChBufferToLLChBuffer();
    if (!ControlDownMix(ll.m_bDecode96kOnly)) return false;
    RestrictLossLessOutputBitWidth();
    return true;
}

bool CKTLDecEngine::RenderSoundFieldToSpeakers() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    const unsigned coded = ll.GetTotalNumChannels(false, -1);
    const unsigned speakers = ll.GetTotalNumChannels(true, -1);
    if (speakers == 0 || speakers > unsigned(CDecLossyEngine::kNumDecBuffers)) {
        decreport::Say("Lossless frame #%u renders %u speakers; 1 to %d can be output.\n", m_nFrameCounter,
                       speakers, CDecLossyEngine::kNumDecBuffers);
        return false;
    }
    const unsigned m = lossy.m_DecBuffer[0].nNumSamples;
    const int32_t rate = lossy.m_DecBuffer[0].nSampleRate;
    std::vector<int> work(size_t(coded) * m);
    std::vector<int*> rows(coded);
    for (unsigned c = 0; c < coded; ++c) {
        CBufferAudioCh& b = lossy.m_DecBuffer[c];
        if (b.nNumSamples != m) return false;
        rows[c] = &work[size_t(c) * m];
        std::copy(b.pnSamples, b.pnSamples + m, rows[c]);
        std::fill(b.pnSamples, b.pnSamples + m, 0);
    }
    for (unsigned s = 0; s < speakers; ++s) {
        int e = 0;
        const int set = ll.GetObjectByChIndex(int(s), e);
        if (set < 0) return false;
        // The set's coded channels start after those of the decoded sets before it.
        unsigned base = 0;
        for (int i = 0; i < set; ++i)
            if (!ll.m_pChSetDecoders[size_t(i)]->m_bSkipped)
                base += ll.m_pChSetDecoders[size_t(i)]->GetNumChannels(false);
        const CKTLLLChSetDecoder& d = *ll.m_pChSetDecoders[size_t(set)];
        if (base + d.m_nNumChannels > coded || d.m_nSelectedSndFieldCfg >= d.m_SndFieldCfgs.size())
            return false;
        CBufferAudioCh& out = lossy.m_DecBuffer[s];
        if (!out.ReallocBuffer(m)) return false;
        // The rows hold the samples at their storage width; the feed comes out at 24 bits.
        const int shift = std::max(0, 24 - int(ll.GetOrigBitsPerSample(int(s))));
        std::fill(out.pnSamples, out.pnSamples + m, 0);
        out.NoteWritten(std::max(out.nNumSamples, m));
        ll.ConvertLLCh2Speaker(rows.data() + base, int(s), int(m), shift, out.pnSamples);
        out.nNumSamples = m;
        out.nBitWidth = 24;
        out.nSampleRate = rate;
        const CKTLSndFieldCfg& cfg = d.m_SndFieldCfgs[d.m_nSelectedSndFieldCfg];
        unsigned mask = 0;
        if (cfg.GetChMaskForCh(unsigned(e), mask)) {
            out.SetChMaskEnabled();
            out.SetChMask(mask);
        } else if (!cfg.bSpkrMaskMode && size_t(e) < cfg.pSpkrEntries.size()) {
            const KTLSpkrEntry& p = cfg.pSpkrEntries[size_t(e)];
            out.SetSpkCfgEnabled();
            out.SetSpeakerCfg(p.nValue[0], p.nValue[1], p.nValue[2]);
        } else {
            out.SetChTypeEnabled(KTL_CHTYPE_NONE);
        }
    }
    return true;
}

bool CKTLDecEngine::CopyNoCoreChannels() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const unsigned channels = ll.GetTotalNumChannels(false, -1);
    if (channels == 0 || channels > unsigned(CDecLossyEngine::kNumDecBuffers)) {
        decreport::Say("Lossless frame #%u decodes %u channels; 1 to %d can be output.\n", m_nFrameCounter,
                       channels, CDecLossyEngine::kNumDecBuffers);
        return false;
    }
    if (!ControlEmbeddedDownMix()) return false;
    int band1Ch = 0; // a channel's index among the channels that carry band 1
    for (unsigned ch = 0; ch < channels; ++ch) {
        const unsigned n = ll.GetNumSamples(int(ch), false);
        const unsigned bands = ll.GetNumFreqBandsByChIndex(int(ch));
        const unsigned storage = ll.GetOrigBitsPerSample(int(ch));
        const unsigned pcm = ll.GetBitsPerSample(int(ch));
        if (bands == 0 || bands > 2) {
            decreport::Say(
                "Lossless frame #%u: channel %u is coded in %u bands; only one or two are joined.\n",
                m_nFrameCounter, ch, bands);
            return false;
        }
        // Asked for 96 kHz only, band 0 is the output at half the rate.
        const bool join = bands == 2 && !ll.m_bDecode96kOnly;
        const unsigned total = join ? 2 * n : n;
        CBufferAudioCh& out = m_pLossyEngine->m_DecBuffer[ch];
        if (n > ll.StoreSamples() || pcm > storage || !out.ReallocBuffer(total)) return false;
        out.NoteWritten(std::max(out.nNumSamples, total));
        int* samples = out.pnSamples;
        // Samples coded at a lower resolution than their storage width are shifted back up, in
        // the same pass as the copy where the band is taken as it is.
        const unsigned shift = storage - pcm;
        const int* band0 = ll.m_pnMsbCh[0][ch];
        if (join) {
            // Band 0 and band 1 joined to the full rate with the channel's band-1 history.
            const int k = band1Ch++;
            if (Reconstruct_192(k, n, ll.m_pnMsbCh[0][ch], ll.m_pnMsbCh[1][k], samples) != int(total))
                return false;
            if (shift != 0)
                for (unsigned i = 0; i < total; ++i)
                    samples[i] = int32_t(uint32_t(samples[i]) << shift);
        } else if (shift == 0) {
            std::copy(band0, band0 + n, samples);
        } else {
            for (unsigned i = 0; i < n; ++i)
                samples[i] = int32_t(uint32_t(band0[i]) << shift);
        }
        out.nNumSamples = total;
        out.nBitWidth = int32_t(storage);
        out.nSampleRate = int32_t(ll.GetSampleRate(int(ch)) / (bands == 2 && !join ? 2 : 1));
        if (!DescribeNoCoreChannel(ch, out)) return false;
    }
    return true;
}

bool CKTLDecEngine::DescribeNoCoreChannel(unsigned ch, CBufferAudioCh& out) {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    unsigned mask = 0;
    if (ll.GetOne2OneMapChs2SpkrsFlag()) {
        if (ll.GetChMaskForLLCh(int(ch), mask)) {
            out.SetChMaskEnabled();
            out.nChMask = mask;
        }
        return true;
    }
    switch (ll.GetRepresentationType()) {
    case 0: // channels for mixing or replacement: their mix channel index
        out.SetMixChIndex(ch);
        return true;
    case 2: // matrix-surround pair: Lt as L, Rt as R
        out.SetChTypeEnabled(KTL_CHTYPE_NONE);
        if (ch < 2) {
            out.SetChMaskEnabled();
            out.SetChMask(ch == 0 ? KTL_CH_L : KTL_CH_R);
            out.SetLtRtFlag(true);
        }
        return true;
    case 1: // sound field: coded channels by mix index (rendered to speakers afterwards on request)
        out.SetMixChIndex(ch);
        return true;
    default:
        out.SetChTypeEnabled(KTL_CHTYPE_NONE);
        return true;
    }
}

bool CKTLDecEngine::UndoesEmbeddedDownMix() const {
    const CDecLossLessEngine& ll = *m_pLossLessEngine;
    const KTLLLDownMixDecision& d = ll.m_DmixDecision;
    if (d.nBranch != KTLLLDownMixDecision::kNone) return d.bInvEmbeddedDmix;
    // Every set that fits is decoded: a decoded set's down-mix is always undone, whatever the
    // options say, or its channels would be heard twice (in the lower sets and on their own).
    return ll.m_nNumChSetsDecoded > 1 && ll.SetsEmbedDownMix(ll.m_nNumChSetsDecoded - 1);
}

bool CKTLDecEngine::SetUpLLDownMix() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    const KTLLLDownMixDecision& d = ll.m_DmixDecision;
    InitDwnMixLevel();
    bInvEmbeddedDmixFrame = UndoesEmbeddedDownMix();
    if (d.nBranch != KTLLLDownMixDecision::kNone) {
        bLLESDownMixOn = d.bLLESDownMixOn;
        nLLESLastSet = d.nESCoeffChSet;
        // The choice left the wanted arrangement itself: nothing is down-mixed in the PCM domain.
        if (d.nInitDmixAMODE < 0) {
            SkipLLDownMix();
            return true;
        }
        return InitLLDwnMixCoeffs(d.nInitDmixAMODE, d.nDecodedLFE > 0 ? 1 : 0, false);
    }
    bLLESDownMixOn = false;
    nLLESLastSet = -1;
    int lastSet = 0, ch = -1, set = -1;
    const int amode = ll.DeriveLLAMODE(lastSet, false);
    const int lfe = ll.GetLLChannelIndex(KTL_CH_LFE1, ch, set) ? 1 : 0;
    return InitLLDwnMixCoeffs(amode, lfe, false);
}

bool CKTLDecEngine::UpdateXLLDecBuffer() {
    bool present = false;
    unsigned delay = 0, bufferKB = 0;
    m_AssetHdr.GetCompSync(KTL_EXSUBSTREAM_XLL, present, delay, bufferKB);
    return present && bufferKB == 0 ? UpdateXLLDecBufferNoPBRBuffer() : UpdateXLLDecBufferUsePBRBuffer();
}

bool CKTLDecEngine::UpdateXLLDecBufferNoPBRBuffer() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, false);
    if (VerifyLossLessSync(false) < 0) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, true);
        return false;
    }
    m_pLossLessEngine->m_pnLLFrame = m_XLLWords.data();
    return true;
}

bool CKTLDecEngine::UpdateXLLDecBufferUsePBRBuffer() {
    CDecLossyEngine& lossy = *m_pLossyEngine;
    CKTLDecCirBuffer& ring = *m_pXLLCirBuffer;
    lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, false);
    bool present = false;
    unsigned delay = 0, bufferKB = 0, syncOffset = 0;
    m_AssetHdr.GetCompSync(KTL_EXSUBSTREAM_XLL, present, delay, bufferKB, syncOffset);
    const bool primed = ring.IsPrimed();
    if (!primed) {
        if (!present) {
            lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true);
            return true;
        }
        ring.ReallocBuffer(long(bufferKB));
    }
    if (!CacheXLLDataToPBRBuffer(syncOffset)) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true);
        return true;
    }
    bool extract = false;
    if (!primed) {
        // The asset's initial decoder delay (the substream header's value for asset 0).
        if (delay != 0) {
            lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true);
            ring.SetFrameDelay(int(delay));
        } else {
            extract = true;
        }
        ring.SetPrimed(true);
    } else if (ring.GetFrameDelay() > 0) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true);
    } else {
        extract = true;
    }
    if (extract && !ExtractCurrentXLLFrame()) {
        decreport::Say("Error pulling current XLL frame#%u from buffer.\n", m_nFrameCounter);
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA | KTLDEC_DMODE_XLL_DATA_LOST, true);
        return false;
    }
    ring.DecrementFrmDelay();
    if (present && delay > nXLLMaxInitDecDelay) nXLLMaxInitDecDelay = delay;
    return true;
}

bool CKTLDecEngine::CacheXLLDataToPBRBuffer(unsigned syncOffset) {
    CKTLDecCirBuffer& ring = *m_pXLLCirBuffer;
    size_t start = 0;
    size_t n = m_XLLWords.size();
    if (!ring.IsPrimed()) {
        start = syncOffset / 4;
        if (start >= n || uint32_t(m_XLLWords[start]) != KTL_XLL_SYNC) return false;
        n -= start;
    }
    if (n > size_t(ring.GetNumEmptyWords())) {
        decreport::Say("Error: Buffer overflow\n");
        ring.flush();
        return false;
    }
    std::vector<unsigned> words(m_XLLWords.begin() + long(start), m_XLLWords.end());
    if (!ring.WriteWords(words.data(), int(words.size()))) return false;
    if (uint32_t(ring.GetNumWords()) > nXLLBufPeakFill) nXLLBufPeakFill = uint32_t(ring.GetNumWords());
    return true;
}

bool CKTLDecEngine::ExtractCurrentXLLFrame() {
    const int w = VerifyLossLessSync(true);
    if (w <= 0) return false;
    if (!FillXLLFrameBuffer(unsigned(w) * 4u, false, true)) return false;
    m_pLossLessEngine->SetNumFrmLossLessBytes(w * 4);
    m_pLossLessEngine->m_pnLLFrame = m_XLLWords.data();
    return true;
}

int CKTLDecEngine::VerifyLossLessSync(bool bFill) {
    if (bFill) {
        if (m_pXLLCirBuffer->IsEmpty()) {
            decreport::Say("\n****** End of input bit stream ******\n");
            return 0;
        }
        FillXLLFrameBuffer(100, true, false);
        m_pLossLessEngine->SetNumFrmLossLessBytes(int(m_XLLWords.size() * 4));
    }
    if (m_XLLWords.empty() || !m_pLossLessEngine->UnpackCommonHeader(m_XLLWords.data(), false)) return -1;
    return int(m_pLossLessEngine->m_nFrameSize / 4);
}

bool CKTLDecEngine::FillXLLFrameBuffer(unsigned nBytes, bool bPeekOnly, bool bWhole) {
    const unsigned w = (nBytes + 3) / 4;
    m_XLLWords.assign(w, 0);
    CKTLDecCirBuffer& ring = *m_pXLLCirBuffer;
    if (ring.IsEmpty()) return false;
    long pos = ring.GetReadPos();
    const int got = ring.PeekWords(reinterpret_cast<unsigned*>(m_XLLWords.data()), int(w), pos);
    m_XLLWords.resize(size_t(got));
    if (!bPeekOnly && got > 0) ring.AdvanceReadPos(got);
    return unsigned(got) == w || !bWhole;
}
