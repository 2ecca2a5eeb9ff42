// The auxiliary chunks of a core frame: the AUX block (time code and dynamic down-mix codes)
// and the Rev2 AUX chunk (ES primary scale and broadcast metadata), each found by its sync word
// from the frame's end backwards and accepted only when its CRC-16 holds. Every search, check
// and read stays inside the frame's valid words.
#include <cmath>
#include <cstdio>

#include "core/CoreDownMix.h"
#include "core/CoreReport.h"
#include "core/Frame.h"
#include "streamformat/CmpCh.h"
#include "streamformat/SubStrmHdr.h"

// Clamps the word index to 0 .. m_nNumWords, so a damaged index cannot carry the pointer outside
// the buffer. The upper limit is one past the last word: a valid place to stand, with nothing left
// to read. The bit offset is stored as given.
void CFrameBuffer::SetPosition(int64_t word, int bit) {
    const int64_t w = word < 0 ? 0 : word > m_nNumWords ? m_nNumWords : word;
    m_pnCurrent = m_pnWords + w;
    m_nBitPos = bit;
}

bool CFrameBuffer::CrcIsZero(int64_t first, int64_t end) const {
    // Both offsets count bytes from the frame's start and end is exclusive, so end may equal 4 x
    // m_nNumWords. The range takes in the stored CRC as well as the data it covers, which is why
    // an intact chunk leaves a remainder of zero.
    if (m_pnWords == nullptr || first < 0 || end <= first || end > int64_t(m_nNumWords) * 4) return false;
    return KTLLLcrc16(reinterpret_cast<const int*>(m_pnWords), unsigned(first), unsigned(end), false) == 0;
}

// Walks the block's fields just far enough to learn its length, then checks the CRC over that
// length. The reader must stand on bit 0 of the candidate's sync word; its position is put back
// whatever the result.
bool CFrameBuffer::VerifyAUXSync(CFrame* frame, unsigned int sync) {
    uint32_t* word = m_pnCurrent;
    const int bit = m_nBitPos;
    const bool past = m_bReadPastFrame;
    const int64_t start = CurrentWordIndex();
    bool ok = ExtractBits(32) == sync && frame != nullptr;
    if (ok) {
        if (ExtractBits(1) == 1) {
            Advance2Next4BitPos();
            // The 36-bit time code comes in two pieces, 8 high bits and 28 low bits, with 4 bits
            // to skip after each.
            const uint64_t high = ExtractBits(8);
            ExtractBits(4);
            const uint64_t low = ExtractBits(28);
            ExtractBits(4);
            frame->m_nAUXTimeCode = int64_t((high << 28) | low);
        }
        if (ExtractBits(1) == 1) {
            // The type has to be in the frame before the next line, because
            // DeriveNumDwnMixCodeCoeffs works out the code count from it. The codes are stepped
            // over unread: six inputs into two outputs make 12 codes, or 108 bits.
            frame->m_nAUXDmixType = int(ExtractBits(3));
            m_nBitPos += 9 * frame->DeriveNumDwnMixCodeCoeffs();
        }
        // b is the number of field bits after the sync word. The 48 added bits are the 32-bit sync
        // and the 16-bit CRC. With both flags clear b is 2, so last is (8 + 48) / 8 - 1 = 6 and
        // the check covers bytes 4 to 6 from the sync: one field byte and two CRC bytes.
        const int64_t b = BitsFromFrameStart() - 32 * start - 32;
        const int64_t last = (((b + 7) / 8) * 8 + 48) / 8 - 1;
        ok = CrcIsZero(4 * start + 4, 4 * start + last + 1);
    }
    // A candidate is probed: its reads past the frame (zeros) do not mark the frame.
    m_bReadPastFrame = past;
    m_pnCurrent = word;
    m_nBitPos = bit;
    return ok;
}

bool CFrameBuffer::VerifyRev2AUXSync() {
    uint32_t* word = m_pnCurrent;
    const int bit = m_nBitPos;
    const bool past = m_bReadPastFrame;
    const int64_t start = CurrentWordIndex();
    bool ok = ExtractBits(32) == kRev2AUXSync;
    if (ok) {
        // The 7-bit size s means s + 1 bytes after the sync word, size field and CRC included: s =
        // 9 checks 10 bytes.
        const int64_t s = ExtractBits(7);
        ok = CrcIsZero(4 * start + 4, 4 * start + s + 5);
    }
    // A candidate is probed: its reads past the frame (zeros) do not mark the frame.
    m_bReadPastFrame = past;
    m_pnCurrent = word;
    m_nBitPos = bit;
    return ok;
}

// Scans backwards, so the last chunk that verifies wins. On success found holds the sync's word
// index and the reader stands on the word after it; otherwise found is -1 and the reader is back
// where it was.
template <typename Verify>
bool CFrameBuffer::SearchChunk(uint32_t sync, uint32_t* from, int frameBytes, int& found, Verify verify) {
    uint32_t* word = m_pnCurrent;
    const int bit = m_nBitPos;
    found = -1;
    // The search covers the words below count. With from set, that is the words before it; the
    // subtraction is done on byte addresses, and a from at or before the buffer's start leaves
    // nothing to search.
    int64_t count = frameBytes / 4;
    if (from != nullptr)
        count =
            (int64_t(reinterpret_cast<uintptr_t>(from)) - int64_t(reinterpret_cast<uintptr_t>(m_pnWords))) /
            4;
    // The frame size comes from the header and may exceed what the buffer holds; this limit keeps
    // the indexing below inside the valid words.
    count = std::min<int64_t>(count, m_nNumWords);
    // Word 0 is left out because the frame header starts there.
    for (int64_t i = count - 1; i >= 1; --i) {
        if (m_pnWords[i] != sync) continue;
        SetPosition(i, 0);
        if (verify()) {
            found = int(i);
            SetPosition(i + 1, 0);
            return true;
        }
    }
    m_pnCurrent = word;
    m_nBitPos = bit;
    return false;
}

bool CFrameBuffer::SearchAUXSync(CFrame* frame, unsigned int sync, uint32_t* from, int frameBytes) {
    // Verification needs the frame because the block's length depends on the header's layout and
    // LFE flag.
    return SearchChunk(sync, from, frameBytes, m_nAUXSyncWord, [&] { return VerifyAUXSync(frame, sync); });
}

bool CFrameBuffer::SearchRev2AUXSync(uint32_t* from, int frameBytes) {
    return SearchChunk(kRev2AUXSync, from, frameBytes, m_nRev2AUXSyncWord,
                       [&] { return VerifyRev2AUXSync(); });
}

int CFrame::DeriveNumDwnMixCodeCoeffs() {
    m_nNumDmixOutCh = DmixTypeChannels(m_nAUXDmixType);
    // A user layout (AMODE above 15) has no channel count the codes could follow.
    if (m_Hdr.nAMODE > 15) return 0;
    // An LFE counts as one more input: a five-channel layout with LFE mixed to two outputs carries
    // (5 + 1) x 2 = 12 codes. Type 7 has no outputs and so gives 0.
    const int inputs = CoreAMODEChannels(m_Hdr.nAMODE) + (m_Hdr.nLFF >= 1 ? 1 : 0);
    return inputs * m_nNumDmixOutCh;
}

int CFrame::ReallocDwnMixCodeCoeff(unsigned n) {
    // The vector may stay longer than the current block needs, so m_nNumDmixCodes, not its size,
    // tells how many codes are valid.
    if (n > m_DmixCodes.size())
        m_DmixCodes.assign(n, 0);
    else
        std::fill(m_DmixCodes.begin(), m_DmixCodes.end(), 0u);
    return 1;
}

void CFrame::DeallocDwnMixCodeCoeff() {
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint32_t>().swap(m_DmixCodes);
}

int CFrame::UnpackAux() {
    CFrameBuffer& r = m_FrameBuffer;
    uint32_t* word = nullptr;
    int bit = 0;
    // Saves the entry position in the core slot and keeps a local copy, from which the slot and
    // the reader are restored at the end. What the slot held before is lost, so PeekAUXInfo keeps
    // that itself.
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    r.GetSavedStreamPtrs(KTL_STREAM_CORE, &word, bit);
    int result = 0;
    if (r.m_nAUXSyncWord >= 0) {
        r.SetPosition(r.m_nAUXSyncWord, 0);
        if (r.ExtractBits(32) == CFrameBuffer::kAUXSync) {
            m_bAUXTimeCodePresent = r.ExtractBits(1) == 1;
            if (m_bAUXTimeCodePresent) {
                r.Advance2Next4BitPos();
                const uint64_t high = r.ExtractBits(8);
                r.ExtractBits(4);
                const uint64_t low = r.ExtractBits(28);
                r.ExtractBits(4);
                m_nAUXTimeCode = int64_t((high << 28) | low);
            }
            m_bDynDmixPresent = r.ExtractBits(1) == 1;
            result = 1;
            if (m_bDynDmixPresent) {
                // Fresh codes make the gains converted from an earlier block stale.
                m_bDynDmixConverted = false;
                m_nAUXDmixType = int(r.ExtractBits(3));
                // The order matters: the type just read determines the count, and the count sizes
                // the vector that the loop fills.
                m_nNumDmixCodes = DeriveNumDwnMixCodeCoeffs();
                ReallocDwnMixCodeCoeff(unsigned(m_nNumDmixCodes));
                for (int i = 0; i < m_nNumDmixCodes; ++i)
                    m_DmixCodes[size_t(i)] = r.ExtractBits(9);
            }
        }
    }
    r.SetSavedStreamPtrs(KTL_STREAM_CORE, word, bit);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    return result;
}

bool CFrame::PeekAUXInfo(uint32_t* from) {
    // Clearing both flags before the AUXF test keeps a frame without AUX data from showing the
    // previous frame's block as present.
    m_bAUXTimeCodePresent = false;
    m_bDynDmixPresent = false;
    if (m_Hdr.nAUXF != 1) return false;
    CFrameBuffer& r = m_FrameBuffer;
    uint32_t* saved = nullptr;
    int savedBit = 0;
    // The core slot is borrowed for the search, so its old content is fetched first and put back
    // last. The reload after the search matters too, since a successful search leaves the reader
    // beside the chunk.
    r.GetSavedStreamPtrs(KTL_STREAM_CORE, &saved, savedBit);
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    const bool found = r.SearchAUXSync(this, CFrameBuffer::kAUXSync, from, m_Hdr.nFrameBytes);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    if (found) UnpackAux();
    r.SetSavedStreamPtrs(KTL_STREAM_CORE, saved, savedBit);
    return found;
}

bool CFrame::PeekRev2AUXInfo(uint32_t* from) {
    // True here means the search was already made, not that a chunk was found; callers must also
    // test m_bRev2AUXFound.
    if (m_bRev2AUXPeeked) return true;
    m_bRev2AUXFound = false;
    m_bESMetaDataFlag = false;
    // 32768 is unity in Q15, the scale that stands when the chunk brings no valid one.
    m_nESPrimaryScale = 32768;
    CFrameBuffer& r = m_FrameBuffer;
    uint32_t* saved = nullptr;
    int savedBit = 0;
    r.GetSavedStreamPtrs(KTL_STREAM_CORE, &saved, savedBit);
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    const bool found = r.SearchRev2AUXSync(from, m_Hdr.nFrameBytes);
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    // Set even when nothing was found, so that a frame without the chunk is not searched again on
    // later calls.
    m_bRev2AUXPeeked = true;
    if (found) m_bRev2AUXFound = UnpackRev2AUX();
    r.SetSavedStreamPtrs(KTL_STREAM_CORE, saved, savedBit);
    return m_bRev2AUXFound;
}

bool CFrame::UnpackRev2AUX() {
    CFrameBuffer& r = m_FrameBuffer;
    if (r.m_nRev2AUXSyncWord < 0) return false;
    r.SaveStreamPtrs(KTL_STREAM_CORE);
    r.SetPosition(r.m_nRev2AUXSyncWord, 0);
    bool ok = r.ExtractBits(32) == CFrameBuffer::kRev2AUXSync;
    const unsigned s = ok ? r.ExtractBits(7) : 0;
    // The chunk has s + 1 bytes, two of them CRC, so s = 2 is the smallest that leaves a byte for
    // the size field and the flag after it.
    ok = ok && s > 1;
    if (ok) {
        m_bESMetaDataFlag = r.ExtractBits(1) == 1;
        if (m_bESMetaDataFlag) {
            const unsigned code = r.ExtractBits(8);
            // A code outside 40..240 drops the flag and leaves the scale at the default set by
            // PeekRev2AUXInfo.
            if (code >= 40 && code <= 240)
                m_nESPrimaryScale = int32_t(CKTLSubStrmHdr::nDmixCoeffTable[code]);
            else
                m_bESMetaDataFlag = false;
        }
        UnpackBCastRev2AUX(s + 1);
    }
    r.LoadStreamPtrs(KTL_STREAM_CORE);
    return ok;
}

void CFrame::FlushBCastRev2AUX() {
    m_bBCastMetadataPresent = false;
    m_bDRCMetadataPresent = false;
    m_bDialNormMetadata = false;
    for (auto& row : m_nDRCCodes)
        std::fill(row, row + 4, 0);
    m_nDynDialNorm = 0;
}

bool CFrame::UnpackBCastRev2AUX(unsigned int chunkBytes) {
    if (!m_bBCastMetadataEnabled) return true;
    FlushBCastRev2AUX();
    CFrameBuffer& r = m_FrameBuffer;
    // Bits read after the sync word; the chunk's last 16 bits are its CRC.
    const int64_t first = int64_t(r.m_nRev2AUXSyncWord) * 32 + 32;
    // chunkBytes counts from just after the sync word: 10 bytes put the CRC 64 bits after first.
    const int64_t crc = first + 8 * int64_t(chunkBytes) - 16;
    if (r.BitsFromFrameStart() >= crc) return true;
    m_bBCastMetadataPresent = r.ExtractBits(1) == 1;
    if (!m_bBCastMetadataPresent) return true;
    m_bDRCMetadataPresent = r.ExtractBits(1) == 1;
    m_bDialNormMetadata = r.ExtractBits(1) == 1;
    if (m_bDRCMetadataPresent) r.ExtractBits(4);
    // Alignment is measured from the end of the sync word. With no ES scale but range codes
    // present, 7 + 1 + 3 + 4 = 15 bits have been read, so one bit of padding follows.
    const int64_t pos = r.BitsFromFrameStart() - first;
    const int64_t pad = (8 - pos % 8) % 8;
    if (pad > 0) r.ExtractBits(int(pad));
    if (m_bDRCMetadataPresent) {
        // Every code is read so that the dialogue normalisation after them is found; 4 x 4 are
        // kept. The reads stop at the CRC.
        for (int sf = 0; sf < m_Hdr.nNumSubframes; ++sf)
            for (int ss = 0; ss < m_Sub.nSubSubframes; ++ss) {
                if (r.BitsFromFrameStart() + 8 > crc) return true;
                const int code = int(r.ExtractBits(8));
                if (sf < 4 && ss < 4) m_nDRCCodes[sf][ss] = code;
            }
    }
    if (m_bDialNormMetadata && r.BitsFromFrameStart() + 5 <= crc) m_nDynDialNorm = int(r.ExtractBits(5));
    return true;
}

bool CFrame::GetESPrimaryScaleFromRev2AUX(unsigned int& scale) {
    // The order of the tests matters: the peek must run before the two flags it sets are looked
    // at. On false, scale is left untouched.
    if (GetDecodeMode(DECMODE_NO_CORE) || GetDecodeMode(DECMODE_EXT_SUBSTREAM_ASSET) ||
        !PeekRev2AUXInfo(nullptr) || !m_bRev2AUXFound || !m_bESMetaDataFlag)
        return false;
    scale = unsigned(m_nESPrimaryScale);
    return true;
}

double ktl_dynrng_to_db(int code) {
    double m = 0.0;
    for (int n = 4; n >= 0; --n)
        if ((code >> n) & 1) m += std::ldexp(1.0, n - 6);
    // Code 0 gives 20 log10(0.5) + 6.02, about 0 dB; each step of the upper three bits adds 6.02
    // dB, and code 255 comes to about 48 dB.
    return 20.0 * std::log10(m + 0.5) + ((code >> 5) + 1) * 6.02;
}

bool CFrame::DumpBCastRev2AUX() const {
    if (m_bESMetaDataFlag) {
        corereport::SayErr("\nStart Rev2AUX\n");
        corereport::SayErr("\tm_bESMetaDataFlag = true\n");
        // The Q15 scale is also shown in dB relative to unity: 32768 prints 0 dB and 16384 about
        // -6.02 dB.
        corereport::SayErr("ES Downmix Prm Scale=%d (nuPrmScaleCoeff=%fdB)\n", m_nESPrimaryScale,
                           20.0 * std::log10(double(m_nESPrimaryScale) / 32768.0));
        corereport::SayErr("\nEnd Rev2AUX\n");
    }
    // The ES part above may already have been written when this returns false.
    if (!m_bBCastMetadataEnabled || !m_bBCastMetadataPresent) return false;
    corereport::SayErr("\nStart BCast Rev2AUX\n");
    corereport::SayErr("\tm_bBCastMetadataPresent = true\n");
    corereport::SayErr(m_bDRCMetadataPresent ? "\tm_bDRCMetadataPresent = true\n"
                                             : "\tm_bDRCMetadataPresent = false\n");
    corereport::SayErr(m_bDialNormMetadata ? "\tm_bDialNormMetadata = true\n"
                                           : "\tm_bDialNormMetadata = false\n");
    if (m_bDRCMetadataPresent)
        for (int sf = 0; sf < std::min(m_Hdr.nNumSubframes, 4); ++sf)
            for (int ss = 0; ss < std::min(m_Sub.nSubSubframes, 4); ++ss)
                corereport::SayErr("SubSubFramedB=%g\n", ktl_dynrng_to_db(m_nDRCCodes[sf][ss]));
    if (m_bDialNormMetadata) corereport::SayErr("\tm_nDynDialNorm = %d\n", m_nDynDialNorm);
    corereport::SayErr("End BCast Rev2AUX\n\n");
    return true;
}
