#include "decoder/engine/DecEngine.h"

#include <cstdio>

#include "decoder/frontend/DecConfig.h"

CKTLDecEngine::CKTLDecEngine() : CKTLDecHdl(3, 2), m_pLossyEngine(std::make_unique<CDecLossyEngine>()) {}

CKTLDecEngine::~CKTLDecEngine() = default;

bool CKTLDecEngine::KTLDecodeInit(CKTLDecConfig* config) {
    bStreamVerify = config != nullptr && config->bStreamVerify;
    if (bStreamVerify) m_pLossyEngine->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    return m_pLossyEngine->KTLDecodeInit(config);
}

void CKTLDecEngine::Flush() { m_nFrameCounter = 0; }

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
    // The lossless frame is complete and in place; its decoder comes with CDecLossLessEngine.
    printf("Lossless decoder engine (CDecLossLessEngine) is not built: XLL asset of frame #%u not decoded.\n",
           m_nFrameCounter);
    if (bStreamVerify) printf("Error found in XLL for frame #%u\n", m_nFrameCounter);
    return false;
}
