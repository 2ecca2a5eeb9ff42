// Channel look-ups shared by the PCM output's file opening and buffer filling.
#pragma once

#include <algorithm>
#include <cstdint>

#include "decoder/engine/DecLossyEngine.h"
#include "decoder/frontend/DecOutput.h"

// The first of the decoder's nine buffers described by a channel mask sharing a bit with mask;
// null for 0 or when none does.
inline CBufferAudioCh* KTLDecBufferByChMask(CDecLossyEngine& lossy, unsigned mask) {
    if (mask == 0) return nullptr;
    for (CBufferAudioCh& b : lossy.m_DecBuffer)
        if (b.GetChMaskEnabled() && (b.nChMask & mask) != 0) return &b;
    return nullptr;
}

// A decoded channel that holds audio: samples, a rate and a description.
inline bool KTLDecActiveChannel(const CBufferAudioCh& b) {
    return b.pnSamples != nullptr && b.nSampleRate != 0 && b.nChTypeEnabled != KTL_CHTYPE_NONE;
}

// A decoded channel ready to fill PCM buffers from: the decoder's own buffer, or a scratch copy
// brought to the 24-bit scale the fills take (a lossless decode leaves samples at the source's
// width) and faded while the fade of `fade` runs (null: no fade). The copy's dither generator
// state goes back to the decoder's channel when the source ends, so a channel limited from a
// copy keeps one dither sequence from frame to frame.
class KTLDecFillSource {
  public:
    KTLDecFillSource(const CDecLossyEngine& lossy, CBufferAudioCh* ch, const CKTLDecOutput* fade) : ch_(ch) {
        const int width = ch->nBitWidth;
        const bool native =
            lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && width > 0 && width < 24 && ch->pnSamples != nullptr;
        const bool faded = fade != nullptr && fade->GetPerformFadeInFlag();
        if (!native && !faded) return;
        scratch_ = *ch;
        if (native) {
            const uint32_t n =
                std::min<uint32_t>(scratch_.nNumSamples, uint32_t(std::max(scratch_.nMaxSamples, 0)));
            for (uint32_t i = 0; i < n; ++i)
                scratch_.pnSamples[i] = int32_t(uint32_t(scratch_.pnSamples[i]) << (24 - width));
        }
        if (faded) fade->CreateFadeInOutput(&scratch_);
        use_ = &scratch_;
    }
    ~KTLDecFillSource() {
        if (use_ == &scratch_) ch_->nDitherSeed = scratch_.nDitherSeed;
    }
    KTLDecFillSource(const KTLDecFillSource&) = delete;
    KTLDecFillSource& operator=(const KTLDecFillSource&) = delete;
    CBufferAudioCh* get() { return use_ != nullptr ? use_ : ch_; }

  private:
    CBufferAudioCh* ch_;
    CBufferAudioCh scratch_;
    CBufferAudioCh* use_ = nullptr;
};
