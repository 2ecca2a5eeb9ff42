// The seek table of a compact lossless stream: for every n-th frame (or the frame nearest every
// so many milliseconds) the byte position where that frame begins.
//
// CSeekData is one entry, CSeekDataA a growable array of them (used count and capacity), and
// CSeekTable the table: entries in ascending frame order, the interval and whether it counts
// frames. The table is stored as the "Seek Table" chunk, all integers big-endian:
//   "Seek Table" (10 bytes), size = 12 n + 9 (4), interval (4), frame-interval flag (2),
//   then per entry the frame (4) and the position (8).
// The chunk sits behind a "CPTL HDR" header in a compact stream file, or alone in the side file
// "<stream path without its extension>ST.cptl".
//
// Everything fails by a false result; the table owns its entries. Reading stops at the end of
// the file, so a size field larger than the file never makes it read or reserve more than is
// there; a chunk cut short returns false with the entries read before it kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CStereo;

constexpr char KTL_SEEKTABLE_KEY[] = "Seek Table"; // the 10-byte chunk key, no terminator stored
constexpr unsigned kSeekTableKeyBytes = 10;

// The path with the extension of its last component cut ("/a.b/c" stays whole, "/a.b/c.d"
// becomes "/a.b/c"); output names of the decoder's files are made from it.
std::string KTL_PathWithoutExtension(const std::string& path);

// Reads n (at most 8) bytes as a big-endian number; false on a short read.
bool KTL_ReadBigEndian(FILE* f, unsigned n, unsigned long long& v);

class CSeekData {
  public:
    CSeekData() = default;
    CSeekData(int32_t frame, uint64_t pos) : nFrame(frame), nPos(pos) {}

    void empty() {
        nFrame = 0;
        nPos = 0;
    }
    void SetPos(long long& pos) { nPos = static_cast<uint64_t>(pos); }
    // position += delta (64-bit, signed).
    void OffsetPos(int64_t delta) { nPos = static_cast<uint64_t>(static_cast<int64_t>(nPos) + delta); }

    int32_t nFrame = 0; // frame number, the first frame is 1
    uint64_t nPos = 0;  // byte position of the frame
};

class CSeekDataA {
  public:
    // Room for capacity zeroed entries, none used.
    explicit CSeekDataA(int capacity = 0);
    // Deep copies; the capacity becomes the count.
    CSeekDataA(const CSeekDataA& other);
    CSeekDataA& operator=(const CSeekDataA& other);

    // Capacity n when n is not below the current one; the used entries stay, the new are zero.
    bool realloc(int n);
    // Appends; a full array first grows to count + 101.
    CSeekDataA& operator+=(const CSeekData& d);
    // Appends all of other; when they do not fit, the capacity first grows to both counts + 100.
    CSeekDataA& operator+=(const CSeekDataA& other);
    CSeekDataA operator+(const CSeekData& d) const;
    CSeekDataA operator+(const CSeekDataA& other) const;
    // Removes entries first..last (last = -1: only first); false when last < first or the range
    // reaches past the entries. The capacity becomes the new count.
    bool remove(int first, int last = -1);
    // Looks for frame from entry start on: an entry of exactly that frame; without exact the
    // first entry of a greater frame, or the last entry when all are below it. i and j receive
    // the index, or -1 both when nothing is found.
    bool index(int frame, int& i, int& j, int start, bool exact) const;
    void OffsetSeekPos(int64_t delta);

    int GetCount() const { return nCount; }
    int GetCapacity() const { return static_cast<int>(entries.size()); }
    const CSeekData& operator[](int k) const { return entries[static_cast<size_t>(k)]; }
    CSeekData& operator[](int k) { return entries[static_cast<size_t>(k)]; }

  private:
    std::vector<CSeekData> entries; // the capacity; entries [0, nCount) are used
    int nCount = 0;
};

class CSeekTable {
  public:
    CSeekTable() = default;
    CSeekTable(const CSeekTable&) = default;
    CSeekTable& operator=(const CSeekTable&) = default;

    // Reserves n entries while the table has no room yet.
    bool Init(int n);
    void AddSeekData(const CSeekData& d) { seekData += d; }
    // Drops all entries and zeroes interval and flag.
    void empty();
    void OffsetSeekPos(int64_t delta) { seekData.OffsetSeekPos(delta); }

    // The non-exact lookup: the entry of that frame, else the next one after it, else the last.
    bool GetSeekPosByFrame(int frame, long long& pos, int& entryFrame) const;
    // Exact lookup; replaces that entry's position.
    bool UpdateSeekPosByFrame(int frame, unsigned long long pos);
    bool UpdateSeekPosByFrame(int frame, long long& pos);

    // 12 n + 10, plus 10 with the key: the chunk's size without or with its key.
    unsigned long long CalSeekTableFSize(bool withKey) const;
    // Writes the chunk through out's raw writers and reports "Frame=%d, Loc=%u\n" per entry
    // on the library's report channel (SfReport.h).
    // False when a write fails. The name and print arguments are not used.
    bool WriteTable(CStereo& out, const char* pName, bool bPrint) const;
    // Reads a chunk at the file's position (with bKey its key first). False, back at the start
    // of the chunk, for another key or a chunk cut short.
    bool ReadTable(FILE* f, bool bKey);
    // Reads the side file "<path without extension>ST.cptl"; false only when it cannot be
    // opened ("Can not open bit stream file: %s\n").
    bool ReadTable(const char* pStreamPath);
    static std::string SideFileName(const std::string& streamPath);

    int GetNumEntries() const { return seekData.GetCount(); }
    const CSeekData& GetEntry(int k) const { return seekData[k]; }

    CSeekDataA seekData;         // entries in ascending frame order
    uint32_t nInterval = 0;      // frames or milliseconds between entries
    uint16_t nFrameInterval = 0; // non-zero: the interval counts frames
};
