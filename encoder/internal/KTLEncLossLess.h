// The lossless encoder of an encode: one lossless frame per audio frame, made from the
// configuration's channel sets, and decoded again at once to prove it.
//
// CKTLEncLossLess takes its channel sets from the configuration, codes frame j of the current
// block from the sets' band sample bins (band 0 only up to 96 kHz; the two bands the set's
// decimator made up to 192 kHz; above, the four bins and the band-1 and band-3 histories the
// set holds) through one CLLFrameEncoder, and writes the frames one after the other into its
// block word buffer. Every frame is decoded by the encoder's own CDecLossLessEngine and
// compared band by band with what was coded and, for two-band sets, at the full rate after
// joining the bands; four-band sets are not joined, their decoded bands and decimator
// histories are compared with what was coded. A frame that cannot be made, cannot be decoded or decodes to
// other samples fails the encode (Config_type::kERROR). Band CRCs are always written (band CRC mode 3), so
// damage to any part of a frame is caught by the decoder.
//
// Next to a lossy core (one-band sets only; the driver's core delay D above 0): the input is
// held back by D samples, the lag of the decoded core, and each channel that has a decoded
// core row (SetDecodedCore, before every frame) is coded as its residual against it, or as
// original audio where the core does not pay. The verification adds the core back to the
// residual channels as a decoder does before it compares.
//
// Embedded downmix: a set whose downmix is embedded is mixed, per frame and band (and in the
// band-1 histories), into the channels of the sets before it before coding; the frame carries
// its coefficient codes. A mixed channel may pass the width of its set (up to 32 bits): the
// frame carries it whole, and where a decoder that keeps the down-mix sets alone would clip
// it, the encode warns. The verification then also undoes the mix with the coefficients the
// decoder read from the frame and compares every channel with the unmixed input.
//
// Frames side by side (StartFrame, FinishFrame): each frame is copied, in frame order, into a
// slot with its own frame coder and verification decoder; the process's workers (CFramePool)
// code and verify the slots while later frames are handed out, and the frames are taken back
// in order, so the block buffer, the byte counters and the messages are those of frames made
// one after the other. There are slots for the frames of kBlocksInFlight blocks, so the driver
// may hand out a block's frames before it has taken back those of the blocks before; the
// encode's thread count bounds how many of them are coded at once.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "lossless/Decimate.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/AssetHeader.h"

class CKTLEncChSetObj;
class CKTLEncTimeDProc;
class CDecLossLessEngine;
class CFrameTasks;

class CKTLEncLossLess {
  public:
    CKTLEncLossLess(Config_type& config, CKTLEncTimeDProc& driver);
    ~CKTLEncLossLess();
    CKTLEncLossLess(const CKTLEncLossLess&) = delete;
    CKTLEncLossLess& operator=(const CKTLEncLossLess&) = delete;

    // Hands the first asset descriptor (not owned) to the verification decoder; every frame
    // then takes its channel-to-speaker mapping, and with it the form of its channel-set
    // headers, from that descriptor as it stands when the frame is made.
    bool SetSubStrmAssetHdr(CKTLAssetHeader* asset);

    // Block geometry: N full-rate samples per channel per frame, K frames per block. Builds
    // the frame encoder and the buffers; any failure ends the encode with an error.
    void CreateBuffer(int N, int K);

    // The decoded lossy core of the next frame: per lossless channel, N samples on the core's
    // 24-bit scale, in time with the input held back by the core delay (null: no core for that
    // channel). The rows are copied when the frame is prepared (ProcessFrame, StartFrame): they
    // need stay valid only until then.
    void SetDecodedCore(std::vector<const int32_t*> rows) { m_DecodedCore = std::move(rows); }
    // Whether lossless channel t may be coded as its residual against the decoded core: the
    // encode has a lossy core and the driver handed over a decoded core row for t (the core's
    // channels, its LFE and its extended channels, in lossless channel order); false beyond the
    // last channel.
    bool GetEncResidualForPrmCh(int t) const;
    // Limits the lossy core's input to 24 bits: the n float samples from each row (null: none)
    // are clamped to -8388608 .. 8388607. A clamped sample lengthens its row's run of clamped
    // samples, an unclamped one ends it; the runs carry over from call to call. False once a
    // run passes 5 samples; from then on the call still clamps but no longer counts.
    bool LimitLossyto24Bit(const std::vector<float*>& rows, int n);
    // Above 96 kHz the core reads band 0 of the split, which for a loud input can pass the
    // 24-bit range the core codes: before the core analyses a frame, its rows (n samples each,
    // where the core reads them) are limited with LimitLossyto24Bit, and a run of more than 5
    // limited samples is warned of ("Saturation in 192/384 kHz filter bank at %d seconds !" and
    // three lines) once per second in which it happens. The lossless stream, coded from the
    // unlimited band, still restores the input.
    void LimitLossyInput(const std::vector<float*>& rows, int n, int frameCounter);
    // Residual-type bits of set s in the last frame (bit c = 1: channel c coded as original).
    uint32_t ResidualType(size_t s) const { return m_pEncoder ? m_pEncoder->ResidualType(s) : 0xFFFFFFFFu; }

    // Codes frame `frame` (0..K-1) of the current block into the block word buffer, after
    // mixing the embedded downmixes into it (frameCounter, from 1, dates their messages; 0
    // counts the frames made). False with Error() set when the frame cannot be made; an
    // invalid downmix matrix or a mix beyond recovery ends the encode.
    bool ProcessFrame(int frame, int frameCounter = 0);
    // Decodes the frame ProcessFrame just wrote and compares it with its input. False with
    // Error() set when the decoder fails or any sample differs.
    bool DecodeandVerify(int frameCounter, int frame);
    // Both, as the encode runs them; a failure of either ends the encode with an error.
    void EncodeFrame(int frameCounter, int frame);
    // The frame's embedded downmixes alone, mixed (and any saturation reported) as EncodeFrame
    // mixes them, with nothing coded: the downmix-saturation test. Nothing without a downmix.
    void EmbedFrameDownMix(int frame, int frameCounter);

    // ---- frames coded side by side ----
    // Whether this encode's frames may be coded by the process's workers: more than one thread
    // asked for (CFramePool::EncodeThreads), with or without a lossy core (each frame takes its
    // copy of the decoded core when it is handed out). With an embedded downmix the
    // workers only code: the verification decoder carries the downmix coefficients of one frame
    // into the next, so FinishFrame verifies the frames in turn. Not with scalable LSBs, whose
    // per-channel LSB counts carry from each frame into the next.
    bool CanCodeInParallel() const;
    // Hands frame `frame` of the block to a worker: its input is copied (and the set histories
    // read, the embedded downmixes mixed in) now, in frame order, with the messages this makes
    // held back for FinishFrame; its coding and verification run on the worker. Frames are
    // handed out and finished in the same order, at most Window() of them unfinished. False when
    // the frame could not be prepared: hand out no more frames; FinishFrame ends the encode at
    // that frame.
    bool StartFrame(int frameCounter, int frame);
    // Waits for the oldest unfinished frame and takes it into the block as EncodeFrame does:
    // its verification messages are written, then a failure ends the encode with EncodeFrame's
    // error for that frame, else the frame's words and counters are added.
    void FinishFrame();
    // Frames StartFrame may have unfinished at a time: those of kBlocksInFlight blocks, and
    // never fewer than the thread count (which bounds the frames coded at once).
    static constexpr unsigned kBlocksInFlight = 3;
    size_t Window() const { return m_Slots.size(); }
    // Whether the driver may hand out later blocks' frames before earlier ones are finished:
    // not when preparing a frame may report something (an embedded downmix warns of clipping as
    // it mixes), since the caller dates such a report by the input it has read by then.
    bool MayRunAhead() const { return !m_Slots.empty() && !HasEmbeddedDownMix(); }
    size_t FramesInFlight() const { return m_InFlight.size(); }
    // Waits for every frame handed out and drops them (an encode that ends with an error).
    void AbandonFrames();
    // Test hook: one bit of the frame with this counter (from 1; 0 = none) is flipped between
    // coding and verification, so that the frame fails its verification.
    static void SetTestDamagedFrame(int frameCounter);

    const std::string& Error() const { return m_sError; }
    // The last frame made: its words (big-endian bytes) and its size in bytes.
    int* GetFrameWords() { return m_Out.data() + m_nFramePos; }
    uint64_t GetFrameBytes() const { return m_nFrameBytes; }
    // Words written into the block buffer so far.
    unsigned GetWritePosition() const { return m_nWritePos; }
    unsigned GetBandCrcMode() const { return m_nBandCrcMode; }

    // Byte counters over the whole encode: LSB bytes (CRC not included) and frame bytes.
    uint64_t GetLSBBytes() const { return m_nLSBBytes; }
    uint64_t GetLossLessBytes() const { return m_nLossLessBytes; }

    // ---- embedded downmix ----
    // Builds the lossless coefficient arrays of every non-primary set whose downmix is
    // embedded and clears the preparation; false at the first set whose codes are invalid.
    bool InitLLDownMixCoefArray();
    // Rescales the coefficients of nested embedded downmixes; once per InitLLDownMixCoefArray.
    void PrepForLLESEmbeddedDownMixing();
    // Per-frame entry: builds the arrays and mixes frame `frame` of the block; ends the encode
    // ("Loss-less downmix matrix is invalid !", "... saturation beyond recovery ..."), and
    // warns ("Saturation in ES down-mix at %d seconds !" and three lines) once per second in
    // which a decoder of the down-mix sets alone would clip.
    void LLESDownMixing(int frame, int frameCounter);
    // Mixes every embedded downmix into the frame's band copies and band-1 histories (integer
    // path), or into the lossy core's input rows handed over by LLESDownMixLossyInput (float
    // path), whose mixed rows are then scaled by the row scales and limited to 24 bits; false
    // when a mix leaves 32 bits. noSaturation is cleared when a decoder that keeps the sets
    // mixed into would clip a run of their samples (integer path, unless the mix goes into the
    // core's input: then the float path counts the runs the core's input is limited in, the
    // same samples at the same scale).
    bool LLESDownMixing(int frame, int len, bool floatPath, bool& noSaturation);
    // Whether the embedded downmix is mixed into the lossy core's input: over a core that
    // carries no extended channels (which the core would fold itself).
    bool MixesIntoLossyInput() const;
    // Per-frame entry of the float path, run before the core analyses the frame: rows[t] is
    // lossless channel t's row of the core's input plane at the frame's start (len samples at
    // the core's input rate); the row lfeRow (-1: none) is read lfeAhead samples further on, as
    // the core reads its LFE, and is mixed from the sources at that position. Ends the encode
    // ("Loss-less downmix matrix is invalid !", "Loss-less ES Down-mix saturation beyond
    // recovery  at %d seconds!"), and warns ("Saturation in ES down-mix at %d seconds !" and
    // three lines) once per second in which the core's input is limited.
    void LLESDownMixLossyInput(const std::vector<float*>& rows, int lfeRow, int lfeAhead, int len,
                               int frameCounter);
    // The mix of one set into the band-1 histories of the sets before it (n values each).
    bool LLESDownMixFreqBandHistory(CKTLEncChSetObj* set, int rows, int n);
    // Every set keeps this frame's coefficients as the previous frame's.
    bool StorePrevFrameDownMixCoefData();
    // Undoes the row scaling of the embedded downmix on decoded core channels (rows of len
    // samples, in lossless channel order), Q q, clipped to `bits` bits.
    bool LLES_InvScaleDecodedCoreCh(int** decodedCore, int len, int q, int bits);

    // ---- channel-set queries (lossless channel t counts over set 0, then set 1, ...) ----
    bool GetChMaskForLLCh(int t, unsigned& bit) const;
    int GetObjectByChIndex(int t, int& c) const;
    int GetLLChIndexFromChSet(const CKTLEncChSetObj* set, int c) const;
    int GetOrigBitsPerSample(int t) const;
    // Set and in-set index of channel t; the frame length the verification decoder uses
    // for that set (-1 beyond the last channel or before a frame was decoded).
    int GetFrmSizeForObjectByChIndex(int t, int& set, int& c) const;
    bool ChSetHasCorePrmCh(int n) const;
    int GetTotalNumLLChannels(int n) const;
    int GetNumChInPrimaryChSetGrp(int& last) const;
    int GetLastParallelChSetIndex() const;
    int GetPrevParallelChSetIndex(unsigned n) const;
    int GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const;
    int GetPrevHierChSetIndex(const CKTLEncChSetObj* set) const;
    bool ChSetHasEmbeddedESData(int n, int& m) const;
    bool GetLastNonPrmChSetWithCoreCh(int& n) const;
    int GetHighHierChSetWithESDownMix() const;
    int GetLowParallelChSetWithESDownMix() const;

  private:
    // One frame on its way through coding and verification: its input copied in frame order,
    // its coder and verifier (a slot's own, or the encoder's for the frames coded in turn), and
    // what they made of it. A slot serves one frame at a time.
    struct FrameSlot {
        std::unique_ptr<CLLFrameEncoder> encoder;    // null: the encoder's own
        std::unique_ptr<CDecLossLessEngine> decoder; // null: the encoder's own
        CKTLAssetHeader asset;                       // the frame's asset descriptor, for decoder
        CDecimate<int> decimate;                     // joins decoded bands for the full-rate check
        int frame = 0;                               // index in the block
        int frameCounter = 0;                        // from 1
        bool oneToOne = true;                        // the descriptor's channel-to-speaker mapping
        // [band][t]: the samples coded; the input before the embedded downmixes
        std::vector<std::vector<std::vector<int32_t>>> copy, orig;
        // [t]: full-rate input mixed like the bands (two bands with an embedded downmix)
        std::vector<std::vector<int32_t>> fullRate;
        // [t]: band-1 and band-3 decimator histories as coded
        std::vector<std::vector<int32_t>> hist, hist3;
        // [t], two-band sets: the 14 full-rate input samples before the frame, then its N
        std::vector<std::vector<int32_t>> input;
        // [t], next to a lossy core: the frame's decoded core as it was handed over, and the
        // rows that have one (else null)
        std::vector<std::vector<int32_t>> core;
        std::vector<const int32_t*> coreRows;
        std::vector<LLSetFrameInput> in; // what the frame encoder codes
        std::vector<int> words;          // the coded frame (slots of the workers)
        LLPackResult result;
        std::vector<std::string> messages;          // verification warnings, in order
        std::vector<Config_type::HeldMessage> held; // messages of its preparation
        std::exception_ptr thrown;                  // its preparation failed
        std::string error;
        int failed = 0; // 1: coding failed, 2: verification failed
    };

    unsigned Bands(const CKTLEncChSetObj& s) const;
    bool Fail(const std::string& error);
    void SizeSlot(FrameSlot& s) const;
    // Copies frame `frame` of the block into the slot, mixes the embedded downmixes into it and
    // builds the frame encoder's input; false with Error() set.
    bool Prepare(FrameSlot& s, int frame, int frameCounter);
    // The slot's copy of the decoded core: a row per lossless channel that may be coded as a
    // residual (GetEncResidualForPrmCh), brought to the level of the embedded downmix.
    void MapDecodedCoreToLLChSet(FrameSlot& s);
    // The frame encoder's input from the slot's band copies and histories: per set its rows,
    // downmix codes and, next to a lossy core, the decoded core rows its channels may be coded
    // against, their residual-type bits clear (the engines form the residuals).
    void CreateResidualData(FrameSlot& s);
    // Decodes the coded frame with d and compares it with the slot's input; false with
    // s.error set. Messages go to s.messages.
    bool Verify(FrameSlot& s, CDecLossLessEngine& d, const int* words, uint64_t bytes) const;
    // A worker's part: codes the slot into its words and verifies them.
    void CodeAndVerify(FrameSlot& s) const;
    bool CompareHistories(FrameSlot& s, CDecLossLessEngine& d, int t) const;
    // Samples of channel t the verification decoder gives back (coded without their empty low
    // bits) that differ from `want` once shifted up as a decoder outputs them.
    int CountDecodedDiffering(const CDecLossLessEngine& d, int t, const int32_t* decoded, const int32_t* want,
                              int n) const;
    bool CompareFullRate(FrameSlot& s, int t, const int* band0, const int* band1, const int* history) const;
    bool HasEmbeddedDownMix() const;
    // The downmix fields of set s's header, s's channels following `before` channels.
    void SetUpDownMixFields(const CKTLEncChSetObj& s, unsigned before, LLChSetInfo& info);
    // The 9-bit codes set s carries in this frame's header.
    std::vector<unsigned> DownMixCodes(const CKTLEncChSetObj& s) const;
    // Mixes set s into the channels of the sets before it in every band copy and history, and
    // at two bands into the full-rate picture (noSaturation cleared when that leaves 32 bits).
    bool MixSetIntoPrevious(size_t s, int rows, bool& noSaturation);
    // The hierarchical sets that embed a downmix, the highest first (the order they are mixed in).
    std::vector<size_t> HierEmbeddingSets() const;
    // The float path's mix of every embedding set, the highest first, into the lossy input
    // rows before it, each followed by its scaling; false when a mix leaves 32 bits.
    bool MixChainIntoLossyInput(int len, bool& noSaturation);
    // Its mix into the LFE's row, read m_nLossyLfeAhead samples on.
    bool MixChainIntoLfeRow(const std::vector<size_t>& chain, int len, bool& noSaturation);
    // The four lines of a down-mix that clips where `decoder` plays it, once per second.
    void WarnDownMixSaturation(int seconds, const char* decoder);
    void RefuseUnbuiltDownMixOverCore() const;
    // Whether a decoder that keeps only the `rows` channels before mixed.back() plays them
    // without a run of clipped samples; `mixed`: the sets mixed in so far, the highest first.
    bool PlayedWithoutClipping(const std::vector<CKTLEncChSetObj*>& mixed, int rows);
    // Undoes the embedded downmixes with the decoder's coefficients on copies of the decoded
    // frame and compares them with the unmixed input.
    bool VerifyDownMixInversion(FrameSlot& s, CDecLossLessEngine& d, std::string& failures) const;

    Config_type& m_Config;
    CKTLEncTimeDProc& m_Driver;             // the encode driver that made this encoder (not owned)
    std::vector<CKTLEncChSetObj*> m_ChSets; // the configuration's list, not owned
    std::unique_ptr<CLLFrameEncoder> m_pEncoder;
    std::unique_ptr<CDecLossLessEngine> m_pDecoder;
    CKTLAssetHeader m_OwnAsset; // used until a descriptor is handed over
    std::string m_sError;
    int m_nN = 0;          // full-rate frame length
    int m_nK = 0;          // frames per block
    int m_nT = 0;          // lossless channels
    unsigned m_nBands = 1; // bands of every set: 1, 2 or 4
    unsigned m_nBandCrcMode = 3;
    std::vector<int> m_Out;     // the block's lossless words
    unsigned m_nFrameWords = 0; // room for one frame
    unsigned m_nWritePos = 0;
    unsigned m_nFramePos = 0;
    uint64_t m_nFrameBytes = 0;
    uint64_t m_nLSBBytes = 0;
    uint64_t m_nLossLessBytes = 0;
    LLEncoderSetup m_Setup;                          // what every frame encoder is made from
    FrameSlot m_Serial;                              // the frame coded in turn (ProcessFrame)
    FrameSlot* m_pPrep = &m_Serial;                  // the slot being prepared (frame order)
    std::vector<std::unique_ptr<FrameSlot>> m_Slots; // the workers' slots
    std::unique_ptr<CFrameTasks> m_pTasks;           // their tasks
    std::deque<size_t> m_InFlight;                   // slots handed out, oldest first
    bool m_bVerifyInTurn = false;                    // workers only code (embedded downmix)
    size_t m_nNextSlot = 0;
    std::vector<LLChSetInfo> m_SetInfo; // what the frame encoder was given per set
    std::vector<int> m_DstBits;         // [t] coded width of channel t's set
    bool m_bPrepDone = false;           // nested downmixes rescaled
    int m_nLastSaturationSecond = -1;   // second of the last down-mix clipping warning
    int m_nLastFilterBankSecond = -1;   // second of the last core-input limiting warning
    int m_nFramesMade = 0;
    // Holds band b's input of channel t back by the core delay: the frame's samples follow
    // the delay line's, the delay line keeps the last ones.
    void ShiftResidualDataByOffset(unsigned b, int t, int32_t* frame, unsigned L);
    // Adds the slot's decoded core back to the decoded residual channels of band 0.
    void AddCoreBack(const FrameSlot& s, CDecLossLessEngine& d) const;
    void InvScaleSlotCore(FrameSlot& s);

    std::vector<int> m_LossyClipRun;                   // [row]: clamped samples in a row (LimitLossyto24Bit)
    int m_nCoreDelay = 0;                              // D: samples the input is held back, 0 without a core
    int m_nJoinLag = 0;                                // full-rate samples the joined bands lag the input
    std::vector<std::vector<int32_t>> m_CoreDelayLine; // [b * T + t]: D samples of band b
    std::vector<const int32_t*> m_DecodedCore;         // [t]: this frame's decoded core, or null
    std::vector<float*> m_LossyRows;                   // [t]: the core's input rows of the float path
    int m_nLossyLfeRow = -1;                           // the row read m_nLossyLfeAhead samples on
    int m_nLossyLfeAhead = 0;
    std::vector<std::vector<float>> m_LfeSources; // the embedding sets' rows at the LFE's position
    std::vector<float*> m_MixSrc, m_MixDst;       // the rows of one set's mix
    // [t]: the last 14 full-rate input samples of the frame prepared last (two-band sets)
    std::vector<std::vector<int32_t>> m_PrevTail;
};
