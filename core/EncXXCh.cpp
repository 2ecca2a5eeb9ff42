// The XXCh extension's per-frame state (see EncXXCh.h).
#include "core/internal/EncXXCh.h"

#include <algorithm>
#include <string>

#include "core/EncCoreEncoder.h"

namespace coreenc {

namespace {

// Checks the configured channel sets and turns them into the state the extension's frames use. The
// first configured set is the core's, so extension set i is found at i + 1 in the settings.
// InitXXCh resets the state and fills sizes, masks and flags, then has InitXXChDmix add the
// down-mix of each embedded set. Refused settings throw EncSetupError, which can leave the state
// partly filled.
[[noreturn]] void Refuse(const std::string& what) {
    throw EncSetupError("Core encoder: XXCh " + what);
}

} // namespace

// Rounds 46 fixed bits, 14 per set and the mask up to bytes and adds 2 bytes: one set with a 6-bit
// mask has 66 bits, so 9 + 2 = 11.
int XXChHeaderBytes(int sets, int maskBits) {
    return (((14 * sets + maskBits + 53) & ~7) + 16) / 8;
}

void InitXXCh(const EncXXChSettings& settings, EncXXChState& state) {
    const std::vector<EncXXChChSet>& sets = settings.sets;
    if (sets.empty()) Refuse("needs the core's channel set");
    const int n = int(sets.size()) - 1;
    if (n > kXXChMaxSets)
        Refuse("carries at most " + std::to_string(kXXChMaxSets) + " channel sets, not " + std::to_string(n));
    state = EncXXChState{};
    state.nCRCFlag = 1;
    state.nSets = n;
    int w = 0;
    for (const EncXXChChSet& s : sets)
        w = std::max(w, s.nBitsChMask);
    if (n > 0 && (w < 6 || w > 32)) Refuse("speaker-mask width " + std::to_string(w) + " is outside 6..32");
    state.nMaskBits = w;
    state.nHeaderBytes = XXChHeaderBytes(n, w);
    state.nCoreMask = sets[0].nChMask1;
    for (int i = 0; i < n; ++i) {
        const EncXXChChSet& s = sets[size_t(i) + 1];
        if (s.nNumCh < 1 || s.nNumCh > kXXChMaxSetChannels)
            Refuse("channel set " + std::to_string(i) + " has " + std::to_string(s.nNumCh) +
                   " channels (1..8 fit its header)");
        // Width 32 is left out because shifting a 32-bit mask by 32 is undefined.
        if (w < 32 && (s.nChMask1 >> w) != 0)
            Refuse("channel set " + std::to_string(i) + " has a speaker mask wider than " +
                   std::to_string(w) + " bits");
        state.channels.push_back(s.nNumCh);
        state.masks.push_back(s.nChMask1);
        EncXXChDownmix d;
        d.bPresent = (s.nMode & kXXChModeDownmix) != 0;
        d.bEmbedded = (s.nMode & kXXChModeEmbedded) != 0;
        state.downmix.push_back(d);
    }
    state.setStart.assign(size_t(n), 0);
    state.setBytes.assign(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        InitXXChDmix(settings, unsigned(i), state);
}

void InitXXChDmix(const EncXXChSettings& settings, unsigned i, EncXXChState& state) {
    if (i >= state.downmix.size() || size_t(i) + 1 >= settings.sets.size())
        Refuse("down-mix of a channel set that is not in the encode");
    const EncXXChChSet& s = settings.sets[size_t(i) + 1];
    if ((s.nMode & kXXChModeEmbedded) == 0) return;
    EncXXChDownmix& d = state.downmix[i];
    const int c = s.nNumCh;
    int t = 0;
    // Counts the core's channels and those of the extension sets before this one: a core of 5 and
    // an earlier set of 2 give 7 targets.
    for (unsigned k = 0; k <= i; ++k)
        t += settings.sets[k].nNumCh;
    if (settings.chMasks.size() < size_t(t)) Refuse("down-mix targets have no speaker bits");
    // The scale code comes first, then a row of c codes per target, with one unused entry between
    // rows. 5 targets and 2 channels need 1 + 4 * 3 + 2 = 15.
    const size_t need = size_t(1 + (t - 1) * (c + 1) + c);
    if (s.downmixCodes.size() < need)
        Refuse("channel set " + std::to_string(i) + " has " + std::to_string(s.downmixCodes.size()) +
               " down-mix codes, its down-mix needs " + std::to_string(need));
    d.nScale = s.downmixCodes[0];
    if (d.nScale < 0 || d.nScale > 63)
        Refuse("down-mix scale code " + std::to_string(d.nScale) + " does not fit 6 bits");
    d.nTargets = t;
    d.targetMasks.assign(settings.chMasks.begin(), settings.chMasks.begin() + t);
    d.masks.assign(size_t(c), 0);
    d.codes.assign(size_t(c) * size_t(t), 0);
    for (int p = 0; p < t; ++p)
        for (int j = 0; j < c; ++j) {
            const int k = s.downmixCodes[size_t(1 + p * (c + 1) + j)];
            // A code whose low 6 bits are zero adds neither a speaker bit nor an entry.
            if ((k & 0x3F) == 0) continue;
            if (k < 0 || k > 127) Refuse("down-mix code " + std::to_string(k) + " does not fit 7 bits");
            d.masks[size_t(j)] |= settings.chMasks[size_t(p)];
            // The settings list codes by target; here they are stored by source channel.
            d.codes[size_t(j) * size_t(t) + size_t(p)] = k;
        }
}

} // namespace coreenc
