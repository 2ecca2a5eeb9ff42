/*
 * Computes the gains that fade in the start of the output, applies them to samples, and works out
 * the sample counts for trimming delay. Setup turns a frame length into the fade length N and
 * zeroes the counter k; every channel of a frame must be faded with the same k before k advances.
 * The per-channel fade gets its end gains from one formula and passes them to the ramp, which
 * rewrites samples in place. Trimming uses no fade state: it scales the counts per channel and
 * leaves the cutting to the buffer.
 */
#include "decoder/frontend/DecOutput.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "decoder/engine/DecLossyEngine.h"
#include "decoder/frontend/StreamInput.h"

namespace {

constexpr unsigned kUnity = 32768;

bool Described(const CBufferAudioCh& b) {
    return (b.GetChMaskEnabled() && b.nChMask != 0) || b.GetSpkCfgEnabled() || b.GetMixChEnabled();
}

} // namespace

bool CKTLDecOutput::SetupFadeInFrames(const CDecLossyEngine* decoder) {
    for (const CBufferAudioCh& b : decoder->m_DecBuffer) {
        if (!Described(b)) continue;
        const int rate = b.GetSampleRate(false);
        // The first described channel decides alone: if it is empty, later ones are not tried and
        // the old N and k stay.
        if (b.nNumSamples == 0 || rate <= 0) return false;
        const double frameSeconds = double(b.nNumSamples) / rate;
        // 512 samples at 48000 Hz give 9.375, so N is 9. A frame longer than 0.2 s rounds to 0,
        // which means no fade.
        m_nFadeInFrames = int32_t(std::floor(0.1 / frameSeconds + 0.5));
        m_nFadeInFrameCount = 0;
        return true;
    }
    return false;
}

bool CKTLDecOutput::GetPerformFadeInFlag() const {
    return m_nFadeInFrames != 0 && m_nFadeInFrameCount < m_nFadeInFrames;
}

void CKTLDecOutput::AdvanceFadeIn() {
    if (m_nFadeInFrameCount < m_nFadeInFrames) ++m_nFadeInFrameCount;
}

void CKTLDecOutput::CalFadeInScale(const CBufferAudioCh*, int step, unsigned& gain) const {
    // The frame length cancels from the ratio of the ramp: ((s + 1) c) / (N c) is (s + 1) / N,
    // exactly so in double precision, as both products are exact.
    const int n = m_nFadeInFrames;
    double m = 0.0;
    if (n >= 2) {
        if (step == n - 1) {
            gain = kUnity;
            return;
        }
        // Steps must stay below n, since a larger one would push the gain above unity.
        m = double(step + 1) / n;
    } else {
        if (step == 4 || n <= 0) {
            gain = kUnity;
            return;
        }
        // With n = 1 the steps are quarters of the frame: step 0 gives m = 0.25, r about 0.274 and
        // gain 2455.
        m = 0.25 * (step + 1) / n;
    }
    const double r = m + (1.0 - m) * m_rFadeInStartGain;
    gain = unsigned(r * r * kUnity + 0.5);
}

void CKTLDecOutput::CreateFadeInOutput(CBufferAudioCh* ch, unsigned target, unsigned start, int count,
                                       int first) {
    if (ch->pnSamples == nullptr || count <= 0 || first < 0) return;
    count = std::min(count, ch->nMaxSamples - first);
    // 512 samples give shift 9, so the division becomes a shift; sample 511 stops one step short
    // of target, where the next frame starts.
    const int shift = count <= 1 ? 0 : int(std::bit_width(unsigned(count - 1)));
    const long long half = shift > 0 ? 1LL << (shift - 1) : 0;
    // Signed, so that a falling ramp does not wrap.
    const long long d = (long long)target - start;
    for (int i = 0; i < count; ++i) {
        const long long g = d == 0 ? start : start + ((i * d + half) >> shift);
        int32_t& x = ch->pnSamples[first + i];
        const long long y = (g * x + 16384) >> 15;
        x = int32_t(std::clamp<long long>(y, -8388608, 8388607));
    }
}

void CKTLDecOutput::CreateFadeInOutput(CBufferAudioCh* ch) const {
    if (m_nFadeInFrames == 1) {
        CreateFadeInOutputSingleFrame(ch);
        return;
    }
    unsigned target = 0, start = 0;
    CalFadeInScale(ch, m_nFadeInFrameCount, target);
    if (m_nFadeInFrameCount == 0) {
        start = unsigned(m_rFadeInStartGain * m_rFadeInStartGain * kUnity + 0.5);
    } else {
        // Recomputing the previous frame's end gain keeps the ramp continuous without storing it.
        CalFadeInScale(ch, m_nFadeInFrameCount - 1, start);
    }
    CreateFadeInOutput(ch, target, start, int(ch->nNumSamples), 0);
}

void CKTLDecOutput::CreateFadeInOutputSingleFrame(CBufferAudioCh* ch) const {
    const int c = int(ch->nNumSamples);
    const int q = c / 4;
    const int r = c - 4 * q;
    unsigned from = unsigned(m_rFadeInStartGain * m_rFadeInStartGain * kUnity + 0.5);
    for (int s = 0; s < 4; ++s) {
        unsigned to = 0;
        CalFadeInScale(ch, s, to);
        // The last quarter also takes the remainder; below four samples the first three calls do
        // nothing.
        CreateFadeInOutput(ch, to, from, s < 3 ? q : q + r, s * q);
        from = to;
    }
}

void CKTLDecOutput::HandleLLDelay(const CDecLossyEngine* decoder, CBufferAudioCh** channels, int count,
                                  bool enable) const {
    if (!enable || count <= 0 || channels == nullptr || channels[0] == nullptr) return;
    const bool container = m_pInput != nullptr && m_pInput->IsContainer();
    uint64_t total = 0;
    uint32_t delay = 0;
    if (container) {
        total = m_pInput->m_nOrigSamples;
        delay = m_pInput->m_nCodecDelay;
    } else if (decoder->GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) {
        total = decoder->m_nTotalSourceSamples;
        delay = decoder->m_nCodecDelay;
    }
    if (total == 0) return;
    const int base = channels[0]->GetSampleRate(false);
    const unsigned presRate = container ? m_pInput->m_nPresSampleRate : 0;
    for (int i = 0; i < count; ++i) {
        CBufferAudioCh* ch = channels[i];
        if (ch == nullptr) continue;
        const int rate = ch->GetSampleRate(false);
        uint64_t chTotal = total;
        uint32_t chDelay = delay;
        if (ch->nDecimation == 1 && rate != base && base > 0) {
            // In double precision: a single-precision count would lose samples past 2^24.
            chTotal = uint64_t(std::llround(double(total) * (double(rate) / double(base))));
        } else if (container && presRate != 0 && unsigned(base) != presRate) {
            // Container counts are in presentation-rate samples: at 96000 against a base of 48000,
            // a delay of 1024 becomes 512.
            const double f = double(base) / presRate;
            chTotal = uint64_t(std::llround(double(total) * f));
            chDelay = uint32_t(std::clamp<double>(std::round(delay * f), 0.0, 4294967295.0));
        }
        ch->HandleLLDelay(chTotal, chDelay);
    }
}
