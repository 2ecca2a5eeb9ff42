// The headers at the start of a frame that the tools read: the core frame header, the
// extension substream header, the lossless common header and the low-bit-rate frame header.
// A record whose sync word is 0 holds no header (none was found).
#pragma once

#include <cstdint>
#include <string>

#include "core/CoreFrameHeader.h"
#include "streamformat/SubStrmHdr.h"

constexpr uint32_t kLbrSyncWord = 0x0A801921u;

// Core frame header and the auxiliary data of the frame.
struct LOSSYHDR {
    // The header fields in stream order (CoreFrameHeader.h); SHORT, NBLKS and FSIZE hold the
    // field + 1 (deficit samples, PCM blocks, frame bytes); HCRC is 0 when CPF is 0.
    uint32_t field[kCoreHeaderFieldCount] = {};
    uint32_t auxTimeStamp = 0; // auxiliary time-stamp flag
    uint32_t auxDynCoeff = 0;  // auxiliary dynamic down-mix coefficients flag
    uint32_t auxDmixType = 0;  // down-mix type, 3 bits

    uint32_t sync() const { return field[kCoreSYNC]; }
    // The report section of the header ("LOSSY:" ...); empty when the record holds none.
    std::string summary() const;
    bool operator==(const LOSSYHDR&) const = default;
};

// Extension substream header, unpacked by the stream library's unpacker.
struct SSHDR {
    uint32_t sync = 0;
    CKTLSubStrmHdr hdr; // every field, the asset descriptors included
};

// Lossless common header, read by the lossless decoder's common-header reader.
struct LLHDR {
    uint32_t sync = 0;
    uint32_t version = 0;        // 1..16
    uint32_t headerSize = 0;     // bytes
    uint32_t bits4FrameSize = 0; // 1..32
    uint64_t frameSize = 0;      // bytes
    uint32_t chSets = 0;         // 1..16
    uint32_t segments = 0;       // segments per frame
    uint32_t segmentSize = 0;    // samples per segment
    uint32_t bits4SegSize = 0;
    uint32_t bandCrcMode = 0;
    uint32_t scalableLSB = 0;
    uint32_t bits4ChMask = 0;
    uint32_t fixedLSBWidth = 0;
};

// Low-bit-rate frame header. Every field is read most significant byte first, so the 16-bit
// fields, which the stream stores least significant byte first, come out byte-swapped (a
// version 0x0800 reads as 8); two files compare equal all the same.
struct LBRHDR {
    uint32_t sync = 0;
    uint8_t headerType = 0; // 2: the fields below follow
    uint8_t rateIndex = 0;  // into the 16 sample rates of the format
    uint16_t spkrMask = 0;
    uint16_t version = 0;
    uint8_t flags = 0;
    uint8_t rateNibbles = 0; // high nibbles of the two bit rates
    uint16_t rate1Low = 0;
    uint16_t rate2Low = 0;
    uint32_t rate1 = 0; // 20 bits: low nibble of rateNibbles over rate1Low
    uint32_t rate2 = 0; // 20 bits: high nibble of rateNibbles over rate2Low
};
