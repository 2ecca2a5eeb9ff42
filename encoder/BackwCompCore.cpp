// Backward-compatible core set-up of broadcast and HD encodes: the nominal rate, the subband
// row of the rate per channel, frame size, bit budget and its split between the core, its
// extensions and the extension-substream header; the two load-control steps; the low-bit-rate
// hand-over.
#include <algorithm>
#include <cmath>
#include <memory>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/DriverLink.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/SubStrmFrm.h"

// Nominal rates in bit/s, in ascending order. BackwCompRate passes the length 32 as a literal, so
// adding or removing an entry means changing that call too.
const int Config_type::nBitRateGroups[32] = {
    96000,   112000,  128000,  192000,  224000,  256000,  320000,  384000,  448000,  512000,  576000,
    640000,  768000,  960000,  1152000, 1344000, 1408000, 1472000, 1536000, 2046000, 2304000, 2559000,
    2814000, 3018000, 3456000, 3840000, 4224000, 4608000, 4992000, 5376000, 5760000, 6075000};

// Nominal rates per channel. The index found here also selects the row of
// nBRpCh_nActSBnVQnJICfnJICsnHuffAu, so the two tables must keep the same length and order. Many
// thresholds below compare with these exact values.
const int Config_type::nBRpChGroups[18] = {32000,  48000,  64000,  80000,  88000,  96000,
                                           112000, 128000, 160000, 192000, 256000, 288000,
                                           320000, 370000, 424000, 460000, 512000, 600000};

// The columns are read in the order nActSB, nVQ, nJICf, nJICs, nHuffAu. The row is only a starting
// point: BackwCompSubbands, the load-control steps and the X96 branch of BackwCompBudgetSplit may
// overwrite it.
const int Config_type::nBRpCh_nActSBnVQnJICfnJICsnHuffAu[18][5] = {
    {8, 8, 4, 4, 10},     {12, 12, 6, 4, 10},   {18, 18, 10, 6, 10},  {22, 20, 10, 10, 10},
    {24, 20, 12, 12, 10}, {26, 22, 12, 12, 10}, {27, 23, 14, 14, 10}, {28, 25, 16, 16, 10},
    {30, 28, 20, 20, 8},  {32, 30, 26, 24, 6},  {32, 32, 32, 32, 5},  {32, 32, 32, 32, 0},
    {32, 32, 32, 32, 0},  {32, 32, 32, 32, 0},  {32, 32, 32, 32, 0},  {32, 32, 32, 32, 0},
    {32, 32, 32, 32, 0},  {32, 32, 32, 32, 0}};

namespace {
// Matches exactly these two rates; higher multiples of 44100, such as 176400, are not included.
bool Is441Family(int rate) {
    return rate == 44100 || rate == 88200;
}

// Header bytes of the scratch header as it stands.
int MeasuredHeaderBits(CKTLSubStrmFrm& scratch) {
    // The header is sized from what the scratch object holds at this moment, so the core index and
    // the Declare calls have to come first. The second output of CalHeaderSize is not used.
    unsigned size = 0, reserved = 0;
    scratch.CalHeaderSize(size, reserved);
    return static_cast<int>(size) * 8;
}

void Declare(CKTLSubStrmFrm& scratch, unsigned type) {
    scratch.SetAssetCompFsize(0, type, 0);
}
} // namespace

// Returns the nominal rate picked from nBitRateGroups, not the requested one. The steps depend on
// their order: the frame size scales the total bits, the table row feeds the subband caps, load
// control overrides both, and the budget split needs the finished total.
int Config_type::SetupNewBackwCompAppl(const CKTLEncTimeDProc& driver, int requested) {
    KTLCoreParams& p = AmendPlan().m_Core;
    auto scratch = std::make_unique<CKTLSubStrmFrm>();
    SetupDefaultSubStreamHdr(driver, scratch.get(), 0, true);
    const int savedMedia = m_nMediaType;
    // Media type 7 with a low-bit-rate core and a mixing asset is treated as type 3 for the rate
    // limits, row choice, frame size, total bits and load control. The real type is put back
    // before the budget is split.
    if (m_nMediaType == 7 && GetEncodeMode(KTLENC_MODE_LOWBITRATE_CORE) &&
        (GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET) || GetEncodeMode(KTLENC_MODE_MIXING_ASSET)))
        m_nMediaType = 3;
    int channels = 0, ratePerCh = 0;
    const int rate = BackwCompRate(requested, channels, ratePerCh);
    const int group = BackwCompGroup(ratePerCh);
    // This is the table entry after any offset, not the actual rate per channel, so the
    // comparisons further down see only values from nBRpChGroups.
    const int groupRate = nBRpChGroups[group];

    p.nWordLength = 16;
    p.nAuxCount = p.nSUMF = p.nSUMS = 0;
    p.nASPF = 1;
    // The table has no entry between 96000 and 112000, so the limits 110000 and 96000 switch at
    // the same entry and the three flags agree here. Load control may clear them afterwards.
    p.bTuneA = p.bTuneC = groupRate < 110000;
    p.bTuneB = groupRate <= 96000;
    BackwCompFrameSize(channels, groupRate, rate);
    BackwCompTotalBits(rate);
    p.nActSB = nBRpCh_nActSBnVQnJICfnJICsnHuffAu[group][0];
    p.nVQ = nBRpCh_nActSBnVQnJICfnJICsnHuffAu[group][1];
    p.nJICf = nBRpCh_nActSBnVQnJICfnJICsnHuffAu[group][2];
    p.nJICs = nBRpCh_nActSBnVQnJICfnJICsnHuffAu[group][3];
    p.nHuffAu = nBRpCh_nActSBnVQnJICfnJICsnHuffAu[group][4];
    BackwCompSubbands(groupRate);

    // Secondary audio skips load control and keeps the row as BackwCompSubbands left it.
    if (!GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO)) {
        if (m_nMediaType == 3)
            SetupNewBackwCompAppl_MIPS_Control_IgnoreMot009(channels, groupRate);
        else
            SetupNewBackwCompAppl_MIPS_Control(channels, groupRate);
    }
    // For one extended channel outside XXCh the limit is kept below the first group's nVQCap,
    // which load control may just have set. Up to 128000, a cap of 18 gives 17 and a cap of 25
    // gives 18. Above 192000 the field is left as it was.
    if (m_nExtendedChannels == 1 && !p.bXXCH) {
        const int cap = p.nVQCap[0];
        if (groupRate <= 128000)
            p.nExtChSBLimit = cap <= 18 ? cap - 1 : 18;
        else if (groupRate <= 192000)
            p.nExtChSBLimit = cap <= 20 ? cap - 1 : 20;
    } else {
        p.nExtChSBLimit = 32;
    }
    // Restored before the split, because the choice between a capped and an uncapped core must
    // test the real media type.
    m_nMediaType = savedMedia;

    BackwCompBudgetSplit(channels, groupRate);
    // Compared with the nominal rate. At 48000, 1536000 still takes the uncapped path, and the
    // next table entry, 2046000, is the first to be capped. Media type 3 is never capped.
    const int cap = Is441Family(m_nEncSampleRate) ? 1386000 : 1536000;
    if (rate > cap && m_nMediaType != 3)
        BackwCompCappedCore(*scratch, channels, ratePerCh, rate);
    else
        BackwCompUncappedCore(*scratch);
    return rate;
}

// Steps 1 to 6: the nominal rate and the limits on it and on the rate per channel.
int Config_type::BackwCompRate(int requested, int& channels, int& ratePerCh) {
    // The limits below test the rounded nominal rate, so a request is judged by the table entry it
    // maps to.
    const int rate = nBitRateGroups[ChooseBRGroup(requested, nBitRateGroups, 32)];
    const bool media7 = m_nMediaType == 7;
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    if (Is441Family(m_nEncSampleRate)) {
        // In the 44.1 kHz family a band of rates is refused rather than all high ones. With media
        // type 7, 1344000 passes, 1408000 to 1536000 are refused, and 2046000 passes again because
        // its core is capped later.
        const int limit = media7 ? 1386000 : 1408000;
        if (rate > limit && rate < 2000000)
            kERROR("SetupNewBackwCompAppl(): Max bit-rate for core sub-stream in 44.1/88.2 kHz case is "
                   "1344kbps");
    }
    if (m_nMaxSampleRate > 384000)
        kERROR("SetupNewBackwCompAppl(): This encoder supports sampling frequencies of up to 384 kHz!");
    // Media type 7 allows three extended channels, or two when an LFE is present; other types
    // allow one. The message adds the five base channels, so a limit of 2 reads as 7.1.
    const int maxExt = media7 ? (m_nLFE != 0 ? 2 : 3) : 1;
    if (m_nExtendedChannels > maxExt)
        kERROR("SetupNewBackwCompAppl(): This encoder in lossy mode supports up to %d.1 discrete channels !",
               maxExt + 5);
    channels = CoreSetupChannels() + m_nExtendedChannels;
    // Must come before the division below, since a zero count would divide by zero.
    if (channels <= 0) kERROR("When using a LOSSY core, no recognizable AMODE was detected");
    ratePerCh = rate / channels;

    // The margin is added to a floor of 76000 per channel. For media type 7 at 768000 or less,
    // with m_nAMODE 9 and no extended channels, the floor is 151000: over five channels, 768000
    // gives 153600 and passes, while 640000 gives 128000 and is refused.
    int margin = 0;
    if (secondary) {
        margin = m_nAMODE < 5 ? 16000 : 10000;
        if (rate > 1536000)
            kERROR("SetupNewBackwCompAppl(): Secondary audio encoder restricts encode bit rate maximum to "
                   "1536kbps!");
    } else if (media7 && rate <= 768000) {
        margin = (m_nAMODE == 9 && m_nExtendedChannels == 0) ? 75000 : 50000;
    }
    if (ratePerCh < 76000 + margin)
        kERROR("SetupNewBackwCompAppl(): For desired channel configuration please use at least %d kbps / "
               "channel!",
               margin / 1000 + 76);
    if (m_nEncSampleRate <= 48000 && ratePerCh > 768000)
        kERROR("SetupNewBackwCompAppl(): For desired channel configuration please use at most %d kbps / "
               "channel!",
               768);
    // X96 needs a higher floor still, so bNoX96 has to be settled before this method runs. One or
    // two channels are held to the larger minimum, and 88200 gets slightly lower minimums than
    // other rates.
    if (!Plan().m_Core.bNoX96) {
        const bool r882 = m_nEncSampleRate == 88200;
        if (m_nAMODE <= 4 && ratePerCh < (r882 ? 360000 : 384000))
            kERROR("SetupNewBackwCompAppl(): For 1 or 2 channels @ Fs=%d Hz, KTL requires at least %d kbps / "
                   "channel!",
                   m_nEncSampleRate, r882 ? 360 : 384);
        if (ratePerCh < (r882 ? 275000 : 300000))
            kERROR("SetupNewBackwCompAppl(): For Fs=%d, KTL requires at least %d kbps / channel",
                   m_nEncSampleRate, r882 ? 275 : 300);
    }
    return rate;
}

// Steps 7 to 9: the row of subband settings for the rate per channel.
int Config_type::BackwCompGroup(int ratePerCh) {
    // Media type 7 moves to a lower row unless the rate per channel is high enough. With m_nAMODE
    // 0, 160000 moves down one row and 96000 two; in other modes 240000 still moves down one. The
    // max on return keeps the index from falling below 0.
    int offset = 0;
    if (m_nMediaType == 7 && !GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO)) {
        if (m_nAMODE == 0)
            offset = ratePerCh > 160000 ? 0 : (ratePerCh > 96000 ? -1 : -2);
        else
            offset = ratePerCh > 240000 ? 0 : -1;
    }
    if (Plan().m_Core.bXXCH && ratePerCh < 182000)
        kERROR("SetupNewBackwCompAppl(): Encoding of extended surround channels using XXCh is not allowed "
               "for bit-rates < 182kbps per channel!");
    return std::max(0, ChooseBRGroup(ratePerCh, nBRpChGroups, 18) + offset);
}

// Step 11: frame size.
void Config_type::BackwCompFrameSize(int channels, int groupRate, int rate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    int fs;
    // Lower rates per channel get longer frames, which the media type rules below may replace. For
    // example, an entry of 192000 gives 2048 samples with m_nAMODE 0 and 1024 otherwise.
    if (groupRate <= 64000) {
        fs = 4096;
        p.nASPF = 0;
    } else if (groupRate <= 128000) {
        fs = m_nAMODE == 0 ? 4096 : 2048;
        p.nASPF = 0;
    } else if (groupRate <= 256000) {
        fs = (m_nAMODE == 0 && groupRate <= 192000) ? 2048 : 1024;
    } else {
        fs = 512;
    }
    if (m_nMediaType == 7) {
        if (!GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO)) fs = 512;
        // A purely lossless encode picks its size from the channel count and the highest sample
        // rate, and this wins over the fixed 512 above, for secondary audio as well.
        if (m_bLossless && !m_bLossy) {
            const bool low = m_nMaxSampleRate <= 96000;
            fs = channels <= 2 ? (low ? 2048 : 1024) : (low ? 1024 : 512);
        }
    } else if (m_nMediaType == 3) {
        if (m_nEncSampleRate <= 48000 && groupRate > 256000 && rate <= 1536000) fs = 1024;
    }
    AmendPlan().m_nFrameSize = fs;
    p.bLargeFrame = fs > 512;
}

// Step 12: total bits per frame.
void Config_type::BackwCompTotalBits(int rate) {
    // Rates above 48000 are halved, so the byte count belongs to a core running at half the encode
    // rate. Example for media type 7: 1536000 at 48000 with a 512 frame gives 2048 bytes, limited
    // to 2013, then rounded down to 2012, which is 16096 bits.
    const int r = m_nEncSampleRate > 48000 ? m_nEncSampleRate / 2 : m_nEncSampleRate;
    const float q = static_cast<float>(rate) * 512.0f / (static_cast<float>(r) * 8.0f);
    int bytes = static_cast<int>(std::floor(q + 0.5f));
    // Rounds down to a multiple of 4 bytes before scaling by the frame length in units of 512, so
    // BackwCompFrameSize must already have run.
    bytes = (bytes / 4) * 4 * (Plan().m_nFrameSize / 512);
    if (m_nMediaType == 7 && !GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO)) {
        if (rate <= 1536000)
            bytes = std::min(bytes, 2013);
        else if (rate <= 3072000)
            bytes = std::min(bytes, 4026);
        // Rounded again because neither 2013 nor 4026 is a multiple of 4; they become 2012 and
        // 4024. The 5632 limit on the next line is already a multiple.
        bytes = (bytes / 4) * 4;
        if (rate > 4224000 && m_nMaxSampleRate > 48000 && !Plan().m_Core.bXXCH) bytes = std::min(bytes, 5632);
    } else if (m_nMediaType == 3) {
        // For media type 3 the top rates are trimmed: 1536000 at 48000 with a 1024 frame gives
        // 4096 - 32 = 4064 bytes. In the 44100 branch, a rate above 1344000 gets a fixed 2012
        // bytes for each 512 samples.
        if (m_nEncSampleRate % 48000 == 0) {
            if (rate > 1536000)
                kERROR("SetupNewBackwCompAppl(): Maximum allowed bit-rate in Broadcast mode is 1524 kbps !");
            if (rate > 1472000) bytes -= 32;
        } else if (m_nEncSampleRate % 44100 == 0) {
            if (rate > 1408000)
                kERROR("SetupNewBackwCompAppl(): Maximum allowed bit-rate in Broadcast mode is 1408 kbps !");
            if (rate > 1344000) bytes = 2012 * (Plan().m_nFrameSize / 512);
        }
    }
    AmendPlan().m_Core.nTotalBitsPerFrame = bytes * 8;
}

// Steps 13 and 14: subband row adjustments and the caps of the two channel groups.
void Config_type::BackwCompSubbands(int groupRate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    // 1.0884 is about 48000 / 44100: subbands are narrower at 44100, so more of them are needed to
    // reach the same frequency. 28 becomes 30, and 32 becomes 34, which the next step brings back
    // to 32.
    if (m_nEncSampleRate == 44100) {
        p.nVQ = static_cast<int>(std::floor(p.nVQ * 1.0884f));
        p.nActSB = static_cast<int>(std::floor(p.nActSB * 1.0884f));
    }
    p.nVQ = std::min(p.nVQ, 32);
    p.nActSB = std::min(p.nActSB, 32);
    p.nSecLimit[0] = p.nSecLimit[1] = p.nVQ;
    // Above 128000 the channel-group caps are not touched here. nSecLimit is set before this
    // return so that both paths have it.
    if (groupRate > 128000) return;
    // Which group is narrowed depends on m_nAMODE, and a group not named in a case keeps its
    // previous cap. With m_nAMODE 9 and the 96000 row at 48000, nActSB 26 gives caps of 24, and
    // nVQ 22 stays 22 because it is already lower.
    switch (m_nAMODE) {
    case 0:
    case 1:
        p.nActSBCap[1] = p.nActSB - 2;
        break;
    case 6:
    case 8:
        p.nActSBCap[0] = p.nActSB - 2;
        break;
    case 7:
        p.nActSBCap[0] = p.nActSBCap[1] = p.nActSB - 4;
        break;
    case 9:
        p.nActSBCap[0] = p.nActSBCap[1] = p.nActSB - 2;
        break;
    default:
        break;
    }
    for (int g = 0; g < 2; ++g)
        p.nVQCap[g] = std::min(p.nVQ, p.nActSBCap[g]);
}

// Step 16: split of the total between the core and X96.
void Config_type::BackwCompBudgetSplit(int channels, int groupRate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    // Without X96 the core gets the whole frame; the capped and uncapped steps may still reduce
    // it.
    if (p.bNoX96) {
        p.nX96Lower = p.nX96Upper = 0;
        p.nCoreBitsPerFrame = p.nTotalBitsPerFrame;
    } else {
        p.nBandSetting = 1;
        // X96 uses the full 32 subbands, overriding the table row and load control, so this has to
        // run after both.
        p.nJICf = p.nJICs = p.nVQ = p.nActSB = 32;
        p.nActSBCap[0] = p.nActSBCap[1] = p.nVQCap[0] = p.nVQCap[1] = 32;
        p.nSecLimit[1] = channels < 5 ? 32 : 23;
        const float n = static_cast<float>(channels);
        const bool few = channels <= 2;
        float lower, upper;
        // The X96 shares grow with the channel count. Five channels at 288000 give a lower share
        // of 0.125 and an upper one of 0.225. The core is given the total less the lower share,
        // about 87.5 percent, so the upper share overlaps the core's part.
        if (groupRate <= 320000) {
            lower = few ? 0.06f * n : 0.025f * n;
            upper = few ? 0.09f * n : 0.045f * n;
            p.bLowRate = false;
        } else if (groupRate <= 510000) {
            lower = few ? 0.06f * n : 0.025f * n;
            upper = few ? 0.09f * n : 0.04f * n;
            p.bLowRate = false;
        } else {
            lower = few ? 0.04f * n : 0.025f * n;
            upper = few ? 0.09f * n : 0.038f * n;
            p.bLowRate = groupRate > 540000;
        }
        const float total = static_cast<float>(p.nTotalBitsPerFrame);
        p.nX96Lower = static_cast<int32_t>(lower * total);
        p.nX96Upper = static_cast<int32_t>(upper * total);
        p.nCoreBitsPerFrame = static_cast<int32_t>(std::floor((1.0f - lower) * total));
    }
    p.bCoreFlag1 = p.bCoreFlag2 = true;
    // The next free extension position: 1, or 2 when XXCh has taken the first.
    p.nExtPos = (p.bXXCH ? 1 : 0) + 1;
}

// Step 17: the core capped at 1536 kbps, the rest carried by its extensions.
void Config_type::BackwCompCappedCore(CKTLSubStrmFrm& scratch, int channels, int ratePerCh, int /*rate*/) {
    KTLCoreParams& p = AmendPlan().m_Core;
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    if (!secondary) {
        scratch.SetBackwardCompatCoreIndex(0, 0, 0, false);
        if (GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS)) scratch.SetBackwardCompatCoreIndex(0, 0, 0, true);
        if (GetEncodeMode(KTLENC_MODE_EXTSS_ONLY)) DeclareCoreComponent(scratch);
    } else if (m_nMediaType == 7) {
        scratch.SetBackwardCompatCoreIndex(0, 0, 0, false);
        DeclareCoreComponent(scratch);
    }
    p.nCoreParts = 2;
    // 2012 bytes are 16096 bits. This replaces the core size from BackwCompBudgetSplit, and what
    // remains of the total is shared by the extensions and the header.
    p.nCoreSSFrameBytes = 2012;
    p.nCoreBitsPerFrame = 16096;
    p.bCoreFlag2 = m_nExtendedChannels == 1;
    const int ext = m_nExtendedChannels;
    // Extended channels in XXCh get a slot budget of their own, a single one as well: the
    // second core flag (set for one extended channel, as for XCh) does not carry it inside the
    // capped core, so without a budget every frame's XXCh slot would overrun beside XBR, and
    // beside X96 the X96 slot would take the whole frame and leave the XXCh slot nothing.
    if (p.bXXCH) {
        p.nXChLower = 2048 * ext;
        // Example without X96: two extended channels at 300000 per channel get a lower bound of
        // 4096 bits and an upper one of 2 * 2880 = 5760.
        p.nXChUpper = ext * (!p.bNoX96 ? 3400 : static_cast<int>(ratePerCh * 0.00960003));
    } else {
        p.nXChLower = p.nXChUpper = 0;
    }
    int headerBits = 0;
    if (!p.bNoX96) {
        p.bCoreFlag1 = false;
        p.nXBRSlot = 0;
        p.nBandSetting = 1;
        Declare(scratch, KTL_EXSUBSTREAM_X96);
        // A single extended channel outside XXCh has no slot budget of its own, so X96 takes
        // everything left after the core and the header.
        if (p.bCoreFlag2 && !p.bXXCH) {
            headerBits = MeasuredHeaderBits(scratch);
            p.nX96Lower = p.nX96Upper = p.nTotalBitsPerFrame - p.nCoreBitsPerFrame - headerBits;
        } else {
            if (p.bXXCH) Declare(scratch, KTL_EXSUBSTREAM_XXCH);
            headerBits = MeasuredHeaderBits(scratch);
            const int avail = p.nTotalBitsPerFrame - p.nCoreBitsPerFrame - headerBits;
            // The bounds are crossed: X96 has its most when XXCh takes its least, and its least
            // when XXCh takes its most, so either pairing adds up to avail. Without XXCh both
            // bounds equal avail.
            p.nX96Upper = avail - p.nXChLower;
            p.nX96Lower = std::min(p.nX96Upper, avail - p.nXChUpper);
            if (p.nX96Lower < 1300 * ext)
                kERROR("SetupNewBackwCompAppl(): Insufficent bit-pool for X96k extension!");
            // A slot above 32768 bits is held to 32760, which is 4095 whole bytes, and the
            // remainder goes to the extended-channel budget.
            if (p.nX96Upper > 4096 * 8) {
                p.nX96Lower = p.nX96Upper = 32760;
                p.nXChLower = p.nXChUpper = avail - 32760;
            }
        }
        p.nX96CoreRate = m_nEncSampleRate / 2;
        const float f = ext <= 1 ? 0.045f : 0.0375f;
        // More X96 bits per channel push the split frequency down. At 96000 with five channels,
        // one extended, and nX96Upper 2100, the quotient 18.9 rounds up to 19 and split is 48000 -
        // 14250 = 33750. That exceeds t = 22500, so split becomes 22500 and nX96CoreRate drops by
        // the excess 11250 to 36750.
        int split = p.nX96CoreRate - 750 * static_cast<int>(std::ceil(f * static_cast<float>(p.nX96Upper) /
                                                                      static_cast<float>(channels)));
        const int t = m_nEncSampleRate / 4 - 1500;
        if (split > t) {
            p.nX96CoreRate -= split - t;
            split = t;
        }
        // A large slot can drive the result negative, hence the floor of 0.
        p.nX96SplitFreq = std::max(split, 0);
        p.nX96Setting = ratePerCh <= 427000 ? 3 : 0;
        // X96 takes position 1, or 2 behind XXCh, and nExtPos then moves on to the next free one.
        p.nX96Slot = p.nExtPos;
        if (p.nExtPos + 1 > 3)
            kERROR("SetupNewBackwCompAppl(): Incorrect Initialization of Extension Indices");
        ++p.nExtPos;
        if (!p.bCoreFlag1 && channels > 4) p.nSecLimit[1] = 20;
    } else {
        // With one extended channel XBR gets a slot whatever the rate. Otherwise it needs 325000
        // per channel, and a slot of 0 means no XBR. The declarations must match these choices
        // because the header is measured from them.
        if (p.bCoreFlag2) {
            p.nXBRSlot = p.nExtPos;
            if (p.bXXCH) Declare(scratch, KTL_EXSUBSTREAM_XXCH);
            Declare(scratch, KTL_EXSUBSTREAM_XBR);
        } else {
            p.nXBRSlot = ratePerCh >= 325000 ? p.nExtPos : 0;
            if (p.bXXCH) Declare(scratch, KTL_EXSUBSTREAM_XXCH);
            if (p.nXBRSlot != 0) Declare(scratch, KTL_EXSUBSTREAM_XBR);
        }
        headerBits = MeasuredHeaderBits(scratch);
    }
    // With neither XBR nor X96 in use, the extended channels receive everything left after the
    // core and the header.
    if (p.nXBRSlot == 0 && p.nX96Slot == 0)
        p.nXChLower = p.nXChUpper = p.nTotalBitsPerFrame - p.nCoreBitsPerFrame - headerBits;
    p.nExtSSHeaderBits = headerBits;
}

// Step 18: a core within 1536 kbps; the header it shares the budget with.
void Config_type::BackwCompUncappedCore(CKTLSubStrmFrm& scratch) {
    // The header is charged to the core only when the core itself is declared in the extension
    // substream. In other cases the core keeps the share BackwCompBudgetSplit gave it.
    bool measured = false;
    if ((GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) && m_nMediaType == 7) ||
        GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET) || GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) {
        scratch.SetBackwardCompatCoreIndex(0, 0, 0, false);
        Declare(scratch, KTL_EXSUBSTREAM_CORE);
        measured = true;
    } else if (GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS)) {
        scratch.SetBackwardCompatCoreIndex(0, 0, 0, true);
        Declare(scratch, KTL_EXSUBSTREAM_CORE);
        measured = true;
    }
    if (measured) AmendPlan().m_Core.nCoreBitsPerFrame -= MeasuredHeaderBits(scratch);
}

// Overrides the table row with settings fixed by rate, frame size and sample-rate family. nHuffAu
// ends as 0 or 7: with up to four channels a row value of 10 becomes 7 and one of 6 becomes 0, and
// more than four channels always give 0.
void Config_type::SetupNewBackwCompAppl_MIPS_Control(int channels, int groupRate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    const bool r441 = Is441Family(m_nEncSampleRate);
    p.bTuneA = p.bTuneB = p.bTuneC = false;
    p.nSecLimit[0] = p.nSecLimit[1] = 20;
    p.nJICf = p.nJICs = 32;
    p.nHuffAu = (channels > 4 || p.nHuffAu <= 6) ? 0 : std::min(p.nHuffAu, 7);
    const bool f512 = Plan().m_nFrameSize == 512;
    bool capsPlain = true;
    if (groupRate <= 96000) {
        kERROR("SetupNewBackwCompAppl(): Bit-rate per channel is too low for encoding in this mode of "
               "operation !");
    } else if (groupRate <= 112000) {
        p.nActSB = 26;
        // With longer frames nVQ keeps the value from the table row.
        if (f512) p.nVQ = 20;
        if (r441) ++p.nActSB, ++p.nVQ;
    } else if (groupRate <= 128000) {
        p.nActSB = 26;
        p.nVQ = (channels > 4 && f512) ? 20 : 23;
        if (r441) p.nActSB += 1, p.nVQ += 2;
    } else if (groupRate <= 160000) {
        p.nActSB = r441 ? 30 : 28;
        p.nVQ = r441 ? 26 : 25;
        if (f512) {
            capsPlain = false;
            // At 160000 with a 512 frame the caps sit below the values themselves: at 48000,
            // nActSB 28 gives 26 and nVQ 25 gives 23.
            const int act = p.nActSB - 2;
            p.nActSBCap[0] = p.nActSBCap[1] = act;
            p.nVQCap[0] = p.nVQCap[1] = p.nVQ > act ? act : p.nVQ - 2;
        }
    } else {
        // The only table entry above 160000 and up to 255999 is 192000, so the narrower pair
        // applies to m_nAMODE 0 at that entry alone.
        const bool small = m_nAMODE == 0 && groupRate <= 255999;
        p.nActSB = small ? 28 : 32;
        p.nVQ = small ? 24 : 28;
        // The guards keep the widened counts within 32: 28 becomes 30, while 32 is left alone.
        if (r441) {
            if (p.nActSB <= 30) p.nActSB += 2;
            if (p.nVQ <= 30) p.nVQ += 2;
        }
        capsPlain = false;
        p.nActSBCap[0] = p.nActSBCap[1] = p.nActSB;
        p.nVQCap[0] = p.nVQCap[1] = std::min(p.nVQ, p.nActSB);
        if (m_nAMODE == 9) p.nSecLimit[1] = 18;
    }
    // Runs last so that the caps include the 44.1 kHz increments; the branches that cleared
    // capsPlain have set their own.
    if (capsPlain) {
        p.nActSBCap[0] = p.nActSBCap[1] = p.nActSB;
        p.nVQCap[0] = p.nVQCap[1] = p.nVQ;
    }
}

// The variant for media type 3, which refuses no rate. It leaves bTuneA and bTuneC as they were,
// and its early returns keep the subband counts and caps from BackwCompSubbands.
void Config_type::SetupNewBackwCompAppl_MIPS_Control_IgnoreMot009(int channels, int groupRate) {
    KTLCoreParams& p = AmendPlan().m_Core;
    const bool r441 = Is441Family(m_nEncSampleRate);
    p.nSecLimit[0] = p.nSecLimit[1] = 20;
    p.bTuneB = false;
    p.nHuffAu = (channels > 4 || p.nHuffAu <= 6) ? 0 : std::min(p.nHuffAu, 7);
    if (groupRate <= 112000) {
        p.nHuffAu = 7;
        return;
    }
    // A nonzero value here means 7, reached with at most four channels and a row value above 6.
    // Such encodes keep the table's subband settings.
    if (p.nHuffAu != 0) {
        if (m_nAMODE == 9 && groupRate > 160000) p.nSecLimit[1] = 18;
        return;
    }
    if (groupRate <= 128000) {
        const bool f512 = Plan().m_nFrameSize == 512;
        p.nActSB = f512 ? 26 : 27;
        p.nVQ = f512 ? 22 : 24;
        if (r441) p.nActSB += 2, p.nVQ += 2;
        p.nJICf = p.nJICs = 14;
    } else if (groupRate <= 160000) {
        p.nActSB = r441 ? 30 : 28;
        p.nVQ = r441 ? 27 : 25;
        p.nJICf = p.nJICs = 18;
    } else {
        const bool small = m_nAMODE == 0 && groupRate <= 255999;
        p.nActSB = small ? 28 : 32;
        p.nVQ = small ? 24 : 28;
        if (r441) {
            if (p.nActSB < 31) p.nActSB += 2;
            if (p.nVQ < 31) p.nVQ += 2;
        }
        // Exact comparisons work because groupRate is a table entry: 192000 gives 22, 256000 gives
        // 24, and the higher entries give 32.
        p.nJICf = p.nJICs = groupRate == 192000 ? 22 : (groupRate == 256000 ? 24 : 32);
    }
    // Reached only by the branches that replaced nActSB and nVQ, so the caps follow the new
    // values.
    p.nActSBCap[0] = p.nActSBCap[1] = p.nActSB;
    p.nVQCap[0] = p.nVQCap[1] = p.nVQ;
}

int Config_type::SetupLBREncodingParameters(CKTLEncTimeDProc& driver) {
    // The refusal's reasons go with the error, so that the encode's log holds them.
    if (!ktldrv::InitializeLBREngine(driver))
        kERROR("Error initializing XLBR encoder!%s", ktldrv::LBREngineInitializeLog(driver).c_str());
    // A refusal leaves through kERROR above, so 1 is the only value this method returns.
    return 1;
}
