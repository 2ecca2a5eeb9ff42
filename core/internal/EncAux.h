// The core encoder's auxiliary data after the subframes of a core frame, and the dynamic-range
// codes the subframes carry:
// - the AUX block: AUXCT, alignment to the stream's unit A, the AUX sync 0x9A1105A0, a time stamp
//   and dynamic down-mix codes, a CRC-16, then zero fill to the size reserved for it;
// - the Rev2 AUX block (sync 0x7004C070): the embedded primary scale and, on broadcast media
//   (media type 3), per-subsubframe dynamic-range bytes and the frame's dialogue normalisation,
//   with a CRC-16; the bytes are guarded so that they never complete the core sync;
// - the four DYNRNG codes (one per subframe; a fifth subframe repeats the fourth).
//
// CCoreAux holds the per-encode settings (plain values, never the encoder's configuration) and
// the per-frame state; the caller sizes both blocks before the frame's bits are divided, then has
// them packed into its CCmpCh. Packer faults and a block that does not fill the size it was given
// print a line and throw the C string "RunTimeError".
#pragma once

#include <cstdint>
#include <vector>

class CCmpCh;

namespace coreenc {

constexpr uint32_t kCoreRev2AuxSync = 0x7004C070u;

struct EncAuxSettings {
    int nAlignBits = 32;            // A: 32 for 16-bit words, 224 for 14-bit words, 96 otherwise
    bool bTimeStamps = false;       // time stamps on (encode-mode bit 16)
    bool bDynamicDownmix = false;   // dynamic down-mix flag or lossless embedded stereo
    int nDownmixType = 0;           // 3-bit down-mix type code
    std::vector<int> nDownmixCodes; // the dynamic down-mix codes, 9 bits each
    bool bEmbeddedScale = false;    // embedded primary scale present
    int nEmbeddedScale = 0;         // its 8-bit code
    int nMediaType = 0;             // 3: broadcast
    int nDialNorm = 0;              // the configured dialogue normalisation, 5 bits
};

class CCoreAux {
  public:
    static constexpr int kDynRangeSlots = 4;
    static constexpr int kMaxDRCSubsubframes = 4;

    explicit CCoreAux(EncAuxSettings settings);

    // Bits reserved for the AUX block (0: none); sets or clears AuxPresent().
    int CalAUXFSize();
    // Packs the AUX block at the packer's position when present: AUXCT (the bytes from the AUX
    // sync on), zero bits to the next multiple of A, the block, zero fill to AUXCT bytes. Returns
    // the packer's bit count after it (0 and nothing packed without an AUX block).
    int PackAUX(CCmpCh& packer);
    // Bits of the Rev2 AUX block of a frame of the given geometry (0: none); sets the present,
    // broadcast and dialogue-normalisation flags (the DRC flag is the driver's, SetDRC).
    int CalRev2AUXFSize(int subframes, int subsubframes);
    // Packs the Rev2 AUX block when present, A-aligned, exactly the size CalRev2AUXFSize gave.
    void PackRev2AUX(CCmpCh& packer, int subframes, int subsubframes);

    // DYNRNG slot i (0..3) <- code; 1, or 0 (nothing stored) for another slot.
    int SetDynRange(int i, int code);
    // The DYNRNG code subframe s carries: its slot, the fourth for a fifth subframe.
    int DynRange(int subframe) const;

    // The time stamp of the frame: 36 bits as a low part (32) and a high part (4).
    void SetTimeStamp(uint32_t low, uint32_t high) {
        m_nTimeStampLow = low;
        m_nTimeStampHigh = high;
    }
    // The driver's dynamic-range stage: DRC bytes present, and the byte of subframe s (0..3; a
    // fifth subframe repeats the fourth's) and subsubframe ss (0..3).
    void SetDRC(bool present) { m_bDRC = present; }
    void SetDRCByte(int subframe, int subsubframe, uint8_t value);
    // The current frame's dialogue normalisation (5 bits).
    void SetFrameDialNorm(int value) { m_nFrameDialNorm = value; }

    bool AuxPresent() const { return m_bAuxPresent; }
    bool Rev2Present() const { return m_bRev2Present; }
    bool Broadcast() const { return m_bBroadcast; }
    bool DialNormPresent() const { return m_bDialNorm; }
    int AuxSize() const { return m_nAuxSize; }
    int Rev2Size() const { return m_nRev2Size; }
    const EncAuxSettings& Settings() const { return m_Settings; }

  private:
    int DRCByte(int subframe, int subsubframe) const;

    EncAuxSettings m_Settings;
    int m_nDynRange[kDynRangeSlots] = {127, 127, 127, 127};
    int m_nAuxSize = 0; // bits reserved for the AUX block
    bool m_bAuxPresent = false;
    uint32_t m_nTimeStampLow = 0;
    uint32_t m_nTimeStampHigh = 0;
    bool m_bRev2Present = false;
    bool m_bBroadcast = false;
    bool m_bDRC = false;
    bool m_bDialNorm = false;
    uint8_t m_nDRC[kDynRangeSlots][kMaxDRCSubsubframes] = {};
    int m_nRev2Size = 0; // bits of the Rev2 AUX block
    int m_nFrameDialNorm = 0;
};

} // namespace coreenc
