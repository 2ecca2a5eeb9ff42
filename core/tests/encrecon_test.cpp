// The encoder's reconstruction against the core decoder: multi-frame encodes from PCM (analysis,
// frame entry, ReconstructCorePCM) decoded by the core frame decoder as the base of a lossless
// stream (fixed point, 24 bits, no dither) must give the encoder's PCM sample for sample in
// every channel, the LFE included, and every frame. The cases reach predicted and transient
// bands, sum/difference and joint intensity at a low rate; the test checks they did.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/EncCoreEncoder.h"
#include "core/EncReconstruction.h"
#include "core/Frame.h"
#include "core/tests/CoreFrameReader.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

struct Case {
    const char* what;
    int amode, primary, lfe;   // lfe: the LFE flag (0 none, 2 by 64)
    int bitRate, frameBytes;
    int sumf;
    int frontJoint;            // first joint band of the front pair; 32: none
    double correlation;        // share of channel 0 in the other channels
};

// Frame `frame` of channel c: two tones (predicted bands), noise, in frame 4 a loud burst in the
// second half of channel 0 (transient bands), and `share` of channel 0 in the others.
void MakePcm(std::vector<float>& pcm, int channels, int n, int frame, double share,
             enctest::Lcg& rng)
{
    for (int i = 0; i < n; ++i) {
        const double t = double(frame * n + i) / 48000.0;
        double first = 0.0;
        for (int c = 0; c < channels; ++c) {
            double x = 1.5e6 * std::sin(2 * M_PI * 440.0 * (c + 1) * t) +
                       4.0e5 * std::sin(2 * M_PI * 3150.0 * t + c) + 3.0e4 * rng.Next();
            if (frame == 4 && c == 0 && i >= n / 2)
                x += 3.0e6 * rng.Next();
            if (c == 0)
                first = x;
            else
                x = share * first + (1.0 - share) * x;
            pcm[size_t(c) * size_t(n) + size_t(i)] = float(x);
        }
    }
}

TEST(EncReconstruction, CoreDecoderOutputEqualsTheEncodersPcmInEveryFrame)
{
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
        EncCoreSettings s = enctest::FrameEntrySettings(N, 48000, k.bitRate, k.frameBytes, k.amode,
                                                        k.primary, k.lfe > 0, k.sumf, &bank);
        s.nFrontJoint = k.frontJoint;
        s.bCoreResidual = true;
        CEncoder e(s);
        e.SetupAudioChSubb();
        EncCoreHeader hdr;
        hdr.nAMODE = k.amode;
        hdr.nSFREQ = 13;
        EncAuxSettings aux;
        aux.nAlignBits = 32;
        e.SetFrameFormat(hdr, aux, {});
        const int words = (8 * k.frameBytes + 15) / 16;
        std::vector<int> buffer(size_t(words), 0);
        e.SetWordBuffer(buffer.data(), words);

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

            std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, 16);
            bits.resize(size_t(8 * k.frameBytes), 0);
            std::vector<uint32_t> frameWords = packtest::Words32(bits);
            decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0) << frame;
            ASSERT_EQ(decoder.m_nOutputChannels, k.primary);
            ASSERT_EQ(decoder.m_nOutputSubframes * decoder.m_nOutputSamplesPerSubframe, N);
            for (int c = 0; c <= k.primary; ++c) {
                if (c == k.primary && k.lfe == 0)
                    continue;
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

}  // namespace
