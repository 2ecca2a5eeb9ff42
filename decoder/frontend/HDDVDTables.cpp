// HD DVD authoring tables written next to the input: the access-unit table "<base>_APAKTbl.txt"
// (every frame cut into units of at most 2013 bytes with time stamps and the modelled buffer
// occupancy, the split and drain of the PBR output's access units) and the frame navigation
// table "<base>_HDDVDNavTbl.txt". Each is written under a temporary name and put in place once
// complete.
#include <cstdio>
#include <string>
#include <utility>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "decoder/frontend/internal/TempOutput.h"

namespace {

// Core frames from this size on are cut at the size their header gives; the rest of the core
// part travels with the extension part.
constexpr unsigned kLargeCoreBytes = 2014;

// FSIZE + 1 from the core header words (the 14-bit field after sync, frame type, deficit
// samples, CRC flag and block count).
unsigned CoreHeaderFrameBytes(const std::vector<uint32_t>& words) {
    if (words.size() < 2) return 0;
    const uint64_t head = (uint64_t(words[0]) << 32) | words[1];
    return unsigned((head >> (64 - 46 - 14)) & 0x3FFF) + 1;
}

// The frame's core part and extension part for the access-unit split: a core frame from
// kLargeCoreBytes on keeps only the size its header gives, the rest of it joins the extension
// part (the extension substreams' bytes).
void FrameUnitParts(const CKTLDecFrame& frame, unsigned& core, unsigned& ext) {
    core = frame.coreWords.empty() ? 0 : frame.nCoreBytes;
    ext = 0;
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
        ext += unsigned(sub.bytes.size());
    if (core >= kLargeCoreBytes) {
        const unsigned declared = CoreHeaderFrameBytes(frame.coreWords);
        if (declared != 0 && declared < core) {
            ext += core - declared;
            core = declared;
        }
    }
}

} // namespace

bool CKTLDecLLInputApps::HDDVDFrameDuration(double& rDuration) {
    rDuration = 0.0;
    if (IsContainer()) {
        rDuration = ContainerFrameDuration();
    } else {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        if (!frame.subStreams.empty() && frame.coreWords.empty())
            rDuration = m_pDecStream->SubStreamHeader(frame.subStreams[0].nIndex).ExSSFrameDuration;
    }
    if (rDuration <= 0.0) {
        decreport::Say(
            "HD DVD tables need the frame duration of a container or of an extension-substream-only stream; "
            "the core frame duration is not read here.\n");
        return false;
    }
    return true;
}

bool CKTLDecLLInputApps::KTLCalHDDVDPackTblSingleSubStrm(FILE* f, long long& nFirstPos,
                                                         unsigned long long& nAUs, unsigned& nFrames,
                                                         double& rDuration) {
    nAUs = 0;
    nFrames = 0;
    m_nFrameCount = 0;
    CPBRAccessUnits units;
    units.Reset();
    bool ok = true;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        if (nFrames == 0) {
            nFirstPos = frame.nPos;
            if (!HDDVDFrameDuration(rDuration)) return false;
            if (f != nullptr)
                ok = std::fprintf(f, "AU_num\tEVOBU_flag\tNum_byte_AU\tKTL\tPTS\tBuf_occup\n") > 0;
            // The empty frames of codec delay first: a unit of no bytes each.
            for (unsigned w = PBRLeadingEmptyFrames(); ok && w > 0; --w) {
                if (f != nullptr)
                    ok = std::fprintf(f, "%llu\t0\t0\tN/A\t%llu\t0\n", nAUs,
                                      (unsigned long long)PBRPresentationTime(nFrames, rDuration)) > 0;
                ++nAUs;
                ++nFrames;
                ++m_nFrameCount;
            }
        }
        unsigned core = 0, ext = 0;
        FrameUnitParts(frame, core, ext);
        units.StartFrame(core, ext);
        const unsigned long long pts = PBRPresentationTime(nFrames, rDuration);
        int first = 0, occupancy = 0;
        unsigned bytes = 0, offset = 0;
        while (ok && units.NextUnit(first, bytes, offset, occupancy)) {
            if (f != nullptr) {
                ok = first == 0
                         ? std::fprintf(f, "%llu\t0\t%u\tN/A\t%llu\t%d\n", nAUs, bytes, pts, occupancy) > 0
                         : std::fprintf(f, "%llu\t \t%u\tN/A\t \t%d\n", nAUs, bytes, occupancy) > 0;
            }
            ++nAUs;
        }
        ++nFrames;
        ++m_nFrameCount;
    }
    return ok;
}

bool CKTLDecLLInputApps::KTLCalHDDVDPackTblTwoSubStrm(CKTLDecSubStream* /*pSS*/, FILE* f,
                                                      long long& nFirstPos, unsigned long long& nCoreAUs,
                                                      unsigned long long& nExtAUs, unsigned& nFrames) {
    nCoreAUs = 0;
    nExtAUs = 0;
    nFrames = 0;
    m_nFrameCount = 0;
    CPBRAccessUnits units;
    units.Reset();
    bool ok = true;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        if (nFrames == 0) {
            nFirstPos = frame.nPos;
            if (f != nullptr)
                ok = std::fprintf(
                         f, "EVOBU_flag\tCore_AU_num\tCore_Num_byte_AU\tExt_AU_num\tExt_Num_byte_AU\tKTL\tPTS"
                            "\tBuf_occup\n") > 0;
        }
        // An extension substream without lossless data is coded at a constant rate and must
        // fit one unit.
        if (!frame.subStreams.empty()) {
            const CKTLSubStrmHdr& hdr = m_pDecStream->SubStreamHeader(frame.subStreams[0].nIndex);
            const CKTLAssetHeader* asset = hdr.nuNumAssets > 0 ? hdr.GetAssetHdrByIndex(0) : nullptr;
            const bool lossless = asset != nullptr && asset->GetCompFsize(KTL_EXSUBSTREAM_XLL) != 0;
            if (!lossless && hdr.nuExtSSFsize > kPBRMaxAccessUnitBytes) {
                decreport::Say("CBR Ext SubStream (FSIZE=%d) exceeds AU size (%d)\n", int(hdr.nuExtSSFsize),
                               int(kPBRMaxAccessUnitBytes));
                return false;
            }
        }
        unsigned core = 0, ext = 0;
        FrameUnitParts(frame, core, ext);
        units.StartFrame(core, ext);
        const bool hasCore = PBRHasCoreUnit(core, ext);
        int first = 0, occupancy = 0;
        unsigned bytes = 0, offset = 0;
        // The frame's first row: its core unit and its first extension unit side by side, with
        // the occupancy after both.
        char coreCols[32] = " \t \t", extCols[32] = " \t \t";
        if (hasCore && units.NextUnit(first, bytes, offset, occupancy)) {
            std::snprintf(coreCols, sizeof coreCols, "%llu\t%u\t", nCoreAUs, bytes);
            ++nCoreAUs;
        }
        if (units.NextUnit(first, bytes, offset, occupancy)) {
            std::snprintf(extCols, sizeof extCols, "%llu\t%u\t", nExtAUs, bytes);
            ++nExtAUs;
        }
        if (f != nullptr)
            ok = std::fprintf(f, "0\t%s%sN/A\t%d\t%d\n", coreCols, extCols, int(nFrames * 960u), occupancy) >
                 0;
        // Further extension units on rows of their own.
        while (ok && units.NextUnit(first, bytes, offset, occupancy)) {
            if (f != nullptr)
                ok = std::fprintf(f, " \t \t \t%llu\t%u\tN/A\t \t%d\n", nExtAUs, bytes, occupancy) > 0;
            ++nExtAUs;
        }
        ++nFrames;
        ++m_nFrameCount;
    }
    return ok;
}

bool CKTLDecLLInputApps::KTLGenHDDVDNavTbl(FILE* f, long long& nFirstPos, double& rDuration) {
    m_nFrameCount = 0;
    bool ok =
        f == nullptr || std::fprintf(f, "FRAME_num\tEVOBU_flag\tNum_byte_Frame\tKTL\tPTS\tBuf_occup\n") > 0;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        if (m_nFrameCount == 0) {
            nFirstPos = frame.nPos;
            if (!HDDVDFrameDuration(rDuration)) return false;
            // The empty frames of codec delay first, rows of no bytes.
            for (unsigned w = PBRLeadingEmptyFrames(); ok && w > 0; --w) {
                const unsigned long long pts = PBRPresentationTime(m_nFrameCount, rDuration);
                ++m_nFrameCount; // rows count from 1
                if (f != nullptr) ok = std::fprintf(f, "%d\t0\t0\t\t%llu\t0\n", m_nFrameCount, pts) > 0;
            }
        }
        unsigned bytes = frame.coreWords.empty() ? 0 : frame.nCoreBytes;
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
            bytes += unsigned(sub.bytes.size());
        const unsigned long long pts = PBRPresentationTime(m_nFrameCount, rDuration);
        ++m_nFrameCount;
        if (f != nullptr) ok = std::fprintf(f, "%d\t0\t%u\t\t%llu\t0\n", m_nFrameCount, bytes, pts) > 0;
    }
    return ok;
}

bool CKTLDecLLInputApps::KTLGenHDDVDAnalysisTbl(const char* path, bool bAPAK) {
    if (path == nullptr || m_pDecStream == nullptr) return false;
    CKTLDecConfig defaults;
    if (!m_pDecStream->KTLDecodeInit(&defaults, path)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
    const std::string name = PBRCtrlBaseName(path) + (bAPAK ? "_APAKTbl.txt" : "_HDDVDNavTbl.txt");

    // A counting pass, then back to the first frame.
    long long first = 0;
    unsigned long long units = 0;
    unsigned frames = 0;
    double duration = 0.0;
    const bool counted = bAPAK ? KTLCalHDDVDPackTblSingleSubStrm(nullptr, first, units, frames, duration)
                               : KTLGenHDDVDNavTbl(nullptr, first, duration);
    if (!counted || (!bAPAK && m_nFrameCount == 0)) {
        decreport::Say("ERROR\n");
        return false;
    }
    if (!bAPAK) {
        const CKTLHDAudioPresMetaHdr* pres =
            IsContainer() && m_pHDFile ? m_pHDFile->GetAudioPresHdr(0) : nullptr;
        frames = pres != nullptr ? pres->nNumFrames + PBRLeadingEmptyFrames() : unsigned(m_nFrameCount);
    }
    if (!KTL_FileSetPos(first)) return false;

    TempOutput out(name);
    FILE* f = out.File();
    if (f == nullptr) {
        decreport::SayErr("Unable to open file \"%s\" for write.\n", name.c_str());
        return false;
    }
    const unsigned long long lastPTS = frames > 0 ? PBRPresentationTime(int64_t(frames) - 1, duration) : 0;
    bool ok = std::fprintf(f, "Name_of_ES\nKind_of_ES\nName_of_CODEC\tKTL-HD\n") > 0;
    if (bAPAK)
        ok = ok && std::fprintf(f, "Num_AU\t%llu\n", units) > 0;
    else
        ok = ok && std::fprintf(f, "Num_Frame_Total\t%u\n", frames) > 0;
    ok = ok &&
         std::fprintf(f, "Init_PTS\t%llu\nLast_PTS\t%llu\nInit_KTL\tN/A\nLast_KTL\tN/A\n", 0ull, lastPTS) > 0;
    if (bAPAK) ok = ok && std::fprintf(f, "Num_byte_offset_first_AU\t%lld\n", first) > 0;
    ok = ok && std::fprintf(f, "\n") > 0;
    if (ok) {
        if (bAPAK) {
            unsigned long long n = 0;
            unsigned nf = 0;
            ok = KTLCalHDDVDPackTblSingleSubStrm(f, first, n, nf, duration);
        } else {
            ok = KTLGenHDDVDNavTbl(f, first, duration);
        }
    }
    if (!ok || !out.Keep()) {
        decreport::Say("Writing %s failed.\n", name.c_str());
        return false;
    }
    return true;
}

bool CKTLDecStream::KTLGenHDDVDAnalysisTbl(const char* path, bool delayFrames, bool bAPAK) {
    m_Input.m_bLeadingDelayFrames = delayFrames;
    const bool ok = m_Input.KTLGenHDDVDAnalysisTbl(path, bAPAK);
    m_Input.m_bLeadingDelayFrames = false;
    return ok;
}

unsigned CKTLDecLLInputApps::PBRLeadingEmptyFrames() const {
    if (!m_bLeadingDelayFrames) return 0;
    if (!IsContainer()) return 1;
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile ? std::as_const(*m_pHDFile).GetAudioPresHdr(0) : nullptr;
    const unsigned delayFrames =
        pres != nullptr && pres->nSamplesPerFrame != 0 ? pres->nCodecDelay / pres->nSamplesPerFrame : 0;
    return delayFrames >= 2 ? 0 : 2 - delayFrames;
}

bool CKTLDecLLInputApps::NavFrameSamples(uint64_t& nSamples) {
    nSamples = 0;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    if (!frame.subStreams.empty()) {
        nSamples = m_pDecStream->SubStreamHeader(frame.subStreams.front().nIndex).nuExSSFrameDurationPeriods;
    } else {
        KTLFrameDuration duration;
        unsigned rate = 0;
        if (CoreFrameTiming(frame, duration, rate)) nSamples = duration.samples;
    }
    if (nSamples == 0) decreport::Say("Frame at %lld has no frame duration.\n", (long long)frame.nPos);
    return nSamples != 0;
}

bool CKTLDecLLInputApps::KTLGenNavTblTwoSubStrm(const char* path) {
    if (path == nullptr || !KTLParseFilterInit(path, false)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    // First pass: the total duration in samples and where the first frame is.
    unsigned long long total = 0;
    long long first = -1;
    uint64_t samples = 0;
    while (m_pDecStream->KTLFillSingleFrame(false)) {
        if (first < 0) first = m_pDecStream->LastFrame().nPos;
        if (!NavFrameSamples(samples)) return false;
        total += samples;
    }
    if (first < 0 || !KTL_FileSetPos(first)) return false;

    const std::string name = PBRCtrlBaseName(path) + "_NavTbl.txt";
    TempOutput out(name);
    if (out.File() == nullptr || !OpenNavFile(out.Name().c_str())) {
        decreport::SayErr("Unable to open file \"%s\" for write.\n", name.c_str());
        return false;
    }
    out.Close(); // the navigation writer holds its own handle on the file
    bool ok = WriteNavTblHeader(total, 2);
    unsigned long long at = 0;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        unsigned core = frame.coreWords.empty() ? 0 : unsigned(frame.nCoreBytes), ext = 0;
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
            ext += unsigned(sub.bytes.size());
        // A frame's position is where its first byte lies: the core part when there is one.
        ok = WriteNavFileEntry(at, (unsigned long long)frame.nPos, core, ext) && NavFrameSamples(samples);
        at += samples;
    }
    ok = CloseNavFile() && ok;
    if (!ok || !out.Keep()) {
        decreport::Say("Writing %s failed.\n", name.c_str());
        return false;
    }
    return true;
}
