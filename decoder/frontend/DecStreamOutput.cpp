// CKTLDecStream's PCM output services and fade-in state: the first active asset's decoded
// channels handed to the output object, and the fade started after a seek or a
// resynchronisation and advanced once a frame.
#include "decoder/frontend/DecStream.h"

namespace {

constexpr unsigned kSpecialNoFadeState = 512;   // frames supplied by the caller: no fade state
constexpr unsigned kSpecialFadeOnResync = 2048; // fade in after a resynchronisation
constexpr unsigned kDecodeModeMonoOutput = 64;

} // namespace

// Stereo is refused before the decode mode is touched, so a refusal leaves the engines'
// mono-output bit as it was. Once accepted, that bit is set to the opposite of the stereo request
// ahead of the output object's own open. Mono requests skip the stereo check.
bool CKTLDecStream::OpenOutputFiles(const char* path, bool stereo, bool baseRate, unsigned code, int index) {
    CKTLDecEngine* asset = GetFirstActiveAsset();
    if (asset == nullptr || (stereo && !AllowStereoOuput(true, code))) return false;
    SetDecodeMode(kDecodeModeMonoOutput, !stereo);
    return m_Output.OpenOutputFiles(asset, path, stereo, baseRate, code, index);
}

bool CKTLDecStream::OpenOutputFilesBySpkrOutActMask(const char* path, bool stereo, bool baseRate,
                                                    unsigned code, unsigned spkrOutMask, int index) {
    CKTLDecEngine* asset = GetFirstActiveAsset();
    if (asset == nullptr || (stereo && !AllowStereoOuput(true, code))) return false;
    SetDecodeMode(kDecodeModeMonoOutput, !stereo);
    return m_Output.OpenOutputFilesBySpkrOutActMask(asset, path, stereo, baseRate, code, spkrOutMask, index);
}

bool CKTLDecStream::GetDecodedAudioBuffer(CBufferAudioCh** p) const {
    const CKTLDecEngine* asset = GetFirstActiveAsset();
    return asset != nullptr && asset->m_pLossyEngine->GetAudioBuffer(p);
}

bool CKTLDecStream::CreateDecodedMonoPCMAudioBuffer(CKTLPCMAudioBuffer** buffers, bool baseRate, bool limit,
                                                    unsigned code) {
    CKTLDecEngine* asset = GetFirstActiveAsset();
    return asset != nullptr &&
           m_Output.CreateDecodedMonoPCMAudioBuffer(asset, buffers, baseRate, limit, code);
}

bool CKTLDecStream::CreateDecodedStereoPCMAudioBuffer(CKTLPCMAudioBuffer** buffers, bool baseRate, bool limit,
                                                      unsigned code) {
    CKTLDecEngine* asset = GetFirstActiveAsset();
    return asset != nullptr &&
           m_Output.CreateDecodedStereoPCMAudioBufferByChMask(asset, buffers, baseRate, limit, code);
}

bool CKTLDecStream::CreateDecodedMonoPCMAudioBufferByAMODE(CKTLPCMAudioBuffer** buffers, bool baseRate,
                                                           bool limit, unsigned code) {
    CKTLDecEngine* asset = GetFirstActiveAsset();
    return asset != nullptr &&
           m_Output.CreateDecodedMonoPCMAudioBufferByAMODE(asset, buffers, baseRate, limit, code);
}

// Gives -1 when no asset is active. The caller's filled mask, which may be null, is still written
// in that case and reads 0.
int CKTLDecStream::CreateDecodedStereoPCMAudioBuffer(CKTLPCMAudioBuffer* front, CKTLPCMAudioBuffer* cntLFE,
                                                     CKTLPCMAudioBuffer* srrd, CKTLPCMAudioBuffer* es,
                                                     bool baseRate, unsigned* filled, bool limit, unsigned) {
    unsigned set = 0;
    CKTLDecEngine* asset = GetFirstActiveAsset();
    const int n = asset != nullptr ? m_Output.CreateDecodedStereoPCMAudioBuffer(asset, front, cntLFE, srrd,
                                                                                es, baseRate, set, limit)
                                   : -1;
    if (filled != nullptr) *filled = set;
    return n;
}

// Marks the coming frame as a fade start. The mark is set before the asset lookup, so it stands
// even when no asset is active; the result then only tells whether input comes from memory.
bool CKTLDecStream::EnableFadeInStart(bool onResync) {
    const bool fadeOnResync = m_Config.GetSpecialDecodeMode(kSpecialFadeOnResync);
    // Under this mode a resynchronisation does not start the fade through this call; for file
    // input UpdateFadeInState starts it with onResync false, from m_bReSyncOrNav.
    if (onResync && fadeOnResync) return false;
    m_bFadeInStart = true;
    const CKTLDecEngine* asset = GetFirstActiveAsset();
    if (asset == nullptr) return m_Input.ReadingFromMemory();
    m_Output.SetupFadeInFrames(asset->m_pLossyEngine.get());
    if (!fadeOnResync) m_bReSyncOrNav = true;
    return true;
}

// Run once a frame. m_bFadeInStart holds the fade back for one frame: after EnableFadeInStart the
// next call here only clears the mark, and the call after that is the first to reach
// AdvanceFadeIn.
bool CKTLDecStream::UpdateFadeInState() {
    if (m_Config.GetSpecialDecodeMode(kSpecialNoFadeState)) return true;
    if (m_Input.ReadingFromMemory()) {
        if (m_bPendingReSync) {
            // For memory input the pending mark is used up here; for file input
            // UpdateReSyncOrNavFlag does it.
            m_bPendingReSync = false;
            EnableFadeInStart(true);
        } else if (!m_bFadeInStart) {
            m_Output.AdvanceFadeIn();
        }
        // EnableFadeInStart may just have raised this flag; memory input does not carry it into
        // the next frame.
        m_bReSyncOrNav = false;
    } else if (m_Config.GetSpecialDecodeMode(kSpecialFadeOnResync) && m_bReSyncOrNav) {
        EnableFadeInStart(false);
    } else if (!m_bFadeInStart) {
        m_Output.AdvanceFadeIn();
    }
    m_bFadeInStart = false;
    return true;
}

bool CKTLDecStream::GetReSyncOrNavFlag() const {
    return !m_Input.ReadingFromMemory() && m_bReSyncOrNav;
}

// Shifts the mark along by one step: after a Flush the first call makes the flag true, and a
// second call without another Flush makes it false again.
void CKTLDecStream::UpdateReSyncOrNavFlag() {
    m_bReSyncOrNav = m_bPendingReSync;
    m_bPendingReSync = false;
}

// Drops the engines' state first, then the frame, concealment and start-up state kept here. The
// fade is not started at once: m_bPendingReSync is left for the next fade or flag update to act
// on.
void CKTLDecStream::Flush() {
    CKTLDecStreamEngine::Flush();
    EndSubFrames();
    RestartStartUpResync();
    m_nLostFramesToConceal = 0;
    m_bFrameHeld = false;
    m_nLostAtStart = 0;
    m_bOutputHeld = false;
    m_DamagedAtStart.clear();
    m_bPendingReSync = true;
}
