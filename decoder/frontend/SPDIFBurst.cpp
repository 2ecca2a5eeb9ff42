// S/PDIF bursts of the current frame: the burst preamble, the choice of the burst rate for the
// frame the stream input read last, and the burst payload of its core.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/CoreCodeTables.h"
#include "core/CoreFrameHeader.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "streamformat/DecFrameBuffer.h"

namespace {

// The fields of a core header held as contiguous bits in 32-bit words (word 0 the sync).
bool CoreHeaderFields(const std::vector<uint32_t>& words, uint32_t (&field)[kCoreHeaderFieldCount]) {
    // The header up to DIALNORM fits in 4 words; a shorter core part has no whole header.
    if (words.size() < 4) return false;
    size_t bit = 0;
    auto read = [&](unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit)
            v = (v << 1) | ((words[bit / 32] >> (31 - bit % 32)) & 1u);
        return v;
    };
    ReadCoreFrameHeader(read, field);
    return true;
}

} // namespace

bool CKTLDecLLInput::CreateIECHeader(CKTLDecRawFrameBuffer& dst, unsigned wordBits, unsigned payloadBytes,
                                     unsigned type, unsigned frameSize) {
    unsigned char preamble[kIECPreambleBytes];
    KTL_IECPreamble(preamble, payloadBytes, type, frameSize);
    CKTLDecRawFrameBuffer stream;
    stream.m_bOwnBuffer = true;
    if (!dst.m_bOwnBuffer || !stream.FillFrameRawBuffer(preamble, kIECPreambleBytes)) return false;
    // Reversed per word, the preamble reads as PCM samples of that width (16: 72 F8 1F 4E ...).
    return dst.ReverseByteOrder(&stream, wordBits);
}

bool CKTLDecLLInputApps::CurrentBurstFrame(KTLBurstFrame& out) const {
    out = KTLBurstFrame();
    if (m_pDecStream == nullptr) return false;
    const CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
    if ((lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) && lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) ||
        lossy.GetDecodeMode(KTLDEC_DMODE_LBR))
        return false;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    const uint32_t coreBytes = frame.coreWords.empty() ? 0 : frame.nCoreBytes;
    uint32_t subBytes = 0;
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
        subBytes += uint32_t(sub.bytes.size());
    out.nCoreBytes = coreBytes;
    if (IsContainer() && m_pHDFile != nullptr) {
        CKTLHDFile& hd = *m_pHDFile;
        const bool hdCore = hd.GetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream);
        const bool hdExt = hd.GetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream);
        uint32_t bytes = 0;
        if (hdCore) {
            if (hd.GetCoreSSHdr() == nullptr || hd.GetCoreSSHdr()->nFramePayload != coreBytes ||
                coreBytes == 0) {
                decreport::Say("Error found between stream and ktlhd header\n");
                return false;
            }
            bytes += coreBytes;
        }
        if (hdExt) {
            if (subBytes == 0) {
                decreport::Say("Error found between stream and ktlhd header\n");
                return false;
            }
            if (hd.GetExtSSHdr() == nullptr || hd.GetExtSSHdr()->nFramePayload != subBytes) {
                decreport::Say("Discrepancy found between stream and ktlhd header\n");
                decreport::Say("Using stream data\n");
            }
            bytes += subBytes;
        }
        const CKTLHDAudioPresMetaHdr* pres = hd.GetAudioPresHdr(0);
        if (pres == nullptr || bytes == 0) return false;
        out.nFrameBytes = bytes;
        out.duration = {pres->nSamplesPerFrame, pres->nMaxSampleRate};
        out.nSampleRate = pres->nMaxSampleRate;
        out.nFrames = pres->nNumFrames;
    } else {
        out.nFrameBytes = coreBytes + subBytes;
        if (out.nFrameBytes == 0) return false;
        const bool coreTimed = coreBytes != 0 && CoreFrameTiming(frame, out.duration, out.nSampleRate);
        if (!coreTimed && !frame.subStreams.empty()) {
            static constexpr unsigned kRefClock[4] = {32000, 44100, 48000, 0};
            const CKTLSubStrmHdr& hdr = m_pDecStream->SubStreamHeader(frame.subStreams.front().nIndex);
            out.duration = {hdr.nuExSSFrameDurationPeriods, kRefClock[hdr.nuRefClockCode & 3]};
            const CKTLAssetHeader* asset = hdr.GetAssetHdrByIndex(0);
            out.nSampleRate = asset != nullptr ? asset->nuMaxSampleRate : 0;
        }
        struct stat info {};
        if (m_pFile != nullptr && stat(m_strFileName.c_str(), &info) == 0)
            out.nFrames = unsigned(std::min<uint64_t>(uint64_t(info.st_size) / out.nFrameBytes, 0xFFFFFFFFu));
    }
    return out.duration.Valid();
}

bool CKTLDecLLInputApps::CoreFrameTiming(const CKTLDecFrame& frame, KTLFrameDuration& duration,
                                         unsigned& rate) {
    uint32_t field[kCoreHeaderFieldCount] = {};
    if (frame.coreWords.empty() || !CoreHeaderFields(frame.coreWords, field)) return false;
    rate = unsigned(std::max(kCoreSampleRates[field[kCoreSFREQ] & 15], 0));
    duration = {(field[kCoreNBLKS] + 1u) * 32u, rate};
    return true;
}

bool CKTLDecLLInputApps::ChooseBurst(const KTLBurstFrame& f, unsigned headerBytes, unsigned dropLast,
                                     bool spdifText, unsigned& rate, uint32_t& capacity) const {
    const KTLBurstChoice c =
        KTL_ChooseBurstRate(f.duration, f.nSampleRate, f.nFrameBytes + headerBytes, dropLast, rate, capacity);
    if (c == KTL_BURST_OK) return true;
    decreport::Say(spdifText ? "Error: Bitrate exceeds SPDIF\n" : "Error: Bitrate exceeds CBR Expander\n");
    return false;
}

bool CKTLDecLLInputApps::GetCoreSPDIFHeader(unsigned& capacity, unsigned& rate, unsigned& bits,
                                            unsigned& frames, bool spdif) {
    bits = 16;
    capacity = rate = frames = 0;
    KTLBurstFrame f;
    if (!CurrentBurstFrame(f)) return false;
    uint32_t cap = 0;
    if (!ChooseBurst(f, 0, spdif ? 1 : 0, spdif, rate, cap)) return false;
    capacity = cap;
    frames = f.nFrames;
    return true;
}

bool CKTLDecLLInputApps::GetCoreFrameSPDIFBuffer(CKTLDecEngine* engine, unsigned char* dst, int& len) {
    const int room = len;
    len = 0;
    if (m_pDecStream == nullptr || dst == nullptr || engine != &m_pDecStream->Engine()) return false;
    const CKTLDecFrame& frame = m_pDecStream->LastFrame();
    if (frame.coreWords.empty() || frame.rawCore.size() < frame.nCoreBytes) {
        decreport::Say("No raw core frame is held for its burst.\n");
        return false;
    }
    unsigned capacity = 0, rate = 0, bits = 0, frames = 0;
    if (!GetCoreSPDIFHeader(capacity, rate, bits, frames, true)) return false;
    // The burst must fit where it goes, and hold the whole core.
    if (room < 0 || unsigned(room) < capacity || capacity < frame.nCoreBytes) return false;
    // In little-endian words the last byte of an odd-sized core is stored after its pair
    // partner, one byte past the count.
    size_t stored = frame.nCoreBytes;
    if (frame.nLayout == 0 && stored % 2 != 0 && frame.rawCore.size() > stored && capacity > stored) ++stored;
    std::memset(dst, 0, capacity);
    std::memcpy(dst, frame.rawCore.data(), stored);
    // Big-endian words become the little-endian 16-bit samples of a WAV file.
    if (frame.nLayout == 1)
        for (unsigned i = 0; i + 1 < capacity; i += 2)
            std::swap(dst[i], dst[i + 1]);
    len = int(capacity);
    return true;
}

bool CKTLDecLLInputApps::GetCoreFrameSPDIFBuffer(CKTLDecEngine* engine, CKTLPCMAudioBuffer* buffer) {
    unsigned capacity = 0, rate = 0, bits = 0, frames = 0;
    if (buffer == nullptr || m_pDecStream == nullptr || engine != &m_pDecStream->Engine() ||
        !GetCoreSPDIFHeader(capacity, rate, bits, frames, true) || capacity > 0x7FFFFFFFu ||
        !buffer->ReallocBuffer(capacity))
        return false;
    int len = buffer->m_nBufSize;
    if (!GetCoreFrameSPDIFBuffer(engine, buffer->m_pData, len)) return false;
    // Two 16-bit samples per sample period fill the burst.
    buffer->m_nSampleRate = int32_t(rate);
    buffer->m_nNumCh = 2;
    buffer->m_nBitWidth = int32_t(bits);
    buffer->m_nNumSamples = len / 4;
    buffer->SetChMaskEnabled();
    buffer->SetChMask(6);
    buffer->m_nDataSize = len;
    return true;
}
