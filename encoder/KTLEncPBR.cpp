// Peak-bit-rate figures of the lossless part of a stream: regions between branch points, the
// rates a 128 kB decoder buffer needs, and the queries of the finished encode.
//
// The first audio presentation of the container (samples per frame, sample rate, frame count,
// codec delay) is the reference of every frame/time conversion. Peak and average figures are in
// kbit/s; the per-interval and per-frame queries answer in bit/s, as the peak-bit-rate report
// reads them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/NaviTable.h"
#include "streamformat/PBRBuffer.h"

namespace {

constexpr int kPBRBufferKB = 128; // decoder buffer the published peak rate is scheduled for
constexpr int kDiscMediaType = 7; // the container media: the only one with variable-rate figures

int ClampToInt(double v) {
    if (!(v < static_cast<double>(INT_MAX))) return INT_MAX;
    if (!(v > static_cast<double>(INT_MIN))) return INT_MIN;
    return static_cast<int>(v);
}

// Milliseconds as an unsigned 32-bit value: truncated, limited to 0 .. 4,294,967,295.
unsigned ToMilliseconds(double ms) {
    if (!(ms > 0.0)) return 0;
    if (!(ms < 4294967295.0)) return 4294967295u;
    return static_cast<unsigned>(ms);
}

int KbpsToBps(int64_t kbps) {
    return static_cast<int>(std::clamp<int64_t>(kbps * 1000, INT_MIN, INT_MAX));
}

const CKTLHDAudioPresMetaHdr& FirstPresentation(const Config_type& cfg) {
    return *cfg.m_pKTLHDFile->GetAudioPresHdr(0);
}

// Whole frames of codec delay: the frames before the stream proper.
int CodecDelayFrames(const Config_type& cfg) {
    const CKTLHDAudioPresMetaHdr& p = FirstPresentation(cfg);
    return p.nSamplesPerFrame == 0 ? 0 : p.nCodecDelay / p.nSamplesPerFrame;
}

bool HeaderFlag(const Config_type& cfg, unsigned flag) {
    return cfg.m_pKTLHDFile->GetHDHeaderMode(flag);
}

int CoreRateKbps(const Config_type& cfg) {
    return cfg.m_pKTLHDFile->GetCoreSSHdr()->nBitRate;
}

// Rate of a stream without variable-rate figures: the core substream's rate, plus the extension
// substream's average on the container media (each when the header carries it), in kbit/s.
int64_t ConstantRateKbps(const Config_type& cfg) {
    if (cfg.m_nMediaType != kDiscMediaType) return CoreRateKbps(cfg);
    int64_t rate = 0;
    if (HeaderFlag(cfg, CKTLHDMetaHdr::kCoreSubStream)) rate += CoreRateKbps(cfg);
    if (HeaderFlag(cfg, CKTLHDMetaHdr::kExtSubStream)) rate += cfg.m_pKTLHDFile->GetExtSSHdr()->nAvgBitRate;
    return rate;
}

// Region k (1 .. count - 1) runs from boundary k - 1 to the frame before boundary k; the last
// region includes its closing boundary.
struct Region {
    int first;
    int last;
};

Region RegionAt(const CKTLEncTimeDProc& d, int k) {
    const uint32_t* b = d.m_PBRRegions.pData;
    const int first = static_cast<int>(b[k - 1]);
    const int last = k == d.m_nRegionCount - 1 ? static_cast<int>(b[k]) : static_cast<int>(b[k]) - 1;
    return {first, last};
}

// Makes the region the current one and schedules it at the rate a 128 kB buffer needs.
void ScheduleRegion(CKTLEncTimeDProc& d, const Region& r) {
    CPBRBuffer& pbr = *d.m_pPBRBuffer;
    d.m_nRegionStart = r.first;
    d.m_nRegionEnd = r.last;
    pbr.SetBufferState(PBR_STATE_REGION, true);
    pbr.nRegionFirst = r.first;
    pbr.nRegionLast = r.last;
    const int kbps = pbr.GetMaxPBRWithFixedBuffer(0, kPBRBufferKB, true);
    pbr.ScheduleBuffer(KbpsToBps(kbps), true, true);
}

// The region (1 .. count - 1) that holds the frame; 0 when none does.
int RegionHolding(const CKTLEncTimeDProc& d, int frame) {
    for (int k = 1; k < d.m_nRegionCount; ++k) {
        const Region r = RegionAt(d, k);
        if (r.first <= frame && frame <= r.last) return k;
    }
    return 0;
}

bool InCurrentRegion(const CKTLEncTimeDProc& d, int first, int last) {
    const bool none = d.m_nRegionStart == 0 && d.m_nRegionEnd == 0;
    return !none && first >= d.m_nRegionStart && last <= d.m_nRegionEnd;
}

// An information line of the figures: to the information stream and, through the message
// callback, to the encode log.
template <typename... Args> void LogInfo(Config_type& cfg, const char* format, Args... args) {
    cfg.kINFO(format, args...);
    if (cfg.m_pCallback == nullptr) return;
    std::string text = cfg.GetLastMessage();
    cfg.m_pCallback(cfg.m_pOwner, 0, text.data());
}

} // namespace

bool CKTLEncTimeDProc::InitCalPBR() {
    if (m_nOutputFrames <= 0 || !m_Config.m_bLossless || !m_bBlackoutPass || m_nRegionCount > 0 ||
        m_pPBRBuffer == nullptr)
        return true;
    const int frames = m_pPBRBuffer->records.nNumRecords;
    if (frames <= 0) return true;
    const uint32_t lastFrame = static_cast<uint32_t>(frames - 1);

    m_PBRRegions.clear();
    m_PBRRegions += 0u;
    if (!m_Config.m_pKTLHDFile->GetMode(KTLHD_MODE_BRANCHPT)) {
        m_PBRRegions += lastFrame;
    } else {
        const CKTLintA& points = m_Config.m_pKTLHDFile->GetBranchTable()->entries;
        const int64_t delayFrames = CodecDelayFrames(m_Config);
        for (int i = 0; i < points.nCount; ++i) {
            // A branch point within the codec delay's frames does not start a region.
            if (i == 0 && static_cast<int64_t>(points.pData[0]) <= delayFrames + 2) continue;
            m_PBRRegions += points.pData[i];
        }
        // A last branch point at the frame count closes the list itself.
        const bool closed =
            points.nCount > 0 && points.pData[points.nCount - 1] == static_cast<uint32_t>(frames);
        if (!closed) m_PBRRegions += lastFrame;
    }
    m_nRegionCount = m_PBRRegions.nCount;
    return true;
}

bool CKTLEncTimeDProc::CalPBR() {
    if (m_nOutputFrames <= 0 || !m_Config.m_bLossless || m_pPBRBuffer == nullptr) return false;
    CPBRBuffer& pbr = *m_pPBRBuffer;

    pbr.nStartFrame = CodecDelayFrames(m_Config);
    pbr.SetBufferState(PBR_STATE_REGION, false);
    int average = pbr.GetAvgPBR(true, true);

    int peak = 0;
    for (int k = 1; k < m_nRegionCount; ++k) {
        const Region region = RegionAt(*this, k);
        ScheduleRegion(*this, region);
        const int64_t bufferKB = (pbr.nPeakBufferBits + 8191) / 8192;
        const int regionPeak = pbr.GetPBR(true, true, 0, true);
        peak = std::max(peak, regionPeak);
        LogInfo(m_Config, "Region Frame Start=%d End=%d\n", region.first, region.last);
        LogInfo(m_Config, "Region Buffer size (kB): %d\n",
                static_cast<int>(std::min<int64_t>(bufferKB, INT_MAX)));
        LogInfo(m_Config, "Region Peak Bitrate CBR core + VBR Lossless ext (kbps): %d\n", regionPeak);
        LogInfo(m_Config, "Region Avg Bitrate CBR core + VBR Lossless ext (kbps): %d\n", average);
    }

    // The extension substream's figures leave out the constant-rate core.
    if (HeaderFlag(m_Config, CKTLHDMetaHdr::kCoreSubStream)) {
        average = std::max(0, average - CoreRateKbps(m_Config));
        peak = std::max(0, peak - CoreRateKbps(m_Config));
    }
    m_Config.m_pKTLHDFile->SetExtSSPBR(static_cast<unsigned>(peak));
    m_Config.m_pKTLHDFile->SetExtSSAvgBitRate(static_cast<unsigned>(average));
    return true;
}

bool CKTLEncTimeDProc::KTLGetPBR(int& peak, int& average) {
    peak = 0;
    average = 0;
    const bool core = HeaderFlag(m_Config, CKTLHDMetaHdr::kCoreSubStream);
    if (m_Config.m_nMediaType != kDiscMediaType) {
        if (core) peak = average = CoreRateKbps(m_Config);
        return true;
    }
    const bool vbr = HeaderFlag(m_Config, CKTLHDMetaHdr::kVBR);
    if (vbr && !CalPBR()) return false;
    if (core) {
        peak += CoreRateKbps(m_Config);
        average += CoreRateKbps(m_Config);
    }
    if (HeaderFlag(m_Config, CKTLHDMetaHdr::kExtSubStream)) {
        const CKTLHDExtSSMetaHdr& ext = *m_Config.m_pKTLHDFile->GetExtSSHdr();
        peak += static_cast<int>(vbr ? ext.nPeakBitRate : ext.nAvgBitRate);
        average += static_cast<int>(ext.nAvgBitRate);
    }
    return true;
}

int CKTLEncTimeDProc::KTLGetVBRPeakBitRate(int first, int last) {
    if (!m_Config.m_bLossless || m_pPBRBuffer == nullptr) return 0;
    if (first > 0 && static_cast<uint32_t>(first) > FirstPresentation(m_Config).nNumFrames) return 0;
    if (first == 0) first = 1;
    CPBRBuffer& pbr = *m_pPBRBuffer;
    if (m_nRegionCount == 2 || InCurrentRegion(*this, first, last))
        return pbr.GetPeakBitRate(first, last, true, true, 0, 0);

    int best = 0;
    for (int k = 1; k < m_nRegionCount; ++k) {
        const Region region = RegionAt(*this, k);
        if (region.last < first || region.first > last) continue;
        ScheduleRegion(*this, region);
        const int rate =
            pbr.GetPeakBitRate(std::max(region.first, first), std::min(region.last, last), true, true, 0, 0);
        best = std::max(best, rate);
        if (region.last >= last) break;
    }
    return best;
}

int CKTLEncTimeDProc::KTLGetVBRPeakBitRate(int frame) {
    if (!m_Config.m_bLossless || m_pPBRBuffer == nullptr) return 0;
    if (frame > 0 && static_cast<uint32_t>(frame) > FirstPresentation(m_Config).nNumFrames) return 0;
    if (frame == 0) frame = 1;
    if (!InCurrentRegion(*this, frame, frame)) {
        const int k = RegionHolding(*this, frame);
        if (k == 0) return 0;
        ScheduleRegion(*this, RegionAt(*this, k));
    }
    return m_pPBRBuffer->GetPeakBitRate(frame, true, true, 0, 0);
}

int CKTLEncTimeDProc::KTLGetPBRByTimeInterval(int startMs, int endMs) {
    const double duration = PresFrameDuration();
    const uint32_t frames = FirstPresentation(m_Config).nNumFrames;
    if (static_cast<int64_t>(startMs) >= static_cast<int64_t>(KTLGetTotalEncodeTime())) return 0;
    if (m_Config.m_nMediaType != kDiscMediaType || !HeaderFlag(m_Config, CKTLHDMetaHdr::kVBR))
        return KbpsToBps(ConstantRateKbps(m_Config));

    if (endMs < startMs || !(duration > 0.0)) return 0;
    if (startMs >= std::floor(frames * duration * 1000.0 + 0.5)) return 0;
    int first = ClampToInt(std::trunc(startMs / duration / 1000.0));
    if (first == 0) first = 1;
    const int last = ClampToInt(std::trunc(endMs / duration / 1000.0) - 1.0);
    return KTLGetVBRPeakBitRate(first, last);
}

int CKTLEncTimeDProc::KTLGetPBRByFrameIndex(int frame) {
    if (frame > 0 && static_cast<uint32_t>(frame) > FirstPresentation(m_Config).nNumFrames) return 0;
    if (m_Config.m_nMediaType != kDiscMediaType || !HeaderFlag(m_Config, CKTLHDMetaHdr::kVBR))
        return KbpsToBps(ConstantRateKbps(m_Config));
    return KTLGetVBRPeakBitRate(frame);
}

double CKTLEncTimeDProc::PresFrameDuration() const {
    const CKTLHDAudioPresMetaHdr& p = FirstPresentation(m_Config);
    if (p.nMaxSampleRate == 0) return 0.0;
    return static_cast<double>(p.nSamplesPerFrame) / static_cast<double>(p.nMaxSampleRate);
}

unsigned CKTLEncTimeDProc::KTLGetTotalEncodeTime() {
    return ToMilliseconds(PresFrameDuration() * 1000.0 * FirstPresentation(m_Config).nNumFrames);
}

int CKTLEncTimeDProc::KTLGetTotalEncodeFrame() {
    return static_cast<int>(std::min<uint32_t>(FirstPresentation(m_Config).nNumFrames, INT_MAX));
}
