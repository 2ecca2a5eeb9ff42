// The PBR database: the per-frame records of the peak-bit-rate analysis of a lossless
// container as a compact big-endian byte image with a CRC-32, so that a stream analysed once
// can be scheduled again without reading every frame. Everything read from a database is
// checked against its own size and, on request, against the stream's container header and
// navigation table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/Crc32.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/NaviTable.h"

namespace {

// Serialises the analysis records into a byte image and rebuilds them from one. The sizing methods
// fix the position width and the padded length first, and the writer then lays down a 40-byte
// header chunk, a 16-byte data head, the entries, zero padding and a CRC. The reader goes through
// the same layout with a bounds-checked cursor, prefers the container's own values where a
// presentation exists, and fills a buffer supplied by the caller. Export needs a finished
// analysis, marked by a progress of 100. A failed read can leave the target buffer partly filled,
// so its contents count only after a true result.
constexpr unsigned kHeaderChunkBytes = 40; // "KTLHDPBR" chunk with its payload
constexpr unsigned kDataChunkHead = 16;    // "PBRDATA\0" and its size
constexpr unsigned kCrcBytes = 4;
constexpr unsigned kFixedBytes = kHeaderChunkBytes + kDataChunkHead + kCrcBytes; // 60
constexpr unsigned kEntryFixedBytes = 12; // lossless bits, CBR bits, XLL offset
const char kHeaderId[8] = {'K', 'T', 'L', 'H', 'D', 'P', 'B', 'R'};
const char kDataId[8] = {'P', 'B', 'R', 'D', 'A', 'T', 'A', '\0'};

// Emits the low n bytes of v, highest first: 0x1234 with n = 2 gives 0x12, 0x34. Bits above n
// bytes are dropped, so callers choose a width that holds the value; n may not exceed 8.
void PutBE(std::vector<unsigned char>& out, unsigned long long v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        out.push_back((unsigned char)(v >> (8 * (n - 1 - i))));
}

// Reads big-endian values from a byte string, never past its end.
class BEReader {
  public:
    BEReader(const unsigned char* p, unsigned n) : p_(p), n_(n) {}
    bool Get(unsigned n, unsigned long long& v) {
        // pos_ never exceeds n_, so the unsigned difference cannot wrap. Comparing against what is
        // left also avoids an overflow that pos_ + n could have. A failed read moves nothing and
        // leaves v as it was.
        if (n > n_ - pos_) return false;
        v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = (v << 8) | p_[pos_ + i];
        pos_ += n;
        return true;
    }
    bool Id(const char id[8]) {
        if (8 > n_ - pos_ || std::memcmp(p_ + pos_, id, 8) != 0) return false;
        pos_ += 8;
        return true;
    }
    bool Seek(unsigned p) {
        if (p > n_) return false;
        pos_ = p;
        return true;
    }

  private:
    const unsigned char* p_;
    unsigned n_;
    unsigned pos_ = 0;
};

} // namespace

// Width in bytes of the position field, shared by all entries. It is taken from the last record
// alone, so positions must ascend; a larger earlier one would lose its high bytes. An empty buffer
// gives 1.
int CKTLDecLLInputApps::CalBytesPerPBRDataEntry() {
    if (!pPBRBuffer || pPBRBuffer->records.nNumRecords <= 0) return 1;
    const unsigned long long last =
        (unsigned long long)pPBRBuffer->records[pPBRBuffer->records.nNumRecords - 1].nSubStrmPos;
    int n = 1;
    // A last position of 65536 leaves 256 after 8 bits and 1 after 16 bits, so n stops at 3. The
    // limit of 8 also keeps the shift below the 64 bits of the type.
    while (n < 8 && (last >> (8 * n)) != 0)
        ++n;
    return n;
}

// Adds to nEntry instead of setting it, so the caller must pass in 0 to get the size of one entry.
bool CKTLDecLLInputApps::CalPBRDataEntrySize(unsigned& nEntry, unsigned& nPosBytes) {
    nPosBytes = unsigned(CalBytesPerPBRDataEntry());
    nEntry += kEntryFixedBytes + nPosBytes;
    return true;
}

unsigned CKTLDecLLInputApps::CalPBRDataBaseSize(unsigned& nHeaderChunk, unsigned& nEntries,
                                                unsigned& nPosBytes) {
    unsigned entry = 0;
    CalPBRDataEntrySize(entry, nPosBytes);
    const unsigned frames = pPBRBuffer ? unsigned(std::max(pPBRBuffer->records.nNumRecords, 0)) : 0;
    nHeaderChunk = kHeaderChunkBytes;
    // Rounds the entries up to whole 32-bit words. Three frames with 3-byte positions take 3 * 15
    // = 45 bytes, padded to 48, for a database of 108 bytes.
    nEntries = (frames * entry + 3) / 4 * 4;
    return kFixedBytes + nEntries;
}

// On entry nLen is the capacity of pDst, on return the bytes written. It is 0 after any failure,
// and pDst is untouched then because the image is built aside and copied last.
bool CKTLDecLLInputApps::WritePBRDataBaseToBuffer(unsigned char* pDst, unsigned& nLen) {
    const unsigned capacity = nLen;
    nLen = 0;
    if (pDst == nullptr || !pPBRBuffer) return false;
    unsigned headerChunk = 0, entries = 0, n = 0;
    const unsigned total = CalPBRDataBaseSize(headerChunk, entries, n);
    if (capacity < total) return false;
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile ? std::as_const(*m_pHDFile).GetAudioPresHdr(0) : nullptr;
    const CPBRBuffer& buf = *pPBRBuffer;
    std::vector<unsigned char> db;
    db.reserve(total);
    db.insert(db.end(), kHeaderId, kHeaderId + 8);
    PutBE(db, 24, 8);
    PutBE(db, total, 8);
    // Without a presentation the frame size and the rate are stored as 0. The reader refuses such
    // zeros unless its own container supplies the values.
    PutBE(db, pres ? pres->nSamplesPerFrame : 0, 2);
    PutBE(db, pres ? pres->nMaxSampleRate : 0, 4);
    PutBE(db, unsigned(buf.records.nNumRecords), 4);
    PutBE(db, unsigned(std::max(buf.nFixedBitsPerFrame, 0)), 4);
    // The field is one byte wide, so the delay is limited to 0..255 before it is narrowed.
    PutBE(db, unsigned(std::clamp(buf.nStartFrame, 0, 255)), 1);
    PutBE(db, n, 1);
    db.insert(db.end(), kDataId, kDataId + 8);
    PutBE(db, entries, 8);
    for (int i = 0; i < buf.records.nNumRecords; ++i) {
        const CPBRData& r = buf.records[i];
        PutBE(db, uint32_t(r.nVBRBits), 4);
        PutBE(db, uint32_t(r.nCBRBits), 4);
        PutBE(db, (unsigned long long)r.nSubStrmPos, n);
        PutBE(db, r.nXLLOffset, 4);
    }
    // Fills the gap up to the CRC with zeros, which gives the rounded entry size its padding. The
    // CRC that follows covers all bytes before it, padding included.
    db.resize(total - kCrcBytes, 0);
    PutBE(db, KTL_crc32(db.data(), unsigned(db.size()), 0), 4);
    std::memcpy(pDst, db.data(), db.size());
    nLen = unsigned(db.size());
    return true;
}

bool CKTLDecLLInputApps::PBRDataBaseAvailable(bool bQuiet) {
    if (!m_bInit || !pPBRBuffer || nPBRProgress != 100) return false;
    if (!IsContainer() || (m_nStreamMode & KTLDEC_SMODE_VBR) == 0) return false;
    // A stream that carries its own control has nothing to schedule again, so no database is
    // offered for it. bQuiet silences the message and does not change the result.
    if ((m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED) != 0 ||
        pPBRBuffer->GetBufferState(PBR_STATE_OWN_BUFSIZE)) {
        if (!bQuiet) decreport::Say("Bitstream was already scheduled.\n");
        return false;
    }
    return true;
}

// False means the analysis is not finished. True with a size of 0 means it is finished but no
// database applies, so callers must test nSize as well.
bool CKTLDecLLInputApps::KTLPBR_Get_PBR_DBase_Size(unsigned& nSize) {
    nSize = 0;
    if (!m_bInit || !pPBRBuffer || nPBRProgress != 100) return false;
    if (PBRDataBaseAvailable(false)) {
        unsigned h = 0, e = 0, n = 0;
        nSize = CalPBRDataBaseSize(h, e, n);
    }
    return true;
}

// The written length is not reported back; callers take it from KTLPBR_Get_PBR_DBase_Size. A
// capacity below that size fails.
bool CKTLDecLLInputApps::KTLPBR_Get_PBR_DBase_Data(unsigned char* pDst, unsigned nCapacity) {
    if (pDst == nullptr || !PBRDataBaseAvailable(false)) return false;
    unsigned len = nCapacity;
    return WritePBRDataBaseToBuffer(pDst, len);
}

bool CKTLDecLLInputApps::ReadPBRDataBaseFromBuffer(CPBRBuffer* pBuf, const unsigned char* pDB, unsigned nLen,
                                                   bool bCheck, bool bVerbose) {
    if (pBuf == nullptr) return false;
    pBuf->ClearData();
    if (pDB == nullptr || nLen == 0) return false;
    const std::vector<unsigned char> copy(pDB, pDB + nLen);
    const CKTLHDAudioPresMetaHdr* pres = IsContainer() && m_pHDFile && m_pHDFile->NumPresentations() > 0
                                             ? std::as_const(*m_pHDFile).GetAudioPresHdr(0)
                                             : nullptr;
    // Comparison needs a presentation to compare with. Without one, bCheck still enforces the core
    // size, the container and the navigation table further down.
    const bool check = bCheck && pres != nullptr && m_pHDFile->GetMode(KTLHD_MODE_AUPR);
    // A field the container's first presentation also gives: shown, compared under the check,
    // and replaced by the presentation's value when there is one.
    auto presField = [&](BEReader& r, unsigned bytes, const char* label, unsigned long long presValue,
                         unsigned long long& v) {
        if (!r.Get(bytes, v)) return false;
        if (bVerbose) decreport::Say("%s%llu\n", label, v);
        if (check && v != presValue) return false;
        if (pres != nullptr) v = presValue;
        return true;
    };
    BEReader in(copy.data(), nLen);
    unsigned long long chunk = 0, total = 0, spf = 0, rate = 0, frames = 0, coreBits = 0, delay = 0, n = 0,
                       v = 0;
    if (!in.Id(kHeaderId)) return false;
    if (bVerbose) decreport::Say("Begin KTLHDPBR Chunk\n");
    if (!in.Get(8, chunk) || !in.Get(8, total) ||
        !presField(in, 2, "\tMax Samples per Frame = ", pres ? pres->nSamplesPerFrame : 0, spf))
        return false;
    // The length tests come first so that the CRC never runs past the copy and total - kFixedBytes
    // cannot wrap later. The CRC runs over the stored CRC too, and an intact image then leaves a
    // remainder of 0.
    if (total > nLen || total < kFixedBytes || KTL_crc32(copy.data(), unsigned(total), 0) != 0) {
        decreport::Say("PBR database error:  CRC check failed.");
        return false;
    }
    BEReader db(copy.data(), unsigned(total)); // nothing past the database's own size is read
    // The fields before offset 26 (8 id, 8 chunk size, 8 total, 2 samples per frame) were already
    // read through the first reader.
    db.Seek(26);
    if (!presField(db, 4, "\tMax Samples Rate = ", pres ? pres->nMaxSampleRate : 0, rate) || rate == 0 ||
        spf == 0)
        return false;
    // Seconds per frame: 512 samples at 48000 Hz give about 0.01067. The zero tests just above
    // keep the division valid.
    const double duration = double(spf) / double(rate);
    pBuf->rFrameDuration = duration;
    if (!presField(db, 4, "\tTotal Num Frames = ", pres ? pres->nNumFrames : 0, frames) ||
        !db.Get(4, coreBits))
        return false;
    if (bVerbose) decreport::Say("\tCore Bits = %llu Core Bytes = %llu\n", coreBits, coreBits / 8);
    if (bCheck && m_pDecStream != nullptr) {
        const unsigned long long core = (unsigned long long)m_pDecStream->LossyEngine().m_nCoreFrameBytes * 8;
        if (coreBits != core) return false;
        if (IsContainer() && m_pHDFile && m_pHDFile->GetMode(KTLHD_MODE_CORESS) &&
            m_pHDFile->GetCoreSSHdr() &&
            coreBits != (unsigned long long)m_pHDFile->GetCoreSSHdr()->nFramePayload * 8)
            return false;
    }
    pBuf->nFixedBitsPerFrame = int32_t(coreBits);
    const unsigned long long presDelay =
        pres != nullptr && pres->nSamplesPerFrame != 0 ? pres->nCodecDelay / pres->nSamplesPerFrame : 0;
    if (!presField(db, 1, "\tCodec Delay Frames = ", presDelay, delay)) return false;
    pBuf->nStartFrame = int32_t(delay);
    if (!db.Get(1, n) || n < 1 || n > 8) return false; // a position width the layout cannot have
    if (bVerbose) decreport::Say("\tBytes Per Pos Entry = %llu\n", n);
    // The chunk size does not count its own 16-byte head, so 24 + 16 = 40 is where the data chunk
    // starts. A longer header chunk is skipped over the same way.
    if (!db.Seek(unsigned(std::min<unsigned long long>(chunk + 16, total)))) return false;
    if (bVerbose) decreport::Say("End KTLHDPBR Chunk\n");
    if (!db.Id(kDataId) || !db.Get(8, v)) return false;
    // Every entry must lie before the CRC.
    const unsigned long long entryBytes = kEntryFixedBytes + n;
    // The frame count may come from the container, not the database, so it is held against the
    // room there is: (108 - 60) / 15 = 3 entries. Padding cannot pass for an entry, since one
    // takes at least 13 bytes.
    if (frames > (total - kFixedBytes) / entryBytes) return false;
    for (unsigned long long i = 0; i < frames; ++i) {
        unsigned long long bits = 0, cbr = 0, pos = 0, xll = 0;
        if (!db.Get(4, bits) || !db.Get(4, cbr) || !db.Get(unsigned(n), pos) || !db.Get(4, xll)) return false;
        CPBRData r(int32_t(bits), duration);
        r.nFrame = int32_t(i);
        r.nCBRBits = int32_t(cbr);
        r.SetSubStrmPos((long long)pos);
        r.nXLLOffset = uint32_t(xll);
        pBuf->AddPBRData(r);
    }
    // Becomes -1 for a database without frames, which makes loops up to the last frame empty.
    pBuf->nLastFrame = int32_t(frames) - 1;

    const bool hasNav =
        IsContainer() && m_pHDFile && m_pHDFile->GetMode(KTLHD_MODE_NAVI) && m_pHDFile->GetNavTable();
    if (bCheck && !IsContainer()) {
        decreport::Say("Requires .ktlhd file\n");
        return false;
    }
    if (bCheck && !hasNav) {
        decreport::Say("Requires cross correlation with Navi Tbl\n");
        return false;
    }
    if (hasNav) {
        CKTLHDNavTable& nav = *m_pHDFile->GetNavTable();
        // A deferred table has not been loaded yet and must be read before its entries can be
        // compared.
        if (nav.bDeferred && !nav.ReadTable()) {
            decreport::Say("Navi mis-match\n");
            return false;
        }
        const unsigned long long core = m_pDecStream ? m_pDecStream->LossyEngine().m_nCoreFrameBytes : 0;
        // A record's position is that of the extension substream, which follows the core, so the
        // core size is added to the table's position. Table frames count from 1, and each must be
        // found under its own number. The comparison runs whenever a table exists, even without
        // bCheck.
        bool same = nav.nEntries == frames;
        for (unsigned i = 0; same && i < frames; ++i) {
            uint64_t pos = 0;
            unsigned first = 0;
            same = nav.GetSeekPosByFrame(i + 1, pos, first) && first == i + 1 &&
                   pos + core == (uint64_t)pBuf->records[int(i)].nSubStrmPos;
        }
        if (!same) {
            decreport::Say("Navi mis-match\n");
            return false;
        }
    }
    return true;
}

// Round trip through a scratch buffer, so the live records stay as they are. It reads with the
// check on and therefore fails outside a container or without a navigation table.
bool CKTLDecLLInputApps::TestPBRDataBase() {
    unsigned h = 0, e = 0, n = 0;
    if (!pPBRBuffer) return false;
    std::vector<unsigned char> db(CalPBRDataBaseSize(h, e, n));
    unsigned len = unsigned(db.size());
    CPBRBuffer scratch;
    return WritePBRDataBaseToBuffer(db.data(), len) &&
           ReadPBRDataBaseFromBuffer(&scratch, db.data(), len, true, false);
}
