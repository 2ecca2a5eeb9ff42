// Encoded output assembly: the bytes of one block of frames in stream order, with the
// navigation entries, the stream size and the peak-bit-rate records they feed.
//
// A frame of an encode with an extension substream is [core substream frame] [substream header]
// [core in the substream, zero-padded to 4] [XBR] [XXCH] [X96] [XLL], each part present only when
// it has bytes; the substream starts and ends on a 4-byte boundary. A size or alignment that
// does not add up ends the encode: such a stream would not decode.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/CoreEncoderSetup.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/PBRBuffer.h"
#include "streamformat/PBRData.h"
#include "streamformat/SubStrmFrm.h"
#include "encoder/EncReport.h"

namespace {

unsigned At(const CKTLintA& a, int i) {
    return i >= 0 && i < a.nCount ? a.pData[i] : 0;
}

unsigned RoundUp4(unsigned n) {
    return (n + 3) & ~3u;
}

// The recorded bytes of the components behind the core in a frame.
unsigned ExtComponentBytes(const CKTLSubStrmBlock& b, int frame) {
    unsigned n = 0;
    for (const CKTLEncTimeDProc::ExtComponentSlot& s : CKTLEncTimeDProc::kExtComponentSlots)
        n += At(b.*s.pRecorded, frame);
    return n;
}

} // namespace

const CKTLEncTimeDProc::ExtComponentSlot CKTLEncTimeDProc::kExtComponentSlots[3] = {
    {KTL_EXSUBSTREAM_XBR, "XBR", &CodedFrame::xbr, &CKTLSubStrmBlock::nXBRBytes,
     &CKTLSubStrmBlock::nXBROffset},
    {KTL_EXSUBSTREAM_XXCH, "XXCh", &CodedFrame::xxch, &CKTLSubStrmBlock::nXXCHBytes,
     &CKTLSubStrmBlock::nXXCHOffset},
    {KTL_EXSUBSTREAM_X96, "X96", &CodedFrame::x96, &CKTLSubStrmBlock::nX96Bytes,
     &CKTLSubStrmBlock::nX96Offset},
};

int CKTLEncTimeDProc::GetNumBytesLossySubStream(int frame, const CKTLEncSubStream* subStream) const {
    if (subStream == nullptr || subStream->m_Blocks.empty() || !m_Config.HaveExtSubStream()) return 0;
    const CKTLSubStrmBlock& b = *subStream->m_Blocks[0];
    return int(RoundUp4(At(b.nCoreBytes, frame)) + ExtComponentBytes(b, frame));
}

unsigned CKTLEncTimeDProc::CalCBRExtSubStreamSize(const CKTLEncSubStream* subStream, bool withHeader) const {
    if (subStream == nullptr || subStream->m_Blocks.empty() || !m_Config.HaveExtSubStream()) return 0;
    const CKTLSubStrmBlock& b = *subStream->m_Blocks[0];
    const unsigned header = withHeader ? At(subStream->m_HeaderSizes, 0) : 0;
    return header + RoundUp4(At(b.nCoreBytes, 0)) + ExtComponentBytes(b, 0);
}

void CKTLEncTimeDProc::ResetLossLessStreamBuffer() {
    m_nuLLBlockBytes = 0;
    std::fill(m_LLFrameSizes.begin(), m_LLFrameSizes.end(), 0);
}

bool CKTLEncTimeDProc::CreateLossySubStream(unsigned& pos, const unsigned char* core, int frame,
                                            int frameBytes, CKTLEncSubStream* subStream, unsigned& length) {
    if (!m_Config.HaveExtSubStream()) return true;
    if (subStream == nullptr || subStream->m_Blocks.empty() || core == nullptr) return false;
    const CKTLSubStrmBlock& b = *subStream->m_Blocks[0];
    CBuffer<char>& out = m_Config.m_EncOutBuf;
    const unsigned base = unsigned(frame) * unsigned(frameBytes);
    const auto copy = [&](unsigned offset, unsigned n, unsigned padded) {
        if (n == 0) return true;
        if (pos + padded > out.m_nuNumElements) return false;
        std::memcpy(out.m_pData + pos, core + base + offset, n);
        std::memset(out.m_pData + pos + n, 0, padded - n);
        pos += padded;
        length += padded;
        return true;
    };
    const unsigned coreBytes = At(b.nCoreBytes, frame);
    if (!copy(0, coreBytes, RoundUp4(coreBytes))) {
        g_encReport.Say("ERROR: write fail in CKTLEncTimeDProc::CreateEncodedOutBuffer");
        return false;
    }
    for (const ExtComponentSlot& s : kExtComponentSlots) {
        const unsigned n = At(b.*s.pRecorded, frame);
        if (!copy(At(b.*s.pOffset, frame), n, n)) return false;
    }
    return true;
}

void CKTLEncTimeDProc::CreateEncodedOutBuffer(unsigned coreBytes, const int* llSizes, const int* /*llWords*/,
                                              CKTLEncSubStream* subStream, int /*wordBits*/, bool lossyCore,
                                              unsigned frames) {
    Config_type& cfg = m_Config;
    m_bOutputStarted = true;
    const unsigned first = std::max(m_nFirstFrmInBlock, m_nSkipCount);
    const bool extSS = cfg.HaveExtSubStream();
    const CKTLSubStrmBlock& block = *subStream->m_Blocks[0];
    const bool xll = subStream->m_pFrame->IsCompTypeIncluded(0, KTL_EXSUBSTREAM_XLL);
    // A lossy core travels here only in the core substream: each frame its nominal bytes, the
    // extension substream (of a lossless stream beside it) after them.
    // Or, for secondary audio and assets only in the extension substream, as the first component
    // of the substream's asset, after the header. Primary audio in the extension substream is
    // such an asset: validation allows it on media type 7 only and there marks the asset as
    // only in the extension substream. So a lossy-only core beside an extension substream is
    // either that asset's core component or followed by its extension slots; anything else is
    // a state no configuration leaves, guarded by name.
    const bool coreInSS = lossyCore && CoreOutsideCoreSubstream(cfg);
    if (lossyCore && extSS && !cfg.m_bLossless && !HasExtComponentSlots() && !coreInSS)
        cfg.kERROR("A lossy core beside an extension substream has no place in it: the core is neither the "
                   "component of an asset only in the extension substream (primary audio in the extension "
                   "substream or secondary audio, media type 7) nor followed by extension slots");
    const unsigned coreFrameBytes = lossyCore && frames > 0 ? coreBytes / frames : 0;
    // Bytes of the core in the core substream, and in the extension substream (padded to 4).
    const unsigned coreSSBytes = coreInSS ? 0 : coreFrameBytes;
    const unsigned coreExtBytes = coreInSS ? RoundUp4(coreFrameBytes) : 0;

    // Size pass.
    uint64_t total = 0;
    for (unsigned i = first; i < frames; ++i) {
        unsigned size = coreSSBytes;
        if (extSS) {
            unsigned length =
                At(subStream->m_HeaderSizes, int(i)) + coreExtBytes + ExtComponentBytes(block, int(i));
            if (xll) length += At(block.nLLBytes, int(i));
            if (length % 4 != 0)
                cfg.kERROR("The substream length was not a DWORD multiple at Frame #%d", int(i));
            size += length;
        }
        m_FrameOutSizes[i] = int(size);
        total += size;
    }
    if (total > 0xFFFFFFFFu) cfg.kERROR("Write fail in CKTLEncTimeDProc::CreateEncodedOutBuffer\n");
    cfg.ReallocEncodeOutBuffer(unsigned(total));
    CBuffer<char>& out = cfg.m_EncOutBuf;

    // Write pass.
    const double duration = PresFrameDuration();
    const bool nav = cfg.GetEncodeMode(KTLENC_MODE_NAV_TABLE) && !m_bBlackoutPass;
    unsigned pos = 0;
    const auto put = [&](const std::vector<unsigned char>& bytes) {
        if (pos + bytes.size() > out.m_nuNumElements)
            cfg.kERROR("Write fail in CKTLEncTimeDProc::CreateEncodedOutBuffer\n");
        if (!bytes.empty()) std::memcpy(out.m_pData + pos, bytes.data(), bytes.size());
        pos += unsigned(bytes.size());
    };
    // The frame's record for the peak-bit-rate figures (none for the blackout frame).
    const auto recordBits = [&](unsigned vbrBytes, unsigned cbrBytes) {
        CPBRData rec;
        rec.nFrame = m_nOutputFrames - 1;
        rec.nVBRBits = int32_t(vbrBytes * 8);
        rec.nCBRBits = int32_t(cbrBytes * 8);
        rec.rFrameDuration = duration;
        if (m_nOutputFrames == 1) m_pPBRBuffer->rFrameDuration = duration;
        if (!m_bBlackoutPass) m_pPBRBuffer->AddPBRData(rec);
    };
    for (unsigned j = first; j < frames; ++j) {
        if (!m_bBlackoutPass) ++m_nOutputFrames;
        const CodedFrame& coded = m_Coded[j];
        if (lossyCore) {
            if (!coded.present || coded.core.size() != coreFrameBytes)
                cfg.kERROR("KTP the core frame of Frame #%d of the block was not coded", int(j));
            if (coreInSS && coreFrameBytes != At(block.nCoreBytes, int(j)))
                cfg.kERROR("KTP the core component of Frame #%d does not match its size", m_nOutputFrames);
        }
        if (lossyCore && !coreInSS) {
            if (nav) cfg.m_pKTLHDFile->AddSeekData(unsigned(m_nOutputFrames), m_nuStreamOffset);
            if (!extSS) recordBits(coreFrameBytes, coreFrameBytes);
            put(coded.core);
            if (!m_bBlackoutPass) m_nuStreamOffset += coreFrameBytes;
            if (!extSS) continue;
        }
        if (!extSS) continue;
        if (!coded.present) cfg.kERROR("KTP Frame #%d of the block was not coded", int(j));
        if (pos % 4 != 0) cfg.kERROR("The begining of the substream should have been DWORD aligned");
        if (nav && (!lossyCore || coreInSS))
            cfg.m_pKTLHDFile->AddSeekData(unsigned(m_nOutputFrames), m_nuStreamOffset);
        if (coded.header.size() != At(subStream->m_HeaderSizes, int(j)))
            cfg.kERROR("KTP the extension-substream header of Frame #%d does not match its size",
                       m_nOutputFrames);
        put(coded.header);
        unsigned length = unsigned(coded.header.size());
        if (coreInSS) {
            std::vector<unsigned char> core = coded.core;
            core.resize(coreExtBytes, 0);
            put(core);
            length += coreExtBytes;
        }
        for (const ExtComponentSlot& s : kExtComponentSlots) {
            const std::vector<unsigned char>& bytes = coded.*s.pBytes;
            if (bytes.size() != At(block.*s.pRecorded, int(j)))
                cfg.kERROR("KTP the %s component of Frame #%d does not match its size", s.pName,
                           m_nOutputFrames);
            put(bytes);
            length += unsigned(bytes.size());
        }
        if (!xll) recordBits(length + coreSSBytes, length + coreSSBytes);
        if (xll) {
            const unsigned bytes = At(block.nLLBytes, int(j));
            if (int(bytes) != llSizes[j] || bytes != coded.xll.size()) {
                cfg.kWARN("mis-match\n");
                cfg.kERROR("KTP lossless frame size mis-match at Frame #%d: %u bytes recorded, %d made",
                           m_nOutputFrames, bytes, llSizes[j]);
            }
            recordBits(bytes, length + coreSSBytes);
            put(coded.xll);
            length += bytes;
        }
        if (!m_bBlackoutPass) m_nuStreamOffset += length;
        if (length % 4 != 0)
            cfg.kERROR("The substream length was not a DWORD multiple at Frame #%d", m_nOutputFrames);
    }
    out.m_nuBytesUsed = pos;
    if (pos != total) {
        cfg.kWARN(KTLENC_MSG_BUFFER_OUT_MISMATCH);
        cfg.kERROR("%s", Config_type::GetMessage(KTLENC_MSG_BUFFER_OUT_MISMATCH));
    }
    if (!m_bBlackoutPass) cfg.m_pKTLHDFile->GetStreamChunk()->nStreamSize += pos;
    m_nSkipCount = 0;
}
