// The core encoder's quantisation loop: fits one frame's sample codes into the bits left after
// the side information. It starts from the minimum allocation, spreads the rest by
// water-filling, quantises every band, then walks the allocation up or down one ABITS step of
// one band and subframe at a time (re-quantising only that band) until the bits left lie
// between 0 and a tolerance; when lowering no longer frees bits, the top coded band becomes a
// high-frequency VQ band. A frame whose minimum does not fit loses its top bands first (never
// below band 10).
//
// The X96 form (the quantiser record in coding mode 96, the book frame in X96 mode, the X96
// allocation tables in EncQuantizeFrame::tables) differs in its tolerance (by the X96 power),
// its drop scale, its lowest droppable band (32), and what happens when lowering frees nothing:
// the lowest silent band the sweep met is silenced in every channel and the smoothed X96 budget
// is asked to grow; with nothing left to lower, every band from 32 up goes, then the X96 top
// bands one by one; an X96 frame that still does not fit throws EncQuantizeError.
//
// EncQuantizeFrame joins the views of one frame (the analysis view and the allocation view
// over the same per-frame arrays) with the quantiser record and the books; nothing is owned.
// The side-information estimate of the whole call (frame header, channel and subframe fields,
// TMODE and scale codes) is the caller's: the loop asks it through SideBits whenever it must
// re-measure. The allocation factor lives in EncQuantizeState from frame to frame. With an audio
// cost cache on the allocation view, each count measures again only the bands re-quantised.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "core/internal/EncBitAlloc.h"
#include "core/internal/EncCoreFrame.h"
#include "core/internal/EncSubbandQuant.h"

namespace coreenc {

struct EncQuantizeFrame {
    EncCoreFrame* pCore = nullptr;   // samples, scales, modes, history
    EncAllocFrame* pAlloc = nullptr; // ABITS, indices, books' outputs, minimum tables
    struc_KTLEncSB_IO* pIO = nullptr;
    const EncBooks* pBooks = nullptr;
    EncAllocTables tables;                           // core step costs and the largest ABITS P
    int* pVQIndex = nullptr;                         // high-frequency VQ index per subframe, channel and band
    std::function<int(int end, int first)> SideBits; // side-information bits of the call
    float fAllPower = 0.0f;                          // power of all channels of the frame
    int nEntropyLimit = 0;                           // ABITS classes that may be Huffman coded (0..10)
    bool bReducedAlloc = false;                      // the configuration's reduced-allocation flag
    int nLowestDropBand = 10;                        // bands below it are never dropped (core)
    // X96 form only.
    float fX96Power = 0.0f;          // power of the X96 bands of the frame
    int nX96MaxBudget = 0;           // the configuration's X96 maximum budget, bits
    float fX96Feedback = 1.0f;       // X96 budget feedback factor (used truncated)
    uint32_t* pNoiseState = nullptr; // X96: noise generator of channel c, band k at c * 64 + k;
                                     // each band's re-quantisation starts again from its state
                                     // at the frame's start, so the frame advances it once
};

// An X96 frame that cannot fit even after dropping its bands down to 32.
struct EncQuantizeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
extern const char* const kX96NotEnoughBits;

struct EncQuantizeState {
    float fAllocFactor = 1.0f; // corrects the water-filling estimate; within [0.8, 4.0]
    int nWaterFillTarget = 0;  // last frame's water-filling budget (for inspection)
    int nSideBits = 0;         // A: bits for sample codes after the side information
    int nX96BudgetRaise = 0;   // X96: bits the smoothed X96 budget is to grow by this frame
};

// Allocation factor at the start of an encode: 1.2 with Huffman-coded samples, else 1.0.
float InitialAllocFactor(int entropyLimit);

// The band view of channel c, band k of the frame.
EncBandFrame BandView(const EncQuantizeFrame& q, int c, int k);

// Quantises channels [first, end) within avail bits; returns the bits left (negative: over).
int Quantize(EncQuantizeFrame& q, EncQuantizeState& state, int end, int first, int avail);

} // namespace coreenc
