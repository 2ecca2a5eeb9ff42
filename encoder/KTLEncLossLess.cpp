// The lossless encoder of an encode: frame making from the channel sets' bins, the block word
// buffer, the byte counters, the self-verification and the channel-set queries.
#include "encoder/internal/ChSetHierarchy.h"
#include "encoder/internal/KTLEncLossLess.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLObjEncEngine.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/FramePool.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

constexpr int kHist = CDecimate<int>::kHistory;
constexpr int kJoinDelay = 2 * kHist; // full-rate samples the band joining lags behind

int CountDiffering(const int32_t* a, const int32_t* b, int n) {
    int d = 0;
    for (int i = 0; i < n; ++i)
        d += a[i] != b[i];
    return d;
}

} // namespace

int CKTLEncLossLess::CountDecodedDiffering(const CDecLossLessEngine& d, int t, const int32_t* decoded,
                                           const int32_t* want, int n) const {
    const unsigned storage = d.GetOrigBitsPerSample(t), pcm = d.GetBitsPerSample(t);
    if (pcm == 0 || pcm > storage) return n;
    const unsigned shift = storage - pcm;
    int differ = 0;
    for (int i = 0; i < n; ++i)
        differ += int32_t(uint32_t(decoded[i]) << shift) != want[i];
    return differ;
}

CKTLEncLossLess::CKTLEncLossLess(Config_type& config, CKTLEncTimeDProc& driver)
    : m_Config(config), m_Driver(driver), m_ChSets(config.m_ChSetObjs),
      m_pDecoder(std::make_unique<CDecLossLessEngine>()) {
    m_OwnAsset.bOne2OneMapChannels2Speakers = true;
    m_pDecoder->m_pAssetHdr = &m_OwnAsset;
}

CKTLEncLossLess::~CKTLEncLossLess() {
    // The workers read this encoder's members: none may still run when they go.
    if (m_pTasks) m_pTasks->WaitAll();
}

bool CKTLEncLossLess::SetSubStrmAssetHdr(CKTLAssetHeader* asset) {
    if (!m_pDecoder || asset == nullptr) return false;
    m_pDecoder->m_pAssetHdr = asset;
    return true;
}

unsigned CKTLEncLossLess::Bands(const CKTLEncChSetObj& s) const {
    return s.m_nFsChSet > 192000 ? 4 : (s.m_nFsChSet > 96000 ? 2 : 1);
}

void CKTLEncLossLess::CreateBuffer(int N, int K) {
    if (m_ChSets.empty()) m_Config.kERROR("Lossless encoder: the configuration has no channel sets");
    if (N <= 0 || K <= 0)
        m_Config.kERROR("Lossless encoder: bad block geometry (%d samples x %d frames)", N, K);
    m_nCoreDelay = m_Driver.m_nCoreDelay;
    if (m_nCoreDelay > 0) RefuseUnbuiltDownMixOverCore();
    m_nN = N;
    m_nK = K;
    m_nT = 0;
    unsigned hierBefore = 0;
    LLEncoderSetup setup;
    setup.frameLength = unsigned(N);
    setup.fullCrc = true; // always: see the header
    setup.scalableLsbSetting = m_Config.GetEncodeMode(KTLENC_MODE_SCALABLE_LSB);
    m_nBands = Bands(*m_ChSets[0]);
    m_DstBits.clear();
    for (CKTLEncChSetObj* s : m_ChSets) {
        // Every set is coded as a hierarchical set (the frame's hierarchical flag is always 1).
        s->SetHierChSetFlag(true);
        const unsigned bands = Bands(*s);
        if (bands != m_nBands)
            m_Config.kERROR("Lossless encoder: channel set %s has %u bands, the first set %u",
                            s->m_sObjName.c_str(), bands, m_nBands);
        const unsigned n = unsigned(s->m_Channels.size());
        for (unsigned b = 0; b < bands; ++b) {
            if (s->m_vBandBins[b].size() != n)
                m_Config.kERROR("Lossless encoder: channel set %s has no band %u input",
                                s->m_sObjName.c_str(), b);
            for (const CSampleBin<int>* bin : s->m_vBandBins[b])
                if (bin->GetFrame() < uint32_t(N) / bands * uint32_t(K))
                    m_Config.kERROR("Lossless encoder: channel set %s holds less than a block",
                                    s->m_sObjName.c_str());
        }
        if (bands >= 2 && s->m_vBandHistory.size() != size_t(n) * size_t(K))
            m_Config.kERROR("Lossless encoder: channel set %s has no band history", s->m_sObjName.c_str());
        if (bands == 4 && s->m_vBand3History.size() != size_t(n) * size_t(K))
            m_Config.kERROR("Lossless encoder: channel set %s has no band-3 history", s->m_sObjName.c_str());
        for (const auto* hist : {&s->m_vBandHistory, &s->m_vBand3History})
            for (const CSampleBin<int>* bin : *hist)
                if (bin->GetTotal() < uint32_t(kHist))
                    m_Config.kERROR(
                        "Lossless encoder: channel set %s has a band history shorter than %d values",
                        s->m_sObjName.c_str(), kHist);
        LLChSetInfo info;
        info.numCh = n;
        info.bitWidth = s->GetCodedBitsPerSample();
        info.sampleRate = s->m_nFsChSet;
        info.replacementGroup = unsigned(s->m_nReplaceChSetGrp);
        info.activeReplacement = s->GetActiveReplaceFlag();
        info.primary = s->GetPrimaryChSetFlag();
        info.hierarchical = s->GetHierChSetFlag();
        info.chMaskEnabled = s->GetChMaskEnabledFlag();
        info.chMask = s->m_nChMask1;
        // A set's downmix has a row per channel of the hierarchical sets before it.
        SetUpDownMixFields(*s, hierBefore, info);
        setup.sets.push_back(info);
        m_DstBits.insert(m_DstBits.end(), n, s->GetCodedBitsPerSample());
        m_nT += int(n);
        if (s->GetHierChSetFlag()) hierBefore += n;
    }
    m_SetInfo = setup.sets;
    // The embedded downmix is mixed into bands 0 and 1 and the band-1 histories only.
    setup.lossyCore = m_nCoreDelay > 0;
    if (m_nBands == 4 && HasEmbeddedDownMix())
        m_Config.kERROR("Lossless encoder: an embedded downmix of channel sets above 192 kHz is not built");
    setup.inputWidth = setup.sets[0].bitWidth;
    // The decoder decodes the leading sets that fit in 8 channels: sets beyond them could be
    // neither verified here nor heard from the stream.
    if (m_nT > int(CDecLossLessEngine::kMaxChannelsDecoded))
        m_Config.kERROR("Lossless encoder: %d lossless channels exceed the %u the decoder decodes", m_nT,
                        CDecLossLessEngine::kMaxChannelsDecoded);
    m_Setup = setup;
    m_pEncoder = std::make_unique<CLLFrameEncoder>(setup);
    if (!m_pEncoder->Ok()) m_Config.kERROR("Lossless encoder: %s", m_pEncoder->Error().c_str());
    m_nBandCrcMode = 3;
    m_nFrameWords = m_pEncoder->MaxFrameWords();
    m_Out.assign(size_t(m_nFrameWords) * size_t(K), 0);
    // Beside a core the bands are held back by the core's delay as well (in band samples).
    m_nJoinLag = kJoinDelay + 2 * m_nCoreDelay;
    SizeSlot(m_Serial);
    m_nLastSaturationSecond = -1;
    m_nLastFilterBankSecond = -1;
    m_LossyClipRun.clear();
    m_nFramesMade = 0;
    m_PrevTail.assign(size_t(m_nT), std::vector<int32_t>(size_t(m_nJoinLag), 0));
    m_CoreDelayLine.assign(size_t(m_nBands) * size_t(m_nT), std::vector<int32_t>(size_t(m_nCoreDelay), 0));
    m_DecodedCore.clear();
    m_nWritePos = 0;
    if (!m_pDecoder->Init(false)) m_Config.kERROR("Lossless encoder: the verification decoder cannot start");
    m_pTasks.reset();
    m_Slots.clear();
    m_InFlight.clear();
    m_nNextSlot = 0;
    m_bVerifyInTurn = HasEmbeddedDownMix();
    const unsigned threads = CFramePool::EncodeThreads();
    if (threads < 2 || !CanCodeInParallel()) return;
    // Room for the frames of kBlocksInFlight blocks, so that the driver can hand out a block's
    // frames while the blocks before it are still being coded; at most `threads` of them are
    // coded at a time.
    const size_t slots = std::max<size_t>(threads, size_t(kBlocksInFlight) * size_t(K));
    for (size_t i = 0; i < slots; ++i) {
        auto slot = std::make_unique<FrameSlot>();
        slot->encoder = std::make_unique<CLLFrameEncoder>(setup);
        slot->decoder = std::make_unique<CDecLossLessEngine>();
        if (!slot->encoder->Ok() || !slot->decoder->Init(false))
            m_Config.kERROR("Lossless encoder: a worker's frame coder cannot start");
        slot->decoder->m_pAssetHdr = &slot->asset;
        slot->words.assign(m_nFrameWords, 0);
        SizeSlot(*slot);
        m_Slots.push_back(std::move(slot));
    }
    m_pTasks = std::make_unique<CFrameTasks>(m_Slots.size(), threads);
}

// Beside a lossy core the sets of one or two bands are coded. The embedded downmixes of the
// sets above the core's are mixed into the core's input by the float path, and the first set
// is coded against the core brought back to the mix's level. A core that carries extended
// channels folds the second set (the legacy ES matrix's centre surround in XCh) itself, at one
// band, and takes no further mix.
void CKTLEncLossLess::RefuseUnbuiltDownMixOverCore() const {
    const unsigned bands = Bands(*m_ChSets[0]);
    if (bands > 2)
        m_Config.kERROR("Lossless encoder: a lossy core is coded beside channel sets of one or two bands");
    if (!HasEmbeddedDownMix()) return;
    if (m_Config.m_nExtendedChannels > 0 && bands != 1)
        m_Config.kERROR(
            "Lossless encoder: the core's fold of its extended channels is embedded at one band only");
    for (size_t s = 1; s < m_ChSets.size(); ++s) {
        const CKTLEncChSetObj& set = *m_ChSets[s];
        if (!set.GetDownMixEmbeddedFlag() || set.GetPrimaryChSetFlag()) continue;
        // The configuration marks every set hierarchical; a parallel set would mix into sets the
        // core's input rows do not follow.
        if (!set.GetHierChSetFlag())
            m_Config.kERROR(
                "Lossless encoder: the embedded downmix of a parallel channel set cannot reach a lossy "
                "core: the configuration marks every channel set hierarchical, and the core's input rows "
                "take the mixes of hierarchical sets only");
        if (s != 1 && m_Config.m_nExtendedChannels > 0)
            m_Config.kERROR(
                "Lossless encoder: over a lossy core that folds its extended channels only the second "
                "channel set may embed a downmix (into the core's set); channel set %s embeds one",
                set.m_sObjName.c_str());
    }
}

void CKTLEncLossLess::SizeSlot(FrameSlot& s) const {
    const size_t T = size_t(m_nT), L = size_t(m_nN) / m_nBands;
    s.copy.assign(m_nBands, std::vector<std::vector<int32_t>>(T, std::vector<int32_t>(L)));
    s.orig = s.copy;
    s.fullRate.assign(m_nBands == 2 && HasEmbeddedDownMix() ? T : 0, std::vector<int32_t>(size_t(m_nN)));
    s.hist.assign(T, std::vector<int32_t>(kHist, 0));
    s.hist3 = s.hist;
    s.input.assign(m_nBands == 2 ? T : 0, std::vector<int32_t>(size_t(m_nJoinLag + m_nN)));
    s.core.assign(m_nCoreDelay > 0 ? T : 0, std::vector<int32_t>(L));
    s.coreRows.assign(s.core.size(), nullptr);
}

bool CKTLEncLossLess::Fail(const std::string& error) {
    m_sError = error;
    return false;
}

bool CKTLEncLossLess::CanCodeInParallel() const {
    // With scalable LSBs each channel's LSB count follows from the count and the coding cost of
    // the frame before it, kept in the frame coder: frames coded side by side, each slot with
    // its own coder, would carry that state from whichever frame the slot coded last, and the
    // bytes would depend on the thread count. Such encodes code their frames in turn.
    return !m_Config.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION) &&
           !m_Config.GetEncodeMode(KTLENC_MODE_SCALABLE_LSB);
}

bool CKTLEncLossLess::Prepare(FrameSlot& slot, int frame, int frameCounter) {
    if (!m_pEncoder) return Fail("CreateBuffer has not run");
    if (frame < 0 || frame >= m_nK) return Fail("frame index outside the block");
    slot.frame = frame;
    slot.frameCounter = frameCounter;
    slot.oneToOne = m_pDecoder->m_pAssetHdr->bOne2OneMapChannels2Speakers;
    const unsigned L = unsigned(m_nN) / m_nBands;
    // The frame is coded from copies: the embedded downmixes are mixed into them, while the
    // sets' bins keep the input for the next frames.
    int t = 0;
    for (const CKTLEncChSetObj* set : m_ChSets) {
        for (size_t c = 0; c < set->m_Channels.size(); ++c, ++t) {
            for (unsigned b = 0; b < m_nBands; ++b) {
                const int32_t* p = set->m_vBandBins[b][c]->m_pHistoryEnd + size_t(L) * size_t(frame);
                std::memcpy(slot.orig[b][size_t(t)].data(), p, L * sizeof(int32_t));
                if (m_nCoreDelay > 0) ShiftResidualDataByOffset(b, t, slot.orig[b][size_t(t)].data(), L);
                std::memcpy(slot.copy[b][size_t(t)].data(), slot.orig[b][size_t(t)].data(),
                            L * sizeof(int32_t));
            }
            const int32_t* x = set->m_Channels[c]->m_pHistoryEnd + size_t(m_nN) * size_t(frame);
            if (!slot.fullRate.empty())
                std::memcpy(slot.fullRate[size_t(t)].data(), x, size_t(m_nN) * sizeof(int32_t));
            if (!slot.input.empty()) {
                // The joined bands lag the input by 14 samples (and twice the core's delay in
                // band samples): the full-rate check compares them with the input that lag
                // before, the last samples of the frames before, then this frame's.
                std::vector<int32_t>& in = slot.input[size_t(t)];
                std::vector<int32_t>& tail = m_PrevTail[size_t(t)];
                std::copy(tail.begin(), tail.end(), in.begin());
                std::memcpy(in.data() + m_nJoinLag, x, size_t(m_nN) * sizeof(int32_t));
                std::copy(in.end() - m_nJoinLag, in.end(), tail.begin());
            }
            const size_t v = c * size_t(m_nK) + size_t(frame);
            if (m_nBands >= 2)
                std::memcpy(slot.hist[size_t(t)].data(), set->m_vBandHistory[v]->m_pStart,
                            kHist * sizeof(int32_t));
            if (m_nBands == 4)
                std::memcpy(slot.hist3[size_t(t)].data(), set->m_vBand3History[v]->m_pStart,
                            kHist * sizeof(int32_t));
        }
    }
    m_pPrep = &slot;
    if (HasEmbeddedDownMix()) LLESDownMixing(frame, frameCounter > 0 ? frameCounter : m_nFramesMade + 1);
    m_pPrep = &m_Serial;
    CreateResidualData(slot);
    // The coefficients of this frame are the previous ones of the next frame prepared.
    StorePrevFrameDownMixCoefData();
    return true;
}

bool CKTLEncLossLess::GetEncResidualForPrmCh(int t) const {
    return m_nCoreDelay > 0 && t >= 0 && t < m_nT && size_t(t) < m_DecodedCore.size() &&
           m_DecodedCore[size_t(t)] != nullptr;
}

void CKTLEncLossLess::MapDecodedCoreToLLChSet(FrameSlot& slot) {
    const unsigned L = unsigned(m_nN) / m_nBands;
    // The decoded core is the driver's for this frame only: the slot keeps its own copy.
    for (size_t u = 0; u < slot.core.size(); ++u) {
        const bool residual = GetEncResidualForPrmCh(int(u));
        if (residual) std::memcpy(slot.core[u].data(), m_DecodedCore[u], size_t(L) * sizeof(int32_t));
        slot.coreRows[u] = residual ? slot.core[u].data() : nullptr;
    }
    if (!slot.core.empty() && HasEmbeddedDownMix()) InvScaleSlotCore(slot);
}

void CKTLEncLossLess::CreateResidualData(FrameSlot& slot) {
    MapDecodedCoreToLLChSet(slot);
    std::vector<LLSetFrameInput>& in = slot.in;
    in.assign(m_ChSets.size(), LLSetFrameInput{});
    int t = 0;
    for (size_t s = 0; s < m_ChSets.size(); ++s) {
        const size_t n = m_ChSets[s]->m_Channels.size();
        in[s].bands.assign(m_nBands, std::vector<const int32_t*>(n));
        for (size_t c = 0; c < n; ++c, ++t) {
            for (unsigned b = 0; b < m_nBands; ++b)
                in[s].bands[b][c] = slot.copy[b][size_t(t)].data();
            if (m_nBands >= 2) in[s].history.push_back(slot.hist[size_t(t)].data());
            if (m_nBands == 4) in[s].history3.push_back(slot.hist3[size_t(t)].data());
        }
        if (m_SetInfo[s].dmixPresent) in[s].dmixCodes = DownMixCodes(*m_ChSets[s]);
        if (m_nCoreDelay > 0) {
            // Channels with a decoded core may be coded as its residual.
            const size_t first = size_t(t) - n;
            in[s].residualType = 0xFFFFFFFFu;
            for (size_t c = 0; c < n; ++c) {
                const int32_t* core = slot.coreRows[first + c];
                in[s].core.push_back(core);
                if (core != nullptr && c < 32) in[s].residualType &= ~(1u << c);
            }
        }
    }
}

void CKTLEncLossLess::EmbedFrameDownMix(int frame, int frameCounter) {
    if (!HasEmbeddedDownMix()) return;
    if (!Prepare(m_Serial, frame, frameCounter))
        m_Config.kERROR("KTP LossLess->ProcessFrame() failure at Frame #%d: %s\n", frameCounter,
                        m_sError.c_str());
}

bool CKTLEncLossLess::ProcessFrame(int frame, int frameCounter) {
    if (!Prepare(m_Serial, frame, frameCounter)) return false;
    // The set headers take the form the frame's own asset descriptor announces, the one the
    // verification decoder (and any decoder of the stream) reads them by.
    std::string error;
    if (!m_pEncoder->SetOneToOneMapping(m_Serial.oneToOne, error)) return Fail(error);
    if (frame == 0) {
        m_nWritePos = 0;
        std::fill(m_Out.begin(), m_Out.end(), 0);
    }
    const LLPackResult r = m_pEncoder->EncodeFrame(m_Serial.in, m_Out.data() + m_nWritePos, m_nFrameWords);
    if (!r.ok) return Fail(r.error);
    m_nFramePos = m_nWritePos;
    m_nFrameBytes = r.bytes;
    m_nWritePos += unsigned(r.bytes / 4);
    m_nLSBBytes += r.lsbBytes;
    m_nLossLessBytes += r.bytes;
    ++m_nFramesMade;
    return true;
}

bool CKTLEncLossLess::DecodeandVerify(int frameCounter, int frame) {
    m_Serial.frameCounter = frameCounter;
    m_Serial.frame = frame;
    const bool ok = Verify(m_Serial, *m_pDecoder, m_Out.data() + m_nFramePos, m_nFrameBytes);
    for (const std::string& m : m_Serial.messages)
        m_Config.kWARN("%s", m.c_str());
    return ok || Fail(m_Serial.error);
}

namespace {
// Appends a formatted message to a frame's list.
template <typename... A> void Note(std::vector<std::string>& list, const char* format, A... args) {
    char text[160];
    std::snprintf(text, sizeof(text), format, args...);
    list.emplace_back(text);
}

bool SlotFail(std::string& error, const std::string& text) {
    error = text;
    return false;
}
} // namespace

bool CKTLEncLossLess::Verify(FrameSlot& s, CDecLossLessEngine& d, const int* words, uint64_t bytes) const {
    s.messages.clear();
    d.SetNumFrmLossLessBytes(int(bytes));
    if (!d.DecodeFrame(words)) return SlotFail(s.error, "the frame does not decode");
    if (d.m_nNumFreqBands != m_nBands) return SlotFail(s.error, "Problem with array size mismatch.");
    if (m_nCoreDelay > 0) AddCoreBack(s, d);
    for (unsigned b = 0; b < m_nBands; ++b)
        if (!d.AssembleMsbLsbParts(d.m_pnMsbCh[b], m_nT, b))
            return SlotFail(s.error, "the frame does not decode");
    const int L = m_nN / int(m_nBands);
    std::string failures;
    for (int t = 0; t < m_nT; ++t) {
        int c = 0;
        const int set = GetObjectByChIndex(t, c);
        if (set < 0 || size_t(set) >= d.m_pChSetDecoders.size() ||
            int(d.m_pChSetDecoders[size_t(set)]->m_nSamplesPerFrame) != L)
            return SlotFail(s.error, "Problem with array size mismatch.");
        for (unsigned b = 0; b < m_nBands; ++b) {
            const int n = CountDecodedDiffering(d, t, d.m_pnMsbCh[b][t], s.copy[b][size_t(t)].data(), L);
            if (n > 0) {
                Note(s.messages, "Verification Failed in frame # %d\n", s.frameCounter);
                Note(s.messages, "Failed in Band %u Channel %d, %d samples differ\n", b, t, n);
                failures += "band " + std::to_string(b) + " channel " + std::to_string(t) + ": " +
                            std::to_string(n) + " samples differ; ";
            }
        }
        // Four-band channels are not joined: their bands and both decimator histories are
        // compared as they were coded.
        if (m_nBands == 4 && !CompareHistories(s, d, t))
            failures += "channel " + std::to_string(t) + " decimator history differs; ";
        if (m_nBands == 2 && !HasEmbeddedDownMix()) {
            int* history = nullptr;
            if (!d.GetDecHistoryFreqBand1(t, history))
                return SlotFail(s.error, "the frame has no band-1 history");
            if (!CompareFullRate(s, t, d.m_pnMsbCh[0][t], d.m_pnMsbCh[1][t], history))
                failures += "channel " + std::to_string(t) + " differs at the full rate; ";
        }
    }
    if (HasEmbeddedDownMix() && !VerifyDownMixInversion(s, d, failures)) return false;
    if (!failures.empty())
        return SlotFail(s.error,
                        "verification failed in frame " + std::to_string(s.frameCounter) + ": " + failures);
    return true;
}

namespace {
std::atomic<int> g_nDamagedFrame{0};
} // namespace

void CKTLEncLossLess::SetTestDamagedFrame(int frameCounter) {
    g_nDamagedFrame = frameCounter;
}

void CKTLEncLossLess::CodeAndVerify(FrameSlot& s) const {
    s.failed = 0;
    s.messages.clear();
    if (!s.encoder->SetOneToOneMapping(s.oneToOne, s.error)) {
        s.failed = 1;
        return;
    }
    s.result = s.encoder->EncodeFrame(s.in, s.words.data(), m_nFrameWords);
    if (!s.result.ok) {
        s.error = s.result.error;
        s.failed = 1;
        return;
    }
    if (s.frameCounter == g_nDamagedFrame && s.result.bytes > 8) s.words[s.result.bytes / 8] ^= 0x00010000;
    if (!m_bVerifyInTurn && !Verify(s, *s.decoder, s.words.data(), s.result.bytes)) s.failed = 2;
}

bool CKTLEncLossLess::StartFrame(int frameCounter, int frame) {
    const size_t k = m_nNextSlot;
    m_nNextSlot = (m_nNextSlot + 1) % m_Slots.size();
    m_pTasks->Wait(k);
    FrameSlot& s = *m_Slots[k];
    // The descriptor as it stands for this frame: the worker's decoder reads its own copy.
    s.asset = *m_pDecoder->m_pAssetHdr;
    s.held.clear();
    s.messages.clear();
    s.thrown = nullptr;
    s.failed = 0;
    m_InFlight.push_back(k);
    m_Config.m_pHeld = &s.held;
    bool prepared = false;
    try {
        prepared = Prepare(s, frame, frameCounter);
    } catch (...) {
        s.thrown = std::current_exception();
    }
    m_Config.m_pHeld = nullptr;
    if (s.thrown) return false;
    if (!prepared) {
        s.frameCounter = frameCounter;
        s.error = m_sError;
        s.failed = 1;
        return false;
    }
    // Whatever the coding throws (an allocation, a coder's own failure) goes back to the driver,
    // which rethrows it when it takes this frame back: nothing may leave a worker thread.
    m_pTasks->Start(k, [this, &s] {
        try {
            CodeAndVerify(s);
        } catch (...) {
            s.thrown = std::current_exception();
        }
    });
    return true;
}

void CKTLEncLossLess::FinishFrame() {
    if (m_InFlight.empty()) m_Config.kERROR("Lossless encoder: no frame is being coded");
    const size_t k = m_InFlight.front();
    m_InFlight.pop_front();
    m_pTasks->Wait(k);
    FrameSlot& s = *m_Slots[k];
    m_Config.ReplayHeld(s.held);
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (s.failed == 0 && m_bVerifyInTurn && !Verify(s, *m_pDecoder, s.words.data(), s.result.bytes))
        s.failed = 2;
    for (const std::string& m : s.messages)
        m_Config.kWARN("%s", m.c_str());
    m_sError = s.error;
    if (s.failed == 1)
        m_Config.kERROR("KTP LossLess->ProcessFrame() failure at Frame #%d: %s\n", s.frameCounter,
                        m_sError.c_str());
    if (s.failed == 2)
        m_Config.kERROR("KTP LossLess->DecodeandVerify() failed at Frame #%d: %s\n", s.frameCounter,
                        m_sError.c_str());
    if (s.frame == 0) m_nWritePos = 0;
    const size_t words = size_t(s.result.bytes / 4);
    if (m_nWritePos + words > m_Out.size()) m_Config.kERROR("Lossless encoder: the block buffer is full");
    std::memcpy(m_Out.data() + m_nWritePos, s.words.data(), words * sizeof(int));
    // The frame is read as whole words: a part word after its last whole one reads as 0. Only
    // that word is cleared, not the block's buffer: the frames are written one after the other
    // and each is read before the next is written.
    if (s.result.bytes % 4 != 0 && m_nWritePos + words < m_Out.size()) m_Out[m_nWritePos + words] = 0;
    m_nFramePos = m_nWritePos;
    m_nFrameBytes = s.result.bytes;
    m_nWritePos += unsigned(words);
    m_nLSBBytes += s.result.lsbBytes;
    m_nLossLessBytes += s.result.bytes;
    ++m_nFramesMade;
}

void CKTLEncLossLess::AbandonFrames() {
    if (m_pTasks) m_pTasks->WaitAll();
    m_InFlight.clear();
}

void CKTLEncLossLess::ShiftResidualDataByOffset(unsigned b, int t, int32_t* frame, unsigned L) {
    std::vector<int32_t>& line = m_CoreDelayLine[size_t(b) * size_t(m_nT) + size_t(t)];
    const size_t D = line.size();
    std::vector<int32_t> joined(line);
    joined.insert(joined.end(), frame, frame + L);
    std::memcpy(frame, joined.data(), L * sizeof(int32_t));
    std::memcpy(line.data(), joined.data() + L, D * sizeof(int32_t));
}

bool CKTLEncLossLess::LimitLossyto24Bit(const std::vector<float*>& rows, int n) {
    if (m_LossyClipRun.size() < rows.size()) m_LossyClipRun.resize(rows.size(), 0);
    bool ok = true;
    for (size_t c = 0; c < rows.size(); ++c) {
        float* x = rows[c];
        if (x == nullptr) continue;
        int& run = m_LossyClipRun[c];
        for (int j = 0; j < n; ++j) {
            const bool clamped = x[j] > 8388607.0f || x[j] < -8388608.0f;
            if (clamped) x[j] = x[j] > 0.0f ? 8388607.0f : -8388608.0f;
            if (!ok) continue;
            run = clamped ? run + 1 : 0;
            if (run > 5) ok = false;
        }
    }
    return ok;
}

void CKTLEncLossLess::LimitLossyInput(const std::vector<float*>& rows, int n, int frameCounter) {
    if (LimitLossyto24Bit(rows, n) || m_ChSets.empty()) return;
    const int seconds = int(int64_t(frameCounter) * m_nN / m_ChSets[0]->m_nFsChSet);
    // The input is loud for many frames at a time: said once for every second in which it is.
    if (seconds == m_nLastFilterBankSecond) return;
    m_nLastFilterBankSecond = seconds;
    m_Config.kWARN("Saturation in 192/384 kHz filter bank at %d seconds !\n", seconds);
    m_Config.kWARN("Full loss-less decoder will be able to recreate all channels loss-lessly.\n");
    m_Config.kWARN("However the KTL lossy only decoder will have saturated outputs.\n");
    m_Config.kWARN("If this is NOT your intent, consider reducing the overall signal level.\n");
}

// A decoder adds each residual channel's decoded core, brought to the channel's coded
// resolution, to the channel's band-0 MSB part before joining it with the LSB part.
void CKTLEncLossLess::AddCoreBack(const FrameSlot& s, CDecLossLessEngine& d) const {
    const unsigned L = unsigned(m_nN) / m_nBands;
    for (int t = 0; t < m_nT && size_t(t) < s.coreRows.size(); ++t) {
        const int32_t* core = s.coreRows[size_t(t)];
        if (core == nullptr || !d.IsResidualChEncoded(t)) continue;
        const unsigned lsbs = d.GetScalableLSBs(t, 0), R = d.GetBitsPerSample(t);
        int* x = d.m_pnMsbCh[0][t];
        for (unsigned j = 0; j < L; ++j)
            x[j] = int(uint32_t(x[j]) + uint32_t(CLLObjEncEngine::ScaledCoreSample(core[j], lsbs, R)));
    }
}

// The band-1 and band-3 decimator histories the decoder read for channel t against the ones
// the frame was given.
bool CKTLEncLossLess::CompareHistories(FrameSlot& s, CDecLossLessEngine& d, int t) const {
    bool same = true;
    for (unsigned b : {1u, 3u}) {
        int* decoded = nullptr;
        const bool got = b == 1 ? d.GetDecHistoryFreqBand1(t, decoded) : d.GetDecHistoryFreqBand3(t, decoded);
        const std::vector<int32_t>& sent = b == 1 ? s.hist[size_t(t)] : s.hist3[size_t(t)];
        const int n = got ? CountDiffering(decoded, sent.data(), kHist) : kHist;
        if (n == 0) continue;
        Note(s.messages, "Verification Failed in frame # %d\n", s.frameCounter);
        Note(s.messages, "Failed in Band %u Channel %d history, %d values differ\n", b, t, n);
        same = false;
    }
    return same;
}

// Joins the decoded bands of channel t and compares them with the set's full-rate input: the
// joined samples lag the input by 14 samples, the first 14 belong to the frame before.
bool CKTLEncLossLess::CompareFullRate(FrameSlot& s, int t, const int* band0, const int* band1,
                                      const int* history) const {
    const int L = m_nN / 2;
    std::vector<int32_t> even(static_cast<size_t>(L)), odd(static_cast<size_t>(L));
    s.decimate.Join(band0, band1, L, history, even.data(), odd.data());
    const int32_t* input = s.input[size_t(t)].data();
    int n = 0;
    for (int j = 0; j < L; ++j) {
        n += even[size_t(j)] != input[2 * j];
        n += odd[size_t(j)] != input[2 * j + 1];
    }
    if (n == 0) return true;
    Note(s.messages, "192kHz PCM Verification Failed in frame # %d\n", s.frameCounter);
    Note(s.messages, "Failed in Channel %d, %d samples differ\n", t, n);
    return false;
}

void CKTLEncLossLess::EncodeFrame(int frameCounter, int frame) {
    if (!ProcessFrame(frame, frameCounter))
        m_Config.kERROR("KTP LossLess->ProcessFrame() failure at Frame #%d: %s\n", frameCounter,
                        m_sError.c_str());
    if (frameCounter == g_nDamagedFrame && m_nFrameBytes > 8)
        GetFrameWords()[m_nFrameBytes / 8] ^= 0x00010000;
    if (!DecodeandVerify(frameCounter, frame))
        m_Config.kERROR("KTP LossLess->DecodeandVerify() failed at Frame #%d: %s\n", frameCounter,
                        m_sError.c_str());
}

// ---- channel-set queries ----

bool CKTLEncLossLess::GetChMaskForLLCh(int t, unsigned& bit) const {
    int c = 0;
    const int s = GetObjectByChIndex(t, c);
    return s >= 0 && m_ChSets[size_t(s)]->GetChMaskForCh(c, bit);
}

int CKTLEncLossLess::GetObjectByChIndex(int t, int& c) const {
    if (t < 0) return -1;
    for (size_t s = 0; s < m_ChSets.size(); ++s) {
        const int n = int(m_ChSets[s]->m_Channels.size());
        if (t < n) {
            c = t;
            return int(s);
        }
        t -= n;
    }
    return -1;
}

int CKTLEncLossLess::GetLLChIndexFromChSet(const CKTLEncChSetObj* set, int c) const {
    int first = 0;
    for (const CKTLEncChSetObj* s : m_ChSets) {
        if (s == set) return c >= 0 && c < int(s->m_Channels.size()) ? first + c : -1;
        first += int(s->m_Channels.size());
    }
    return -1;
}

int CKTLEncLossLess::GetOrigBitsPerSample(int t) const {
    int c = 0;
    const int s = GetObjectByChIndex(t, c);
    return s < 0 ? 0 : m_ChSets[size_t(s)]->GetOrigBitsPerSample();
}

int CKTLEncLossLess::GetFrmSizeForObjectByChIndex(int t, int& set, int& c) const {
    set = GetObjectByChIndex(t, c);
    if (set < 0 || size_t(set) >= m_pDecoder->m_pChSetDecoders.size()) return -1;
    return int(m_pDecoder->m_pChSetDecoders[size_t(set)]->m_nSamplesPerFrame);
}

bool CKTLEncLossLess::ChSetHasCorePrmCh(int n) const {
    return n >= 0 && size_t(n) < m_ChSets.size() && m_ChSets[size_t(n)]->ChSetHasCorePrmCh();
}

int CKTLEncLossLess::GetTotalNumLLChannels(int n) const {
    if (n < 0 || size_t(n) >= m_ChSets.size()) n = int(m_ChSets.size()) - 1;
    int total = 0;
    for (int s = 0; s <= n; ++s)
        total += int(m_ChSets[size_t(s)]->m_Channels.size());
    return total;
}

int CKTLEncLossLess::GetNumChInPrimaryChSetGrp(int& last) const {
    int n = 0;
    last = 0;
    for (size_t s = 0; s < m_ChSets.size() && m_ChSets[s]->GetPrimaryChSetFlag(); ++s) {
        n += int(m_ChSets[s]->m_Channels.size());
        last = int(s);
    }
    return n;
}

namespace {
bool Parallel(const CKTLEncChSetObj& s) {
    return !s.GetPrimaryChSetFlag() && !s.GetHierChSetFlag();
}
} // namespace

int CKTLEncLossLess::GetLastParallelChSetIndex() const {
    for (int s = int(m_ChSets.size()) - 1; s >= 0; --s)
        if (Parallel(*m_ChSets[size_t(s)])) return s;
    return -1;
}

int CKTLEncLossLess::GetPrevParallelChSetIndex(unsigned n) const {
    if (n >= m_ChSets.size()) return -1;
    for (int s = int(n) - 1; s >= 0; --s)
        if (Parallel(*m_ChSets[size_t(s)])) return s;
    return -1;
}

int CKTLEncLossLess::GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const {
    return m_Driver.GetNumChInPrevHierChSet(set);
}

int CKTLEncLossLess::GetPrevHierChSetIndex(const CKTLEncChSetObj* set) const {
    return chsets::GetPrevHierChSetIndex(m_ChSets, set);
}
