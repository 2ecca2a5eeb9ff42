// The core encoder's quantisation loop: fits one frame's sample codes into the bits left after
// the side information. It starts from the minimum allocation, spreads the rest by
// water-filling, quantises every band, then walks the allocation up or down one ABITS step of
// one band and subframe at a time (re-quantising only that band) until the bits left lie
// between 0 and a tolerance; when lowering no longer frees bits, the top coded band becomes a
// high-frequency VQ band. A frame whose minimum does not fit loses its top bands first (never
// below band 10).
//
// EncQuantizeFrame joins the views of one frame (the analysis view and the allocation view
// over the same per-frame arrays) with the quantiser record and the books; nothing is owned.
// The side-information estimate of the whole call (frame header, channel and subframe fields,
// TMODE and scale codes) is the caller's: the loop asks it through SideBits whenever it must
// re-measure. The allocation factor lives in EncQuantizeState from frame to frame. With an audio
// cost cache on the allocation view, each count measures again only the bands re-quantised.
#ifndef KTL_CORE_ENCQUANTLOOP_H
#define KTL_CORE_ENCQUANTLOOP_H

#include <functional>

#include "core/EncBitAlloc.h"
#include "core/EncCoreFrame.h"
#include "core/EncSubbandQuant.h"

namespace coreenc {

struct EncQuantizeFrame {
    EncCoreFrame* pCore = nullptr;   // samples, scales, modes, history
    EncAllocFrame* pAlloc = nullptr; // ABITS, indices, books' outputs, minimum tables
    struc_KTLEncSB_IO* pIO = nullptr;
    const EncBooks* pBooks = nullptr;
    EncAllocTables tables;           // core step costs and the largest ABITS P
    int* pVQIndex = nullptr;         // high-frequency VQ index per subframe, channel and band
    std::function<int(int end, int first)> SideBits;  // side-information bits of the call
    float fAllPower = 0.0f;          // power of all channels of the frame
    int nEntropyLimit = 0;           // ABITS classes that may be Huffman coded (0..10)
    bool bReducedAlloc = false;      // the configuration's reduced-allocation flag
    int nLowestDropBand = 10;        // bands below it are never dropped
};

struct EncQuantizeState {
    float fAllocFactor = 1.0f;   // corrects the water-filling estimate; within [0.8, 4.0]
    int nWaterFillTarget = 0;    // last frame's water-filling budget (for inspection)
    int nSideBits = 0;           // A: bits for sample codes after the side information
};

// Allocation factor at the start of an encode: 1.2 with Huffman-coded samples, else 1.0.
float InitialAllocFactor(int entropyLimit);

// The band view of channel c, band k of the frame.
EncBandFrame BandView(const EncQuantizeFrame& q, int c, int k);

// Quantises channels [first, end) within avail bits; returns the bits left (negative: over).
int Quantize(EncQuantizeFrame& q, EncQuantizeState& state, int end, int first, int avail);

}  // namespace coreenc

#endif
