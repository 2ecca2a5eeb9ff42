// The encoder's reconstruction against the core decoder: multi-frame encodes from PCM (analysis,
// frame entry, ReconstructCorePCM) decoded by the core frame decoder as the base of a lossless
// stream (fixed point, 24 bits, no dither) must give the encoder's PCM sample for sample in
// every channel, the LFE included, and every frame. The cases reach predicted and transient
// bands, sum/difference and joint intensity at a low rate; the test checks they did. With XBR
// the decoder adds the component's residuals and must still give the encoder's PCM exactly; the
// component's header is read back by hand, and XBR must bring the output closer to the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/EncCoreEncoder.h"
#include "core/EncReconstruction.h"
#include "core/Frame.h"
#include "core/tests/EncTestFrames.h"
#include "streamformat/CmpCh.h"
#include "testsupport/CoreFrameReader.h"

namespace {

using namespace coreenc;

struct Case {
    const char* what;
    int amode, primary, lfe; // lfe: the LFE flag (0 none, 2 by 64)
    int bitRate, frameBytes;
    int sumf;
    int frontJoint;     // first joint band of the front pair; 32: none
    double correlation; // share of channel 0 in the other channels
};

// Frame `frame` of channel c: two tones (predicted bands), noise, in frame 4 a loud burst in the
// second half of channel 0 (transient bands), and `share` of channel 0 in the others.
void MakePcm(std::vector<float>& pcm, int channels, int n, int frame, double share, enctest::Lcg& rng) {
    for (int i = 0; i < n; ++i) {
        const double t = double(frame * n + i) / 48000.0;
        double first = 0.0;
        for (int c = 0; c < channels; ++c) {
            double x = 1.5e6 * std::sin(2 * M_PI * 440.0 * (c + 1) * t) +
                       4.0e5 * std::sin(2 * M_PI * 3150.0 * t + c) + 3.0e4 * rng.Next();
            if (frame == 4 && c == 0 && i >= n / 2) x += 3.0e6 * rng.Next();
            if (c == 0)
                first = x;
            else
                x = share * first + (1.0 - share) * x;
            pcm[size_t(c) * size_t(n) + size_t(i)] = float(x);
        }
    }
}

// The encoder's channels, 48 kHz frame header and word buffer for the case; the frame's words.
int SetUpFrames(CEncoder& e, const Case& k, std::vector<int>& buffer) {
    e.SetupAudioChSubb();
    EncCoreHeader hdr;
    hdr.nAMODE = k.amode;
    hdr.nSFREQ = 13;
    EncAuxSettings aux;
    aux.nAlignBits = 32;
    e.SetFrameFormat(hdr, aux, {});
    const int words = (8 * k.frameBytes + 15) / 16;
    buffer.assign(size_t(words), 0);
    e.SetWordBuffer(buffer.data(), words);
    return words;
}

// The coded frame (16-bit words) handed to the core decoder as its next frame, in the 32-bit
// words returned, which the decoder reads from (the caller keeps them while it decodes).
std::vector<uint32_t> HandFrameTo(CFrame& decoder, const std::vector<int>& buffer, int words,
                                  int frameBytes) {
    std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, 16);
    bits.resize(size_t(8 * frameBytes), 0);
    std::vector<uint32_t> frameWords = packtest::Words32(bits);
    decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
    decoder.m_FrameBuffer.m_bInSync = true;
    return frameWords;
}

TEST(EncReconstruction, CoreDecoderOutputEqualsTheEncodersPcmInEveryFrame) {
    const Case cases[] = {
        {"5.1 with LFE at 1509.75 kbit/s", 9, 5, 2, 1509750, 2013, 0, 32, 0.0},
        {"stereo at 768 kbit/s with sum/difference", 2, 2, 0, 768000, 1024, 1, 32, 0.3},
        {"stereo at 256 kbit/s with joint intensity", 2, 2, 0, 256000, 341, 0, 10, 0.97},
    };
    const int N = 512, frames = 8, rowLength = 4 + N / 32;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CoreBankConfig bank;
        bank.m_bLossy = bank.m_bLossless = true;
        bank.m_nLFE = k.lfe;
        bank.m_nCoreInputRate = 48000;
        bank.m_nNumCoreCh = k.primary;
        bank.m_nCoreInputFrameLength = N;
        bank.m_nSubbandRowLength = rowLength;
        EncCoreSettings s = enctest::FrameEntrySettings(N, 48000, k.bitRate, k.frameBytes, k.amode, k.primary,
                                                        k.lfe > 0, k.sumf, &bank);
        s.nFrontJoint = k.frontJoint;
        s.bCoreResidual = true;
        CEncoder e(s);
        std::vector<int> buffer;
        const int words = SetUpFrames(e, k, buffer);

        std::vector<float> in(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
        std::vector<int> recon(in.size(), 0);
        e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
        std::vector<float> pcm(size_t(k.primary) * N);
        std::vector<float> lfe(size_t(N), 0.0f);
        std::vector<int> out(size_t(k.primary + 1) * N, 0);
        bank.m_pSubbandBuf = in.data();
        bank.m_pDecSubbandBuf = recon.data();
        bank.m_pCoreRecon = out.data();
        bank.m_nCoreReconStride = N;
        for (int c = 0; c < k.primary; ++c)
            bank.m_pCoreInput[0][c] = pcm.data() + size_t(c) * N;
        CAnalSynthQMFCore qmf(bank);

        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        enctest::Lcg rng;
        int predicted = 0, transient = 0, joint = 0;
        for (int frame = 0; frame < frames; ++frame) {
            MakePcm(pcm, k.primary, N, frame, k.correlation, rng);
            for (int i = 0; i < N; ++i)
                lfe[size_t(i)] = float(4.0e6 * std::sin(2 * M_PI * 50.0 * (frame * N + i) / 48000.0));
            qmf.AnalQMFCoreAllCh(N / 32);
            e.KTLEncoder(frame, frame * N, k.lfe > 0 ? lfe.data() : nullptr);
            ReconstructCorePCM(e, qmf);

            const EncCoreFrame& f = e.Frame();
            for (int sf = 0; sf < f.nSubframes; ++sf)
                for (int c = 0; c < k.primary; ++c)
                    for (int b = 0; b < 32; ++b) {
                        predicted += f.pPMode[f.ParamAt(sf, c, b)] > 0;
                        transient += f.pTMode[f.ParamAt(sf, c, b)] > 0;
                    }
            for (int c = 0; c < k.primary; ++c)
                joint += f.pJoinx[c] > 0 && f.pSubs[c] < f.pSubs[f.pJoinx[c] - 1];

            const std::vector<uint32_t> frameWords = HandFrameTo(decoder, buffer, words, k.frameBytes);
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0) << frame;
            ASSERT_EQ(decoder.m_nOutputChannels, k.primary);
            ASSERT_EQ(decoder.m_nOutputSubframes * decoder.m_nOutputSamplesPerSubframe, N);
            for (int c = 0; c <= k.primary; ++c) {
                if (c == k.primary && k.lfe == 0) continue;
                for (int i = 0; i < N; ++i)
                    ASSERT_EQ(decoder.m_OutputPCM[c][size_t(i)], out[size_t(c) * N + size_t(i)])
                        << "frame " << frame << " channel " << c << " sample " << i;
            }
        }
        EXPECT_GT(predicted, 0);
        EXPECT_GT(transient, 0);
        if (k.frontJoint < 32) {
            EXPECT_GT(joint, 0);
        }
        // The output carries the signal: the reconstruction is no silence.
        double energy = 0.0;
        for (int i = 0; i < N; ++i)
            energy += double(out[size_t(i)]) * out[size_t(i)];
        EXPECT_GT(energy, 1e12 * N);
    }
}

// Beneath a lossless stream above 96 kHz a decoder outputs the core at twice its rate: its
// subbands as the lower half of a 64-band synthesis whose upper half is silent. The encoder's
// rebuild of a multi-frame encode (ReconstructCorePCMAtTwiceRate, from the same reconstructed
// subbands) equals the core decoder's output in that mode (fixed point, 24 bits, no dither)
// sample for sample: 2N samples per channel in every frame, with and without sum/difference.
TEST(EncReconstruction, CoreOutputAtTwiceItsRateEqualsTheEncodersRebuildInEveryFrame) {
    const Case cases[] = {
        {"stereo at 1536 kbit/s", 2, 2, 0, 1536000, 2048, 0, 32, 0.0},
        {"stereo at 768 kbit/s with sum/difference", 2, 2, 0, 768000, 1024, 1, 32, 0.3},
        {"five channels at 1509.75 kbit/s", 9, 5, 0, 1509750, 2013, 0, 32, 0.0},
    };
    const int N = 512, frames = 8, rowLength = 4 + N / 32;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CoreBankConfig bank;
        bank.m_bLossy = bank.m_bLossless = true;
        bank.m_nCoreInputRate = 96000; // the bank's rate; the core codes at half of it
        bank.m_nNumCoreCh = k.primary;
        bank.m_nCoreInputFrameLength = 2 * N;
        bank.m_nSubbandRowLength = rowLength;
        EncCoreSettings s = enctest::FrameEntrySettings(N, 48000, k.bitRate, k.frameBytes, k.amode, k.primary,
                                                        false, k.sumf, &bank);
        s.bCoreResidual = true;
        CEncoder e(s);
        std::vector<int> buffer;
        const int words = SetUpFrames(e, k, buffer);

        std::vector<float> in(size_t(e.SizedChannels() * 32 * rowLength), 0.0f);
        std::vector<int> recon(in.size(), 0);
        e.AttachSubbands(in.data(), recon.data(), 32, rowLength);
        std::vector<int> recon64(size_t(k.primary) * 64 * rowLength, 0);
        std::vector<float> pcm(size_t(k.primary) * N);
        std::vector<int> out(size_t(k.primary + 1) * 2 * N, 0);
        bank.m_pSubbandBuf = in.data();
        bank.m_pDecSubbandBuf = recon.data();
        bank.m_pCoreRecon = out.data();
        bank.m_nCoreReconStride = 2 * N;
        // Above 48 kHz the 32-band analysis reads the decimated rows: here the core-rate PCM.
        for (int c = 0; c < k.primary; ++c)
            bank.m_pCoreInput[0][c] = bank.m_pCoreInput[1][c] = pcm.data() + size_t(c) * N;
        CAnalSynthQMFCore qmf(bank);
        CAnalSynthQMFExt ext(bank);

        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        decoder.SetDecodeMode(DECMODE_96K_OUTPUT, true);
        enctest::Lcg rng;
        double energy = 0.0;
        for (int frame = 0; frame < frames; ++frame) {
            MakePcm(pcm, k.primary, N, frame, k.correlation, rng);
            qmf.AnalQMFCoreAllCh(N / 32);
            e.KTLEncoder(frame, frame * N, nullptr);
            ReconstructCorePCMAtTwiceRate(e, ext, recon.data(), recon64.data());

            const std::vector<uint32_t> frameWords = HandFrameTo(decoder, buffer, words, k.frameBytes);
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0) << frame;
            ASSERT_EQ(decoder.m_nOutputChannels, k.primary);
            ASSERT_EQ(decoder.m_nOutputSubframes * decoder.m_nOutputSamplesPerSubframe, 2 * N);
            for (int c = 0; c < k.primary; ++c)
                for (int i = 0; i < 2 * N; ++i) {
                    ASSERT_EQ(decoder.m_OutputPCM[c][size_t(i)], out[size_t(c) * 2 * N + size_t(i)])
                        << "frame " << frame << " channel " << c << " sample " << i;
                    energy += double(out[size_t(c) * 2 * N + size_t(i)]) * out[size_t(c) * 2 * N + size_t(i)];
                }
        }
        // The rebuild carries the signal: no silence.
        EXPECT_GT(energy, 1e12 * N);
    }
}

// A 5.1 (LFE) core of a fixed 2012 bytes in frames of `frameBytes`, XBR taking the rest, coded
// from PCM frame by frame; the core frame and the XBR component go to one decoder (24-bit fixed
// point, no dither) and the core frame alone to another.
struct XbrRun {
    static constexpr int N = 512, rowLength = 4 + N / 32, primary = 5, coreBytes = 2012;
    CoreBankConfig bank;
    std::unique_ptr<CEncoder> e;
    std::unique_ptr<CAnalSynthQMFCore> qmf;
    std::vector<float> in, pcm, lfe;
    std::vector<int> recon, out, buffer, xbrBuffer;
    int words = 0;
    CCmpCh xbrPacker{32};
    CFrame withXbr, coreOnly;
    std::vector<uint32_t> coreWords, xbrWords;
    int xbrBytes = 0;

    XbrRun(int frameBytes, int maxBands) {
        bank.m_bLossy = bank.m_bLossless = true;
        bank.m_nLFE = 2;
        bank.m_nCoreInputRate = 48000;
        bank.m_nNumCoreCh = primary;
        bank.m_nCoreInputFrameLength = N;
        bank.m_nSubbandRowLength = rowLength;
        EncCoreSettings s =
            enctest::FrameEntrySettings(N, 48000, 1509750, coreBytes, 9, primary, true, 0, &bank);
        s.nFrameBytes = frameBytes;
        s.nFrameBits = 8 * frameBytes;
        s.nCoreBudgetMode = 2;
        s.bCoreResidual = true;
        s.xbr.bEnabled = true;
        s.xbr.nMaxBands = maxBands;
        e = std::make_unique<CEncoder>(s);
        e->SetupAudioChSubb();
        EncCoreHeader hdr;
        hdr.nAMODE = 9;
        hdr.nSFREQ = 13;
        hdr.bExtSubstream = true;
        EncAuxSettings aux;
        aux.nAlignBits = 32;
        e->SetFrameFormat(hdr, aux, {});
        e->XBR_Initialization(&e->Prm());
        words = (8 * coreBytes + 15) / 16;
        buffer.assign(size_t(words), 0);
        e->SetWordBuffer(buffer.data(), words);
        in.assign(size_t(e->SizedChannels() * 32 * rowLength), 0.0f);
        recon.assign(in.size(), 0);
        e->AttachSubbands(in.data(), recon.data(), 32, rowLength);
        pcm.assign(size_t(primary) * N, 0.0f);
        lfe.assign(size_t(N), 0.0f);
        out.assign(size_t(primary + 1) * N, 0);
        bank.m_pSubbandBuf = in.data();
        bank.m_pDecSubbandBuf = recon.data();
        bank.m_pCoreRecon = out.data();
        bank.m_nCoreReconStride = N;
        for (int c = 0; c < primary; ++c)
            bank.m_pCoreInput[0][c] = pcm.data() + size_t(c) * N;
        qmf = std::make_unique<CAnalSynthQMFCore>(bank);
        xbrBuffer.assign(size_t(frameBytes / 4 + 8), 0);
        xbrPacker.pnBuffer = xbrBuffer.data();
        xbrPacker.nBufSizeWords = int(xbrBuffer.size());
        withXbr.SetDecodeMode(DECMODE_LOSSLESS, true);
        coreOnly.SetDecodeMode(DECMODE_LOSSLESS, true);
    }

    // Codes the frame in pcm/lfe: the core, XBR over it, the encoder's PCM in out.
    void Encode(int frame) {
        qmf->AnalQMFCoreAllCh(N / 32);
        e->KTLEncoder(frame, frame * N, lfe.data());
        xbrPacker.ResetBuffer();
        e->XBR_EncodeFrame(&e->SB(), &xbrPacker);
        xbrPacker.PackLastWord();
        xbrBytes = xbrPacker.BitsUsed() / 8;
        ReconstructCorePCM(*e, *qmf);
        std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, 16);
        bits.resize(size_t(8 * coreBytes), 0);
        coreWords = packtest::Words32(bits);
        xbrWords.assign(xbrBuffer.begin(), xbrBuffer.begin() + (xbrBytes + 3) / 4);
    }

    // The component's bytes, most significant first.
    std::vector<uint8_t> XbrBytes() const {
        std::vector<uint8_t> b;
        for (int i = 0; i < xbrBytes; ++i)
            b.push_back(uint8_t(xbrWords[size_t(i / 4)] >> (24 - 8 * (i % 4))));
        return b;
    }

    int Decode(CFrame& d, std::vector<uint32_t>& frameWords, std::vector<uint32_t>* xbr, int frame) {
        d.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
        d.m_FrameBuffer.m_bInSync = true;
        if (xbr != nullptr) d.SetExtSubStreamComponent(KTL_STREAM_XBR, xbr->data(), int(xbr->size()));
        return d.DecodeCoreFrame(frame);
    }
};

// CRC-16, polynomial 0x1021, initial value 0xFFFF, bit by bit.
uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// MSB-first reader over bytes.
struct Bits {
    const std::vector<uint8_t>& b;
    size_t pos = 0;
    unsigned Get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((b.at(pos / 8) >> (7 - pos % 8)) & 1u);
        return v;
    }
};

TEST(EncReconstruction, XbrOverTheCoreDecodesToTheEncodersPcmAndNearerTheInput) {
    // 3072 kbit/s: 4096 bytes per frame of 512 samples, 2012 of them the core's.
    XbrRun r(4096, 32);
    enctest::Lcg rng;
    double errCore = 0.0, errXbr = 0.0;
    int coded = 0, maxSum = 0;
    std::vector<int> coreOut(size_t(XbrRun::primary) * XbrRun::N);
    const int frames = 8, delay = 480; // the banks' delay
    std::vector<std::vector<float>> history;
    for (int frame = 0; frame < frames; ++frame) {
        MakePcm(r.pcm, XbrRun::primary, XbrRun::N, frame, 0.0, rng);
        history.push_back(r.pcm);
        for (int i = 0; i < XbrRun::N; ++i)
            r.lfe[size_t(i)] = float(4.0e6 * std::sin(2 * M_PI * 50.0 * (frame * XbrRun::N + i) / 48000.0));
        r.Encode(frame);
        const EncXBRState& x = *r.e->XBR();
        for (int c = 0; c < XbrRun::primary; ++c)
            for (int k = 0; k < x.bands[size_t(c)]; ++k) {
                const int a = x.abits[size_t(x.At(0, c, k))];
                coded += a > 0;
                maxSum = std::max(maxSum, a + r.e->BookFrame().pAbits[r.e->BookFrame().ParamAt(0, c, k)]);
            }
        ASSERT_LE(8 * r.xbrBytes, r.e->XBRFrameBudget());
        ASSERT_EQ(r.Decode(r.withXbr, r.coreWords, &r.xbrWords, frame), 0) << frame;
        ASSERT_TRUE(r.withXbr.m_bXBRPresent);
        ASSERT_EQ(r.withXbr.m_nXBRStatus, 0) << frame;
        for (int c = 0; c <= XbrRun::primary; ++c)
            for (int i = 0; i < XbrRun::N; ++i)
                ASSERT_EQ(r.withXbr.m_OutputPCM[c][size_t(i)], r.out[size_t(c) * XbrRun::N + size_t(i)])
                    << "frame " << frame << " channel " << c << " sample " << i;
        ASSERT_EQ(r.Decode(r.coreOnly, r.coreWords, nullptr, frame), 0);
        // Error against the input the banks' delay earlier (from the second frame on).
        if (frame >= 1)
            for (int c = 0; c < XbrRun::primary; ++c)
                for (int i = 0; i < XbrRun::N; ++i) {
                    const int t = frame * XbrRun::N + i - delay;
                    const double ref =
                        history[size_t(t / XbrRun::N)][size_t(c) * XbrRun::N + size_t(t % XbrRun::N)];
                    const double a = r.coreOnly.m_OutputPCM[c][size_t(i)] - ref;
                    const double b = r.withXbr.m_OutputPCM[c][size_t(i)] - ref;
                    errCore += a * a;
                    errXbr += b * b;
                }
    }
    EXPECT_GT(coded, 0);
    EXPECT_LT(maxSum, kXBRAbitsLimit);
    // The residual layer takes at least 20 dB off the core's error.
    EXPECT_GT(errCore, 0.0);
    EXPECT_LT(errXbr * 100.0, errCore) << errXbr << " against " << errCore;
}

TEST(EncReconstruction, XbrHeaderCountsTheCoreChannelsWithoutTheLfeAndCarriesItsCrc) {
    XbrRun r(4096, 32);
    enctest::Lcg rng;
    MakePcm(r.pcm, XbrRun::primary, XbrRun::N, 0, 0.0, rng);
    r.Encode(0);
    const std::vector<uint8_t> b = r.XbrBytes();
    // One set of 5 channels (the LFE not counted), 5-bit band counts:
    // g = 41 + 14 + 5 + 5 * 5 = 85 bits, 11 bytes, and the CRC: 13.
    ASSERT_GE(b.size(), 13u);
    Bits in{b};
    EXPECT_EQ(in.Get(32), 0x655E315Eu);
    EXPECT_EQ(in.Get(6) + 1, 13u);
    EXPECT_EQ(in.Get(2), 0u); // one set
    const unsigned setBytes = in.Get(14) + 1;
    EXPECT_EQ(13u + setBytes, b.size());
    EXPECT_EQ(in.Get(1), 0u); // no transient scales
    EXPECT_EQ(in.Get(3) + 1, 5u);
    EXPECT_EQ(in.Get(2), 0u); // 5-bit band counts
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(int(in.Get(5)) + 1, std::min(r.e->Frame().pSubs[c], 32));
    EXPECT_EQ(in.Get(3), 0u); // padding to the byte
    const uint16_t crc = Crc16(b.data() + 4, 13 - 2 - 4);
    EXPECT_EQ(unsigned(b[11]) << 8 | b[12], crc);
    EXPECT_EQ(XBRHeaderBytes({5}, 5), 13);
    EXPECT_EQ(XBRHeaderBytes({2, 3}, 6), (41 + 28 + 5 + 12 + 5 + 18 + 7) / 8 + 2);
}

TEST(EncReconstruction, XbrGivesNoBitsWhereTheResidualIsQuiet) {
    // Silence: the core leaves nothing, every subframe's residual is below 100.
    XbrRun r(4096, 32);
    r.Encode(0);
    const EncXBRState& x = *r.e->XBR();
    EXPECT_EQ(x.nResidualFlag, 1);
    for (uint8_t a : x.abits)
        ASSERT_EQ(a, 0);
    // Only the side fields: per channel 2 + 3 bits and its ABITS fields, one DSYNC, to the byte.
    int bits = 16;
    for (int c = 0; c < 5; ++c)
        bits += 2 + 3 + x.abitsWidth[size_t(c)] * x.bands[size_t(c)];
    EXPECT_EQ(r.xbrBytes, 13 + (bits + 7) / 8);
    ASSERT_EQ(r.Decode(r.withXbr, r.coreWords, &r.xbrWords, 0), 0);
    EXPECT_EQ(r.withXbr.m_nXBRStatus, 0);
}

TEST(EncReconstruction, XbrNeverTakesABandToTheEndOfTheStepTable) {
    // A large budget over a loud, noisy input: the allocation runs until bands saturate.
    XbrRun r(16000, 32);
    enctest::Lcg rng;
    int atLimit = 0;
    for (int frame = 0; frame < 3; ++frame) {
        for (float& v : r.pcm)
            v = float(6.0e6 * rng.Next());
        r.Encode(frame);
        const EncXBRState& x = *r.e->XBR();
        for (int c = 0; c < 5; ++c)
            for (int k = 0; k < x.bands[size_t(c)]; ++k) {
                const int sum = x.abits[size_t(x.At(0, c, k))] +
                                r.e->BookFrame().pAbits[r.e->BookFrame().ParamAt(0, c, k)];
                ASSERT_LT(sum, 26) << "channel " << c << " band " << k;
                atLimit += sum == 25;
            }
        ASSERT_EQ(r.Decode(r.withXbr, r.coreWords, &r.xbrWords, frame), 0);
        for (int i = 0; i < XbrRun::N; ++i)
            ASSERT_EQ(r.withXbr.m_OutputPCM[0][size_t(i)], r.out[size_t(i)]);
    }
    EXPECT_GT(atLimit, 0);
}

TEST(EncReconstruction, XbrRefusesMoreThan64Bands) {
    try {
        XbrRun r(4096, 65);
        FAIL() << "65 bands accepted";
    } catch (const EncSetupError& error) {
        EXPECT_EQ(std::string(error.what()), "XBR_Initialization: Incorrect maximum number of sub-bands!");
    }
    XbrRun ok(4096, 64);
    EXPECT_EQ(ok.e->XBR()->nBandWidth, 6);
    // 64 bands configured over the 32-band layout: every channel still codes its SUBS.
    enctest::Lcg rng;
    MakePcm(ok.pcm, XbrRun::primary, XbrRun::N, 0, 0.0, rng);
    ok.Encode(0);
    for (int c = 0; c < XbrRun::primary; ++c)
        EXPECT_EQ(ok.e->XBR()->bands[size_t(c)], ok.e->Frame().pSubs[c]);
    ASSERT_EQ(ok.Decode(ok.withXbr, ok.coreWords, &ok.xbrWords, 0), 0);
    EXPECT_EQ(ok.withXbr.m_nXBRStatus, 0);
    for (int i = 0; i < XbrRun::N; ++i)
        ASSERT_EQ(ok.withXbr.m_OutputPCM[1][size_t(i)], ok.out[size_t(XbrRun::N + i)]);
}

TEST(EncReconstruction, XbrIsRefusedBesideX96) {
    EncCoreSettings s = enctest::FrameEntrySettings(512, 48000, 1509750, 2012, 9, 5, false, 0, nullptr);
    s.bX96 = true;
    s.xbr.bEnabled = true;
    CEncoder e(s);
    try {
        e.XBR_Initialization(&e.Prm());
        FAIL() << "XBR set up beside X96";
    } catch (const EncSetupError& error) {
        EXPECT_EQ(std::string(error.what()), kXBRWithX96);
    }
    EXPECT_EQ(e.XBR(), nullptr);
}

} // namespace
