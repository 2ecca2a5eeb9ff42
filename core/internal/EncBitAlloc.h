// Bit allocation of the core encoder: the minimum ABITS of every band, the greedy water-filling
// that spends the rest of a budget one ABITS step at a time on the band of highest remaining
// priority, the side-information estimates that switch between the chosen Huffman books and
// the linear codes, and the exact count of bits left for a given allocation.
//
// The calls cover the channels [first, end) of an EncBookFrame (EncBookSelect.h), whose ABITS
// they write; EncAllocTables holds the step costs (bits per band and subframe, already scaled
// by nSSC) and power factors. A budget the minimum allocation overdraws by more than 10000 bits
// prints a report to standard output and throws the C string "RunTimeError".
#pragma once

#include "core/internal/EncBookSelect.h"

namespace coreenc {

struct EncAllocTables {
    int nStepCost[27] = {};       // bits of the step ABITS i -> i + 1 in one band and subframe
    double dPowerFactor[27] = {}; // the priority's factor for the same step
    int nHighestAbits = 24;       // the water-filling never raises a band beyond it
    bool bX96 = false;            // X96 allocation (named in the report)
};

// The core tables: the 26 costs times nSSC and their power factors.
void MakeCoreAllocTables(int nSubsubframes, int highestAbits, EncAllocTables& tables);

// The X96 tables: a leading step (the vector class) of 10 bits per vector index (one index per
// 16 samples) with its own power factor, then the core's steps, the first of them reduced by
// the leading step's cost.
void MakeX96AllocTables(int nSubsubframes, int highestAbits, EncAllocTables& tables);

struct EncAllocFrame {
    EncBookFrame* pBooks = nullptr; // geometry, ABITS, books and their outputs
    float* pPower = nullptr;        // shaped band power, same layout as ABITS
    const int* pPMode = nullptr;
    int* pMinAbits = nullptr;              // copy of the minimum, 64 per subframe and channel
    const int* const* pMinTable = nullptr; // per channel: minimum ABITS by band
    bool bHuffTMode = false;               // Huffman coding of TMODE, ABITS, scale factors
    bool bHuffAbits = false;
    bool bHuffScales = false;
};

// What decides the core minimum-ABITS tables of a call.
struct EncMinTableChoice {
    const int* pCoreTable = nullptr; // the encode's core table
    const int* pTableD = nullptr;    // the special-case table
    int nExtChannels = 0;            // extension channels at the end of the frame's channels
    bool bXXChOwnSubstream = false;  // XXCh carries them in the extension substream
    int nFrameBits = 0;              // the frame's bits
    int nRate = 48000;               // sampling rate, Hz
    int nFrameLength = 512;          // samples per frame
    int nFrameBytes = 0;             // core frame size in bytes
    bool bES = false;                // an ES encode
    int nLastConfigSubs = 32;        // the last channel's SUBS as laid out
};

// Chooses tables[c], the minimum-ABITS table of channel c in [first, end) (the array that
// a.pMinTable then points at): the extension call of XXCh by its own rate per channel; the core call the core
// table, with table D for the core channels when an XCh channel carries more than 100 times their power in a
// frame above 1024 bytes (not ES), and for the XCh channel when it carries almost none of it unless its SUBS
// grew more than 5 beyond its layout.
void ChooseMinAbitsTables(const EncAllocFrame& a, const EncMinTableChoice& c, int end, int first,
                          const int** tables);

// Minimum ABITS of every band (a predicted band with entry 0 gets 1); returns their bit cost.
// X96 also scales each band's power by the factors of the steps taken.
int AllocMinBits(EncAllocFrame& a, const EncAllocTables& t, int end, int first);

// Spends budget over the subframes; returns what is left (the budget itself when below 1).
int WaterFillSbFrm(EncAllocFrame& a, const EncAllocTables& t, int end, int first, int budget);

// Linear codes of ABITS, TMODE and scale factors: their bits, and BHUFF, THUFF, SHUFF set to
// the linear selector. In X96 mode ABITS take the X96 width (BHUFF 7) and every band below
// VQSUB has one 6-bit scale (SHUFF 5).
int LinearAbitsBits(EncAllocFrame& a, int end, int first);
int LinearTModeBits(EncAllocFrame& a, int end, int first);
int LinearScalesBits(EncAllocFrame& a, int end, int first);

// The chosen books' bits when Huffman coding of the parameter is on, else the linear codes';
// the scale estimate also counts the joint scales.
int GuessAbitsBits(const EncBooks& books, EncAllocFrame& a, int end, int first);
int GuessTModeBits(const EncBooks& books, EncAllocFrame& a, int end, int first);
int GuessScalesBits(const EncBooks& books, EncAllocFrame& a, int end, int first);

// budget - the ABITS bits - the sample-code bits (with ADJ) of the current allocation.
int BitsLeft(const EncBooks& books, EncAllocFrame& a, int budget, int end, int first);

} // namespace coreenc
