/*
 * Checks that the components of an extension-substream asset begin with the sync words their types
 * require: the first four bytes of each checked component are read big-endian and compared with a
 * constant. The caller's modes say which components count and how strict the check is. The
 * caller's state must live from frame to frame, because the core's sync word is checked just on
 * the frame where a countdown started by an earlier or the same header runs out. A core or LBR
 * mismatch fails the check, while the other extensions fail it only under stream verification.
 */
#include "decoder/frontend/internal/ComponentSync.h"

#include <cstdio>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecReport.h"

namespace {

// The first word of component `type`; false when the asset has no such component or its bytes
// hold fewer than 4.
bool FirstWord(const CKTLAssetHeader& asset, unsigned type, const unsigned char* bytes, uint32_t size,
               uint32_t& word) {
    KTLDecComponent c;
    if (!CKTLDecEngine::LocateComponent(asset, type, size, c) || c.size < 4) return false;
    const unsigned char* w = bytes + c.offset;
    word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
    return true;
}

void PrintMismatch(uint32_t found, uint32_t expected, const char* expectedLine) {
    decreport::Say("CKTLDecLLInput::CheckDecBufferSyncWords sync word of ext sub-stream component = %x\n",
                   found);
    decreport::Say(expectedLine, expected);
}

constexpr const char* kExpected =
    "CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream component = %x\n";

// Counts a sync countdown down; true when the sync falls on this frame.
bool SyncDue(bool carriesSync, unsigned distance, bool& flag, unsigned& count) {
    if (carriesSync) {
        flag = true;
        count = distance;
    }
    if (!flag) return false;
    // A distance of 0 or 1 is due on the announcing frame itself; a distance of 3 counts 3, 2, 1
    // and is due on the third frame.
    const bool due = count <= 1;
    if (count > 0) --count;
    if (due) flag = false;
    return due;
}

} // namespace

bool KTLCheckComponentSyncWords(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size,
                                const KTLDecComponentSyncModes& modes, KTLDecComponentSyncState& state) {
    static const struct {
        unsigned type;
        uint32_t sync;
    } kExtensions[] = {{KTL_EXSUBSTREAM_XBR, KTL_XBR_SYNC},
                       {KTL_EXSUBSTREAM_XXCH, KTL_XXCH_SYNC},
                       {KTL_EXSUBSTREAM_X96, KTL_X96_SYNC}};
    uint32_t word = 0;
    // SyncDue stands last because it moves the countdown: frames whose core is absent or not
    // decoded leave it untouched.
    if (modes.coreDecoded && asset.IsCompTypeIncluded(KTL_EXSUBSTREAM_CORE) &&
        SyncDue(asset.bExSSCoreSyncPresent, asset.nuExSSCoreSyncDistInFrames, state.bCoreSync,
                state.nCoreCount)) {
        if (!FirstWord(asset, KTL_EXSUBSTREAM_CORE, bytes, size, word) || word != KTL_SUBSTREAM_CORE_SYNC) {
            PrintMismatch(word, KTL_SUBSTREAM_CORE_SYNC,
                          "CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream  "
                          "component= %x\n");
            return false;
        }
    }
    if (modes.coreOnly) return true;
    for (const auto& ext : kExtensions) {
        if (!asset.IsCompTypeIncluded(ext.type)) continue;
        // Reset so that a component that is missing or too short is reported as 0, not as the word
        // of the one before.
        word = 0;
        if (FirstWord(asset, ext.type, bytes, size, word) && word == ext.sync) continue;
        PrintMismatch(word, ext.sync, kExpected);
        if (modes.streamVerify) return false;
    }
    if (asset.IsCompTypeIncluded(KTL_EXSUBSTREAM_LBR) && asset.bExSSLBRSyncPresent) {
        word = 0;
        if (!FirstWord(asset, KTL_EXSUBSTREAM_LBR, bytes, size, word) || word != KTL_LBR_SYNC) {
            PrintMismatch(word, KTL_LBR_SYNC, kExpected);
            return false;
        }
    }
    return true;
}
