// The one place where the encoder's configuration meets the core encoder: every value of
// Config_type that the core encoder's stages read is mapped here, by meaning, onto the plain
// settings record of core/EncCoreEncoder.h, and the core encoder is made and set up from it.
//
// The configuration derivation names several of these values only as "core settings"
// (KTLCoreParams); this mapping gives them their meaning for the core:
//   nActSB, nVQ              default SUBS and VQSUB
//   nActSBCap/nVQCap [0]     surround (and extended-channel) overrides; [1] centre overrides
//   nJICf, nJICs             front and surround joint-intensity start bands
//   nExtChSBLimit            extended-channel joint-intensity start band
//   nSecLimit[0], [1]        transient-analysis and ADPCM subband limits
//   nHuffAu                  entropy-coding limit (ABITS classes with Huffman-coded samples)
//   bTuneA, bTuneB, bTuneC   Huffman coding of TMODE, scale factors and ABITS
//   nByteSetting             VQ start limit of the transient analysis (32)
//   nCoreSettings[0..2]      core-budget mode, carry-ADPCM-history, X96 resolution flag (1 each);
//                            the fourth (7) is read by none of these stages
//   nMinusOneSetting         X96 ADPCM band limit (-1: the X96 band count)
//   nX96Setting              X96 entropy-coding limit (3 up to 427 kbit/s per channel, else 0)
//   nBandSetting             core layout value, which is also the X96 revision number (8 and
//                            above: the 64-band core layouts, no first-band field in X96)
//   rX96Gain                 X96 budget feedback factor
//   bLowRate                 the reduced X96 (X96 low-rate) setting
//   nX96SplitFreq            core frequency limit; nX96Lower, nX96Upper the X96 slot's minimum
//                            and budget
// The frame entry's budget: nTotalBitsPerFrame is the frame's bits F, nProjFSIZE its bytes F8
// (FSIZE + 1: 2013 on media type 2 at 48 kHz), nCoreBitsPerFrame the core's C0.
// No derivation sets a reduced-allocation or forced 6-bit scale setting; both map to off, and
// the core's own low-rate rule (below 154 kbit/s per channel) chooses the 6-bit table.
#pragma once

#include <memory>

#include "core/EncCoreEncoder.h"

class CKTLEncTimeDProc;
class Config_type;

// The core settings of a derived configuration, at the input rate the driver's bands give the
// core; the banks' record they name is the configuration itself.
coreenc::EncCoreSettings CoreEncoderSettings(Config_type& cfg, const CKTLEncTimeDProc& driver);

// The core travels in the extension substream: secondary audio on media type 7, or an asset
// only in the extension substream (its sync is then the substream core's).
bool CoreOutsideCoreSubstream(const Config_type& cfg);

// The core frame header of the configuration (FSIZE, primary channels, EXT_AUDIO and LFF are the
// core encoder's) and the AUX blocks' settings: alignment unit, time stamps (encode-mode bit),
// media type and the dialogue-normalisation code.
coreenc::EncCoreHeader CoreFrameHeader(const Config_type& cfg);
coreenc::EncAuxSettings CoreAuxSettings(const Config_type& cfg);

// Makes and sets up the core encoder of the configuration, with its frame header and AUX
// settings. A setting the core refuses ends in
// the configuration's kERROR with the core's text; the subband layout's set-up error propagates
// as the C string "EncoderConfigError".
std::unique_ptr<coreenc::CEncoder> CreateCoreEncoder(Config_type& cfg, const CKTLEncTimeDProc& driver);
