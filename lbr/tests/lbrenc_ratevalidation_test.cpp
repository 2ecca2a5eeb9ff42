// The rate check of the three delivery targets: admitted and refused rates, and the texts of a
// refusal.
#include <gtest/gtest.h>

#include <string>

#include "lbr/LBRENC_RateValidation.h"

namespace {

// Gives bitRateA and bitRateB the same value, so a test that wants them to differ must change one
// afterwards. Fields not set here keep what LbrEncParams starts with.
LbrEncParams Params(unsigned channels, uint32_t rate, uint32_t bitRate) {
    LbrEncParams p;
    p.channels = static_cast<uint16_t>(channels);
    p.sampleRate = rate;
    p.bitRateA = bitRate;
    p.bitRateB = bitRate;
    return p;
}

// One row of the parameterized test. The expected value is 0 for an admitted rate, -5 for a sample
// rate the target does not list, and -6 for a refused bit rate, channel count or target number.
struct Case {
    const char* name;
    int target;
    unsigned channels;
    uint32_t rate;
    uint32_t bitRate;
    int expected;
    const char* text; // the whole text of the refusal; null when admitted
};

// Empty fixture that gives TEST_P its GetParam; the body below runs once per entry of kCases.
class RateValidation : public ::testing::TestWithParam<Case> {};

TEST_P(RateValidation, AdmitsOrRefusesWithItsText) {
    const Case& c = GetParam();
    const LbrEncParams p = Params(c.channels, c.rate, c.bitRate);
    // Copy taken ahead of the call, so that the last two checks can show the check left the
    // caller's rates as they were.
    const LbrEncParams before = p;
    std::string text;
    EXPECT_EQ(ValidateRates(&p, c.target, text), c.expected);
    // A null text stands for an empty string: admission must write nothing. The null is replaced
    // first because a std::string cannot be compared with a null pointer.
    EXPECT_EQ(text, c.text == nullptr ? "" : c.text);
    EXPECT_EQ(p.bitRateA, before.bitRateA);
    EXPECT_EQ(p.sampleRate, before.sampleRate);
}

// Each refusal has one cause where possible: 128000 is a listed Blu-ray stereo rate, so
// BluRayAt44100 fails on its sample rate alone. Target 999 takes any rates, even 1234 bit/s for
// seven channels, while target 0 is refused with a one-line text.
const Case kCases[] = {
    {"BluRayStereo128k", 2, 2, 48000, 128000, 0, nullptr},
    {"BluRaySixAt256k", 2, 6, 48000, 256000, 0, nullptr},
    {"HDDVDMono12kAt24k", 1, 1, 12000, 24000, 0, nullptr},
    {"HDDVDStereo22050At96k", 1, 2, 22050, 96000, 0, nullptr},
    {"BroadcastFourAt448k", 3, 4, 48000, 448000, 0, nullptr},
    {"InternalAnything", 999, 7, 96000, 1234, 0, nullptr},
    {"BluRayAt44100", 2, 2, 44100, 128000, -5,
     "\n*** An input file has an unsupported 44100 Hz sample rate.\n*** Supported sample rates: 48000 Hz\n"},
    {"HDDVDAt32000", 1, 2, 32000, 64000, -5,
     "\n*** An input file has an unsupported 32000 Hz sample rate.\n*** Supported sample rates: 12000 Hz, "
     "22050 Hz, 24000 Hz, 44100 Hz, 48000 Hz\n"},
    {"HDDVDFiveChannels", 1, 5, 48000, 192000, -6,
     "\n*** You have requested a 192 kbits/sec bit rate,\n*** which is not supported with 48000 Hz sample "
     "rates\n*** for 5 channel encoding in recording for HD DVD\n\n*** Only mono and stereo recording "
     "supported for HD DVD in this version:\n"},
    {"BroadcastMonoAt100000", 3, 1, 48000, 100000, -6,
     "\n*** You have requested a 100 kbits/sec bit rate,\n*** which is not supported with 48000 Hz sample "
     "rates\n*** for 1 channel encoding in recording for Broadcast\n\n*** Supported bit rates for 48000 Hz "
     "sample rate:\n*** 60000, 64000, 80000, 96000, 112000, 128000, 160000, 192000 bits/second\n"},
    {"BluRayStereoAt48k", 2, 2, 48000, 48000, -6,
     "\n*** You have requested a 48 kbits/sec bit rate,\n*** which is not supported with 48000 Hz sample "
     "rates\n*** for 2 channel encoding in recording for Blu-Ray\n\n*** Supported bit rates for 48000 Hz "
     "sample rate:\n*** 64000, 96000, 128000, 192000 bits/second\n"},
    // Beyond six channels no row exists: nothing is admitted and no list follows.
    {"BluRaySevenChannels", 2, 7, 48000, 256000, -6,
     "\n*** You have requested a 256 kbits/sec bit rate,\n*** which is not supported with 48000 Hz sample "
     "rates\n*** for 7 channel encoding in recording for Blu-Ray\n\n*** Supported bit rates for 48000 Hz "
     "sample rate:\n***  bits/second\n"},
    {"UnknownTarget", 0, 2, 48000, 96000, -6, "Illegal recording mode 0 in rate validation.\n"},
};

// The name of a case becomes the last part of its test name, so names must be unique and hold just
// letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Targets, RateValidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Every non-zero place of every row is admitted, and a rate between two places is not.
TEST(RateValidationTables, EveryListedRateIsAdmittedAndNoOther) {
    struct Table {
        int target;
        const uint32_t* rates;
        int rateCount;
    };
    const Table tables[] = {
        {1, gHDDVDSampleRates, 5}, {2, gBluRaySampleRates, 1}, {3, gBroadcastSampleRates, 1}};
    int admitted = 0;
    for (const Table& t : tables) {
        for (int r = 0; r < t.rateCount; ++r) {
            for (unsigned ch = 0; ch < kLbrRateRows; ++ch) {
                // The row index is the channel count itself. Only the HD DVD table has a further
                // index for the sample rate; the other two targets have a single one.
                const uint32_t* row = t.target == 1   ? gHDDVDBitRates[ch][r]
                                      : t.target == 2 ? gBluRayBitRates[ch]
                                                      : gBroadcastBitRates[ch];
                // The row pointer carries no length, so these widths must agree with the tables.
                // Broadcast mono, for example, fills all 8 places.
                const int places = t.target == 1 ? 5 : t.target == 2 ? 6 : 8;
                for (int i = 0; i < places; ++i) {
                    std::string text;
                    // A zero marks an unfilled place, not a rate, and is neither checked nor
                    // counted.
                    if (row[i] == 0) continue;
                    LbrEncParams p = Params(ch, t.rates[r], row[i]);
                    EXPECT_EQ(ValidateRates(&p, t.target, text), 0) << t.target << " " << ch << " " << row[i];
                    // bitRateB keeps the listed rate, so the refusal follows from bitRateA alone.
                    // One more bit/s suffices as the match is exact: 64000 becomes 64001.
                    p.bitRateA = row[i] + 1;
                    EXPECT_EQ(ValidateRates(&p, t.target, text), -6);
                    // Counts non-zero places even when a check above failed. The total then
                    // catches a lost or added table entry, which the loop by itself would pass
                    // over silently.
                    ++admitted;
                }
            }
        }
    }
    // The tables hold 28 HD DVD (12 mono, 16 stereo), 17 Blu-ray and 36 broadcast rates.
    EXPECT_EQ(admitted, 28 + 17 + 36);
}

} // namespace
