// CKTLDecBufferWriter: decoded samples interleaved into bytes.
#include "decoder/engine/DecBufferWriter.h"

#include <cstdint>
#include <initializer_list>

int CKTLDecBufferWriter::WriteDecodedAudioStereoBuffer(unsigned char* dst, int n, const int* left,
                                                       const int* right, int bits) {
    const int bytes = bits / 8;
    for (int i = 0; i < n; ++i) {
        for (const int* ch : {left, right}) {
            int32_t s = ch != nullptr ? ch[i] : 0;
            // The shift keeps the sign and drops the low bits without rounding: at 16 bits
            // 0x123456 becomes 0x1234 and is stored as 34 12.
            if (bits < 24) s >>= 24 - bits;
            for (int b = 0; b < bytes; ++b)
                *dst++ = uint8_t(uint32_t(s) >> (8 * b));
        }
    }
    // Two channels of bits / 8 bytes each: 512 samples at 24 bits give 512 * 24 / 4 = 3072 bytes.
    return n * bits / 4;
}

int CKTLDecBufferWriter::WriteDecodedAudioMonoBuffer(unsigned char* dst, int n, const int* samples,
                                                     int bits) {
    const int bytes = bits / 8;
    for (int i = 0; i < n; ++i) {
        int32_t s = samples != nullptr ? samples[i] : 0;
        // At 24 bits nothing is shifted and the low three bytes go out as they are.
        if (bits < 24) s >>= 24 - bits;
        for (int b = 0; b < bytes; ++b)
            *dst++ = uint8_t(uint32_t(s) >> (8 * b));
    }
    return n * bits / 8;
}
