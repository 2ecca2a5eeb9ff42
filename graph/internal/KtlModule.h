// Module framework of the audio processing graph: the module base class, the records that
// travel between modules, the byte-buffer record and the error numbering.
//
// Error numbers: 0 is success; a failure is a module base plus a code (1000 graph, 2000 audio
// bus, 3000 audio file input, 8000 encoder, 12000 encoded-file output, 13000 AAF scaling,
// 14000 branch points, 15000 downmix-saturation report). Codes 1 to 17 mean the same in every
// module (KtlErrCode). Operations return their error number; the per-block operation
// `operator()` and the bus constructor throw it as a KtlError (int32_t).
#pragma once

#include <cstdint>
#include <string>

// The type of every error number of the graph; thrown by value.
using KtlError = int32_t;

// Codes shared by every module (add the module's base).
enum KtlErrCode : int32_t {
    KTL_ERR_NOT_IMPLEMENTED = 1,        // "Function not implemented"
    KTL_ERR_MODULE_INVALID = 2,         // "Module invalid"
    KTL_ERR_STATE_INVALID = 3,          // "Module state invalid"
    KTL_ERR_OPEN_OBJECT = 4,            // "Module open object invalid"
    KTL_ERR_INIT_OBJECT = 5,            // "Module initialization object invalid"
    KTL_ERR_PARAMETER = 6,              // "Parameter invalid"
    KTL_ERR_PARAMETER_OBJECT = 7,       // "Parameter object invalid"
    KTL_ERR_INPUT_OBJECT = 8,           // "Input object invalid"
    KTL_ERR_OUTPUT_OBJECT = 9,          // "Output object invalid"
    KTL_ERR_DATA_OBJECT = 10,           // "Data object invalid"
    KTL_ERR_DATA_TYPE_INVALID = 11,     // "Data type invalid"
    KTL_ERR_DATA_TYPE_UNSUPPORTED = 12, // "Data type unsupported"
    KTL_ERR_BUS_PORT = 13,              // "Bus port unsupported"
    KTL_ERR_BUS_INVALID = 14,           // "Bus invalid"
    KTL_ERR_BUS_UNASSIGNED = 15,        // "Bus unassigned"
    KTL_ERR_BUS_CHANNELS = 16,          // "Bus channel count insufficient"
    KTL_ERR_METADATA = 17,              // "Metadata invalid"
};

// Module error bases.
enum KtlErrBase : int32_t {
    KTL_ERRBASE_GRAPH = 1000,
    KTL_ERRBASE_AUDIOBUS = 2000,
    KTL_ERRBASE_AUDIOFILEIN = 3000,
    KTL_ERRBASE_ENCODER = 8000,
    KTL_ERRBASE_ENCFILEOUT = 12000,
    KTL_ERRBASE_AAFFILE = 13000,
    KTL_ERRBASE_BRANCHPT = 14000,
    KTL_ERRBASE_DMIXSATFILE = 15000,
};

// Module ids.
enum KtlModuleId : uint32_t {
    KTL_MODULE_AUDIOFILEIN = 3000,
    KTL_MODULE_HDENCODER = 8000,
    KTL_MODULE_ENCFILEOUT = 12000,
    KTL_MODULE_AAFFILE = 13000,
    KTL_MODULE_BRANCHPT = 14000,
    KTL_MODULE_DMIXSATFILE = 15000,
};

// Data types carried by a bus (see KtlAudioMetadata::getDataSize).
enum KtlDataType : uint32_t {
    KTL_DATA_PCM8 = 832,   // 8-bit samples, right-justified in int32_t words
    KTL_DATA_PCM16 = 1632, // 16-bit samples, right-justified in int32_t words
    KTL_DATA_PCM24 = 2432, // 24-bit samples, right-justified in int32_t words
    KTL_DATA_PCM32 = 18,   // full 32-bit sample words
    KTL_DATA_OTHER = 100,  // no element size: what a bit depth other than 8, 16 or 24 maps to
    KTL_DATA_BYTES = 102,  // encoded stream bytes
};

// Metadata flag values.
enum : uint64_t {
    KTL_META_PRM_SCALES = 1,
    KTL_META_MIX_COEFFS = 2,
    KTL_META_BRANCH_POINT = 4,
};

// Message callback of a module: user data, value A, code, value B, value C (the address of a
// NUL-terminated text, or 0).
typedef int (*KtlModuleCallback)(void* user, uint64_t valueA, int32_t code, uint64_t valueB, uint64_t valueC);

// Base of every record handed to a module: init records, settings records and data blocks.
class KtlModuleData {
  public:
    virtual ~KtlModuleData() = default;
};

// Base of every bus.
class KtlModuleBus {
  public:
    virtual ~KtlModuleBus() = default;
};

// Descriptor of one channel buffer. The buffer is not owned. Elements are int32_t words for PCM
// data types and bytes for data type 102.
struct KtlChBuf {
    void* pData = nullptr;  // address of the channel's buffer
    uint32_t nValid = 0;    // valid elements in it
    uint32_t nCapacity = 0; // capacity in elements
};

// Per-block metadata.
struct KtlAudioMetadata {
    uint32_t index = 0;          // position of the block in its bus's ring
    uint32_t dataType = 0;       // data type of the bus that owns the block
    uint32_t valid = 0;          // 1 while the block holds data its reader has not taken
    uint32_t sampleRate = 0;     // samples per second
    uint64_t position = 0;       // timeline position of the block's first sample
    uint32_t dmixSaturation = 0; // the encoder reported downmix saturation in this block
    uint64_t flags = 0;          // KTL_META_* values
    float prmScale[8];           // L, R, C, Ls, Rs, LFE1; -1.0 = not set
    float mixCoeff[8];           // L, R, C, Ls, Rs; -1.0 = not set
    uint32_t branchPoint = 0;    // nonzero when a branch point falls within the block

    KtlAudioMetadata();
    // Element size in bytes of a data type; 0 for a type that is not valid.
    static uint32_t getDataSize(uint32_t dataType);
};

// One block of data passed from module to module.
class KtlAudioData : public KtlModuleData {
  public:
    KtlChBuf* chBufs = nullptr;           // one descriptor per channel, owned
    uint32_t chCnt = 0;                   // number of descriptors
    uint32_t size = 0;                    // samples (PCM) or bytes (encoded) per channel; 0 = empty
    KtlAudioMetadata* metadata = nullptr; // not owned

    KtlAudioData() = default;
    // Allocates `channels` zeroed descriptors (std::bad_alloc on failure).
    explicit KtlAudioData(uint32_t channels);
    ~KtlAudioData() override;
    KtlAudioData(const KtlAudioData&) = delete;
    KtlAudioData& operator=(const KtlAudioData&) = delete;

    void chBufArrayAlloc(uint32_t channels);
    void chBufArrayFree();
    // Sets the four members to empty (does not release the descriptors).
    void initialize();
};

// A borrowed run of bytes.
struct KtlDataBuffer {
    const uint8_t* pData = nullptr;
    uint32_t nLength = 0;
};

// One channel of a bus: one descriptor per block of the bus.
class KtlAudioChannel {
  public:
    KtlChBuf* bufs = nullptr;
    uint32_t bufCnt = 0;
    std::string name;

    KtlAudioChannel() = default;
    ~KtlAudioChannel();
    KtlAudioChannel(const KtlAudioChannel&) = delete;
    KtlAudioChannel& operator=(const KtlAudioChannel&) = delete;

    void bufArrayAlloc(uint32_t blocks);
    void bufArrayFree();
};

// Abstract base of every processing module.
//
// States: 1 closed, 2 open, 3 initialized. A concrete constructor sets its id and name; a
// concrete initialize returns its code 3 unless the state is 2 and its code 5 without an init
// record, and calls its own uninitialize on any later failure.
class KtlModule {
  public:
    enum State : uint32_t { STATE_CLOSED = 1, STATE_OPEN = 2, STATE_INITIALIZED = 3 };

    KtlModule();
    virtual ~KtlModule();
    KtlModule(const KtlModule&) = delete;
    KtlModule& operator=(const KtlModule&) = delete;

    virtual int32_t open(KtlModuleData* openData);
    virtual int32_t close();
    virtual int32_t initialize(KtlModuleData* initData);
    virtual int32_t uninitialize();
    virtual int32_t getSettings(KtlModuleData* settings) = 0;
    virtual int32_t setParameter(uint32_t id, float value) = 0;
    virtual int32_t getParameter(uint32_t id, float* value) = 0;
    virtual int32_t setParameter(KtlModuleData* data) = 0;
    virtual int32_t getParameter(KtlModuleData* data) = 0;
    virtual int32_t assignBus(uint32_t port, KtlModuleBus* bus) = 0;
    virtual int32_t unassignBus(KtlModuleBus* bus) = 0;
    virtual int32_t process(KtlModuleData* data) = 0;
    // Per-block operation: takes the previous module's output block (KtlAudioData*, or null at the
    // end of the stream) and returns this module's output block or null. Throws KtlError.
    virtual void* operator()(void* block) = 0;

    void setInputObject(KtlModule* module) { m_pInput = module; }
    void setOutputObject(KtlModule* module) { m_pOutput = module; }
    KtlModule* getInputObject() const { return m_pInput; }
    KtlModule* getOutputObject() const { return m_pOutput; }

    // Message callback, set by the graph.
    void setCallback(void* user, KtlModuleCallback callback) {
        m_pCallbackData = user;
        m_pCallback = callback;
    }
    void* getCallbackData() const { return m_pCallbackData; }
    KtlModuleCallback getCallback() const { return m_pCallback; }

    uint32_t getId() const { return m_nId; }
    const std::string& getName() const { return m_sName; }
    uint32_t getState() const { return m_nState; }
    uint64_t getStatus() const { return m_nStatus; }
    const std::string& getBuildStamp() const { return m_sBuild; }
    uint32_t getVersionMajor() const { return m_nVersionMajor; }
    uint32_t getVersionMinor() const { return m_nVersionMinor; }
    uint32_t getVersionRevision() const { return m_nVersionRevision; }

    // The build stamp every module carries.
    static const char* const kBuildDate;
    static const char* const kBuildTime;

  protected:
    // Sends a message through the callback when one is set; returns its result or 0.
    int sendMessage(uint64_t valueA, int32_t code, uint64_t valueB, const char* text);
    // Sets id, name and the version numbers 1, 0, 0 (called by concrete constructors).
    void setIdentity(uint32_t id, const std::string& name);

    uint64_t m_nStatus = 0;
    uint32_t m_nId = 0;
    std::string m_sName;
    uint32_t m_nVersionMajor = 0;
    uint32_t m_nVersionMinor = 0;
    uint32_t m_nVersionRevision = 0;
    std::string m_sBuild;
    uint32_t m_nState = STATE_CLOSED;
    void* m_pCallbackData = nullptr;
    KtlModuleCallback m_pCallback = nullptr;
    KtlModule* m_pInput = nullptr;
    KtlModule* m_pOutput = nullptr;
};
