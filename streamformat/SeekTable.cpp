/*
 * Maps frame numbers to byte positions and moves that map to and from its stored chunk. Entries
 * are appended to a growing array, and lookups and position updates go through CSeekDataA::index,
 * which relies on ascending frames that nothing here enforces. Reading a side file opens it and
 * hands over to the FILE overload, which clears the table before filling it. WriteTable and
 * ReadTable must agree on field order and on the size rule.
 */
#include "streamformat/SeekTable.h"

#include <algorithm>
#include <cstring>

#include "pcmfile/StereoFile.h"
#include "streamformat/SfReport.h"

std::string KTL_PathWithoutExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // The dot must come after the last slash to count. A name that starts with its only dot is cut
    // whole, so "/a/.b" becomes "/a/".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// A negative capacity is taken as 0; cast to size_t it would become a huge allocation.
CSeekDataA::CSeekDataA(int capacity) : entries(static_cast<size_t>(std::max(capacity, 0))) {}

CSeekDataA::CSeekDataA(const CSeekDataA& other)
    : entries(other.entries.begin(), other.entries.begin() + other.nCount), nCount(other.nCount) {}

CSeekDataA& CSeekDataA::operator=(const CSeekDataA& other) {
    // Assigning a vector from its own iterators is not allowed, so self-assignment has to be
    // skipped.
    if (this != &other) {
        entries.assign(other.entries.begin(), other.entries.begin() + other.nCount);
        nCount = other.nCount;
    }
    return *this;
}

bool CSeekDataA::realloc(int n) {
    // Never shrinks, and the result is true in either case; a failed allocation throws instead.
    if (n > GetCapacity()) entries.resize(static_cast<size_t>(n));
    return true;
}

CSeekDataA& CSeekDataA::operator+=(const CSeekData& d) {
    // Growing in blocks keeps appends cheap: an empty array goes to 101 slots, and the 102nd entry
    // takes it to 202.
    if (nCount >= GetCapacity()) realloc(nCount + 101);
    entries[static_cast<size_t>(nCount++)] = d;
    return *this;
}

CSeekDataA& CSeekDataA::operator+=(const CSeekDataA& other) {
    const int add = other.nCount; // read first: other may be this array
    if (nCount + add > GetCapacity()) realloc(nCount + add + 100);
    // Copies by index, which stays valid if the array was just resized and other is this same
    // array. nCount changes only afterwards, so source and target slots do not overlap.
    for (int k = 0; k < add; ++k)
        entries[static_cast<size_t>(nCount + k)] = other.entries[static_cast<size_t>(k)];
    nCount += add;
    return *this;
}

CSeekDataA CSeekDataA::operator+(const CSeekData& d) const {
    CSeekDataA sum(*this);
    sum += d;
    return sum;
}

CSeekDataA CSeekDataA::operator+(const CSeekDataA& other) const {
    CSeekDataA sum(*this);
    sum += other;
    return sum;
}

bool CSeekDataA::remove(int first, int last) {
    // The default is resolved before the range check. With five entries, remove(1, 3) keeps the
    // entries at 0 and 4.
    if (last == -1) last = first;
    if (first < 0 || last < first || last >= nCount) return false;
    std::vector<CSeekData> kept;
    kept.reserve(static_cast<size_t>(nCount - (last - first + 1)));
    for (int k = 0; k < nCount; ++k)
        if (k < first || k > last) kept.push_back(entries[static_cast<size_t>(k)]);
    entries.swap(kept);
    nCount = static_cast<int>(entries.size());
    return true;
}

// A linear scan that stops at the first greater frame. For frames 10, 20, 30, a non-exact search
// for 15 finds index 1 and for 35 index 2, while an exact search finds neither.
bool CSeekDataA::index(int frame, int& i, int& j, int start, bool exact) const {
    i = j = -1;
    if (nCount <= 0 || start < 0) return false;
    int found = -1;
    for (int k = start; k < nCount; ++k) {
        const int f = entries[static_cast<size_t>(k)].nFrame;
        if (f == frame) {
            found = k;
            break;
        }
        if (f > frame) {
            if (!exact) found = k;
            break;
        }
    }
    // This fallback ignores start, so it can return the last entry even when start lies past it.
    if (found < 0 && !exact && entries[static_cast<size_t>(nCount - 1)].nFrame < frame) found = nCount - 1;
    if (found < 0) return false;
    i = j = found;
    return true;
}

void CSeekDataA::OffsetSeekPos(int64_t delta) {
    for (int k = 0; k < nCount; ++k)
        entries[static_cast<size_t>(k)].OffsetPos(delta);
}

bool CSeekTable::Init(int n) {
    if (seekData.GetCapacity() <= 0) seekData.realloc(n);
    return true;
}

void CSeekTable::empty() {
    seekData = CSeekDataA();
    nInterval = 0;
    nFrameInterval = 0;
}

bool CSeekTable::GetSeekPosByFrame(int frame, long long& pos, int& entryFrame) const {
    int i = 0, j = 0;
    // On an empty table both outputs stay as they were.
    if (!seekData.index(frame, i, j, 0, false)) return false;
    pos = static_cast<long long>(seekData[i].nPos);
    entryFrame = seekData[i].nFrame;
    return true;
}

bool CSeekTable::UpdateSeekPosByFrame(int frame, unsigned long long pos) {
    int i = 0, j = 0;
    if (!seekData.index(frame, i, j, 0, true)) return false;
    seekData[i].nPos = pos;
    return true;
}

bool CSeekTable::UpdateSeekPosByFrame(int frame, long long& pos) {
    return UpdateSeekPosByFrame(frame, static_cast<unsigned long long>(pos));
}

unsigned long long CSeekTable::CalSeekTableFSize(bool withKey) const {
    const unsigned long long body = 12ull * static_cast<unsigned long long>(seekData.GetCount()) + 10;
    return withKey ? body + kSeekTableKeyBytes : body;
}

bool CSeekTable::WriteTable(CStereo& out, const char* /*pName*/, bool /*bPrint*/) const {
    // The stored size leaves out the key and is one less than the remaining bytes: three entries
    // take 46 bytes and store 45. It is checked before anything is written, so an oversized table
    // leaves no partial chunk.
    const unsigned long long size = CalSeekTableFSize(false) - 1;
    if (size > 0xFFFFFFFFull) return false; // the size field has 32 bits
    bool ok = out.WriteFileRaw(static_cast<int>(kSeekTableKeyBytes),
                               reinterpret_cast<const unsigned char*>(KTL_SEEKTABLE_KEY));
    ok = ok && out.WriteRawValue(static_cast<unsigned int>(size));
    ok = ok && out.WriteRawValue(static_cast<unsigned int>(nInterval));
    ok = ok && out.WriteRawValue(static_cast<unsigned short>(nFrameInterval));
    for (int k = 0; ok && k < seekData.GetCount(); ++k) {
        const CSeekData& e = seekData[k];
        ok = out.WriteRawValue(static_cast<unsigned int>(e.nFrame)) &&
             out.WriteRawValue(static_cast<unsigned long long>(e.nPos));
        // Only the low 32 bits of the position are shown; the chunk holds all 64.
        g_sfReport.Say("Frame=%d, Loc=%u\n", e.nFrame, static_cast<unsigned>(e.nPos));
    }
    return ok;
}

bool KTL_ReadBigEndian(FILE* f, unsigned n, unsigned long long& v) {
    unsigned char b[8];
    // v is assigned only after a complete read, so a failure leaves it unchanged, though the file
    // position may have moved.
    if (f == nullptr || n > sizeof b || std::fread(b, 1, n, f) != n) return false;
    v = 0;
    for (unsigned k = 0; k < n; ++k)
        v = (v << 8) | b[k];
    return true;
}

bool CSeekTable::ReadTable(FILE* f, bool bKey) {
    // Old entries are gone even if the read then fails.
    empty();
    if (f == nullptr) return false;
    // Taken before the key, so that a failure rewinds to where the caller stood and another kind
    // of chunk can be tried.
    const off_t start = ftello(f);
    const auto fail = [&]() {
        fseeko(f, start, SEEK_SET);
        return false;
    };
    if (bKey) {
        char key[kSeekTableKeyBytes];
        if (std::fread(key, 1, sizeof key, f) != sizeof key ||
            std::memcmp(key, KTL_SEEKTABLE_KEY, sizeof key) != 0)
            return fail();
    }
    unsigned long long size = 0, interval = 0, flag = 0;
    if (!KTL_ReadBigEndian(f, 4, size) || !KTL_ReadBigEndian(f, 4, interval) ||
        !KTL_ReadBigEndian(f, 2, flag))
        return fail();
    // The size counts 9 bytes of fields and 12 per entry; any other size is no seek table.
    if (size < 9 || (size - 9) % 12 != 0) return fail();
    // Set only once the size has passed, so a rejected header leaves the table empty.
    nInterval = static_cast<uint32_t>(interval);
    nFrameInterval = static_cast<uint16_t>(flag);
    g_sfReport.Say("\nRead Seek Table");
    // Entries are read one at a time, so a size beyond the file ends at its end.
    for (unsigned long long left = size + 1 - 10; left > 0; left -= 12) {
        // A size of 45 gives 36 bytes left, hence three entries. The size check made this a
        // multiple of 12, so the unsigned counter lands exactly on 0 instead of wrapping.
        unsigned long long frame = 0, pos = 0;
        if (!KTL_ReadBigEndian(f, 4, frame) || !KTL_ReadBigEndian(f, 8, pos)) return fail();
        AddSeekData(CSeekData(static_cast<int32_t>(static_cast<uint32_t>(frame)), pos));
        g_sfReport.Say("Frame=%d, Loc=%u\n", static_cast<int32_t>(static_cast<uint32_t>(frame)),
                       static_cast<unsigned>(pos));
    }
    return true;
}

std::string CSeekTable::SideFileName(const std::string& streamPath) {
    return KTL_PathWithoutExtension(streamPath) + "ST.cptl";
}

bool CSeekTable::ReadTable(const char* pStreamPath) {
    const std::string name = SideFileName(pStreamPath != nullptr ? pStreamPath : "");
    FILE* f = std::fopen(name.c_str(), "rb");
    // Returning here leaves the present entries untouched, as the table is cleared only by the
    // other overload.
    if (f == nullptr) {
        g_sfReport.Say("Can not open bit stream file: %s\n", name.c_str());
        return false;
    }
    (void)ReadTable(f, true);
    // The read result is dropped, so true says only that the file was opened; check GetNumEntries
    // to learn whether entries arrived.
    std::fclose(f);
    return true;
}
