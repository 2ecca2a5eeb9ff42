// Reading a .ktlhd container: header search, chunk walk, per-chunk readers.
//
// A chunk whose size points past the end of the file (a file cut short by a full disk or an
// interrupted copy) is recorded with its declared size, and the walk continues at its end,
// where the next id read fails; the success test after the walk decides. Every reader that
// allocates or reads by a size, count or length from the file (text chunks, tables, asset
// metadata) first checks it against the file's real length, so no value from the file makes
// the reader allocate or read more than the file holds, and a damaged or hostile file ends
// cleanly: never a loop, an overrun or an escaping exception.
#include <cstring>
#include <exception>
#include <string>

#include "streamformat/KTLHDFile.h"
#include "timecode/TCmath.h"

// ---- typed readers --------------------------------------------------------------------------

bool CKTLHDFile::SeekRead(int64_t pos) {
    if (!m_readFile || pos < 0) return false;
    return fseeko(m_readFile, static_cast<off_t>(pos), SEEK_SET) == 0;
}

bool CKTLHDFile::SeekReadUpToEnd(int64_t pos) {
    // Past the end every read fails just as at the end itself.
    return SeekRead(pos < m_readFileLength ? pos : m_readFileLength);
}

int64_t CKTLHDFile::TellRead() const {
    if (!m_readFile) return -1;
    return static_cast<int64_t>(ftello(m_readFile));
}

bool CKTLHDFile::ReadFile(char* buffer, unsigned n) {
    if (!m_readFile || !buffer) return false;
    if (n == 0) return true;
    return fread(buffer, 1, n, m_readFile) == n;
}

bool CKTLHDFile::GetBytes(uint64_t& v, unsigned n, unsigned maxWidth) {
    if (!m_readFile || n > maxWidth) return false;
    unsigned char bytes[8];
    if (n > 0 && fread(bytes, 1, n, m_readFile) != n) return false;
    uint64_t r = 0;
    for (unsigned i = 0; i < n; ++i)
        r = (r << 8) | bytes[i];
    v = r;
    return true;
}

bool CKTLHDFile::ReadFile(uint8_t& v, unsigned n) {
    uint64_t r = 0;
    if (!GetBytes(r, n, 1)) return false;
    v = static_cast<uint8_t>(r);
    return true;
}

bool CKTLHDFile::ReadFile(uint16_t& v, unsigned n) {
    uint64_t r = 0;
    if (!GetBytes(r, n, 2)) return false;
    v = static_cast<uint16_t>(r);
    return true;
}

bool CKTLHDFile::ReadFile(uint32_t& v, unsigned n) {
    uint64_t r = 0;
    if (!GetBytes(r, n, 4)) return false;
    v = static_cast<uint32_t>(r);
    return true;
}

bool CKTLHDFile::ReadFile(uint64_t& v, unsigned n) {
    return GetBytes(v, n, 8);
}

// ---- chunk head and end ---------------------------------------------------------------------

namespace {

// a + b, held at the largest value instead of wrapping.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The position `length` bytes after `pos`, held at the largest position instead of wrapping.
int64_t PositionAfter(int64_t pos, uint64_t length) {
    const uint64_t room = static_cast<uint64_t>(INT64_MAX - pos);
    return length > room ? INT64_MAX : pos + static_cast<int64_t>(length);
}

} // namespace

bool CKTLHDFileBase::ReadHead(unsigned index, uint64_t& size) {
    if (!m_owner) return false;
    m_pos = m_owner->TellRead();
    if (m_pos < 0) return false;
    char id[8];
    if (!m_owner->ReadFile(id, 8) || std::memcmp(id, KTLHDRKeyword[index], 8) != 0) return false;
    uint64_t s = 0;
    if (!m_owner->ReadFile(s, 8)) return false;
    m_chunkSize = SaturatingAdd(s, KTLHD_CHUNK_HEAD_BYTES);
    size = s;
    return true;
}

bool CKTLHDFileBase::ReadHeadInFile(unsigned index, uint64_t& size) {
    if (!ReadHead(index, size)) return false;
    const int64_t payloadStart = m_pos + static_cast<int64_t>(KTLHD_CHUNK_HEAD_BYTES);
    const int64_t length = m_owner->GetReadFileLength();
    return payloadStart <= length && size <= static_cast<uint64_t>(length - payloadStart);
}

bool CKTLHDFileBase::SeekToChunkEnd() {
    return m_owner && m_owner->SeekReadUpToEnd(PositionAfter(m_pos, m_chunkSize));
}

bool CKTLHDFile::SkipUnknownChunk() {
    const int64_t pos = TellRead();
    char id[8];
    uint64_t size = 0;
    if (pos < 0 || !ReadFile(id, 8) || !ReadFile(size, 8)) {
        SeekRead(m_readFileLength);
        return true;
    }
    const int64_t payloadStart = pos + static_cast<int64_t>(KTLHD_CHUNK_HEAD_BYTES);
    // A size beyond the file continues at the file's end, where the walk stops.
    if (payloadStart > m_readFileLength || size > static_cast<uint64_t>(m_readFileLength - payloadStart)) {
        SeekRead(m_readFileLength);
        return true;
    }
    const uint64_t rounded = (size + 3) & ~uint64_t{3};
    SeekRead(payloadStart + static_cast<int64_t>(rounded));
    return true;
}

// ---- fixed chunks ---------------------------------------------------------------------------

bool CKTLHDMetaHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_HEADER, size)) return false;
    uint32_t version = 0;
    uint64_t tc = 0;
    uint8_t rate = 0, count = 0;
    uint16_t flags = 0;
    if (!m_owner->ReadFile(version, 4) || !m_owner->ReadFile(tc, 5) || !m_owner->ReadFile(rate, 1) ||
        !m_owner->ReadFile(flags, 2) || !m_owner->ReadFile(count, 1))
        return false;
    // The container holds at most 8 presentations.
    if (count > kMaxPresentations) return false;
    nVersion = version;
    nTCClockCode = static_cast<uint16_t>((tc >> 38) & 0x3);
    nTCStart = tc & ((uint64_t{1} << 38) - 1);
    nFrameRateCode = rate;
    nMetaDataFlags = flags;
    nNumAudioPresentations = count;
    return SeekToChunkEnd();
}

bool CKTLHDCoreSSMetaHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_CORESS, size)) return false;
    m_owner->ReadFile(nSampleRate, 3);
    m_owner->ReadFile(nBitRate, 2);
    m_owner->ReadFile(nSpkrActChMask, 2);
    m_owner->ReadFile(nFramePayload, 4);
    return SeekToChunkEnd();
}

bool CKTLHDExtSSMetaHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_EXTSS, size)) return false;
    m_owner->ReadFile(nAvgBitRate, 3);
    if (IsVBR()) {
        m_owner->ReadFile(nPeakBitRate, 3);
        m_owner->ReadFile(nPBRBufSize, 2);
    } else {
        m_owner->ReadFile(nFramePayload, 4);
    }
    return SeekToChunkEnd();
}

bool CKTLHDAudioPresMetaHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_AUPR, size)) return false;
    m_owner->ReadFile(nIndex, 1);
    m_owner->ReadFile(nMetaDataMask, 2);
    m_owner->ReadFile(nMaxSampleRate, 3);
    m_owner->ReadFile(nNumFrames, 4);
    m_owner->ReadFile(nSamplesPerFrame, 2);
    m_owner->ReadFile(nNumSourceSamples, 5);
    m_owner->ReadFile(nSpkrActChMask, 2);
    m_owner->ReadFile(nCodecDelay, 2);
    uint64_t used = 21;
    if (HasBcCoreFields()) {
        m_owner->ReadFile(nBcCoreSampleRate, 3);
        m_owner->ReadFile(nBcCoreBitRate, 2);
        m_owner->ReadFile(nBcCoreSpkrActChMask, 2);
        used += 7;
    }
    nLSBTrimPercent = 0;
    if (HasLSBTrim() && size > used) m_owner->ReadFile(nLSBTrimPercent, 1);
    return SeekToChunkEnd();
}

bool CKTLHDStreamChunk::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_STRMDATA, size)) return false;
    // The declared size stands even when the file ends before the stream does: the stream's
    // end tells a later check what is missing.
    nStreamSize = size;
    nStreamStartPos = m_pos + static_cast<int64_t>(KTLHD_CHUNK_HEAD_BYTES);
    nStreamEndPos = PositionAfter(nStreamStartPos, size);
    m_fill = 0;
    return m_owner->SeekReadUpToEnd(nStreamEndPos);
}

bool CKTLHDTimeCodeHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHead(KTLHD_CHUNK_TIMECODE, size)) return false;
    uint32_t clock = nClock;
    uint8_t code = 0;
    uint64_t start = 0, ref = 0;
    uint32_t startRem = 0, refRem = 0;
    m_owner->ReadFile(clock, 4);
    m_owner->ReadFile(code, 1);
    m_owner->ReadFile(start, 8);
    m_owner->ReadFile(startRem, 4);
    m_owner->ReadFile(ref, 8);
    m_owner->ReadFile(refRem, 4);
    // A zero clock converts every count to frame 0 (the writer accepts such a clock too).
    try {
        TCmath tc;
        tc.SetTimecodeClock(clock);
        tc.SetTimecodeRate(static_cast<int>(code));
        std::string startText = tc.SamplesToTimecode(Position{start, startRem}, false);
        std::string refText = tc.SamplesToTimecode(Position{ref, refRem}, false);
        sRate = tc.GetTimecodeRate();
        sStart = std::move(startText);
        sReference = std::move(refText);
    } catch (...) {
        // A rate code the timecode arithmetic does not know fails this chunk.
        return false;
    }
    nClock = clock;
    nStartSamples = start;
    return SeekToChunkEnd();
}

// Payload of a text chunk up to its first NUL.
static bool ReadText(CKTLHDFile* owner, uint64_t size, std::string& text) {
    std::string buf(static_cast<size_t>(size), '\0');
    uint64_t done = 0;
    while (done < size) {
        const unsigned part = size - done > 0x10000000u ? 0x10000000u : static_cast<unsigned>(size - done);
        if (!owner->ReadFile(buf.data() + done, part)) return false;
        done += part;
    }
    const size_t nul = buf.find('\0');
    if (nul != std::string::npos) buf.resize(nul);
    text = std::move(buf);
    return true;
}

bool CKTLHDBuildVerHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_BUILDVER, size)) return false;
    if (!ReadText(m_owner, size, sBuildText)) return false;
    return SeekToChunkEnd();
}

bool CKTLHDFileInfoHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_FILEINFO, size)) return false;
    if (!ReadText(m_owner, size, sFileInfo)) return false;
    return SeekToChunkEnd();
}

bool CKTLHDBlackoutHdr::ReadFile() {
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_BLACKOUT, size)) return false;
    if (size > UINT32_MAX) return false;
    Free();
    if (size > 0) {
        unsigned char* data = new unsigned char[size];
        if (!m_owner->ReadFile(reinterpret_cast<char*>(data), static_cast<unsigned>(size))) {
            delete[] data;
            return false;
        }
        pData = data;
        nLength = static_cast<uint32_t>(size);
    }
    return SeekToChunkEnd();
}

bool CKTLHDAlderSumHdr::ReadFile() {
    uint64_t size = 0;
    // Its recorded size becomes the chunk's size in the appendix sums: it must lie in the file.
    if (!ReadHeadInFile(KTLHD_CHUNK_ALDERSUM, size)) return false;
    m_chunkSize = KTLHD_CHUNK_HEAD_BYTES + ((size + 3) & ~uint64_t{3});
    return m_owner->SeekReadUpToEnd(PositionAfter(m_pos, m_chunkSize));
}

// ---- the walk -------------------------------------------------------------------------------

namespace {

bool IdIs(const char* id, unsigned index) {
    return std::memcmp(id, KTLHDRKeyword[index], 8) == 0;
}

} // namespace

bool CKTLHDFile::ReadFile(FILE* file) {
    if (!file) return false;
    m_readFile = file;
    try {
        // Length of the file, for checking every size read from it.
        const off_t start = ftello(file);
        if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
        const off_t end = ftello(file);
        if (end < 0 || fseeko(file, start, SEEK_SET) != 0) return false;
        m_readFileLength = static_cast<int64_t>(end);
        m_truncatedChunkPos = -1;

        // Header search on the 8-byte grid from the starting position.
        char id[8];
        for (;;) {
            const int64_t pos = TellRead();
            if (pos < 0 || !ReadFile(id, 8)) return false;
            if (IdIs(id, KTLHD_CHUNK_HEADER)) {
                if (!SeekRead(pos) || !m_header->ReadFile()) return false;
                SetMode(KTLHD_MODE_HEADER, true);
                break;
            }
        }

        unsigned presentations = 0;
        for (;;) {
            const int64_t pos = TellRead();
            if (pos < 0 || pos >= m_readFileLength) break;
            // A chunk whose head or stated payload runs past the end of the file was cut short;
            // the walk goes on as far as it can, and the cut is kept for the caller to judge.
            uint64_t size = 0;
            if (pos + static_cast<int64_t>(KTLHD_CHUNK_HEAD_BYTES) > m_readFileLength || !ReadFile(id, 8) ||
                !ReadFile(size, 8) ||
                size > static_cast<uint64_t>(m_readFileLength - pos -
                                             static_cast<int64_t>(KTLHD_CHUNK_HEAD_BYTES))) {
                if (m_truncatedChunkPos < 0) m_truncatedChunkPos = pos;
            }
            if (!SeekRead(pos) || !ReadFile(id, 8)) break;
            if (!SeekRead(pos)) return false;
            if (IdIs(id, KTLHD_CHUNK_CORESS)) {
                if (!m_core->ReadFile()) return false;
                SetMode(KTLHD_MODE_CORESS, true);
            } else if (IdIs(id, KTLHD_CHUNK_EXTSS)) {
                if (!m_ext->ReadFile()) return false;
                SetMode(KTLHD_MODE_EXTSS, true);
            } else if (IdIs(id, KTLHD_CHUNK_AUPR)) {
                if (presentations < kMaxPresentations) {
                    if (!m_pres[presentations]->ReadFile()) return false;
                    ++presentations;
                    SetMode(KTLHD_MODE_AUPR, true);
                } else {
                    SkipUnknownChunk();
                }
            } else if (IdIs(id, KTLHD_CHUNK_STRMDATA)) {
                if (!m_stream->ReadFile()) return false;
                SetMode(KTLHD_MODE_STRMDATA, true);
            } else if (IdIs(id, KTLHD_CHUNK_NAVI)) {
                if (!m_nav->ReadFile(true)) return false;
                SetMode(KTLHD_MODE_NAVI, true);
                if (GetMode(KTLHD_MODE_STRMDATA)) SetMode(KTLHD_MODE_NAVI_AFTER_STREAM, true);
            } else if (IdIs(id, KTLHD_CHUNK_BITSHVTB)) {
                SkipUnknownChunk();
                SetMode(KTLHD_MODE_BITSHVTB, true);
                if (GetMode(KTLHD_MODE_STRMDATA)) SetMode(KTLHD_MODE_BITSHVTB_AFTER_STREAM, true);
            } else if (IdIs(id, KTLHD_CHUNK_TIMECODE)) {
                if (!m_timecode->ReadFile()) return false;
                SetMode(KTLHD_MODE_TIMECODE, true);
            } else if (IdIs(id, KTLHD_CHUNK_BUILDVER)) {
                if (!m_buildVer->ReadFile()) return false;
                SetMode(KTLHD_MODE_BUILDVER, true);
            } else if (IdIs(id, KTLHD_CHUNK_FILEINFO)) {
                if (!m_fileInfo->ReadFile()) return false;
                SetMode(KTLHD_MODE_FILEINFO, true);
            } else if (IdIs(id, KTLHD_CHUNK_BLACKOUT)) {
                if (!m_blackout->ReadFile()) return false;
                SetMode(KTLHD_MODE_BLACKOUT, true);
            } else if (IdIs(id, KTLHD_CHUNK_BRANCHPT)) {
                if (!m_branch->ReadFile(false)) return false;
                SetMode(KTLHD_MODE_BRANCHPT, true);
            } else if (IdIs(id, KTLHD_CHUNK_ASSET_MD)) {
                if (!m_asset->ReadFile()) return false;
                SetMode(KTLHD_MODE_ASSET_MD, true);
            } else {
                SkipUnknownChunk();
            }
            // Every step moves forward; a position that did not advance ends the walk.
            if (TellRead() <= pos) break;
        }

        if (GetMode(KTLHD_MODE_HEADER) && presentations == m_header->nNumAudioPresentations &&
            GetMode(KTLHD_MODE_STRMDATA)) {
            SetMode(KTLHD_MODE_READ_COMPLETE, true);
            return true;
        }
        return false;
    } catch (...) {
        // Nothing thrown below (allocation or a timecode fault) leaves the reader.
        return false;
    }
}
