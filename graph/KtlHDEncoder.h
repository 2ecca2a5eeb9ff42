// KtlHDEncoder: the encoder module (id 8000), through which an encode graph drives the encoder.
//
// It creates the encoder through the KTLEnc_* interface from the encode's configuration file,
// lends the encoder's per-channel input windows to the upstream module through its input block
// (the audio file input writes straight into them; the module copies no samples), applies each
// block's metadata (primary scales, mix coefficients, branch points) before the block's encoder
// call, and passes each call's encoded bytes downstream in its output block. It also gives the
// encoded-file output the container header, the appendix and the MD5 proof of the written file.
//
// Ownership: the module owns the encoder handle, its two blocks and their metadata; it borrows
// the buses and the windows (which belong to the encoder). Operations return an error number
// (8000 + code); the per-block call throws it as a KtlError. Nothing is thrown across the
// KTLEnc_* interface: its failure values become the module's errors and the encoder's last
// message becomes the module's error text.
//
// Process-wide: the encoder mutex, which serialises encoder creation, configuration parsing and
// validation across concurrent encodes, and the list of live modules that the encoder's message
// callback searches (guarded by a lock of its own). Every encoder message reaches the graph
// callback (and so the encode log), saturation warnings with the time at which they happened.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/internal/KtlModule.h"

class CEnc;
template <typename T> class CBuffer;
template <typename T> class CSampleBin;

// Init record of module 8000.
class KtlHDEncoderInit : public KtlModuleData {
  public:
    std::string configFile;          // the encoder configuration file
    std::vector<std::string> labels; // one "<channel set>.<channel>" label per input channel
    // Out: the encoder's explanation when initialisation fails (the module itself is then gone).
    std::string errorText;
};

class KtlHDEncoder : public KtlModule {
  public:
    // Output the configuration asks for.
    enum Mode : uint32_t { MODE_DVD = 1, MODE_MUSIC_DISC = 2, MODE_KTLHD = 3 };

    static constexpr int32_t ERR_NOT_IMPLEMENTED = 8001;
    static constexpr int32_t ERR_STATE = 8003;
    static constexpr int32_t ERR_INIT_OBJECT = 8005;
    static constexpr int32_t ERR_BUS_PORT = 8013;
    static constexpr int32_t ERR_BUS_INVALID = 8014;
    static constexpr int32_t ERR_INIT = 8018; // "Initialization - invalid configuration file"
    static constexpr int32_t ERR_UNINIT = 8019;
    static constexpr int32_t ERR_GET_MODE = 8020;
    static constexpr int32_t ERR_ENCODE_FRAME = 8021;
    static constexpr int32_t ERR_GET_HEADER = 8022;
    static constexpr int32_t ERR_GET_APPENDIX = 8023;
    static constexpr int32_t ERR_GET_MD5 = 8024;
    static constexpr int32_t ERR_CREATE = 8025;
    static constexpr int32_t ERR_CONFIG_OPEN = 8026;
    static constexpr int32_t ERR_CONFIG_STREAM = 8027;
    static constexpr int32_t ERR_CONFIG_PARSE = 8028;
    static constexpr int32_t ERR_CONFIG_INVALID = 8029;
    static constexpr int32_t ERR_INPUT_BUFFER = 8030; // "Unable to obtain input buffer"
    static constexpr int32_t ERR_ENCODED_FRAME = 8031;
    static constexpr int32_t ERR_AUDIO_DATA = 8032;
    static constexpr int32_t ERR_MD5 = 8035; // "Encoded file failed MD5 validation"

    // The channel names of the metadata's primary scales (0-5) and mix coefficients (0-4).
    static const char* const kChannelLabels[6];
    // The matrix the metadata's scales and coefficients apply to.
    static constexpr const char* kMixMatrix = "MixMatrix0";

    KtlHDEncoder();
    ~KtlHDEncoder() override;

    // The encoder mutex: initialised once at start-up and destroyed once at shut-down. Initialise
    // prints "pthread_mutexattr_init_KtlHDEncoder" or "pthread_mutex_init_KtlHDEncoder" with the
    // system's text on failure and returns the system error; 0 on success (also when it exists).
    static int mutexInitialize();
    static int mutexUninitialize();
    // Takes the encoder mutex if it exists; true when taken (release with unlockEncoderMutex).
    static bool lockEncoderMutex();
    static void unlockEncoderMutex();
    static bool encoderMutexExists();

    // The encoder's message callback: every message of a live module's encoder goes to that
    // module's graph callback (code 8001, value B the message code); a saturation warning is
    // logged once per change of text with the time of the block in which it happened.
    static void encCallback(void* owner, unsigned int code, char* text);
    // "Saturation in downmix at hh:mm:ss\n" for a block at `position` samples and `sampleRate`
    // (time 00:00:00 when the rate is 0).
    static std::string saturationMessage(uint64_t position, uint32_t sampleRate);

    int32_t open(KtlModuleData* openData) override;
    int32_t close() override;
    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    int32_t getSettings(KtlModuleData*) override { return ERR_NOT_IMPLEMENTED; }
    int32_t setParameter(uint32_t, float) override { return ERR_NOT_IMPLEMENTED; }
    int32_t getParameter(uint32_t, float*) override { return ERR_NOT_IMPLEMENTED; }
    int32_t setParameter(KtlModuleData*) override { return ERR_NOT_IMPLEMENTED; }
    int32_t getParameter(KtlModuleData*) override { return ERR_NOT_IMPLEMENTED; }
    int32_t unassignBus(KtlModuleBus*) override { return ERR_NOT_IMPLEMENTED; }
    int32_t process(KtlModuleData*) override { return ERR_NOT_IMPLEMENTED; }
    // Port 1: the PCM bus (the input block is handed to its write side); port 2: the encoded bus.
    int32_t assignBus(uint32_t port, KtlModuleBus* bus) override;
    // Encodes one block (null: the end of the stream, which flushes the encoder). Returns the
    // output block (its size may be 0), or null once the last call has been made. Throws 8021
    // when the encoder fails (the error text keeps its explanation).
    void* operator()(void* block) override;

    // Container header and appendix as the encoder builds them now (empty for outputs other than
    // the container file); 8022 / 8023 when the encoder fails.
    virtual int32_t getHeader(KtlDataBuffer& out);
    virtual int32_t getAppendix(KtlDataBuffer& out);
    // Proves by MD5 that the file at `path` holds what the encoder produced: 0 with the file's MD5
    // (32 lower-case hex digits) in `md5Text` (at least 33 bytes), 8035 on a mismatch (text
    // empty), 8024 when the encoder fails.
    virtual int32_t getMD5(const std::string& path, char* md5Text);
    int32_t getMode(Mode& mode);

    // Largest encoded output of one call in bytes (see calculateKtlFrameSizeMax).
    uint32_t getMaxOutputSize() const { return m_nMaxOutputSize; }
    // Samples per channel the encoder takes per call.
    uint32_t getInputFrameSize() const { return m_nInputFrameSize; }
    uint32_t getChannelCnt() const { return m_nChannelCnt; }
    bool isTestDownMix() const { return m_bTestDownMix; }
    const std::string& getErrorText() const { return m_sErrorText; }
    // The encoder handle (null before initialisation); the peak-bit-rate report reads its figures.
    CEnc* getEncoder() const { return m_pEncoder; }

    // (raw + 10 % rounded up in single precision) down to a multiple of 32, plus 32, where
    // raw = bytes per sample x samples x channels.
    static uint32_t calculateKtlFrameSizeMax(uint32_t bytesPerSample, uint32_t frameSize, uint32_t channels);

  private:
    int32_t encoderInit(KtlHDEncoderInit& init);
    // Whether every channel set has the first set's bit width, the one depth at which the input
    // reaches all channels; otherwise the error text names the first set of another width.
    bool inputWidthsMatch();
    int32_t allocAudioData();
    void freeAudioData();
    // Sends the block's changed scales and coefficients and its branch point to the encoder.
    void applyMetadata(const KtlAudioMetadata& meta);
    // Points the input block at the encoder's windows again and hands it to the PCM bus.
    void rearmInputBlock();
    // Hands a block to the write side of the input bus (nothing when that is no PCM bus).
    void setAudioDataIn(KtlAudioData* data);
    KtlAudioData* getAudioDataOut();
    // Lends the used bytes of one of the encoder's buffers; `error` when the encoder fails.
    int32_t lendBuffer(CBuffer<char>* (*get)(CEnc*), int32_t error, KtlDataBuffer& out);
    // Relays one encoder message to the graph callback.
    void relayMessage(unsigned int code, const char* text);

    CEnc* m_pEncoder = nullptr;
    bool m_bTestDownMix = false;
    bool m_bEnd = false; // the last encoder call has been made
    std::string m_sErrorText;
    std::string m_sLastSaturation;
    std::string m_sStreamFault;             // first frame-check or output-size warning
    std::vector<CSampleBin<int>*> m_stores; // each input channel's window, in label order
    CBuffer<char>* m_pLastResult = nullptr;
    uint32_t m_nChannelCnt = 0;
    uint32_t m_nInputFrameSize = 0; // samples per channel per call
    uint32_t m_nMaxOutputSize = 0;  // bytes
    uint64_t m_nLastPosition = 0;   // position of the last input block (samples)
    uint32_t m_nLastSampleRate = 0; // its sample rate; 0 before any block
    float m_rLastPrmScale[8];
    float m_rLastMixCoeff[8];
    KtlModuleBus* m_pInBus = nullptr;
    KtlModuleBus* m_pOutBus = nullptr;
    std::vector<KtlModuleBus*> m_inBuses;
    std::vector<KtlModuleBus*> m_outBuses;
    KtlAudioData* m_pInData = nullptr;
    KtlAudioData* m_pOutData = nullptr;
    KtlAudioMetadata m_inMeta;
    KtlAudioMetadata m_outMeta;
};
