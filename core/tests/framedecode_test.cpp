// Whole core frames through the frame driver: as the base of a lossless decode (fixed point,
// width 24) the output equals the synthesis of the subband samples this test computes with its
// own dequantisation, with sum/difference undone on the PCM; limiting and dither; the 512-sample
// mode; errors muting the frame and the stream-verify report; nothing thrown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "streamformat/CpuFeatures.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

// The reference: the core's own 32-band fixed-point synthesis (tested against the encoder's
// bank elsewhere) and LFE interpolator, fed with the test's subband samples and LFE values.
struct Reference {
    explicit Reference(int channels) {
        bank.m_nNumPrmCh = channels;
        bank.m_nFixedWidth = 24;
        bank.InitializeQMF_FastFixed();
    }
    // PCM of channel c for one subframe of n samples per band.
    std::vector<int> Synthesize(int c, const Expected& e, int n, int filts) {
        CPrmCh& ch = bank.m_PrmCh[c];
        ch.AllocResources4QMFHist(false, false);
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < n; ++i)
                ch.m_Subband[b].nCore[4 + i] = int(e.x[c][b][i]);
        std::vector<int> out(size_t(32 * n));
        ch.SynthQMF_FastFixed(4, 4 + n, out.data(), static_cast<int*>(ch.m_pHist32),
                              static_cast<int*>(ch.m_pPartial32), bank.m_pQMFWindowFixed[filts].get(), 24);
        return out;
    }
    CFrame bank;
};

struct Decoded {
    std::unique_ptr<CFrame> frame = std::make_unique<CFrame>();
    std::vector<uint32_t> words;
};

void Attach(Decoded& d, std::vector<uint32_t> words) {
    d.words = std::move(words);
    d.frame->m_FrameBuffer.SetFrameWords(d.words.data(), int(d.words.size()) - 1);
    d.frame->m_FrameBuffer.m_bInSync = true;
}

} // namespace

TEST(CoreFrameDecode, LosslessBaseEqualsTheSynthesisOfTheTestsOwnSubbands) {
    // Every row codes linear and block codes (the header's default), ADPCM on band 3 of channel
    // 0 and high-frequency vectors from band 18; the rows add books, joint intensity and more.
    struct Case {
        const char* what;
        int channels, subframes, ssc, amode, sumf, sums, lff, filts;
        std::function<void(HeaderFields&)> header;
        std::function<void(const HeaderFields&, SubframeFields&, Lcg&)> fields;
    };
    const auto noHeader = [](HeaderFields&) {};
    const auto noFields = [](const HeaderFields&, SubframeFields&, Lcg&) {};
    const Case cases[] = {
        {"mono, one subframe", 1, 1, 3, 0, 0, 0, 0, 0, noHeader, noFields},
        {"stereo sum/difference, two subframes", 2, 2, 1, 2, 1, 0, 0, 1, noHeader, noFields},
        {"AMODE 3 front sum/difference", 2, 3, 0, 3, 0, 0, 0, 0, noHeader, noFields},
        {"5 channels with LFE, surround sum/difference, four subframes", 5, 4, 0, 9, 1, 1, 2, 1, noHeader,
         noFields},
        // Allocation books 0-4, scale-difference books 0-4, transient-mode books 0-3 (transients
        // in every subframe), every audio book of every quantiser index with its ADJ.
        {"every book, scale differences, transients", 5, 2, 1, 9, 0, 0, 2, 0,
         [](HeaderFields& h) {
             for (int c = 0; c < 5; ++c) {
                 h.bhuff[c] = c;
                 h.shuff[c] = c;
                 h.thuff[c] = c % 4;
                 for (int q = 1; q <= 10; ++q) {
                     h.sel[c][q - 1] = (c + q) % BooksOfIndex(q);
                     h.adj[c][q - 1] = (c + q) % 4;
                 }
             }
         },
         noFields},
        {"joint intensity, three subframes", 2, 3, 3, 2, 0, 0, 0, 1,
         [](HeaderFields& h) {
             h.subs[1] = 10;
             h.vqsub[1] = 11;
             h.joinx[1] = 1;
         },
         [](const HeaderFields& h, SubframeFields& s, Lcg& g) {
             s.joinShuff[1] = 2;
             for (int b = h.subs[1] + 2; b < h.subs[0] + 2; ++b)
                 s.joint[1][b] = g.Next(-20, 20);
         }},
        {"ADPCM on every other band across subframes", 3, 3, 1, 5, 0, 0, 0, 0, noHeader,
         [](const HeaderFields&, SubframeFields& s, Lcg& g) {
             for (int c = 0; c < 3; ++c)
                 for (int b = 0; b < 18; b += 2) {
                     s.pmode[c][b] = 1;
                     s.pvq[c][b] = g.Next(0, 4095);
                 }
         }},
    };
    for (const Case& k : cases) {
        Lcg g{uint32_t(k.channels * 10 + k.subframes)};
        HeaderFields h = Header(k.channels, 20, 17);
        h.amode = k.amode;
        h.sumf = k.sumf;
        h.sums = k.sums;
        h.lff = k.lff;
        h.filts = k.filts;
        h.nblks = 8 * (k.ssc + 1) * k.subframes - 1;
        k.header(h);
        std::vector<SubframeFields> subs;
        for (int i = 0; i < k.subframes; ++i) {
            subs.push_back(RandomSubframe(h, g, k.ssc, 14));
            for (int j = 0; j < 16; ++j)
                subs.back().lfe[j] = g.Next(-100, 100);
            subs.back().lfeScale = 90;
            subs.back().pmode[0][3] = 1;
            subs.back().pvq[0][3] = g.Next(0, 4095);
            k.fields(h, subs.back(), g);
        }
        Decoded d;
        Attach(d, BuildFrame(h, subs));
        d.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
        ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0) << k.what;
        const int n = 8 * (k.ssc + 1);
        ASSERT_EQ(d.frame->GetNumSamples(false), 32 * n) << k.what;
        ASSERT_EQ(d.frame->GetNumSamples(true), 32 * n * k.subframes) << k.what;
        ASSERT_EQ(d.frame->m_nOutputSubframes, k.subframes);

        Reference ref(k.channels);
        auto e = std::make_unique<Expected>();
        CLFECh lfe;
        for (int sf = 0; sf < k.subframes; ++sf) {
            OwnSubbands(h, subs[size_t(sf)], *e);
            std::vector<std::vector<int>> pcm;
            for (int c = 0; c < k.channels; ++c)
                pcm.push_back(ref.Synthesize(c, *e, n, k.filts));
            const int front = k.amode == 9 ? 1 : 0;
            auto undo = [&](int a, int b) {
                for (size_t i = 0; i < pcm[size_t(a)].size(); ++i) {
                    const int x = pcm[size_t(a)][i], y = pcm[size_t(b)][i];
                    pcm[size_t(a)][i] = x + y;
                    pcm[size_t(b)][i] = x - y;
                }
            };
            if (k.sumf == 1 || k.amode == 3) undo(front, front + 1);
            if (k.sums == 1) undo(front + 2, front + 3);
            for (int c = 0; c < k.channels; ++c)
                for (int i = 0; i < 32 * n; ++i)
                    ASSERT_EQ(d.frame->m_OutputPCM[c][size_t(sf * 32 * n + i)], pcm[size_t(c)][size_t(i)])
                        << k.what << " subframe " << sf << " channel " << c << " sample " << i;
            if (k.lff == 2) {
                lfe.UpdateInterpolationHistory();
                const int64_t rms = kCoreDecScaleFactor7Bit[90];
                const int64_t factor = (rms * 4697620 + (1 << 22)) >> 23;
                const int count = 2 * 2 * (k.ssc + 1);
                for (int j = 0; j < count; ++j)
                    lfe.m_nSamples[8 + j] = int((factor * subs[size_t(sf)].lfe[j]) >> 4);
                lfe.m_nNumSamples = count;
                lfe.InterpolationFIR();
                for (int i = 0; i < 32 * n; ++i)
                    ASSERT_EQ(d.frame->m_OutputPCM[k.channels][size_t(sf * 32 * n + i)], lfe.m_nOutput[i])
                        << k.what << " LFE subframe " << sf << " sample " << i;
            }
        }
    }
}

TEST(CoreFrameDecode, SumDifferenceAndLimitingKnownAnswers) {
    CFrame f;
    f.m_nNumPrmCh = 2;
    f.m_nPCMSamples = 1;
    f.m_Hdr.nSUMF = 1;
    f.m_PrmCh[0].m_nPCM[0] = 3;
    f.m_PrmCh[1].m_nPCM[0] = 1;
    f.SumDiff();
    EXPECT_EQ(f.m_PrmCh[0].m_nPCM[0], 4);
    EXPECT_EQ(f.m_PrmCh[1].m_nPCM[0], 2);
    f.m_Hdr.nSUMF = 0;
    f.m_Hdr.nAMODE = 3; // front sum/difference without SUMF
    f.SumDiff();
    EXPECT_EQ(f.m_PrmCh[0].m_nPCM[0], 6);
    EXPECT_EQ(f.m_PrmCh[1].m_nPCM[0], 2);

    f.m_nOutputBits = 16;
    f.m_nPCMSamples = 64;
    for (int i = 0; i < 64; ++i) {
        f.m_PrmCh[0].m_nPCM[i] = i == 0 ? 8388607 : (i - 32) * 12345;
        f.m_PrmCh[1].m_nPCM[i] = i == 0 ? -8388608 : i * 777;
    }
    const int32_t seed = f.m_PrmCh[0].m_nRandState;
    const int before = f.m_PrmCh[0].m_nPCM[5];
    f.LimitandDither();
    EXPECT_EQ(f.m_PrmCh[0].m_nPCM[0], 32767 * 256);
    EXPECT_EQ(f.m_PrmCh[1].m_nPCM[0], -32768 * 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(f.m_PrmCh[c].m_nPCM[i] % 256, 0) << c << " " << i;
    // Sample 5 of channel 0 by hand: the sixth state of the channel's generator.
    uint32_t state = uint32_t(seed);
    for (int i = 0; i < 6; ++i)
        state = state * 1103515245u + 12345u;
    const float dither = float(state & 0x7FFFFFFFu) / 2147483648.0f * 256.0f;
    const int64_t floored = int64_t(std::floor(float(before) + dither));
    const int expected = int((floored >> 8) * 256); // arithmetic shift: rounds down
    EXPECT_EQ(f.m_PrmCh[0].m_nPCM[5], expected);
}

TEST(CoreFrameDecode, TwentyFourBitLimitingClampsEveryChannelAndTheLfe) {
    // At 24 bits the conditioning is a clamp to [-2^23, 2^23 - 1], sample by sample, in every
    // channel in use and the LFE; no generator moves. Values by hand on both sides of each limit.
    CFrame f;
    f.m_nNumPrmCh = 3;
    f.m_Hdr.nLFF = 2;
    f.m_nOutputBits = 24;
    f.m_nPCMSamples = 64;
    const int in[8] = {8388607, 8388608, -8388608, -8388609, 2147483647, -2147483647 - 1, 0, -5};
    const int out[8] = {8388607, 8388607, -8388608, -8388608, 8388607, -8388608, 0, -5};
    for (int i = 0; i < 64; ++i) {
        for (int c = 0; c < 4; ++c)
            f.m_PrmCh[c].m_nPCM[i] = in[(i + c) % 8];
        f.m_LFECh.m_nOutput[i] = in[(i + 5) % 8];
    }
    f.m_PrmCh[3].m_nPCM[64] = 9000000; // past the samples of the subframe
    int32_t seeds[4];
    for (int c = 0; c < 4; ++c)
        seeds[c] = f.m_PrmCh[c].m_nRandState;
    const int32_t lfeSeed = f.m_LFECh.m_nRandState;
    f.LimitandDither();
    for (int i = 0; i < 64; ++i) {
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(f.m_PrmCh[c].m_nPCM[i], out[(i + c) % 8]) << c << " " << i;
        EXPECT_EQ(f.m_PrmCh[3].m_nPCM[i], in[(i + 3) % 8]) << "a channel not in use, " << i;
        EXPECT_EQ(f.m_LFECh.m_nOutput[i], out[(i + 5) % 8]) << "LFE " << i;
    }
    EXPECT_EQ(f.m_PrmCh[3].m_nPCM[64], 9000000);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(f.m_PrmCh[c].m_nRandState, seeds[c]) << c;
    EXPECT_EQ(f.m_LFECh.m_nRandState, lfeSeed);
}

TEST(CoreFrameDecode, TwentyFourBitLimitingOfEveryRunLength) {
    // The 24-bit clamp over runs of any length (whole vector steps and remainders), in the
    // portable and the vector form: every sample of the run limited, the sample after it not.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> any(-2147483647 - 1, 2147483647);
    std::uniform_int_distribution<int> near(-0x900000, 0x900000);
    for (bool vector : {false, true}) {
        SetVectorFormsAllowed(vector);
        for (int n : {1, 7, 8, 9, 61, 512, 2047, 2048}) {
            auto f = std::make_unique<CFrame>();
            f->m_nNumPrmCh = 2;
            f->m_Hdr.nLFF = 2;
            f->m_nOutputBits = 24;
            f->m_nPCMSamples = n;
            std::vector<int> in[3];
            for (int c = 0; c < 3; ++c) {
                int* x = c < 2 ? f->m_PrmCh[c].m_nPCM : f->m_LFECh.m_nOutput;
                for (int i = 0; i < 2048; ++i) {
                    x[i] = i % 3 == 0 ? any(rng) : near(rng);
                    in[c].push_back(x[i]);
                }
            }
            f->LimitandDither();
            for (int c = 0; c < 3; ++c) {
                const int* x = c < 2 ? f->m_PrmCh[c].m_nPCM : f->m_LFECh.m_nOutput;
                for (int i = 0; i < 2048; ++i) {
                    const int v = in[c][size_t(i)];
                    const int want = i >= n ? v : v > 0x7FFFFF ? 0x7FFFFF : v < -0x800000 ? -0x800000 : v;
                    ASSERT_EQ(x[i], want)
                        << "vector " << vector << " n " << n << " channel " << c << " " << i;
                }
            }
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(CoreFrameDecode, FiveTwelveSampleModeTakesOneCallPerSubframe) {
    Lcg g{21};
    HeaderFields h = Header(2, 12, 13);
    h.nblks = 4 * 8 - 1; // four subframes of one subsubframe
    std::vector<SubframeFields> subs;
    for (int i = 0; i < 4; ++i)
        subs.push_back(RandomSubframe(h, g, 0, 10));
    Decoded whole, split;
    Attach(whole, BuildFrame(h, subs));
    Attach(split, BuildFrame(h, subs));
    whole.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    split.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    split.frame->SetDecodeMode(DECMODE_512_SUBFRAME, true);
    ASSERT_EQ(whole.frame->DecodeCoreFrame(0), 0);
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(split.frame->DecodeCoreFrame(0), 0) << call;
        EXPECT_EQ(split.frame->GetNumSamples(false), 256);
        EXPECT_EQ(split.frame->m_nOutputSubframes, 1); // block 0 each time
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(split.frame->m_OutputPCM[c][size_t(i)],
                          whole.frame->m_OutputPCM[c][size_t(call * 256 + i)])
                    << call << " " << i;
    }
    // The fifth call starts the next frame: the header again.
    split.frame->m_FrameBuffer.SetFrameWords(split.words.data(), int(split.words.size()) - 1);
    EXPECT_EQ(split.frame->DecodeCoreFrame(1), 0);
    EXPECT_EQ(split.frame->m_nNextSubframe, 1);
}

TEST(CoreFrameDecode, FiveTwelveSampleCallOnNewWordsStartsANewFrame) {
    // A caller that gives up a frame after its first subframe and hands over the words of the
    // next one: the call reads the new frame's header, as a decoder started on that frame does,
    // and never reads the old words again (the old buffer is gone: a read would be a use after
    // free under the sanitizer).
    Lcg g{33};
    HeaderFields first = Header(2, 12, 13);
    first.nblks = 4 * 8 - 1; // four subframes
    HeaderFields second = Header(2, 12, 13);
    second.nblks = 2 * 8 - 1; // two subframes
    std::vector<SubframeFields> a, b;
    for (int i = 0; i < 4; ++i)
        a.push_back(RandomSubframe(first, g, 0, 10));
    for (int i = 0; i < 2; ++i)
        b.push_back(RandomSubframe(second, g, 0, 10));
    Decoded split;
    Attach(split, BuildFrame(first, a));
    split.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    split.frame->SetDecodeMode(DECMODE_512_SUBFRAME, true);
    ASSERT_EQ(split.frame->DecodeCoreFrame(0), 0);
    ASSERT_EQ(split.frame->m_nNextSubframe, 1);
    Attach(split, BuildFrame(second, b)); // the first frame's words are freed here
    ASSERT_EQ(split.frame->DecodeCoreFrame(1), 0);
    // The second frame's header was read: its block and subframe counts, its first subframe out.
    EXPECT_EQ(split.frame->m_Hdr.nNumBlocks, 16);
    EXPECT_EQ(split.frame->m_Hdr.nNumSubframes, 2);
    EXPECT_EQ(split.frame->m_nNextSubframe, 1);
    EXPECT_EQ(split.frame->m_nRemainingSamples, 256);
    // Its second subframe ends it.
    ASSERT_EQ(split.frame->DecodeCoreFrame(1), 0);
    EXPECT_EQ(split.frame->m_nNextSubframe, 2);
    EXPECT_EQ(split.frame->m_nRemainingSamples, 0);
}

TEST(CoreFrameDecode, ErrorsMuteTheFrameAndAreReportedInVerifyMode) {
    Lcg g{4};
    HeaderFields h = Header(2, 12, 13);
    h.nblks = 2 * 16 - 1;
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 1, 10), RandomSubframe(h, g, 1, 10)};
    subs[1].dsync = 0x1234;
    Decoded d;
    Attach(d, BuildFrame(h, subs));
    d.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, true);
    testing::internal::CaptureStdout();
    const int status = d.frame->DecodeCoreFrame(7);
    const bool reported = d.frame->HandleStreamVerifyError(7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Wrong DSYNC 1234 detected at end of subframe 1 subsubframe 1\n\n"
              "Error found in Core for frame 7.\n");
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(d.frame->m_FrameBuffer.m_bInSync);
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(d.frame->m_OutputPCM[0][size_t(512 + i)], 0) << i;

    // A soft error in subframe 0: later subframes are not read again, the frame is reported.
    std::vector<SubframeFields> soft = {RandomSubframe(h, g, 1, 10), RandomSubframe(h, g, 1, 10)};
    HeaderFields hl = h;
    hl.lff = 1;
    soft[0].lfeScale = 200;
    Decoded s;
    Attach(s, BuildFrame(hl, soft));
    s.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.frame->DecodeCoreFrame(3), 1);
    EXPECT_TRUE(s.frame->HandleStreamVerifyError(3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LFE: RMS lookup failure (index=200, returned value=0)\n"
              "Error found in Core for frame 3.\n");

    // LFE decimation by 128 on the fixed-point path: its message, an unusable frame, no throw.
    Decoded f;
    Attach(f, BuildFrame(hl, subs));
    f.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    testing::internal::CaptureStdout();
    int result = 0;
    EXPECT_NO_THROW(result = f.frame->DecodeCoreFrame(0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 5);
    EXPECT_NE(out.find("ERROR: The LFE Decimation by 128 is not supported in this mode\n"),
              std::string::npos);

    // An announced extension of an unknown id (EXT_AUDIO_ID 3) is named in verify mode; the
    // core still decodes. An announced X96 that is missing is reported as an X96 error (as a
    // missing XCh is reported as a core and an XCh error).
    subs[1].dsync = 0xFFFF;
    struct Announced {
        int id;
        const char* text;
    };
    const Announced announced[] = {{3, "Frame 2 announces a core extension of unknown id (EXT_AUDIO_ID 3); "
                                       "the core is decoded without it.\n"},
                                   {2, "Error found in X96 extension for frame 2.\n"}};
    for (const Announced& k : announced) {
        HeaderFields he = h;
        he.extAudio = 1;
        he.extAudioId = k.id;
        Decoded x;
        Attach(x, BuildFrame(he, subs));
        x.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, true);
        testing::internal::CaptureStdout();
        EXPECT_EQ(x.frame->DecodeCoreFrame(2), 0);
        EXPECT_TRUE(x.frame->HandleStreamVerifyError(2));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.text);
        EXPECT_FALSE(x.frame->m_bX96Present);
    }
}

TEST(CoreFrameDecode, PathChangeRebuildsTheWindows) {
    Lcg g{8};
    HeaderFields h = Header(1, 10, 11);
    h.nblks = 31; // the four subsubframes' 1024 samples
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
    Decoded d;
    Attach(d, BuildFrame(h, subs));
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0); // floating point
    EXPECT_TRUE(d.frame->m_bQMFInitialized);
    EXPECT_NE(d.frame->m_pQMFWindowFloat[0], nullptr);
    EXPECT_EQ(d.frame->m_pQMFWindowFixed[0], nullptr);
    d.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    d.frame->m_FrameBuffer.SetFrameWords(d.words.data(), int(d.words.size()) - 1);
    ASSERT_EQ(d.frame->DecodeCoreFrame(1), 0); // fixed point, width 24
    EXPECT_NE(d.frame->m_pQMFWindowFixed[0], nullptr);
    EXPECT_EQ(d.frame->m_pQMFWindowFloat[0], nullptr);
    EXPECT_EQ(d.frame->m_nFixedWidth, 24);
}

TEST(CoreFrameDecode, FuzzSeedsAreCleanFrames) {
    const std::string dir = KTL_SOURCE_DIR "/core/fuzz/corpus_core/";
    int seen = 0;
    for (int n = 0; n < 8; ++n) {
        FILE* f = fopen((dir + "seed" + std::to_string(n)).c_str(), "rb");
        ASSERT_NE(f, nullptr) << n;
        std::vector<uint8_t> bytes;
        for (int c = fgetc(f); c != EOF; c = fgetc(f))
            bytes.push_back(uint8_t(c));
        fclose(f);
        ASSERT_GT(bytes.size(), 96u);
        std::vector<uint32_t> words((bytes.size() - 1 + 3) / 4 + 1, 0);
        for (size_t i = 1; i < bytes.size(); ++i)
            words[(i - 1) / 4] |= uint32_t(bytes[i]) << (24 - 8 * ((i - 1) % 4));
        Decoded d;
        Attach(d, words);
        d.frame->SetDecodeMode(DECMODE_LOSSLESS, (bytes[0] & 1) != 0);
        testing::internal::CaptureStdout();
        const int status = d.frame->DecodeCoreFrame(0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << "seed " << n;
        ++seen;
    }
    EXPECT_EQ(seen, 8);
}

TEST(CoreFrameDecode, ChannelsComingIntoUseAfterTheSetUpAreSynthesised) {
    Lcg g{31};
    HeaderFields mono = Header(1, 10, 11);
    HeaderFields five = Header(5, 10, 11);
    Decoded d;
    Attach(d, BuildFrame(mono, {RandomSubframe(mono, g, 1, 8)}));
    d.frame->SetDecodeMode(DECMODE_LOSSLESS, true);
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
    std::vector<uint32_t> words = BuildFrame(five, {RandomSubframe(five, g, 1, 8)});
    d.frame->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    ASSERT_EQ(d.frame->DecodeCoreFrame(1), 0);
    EXPECT_EQ(d.frame->m_nOutputChannels, 5);
}
