// KtlDownmixSatFile: the downmix-saturation report module (id 15000).
//
// Ends the graph of an encode that only tests the embedded downmixes for saturation. The encoder
// module marks each block's metadata when a downmix saturated while the block was processed; this
// module appends a report of those moments to "<output base>.ktlhd_log.txt": a heading, one line
// per second in which saturation began ("Down-mix saturation at hh:mm:ss.sss", the start time of
// the block counted from the first block of the encode) and, when no block was marked, a closing
// line. The file is opened for appending (earlier contents stay) and only when it is a regular
// file. Write failures are thrown as 15019 from the block call; the module owns its file only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graph/KtlBasicModule.h"

// Init record of module 15000.
class KtlDownmixSatFileInit : public KtlModuleData {
  public:
    std::string outputBase;   // output path without extension; the report adds ".ktlhd_log.txt"
    uint32_t blockLength = 0; // samples per block (the encoder module's input frame size)
    uint32_t sampleRate = 0;  // the encode's sample rate in Hz; 0 is refused
};

class KtlDownmixSatFile : public KtlBasicModule {
  public:
    static constexpr int32_t ERR_NOT_IMPLEMENTED = 15001;
    static constexpr int32_t ERR_STATE = 15003;
    static constexpr int32_t ERR_INIT_OBJECT = 15005; // no record, or a sample rate of 0
    static constexpr int32_t ERR_BUS_PORT = 15013;
    static constexpr int32_t ERR_BUS_INVALID = 15014;
    static constexpr int32_t ERR_METADATA = 15017; // a block without metadata
    static constexpr int32_t ERR_OPEN = 15018;     // "Unable to open file for writing"
    static constexpr int32_t ERR_WRITE = 15019;    // "Unable to write to file - disk may be full"
    static constexpr int32_t ERR_DELETE = 15020;   // "Unable to delete output file"

    // The report file name is the output base followed by this.
    static constexpr const char* kReportSuffix = ".ktlhd_log.txt";

    KtlDownmixSatFile();
    ~KtlDownmixSatFile() override;

    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    // Counts the block and reports it when marked; returns it unchanged. A null block ends the
    // report (closing line, file closed) and is returned. Throws 15019 or 15017.
    void* operator()(void* block) override;

    // Closes the file when still open and deletes the report: 0, or 15020.
    int32_t deleteFile();

    const std::string& getReportPath() const { return m_sPath; }
    // The report line of a block that starts `samples` samples into the encode.
    static std::string formatLine(uint64_t samples, uint32_t sampleRate);

  private:
    // Writes text to the report; false when nothing could be written.
    bool write(const char* text);

    std::string m_sPath;
    FILE* m_pFile = nullptr;
    uint32_t m_nBlockLength = 0;
    uint32_t m_nSampleRate = 0;
    uint64_t m_nBlocksSeen = 0; // 64-bit: a 32-bit sample count wraps after hours
    uint64_t m_nSaturatedBlocks = 0;
    uint64_t m_nLastSecond = UINT64_MAX; // none reported yet
    char m_szLine[128] = {};
};
