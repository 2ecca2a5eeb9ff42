// Sync-word checks of the coding components of one asset, made by the stream input before the
// asset goes to its engine: XBR, XXCH and X96 extensions, the LBR component and a core carried in
// the extension substream (the lossless component's sync is checked where its frame is brought
// into place, by the asset engine).
//
// A damaged XBR, XXCH or X96 sync word prints two lines and fails the asset in stream-verify mode;
// otherwise decoding goes on. A damaged LBR or in-substream core sync word always fails the asset.
// The LBR check falls on frames that carry LBR sync information; the core check on the frame that
// the sync distance names, counted per asset in KTLDecComponentSyncState. Component positions come from the
// asset header and are bounded by the asset's bytes; nothing is read outside them.
#pragma once

#include <cstdint>

#include "decoder/engine/DecLossyEngine.h"
#include "streamformat/AssetHeader.h"

constexpr uint32_t KTL_XBR_SYNC = 0x655E315Eu;
constexpr uint32_t KTL_XXCH_SYNC = 0x47004A03u;
constexpr uint32_t KTL_X96_SYNC = 0x1D95F262u;
constexpr uint32_t KTL_LBR_SYNC = 0x0A801921u;
constexpr uint32_t KTL_SUBSTREAM_CORE_SYNC = CDecLossyEngine::kSubstreamCoreSync;

// Sync countdowns of one asset, kept from frame to frame.
struct KTLDecComponentSyncState {
    bool bCoreSync = false;  // a core sync is due
    unsigned nCoreCount = 0; // frames until it is
};

struct KTLDecComponentSyncModes {
    bool streamVerify = false; // stream-verify mode
    bool coreOnly = false;     // a core-only mode: extensions, LBR and lossless are not checked
    bool coreDecoded = true;   // false in the modes that decode only the core of the core substream
};

// True when every checked component of the asset (bytes = the asset's bytes in stream order)
// starts with its sync word, or when a damaged XBR, XXCH or X96 is tolerated outside verification.
bool KTLCheckComponentSyncWords(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size,
                                const KTLDecComponentSyncModes& modes, KTLDecComponentSyncState& state);
