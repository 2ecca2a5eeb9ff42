// The XBR extension: components written by the test writer from the frame format, decoded by the
// frame driver, whose subband samples must equal the core's (the test's own dequantisation) plus
// the residuals the test computes with the lossless step sizes; second scales, block and linear
// codes, the allocation without a step size, the landing on the X96 arrays, header CRC and the
// stream-verify report, limits on bands and channels, and every error of the subframe data.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "core/fuzz/FuzzInput.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

// A core frame and its XBR component, decoded by one frame decoder.
struct XbrDecode {
    std::unique_ptr<CFrame> frame = std::make_unique<CFrame>();
    std::vector<uint32_t> core;
    std::vector<uint32_t> xbr;
};

// Registers the component and decodes the frame (all subframes, or one in 512-sample mode).
int Decode(XbrDecode& d, int frameNumber = 0) {
    d.frame->m_FrameBuffer.SetFrameWords(d.core.data(), int(d.core.size()) - 1);
    d.frame->m_FrameBuffer.m_bInSync = true;
    d.frame->SetExtSubStreamComponent(KTL_STREAM_XBR, d.xbr.data(), int(d.xbr.size()));
    return d.frame->DecodeCoreFrame(frameNumber);
}

// Codes within the range of allocation a: block-code levels for 1..7, a - 3 bit two's
// complement above.
int RandomCode(Lcg& g, int a) {
    if (a == 0) return 0;
    if (a <= 7) {
        const int half = (kXBRBlockLevels[a - 1] - 1) / 2;
        return g.Next(-half, half);
    }
    const int top = 1 << (a - 4);
    return g.Next(-top, top - 1);
}

// A set of all the core's channels with random allocations from `allocs`, 7-bit scale indices.
XBRFields RandomXBR(const HeaderFields& h, const std::vector<SubframeFields>& core, Lcg& g, bool transient,
                    const std::vector<int>& bands, const std::vector<int>& allocs) {
    XBRFields x;
    x.transient = transient;
    XBRSetFields set;
    set.channels = h.pchs + 1;
    set.bandWidthCode = 1; // 6-bit band counts
    for (int c = 0; c < set.channels; ++c)
        set.bands[c] = bands[size_t(c)];
    x.sets.push_back(set);
    x.data.resize(1);
    for (const SubframeFields& s : core) {
        auto f = std::make_unique<XBRSubframeFields>();
        for (int c = 0; c < set.channels; ++c) {
            f->allocWidthCode[c] = 3; // 5-bit allocations
            f->scaleBits[c] = 7;
            for (int b = 0; b < set.bands[c]; ++b) {
                const int a = allocs[size_t(g.Next(0, int(allocs.size()) - 1))];
                f->alloc[c][b] = a;
                f->scale[c][b][0] = g.Next(0, 124);
                f->scale[c][b][1] = g.Next(0, 124);
                for (int i = 0; i < 8 * (s.ssc + 1); ++i)
                    f->codes[c][b][i] = RandomCode(g, a);
            }
        }
        x.data[0].push_back(*f);
    }
    return x;
}

// The residual the test expects for sample i of frame channel c (set 0), band b: the lossless step
// of the allocation (none from 27 on) times the scale chosen by the transient rule.
int64_t OwnResidual(const HeaderFields& h, const SubframeFields& core, const XBRFields& x,
                    const XBRSubframeFields& f, int c, int b, int i) {
    const int a = f.alloc[c][b];
    if (a == 0 || a >= kCoreLosslessStepSizeInit.nSize) return 0;
    const int* table = h.shuff[c] == 6 ? kCoreDecScaleFactor7Bit : kCoreDecScaleFactor6Bit;
    const int t = b < 32 ? core.tmode[c][b] : 0;
    const bool second = x.transient && t > 0 && i >= 8 * t;
    const int64_t scale = table[f.scale[c][b][second ? 1 : 0]];
    return OwnDequantize(f.codes[c][b][i], scale, 0x400000, int64_t(kCoreLosslessStepSizeInit.dValues[a]));
}

std::vector<SubframeFields> RandomCore(const HeaderFields& h, Lcg& g, int subframes, int ssc) {
    std::vector<SubframeFields> subs;
    for (int k = 0; k < subframes; ++k) {
        subs.push_back(RandomSubframe(h, g, ssc, 14));
        for (int c = 0; c <= h.pchs; ++c)
            for (int b = 0; b < 32; ++b)
                subs.back().pmode[c][b] = 0;
    }
    return subs;
}

// Checks the core arrays of the subframe just decoded: core plus residual below the XBR bands.
void ExpectCorePlusResidual(const CFrame& f, const HeaderFields& h, const SubframeFields& core,
                            const XBRFields& x, const XBRSubframeFields& xs, const std::string& what) {
    Expected e;
    OwnSubbands(h, core, e);
    const int n = 8 * (core.ssc + 1) + core.psc;
    int mismatches = 0;
    for (int c = 0; c <= h.pchs; ++c)
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < n; ++i) {
                const int64_t want =
                    e.x[c][b][i] + (b < x.sets[0].bands[c] ? OwnResidual(h, core, x, xs, c, b, i) : 0);
                if (f.m_PrmCh[c].m_Subband[b].nCore[4 + i] != want && mismatches++ < 5)
                    ADD_FAILURE() << what << " ch " << c << " band " << b << " sample " << i << ": "
                                  << f.m_PrmCh[c].m_Subband[b].nCore[4 + i] << " != " << want;
            }
    EXPECT_EQ(mismatches, 0) << what;
}

} // namespace

TEST(CoreXBR, ResidualsAreAddedToTheCoreSubbands) {
    // Every allocation with a step: block codes 1..7, linear codes 8..26 (allocation 8: eight
    // 5-bit codes), with and without the transient flag, one to four subsubframes, DSYNC after
    // each subsubframe (ASPF) or the last.
    struct Case {
        int channels, ssc, aspf;
        bool transient;
        int subframes;
    };
    const Case cases[] = {
        {2, 1, 0, true, 1}, {2, 1, 0, false, 1}, {3, 3, 1, true, 1}, {1, 0, 0, true, 1}, {2, 2, 0, true, 2}};
    std::vector<int> allocs;
    for (int a = 0; a <= 26; ++a)
        allocs.push_back(a);
    int seed = 1;
    for (const Case& k : cases) {
        const std::string what = "channels " + std::to_string(k.channels) + " ssc " + std::to_string(k.ssc) +
                                 " aspf " + std::to_string(k.aspf) + " transient " +
                                 std::to_string(k.transient);
        Lcg g{uint32_t(seed++)};
        HeaderFields h = Header(k.channels, 24, 24);
        h.aspf = k.aspf;
        h.nblks = 8 * (k.ssc + 1) * k.subframes - 1;
        std::vector<SubframeFields> core = RandomCore(h, g, k.subframes, k.ssc);
        // Transients in some bands, so that the rule is exercised both ways.
        for (SubframeFields& s : core)
            for (int c = 0; c < k.channels; ++c)
                for (int b = 0; b < 26; ++b)
                    s.tmode[c][b] = k.ssc > 0 && s.abits[c][b] > 0 ? b % (k.ssc + 1) : 0;
        const std::vector<int> bands = {20, 32, 7};
        XBRFields x = RandomXBR(h, core, g, k.transient, bands, allocs);
        XbrDecode d;
        d.core = BuildFrame(h, core);
        d.xbr = WordsOfBytes(XBRBytes(h, core, x));
        if (k.subframes == 1) {
            ASSERT_EQ(Decode(d), 0) << what;
            EXPECT_TRUE(d.frame->m_bXBRPresent);
            EXPECT_EQ(d.frame->m_nXBRStatus, 0) << what;
            ExpectCorePlusResidual(*d.frame, h, core[0], x, x.data[0][0], what);
            continue;
        }
        // Subframe by subframe: the set's reader goes on where the last subframe ended.
        d.frame->SetDecodeMode(DECMODE_512_SUBFRAME, true);
        for (int sf = 0; sf < k.subframes; ++sf) {
            if (sf == 0) {
                ASSERT_EQ(Decode(d), 0) << what;
            } else {
                ASSERT_EQ(d.frame->DecodeCoreFrame(0), 0) << what;
            }
            EXPECT_EQ(d.frame->m_nXBRStatus, 0) << what << " subframe " << sf;
            ExpectCorePlusResidual(*d.frame, h, core[size_t(sf)], x, x.data[0][size_t(sf)],
                                   what + " subframe " + std::to_string(sf));
        }
    }
}

TEST(CoreXBR, SecondScaleOnlyWithTransientFlagAndCoreTransient) {
    // One band with allocation 10 in each case: the second scale is read (and used from
    // subsubframe TMODE on) only when both the flag and the core's TMODE say so.
    struct Case {
        bool transient;
        int tmode;
    };
    for (const Case k : {Case{true, 1}, Case{true, 0}, Case{false, 1}, Case{false, 0}}) {
        HeaderFields h = Header(1, 10, 10);
        h.nblks = 15;
        Lcg g{7};
        std::vector<SubframeFields> core = RandomCore(h, g, 1, 1);
        core[0].abits[0][0] = 5; // block codes of 13 levels
        core[0].tmode[0][0] = k.tmode;
        for (int i = 0; i < 16; ++i)
            core[0].audio[0][0][i] = g.Next(-6, 6);
        XBRFields x = RandomXBR(h, core, g, k.transient, {2}, {10});
        x.data[0][0].scale[0][0][0] = 40;
        x.data[0][0].scale[0][0][1] = 90;
        XbrDecode d;
        d.core = BuildFrame(h, core);
        d.xbr = WordsOfBytes(XBRBytes(h, core, x));
        const std::string what = std::to_string(k.transient) + "/" + std::to_string(k.tmode);
        ASSERT_EQ(Decode(d), 0) << what;
        ASSERT_EQ(d.frame->m_nXBRStatus, 0) << what;
        ExpectCorePlusResidual(*d.frame, h, core[0], x, x.data[0][0], what);
        const bool second = k.transient && k.tmode > 0;
        EXPECT_EQ(d.frame->m_pXBR->m_pChSet[0]->m_Scale[0][0][1], second ? kCoreDecScaleFactor7Bit[90] : 0)
            << what;
    }
}

TEST(CoreXBR, AllocationsWithoutStepSizePrintTheirMessageAndAddNothing) {
    // Allocation 27 reads eight 24-bit codes and 31 eight 28-bit codes; neither has a step size.
    for (int a : {27, 31}) {
        HeaderFields h = Header(1, 10, 10);
        h.nblks = 7;
        Lcg g{11};
        std::vector<SubframeFields> core = RandomCore(h, g, 1, 0);
        XBRFields x = RandomXBR(h, core, g, false, {3}, {12});
        x.data[0][0].alloc[0][1] = a;
        for (int i = 0; i < 8; ++i)
            x.data[0][0].codes[0][1][i] = RandomCode(g, a);
        XbrDecode d;
        d.core = BuildFrame(h, core);
        d.xbr = WordsOfBytes(XBRBytes(h, core, x));
        testing::internal::CaptureStdout();
        const int status = Decode(d);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0);
        EXPECT_EQ(d.frame->m_nXBRStatus, 0);
        EXPECT_NE(out.find("ERROR: StepSize lookup failure --- ABITS=" + std::to_string(a)),
                  std::string::npos)
            << out;
        // Band 1 holds the core alone; bands 0 and 2 (read after it) their residuals.
        ExpectCorePlusResidual(*d.frame, h, core[0], x, x.data[0][0], "allocation " + std::to_string(a));
    }
}

TEST(CoreXBR, WithX96TheResidualsOfAll64BandsLandOnTheX96Arrays) {
    // Channel 0 has 40 bands, channel 1 64. The engine is given X96 arrays of the test's own
    // holding preset values; the core arrays stay as they were.
    HeaderFields h = Header(2, 24, 24);
    h.nblks = 15;
    Lcg g{21};
    std::vector<SubframeFields> core = RandomCore(h, g, 1, 1);
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 32; ++b)
            core[0].tmode[c][b] = 0;
    std::vector<int> allocs = {0, 3, 8, 12, 20};
    XBRFields x = RandomXBR(h, core, g, true, {40, 64}, allocs);
    x.sets[0].bandWidthCode = 2; // 7-bit band counts
    const std::vector<uint8_t> bytes = XBRBytes(h, core, x);
    std::vector<uint32_t> words = WordsOfBytes(bytes);

    CFrame f;
    f.m_Hdr.nLFF = 0;
    f.m_Hdr.nSHUFF[0] = f.m_Hdr.nSHUFF[1] = 6;
    f.m_Sub.nSubSubframes = 2;
    f.m_nBandSamples = 16;
    CKTLDecXBREngine e(&f);
    e.SetComponentWords(words.data(), int(words.size()));
    ASSERT_EQ(e.UnpackHeaderXBR(0), 0);
    EXPECT_EQ(e.m_nXBRBands[0], 40);
    EXPECT_EQ(e.m_nXBRBands[1], 64);
    ASSERT_EQ(e.UnpackXBRSubframe(0, 0), 0);

    auto x96 = std::make_unique<CPrmCh[]>(8);
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 64; ++b)
            for (int i = 0; i < 32; ++i) {
                x96[c].m_Subband[b].nX96[4 + i] = 1000 * c + 7 * b - i;
                f.m_PrmCh[c].m_Subband[b].nCore[4 + i] = -3 * b + i;
            }
    // Without X96 arrays nothing lands on 64 bands.
    e.AssembleXBRSubbands(64);
    EXPECT_EQ(x96[1].m_Subband[50].nX96[4], 1000 + 350);
    e.SetX96Channels(x96.get());
    e.AssembleXBRSubbands(64);
    int mismatches = 0;
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 64; ++b)
            for (int i = 0; i < 16; ++i) {
                const int64_t residual =
                    b < x.sets[0].bands[c] ? OwnResidual(h, core[0], x, x.data[0][0], c, b, i) : 0;
                mismatches += x96[c].m_Subband[b].nX96[4 + i] != 1000 * c + 7 * b - i + residual;
                mismatches += f.m_PrmCh[c].m_Subband[b].nCore[4 + i] != -3 * b + i;
            }
    EXPECT_EQ(mismatches, 0);
    // Some residual above band 31 is not zero, so the check above means something.
    bool upper = false;
    for (int b = 32; b < 64; ++b)
        upper = upper || OwnResidual(h, core[0], x, x.data[0][0], 1, b, 0) != 0;
    EXPECT_TRUE(upper);

    // Through the driver with a real X96 decode (X96 at the end of the core frame): the X96
    // decoder's arrays take the residuals of all 64 bands on top of its own samples, the core
    // arrays stay the core's. Each frame is decoded without and with the XBR component.
    HeaderFields hx = h;
    hx.extAudio = 1;
    hx.extAudioId = 2;
    X96SetFields xs;
    xs.channels = 2;
    xs.start = 2;
    xs.nsubs[0] = xs.nsubs[1] = 64;
    xs.shuff[1] = 1;
    xs.bhuff[1] = 3;
    X96SubframeFields xd = RandomX96(xs, 7, g, core[0].ssc + 1);
    struct Landing {
        const char* what;
        uint32_t x96Dsync; // a wrong one makes the X96 subframe unusable (status 5)
        int x96Status;
    };
    const Landing landings[] = {{"x96 usable", 0xFFFF, 0}, {"x96 failed in the subframe", 0x1234, 5}};
    for (const Landing& k : landings) {
        xd.dsync = k.x96Dsync;
        const std::vector<uint32_t> frame =
            BuildFrameWithChunks(hx, core, {X96CoreBytes(hx, 7, xs, {xd}, {core[0].ssc + 1})});
        XbrDecode alone, with;
        alone.core = with.core = frame;
        with.xbr = words;
        testing::internal::CaptureStdout();
        ASSERT_EQ(Decode(alone), 0) << k.what;
        ASSERT_EQ(Decode(with), 0) << k.what;
        testing::internal::GetCapturedStdout();
        for (const XbrDecode* r : {&alone, &with}) {
            EXPECT_TRUE(r->frame->m_bX96Present) << k.what;
            EXPECT_EQ(r->frame->m_nX96Status, k.x96Status) << k.what;
        }
        EXPECT_TRUE(with.frame->m_bXBRPresent) << k.what;
        EXPECT_EQ(with.frame->m_nXBRStatus, 0) << k.what;
        // With X96 usable all 64 bands land on its arrays; with X96 failed (its arrays zeroed)
        // the first 32 land on the core's.
        const bool onX96 = k.x96Status <= 4;
        mismatches = 0;
        int x96Nonzero = 0;
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 64; ++b)
                for (int i = 0; i < 16; ++i) {
                    const int64_t residual =
                        b < x.sets[0].bands[c] ? OwnResidual(h, core[0], x, x.data[0][0], c, b, i) : 0;
                    const int* x96a = CKTLDecX96kEngine::X96Samples(*alone.frame, c, b);
                    const int* x96w = CKTLDecX96kEngine::X96Samples(*with.frame, c, b);
                    x96Nonzero += x96a[i] != 0;
                    mismatches += x96w[i] != x96a[i] + (onX96 ? residual : 0);
                    if (b < 32)
                        mismatches +=
                            with.frame->m_PrmCh[c].m_Subband[b].nCore[4 + i] !=
                            alone.frame->m_PrmCh[c].m_Subband[b].nCore[4 + i] + (onX96 ? 0 : residual);
                }
        EXPECT_EQ(mismatches, 0) << k.what;
        // The X96 samples the residuals are added to are not all zero when X96 is usable.
        if (onX96)
            EXPECT_GT(x96Nonzero, 0) << k.what;
        else
            EXPECT_EQ(x96Nonzero, 0) << k.what;
    }
}

TEST(CoreXBR, HeaderCrcErrorFailsTheFrameInVerifyMode) {
    HeaderFields h = Header(2, 20, 20);
    h.nblks = 15;
    Lcg g{31};
    std::vector<SubframeFields> core = RandomCore(h, g, 1, 1);
    XBRFields x = RandomXBR(h, core, g, true, {10, 10}, {4, 9});
    std::vector<uint8_t> bytes = XBRBytes(h, core, x);
    bytes[6] ^= 0x10; // inside the set-size field, covered by the header CRC
    for (bool verify : {true, false}) {
        XbrDecode d;
        d.core = BuildFrame(h, core);
        d.xbr = WordsOfBytes(bytes);
        d.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, verify);
        testing::internal::CaptureStdout();
        Decode(d, 12);
        const bool reported = d.frame->HandleStreamVerifyError(12);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error with XBR header CRC!"), std::string::npos) << out;
        EXPECT_EQ(d.frame->m_nXBRStatus, 5);
        if (verify) {
            EXPECT_TRUE(reported);
            EXPECT_TRUE(d.frame->m_bXBRPresent);
            EXPECT_NE(out.find("Error found in XBR extension for frame 12.\n"), std::string::npos) << out;
            EXPECT_EQ(d.frame->m_nOutputSubframes, 0); // the frame stopped before its subframes
        } else {
            // XBR is dropped and the core decodes alone.
            EXPECT_FALSE(reported);
            EXPECT_FALSE(d.frame->m_bXBRPresent);
            Expected e;
            OwnSubbands(h, core[0], e);
            EXPECT_EQ(d.frame->m_PrmCh[1].m_Subband[3].nCore[4 + 5], e.x[1][3][5]);
            EXPECT_EQ(d.frame->m_nOutputSubframes, 1);
        }
    }
}

TEST(CoreXBR, HeaderLimitsOnBandsAndChannels) {
    // Band counts above 64 are refused; a set past eight channels (with the LFE counted) is
    // skipped with every set after it, and its band counts are kept only when it fits in eight.
    // With XXCH decoded, the sets past the core's and the decoded XXCH sets' are skipped.
    struct Case {
        std::vector<int> setChannels;
        int bands;
        int lff;
        int status;
        int decodedSets;
        int xxchSets = -1;
    };
    const Case cases[] = {
        {{2, 2, 2}, 10, 0, 0, 2, 1}, {{2, 2, 2}, 10, 0, 0, 1, 0}, {{2, 2, 2}, 10, 0, 0, 3, 2},
        {{2}, 64, 0, 0, 1},          {{2}, 65, 0, 5, 0},          {{2}, 256, 0, 5, 0},
        {{6, 2}, 10, 0, 0, 2},       {{6, 2}, 10, 2, 0, 1},       {{6, 3}, 10, 0, 0, 1},
        {{8, 1, 1}, 10, 0, 0, 1},    {{1, 1, 1, 1}, 10, 2, 0, 4}, {{8}, 10, 2, 0, 0}};
    for (const Case& k : cases) {
        XBRFields x;
        for (int n : k.setChannels) {
            XBRSetFields s;
            s.channels = n;
            s.bandWidthCode = 3; // 8-bit band counts
            for (int c = 0; c < n; ++c)
                s.bands[c] = k.bands;
            x.sets.push_back(s);
            x.data.emplace_back();
        }
        std::vector<uint32_t> words = WordsOfBytes(XBRBytes(HeaderFields{}, {}, x));
        words.resize(words.size() + 16, 0); // set bytes (empty here) stay inside the component
        CFrame f;
        f.m_Hdr.nLFF = k.lff;
        CKTLDecXBREngine e(&f);
        e.m_nXXChSetsDecoded = k.xxchSets;
        for (int& b : e.m_nXBRBands)
            b = -1;
        e.SetComponentWords(words.data(), int(words.size()));
        const std::string what = std::to_string(k.setChannels.size()) + " sets, bands " +
                                 std::to_string(k.bands) + " lff " + std::to_string(k.lff);
        EXPECT_EQ(e.UnpackHeaderXBR(0), k.status) << what;
        if (k.status != 0) continue;
        int decoded = 0;
        while (decoded < e.m_nNumChSets && !e.m_pChSet[decoded]->m_bSkip)
            ++decoded;
        EXPECT_EQ(decoded, k.decodedSets) << what;
        int first = 0;
        for (int n : k.setChannels) {
            for (int c = first; c < first + n && c < 8; ++c)
                EXPECT_EQ(e.m_nXBRBands[c], first + n <= 8 ? k.bands : -1) << what << " channel " << c;
            first += n;
        }
    }
}

TEST(CoreXBR, DamagedSubframeDataFailsTheSubframe) {
    // Each damage gives its message and status 5; the assembly is then skipped, so the core
    // subbands stay the core's own.
    struct Case {
        const char* what;
        const char* text;
    };
    const Case cases[] = {
        {"dsync", "Wrong XBR_DSYNC 1234 detected at end of subframe 0 subsubframe 1\n"},
        {"scale width 0", nullptr},
        {"scale index",
         "XBR SCALES: RMS lookup failure in:\tFrame = 3, Subframe = 0, Channel = 1, Subband = 2, Scale 1.\n"},
        {"block code", "XBR AUDIO: Block code error\tChannel=0, suframe=0, subsubframe=0, subband=4\n"},
        {"short set", nullptr}};
    for (const Case& k : cases) {
        HeaderFields h = Header(2, 10, 10);
        h.nblks = 15;
        h.shuff[1] = 2; // channel 1 takes the 6-bit scale table
        Lcg g{41};
        std::vector<SubframeFields> core = RandomCore(h, g, 1, 1);
        XBRFields x = RandomXBR(h, core, g, false, {6, 6}, {2, 9});
        XBRSubframeFields& f = x.data[0][0];
        for (int b = 0; b < 6; ++b)
            f.scale[1][b][0] %= 63; // inside the 6-bit table
        const std::string what = k.what;
        if (what == "dsync") f.dsync = 0x1234;
        if (what == "scale width 0") f.scaleBits[1] = 0;
        if (what == "scale index") {
            f.alloc[1][2] = 9;
            f.scale[1][2][0] = 64; // past the 6-bit table
        }
        if (what == "block code") {
            f.alloc[0][4] = 1;
            f.codes[0][4][0] = 3; // 3 x 3^0 + ... past the 81 codes of 3 levels
            f.codes[0][4][1] = 1;
            f.codes[0][4][2] = 1;
            f.codes[0][4][3] = 1;
        }
        std::vector<uint8_t> bytes = XBRBytes(h, core, x);
        if (what == "short set") bytes.resize(bytes.size() - 5);
        XbrDecode d;
        d.core = BuildFrame(h, core);
        d.xbr = WordsOfBytes(bytes);
        testing::internal::CaptureStdout();
        const int status = Decode(d, 3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << what;
        if (what == "short set") {
            // The set size still names the bytes cut off: the header refuses the set.
            EXPECT_FALSE(d.frame->m_bXBRPresent) << what;
        } else {
            EXPECT_TRUE(d.frame->m_bXBRPresent) << what;
        }
        EXPECT_EQ(d.frame->m_nXBRStatus, 5) << what;
        if (k.text != nullptr) {
            EXPECT_NE(out.find(k.text), std::string::npos) << what << ": " << out;
        }
        Expected e;
        OwnSubbands(h, core[0], e);
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 6; ++b)
                EXPECT_EQ(d.frame->m_PrmCh[c].m_Subband[b].nCore[4 + 9], e.x[c][b][9]) << what;
        // In verify mode the frame is reported.
        d.frame->SetDecodeMode(DECMODE_STREAM_VERIFY, true);
        testing::internal::CaptureStdout();
        Decode(d, 3);
        const bool reported = d.frame->HandleStreamVerifyError(3);
        const std::string verifyOut = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reported) << what;
        EXPECT_NE(verifyOut.find("Error found in XBR extension for frame 3.\n"), std::string::npos) << what;
    }
}

TEST(CoreXBR, ChannelSetArraysGrowAndKeepOnRequest) {
    CFrame f;
    CKTLDecXBREngine e(&f);
    CKTLDecXBRChSet& s = *e.m_pChSet[0];
    s.m_nNumCh = 2;
    s.ReallocDataArrays(false);
    EXPECT_EQ(s.m_nCapacity, 2);
    s.m_BitAlloc[1][5] = 17;
    s.m_Scale[1][5][1] = 99;
    s.m_nNumCh = 1; // covered: nothing changes
    s.ReallocDataArrays(false);
    EXPECT_EQ(s.m_nCapacity, 2);
    EXPECT_EQ(s.m_BitAlloc[1][5], 17);
    s.m_nNumCh = 4; // grown, old entries kept
    s.ReallocDataArrays(true);
    EXPECT_EQ(s.m_nCapacity, 4);
    ASSERT_EQ(s.m_BitAlloc.size(), 4u);
    EXPECT_EQ(s.m_BitAlloc[1][5], 17);
    EXPECT_EQ(s.m_Scale[1][5][1], 99);
    EXPECT_EQ(s.m_BitAlloc[3][5], 0);
    s.m_nNumCh = 6; // grown, zeroed
    s.ReallocDataArrays(false);
    EXPECT_EQ(s.m_BitAlloc[1][5], 0);
    EXPECT_EQ(s.m_Scale[1][5][1], 0);
    EXPECT_EQ(s.m_Codes.size(), 6u);
}

TEST(CoreXBR, ComponentsAreTakenOncePerFrameAndOnlyForExtensionTypes) {
    CFrame f;
    uint32_t word = 0;
    EXPECT_FALSE(f.SetExtSubStreamComponent(KTL_STREAM_CORE, &word, 1));
    EXPECT_FALSE(f.SetExtSubStreamComponent(KTL_STREAM_XCH, &word, 1));
    EXPECT_TRUE(f.SetExtSubStreamComponent(KTL_STREAM_XBR, &word, 1));

    // A frame decoded without registering again has no XBR; core-only modes ignore it.
    HeaderFields h = Header(1, 10, 10);
    h.nblks = 7;
    Lcg g{51};
    std::vector<SubframeFields> core = RandomCore(h, g, 1, 0);
    XBRFields x = RandomXBR(h, core, g, false, {4}, {5});
    XbrDecode d;
    d.core = BuildFrame(h, core);
    d.xbr = WordsOfBytes(XBRBytes(h, core, x));
    ASSERT_EQ(Decode(d), 0);
    EXPECT_TRUE(d.frame->m_bXBRPresent);
    d.frame->m_FrameBuffer.SetFrameWords(d.core.data(), int(d.core.size()) - 1);
    ASSERT_EQ(d.frame->DecodeCoreFrame(1), 0);
    EXPECT_FALSE(d.frame->m_bXBRPresent);
    // A frame whose header is unusable drops the component registered for it.
    std::vector<uint32_t> broken = d.core;
    broken[0] ^= 1; // not the sync word
    d.frame->m_FrameBuffer.SetFrameWords(broken.data(), int(broken.size()) - 1);
    d.frame->SetExtSubStreamComponent(KTL_STREAM_XBR, d.xbr.data(), int(d.xbr.size()));
    EXPECT_EQ(d.frame->DecodeCoreFrame(2), 5);
    d.frame->m_FrameBuffer.SetFrameWords(d.core.data(), int(d.core.size()) - 1);
    ASSERT_EQ(d.frame->DecodeCoreFrame(3), 0);
    EXPECT_FALSE(d.frame->m_bXBRPresent);
    for (unsigned mode : {unsigned(DECMODE_CORE_ONLY), unsigned(DECMODE_CORE_SUBSTREAM_ONLY)}) {
        d.frame->ResetDecodeMode();
        d.frame->SetDecodeMode(mode, true);
        ASSERT_EQ(Decode(d), 0);
        EXPECT_FALSE(d.frame->m_bXBRPresent) << mode;
    }
}

TEST(CoreXBR, FuzzSeedWithX96DecodesBothExtensions) {
    // The seed whose core frame carries X96: both extensions decode cleanly, so the fuzz target
    // starts from XBR residuals landing on the X96 bands.
    FILE* file = fopen(KTL_SOURCE_DIR "/core/fuzz/corpus_xbr/xbr5", "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes;
    for (int c = fgetc(file); c != EOF; c = fgetc(file))
        bytes.push_back(uint8_t(c));
    fclose(file);
    fuzzinput::CoreAndComponent in;
    ASSERT_TRUE(fuzzinput::SplitCoreAndComponent(bytes.data(), bytes.size(), in));
    EXPECT_EQ(in.modes, 0);
    XbrDecode d;
    d.core = in.core;
    d.xbr = std::vector<uint32_t>(in.component.begin(), in.component.end() - 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Decode(d), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(d.frame->m_bX96Present);
    EXPECT_EQ(d.frame->m_nX96Status, 0);
    EXPECT_TRUE(d.frame->m_bXBRPresent);
    EXPECT_EQ(d.frame->m_nXBRStatus, 0);
    EXPECT_TRUE(d.frame->GetDecodeMode(DECMODE_X96));
}
