// Secondary-audio fade events: the primary audio is faded down where the secondary audio
// starts and back up where it ends, written as primary-audio scale events into the event list.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"

namespace {

// Fade length in frames used when the caller gives none, by timecode rate; 0 for a rate
// outside the list.
unsigned DefaultFadeFrames(const std::string& rateText) {
    std::istringstream in(rateText);
    std::string first;
    std::string second;
    in >> first >> second;
    const std::string rate = second.empty() ? first : first + " " + second;
    struct RateFade {
        const char* rate;
        unsigned frames;
    };
    static const RateFade kDefaults[] = {
        {"23.976", 15}, {"24", 12}, {"25", 12},         {"29.97 DROP", 15}, {"29.97", 15},   {"30 DROP", 15},
        {"30", 15},     {"50", 25}, {"59.94 DROP", 30}, {"59.94", 30},      {"60 DROP", 30}, {"60", 30},
    };
    for (const RateFade& d : kDefaults)
        if (rate == d.rate) return d.frames;
    return 0;
}

// Whole frames of one fade step: fadeFrames / steps rounded half up.
uint64_t FadeStep(unsigned fadeFrames, unsigned steps) {
    return (2ull * fadeFrames + steps) / (2ull * steps);
}

// dB of attenuation of the fade curve point u (an amplitude): |20 log10(u^2)|.
float CurveGain(double u) {
    return static_cast<float>(std::fabs(20.0 * std::log10(u * u)));
}

} // namespace

bool Config_type::CreateDynSecFadeInOut(unsigned steps, unsigned fadeInFrames, unsigned fadeOutFrames,
                                        unsigned durationSamples, float gainDB) {
    // 1. Only a secondary-audio container encode with one timebase for all of its sets.
    if (!GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) || m_DynEvents.GetEventSize() != 0 ||
        m_ChSetObjs.empty() || m_nMediaType != 7 || steps <= 1)
        return false;
    const int32_t fs = m_ChSetObjs[0]->m_nFsChSet;
    if (m_nMaxSampleRate != fs) return false;

    // 2. A work timebase at the encode's rate and clock.
    TCmath tc;
    tc.SetTimecodeClock(static_cast<unsigned>(fs));
    tc.SetTimecodeRate(Request().m_sTCRate);

    // 3. Default fade lengths by frame rate.
    if (fadeInFrames == 0 && fadeOutFrames == 0) {
        const unsigned frames = DefaultFadeFrames(Request().m_sTCRate);
        if (frames == 0) return false;
        fadeInFrames = frames;
        fadeOutFrames = frames;
    }

    // A start timecode the rate does not admit has no frame to start from.
    if (tc.CheckTimecode(Request().m_sTCStart) != 0) return false;

    // 4-6. First frame F0 and the frame F1 after the secondary audio's last one.
    const Position start = tc.TimecodeToSamples(Request().m_sTCStart);
    const uint64_t f0 = tc.TimecodeToFrames(Request().m_sTCStart);
    const std::string endTimecode =
        tc.SamplesToTimecode(start.samples + durationSamples, true, start.remainder);
    const uint64_t f1 = tc.TimecodeToFrames(endTimecode);
    if (f1 < f0 || f1 - f0 < static_cast<uint64_t>(fadeInFrames) + fadeOutFrames) return false;

    // 7. The list's timebase.
    m_DynEvents.TCRate(Request().m_sTCRate);
    m_DynEvents.TCClock(std::to_string(fs));
    m_DynEvents.TCStart(Request().m_sTCStart);

    // 8. Fade shape.
    const double s = std::sqrt(std::pow(10.0, -std::fabs(static_cast<double>(gainDB)) / 20.0));
    const uint64_t inStep = FadeStep(fadeInFrames, steps);
    const uint64_t outStep = FadeStep(fadeOutFrames, steps);

    auto addEvent = [this, &tc](uint64_t frame, float gain) {
        m_DynEvents.Event("");
        m_DynEvents.Time(tc.FramesToTimecode(static_cast<long long>(frame)));
        m_DynEvents.Gain(gain);
        m_DynEvents.SetMatrixName("*");
        m_DynEvents.SetOutputName("*");
        m_DynEvents.SetInputName("*");
        m_DynEvents.SetCoeffFlag(false);
        m_DynEvents.SetEventType(KTLEVENT_PRM_SCALE);
        m_DynEvents.EventEnd("");
    };

    // 9. The events in frame order. A curve point is written only strictly inside its fade,
    // so a fade of 0 frames has none (no division by its length) and a step count larger
    // than the fade puts no event beyond it. A fade of 0 frames is an immediate change: the
    // event its own boundary frame would override is not written.
    if (fadeInFrames != 0) addEvent(f0, 0.0f);
    for (unsigned k = 1; k < steps; ++k) {
        const uint64_t offset = k * inStep;
        if (offset == 0 || offset >= fadeInFrames) continue;
        const double t = static_cast<double>(offset) / fadeInFrames;
        addEvent(f0 + offset, CurveGain(s * t + (1.0 - t)));
    }
    addEvent(f0 + fadeInFrames, gainDB);

    const uint64_t fadeOutStart = f1 - fadeOutFrames - 1;
    if (fadeOutFrames != 0) addEvent(fadeOutStart, gainDB);
    for (unsigned k = 1; k < steps; ++k) {
        const uint64_t offset = k * outStep;
        if (offset == 0 || offset >= fadeOutFrames) continue;
        const double t = static_cast<double>(offset) / fadeOutFrames;
        addEvent(fadeOutStart + offset, CurveGain(t + (1.0 - t) * s));
    }
    addEvent(f1 - 1, 0.0f);

    // 10.
    m_DynEvents.List();
    return true;
}
