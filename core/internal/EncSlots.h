// The extension slots that share a frame behind the core (XXCh, X96, XBR): the smoothed XXCh
// budget of a slot of its own, and the reservation of the slots in the packer behind the core.
// A slot starts on the stream's alignment unit, which is reserved once per slot; in the
// fixed-core budget mode slot 1 starts where the fixed core ends.
#pragma once

#include "streamformat/CmpCh.h"

namespace coreenc {

constexpr int kExtSlots = 3; // slot 0 is never an extension

// The component types a slot can carry, numbered as the extension substream numbers them.
constexpr int kSlotXBR = 1;
constexpr int kSlotXXCh = 2;
constexpr int kSlotX96 = 3;

struct EncSlot {
    int nComponent = 0;     // kSlotXBR, kSlotXXCh or kSlotX96; 0 for an empty slot
    int nBudget = 0;        // bits
    int nAvailBytes = 0;    // bytes from the slot's start to the frame's end
    int nReportedBytes = 0; // bytes the substream record is given
    int nStartWord = 0;     // packer word index of the slot's first word
    int nStartByte = 0;     // the same as a byte offset in the frame's words
    int nFillBits = 0;      // zero bits before the slot plus the reserved alignment unit
    bool bReserved = false;
};

struct EncSlotFrame {
    int nFrameBytes = 0;          // F8: all bytes of the frame
    int nSubstreamHeaderBits = 0; // H: extension-substream header bits
    int nCoreFrameBits = 0;       // C0
    int nCoreBudgetMode = 1;      // M: 1, or 2 for a fixed core of C0 bits
    int nAlignBits = 32;          // A
    int nXXChSlot = 0;            // 0 without XXCh
    bool bXXChInCore = true;      // XXCh rides in the core substream (its slot is then kept)
    EncSlot slot[kExtSlots];
    bool bPlaced = false; // ReserveExtensionSlots has run for the frame
};

// The XXCh slot's budget of this frame: the smoothed value moves 1% of the way towards
// minBits + (primary x Rext x 0.25 / (Rcore x extended)) x (maxBits - minBits), is held in
// [minBits, maxBits] and truncated. Rcore and Rext are the residual-power sums of the primary and
// the extended channels; a sum of 0 counts as 1, so silent channels keep the budget finite.
int SmoothXXChBudget(int& smoothed, int minBits, int maxBits, int primary, int extended, float coreResidual,
                     float extResidual);

// Reserves slots 1 and 2 behind what the packer holds (its pending word stored first): a slot of
// less than 1 bit is skipped (fill 0) unless it is the XXCh slot inside the core substream.
// Each reserved slot starts on the alignment unit (slot 1 at word C0 / word width in the
// fixed-core mode), gets its start word, fill bits and available bytes, and the packer moves past
// its budget; its budget then loses the alignment unit, which its fill count gains.
void ReserveExtensionSlots(CCmpCh& packer, EncSlotFrame& frame);

} // namespace coreenc
