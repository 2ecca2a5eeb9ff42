// S/PDIF stream files: a constant-bit-rate stream's frames in IEC 61937 bursts inside a 16-bit
// stereo WAV file, and the compactor that turns a padded core stream back into a compact one.
// Each refuses the inputs it cannot convert with a message naming the reason, and a failed
// conversion leaves no partial output behind.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/CoreFrameHeader.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/SeekTable.h"

namespace {

enum KTLConversion { KTL_CONV_EXPANDER = 0, KTL_CONV_COMPACTOR = 1, KTL_CONV_IEC_ADDER = 2 };

// Every refusal of an input by its kind, one table: the conversion, the ending refused (null:
// any ending not accepted), the message with the path.
struct KTLInputRefusal {
    KTLConversion conversion;
    const char* ending;
    const char* message;
};
constexpr KTLInputRefusal kInputRefusals[] = {
    {KTL_CONV_EXPANDER, ".ktl", "Expander file generation disabled for .ktl input file:%s\n"},
    {KTL_CONV_EXPANDER, ".wav", "Expander file generation disabled for .wav input file:%s\n"},
    {KTL_CONV_COMPACTOR, ".ktlhd", "Compacter file generation disabled for .ktlhd input file:%s\n"},
    {KTL_CONV_COMPACTOR, ".cpt", "Compacter file generation disabled for .cpt input file:%s\n"},
    {KTL_CONV_IEC_ADDER, ".ktlhd",
     "Adding IEC header to transcoded file disabled for .ktlhd input file:%s\n"},
    {KTL_CONV_IEC_ADDER, ".cpt", "Adding IEC header to transcoded file disabled for .cpt input file:%s\n"},
    {KTL_CONV_IEC_ADDER, ".ktl", "Adding IEC header to transcoded file disabled for .ktl input file:%s\n"},
};
constexpr const char* kVBRRefusal[] = {
    "Expander file generation disabled for VBR input file:%s\n",
    "Compacter file generation disabled for VBR input file:%s\n",
    "Adding IEC header to transcoded file disabled for VBR input file:%s\n",
};

bool EndsWithNoCase(const std::string& s, const char* ending) {
    const size_t n = std::strlen(ending);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != ending[i]) return false;
    return true;
}

// The input-kind check of a conversion: false with its message when refused.
bool InputKindAccepted(KTLConversion conv, const char* path) {
    const std::string p = path;
    for (const KTLInputRefusal& r : kInputRefusals)
        if (r.conversion == conv && EndsWithNoCase(p, r.ending)) {
            decreport::Say(r.message, path);
            return false;
        }
    if (conv == KTL_CONV_COMPACTOR && !EndsWithNoCase(p, ".ktl") && !EndsWithNoCase(p, ".wav")) {
        decreport::Say("Compacter file generation disabled for non KTL input file:%s\n", path);
        return false;
    }
    if (conv == KTL_CONV_IEC_ADDER && !EndsWithNoCase(p, ".wav")) {
        decreport::Say("Adding IEC header to transcoded file disabled for non KTL input file:%s\n", path);
        return false;
    }
    return true;
}

// The bytes of every 16-bit word swapped.
void SwapWords(std::vector<unsigned char>& b) {
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        std::swap(b[i], b[i + 1]);
}

} // namespace

bool CKTLDecLLInputApps::OpenForConversion(int conversion, const char* path) {
    if (path == nullptr || !InputKindAccepted(KTLConversion(conversion), path) ||
        !KTLParseFilterInit(path, false))
        return false;
    if ((m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0 ||
        (IsContainer() && (m_nStreamMode & KTLDEC_SMODE_VBR) != 0)) {
        decreport::Say(kVBRRefusal[conversion], path);
        return false;
    }
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    return true;
}

bool CKTLDecLLInputApps::KTLGenKTLHD_SPDIF(const char* path, bool iec, bool legacy, bool spdifOnly) {
    if (!OpenForConversion(KTL_CONV_EXPANDER, path)) return false;
    spdifOnly = spdifOnly || legacy;
    const std::string output = KTL_PathWithoutExtension(path) + ".wav";
    CKTLDecRawFrameBuffer frameBuf;
    frameBuf.m_bOwnBuffer = true;
    uint32_t payload = 0, burst = 0;
    int code = 0;
    bool ok = true;
    int frames = 0;
    std::vector<unsigned char> out;
    while (ok && KTLParseFrameFilter(&frameBuf, false)) {
        const uint32_t bytes = uint32_t(frameBuf.m_nSize);
        if (frames == 0) {
            KTLBurstFrame f;
            unsigned rate = 0;
            ok = CurrentBurstFrame(f);
            const int family = KTL_BurstFamily(f.nSampleRate);
            code = ok ? KTL_BurstDurationCode(f.duration, family) : -1;
            if (ok && legacy && !m_pDecStream->LastFrame().subStreams.empty()) {
                decreport::Say("Error: Legacy SPDIF does not support ext substream transmission\n");
                ok = false;
            }
            if (ok && iec && KTL_IsCDModeFrame(frameBuf.m_pbBuffer, bytes)) {
                decreport::Say("Encoded stream is CD mode.  IEC Header disabled\n");
                iec = false;
            }
            f.nFrameBytes = std::max(f.nFrameBytes, bytes);
            // A burst holds its preamble and its whole frame.
            ok = ok && ChooseBurst(f, iec ? kIECPreambleBytes : 0, spdifOnly ? 2 : 0, spdifOnly, rate, burst);
            if (ok && code < 0) {
                decreport::Say("Error: Unsupported frame duration (%f) sec\n", f.duration.Seconds());
                ok = false;
            }
            if (ok && legacy && code == 3) {
                decreport::Say("Error: KTL type IV Burst not allowed for legacy SPDIF transmission\n");
                ok = false;
            }
            if (!ok) break;
            payload = f.nFrameBytes;
            decreport::Say("Creating file %s\n", output.c_str());
            if (!OpenConversionOutput(output, int(rate), 16)) {
                ok = false;
                break;
            }
        }
        const uint32_t header = iec ? kIECPreambleBytes : 0;
        if (bytes + header > burst) {
            decreport::Say("Error: Frame of %u bytes does not fit the burst of %u bytes\n", bytes, burst);
            ok = false;
            break;
        }
        unsigned char preamble[kIECPreambleBytes] = {};
        if (iec && !IECPreamble16(payload, unsigned(code), burst / 4, preamble)) {
            ok = false;
            break;
        }
        KTL_FillBurst(out, burst, frameBuf.m_pbBuffer, bytes, iec ? preamble : nullptr);
        ok = m_Stereo.WriteFile(int(out.size()), out.data());
        ++frames;
    }
    return FinishConversion(output, ok && !m_pDecStream->bFrameErrorFlag, frames);
}

bool CKTLDecLLInputApps::KTLHD_CoreToSPDIF(const char* path, bool iec) {
    if (m_pDecStream == nullptr || path == nullptr || !InputKindAccepted(KTL_CONV_EXPANDER, path))
        return false;
    CKTLDecConfig options;
    if (!m_pDecStream->KTLDecodeInit(&options, path)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, true);
    m_pDecStream->SetStreamMode(1);
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    m_nLossyTargetType = 2;
    return KTLExtractLossyFromLossLess(path, 2, iec);
}

bool CKTLDecLLInputApps::IECPreamble16(unsigned payloadBytes, unsigned type, unsigned frameSize,
                                       unsigned char (&out)[kIECPreambleBytes]) {
    CKTLDecRawFrameBuffer pre;
    pre.m_bOwnBuffer = true;
    if (!CreateIECHeader(pre, 16, payloadBytes, type, frameSize) || pre.m_nSize != int(kIECPreambleBytes)) {
        decreport::Say("IEC header not=%d Bytes\n", int(kIECPreambleBytes));
        return false;
    }
    std::copy(pre.m_pbBuffer, pre.m_pbBuffer + kIECPreambleBytes, out);
    return true;
}

bool CKTLDecLLInputApps::FinishConversion(const std::string& output, bool ok, int frames) {
    // The WAV writer keeps its header current with every write.
    if (ok && frames > 0) decreport::Say("Frame=%d parsed\r", frames);
    const bool kept = CommitConversionOutput(ok && frames > 0);
    if (!kept && ok && frames > 0) decreport::Say("Error: %s was not written\n", output.c_str());
    return kept;
}

bool CKTLDecLLInputApps::KTLPaddedFileToCPT(const char* path) {
    if (!OpenForConversion(KTL_CONV_COMPACTOR, path)) return false;
    const std::string output = KTL_PathWithoutExtension(path) + ".cpt";
    bool ok = true;
    int frames = 0;
    unsigned firstSize = 0;
    std::vector<unsigned char> bytes;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        const char* refusal = nullptr;
        unsigned size = 0;
        if (!frame.subStreams.empty())
            refusal = "Error: Compactor does not support streams w/ ext substream\n";
        else if (frame.coreWords.size() < 2)
            refusal = "Error: Compactor requires core substream\n";
        else if (frame.nType == KTLDEC_SYNC_CORE14)
            refusal = "Error: Compactor does not support CD mode.\n";
        else if ((size = ((frame.coreWords[1] >> 4) & 0x3FFFu) + 1u) > frame.rawCore.size())
            refusal = "Error: Invalid FSIZE in core\n";
        if (refusal != nullptr) {
            decreport::Say("%s", refusal);
            ok = false;
            break;
        }
        if (frames == 0) {
            firstSize = size;
            decreport::Say("Creating file %s\n", output.c_str());
            if (output == m_strFileName || !OpenConversionOutput(output, 0, 0)) {
                ok = false;
                break;
            }
        } else if (size != firstSize) {
            decreport::Say("Error: FSIZE in core has changed from %d to %d\n", int(firstSize), int(size));
            ok = false;
            break;
        }
        // The frame in big-endian words, its stuffing dropped.
        bytes.assign(frame.rawCore.begin(),
                     frame.rawCore.begin() + std::min<size_t>(frame.rawCore.size(), (size + 1) & ~1u));
        if (frame.nLayout == 0) SwapWords(bytes);
        ok = m_Stereo.WriteFileRaw(int(size), bytes.data());
        ++frames;
    }
    return FinishConversion(output, ok && !m_pDecStream->bFrameErrorFlag, frames);
}

namespace {

constexpr unsigned kTranscoderFrameBytes = 2031;
constexpr unsigned kTranscoderBurstBytes = 2048;

// The checks of one transcoded frame; the refusal text, or null when it qualifies.
const char* TranscodedFrameRefusal(const CKTLDecFrame& frame, unsigned& size) {
    size = frame.coreWords.size() >= 2 ? ((frame.coreWords[1] >> 4) & 0x3FFFu) + 1u : 0u;
    if (!frame.subStreams.empty()) return "Error: Transcoded bitstream should not have ext substream\n";
    if (frame.coreWords.size() < 2) return "Error: Transcoded bitstream requires core substream\n";
    if (frame.nType == KTLDEC_SYNC_CORE14) return "Error: Conversion from CD mode is NOT supported.\n";
    if (size != kTranscoderFrameBytes) return nullptr; // reported with the size by the caller
    if (frame.rawCore.size() < size) return "Error: Invalid FSIZE in core\n";
    return nullptr;
}

} // namespace

bool CKTLDecLLInputApps::KTLAddIEC2TransCodeFile(const char* path, bool pause) {
    if (!OpenForConversion(KTL_CONV_IEC_ADDER, path)) return false;
    const std::string output = KTL_PathWithoutExtension(path) + "IEC.wav";
    bool ok = true;
    int frames = 0;
    long long firstPos = 0;
    std::vector<unsigned char> burst(kTranscoderBurstBytes);
    unsigned char preamble[kIECPreambleBytes] = {};
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        unsigned size = 0;
        const char* refusal = TranscodedFrameRefusal(frame, size);
        if (refusal == nullptr && size != kTranscoderFrameBytes) {
            decreport::Say("Error: Non transcoder FSIZE (%d) detected\n", int(size));
            ok = false;
            break;
        }
        // Every frame starts one 2,048-byte burst after the one before.
        if (refusal == nullptr && frames > 0 &&
            frame.nPos != firstPos + (long long)frames * kTranscoderBurstBytes)
            refusal = "Error: Exceeds SPDIF pack size\n";
        if (refusal != nullptr) {
            decreport::Say("%s", refusal);
            ok = false;
            break;
        }
        if (frames == 0) {
            KTLBurstFrame f;
            ok = CurrentBurstFrame(f);
            const int family = KTL_BurstFamily(f.nSampleRate);
            const int code = KTL_BurstDurationCode(f.duration, family);
            const unsigned rate = family == 1 ? 44100 : family == 2 ? 48000 : 0;
            if (!ok || family < 0) {
                decreport::Say("Error: Bitrate exceeds SPDIF\n");
                ok = false;
            } else if (family == 0) {
                decreport::Say("Error: Unsupported sample rate\n");
                ok = false;
            } else if (code < 0) {
                decreport::Say("Error: Unsupported frame duration (%f) sec\n", f.duration.Seconds());
                ok = false;
            } else if (frame.nLayout != 0) {
                decreport::Say("Error: File is not padded little endian");
                ok = false;
            } else if (code != 0) {
                decreport::Say("Error: Unsupported frame duration (%f) sec\n", f.duration.Seconds());
                ok = false;
            }
            if (!ok) break;
            firstPos = frame.nPos;
            if (!IECPreamble16(kTranscoderFrameBytes, 0, kTranscoderBurstBytes / 4, preamble)) {
                ok = false;
                break;
            }
            decreport::Say("Creating file %s\n", output.c_str());
            if (output == m_strFileName || !OpenConversionOutput(output, int(rate), 16)) {
                ok = false;
                break;
            }
        }
        // The preamble, then the first 2,040 bytes of the padded frame as the file stores it
        // (its odd last byte sits with its word partner).
        std::fill(burst.begin(), burst.end(), 0);
        std::copy(preamble, preamble + kIECPreambleBytes, burst.begin());
        const size_t stored = std::min<size_t>(frame.rawCore.size(), kTranscoderFrameBytes + 1);
        std::copy(frame.rawCore.begin(), frame.rawCore.begin() + stored, burst.begin() + kIECPreambleBytes);
        ok = m_Stereo.WriteFile(int(burst.size()), burst.data());
        ++frames;
    }
    // A closing pause after the bursts.
    if (ok && pause && frames > 1) {
        const unsigned char zeros[8] = {};
        ok = m_Stereo.WriteFile(8, zeros);
    }
    return FinishConversion(output, ok && !m_pDecStream->bFrameErrorFlag, frames);
}
