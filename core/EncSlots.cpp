#include "core/internal/EncSlots.h"

#include <algorithm>

namespace coreenc {

int SmoothXXChBudget(int& smoothed, int minBits, int maxBits, int primary, int extended, float coreResidual,
                     float extResidual) {
    const float rcore = coreResidual == 0.0f ? 1.0f : coreResidual;
    const float rext = extResidual == 0.0f ? 1.0f : extResidual;
    const float share = float(primary) * rext * 0.25f / (rcore * float(std::max(extended, 1)));
    float s = 0.99f * float(smoothed) + 0.01f * (float(minBits) + share * float(maxBits - minBits));
    s = std::min(std::max(s, float(minBits)), float(maxBits));
    smoothed = int(s);
    return smoothed;
}

void ReserveExtensionSlots(CCmpCh& packer, EncSlotFrame& f) {
    const int width = packer.nStrmType;
    for (int s = 1; s < kExtSlots; ++s) {
        EncSlot& slot = f.slot[s];
        slot.bReserved = false;
        if (slot.nBudget < 1 && !(s == f.nXXChSlot && f.bXXChInCore)) {
            slot.nFillBits = 0;
            continue;
        }
        packer.PackLastWord();
        packer.nAlignBits = f.nAlignBits;
        int used = packer.Align32();
        int fill = packer.nPadBits;
        const int coreEnd = f.nCoreFrameBits / width;
        if (f.nCoreBudgetMode == 2 && s == 1 && packer.nWordPtr < coreEnd) {
            const int skipped = coreEnd - packer.nWordPtr;
            packer.SetWordPtr(coreEnd);
            used = packer.Align32();
            fill += skipped * width + packer.nPadBits;
        }
        // The bytes from the slot's start on: the fixed core's gap is not the slot's.
        slot.nAvailBytes = f.nFrameBytes - used - f.nSubstreamHeaderBits / 8;
        slot.nStartWord = packer.nWordPtr;
        slot.nStartByte = packer.nWordPtr * width / 8;
        slot.nFillBits = fill;
        slot.bReserved = true;
        packer.SetWordPtr(packer.nWordPtr + (std::max(slot.nBudget, 0) + width - 1) / width);
        slot.nBudget -= f.nAlignBits;
        slot.nFillBits += f.nAlignBits;
    }
    f.bPlaced = true;
}

} // namespace coreenc
