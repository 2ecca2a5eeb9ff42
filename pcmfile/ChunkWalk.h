// The chunk walk both PCM file formats share. A RIFF WAVE file (little-endian sizes) and a FORM
// AIFF file (big-endian sizes) are a 12-byte outer header (id, size, form type) followed by
// chunks, each an 8-byte header (id, size) and a body padded to an even length. These functions
// read a stdio stream at its current position; each returns false when the stream ends before
// what it reads or cannot move, and then reads or moves nothing more. Sizes are returned as
// stored: judging them is the caller's business. Nothing prints or throws.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pcmfile {

enum class ByteOrder { kLittle, kBig };

struct ChunkHeader {
    char id[4] = {0, 0, 0, 0};
    uint32_t size = 0; // bytes of the body, as stored (without the pad byte)
    // The id equals the 4 characters of `name`.
    bool is(const char* name) const;
};

// Reads the 12-byte outer header: the outer chunk's id and size, and the form type.
bool readFormHeader(FILE* f, ByteOrder order, ChunkHeader& outer, char (&formType)[4]);
// Reads one 8-byte chunk header.
bool readChunkHeader(FILE* f, ByteOrder order, ChunkHeader& header);
// Moves past a chunk body of `size` bytes and its pad byte when `size` is odd (nothing to do for
// 0). A move past the end of the file succeeds; the next read finds the end.
bool skipChunkBody(FILE* f, uint64_t size);

} // namespace pcmfile
