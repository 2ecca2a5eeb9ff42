// KtlEncFileOut: the encoded-file output module (id 12000), the last module of an encode.
//
// It creates the output file, writes its leading part, appends the bytes of every block the
// encoder module passes on and, at the end of the stream, writes the closing part, rewrites
// the leading header at offset 0, closes the file and has the encoder prove by MD5 that the
// file on disk holds exactly what it produced. The file is written under a temporary name
// beside the output (output path + ".XXXXXX") and renamed onto the output path only once it is
// complete, so an earlier file of that name stays whole until then, and a failed, cancelled or
// killed encode never leaves a half-written file under the output's name. Output modes (KtlHDEncoder::Mode):
//   1 DVD stream ".cpt":         [stream]
//   2 music-disc stream ".wav" (byte pairs swapped) or ".ktl" (bytes as produced):
//                                [44-byte WAV header: 2 ch, 16 bit, 44100 Hz, data size][stream]
//   3 container file ".ktlhd":   [container header, rewritten at the end][stream][appendix]
// No MD5 proof for music-disc output. The module owns its file only; the encoder module is
// borrowed. Operations return an error number (12000 + code, or the encoder module's 8024 /
// 8035 from the proof); the block call throws it as a KtlError. A failed block write leaves
// the file open for deleteFile; a failure while finishing leaves it closed. An unfinished
// temporary file is deleted by deleteFile or, at the latest, by uninitialize.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/KtlBasicModule.h"

class KtlHDEncoder;

// Init record of module 12000.
class KtlEncFileOutInit : public KtlModuleData {
  public:
    KtlHDEncoder* encoder = nullptr; // the encoder module of the same graph (not owned)
    std::string outputBase;          // output path without extension
    uint32_t outputMode = 0;         // 1, 2 or 3 (KtlHDEncoder::Mode)
    uint32_t byteSwap = 0;           // music disc: nonzero wraps the swapped stream in ".wav"
};

class KtlEncFileOut : public KtlBasicModule {
  public:
    static constexpr int32_t ERR_NOT_IMPLEMENTED = 12001;
    static constexpr int32_t ERR_STATE = 12003;
    static constexpr int32_t ERR_INIT_OBJECT = 12005;
    static constexpr int32_t ERR_PARAMETER = 12006;
    static constexpr int32_t ERR_BUS_PORT = 12013;
    static constexpr int32_t ERR_BUS_INVALID = 12014;
    static constexpr int32_t ERR_MODE = 12018;   // "Mode invalid"
    static constexpr int32_t ERR_OPEN = 12019;   // "Unable to open file for writing"
    static constexpr int32_t ERR_SEEK = 12020;   // "File seek"
    static constexpr int32_t ERR_WRITE = 12021;  // "Unable to write to file - disk may be full"
    static constexpr int32_t ERR_DELETE = 12022; // "Unable to delete encode output file"

    static constexpr uint32_t kWavHeaderSize = 44;
    static constexpr const char* kMusicDiscMD5 = "Not available for KTL Music Disc encodes";

    KtlEncFileOut();
    ~KtlEncFileOut() override;

    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    int32_t setParameter(uint32_t, float) override { return ERR_PARAMETER; }
    int32_t getParameter(uint32_t, float*) override { return ERR_PARAMETER; }
    // Only port 2 (the encoded bus) is accepted.
    int32_t assignBus(uint32_t port, KtlModuleBus* bus) override;
    // Appends a block's bytes; null finishes the file (once). Always returns null.
    void* operator()(void* block) override;

    // Closes the file when open and deletes it (the temporary file while the output is not
    // finished, the output once it has been renamed into place): 0, or 12022.
    int32_t deleteFile();

    const std::string& getOutputPath() const { return m_sPath; }
    // The file's MD5 after a proven encode, the music-disc note, or an empty text.
    const char* getMD5Text() const { return m_szMD5; }
    uint64_t getBytesWritten() const { return m_nBytesWritten; }

    // Swaps the bytes of every pair in place; an odd last byte stays.
    static void warpData(uint8_t* data, uint32_t length);

  private:
    int32_t writeData(const uint8_t* data, uint32_t length);
    // The blocks' bytes gather in m_Gather and go, a chunk at a time, to a writer thread of the
    // module, so that the encode does not wait for the file system; a failed write there is
    // thrown by the next block call (or returned by finish). Without a thread to be had the
    // bytes are written at once, as the headers always are.
    int32_t writeBlock(const uint8_t* data, uint32_t length);
    // Hands the gathered bytes to the writer thread (starting it on first use).
    void handGathered();
    // Waits until the writer thread has written every chunk handed over, ends it, and returns its
    // first error (0 when none); with `drop` the chunks not yet written are dropped instead.
    int32_t stopWriter(bool drop);
    void runWriter();
    // The error the writer thread met, 0 while none.
    int32_t writerError();
    int32_t seek(uint64_t offset);
    int32_t writeWavHeader(uint32_t dataSize);
    int32_t writeInitialHeader();
    int32_t writeFinalHeader();
    int32_t finish();
    // Closes the finished temporary file, with its bytes on disk, and renames it onto the output.
    int32_t closeAndRename();

    KtlHDEncoder* m_pEncoder = nullptr;
    std::string m_sPath;     // the output path
    std::string m_sTempPath; // the file being written until it is renamed onto m_sPath
    bool m_bRenamed = false; // the finished file is in place under m_sPath
    FILE* m_pFile = nullptr;
    uint32_t m_nMode = 0;
    uint32_t m_nByteSwap = 0;
    static constexpr uint64_t kWriteBackStep = 4u << 20;
    uint64_t m_nWriteBackFrom = 0;
    uint64_t m_nBytesWritten = 0; // every byte written through the module, headers included
    char m_szMD5[64] = {};

    static constexpr size_t kChunkBytes = size_t(1) << 20; // bytes handed to the writer at once
    static constexpr size_t kChunksQueued = 8;             // chunks that may wait for it
    std::vector<uint8_t> m_Gather;                         // bytes not yet handed over
    std::thread m_Writer;
    bool m_bNoWriter = false; // none could be started
    std::mutex m_WriterLock;
    std::condition_variable m_WriterWake;      // a chunk, or the stop
    std::condition_variable m_WriterRoom;      // a chunk written
    std::deque<std::vector<uint8_t>> m_Chunks; // handed over, not yet written
    std::vector<std::vector<uint8_t>> m_Spare; // written chunks, for reuse
    bool m_bWriterStop = false;
    bool m_bWriterDrop = false;
    int32_t m_nWriterError = 0;
};
