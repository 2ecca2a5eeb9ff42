// Frame reading and the value readers over arbitrary bytes: the frame reader walks whatever
// sub-chunks the bytes declare, and every reader is run over every recorded sub-chunk. Any read
// outside the input is a fault the sanitizers report.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/LbrStreamHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that reading one byte beyond it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    LbrStreamHeader header;
    lbr_UnpackStreamHeader(bytes.data(), n, header);
    LbrFrameSizeRecord record{0, bytes.data(), n};
    LBR_ReadActualFrameSize(record);
    LbrBitCursor cursor = lbr_OpenReader(bytes.data(), n, 0);
    LbrFrameChunks chunks;
    lbr_ReadFrame(cursor, chunks);
    for (int c = 0; c < chunks.count; ++c) {
        const LbrChunk& chunk = chunks.chunks[c];
        const int32_t bits = 8 * int32_t{chunk.length};
        for (int t = 0; t < kLbrHuffmanTableCount; ++t) {
            LbrBitCursor reader = lbr_OpenReader(chunk.payload, chunk.length, bits);
            for (int i = 0; i < 64 && reader.remaining > 0; ++i) {
                lbrdec_GetHuffmanCodeByTree(lbrenc_HuffmanTables[t], lbrenc_HuffmanTableBytes[t], reader);
            }
        }
        uint32_t (*const fixed[])(LbrBitCursor&) = {lbrdec_GetHuffmanCodeRQ30,
                                                    lbrdec_GetHuffmanCodeByTree_RGr2A,
                                                    lbrdec_GetHuffmanCodeByTree_RGr3A, lbrdec_ReadRareValue};
        for (auto read : fixed) {
            LbrBitCursor reader = lbr_OpenReader(chunk.payload, chunk.length, bits);
            for (int i = 0; i < 64 && reader.remaining > 0; ++i) {
                if (read(reader) == kLbrReadFailed) break;
            }
        }
        LbrBitCursor reader = lbr_OpenReader(chunk.payload, chunk.length, bits);
        LbrReadStatus status{true, false};
        while (reader.remaining > 0) {
            lbrdec_GetBitStreamValueSafe(reader, 7, status, 0, 100, 0);
            if (reader.remaining < 7) lbr_EmptyBitStream(reader);
        }
    }
    return 0;
}
