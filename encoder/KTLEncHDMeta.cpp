// What the encode driver puts into the .ktlhd container: the metadata of the encode, the
// header written before the stream and the appendix written after it (media type 7 only).
#include <cstring>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmFrm.h"

namespace {

// Channel mask of the backward-compatible core.
unsigned CoreChMask(const Config_type& cfg) {
    // The second set joins the mask under different rules. A lossless encode adds it for embedded
    // stereo or exactly one extended channel and never looks at bCoreFlag2; any other encode adds
    // it only when that flag is set.
    const std::vector<CKTLEncChSetObj*>& sets = cfg.m_ChSetObjs;
    // A set that does not exist yields an empty mask, so the ORs below need no size check of their
    // own.
    const auto set = [&sets](size_t i) { return i < sets.size() ? sets[i]->m_nChMask1 : 0u; };
    unsigned mask = set(0);
    if (cfg.m_bLossless) {
        if (cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) || cfg.m_nExtendedChannels == 1) mask |= set(1);
        return mask;
    }
    if (cfg.Plan().m_Core.bCoreFlag2 && sets.size() >= 2) mask |= set(1);
    return mask;
}

// A matrix-ES encode: one channel set, one channel outside the first set's core layout, no
// extended channels.
bool MatrixES(const Config_type& cfg) {
    return cfg.m_nDiscreteES > 0 && cfg.m_nExtraChannels == 1 && cfg.m_nExtendedChannels == 0 &&
           cfg.m_ChSetObjs.size() == 1;
}

unsigned KbitPerSecond(unsigned bytes, unsigned rate, unsigned frame) {
    // The product is formed in 64 bits because 32 would overflow: 16384 bytes at 192000 Hz already
    // gives about 25 billion. The quotient is truncated: 2012 bytes at 48000 Hz with 512-sample
    // frames gives 772608000 / 512000 = 1509. A zero frame length returns 0 instead of dividing.
    return frame == 0 ? 0 : unsigned(uint64_t(bytes) * 8 * rate / (uint64_t(frame) * 1000));
}

} // namespace

// Works on presentation 0 alone, in three steps: the core's fields, the extension substream's,
// then those of the whole presentation. The counts that grow during the encode are left to
// CreateKTLHDHeader.
void CKTLEncTimeDProc::UpdateHDFileMetaData() {
    Config_type& cfg = m_Config;
    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    CKTLHDAudioPresMetaHdr& pres = *file.GetAudioPresHdr(0);
    const bool secondary = cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    const bool extOnly = cfg.GetEncodeMode(KTLENC_MODE_EXTSS_ONLY);
    const unsigned rate = unsigned(cfg.m_nMaxSampleRate != 0 ? cfg.m_nMaxSampleRate : m_nMaxFs);
    const unsigned frame = GetFrmSize();
    file.SetNumAudioPresentations(1);

    if (cfg.m_bLossy) {
        // The core substream's own frame: above the core's cap it holds the capped core alone,
        // its extensions travelling in the extension substream, so its payload, bit rate and
        // sample rate are the capped core's, not the whole frame's.
        const bool capped = cfg.Plan().m_Core.nCoreParts >= 2 && m_nCoreFrameBytes > 0;
        const unsigned payload = unsigned(capped ? m_nCoreFrameBytes : cfg.Plan().m_Core.nProjFSIZE);
        unsigned spkr = 0;
        CKTLHDFile::ConvertChMaskToSpkrActChMask(CoreChMask(cfg), spkr);
        if (!secondary && !extOnly) {
            file.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
            file.SetCoreSSFramePayload(payload);
            file.SetCoreSSChMask(spkr);
        }
        if (!secondary) pres.nBcCoreSpkrActChMask = uint16_t(spkr);
        // Up to 48000 Hz the core keeps its input rate. Above that, a lossless encode keeps it
        // unless KTLENC_MODE_CORE_X96_XLL is set, and a lossy one needs both an X96 slot and
        // bCoreFlag1. Otherwise the rate is halved, so 96000 is recorded as 48000.
        const bool full =
            cfg.m_nCoreInputRate <= 48000 ||
            (cfg.m_bLossless ? !cfg.GetEncodeMode(KTLENC_MODE_CORE_X96_XLL)
                             : (cfg.Plan().m_Core.nX96Slot != 0 && cfg.Plan().m_Core.bCoreFlag1));
        const unsigned coreRate = unsigned(full ? cfg.m_nCoreInputRate : cfg.m_nCoreInputRate / 2);
        file.SetCoreSSMaxSampleRate(coreRate);
        pres.nBcCoreSampleRate = coreRate;
        const unsigned kbps = KbitPerSecond(payload, rate, frame);
        file.SetCoreSSBitRate(kbps);
        if (!secondary) pres.nBcCoreBitRate = uint16_t(kbps);
    }
    // The condition is passed as the value, so each of these three flags is written as false too
    // when its condition does not hold.
    pres.SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR, cfg.m_bLossless);
    pres.SetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated,
                         cfg.m_bLossy && !secondary && !cfg.GetEncodeMode(KTLENC_MODE_NO_BCCORE));
    pres.SetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreFields,
                         cfg.m_bLossy && cfg.GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS));

    if (cfg.m_pEncSubStream != nullptr && cfg.HaveExtSubStream()) {
        file.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
        // A lossless stream is marked VBR and gets a buffer size; a fixed frame payload and the
        // average bit rate derived from it are recorded only in the other case.
        if (cfg.m_bLossless) {
            file.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
            file.SetExtSSPBRBufSize(128);
        } else {
            const unsigned payload = CalCBRExtSubStreamSize(cfg.m_pEncSubStream, true);
            file.SetExtSSFramePayload(payload);
            file.SetExtSSAvgBitRate(KbitPerSecond(payload, rate, frame));
        }
    }

    pres.nMaxSampleRate = rate;
    pres.nSamplesPerFrame = uint16_t(frame);
    unsigned mask = 0;
    for (const CKTLEncChSetObj* s : cfg.m_ChSetObjs)
        mask |= s->m_nChMask1;
    // In a matrix-ES encode bit 0x40 is dropped from the union of the sets' masks before
    // conversion, so 0x4F would become 0x0F.
    if (MatrixES(cfg)) mask &= ~0x40u;
    unsigned spkr = 0;
    CKTLHDFile::ConvertChMaskToSpkrActChMask(mask, spkr);
    pres.nSpkrActChMask = uint16_t(spkr);

    file.SetMode(KTLHD_MODE_TIMECODE, true);
    file.SetMode(KTLHD_MODE_BUILDVER, true);
    file.SetMode(KTLHD_MODE_BLACKOUT, true);

    SetupNavTable();

    const bool mixing =
        cfg.GetEncodeMode(KTLENC_MODE_MIXING_ASSET) || cfg.GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET);
    if (mixing && cfg.m_bMixAssetNameSet && !cfg.Request().m_sMixAssetName.empty()) {
        CKTLHDAssetTable& assets = *file.GetAssetTable();
        file.SetMode(KTLHD_MODE_ASSET_MD, true);
        unsigned index = 0;
        // The name is looked up first, so a repeated call adds neither a second name nor a second
        // offset entry. The mode set above also makes CreateKTLHDAppendix emit chunk type 14.
        if (!assets.GetAssetIndexByName(cfg.Request().m_sMixAssetName, index)) {
            assets.AddAssetName(cfg.Request().m_sMixAssetName);
            assets.AddFrameOffsetEntry(0, 0);
        }
    }
}

void CKTLEncTimeDProc::SetupNavTable() {
    Config_type& cfg = m_Config;
    if (!cfg.GetEncodeMode(KTLENC_MODE_NAV_TABLE)) return;
    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    CKTLHDNavTable& nav = *file.GetNavTable();
    const double duration = PresFrameDuration();
    nav.dFrameDuration = duration;
    // An interval given in frames is stored as it is. Otherwise it is divided by 1000 and by the
    // frame duration, then rounded to the nearest frame: 1000 with 512 samples at 48000 Hz gives
    // 93.75, stored as 94.
    if (cfg.GetEncodeMode(KTLENC_MODE_NAV_IN_FRAMES))
        nav.nFrameInterval = uint32_t(cfg.Request().m_nNavTableInterval);
    else
        nav.nFrameInterval = uint32_t(double(cfg.Request().m_nNavTableInterval) / 1000.0 / duration + 0.5);
    file.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
}

bool CKTLEncTimeDProc::CreateKTLHDHeader() {
    Config_type& cfg = m_Config;
    CBuffer<char>& buffer = cfg.m_KTLHDHeaderBuf;
    // Other media types succeed with an empty buffer.
    if (cfg.m_nMediaType != 7) {
        buffer.m_nuBytesUsed = 0;
        return true;
    }
    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    CKTLHDAudioPresMetaHdr& pres = *file.GetAudioPresHdr(0);
    pres.nCodecDelay = uint16_t(ReportCodecDelay());
    // Only the low 40 bits of the sample count are kept.
    pres.nNumSourceSamples = m_nuInputSamples & 0xFFFFFFFFFFull;
    int frames = m_nFrameCounter;
    // The phase-shift frames are not counted; with a frame size of 512 this takes off 4096 / 1024
    // = 4.
    if (cfg.m_bESPhaseShift) frames -= 4096 / (2 * cfg.Plan().m_nFrameSize);
    pres.nNumFrames = uint32_t(frames);
    // The zero check protects the division; the percentage is truncated to a whole number.
    if (cfg.m_bLossless && m_pLossLess != nullptr && m_pLossLess->GetLossLessBytes() != 0)
        pres.nLSBTrimPercent =
            uint8_t(100.0 * double(m_pLossLess->GetLSBBytes()) / double(m_pLossLess->GetLossLessBytes()));
    if (cfg.m_bLastCallSeen) CalPBR();

    // PrepHeader's size sets the allocation, so every header field must be filled in before this
    // call. The extra byte allocated is not counted in m_nuBytesUsed.
    const unsigned size = file.PrepHeader();
    buffer.Alloc(size + 1);
    unsigned written = 0;
    file.WriteHeaderToBuffer(reinterpret_cast<unsigned char*>(buffer.m_pData), written);
    buffer.m_nuBytesUsed = size;
    return true;
}

bool CKTLEncTimeDProc::CreateKTLHDAppendix() {
    Config_type& cfg = m_Config;
    CBuffer<char>& buffer = cfg.m_KTLHDAppendixBuf;
    if (cfg.m_nMediaType != 7) {
        buffer.m_nuBytesUsed = 0;
        return true;
    }
    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    // The order of this list is the order of the chunks in the appendix; types 13 and 14 follow
    // only when their modes are set.
    std::vector<unsigned> types = {5, 8, 10, 11, 12};
    if (file.GetMode(KTLHD_MODE_BRANCHPT)) types.push_back(13);
    if (file.GetMode(KTLHD_MODE_ASSET_MD)) types.push_back(14);
    std::vector<char> all;
    for (unsigned type : types) {
        const unsigned size = file.PrepAppendixByType(type);
        // A type with nothing to write leaves no trace in the appendix.
        if (size == 0) continue;
        std::vector<unsigned char> chunk(size);
        unsigned written = 0;
        file.WriteAppendixToBuffer(type, chunk.data(), written);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    buffer.Alloc(unsigned(all.size()));
    // With no chunks the copy is skipped and the used size becomes 0.
    if (!all.empty()) std::memcpy(buffer.m_pData, all.data(), all.size());
    buffer.m_nuBytesUsed = unsigned(all.size());
    return true;
}
