// KtlBranchPt: the branch-point module (id 14000).
//
// Reads a branch-point list (plain text, one SMPTE timecode "HH:MM:SS:FF" per line, ';' before
// the frames at drop-frame rates, blanks or tabs may follow it, nothing else), converts each entry
// to a timeline position in samples and marks in each passing block's metadata (flag 4, branch
// point field) whether a branch point falls inside it. The first block is always marked; at most
// one entry is consumed per block, so a second entry within one block stops the encode with 14026
// at the next block. An empty list path selects single-clip mode: only the first block is marked.
// At the end of the stream the module reports the BRANCH POINTS section through the message
// callback, one text per call with code 0. Samples are never changed. Initialisation errors are
// returned; block errors are thrown (KtlError). The module owns its list file, its timecode
// calculator and its report strings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "graph/KtlBasicModule.h"
#include "timecode/TCmath.h"

// Init record of module 14000.
class KtlBranchPtInit : public KtlModuleData {
  public:
    std::string listPath;     // branch-point list; empty selects single-clip mode
    int32_t tcRateCode = 0;   // timecode rate code of the encode (1-12)
    uint32_t tcClock = 0;     // samples per second (the input sample rate); 0 is refused
    uint64_t encodeStart = 0; // timeline position of the encode's first sample
    uint64_t encodeEnd = 0;   // timeline position of the encode's end
};

class KtlBranchPt : public KtlBasicModule {
  public:
    static constexpr int32_t ERR_NOT_IMPLEMENTED = 14001;
    static constexpr int32_t ERR_STATE = 14003;
    static constexpr int32_t ERR_INIT_OBJECT = 14005;
    static constexpr int32_t ERR_BUS_PORT = 14013;
    static constexpr int32_t ERR_BUS_INVALID = 14014;
    static constexpr int32_t ERR_METADATA = 14017; // a block without metadata
    static constexpr int32_t ERR_OPEN = 14018;     // "Unable to open file for reading"
    static constexpr int32_t ERR_RATE = 14019;     // "Invalid SMPTE timecode or samplerate"
    static constexpr int32_t ERR_EOF = 14020;      // end of the list (internal)
    static constexpr int32_t ERR_READ = 14021;     // "Error reading CSV file"
    static constexpr int32_t ERR_NO_ENTRY = 14022; // nothing within the encode
    static constexpr int32_t ERR_TCMATH_ALLOC = 14023;
    static constexpr int32_t ERR_STRING_ALLOC = 14024;
    static constexpr int32_t ERR_INVALID = 14025;  // "Branch point invalid"
    static constexpr int32_t ERR_SEQUENCE = 14026; // "Branch point out of time sequence"

    KtlBranchPt();
    ~KtlBranchPt() override;

    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    // Marks the block and returns it; a null block sends the report (once) and returns null.
    void* operator()(void* block) override;

    int32_t timecodeInit(KtlBranchPtInit* init);
    // Reads the next entry of the list into the current branch point: 0, 14020 at the end of the
    // list, 14021 on a read error, 14025 for a malformed entry. Repeated positions are skipped.
    int32_t getNextBranchPt();
    // Positions the list at its first entry at or after the encode start: 0, or 14022 when there
    // is none before the encode end, or the error that ended the search.
    int32_t setInitialBranchPt(KtlBranchPtInit* init);

    uint64_t getCurrentBranchPt() const { return m_nBranchPt; }
    uint32_t getSkippedCount() const { return m_nSkipped; }

    // Longest entry read: more characters other than blanks make the entry invalid.
    static constexpr size_t kMaxEntry = 16;

  private:
    // Reads one line's entry: 1 an entry, 0 end of file, -1 read error, -2 malformed line.
    int readEntry(std::string& entry);
    void report(const char* text);

    std::string m_sPath;
    FILE* m_pFile = nullptr;
    std::unique_ptr<TCmath> m_pTc;
    bool m_bSingleClip = false;
    bool m_bFinished = false;
    bool m_bFirstMarked = false;
    bool m_bReported = false;
    uint64_t m_nBranchPt = 0;
    uint64_t m_nPrevBranchPt = UINT64_MAX;
    std::string m_sEntry;    // the current entry's text with a line feed
    uint32_t m_nSkipped = 0; // entries before the encode start
    std::deque<std::string> m_reportList;
};
