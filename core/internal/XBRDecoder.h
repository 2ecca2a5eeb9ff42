// The XBR (extra bit resolution) extension decoder: a finer quantisation of each band's residual,
// carried as a component of the extension substream and added to the subband samples the core
// (and, when decoded, X96) produced, before synthesis.
//
// CKTLDecXBREngine reads the XBR header from the component words it is given (bounded: nothing
// is read past them) and owns four CKTLDecXBRChSet objects; each set reads its channels' subframe
// data with its own reader, bounded by the set's byte size, and adds the residuals. Channel sets
// cover consecutive channels of the frame (set 0 from channel 0). A set whose channels would go
// past the eight channels of the frame is skipped, as is every set after a skipped one. The
// engine belongs to its CFrame and reads the frame's header and subframe state (SSC, TMODE,
// SHUFF, ASPF, LFF, subband arrays). Errors return 5 after the system's message; nothing throws.
//
// The 64-band (X96) sample arrays are reached through SetX96Channels: null until a frame decodes
// X96, when the driver points it at the channels whose CSubband::nX96 arrays X96 fills.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "streamformat/DecFrameBuffer.h"

class CFrame;
class CPrmCh;
class CKTLDecXBREngine;

class CKTLDecXBRChSet {
  public:
    static constexpr int kMaxBands = 64;   // bands per channel the arrays hold
    static constexpr int kMaxSamples = 32; // samples per band in one subframe

    CKTLDecXBRChSet(CKTLDecXBREngine* engine, CFrame* frame) : m_pEngine(engine), m_pFrame(frame) {}

    // Reads this set's header fields from `reader` (channel count, band-count width, bands per
    // channel) for the channels from firstChannel on and grows the arrays. 5 when a channel has
    // more than 64 bands; the band counts are stored only when the set fits in eight channels.
    int UnpackXBRChSetHeader(CKTLDecFrameBuffer* reader, unsigned int firstChannel);
    // Reads one subframe of the set: 0, or 5 after its message (scale-factor width 0, a scale
    // index outside its table, a block-code residue, a wrong DSYNC, a read past the set).
    int UnpackXBRChSetSubframe(int subframe, int frame, int firstChannel);
    // Adds the residuals of bands below min(bands, the channel's XBR bands) to the target arrays.
    void AssembleXBRChSetSubbands(unsigned int bands, int firstChannel);
    // Makes room for m_nNumCh channels unless the capacity covers them (and m_nNumCh is not 0):
    // the arrays are zeroed, with keep the old entries are copied over. Capacity = m_nNumCh.
    void ReallocDataArrays(bool keep);
    // The reader over the words at `words`, bit 0 (bounded by `count` words), or at another
    // reader's position and bound.
    void SetDecBuffer(uint32_t* words, int count);
    void SetDecBuffer(const CKTLDecFrameBuffer* reader);

    CKTLDecFrameBuffer m_Reader;
    int m_nNumCh = 0;                                                   // channels of the set: 1..8
    std::vector<std::array<std::array<int32_t, 2>, kMaxBands>> m_Scale; // RMS {first, second}
    std::vector<std::array<uint8_t, kMaxBands>> m_BitAlloc;             // 0..31
    std::vector<std::array<int32_t, kMaxBands * kMaxSamples>> m_Codes;  // quantised residuals
    int m_nCapacity = 0;                                                // channels the arrays hold
    bool m_bSkip = false;
    CKTLDecXBREngine* m_pEngine;
    CFrame* m_pFrame;
};

class CKTLDecXBREngine {
  public:
    static constexpr uint32_t kSync = 0x655E315Eu;
    static constexpr int kMaxChSets = 4;
    static constexpr int kMaxCh = 8;

    explicit CKTLDecXBREngine(CFrame* frame);
    ~CKTLDecXBREngine();
    CKTLDecXBREngine(const CKTLDecXBREngine&) = delete;
    CKTLDecXBREngine& operator=(const CKTLDecXBREngine&) = delete;

    void SetCoreDec(CFrame* frame);
    void SaveStreamPtrCoreDec() {}
    // The XBR component of the frame: count 32-bit words, stream bytes most significant first
    // (not owned; they must stay valid while the frame decodes).
    void SetComponentWords(uint32_t* words, int count);
    // The header from the component's first word: 0, or 5 ("Error with XBR header CRC!" for a
    // header whose CRC fails; also no component, a wrong sync, a header or channel set running
    // past the component, more than 64 bands in a channel).
    int UnpackHeaderXBR(int subframe);
    // One subframe of every decoded set: the sum of their results (0 success).
    int UnpackXBRSubframe(int subframe, int frame);
    // Adds the residuals: bands is 64 when X96 was decoded in this frame (the targets are then
    // the X96 arrays), else 32 (the core arrays).
    void AssembleXBRSubbands(unsigned int bands);
    // Byte offset of set `set` from the XBR start: header size plus the earlier sets' sizes;
    // false when set is not below the number of sets.
    bool GetChSetOffset(unsigned int set, unsigned int& bytes) const;
    // Skip flags: set i is skipped when the channels of sets 0..i, plus one for an LFE, exceed 8;
    // with XXCH decoded, also every set from index (XXCH sets decoded + 1) on.
    void ManageNumChSetDecode();
    // XXCH channel sets decoded in this frame, -1 without XXCH (set by the XXCH decoding).
    int m_nXXChSetsDecoded = -1;
    // The 64-band arrays of X96 (the nX96 arrays of channels[0..7]); null when X96 is not
    // decoded in this frame.
    void SetX96Channels(CPrmCh* channels) { m_pX96Ch = channels; }
    // First sample of the X96 array of channel ch, band b; null without X96 arrays.
    int32_t* X96Samples(int ch, int band) const;

    CKTLDecXBRChSet* m_pChSet[kMaxChSets] = {};
    CKTLDecFrameBuffer m_Reader;
    int m_nHeaderBytes = 0;                         // from the sync: 4..64
    int m_nNumChSets = 0;                           // 1..4
    std::array<int, kMaxChSets> m_nChSetBytes = {}; // 1..16384 each
    bool m_bTransient = false;                      // bands with a core TMODE above 0 carry a second scale
    uint32_t* m_pnStart = nullptr;                  // first word of the component
    int m_nWords = 0;                               // words of the component
    int m_nXBRBands[kMaxCh] = {};                   // XBR bands per channel of the frame: 1..64
    CFrame* m_pFrame;

  private:
    // Sets in decoding order: up to the first skipped one; none when set 0 is skipped.
    int DecodedChSets() const;
    CPrmCh* m_pX96Ch = nullptr;
};
