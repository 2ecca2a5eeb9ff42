// Tone records of the low-bit-rate encoder and the tonal analysis that finds them: a tone is a
// frequency bin at one of five time-frequency resolutions (groups 0..4, windows of
// 2^(class + 7 + g) samples), a position in the frame, and per channel a 3 dB amplitude level, a
// 3-bit phase and a state. The analysis takes Hann-windowed spectra of the tonal-analysis buffer,
// keeps the bins that stand out from their neighbourhood, tests each for tonality against its
// noise floor and for stability against the masking maps, groups the channels that carry it,
// quantises it and at once subtracts it from the buffer, so that shorter windows analysed later
// see only what the longer ones left. The priority pass ranks (group, tone, channel) entries in a
// linked node list; the tonal coder reads both. The analysis state is a plain record the encoder
// instance holds (about 2 MB; allocate it on the heap); nothing is allocated per window.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_DigiSort.h"
#include "lbr/internal/LBRENC_Masking.h"
#include "lbr/internal/LBRENC_Synthesis.h"
#include "lbr/internal/LbrFft.h"

constexpr int kLbrEncToneGroups = 5;
constexpr int kLbrEncToneChannels = 8;

// Channel states (high 4 bits of a state byte).
constexpr uint8_t kLbrEncToneAbsent = 0;
constexpr uint8_t kLbrEncTonePresent = 1;
constexpr uint8_t kLbrEncToneDropped = 3;

struct LbrEncToneChannel {
    uint8_t amplitude = 0; // x-law level index
    uint8_t state = 0;     // low 4 bits the 3-bit phase, high 4 bits the channel state

    int phase() const { return state & 0x7; }
    int channelState() const { return state >> 4; }
};

struct LbrEncTone {
    int16_t bin = 0;          // frequency bin at the group's resolution: 1 .. nb - 1
    uint16_t position = 0;    // analysis position in the frame: 0 .. L - 1
    int16_t mainChannel = 0;  // channel of the reference amplitude and phase
    uint32_t channelMask = 0; // bit c set when channel c carries the tone
    LbrEncToneChannel channel[kLbrEncToneChannels];
};

// The current tone list of every group (the caller's storage), in position then bin order.
struct LbrEncToneLists {
    LbrEncTone* tones[kLbrEncToneGroups] = {};
    int32_t count[kLbrEncToneGroups] = {};
};

// One entry of the priority list; node i of the sort list ranks entry i.
struct LbrEncPriorityEntry {
    int16_t group = 0;
    int16_t tone = 0;
    int16_t channel = 0;
};

constexpr int32_t kLbrEncToneStore = 4096 + 2048 + 1024 + 512 + 256; // group g holds 4096 >> g
constexpr int32_t kLbrEncCandidates = 16384;
constexpr int32_t kLbrEncToneMaxBins = 4096; // nb of the longest window at the analysis rate
constexpr int32_t kLbrEncTonesPerWindow = 256;
constexpr int32_t kLbrEncReciprocals = 1370; // W[w] = 1 / max(w, 7)
constexpr float kLbrEncTonalityLimit = 5.5f;
constexpr float kLbrEncFirstFrameTonalityLimit = 3.85f;

struct LbrEncCandidate {
    int16_t channel = 0;
    int16_t bin = 0;
};

struct LbrEncSound {
    // Configuration (lbrenc_InitializeSound).
    int32_t frameClass = 0;    // 0..4
    int32_t tonalShift = 0;    // 0..2: the analysis runs at the coding rate / 2^shift
    int32_t codedChannels = 1; // 1..8
    bool input24 = false;      // 24-bit input: magnitudes from 1/512 count, else from 0.5
    float bandTop = 1.0f;      // min(1, 48000 / analysis rate): top of the search range
    float bandMid = 1.0f;      // min(1, 32000 / analysis rate): from here candidates need 8x the threshold
    int32_t firstFrame = 1;    // tonality limit 3.85 instead of 5.5 while set
    // Tone lists: two storage sets alternate between the current and next roles.
    LbrEncTone store[2][kLbrEncToneStore];
    int32_t currentSet = 0;
    LbrEncToneLists current; // tones of the frame being coded
    LbrEncToneLists next;    // tones found at position L, for the next frame
    // Candidates of one window, linked in bin order, then by magnitude.
    LbrEncSortNode nodes[kLbrEncCandidates] = {};
    LbrEncCandidate candidates[kLbrEncCandidates] = {};
    int32_t candidateCount = 0;
    int32_t cursor = -1; // next candidate node lbrenc_FindMax examines
    // Noise ratios per channel of a candidate's bin that lbrenc_FindMax measured ahead, with that
    // bin (-1: none); lbrenc_CalculateNLevels drops them with the magnitudes they came from.
    int32_t noiseBin = -1;
    float noiseAhead[kLbrEncMaxSlots] = {};
    // Work areas of one window.
    int32_t group = 0; // current group 0..4
    int32_t bins = 0;  // nb
    float attack = 1.0f;
    float spectrum[kLbrEncMaxSlots][2 * kLbrEncToneMaxBins + 2] = {}; // DC, Nyquist, then (re, im)
    float toneMag[kLbrEncMaxSlots][kLbrEncToneMaxBins] = {};
    // toneMag bin by bin, the channels side by side (unused channels 0), written with it by
    // lbrenc_CalculateNLevels and read by the noise tests of lbrenc_FindMax.
    alignas(16) float magByBin[kLbrEncToneMaxBins][kLbrEncMaxSlots] = {};
    float toneThreshold[kLbrEncToneMaxBins] = {};
    uint8_t taken[kLbrEncToneMaxBins + 5] = {};
    float reciprocal[kLbrEncReciprocals] = {};
    LbrEncTone found; // the tone lbrenc_FindMax described last
    // Weak-masking flags per channel pair, this frame and the previous one.
    uint8_t weakMask[kLbrEncToneChannels / 2] = {};
    uint8_t weakMaskPrev[kLbrEncToneChannels / 2] = {};
};

// What one analysis window reads and writes besides the analysis record.
struct LbrEncToneInputs {
    float* tonalBuf[kLbrEncMaxSlots] = {}; // per coded channel, tones are subtracted from it
    int32_t tonalLength = 0;               // entries of each buffer
    const LbrEncMasking* masking = nullptr;
    LbrFftTables* fft = nullptr;
    const float* sineTable = nullptr;
    LbrEncSynthesis* synth = nullptr; // subtraction pool
};

// Sets the configuration from the class, tonal shift, coded channels, input width and coding rate,
// fills the reciprocal table, assigns the storage sets and empties both lists. -2 for a class,
// shift or channel count outside its range.
int lbrenc_InitializeSound(LbrEncSound& sound, int frameClass, int tonalShift, int codedChannels,
                           bool input24, int32_t codingRate);

// Per frame, before any window: the next lists become the current ones and the other storage set
// an empty next list.
void lbrenc_ClearSound(LbrEncSound& sound);

// One analysis window of 2^log2Size coding-rate samples at `position` (0..L) of the frame. The
// tones found are appended to the current lists (position < L) or the next lists (position L) and
// subtracted from the tonal buffers. 0, -2 for a window outside the buffers or a bad size, or the
// transform's or the subtraction's error.
int lbrenc_TonalProcessing(LbrEncSound& sound, const LbrEncToneInputs& in, int log2Size, int32_t position);

// The steps of one window, usable alone once the spectra are in place.
// Mean of max(1, next column / column) of the smoothed maps over the window's column pairs.
float lbrenc_CalculateFrameAttacks(const LbrEncSound& sound, const LbrEncMasking& masking, int32_t position);
// toneThreshold[k] for the current group and attack measure.
void lbrenc_InitializeNoiseTest(LbrEncSound& sound);
// Magnitudes and the candidate list in bin order; returns the number of candidates.
int32_t lbrenc_CalculateNLevels(LbrEncSound& sound);
// P * weight / noise floor of a channel's bin (the floor the mean of the neighbourhood's values
// up to twice its mean); a very large value when the floor is 0.
float lbrenc_NoiseTest(const LbrEncSound& sound, int channel, int bin);
// lbrenc_NoiseTest of every coded channel at `count` (1 or 2) bins at once into ratio[j][c], each
// value what the single test gives; two bins' sums run side by side.
void lbrenc_NoiseTests(const LbrEncSound& sound, const int* bins, int count, float (*ratio)[kLbrEncMaxSlots]);
// Stability of a channel's bin over the maps: 0 stable, 1 reject (an attack, or a magnitude the
// map's columns cannot explain).
int lbrenc_AnalyzeHarmonicDistribution(const LbrEncSound& sound, const LbrEncMasking& masking,
                                       const float* sineTable, int channel, int bin, float magnitude,
                                       int32_t position, int log2Size);
// Whether a channel carries a tone at the bin: 1 tonal; *rejected is set when the tonality or the
// stability test failed, *ratio receives the tonality ratio.
int lbrenc_TonalCheck(const LbrEncSound& sound, const LbrEncToneInputs& in, int bin, int channel,
                      int* rejected, float* ratio, int32_t position, int log2Size);
// 3-bit phase of an angle (radians, -2 pi .. 2 pi): round(angle * 8 / 2 pi) mod 8.
int lbrenc_QuantizePhase(float angle);
// Takes candidates from the cursor on until one is tonal on some channel and describes it in
// `found` (bin, channels, levels, phases, main channel). 1 found, 0 candidates exhausted.
int lbrenc_FindMax(LbrEncSound& sound, const LbrEncToneInputs& in, int32_t position, int log2Size);
// The extraction steps of one window, after the candidates (lbrenc_CalculateNLevels): clears the
// taken-bin marks, sorts the candidates, and appends up to 256 tones found by lbrenc_FindMax to the
// current or next lists of the window's group, each added inverted to the subtraction pool. 0 or
// the pool's error.
int lbrenc_ExtractTonalComponent(LbrEncSound& sound, const LbrEncToneInputs& in, int32_t position,
                                 int log2Size);
// Adds the tone lbrenc_FindMax described last (its bin, the window's group) on one channel to the
// subtraction pool with phase + 4 (mod 8), that is inverted. 0 or the pool's error.
int lbrenc_AddWaveToTonalPool(const LbrEncSound& sound, LbrEncSynthesis& synth, int32_t position, int channel,
                              int level, int phase);
