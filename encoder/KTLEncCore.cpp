// The encode driver's core road at core input rates up to 48 kHz, alone or beneath a lossless
// stream. Each frame's input goes through the 32-band analysis bank into the core encoder, whose
// words become the frame's nominal bytes (each word's low 16 bits, high byte first, as the
// music-disc form carries 14-bit words in 16). Beneath a lossless stream the frame's PCM is
// rebuilt as a decoder outputs it (the decoded core the lossless residual is coded against).
// What the road does not code is refused by name at Init, before anything is written.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/CDecimator.h"
#include "core/CLFEch.h"
#include "core/CoreFrameHeader.h"
#include "core/EncCoreEncoder.h"
#include "core/EncPack.h"
#include "core/EncReconstruction.h"
#include "core/Frame.h"
#include "core/PhaseShifter.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/CoreEncoderSetup.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"

namespace {
bool CodesXXCh(const Config_type& cfg);

// A core capped at the core's bit rate, its extensions in the extension substream. The refusals
// run before the derivation: the capped core (a bit rate above the core's cap, media other than
// broadcast) is read from the media rate as the derivation reads it; once derived, from the rate
// the frames code.
bool CoreCapped(const Config_type& cfg) {
    const int cap = cfg.m_nEncSampleRate == 88200 || cfg.m_nEncSampleRate == 44100 ? 1386000 : 1536000;
    return cfg.Plan().m_Core.nCoreParts >= 2 || (cfg.CodedOrMediaBitRate() > cap && cfg.m_nMediaType != 3);
}
} // namespace

void CKTLEncTimeDProc::RefuseUnbuiltCore() const {
    Config_type& cfg = m_Config;
    // 6.1 ES with its centre surround in a second channel set, or 7.1 with its rear surround
    // pair there: the extra channels travel in XCh behind the 5.1 core and are folded into the
    // core's surrounds (one channel into both, a pair left into left and right into right).
    const uint32_t xchMask = cfg.m_nExtendedChannels == 2 ? (KTL_CH_LSR | KTL_CH_RSR) : KTL_CH_CS;
    const bool xch = CodesXChES() && cfg.m_nAMODE == 9 && cfg.m_ChSetObjs.size() == 2 &&
                     cfg.m_ChSetObjs[1]->m_nChMask1 == xchMask;
    const bool xxch = CodesXXChInCore() || CodesXXChInSlot();
    if (xxch) {
        // The ES down-mix mixes hierarchical sets into the sets before them. No configuration
        // makes a parallel set (the configuration check marks every set hierarchical); a
        // decoder takes an embedded XXCh down-mix out of the channels before the set, which a
        // parallel set is never mixed into.
        for (size_t k = 1; k < cfg.m_ChSetObjs.size(); ++k)
            if (cfg.m_ChSetObjs[k]->GetDownMixEmbeddedFlag() && !cfg.m_ChSetObjs[k]->GetHierChSetFlag())
                cfg.kERROR(
                    "A parallel XXCh channel set cannot embed a down-mix into the lossy core: a decoder "
                    "takes "
                    "every embedded XXCh down-mix out of the channels before the set, and the encoder mixes "
                    "hierarchical sets only");
    }
    // Beneath a lossless stream without extended channels in the core, the further sets travel
    // in the lossless stream alone (coded as original audio there; the core is the first set's).
    const bool losslessOnly = cfg.m_bLossless && cfg.m_nExtendedChannels == 0 && !cfg.Plan().m_Core.bXXCH &&
                              cfg.m_ChSetObjs.size() >= 2;
    if ((cfg.m_nExtendedChannels > 0 || cfg.m_nExtraChannels > 0 || cfg.m_ChSetObjs.size() != 1) && !xch &&
        !xxch && !CodesMatrixES() && !losslessOnly)
        RefuseXChLayout();
    const bool above48k =
        cfg.m_nEncSampleRate > 48000 || m_nMaxFs > 48000 || cfg.m_ChSetObjs[0]->m_nFsChSet > 48000;
    // Within the core's cap X96 would ride in the core frame behind XCh or XXCh; the core
    // header's EXT_AUDIO_ID names one extension (XCh, else XXCh in the core frame, else X96),
    // and a decoder looks for X96 in the core frame only when it names X96.
    if (above48k && !cfg.m_bLossless && cfg.m_nExtendedChannels > 0 && !CoreCapped(cfg))
        cfg.kERROR(
            "X96 cannot travel in the core substream beside extended channels: the core header's "
            "EXT_AUDIO_ID names one extension, %s here, and a decoder looks for X96 in the core frame only "
            "when it names X96 (above the core's cap X96 travels in the extension substream)",
            CodesXXCh(cfg) ? "XXCh" : "XCh");
    if (above48k && !CodesX96() && !CodesX96BesideXXCh() && !CodesCoreBeneathTwoBands() &&
        !CodesWholeBandCore())
        cfg.kERROR(
            "Lossy core input above 48 kHz is available only with X96 in the core substream (one channel "
            "set of at most 5.1 channels at 88.2 or 96 kHz, at 96 kHz beneath a lossless stream with "
            "ENABLE_CORE_X96_XLL_COMBO), with X96 in the extension substream beside an XXCh slot (above the "
            "capped core, one or more extended channels, every channel set at 88.2 or 96 kHz, without a "
            "lossless stream), beneath one lossless set of at most 5.1 channels at 88.2 or 96 kHz (the "
            "whole-band core, without X96) or beneath lossless sets at 176.4/192 kHz (the core the first "
            "set's, "
            "further sets in the lossless stream alone)");
    if (cfg.m_nDiscreteES > 0 && !xch && !xxch && !CodesMatrixES() && !losslessOnly)
        cfg.kERROR(
            "Matrix-surround (ES) coding of a lossy core folds the centre surround of one 6.1 channel set "
            "into the surrounds of its 5.1 core; any other ES channel travels discretely");
    if (cfg.GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG))
        cfg.kERROR("This channel configuration of a lossy core is not available");
    // Beneath lossless embedded stereo the core is the stereo pair of the first set (the
    // down-mix the further set embeds there), without an LFE (TakeEmbeddedStereoCoreLayout).
    const bool embeddedStereo = CoreCodesEmbeddedStereo();
    // The rows the input collection writes are the set's channels in their order; the core
    // takes its channels in ascending speaker-bit order with the LFE after them.
    const CKTLEncChSetObj& set = *cfg.m_ChSetObjs[0];
    uint32_t previous = 0;
    for (const CSampleBin<int>* b : set.m_Channels) {
        if (b->m_nChMask <= previous) cfg.kERROR("The channels of a lossy core must come in speaker order");
        previous = b->m_nChMask;
    }
    // A decoder adds core channel c (the LFE after the core channels) to lossless channel c: the
    // LFE must be the set's last channel, as it is whenever no channel above it is coded.
    if (cfg.m_bLossless && cfg.m_nLFE != 0 && !embeddedStereo &&
        set.m_Channels.back()->m_nChMask != KTL_CH_LFE1)
        cfg.kERROR("Lossless with a lossy core: the LFE channel must be the last channel of the set");
}

bool CKTLEncTimeDProc::CoreCodesEmbeddedStereo() const {
    return m_Config.m_bLossless && m_Config.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO);
}

// The configuration's layout is the whole asset's (C L R Ls Rs and the LFE, which the lossless
// stream restores); the core beneath embedded stereo carries the first set, the stereo
// down-mix, alone: two channels (AMODE 2) and no LFE, which the core's set-up and the driver's
// rows of the core read from here on.
void CKTLEncTimeDProc::TakeEmbeddedStereoCoreLayout() {
    Config_type& cfg = m_Config;
    cfg.m_nAMODE = 2;
    cfg.m_nLFE = 0;
    cfg.AmendPlan().m_Core.nPrimaryChannels = 2;
}

// Extended channels that neither XCh nor XXCh can carry, refused with the reason. XCh codes its
// channels from channel 5 on, behind the five primary channels of a 3/2 core, and its header has
// no speaker field: its layout code is its channel count, which a decoder reads as the centre
// surround (one channel) or the rear surround pair (two).
void CKTLEncTimeDProc::RefuseXChLayout() const {
    Config_type& cfg = m_Config;
    const int ext = cfg.m_nExtendedChannels;
    if (ext == 0)
        cfg.kERROR(
            "Channels beyond the lossy core's layout that are neither extended channels (XCh, XXCh) nor "
            "the matrix ES centre surround of a 6.1 channel set have no place in a lossy stream");
    if (cfg.m_nAMODE != 9)
        cfg.kERROR(
            "XCh cannot follow this lossy core: XCh codes its channels from channel 5 on, behind the five "
            "channels of a 3/2 core, where a decoder reads them; with XXCh not chosen (DVD-Video, "
            "broadcast or the legacy ES matrix) the extended channels need a 3/2 core");
    if (ext > 2)
        cfg.kERROR(
            "XCh cannot carry %d extended channels: its layout codes are the centre surround (one channel) "
            "and the rear surround pair (two); with XXCh not chosen (DVD-Video, broadcast or the legacy ES "
            "matrix) at most those travel",
            ext);
    cfg.kERROR(
        "XCh has no field for the speakers of its channels: its layout code is its channel count, which a "
        "decoder reads as the centre surround (one channel) or the rear surround pair (two), so %s "
        "would decode on %s; with XXCh not chosen (DVD-Video, broadcast or the legacy ES matrix) only "
        "those travel as extended channels",
        ext == 1 ? "this channel" : "these channels",
        ext == 1 ? "the centre surround's speaker" : "the rear surrounds' speakers");
}

bool CKTLEncTimeDProc::CodesX96() const {
    const Config_type& cfg = m_Config;
    const int rate = cfg.m_nEncSampleRate;
    // Beneath a lossless stream X96 is carried at 96 kHz when the configuration asks for it (a
    // decoder of the core substream alone keeps the band above 24 kHz; a lossless decoder skips
    // X96 and adds the residual to the core's 64-band synthesis with the upper bands silent).
    return (rate == 96000 || rate == 88200) && m_nMaxFs == rate && cfg.m_ChSetObjs.size() == 1 &&
           int(cfg.m_ChSetObjs[0]->m_nFsChSet) == rate &&
           (!cfg.m_bLossless || (rate == 96000 && cfg.GetEncodeMode(KTLENC_MODE_CORE_X96_XLL))) &&
           cfg.m_nExtendedChannels == 0 && cfg.m_nExtraChannels == 0 && cfg.m_nDiscreteES == 0;
}

bool CKTLEncTimeDProc::CodesX96BesideXXCh() const {
    const Config_type& cfg = m_Config;
    const int rate = cfg.m_nEncSampleRate;
    // Above the capped core the extended channels travel in an XXCh slot and X96 in the slot
    // after it, one X96 channel set per channel set of the encode.
    // The refusals run before the derivation: the capped core (a bit rate above the core's cap,
    // media other than broadcast) is read from the configured rate as the derivation reads it.
    if ((rate != 96000 && rate != 88200) || m_nMaxFs != rate || cfg.m_bLossless || !CodesXXCh(cfg) ||
        !CoreCapped(cfg) || cfg.m_nExtendedChannels < 1 || cfg.m_ChSetObjs.size() > 4)
        return false;
    for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        if (int(set->m_nFsChSet) != rate) return false;
    return true;
}

bool CKTLEncTimeDProc::CodesCoreBeneathTwoBands() const {
    const Config_type& cfg = m_Config;
    // The encode rate is the band rate: half the set's rate.
    const int rate = m_nMaxFs;
    if (!cfg.m_bLossless || rate <= 96000 || rate > 192000 || cfg.m_nEncSampleRate != rate / 2 ||
        cfg.m_nExtendedChannels != 0)
        return false;
    for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        if (int(set->m_nFsChSet) != rate) return false;
    // Further sets, all at the same rate, travel in the lossless stream alone.
    return cfg.m_ChSetObjs.size() > 1 ? !cfg.Plan().m_Core.bXXCH
                                      : cfg.m_nExtraChannels == 0 && cfg.m_nDiscreteES == 0;
}

bool CKTLEncTimeDProc::CodesWholeBandCore() const {
    const Config_type& cfg = m_Config;
    // Beneath a lossless stream the configuration leaves X96 out unless it asks for the two
    // together; the core's input is then the lower half of the 64-band analysis at the input rate.
    const int rate = cfg.m_nEncSampleRate;
    return cfg.m_bLossless && !cfg.GetEncodeMode(KTLENC_MODE_CORE_X96_XLL) &&
           (rate == 96000 || rate == 88200) && m_nMaxFs == rate && cfg.m_ChSetObjs.size() == 1 &&
           int(cfg.m_ChSetObjs[0]->m_nFsChSet) == rate && cfg.m_nExtendedChannels == 0 &&
           cfg.m_nExtraChannels == 0 && cfg.m_nDiscreteES == 0;
}

bool CKTLEncTimeDProc::CodesXChES() const {
    const Config_type& cfg = m_Config;
    // One XCh channel (the centre surround) also beneath a lossless stream; the rear pair in XCh
    // only without one (beneath one the derivation counts at most the legacy ES matrix's centre
    // surround as extended: a rear pair travels in the lossless stream alone).
    const int ext = cfg.m_nExtendedChannels;
    return cfg.m_nDiscreteES > 0 && (ext == 1 || (ext == 2 && !cfg.m_bLossless)) &&
           cfg.m_nExtraChannels == ext && !cfg.Plan().m_Core.bXXCH;
}

namespace {
// The rule the parameter derivation chooses XXCh by (media other than DVD-Video and broadcast),
// so that the refusals before the derivation agree with the ones after it. A lossless encode has
// at most one extended channel, the legacy ES matrix's, which goes to XCh: never XXCh.
bool CodesXXCh(const Config_type& cfg) {
    const int ext = cfg.m_nExtendedChannels;
    return !cfg.m_bLossless && !cfg.GetEncodeMode(KTLENC_MODE_LBR) && ext > 0 &&
           cfg.m_ChSetObjs.size() >= 2 && cfg.m_nMediaType != 2 && cfg.m_nMediaType != 3 &&
           (ext > 1 || !cfg.GetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX));
}
} // namespace

bool CKTLEncTimeDProc::CodesXXChInCore() const {
    return CodesXXCh(m_Config) && m_Config.Plan().m_Core.nCoreParts < 2;
}

bool CKTLEncTimeDProc::CodesXXChInSlot() const {
    return CodesXXCh(m_Config) && m_Config.Plan().m_Core.nCoreParts >= 2;
}

bool CKTLEncTimeDProc::HasExtComponentSlots() const {
    return m_pCoreEncoder != nullptr &&
           (m_Config.Plan().m_Core.nXBRSlot != 0 || CodesXXChInSlot() || CodesX96InSlot());
}

bool CKTLEncTimeDProc::CodesX96InSlot() const {
    const KTLCoreParams& p = m_Config.Plan().m_Core;
    return (!p.bNoX96 || p.nX96Slot != 0) && p.nCoreParts >= 2;
}

bool CKTLEncTimeDProc::CodesMatrixES() const {
    const Config_type& cfg = m_Config;
    return !cfg.m_bLossless && cfg.m_nDiscreteES > 0 && cfg.m_nExtraChannels == 1 &&
           cfg.m_nExtendedChannels == 0 && !cfg.Plan().m_Core.bXXCH && cfg.m_nAMODE == 9 &&
           cfg.m_ChSetObjs.size() == 1 && (cfg.m_ChSetObjs[0]->m_nChMask1 & KTL_CH_CS) != 0;
}

bool CKTLEncTimeDProc::FoldsES() const {
    return m_pCoreEncoder != nullptr && m_pPhaseShifter != nullptr && (CodesXChES() || CodesMatrixES());
}

void CKTLEncTimeDProc::InitPhaseShifter() {
    Config_type& cfg = m_Config;
    coreenc::PhaseShifterSettings s;
    s.bPhaseShift = cfg.m_bESPhaseShift;
    s.nCoreInputRate = cfg.m_nCoreInputRate;
    s.nExtendedChannels = cfg.m_nExtendedChannels;
    s.nExtraChannels = cfg.m_nExtraChannels;
    s.bLFE = cfg.m_nLFE != 0;
    s.nRowLength = int(m_nRowLength);
    s.nFramesPerBlock = int(m_nFrmsPerBlock);
    s.nFrameLength = cfg.Plan().m_nFrameSize;
    try {
        m_pPhaseShifter = new coreenc::CPhaseShifter(45, cfg.m_nCoreInputRate <= 48000 ? 4096 : 8192, s);
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    }
}

void CKTLEncTimeDProc::InitCore() {
    Config_type& cfg = m_Config;
    const KTLCoreParams& p = cfg.Plan().m_Core;
    // What the derivation never chooses, guarded. X96 and XBR never share a frame: above the
    // core's cap the derivation gives the rest of the frame to X96 (XBR slot 0) when the input is
    // above 48 kHz and to XBR only at 48 kHz and below, and the frame entry's split for the two
    // would take XBR's budget from the XXCh slot's.
    if (p.nXBRSlot != 0 && (!p.bNoX96 || p.nX96Slot != 0))
        cfg.kERROR(
            "X96 with XBR cannot be coded: above the core's cap the rest of the frame goes to X96 when the "
            "input is above 48 kHz and to XBR only at 48 kHz and below, and no split between the two exists");
    // No configuration reaches this one: the lossless validation holds the core to 1536000 bps,
    // whose nominal rate is at most 1536000 (on Blu-ray at 44.1/88.2 kHz a nominal rate above
    // 1386000 fails first), and XBR takes a slot only beside a core capped from a nominal rate
    // above those (CoreParams tests).
    if (p.nXBRSlot != 0 && cfg.m_bLossless)
        cfg.kERROR(
            "XBR cannot lie beneath a lossless stream: XBR takes a slot only beside a core capped from a "
            "nominal rate above 1536000 bps (1386000 at 44.1/88.2 kHz), and beneath a lossless stream the "
            "core's rate is at most 1536000 bps (above 1386000 at 44.1/88.2 kHz refused)");
    const bool x96 = !p.bNoX96 || p.nX96Slot != 0;
    const bool x96BesideXXCh = x96 && CodesX96BesideXXCh();
    if (x96BesideXXCh && (!CodesXXChInSlot() || !CodesX96InSlot()))
        cfg.kERROR("X96 beside extended channels is available only with both in the extension substream");
    if (x96 && !CodesX96() && !x96BesideXXCh)
        cfg.kERROR(
            "The X96 extension of a lossy core is available only for one channel set of at most 5.1 channels "
            "at 88.2 or 96 kHz, or in the extension substream beside an XXCh slot");
    if (x96 && p.nBandSetting >= 8)
        cfg.kERROR(
            "X96 cannot follow a core over the lower 64-band half: beside X96 the core is coded from the "
            "decimated input (layout value 1); the 64-band core layout is the whole-band core without X96");
    // Beneath a two-band lossless set the core's input is band 0, decimated to the core rate.
    const bool twoBand = !x96 && CodesCoreBeneathTwoBands();
    // Beneath a lossless set at 88.2/96 kHz without X96 the core codes the lower 64-band half.
    const bool wholeBand = !x96 && !twoBand && CodesWholeBandCore();
    if (wholeBand && p.nBandSetting < 8)
        cfg.kERROR("The whole-band core beneath a lossless stream needs the 64-band core layout");
    if (!x96 && !twoBand && !wholeBand && cfg.m_nEncSampleRate > 48000)
        cfg.kERROR(
            "Lossy core input above 48 kHz needs X96, the whole-band core or the two-band core beneath a "
            "lossless stream: the 32-band core covers 24 kHz");
    // The derivation gives a lossless encode no extended channels but the legacy ES matrix's one
    // centre surround, and that one it puts in XCh: XXCh chosen beneath a lossless stream would be
    // a derivation the road does not follow.
    if (p.bXXCH && !CodesXXChInCore() && !CodesXXChInSlot())
        cfg.kERROR("Extended channels in XXCh beneath a lossless stream are not coded: beneath one the core "
                   "carries at most the centre surround of the legacy ES matrix, in XCh");
    const int channels = p.nPrimaryChannels;
    const int extended = cfg.m_nExtendedChannels;
    const int n = cfg.Plan().m_nFrameSize;
    // XCh takes what the core leaves of its frame, and its header carries at most 1024 bytes: in
    // the longer frames of secondary audio a quiet frame (the last one, at the latest) leaves it
    // more than that, and the encode would fail there.
    if (CoreOutsideCoreSubstream(cfg) && extended > 0 && !p.bXXCH && p.nCoreParts < 2 && n > 512)
        cfg.kERROR(
            "XCh inside a core in the extension substream is available in frames of up to 512 samples: in "
            "frames of %d samples the room the core leaves it can pass the 1024 bytes its header carries",
            n);
    if (channels < 1 || channels > 5 || n % 32 != 0)
        cfg.kERROR("The lossy core cannot code %d channels in frames of %d samples", channels, n);
    const int rowLength = 4 + n / 32;
    cfg.m_bLossy = true;
    cfg.m_nCoreInputRate = cfg.m_nEncSampleRate;
    cfg.m_nNumCoreCh = channels;
    cfg.m_nCoreInputFrameLength = x96 || twoBand || wholeBand ? 2 * n : n;
    cfg.m_nSubbandRowLength = rowLength;
    // The decimator's filters follow this value: the 256-tap core filter below 8, else only the
    // LFE is decimated (with the 16-tap filter's delay).
    cfg.m_nHighRateMode = x96 || wholeBand ? p.nBandSetting : 1;
    m_CoreSubbands.assign(size_t(channels + extended + 1) * 32 * size_t(rowLength), 0.0f);
    m_CoreRecon.assign(m_CoreSubbands.size(), 0);
    cfg.m_pSubbandBuf = m_CoreSubbands.data();
    cfg.m_pDecSubbandBuf = m_CoreRecon.data();

    // The frame's words: 16-bit words of the nominal bytes, or the 14-bit words of the
    // music-disc form (two bytes each in the output).
    m_nCoreFrameBytes = p.nOutBytesPerFrame;
    // With XBR the core substream carries the fixed core alone, the rest of the frame is XBR's.
    if (p.nXBRSlot != 0 && !CodesXXChInSlot()) m_nCoreFrameBytes = (p.nCoreBitsPerFrame + 7) / 8;
    m_nCoreFrameWords = (m_nCoreFrameBytes + 1) / 2;
    // Beside an XXCh slot the words hold the whole frame; the core substream only the capped
    // core's bytes.
    if (CodesXXChInSlot() || CodesX96InSlot()) m_nCoreFrameBytes = p.nCoreSSFrameBytes;
    // A core in the extension substream carries its XCh, XXCh and X96 inside its own frame, the
    // whole frame being the substream's core component; above the core's cap the fixed core is
    // followed by the XBR, XXCh and X96 components of the same frame.
    if (CoreOutsideCoreSubstream(cfg)) {
        if (p.nCoreParts >= 2)
            MeasureSubStreamHeaderBesideCappedCore();
        else
            ReserveSubStreamHeaderForCore();
    }
    m_CoreWords.assign(size_t(m_nCoreFrameWords), 0);

    std::unique_ptr<coreenc::CEncoder> encoder = CreateCoreEncoder(cfg, *this);
    encoder->AttachSubbands(m_CoreSubbands.data(), m_CoreRecon.data(), 32, rowLength);
    encoder->SetWordBuffer(m_CoreWords.data(), m_nCoreFrameWords);
    if (x96 || twoBand || wholeBand) {
        // The 64-band rows X96 codes from and rebuilds into (beneath two bands: the rows the
        // core is rebuilt from at twice its rate; for the whole-band core also the rows its
        // lower half is taken from), and the decimated core's input.
        m_X96Subbands.assign(size_t(channels + extended) * 64 * size_t(rowLength), 0.0f);
        m_X96Recon.assign(m_X96Subbands.size(), 0);
        cfg.m_pSubband64Buf = m_X96Subbands.data();
        cfg.m_pDecSubband64Buf = m_X96Recon.data();
        if (x96) encoder->AttachX96Subbands(m_X96Subbands.data(), m_X96Recon.data(), rowLength);
        // Input rows: the core channels, then the LFE (decimated by 2 beside them), then the
        // extended channels.
        const size_t rows = size_t(channels + (cfg.m_nLFE != 0 ? 1 : 0) + extended);
        m_X96Input.assign(rows, std::vector<float>(size_t(kX96History + 2 * n), 0.0f));
        m_DecimationRows.assign(rows, std::vector<float>(size_t(kX96History + 2 * n), 0.0f));
        m_X96Lfe.assign(size_t(n), 0.0f);
        m_pExtQMF = new CAnalSynthQMFExt(cfg);
        // The decimator sets the high-rate analysis delay. It is set up after the core
        // encoder on purpose: the LFE channel takes its delay with the LFE decimation order still
        // 0, 703 samples above 48 kHz, which lines the decoded core's LFE up with its other
        // channels; with the order of 15 it would be 704, one sample at the core rate off.
        m_pDecimator = new CDecimator(cfg);
    }
    if (x96BesideXXCh) {
        // One X96 channel set per channel set of the encode (the first counts its LFE).
        std::vector<int> sets;
        for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
            sets.push_back(int(set->m_nNumCh));
        encoder->SetX96ChannelSets(std::move(sets));
    }
    m_pCoreEncoder = encoder.release();
    m_pCoreQMF = new CAnalSynthQMFCore(cfg);
    InitLfeAlignment(x96 || twoBand || wholeBand);
    if (p.nXBRSlot != 0) InitXBR();
    if (cfg.m_bLossless) {
        // The decoded core: one frame per channel slot (the LFE's after the core channels), at
        // the full rate (twice the core's frame above 48 kHz). It lags the input by the bank's
        // delay plus the LFE delay (the core channels are read that much behind the LFE, see
        // CarryLFELookAhead); with X96 by the 64-band bank's delay and the decimator's; beneath two
        // bands it is output at band 0's rate and lags band 0 by twice the bank's delay plus the
        // decimator's. The lossless input is held back by as much.
        const int full = (x96 || twoBand || wholeBand) ? 2 * n : n;
        m_CoreDecoded.assign(size_t(channels + 1 + extended) * size_t(full), 0);
        cfg.m_pCoreRecon = m_CoreDecoded.data();
        cfg.m_nCoreReconStride = full;
        m_nCoreDelay = x96 || wholeBand ? CalculateDelay()
                       : twoBand        ? 2 * kCoreBankDelay + cfg.m_nHighRateAnalysisDelay + cfg.m_nLFEDelay
                                        : kCoreBankDelay + cfg.m_nLFEDelay;
        // The lossless stream carries the ES channel as a set of its own, with its down-mix
        // embedded in the 5.1 set (what the set's matrix folds into the surrounds): the 5.1 set
        // is coded against the core's surrounds as the core folds them.
        // Beside further sets the core's header may announce ES: the decoder's own frame decode
        // is the decoded core, whatever it makes of that (without XCh a decoder of the lossless
        // stream makes nothing of it; beneath two bands the core is rebuilt at band 0's rate).
        if (!twoBand && (extended > 0 || cfg.m_ChSetObjs.size() > 1)) m_pCoreFrameDecoder = new CFrame();
    }
}

namespace {
// Bytes of the frame's extension-substream header with the components of `types` declared, and
// the core component too when the core travels in the extension substream; 0 when the header
// cannot be set up. The size is the same every frame.
unsigned SubStreamHeaderBytes(const CKTLEncTimeDProc& driver, Config_type& cfg,
                              const std::vector<unsigned>& types) {
    CKTLSubStrmFrm scratch;
    unsigned size = 0, reserved = 0;
    if (!cfg.SetupDefaultSubStreamHdr(driver, &scratch, 0, true) ||
        (CoreOutsideCoreSubstream(cfg) && !Config_type::DeclareCoreComponent(scratch)))
        return 0;
    for (unsigned type : types)
        if (!scratch.SetAssetCompFsize(0, type, 0)) return 0;
    return scratch.CalHeaderSize(size, reserved) ? size : 0;
}
} // namespace

// A core carried in the extension substream shares the frame's bytes with the substream's
// header: the core takes what the header leaves, down to a multiple of 4 bytes so that the
// components after it start where the header's sizes put them. The header's size is measured
// with the frame's components declared; every frame's header must come out that size.
void CKTLEncTimeDProc::ReserveSubStreamHeaderForCore() {
    Config_type& cfg = m_Config;
    KTLCoreParams& p = cfg.AmendPlan().m_Core;
    const unsigned size = cfg.m_bLossless ? SubStreamHeaderBytes(*this, cfg, {KTL_EXSUBSTREAM_XLL})
                                          : SubStreamHeaderBytes(*this, cfg, {});
    if (size == 0)
        cfg.kERROR("The extension-substream header of a core in the extension substream cannot be set up");
    m_nSubHeaderBytes = size;
    const int frameBytes = p.nProjFSIZE;
    const int coreBytes = (frameBytes - int(size)) & ~3;
    if (coreBytes < 96)
        cfg.kERROR(
            "A core in the extension substream has no room in frames of %d bytes beside a header of %u bytes",
            frameBytes, size);
    // The core's budget: the frame less everything its bytes leave to the header. The core frame,
    // with the XCh, XXCh or X96 data inside it, is these bytes (what the extensions inside it are
    // checked against and where XCh ends).
    p.nExtSSHeaderBits = 8 * (frameBytes - coreBytes);
    p.nCoreBitsPerFrame = 8 * coreBytes;
    m_nCoreFrameBytes = coreBytes;
}

// A capped core in the extension substream: the header declares the core and the components of
// the frame's slots, and its size is the same every frame; the slots are sized beside it.
void CKTLEncTimeDProc::MeasureSubStreamHeaderBesideCappedCore() {
    Config_type& cfg = m_Config;
    KTLCoreParams& p = cfg.AmendPlan().m_Core;
    std::vector<unsigned> types;
    if (p.nXBRSlot != 0) types.push_back(KTL_EXSUBSTREAM_XBR);
    if (CodesXXChInSlot()) types.push_back(KTL_EXSUBSTREAM_XXCH);
    if (CodesX96InSlot()) types.push_back(KTL_EXSUBSTREAM_X96);
    const unsigned size = SubStreamHeaderBytes(*this, cfg, types);
    if (size == 0)
        cfg.kERROR(
            "The extension-substream header of a capped core in the extension substream cannot be set up");
    // The slots were sized beside the header the derivation measured with the same components.
    if (8 * int(size) != p.nExtSSHeaderBits)
        cfg.kERROR(
            "The extension-substream header beside a capped core takes %u bytes, not the %d its slots were "
            "sized beside",
            size, p.nExtSSHeaderBits / 8);
    if (m_nCoreFrameBytes % 4 != 0)
        cfg.kERROR("A capped core of %d bytes in the extension substream does not end on a 32-bit word",
                   m_nCoreFrameBytes);
    m_nSubHeaderBytes = size;
}

// The LFE's decimation and interpolation filters delay it by more than the bank delays the core
// channels: the LFE is read that difference (the LFE delay) ahead of them. So that the look-ahead
// is input already collected, every row keeps the previous block's last LFE-delay samples in
// front of the block: the core channels read from the row's start, the LFE the LFE delay on.
void CKTLEncTimeDProc::CarryLFELookAhead() {
    const size_t D = CarryLength();
    if (m_pCoreEncoder == nullptr || D == 0) return;
    // After the collection a row is [this block][the last D samples of the block before].
    const size_t block = m_nBlockLength;
    for (uint32_t r = 0; r < m_nRowCount; ++r) {
        const size_t row = size_t(r) * m_nRowLength;
        float* x = m_BandPtrs[0].m_prSamples + row;
        std::rotate(x, x + block, x + block + D);
        int* y = m_BandPtrs[0].m_pnSamples + row;
        std::rotate(y, y + block, y + block + D);
    }
}

// Without a lossless stream the LFE is decimated by the IIR filter and rebuilt by a decoder's
// interpolator of the same sections; the LFE delay is 0, so the LFE would leave the decoder
// 2 d - (F - 1) samples after its input (d the filter's delay at the lowest frequencies, about
// 242 samples; F - 1 because an LFE sample is taken after the last of its F inputs and the
// decoder starts its F outputs with it), some 59 samples ahead of the core channels (the banks'
// 480). The LFE is held back by that difference, so that its low frequencies leave the decoder
// with the core channels; the filter's phase is not linear, so higher LFE frequencies still lag
// more than the lowest (about 20 samples at 60 Hz).
void CKTLEncTimeDProc::InitLfeAlignment(bool highRate) {
    const Config_type& cfg = m_Config;
    m_nLfeAlign = 0;
    m_LfeAligned.clear();
    if (cfg.m_nLFE == 0 || cfg.m_bLossless || highRate || cfg.m_nCoreInputRate > 48000) return;
    const int F = cfg.m_nLFE == 1 ? 128 : 64;
    const double lfe = 2.0 * CLFEch::IIRDelay() - double(F - 1);
    m_nLfeAlign = std::max(0, int(std::lround(double(kCoreBankDelay) - lfe)));
    m_LfeAligned.assign(size_t(m_nLfeAlign + cfg.Plan().m_nFrameSize), 0.0f);
}

float* CKTLEncTimeDProc::AlignLfeToCoreFrame(const float* lfe, int n) {
    // InitLfeAlignment sized the line for the frame: [held-back samples][this frame].
    const size_t D = size_t(m_nLfeAlign);
    std::copy(m_LfeAligned.end() - std::ptrdiff_t(D), m_LfeAligned.end(), m_LfeAligned.begin());
    std::copy(lfe, lfe + n, m_LfeAligned.begin() + std::ptrdiff_t(D));
    return m_LfeAligned.data();
}

void CKTLEncTimeDProc::DecodeCoreFrame() {
    if (m_pCoreFrameDecoder != nullptr)
        DecodeCoreFrameAsDecoder();
    else if (m_pExtQMF != nullptr && CodesX96())
        coreenc::ReconstructCorePCM(*m_pCoreEncoder, *m_pExtQMF);
    else if (m_pExtQMF != nullptr)
        coreenc::ReconstructCorePCMAtTwiceRate(*m_pCoreEncoder, *m_pExtQMF, m_CoreRecon.data(),
                                               m_X96Recon.data());
    else
        coreenc::ReconstructCorePCM(*m_pCoreEncoder, *m_pCoreQMF);
    const int n = m_Config.m_nCoreReconStride;
    // The lossless channels in the core's slot order: the core channels, then the LFE, then the
    // extended channels (the slot after the LFE's).
    const int channels = m_Config.m_nNumCoreCh;
    std::vector<const int32_t*> rows;
    for (int c = 0; c < channels; ++c)
        rows.push_back(m_CoreDecoded.data() + size_t(c) * size_t(n));
    if (m_Config.m_nLFE != 0) rows.push_back(m_CoreDecoded.data() + size_t(channels) * size_t(n));
    for (int k = 0; k < m_Config.m_nExtendedChannels && m_pCoreFrameDecoder != nullptr; ++k)
        rows.push_back(m_CoreDecoded.data() + size_t(channels + 1 + k) * size_t(n));
    m_pLossLess->SetDecodedCore(std::move(rows));
}

// The frame just coded (its 16-bit words, high byte first) decoded by the decoder's frame
// decoder as a decoder of the lossless stream decodes it: fixed point, 24 bits, no dither.
void CKTLEncTimeDProc::DecodeCoreFrameAsDecoder() {
    Config_type& cfg = m_Config;
    const size_t bytes = size_t(2 * m_nCoreFrameWords);
    m_CoreFrameWords32.assign((bytes + 3) / 4 + 1, 0);
    for (size_t i = 0; i < bytes; ++i) {
        const uint32_t word = uint32_t(m_CoreWords[i / 2]);
        const uint32_t byte = (i % 2 == 0 ? word >> 8 : word) & 0xFFu;
        m_CoreFrameWords32[i / 4] |= byte << (24 - 8 * (i % 4));
    }
    // A core of the extension substream starts with its own sync word, which stands for the core
    // frame's: the frame decoder reads it as a decoder of the substream hands it over.
    if (m_CoreFrameWords32[0] == coreenc::kCoreSubstreamCoreSync) m_CoreFrameWords32[0] = kCoreSyncWord;
    CFrame& d = *m_pCoreFrameDecoder;
    d.ResetDecodeMode();
    d.SetDecodeMode(DECMODE_LOSSLESS, true);
    d.m_FrameBuffer.SetFrameWords(m_CoreFrameWords32.data(), int(m_CoreFrameWords32.size()) - 1);
    d.m_FrameBuffer.m_bInSync = true;
    const int channels = cfg.m_nNumCoreCh, extended = cfg.m_nExtendedChannels, n = cfg.Plan().m_nFrameSize;
    if (d.DecodeCoreFrame(int(m_nFrameCounter) - 1) != 0 || d.m_nOutputChannels != channels + extended)
        cfg.kERROR("KTP the core frame of Frame #%d does not decode with its extended channels",
                   m_nFrameCounter);
    const auto copy = [&](int from, int slot) {
        const std::vector<int32_t>& pcm = d.m_OutputPCM[from];
        if (pcm.size() < size_t(n))
            cfg.kERROR("KTP the core frame of Frame #%d decodes to too few samples", m_nFrameCounter);
        std::copy(pcm.begin(), pcm.begin() + n, m_CoreDecoded.begin() + std::ptrdiff_t(slot) * n);
    };
    for (int c = 0; c < channels; ++c)
        copy(c, c);
    if (cfg.m_nLFE != 0) copy(d.m_nOutputChannels, channels);
    for (int k = 0; k < extended; ++k)
        copy(channels + k, channels + 1 + k);
}

namespace {
std::atomic<int> g_nFailedCoreFrame{0};
} // namespace

void CKTLEncTimeDProc::SetTestFailedCoreFrame(int frameCounter) {
    g_nFailedCoreFrame = frameCounter;
}

void CKTLEncTimeDProc::InitAllSamplesForLossyDownMix() {
    m_ESPlanes.clear();
    for (uint32_t r = 0; r < m_nRowCount; ++r)
        m_ESPlanes.push_back(m_BandPtrs[0].m_prSamples + size_t(r) * m_nRowLength);
}

int CKTLEncTimeDProc::ESDownMixingXXCh(int frameLength, int block, bool& ok) {
    Config_type& cfg = m_Config;
    ok = true;
    m_bLLAvgESScale = false;
    m_nLLAvgESScaleIndex = 240;
    for (int index = GetHighHierChSetWithESDownMix(); index > 0;) {
        CKTLEncChSetObj* set = cfg.m_ChSetObjs[size_t(index)];
        const int previous = GetPrevHierChSetIndex(set);
        if (set->GetDownMixEmbeddedFlag() && !set->GetPrimaryChSetFlag() && previous >= 0) {
            const int rows = GetNumChInPrevHierChSet(set);
            const int first = GetChIndexFromChSet(set, 0);
            if (first < rows || size_t(first) + set->m_nNumCh > m_ESPlanes.size()) return 0;
            if (!set->LossyESDownMixing(*this, m_ESPlanes.data() + first, m_ESPlanes.data(), rows,
                                        frameLength, block, ok))
                return 0;
            if (!set->LossyES_ScalePrmCh(*this, m_ESPlanes.data(), rows, 0, frameLength, 24, block))
                ok = false;
            set->StorePrevFrameDownMixCoefData();
            unsigned code = 240;
            if (!set->ChSetHasCorePrmCh() && set->GetLLAvgESDownMixScaleCoeff(rows, code)) {
                m_bLLAvgESScale = true;
                m_nLLAvgESScaleIndex = code;
            }
        }
        index = previous;
    }
    return 1;
}

void CKTLEncTimeDProc::ReportESDownMixSaturation(uint32_t frameCounter) {
    Config_type& cfg = m_Config;
    const int seconds = int(int64_t(cfg.Plan().m_nFrameSizeAtInputRate) * int64_t(frameCounter) /
                            int64_t(cfg.m_nEncSampleRate));
    cfg.m_bDownMixSaturated = true;
    cfg.kWARN("Saturation in ES down-mix at %d seconds.", seconds);
    cfg.kWARN("However the decoder will have saturated outputs.");
    cfg.kWARN("If this is NOT your intent, consider reducing the overall ES down-mix level.");
    cfg.kWARN(KTLENC_MSG_ES_DMIX_SATURATION);
}

// The 64-band bank reads each channel's frame held back by the decimator's delay (the
// high-rate analysis delay), so that its bands line up with those of the decimated core; the LFE,
// read the LFE delay ahead of the other rows as at the core rate, is decimated by 2 beside the
// core channels into the frame's LFE input, which is returned (null without an LFE).
float* CKTLEncTimeDProc::AnalyseX96Frame(const float* plane) {
    Config_type& cfg = m_Config;
    const int n = cfg.Plan().m_nFrameSize;
    const size_t frame = size_t(2 * n);
    const int delay = cfg.m_nHighRateAnalysisDelay;
    const int order = cfg.m_nCoreDecimOrder;
    if (delay < 0 || delay > kX96History || order > kX96History)
        cfg.kERROR("The decimator's delay (%d) or order (%d) exceeds the X96 input history", delay, order);
    for (int c = 0; c < int(m_X96Input.size()); ++c) {
        std::vector<float>& x = m_X96Input[size_t(c)];
        std::copy(x.begin() + std::ptrdiff_t(frame), x.end(), x.begin());
        // The LFE is read the LFE delay ahead of the other rows (see CarryLFELookAhead).
        const size_t ahead = cfg.m_nLFE != 0 && c == cfg.m_nNumCoreCh ? size_t(cfg.m_nLFEDelay) : 0;
        const float* in = plane + size_t(c) * m_nRowLength + ahead;
        std::copy(in, in + frame, x.begin() + kX96History);
        cfg.m_pCoreInput[0][c] = x.data() + kX96History - delay;
        // The decimator works in place on a copy from its order's samples before the frame on.
        std::vector<float>& d = m_DecimationRows[size_t(c)];
        std::copy(x.begin() + kX96History - order, x.end(), d.begin());
        cfg.m_pCoreInput[1][c] = d.data();
    }
    m_pExtQMF->AnalQMFExtAllCh(n / 32);
    float* lfe = cfg.m_nLFE != 0 ? m_X96Lfe.data() : nullptr;
    m_pDecimator->Decimate4CoreAllCh(lfe);
    if (cfg.m_nHighRateMode >= 8)
        TakeCoreFromLowerBands();
    else
        m_pCoreQMF->AnalQMFCoreAllCh(n / 32);
    return lfe;
}

// The whole-band core's subband samples: bands 0 to 31 of each channel's 64-band analysis, each
// of the core's band width and rate, in the rows the core encoder reads (the core keeps the
// history slots at the start of each row itself).
void CKTLEncTimeDProc::TakeCoreFromLowerBands() {
    const size_t R = size_t(m_Config.m_nSubbandRowLength);
    for (int c = 0; c < m_Config.m_nNumCoreCh; ++c)
        for (size_t k = 0; k < 32; ++k) {
            const float* from = m_X96Subbands.data() + (size_t(c) * 64 + k) * R;
            std::copy(from + 4, from + R,
                      m_CoreSubbands.begin() + std::ptrdiff_t((size_t(c) * 32 + k) * R + 4));
        }
}

// Beneath a lossless stream whose further sets embed a down-mix, the core codes that down-mix:
// the frame's rows of the core's input plane (the lossless channels in order; a frame at the
// core's input rate, twice the core's frame above 48 kHz) are mixed and scaled before the
// analysis reads them, the LFE's at the position it is read from.
void CKTLEncTimeDProc::MixEmbeddedDownMixIntoCoreInput(uint32_t f) {
    const Config_type& cfg = m_Config;
    const size_t len = size_t(cfg.m_nCoreInputFrameLength);
    float* plane = m_BandPtrs[0].m_prSamples + size_t(f) * len;
    m_MixRows.resize(m_nRowCount);
    for (uint32_t r = 0; r < m_nRowCount; ++r)
        m_MixRows[r] = plane + size_t(r) * m_nRowLength;
    m_pLossLess->LLESDownMixLossyInput(m_MixRows, cfg.m_nLFE != 0 ? cfg.m_nNumCoreCh : -1, cfg.m_nLFEDelay,
                                       int(len), int(m_nFrameCounter));
}

// Above 96 kHz the core's rows are band 0 of the lossless split, which may pass 24 bits where
// the input is loud: the rows of the frame are limited where the core reads them (the LFE the
// LFE delay further on).
void CKTLEncTimeDProc::LimitTwoBandCoreInput(uint32_t f) {
    const Config_type& cfg = m_Config;
    const size_t len = size_t(cfg.m_nCoreInputFrameLength);
    float* plane = m_BandPtrs[0].m_prSamples + size_t(f) * len;
    const int lfeRows = cfg.m_nLFE != 0 ? 1 : 0;
    const int rows = cfg.m_nNumCoreCh + lfeRows + cfg.m_nExtendedChannels;
    m_LimitRows.assign(size_t(rows), nullptr);
    for (int r = 0; r < rows && uint32_t(r) < m_nRowCount; ++r) {
        const size_t ahead = lfeRows != 0 && r == cfg.m_nNumCoreCh ? size_t(cfg.m_nLFEDelay) : 0;
        m_LimitRows[size_t(r)] = plane + size_t(r) * m_nRowLength + ahead;
    }
    m_pLossLess->LimitLossyInput(m_LimitRows, int(len), int(m_nFrameCounter));
}

// The rear sets' down-mix and primary scaling run over the frame as the core reads it: at the
// core's input rate, twice the core's frame above 48 kHz.
void CKTLEncTimeDProc::EmbedXXChDownMix(uint32_t f) {
    InitAllSamplesForLossyDownMix();
    bool ok = true;
    if (ESDownMixingXXCh(m_Config.m_nCoreInputFrameLength, int(f), ok) == 0)
        m_Config.kERROR("The ES down-mix of the XXCh channel sets failed in Frame #%d", m_nFrameCounter);
    if (!ok) ReportESDownMixSaturation(m_nFrameCounter);
}

void CKTLEncTimeDProc::EncodeCoreFrame(uint32_t f) {
    Config_type& cfg = m_Config;
    if (!m_bBlackoutPass && m_nFrameCounter == g_nFailedCoreFrame)
        cfg.kERROR("KTP the core frame of Frame #%d cannot be coded (test hook)", m_nFrameCounter);
    const int channels = cfg.m_nNumCoreCh;
    const int n = cfg.Plan().m_nFrameSize;
    // The rear sets' embedded down-mix goes into the core's channels before the analysis.
    if (CodesXXChInCore() || CodesXXChInSlot()) EmbedXXChDownMix(f);
    if (m_pLossLess != nullptr && m_pLossLess->MixesIntoLossyInput()) MixEmbeddedDownMixIntoCoreInput(f);
    if (m_pLossLess != nullptr && m_nBands == 2) LimitTwoBandCoreInput(f);
    float* lfe = nullptr;
    if (m_pExtQMF != nullptr) {
        lfe = AnalyseX96Frame(m_BandPtrs[0].m_prSamples + size_t(f) * size_t(2 * n));
    } else {
        // The frame's input rows: the core channels, then the LFE, read the LFE delay ahead of
        // them, then the XCh channel (its speaker bit is above the LFE's).
        float* plane = m_BandPtrs[0].m_prSamples + size_t(f) * size_t(n);
        for (int c = 0; c < channels; ++c)
            cfg.m_pCoreInput[0][c] = plane + size_t(c) * m_nRowLength;
        if (cfg.m_nLFE != 0) {
            lfe = plane + size_t(channels) * m_nRowLength + size_t(cfg.m_nLFEDelay);
            if (m_nLfeAlign > 0) lfe = AlignLfeToCoreFrame(lfe, n);
            cfg.m_pCoreInput[0][channels] = lfe;
        }
        const int lfeRows = cfg.m_nLFE != 0 ? 1 : 0;
        for (int k = 0; k < cfg.m_nExtendedChannels; ++k) {
            const int row = channels + lfeRows + k;
            cfg.m_pCoreInput[0][row] = plane + size_t(row) * m_nRowLength;
        }
        m_pCoreQMF->AnalQMFCoreAllCh(n / 32);
    }
    coreenc::CEncoder::FrameResult result;
    try {
        result = m_pCoreEncoder->KTLEncoder(m_nFrameCounter, int(f) * n, lfe);
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    } catch (const char*) {
        cfg.kERROR("KTP the core frame of Frame #%d does not fit its budget", m_nFrameCounter);
    }
    if (m_pX96ReconLog != nullptr && !m_bBlackoutPass) m_pX96ReconLog->push_back(m_X96Recon);
    std::vector<unsigned char>& bytes = m_Coded[f].core;
    bytes.resize(size_t(2 * m_nCoreFrameWords));
    for (int i = 0; i < m_nCoreFrameWords; ++i) {
        const uint32_t w = uint32_t(m_CoreWords[size_t(i)]);
        bytes[size_t(2 * i)] = static_cast<unsigned char>(w >> 8);
        bytes[size_t(2 * i + 1)] = static_cast<unsigned char>(w);
    }
    // Each reserved slot of the frame entry's table: its component's bytes from the frame's words.
    for (const coreenc::EncSlot& slot : result.slots.slot) {
        // XBR is packed on its own after the frame (EncodeXBRFrame): its slot gives its size.
        if (slot.bReserved && slot.nComponent == coreenc::kSlotXBR)
            m_nXBRFrameBytes = unsigned(slot.nReportedBytes);
        if (!slot.bReserved || slot.nComponent == 0 || slot.nComponent == coreenc::kSlotXBR) continue;
        const ExtComponentSlot* component = nullptr;
        for (const ExtComponentSlot& c : kExtComponentSlots)
            if (int(c.nType) == slot.nComponent) component = &c;
        const size_t start = size_t(slot.nStartByte), count = size_t(slot.nReportedBytes);
        if (component == nullptr || start < size_t(m_nCoreFrameBytes) || start + count > bytes.size())
            cfg.kERROR("KTP an extension slot of Frame #%d lies outside the frame", m_nFrameCounter);
        (m_Coded[f].*component->pBytes)
            .assign(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(start + count));
    }
    bytes.resize(size_t(m_nCoreFrameBytes));
    if (m_pXBRPacker != nullptr) EncodeXBRFrame(f);
}

void CKTLEncTimeDProc::InitXBR() {
    Config_type& cfg = m_Config;
    const KTLCoreParams& p = cfg.Plan().m_Core;
    // The substream header of a frame with XBR declared (and the XXCh slot beside it).
    std::vector<unsigned> types{KTL_EXSUBSTREAM_XBR};
    if (CodesXXChInSlot()) types.push_back(KTL_EXSUBSTREAM_XXCH);
    const unsigned size = SubStreamHeaderBytes(*this, cfg, types);
    if (size == 0) cfg.kERROR("The extension-substream header of the XBR extension cannot be set up");
    m_nSubHeaderBytes = size;
    const int frameBytes = p.nProjFSIZE;
    // The room behind the core; beside an XXCh slot XBR's share of it is set frame by frame.
    const int slot = frameBytes - m_nCoreFrameBytes - int(size);
    if (m_nCoreFrameBytes % 4 != 0 || slot < 64 || slot % 4 != 0)
        cfg.kERROR("The XBR extension has no room in frames of %d bytes beside a core of %d bytes",
                   frameBytes, m_nCoreFrameBytes);
    m_nXBRSlotBytes = unsigned(slot);
    coreenc::CEncoder& e = *m_pCoreEncoder;
    e.SetSubstreamHeaderBits(8 * int(size));
    try {
        e.XBR_Initialization(&e.Prm());
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    } catch (const char*) {
        cfg.kERROR("The XBR extension cannot be set up");
    }
    m_XBRWords.assign(size_t(slot / 4 + 2), 0);
    m_pXBRPacker = std::make_unique<CCmpCh>(32);
    m_pXBRPacker->pnBuffer = m_XBRWords.data();
    m_pXBRPacker->nBufSizeWords = int(m_XBRWords.size());
}

void CKTLEncTimeDProc::EncodeXBRFrame(uint32_t f) {
    Config_type& cfg = m_Config;
    coreenc::CEncoder& e = *m_pCoreEncoder;
    CCmpCh& packer = *m_pXBRPacker;
    packer.ResetBuffer();
    try {
        e.XBR_EncodeFrame(&e.SB(), &packer);
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    } catch (const char*) {
        cfg.kERROR("KTP the XBR extension of Frame #%d does not fit its slot", m_nFrameCounter);
    }
    packer.PackLastWord();
    const unsigned used = unsigned(e.XBR()->nFrameBytes);
    const unsigned room = CodesXXChInSlot() ? m_nXBRFrameBytes : m_nXBRSlotBytes;
    if (used > room) cfg.kERROR("KTP the XBR extension of Frame #%d does not fit its slot", m_nFrameCounter);
    std::vector<unsigned char>& bytes = m_Coded[f].xbr;
    bytes.assign(room, 0);
    for (unsigned i = 0; i < used; ++i)
        bytes[i] = static_cast<unsigned char>(uint32_t(m_XBRWords[i / 4]) >> (24 - 8 * (i % 4)));
}
