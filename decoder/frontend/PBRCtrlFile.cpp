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
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PBRAnalysis.h"
#include "decoder/frontend/TempOutput.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/NaviTable.h"

namespace {

constexpr unsigned kNavTableMinEntries = 1000000;
constexpr unsigned kNavTableGrowBy = 200000;
constexpr size_t kProofBlockBytes = 1000000;

void Hex(const unsigned char digest[16], std::string& out)
{
    static const char* const kDigits = "0123456789abcdef";
    out.clear();
    for (int i = 0; i < 16; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
}

bool WriteAll(FILE* f, const unsigned char* bytes, size_t n, MD5_CTX* md5)
{
    if (n == 0)
        return true;
    if (std::fwrite(bytes, 1, n, f) != n)
        return false;
    if (md5 != nullptr)
        MD5Update(md5, bytes, n);
    return true;
}

}  // namespace

std::string PBRCtrlBaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;  // no extension in the last path component: the whole path is the base
    return path.substr(0, dot);
}

bool CKTLDecLLInputApps::KTLVerifyPBRScheduledEncFile(const std::string& name, const unsigned char* pDataDigest,
                                                      const unsigned char* pHeaderDigest, unsigned nHeaderBytes,
                                                      std::string& hexDigest)
{
    printf("\n\nPerforming MD5 verification on the data created in memory by the PBR smoothing.\n");
    hexDigest.clear();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!f)
        return false;
    std::vector<unsigned char> block(kProofBlockBytes);
    MD5_CTX header, data, whole;
    MD5Init(&header);
    MD5Init(&data);
    MD5Init(&whole);
    size_t want = nHeaderBytes;
    while (want > 0) {
        const size_t got = std::fread(block.data(), 1, std::min(want, block.size()), f.get());
        if (got == 0)
            return false;
        MD5Update(&header, block.data(), got);
        MD5Update(&whole, block.data(), got);
        want -= got;
    }
    unsigned char digest[16];
    MD5Final(digest, &header);
    if (pHeaderDigest != nullptr && !std::equal(digest, digest + 16, pHeaderDigest))
        return false;
    for (size_t got; (got = std::fread(block.data(), 1, block.size(), f.get())) > 0;) {
        MD5Update(&data, block.data(), got);
        MD5Update(&whole, block.data(), got);
    }
    if (std::ferror(f.get()))
        return false;
    MD5Final(digest, &data);
    if (pDataDigest != nullptr && !std::equal(digest, digest + 16, pDataDigest))
        return false;
    MD5Final(digest, &whole);
    Hex(digest, hexDigest);
    printf("\n\nThe recorded file exactly matches the data created in memory by the PBR smoothing.\n");
    printf("The MD5 hash for the file is:\n");
    printf("%s *%s\n\n", hexDigest.c_str(), name.c_str());
    return true;
}

bool CKTLDecLLInputApps::KTLGeneratePBRScheduledEncFile(const char* path, bool bNavFile)
{
    m_strPBRCtrlDigest.clear();
    // A stop request from before this generation is dropped; one from now on ends it, also
    // while the output is being created.
    bPBRCtrlAbort = false;
    if (path == nullptr || *path == '\0' || !pPBRBuffer || !pOutFrameBuf || !pCoreFrameBuf || !pExtFrameBuf)
        return false;
    CPBRBuffer& buf = *pPBRBuffer;
    const unsigned bufferKB = PBRNominalBufferKB(buf.nPeakBufferBits);
    const std::string base = PBRCtrlBaseName(path);
    if (!IsContainer() || (m_nStreamMode & KTLDEC_SMODE_VBR) == 0 || !m_pHDFile) {
        fprintf(stderr, "Encoded file %s is not VBR.\n", path);
        return false;
    }
    if (!PBRRescheduled()) {
        fprintf(stderr, "Encoded file %s already contains PBR control.\n", path);
        return false;
    }
    if (!buf.GetBufferState(PBR_STATE_SCHEDULED)) {
        printf("No transmit schedule: a peak-bit-rate-controlled file needs the stream scheduled first.\n");
        return false;
    }
    CKTLHDFile& hd = *m_pHDFile;
    const CKTLHDNavTable* srcNav = hd.GetNavTable();
    if (hd.GetMode(KTLHD_MODE_NAVI) && srcNav != nullptr && srcNav->nFrameInterval == 0) {
        printf("Navigation table of %s has no frame interval.\n", path);
        return false;
    }

    // Header changes: PBR-scheduled, the new rates less the core substream's, the buffer size.
    const int coreKbps = hd.GetMode(KTLHD_MODE_CORESS) && hd.GetCoreSSHdr() ? hd.GetCoreSSHdr()->nBitRate : 0;
    hd.SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
    hd.SetExtSSAvgBitRate(unsigned(std::max(buf.GetAvgPBR(true, true) - coreKbps, 0)));
    hd.SetExtSSPBR(unsigned(std::max(buf.GetPBR(true, true, 0, true) - coreKbps, 0)));
    hd.SetExtSSPBRBufSize(bufferKB);
    const int frames = std::min(buf.nLastFrame + 1, buf.records.nNumRecords);
    const bool withNav = hd.GetMode(KTLHD_MODE_NAVI) && hd.GetNavTable() != nullptr;
    if (withNav) {
        CKTLHDNavTable& nav = *hd.GetNavTable();
        nav.bDeferred = false;
        nav.nEntries = 0;
        nav.entries.nCount = 0;
        hd.InitNavTableSize(std::max<unsigned>(unsigned(frames), kNavTableMinEntries), kNavTableGrowBy);
    }

    TempOutput out(base + "PBRCtrl.ktlhd");
    if (out.File() == nullptr) {
        fprintf(stderr, "Error opening %sPBRCtrl.ktlhd for write.\n", base.c_str());
        return false;
    }
    std::unique_ptr<TempOutput> navText;
    const double frameSamples = buf.rFrameDuration * double(std::max(m_nPresSampleRate, 1u));
    if (bNavFile) {
        navText = std::make_unique<TempOutput>(base + "PBRCtrl_NavTbl.txt");
        if (navText->File() == nullptr || !OpenNavFile(navText->Name().c_str())) {
            fprintf(stderr, "Error opening %sPBRCtrl_NavTbl.txt for write.\n", base.c_str());
            return false;
        }
        navText->Close();  // the navigation writer holds its own handle on the file
        const unsigned family = m_RebuildHdr.nuRefClockCode;
        WriteNavTblHeader((unsigned long long)(double(frames) * frameSamples + 0.5), family);
    }

    // Header: written first with the size the stream will have, rewritten once it is known.
    hd.GetStreamChunk()->nStreamSize = 0;
    std::vector<unsigned char> header(hd.PrepHeader());
    unsigned written = 0;
    if (!hd.WriteHeaderToBuffer(header.data(), written) || !WriteAll(out.File(), header.data(), header.size(), nullptr)) {
        CloseNavFile();
        printf("Writing the header of %sPBRCtrl.ktlhd failed.\n", base.c_str());
        return false;
    }
    if (withNav)
        hd.GetNavTable()->nStreamStart = header.size();

    MD5_CTX dataMD5, headerMD5;
    MD5Init(&dataMD5);
    MD5Init(&headerMD5);
    m_Nav = CPBRNavState{};
    m_nFrameCount = 0;
    uint64_t streamBytes = 0;
    unsigned long long samplePos = 0;
    bool ok = true;
    for (int k = 0; k < frames && ok; ++k) {
        unsigned core = 0, ext = 0;
        if (!KTLGeneratePBRScheduledFrame(0, k, core, ext, false)) {
            printf("Frame %d of the peak-bit-rate-controlled file could not be rebuilt.\n", k);
            ok = false;
            break;
        }
        printf("Updated Frame Num:%d\r", m_nFrameCount);
        if (bPBRCtrlAbort.load()) {
            ok = false;
            break;
        }
        if (k > 0)
            samplePos = (unsigned long long)(double(k) * frameSamples + 0.5);
        const uint64_t pos = header.size() + streamBytes;
        if (withNav)
            hd.AddSeekData(unsigned(k) + 1, pos);
        ok = WriteAll(out.File(), pCoreFrameBuf->m_pbBuffer, core, &dataMD5) &&
             WriteAll(out.File(), pExtFrameBuf->m_pbBuffer, ext, &dataMD5);
        streamBytes += uint64_t(core) + ext;
        const long long at = ftello(out.File());
        if (ok && at != (long long)(header.size() + streamBytes)) {
            printf("Frame %d written at a wrong position (%lld, expected %llu).\n", k, at,
                   (unsigned long long)(header.size() + streamBytes));
            ok = false;
        }
        if (ok && bNavFile)
            ok = WriteNavFileEntry(samplePos, pos, core, ext);
        ++m_nFrameCount;
    }
    printf("\n");
    if (!ok) {
        CloseNavFile();
        if (!bPBRCtrlAbort.load())
            printf("Writing %sPBRCtrl.ktlhd failed.\n", base.c_str());
        return false;
    }

    // The final header at offset 0, then the appendix after the stream.
    hd.GetStreamChunk()->nStreamSize = streamBytes;
    std::vector<unsigned char> finalHeader(hd.PrepHeader());
    std::vector<unsigned char> appendix(hd.PrepAppendix());
    unsigned written2 = 0;
    if (finalHeader.size() != header.size() || !hd.WriteHeaderToBuffer(finalHeader.data(), written) ||
        !hd.WriteAppendixToBuffer(appendix.data(), written2) || fseeko(out.File(), 0, SEEK_SET) != 0 ||
        !WriteAll(out.File(), finalHeader.data(), finalHeader.size(), &headerMD5) ||
        fseeko(out.File(), 0, SEEK_END) != 0 ||
        !WriteAll(out.File(), appendix.data(), appendix.size(), &dataMD5) || !out.Close()) {
        CloseNavFile();
        printf("Writing the header or appendix of %sPBRCtrl.ktlhd failed.\n", base.c_str());
        return false;
    }
    CloseNavFile();
    unsigned char dataDigest[16], headerDigest[16];
    MD5Final(dataDigest, &dataMD5);
    MD5Final(headerDigest, &headerMD5);
    // Put in place, then proved under the final name; a file that does not prove is removed.
    const std::string outName = base + "PBRCtrl.ktlhd";
    if (!out.Keep() || (navText && !navText->Keep())) {
        std::remove(outName.c_str());
        printf("%s could not be put in place.\n", outName.c_str());
        return false;
    }
    std::string digest;
    if (!KTLVerifyPBRScheduledEncFile(outName, dataDigest, headerDigest, unsigned(finalHeader.size()), digest)) {
        std::remove(outName.c_str());
        if (navText)
            std::remove((base + "PBRCtrl_NavTbl.txt").c_str());
        printf("%s does not read back as written: removed.\n", outName.c_str());
        return false;
    }
    m_strPBRCtrlDigest = digest;
    return true;
}

bool CKTLDecLLInputApps::KTLIsPBRScheduledEncFile()
{
    if (IsContainer() && m_pHDFile) {
        if (!m_pHDFile->GetHDHeaderMode(CKTLHDMetaHdr::kVBR)) {
            printf("Non-VBR encoded file\n");
            return false;
        }
        if (m_pHDFile->GetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled))
            return true;
    }
    if (m_bInit && pPBRBuffer) {
        if (!pPBRBuffer->GetBufferState(PBR_STATE_OWN_BUFSIZE))
            return false;
        if (m_pHDFile)
            m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
        return true;
    }
    printf("PBR analysis is not initialized\n");
    return false;
}
