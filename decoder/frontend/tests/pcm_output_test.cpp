// PCM output preparation: the PCM buffer's fills with limit, dither and decimation, the
// stereo-pair derivation and ordering, the fade-in ramp and the codec-delay trimming. Expected
// bytes and gains are worked by hand or computed here from their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/frontend/DecOutput.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "decoder/engine/StereoPairs.h"
#include "decoder/frontend/StreamInput.h"
#include "streamformat/CpuFeatures.h"

namespace {

void MakeChannel(CBufferAudioCh& ch, const std::vector<int32_t>& samples, int width, int rate = 48000) {
    ch.ReallocBuffer(unsigned(samples.size()));
    std::copy(samples.begin(), samples.end(), ch.pnSamples);
    ch.nNumSamples = uint32_t(samples.size());
    ch.nBitWidth = width;
    ch.nSampleRate = rate;
}

std::vector<uint8_t> Bytes(const CKTLPCMAudioBuffer& b) {
    return {b.m_pData, b.m_pData + b.m_nDataSize};
}

} // namespace

// Dither from generator state 1: states 1103527590, 2524885223, 662824084 give u x 256 of
// 131.55, 44.99 and 79.01, so 1000, 1000, -1000 become 4, 4 and -4 at 16 bits.
TEST(PCMAudioBuffer, SixteenBitsAreDitheredFromTheChannelsOwnGenerator) {
    CBufferAudioCh ch;
    MakeChannel(ch, {1000, 1000, -1000}, 16);
    ch.nDitherSeed = 1;
    CKTLPCMAudioBuffer b;
    ASSERT_TRUE(b.FillMono(&ch, false, true));
    EXPECT_EQ(b.m_nBitWidth, 16);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0x04, 0x00, 0x04, 0x00, 0xFC, 0xFF}));
    EXPECT_EQ(ch.pnSamples[2], -4 * 256); // limited in place, stored back at 24-bit scale
    EXPECT_EQ(ch.nDitherSeed, 662824084u);
}

// 20 bits: u x 16 of 8.22, 2.81 and 4.94; 8388607 + 4.94 reaches 2^19 after the shift and is
// clipped to 2^19 - 1; four zero low bits, three bytes a sample.
TEST(PCMAudioBuffer, TwentyBitsKeepFourZeroLowBitsInThreeBytes) {
    CBufferAudioCh ch;
    MakeChannel(ch, {1000, 7, 8388607}, 20);
    ch.nDitherSeed = 1;
    CKTLPCMAudioBuffer b;
    b.FillMono(&ch, false, true);
    EXPECT_EQ(b.m_nBitWidth, 24);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0xF0, 0x03, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0x7F}));
}

// Output code 1: a 16-bit channel goes out as 24-bit samples, not requantised, only clipped.
TEST(PCMAudioBuffer, OutputCodeOneWritesSixteenBitChannelsAtTwentyFourBits) {
    CBufferAudioCh ch;
    MakeChannel(ch, {0x123456, 9000000, -9000000}, 16);
    CKTLPCMAudioBuffer b;
    b.m_nOutMode = 1;
    b.FillMono(&ch, false, true);
    EXPECT_EQ(b.m_nBitWidth, 24);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
}

TEST(PCMAudioBuffer, DecimationKeepsEveryNthSampleAndStereoInterleaves) {
    std::vector<int32_t> a(1024), c(1024);
    for (int i = 0; i < 1024; ++i)
        a[i] = i << 8, c[i] = -(i << 8);
    CBufferAudioCh left, right;
    MakeChannel(left, a, 16, 96000);
    MakeChannel(right, c, 16, 96000);
    left.nDecimation = 2;
    left.SetChMask(2);
    right.SetChMask(4);
    CKTLPCMAudioBuffer b;
    b.FillStereo(&left, &right, true, false);
    EXPECT_EQ(b.m_nNumCh, 2);
    EXPECT_EQ(b.m_nSampleRate, 48000); // the rate of what it holds
    EXPECT_EQ(b.m_nDataSize, 512 * 2 * 2);
    EXPECT_GE(b.m_nBufSize, 1024 * 2 * 2); // the allocation covers every sample
    unsigned mask = 0;
    ASSERT_TRUE(b.GetChMask(mask));
    EXPECT_EQ(mask, 6u);
    for (int k = 0; k < 512; ++k) {
        int16_t l, r;
        std::memcpy(&l, b.m_pData + 4 * k, 2);
        std::memcpy(&r, b.m_pData + 4 * k + 2, 2);
        ASSERT_EQ(l, 2 * k);
        ASSERT_EQ(r, -2 * k);
    }
    b.FillStereo(&left, nullptr, false, false); // a missing second channel is silence
    for (int k = 0; k < 1024; ++k) {
        int16_t r;
        std::memcpy(&r, b.m_pData + 4 * k + 2, 2);
        ASSERT_EQ(r, 0);
    }
}

// 24-bit fills of one channel and of a pair, in both forms of the packing (the vector one where
// the processor has it), against the bytes worked here: each position's samples, least
// significant byte first, left before right, zeros past what a channel holds. Random samples
// over the whole 32-bit range (only their three low bytes go out) and frame lengths around the
// vector form's eight positions and its margin at the frame's end; a second channel shorter than
// the first.
TEST(PCMAudioBuffer, TwentyFourBitFillsMatchPlainBytesInBothForms) {
    std::mt19937 rng(24);
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        SCOPED_TRACE(vector ? "vector form where the processor has it" : "portable form");
        for (unsigned n : {1u, 2u, 8u, 9u, 10u, 11u, 17u, 18u, 19u, 100u, 1023u, 1024u}) {
            for (unsigned shortBy : {0u, 1u, 5u}) {
                std::vector<int32_t> a(n), c(n > shortBy ? n - shortBy : 0);
                for (int32_t& v : a)
                    v = int32_t(rng());
                for (int32_t& v : c)
                    v = int32_t(rng());
                a[0] = INT32_MIN;
                if (n > 1) a[n - 1] = INT32_MAX;
                CBufferAudioCh left, right;
                MakeChannel(left, a, 24);
                MakeChannel(right, c, 24);
                const auto put = [](std::vector<uint8_t>& out, int32_t v) {
                    for (int b = 0; b < 3; ++b)
                        out.push_back(uint8_t(uint32_t(v) >> (8 * b)));
                };
                std::vector<uint8_t> mono, pair;
                for (unsigned i = 0; i < n; ++i) {
                    put(mono, a[i]);
                    put(pair, a[i]);
                    put(pair, i < c.size() ? c[i] : 0);
                }
                CKTLPCMAudioBuffer b;
                ASSERT_TRUE(b.FillMono(&left, false, false));
                EXPECT_EQ(b.m_nBitWidth, 24);
                EXPECT_EQ(Bytes(b), mono) << n << " samples";
                ASSERT_TRUE(b.FillStereo(&left, &right, false, false));
                EXPECT_EQ(Bytes(b), pair) << n << " samples, the second " << c.size();
            }
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(PCMAudioBuffer, DescriptionsAndLtRtFlag) {
    CKTLPCMAudioBuffer b;
    b.m_nNumCh = 1;
    EXPECT_FALSE(b.SetSpeakerConfig(1, 1, 2, 3));
    EXPECT_FALSE(b.GetSpkCfgEnabled());
    EXPECT_TRUE(b.SetSpeakerConfig(0, 1, 2, 3));
    b.m_nNumCh = 2; // grown: the record of channel 1 gets room of its own
    EXPECT_TRUE(b.SetSpeakerConfig(1, 4, 5, 6));
    int x, y, z;
    ASSERT_TRUE(b.GetSpeakerConfig(0, x, y, z));
    EXPECT_EQ(x * 100 + y * 10 + z, 123);
    ASSERT_TRUE(b.GetSpeakerConfig(1, x, y, z));
    EXPECT_EQ(x * 100 + y * 10 + z, 456);
    b.SetChMask(6);
    b.SetLtRtFlag(true);
    EXPECT_TRUE(b.GetLtRtFlag());
    b.SetChMask(1);
    EXPECT_FALSE(b.GetLtRtFlag());
    b.SetLtRtFlag(true);
    b.SetChMask(6);
    EXPECT_FALSE(b.GetLtRtFlag()); // dropped while the mask was 1
    b.SetMixChIndex(2, 7);
    EXPECT_FALSE(b.GetMixChEnabled());
    b.SetMixChIndex(1, 7);
    unsigned v = 0;
    EXPECT_TRUE(b.GetMixChIndex(1, v));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(b.GetMixChIndex(2, v));
}

namespace {

constexpr unsigned kMixIndex = 0x80000000u; // a decoded channel described by mix-channel index 1

struct PairCase {
    const char* name;
    std::vector<unsigned> decoded; // decoder form: channel masks of the decoded buffers, in buffer order
    unsigned spkrOut;              // list form (decoded empty): the requested speaker-output mask
    bool ok;
    unsigned pairs[4];
};

} // namespace

// Channel masks: C 1, L 2, R 4, Ls 8, Rs 0x10, LFE1 0x20, Cs 0x40, Lsr 0x80, Rsr 0x100, Lss 0x200,
// Rss 0x400, Lh 0x2000, Rh 0x8000. Speaker-out bits: C 1, L R 2, Ls Rs 4, LFE1 8, Cs 0x10, Lh Rh
// 0x20, Lsr Rsr 0x40, Lss Rss 0x800. The decoder form's channels hold samples at one rate and
// width, so the lossy decoder's stereo permission with derivation answers as the derivation does.
TEST(StereoPairs, DecodedAndRequestedLayoutsPairInFileOrder) {
    const PairCase cases[] = {
        {"5.1", {1, 2, 4, 8, 0x10, 0x20}, 0, true, {6, 0x21, 0x18, 0}},
        {"7.1 rear", {1, 2, 4, 8, 0x10, 0x20, 0x80, 0x100}, 0, true, {6, 0x21, 0x18, 0x180}},
        {"3.0 and Cs", {1, 2, 4, 0x40}, 0, true, {6, 1, 0x40, 0}}, // C closes its pair
        {"L R Ls Rs", {2, 4, 8, 0x10}, 0, true, {6, 0, 0x18, 0}},
        {"L without R", {1, 2}, 0, false, {0, 0, 0, 0}},
        {"mix index", {2, kMixIndex}, 0, false, {0, 0, 0, 0}},
        // With Lss Rss but neither Ls Rs nor Cs the list is empty: no hint, Lh Rh keeps its place.
        {"requested", {}, 1u | 2u | 8u | 0x20u | 0x800u, true, {6, 0x21, 0xA000, 0x600}},
        // The same layout decoded with Lss before Lh: the hint is Lss Rss.
        {"decoded, Lss before Lh",
         {1, 2, 4, 0x20, 0x200, 0x400, 0x2000, 0x8000},
         0,
         true,
         {6, 0x21, 0x600, 0xA000}},
        // Five two-speaker groups: the fifth finds no pair.
        {"fifth pair", {}, 2u | 4u | 0x20u | 0x40u | 0x800u, false, {6, 0xA000, 0x18, 0x180}},
        {"5.1 requested", {}, 15, true, {6, 0x21, 0x18, 0}},
    };
    for (const PairCase& c : cases) {
        unsigned pairs[4] = {9, 9, 9, 9};
        if (c.decoded.empty()) {
            EXPECT_EQ(KTL_Derive_Stereo_Output(c.spkrOut, pairs), c.ok) << c.name;
        } else {
            CDecLossyEngine e;
            for (size_t i = 0; i < c.decoded.size(); ++i) {
                CBufferAudioCh& ch = e.m_DecBuffer[i];
                MakeChannel(ch, std::vector<int32_t>(8, int32_t(i)), 24);
                if (c.decoded[i] == kMixIndex) {
                    ch.SetMixChIndex(1);
                } else {
                    ch.SetChMask(c.decoded[i]);
                }
            }
            EXPECT_EQ(KTL_Derive_Stereo_Output(&e, pairs), c.ok) << c.name;
            EXPECT_EQ(KTLDecAllowStereoOutput(e, true, 0), c.ok) << c.name;
        }
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(pairs[j], c.pairs[j]) << c.name << " pair " << j;
    }
}

// Ordering alone: the list form takes its hint from the first two-speaker channel that is not
// C, L, R or LFE1; the decoder form from the buffers described by a mask.
TEST(StereoPairs, OrderingTakesItsHintFromListOrDecoder) {
    const unsigned list[9] = {2, 4, 0x2000, 0x8000, 0, 0, 0, 0, 0}; // hint: Lh Rh (bit 5)
    unsigned pairs[4] = {0x800, 0x20, 2, 0};                        // Lss Rss, Lh Rh, L R
    KTLOrderStereoPairs(list, pairs);
    EXPECT_EQ(std::vector<unsigned>(pairs, pairs + 4), (std::vector<unsigned>{0x800, 2, 0x20, 0}));
    CDecLossyEngine e;
    e.m_DecBuffer[0].SetChMask(0x200); // Lss first: hint Lss Rss
    e.m_DecBuffer[1].SetChMask(0x2000);
    unsigned again[4] = {0x800, 0x20, 2, 1};
    KTLOrderStereoPairs(&e, again);
    EXPECT_EQ(std::vector<unsigned>(again, again + 4), (std::vector<unsigned>{0x20, 1, 0x800, 2}));
}

namespace {

CDecLossyEngine& FadeDecoder(CDecLossyEngine& e, unsigned samples, int rate) {
    e.m_DecBuffer[0].SetChMask(1);
    e.m_DecBuffer[0].nNumSamples = samples;
    e.m_DecBuffer[0].nSampleRate = rate;
    return e;
}

// The gain at the end of step s of a fade over n frames, from the ramp's definition.
unsigned StepGain(int s, int n) {
    const double g0 = std::pow(10.0, -30.0 / 20.0);
    if (n >= 2 ? s == n - 1 : s == 4) return 32768;
    const double m = n >= 2 ? double(s + 1) / n : 0.25 * (s + 1) / n;
    const double r = m + (1 - m) * g0;
    return unsigned(r * r * 32768 + 0.5);
}

} // namespace

TEST(FadeIn, FrameCountsAndStepGains) {
    const struct {
        unsigned samples;
        int rate;
        int frames;
    } cases[] = {{512, 48000, 9}, {1024, 44100, 4}, {4096, 48000, 1}, {16384, 48000, 0}};
    for (const auto& c : cases) {
        CDecLossyEngine e;
        CKTLDecOutput out;
        ASSERT_TRUE(out.SetupFadeInFrames(&FadeDecoder(e, c.samples, c.rate)));
        EXPECT_EQ(out.FadeInFrames(), c.frames) << c.samples << " at " << c.rate;
        EXPECT_EQ(out.GetPerformFadeInFlag(), c.frames != 0);
    }
    CDecLossyEngine e;
    CKTLDecOutput out;
    out.SetupFadeInFrames(&FadeDecoder(e, 1024, 44100));
    const unsigned expected[4] = {2455, 8718, 18823, 32768};
    for (int s = 0; s < 4; ++s) {
        unsigned g = 0;
        out.CalFadeInScale(&e.m_DecBuffer[0], s, g);
        EXPECT_EQ(g, expected[s]) << s;
    }
    CDecLossyEngine none;
    EXPECT_FALSE(out.SetupFadeInFrames(&none));
    EXPECT_EQ(out.FadeInFrames(), 4);
}

// A constant signal faded over four frames of 1024: each frame ramps from the gain the last
// ended on (33 first) to its own, in 1024 steps (a power of two, so the ramp ends on it); after
// the fourth frame nothing is faded.
TEST(FadeIn, FramesRampFromStepToStepThenPassUnchanged) {
    CDecLossyEngine e;
    CKTLDecOutput out;
    out.SetupFadeInFrames(&FadeDecoder(e, 1024, 44100));
    const int32_t level = 5000000;
    unsigned start = 33;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(out.GetPerformFadeInFlag());
        CBufferAudioCh ch;
        MakeChannel(ch, std::vector<int32_t>(1024, level), 24, 44100);
        out.CreateFadeInOutput(&ch);
        const unsigned target = StepGain(k, 4);
        for (int i = 0; i < 1024; ++i) {
            const long long g = start + ((i * ((long long)target - start) + 512) >> 10);
            ASSERT_EQ(ch.pnSamples[i], int32_t((g * level + 16384) >> 15)) << k << " " << i;
        }
        start = target;
        out.AdvanceFadeIn();
    }
    EXPECT_FALSE(out.GetPerformFadeInFlag());
}

// One fade frame of 1027 samples: quarters of 256 from sample 0, 256, 512, the last stretch of
// 259 from 768; a ramp over a count that is no power of two spans the next one (512 for 259).
TEST(FadeIn, SingleFrameFadeInQuarters) {
    CDecLossyEngine e;
    CKTLDecOutput out;
    out.SetupFadeInFrames(&FadeDecoder(e, 4096, 48000));
    ASSERT_EQ(out.FadeInFrames(), 1);
    CBufferAudioCh ch;
    MakeChannel(ch, std::vector<int32_t>(1027, -4000000), 24);
    out.CreateFadeInOutput(&ch);
    unsigned from = 33;
    for (int q = 0; q < 4; ++q) {
        const unsigned to = StepGain(q, 1);
        const int n = q < 3 ? 256 : 259;
        const int shift = q < 3 ? 8 : 9;
        for (int i = 0; i < n; ++i) {
            const long long g = from + ((i * ((long long)to - from) + (1 << (shift - 1))) >> shift);
            ASSERT_EQ(ch.pnSamples[q * 256 + i], int32_t((g * -4000000 + 16384) >> 15)) << q << " " << i;
        }
        from = to;
    }
    EXPECT_EQ(StepGain(3, 1), 32768u);
    CBufferAudioCh loud;
    MakeChannel(loud, {9000000, -9000000}, 24);
    CKTLDecOutput::CreateFadeInOutput(&loud, 32768, 32768, 2, 0);
    EXPECT_EQ(loud.pnSamples[0], 8388607);
    EXPECT_EQ(loud.pnSamples[1], -8388608);
}

// A container of 1000 source samples after a delay of 100 at 48 kHz: a 96 kHz channel gets 2000
// samples and the same delay, a later 48 kHz channel the stream's own count; a count of 0 trims
// nothing.
TEST(FadeIn, DelayTrimmingPerChannelRate) {
    CKTLDecLLInput input;
    input.m_nStreamMode = KTLDEC_SMODE_CONTAINER;
    input.m_nOrigSamples = 1000;
    input.m_nCodecDelay = 100;
    input.m_nPresSampleRate = 48000;
    CKTLDecOutput out(&input);
    CDecLossyEngine e;
    CBufferAudioCh a, b, c;
    MakeChannel(a, std::vector<int32_t>(1536, 1), 24, 48000);
    MakeChannel(b, std::vector<int32_t>(2560, 2), 24, 96000);
    MakeChannel(c, std::vector<int32_t>(1536, 3), 24, 48000);
    CBufferAudioCh* chans[3] = {&a, &b, &c};
    out.HandleLLDelay(&e, chans, 3, true);
    EXPECT_EQ(a.nNumSamples, 1000u);
    EXPECT_EQ(b.nNumSamples, 2000u);
    EXPECT_EQ(c.nNumSamples, 1000u);

    input.m_nOrigSamples = 0;
    CBufferAudioCh d;
    MakeChannel(d, std::vector<int32_t>(512, 1), 24);
    CBufferAudioCh* one[1] = {&d};
    out.HandleLLDelay(&e, one, 1, true);
    EXPECT_EQ(d.nNumSamples, 512u);
    // A presentation at another rate scales count and delay by the channel's rate over it.
    input.m_nOrigSamples = 1000;
    input.m_nPresSampleRate = 96000;
    MakeChannel(d, std::vector<int32_t>(1024, 1), 24, 48000);
    d.nStreamPos = 0;
    d.bDelayHandled = false;
    out.HandleLLDelay(&e, one, 1, true);
    EXPECT_EQ(d.nNumSamples, 500u);
}
