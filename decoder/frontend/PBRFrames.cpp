// Rescheduled frames of a peak-bit-rate-controlled output: each output frame keeps its core
// substream and the non-lossless parts of its extension substream, and carries in its lossless
// (XLL) component the bytes the schedule transmits in its period, taken from the source frames
// due, under a rewritten extension-substream header with the new XLL size and sync fields.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/SubStrmFrm.h"

namespace {

// Largest decoder-buffer size the header's 4-bit field (units of 16 kB) can carry, kB.
constexpr unsigned kMaxHeaderBufferKB = 15 * 16;

} // namespace

bool CKTLDecLLInputApps::ReadSourceBytes(long long pos, unsigned n, std::vector<unsigned char>& out) {
    out.assign(n, 0);
    if (n == 0) return true;
    if (!KTL_FileSetPos(pos) || KTL_fread(out.data(), 1, n) != n) {
        decreport::Say("Reading %u bytes at file position %lld failed.\n", n, pos);
        return false;
    }
    return true;
}

bool CKTLDecLLInputApps::UnpackSourceHeader(const std::vector<unsigned char>& ext, CKTLSubStrmHdr& hdr) {
    CKTLDecFrameBuffer reader;
    reader.m_bOwnBuffer = true;
    if (!reader.FillFrameBuffer(ext.data(), unsigned(ext.size()), 1)) return false;
    reader.ResetReader();
    return m_RebuildHdr.UnpackSubStreamHeader(&reader) && (hdr = m_RebuildHdr, true);
}

bool CKTLDecLLInputApps::KTLGeneratePBRScheduledFrame(unsigned nAsset, int nFrm, unsigned& nCoreBytes,
                                                      unsigned& nExtBytes, bool bSizeOnly) {
    nCoreBytes = 0;
    nExtBytes = 0;
    if (!pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf) return false;
    CPBRBuffer& buf = *pPBRBuffer;
    if (nFrm < 0 || nFrm >= buf.records.nNumRecords || nFrm > buf.nLastFrame) return false;

    // Which bytes this frame carries, planned on a copy of the walk so that a failure leaves it.
    CPBRNavState nav = m_Nav;
    CPBRSlot slot;
    if (!PlanPBRSlot(buf, nFrm, nav, slot)) return false;
    if (slot.nUnfilled != 0) {
        decreport::Say("Schedule leaves %u bytes of frame %d unfilled.\n", slot.nUnfilled, nFrm);
        return false;
    }
    const unsigned bufferKB = PBRNominalBufferKB(buf.nPeakBufferBits);
    if (bufferKB > kMaxHeaderBufferKB) {
        decreport::Say("Decoder buffer of %u kB needed at frame %d exceeds the %u kB a header can carry.\n",
                       bufferKB, nFrm, kMaxHeaderBufferKB);
        return false;
    }

    const CPBRData& rec = buf.records[nFrm];
    const unsigned coreSize = unsigned(std::max(buf.nFixedBitsPerFrame, 0) / 8);
    const unsigned total = unsigned((rec.GetBitsEncoded(true)) / 8); // T: the whole extension substream
    const unsigned xllOffset = rec.nXLLOffset;                       // X
    const unsigned xllSize = unsigned(rec.nVBRBits / 8);             // L
    if (coreSize > 0) {
        nCoreBytes = coreSize;
        if (!bSizeOnly) {
            std::vector<unsigned char> core;
            if (!ReadSourceBytes(rec.nSubStrmPos - coreSize, coreSize, core) ||
                !pCoreFrameBuf->FillFrameRawBuffer(core.data(), coreSize))
                return false;
        }
    }
    std::vector<unsigned char> src;
    if (!ReadSourceBytes(rec.nSubStrmPos, total, src)) return false;
    CKTLSubStrmHdr hdr;
    if (!UnpackSourceHeader(src, hdr)) {
        decreport::Say("Extension substream header of frame %d does not unpack.\n", nFrm);
        return false;
    }
    const unsigned headerSize = hdr.nuExtSSHeaderSize; // H
    CKTLAssetHeader* srcAsset = nAsset < hdr.nuNumAssets ? hdr.GetAssetHdrByIndex(nAsset) : nullptr;
    if (srcAsset == nullptr || hdr.nuNumAssets != 1) {
        decreport::Say("Frame %d: only a single-asset extension substream can be rescheduled.\n", nFrm);
        return false;
    }
    // The asset's component bytes without its padding: the lossless data and what follows it
    // inside the asset are kept; padding is rebuilt for the new size.
    uint64_t assetBytes = 0;
    for (unsigned t = 0; t < KTL_NUM_EXSUBSTREAM_COMPS; ++t)
        assetBytes += srcAsset->GetCompFsize(t);
    if (xllOffset < headerSize || uint64_t(xllOffset) + xllSize > headerSize + assetBytes ||
        headerSize + assetBytes > total || srcAsset->GetCompFsize(KTL_EXSUBSTREAM_XLL) != xllSize) {
        decreport::Say("Frame %d: lossless data at %u (%u bytes) lies outside its extension substream.\n",
                       nFrm, xllOffset, xllSize);
        return false;
    }

    // The rewritten header.
    CKTLSubStrmFrm out;
    out = hdr;
    CKTLAssetHeader* asset = out.GetAssetHdrByIndex(nAsset);
    asset->SetCompFsize(KTL_EXSUBSTREAM_XLL, slot.nXLLBytes);
    asset->SetCompSync(KTL_EXSUBSTREAM_XLL, slot.bSync, slot.bSync ? slot.nDelayFrames : 0, bufferKB,
                       slot.bSync ? slot.nSyncOffset : 0);
    unsigned newHeaderSize = 0;
    if (!out.EncodeHeader(newHeaderSize) || !out.CreateEncodedOutBuffer(32) ||
        !out.DecodeandVerifyHeader(false)) {
        decreport::Say("Extension substream header verification fail at frame=%d!\n", nFrm);
        return false;
    }

    std::vector<unsigned char> ext(out.m_OutBuffer.begin(), out.m_OutBuffer.begin() + out.m_nOutBufferLen);
    ext.insert(ext.end(), src.begin() + headerSize, src.begin() + xllOffset);
    for (const CPBRSlotPiece& p : slot.pieces) {
        const CPBRData& from = buf.records[p.nSrcFrame];
        std::vector<unsigned char> piece;
        if (!ReadSourceBytes(from.nSubStrmPos + from.nXLLOffset + p.nOffset, p.nBytes, piece)) return false;
        ext.insert(ext.end(), piece.begin(), piece.end());
    }
    ext.insert(ext.end(), src.begin() + xllOffset + xllSize, src.begin() + headerSize + assetBytes);
    if (ext.size() > out.nuExtSSFsize || out.nuExtSSFsize - ext.size() > 3) {
        decreport::Say("Rebuilt frame %d holds %zu bytes, its header says %u.\n", nFrm, ext.size(),
                       out.nuExtSSFsize);
        return false;
    }
    ext.resize(out.nuExtSSFsize, 0); // the asset's padding to whole 32-bit words
    if (!bSizeOnly && !pExtFrameBuf->FillFrameRawBuffer(ext.data(), unsigned(ext.size()))) return false;
    nExtBytes = unsigned(ext.size());
    m_Nav = nav;
    return true;
}
