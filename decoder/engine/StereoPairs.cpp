/*
 * Splits a speaker layout into at most four stereo pairs and puts them in a fixed slot order. Both
 * derive functions reduce their input to a speaker-out mask and a channel mask, choose a hint
 * group, and let PairGroups pair, order and convert the result to channel masks. The two order
 * functions skip the pairing and rearrange the caller's pairs in place. Ordering tests speaker-out
 * group bits, so those pairs must still be speaker-out masks. No state is kept between calls.
 */
#include "decoder/engine/StereoPairs.h"

#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecLossyEngine.h"

namespace {

constexpr int kPairs = 4;
constexpr int kGroups = 19;
constexpr int kHintChannels = CDecLossyEngine::kNumDecBuffers;
constexpr unsigned kGroupC = 1u << 0;
constexpr unsigned kGroupLsRs = 1u << 2;
constexpr unsigned kGroupLFE1 = 1u << 3;
constexpr unsigned kGroupCs = 1u << 4;
constexpr unsigned kGroupLsrRsr = 1u << 6;
constexpr unsigned kGroupLssRss = 1u << 11;
constexpr unsigned kChLFE1 = 0x20;

// The hint of the ordering: the speaker-out group of the first channel (mask not C, L, R or
// LFE1) whose group has two speakers; 0 without one.
unsigned HintFromMasks(const unsigned* masks, const bool* described) {
    for (int i = 0; i < kHintChannels; ++i) {
        const unsigned m = masks[i];
        if (!described[i] || m == 0 || m == 1 || m == 2 || m == 4 || m == 32) continue;
        unsigned group = 0;
        KTLConvertChMaskToSpkrOutChMask(m, group);
        if (KTLGetNumSpkrOutFromSpkrOutMask(group) == 2) return group;
    }
    return 0;
}

// Slot 1 is reserved for the pair with the centre and slot 2 for the surround pair; the others
// take the first free slot in their old order. So {front, Ls/Rs, C+LFE1, 0} becomes {front,
// C+LFE1, Ls/Rs, 0}. A reserved slot without its pair is open to the others.
void OrderByHint(unsigned hint, unsigned* pairs) {
    int centre = -1, surround = -1;
    for (int j = 0; j < kPairs; ++j) {
        if (pairs[j] & kGroupC) {
            centre = j;
        } else if (pairs[j] & kGroupLsRs) {
            surround = j;
        } else if (surround < 0 && (pairs[j] & hint) != 0) {
            // A hint match is provisional: it is taken only while no surround is known, and a
            // later pair with Ls/Rs replaces it.
            surround = j;
        }
    }
    unsigned ordered[kPairs] = {0, 0, 0, 0};
    bool taken[kPairs] = {false, false, false, false};
    if (centre >= 0) ordered[1] = pairs[centre], taken[1] = true;
    if (surround >= 0) ordered[2] = pairs[surround], taken[2] = true;
    for (int j = 0; j < kPairs; ++j) {
        if (j == centre || j == surround || pairs[j] == 0) continue;
        for (int slot = 0; slot < kPairs; ++slot) {
            if (taken[slot]) continue;
            ordered[slot] = pairs[j];
            taken[slot] = true;
            break;
        }
    }
    for (int j = 0; j < kPairs; ++j)
        pairs[j] = ordered[j];
}

// Groups the speaker-out layout s (channel mask u) into pairs of speaker-out masks, orders them
// with the hint and converts them to channel masks; true when every group found a pair.
bool PairGroups(unsigned s, unsigned u, unsigned hint, unsigned* pairs) {
    unsigned count[kPairs] = {0, 0, 0, 0};
    const unsigned speakers = KTLGetNumSpkrOutFromSpkrOutMask(s);
    const bool hasLFE = (u & kChLFE1) != 0;
    unsigned rest = s;
    int used = 0;
    for (int i = 0; i < kGroups; ++i) {
        const unsigned g = KTL_nSpkrOutMaskTbl[i];
        // Two-speaker groups go first so that they stay together. A fifth one finds no slot, stays
        // in rest and makes the function return false.
        if ((s & g) == 0 || KTL_nSpkrOutNumChTbl[i] != 2 || used >= kPairs) continue;
        pairs[used] = g;
        count[used++] = 2;
        rest &= ~g;
    }
    for (int i = 0; i < kGroups && rest != 0; ++i) {
        const unsigned g = KTL_nSpkrOutMaskTbl[i];
        if ((rest & g) == 0 || KTL_nSpkrOutNumChTbl[i] != 1) continue;
        for (int j = 0; j < kPairs; ++j) {
            // With eight speakers all eight places are needed, so no pair is closed. Otherwise the
            // pair holding LFE1, or C when the layout has no LFE1, takes no further speaker: in C,
            // L, R, Cs the centre stays alone and Cs goes to another pair.
            const bool closed = speakers != 8 && (pairs[j] & (hasLFE ? kGroupLFE1 : kGroupC)) != 0;
            if (count[j] >= 2 || closed) continue;
            pairs[j] |= g;
            ++count[j];
            rest &= ~g;
            break;
        }
    }
    // Must run before the conversion below, as it looks for group bits that channel masks do not
    // have.
    OrderByHint(hint, pairs);
    for (int j = 0; j < kPairs; ++j) {
        unsigned mask = 0;
        KTLConvertSpkrOutChMaskToChMask(pairs[j], mask);
        pairs[j] = mask;
    }
    return rest == 0;
}

// Channel masks of the decoder's buffers that are described by one.
void DecoderMasks(const CDecLossyEngine& decoder, unsigned* masks, bool* described) {
    for (int i = 0; i < kHintChannels; ++i) {
        const CBufferAudioCh& b = decoder.m_DecBuffer[i];
        described[i] = b.GetChMaskEnabled();
        masks[i] = described[i] ? b.nChMask : 0;
    }
}

} // namespace

bool KTL_Derive_Stereo_Output(const CDecLossyEngine* decoder, unsigned* pairs) {
    for (int j = 0; j < kPairs; ++j)
        pairs[j] = 0;
    unsigned masks[kHintChannels];
    bool described[kHintChannels];
    unsigned u = 0;
    for (const CBufferAudioCh& b : decoder->m_DecBuffer) {
        // A buffer described by speaker position or as a mix channel cannot be expressed as a
        // mask, so the whole layout is refused with the pairs left at zero.
        if (b.GetSpkCfgEnabled() || b.GetMixChEnabled()) return false;
        if (b.GetChMaskEnabled()) u |= b.nChMask;
    }
    unsigned s = 0, back = 0;
    KTLConvertChMaskToSpkrOutChMask(u, s);
    KTLConvertSpkrOutChMaskToChMask(s, back);
    // The round trip must give the same mask. Half of a two-speaker group, widened to the whole
    // group, comes back with an extra bit and is refused.
    if (back != u) return false;
    DecoderMasks(*decoder, masks, described);
    return PairGroups(s, u, HintFromMasks(masks, described), pairs);
}

bool KTL_Derive_Stereo_Output(unsigned spkrOutMask, unsigned* pairs) {
    for (int j = 0; j < kPairs; ++j)
        pairs[j] = 0;
    unsigned u = 0;
    KTLConvertSpkrOutChMaskToChMask(spkrOutMask, u);
    unsigned list[kHintChannels] = {};
    // A layout with Lsr/Rsr or Lss/Rss but neither Ls/Rs nor Cs gets no hint: the list stays zero,
    // and HintFromMasks skips zero masks.
    const bool noHint =
        (spkrOutMask & (kGroupLsRs | kGroupCs)) == 0 && (spkrOutMask & (kGroupLsrRsr | kGroupLssRss)) != 0;
    if (!noHint) {
        int n = 0;
        // Without decoder buffers, each channel bit stands in for one buffer, lowest bit first, so
        // the lowest suitable channel gives the hint.
        for (unsigned bit = 0; bit < 32 && n < kHintChannels; ++bit)
            if (u & (1u << bit)) list[n++] = 1u << bit;
    }
    bool described[kHintChannels];
    for (bool& d : described)
        d = true;
    return PairGroups(spkrOutMask, u, HintFromMasks(list, described), pairs);
}

void KTLOrderStereoPairs(const CDecLossyEngine* decoder, unsigned* pairs) {
    unsigned masks[kHintChannels];
    bool described[kHintChannels];
    DecoderMasks(*decoder, masks, described);
    OrderByHint(HintFromMasks(masks, described), pairs);
}

// chMasks must have kHintChannels readable entries, as the search may run to the end; unused ones
// can be 0, which is skipped.
void KTLOrderStereoPairs(const unsigned* chMasks, unsigned* pairs) {
    bool described[kHintChannels];
    for (bool& d : described)
        d = true;
    OrderByHint(HintFromMasks(chMasks, described), pairs);
}
