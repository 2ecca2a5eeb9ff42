// The decoder library over arbitrary bytes under several parameter sets: first its stages one by
// one (frame size, parse, embedded-level maps, the LFE through all 16 sub-frames into PCM, the
// tonal waves and the prediction sets read from every chunk, the synthesis of every channel), then
// the whole frame twice through LBRDEC_DecodeFrame into exact-size output buffers, so that state
// carried from one frame into the next is driven too. The first input byte picks the parameter
// set; the rest, copied to an exact-size buffer so that one byte beyond it is caught, is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecOutput.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrDecSubFrame.h"

namespace {

struct ParameterSet {
    uint16_t channels;
    uint32_t rate, bitRate, options;
};

const ParameterSet kSets[] = {
    {2, 48000, 128000, 0},
    {6, 48000, 384000, kLbrDecOptLfe | kLbrDecOptStrict},
    {8, 44100, 256000, kLbrDecOptLfe | kLbrDecOptEmbeddedPair | kLbrDecOpt24Bit},
    {1, 12000, 16000, kLbrDecOptLfe | kLbrDecRatio8},
    {8, 192000, 1024000, kLbrDecOptEmbeddedPair | kLbrDecOptChecksumStrict | kLbrDecOptNonInterleaved},
    {4, 8000, 32000, kLbrDecOptLfe | kLbrDecOptStereoOnly},
    {1, 48000, 64000, kLbrDecOptLfe},
    {1, 22050, 24000, kLbrDecOptStrict},
    {8, 48000, 8 * 32000,
     kLbrDecOptEmbeddedPair | kLbrDecOptLfe | kLbrDecOptNonInterleaved | kLbrDecOpt24Bit},
    {2, 96000, 192000, kLbrDecOptEmbeddedPair | kLbrDecOptStereoOnly},
    {3, 64000, 48000, kLbrDecRatio4},
    {1, 48000, 256000, 0},
};

LbrDecParams paramsOf(const ParameterSet& set) {
    LbrDecParams p;
    p.nVersion = 0x800;
    p.nChannels = set.channels;
    p.nSampleRate = set.rate;
    p.nBitRate = set.bitRate;
    p.nOptions = set.options;
    return p;
}

// Two frames of `bytes` through LBRDEC_DecodeFrame, each output buffer exactly as large as the
// frame's PCM, the user data into a 16-byte buffer.
void decodeWholeFrames(const ParameterSet& set, std::vector<uint8_t>& bytes) {
    LbrDecInstance* d = nullptr;
    if (LBRDEC_Allocate(&d) != 0) return;
    LbrDecParams p = paramsOf(set);
    if (LBRDEC_Initialize(d, &p) == 0 && !bytes.empty()) {
        const bool separate = (set.options & kLbrDecOptNonInterleaved) != 0;
        const int buffers = separate ? p.nChannels : 1;
        std::vector<std::vector<uint8_t>> pcm(
            static_cast<size_t>(buffers),
            std::vector<uint8_t>(p.nOutFrameBytes / static_cast<uint32_t>(buffers)));
        std::vector<LbrDecBuffer> outs;
        for (auto& b : pcm)
            outs.push_back(LbrDecBuffer{static_cast<uint32_t>(b.size()), b.data()});
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        std::vector<uint8_t> user(16);
        for (int f = 0; f < 2; ++f) {
            LbrDecBuffer userData{static_cast<uint32_t>(user.size()), user.data()};
            const int16_t status = LBRDEC_DecodeFrame(d, &frame, outs.data(), &userData);
            if (status != 0 && status != kLbrDecChecksumFailed && status != kLbrDecOutOfRange) break;
        }
    }
    LBRDEC_Free(&d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ParameterSet& set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
    std::vector<uint8_t> bytes(data + 1, data + size);
    LbrDecInstance* d = nullptr;
    if (LBRDEC_Allocate(&d) != 0) return 0;
    LbrDecParams p = paramsOf(set);
    if (LBRDEC_Initialize(d, &p) == 0) {
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
        LBRDEC_ReadActualFrameSize(d, &frame);
        d->frame = bytes.empty() ? nullptr : bytes.data();
        d->frameBytes = static_cast<uint32_t>(bytes.size());
        uint8_t user[16];
        LbrDecBuffer userData{sizeof user, user};
        const int16_t status = lbrdec_ParseFrame(*d, &userData);
        if (status == 0 || status == kLbrDecUnknownChunk || status == kLbrDecChecksumFailed) {
            lbrdec_ReadEmbedLevels(*d);
            lbrdec_TonalFrameStart(d->tonal);
            lbrdec_DecodeTonal(d->tonal, lbrdec_ToneLayout(*d), d->chunks.tonalScaleFactors, d->chunks.tonal,
                               d->chunks.tonalCount, d->read);
            lbrdec_InitializeLPCData(d->lpc, d->codedCh);
            for (int i = 0; i < d->chunks.residualCount; ++i) {
                const LbrChunk& c = *d->chunks.residual[i];
                LbrBitCursor cursor = lbr_OpenReader(c.payload, c.length, 8 * int32_t{c.length});
                lbrdec_ProcessLPCData(d->lpc, cursor, 0, 3, 0, d->codedCh - 1, d->read);
            }
            for (int s = 0; s < kLbrDecSubFrames; ++s) {
                d->subFrame = s;
                for (int ch = 0; ch < d->codedCh; ++ch) {
                    for (int sb = 0; sb < 3; ++sb)
                        lbrdec_LPCRestoreSubframeSubband(d->lpc, sb, ch, s, d->residual[ch][sb]);
                }
                lbrdec_SynthResidual(*d);
            }
            if (d->chunks.lfe != nullptr) {
                const LbrChunk& c = *d->chunks.lfe;
                lbrdec_LfeAdpcm_DecodeFrameInitial(
                    d->lfe, lbr_OpenReader(c.payload, c.length, 8 * int32_t{c.length}), d->read);
                std::vector<float> lfe(d->subFrameSamples);
                std::vector<uint8_t> pcm(d->subFrameSamples * 3);
                LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
                const float* channels[] = {lfe.data()};
                float values[kLbrDecLfeValues];
                for (int s = 0; s < kLbrDecSubFrames; ++s) {
                    lbrdec_LfeAdpcm_DecodeSubFrame(d->lfe, d->read, lfe.data(), values);
                    lbrdec_LimitRange24Bit(channels, &out, d->limiter, d->subFrameSamples, 1);
                }
            }
        }
    }
    LBRDEC_Free(&d);
    decodeWholeFrames(set, bytes);
    return 0;
}
