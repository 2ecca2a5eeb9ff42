// CKTLDecOutput by channel arrangement (AMODE): the mono files and buffers of each arrangement,
// and its front, centre/LFE and surround stereo files and buffers. One table per output kind
// serves both the file opening and the frame filling.
#include <cstdio>
#include <optional>
#include <string>

#include "core/Frame.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/DecOutputChannels.h"
#include "decoder/frontend/PCMAudioBuffer.h"

namespace {

constexpr unsigned kDecodeModeFadeOnResync = 0x800;  // decode mode 2048
constexpr int kLFE = -1;                              // the decoder's LFE channel, not a decoded index

// One mono output: the decoded channel it takes and its mask (C 1, L 2, R 4, P 8, Q 16, LFE 32,
// Cs 64); mono file and buffer k take decoded channel k.
struct MonoEntry {
    int decoded;
    unsigned mask;
};

// The arrangement's mono outputs in the order they are opened and filled; the LFE (with an LFE
// count above 0) comes last. Returns the count.
int MonoArrangement(int amode, int lfeCount, MonoEntry* out) {
    static const MonoEntry kC = {0, 1};
    int n = 0;
    if (amode == 0) {
        out[n++] = kC;
    } else if (amode <= 4 || amode == 6 || amode == 8) {
        out[n++] = {0, 2};
        out[n++] = {1, 4};
        if (amode == 6) out[n++] = {2, 64};
        if (amode == 8) out[n++] = {2, 8}, out[n++] = {3, 16};
    } else {
        out[n++] = {1, 2};
        out[n++] = {2, 4};
        if (amode == 7) out[n++] = {3, 64};
        if (amode >= 9) out[n++] = {3, 8}, out[n++] = {4, 16};
        out[n++] = kC;
    }
    if (lfeCount > 0) out[n++] = {kLFE, 32};
    return n;
}

// One stereo output: slot (0 front, 1 centre/LFE, 2 surround), left and right decoded channels,
// pair mask, and the channel whose rate and width the file takes.
struct StereoEntry {
    int slot, left, right;
    unsigned mask;
    int source;
};

int StereoArrangement(int amode, int lfeCount, StereoEntry* out) {
    int n = 0;
    if (amode == 0) {
        out[n++] = {1, 0, kLFE, 33, 0};
        return n;
    }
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
    return n;
}

const char* MonoLetters(unsigned mask) {
    switch (mask) {
    case 1: return "C";
    case 2: return "L";
    case 4: return "R";
    case 8: return "P";
    case 16: return "Q";
    case 32: return "B";
    default: return "Cs";
    }
}

const char* MonoText(unsigned mask) {
    switch (mask) {
    case 1: return "center channel";
    case 2: return "front L channel";
    case 4: return "front R channel";
    case 8: return "rear L channel";
    case 16: return "rear R channel";
    case 32: return "LFE channel";
    default: return "center surround channel";
    }
}

const char* const kStereoNames[3] = {"Front", "CntLFE", "Srrd"};
const char* const kStereoTexts[3] = {"front L/R channels", "center/LFE channels", "rear L/R channels"};

// Decoded channel k, or the decoder's LFE channel (the channel labelled LFE1, else the core's LFE
// slot); null for an index out of range.
CBufferAudioCh* Channel(CDecLossyEngine& lossy, int k) {
    if (k == kLFE) {
        if (CBufferAudioCh* lfe = KTLDecBufferByChMask(lossy, 0x20)) return lfe;
        k = lossy.m_nLFEChMap;
    }
    return k >= 0 && k < CDecLossyEngine::kNumDecBuffers ? &lossy.m_DecBuffer[k] : nullptr;
}

// The base of the files named by arrangement: "_DwnMix_" follows it while the core down-mixes.
std::string ArrangementBase(const CDecLossyEngine& lossy, const char* base) {
    const CFrame* core = lossy.CoreFrame();
    return std::string(base) + (core != nullptr && core->m_bDwnMixActive ? "_DwnMix_" : "");
}

}  // namespace

bool CKTLDecOutput::OpenMonoOutputFilesByAMODE(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                               unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    ReadLayout(*lossy);
    const std::string named = ArrangementBase(*lossy, base);
    MonoEntry entries[8];
    const int n = MonoArrangement(m_nAMODE, m_nLFECount, entries);
    printf("Decoded audio will be stored in the following files:\n");
    for (int i = 0; i < n; ++i) {
        const CBufferAudioCh* src = Channel(*lossy, entries[i].decoded);
        if (src == nullptr) return false;
        // File k is decoded channel k's; the LFE takes the next file after the table's channels.
        const int k = entries[i].decoded == kLFE ? i : entries[i].decoded;
        const std::string name = named + MonoLetters(entries[i].mask) + ".wav";
        if (!OpenFile(m_MonoFile[k], name, *src, 1, baseRate, code)) return false;
        m_MonoFile[k].SetChMask(src->GetChMaskEnabled() ? src->nChMask : 0u);
        printf("\t%s for %s\n", name.c_str(), MonoText(entries[i].mask));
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
    StereoEntry entries[3];
    const int n = StereoArrangement(m_nAMODE, m_nLFECount, entries);
    printf("Decoded audio will be stored in the following files:\n");
    for (int i = 0; i < n; ++i) {
        const StereoEntry& e = entries[i];
        const CBufferAudioCh* src = Channel(*lossy, e.source);
        if (src == nullptr) return false;
        const std::string name = named + kStereoNames[e.slot] + ".wav";
        if (!OpenFile(m_StereoFile[e.slot], name, *src, 2, baseRate, code)) return false;
        m_StereoFile[e.slot].SetChMask(e.mask);
        m_nStereoPairMask[e.slot] = e.mask;
        printf("\t%s for %s\n", name.c_str(), kStereoTexts[e.slot]);
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::ArrangementLimit(const CDecLossyEngine& lossy, bool limit) {
    const bool lossless = lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !lossy.GetDecodeMode(kDecodeModeFadeOnResync);
    return lossless ? limit : true;
}

CDecLossyEngine* CKTLDecOutput::PrepareArrangementFill(CKTLDecHdl* decoder, bool baseRate, bool mono) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr) return nullptr;
    if (!m_bLayoutInit && !(mono ? InitMonoOutputBuffer(decoder) : InitStereoOutputBuffer(decoder))) return nullptr;
    TrimDecoded(*lossy, baseRate);
    return lossy;
}

bool CKTLDecOutput::CreateDecodedMonoPCMAudioBufferByAMODE(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                           bool baseRate, bool limit, unsigned) {
    if (buffers == nullptr) return false;
    CDecLossyEngine* lossy = PrepareArrangementFill(decoder, baseRate, true);
    if (lossy == nullptr) return false;
    const bool lim = ArrangementLimit(*lossy, limit);
    MonoEntry entries[8];
    const int n = MonoArrangement(m_nAMODE, m_nLFECount, entries);
    for (int i = 0; i < n; ++i) {
        const int k = entries[i].decoded == kLFE ? i : entries[i].decoded;
        CBufferAudioCh* ch = Channel(*lossy, entries[i].decoded);
        CKTLPCMAudioBuffer* pcm = buffers[k];
        if (ch == nullptr || pcm == nullptr) continue;
        KTLDecFillSource source(*lossy, ch, nullptr);
        pcm->FillMono(source.get(), baseRate, lim);
        // Dual mono (AMODE 1) gives both channels the left mask.
        const unsigned mask = m_nAMODE == 1 ? 2u : entries[i].mask;
        if (ch->GetChMaskEnabled()) pcm->SetChMask(mask);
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
    StereoEntry entries[3];
    const int n = StereoArrangement(m_nAMODE, m_nLFECount, entries);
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
        pcm->FillStereo(l.get(), r ? r->get() : nullptr, baseRate, lim);
        pcm->SetChMask(e.mask);
        filled |= 1u << e.slot;
    }
    const CKTLPCMAudioBuffer* result = m_nAMODE == 0 ? cntLFE : front;
    return result != nullptr ? result->m_nDataSize : 0;
}
