// CKTLHDFile: modes, setters, positions and the header and appendix writers.
#include "streamformat/KTLHDFile.h"

#include <cstring>

#include "streamformat/SubStrmConv.h"
#include "streamformat/SfReport.h"

// Owns one object per chunk kind and turns them into the header before the stream and the appendix
// after it. Mode bits say which optional chunks take part. The caller sets modes and fields, then
// calls a Prep method, which fixes the chunk sizes and returns the buffer size needed, and then
// the matching Write method. Chunks write their fields back through this object's typed writers,
// which share one buffer cursor, or go to the write stream while m_emitToFile is set. The stream
// bytes themselves do not pass through the header or appendix writers.
CKTLHDFile::CKTLHDFile()
    : m_header(new CKTLHDMetaHdr), m_core(new CKTLHDCoreSSMetaHdr), m_ext(new CKTLHDExtSSMetaHdr), m_pres{},
      m_stream(new CKTLHDStreamChunk), m_nav(new CKTLHDNavTable), m_timecode(new CKTLHDTimeCodeHdr),
      m_buildVer(new CKTLHDBuildVerHdr), m_fileInfo(new CKTLHDFileInfoHdr), m_blackout(new CKTLHDBlackoutHdr),
      m_branch(new CKTLHDBranchTable), m_asset(new CKTLHDAssetTable) {
    // All presentation objects are made up front, whatever the header's count, so setters and
    // readers can fill any slot before the count is known.
    for (auto& p : m_pres) {
        p = new CKTLHDAudioPresMetaHdr;
        // Chunks reach the output buffer, the streams and the header's flags through this pointer,
        // so it has to be set before a chunk is used.
        p->m_owner = this;
    }
    m_header->m_owner = this;
    m_core->m_owner = this;
    m_ext->m_owner = this;
    m_stream->m_owner = this;
    m_nav->m_owner = this;
    m_timecode->m_owner = this;
    m_buildVer->m_owner = this;
    m_fileInfo->m_owner = this;
    m_blackout->m_owner = this;
    m_branch->m_owner = this;
    m_asset->m_owner = this;
}

// Deletes the chunks the constructor created. The read and write streams are not closed here, so
// closing them stays with whoever opened them.
CKTLHDFile::~CKTLHDFile() {
    delete m_header;
    delete m_core;
    delete m_ext;
    for (auto& p : m_pres)
        delete p;
    delete m_stream;
    m_nav->empty();
    delete m_nav;
    delete m_timecode;
    delete m_buildVer;
    delete m_fileInfo;
    delete m_blackout;
    m_branch->empty();
    delete m_branch;
    m_asset->empty();
    delete m_asset;
}

// ---- modes ----------------------------------------------------------------------------------

bool CKTLHDFile::IsModeBit(unsigned bit) const {
    // Accepts exactly one bit. bit & (bit - 1) removes the lowest set bit: 8 & 7 is 0 and passes,
    // 12 & 11 is 8 and fails. Zero needs its own test because it would pass the second one.
    return bit != 0 && (bit & (bit - 1)) == 0 && bit <= KTLHD_MODE_ASSET_MD;
}

bool CKTLHDFile::SetMode(unsigned bit, bool on) {
    if (!IsModeBit(bit)) return false;
    if (on)
        m_mode |= bit;
    else
        m_mode &= ~bit;
    return true;
}

bool CKTLHDFile::GetMode(unsigned bit) const {
    return IsModeBit(bit) && (m_mode & bit) != 0;
}

// Keeps the header flags and the container modes in step: the header stores the flag, and four of
// the flags also switch a mode. The link runs one way, so calling SetMode directly leaves the
// header flag as it was.
bool CKTLHDFile::SetHDHeaderMode(unsigned flag, bool on) {
    if (!m_header->SetMetaDataMode(flag, on)) return false;
    switch (flag) {
    case CKTLHDMetaHdr::kVBR:
        SetMode(KTLHD_MODE_VBR, on);
        break;
    case CKTLHDMetaHdr::kVBRNavTable:
        SetMode(KTLHD_MODE_NAVI, on);
        break;
    case CKTLHDMetaHdr::kCoreSubStream:
        SetMode(KTLHD_MODE_CORESS, on);
        break;
    case CKTLHDMetaHdr::kExtSubStream:
        SetMode(KTLHD_MODE_EXTSS, on);
        break;
    // kPBRScheduled ends up here: it lives in the header and has no mode of its own.
    default:
        break;
    }
    return true;
}

bool CKTLHDFile::GetHDHeaderMode(unsigned flag) const {
    return m_header->GetMetaDataMode(flag);
}

// Clears every mode, including those without a header flag such as TIMECODE or FILEINFO. The field
// values in the chunks stay.
void CKTLHDFile::ResetHDHeaderMode() {
    m_header->nMetaDataFlags = 0;
    m_mode = 0;
}

// ---- setters --------------------------------------------------------------------------------

unsigned CKTLHDFile::SetNumAudioPresentations(unsigned n) {
    // A count above the limit is ignored and the former one returned, so a caller sees a refusal
    // by comparing the result with its argument.
    if (n <= kMaxPresentations) m_header->nNumAudioPresentations = static_cast<uint8_t>(n);
    return m_header->nNumAudioPresentations;
}

unsigned CKTLHDFile::SetCoreSSFramePayload(unsigned bytes) {
    return m_core->nFramePayload = bytes;
}
unsigned CKTLHDFile::SetCoreSSMaxSampleRate(unsigned rate) {
    return m_core->nSampleRate = rate;
}
// The field has 16 bits and the result is the stored value, so a cut rate shows in the return:
// 70000 comes back as 4464.
unsigned CKTLHDFile::SetCoreSSBitRate(unsigned kbps) {
    return m_core->nBitRate = static_cast<uint16_t>(kbps);
}
unsigned CKTLHDFile::SetCoreSSChMask(unsigned spkrMask) {
    return m_core->nSpkrActChMask = static_cast<uint16_t>(spkrMask);
}
unsigned CKTLHDFile::SetExtSSAvgBitRate(unsigned kbps) {
    return m_ext->nAvgBitRate = kbps;
}
unsigned CKTLHDFile::SetExtSSPBR(unsigned kbps) {
    return m_ext->nPeakBitRate = kbps;
}
unsigned CKTLHDFile::SetExtSSPBRBufSize(unsigned kB) {
    return m_ext->nPBRBufSize = static_cast<uint16_t>(kB);
}
unsigned CKTLHDFile::SetExtSSFramePayload(unsigned bytes) {
    return m_ext->nFramePayload = bytes;
}

unsigned CKTLHDFile::ClockCodeForSampleRate(unsigned rate) {
    // Folds high rates down to their base family before the lookup: 192000 / 4 = 48000 gives code
    // 2, 176400 / 2 = 88200 gives code 1, and 96000 is looked up unchanged.
    if (rate >= 192000)
        rate /= 4;
    else if (rate > 96000)
        rate /= 2;
    switch (rate) {
    case 8000:
    case 16000:
    case 32000:
    case 64000:
    case 128000:
        return 0;
    case 22050:
    case 44100:
    case 88200:
    case 176400:
    case 352800:
        return 1;
    case 12000:
    case 24000:
    case 48000:
    case 96000:
    case 192000:
    case 384000:
        return 2;
    // An unlisted rate is not an error; it gets code 3, the undefined clock.
    default:
        return 3;
    }
}

// sampleRate itself is not stored; it just selects the clock code. tcStart must already be a
// sample count at that clock, as nothing is converted here.
void CKTLHDFile::SetHdrMetaData(uint64_t tcStart, unsigned sampleRate, unsigned frameRateCode,
                                unsigned presentations) {
    m_header->nTCStart = tcStart;
    m_header->nFrameRateCode = static_cast<uint8_t>(frameRateCode);
    SetNumAudioPresentations(presentations);
    m_header->nTCClockCode = static_cast<uint16_t>(ClockCodeForSampleRate(sampleRate));
}

void CKTLHDFile::InitNavTableSize(unsigned capacity, unsigned growBy) {
    // Frames are numbered from 1, so the first frame is the first one due for an entry. Calling
    // this again restarts that count.
    m_nextNavFrame = 1;
    m_nav->ReallocTableSize(capacity);
    // Zero means keep the table's present growth step.
    if (growBy != 0) m_nav->entries.nGrowBy = static_cast<int>(growBy);
}

void CKTLHDFile::InitBranchTableSize(unsigned capacity, unsigned growBy) {
    m_branch->ReallocTableSize(capacity);
    if (growBy != 0) m_branch->entries.nGrowBy = static_cast<int>(growBy);
}

// May be called for each frame; those not due are ignored. With an interval of 4, frames 1, 5 and
// 9 get entries. Frames must arrive in order, because the due number moves on only when it is
// matched: if frame 5 is left out, frame 9 does not match either.
void CKTLHDFile::AddSeekData(unsigned frame, uint64_t offset) {
    if (frame != m_nextNavFrame) return;
    m_nav->AddSeekData(offset);
    m_nextNavFrame += m_nav->nFrameInterval;
}

unsigned CKTLHDFile::AddBranchData(unsigned frame) {
    return m_branch->AddBranchData(frame);
}

// The :: in the body selects the global function. Without it, the name would resolve to this
// member, which would then call itself.
void CKTLHDFile::ConvertChMaskToSpkrActChMask(unsigned chMask, unsigned& spkrMask) {
    // The library's one channel-mask converter (a group's bit when any of its channels is set).
    ::ConvertChMaskToSpkrActChMask(chMask, spkrMask);
}

// The count is a public field that can be set without the checked setter, so loops over m_pres
// take their bound from here.
unsigned CKTLHDFile::NumPresentations() const {
    const unsigned n = m_header->nNumAudioPresentations;
    return n < kMaxPresentations ? n : kMaxPresentations;
}

// ---- positions ------------------------------------------------------------------------------

bool CKTLHDFile::GetStreamDataStartPos(int64_t* pos) const {
    // True means just that a target was given. Until the stream position has been set, the value
    // is the initial 0.
    if (!pos) return false;
    *pos = m_stream->nStreamStartPos;
    return true;
}

bool CKTLHDFile::GetStreamDataEndPos(int64_t* pos) const {
    if (!pos) return false;
    *pos = m_stream->nStreamEndPos;
    return true;
}

namespace {

// Position of a stream that may be absent; false without a stream or a target.
bool TellPos(FILE* file, int64_t* pos) {
    if (!file || !pos) return false;
    const off_t p = ftello(file);
    // ftello reports failure as -1. Testing before the store leaves the caller's value unchanged
    // on failure.
    if (p < 0) return false;
    *pos = p;
    return true;
}

bool SeekPos(FILE* file, const int64_t* pos) {
    if (!file || !pos) return false;
    return fseeko(file, static_cast<off_t>(*pos), SEEK_SET) == 0;
}

} // namespace

bool CKTLHDFile::GetReadFilePos(int64_t* pos) const {
    return TellPos(m_readFile, pos);
}
bool CKTLHDFile::SetReadFilePos(int64_t* pos) {
    return SeekPos(m_readFile, pos);
}
bool CKTLHDFile::GetWriteFilePos(int64_t* pos) const {
    return TellPos(m_writeFile, pos);
}
bool CKTLHDFile::SetWriteFilePos(int64_t* pos) {
    return SeekPos(m_writeFile, pos);
}

// ---- typed writers --------------------------------------------------------------------------

void CKTLHDFile::BeginBuffer(unsigned char* buffer, unsigned capacity) {
    // Restarts output at the front of the given buffer. The capacity is taken on trust, so the
    // caller must really provide that many bytes.
    m_bufStart = buffer;
    m_bufCursor = buffer;
    // With a null buffer all three pointers are null, and the typed writers then refuse to store
    // anything.
    m_bufEnd = buffer ? buffer + capacity : nullptr;
}

// Writes the low n bytes of v, highest first: v = 0x012345 with n = 2 gives 0x23, 0x45. Returns n,
// or 0 when nothing was stored in the buffer, so chunk writers can add up the results.
unsigned CKTLHDFile::PutBytes(uint64_t v, unsigned n, unsigned maxWidth) {
    if (n > maxWidth) return 0;
    if (m_emitToFile) return PutFileBytes(v, n, maxWidth) ? n : 0;
    // The space is checked for the whole field before the first byte, so a field that does not fit
    // leaves buffer and cursor untouched.
    if (!m_bufCursor || static_cast<uint64_t>(m_bufEnd - m_bufCursor) < n) return 0;
    for (unsigned i = 0; i < n; ++i) {
        m_bufCursor[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    }
    m_bufCursor += n;
    return n;
}

// Same byte order as the buffer path, but written one byte at a time: a failure midway leaves the
// earlier bytes in the file.
bool CKTLHDFile::PutFileBytes(uint64_t v, unsigned n, unsigned maxWidth) {
    if (!m_writeFile || n > maxWidth) return false;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
        if (fwrite(&b, 1, 1, m_writeFile) != 1) return false;
    }
    return true;
}

unsigned CKTLHDFile::WriteBuffer(const char* bytes, unsigned n) {
    // An empty text yields 0, the same value as a failure, so callers have to tell the two apart
    // by n.
    if (n == 0) return 0;
    if (!bytes) return 0;
    if (m_emitToFile) return WriteFile(bytes, n) ? n : 0;
    if (!m_bufCursor || static_cast<uint64_t>(m_bufEnd - m_bufCursor) < n) return 0;
    std::memcpy(m_bufCursor, bytes, n);
    m_bufCursor += n;
    return n;
}

// The four integer overloads take their width limit from the argument's type. Asking for 3 bytes
// of a uint16_t writes nothing and returns 0.
unsigned CKTLHDFile::WriteBuffer(uint64_t v, unsigned n) {
    return PutBytes(v, n, 8);
}
unsigned CKTLHDFile::WriteBuffer(uint32_t v, unsigned n) {
    return PutBytes(v, n, 4);
}
unsigned CKTLHDFile::WriteBuffer(uint16_t v, unsigned n) {
    return PutBytes(v, n, 2);
}
unsigned CKTLHDFile::WriteBuffer(uint8_t v, unsigned n) {
    return PutBytes(v, n, 1);
}

bool CKTLHDFile::WriteFile(const char* bytes, unsigned n) {
    if (!m_writeFile || !bytes) return false;
    // Unlike the buffer version, a write of zero bytes succeeds here, since fwrite returns the 0
    // that was asked for.
    return fwrite(bytes, 1, n, m_writeFile) == n;
}

bool CKTLHDFile::WriteFile(uint64_t v, unsigned n) {
    return PutFileBytes(v, n, 8);
}
bool CKTLHDFile::WriteFile(uint32_t v, unsigned n) {
    return PutFileBytes(v, n, 4);
}
bool CKTLHDFile::WriteFile(uint16_t v, unsigned n) {
    return PutFileBytes(v, n, 2);
}
bool CKTLHDFile::WriteFile(uint8_t v, unsigned n) {
    return PutFileBytes(v, n, 1);
}

// Sends a chunk to the file by running its WriteBuffer with the output redirected, so both targets
// get their bytes from one routine. expected is the full length; a shorter result counts as
// failure, though part of the chunk may already be in the file.
bool CKTLHDFile::EmitChunkToFile(CKTLHDFileBase* chunk, uint64_t expected) {
    if (!m_writeFile || !chunk) return false;
    int64_t pos = 0;
    // A stream that cannot report its position is still written; the chunk then keeps its former
    // m_pos.
    if (GetWriteFilePos(&pos)) chunk->m_pos = pos;
    // The flag must be on just for this call, because the typed writers would otherwise send later
    // buffer output to the file.
    m_emitToFile = true;
    const int64_t written = chunk->WriteBuffer();
    m_emitToFile = false;
    return written > 0 && static_cast<uint64_t>(written) == expected;
}

// ---- header and appendix --------------------------------------------------------------------

unsigned CKTLHDFile::PrepHeader() {
    // CalSize(true, true) also stores each chunk's size, from which the size field in its head is
    // written. That is why this must run after the last field change and before
    // WriteHeaderToBuffer.
    uint64_t total = m_header->CalSize(true, true);
    if (GetMode(KTLHD_MODE_CORESS)) total += m_core->CalSize(true, true);
    if (GetMode(KTLHD_MODE_EXTSS)) total += m_ext->CalSize(true, true);
    for (unsigned i = 0; i < NumPresentations(); ++i)
        total += m_pres[i]->CalSize(true, true);
    // The stream chunk's size covers the stream bytes, which the caller writes. Taking them off
    // leaves the 16-byte head: for 1000 stream bytes, 1016 - 1000 = 16.
    total += m_stream->CalSize(true, true) - m_stream->nStreamSize;
    m_headerSize = static_cast<uint32_t>(total);
    return m_headerSize;
}

// The buffer must hold the m_headerSize bytes that PrepHeader returned.
bool CKTLHDFile::WriteHeaderToBuffer(unsigned char* buffer, unsigned& written) {
    written = 0;
    BeginBuffer(buffer, m_headerSize);
    if (!buffer) return false;
    uint64_t total = 0;
    // Updates written before reporting failure, so the caller learns how far the output got.
    auto put = [&](CKTLHDFileBase* chunk) {
        const int64_t n = chunk->WriteBuffer();
        total += static_cast<uint64_t>(n);
        written = static_cast<unsigned>(total);
        return n != 0;
    };
    if (!put(m_header)) return false;
    if (GetMode(KTLHD_MODE_CORESS) && !put(m_core)) return false;
    if (GetMode(KTLHD_MODE_EXTSS) && !put(m_ext)) return false;
    for (unsigned i = 0; i < NumPresentations(); ++i) {
        if (!put(m_pres[i])) return false;
    }
    if (!put(m_stream)) return false;
    // Catches changes made since PrepHeader. A substream mode switched off in between, for
    // example, leaves the total short of the prepared size.
    if (total != m_headerSize) {
        g_sfReport.Say("Error: Mis-match in meta data header.\n");
        return false;
    }
    return true;
}

CKTLHDFileBase* CKTLHDFile::AppendixChunk(unsigned index, unsigned& modeBit) {
    switch (index) {
    case KTLHD_CHUNK_NAVI:
        modeBit = KTLHD_MODE_NAVI;
        return m_nav;
    case KTLHD_CHUNK_TIMECODE:
        modeBit = KTLHD_MODE_TIMECODE;
        return m_timecode;
    case KTLHD_CHUNK_BUILDVER:
        modeBit = KTLHD_MODE_BUILDVER;
        return m_buildVer;
    case KTLHD_CHUNK_FILEINFO:
        modeBit = KTLHD_MODE_FILEINFO;
        return m_fileInfo;
    case KTLHD_CHUNK_BLACKOUT:
        modeBit = KTLHD_MODE_BLACKOUT;
        return m_blackout;
    case KTLHD_CHUNK_BRANCHPT:
        modeBit = KTLHD_MODE_BRANCHPT;
        return m_branch;
    case KTLHD_CHUNK_ASSET_MD:
        modeBit = KTLHD_MODE_ASSET_MD;
        return m_asset;
    default:
        // Ids that are not appendix chunks get mode bit 0, which GetMode reads as off.
        modeBit = 0;
        return nullptr;
    }
}

// Sets the order of the appendix in the file. Sizing and writing both use this list, and an index
// added here needs a case in AppendixChunk.
static const unsigned kAppendixOrder[] = {
    KTLHD_CHUNK_NAVI,     KTLHD_CHUNK_TIMECODE, KTLHD_CHUNK_BUILDVER, KTLHD_CHUNK_FILEINFO,
    KTLHD_CHUNK_BLACKOUT, KTLHD_CHUNK_BRANCHPT, KTLHD_CHUNK_ASSET_MD,
};

unsigned CKTLHDFile::PrepAppendix() {
    uint64_t total = 0;
    for (unsigned index : kAppendixOrder) {
        unsigned bit = 0;
        CKTLHDFileBase* chunk = AppendixChunk(index, bit);
        if (GetMode(bit)) total += chunk->CalSize(true, true);
    }
    m_appendixSize = static_cast<uint32_t>(total);
    return m_appendixSize;
}

// Replaces the total left by PrepAppendix with the size of one chunk, so it pairs with the
// one-chunk writer and not with the one for the whole appendix. An unknown or disabled index gives
// 0.
unsigned CKTLHDFile::PrepAppendixByType(unsigned index) {
    unsigned bit = 0;
    CKTLHDFileBase* chunk = AppendixChunk(index, bit);
    m_appendixSize = (chunk && GetMode(bit)) ? static_cast<uint32_t>(chunk->CalSize(true, true)) : 0;
    return m_appendixSize;
}

bool CKTLHDFile::WriteAppendixToBuffer(unsigned char* buffer, unsigned& written) {
    written = 0;
    // Relies on the size from PrepAppendix. With no mode on, that size is 0, nothing is written
    // and the result is true.
    BeginBuffer(buffer, m_appendixSize);
    uint64_t total = 0;
    for (unsigned index : kAppendixOrder) {
        unsigned bit = 0;
        CKTLHDFileBase* chunk = AppendixChunk(index, bit);
        if (!GetMode(bit)) continue;
        const int64_t n = chunk->WriteBuffer();
        total += static_cast<uint64_t>(n);
        written = static_cast<unsigned>(total);
        if (n == 0) return false;
    }
    if (total != m_appendixSize) {
        g_sfReport.Say("Error: Mis-match in meta data appendix.\n");
        return false;
    }
    return true;
}

bool CKTLHDFile::WriteAppendixToBuffer(unsigned index, unsigned char* buffer, unsigned& written) {
    written = 0;
    BeginBuffer(buffer, m_appendixSize);
    unsigned bit = 0;
    CKTLHDFileBase* chunk = AppendixChunk(index, bit);
    // A chunk that is off is not a failure: the call succeeds with written at 0.
    if (!chunk || !GetMode(bit)) return true;
    const int64_t n = chunk->WriteBuffer();
    written = static_cast<unsigned>(n);
    // The size is worked out anew after writing, so the bytes are compared with the fields as they
    // are now. The buffer limit and the size field still come from the earlier PrepAppendixByType
    // call, which is therefore required.
    if (static_cast<uint64_t>(n) != PrepAppendixByType(index)) {
        g_sfReport.Say("Error: Mis-match in meta data appendix.\n");
        return false;
    }
    return true;
}

// ---- core substream only --------------------------------------------------------------------

bool CKTLHDFile::LimitToCoreSubStream() {
    // Without a core substream the container is left as it is. On success, flags and sizes have
    // changed, so PrepHeader and PrepAppendix must run afterwards.
    if (!GetMode(KTLHD_MODE_CORESS)) return false;
    SetHDHeaderMode(CKTLHDMetaHdr::kVBR, false);
    SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, false);
    SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, false);
    SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, false);
    SetMode(KTLHD_MODE_NAVI, false);
    SetMode(KTLHD_MODE_EXTSS, false);
    // The first presentation supplies the frame count for the new stream length: 1000 frames of
    // 2012 bytes make 2012000. With no presentation, the stream size keeps its old value.
    if (m_header->nNumAudioPresentations > 0) {
        CKTLHDAudioPresMetaHdr* pres = m_pres[0];
        pres->nSpkrActChMask = m_core->nSpkrActChMask;
        pres->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR, false);
        // 64-bit product: streams can exceed 4 GiB.
        m_stream->nStreamSize = static_cast<uint64_t>(pres->nNumFrames) * m_core->nFramePayload;
    }
    // The spare frame must not be longer than the core frames that remain. Truncate leaves a block
    // alone that is already short enough.
    if (GetMode(KTLHD_MODE_BLACKOUT)) m_blackout->Truncate(m_core->nFramePayload);
    // With a payload of 0 the block has been cut to nothing, so the mode goes off and the appendix
    // carries no empty chunk.
    if (m_core->nFramePayload == 0) SetMode(KTLHD_MODE_BLACKOUT, false);
    return true;
}
