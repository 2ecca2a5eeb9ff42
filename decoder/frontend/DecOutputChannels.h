// Channel look-ups shared by the PCM output's file opening and buffer filling.
#ifndef KTL_DECODER_FRONTEND_DECOUTPUTCHANNELS_H
#define KTL_DECODER_FRONTEND_DECOUTPUTCHANNELS_H

#include "decoder/engine/DecLossyEngine.h"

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

#endif
