// The core encoder's frame entry: KTLEncoder codes whole frames from subband samples into the
// caller's word buffer; the test reader (written from the field tables) walks them (SYNC,
// NBLKS, FSIZE + 1 = the frame's bytes, header choices, LFE codes), the core decoder reads them
// back to the encoder's own reconstruction bit for bit, and the budget holds. Then the
// saturation report's lines by time, and the refusals of what the entry does not code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/EncCoreEncoder.h"
#include "core/internal/EncSaturation.h"
#include "core/Frame.h"
#include "core/tests/EncTestFrames.h"
#include "core/tests/ReportCapture.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/XXChReader.h"

namespace {

using namespace coreenc;

struct Case {
    const char* what;
    int amode, primary, lfe; // lfe: the LFE flag (0 none, 2 by 64)
    int frameSize, rate, bitRate, width, frameBytes;
    int cpf, aspf, dialnorm;
    bool timeStamps;
    int sumf;
};

// Deterministic subband samples of frame `frame`: tones falling with the band, noise, and in
// frame 3 a burst in band 1 of channel 0 far above full scale, even halved by
// sum/difference (saturates the quantiser).
void MakeSubbands(std::vector<float>& in, int channels, int rowLength, int len, int frame,
                  enctest::Lcg& rng) {
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < len; ++n) {
                const double t = double(frame * len + n);
                double x = 4.0e5 * std::pow(0.8, k) * std::sin(0.05 * (k + 1) * t + c) +
                           2.0e4 * std::pow(0.9, k) * rng.Next();
                if (frame == 3 && c == 0 && k == 1) x = (n % 2 ? 1 : -1) * 2.0e7;
                in[size_t((c * 32 + k) * rowLength + 4 + n)] = float(x);
            }
}

TEST(EncFrame, SaturationLinesAtMostOnePerTenSeconds) {
    // The process-wide report time starts 20 seconds before 0.
    EXPECT_EQ(ProcessSaturationTime().load(), -20.0f);
    // Frame 1875 of 512 samples at 48 kHz lies at 20 s; 4 s later still one line, 11 s two.
    EXPECT_EQ(SaturationTime(1875, 512, 48000), 20.0f);
    struct {
        float first, second;
        int lines;
        const char* text;
    } cases[] = {
        {0.0f, 5.0f, 1, "\t\t0:0:0.000\n"},
        {0.0f, 11.0f, 2, "\t\t0:0:0.000\n\t\t0:0:11.000\n"},
        {3725.5f, 3730.5f, 1, "\t\t1:2:5.500\n"},
        {3725.5f, 3736.75f, 2, "\t\t1:2:5.500\n\t\t1:2:16.750\n"},
    };
    const std::string heading =
        "Warning : Quantizer saturation occured at the following time instances\n\t  (+/- 10msec):\n ";
    // The lines reach the sink set on the core's channel, and the flush after each.
    for (const auto& k : cases) {
        std::atomic<float> t{kSaturationReportStart};
        ReportCapture reports;
        const int lines = ReportSaturation(t, k.first) + ReportSaturation(t, k.second);
        EXPECT_EQ(lines, k.lines);
        EXPECT_EQ(reports.out, heading + k.text);
        EXPECT_EQ(reports.err, "");
        EXPECT_EQ(reports.flushes, std::vector<ktlreport::Stream>(size_t(k.lines), ktlreport::Stream::Out));
    }
    // With no sink set, the default one prints the same text to standard output.
    std::atomic<float> t{kSaturationReportStart};
    testing::internal::CaptureStdout();
    const int lines = ReportSaturation(t, 0.0f) + ReportSaturation(t, 11.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), heading + "\t\t0:0:0.000\n\t\t0:0:11.000\n");
    EXPECT_EQ(lines, 2);
}

TEST(EncFrame, EncodesSaturatingAtOnceShareOneReportTime) {
    // Eight encodes of one process meet saturation in the same second at once, each in its own
    // thread: the shared report time lets exactly one of them print, and the heading comes once,
    // right before that line. Repeated, so that the threads really do overlap.
    const std::string want = "Warning : Quantizer saturation occured at the following time instances\n"
                             "\t  (+/- 10msec):\n \t\t0:0:5.000\n";
    for (int round = 0; round < 200; ++round) {
        std::atomic<float> t{kSaturationReportStart};
        std::atomic<int> ready{0}, lines{0};
        ReportCapture reports;
        std::vector<std::thread> encodes;
        for (int i = 0; i < 8; ++i)
            encodes.emplace_back([&] {
                ++ready;
                while (ready.load() < 8) {
                }
                lines += ReportSaturation(t, 5.0f);
            });
        for (std::thread& e : encodes)
            e.join();
        EXPECT_EQ(lines.load(), 1) << round;
        EXPECT_EQ(t.load(), 5.0f);
        ASSERT_EQ(reports.out, want) << round;
    }
}

TEST(EncFrame, FramesWalkDecodeToTheReconstructionAndKeepTheirBudget) {
    const Case cases[] = {
        {"5.1 at 1509.75 kbit/s, 2013-byte frames, CRC places", 9, 5, 2, 512, 48000, 1509750, 16, 2013, 1, 0,
         31, false, 0},
        {"stereo 48 kHz at 768 kbit/s, sum/difference, time stamps", 2, 2, 0, 512, 48000, 768000, 16, 1024, 0,
         0, 15, true, 1},
        {"stereo 44.1 kHz on 14-bit words", 2, 2, 0, 512, 44100, 1411200, 14, 2048, 0, 0, 20, false, 0},
        {"mono 1024 at 48 kHz, ASPF", 0, 1, 0, 1024, 48000, 192000, 16, 512, 0, 1, 16, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CoreBankConfig bank;
        bank.m_bLossy = true;
        bank.m_nLFE = k.lfe;
        EncCoreSettings s = enctest::FrameEntrySettings(k.frameSize, k.rate, k.bitRate, k.frameBytes, k.amode,
                                                        k.primary, k.lfe > 0, k.sumf, &bank);
        s.nSubs = 30;
        s.nVqsub = 26;
        s.nStreamWordBits = k.width;
        CEncoder e(s);
        e.SetupAudioChSubb();
        EncCoreHeader hdr;
        hdr.nAMODE = k.amode;
        hdr.nCPF = k.cpf;
        hdr.nASPF = k.aspf;
        hdr.nDialNorm = k.dialnorm;
        hdr.nSFREQ = k.rate == 48000 ? 13 : 12;
        hdr.nTIMEF = k.timeStamps ? 1 : 0;
        EncAuxSettings aux;
        aux.nAlignBits = k.width == 16 ? 32 : k.width == 14 ? 224 : 96;
        aux.bTimeStamps = k.timeStamps;
        e.SetFrameFormat(hdr, aux, {});
        const int words = (8 * k.frameBytes + k.width - 1) / k.width;
        std::vector<int> buffer(size_t(words) + 2, 0x5A5A); // two guard words past the frame
        e.SetWordBuffer(buffer.data(), words);

        const int len = k.frameSize / 32, rowLength = 4 + len;
        std::vector<float> in(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
        std::vector<int> recon(in.size(), 0);
        e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
        std::vector<float> lfe(size_t(k.frameSize), 0.0f);
        enctest::Lcg rng;
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        int saturated = 0;
        for (int frame = 0; frame < 6; ++frame) {
            MakeSubbands(in, k.primary, rowLength, len, frame, rng);
            for (int n = 0; n < k.frameSize; ++n)
                lfe[size_t(n)] = float(3.0e6 * std::sin(0.004 * (frame * k.frameSize + n)));
            const CEncoder::FrameResult r = e.KTLEncoder(frame, frame * k.frameSize, lfe.data());
            saturated += r.bSaturated;
            EXPECT_EQ(r.bSaturated, frame == 3) << frame;
            ASSERT_EQ(r.nCoreBytes, k.frameBytes);
            ASSERT_LE(r.nBitsUsed, 8 * k.frameBytes);
            EXPECT_GE(r.nBitsLeft, 0);
            EXPECT_EQ(buffer[size_t(words)], 0x5A5A);
            EXPECT_EQ(buffer[size_t(words) + 1], 0x5A5A);
            // The words past what was packed are cleared.
            for (int i = (r.nBitsUsed + k.width - 1) / k.width; i < words; ++i)
                ASSERT_EQ(buffer[size_t(i)], 0) << i;

            std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, k.width);
            bits.resize(size_t(8 * k.frameBytes), 0);
            const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
            EXPECT_EQ(f.sync, 0x7FFE8001u);
            EXPECT_EQ(f.nblks, k.frameSize / 32 - 1);
            EXPECT_EQ(f.fsize + 1, k.frameBytes);
            EXPECT_EQ(f.amode, k.amode);
            EXPECT_EQ(f.pchs + 1, k.primary);
            EXPECT_EQ(f.lff, k.lfe);
            EXPECT_EQ(f.cpf, k.cpf);
            EXPECT_EQ(f.hcrc, k.cpf ? 0xFFFF : -1);
            EXPECT_EQ(f.aspf, k.aspf);
            EXPECT_EQ(f.sumf, k.sumf);
            EXPECT_EQ(f.auxf, k.timeStamps ? 1 : 0);
            EXPECT_EQ(f.dialnorm, k.dialnorm >= 16 ? k.dialnorm - 16 : k.dialnorm);
            for (int c = 0; c < k.primary; ++c) {
                EXPECT_EQ(f.subs[c], 30);
                EXPECT_EQ(f.vqsub[c], 26);
            }
            if (k.lfe > 0) {
                const int n = 2 * k.lfe * e.Subsubframes();
                for (int sf = 0; sf < e.Subframes(); ++sf) {
                    ASSERT_EQ(int(f.sub[size_t(sf)].lfe.size()), n);
                    for (int i = 0; i < n; ++i)
                        EXPECT_EQ(f.sub[size_t(sf)].lfe[size_t(i)], int(e.LFE()->m_pQuantised[sf * n + i]));
                    EXPECT_EQ(f.sub[size_t(sf)].lfeScale, e.LFE()->m_pScaleIndex[sf]);
                }
            }

            // The core decoder's subbands of the last subframe are the encoder's reconstruction
            // (both in the coded domain: a decoder undoes sum/difference after synthesis), and
            // its ADPCM history follows.
            std::vector<uint32_t> frameWords = packtest::Words32(bits);
            decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
            const int L = 8 * e.Subsubframes();
            const int last = (e.Subframes() - 1) * L;
            for (int c = 0; c < k.primary; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < L; ++i)
                        ASSERT_EQ(decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i],
                                  recon[size_t((c * 32 + b) * rowLength + 4 + last + i)])
                            << "frame " << frame << " c " << c << " b " << b << " i " << i;
        }
        EXPECT_EQ(saturated, 1);
    }
}

TEST(EncFrame, WhatTheEntryDoesNotCodeIsRefusedByName) {
    EncCoreSettings s;
    s.nCoreBitRate = 768000;
    s.nFrameBits = s.nCoreFrameBits = 8192;
    s.nFrameBytes = 1024;
    struct {
        void (*change)(EncCoreSettings&);
        const char* refusal;
    } cases[] = {
        {[](EncCoreSettings& x) { x.nExtChannels = 1; }, "five-channel core"},
        {[](EncCoreSettings& x) {
             x.nPrimary = 5;
             x.nAMODE = 9;
             x.nExtChannels = 1;
             x.bXXCh = true;
             x.bXXChInCore = false;
         },
         "XXCh outside the core substream has no extension slot"},
        {[](EncCoreSettings& x) {
             x.nPrimary = 5;
             x.nAMODE = 9;
             x.nExtChannels = 1;
             x.bXXCh = true;
             x.bXXChInCore = false;
             x.nXXChSlot = 1;
             x.nCoreBudgetMode = 1;
         },
         "XXCh in its own slot is built behind a fixed core only"},
        {[](EncCoreSettings& x) {
             x.nPrimary = 5;
             x.nAMODE = 9;
             x.nExtChannels = 3;
         },
         "XCh carries at most two channels"},
        {[](EncCoreSettings& x) { x.bX96 = true; }, "X96 codes input above 48 kHz only"},
        {[](EncCoreSettings& x) {
             x.bX96 = true;
             x.bX96InCore = false;
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "X96 outside the core substream has no extension slot"},
        {[](EncCoreSettings& x) {
             x.bX96 = true;
             x.bX96InCore = false;
             x.nX96Slot = 1;
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "X96 in its own slot is built behind a fixed core only"},
        {[](EncCoreSettings& x) {
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "above 48 kHz needs X96"},
        // A fixed-size core frame ends where the first slot begins: X96 inside it has no room.
        {[](EncCoreSettings& x) {
             x.bX96 = true;
             x.bX96InCore = true;
             x.nCoreBudgetMode = 2;
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "X96 in the core substream cannot follow a fixed-size core"},
        // X96 beside extended channels: in the core substream beside XCh, and in its slot beside
        // XXCh in the core substream.
        {[](EncCoreSettings& x) {
             x.nPrimary = 5;
             x.nAMODE = 9;
             x.nExtChannels = 1;
             x.bX96 = true;
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "X96 with extended channels is built only with both in extension slots"},
        {[](EncCoreSettings& x) {
             x.nPrimary = 5;
             x.nAMODE = 9;
             x.nExtChannels = 2;
             x.bXXCh = true;
             x.bXXChInCore = true;
             x.bX96 = true;
             x.bX96InCore = false;
             x.nX96Slot = 2;
             x.nCoreBudgetMode = 2;
             x.nInputRate = 96000;
             x.nSamplesAtInputRate = 1024;
         },
         "X96 with extended channels is built only with both in extension slots"},
    };
    for (const auto& k : cases) {
        EncCoreSettings t = s;
        k.change(t);
        CEncoder e(t);
        ASSERT_NE(e.FrameEntryRefusal(), nullptr);
        EXPECT_NE(std::string(e.FrameEntryRefusal()).find(k.refusal), std::string::npos)
            << e.FrameEntryRefusal();
        try {
            e.KTLEncoder(0, 0, nullptr);
            ADD_FAILURE() << k.refusal;
        } catch (const EncSetupError& error) {
            EXPECT_NE(std::string(error.what()).find(k.refusal), std::string::npos);
        }
    }
    CEncoder plain(s);
    EXPECT_EQ(plain.FrameEntryRefusal(), nullptr);
    // X96 with an LFE beneath a lossless stream is coded (the LFE rebuilt at 96 kHz).
    EncCoreSettings lfe96 = s;
    lfe96.bX96 = lfe96.bLFE = lfe96.bCoreResidual = true;
    lfe96.nInputRate = 96000;
    lfe96.nSamplesAtInputRate = 1024;
    lfe96.nCoreBudgetMode = 1;
    EXPECT_EQ(CEncoder(lfe96).FrameEntryRefusal(), nullptr);
    // Two extended channels in an XXCh slot with X96 in the slot after it are coded.
    EncCoreSettings slots = s;
    slots.nPrimary = 5;
    slots.nAMODE = 9;
    slots.nExtChannels = 2;
    slots.bXXCh = true;
    slots.bXXChInCore = false;
    slots.nXXChSlot = 1;
    slots.bX96 = true;
    slots.bX96InCore = false;
    slots.nX96Slot = 2;
    slots.nCoreBudgetMode = 2;
    slots.nInputRate = 96000;
    slots.nSamplesAtInputRate = 1024;
    EXPECT_EQ(CEncoder(slots).FrameEntryRefusal(), nullptr);
    s.nPrimary = 5;
    s.nAMODE = 9;
    s.nExtChannels = 1;
    CEncoder xch(s);
    EXPECT_EQ(xch.FrameEntryRefusal(), nullptr);
}

TEST(EncFrame, XChFramesCarryOneOrTwoChannelsBehindTheCore) {
    // 5.1 with one XCh channel (6.1) or two (7.1) at 1509.75 kbit/s: the core header announces
    // XCh (EXT_AUDIO 1, ID 0) with its five primary channels, the XCh header's AMODE is the XCh
    // channel count, the XCh data reach the frame's end, and the decoder's subbands of every
    // channel are the encoder's reconstruction.
    for (const int ext : {1, 2}) {
        SCOPED_TRACE(ext);
        CoreBankConfig bank;
        bank.m_bLossy = true;
        bank.m_nLFE = 2;
        EncCoreSettings s = enctest::FrameEntrySettings(512, 48000, 1509750, 2013, 9, 5, true, 0, &bank);
        s.nExtChannels = ext;
        s.side.nExtChannels = ext;
        s.nSubs = 30;
        s.nVqsub = 26;
        CEncoder e(s);
        e.SetupAudioChSubb();
        ASSERT_EQ(e.ExtAudio(), 1);
        ASSERT_EQ(e.ExtAudioId(), 0);
        EncCoreHeader hdr;
        hdr.nAMODE = 9;
        EncAuxSettings aux;
        aux.nAlignBits = 32;
        e.SetFrameFormat(hdr, aux, {});
        const int words = (8 * 2013 + 15) / 16;
        std::vector<int> buffer(size_t(words) + 2, 0x5A5A);
        e.SetWordBuffer(buffer.data(), words);
        const int len = 512 / 32, rowLength = 4 + len;
        std::vector<float> in(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
        std::vector<int> recon(in.size(), 0);
        e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
        std::vector<float> lfe(512, 0.0f);
        enctest::Lcg rng;
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        for (int frame = 0; frame < 5; ++frame) {
            MakeSubbands(in, 5 + ext, rowLength, len, frame == 3 ? 0 : frame, rng);
            const CEncoder::FrameResult r = e.KTLEncoder(frame, frame * 512, lfe.data());
            ASSERT_EQ(r.nCoreBytes, 2013);
            ASSERT_LE(r.nBitsUsed, 8 * 2013);
            EXPECT_EQ(buffer[size_t(words)], 0x5A5A);
            std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, 16);
            bits.resize(size_t(8 * 2013), 0);
            const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
            EXPECT_EQ(f.pchs + 1, 5);
            std::vector<uint32_t> frameWords = packtest::Words32(bits);
            decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
            EXPECT_EQ(decoder.m_Hdr.nEXT_AUDIO, 1);
            EXPECT_EQ(decoder.m_Hdr.nEXT_AUDIO_ID, 0);
            ASSERT_EQ(decoder.m_nXChStatus, 0) << frame;
            EXPECT_EQ(decoder.m_nXChAMODE, ext);
            EXPECT_EQ(decoder.m_nXChChannels, ext);
            ASSERT_EQ(decoder.m_nOutputChannels, 5 + ext);
            // The XCh sync sits on a 32-bit boundary; its size field gives the distance to the end.
            const int sync = decoder.m_nXChSyncWord;
            ASSERT_GT(sync, 0);
            EXPECT_EQ(frameWords[size_t(sync)], 0x5A5A5A5Au);
            EXPECT_EQ(int(frameWords[size_t(sync) + 1] >> 22) + 1, 2013 - 4 * sync);
            const int L = 8 * e.Subsubframes();
            const int last = (e.Subframes() - 1) * L;
            for (int c = 0; c < 5 + ext; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < L; ++i)
                        ASSERT_EQ(decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i],
                                  recon[size_t((c * 32 + b) * rowLength + 4 + last + i)])
                            << "frame " << frame << " c " << c << " b " << b << " i " << i;
        }
    }
}

// 5.1 and two rear channels in XXCh: one set of both, or (twoSets) one set per channel.
EncCoreSettings SevenOneXXChSettings(CoreBankConfig* bank, bool twoSets, int bitRate, int frameBytes) {
    EncCoreSettings s = enctest::FrameEntrySettings(512, 48000, bitRate, frameBytes, 9, 5, true, 0, bank);
    s.nExtChannels = 2;
    s.side.nExtChannels = 2;
    s.bXXCh = true;
    s.nSubs = 24;
    s.nVqsub = 20;
    EncXXChChSet core;
    core.nNumCh = 6;
    core.nChMask1 = 0x3F;
    core.nBitsChMask = 6;
    s.xxch.sets.push_back(core);
    EncXXChChSet rear;
    rear.nNumCh = twoSets ? 1 : 2;
    rear.nChMask1 = twoSets ? 0x80 : 0x180;
    rear.nBitsChMask = twoSets ? 8 : 9;
    s.xxch.sets.push_back(rear);
    if (twoSets) {
        rear.nChMask1 = 0x100;
        rear.nBitsChMask = 9;
        s.xxch.sets.push_back(rear);
    }
    for (uint32_t b = 0; b < 9; ++b)
        s.xxch.chMasks.push_back(1u << b);
    return s;
}

// The frame format, a word buffer of frameBytes and random subbands of the 7 coded channels.
struct XXChFrameInput {
    int words = 0;
    std::vector<int> buffer;
    std::vector<float> in, lfe = std::vector<float>(512, 0.0f);
    std::vector<int> recon;

    XXChFrameInput(CEncoder& e, int frameBytes) {
        EncCoreHeader hdr;
        hdr.nAMODE = 9;
        EncAuxSettings aux;
        aux.nAlignBits = 32;
        e.SetFrameFormat(hdr, aux, {});
        words = (8 * frameBytes + 15) / 16;
        buffer.assign(size_t(words) + 2, 0);
        e.SetWordBuffer(buffer.data(), words);
        const int len = 512 / 32, rowLength = 4 + len;
        in.assign(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
        recon.assign(in.size(), 0);
        e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
        enctest::Lcg rng;
        MakeSubbands(in, 7, rowLength, len, 0, rng);
    }
};

TEST(EncFrame, XXChInTheCoreSubstreamFollowsTheCoreAndKeepsThePrimaryCountOnEveryExit) {
    // 5.1 and two rear channels in XXCh inside the core substream. With one XXCh set the frame
    // packs and the core header announces XXCh (EXT_AUDIO 1, ID 6); with the two channels in two
    // sets the packer refuses, and the primary count the stages see is back at 5 either way.
    CoreBankConfig bank;
    bank.m_bLossy = true;
    bank.m_nLFE = 2;
    for (const bool twoSets : {false, true}) {
        SCOPED_TRACE(twoSets);
        EncCoreSettings s = SevenOneXXChSettings(&bank, twoSets, 1509750, 2012);
        s.bXXChInCore = true;
        CEncoder e(s);
        e.SetupAudioChSubb();
        ASSERT_EQ(e.ExtAudio(), 1);
        ASSERT_EQ(e.ExtAudioId(), 6);
        ASSERT_EQ(e.FrameEntryRefusal(), nullptr);
        XXChFrameInput t(e, 2012);
        ASSERT_EQ(e.PrimaryCount(), 5);
        if (twoSets) {
            try {
                e.KTLEncoder(0, 0, t.lfe.data());
                ADD_FAILURE() << "two XXCh sets in the core substream";
            } catch (const EncSetupError& error) {
                EXPECT_STREQ(error.what(),
                             "For bitrates <= 1.5Mbps only one channel set is allowed in XXCh extension.");
            }
            EXPECT_EQ(e.PrimaryCount(), 5);
            continue;
        }
        const CEncoder::FrameResult r = e.KTLEncoder(0, 0, t.lfe.data());
        EXPECT_EQ(e.PrimaryCount(), 5);
        ASSERT_LE(r.nBitsUsed, 8 * 2012);
        EXPECT_EQ(e.XXCh().nHeaderBytes, 11);
        std::vector<uint8_t> bits = packtest::DataBits(t.buffer.data(), t.words, 16);
        bits.resize(size_t(8 * 2012), 0);
        const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
        EXPECT_EQ(f.extId, 6);
        EXPECT_EQ(f.ext, 1);
        const packtest::ReadXXCh x = packtest::ReadXXChFrame(bits, (f.end + 31) / 32 * 32, f);
        ASSERT_EQ(x.sets, 1);
        EXPECT_EQ(x.set[0].channels, 2);
        EXPECT_EQ(x.set[0].mask, 0x180u);
    }
}

// The same 7.1 behind a core fixed at 16096 bits (2012 bytes) in frames of 2728 bytes with a
// 128-bit substream header: XXCh has slot 1 of its own, whose budget is the whole rest, 21824 -
// 16096 - 128 = 5600 bits. The core announces no extension; the XXCh frame starts at byte 2012
// (word 16096 / 16), and its component holds 2728 - 2012 - 16 = 700 bytes. Two XXCh sets are
// allowed there. A slot budget of 64 bits cannot hold the 11-byte XXCh header: the frame is
// refused ("RunTimeError") and the primary count is back at 5.
TEST(EncFrame, XXChInASlotOfItsOwnStartsWhereTheFixedCoreEnds) {
    CoreBankConfig bank;
    bank.m_bLossy = true;
    bank.m_nLFE = 2;
    const struct {
        bool twoSets;
        int budget;
    } cases[] = {{false, 5600}, {true, 5600}, {false, 64}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.budget + (k.twoSets ? 1 : 0));
        EncCoreSettings s = SevenOneXXChSettings(&bank, k.twoSets, 2046000, 2728);
        s.nCoreFrameBits = 16096;
        s.nCoreBudgetMode = 2;
        s.nSubstreamHeaderBits = 128;
        s.bXXChInCore = false;
        s.nXXChSlot = 1;
        s.nXXChMinBits = s.nXXChMaxBits = k.budget;
        CEncoder e(s);
        e.SetupAudioChSubb();
        ASSERT_EQ(e.ExtAudio(), 0);
        ASSERT_EQ(e.FrameEntryRefusal(), nullptr);
        XXChFrameInput t(e, 2728);
        if (k.budget < 88) {
            EXPECT_THROW(e.KTLEncoder(0, 0, t.lfe.data()), const char*);
            EXPECT_EQ(e.PrimaryCount(), 5);
            continue;
        }
        const CEncoder::FrameResult r = e.KTLEncoder(0, 0, t.lfe.data());
        EXPECT_EQ(e.PrimaryCount(), 5);
        EXPECT_EQ(r.nCoreBytes, 2012);
        EXPECT_EQ(r.nXXChStartByte, 2012);
        EXPECT_EQ(r.nXXChBytes, 700);
        const std::vector<uint8_t> bits = packtest::DataBits(t.buffer.data(), t.words, 16);
        const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
        EXPECT_EQ(f.ext, 0);
        EXPECT_LE(f.end, size_t(8 * 2012));
        const packtest::ReadXXCh x = packtest::ReadXXChFrame(bits, 8 * 2012, f);
        ASSERT_EQ(x.sets, k.twoSets ? 2 : 1);
        EXPECT_EQ(x.set[0].channels, k.twoSets ? 1 : 2);
        EXPECT_LE(x.end, size_t(8 * 2012 + 5600));
    }
}

// 5.1 with the rear pair in one XXCh set, coded frame by frame (frame 3 without its burst, so
// nothing saturates), and decoded by the core decoder: the subbands it assembles for all seven
// channels (the core's five, then the set's two) equal the encoder's reconstruction in every
// frame. XXCh rides inside the core frame, or as the extension substream's component in a slot
// of its own behind a core fixed at 2012 bytes; the set carries no down-mix, or an embedded one
// (Lsr into Ls and Rsr into Rs at -3 dB under a unit scale: mixing the input is the caller's
// work, so the coded subbands are what the decoder must assemble either way).
TEST(EncFrame, XXChSubbandsDecodeToTheEncodersReconstructionInEveryFrame) {
    const struct {
        const char* what;
        bool inCore, dmix;
    } cases[] = {{"in the core frame", true, false},
                 {"in the core frame, embedded down-mix", true, true},
                 {"in a slot of its own", false, false},
                 {"in a slot of its own, embedded down-mix", false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CoreBankConfig bank;
        bank.m_bLossy = true;
        bank.m_nLFE = 2;
        const int frameBytes = k.inCore ? 2012 : 2728;
        EncCoreSettings s = SevenOneXXChSettings(&bank, false, k.inCore ? 1509750 : 2046000, frameBytes);
        if (k.dmix) {
            EncXXChChSet& rear = s.xxch.sets[1];
            rear.nMode = kXXChModeDownmix | kXXChModeEmbedded;
            // The scale code, then per target (C, L, R, Ls, Rs, LFE) one row scale and a code per
            // rear channel: 0x40 | 58 is +(-3 dB), code 0 mixes nothing.
            rear.downmixCodes.assign(1 + 6 * 3, 0);
            rear.downmixCodes[0] = 61;
            rear.downmixCodes[size_t(1 + 3 * 3 + 0)] = 0x40 | 58;
            rear.downmixCodes[size_t(1 + 4 * 3 + 1)] = 0x40 | 58;
        }
        s.bXXChInCore = k.inCore;
        if (!k.inCore) {
            s.nCoreFrameBits = 16096;
            s.nCoreBudgetMode = 2;
            s.nSubstreamHeaderBits = 128;
            s.nXXChSlot = 1;
            s.nXXChMinBits = s.nXXChMaxBits = 5600;
        }
        CEncoder e(s);
        e.SetupAudioChSubb();
        XXChFrameInput t(e, frameBytes);
        const int len = 512 / 32, rowLength = 4 + len;
        const int L = 8 * e.Subsubframes();
        const int last = (e.Subframes() - 1) * L;
        enctest::Lcg rng;
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        double energy = 0.0;
        for (int frame = 0; frame < 6; ++frame) {
            SCOPED_TRACE(frame);
            MakeSubbands(t.in, 7, rowLength, len, frame == 3 ? 0 : frame, rng);
            const CEncoder::FrameResult r = e.KTLEncoder(frame, frame * 512, t.lfe.data());
            ASSERT_EQ(r.nCoreBytes, 2012);
            std::vector<uint8_t> bits = packtest::DataBits(t.buffer.data(), t.words, 16);
            std::vector<uint32_t> component;
            if (!k.inCore) {
                ASSERT_EQ(r.nXXChStartByte, 2012);
                ASSERT_GT(r.nXXChBytes, 11);
                component = packtest::Words32(
                    std::vector<uint8_t>(bits.begin() + 8 * 2012, bits.begin() + 8 * (2012 + r.nXXChBytes)));
            }
            const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
            EXPECT_EQ(f.ext, k.inCore ? 1 : 0);
            // The tests' own reader finds the set, with the down-mix rows where they are asked for.
            packtest::ReadXXCh x;
            ASSERT_NO_THROW(
                x = packtest::ReadXXChFrame(bits, k.inCore ? (f.end + 31) / 32 * 32 : 8 * 2012, f));
            ASSERT_EQ(x.sets, 1);
            EXPECT_EQ(x.set[0].dmixPresent, k.dmix ? 1 : 0);
            if (k.dmix) {
                EXPECT_EQ(x.set[0].dmixEmbedded, 1);
                ASSERT_EQ(x.set[0].dmixMask.size(), 2u);
                EXPECT_EQ(x.set[0].dmixMask[0], 0x8u);
                EXPECT_EQ(x.set[0].dmixMask[1], 0x10u);
            }
            bits.resize(size_t(8 * 2012), 0);
            std::vector<uint32_t> frameWords = packtest::Words32(bits);
            decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            if (!k.inCore) {
                ASSERT_TRUE(decoder.SetExtSubStreamComponent(KTL_STREAM_XXCH, component.data(),
                                                             int(component.size()) - 1));
            }
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
            ASSERT_TRUE(decoder.m_bXXChPresent);
            ASSERT_EQ(decoder.m_nXXChStatus, 0);
            EXPECT_EQ(decoder.m_XXCh.NumChSets(), 1);
            ASSERT_EQ(decoder.m_nOutputChannels, 7);
            for (int c = 0; c < 7; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < L; ++i) {
                        const int want = t.recon[size_t((c * 32 + b) * rowLength + 4 + last + i)];
                        ASSERT_EQ(decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i], want)
                            << "channel " << c << " band " << b << " sample " << i;
                        if (c >= 5) energy += double(want) * want;
                    }
        }
        // The rear pair's reconstruction carries signal: the comparison is not of silence.
        EXPECT_GT(energy, 0.0);
    }
}

} // namespace
