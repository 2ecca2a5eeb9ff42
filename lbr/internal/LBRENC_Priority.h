// The low-bit-rate encoder's tonal priority pass: every live (tone, channel) of the frame is
// ranked by its harmonic masking level; all but the first K are dropped, put back into the
// analysis signal (their earlier subtraction undone) and taken out of their tone, whose main
// channel moves to the loudest remaining one. K is 180 (144 with more than two coded channels,
// or with two below 80000 bit/s a channel), or from 24000 to 47999 bit/s
// ((rate - 18000) / (codingRate / N)) / (5 coded + 9) in integer steps. The ranked list stays for
// the tonal coder's fitting. The sort storage is a plain record (about 1.8 MB; allocate it on
// the heap). Statuses: 0, -2 (more entries than the storage holds or a bad configuration), or a
// synthesis error.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_2Float.h"
#include "lbr/internal/LBRENC_DigiSort.h"
#include "lbr/internal/LBRENC_Masking.h"
#include "lbr/internal/LBRENC_Sound.h"
#include "lbr/internal/LBRENC_Synthesis.h"

constexpr int32_t kLbrEncPriorityEntries = 126976;
constexpr int32_t kLbrEncDefaultKeptTones = 180;
// K outside the rate formula with more than two coded channels, or with two below 80000 bit/s a
// channel: fewer tone channels, whose bits go to the residual, which there is short of covering
// the subbands of every channel (measured on the corpus at 5.1 256 kbit/s and stereo 128 kbit/s:
// noise-to-mask and SNR both better than with 180; at stereo 192 kbit/s 180 stays better).
constexpr int32_t kLbrEncSeveralChannelsKeptTones = 144;

struct LbrEncPrioritySort {
    LbrEncSortNode nodes[kLbrEncPriorityEntries] = {};
    LbrEncPriorityEntry entries[kLbrEncPriorityEntries] = {};
    int32_t count = 0; // entries ranked this frame
    int32_t head = -1; // first node of the ranking
    int32_t kept = 0;  // K
};

// Tones kept for a bit rate (current bit rate, coding rate, frame length N, coded channels).
int32_t lbrenc_KeptToneCount(int32_t bitRate, int32_t codingRate, int32_t frameLength, int32_t codedChannels);

// Step 6 for one group: every channel marked dropped is put back into the subtraction pool with
// its own phase (undoing its subtraction) and taken out of its tone. 0, -2 for a bad group, or a
// synthesis error.
int lbrenc_MoveToNoise(LbrEncToneLists& lists, int group, LbrEncSynthesis& synth);

// The order of the pass's tone lists: a before b when its bin + position is smaller.
bool lbrenc_CompareFrequencies(const LbrEncTone& a, const LbrEncTone& b);

// The pass over the frame's tone lists (each first put in bin + position order); ends with the
// subtraction and the write-back into the sample buffers.
int lbrenc_KillSupflTonals(LbrEncToneLists& lists, LbrEncPrioritySort& sort, const LbrEncMasking& masking,
                           const float* sineTable, LbrEncSynthesis& synth, LbrEncInputStage& stage,
                           int32_t bitRate, int32_t codingRate);
