// Sizing and writing of the fixed .ktlhd chunks.
#include "streamformat/KTLHDChunks.h"

#include <cstring>

#include "streamformat/internal/KTLHDEmit.h"
#include "streamformat/KTLHDFile.h"
#include "timecode/TCmath.h"

// Indexed by the KTLHD_CHUNK_ constants, so the order here must follow theirs. Each keyword is
// exactly 8 characters, which is what the chunk heads write, without a terminator.
const char* const KTLHDRKeyword[15] = {
    "KTLHDHDR", "CORESSMD", "EXTSS_MD", "AUPR-HDR", "auprinfo", "NAVI-TBL", "BITSHVTB", "STRMDATA",
    "TIMECODE", "ALDERSUM", "BUILDVER", "FILEINFO", "BLACKOUT", "BRANCHPT", "ASSET_MD",
};

// Bytes needed for v: 255 gives 1, 256 gives 2. When no smaller width fits, the result is
// maxWidth, even if v is too large for that too. The w < 8 bound keeps the shift below 64, where
// it would be undefined.
unsigned KTLHDSmallestWidth(uint64_t v, unsigned maxWidth) {
    for (unsigned w = 1; w < maxWidth && w < 8; ++w) {
        if (v < (uint64_t{1} << (8 * w))) return w;
    }
    return maxWidth;
}

namespace {

// Flag fields whose valid flags are the single bits of `valid`; any other value changes nothing
// and reads false.
bool IsFlagOf(unsigned flag, unsigned valid) {
    // flag & (flag - 1) clears the lowest set bit, so it is zero only for a single bit: 4 & 3 = 0
    // passes, 6 & 5 = 4 does not.
    return flag != 0 && (flag & (flag - 1)) == 0 && (flag & valid) != 0;
}

// The result says whether the flag was accepted, not whether its state changed.
bool SetFlag(uint16_t& flags, unsigned valid, unsigned flag, bool on) {
    if (!IsFlagOf(flag, valid)) return false;
    if (on)
        flags = static_cast<uint16_t>(flags | flag);
    else
        flags = static_cast<uint16_t>(flags & ~flag);
    return true;
}

bool GetFlag(uint16_t flags, unsigned valid, unsigned flag) {
    return IsFlagOf(flag, valid) && (flags & flag) != 0;
}

// The header's metadata flags and a presentation's metadata mask bits.
constexpr unsigned kMetaDataFlags = CKTLHDMetaHdr::kVBR | CKTLHDMetaHdr::kPBRScheduled |
                                    CKTLHDMetaHdr::kVBRNavTable | CKTLHDMetaHdr::kCoreSubStream |
                                    CKTLHDMetaHdr::kExtSubStream;
constexpr unsigned kMetaDataMaskBits = CKTLHDAudioPresMetaHdr::kBcCoreDesignated |
                                       CKTLHDAudioPresMetaHdr::kBcCoreFields |
                                       CKTLHDAudioPresMetaHdr::kLosslessVBR | CKTLHDAudioPresMetaHdr::kLBR;

} // namespace

// ---- base -----------------------------------------------------------------------------------

bool CKTLHDFileBase::GetByteOffset(unsigned, unsigned&) const {
    return false;
}

// The tables passed in hold offsets within the payload, in the order WriteBuffer writes the
// fields; the chunk head is added here. A field id outside the table returns false and leaves
// offset untouched.
bool CKTLHDFileBase::OffsetOf(const unsigned* offsets, unsigned count, unsigned fieldId, unsigned& offset) {
    if (fieldId >= count) return false;
    offset = static_cast<unsigned>(KTLHD_CHUNK_HEAD_BYTES) + offsets[fieldId];
    return true;
}

// Uses the stored m_chunkSize, so CalSize with store set has to run first, and again after a
// change that alters the size.
bool CKTLHDFileBase::WriteFile() {
    return m_owner && m_owner->EmitChunkToFile(this, m_chunkSize);
}

// The length written after the keyword leaves out the head itself but includes the fill, because
// m_chunkSize was stored as head + payload + fill.
int64_t CKTLHDFileBase::WriteHead(unsigned index) {
    KTLHDEmit e(m_owner);
    e.Bytes(KTLHDRKeyword[index], 8);
    e.Num(static_cast<uint64_t>(m_chunkSize - KTLHD_CHUNK_HEAD_BYTES), 8);
    return e.Result();
}

// Shared end of the CalSize methods. Without setFill the earlier m_fill is kept and still counted;
// without store only m_calSize changes, so a size can be tried out while m_chunkSize, which the
// writers use, stays as it is.
uint64_t CKTLHDFileBase::FinishCalSize(uint64_t payload, bool setFill, bool store, bool withFill) {
    if (setFill) m_fill = withFill ? KTLHDFillFor(payload) : 0;
    m_calSize = KTLHD_CHUNK_HEAD_BYTES + payload + m_fill;
    if (store) m_chunkSize = m_calSize;
    return m_calSize;
}

// ---- KTLHDHDR -------------------------------------------------------------------------------

uint64_t CKTLHDMetaHdr::CalSize(bool setFill, bool store) {
    // 13 = 4 + 5 + 1 + 2 + 1, the field widths in WriteBuffer. A change to a field has to be made
    // in this sum, in the offsets table and in WriteBuffer together, as for the other fixed chunks
    // below.
    return FinishCalSize(13, setFill, store);
}

bool CKTLHDMetaHdr::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0, 4, 9, 10, 12};
    return OffsetOf(offsets, 5, fieldId, offset);
}

int64_t CKTLHDMetaHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_HEADER), 16);
    // Packs two fields into 40 bits: the clock code in the top 2 and the start in the low 38. Code
    // 1 with start 5 gives 0x4000000005. The masks keep an oversized start from spilling into the
    // clock code.
    const uint64_t tc =
        (static_cast<uint64_t>(nTCClockCode & 0x3) << 38) | (nTCStart & ((uint64_t{1} << 38) - 1));
    e.Num(nVersion, 4);
    e.Num(tc, 5);
    e.Num(nFrameRateCode, 1);
    e.Num(nMetaDataFlags, 2);
    e.Num(nNumAudioPresentations, 1);
    e.Fill(m_fill);
    return e.Result();
}

bool CKTLHDMetaHdr::SetMetaDataMode(unsigned flag, bool on) {
    return SetFlag(nMetaDataFlags, kMetaDataFlags, flag, on);
}

bool CKTLHDMetaHdr::GetMetaDataMode(unsigned flag) const {
    return GetFlag(nMetaDataFlags, kMetaDataFlags, flag);
}

// ---- CORESSMD -------------------------------------------------------------------------------

CKTLHDCoreSSMetaHdr& CKTLHDCoreSSMetaHdr::operator=(const CKTLHDCoreSSMetaHdr& other) {
    CopyData(other);
    return *this;
}

// Copies only the four stream fields. The owner, the fill and the stored size of the target stay
// its own, so assigning between chunks of different files does not move a chunk to the other file.
void CKTLHDCoreSSMetaHdr::CopyData(const CKTLHDCoreSSMetaHdr& other) {
    nSampleRate = other.nSampleRate;
    nBitRate = other.nBitRate;
    nSpkrActChMask = other.nSpkrActChMask;
    nFramePayload = other.nFramePayload;
}

uint64_t CKTLHDCoreSSMetaHdr::CalSize(bool setFill, bool store) {
    // 11 = 3 + 2 + 2 + 4 bytes, as written by WriteBuffer.
    return FinishCalSize(11, setFill, store);
}

bool CKTLHDCoreSSMetaHdr::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0, 3, 5, 7};
    return OffsetOf(offsets, 4, fieldId, offset);
}

int64_t CKTLHDCoreSSMetaHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_CORESS), 16);
    e.Num(nSampleRate, 3);
    e.Num(nBitRate, 2);
    e.Num(nSpkrActChMask, 2);
    e.Num(nFramePayload, 4);
    e.Fill(m_fill);
    return e.Result();
}

// ---- EXTSS_MD -------------------------------------------------------------------------------

bool CKTLHDExtSSMetaHdr::IsVBR() const {
    // The layout of this chunk depends on a flag held in the file's header chunk, not here. The
    // flag must therefore not change between CalSize and WriteBuffer, or the length in the head
    // would no longer match the fields. Without an owner the layout is the non-VBR one.
    const CKTLHDMetaHdr* hdr = m_owner ? static_cast<const CKTLHDFile*>(m_owner)->GetMetaHdr() : nullptr;
    return hdr && hdr->GetMetaDataMode(CKTLHDMetaHdr::kVBR);
}

uint64_t CKTLHDExtSSMetaHdr::CalSize(bool setFill, bool store) {
    // VBR writes 3 + 3 + 2 bytes, otherwise 3 + 4.
    return FinishCalSize(IsVBR() ? 8 : 7, setFill, store);
}

bool CKTLHDExtSSMetaHdr::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    // Field ids follow the layout in use: id 1 is the peak bit rate with VBR and the frame payload
    // without it, both at payload offset 3. Id 2 exists only with VBR.
    static const unsigned vbr[] = {0, 3, 6};
    static const unsigned cbr[] = {0, 3};
    return IsVBR() ? OffsetOf(vbr, 3, fieldId, offset) : OffsetOf(cbr, 2, fieldId, offset);
}

int64_t CKTLHDExtSSMetaHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_EXTSS), 16);
    e.Num(nAvgBitRate, 3);
    if (IsVBR()) {
        e.Num(nPeakBitRate, 3);
        e.Num(nPBRBufSize, 2);
    } else {
        e.Num(nFramePayload, 4);
    }
    e.Fill(m_fill);
    return e.Result();
}

// ---- AUPR-HDR -------------------------------------------------------------------------------

CKTLHDAudioPresMetaHdr& CKTLHDAudioPresMetaHdr::operator=(const CKTLHDAudioPresMetaHdr& other) {
    // The index is copied with the rest, so a copy meant for another presentation needs its own
    // nIndex set afterwards.
    nIndex = other.nIndex;
    nMetaDataMask = other.nMetaDataMask;
    nMaxSampleRate = other.nMaxSampleRate;
    nNumFrames = other.nNumFrames;
    nSamplesPerFrame = other.nSamplesPerFrame;
    nNumSourceSamples = other.nNumSourceSamples;
    nSpkrActChMask = other.nSpkrActChMask;
    nCodecDelay = other.nCodecDelay;
    nBcCoreSampleRate = other.nBcCoreSampleRate;
    nBcCoreBitRate = other.nBcCoreBitRate;
    nBcCoreSpkrActChMask = other.nBcCoreSpkrActChMask;
    nLSBTrimPercent = other.nLSBTrimPercent;
    return *this;
}

// Both bits are needed; either one alone leaves the core fields out. CalSize, GetByteOffset and
// WriteBuffer all ask this method, which keeps size, offsets and output in step.
bool CKTLHDAudioPresMetaHdr::HasBcCoreFields() const {
    return (nMetaDataMask & kBcCoreDesignated) && (nMetaDataMask & kBcCoreFields);
}

bool CKTLHDAudioPresMetaHdr::HasLSBTrim() const {
    return (nMetaDataMask & kLosslessVBR) != 0;
}

bool CKTLHDAudioPresMetaHdr::SetMetaDataMask(unsigned bit, bool on) {
    return SetFlag(nMetaDataMask, kMetaDataMaskBits, bit, on);
}

bool CKTLHDAudioPresMetaHdr::GetMetaDataMask(unsigned bit) const {
    return GetFlag(nMetaDataMask, kMetaDataMaskBits, bit);
}

uint64_t CKTLHDAudioPresMetaHdr::CalSize(bool setFill, bool store) {
    // The fields that are always present take 1 + 2 + 3 + 4 + 2 + 5 + 2 + 2 = 21 bytes. The core
    // fields add 3 + 2 + 2 and the trim percentage 1, so the payload is 21, 22, 28 or 29 bytes.
    uint64_t payload = 21;
    if (HasBcCoreFields()) payload += 7;
    if (HasLSBTrim()) payload += 1;
    return FinishCalSize(payload, setFill, store);
}

bool CKTLHDAudioPresMetaHdr::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    // The first eight entries are fixed and the optional ones are appended, so ids are not stable
    // across masks: the trim percentage is id 8 at offset 21 without the core fields, and id 11 at
    // offset 28 with them. Twelve slots hold the largest case, 8 + 3 + 1.
    unsigned offsets[12] = {0, 1, 3, 6, 10, 12, 17, 19};
    unsigned n = 8;
    unsigned next = 21;
    if (HasBcCoreFields()) {
        offsets[n++] = 21;
        offsets[n++] = 24;
        offsets[n++] = 26;
        next = 28;
    }
    if (HasLSBTrim()) offsets[n++] = next;
    return OffsetOf(offsets, n, fieldId, offset);
}

int64_t CKTLHDAudioPresMetaHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_AUPR), 16);
    e.Num(nIndex, 1);
    e.Num(nMetaDataMask, 2);
    e.Num(nMaxSampleRate, 3);
    e.Num(nNumFrames, 4);
    e.Num(nSamplesPerFrame, 2);
    e.Num(nNumSourceSamples, 5);
    e.Num(nSpkrActChMask, 2);
    e.Num(nCodecDelay, 2);
    if (HasBcCoreFields()) {
        e.Num(nBcCoreSampleRate, 3);
        e.Num(nBcCoreBitRate, 2);
        e.Num(nBcCoreSpkrActChMask, 2);
    }
    if (HasLSBTrim()) e.Num(nLSBTrimPercent, 1);
    e.Fill(m_fill);
    return e.Result();
}

// ---- STRMDATA -------------------------------------------------------------------------------

uint64_t CKTLHDStreamChunk::CalSize(bool setFill, bool store) {
    return FinishCalSize(nStreamSize, setFill, store);
}

bool CKTLHDStreamChunk::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0};
    return OffsetOf(offsets, 1, fieldId, offset);
}

int64_t CKTLHDStreamChunk::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    // Writes the head by hand rather than through WriteHead, because the length here is the bare
    // stream size, while WriteHead would count the fill as well. The stream bytes and the fill are
    // not written by this method.
    e.Bytes(KTLHDRKeyword[KTLHD_CHUNK_STRMDATA], 8);
    e.Num(nStreamSize, 8);
    return e.Result();
}

bool CKTLHDStreamChunk::WriteFile() {
    // Only the head is announced to the owner, matching what WriteBuffer emits; m_chunkSize would
    // also cover the stream and its fill.
    return m_owner && m_owner->EmitChunkToFile(this, KTLHD_CHUNK_HEAD_BYTES);
}

// ---- TIMECODE -------------------------------------------------------------------------------

void CKTLHDTimeCodeHdr::SetTimeCode(unsigned clock, std::string rate, std::string start,
                                    std::string reference) {
    // The timecodes are kept as text and not checked here. A rate name that is not recognized
    // shows up only when Convert runs.
    nClock = clock;
    sRate = std::move(rate);
    sStart = std::move(start);
    sReference = std::move(reference);
}

uint64_t CKTLHDTimeCodeHdr::CalSize(bool setFill, bool store) {
    // 29 = 4 + 1 + 8 + 4 + 8 + 4: clock, rate code, then start and reference, each as samples plus
    // remainder.
    return FinishCalSize(29, setFill, store);
}

bool CKTLHDTimeCodeHdr::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0, 4, 5, 13, 17, 25};
    return OffsetOf(offsets, 6, fieldId, offset);
}

bool CKTLHDTimeCodeHdr::Convert(uint8_t& code, uint64_t& start, uint64_t& startRem, uint64_t& ref,
                                uint64_t& refRem) const {
    TCmath tc;
    // Clock and rate have to be set before the two conversions, since TimecodeToSamples is given
    // nothing but the text. Failure is reported by exception; the return value is always true.
    tc.SetTimecodeClock(nClock);
    tc.SetTimecodeRate(sRate); // throws "Timecode rate not recognized" for an unknown name
    code = static_cast<uint8_t>(tc.GetTimecodeRateCode());
    const Position s = tc.TimecodeToSamples(sStart);
    start = s.samples;
    startRem = s.remainder;
    const Position r = tc.TimecodeToSamples(sReference);
    ref = r.samples;
    refRem = r.remainder;
    return true;
}

int64_t CKTLHDTimeCodeHdr::WriteBuffer() {
    if (!m_owner) return 0;
    uint8_t code = 0;
    uint64_t start = 0, startRem = 0, ref = 0, refRem = 0;
    // Runs before the emitter is created, so an exception from the conversion leaves no
    // half-written chunk.
    Convert(code, start, startRem, ref, refRem);
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_TIMECODE), 16);
    e.Num(nClock, 4);
    e.Num(code, 1);
    e.Num(start, 8);
    e.Num(static_cast<uint32_t>(startRem), 4);
    e.Num(ref, 8);
    e.Num(static_cast<uint32_t>(refRem), 4);
    e.Fill(m_fill);
    return e.Result();
}

// The end is the start position plus the length of presentation 0: a start at sample 480000 and
// 96000 source samples give the timecode of sample 576000. The start's remainder is passed along
// so that the fraction of a sample is not lost. The result is empty when there is no owner or no
// presentation.
std::string CKTLHDTimeCodeHdr::GetEndTimeCode(bool oneFrameMore) {
    if (!m_owner) return std::string();
    const CKTLHDFile* file = m_owner;
    if (file->NumPresentations() == 0) return std::string();
    const CKTLHDAudioPresMetaHdr* pres = file->GetAudioPresHdr(0);
    TCmath tc;
    if (nClock != 0) {
        tc.SetTimecodeClock(nClock);
        tc.SetTimecodeRate(sRate);
        const Position p = tc.TimecodeToSamples(sStart);
        return tc.SamplesToTimecode(p.samples + pres->nNumSourceSamples, oneFrameMore, p.remainder);
    }
    // Without a clock the duration is given as a timecode from zero at the presentation's
    // rate; a zero rate leaves nothing to convert with.
    if (pres->nMaxSampleRate == 0) return std::string();
    tc.SetTimecodeRate(static_cast<int>(file->GetMetaHdr()->nFrameRateCode), pres->nMaxSampleRate);
    return tc.SamplesToTimecode(pres->nNumSourceSamples, oneFrameMore, 0);
}

// ---- BUILDVER -------------------------------------------------------------------------------

CKTLHDBuildVerHdr::CKTLHDBuildVerHdr()
    : sBuildText("BUILD DATE = Oct 14 2010\nBUILD TIME = 00:34:09\nVERSION = 325\nREVISION = 49\n") {}

uint64_t CKTLHDBuildVerHdr::CalSize(bool setFill, bool store) {
    // The extra byte is the terminating zero, which WriteBuffer also emits. The FILEINFO chunk
    // below stores its text without one, so the two sizes are not computed alike.
    return FinishCalSize(sBuildText.size() + 1, setFill, store);
}

int64_t CKTLHDBuildVerHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_BUILDVER), 16);
    e.Bytes(sBuildText.c_str(), sBuildText.size() + 1);
    e.Fill(m_fill);
    return e.Result();
}

// ---- FILEINFO -------------------------------------------------------------------------------

uint64_t CKTLHDFileInfoHdr::CalSize(bool setFill, bool store) {
    return FinishCalSize(sFileInfo.size(), setFill, store);
}

int64_t CKTLHDFileInfoHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_FILEINFO), 16);
    e.Bytes(sFileInfo.data(), sFileInfo.size());
    e.Fill(m_fill);
    return e.Result();
}

// ---- BLACKOUT -------------------------------------------------------------------------------

CKTLHDBlackoutHdr::~CKTLHDBlackoutHdr() {
    Free();
}

void CKTLHDBlackoutHdr::Free() {
    delete[] pData;
    pData = nullptr;
    nLength = 0;
}

void CKTLHDBlackoutHdr::SetBlackout(const char* bytes, unsigned n) {
    // The old data goes first, so bytes must not point into the current pData. A null pointer or n
    // = 0 simply leaves the chunk empty, and so does a failed allocation, because Free has already
    // reset both fields.
    Free();
    if (n == 0 || bytes == nullptr) return;
    pData = new unsigned char[n];
    std::memcpy(pData, bytes, n);
    nLength = n;
}

void CKTLHDBlackoutHdr::Truncate(unsigned n) {
    // Only shortens the length in use; the allocation stays as it is, and a larger n has no
    // effect. The payload size follows nLength, so CalSize must run again before the chunk is
    // written.
    if (n < nLength) nLength = n;
}

uint64_t CKTLHDBlackoutHdr::CalSize(bool setFill, bool store) {
    return FinishCalSize(nLength, setFill, store);
}

int64_t CKTLHDBlackoutHdr::WriteBuffer() {
    if (!m_owner) return 0;
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_BLACKOUT), 16);
    e.Bytes(reinterpret_cast<const char*>(pData), nLength);
    e.Fill(m_fill);
    return e.Result();
}

// ---- ALDERSUM -------------------------------------------------------------------------------

uint64_t CKTLHDAlderSumHdr::CalSize(bool, bool) {
    // Nothing is computed and both flags are ignored: the answer is the size the chunk already
    // holds, and m_calSize and m_fill are left alone.
    return m_chunkSize;
}
