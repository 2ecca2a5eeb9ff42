// Extraction of the backward-compatible core of a presentation: the core frames that a player
// of the core alone would decode, copied into a compact core stream file.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

namespace {

// The core component of asset `asset` (its index ID) of substream frame s, whose header is hdr:
// its bytes, the substream core's sync word replaced by the core frame's, so that the file
// written is a stream of core frames. False when the asset or its core lies outside the frame.
bool AssetCore(const CKTLSubStrmHdr& hdr, const CKTLDecSubStreamFrame& s, unsigned asset,
               std::vector<unsigned char>& core) {
    unsigned position = 0;
    if (!hdr.GetAssetIndexByAssetIndexID(asset, position) || position >= hdr.nuAssetFsize.size())
        return false;
    const CKTLAssetHeader* a = hdr.GetAssetHdrByIndex(position);
    if (a == nullptr || a->nuCodingMode != KTL_CODING_MODE_COMPONENTS ||
        !a->IsCompTypeIncluded(KTL_EXSUBSTREAM_CORE))
        return false;
    uint64_t offset = hdr.nuExtSSHeaderSize;
    for (unsigned k = 0; k < position; ++k)
        offset += hdr.nuAssetFsize[k];
    const uint64_t size = a->nuCompFsize[KTL_EXSUBSTREAM_CORE];
    // The core is the asset's first component.
    if (size < 4 || size > hdr.nuAssetFsize[position] || offset + size > s.bytes.size()) return false;
    core.assign(s.bytes.begin() + std::ptrdiff_t(offset), s.bytes.begin() + std::ptrdiff_t(offset + size));
    static const unsigned char kSubstreamSync[4] = {0x02, 0xB0, 0x92, 0x61};
    static const unsigned char kCoreSync[4] = {0x7F, 0xFE, 0x80, 0x01};
    if (!std::equal(core.begin(), core.begin() + 4, kSubstreamSync)) return false;
    std::copy(kCoreSync, kCoreSync + 4, core.begin());
    return true;
}

// The raw bytes of the core that the frame's headers designate for pres; null (with the
// message on standard error) when there is none the frame carries. A core carried as the
// component of an extension-substream asset is copied into `component`, which is returned.
const std::vector<unsigned char>* DesignatedCore(const CKTLDecStream& stream, const CKTLDecFrame& frame,
                                                 unsigned pres, std::vector<unsigned char>& component) {
    const auto raw = [&]() -> const std::vector<unsigned char>* {
        component.assign(frame.rawCore.begin(),
                         frame.rawCore.begin() +
                             std::ptrdiff_t(std::min<size_t>(frame.nCoreBytes, frame.rawCore.size())));
        return &component;
    };
    if (frame.subStreams.empty()) {
        // A stream of core frames alone: every core is the backward-compatible one.
        if (frame.coreWords.empty()) {
            decreport::SayErr("Unable to locate backward compatible core\n");
            return nullptr;
        }
        return raw();
    }
    const CKTLSubStrmHdr& hdr = stream.SubStreamHeader(frame.subStreams.back().nIndex);
    if (pres >= hdr.nuNumAudioPresent) {
        decreport::SayErr("Invalid audio presentation index = %d\n", int(pres));
        return nullptr;
    }
    unsigned ss = 0, asset = 0;
    if (!hdr.GetBackwardCompatCoreIndex(pres, ss, asset)) {
        decreport::SayErr("No backward compatible core designated for audio presentation index = %d\n",
                          int(pres));
        return nullptr;
    }
    const auto carrier = std::find_if(frame.subStreams.begin(), frame.subStreams.end(),
                                      [&](const CKTLDecSubStreamFrame& s) { return s.nIndex == ss; });
    if (carrier == frame.subStreams.end()) {
        decreport::SayErr("Unable to located designated backward compatible core\n");
        return nullptr;
    }
    // The core part ahead of the substreams counts as asset 0 of the first substream.
    if (!frame.coreWords.empty() && ss == frame.subStreams.front().nIndex && asset == 0) return raw();
    // Else the core is a component of the designated asset of that substream.
    if (!AssetCore(stream.SubStreamHeader(ss), *carrier, asset, component)) {
        decreport::SayErr("Unable to locate backward compatible core\n");
        return nullptr;
    }
    return &component;
}

} // namespace

bool CKTLDecLLInputApps::KTLGetBackwardCompCore(const char* path, unsigned pres) {
    if (path == nullptr || !KTLParseFilterInit(path, false)) return false;
    const std::string output = KTL_PathWithoutExtension(path) + "BCCore.cpt";
    if (output == m_strFileName) return false;
    bool ok = true;
    while (ok && m_pDecStream->KTLFillSingleFrame(false)) {
        ++m_nFrameCount;
        std::vector<unsigned char> component;
        const std::vector<unsigned char>* core =
            DesignatedCore(*m_pDecStream, m_pDecStream->LastFrame(), pres, component);
        if (core == nullptr) {
            ok = false;
            break;
        }
        decreport::SayErr("Extracted Frame Num:%d\r", m_nFrameCount);
        if (!m_Stereo.IsOpen() && !m_Stereo.OpenFileMot(output.c_str())) {
            ok = false;
            break;
        }
        ok = m_Stereo.WriteFileRaw(int(core->size()), core->data());
    }
    const bool opened = m_Stereo.IsOpen();
    m_Stereo.CloseFile();
    ok = ok && !m_pDecStream->bFrameErrorFlag;
    // A failed extraction leaves no partial core file behind.
    if (!ok && opened) std::remove(output.c_str());
    return ok;
}
