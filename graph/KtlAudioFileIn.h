// KtlAudioFileIn: the audio file input module (id 3000).
//
// Opens the encode's input files (WAV or AIFF; one multichannel file or several), checks that
// they agree in bit depth and sample rate, and on each block call reads one block of samples from
// every file into the next write block of its output bus, stamped with the sample rate and the
// block's timeline position. Shorter files deliver zeros; delivery stops at the end offset or
// when the longest file is exhausted.
//
// Read-ahead: once a block is delivered (and delivery goes on), a thread of the module's own
// reads the next blocks from the files into a ring of buffers of its own while the caller works;
// each block call takes the next of them with the files' results, so a file error still fails
// the block it belongs to, and a file cut since it was read fails that block as a read now
// would. The thread rests after an error or when every file is at its end; a seek first drops
// the blocks read ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/KtlAudioBus.h"
#include "graph/internal/KtlModule.h"
#include "pcmfile/PCMIO.h"

// Init record of module 3000.
class KtlAudioFileInInit : public KtlModuleData {
  public:
    std::vector<std::string> fileNames; // input files, in channel order
    uint64_t timeBase = 0;              // timeline position of the files' first sample
    uint64_t startOffset = 0;           // first frame delivered (0 = from the beginning)
    uint64_t endOffset = 0;             // frame where delivery ends, exclusive (0 = end of the longest file)
    int32_t wholeLastBlock = 1;         // 0: cut the block that reaches endOffset; else deliver it whole
    // Out: the input file at which initialisation failed, for the caller's log (the module itself
    // is gone by then); empty when the failure is not one file's.
    std::string faultFile;
};

// Settings record of module 3000 (getSettings).
class KtlAudioFileInSettings : public KtlModuleData {
  public:
    uint32_t channelCnt = 0; // channels of all input files together
    uint32_t bitDepth = 0;
    uint32_t sampleRate = 0;
    uint64_t sampleCnt = 0;     // frames to deliver: (endOffset or fileSampleCnt) - startOffset
    uint64_t fileSampleCnt = 0; // frame count of the longest file
    uint32_t ssmValid = 0;      // 1 when some file carries a time reference
    uint64_t ssm = 0;           // that time reference in samples
};

class KtlAudioFileIn : public KtlModule {
  public:
    static constexpr int32_t ERR_NOT_IMPLEMENTED = 3001;
    static constexpr int32_t ERR_STATE = 3003;
    static constexpr int32_t ERR_INIT_OBJECT = 3005;
    static constexpr int32_t ERR_PARAMETER = 3006;
    static constexpr int32_t ERR_PARAMETER_OBJECT = 3007;
    static constexpr int32_t ERR_DATA_OBJECT = 3010;
    static constexpr int32_t ERR_DATA_TYPE = 3012;
    static constexpr int32_t ERR_BUS_PORT = 3013;
    static constexpr int32_t ERR_BUS_INVALID = 3014;
    static constexpr int32_t ERR_BUS_UNASSIGNED = 3015;
    static constexpr int32_t ERR_BUS_CHANNELS = 3016;
    static constexpr int32_t ERR_METADATA = 3017;
    static constexpr int32_t ERR_START_END = 3018;     // "Sample start/end times invalid"
    static constexpr int32_t ERR_NO_FILES = 3019;      // "No files specified"
    static constexpr int32_t ERR_WAVE_ALLOC = 3020;    // "Wave IO object allocation"
    static constexpr int32_t ERR_AIFF_ALLOC = 3021;    // "AIFF IO object allocation"
    static constexpr int32_t ERR_EXTRA_CHANNEL = 3022; // "Extra channel buffer allocation"
    static constexpr int32_t ERR_FILE_TYPE = 3023;     // "File type unsupported"
    static constexpr int32_t ERR_BITDEPTHS = 3025;     // "Files have different bitdepths"
    static constexpr int32_t ERR_SAMPLERATES = 3026;   // "Files have different samplerates"
    static constexpr int32_t ERR_ROUTING_ALLOC = 3027; // "Data routing table allocation"
    static constexpr int32_t kFileErrorBase = 3028;    // file object codes: 3028 + code

    // Parameter ids of getParameter.
    static constexpr uint32_t PARAM_SAMPLES_READ = 1;
    static constexpr uint32_t PARAM_FAULT_INDEX = 2;

    KtlAudioFileIn();
    ~KtlAudioFileIn() override;

    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    int32_t getSettings(KtlModuleData* settings) override;
    int32_t setParameter(uint32_t id, float value) override;
    int32_t getParameter(uint32_t id, float* value) override;
    int32_t setParameter(KtlModuleData* data) override;
    int32_t getParameter(KtlModuleData* data) override;
    int32_t assignBus(uint32_t port, KtlModuleBus* bus) override;
    int32_t unassignBus(KtlModuleBus* bus) override;
    // Fills a block the caller supplies: 0, -1 at the end of the data, or a file error.
    int32_t process(KtlModuleData* block) override;
    // Fills the next write block of the first bus; returns it, or null at the end. Throws KtlError.
    void* operator()(void* unused) override;

    // Seeks every file to `frame`; the last nonzero result, or 0.
    int32_t seekSamples(uint64_t frame);

    // Frames delivered so far (safe to read from another thread while blocks are delivered).
    uint64_t getSamplesDelivered() const { return m_nDelivered.load(); }
    // Index of the input file at which the last initialisation failed (kept after the failure).
    uint32_t getFaultIndex() const { return m_nFaultIndex; }
    // The input file whose read failed during delivery; empty while none has.
    const std::string& getFaultFile() const { return m_sReadFaultFile; }

  private:
    // Reads one block into `block`; fills `allEnded` (every file reported the end of its data) and
    // `frames` (frames kept in the block). Returns 0 or a file error.
    int32_t fillBlock(KtlAudioData* block, bool& allEnded, uint32_t& frames);
    // One block call's reads: every file in turn into its channels of `route`, its result and
    // frames read into rc[f] and got[f]; no file after one that failed is read.
    void readFiles(int32_t* const* route, int32_t* rc, uint32_t* got);
    // The read-ahead thread: starts it reading after the blocks delivered (false: no thread could
    // be had); takes the next block read ahead into `route` with its results; drops the blocks
    // read ahead (the files are then where the thread left them); StopReadAhead ends the thread.
    bool StartReadAhead();
    void TakeReadAhead(int32_t* const* route, std::vector<int32_t>& rc, std::vector<uint32_t>& got,
                       std::vector<uint64_t>& end);
    void DropReadAhead();
    void StopReadAhead();
    void RunReadAhead();
    int32_t checkBlock(KtlAudioData* block) const;
    void zeroBlock(uint32_t from) const;

    std::vector<PCMIO*> m_files;
    std::vector<std::string> m_fileNames; // path of each file object
    std::vector<uint32_t> m_fileChannels;
    uint32_t m_nFiles = 0;
    uint32_t m_nChannelCnt = 0;
    uint32_t m_nBitDepth = 0;
    uint32_t m_nSampleRate = 0;
    uint64_t m_nFileSampleCnt = 0;
    bool m_bSsmValid = false;
    uint64_t m_nSsm = 0;
    uint64_t m_nTimeBase = 0;
    uint64_t m_nStartOffset = 0;
    uint64_t m_nEndOffset = 0;
    int32_t m_nWholeLastBlock = 1;
    std::atomic<uint64_t> m_nDelivered{0};
    bool m_bEndReached = false;
    uint32_t m_nBlockSize = 0;
    uint32_t m_nShift = 0;
    std::vector<int32_t*> m_route;       // one sample buffer per input channel
    std::vector<int32_t> m_extraChannel; // private buffer of a surplus input channel
    bool m_bExtraChannel = false;
    std::vector<KtlAudioBus*> m_buses;
    uint32_t m_nFaultIndex = 0;
    std::string m_sReadFaultFile;

    // Blocks read ahead: a ring of kAheadBlocks, each with its channels and each file's result,
    // frames and read end; the thread fills the ring while blocks are taken from it, and rests
    // after a block that failed or found every file at its end.
    static constexpr uint32_t kAheadBlocks = 16;
    struct AheadBlock {
        std::vector<std::vector<int32_t>> samples;
        std::vector<int32_t*> route;
        std::vector<int32_t> rc;
        std::vector<uint32_t> got;
        std::vector<uint64_t> end;
    };
    struct ReadAhead {
        std::vector<AheadBlock> ring;
        uint32_t head = 0;    // next block to take
        uint32_t filled = 0;  // blocks read and not taken
        bool active = false;  // the ring continues the files' reading (else it is empty and idle)
        bool reading = false; // the thread is reading a block
        bool rest = false;    // the thread reads no more until restarted
        bool stop = false;
        std::mutex lock;
        std::condition_variable changed;
        std::thread thread;
    };
    std::unique_ptr<ReadAhead> m_pAhead;
    bool m_bNoReadAhead = false; // no thread could be started: read in the block call
};
