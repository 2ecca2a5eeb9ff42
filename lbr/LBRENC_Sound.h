// Tone records of the low-bit-rate encoder: a tone is a frequency bin at one of five
// time-frequency resolutions (groups 0..4, windows of 2^(class + 7 + g) samples), a position in
// the frame, and per channel a 3 dB amplitude level, a 3-bit phase and a state. The tonal analysis
// fills one list per group; the priority pass ranks (group, tone, channel) entries in a linked
// node list; the tonal coder reads both. Plain records; the lists' storage belongs to the caller.
#ifndef KTL_LBR_LBRENC_SOUND_H
#define KTL_LBR_LBRENC_SOUND_H

#include <cstdint>

#include "lbr/LBRENC_DigiSort.h"

constexpr int kLbrEncToneGroups = 5;
constexpr int kLbrEncToneChannels = 8;

// Channel states (high 4 bits of a state byte).
constexpr uint8_t kLbrEncToneAbsent = 0;
constexpr uint8_t kLbrEncTonePresent = 1;
constexpr uint8_t kLbrEncToneDropped = 3;

struct LbrEncToneChannel {
  uint8_t amplitude = 0;  // x-law level index
  uint8_t state = 0;      // low 4 bits the 3-bit phase, high 4 bits the channel state

  int phase() const { return state & 0x7; }
  int channelState() const { return state >> 4; }
};

struct LbrEncTone {
  int16_t bin = 0;           // frequency bin at the group's resolution: 1 .. nb - 1
  uint16_t position = 0;     // analysis position in the frame: 0 .. L - 1
  int16_t mainChannel = 0;   // channel of the reference amplitude and phase
  uint32_t channelMask = 0;  // bit c set when channel c carries the tone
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

#endif
