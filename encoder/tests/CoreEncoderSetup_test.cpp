// The core encoder made from derived configurations: the configuration's values reach the core
// by meaning, and the layout and tables come out as worked by hand from the derivation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>
#include <string>

#include "core/Frame.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/CoreEncoderSetup.h"
#include "encoder/tests/ChSetHelpers.h"
#include "encoder/tests/LossyEncode.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/ParseHelpers.h"

using cfgtest::AddSet;
using cfgtest::QuietConfig;

namespace {

using Encode = cfgtest::LossyEncode;

// What the derivation gives, as the core encoder lays it out.
struct Expect {
    const char* what;
    int subs[5], vqsub[5], joinx[5];
    int channels;
    int subframes, ssc;
    bool sevenBit;
    int linearWidth, largest, minFirst;
    int transient, adpcm;
    int minRateBits;
    int wordBits;
    bool lfe;
};

void Check(Config_type& cfg, const CKTLEncTimeDProc& driver, const Expect& x) {
    std::unique_ptr<coreenc::CEncoder> e = CreateCoreEncoder(cfg, driver);
    ASSERT_EQ(e->Channels(), x.channels) << x.what;
    for (int c = 0; c < x.channels; ++c) {
        EXPECT_EQ(e->Frame().pSubs[c], x.subs[c]) << x.what << " channel " << c;
        EXPECT_EQ(e->Frame().pVqsub[c], x.vqsub[c]) << x.what << " channel " << c;
        EXPECT_EQ(e->Frame().pJoinx[c], x.joinx[c]) << x.what << " channel " << c;
    }
    EXPECT_EQ(e->Subframes(), x.subframes) << x.what;
    EXPECT_EQ(cfg.m_nNumSubframes, x.subframes) << x.what;
    EXPECT_EQ(e->Subsubframes(), x.ssc) << x.what;
    EXPECT_EQ(e->Limits().b7BitScales, x.sevenBit) << x.what;
    EXPECT_EQ(e->Limits().nLinearAbitsBits, x.linearWidth) << x.what;
    EXPECT_EQ(e->CoreTables().nHighestAbits, x.largest) << x.what;
    EXPECT_EQ(e->Prm().pMinAbitsChosen[0], x.minFirst) << x.what;
    EXPECT_EQ(e->Settings().nTransientLimit, x.transient) << x.what;
    EXPECT_EQ(e->Settings().nAdpcmLimit, x.adpcm) << x.what;
    EXPECT_EQ(e->MinRateBits(), x.minRateBits) << x.what;
    EXPECT_EQ(e->ExtAudio(), 0) << x.what;
    EXPECT_EQ(e->Packer()->nStrmType, x.wordBits) << x.what;
    EXPECT_EQ(e->LFE() != nullptr, x.lfe) << x.what;
    EXPECT_EQ(cfg.m_nCoreFrameSize, cfg.Plan().m_nFrameSize) << x.what;
}

TEST(CoreEncoderSetup, DVD51At1509750) {
    // SetupDVD at 1536000: nActSB 32, nVQ 28, limits 20 and 15 (AMODE 9), caps 32 and 28, no
    // joint coding; core 2009 bytes a frame of 512: 1506750 b/s, 301 kbit/s per channel: the
    // 7-bit table, 5-bit ABITS, largest 24, table {7, 6, 5, 3, 2, 1 ...}. Transients: 20 bands
    // x 5 channels; ADPCM 15.
    // Minimum rate (nSSC 2, LFE, ASPF, no CRC): fixed 111 + 5 x 45 + SSC/PSC 5 + PMODE 160 +
    // VQ 10 x 4 x 5 + LFE (2 x 2 x 2 + 1) x 8 + DSYNC 2 x 16 = 805; TMODE 140 x 2 = 280;
    // scales (140 + 20) x 7 = 1120; minimum 5 x (76 + 68 + 60 + 48 + 40 + 23 x 28) = 4680,
    // 0.8 of it 3744; ABITS 140 x 5 = 700: 16072 - 6649 = 9423.
    Encode e(2, cfgtest::kMask51, 9, 24, 48000, 1509750);
    ASSERT_EQ(e.Run(), "");
    Check(*e.q.cfg, e.q.drv,
          {"DVD 5.1",
           {32, 32, 32, 32, 32},
           {28, 28, 28, 28, 28},
           {0, 0, 0, 0, 0},
           5,
           1,
           2,
           true,
           5,
           24,
           7,
           100,
           15,
           9423,
           16,
           true});
}

TEST(CoreEncoderSetup, StereoCD) {
    // SetupCD: frame 1024 (nSSC 4), nActSB = nVQ = 32, limits 20 and 32; core 28672 bits a
    // frame: 1234800 b/s, 617 kbit/s per channel. Minimum rate (no LFE, ASPF): fixed 111 + 90 +
    // 5 + 64 + 4 x 16 = 334; TMODE 64 x 2 = 128; scales 64 x 7 = 448; minimum 2 x 4 x (38 + 34
    // + 30 + 24 + 20 + 27 x 14) = 4192, 0.8 of it 3353.6; ABITS 320: 28672 - 4583.6 = 24088.4.
    Encode e(2, cfgtest::kMaskLR, 2, 16, 44100, 0);
    ASSERT_EQ(e.Run(), "");
    Check(*e.q.cfg, e.q.drv,
          {"CD stereo", {32, 32}, {32, 32}, {0, 0}, 2, 1, 4, true, 5, 24, 7, 40, 32, 24088, 14, false});
}

TEST(CoreEncoderSetup, HD51At768000) {
    // SetupNewBackwCompAppl at 768000 for 5 channels, with its load control: nActSB 26, nVQ 20
    // and the caps alike, limits 20 and 20, no joint coding, core 1024 bytes a frame of 512:
    // 768000 b/s, 153 kbit/s per channel: the 6-bit table, 4-bit ABITS, largest 15, table
    // {5, 4, 3, 2, 1 ...}. Minimum rate (group rate 128000: ASPF 0, one DSYNC a subframe):
    // fixed 111 + 225 + 5 + PMODE 130 + VQ 10 x 6 x 5 + LFE 72 + DSYNC 16 = 859; TMODE
    // 100 x 2 = 200; scales (100 + 30) x 6 = 780; minimum 5 x (60 + 52 + 48 + 40 + 16 x 28) =
    // 3240, 0.8 of it 2592; ABITS 100 x 4 = 400: 8192 - 4831 = 3361.
    Encode e(7, cfgtest::kMask51, 9, 24, 48000, 768000);
    ASSERT_EQ(e.Run(), "");
    const KTLCoreParams& p = e.q.cfg->Plan().m_Core;
    ASSERT_EQ(p.nActSB, 26);
    ASSERT_EQ(p.nVQ, 20);
    ASSERT_EQ(p.nCoreBitsPerFrame, 8192);
    Check(*e.q.cfg, e.q.drv,
          {"HD 5.1 at 768",
           {26, 26, 26, 26, 26},
           {20, 20, 20, 20, 20},
           {0, 0, 0, 0, 0},
           5,
           1,
           2,
           false,
           4,
           15,
           5,
           100,
           20,
           3361,
           16,
           true});
}

TEST(CoreEncoderSetup, EachValueByMeaning) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    KTLCoreParams& p = c.AmendPlan().m_Core;
    c.AmendPlan().m_nFrameSize = 1024;
    c.m_nEncSampleRate = 96000;
    c.AmendPlan().m_nFrameSizeAtInputRate = 2048;
    c.m_nAMODE = 9;
    c.m_nExtendedChannels = 2;
    c.m_nLFE = 2;
    c.m_nMediaType = 3;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_bDRCEnable = true; });
    p.nCoreBitRate = 1234567;
    p.nCoreBitsPerFrame = 23456;
    p.nRATE = 17;
    p.nPrimaryChannels = 5;
    p.bXXCH = true;
    p.nCoreParts = 2;
    p.nActSB = 30;
    p.nVQ = 27;
    p.nActSBCap[0] = 25;
    p.nActSBCap[1] = 24;
    p.nVQCap[0] = 21;
    p.nVQCap[1] = 19;
    p.nJICf = 14;
    p.nJICs = 15;
    p.nExtChSBLimit = 16;
    p.nSUMF = 1;
    p.nSUMS = 1;
    p.nSecLimit[0] = 11;
    p.nSecLimit[1] = 12;
    p.nByteSetting = 31;
    p.nCoreSettings[0] = 2;
    p.nCoreSettings[1] = 0;
    p.nCoreSettings[2] = 0;
    p.nCoreSettings[3] = 6;
    p.nHuffAu = 8;
    p.bTuneA = true;
    p.bTuneB = false;
    p.bTuneC = true;
    p.bNoX96 = false;
    p.nX96SplitFreq = 19000;
    p.nBandSetting = 8;
    p.bLowRate = true;
    p.nMinusOneSetting = -1;
    p.nX96Lower = 3000;
    p.nX96Upper = 4000;
    p.nX96Setting = 3;
    p.rX96Gain = 1.5f;
    p.nCPF = 1;
    p.nASPF = 1;
    p.nTIMEF = 1;
    p.nAUXF = 0;
    p.nWordLength = 24;
    const coreenc::EncCoreSettings s = CoreEncoderSettings(c, q.drv);
    const struct {
        const char* what;
        int got, want;
    } rows[] = {
        {"N", s.nFrameSize, 1024},
        {"input rate", s.nInputRate, 96000},
        {"samples at input rate", s.nSamplesAtInputRate, 2048},
        {"core bit rate", s.nCoreBitRate, 1234567},
        {"core bits", s.nCoreFrameBits, 23456},
        {"RATE", s.nRATE, 17},
        {"AMODE", s.nAMODE, 9},
        {"primary", s.nPrimary, 5},
        {"extended", s.nExtChannels, 2},
        {"LFE", s.bLFE, 1},
        {"XXCh", s.bXXCh, 1},
        {"XXCh in core", s.bXXChInCore, 0},
        {"SUBS", s.nSubs, 30},
        {"VQSUB", s.nVqsub, 27},
        {"centre SUBS", s.nCentreSubs, 24},
        {"centre VQSUB", s.nCentreVqsub, 19},
        {"surround SUBS", s.nSurroundSubs, 25},
        {"surround VQSUB", s.nSurroundVqsub, 21},
        {"front joint", s.nFrontJoint, 14},
        {"surround joint", s.nSurroundJoint, 15},
        {"extended joint", s.nExtJoint, 16},
        {"SUMF", s.nSUMF, 1},
        {"SUMS", s.nSUMS, 1},
        {"transient limit", s.nTransientLimit, 11},
        {"ADPCM limit", s.nAdpcmLimit, 12},
        {"VQ start limit", s.nVqStartLimit, 31},
        {"carry history", s.bCarryHistory, 0},
        {"entropy limit", s.nEntropyLimit, 8},
        {"Huffman TMODE", s.bHuffTMode, 1},
        {"Huffman scales", s.bHuffScales, 0},
        {"Huffman ABITS", s.bHuffAbits, 1},
        {"reduced allocation", s.bReducedAlloc, 0},
        {"6-bit scales", s.b6BitScales, 0},
        {"budget mode", s.nCoreBudgetMode, 2},
        {"X96", s.bX96, 1},
        {"X96 in core", s.bX96InCore, 0},
        {"core limit", s.nCoreLimitHz, 19000},
        {"layout value", s.nLayoutValue, 8},
        {"X96 bands", s.nX96Bands, 64},
        {"X96 resolution", s.bX96Resolution, 0},
        {"reduced X96", s.bReducedX96, 1},
        {"X96 entropy limit", s.nX96EntropyLimit, 3},
        {"X96 ADPCM limit", s.nX96AdpcmLimit, -1},
        {"X96 minimum", s.nX96MinBits, 3000},
        {"X96 budget", s.nX96Budget, 4000},
        {"X96 revision", s.nX96RevNo, 8},
        {"CRC", s.side.bCRC, 1},
        {"DYNRNG", s.side.bDynRange, 1},
        {"media type", s.side.nMediaType, 3},
        {"LFF", s.side.nLFF, 2},
        {"ASPF", s.side.bASPF, 1},
        {"TIMEF", s.side.bTimeStamps, 1},
        {"AUXF", s.side.bAuxData, 0},
        {"side extended", s.side.nExtChannels, 2},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_FLOAT_EQ(s.fX96Feedback, 1.5f);
    EXPECT_EQ(s.nStreamWordBits, 24);
    EXPECT_EQ(s.pBankConfig, &c);
}

// Codes `frames` frames of sines and noise through the encoder the configuration made, each
// walked by the test reader and decoded by the core decoder; returns the frames' byte counts.
std::vector<int> CodeFrames(Config_type& cfg, const CKTLEncTimeDProc& driver, int frames, int amode,
                            int primary, int lff, int width) {
    std::unique_ptr<coreenc::CEncoder> e = CreateCoreEncoder(cfg, driver);
    const int n = cfg.Plan().m_nFrameSize, len = n / 32, row = 4 + len;
    const int words = (8 * cfg.Plan().m_Core.nProjFSIZE + width - 1) / width;
    std::vector<int> buffer(size_t(words), 0);
    e->SetWordBuffer(buffer.data(), words);
    std::vector<float> in(size_t(e->SizedChannels() * 32 * row), 0.0f);
    std::vector<int> recon(in.size(), 0);
    e->AttachSubbands(in.data(), recon.data(), 32, row);
    std::vector<float> lfe(size_t(n), 0.0f);
    CFrame decoder;
    decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
    std::vector<int> sizes;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < primary; ++c)
            for (int k = 0; k < 32; ++k)
                for (int i = 0; i < len; ++i)
                    in[size_t((c * 32 + k) * row + 4 + i)] =
                        float(3.0e5 * std::pow(0.85, k) * std::sin(0.07 * (k + 1) * (f * len + i) + c) +
                              1.0e3 * std::cos(1.7 * (f * len + i) * (k + 3)));
        for (int i = 0; i < n; ++i)
            lfe[size_t(i)] = float(2.0e6 * std::sin(0.003 * (f * n + i)));
        const coreenc::CEncoder::FrameResult r = e->KTLEncoder(f, f * n, lfe.data());
        EXPECT_LE(r.nBitsUsed, 8 * r.nCoreBytes);
        std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, width);
        bits.resize(size_t(8 * r.nCoreBytes), 0);
        const packtest::ReadFrame rf = packtest::ReadCoreFrame(bits, 0);
        EXPECT_EQ(rf.sync, 0x7FFE8001u);
        EXPECT_EQ(rf.amode, amode);
        EXPECT_EQ(rf.pchs + 1, primary);
        EXPECT_EQ(rf.lff, lff);
        EXPECT_EQ(rf.nblks, n / 32 - 1);
        EXPECT_EQ(rf.sfreq, cfg.Plan().m_Core.nSFREQ);
        EXPECT_EQ(rf.rate, cfg.Plan().m_Core.nRATE);
        EXPECT_EQ(rf.vernum, cfg.Plan().m_Core.nVERNUM);
        sizes.push_back(rf.fsize + 1);
        std::vector<uint32_t> w = packtest::Words32(bits);
        decoder.m_FrameBuffer.SetFrameWords(w.data(), int(w.size()) - 1);
        decoder.m_FrameBuffer.m_bInSync = true;
        EXPECT_EQ(decoder.DecodeCoreFrame(f), 0) << f;
    }
    return sizes;
}

TEST(CoreEncoderSetup, DerivedConfigurationsCodeFramesOfTheirSize) {
    // 5.1/48/24 at 1509.75 kbit/s on media type 2: every frame 2013 bytes (the core's 2009
    // bytes of content padded to the media's frame); stereo 44.1/16 on CD: 14-bit words, frames
    // of 28672 bits (3584 bytes); stereo at 768 kbit/s on media type 7: 8192 bits (1024 bytes) a frame of
    // 512.
    struct Case {
        const char* what;
        int media;
        uint32_t mask;
        int amode, bits, rate, bitRate;
        int primary, lff, width, bytes;
    } cases[] = {
        {"5.1 at 1509.75 on 2", 2, cfgtest::kMask51, 9, 24, 48000, 1509750, 5, 2, 16, 2013},
        {"stereo CD", 2, cfgtest::kMaskLR, 2, 16, 44100, 0, 2, 0, 14, 3584},
        {"stereo at 768 on 7", 7, cfgtest::kMaskLR, 2, 24, 48000, 768000, 2, 0, 16, 1024},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Encode e(k.media, k.mask, k.amode, k.bits, k.rate, k.bitRate);
        ASSERT_EQ(e.Run(), "");
        const std::vector<int> sizes = CodeFrames(*e.q.cfg, e.q.drv, 4, k.amode, k.primary, k.lff, k.width);
        EXPECT_EQ(sizes, std::vector<int>(4, k.bytes));
    }
}

TEST(CoreEncoderSetup, RefusalsReachTheConfigurationsError) {
    // A core budget below the minimum allocation, and a frame size without a subframe
    // structure, end as the configuration's error with the core's text (kept with the blank
    // line the error report adds).
    struct Case {
        int coreBits, frameSize;
        const char* text;
    } cases[] = {
        {4000, 1024,
         "CEncoder::CEncoder(): Bit rate too low to satisfy minimum bit allocation. Consider "
         "turning on joint intensity coding and reduce the number of active subbands.\n\n"},
        {28672, 768, "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.\n\n"},
    };
    for (const Case& k : cases) {
        Encode e(2, cfgtest::kMaskLR, 2, 16, 44100, 0);
        ASSERT_EQ(e.Run(), "");
        Config_type& c = *e.q.cfg;
        c.AmendPlan().m_Core.nCoreBitsPerFrame = k.coreBits;
        c.AmendPlan().m_nFrameSize = k.frameSize;
        std::string thrown;
        try {
            CreateCoreEncoder(c, e.q.drv);
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, "PROGRAM TERMINATED") << k.frameSize;
        EXPECT_EQ(std::string(c.GetLastMessage()), k.text);
    }
}

} // namespace
