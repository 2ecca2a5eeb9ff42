/*
 * Analyses the peak bit rate of a stream with a lossless extension and schedules it through a
 * smoothing buffer. KTLInitPBRBuffer opens the stream for parsing, KTLReadDataPBRBuffer walks its
 * frames and appends one size and duration record per frame to pPBRBuffer, and
 * KTLSchedulePBRBuffer computes the schedule from those records. KTLGeneratePBRSchedEncFileMain
 * runs these steps in that order, reports the rates and can have the scheduled file written.
 */
#include "decoder/frontend/internal/PBRAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/NaviTable.h"

namespace {

constexpr uint32_t kBitsPerKB = 8192;
constexpr int kMinSmoothingBufferKB = 128;

// Rounds up, so a partly used kilobyte counts in full: 8192 bits give 1, 8193 give 2.
int KBOfBits(int64_t bits) {
    return int((bits + kBitsPerKB - 1) / kBitsPerKB);
}

} // namespace

// Prepares the stream and the buffers once; a later call returns early without opening its path.
// The two unnamed integers have no effect.
bool CKTLDecLLInputApps::KTLInitPBRBuffer(const char* path, int, int, bool bForce, bool bClearSeamless) {
    if (m_pDecStream == nullptr) return false;
    // Already open: for analysis it has its buffer; opened for decoding, it has none to fill.
    if (m_bInit) return pPBRBuffer != nullptr;
    m_pDecStream->bPBRAnalysis = true;
    CKTLDecConfig defaults;
    if (!m_pDecStream->KTLDecodeInit(&defaults, path)) return false;
    CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
    // The decode mode can be asked only after KTLDecodeInit has opened the stream. bForce lets a
    // stream without lossless data through.
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !bForce) {
        decreport::Say("Encoded file is not VBR.\nNo PBR data generated.");
        return false;
    }
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    if (!pPBRBuffer) pPBRBuffer = std::make_unique<CPBRBuffer>();
    pPBRBuffer->Init();
    for (std::unique_ptr<CKTLDecRawFrameBuffer>* buf : {&pOutFrameBuf, &pCoreFrameBuf, &pExtFrameBuf})
        if (!*buf) {
            *buf = std::make_unique<CKTLDecRawFrameBuffer>();
            (*buf)->m_bOwnBuffer = true;
        }
    m_bInit = true;
    nPBRProgress = 0;
    pPBRBuffer->nStartFrame = 1;
    if (IsContainer()) {
        const CKTLHDAudioPresMetaHdr* pres = m_pHDFile ? m_pHDFile->GetAudioPresHdr(0) : nullptr;
        // The codec delay in whole frames: a delay of 1024 samples with 512 per frame gives 2. A
        // container without a usable header starts at 0, a bare stream at 1.
        pPBRBuffer->nStartFrame = pres != nullptr && pres->nSamplesPerFrame != 0
                                      ? int32_t(pres->nCodecDelay / pres->nSamplesPerFrame)
                                      : 0;
    }
    if (bClearSeamless) pPBRBuffer->SetBufferState(PBR_STATE_UNSMOOTHED, false);
    DeriveBranchPoints(false);
    return true;
}

// Builds the list of frames where branches begin, framed by 0 and the total frame count. False
// means no stream or no lossless data; a missing or unreadable table gives true with an empty
// list.
bool CKTLDecLLInputApps::DeriveBranchPoints(bool bSkip) {
    nBranchPts = 0;
    naBranchPts.nCount = 0;
    if (m_pDecStream == nullptr || !m_pDecStream->LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS))
        return false;
    if (!IsContainer() || !m_pHDFile || !m_pHDFile->GetMode(KTLHD_MODE_BRANCHPT) || bSkip) return true;
    CKTLHDBranchTable* table = m_pHDFile->GetBranchTable();
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile->GetAudioPresHdr(0);
    if (table == nullptr || pres == nullptr) return true;
    if (table->bDeferred && !table->ReadTable()) return true;
    // The stated count is capped by the entries really held, so the indexing below stays within
    // the array.
    const unsigned n = std::min<unsigned>(table->nEntries, unsigned(std::max(table->entries.nCount, 0)));
    const uint32_t frames = pres->nNumFrames;
    const uint32_t delayFrames = pres->nSamplesPerFrame != 0 ? pres->nCodecDelay / pres->nSamplesPerFrame : 0;
    const bool addLast = n == 0 || table->entries.pData[n - 1] != frames;
    naBranchPts.realloc(int(n) + (addLast ? 3 : 2));
    auto add = [&](uint32_t frame) { naBranchPts += frame; };
    add(0);
    // A first entry within two frames of the codec delay is left out, as the 0 just added stands
    // for it. With a delay of 2 frames, entries 4 and 500 of 800 frames give 0, 500, 800.
    if (n > 0 && table->entries.pData[0] > delayFrames + 2) add(table->entries.pData[0]);
    for (unsigned i = 1; i < n; ++i)
        add(table->entries.pData[i]);
    if (addLast) add(frames);
    nBranchPts = naBranchPts.nCount;
    return true;
}

bool CKTLDecLLInputApps::KTLExtractPBRBufferFrame(int n, bool bDurationFromXLL) {
    if (m_pDecStream == nullptr || !pPBRBuffer || !m_pDecStream->KTLFillSingleFrame(false)) return false;
    return GetSubStrmPBRBufferFrame(n, int(m_pDecStream->LossyEngine().m_nCoreFrameBytes), pPBRBuffer.get(),
                                    bDurationFromXLL);
}

// Records the first asset of the frame's first extension substream. The counter rises before the
// checks, so messages number frames from 1, while the stored nFrame starts at 0.
bool CKTLDecLLInputApps::GetSubStrmPBRBufferFrame(int, int nCoreFrameBytes, CPBRBuffer* pBuf,
                                                  bool bDurationFromXLL) {
    if (m_pDecStream == nullptr || pBuf == nullptr) return false;
    ++nPBRFrameCounter;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    if (frame.subStreams.empty()) return false;
    const CKTLDecSubStreamFrame& sub = frame.subStreams[0];
    const CKTLSubStrmHdr& hdr = m_pDecStream->SubStreamHeader(sub.nIndex);
    const CKTLAssetHeader* asset = hdr.nuNumAssets > 0 ? hdr.GetAssetHdrByIndex(0) : nullptr;
    if (asset == nullptr) return false;
    const uint32_t xllSize = asset->GetCompFsize(KTL_EXSUBSTREAM_XLL);
    unsigned xllOffset = 0;
    CKTLSubStrmHdr& navHdr = const_cast<CKTLSubStrmHdr&>(hdr);
    navHdr.GetAssetCompNavOffset(0, KTL_EXSUBSTREAM_XLL, xllOffset);
    // The sum is taken in 64 bits so that it cannot wrap. The second test keeps nuExtSSFsize -
    // xllSize below from going under zero.
    if (uint64_t(xllOffset) + xllSize > sub.bytes.size() || xllSize > hdr.nuExtSSFsize) {
        decreport::Say("Lossless data of frame #%u passes the end of its extension substream.\n",
                       nPBRFrameCounter);
        return false;
    }
    double duration = 0.0;
    // Without static fields the substream header offers no duration to use, so it comes from the
    // lossless header.
    if (bDurationFromXLL || !hdr.bStaticFieldsPresent) {
        if (!DurationFromLosslessHeader(sub.bytes.data() + xllOffset, xllSize, duration)) return false;
    } else {
        duration = hdr.ExSSFrameDuration;
    }
    // Values that hold for the whole stream are taken from the first frame only. A nonzero buffer
    // size there marks the stream as already rate controlled, which ends the later analysis early.
    if (nPBRFrameCounter == 1) {
        pBuf->rFrameDuration = duration;
        pBuf->nFixedBitsPerFrame = nCoreFrameBytes * 8;
        if (asset->nuPeakBRCntrlBuffSzkB != 0) {
            pBuf->SetBufferState(PBR_STATE_OWN_BUFSIZE, true);
            pBuf->nPeakBufferBits = int64_t(asset->nuPeakBRCntrlBuffSzkB) * kBitsPerKB;
        }
    }
    CPBRData rec;
    rec.nFrame = int32_t(nPBRFrameCounter - 1);
    // Lossless bytes are the variable part and the rest of the substream the constant part: 5000
    // of 6000 bytes give 40000 and 8000 bits. The core is counted apart, in nFixedBitsPerFrame.
    rec.nVBRBits = int32_t(xllSize * 8);
    rec.nCBRBits = int32_t((hdr.nuExtSSFsize - xllSize) * 8);
    rec.rFrameDuration = duration;
    rec.SetSubStrmPos(sub.nPos);
    rec.nXLLOffset = xllOffset;
    pBuf->AddPBRData(rec);
    return true;
}

// Lends the lossless engine a private copy of the frame, unpacks its header and divides samples by
// rate. On failure duration is left unchanged.
bool CKTLDecLLInputApps::DurationFromLosslessHeader(const unsigned char* xll, uint32_t size,
                                                    double& duration) {
    CDecLossLessEngine& ll = *m_pDecStream->Engine().m_pLossLessEngine;
    std::vector<int> words((size + 3) / 4, 0);
    // The engine takes 32-bit words with the first byte on top: 11 22 33 44 becomes 0x11223344. A
    // short last word is filled with zeros.
    for (uint32_t i = 0; i < size; ++i)
        words[i / 4] = int(uint32_t(words[i / 4]) | uint32_t(xll[i]) << (24 - 8 * (i % 4)));
    const int* before = ll.m_pnLLFrame;
    const int beforeBytes = ll.m_nFrmLossLessBytes;
    ll.m_pnLLFrame = words.data();
    ll.SetNumFrmLossLessBytes(int(size));
    const bool ok = size > 0 && ll.UnpackLLFrame(true) && ll.GetSampleRate(0) != 0;
    if (ok) duration = double(ll.GetNumSamples(0, true)) / double(ll.GetSampleRate(0));
    // Must run on success and failure alike, since words is destroyed on return and the engine
    // would keep pointing into it.
    ll.m_pnLLFrame = before;
    ll.SetNumFrmLossLessBytes(beforeBytes);
    if (!ok) decreport::Say("Lossless frame header of frame #%u does not unpack.\n", nPBRFrameCounter);
    return ok;
}

bool CKTLDecLLInputApps::KTLReadDataPBRBuffer(int n, bool bDurationFromXLL, bool, bool bStopIfControlled) {
    // The block-read cache was bound to the stream when it was opened; binding it again here
    // would move the reads back to the first frame.
    if (!m_bInit || !pPBRBuffer || !m_bUseReadBlockBuffer) return false;
    const CKTLHDAudioPresMetaHdr* pres = IsContainer() && m_pHDFile ? m_pHDFile->GetAudioPresHdr(0) : nullptr;
    const uint32_t expected = pres != nullptr ? pres->nNumFrames : 0;
    unsigned read = 0;
    // The end of the stream and a frame that cannot be recorded both end the loop, and the result
    // is true either way.
    while (KTLExtractPBRBufferFrame(n, bDurationFromXLL)) {
        ++read;
        if (expected != 0) {
            const double pct = double(read) * 100.0 / double(expected);
            // 250 of 1000 expected frames give 25. The clamp comes before the cast because
            // converting an out-of-range double to unsigned is undefined.
            nPBRProgress = unsigned(std::clamp(pct, 0.0, 4294967295.0));
        }
        // The state is set by the first frame, so a controlled stream is left after one record.
        if (bStopIfControlled && pPBRBuffer->GetBufferState(PBR_STATE_OWN_BUFSIZE)) break;
    }
    nPBRProgress = 100;
    return true;
}

bool CKTLDecLLInputApps::KTLSchedulePBRBuffer(int nBitRate, bool bInclCBR) {
    if (!pPBRBuffer) return false;
    pPBRBuffer->SetBufferState(PBR_STATE_NAV_STORED, false); // a new schedule needs its walk stored again
    return pPBRBuffer->ScheduleBuffer(nBitRate, bInclCBR, true);
}

// True tells that the frames were read; the result of the scheduling is not passed on.
bool CKTLDecLLInputApps::KTLExtractPBRBuffer(const char* path, int nBitRate, int a, int b, bool bInclCBR) {
    if (!KTLInitPBRBuffer(path, a, b, false, false) || !KTLReadDataPBRBuffer(a, false, false, false))
        return false;
    KTLSchedulePBRBuffer(nBitRate, bInclCBR);
    return true;
}

bool CKTLDecLLInputApps::KTLGeneratePBRSchedEncFileMain(const char* path, int& nPeakKbps, int& nAvgKbps,
                                                        bool bWriteFile, bool bClearSeamless) {
    // With an empty path the records collected by an earlier call are used again, which requires
    // its buffers to exist.
    if (path != nullptr && *path != '\0') {
        if (!KTLInitPBRBuffer(path, 0, 0, false, bClearSeamless) ||
            !KTLReadDataPBRBuffer(0, false, false, false))
            return false;
    } else if (!pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf) {
        return false;
    }
    CPBRBuffer& buf = *pPBRBuffer;
    const bool report = !bPBRReportOff;
    // Peak and average must be taken before the scheduling below, as they describe the unsmoothed
    // stream.
    const int peakUnsmoothed = buf.GetPBR(false, true, 0, true);
    nAvgKbps = buf.GetAvgPBR(true, true);
    // A stream with its own buffer size is only reported: nothing is scheduled, and no file is
    // written even with bWriteFile.
    if (buf.GetBufferState(PBR_STATE_OWN_BUFSIZE)) {
        if (report) {
            decreport::Say("Encoded file already contains PBR control\n");
            decreport::Say("Peak Bitrate CBR core + VBR Lossless ext (kbps): %d\n", peakUnsmoothed);
            decreport::Say("Avg Bitrate CBR core + VBR Lossless ext (kbps): %d\n", nAvgKbps);
        }
        nPeakKbps = peakUnsmoothed;
        if (report) decreport::Say("Buffer size (kB): %d\n", KBOfBits(buf.nPeakBufferBits));
        return true;
    }
    if (report)
        decreport::Say("Peak Bitrate CBR core + VBR Lossless ext (kbps) w/o buffer: %d\n", peakUnsmoothed);
    // The rate is found for a 128 kB buffer and is in kbps, hence the factor 1000 when scheduling.
    const int rate = buf.GetMaxPBRWithFixedBuffer(0, kMinSmoothingBufferKB, true);
    KTLSchedulePBRBuffer(rate * 1000, true);
    // Read after the scheduling.
    const int occupancyKB = KBOfBits(buf.nPeakBufferBits);
    if (buf.GetBufferState(PBR_STATE_UNSMOOTHED)) {
        if (occupancyKB < kMinSmoothingBufferKB && report)
            decreport::Say("Buffer size (kB): %d for NON Seamless Switch\n", occupancyKB);
    } else if (occupancyKB < kMinSmoothingBufferKB) {
        decreport::Say("Buffer size (kB): %d actual occupancy\n", occupancyKB);
    }
    // The reported size never falls below the minimum: an occupancy of 90 is shown as 128, one of
    // 200 as 200.
    const int reportedKB = std::max(occupancyKB, kMinSmoothingBufferKB);
    nPeakKbps = buf.GetPBR(true, true, 0, true);
    if (report) {
        decreport::Say("Buffer size (kB): %d\n", reportedKB);
        decreport::Say("Peak Bitrate CBR core + VBR ext (kbps): %d\n", nPeakKbps);
        decreport::Say("Avg Bitrate CBR core + VBR ext (kbps): %d\n", nAvgKbps);
    }
    // Both rates are already set here, so the caller has them even when writing fails.
    if (bWriteFile && !KTLGeneratePBRScheduledEncFile(path, false)) return false;
    return true;
}

// Takes effect from the next KTLGeneratePBRSchedEncFileMain call. Messages from opening the stream
// and from the frame checks do not depend on it.
bool CKTLDecLLInputApps::KTLPBR_Disable_Screen_Report(bool bOff) {
    bPBRReportOff = bOff;
    return true;
}
