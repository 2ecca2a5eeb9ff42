// Decoding in 512-sample sub-frames: a frame is read and decoded whole on its first sub-frame,
// kept, and handed out 512 samples per call through the first active asset's decoded buffers.
// The sub-frame counter tells the input when the next frame may be read, so no call ever hands
// out samples of a frame whose buffers the next frame has already overwritten. The count comes
// from the frame being decoded (a core-only stream has no substream header to give it).
//
// An LBR asset decoded alone is decoded piece by piece by its own decoder instead: each call
// decodes the sub-frames of one output block (512 samples up to 48 kHz, 1024 up to 96 kHz, 2048
// above) of the frame that the first call read, so a frame lasts its samples / block calls.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"

namespace {

constexpr uint32_t kSubFrameSamples = 512;

} // namespace

bool CKTLDecStreamEngine::DeriveTotal512SubFrm(uint32_t frameSamples) {
    m_nTotal512SubFrm = 1;
    m_n512SubFrmCounter = 0;
    if (!SubFrameModeOn()) return true;
    if (frameSamples == 0 || frameSamples % kSubFrameSamples != 0) {
        decreport::Say("A frame of %u samples cannot be decoded in 512-sample sub-frames.\n", frameSamples);
        return false;
    }
    m_nTotal512SubFrm = int(frameSamples / kSubFrameSamples);
    if (m_nTotal512SubFrm > 1) m_n512SubFrmCounter = 1;
    return true;
}

void CKTLDecStreamEngine::Advance512SubFrmCounter() {
    if (m_n512SubFrmCounter == 0) return;
    if (++m_n512SubFrmCounter >= m_nTotal512SubFrm) m_n512SubFrmCounter = 0;
}

bool CKTLDecStream::CheckSubFrameAssets() {
    // Every engine decodes whole frames unless chosen below.
    for (CKTLDecEngine* e : AllAssetEngines())
        e->m_pLossyEngine->SetDecodeMode(DECMODE_512_SUBFRAME, false);
    m_bLBRSubFrames = false;
    CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr || e->bHoldsCoreFrame || e->m_pFrameAsset == nullptr ||
        e->m_pFrameAsset->nuCodingMode != KTL_CODING_MODE_LBR)
        return true;
    // Mixed with other assets, the LBR asset is decoded whole like them and the mix cut up.
    unsigned active = 0;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (n == 0 || d->bActive) active += d->GetNumActiveAssets();
    }
    if (active != 1) return true;
    e->m_pLossyEngine->SetDecodeMode(DECMODE_512_SUBFRAME, true);
    // A frame the input has just read starts a new LBR frame, whatever an interrupted one left.
    e->m_pLBREngine->m_nPendingSamples = 0;
    m_bLBRSubFrames = true;
    return true;
}

bool CKTLDecStream::StartLBRSubFrames() {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return false;
    const CDecXLBREngine& lbr = *e->m_pLBREngine;
    const uint32_t frame = lbr.m_nSamplesPerFrame, block = lbr.m_nBlockSamples;
    m_nTotal512SubFrm = 1;
    m_n512SubFrmCounter = 0;
    if (block == 0 || frame == 0 || frame % block != 0) {
        decreport::Say("An LBR frame of %u samples cannot be decoded in blocks of %u samples.\n", frame,
                       block);
        return false;
    }
    m_nTotal512SubFrm = int(frame / block);
    if (m_nTotal512SubFrm > 1) m_n512SubFrmCounter = 1;
    m_bSubFrameDecode = true;
    return true;
}

bool CKTLDecStream::DecodeNextLBRSubFrame() {
    CKTLDecEngine* e = GetFirstActiveAsset();
    Advance512SubFrmCounter();
    // The frame read first is still in place: the decoder goes on with its next block.
    if (e == nullptr || !e->KTLDecodeFrame()) {
        EndSubFrames();
        bFrameErrorFlag = true;
        return false;
    }
    return true;
}

bool CKTLDecStream::StartSubFrames() {
    if (m_bLBRSubFrames) return StartLBRSubFrames();
    CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return false;
    CDecLossyEngine& lossy = *e->m_pLossyEngine;
    uint32_t samples = 0;
    for (const CBufferAudioCh& b : lossy.m_DecBuffer)
        samples = std::max(samples, b.nNumSamples);
    if (!DeriveTotal512SubFrm(samples)) return false;
    for (int c = 0; c < CDecLossyEngine::kNumDecBuffers; ++c)
        m_SubFrameSource[c] = lossy.m_DecBuffer[c];
    m_bSubFrameDecode = true;
    return DeliverSubFrame(0);
}

bool CKTLDecStream::DeliverSubFrame(int k) {
    CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr || k < 0 || k >= m_nTotal512SubFrm) return false;
    CDecLossyEngine& lossy = *e->m_pLossyEngine;
    const uint32_t first = uint32_t(k) * kSubFrameSamples;
    uint32_t most = 0;
    for (int c = 0; c < CDecLossyEngine::kNumDecBuffers; ++c) {
        CBufferAudioCh& dst = lossy.m_DecBuffer[c];
        const CBufferAudioCh& src = m_SubFrameSource[c];
        // The stream position belongs to the output's delay trimming: it runs on across pieces.
        const uint64_t pos = dst.nStreamPos;
        dst = src;
        dst.nStreamPos = pos;
        dst.bDelayHandled = false;
        const uint32_t n = src.nNumSamples > first ? std::min(kSubFrameSamples, src.nNumSamples - first) : 0;
        if (n > 0 && dst.pnSamples != nullptr)
            std::memmove(dst.pnSamples, dst.pnSamples + first, n * sizeof(int32_t));
        dst.nNumSamples = n;
        most = std::max(most, n);
    }
    lossy.m_nDecodedSamples = most;
    return true;
}

void CKTLDecStream::EndSubFrames() {
    m_bSubFrameDecode = false;
    m_bLBRSubFrames = false;
    m_nTotal512SubFrm = 1;
    m_n512SubFrmCounter = 0;
}

bool CKTLDecStream::KTLSynchSingleFrameSubAudio() {
    if (SubFrameModeOn() && m_n512SubFrmCounter != 0) {
        Advance512SubFrmCounter();
        return true;
    }
    const KTLDecFrameStatus st = ReadNextFrame();
    if (st != KTLDEC_FRAME_OK) {
        if (st == KTLDEC_FRAME_ERROR) bFrameErrorFlag = true;
        return false;
    }
    if (!AssignSubStreams() ||
        !ManageActiveSubStreams(m_Config.nExtSSIndex, unsigned(std::max(m_Config.nAudioPresentIndex, 0)))) {
        EndSubFrames();
        return false;
    }
    // Without a decode the count comes from the frame's own length: its core header, else its
    // substream header's duration at the rate of the asset routed first.
    uint32_t samples = 0;
    if (m_Frame.coreWords.size() > 1) {
        samples = (((m_Frame.coreWords[1] >> 18) & 0x7Fu) + 1u) * 32u;
    } else if (const CKTLDecEngine* e = GetFirstActiveAsset();
               e != nullptr && e->m_pFrameAsset != nullptr && !m_Frame.subStreams.empty()) {
        const CKTLSubStrmHdr& hdr = m_Search.SubStreamHeader(m_Frame.subStreams[0].nIndex);
        samples = uint32_t(hdr.ExSSFrameDuration * double(e->m_pFrameAsset->nuMaxSampleRate) + 0.5);
    }
    return DeriveTotal512SubFrm(samples);
}

bool CKTLDecStream::IsEncFrameBufferPtrDecoded() const {
    return !((m_Config.nuDecInputMode & 1u) != 0 && SubFrameModeOn() && m_n512SubFrmCounter != 0);
}
