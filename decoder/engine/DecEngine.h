// The per-asset decoder engine: one per asset of a substream decoder.
//
// The engine owns its core (lossy) decoder and routes each asset of a frame to the decoder of its
// coding mode: components (core in the substream and its extensions) to the lossy engine,
// lossless-only assets (XLL) to the lossless engine, low-bit-rate assets to the LBR engine. Before
// routing it locates every coding component inside the asset's bytes and checks the component's
// sync word; every offset and size comes from the asset header and is checked against the bytes
// that are really there.
//
// Lossless-only assets are decoded by the owned CDecLossLessEngine: the XLL bytes are read in
// place (frame-aligned assets) or through the peak-bit-rate ring buffer after the asset's initial
// decoder delay, and the decoded channels are left in the lossy engine's nine decoded buffers.
// Low-bit-rate assets are decoded by the owned CDecXLBREngine from the asset's LBR component.
// An asset that cannot be decoded (a coding mode without a decoder, a component that does not
// decode) is refused with a message that names it. A refused or failed asset is a false result;
// nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/internal/DecCirBuffer.h"
#include "decoder/engine/DecHdl.h"
#include "decoder/engine/internal/DecXLBREngine.h"
#include "lossless/DecLossLessEngine.h"
#include "lossless/Decimate.h"
#include "streamformat/PeakLimiter.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/KTLintA.h"

constexpr uint32_t KTL_XLL_SYNC = 0x41A29547u;
// Decode-mode bit of the lossy engine: a down-mix is requested.
constexpr uint32_t KTLDEC_DMODE_DOWNMIX_REQUESTED = 0x1000;

// Down-mix settings an engine takes from the decoder options.
struct KTLDecDownMixSettings {
    int nDwnMixAMODE = 9;        // target arrangement 0..8; 9 = no down-mix
    bool bLFEOutput = false;     // the LFE stays a channel of its own
    float rLFEMixGain = 1.0f;    // linear gain of the LFE when it is mixed in (the options' own)
    float rDwnMixAttendB = 0.0f; // down-mix attenuation in dB
    int nDualMonoSel = 2;        // dual mono: 0 first channel, 1 second, 2 both
    bool bLtRtDwnMix = false;    // matrix-surround (Lt/Rt) stereo down-mix
    bool bAnalogComp = false;
    bool bNoDwnMix = false; // undo embedded down-mixes: all channels wanted
};

// What an asset engine reads of the stream decoder above it (null links for an engine without
// one): the stream-mode bits and the stream's two primary down-mix settings, as the options gave
// them at initialisation and as a mixer asks for them.
struct KTLDecStreamLink {
    const uint32_t* pDecStreamMode = nullptr;
    const KTLDecDownMixSettings* pOrigDmix = nullptr;
    const KTLDecDownMixSettings* pMixerDmix = nullptr;
};

// One coding component inside an asset: byte offset from the asset's start and size.
struct KTLDecComponent {
    bool present = false;
    uint32_t offset = 0;
    uint32_t size = 0;
};

class CKTLDecEngine : public CKTLDecHdl, public CPeakLimiter {
  public:
    std::unique_ptr<CDecLossyEngine> m_pLossyEngine;       // owned
    std::unique_ptr<CDecLossLessEngine> m_pLossLessEngine; // owned
    std::unique_ptr<CKTLDecCirBuffer> m_pXLLCirBuffer;     // owned, word mode, empty until primed
    std::unique_ptr<CDecXLBREngine> m_pLBREngine;          // owned; its owner pointer names this engine
    // Coefficients and work bins of the two-band reconstruction (the splitter's own set).
    std::unique_ptr<CDecimate<int>> pDecimate;
    CKTLAssetHeader m_AssetHdr; // descriptor of the current asset
    // The substream header of the current asset (its mix-out configurations) is the
    // descriptor's owner, m_AssetHdr.pOwner (not owned; null when the engine has none).
    uint32_t nXLLBufPeakFill = 0;     // largest ring fill seen, in words
    uint32_t nXLLMaxInitDecDelay = 0; // largest initial decoder delay seen
    bool bStreamVerify = false;       // copied from the options
    // The last frame given to KTLDecodeFrame was a damaged lossless frame, concealed: its output
    // is silence in the layout and length of the last lossless frame that decoded. The stream
    // reports such a frame as an error while its decode goes on.
    bool bFrameConcealed = false;
    // The last frame given failed as a damaged lossless frame before any lossless frame decoded:
    // no layout is known for its silence. The stream decoder keeps its place and outputs it as
    // silence of the next good frame's length and layout.
    bool bLosslessLayoutPending = false;
    uint32_t m_nFrameCounter = 0; // assets handed to DecodeAsset
    // Debug mode: 0 normal, 1 lossless (as 0), 2 only the lossy part of a lossless asset,
    // 3 only the lossless residual.
    uint32_t nDebugMode = 0;

    // PCM-domain down-mix: matrix Q15 [output][input] (row 0, column 7: gain of a separate LFE
    // output), the previous frame's matrix to ramp from, and the down-mix settings.
    int32_t nLLDwnMixMtrx[8][8] = {};
    int32_t nPrevLLDwnMixMtrx[8][8] = {};
    bool bPrevLLDwnMixMtrxValid = false;
    int nDwnMixAMODE = 9;          // down-mix target arrangement; 9 = none
    bool bDwnMixLFEOutput = false; // the LFE stays a channel of its own
    bool bAnalogComp = false;
    bool bAnalogLevelApplied = false;
    int nDwnMixLimiterMode = 1; // 0 hard, 2 soft cubic spline, else soft linear
    bool bDwnMixActive = false; // the current frame is down-mixed
    float rLFEMixGain = 1.0f;
    float rDwnMixAttendB = 0.0f; // dB
    int nDualMonoSel = 2;
    bool bLtRtDwnMix = false;
    float rDwnMixLevel = 1.0f;     // linear
    int32_t nDwnMixLevel = 32768;  // Q15
    bool bInvEmbeddedDmix = false; // copy of the options' bNoDwnMix
    // This frame's down-mix as the lossless frame's choice of decoded sets made it
    // (SetUpLLDownMix): the embedded down-mixes of the decoded sets are undone; the sets above
    // nLLESLastSet that carry coefficients without having mixed them in are folded into the
    // sets before them; the PCM-domain down-mix starts from arrangement nLLDwnMixSrcAMODE with
    // nLLDwnMixSrcLFE LFE channels (the matrix's source).
    bool bInvEmbeddedDmixFrame = false;
    bool bLLESDownMixOn = false;
    int nLLESLastSet = -1;
    int nLLDwnMixSrcAMODE = -1;
    int nLLDwnMixSrcLFE = 0;
    bool bLLDwnMixMtrxSetUp = false;
    uint32_t nSpkrOutChMask = 0;
    uint32_t nDecChMaskB4DMix = 0; // channel mask of the decoded buffers before the down-mix
    // Core channel map over the decoded buffers: core order C L R Ls Rs Cs then the rest
    // (-1 none), and the decoded buffer of the LFE (-1 none).
    int32_t nLBRChMap[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t nLBRLFEChIndex = -1;

    // Mixing state of an asset mixed into the primary (coefficients Q15, post-mix gain Q20).
    bool bMixCoefValid = false;
    bool bPrevMixCoefValid = false;
    int32_t nNumMixCoeff = 0;
    int32_t nNumMixCh = 0;    // columns: channels of this asset mixed in
    int32_t nNumMixOutCh = 0; // rows: mix-out channels
    int32_t nPostMixGain = 1048576;
    uint32_t nMixOutChMask = 0; // row r is the r-th set bit from bit 0
    CKTLintA nMainAudioScale;   // per row
    CKTLintA nMixMapMask;       // per column: rows it feeds
    CKTLintA nMixCoeff;         // [row][column] at row * nNumMixCh + column
    CKTLintA nPrevMainAudioScale;
    CKTLintA nPrevMixMapMask;
    CKTLintA nPrevMixCoeff;
    int32_t nPrevPostMixGain = 1048576;
    int32_t nPrevNumMixCh = 0;
    int32_t nPrevNumMixOutCh = 0;
    uint32_t nPrevMixOutChMask = 0;
    uint32_t nMixChGroup = 0;
    int32_t nMixDwnMixMtrx[8][8] = {};
    int32_t nUserMixScale = 32768; // Q15

    const KTLDecStreamLink* pStreamLink = nullptr; // not owned; set by the stream decoder
    bool bUpSample = false;   // up-sampling requested (options' special decode mode 512) at init
    int nLBRUpSampleRate = 0; // up-sample rate handed to the LBR path

    CKTLDecEngine();
    ~CKTLDecEngine() override;

    // Channels of an arrangement code 0..9 (0 for any other code).
    static int ChannelsOfAMODE(int amode);
    // Down-mixes nSamples samples of the channels ppCh in place from arrangement nSrcAMODE
    // (plus nLFE LFE channels after the main ones) to nDwnMixAMODE through the matrix, ramping
    // each coefficient from the previous frame's, then peak-limits the outputs. False when an
    // arrangement code is out of range or a count does not fit the 8x8 matrix.
    bool LLDownMixinPCMDomain(int nSrcAMODE, int nLFE, int nSamples, int** ppCh);
    void StorePrevFrmLLDwnMixMtrx();

    // Down-mix level from the attenuation (capped at 12 dB): linear and Q15.
    void InitDwnMixLevel();
    // Takes the down-mix settings; sets or clears the down-mix-requested decode-mode bit.
    void ResetDownMixConfig(const KTLDecDownMixSettings& s);
    // The options' down-mix settings and speaker-out channel mask, then their sound-field
    // speaker-out index and mask for the lossless engine.
    void ResetDownMixConfig(const CKTLDecConfig* config);
    void ResetSpkrOutConfig(const CKTLDecConfig* config);
    // The down-mix settings the options ask for, in the engine's terms.
    static KTLDecDownMixSettings DownMixSettingsOf(const CKTLDecConfig* config);
    // Primary down-mix state against the stream's two settings: the current state matches a
    // setting when target, LFE output, attenuation, LFE gain, Lt Rt, the undo of embedded
    // down-mixes and the down-mix-requested bit agree (dual-mono selection and analog
    // compensation belong to neither). Without a stream link the queries answer true and the
    // resets false; a reset of a matching state changes nothing.
    bool IsCurPrmDmixStateMatch(const KTLDecDownMixSettings& s) const;
    bool IsCurPrmDmixStateMatchOrigInitState() const;
    bool IsCurPrmDmixStateMatchMixrDmixState() const;
    bool ResetPrmDmixToOrigInitState();
    bool SetPrmDmixForMixerMode();
    // False unless up-sampling was requested at initialisation; the rate is capped at 96000,
    // decode-mode 0x200 (96 kHz output) set for rates above 48000.
    bool SetUpSampleRate(int rate);
    // The decoded buffers can be written as stereo files: no decimated buffer, every active
    // buffer at buffer 0's rate (and width unless allowMixedWidths), one description kind that
    // is not a speaker configuration. With derivePairs the layout must also pair into
    // stereo files (KTL_Derive_Stereo_Output).
    bool AllowStereoOuput(bool derivePairs, unsigned allowMixedWidths) const;
    // Extension error of the frame: never in the core-only stream mode or for an asset of an
    // extension substream; lost lossless data is an error; otherwise the core decoder's own
    // extension check (CDecLossyEngine::GetExtErrorFlag).
    bool GetExtErrorFlag(bool) const;
    // Writes the Rev2 AUX metadata of the core frame last decoded to standard error
    // (CFrame::DumpBCastRev2AUX) when that frame reads broadcast metadata, its asset has a core
    // and is not an extension-substream asset, and a Rev2 AUX chunk was found; true when the
    // broadcast part was written, false otherwise (also before the first core frame).
    bool DumpBCastRev2Aux() const;
    // Desired active replacement channel sets of groups 1..3 (-1 none), to and from the
    // lossless engine.
    bool SetDesiredActiveReplacementChSetIndex(const int* three);
    bool GetDesiredActiveReplacementChSetIndex(int* three) const;
    // Builds nLLDwnMixMtrx for a source arrangement 0..9 with nLFE LFE channels. False, with the
    // decoder's message, for a layout that cannot be down-mixed or an embedded coefficient
    // index beyond the set's coefficients (an error for the frame).
    bool InitLLDwnMixCoeffs(int nSrcAMODE, int nLFE, bool);
    // Q15 coefficient of an LFE mixed into target arrangement `target` at linear `gain` and the
    // output rows it feeds: row 0 of a mono target; else x 0.7078 into the front pair (rows 0-1
    // for targets 2, 6, 8, rows 1-2 for those with a centre first). False, with the decoder's
    // text, for target 1 (dual mono).
    static bool LFEDmixCoeff(float gain, int target, int32_t& coeff, bool (&rows)[8]);
    // Per-frame down-mix control after a lossless frame is in the decoded buffers.
    bool ControlDownMix(bool bOnly96k);
    // After a down-mix of k main channels (and lfe LFE channels) through the core map: the
    // outputs are labelled for the target layout, the inputs folded away carry nothing.
    void LabelDownMixOutputs(int k, int lfe);
    // Points the core map's first entries at the decoded buffers (of the first `channels`) that
    // carry the channels of arrangement `amode` in its order, and the LFE entry at the LFE's
    // buffer when lfe is set; false, with the decoder's message, when one of them is missing.
    bool MapArrangementBuffers(int amode, bool lfe, unsigned channels);
    // A frame that is not down-mixed: the level at unity, no matrix written (the next frame that
    // down-mixes starts with its own matrix).
    void SkipLLDownMix();
    // Embedded down-mixes of the frame, on the lossless store before the bands are joined:
    // undone when the sets that mixed them in are decoded (the full layout), or kept and
    // brought back to the down-mix's own level when only the sets below them are decoded.
    // False, with the decoder's message, for a frame whose down-mix cannot be handled, and for
    // a decoded set's down-mix this frame's choice does not undo (it would be heard twice).
    // `band0`, when given, holds the band-0 rows to work on instead of the lossless store's.
    bool ControlEmbeddedDownMix(int** band0 = nullptr);
    // Beneath a core: the core channels placed in the buffers of their lossless channels are
    // brought from the down-mix's played level to the level the residuals complete (the row
    // scales taken out) over n samples. False when a set's coefficients do not decode.
    bool InverseScaleLossy(int n);
    // Beneath a core: the embedded down-mix undone on (or, for the sets below it alone, kept
    // at its level in) the combined samples of the decoded buffers (band 0; at two bands band 1
    // and its histories in the lossless store).
    bool ControlEmbeddedDownMixOverCore();
    // Whether this frame's embedded down-mix is undone: as the frame's choice of decoded sets
    // says, or, without a choice, whenever a decoded set beyond the first embeds one.
    bool UndoesEmbeddedDownMix() const;
    // Folds the channels of the last decoded sets that carry down-mix coefficients without
    // having mixed them in into the channels before them (at the 24-bit scale), highest set
    // first, down to the set after nLLESLastSet; `folded` counts the channels folded away. False,
    // with the decoder's message, for coefficients that do not decode.
    bool LLESDownMixing(unsigned& folded);
    // A set's Q15 scale of one row, this frame's and the previous frame's (its own when none).
    static void RowScales(const CKTLLLChSetDecoder& set, unsigned row, int32_t& cur, int32_t& prev);
    // Kept down-mix at two bands: the band-1 histories scaled by the sets that stay mixed in
    // (`kept`), the highest first, each with its own row scales and without limiting.
    bool ScaleLastDecodedChSetFreqBandHistory(const std::vector<unsigned>& kept);
    // Totals of the sets that stay mixed in (`kept`, in that order): per lossless channel below
    // `channels`, this frame's and the previous frame's products of the row scales of every
    // such set that mixes into it, Q23 from 8388608, each step (total x scale + 2^14) >> 15.
    void InitTotalLLESScaleCoeff(const std::vector<unsigned>& kept, unsigned channels,
                                 std::vector<int64_t>& cur, std::vector<int64_t>& prev) const;
    // One set's row scales multiplied into the totals of the rows it mixes into (below rows).
    static void LLES_AccumulateTotalScalePrmCh(const CKTLLLChSetDecoder& set, unsigned rows,
                                               std::vector<int64_t>& cur, std::vector<int64_t>& prev);
    // x := (factor x x + 2^22) >> 23 over n samples with the Q23 factor ramped from prev to cur
    // (prev + ((i x (cur - prev) + 2^(L-1)) >> L), 2^L >= n), then limited to 24 bits, or with
    // bNoLimit only kept within 32 bits. Unity at both ends leaves the samples alone.
    static void LLES_ScalePrmCh_UseTotalScaleCoeff(int* x, int n, int cur, int prev, bool bNoLimit);
    // Core channel map from the lossless layout (C L R Ls Rs Cs, then the buffers after them).
    bool MapCoreChBufferToLLChBuffer();
    // The same for a two-channel core (AMODE 1 to 4) beneath a lossless asset of several
    // decoded sets whose first decoded set is the last primary one, holds two channels, L and R,
    // and C lies in another set: the core's pair goes to the buffers of L and R, the LFE buffer
    // to the LFE's lossless channel. bMapped says whether it applied (nothing changes when
    // not). Always true.
    bool MapCoreChBufferToLLChBuffer4AMODE2Core(bool& bMapped);
    // Gives the lossy engine the count of input X channels (DeriveNumInputXChannels) of the
    // lossless layout beneath which its core was decoded: the channels that layout adds beyond
    // the core's. The lossy engine keeps the layout of the core it decodes.
    void SetLLCoreParams();
    // The core channels' sample arrays listed by lossless channel: p[0..8] null, then the LFE's
    // lossless channel gets the LFE buffer's samples (when there is an LFE) and each of C, L,
    // R, Ls, Rs and Cs found among the lossless channels the next core channel's samples
    // (nLBRChMap, as MapCoreChBufferToLLChBuffer left it). Always true.
    bool MapCoreChToLossLessCh(int** p) const;
    // Drops the first n samples of every active decoded buffer.
    bool ShiftDecodedData(unsigned n);
    // The mix channel map of the lossy engine: decoded buffers in mixing order.
    bool MapDecMixChBuffer();
    bool MapDecMixChBufferByChMask();
    bool MapDecMixChBufferByChMaskB4DMix();
    // Adds each lossless residual channel to the core sample already in its decoded buffer
    // (the buffers in lossless channel order), then joins the MSB and LSB parts. False when a
    // channel's core and lossless sample counts differ (nothing is added).
    bool CombineLossyResidual(bool bFirstEmbDmixFrame);
    // Every decoded buffer wider than 24 bits reports 24; active lossless channels of at most
    // 24 bits are clamped to the 24-bit range.
    void RestrictLossLessOutputBitWidth();
    void LimitLossLessOutput();

    // Engine queries (metadata of the decoded asset).
    bool GetDecodedAudioBuffer(CBufferAudioCh** p) const;
    bool GetDRCdB(float& dB) const;
    bool GetDRC2ChDMixdB(float& dB) const;
    bool GetDialNormdB(float& dB) const;
    bool GetControlMixerDRC(unsigned& v) const;
    bool GetLimitEmbededDRCRatio(float& r) const;
    bool GetCustomDRCdB(float& dB) const;
    bool GetPostMixGainAdjustCoeff(unsigned& g) const;
    // The descriptor of the frame's asset: for the engine of the core frame, the asset the
    // routing gave it (null without one); otherwise the asset last decoded.
    const CKTLAssetHeader* FrameDescriptor() const;
    // Embedded down-mix flags: from the descriptor when the frame has its extension substream,
    // else from the core frame (its XCh or XXCH six-channel down-mix, its auxiliary down-mix
    // coefficients).
    bool GetEmbeddedStereoDmixFlag() const;
    bool GetEmbeddedSixChDmixFlag() const;
    bool GetEmbeddedStereoDmixCoeffFlag() const;
    bool GetEmbeddedSixChDmixCoeffFlag() const;
    // The core's extended-surround flag (0 or 1 in es): false for a frame without a core; with
    // bCheckLayout also for a core with input X channels or a layout (AMODE) of at most 7.
    bool GetCoreESFlag(int& es, bool bCheckLayout) const;
    // Channels of the decoded lossless frame beyond the core's: those from Cs (mask bit 6) up
    // in sets after the last primary-group set, except the set that embeds a stereo down-mix.
    int DeriveNumInputXChannels() const;
    // Some band of the core frame is predicted; false for LBR and core-less frames.
    bool GetADPCMFlag() const;
    // Mix tables of the mix configuration that mixes this asset into a primary of channel mask
    // prmMask (chosen as for mixing): main-audio scales (9 rows: mask bit, Q15 scale) and
    // coefficients (9 rows: mask bit, then one Q15 value per channel of the group; channels
    // receives the group's count). False without mix metadata or a fitting configuration.
    bool GetEmbeddedMixMainAudioScaleTable(unsigned prmMask, unsigned (*table)[2]) const;
    bool GetEmbeddedMixCoeffTable(unsigned prmMask, unsigned& channels, unsigned (*table)[9]) const;
    // Speaker-remap table (25 rows, as KTLSpkrRemapTable) of the remap set the layout mask
    // chooses, for a descriptor mapped one to one; false in the core-only stream modes.
    bool GetEmbeddedSpkrRemapTable(unsigned remapMask, unsigned (*table)[9]) const;
    // The decoder of the last decoded primary channel set of the lossless frame, or null.
    CKTLLLChSetDecoder* LastPrimaryChSet() const;
    // Down-mix coefficients the stream carries for its primary layout (the last primary channel
    // set of a lossless frame; the core's are not decoded yet).
    bool GetEmbedPrmDownMixCoeffFlag() const;
    // Looks the carried coefficients up (the set decoder's cache; the engine is not changed).
    bool LookUpEmbedPrmDownMixCoeff() const;
    int GetEmbedPrmDwnMixCoeffByIndex(unsigned i) const;
    int GetEmbedPrmDownMixType() const;
    // The primary down-mix matrix m[target channel][source channel] (Q15), its source
    // arrangement and type; false without coefficients or when a cell lies beyond them.
    bool GetLLPrmDownMixCoeffTable(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const;
    bool GetPrmDownMixMatrix(unsigned& nSrcAMODE, unsigned& nType, unsigned (*m)[8]) const;
    // Q15 gain of the primary stereo down-mix for folding: 32768 without a stereo down-mix.
    unsigned GetStereoPrmDownMixScaleCoeff() const;
    // Q15 scale of the extension channels folded into the primary layout (32768 unity): in the
    // core-only stream modes the core's Rev2 auxiliary scale (the core substream alone: the
    // XXCH scale for at most 4 XXCH sets, unity with XCh or input X channels); otherwise only
    // with a down-mix asked for: the mean of the lossless ES matrix's row scales within 9 dB of
    // the largest, else the core's XXCH scale.
    unsigned GetESDownMixScaleCoeff() const;
    // With the core frame: its layout is Lt/Rt (AMODE 4); else a descriptor not mapped one to
    // one whose representation type is 2.
    bool GetLtRtFlag() const;

    // Mixing coefficients of this asset for one mix-out configuration of its substream.
    bool GetPrimaryAndSecondaryMixOutConfig(CKTLDecEngine* pPrimary, bool& bAltSrrd, unsigned& nCfg,
                                            unsigned& nMixOutIdx);
    bool LookUpAssetMixCoefArray(unsigned nMixOutIdx);
    bool LookUpAssetMixCoefArray(CKTLDecEngine* pPrimary, unsigned nMixOutIdx);
    bool LookupMainAudioScale(unsigned nMixOutIdx);
    bool InitMixCoeffDwnMixCoeffs(CKTLDecEngine* pPrimary, int nPrmAMODE, int nPrmLFE, int nMixAMODE,
                                  int nMixLFE, bool& bNeedDmix);
    // Columns of the primary's carried down-mix coefficients when they are made for arrangement
    // nPrmAMODE and cover its rows (the primary set's channels, at most 7); 0 otherwise.
    static int CarriedPrmDownMixColumns(const CKTLDecEngine* pPrimary, int nPrmAMODE);
    // Arrangement of the primary's embedded down-mix type (types 0 .. 6: 0, 2, 4, 5, 6, 8, 7); 0
    // without a primary or without embedded coefficients.
    static int EmbeddedPrmDownMixAMODE(const CKTLDecEngine* pPrimary);
    bool DMixAssetMixingCoeff(int nPrmAMODE, int nPrmLFE, int nMixAMODE, int nMixLFE);
    // Folds the extension channels of the mix-out into 5.1 (C L R Ls Rs LFE1) by the fixed
    // remap, every coefficient then at -3 dB.
    bool RemapES_MixCoeff();
    bool SetMixCoeffs(int row, int col, int32_t v);
    int32_t GetMixCoeffs(int row, int col) const;
    int32_t GetPrevMixCoeffs(int row, int col) const;
    bool ScaleMixCoeff(int row, int32_t scale);
    bool ScaleMixAssetCoeffByUserDefScale();
    bool IsChannelInMixOut(unsigned mask) const;
    // The n-th set bit (from bit 0) of a mask, 0 when there is none.
    static uint32_t GetChMaskFromMixOutChIndex(uint32_t mask, int n);
    // The mix-out row of channel mask `mask`: the first row below nNumMixOutCh whose channel
    // (GetChMaskFromMixOutChIndex of nMixOutChMask) it is; false when none is.
    bool GetMixOutIndexFromMixOutChMask(unsigned mask, unsigned& row) const;
    // The mix-out feeds only the rear pair (Lsr/Rsr) of its two alternate surround pairs.
    bool IsMixOutAltSrrdRearOnly() const;
    // Asset mixing into the primary's decoded buffers.
    bool CopyMixAssetData(const CKTLDecEngine& src);
    bool SyncAssetMixData(const CKTLDecEngine& src);
    bool MixActiveAssets(CKTLDecEngine* pPrimary, unsigned nMixOutIdx, unsigned nLimiterMode,
                         bool bPrmFrameLen);
    bool GetAvgScaleCoeff(int& cur, int& prev) const;
    bool PostMixGainAdjustPrmAndSecMix(CKTLDecEngine* pPrimary);
    bool PeakLimitMixOut(CKTLDecEngine* pEngine, unsigned nLimiterMode);
    // The two halves of one mixed output sample n of a row's target, the weights ramped over
    // 2^L samples from the previous frame's: ScaleAsset sets acc to the row's main-audio scale
    // times the target's own sample x (0 for a scale that is not positive), false for a row
    // beyond the mix-out; MixAsset adds each mapped input's sample n times its positive
    // coefficient of the row, false (acc untouched) when an input holds fewer than n + 1
    // samples. Both leave acc alone while the mixing data are not valid.
    bool ScaleAsset(int row, int64_t n, int L, int32_t x, int64_t& acc) const;
    bool MixAsset(int row, int64_t n, int L, int64_t& acc) const;
    // Mixes this engine's mapped inputs (pMixChBuffer) into the primary with the coefficients
    // already looked up: per-row targets, unmixed channels at the mean scale, post-mix gain.
    bool MixMappedChannels(CKTLDecEngine* pPrimary, bool bPrmFrameLen);
    // The second mixing entry: the mix of MixActiveAssets (or, for an asset without mix metadata
    // that is mixed one to one, channel for channel) followed by the peak limiter.
    bool MixPrimaryAndSecondary(CKTLDecEngine* pPrimary, unsigned nMixOutIdx, unsigned nLimiterMode);
    bool MixOneToOnePrimaryAndSecondary(CKTLDecEngine* pPrimary, unsigned nMixOutIdx, unsigned nLimiterMode);
    // Main-audio scales of an alternate surround mix-out without Ls and Rs: Lsr and Lss rows
    // (and Rsr and Rss rows) take the halved sum of the pair.
    bool AvgAltSrrdMixPrmScaleCoeff();
    // Scales this asset's row scales and fed coefficients by the other asset's scale of the
    // same channel; only when both hold valid mixing data.
    bool MixScaleCoeffs(CKTLDecEngine* pOther);
    // ES fold of a mix-out with more than five main channels into a primary with fewer than
    // six: through the primary's own ES down-mix matrix when it has one, else the fixed remap.
    // False when the primary carries a matrix that cannot be read.
    bool ESDownMix_MixCoeff(CKTLDecEngine* pPrimary);
    // Folds the extension rows into the primary rows through an ES down-mix matrix (row 0,
    // columns 2..8: extension channel masks; rows 1..8: primary channel mask, its Q15 scale, one
    // Q15 coefficient per extension channel). Unchanged when the matrix does not cover the mix-out
    // channels exactly or no extension channel is fed.
    bool ApplyESDownMixMatrix(const unsigned (*m)[9]);
    // This asset's ES down-mix matrix (zeroed first): from its lossless frame when that is the
    // source, else from its core frame (XXCH or XCh); false without one.
    bool GetESDownMixMatrix(unsigned (*m)[9]) const;
    // Some extension channel set of a one-to-one lossless frame carries down-mix coefficients
    // (the frame holds an ES down-mix matrix).
    bool HasLLESDownMixMatrix() const;

    // Routing of the current frame, set by the stream input through the substream decoder.
    bool bInactive = true;        // not decoded in this frame
    bool bBcCore = false;         // decodes the stream's backward-compatible core
    bool bHoldsCoreFrame = false; // the frame's core part belongs to this engine
    // The asset taken for this frame: its descriptor and bytes (not owned; valid for the frame).
    const CKTLAssetHeader* m_pFrameAsset = nullptr;
    const unsigned char* m_pFrameAssetBytes = nullptr;
    uint32_t m_nFrameAssetBytes = 0;

    // Stream-consistency reference: the first frame that passes CheckDecodeForSampleRateChange.
    bool bRefCaptured = false;
    bool bRefHadExtSS = false;    // the reference frame carried its extension substream
    bool bRefWasLossless = false; // the reference frame had lossless data
    int nRefSampleRate = 0;       // Hz
    int nRefNumCh = 0;            // channels decoded, LFE included
    int nCurSampleRate = 0;       // of the current frame
    int nCurNumCh = 0;
    // Concealment of frames that lack their extension substream or whose lossless data is lost:
    // the mode is on from the first such frame, the countdown runs from 100 over the frames that
    // follow; a normal frame clears both and keeps them in the saved copies, from which a
    // lossless failure right after goes on counting.
    bool bMissingExtSSMode = false;
    int nMissingExtSSCountdown = 0;
    bool bSavedMissingExtSSMode = false;
    int nSavedMissingExtSSCountdown = 0;

    // The frame's extension substream is there: always for an asset of an extension substream;
    // for the engine of the core frame, when the routing gave it the substream's asset too.
    bool HasExtSubStream() const { return !bHoldsCoreFrame || m_pFrameAsset != nullptr; }
    // Concealment step before a frame with a core is decoded. A normal frame (its extension
    // substream there, its lossless data not missing), or a stream whose reference frame had no
    // extension substream, or ran at most 48 kHz without lossless data, resets the concealment
    // (true). Otherwise: above 48 kHz the core is output at twice its rate (above 96 kHz
    // reconstruct192 asks for the full-rate rebuild); the first such frame starts the countdown
    // at 100; lossless data merely not there yet counts nothing; each further frame counts down
    // with the warnings "WARNING: Missing Ext SubStream Error; The core audio will be interpolated
    // 2x !" (twice-rate output) and "WARNING: Missing Ext SubStream Error; Only core audio will
    // be decoded !" (a lossless reference). At 1 it prints "ERROR: The decoder could not recover
    // from the missing Extension Substream Error !" and fails, as it does at 0.
    bool CheckForPrevExtSubStream(bool& reconstruct192);
    // Concealment step after a lossless decode failed outside stream-verify mode: only for a
    // lossless reference above 48 kHz with its extension substream (otherwise a reset and true);
    // the core at twice its rate, the countdown started or continued from the saved copy, the
    // same warnings and the same failure at 1.
    bool CheckForPrevXLLData(bool& reconstruct192);

    // Stream-mode tests through the stream link (false without one): only the core is decoded
    // (stream-mode 0x100, 0x200 or 0x20000), or the mixer decodes only the core substream
    // (0x40000), or a 192 kHz lossless stream is decoded at 96 kHz, band 0 only (0x80).
    bool IsDecodeCoreOnlyMode() const;
    bool IsMixDecodeCoreSubtreamOnlyMode() const;
    bool Is192Decode96kOnlyMode() const;

    bool KTLDecodeInit(CKTLDecConfig* config) override;
    // Hands the options' replacement sets, sound-field speaker-out index, speaker-out channel
    // mask and speaker-remap switch to the lossless engine.
    void TakeLosslessSelections(const CKTLDecConfig& config);
    // Decodes what the routing gave this engine: the core part through the core decoder, or
    // the taken asset (DecodeAsset). False without either.
    bool KTLDecodeFrame() override;
    // A core frame without lossless data (of the core substream, or the core component handed
    // to the lossy engine): decoded buffers muted, the core decoded, every decoded buffer given
    // the output width, the rate (doubled for 96 kHz output) and the frame's sample count, then
    // the stream-consistency check. False when the core decoder fails the frame or the check.
    bool DecodeCoreFrame();
    // DecodeCoreFrame without the stream-consistency check, for a caller that completes the
    // frame (lossless combination, rebuild to the full rate) before checking it.
    bool DecodeCoreFrameUnchecked();
    // Hands the asset's channel-to-speaker mapping and its XBR, XXCH and X96 components (those it
    // carries) to the lossy engine for the next core frame. A component outside the asset's bytes prints its
    // message and fails in stream-verify mode; otherwise the core decodes without it.
    bool HandExtComponentsToCore(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // The frame's decode once its lossless frame is in place (ready) or known to be missing or
    // lost: concealment, the lossless frame (a failure outside stream-verify mode leaves the
    // core alone), the core, and the residuals added when both counts of samples agree (a
    // mismatch keeps the core output, and fails the frame in stream-verify mode).
    bool DecodeCoreWithLosslessData(bool ready);
    // The first frame checked becomes the reference (rate, channels, lossless presence). Later:
    // a rate change prints "ERROR: Sampling rate changes!" and fails in stream-verify mode, else
    // prints "WARNING: Sampling rate changes!" and passes; in stream-verify mode a change of the
    // channel count prints "ERROR: Total num of channels decoded changed from %d to %d!" and
    // fails. A passing frame is relabelled by Remap51AltSrrdToStandard51.
    bool CheckDecodeForSampleRateChange();
    // With a requested 5.1 speaker output: side or rear surrounds (Lss Rss, Lsr Rsr) of a layout
    // without Ls Rs are labelled Ls and Rs; samples are not touched.
    void Remap51AltSrrdToStandard51();
    // The lossy engine flushed, the frame counter and the consistency reference cleared, then
    // FlushForNoExtSubStream.
    void Flush() override;
    // A frame without its extension substream: the lossless ring and decoder histories, the
    // down-mix matrix history and the ring's peak figures cleared, so that the lossless data
    // that comes back later starts as at the start of a stream.
    void FlushForNoExtSubStream();
    void SetDebugMode(unsigned mode) override {
        nDebugMode = mode;
        m_pLossLessEngine->m_nOwnerDebugMode = mode;
    }
    unsigned GetDebugMode() const override { return nDebugMode; }

    // Locates the components of the asset (bytes = the asset's bytes in stream order), checks
    // their sync words and routes the asset by its coding mode; true when it decoded.
    bool DecodeAsset(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // A core component is its core frame, padded to a word at most (the frame's own size read).
    bool CoreFitsItsComponent(const unsigned char* core, uint32_t size);
    // The byte count (FSIZE + 1) of the core frame the lossy engine holds, from its header
    // unpacked by the core frame decoder up to FSIZE; false, fsize 0, without a frame or when
    // the header does not unpack (no core sync, fewer than 6 blocks, fewer than 96 bytes, or
    // words short of the header). The decoder's header and reader state are left as they were.
    bool UnpackCoreFSIZE(int& fsize);

    // Component `type` (KTL_EXSUBSTREAM_*) of the asset, bounded by the asset's size.
    static bool LocateComponent(const CKTLAssetHeader& asset, unsigned type, uint32_t assetSize,
                                KTLDecComponent& out);

    // The XLL component buffer: the words of the current frame's XLL bytes (big-endian words)
    // and, after the ring path, the lossless frame pulled from the ring.
    std::vector<int> m_XLLWords;

    // Brings the lossless frame of this frame into place (direct or ring path); clears or sets
    // decode-modes KTLDEC_DMODE_NO_XLL_DATA and KTLDEC_DMODE_XLL_DATA_LOST.
    bool UpdateXLLDecBuffer();
    bool UpdateXLLDecBufferNoPBRBuffer();
    bool UpdateXLLDecBufferUsePBRBuffer();
    bool CacheXLLDataToPBRBuffer(unsigned syncOffset);
    bool ExtractCurrentXLLFrame();
    // Lossless frame size in words read from the common header (-1 when it does not unpack);
    // with bFill the header is first peeked from the ring into the component buffer.
    int VerifyLossLessSync(bool bFill);
    bool FillXLLFrameBuffer(unsigned nBytes, bool bPeekOnly, bool bWhole);

    // Two-band reconstruction above 96 kHz: joins n samples of band 0 (low) and band 1 (high)
    // into 2n full-rate samples out[] and updates the 7-value history; band 0 leaves delayed
    // by 7 samples. Returns the number of output samples.
    int Reconstruct_192(unsigned n, int* band0, int* band1, int* history, int* out);
    // The same with the band-1 history of lossless band-1 channel ch.
    int Reconstruct_192(int ch, unsigned n, int* band0, int* band1, int* out);
    // The bands of every two-band lossless channel of a frame decoded over its core joined to the
    // full rate (the decoded buffers hold band 0 after the combination); with bOnly96k band 0
    // stays the half-rate output. False when a channel cannot be joined.
    bool Reconstruct_192_384(bool bOnly96k);
    // A frame of a stream above 96 kHz decoded from its core alone (lossless data missing or not
    // decoded): the core, output at twice its rate, taken as band 0 with a silent band 1 and
    // joined to the full rate with the band-1 history of the lossless channel of its speaker.
    // Nothing happens unless the core is output at twice its rate. The argument is not used.
    bool Reconstruct_192_384_NO_XLL(unsigned);
    // map[j]: the lossless channel whose band-1 history decoded buffer j uses (nine entries).
    bool Init_192_384_NO_XLL(int* map);

  private:
    // The rate (Hz) of the stream's lossless output, taken from the asset descriptor.
    int32_t StreamMaxSampleRate() const { return int32_t(m_AssetHdr.nuMaxSampleRate); }
    // A normal frame: the concealment mode and countdown kept in the saved copies, then cleared.
    void ResetConcealment();
    // One concealed frame after the first: false at 0, and at 1 with the error text; otherwise
    // the countdown moves on by one with the warnings of the frame.
    bool CountDownConcealment();
    // Outcome of bringing a frame's lossless component into place.
    enum class XLLLoad { Ready, NotYet, Lost, Failed };
    // Locates the asset's lossless component, checks its sync word, copies it into the
    // component buffer and places this frame's lossless frame (direct or ring path).
    XLLLoad LoadLosslessComponent(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // A frame whose component of kind nErrorType does not decode. Kind 2 (kVerifyErrorXLL, the
    // lossless component): muted output, ring and lossless decoder reset and, in stream-verify
    // mode, the report "Error found in XLL for frame #nFrame". Other kinds change nothing.
    static constexpr unsigned kVerifyErrorXLL = 2;
    void HandleVerifyStreamError(unsigned nErrorType, int nFrame);
    // A lossless asset without a core: its lossless component (from the asset's bytes of this
    // frame) decoded into the decoded buffers; a frame that fails is muted and reported.
    bool KTLDecodeFrameNoCore(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // Outside stream-verify mode (and without the stop at a faulty frame), a lossless frame that
    // does not decode is output as silence in the decoded buffers' layout after the last
    // lossless frame that did: the same channels, rates, widths and sample count, so that every
    // later frame keeps its place. False (the frame fails, as in verify mode) before any lossless
    // frame decoded.
    bool ConcealLosslessFrame();
    // The decoded buffers' layout after a lossless frame decoded, kept for concealment.
    void KeepLosslessLayout();
    // Layout of every decoded buffer after the last lossless frame that decoded (its samples are
    // not kept): empty until a lossless frame has decoded.
    struct BufferLayout {
        int32_t nBitWidth = 0;
        int32_t nSampleRate = 0;
        int32_t nDecimation = 1;
        uint32_t nNumSamples = 0;
        uint32_t nChTypeEnabled = 0;
        uint32_t nChMask = 0;
        int32_t nSpkCfg[3] = {};
        uint32_t nMixChIndex = 0;
        bool bLtRtFlag = false;
        bool bAltSrrdFlag = false;
    };
    std::vector<BufferLayout> m_LosslessLayout;
    // An LBR asset: its LBR component decoded by the LBR engine; a failed frame is muted.
    bool KTLDecodeLBRFrame(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // The options ask for the core alone (any of the four core-only decode modes): a lossless
    // component beside the core is not decoded.
    bool CoreOnlyDecode() const;
    // The core of the core substream completed by the asset's lossless component: the core
    // decoded as the base of a lossless decode, the lossless frame decoded and each residual
    // channel added to its core channel (channels coded as original replace theirs).
    bool DecodeCoreWithLossless(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // Lossless-only output: the decoded channels into the lossy engine's decoded buffers.
    bool PostProcessNoCoreDecode();
    // Copies the decoded coded channels into the decoded buffers (two bands joined, widths
    // restored) and describes them.
    bool CopyNoCoreChannels();
    // Description of decoded buffer `out` holding lossless channel ch of a core-less frame: its
    // channel mask (one-to-one assets), mix channel index or Lt/Rt label (a sound field is
    // described by mix index until it is rendered to speakers).
    bool DescribeNoCoreChannel(unsigned ch, CBufferAudioCh& out);
    // A sound field rendered to speakers: the decoded buffers (coded channels, first m samples)
    // become the speaker feeds of the configuration each set selected, at the 24-bit scale,
    // each described by its speaker's channel mask or position.
    bool RenderSoundFieldToSpeakers();
    // Down-mix of the lossless frame just decoded, as its choice of decoded sets decided it
    // (the lossless engine's m_DmixDecision): which embedded down-mixes are undone, which sets are
    // folded in by their coefficients, and the level and matrix of the PCM-domain down-mix from
    // the arrangement the choice left (none when it left the wanted one). Without a choice
    // (no down-mix asked of the lossless engine) every decoded set's down-mix is undone and the
    // decoded layout is down-mixed as the options ask.
    bool SetUpLLDownMix();
    void StorePrevFrameAssetMixCoefData();
    void CopyMixState(const CKTLDecEngine& src);
    // Channel mask of the decoded buffers described by a channel mask, and the count of
    // buffers described by a non-zero mask or a mix channel index.
    uint32_t DecodedChMask() const;
    unsigned NumDescribedChannels() const;
    bool FindEmbeddedMixConfig(unsigned prmMask, unsigned& group, unsigned& config) const;
};

// A decoded buffer is active when it has a description, and a non-zero mask when described by one.
inline bool KTLDecBufferActive(const CBufferAudioCh& b) {
    return b.nChTypeEnabled != KTL_CHTYPE_NONE && !(b.nChTypeEnabled == KTL_CHTYPE_CHMASK && b.nChMask == 0);
}
// Samples of one primary frame at a rate: 512 up to 48 kHz, 1024 up to 96 kHz, 2048 above.
unsigned KTLDecGetNumPrmSamplesPerFrame(unsigned rate);
// Clamps every active decoded buffer of at most 24 bits to the 24-bit range.
void KTLDecLimitOutput(CDecLossyEngine* p);

// Whether the lossy decoder's active channels can leave as stereo files: one sample rate, one
// bit width (unless allowMixedWidths), one description kind that is not a speaker
// configuration, no decimated buffer; with derivePairs the layout must also pair.
bool KTLDecAllowStereoOutput(const CDecLossyEngine& lossy, bool derivePairs, unsigned allowMixedWidths);
