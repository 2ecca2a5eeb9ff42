// The encoder's extension-substream objects.
//
// CKTLSubStrmFrm: a header together with the bit packer, the word buffer its headers are packed
//   into (back to back over a block of frames, each a whole number of 32-bit words) and a byte
//   buffer holding one header in stream byte order.
// CKTLSubStrmBlock: the per-frame component byte counts and offsets of one asset over a block.
// CKTLEncSubStream: the encoder's record for the whole extension substream of a block: one block
//   per asset, one frame object and the header size of every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamformat/CmpCh.h"
#include "streamformat/KTLintA.h"
#include "streamformat/SubStrmHdr.h"

// Writes ceil(count / k) words as their k = wordBits / 8 low-order bytes, most significant
// first; `bytes` must hold that many whole words.
void CreateMotRawData(unsigned char* bytes, const uint32_t* words, unsigned count, unsigned wordBits);

class CKTLSubStrmFrm : public CKTLSubStrmHdr {
  public:
    std::unique_ptr<CCmpCh> m_pPacker;      // 32-bit words, aligning to 32 bits
    uint32_t nuBits4Header = 0;             // width of the header-size field, 8 or 12
    std::vector<uint32_t> m_WordBuffer;     // zero-filled; its size is the capacity in words
    uint32_t m_nBytesUsed = 0;              // bytes of headers packed since the block started
    uint32_t m_nWritePos = 0;               // word where the next header is packed
    bool bHasData = false;                  // a component size was reported for this frame
    std::vector<unsigned char> m_OutBuffer; // one header in stream byte order
    uint32_t m_nOutBufferLen = 0;           // bytes of m_OutBuffer holding the header

    CKTLSubStrmFrm();
    ~CKTLSubStrmFrm() override;
    CKTLSubStrmFrm(const CKTLSubStrmFrm&) = delete;
    CKTLSubStrmFrm& operator=(const CKTLSubStrmFrm&) = delete;
    // Deep copy of a plain header into this object's header part.
    CKTLSubStrmFrm& operator=(const CKTLSubStrmHdr& header);

    bool CreateBuffer(unsigned nWords);
    bool ReallocBuffer(unsigned nWords);
    void ClearData() { bHasData = false; }
    void ReallocEncodeOutBuffer(unsigned n);
    void ResetEncodeOutBuffer();
    void DeallocEncodeOutBuffer();
    bool CreateEncodedOutBuffer(unsigned wordBits);

    // Sizing.
    unsigned GetHeaderFsize(bool inBits, bool withCrc);
    bool VerifyBits4ExSSFsize(unsigned extra, unsigned& W);
    bool VerifyBits4HeaderSize(unsigned& size, unsigned& reserved, bool fixed);
    bool PrepHeader4Enc();
    void SetHeaderFSIZE(unsigned bytes);
    bool CalHeaderSize(unsigned& size, unsigned& reserved);
    // Sizes and packs the current frame's header at the write position; size = header bytes.
    bool EncodeHeader(unsigned& size);

    // Packing.
    bool PackSubStreamHeader(unsigned headerBytes, unsigned reservedBytes);

    // Unpacks the header words (the one packed last, or the one at the write position) into a
    // scratch header and compares it with this header.
    bool DecodeandVerifyHeader(bool lastPacked);

    // Words of the header packed last (valid after a successful EncodeHeader).
    const uint32_t* LastHeaderWords() const;
};

class CKTLSubStrmBlock {
  public:
    uint32_t nFramesInBlock = 0;
    CKTLintA nLLBytes{1, 8};         // lossless bytes, by frame
    CKTLintA nCoreSSCoreBytes{1, 8}; // core bytes carried in the core substream
    CKTLintA nCoreBytes{1, 8};       // core bytes carried in this extension substream
    CKTLintA nXBRBytes{1, 8};
    CKTLintA nX96Bytes{1, 8};
    CKTLintA nXXCHBytes{1, 8};
    CKTLintA nXBROffset{1, 8};
    CKTLintA nX96Offset{1, 8};
    CKTLintA nXXCHOffset{1, 8};

    void Empty();
    void ClearBlockData();
    void ReallocData(unsigned n, bool clear);
    void AllocData(unsigned n) { ReallocData(n, false); }
    void SetNumFramesInBlock(unsigned n, bool realloc);

  private:
    CKTLintA* Arrays(int i);
};

class CKTLEncSubStream {
  public:
    std::vector<std::unique_ptr<CKTLSubStrmBlock>> m_Blocks; // one per asset (allocated)
    uint32_t m_nNumAssets = 0;
    std::unique_ptr<CKTLSubStrmFrm> m_pFrame;
    CKTLintA m_HeaderSizes{1, 8}; // header bytes of each frame of the block
    uint32_t m_nFramesPerBlock = 0;
    bool bHeaderPacked = false;

    CKTLEncSubStream() = default;
    ~CKTLEncSubStream();
    CKTLEncSubStream(const CKTLEncSubStream&) = delete;
    CKTLEncSubStream& operator=(const CKTLEncSubStream&) = delete;

    void Empty();
    bool ReallocNumAssets(unsigned n);
    bool SetNumAssets(unsigned n);
    bool ReallocData(unsigned n, unsigned frames, bool clear);
    bool AllocData(unsigned n, unsigned frames);
    bool SetNumFramesInBlock(unsigned frames, bool realloc);
    void ClearBlockData();
    void ClearFrameData();
    bool SetCoreSubStrmCore(bool on);
    bool SetCoreSubStrmXXCH(bool on);
    bool SetCoreSubStrmX96(bool on);
    bool SetCoreSubStrmXCH(bool on);
    bool SetAssetCodeMode(unsigned asset, unsigned mode);
    bool SetSubStrmFrmDuration(unsigned rate, unsigned samplesPerFrame);
    bool SetAssetOne2OneMapChs2SpkrsFlag(unsigned asset, bool b);
    bool SetBackwardCompatCoreIndex(unsigned p, unsigned ss, unsigned asset, bool present);
    CKTLAssetHeader* GetAssetHdrByIndex(unsigned asset) const;
    // XBR, XXCH, X96 (types 1-3).
    bool AddSubStrmFsize(unsigned asset, unsigned type, unsigned frame, unsigned bytes, unsigned offset);
    // Core, LBR, lossless, auxiliary (types 0, 4, 5, 6) with their sync data.
    bool AddSubStrmFsize(unsigned asset, unsigned type, unsigned frame, unsigned bytes, bool sync, unsigned a,
                         unsigned b);
    bool AddSubStrmNumBytesPerFrame(unsigned asset, unsigned type, unsigned frame, unsigned bytes,
                                    unsigned offset, bool append);
    bool EncodeSubStreamFrame(unsigned frame);
    bool DecodeandVerifyHeader();

  private:
    bool SetAsset0MaskBit(uint16_t bit, bool on);
};
