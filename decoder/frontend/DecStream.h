// The stream decoder: the top of the decoder's object tree, one object per encoded stream file.
//
// CKTLDecStreamEngine keeps the decoding state of the whole stream (options, stream-mode bits,
// the asset engines, the frame error flag); CKTLDecStream adds the stream input, the sync search
// and the per-frame drive: find the next frame, route its core part and the selected assets of
// each extension substream to their engines, record every failure.
//
// Every live stream object is entered in a process-wide registry by its constructor and removed
// by its destructor, so that the C interface can tell a live stream handle from anything else
// without reading through the pointer. In stream-verify mode the frame error flag, once set,
// stays set: the verdict covers every frame and every asset. Nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecHdl.h"
#include "decoder/frontend/internal/ComponentSync.h"
#include "decoder/engine/StreamMix.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/internal/DecSubStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"

// Stream-mode bits kept by the stream engine besides the input's (StreamInput.h).
enum : uint32_t {
    KTLDEC_SMODE_96K_FROM_192 = 128,             // a 192 kHz lossless stream decoded at 96 kHz
    KTLDEC_SMODE_CORE_ONLY = 256,                // decode only the core of the core substream
    KTLDEC_SMODE_CORE_SUBSTREAM_ONLY = 512,      // decode only the core substream
    KTLDEC_SMODE_ROUTE_BY_CORE = 1024,           // single-asset decode
    KTLDEC_SMODE_ANY_CORE_ONLY = 2048,           // decode only any core
    KTLDEC_SMODE_ANY_CORE_SUBSTREAM_ONLY = 4096, // decode only any core substream
    KTLDEC_SMODE_MIX_PASS = 0x8000,              // several assets decoded and mixed (PBR files)
    KTLDEC_SMODE_HDMI_METADATA = 0x10000,        // an HDMI metadata chunk has been met
    KTLDEC_SMODE_MIXER_CORE = 0x20000,           // the mixer asks every asset for its core only
    KTLDEC_SMODE_MIXER_CORE_SUBSTREAM = 0x40000, // ... for its core substream only
    KTLDEC_SMODE_SUBFRAME_512 = 0x80000,         // decode in 512-sample sub-frames
    KTLDEC_SMODE_MIXER_REQUEST = 0x200000,       // requests for the two mixer modes
    KTLDEC_SMODE_MIXER_REQUEST_CORE = 0x400000,
    KTLDEC_SMODE_MIXER_REQUEST_CORE_SUBSTREAM = 0x800000,
    KTLDEC_SMODE_MIX_ASSET_512 = 0x2000000, // several assets mixed out in pieces of a primary frame
};

// Facts of a decoded stream in one record (CKTLDecStream::GetDecInfo); every field 0 or false
// when unknown.
struct sKTLDecInfo {
    int nNumChannels = 0; // decoded channels that say which channel they are
    int nSampleRate = 0;  // Hz
    int nBitsPerSample = 0;
    int nTotalTimeMs = 0;              // duration of the whole stream
    bool bStereoOutputAllowed = false; // the decoded channels can be written as stereo files
    double dFrameDuration = 0.0;       // seconds
    int nCoreBitRate = 0;              // kbit/s
    int nTotalBitRate = 0;
    int nPeakBitRate = 0;
    int nAvgBitRate = 0;
    unsigned nChMask = 0; // channel masks of the decoded channels
    // 1 embedded stereo down-mix, 2 embedded six-channel down-mix, 4 and 8 their coefficients,
    // 0x20 Lt/Rt.
    unsigned nEmbeddedDmixFlags = 0;
    int nReserved = 0;
    uint8_t nReserved1 = 0, nReserved2 = 0;
    float fDialNormdB = 0.0f;
    // 1 core, 2 core with extended surround, 4 core + XCh, 8 core + X96, 16 core + XXCH,
    // 32 extension substream without core, 64 lossless, 128 LBR, 0 otherwise.
    int nStreamKind = 0;
};

class CKTLDecStreamEngine : public CKTLDecHdl {
  public:
    static constexpr int kNumExtSubStreamDecoders = 3;

    CKTLDecStreamEngine();
    ~CKTLDecStreamEngine() override;

    bool GetDecStreamMode(unsigned bit) const { return (m_nDecStreamMode & bit) != 0; }
    void SetDecStreamMode(unsigned bit, bool on) {
        m_nDecStreamMode = on ? (m_nDecStreamMode | bit) : (m_nDecStreamMode & ~bit);
    }
    void ResetDecStreamMode() { m_nDecStreamMode = 0; }
    // True when p is a live stream decoder (registered and not yet destroyed).
    static bool IsLiveStream(const void* p);
    CKTLDecConfig& Options() { return m_Config; }
    const CKTLDecConfig& Options() const { return m_Config; }

    void SetDebugMode(unsigned mode) override;
    unsigned GetDebugMode() const override { return m_pCoreSubStream->GetDebugMode(); }
    // Every substream decoder flushed (their engines start again from a clean state).
    void Flush() override;
    // Flush, then every substream decoder inactive and the mix-pass mode cleared.
    void Reset();
    // A frame came without the extension substream its stream carries: every substream
    // decoder's engines drop their lossless and down-mix histories.
    void FlushForNoExtSubStream();

    // Substream decoders: 0 the core-substream decoder, 1..3 the extension-substream decoders.
    CKTLDecSubStream* GetSubStreamDecoderByIndex(int i) const;
    // The active decoder serving an ExtSSID (the core-substream decoder serves 0 when it holds a
    // core and no extension substream); null when none does.
    CKTLDecSubStream* GetSubStreamByExtSSIndex(int extSSID) const;
    // Position of that decoder among the active ones: 0 for the core-substream decoder, else
    // the count of active extension-substream decoders up to and including it. False (n = 0)
    // when the core-substream decoder is inactive or no active decoder serves extSSID.
    bool GetSubStreamIndexByExtSSIndex(int extSSID, int& n) const;
    // The ExtSSID decoder n serves: n = 0 the core-substream decoder (0 when it holds a core and
    // no extension substream, else its header's); n = 1..3 an active extension-substream
    // decoder's header's. -1 otherwise.
    int GetSubStreamID(unsigned n) const;
    // The count of consecutive active extension-substream decoders from the first; false
    // (n = 0) when the core-substream decoder is inactive.
    bool GetLastActiveSubStreamIndex(int& n) const;
    CKTLDecSubStream* GetFirstActiveSubStream() const;
    // The first active asset engine: its decoded buffers hold the frame's output.
    CKTLDecEngine* GetFirstActiveAsset() const;
    bool IsCoreSubStreamOnly() const;
    void DeactivateAllAssets();
    void ResetActiveSubStreams();

    // Stream-level mixing: the active assets in mix order (core-substream decoder first, then
    // the extension-substream decoders in index order, each first engine first).
    void GenActiveAssetVector();
    CKTLDecEngine* GetMixAsset(unsigned k) const;
    bool GetMixAssetIndex(const CKTLDecEngine* e, unsigned& k) const;
    // Mixes the active assets into the first one (nothing with fewer than two). Always true.
    bool MixActiveAssets(bool bPieceMode, unsigned shift);
    // The mix run, then the mix list cleared; called at the end of every frame.
    bool PostProcess(bool bPieceMode, unsigned shift);
    bool SetUserDefScaleMixActiveAssets(unsigned pos, unsigned q15) {
        return m_Mixer.SetUserDefScaleMixActiveAssets(pos, q15);
    }
    bool SetUserDefScaleMixActiveAssets(unsigned pos, float dB) {
        return m_Mixer.SetUserDefScaleMixActiveAssets(pos, dB);
    }
    void ResetUserDefScaleMixActiveAssets() { m_Mixer.ResetUserDefScaleMixActiveAssets(); }
    bool SetUserDefMixCoeffMixActiveAssets(unsigned pos, unsigned q15) {
        return m_Mixer.SetUserDefMixCoeffMixActiveAssets(pos, q15);
    }
    bool SetUserDefMixCoeffMixActiveAssets(unsigned pos, float dB) {
        return m_Mixer.SetUserDefMixCoeffMixActiveAssets(pos, dB);
    }
    bool GetAssetMixCoeff(unsigned pos, unsigned& q15) const { return m_Mixer.GetAssetMixCoeff(pos, q15); }
    void UpdateMixActiveAssetsUserDefScale() { m_Mixer.UpdateMixActiveAssetsUserDefScale(); }
    const CKTLDecStreamMixer& Mixer() const { return m_Mixer; }

    // Metadata of the active assets: asked in mix order, the last asset that answers wins.
    bool GetDRCdB(float& dB);
    bool GetDRC2ChDMixdB(float& dB);
    bool GetDialNormdB(float& dB);
    bool GetControlMixerDRC(unsigned& v);
    bool GetLimitEmbededDRCRatio(float& r);
    bool GetCustomDRCdB(float& dB);
    // Answered by the first active asset (false without one).
    bool GetPostMixGainAdjustCoeff(unsigned& g) const;
    bool GetEmbeddedStereoDmixFlag() const;
    bool GetPrmDownMixMatrix(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const;
    bool GetESDownMixMatrix(unsigned (*m)[9]) const;
    bool GetEmbeddedSixChDmixFlag() const;
    bool GetEmbeddedMixCoeffTable(unsigned prmMask, unsigned& channels, unsigned (*table)[9]) const;
    bool GetEmbeddedMixMainAudioScaleTable(unsigned prmMask, unsigned (*table)[2]) const;
    // 25 rows, as KTLSpkrRemapTable.
    bool GetEmbeddedSpkrRemapTable(unsigned remapMask, unsigned (*table)[9]) const;
    bool GetESDownMixScaleCoeff(unsigned& s, bool withStereo);
    bool GetSecGainControl(float& gaindB, unsigned& gainQ15, bool withStereo);
    bool GetFirstActiveAssetPBRBufferMaxFrmDelay(unsigned& n) const;
    bool GetFirstActiveAssetPBRBufferFillSize(unsigned& n) const;
    // Extension error of the first active asset: false without one or when it decodes only its
    // core; its own answer when it decodes only the core substream or no extension substream
    // was lost; true when an extension substream of the stream is missing from the frame.
    bool GetExtErrorFlag(bool) const;
    // The broadcast metadata report of the core-substream decoder's first engine (the
    // stream's core): the Rev2 AUX metadata of its last frame on standard error; true when the
    // broadcast part was written.
    bool DumpBCastRev2Aux() const;

    // Stream-level down-mix and speaker-out control (StreamControl.cpp): each applies to every
    // asset engine of every substream decoder. The down-mix settings of the options at
    // initialisation are stored, and a primary down-mix for mixer mode can be given; an engine
    // is put back to either, and asked whether it matches either, through its stream link.
    void StoreOrigInitDownMixSetting(const CKTLDecConfig* config);
    // A null string is accepted as it is; otherwise its "-d" token becomes the mixer-mode
    // primary down-mix (false when it does not parse).
    bool InitPrmDMixSettingForMixerMode(const char* dmix);
    // The options' down-mix replaced by dmix (none for null), handed to every engine, then a
    // flush; false when the string does not parse (the options then have no down-mix).
    bool SetPrimaryDownMixConfig(const char* dmix);
    void ResetDownMixConfig();
    bool ResetSpkrOutConfig();
    // The options' speaker-out mask (an invalid one clears it), handed to every engine; flush.
    bool ResetSpkrOutConfig(unsigned mask);
    bool IsCurPrmDmixStateMatchOrigInitState() const;
    bool IsCurPrmDmixStateMatchMixrDmixState() const;
    void ResetPrmDmixToOrigInitState();
    void SetPrmDmixForMixerMode();
    // Every engine's up-sample rate (false when the first engine of the core-substream decoder
    // refuses: up-sampling was not requested), then the options' rate.
    bool SetUpSampleRate(int rate);
    bool SetDesiredActiveReplacementChSetIndex(const int* three);
    bool GetDesiredActiveReplacementChSetIndex(int* three) const;
    bool GetDefaultActiveReplacementChSetIndex(int* three) const;
    bool AllowStereoOuput(bool derivePairs, unsigned allowMixedWidths) const;
    // Mix preparation: the assets after the primary look up their coefficients for the mix-out
    // configuration, every asset maps its mix channels, and each asset's coefficients are scaled
    // by those of the asset mixed after it (ScaleMixCoeffChain). True with fewer than two assets.
    bool PrepMixActiveAssets(unsigned mixOutIndex);
    // With R the last asset, for the assets from the next-to-last down to the second in turn:
    // scale that asset's mixing data by R's scales; an asset whose data is valid becomes R.
    static void ScaleMixCoeffChain(const std::vector<CKTLDecEngine*>& assets);
    const KTLDecDownMixSettings& OrigInitDownMixSetting() const { return m_OrigDmix; }
    const KTLDecDownMixSettings& MixerModeDownMixSetting() const { return m_MixerDmix; }

    // Only the substream of ExtSSID extSSID (or, when it is the core-substream decoder's own,
    // the core-substream decoder alone) stays active.
    void DeactivateNonBcCoreExtSS(int extSSID);
    // Decoder d carries an extension substream whose header designates a backward-compatible
    // core for the presentation, and a substream decoder for that ExtSSID is active.
    bool IsBcCoreDesignated(const CKTLDecSubStream* d, unsigned pres, unsigned& extSSID,
                            unsigned& asset) const;

    // 512-sample sub-frames (SubFrameDecode.cpp). The count of a frame comes from its own decoded
    // samples, so a core-only stream has one as well: count := 1 and counter := 0; in sub-frame
    // mode (not verifying) count := samples / 512 and counter := 1 when count > 1. False, with a
    // message and the counter at 0, for 0 samples or samples that are not a multiple of 512.
    bool DeriveTotal512SubFrm(uint32_t frameSamples);
    // The counter moves on to the next sub-frame, back to 0 after the last one.
    void Advance512SubFrmCounter();
    int GetTotal512SubFrm() const { return m_nTotal512SubFrm; }
    int Get512SubFrmCounter() const { return m_n512SubFrmCounter; }
    // Sub-frame mode is on: stream mode KTLDEC_SMODE_SUBFRAME_512 outside stream-verify mode.
    bool SubFrameModeOn() const {
        return GetDecStreamMode(KTLDEC_SMODE_SUBFRAME_512) && !m_Config.bStreamVerify;
    }
    // Mixing-piece mode is on: stream mode KTLDEC_SMODE_MIX_ASSET_512 outside stream-verify mode.
    // A frame in which several assets are mixed is then handed out one primary frame's worth of
    // samples per call (512 up to 48 kHz, 1024 up to 96 kHz, 2048 above): the first piece when
    // the frame is decoded, each later one mixed from what the assets decoded, without a read.
    bool MixPieceModeOn() const {
        return GetDecStreamMode(KTLDEC_SMODE_MIX_ASSET_512) && !m_Config.bStreamVerify;
    }
    // Samples of the current frame still to be mixed out in mixing-piece mode.
    int GetMixerSamplesLeft() const { return m_nMixerSamplesLeft; }

    bool bFrameErrorFlag = false; // an asset or frame failed (sticky in stream-verify mode)
    // An extension substream of the stream is missing from the frame: set by the frame that
    // lost it, cleared by the next frame that carries substreams and by Flush.
    bool bExtSubStreamLost = false;
    bool bPBRAnalysis = false;     // peak-bit-rate analysis: frames are only parsed
    uint32_t m_nDecStreamMode = 0; // nuDecStreamMode bits
    CKTLDecConfig m_Config;        // own copy of the options

  protected:
    std::unique_ptr<CKTLDecSubStream> m_pCoreSubStream;
    std::unique_ptr<CKTLDecSubStream> m_pExtSubStreams[kNumExtSubStreamDecoders];
    CKTLDecStreamMixer m_Mixer;        // mix list, mixer engine and user scales
    KTLDecDownMixSettings m_OrigDmix;  // the options' down-mix at initialisation
    KTLDecDownMixSettings m_MixerDmix; // the primary down-mix of mixer mode
    KTLDecStreamLink m_StreamLink{&m_nDecStreamMode, &m_OrigDmix, &m_MixerDmix};
    bool m_bSubFrameDecode = false; // a frame is being handed out in 512-sample sub-frames
    int m_nTotal512SubFrm = 1;      // 512-sample sub-frames of the current frame
    int m_n512SubFrmCounter = 0;    // 0: the next call reads a frame; else the sub-frame it gives
    int m_nMixerSamplesLeft = 0;    // samples of the frame still to be mixed out, mixing-piece mode

    // Every asset engine of every substream decoder, first engines first.
    std::vector<CKTLDecEngine*> AllAssetEngines() const;
    // Gives every asset engine this decoder's stream link.
    void LinkAssetEngines();

    // Initialises every substream decoder; false when the core-substream decoder fails.
    bool InitSubStreamDecoders();
    // Mixing-piece mode: the next piece of the frame decoded last, mixed without a read; false
    // when the frame has no active asset left.
    bool MixNextPiece();
    // Decodes the active substream decoders of the frame and mixes their assets; the
    // core-substream decoder's result (in stream-verify mode a failed extension substream
    // ends the frame with false).
    bool DecodeSubStreamDecoders();
};

class CKTLDecStream : public CKTLDecStreamEngine {
  public:
    CKTLDecStream();
    ~CKTLDecStream() override;

    // Opens the stream file at path; without a path only with input mode 1 (frames in memory,
    // handed over with SetEncFrameBufferPtr). A ".cpt" stream file that holds no whole frame is
    // refused with "Bit stream <path> holds no complete frame.".
    bool KTLDecodeInit(CKTLDecConfig* config, const char* path) override;
    // The caller's stream bytes in memory (not owned); refused while a file is open.
    bool SetEncFrameBufferPtr(const unsigned char* bytes, size_t count) {
        return m_Input.OpenMemory(bytes, count);
    }
    // One frame, or in 512-sample sub-frame mode one sub-frame: the frame is read and decoded
    // whole on its first sub-frame, and each call leaves the next 512 samples of it in the first
    // active asset's decoded buffers; no frame is read until its last sub-frame is given.
    bool KTLDecodeFrame() override;
    // One pass of frame reading and routing, without decoding: in sub-frame mode while sub-frames
    // of the current frame remain, the counter moves on and nothing is read. False when no frame
    // comes or its assets cannot be routed (sync then drops).
    bool KTLSynchSingleFrameSubAudio();
    // False only while sub-frames of a frame supplied in memory remain to be decoded (input mode
    // 1, sub-frame mode); the caller may then not hand over the next frame yet.
    bool IsEncFrameBufferPtrDecoded() const;
    bool KTLIsEncFrameBufferPtrDecoded() const { return IsEncFrameBufferPtrDecoded(); }
    // Seeking (StreamSeek.cpp). A lossless stream is seekable through its table (a container's
    // navigation table, a compact stream's seek table); any other stream file by its frame size.
    bool IsSeekable() const override;
    bool KTLSeekDecoder(int mode, int& value) override;
    // The input's seeks (CKTLDecLLInput), forwarded: they position the input and flush, prime
    // and place this decoder. Every seek returns false and leaves the input where it was when it
    // cannot land.
    bool KTLSeekDecoder(int mode, int& value, int& ms, int& frame) {
        return m_Input.KTLSeekDecoder(mode, value, ms, frame);
    }
    bool KTLSeekDecoder(std::string& timecode, unsigned long long& samples, int& frame) {
        return m_Input.KTLSeekDecoder(timecode, samples, frame);
    }
    bool KTLSeekDecoder(unsigned long long& samples, int& frame, bool roundUp, unsigned rate) {
        return m_Input.KTLSeekDecoder(samples, frame, roundUp, rate);
    }
    bool KTLSeekLossy(int mode, int& value, int& ms, int& frame) {
        return m_Input.KTLSeekLossy(mode, value, ms, frame);
    }
    // The input's seek-table, seeking and frame-filter services, forwarded.
    bool KTLInitGenSeekTable(const char* path) { return m_Input.KTLInitGenSeekTable(path); }
    bool KTLSeekTableAdvanceFrame(bool bUnpack) { return m_Input.KTLSeekTableAdvanceFrame(bUnpack); }
    bool KTLGenerateSeekTable(const char* path, int bFrames, int interval) {
        return m_Input.KTLGenerateSeekTable(path, bFrames, interval);
    }
    bool EmbedSeekTable(const char* path) { return m_Input.EmbedSeekTable(path); }
    bool WriteSeekTable(bool bPrint) { return m_Input.WriteSeekTable(bPrint, false); }
    bool KTLIndexSeekTable(int mode, int value, long long& pos, int& frame) {
        return m_Input.KTLIndexSeekTable(mode, value, pos, frame);
    }
    bool SetSeekPos(long long pos) { return m_Input.KTL_FileSetPos(pos); }
    bool ReadSeekTable(FILE* f) { return m_Input.ReadSeekTable(f); }
    bool KTLParseFilterInit(const char* path, bool coreOnly) {
        return m_Input.KTLParseFilterInit(path, coreOnly);
    }
    bool KTLParseFrameFilter(CKTLDecRawFrameBuffer* buf, bool pad16) {
        return m_Input.KTLParseFrameFilter(buf, pad16);
    }
    bool KTLExtractBCCore(const char* path, unsigned pres) {
        return m_Input.KTLGetBackwardCompCore(path, pres);
    }
    // Authoring tables of the input; with delayFrames they begin with the empty rows of an
    // output that starts with two frames of codec delay.
    bool KTLGenHDDVDAnalysisTbl(const char* path, bool delayFrames, bool bAPAK);
    // The navigation text file over both substreams (the flag is not used).
    bool KTLGenNavTblFile(const char* path, bool) { return m_Input.KTLGenNavTblTwoSubStrm(path); }
    bool KTLGenBDNAVMetaFile(const char* path, bool bPacked) {
        return m_Input.KTLGenBDNAVMetaFile(path, bPacked);
    }
    bool KTLHD_CheckAliasSyncInExtSS(const char* path, bool bWordStep, bool bCheckCore, bool bCheckSS) {
        return m_Input.KTLHD_CheckAliasSyncInExtSS(path, bWordStep, bCheckCore, bCheckSS);
    }
    bool KTLGenExtSubStreamHdrInfo(const char* path, unsigned frame, std::FILE* out = stdout) {
        return m_Input.KTLGenExtSubStreamHdrInfo(path, frame, out);
    }
    bool KTLDumpExtSubStreamHdrInfo(const char* path, std::FILE* out = stdout) {
        return m_Input.KTLDumpExtSubStreamHdrInfo(path, out);
    }
    // S/PDIF and core conversions of the input; the IEC header adder closes with its pause.
    bool KTLGenKTLHD_SPDIF(const char* path, bool iec, bool legacy, bool spdifOnly) {
        return m_Input.KTLGenKTLHD_SPDIF(path, iec, legacy, spdifOnly);
    }
    bool KTLHD_CoreToSPDIF(const char* path, bool iec) { return m_Input.KTLHD_CoreToSPDIF(path, iec); }
    bool KTLPaddedFileToCPT(const char* path) { return m_Input.KTLPaddedFileToCPT(path); }
    bool KTLAddIEC2TransCodeFile(const char* path) { return m_Input.KTLAddIEC2TransCodeFile(path, true); }
    bool KTLConvertHDCoreToDVDCore(const char* path, unsigned target, unsigned skip) {
        return m_Input.KTLConvertHDCoreToDVDCore(path, target, skip);
    }
    // The core parser's driver (CoreParser.cpp): its command line into default options, the
    // stream argv[1] opened with them, then the core written as the command line's target.
    bool KTLExtractLossy(int argc, char** argv);
    // Seconds per frame as far as the frames read so far tell (0 when unknown).
    double LossyFrameDuration() const;
    // Reads one frame when none was read yet, so that the stream's frame facts are known;
    // false (the input back where it was) when no frame comes.
    bool LearnFirstFrame();
    void GetDecodeHeaderData(const char* path, int& channels, int& sampleRate, int& bitsPerSample,
                             unsigned& channelMask, unsigned& durationMs) const override;
    // On the lossy decoder of the core-substream decoder's first asset engine only.
    void SetDecodeMode(unsigned bits, bool on) override { LossyEngine().SetDecodeMode(bits, on); }
    // On the lossy decoder of every asset engine of every substream decoder.
    void SetDecodeModeAll(unsigned bits, bool on);
    // 1: decode only the core of every asset; 2: only the core substream; any other mode
    // clears both. The decoder is flushed.
    void SetStreamMode(unsigned mode);

    // Audio presentation queries over the substreams of the current frame, leaving out each
    // substream's designated backward-compatible core. n is a substream decoder number (0-3);
    // beyond the substreams of the frame, or without an extension substream, false or 0.
    // decType is a coding component (KTL_EXSUBSTREAM_*); with bCoreLessOnly the first asset
    // found counts only when it is coded lossless without core or low bit rate.
    // The assets of the presentation in decoder n by number, less the designated core that the
    // designating header names (by default decoder n's own header).
    unsigned AudioPresentationAssetMaskNotBcCoreInExtSS(unsigned pres, int n,
                                                        const CKTLSubStrmHdr* designating = nullptr) const;
    bool AudioPresentationHaveSubStrmTypeNotBcCoreInExtSS(unsigned pres, int n, unsigned decType,
                                                          bool bCoreLessOnly) const;
    bool AudioPresentationHaveSubStreamTypeNotBcCore(unsigned pres, unsigned decType,
                                                     bool bCoreLessOnly) const;
    unsigned AudioPresentationGetNumAssetsNotBcCoreInExtSS(unsigned pres, int n) const;
    unsigned AudioPresentationGetNumAssetsNotBcCore(unsigned pres) const;

    // The core-substream decoder's first asset engine (it receives the core part) and its
    // lossy decoder (decode-mode bits, core frame facts).
    CDecLossyEngine& LossyEngine() const { return *Engine().m_pLossyEngine; }
    CKTLDecLLInputApps& Input() { return m_Input; }
    CKTLDecEngine& Engine() const { return *m_pCoreSubStream->GetAssetDecoderByIndex(0); }
    // Reads the next frame without decoding it (the flag is not used); false at the end of the
    // stream or on a frame that cannot be read (the frame error flag is then set).
    bool KTLFillSingleFrame(bool);
    // The header model of extension substream i (0-3) as the last frame read left it.
    const CKTLSubStrmHdr& SubStreamHeader(unsigned i) const { return m_Search.SubStreamHeader(i); }
    // The asset descriptor found first; null before any frame carried one.
    const CKTLAssetHeader* FirstAsset() const { return m_bHaveAsset ? &m_Asset : nullptr; }
    const CKTLDecFrame& LastFrame() const { return m_Frame; }
    uint32_t FramesDecoded() const { return m_nFramesDecoded; }

    // Verification figures of the frame found first (see the verifier).
    bool GetCoreVerifyData(unsigned& samplesPerFrame, unsigned& coreBytes, double& frameDuration) const;
    bool GetLossyVerifyData(unsigned& frameCount, unsigned& samplesPerFrame, unsigned& coreBytes,
                            unsigned& extBytes, double& frameDuration) const;
    // Total frames of the container's first audio presentation; 0 without a container.
    unsigned ContainerTotalFrames() const;
    // Duration and bit rates of a stream without a container, from its file's size and the
    // frames read first (a raw file's frames by the distance the sync search found between them,
    // padding included; a compact file's by their core and substream bytes). All outputs 0 at
    // first; false for a container, without an active asset or a rate, or without an input
    // path; the rates are truncated kbit/s, the total left 0 for a lossless asset.
    bool GetNonKTLHDTotalTime(double& frameDuration, unsigned& durationMs, unsigned& totalKbps,
                              unsigned& coreKbps) const;
    // The facts of the stream in one record, from the decoded buffers of engine (the first
    // active asset's lossy decoder when null), the container's chunks or GetNonKTLHDTotalTime,
    // and the first active asset's metadata. False (the record cleared) before a frame decoded.
    bool GetDecInfo(CDecLossyEngine* engine, sKTLDecInfo* info);

    // PCM output of the first active asset (false without one, or before KTLDecodeInit): its
    // files (stereo only when the asset's layout allows it; decode-mode bit 64 set for mono),
    // its decoded channels and PCM buffers, the files closed.
    bool OpenOutputFiles(const char* path, bool stereo, bool baseRate, unsigned code, int index);
    bool OpenOutputFilesBySpkrOutActMask(const char* path, bool stereo, bool baseRate, unsigned code,
                                         unsigned spkrOutMask, int index);
    bool GetDecodedAudioBuffer(CBufferAudioCh** p) const;
    bool CreateDecodedMonoPCMAudioBuffer(CKTLPCMAudioBuffer** buffers, bool baseRate, bool limit,
                                         unsigned code);
    bool CreateDecodedStereoPCMAudioBuffer(CKTLPCMAudioBuffer** buffers, bool baseRate, bool limit,
                                           unsigned code);
    // By channel arrangement: the mono buffers, or the front, centre/LFE, surround and
    // extended-surround buffers (filled: bit per buffer filled; the result is the front buffer's
    // data size, -1 without an active asset; the last argument is not read).
    bool CreateDecodedMonoPCMAudioBufferByAMODE(CKTLPCMAudioBuffer** buffers, bool baseRate, bool limit,
                                                unsigned code);
    int CreateDecodedStereoPCMAudioBuffer(CKTLPCMAudioBuffer* front, CKTLPCMAudioBuffer* cntLFE,
                                          CKTLPCMAudioBuffer* srrd, CKTLPCMAudioBuffer* es, bool baseRate,
                                          unsigned* filled, bool limit, unsigned code);
    bool WriteMonoPCMOutputFiles(CKTLPCMAudioBuffer** buffers) {
        return m_Output.WriteMonoPCMOutputFiles(buffers);
    }
    bool WriteStereoPCMOutputFiles(CKTLPCMAudioBuffer** buffers) {
        return m_Output.WriteStereoPCMOutputFiles(buffers);
    }
    bool CloseOutputFiles() { return m_Output.CloseOutputFiles(); }
    const CKTLDecOutput& Output() const { return m_Output; }
    CKTLDecOutput& Output() { return m_Output; }

    // Fade-in after a seek or a resynchronisation: the next frames' output is faded in over
    // 100 ms. False with onResync when fading on resynchronisation (special mode 2048) is on,
    // or without an active asset (unless frames come from memory).
    bool EnableFadeInStart(bool onResync);
    // After every frame: the fade advances, or starts after a resynchronisation.
    bool UpdateFadeInState();
    bool GetReSyncOrNavFlag() const;
    void UpdateReSyncOrNavFlag();
    // A flush marks a resynchronisation pending and starts the start-up resynchronisation again.
    void Flush() override;

    // Start-up resynchronisation. Until the main asset (the first active one) decodes a frame in
    // sync, a frame whose core frame lost sync in its decode is not output: the input searches
    // for the next frame and that one is decoded instead, so that at most 99 leading frames are
    // skipped and KTLDecodeFrame fails on the 100th; the first frame decoded keeps its place in
    // the stream for the trimming of the output. Frames from memory, stream-verify mode and the
    // analysis mode (decode-mode KTLDEC_DMODE_VERIFY_STOP) fail at the first such frame instead.
    // After start-up a frame out of sync is output as its engine left it.
    static constexpr int kStartUpResyncRetries = 100;
    // The first active asset decoded a core frame that lost sync.
    bool InSyncErrForMainAsset() const;
    bool InStartUpResync() const { return m_bStartUpResync; }
    int ResyncRetriesLeft() const { return m_nResyncRetriesLeft; }

  private:
    // The input's seeks flush, prime and place this decoder (StreamSeek.cpp).
    friend class CKTLDecLLInput;
    CKTLDecLLInputApps m_Input;
    CKTLDecOutput m_Output{&m_Input};
    bool m_bReSyncOrNav = false;   // a resynchronisation or navigation happened
    bool m_bPendingReSync = false; // set by a flush, taken by UpdateReSyncOrNavFlag
    bool m_bFadeInStart = false;   // a fade-in was started for the frame being decoded
    CKTLDecSyncSearch m_Search{m_Input};
    CKTLDecFrame m_Frame;
    bool m_bStartUpResync = true; // no frame of the main asset decoded in sync yet
    int m_nResyncRetriesLeft = kStartUpResyncRetries;
    unsigned m_nStartUpSkipped = 0; // frames skipped at the start of the stream
    void RestartStartUpResync() {
        m_bStartUpResync = true;
        m_nResyncRetriesLeft = kStartUpResyncRetries;
        m_nStartUpSkipped = 0;
    }
    // A frame out of sync at start-up: skipped, the next one decoded in its place; false when
    // no more may be skipped.
    bool SkipStartUpFrame();
    // The skipped frame's samples added to where the next decoded frame lands in the stream.
    void KeepPlaceOfSkippedFrame();
    // Frames lost after the start, between the last frame decoded and the frame read last (whose
    // decode waits: m_bFrameHeld): each is output as a frame of silence of the last frame's
    // length, in its place, and reported. m_nHeldInputPos is where the input stood after the held
    // frame; an input moved since (a seek) drops the lost frames and the held one.
    unsigned m_nLostFramesToConceal = 0;
    bool m_bFrameHeld = false;
    long long m_nHeldInputPos = -1;
    bool ConcealLostFrame();
    // Frames lost before the stream's first frame: that frame is decoded first, for its length
    // and layout; its output is kept aside (m_HeldOutput) while silence in that length and
    // layout stands in for the lost frames, and is output in its own place after them.
    unsigned m_nLostAtStart = 0;
    bool m_bOutputHeld = false;
    // Frames among them that were read but whose lossless data did not decode before any frame
    // gave the layout (numbered in the stream's count): reported when read, not as lost again.
    std::set<unsigned> m_DamagedAtStart;
    bool LosslessLayoutPending() const;
    bool PassOverFrameWithoutLayout(bool keepsPlaces);
    std::vector<std::vector<int32_t>> m_HeldOutput;
    // The active engines' output buffers (each with its sample count), in a fixed order.
    std::vector<CBufferAudioCh*> OutputBuffers();
    void HoldOutput();
    bool ReleaseHeldOutput();
    bool m_bHaveAsset = false; // an asset was routed (facts below are valid)
    CKTLAssetHeader m_Asset;   // the asset routed first
    unsigned m_nSamplesPerFrame = 0;
    unsigned m_nFirstCoreRate = 0; // Hz, from the SFREQ of the core frame read last (0: none)
    unsigned m_nFirstCoreBytes = 0;
    unsigned m_nFirstExtBytes = 0;
    uint32_t m_nFramesDecoded = 0;
    KTLDecComponentSyncState m_SyncState[4][8]; // per substream index and asset

    const CKTLDecSubStreamFrame* m_pSubFrame[1 + kNumExtSubStreamDecoders] = {}; // per decoder, this frame
    CBufferAudioCh m_SubFrameSource[CDecLossyEngine::kNumDecBuffers]; // the whole frame, sub-frame mode

    // Sub-frame mode (SubFrameDecode.cpp). Chooses, before a frame's decode, whether its first
    // active asset is an LBR asset decoded alone, which its own decoder then decodes one output
    // block per call (every other engine decodes whole frames). Always true.
    bool CheckSubFrameAssets();
    bool m_bLBRSubFrames = false; // the current frame is decoded block by block by its LBR decoder
    // After the LBR frame's first block: its count of blocks (false with a message when the
    // frame is not a whole number of them).
    bool StartLBRSubFrames();
    // The next block of the LBR frame read last, decoded into the asset's buffers.
    bool DecodeNextLBRSubFrame();
    // After the whole frame's decode: its count derived, its buffers kept, sub-frame 0 given.
    bool StartSubFrames();
    // Sub-frame k of the kept frame into the first active asset's decoded buffers.
    bool DeliverSubFrame(int k);
    void EndSubFrames();

    bool StopsAtFaultyFrame() const;
    // Stream facts (StreamFacts.cpp): the rate of the asset found first (of a plain core
    // stream's frames), the samples of a frame at it (of a piece in mixing-piece mode) and the
    // kind of stream the first active asset decodes.
    unsigned FactsRate() const;
    unsigned FactsSamplesPerFrame(unsigned rate) const;
    int StreamKind(const CKTLDecEngine& asset, const CDecLossyEngine& lossy) const;
    // Whether the stream file of the input holds at least one whole frame, found by a search of
    // its own over a second opening of the file (the decoder's state is not touched).
    bool InputHoldsAFrame() const;
    // An active asset engine concealed a damaged frame in the frame just decoded.
    bool AnyEngineConcealed() const;
    // Names an unusable core frame and why: a length held to its header, a refused frame, or
    // another sample rate than the stream's.
    void ReportUnusableCoreFrame(unsigned rate) const;
    // The asset engines of the active substream decoders that are active, in order.
    std::vector<CKTLDecEngine*> ActiveEngines() const;
    // The core frame an engine decodes; null for an asset without a core.
    static const CFrame* CoreFrameOf(const CKTLDecEngine* e);
    // An active asset's core frame was unusable in the frame just decoded (damaged, or its
    // length held to its header's): its output is silence.
    bool CoreFrameUnusable() const;
    // The sample rate in the core header of the main asset's frame just decoded (0 without a
    // core), and the rate of the stream's first core frame decoded.
    unsigned MainCoreRate() const;
    // The main asset's core frame just decoded was decoded with errors (CFrame::DecodedWithErrors).
    bool CoreFrameHasErrors() const;
    unsigned m_nStreamCoreRate = 0;
    // Where a seek landed: the start of the frame with 0-based index frameIndex, in samples of
    // the container's presentation (of the stream's frames without a container), handed to the
    // decoded buffers of the next decoded frame, so that the trimming of the codec delay and of
    // the end counts from the stream position rather than from what was decoded before.
    void NoteSeekLanding(unsigned long long frameIndex);
    void ApplySeekLanding();
    // Samples decoded, not output, before a lossy seek's landing to prime the decoder.
    static constexpr unsigned long long kSeekPreRollSamples = 8192;
    // Frames to decode before the landing frame (0-based index `landing`).
    unsigned PreRollFrames(unsigned long long landing) const;
    // Decodes `frames` frames from the input's position, their output dropped, for a seek to
    // frame `landing` (from 1). The frame count, the core's frame counter, the frame error flag
    // and the start-up resynchronisation are left as they were. False, with a message, when the
    // stream ends (or a frame fails) before all of them are decoded.
    bool PreRoll(unsigned frames, int landing);
    bool m_bSeekLanded = false;
    unsigned long long m_nSeekLandingSamples = 0;
    unsigned m_nSeekLandingRate = 0; // Hz
    // Reads the next frame into m_Frame (keeping its raw core bytes when the core-substream
    // decoder's first engine asks for them with decode-mode 2) and acts on a lost substream.
    KTLDecFrameStatus ReadNextFrame();
    // A new stream: the search and every fact of the last stream's frames forgotten.
    void ForgetStream();
    // A core frame without the substream its stream carries (never when verifying: the search
    // fails such a frame): the flush for a frame without substream, bExtSubStreamLost set, and
    // decode-mode KTLDEC_DMODE_NO_XLL_DATA on the core's lossy decoder when the stream's frames
    // were lossless.
    void OnExtSubStreamLost();
    void RecordFacts();
    // HDMI captures (DecStreamHDMI.cpp): the requests of the frame's chunks applied.
    void ApplyHDMIRequest();
    bool HDMISelectionExists(unsigned extSS, unsigned pres) const;

    // Asset routing of one frame (AssetRouting.cpp).
    // Hands the frame's core part and substreams to the substream decoders: the core and the
    // first substream (when there is no core, or its index is 0) to the core-substream decoder,
    // the others to the extension-substream decoders in the order found.
    bool AssignSubStreams();
    // Chooses and takes the assets of presentation pres of the substream with ExtSSID extSS
    // (negative: the core-substream decoder's), then checks their component sync words.
    bool ManageActiveSubStreams(int extSS, unsigned pres);
    bool SetBcCoreDecoder(const CKTLSubStrmHdr& hdr, unsigned pres);
    bool SetAltBcCoreDecoder(const CKTLSubStrmHdr& hdr, unsigned pres);
    bool SetBCCoreAndAmbisonicDecoder(const CKTLSubStrmHdr& hdr, unsigned pres);
    bool ManageNonSingleAssetDecode(const CKTLSubStrmHdr& hdr, unsigned pres);
    // Stream-verify mode: the designated core and every other asset of the presentation, in
    // every substream, each in an engine of its own.
    bool ManageVerifyAllAssets(const CKTLSubStrmHdr& hdr, unsigned pres);
    // False (with a message) when a substream header gives the presentation assets in a
    // substream that this frame lacks.
    // Secondary audio, which the presentation may name together with a primary carried by
    // another stream, is not held to the substreams of that primary.
    bool PresentationSubStreamsPresent(unsigned pres) const;
    // True when every asset that decoder d's own substream gives presentation pres is to be
    // decoded in a secondary decoder and mixed into a primary from elsewhere.
    bool PresentationMixedIntoOtherStream(const CKTLDecSubStream& d, unsigned pres) const;
    // Asset number of decoder n into its next free engine.
    bool TakeIntoNextEngine(int n, unsigned number);
    // Asset number i of decoder n into engine e (number 0 is the core when the core counts as
    // asset 0, or of a decoder holding only a core).
    bool TakeAsset(int n, unsigned number, CKTLDecEngine& e);
    // Decoder number of a substream decoder (0-3), -1 for another pointer.
    int DecoderNumber(const CKTLDecSubStream* d) const;
    bool IsCoreItself(int n, unsigned number) const;
    bool CheckDecBufferSyncWords();
};
