// The encoder configuration and the state of one encode.
#pragma once

#include <md5.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/internal/CoeffEvents.h"
#include "core/CoreBankConfig.h"
#include "encoder/internal/CoreParams.h"
#include "encoder/KTLEnc.h"
#include "streamformat/KTLintA.h"
#include "timecode/TCmath.h"
#include "streamformat/Buffer.h"
#include "lossless/SampleBin.h"

class CKTLEncTimeDProc;
class CKTLEncChSetObj;
class CKTLEncSubStream;
class CKTLHDFile;
class CMatrix;
class CKTLEncMixConfig;
class CKTLEncSpkrRemap;
class CKTLEncSpkrConfig;
class KTLEncGenConfig;
class CKTLSubStrmFrm;
class CKTLAssetHeader;
struct CAudioPtrs;

// One MD5 digest record: the context, the 16-byte digest, the final flag and the digest as
// lower-case hexadecimal text. Updated only until it is final.
class MD5 {
  public:
    MD5();
    void Update(const void* data, size_t length);
    void Final();

    MD5_CTX m_Context;
    unsigned char m_Digest[16] = {};
    bool m_bFinal = false;
    std::string m_sDigest;
};

// Digests the bytes handed to it into one MD5 record on a thread of its own, in the order they
// were handed in, so that the caller does not wait for the digest. The bytes are copied; at
// most kMaxQueued of them wait at a time (Update waits for room). Final waits until every byte
// is digested and makes the record final. Destroying it drops what was not digested.
class CBackgroundDigest {
  public:
    explicit CBackgroundDigest(MD5& digest) : m_Digest(digest) {}
    ~CBackgroundDigest();
    CBackgroundDigest(const CBackgroundDigest&) = delete;
    CBackgroundDigest& operator=(const CBackgroundDigest&) = delete;

    void Update(const void* data, size_t length);
    void Final();

    static constexpr size_t kMaxQueued = size_t(64) << 20;
    // Bytes that gather before a sleeping thread is woken: a wake-up costs the caller a system
    // call, which is not to be paid for each of the small pieces an encode hands in.
    static constexpr size_t kWakeBytes = size_t(1) << 20;
    // Digested pieces kept for reuse at most (enough for the pieces of a few batches).
    static constexpr size_t kMaxSpares = 512;

  private:
    void Run();

    MD5& m_Digest;
    std::mutex m_Lock;
    std::condition_variable m_Wake; // bytes or the stop for the thread
    std::condition_variable m_Room; // the thread took a piece
    std::deque<std::vector<unsigned char>> m_Queue;
    // Digested pieces kept for the next copies: a fresh block for every piece costs a heap call
    // and the first touch of its pages (the heap's top is given back while batches come and go).
    std::vector<std::vector<unsigned char>> m_Spare;
    size_t m_nQueued = 0; // bytes in m_Queue and in the piece being digested
    bool m_bStop = false;
    bool m_bFlush = false;    // Final wants every queued byte digested
    bool m_bWaiting = false;  // the thread sleeps on m_Wake
    bool m_bWorking = false;  // the thread takes queued pieces without waiting for a batch
    bool m_bNoThread = false; // none could be started: digested by the caller
    std::thread m_Thread;
};

// Warning numbers of the message table.
enum : unsigned int {
    KTLENC_MSG_OK = 0,
    KTLENC_MSG_ES_DMIX_SATURATION = 0x20000,
    KTLENC_MSG_BUFFER_OUT_MISMATCH = 0x20001,
    KTLENC_MSG_PREPROCESS4ES_CHANNELS = 0x20002,
    KTLENC_MSG_PREPROCESS4ES_XMODE = 0x20003,
    KTLENC_MSG_END = 0x20004,
};

// Encode-mode bits.
enum : unsigned int {
    KTLENC_MODE_LOSSLESS = 0x1,
    KTLENC_MODE_XLL_EMBED_STEREO = 0x2,
    KTLENC_MODE_LEGACY_ES_DMIX = 0x4,
    KTLENC_MODE_SCALABLE_LSB = 0x8,
    KTLENC_MODE_TIMESTAMP = 0x10,
    KTLENC_MODE_SECONDARY_AUDIO = 0x20,
    KTLENC_MODE_PRIMARY_IN_EXTSS = 0x40,
    KTLENC_MODE_LOSSY = 0x80,
    KTLENC_MODE_LBR = 0x100,
    KTLENC_MODE_NAV_TABLE = 0x200,
    KTLENC_MODE_NAV_IN_FRAMES = 0x400,
    KTLENC_MODE_LTRT = 0x800,
    KTLENC_MODE_MIXING_ASSET = 0x1000,
    KTLENC_MODE_LBR_EMBED_STEREO = 0x2000,
    KTLENC_MODE_UNDEFINED_CHCFG = 0x4000,
    KTLENC_MODE_AMBISONIC = 0x8000,
    KTLENC_MODE_TEST_DMIX_SATURATION = 0x10000,
    KTLENC_MODE_CORE_X96_XLL = 0x20000,
    KTLENC_MODE_NO_BCCORE = 0x40000,
    KTLENC_MODE_1TO1_MIXING_ASSET = 0x80000,
    KTLENC_MODE_EXTSS_ONLY = 0x100000,
    KTLENC_MODE_LOWBITRATE_CORE = 0x200000,
};

// Longest formatted message, in characters; longer texts are cut.
constexpr int KTLENC_MAX_MESSAGE = 2999;

struct KTLEncErrMsg {
    unsigned int code;
    const char* text;
};

// What the configuration asked for, as the configuration-file scanner read it (with the mix
// asset name of the C interface). Filled before validation and read through
// Config_type::Request() after; nothing the encode derives is written here. Settings the
// validation or the core set-up still amend in place keep a working copy of the same name in
// Config_type, which starts as the asked value.
struct ConfigRequest {
    uint32_t m_nuAskedEncodeMode = 0; // encode-mode bits the file turned on
    // The bit rate asked for (BITRATE of LOSSY or LBR, b/s; 0 when none was given).
    int32_t m_nRequestedBitRate = 0;
    int32_t m_nMediaType = 0;
    std::string m_sMediaTypeName = "Not Set!";
    // value word of the last MEDIA_TYPE line; AUTOPILOT, which also names the media type,
    // leaves it alone; empty when the file has no MEDIA_TYPE line
    std::string m_sMediaTypeKeyValue;
    int32_t m_nDiscKind = 0; // media type 7: 0 HD DVD, 1 Blu-ray, 2 internal test
    bool m_bAttenuateRearCh = false;
    bool m_bESPhaseShift = false;
    bool m_bPreMixedES = false;
    int32_t m_nDialNorm = 31; // 1 to 31 (the DIALOGNORM value without its sign)
    bool m_bDialNormEnabled = false;
    bool m_bDRCEnable = false;
    int32_t m_nDRCProfile = 0;
    std::string m_sTCRate = "29.97 DROP";
    std::string m_sTCStart = "00:59:58;00";
    std::string m_sTCRef;
    std::string m_sFileInfo;
    std::string m_sMixAssetName;
    bool m_bMixAssetNameSet = false;
    int32_t m_nNavTableInterval = 0;
    int32_t m_nPrmScaleMode = 0; // primary-scaling mode: 1 single, 2 multiple
    bool m_bFullExtCRC = false;
    float m_rBandLimitRatio = 0.0f;
    int32_t m_nCtrlMixerDRC = 2;
    int32_t m_nLimitDRCPercent = 100;
    float m_rCustomDRCdB = 0.0f;
    float m_rPostMixGainAdj = 0.0f;
    int32_t m_nNumFadeInFrames = 0;
    bool m_b0dBDmixScale = false;
    std::string m_sAssetInfo;
    bool m_bAssetInfoPresent = false;
};

// The facts of the validated encode the bit rates depend on besides the request.
struct PlanFacts {
    int32_t m_nMediaType = 0; // the working media type
    int32_t m_nEncSampleRate = 0;
    int32_t m_nAMODE = -1;
    int32_t m_nInputChannels = 0;
    // The media rate the validation fixed (PlanMediaBitRate of CD and DVD-Video media); without
    // one the plan starts from the asked rate.
    std::optional<int32_t> m_ValidatedMediaBitRate;
};

// What an encode derives from its request: the bit rates, each under its own name, the frame
// sizes and the core's parameter block (header codes, bit budgets, subband limits, block timing).
// Config_type holds one, written once at the end of the core set-up; until then every field is
// at its default.
struct ConfigPlan {
    bool m_bDerived = false; // written by the derivation
    // The asked rate held to the rules of CD and DVD-Video media (754500 or 1509750 b/s at 48
    // and 96 kHz, 1234800 at 44.1 and 88.2 kHz); on other media the asked rate.
    int32_t m_nMediaBitRate = 0;
    // The rate the core's set-up starts from: the media rate, or, when none was asked, the
    // default of CD and DVD-Video media.
    int32_t m_nTargetBitRate = 0;
    // The rate the core's set-up settled on (a rate of its table, the CD or the DVD-Video rate;
    // the target rate of a low-bit-rate encode): its RATE code is searched from it.
    int32_t m_nSetupBitRate = 0;
    // The rate the frames code: the bits of a whole frame (core and the extensions beside it in
    // the core substream) at the encode sample rate; the set-up rate of a low-bit-rate encode.
    int32_t m_nCodedBitRate = 0;
    // Samples a frame codes at the core's rate (at most 48 kHz), and at the encode sample rate
    // (doubled above 48 kHz; a low-bit-rate frame's samples at its input rate).
    int32_t m_nFrameSize = 0;
    int32_t m_nFrameSizeAtInputRate = 0;
    // The core encoder's parameter block with its frame budgets.
    KTLCoreParams m_Core;
    // The dialnorm code the frames carry: 31 less the asked DIALOGNORM value (0 when none).
    int32_t m_nDialNormCode = 0;
    // The DRC profile the frames carry: the asked one on broadcast, else 0.
    int32_t m_nDRCProfile = 0;
};

// The media rate of a request on the validated encode (see ConfigPlan::m_nMediaBitRate); the
// asked rate at a sample rate the media do not code.
int32_t PlanMediaBitRate(const ConfigRequest& request, const PlanFacts& facts);
// The part of the plan the request and the facts give alone: the media rate and the target
// rate. The core set-up adds the set-up and coded rates.
ConfigPlan DeriveBitRatePlan(const ConfigRequest& request, const PlanFacts& facts);

// The core's filter-bank geometry and buffers (with the lossy/lossless flags, the LFE flag and
// the extended channel count they read) are the CoreBankConfig part of the configuration.
class Config_type : public CoreBankConfig {
  public:
    explicit Config_type(KTLEncMsgCallback callback);
    ~Config_type() override;
    Config_type(const Config_type&) = delete;
    Config_type& operator=(const Config_type&) = delete;

    void Init();
    void PreDefinedMatrices();

    // What the configuration asked for; read only.
    const ConfigRequest& Request() const { return m_Request; }
    // Takes a request built without a configuration file (a test's, say) in place of the one
    // scanned so far; the working copies of the amended settings keep their values. Only before
    // the validation.
    void AdoptRequest(const ConfigRequest& request) { m_Request = request; }
    // The mix asset name the C interface asks for, as a MIX_ASSET_NAME line would.
    void AskMixAssetName(const std::string& name);

    void SetEncodeMode(unsigned int mode, bool on);
    bool GetEncodeMode(unsigned int mode) const;

    // Runs the configuration-file scanner over the stream; a syntax error or an item the
    // scanner cannot hold ends in kERROR.
    void ParseConfigStream(std::istream* stream);
    // Parses the generator's configuration text once.
    bool GenParseConfigStream();
    // Reads a coeff file into the event list and lists it on standard output; an invalid
    // timecode or a fatal scanner condition ends in kERROR.
    void ParseCoeffStream(std::istream* stream);
    // Writes the primary-audio fade-down and fade-up events of a secondary-audio encode into
    // the empty event list; false (list unchanged) when the encode does not qualify.
    bool CreateDynSecFadeInOut(unsigned steps, unsigned fadeInFrames, unsigned fadeOutFrames,
                               unsigned durationSamples, float gainDB);

    [[noreturn]] void kERROR(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The core banks' failures end the encode as kERROR does.
    [[noreturn]] void Fail(const char* text) override;
    void kWARN(unsigned int code);
    void kWARN(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void kINFO(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static const char* GetMessage(int code);
    // Messages of a frame prepared while frames before it are still being coded: while a list
    // is held, kWARN texts go into it, and kERROR puts its text there and throws without writing
    // it. ReplayHeld writes them when the frame's turn comes, as they would have been written
    // then (an error ends the encode as kERROR does).
    struct HeldMessage {
        unsigned code; // warning code, 0 for a text
        std::string text;
        bool error;
    };
    std::vector<HeldMessage>* m_pHeld = nullptr;
    void ReplayHeld(const std::vector<HeldMessage>& held);

    void kDUMP(const char* path, const int* first, const int* second, int count);
    void kDUMP(const char* path, const float* first, const float* second, int count);
    void kDUMP(const char* path, const int* first, const float* second, int count);

    const char* GetLastMessage() const { return m_sLastMessage.c_str(); }
    void SetOwner(void* owner) { m_pOwner = owner; }

    // Finds a channel set or a matrix by name; null when none.
    CKTLEncChSetObj* FindChSetObj(const std::string& name) const;
    CMatrix* FindMatrix(const std::string& name) const;

    // ---- configuration check and validation (ConfigValidate.cpp) ----
    // Runs the driver's structural checks; sets the summary flags and the check-done flag.
    int CheckConfigStream(CKTLEncTimeDProc& driver);
    // Validates step by step; returns only when every step passed, else kERROR (or the
    // thrown "EncoderConfigError" of the lossless ES-matrixing case).
    void ValidateConfigStream(CKTLEncTimeDProc& driver);
    int DeriveEmbedStereoAMODE(const CKTLEncTimeDProc& driver) const;
    // Timecode clock (32000, 44100, 48000 or 0) of the encode sample rate.
    uint32_t DeriveTimecodeClock() const;

    // ---- extension-substream header metadata (SubStrmMetadata.cpp) ----
    // Fills the frame's header with the default descriptor of this encode; false for a null
    // frame or when the mixing or remap metadata cannot be set.
    bool SetupDefaultSubStreamHdr(const CKTLEncTimeDProc& driver, CKTLSubStrmFrm* frame, unsigned frameNumber,
                                  bool mixMapFlag);
    // Declares the core as the asset's first component, with the sync fields every frame's
    // header gives it, so that a scratch header measures what the frames' headers take.
    static bool DeclareCoreComponent(CKTLSubStrmFrm& frame);
    bool SetupSubStreamHdrDRC(CKTLSubStrmFrm* frame);
    bool AddMixConfigData2SubStreamHdr(const CKTLEncTimeDProc& driver, CKTLSubStrmFrm* frame, unsigned asset,
                                       bool mixMapFlag);
    bool AddMixingMetaData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned asset, bool mixMapFlag);
    bool AddOne2OneMixingMetaData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned asset);
    bool AddSpkrRemapData2SubStreamHdr(CKTLSubStrmFrm* frame, unsigned asset);
    bool DeriveOne2OneMixingFlag(bool staticList) const;
    bool GetMixingEnblPerChMainAudioScale() const;
    bool VerifyMixingEnblPerChMainAudioScale();
    bool VerifyOne2OneMixing();
    bool UpdatePanMixing(bool mixMapFlag);
    // Down-mix coefficient code (1-241 with its sign bit) of a gain; always true.
    static bool KTLConvertDownMixCoeffToCode(bool a, bool b, bool c, bool d, float dB, unsigned& code);

    // ---- per-frame dynamic metadata (DynMetaData.cpp) ----
    static constexpr unsigned kDynSlots = 14;   // frame slots (arrays always hold 14)
    static constexpr unsigned kDynSlotsLBR = 5; // frame slots of a low-bit-rate encode
    static constexpr int kDynDRCProfile = 0;    // m_pDynArrays index: DRC profile per slot
    static constexpr int kDynDialNorm = 1;      // m_pDynArrays index: dialnorm per slot
    static constexpr int kDynLBRDRC = 2;        // m_pDynArrays index: low-bit-rate DRC code per slot
    static constexpr int kDynLBRStereoDRC = 3;  // m_pDynArrays index: its embedded-stereo code per slot
    unsigned NumDynSlots() const;
    bool InitDynMetaDataConfig();
    bool InitDynMatrix();
    bool InitDynMixConfig();
    // Copies slot from into slot to; a copy that cannot be made ends in kERROR.
    bool InitDynMetaDataConfigForNextFrm(unsigned to, unsigned from);
    bool InitDynMatrixForNextFrm(unsigned to, unsigned from);
    bool InitDynMixConfigForNextFrm(unsigned to, unsigned from);
    bool InitDynMetaDataConfigForNextBlock(unsigned to, unsigned from);
    bool UpdatePostEncodeFrameState();
    bool UpdateDynDisableESDownMix(bool on);
    bool UpdateDynDisableADPCM(bool on);
    bool UpdateDynEnableBranchPt(bool on);
    bool UpdateDynPostMixGainAdj(float dB);
    bool UpdateDRCProfile(unsigned profile);
    bool UpdateDynDialNormPar(unsigned value);
    bool UpdateMixPrmScale(const std::string& matrix, const std::string& output, float dB);
    bool UpdateDownMixPrmScale(const std::string& matrix, const std::string& output, float dB);
    bool UpdateMatrixPrmScale(const std::string& matrix, const std::string& output, float dB);
    bool UpdateMixCoeff(const std::string& matrix, const std::string& input, const std::string& output,
                        float dB);
    bool UpdateDownMixCoeff(const std::string& matrix, const std::string& input, const std::string& output,
                            float dB);
    bool UpdateMatrixMixCoeff(const std::string& matrix, const std::string& input, const std::string& output,
                              float dB);
    bool ResetOne2OneMixPrmScale(float dB);
    bool GetPerformFadeInFlag() const;
    // Q15 fade-in gain (0x8000 = 1.0) of a step; unity when there are no fade-in frames.
    void CalFadeInScale(unsigned frameSize, int step, unsigned& gain) const;

    // ---- bit rates: the asked one is the request's, those derived from it the plan's ----
    // While the core set-up runs, the plan it is deriving (the driver's set-up reads the frame
    // sizes back from it); after, the plan it stored.
    const ConfigPlan& Plan() const { return m_pDerivingPlan != nullptr ? *m_pDerivingPlan : m_Plan; }
    // The same plan, to write: the core set-up's steps, the engines' set-up that amends the
    // block it measures (the filter bank, a header beside the core, the low-bit-rate frame
    // length), and tests that lay a plan out by hand.
    ConfigPlan& AmendPlan() { return m_pDerivingPlan != nullptr ? *m_pDerivingPlan : m_Plan; }
    // The media rate as the validation fixes it, for the readers that run before the derivation
    // (the plan holds it after); until the validation, the asked rate.
    int32_t MediaBitRate() const { return m_MediaBitRate.value_or(m_Request.m_nRequestedBitRate); }
    // For readers that run both before and after the derivation: the coded rate once derived,
    // before that the media rate (which the derivation starts from).
    int32_t CodedOrMediaBitRate() const {
        return Plan().m_bDerived ? Plan().m_nCodedBitRate : MediaBitRate();
    }
    // The facts of this encode the plan's rates depend on.
    PlanFacts CurrentPlanFacts() const {
        return PlanFacts{m_nMediaType, m_nEncSampleRate, m_nAMODE, m_nInputChannels, m_MediaBitRate};
    }

    // ---- core encoding parameters (CoreParams.cpp, BackwCompCore.cpp) ----
    int SetEncodingParameters(CKTLEncTimeDProc& driver);
    int SetupCD();
    int SetupDVD(int bitRate);
    // Index of the table entry nearest to rate (a midpoint takes the lower entry).
    int ChooseBRGroup(int rate, const int* table, int count);
    int SetupNewBackwCompAppl(const CKTLEncTimeDProc& driver, int requested);
    void SetupNewBackwCompAppl_MIPS_Control(int channels, int groupRate);
    void SetupNewBackwCompAppl_MIPS_Control_IgnoreMot009(int channels, int groupRate);
    int SetupLBREncodingParameters(CKTLEncTimeDProc& driver);
    static const int anNumCh[10];
    static const int nBitRateGroups[32];
    static const int nBRpChGroups[18];
    static const int nBRpCh_nActSBnVQnJICfnJICsnHuffAu[18][5];

    // ---- frame input and output (FrameIO.cpp) ----
    CSampleBin<int>* GetDataIn(CKTLEncTimeDProc& driver, const std::string& label);
    CSampleBin<int>* GetDataIn(CKTLEncTimeDProc& driver, unsigned int mask);
    CSampleBin<int>* GetDataInByChIndex(CKTLEncTimeDProc& driver, unsigned int index);
    unsigned GetNumChannels(const CKTLEncTimeDProc& driver) const;
    char** GetNamesOut(CKTLEncTimeDProc& driver);
    // Bytes the driver produced in this call; empty before the encode is ready and after the
    // last call.
    CBuffer<char>* EncodeFrame(CKTLEncTimeDProc& driver, bool last, unsigned int samples);
    CBuffer<char>* GetKTLHDHeader(CKTLEncTimeDProc& driver);
    CBuffer<char>* GetKTLHDAppendix(CKTLEncTimeDProc& driver);
    bool ReallocEncodeOutBuffer(unsigned int count);
    // Lays the inputs of all sets out in the engines' channel order; returns the set count.
    int CollectInputDataForBand(CAudioPtrs* ptrs, int band, int stride);
    bool HaveExtSubStream() const;

    // ---- media verification (MediaVerify.cpp) ----
    // Proves the written file against the digests kept in memory; md5Text (33 chars or null)
    // receives the file's MD5 on success, else the empty string.
    bool VerifyMedia(const std::string& path, char* md5Text);
    bool VerifyMedia(FILE* file, char* md5Text);

    // ---- summary (ConfigSummary.cpp) ----
    void DisplayEncoderConfig();
    void DumpInfo();

    // ---- channel queries (ChannelQueries.cpp) ----
    bool PrmChSetHasCoreAltSrrdPrmCh() const;
    bool PrmChSetHasCoreAltSrrdCsPrmCh() const;
    int GetObjectByChIndex(int ch, int& inSet) const;
    bool GetChMaskForCh(int ch, unsigned int& mask) const;
    bool GetChIndexFromChMask(unsigned int mask, int& ch, int& set) const;

    static const KTLEncErrMsg EN_US_ERRMSG[];

    // ---- owned objects ----
    CKTLHDFile* m_pKTLHDFile = nullptr;
    CKTLEncSpkrRemap* m_pSpkrRemap = nullptr;
    CKTLEncSpkrConfig* m_pSpkrConfig = nullptr;
    KTLEncGenConfig* m_pGenConfig = nullptr;
    functions m_DynEvents;                            // dynamic-metadata event list
    CKTLEncSubStream* m_pEncSubStream = nullptr;      // created by the driver's Init
    std::vector<CKTLEncChSetObj*> m_ChSetObjs;        // file order, then PACKAGE order
    std::vector<CMatrix*> m_Matrices;                 // predefined first, then file order
    std::vector<std::vector<CMatrix*>> m_FrmMatrices; // per-frame copies
    std::vector<std::string> m_PackageList;           // PACKAGE names in order
    std::vector<CKTLEncMixConfig*> m_MixConfigs;      // MIXCONFIG blocks
    std::vector<std::vector<CKTLEncMixConfig*>> m_FrmMixConfigs;
    TCmath m_TCmath;
    CKTLintA* m_pDynArrays[4] = {};   // per-frame flag and gain arrays
    std::vector<void*> m_WorkBuffers; // aligned work buffers

    CBuffer<char> m_EncOutBuf;        // bytes of the current EncodeFrame call
    CBuffer<char> m_BlackoutBuf;      // the blackout frame
    CBuffer<char> m_KTLHDHeaderBuf;   // container header
    CBuffer<char> m_KTLHDAppendixBuf; // container appendix

    MD5 m_FileMD5, m_StreamMD5, m_HeaderMD5, m_AppendixMD5;
    CBackgroundDigest m_StreamDigest{m_StreamMD5}; // the stream's bytes into m_StreamMD5

    // ---- messages ----
    std::ostream* m_pInfoStream;
    std::ostream* m_pWarnStream;
    KTLEncMsgCallback m_pCallback = nullptr;
    void* m_pOwner = nullptr;
    std::string m_sLastMessage;

    // ---- settings ----
    // Working copies of asked settings that the validation or the core set-up amend: each starts
    // as the value the request holds (the scanner writes both). The dialnorm code and the DRC
    // profile the set-up derives are the plan's.
    int32_t m_nMediaType = 0;        // a disc mixing asset with a low-bit-rate core is set up as broadcast
    bool m_bAttenuateRearCh = false; // dropped for layouts without rear channels
    bool m_bESPhaseShift = false;    // dropped where the layout or the extension rules it out
    std::string m_sTCRef;            // the start timecode when none was asked
    bool m_bMixAssetNameSet = false; // dropped when a mixing asset has no usable name
    int32_t m_nNumFadeInFrames = 0;  // 0 once the fade-in is done
    uint32_t m_nuEncodeMode = 0;     // the asked bits with those the validation adds or drops

    int32_t m_nLBRTarget = 0; // low-bit-rate target: 1 HD DVD, 2 Blu-ray, 3 broadcast, 999 test
    bool m_bLossyLossless = false;
    int32_t m_nBitsPerSample = 0;
    int32_t m_nMaxSampleRate = 0;
    int32_t m_nEncSampleRate = 0;
    int32_t m_nAMODE = -1;
    int32_t m_nDiscreteES = 0;
    int32_t m_nExtraChannels = 0;
    int32_t m_nInputChannels = 0;
    int32_t m_nNumChSets = 0;
    bool m_bDownMixSaturated = false;
    double m_rFadeInStartLevel = 0.0; // amplitude at the start of a fade-in (-30 dB)
    bool m_bCheckDone = false;
    bool m_bGenerated = false;
    bool m_bReady = false;
    bool m_bLastCallSeen = false;
    // The caller takes the bytes whenever they come: a completed block's bytes may come back up
    // to two block calls later (all of them by the last call), while the frame workers code it
    // and the caller reads on. Off: every call returns the blocks its input completed.
    bool m_bOutputMayLag = false;
    bool m_bEncodeCalled = false; // EncodeFrame has run once: the lag setting is fixed

    // Driver-side state the configuration keeps until the encode driver holds it.
    int32_t m_nInputBitWidth = 0;     // bits per sample of channel set 0 as read
    bool m_bOne2OneMixing = false;    // set by the mix-configuration check
    int32_t m_nStartSSMRefOffset = 0; // start-to-reference offset in samples (driver Init)
    uint64_t m_nuStartSSM = 0;        // start timecode position in samples (driver Init)

    // Frame slots of the dynamic metadata.
    bool m_bDynDisableESDmix[kDynSlots] = {};
    bool m_bDynDisableADPCM[kDynSlots] = {};
    bool m_bDynBranchPt[kDynSlots] = {};
    float m_rDynPostMixGain[kDynSlots] = {}; // dB
    uint32_t m_nuWriteSlot = 0;              // slot updates go to
    uint32_t m_nuReadSlot = 0;               // slot of the frame being encoded

    // Every frame slot of the dynamic metadata as it stands (values, not the slots' objects):
    // the encode driver takes one when it hands a block's frames out and puts it back while it
    // finishes that block later, after the next block's updates have been written.
    struct DynSlotState {
        uint32_t arrays[4][kDynSlots] = {};
        bool disableESDmix[kDynSlots] = {};
        bool disableADPCM[kDynSlots] = {};
        bool branchPt[kDynSlots] = {};
        float postMixGain[kDynSlots] = {};
        std::vector<std::vector<std::pair<std::vector<float>, std::vector<int32_t>>>>
            matrices;                                          // [slot][matrix]
        std::vector<std::vector<CKTLEncMixConfig>> mixConfigs; // [slot][config]
        uint32_t writeSlot = 0, readSlot = 0;
    };
    DynSlotState SaveDynSlots() const;
    void RestoreDynSlots(const DynSlotState& state);
    int32_t m_nNumFadeInFramesDone = 0;
    int32_t m_nCurDRCCode = 127;    // current DRC code (127 = 0 dB)
    int32_t m_nCurDRC2ChCode = 127; // current stereo-down-mix DRC code

  private:
    // The scanner fills the request (and the working copies of what it asks).
    friend class cfgFlexLexer;
    ConfigRequest m_Request;
    // Sets an encode-mode bit as asked by the file: in the request and in the working bits.
    void AskEncodeMode(unsigned int mode, bool on);

    std::optional<int32_t> m_MediaBitRate; // set by the validation of CD and DVD-Video media
    ConfigPlan m_Plan;
    ConfigPlan* m_pDerivingPlan = nullptr; // the core set-up's local plan while it runs

    void SetLastMessage(const char* format, va_list args);
    void ValidateChSetCount(const CKTLEncTimeDProc& driver);
    void ValidateModes();
    void ValidateChannelLayout(CKTLEncTimeDProc& driver);
    void ValidateLossless();
    void ValidateLtRtAndLBR();
    void ValidateSampleRates();
    void ValidateTimecodes();
    void ValidateES();
    void ValidateES32();
    void ValidateMediaBitRate();
    void ValidateFinalModes();
    const std::vector<CKTLEncMixConfig*>& ReadSlotMixConfigs() const;
    const std::vector<CKTLEncMixConfig*>& CurrentMixConfigs() const;
    std::vector<CKTLEncMixConfig*>* WriteSlotMixConfigs();
    std::vector<CMatrix*>* WriteSlotMatrices();
    void SetupHdrLayout(const CKTLEncTimeDProc& driver, CKTLAssetHeader& asset) const;
    void DumpMixingInfo();
    void BuildContainerPart(CKTLEncTimeDProc& driver, CBuffer<char>& buffer, MD5& digest, bool available,
                            void (*create)(CKTLEncTimeDProc&));
    void SetCoreDefaults();
    // Runs the set-up of the delivery format from the target rate; returns the rate it settled on.
    int32_t SetupMediaParameters(CKTLEncTimeDProc& driver, int32_t target);
    void DeriveHeaderCodes(int32_t setupRate);
    void CheckPreMixedES(int primary);
    int CoreLayoutChannels() const;
    int CoreSetupChannels() const;
    void CheckChannelCount(int primary);
    void SetupFrameSizes(CKTLEncTimeDProc& driver);
    void SetupBlockTiming(CKTLEncTimeDProc& driver);
    int BackwCompRate(int requested, int& channels, int& ratePerCh);
    int BackwCompGroup(int ratePerCh);
    void BackwCompFrameSize(int channels, int groupRate, int rate);
    void BackwCompTotalBits(int rate);
    void BackwCompSubbands(int groupRate);
    void BackwCompBudgetSplit(int channels, int groupRate);
    void BackwCompCappedCore(CKTLSubStrmFrm& scratch, int channels, int ratePerCh, int rate);
    void BackwCompUncappedCore(CKTLSubStrmFrm& scratch);
    void SetupMixOutConfigs(CKTLSubStrmFrm* frame, CKTLAssetHeader& asset, size_t configs,
                            bool one2one) const;
    bool SetMainAudioScales(CKTLAssetHeader& asset, const std::vector<CKTLEncMixConfig*>& list) const;
};
