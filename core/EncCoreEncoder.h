// The core encoder object of one encode: its construction from a plain settings record, the
// per-encode set-up (per-channel and per-frame arrays, primary-channel set-up, the quantiser
// record, the subband layout, the minimum-ABITS tables and the minimum-rate check) and the views
// through which the frame stages see its arrays.
//
// EncCoreSettings carries every value of the encoder's configuration that these stages read, by
// meaning; the encoder's set-up (encoder/CoreEncoderSetup) fills it, so nothing here depends on
// the configuration object. The object keeps its own adjusted copy (Settings()).
//
// Ownership: the code books, allocation tables, both records and every per-channel and per-frame
// array belong to the object and go with it (containers, so a construction that fails frees
// exactly what it made), as do the packer and the LFE channel. The subband sample buffers are
// the caller's (AttachSubbands).
// Failures: a setting the core cannot code throws EncSetupError with the system's text, which
// the caller reports as a configuration error; the subband layout's set-up error throws the C
// string "EncoderConfigError".
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/CLFEch.h"
#include "core/CoreBankConfig.h"

#include "core/internal/EncAux.h"
#include "core/EncDRCAnalysis.h"
#include "core/internal/EncBitAlloc.h"
#include "core/internal/EncBookSelect.h"
#include "core/internal/EncCoreFrame.h"
#include "core/internal/EncCoreSetup.h"
#include "core/EncPack.h"
#include "core/internal/EncPrmCh.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncSideBits.h"
#include "core/internal/EncSlots.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/internal/EncSubbandQuant.h"
#include "core/internal/EncX96.h"
#include "core/internal/EncXBR.h"
#include "core/internal/EncXXCh.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

// A configuration the core encoder cannot code; what() is the system's message.
struct EncSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

extern const char* const kConstructorFailed; // "KTLSubBandEnc: CEncoder Constuctor failed !"
extern const char* const kBitRateTooLow;     // the minimum-rate refusal

// Raises the primary count the stages see to all channels for the length of a scope and puts
// it back on every exit, a thrown refusal included.
class AllChannelsAsPrimary {
  public:
    AllChannelsAsPrimary(int& primary, int all) : m_primary(primary), m_saved(primary) { m_primary = all; }
    ~AllChannelsAsPrimary() { m_primary = m_saved; }
    AllChannelsAsPrimary(const AllChannelsAsPrimary&) = delete;
    AllChannelsAsPrimary& operator=(const AllChannelsAsPrimary&) = delete;

  private:
    int& m_primary;
    int m_saved;
};

struct EncCoreSettings {
    // Frame and rates.
    int nFrameSize = 512;          // N, samples per channel per frame at the core rate
    int nInputRate = 48000;        // encode sample rate, Hz
    int nSamplesAtInputRate = 512; // samples per frame at the input rate
    int nCoreBitRate = 0;          // bit/s
    int nCoreFrameBits = 0;        // the core's bits per frame
    int nRATE = 0;                 // header RATE code; 31 selects the lossless step sizes
    bool bLowBitRate = false;      // low-bit-rate encode: the set-up ends after the layout
    int nFILTS = 0;                // header FILTS (cleared above 48000 Hz)
    // Channels.
    int nAMODE = 2;
    int nPrimary = 2;     // primary channels, LFE not counted
    int nExtChannels = 0; // XCh or XXCh channels after them
    bool bLFE = false;
    bool bXXCh = false;                     // the extended channels go to XXCh
    bool bXXChInCore = true;                // XXCh is carried in the core substream
    int nXXChSlot = 0;                      // outside it: XXCh's extension slot (1 or 2)
    int nX96Slot = 0;                       // X96 outside the core substream: its extension slot (1 or 2)
    int nXBRSlot = 0;                       // XBR's extension slot (1 or 2), 0 without XBR
    int nXXChMinBits = 0, nXXChMaxBits = 0; // the limits of that slot's smoothed budget
    EncXXChSettings xxch;                   // with XXCh: the channel sets (set 0 the core's)
    // Subband layout.
    int nSubs = 32, nVqsub = 32;             // defaults
    int nCentreSubs = 32, nCentreVqsub = 32; // overrides; above 31 the default
    int nSurroundSubs = 32, nSurroundVqsub = 32;
    int nFrontJoint = 32, nSurroundJoint = 32, nExtJoint = 32; // joint starts; 32: none
    int nSUMF = 0, nSUMS = 0;
    // Analysis.
    int nTransientLimit = 0; // transient bands per subframe (per channel until set up)
    int nAdpcmLimit = 0;     // predicted bands per channel and subframe
    int nVqStartLimit = 32;  // bands at or above it are never transient
    bool bCarryHistory = true;
    // Coding.
    int nEntropyLimit = 0; // ABITS classes whose samples may be Huffman coded, 0..10
    bool bHuffTMode = false, bHuffScales = false, bHuffAbits = false;
    bool bReducedAlloc = false; // 13 active allocation costs (largest ABITS 12)
    bool b6BitScales = false;   // force the 6-bit scale table
    int nCoreBudgetMode = 1;    // 1, or 2 for a fixed core
    // X96.
    bool bX96 = false;      // the core does not cover the whole input band
    bool bX96InCore = true; // X96 is carried in the core substream
    int nCoreLimitHz = 0;   // core frequency limit
    int nX96LimitHz = 0;    // X96 frequency limit
    int nLayoutValue = 1;   // core layout value: 8 and above the 64-band core layouts
    int nX96Bands = 64;
    bool bX96Resolution = true; // 4-bit X96 ABITS, largest 15, 10 SEL values
    bool bReducedX96 = false;   // largest X96 ABITS 7 (without the resolution flag)
    int nX96EntropyLimit = 7;
    int nX96AdpcmLimit = -1;   // negative: the X96 band count
    int nX96MinBits = 0;       // the X96 slot's lower budget, bits per frame
    int nX96Budget = 0;        // the X96 slot's budget, bits per frame
    int nX96RevNo = 0;         // X96 revision number
    float fX96Feedback = 1.0f; // X96 budget feedback factor
    // The frame's bits (KTLEncoder).
    int nFrameBits = 0;                     // F: total payload bits of a frame
    int nFrameBytes = 0;                    // F8: total bytes of a frame
    int nSubstreamHeaderBits = 0;           // H: extension-substream header bits (0 without one)
    bool bCoreOutsideCoreSubstream = false; // secondary audio on media type 7, or the asset
                                            // only in the extension substream
    bool bCoreResidual = false;             // the lossless extension codes the core's residual
    bool bPeakScales = false;               // scales and transients from peaks (no setting selects it)
    // Side information.
    EncSideBitsSettings side;
    // Packing and the LFE channel.
    int nStreamWordBits = 16;              // stream word width of the packer: 32, 24, 16 or 14
    CoreBankConfig* pBankConfig = nullptr; // the banks' record (not owned): receives the frame
                                           // and subframe sizes; the LFE channel works on it
    // XBR in the extension substream (EncXBR.cpp).
    EncXBRSettings xbr;
};

class CEncoder {
  public:
    // Construction steps 1 to 11 on a copy of the settings.
    explicit CEncoder(const EncCoreSettings& settings);
    CEncoder(const CEncoder&) = delete;
    CEncoder& operator=(const CEncoder&) = delete;
    ~CEncoder();

    // Per-encode set-up: arrays, channels, the LFE channel (with an LFE and a bank record) and
    // the packer, records, layout; then (unless low bit rate) the minimum-ABITS table by rate
    // per channel, the minimum-rate check and the X96 table.
    void SetupAudioChSubb();

    // Allocates the per-channel and per-frame arrays for all channels (the LFE counted as one
    // more) and fills ABITS with 1, the VQ index with 255, everything else with 0.
    void Init_Channels();
    // Frees every array Init_Channels made; the object can be set up again.
    void DeleteEncoderVar();
    // Lays out SUBS, VQSUB and JOINX (and the X96 joint channels) of every channel.
    void LayoutSubbands();

    // The subband buffers of the frame (the caller's): rowsPerChannel rows of rowLength values
    // per channel, 4 history slots then N/32 samples.
    void AttachSubbands(float* in, int* recon, int rowsPerChannel, int rowLength);

    const EncCoreSettings& Settings() const { return m_s; }
    int Subframes() const { return m_nSubframes; }
    int Subsubframes() const { return m_nSsc; }
    int X96Vectors() const { return m_nX96VQ; }
    int Channels() const { return m_s.nPrimary + m_s.nExtChannels; } // primary + extended
    // The extended channel travels in XCh behind the core's subframes.
    bool HasXCh() const { return m_s.nExtChannels > 0 && !m_s.bXXCh; }
    // The extended channels travel in XXCh inside the core substream, behind the core.
    bool HasXXChInCore() const { return m_s.nExtChannels > 0 && m_s.bXXCh && m_s.bXXChInCore; }
    // The extended channels travel in XXCh in an extension slot of their own.
    bool HasXXChInSlot() const { return m_s.nExtChannels > 0 && m_s.bXXCh && !m_s.bXXChInCore; }
    // The frame's XXCh state from the channel sets (per frame), and the side-information
    // estimate of its headers; nothing without XXCh.
    void InitXXCh();
    // Down-mix data of XXCh set i.
    void InitXXChDmix(unsigned i);
    const EncXXChState& XXCh() const { return m_xxch; }
    // X96 (EncX96.cpp). The 64-band rows X96 codes from and rebuilds into (64 rows of rowLength
    // per channel); without a call X96 uses the frame's own rows, which then hold 64 bands.
    void AttachX96Subbands(float* in, int* recon, int rowLength);
    // The frame's X96 header state (one set of all channels in the core substream; else the sets
    // of SetX96ChannelSets).
    void InitX96k();
    void SetX96ChannelSets(std::vector<int> setChannels) { m_x96SetChannels = std::move(setChannels); }
    // Codes and packs the frame's X96 within budgetBits behind the core (in the core substream:
    // frameBytes is the core frame's size) or into its slot at slotWord; the core's state that X96
    // borrows is put back on every exit. Returns the X96 bytes.
    int Encode96III(int frameIndex, int budgetBits, int frameBytes, int slotWord);
    const EncX96Header& X96Header() const { return m_x96Header; }
    int X96SlotBits() const { return m_nX96SlotBits; } // B of the X96 slot this frame
    int X96FirstBand() const;                          // the first band X96 codes
    // The XXCh frame in the core substream after the core and its AUX blocks, all channels
    // counted as primary while it packs (put back on every exit). Returns the bits used.
    int QuantizeandPackXXChStream(CCorePacker& packer, int frameIndex, int bitsLeft);
    int TotalChannels() const { return Channels() + (m_s.bLFE ? 1 : 0); }
    int SizedChannels() const { return m_nSized; } // what the arrays were sized for
    int Bands() const { return m_nBands; }         // per-frame band dimension, 32 or 64
    int PrimaryCount() const { return m_nPrimaryNow; }
    int ExtAudio() const { return m_nExtAudio; }
    int ExtAudioId() const { return m_nExtAudioId; }
    int CoreBudget() const { return m_nCoreBudget; }
    const EncCoreLimits& Limits() const { return m_limits; }
    int X96LargestAbits() const { return m_nX96Largest; }
    int X96AbitsLinearBits() const { return m_nX96LinearBits; }
    int X96SelCount() const { return m_nX96Sel; }
    float AllocFactor() const { return m_fAllocFactor; }
    float X96AllocFactor() const { return m_fX96AllocFactor; }
    float TransientFactor() const { return 2.0f; }
    int MinRateBits() const { return m_nMinRateBits; } // b of the minimum-rate check
    int X96BitsPerBand() const { return m_nX96BitsPerBand; }
    const EncLayout& Layout() const { return m_layout; }
    CLFEch* LFE() { return m_pLFE.get(); }       // null without an LFE channel
    CCmpCh* Packer() { return m_pPacker.get(); } // null before the set-up

    // The frame header, the AUX settings and the down-mix codes (2 per primary channel, or
    // empty) every frame is packed with; the header's FSIZE, primary count, AUX and LFE flags
    // are set per frame, and the side-information estimate follows the header's choices.
    void SetFrameFormat(const EncCoreHeader& header, const EncAuxSettings& aux,
                        std::vector<int> downmixCodes);
    // The caller's word buffer of the frame: words of the stream word width, count of them.
    void SetWordBuffer(int* words, int count);

    // What one frame's entry leaves for the caller.
    struct FrameResult {
        int nCoreBytes = 0;      // core frame bytes (FSIZE + 1): the nominal size of the frame
        int nBitsLeft = 0;       // J: the core bits left over by the encoder's count
        int nBitsUsed = 0;       // bits the packed core (with the Rev2 AUX block) used
        bool bSaturated = false; // a sample was limited before quantisation
        int nX96Bytes = 0;       // X96 bytes behind the core (the slot's, sync to frame end)
        int nXXChStartByte = 0;  // XXCh in its own slot: the slot's first byte in the word buffer
        int nXXChBytes = 0;      // and its bytes (to the frame's end, less the substream header)
        EncSlotFrame slots;      // the frame's extension slots: component, place and bytes of each
    };
    // The per-frame entry: the budget, the core frame into the word buffer, the residual
    // powers, the saturation report (on standard output, one report time per process) and the
    // cleared rest of the buffer. Only a core without extensions at core rates up to 48 kHz is
    // built: any other configuration throws EncSetupError naming what is missing. A core that
    // overruns its budget prints a line and throws the C string "RunTimeError".
    FrameResult KTLEncoder(int frameIndex, int sampleOffset, float* lfeInput);
    // The core frame: analysis, quantisation, packing with the alias check, then the
    // reconstructed subbands as a decoder holds them before synthesis (sum and difference not
    // undone; ReconstructCorePCM gives the PCM). Returns the bits left (Quantize's count
    // with the packer's adjustments).
    int EncodeCore(int frameIndex);
    // Null when KTLEncoder can code this configuration, else the name of what is missing.
    const char* FrameEntryRefusal() const;
    // ---- XBR (EncXBR.cpp) ----
    // Set-up once per encode after SetupAudioChSubb and SetFrameFormat: channel sets, header
    // size, arrays and step sizes. A maximum band count outside 1..64 throws EncSetupError
    // (kXBRBadBandCount); a header above 64 bytes prints a line and throws "RunTimeError".
    void XBR_Initialization(struc_KTLPrmChs_IO* prm);
    // After KTLEncoder: codes the frame's residual into the reconstruction and packs the
    // component at the packer's position (byte aligned). Returns the bits it expected to use.
    int XBR_EncodeFrame(struc_KTLEncSB_IO* io, CCmpCh* packer);
    // The stages of XBR_EncodeFrame, in its order.
    int XBR_GenRes_Sigma_BitAllo2Ch(int budget); // 1: a subframe had too little residual
    void XBR_QuantizeScales(struc_KTLEncSB_IO* io);
    int XBR_BitAlloc_Frame(); // bits not spent
    void XBR_QuantizeAllSubChSB(struc_KTLEncSB_IO* io);
    int XBR_Packer(CCmpCh* packer); // alignment bits
    void XBR_FrameHeaderPacker(CCmpCh* packer);
    void XBR_SubFramesPacker(CCmpCh* packer, unsigned int first, unsigned int end);
    void XBR_CleanUp();
    // The frame's XBR bits: F - C0 - H less the component's start alignment.
    int XBRFrameBudget() const;
    // H, the extension-substream header's bits of every frame (0 without a substream).
    void SetSubstreamHeaderBits(int bits) { m_s.nSubstreamHeaderBits = bits; }
    const EncXBRState* XBR() const { return m_pXBR.get(); } // null without XBR

    CCoreAux* Aux() { return m_pAux.get(); } // null before SetFrameFormat
    // DYNRNG slot s (0..3) <- code, through the AUX record; 1, or 0 (nothing stored) for another
    // slot or before SetFrameFormat.
    int SetDynRange(int s, int code) { return m_pAux != nullptr ? m_pAux->SetDynRange(s, code) : 0; }
    // Frame dynamic-range calculator (no caller in the encode): per subframe the largest band
    // power of the analysed frame, smoothed, into the subframe's DYNRNG slot; with a profile
    // other than 0 also the sub-subframe DRC bytes, measured on the frame's PCM (rows of rowLength
    // samples per primary channel from pcm; none when pcm is null).
    void DRC(const float* pcm, int rowLength, unsigned profile, int dialnorm);
    const EncCoreHeader& Header() const { return m_header; }

    const EncAllocTables& CoreTables() const { return m_coreTables; }
    const EncAllocTables& X96Tables() const { return m_x96Tables; }
    const EncBooks& Books() const { return m_books; }
    struc_KTLEncSB_IO& SB() { return m_sb; }
    struc_KTLPrmChs_IO& Prm() { return m_prm; }
    EncCoreFrame& Frame() { return m_frame; }
    EncBookFrame& BookFrame() { return m_bookFrame; }
    EncAllocFrame& AllocFrame() { return m_alloc; }
    int* VQIndex() { return m_vqIndex.data(); }
    const int* X96Joinx() const { return m_x96Joinx.data(); }
    int* X96Top() { return m_x96Top.data(); }
    float* ResPower() { return m_resPower.data(); }
    float& AllPower() { return m_fAllPower; }
    float& ExtPower() { return m_fExtPower; }
    float& X96Power() { return m_fX96Power; }

  private:
    void AdjustSettings();
    void ChooseExtAudio();
    void BuildTables();
    void WireViews();
    void CheckMinimumRate();
    void ChooseX96MinTable();
    EncQuantizeFrame CoreQuantizeView();
    void AnalyseFrame();
    // XXCh in its own slot, behind a core that fitted its budget: the slots reserved, the XXCh
    // channels quantised within the slot's budget and packed from the slot's first word.
    // Reserves the frame's extension slots behind the core, once per frame.
    void ReserveSlots();
    void PackXXChSlot(CCorePacker& packer, int bitsLeft);
    // Calls op on every per-channel and per-frame array.
    template <typename Op> void ForEachArray(Op op);

    EncCoreSettings m_s;
    int m_nSubframes = 0, m_nSsc = 0, m_nX96VQ = 1;
    int m_nBands = 32;
    int m_nSized = 0;
    int m_nPrimaryNow = 0; // the primary count the stages see (raised while all channels
                           // are counted as primary)
    int m_nExtAudio = 0, m_nExtAudioId = 0;
    int m_nCoreBudget = 0;
    EncCoreLimits m_limits;
    int m_nX96Largest = 15, m_nX96LinearBits = 4, m_nX96Sel = 10;
    float m_fAllocFactor = 1.0f, m_fX96AllocFactor = 1.0f;
    float m_fAllPower = 1.0f, m_fExtPower = 0.0f, m_fX96Power = 0.0f;
    int m_nMinRateBits = 0;
    int m_nX96BitsPerBand = 0;
    EncLayout m_layout;

    std::unique_ptr<CLFEch> m_pLFE;
    std::unique_ptr<CCmpCh> m_pPacker;
    EncBooks m_books;
    EncAllocTables m_coreTables, m_x96Tables;
    struc_KTLEncSB_IO m_sb;
    struc_KTLPrmChs_IO m_prm;

    // Per-channel arrays.
    std::vector<int> m_subs, m_configSubs, m_vqsub, m_joinx, m_thuff, m_shuff, m_bhuff;
    std::vector<int> m_sel, m_x96Joinx, m_x96Top, m_joinShuff;
    std::vector<float> m_threshold, m_resPower;
    std::vector<const int*> m_minTable;
    // Per-frame arrays (subframe, channel, band).
    std::vector<float> m_power, m_scales, m_unpred, m_energy, m_subframePower;
    std::vector<int> m_abits, m_pmode, m_pvq, m_tmode, m_joint, m_vqIndex, m_scaleIndex;
    std::vector<int> m_index, m_minCopy, m_history;
    EncAudioCostCache m_cache;

    // Frame entry.
    EncCoreHeader m_header;
    std::unique_ptr<CCoreAux> m_pAux;
    KTLEncDRCAnalysis m_drc; // the frame calculator's histories (DRC)
    std::vector<int> m_downmix, m_adj;
    EncQuantizeState m_quantState;
    EncAdpcmState m_adpcmState;
    int m_nAuxSize = 0;      // bits reserved for the AUX block this frame
    int* m_pWords = nullptr; // the caller's word buffer
    int m_nWords = 0;

    EncXXChState m_xxch;
    std::unique_ptr<EncXBRState> m_pXBR;

    EncX96Header m_x96Header;
    std::vector<int> m_x96SetChannels;
    std::vector<int> m_x96History;    // ADPCM history of the 64 X96 bands, apart from the core's
    std::vector<uint32_t> m_x96Noise; // each X96 band's noise generator, as a decoder runs it
    float* m_pX96In = nullptr;
    int* m_pX96Recon = nullptr;
    int m_nX96RowLength = 0;
    float m_fX96Smoothed = -1.0f; // S96: the smoothed X96 budget (below 0: not started)
    int m_nX96SlotBits = 0;
    EncAdpcmState m_x96AdpcmState;

    EncSlotFrame m_slots;    // the extension slots of the frame
    int m_nSmoothedXXCh = 0; // the XXCh slot's smoothed budget, carried between frames
    int m_nRev2Bits = 0;     // the Rev2 AUX block's reserved bits of the frame

    EncCoreFrame m_frame;
    EncBookFrame m_bookFrame;
    EncAllocFrame m_alloc;
};

} // namespace coreenc
