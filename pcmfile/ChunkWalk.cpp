/*
 * Decodes RIFF and AIFF chunk headers from raw bytes, so that a caller can alternate header reads
 * with skips to walk a file from front to back.
 */
#include "pcmfile/ChunkWalk.h"

#include <sys/types.h>

#include <cstring>

#include "pcmfile/internal/ByteOrder.h"

namespace pcmfile {

namespace {

uint32_t sizeField(const uint8_t* p, ByteOrder order) {
    return order == ByteOrder::kLittle ? le32(p) : be32(p);
}

} // namespace

bool ChunkHeader::is(const char* name) const {
    return std::memcmp(id, name, 4) == 0;
}

bool readFormHeader(FILE* f, ByteOrder order, ChunkHeader& outer, char (&formType)[4]) {
    uint8_t h[12];
    if (std::fread(h, 1, sizeof h, f) != sizeof h) return false;
    std::memcpy(outer.id, h, 4);
    outer.size = sizeField(h + 4, order);
    std::memcpy(formType, h + 8, 4);
    return true;
}

bool readChunkHeader(FILE* f, ByteOrder order, ChunkHeader& header) {
    uint8_t h[8];
    if (std::fread(h, 1, sizeof h, f) != sizeof h) return false;
    std::memcpy(header.id, h, 4);
    header.size = sizeField(h + 4, order);
    return true;
}

bool skipChunkBody(FILE* f, uint64_t size) {
    if (size == 0) return true;
    // An odd body carries one pad byte: size 5 moves 6 bytes, size 6 also moves 6. The 64-bit sum
    // keeps 0xFFFFFFFF + 1 from wrapping to 0.
    return fseeko(f, static_cast<off_t>(size + (size & 1)), SEEK_CUR) == 0;
}

} // namespace pcmfile
