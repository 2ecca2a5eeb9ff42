// The configuration summary written after the parameters are derived.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::QuietConfig;

namespace {
// Gathers in one string what DumpInfo writes to the information stream. The constructor only
// points the configuration at the stream, so a test sets up s.q.cfg first and calls Dump once all
// its settings are in place.
struct Summary {
    Summary() { q.cfg->m_pInfoStream = &info; }
    std::string Dump() {
        // Whatever the dump prints to standard output is captured and dropped; only the text of
        // the information stream is returned for comparison.
        testing::internal::CaptureStdout();
        // A refused dump throws its text as a const char*. Swallowing it here lets Dump still
        // return what was written up to that point, and the test reads the reason from
        // GetLastMessage.
        try {
            q.cfg->DumpInfo();
        } catch (const char*) {
        }
        // This call also ends the capture. googletest allows one capture of standard output at a
        // time, so without it the next Dump would abort.
        testing::internal::GetCapturedStdout();
        return info.str();
    }
    QuietConfig q;
    std::ostringstream info;
};
} // namespace

// The fields are set by hand, without validation or set-up, so each printed line can be traced to
// one assignment: AMODE 9 with m_nLFE 2 gives 3/2/.1, and the frame size is taken from the plan.
TEST(ConfigSummary, LosslessBluRay51) {
    Summary s;
    Config_type& c = *s.q.cfg;
    c.m_nMediaType = 7;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_sMediaTypeName = "BD"; });
    c.m_nEncSampleRate = 48000;
    c.AmendPlan().m_nFrameSize = 512;
    c.m_nAMODE = 9;
    c.m_nLFE = 2;
    c.m_bLossless = true;
    // The summary prints this value less 31: 4 - 31 = -27. The default 31 gives 0, and 0 gives
    // -31, which is marked OFF.
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDialNorm = 4; });
    const std::string out = s.Dump();
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // output starts with the whole block.
    EXPECT_EQ(out.rfind("############################################################\n"
                        "########   KTL Encoder Configuration File\t\t####\n"
                        "########   Using C++ Encoder Libraries Version 325.49 \t####\n"
                        "########   Compiled on Oct 14 2010 00:33:20\t\t####\n"
                        "############################################################\n\n"
                        "Mode                         = KTL HD9-DVDv\n"
                        "Input PCM Sampling Frequency = 48000 Hz\n"
                        "Frame Size                   = 512 samples\n"
                        "Channel Layout               = 3/2/.1\n"
                        "Rear channel attenuation     = 0 dB\n"
                        "ES                           = No\n\n",
                        0),
              0u);
    EXPECT_NE(out.find("*** Matrix[1] ***\n"), std::string::npos); // the two predefined matrices
    EXPECT_NE(out.find("Bitstream              : LOSSLESS orginals\n"), std::string::npos);
    EXPECT_EQ(out.find("LOSSY"), std::string::npos);
    EXPECT_NE(out.find("DIALOG NORMALIZATION   : -27\nMEDIA TYPE             : BD\n\n"), std::string::npos);
    EXPECT_EQ(std::string(c.GetLastMessage()), "\n");
}

TEST(ConfigSummary, ModeLinesAndFailure) {
    struct Case {
        int media, rate;
        const char* mode;
    };
    // Media type 2 is split by the sample rate: 44100 reads as CD, 48000 as DVD. Type 9 ends in
    // the special configuration line.
    for (const Case& k : {Case{2, 44100, "KTL CD\n"}, Case{2, 48000, "KTL DVD\n"}, Case{3, 48000, "KTL BC\n"},
                          Case{9, 48000, "KTL special configuration\n"}}) {
        Summary s;
        s.q.cfg->m_nMediaType = k.media;
        s.q.cfg->m_nEncSampleRate = k.rate;
        s.q.cfg->m_bLossy = true;
        cfgtest::Amend(*s.q.cfg, [&](ConfigRequest& r) { r.m_nRequestedBitRate = 1509750; });
        const std::string out = s.Dump();
        EXPECT_NE(out.find(std::string("Mode                         = ") + k.mode), std::string::npos)
            << k.mode;
        // The layout is still at its default of -1. The dump reports it within the text and goes
        // on to the later sections.
        EXPECT_NE(out.find("\tInvalid channel layout: AMODE=-1\n \n"), std::string::npos);
        EXPECT_NE(out.find("LOSSY Bitrate          : 1509750 bps\nLOSSY DRC              : DISABLED\n"),
                  std::string::npos);
        EXPECT_NE(out.find("DIALOG NORMALIZATION   : 0\n"), std::string::npos); // 31 before derivation
    }
    // With neither format chosen the dump fails. The stored message has three line ends, since
    // kERROR adds two to the text's own one, and the dialnorm section is not reached.
    Summary none;
    cfgtest::Amend(*none.q.cfg, [&](ConfigRequest& r) { r.m_nDialNorm = 0; });
    const std::string out = none.Dump();
    EXPECT_EQ(std::string(none.q.cfg->GetLastMessage()),
              "Neither LOSSY nor LOSSLESS bitstream formats specified!\n\n\n");
    EXPECT_EQ(out.find("DIALOG"), std::string::npos);
}

TEST(ConfigSummary, DialnormOffAndMixing) {
    Summary s;
    Config_type& c = *s.q.cfg;
    c.m_bLossless = true;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDialNorm = 0; });
    // On a secondary audio encode the disc kind decides the mixing line: 0 gives the HD DVD text,
    // 1 below gives "None defined".
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 0; });
    c.SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
    const std::string out = s.Dump();
    EXPECT_NE(out.find("DIALOG NORMALIZATION   : -31 (OFF)\n"), std::string::npos);
    EXPECT_NE(out.find("MIXING Data            : DISABLED for HDDVD secondary encodes\n"), std::string::npos);

    Summary bd;
    bd.q.cfg->m_bLossless = true;
    cfgtest::Amend(*bd.q.cfg, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    bd.q.cfg->SetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO, true);
    EXPECT_NE(bd.Dump().find("MIXING Data            : None defined\n"), std::string::npos);
}
