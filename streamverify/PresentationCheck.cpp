#include "streamverify/internal/PresentationCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDChunks.h"

namespace {

bool IsStreamSampleRate(uint32_t rate) {
    return std::find(std::begin(KTLLL_nFsTbl), std::end(KTLLL_nFsTbl), rate) != std::end(KTLLL_nFsTbl);
}

// A count of samples at the chunk's rate as a player takes it at the stream's rate: unchanged
// when the two rates agree, else scaled and rounded to nearest.
uint64_t AtStreamRate(uint64_t samples, uint32_t chunkRate, unsigned streamRate) {
    if (chunkRate == streamRate) return samples;
    return uint64_t(std::llround(double(samples) * double(streamRate) / double(chunkRate)));
}

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

std::vector<std::string> KTLVerifyPresentation(const CKTLHDAudioPresMetaHdr& pres, unsigned index,
                                               const KTLVerifyCarried& carried) {
    std::vector<std::string> failures;
    if (!IsStreamSampleRate(pres.nMaxSampleRate)) {
        failures.push_back(Line(
            "Audio presentation chunk %u: Max SampleRate=%u is not a sample rate of the stream format.\n",
            index, unsigned(pres.nMaxSampleRate)));
        return failures; // the delay and the count are at that rate: nothing to measure them by
    }
    if (carried.sampleRate == 0 || carried.samplesPerFrame == 0) return failures;
    // The decoded output runs from sample `delay` for `count` samples of the decoded stream.
    const uint64_t held = uint64_t(carried.frames) * carried.samplesPerFrame;
    const uint64_t delay = AtStreamRate(pres.nCodecDelay, pres.nMaxSampleRate, carried.sampleRate);
    const uint64_t count = AtStreamRate(pres.nNumSourceSamples, pres.nMaxSampleRate, carried.sampleRate);
    // Figures at another rate than the stream's are named at both rates, so that the text
    // compares what it says it compares.
    const bool scaled = pres.nMaxSampleRate != carried.sampleRate;
    if (delay > held) {
        if (!scaled)
            failures.push_back(
                Line("Audio presentation chunk %u: Codec delay in samples=%u exceeds the %llu samples at "
                     "%u Hz that the %u decoded frames carry.\n",
                     index, unsigned(pres.nCodecDelay), (unsigned long long)held, carried.sampleRate,
                     unsigned(carried.frames)));
        else
            failures.push_back(Line(
                "Audio presentation chunk %u: Codec delay in samples=%u at Max SampleRate=%u Hz, "
                "%llu samples at the stream's %u Hz, exceeds the %llu samples at %u Hz that the "
                "%u decoded frames carry.\n",
                index, unsigned(pres.nCodecDelay), unsigned(pres.nMaxSampleRate), (unsigned long long)delay,
                carried.sampleRate, (unsigned long long)held, carried.sampleRate, unsigned(carried.frames)));
    } else if (count > held - delay) {
        if (!scaled)
            failures.push_back(
                Line("Audio presentation chunk %u: Total Number of samples in original=%llu after Codec "
                     "delay in samples=%u exceeds the %llu samples at %u Hz that the %u decoded frames "
                     "carry.\n",
                     index, (unsigned long long)pres.nNumSourceSamples, unsigned(pres.nCodecDelay),
                     (unsigned long long)held, carried.sampleRate, unsigned(carried.frames)));
        else
            failures.push_back(Line(
                "Audio presentation chunk %u: Total Number of samples in original=%llu after Codec "
                "delay in samples=%u at Max SampleRate=%u Hz, %llu after %llu samples at the "
                "stream's %u Hz, exceeds the %llu samples at %u Hz that the %u decoded frames "
                "carry.\n",
                index, (unsigned long long)pres.nNumSourceSamples, unsigned(pres.nCodecDelay),
                unsigned(pres.nMaxSampleRate), (unsigned long long)count, (unsigned long long)delay,
                carried.sampleRate, (unsigned long long)held, carried.sampleRate, unsigned(carried.frames)));
    }
    return failures;
}
