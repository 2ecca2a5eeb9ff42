// The core encoder object: construction from plain settings, the per-encode set-up, the
// minimum-rate check and the refusals, against values worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/EncCoreEncoder.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/tests/EncPlainDecoder.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

// Stereo at 48 kHz, 300 kbit/s per channel, a frame of N samples with a generous budget.
EncCoreSettings Stereo(int n = 512) {
    EncCoreSettings s;
    s.nFrameSize = n;
    s.nSamplesAtInputRate = n;
    s.nCoreBitRate = 600000;
    s.nCoreFrameBits = 100000;
    return s;
}

// 5.1 layout: AMODE 9, five primary channels and an LFE.
EncCoreSettings FiveOne(int kbitPerChannel) {
    EncCoreSettings s = Stereo();
    s.nAMODE = 9;
    s.nPrimary = 5;
    s.bLFE = true;
    s.nCoreBitRate = kbitPerChannel * 1000 * 5;
    return s;
}

// Eight coded channels: the 5.1 layout with three XXCh channels, 300 kbit/s per channel.
EncCoreSettings EightChannels() {
    EncCoreSettings s = FiveOne(300);
    s.nExtChannels = 3;
    s.bXXCh = true;
    s.nCoreBitRate = 300000 * 8;
    return s;
}

std::string SetupRefusal(const EncCoreSettings& s) {
    try {
        CEncoder e(s);
        e.SetupAudioChSubb();
    } catch (const EncSetupError& error) {
        return error.what();
    } catch (const char* text) {
        return text;
    }
    return "";
}

TEST(EncEncoder, FrameGeometryAndItsRefusal) {
    EncCoreSettings s = Stereo(3840);
    CEncoder e(s);
    EXPECT_EQ(e.Subframes(), 5);
    EXPECT_EQ(e.Subsubframes(), 3);
    EXPECT_EQ(e.X96Vectors(), 2);
    e.SetupAudioChSubb();
    EXPECT_EQ(e.SB().nSamplesPerFrame, 120);
    // A construction that fails frees what it made and nothing else (the sanitizer build checks
    // for leaks and double frees).
    s.nFrameSize = 768;
    EXPECT_EQ(SetupRefusal(s), "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.");
}

TEST(EncEncoder, LimitsAt153And154KbitPerChannel) {
    struct Case {
        int kbit;
        bool sevenBit;
        int width, largest, scaleEntries;
    } cases[] = {{153, false, 4, 15, 63}, {154, true, 5, 24, 125}};
    for (const Case& c : cases) {
        CEncoder e(FiveOne(c.kbit));
        e.SetupAudioChSubb();
        EXPECT_EQ(e.Limits().b7BitScales, c.sevenBit) << c.kbit;
        EXPECT_EQ(e.Limits().nLinearAbitsBits, c.width) << c.kbit;
        EXPECT_EQ(e.CoreTables().nHighestAbits, c.largest) << c.kbit;
        EXPECT_EQ(e.SB().pScaleTable->GetMaxIndex() + 1, c.scaleEntries) << c.kbit;
        // Every channel starts with the linear codes of its widths.
        for (int ch = 0; ch < 5; ++ch) {
            EXPECT_EQ(e.BookFrame().pSHuff[ch], c.sevenBit ? 6 : 5) << c.kbit;
            EXPECT_EQ(e.BookFrame().pBHuff[ch], c.width + 1) << c.kbit;
            EXPECT_EQ(e.BookFrame().pTHuff[ch], 3) << c.kbit;
        }
        EXPECT_FALSE(e.AllocFrame().bHuffAbits);
        EXPECT_FALSE(e.AllocFrame().bHuffScales);
    }
}

TEST(EncEncoder, SettingsTheCoreNarrows) {
    EncCoreSettings s = FiveOne(300);
    s.nVqsub = 20;
    s.nTransientLimit = 25; // lowered to VQSUB 20, then 20 per primary channel
    s.nAdpcmLimit = -3;     // raised to 0
    s.nEntropyLimit = 14;   // limited to 10
    s.nInputRate = 96000;
    s.nSamplesAtInputRate = 1024;
    s.nFILTS = 1;
    s.nCoreLimitHz = 22000;
    s.nX96LimitHz = 20000;
    s.bX96Resolution = true;
    s.nX96EntropyLimit = 9;
    CEncoder e(s);
    EXPECT_EQ(e.Settings().nTransientLimit, 20 * 5);
    EXPECT_EQ(e.Settings().nAdpcmLimit, 0);
    EXPECT_EQ(e.Settings().nEntropyLimit, 10);
    EXPECT_EQ(e.Settings().nFILTS, 0);
    EXPECT_EQ(e.Settings().nCoreLimitHz, 20250);
    EXPECT_EQ(e.Settings().nX96LimitHz, 24000);
    EXPECT_EQ(e.Settings().nX96EntropyLimit, 7);
    EXPECT_FLOAT_EQ(e.AllocFactor(), 1.2f);
    EXPECT_FLOAT_EQ(e.X96AllocFactor(), 1.2f);
    // With X96 the core keeps no high-frequency VQ: the default VQSUB becomes 32, after the
    // limits were lowered to the configured 20.
    s.bX96 = true;
    s.nVqsub = 20;
    CEncoder x(s);
    EXPECT_EQ(x.Settings().nVqsub, 32);
    EXPECT_EQ(x.Settings().nTransientLimit, 20 * 5);
    // At 88.2 kHz the other pair of limits.
    s.nInputRate = 88200;
    CEncoder y(s);
    EXPECT_EQ(y.Settings().nCoreLimitHz, 18605);
    EXPECT_EQ(y.Settings().nX96LimitHz, 22500);
}

TEST(EncEncoder, X96AllocationSettings) {
    struct Case {
        bool resolution, reduced;
        int width, largest, sel;
    } cases[] = {{true, false, 4, 15, 10},
                 {true, true, 4, 15, 10},
                 {false, false, 3, 7, 6},
                 {false, true, 3, 7, 6}}; // standard resolution: a decoder reads ABITS up to 7
    for (const Case& c : cases) {
        EncCoreSettings s = Stereo();
        s.bX96Resolution = c.resolution;
        s.bReducedX96 = c.reduced;
        CEncoder e(s);
        EXPECT_EQ(e.X96AbitsLinearBits(), c.width);
        EXPECT_EQ(e.X96LargestAbits(), c.largest);
        EXPECT_EQ(e.X96SelCount(), c.sel);
        EXPECT_EQ(e.Settings().side.nX96SelCount, c.sel); // the X96 call's SEL fields
        EXPECT_EQ(e.X96Tables().nHighestAbits, c.largest);
        EXPECT_TRUE(e.X96Tables().bX96);
        // nSSC 2: one vector index of 10 bits leads; the core's first step loses it.
        EXPECT_EQ(e.X96Tables().nStepCost[0], 10);
        EXPECT_EQ(e.X96Tables().nStepCost[1], 14 * 2 - 10);
    }
}

TEST(EncEncoder, ExtensionAudioChoice) {
    struct Case {
        const char* what;
        int ext;
        bool xxch, xxchInCore, x96, x96InCore;
        int budgetMode, extAudio, id;
    } cases[] = {
        {"XCh", 1, false, true, false, true, 1, 1, 0},
        {"XXCh in core", 2, true, true, true, true, 1, 1, 6},
        {"XXCh outside, X96 in core", 2, true, false, true, true, 1, 1, 2},
        {"X96 with a fixed core", 0, false, true, true, true, 2, 0, 0},
        {"X96 outside", 0, false, true, true, false, 1, 0, 0},
        {"nothing", 0, false, true, false, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        EncCoreSettings s = FiveOne(300);
        s.nExtChannels = c.ext;
        s.bXXCh = c.xxch;
        s.bXXChInCore = c.xxchInCore;
        s.bX96 = c.x96;
        s.bX96InCore = c.x96InCore;
        s.nCoreBudgetMode = c.budgetMode;
        CEncoder e(s);
        EXPECT_EQ(e.ExtAudio(), c.extAudio) << c.what;
        EXPECT_EQ(e.ExtAudioId(), c.id) << c.what;
    }
}

TEST(EncEncoder, ArraysOfTheSetUp) {
    EncCoreSettings s = EightChannels();
    CEncoder e(s);
    e.SetupAudioChSubb();
    EXPECT_EQ(e.Channels(), 8);
    EXPECT_EQ(e.TotalChannels(), 9);
    EXPECT_EQ(e.SizedChannels(), 9);
    EXPECT_EQ(e.Bands(), 32);
    const EncCoreFrame& f = e.Frame();
    const int params = e.Subframes() * 9 * 32;
    for (int i = 0; i < params; ++i) {
        EXPECT_EQ(e.VQIndex()[i], 255);
        EXPECT_EQ(f.pPMode[i], 0);
    }
    EXPECT_EQ(f.nChannels, 8);
    EXPECT_EQ(f.nParamChannels, 9);
    // Thresholds of factor 2.0: 8.0 at band 0, 16.0 at band 19, 1998.0 above.
    for (int c = 0; c < 8; ++c) {
        EXPECT_FLOAT_EQ(f.pThreshold[32 * c], 8.0f);
        EXPECT_FLOAT_EQ(f.pThreshold[32 * c + 19], 16.0f);
        EXPECT_FLOAT_EQ(f.pThreshold[32 * c + 20], 1998.0f);
    }
    // Above 48 kHz the per-frame arrays hold 64 bands.
    s.nInputRate = 96000;
    s.nSamplesAtInputRate = 1024;
    CEncoder h(s);
    h.SetupAudioChSubb();
    EXPECT_EQ(h.Bands(), 64);
    EXPECT_EQ(h.Frame().nParamBands, 64);
    // Freed and made again.
    h.DeleteEncoderVar();
    EXPECT_EQ(h.SizedChannels(), 0);
    EXPECT_EQ(h.Frame().pPower, nullptr);
    h.Init_Channels();
    EXPECT_NE(h.Frame().pPower, nullptr);
}

TEST(EncEncoder, ResidualPowerOfEveryChannel) {
    // Eight coded channels (5 primary, 3 XXCh): the residual of the last one has its own entry.
    CEncoder e(EightChannels());
    e.SetupAudioChSubb();
    const int rows = 32, length = 4 + 16;
    std::vector<float> in(std::size_t(e.SizedChannels() * rows * length), 0.0f);
    std::vector<int> recon(in.size(), 0);
    e.AttachSubbands(in.data(), recon.data(), rows, length);
    // Channel 7, band 3: samples 2.0 against a reconstruction of 0 and 1.
    for (int n = 0; n < 16; ++n) {
        in[std::size_t((7 * rows + 3) * length + 4 + n)] = 2.0f;
        recon[std::size_t((7 * rows + 3) * length + 4 + n)] = n % 2;
    }
    CalcCoreBandResPower(e.Frame(), 0, 8, 0);
    for (int c = 0; c < 7; ++c)
        EXPECT_FLOAT_EQ(e.ResPower()[c], 0.0f) << c;
    EXPECT_FLOAT_EQ(e.ResPower()[7], 8 * 4.0f + 8 * 1.0f);
}

TEST(EncEncoder, LayoutThroughTheEncoder) {
    EncCoreSettings s = FiveOne(300);
    s.nSubs = s.nVqsub = 30;
    s.nCentreSubs = 24;
    s.nCentreVqsub = 20;
    s.nSurroundSubs = 26;
    s.nSurroundVqsub = 40; // above 31: the default
    s.nFrontJoint = 32;    // 32 or more: no joint channel
    s.nSurroundJoint = 12;
    CEncoder e(s);
    e.SetupAudioChSubb();
    const int subs[5] = {24, 30, 30, 26, 12}, vqsub[5] = {20, 30, 30, 30, 12}, joinx[5] = {0, 0, 0, 0, 4};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(e.Frame().pSubs[c], subs[c]) << c;
        EXPECT_EQ(e.Frame().pConfigSubs[c], subs[c]) << c;
        EXPECT_EQ(e.Frame().pVqsub[c], vqsub[c]) << c;
        EXPECT_EQ(e.Frame().pJoinx[c], joinx[c]) << c;
    }
    // X96 joint test: a budget per channel below T = 512 x 160000 x 64 / (48000 x 64) = 1706.67
    // joins the right front and right surround channels in X96 from band 32.
    s.nX96Budget = 5 * 1706;
    CEncoder x(s);
    x.SetupAudioChSubb();
    const int x96joinx[5] = {0, 0, 2, 0, 4};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(x.X96Joinx()[c], x96joinx[c]) << c;
        EXPECT_EQ(x.X96Top()[c], x96joinx[c] ? 63 : 64) << c;
    }
    EXPECT_EQ(x.Layout().nX96JointStart, 32);
}

TEST(EncEncoder, RefusalTexts) {
    EncCoreSettings amode3 = Stereo();
    amode3.nAMODE = 3;
    amode3.nSUMF = 1;
    EncCoreSettings sumJoint = Stereo();
    sumJoint.nSUMF = 1;
    sumJoint.nFrontJoint = 10;
    EncCoreSettings surround = FiveOne(300);
    surround.nSUMS = 1;
    surround.nSurroundJoint = 10;
    EncCoreSettings joint = FiveOne(300);
    joint.nFrontJoint = 28;
    joint.nSubs = 20; // the source has fewer active bands than its joint channel
    joint.nVqsub = 20;
    EncCoreSettings low = Stereo();
    low.nCoreFrameBits = 1000;
    struct Case {
        const EncCoreSettings* s;
        const char* text;
    } cases[] = {
        {&amode3, "CEncoder::CEncode(): When AMODE=3, the left and right channels are already "
                  "sum/difference encoded, so can not turn the front sum/difference mode on."},
        {&sumJoint, "CEncoder::CEncode(): ERROR in configuration of FRONT channels, sum/diff and "
                    "joint intensity coding do not mix."},
        {&surround, "CEncoder::CEncode(): ERROR in configuration of SURROUNDING channels: "
                    "sum/diff and joint intensity coding do not mix."},
        {&joint, "EncoderConfigError"},
        {&low, "CEncoder::CEncoder(): Bit rate too low to satisfy minimum bit allocation. "
               "Consider turning on joint intensity coding and reduce the number of active "
               "subbands."},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetupRefusal(*c.s), c.text);
        testing::internal::GetCapturedStdout();
    }
}

TEST(EncEncoder, MinimumRateAtItsEdge) {
    // Stereo, N = 256 (one subframe of one subsubframe), 300 kbit/s per channel, SUBS = VQSUB
    // = 32, no CRC. Fixed: header 120 + SUBFS 4 + PCHS 3 - 16 = 111, channel headers 2 x 45,
    // SSC + PSC 5, PMODE 64, DSYNC 16: 286. TMODE: none at nSSC 1. Scales: 64 bands at ABITS 1,
    // 7 bits each: 448. Minimum: table {7, 6, 5, 3, 2, then 1} costs 38 + 34 + 30 + 24 + 20 +
    // 27 x 14 = 524 per channel, 1048 in all, of which 0.8 counts. ABITS: 64 x 5 = 320.
    // b = budget - 286 - 448 - 838.4 - 320 = budget - 1892.4, truncated.
    EncCoreSettings s = Stereo(256);
    s.nCoreFrameBits = 1892;
    {
        CEncoder e(s);
        e.SetupAudioChSubb();
        EXPECT_EQ(e.MinRateBits(), 0);
        EXPECT_EQ(e.Prm().pMinAbitsChosen[0], 7);
        EXPECT_EQ(e.PrimaryCount(), 2);
    }
    s.nCoreFrameBits = 1891;
    CEncoder e(s);
    EXPECT_THROW(e.SetupAudioChSubb(), EncSetupError);
    EXPECT_EQ(e.MinRateBits(), -1);
    // The primary count raised for the check is back after the refusal.
    EXPECT_EQ(e.PrimaryCount(), 2);
    // A low-bit-rate encode ends its set-up after the layout: no check.
    s.bLowBitRate = true;
    CEncoder lbr(s);
    EXPECT_NO_THROW(lbr.SetupAudioChSubb());
}

TEST(EncEncoder, MinimumTablesByRate) {
    // Core: by rate per channel over core and extended channels, or over the core channels
    // alone when XXCh travels outside the core substream (650000 over 7 channels is 92 kbit/s,
    // over 5 it is 130). X96: by X96 bits per band.
    struct Case {
        int rate, ext;
        bool xxchOutside;
        int coreFirst;
    } cases[] = {{256000 * 5, 0, false, 7}, {255999 * 5, 0, false, 5}, {128000 * 5, 0, false, 5},
                 {127999 * 5, 0, false, 3}, {130000 * 5, 2, false, 3}, {130000 * 5, 2, true, 5}};
    for (const Case& c : cases) {
        EncCoreSettings s = FiveOne(300);
        s.nCoreBitRate = c.rate;
        s.nExtChannels = c.ext;
        s.bXXCh = c.ext > 1;
        s.bXXChInCore = !c.xxchOutside;
        CEncoder e(s);
        e.SetupAudioChSubb();
        EXPECT_EQ(e.Prm().pMinAbitsChosen[0], c.coreFirst) << c.rate << " " << c.ext;
    }
    // h = X96 minimum bits x 48000 / (512 x 64 x 2) = bits x 0.732421875, truncated: 1500 at
    // 2048 bits, 2500 at 3414 (2500.39), 3500 at 4779 (3500.24).
    const int x96[][3] = {{2047, 1499, 1}, {2048, 1500, 2}, {3413, 2499, 2},
                          {3414, 2500, 3}, {4778, 3499, 3}, {4779, 3500, 5}};
    for (const auto& c : x96) {
        EncCoreSettings s = Stereo();
        s.nX96MinBits = c[0];
        CEncoder e(s);
        e.SetupAudioChSubb();
        EXPECT_EQ(e.X96BitsPerBand(), c[1]) << c[0];
        EXPECT_EQ(e.Prm().pX96MinAbitsChosen[0], c[2]) << c[0];
    }
}

TEST(EncEncoder, LFEChannelAndPacker) {
    // With an LFE and the banks' record the set-up makes the LFE channel on that record, to
    // which the constructor gave the frame and subframe sizes; the packer takes the stream
    // word width.
    CoreBankConfig bank;
    bank.m_bLossy = true;
    bank.m_nLFE = 2;
    EncCoreSettings s = FiveOne(300);
    s.nFrameSize = s.nSamplesAtInputRate = 4096;
    s.nCoreFrameBits = 400000;
    s.nStreamWordBits = 14;
    s.pBankConfig = &bank;
    CEncoder e(s);
    EXPECT_EQ(bank.m_nCoreFrameSize, 4096);
    EXPECT_EQ(bank.m_nNumSubframes, 4);
    EXPECT_EQ(e.LFE(), nullptr);
    EXPECT_EQ(e.Packer(), nullptr);
    e.SetupAudioChSubb();
    ASSERT_NE(e.LFE(), nullptr);
    ASSERT_NE(e.Packer(), nullptr);
    EXPECT_EQ(e.Packer()->nStrmType, 14);
    // No LFE channel without an LFE, or without a record to work on.
    s.bLFE = false;
    CEncoder none(s);
    none.SetupAudioChSubb();
    EXPECT_EQ(none.LFE(), nullptr);
    s.bLFE = true;
    s.pBankConfig = nullptr;
    CEncoder noRecord(s);
    noRecord.SetupAudioChSubb();
    EXPECT_EQ(noRecord.LFE(), nullptr);
    EXPECT_EQ(noRecord.Packer()->nStrmType, 14);
}

TEST(EncEncoder, ItsViewsCarryFramesThroughTheStages) {
    // Stereo, N = 512, 300 kbit/s per channel with a core budget of 5000 bits a frame; SUBS 28,
    // VQSUB 24; the encoder's own arrays, tables and records drive the analysis and the loop
    // over 12 frames of sines and noise, whose reconstruction (history carried) must equal the
    // plain decoder's and whose bits left must equal the side bits less plain counts of linear
    // ABITS and the sample codes.
    EncCoreSettings s = Stereo();
    s.nCoreFrameBits = 5000;
    s.nSubs = 28;
    s.nVqsub = 24;
    s.nTransientLimit = 8;
    s.nAdpcmLimit = 4;
    s.nEntropyLimit = 6;
    CEncoder e(s);
    e.SetupAudioChSubb();
    const int rows = 32, len = 16, rowLength = 4 + len;
    std::vector<float> in(std::size_t(e.SizedChannels() * rows * rowLength), 0.0f);
    std::vector<int> recon(in.size(), 0);
    e.AttachSubbands(in.data(), recon.data(), rows, rowLength);
    EncCoreFrame& f = e.Frame();
    EncBookFrame& b = e.BookFrame();
    EncQuantizeFrame q;
    q.pCore = &f;
    q.pAlloc = &e.AllocFrame();
    q.pIO = &e.SB();
    q.pBooks = &e.Books();
    q.tables = e.CoreTables();
    q.pVQIndex = e.VQIndex();
    q.nEntropyLimit = e.Settings().nEntropyLimit;
    q.SideBits = [&e](int end, int first) {
        return GuessSideBits(e.Books(), e.AllocFrame(), e.Settings().side, end, first);
    };
    EncQuantizeState state;
    state.fAllocFactor = e.AllocFactor();
    EncAdpcmState adpcm;
    enctest::Lcg rng;
    std::vector<int64_t> history(std::size_t(2 * rows * 4), 0);
    for (int frame = 0; frame < 12; ++frame) {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < rows; ++k)
                for (int n = 0; n < len; ++n) {
                    const double t = frame * len + n;
                    in[std::size_t((c * rows + k) * rowLength + 4 + n)] = float(
                        1.0e5 * std::pow(0.8, k) * (std::sin(0.09 * (k + 1) * t + c) + 0.3 * rng.Next()));
                }
        float power = 0.0f;
        for (int c = 0; c < 2; ++c) {
            b.pSubs[c] = 28;
            b.pVqsub[c] = 24;
            power += CPrmCh_Sigma(f, 28, 0, c);
        }
        q.fAllPower = power;
        TMode(f, 0, e.Settings().nVqStartLimit, e.Settings().nTransientLimit);
        EncAdpcmSettings a;
        a.nLimit = e.Settings().nAdpcmLimit;
        ADPCM(&e.SB(), f, adpcm, a);
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 28; ++k) {
                EncBandFrame band = BandView(q, c, k);
                CSB_QuantizeScales(&e.SB(), band);
                if (k >= 24) CSB_VQ(&e.SB(), band);
            }
            CPrmCh_ShapeSigma(f, e.Prm().fShapingWeight, 28, 0, c);
        }
        const int left = Quantize(q, state, 2, 0, e.CoreBudget());
        int plain = 0;
        for (int c = 0; c < 2; ++c) {
            std::vector<std::pair<int, const int*>> bands;
            for (int k = 0; k < b.pVqsub[c]; ++k) {
                const int at = f.ParamAt(0, c, k);
                if (b.pAbits[at] > 0) bands.emplace_back(b.pAbits[at], b.pIndex + at * len);
            }
            plain += b.pVqsub[c] * e.Limits().nLinearAbitsBits +
                     plain::PlainClassBits(bands, e.Settings().nEntropyLimit, len, true);
        }
        EXPECT_EQ(left, state.nSideBits - plain) << frame;
        EXPECT_GE(left, 0) << frame;
        for (int c = 0; c < 2; ++c)
            CPrmCh_ClearUnusedBands(f, c);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < rows; ++k) {
                const int at = f.ParamAt(0, c, k);
                int64_t* h = history.data() + (c * rows + k) * 4;
                std::vector<int64_t> want(len, 0);
                if (k < b.pVqsub[c]) {
                    std::vector<int> idx(b.pIndex + at * len, b.pIndex + (at + 1) * len);
                    want =
                        plain::PlainDecodeBand({b.pAbits[at]}, {f.pPMode[at]}, {f.pPVQ[at]}, {f.pTMode[at]},
                                               {f.pScales[2 * at], f.pScales[2 * at + 1]}, idx, h, len);
                } else if (k < b.pSubs[c]) {
                    for (int n = 0; n < len; ++n)
                        want[std::size_t(n)] = plain::PlainVQ(e.VQIndex()[at], n, int64_t(f.pScales[2 * at]));
                }
                for (int n = 0; n < len; ++n)
                    ASSERT_EQ(f.ReconRow(c, k)[n], want[std::size_t(n)]) << frame << " " << c << " " << k;
                for (int i = 0; i < 4; ++i)
                    h[i] = want[std::size_t(len - 4 + i)];
            }
        UpdateADPCMHistory(f, 0, 2, 0);
    }
}

} // namespace
