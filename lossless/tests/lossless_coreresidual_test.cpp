// Lossless frames next to a lossy core: channels coded as their residual against a decoded core,
// or as original audio where the core does not pay or the residual leaves the coded range. The
// decoder engine decodes the frame, the test adds the core back to the residual channels the
// frame announces (its own computation of the decoder's rule), joins MSB and LSB parts and must
// find the input again, sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLFrameEncoder.h"
#include "lossless/LLObjEncEngine.h"

namespace {

TEST(LosslessCoreResidual, CoreSampleOnTheCodedScale) {
    struct {
        int32_t core;
        unsigned lsb, R;
        int32_t want;
    } cases[] = {
        {1000, 0, 24, 1000}, // s = 0: the core as it is
        {1000, 0, 16, 4},    // s = 8: (1000 + 128) >> 8
        {-129, 0, 16, -1},   // (-129 + 128) >> 8, arithmetic
        {-128, 0, 16, 0},
        {1000, 2, 24, 250}, // s = 2: (1000 + 2) >> 2
        {8388607, 0, 24, 8388607},
        {-8388608, 0, 24, -8388608},
        {1 << 24, 0, 24, 8388607}, // limited to 24 bits
        {-(1 << 25), 0, 24, -8388608},
    };
    for (const auto& k : cases)
        EXPECT_EQ(CLLObjEncEngine::ScaledCoreSample(k.core, k.lsb, k.R), k.want)
            << k.core << " " << k.lsb << " " << k.R;
}

uint32_t Next(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// A channel of one frame: the input, the decoded core beside it (24-bit scale), and the
// residual-type bit the encoder must choose.
struct Channel {
    std::vector<int32_t> input, core;
    bool original;
};

struct Case {
    const char* what;
    int bits;
    std::vector<Channel> (*make)(unsigned L, int bits, unsigned frame, uint32_t& seed);
};

double Tone(unsigned frame, unsigned L, unsigned j, double f) {
    return std::sin(2 * M_PI * f * (double(frame) * L + j) / 48000.0);
}

// Two channels of tone and broad noise whose cores follow them closely (a core error of a few
// hundred steps of 24 bits).
std::vector<Channel> CloseCores(unsigned L, int bits, unsigned frame, uint32_t& seed) {
    std::vector<Channel> out(2);
    const double a = std::ldexp(0.4, bits - 1);
    for (unsigned c = 0; c < 2; ++c) {
        out[c].original = false;
        for (unsigned j = 0; j < L; ++j) {
            const double noise = std::ldexp(double(int32_t(Next(seed))) / 2147483648.0, bits - 4);
            const int32_t x = int32_t(std::lrint(a * Tone(frame, L, j, 440.0 * (c + 1)) + noise));
            out[c].input.push_back(x);
            const int err = int(Next(seed) >> 23) - 256;
            out[c].core.push_back(int32_t(int64_t(x) * (int64_t{1} << (24 - bits)) + err));
        }
    }
    return out;
}

// Channel 0 is quiet while its core is loud (0.1 x core power above the input's): coded as
// original. Channel 1's core is at the opposite full scale of a loud input: its residual would
// leave the coded range, coded as original. Channel 2 follows its core: a residual.
std::vector<Channel> CoresThatDoNotPay(unsigned L, int bits, unsigned frame, uint32_t& seed) {
    std::vector<Channel> out(3);
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    out[0].original = out[1].original = true;
    out[2].original = false;
    for (unsigned j = 0; j < L; ++j) {
        out[0].input.push_back(int32_t(Next(seed) >> 28) - 8);
        out[0].core.push_back(int32_t(std::lrint(2.0e6 * Tone(frame, L, j, 100.0))));
        const double s = Tone(frame, L, j, 60.0) >= 0.0 ? 1.0 : -1.0;
        out[1].input.push_back(int32_t(s * full));
        out[1].core.push_back(int32_t(-s * 8388607.0));
        const int32_t x = int32_t(std::lrint(0.5 * full * Tone(frame, L, j, 1000.0)));
        out[2].input.push_back(x);
        out[2].core.push_back(int32_t(int64_t(x) * (int64_t{1} << (24 - bits)) + 37));
    }
    return out;
}

TEST(LosslessCoreResidual, FramesDecodeToTheInputOnceTheCoreIsAddedBack) {
    const Case cases[] = {
        {"24-bit channels following their cores", 24, CloseCores},
        {"16-bit channels following their cores", 16, CloseCores},
        {"24-bit cores that do not pay or leave the range", 24, CoresThatDoNotPay},
        {"16-bit cores that do not pay or leave the range", 16, CoresThatDoNotPay},
    };
    const unsigned L = 512;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uint32_t seed = 99;
        const unsigned n = unsigned(k.make(L, k.bits, 0, seed).size());
        LLEncoderSetup setup;
        LLChSetInfo info;
        info.numCh = n;
        info.bitWidth = k.bits;
        info.sampleRate = 48000;
        info.chMask = (1u << n) - 1u;
        setup.sets.push_back(info);
        setup.frameLength = L;
        setup.inputWidth = k.bits;
        setup.lossyCore = true;
        setup.fullCrc = true;
        CLLFrameEncoder withCore(setup), alone(setup);
        ASSERT_TRUE(withCore.Ok()) << withCore.Error();
        CKTLAssetHeader asset;
        asset.bOne2OneMapChannels2Speakers = true;
        CDecLossLessEngine d;
        d.m_pAssetHdr = &asset;
        ASSERT_TRUE(d.Init(false));
        uint64_t bytesWithCore = 0, bytesAlone = 0;
        for (unsigned frame = 0; frame < 6; ++frame) {
            const std::vector<Channel> ch = k.make(L, k.bits, frame, seed);
            std::vector<LLSetFrameInput> in(1), plain(1);
            in[0].bands.assign(1, {});
            uint32_t expected = 0;
            for (unsigned c = 0; c < n; ++c) {
                in[0].bands[0].push_back(ch[c].input.data());
                in[0].core.push_back(ch[c].core.data());
                expected |= (ch[c].original ? 1u : 0u) << c;
            }
            in[0].residualType = 0;
            plain[0].bands = in[0].bands;
            std::vector<int> words(withCore.MaxFrameWords()), other(alone.MaxFrameWords());
            const LLPackResult r = withCore.EncodeFrame(in, words.data(), unsigned(words.size()));
            ASSERT_TRUE(r.ok) << r.error;
            const LLPackResult ra = alone.EncodeFrame(plain, other.data(), unsigned(other.size()));
            ASSERT_TRUE(ra.ok) << ra.error;
            bytesWithCore += r.bytes;
            bytesAlone += ra.bytes;
            EXPECT_EQ(withCore.ResidualType(0), expected) << "frame " << frame;

            d.SetNumFrmLossLessBytes(int(r.bytes));
            ASSERT_TRUE(d.DecodeFrame(words.data())) << "frame " << frame;
            for (unsigned c = 0; c < n; ++c) {
                EXPECT_EQ(d.IsResidualChEncoded(int(c)), !ch[c].original) << c;
                if (!d.IsResidualChEncoded(int(c))) continue;
                // The decoder's add-back: the core brought to the coded resolution with
                // rounding, limited to 24 bits, added to the MSB part.
                const int s = 24 + int(d.GetScalableLSBs(int(c), 0)) - int(d.GetBitsPerSample(int(c)));
                for (unsigned j = 0; j < L; ++j) {
                    int64_t v = ch[c].core[j];
                    if (s > 0) v = (v + (int64_t{1} << (s - 1))) >> s;
                    v = std::min<int64_t>(std::max<int64_t>(v, -8388608), 8388607);
                    d.m_pnMsbCh[0][c][j] += int32_t(v);
                }
            }
            ASSERT_TRUE(d.AssembleMsbLsbParts(d.m_pnMsbCh[0], 9, 0));
            for (unsigned c = 0; c < n; ++c)
                ASSERT_EQ(std::vector<int32_t>(d.m_pnMsbCh[0][c], d.m_pnMsbCh[0][c] + L), ch[c].input)
                    << "frame " << frame << " channel " << c;
        }
        // Where every channel follows its core, the residual costs far less than the input.
        if (k.make == CloseCores) {
            EXPECT_LT(2 * bytesWithCore, bytesAlone);
        }
    }
}

} // namespace
