// Secondary-audio fade events: preconditions, default fade lengths, the fade curve and the
// frames of every event.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/CoeffEvents.h"
#include "encoder/internal/ConfigType.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

using cfgtest::QuietConfig;

namespace {

// A secondary-audio Blu-ray configuration with one 48 kHz set, validated as far as the fade
// needs (the highest set rate); timecode rate "29.97 DROP", start "00:59:58;00".
struct SecondaryConfig : QuietConfig {
    SecondaryConfig() {
        const bool ok = Parse("BEGIN CHSETOBJ a\n"
                              "CHANNEL L KTL_CHCFG_LEFT\n"
                              "BITWIDTH=24\n"
                              "SAMPLERATE=48000\n"
                              "BEGIN LOSSY\n"
                              "SECONDARY_AUDIO\n"
                              "END LOSSY\n"
                              "END CHSETOBJ\n"
                              "BEGIN PACKAGE\n"
                              "a\n"
                              "MEDIA_TYPE=BD\n"
                              "END PACKAGE\n");
        EXPECT_TRUE(ok);
        cfg->m_nMaxSampleRate = 48000;
    }
    bool Fade(unsigned steps, unsigned in, unsigned out, unsigned samples, float dB) {
        testsupport::ReportCapture reports(g_encReport);
        const bool ok = cfg->CreateDynSecFadeInOut(steps, in, out, samples, dB);
        printed = reports.out;
        return ok;
    }
    std::string printed;
};

// First frame of 00:59:58;00 at 29.97 drop: 59*1800 + 58*30 frames less 108 dropped.
constexpr uint64_t kF0 = 107832;
// 480000 samples are 299.7 frames of 1601.6 samples: the frame after the last is F0 + 300.
constexpr unsigned kDuration = 480000;
constexpr uint64_t kF1 = kF0 + 300;

// Sample position of a frame at 29.97 fps and 48 kHz, rounded half up.
uint64_t Samples(uint64_t frame) {
    return (frame * 1001 * 48000 + 15000) / 30000;
}

// Attenuation of a curve point as the fade is described: |20 log10(u^2)|.
double CurveDB(double u) {
    return std::fabs(20.0 * std::log10(u * u));
}

struct Expected {
    uint64_t frame;
    float gain;
};

// Three steps of 5 frames over the 15-frame default fades at 29.97 drop, 6 dB of attenuation;
// the two full-attenuation events carry the gain as given.
std::vector<Expected> DefaultFades(float full) {
    return {{kF0, 0.0f},      {kF0 + 5, 1.7792516f},  {kF0 + 10, 3.7617526f}, {kF0 + 15, full},
            {kF1 - 16, full}, {kF1 - 11, 3.7617526f}, {kF1 - 6, 1.7792516f},  {kF1 - 1, 0.0f}};
}

void ExpectEvents(const functions& list, const std::vector<Expected>& expected) {
    const std::vector<event>& e = list.Events();
    ASSERT_EQ(e.size(), expected.size());
    for (size_t i = 0; i < e.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].m_nuPosition, Samples(expected[i].frame));
        EXPECT_NEAR(e[i].m_rGain, expected[i].gain, 1e-6);
        EXPECT_EQ(e[i].m_nuType, 1u);
        EXPECT_FALSE(e[i].m_bByFrame);
        EXPECT_FALSE(e[i].m_bCoeff);
        EXPECT_EQ(e[i].m_sMatrixName, "*");
        EXPECT_EQ(e[i].m_sOutputName, "*");
        EXPECT_EQ(e[i].m_sInputName, "*");
    }
}

} // namespace

TEST(DynSecFade, DefaultFadesAtDropRate) {
    SecondaryConfig c;
    ASSERT_TRUE(c.Fade(3, 0, 0, kDuration, 6.0f));
    ExpectEvents(c.cfg->m_DynEvents, DefaultFades(6.0f));
    const functions& list = c.cfg->m_DynEvents;
    EXPECT_EQ(list.Events()[0].m_sTimecode, "00:59:58;00");
    EXPECT_EQ(list.Events()[1].m_sTimecode, "00:59:58;05");
    EXPECT_EQ(list.GetStartOffset(), Samples(kF0));
    // The listing went to standard output.
    EXPECT_NE(c.printed.find("Dynamic coeffs\n"), std::string::npos);
    EXPECT_NE(c.printed.find("\t1.77925\t00:59:58;05\t*\t*\t*\n"), std::string::npos);

    // The events are searched like those of a coeff file.
    functions& search = c.cfg->m_DynEvents;
    EXPECT_EQ(search.SearchEvents(Samples(kF0), Samples(kF0 + 15), 1), 4);
    EXPECT_FLOAT_EQ(search.Find(Samples(kF0 + 12)), 3.7617526f);

    // A second call finds the list no longer empty.
    EXPECT_FALSE(c.Fade(3, 0, 0, kDuration, 6.0f));
    EXPECT_EQ(list.GetEventSize(), 8);
}

TEST(DynSecFade, NegativeGainKeepsItsSignOnTheFullAttenuation) {
    SecondaryConfig c;
    ASSERT_TRUE(c.Fade(3, 0, 0, kDuration, -6.0f));
    ExpectEvents(c.cfg->m_DynEvents, DefaultFades(-6.0f));
}

TEST(DynSecFade, TwoStepsGiveOneCurvePointPerFade) {
    SecondaryConfig c;
    ASSERT_TRUE(c.Fade(2, 10, 20, kDuration, 12.0f));
    const double s = std::sqrt(std::pow(10.0, -12.0 / 20.0));
    ExpectEvents(c.cfg->m_DynEvents, {{kF0, 0.0f},
                                      {kF0 + 5, static_cast<float>(CurveDB(s * 0.5 + 0.5))},
                                      {kF0 + 10, 12.0f},
                                      {kF1 - 21, 12.0f},
                                      {kF1 - 11, static_cast<float>(CurveDB(0.5 + 0.5 * s))},
                                      {kF1 - 1, 0.0f}});
}

TEST(DynSecFade, ZeroLengthFadeIsAnImmediateChange) {
    // Only one fade length 0: no default, no curve points for it and no division by it.
    SecondaryConfig in0;
    ASSERT_TRUE(in0.Fade(2, 0, 10, kDuration, 6.0f));
    const double s = std::sqrt(std::pow(10.0, -6.0 / 20.0));
    ExpectEvents(in0.cfg->m_DynEvents, {{kF0, 6.0f},
                                        {kF1 - 11, 6.0f},
                                        {kF1 - 6, static_cast<float>(CurveDB(0.5 + 0.5 * s))},
                                        {kF1 - 1, 0.0f}});

    SecondaryConfig out0;
    ASSERT_TRUE(out0.Fade(2, 10, 0, kDuration, 6.0f));
    ExpectEvents(out0.cfg->m_DynEvents, {{kF0, 0.0f},
                                         {kF0 + 5, static_cast<float>(CurveDB(s * 0.5 + 0.5))},
                                         {kF0 + 10, 6.0f},
                                         {kF1 - 1, 0.0f}});
    for (const event& e : out0.cfg->m_DynEvents.Events())
        EXPECT_TRUE(std::isfinite(e.m_rGain));
}

TEST(DynSecFade, MoreStepsThanFramesStayInsideTheFade) {
    SecondaryConfig c;
    // 10 steps over 5 frames: a step of 1 frame; points only strictly inside the fade.
    ASSERT_TRUE(c.Fade(10, 5, 5, kDuration, 6.0f));
    const std::vector<event>& e = c.cfg->m_DynEvents.Events();
    ASSERT_EQ(e.size(), 2u + 4u + 4u + 2u);
    for (size_t i = 1; i < e.size(); ++i)
        EXPECT_LE(e[i - 1].m_nuPosition, e[i].m_nuPosition);
    for (const event& ev : e)
        EXPECT_TRUE(std::isfinite(ev.m_rGain));
}

TEST(DynSecFade, PreconditionsLeaveTheListUnchanged) {
    struct Case {
        const char* name;
        void (*spoil)(Config_type&);
        unsigned steps;
        unsigned duration;
    };
    const std::vector<Case> cases = {
        {"NotSecondary", [](Config_type& c) { c.SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, false); }, 3,
         kDuration},
        {"NotContainerMedia", [](Config_type& c) { c.m_nMediaType = 3; }, 3, kDuration},
        {"RateMismatch", [](Config_type& c) { c.m_nMaxSampleRate = 96000; }, 3, kDuration},
        {"StartNotValidAtRate",
         [](Config_type& c) { cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_sTCStart = "00:59:58:00"; }); },
         3, kDuration},
        {"OneStep", [](Config_type&) {}, 1, kDuration},
        {"ShorterThanBothFades", [](Config_type&) {}, 3, 28 * 1602},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SecondaryConfig c;
        k.spoil(*c.cfg);
        EXPECT_FALSE(c.Fade(k.steps, 0, 0, k.duration, 6.0f));
        EXPECT_EQ(c.cfg->m_DynEvents.GetEventSize(), 0);
        EXPECT_EQ(c.cfg->m_DynEvents.GetStartOffset(), 0u);
    }
    QuietConfig empty;
    EXPECT_FALSE(empty.cfg->CreateDynSecFadeInOut(3, 0, 0, kDuration, 6.0f));

    // A rate name the timecode arithmetic does not know is thrown, as everywhere else.
    SecondaryConfig unknown;
    cfgtest::Amend(*unknown.cfg, [&](ConfigRequest& r) { r.m_sTCRate = "48"; });
    EXPECT_THROW(unknown.cfg->CreateDynSecFadeInOut(3, 0, 0, kDuration, 6.0f), const char*);
    EXPECT_EQ(unknown.cfg->m_DynEvents.GetEventSize(), 0);
}

TEST(DynSecFade, DefaultLengthByRate) {
    struct Case {
        const char* rate;
        const char* start;
        uint64_t fps;
        uint64_t ratio;
        unsigned frames;
    };
    const std::vector<Case> cases = {
        {"23.976", "00:00:10:00", 24, 1001, 15},  {"24", "00:00:10:00", 24, 1000, 12},
        {"25", "00:00:10:00", 25, 1000, 12},      {" 30 DROP", "00:00:10;00", 30, 1000, 15},
        {"50", "00:00:10:00", 50, 1000, 25},      {"59.94", "00:00:10:00", 60, 1001, 30},
        {"60 DROP", "00:00:10;00", 60, 1000, 30},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        SecondaryConfig c;
        cfgtest::Amend(*c.cfg, [&](ConfigRequest& r) { r.m_sTCRate = k.rate; });
        cfgtest::Amend(*c.cfg, [&](ConfigRequest& r) { r.m_sTCStart = k.start; });
        ASSERT_TRUE(c.Fade(3, 0, 0, kDuration, 6.0f));
        const std::vector<event>& e = c.cfg->m_DynEvents.Events();
        ASSERT_EQ(e.size(), 8u);
        // Start frame 10 s in; the full attenuation starts one fade length later.
        const uint64_t f0 = 10 * k.fps;
        EXPECT_EQ(e[3].m_nuPosition, ((f0 + k.frames) * k.ratio * 48000 + k.fps * 500) / (k.fps * 1000));
        EXPECT_FLOAT_EQ(e[3].m_rGain, 6.0f);
    }
}
