#include "decoder/frontend/DecStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "core/CoreCodeTables.h"
#include "decoder/engine/DecReport.h"
#include "streamformat/KTLHDChunks.h"

namespace {

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

std::set<const void*>& Registry() {
    static std::set<const void*> live;
    return live;
}

constexpr unsigned kDecodeModeMonoOutput = 64;    // mono output files asked for
constexpr unsigned kDecodeModeFromOptions = 1024; // the options' decode-mode flag

int64_t FileSize(const std::string& path) {
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return -1;
    return int64_t(info.st_size);
}

} // namespace

CKTLDecStreamEngine::CKTLDecStreamEngine()
    : CKTLDecHdl(3, 4), m_pCoreSubStream(std::make_unique<CKTLDecSubStream>()) {
    m_pCoreSubStream->SetParent(this);
    for (auto& d : m_pExtSubStreams) {
        d = std::make_unique<CKTLDecSubStream>();
        d->SetParent(this);
    }
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(static_cast<const CKTLDecHdl*>(this));
}

CKTLDecStreamEngine::~CKTLDecStreamEngine() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(static_cast<const CKTLDecHdl*>(this));
}

bool CKTLDecStreamEngine::IsLiveStream(const void* p) {
    if (p == nullptr) return false;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry().count(p) != 0;
}

CKTLDecStream::CKTLDecStream() {
    m_Input.m_pDecStream = this;
}
CKTLDecStream::~CKTLDecStream() = default;

bool CKTLDecStream::KTLDecodeInit(CKTLDecConfig* config, const char* path) {
    if (config != nullptr) m_Config = *config;
    ForgetStream();
    if (m_Config.bStreamVerify) {
        m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512, false);
        m_Config.SetSpecialDecodeMode(KTLDEC_SPECIAL_MIX_ASSET_512, false);
    }
    EndSubFrames();
    m_nMixerSamplesLeft = 0;
    RestartStartUpResync();
    if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512))
        m_nDecStreamMode |= KTLDEC_SMODE_SUBFRAME_512;
    if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_MIX_ASSET_512))
        m_nDecStreamMode |= KTLDEC_SMODE_MIX_ASSET_512;
    if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_96K_FROM_192))
        m_nDecStreamMode |= KTLDEC_SMODE_96K_FROM_192;
    if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE))
        m_nDecStreamMode |= KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_ROUTE_BY_CORE;
    else if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM))
        m_nDecStreamMode |= KTLDEC_SMODE_CORE_SUBSTREAM_ONLY | KTLDEC_SMODE_ROUTE_BY_CORE;
    else if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_ANY_CORE))
        m_nDecStreamMode |= KTLDEC_SMODE_ANY_CORE_ONLY;
    else if (m_Config.GetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_ANY_CORE_SUBSTREAM))
        m_nDecStreamMode |= KTLDEC_SMODE_ANY_CORE_SUBSTREAM_ONLY;
    if (!m_Config.bMultipleAssetDecode) m_nDecStreamMode |= KTLDEC_SMODE_ROUTE_BY_CORE;
    if (!InitSubStreamDecoders()) return false;
    // The options' mono-output choice and decode-mode flag become the main asset's decode modes,
    // where the output services and the front end read them.
    SetDecodeMode(kDecodeModeMonoOutput, m_Config.bMonoOutput);
    SetDecodeMode(kDecodeModeFromOptions, m_Config.bDecodeMode1024);
    StoreOrigInitDownMixSetting(&m_Config);
    // The PCM files are written no wider than an asked-for 16-bit output; the default 24 leaves
    // every channel at its own width (a wider lossless channel's files keep their width).
    m_Output.SetOutBitDepth(m_Config.nOutBitDepth == 16 ? 16 : 0);
    // A new stream starts unfaded, with no resynchronisation pending.
    m_bReSyncOrNav = m_bPendingReSync = m_bFadeInStart = false;
    // Debug outputs: residual only (8), lossy part only (16), lossless (32).
    if (m_Config.nuSpecialDecodeMode & 8u)
        SetDebugMode(3);
    else if (m_Config.nuSpecialDecodeMode & 16u)
        SetDebugMode(2);
    else if (m_Config.nuSpecialDecodeMode & 32u)
        SetDebugMode(1);
    const unsigned presentation =
        m_Config.nAudioPresentIndex < 0 ? 0u : unsigned(m_Config.nAudioPresentIndex);
    if ((path == nullptr || *path == '\0') && (m_Config.nuDecInputMode & 1u) != 0) return true;
    if (!m_Input.Open(path, presentation)) return false;
    // A compact stream file (".cpt", no container, no raw wrapping) that holds no whole frame
    // (empty, or only a header or a piece of one) would decode nothing and look like a clean
    // end: it is refused here.
    const uint32_t wrapped = KTLDEC_SMODE_CONTAINER | KTLDEC_SMODE_RAW_FILE | KTLDEC_SMODE_COMPACT_LL;
    if ((m_Input.m_nStreamMode & wrapped) == 0 && !InputHoldsAFrame()) {
        decreport::Say("Bit stream %s holds no complete frame.\n", m_Input.m_strFileName.c_str());
        return false;
    }
    m_nDecStreamMode |= m_Input.m_nStreamMode;
    LossyEngine().SetDecodeMode(m_Input.m_nLossyDecodeMode, true);
    LossyEngine().m_nTotalSourceSamples = m_Input.m_nOrigSamples;
    LossyEngine().m_nCodecDelay = m_Input.m_nCodecDelay;
    return true;
}

// In stream-verify mode, and whenever the core decoder is told to stop at the first frame that
// fails its checks, a frame that cannot be read where the last one ended is an error and the
// component sync words are checked as strictly as in stream-verify mode.
bool CKTLDecStream::StopsAtFaultyFrame() const {
    return m_Config.bStreamVerify || LossyEngine().GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP);
}

bool CKTLDecStream::InputHoldsAFrame() const {
    CKTLDecLLInput probe;
    probe.m_bAcceptCompactLL = m_Input.m_bAcceptCompactLL;
    if (!probe.Open(m_Input.m_strFileName.c_str(), 0)) return false;
    CKTLDecSyncSearch search(probe);
    search.SetQuiet(true);
    CKTLDecFrame frame;
    return search.NextFrame(frame, false) == KTLDEC_FRAME_OK;
}

void CKTLDecStream::ForgetStream() {
    m_Search.Reset();
    m_Frame.Clear();
    m_nLostFramesToConceal = 0;
    m_bFrameHeld = false;
    m_nLostAtStart = 0;
    m_bOutputHeld = false;
    m_DamagedAtStart.clear();
    m_nStreamCoreRate = 0;
    for (const CKTLDecSubStreamFrame*& p : m_pSubFrame)
        p = nullptr;
    m_bHaveAsset = false;
    m_Asset = CKTLAssetHeader();
    m_nSamplesPerFrame = 0;
    m_nFirstCoreRate = 0;
    m_nFirstCoreBytes = 0;
    m_nFirstExtBytes = 0;
    m_nFramesDecoded = 0;
    m_bSeekLanded = false;
    for (auto& row : m_SyncState)
        for (KTLDecComponentSyncState& state : row)
            state = KTLDecComponentSyncState();
    bExtSubStreamLost = false;
}

void CKTLDecStream::OnExtSubStreamLost() {
    // Decoded as core only: the engines' lossless and down-mix histories end here, and a stream
    // whose reference frames were lossless marks the frame as having no lossless data.
    if (LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS | KTLDEC_DMODE_NO_XLL_DATA))
        LossyEngine().SetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA, true);
    FlushForNoExtSubStream();
    bExtSubStreamLost = true;
}

KTLDecFrameStatus CKTLDecStream::ReadNextFrame() {
    m_Search.KeepRawFrames(LossyEngine().GetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME));
    const KTLDecFrameStatus st = m_Search.NextFrame(m_Frame, StopsAtFaultyFrame());
    if (st != KTLDEC_FRAME_OK) return st;
    if (m_Frame.bHDMI) ApplyHDMIRequest();
    if (m_Frame.bSubStreamLost)
        OnExtSubStreamLost();
    else if (!m_Frame.subStreams.empty())
        bExtSubStreamLost = false;
    LossyEngine().m_nWordLayout = unsigned(m_Frame.nLayout);
    LossyEngine().m_nCoreWords = unsigned(m_Frame.coreWords.size());
    LossyEngine().SetCoreFrameWords(m_Frame.coreWords.data(), m_Frame.coreWords.size());
    LossyEngine().m_nCoreFrameBytes = m_Frame.nCoreBytes;
    RecordFacts();
    return st;
}

bool CKTLDecStream::KTLFillSingleFrame(bool) {
    const KTLDecFrameStatus st = ReadNextFrame();
    if (st == KTLDEC_FRAME_ERROR) bFrameErrorFlag = true;
    return st == KTLDEC_FRAME_OK;
}

bool CKTLDecStream::KTLDecodeFrame() {
    if (!m_Config.bStreamVerify) bFrameErrorFlag = false;
    // The next sub-frame of the frame decoded last: nothing is read.
    if (SubFrameModeOn() && m_n512SubFrmCounter != 0) {
        if (m_bLBRSubFrames) return DecodeNextLBRSubFrame();
        const int k = m_n512SubFrmCounter;
        Advance512SubFrmCounter();
        return DeliverSubFrame(k);
    }
    // The next mixed piece of the frame decoded last: nothing is read or decoded.
    if (MixPieceModeOn() && m_nMixerSamplesLeft > 0) return MixNextPiece();
    // A frame read after lost frames: their silence first, then the frame itself, not read again.
    if (m_bFrameHeld && m_Input.Tell() != m_nHeldInputPos) {
        m_bFrameHeld = false;
        m_nLostFramesToConceal = 0;
    }
    if (m_nLostFramesToConceal > 0) return ConcealLostFrame();
    if (m_bOutputHeld) return ReleaseHeldOutput();
    const bool held = m_bFrameHeld;
    m_bFrameHeld = false;
    const KTLDecFrameStatus st = held ? KTLDEC_FRAME_OK : ReadNextFrame();
    if (st == KTLDEC_FRAME_END) return false;
    // The search passed over bytes where frames of the stream's constant size stood: the timeline
    // keeps them, as silence, before the frame it found (a frame out of sync at the start, or a
    // decode by sub-frames or mixed pieces, keeps the frames it finds as they come).
    const unsigned lost = st == KTLDEC_FRAME_OK && !held ? m_Search.TakeLostFrames() : 0u;
    const bool keepsPlaces = !SubFrameModeOn() && !MixPieceModeOn() && !StopsAtFaultyFrame();
    // Before the stream's first frame: concealed once that frame has decoded (below).
    if (lost > 0 && m_bStartUpResync && m_nFramesDecoded == 0 && keepsPlaces) m_nLostAtStart += lost;
    if (lost > 0 && !m_bStartUpResync && keepsPlaces) {
        m_nLostFramesToConceal = lost;
        m_bFrameHeld = true;
        m_nHeldInputPos = m_Input.Tell();
        return ConcealLostFrame();
    }
    // A mixer's request for its modes puts the primary down-mix into mixer mode.
    if (st == KTLDEC_FRAME_OK && GetDecStreamMode(KTLDEC_SMODE_HDMI_METADATA) &&
        GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST)) {
        if (GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST_CORE_SUBSTREAM))
            SetDecStreamMode(KTLDEC_SMODE_MIXER_CORE_SUBSTREAM, true);
        else if (GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST_CORE))
            SetDecStreamMode(KTLDEC_SMODE_MIXER_CORE, true);
        SetPrmDmixForMixerMode();
    }
    bool ok =
        st == KTLDEC_FRAME_OK && AssignSubStreams() &&
        ManageActiveSubStreams(m_Config.nExtSSIndex, unsigned(std::max(m_Config.nAudioPresentIndex, 0)));
    // A frame in which no asset at all is decoded does not count as decoded.
    if (ok && GetFirstActiveAsset() == nullptr) {
        decreport::Say("No asset of audio presentation %d is present in frame #%u.\n",
                       m_Config.nAudioPresentIndex, m_nFramesDecoded + 1);
        ok = false;
    }
    if (ok && SubFrameModeOn()) ok = CheckSubFrameAssets();
    if (ok) ok = DecodeSubStreamDecoders();
    if (!ok && LosslessLayoutPending()) return PassOverFrameWithoutLayout(keepsPlaces);
    if (ok && SubFrameModeOn()) ok = StartSubFrames();
    if (!ok) {
        EndSubFrames();
        bFrameErrorFlag = true;
        return false;
    }
    if (InSyncErrForMainAsset()) {
        if (m_bStartUpResync) {
            // Leading frames in memory are the caller's to resynchronise: the frames after them
            // may not have been handed over yet.
            if ((m_Config.nuDecInputMode & 1u) != 0) {
                bFrameErrorFlag = true;
                return false;
            }
            return SkipStartUpFrame();
        }
        // Sync lost after the stream started, from a file as from memory: the frame is output
        // as its engine left it, in its place, and decoding goes on.
    } else {
        m_bStartUpResync = false;
    }
    if (m_nLostAtStart > 0) {
        // Silence of this frame's length and layout first, for each frame lost before it.
        m_nLostFramesToConceal = m_nLostAtStart;
        m_nLostAtStart = 0;
        HoldOutput();
        return ConcealLostFrame();
    }
    ++m_nFramesDecoded;
    ApplySeekLanding();
    // A damaged frame that an engine concealed keeps its place in the output and is reported.
    if (AnyEngineConcealed()) bFrameErrorFlag = true;
    // So does a core frame that could not be used, or whose header names another sample rate
    // than the stream's (a damaged header the core cannot tell): its output is silence in its
    // place. Verifying, it fails the stream.
    const unsigned rate = MainCoreRate();
    const bool otherRate = rate != 0 && m_nStreamCoreRate != 0 && rate != m_nStreamCoreRate;
    if (CoreFrameUnusable() || otherRate) {
        bFrameErrorFlag = true;
        ReportUnusableCoreFrame(rate);
        for (CBufferAudioCh* b : OutputBuffers())
            if (b->pnSamples != nullptr) std::fill(b->pnSamples, b->pnSamples + b->nNumSamples, 0);
        if (StopsAtFaultyFrame()) return false;
    } else {
        if (m_nStreamCoreRate == 0) m_nStreamCoreRate = rate;
        // A core frame decoded with errors (soft errors concealed, an extension left out) is
        // output in its place, and flagged.
        if (CoreFrameHasErrors()) {
            bFrameErrorFlag = true;
            decreport::Say("Frame #%u: its core frame or an extension of it is damaged; the frame is decoded "
                           "without the damaged parts.\n",
                           m_nFramesDecoded);
        }
    }
    // A frame whose extension substream is missing or damaged is its core's decode alone.
    if (m_Frame.bSubStreamLost) {
        bFrameErrorFlag = true;
        decreport::Say(
            "Frame #%u: its extension substream is missing or damaged; its core alone is output.\n",
            m_nFramesDecoded);
    }
    UpdateFadeInState();
    return true;
}

bool CKTLDecStream::ConcealLostFrame() {
    --m_nLostFramesToConceal;
    // Every active engine's output of the last frame, its layout and length kept, made silent.
    unsigned samples = 0;
    for (CBufferAudioCh* b : OutputBuffers()) {
        if (b->pnSamples != nullptr) std::fill(b->pnSamples, b->pnSamples + b->nNumSamples, 0);
        samples = std::max(samples, b->nNumSamples);
    }
    ++m_nFramesDecoded;
    bFrameErrorFlag = true;
    if (m_DamagedAtStart.erase(m_nFramesDecoded) == 0)
        decreport::Say(
            "Frame #%u is lost: the sync search passed over it; %u samples of silence stand in for it.\n",
            m_nFramesDecoded, samples);
    return true;
}

bool CKTLDecStream::LosslessLayoutPending() const {
    for (const CKTLDecEngine* e : ActiveEngines())
        if (e->bLosslessLayoutPending) return true;
    return false;
}

bool CKTLDecStream::PassOverFrameWithoutLayout(bool keepsPlaces) {
    const unsigned frame = m_nFramesDecoded + m_nLostAtStart + 1;
    bFrameErrorFlag = true;
    if (m_nFramesDecoded != 0 || !keepsPlaces) {
        EndSubFrames();
        decreport::Say(
            "Frame #%u: its lossless data does not decode, and no frame before it gives the layout "
            "of silence to stand for it.\n",
            frame);
        return false;
    }
    // Kept in its place like a frame lost before the first one found: silence of the next good
    // frame's length and layout stands for it, output before that frame.
    decreport::Say(
        "Frame #%u: its lossless data does not decode; silence of the next good frame's length and "
        "layout stands in for it.\n",
        frame);
    m_DamagedAtStart.insert(frame);
    ++m_nLostAtStart;
    return KTLDecodeFrame();
}

std::vector<CBufferAudioCh*> CKTLDecStream::OutputBuffers() {
    std::vector<CBufferAudioCh*> out;
    for (CKTLDecEngine* e : ActiveEngines()) {
        CDecLossyEngine& lossy = *e->m_pLossyEngine;
        for (CBufferAudioCh& b : lossy.m_DecBuffer)
            out.push_back(&b);
        out.push_back(&lossy.m_LBRLFEBuffer);
    }
    return out;
}

void CKTLDecStream::HoldOutput() {
    m_HeldOutput.clear();
    for (const CBufferAudioCh* b : OutputBuffers())
        m_HeldOutput.emplace_back(b->pnSamples,
                                  b->pnSamples + (b->pnSamples != nullptr ? b->nNumSamples : 0));
    m_bOutputHeld = true;
}

bool CKTLDecStream::ReleaseHeldOutput() {
    m_bOutputHeld = false;
    const std::vector<CBufferAudioCh*> buffers = OutputBuffers();
    for (size_t k = 0; k < buffers.size() && k < m_HeldOutput.size(); ++k) {
        CBufferAudioCh& b = *buffers[k];
        const size_t n = std::min<size_t>(m_HeldOutput[k].size(), b.pnSamples != nullptr ? b.nNumSamples : 0);
        std::copy(m_HeldOutput[k].begin(), m_HeldOutput[k].begin() + long(n), b.pnSamples);
    }
    m_HeldOutput.clear();
    ++m_nFramesDecoded;
    bFrameErrorFlag = AnyEngineConcealed() || CoreFrameUnusable();
    UpdateFadeInState();
    return true;
}

bool CKTLDecStream::InSyncErrForMainAsset() const {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return false;
    const CDecLossyEngine& lossy = *e->m_pLossyEngine;
    // Only a core frame can lose sync in its decode; an asset without one is in sync with the
    // input that found its frame.
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) || lossy.GetDecodeMode(KTLDEC_DMODE_LBR)) return false;
    const CFrame* core = lossy.CoreFrame();
    return core != nullptr && !core->GetInSyncState();
}

bool CKTLDecStream::SkipStartUpFrame() {
    EndSubFrames();
    m_nMixerSamplesLeft = 0;
    // Verification stops at the first frame out of sync; otherwise at most 99 are skipped.
    if (m_Config.bStreamVerify || LossyEngine().GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP)) {
        bFrameErrorFlag = true;
        return false;
    }
    if (--m_nResyncRetriesLeft <= 0) {
        decreport::Say("No frame of the main asset is in sync within the first %d frames.\n",
                       kStartUpResyncRetries);
        bFrameErrorFlag = true;
        return false;
    }
    ++m_nStartUpSkipped;
    decreport::Say("Frame skipped at the start of the stream: the main asset is not in sync.\n");
    // The next frame is searched for, not taken where this one said it ends; its decoded
    // samples keep their place in the stream (the trimming of the codec delay counts them).
    m_Search.DropSync();
    KeepPlaceOfSkippedFrame();
    return KTLDecodeFrame();
}

void CKTLDecStream::KeepPlaceOfSkippedFrame() {
    const CKTLDecEngine* e = GetFirstActiveAsset();
    if (e == nullptr) return;
    auto scale = [](uint64_t n, unsigned from, unsigned to) {
        return from == 0 || to == 0 || from == to
                   ? n
                   : uint64_t(std::llround(double(n) * double(to) / double(from)));
    };
    if (!m_bSeekLanded) {
        // From where the output stands (the place a seek left, or what was written).
        NoteSeekLanding(0);
        const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[0];
        m_nSeekLandingSamples =
            scale(b.nStreamPos, unsigned(std::max(b.GetSampleRate(false), 0)), m_nSeekLandingRate);
        m_bSeekLanded = m_nSeekLandingRate != 0;
    }
    m_nSeekLandingSamples += scale(m_nSamplesPerFrame, FactsRate(), m_nSeekLandingRate);
}

std::vector<CKTLDecEngine*> CKTLDecStream::ActiveEngines() const {
    std::vector<CKTLDecEngine*> out;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (d == nullptr || (n != 0 && !d->bActive)) continue;
        for (int i = 0;; ++i) {
            CKTLDecEngine* e = d->GetAssetDecoderByIndex(i);
            if (e == nullptr) break;
            if (!e->bInactive) out.push_back(e);
        }
    }
    return out;
}

const CFrame* CKTLDecStream::CoreFrameOf(const CKTLDecEngine* e) {
    if (e == nullptr) return nullptr;
    const CDecLossyEngine& lossy = *e->m_pLossyEngine;
    if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) || lossy.GetDecodeMode(KTLDEC_DMODE_LBR)) return nullptr;
    return lossy.CoreFrame();
}

bool CKTLDecStream::CoreFrameHasErrors() const {
    const CFrame* core = CoreFrameOf(GetFirstActiveAsset());
    return core != nullptr && core->DecodedWithErrors();
}

unsigned CKTLDecStream::MainCoreRate() const {
    const CFrame* core = CoreFrameOf(GetFirstActiveAsset());
    return core != nullptr ? unsigned(std::max(core->m_Hdr.nSampleRate, 0)) : 0u;
}

bool CKTLDecStream::CoreFrameUnusable() const {
    for (const CKTLDecEngine* e : ActiveEngines()) {
        const CFrame* core = CoreFrameOf(e);
        if (core != nullptr && (core->m_bLengthHeld || core->m_nCoreStatus > 4)) return true;
    }
    return false;
}

void CKTLDecStream::ReportUnusableCoreFrame(unsigned rate) const {
    // The one report of the frame: its number in the stream's count, and the cause.
    const CFrame* held = nullptr;
    const CFrame* refused = nullptr;
    for (const CKTLDecEngine* e : ActiveEngines()) {
        const CFrame* core = CoreFrameOf(e);
        if (core == nullptr) continue;
        if (core->m_bLengthHeld && held == nullptr) held = core;
        if (core->m_nCoreStatus > 4 && refused == nullptr) refused = core;
    }
    if (held != nullptr) {
        decreport::Say("Frame #%u: its core frame's subframes give %d samples where its header gives %d; "
                       "silence of the header's length stands in for it.\n",
                       m_nFramesDecoded, held->m_nUnheldSamples, held->GetNumSamples(true));
    } else if (refused != nullptr) {
        decreport::Say("Frame #%u: its core frame does not decode (status %d); silence stands in for it.\n",
                       m_nFramesDecoded, refused->m_nCoreStatus);
    } else {
        decreport::Say("Frame #%u: its core frame's header gives %u Hz where the stream's frames give %u Hz; "
                       "silence stands in for it.\n",
                       m_nFramesDecoded, rate, m_nStreamCoreRate);
    }
}

bool CKTLDecStream::AnyEngineConcealed() const {
    for (const CKTLDecEngine* e : ActiveEngines())
        if (e->bFrameConcealed) return true;
    return false;
}

void CKTLDecStream::SetDecodeModeAll(unsigned bits, bool on) {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        GetSubStreamDecoderByIndex(n)->SetDecodeModeAll(bits, on);
}

void CKTLDecStream::RecordFacts() {
    if (m_bHaveAsset) return;
    m_nFirstCoreBytes = m_Frame.nCoreBytes;
    m_nFirstExtBytes = 0;
    for (const CKTLDecSubStreamFrame& sub : m_Frame.subStreams)
        m_nFirstExtBytes += unsigned(sub.bytes.size());
    if (!m_Frame.coreWords.empty() && m_Frame.coreWords.size() > 1)
        m_nSamplesPerFrame = (((m_Frame.coreWords[1] >> 18) & 0x7Fu) + 1u) * 32u;
    // SFREQ, 4 bits at bit 66 of the header: a frame that was only read, not decoded, gives the
    // core's rate too (a seek made before the first decode needs the frame's duration).
    if (m_Frame.coreWords.size() > 2)
        m_nFirstCoreRate = unsigned(std::max(kCoreSampleRates[(m_Frame.coreWords[2] >> 26) & 0xFu], 0));
    if (!m_Frame.subStreams.empty()) {
        const CKTLSubStrmHdr& hdr = m_Search.SubStreamHeader(m_Frame.subStreams[0].nIndex);
        const CKTLAssetHeader* asset = hdr.GetAssetHdrByIndex(0);
        if (asset != nullptr) {
            m_Asset = *asset;
            m_bHaveAsset = true;
            // Above 48 kHz a core frame's samples are output at twice the core's rate: the
            // frame's samples at the asset's rate are the substream's.
            if (m_Frame.coreWords.empty() || asset->nuMaxSampleRate > 48000)
                m_nSamplesPerFrame = unsigned(hdr.ExSSFrameDuration * double(asset->nuMaxSampleRate) + 0.5);
        }
    }
}

void CKTLDecStream::GetDecodeHeaderData(const char*, int& channels, int& sampleRate, int& bitsPerSample,
                                        unsigned& channelMask, unsigned& durationMs) const {
    if (!m_bHaveAsset) {
        // A plain core stream: the layout of its core frames, the duration from the file's size.
        if (LossyEngine().CoreFrame() == nullptr) return;
        LossyEngine().GetDecodeHeaderData(nullptr, channels, sampleRate, bitsPerSample, channelMask,
                                          durationMs);
        // The stream reports speaker channels, as it does for assets (the handle gives pairs).
        const CCoreFrameHeader& h = LossyEngine().CoreFrame()->m_Hdr;
        channelMask = CDecLossyEngine::CoreChannelMask(h.nAMODE) | (h.nLFF > 0 ? 32u : 0u);
        unsigned frames = 0;
        const int64_t size = FileSize(m_Input.m_strFileName);
        if (size > 0)
            CDecLossyEngine::CoreStreamDuration(uint64_t(size), m_nFirstCoreBytes, m_nSamplesPerFrame,
                                                unsigned(sampleRate), frames, durationMs);
        return;
    }
    channels = int(m_Asset.nuTotalNumChs);
    sampleRate = int(m_Asset.nuMaxSampleRate);
    bitsPerSample = int(m_Asset.nuBitResolution);
    KTLConvertSpkrOutChMaskToChMask(m_Asset.nuSpkrActivityMask, channelMask);
    durationMs = 0;
    const CKTLHDFile* file = m_Input.m_pHDFile.get();
    if (file != nullptr) {
        const CKTLHDAudioPresMetaHdr* pres = file->GetAudioPresHdr(0);
        if (pres != nullptr && pres->nMaxSampleRate != 0)
            durationMs = unsigned(double(pres->nSamplesPerFrame) / double(pres->nMaxSampleRate) * 1000.0 *
                                  double(pres->nNumFrames));
    }
}

bool CKTLDecStream::GetCoreVerifyData(unsigned& samplesPerFrame, unsigned& coreBytes,
                                      double& frameDuration) const {
    if (!m_bHaveAsset || m_Asset.nuMaxSampleRate == 0) return false;
    samplesPerFrame = m_nSamplesPerFrame;
    frameDuration = double(m_nSamplesPerFrame) / double(m_Asset.nuMaxSampleRate);
    coreBytes = FileSize(m_Input.m_strFileName) >= 0 ? m_nFirstCoreBytes : 0;
    return true;
}

bool CKTLDecStream::GetLossyVerifyData(unsigned& frameCount, unsigned& samplesPerFrame, unsigned& coreBytes,
                                       unsigned& extBytes, double& frameDuration) const {
    // The facts of the first active asset, whichever substream decoder holds it.
    const CKTLDecEngine* first = GetFirstActiveAsset();
    const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : LossyEngine();
    // The rate of the asset, or of the core frames of a plain core stream.
    const unsigned rate = m_bHaveAsset                   ? m_Asset.nuMaxSampleRate
                          : lossy.CoreFrame() != nullptr ? unsigned(lossy.CoreFrame()->m_Hdr.nSampleRate)
                                                         : 0u;
    if (rate == 0 || lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE))
        return false;
    samplesPerFrame = m_nSamplesPerFrame;
    frameDuration = double(m_nSamplesPerFrame) / double(rate);
    const int64_t size = FileSize(m_Input.m_strFileName);
    coreBytes = m_nFirstCoreBytes;
    extBytes = m_nFirstExtBytes;
    const uint64_t frameBytes = uint64_t(coreBytes) + extBytes;
    frameCount = size >= 0 && frameBytes > 0 ? unsigned(uint64_t(size) / frameBytes) : 0;
    return true;
}

unsigned CKTLDecStream::ContainerTotalFrames() const {
    const CKTLHDFile* file = m_Input.m_pHDFile.get();
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? file->GetAudioPresHdr(0) : nullptr;
    return pres != nullptr ? pres->nNumFrames : 0;
}
