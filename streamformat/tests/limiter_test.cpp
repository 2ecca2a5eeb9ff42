// Peak limiters, the decoded-audio channel buffer and the sound-field configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "streamformat/BufferAudioCh.h"
#include "streamformat/PeakLimiter.h"
#include "streamformat/SndFieldCfg.h"

namespace {

struct LimiterCase {
    int in;
    int out;
};

// Taking a member pointer lets the three limiters share one harness. Each call uses a fresh
// CPeakLimiter and a single sample, so no result can depend on an earlier one.
int RunLimiter(void (CPeakLimiter::*fn)(int*, int*, int), int in) {
    CPeakLimiter lim;
    int x = in, y = 0;
    (lim.*fn)(&x, &y, 1);
    return y;
}

TEST(Limiter, SoftLinearValues) {
    // Up to 6,710,886 samples pass unchanged. Above that the excess is scaled by about 4/9:
    // 7,000,000 exceeds the knee by 289,114, of which 128,495 remains, giving 6,839,381. From
    // 10,485,760 on the output stays at the 24-bit limit. The limits are asymmetric, -8,388,608
    // against 8,388,607, and the smallest int is included because its magnitude has no positive
    // int.
    const LimiterCase cases[] = {
        {6710886, 6710886},
        {7000000, 6839381},
        {8388607, 7456540},
        {10485760, 8388607},
        {-9000000, -7728270},
        {10485761, 8388607},
        {-10485761, -8388608},
        {-6710886, -6710886},
        {0, 0},
        {-1, -1},
        {2147483647, 8388607},
        {-2147483647 - 1, -8388608},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLimiter(&CPeakLimiter::PeakLmiter_SoftLinear, c.in), c.out) << "in " << c.in;
}

TEST(Limiter, SoftCubicSplineValues) {
    // Same knee and limits as the linear curve, but gentler in between: 7,000,000 becomes
    // 6,985,427 here and 6,839,381 there.
    const LimiterCase cases[] = {
        {6710887, 6710887},  {7000000, 6985427}, {8388607, 7928327},          {-8388608, -7928328},
        {10485761, 8388607}, {6710886, 6710886}, {-2147483647 - 1, -8388608}, {123, 123},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLimiter(&CPeakLimiter::PeakLmiter_SoftCSpline, c.in), c.out) << "in " << c.in;
}

TEST(Limiter, HardClipValues) {
    // The inputs sit on and one step beyond both ends of the signed 24-bit range, where an
    // off-by-one in a comparison would show.
    const LimiterCase cases[] = {
        {8388608, 8388607}, {-8388609, -8388608}, {8388607, 8388607}, {-8388608, -8388608}, {42, 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLimiter(&CPeakLimiter::PeakLmiter_Hard, c.in), c.out) << "in " << c.in;
}

TEST(Limiter, InPlaceOverArray) {
    CPeakLimiter lim;
    std::vector<int> v = {7000000, -9000000, 100, 10485761};
    // Source and destination are the same array, so each sample must be read before its slot is
    // written. The results match those for separate buffers in the table above.
    lim.PeakLmiter_SoftLinear(v.data(), v.data(), (int)v.size());
    EXPECT_EQ(v, (std::vector<int>{6839381, -7728270, 100, 8388607}));
}

// ---------------------------------------------------------------------------------------------
// CBufferAudioCh

void FillFrame(CBufferAudioCh& ch, int firstValue, unsigned n) {
    // Each sample's value is its position in the stream, so the tests can tell from pnSamples[0]
    // exactly which samples were dropped.
    for (unsigned i = 0; i < n; i++)
        ch.pnSamples[i] = firstValue + (int)i;
    ch.nNumSamples = n;
    // HandleLLDelay leaves a frame alone while this flag is set, so a new frame has to clear it or
    // it would not be trimmed.
    ch.bDelayHandled = false;
}

TEST(BufferAudioCh, HandleLLDelayTrimsStartAndEnd) {
    CBufferAudioCh ch;
    ASSERT_TRUE(ch.ReallocBuffer(256));
    const unsigned long long total = 1000;
    const unsigned delay = 300;

    // Frame 0 (samples 0..255) lies wholly in the delay.
    FillFrame(ch, 0, 256);
    ch.HandleLLDelay(total, delay);
    EXPECT_EQ(ch.nNumSamples, 0u);
    // The position counts dropped samples too; otherwise the next frame would be taken for the
    // start of the delay again.
    EXPECT_EQ(ch.nStreamPos, 256u);

    // Frame 1 (256..511): 44 samples dropped, 212 kept, moved to the front.
    FillFrame(ch, 256, 256);
    ch.HandleLLDelay(total, delay);
    EXPECT_EQ(ch.nNumSamples, 212u);
    EXPECT_EQ(ch.nStreamPos, 512u);
    EXPECT_EQ(ch.pnSamples[0], 300);
    EXPECT_EQ(ch.pnSamples[211], 511);

    // A second call on the same contents changes nothing.
    ch.HandleLLDelay(total, delay);
    EXPECT_EQ(ch.nNumSamples, 212u);
    EXPECT_EQ(ch.nStreamPos, 512u);
    EXPECT_EQ(ch.pnSamples[0], 300);

    // Frames up to the one that crosses sample 1,300 (= total + delay).
    const unsigned expected[] = {256, 256, 256, 20, 0};
    // Frames starting at 512, 768 and 1,024 are kept whole. The one at 1,280 keeps 1,300 - 1,280 =
    // 20 samples, and the next keeps none.
    for (unsigned e : expected) {
        FillFrame(ch, (int)ch.nStreamPos, 256);
        ch.HandleLLDelay(total, delay);
        EXPECT_EQ(ch.nNumSamples, e);
    }
    // The position stops at the end of the valid samples, not at the end of the frame that crosses
    // it.
    EXPECT_EQ(ch.nStreamPos, 1300u);
}

TEST(BufferAudioCh, HandleLLDelayStreamEndingInsideTheDelayFrame) {
    // A stream of 100 samples after a delay of 300: the frame that crosses the delay also ends
    // the stream, so only its first 100 samples past the delay are valid.
    CBufferAudioCh ch;
    ASSERT_TRUE(ch.ReallocBuffer(256));
    FillFrame(ch, 0, 256);
    ch.HandleLLDelay(100, 300);
    FillFrame(ch, 256, 256);
    ch.HandleLLDelay(100, 300);
    // Dropping 44 samples leaves 212, which the stream's length then cuts to 100. The position
    // ends at 300 + 100 = 400.
    EXPECT_EQ(ch.nNumSamples, 100u);
    EXPECT_EQ(ch.nStreamPos, 400u);
    EXPECT_EQ(ch.pnSamples[0], 300);
    // The fill value has no influence here: the position is already at the stream's end, so the
    // whole frame is dropped.
    FillFrame(ch, 512, 256);
    ch.HandleLLDelay(100, 300);
    EXPECT_EQ(ch.nNumSamples, 0u);
}

TEST(BufferAudioCh, ReallocBufferBlocks) {
    CBufferAudioCh a;
    // Storage comes in blocks of 4,096 samples, so 4,097 needs two blocks, or 8,192 zeroed
    // samples.
    ASSERT_TRUE(a.ReallocBuffer(4097));
    EXPECT_EQ(a.nBlocks, 2);
    EXPECT_EQ(a.nMaxSamples, 8192);
    EXPECT_EQ(a.pnSamples[8191], 0);
    // A smaller request keeps the larger storage.
    int32_t* before = a.pnSamples;
    ASSERT_TRUE(a.ReallocBuffer(4096));
    EXPECT_EQ(a.pnSamples, before);
    EXPECT_EQ(a.nBlocks, 2);

    CBufferAudioCh b;
    ASSERT_TRUE(b.ReallocBuffer(4096));
    EXPECT_EQ(b.nBlocks, 1);
    EXPECT_EQ(b.nMaxSamples, 4096);
    // The argument counts blocks: 2^20 blocks of 4,096 samples would be 2^32 samples. The refusal
    // leaves the present block count as it was.
    EXPECT_FALSE(b.CreateArray(1 << 20)); // more samples than a 32-bit count holds
    EXPECT_EQ(b.nBlocks, 1);
}

TEST(BufferAudioCh, AssignmentCopiesSamplesAndAttributesButNotDelayState) {
    CBufferAudioCh src;
    ASSERT_TRUE(src.ReallocBuffer(5000));
    for (int i = 0; i < src.nMaxSamples; i++)
        src.pnSamples[i] = i * 3;
    src.nDitherSeed = 77;
    src.nBitWidth = 24;
    src.nSampleRate = 96000;
    src.nDecimation = 2;
    // The mask must precede the flag, because setting a channel description clears the flags and
    // SetLtRtFlag takes effect only under a suitable mask.
    src.SetChMask(2);
    src.SetLtRtFlag(true);
    src.bDelayHandled = true;

    CBufferAudioCh dst;
    ASSERT_TRUE(dst.ReallocBuffer(3 * 4096));
    dst = src;
    EXPECT_EQ(dst.nBlocks, 3); // its own larger storage is kept
    // Index 8,191 is the last sample of the source's two blocks, so the copy covers its full
    // storage and not just the 5,000 requested.
    EXPECT_EQ(dst.pnSamples[8191], 8191 * 3);
    EXPECT_EQ(dst.nDitherSeed, 77u);
    EXPECT_EQ(dst.nBitWidth, 24);
    // With true the rate is divided by the decimation: 96,000 / 2 = 48,000.
    EXPECT_EQ(dst.GetSampleRate(true), 48000);
    EXPECT_EQ(dst.GetSampleRate(false), 96000);
    EXPECT_TRUE(dst.GetLtRtFlag());
    EXPECT_FALSE(dst.bDelayHandled);

    CBufferAudioCh copy(src);
    // A new object has no storage of its own to keep, so it takes the source's two blocks.
    EXPECT_EQ(copy.nBlocks, 2);
    EXPECT_EQ(copy.pnSamples[4999], 4999 * 3);
}

TEST(BufferAudioCh, ShiftAndMute) {
    CBufferAudioCh ch;
    ASSERT_TRUE(ch.ReallocBuffer(10));
    for (int i = 0; i < ch.nMaxSamples; i++)
        ch.pnSamples[i] = i;
    // One block holds 4,096 samples, so a shift by 4,090 leaves six, which move to indices 0 to 5.
    ch.ShiftArrayByOffset(4090);
    EXPECT_EQ(ch.pnSamples[0], 4090);
    EXPECT_EQ(ch.pnSamples[5], 4095);
    ch.ShiftArrayByOffset(4096); // nothing remains: no change
    EXPECT_EQ(ch.pnSamples[0], 4090);
    ch.bDelayHandled = true;
    ch.Mute();
    EXPECT_EQ(ch.pnSamples[0], 0);
    EXPECT_EQ(ch.pnSamples[5], 0);
    EXPECT_FALSE(ch.bDelayHandled);
}

TEST(BufferAudioCh, DescriptionsAndFlags) {
    CBufferAudioCh ch;
    // Channel mask, speaker configuration and mix channel index exclude one another: setting one
    // makes the getters of the earlier kind fail. The two flags depend on the mask in force, and a
    // flag that does not suit it is ignored without an error.
    unsigned mask = 0, idx = 0;
    int a = 0, b = 0, c = 0;
    EXPECT_FALSE(ch.GetChMask(mask));

    ch.SetChMask(8); // Ls
    ch.SetLtRtFlag(true);
    EXPECT_FALSE(ch.GetLtRtFlag());
    ch.SetAltSrrdFlag(true);
    EXPECT_TRUE(ch.GetAltSrrdFlag());

    ch.SetChMask(2);                   // L
    EXPECT_FALSE(ch.GetAltSrrdFlag()); // a new description clears the flags
    ch.SetLtRtFlag(true);
    EXPECT_TRUE(ch.GetLtRtFlag());
    EXPECT_TRUE(ch.GetChMask(mask));
    EXPECT_EQ(mask, 2u);
    EXPECT_FALSE(ch.GetSpeakerCfg(a, b, c));

    ch.SetSpeakerCfg(1, 2, 3);
    EXPECT_FALSE(ch.GetLtRtFlag());
    EXPECT_FALSE(ch.GetChMask(mask));
    ASSERT_TRUE(ch.GetSpeakerCfg(a, b, c));
    // Folding the three values into 123 also catches a swap between them.
    EXPECT_EQ(a * 100 + b * 10 + c, 123);
    ch.SetAltSrrdFlag(true);
    EXPECT_FALSE(ch.GetAltSrrdFlag());

    ch.SetMixChIndex(5);
    ASSERT_TRUE(ch.GetMixChIndex(idx));
    EXPECT_EQ(idx, 5u);
    EXPECT_TRUE(ch.GetMixChEnabled());
    EXPECT_FALSE(ch.GetSpkCfgEnabled());
}

// ---------------------------------------------------------------------------------------------
// CKTLSndFieldCfg

TEST(SndFieldCfg, ChMaskForChannel) {
    CKTLSndFieldCfg cfg;
    cfg.bSpkrMaskMode = true;
    cfg.nNumSpeakers = 3;
    // 0x29 has bits 0, 3 and 5 set. Channel n maps to the n-th set bit counted from the lowest,
    // hence 1, 8 and 0x20.
    cfg.nSpkrChMask = 0x29;
    unsigned m = 0;
    ASSERT_TRUE(cfg.GetChMaskForCh(0, m));
    EXPECT_EQ(m, 1u);
    ASSERT_TRUE(cfg.GetChMaskForCh(1, m));
    EXPECT_EQ(m, 8u);
    ASSERT_TRUE(cfg.GetChMaskForCh(2, m));
    EXPECT_EQ(m, 0x20u);
    EXPECT_FALSE(cfg.GetChMaskForCh(3, m));
    // Channel 3 now passes the speaker count, but the mask has no fourth set bit, so the lookup
    // must still fail.
    cfg.nNumSpeakers = 5; // more speakers than mask bits
    EXPECT_FALSE(cfg.GetChMaskForCh(3, m));
    cfg.bSpkrMaskMode = false;
    EXPECT_FALSE(cfg.GetChMaskForCh(0, m));
}

std::string Dump(const CKTLSndFieldCfg& cfg) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    cfg.DumpSpeakerInfo(f);
    // The stream must be closed before buf and len are read, since open_memstream updates them
    // only on a flush or close. The buffer then belongs to the caller, hence the free below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(SndFieldCfg, DumpSpeakerNames) {
    CKTLSndFieldCfg cfg;
    cfg.bSpkrMaskMode = true;
    cfg.nSpkrChMask = 0x29 | (1 << 7) | (1 << 27);
    EXPECT_EQ(Dump(cfg), "Ctr Ls LFE LeftRearSrrd LoRight ");
    // Bits 0 to 27 are set, one for each of the 28 names, so this pins the whole table and its
    // order.
    cfg.nSpkrChMask = 0x0FFFFFFF;
    EXPECT_EQ(Dump(cfg),
              "Ctr L R Ls Rs LFE Cs LeftRearSrrd RightRearSrrd Lss Rss LeftCtr RightCtr HiLeft HiCtr HiRight "
              "LFE2 LWide RWide TopCtrSrrd HiSideLeft HiSideRight HiRearCtr HiRearLeft HiRearRight LoCtr "
              "LoLeft LoRight ");
    cfg.bSpkrMaskMode = false;
    EXPECT_EQ(Dump(cfg), "");
}

TEST(SndFieldCfg, CoefficientStorage) {
    CKTLSndFieldCfg cfg;
    EXPECT_EQ(cfg.nNumCoeffs, 0u);
    ASSERT_TRUE(cfg.ReallocCh2SpkerMapCoeffs(6));
    EXPECT_EQ(cfg.nNumCoeffs, 6u);
    // The marker lies beyond the four coefficients requested next, so finding it zeroed shows that
    // all six are cleared.
    cfg.pCh2SpkrCoeffs[5] = 99;
    ASSERT_TRUE(cfg.ReallocCh2SpkerMapCoeffs(4)); // enough allocated: kept, zeroed
    EXPECT_EQ(cfg.nNumCoeffs, 6u);
    EXPECT_EQ(cfg.pCh2SpkrCoeffs[5], 0);
    cfg.DeallocCh2SpkerMapCoeffs();
    EXPECT_EQ(cfg.nNumCoeffs, 0u);
    EXPECT_TRUE(cfg.pCh2SpkrCoeffs.empty());
}

} // namespace
