// The core frame header's fields from the sync word to DIALNORM, in stream order, with their
// widths: the one description that every reader of core frame headers walks (the decoder's
// frame parser and the tools' header report), so the layout is written down once.
//
// HCRC is present only when CPF is 1; ReadCoreFrameHeader stores 0 for it otherwise.
#pragma once

#include <cstdint>

constexpr uint32_t kCoreSyncWord = 0x7FFE8001u;
constexpr uint32_t kCoreAuxSyncWord = 0x9A1105A0u;

enum CoreHeaderField : unsigned {
    kCoreSYNC,
    kCoreFTYPE,
    kCoreSHORT,
    kCoreCPF,
    kCoreNBLKS,
    kCoreFSIZE,
    kCoreAMODE,
    kCoreSFREQ,
    kCoreRATE,
    kCoreDMIX,
    kCoreDYNF,
    kCoreTIMEF,
    kCoreAUXF,
    kCoreHDCD,
    kCoreEXT_AUDIO_ID,
    kCoreEXT_AUDIO,
    kCoreASPF,
    kCoreLFF,
    kCoreHFLAG,
    kCoreHCRC,
    kCoreFILTS,
    kCoreVERNUM,
    kCoreCHIST,
    kCorePCMR,
    kCoreSUMF,
    kCoreSUMS,
    kCoreDIALNORM,
    kCoreHeaderFieldCount
};

// Bits of each field, in the order of CoreHeaderField. kCoreDMIX is the embedded down-mix bit
// that follows RATE.
constexpr unsigned kCoreHeaderFieldBits[kCoreHeaderFieldCount] = {32, 1, 5, 1, 7, 14, 6, 4, 5, 1, 1, 1, 1, 1,
                                                                  3,  1, 1, 2, 1, 16, 1, 4, 2, 3, 1, 1, 4};

// Reads the fields first .. end - 1 (all of them by default) as they stand in the stream (no +1
// applied) with readBits(n), which returns the next n bits most significant first. A reader
// that must stop early (after AMODE, to learn only the frame's size) reads the rest with a
// second call from where the first ended.
template <typename ReadBits>
void ReadCoreFrameHeader(ReadBits&& readBits, uint32_t (&field)[kCoreHeaderFieldCount], unsigned first = 0,
                         unsigned end = kCoreHeaderFieldCount) {
    for (unsigned f = first; f < end; ++f) {
        const bool absent = f == kCoreHCRC && field[kCoreCPF] == 0;
        field[f] = absent ? 0 : static_cast<uint32_t>(readBits(kCoreHeaderFieldBits[f]));
    }
}
