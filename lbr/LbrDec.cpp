// The low-bit-rate decoder library's set-up: parameter checks, sizes, channel counts, limiter
// settings and the output order.
#include "lbr/LbrDec.h"

#include <algorithm>
#include <cmath>
#include <new>

// Turns the caller's parameter record into a ready decoder instance. Initialize wipes the
// instance, checks the record, then derives the rate ratio, frame class, channel counts and sizes
// in that order, since later steps read what earlier ones stored, and last sets the noise scale
// and the limiter. Changing the sample rate edits only the record, so it takes effect at the next
// Initialize. The output order is worked out on demand from the channel counts Initialize leaves.
const char gpLBRDEClibString[] = "LBRDEC version 3.01.02.07";

namespace {

// Log2 of the output-to-coded rate ratio of a ratio code (1, 2, 4 and 8 only).
int ratioShift(uint32_t code) {
    switch (code) {
    case kLbrDecRatio2:
        return 1;
    case kLbrDecRatio4:
        return 2;
    case kLbrDecRatio8:
        return 3;
    default:
        return 0;
    }
}

int16_t checkParameters(const LbrDecParams& p) {
    const uint32_t channels = p.nChannels;
    // Unsigned wrap folds both ends into one test: 0 channels becomes 4294967295 and fails, 1 to 8
    // pass.
    if (channels - 1u > 7u) {
        return kLbrDecBadChannels;
    }
    if (p.nBitRate < 8000u * channels || p.nBitRate > 2048000u * channels) {
        return kLbrDecBadBitRate;
    }
    if ((p.nFrameBitRate < 6400u && p.nFrameBitRate != 0) || p.nFrameBitRate > 512000u * channels) {
        return kLbrDecBadBitRate;
    }
    if (p.nSampleRate - 8000u > 242000u) {
        return kLbrDecBadSampleRate;
    }
    if ((p.nVersion >> 8) != 8) {
        return kLbrDecBadVersion;
    }
    return kLbrDecOk;
}

// Bytes of a frame of `samples` samples at `bitRate` bit/s. A frame's header can state at most
// 65538 bytes, so larger results are held there rather than wrapped.
uint32_t frameBytesFor(uint32_t bitRate, uint32_t samples, uint32_t codedRate) {
    // Whole bytes per second first, then a 64-bit product that cannot overflow: 64000 bit/s and
    // 2048 samples at 44100 Hz give 8000 * 2048 / 44100 = 371.
    const uint64_t bytes = uint64_t{bitRate / 8} * samples / codedRate;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 65538));
}

// Six channels with an LFE give streamCh and outCh 6, mainCh and codedCh 5, codedChEven 6. Adding
// the stereo-only option cuts outCh and codedCh to 2 while mainCh stays 5, and the LFE is then not
// decoded.
void setUpChannels(LbrDecInstance& d, LbrDecParams& p) {
    d.streamCh = p.nChannels;
    d.outCh = p.nChannels;
    if (p.nOptions & kLbrDecOptEmbeddedPair) {
        d.streamCh += 2;
        d.stereoOnly = (p.nOptions & kLbrDecOptStereoOnly) != 0;
        d.skipEmbedded = !d.stereoOnly;
    } else {
        d.stereoOnly = (p.nOptions & kLbrDecOptStereoOnly) != 0;
    }
    d.mainCh = d.streamCh;
    if (d.stereoOnly) {
        d.outCh = std::min(d.streamCh, 2);
    }
    // With the stereo-only option the record now holds the smaller output count, so the stream's
    // own count must be put back before another Initialize.
    p.nChannels = static_cast<uint16_t>(d.outCh);
    d.codedCh = d.outCh;
    if (p.nOptions & kLbrDecOptLfe) {
        // mainCh drops the LFE even when it is not decoded: lbrdec_OutputOrder compares mainCh
        // with streamCh to learn whether the stream has one.
        d.mainCh -= 1;
        if (!d.stereoOnly) {
            d.codedCh -= 1;
            d.lfeDecoded = true;
        }
    }
    d.codedChEven = (d.codedCh + 1) & ~1;
}

void setUpLimiter(LbrDecInstance& d, uint32_t bitRate) {
    LbrDecLimiter& l = d.limiter;
    l.recovery = 0.011449993f / static_cast<float>(d.frameSamples);
    l.hold = 70.0f;
    l.largestStep = 0.013486572f;
    l.threshold = static_cast<float>(std::pow(10.0, -0.5 / 20.0) * 32768.0);
    if (d.output24Bit) {
        l.threshold *= 256.0f;
    }
    // Less bit rate per channel allows a deeper reduction. Two coded channels at 48000 bit/s give
    // load 1, x = -3 dB and a largest reduction of 0.146; at 96000 the load is 0.5 and the
    // reduction 0.061. bitRate must not be 0.
    const float load = 32000.0f * static_cast<float>(d.codedCh + 1) * 0.5f / static_cast<float>(bitRate);
    const float x = std::clamp(-3.0f * std::pow(load, 1.4f), -3.0f, -0.3f);
    l.largestReduction = 0.5f * (1.0f - std::pow(10.0f, x / 20.0f));
}

} // namespace

// 48000 bit/s over two channels is 24000 each: 0.85 + 10000 * 0.15 / 18000 = 0.933. The ramp meets
// both flat parts, 0.85 at 14000 and 1.0 at 32000. A rate of 0 gives 1.0.
float lbrdec_GetRandomScale(uint32_t bitRate, int channels) {
    if (channels <= 0) {
        return 1.0f; // no coded channel carries residual noise
    }
    const uint32_t per = bitRate / static_cast<uint32_t>(channels);
    if (per == 0 || per > 32000) {
        return 1.0f;
    }
    if (per < 14000) {
        return 0.85f;
    }
    return 0.85f + static_cast<float>(per - 14000) * 0.15f / 18000.0f;
}

int16_t LBRDEC_Allocate(LbrDecInstance** instance) {
    if (instance == nullptr) {
        return kLbrDecOutOfMemory;
    }
    *instance = new (std::nothrow) LbrDecInstance();
    return *instance == nullptr ? kLbrDecOutOfMemory : kLbrDecOk;
}

int16_t LBRDEC_Free(LbrDecInstance** instance) {
    if (instance != nullptr && *instance != nullptr) {
        lbr_FreeFFT((*instance)->fft);
        lbrdec_FilterbankFree((*instance)->bank);
        delete *instance;
        *instance = nullptr;
    }
    return kLbrDecOk;
}

int16_t LBRDEC_Initialize(LbrDecInstance* instance, LbrDecParams* params) {
    if (instance == nullptr || params == nullptr) {
        return kLbrDecOutOfMemory;
    }
    LbrDecInstance& d = *instance;
    LbrDecParams& p = *params;
    // The old tables are released before the members that refer to them are rebuilt, so the
    // instance must already be constructed, as LBRDEC_Allocate leaves it.
    lbr_FreeFFT(d.fft);
    lbrdec_FilterbankFree(d.bank);
    d.~LbrDecInstance();
    new (&d) LbrDecInstance(); // zeroed in place: the instance is too large for a temporary
    const int16_t checked = checkParameters(p);
    if (checked != kLbrDecOk) {
        return checked;
    }
    d.read.strict = (p.nOptions & kLbrDecOptStrict) != 0;
    d.checksumStrict = (p.nOptions & kLbrDecOptChecksumStrict) != 0;
    d.output24Bit = (p.nOptions & kLbrDecOpt24Bit) != 0;
    d.nonInterleaved = (p.nOptions & kLbrDecOptNonInterleaved) != 0;

    d.ratioCode = p.nOptions & kLbrDecOptRatioMask;
    if (d.ratioCode == 0) {
        d.ratioCode = kLbrDecRatio1;
    }
    if (d.ratioCode == kLbrDecRatio3Over2 || d.ratioCode == kLbrDecRatio3) {
        return kLbrDecBadVersion;
    }
    const int shift = ratioShift(d.ratioCode);
    d.ratio = 1 << shift;
    d.codedRate = p.nSampleRate >> shift;
    // Takes the stream's channel count, so it has to run before setUpChannels rewrites nChannels.
    if (lbr_InitializeParameters(static_cast<int32_t>(d.codedRate), p.nChannels,
                                 static_cast<int32_t>(p.nBitRate), d.parameters) != 0) {
        return kLbrDecBadSampleRate;
    }
    d.frameClass = d.parameters.frameClass;
    d.subbands = 8 << d.frameClass;
    d.lines = 4 * d.subbands * d.ratio;
    // subFrameSamples comes out as 2 * lines, so this bound also keeps a sub-frame inside a row of
    // the samples array. Class 2 at ratio 2 gives 32 subbands, 256 lines and 512 samples.
    if (d.lines > kLbrDecMaxLines) {
        return kLbrDecBadVersion; // refused before the caller's record is touched
    }
    setUpChannels(d, p);

    const uint32_t baseSamples = 1024u << d.frameClass;
    uint32_t maxBytes = frameBytesFor(p.nFrameBitRate, baseSamples, d.codedRate);
    if (maxBytes == 0) {
        maxBytes = frameBytesFor(p.nBitRate, baseSamples, d.codedRate);
    }
    d.frameSamples = static_cast<int>(baseSamples) << shift;
    d.subFrameSamples = d.frameSamples / kLbrDecSubFrames;
    d.filterBankOrder = d.frameClass + shift;
    d.frameSeed = 1;
    if (d.lfeDecoded) {
        lbrdec_LfeAdpcm_Initialize(d.lfe, d.codedRate, d.ratio);
    }
    try {
        if (lbr_InitializeFFT(d.fft, d.frameClass + 7) != 0 ||
            lbrdec_FilterbankInit(d.bank, d.fft, d.filterBankOrder) != 0) {
            return kLbrDecOutOfMemory;
        }
    } catch (const std::bad_alloc&) {
        return kLbrDecOutOfMemory;
    }
    p.nOutFrameBytes =
        static_cast<uint32_t>(d.frameSamples) * static_cast<uint32_t>(d.outCh) * (d.output24Bit ? 3u : 2u);
    d.maxFrameBytes = (maxBytes + 1) & ~1u;
    p.nMaxFrameBytes = d.maxFrameBytes;

    d.frameBitRateFromFrame = p.nFrameBitRate == 0;
    d.bitRate = p.nFrameBitRate;
    d.randomScale = lbrdec_GetRandomScale(p.nFrameBitRate, d.codedCh);
    lbrdec_InitializeResidual(d, d.randomScale);
    // nBitRate was checked to be at least 8000 a channel, so the limiter's divisor is never 0.
    setUpLimiter(d, p.nFrameBitRate != 0 ? p.nFrameBitRate : p.nBitRate);
    d.countdown = kLbrDecSubFrames;
    return kLbrDecOk;
}

int16_t LBRDEC_ChangeSampleRate(LbrDecParams* params, uint32_t rate) {
    if (params == nullptr) {
        return kLbrDecBadSampleRate;
    }
    LbrDecParams& p = *params;
    if (rate == p.nSampleRate) {
        return kLbrDecOk;
    }
    if (rate > 96000) {
        return kLbrDecBadSampleRate;
    }
    const uint32_t current = p.nSampleRate;
    uint32_t base = current;
    // Undoes the ratio already asked for, so that repeated calls start from the coded rate and
    // ratios do not pile up.
    switch (p.nOptions & kLbrDecOptRatioMask) {
    case kLbrDecRatio3Over2:
        base = current * 2 / 3;
        break;
    case kLbrDecRatio2:
        base = current / 2;
        break;
    case kLbrDecRatio3:
        base = current / 3;
        break;
    case kLbrDecRatio4:
        base = current / 4;
        break;
    case kLbrDecRatio8:
        base = current / 8;
        break;
    default:
        break;
    }
    uint32_t code = 0;
    // From 48000 at ratio 2 the base is 24000, so asking for 96000 picks ratio 4. 3/2 and 3 are
    // recorded as well, though Initialize refuses them.
    if (rate == base) {
        code = kLbrDecRatio1;
    } else if (uint64_t{rate} * 2 == uint64_t{base} * 3) {
        code = kLbrDecRatio3Over2;
    } else if (uint64_t{rate} == uint64_t{base} * 2) {
        code = kLbrDecRatio2;
    } else if (uint64_t{rate} == uint64_t{base} * 3) {
        code = kLbrDecRatio3;
    } else if (uint64_t{rate} == uint64_t{base} * 4) {
        code = kLbrDecRatio4;
    } else if (uint64_t{rate} == uint64_t{base} * 8) {
        code = kLbrDecRatio8;
    } else {
        return kLbrDecBadSampleRate;
    }
    // Rate and ratio change together, so Initialize still arrives at the same coded rate. The
    // refusals above leave the record as it was.
    p.nOptions = (p.nOptions & ~kLbrDecOptRatioMask) | code;
    p.nSampleRate = rate;
    return kLbrDecOk;
}

int16_t LBRDEC_ReadActualFrameSize(const LbrDecInstance* instance, LbrDecBuffer* frame) {
    if (instance == nullptr || frame == nullptr) {
        return kLbrDecOutOfMemory;
    }
    LbrFrameSizeRecord record;
    record.bytes = frame->bytes;
    record.available = frame->count;
    const int status = LBR_ReadActualFrameSize(record);
    // count goes in as readable bytes and comes back as the frame size, also on failure, so it
    // must be set again before the next call.
    frame->count = record.length;
    if (status != 0) {
        return static_cast<int16_t>(status);
    }
    return record.length > instance->maxFrameBytes ? kLbrDecBadDataLength : kLbrDecOk;
}

void lbrdec_OutputOrder(const LbrDecInstance& d, int order[kLbrDecMaxChannels]) {
    const int outputs = std::clamp(d.outCh, 0, kLbrDecMaxChannels);
    for (int o = 0; o < outputs; ++o) {
        order[o] = o;
    }
    if (d.mainCh == d.streamCh) {
        // Five coded channels without an LFE come out as 0, 1, 4, 2, 3.
        if (d.codedCh % 2 == 1 && d.codedCh > 4) {
            order[2] = d.codedCh - 1;
            for (int o = 3; o < outputs; ++o)
                order[o] = o - 1;
        }
        return;
    }
    // With the LFE: 0, 1, then the last coded channel (coded 2 below four), the LFE, coded 2 ...
    if (outputs > 2) order[2] = d.codedCh < 4 ? 2 : d.codedCh - 1;
    // Six outputs with the LFE come out as 0, 1, 4, 5, 2, 3, where 5 is the LFE's buffer.
    if (outputs > 3) order[3] = d.codedCh;
    for (int o = 4; o < outputs; ++o)
        order[o] = o - 2;
}
