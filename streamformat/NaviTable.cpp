// Navigation, branch-point and asset tables of the .ktlhd container.
#include "streamformat/NaviTable.h"

#include <climits>

#include "streamformat/internal/KTLHDEmit.h"
#include "streamformat/KTLHDFile.h"

namespace {

// Largest entry count a table accepts from a file (the arrays count in int).
constexpr uint64_t kMaxTableEntries = static_cast<uint64_t>(INT_MAX) / 2;

// Entries actually held in memory.
unsigned HeldCount(uint32_t n, int held) {
    // nEntries can exceed what memory holds, as while the entries are still in the file; the
    // smaller of the two is what may be indexed. With 100 entries in the file and none loaded this
    // gives 0.
    return held < 0 ? 0 : (n < static_cast<unsigned>(held) ? n : static_cast<unsigned>(held));
}

// The navigation table (64-bit entries) grows its storage with room to spare; the branch table
// (32-bit entries) by exactly what it asks for.
bool Reserve(CKTLint64A& a, int n) {
    return a.realloc(n, true);
}
bool Reserve(CKTLintA& a, int n) {
    return a.realloc(n);
}

// The helpers below serve both entry tables (CKTLHDNavTable, CKTLHDBranchTable), which share
// their entry fields: entries, nEntries, nEntriesPos, nBytesPerEntry and bDeferred.

// Back to no entries, width 1, nothing deferred.
template <typename Table> void ResetEntries(Table& t) {
    decltype(t.entries) fresh(0, 16);
    t.entries = fresh;
    t.entries.nGrowBy = 16;
    t.nEntries = 0;
    t.nEntriesPos = 0;
    t.nBytesPerEntry = 1;
    t.bDeferred = false;
}

// Appends one entry; a table still in the file is loaded first, and whatever could be loaded
// is kept.
template <typename Table, typename Value> void AppendEntry(Table& t, Value v) {
    // A load that fails part way leaves the entries read so far in the array. Clearing bDeferred
    // makes them the table, and the next lines cut nEntries to them, so the new entry follows the
    // last one held.
    if (t.bDeferred && !t.ReadTable()) t.bDeferred = false;
    t.nEntries = HeldCount(t.nEntries, t.entries.nCount);
    t.entries.nCount = static_cast<int>(t.nEntries);
    // Grows before += has to. With growth step 16, the first append to an empty navigation table
    // gets 0 + 1 + 16 = 17 entries; a branch table gets exactly 1.
    if (static_cast<int64_t>(t.nEntries) + 1 >= t.entries.nAlloc) Reserve(t.entries, t.entries.nAlloc + 1);
    t.entries += v;
    t.nEntries = static_cast<uint32_t>(t.entries.nCount);
}

// Entry width from the last entry held (1 .. maxWidth bytes), stored in nBytesPerEntry.
template <typename Table> unsigned LastEntryWidth(Table& t, unsigned maxWidth) {
    // Only the last entry decides, so the width covers the others only while entries are kept in
    // ascending order. An empty table gets width 1, because ReadFile refuses 0.
    const unsigned n = HeldCount(t.nEntries, t.entries.nCount);
    t.nBytesPerEntry = n == 0 ? 1 : KTLHDSmallestWidth(t.entries.pData[n - 1], maxWidth);
    return t.nBytesPerEntry;
}

// Loads a table still in the file, then gives the entry width and the entries held, as the
// sizing and the writing use them.
template <typename Table> void PrepareEntries(Table& t, unsigned& width, unsigned& count) {
    // The load comes first: it needs nBytesPerEntry as read from the file, and CalBytesPerEntry
    // overwrites that with a newly derived width. If the load fails, count covers just the entries
    // that reached memory.
    if (t.bDeferred) t.ReadTable();
    width = t.CalBytesPerEntry();
    count = HeldCount(t.nEntries, t.entries.nCount);
}

// Reads every entry (at most maxWidth bytes in the file, held as a Value) from the owner's read
// stream, adding `base` to each.
template <typename Table, typename Value> bool LoadEntries(Table& t, unsigned maxWidth, Value base) {
    CKTLHDFile* owner = t.m_owner;
    // The entry limit keeps the int conversion below, with its extra 1, from overflowing.
    if (!owner || t.nBytesPerEntry < 1 || t.nBytesPerEntry > maxWidth || t.nEntries > kMaxTableEntries)
        return false;
    int64_t at = t.nEntriesPos;
    if (!owner->SetReadFilePos(&at)) return false;
    t.entries.nCount = 0;
    if (!Reserve(t.entries, static_cast<int>(t.nEntries) + 1)) return false;
    for (uint32_t k = 0; k < t.nEntries; ++k) {
        Value v = 0;
        // A failed read returns with bDeferred still set and the entries read so far kept, which
        // AppendEntry builds on.
        if (!owner->ReadFile(v, t.nBytesPerEntry)) return false;
        // The navigation table passes nStreamStart as base, so a stored 0x200 with a start of
        // 0x1000 is held as 0x1200; the branch table passes 0.
        t.entries += static_cast<Value>(v + base);
    }
    t.bDeferred = false;
    return true;
}

} // namespace

// =============================================================================================
// Navigation table
// =============================================================================================

CKTLHDNavTable::CKTLHDNavTable() : entries(0, 16) {}

// The base part is built afresh instead of copied from other. A field added to the class has to be
// considered here and in operator= as well.
CKTLHDNavTable::CKTLHDNavTable(const CKTLHDNavTable& other)
    : CKTLHDFileBase(), entries(other.entries), nEntries(other.nEntries), nStreamStart(other.nStreamStart),
      nBytesPerEntry(other.nBytesPerEntry), dFrameDuration(other.dFrameDuration),
      nFrameInterval(other.nFrameInterval), bDeferred(other.bDeferred) {}

CKTLHDNavTable& CKTLHDNavTable::operator=(const CKTLHDNavTable& other) {
    if (this == &other) return *this;
    entries = other.entries;
    nEntries = other.nEntries;
    nStreamStart = other.nStreamStart;
    nBytesPerEntry = other.nBytesPerEntry;
    dFrameDuration = other.dFrameDuration;
    nFrameInterval = other.nFrameInterval;
    bDeferred = other.bDeferred;
    return *this;
}

void CKTLHDNavTable::empty() {
    ResetEntries(*this);
    nStreamStart = 0;
    dFrameDuration = 0.0;
    nFrameInterval = 0;
}

bool CKTLHDNavTable::ReallocTableSize(unsigned n) {
    if (n > static_cast<unsigned>(INT_MAX) - static_cast<unsigned>(entries.nGrowBy)) return false;
    return entries.realloc(static_cast<int>(n), true);
}

bool CKTLHDNavTable::Init(int n) {
    // Reserves only for a table without storage; a table that has some keeps it, whatever n is,
    // and reports success.
    if (entries.nAlloc <= 0) return entries.realloc(n, true);
    return true;
}

void CKTLHDNavTable::AddSeekData(uint64_t offset) {
    AppendEntry(*this, offset);
}

unsigned CKTLHDNavTable::CalBytesPerEntry() {
    return LastEntryWidth(*this, 8);
}

uint64_t CKTLHDNavTable::CalSize(bool setFill, bool store) {
    unsigned w = 0, n = 0;
    PrepareEntries(*this, w, n);
    // The 7 bytes are the count (4), the interval (2) and the width (1); 100 entries of 3 bytes
    // make 307. WriteBuffer has to emit the same layout.
    return FinishCalSize(7 + uint64_t{n} * w, setFill, store);
}

bool CKTLHDNavTable::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0, 4, 6, 7};
    return OffsetOf(offsets, 4, fieldId, offset);
}

int64_t CKTLHDNavTable::WriteBuffer() {
    if (!m_owner) return 0;
    unsigned w = 0, n = 0;
    PrepareEntries(*this, w, n);
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_NAVI), 16);
    e.Num(static_cast<uint32_t>(n), 4);
    e.Num(static_cast<uint16_t>(nFrameInterval), 2);
    e.Num(static_cast<uint8_t>(w), 1);
    // Positions are held absolute but stored relative to nStreamStart, which LoadEntries and
    // ReadFileEntry add back. No entry may lie before nStreamStart, or the unsigned difference
    // wraps.
    for (unsigned k = 0; k < n && e.Ok(); ++k)
        e.Num(static_cast<uint64_t>(entries.pData[k] - nStreamStart), w);
    e.Fill(m_fill);
    return e.Result();
}

bool CKTLHDNavTable::GetSeekPosByFrame(unsigned frame, uint64_t& pos, unsigned& firstFrame) {
    if (nFrameInterval == 0) return false;
    // Frames count from 1, and 0 is taken as 1. With an interval of 10, frame 25 gives k = 2 and
    // firstFrame 21, the frame where that interval starts.
    if (frame == 0) frame = 1;
    const unsigned k = (frame - 1) / nFrameInterval;
    firstFrame = k * nFrameInterval + 1;
    // Past the last entry the answer is the end of the stream data, with firstFrame set to the
    // frame count of presentation 0, or 0 without its header. This counts as success.
    if (k >= nEntries) {
        int64_t end = 0;
        if (m_owner) m_owner->GetStreamDataEndPos(&end);
        pos = static_cast<uint64_t>(end);
        const CKTLHDAudioPresMetaHdr* pres = m_owner ? m_owner->GetAudioPresHdr(0) : nullptr;
        firstFrame = pres ? pres->nNumFrames : 0;
        return true;
    }
    if (!bDeferred) {
        if (static_cast<int>(k) >= entries.nCount) return false;
        pos = entries.pData[k];
        return true;
    }
    // A deferred table is not loaded for one lookup; the single entry is fetched from the file,
    // and only under the kVBRNavTable header mode. Otherwise the call fails, though firstFrame has
    // been set already.
    if (m_owner && m_owner->GetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable)) {
        ReadFileEntry(k, pos);
        return true;
    }
    return false;
}

bool CKTLHDNavTable::UpdateSeekPosByFrame(unsigned frame, uint64_t pos) {
    if (frame == 0 || nFrameInterval == 0 || bDeferred) return false;
    // Only a frame that opens an interval has an entry of its own: 1, 11 and 21 with an interval
    // of 10. Others are refused rather than rounded down.
    if ((frame - 1) % nFrameInterval != 0) return false;
    const unsigned k = (frame - 1) / nFrameInterval;
    if (k >= nEntries || static_cast<int>(k) >= entries.nCount) return false;
    entries.pData[k] = pos;
    return true;
}

bool CKTLHDNavTable::UpdateSeekPosByFrame(unsigned frame, int64_t& pos) {
    return UpdateSeekPosByFrame(frame, static_cast<uint64_t>(pos));
}

void CKTLHDNavTable::OffsetSeekPos(int32_t delta) {
    const unsigned n = HeldCount(nEntries, entries.nCount);
    // The sign extension to 64 bits lets the unsigned addition wrap as a subtraction: a delta of
    // -16 turns 1000 into 984. Entries not loaded from the file are not shifted, and nStreamStart
    // stays.
    for (unsigned k = 0; k < n; ++k)
        entries.pData[k] += static_cast<uint64_t>(static_cast<int64_t>(delta));
}

bool CKTLHDNavTable::ReadFileEntry(unsigned k, uint64_t& pos) {
    if (!m_owner || k >= nEntries || nBytesPerEntry < 1 || nBytesPerEntry > 8) return false;
    // The read position is saved and put back even when the read fails, so a lookup can be made
    // between other reads of the file.
    int64_t saved = 0;
    if (!m_owner->GetReadFilePos(&saved)) return false;
    int64_t at = nEntriesPos + static_cast<int64_t>(static_cast<uint64_t>(k) * nBytesPerEntry);
    uint64_t v = 0;
    const bool ok = m_owner->SetReadFilePos(&at) && m_owner->ReadFile(v, nBytesPerEntry);
    m_owner->SetReadFilePos(&saved);
    if (!ok) return false;
    pos = v + nStreamStart;
    return true;
}

bool CKTLHDNavTable::ReadTable() {
    return LoadEntries(*this, 8, nStreamStart);
}

bool CKTLHDNavTable::ReadFile(bool deferEntries) {
    empty();
    if (!m_owner) return false;
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_NAVI, size)) return false;
    uint32_t n = 0;
    uint16_t interval = 0;
    uint8_t width = 0;
    if (!m_owner->ReadFile(n, 4) || !m_owner->ReadFile(interval, 2) || !m_owner->ReadFile(width, 1))
        return false;
    // The entries must lie inside the chunk, and so inside the file.
    if (width < 1 || width > 8 || size < 7 || static_cast<uint64_t>(n) * width > size - 7) return false;
    if (n > kMaxTableEntries) return false;
    nEntries = n;
    nFrameInterval = interval;
    nBytesPerEntry = width;
    // Must be taken right after the width byte, where the entries begin; both loading paths seek
    // from it.
    nEntriesPos = m_owner->TellRead();
    int64_t start = 0;
    m_owner->GetStreamDataStartPos(&start);
    nStreamStart = static_cast<uint64_t>(start);
    // Set even when the entries are read at once: LoadEntries clears it after the last entry.
    bDeferred = true;
    if (!deferEntries && !ReadTable()) return false;
    return SeekToChunkEnd();
}

// =============================================================================================
// Branch-point table
// =============================================================================================

CKTLHDBranchTable::CKTLHDBranchTable() : entries(0, 16) {}

CKTLHDBranchTable::CKTLHDBranchTable(const CKTLHDBranchTable& other)
    : CKTLHDFileBase(), entries(other.entries), nEntries(other.nEntries),
      nBytesPerEntry(other.nBytesPerEntry), bDeferred(other.bDeferred) {}

CKTLHDBranchTable& CKTLHDBranchTable::operator=(const CKTLHDBranchTable& other) {
    if (this == &other) return *this;
    entries = other.entries;
    nEntries = other.nEntries;
    nBytesPerEntry = other.nBytesPerEntry;
    bDeferred = other.bDeferred;
    return *this;
}

void CKTLHDBranchTable::empty() {
    ResetEntries(*this);
}

bool CKTLHDBranchTable::Init(int n) {
    if (entries.nAlloc <= 0) return entries.realloc(n);
    return true;
}

bool CKTLHDBranchTable::ReallocTableSize(unsigned n) {
    if (n > static_cast<unsigned>(INT_MAX)) return false;
    return entries.realloc(static_cast<int>(n));
}

unsigned CKTLHDBranchTable::AddBranchData(unsigned frame) {
    AppendEntry(*this, static_cast<uint32_t>(frame));
    return frame;
}

unsigned CKTLHDBranchTable::CalBytesPerEntry() {
    return LastEntryWidth(*this, 4);
}

uint64_t CKTLHDBranchTable::CalSize(bool setFill, bool store) {
    unsigned w = 0, n = 0;
    PrepareEntries(*this, w, n);
    // The 5 bytes are the count (4) and the width (1); 10 entries of 2 bytes make 25.
    return FinishCalSize(5 + uint64_t{n} * w, setFill, store);
}

bool CKTLHDBranchTable::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    static const unsigned offsets[] = {0, 4, 5};
    return OffsetOf(offsets, 3, fieldId, offset);
}

int64_t CKTLHDBranchTable::WriteBuffer() {
    if (!m_owner) return 0;
    unsigned w = 0, n = 0;
    PrepareEntries(*this, w, n);
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_BRANCHPT), 16);
    e.Num(static_cast<uint32_t>(n), 4);
    e.Num(static_cast<uint8_t>(w), 1);
    for (unsigned k = 0; k < n && e.Ok(); ++k)
        e.Num(entries.pData[k], w);
    e.Fill(m_fill);
    return e.Result();
}

void CKTLHDBranchTable::OffsetBranchPoint(unsigned delta) {
    const unsigned n = HeldCount(nEntries, entries.nCount);
    // Subtracts, unlike OffsetSeekPos, which adds. delta must not exceed the smallest entry, or
    // the unsigned result wraps.
    for (unsigned k = 0; k < n; ++k)
        entries.pData[k] -= delta;
}

bool CKTLHDBranchTable::ReadTable() {
    return LoadEntries(*this, 4, uint32_t{0});
}

bool CKTLHDBranchTable::ReadFile(bool deferEntries) {
    empty();
    if (!m_owner) return false;
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_BRANCHPT, size)) return false;
    uint32_t n = 0;
    uint8_t width = 0;
    if (!m_owner->ReadFile(n, 4) || !m_owner->ReadFile(width, 1)) return false;
    if (width < 1 || width > 4 || size < 5 || static_cast<uint64_t>(n) * width > size - 5) return false;
    if (n > kMaxTableEntries) return false;
    nEntries = n;
    nBytesPerEntry = width;
    nEntriesPos = m_owner->TellRead();
    bDeferred = true;
    if (!deferEntries) ReadTable(); // a failure here is not reported; the chunk end decides
    return SeekToChunkEnd();
}

// =============================================================================================
// Asset table
// =============================================================================================

bool CKTLHDAssetActiveList::HasAssetIndex(unsigned index) const {
    for (uint32_t k = 0; k < nCount && k < kMaxActive; ++k) {
        if (nIndex[k] == index) return true;
    }
    return false;
}

bool CKTLHDAssetActiveList::AddAssetIndex(unsigned index) {
    // Looked up before the capacity check, so a full list still reports success for an index it
    // holds. Indexes above 255 do not fit the byte entries.
    if (HasAssetIndex(index)) return true;
    if (nCount >= kMaxActive || index > 255) return false;
    nIndex[nCount++] = static_cast<uint8_t>(index);
    return true;
}

unsigned CKTLHDAssetActiveList::GetMaxActiveIndex() const {
    // Gives the index added last, which is the highest only if they were added in ascending order.
    return nCount == 0 ? 0 : nIndex[nCount - 1];
}

uint64_t CKTLHDAssetActiveList::PackActiveList(unsigned bits) const {
    if (bits == 0 || bits > 8) return 0;
    // Fields are laid from the top bit down: indexes 1 and 4 at 3 bits give 001 100, so the top
    // byte is 0x30. bits times the number of indexes must stay within 64 for the shift to be
    // valid. An index wider than bits loses its upper bits to the mask.
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    uint64_t acc = 0;
    for (uint32_t k = 0; k < nCount && k < kMaxActive; ++k) {
        acc |= (nIndex[k] & mask) << (64 - bits * (k + 1));
    }
    return acc;
}

bool CKTLHDAssetActiveList::UnpackActiveList(uint64_t packed, unsigned bits, unsigned count) {
    empty();
    if (count > kMaxActive) count = kMaxActive;
    // Reverses PackActiveList. With a width outside 1..8 the mask is 0 and the indexes come out as
    // 0, but the count is still kept.
    const uint64_t mask = (bits >= 1 && bits <= 8) ? (uint64_t{1} << bits) - 1 : 0;
    for (unsigned k = 0; k < count; ++k) {
        nIndex[k] = mask ? static_cast<uint8_t>((packed >> (64 - bits * (k + 1))) & mask) : 0;
    }
    nCount = count;
    return true;
}

void CKTLHDAssetActiveList::empty() {
    nCount = 0;
    for (auto& i : nIndex)
        i = 0;
}

CKTLHDAssetTable::CKTLHDAssetTable(const CKTLHDAssetTable& other)
    : CKTLHDFileBase(), nNumNames(other.nNumNames), nReserved1(other.nReserved1),
      nNameWidth(other.nNameWidth), nActiveListBytes(other.nActiveListBytes),
      nActiveIndexBits(other.nActiveIndexBits), nFrmOffsetBytes(other.nFrmOffsetBytes),
      nReserved2(other.nReserved2), nNumEntries(other.nNumEntries), names(other.names),
      frameOffsets(other.frameOffsets), activeLists(other.activeLists) {}

CKTLHDAssetTable& CKTLHDAssetTable::operator=(const CKTLHDAssetTable& other) {
    if (this == &other) return *this;
    nNumNames = other.nNumNames;
    nReserved1 = other.nReserved1;
    nNameWidth = other.nNameWidth;
    nActiveListBytes = other.nActiveListBytes;
    nActiveIndexBits = other.nActiveIndexBits;
    nFrmOffsetBytes = other.nFrmOffsetBytes;
    nReserved2 = other.nReserved2;
    nNumEntries = other.nNumEntries;
    names = other.names;
    frameOffsets = other.frameOffsets;
    activeLists = other.activeLists;
    return *this;
}

void CKTLHDAssetTable::empty() {
    names.clear();
    frameOffsets.clear();
    activeLists.clear();
    nNumNames = 0;
    nReserved1 = 0;
    nNameWidth = 0;
    nActiveListBytes = 0;
    nActiveIndexBits = 0;
    nFrmOffsetBytes = 0;
    nReserved2 = 0;
    nNumEntries = 0;
}

bool CKTLHDAssetTable::AddAssetName(const std::string& name) {
    for (const auto& n : names) {
        if (n == name) return true;
    }
    if (names.size() >= kMaxNames || name.size() > kMaxNameLength) return false;
    names.push_back(name);
    nNumNames = static_cast<uint8_t>(names.size());
    return true;
}

bool CKTLHDAssetTable::UpdateAssetName(unsigned n, const std::string& name) {
    if (n == 0 && names.empty()) return AddAssetName(name);
    if (n >= names.size() || name.size() > kMaxNameLength) return false;
    names[n] = name;
    return true;
}

bool CKTLHDAssetTable::GetAssetIndexByName(const std::string& name, unsigned& n) const {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            n = static_cast<unsigned>(i);
            return true;
        }
    }
    // 0 is also a valid index, so only the return value tells that the name was not found.
    n = 0;
    return false;
}

bool CKTLHDAssetTable::AddFrameOffsetEntry(unsigned offset, unsigned asset) {
    // An offset already present keeps its single entry, and the asset goes to that entry's list. A
    // new offset must lie past the last: after 10 and 40, 50 is appended and 30 refused.
    // CalBytesPerEntry depends on that order, as it reads the width from the last offset.
    for (size_t k = 0; k < frameOffsets.size(); ++k) {
        if (frameOffsets[k] == offset) {
            activeLists[k].AddAssetIndex(asset);
            return true;
        }
    }
    if (!frameOffsets.empty() && frameOffsets.back() > offset) return false;
    if (frameOffsets.size() >= kMaxEntries) return false;
    CKTLHDAssetActiveList list;
    list.AddAssetIndex(asset);
    frameOffsets.push_back(offset);
    activeLists.push_back(list);
    nNumEntries = static_cast<uint32_t>(frameOffsets.size());
    return true;
}

bool CKTLHDAssetTable::AddPackedFrmOffsetEntry(unsigned offset, unsigned count, uint64_t packed) {
    for (uint32_t o : frameOffsets) {
        if (o == offset) return false;
    }
    if (!frameOffsets.empty() && frameOffsets.back() > offset) return false;
    if (count > CKTLHDAssetActiveList::kMaxActive || frameOffsets.size() >= kMaxEntries) return false;
    CKTLHDAssetActiveList list;
    // nActiveIndexBits must already hold the width that packed was made with.
    list.UnpackActiveList(packed, nActiveIndexBits, count);
    frameOffsets.push_back(offset);
    activeLists.push_back(list);
    nNumEntries = static_cast<uint32_t>(frameOffsets.size());
    return true;
}

unsigned CKTLHDAssetTable::CalMaxNumActiveAssetsPerEntry() const {
    unsigned m = 0;
    for (const auto& l : activeLists) {
        if (l.nCount > m) m = l.nCount;
    }
    return m;
}

unsigned CKTLHDAssetTable::CalMaxBitsPerActiveAssets() const {
    // Smallest width, at least 1, that can hold the highest name index: 1 or 2 names need 1 bit, 3
    // or 4 need 2, 5 need 3.
    unsigned bits = 1;
    for (size_t p = 2; p < names.size(); p *= 2)
        ++bits;
    return bits;
}

bool CKTLHDAssetTable::CalBytesPerEntry() {
    const unsigned m = CalMaxNumActiveAssetsPerEntry();
    if (m > CKTLHDAssetActiveList::kMaxActive) return false;
    nActiveIndexBits = CalMaxBitsPerActiveAssets();
    // Rounded up to whole bytes: 3 assets at 3 bits are 9 bits, so 2 bytes. The longest list sets
    // this width for all of them.
    nActiveListBytes = (m * nActiveIndexBits + 7) / 8;
    size_t longest = 0;
    for (const auto& n : names) {
        if (n.size() > longest) longest = n.size();
    }
    nNameWidth = static_cast<uint8_t>(longest);
    nNumNames = static_cast<uint8_t>(names.size());
    nNumEntries = static_cast<uint32_t>(frameOffsets.size());
    // The last offset is the largest, as the adding methods refuse smaller ones; a table without
    // offsets stores width 0.
    nFrmOffsetBytes = frameOffsets.empty() ? 0 : KTLHDSmallestWidth(frameOffsets.back(), 4);
    return true;
}

uint64_t CKTLHDAssetTable::CalSize(bool setFill, bool store) {
    CalBytesPerEntry();
    // Nine fixed bytes: 5 before the names and 4 after. Two names of 5 bytes and three entries
    // with 2-byte offsets and 1-byte lists make 9 + 10 + 3 x (2 + 1 + 1) = 31.
    const uint64_t payload =
        9 + static_cast<uint64_t>(names.size()) * nNameWidth +
        static_cast<uint64_t>(frameOffsets.size()) * (nFrmOffsetBytes + 1 + nActiveListBytes);
    return FinishCalSize(payload, setFill, store);
}

bool CKTLHDAssetTable::GetByteOffset(unsigned fieldId, unsigned& offset) const {
    // Fixed fields: reserved, reserved, N, W; then F, B, L, E after the names.
    const unsigned names_end = 5 + static_cast<unsigned>(names.size()) * nNameWidth;
    const unsigned offsets[] = {0, 1, 3, 4, names_end, names_end + 1, names_end + 2, names_end + 3};
    return OffsetOf(offsets, 8, fieldId, offset);
}

int64_t CKTLHDAssetTable::WriteBuffer() {
    if (!m_owner) return 0;
    CalBytesPerEntry();
    KTLHDEmit e(m_owner);
    e.Add(WriteHead(KTLHD_CHUNK_ASSET_MD), 16);
    // The reserved fields go out as 0, whatever ReadFile stored for them.
    e.Num(static_cast<uint8_t>(0), 1);
    e.Num(static_cast<uint16_t>(0), 2);
    e.Num(static_cast<uint8_t>(names.size()), 1);
    e.Num(nNameWidth, 1);
    for (const auto& n : names) {
        // Shorter names are padded with zero bytes to nNameWidth; ReadFile cuts them at the first
        // zero.
        e.Bytes(n.data(), n.size());
        for (size_t i = n.size(); i < nNameWidth; ++i)
            e.Num(static_cast<uint8_t>(0), 1);
    }
    e.Num(static_cast<uint8_t>(nFrmOffsetBytes), 1);
    e.Num(static_cast<uint8_t>(nActiveIndexBits), 1);
    e.Num(static_cast<uint8_t>(nActiveListBytes), 1);
    e.Num(static_cast<uint8_t>(frameOffsets.size()), 1);
    for (size_t k = 0; k < frameOffsets.size(); ++k) {
        e.Num(frameOffsets[k], nFrmOffsetBytes);
        e.Num(static_cast<uint8_t>(activeLists[k].nCount), 1);
        // The packed value sits at the top of 64 bits, so its leading bytes are shifted down to
        // the low end: 0x30 in the top byte with one list byte gives 0x30. Without list bytes the
        // shift would be by 64, which is undefined.
        if (nActiveListBytes > 0) {
            const uint64_t packed = activeLists[k].PackActiveList(nActiveIndexBits);
            e.Num(static_cast<uint64_t>(packed >> (64 - 8 * nActiveListBytes)), nActiveListBytes);
        }
    }
    e.Fill(m_fill);
    return e.Result();
}

bool CKTLHDAssetTable::ReadFile() {
    empty();
    if (!m_owner) return false;
    uint64_t size = 0;
    if (!ReadHeadInFile(KTLHD_CHUNK_ASSET_MD, size)) return false;
    uint8_t r1 = 0, n = 0, w = 0;
    uint16_t r2 = 0;
    if (!m_owner->ReadFile(r1, 1) || !m_owner->ReadFile(r2, 2) || !m_owner->ReadFile(n, 1) ||
        !m_owner->ReadFile(w, 1))
        return false;
    // The size is checked in two steps, before the names and again before the entries, so a count
    // that does not fit the chunk is refused before its data is read.
    uint64_t need = 9 + static_cast<uint64_t>(n) * w;
    if (need > size) return false;
    std::string buf(w, '\0');
    for (unsigned i = 0; i < n; ++i) {
        if (w > 0 && !m_owner->ReadFile(buf.data(), w)) return false;
        const size_t nul = buf.find('\0');
        AddAssetName(nul == std::string::npos ? buf : buf.substr(0, nul));
    }
    uint8_t f = 0, b = 0, l = 0, en = 0;
    if (!m_owner->ReadFile(f, 1) || !m_owner->ReadFile(b, 1) || !m_owner->ReadFile(l, 1) ||
        !m_owner->ReadFile(en, 1))
        return false;
    // A table without entries may carry zero widths, as CalBytesPerEntry produces, so they are
    // checked only when entries follow.
    if (en > 0 && (f < 1 || f > 4 || b < 1 || b > 8 || l > 8)) return false;
    need += static_cast<uint64_t>(en) * (f + 1u + l);
    if (need > size) return false;
    nReserved1 = r1;
    nReserved2 = r2;
    nNameWidth = w;
    nFrmOffsetBytes = f;
    // Stored before the loop because AddPackedFrmOffsetEntry unpacks with this width.
    nActiveIndexBits = b;
    nActiveListBytes = l;
    for (unsigned k = 0; k < en; ++k) {
        uint32_t offset = 0;
        uint8_t count = 0;
        uint64_t list = 0;
        if (!m_owner->ReadFile(offset, f) || !m_owner->ReadFile(count, 1)) return false;
        if (l > 0 && !m_owner->ReadFile(list, l)) return false;
        // Moves the list bytes to the top of 64 bits, where UnpackActiveList expects them; with l
        // = 0 the shift would be undefined.
        const uint64_t top = l > 0 ? list << (64 - 8 * l) : 0;
        AddPackedFrmOffsetEntry(offset, count, top);
    }
    // Counts the entries kept, which can be fewer than en when an offset repeats or descends.
    nNumEntries = static_cast<uint32_t>(frameOffsets.size());
    return SeekToChunkEnd();
}
