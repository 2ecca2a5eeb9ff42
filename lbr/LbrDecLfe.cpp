// The low-bit-rate decoder's LFE channel: ADPCM values and their up-sampling filter.
#include "lbr/internal/LbrDecLfe.h"

#include <algorithm>

#include "lbr/internal/LbrTables.h"

// Rebuilds the LFE channel from ADPCM codes and raises it to the output rate. Initialize picks the
// up-sampling factor and filter, the frame call reads the start value and step index, and each
// sub-frame call decodes a fixed number of values and interpolates them. The bit cursor, last
// value and step index run on from one sub-frame to the next, so the calls must come in stream
// order. The filter state also carries over between frames and is cleared only by Initialize.
const uint32_t lbrdec_lfeadpcm_FilterRates[kLbrDecLfeFilterRates] = {8000,  11025, 12000, 16000, 22050, 24000,
                                                                     32000, 44100, 48000, 96000, 192000};

// Three low-pass sections per output rate, each c0 * (1 + c1 z^-1 + z^-2) / (1 + c2 z^-1 + c3 z^-2).
const float lbrdec_lfeadpcm_LFE_IIR_Coefs[kLbrDecLfeFilterRates][16] = {
    {0.00327904895f, -1.0532372f, -1.90279388f, 0.905912757f, 0.0420714878f, -1.83685577f, -1.92662776f,
     0.933491409f, 0.11549928f, -1.90886092f, -1.96576595f, 0.976292431f, 0, 0, 0, 0},
    {0.00295050186f, -1.43892431f, -1.92916977f, 0.930832863f, 0.0416728817f, -1.91246831f, -1.94762444f,
     0.95127213f, 0.114769049f, -1.95152283f, -1.97716177f, 0.982725501f, 0, 0, 0, 0},
    {0.00289426465f, -1.51585877f, -1.93486547f, 0.936273217f, 0.0416189842f, -1.9258703f, -1.95205355f,
     0.955138743f, 0.114657462f, -1.95900786f, -1.9794153f, 0.984115422f, 0, 0, 0, 0},
    {0.0026844833f, -1.72230434f, -1.95291066f, 0.953660369f, 0.0419232212f, -1.95945919f, -1.96578455f,
     0.967484117f, 0.116530545f, -1.97764802f, -1.98593581f, 0.988540471f, 0, 0, 0, 0},
    {0.00261307438f, -1.84884107f, -1.96576238f, 0.966159642f, 0.0419174694f, -1.97855484f, -1.9753983f,
     0.976297259f, 0.116441183f, -1.98820186f, -1.99029601f, 0.991669714f, 0, 0, 0, 0},
    {0.00260129431f, -1.87165415f, -1.96853054f, 0.968866348f, 0.0419242717f, -1.98188353f, -1.97744215f,
     0.978201687f, 0.116433278f, -1.99003685f, -1.99118364f, 0.992343664f, 0, 0, 0, 0},
    {0.00257489085f, -1.92678273f, -1.9763689f, 0.976558506f, 0.0419590212f, -1.98978996f, -1.98317742f,
     0.983605802f, 0.116432607f, -1.99439001f, -1.99359858f, 0.994251728f, 0, 0, 0, 0},
    {0.0025608677f, -1.96111357f, -1.98283529f, 0.982935429f, 0.0420049168f, -1.99461782f, -1.98785079f,
     0.988076806f, 0.116456129f, -1.99704432f, -1.99548125f, 0.99582541f, 0, 0, 0, 0},
    {0.00255877036f, -1.96712637f, -1.98422647f, 0.984311044f, 0.0420168303f, -1.99545598f, -1.98884928f,
     0.989040196f, 0.116464034f, -1.99750483f, -1.99587333f, 0.996163905f, 0, 0, 0, 0},
    {0.00255305273f, -1.99173093f, -1.99210334f, 0.992124617f, 0.0420978852f, -1.9988631f, -1.99445713f,
     0.994504929f, 0.116527647f, -1.99937594f, -1.9980073f, 0.998080015f, 0, 0, 0, 0},
    {0.00255413307f, -1.99792957f, -1.99604917f, 0.99605453f, 0.0421471894f, -1.99971569f, -1.99723673f,
     0.99724865f, 0.116571553f, -1.99984396f, -1.99902141f, 0.999039531f, 0, 0, 0, 0},
};

namespace {

constexpr float kLfeLimit = 1.3f; // |L| of full scale
constexpr int kLastIndex16 = 100;
constexpr int kLastIndex24 = 143;
constexpr int32_t kMode24Bits = 415; // a chunk with more bits than this is in 24-bit mode

// The factor doubles with the rate band, so the values stay at a similar low rate: 44100 / 64 and
// 22050 / 32 are both about 689 a second.
int factorOf(uint32_t codedRate) {
    if (codedRate < 14000) return 16;
    if (codedRate < 28000) return 32;
    if (codedRate < 50000) return 64;
    if (codedRate < 100000) return 128;
    return 256;
}

// The change of one code's magnitude: a base of s / 8 (3 magnitude bits, 16-bit mode) or s / 32
// (5 bits, 24-bit mode), plus s for the top bit, s / 2 for the next and so on down.
float deltaOf(float s, uint32_t code, int magnitudeBits) {
    // With s = 0.08 and the 3-bit code 5 (binary 101), the change is 0.01 + 0.08 + 0.02 = 0.11.
    // The base means that even code 0 moves the value.
    float delta = s * (magnitudeBits == 3 ? 0.125f : 0.03125f);
    float part = s;
    for (int b = magnitudeBits - 1; b >= 0; --b) {
        if (code & (1u << b)) delta += part;
        part *= 0.5f;
    }
    return delta;
}

} // namespace

void lbrdec_LfeAdpcm_Initialize(LbrDecLfe& lfe, uint32_t codedRate, int ratio) {
    lfe = LbrDecLfe();
    // Samples are made at the output rate, so the ratio multiplies in: 24000 Hz coded at ratio 2
    // gives 32 * 2 = 64.
    lfe.factor = factorOf(codedRate) * ratio;
    // Filling with zeros divides the signal's level by the factor; the gain makes up for that and
    // scales to 16-bit full scale.
    lfe.gain = static_cast<float>(lfe.factor) * 32767.0f;
    const uint64_t rate = uint64_t{codedRate} * static_cast<uint64_t>(ratio);
    // Takes the first listed rate not below the output rate, so 37800 uses the 44100 row. This
    // relies on the list rising; rates above 96000 keep the last row.
    lfe.filter = kLbrDecLfeFilterRates - 1;
    for (int f = 0; f < kLbrDecLfeFilterRates - 1; ++f) {
        if (lbrdec_lfeadpcm_FilterRates[f] >= rate) {
            lfe.filter = f;
            break;
        }
    }
}

void lbrdec_LfeAdpcm_DecodeFrameInitial(LbrDecLfe& lfe, const LbrBitCursor& chunk, LbrReadStatus& read) {
    lfe.cursor = chunk;
    // The mode is told by the chunk's size alone, so it must be read before any bits are taken: 51
    // bytes (408 bits) is 16-bit mode, 52 bytes (416 bits) is 24-bit.
    lfe.mode24 = lfe.cursor.remaining > kMode24Bits;
    if (lfe.mode24) {
        // The low byte comes first in the stream, then the upper 16 bits. The value is sign and
        // magnitude, not two's complement: 0xC00000 is -0x400000 / 8388607, about -0.5.
        const uint32_t lo = lbrdec_GetBitStreamValueSafe(lfe.cursor, 8, read, 0, 0xFF, 0);
        const uint32_t hi = lbrdec_GetBitStreamValueSafe(lfe.cursor, 16, read, 0, 0xFFFF, 0);
        const uint32_t v = hi << 8;
        lfe.last = (v & 0x800000u)
                       ? static_cast<float>(-static_cast<double>((v & 0x7FFFFFu) | lo) / 8388607.0)
                       : static_cast<float>(static_cast<double>(v | lo) / 8388607.0);
        lfe.stepIndex =
            static_cast<int>(lbrdec_GetBitStreamValueSafe(lfe.cursor, 8, read, 0, kLastIndex24, 0));
    } else {
        const uint32_t value = lbrdec_GetBitStreamValueSafe(lfe.cursor, 16, read, 0, 0xFFFF, 0);
        lfe.last = (value & 0x8000u) ? static_cast<float>(-static_cast<double>(value & 0x7FFFu) / 32767.0)
                                     : static_cast<float>(static_cast<double>(value) / 32767.0);
        lfe.stepIndex =
            static_cast<int>(lbrdec_GetBitStreamValueSafe(lfe.cursor, 8, read, 0, kLastIndex16, 0));
    }
}

void lbrdec_LfeAdpcm_DecodeSubFrame(LbrDecLfe& lfe, LbrReadStatus& read, float* out,
                                    float values[kLbrDecLfeValues]) {
    const int codeBits = lfe.mode24 ? 6 : 4;
    const int lastIndex = lfe.mode24 ? kLastIndex24 : kLastIndex16;
    const float* steps = lfe.mode24 ? lbr_lfeadpcm_StepSizeTable24 : lbr_lfeadpcm_StepSizeTable16;
    const int8_t* changes = lfe.mode24 ? lbr_lfeadpcm_StepIndexTable24 : lbr_lfeadpcm_StepIndexTable16;
    // The top bit of a code is its sign, the rest its magnitude: 8 for 4-bit codes, 32 for 6-bit
    // ones.
    const uint32_t sign = 1u << (codeBits - 1);
    float s = steps[lfe.stepIndex];
    for (int i = 0; i < kLbrDecLfeValues; ++i) {
        const uint32_t code =
            lbrdec_GetBitStreamValueSafe(lfe.cursor, codeBits, read, 0, (1u << codeBits) - 1, 0);
        const uint32_t magnitude = code & (sign - 1);
        // Uses the step chosen by the previous code; the index moves only afterwards. Swapping the
        // two would put the decoder out of step with the stream.
        const float delta = deltaOf(s, magnitude, codeBits - 1);
        lfe.last =
            (code & sign) ? std::max(lfe.last - delta, -kLfeLimit) : std::min(lfe.last + delta, kLfeLimit);
        // The sign plays no part in the step change. The clamp keeps the index within the range
        // used for the step table.
        lfe.stepIndex = std::clamp(lfe.stepIndex + changes[magnitude], 0, lastIndex);
        s = steps[lfe.stepIndex];
        // The gain goes on the copy only; lfe.last stays near full scale 1 so the next change and
        // the 1.3 limit still fit it.
        values[i] = lfe.last * lfe.gain;
    }
    lbrdec_LfeAdpcm_Interpolate(lfe, values, out, kLbrDecLfeValues);
}

// Writes count * factor samples, so out must have room for them. The state lives in lfe, which
// lets the filter run on without a break across sub-frames.
void lbrdec_LfeAdpcm_Interpolate(LbrDecLfe& lfe, const float* in, float* out, int count) {
    const float* c = lbrdec_lfeadpcm_LFE_IIR_Coefs[lfe.filter];
    for (int i = 0; i < count; ++i) {
        for (int z = 0; z < lfe.factor; ++z) {
            // Each input value is followed by factor - 1 zeros, and the low-pass sections smooth
            // the gaps: with factor 64, value 1 enters at out[64].
            float x = z == 0 ? in[i] : 0.0f;
            // The sections run in series, each feeding the next. A section over the four zeros
            // that end a coefficient row would mute the output, as its c0 is 0.
            for (int k = 0; k < kLbrDecLfeSections; ++k) {
                const float* q = c + 4 * k;
                float& w1 = lfe.state[k][0];
                float& w2 = lfe.state[k][1];
                // c0 scales the input here, so both delays hold scaled values and the next line
                // needs no gain of its own.
                const float w = q[0] * x - (q[2] * w1 + q[3] * w2);
                const float y = (q[1] * w1 + w2) + w;
                // w2 must take the old w1 before w1 is replaced, or both delays would hold the
                // same sample.
                w2 = w1;
                w1 = w;
                x = y;
            }
            out[i * lfe.factor + z] = x;
        }
    }
}
