/*
 * Turns a path or a block of bytes into one readable, seekable stream. Open picks the stream mode
 * from the extension, opens the file, reads the container or compact header if the mode calls for
 * one, and only then hands the file to the block cache. Later reads and seeks try memory first,
 * then the cache, then the plain file. The inline fast paths and the general forms share
 * m_nFilePos, which has to agree with the cache's own position for the fast read and the
 * container's end limit to work.
 */
#include "decoder/frontend/StreamInput.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "decoder/engine/DecReport.h"
#include "streamformat/KTLHDChunks.h"

namespace {

// One row per file type, with the mode bits that MatchExtension merges into the input. Just the
// all-lower and all-upper spellings are listed, so "x.Ktl" matches no row.
struct FileType {
    const char* lower;
    const char* upper;
    uint32_t streamMode;
    uint32_t lossyDecodeMode;
    bool refused;
};

// In the order the extensions are tried: ".ktl" before ".cpt" keeps "x.ktlhd" a container,
// since the last ".ktl" in it does not end the path.
constexpr FileType kFileTypes[] = {
    {".ktlhd", ".KTLHD", KTLDEC_SMODE_CONTAINER, 0, false},
    {".ktl", ".KTL", KTLDEC_SMODE_RAW_FILE, 16, false},
    {".wav", ".WAV", KTLDEC_SMODE_RAW_FILE | KTLDEC_SMODE_WAV_WRAPPED, 16, false},
    {".cptl", ".CPTL", KTLDEC_SMODE_COMPACT_LL, 8, true},
    {".cpt", ".CPT", 0, 0, false},
};

// The type matches when the last occurrence of the lower-case form ends the path, or, only when
// the lower-case form does not occur at all, the last occurrence of the upper-case form does.
bool EndsWithType(const std::string& path, const FileType& type) {
    size_t at = path.rfind(type.lower);
    const char* form = type.lower;
    if (at == std::string::npos) {
        at = path.rfind(type.upper);
        form = type.upper;
    }
    // For "x.ktlhd" the form ".ktlhd" is found at 1 and 1 + 6 equals the length 7, while ".ktl"
    // gives 1 + 4 = 5 and fails. The npos test comes first because adding a length to npos would
    // wrap around.
    return at != std::string::npos && at + std::strlen(form) == path.size();
}

} // namespace

// The cache was given m_pFile, so it is released before the file closes; left to member
// destruction it would outlive the open file. The memory source is not owned and is left alone.
CKTLDecLLInput::~CKTLDecLLInput() {
    m_pReadBlockBuffer.reset();
    if (m_pFile != nullptr) fclose(m_pFile);
}

bool CKTLDecLLInput::MatchExtension(const std::string& path) {
    for (const FileType& type : kFileTypes) {
        if (!EndsWithType(path, type)) continue;
        // A refused row ends the search with an error instead of trying later rows. The compact
        // row passes only when m_bAcceptCompactLL is set.
        if (type.refused && !(m_bAcceptCompactLL && (type.streamMode & KTLDEC_SMODE_COMPACT_LL) != 0)) {
            decreport::Say("Bit stream file %s (with .cptl extension) is no longer supported.\n",
                           path.c_str());
            m_nInitError = KTLDEC_INIT_CANNOT_OPEN;
            return false;
        }
        // Bits are merged rather than assigned, so bits set before the call survive.
        m_nStreamMode |= type.streamMode;
        m_nLossyDecodeMode |= type.lossyDecodeMode;
        return true;
    }
    decreport::Say("Bit stream %s does not have a recognized KTL file extension.\n", path.c_str());
    m_nInitError = KTLDEC_INIT_UNKNOWN_EXTENSION;
    return false;
}

bool CKTLDecLLInput::Open(const char* path, unsigned presentation) {
    // Once initialised, from a file or from memory, a further call succeeds at once and ignores
    // its arguments.
    if (m_bInit) return true;
    m_nInitError = KTLDEC_INIT_OK;
    if (path == nullptr || *path == '\0') {
        decreport::Say("Encoded stream file not defined.\n");
        m_nInitError = KTLDEC_INIT_CANNOT_OPEN;
        return false;
    }
    m_strFileName = path;
    if (!MatchExtension(m_strFileName)) return false;
    m_pFile = fopen(path, "rb");
    if (m_pFile == nullptr) {
        decreport::Say("Can not open bit stream file: %s\n", path);
        m_nInitError = KTLDEC_INIT_CANNOT_OPEN;
        return false;
    }
    struct stat info {};
    // Taken once, this size is the upper limit for every later file positioning; growth of the
    // file afterwards is not seen.
    m_nFileSize = fstat(fileno(m_pFile), &info) == 0 ? int64_t(info.st_size) : 0;
    m_nStreamDataStart = 0;
    // Has to come before InitLoadBuffer, which passes the stream start and end found here to the
    // cache.
    if (IsContainer() && !ReadContainerHeader(presentation)) return false;
    if ((m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0 && !ReadLossLessHeader()) {
        decreport::Say("Bit stream %s has no readable compact lossless header.\n", m_strFileName.c_str());
        m_nInitError = KTLDEC_INIT_CANNOT_OPEN;
        return false;
    }
    m_bInit = true;
    return InitLoadBuffer();
}

bool CKTLDecLLInput::ReadContainerHeader(unsigned presentation) {
    m_pHDFile = std::make_unique<CKTLHDFile>();
    if (fseeko(m_pFile, 0, SEEK_SET) != 0 || !m_pHDFile->ReadFile(m_pFile)) {
        decreport::Say("Bit stream %s is not a readable KTLHD container.\n", m_strFileName.c_str());
        m_nInitError = KTLDEC_INIT_CANNOT_OPEN;
        return false;
    }
    int64_t start = 0, end = 0;
    m_pHDFile->GetStreamDataStartPos(&start);
    m_pHDFile->GetStreamDataEndPos(&end);
    m_nStreamDataStart = start;
    m_nStreamDataEnd = end;
    CKTLHDMetaHdr* header = m_pHDFile->GetMetaHdr();
    const unsigned count = header != nullptr ? header->nNumAudioPresentations : 0;
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile->GetAudioPresHdr(presentation);
    // A missing header counts as 0 presentations, so getting past this test also proves that
    // header is not null for the code below.
    if (presentation >= count || pres == nullptr) {
        decreport::Say(
            "Designated audio presentation index (%d) exceeds number of audio presentations (%d) encoded "
            "in stream!\n",
            int(presentation), int(count));
        m_nInitError = KTLDEC_INIT_PRESENTATION_RANGE;
        return false;
    }
    const bool vbr = header->GetMetaDataMode(CKTLHDMetaHdr::kVBR);
    // This only warns: opening goes on with both values at 0.
    if (vbr && pres->nNumSourceSamples == 0 && pres->nCodecDelay == 0) {
        decreport::Say("Total number of original samples and codec delay has not been designated in %s\n",
                       m_strFileName.c_str());
        decreport::Say("for audio presentation index %d.\n", int(presentation));
        decreport::Say("Decoded lossless output will not account for this.\n");
    }
    m_nOrigSamples = pres->nNumSourceSamples;
    m_nCodecDelay = pres->nCodecDelay;
    m_nPresSampleRate = pres->nMaxSampleRate;
    if (vbr) {
        // The same decode-mode bit that the compact lossless row of kFileTypes sets.
        m_nLossyDecodeMode |= 8;
        m_nStreamMode |= KTLDEC_SMODE_VBR;
        if (header->GetMetaDataMode(CKTLHDMetaHdr::kPBRScheduled))
            m_nStreamMode |= KTLDEC_SMODE_PBR_SCHEDULED;
    }
    return true;
}

bool CKTLDecLLInput::InitLoadBuffer() {
    if (!m_pReadBlockBuffer) m_pReadBlockBuffer = std::make_unique<CKTLDecReadBlockBuffer>();
    long long start = m_nStreamDataStart, end = m_nStreamDataEnd;
    m_pReadBlockBuffer->Init(m_pFile, &start, IsContainer(), &end);
    // The tracked position is read back from the variable Init was given by pointer, so a start
    // changed by Init would be followed.
    m_nFilePos = start;
    m_bUseReadBlockBuffer = true;
    return true;
}

// The bytes are not copied, so the caller must keep them alive while the input reads from them.
bool CKTLDecLLInput::OpenMemory(const unsigned char* bytes, size_t count) {
    if (m_pFile != nullptr) return false;
    m_pMemory = bytes;
    m_nMemorySize = count;
    m_nMemoryPos = 0;
    m_bInit = true;
    return true;
}

// Returns whole items, fewer than n near the end of the source and 0 when nothing is left or no
// source is set.
unsigned CKTLDecLLInput::ReadAnySource(void* dst, unsigned size, unsigned n) {
    if (size == 0 || n == 0) return 0;
    uint64_t want = uint64_t(size) * n;
    if (m_pMemory != nullptr) {
        const uint64_t left =
            m_nMemoryPos < int64_t(m_nMemorySize) ? m_nMemorySize - size_t(m_nMemoryPos) : 0;
        const uint64_t got = std::min(want, left);
        if (got > 0) std::memcpy(dst, m_pMemory + m_nMemoryPos, size_t(got));
        m_nMemoryPos += int64_t(got);
        return unsigned(got / size);
    }
    if (m_pFile == nullptr) return 0;
    if (IsContainer()) {
        if (m_nFilePos >= m_nStreamDataEnd) return 0;
        // The test above guarantees a positive difference, so the unsigned cast cannot wrap.
        want = std::min<uint64_t>(want, uint64_t(m_nStreamDataEnd - m_nFilePos));
    }
    unsigned got;
    if (m_bUseReadBlockBuffer) {
        CKTLDecReadBlockBuffer& cache = *m_pReadBlockBuffer;
        got = cache.fread(dst, 1, unsigned(want));
        // The cache answers a read that crosses the end of a final block it already holds with
        // nothing, although the bytes before the end are there. They are taken as well, so that
        // a read near the end gives what remains whatever the cache held before, as from memory:
        // the end of the stream must not hide its last bytes.
        const int64_t held = cache.m_nBlockEnd - cache.m_nCurPos;
        if (got < want && cache.m_nBlockStart <= cache.m_nCurPos && held > 0) {
            // With 10 bytes held and 16 wanted, a first answer of 0 is followed by a read of
            // min(10, 16) = 10.
            const unsigned rest = unsigned(std::min<uint64_t>(uint64_t(held), want - got));
            got += cache.fread(static_cast<unsigned char*>(dst) + got, 1, rest);
        }
    } else {
        got = unsigned(fread(dst, 1, size_t(want), m_pFile));
    }
    m_nFilePos += int64_t(got);
    // The position moves by bytes but the result counts whole items: 5 bytes read with size 2
    // advance 5 and return 2.
    return got / size;
}

int CKTLDecLLInput::KTL_fgetpos(long long* pos) {
    if (m_pMemory != nullptr) {
        *pos = m_nMemoryPos;
        return 0;
    }
    if (m_pFile == nullptr) return 1;
    if (m_bUseReadBlockBuffer) {
        m_pReadBlockBuffer->fgetpos(pos);
    } else {
        *pos = ftello(m_pFile);
    }
    // Asking for the position also resynchronises the tracked one, on which the inline read and
    // the container limit depend.
    m_nFilePos = *pos;
    return 0;
}

int CKTLDecLLInput::SetPosAnySource(const long long* pos) {
    if (m_pMemory != nullptr) {
        if (*pos < 0 || *pos > int64_t(m_nMemorySize)) return 1;
        m_nMemoryPos = *pos;
        return 0;
    }
    if (m_pFile == nullptr) return 1;
    // A position before the start or past the end of the file is refused and the input stays
    // where it was, as from memory (the cache alone would stop at the end of its last block, or
    // take a position past the end of the file as an empty block).
    if (*pos < 0 || *pos > m_nFileSize) return 1;
    int failed;
    if (m_bUseReadBlockBuffer) {
        // Remembered because a failed cache positioning may have moved the cache, which would then
        // disagree with m_nFilePos.
        const long long before = m_pReadBlockBuffer->m_nCurPos;
        failed = m_pReadBlockBuffer->fsetpos(pos);
        if (failed != 0) m_pReadBlockBuffer->fsetpos(&before);
    } else {
        failed = fseeko(m_pFile, off_t(*pos), SEEK_SET);
    }
    if (failed == 0) m_nFilePos = *pos;
    return failed;
}

// Goes through KTL_fsetpos, so a target outside the source is refused and the position stays.
int CKTLDecLLInput::KTL_FileSetDeltaPos(long delta) {
    long long pos = 0;
    if (KTL_fgetpos(&pos) != 0) return 1;
    pos += delta;
    return KTL_fsetpos(&pos);
}

bool CKTLDecLLInput::KTL_FileSetPos(long long pos) {
    return KTL_fsetpos(&pos) == 0;
}

int CKTLDecLLInput::KTL_fseek(long offset, int origin) {
    if (origin == 1) return KTL_FileSetDeltaPos(offset);
    if (origin != 0) return 1;
    const long long pos = offset;
    return KTL_fsetpos(&pos);
}

// Pure arithmetic on the caller's value: the input does not move and the result is not
// range-checked.
int CKTLDecLLInput::KTL_OffsetFPos(long long* pos, int delta) const {
    if (m_pMemory == nullptr && m_pFile == nullptr) return 0;
    *pos += delta;
    return delta;
}

int CKTLDecLLInput::KTL_CalFPosDiff(const long long* a, const long long* b) const {
    if (m_pMemory == nullptr && m_pFile == nullptr) return 0;
    // Subtracting as unsigned keeps wraparound defined; 100 - 300 comes out as -200.
    return int32_t(uint32_t(uint64_t(*a) - uint64_t(*b)));
}

// Gives -1 when there is no source, since KTL_fgetpos then leaves pos untouched.
long long CKTLDecLLInput::Tell() {
    long long pos = -1;
    KTL_fgetpos(&pos);
    return pos;
}

bool CKTLDecLLInput::NavFrameAt(long long pos, unsigned& frame) {
    if (!IsContainer() || !HasNavTable()) return false;
    CKTLHDNavTable& nav = *m_pHDFile->GetNavTable();
    const CKTLHDAudioPresMetaHdr* pres = std::as_const(*m_pHDFile).GetAudioPresHdr(0);
    // Entry numbers serve as frame numbers below, which holds only with an interval of one frame.
    if (nav.nFrameInterval != 1 || pres == nullptr || nav.nEntries == 0) return false;
    // Entries rise with the frames: a binary search for the last entry at or before pos.
    unsigned lo = 1;
    unsigned hi = unsigned(std::min<uint64_t>(nav.nEntries, pres->nNumFrames));
    uint64_t at = 0;
    unsigned first = 0;
    // Establishes the rule the loop keeps: the entry of lo is at or before pos. A position before
    // frame 1 has no frame.
    if (hi == 0 || !nav.GetSeekPosByFrame(1, at, first) || static_cast<long long>(at) > pos) return false;
    while (lo < hi) {
        // Rounded up so that lo = mid always makes progress; with lo 1 and hi 2, rounding down
        // would give 1 forever. For entries at 0, 100 and 250 and pos 120, mid 2 sets lo to 2, mid
        // 3 sets hi to 2, and the frame is 2.
        const unsigned mid = lo + (hi - lo + 1) / 2;
        if (!nav.GetSeekPosByFrame(mid, at, first)) return false;
        if (static_cast<long long>(at) <= pos)
            lo = mid;
        else
            hi = mid - 1;
    }
    frame = lo;
    return true;
}
