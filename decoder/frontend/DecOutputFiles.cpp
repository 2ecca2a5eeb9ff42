// CKTLDecOutput: the layout it reads and the files it opens, by channel set, by requested
// speaker layout and by mix channel.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/internal/DecOutputChannels.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/DecSubStream.h"
#include "decoder/engine/StereoPairs.h"
#include "streamformat/SubStrmDump.h"

// Turns the decoded channel descriptions, or a requested speaker mask, into a set of open WAV
// files. The open calls build a base name from the path, find the lossy engine behind the decoder
// handle, and then go by channel mask, mix channel index or speaker position. Mono and stereo
// files are tagged with the identity they were opened for, which the frame writer later compares
// with the PCM buffers. A finished open sets m_bLayoutInit; a failed one returns at once and
// leaves the files opened before it open. The description table is indexed by bit position, so
// mask 0x20 reads entry 5.
const char* const pChMaskDescripA[28] = {
    "front center channel",
    "front left channel",
    "front right channel",
    "left surround channel",
    "right surround channel",
    "low frequency effects 1 channel",
    "center surround channel",
    "left rear surround channel",
    "right rear surround channel",
    "left side surround channel",
    "right side surround channel",
    "left of center channel",
    "right of center channel",
    "left height channel",
    "center height channel",
    "right height channel",
    "low frequency effects 2 channel",
    "left wide channel",
    "right wide channel",
    "overhead channel",
    "left height side channel",
    "right height side channel",
    "center height rear channel",
    "left height rear channel",
    "right height rear channel",
    "center low front channel",
    "left low front channel",
    "right low front channel",
};

namespace {

constexpr unsigned kChL = 0x2;
constexpr unsigned kChLFE1 = 0x20;

// Label index of a channel mask: the smallest k with 2^k not below it; -1 past the 28 labels.
int LabelIndex(unsigned mask) {
    // For a single bit this is its position: 0x20 gives 5. A mask of 0 gives 0, the same as mask
    // 0x1, so callers rule out 0 first. A mask of several bits gives the position above its
    // highest bit, as 0x6 gives 3, so pairs have to be split before they are looked up.
    int k = 0;
    while (k < 32 && (1ull << k) < mask)
        ++k;
    return k < 28 ? k : -1;
}

const char* Label(unsigned mask) {
    const int k = LabelIndex(mask);
    return k < 0 ? "0" : pChMaskPrefixA[k];
}

const char* Describe(unsigned mask) {
    const int k = LabelIndex(mask);
    return k < 0 ? "unknown channel" : pChMaskDescripA[k];
}

// The path less its extension: from the last "." of the last path component on.
std::string BaseOf(const char* path) {
    // The slash test keeps a dot in a directory name from being taken for an extension: "a.b/out"
    // stays whole, while "a.b/out.wav" becomes "a.b/out".
    std::string s = path;
    const size_t dot = s.rfind('.');
    const size_t slash = s.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
    return s;
}

// The base of a file set's names: the path less its extension, then with an index above 0
// "-<index>" (stereo files) or "-<index>-" (mono files).
std::string OutputBase(const char* path, bool stereo, int index) {
    std::string base = BaseOf(path);
    // With "out.wav" and index 2 the base is "out-2" for stereo and "out-2-" for mono. Mono mask
    // names append the label directly to the base, whereas stereo names bring their own
    // underscore.
    if (index > 0) {
        base += '-';
        base += std::to_string(index);
        if (!stereo) base += '-';
    }
    return base;
}

void AnnounceFiles() {
    decreport::Say("Decoded audio will be stored in the following files:\n");
}

} // namespace

// Walks down from whatever level the handle stands at, taking sub-stream 0 and asset 0 on the way,
// so only the first asset's lossy engine is ever reached. A failed cast or an absent stage gives
// null, which callers must check. Ownership stays with the decoder, so the result must not be
// deleted or kept beyond it.
CDecLossyEngine* KTLDecResolveLossyEngine(CKTLDecHdl* decoder) {
    if (decoder == nullptr) return nullptr;
    switch (decoder->level) {
    case 1:
        return dynamic_cast<CDecLossyEngine*>(decoder);
    case 2: {
        CKTLDecEngine* e = dynamic_cast<CKTLDecEngine*>(decoder);
        return e != nullptr ? e->m_pLossyEngine.get() : nullptr;
    }
    case 3: {
        CKTLDecSubStream* s = dynamic_cast<CKTLDecSubStream*>(decoder);
        CKTLDecEngine* e = s != nullptr ? s->GetAssetDecoderByIndex(0) : nullptr;
        return e != nullptr ? e->m_pLossyEngine.get() : nullptr;
    }
    case 4: {
        CKTLDecStreamEngine* s = dynamic_cast<CKTLDecStreamEngine*>(decoder);
        CKTLDecSubStream* core = s != nullptr ? s->GetSubStreamDecoderByIndex(0) : nullptr;
        CKTLDecEngine* e = core != nullptr ? core->GetAssetDecoderByIndex(0) : nullptr;
        return e != nullptr ? e->m_pLossyEngine.get() : nullptr;
    }
    default:
        return nullptr;
    }
}

void CKTLDecOutput::SetParent(CKTLDecStream* parent) {
    // Only the address of the parent's input is kept, so that input has to outlive its use here; a
    // null parent clears it.
    m_pInput = parent != nullptr ? &parent->Input() : nullptr;
}

// Splits a slot's mask into its left and right halves, lower bit first. For 0x6 that gives 0x2 and
// 0x4. An empty mask or one with more than two bits returns false with both halves 0, though count
// is still filled in.
bool CKTLDecOutput::DecomposeStereoChMask(unsigned mask, unsigned& count, unsigned& first, unsigned& second) {
    count = unsigned(__builtin_popcount(mask));
    first = second = 0;
    if (count != 1 && count != 2) return false;
    // Unsigned negation leaves just the lowest set bit in common with the mask: for 0x18 it
    // isolates 0x8, and the rest, 0x10, becomes the second half.
    first = mask & (~mask + 1);
    second = mask & ~first;
    // The LFE goes to the second half whenever its bit is the lower one: 0x60 becomes 0x40 and
    // 0x20. A lone 0x20 therefore ends with first 0 and second 0x20, so callers have to cope with
    // an empty first half.
    if (first == kChLFE1) std::swap(first, second);
    return true;
}

void CKTLDecOutput::ReadLayout(const CDecLossyEngine& lossy) {
    // The core's frame gives the arrangement and LFE of a decode with a core (the down-mix's
    // while it down-mixes); the decoded channel masks give the LFE of any other.
    const CFrame* core = lossy.CoreFrame();
    m_nAMODE = core != nullptr ? core->GetLocalAMODE(false) : 0;
    m_nLFECount = 0;
    // Either source is enough to set the count, and it stays at 1 however many buffers carry the
    // bit.
    for (const CBufferAudioCh& b : lossy.m_DecBuffer)
        if (b.GetChMaskEnabled() && (b.nChMask & kChLFE1) != 0) m_nLFECount = 1;
    if (core != nullptr && core->GetLocalLFF(false) != 0) m_nLFECount = 1;
    // The extension channels the core frame decoder published behind the core's (0, 1 or 2).
    m_nESCount = core != nullptr ? std::clamp(core->m_nNumXChCh, 0, 2) : 0;
}

bool CKTLDecOutput::OpenFile(CStereo& file, const std::string& name, const CBufferAudioCh& source,
                             int channels, bool baseRate, unsigned code) {
    int bits = source.nBitWidth;
    // Output code 1 raises narrower sources to 24 bits before the depth cap below, so the cap
    // still wins: a 16-bit source with code 1 and an output depth of 16 opens a 16-bit file.
    if (code == 1 && bits < 24) bits = 24;
    // The file holds whole bytes per sample, as the PCM buffers fill them, and no more than the
    // asked-for output bit depth (the fills requantise a wider channel to it).
    bits = (bits + 7) / 8 * 8;
    if (m_nOutBitDepth > 0 && bits > m_nOutBitDepth) bits = m_nOutBitDepth;
    // The file object is reused between opens, so whatever it still holds is closed before the new
    // name is opened.
    file.CloseFile();
    return file.OpenFile(name.c_str(), source.GetSampleRate(baseRate), channels, bits);
}

// Names the file from the path's base, an underscore and the suffix, so "a/b.wav" with suffix "x"
// gives "a/b_x.wav". It is opened with two channels, and the name is announced before the open is
// tried, so the message appears even if the open fails.
bool CKTLDecOutput::OpenSPDIFOutputFile(const char* path, const char* suffix, const char* text, int rate,
                                        int bits) {
    if (path == nullptr || suffix == nullptr) return false;
    decreport::Say("%s will be stored in the following file:\n", text != nullptr ? text : "");
    const std::string name = BaseOf(path) + "_" + suffix + ".wav";
    decreport::Say("\t%s\n", name.c_str());
    m_SPDIFFile.CloseFile();
    return m_SPDIFFile.OpenFile(name.c_str(), rate, 2, bits);
}

void CKTLDecOutput::SetMaxWavDataBytes(uint64_t n) {
    for (CStereo& f : m_MonoFile)
        f.SetMaxWavDataBytes(n);
    for (CStereo& f : m_StereoFile)
        f.SetMaxWavDataBytes(n);
    m_SPDIFFile.SetMaxWavDataBytes(n);
}

// Covers the mono and stereo sets and reports success whatever the closes do. The S/PDIF file and
// m_bLayoutInit are not touched.
bool CKTLDecOutput::CloseOutputFiles() {
    for (CStereo& f : m_MonoFile)
        f.CloseFile();
    for (CStereo& f : m_StereoFile)
        f.CloseFile();
    return true;
}

bool CKTLDecOutput::OpenOutputFiles(CKTLDecHdl* decoder, const char* path, bool stereo, bool baseRate,
                                    unsigned code, int index) {
    // Tested before the base is built, since a std::string cannot be made from a null pointer.
    if (path == nullptr) return false;
    const std::string base = OutputBase(path, stereo, index);
    return stereo ? OpenStereoOutputFilesByChSet(decoder, base.c_str(), baseRate, code)
                  : OpenMonoOutputFilesByChSet(decoder, base.c_str(), baseRate, code);
}

bool CKTLDecOutput::OpenOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* path, bool stereo,
                                                    bool baseRate, unsigned code, unsigned spkrOutMask,
                                                    int index) {
    // A mask of 0 means no particular layout was requested. The untouched path is handed on,
    // because OpenOutputFiles adds the index itself and would otherwise add it twice.
    if (spkrOutMask == 0) return OpenOutputFiles(decoder, path, stereo, baseRate, code, index);
    if (path == nullptr) return false;
    const std::string base = OutputBase(path, stereo, index);
    return stereo ? OpenStereoOutputFilesBySpkrOutActMask(decoder, base.c_str(), baseRate, code, spkrOutMask)
                  : OpenMonoOutputFilesBySpkrOutActMask(decoder, base.c_str(), baseRate, code, spkrOutMask);
}

// Opens file k for decoded buffer k, so a skipped buffer leaves a gap in m_MonoFile rather than
// moving later files down. The description is chosen in the order speaker position, mix index,
// mask; the tagging below and the frame writer use the same order, and the three have to stay in
// step.
bool CKTLDecOutput::OpenMonoOutputFilesByChSet(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                               unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    AnnounceFiles();
    for (int k = 0; k < CDecLossyEngine::kNumDecBuffers; ++k) {
        const CBufferAudioCh& ch = lossy->m_DecBuffer[k];
        CStereo& file = m_MonoFile[k];
        std::string name, text;
        char buf[96];
        if (ch.GetSpkCfgEnabled()) {
            name = std::string(base) + "_" + std::to_string(ch.nSpkCfg[0]) + "_" +
                   std::to_string(ch.nSpkCfg[1]) + "_" + std::to_string(ch.nSpkCfg[2]) + ".wav";
            snprintf(buf, sizeof buf, "speaker channel at (%d, %d, %d)", ch.nSpkCfg[0], ch.nSpkCfg[1],
                     ch.nSpkCfg[2]);
            text = buf;
        } else if (ch.GetMixChEnabled()) {
            name = std::string(base) + "_" + std::to_string(ch.nMixChIndex) + ".wav";
            snprintf(buf, sizeof buf, "asset mixing ch index (%u)", ch.nMixChIndex);
            text = buf;
        } else if (ch.GetChMaskEnabled() && ch.nChMask != 0) {
            if (ch.GetLtRtFlag()) {
                // In an Lt/Rt pair the left bit 0x2 alone decides the side; a flagged channel
                // without it is named as the right total.
                const bool left = (ch.nChMask & kChL) != 0;
                name = std::string(base) + (left ? "Lt" : "Rt") + ".wav";
                text = left ? "left total channel" : "right total channel";
            } else {
                // A mask beyond the 28 labels has no file name of its own, so the channel gets no
                // file and the loop goes on.
                if (LabelIndex(ch.nChMask) < 0) continue;
                name = std::string(base) + Label(ch.nChMask) + ".wav";
                text = Describe(ch.nChMask);
            }
        } else {
            continue;
        }
        if (!OpenFile(file, name, ch, 1, baseRate, code)) return false;
        // Tagging follows the open, and WriteMonoPCMOutputFiles finds a buffer's file by this tag
        // and not by the name.
        if (ch.GetSpkCfgEnabled()) {
            file.SetSpeakerCfg(ch.nSpkCfg[0], ch.nSpkCfg[1], ch.nSpkCfg[2]);
        } else if (ch.GetMixChEnabled()) {
            file.SetMixChIndex(0, ch.nMixChIndex);
        } else {
            file.SetChMask(ch.nChMask);
        }
        decreport::Say("\t%s for %s\n", name.c_str(), text.c_str());
    }
    // With this set, CreateDecodedMonoPCMAudioBuffer no longer calls InitMonoOutputBuffer.
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::OpenStereoOutputFilesByChSet(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                                 unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    ReadLayout(*lossy);
    if (!KTLDecAllowStereoOutput(*lossy, false, code)) return false;
    // The first channel that holds audio decides the naming scheme for the whole set. If it
    // carries neither a mask nor a mix index, or if no channel is active, there is no stereo form
    // and the open fails.
    for (const CBufferAudioCh& b : lossy->m_DecBuffer) {
        if (!KTLDecActiveChannel(b)) continue;
        if (b.GetChMaskEnabled()) return OpenStereoOutputFilesByChMask(decoder, base, baseRate, code);
        if (b.GetMixChEnabled()) return OpenStereoOutputFilesByMixCh(decoder, base, baseRate, code);
        return false;
    }
    return false;
}

// Opens one two-channel file for each non-zero pair mask, keeping the slot number, so an empty
// slot 1 does not shift slot 2. With fromDecoder the pair's own buffers supply the format and
// Lt/Rt flags; otherwise the pairs come from a request and buffer 0 stands in for the format.
bool CKTLDecOutput::OpenPairFiles(CDecLossyEngine& lossy, const char* base, bool baseRate, unsigned code,
                                  const unsigned* pairs, bool fromDecoder) {
    AnnounceFiles();
    for (int slot = 0; slot < 4; ++slot) {
        if (pairs[slot] == 0) continue;
        unsigned count = 0, first = 0, second = 0;
        DecomposeStereoChMask(pairs[slot], count, first, second);
        const CBufferAudioCh* a = KTLDecBufferByChMask(lossy, first);
        const CBufferAudioCh* b = KTLDecBufferByChMask(lossy, second);
        const bool ltFirst = fromDecoder && a != nullptr && a->GetLtRtFlag();
        const bool rtSecond = fromDecoder && b != nullptr && b->GetLtRtFlag();
        std::string name = base;
        // An absent half is written as "_0", so a lone LFE pair 0x20 gives the base, then "_0",
        // then an underscore and the LFE label.
        name += first == 0 ? "_0" : ltFirst ? "_Lt" : std::string("_") + Label(first);
        name += second == 0 ? "_0" : rtSecond ? "_Rt" : std::string("_") + Label(second);
        name += ".wav";
        // The second half supplies the format when the first has no buffer, as with a lone LFE,
        // and buffer 0 is the last resort.
        const CBufferAudioCh* source = fromDecoder ? (a != nullptr ? a : b) : &lossy.m_DecBuffer[0];
        if (source == nullptr) source = &lossy.m_DecBuffer[0];
        if (!OpenFile(m_StereoFile[slot], name, *source, 2, baseRate, code)) return false;
        m_StereoFile[slot].SetChMask(pairs[slot]);
        if (count == 1) {
            // The one channel may sit in either half, so the non-zero half is described.
            decreport::Say("\t%s for %s\n", name.c_str(), Describe(first != 0 ? first : second));
        } else if (ltFirst) {
            decreport::Say("\t%s for left total channel and right total channel\n", name.c_str());
        } else {
            decreport::Say("\t%s for %s and %s\n", name.c_str(), Describe(first), Describe(second));
        }
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::OpenStereoOutputFilesByChMask(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                                  unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    unsigned pairs[4];
    if (!KTL_Derive_Stereo_Output(lossy, pairs)) return false;
    for (int j = 0; j < 4; ++j)
        m_nStereoPairMask[j] = pairs[j];
    return OpenPairFiles(*lossy, base, baseRate, code, pairs, true);
}

// Pairs the mix channels in buffer order, not by index value. Three of them give slot 0 the first
// two and slot 1 the third with "_Empty" in its name; four slots take at most eight channels.
bool CKTLDecOutput::OpenStereoOutputFilesByMixCh(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                                 unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    AnnounceFiles();
    const CBufferAudioCh* taken[CDecLossyEngine::kNumDecBuffers];
    int n = 0;
    for (const CBufferAudioCh& b : lossy->m_DecBuffer)
        if (b.GetMixChEnabled()) taken[n++] = &b;
    for (int slot = 0; slot < 4 && 2 * slot < n; ++slot) {
        const CBufferAudioCh& a = *taken[2 * slot];
        const bool pair = 2 * slot + 1 < n;
        const unsigned i0 = a.nMixChIndex;
        // A lone channel repeats its index for the second half, as the PCM buffer filling does.
        const unsigned i1 = pair ? taken[2 * slot + 1]->nMixChIndex : i0;
        char name[4096], text[96];
        if (pair) {
            snprintf(name, sizeof name, "%s_%u_%u.wav", base, i0, i1);
            snprintf(text, sizeof text, "asset mixing ch index (%u) and (%u)", i0, i1);
        } else {
            snprintf(name, sizeof name, "%s_%u_Empty.wav", base, i0);
            snprintf(text, sizeof text, "asset mixing ch index (%u)", i0);
        }
        if (!OpenFile(m_StereoFile[slot], name, a, 2, baseRate, code)) return false;
        m_StereoFile[slot].SetMixChIndex(0, i0);
        m_StereoFile[slot].SetMixChIndex(1, i1);
        decreport::Say("\t%s for %s\n", name, text);
    }
    m_bLayoutInit = true;
    return true;
}

namespace {

// The requested layout is opened as it is decoded: a surround-only request, or one the decoded
// channels already match.
bool RequestIsDecodedLayout(const CDecLossyEngine& lossy, unsigned spkrOutMask) {
    const bool cs = (spkrOutMask & (1u << 4)) != 0;
    const bool front = (spkrOutMask & ((1u << 0) | (1u << 1))) != 0;
    // Bit 4 with bits 0 and 1 clear and at least three speakers counted is accepted without
    // comparing any masks.
    if (cs && !front && KTLGetNumSpkrOutFromSpkrOutMask(spkrOutMask) >= 3) return true;
    unsigned requested = 0, decoded = 0;
    KTLConvertSpkrOutChMaskToChMask(spkrOutMask, requested);
    for (const CBufferAudioCh& b : lossy.m_DecBuffer)
        if (b.GetChMaskEnabled()) decoded |= b.nChMask;
    // Only exact equality counts: a request that converts to 0x6 against decoded channels 0x26 is
    // not the decoded layout, because the extra LFE would get a file nobody asked for.
    return decoded == requested;
}

} // namespace

bool CKTLDecOutput::OpenMonoOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* base, bool baseRate,
                                                        unsigned code, unsigned spkrOutMask) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    if (RequestIsDecodedLayout(*lossy, spkrOutMask))
        return OpenMonoOutputFilesByChSet(decoder, base, baseRate, code);
    unsigned requested = 0;
    KTLConvertSpkrOutChMaskToChMask(spkrOutMask, requested);
    AnnounceFiles();
    // Files are packed from slot 0 in bit order, unlike the by-channel-set open: a request of 0x26
    // fills files 0, 1 and 2 from bits 1, 2 and 5. File and buffer numbers can therefore differ,
    // which is why the mono writer maps buffers to files by mask.
    int k = 0;
    for (unsigned bit = 0; bit < 28 && k < CDecLossyEngine::kNumDecBuffers; ++bit) {
        if ((requested & (1u << bit)) == 0) continue;
        const std::string name = std::string(base) + pChMaskPrefixA[bit] + ".wav";
        // A requested channel need not exist among the decoded ones, so rate and width are taken
        // from buffer 0 for every file.
        if (!OpenFile(m_MonoFile[k], name, lossy->m_DecBuffer[0], 1, baseRate, code)) return false;
        m_MonoFile[k].SetChMask(1u << bit);
        decreport::Say("\t%s for %s\n", name.c_str(), pChMaskDescripA[bit]);
        ++k;
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::OpenStereoOutputFilesBySpkrOutActMask(CKTLDecHdl* decoder, const char* base,
                                                          bool baseRate, unsigned code,
                                                          unsigned spkrOutMask) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || base == nullptr) return false;
    if (RequestIsDecodedLayout(*lossy, spkrOutMask))
        return OpenStereoOutputFilesByChSet(decoder, base, baseRate, code);
    // Needed only on this path, since the by-channel-set open above reads the layout itself.
    ReadLayout(*lossy);
    unsigned pairs[4];
    if (!KTL_Derive_Stereo_Output(spkrOutMask, pairs)) return false;
    for (int j = 0; j < 4; ++j)
        m_nStereoPairMask[j] = pairs[j];
    return OpenPairFiles(*lossy, base, baseRate, code, pairs, false);
}
