// The encoder's report path: each failure and message of the encoder, driven through its
// classes, reaches the sink of its channel with the encoder's own text on its own stream, and
// the C string callers catch is thrown after the sink has seen the failure. A configuration
// that keeps its default streams reports through the channel too; one whose streams its caller
// set writes there instead.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/CoreBankConfig.h"
#include "encoder/EncReport.h"
#include "encoder/internal/CoeffEvents.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Interpolate.h"
#include "encoder/internal/Matrix.h"
#include "encoder/tests/LossyEncode.h"
#include "testsupport/report_capture.h"

namespace {

// Builds a matrix without a scale column, so a full one needs rows times inputs coefficients.
// CheckMatrix throws on a bad matrix, and the exception leaves this helper uncaught for the case
// runner to compare.
void CheckMatrix(std::vector<std::string> in, std::vector<std::string> out, std::vector<float> values) {
    CMatrix m("m");
    m.m_InputTags = std::move(in);
    m.m_OutputTags = std::move(out);
    m.m_rCoeffs = std::move(values);
    m.CheckMatrix(false, false);
}

// Validation runs while the configuration still has the streams the fixture gave it. Only then are
// they pointed at the channel, so the expected text holds the refusal alone. The input count is
// raised last: 7 inputs against the 6 channels (5 primary plus LFE) that the validated
// configuration expects.
void DeriveWithOneInputTooMany() {
    cfgtest::LossyEncode e(7, cfgtest::kMask51, 9, 24, 48000, 1509000);
    Config_type& c = *e.q.cfg;
    c.ValidateConfigStream(e.q.drv);
    c.m_pErrStream = &encreport::Err(); // back to the channel for the derivation
    c.m_pInfoStream = &encreport::Out();
    c.m_nInputChannels = 7;
    c.SetEncodingParameters(e.q.drv);
}

// Each row gives a name, the call, the text expected on the output stream, the text expected on
// the error stream and the string thrown. A null last field means the call must return normally.
// Rows with both texts empty expect the thrown string alone.
const testsupport::ReportCase kCases[] = {
    {"Config_type::kERROR",
     [] { Config_type(nullptr).kERROR("Channel index %d is not specified in configuration", 9); }, "",
     "Channel index 9 is not specified in configuration\n\n", "PROGRAM TERMINATED"},
    {"CoreBankConfig::Fail of the configuration",
     [] {
         // The call goes through the base class, yet the row expects what kERROR gives: the
         // message, two newlines and the same fixed string.
         Config_type c(nullptr);
         static_cast<CoreBankConfig&>(c).Fail("A bank refuses its settings.");
     },
     "", "A bank refuses its settings.\n\n", "PROGRAM TERMINATED"},
    {"Config_type::kWARN", [] { Config_type(nullptr).kWARN("Frame %d is late.\n", 3); }, "",
     "Frame 3 is late.\n", nullptr},
    {"Config_type::kINFO", [] { Config_type(nullptr).kINFO("%s\n", "Frame size 512"); }, "Frame size 512\n",
     "", nullptr},
    {"Config_type::SetEncodingParameters with one input too many", DeriveWithOneInputTooMany, "",
     "SetEncodingParameters(): Encoder is configured to expect 6 channels (primary+LFE)"
     "Input audio files provide 7 channels",
     "EncoderConfigError"},
    {"CMatrix::CheckMatrix without inputs", [] { CheckMatrix({}, {"x"}, {}); }, "", "", "No Inputs defined"},
    {"CMatrix::CheckMatrix with identical rows",
     [] {
         // One input times two rows needs two coefficients and two are given, so the repeated tag
         // is the only fault left to find.
         CheckMatrix({"a"}, {"x", "x"}, {0.0f, 0.0f});
     },
     "", "", "Identical output/row tags are not allowed!"},
    {"CMatrix::CheckMatrix with a coefficient missing",
     [] {
         // Two inputs times one row needs two coefficients; one is given.
         CheckMatrix({"a", "b"}, {"x"}, {0.0f});
     },
     "", "",
     "Insufficient coefficients to complete matrix - Check you have correctly typed floats e.g. 1 is 1.0"},
    {"CInterpolate for factor 3", [] { CInterpolate(nullptr, 3, nullptr); }, "", "",
     "Interpolation Factor not valid"},
    {"functions::Error", [] { functions::Error("GAIN = loud"); },
     "ERROR: \"GAIN = loud\" was not recognized\n", "", nullptr},
    {"Config_type::kDUMP into a missing folder",
     [] {
         // The missing folder makes opening the file fail, which is reported on the output stream
         // and not thrown.
         const int a[] = {1};
         Config_type(nullptr).kDUMP("/nonexistent/ktl/x.csv", a, a, 1);
     },
     "ERROR: Close the .csv file in Excel", "", nullptr},
};

} // namespace

TEST(EncReport, EachFailureReachesTheSinkWithItsTextAndThrowsItsString) {
    for (const testsupport::ReportCase& c : kCases)
        testsupport::ExpectReport(g_encReport, c);
}

TEST(EncReport, StreamsTheCallerSetsKeepTheConfigurationsMessages) {
    testsupport::ReportCapture reports(g_encReport);
    // Declared before the configuration, so they outlive the object that holds their addresses.
    std::ostringstream info, err;
    Config_type c(nullptr);
    c.m_pInfoStream = &info;
    c.m_pErrStream = &err;
    c.kINFO("%s", "told\n");
    const char* thrown = nullptr;
    try {
        c.kERROR("%s", "refused");
    } catch (const char* what) {
        thrown = what;
    }
    EXPECT_EQ(info.str(), "told\n");
    // kERROR adds two newlines to its message, while kINFO above adds nothing.
    EXPECT_EQ(err.str(), "refused\n\n");
    EXPECT_EQ(reports.out, "");
    EXPECT_EQ(reports.err, "");
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "PROGRAM TERMINATED");
    EXPECT_EQ(reports.failures,
              std::vector<std::string>{"PROGRAM TERMINATED"}); // the failure still reaches it
}

TEST(EncReport, StreamTextAndFormattedMessagesKeepTheirOrder) {
    testsupport::ReportCapture reports(g_encReport);
    // No flush comes between this text and the formatted message, so the stream must hand its text
    // on at once; if it held it back, " of 40" would arrive ahead of "frame 12".
    encreport::Out() << "frame " << 12;
    g_encReport.Say(" of %d", 40);
    encreport::Out() << '\n' << std::flush;
    // Neither a newline nor a flush follows, and the text must still have arrived when it is
    // checked below.
    encreport::Err() << "late";
    EXPECT_EQ(reports.out, "frame 12 of 40\n");
    EXPECT_EQ(reports.err, "late");
}
