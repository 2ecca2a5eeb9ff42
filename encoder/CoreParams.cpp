// Core encoding parameters: turns the validated configuration into the core encoder's
// parameter block (frame size, header codes, bit budgets, subband limits, block timing), with
// the CD and DVD-Video set-ups and the bit-rate table search they share.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/DriverLink.h"
#include "streamformat/ScalarTable.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/EncReport.h"

const int Config_type::anNumCh[10] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5};

namespace {
// RATE codes of the core header, kbit/s; the last three are placeholders.
const struct_ScalarTableInit kRateTableInit = {
    32, {32,  56,   64,   96,   112,  128,  192,    224,  256,  320,  384,  448,  512,  576, 640, 768,
         960, 1024, 1152, 1280, 1344, 1408, 1411.2, 1472, 1536, 1920, 2048, 3072, 3840, 29,  30,  31}};
// SFREQ codes of the core header, Hz.
const struct_ScalarTableInit kSfreqTableInit = {16,
                                                {0, 8000, 16000, 32000, 64000, 128000, 11025, 22050, 44100,
                                                 88200, 176400, 12000, 24000, 48000, 96000, 192000}};
constexpr int kRateNotStandard = 29;
} // namespace

int Config_type::ChooseBRGroup(int rate, const int* table, int count) {
    if (rate < table[0]) {
        kWARN("ChooseBRGroup(): \n\tIn this mode the bit rate must be at least %d bps.\n", table[0]);
        return 0;
    }
    if (count <= 1) return 0;
    if (rate > table[count - 1]) return count - 1;
    for (int i = 0; i + 1 < count; ++i) {
        if (table[i] <= rate && rate <= table[i + 1]) return rate > (table[i] + table[i + 1]) / 2 ? i + 1 : i;
    }
    return count - 1;
}

int32_t PlanMediaBitRate(const ConfigRequest& request, const PlanFacts& facts) {
    const int32_t asked = request.m_nRequestedBitRate;
    if (facts.m_nMediaType != 2) return asked;
    // The two DVD-Video rates: the asked rate snaps to the nearer, and without one the channel
    // count chooses.
    const auto dvdRate = [&](int32_t fewChannels) {
        if (asked == 0) return facts.m_nInputChannels <= fewChannels ? 754500 : 1509750;
        return asked <= 1000000 ? 754500 : 1509750;
    };
    switch (facts.m_nEncSampleRate) {
    case 48000:
        return dvdRate(3);
    case 96000:
        return dvdRate(2);
    case 44100:
    case 88200:
        return 1234800;
    default:
        return asked;
    }
}

ConfigPlan DeriveBitRatePlan(const ConfigRequest& request, const PlanFacts& facts) {
    ConfigPlan plan;
    plan.m_nMediaBitRate = facts.m_ValidatedMediaBitRate.value_or(request.m_nRequestedBitRate);
    int32_t target = plan.m_nMediaBitRate;
    if (target == 0 && facts.m_nMediaType == 2) {
        target = facts.m_nAMODE < 7 ? 754500 : 1509750;
        if (facts.m_nEncSampleRate == 44100 || facts.m_nEncSampleRate == 88200) target = 1234800;
    }
    plan.m_nTargetBitRate = target;
    return plan;
}

namespace {
// Points the configuration's deriving-plan slot at the set-up's local plan while the set-up runs,
// and clears it however the set-up ends.
class DerivingPlanScope {
  public:
    DerivingPlanScope(ConfigPlan*& slot, ConfigPlan& plan) : m_Slot(slot) { m_Slot = &plan; }
    ~DerivingPlanScope() { m_Slot = nullptr; }
    DerivingPlanScope(const DerivingPlanScope&) = delete;
    DerivingPlanScope& operator=(const DerivingPlanScope&) = delete;

  private:
    ConfigPlan*& m_Slot;
};
} // namespace

int Config_type::SetEncodingParameters(CKTLEncTimeDProc& driver) {
    if (m_nMediaType != 2 && m_nMediaType != 3 && m_nMediaType != 7) kERROR("MEDIA_TYPE must be set");
    // Every step below writes into this local plan (the helpers through AmendPlan()); it is
    // stored once, at the end.
    ConfigPlan plan = DeriveBitRatePlan(Request(), CurrentPlanFacts());
    const DerivingPlanScope deriving(m_pDerivingPlan, plan);
    KTLCoreParams& p = plan.m_Core;
    p.bNoX96 = GetEncodeMode(KTLENC_MODE_CORE_X96_XLL) ? m_nEncSampleRate <= 48000
                                                       : (m_bLossless || m_nEncSampleRate <= 48000);
    if (m_nMediaType == 2 && m_nExtendedChannels > 0) {
        if (m_nEncSampleRate > 48000)
            kERROR("Encoding of more than 5 main channels with Sampl. Freq. > 48kHz is not allowed in "
                   "CD/DVDv mode!");
        if (plan.m_nMediaBitRate < 700000)
            kERROR("IOConfig: Discrete encoding of extended channels requires min bit-rate of 754kbps");
        m_nDiscreteES = 1;
    }
    for (int32_t& s : p.nX96FrameSize)
        s = 0;
    if (m_nAMODE == -1 && m_bLossy) kERROR("When using a LOSSY core, no recognizable AMODE was detected");
    if (m_nAMODE <= 7) m_bAttenuateRearCh = false;
    plan.m_nFrameSize = (m_nEncSampleRate == 44100 || m_nEncSampleRate == 88200) ? 1024 : 512;
    SetCoreDefaults();

    const int32_t target = plan.m_nTargetBitRate;
    if (target == 0) kWARN("SetEncodingParameters(): Please Specify Desired Bit-rate i.e., 1536000 b/s\n");
    p.nCoreBitRate = p.bNoX96 ? target : target * 17 / 20;
    plan.m_nDRCProfile = m_nMediaType == 3 ? Request().m_nDRCProfile : 0;
    const int32_t dialnorm = Request().m_nDialNorm;
    if (dialnorm < 1 || dialnorm > 31) kERROR("Dialog normalisation parameter must be between 1-31 !\n");
    plan.m_nDialNormCode = 31 - dialnorm;
    p.nVERNUM = plan.m_nDialNormCode <= 15 ? 7 : 6;
    InitDynMetaDataConfig();
    plan.m_nSetupBitRate = SetupMediaParameters(driver, target);

    for (int g = 0; g < 2; ++g) {
        if (p.nActSBCap[g] > p.nActSB) p.nActSBCap[g] = p.nActSB;
        if (p.nVQCap[g] > p.nVQ) p.nVQCap[g] = p.nVQ;
    }
    DeriveHeaderCodes(plan.m_nSetupBitRate);

    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);
    plan.m_nCodedBitRate = plan.m_nSetupBitRate;
    if (!lbr) {
        const int32_t frame = plan.m_nFrameSize;
        const float f = static_cast<float>(m_nEncSampleRate > 48000 ? 2 * frame : frame);
        const float rate = static_cast<float>(m_nEncSampleRate);
        p.nCoreBitRate = static_cast<int32_t>(static_cast<float>(p.nCoreBitsPerFrame) * rate / f);
        plan.m_nCodedBitRate = static_cast<int32_t>(static_cast<float>(p.nTotalBitsPerFrame) * rate / f);
    }
    plan.m_bDerived = true; // the bit rates are settled
    p.nPCMWidth = 16;
    if (plan.m_nCodedBitRate > 1536000) p.nWordLength = 16;
    if (p.nExtChSBLimit < 0) p.nExtChSBLimit = 32;
    if (!p.bNoX96) p.nSUMF = p.nSUMS = 0;
    if (m_nEncSampleRate <= 48000)
        p.nBandSetting = 1;
    else if (p.bNoX96)
        p.nBandSetting = 8;
    if (!lbr) {
        const int fs = plan.m_nFrameSize;
        if (fs != 256 && fs != 512 && fs != 1024 && fs != 2048 && fs != 3840 && fs != 4096)
            kERROR("SetEncodingParameters(): Frame size %d must be either 256, 512, 1024, 2048, or 4096.",
                   fs);
    }
    if (m_nLFE == 1) m_nLFE = 2;
    const int primary = CoreLayoutChannels() + (m_nLFE != 0 ? 1 : 0);
    if (Request().m_bPreMixedES) CheckPreMixedES(primary);
    CheckChannelCount(primary);
    p.nPrimaryChannels = primary;
    SetupFrameSizes(driver);
    SetupBlockTiming(driver);
    m_Plan = plan; // the plan is written here, once
    return 0;
}

// Channels of the primary layout, LFE not counted. A lossless-only encode whose primary set
// matches no core layout (7.1 or 7.0 in one set, for instance) has no core to shape: every
// channel of that set is coded by the lossless encoder, so all of them are primary.
int Config_type::CoreLayoutChannels() const {
    if (m_nAMODE >= 0 && m_nAMODE <= 9) return anNumCh[m_nAMODE];
    if (m_bLossy || m_ChSetObjs.empty()) return 0;
    const CKTLEncChSetObj& primary = *m_ChSetObjs.front();
    return static_cast<int>(primary.m_nNumCh) - (primary.m_bLFE ? 1 : 0);
}

// Channels the core set-up sizes its rates and frames for. Without a core layout the set-up
// still runs for the frame geometry and the header codes; it then counts at most the widest
// core layout (3/2), so the core's rate-per-channel floor never refuses a wide lossless set.
int Config_type::CoreSetupChannels() const {
    return std::min(CoreLayoutChannels(), anNumCh[9]);
}

// Step 6: the defaults every set-up starts from.
void Config_type::SetCoreDefaults() {
    KTLCoreParams& p = AmendPlan().m_Core;
    const bool x96 = !p.bNoX96;
    p.nCPF = p.nFixedBit = p.nTIMEF = p.nAUXF = p.nHDCD = p.nFILTS = p.nAuxCount = 0;
    p.nHFLAG = 1;
    p.nCHIST = 1;
    p.nExtChSBLimit = -1;
    p.nCoreParts = 1;
    p.nCoreSSFrameBytes = 2048;
    p.nXBRSlot = 0;
    p.bXXCH = false;
    p.nByteSetting = 32;
    p.nX96Slot = x96 ? 1 : 0;
    p.bLowRate = false;
    p.nCoreSettings[0] = p.nCoreSettings[1] = p.nCoreSettings[2] = 1;
    p.nCoreSettings[3] = 7;
    p.nPercentSetting = 100;
    p.nMinusOneSetting = -1;
    p.nX96Lower = p.nX96Upper = -1;
    p.nXChLower = p.nXChUpper = 0;
    p.nActSBCap[0] = p.nActSBCap[1] = p.nVQCap[0] = p.nVQCap[1] = 32;
    p.rX96Gain = x96 ? 1.5f : 0.0f;
    if (x96 && m_nEncSampleRate == 96000) {
        p.nX96SplitFreq = 20250;
        p.nX96CoreRate = 48000;
    } else if (x96 && m_nEncSampleRate == 88200) {
        p.nX96SplitFreq = 18605;
        p.nX96CoreRate = 44100;
    }
}

// Step 12: the set-up of the delivery format.
int32_t Config_type::SetupMediaParameters(CKTLEncTimeDProc& driver, int32_t target) {
    KTLCoreParams& p = AmendPlan().m_Core;
    const int fs = m_nEncSampleRate;
    if (m_nMediaType == 2) {
        if (GetEncodeMode(KTLENC_MODE_LBR)) kERROR("Invalid mode for LBR\n");
        if (fs == 48000 || fs == 96000) {
            const int snapped = target > 1000000 ? 1509750 : 754500;
            if (snapped != target)
                kINFO("CEncoder::CEncoder(): Changing bit rate to %d b/s as the closest to one of two valid "
                      "bit-rates for KTL on DVDv.\n",
                      snapped);
            return SetupDVD(snapped);
        } else if (fs == 44100 || fs == 88200) {
            if (fs == 88200 && m_nAMODE != 2 && !p.bNoX96)
                kERROR("SetEncodingParameters(): KTL CD @88.2 kHz allows 2.0 channel configuration only.");
            return SetupCD();
        }
        kERROR("Sampling frequency of %d Hz is not supported by either CD or DVD.", fs);
    }
    if (m_nMediaType == 3) {
        if (m_nExtendedChannels > 1)
            kERROR("SetEncodingParameters(): Broadcast mode\nMaximum of 1 additional surround channel can be "
                   "encoded as discrete.");
        if (m_nExtendedChannels > 0 && target < 750000)
            kERROR(
                "SetEncodingParameters(): Encoding of additional surround channels is not allowed for "
                "bit-rates < 750kbps. Please consider increasing bit rate or using 5.1 ES matrix encoding!");
        return SetupNewBackwCompAppl(driver, target);
    }
    if (GetEncodeMode(KTLENC_MODE_LBR)) {
        SetupLBREncodingParameters(driver);
        return target;
    }
    p.bXXCH = m_nExtendedChannels > 1 ||
              (m_nExtendedChannels == 1 && !m_bLossless && !GetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX));
    if (p.bXXCH) m_bESPhaseShift = false;
    // Beneath lossless embedded stereo the core codes the stereo set alone (two channels, no
    // LFE) while the layout stays the whole asset's for the lossless stream: the core's rate
    // per channel, its limits and its subband rows are those of the two channels it codes.
    const int amode = m_nAMODE, lfe = m_nLFE;
    if ((m_bLossy || GetEncodeMode(KTLENC_MODE_LOSSY)) && m_bLossless &&
        GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO)) {
        m_nAMODE = 2;
        m_nLFE = 0;
    }
    const int32_t rate = SetupNewBackwCompAppl(
        driver, target != 0 ? target : (CoreSetupChannels() + m_nExtendedChannels == 1 ? 768000 : 1234000));
    m_nAMODE = amode;
    m_nLFE = lfe;
    return rate;
}

// Steps 14 to 16: RATE, SFREQ and PCMR codes.
void Config_type::DeriveHeaderCodes(int32_t setupRate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    CScalarTable<float> rates(&kRateTableInit);
    const float key = p.nCoreParts >= 2 ? 1536.0f : static_cast<float>(setupRate) / 1000.0f;
    p.nRATE = rates.Search(key);
    if (rates.nError != 0) {
        kINFO("SetEncodingParameters(): %d kbps is a not a standard bit rate.", setupRate);
        p.nRATE = kRateNotStandard;
    }
    CScalarTable<int> sfreqs(&kSfreqTableInit);
    const int fs = m_nEncSampleRate > 48000 ? m_nEncSampleRate / 2 : m_nEncSampleRate;
    p.nSFREQ = sfreqs.Search(fs);
    if (sfreqs.nError != 0)
        kERROR("SetEncodingParameters(): Sampling frequency of %d Hz is not supported", fs);
    const bool es = m_nDiscreteES != 0 || Request().m_bPreMixedES;
    switch (m_nBitsPerSample) {
    case 16:
        p.nPCMR = es ? 1 : 0;
        break;
    case 20:
        p.nPCMR = es ? 3 : 2;
        break;
    case 24:
        p.nPCMR = es ? 5 : 6;
        break;
    default:
        kERROR("SetEncodingParameters(): PCM resolution of %d bits per sample is not supported",
               m_nBitsPerSample);
    }
}

// Step 22: inputs that already carry the extended surround mix.
void Config_type::CheckPreMixedES(int primary) {
    if (m_nAMODE != 9) kERROR("PRE_MIXED_ES: A 5 channel layout was not defined.");
    if (m_nInputChannels != primary) kERROR("PRE_MIXED_ES: Extra channels sets are not permitted.");
    if (m_nExtraChannels != 0) kERROR("PRE_MIXED_ES: Extra channels are not permitted.");
    if (m_bESPhaseShift) kERROR("PRE_MIXED_ES: Cannot apply phase shifter a second time.");
    m_nDiscreteES = 0;
    kINFO("SetEncodingParameters():\n");
    kINFO("Encoder is configured to expect the left and right total surround mix\n");
    kINFO("i.e., it is assumed that the extended surround channels are already\n");
    kINFO("mixed into the left and right surround channels and provided in the corresponding input files!\n");
    kINFO("The encoded bit stream will have the ES flag set and the encoder\n");
    kINFO("will NOT perform any additional mixing on these channels.\n");
}

// Steps 23 and 24: channels without speaker mapping, and the channel count of the inputs.
void Config_type::CheckChannelCount(int primary) {
    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);
    if (GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) {
        int total = 0;
        for (const CKTLEncChSetObj* set : m_ChSetObjs)
            total += static_cast<int>(set->m_nNumCh);
        if (total > 5 && m_bLossy && !lbr)
            kERROR("SetEncodingParameters(): Core mixing encode using non ch to speaker mapping channels "
                   "restricted to 5 channels.");
        if ((lbr && GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO)) ||
            (!m_bLossy && m_bLossless && GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO)))
            kERROR("SetEncodingParameters(): Unable to embed stereo downmix using non ch to speaker mapping "
                   "channels.");
        if (m_nInputChannels != total) {
            *m_pErrStream << "SetEncodingParameters(): "
                          << "Encoder is configured to expect " << total
                          << " non-Ch-to-speaker-mapping channels"
                          << "Input audio files provide " << m_nInputChannels << " channels" << std::flush;
            g_encReport.Fail("EncoderConfigError");
        }
        return;
    }
    const int expected = primary + m_nExtraChannels;
    if (m_nInputChannels != expected) {
        *m_pErrStream << "SetEncodingParameters(): "
                      << "Encoder is configured to expect " << expected
                      << (m_nLFE != 0 ? " channels (primary+LFE)" : " channels")
                      << "Input audio files provide " << m_nInputChannels << " channels" << std::flush;
        g_encReport.Fail("EncoderConfigError");
    }
}

// Steps 25 to 27: frame sizes, extension budgets and bytes per frame.
void Config_type::SetupFrameSizes(CKTLEncTimeDProc& driver) {
    ConfigPlan& plan = AmendPlan();
    KTLCoreParams& p = plan.m_Core;
    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);
    if (!lbr) {
        plan.m_nFrameSizeAtInputRate = m_nEncSampleRate > 48000 ? 2 * plan.m_nFrameSize : plan.m_nFrameSize;
        driver.SetFrmSize(plan.m_nFrameSize);
        if (plan.m_nFrameSizeAtInputRate > 4096)
            kERROR("SetEncodingParameters(): Frame size for 96 kHz audio of %d exceeds the maximum of 4096. "
                   "Consider reducing the frame size.",
                   plan.m_nFrameSizeAtInputRate);
    }
    if (m_nLFE != 0) --p.nPrimaryChannels;
    p.nWordLengthConst = p.nWordLength == 14 ? 224 : (p.nWordLength == 16 ? 32 : 96);

    if (p.nX96Upper > 0) {
        if (p.nX96Lower < 768) p.nX96Lower = 768;
        if (p.nX96Upper < 768) p.nX96Upper = 1280;
        p.nX96UpperCopy = p.nX96Upper;
        p.nXChLowerCopy = p.nXChLower;
    } else {
        p.nX96UpperCopy = 0;
        p.nXChLowerCopy = p.nXChUpper;
    }
    if (lbr) return;

    const int n = (p.nTotalBitsPerFrame + 2 * p.nWordLength - 1) / (2 * p.nWordLength);
    // Too few bytes per frame come from a bit rate too low for the channels; too many from a
    // frame too long for the rate. Each refusal names its own cure.
    if (n < 48)
        kERROR("SetEncodingParameters(): Number of bytes per frame = %d is out of [96,8192]. Consider "
               "increasing the bit rate.",
               2 * n);
    if (n > 4096)
        kERROR("SetEncodingParameters(): Number of bytes per frame = %d is out of [96,8192]. Consider "
               "reducing the frame size.",
               2 * n);
    p.nProjFSIZE = (p.nTotalBitsPerFrame + 7) / 8;
    if (m_nMediaType == 2 && (m_nEncSampleRate == 48000 || m_nEncSampleRate == 96000))
        p.nProjFSIZE = p.nProjFSIZE >= 1007 ? 2013 : 1006;
    p.nOutBytesPerFrame = p.nProjFSIZE;
    if (p.nWordLength == 14) {
        const int samples = n > plan.m_nFrameSize ? 2 * plan.m_nFrameSize : plan.m_nFrameSize;
        p.nOutBytesPerFrame = 2 * 2 * samples;
    }
    if (p.nProjFSIZE < 96 || p.nProjFSIZE > 16384)
        kERROR("EncodeCore(): Projected FSIZE = %d is out of [96,16384].", p.nProjFSIZE);
    if (!p.bNoX96) {
        const int size96 = (p.nX96Upper + 7) / 8;
        if (size96 < 96 || size96 > 4096)
            kERROR("Encode96III(): Projected FSIZE96 = %d is out of [96,4096].", size96);
        if (p.nX96Slot > 0 && p.nX96Slot < 4) p.nX96FrameSize[p.nX96Slot] = size96;
    } else if (p.nX96Slot > 0 && p.nX96Slot < 4) {
        p.nX96FrameSize[p.nX96Slot] = 0;
    }
}

// Steps 28 to 30: frames per block, input buffering and codec delay.
void Config_type::SetupBlockTiming(CKTLEncTimeDProc& driver) {
    ConfigPlan& plan = AmendPlan();
    KTLCoreParams& p = plan.m_Core;
    const bool lbr = GetEncodeMode(KTLENC_MODE_LBR);
    if (lbr) {
        p.nPhaseShiftDelay = 4;
        p.nFramesPerBlock = 1;
    } else {
        p.nFramesPerBlock = 4096 / plan.m_nFrameSize;
        if (m_bESPhaseShift) p.nPhaseShiftDelay = 4096 / (2 * plan.m_nFrameSize);
    }
    // Above 96 kHz a block of the core and lossless paths counts its frame once per band. A
    // low-bit-rate frame is one frame of input samples at the input rate already (the engine
    // sets it to its samples per frame), so it is counted once: counting it per band would make
    // each block, and the channel sets' buffers, two or four frames long.
    const int factor = lbr ? 1 : (m_nMaxSampleRate > 192000 ? 4 : (m_nMaxSampleRate > 96000 ? 2 : 1));
    const unsigned samples = static_cast<unsigned>(plan.m_nFrameSizeAtInputRate * factor * p.nFramesPerBlock);
    if (m_nMaxSampleRate > 0 && samples > 0) {
        const float t = static_cast<float>(samples) / static_cast<float>(m_nMaxSampleRate);
        if (static_cast<unsigned>(static_cast<float>(m_nMaxSampleRate) * t + 0.5f) != samples)
            kERROR("'blocktime' does not compute the same result as 'blocksize'.");
        driver.ChangeBufferSize(t);
    }
    const int64_t unit = static_cast<int64_t>(plan.m_nFrameSizeAtInputRate) * factor;
    int64_t frames = unit > 0 ? ktldrv::ReportCodecDelay(driver) / unit : 0;
    if (frames < 0) frames = 0;
    if (frames > 4294967295LL) frames = 4294967295LL;
    p.nCodecDelayFrames = static_cast<uint32_t>(frames);
    p.nCoreCodecDelayFrames = p.nCodecDelayFrames;
    if (m_bESPhaseShift && !lbr) p.nCoreCodecDelayFrames += static_cast<uint32_t>(p.nPhaseShiftDelay);
}

int Config_type::SetupCD() {
    ConfigPlan& plan = AmendPlan();
    KTLCoreParams& p = plan.m_Core;
    plan.m_nFrameSize = 1024;
    p.nASPF = 1;
    p.nWordLength = 14;
    const int sb = m_nAMODE == 9 ? 29 : 32;
    p.nActSB = p.nVQ = sb;
    p.nSecLimit[1] = m_nAMODE == 9 ? 25 : 32;
    p.nJICf = p.nJICs = 32;
    p.nSUMF = p.nSUMS = 0;
    p.bTuneA = p.bTuneB = p.bTuneC = false;
    p.nHuffAu = p.nAuxCount = 0;
    p.nSecLimit[0] = 20;
    if (!p.bNoX96) {
        p.nBandSetting = 1;
        m_nAMODE = 2;
        p.bLowRate = true;
        p.nX96SplitFreq = 18000;
        p.nTotalBitsPerFrame = 4 * plan.m_nFrameSize;
        p.nCoreBitsPerFrame = static_cast<int32_t>(p.nTotalBitsPerFrame * 0.83);
        p.nX96Lower = static_cast<int32_t>(p.nTotalBitsPerFrame * 0.17 * 7);
        p.nX96Upper = static_cast<int32_t>(p.nTotalBitsPerFrame * 0.25 * 7);
    } else {
        p.nTotalBitsPerFrame = p.nCoreBitsPerFrame = 4 * plan.m_nFrameSize;
        p.nX96Lower = p.nX96Upper = 0;
    }
    p.nCoreBitsPerFrame *= 7;
    p.nTotalBitsPerFrame *= 7;
    p.bCoreFlag1 = true;
    return 1411200;
}

int Config_type::SetupDVD(int bitRate) {
    ConfigPlan& plan = AmendPlan();
    KTLCoreParams& p = plan.m_Core;
    const bool x96 = !p.bNoX96;
    const int target = bitRate > 1000000 ? 1536000 : 768000;
    plan.m_nFrameSize = 512;
    p.nWordLength = 16;
    p.nCPF = 0;
    p.nASPF = 1;
    p.nVQ = 28;
    p.nBandSetting = 1;
    int total = 0, core = 0;
    if (target == 768000) {
        if (x96 && m_nAMODE > 4)
            kERROR("SetupDVDvideo(): This bit rate of %d bps is valid only for max 2 channels @96kHz on DVD",
                   768000);
        // nVQ, nActSB and the two secondary limits.
        int row[4] = {20, 26, 0, 0};
        if (m_nAMODE <= 4)
            row[0] = 32, row[1] = 32, row[2] = 20, row[3] = 28;
        else if (m_nAMODE <= 6)
            row[0] = 32, row[1] = 32, row[2] = 15, row[3] = 25;
        else if (m_nAMODE <= 8)
            row[0] = 25, row[1] = 28, row[2] = 10, row[3] = 20;
        else
            row[0] = 20, row[1] = 26, row[2] = 10, row[3] = 20;
        if (x96) row[0] = 32, row[1] = 32, row[2] = 20, row[3] = 32;
        p.nVQ = row[0];
        p.nActSB = row[1];
        p.nSecLimit[0] = row[2];
        p.nSecLimit[1] = row[3];
        total = 1006;
        core = x96 ? 855 : 1006;
        if (x96) p.nX96Lower = 965, p.nX96Upper = 1750;
        if (p.nExtChSBLimit < 0) p.nExtChSBLimit = 18;
    } else {
        p.nActSB = 32;
        if (m_nAMODE == 9)
            p.nSecLimit[1] = 15;
        else
            p.nSecLimit[1] = p.nVQ = 32;
        if (x96) {
            p.nVQ = 32;
            p.nSecLimit[1] = m_nAMODE == 9 ? 24 : 32;
        }
        total = 2009;
        core = 2009;
        if (x96 && m_nAMODE <= 4) {
            core = 1647, p.nX96Lower = 2892, p.nX96Upper = 4018;
            p.bLowRate = true;
        } else if (x96) {
            core = 1707, p.nX96Lower = 1928, p.nX96Upper = 3495;
        }
        if (p.nExtChSBLimit < 0) p.nExtChSBLimit = 32;
    }
    p.nJICf = p.nJICs = 32;
    p.nSUMF = p.nSUMS = 0;
    p.bTuneA = p.bTuneB = p.bTuneC = false;
    p.nHuffAu = p.nAuxCount = 0;
    p.nSecLimit[0] = 20;
    p.nTotalBitsPerFrame = total * 8;
    p.nCoreBitsPerFrame = core * 8;
    p.bCoreFlag1 = true;
    return target;
}
