// CKTLDecOutput by channel arrangement (AMODE): the mono files and buffers of each arrangement,
// and its front, centre/LFE and surround stereo files and buffers, with the extended-surround
// channels decoded beside the arrangement (decoded 5 and 6: the "S1" and "S2" mono files, the
// "ES" stereo file) unless the decoder down-mixes. One table per output kind serves both the
// file opening and the frame filling.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "core/Frame.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/internal/DecOutputChannels.h"
#include "decoder/frontend/PCMAudioBuffer.h"

namespace {

constexpr unsigned kDecodeModeFadeOnResync = 0x800; // decode mode 2048
constexpr int kLFE = -1;                            // the decoder's LFE channel, not a decoded index

// One mono output: the decoded channel it takes, the file and buffer index, its mask (C 1, L 2,
// R 4, P 8, Q 16, LFE 32, Cs 64; an extended-surround channel takes the mask of its decoded
// channel's label, 64 alone or 128 and 256 for a pair), its letters and its line.
struct MonoEntry {
    int decoded;
    int index;
    unsigned mask;
    const char* letters;
    const char* text;
};

const MonoEntry kMonoC = {0, 0, 1, "C", "center channel"};

MonoEntry Primary(int decoded, unsigned mask) {
    switch (mask) {
    case 2:
        return {decoded, decoded, mask, "L", "front L channel"};
    case 4:
        return {decoded, decoded, mask, "R", "front R channel"};
    case 8:
        return {decoded, decoded, mask, "P", "rear L channel"};
    case 16:
        return {decoded, decoded, mask, "Q", "rear R channel"};
    default:
        return {decoded, decoded, mask, "Cs", "center surround channel"};
    }
}

// The arrangement's mono outputs in the order they are opened and filled: the arrangement's
// channels (file and buffer k from decoded k), then, each at the next index, the LFE (with an
// LFE count above 0) and the extended-surround channels (esCount of them: decoded 5, then 6).
// Returns the count.
int MonoArrangement(int amode, int lfeCount, int esCount, MonoEntry* out) {
    int n = 0;
    if (amode == 0) {
        out[n++] = kMonoC;
    } else if (amode <= 4 || amode == 6 || amode == 8) {
        out[n++] = Primary(0, 2);
        out[n++] = Primary(1, 4);
        if (amode == 6) out[n++] = Primary(2, 64);
        if (amode == 8) out[n++] = Primary(2, 8), out[n++] = Primary(3, 16);
    } else {
        out[n++] = Primary(1, 2);
        out[n++] = Primary(2, 4);
        if (amode == 7) out[n++] = Primary(3, 64);
        if (amode >= 9) out[n++] = Primary(3, 8), out[n++] = Primary(4, 16);
        out[n++] = kMonoC;
    }
    if (lfeCount > 0) out[n] = {kLFE, n, 32, "B", "LFE channel"}, ++n;
    if (esCount > 0) out[n] = {5, n, esCount == 1 ? 64u : 128u, "S1", "ES S1 channel"}, ++n;
    if (esCount > 1) out[n] = {6, n, 256, "S2", "ES S2 channel"}, ++n;
    return n;
}

// One stereo output: slot (0 front, 1 centre/LFE, 2 surround, 3 extended surround), left and
// right decoded channels, pair mask, and the channel whose rate and width the file takes.
struct StereoEntry {
    int slot, left, right;
    unsigned mask;
    int source;
};

// With esMask (the masks of decoded 5 and 6 together) above 0, slot 3 takes the two
// extended-surround channels after the others.
int StereoArrangement(int amode, int lfeCount, unsigned esMask, StereoEntry* out) {
    int n = 0;
    if (amode == 0) {
        out[n++] = {1, 0, kLFE, 33, 0};
    } else {
        // Arrangements with a centre carry it in decoded 0 and the rest one channel later.
        const bool centre = amode == 5 || amode == 7 || amode >= 9;
        const int f = centre ? 1 : 0;
        out[n++] = {0, f, f + 1, 6, f};
        if (amode >= 6) {
            const unsigned srrd = (amode == 6 || amode == 7) ? 64 : 24;
            out[n++] = {2, f + 2, f + 3, srrd, f + 2};
        }
        if (centre) {
            out[n++] = {1, 0, kLFE, 33, 0};
        } else if (lfeCount > 0) {
            out[n++] = {1, 4, kLFE, 33, kLFE};
        }
    }
    if (esMask != 0) out[n++] = {3, 5, 6, esMask, 5};
    return n;
}

const char* const kStereoNames[4] = {"Front", "CntLFE", "Srrd", "ES"};
const char* const kStereoLines[4] = {"\t%s for front L/R channels\n", "\t%s for center/LFE channels\n",
                                     "\t%s for rear L/R channels\n", "\t%s      for ES    L/R channels\n"};

// Decoded channel k, or the decoder's LFE channel (the channel labelled LFE1, else the core's LFE
// slot); null for an index out of range.
CBufferAudioCh* Channel(CDecLossyEngine& lossy, int k) {
    if (k == kLFE) {
        if (CBufferAudioCh* lfe = KTLDecBufferByChMask(lossy, 0x20)) return lfe;
        k = lossy.m_nLFEChMap;
    }
    return k >= 0 && k < CDecLossyEngine::kNumDecBuffers ? &lossy.m_DecBuffer[k] : nullptr;
}

// Whether the decoder down-mixes: its core frame is down-mixed, or the down-mix decode mode is on.
bool DownMixes(const CDecLossyEngine& lossy) {
    const CFrame* core = lossy.CoreFrame();
    return (core != nullptr && core->m_bDwnMixActive) || lossy.GetDecodeMode(DECMODE_DOWNMIX);
}

// The extended-surround channels written beside the arrangement's: none while the decoder
// down-mixes.
int ExtendedSurroundOut(const CDecLossyEngine& lossy, int esCount) {
    return DownMixes(lossy) ? 0 : std::clamp(esCount, 0, 2);
}

// The mask of the stereo extended-surround slot: the labels of decoded 5 and 6 together, 0 when
// the slot is not written.
unsigned ExtendedSurroundMask(const CDecLossyEngine& lossy, int esCount) {
    if (ExtendedSurroundOut(lossy, esCount) == 0) return 0;
    unsigned mask = 0, m = 0;
    for (int k : {5, 6})
        if (lossy.m_DecBuffer[k].GetChMask(m)) mask |= m;
    return mask;
}

constexpr int kMaxMonoEntries = 9;

// The base of the files named by arrangement: "_DwnMix_" follows it while the core down-mixes.
std::string ArrangementBase(const CDecLossyEngine& lossy, const char* base) {
    return std::string(base) + (DownMixes(lossy) ? "_DwnMix_" : "");
}

} // namespace

bool CKTLDecOutput::OpenMonoOutputFilesByAMODE(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                               unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    ReadLayout(*lossy);
    const std::string named = ArrangementBase(*lossy, base);
    MonoEntry entries[kMaxMonoEntries];
    const int n = MonoArrangement(m_nAMODE, m_nLFECount, ExtendedSurroundOut(*lossy, m_nESCount), entries);
    decreport::Say("Decoded audio will be stored in the following files:\n");
    for (int i = 0; i < n; ++i) {
        const MonoEntry& e = entries[i];
        const CBufferAudioCh* src = Channel(*lossy, e.decoded);
        if (src == nullptr) return false;
        const std::string name = named + e.letters + ".wav";
        if (!OpenFile(m_MonoFile[e.index], name, *src, 1, baseRate, code)) return false;
        m_MonoFile[e.index].SetChMask(src->GetChMaskEnabled() ? src->nChMask : 0u);
        decreport::Say("\t%s for %s\n", name.c_str(), e.text);
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::OpenStereoOutputFilesByAMODE(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                                 unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    ReadLayout(*lossy);
    const std::string named = ArrangementBase(*lossy, base);
    StereoEntry entries[4];
    const int n = StereoArrangement(m_nAMODE, m_nLFECount, ExtendedSurroundMask(*lossy, m_nESCount), entries);
    decreport::Say("Decoded audio will be stored in the following files:\n");
    for (int i = 0; i < n; ++i) {
        const StereoEntry& e = entries[i];
        const CBufferAudioCh* src = Channel(*lossy, e.source);
        if (src == nullptr) return false;
        const std::string name = named + kStereoNames[e.slot] + ".wav";
        if (!OpenFile(m_StereoFile[e.slot], name, *src, 2, baseRate, code)) return false;
        m_StereoFile[e.slot].SetChMask(e.mask);
        m_nStereoPairMask[e.slot] = e.mask;
        decreport::Say(kStereoLines[e.slot], name.c_str());
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::ArrangementLimit(const CDecLossyEngine& lossy, bool limit) {
    const bool lossless =
        lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !lossy.GetDecodeMode(kDecodeModeFadeOnResync);
    return lossless ? limit : true;
}

CDecLossyEngine* CKTLDecOutput::PrepareArrangementFill(CKTLDecHdl* decoder, bool baseRate, bool mono) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr) return nullptr;
    if (!m_bLayoutInit && !(mono ? InitMonoOutputBuffer(decoder) : InitStereoOutputBuffer(decoder)))
        return nullptr;
    TrimDecoded(*lossy, baseRate);
    return lossy;
}

bool CKTLDecOutput::CreateDecodedMonoPCMAudioBufferByAMODE(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                           bool baseRate, bool limit, unsigned) {
    if (buffers == nullptr) return false;
    CDecLossyEngine* lossy = PrepareArrangementFill(decoder, baseRate, true);
    if (lossy == nullptr) return false;
    const bool lim = ArrangementLimit(*lossy, limit);
    MonoEntry entries[kMaxMonoEntries];
    const int n = MonoArrangement(m_nAMODE, m_nLFECount, ExtendedSurroundOut(*lossy, m_nESCount), entries);
    for (int i = 0; i < n; ++i) {
        CBufferAudioCh* ch = Channel(*lossy, entries[i].decoded);
        CKTLPCMAudioBuffer* pcm = buffers[entries[i].index];
        if (ch == nullptr || pcm == nullptr) continue;
        KTLDecFillSource source(*lossy, ch, nullptr);
        pcm->m_nOutBitDepth = m_nOutBitDepth;
        pcm->FillMono(source.get(), baseRate, lim);
        // Every buffer takes the mask of the file it is written to, dual mono (AMODE 1) included:
        // its second channel under the left mask too would be mapped onto the first channel's
        // file, already written, and its own file would get only silence.
        if (ch->GetChMaskEnabled()) pcm->SetChMask(entries[i].mask);
    }
    return true;
}

int CKTLDecOutput::CreateDecodedStereoPCMAudioBuffer(CKTLDecHdl* decoder, CKTLPCMAudioBuffer* front,
                                                     CKTLPCMAudioBuffer* cntLFE, CKTLPCMAudioBuffer* srrd,
                                                     CKTLPCMAudioBuffer* es, bool baseRate, unsigned& filled,
                                                     bool limit) {
    filled = 0;
    CDecLossyEngine* lossy = PrepareArrangementFill(decoder, baseRate, false);
    if (lossy == nullptr) return -1;
    const bool lim = ArrangementLimit(*lossy, limit);
    CKTLPCMAudioBuffer* const slots[4] = {front, cntLFE, srrd, es};
    StereoEntry entries[4];
    const int n = StereoArrangement(m_nAMODE, m_nLFECount, ExtendedSurroundMask(*lossy, m_nESCount), entries);
    for (int i = 0; i < n; ++i) {
        const StereoEntry& e = entries[i];
        CKTLPCMAudioBuffer* pcm = slots[e.slot];
        CBufferAudioCh* left = Channel(*lossy, e.left);
        if (pcm == nullptr || left == nullptr) continue;
        // Without an LFE the centre is paired with silence.
        CBufferAudioCh* right = e.right == kLFE && m_nLFECount == 0 ? nullptr : Channel(*lossy, e.right);
        KTLDecFillSource l(*lossy, left, nullptr);
        std::optional<KTLDecFillSource> r;
        if (right != nullptr) r.emplace(*lossy, right, nullptr);
        pcm->m_nOutBitDepth = m_nOutBitDepth;
        pcm->FillStereo(l.get(), r ? r->get() : nullptr, baseRate, lim);
        pcm->SetChMask(e.mask);
        filled |= 1u << e.slot;
    }
    const CKTLPCMAudioBuffer* result = m_nAMODE == 0 ? cntLFE : front;
    return result != nullptr ? result->m_nDataSize : 0;
}
