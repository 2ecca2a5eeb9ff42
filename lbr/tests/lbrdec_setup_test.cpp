// The decoder library's set-up: parameter checks in order, sizes, channel counts, rate changes,
// frame sizes, the noise scale, the limiter settings and the output order.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lbr/LbrDec.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

// Wrapping the library's text in std::string makes the check compare characters; EXPECT_EQ on two
// plain char pointers would compare addresses.
TEST(LbrDecSetUp, VersionText) {
    EXPECT_EQ(std::string(gpLBRDEClibString), "LBRDEC version 3.01.02.07");
}

// The bit-rate limits hold per channel, so the rows multiply by the count: 8 * 7999 = 63992 is
// refused while 2 * 8000 = 16000 passes. The last two rows break two rules at once, and the status
// shows which check runs first: channels (-2), then bit rate (-1), then sample rate (-3).
// Reordering the checks in the library would change those codes.
TEST(LbrDecSetUp, ParameterChecksInOrder) {
    const struct {
        const char* what;
        LbrDecParams p;
        int16_t status;
    } cases[] = {
        {"8 channels at 16000 each", params(8, 48000, 8 * 16000), 0},
        {"9 channels", params(9, 48000, 9 * 16000), -2},
        {"no channel", params(0, 48000, 16000), -2},
        {"7999 each, 2 channels", params(2, 48000, 2 * 7999), -1},
        {"7999 each, 8 channels", params(8, 48000, 8 * 7999), -1},
        {"8000 each", params(2, 48000, 2 * 8000), 0},
        {"above 2048000 each", params(1, 48000, 2048001), -1},
        {"rate 7999", params(2, 7999, 64000), -3},
        {"rate 250001", params(2, 250001, 64000), -3},
        {"rate 8000", params(2, 8000, 64000), 0},
        {"bad channels before bad rate", params(9, 7999, 0), -2},
        {"bad bit rate before bad rate", params(2, 7999, 0), -1},
    };
    for (const auto& c : cases) {
        Instance d = allocate();
        // Initialize takes a pointer to the record and writes results into it, so each const row
        // is copied first.
        LbrDecParams p = c.p;
        EXPECT_EQ(LBRDEC_Initialize(d.get(), &p), c.status) << c.what;
    }
}

// A second bit rate of 0 means there is none and passes; otherwise it has its own bounds. With two
// channels the lowest accepted total is 6400 and 1024001, one above 2 * 512000, is refused.
// Version 0x8FF passes beside 0x800, so a different low byte is no ground for refusal. Version and
// ratio share status -4, so each row changes a single field to keep the cause clear.
TEST(LbrDecSetUp, SecondBitRateVersionAndRatio) {
    const struct {
        const char* what;
        uint32_t frameBitRate;
        uint16_t version;
        uint32_t options;
        int16_t status;
    } cases[] = {
        {"second rate 6399", 6399, 0x800, 0, -1}, {"second rate 0", 0, 0x800, 0, 0},
        {"second rate 6400", 6400, 0x800, 0, 0},  {"second rate above 512000 each", 1024001, 0x800, 0, -1},
        {"version 0x700", 0, 0x700, 0, -4},       {"version 0x8FF", 0, 0x8FF, 0, 0},
        {"ratio 3/2", 0, 0x800, 0x400, -4},       {"ratio 3", 0, 0x800, 0xC00, -4},
        {"ratio 2", 0, 0x800, 0x800, 0},
    };
    for (const auto& c : cases) {
        Instance d = allocate();
        LbrDecParams p = params(2, 48000, 128000, c.options);
        p.nFrameBitRate = c.frameBitRate;
        p.nVersion = c.version;
        EXPECT_EQ(LBRDEC_Initialize(d.get(), &p), c.status) << c.what;
    }
}

// The sizes depend on each other: 4096 samples in sub-frames of 256 give the countdown of 16, a
// sub-frame is two halves of 128 lines, and 32 subbands of 4 lines make those 128. A change to one
// value has to carry through to the others. The two byte sizes are read from the record, which
// Initialize fills in.
TEST(LbrDecSetUp, SizesAt48kHz) {
    Instance d = allocate();
    LbrDecParams p = params(2, 48000, 128000);
    ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    EXPECT_EQ(d->frameClass, 2);
    EXPECT_EQ(d->frameSamples, 4096);
    EXPECT_EQ(d->subFrameSamples, 256);
    EXPECT_EQ(d->subbands, 32);
    EXPECT_EQ(d->lines, 128);
    EXPECT_EQ(d->filterBankOrder, 2);
    EXPECT_EQ(d->codedRate, 48000u);
    EXPECT_EQ(d->countdown, 16);
    // 16000 bytes a second: 16000 * 4096 / 48000 = 1365.33 -> 1365, made even.
    EXPECT_EQ(p.nMaxFrameBytes, 1366u);
    // Samples times channels times bytes per sample, 16384 here; without the 24-bit option a
    // sample takes 2 bytes.
    EXPECT_EQ(p.nOutFrameBytes, 4096u * 2 * 2);
}

// A non-zero second bit rate replaces the first in the frame size: row one gives 1024 bytes, where
// 128000 would have given 1366. The samples per frame in the row notes follow the class as 1024 <<
// class, from 1024 at class 0 to 16384 at class 4. The last row uses the highest accepted rate, 8
// * 2048000, to reach the upper limit on the frame size.
TEST(LbrDecSetUp, FrameSizeFromTheSecondBitRateAndClasses) {
    const struct {
        uint16_t channels;
        uint32_t rate, bitRate, frameBitRate;
        int frameClass;
        uint32_t maxBytes;
    } cases[] = {
        {2, 48000, 128000, 96000, 2, 1024}, // 12000 * 4096 / 48000
        {2, 8000, 16000, 0, 0, 256},        // 2000 * 1024 / 8000
        {2, 12000, 24000, 0, 0, 256},       // 3000 * 1024 / 12000
        {2, 22050, 64000, 0, 1, 744},       // 8000 * 2048 / 22050 = 743.03 -> 743, made even
        {2, 96000, 512000, 0, 3, 5462},     // 64000 * 8192 / 96000 = 5461.33 -> 5461, made even
        {8, 192000, 16384000, 0, 4, 65538}, // 2048000 * 16384 / 192000 = 174762: held at 65538
    };
    for (const auto& c : cases) {
        Instance d = allocate();
        LbrDecParams p = params(c.channels, c.rate, c.bitRate);
        p.nFrameBitRate = c.frameBitRate;
        ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0) << c.rate;
        EXPECT_EQ(d->frameClass, c.frameClass) << c.rate;
        EXPECT_EQ(p.nMaxFrameBytes, c.maxBytes) << c.rate;
    }
}

// Of six channels one is the LFE, which leaves 5 coded. The LFE's samples lie in the buffer right
// after the coded ones, here buffer 5. The count of 5 is also kept rounded up to even, as 6. The
// output takes 4096 * 6 * 2 = 49152 bytes, the LFE included.
TEST(LbrDecSetUp, FiveOneOutputBytesAndOrder) {
    Instance d = allocate();
    LbrDecParams p = params(6, 48000, 6 * 64000, kLbrDecOptLfe);
    ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    EXPECT_EQ(p.nOutFrameBytes, 49152u);
    EXPECT_EQ(p.nChannels, 6);
    EXPECT_EQ(d->codedCh, 5);
    EXPECT_EQ(d->codedChEven, 6);
    EXPECT_EQ(d->mainCh, 5);
    EXPECT_TRUE(d->lfeDecoded);
    int order[kLbrDecMaxChannels];
    lbrdec_OutputOrder(*d, order);
    const int expected[] = {0, 1, 4, 5, 2, 3}; // coded 0, 1, 4, the LFE (buffer 5), coded 2, 3
    for (int o = 0; o < 6; ++o)
        EXPECT_EQ(order[o], expected[o]) << o;
}

// With an odd number of coded channels from three up, the last one moves to output 2 and the LFE,
// if decoded, follows it. For 8 channels with LFE there are 7 coded: outputs 2 and 3 are buffers 6
// and 7, then come 2 to 5. An even count without LFE keeps its order, as the row for 6 shows.
TEST(LbrDecSetUp, OutputOrders) {
    const struct {
        uint16_t channels;
        uint32_t options;
        std::vector<int> order;
    } cases[] = {
        {1, 0, {0}},
        {2, 0, {0, 1}},
        {3, 0, {0, 1, 2}},
        {5, 0, {0, 1, 4, 2, 3}},
        {6, 0, {0, 1, 2, 3, 4, 5}},
        {7, 0, {0, 1, 6, 2, 3, 4, 5}},
        {2, kLbrDecOptLfe, {0, 1}},    // one coded channel, the LFE in buffer 1
        {3, kLbrDecOptLfe, {0, 1, 2}}, // the LFE buffer is output 2
        {4, kLbrDecOptLfe, {0, 1, 2, 3}},
        {5, kLbrDecOptLfe, {0, 1, 3, 4, 2}},
        {8, kLbrDecOptLfe, {0, 1, 6, 7, 2, 3, 4, 5}},
        {6, kLbrDecOptLfe | kLbrDecOptStereoOnly, {0, 1}},
    };
    for (const auto& c : cases) {
        Instance d = allocate();
        LbrDecParams p = params(c.channels, 48000, c.channels * 32000u, c.options);
        ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0) << c.channels;
        // The count comes from the record after Initialize, which lowers it from 6 to 2 for the
        // stereo-only row. It must match before the loop, since the order array starts
        // uninitialised and is compared just up to that count.
        ASSERT_EQ(p.nChannels, c.order.size()) << c.channels;
        int order[kLbrDecMaxChannels];
        lbrdec_OutputOrder(*d, order);
        for (size_t o = 0; o < c.order.size(); ++o)
            EXPECT_EQ(order[o], c.order[o]) << c.channels << " output " << o;
    }
}

TEST(LbrDecSetUp, EmbeddedPairAndStereoOnly) {
    {
        // 8 channels plus the embedded pair: 10 stream channels, the pair skipped.
        Instance d = allocate();
        LbrDecParams p = params(8, 48000, 8 * 16000, kLbrDecOptEmbeddedPair | kLbrDecOptLfe);
        ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
        // The pair adds two to the 8 requested channels. Taking the LFE from these 10 leaves 9
        // main channels, and taking the skipped pair from those leaves 7 coded; with the LFE the
        // output is back at 8.
        EXPECT_EQ(d->streamCh, 10);
        EXPECT_EQ(d->mainCh, 9);
        EXPECT_EQ(d->outCh, 8);
        EXPECT_EQ(d->codedCh, 7);
        EXPECT_TRUE(d->skipEmbedded);
        EXPECT_FALSE(d->stereoOnly);
        // The stream can hold more channels than are put out, so arrays of kLbrDecMaxChannels have
        // to cover the stream's count of 10, not just the output's 8.
        EXPECT_LE(d->streamCh, kLbrDecMaxChannels);
    }
    {
        // Only the embedded pair: two coded channels, no LFE decoded.
        Instance d = allocate();
        // Stereo-only wins over the LFE option, which is set here on purpose. The pair is now the
        // part to decode, so skipEmbedded is false although the embedded-pair option is the same
        // as above.
        LbrDecParams p =
            params(8, 48000, 8 * 16000,
                   kLbrDecOptEmbeddedPair | kLbrDecOptStereoOnly | kLbrDecOptLfe | kLbrDecOpt24Bit);
        ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
        EXPECT_EQ(p.nChannels, 2);
        EXPECT_EQ(d->codedCh, 2);
        EXPECT_FALSE(d->lfeDecoded);
        EXPECT_FALSE(d->skipEmbedded);
        // The 24-bit option makes a sample 3 bytes, so two channels take 24576 bytes.
        EXPECT_EQ(p.nOutFrameBytes, 4096u * 2 * 3);
    }
}

TEST(LbrDecSetUp, LfeOnlyStreamHasNoCodedChannel) {
    Instance d = allocate();
    LbrDecParams p = params(1, 48000, 64000, kLbrDecOptLfe);
    ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    EXPECT_EQ(d->codedCh, 0);
    EXPECT_EQ(d->outCh, 1);
    EXPECT_TRUE(d->lfeDecoded);
    // With no coded channel there is no rate per channel to work from, and the scale stays at 1,
    // as in the zero-channel row of RandomScale.
    EXPECT_EQ(d->randomScale, 1.0f);
    int order[kLbrDecMaxChannels];
    lbrdec_OutputOrder(*d, order);
    EXPECT_EQ(order[0], 0); // the LFE buffer follows the (no) coded channels
}

// The ratio is kept as a code in the option bits and is measured from the coded rate, not from the
// rate now in the record: 72000 with code 0x400 stands for 48000 coded, so going to 96000 is ratio
// 2, code 0x800. A ratio without a code, such as 60000 / 48000 = 1.25, gives -3. Returning to the
// coded rate writes 0x1400 and does not clear the bits.
TEST(LbrDecSetUp, ChangeSampleRate) {
    const struct {
        uint32_t from, options, to;
        int16_t status;
        uint32_t code;
    } cases[] = {
        {48000, 0, 48000, 0, 0}, // unchanged: the options stay as they were
        {48000, 0, 96000, 0, 0x800},     {48000, 0, 72000, 0, 0x400},      {48000, 0, 100000, -3, 0},
        {48000, 0, 60000, -3, 0},        {12000, 0, 96000, 0, 0x1800},     {12000, 0, 48000, 0, 0x1000},
        {12000, 0, 36000, 0, 0xC00},     {96000, 0x800, 48000, 0, 0x1400}, // back to the coded rate
        {72000, 0x400, 96000, 0, 0x800},                                   // base 48000
    };
    for (const auto& c : cases) {
        LbrDecParams p = params(2, c.from, 64000, c.options | kLbrDecOpt24Bit);
        EXPECT_EQ(LBRDEC_ChangeSampleRate(&p, c.to), c.status) << c.from << " to " << c.to;
        // A refused or unchanged rate leaves both fields alone. The 24-bit option must survive a
        // change, while the old code must be replaced and not merged: 0x400 or-ed with 0x800 would
        // read as 0xC00, the code for ratio 3.
        const bool changed = c.status == 0 && c.from != c.to;
        EXPECT_EQ(p.nSampleRate, changed ? c.to : c.from) << c.from << " to " << c.to;
        EXPECT_EQ(p.nOptions, (changed ? c.code : c.options) | kLbrDecOpt24Bit) << c.from << " to " << c.to;
    }
}

// ChangeSampleRate accepts 3/2 and records it, but Initialize has no support for it. Success of
// the first call therefore does not promise that the record can be used.
TEST(LbrDecSetUp, RatioThreeHalvesIsRefusedByInitialize) {
    LbrDecParams p = params(2, 48000, 128000);
    ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, 72000), 0);
    Instance d = allocate();
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &p), -4);
}

// The rate change has to come before Initialize, which reads the ratio from the record. Time sizes
// and lines double, while class, subbands and input frame size stay with the 48000 Hz stream:
// 16000 * 4096 / 48000 still gives 1366 bytes, against 8192 * 2 * 2 = 32768 bytes of output.
TEST(LbrDecSetUp, UpSampledOutputDoublesTheFrameAndTheLines) {
    LbrDecParams p = params(2, 48000, 128000);
    ASSERT_EQ(LBRDEC_ChangeSampleRate(&p, 96000), 0);
    Instance d = allocate();
    ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    EXPECT_EQ(d->codedRate, 48000u);
    EXPECT_EQ(d->frameClass, 2);
    EXPECT_EQ(d->ratio, 2);
    EXPECT_EQ(d->frameSamples, 8192);
    EXPECT_EQ(d->subFrameSamples, 512);
    EXPECT_EQ(d->subbands, 32); // the residual's subbands stay
    EXPECT_EQ(d->lines, 256);   // the synthesis has twice the lines
    EXPECT_EQ(d->filterBankOrder, 3);
    EXPECT_EQ(p.nMaxFrameBytes, 1366u); // the frame is the coded rate's
    EXPECT_EQ(p.nOutFrameBytes, 8192u * 2 * 2);
}

// The scale rises in a straight line with the rate per channel, from 0.85 at 14000 to 1 at 32000,
// and is held at both ends. Halfway, 23000 gives 0.85 + 0.15 * 9000 / 18000 = 0.925, the same for
// 46000 over two channels as for 23000 over one. A zero rate or zero channels gives 1.
TEST(LbrDecSetUp, RandomScale) {
    const struct {
        uint32_t bitRate;
        int channels;
        float scale;
    } cases[] = {
        {0, 2, 1.0f},     {27998, 2, 0.85f}, {28000, 2, 0.85f},  {46000, 2, 0.925f},
        {64000, 2, 1.0f}, {64002, 2, 1.0f},  {23000, 1, 0.925f}, {50000, 0, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(lbrdec_GetRandomScale(c.bitRate, c.channels), c.scale, 1e-6)
            << c.bitRate << "/" << c.channels;
    }
}

TEST(LbrDecSetUp, LimiterSettings) {
    const struct {
        uint16_t channels;
        uint32_t bitRate, frameBitRate, options;
    } cases[] = {
        {2, 128000, 0, 0},                   // load 0.375
        {2, 128000, 32000, kLbrDecOpt24Bit}, // load 1.5: clamped at -3 dB
        {1, 1000000, 0, 0},                  // load tiny: clamped at -0.3 dB
        {6, 384000, 0, kLbrDecOptLfe},       // 5 coded channels
    };
    for (const auto& c : cases) {
        Instance d = allocate();
        LbrDecParams p = params(c.channels, 48000, c.bitRate, c.options);
        p.nFrameBitRate = c.frameBitRate;
        ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
        const double b = c.frameBitRate != 0 ? c.frameBitRate : c.bitRate;
        // Row one: 32000 * 3 * 0.5 / 128000 = 0.375, so x is about -0.76 dB and the largest
        // reduction about 0.042. The LFE is not counted: the 5.1 row uses 5 + 1 and gets 0.25.
        const double load = 32000.0 * (d->codedCh + 1) * 0.5 / b;
        const double x = std::min(-0.3, std::max(-3.0, -3.0 * std::pow(load, 1.4)));
        EXPECT_NEAR(d->limiter.largestReduction, 0.5 * (1.0 - std::pow(10.0, x / 20.0)), 1e-6) << c.bitRate;
        // 24-bit samples are 256 times as large as 16-bit ones, so the threshold grows with them;
        // its tolerance is relative for the same reason.
        const double threshold = 30934.99 * ((c.options & kLbrDecOpt24Bit) ? 256.0 : 1.0);
        EXPECT_NEAR(d->limiter.threshold, threshold, threshold * 1e-6);
        EXPECT_FLOAT_EQ(d->limiter.recovery, 0.011449993f / 4096.0f);
        EXPECT_EQ(d->limiter.hold, 70.0f);
        EXPECT_EQ(d->limiter.largestStep, 0.013486572f);
        EXPECT_EQ(d->limiter.gain, 0.0f);
    }
}

// The size byte or bytes leave out the header, and the total is made even: 98 + 2 = 100, and 255 +
// 2 = 257 becomes 258. A first byte with 0x80 set has a two-byte size and a 3-byte header. The
// limit is the instance's largest frame, so Initialize has to come first. An oversized frame still
// reports its count of 1368 along with -5, so callers must test the status and not the count.
TEST(LbrDecSetUp, ActualFrameSize) {
    Instance d = allocate();
    LbrDecParams p = params(2, 48000, 128000); // frames up to 1366 bytes
    ASSERT_EQ(LBRDEC_Initialize(d.get(), &p), 0);
    const struct {
        std::vector<uint8_t> bytes;
        int16_t status;
        uint32_t count;
    } cases[] = {
        {{6, 98, 0}, 0, 100},
        {{4, 0xFF}, 0, 258},
        {{0x86, 0x05, 0x53}, 0, 1366},  // 0x553 + 3 = 1366
        {{0x86, 0x05, 0x54}, -5, 1368}, // 1367 rounded up: above the largest frame
        {{5, 10}, -5, 0},
        {{}, -6, 0},
        {{0x84, 0x01}, -6, 0}, // the long header does not fit
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        // The count goes in as the bytes at hand and comes back as the frame's size, for instance
        // 3 in and 1366 out. An empty vector may return a non-null data(), so the null is set by
        // hand.
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
        EXPECT_EQ(LBRDEC_ReadActualFrameSize(d.get(), &frame), c.status) << c.count;
        EXPECT_EQ(frame.count, c.count);
    }
}

// The test holds a raw pointer, not the Instance wrapper, because it has to see Free set the
// caller's own pointer to null. That is what makes the second call harmless.
TEST(LbrDecSetUp, FreeClearsTheReference) {
    LbrDecInstance* p = nullptr;
    ASSERT_EQ(LBRDEC_Allocate(&p), 0);
    ASSERT_NE(p, nullptr);
    LbrDecParams ps = params(2, 44100, 96000);
    ASSERT_EQ(LBRDEC_Initialize(p, &ps), 0);
    EXPECT_EQ(LBRDEC_Free(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(LBRDEC_Free(&p), 0); // nothing left to free
}

} // namespace
