// HD cores of 2,012-byte frames turned into DVD-Video core frames of 2,013 bytes: the frame
// size in the header raised by one, a zero byte appended, written by the core writer.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "streamformat/KTLPacker.h"
#include "streamformat/SeekTable.h"

namespace {

constexpr unsigned kHDCoreBytes = 2012;

// The header bits after the sync word: FTYPE, SHORT, CPF, NBLKS, FSIZE, AMODE.
struct LeadingHeader {
    unsigned ftype, shrt, cpf, nblks, fsize, amode;
};

LeadingHeader LeadingFields(uint32_t word1, uint32_t word2) {
    const uint64_t bits = (uint64_t(word1) << 32) | word2; // 64 bits from the first header bit
    auto field = [&](unsigned from, unsigned n) {
        return unsigned((bits >> (64 - from - n)) & ((1u << n) - 1u));
    };
    return {field(0, 1), field(1, 5), field(6, 1), field(7, 7), field(14, 14), field(28, 6)};
}

} // namespace

bool CKTLDecLLInputApps::KTLConvertHDCoreToDVDCore(const char* path, unsigned target, unsigned skip) {
    if (path == nullptr || target > 3 || !KTLParseFilterInit(path, true)) return false;
    m_nLossyTargetType = target;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    std::unique_ptr<CKTLHDFile> model;
    if (target == 3) {
        if (!OpenCoreContainerModel(path, model)) return false;
        // The container describes the converted frames.
        model->SetCoreSSFramePayload(kHDCoreBytes + 1);
    }
    m_strLossyOutName.clear();
    unsigned read = 0, written = 0;
    unsigned long long total = 0;
    bool ok = true;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        ++read;
        const CKTLDecFrame& f = m_pDecStream->LastFrame();
        LeadingHeader h{};
        if (TakeCoreFrame() && f.coreWords.size() >= 3) h = LeadingFields(f.coreWords[1], f.coreWords[2]);
        // A frame with a header check word would keep a check word that no longer fits.
        if (m_CoreFrame.size() != kHDCoreBytes || h.fsize + 1 != kHDCoreBytes || h.cpf != 0 ||
            f.nType != KTLDEC_SYNC_CORE16) {
            decreport::Say("KTLHD core can not be coverted to DVD-Video format\n");
            ok = false;
            break;
        }
        if (read <= skip) continue;
        CKTLPacker packer;
        if (!packer.CreateBuffer(16)) {
            ok = false;
            break;
        }
        packer.Pack1Word(1, h.ftype);
        packer.Pack1Word(5, h.shrt);
        packer.Pack1Word(1, h.cpf);
        packer.Pack1Word(7, h.nblks);
        packer.Pack1Word(14, kHDCoreBytes); // FSIZE of a 2,013-byte frame
        packer.Pack1Word(6, h.amode);
        packer.PackLastWord();
        if (!packer.CreateEncodedOutBuffer(8, 32)) {
            ok = false;
            break;
        }
        std::copy(packer.GetOutBuffer(), packer.GetOutBuffer() + 4, m_CoreFrame.begin() + 4);
        m_CoreFrame.push_back(0);
        unsigned bytes = 0;
        ok = WriteLossyFrameFromLossless(int(written + 1), path, bytes, false, model.get());
        total += bytes;
        ++written;
    }
    ok = ok && !m_pDecStream->bFrameErrorFlag;
    if (ok && model != nullptr && model->NumPresentations() > 0)
        model->GetAudioPresHdr(0)->nNumFrames = written;
    if (!FinishLossyOutput(model.get(), total, ok)) return false;
    decreport::Say("Total Frames tranversed: %d\n", int(read));
    decreport::Say("Total Frames written: %d\n", int(written));
    return true;
}
