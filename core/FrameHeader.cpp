// CFrame::UnpackHeader: the core frame header and the primary audio coding header.
#include <cmath>
#include <cstdio>

#include "core/CoreCodeTables.h"
#include "core/CoreFrameHeader.h"
#include "core/CoreReport.h"
#include "core/Frame.h"

namespace {

constexpr int kUnusable = 5;
constexpr int kMaxPrimaryCh = 5;
// UnpackHeader's steps after its fields: the frame size only, or the coding header.
constexpr int kSizeRead = -1;
constexpr int kFieldsRead = -2;

// The bits of the frame header's fields (all present), SUBFS and PCHS.
constexpr uint64_t kHeaderBits = [] {
    uint64_t bits = 4 + 3;
    for (unsigned b : kCoreHeaderFieldBits)
        bits += b;
    return bits;
}();
// The most bits of one channel's coding header: SUBS, VQSUB, JOINX, THUFF, SHUFF, BHUFF, the ten
// SEL fields (1 + 4 x 2 + 5 x 3 bits) and ten 2-bit scale adjustments.
constexpr uint64_t kCodingBitsPerChannel = 5 + 5 + 3 + 2 + 3 + 3 + 24 + 20;

// Huffman books of quantiser index q (1 .. 10); a SEL below it selects a book.
int HuffBooks(int q) {
    return kCoreHuffBooksPerAbits[q - 1];
}
// Width of the SEL field of quantiser index q: 1 bit for 1, 2 for 2..5, 3 for 6..10.
int SelBits(int q) {
    return q == 1 ? 1 : q <= 5 ? 2 : 3;
}

} // namespace

int CFrame::UnpackHeader(bool sizeOnly) {
    CFrameBuffer& r = m_FrameBuffer;
    CCoreFrameHeader& h = m_Hdr;
    r.Rewind();
    r.ClearReadPastFrame();
    // The fields up to PCHS, read through `read`; returns a result, or kSizeRead / kFieldsRead
    // for the steps that follow once the reader has its position back.
    auto fields = [&](auto&& read) -> int {
        uint32_t f[kCoreHeaderFieldCount] = {};
        ReadCoreFrameHeader(read, f, 0, kCoreSFREQ);
        if (f[kCoreSYNC] != kCoreSyncWord) return kUnusable;
        h.nFTYPE = int(f[kCoreFTYPE]);
        h.nSHORT = int(f[kCoreSHORT]);
        h.nCPF = int(f[kCoreCPF]);
        h.nNumBlocks = int(f[kCoreNBLKS]) + 1;
        if (h.nNumBlocks < 6) return kUnusable;
        h.nFrameBytes = int(f[kCoreFSIZE]) + 1;
        if (h.nFrameBytes < 96) return kUnusable;
        h.nAMODE = int(f[kCoreAMODE]);
        if (sizeOnly) return kSizeRead;

        ReadCoreFrameHeader(read, f, kCoreSFREQ);
        h.nSFREQ = int(f[kCoreSFREQ]);
        if (kCoreSampleRates[h.nSFREQ] > 0)
            h.nSampleRate = kCoreSampleRates[h.nSFREQ];
        else
            corereport::Say(
                "\nCFrame::UnpackHeader():\n sampling frequency lookup failure --- lookup key = %d!\n"
                "\tUsing the value from previous frame!\n",
                h.nSFREQ);
        h.nRATE = int(f[kCoreRATE]);
        h.nDMIX = int(f[kCoreDMIX]);
        h.nDYNF = int(f[kCoreDYNF]);
        h.nTIMEF = int(f[kCoreTIMEF]);
        h.nAUXF = int(f[kCoreAUXF]);
        h.nHDCD = int(f[kCoreHDCD]);
        h.nEXT_AUDIO_ID = int(f[kCoreEXT_AUDIO_ID]);
        h.nEXT_AUDIO = int(f[kCoreEXT_AUDIO]);
        h.nASPF = int(f[kCoreASPF]);
        h.nLFF = int(f[kCoreLFF]);
        h.nHFLAG = int(f[kCoreHFLAG]);
        if (h.nHFLAG == 0) {
            // The channel count still holds the previous frame's, extension channels included.
            for (int c = 0; c < ChannelsInUse(); ++c)
                m_PrmCh[c].ClearADPCMHistory();
        }
        h.nHCRC = int(f[kCoreHCRC]);
        h.nFILTS = int(f[kCoreFILTS]);
        h.nVERNUM = int(f[kCoreVERNUM]);
        h.nCHIST = int(f[kCoreCHIST]);
        h.nPCMR = int(f[kCorePCMR]);
        h.bES = false;
        static const int kPCMRes[8] = {16, 16, 20, 20, 0, 24, 24, 0};
        if (kPCMRes[h.nPCMR] != 0) {
            h.nSourcePCMRes = kPCMRes[h.nPCMR];
            h.bES = (h.nPCMR & 1) != 0; // 1, 3 and 5 carry the extended-surround matrix
        } else {
            corereport::Say("\nCFrame::UnpackHeader(): Invalid PCMR flag of %d\n! \tUsing the value from "
                            "previous frame!\n",
                            h.nPCMR);
        }
        h.nSUMF = int(f[kCoreSUMF]);
        h.nSUMS = int(f[kCoreSUMS]);
        h.nDIALNORM = int(f[kCoreDIALNORM]);
        if (h.nVERNUM > 7) {
            // An encoder revision this decoder does not know: the frame fails, nothing throws.
            corereport::Say("ERROR: This code supports only Core Encoder Revisions Numbers < 8. \n");
            return kUnusable;
        }
        if (h.nVERNUM == 7)
            h.fDialNormGain = float(std::pow(10.0, -h.nDIALNORM / 20.0));
        else if (h.nVERNUM == 6)
            h.fDialNormGain = float(std::pow(10.0, -(h.nDIALNORM + 16) / 20.0));
        else
            h.fDialNormGain = 1.0f;
        h.nSUBFS = int(read(4));
        h.nNumSubframes = h.nSUBFS + 1;
        h.nPCHS = int(read(3));
        m_nNumPrmCh = h.nPCHS + 1;
        if (m_nNumPrmCh > kMaxPrimaryCh) return kUnusable;
        return kFieldsRead;
    };
    // Inside the frame the fields come from one register bit buffer; a frame too short for that
    // reads them one by one, flagging reads past its end.
    CTableBits bits;
    int result = 0;
    if (bits.Start(r, kHeaderBits)) {
        result = fields([&bits](unsigned n) { return bits.Field(int(n)); });
        bits.Finish(r);
    } else {
        result = fields([&r](unsigned n) { return r.ExtractBits(int(n)); });
    }
    if (result == kSizeRead) return r.ReadPastFrame() ? kUnusable : 0;
    if (result != kFieldsRead) return result;
    h.nFirstCh = 0;
    result = UnpackCodingHeader();
    return r.ReadPastFrame() ? kUnusable : result;
}

int CFrame::UnpackCodingHeader() {
    CFrameBuffer& r = m_FrameBuffer;
    CCoreFrameHeader& h = m_Hdr;
    const int first = h.nFirstCh;
    const int count = m_nNumPrmCh;
    // The fields read through `read`.
    auto fields = [&](auto&& read) -> int {
        for (int c = first; c < count; ++c) {
            h.nSUBS[c] = int(read(5));
            if (h.nSUBS[c] > 30) return kUnusable;
        }
        for (int c = first; c < count; ++c) {
            h.nVQSUB[c] = int(read(5));
            if (h.nVQSUB[c] == 0) return kUnusable;
        }
        for (int c = first; c < count; ++c)
            h.nJOINX[c] = int(read(3));
        for (int c = first; c < count; ++c)
            h.nTHUFF[c] = int(read(2));
        for (int c = first; c < count; ++c)
            h.nSHUFF[c] = int(read(3));
        for (int c = first; c < count; ++c)
            h.nBHUFF[c] = int(read(3));
        for (int c = 0; c < count; ++c)
            if (h.nJOINX[c] > 4 || h.nSHUFF[c] == 7 || h.nBHUFF[c] == 7) return kUnusable;

        for (int q = 1; q <= 10; ++q)
            for (int c = first; c < count; ++c)
                h.nSEL[c][q - 1] = int(read(SelBits(q)));
        for (int c = first; c < count; ++c)
            for (int q = 11; q <= CCoreFrameHeader::kNumQIndex; ++q)
                h.nSEL[c][q - 1] = 0;

        // The core resets all eight channels; an extension only its own.
        for (int c = first; c < CCoreFrameHeader::kMaxCh; ++c)
            for (int q = 0; q < CCoreFrameHeader::kNumQIndex; ++q)
                h.nADJ[c][q] = CCoreFrameHeader::kUnityAdj;
        for (int q = 1; q <= 10; ++q)
            for (int c = first; c < count; ++c)
                if (h.nSEL[c][q - 1] < HuffBooks(q)) h.nADJ[c][q - 1] = kCoreScaleAdjust[read(2)];
        h.nAHCRC = h.nCPF == 1 ? int(read(16)) : 0;
        return 0;
    };
    // Inside the frame the fields come from one register bit buffer; near its end they are read
    // one by one, flagging reads past it.
    CTableBits bits;
    if (first >= 0 && count >= first && bits.Start(r, uint64_t(count - first) * kCodingBitsPerChannel + 16)) {
        const int result = fields([&bits](int n) { return bits.Field(n); });
        bits.Finish(r);
        return result;
    }
    return fields([&r](int n) { return r.ExtractBits(n); });
}
