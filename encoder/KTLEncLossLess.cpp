// The lossless encoder of an encode: frame making from the channel sets' bins, the block word
// buffer, the byte counters, the self-verification and the channel-set queries.
#include "encoder/KTLEncLossLess.h"

#include <cstring>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLObjEncEngine.h"
#include "encoder/ConfigType.h"
#include "encoder/KTLEncChSetObj.h"
#include "encoder/KTLEncTimeDProc.h"

namespace {

constexpr int kHist = CDecimate<int>::kHistory;
constexpr int kJoinDelay = 2 * kHist;  // full-rate samples the band joining lags behind

int CountDiffering(const int32_t* a, const int32_t* b, int n)
{
    int d = 0;
    for (int i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
}

}  // namespace

int CKTLEncLossLess::CountDecodedDiffering(int t, const int32_t* decoded, const int32_t* want, int n) const
{
    const unsigned storage = m_pDecoder->GetOrigBitsPerSample(t), pcm = m_pDecoder->GetBitsPerSample(t);
    if (pcm == 0 || pcm > storage) return n;
    const unsigned shift = storage - pcm;
    int d = 0;
    for (int i = 0; i < n; ++i) d += int32_t(uint32_t(decoded[i]) << shift) != want[i];
    return d;
}

CKTLEncLossLess::CKTLEncLossLess(Config_type& config)
    : m_Config(config), m_ChSets(config.m_ChSetObjs), m_pDecoder(std::make_unique<CDecLossLessEngine>())
{
    m_OwnAsset.bOne2OneMapChannels2Speakers = true;
    m_pDecoder->m_pAssetHdr = &m_OwnAsset;
}

CKTLEncLossLess::~CKTLEncLossLess() = default;

bool CKTLEncLossLess::SetSubStrmAssetHdr(CKTLAssetHeader* asset)
{
    if (!m_pDecoder || asset == nullptr) return false;
    m_pDecoder->m_pAssetHdr = asset;
    return true;
}

unsigned CKTLEncLossLess::Bands(const CKTLEncChSetObj& s) const
{
    return s.m_nFsChSet > 192000 ? 4 : (s.m_nFsChSet > 96000 ? 2 : 1);
}

void CKTLEncLossLess::CreateBuffer(int N, int K)
{
    if (m_ChSets.empty()) m_Config.kERROR("Lossless encoder: the configuration has no channel sets");
    if (N <= 0 || K <= 0) m_Config.kERROR("Lossless encoder: bad block geometry (%d samples x %d frames)", N, K);
    m_nCoreDelay = m_Config.m_pEncTimeDProc != nullptr ? m_Config.m_pEncTimeDProc->m_nCoreDelay : 0;
    if (m_nCoreDelay > 0 && (Bands(*m_ChSets[0]) != 1 || HasEmbeddedDownMix()))
        m_Config.kERROR("Lossless encoder: a lossy core is coded beside one-band channel sets without an embedded "
                        "downmix");
    m_nN = N;
    m_nK = K;
    m_nT = 0;
    LLEncoderSetup setup;
    setup.frameLength = unsigned(N);
    setup.fullCrc = true;  // always: see the header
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
                m_Config.kERROR("Lossless encoder: channel set %s has no band %u input", s->m_sObjName.c_str(), b);
            for (const CSampleBin<int>* bin : s->m_vBandBins[b])
                if (bin->GetFrame() < uint32_t(N) / bands * uint32_t(K))
                    m_Config.kERROR("Lossless encoder: channel set %s holds less than a block", s->m_sObjName.c_str());
        }
        if (bands >= 2 && s->m_vBandHistory.size() != size_t(n) * size_t(K))
            m_Config.kERROR("Lossless encoder: channel set %s has no band history", s->m_sObjName.c_str());
        if (bands == 4 && s->m_vBand3History.size() != size_t(n) * size_t(K))
            m_Config.kERROR("Lossless encoder: channel set %s has no band-3 history", s->m_sObjName.c_str());
        for (const auto* hist : {&s->m_vBandHistory, &s->m_vBand3History})
            for (const CSampleBin<int>* bin : *hist)
                if (bin->GetTotal() < uint32_t(kHist))
                    m_Config.kERROR("Lossless encoder: channel set %s has a band history shorter than %d values",
                                    s->m_sObjName.c_str(), kHist);
        LLChSetInfo info;
        info.numCh = n;
        info.bitWidth = s->GetCodedBitsPerSample();
        info.sampleRate = s->m_nFsChSet;
        info.replacementGroup = unsigned(s->m_nReplaceChSetGrp);
        info.activeReplacement = s->GetActiveReplaceFlag();
        info.primary = s->GetPrimaryChSetFlag();
        info.chMaskEnabled = s->GetChMaskEnabledFlag();
        info.chMask = s->m_nChMask1;
        SetUpDownMixFields(*s, unsigned(m_nT), info);
        setup.sets.push_back(info);
        m_DstBits.insert(m_DstBits.end(), n, s->GetCodedBitsPerSample());
        m_nT += int(n);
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
        m_Config.kERROR("Lossless encoder: %d lossless channels exceed the %u the decoder decodes",
                        m_nT, CDecLossLessEngine::kMaxChannelsDecoded);
    m_pEncoder = std::make_unique<CLLFrameEncoder>(setup);
    if (!m_pEncoder->Ok()) m_Config.kERROR("Lossless encoder: %s", m_pEncoder->Error().c_str());
    m_nBandCrcMode = 3;
    m_nFrameWords = m_pEncoder->MaxFrameWords();
    m_Out.assign(size_t(m_nFrameWords) * size_t(K), 0);
    m_Copy.assign(m_nBands, std::vector<std::vector<int32_t>>(size_t(m_nT), std::vector<int32_t>(size_t(N) / m_nBands)));
    m_Orig = m_Copy;
    m_FullRate.assign(m_nBands == 2 && HasEmbeddedDownMix() ? size_t(m_nT) : 0, std::vector<int32_t>(size_t(N)));
    m_nLastSaturationSecond = -1;
    m_HistCopy.assign(size_t(m_nT), std::vector<int32_t>(kHist, 0));
    m_Hist3Copy = m_HistCopy;
    m_nFramesMade = 0;
    m_PrevTail.assign(size_t(m_nT), std::vector<int32_t>(kJoinDelay, 0));
    m_CoreDelayLine.assign(size_t(m_nT), std::vector<int32_t>(size_t(m_nCoreDelay), 0));
    m_DecodedCore.clear();
    m_nWritePos = 0;
    if (!m_pDecoder->Init(false)) m_Config.kERROR("Lossless encoder: the verification decoder cannot start");
}

bool CKTLEncLossLess::Fail(const std::string& error)
{
    m_sError = error;
    return false;
}

bool CKTLEncLossLess::ProcessFrame(int frame, int frameCounter)
{
    if (!m_pEncoder) return Fail("CreateBuffer has not run");
    if (frame < 0 || frame >= m_nK) return Fail("frame index outside the block");
    // The set headers take the form the frame's own asset descriptor announces, the one the
    // verification decoder (and any decoder of the stream) reads them by.
    std::string error;
    if (!m_pEncoder->SetOneToOneMapping(m_pDecoder->m_pAssetHdr->bOne2OneMapChannels2Speakers, error))
        return Fail(error);
    const unsigned L = unsigned(m_nN) / m_nBands;
    // The frame is coded from copies: the embedded downmixes are mixed into them, while the
    // sets' bins keep the input for the next frames and the comparison.
    int t = 0;
    for (const CKTLEncChSetObj* set : m_ChSets) {
        for (size_t c = 0; c < set->m_Channels.size(); ++c, ++t) {
            for (unsigned b = 0; b < m_nBands; ++b) {
                const int32_t* p = set->m_vBandBins[b][c]->m_pHistoryEnd + size_t(L) * size_t(frame);
                std::memcpy(m_Orig[b][size_t(t)].data(), p, L * sizeof(int32_t));
                if (m_nCoreDelay > 0) DelayForCore(t, m_Orig[b][size_t(t)].data(), L);
                std::memcpy(m_Copy[b][size_t(t)].data(), m_Orig[b][size_t(t)].data(), L * sizeof(int32_t));
            }
            if (!m_FullRate.empty())
                std::memcpy(m_FullRate[size_t(t)].data(), set->m_Channels[c]->m_pHistoryEnd + size_t(m_nN) * size_t(frame),
                            size_t(m_nN) * sizeof(int32_t));
            const size_t v = c * size_t(m_nK) + size_t(frame);
            if (m_nBands >= 2)
                std::memcpy(m_HistCopy[size_t(t)].data(), set->m_vBandHistory[v]->m_pStart, kHist * sizeof(int32_t));
            if (m_nBands == 4)
                std::memcpy(m_Hist3Copy[size_t(t)].data(), set->m_vBand3History[v]->m_pStart, kHist * sizeof(int32_t));
        }
    }
    if (HasEmbeddedDownMix()) LLESDownMixing(frame, frameCounter > 0 ? frameCounter : m_nFramesMade + 1);
    std::vector<LLSetFrameInput> in(m_ChSets.size());
    t = 0;
    for (size_t s = 0; s < m_ChSets.size(); ++s) {
        const size_t n = m_ChSets[s]->m_Channels.size();
        in[s].bands.assign(m_nBands, std::vector<const int32_t*>(n));
        for (size_t c = 0; c < n; ++c, ++t) {
            for (unsigned b = 0; b < m_nBands; ++b) in[s].bands[b][c] = m_Copy[b][size_t(t)].data();
            if (m_nBands >= 2) in[s].history.push_back(m_HistCopy[size_t(t)].data());
            if (m_nBands == 4) in[s].history3.push_back(m_Hist3Copy[size_t(t)].data());
        }
        if (m_SetInfo[s].dmixPresent) in[s].dmixCodes = DownMixCodes(*m_ChSets[s]);
        if (m_nCoreDelay > 0) {
            // Channels with a decoded core may be coded as its residual.
            const size_t first = size_t(t) - n;
            in[s].residualType = 0xFFFFFFFFu;
            for (size_t c = 0; c < n; ++c) {
                const int32_t* core = first + c < m_DecodedCore.size() ? m_DecodedCore[first + c] : nullptr;
                in[s].core.push_back(core);
                if (core != nullptr && c < 32) in[s].residualType &= ~(1u << c);
            }
        }
    }
    if (frame == 0) {
        m_nWritePos = 0;
        std::fill(m_Out.begin(), m_Out.end(), 0);
    }
    const LLPackResult r = m_pEncoder->EncodeFrame(in, m_Out.data() + m_nWritePos, m_nFrameWords);
    if (!r.ok) return Fail(r.error);
    m_nFramePos = m_nWritePos;
    m_nFrameBytes = r.bytes;
    m_nWritePos += unsigned(r.bytes / 4);
    m_nLSBBytes += r.lsbBytes;
    m_nLossLessBytes += r.bytes;
    ++m_nFramesMade;
    StorePrevFrameDownMixCoefData();
    return true;
}

bool CKTLEncLossLess::DecodeandVerify(int frameCounter, int frame)
{
    CDecLossLessEngine& d = *m_pDecoder;
    d.SetNumFrmLossLessBytes(int(m_nFrameBytes));
    if (!d.DecodeFrame(m_Out.data() + m_nFramePos)) return Fail("the frame does not decode");
    if (d.m_nNumFreqBands != m_nBands) return Fail("Problem with array size mismatch.");
    if (m_nCoreDelay > 0) AddCoreBack();
    for (unsigned b = 0; b < m_nBands; ++b)
        if (!d.AssembleMsbLsbParts(d.m_pnMsbCh[b], m_nT, b)) return Fail("the frame does not decode");
    const int L = m_nN / int(m_nBands);
    std::string failures;
    for (int t = 0; t < m_nT; ++t) {
        int set = 0, c = 0;
        if (GetFrmSizeForObjectByChIndex(t, set, c) != L) return Fail("Problem with array size mismatch.");
        for (unsigned b = 0; b < m_nBands; ++b) {
            const int n = CountDecodedDiffering(t, d.m_pnMsbCh[b][t], m_Copy[b][size_t(t)].data(), L);
            if (n > 0) {
                m_Config.kWARN("Verification Failed in frame # %d\n", frameCounter);
                m_Config.kWARN("Failed in Band %u Channel %d, %d samples differ\n", b, t, n);
                failures += "band " + std::to_string(b) + " channel " + std::to_string(t) + ": " +
                            std::to_string(n) + " samples differ; ";
            }
        }
        // Four-band channels are not joined: their bands and both decimator histories are
        // compared as they were coded.
        if (m_nBands == 4 && !CompareHistories(t, frameCounter))
            failures += "channel " + std::to_string(t) + " decimator history differs; ";
        if (m_nBands == 2 && !HasEmbeddedDownMix()) {
            int* history = nullptr;
            if (!d.GetDecHistoryFreqBand1(t, history)) return Fail("the frame has no band-1 history");
            if (!CompareFullRate(t, *m_ChSets[size_t(set)], c, frame, frameCounter, d.m_pnMsbCh[0][t],
                                 d.m_pnMsbCh[1][t], history))
                failures += "channel " + std::to_string(t) + " differs at the full rate; ";
        }
    }
    if (HasEmbeddedDownMix() && !VerifyDownMixInversion(frameCounter, frame, failures)) return false;
    if (!failures.empty()) return Fail("verification failed in frame " + std::to_string(frameCounter) + ": " + failures);
    return true;
}

void CKTLEncLossLess::DelayForCore(int t, int32_t* frame, unsigned L)
{
    std::vector<int32_t>& line = m_CoreDelayLine[size_t(t)];
    const size_t D = line.size();
    std::vector<int32_t> joined(line);
    joined.insert(joined.end(), frame, frame + L);
    std::memcpy(frame, joined.data(), L * sizeof(int32_t));
    std::memcpy(line.data(), joined.data() + L, D * sizeof(int32_t));
}

// A decoder adds each residual channel's decoded core, brought to the channel's coded
// resolution, to the channel's band-0 MSB part before joining it with the LSB part.
void CKTLEncLossLess::AddCoreBack()
{
    CDecLossLessEngine& d = *m_pDecoder;
    const unsigned L = unsigned(m_nN);
    for (int t = 0; t < m_nT && size_t(t) < m_DecodedCore.size(); ++t) {
        const int32_t* core = m_DecodedCore[size_t(t)];
        if (core == nullptr || !d.IsResidualChEncoded(t)) continue;
        const unsigned lsbs = d.GetScalableLSBs(t, 0), R = d.GetBitsPerSample(t);
        int* x = d.m_pnMsbCh[0][t];
        for (unsigned j = 0; j < L; ++j)
            x[j] = int(uint32_t(x[j]) + uint32_t(CLLObjEncEngine::ScaledCoreSample(core[j], lsbs, R)));
    }
}

// The band-1 and band-3 decimator histories the decoder read for channel t against the ones
// the frame was given.
bool CKTLEncLossLess::CompareHistories(int t, int frameCounter)
{
    bool same = true;
    for (unsigned b : {1u, 3u}) {
        int* decoded = nullptr;
        const bool got = b == 1 ? m_pDecoder->GetDecHistoryFreqBand1(t, decoded)
                                : m_pDecoder->GetDecHistoryFreqBand3(t, decoded);
        const std::vector<int32_t>& sent = b == 1 ? m_HistCopy[size_t(t)] : m_Hist3Copy[size_t(t)];
        const int n = got ? CountDiffering(decoded, sent.data(), kHist) : kHist;
        if (n == 0) continue;
        m_Config.kWARN("Verification Failed in frame # %d\n", frameCounter);
        m_Config.kWARN("Failed in Band %u Channel %d history, %d values differ\n", b, t, n);
        same = false;
    }
    return same;
}

// Joins the decoded bands of channel t and compares them with the set's full-rate input: the
// joined samples lag the input by 14 samples, the first 14 belong to the frame before.
bool CKTLEncLossLess::CompareFullRate(int t, const CKTLEncChSetObj& s, int c, int frame, int frameCounter,
                                      const int* band0, const int* band1, const int* history)
{
    const int L = m_nN / 2;
    std::vector<int32_t> even(static_cast<size_t>(L)), odd(static_cast<size_t>(L));
    m_Decimate.Join(band0, band1, L, history, even.data(), odd.data());
    const int32_t* x = s.m_Channels[size_t(c)]->m_pHistoryEnd + size_t(2 * L) * size_t(frame);
    std::vector<int32_t>& tail = m_PrevTail[size_t(t)];
    auto input = [&](int k) { return k < kJoinDelay ? tail[size_t(k)] : x[k - kJoinDelay]; };
    int n = 0;
    for (int j = 0; j < L; ++j) {
        n += even[size_t(j)] != input(2 * j);
        n += odd[size_t(j)] != input(2 * j + 1);
    }
    std::memcpy(tail.data(), x + 2 * L - kJoinDelay, kJoinDelay * sizeof(int32_t));
    if (n == 0) return true;
    m_Config.kWARN("192kHz PCM Verification Failed in frame # %d\n", frameCounter);
    m_Config.kWARN("Failed in Channel %d, %d samples differ\n", t, n);
    return false;
}

void CKTLEncLossLess::EncodeFrame(int frameCounter, int frame)
{
    if (!ProcessFrame(frame, frameCounter))
        m_Config.kERROR("KTP LossLess->ProcessFrame() failure at Frame #%d: %s\n", frameCounter, m_sError.c_str());
    if (!DecodeandVerify(frameCounter, frame))
        m_Config.kERROR("KTP LossLess->DecodeandVerify() failed at Frame #%d: %s\n", frameCounter, m_sError.c_str());
}

// ---- channel-set queries ----

bool CKTLEncLossLess::GetChMaskForLLCh(int t, unsigned& bit) const
{
    int c = 0;
    const int s = GetObjectByChIndex(t, c);
    return s >= 0 && m_ChSets[size_t(s)]->GetChMaskForCh(c, bit);
}

int CKTLEncLossLess::GetObjectByChIndex(int t, int& c) const
{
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

int CKTLEncLossLess::GetLLChIndexFromChSet(const CKTLEncChSetObj* set, int c) const
{
    int first = 0;
    for (const CKTLEncChSetObj* s : m_ChSets) {
        if (s == set) return c >= 0 && c < int(s->m_Channels.size()) ? first + c : -1;
        first += int(s->m_Channels.size());
    }
    return -1;
}

int CKTLEncLossLess::GetOrigBitsPerSample(int t) const
{
    int c = 0;
    const int s = GetObjectByChIndex(t, c);
    return s < 0 ? 0 : m_ChSets[size_t(s)]->GetOrigBitsPerSample();
}

int CKTLEncLossLess::GetFrmSizeForObjectByChIndex(int t, int& set, int& c) const
{
    set = GetObjectByChIndex(t, c);
    if (set < 0 || size_t(set) >= m_pDecoder->m_pChSetDecoders.size()) return -1;
    return int(m_pDecoder->m_pChSetDecoders[size_t(set)]->m_nSamplesPerFrame);
}

bool CKTLEncLossLess::ChSetHasCorePrmCh(int n) const
{
    return n >= 0 && size_t(n) < m_ChSets.size() && m_ChSets[size_t(n)]->ChSetHasCorePrmCh();
}

int CKTLEncLossLess::GetTotalNumLLChannels(int n) const
{
    if (n < 0 || size_t(n) >= m_ChSets.size()) n = int(m_ChSets.size()) - 1;
    int total = 0;
    for (int s = 0; s <= n; ++s) total += int(m_ChSets[size_t(s)]->m_Channels.size());
    return total;
}

int CKTLEncLossLess::GetNumChInPrimaryChSetGrp(int& last) const
{
    int n = 0;
    last = 0;
    for (size_t s = 0; s < m_ChSets.size() && m_ChSets[s]->GetPrimaryChSetFlag(); ++s) {
        n += int(m_ChSets[s]->m_Channels.size());
        last = int(s);
    }
    return n;
}

namespace {
bool Parallel(const CKTLEncChSetObj& s) { return !s.GetPrimaryChSetFlag() && !s.GetHierChSetFlag(); }
}  // namespace

int CKTLEncLossLess::GetLastParallelChSetIndex() const
{
    for (int s = int(m_ChSets.size()) - 1; s >= 0; --s)
        if (Parallel(*m_ChSets[size_t(s)])) return s;
    return -1;
}

int CKTLEncLossLess::GetPrevParallelChSetIndex(unsigned n) const
{
    if (n >= m_ChSets.size()) return -1;
    for (int s = int(n) - 1; s >= 0; --s)
        if (Parallel(*m_ChSets[size_t(s)])) return s;
    return -1;
}

int CKTLEncLossLess::GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const
{
    return m_Config.m_pEncTimeDProc->GetNumChInPrevHierChSet(set);
}

int CKTLEncLossLess::GetPrevHierChSetIndex(const CKTLEncChSetObj* set) const
{
    if (!m_ChSets.empty() && m_ChSets[0] == set) return -1;
    if (set->GetPrimaryChSetFlag()) return 0;
    int last = -1;
    for (size_t s = 0; s < m_ChSets.size() && m_ChSets[s] != set; ++s)
        if (m_ChSets[s]->GetHierChSetFlag()) last = int(s);
    return last;
}
