// The encoder library over arbitrary PCM under several parameter sets: set-up, a down-mix table
// change between frames, and three frames, each of which must succeed and fill exactly its frame,
// reading back with its checksum. The first input byte picks the parameter set; the rest, repeated
// as needed, is the samples of every channel's window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrFrame.h"

namespace {

// The parameter records the encoder is set up from (planar input is added).
const LbrEncParams kSets[] = {
    {.channels = 2, .sampleRate = 48000, .bitRateA = 96000, .flags = 0},
    {.channels = 6, .sampleRate = 48000, .bitRateA = 64000, .flags = kLbrEncFlagLfe},
    {.channels = 5,
     .sampleRate = 44100,
     .bitRateA = 128000,
     .flags = kLbrEncFlagEmbeddedStereo | kLbrEncFlag24Bit},
    {.channels = 1, .sampleRate = 12000, .bitRateA = 9600, .flags = kLbrEncFlagSingleTonalChunk},
    {.channels = 2,
     .sampleRate = 24000,
     .bitRateA = 48000,
     .flags = kLbrEncRate_2_3 | kLbrEncFlagToggleTonalScale},
    {.channels = 1, .sampleRate = 8000, .bitRateA = 9600, .flags = kLbrEncFlagLfe},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const LbrEncParams& set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
    LbrEncInstance* e = nullptr;
    if (LBRENC_Allocate(&e) != 0) return 0;
    LbrEncParams p = set;
    p.flags |= kLbrEncFlagPlanar;
    if (LBRENC_Initialize(e, &p) != 0) abort();
    const size_t windowBytes = static_cast<size_t>(p.dataLength) / set.channels * 5;
    std::vector<std::vector<uint8_t>> channels(set.channels, std::vector<uint8_t>(windowBytes));
    LbrEncInputWindow window;
    size_t at = 1;
    for (int c = 0; c < set.channels; ++c) {
        for (uint8_t& b : channels[static_cast<size_t>(c)]) {
            b = data[at];
            at = at + 1 < size ? at + 1 : 1;
        }
        window.data[c] = channels[static_cast<size_t>(c)].data();
        window.bytes[c] = static_cast<int32_t>(windowBytes);
    }
    std::vector<uint8_t> frame(p.frameSize);
    for (int f = 0; f < 3; ++f) {
        int32_t consumed = 0;
        if (LBRENC_EncodeFrame(e, window, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) != 0)
            abort();
        LbrBitCursor cursor =
            lbr_OpenReader(frame.data(), p.frameSize, static_cast<int32_t>(8 * p.frameSize));
        LbrFrameChunks chunks;
        if (lbr_ReadFrame(cursor, chunks) != 0) abort();
        if ((set.flags & kLbrEncFlagEmbeddedStereo) != 0 && f == 0) {
            // A table with every gain at -3 dB, ramped in over the next frame.
            float table[2 * kLbrEncMixInputs];
            for (float& g : table)
                g = -3.0f;
            if (LBRENC_ReplaceDownMixTable(e, table, 1) != 0) abort();
        }
    }
    LBRENC_Free(&e);
    return 0;
}
