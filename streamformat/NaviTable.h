// The growing tables of the .ktlhd container: the navigation table (NAVI-TBL, the byte offset
// of every n-th frame for seeking), the branch-point table (BRANCHPT, frames that carry a
// seamless-branching point) and the asset table (ASSET_MD, asset names and, per frame offset,
// the assets that are active there).
//
// The encoder fills the tables while it encodes; the reader fills them from a file. A
// navigation table read from a file may keep its entries in the file ("deferred") and fetch
// single entries on demand as long as the owner's read stream stays open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLintA.h"

// "NAVI-TBL".
class CKTLHDNavTable : public CKTLHDFileBase {
  public:
    CKTLHDNavTable();
    // Deep copies: entries, counts, widths and flags; neither the base fields nor the
    // entries' file position.
    CKTLHDNavTable(const CKTLHDNavTable& other);
    CKTLHDNavTable& operator=(const CKTLHDNavTable& other);

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    // Reads the chunk; with deferEntries the entries stay in the file. Needs the stream
    // start of STRMDATA, so the chunk must follow STRMDATA.
    bool ReadFile(bool deferEntries);

    bool ReallocTableSize(unsigned n);
    bool Init(int n);
    void AddSeekData(uint64_t offset);
    // Entry width from the last entry as held (1 .. 8 bytes).
    unsigned CalBytesPerEntry();
    // Position of the entry that covers frame (counted from 1; 0 counts as 1) and the first
    // frame of that entry. Beyond the table: the stream end and the first presentation's
    // frame count.
    bool GetSeekPosByFrame(unsigned frame, uint64_t& pos, unsigned& firstFrame);
    bool UpdateSeekPosByFrame(unsigned frame, uint64_t pos);
    bool UpdateSeekPosByFrame(unsigned frame, int64_t& pos);
    void OffsetSeekPos(int32_t delta);
    // Loads every entry from the file.
    bool ReadTable();
    // Reads entry k from the file, restoring the read position afterwards.
    bool ReadFileEntry(unsigned k, uint64_t& pos);
    void empty();

    CKTLint64A entries;
    uint32_t nEntries = 0;     // entries in use
    int64_t nEntriesPos = 0;   // file position of the first entry (reader)
    uint64_t nStreamStart = 0; // subtracted when writing, added when reading
    uint32_t nBytesPerEntry = 1;
    double dFrameDuration = 0.0; // seconds per frame (not written)
    uint32_t nFrameInterval = 0; // frames per entry
    bool bDeferred = false;
};

// "BRANCHPT".
class CKTLHDBranchTable : public CKTLHDFileBase {
  public:
    CKTLHDBranchTable();
    CKTLHDBranchTable(const CKTLHDBranchTable& other);
    CKTLHDBranchTable& operator=(const CKTLHDBranchTable& other);

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile(bool deferEntries);

    bool Init(int n);
    bool ReallocTableSize(unsigned n);
    unsigned AddBranchData(unsigned frame);
    unsigned CalBytesPerEntry();
    void OffsetBranchPoint(unsigned delta);
    bool ReadTable();
    void empty();

    CKTLintA entries; // frame numbers
    uint32_t nEntries = 0;
    int64_t nEntriesPos = 0;
    uint32_t nBytesPerEntry = 1; // 1 .. 4
    bool bDeferred = false;
};

// The assets active at one frame offset: up to 8 one-byte indices in the order added.
class CKTLHDAssetActiveList {
  public:
    static constexpr unsigned kMaxActive = 8;

    bool HasAssetIndex(unsigned index) const;
    // True when present or added; false when the list is full or the index is above 255.
    bool AddAssetIndex(unsigned index);
    unsigned GetMaxActiveIndex() const;
    // The indices as consecutive fields of `bits` bits, the first in the top bits.
    uint64_t PackActiveList(unsigned bits) const;
    bool UnpackActiveList(uint64_t packed, unsigned bits, unsigned count);
    void empty();

    uint32_t nCount = 0;
    uint8_t nIndex[kMaxActive] = {};
};

// "ASSET_MD".
class CKTLHDAssetTable : public CKTLHDFileBase {
  public:
    static constexpr unsigned kMaxNames = 255;
    static constexpr unsigned kMaxEntries = 255;
    static constexpr unsigned kMaxNameLength = 255;

    CKTLHDAssetTable() = default;
    CKTLHDAssetTable(const CKTLHDAssetTable& other);
    CKTLHDAssetTable& operator=(const CKTLHDAssetTable& other);

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    // Appends a copy unless an equal name is held. False for a 256th name or a name longer
    // than 255 characters (the name width is one byte); true when added or already held.
    bool AddAssetName(const std::string& name);
    bool UpdateAssetName(unsigned n, const std::string& name);
    bool GetAssetIndexByName(const std::string& name, unsigned& n) const;
    // Adds asset to the entry at offset, or appends a new entry. False for an offset below
    // the last one or for a 256th entry.
    bool AddFrameOffsetEntry(unsigned offset, unsigned asset);
    // Appends an entry of count indices packed with the table's index width (reader).
    bool AddPackedFrmOffsetEntry(unsigned offset, unsigned count, uint64_t packed);
    unsigned CalMaxNumActiveAssetsPerEntry() const;
    unsigned CalMaxBitsPerActiveAssets() const;
    bool CalBytesPerEntry();
    void empty();

    unsigned GetNumNames() const { return static_cast<unsigned>(names.size()); }
    const std::string& GetName(unsigned n) const { return names[n]; }
    unsigned GetNumEntries() const { return static_cast<unsigned>(frameOffsets.size()); }
    uint32_t GetFrameOffset(unsigned k) const { return frameOffsets[k]; }
    const CKTLHDAssetActiveList& GetActiveList(unsigned k) const { return activeLists[k]; }

    uint8_t nNumNames = 0; // N
    uint8_t nReserved1 = 0;
    uint8_t nNameWidth = 0;        // W
    uint32_t nActiveListBytes = 0; // L
    uint32_t nActiveIndexBits = 1; // B
    uint32_t nFrmOffsetBytes = 0;  // F
    uint16_t nReserved2 = 0;
    uint32_t nNumEntries = 0; // E

  private:
    std::vector<std::string> names;
    std::vector<uint32_t> frameOffsets;
    std::vector<CKTLHDAssetActiveList> activeLists;
};
