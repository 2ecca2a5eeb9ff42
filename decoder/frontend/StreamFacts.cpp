// Facts of a decoded stream gathered in one record: duration and bit rates of a stream without
// a container (from its file size and the frames read first) and of a container (from its
// chunks), the layout of the decoded channels, the embedded down-mix flags and the stream kind.
#include <cstdint>
#include <sys/stat.h>

#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDChunks.h"

namespace {

int64_t FileBytes(const std::string& path) {
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return -1;
    return int64_t(info.st_size);
}

// kbit/s of `bytes` per frame of `samples` at `rate` Hz, truncated: bytes / (samples / rate) x
// 8 / 1000, worked in integers so that a whole rate is not lost to the rounding of a quotient.
unsigned Kbps(uint64_t bytes, unsigned samples, unsigned rate) {
    if (samples == 0) return 0;
    return unsigned(bytes * 8u * rate / (uint64_t(samples) * 1000u));
}

} // namespace

unsigned CKTLDecStream::FactsRate() const {
    if (m_bHaveAsset) return m_Asset.nuMaxSampleRate;
    const CFrame* core = LossyEngine().CoreFrame();
    return core != nullptr && core->m_Hdr.nSampleRate > 0 ? unsigned(core->m_Hdr.nSampleRate) : 0u;
}

unsigned CKTLDecStream::FactsSamplesPerFrame(unsigned rate) const {
    // Mixed out in pieces, a frame is the piece a call gives.
    if (MixPieceModeOn()) return KTLDecGetNumPrmSamplesPerFrame(rate);
    return m_nSamplesPerFrame;
}

bool CKTLDecStream::GetNonKTLHDTotalTime(double& frameDuration, unsigned& durationMs, unsigned& totalKbps,
                                         unsigned& coreKbps) const {
    frameDuration = 0.0;
    durationMs = totalKbps = coreKbps = 0;
    if (m_Input.IsContainer()) return false;
    const CKTLDecEngine* first = GetFirstActiveAsset();
    if (first == nullptr) return false;
    const unsigned rate = FactsRate();
    const unsigned samples = FactsSamplesPerFrame(rate);
    if (rate == 0 || samples == 0) return false;
    frameDuration = double(samples) / double(rate);
    if (m_Input.m_strFileName.empty()) return false;
    const int64_t size = FileBytes(m_Input.m_strFileName);
    if (size < 0) return true;
    const CDecLossyEngine& lossy = *first->m_pLossyEngine;
    // A raw stream file (also WAV-wrapped) counts frames by the distance the sync search found
    // between them, padding included; a compact file by its core and substream bytes.
    uint64_t frameBytes = uint64_t(m_nFirstCoreBytes) + m_nFirstExtBytes;
    if (m_Input.IsRawFile() && m_Search.FrameSize() != 0) frameBytes = m_Search.FrameSize();
    if (m_nFirstCoreBytes != 0) coreKbps = Kbps(m_nFirstCoreBytes, samples, rate);
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) totalKbps = Kbps(frameBytes, samples, rate);
    if (frameBytes == 0) return true;
    const uint64_t frames = uint64_t(size) / frameBytes;
    durationMs = unsigned(frames * 1000u * samples / rate);
    return true;
}

bool CKTLDecStream::GetDecInfo(CDecLossyEngine* engine, sKTLDecInfo* info) {
    if (info == nullptr) return false;
    *info = sKTLDecInfo{};
    CKTLDecEngine* asset = GetFirstActiveAsset();
    if (asset == nullptr || m_nFramesDecoded == 0) return false;
    const CDecLossyEngine& lossy = engine != nullptr ? *engine : *asset->m_pLossyEngine;

    // The decoded channels: every buffer that holds samples and says which channel it is.
    info->bStereoOutputAllowed = asset->AllowStereoOuput(true, 0);
    for (const CBufferAudioCh& b : lossy.m_DecBuffer) {
        if (b.nNumSamples == 0) continue;
        unsigned mask = 0;
        int a = 0, s = 0, c = 0;
        const bool byMask = b.GetChMask(mask);
        if (!byMask && !(b.GetSpeakerCfg(a, s, c) && (a | s | c) != 0)) continue;
        ++info->nNumChannels;
        info->nSampleRate = b.GetSampleRate(false);
        info->nBitsPerSample = b.nBitWidth;
        if (byMask) info->nChMask |= mask;
    }

    const CKTLHDFile* file = m_Input.m_pHDFile.get();
    const bool lossless = lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS);
    if (m_Input.IsContainer() && file != nullptr) {
        const CKTLHDAudioPresMetaHdr* pres = file->GetAudioPresHdr(0);
        if (pres != nullptr && pres->nMaxSampleRate != 0) {
            const unsigned samples = MixPieceModeOn() ? KTLDecGetNumPrmSamplesPerFrame(pres->nMaxSampleRate)
                                                      : pres->nSamplesPerFrame;
            info->dFrameDuration = double(samples) / double(pres->nMaxSampleRate);
            // Whole milliseconds of all the frames, truncated (in integers: a whole number of
            // milliseconds is not lost to the rounding of the frame's duration).
            info->nTotalTimeMs =
                int(uint64_t(pres->nSamplesPerFrame) * pres->nNumFrames * 1000u / pres->nMaxSampleRate);
        }
        CKTLHDFile* chunks = m_Input.m_pHDFile.get();
        if (const CKTLHDCoreSSMetaHdr* core = chunks->GetCoreSSHdr(); core != nullptr) {
            info->nCoreBitRate = core->nBitRate;
            info->nTotalBitRate += core->nBitRate;
            info->nPeakBitRate += core->nBitRate;
            info->nAvgBitRate += core->nBitRate;
        }
        if (const CKTLHDExtSSMetaHdr* ext = chunks->GetExtSSHdr(); ext != nullptr) {
            // A variable rate has no average to add to: the average is then unknown (0).
            info->nAvgBitRate = ext->nAvgBitRate == 0 ? 0 : info->nAvgBitRate + int(ext->nAvgBitRate);
            const CKTLHDMetaHdr* meta = file->GetMetaHdr();
            if (meta != nullptr && meta->GetMetaDataMode(CKTLHDMetaHdr::kVBR)) {
                info->nPeakBitRate += int(ext->nPeakBitRate);
            } else {
                info->nPeakBitRate += int(ext->nAvgBitRate);
                info->nTotalBitRate += int(ext->nAvgBitRate);
            }
        }
    } else {
        unsigned ms = 0, total = 0, core = 0;
        GetNonKTLHDTotalTime(info->dFrameDuration, ms, total, core);
        info->nTotalTimeMs = int(ms);
        info->nTotalBitRate = int(total);
        info->nCoreBitRate = int(core);
        if (!lossless) info->nPeakBitRate = info->nAvgBitRate = info->nTotalBitRate;
    }

    float dB = 0.0f;
    if (GetDialNormdB(dB)) info->fDialNormdB = dB;
    if (asset->GetEmbeddedStereoDmixFlag()) info->nEmbeddedDmixFlags |= 1u;
    if (asset->GetEmbeddedSixChDmixFlag()) info->nEmbeddedDmixFlags |= 2u;
    if (asset->GetEmbeddedStereoDmixCoeffFlag()) info->nEmbeddedDmixFlags |= 4u;
    if (asset->GetEmbeddedSixChDmixCoeffFlag()) info->nEmbeddedDmixFlags |= 8u;
    if (asset->GetLtRtFlag()) info->nEmbeddedDmixFlags |= 0x20u;
    info->nStreamKind = StreamKind(*asset, lossy);
    return true;
}

// An asset of an extension substream is told by its descriptor's coding components (its
// lossless, LBR or core-less coding); an asset of a core substream without one by its core
// frame's extension; an asset without a core frame or a descriptor is of kind 0.
int CKTLDecStream::StreamKind(const CKTLDecEngine& asset, const CDecLossyEngine& lossy) const {
    const CKTLDecSubStream* d = GetFirstActiveSubStream();
    if (d == nullptr) return 0;
    if (!d->GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM)) {
        if (lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) || lossy.GetDecodeMode(KTLDEC_DMODE_LBR) ||
            lossy.GetDecodeMode(KTLDEC_DMODE_IN_EXT_SUBSTREAM))
            return 0;
        const CFrame* core = lossy.CoreFrame();
        if (core == nullptr) return 0;
        const CCoreFrameHeader& h = core->m_Hdr;
        if (h.nEXT_AUDIO != 0) {
            switch (h.nEXT_AUDIO_ID) {
            case 0:
                return 4; // XCh
            case 2:
                return 8; // X96
            case 6:
                return 16; // XXCH
            default:
                return 1;
            }
        }
        return h.bES ? 2 : 1;
    }
    const CKTLAssetHeader* a = asset.FrameDescriptor();
    if (a == nullptr) return 0;
    if (a->IsCompTypeIncluded(KTL_EXSUBSTREAM_XLL)) return 64;
    if (!a->IsCompTypeIncluded(KTL_EXSUBSTREAM_CORE)) {
        if (a->IsCompTypeIncluded(KTL_EXSUBSTREAM_LBR)) return a->bDecodeAssetInSecondaryDecoder ? 0 : 128;
        return 32;
    }
    return 0;
}
