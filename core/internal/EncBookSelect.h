// Code-book choice of the core encoder: for each channel and parameter (TMODE, ABITS, scale
// factors, joint scales, the sample codes of each ABITS class) every book of its set is measured
// on the frame's values, the cheapest is stored in the channel's coding parameters (THUFF,
// BHUFF, SHUFF, the joint-scale book of each subframe, SEL) and its bits are returned, so that
// the allocation can count side information exactly and packing codes with the stored choice.
// Ties keep the lower-numbered book. In X96 mode (bX96) ABITS are coded as differences within
// each subframe, scale factors are taken for every band below VQSUB and the sample classes are
// ABITS - 1 (ABITS 1 being the vector class).
//
// EncBooks holds the Huffman sets over the shared tables of CoreCodeTables.h (nothing copied).
// EncBookFrame points into the caller's per-frame arrays (nothing owned): subframe s, channel c,
// band k at (s * nParamChannels + c) * nParamBands + k; scale indices two slots per entry;
// quantisation indices L = 8 nSSC per entry; SEL 10 per channel; the joint-scale book per
// subframe at s * nParamChannels + c. The calls cover the channels [first, end).
// A symbol outside its book throws the C string "RunTimeError" (CHuff); ABITS and scale
// factors outside what the books can carry are left to the linear codes.
#pragma once

#include <cstddef>
#include <vector>

#include "core/internal/Huff.h"

namespace coreenc {

struct EncBooks {
    EncBooks();
    CHuff tmode;              // 3 books of 4 symbols
    CHuff abits;              // 5 books of 12 symbols (ABITS 1..12)
    CHuff scales;             // 5 books of 129 symbols, also the joint scales
    CHuff x96Abits17;         // X96 ABITS differences, largest X96 ABITS below 8
    CHuff x96Abits33;         // X96 ABITS differences otherwise
    std::vector<CHuff> audio; // ABITS classes 1..10
};

// The sample-code bits of each band and subframe under every book of its class, kept between
// counts so that a count measures again only the bands quantised since (same result). Whoever
// re-quantises a band invalidates its entries.
struct EncAudioCostCache {
    std::vector<int> nBits;  // 8 per entry
    std::vector<int> nClass; // the class the bits were measured for; -1: none
    void Resize(int entries);
    void Invalidate(int at) { nClass[std::size_t(at)] = -1; }
    void InvalidateAll();
};

struct EncBookFrame {
    int nSubframes = 0;
    int nSubsubframes = 0; // nSSC
    int nFirstBand = 0;    // first coded band
    int nParamChannels = 0;
    int nParamBands = 32;
    int nAbitsLinearBits = 5;    // linear ABITS width: 4 or 5
    int nHuffClasses = 0;        // ABITS classes (0..10) whose samples may be Huffman coded
    bool b7BitScales = false;    // scale indices of the 7-bit table: linear codes only
    bool bX96 = false;           // X96 coding: ABITS - 1 is the quantiser, 1 the vector class
    int nX96LargestAbits = 15;   // X96: 15, 10 or 7
    int nX96AbitsLinearBits = 4; // X96: linear ABITS width, 4 or 3
    int* pAbits = nullptr;       // ABITS (the allocation writes them)
    const int* pTMode = nullptr;
    const int* pScaleIndex = nullptr;
    const int* pJointIndex = nullptr;
    const int* pIndex = nullptr;
    int* pSubs = nullptr;                     // per channel
    int* pVqsub = nullptr;                    // per channel (the quantisation loop may lower it)
    int* pJoinx = nullptr;                    // per channel
    int* pTHuff = nullptr;                    // per channel
    int* pBHuff = nullptr;                    // per channel
    int* pSHuff = nullptr;                    // per channel
    int* pJoinShuff = nullptr;                // per subframe and channel
    int* pSel = nullptr;                      // 10 per channel
    EncAudioCostCache* pAudioCache = nullptr; // optional, sized for every entry

    int ParamAt(int s, int c, int k) const { return (s * nParamChannels + c) * nParamBands + k; }
};

// Default SEL of ABITS class a (1..10): the value that selects no Huffman book.
int DefaultSel(int abits);

// Each returns the bits of the chosen codes for channels [first, end).
int SelectTModeHuff(const EncBooks& books, EncBookFrame& frame, int end, int first);
int SelectAbitsHuff(const EncBooks& books, EncBookFrame& frame, int end, int first);
int SelectScalesHuff(const EncBooks& books, EncBookFrame& frame, int end, int first);
int SelectJointScalesHuff(const EncBooks& books, EncBookFrame& frame, int end, int first);
int SelectAudioHuff(const EncBooks& books, EncBookFrame& frame, int end, int first);

} // namespace coreenc
