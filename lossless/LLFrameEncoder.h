// Lossless frame encoder over channel sets handed in as plain sample arrays.
//
// CLLFrameEncoder owns one coding engine per channel set and band and turns one frame of every
// set into one packed lossless frame: empty-low-bit removal per band, the engines' analysis,
// the cheapest common segmentation, the segment-size width, and the packed frame with every
// CRC. The caller owns the input arrays and the output words. Creation problems (a rate not in
// the rate table, band frames that do not fit the segment geometry, ...) leave the encoder
// unusable with Error() set; EncodeFrame then fails. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lossless/internal/LLFramePack.h"

// Bits the two-band split may add to a sample (the lattice and its scaling). The sum of the
// absolute impulse-response values of the split is 1.65 for the low band and 3.31 for the high
// band, so a full-scale input gives band samples below 4x full scale, rounding included.
constexpr int kLLSplitGrowthBits = 2;

// Bits the band samples of a set may exceed its input width by: none for one band, one split
// for two bands, two splits in cascade (each band halved again) for four.
constexpr int LLBandGrowthBits(unsigned bands) {
    return bands > 2 ? 2 * kLLSplitGrowthBits : bands > 1 ? kLLSplitGrowthBits : 0;
}

struct LLEncoderSetup {
    std::vector<LLChSetInfo> sets;   // in configuration order, the primary set first
    unsigned frameLength = 512;      // full-rate samples per channel per frame
    int inputWidth = 24;             // lossless input width in bits (the first set's)
    bool lossyCore = false;          // channels are coded next to a lossy core
    bool fullCrc = false;            // band CRC mode 3: a CRC after every band part
    bool scalableLsbSetting = false; // the configuration's scalable-LSB setting
};

// One frame of one channel set.
struct LLSetFrameInput {
    // [band][channel]: frameLength / bands samples of every channel of every band
    std::vector<std::vector<const int32_t*>> bands;
    // [channel]: decimator history of band 1 (kLLHistoryValues each); empty means zeros
    std::vector<const int32_t*> history;
    // [channel]: decimator history of band 3 (four-band sets); empty means zeros
    std::vector<const int32_t*> history3;
    uint32_t residualType = 0xFFFFFFFFu; // bit c = 1: channel c coded as original audio
    // [channel]: the decoded lossy core of band 0 (frameLength samples on the core's 24-bit
    // scale) a channel with a clear residualType bit may be coded against; empty: no core.
    // Such a channel is coded as its residual when that pays (see CLLObjEncEngine).
    std::vector<const int32_t*> core;
    // 9-bit downmix coefficient codes of the frame (LLDownMixCodeCount of them) when the set
    // carries a downmix
    std::vector<unsigned> dmixCodes;
};

class CLLFrameEncoder {
  public:
    explicit CLLFrameEncoder(const LLEncoderSetup& setup);

    bool Ok() const { return m_sError.empty(); }
    const std::string& Error() const { return m_sError; }

    // The channel-to-speaker mapping of the asset descriptor the next frames travel with; it
    // decides the form of every channel-set header (LLChSetInfo::oneToOneMapping). Without
    // one-to-one mapping a header has no room for downmix fields: false, with the mapping
    // unchanged, when a set carries a downmix.
    bool SetOneToOneMapping(bool mapped, std::string& error);

    // Encodes one frame into out (capacityWords 32-bit words).
    LLPackResult EncodeFrame(const std::vector<LLSetFrameInput>& frame, int* out, unsigned capacityWords);

    // Words a frame may need at most: 1.1 times the PCM words of the frame, plus headers.
    unsigned MaxFrameWords() const;

    const LLFrameEngines& Engines() const { return m_Sets; }
    unsigned SegmentBase() const { return m_nSegBase; }
    unsigned BandCount() const { return m_nBands; }
    unsigned EffectiveResolution(unsigned band) const { return m_R[band]; }
    unsigned ChosenLevel() const { return m_nLevel; }
    // Set i's residual-type bits of the last frame (bit c = 1: channel c coded as original).
    uint32_t ResidualType(size_t i) const { return m_Sets[i][0]->ResidualType(); }

  private:
    bool CheckInput(const std::vector<LLSetFrameInput>& frame, std::string& error) const;
    // Empty low bits common to every channel of band b in the frame: per sample its trailing
    // zero bits (at most 16), zero samples ignored; per channel the fewest over its non-zero
    // samples (0 when all are zero); the fewest over the channels; 0 when no set has the band.
    unsigned GetFrmEmptyLSBs(const std::vector<LLSetFrameInput>& frame, unsigned b) const;
    void RemoveEmptyLowBits(const std::vector<LLSetFrameInput>& frame);
    // Codes the frame the engines hold: their analysis, the cheapest common segmentation, the
    // segment-size width, then the packed frame into out (capacityWords 32-bit words).
    LLPackResult EncodeResidualFrame(int* out, unsigned capacityWords);
    unsigned ConfigureSegments();
    unsigned SegmentSizeWidth(const LLFrameHeader& h) const;

    LLEncoderSetup m_Setup;
    std::string m_sError;
    std::vector<std::unique_ptr<CLLObjEncEngine>> m_Owned;
    LLFrameEngines m_Sets;              // [set][band]
    unsigned m_nBands = 1;              // largest band count of any set
    unsigned m_nSegBase = 64;           // G, shared by every set
    unsigned m_nLevels = 3;             // partition levels all sets can take
    unsigned m_nLevel = 0;              // level chosen for the last frame
    unsigned m_nChMaskWidth = 1;        // M
    unsigned m_nBandCrcMode = 0;        // common band CRC mode, 0 or 3
    bool m_bScalableLsb = false;        // band 0 carries LSB parts
    unsigned m_R[4] = {24, 24, 24, 24}; // effective resolution per band
    bool m_bEmbeddedDownMix = false;    // a set mixes its channels into the sets before it
    std::vector<bool> m_MixedInto;      // [set]: a later set's embedded downmix is mixed into it
    // [set][band][channel]: the frame after empty-low-bit removal
    std::vector<std::vector<std::vector<std::vector<int32_t>>>> m_Work;
};
