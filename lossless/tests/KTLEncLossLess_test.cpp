// The lossless encoder over the configuration's channel sets: blocks written through the sets'
// input windows, every frame made, self-verified, then read again by the independent frame
// reader (band samples) and, above 96 kHz, joined by a plain band joiner (full-rate samples).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "BandJoiner.h"
#include "LLFrameReader.h"
#include "TestHelpers.h"
#include "decoder/engine/DecLossLessEngine.h"
#include "lossless/KTLEncLossLess.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

const char* const kSpeakers[8][2] = {
    {"C", "KTL_CHCFG_CENTER"},        {"L", "KTL_CHCFG_LEFT"},
    {"R", "KTL_CHCFG_RIGHT"},         {"Ls", "KTL_CHCFG_SRRD_LEFT"},
    {"Rs", "KTL_CHCFG_SRRD_RIGHT"},   {"LFE", "KTL_CHCFG_LFE_1"},
    {"Lss", "KTL_CHCFG_SIDE_SRRD_LEFT"}, {"Rss", "KTL_CHCFG_SIDE_SRRD_RIGHT"},
};

enum class Content { Music, Silence, Noise, Square };

struct Case {
    const char* name;
    int rate;
    int bits;
    std::vector<unsigned> sets;  // channels per set
    Content content;
    unsigned frame;              // full-rate samples per channel per frame
    unsigned frames;             // frames per block
};

// Full-rate sample i of channel c.
int32_t Sample(Content k, int bits, unsigned c, uint64_t i, std::mt19937& rng)
{
    const int32_t hi = (1 << (bits - 1)) - 1, lo = -(1 << (bits - 1));
    switch (k) {
    case Content::Silence: return 0;
    case Content::Noise: return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    case Content::Square: return ((i / (37 + c)) % 2) ? hi : lo;
    case Content::Music: {
        const double v = 0.4 * std::sin(0.013 * double(i) * (c + 1)) + 0.2 * std::sin(0.0021 * double(i) + c) +
                         0.001 * std::uniform_real_distribution<double>(-1, 1)(rng);
        return int32_t(std::lround(v * hi));
    }
    }
    return 0;
}

struct Encode {
    Quiet q;
    std::vector<CKTLEncChSetObj*> sets;
    std::unique_ptr<CKTLEncLossLess> enc;
    unsigned F, N;
    // [t][full-rate sample]: everything written so far
    std::vector<std::vector<int32_t>> input;

    explicit Encode(const Case& k) : F(k.frames), N(k.frame)
    {
        q->m_nFrameSize = int(k.rate > 96000 ? k.frame / 4 : k.rate > 48000 ? k.frame / 2 : k.frame);
        q.driver().m_nFrmsPerBlock = F;
        unsigned sp = 0, prev = 0;
        for (size_t s = 0; s < k.sets.size(); ++s) {
            auto& set = q.AddSet("set" + std::to_string(s), {}, k.rate, k.bits);
            for (unsigned c = 0; c < k.sets[s]; ++c, ++sp) set.AddChannel(kSpeakers[sp][0], kSpeakers[sp][1]);
            set.CheckChSetObjs(prev);
            prev += k.sets[s];
            set.SetFrmSizeInObj(q->m_nFrameSize);
            set.ChangeBufferSize(float(F * N) / float(k.rate));
            set.SetProcess(unsigned(k.rate));
            sets.push_back(&set);
        }
        input.resize(prev);
        enc = std::make_unique<CKTLEncLossLess>(*q);
        enc->CreateBuffer(int(N), int(F));
    }

    // Writes one block, encodes its frames and returns their bytes.
    std::vector<std::vector<uint8_t>> Block(const Case& k, std::mt19937& rng, int& counter)
    {
        Fill(k, rng);
        std::vector<std::vector<uint8_t>> frames;
        for (unsigned j = 0; j < F; ++j) {
            enc->EncodeFrame(++counter, int(j));
            frames.push_back(Bytes());
        }
        for (CKTLEncChSetObj* set : sets) set->MaintainHistory();
        return frames;
    }

    // The last frame's bytes.
    std::vector<uint8_t> Bytes()
    {
        const uint64_t n = enc->GetFrameBytes();
        EXPECT_EQ(n % 4, 0u);
        std::vector<uint8_t> b(n);
        for (uint64_t i = 0; i < n; ++i) b[i] = uint8_t(uint32_t(enc->GetFrameWords()[i / 4]) >> (24 - 8 * (i % 4)));
        return b;
    }

    // Writes one block through the windows and splits it.
    void Fill(const Case& k, std::mt19937& rng)
    {
        unsigned t0 = 0;
        for (CKTLEncChSetObj* set : sets) {
            for (unsigned j = 0; j < F; ++j) {
                for (unsigned c = 0; c < set->m_Channels.size(); ++c) {
                    CBuffer<int>* w = set->GetDataIn(c);
                    EXPECT_EQ(w->m_nuNumElements, N);
                    for (unsigned i = 0; i < N; ++i) {
                        const int32_t v = Sample(k.content, k.bits, t0 + c, input[t0 + c].size(), rng);
                        w->m_pData[i] = v;
                        input[t0 + c].push_back(v);
                    }
                }
                set->FrameAdvance();
            }
            set->Decimate();
            t0 += unsigned(set->m_Channels.size());
        }
    }
};

class LosslessEncoder : public ::testing::TestWithParam<Case> {};

// Two blocks: every frame passes the encoder's own verification, and the independent reader
// gives back the input (one band) or bands that a plain joiner turns into the input 14
// samples late (two bands). The byte counter adds up the frame sizes.
TEST_P(LosslessEncoder, RoundTripThroughEncoderAndIndependentReader)
{
    const Case& k = GetParam();
    Encode e(k);
    std::mt19937 rng(7);
    int counter = 0;
    uint64_t total = 0;
    const unsigned T = unsigned(e.input.size());
    std::vector<Joiner> joiners(T);
    std::vector<std::vector<int32_t>> joined(T);
    std::vector<std::vector<int32_t>> banded(T);
    for (int blk = 0; blk < 2; ++blk) {
        std::vector<std::vector<uint8_t>> frames;
        try {
            frames = e.Block(k, rng, counter);
        } catch (const char*) {
            FAIL() << e.q->GetLastMessage();
        }
        for (const auto& bytes : frames) {
            total += bytes.size();
            llreader::Frame f;
            std::string err;
            ASSERT_TRUE(llreader::ReadFrame(bytes.data(), bytes.size(), f, err)) << err;
            EXPECT_EQ(f.crcMode, 3u);
            ASSERT_EQ(f.sets.size(), k.sets.size());
            unsigned t = 0;
            for (const llreader::SetHeader& s : f.sets) {
                const unsigned shift = s.bands == 1 ? s.storage - s.pcmRes : 0;
                for (unsigned c = 0; c < s.n; ++c, ++t) {
                    if (s.bands == 1) {
                        for (int v : s.samples[0][c]) banded[t].push_back(int32_t(int64_t(v) * (int64_t{1} << shift)));
                    } else {
                        const std::vector<int32_t> b0(s.samples[0][c].begin(), s.samples[0][c].end());
                        const std::vector<int32_t> b1(s.samples[1][c].begin(), s.samples[1][c].end());
                        const auto out = joiners[t].Join(b0, b1);
                        joined[t].insert(joined[t].end(), out.begin(), out.end());
                    }
                }
            }
        }
    }
    EXPECT_EQ(e.enc->GetLossLessBytes(), total);
    for (unsigned t = 0; t < T; ++t) {
        if (k.rate <= 96000) {
            ASSERT_EQ(banded[t], e.input[t]) << "channel " << t;
        } else {
            ASSERT_EQ(joined[t].size(), e.input[t].size());
            for (size_t i = 0; i < 14; ++i) ASSERT_EQ(joined[t][i], 0) << "channel " << t;
            for (size_t i = 14; i < joined[t].size(); ++i)
                ASSERT_EQ(joined[t][i], e.input[t][i - 14]) << "channel " << t << " sample " << i;
        }
    }
    EXPECT_EQ(e.q.err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LosslessEncoder,
    ::testing::Values(
        Case{"Mono44k16", 44100, 16, {1}, Content::Music, 512, 2},
        Case{"Stereo48k24", 48000, 24, {2}, Content::Music, 512, 3},
        Case{"Three48k16Square", 48000, 16, {3}, Content::Square, 512, 2},
        Case{"Five1_48k24", 48000, 24, {6}, Content::Music, 1024, 2},
        Case{"SevenOne48k24TwoSets", 48000, 24, {6, 2}, Content::Music, 512, 2},
        Case{"FourSets48k16", 48000, 16, {2, 2, 2, 2}, Content::Music, 512, 2},
        Case{"Silence48k24", 48000, 24, {2, 3}, Content::Silence, 512, 2},
        Case{"Noise48k24", 48000, 24, {5}, Content::Noise, 512, 2},
        Case{"Seven96k24", 96000, 24, {7}, Content::Music, 1024, 2},
        Case{"Stereo96k16Noise", 96000, 16, {2}, Content::Noise, 1024, 2},
        Case{"Stereo192k24", 192000, 24, {2}, Content::Music, 2048, 2},
        Case{"Four176k24", 176400, 24, {4}, Content::Music, 2048, 2},
        Case{"TwoSets192k24Square", 192000, 24, {2, 2}, Content::Square, 2048, 2},
        Case{"Stereo192k16Noise", 192000, 16, {2}, Content::Noise, 2048, 2},
        Case{"Stereo192k24Noise", 192000, 24, {2}, Content::Noise, 2048, 3},
        Case{"Three176k24Noise", 176400, 24, {3}, Content::Noise, 2048, 2},
        Case{"Stereo192k24Square", 192000, 24, {2}, Content::Square, 4096, 2},
        Case{"Mono192kSilence", 192000, 24, {1}, Content::Silence, 2048, 2}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Every single-bit flip of a frame the encoder made is reported by a decoder on its own (it
// has no reference to compare with), or decodes to the original samples. Band CRCs make this
// hold in the band data too. The encoder's verification reports every flip that the decoder
// does not shrug off.
TEST(LosslessEncoderVerify, EverySingleBitFlipIsReportedOrHarmless)
{
    for (const Case& k : {Case{"Stereo48k24", 48000, 24, {2}, Content::Music, 512, 1},
                          Case{"Two96k16Sets", 96000, 16, {2, 1}, Content::Music, 1024, 1}}) {
        Encode e(k);
        std::mt19937 rng(3);
        e.Fill(k, rng);
        ASSERT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
        ASSERT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
        int* w = e.enc->GetFrameWords();
        const uint64_t bytes = e.enc->GetFrameBytes();
        const std::vector<int> original(w, w + bytes / 4);
        CKTLAssetHeader asset;
        CDecLossLessEngine d;
        d.m_pAssetHdr = &asset;
        ASSERT_TRUE(d.Init(false));
        size_t reported = 0;
        for (size_t bit = 0; bit < bytes * 8; ++bit) {
            std::vector<int> bad = original;
            bad[bit / 32] ^= int(1u << (31 - bit % 32));
            d.SetNumFrmLossLessBytes(int(bytes));
            const bool decoded = d.DecodeFrame(bad.data()) && d.AssembleMsbLsbParts(d.m_pnMsbCh[0], int(e.input.size()), 0);
            if (!decoded) {
                ++reported;
            } else {
                for (size_t t = 0; t < e.input.size(); ++t)
                    for (size_t i = 0; i < e.input[t].size(); ++i)
                        ASSERT_EQ(d.m_pnMsbCh[0][t][i], e.input[t][i]) << k.name << " bit " << bit;
            }
            std::copy(bad.begin(), bad.end(), w);
            EXPECT_EQ(e.enc->DecodeandVerify(1, 0), decoded) << k.name << " bit " << bit;
        }
        EXPECT_GT(reported * 100, bytes * 8 * 95) << k.name;
    }
}

// A damaged frame is reported by the verification with the reason; a frame that cannot be
// made ends the encode with the driver's message.
TEST(LosslessEncoderVerify, DamagedFrameFailsAndBadInputEndsTheEncode)
{
    const Case k{"Stereo48k24", 48000, 24, {2}, Content::Music, 512, 2};
    Encode e(k);
    std::mt19937 rng(5);
    e.Fill(k, rng);
    ASSERT_TRUE(e.enc->ProcessFrame(0));
    e.enc->GetFrameWords()[e.enc->GetFrameBytes() / 8] ^= 0x00010000;  // a bit in the band data
    EXPECT_FALSE(e.enc->DecodeandVerify(1, 0));
    EXPECT_NE(e.enc->Error(), "");
    // A sample wider than the set's 24 bits cannot be coded: the encode ends.
    e.sets[0]->m_vBandBins[0][1]->m_pHistoryEnd[512 + 3] = 1 << 24;
    ExpectError(*e.q, [&] { e.enc->EncodeFrame(2, 1); }, "KTP LossLess->ProcessFrame() failure at Frame #2");
}

// Encodes the lossless encoder cannot make are refused by name at set-up.
TEST(LosslessEncoderVerify, RefusesWhatIsNotBuilt)
{
    {
        const Case k{"Ten", 48000, 24, {6, 4}, Content::Music, 512, 1};
        Quiet q;
        q->m_nFrameSize = 512;
        q.driver().m_nFrmsPerBlock = 1;
        for (unsigned n : k.sets) {
            auto& s = q.AddSet(std::string("s").append(std::to_string(n)), {}, 48000, 24);
            for (unsigned c = 0; c < n; ++c) s.AddChannel(std::string("x").append(std::to_string(c)), "KTL_CHCFG_UNDEFINED");
            s.ChangeBufferSize(512.0f / 48000.0f);
            s.SetProcess(48000);
        }
        CKTLEncLossLess enc(*q);
        ExpectError(*q, [&] { enc.CreateBuffer(512, 1); }, "Lossless encoder: 10 lossless channels exceed");
    }
    {
        Quiet q;
        q.driver().m_nCoreDelay = 480;
        q.AddSet("s", {{"L", "KTL_CHCFG_LEFT"}});
        CKTLEncLossLess enc(*q);
        ExpectError(*q, [&] { enc.CreateBuffer(512, 1); }, "Lossless coding next to a lossy core");
    }
}

}  // namespace
