// Configuration check and validation: decides, in a fixed order, whether a parsed
// configuration can be encoded, and settles the channel layout, ES settings, sample rates,
// timecode set-up and the derived encode-mode bits. The first failing step ends in kERROR.
#include <algorithm>
#include <iostream>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmConv.h"
#include "encoder/EncReport.h"

namespace {
// The navigation and branch tables start with room for a few minutes of frames and grow by
// kTableGrowth entries as an encode fills them: reserving a million entries up front (hours of
// frames) cost every encode the zeroing of 12 MB before its first frame.
constexpr uint32_t kNavTableEntries = 16384;
constexpr uint32_t kTableGrowth = 200000;
// The error text in ValidateChSetCount spells out the 16 itself, so both must change together.
constexpr uint32_t kMaxChSets = 16;

// Sample rate of the core input for a channel-set rate: reduced by 4 above 192 kHz and by 2
// above 96 kHz.
int32_t ReduceRate(int32_t rate, bool atLeast192) {
    // The flag decides only the case of exactly 192000: it gives 48000 with the flag and 96000
    // without. Other rates do not depend on it: 384000 gives 96000, 176400 gives 88200, and 96000
    // stays as it is.
    if (atLeast192 ? rate >= 192000 : rate > 192000) return rate / 4;
    if (rate > 96000) return rate / 2;
    return rate;
}
} // namespace

int Config_type::CheckConfigStream(CKTLEncTimeDProc& driver) {
    // The flags are copied from the mode bits first so that they are in place during the driver's
    // checks. A mode changed after this point does not change them.
    m_bLossy = GetEncodeMode(KTLENC_MODE_LOSSY);
    m_bLossless = GetEncodeMode(KTLENC_MODE_LOSSLESS);
    m_bLossyLossless = m_bLossy && m_bLossless;
    driver.CheckPackage();
    driver.CheckMatrix();
    driver.CheckChSetObjs();
    driver.CheckMixConfig();
    driver.CheckSpkrRemap();
    driver.CheckSpkrConfig();
    const int result = driver.CrossCheck();
    // Set only once all checks have returned, so a check that throws is run again by
    // ValidateConfigStream.
    m_bCheckDone = true;
    return result;
}

// The order matters. The layout must be known before the lossless, low bit rate and ES steps,
// which test m_nAMODE. The sample rates must be settled before the timecode clock is derived from
// them, and the ES step must come before the media step, which may override its results.
void Config_type::ValidateConfigStream(CKTLEncTimeDProc& driver) {
    if (!m_bCheckDone) CheckConfigStream(driver);
    // Must come before the steps below, which read m_ChSetObjs[0] without testing the size.
    if (m_ChSetObjs.empty()) kERROR("No CHSETOBJ(s) defined");
    ValidateChSetCount(driver);
    ValidateModes();
    ValidateChannelLayout(driver);
    ValidateLossless();
    ValidateLtRtAndLBR();
    ValidateSampleRates();
    ValidateTimecodes();
    ValidateES();
    ValidateMediaBitRate();
    driver.CheckMixConfigEmbDMix();
    ValidateFinalModes();
}

// Step 2: bit width, channel and set counts.
void Config_type::ValidateChSetCount(const CKTLEncTimeDProc& driver) {
    // Set 0 supplies the bit width for the whole encode; ValidateModes makes sure that the other
    // sets agree with it when coding is lossy only.
    m_nBitsPerSample = m_ChSetObjs[0]->m_nBitWidth;
    m_nInputBitWidth = m_ChSetObjs[0]->m_nBitWidth;
    m_nInputChannels = static_cast<int32_t>(driver.m_nuTotalNumCh);
    m_nNumChSets = static_cast<int32_t>(m_ChSetObjs.size());
    // Exactly 16 sets are accepted; 17 fail.
    if (m_ChSetObjs.size() > kMaxChSets)
        kERROR("%d channel sets applied. Encoder maximum is 16.", m_nNumChSets);
}

// Steps 3 to 6: combinations of encode modes, and what lossy coding needs of every set.
void Config_type::ValidateModes() {
    const bool secondary = GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    const bool inExtSS = GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS);
    // Both modes need media type 7, and the next test refuses having the two together.
    if ((secondary || inExtSS) && m_nMediaType != 7) kERROR("MEDIA_TYPE is incorrect");
    if (secondary && inExtSS)
        kERROR("Conflicting settings to encode Secondary Audio and embed backward compatible core.\n");
    if (GetEncodeMode(KTLENC_MODE_LBR) && GetEncodeMode(KTLENC_MODE_LOSSLESS))
        kERROR("This version of encoder does not allow LBR with Lossless encoding.\n");
    // The rest concerns lossy-only encodes. With lossless coding the sets may differ in rate and
    // width, subject to the down-mix rule in ValidateLossless.
    if (!(m_bLossy && !m_bLossless)) return;
    const CKTLEncChSetObj& first = *m_ChSetObjs[0];
    for (size_t i = 1; i < m_ChSetObjs.size(); ++i) {
        const CKTLEncChSetObj& set = *m_ChSetObjs[i];
        if (set.m_nFsChSet != first.m_nFsChSet) kERROR("All channels sets must have the same sample rate");
        if (set.m_nBitWidth != first.m_nBitWidth) kERROR("All channels sets must have the same bitwidth");
        if (set.m_pMatrix != nullptr && !set.m_pMatrix->m_bConstantScale)
            kERROR("In lossy mode a matrix must have one common scale factor for all rows.");
    }
}

// Steps 7 and 8: channel layout code and LFE code.
void Config_type::ValidateChannelLayout(CKTLEncTimeDProc& driver) {
    // In this mode set 0 must be exactly the L and R pair, and the core's other channels are in
    // set 1. Layout and LFE are therefore worked out across both sets instead of being read from
    // set 0.
    if (GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO)) {
        CKTLEncChSetObj& stereo = *m_ChSetObjs[0];
        if (stereo.m_nNumCh != 2 || (stereo.m_nChMask1 & KTL_CH_L) == 0 ||
            (stereo.m_nChMask1 & KTL_CH_R) == 0)
            kERROR("Primary chsetobj must have only L and R channels!");
        // Guards the access to set 1 just below.
        if (m_ChSetObjs.size() < 2)
            kERROR("Chsetobj for embedded stero does not contain any primary core channels!");
        CKTLEncChSetObj& multi = *m_ChSetObjs[1];
        // One of these is enough: an ordinary core channel, one of the alternative surround forms,
        // or an LFE.
        if (!multi.ChSetHasCorePrmCh() && !multi.PrmChSetHasCoreAltSrrdPrmCh(true) &&
            !multi.PrmChSetHasCoreAltSrrdCsPrmCh(true) && !multi.m_bLFE)
            kERROR("Chsetobj for embedded stero does not contain any primary core channels!");
        // DeriveEmbedStereoAMODE uses 0 as its failure value. That cannot be mistaken for the mono
        // layout, because a valid embedded pair always gives at least 6.
        m_nAMODE = DeriveEmbedStereoAMODE(driver);
        if (m_nAMODE == 0) kERROR("Invalid Embedded stereo channel set configuration.");
        // The LFE code is 2 if present and 0 if not; it comes from set 1, as set 0 holds just the
        // pair.
        m_nLFE = multi.m_bLFE ? 2 : 0;
        stereo.SetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET, true);
        if (!multi.DerivePrmChDwnMixFromEmbedStereo(driver, &stereo))
            kERROR("Invalid Embedded stereo channel set configuration.");
    } else {
        m_nAMODE = m_ChSetObjs[0]->m_nAMODE;
        m_nLFE = m_ChSetObjs[0]->m_bLFE ? 2 : 0;
    }
    // As an unsigned number -1 becomes 4294967295, so the single comparison refuses negative codes
    // as well as those above 9. A lossless-only encode may go on with a layout outside the table.
    if (m_bLossy && static_cast<uint32_t>(m_nAMODE) > 9) kERROR("Amode for channel set 0 was not recognized");
}

// Step 9: lossless coding.
void Config_type::ValidateLossless() {
    if (!GetEncodeMode(KTLENC_MODE_LOSSLESS)) return;
    if (m_bESPhaseShift) kERROR("Phase shifting of surround channels in loss-less mode is not allowed");
    if (m_bAttenuateRearCh) kERROR("Attenuation of rear channels in loss-less mode is not allowed");
    if (m_nMediaType != 7) kERROR("MEDIA_TYPE is incorrect");
    // Only code 9, the 3/2 layout, passes. The codes 6 to 8 that DeriveEmbedStereoAMODE can also
    // return are refused here.
    if (GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) && m_nAMODE < 9)
        kERROR("Embedded stereo requires 5.0 or 5.1 channels.");
    // The limit itself is allowed: 1536000 passes. It is applied only if a lossy core goes with
    // the lossless stream.
    if (m_bLossy && Request().m_nRequestedBitRate > 1536000)
        kERROR("Maximum encode bitrate for core in loss-less mode is 1536000 bps.");
    // An interval of 0 is not an error: the mode is switched off, so later queries see no
    // navigation table and none is sized.
    if (GetEncodeMode(KTLENC_MODE_NAV_TABLE)) {
        if (Request().m_nNavTableInterval == 0)
            SetEncodeMode(KTLENC_MODE_NAV_TABLE, false);
        else
            m_pKTLHDFile->InitNavTableSize(kNavTableEntries, kTableGrowth);
    }
    // Each set is compared with the one directly before it. A 16-bit set may be mixed down into a
    // 24-bit one, but not the reverse. Sets without a down-mix may have any width.
    for (size_t i = 1; i < m_ChSetObjs.size(); ++i) {
        if (m_ChSetObjs[i]->GetDownMixFlag() && m_ChSetObjs[i]->m_nBitWidth > m_ChSetObjs[i - 1]->m_nBitWidth)
            kERROR("Downmixed channels sets must have equal or lesser bitwidth than the set mixed into");
    }
}

// Steps 10 to 12: Lt/Rt, mixing with both core and lossless, low bit rate.
void Config_type::ValidateLtRtAndLBR() {
    const bool ltrt = GetEncodeMode(KTLENC_MODE_LTRT);
    if (ltrt && m_ChSetObjs.size() > 1) kERROR("LtRt only supports one channelset");
    if (ltrt && GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO))
        kERROR("LtRt encode is not allowed for secondary audio");
    // Lt/Rt is exempt, so an undefined channel configuration can still be coded with core and
    // lossless together in that case.
    if (m_bLossy && m_bLossless && GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG) && !ltrt)
        kERROR("Encoder does not allow Mixing asset or Ambisonic encode with both CBR core + XLL");
    if (!GetEncodeMode(KTLENC_MODE_LBR)) return;
    if (m_ChSetObjs.size() > 1) kERROR("LBR only supports one channelset");
    if (m_nMediaType != 7) kERROR("LBR encodes require the HD-DVD or BD media type specification");
    if (m_nBitsPerSample != 16 && m_nBitsPerSample != 24) kERROR("LBR only supports 16bit or 24bit encodes");
    // Disc kind 1 with secondary audio forces the embedded stereo on, and kind 0 forces it off.
    // Kind 1 without secondary audio leaves the parsed choice alone.
    if (Request().m_nDiscKind == 1 && GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO))
        SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, true);
    else if (Request().m_nDiscKind == 0)
        SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, false);
    const CKTLEncChSetObj& first = *m_ChSetObjs[0];
    // Placed after the disc rules so that it can override them: an undefined channel mask, or a
    // layout code below 5 (mono and the two-channel forms), leaves no embedded stereo.
    if (first.GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED) || m_nAMODE < 5)
        SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, false);
    // Tests the mode as finally settled above. If embedded stereo was switched off, the type of
    // the down-mix does not matter here.
    if (GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO) && first.GetDownMixFlag() && first.m_nLLDownMixType != 1)
        kERROR("Invalid stereo downmix matrix designated for LBR encodes");
}

// Step 13: the highest channel-set rate and the rate of the core input.
void Config_type::ValidateSampleRates() {
    // Taken from set 0; the rates of the other sets are not compared here. A rate of 192000 gives
    // an encode rate of 96000, while 96000 and 48000 are kept.
    m_nMaxSampleRate = m_ChSetObjs[0]->m_nFsChSet;
    m_nEncSampleRate = ReduceRate(m_nMaxSampleRate, false);
}

// Timecode clock of the encode sample rate: its family in the lossless rate table.
uint32_t Config_type::DeriveTimecodeClock() const {
    const int32_t r = ReduceRate(m_nEncSampleRate, true);
    // k is the position in the table counted from 1, with 16 standing for no match. Positions 1 to
    // 4 belong to 32000, 5 to 9 to 44100 and 10 to 15 to 48000. A match at the last position gives
    // 0, just like no match, so the limits below depend on the order of the table.
    int k = 16;
    for (int i = 0; i < 16; ++i) {
        if (static_cast<int32_t>(KTLLL_nFsTbl[i]) == r) {
            k = i + 1;
            break;
        }
    }
    if (k <= 4) return 32000;
    if (k <= 9) return 44100;
    if (k <= 15) return 48000;
    // Not an error by itself; ValidateTimecodes turns it into one when it chooses the clock code.
    return 0;
}

// Steps 14 and 15: the timecode object and the container's timecode and file-information
// chunks.
void Config_type::ValidateTimecodes() {
    const uint32_t clock = DeriveTimecodeClock();
    // Clock and rate are set before the timecodes are checked or converted to samples with the
    // same object.
    m_TCmath.SetTimecodeClock(clock);
    m_TCmath.SetTimecodeRate(Request().m_sTCRate);
    // Without a reference timecode the start is used, so both are checked the same way and the
    // header gets equal sample counts for them.
    if (m_sTCRef.empty()) m_sTCRef = Request().m_sTCStart;
    if (m_TCmath.CheckTimecode(Request().m_sTCStart) != 0)
        kERROR("Bad timecode : %s", Request().m_sTCStart.c_str());
    if (m_TCmath.CheckTimecode(m_sTCRef) != 0) kERROR("Bad timecode : %s", m_sTCRef.c_str());
    CKTLHDMetaHdr* hdr = m_pKTLHDFile->GetMetaHdr();
    // The header stores a code, not the rate: 0 for 32000, 1 for 44100 and 2 for 48000. A clock of
    // 0, from a rate outside the three families, ends in the default.
    switch (clock) {
    case 32000:
        hdr->nTCClockCode = 0;
        break;
    case 44100:
        hdr->nTCClockCode = 1;
        break;
    case 48000:
        hdr->nTCClockCode = 2;
        break;
    default:
        kERROR("Timecode clock is undefined");
    }
    hdr->nFrameRateCode = static_cast<uint8_t>(m_TCmath.GetTimecodeRateCode());
    hdr->nTCStart = m_TCmath.TimecodeToSamples(Request().m_sTCStart).samples;
    hdr->nRefTCSamples = m_TCmath.TimecodeToSamples(m_sTCRef).samples;
    // This chunk is given the full channel-set rate, not the reduced encode rate or the timecode
    // clock used above.
    m_pKTLHDFile->GetTimeCodeHdr()->SetTimeCode(static_cast<unsigned>(m_nMaxSampleRate), Request().m_sTCRate,
                                                Request().m_sTCStart, m_sTCRef);
    m_pKTLHDFile->GetFileInfoHdr()->SetFileInfo(Request().m_sFileInfo);
}

// Steps 16 to 19: discrete ES, extra and extended channels, phase shift.
void Config_type::ValidateES() {
    int esSets = 0;
    int32_t extra = 0;
    // m_nDiscreteES is overwritten for each set and so ends up with the flag of the last one,
    // while esSets counts every flagged set. Channels count as extra from set 1 on.
    for (size_t i = 0; i < m_ChSetObjs.size(); ++i) {
        const CKTLEncChSetObj& set = *m_ChSetObjs[i];
        m_nDiscreteES = set.m_bExtSurround ? 1 : 0;
        if (set.m_bExtSurround) ++esSets;
        if (i > 0) extra += static_cast<int32_t>(set.m_nNumCh);
    }
    if (esSets > 1) kERROR("ES channels defined in more than one channel set");
    // With embedded stereo set 1 holds core channels, so it must not count as extra. With sets of
    // 2, 4 and 2 channels the loop gives 6, and taking off 4 leaves 2.
    if (GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) && m_ChSetObjs.size() > 1)
        extra -= static_cast<int32_t>(m_ChSetObjs[1]->m_nNumCh);
    m_nExtraChannels = extra;

    // Phase shift needs discrete ES. With a single set that is enough; with several, the legacy ES
    // down-mix mode must be on as well.
    if (m_bESPhaseShift) {
        if (m_nDiscreteES != 1) kERROR("Phase shift option is specific to 6.1ES legacy mode only.");
        if (m_ChSetObjs.size() > 1 && !GetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX))
            kERROR("Phase shift option is specific to 6.1ES legacy mode only.");
    }
    // Only the 3/2 layout can carry ES, so any other drops it here. For lossy coding the extra
    // channels then all become extended channels.
    if (m_nAMODE == 9)
        ValidateES32();
    else {
        m_nDiscreteES = 0;
        if (!m_bLossless) m_nExtendedChannels = m_nExtraChannels;
    }
}

// Steps 18.1 to 18.4: the 3/2 layout.
void Config_type::ValidateES32() {
    // The channel count of the plain 3/2 layout: 5, or 6 with LFE. Input beyond this number is
    // what ES can draw on.
    const int32_t b = 5 + (m_nLFE > 0 ? 1 : 0);
    if (m_nDiscreteES > 1) m_nDiscreteES = 1;
    if (!m_bLossless) {
        m_nExtendedChannels = m_nExtraChannels;
        // Covers ES channels that sit in set 0 together with the rest. With 7 inputs and LFE, b is
        // 6 and min(1, 2) gives one extra channel. m_nExtendedChannels was copied before this, so
        // it stays 0.
        if (m_nExtraChannels < m_nDiscreteES) m_nExtraChannels = std::min(m_nInputChannels - b, 2);
    } else {
        // The same single-set case is refused for lossless coding: ES is flagged, there are more
        // inputs than the plain layout needs, but no set carries the extra channel separately.
        if (m_nExtraChannels < m_nDiscreteES && m_nInputChannels > b) {
            *m_pErrStream
                << "Config. Error: KTL loss-less encoder is not allowed to perform\n"
                << "ES matrixing, unless the extended channels are encoded as well!\n"
                << "If you wish to provide only 5.1ES stream without separately encoded extended channels:\n"
                << "  1) mix your extended channels into your 5.1 files\n"
                << "  2) provide only 5.1 files to the loss-less encoder and define PRE_MIXED_ES in config "
                   "file!\n"
                << std::flush;
            // Does not pass through kERROR, so this failure is issued at once even while messages
            // are held, and m_sLastMessage keeps its earlier text.
            g_encReport.Fail("EncoderConfigError");
        }
        // The legacy down-mix needs exactly one ES set and one extra channel, as well as a lossy
        // core beside the lossless stream.
        if (GetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX)) {
            if (m_nDiscreteES != 1 || m_nExtraChannels != 1)
                kERROR("Loss-less 6.1ES with 6.1ES core requires -x1 -s1 setting!");
            if (!m_bLossyLossless) kERROR("Loss-less 6.1ES with 6.1ES core conflicts with -w0 setting!");
            // XCh follows a 3/2 core only, and the core beneath lossless embedded stereo codes
            // the stereo set: there the centre surround travels in the lossless stream, its
            // down-mix embedded through the sets before it into that pair.
            m_nExtendedChannels = GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) ? 0 : m_nExtraChannels;
            m_bESPhaseShift = false;
        } else {
            m_nExtendedChannels = 0;
        }
    }
    // ES is checked against the masks if enough extra channels back it or the input is no larger
    // than the plain layout.
    if (m_nDiscreteES > 0 && (m_nDiscreteES <= m_nExtraChannels || m_nInputChannels <= b)) {
        uint32_t sum = 0;
        // The masks are added, not combined with OR. Both give the same result as long as no
        // channel bit occurs in two sets; a shared bit would carry into its neighbour, as 1 + 1
        // gives 2. For example, 0x00F and 0x190 add up to 0x19F, which keeps ES on.
        for (const CKTLEncChSetObj* set : m_ChSetObjs)
            sum += set->m_nChMask1;
        if ((sum & KTL_CH_CS) == 0 && sum != 0x19F && sum != 0x1BF) m_nDiscreteES = 0;
    }
}

// Steps 20 to 22: media type limits and the bit rates of CD and DVD-Video.
void Config_type::ValidateMediaBitRate() {
    if (m_nMediaType == 5) kERROR("Autopilot=5 (compacted intel) for CSS format not supported");
    if (m_bLossy && !m_bLossless && m_nMediaType != 7) {
        // Applies to the rate that was asked for. A bit rate equal to the limit passes: 1411200 on
        // the 44100 clock, 1536000 on the others.
        const int32_t limit = DeriveTimecodeClock() == 44100 ? 1411200 : 1536000;
        if (Request().m_nRequestedBitRate > limit)
            kERROR("MEDIA_TYPE is incorrect. Bitrate %d exceeds %d", Request().m_nRequestedBitRate, limit);
    }
    if (m_nMediaType != 2) return;
    // Planned before the switch, so the layout changes of the 88200 case come too late to
    // influence this bit rate.
    const int32_t media = PlanMediaBitRate(Request(), CurrentPlanFacts());
    switch (m_nEncSampleRate) {
    case 48000:
    case 44100:
        m_MediaBitRate = media;
        break;
    case 88200:
        // This rate is always coded as plain stereo, whatever layout was found earlier; ES and
        // extended channels are dropped without a message.
        m_nAMODE = 2;
        m_nDiscreteES = 0;
        m_nExtendedChannels = 0;
        m_MediaBitRate = media;
        break;
    case 96000:
        // Stored before the tests below, which ask MediaBitRate() for the rate now in force. At
        // 754500 only layout code 2 is accepted, and a lossless encode skips both tests.
        m_MediaBitRate = media;
        if (!m_bLossless) {
            if (m_nExtendedChannels > 0)
                kERROR("Encoding of discrete extended channels for Fs>48kHz is not allowed in DVD/CD mode.");
            if (MediaBitRate() == 754500 && m_nAMODE != 2)
                kERROR("At this bitrate %d, only stereo encodes are allowed", 754500);
        }
        break;
    default:
        // Reached, for instance, by an encode rate of 32000, which has a valid timecode clock but
        // no place in this mode.
        kERROR("Unsupported sampling frequency %d Hz for CD/DVDv mode.", m_nEncSampleRate);
    }
}

// Steps 24 and 25: the last encode-mode adjustments.
void Config_type::ValidateFinalModes() {
    // This conflict is resolved instead of refused: a warning is given and the mode is switched
    // off. Lossy-only and single-set encodes keep it.
    if (GetEncodeMode(KTLENC_MODE_CORE_X96_XLL) && m_bLossless && m_ChSetObjs.size() > 1) {
        kWARN("Current encoder restricts CORE_X96_XLL_COMBO up to 5.1 encodes without downmix\n");
        SetEncodeMode(KTLENC_MODE_CORE_X96_XLL, false);
    }
    // What follows is for media type 7 only, so the branch table is not sized for other types.
    if (m_nMediaType != 7) return;
    m_pKTLHDFile->InitBranchTableSize(kNavTableEntries, kTableGrowth);
    const bool one2one = GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET);
    const bool mixing = GetEncodeMode(KTLENC_MODE_MIXING_ASSET);
    if (one2one || mixing) {
        // A name that was set but is empty counts as none. Only the working flag is cleared; the
        // request still shows that a name was given.
        if (!m_bMixAssetNameSet || Request().m_sMixAssetName.empty()) {
            m_bMixAssetNameSet = false;
            kWARN("MIXING ASSET does NOT have asset name defined\n");
        }
        SetEncodeMode(KTLENC_MODE_NO_BCCORE, true);
    }
    // A primary stream in the extension gets EXTSS_ONLY but not NO_BCCORE, which is set for mixing
    // assets alone.
    if (one2one || mixing || GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS))
        SetEncodeMode(KTLENC_MODE_EXTSS_ONLY, true);
}

// Core layout of an embedded-stereo encode: L and R in set 0, the rest in set 1.
int Config_type::DeriveEmbedStereoAMODE(const CKTLEncTimeDProc& driver) const {
    unsigned ch = 0, set = 0;
    int front = 0;
    // The driver returns the channel and set indexes through ch and set, so set is read only after
    // a successful lookup. A centre outside set 1 makes the layout invalid.
    if (driver.GetChSetChIndexByChMask(KTL_CH_C, ch, set)) {
        if (set != 1) return 0;
        ++front;
    }
    for (uint32_t bit : {KTL_CH_L, KTL_CH_R}) {
        if (driver.GetChSetChIndexByChMask(bit, ch, set)) {
            if (set != 0) return 0;
            ++front;
        }
    }
    // The caller has already made sure that set 0 has both L and R, so front is 2 for the pair
    // alone and 3 with a centre.
    if (front < 2) return 0;
    int surround = 0;
    for (uint32_t bit : {KTL_CH_LS, KTL_CH_RS}) {
        if (driver.GetChSetChIndexByChMask(bit, ch, set)) {
            if (set != 1) return 0;
            surround += 2;
        }
    }
    // With neither Ls nor Rs present, an alternative surround pair counts like the ordinary one,
    // 4, and a lone centre surround in set 1 counts 2. Without any surround the layout is refused.
    if (surround == 0) {
        if (m_ChSetObjs.size() < 2) return 0;
        const CKTLEncChSetObj& second = *m_ChSetObjs[1];
        if (second.PrmChSetHasCoreAltSrrdPrmCh(true))
            surround = 4;
        else if (second.PrmChSetHasCoreAltSrrdCsPrmCh(true) &&
                 driver.GetChSetChIndexByChMask(KTL_CH_CS, ch, set) && set == 1)
            surround = 2;
        else
            return 0;
    }
    // Surrounds add 2 or 4 to a base of 4, or 5 with a centre. L, R, C, Ls and Rs give 4 + 5 = 9
    // (3/2); without the centre it is 4 + 4 = 8 (2/2). A single centre surround gives 7 (3/1) or 6
    // (2/1).
    return surround + (front == 3 ? 5 : 4);
}
