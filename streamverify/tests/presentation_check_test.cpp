// The check of a container's audio presentation chunk against the frames decoded: a table of
// chunks against four frames of 2048 samples at 48 kHz (8192 samples), each failure named by
// its field. Whole files from the encoder, one header field changed each: encode_driver_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamformat/KTLHDChunks.h"
#include "streamverify/internal/PresentationCheck.h"

namespace {

struct Case {
    const char* name;
    uint32_t rate;       // chunk's maximum sample rate
    uint16_t delay;      // chunk's codec delay
    uint64_t count;      // chunk's source sample count
    unsigned streamRate; // the decoded stream's rate (0: unknown)
    std::vector<std::string> failures;
};

TEST(PresentationCheck, DelayAndCountWithinTheDecodedSamplesAndRatesFromTheTable) {
    const Case cases[] = {
        {"delay and count fill the frames exactly", 48000, 1024, 7168, 48000, {}},
        {"count of 0 is unknown, not trimmed", 48000, 1024, 0, 48000, {}},
        {"delay of the whole stream with an unknown count", 48000, 8192, 0, 48000, {}},
        {"count one sample beyond",
         48000,
         1024,
         7169,
         48000,
         {"Audio presentation chunk 0: Total Number of samples in original=7169 after Codec delay in "
          "samples=1024 "
          "exceeds the 8192 samples at 48000 Hz that the 4 decoded frames carry.\n"}},
        {"count of 2^35",
         48000,
         1024,
         uint64_t(1) << 35,
         48000,
         {"Audio presentation chunk 0: Total Number of samples in original=34359738368 after Codec delay in "
          "samples=1024 exceeds the 8192 samples at 48000 Hz that the 4 decoded frames carry.\n"}},
        {"delay beyond the stream",
         48000,
         8193,
         0,
         48000,
         {"Audio presentation chunk 0: Codec delay in samples=8193 exceeds the 8192 samples at 48000 Hz that "
          "the "
          "4 decoded frames carry.\n"}},
        {"largest delay",
         48000,
         65535,
         100,
         48000,
         {"Audio presentation chunk 0: Codec delay in samples=65535 exceeds the 8192 samples at 48000 Hz "
          "that the "
          "4 decoded frames carry.\n"}},
        // A chunk at 96 kHz over a 48 kHz stream: a player halves the delay and the count.
        {"twice the stream's rate, filling the frames", 96000, 2048, 14336, 48000, {}},
        // Figures at another rate are named at both, so the text never says that a smaller
        // number exceeds a larger one: 14340 and 2048 at 96 kHz are 7170 and 1024 at 48 kHz.
        {"twice the stream's rate, two samples beyond",
         96000,
         2048,
         14340,
         48000,
         {"Audio presentation chunk 0: Total Number of samples in original=14340 after Codec delay in "
          "samples=2048 "
          "at Max SampleRate=96000 Hz, 7170 after 1024 samples at the stream's 48000 Hz, exceeds the 8192 "
          "samples "
          "at 48000 Hz that the 4 decoded frames carry.\n"}},
        // Half the stream's rate: 7000 samples at 96 kHz are 14000 at 192 kHz.
        {"half the stream's rate, count beyond",
         96000,
         0,
         7000,
         192000,
         {"Audio presentation chunk 0: Total Number of samples in original=7000 after Codec delay in "
          "samples=0 at "
          "Max SampleRate=96000 Hz, 14000 after 0 samples at the stream's 192000 Hz, exceeds the 8192 "
          "samples at "
          "192000 Hz that the 4 decoded frames carry.\n"}},
        {"half the stream's rate, filling the frames", 96000, 0, 4096, 192000, {}},
        // A delay of 4097 at 24 kHz is 8194 samples at 48 kHz.
        {"delay at a quarter of the stream's rate",
         24000,
         4097,
         0,
         48000,
         {"Audio presentation chunk 0: Codec delay in samples=4097 at Max SampleRate=24000 Hz, 8194 samples "
          "at the "
          "stream's 48000 Hz, exceeds the 8192 samples at 48000 Hz that the 4 decoded frames carry.\n"}},
        {"rate with one bit flipped",
         48001,
         1024,
         7168,
         48000,
         {"Audio presentation chunk 0: Max SampleRate=48001 is not a sample rate of the stream format.\n"}},
        {"rate of 0",
         0,
         0,
         0,
         48000,
         {"Audio presentation chunk 0: Max SampleRate=0 is not a sample rate of the stream format.\n"}},
        {"highest rate of the table", 384000, 1024, 7168, 384000, {}},
        {"stream rate unknown: only the rate is checked", 44100, 65535, uint64_t(1) << 35, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKTLHDAudioPresMetaHdr pres;
        pres.nMaxSampleRate = c.rate;
        pres.nCodecDelay = c.delay;
        pres.nNumSourceSamples = c.count;
        KTLVerifyCarried carried;
        carried.frames = 4;
        carried.samplesPerFrame = c.streamRate == 0 ? 0 : 2048;
        carried.sampleRate = c.streamRate;
        EXPECT_EQ(KTLVerifyPresentation(pres, 0, carried), c.failures);
    }
}

TEST(PresentationCheck, NamesTheChunkItChecks) {
    CKTLHDAudioPresMetaHdr pres;
    pres.nMaxSampleRate = 96001;
    KTLVerifyCarried carried;
    const std::vector<std::string> failures = KTLVerifyPresentation(pres, 3, carried);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(
        failures[0],
        "Audio presentation chunk 3: Max SampleRate=96001 is not a sample rate of the stream format.\n");
}

} // namespace
