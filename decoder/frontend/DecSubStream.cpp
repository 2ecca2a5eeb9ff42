/*
 * Keeps the asset decoders of one substream and passes initialisation, decoding, flushing and mode
 * changes on to them. There is one first engine, made with the object, and a list of further
 * engines that grows on demand. An engine's bInactive flag decides whether it takes part in a
 * frame; the mix lookups number the active engines only, while the index lookup numbers all of
 * them. Stream modes and options come from the parent, which may be null.
 */
#include "decoder/frontend/internal/DecSubStream.h"

#include "decoder/frontend/DecStream.h"

namespace {

// Decode-mode bits of the lossy decoder that the mixer's core-only modes set around a decode.
constexpr unsigned kDecodeOnlyCore = 0x200000;
constexpr unsigned kDecodeOnlyCoreSubStream = 0x400000;

} // namespace

// The first engine exists from construction on, which is why the methods below use it without a
// null check.
CKTLDecSubStream::CKTLDecSubStream() : CKTLDecHdl(3, 3), m_pFirstEngine(std::make_unique<CKTLDecEngine>()) {}

CKTLDecSubStream::~CKTLDecSubStream() = default;

bool CKTLDecSubStream::GetDecStreamMode(unsigned bit) const {
    return m_pParent != nullptr && m_pParent->GetDecStreamMode(bit);
}

bool CKTLDecSubStream::GetDecSubStreamMode(unsigned bit) const {
    // The argument must equal one of these three constants; any other mask reads as off here and
    // is ignored by the setter.
    if (bit != KTLDEC_SSMODE_CORE && bit != KTLDEC_SSMODE_EXT_SUBSTREAM && bit != KTLDEC_SSMODE_DEFINED)
        return false;
    return (m_nSubStreamMode & bit) != 0;
}

void CKTLDecSubStream::SetDecSubStreamMode(unsigned bit, bool on) {
    if (bit != KTLDEC_SSMODE_CORE && bit != KTLDEC_SSMODE_EXT_SUBSTREAM && bit != KTLDEC_SSMODE_DEFINED)
        return;
    m_nSubStreamMode = on ? (m_nSubStreamMode | bit) : (m_nSubStreamMode & ~bit);
}

// A failure of the first engine ends the call before the further engines are reached.
bool CKTLDecSubStream::KTLDecodeInit(CKTLDecConfig* config) {
    if (!m_pFirstEngine->KTLDecodeInit(config)) return false;
    for (auto& e : m_FurtherEngines)
        e->KTLDecodeInit(config);
    return true;
}

// The parent's error flag is raised only while its options ask for stream verification.
void CKTLDecSubStream::MarkFailure() const {
    if (m_pParent != nullptr && m_pParent->Options().bStreamVerify) m_pParent->bFrameErrorFlag = true;
}

// Applies the mixer's core-only modes to the lossy decoder for this one decode. A core-only bit
// already set on the engine wins and is left alone. With both bits off and KTLDEC_SMODE_MIXER_CORE
// on, kDecodeOnlyCore is on during the decode and off again afterwards.
bool CKTLDecSubStream::DecodeEngine(CKTLDecEngine& e) const {
    const bool coreMode =
        GetDecStreamMode(KTLDEC_SMODE_MIXER_CORE) || GetDecStreamMode(KTLDEC_SMODE_MIXER_CORE_SUBSTREAM);
    CDecLossyEngine& lossy = *e.m_pLossyEngine;
    const bool onlyCore = lossy.GetDecodeMode(kDecodeOnlyCore);
    const bool onlyCoreSubStream = lossy.GetDecodeMode(kDecodeOnlyCoreSubStream);
    if (coreMode && !onlyCore && !onlyCoreSubStream) {
        if (GetDecStreamMode(KTLDEC_SMODE_MIXER_CORE)) {
            lossy.SetDecodeMode(kDecodeOnlyCore, true);
            lossy.SetDecodeMode(kDecodeOnlyCoreSubStream, false);
        } else {
            lossy.SetDecodeMode(kDecodeOnlyCoreSubStream, true);
        }
    }
    // The result is held back so that the saved bits are restored after a failed decode too.
    const bool ok = e.KTLDecodeFrame();
    if (coreMode) {
        lossy.SetDecodeMode(kDecodeOnlyCore, onlyCore);
        lossy.SetDecodeMode(kDecodeOnlyCoreSubStream, onlyCoreSubStream);
    }
    return ok;
}

// The result is the first engine's alone, and an inactive first engine counts as success. A
// failing further engine is reported through MarkFailure and does not stop the ones after it.
bool CKTLDecSubStream::KTLDecodeFrame() {
    bool first = true;
    if (!m_pFirstEngine->bInactive) first = DecodeEngine(*m_pFirstEngine);
    if (!first) MarkFailure();
    for (auto& e : m_FurtherEngines)
        if (!e->bInactive && !DecodeEngine(*e)) MarkFailure();
    return first;
}

void CKTLDecSubStream::Flush() {
    nNumAssetsTaken = 0;
    m_pFirstEngine->Flush();
    for (auto& e : m_FurtherEngines)
        e->Flush();
}

void CKTLDecSubStream::FlushForNoExtSubStream() {
    m_pFirstEngine->FlushForNoExtSubStream();
    for (auto& e : m_FurtherEngines)
        e->FlushForNoExtSubStream();
}

void CKTLDecSubStream::SetDebugMode(unsigned mode) {
    m_pFirstEngine->SetDebugMode(mode);
    for (auto& e : m_FurtherEngines)
        e->SetDebugMode(mode);
}

// Here n counts the further engines, without the first. The list never shrinks: with two engines
// present, n = 1 keeps both, while n = 3 destroys both and builds three new ones. Growth therefore
// loses the old engines' decoding state and invalidates pointers to them obtained earlier.
bool CKTLDecSubStream::ReallocNumAssetDecoders(int n) {
    if (n <= int(m_FurtherEngines.size())) return true;
    m_FurtherEngines.clear();
    CKTLDecConfig* options = m_pParent != nullptr ? &m_pParent->Options() : nullptr;
    for (int i = 0; i < n; ++i) {
        m_FurtherEngines.push_back(std::make_unique<CKTLDecEngine>());
        if (options != nullptr) m_FurtherEngines.back()->KTLDecodeInit(options);
        m_FurtherEngines.back()->SetDebugMode(m_pFirstEngine->GetDebugMode());
    }
    return true;
}

// Index 0 is the first engine and index i is m_FurtherEngines[i - 1]; a negative or too large
// index gives null.
CKTLDecEngine* CKTLDecSubStream::GetAssetDecoderByIndex(int i) const {
    if (i == 0) return m_pFirstEngine.get();
    if (i >= 1 && i <= int(m_FurtherEngines.size())) return m_FurtherEngines[size_t(i - 1)].get();
    return nullptr;
}

CKTLDecEngine* CKTLDecSubStream::GetAssetByAssetID(unsigned id) const {
    // In core mode id 0 means the first engine, with no header needed.
    if (id == 0 && GetDecSubStreamMode(KTLDEC_SSMODE_CORE)) return m_pFirstEngine.get();
    if (!GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM) || m_pHeader == nullptr) return nullptr;
    auto hasId = [id](const CKTLDecEngine& e) {
        return e.m_pFrameAsset != nullptr && e.m_pFrameAsset->nuAssetIndex == id;
    };
    if (hasId(*m_pFirstEngine)) return m_pFirstEngine.get();
    // Engines left from a frame with more assets are not searched: with nuNumAssets 2 and four
    // further engines, only m_FurtherEngines[0] is compared. The test for 0 keeps the unsigned
    // subtraction from wrapping.
    const size_t limit = m_pHeader->nuNumAssets > 0 ? m_pHeader->nuNumAssets - 1 : 0;
    for (size_t i = 0; i < m_FurtherEngines.size() && i < limit; ++i)
        if (hasId(*m_FurtherEngines[i])) return m_FurtherEngines[i].get();
    return nullptr;
}

int CKTLDecSubStream::GetActiveAssetMaskFromPresntIndex(unsigned presentation, int extSSID) const {
    return m_pHeader != nullptr ? int(m_pHeader->GetActiveAssetMask(presentation, extSSID)) : 0;
}

CKTLDecEngine* CKTLDecSubStream::GetFirstActiveAsset() const {
    return GetMixAsset(0);
}

unsigned CKTLDecSubStream::GetNumActiveAssets() const {
    unsigned n = m_pFirstEngine->bInactive ? 0u : 1u;
    for (const auto& e : m_FurtherEngines)
        n += e->bInactive ? 0u : 1u;
    return n;
}

// Appends without clearing, so one vector can collect the engines of several substreams.
void CKTLDecSubStream::GenActiveAssetVector(std::vector<CKTLDecEngine*>& out) const {
    if (!m_pFirstEngine->bInactive) out.push_back(m_pFirstEngine.get());
    for (const auto& e : m_FurtherEngines)
        if (!e->bInactive) out.push_back(e.get());
}

// The index counts within m_FurtherEngines, and -1 stands for the first engine, so 0 here is index
// 1 for GetAssetDecoderByIndex. With nothing active i is also -1, and only the result tells the
// two apart.
bool CKTLDecSubStream::GetFirstActiveAssetIndex(int& i) const {
    i = -1;
    if (!m_pFirstEngine->bInactive) return true;
    for (size_t k = 0; k < m_FurtherEngines.size(); ++k)
        if (!m_FurtherEngines[k]->bInactive) {
            i = int(k);
            return true;
        }
    return false;
}

bool CKTLDecSubStream::GetLastActiveAssetIndex(int& i) const {
    i = -1;
    // Testing before the decrement lets the unsigned counter reach index 0 and end cleanly on an
    // empty list.
    for (size_t k = m_FurtherEngines.size(); k-- > 0;)
        if (!m_FurtherEngines[k]->bInactive) {
            i = int(k);
            break;
        }
    return true;
}

// The active engines in GenActiveAssetVector's order, walked in place: these are asked several
// times a frame, and a vector built for each answer was a heap allocation each time.
CKTLDecEngine* CKTLDecSubStream::GetMixAsset(unsigned k) const {
    if (!m_pFirstEngine->bInactive) {
        if (k == 0) return m_pFirstEngine.get();
        // An active first engine takes slot 0: k = 2 becomes 1 and picks the second active further
        // engine.
        --k;
    }
    for (const auto& e : m_FurtherEngines) {
        if (e->bInactive) continue;
        if (k == 0) return e.get();
        --k;
    }
    return nullptr;
}

// The inverse of GetMixAsset. An inactive or unknown engine gives false, with k left at the number
// of active engines.
bool CKTLDecSubStream::GetMixAssetIndex(const CKTLDecEngine* e, unsigned& k) const {
    k = 0;
    if (!m_pFirstEngine->bInactive) {
        if (m_pFirstEngine.get() == e) return true;
        ++k;
    }
    for (const auto& f : m_FurtherEngines) {
        if (f->bInactive) continue;
        if (f.get() == e) return true;
        ++k;
    }
    return false;
}

bool CKTLDecSubStream::DumpBCastRev2Aux() const {
    return !m_pFirstEngine->bInactive && m_pFirstEngine->DumpBCastRev2Aux();
}

// Detaches every engine from its frame data, so KTLDecodeFrame skips it and GetAssetByAssetID no
// longer matches its asset. The engines are not flushed, so their decoding state survives.
void CKTLDecSubStream::DeactivateAllAssets() {
    nNumAssetsTaken = 0;
    auto off = [](CKTLDecEngine& e) {
        e.bInactive = true;
        e.bBcCore = false;
        e.bHoldsCoreFrame = false;
        e.m_pFrameAsset = nullptr;
        e.m_pFrameAssetBytes = nullptr;
        e.m_nFrameAssetBytes = 0;
    };
    off(*m_pFirstEngine);
    for (auto& e : m_FurtherEngines)
        off(*e);
}

// Inactive engines are included, so one activated later already has the mode.
void CKTLDecSubStream::SetDecodeModeAll(unsigned bit, bool on) {
    m_pFirstEngine->m_pLossyEngine->SetDecodeMode(bit, on);
    for (auto& e : m_FurtherEngines)
        e->m_pLossyEngine->SetDecodeMode(bit, on);
}

void CKTLDecSubStream::ResetDownMixConfig(const CKTLDecConfig* config) {
    m_pFirstEngine->ResetDownMixConfig(config);
    for (auto& e : m_FurtherEngines)
        e->ResetDownMixConfig(config);
}

void CKTLDecSubStream::ResetSpkrOutConfig(const CKTLDecConfig* config) {
    m_pFirstEngine->ResetSpkrOutConfig(config);
    for (auto& e : m_FurtherEngines)
        e->ResetSpkrOutConfig(config);
}
