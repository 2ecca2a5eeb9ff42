/*
 * Keeps the sample bins of one channel set, answers questions about its speaker mask, derives its
 * delays and sizes, and conditions samples in place. The driver's frames-per-block count cuts each
 * bin's frame into equal slices: GetDataIn exposes the current slice, the fade-in scales that same
 * slice, and FrameAdvance steps to the next and reports when the bins are back at the first.
 * Truncate instead works on a whole frame of each bin. The sample rate must be set before frame
 * size, delays or buffer size are computed, since all of them scale with it.
 */
#include "encoder/internal/KTLEncChSetObj.h"

#include <climits>
#include <cmath>
#include <sstream>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Interpolate.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

// One bit per speaker. Bit order matters as well as the values: channel n of a set belongs to the
// n-th set bit, counted from the lowest.
constexpr uint32_t kMaskC = 0x1, kMaskL = 0x2, kMaskR = 0x4, kMaskLs = 0x8, kMaskRs = 0x10;
constexpr uint32_t kMaskCs = 0x40, kMaskLsr = 0x80, kMaskRsr = 0x100, kMaskLss = 0x200, kMaskRss = 0x400;

void DeleteBins(std::vector<CSampleBin<int>*>& bins) {
    for (CSampleBin<int>* b : bins)
        delete b;
    bins.clear();
}

// Seconds x rate + 0.5 as the Part's single-precision product, the half added in double.
int SecondsToSamples(float seconds, int32_t rate) {
    // The cast drops the fraction, so the added half rounds non-negative products to nearest: 0.02
    // s at 48000 Hz gives 960.
    return static_cast<int>(double(seconds * float(rate)) + 0.5);
}

} // namespace

// The configuration is held by reference and must outlive this object.
CKTLEncChSetObj::CKTLEncChSetObj(Config_type& config, std::string name)
    : m_Config(config), m_sObjName(std::move(name)) {}

CKTLEncChSetObj::~CKTLEncChSetObj() {
    for (CInterpolate* head : m_vInterpolators)
        delete head;
    m_vInterpolators.clear();
    DeleteBins(m_vDecimatorState);
    DeleteBins(m_vHistorySnapshot);
    DeleteBins(m_vHistoryDelay);
    DeleteBins(m_vBandHistory);
    DeleteBins(m_vBand3History);
    DeleteBins(m_vBandBins[2]);
    DeleteBins(m_vBandBins[3]);
    // With factor 1, band 0 shares the channel bins.
    if (m_nProcessFactor != 1) {
        DeleteBins(m_vBandBins[0]);
        DeleteBins(m_vBandBins[1]);
    }
    DeleteBins(m_Channels);
}

// The set keeps ownership of the returned bin and deletes it in its destructor. The channel count
// is refreshed here because the mask queries rely on it rather than on the vector.
CSampleBin<int>* CKTLEncChSetObj::AddChannel(const std::string& label, const std::string& speaker) {
    auto* bin = new CSampleBin<int>(label, speaker);
    m_Channels.push_back(bin);
    m_nNumCh = static_cast<unsigned int>(m_Channels.size());
    return bin;
}

// ---------------------------------------------------------------------------------------------
// Mode bits

static bool IsModeBit(unsigned int bit) {
    // Accepts exactly one bit, up to the highest mode. Clearing the lowest set bit must leave
    // zero: 0x10 & 0x0f is 0 and passes, 0x30 & 0x2f is 0x20 and fails.
    return bit != 0 && bit <= KTLCHSETOBJ_MODE_CHMASK_UNDEFINED && (bit & (bit - 1)) == 0;
}

// Zero, combined or too high bits are ignored without a message, so modes have to be set one call
// at a time.
void CKTLEncChSetObj::SetMode(unsigned int bit, bool on) {
    if (!IsModeBit(bit)) return;
    if (on)
        m_nMode |= bit;
    else
        m_nMode &= ~bit;
}

// A combination of modes yields false even when all of its bits are set; test each mode
// separately.
bool CKTLEncChSetObj::GetMode(unsigned int bit) const {
    return IsModeBit(bit) && (m_nMode & bit) != 0;
}

// ---------------------------------------------------------------------------------------------
// Channel-mask queries

bool CKTLEncChSetObj::ChSetHasCorePrmCh() const {
    return GetChMaskEnabledFlag() && (m_nChMask1 & (kMaskC | kMaskL | kMaskR | kMaskLs | kMaskRs)) != 0;
}

// Walks the mask from bit 0 and returns the n-th set bit: with mask 0x7, channel 1 gets 0x2. If
// the mask has fewer set bits than n needs, the result is false and the output is left untouched.
bool CKTLEncChSetObj::GetChMaskForCh(int n, unsigned& mask) const {
    if (!GetChMaskEnabledFlag() || n < 0 || unsigned(n) >= m_nNumCh) return false;
    int seen = 0;
    for (int b = 0; b < 32; ++b) {
        if ((m_nChMask1 >> b & 1u) == 0) continue;
        if (seen++ == n) {
            mask = 1u << b;
            return true;
        }
    }
    return false;
}

// Only as many set bits count as there are channels, so mask 0xF with three channels gives 0x4,
// not 0x8. With no channels the result is true and the mask 0.
bool CKTLEncChSetObj::GetHighChMask(unsigned& mask) const {
    mask = 0;
    if (!GetChMaskEnabledFlag()) return false;
    unsigned seen = 0;
    for (int b = 0; b < 32 && seen < m_nNumCh; ++b) {
        if ((m_nChMask1 >> b & 1u) == 0) continue;
        mask = 1u << b;
        ++seen;
    }
    return true;
}

// Inverse of GetChMaskForCh. The mask must be a single bit; a combination matches no channel, and
// on failure the index is not written.
bool CKTLEncChSetObj::GetChSetChIndexByChMask(unsigned mask, unsigned& index) const {
    if (!GetChMaskEnabledFlag()) return false;
    for (unsigned k = 0; k < m_nNumCh; ++k) {
        unsigned m = 0;
        if (GetChMaskForCh(int(k), m) && m == mask) {
            index = k;
            return true;
        }
    }
    return false;
}

// True when the set has none of Ls, Rs and Cs but a complete Lsr/Rsr or Lss/Rss pair. Mask 0x186
// passes; 0x86 fails because Lsr lacks its partner. Passing anySet drops the demand that this be
// the primary set.
bool CKTLEncChSetObj::PrmChSetHasCoreAltSrrdPrmCh(bool anySet) const {
    if (GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED) || !GetChMaskEnabledFlag()) return false;
    if (!anySet && !GetPrimaryChSetFlag()) return false;
    if ((m_nChMask1 & (kMaskLs | kMaskRs | kMaskCs)) != 0) return false;
    const auto both = [this](uint32_t a, uint32_t b) { return (m_nChMask1 & a) && (m_nChMask1 & b); };
    return both(kMaskLsr, kMaskRsr) || both(kMaskLss, kMaskRss);
}

// The counterpart for a lone Cs: any other surround bit rules it out, so 0x46 passes and 0x4E,
// which adds Ls, does not.
bool CKTLEncChSetObj::PrmChSetHasCoreAltSrrdCsPrmCh(bool anySet) const {
    if (GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED) || !GetChMaskEnabledFlag()) return false;
    if (!anySet && !GetPrimaryChSetFlag()) return false;
    if ((m_nChMask1 & (kMaskLs | kMaskRs | kMaskLss | kMaskRss | kMaskLsr | kMaskRsr)) != 0) return false;
    return (m_nChMask1 & kMaskCs) != 0;
}

// ---------------------------------------------------------------------------------------------
// Frame size, delays and buffering

void CKTLEncChSetObj::SetFrmSizeInObj(int n) {
    // The tests run in rising order and each later match overwrites the earlier one. With n = 512,
    // 48000 Hz keeps 512, 96000 Hz gives 1024 and 192000 Hz gives 2048, because the limits are
    // exclusive.
    m_nFrmSize = n;
    if (m_nFsChSet > 48000) m_nFrmSize = n * 2;
    if (m_nFsChSet > 96000) m_nFrmSize = n * 4;
    if (m_nFsChSet > 192000) m_nFrmSize = n * 8;
}

// The parameter order differs from that of Resize, which takes the frame length first.
void CKTLEncChSetObj::ResizeChannels(int history, int loadDelay, uint32_t frame) {
    for (CSampleBin<int>* b : m_Channels)
        b->Resize(frame, history, loadDelay);
}

// Lines this set up with the others: whatever its own processing does not use of setDelay becomes
// sample history. A processing delay of 0.01 s against 0.03 s at 48000 Hz leaves 960 samples.
void CKTLEncChSetObj::ChangeDelay(const CKTLEncTimeDProc& driver, float setDelay, float loadDelay) {
    if (m_nProcessDelay > setDelay)
        m_Config.kERROR("Processing delays exceed the requested channel set delay");
    m_nSampleDelay = SecondsToSamples(setDelay - m_nProcessDelay, m_nFsChSet);
    for (CSampleBin<int>* b : m_Channels)
        b->SetHistory(m_nSampleDelay);

    const bool lbr = m_Config.GetEncodeMode(KTLENC_MODE_LBR);
    // Here the load delay is what remains of the driver's base plus start offset after loadDelay
    // is taken off. In LBR mode the start offset alone counts and loadDelay is ignored; for other
    // media the bins keep the load delay they had.
    if (m_Config.m_nMediaType == 7 && !lbr) {
        const float total = driver.LoadDelayBaseSec(m_nFsChSet) + driver.m_rStartOffsetSec;
        if (loadDelay > total) m_Config.kERROR("Cannot have load delay with negative time");
        const int samples = SecondsToSamples(total - loadDelay, m_nFsChSet);
        for (CSampleBin<int>* b : m_Channels)
            b->SetLoadDelay(samples);
    } else if (lbr) {
        const int samples = static_cast<int>(double(float(m_nFsChSet) * driver.m_rStartOffsetSec) + 0.5);
        for (CSampleBin<int>* b : m_Channels)
            b->SetLoadDelay(samples);
    }
}

void CKTLEncChSetObj::ChangeBufferSize(float seconds) {
    if (seconds < 0.0f) m_Config.kERROR("Cannot buffer by negative time");
    const double n = double(seconds * float(m_nFsChSet)) + 0.5;
    // Clamped before the cast, because converting a double outside the uint32_t range is
    // undefined.
    const uint32_t frame = n >= 4294967295.0 ? 4294967295u : n <= 0.0 ? 0u : static_cast<uint32_t>(n);
    for (CSampleBin<int>* b : m_Channels)
        b->SetFrame(frame);
}

// ---------------------------------------------------------------------------------------------
// Input windows and frame advance

CBuffer<int>* CKTLEncChSetObj::GetDataIn(const CKTLEncTimeDProc& driver, unsigned index) {
    // The result is a view into the bin, not a copy. Each channel has a single window, so a later
    // call or FrameAdvance moves the one handed out before.
    if (index >= m_Channels.size()) return nullptr;
    CSampleBin<int>* b = m_Channels[index];
    const uint32_t frames = driver.GetFrmsPerBlock();
    const uint32_t len = b->GetFrame() / frames;
    b->m_Window.m_nuNumElements = len;
    b->m_Window.m_nuByteLength = len * 16;
    b->m_Window.m_nuElementSize = 4;
    // With a frame of 2048 samples and 4 frames per block a slice is 512 long, and block 2 starts
    // at sample 1024.
    b->m_Window.m_pData = b->m_pFrame + b->m_nBlock * len;
    return &b->m_Window;
}

// The first channel with this label wins if labels repeat; an unknown label gives a null pointer.
CBuffer<int>* CKTLEncChSetObj::GetDataIn(const CKTLEncTimeDProc& driver, const std::string& tag) {
    for (unsigned k = 0; k < m_Channels.size(); ++k)
        if (m_Channels[k]->m_sLabel == tag) return GetDataIn(driver, k);
    return nullptr;
}

// Returns true when every bin has wrapped to slice 0, meaning a whole block has been gone through.
// A set without channels returns true each time.
bool CKTLEncChSetObj::FrameAdvance(const CKTLEncTimeDProc& driver) {
    const uint32_t frames = driver.GetFrmsPerBlock();
    uint64_t sum = 0;
    for (CSampleBin<int>* b : m_Channels) {
        const uint32_t len = b->GetFrame() / frames;
        b->m_nBlock = (b->m_nBlock + 1) % frames;
        b->m_Window.m_pData = b->m_pFrame + b->m_nBlock * len;
        sum += b->m_nBlock;
    }
    // Bins in step give a sum that is a multiple of the channel count; positions 1, 1 and 2 add up
    // to 4, which three does not divide.
    if (!m_Channels.empty() && sum % m_Channels.size() != 0)
        m_Config.kWARN("Sample bins have been advanced by varying amounts");
    return sum == 0;
}

void CKTLEncChSetObj::MaintainHistory() {
    for (CSampleBin<int>* b : m_Channels)
        b->MaintainHistory();
    // With factor 1 band 0 shares the channel bins, and running this loop too would maintain their
    // history twice.
    if (m_nProcessFactor != 1)
        for (int band = 0; band < 2; ++band)
            for (CSampleBin<int>* b : m_vBandBins[band])
                b->MaintainHistory();
}

// Input wider than 24 bits is coded as 24-bit: each sample of the coded window is rounded to
// its 24 most significant bits, clipped to the 24-bit range (rounding up the largest values
// would otherwise leave it).
void CKTLEncChSetObj::Truncate() {
    const int t = m_nTruncateBits;
    if (t == 0) return;
    // Half of the dropped step, added in 64 bits so that samples near the top of the int range
    // cannot overflow.
    const int64_t half = int64_t(1) << (t - 1);
    // For 32-bit input with 8 bits dropped the limit is 8388607, while 0x7FFFFFFF rounds to
    // 8388608. No lower clip is needed, as adding half never takes a value below the range.
    const int64_t hi = (int64_t(1) << (m_nBitWidth - t - 1)) - 1;
    for (CSampleBin<int>* b : m_Channels) {
        int* x = b->m_pStart;
        for (uint32_t i = 0; i < b->GetFrame(); ++i) {
            const int64_t v = (int64_t(x[i]) + half) >> t;
            x[i] = static_cast<int>(v > hi ? hi : v);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fade-in

int KTLEnc_CreateFadeInOutput(int* samples, unsigned bits, unsigned endGain, unsigned startGain, int count,
                              int offset) {
    // Finds the smallest power of two not below count, so that the ramp can divide by shifting:
    // 512 samples give s = 9, and the gain moves by 1/512 of the difference per sample, rounded
    // through r.
    int s = 0;
    while ((int64_t(1) << s) < count)
        ++s;
    const int64_t r = s > 0 ? int64_t(1) << (s - 1) : 0;
    const int64_t d = int64_t(endGain) - int64_t(startGain);
    const int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
    int64_t acc = 0;
    int* x = samples + offset;
    for (int i = 0; i < count; ++i) {
        int64_t gain = startGain;
        if (d != 0) {
            gain = int64_t(startGain) + ((acc + r) >> s);
            acc += d;
        }
        // Gains have 15 fraction bits, so 32768 is unity and 16384 rounds the product: gain 16384
        // turns sample 100 into 50. The clip then holds the result within the given bit width.
        int64_t v = (gain * x[i] + 16384) >> 15;
        x[i] = static_cast<int>(v < lo ? lo : v > hi ? hi : v);
    }
    return 1;
}

void CKTLEncChSetObj::ProcessFadeIn(const CKTLEncTimeDProc& driver) {
    if (m_Config.GetPerformFadeInFlag()) CreateFadeInOutput(driver);
}

// Start and length count samples inside the current slice. The slice number comes from channel 0
// and is used for every bin, so the bins must be in step.
void CKTLEncChSetObj::RampFrame(const CKTLEncTimeDProc& driver, int start, int length, unsigned endGain,
                                unsigned startGain) {
    if (m_Channels.empty()) return;
    const uint32_t frames = driver.GetFrmsPerBlock();
    const uint32_t b = m_Channels[0]->m_nBlock;
    for (CSampleBin<int>* bin : m_Channels) {
        const uint32_t len = bin->GetFrame() / frames;
        KTLEnc_CreateFadeInOutput(bin->m_pFrame + b * len, unsigned(GetOrigBitsPerSample()), endGain,
                                  startGain, length, start);
    }
}

unsigned CKTLEncChSetObj::FadeInGain(int frameLength, int step) const {
    unsigned gain = 0;
    m_Config.CalFadeInScale(unsigned(frameLength), step, gain);
    return gain;
}

// Spreads the fade over several frames: frame f ramps from the gain of step f - 1 to that of step
// f, so neighbouring frames meet at the same gain. The count of finished frames is only read here.
void CKTLEncChSetObj::CreateFadeInOutput(const CKTLEncTimeDProc& driver) {
    if (m_Config.m_nNumFadeInFrames <= 1) {
        CreateFadeInOutputSingleFrame(driver);
        return;
    }
    if (m_Channels.empty()) return;
    const int len = int(m_Channels[0]->GetFrame() / driver.GetFrmsPerBlock());
    const int f = m_Config.m_nNumFadeInFramesDone;
    const unsigned end = FadeInGain(len, f);
    // The first ramp has no previous step and starts at 33/32768, about a thousandth of full
    // scale.
    const unsigned start = f == 0 ? 33u : FadeInGain(len, f - 1);
    RampFrame(driver, 0, len, end, start);
}

// Fits the fade into one slice as four joined ramps. The last takes the remainder of the division:
// 1026 samples split into 256, 256, 256 and 258.
void CKTLEncChSetObj::CreateFadeInOutputSingleFrame(const CKTLEncTimeDProc& driver) {
    if (m_Channels.empty()) return;
    const int len = int(m_Channels[0]->GetFrame() / driver.GetFrmsPerBlock());
    const int q = len / 4;
    for (int k = 0; k < 4; ++k) {
        const unsigned start = k == 0 ? 33u : FadeInGain(len, k - 1);
        const int count = k == 3 ? len - 3 * q : q;
        RampFrame(driver, k * q, count, FadeInGain(len, k), start);
    }
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

void CKTLEncChSetObj::DumpInfo() {
    // Entry k names mode bit 1 << k, so the order must follow the bit values.
    static const char* const kModeNames[8] = {
        "KTLCHSETOBJ_MODE_PRIMARY",          "KTLCHSETOBJ_MODE_DWNMIX_ENABLED",
        "KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED",  "KTLCHSETOBJ_MODE_HIERARCHICAL",
        "KTLCHSETOBJ_MODE_CHMASK_ENABLED",   "KTLCHSETOBJ_MODE_ACTIVE_REPLACE_SET",
        "KTLCHSETOBJ_MODE_EMBED_STEREO_SET", "KTLCHSETOBJ_MODE_CHMASK_UNDEFINED"};
    std::ostringstream o;
    o << "m_sObjName             : " << m_sObjName << "\n";
    o << "m_nNumCh               : " << m_nNumCh << "\n";
    o << "m_szTags               :";
    for (const CSampleBin<int>* b : m_Channels)
        o << " " << b->m_sLabel;
    o << "\n";
    o << "m_nFsChSet             : " << m_nFsChSet << "\n";
    o << "m_nOrigBitsPerSample   : " << GetOrigBitsPerSample() << "\n";
    o << "m_nFrmSize             : " << m_nFrmSize << "\n";
    // A negative factor stands for division: -2 prints as "/2", while 2 prints as "x2".
    if (m_nProcessFactor < 0)
        o << "m_nProcessFactor       : /" << -m_nProcessFactor << "\n";
    else
        o << "m_nProcessFactor       : x" << m_nProcessFactor << "\n";
    o << "m_nSampleDelay         : " << m_nSampleDelay;
    if (m_nSampleDelay != 0) o << " - realignment with other channel set objects.";
    o << "\n";
    o << "m_nProcessDelay        : " << m_nProcessDelay << " sec\n";
    o << "m_nReplaceChSetGrp     : " << m_nReplaceChSetGrp << "\n";
    o << "m_nChMask1             : " << m_nChMask1 << "\n";
    o << "m_nChMask2             : " << m_nChMask2 << "\n";
    o << "m_nBitsChMask          : " << m_nBitsChMask << "\n";
    o << "m_nLLDownMixType       : " << m_nLLDownMixType << "\n";
    o << "m_sMatrixTag           : " << m_sMatrixTag << "\n";
    o << "m_nMode\n";
    for (int k = 0; k < 8; ++k)
        if (m_nMode & (1u << k)) o << "                       : " << kModeNames[k] << "\n";
    o << "\n";
    // Passed as an argument, not as the format, so a percent sign in a name or label is printed as
    // it is.
    m_Config.kINFO("%s", o.str().c_str());
}

// Both arguments are ignored; a call does nothing but report the error.
void CKTLEncChSetObj::InitDwnMixCodeCoeff(int*, int) {
    m_Config.kERROR("Don't call InitDwnMixCodeCoeff()");
}
