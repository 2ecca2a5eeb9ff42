#include "decoder/frontend/PCMAudioBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

void CKTLPCMAudioBuffer::Empty() {
    delete[] m_pData;
    delete[] m_pSpkrDef;
    m_pData = nullptr;
    m_pSpkrDef = nullptr;
    m_nSpkrDefCount = 0;
    m_nBufSize = m_nDataSize = m_nSampleRate = m_nNumSamples = m_nNumCh = m_nBitWidth = 0;
    m_nOutMode = m_nChType = m_nChMask = 0;
    m_nOutBitDepth = 0;
    m_nMixChIndex[0] = m_nMixChIndex[1] = 0;
    m_bLtRt = false;
}

void CKTLPCMAudioBuffer::SetChTypeEnabled(unsigned type) {
    m_nChType = type;
    m_bLtRt = false;
}

void CKTLPCMAudioBuffer::SetChMask(unsigned mask) {
    m_nChType = KTL_CHTYPE_CHMASK;
    m_nChMask = mask;
    if (mask == 0) m_bLtRt = false;
}

bool CKTLPCMAudioBuffer::GetChMask(unsigned& mask) const {
    if (!GetChMaskEnabled()) return false;
    mask = m_nChMask;
    return true;
}

bool CKTLPCMAudioBuffer::SetSpeakerConfig(unsigned ch, int a, int b, int c) {
    if (m_nNumCh <= 0 || ch >= unsigned(m_nNumCh)) return false;
    if (!AllocSpeakerDef()) return false;
    m_nChType = KTL_CHTYPE_SPKCFG;
    m_pSpkrDef[ch] = {a, b, c};
    return true;
}

bool CKTLPCMAudioBuffer::GetSpeakerConfig(int ch, int& a, int& b, int& c) const {
    if (!GetSpkCfgEnabled() || ch < 0 || ch >= m_nNumCh || ch >= m_nSpkrDefCount) return false;
    a = m_pSpkrDef[ch].a;
    b = m_pSpkrDef[ch].b;
    c = m_pSpkrDef[ch].c;
    return true;
}

void CKTLPCMAudioBuffer::SetMixChIndex(unsigned index, unsigned value) {
    if (index > 1) return;
    m_nChType = KTL_CHTYPE_MIXCH;
    m_nMixChIndex[index] = value;
}

bool CKTLPCMAudioBuffer::GetMixChIndex(unsigned index, unsigned& value) const {
    if (index > 1 || !GetMixChEnabled()) return false;
    value = m_nMixChIndex[index];
    return true;
}

static bool LtRtMask(unsigned type, unsigned mask) {
    return type == KTL_CHTYPE_CHMASK && (mask == 2 || mask == 4 || mask == 6);
}

void CKTLPCMAudioBuffer::SetLtRtFlag(bool on) {
    m_bLtRt = false;
    if (LtRtMask(m_nChType, m_nChMask)) m_bLtRt = on;
}

bool CKTLPCMAudioBuffer::GetLtRtFlag() const {
    return LtRtMask(m_nChType, m_nChMask) && m_bLtRt;
}

bool CKTLPCMAudioBuffer::AllocSpeakerDef() {
    if (m_nNumCh < 0) return false;
    if (m_pSpkrDef != nullptr && m_nSpkrDefCount >= m_nNumCh) return true;
    // A buffer whose channel count grew keeps the records it had and gets zeroed ones above.
    SpeakerDef* grown = new (std::nothrow) SpeakerDef[std::max(m_nNumCh, 1)]();
    if (grown == nullptr) return false;
    if (m_pSpkrDef != nullptr) std::copy(m_pSpkrDef, m_pSpkrDef + m_nSpkrDefCount, grown);
    delete[] m_pSpkrDef;
    m_pSpkrDef = grown;
    m_nSpkrDefCount = std::max(m_nNumCh, 1);
    return true;
}

unsigned CKTLPCMAudioBuffer::FrameBytes() const {
    const long long bytes = (long long)m_nNumSamples * m_nNumCh * m_nBitWidth / 8;
    return unsigned(std::max(bytes, 0LL));
}

bool CKTLPCMAudioBuffer::ReallocBuffer() {
    return ReallocBuffer(FrameBytes());
}

bool CKTLPCMAudioBuffer::ReallocBuffer(unsigned bytes) {
    if (!GrowBuffer(bytes)) return false;
    if (m_pData != nullptr) std::memset(m_pData, 0, size_t(m_nBufSize));
    return true;
}

bool CKTLPCMAudioBuffer::GrowBuffer(unsigned bytes) {
    if ((long long)bytes > m_nBufSize) {
        delete[] m_pData;
        m_pData = new (std::nothrow) uint8_t[bytes];
        if (m_pData == nullptr) {
            m_nBufSize = 0;
            return false;
        }
        m_nBufSize = int32_t(bytes);
    }
    return true;
}

int32_t KTLDitherSample(uint32_t& seed, int32_t x, int shift) {
    seed = seed * 1103515245u + 12345u;
    if (shift <= 0) return x;
    if ((uint32_t(x) & ((uint32_t(1) << shift) - 1u)) == 0) return x >> shift;
    const float u = float(seed & 0x7FFFFFFFu) * (1.0f / 2147483648.0f);
    return int32_t(std::floor(float(x) + u * float(1 << shift))) >> shift;
}

int CKTLPCMAudioBuffer::OutputBits(int width) const {
    int bits = width;
    if (m_nOutMode == 1 && bits <= 23) bits = 24;
    if (m_nOutBitDepth > 0 && bits > m_nOutBitDepth) bits = m_nOutBitDepth;
    return bits;
}

bool CKTLPCMAudioBuffer::Narrows(const CBufferAudioCh& ch) const {
    const int width = std::min<int>(ch.nBitWidth, 24);
    return ch.pnSamples != nullptr && width > 0 && OutputBits(width) < width;
}

void CKTLPCMAudioBuffer::LimitandDitherAudioBuffer(CBufferAudioCh* ch) {
    if (ch == nullptr || ch->pnSamples == nullptr || ch->nBitWidth <= 0) return;
    // Widths above 24 bits hold 24-bit-scaled samples too: limited to 24 bits, not requantised.
    const int effective = std::clamp(OutputBits(std::min<int>(ch->nBitWidth, 24)), 1, 24);
    const int limitBits = effective - 1;
    const int shift = 24 - effective;
    const int32_t lo = -(int32_t(1) << limitBits);
    const int32_t hi = (int32_t(1) << limitBits) - 1;
    const uint32_t n = std::min<uint32_t>(ch->nNumSamples, uint32_t(std::max(ch->nMaxSamples, 0)));
    for (uint32_t i = 0; i < n; ++i) {
        int32_t x = ch->pnSamples[i];
        if (effective < 24) x = KTLDitherSample(ch->nDitherSeed, x, shift);
        x = std::clamp(x, lo, hi);
        ch->pnSamples[i] = int32_t(uint32_t(x) << shift);
    }
}

void CKTLPCMAudioBuffer::TakeFormat(const CBufferAudioCh& ch, int channels, bool decimate) {
    m_nBitWidth = (std::max(ch.nBitWidth, 0) + 7) / 8 * 8;
    if (m_nOutMode == 1 && m_nBitWidth <= 16) m_nBitWidth = 24;
    // An asked-for narrower output holds; the fill requantises the channel to it.
    if (m_nOutBitDepth > 0 && m_nBitWidth > m_nOutBitDepth) m_nBitWidth = m_nOutBitDepth;
    // A decimated channel thinned to its base rate carries the rate of what it holds, the rate
    // its file was opened with.
    m_nSampleRate = ch.GetSampleRate(decimate);
    // A channel without samples is written as silence of its count; one with samples never
    // claims more than it holds.
    const uint32_t held = ch.pnSamples == nullptr ? ch.nNumSamples : uint32_t(std::max(ch.nMaxSamples, 0));
    m_nNumSamples = int32_t(std::min<uint32_t>({ch.nNumSamples, held, 0x7FFFFFFFu}));
    m_nNumCh = channels;
}

namespace {

// Sample x as Bytes bytes at out, least significant first.
template <int Bytes> inline void PutSample(uint8_t* out, uint32_t u) {
    for (int b = 0; b < Bytes; ++b)
        out[b] = uint8_t(u >> (8 * b));
}

// The same as one 4-byte little-endian store: bytes Bytes..3 are written too (with the sample's
// higher bytes), so there must be room for them.
template <int Bytes> inline void PutWord(uint8_t* out, uint32_t u) {
    static_assert(std::endian::native == std::endian::little, "the word store needs a little-endian host");
    std::memcpy(out, &u, Bytes == 1 ? 1 : Bytes == 2 ? 2 : 4);
}

#if defined(__x86_64__)
// The 3-byte form of the word-store run below, eight positions at a time: each sample shifted
// right by shift (arithmetically, as there), its three low bytes kept, least significant first,
// the positions interleaved for a pair. Each 128-bit half of a register becomes 12 bytes stored
// with a 16-byte store whose spare 4 bytes the next store overwrites. Only positions below
// end - 2 are taken, so no store passes the frame's end; returns the positions done.
__attribute__((target("avx2"))) inline void Store24(uint8_t* at, __m256i v) {
    const __m256i keep3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                           5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i b = _mm256_shuffle_epi8(v, keep3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm256_extracti128_si256(b, 1));
}

template <int Count>
__attribute__((target("avx2"))) int PackRun24Avx2(uint8_t* out, const int32_t* const* src, int end,
                                                  int shift) {
    const __m128i by = _mm_cvtsi32_si128(shift);
    int i = 0;
    for (; i + 10 <= end; i += 8) {
        const __m256i a =
            _mm256_sra_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[0] + i)), by);
        if constexpr (Count == 1) {
            Store24(out + 3 * i, a);
        } else {
            const __m256i b =
                _mm256_sra_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[1] + i)), by);
            // Positions 0 1 | 4 5 and 2 3 | 6 7 interleaved, then put in order 0 1 2 3 | 4 5 6 7.
            const __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
            Store24(out + 6 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
            Store24(out + 6 * i + 24, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
    }
    return i;
}
#endif

// Interleaves every step-th of n sample positions of Count channels into out as Bytes bytes a
// sample, least significant first, each shifted right by shift; a channel that is missing, or
// holds fewer samples, gives zeros. Returns the positions taken.
template <int Bytes, int Count>
int PackSamples(uint8_t* out, const CBufferAudioCh* const* chans, int n, int step, int shift) {
    const int32_t* src[Count] = {};
    int held[Count] = {};
    int common = n; // positions every channel holds
    for (int c = 0; c < Count; ++c) {
        if (chans[c] != nullptr && chans[c]->pnSamples != nullptr)
            src[c] = chans[c]->pnSamples, held[c] = std::max(chans[c]->nMaxSamples, 0);
        common = std::min(common, held[c]);
    }
    int i = 0, taken = 0;
    if (step == 1) {
#if defined(__x86_64__)
        if constexpr (Bytes == 3) {
            if (UseVectorForms()) {
                i = PackRun24Avx2<Count>(out, src, common, shift);
                taken = i;
                out += i * Bytes * Count;
            }
        }
#endif
        // The frame's run of positions that every channel holds, without the per-sample checks,
        // each sample stored as one little-endian word whose spare high bytes the next sample
        // overwrites; the last position is left to the byte-wise loop, so no store passes the
        // frame's end.
        for (; i < common - 1; ++i, ++taken)
            for (int c = 0; c < Count; ++c, out += Bytes)
                PutWord<Bytes>(out, uint32_t(src[c][i] >> shift));
    }
    for (; i < n; i += step, ++taken)
        for (int c = 0; c < Count; ++c, out += Bytes)
            PutSample<Bytes>(out, uint32_t((i < held[c] ? src[c][i] : 0) >> shift));
    return taken;
}

template <int Bytes>
int PackChannels(uint8_t* out, const CBufferAudioCh* const* chans, int count, int n, int step, int shift) {
    return count == 1 ? PackSamples<Bytes, 1>(out, chans, n, step, shift)
                      : PackSamples<Bytes, 2>(out, chans, n, step, shift);
}

} // namespace

int CKTLPCMAudioBuffer::Pack(const CBufferAudioCh* const* chans, int count, int step) {
    const int shift = m_nBitWidth < 24 ? 24 - m_nBitWidth : 0;
    const int n = m_nNumSamples, by = step >= 2 ? step : 1;
    if (count != 1 && count != 2) return 0;
    switch (m_nBitWidth / 8) {
    case 1:
        return PackChannels<1>(m_pData, chans, count, n, by, shift);
    case 2:
        return PackChannels<2>(m_pData, chans, count, n, by, shift);
    case 3:
        return PackChannels<3>(m_pData, chans, count, n, by, shift);
    case 4:
        return PackChannels<4>(m_pData, chans, count, n, by, shift);
    default:
        return 0;
    }
}

bool CKTLPCMAudioBuffer::FillMono(CBufferAudioCh* ch, bool decimate, bool limit) {
    TakeFormat(*ch, 1, decimate);
    if (ch->GetSpkCfgEnabled())
        SetSpeakerConfig(0, ch->nSpkCfg[0], ch->nSpkCfg[1], ch->nSpkCfg[2]);
    else if (ch->GetMixChEnabled())
        SetMixChIndex(0, ch->nMixChIndex);
    else if (ch->GetChMaskEnabled())
        SetChMask(ch->nChMask);
    const int step = decimate ? ch->nDecimation : 1;
    if (!GrowBuffer(FrameBytes())) {
        m_nDataSize = 0;
        return false;
    }
    if (limit || Narrows(*ch)) LimitandDitherAudioBuffer(ch);
    const CBufferAudioCh* const chans[1] = {ch};
    m_nDataSize = Pack(chans, 1, step) * m_nBitWidth / 8;
    return true;
}

bool CKTLPCMAudioBuffer::FillStereo(CBufferAudioCh* first, CBufferAudioCh* second, bool decimate,
                                    bool limit) {
    const CBufferAudioCh& format = (first->nBitWidth == 0 && second != nullptr) ? *second : *first;
    TakeFormat(format, 2, decimate);
    if (first->GetSpkCfgEnabled()) {
        SetSpeakerConfig(0, first->nSpkCfg[0], first->nSpkCfg[1], first->nSpkCfg[2]);
        if (second != nullptr)
            SetSpeakerConfig(1, second->nSpkCfg[0], second->nSpkCfg[1], second->nSpkCfg[2]);
    } else if (first->GetMixChEnabled()) {
        SetMixChIndex(0, first->nMixChIndex);
        if (second != nullptr) SetMixChIndex(1, second->nMixChIndex);
    } else if (first->GetChMaskEnabled()) {
        SetChMask(first->nChMask | (second != nullptr ? second->nChMask : 0u));
    }
    const int step = decimate ? first->nDecimation : 1;
    if (!GrowBuffer(FrameBytes())) {
        m_nDataSize = 0;
        return false;
    }
    if (limit || Narrows(*first) || (second != nullptr && Narrows(*second))) {
        LimitandDitherAudioBuffer(first);
        if (second != nullptr) LimitandDitherAudioBuffer(second);
    }
    const CBufferAudioCh* const chans[2] = {first, second};
    m_nDataSize = Pack(chans, 2, step) * m_nBitWidth / 4;
    return true;
}

CKTLPCMAudioBuffer* KTL_Alloc_PCMAudioBuffer() {
    return new (std::nothrow) CKTLPCMAudioBuffer();
}

void KTL_DeAlloc_PCMAudioBuffer(CKTLPCMAudioBuffer* buffer) {
    delete buffer;
}
