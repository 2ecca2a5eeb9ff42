// Mix-configuration and remap queries over one asset descriptor.
//
// An asset descriptor carries its down-mix and remap metadata as flat arrays of small codes.
// These queries turn them into coefficient matrices of Q15 values from the down-mix
// coefficient table (0 = no contribution), and choose the mix-out configuration of the header
// that fits an output layout. The matrices have fixed shapes; a configuration, group or remap
// set that does not fit them is refused (false), never written past.
#pragma once

#include <cstdint>

#include "streamformat/AssetHeader.h"

// Row r: [0] channel-mask bit of mix-out channel r (ascending bit order), [1] its scale.
using KTLMainAudioScaleTable = uint32_t[9][2];
// Row r: [0] channel-mask bit of mix-out channel r; [c + 1] coefficient from input channel c.
using KTLMixCoeffTable = uint32_t[9][9];
// Row 0, columns 1-8: channel-mask bits of the layout; column 0, rows 1-24: channel-mask bits
// of the asset's speakers; cell (d + 1, s + 1): coefficient from decoded channel d to speaker s.
using KTLSpkrRemapTable = uint32_t[25][9];

class CKTLAssetMixQuery {
  public:
    static constexpr unsigned kMaxMixOutCh = 9;
    static constexpr unsigned kMaxGroupCh = 8;
    static constexpr unsigned kMaxRemapSpeakers = 8;
    static constexpr unsigned kMaxRemapDecCh = 24;

    // Q15 coefficient of a mix or main-audio scale code: 1 gives 0, 2-61 entry (code - 1) x 4;
    // false for 0 and codes above 61.
    static bool MixCodeToCoeff(unsigned code, uint32_t& coeff);
    // Q15 coefficient of a speaker-remap code: entry code x 4 + 120 for 0-30; false for 31 up.
    static bool RemapCodeToCoeff(unsigned code, uint32_t& coeff);

    // False for a configuration not below nuNumMixOutConfigs or with more than 9 channels.
    static bool GetMainAudioScaleTable(const CKTLAssetHeader& asset, unsigned config,
                                       KTLMainAudioScaleTable table);
    // channels receives the group's channel count. False without mix metadata, for a
    // configuration or group that does not exist, or beyond 9 mix-out or 8 group channels.
    static bool GetMixCoeffTable(const CKTLAssetHeader& asset, unsigned config, unsigned group,
                                 unsigned& channels, KTLMixCoeffTable table);
    // False for a set that does not exist or beyond 8 speakers or 24 decoded channels.
    // Unreadable masks and codes report their message on the library's report channel (SfReport.h).
    static bool GetSpkrRemapTable(const CKTLAssetHeader& asset, unsigned set, KTLSpkrRemapTable table);
    static bool GetSpkrRemapFromSpkrRemapMask(const CKTLAssetHeader& asset, unsigned layoutMask,
                                              unsigned& set);
    // Configuration and down-mix group for mixing this (secondary) asset to an output layout
    // given as a channel mask; flag is always returned false.
    static bool FindPrmSecMixConfig(const CKTLAssetHeader& asset, unsigned chMask, bool swapSurround,
                                    unsigned groupChannels, bool& flag, unsigned& group, unsigned& config);
    // Configuration for a one-to-one mixing asset.
    static bool FindOneToOneMixConfig(const CKTLAssetHeader& asset, unsigned chMask, bool swapSurround,
                                      unsigned minSpeakers, unsigned& config);
};
