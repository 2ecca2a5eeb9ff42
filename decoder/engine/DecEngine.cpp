#include "decoder/engine/DecEngine.h"

#include <cstdio>

#include "decoder/frontend/DecConfig.h"

CKTLDecEngine::CKTLDecEngine()
    : CKTLDecHdl(3, 2),
      m_pLossyEngine(std::make_unique<CDecLossyEngine>()),
      m_pLossLessEngine(std::make_unique<CDecLossLessEngine>()),
      m_pXLLCirBuffer(std::make_unique<CKTLDecCirBuffer>(0, 0)) {
    m_pLossLessEngine->m_pAssetHdr = &m_AssetHdr;
    m_pLossLessEngine->Init(false);
}

CKTLDecEngine::~CKTLDecEngine() = default;

bool CKTLDecEngine::KTLDecodeInit(CKTLDecConfig* config) {
    bStreamVerify = config != nullptr && config->bStreamVerify;
    if (bStreamVerify) m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    return m_pLossyEngine->KTLDecodeInit(config);
}

void CKTLDecEngine::Flush() {
    m_nFrameCounter = 0;
    m_pXLLCirBuffer->flush();
    m_pLossLessEngine->Reset(true);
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

bool CKTLDecEngine::DecodeAsset(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size) {
    ++m_nFrameCounter;
    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.SetDecodeMode(KTLDEC_DMODE_LBR | KTLDEC_DMODE_IN_EXT_SUBSTREAM | KTLDEC_DMODE_NO_CORE, false);
    switch (asset.nuCodingMode) {
    case KTL_CODING_MODE_LOSSLESS:
        lossy.SetDecodeMode(KTLDEC_DMODE_LOSSLESS | KTLDEC_DMODE_NO_CORE, true);
        return RouteLossless(asset, bytes, size);
    case KTL_CODING_MODE_LBR:
        lossy.SetDecodeMode(KTLDEC_DMODE_LBR | KTLDEC_DMODE_IN_EXT_SUBSTREAM, true);
        printf("LBR decoder engine (CDecXLBREngine) is not built: LBR asset of frame #%u not decoded.\n",
               m_nFrameCounter);
        return false;
    case KTL_CODING_MODE_COMPONENTS: {
        KTLDecComponent xll;
        if (LocateComponent(asset, KTL_EXSUBSTREAM_XLL, size, xll)) lossy.SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
        return lossy.KTLDecodeFrame();
    }
    default:
        printf("Asset coding mode %u is not decoded.\n", unsigned(asset.nuCodingMode));
        return false;
    }
}

bool CKTLDecEngine::RouteLossless(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size) {
    KTLDecComponent xll;
    if (!LocateComponent(asset, KTL_EXSUBSTREAM_XLL, size, xll)) {
        printf("Lossless asset of frame #%u has no lossless component within its %u bytes.\n", m_nFrameCounter, size);
        return false;
    }
    if (asset.bExSSLLSyncPresent) {
        const uint32_t at = asset.nuExSSXLLSyncOffset & ~3u;
        uint32_t word = 0;
        if (uint64_t(at) + 4 <= xll.size) {
            const unsigned char* w = bytes + xll.offset + at;
            word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
        }
        if (word != KTL_XLL_SYNC) {
            printf("CKTLDecLLInput::CheckDecBufferSyncWords sync word of ext sub-stream component = %x\n", word);
            printf("CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream component = %x\n",
                   KTL_XLL_SYNC);
            if (bStreamVerify) printf("Error found in XLL for frame #%u\n", m_nFrameCounter);
            return false;
        }
    }
    m_AssetHdr = asset;
    // The XLL component buffer: the component's bytes as big-endian 32-bit words.
    const unsigned char* src = bytes + xll.offset;
    m_XLLWords.assign((xll.size + 3) / 4, 0);
    for (uint32_t i = 0; i < xll.size; ++i)
        m_XLLWords[i / 4] = int(uint32_t(m_XLLWords[i / 4]) | uint32_t(src[i]) << (24 - 8 * (i % 4)));
    m_pLossLessEngine->SetNumFrmLossLessBytes(int(xll.size));

    CDecLossyEngine& lossy = *m_pLossyEngine;
    lossy.MuteDecodeBuffer();
    const bool placed = UpdateXLLDecBuffer();
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA)) {
        lossy.SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, false);
        // Lossless data merely not there yet (initial decoder delay): the muted frame is the output.
        if (placed && !lossy.GetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST)) return true;
        lossy.SetDecodeMode(KTLDEC_DMODE_XLL_DATA_LOST, false);
        // Lossless data lost or damaged: outside verification the muted frame stands in.
        if (bStreamVerify) printf("Error found in XLL for frame #%u\n", m_nFrameCounter);
        return !bStreamVerify;
    }
    if (!m_pLossLessEngine->DecodeFrame() || !m_pLossLessEngine->AssembleMsbLsbParts(0u, 9) ||
        !PostProcessNoCoreDecode()) {
        lossy.MuteDecodeBuffer();
        m_pXLLCirBuffer->flush();
        m_pLossLessEngine->Reset(false);
        if (bStreamVerify) printf("Error found in XLL for frame #%u\n", m_nFrameCounter);
        return false;
    }
    return true;
}

bool CKTLDecEngine::PostProcessNoCoreDecode() {
    CDecLossLessEngine& ll = *m_pLossLessEngine;
    if (ll.m_nNumFreqBands > 1) {
        printf("Two-band reconstruction of lossless frames above 96 kHz is not built: frame #%u not decoded.\n",
               m_nFrameCounter);
        return false;
    }
    const unsigned channels = ll.GetTotalNumChannels(false, -1);
    if (channels == 0 || channels > unsigned(CDecLossyEngine::kNumDecBuffers)) {
        printf("Lossless frame #%u decodes %u channels; 1 to %d can be output.\n", m_nFrameCounter, channels,
               CDecLossyEngine::kNumDecBuffers);
        return false;
    }
    for (unsigned ch = 0; ch < channels; ++ch) {
        const unsigned n = ll.GetNumSamples(int(ch), false);
        const unsigned storage = ll.GetOrigBitsPerSample(int(ch));
        const unsigned pcm = ll.GetBitsPerSample(int(ch));
        CBufferAudioCh& out = m_pLossyEngine->m_DecBuffer[ch];
        if (n > CDecLossLessEngine::kStoreSamples || pcm > storage || !out.ReallocBuffer(n)) return false;
        // Samples coded at a lower resolution than their storage width are shifted back up.
        const unsigned shift = storage - pcm;
        const int* in = ll.m_pnMsbCh[0][ch];
        for (unsigned i = 0; i < n; ++i) out.pnSamples[i] = int32_t(uint32_t(in[i]) << shift);
        out.nNumSamples = n;
        out.nBitWidth = int32_t(storage);
        out.nSampleRate = int32_t(ll.GetSampleRate(int(ch)));
        unsigned mask = 0;
        if (ll.GetChMaskForLLCh(int(ch), mask)) {
            out.SetChMaskEnabled();
            out.nChMask = mask;
        }
    }
    ++m_pLossyEngine->m_nFrameCounter;
    return true;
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
        printf("Error pulling current XLL frame#%u from buffer.\n", m_nFrameCounter);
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
        printf("Error: Buffer overflow\n");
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
            printf("\n****** End of input bit stream ******\n");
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
