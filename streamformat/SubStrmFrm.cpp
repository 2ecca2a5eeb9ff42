// The substream frame object, the per-asset block record and the encoder's substream record.
#include "streamformat/SubStrmFrm.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// CKTLSubStrmFrm

CKTLSubStrmFrm::CKTLSubStrmFrm() : m_pPacker(std::make_unique<CCmpCh>(32)) {
    // With 32-bit alignment a finished header ends on a word boundary, so the next one can start
    // at a plain word index.
    m_pPacker->nAlignBits = 32;
    CreateBuffer(100);
}

CKTLSubStrmFrm::~CKTLSubStrmFrm() = default;

// Replaces the header fields alone; the packer, both buffers, the write position and bHasData stay
// as they were.
CKTLSubStrmFrm& CKTLSubStrmFrm::operator=(const CKTLSubStrmHdr& header) {
    CKTLSubStrmHdr::operator=(header);
    return *this;
}

// Starts over with nWords zeroed words, dropping any packed headers. The packer holds a raw
// pointer into the vector, so whatever may move the vector's storage has to set pnBuffer again.
bool CKTLSubStrmFrm::CreateBuffer(unsigned nWords) {
    m_WordBuffer.assign(nWords, 0);
    m_nWritePos = 0;
    m_pPacker->pnBuffer = reinterpret_cast<int*>(m_WordBuffer.data());
    m_pPacker->nBufSizeWords = int(nWords);
    return true;
}

// nWords is the capacity of the whole buffer, not the room left after the write position. Growing
// may move the storage, so the packer is pointed at the write position again and given only the
// remaining words: 200 words with the write position at 26 leave it 174. A buffer that is already
// large enough leaves the packer untouched.
bool CKTLSubStrmFrm::ReallocBuffer(unsigned nWords) {
    if (m_WordBuffer.size() >= nWords) return true;
    m_WordBuffer.resize(nWords, 0); // keeps the used part; the write position is an index
    m_pPacker->pnBuffer = reinterpret_cast<int*>(m_WordBuffer.data() + m_nWritePos);
    m_pPacker->nBufSizeWords = int(nWords - m_nWritePos);
    return true;
}

// The buffer grows but does not shrink, and all of it is zeroed, so no bytes of a longer earlier
// header remain behind a shorter one.
void CKTLSubStrmFrm::ReallocEncodeOutBuffer(unsigned n) {
    if (m_OutBuffer.size() < n) m_OutBuffer.resize(n);
    std::fill(m_OutBuffer.begin(), m_OutBuffer.end(), 0);
}

void CKTLSubStrmFrm::ResetEncodeOutBuffer() {
    std::fill(m_OutBuffer.begin(), m_OutBuffer.end(), 0);
}

void CKTLSubStrmFrm::DeallocEncodeOutBuffer() {
    m_OutBuffer.clear();
    m_OutBuffer.shrink_to_fit();
    m_nOutBufferLen = 0;
}

// Rounds up because CreateMotRawData writes whole words: a 50-byte header with 32-bit words needs
// 13 words and 52 bytes of room, while m_nOutBufferLen stays 50. Fails when the width gives zero
// or more than four bytes per word, or when the header size is still 0.
bool CKTLSubStrmFrm::CreateEncodedOutBuffer(unsigned wordBits) {
    const unsigned k = wordBits / 8;
    if (k == 0 || k > 4 || nuExtSSHeaderSize == 0) return false;
    const unsigned nWords = (nuExtSSHeaderSize + k - 1) / k;
    if (nWords > m_WordBuffer.size()) return false;
    ReallocEncodeOutBuffer(nWords * k);
    CreateMotRawData(m_OutBuffer.data(), m_WordBuffer.data(), nuExtSSHeaderSize, wordBits);
    m_nOutBufferLen = nuExtSSHeaderSize;
    return true;
}

// Steps back from the write position by the length of the last header, so the position must
// already have been moved past it, as EncodeSubStreamFrame does. With the position at 26 and 13
// words packed, the header starts at word 13. Null means the position has not advanced that far.
// The pointer goes stale when the buffer is reallocated.
const uint32_t* CKTLSubStrmFrm::LastHeaderWords() const {
    size_t words = size_t(std::max(m_pPacker->nWordPtr, 0));
    if (words > m_nWritePos) return nullptr;
    return m_WordBuffer.data() + (m_nWritePos - words);
}

// ---------------------------------------------------------------------------------------------
// CKTLSubStrmBlock

CKTLintA* CKTLSubStrmBlock::Arrays(int i) {
    // The null after index 8 ends the loops in ClearBlockData and ReallocData. A new array needs
    // both an entry here and a higher limit, or it is neither sized nor cleared.
    CKTLintA* all[] = {&nLLBytes,   &nCoreSSCoreBytes, &nCoreBytes, &nXBRBytes,  &nX96Bytes,
                       &nXXCHBytes, &nXBROffset,       &nX96Offset, &nXXCHOffset};
    return i < 9 ? all[i] : nullptr;
}

void CKTLSubStrmBlock::Empty() {
    nFramesInBlock = 0;
    ClearBlockData();
}

void CKTLSubStrmBlock::ClearBlockData() {
    for (int i = 0; CKTLintA* a = Arrays(i); ++i)
        a->clear();
}

void CKTLSubStrmBlock::ReallocData(unsigned n, bool clear) {
    for (int i = 0; CKTLintA* a = Arrays(i); ++i) {
        a->realloc(int(n));
        if (clear) a->clear();
    }
}

// The frame count is stored either way; with realloc the arrays are also cleared, so earlier
// counts are lost.
void CKTLSubStrmBlock::SetNumFramesInBlock(unsigned n, bool realloc) {
    nFramesInBlock = n;
    if (realloc) ReallocData(n, true);
}

// ---------------------------------------------------------------------------------------------
// CKTLEncSubStream

CKTLEncSubStream::~CKTLEncSubStream() {
    Empty();
}

void CKTLEncSubStream::Empty() {
    m_Blocks.clear();
    m_nNumAssets = 0;
    m_pFrame.reset();
    m_HeaderSizes.clear();
    m_nFramesPerBlock = 0;
    bHeaderPacked = false;
}

// Needs the frame object, because the descriptors must grow along with the blocks. Blocks are kept
// only when n is below their present number; otherwise new ones replace them and the recorded
// counts go. m_nNumAssets is left to the callers.
bool CKTLEncSubStream::ReallocNumAssets(unsigned n) {
    if (!m_pFrame) return false;
    if (n < m_Blocks.size()) return true;
    m_Blocks.clear();
    for (unsigned i = 0; i < n; ++i)
        m_Blocks.push_back(std::make_unique<CKTLSubStrmBlock>());
    m_pFrame->ReallocNumAssetHeaders(n);
    return true;
}

bool CKTLEncSubStream::SetNumAssets(unsigned n) {
    if (!ReallocNumAssets(n)) return false;
    m_nNumAssets = n;
    return true;
}

bool CKTLEncSubStream::ReallocData(unsigned n, unsigned frames, bool clear) {
    if (!ReallocNumAssets(n)) return false;
    for (auto& b : m_Blocks) {
        b->ReallocData(frames, clear);
        if (clear) b->ClearBlockData();
    }
    m_HeaderSizes.realloc(int(frames));
    return true;
}

// The frame object has to exist first, since ReallocData fails without it. This makes AllocData
// the entry point for a new or emptied record.
bool CKTLEncSubStream::AllocData(unsigned n, unsigned frames) {
    if (!m_pFrame) m_pFrame = std::make_unique<CKTLSubStrmFrm>();
    if (!ReallocData(n, frames, false)) return false;
    m_nNumAssets = n;
    return m_pFrame->SetNumAssets(n, true);
}

// The new limit applies even without realloc: both AddSubStrmFsize overloads refuse a frame number
// at or above it.
bool CKTLEncSubStream::SetNumFramesInBlock(unsigned frames, bool realloc) {
    m_nFramesPerBlock = frames;
    if (realloc) {
        m_HeaderSizes.realloc(int(frames));
        for (auto& b : m_Blocks)
            b->ReallocData(frames, true);
    }
    return true;
}

void CKTLEncSubStream::ClearBlockData() {
    for (auto& b : m_Blocks)
        b->ClearBlockData();
    m_HeaderSizes.clear();
}

void CKTLEncSubStream::ClearFrameData() {
    if (m_pFrame) m_pFrame->ClearData();
}

// The core substream's components are flagged in the mask of asset 0. The test is on the allocated
// descriptors, not on the asset count. Clearing touches just the given bit: mask 5 with bit 4 off
// becomes 1.
bool CKTLEncSubStream::SetAsset0MaskBit(uint16_t bit, bool on) {
    if (!m_pFrame || m_pFrame->pAssetHdr.empty()) return false;
    CKTLAssetHeader& a = *m_pFrame->pAssetHdr[0];
    a.nuCoreExtensionMask = uint16_t(on ? (a.nuCoreExtensionMask | bit) : (a.nuCoreExtensionMask & ~bit));
    return true;
}

bool CKTLEncSubStream::SetCoreSubStrmCore(bool on) {
    return SetAsset0MaskBit(KTL_BCCORE_CORE, on);
}

bool CKTLEncSubStream::SetCoreSubStrmXXCH(bool on) {
    return SetAsset0MaskBit(KTL_BCCORE_XXCH, on);
}

bool CKTLEncSubStream::SetCoreSubStrmX96(bool on) {
    return SetAsset0MaskBit(KTL_BCCORE_X96, on);
}

bool CKTLEncSubStream::SetCoreSubStrmXCH(bool on) {
    return SetAsset0MaskBit(KTL_BCCORE_XCH, on);
}

bool CKTLEncSubStream::SetAssetCodeMode(unsigned asset, unsigned mode) {
    return m_pFrame && m_pFrame->SetAssetCodeMode(asset, mode);
}

bool CKTLEncSubStream::SetSubStrmFrmDuration(unsigned rate, unsigned samplesPerFrame) {
    return m_pFrame && m_pFrame->SetSubStrmFrmDuration(rate, samplesPerFrame);
}

bool CKTLEncSubStream::SetAssetOne2OneMapChs2SpkrsFlag(unsigned asset, bool b) {
    return m_pFrame && m_pFrame->SetAssetOne2OneMapChs2SpkrsFlag(asset, b);
}

bool CKTLEncSubStream::SetBackwardCompatCoreIndex(unsigned p, unsigned ss, unsigned asset, bool present) {
    return m_pFrame && m_pFrame->SetBackwardCompatCoreIndex(p, ss, asset, present);
}

CKTLAssetHeader* CKTLEncSubStream::GetAssetHdrByIndex(unsigned asset) const {
    return m_pFrame ? m_pFrame->GetAssetHdrByIndex(asset) : nullptr;
}

// Arguments are checked before anything is stored. The size then goes to the descriptor, for the
// header, and to the asset's block, for the record of the whole block of frames. Setting bHasData
// is what makes EncodeSubStreamFrame pack a header.
bool CKTLEncSubStream::AddSubStrmFsize(unsigned asset, unsigned type, unsigned frame, unsigned bytes,
                                       unsigned offset) {
    if (!m_pFrame || frame >= m_nFramesPerBlock || asset >= m_nNumAssets || asset >= m_Blocks.size() ||
        type < KTL_EXSUBSTREAM_XBR || type > KTL_EXSUBSTREAM_X96)
        return false;
    if (!m_pFrame->SetAssetCompFsize(asset, type, bytes)) return false;
    m_pFrame->bHasData = true;
    return AddSubStrmNumBytesPerFrame(asset, type, frame, bytes, offset, true);
}

// For LBR and auxiliary data the result is false even though the size, the sync data and bHasData
// have been set, so false does not prove that the header is unchanged.
bool CKTLEncSubStream::AddSubStrmFsize(unsigned asset, unsigned type, unsigned frame, unsigned bytes,
                                       bool sync, unsigned a, unsigned b) {
    if (!m_pFrame || frame >= m_nFramesPerBlock || asset >= m_nNumAssets || asset >= m_Blocks.size())
        return false;
    if (type != KTL_EXSUBSTREAM_CORE && type != KTL_EXSUBSTREAM_LBR && type != KTL_EXSUBSTREAM_XLL &&
        type != KTL_EXSUBSTREAM_AUX)
        return false;
    if (!m_pFrame->SetAssetCompFsize(asset, type, bytes) ||
        !m_pFrame->SetAssetCompSync(asset, type, sync, a, b, 0))
        return false;
    m_pFrame->bHasData = true;
    if (type == KTL_EXSUBSTREAM_LBR || type == KTL_EXSUBSTREAM_AUX)
        return false; // no block array records these
    return AddSubStrmNumBytesPerFrame(asset, type, frame, bytes, 0, true);
}

// The frame number matters only for a lossless count stored with append false; in the other cases
// it is not used.
bool CKTLEncSubStream::AddSubStrmNumBytesPerFrame(unsigned asset, unsigned type, unsigned frame,
                                                  unsigned bytes, unsigned offset, bool append) {
    if (asset >= m_Blocks.size()) return false;
    CKTLSubStrmBlock& b = *m_Blocks[asset];
    switch (type) {
    case KTL_EXSUBSTREAM_CORE:
        b.nCoreBytes += bytes;
        return true;
    case KTL_EXSUBSTREAM_XBR:
        b.nXBRBytes += bytes;
        b.nXBROffset += offset;
        return true;
    case KTL_EXSUBSTREAM_XXCH:
        b.nXXCHBytes += bytes;
        b.nXXCHOffset += offset;
        return true;
    case KTL_EXSUBSTREAM_X96:
        b.nX96Bytes += bytes;
        b.nX96Offset += offset;
        return true;
    case KTL_EXSUBSTREAM_XLL:
        if (append) {
            b.nLLBytes += bytes;
        } else {
            // Overwrites the count of one frame. The array must reach that index first: frame 3
            // needs four entries in use.
            b.nLLBytes.realloc(int(frame) + 1);
            if (b.nLLBytes.nCount < int(frame) + 1) b.nLLBytes.SetSize(int(frame) + 1);
            b.nLLBytes.pData[frame] = bytes;
        }
        return true;
    default:
        return false;
    }
}

// Frame 0 restarts the block, so headers are packed from word 0 again. Later frames must follow in
// order, because each header goes where the previous one ended. A frame without reported data
// succeeds without packing a header or storing a size.
bool CKTLEncSubStream::EncodeSubStreamFrame(unsigned frame) {
    if (!m_pFrame) return false;
    CKTLSubStrmFrm& f = *m_pFrame;
    if (frame == 0) {
        f.m_nWritePos = 0;
        f.m_nBytesUsed = 0;
        bHeaderPacked = false;
    }
    if (!f.bHasData) return true;
    unsigned size = 0;
    if (!f.EncodeHeader(size)) return false;
    // Moved only after successful packing, so a failed header leaves the position where it was. A
    // 52-byte header advances it by 13 words.
    f.m_nWritePos += unsigned(f.m_pPacker->nWordPtr);
    m_HeaderSizes.realloc(int(frame) + 1);
    if (m_HeaderSizes.nCount < int(frame) + 1) m_HeaderSizes.SetSize(int(frame) + 1);
    m_HeaderSizes.pData[frame] = size;
    bHeaderPacked = true;
    return true;
}

bool CKTLEncSubStream::DecodeandVerifyHeader() {
    // Asks for the header packed last, since the write position has already moved past it.
    return m_pFrame && m_pFrame->DecodeandVerifyHeader(true);
}
