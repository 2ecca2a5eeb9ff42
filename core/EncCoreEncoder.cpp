// The core encoder object: construction and per-encode set-up.
#include "core/EncCoreEncoder.h"

#include <algorithm>
#include <new>

#include "core/CoreCodeTables.h"
#include "core/internal/EncQuantLoop.h"

namespace coreenc {

// Constructs the core encoder from its own copy of the settings and prepares it for an encode. The
// constructor narrows the settings, then derives the frame geometry, the limits and the allocation
// tables, each step using the one before. SetupAudioChSubb sizes the arrays, builds the channel
// and quantiser records, lays out the subbands and, unless the encode is low bit rate, checks that
// the minimum allocation fits the budget. The frame stages see the arrays through three views of
// raw pointers, m_frame, m_bookFrame and m_alloc, so WireViews must run after every change of
// storage.
const char* const kConstructorFailed = "KTLSubBandEnc: CEncoder Constuctor failed !";
const char* const kBitRateTooLow =
    "CEncoder::CEncoder(): Bit rate too low to satisfy minimum bit allocation. Consider turning "
    "on joint intensity coding and reduce the number of active subbands.";

namespace {

template <typename T> void Fill(std::vector<T>& v, std::size_t n, T value) {
    v.assign(n, value);
}

template <typename T> void Free(std::vector<T>& v) {
    // Swapping with an empty temporary releases the memory, which clear would not promise to do.
    std::vector<T>().swap(v);
}

} // namespace

CEncoder::CEncoder(const EncCoreSettings& settings) : m_s(settings) {
    m_nPrimaryNow = m_s.nPrimary;
    // The XXCh slot's smoothed budget starts at its lower limit beside an X96 budget, else at
    // its upper one.
    m_nSmoothedXXCh = m_s.bX96 && m_s.nX96Budget > 0 ? m_s.nXXChMinBits : m_s.nXXChMaxBits;
    // Must come before the allocation factors and tables, which read the narrowed entropy limits.
    AdjustSettings();
    ChooseExtAudio();
    // BuildTables and the vector count below need m_nSsc, so the geometry is settled first.
    if (!CoreFrameGeometry(m_s.nFrameSize, m_nSsc, m_nSubframes)) throw EncSetupError(kUndeterminedSubframes);
    // One vector covers two sub-subframes, rounded up: 1 gives 1, 3 and 4 both give 2.
    m_nX96VQ = m_nSsc < 2 ? 1 : (m_nSsc + 1) / 2;
    if (m_s.pBankConfig != nullptr) {
        // The sizes are written into the caller's record, on which the LFE channel is built later.
        m_s.pBankConfig->m_nCoreFrameSize = m_s.nFrameSize;
        m_s.pBankConfig->m_nNumSubframes = m_nSubframes;
    }
    try {
        // Only an allocation failure is turned into the set-up message; other exceptions pass
        // through unchanged.
        BuildTables();
    } catch (const std::bad_alloc&) {
        throw EncSetupError(kConstructorFailed);
    }
    m_nCoreBudget = m_s.nCoreFrameBits;
    m_fAllocFactor = InitialAllocFactor(m_s.nEntropyLimit);
    m_fX96AllocFactor = InitialAllocFactor(m_s.nX96EntropyLimit);
    m_quantState.fAllocFactor = m_fAllocFactor;
    // From here the limit is a total over the primary channels: 4 bands each with 5 channels
    // becomes 20. It follows the clamp in AdjustSettings, which works on the per-channel value.
    m_s.nTransientLimit *= m_s.nPrimary;
    m_s.side.bX96InCore = m_s.bX96InCore;
    m_s.side.nX96RevNo = m_s.nX96RevNo;
    m_s.side.nX96SelCount = m_nX96Sel;
    m_s.side.bXXCh = m_s.bXXCh;
}

CEncoder::~CEncoder() = default;

// Steps 3, 5 and 6: the settings the core narrows before it uses them.
void CEncoder::AdjustSettings() {
    if (m_s.nInputRate > 48000) m_s.nFILTS = 0;
    // Held to the configured VQSUB, before X96 raises that to 32 below: a limit of 25 with VQSUB
    // 20 becomes 20, and a negative one becomes 0.
    m_s.nTransientLimit = std::max(std::min(m_s.nTransientLimit, m_s.nVqsub), 0);
    m_s.nAdpcmLimit = std::max(std::min(m_s.nAdpcmLimit, m_s.nVqsub), 0);
    m_s.nEntropyLimit = std::max(std::min(m_s.nEntropyLimit, 10), 0);
    if (m_s.bX96) m_s.nVqsub = 32;
    // Only 96000 and 88200 Hz adjust the limits; they cap the core's and raise the X96 one to a
    // minimum.
    if (m_s.nInputRate == 96000) {
        m_s.nCoreLimitHz = std::min(m_s.nCoreLimitHz, 20250);
        m_s.nX96LimitHz = std::max(m_s.nX96LimitHz, 24000);
    } else if (m_s.nInputRate == 88200) {
        m_s.nCoreLimitHz = std::min(m_s.nCoreLimitHz, 18605);
        m_s.nX96LimitHz = std::max(m_s.nX96LimitHz, 22500);
    }
    if (m_s.bX96Resolution) m_s.nX96EntropyLimit = std::min(m_s.nX96EntropyLimit, 7);
}

// Step 4: EXT_AUDIO and EXT_AUDIO_ID of the core header.
void CEncoder::ChooseExtAudio() {
    // One or two XCh channels: a decoder looks for XCh only when the header announces it.
    if (HasXCh()) {
        // The header has room for one ID, so the first match wins: XCh goes before XXCh, and XXCh
        // before X96.
        m_nExtAudio = 1;
        m_nExtAudioId = 0; // XCh
    } else if (m_s.bXXCh && m_s.bXXChInCore) {
        m_nExtAudio = 1;
        m_nExtAudioId = 6; // XXCh
    } else if (m_s.bX96 && m_s.bX96InCore && m_s.nCoreBudgetMode == 1) {
        // X96 is announced only when it travels in the core substream and the budget mode is 1.
        m_nExtAudio = 1;
        m_nExtAudioId = 2; // X96
    } else {
        // Extensions carried in slots of their own also end here, since the core header does not
        // announce them.
        m_nExtAudio = 0;
        m_nExtAudioId = 0;
    }
}

// Steps 9 to 11: limits by rate per channel, allocation tables and the X96 settings.
void CEncoder::BuildTables() {
    // The rate is shared by primary and extended channels alike. Huffman scales ask for the 6-bit
    // table too, because SelectScalesHuff can code 7-bit indices only linearly.
    m_limits = CoreLimits(m_s.nCoreBitRate, m_s.nPrimary + m_s.nExtChannels, m_s.bReducedAlloc,
                          m_s.b6BitScales || m_s.bHuffScales, m_s.bHuffAbits);
    if (m_s.bX96Resolution) {
        m_nX96LinearBits = 4;
        m_nX96Largest = 15;
        m_nX96Sel = 10;
    } else {
        m_nX96LinearBits = 3;
        // A decoder reads at most ABITS 7 at standard resolution, on the 17-level books and
        // 3-bit linear codes, reduced or not.
        m_nX96Largest = 7;
        m_nX96Sel = 6;
    }
    MakeCoreAllocTables(m_nSsc, m_limits.nLargestAbits, m_coreTables);
    MakeX96AllocTables(m_nSsc, m_nX96Largest, m_x96Tables);
}

void CEncoder::Init_Channels() {
    // Goes first because it also sets m_nSized to 0, and it lets a second set-up start from
    // nothing.
    DeleteEncoderVar();
    m_nBands = m_s.nInputRate <= 48000 ? 32 : 64;
    m_nSized = TotalChannels();
    const std::size_t ch = std::size_t(m_nSized);
    // Two subframes, six channels and 32 bands make 384 entries; scales take twice that, for a
    // transient band's second value.
    const std::size_t params = std::size_t(m_nSubframes) * ch * std::size_t(m_nBands);
    Fill(m_subs, ch, 0);
    Fill(m_configSubs, ch, 0);
    Fill(m_vqsub, ch, 0);
    Fill(m_joinx, ch, 0);
    Fill(m_thuff, ch, 0);
    Fill(m_shuff, ch, 0);
    Fill(m_bhuff, ch, 0);
    // Ten selectors per channel, one for each Huffman class, addressed as 10 * c.
    Fill(m_sel, 10 * ch, 0);
    Fill(m_x96Joinx, ch, 0);
    Fill(m_x96Top, ch, 0);
    Fill(m_joinShuff, std::size_t(m_nSubframes) * ch, 0);
    Fill(m_threshold, 32 * ch, 0.0f);
    Fill(m_resPower, ch, 0.0f);
    // The type is spelled out because nullptr alone would make the deduction of T conflict.
    Fill<const int*>(m_minTable, ch, nullptr);
    Fill(m_power, params, 0.0f);
    Fill(m_scales, 2 * params, 0.0f);
    Fill(m_unpred, params, 0.0f);
    Fill(m_energy, params * std::size_t(m_nSsc), 0.0f);
    Fill(m_subframePower, std::size_t(m_nSubframes), 0.0f);
    Fill(m_abits, params, 1);
    Fill(m_pmode, params, 0);
    Fill(m_pvq, params, 0);
    Fill(m_tmode, params, 0);
    Fill(m_joint, params, 0);
    Fill(m_vqIndex, params, 255);
    Fill(m_scaleIndex, 2 * params, 0);
    // Eight samples per sub-subframe for every entry, the same stride with which SelectAudioHuff
    // addresses a band's codes.
    Fill(m_index, params * std::size_t(8 * m_nSsc), 0);
    // This array and the history always have 64 bands per channel, whatever m_nBands is.
    Fill(m_minCopy, std::size_t(m_nSubframes) * ch * 64, 0);
    Fill(m_history, ch * 64 * 4, 0);
    m_cache.Resize(int(params));
    // Has to come last, as each assign above may have moved its array.
    WireViews();
}

void CEncoder::DeleteEncoderVar() {
    ForEachArray([](auto& v) { Free(v); });
    m_cache = EncAudioCostCache{};
    m_nSized = 0;
    // With the arrays empty this sets their view pointers to null, so none is left pointing at
    // freed memory.
    WireViews();
}

// An array missing from this list would keep its memory through DeleteEncoderVar. The operation
// must be generic, because the element types differ.
template <typename Op> void CEncoder::ForEachArray(Op op) {
    op(m_subs), op(m_configSubs), op(m_vqsub), op(m_joinx), op(m_thuff), op(m_shuff);
    op(m_bhuff), op(m_sel), op(m_x96Joinx), op(m_x96Top), op(m_joinShuff), op(m_threshold);
    op(m_resPower), op(m_minTable), op(m_power), op(m_scales), op(m_unpred), op(m_energy);
    op(m_subframePower), op(m_abits), op(m_pmode), op(m_pvq), op(m_tmode), op(m_joint);
    op(m_vqIndex), op(m_scaleIndex), op(m_index), op(m_minCopy), op(m_history);
}

// Points the stage views at the arrays (null while none are allocated).
void CEncoder::WireViews() {
    // An empty vector's data() need not be null, so emptiness is tested explicitly.
    auto p = [](auto& v) { return v.empty() ? nullptr : v.data(); };
    // The caller's sample buffers are not among the arrays wired here, so they are saved across
    // the reset and an earlier AttachSubbands stays in force.
    float* in = m_frame.pIn;
    int* recon = m_frame.pRecon;
    const int rows = m_frame.nBands;
    const int rowLength = m_frame.nRowLength;
    m_frame = EncCoreFrame{};
    m_frame.pIn = in;
    m_frame.pRecon = recon;
    m_frame.nBands = rows;
    m_frame.nRowLength = rowLength;
    m_frame.nChannels = Channels();
    m_frame.nSubframes = m_nSubframes;
    m_frame.nSubsubframes = m_nSsc;
    // The stride counts the LFE channel while nChannels does not: five channels with LFE are
    // walked as 5 but spaced as 6.
    m_frame.nParamChannels = m_nSized;
    m_frame.nParamBands = m_nBands;
    m_frame.pPower = p(m_power);
    m_frame.pScales = p(m_scales);
    m_frame.pScaleIndex = p(m_scaleIndex);
    m_frame.pSSEnergy = p(m_energy);
    m_frame.pUnpredScale = p(m_unpred);
    m_frame.pTMode = p(m_tmode);
    m_frame.pPMode = p(m_pmode);
    m_frame.pPVQ = p(m_pvq);
    m_frame.pJointIndex = p(m_joint);
    m_frame.pJoinx = p(m_joinx);
    m_frame.pSubs = p(m_subs);
    m_frame.pVqsub = p(m_vqsub);
    m_frame.pConfigSubs = p(m_configSubs);
    m_frame.pX96Top = p(m_x96Top);
    m_frame.pHistory = p(m_history);
    m_frame.pThreshold = p(m_threshold);
    m_frame.pSubframePower = p(m_subframePower);
    m_frame.pResPower = p(m_resPower);

    m_bookFrame = EncBookFrame{};
    m_bookFrame.nSubframes = m_nSubframes;
    m_bookFrame.nSubsubframes = m_nSsc;
    m_bookFrame.nParamChannels = m_nSized;
    m_bookFrame.nParamBands = m_nBands;
    // The limits and settings are copied by value, so a later change to them reaches the stages
    // only after another WireViews.
    m_bookFrame.nAbitsLinearBits = m_limits.nLinearAbitsBits;
    m_bookFrame.nHuffClasses = m_s.nEntropyLimit;
    m_bookFrame.b7BitScales = m_limits.b7BitScales;
    m_bookFrame.nX96LargestAbits = m_nX96Largest;
    m_bookFrame.nX96AbitsLinearBits = m_nX96LinearBits;
    m_bookFrame.pAbits = p(m_abits);
    // The same array as in m_frame, so TMODE written through one view is seen through the other.
    m_bookFrame.pTMode = p(m_tmode);
    m_bookFrame.pScaleIndex = p(m_scaleIndex);
    m_bookFrame.pJointIndex = p(m_joint);
    m_bookFrame.pIndex = p(m_index);
    m_bookFrame.pSubs = p(m_subs);
    m_bookFrame.pVqsub = p(m_vqsub);
    m_bookFrame.pJoinx = p(m_joinx);
    m_bookFrame.pTHuff = p(m_thuff);
    m_bookFrame.pBHuff = p(m_bhuff);
    m_bookFrame.pSHuff = p(m_shuff);
    m_bookFrame.pJoinShuff = p(m_joinShuff);
    m_bookFrame.pSel = p(m_sel);
    m_bookFrame.pAudioCache = m_nSized > 0 ? &m_cache : nullptr;

    m_alloc = EncAllocFrame{};
    // Points into this same object, which is one reason why CEncoder must not be copied.
    m_alloc.pBooks = &m_bookFrame;
    m_alloc.pPower = p(m_power);
    m_alloc.pPMode = p(m_pmode);
    m_alloc.pMinAbits = p(m_minCopy);
    m_alloc.pMinTable = p(m_minTable);
    m_alloc.bHuffTMode = m_s.bHuffTMode;
    m_alloc.bHuffAbits = m_limits.bHuffAbits;
    // Matches SelectScalesHuff, which never uses a book for 7-bit scales.
    m_alloc.bHuffScales = m_s.bHuffScales && !m_limits.b7BitScales;
}

void CEncoder::AttachSubbands(float* in, int* recon, int rowsPerChannel, int rowLength) {
    // Only the pointers are kept, so the buffers must outlive their use by the frame stages.
    m_frame.pIn = in;
    m_frame.pRecon = recon;
    m_frame.nBands = rowsPerChannel;
    m_frame.nRowLength = rowLength;
}

void CEncoder::LayoutSubbands() {
    EncLayoutSettings l;
    l.nAMODE = m_s.nAMODE;
    l.nPrimary = m_s.nPrimary;
    l.nExtChannels = m_s.nExtChannels;
    l.bXXCh = m_s.bXXCh;
    l.nSubs = m_s.nSubs;
    l.nVqsub = m_s.nVqsub;
    l.nCentreSubs = m_s.nCentreSubs;
    l.nCentreVqsub = m_s.nCentreVqsub;
    l.nSurroundSubs = m_s.nSurroundSubs;
    l.nSurroundVqsub = m_s.nSurroundVqsub;
    l.nFrontJoint = m_s.nFrontJoint;
    l.nSurroundJoint = m_s.nSurroundJoint;
    l.nExtJoint = m_s.nExtJoint;
    l.nSUMF = m_s.nSUMF;
    l.nSUMS = m_s.nSUMS;
    l.nSamplesAtInputRate = m_s.nSamplesAtInputRate;
    l.nX96Bands = m_s.nX96Bands;
    l.nInputRate = m_s.nInputRate;
    l.dX96Budget = m_s.nX96Budget;
    // The qualified name is needed because the member function of the same name hides the free
    // one.
    if (const char* refusal = coreenc::LayoutSubbands(l, m_layout)) throw EncSetupError(refusal);
    for (int c = 0; c < Channels(); ++c) {
        // Both arrays start with the same count; only Channels() entries are written, so the LFE
        // entry keeps its 0.
        m_subs[c] = m_configSubs[c] = m_layout.nSubs[c];
        m_vqsub[c] = m_layout.nVqsub[c];
        m_joinx[c] = m_layout.nJoinx[c];
        if (m_layout.bX96Joint[c]) {
            // Stored as a number counted from 1, like JOINX: channel 3 holds 3, which means
            // channel 2, and 0 means none.
            m_x96Joinx[c] = c; // its source is the channel before it
            m_x96Top[c] = 63;
        }
    }
}

void CEncoder::SetupAudioChSubb() {
    // 1 to 3: arrays, the LFE channel and the packer, the shared record, each channel, the
    // quantiser record, the layout.
    Init_Channels();
    // Drops the channel of an earlier set-up, so an encode without LFE finds null here.
    m_pLFE.reset();
    if (m_s.bLFE && m_s.pBankConfig != nullptr) m_pLFE = std::make_unique<CLFEch>(*m_s.pBankConfig);
    m_pPacker = std::make_unique<CCmpCh>(m_s.nStreamWordBits);
    // The shared record is filled before the per-channel calls below, which are handed its
    // address.
    CPrmCh_Init_PrmChs_IO(&m_prm, m_s.nInputRate, m_s.nCoreLimitHz, m_s.nX96LimitHz, m_s.nLayoutValue);
    for (int c = 0; c < Channels(); ++c)
        m_x96Top[c] =
            CPrmCh(&m_prm, m_bookFrame, m_configSubs.data(), m_threshold.data(), TransientFactor(), c);
    EncSBSettings sb;
    sb.nFrameSize = m_s.nFrameSize;
    sb.nSubsubframes = m_nSsc;
    sb.b7BitScales = m_limits.b7BitScales;
    sb.bLosslessSteps = m_s.nRATE == 31;
    CSB_Init_SBs_IO(&m_sb, sb);
    // Runs after the channel loop because it overwrites m_x96Top with 63 for joint X96 channels.
    LayoutSubbands();
    // 4: a low-bit-rate encode needs nothing further.
    if (m_s.bLowBitRate) return;
    // 5: the core minimum-ABITS table by rate per channel.
    const int n = m_s.bXXCh && !m_s.bXXChInCore ? m_s.nPrimary : Channels();
    // XXCh in its own slot does not draw on the core rate, so only the primaries share it then.
    // 768000 bit/s over 6 channels gives 128.
    const int kbit = m_s.nCoreBitRate / (1000 * n);
    // CheckMinimumRate hands this table to every channel, so it must be chosen first.
    m_prm.pMinAbitsChosen = m_prm.pMinAbits[CoreMinAbitsRow(kbit)];
    CheckMinimumRate();
    ChooseX96MinTable();
}

// Step 6: the minimum allocation and the side information of all channels must fit the core
// budget. All channels are counted as primary while it is measured.
void CEncoder::CheckMinimumRate() {
    // The destructor restores the count even when the refusal below is thrown.
    AllChannelsAsPrimary scope(m_nPrimaryNow, Channels());
    const int all = Channels();
    for (int c = 0; c < all; ++c)
        m_minTable[c] = m_prm.pMinAbitsChosen;
    EncSideBitsSettings side = m_s.side;
    // Changed in a copy only: the extended channels are already counted in all, and m_s.side keeps
    // its own value.
    side.nExtChannels = 0;
    const int fixed = GuessFixedBitUsage(m_alloc, side, all, 0);
    const int tmode = GuessTModeBits(m_books, m_alloc, all, 0);
    const int scales = GuessScalesBits(m_books, m_alloc, all, 0);
    const int minimum = AllocMinBits(m_alloc, m_coreTables, all, 0);
    const int abits = GuessAbitsBits(m_books, m_alloc, all, 0);
    // Only 80 percent of the minimum allocation is charged. With a budget of 10000, side costs of
    // 1500, a minimum of 9000 and 400 for ABITS, 10000 - 1500 - 7200 - 400 leaves 900. The cast
    // truncates towards zero, so a shortfall of less than one bit still passes.
    m_nMinRateBits =
        static_cast<int>(static_cast<double>(m_nCoreBudget - fixed - tmode - scales) - 0.8 * minimum - abits);
    if (m_nMinRateBits < 0) throw EncSetupError(kBitRateTooLow);
}

// Step 7: the X96 minimum-ABITS table by X96 bits per band.
void CEncoder::ChooseX96MinTable() {
    // 64-bit arithmetic is needed: 30000 bits times 96000 Hz is already 2880000000, beyond a
    // 32-bit int.
    const long long denominator =
        static_cast<long long>(m_s.nSamplesAtInputRate) * m_s.nX96Bands * Channels();
    // Bits per frame times frames per second, spread over bands and channels: with 1024 samples,
    // 64 bands and 6 channels, 2880000000 / 393216 gives 7324. A zero band or sample count yields
    // 0 instead of a division by zero.
    m_nX96BitsPerBand =
        denominator > 0
            ? static_cast<int>(static_cast<long long>(m_s.nX96MinBits) * m_s.nInputRate / denominator)
            : 0;
    m_prm.pX96MinAbitsChosen = m_prm.pX96MinAbits[X96MinAbitsRow(m_nX96BitsPerBand)];
}

} // namespace coreenc
