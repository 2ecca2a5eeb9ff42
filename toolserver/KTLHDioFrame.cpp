// KTLHDio frame headers: one frame loaded in memory and the headers at its start read by the
// readers of their own codecs (the core header description, the stream library's substream
// unpacker, the lossless decoder's common-header reader) or, for the low-bit-rate header, here.
#include <algorithm>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/LLCodeTables.h" // kLLSyncWord
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/ToolReport.h"

namespace {

constexpr unsigned kAuxSearchReads = 20; // 32-bit reads of the auxiliary-data search
constexpr uint32_t kAuxWindowBits = 640; // the search starts 80 bytes before the frame's end

} // namespace

void KTLHDio::UnpackFrame(uint64_t n, uint64_t back) {
    const uint64_t k = back >= n ? 0 : n - back;
    bitBuffer.clear();
    bitBufferLength = 0;
    const CHUNKIDX* stream = Find("STRMDATA");
    if (!stream || k >= frameStarts.size() || !containerFile.isOpen()) return;
    // Only bytes the file holds, and no more than the largest frame the stream format can carry
    // (a listed frame may be longer, padding or a damaged table); the next reads of the
    // container reposition the file.
    const uint64_t pos = stream->chunkDataPos + frameStarts[k];
    const uint64_t held = pos < fileSize ? fileSize - pos : 0;
    LoadBuffer(pos, std::min({frameSizes[k], held, kMaxFrameBytes}));
}

bool KTLHDio::SameFrame(uint64_t n, KTLHDio& other, uint64_t m) {
    if (n >= frameSizes.size() || m >= other.frameSizes.size() || frameSizes[n] != other.frameSizes[m])
        return false;
    UnpackFrame(n, 0);
    other.UnpackFrame(m, 0);
    return bitBufferLength == other.bitBufferLength &&
           std::equal(bitBuffer.begin(), bitBuffer.begin() + bitBufferLength, other.bitBuffer.begin());
}

void KTLHDio::UnpackFrame(const std::string& timecode) {
    UnpackFrame(timecode.empty() ? 0 : CalcFrame(Timecode2Samples(timecode).samples, 0), 0);
}

bool KTLHDio::TakeSync(uint32_t sync) {
    const uint32_t start = bitPosition;
    if (start % 32 == 0 && ExtractBits(32) == sync) return true;
    bitPosition = start;
    return false;
}

void KTLHDio::UnpackLOSSYheader() {
    lossyHeader = LOSSYHDR();
    const uint32_t start = bitPosition;
    if (!TakeSync(kCoreSyncWord)) return;
    bitPosition = start;
    LOSSYHDR h;
    ReadCoreFrameHeader([this](unsigned n) { return ExtractBits(n); }, h.field);
    h.field[kCoreSHORT] += 1;
    h.field[kCoreNBLKS] += 1;
    h.field[kCoreFSIZE] += 1;
    const uint32_t end = start + 8 * h.field[kCoreFSIZE];
    if (h.field[kCoreAUXF]) {
        // The auxiliary data lies near the frame's end: search from 80 bytes before it.
        const uint32_t from = end - start > kAuxWindowBits ? ((end - kAuxWindowBits) & ~31u) : start;
        bitPosition = from < start ? start : from;
        for (unsigned reads = 0; reads < kAuxSearchReads;) {
            ++reads;
            if (ExtractBits(32) != kCoreAuxSyncWord) continue;
            h.auxTimeStamp = ExtractBits(1);
            if (h.auxTimeStamp) {
                bitPosition = (bitPosition + 3) & ~3u;
                bitPosition += 8 + 4 + 28 + 4;
            }
            h.auxDynCoeff = ExtractBits(1);
            if (h.auxDynCoeff) {
                h.auxDmixType = ExtractBits(3);
                bitPosition += 9;
                reads = 2;
            }
            bitPosition += 16;
        }
    }
    bitPosition = end;
    lossyHeader = h;
}

int KTLHDio::UnpackSUBSTREAMheader() {
    substreamHeader.sync = 0;
    const uint32_t start = bitPosition;
    if (!TakeSync(KTL_EXSS_SYNC)) return kToolOK;
    const uint32_t byte = start / 8;
    CKTLDecFrameBuffer reader;
    reader.m_bOwnBuffer = true;
    if (byte >= bitBufferLength ||
        !reader.FillFrameBuffer(bitBuffer.data() + byte, bitBufferLength - byte, 1) ||
        !substreamHeader.hdr.UnpackSubStreamHeader(&reader)) {
        bitPosition = start;
        return kToolCorrupt;
    }
    substreamHeader.sync = KTL_EXSS_SYNC;
    // A descriptor whose fields stop short of its declared size: reading went on from its end.
    const CKTLSubStrmHdr& h = substreamHeader.hdr;
    for (unsigned i = 0; i < h.nuNumAssets && i < h.pAssetHdr.size(); ++i) {
        if (h.pAssetHdr[i]->nuAssetDescriptReadBytes != h.pAssetHdr[i]->nuAssetDescriptFsize)
            ToolReport().Say("WARNING UNPACK LOST\n");
    }
    // The tools keep two presentations and two assets.
    if (substreamHeader.hdr.nuNumAudioPresent > 2 || substreamHeader.hdr.nuNumAssets > 2)
        return kToolUnsupportedAssets;
    bitPosition = start + 8 * substreamHeader.hdr.nuExtSSHeaderSize;
    return kToolOK;
}

void KTLHDio::UnpackLOSSLESSheader() {
    losslessHeader = LLHDR();
    const uint32_t start = bitPosition;
    if (!TakeSync(kLLSyncWord)) return;
    bitPosition = start;
    // The decoder's reader takes big-endian words from the header's first byte on.
    const uint32_t byte = start / 8;
    const uint32_t held = bitBufferLength > byte ? bitBufferLength - byte : 0;
    std::vector<int> words((held + 3) / 4, 0);
    for (uint32_t i = 0; i < held; ++i)
        words[i / 4] = static_cast<int>(static_cast<uint32_t>(words[i / 4]) | uint32_t{bitBuffer[byte + i]}
                                                                                  << (8 * (3 - i % 4)));
    CDecLossLessEngine ll;
    ll.SetNumFrmLossLessBytes(static_cast<int>(held));
    if (words.empty() || !ll.UnpackCommonHeader(words.data(), false)) return;
    LLHDR& h = losslessHeader;
    h.sync = kLLSyncWord;
    h.version = ll.m_nVersion;
    h.headerSize = ll.m_nHeaderSize;
    h.bits4FrameSize = ll.m_nBits4FrameSize;
    h.frameSize = ll.m_nFrameSize;
    h.chSets = ll.m_nNumChSets;
    h.segments = ll.m_nNumSegments;
    h.segmentSize = ll.m_nSegmentSize;
    h.bits4SegSize = ll.m_nBits4SegSize;
    h.bandCrcMode = ll.m_nBandCrcMode;
    h.scalableLSB = ll.m_bScalableLSBs ? 1 : 0;
    h.bits4ChMask = ll.m_nBits4ChMask;
    h.fixedLSBWidth = ll.m_nFixedLSBWidth;
    bitPosition = start + 8 * h.headerSize;
}

void KTLHDio::UnpackLBRheader() {
    lbrHeader = LBRHDR();
    if (!TakeSync(kLbrSyncWord)) return;
    LBRHDR& h = lbrHeader;
    h.sync = kLbrSyncWord;
    h.headerType = static_cast<uint8_t>(ExtractBits(8));
    if (h.headerType != 2) return;
    h.rateIndex = static_cast<uint8_t>(ExtractBits(8));
    h.spkrMask = static_cast<uint16_t>(ExtractBits(16));
    h.version = static_cast<uint16_t>(ExtractBits(16));
    h.flags = static_cast<uint8_t>(ExtractBits(8));
    h.rateNibbles = static_cast<uint8_t>(ExtractBits(8));
    h.rate1Low = static_cast<uint16_t>(ExtractBits(16));
    h.rate2Low = static_cast<uint16_t>(ExtractBits(16));
    h.rate1 = (uint32_t{h.rateNibbles} & 0x0F) << 16 | h.rate1Low;
    h.rate2 = (uint32_t{h.rateNibbles} >> 4) << 16 | h.rate2Low;
}
