// The core encoder's per-encode choices that follow from plain settings: the frame geometry of a
// frame size, the low-rate flag, the allocation limits and code widths it implies, the scale
// table, and the minimum-ABITS tables by bit rate. The encoder's set-up reads its configuration
// and calls these; the frame stages take their results.
#pragma once

namespace coreenc {

// Text of the failure for a frame size without a subframe structure.
extern const char* const kUndeterminedSubframes;

// Subsubframes per subframe and subframes per frame of frame size N (samples per channel):
// 256 -> 1, 1; 512 -> 2, 1; 1024, 2048, 4096 -> 4, N / 1024; 3840 -> 3, 5. False otherwise.
bool CoreFrameGeometry(int frameSize, int& subsubframes, int& subframes);

struct EncCoreLimits {
    bool bLowRate = false;    // below 154 kbit/s per channel
    int nActiveCosts = 25;    // active entries of the allocation-cost table
    int nLargestAbits = 24;   // the largest ABITS: active entries - 1
    int nLinearAbitsBits = 5; // linear ABITS width
    bool b7BitScales = true;  // scale factors from the 7-bit table
    bool bHuffAbits = false;  // ABITS may be Huffman coded
};

// Limits of an encode: coreBitRate in bit/s over channels (primary plus extended); reduced
// allocation (the configuration's flag 1) and the Huffman switches of scale factors and ABITS.
// Huffman-coded scale factors take the 6-bit table (a decoder reads 7-bit indices only through
// the linear code); ABITS are Huffman coded only when the largest ABITS is 12, which is what
// the books carry, with 4-bit linear codes beside them.
EncCoreLimits CoreLimits(int coreBitRate, int channels, bool reducedAlloc, bool huffScales, bool huffAbits);

// Row of the core minimum-ABITS tables (kCoreMinAbits) for a rate per channel in kbit/s: 0 above
// 255, 1 from 128 to 255, 2 up to 127.
int CoreMinAbitsRow(int kbitPerChannel);

// Row of the X96 minimum-ABITS tables (kCoreX96MinAbits) for h X96 bits per band: 0 up to 1499,
// 1 up to 2499, 2 up to 3499, 3 above.
int X96MinAbitsRow(int bitsPerBand);

// What the subband layout reads: the channel arrangement, the default SUBS and VQSUB with the
// centre and surround overrides (a value above 31 selects the default), the joint-intensity start
// bands, the sum/difference switches, and the figures of the X96 joint test.
struct EncLayoutSettings {
    int nAMODE = 2;
    int nPrimary = 2;     // primary channels, LFE not counted
    int nExtChannels = 0; // extended channels after them
    bool bXXCh = false;   // the extended channels go to XXCh
    int nSubs = 32, nVqsub = 32;
    int nCentreSubs = 32, nCentreVqsub = 32;
    int nSurroundSubs = 32, nSurroundVqsub = 32;
    int nFrontJoint = 32, nSurroundJoint = 32, nExtJoint = 32;
    int nSUMF = 0, nSUMS = 0;
    int nSamplesAtInputRate = 512; // samples per frame at the input rate
    int nX96Bands = 64;
    int nInputRate = 48000;
    double dX96Budget = 1.0e12; // the X96 slot's budget, bits per frame
};

struct EncLayout {
    int nChannels = 0; // primary plus extended
    int nSubs[16] = {}, nVqsub[16] = {}, nJoinx[16] = {};
    bool bX96Joint[16] = {}; // joint-intensity coded in X96
    int nX96JointStart = 64;
    int nSurroundFirst = -1; // first channel of the surround pair (AMODE above 7)
};

// Lays out SUBS, VQSUB and JOINX of every channel. A configuration the layout rejects returns
// its message (nullptr when laid out), which the caller reports as a configuration error; a
// joint channel with at least as many active bands as its source prints the set-up error to
// standard output and throws the C string "EncoderConfigError".
const char* LayoutSubbands(const EncLayoutSettings& s, EncLayout& out);

} // namespace coreenc
