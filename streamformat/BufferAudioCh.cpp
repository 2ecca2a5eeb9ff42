/*
 * Holds one channel's samples and the state that decides which of them count. In each frame the
 * array is made large enough and filled, after which HandleLLDelay trims it once; Mute clears it
 * and rearms that trimming. The written bound shared by the trimming, copying and muting code lets
 * Mute clear only what may be non-zero. The channel description is one of several kinds, and
 * selecting a kind drops the stereo flags, so these must be set afterwards.
 */
#include "streamformat/BufferAudioCh.h"

#include <algorithm>
#include <climits>
#include <cstring>

CBufferAudioCh::CBufferAudioCh()
    : pnSamples(nullptr), nBlocks(0), nDitherSeed(0), nMaxSamples(0), nBitWidth(0), nSampleRate(0),
      nDecimation(1), nNumSamples(0), nStreamPos(0), nChTypeEnabled(KTL_CHTYPE_NONE),
      nChMask(0), nSpkCfg{0, 0, 0}, nMixChIndex(0), bLtRtFlag(false), bAltSrrdFlag(false),
      bDelayHandled(false), nWrittenSamples(kUntracked) {}

// Starts from the default state so that the assignment finds a null array and not an indeterminate
// pointer.
CBufferAudioCh::CBufferAudioCh(const CBufferAudioCh& other) : CBufferAudioCh() {
    *this = other;
}

CBufferAudioCh::~CBufferAudioCh() {
    FreeSamples();
    nDitherSeed = 0;
    nBitWidth = 0;
    nSampleRate = 0;
    nDecimation = 0;
    nNumSamples = 0;
    nStreamPos = 0;
    nChTypeEnabled = KTL_CHTYPE_NONE;
    nChMask = 0;
    nMixChIndex = 0;
    bLtRtFlag = false;
    bAltSrrdFlag = false;
    bDelayHandled = true;
}

void CBufferAudioCh::FreeSamples() {
    delete[] pnSamples;
    pnSamples = nullptr;
    nBlocks = 0;
    nMaxSamples = 0;
}

bool CBufferAudioCh::GrowArray(int blocks) {
    // More samples than a 32-bit count can hold is not a channel buffer.
    if (blocks > INT_MAX / kBlockSamples) return false;
    // The old samples are discarded, not carried over. Freeing first also leaves a consistent
    // empty buffer if the allocation throws.
    FreeSamples();
    pnSamples = new int32_t[(size_t)blocks * kBlockSamples]();
    nBlocks = blocks;
    nMaxSamples = blocks * kBlockSamples;
    return true;
}

bool CBufferAudioCh::ReallocBuffer(unsigned samples) {
    // Rounds up to whole blocks, 4097 samples giving 2; the 64-bit sum cannot wrap for counts near
    // the 32-bit limit.
    uint64_t blocks = ((uint64_t)samples + kBlockSamples - 1) / kBlockSamples;
    return CreateArray((int)blocks);
}

CBufferAudioCh& CBufferAudioCh::operator=(const CBufferAudioCh& other) {
    if (this == &other) return *this;
    // A copy is not tracked: its writers may be any.
    nWrittenSamples = kUntracked;
    CreateArray(other.nBlocks);
    nDitherSeed = other.nDitherSeed;
    nBitWidth = other.nBitWidth;
    nSampleRate = other.nSampleRate;
    nDecimation = other.nDecimation;
    nNumSamples = other.nNumSamples;
    nStreamPos = other.nStreamPos;
    nChTypeEnabled = other.nChTypeEnabled;
    nChMask = other.nChMask;
    std::memcpy(nSpkCfg, other.nSpkCfg, sizeof(nSpkCfg));
    nMixChIndex = other.nMixChIndex;
    bLtRtFlag = other.bLtRtFlag;
    bAltSrrdFlag = other.bAltSrrdFlag;
    // The kept array may be larger than the source's, or smaller if growing was refused, so the
    // shorter length limits the copy.
    if (other.pnSamples && other.nMaxSamples > 0 && pnSamples)
        std::memcpy(pnSamples, other.pnSamples,
                    sizeof(int32_t) * (size_t)std::min(other.nMaxSamples, nMaxSamples));
    return *this;
}

void CBufferAudioCh::ShiftArrayByOffset(int n) {
    if (!pnSamples || n <= 0 || n >= nMaxSamples) return;
    // The ranges overlap, hence memmove. The last n samples keep their old values.
    std::memmove(pnSamples, pnSamples + n, sizeof(int32_t) * (size_t)(nMaxSamples - n));
}

// Positions count delay samples too, so the stream ends at totalSamples + delay. With delay 100,
// total 1000 and frames of 512, the first frame drops 100 and keeps 412, the second keeps all 512,
// and the third, from position 1024, keeps 76 and stops at 1100.
void CBufferAudioCh::HandleLLDelay(unsigned long long totalSamples, unsigned delay) {
    if (bDelayHandled) return;
    NoteWritten(nNumSamples); // the samples past the count kept stay in the array
    uint64_t pos = nStreamPos;
    uint64_t n = nNumSamples;
    uint64_t end = (uint64_t)totalSamples + delay;
    if (pos < delay) {
        if (pos + n <= delay) {
            // The whole frame lies in the start-up delay.
            pos += n;
            n = 0;
        } else {
            uint64_t drop = delay - pos;
            ShiftArrayByOffset((int)drop);
            uint64_t kept = n - drop;
            pos += n;
            // A stream shorter than what is left of this frame ends inside it as well.
            if (pos > end) {
                uint64_t beyond = pos - end;
                kept = beyond >= kept ? 0 : kept - beyond;
                pos = end;
            }
            n = kept;
        }
    } else if (pos >= end) {
        n = 0;
    } else if (pos + n > end) {
        n = end - pos;
        pos = end;
    } else {
        pos += n;
    }
    nStreamPos = pos;
    nNumSamples = (uint32_t)n;
    bDelayHandled = true;
}

int CBufferAudioCh::GetSampleRate(bool decimated) const {
    if (decimated && nDecimation > 1) return nSampleRate / nDecimation;
    return nSampleRate;
}

void CBufferAudioCh::SetChTypeEnabled(unsigned type) {
    nChTypeEnabled = type;
    bLtRtFlag = false;
    bAltSrrdFlag = false;
}

void CBufferAudioCh::SetChMask(unsigned mask) {
    SetChTypeEnabled(KTL_CHTYPE_CHMASK);
    nChMask = mask;
}

void CBufferAudioCh::SetSpeakerCfg(int a, int b, int c) {
    SetChTypeEnabled(KTL_CHTYPE_SPKCFG);
    nSpkCfg[0] = a;
    nSpkCfg[1] = b;
    nSpkCfg[2] = c;
}

void CBufferAudioCh::SetMixChIndex(unsigned index) {
    SetChTypeEnabled(KTL_CHTYPE_MIXCH);
    nMixChIndex = index;
}

// Like the two getters below, this leaves its output untouched when another kind of description is
// selected.
bool CBufferAudioCh::GetChMask(unsigned& mask) const {
    if (!GetChMaskEnabled()) return false;
    mask = nChMask;
    return true;
}

bool CBufferAudioCh::GetSpeakerCfg(int& a, int& b, int& c) const {
    if (!GetSpkCfgEnabled()) return false;
    a = nSpkCfg[0];
    b = nSpkCfg[1];
    c = nSpkCfg[2];
    return true;
}

bool CBufferAudioCh::GetMixChIndex(unsigned& index) const {
    if (!GetMixChEnabled()) return false;
    index = nMixChIndex;
    return true;
}

bool CBufferAudioCh::LtRtAllowed() const {
    // Lt/Rt is carried only by the left (mask 2) or right (mask 4) channel.
    return GetChMaskEnabled() && (nChMask == 2 || nChMask == 4);
}

void CBufferAudioCh::SetLtRtFlag(bool on) {
    bLtRtFlag = LtRtAllowed() ? on : false;
}

// Checks the channel again because the mask and type are public fields and can change after the
// flag was set.
bool CBufferAudioCh::GetLtRtFlag() const {
    return LtRtAllowed() && bLtRtFlag;
}

void CBufferAudioCh::SetAltSrrdFlag(bool on) {
    bAltSrrdFlag = GetChMaskEnabled() ? on : false;
}

bool CBufferAudioCh::GetAltSrrdFlag() const {
    return GetChMaskEnabled() && bAltSrrdFlag;
}

int32_t CBufferAudioCh::WrittenBound() const {
    if (nWrittenSamples == kUntracked) return nMaxSamples;
    // Compared in 64 bits, since the sample count is unsigned and the bound signed; the result is
    // then limited to the allocated size.
    const uint64_t bound = std::max<uint64_t>(uint64_t(nWrittenSamples), nNumSamples);
    return int32_t(std::min<uint64_t>(bound, uint64_t(std::max(nMaxSamples, 0))));
}

void CBufferAudioCh::Mute() {
    if (!pnSamples) return;
    std::memset(pnSamples, 0, sizeof(int32_t) * (size_t)WrittenBound());
    // Reset only after the bound has been used. A writer that tracks must call StartWriteTracking
    // again after each Mute.
    nWrittenSamples = kUntracked;
    bDelayHandled = false;
}
