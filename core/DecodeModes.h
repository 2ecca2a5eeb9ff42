// The decode-mode bit set (DecodeModeFlags) of the decoder tree: the one list of its bits.
//
// 28 independent single bits, 0x1 .. 0x8000000. The core bit reader keeps the set; the lossy
// handle, the asset engine and the front end set and test bits through it. Bits without a name
// here (0x1, 0x40, 0x80, 0x400, 0x2000, 0x4000, 0x20000, 0x800000) are accepted and mean nothing
// to the core decoder.
#pragma once

#include <cstdint>

enum DecodeModeFlags : uint32_t {
    DECMODE_KEEP_RAW_FRAME = 0x2,           // the front end keeps each frame's raw bytes
    DECMODE_PARSE_ONLY = 0x4,               // only the frame header is unpacked
    DECMODE_LOSSLESS = 0x8,                 // the core is the base of a lossless decode
    DECMODE_PLAIN_STREAM_FILE = 0x10,       // stream duration from the file size
    DECMODE_NO_CORE = 0x20,                 // the asset has no core
    DECMODE_X96 = 0x100,                    // X96 data are decoded in this frame
    DECMODE_96K_OUTPUT = 0x200,             // 64-band synthesis at twice the core rate
    DECMODE_LOSSLESS_MISSING = 0x800,       // this frame's lossless data are missing or failed
    DECMODE_DOWNMIX = 0x1000,               // the core PCM is down-mixed
    DECMODE_LBR = 0x8000,                   // a low-bit-rate asset
    DECMODE_EXT_SUBSTREAM_ASSET = 0x10000,  // the asset lives in the extension substream alone
    DECMODE_XXCH_SETS_MANAGED = 0x40000,    // internal state of the XXCH decoder
    DECMODE_ANALYSIS = 0x80000,             // navigation and analysis tools
    DECMODE_STREAM_VERIFY = 0x100000,       // every frame error is reported and ends decoding
    DECMODE_CORE_ONLY = 0x200000,           // no extension is searched or decoded
    DECMODE_CORE_SUBSTREAM_ONLY = 0x400000, // extension-substream extensions are ignored
    DECMODE_LOSSLESS_RESYNC = 0x1000000,    // the lossless decoder waits to resynchronise
    DECMODE_LOSSLESS_EMB_DMIX = 0x2000000,  // the lossless data carry their embedded down-mix
    DECMODE_512_SUBFRAME = 0x4000000,       // one block of subframes per decode call
    DECMODE_FIXED_POINT = 0x8000000,        // fixed-point synthesis without lossless data
};

// True for the 28 single-bit values 0x1 .. 0x8000000.
constexpr bool IsDecodeModeBit(uint32_t bit) {
    return bit != 0 && (bit & (bit - 1)) == 0 && bit <= 0x8000000u;
}
