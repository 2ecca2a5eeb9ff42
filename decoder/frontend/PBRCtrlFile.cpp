// The peak-bit-rate-controlled stream file: a copy of a lossless container flagged VBR whose
// frames are rebuilt by the schedule, flagged PBR-scheduled with its new rates and buffer size,
// proved by MD5 against the bytes produced in memory.
//
// The output and its navigation text are written under temporary names beside the output and
// renamed only once the whole file is written and proved; a failed or aborted generation
// leaves neither behind.
#include <md5.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "decoder/frontend/internal/TempOutput.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/NaviTable.h"

namespace {

constexpr unsigned kNavTableMinEntries = 1000000;
constexpr unsigned kNavTableGrowBy = 200000;
constexpr size_t kProofBlockBytes = 1000000;

void Hex(const unsigned char digest[16], std::string& out) {
    static const char* const kDigits = "0123456789abcdef";
    out.clear();
    for (int i = 0; i < 16; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
}

bool WriteAll(FILE* f, const unsigned char* bytes, size_t n, MD5_CTX* md5) {
    if (n == 0) return true;
    if (std::fwrite(bytes, 1, n, f) != n) return false;
    if (md5 != nullptr) MD5Update(md5, bytes, n);
    return true;
}

} // namespace

std::string PBRCtrlBaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path; // no extension in the last path component: the whole path is the base
    return path.substr(0, dot);
}

bool CKTLDecLLInputApps::KTLVerifyPBRScheduledEncFile(const std::string& name,
                                                      const unsigned char* pDataDigest,
                                                      const unsigned char* pHeaderDigest,
                                                      unsigned nHeaderBytes, std::string& hexDigest,
                                                      const char* shownAs) {
    decreport::Say("\n\nPerforming MD5 verification on the data created in memory by the PBR smoothing.\n");
    hexDigest.clear();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!f) return false;
    std::vector<unsigned char> block(kProofBlockBytes);
    MD5_CTX header, data, whole;
    MD5Init(&header);
    MD5Init(&data);
    MD5Init(&whole);
    size_t want = nHeaderBytes;
    while (want > 0) {
        const size_t got = std::fread(block.data(), 1, std::min(want, block.size()), f.get());
        if (got == 0) return false;
        MD5Update(&header, block.data(), got);
        MD5Update(&whole, block.data(), got);
        want -= got;
    }
    unsigned char digest[16];
    MD5Final(digest, &header);
    if (pHeaderDigest != nullptr && !std::equal(digest, digest + 16, pHeaderDigest)) return false;
    for (size_t got; (got = std::fread(block.data(), 1, block.size(), f.get())) > 0;) {
        MD5Update(&data, block.data(), got);
        MD5Update(&whole, block.data(), got);
    }
    if (std::ferror(f.get())) return false;
    MD5Final(digest, &data);
    if (pDataDigest != nullptr && !std::equal(digest, digest + 16, pDataDigest)) return false;
    MD5Final(digest, &whole);
    Hex(digest, hexDigest);
    decreport::Say(
        "\n\nThe recorded file exactly matches the data created in memory by the PBR smoothing.\n");
    decreport::Say("The MD5 hash for the file is:\n");
    decreport::Say("%s *%s\n\n", hexDigest.c_str(), shownAs != nullptr ? shownAs : name.c_str());
    return true;
}

namespace {

// The appendix chunks a container can carry after its stream data, by mode bit.
constexpr unsigned kAppendixModeBits[] = {KTLHD_MODE_NAVI,     KTLHD_MODE_TIMECODE, KTLHD_MODE_BUILDVER,
                                          KTLHD_MODE_FILEINFO, KTLHD_MODE_BLACKOUT, KTLHD_MODE_BRANCHPT,
                                          KTLHD_MODE_ASSET_MD};

} // namespace

// One controlled file being written: the output and its navigation text under temporary names,
// the header written first and rewritten at the end, the frames appended with their table
// entries, navigation lines and MD5 of the data. Finish() proves the file and puts it in place;
// an object destroyed before that leaves nothing behind.
class CKTLDecLLInputApps::PBRCtrlWriter {
  public:
    // keptChunks: the mode bits of the appendix chunks the output carries when the input has
    // them; the input's other appendix chunks are left out of the output (their bits cleared in
    // the model while it is written, so that no part of the file speaks of them).
    PBRCtrlWriter(CKTLDecLLInputApps& in, CKTLHDFile& hd, const std::string& base, unsigned keptChunks)
        : in_(in), hd_(hd), base_(base), outName_(base + "PBRCtrl.ktlhd"), out_(outName_) {
        MD5Init(&dataMD5_);
        MD5Init(&headerMD5_);
        for (const unsigned bit : kAppendixModeBits) {
            if ((bit & keptChunks) == 0 && hd_.GetMode(bit)) {
                dropped_ |= bit;
                hd_.SetMode(bit, false);
            }
        }
    }
    ~PBRCtrlWriter() {
        in_.CloseNavFile();
        for (const unsigned bit : kAppendixModeBits) {
            if ((dropped_ & bit) != 0) hd_.SetMode(bit, true);
        }
    }

    // Creates the output (and with bNavFile the navigation text, headed) and writes the header
    // with the stream size still 0. frames sizes the navigation table.
    bool Open(bool bNavFile, int frames, double frameSamples, unsigned refClock) {
        withNav_ = hd_.GetMode(KTLHD_MODE_NAVI) && hd_.GetNavTable() != nullptr;
        if (withNav_) {
            CKTLHDNavTable& nav = *hd_.GetNavTable();
            nav.bDeferred = false;
            nav.nEntries = 0;
            nav.entries.nCount = 0;
            hd_.InitNavTableSize(std::max<unsigned>(unsigned(std::max(frames, 0)), kNavTableMinEntries),
                                 kNavTableGrowBy);
        }
        if (out_.File() == nullptr) {
            decreport::SayErr("Error opening %s for write.\n", outName_.c_str());
            return false;
        }
        frameSamples_ = frameSamples;
        if (bNavFile) {
            navText_ = std::make_unique<TempOutput>(base_ + "PBRCtrl_NavTbl.txt");
            if (navText_->File() == nullptr || !in_.OpenNavFile(navText_->Name().c_str())) {
                decreport::SayErr("Error opening %sPBRCtrl_NavTbl.txt for write.\n", base_.c_str());
                return false;
            }
            navText_->Close(); // the navigation writer holds its own handle on the file
            if (!in_.WriteNavTblHeader((unsigned long long)(double(frames) * frameSamples + 0.5), refClock))
                return false;
        }
        hd_.GetStreamChunk()->nStreamSize = 0;
        header_.assign(hd_.PrepHeader(), 0);
        unsigned written = 0;
        if (!hd_.WriteHeaderToBuffer(header_.data(), written) ||
            !WriteAll(out_.File(), header_.data(), header_.size(), nullptr)) {
            decreport::Say("Writing the header of %s failed.\n", outName_.c_str());
            return false;
        }
        if (withNav_) hd_.GetNavTable()->nStreamStart = header_.size();
        return true;
    }

    // Appends output frame k (from 0 in the whole output): table entry, bytes, navigation line.
    // A write that fails or ends where the running total does not say fails with a message.
    bool Frame(int k, const unsigned char* core, unsigned nCore, const unsigned char* ext, unsigned nExt) {
        const uint64_t pos = header_.size() + streamBytes_;
        if (withNav_) hd_.AddSeekData(unsigned(k) + 1, pos);
        if (!WriteAll(out_.File(), core, nCore, &dataMD5_) || !WriteAll(out_.File(), ext, nExt, &dataMD5_)) {
            decreport::Say("Writing frame %d of %s failed.\n", k, outName_.c_str());
            return false;
        }
        streamBytes_ += uint64_t(nCore) + nExt;
        const long long at = ftello(out_.File());
        if (at != (long long)(header_.size() + streamBytes_)) {
            decreport::Say("Frame %d written at a wrong position (%lld, expected %llu).\n", k, at,
                           (unsigned long long)(header_.size() + streamBytes_));
            return false;
        }
        if (navText_) {
            const unsigned long long samplePos = (unsigned long long)(double(k) * frameSamples_ + 0.5);
            if (!in_.WriteNavFileEntry(samplePos, pos, nCore, nExt)) return false;
        }
        return true;
    }

    // After output frame k was rebuilt into the input's frame buffers: the progress line, the
    // stop request (false when made), then the frame appended.
    bool Rebuilt(int k, unsigned nCore, unsigned nExt) {
        decreport::Say("Updated Frame Num:%d\r", in_.m_nFrameCount);
        if (in_.bPBRCtrlAbort.load()) {
            decreport::Say("\n");
            return false;
        }
        return Frame(k, in_.pCoreFrameBuf->m_pbBuffer, nCore, in_.pExtFrameBuf->m_pbBuffer, nExt);
    }

    // The final header at offset 0, the appendix after the stream, then the proof under the
    // final name; a file that does not prove is removed. The digest goes to m_strPBRCtrlDigest.
    bool Finish() {
        hd_.GetStreamChunk()->nStreamSize = streamBytes_;
        std::vector<unsigned char> finalHeader(hd_.PrepHeader());
        std::vector<unsigned char> appendix(hd_.PrepAppendix());
        unsigned written = 0, written2 = 0;
        if (finalHeader.size() != header_.size() || !hd_.WriteHeaderToBuffer(finalHeader.data(), written) ||
            !hd_.WriteAppendixToBuffer(appendix.data(), written2) || fseeko(out_.File(), 0, SEEK_SET) != 0 ||
            !WriteAll(out_.File(), finalHeader.data(), finalHeader.size(), &headerMD5_) ||
            fseeko(out_.File(), 0, SEEK_END) != 0 ||
            !WriteAll(out_.File(), appendix.data(), appendix.size(), &dataMD5_) || !out_.Close()) {
            decreport::Say("Writing the header or appendix of %s failed.\n", outName_.c_str());
            return false;
        }
        // The navigation text reaches its file only when it is closed: a failed close fails the file.
        if (!in_.CloseNavFile()) {
            decreport::Say("Writing the navigation text of %s failed.\n", outName_.c_str());
            return false;
        }
        unsigned char dataDigest[16], headerDigest[16];
        MD5Final(dataDigest, &dataMD5_);
        MD5Final(headerDigest, &headerMD5_);
        // Proved under the temporary name (the proof names the final one), then put in place.
        std::string digest;
        if (!in_.KTLVerifyPBRScheduledEncFile(out_.Name(), dataDigest, headerDigest,
                                              unsigned(finalHeader.size()), digest, outName_.c_str())) {
            decreport::Say("%s does not read back as written: not kept.\n", outName_.c_str());
            return false;
        }
        // A failed rename leaves whatever the final name held; once the file is in place, a
        // navigation text that cannot follow it takes it back out.
        if (!out_.Keep()) {
            decreport::Say("%s could not be put in place.\n", outName_.c_str());
            return false;
        }
        if (navText_ && !navText_->Keep()) {
            std::remove(outName_.c_str());
            decreport::Say("%s could not be put in place.\n", outName_.c_str());
            return false;
        }
        in_.m_strPBRCtrlDigest = digest;
        return true;
    }

  private:
    CKTLDecLLInputApps& in_;
    CKTLHDFile& hd_;
    std::string base_, outName_;
    TempOutput out_;
    std::unique_ptr<TempOutput> navText_;
    std::vector<unsigned char> header_;
    unsigned dropped_ = 0; // appendix chunks of the input left out, restored in the model at the end
    MD5_CTX dataMD5_, headerMD5_;
    uint64_t streamBytes_ = 0;
    double frameSamples_ = 0.0;
    bool withNav_ = false;
};

bool CKTLDecLLInputApps::PBRCtrlInputUsable(const char* path, bool bNeedSchedule) {
    if (!IsContainer() || (m_nStreamMode & KTLDEC_SMODE_VBR) == 0 || !m_pHDFile) {
        decreport::SayErr("Encoded file %s is not VBR.\n", path);
        return false;
    }
    if (!PBRRescheduled()) {
        decreport::SayErr("Encoded file %s already contains PBR control.\n", path);
        return false;
    }
    if (bNeedSchedule && !pPBRBuffer->GetBufferState(PBR_STATE_SCHEDULED)) {
        decreport::Say(
            "No transmit schedule: a peak-bit-rate-controlled file needs the stream scheduled first.\n");
        return false;
    }
    const CKTLHDNavTable* srcNav = m_pHDFile->GetNavTable();
    if (m_pHDFile->GetMode(KTLHD_MODE_NAVI) && srcNav != nullptr && srcNav->nFrameInterval == 0) {
        decreport::Say("Navigation table of %s has no frame interval.\n", path);
        return false;
    }
    return true;
}

void CKTLDecLLInputApps::PBRCtrlHeaderRates(int nAvgKbps, int nPeakKbps, unsigned nBufferKB) {
    CKTLHDFile& hd = *m_pHDFile;
    const int coreKbps = hd.GetMode(KTLHD_MODE_CORESS) && hd.GetCoreSSHdr() ? hd.GetCoreSSHdr()->nBitRate : 0;
    hd.SetExtSSAvgBitRate(unsigned(std::max(nAvgKbps - coreKbps, 0)));
    hd.SetExtSSPBR(unsigned(std::max(nPeakKbps - coreKbps, 0)));
    hd.SetExtSSPBRBufSize(nBufferKB);
}

bool CKTLDecLLInputApps::KTLGeneratePBRScheduledEncFile(const char* path, bool bNavFile) {
    m_strPBRCtrlDigest.clear();
    // A stop request from before this generation is dropped; one from now on ends it, also
    // while the output is being created.
    bPBRCtrlAbort = false;
    if (path == nullptr || *path == '\0' || !pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf)
        return false;
    CPBRBuffer& buf = *pPBRBuffer;
    const unsigned bufferKB = PBRNominalBufferKB(buf.nPeakBufferBits);
    if (!PBRCtrlInputUsable(path, true)) return false;

    // Header changes: PBR-scheduled, the new rates less the core substream's, the buffer size.
    m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
    PBRCtrlHeaderRates(buf.GetAvgPBR(true, true), buf.GetPBR(true, true, 0, true), bufferKB);
    const int frames = std::min(buf.nLastFrame + 1, buf.records.nNumRecords);
    // The output carries the navigation table and the timecode of the input.
    PBRCtrlWriter w(*this, *m_pHDFile, PBRCtrlBaseName(path), KTLHD_MODE_NAVI | KTLHD_MODE_TIMECODE);
    const double frameSamples = buf.rFrameDuration * double(std::max(m_nPresSampleRate, 1u));
    if (!w.Open(bNavFile, frames, frameSamples, m_RebuildHdr.nuRefClockCode)) return false;

    m_Nav = CPBRNavState{};
    m_nFrameCount = 0;
    for (int k = 0; k < frames; ++k) {
        unsigned core = 0, ext = 0;
        if (!KTLGeneratePBRScheduledFrame(0, k, core, ext, false)) {
            decreport::Say("\nFrame %d of the peak-bit-rate-controlled file could not be rebuilt.\n", k);
            return false;
        }
        if (!w.Rebuilt(k, core, ext)) return false;
        ++m_nFrameCount;
    }
    decreport::Say("\n");
    return w.Finish();
}

bool CKTLDecLLInputApps::KTLGenerateWholePBRScheduledEncFile(const char* path, int* nPeakKbps, int* nAvgKbps,
                                                             bool bOneSegment, bool bNavFile) {
    m_strPBRCtrlDigest.clear();
    bPBRCtrlAbort = false;
    if (nPeakKbps != nullptr) *nPeakKbps = 0;
    if (nAvgKbps != nullptr) *nAvgKbps = 0;
    if (path == nullptr || *path == '\0' || !pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf)
        return false;
    CPBRBuffer& buf = *pPBRBuffer;
    unsigned bufferKB = PBRNominalBufferKB(buf.nPeakBufferBits);
    if (!PBRCtrlInputUsable(path, false)) return false;
    // A file holds the stream's frames only: no leading empty frames of codec delay.
    struct KeepLeading {
        bool& flag;
        bool was;
        ~KeepLeading() { flag = was; }
    } keepLeading{m_bLeadingDelayFrames, m_bLeadingDelayFrames};
    m_bLeadingDelayFrames = false;
    // The whole stream scheduled: its frame count and average rate.
    if (!KTLPBR_Set_Schedule_Region(-1, -1) || !buf.GetBufferState(PBR_STATE_SCHEDULED)) {
        decreport::Say("The whole stream could not be scheduled.\n");
        return false;
    }
    const int avg = buf.GetAvgPBR(true, true);
    const int frames = std::min(buf.nLastFrame + 1, buf.records.nNumRecords);
    // Segment bounds, 1-based frame numbers: segment j runs from S[j-1] to S[j] - 1, the last
    // one to its bound itself.
    std::vector<int> bounds;
    if (!bOneSegment && nBranchPts > 0)
        bounds.assign(naBranchPts.pData, naBranchPts.pData + nBranchPts);
    else
        bounds = {1, frames};
    if (bounds.size() < 2) {
        decreport::Say("A controlled file needs at least one segment of frames.\n");
        return false;
    }
    struct Segment {
        int first, last; // 1-based
    };
    std::vector<Segment> segments;
    for (size_t j = 1; j < bounds.size(); ++j)
        segments.push_back({bounds[j - 1], j + 1 == bounds.size() ? bounds[j] : bounds[j] - 1});

    // The peak is the highest of the segments'. The buffer size recorded is the largest any
    // segment's schedule needs, so that the header never promises less than a rebuilt frame's
    // own fields.
    int peak = 0;
    for (const Segment& s : segments) {
        if (!KTLPBR_Set_Schedule_Region(s.first, s.last) || !buf.GetBufferState(PBR_STATE_SCHEDULED)) {
            decreport::Say("Frames %d to %d could not be scheduled.\n", s.first, s.last);
            return false;
        }
        peak = std::max(peak, buf.GetPBR(true, true, 0, true));
        bufferKB = std::max(bufferKB, PBRNominalBufferKB(buf.nPeakBufferBits));
    }
    PBRCtrlHeaderRates(avg, peak, bufferKB);
    buf.SetBufferState(PBR_STATE_REGION, false);

    // The output carries the navigation table, the timecode, the spare frame and the branch
    // points of the input.
    PBRCtrlWriter w(*this, *m_pHDFile, PBRCtrlBaseName(path),
                    KTLHD_MODE_NAVI | KTLHD_MODE_TIMECODE | KTLHD_MODE_BLACKOUT | KTLHD_MODE_BRANCHPT);
    const double frameSamples = buf.rFrameDuration * double(std::max(m_nPresSampleRate, 1u));
    if (!w.Open(bNavFile, frames, frameSamples, m_RebuildHdr.nuRefClockCode)) return false;

    int k = 0; // output frames written
    for (const Segment& s : segments) {
        // The walk restarts at the segment; a stop request already made is kept.
        if (!KTLPBR_Set_Schedule_Region(s.first, s.last) || !PBRRestartWalk(true)) {
            decreport::Say("\nFrames %d to %d could not be scheduled.\n", s.first, s.last);
            return false;
        }
        const int segmentFrames = pPBRBuffer->GetBufferState(PBR_STATE_REGION)
                                      ? pPBRBuffer->nRegionLast - pPBRBuffer->nRegionFirst + 1
                                      : frames;
        unsigned long long pts = 0;
        unsigned core = 0, ext = 0;
        for (int i = 0; i < segmentFrames; ++i) {
            // The next frame of the walk, left in pCoreFrameBuf and pExtFrameBuf.
            if (!PBRNextFrame(false, pts, core, ext)) {
                decreport::Say("\nFrame %d of the peak-bit-rate-controlled file could not be rebuilt.\n",
                               k + 1);
                return false;
            }
            if (!w.Rebuilt(k, core, ext)) return false;
            ++k;
        }
    }
    decreport::Say("\n");
    if (k != frames) {
        decreport::Say("The segments gave %d frames of the stream's %d.\n", k, frames);
        return false;
    }
    m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
    if (!w.Finish()) return false;
    if (nPeakKbps != nullptr) *nPeakKbps = peak;
    if (nAvgKbps != nullptr) *nAvgKbps = avg;
    return true;
}

bool CKTLDecLLInputApps::KTLWritePBRSchedEncFileMain(const char* path, bool bOneSegment) {
    if (path == nullptr || !pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf) return false;
    int peak = 0, avg = 0;
    return KTLGenerateWholePBRScheduledEncFile(path, &peak, &avg, bOneSegment, false);
}

bool CKTLDecLLInputApps::KTLIsPBRScheduledEncFile() {
    if (IsContainer() && m_pHDFile) {
        if (!m_pHDFile->GetHDHeaderMode(CKTLHDMetaHdr::kVBR)) {
            decreport::Say("Non-VBR encoded file\n");
            return false;
        }
        if (m_pHDFile->GetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled)) return true;
    }
    if (m_bInit && pPBRBuffer) {
        if (!pPBRBuffer->GetBufferState(PBR_STATE_OWN_BUFSIZE)) return false;
        if (m_pHDFile) m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
        return true;
    }
    decreport::Say("PBR analysis is not initialized\n");
    return false;
}
