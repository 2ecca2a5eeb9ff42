// The encoder module: output sizing, the saturation message, the factory's ids and the
// failures of encoder creation, each with its own error number.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "graph/KtlHDEncoder.h"
#include "graph/ModuleFactory.h"
#include "testsupport/pcm_test_util.h"

using graphtest::TempDir;

namespace {

TEST(HDEncoder, LargestOutputBlockIsRawSizePlusTenPercentRoundedToThirtyTwo) {
    const struct {
        uint32_t bytes, samples, channels, expected;
    } cases[] = {
        {2, 512, 2, 2272},    // 2048 + 205 = 2253 -> 2240 + 32
        {3, 512, 6, 10144},   // 9216 + 922 = 10138 -> 10112 + 32
        {3, 4096, 8, 108160}, // 98304 + 9831 = 108135 -> 108128 + 32
        {2, 0, 2, 32},        // nothing to carry still leaves one unit
    };
    for (const auto& c : cases)
        EXPECT_EQ(KtlHDEncoder::calculateKtlFrameSizeMax(c.bytes, c.samples, c.channels), c.expected)
            << c.bytes << " x " << c.samples << " x " << c.channels;
}

TEST(HDEncoder, SaturationMessageGivesTheTimeOfTheBlock) {
    // 7,384,000 samples at 48 kHz: 153 whole seconds, 2 minutes 33 seconds.
    EXPECT_EQ(KtlHDEncoder::saturationMessage(7384000, 48000), "Saturation in downmix at 00:02:33\n");
    // 3 h 25 min 7 s at 44.1 kHz: (3 x 3600 + 25 x 60 + 7) x 44100 + 44099 samples.
    EXPECT_EQ(KtlHDEncoder::saturationMessage(12307ull * 44100 + 44099, 44100),
              "Saturation in downmix at 03:25:07\n");
    // No rate known (no block seen yet): the start of the encode, never a division by 0.
    EXPECT_EQ(KtlHDEncoder::saturationMessage(123456, 0), "Saturation in downmix at 00:00:00\n");
}

TEST(ModuleFactory, UnknownIdCreatesNothing) {
    KtlModule* m = reinterpret_cast<KtlModule*>(0x1);
    EXPECT_EQ(moduleObjCreate(7000, m, nullptr, nullptr), 7);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(moduleObjDestroy(nullptr), 0);
}

TEST(HDEncoder, CreationFailuresEachHaveTheirNumberAndLeaveNoModule) {
    TempDir dir;
    const std::string syntax = dir.file("syntax.cfg");
    // A CHANNEL line outside any channel set is a syntax error of the configuration file.
    std::ofstream(syntax) << "CHANNEL L KTL_CHCFG_LEFT\n";
    const std::string invalid = dir.file("invalid.cfg");
    // Parses, but the package names a channel set that does not exist.
    std::ofstream(invalid) << "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n BITWIDTH = 24\n"
                              " SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN PACKAGE\n nosuch\n"
                              " MEDIA_TYPE = BD\nEND PACKAGE\n";
    const struct {
        std::string config;
        int32_t error;
        std::string text; // the encoder's explanation, handed back for the log
    } cases[] = {
        {dir.file("missing.cfg"), 8026, ""},
        // The scanner's line has gone to the error stream; the interface keeps its end mark.
        {syntax, 8028, "PROGRAM TERMINATED"},
        {invalid, 8029, "Missing CHSETOBJ definations required by PACKAGE"},
    };
    for (const auto& c : cases) {
        KtlHDEncoderInit init;
        init.configFile = c.config;
        init.labels = {"main.L"};
        KtlModule* m = reinterpret_cast<KtlModule*>(0x1);
        EXPECT_EQ(moduleObjCreate(KTL_MODULE_HDENCODER, m, &init, nullptr), c.error) << c.config;
        EXPECT_EQ(m, nullptr);
        if (c.text.empty())
            EXPECT_EQ(init.errorText, "");
        else
            EXPECT_NE(init.errorText.find(c.text), std::string::npos) << init.errorText;
    }
}

TEST(HDEncoder, StateAndRecordChecksComeFirst) {
    KtlHDEncoder enc;
    KtlHDEncoderInit init;
    EXPECT_EQ(enc.initialize(&init), 8003); // not open
    ASSERT_EQ(enc.open(nullptr), 0);
    EXPECT_EQ(enc.initialize(nullptr), 8005);
    EXPECT_EQ(enc.assignBus(3, reinterpret_cast<KtlModuleBus*>(&init)), 8013);
    EXPECT_EQ(enc.assignBus(1, nullptr), 8014);
    EXPECT_EQ(enc.getSettings(nullptr), 8001);
    KtlHDEncoder::Mode mode;
    EXPECT_EQ(enc.getMode(mode), 8020); // no encoder yet
    enc.close();
}

} // namespace
