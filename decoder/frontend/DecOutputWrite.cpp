// CKTLDecOutput: one frame of decoded channels into PCM buffers, and the buffers into the files.
#include <algorithm>

#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/internal/DecOutputChannels.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "decoder/engine/StereoPairs.h"

namespace {

// Moves one decoded frame from the lossy engine's nine channel buffers into PCM buffers, and from
// those into the files opened earlier. The create calls pass the engine's channels through the
// delay handling, fill one buffer per channel or per stereo pair, and mark unused ones with a data
// size of 0. The write calls then match buffers to open files by identity and sample rate, and
// give open files that got nothing an empty frame so that the set advances together. Further
// overloads write given data straight to files by position. Limiting and dithering works in place
// on the engine's samples.
constexpr int kBuffers = CDecLossyEngine::kNumDecBuffers;
constexpr unsigned kDecodeModeFadeOnResync = 0x800; // decode mode 2048
constexpr unsigned kChLFE1 = 0x20;
constexpr unsigned kChCs = 0x40;

// A stereo slot's buffer before its frame: no description, no data, the output code and depth.
void ClearSlot(CKTLPCMAudioBuffer& pcm, unsigned code, int depth) {
    pcm.SetChTypeEnabled(KTL_CHTYPE_NONE);
    pcm.m_nDataSize = 0;
    pcm.m_nOutMode = code;
    pcm.m_nOutBitDepth = depth;
}

void Silence(CBufferAudioCh& scratch, const CBufferAudioCh& model) {
    // The copy comes before the mute because it replaces the whole scratch channel. The model
    // lends the silent half its format, so both halves can go into one stereo fill.
    scratch = model;
    scratch.Mute();
}

} // namespace

// Hands all nine buffers to the delay handling in index order. It works on the engine's own
// buffers, so it has to come before any fill, and each create path reaches it once per frame.
void CKTLDecOutput::TrimDecoded(CDecLossyEngine& lossy, bool enable) const {
    CBufferAudioCh* chans[kBuffers];
    for (int k = 0; k < kBuffers; ++k)
        chans[k] = &lossy.m_DecBuffer[k];
    HandleLLDelay(&lossy, chans, kBuffers, enable);
}

bool CKTLDecOutput::InitMonoOutputBuffer(CKTLDecHdl* decoder) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr) return false;
    // The layout is read when the decode is not lossless or fades on resync. A lossless decode
    // otherwise skips the reading and succeeds, unless the handle is itself the lossy engine at
    // level 1, which is refused.
    if (!lossy->GetDecodeMode(KTLDEC_DMODE_LOSSLESS) || lossy->GetDecodeMode(kDecodeModeFadeOnResync)) {
        ReadLayout(*lossy);
    } else if (decoder->level == 1) {
        return false;
    }
    m_bLayoutInit = true;
    return true;
}

bool CKTLDecOutput::InitStereoOutputBuffer(CKTLDecHdl* decoder) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr) return false;
    ReadLayout(*lossy);
    m_bLayoutInit = true;
    return true;
}

// Fills buffer k from decoded channel k, so the caller's array needs nine entries; a null entry is
// passed over. A channel without a usable description leaves its buffer empty, and the frame still
// counts as a success.
bool CKTLDecOutput::CreateDecodedMonoPCMAudioBuffer(CKTLDecHdl* decoder, CKTLPCMAudioBuffer** buffers,
                                                    bool baseRate, bool limit, unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || buffers == nullptr) return false;
    // Runs at most until the first success, whereas the stereo path reads the layout again for
    // every frame.
    if (!m_bLayoutInit && !InitMonoOutputBuffer(decoder)) return false;
    TrimDecoded(*lossy, baseRate);
    for (int k = 0; k < kBuffers; ++k) {
        CKTLPCMAudioBuffer* pcm = buffers[k];
        if (pcm == nullptr) continue;
        // The reset precedes the description test, so a channel that has lost its description does
        // not leave last frame's mask and size behind.
        pcm->SetChMask(0);
        pcm->m_nDataSize = 0;
        pcm->m_nOutMode = code;
        pcm->m_nOutBitDepth = m_nOutBitDepth;
        CBufferAudioCh* ch = &lossy->m_DecBuffer[k];
        const bool described =
            ch->GetSpkCfgEnabled() || ch->GetMixChEnabled() || (ch->GetChMaskEnabled() && ch->nChMask != 0);
        if (!described) continue;
        KTLDecFillSource source(*lossy, ch, this);
        pcm->FillMono(source.get(), baseRate, limit);
        if (ch->GetChMaskEnabled()) {
            pcm->SetChMask(ch->nChMask);
            pcm->SetLtRtFlag(ch->GetLtRtFlag());
        }
    }
    return true;
}

bool CKTLDecOutput::CreateDecodedStereoPCMAudioBufferByChMask(CKTLDecHdl* decoder,
                                                              CKTLPCMAudioBuffer** buffers, bool baseRate,
                                                              bool limit, unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || buffers == nullptr || !InitStereoOutputBuffer(decoder)) return false;
    if (!KTLDecAllowStereoOutput(*lossy, false, code)) return false;
    // Only the first active channel is looked at. The hand-over to the mix-channel form happens
    // before TrimDecoded, because that form calls it too and the delay handling would otherwise
    // run twice on one frame.
    for (const CBufferAudioCh& b : lossy->m_DecBuffer) {
        if (!KTLDecActiveChannel(b)) continue;
        if (b.GetMixChEnabled())
            return CreateDecodedStereoPCMAudioBufferByMixCh(decoder, buffers, baseRate, limit, code);
        break;
    }
    unsigned pairs[4];
    if (!KTL_Derive_Stereo_Output(lossy, pairs)) return false;
    TrimDecoded(*lossy, baseRate);
    for (int slot = 0; slot < 4; ++slot) {
        CKTLPCMAudioBuffer* pcm = buffers[slot];
        if (pcm == nullptr) continue;
        ClearSlot(*pcm, code, m_nOutBitDepth);
        if (pairs[slot] == 0) continue;
        unsigned count = 0, first = 0, second = 0;
        DecomposeStereoChMask(pairs[slot], count, first, second);
        CBufferAudioCh* a = KTLDecBufferByChMask(*lossy, first);
        CBufferAudioCh* b = KTLDecBufferByChMask(*lossy, second);
        // Declared inside the loop but outside the tests, so the silent channels last until the
        // fill has read them. For a lone LFE pair 0x20 the first half is 0, a is null, and the
        // left side becomes silence while the right carries the LFE.
        CBufferAudioCh silentA, silentB;
        if (a == nullptr) Silence(silentA, lossy->m_DecBuffer[0]);
        if (b == nullptr) Silence(silentB, lossy->m_DecBuffer[0]);
        KTLDecFillSource left(*lossy, a != nullptr ? a : &silentA, this);
        KTLDecFillSource right(*lossy, b != nullptr ? b : &silentB, this);
        pcm->FillStereo(left.get(), right.get(), baseRate, limit);
        pcm->SetChMask(pairs[slot]);
        // One flagged half is enough to mark the whole pair.
        pcm->SetLtRtFlag((a != nullptr && a->GetLtRtFlag()) || (b != nullptr && b->GetLtRtFlag()));
    }
    return true;
}

bool CKTLDecOutput::CreateDecodedStereoPCMAudioBufferByMixCh(CKTLDecHdl* decoder,
                                                             CKTLPCMAudioBuffer** buffers, bool baseRate,
                                                             bool limit, unsigned code) {
    CDecLossyEngine* lossy = KTLDecResolveLossyEngine(decoder);
    if (lossy == nullptr || buffers == nullptr) return false;
    CBufferAudioCh* mix[kBuffers];
    int n = 0;
    for (CBufferAudioCh& b : lossy->m_DecBuffer) {
        if (!KTLDecActiveChannel(b)) continue;
        // One active channel without a mix index refuses the whole frame, before the delay
        // handling has run or any slot has been cleared.
        if (!b.GetMixChEnabled()) return false;
        mix[n++] = &b;
    }
    TrimDecoded(*lossy, baseRate);
    for (int slot = 0; slot < 4; ++slot) {
        CKTLPCMAudioBuffer* pcm = buffers[slot];
        if (pcm == nullptr) continue;
        ClearSlot(*pcm, code, m_nOutBitDepth);
        // With three channels, slot 0 takes channels 0 and 1, slot 1 takes channel 2 and silence,
        // and slots 2 and 3 stay cleared.
        if (2 * slot >= n) continue;
        CBufferAudioCh silent;
        CBufferAudioCh* a = mix[2 * slot];
        const bool pair = 2 * slot + 1 < n;
        CBufferAudioCh* b = pair ? mix[2 * slot + 1] : nullptr;
        if (!pair) Silence(silent, lossy->m_DecBuffer[0]);
        KTLDecFillSource left(*lossy, a, this);
        KTLDecFillSource right(*lossy, pair ? b : &silent, this);
        pcm->FillStereo(left.get(), right.get(), baseRate, limit);
        pcm->SetMixChIndex(0, a->nMixChIndex);
        // A lone channel gives its index to both halves, matching the tag its file received when
        // it was opened.
        pcm->SetMixChIndex(1, pair ? b->nMixChIndex : a->nMixChIndex);
    }
    return true;
}

// Gives each masked buffer the file it should go to, or -1. Equal masks are paired first; the
// buffers left over then take the files after the last match, in order, so a layout whose
// surrounds carry other masks than the files still finds its place.
void CKTLDecOutput::MapMonoPCMBufferToOutputFile(CKTLPCMAudioBuffer** buffers, int* fileIndex) const {
    for (int k = 0; k < kBuffers; ++k)
        fileIndex[k] = -1;
    unsigned fileMask[kBuffers] = {};
    bool anyFile = false;
    for (int f = 0; f < kBuffers; ++f) {
        unsigned m = 0;
        if (m_MonoFile[f].IsOpen() && m_MonoFile[f].GetChMask(m)) fileMask[f] = m, anyFile = true;
    }
    // Buffer 0 speaks for the set: if it is absent or has no channel mask, everything stays at -1.
    if (!anyFile || buffers[0] == nullptr || !buffers[0]->GetChMaskEnabled()) return;
    unsigned bufMask[kBuffers] = {};
    for (int k = 0; k < kBuffers; ++k)
        if (buffers[k] != nullptr && buffers[k]->GetChMaskEnabled()) bufMask[k] = buffers[k]->m_nChMask;
    int lfeFile = -1;
    for (int f = 0; f < kBuffers && lfeFile < 0; ++f)
        if (fileMask[f] == kChLFE1) lfeFile = f;
    int highest = -1;
    for (int k = 0; k < kBuffers; ++k) {
        if (bufMask[k] == 0) continue;
        for (int f = 0; f < kBuffers; ++f) {
            if (fileMask[f] != bufMask[k]) continue;
            fileIndex[k] = f;
            // An LFE file past slot 0 does not move the starting point, since it may stand between
            // the fronts and the surrounds. With file masks 0x1, 0x2, 0x4, 0x20, 0x8, 0x10 and all
            // of the first four matched, highest is 2 and not 3.
            if (!(f == lfeFile && f != 0)) highest = std::max(highest, f);
            break;
        }
    }
    // Continuing that example, buffers 0x200 and 0x400 have no equal file. The search starts at 3,
    // steps over the LFE file, and sends them to files 4 and 5.
    int f = highest + 1;
    for (int k = 0; k < kBuffers; ++k) {
        if (bufMask[k] == 0 || fileIndex[k] >= 0) continue;
        while (f < kBuffers && (f == lfeFile || fileMask[f] == 0))
            ++f;
        if (f >= kBuffers) break;
        // Center surround is not exchanged with any other channel. The buffer stays unmapped and f
        // does not advance, so the same file is offered to the next buffer.
        if ((bufMask[k] == kChCs) != (fileMask[f] == kChCs)) continue;
        fileIndex[k] = f++;
    }
}

// Writes each buffer to its target and then keeps the other open files level with an empty frame.
// Both buffers and target need count entries, and a target below 0 means the buffer has no file.
bool CKTLDecOutput::WriteFrame(CStereo* files, int count, CKTLPCMAudioBuffer** buffers, const int* target) {
    int lastLen = -1;
    bool equal = true;
    // Looks back at the previous frame, so it has to run before the written flags are cleared:
    // equal stays true if all files written then took the same number of bytes, or if none was
    // written.
    for (int f = 0; f < count; ++f) {
        if (!files[f].IsOpen() || !files[f].GetWrittenFlag()) continue;
        if (lastLen >= 0 && files[f].GetLastWriteLength() != lastLen) equal = false;
        lastLen = files[f].GetLastWriteLength();
    }
    for (int f = 0; f < count; ++f)
        files[f].ClearWrittenFlag();
    int largest = 0;
    bool wrote = false;
    bool ok = true;
    for (int k = 0; k < count; ++k) {
        const int f = target[k];
        // The written flag, cleared just above, also stops a second buffer from going to the same
        // file within a frame.
        if (f < 0 || buffers[k] == nullptr || buffers[k]->m_nDataSize <= 0 || files[f].GetWrittenFlag())
            continue;
        // The write stands before ok in the expression, so one failure does not keep the remaining
        // files from being written.
        ok = files[f].WriteFile(buffers[k]->m_nDataSize, buffers[k]->m_pData) && ok;
        largest = std::max(largest, buffers[k]->m_nDataSize);
        wrote = true;
    }
    // A frame without any data adds nothing to any file, not even padding.
    if (!wrote) return ok;
    for (int f = 0; f < count; ++f) {
        if (!files[f].IsOpen() || files[f].GetWrittenFlag()) continue;
        // If last frame's files were level at 4096 bytes and this frame's largest write is 2048,
        // an idle file's length is set to 2048 before its empty frame. If they differed, the file
        // keeps its own last length.
        if (equal) files[f].SetLastWriteLength(largest);
        ok = files[f].WriteEmptyFrame() && ok;
    }
    return ok;
}

bool CKTLDecOutput::WriteMonoPCMOutputFiles(CKTLPCMAudioBuffer** buffers) {
    if (buffers == nullptr) return false;
    int mapped[kBuffers];
    // Worked out for the whole set beforehand, because a masked buffer's file can depend on which
    // files the other buffers matched.
    MapMonoPCMBufferToOutputFile(buffers, mapped);
    int target[kBuffers];
    bool used[kBuffers] = {};
    for (int k = 0; k < kBuffers; ++k) {
        target[k] = -1;
        const CKTLPCMAudioBuffer* b = buffers[k];
        // An empty buffer must not claim a file, or that file would miss its empty frame's match
        // with the others.
        if (b == nullptr || b->m_nDataSize <= 0) continue;
        for (int f = 0; f < kBuffers && target[k] < 0; ++f) {
            const CStereo& file = m_MonoFile[f];
            // A file serves one buffer per frame and only at its own sample rate. A buffer that
            // matches by identity but not by rate is dropped, and its file is then treated as
            // idle.
            if (!file.IsOpen() || used[f] || file.GetSampleRate() != b->m_nSampleRate) continue;
            int x, y, z, a, c, d;
            unsigned i = 0, j = 0;
            if (b->GetSpkCfgEnabled()) {
                if (!file.GetChMaskEnabled() && file.GetSpeakerCfg(x, y, z) &&
                    b->GetSpeakerConfig(0, a, c, d) && x == a && y == c && z == d)
                    target[k] = f;
            } else if (b->GetMixChEnabled()) {
                if (file.GetMixChIndex(0, i) && b->GetMixChIndex(0, j) && i == j) target[k] = f;
            } else if (b->GetChMaskEnabled() && b->m_nChMask != 0 && mapped[k] == f) {
                target[k] = f;
            }
        }
        if (target[k] >= 0) used[target[k]] = true;
    }
    return WriteFrame(m_MonoFile, kBuffers, buffers, target);
}

// Slot k can only go to file k, so unlike the mono case there is no search, only a check whether
// the two agree.
bool CKTLDecOutput::WriteStereoPCMOutputFiles(CKTLPCMAudioBuffer** buffers) {
    if (buffers == nullptr) return false;
    int target[4];
    for (int k = 0; k < 4; ++k) {
        target[k] = -1;
        const CKTLPCMAudioBuffer* b = buffers[k];
        const CStereo& file = m_StereoFile[k];
        if (b == nullptr || !file.IsOpen() || file.GetSampleRate() != b->m_nSampleRate) continue;
        unsigned fileMask = 0;
        if (b->GetChMaskEnabled() && b->m_nChMask != 0) {
            // The masks need not be equal, only alike in the center surround bit. File 0x18 takes
            // buffer 0x600, as their difference 0x618 lacks 0x40, but file 0x60 refuses buffer
            // 0x21, where the difference 0x41 contains it.
            if (file.GetChMask(fileMask) && ((fileMask ^ b->m_nChMask) & kChCs) == 0) target[k] = k;
        } else if (b->GetMixChEnabled() && file.GetMixChEnabled()) {
            target[k] = k;
        }
    }
    return WriteFrame(m_StereoFile, 4, buffers, target);
}

// Writes by position alone: neither rate nor mask is compared, and slots without data get no empty
// frame.
bool CKTLDecOutput::WriteStereoPCMOutputFiles(CKTLPCMAudioBuffer* s0, CKTLPCMAudioBuffer* s1,
                                              CKTLPCMAudioBuffer* s2, CKTLPCMAudioBuffer* s3) {
    const CKTLPCMAudioBuffer* const slots[4] = {s0, s1, s2, s3};
    bool ok = true;
    for (int k = 0; k < 4; ++k)
        if (slots[k] != nullptr && slots[k]->m_nDataSize > 0)
            ok = m_StereoFile[k].WriteFile(slots[k]->m_nDataSize, slots[k]->m_pData) && ok;
    return ok;
}

// Each non-null pointer must offer at least n bytes, and both arrays need count entries. Null
// entries are skipped without affecting the result.
bool CKTLDecOutput::WriteBytes(CStereo* files, const unsigned char* const* data, int count, int n) {
    bool ok = true;
    for (int k = 0; k < count; ++k)
        if (data[k] != nullptr) ok = files[k].WriteFile(n, data[k]) && ok;
    return ok;
}

bool CKTLDecOutput::WriteStereoPCMOutputFiles(const unsigned char* s0, const unsigned char* s1,
                                              const unsigned char* s2, const unsigned char* s3, int n) {
    const unsigned char* const data[4] = {s0, s1, s2, s3};
    return WriteBytes(m_StereoFile, data, 4, n);
}

bool CKTLDecOutput::WriteMonoPCMOutputFiles(const unsigned char* m0, const unsigned char* m1,
                                            const unsigned char* m2, const unsigned char* m3,
                                            const unsigned char* m4, const unsigned char* m5,
                                            const unsigned char* m6, const unsigned char* m7, int n) {
    const unsigned char* const data[8] = {m0, m1, m2, m3, m4, m5, m6, m7};
    return WriteBytes(m_MonoFile, data, 8, n);
}

bool CKTLDecOutput::WriteSPDIFOutputFiles(const CKTLPCMAudioBuffer* buffer) {
    // Having nothing to write counts as success, so callers may pass every frame's buffer on
    // without testing it.
    if (buffer == nullptr || buffer->m_pData == nullptr || buffer->m_nDataSize <= 0) return true;
    return m_SPDIFFile.WriteFile(buffer->m_nDataSize, buffer->m_pData);
}

// Brings the core's channels to the bit width of buffer 0 and clamps them to its range, in place.
// It returns false only when there is no core frame; a width outside 1 to 24 leaves the samples
// alone and succeeds.
bool CKTLDecOutput::LimitandDitherAudioBuffer(CDecLossyEngine* decoder) {
    const CFrame* core = decoder != nullptr ? decoder->CoreFrame() : nullptr;
    if (core == nullptr) return false;
    const int width = decoder->m_DecBuffer[0].nBitWidth;
    if (width <= 0 || width > 24) return true;
    // The shift measures the width against 24 bits. A width of 16 gives a shift of 8 and limits of
    // -32768 and 32767; a width of 24 gives a shift of 0, so the samples are clamped but not
    // dithered.
    const int shift = 24 - width;
    const int32_t lo = -(int32_t(1) << (width - 1));
    const int32_t hi = (int32_t(1) << (width - 1)) - 1;
    auto limit = [&](CBufferAudioCh& ch) {
        if (ch.pnSamples == nullptr) return;
        // A negative capacity is raised to 0 before the cast, which would otherwise turn it into a
        // huge unsigned count and let the loop run past the samples.
        const uint32_t n = std::min<uint32_t>(ch.nNumSamples, uint32_t(std::max(ch.nMaxSamples, 0)));
        for (uint32_t i = 0; i < n; ++i) {
            int32_t x = ch.pnSamples[i];
            if (shift > 0) x = KTLDitherSample(ch.nDitherSeed, x, shift);
            // Clamping follows the dither, so the stored value is in range whatever the dither
            // step returns.
            ch.pnSamples[i] = std::clamp(x, lo, hi);
        }
    };
    // The frame's channels with the XCh channels published behind the core's (the down-mix's
    // while it down-mixes).
    const int primaries = std::clamp(core->GetLocalPCHS(false), 0, 8);
    for (int i = 0; i < primaries; ++i) {
        const int k = decoder->m_nPrmChMap[i];
        // A map entry outside the nine buffers is passed over, as is a mapped channel without
        // samples.
        if (k >= 0 && k < kBuffers) limit(decoder->m_DecBuffer[k]);
    }
    if (core->m_Hdr.nLFF != 0 && decoder->m_nLFEChMap >= 0 && decoder->m_nLFEChMap < kBuffers)
        limit(decoder->m_DecBuffer[decoder->m_nLFEChMap]);
    return true;
}
