// The core parser: the backward-compatible core of every frame of a stream copied into a
// core-only file: a compact core stream, frames padded to their S/PDIF burst (raw, or as 16-bit
// stereo samples in a WAV file with or without IEC 61937 preambles), or a container reduced to
// its core substream. The DVD-Video conversion writes its frames through the same writer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/SeekTable.h"

namespace {

// Indexed by m_nLossyTargetType. Types 0 and 3 hold the frames at their own size, types 1 and 2
// pad each to a fixed burst, and type 3 adds the container's header and appendix around them.
constexpr const char* kTargetExtension[4] = {".cpt", ".ktl", ".wav", ".ktlhd"};

// The length test comes first, as s.size() - n would wrap around for a string shorter than the
// ending. The comparison is case-sensitive, which is why callers test each spelling they accept.
bool EndsWith(const std::string& s, const char* ending) {
    const size_t n = std::strlen(ending);
    return s.size() >= n && s.compare(s.size() - n, n, ending) == 0;
}

// The whole container (header, stream data, appendix) written in the output's byte order.
bool WriteModelBytes(CStereo& out, CKTLHDFile& model, bool header) {
    // One call writes one part, the header or the appendix. The Prep call gives the size of the
    // buffer, and the part counts as written only if the model then fills exactly that many bytes.
    // An empty part succeeds without a write.
    const unsigned size = header ? model.PrepHeader() : model.PrepAppendix();
    std::vector<unsigned char> bytes(size);
    unsigned written = 0;
    const bool ok = header ? model.WriteHeaderToBuffer(bytes.data(), written)
                           : model.WriteAppendixToBuffer(bytes.data(), written);
    return ok && written == size && (size == 0 || out.WriteFileRaw(int(size), bytes.data()));
}

} // namespace

// The target type goes into this object and the progress switch into config, so a null config
// still selects the target. With no input file named, the usage text is printed and the process
// ends here; the caller does not get control back.
void CKTLDecLLInputApps::KTLGenerateLossyFromLossLessCmdInit(int argc, char** argv, CKTLDecConfig* config) {
    decreport::Say("\n****** KTLHD Core Parser Version %s.%s %s %s ******\n", "325", "49", "Oct 14 2010",
                   "00:57:52");
    if (argc < 2 || argv == nullptr) {
        decreport::Say("Usage: %s file_name [-t -r]\n", argc > 0 && argv != nullptr ? argv[0] : "");
        decreport::Say("   file_name: Input KTL-HD encoded file (.ktlhd file).\n");
        decreport::Say(
            "\t\t-t: 0->.cpt 1->.ktl 2->.wav 3->.ktlhd (default=0). Specifies target encoded file type.\n");
        decreport::Say("\t\t-r disables the screen progress report.\n");
        std::exit(0);
    }
    m_nLossyTargetType = 0;
    bool report = true;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-') continue;
        if (a[1] == 't' || a[1] == 'T') {
            // The number must be joined to the option: "-t2" selects .wav, while "-t 2" reads an
            // empty number, giving 0, and the separate "2" is skipped for lack of a dash. Out of
            // range, as in "-t7", also gives 0.
            const long t = std::strtol(a + 2, nullptr, 10);
            m_nLossyTargetType = t >= 0 && t <= 3 ? unsigned(t) : 0;
        } else {
            // "-r" and every other option switch the progress report off.
            report = false;
        }
    }
    if (config != nullptr) {
        config->bProgressReport = report;
        CDecLossyEngine::GenericCmdInit(config);
    }
}

// Expects a stream already opened by KTLDecodeInit. The modes are set before the first frame is
// read because TakeCoreFrame works on the raw core bytes. This route passes false for iec, so its
// WAV files carry no preambles.
bool CKTLDecLLInputApps::KTLGenerateLossyFromLossLess(const char* path) {
    if (m_pDecStream == nullptr) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, true);
    m_pDecStream->SetStreamMode(1);
    return KTLExtractLossyFromLossLess(path, 0, false);
}

bool CKTLDecLLInputApps::OpenLossyFileFromLossless(const char* path, int bits, int rate) {
    const std::string base = KTL_PathWithoutExtension(path);
    const char* ext = kTargetExtension[m_nLossyTargetType & 3];
    m_strLossyOutName = base + ext;
    // The output must not take the input's own name: "movie.cpt" with target 0 would give
    // "movie.cpt" again and becomes "movieCore.cpt".
    if (m_strLossyOutName == path || m_strLossyOutName == m_strFileName)
        m_strLossyOutName = base + "Core" + ext;
    // A bit count of 0 opens a plain byte file; only target 2 gets a WAV header, for which rate
    // and bits matter.
    const bool ok = OpenConversionOutput(m_strLossyOutName, rate, m_nLossyTargetType == 2 ? bits : 0);
    if (ok)
        decreport::Say("Parsed core CBR stream saved to %s\n", m_strLossyOutName.c_str());
    else
        m_strLossyOutName.clear();
    return ok;
}

// Fills m_CoreFrame with the last frame's core in big-endian byte order, without stuffing, for
// WriteLossyFrameFromLossless and the DVD conversion. Every failure returns before the assignment,
// so m_CoreFrame then still holds the previous frame and must not be written.
bool CKTLDecLLInputApps::TakeCoreFrame() {
    const CKTLDecFrame& f = m_pDecStream->LastFrame();
    if (f.coreWords.size() < 2 || f.nCoreBytes == 0 || f.rawCore.size() < f.nCoreBytes) return false;
    // A 16-bit core is its FSIZE + 1 bytes; what follows up to the next frame or substream is
    // stuffing. A 14-bit core is every byte of its part.
    size_t bytes = f.nCoreBytes;
    if (f.nType == KTLDEC_SYNC_CORE16) {
        int fsize = 0;
        if (!m_pDecStream->Engine().UnpackCoreFSIZE(fsize)) return false;
        // The smaller value wins, so a header that claims more than the part holds cannot make the
        // copy run past it.
        bytes = std::min<size_t>(bytes, size_t(fsize));
    }
    // Little-endian words store an odd last byte after its pair partner, one byte past the count.
    const size_t stored =
        f.nLayout == 0 ? std::min<size_t>(f.rawCore.size(), (bytes + 1u) & ~size_t(1)) : bytes;
    m_CoreFrame.assign(f.rawCore.begin(), f.rawCore.begin() + stored);
    if (f.nLayout == 0)
        for (size_t i = 0; i + 1 < m_CoreFrame.size(); i += 2)
            std::swap(m_CoreFrame[i], m_CoreFrame[i + 1]);
    // The cut must follow the swap. A little-endian core of 2,013 bytes is copied as 2,014,
    // swapped in pairs and shortened here; cutting first would drop its real last byte and keep
    // the padding.
    m_CoreFrame.resize(bytes);
    return true;
}

// Reads the container's description a second time into a model of its own, so that reducing it to
// the core does not touch m_pHDFile, which describes the input still being read. On failure the
// caller gets no model.
bool CKTLDecLLInputApps::OpenCoreContainerModel(const char* path, std::unique_ptr<CKTLHDFile>& model) {
    if (!IsContainer()) {
        decreport::Say(
            "Error: Original file must be a .ktlhd file to output extracted core as .ktlhd file\n");
        return false;
    }
    const std::string p = path;
    if (!EndsWith(p, ".ktlhd") && !EndsWith(p, ".KTLHD")) {
        decreport::Say("Error: %s is NOT a .ktlhd file\n", path);
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
    if (f == nullptr) {
        decreport::Say("Can not open bit stream file: %s\n", path);
        return false;
    }
    model = std::make_unique<CKTLHDFile>();
    if (!model->ReadFile(f.get()) || !model->GetMode(KTLHD_MODE_CORESS)) {
        decreport::Say("Error: Original .ktlhd file header indicates NO core substream\n");
        model.reset();
        return false;
    }
    model->SetWriteFile(nullptr);
    return true;
}

// The container model is opened first, so an unsuitable input fails before an output exists. After
// that every path, failed or not, must end in FinishLossyOutput, which closes the file and either
// names or removes it.
bool CKTLDecLLInputApps::KTLExtractLossyFromLossLess(const char* path, int, bool iec) {
    if (m_pDecStream == nullptr || path == nullptr) return false;
    std::unique_ptr<CKTLHDFile> model;
    if (m_nLossyTargetType == 3 && !OpenCoreContainerModel(path, model)) return false;
    m_strLossyOutName.clear();
    bool ok = true;
    int frames = 0;
    unsigned long long total = 0;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        unsigned bytes = 0;
        // The frame number is 1 until a frame has been written, and 1 is what makes the writer
        // open the output.
        ok = TakeCoreFrame() && WriteLossyFrameFromLossless(frames + 1, path, bytes, iec, model.get());
        if (ok) {
            ++frames;
            total += bytes;
        }
    }
    // A stream without a single frame is a failure. Frame errors fail the run just when the
    // verify-stop mode is set.
    ok = ok && frames > 0 &&
         !(m_pDecStream->LossyEngine().GetDecodeMode(KTLDEC_DMODE_VERIFY_STOP) &&
           m_pDecStream->bFrameErrorFlag);
    if (ok) {
        decreport::Say("Total Frames %d\n ", frames);
        const CKTLHDAudioPresMetaHdr* pres =
            model != nullptr && model->NumPresentations() > 0 ? model->GetAudioPresHdr(0) : nullptr;
        if (pres != nullptr && pres->nNumFrames != unsigned(frames))
            decreport::Say(
                "Warning: Num of frames defined in %s does not match num of frames found.  Possible "
                "re-sync issue.\n",
                path);
    }
    return FinishLossyOutput(model.get(), total, ok);
}

// Completes a container, then commits or discards the output. The order matters: fill and appendix
// are appended while the file position is still at the end of the stream data, and the header at
// offset 0 is rewritten last.
bool CKTLDecLLInputApps::FinishLossyOutput(CKTLHDFile* model, unsigned long long total, bool ok) {
    if (ok && model != nullptr && m_Stereo.IsOpen()) {
        // The container keeps its chunks on 4-byte boundaries: the stream data end in zeros
        // up to the next one, counted in the stream's size.
        const unsigned char zeros[4] = {};
        // For example, 4,030 bytes of stream data get 2 zeros and count as 4,032.
        const unsigned fill = KTLHDFillFor(total);
        ok = fill == 0 || m_Stereo.WriteFileRaw(int(fill), zeros);
        total += fill;
        ok = ok && WriteModelBytes(m_Stereo, *model, false);
        // The stream chunk gives the bytes really written; the header is written again.
        if (ok && model->GetStreamChunk()->nStreamSize != total) {
            // The new header overwrites the old one in place, so its size must not change: a
            // longer one would run into the stream data. If the size differs afterwards, the whole
            // output is discarded.
            const unsigned size = model->GetHeaderSize();
            model->GetStreamChunk()->nStreamSize = total;
            ok = m_Stereo.SeekTo(0) && WriteModelBytes(m_Stereo, *model, true) &&
                 model->GetHeaderSize() == size;
        }
    }
    // A failed extraction leaves no partial output behind; a complete one takes its name.
    return CommitConversionOutput(ok);
}

// Runs once, on the first frame, after TakeCoreFrame. It fixes the burst size, the duration code
// and the use of preambles for the whole file, and returns the sample rate for the WAV header.
// Timing comes from the container's first presentation if there is one, else from the core frame.
bool CKTLDecLLInputApps::ChooseCoreBurst(bool iec, unsigned& rate) {
    KTLFrameDuration d;
    unsigned sampleRate = 0;
    if (IsContainer() && m_pHDFile != nullptr && m_pHDFile->GetAudioPresHdr(0) != nullptr) {
        const CKTLHDAudioPresMetaHdr* pres = m_pHDFile->GetAudioPresHdr(0);
        d = {pres->nSamplesPerFrame, pres->nMaxSampleRate};
        sampleRate = pres->nMaxSampleRate;
    } else if (!CoreFrameTiming(m_pDecStream->LastFrame(), d, sampleRate)) {
        return false;
    }
    const uint32_t bytes = uint32_t(m_CoreFrame.size());
    m_bCoreBurstIEC = iec && m_nLossyTargetType == 2;
    // Decided before the needed size is worked out, so a CD mode frame is not charged for a
    // preamble it will not get.
    if (m_bCoreBurstIEC && KTL_IsCDModeFrame(m_CoreFrame.data(), m_CoreFrame.size())) {
        decreport::Say("Encoded stream is CD mode.  IEC Header disabled\n");
        m_bCoreBurstIEC = false;
    }
    const int family = KTL_BurstFamily(sampleRate);
    m_nCoreBurstCode = 0;
    if (m_bCoreBurstIEC) {
        m_nCoreBurstCode = KTL_BurstDurationCode(d, family);
        if (family >= 0 && m_nCoreBurstCode < 0) {
            decreport::Say("Error: Unsupported frame duration (%f) sec\n", d.Seconds());
            return false;
        }
    }
    // The burst holds the preamble and the whole frame; the family's highest rate is not S/PDIF.
    const uint32_t need = bytes + (m_bCoreBurstIEC ? kIECPreambleBytes : 0);
    if (KTL_ChooseBurstRate(d, sampleRate, need, 1, rate, m_nCoreBurst) != KTL_BURST_OK) {
        decreport::Say("Error: Bitrate exceeds SPDIF\n");
        return false;
    }
    return true;
}

// Writes m_CoreFrame and reports in bytes how much the stream data grew: the frame's size for
// targets 0 and 3, the full burst for 1 and 2. Callers must number frames from 1 without repeating
// it, since frame 1 opens the output and chooses the burst.
bool CKTLDecLLInputApps::WriteLossyFrameFromLossless(int frame, const char* path, unsigned& bytes, bool iec,
                                                     CKTLHDFile* model) {
    bytes = 0;
    const CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
    if (lossy.GetDecodeMode(KTLDEC_DMODE_LBR) || lossy.GetDecodeMode(KTLDEC_DMODE_NO_CORE) ||
        m_CoreFrame.empty())
        return false;
    const uint32_t f = uint32_t(m_CoreFrame.size());
    if (m_nLossyTargetType == 0 || m_nLossyTargetType == 3) {
        if (frame == 1) {
            if (!OpenLossyFileFromLossless(path, 0, 0)) return false;
            // This header still carries the stream size the model had before the frames were
            // written; FinishLossyOutput corrects it if the real total differs.
            if (m_nLossyTargetType == 3 && model != nullptr &&
                (!model->LimitToCoreSubStream() || !WriteModelBytes(m_Stereo, *model, true)))
                return false;
        }
        bytes = f;
        return m_Stereo.WriteFileRaw(int(f), m_CoreFrame.data());
    }
    if (frame == 1) {
        unsigned rate = 0;
        if (!ChooseCoreBurst(iec, rate) || !OpenLossyFileFromLossless(path, 16, int(rate))) return false;
    }
    const uint32_t header = m_bCoreBurstIEC ? kIECPreambleBytes : 0;
    // A later frame larger than the first frame's burst is refused, never cut.
    if (f + header > m_nCoreBurst) {
        decreport::Say("Error: Frame of %u bytes does not fit the burst of %u bytes\n", f, m_nCoreBurst);
        return false;
    }
    std::vector<unsigned char> out;
    if (m_nLossyTargetType == 1) {
        // The frame sits at the start of the burst and zeros fill the rest. No room is kept for a
        // preamble, as ChooseCoreBurst allows one for target 2 alone.
        out.assign(m_nCoreBurst, 0);
        std::copy(m_CoreFrame.begin(), m_CoreFrame.end(), out.begin());
        bytes = m_nCoreBurst;
        return m_Stereo.WriteFileRaw(int(out.size()), out.data());
    }
    unsigned char preamble[kIECPreambleBytes] = {};
    // The burst length is passed in stereo samples of 16 bits, 4 bytes each: a burst of 2,048
    // bytes is 512 of them.
    if (header != 0 && !IECPreamble16(f, unsigned(m_nCoreBurstCode), m_nCoreBurst / 4, preamble))
        return false;
    KTL_FillBurst(out, m_nCoreBurst, m_CoreFrame.data(), f, header != 0 ? preamble : nullptr);
    bytes = m_nCoreBurst;
    return m_Stereo.WriteFile(int(out.size()), out.data());
}

// The command line is read first because KTLDecodeInit needs the options it fills in, and the
// stream must be open before the extraction sets its modes.
bool CKTLDecStream::KTLExtractLossy(int argc, char** argv) {
    CKTLDecConfig options;
    m_Input.KTLGenerateLossyFromLossLessCmdInit(argc, argv, &options);
    if (argc < 2 || argv == nullptr || argv[1] == nullptr || !KTLDecodeInit(&options, argv[1])) return false;
    return m_Input.KTLGenerateLossyFromLossLess(argv[1]);
}
