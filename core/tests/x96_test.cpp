// The X96 extension: frames written by the test writer with X96 at the end of the core frame and
// as an extension-substream component, decoded through the frame driver. The X96 samples equal
// the test's own dequantisation, vectors and noise generator; the output at twice the rate equals
// the 64-band synthesis of the test's own subbands; revisions, header limits, set skipping and the
// loss counter behave as the format says.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Frame.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

constexpr int kNoiseSeed = 5874587; // band b of every channel starts at 5874587 + 137 b

struct Decoded {
    std::unique_ptr<CFrame> frame = std::make_unique<CFrame>();
    std::vector<uint32_t> words;
    std::vector<uint32_t> component;
};

void Attach(Decoded& d, std::vector<uint32_t> words) {
    d.words = std::move(words);
    d.frame->m_FrameBuffer.SetFrameWords(d.words.data(), int(d.words.size()) - 1);
    d.frame->m_FrameBuffer.m_bInSync = true;
}

// A one-subframe core header of n channels with nssc subsubframes, announcing X96.
HeaderFields X96Header(int channels, int nssc) {
    HeaderFields h = Header(channels, 20, 16);
    h.nblks = 8 * nssc - 1;
    h.extAudio = 1;
    h.extAudioId = 2;
    return h;
}

// The X96 samples the set must leave: quantised bands by the test's dequantisation (no ADJ),
// vectors of 16 values (the last one cut to what the subframe holds), noise from each band's own
// generator (silence below scale 2), joint bands from their source, all else 0.
struct X96Expected {
    int64_t x[8][64][32] = {};
    int32_t noise[8][64];
    X96Expected() {
        for (auto& ch : noise)
            for (int b = 0; b < 64; ++b)
                ch[b] = kNoiseSeed + 137 * b;
    }
};

void OwnX96(const X96SetFields& x, const X96SubframeFields& s, int revno, int nssc, X96Expected& e) {
    const int start = revno <= 7 ? x.start : 32;
    const int n = 8 * nssc;
    for (int c = x.first; c < x.first + x.channels; ++c) {
        for (int b = 0; b < 64; ++b)
            for (int i = 0; i < 32; ++i)
                e.x[c][b][i] = 0;
        for (int b = start; b < x.nsubs[c]; ++b) {
            const int64_t scale = kCoreDecScaleFactor6Bit[s.scale[c][b]];
            const int v = s.v[c][b];
            for (int i = 0; i < n; ++i) {
                if (v >= 2) {
                    const int64_t step = int64_t(kCoreLossyStepSizeInit.dValues[v - 1]);
                    e.x[c][b][i] = OwnDequantize(s.audio[c][b][i], scale, 0x400000, step);
                } else if (v == 1) {
                    const int value = UnpackSignedByte(kHIF_IBCodebook, s.vq[c][b][i / 16] * 32 + i % 16);
                    e.x[c][b][i] = Clip24((int64_t(value) * scale + 8) >> 4);
                } else if (scale >= 2) {
                    uint32_t& st = reinterpret_cast<uint32_t&>(e.noise[c][b]);
                    st = st * 1103515245u + 12345u;
                    const int64_t a = (scale * 29058987 + (int64_t(1) << 22)) >> 23;
                    const int64_t r = int64_t(st & 0x7FFFFFFFu) - (int64_t(1) << 30);
                    e.x[c][b][i] = (a * r + (int64_t(1) << 30)) >> 31;
                }
            }
        }
    }
    for (int c = x.first; c < x.first + x.channels; ++c) {
        if (x.joinx[c] == 0) continue;
        const int src = x.first == 0 ? x.joinx[c] - 1 : x.joinx[c] + x.first - 2;
        for (int b = x.nsubs[c]; b < x.nsubs[src]; ++b) {
            const int64_t j = int64_t(kCoreJointScaleInit.dValues[s.joint[c][b] + 64]);
            for (int i = 0; i < n; ++i)
                e.x[c][b][i] = Clip24((e.x[src][b][i] * j + 0x10000) >> 17);
        }
    }
}

// Compares the frame's X96 arrays of channels first .. end - 1 with the expectation.
void ExpectX96(const CFrame& f, const X96Expected& e, int first, int end, int n, const std::string& what) {
    for (int c = first; c < end; ++c)
        for (int b = 0; b < 64; ++b)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(f.m_PrmCh[c].m_Subband[b].nX96[4 + i], e.x[c][b][i])
                    << what << " channel " << c << " band " << b << " sample " << i;
}

// A core frame of h's channels with X96 at its end.
std::vector<uint32_t> CoreFrameWithX96(const HeaderFields& h, const SubframeFields& core, int revno,
                                       const X96SetFields& x, const X96SubframeFields& s,
                                       int sizeField = -1) {
    const std::vector<uint8_t> x96 = X96CoreBytes(h, revno, x, {s}, {core.ssc + 1}, sizeField);
    return BuildFrameWithChunks(h, {core}, {x96});
}

X96SetFields TwoChannelSet(bool highRes) {
    X96SetFields x;
    x.channels = 2;
    x.highRes = highRes;
    x.start = 3;
    x.nsubs[0] = 40;
    x.nsubs[1] = 64;
    for (int c = 0; c < 8; ++c) {
        x.shuff[c] = 5; // linear 6-bit scale indices
        x.bhuff[c] = 7; // linear allocation
        for (int q = 1; q <= 10; ++q)
            x.sel[c][q - 1] = BooksOfIndex(q); // block and linear codes
    }
    return x;
}

// One channel from band 0 up to nsubs.
X96SetFields MonoSet(int nsubs) {
    X96SetFields x = TwoChannelSet(false);
    x.channels = 1;
    x.start = 0;
    x.nsubs[0] = nsubs;
    return x;
}

} // namespace

TEST(CoreX96, CoreFrameSamplesOfEveryAllocation) {
    struct Case {
        bool highRes;
        int revno, bhuff, shuff, sel, cpf, aspf;
    };
    // Linear fields; then the books of the allocation, scale and audio groups; with the CRC
    // places (CPF) and a DSYNC after every subsubframe (ASPF).
    const Case cases[] = {{false, 7, 7, 5, -1, 0, 0},
                          {true, 7, 7, 5, -1, 0, 0},
                          {true, 6, 3, 2, 0, 0, 0},
                          {false, 8, 0, 0, 1, 0, 0},
                          {true, 5, 4, 4, 2, 1, 1}};
    for (const Case& k : cases) {
        Lcg g{uint32_t(11 + k.bhuff)};
        const int nssc = 3;
        HeaderFields h = X96Header(2, nssc);
        h.cpf = k.cpf;
        h.aspf = k.aspf;
        X96SetFields x = TwoChannelSet(k.highRes);
        for (int c = 0; c < 8; ++c) {
            x.bhuff[c] = k.bhuff;
            x.shuff[c] = k.shuff;
            if (k.sel >= 0)
                for (int q = 1; q <= 10; ++q)
                    x.sel[c][q - 1] = std::min(k.sel, BooksOfIndex(q));
        }
        const SubframeFields core = RandomSubframe(h, g, nssc - 1, 10);
        const X96SubframeFields s = RandomX96(x, k.revno, g, nssc);
        Decoded d;
        Attach(d, CoreFrameWithX96(h, core, k.revno, x, s));
        testing::internal::CaptureStdout();
        ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(d.frame->m_bX96Present);
        EXPECT_EQ(d.frame->m_nX96Status, 0);
        EXPECT_EQ(d.frame->m_X96Engine.m_ChSet[0].m_nStartSubband, k.revno <= 7 ? 3 : 32);
        X96Expected e;
        OwnX96(x, s, k.revno, nssc, e);
        ExpectX96(*d.frame, e, 0, 2, 8 * nssc, "revno " + std::to_string(k.revno));
        // Twice the rate: 64 samples per band index.
        EXPECT_EQ(d.frame->m_nOutputSamplesPerSubframe, 64 * 8 * nssc);
        EXPECT_EQ(d.frame->OutputSampleRate(), 96000);
        EXPECT_EQ(d.frame->m_PrmCh[0].m_Subband[40].pnSample, d.frame->m_PrmCh[0].m_Subband[40].nCore);
    }
}

TEST(CoreX96, VectorsOverThreeSubsubframesAreSixteenThenEight) {
    HeaderFields h = X96Header(1, 3);
    const X96SetFields x = MonoSet(33);
    X96SubframeFields s;
    s.v[0][32] = 1;
    s.scale[0][32] = 40;
    s.vq[0][32][0] = 5;
    s.vq[0][32][1] = 777;
    Lcg g{3};
    Decoded d;
    Attach(d, CoreFrameWithX96(h, RandomSubframe(h, g, 2, 6), 7, x, s));
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
    const int* band = d.frame->m_PrmCh[0].m_Subband[32].nX96 + 4;
    const int64_t scale = kCoreDecScaleFactor6Bit[40];
    for (int i = 0; i < 24; ++i) {
        const int vector = i < 16 ? 5 : 777;
        const int value = UnpackSignedByte(kHIF_IBCodebook, vector * 32 + i % 16);
        EXPECT_EQ(band[i], Clip24((int64_t(value) * scale + 8) >> 4)) << i;
    }
    // Nothing is read after the two indices but the DSYNC: a third index would have broken it.
    EXPECT_EQ(d.frame->m_nX96Status, 0);
}

TEST(CoreX96, NoiseBandsFollowTheirOwnGenerator) {
    HeaderFields h = X96Header(1, 2);
    const X96SetFields x = MonoSet(64);
    X96SubframeFields s;
    for (int b = 0; b < 64; ++b)
        s.scale[0][b] = b % 5 == 0 ? 0 : b % 5 == 1 ? 1 : 30 + b % 20; // scale index 0 (RMS below 2): silence
    Lcg g{4};
    Decoded d;
    Attach(d, CoreFrameWithX96(h, RandomSubframe(h, g, 1, 6), 7, x, s));
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
    ASSERT_LT(kCoreDecScaleFactor6Bit[0], 2);
    ASSERT_EQ(kCoreDecScaleFactor6Bit[1], 2); // index 1 already makes noise
    for (int b = 0; b < 64; ++b) {
        uint32_t state = uint32_t(kNoiseSeed + 137 * b);
        const int64_t rms = kCoreDecScaleFactor6Bit[s.scale[0][b]];
        const int64_t a = (rms * 29058987 + (1 << 22)) >> 23;
        for (int i = 0; i < 16; ++i) {
            int64_t want = 0;
            if (rms >= 2) {
                state = state * 1103515245u + 12345u;
                want = (a * (int64_t(state & 0x7FFFFFFFu) - (int64_t(1) << 30)) + (int64_t(1) << 30)) >> 31;
            }
            ASSERT_EQ(d.frame->m_PrmCh[0].m_Subband[b].nX96[4 + i], want) << b << " " << i;
        }
    }
}

TEST(CoreX96, OutputIsTheSixtyFourBandSynthesisOfCoreAndX96) {
    const int nssc = 2, n = 16;
    Lcg g{21};
    HeaderFields h = X96Header(2, nssc);
    X96SetFields x = TwoChannelSet(true);
    const SubframeFields core = RandomSubframe(h, g, nssc - 1, 8);
    const X96SubframeFields s = RandomX96(x, 7, g, nssc);
    Decoded d;
    Attach(d, CoreFrameWithX96(h, core, 7, x, s));
    d.frame->SetDecodeMode(DECMODE_FIXED_POINT, true);
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
    Expected ce;
    OwnSubbands(h, core, ce);
    X96Expected xe;
    OwnX96(x, s, 7, nssc, xe);
    CFrame bank;
    bank.m_nNumPrmCh = 2;
    bank.m_nFixedWidth = 32;
    bank.InitializeQMF96k_FastFixed();
    for (int c = 0; c < 2; ++c) {
        CPrmCh& ch = bank.m_PrmCh[c];
        ch.AllocResources4QMFHist(false, true);
        for (int b = 0; b < 64; ++b)
            for (int i = 0; i < n; ++i) {
                ch.m_Subband[b].nCore[4 + i] = b < 32 ? int(ce.x[c][b][i]) : 0;
                ch.m_Subband[b].nX96[4 + i] = int(xe.x[c][b][i]);
            }
        std::vector<int> want(size_t(64 * n));
        ch.SynthQMF96k_FastFixed(false, 4, 4 + n, want.data(), static_cast<int*>(ch.m_pHist64),
                                 static_cast<int*>(ch.m_pPartial64), bank.m_pQMF96kWindowFixed.get(), 32);
        ASSERT_GE(d.frame->m_OutputPCM[c].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(d.frame->m_OutputPCM[c][i], std::clamp(want[i], -8388608, 8388607)) << c << " " << i;
    }
}

TEST(CoreX96, RevisionsHeaderLimitsAndVerifyReport) {
    Lcg g{5};
    HeaderFields h = X96Header(2, 2);
    const SubframeFields core = RandomSubframe(h, g, 1, 8);
    X96SetFields x = TwoChannelSet(false);

    // Revision 9: two warnings, the core alone at its own rate.
    Decoded r9;
    Attach(r9, CoreFrameWithX96(h, core, 9, x, RandomX96(x, 9, g, 2)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(r9.frame->DecodeCoreFrame(0), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        " Warning: This decoder does not comply with this version of 96 kHz extension encoder software \n"
        "\t Only the core portion of the stream will be decoded !\n");
    EXPECT_FALSE(r9.frame->m_bX96Present);
    EXPECT_FALSE(r9.frame->GetDecodeMode(DECMODE_X96));
    EXPECT_EQ(r9.frame->m_nOutputSamplesPerSubframe, 32 * 16);
    EXPECT_EQ(r9.frame->OutputSampleRate(), 48000);

    // Header limits: NSUBS96 of 31, a start band of 28, SHUFF96 6, a JOINX96 naming no channel
    // of the set, a size field short of the frame's end (not found). Each: X96 unusable, the
    // frame at twice the rate with silent X96 bands where it was found, reported in verify mode.
    struct Case {
        const char* what;
        int nsubs, start, shuff, joinx, sizeDelta;
        bool found;
    };
    const Case cases[] = {{"NSUBS96 31", 31, 3, 5, 0, 0, true},
                          {"start 28", 32, 28, 5, 0, 0, true},
                          {"SHUFF96 6", 32, 3, 6, 0, 0, true},
                          {"JOINX96 2", 32, 3, 5, 2, 0, true},
                          {"size", 32, 3, 5, 0, -4, false}};
    for (const Case& k : cases) {
        X96SetFields bad = x;
        bad.nsubs[1] = k.nsubs;
        bad.start = k.start;
        bad.shuff[0] = k.shuff;
        bad.joinx[1] = k.joinx;
        const X96SubframeFields s = RandomX96(x, 7, g, 2);
        const std::vector<uint8_t> bytes = X96CoreBytes(h, 7, bad, {s}, {2});
        Decoded d;
        Attach(d, BuildFrameWithChunks(
                      h, {core}, {X96CoreBytes(h, 7, bad, {s}, {2}, int(bytes.size()) - 1 + k.sizeDelta)}));
        d.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, true);
        for (int c = 0; c < 2; ++c)
            d.frame->m_PrmCh[c].m_Subband[50].nX96[10] = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(d.frame->DecodeCoreFrame(4), 0) << k.what;
        EXPECT_TRUE(d.frame->HandleStreamVerifyError(4));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error found in X96 extension for frame 4.\n")
            << k.what;
        EXPECT_EQ(d.frame->m_nX96Status, 5);
        EXPECT_EQ(d.frame->m_bX96Present, k.found) << k.what;
        if (k.found) {
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(d.frame->m_PrmCh[c].m_Subband[50].nX96[10], 0) << k.what;
        }
    }
}

TEST(CoreX96, LostX96IsBridgedForNinetyNineFramesThenStops) {
    Lcg g{6};
    HeaderFields h = X96Header(2, 2);
    X96SetFields x = TwoChannelSet(false);
    const SubframeFields core = RandomSubframe(h, g, 1, 8);
    const std::vector<uint32_t> good = CoreFrameWithX96(h, core, 7, x, RandomX96(x, 7, g, 2));
    const std::vector<uint32_t> lost = BuildFrame(h, {core});
    CFrame f;
    int retry = 0;
    // Without an X96 frame before, a missing X96 is simply absent.
    std::vector<uint32_t> words = lost;
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.DecodeCoreFrame(0, retry), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(f.m_bX96Present);
    words = good;
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    EXPECT_EQ(f.DecodeCoreFrame(1, retry), 0);
    EXPECT_EQ(retry, 100);
    words = lost;
    for (int k = 0; k < 99; ++k) {
        f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        f.m_FrameBuffer.m_bInSync = true;
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.DecodeCoreFrame(2 + k, retry), 0);
        ASSERT_EQ(testing::internal::GetCapturedStdout(),
                  "WARNNING: X96kSyncError; The core audio will be interpolated 2x !\n")
            << k;
        EXPECT_TRUE(f.m_bX96Present);
        EXPECT_EQ(f.m_nOutputSamplesPerSubframe, 2 * 32 * 16);
        EXPECT_EQ(f.m_PrmCh[1].m_Subband[60].nX96[7], 0);
    }
    EXPECT_EQ(retry, 1);
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    testing::internal::CaptureStdout();
    int status = 0;
    EXPECT_NO_THROW(status = f.DecodeCoreFrame(101, retry));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: The decoder could not recover from the X96kSync Error; EXITING !\n");
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(f.m_bX96Fatal);
    EXPECT_EQ(f.m_nOutputSubframes, 0);
}

TEST(CoreX96, ExtensionSubstreamSetsWithSkipping) {
    // A 5.1 core; X96 sets of 5, 2 and 1 channels: with the LFE the third passes 8 channels and
    // is skipped (its channel keeps no X96 data); the second is read at its offset.
    const int nssc = 2;
    Lcg g{7};
    HeaderFields h = FivePointOneHeader(20, 16, 8 * nssc - 1);
    h.extAudio = 0;
    const SubframeFields core = RandomSubframe(h, g, nssc - 1, 8);
    std::vector<X96SetFields> sets(3, TwoChannelSet(false));
    sets[0].channels = 5;
    sets[1].first = 5;
    sets[1].channels = 2;
    sets[1].joinx[6] = 2; // later set: source channel 2 + 5 - 2 = 5
    sets[1].nsubs[6] = 36;
    sets[1].nsubs[5] = 50;
    sets[2].first = 7;
    sets[2].channels = 1;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<X96SubframeFields> subs;
    for (const X96SetFields& x : sets) {
        X96SubframeFields s = RandomX96(x, 7, g, nssc);
        // Joint scales of SHUFF 5: 6-bit indices, looked up at index + 64.
        s.joinShuff[6] = 5;
        for (int b = 36; b < 50; ++b)
            s.joint[6][b] = g.Next(0, 63);
        subs.push_back(s);
        bytes.push_back(X96SetBytes(h, 7, true, x, {s}, {nssc}));
    }
    const std::vector<uint8_t> component = X96ComponentBytes(7, true, sets, bytes);
    Decoded d;
    Attach(d, BuildFrame(h, {core}));
    d.component = WordsOfBytesWithGuard(component);
    d.frame->SetExtSubStreamComponent(KTL_STREAM_X96K, d.component.data(), int(d.component.size()) - 1);
    d.frame->m_PrmCh[7].m_Subband[40].nX96[9] = 1234;
    testing::internal::CaptureStdout();
    ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const CKTLDecX96kEngine& e = d.frame->m_X96Engine;
    EXPECT_EQ(e.m_nNumChSets, 3);
    EXPECT_FALSE(e.m_ChSet[0].m_bSkip);
    EXPECT_FALSE(e.m_ChSet[1].m_bSkip);
    EXPECT_TRUE(e.m_ChSet[2].m_bSkip);
    EXPECT_EQ(d.frame->m_nX96Status, 0);
    X96Expected joint;
    for (int i = 0; i < 2; ++i)
        OwnX96(sets[size_t(i)], subs[size_t(i)], 7, nssc, joint);
    ExpectX96(*d.frame, joint, 0, 7, 8 * nssc, "sets");
    for (int b = 0; b < 64; ++b)
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(d.frame->m_PrmCh[7].m_Subband[b].nX96[4 + i], 0) << b;

    // A damaged header or set header: its text, X96 not present for the frame (nothing to bridge
    // from), reported as missing.
    struct Damage {
        size_t at;
        uint8_t flip;
        const char* text;
    };
    const Damage damages[] = {{5, 0x01, "Error with X96 header CRC!\n"},
                              {size_t(component[4] >> 2) + 2, 0x10, "Error with X96k header CRC!\n"}};
    for (const Damage& k : damages) {
        std::vector<uint8_t> damaged = component;
        damaged[k.at] ^= k.flip;
        Decoded bad;
        Attach(bad, BuildFrame(h, {core}));
        bad.component = WordsOfBytesWithGuard(damaged);
        bad.frame->SetExtSubStreamComponent(KTL_STREAM_X96K, bad.component.data(),
                                            int(bad.component.size()) - 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(bad.frame->DecodeCoreFrame(0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.text);
        EXPECT_FALSE(bad.frame->m_bX96Present);
        EXPECT_TRUE(bad.frame->m_bX96Missing);
    }
}

TEST(CoreX96, FuzzSeedsDecodeTheirX96) {
    const auto read = [](const std::string& path) {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return bytes;
        for (int c = fgetc(f); c != EOF; c = fgetc(f))
            bytes.push_back(uint8_t(c));
        fclose(f);
        return bytes;
    };
    const auto words = [](const uint8_t* b, size_t n) {
        std::vector<uint32_t> w((n + 3) / 4 + 1, 0);
        for (size_t i = 0; i < n; ++i)
            w[i / 4] |= uint32_t(b[i]) << (24 - 8 * (i % 4));
        return w;
    };
    // X96 at the end of the core frame (after the mode byte).
    const std::vector<uint8_t> core = read(KTL_SOURCE_DIR "/core/fuzz/corpus_core/seed13");
    ASSERT_GT(core.size(), 96u);
    Decoded d;
    Attach(d, words(core.data() + 1, core.size() - 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.frame->DecodeCoreFrame(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(d.frame->m_bX96Present);
    EXPECT_EQ(d.frame->m_nX96Status, 0);
    // A component of one set and of two: mode byte, the core's byte count, core, component.
    for (int k = 0; k < 2; ++k) {
        const std::vector<uint8_t> b = read(KTL_SOURCE_DIR "/core/fuzz/corpus_x96/seed" + std::to_string(k));
        ASSERT_GT(b.size(), 3u) << k;
        const size_t n = size_t(b[1]) << 8 | b[2];
        ASSERT_LT(n + 3, b.size());
        Decoded c;
        Attach(c, words(b.data() + 3, n));
        c.component = words(b.data() + 3 + n, b.size() - 3 - n);
        c.frame->SetExtSubStreamComponent(KTL_STREAM_X96K, c.component.data(), int(c.component.size()) - 1);
        c.frame->SetDecodeMode(DECMODE_FIXED_POINT, (b[0] & 8) != 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.frame->DecodeCoreFrame(0), 0) << k;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << k;
        EXPECT_TRUE(c.frame->m_bX96Present) << k;
        EXPECT_EQ(c.frame->m_nX96Status, 0) << k;
        EXPECT_EQ(c.frame->m_X96Engine.m_nNumChSets, k + 1);
        // Both places carry the same data: the X96 samples agree with the core-frame seed's (in
        // the two-set seed channel 1 has no joint bands from 44 on).
        for (int ch = 0; ch < 2; ++ch)
            for (int band = 0; band < (k == 1 && ch == 1 ? 44 : 64); ++band)
                for (int i = 0; i < 24; ++i)
                    ASSERT_EQ(c.frame->m_PrmCh[ch].m_Subband[band].nX96[4 + i],
                              d.frame->m_PrmCh[ch].m_Subband[band].nX96[4 + i])
                        << k << " " << ch << " " << band;
    }
}

TEST(CoreX96, ExtensionSearchFromTheFrameEnd) {
    // A 400-byte frame (100 words). Candidates: X96 at word 60 (160 bytes to the end) and at
    // word 80 (80 bytes: too small for X96), XBR at word 85 (60 bytes).
    const auto frame = [](std::vector<std::pair<int, uint32_t>> put) {
        std::vector<uint32_t> w(101, 0);
        for (const auto& p : put)
            w[size_t(p.first)] = p.second;
        return w;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<int, uint32_t>> words;
        uint32_t sync;
        int bytes, size, word;
    };
    const Case cases[] = {
        {"x96", {{60, 0x1D95F262u}, {61, 159u << 20}}, 0x1D95F262u, 400, 160, 60},
        {"x96 short of the end, an earlier one found",
         {{30, 0x1D95F262u}, {31, 279u << 20}, {60, 0x1D95F262u}, {61, 158u << 20}},
         0x1D95F262u,
         400,
         280,
         30},
        {"x96 of 80 bytes", {{80, 0x1D95F262u}, {81, 79u << 20}}, 0x1D95F262u, 400, 0, -1},
        {"xbr", {{85, 0x655E315Eu}, {86, 59u << 18}}, 0x655E315Eu, 400, 60, 85},
        {"xxch ends the search",
         {{30, 0x1D95F262u}, {31, 279u << 20}, {60, 0x47004A03u}},
         0x1D95F262u,
         400,
         0,
         -1},
        {"frame of 4 bytes", {{0, 0x1D95F262u}, {1, 3u << 20}}, 0x1D95F262u, 4, 0, -1},
        {"another sync", {{60, 0x5A5A5A5Au}}, 0x5A5A5A5Au, 400, 0, -2},
    };
    for (const Case& k : cases) {
        std::vector<uint32_t> w = frame(k.words);
        CFrameBuffer r;
        r.SetFrameWords(w.data(), 100);
        r.SetPosition(3, 5);
        int found = -1;
        EXPECT_EQ(r.SearchXGenericSync(nullptr, k.sync, k.bytes, found), k.size) << k.what;
        EXPECT_EQ(found, k.word >= 0 ? 1 : k.word == -1 ? 0 : -1) << k.what;
        const int sizeBits = k.sync == 0x1D95F262u ? 12 : 14;
        EXPECT_EQ(r.BitsFromFrameStart(), k.word >= 0 ? 32 * (k.word + 1) + sizeBits : 3 * 32 + 5) << k.what;
    }
    std::vector<uint32_t> w = frame({{60, 0x1D95F262u}, {61, 159u << 20}});
    CFrameBuffer r;
    r.SetFrameWords(w.data(), 100);
    r.SetDecodeMode(DECMODE_CORE_ONLY, true);
    int found = -1;
    EXPECT_EQ(r.SearchXGenericSync(nullptr, 0x1D95F262u, 400, found), 0);
    EXPECT_EQ(found, 0);
    // The peek checks the given word for the sync of its type.
    CFrameBuffer p;
    p.SetFrameWords(w.data(), 100);
    EXPECT_EQ(p.PeekExtInSubStream2(KTL_STREAM_X96K, w.data() + 60, 0, found), 160);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(p.BitsFromFrameStart(), 61 * 32 + 12);
    EXPECT_EQ(p.PeekExtInSubStream2(KTL_STREAM_XBR, w.data() + 60, 0, found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(p.PeekExtInSubStream2(KTL_STREAM_XCH, w.data() + 60, 0, found), 0);
    w[99] = 0x1D95F262u; // the last valid word: no size word after it
    EXPECT_EQ(p.PeekExtInSubStream2(KTL_STREAM_X96K, w.data() + 99, 0, found), 0);
}

namespace {

// The output of `frames` decodes of one frame in a row by one decoder (its histories carrying on
// from decode to decode), both channels of every decode one after the other. `go`, when given,
// holds the decoder back until it is set, so that two of them start together.
std::vector<int32_t> DecodeRepeatedly(const std::vector<uint32_t>& words, int frames,
                                      const std::atomic<bool>* go = nullptr) {
    Decoded d;
    std::vector<int32_t> out;
    while (go != nullptr && !go->load())
        std::this_thread::yield();
    for (int k = 0; k < frames; ++k) {
        Attach(d, words);
        if (d.frame->DecodeCoreFrame(k) != 0) return {};
        for (int c = 0; c < 2; ++c)
            out.insert(out.end(), d.frame->m_OutputPCM[c].begin(), d.frame->m_OutputPCM[c].end());
    }
    return out;
}

// The samples in which two outputs differ (all of the longer one's when their lengths differ).
size_t Differing(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

} // namespace

// Two decoders at work in two threads at once, one on frames with X96 of three subsubframes (24
// samples per band, 64 bands), the other on plain core frames of one subsubframe (8 samples per
// band, 32 bands): each gives, sample for sample, what it gives decoding alone, in every one of
// four runs. The counts of a subframe belong to the decoder that reads it; were they shared, one
// decoder's unpacking would change the other's assembly and synthesis in between.
TEST(CoreX96, TwoDecodersInTwoThreadsGiveWhatEachGivesAlone) {
    Lcg g{29};
    const int nssc = 3;
    const HeaderFields hx = X96Header(2, nssc);
    const X96SetFields x = TwoChannelSet(true);
    const SubframeFields coreX = RandomSubframe(hx, g, nssc - 1, 10);
    const std::vector<uint32_t> withX96 = CoreFrameWithX96(hx, coreX, 7, x, RandomX96(x, 7, g, nssc));
    HeaderFields hp = Header(2, 20, 16);
    hp.nblks = 8 - 1; // one subsubframe
    const std::vector<uint32_t> plain = BuildFrame(hp, {RandomSubframe(hp, g, 0, 10)});
    const int frames = 200, runs = 4;
    testing::internal::CaptureStdout();
    const std::vector<int32_t> aloneX96 = DecodeRepeatedly(withX96, frames);
    const std::vector<int32_t> alonePlain = DecodeRepeatedly(plain, frames);
    std::vector<int32_t> x96Out[runs], plainOut[runs];
    for (int run = 0; run < runs; ++run) {
        std::atomic<bool> go{false};
        std::thread a([&] { x96Out[run] = DecodeRepeatedly(withX96, frames, &go); });
        std::thread b([&] { plainOut[run] = DecodeRepeatedly(plain, frames, &go); });
        go = true;
        a.join();
        b.join();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(aloneX96.size(), size_t(frames) * 2 * 64 * 8 * nssc); // 96 kHz: 64 samples a band index
    ASSERT_EQ(alonePlain.size(), size_t(frames) * 2 * 32 * 8);
    for (int run = 0; run < runs; ++run) {
        EXPECT_EQ(Differing(x96Out[run], aloneX96), 0u) << "run " << run;
        EXPECT_EQ(Differing(plainOut[run], alonePlain), 0u) << "run " << run;
    }
}
