// BD navigation metadata: for every frame of a stream one entry per substream (core, then
// extension) with its size and time stamps, then an end entry; packed as 14-byte bit-packed
// entries in "<base>_BDMetaData.dat" or as text lines in "<base>_BDMetaData.txt". The file is
// written under a temporary name and put in place only when the whole stream has been listed.
#include <cstdio>
#include <string>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"
#include "decoder/frontend/internal/TempOutput.h"
#include "streamformat/KTLPacker.h"

namespace {

constexpr unsigned kBDTicksPerFrame = 960; // 90 kHz ticks a frame, whatever the frame duration
constexpr unsigned kBDEntryBits = 112;
constexpr unsigned kBDPackerWords = 7004;

enum : unsigned { kBDCore = 0, kBDExtension = 1, kBDEnd = 255 };

// One entry: type, size, two 33-bit time stamps (top bit 0), 6 zero bits.
void PackEntry(CKTLPacker& p, unsigned type, unsigned size, unsigned long long t1, unsigned long long t2) {
    p.Pack1Word(8, type);
    p.Pack1Word(32, size);
    p.Pack1Word(1, unsigned(t1 >> 32) & 1u);
    p.Pack1Word(32, unsigned(t1));
    p.Pack1Word(1, unsigned(t2 >> 32) & 1u);
    p.Pack1Word(32, unsigned(t2));
    p.Pack1Word(6, 0);
}

// Writes the packed entries (a whole number of words, or the last part rounded up to 4 bytes)
// and empties the packer.
bool Flush(CKTLPacker& p, unsigned entries, FILE* f) {
    const unsigned bytes = (entries * kBDEntryBits / 8 + 3) / 4 * 4;
    p.PackLastWord();
    if (bytes == 0) return true;
    if (!p.CreateEncodedOutBuffer(bytes, 32) || std::fwrite(p.GetOutBuffer(), 1, bytes, f) != bytes)
        return false;
    p.ResetBuffer();
    return true;
}

} // namespace

bool CKTLDecLLInputApps::KTLGenBDNAVMetaFile(const char* path, bool bPacked) {
    if (path == nullptr || m_pDecStream == nullptr || !KTLParseFilterInit(path, false)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    const std::string name = PBRCtrlBaseName(path) + (bPacked ? "_BDMetaData.dat" : "_BDMetaData.txt");
    TempOutput out(name);
    if (out.File() == nullptr) {
        decreport::SayErr("Unable to open file \"%s\" for write.\n", name.c_str());
        return false;
    }
    CKTLPacker packer;
    if (bPacked && !packer.CreateBuffer(kBDPackerWords)) return false;
    FILE* f = out.File();
    bool ok = true;
    unsigned pending = 0; // packed entries not yet written
    unsigned long long t = 0;
    auto entry = [&](unsigned type, unsigned size) {
        if (bPacked) {
            PackEntry(packer, type, size, t, t);
            ++pending;
        } else {
            ok = ok && std::fprintf(f, "\t1\t%u\t%llu (0x%llx)\t%llu (0x%llx)\n", size, t, t, t, t) > 0;
        }
    };
    m_nFrameCount = 0;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        const CKTLDecFrame& frame = m_pDecStream->LastFrame();
        unsigned ext = 0;
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
            ext += unsigned(sub.bytes.size());
        const bool hasCore = !frame.coreWords.empty();
        if (hasCore || frame.subStreams.empty()) entry(kBDCore, hasCore ? unsigned(frame.nCoreBytes) : 0);
        if (!frame.subStreams.empty()) entry(kBDExtension, ext);
        if (bPacked && pending % 2 == 0) {
            ok = Flush(packer, pending, f);
            pending = 0;
        }
        ++m_nFrameCount;
        t += kBDTicksPerFrame;
    }
    if (bPacked) {
        PackEntry(packer, kBDEnd, 0, 0, t);
        ok = ok && Flush(packer, pending + 1, f);
    } else {
        ok = ok && std::fprintf(f, "\t255\t0\t0 (0x%llx)\t%llu (0x%llx)\n", 0ull, t, t) > 0;
    }
    if (!ok || !out.Keep()) {
        decreport::Say("Writing %s failed.\n", name.c_str());
        return false;
    }
    return true;
}
