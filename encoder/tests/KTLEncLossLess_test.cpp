// The lossless encoder over the configuration's channel sets: blocks written through the sets'
// input windows, every frame made, self-verified, then read again by the independent frame
// reader (band samples) and, above 96 kHz, joined by a plain band joiner (full-rate samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "encoder/tests/BandJoiner.h"
#include "testsupport/LLFrameReader.h"
#include "TestHelpers.h"
#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "streamformat/SubStrmHdr.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

const char* const kSpeakers[8][2] = {
    {"C", "KTL_CHCFG_CENTER"},
    {"L", "KTL_CHCFG_LEFT"},
    {"R", "KTL_CHCFG_RIGHT"},
    {"Ls", "KTL_CHCFG_SRRD_LEFT"},
    {"Rs", "KTL_CHCFG_SRRD_RIGHT"},
    {"LFE", "KTL_CHCFG_LFE_1"},
    {"Lss", "KTL_CHCFG_SIDE_SRRD_LEFT"},
    {"Rss", "KTL_CHCFG_SIDE_SRRD_RIGHT"},
};

enum class Content { Music, Silence, Noise, Square, Soft, Bass };

// An embedded downmix of set `set` into every channel of the sets before it: per row a scale
// code and one code per own channel (9-bit lossless codes).
struct DownMixCase {
    size_t set;
    std::vector<int32_t> codes;
    std::vector<int32_t> laterCodes; // codes from the second block on; empty: unchanged
    bool embedded = true;            // false: the codes are carried, the channels not mixed
};

struct Case {
    const char* name;
    int rate;
    int bits;
    std::vector<unsigned> sets; // channels per set
    Content content;
    unsigned frame;                // full-rate samples per channel per frame
    unsigned frames;               // frames per block
    std::vector<int> setBits = {}; // bits per set; empty: `bits` for every set
    std::vector<DownMixCase> dmix = {};
    bool esOffLater = false; // the ES downmix is switched off from the second block
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Full-rate sample i of channel c.
int32_t Sample(Content k, int bits, unsigned c, uint64_t i, std::mt19937& rng) {
    const int32_t hi = (1 << (bits - 1)) - 1, lo = -(1 << (bits - 1));
    switch (k) {
    case Content::Silence:
        return 0;
    case Content::Noise:
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    case Content::Square:
        return ((i / (37 + c)) % 2) ? hi : lo;
    case Content::Music:
    case Content::Soft: {
        const double v = 0.4 * std::sin(0.013 * double(i) * (c + 1)) +
                         0.2 * std::sin(0.0021 * double(i) + c) +
                         0.001 * std::uniform_real_distribution<double>(-1, 1)(rng);
        return int32_t(std::lround(v * hi * (k == Content::Soft ? 0.125 : 1.0)));
    }
    case Content::Bass: {
        // Slow partials over a one-bit floor, like a low-passed effects channel: its first
        // reflection coefficients lie beyond the quantisation table.
        const double v =
            0.3 * std::sin(0.0041 * double(i) * (c + 1)) + 0.2 * std::sin(0.0093 * double(i) + c);
        return int32_t(std::lround(v * hi)) + std::uniform_int_distribution<int32_t>(-1, 1)(rng);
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

    std::deque<CMatrix> matrices;

    explicit Encode(const Case& k) : F(k.frames), N(k.frame) {
        q->AmendPlan().m_nFrameSize = int(k.rate > 96000   ? k.frame / 4
                                          : k.rate > 48000 ? k.frame / 2
                                                           : k.frame);
        q.driver().m_nFrmsPerBlock = F;
        unsigned sp = 0, prev = 0;
        for (size_t s = 0; s < k.sets.size(); ++s) {
            const int bits = k.setBits.empty() ? k.bits : k.setBits[s];
            auto& set = q.AddSet("set" + std::to_string(s), {}, k.rate, bits);
            for (unsigned c = 0; c < k.sets[s]; ++c, ++sp)
                set.AddChannel(kSpeakers[sp][0], kSpeakers[sp][1]);
            set.CheckChSetObjs(prev);
            for (const DownMixCase& d : k.dmix) {
                if (d.set != s) continue;
                CMatrix& m = matrices.emplace_back("dmx" + std::to_string(s));
                for (unsigned o = 0; o < prev; ++o)
                    m.m_OutputTags.push_back(kSpeakers[o][0]);
                for (const CSampleBin<int>* b : set.m_Channels)
                    m.m_InputTags.push_back(b->m_sLabel);
                m.m_bScaleColumn = true;
                m.m_nCodes = d.codes;
                set.m_pMatrix = &m;
                set.SetDownMixFlag(true);
                set.SetDownMixEmbeddedFlag(d.embedded);
            }
            prev += k.sets[s];
            set.SetFrmSizeInObj(q->Plan().m_nFrameSize);
            set.ChangeBufferSize(float(F * N) / float(k.rate));
            set.SetProcess(q.driver(), unsigned(k.rate));
            sets.push_back(&set);
        }
        input.resize(prev);
        enc = std::make_unique<CKTLEncLossLess>(*q, q.driver());
        enc->CreateBuffer(int(N), int(F));
    }

    // Writes one block, encodes its frames and returns their bytes.
    std::vector<std::vector<uint8_t>> Block(const Case& k, std::mt19937& rng, int& counter) {
        Fill(k, rng);
        std::vector<std::vector<uint8_t>> frames;
        for (unsigned j = 0; j < F; ++j) {
            enc->EncodeFrame(++counter, int(j));
            frames.push_back(Bytes());
        }
        for (CKTLEncChSetObj* set : sets)
            set->MaintainHistory();
        return frames;
    }

    // The last frame's bytes.
    std::vector<uint8_t> Bytes() {
        const uint64_t n = enc->GetFrameBytes();
        EXPECT_EQ(n % 4, 0u);
        std::vector<uint8_t> b(n);
        for (uint64_t i = 0; i < n; ++i)
            b[i] = uint8_t(uint32_t(enc->GetFrameWords()[i / 4]) >> (24 - 8 * (i % 4)));
        return b;
    }

    // Writes one block through the windows and splits it.
    void Fill(const Case& k, std::mt19937& rng) {
        unsigned t0 = 0;
        for (CKTLEncChSetObj* set : sets) {
            for (unsigned j = 0; j < F; ++j) {
                for (unsigned c = 0; c < set->m_Channels.size(); ++c) {
                    CBuffer<int>* w = set->GetDataIn(q.driver(), c);
                    EXPECT_EQ(w->m_nuNumElements, N);
                    for (unsigned i = 0; i < N; ++i) {
                        const int32_t v =
                            Sample(k.content, set->m_nBitWidth, t0 + c, input[t0 + c].size(), rng);
                        w->m_pData[i] = v;
                        input[t0 + c].push_back(v);
                    }
                }
                set->FrameAdvance(q.driver());
            }
            set->Decimate(q.driver());
            t0 += unsigned(set->m_Channels.size());
        }
    }
};

class LosslessEncoder : public ::testing::TestWithParam<Case> {};

// Two blocks: every frame passes the encoder's own verification, and the independent reader
// gives back the input (one band) or bands that a plain joiner turns into the input 14
// samples late (two bands). The byte counter adds up the frame sizes.
TEST_P(LosslessEncoder, RoundTripThroughEncoderAndIndependentReader) {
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
                        for (int v : s.samples[0][c])
                            banded[t].push_back(int32_t(int64_t(v) * (int64_t{1} << shift)));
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
            for (size_t i = 0; i < 14; ++i)
                ASSERT_EQ(joined[t][i], 0) << "channel " << t;
            for (size_t i = 14; i < joined[t].size(); ++i)
                ASSERT_EQ(joined[t][i], e.input[t][i - 14]) << "channel " << t << " sample " << i;
        }
    }
    EXPECT_EQ(e.q.err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LosslessEncoder,
    ::testing::Values(Case{"Mono44k16", 44100, 16, {1}, Content::Music, 512, 2},
                      Case{"Stereo48k24", 48000, 24, {2}, Content::Music, 512, 3},
                      Case{"Three48k16Square", 48000, 16, {3}, Content::Square, 512, 2},
                      Case{"Five1_48k24", 48000, 24, {6}, Content::Music, 1024, 2},
                      // The longer frames the configuration allows at 48 kHz (one frame per block at 4096).
                      Case{"Five1_48k24Frame2048", 48000, 24, {6}, Content::Music, 2048, 2},
                      Case{"Five1_48k24Frame4096", 48000, 24, {6}, Content::Music, 4096, 1},
                      Case{"Stereo48k16SquareFrame4096", 48000, 16, {2}, Content::Square, 4096, 1},
                      Case{"Three48k24Bass", 48000, 24, {3}, Content::Bass, 512, 2},
                      Case{"Three48k24BassFrame4096", 48000, 24, {3}, Content::Bass, 4096, 1},
                      Case{"SevenOne48k24TwoSetsFrame2048", 48000, 24, {6, 2}, Content::Music, 2048, 2},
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
TEST(LosslessEncoderVerify, EverySingleBitFlipIsReportedOrHarmless) {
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
            const bool decoded =
                d.DecodeFrame(bad.data()) && d.AssembleMsbLsbParts(d.m_pnMsbCh[0], int(e.input.size()), 0);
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
TEST(LosslessEncoderVerify, DamagedFrameFailsAndBadInputEndsTheEncode) {
    const Case k{"Stereo48k24", 48000, 24, {2}, Content::Music, 512, 2};
    Encode e(k);
    std::mt19937 rng(5);
    e.Fill(k, rng);
    ASSERT_TRUE(e.enc->ProcessFrame(0));
    e.enc->GetFrameWords()[e.enc->GetFrameBytes() / 8] ^= 0x00010000; // a bit in the band data
    EXPECT_FALSE(e.enc->DecodeandVerify(1, 0));
    EXPECT_NE(e.enc->Error(), "");
    // A sample wider than the set's 24 bits cannot be coded: the encode ends.
    e.sets[0]->m_vBandBins[0][1]->m_pHistoryEnd[512 + 3] = 1 << 24;
    ExpectError(
        *e.q, [&] { e.enc->EncodeFrame(2, 1); }, "KTP LossLess->ProcessFrame() failure at Frame #2");
}

// Encodes the lossless encoder cannot make are refused by name at set-up.
TEST(LosslessEncoderVerify, RefusesWhatIsNotBuilt) {
    // Sets beyond the 8 channels the decoder decodes could never be verified: 6 + 3 used to
    // fail verification at the first frame instead of being refused here.
    for (const std::vector<unsigned>& sets : {std::vector<unsigned>{6, 4}, std::vector<unsigned>{6, 3}}) {
        const Case k{"Nine", 48000, 24, sets, Content::Music, 512, 1};
        Quiet q;
        q->AmendPlan().m_nFrameSize = 512;
        q.driver().m_nFrmsPerBlock = 1;
        for (unsigned n : k.sets) {
            auto& s = q.AddSet(std::string("s").append(std::to_string(n)), {}, 48000, 24);
            for (unsigned c = 0; c < n; ++c)
                s.AddChannel(std::string("x").append(std::to_string(c)), "KTL_CHCFG_UNDEFINED");
            s.ChangeBufferSize(512.0f / 48000.0f);
            s.SetProcess(q.driver(), 48000);
        }
        CKTLEncLossLess enc(*q, q.driver());
        const std::string want = "Lossless encoder: " + std::to_string(sets[0] + sets[1]) +
                                 " lossless channels exceed the 8 the decoder decodes";
        ExpectError(
            *q, [&] { enc.CreateBuffer(512, 1); }, want.c_str());
    }
    {
        // A lossy core is coded beside sets of one or two bands only: a 384 kHz set has four.
        Quiet q;
        q.driver().m_nCoreDelay = 480;
        q.AddSet("s", {{"L", "KTL_CHCFG_LEFT"}}, 384000);
        CKTLEncLossLess enc(*q, q.driver());
        ExpectError(
            *q, [&] { enc.CreateBuffer(1024, 1); },
            "Lossless encoder: a lossy core is coded beside channel sets of one or two bands");
    }
}

// ---- embedded downmix ----

constexpr int32_t kPos = 0x100; // sign bit of a lossless code: positive

// Q15 coefficient of `code` in a row whose scale code is `scale`, from the code rules: the
// table gain of the level divided by the row scale (its Q16 inverse), signed by bit 8.
int64_t Coef(int32_t code, int32_t scale) {
    const int level = code & 0xFF;
    if (level == 0) return 0;
    const int64_t inv = CKTLSubStrmHdr::nInvDmixCoeffTable[(scale & 0xFF) - 41];
    const int64_t v = (int64_t(CKTLSubStrmHdr::nDmixCoeffTable[level - 1]) * inv + 32768) >> 16;
    return (code & kPos) ? v : -v;
}

// Gain of sample i of a frame of len samples moving from p to g.
int64_t RampAt(int64_t p, int64_t g, int i, int len) {
    if (g == p) return g;
    int sh = 0;
    while ((1 << sh) < len)
        ++sh;
    return p + (((int64_t(1) << (sh - 1)) + int64_t(i) * (g - p)) >> sh);
}

// The codes a set's header carries in block `blk`.
std::vector<int32_t> CodesOf(const Case& k, const DownMixCase& d, unsigned blk) {
    std::vector<int32_t> c = blk > 0 && !d.laterCodes.empty() ? d.laterCodes : d.codes;
    if (blk > 0 && k.esOffLater)
        for (size_t n = 0; n < c.size(); ++n)
            if (n % (k.sets[d.set] + 1) != 0) c[n] = 256; // a positive zero; row scales stay
    return c;
}

std::vector<int> Words(const std::vector<uint8_t>& b) {
    std::vector<int> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = int(uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 |
                   b[4 * i + 3]);
    return w;
}

// Undoes the embedded downmixes of the frame the decoder holds, in place, with the
// coefficients it read: nested sets through the row scales of the set above them, the first
// frame of a downmix without a ramp, the lowest embedding set first.
void UndoDownMixes(CDecLossLessEngine& d, unsigned sets, unsigned bands, int L) {
    std::vector<CKTLLLChSetDecoder*> dec;
    for (unsigned s = 0; s < sets; ++s)
        dec.push_back(d.m_pChSetDecoders[s].get());
    for (CKTLLLChSetDecoder* s : dec)
        if (s->m_bDmixEmbedded) {
            ASSERT_TRUE(s->LookUpLLESDownMixCoefArray());
        }
    size_t es = 1;
    while (es < dec.size() && !dec[es]->m_bDmixEmbedded)
        ++es;
    for (size_t i = es; i + 1 < dec.size() && dec[i + 1]->m_bDmixEmbedded; ++i)
        ASSERT_TRUE(dec[i]->ScaleEmbedDownMixCoeffs(*dec[i + 1]));
    for (CKTLLLChSetDecoder* s : dec)
        if (s->m_bDmixEmbedded && !s->m_bPrevDmix) s->StorePrevFrameDownMixCoefData();
    for (size_t s = es; s < dec.size() && dec[s]->m_bDmixEmbedded; ++s)
        for (unsigned b = 0; b < bands; ++b)
            ASSERT_TRUE(dec[s]->InvLLESDownMixing(d.m_pnMsbCh[b], int(dec[s]->m_nDmixRows), L));
}

class EmbeddedDownMix : public ::testing::TestWithParam<Case> {};

// The sets are mixed, frame by frame, into the sets before them; a decoder of the test's own
// finds the codes in every set header, sees (for one embedding set) exactly the mix computed
// here from the code rules, ramps included, and gets every channel back bit-exactly once it
// undoes the mix (above 96 kHz after joining the undone bands). The encoder's own
// verification, which also undoes the mix, passes without a warning.
TEST_P(EmbeddedDownMix, DecoderUndoesTheMixBitExactly) {
    const Case& k = GetParam();
    Encode e(k);
    std::mt19937 rng(11);
    int counter = 0;
    const unsigned T = unsigned(e.input.size());
    const unsigned bands = k.rate > 96000 ? 2 : 1;
    const int L = int(k.frame / bands);
    CKTLAssetHeader asset;
    CDecLossLessEngine d;
    d.m_pAssetHdr = &asset;
    ASSERT_TRUE(d.Init(false));
    std::vector<Joiner> joiners(T);
    std::vector<std::vector<int32_t>> joined(T);
    for (unsigned blk = 0; blk < 2; ++blk) {
        if (blk == 1) {
            for (size_t m = 0; m < k.dmix.size(); ++m)
                if (!k.dmix[m].laterCodes.empty()) e.matrices[m].m_nCodes = k.dmix[m].laterCodes;
            if (k.esOffLater) e.q->m_bDynDisableESDmix[e.q->m_nuReadSlot % Config_type::kDynSlots] = true;
        }
        std::vector<std::vector<uint8_t>> frames;
        try {
            frames = e.Block(k, rng, counter);
        } catch (const char*) {
            FAIL() << e.q->GetLastMessage();
        }
        for (unsigned j = 0; j < frames.size(); ++j) {
            const unsigned f = blk * e.F + j; // frame of the encode
            std::vector<int> w = Words(frames[j]);
            d.SetNumFrmLossLessBytes(int(frames[j].size()));
            ASSERT_TRUE(d.DecodeFrame(w.data())) << "frame " << f;
            for (unsigned b = 0; b < bands; ++b)
                ASSERT_TRUE(d.AssembleMsbLsbParts(d.m_pnMsbCh[b], int(T), b));
            // The independent reader sees the same fields and the same mixed samples; the frame
            // carries scalable LSBs, as every frame with an embedded downmix does.
            llreader::Frame rf;
            std::string err;
            ASSERT_TRUE(llreader::ReadFrame(frames[j].data(), frames[j].size(), rf, err)) << err;
            EXPECT_TRUE(d.m_bScalableLSBs) << "frame " << f;
            EXPECT_TRUE(rf.scalable) << "frame " << f;
            unsigned t0 = 0;
            for (size_t s = 0; s < rf.sets.size(); ++s) {
                const llreader::SetHeader& rs = rf.sets[s];
                const auto mix = std::find_if(k.dmix.begin(), k.dmix.end(),
                                              [&](const DownMixCase& x) { return x.set == s; });
                EXPECT_EQ(rs.dmix, mix != k.dmix.end());
                if (mix != k.dmix.end()) {
                    EXPECT_TRUE(rs.dmixEmbedded);
                    EXPECT_EQ(std::vector<int32_t>(rs.dmixCodes.begin(), rs.dmixCodes.end()),
                              CodesOf(k, *mix, blk));
                    for (unsigned b = 1; b < rs.bands; ++b)
                        EXPECT_EQ(rs.band[b].bandDmix, b == 1);
                }
                const unsigned shift = rs.bands == 1 ? rs.storage - rs.pcmRes : 0;
                for (unsigned b = 0; b < rs.bands; ++b)
                    for (unsigned c = 0; c < rs.n; ++c)
                        for (int x = 0; x < L; ++x)
                            ASSERT_EQ(int64_t(rs.samples[b][c][size_t(x)]) * (int64_t{1} << shift),
                                      d.m_pnMsbCh[b][t0 + c][x])
                                << "frame " << f << " band " << b << " channel " << t0 + c;
                t0 += rs.n;
            }
            for (size_t s = 0; s < k.sets.size(); ++s) {
                const CKTLLLChSetDecoder& sd = *d.m_pChSetDecoders[s];
                const auto mix = std::find_if(k.dmix.begin(), k.dmix.end(),
                                              [&](const DownMixCase& x) { return x.set == s; });
                EXPECT_TRUE(sd.m_bHierarchical);
                ASSERT_EQ(sd.m_bDmixCoeffsEmbedded, mix != k.dmix.end()) << "set " << s;
                if (mix == k.dmix.end()) continue;
                EXPECT_TRUE(sd.m_bDmixEmbedded);
                EXPECT_EQ(std::vector<int32_t>(sd.m_DmixCodes.begin(), sd.m_DmixCodes.end()),
                          CodesOf(k, *mix, blk));
                if (bands == 2) {
                    EXPECT_TRUE(sd.m_bBandDmixEmbedded[1]);
                }
            }
            if (k.dmix.size() == 1 && bands == 1) {
                // The mix written out: y_i = x_i + sum_j ((x_j << shift) x c_ij(k) + 2^14) >> 15.
                const DownMixCase& m = k.dmix[0];
                const std::vector<int32_t> cur = CodesOf(k, m, blk),
                                           prev = f == 0 ? cur : CodesOf(k, m, (f - 1) / e.F);
                const unsigned n = k.sets[m.set], first = T - n;
                const int bits0 = k.setBits.empty() ? k.bits : k.setBits[0];
                const int bitsM = k.setBits.empty() ? k.bits : k.setBits[m.set];
                const int shift = std::min(24, bits0) - std::min(24, bitsM);
                for (unsigned i = 0; i < first; ++i)
                    for (int x = 0; x < L; ++x) {
                        const size_t at = size_t(f) * size_t(L) + size_t(x);
                        int64_t y = e.input[i][at];
                        for (unsigned c = 0; c < n; ++c) {
                            const size_t row = size_t(i) * (n + 1);
                            const int64_t g = Coef(cur[row + 1 + c], cur[row]),
                                          p = Coef(prev[row + 1 + c], prev[row]);
                            y += ((int64_t(e.input[first + c][at]) << shift) * RampAt(p, g, x, L) + 16384) >>
                                 15;
                        }
                        ASSERT_EQ(d.m_pnMsbCh[0][i][x], y)
                            << "frame " << f << " channel " << i << " sample " << x;
                    }
            }
            UndoDownMixes(d, unsigned(k.sets.size()), bands, L);
            for (unsigned t = 0; t < T; ++t) {
                if (bands == 1) {
                    for (int x = 0; x < L; ++x)
                        ASSERT_EQ(d.m_pnMsbCh[0][t][x], e.input[t][size_t(f) * size_t(L) + size_t(x)])
                            << "frame " << f << " channel " << t << " sample " << x;
                } else {
                    const auto out =
                        joiners[t].Join(std::vector<int32_t>(d.m_pnMsbCh[0][t], d.m_pnMsbCh[0][t] + L),
                                        std::vector<int32_t>(d.m_pnMsbCh[1][t], d.m_pnMsbCh[1][t] + L));
                    joined[t].insert(joined[t].end(), out.begin(), out.end());
                }
            }
        }
    }
    if (bands == 2)
        for (unsigned t = 0; t < T; ++t) {
            ASSERT_EQ(joined[t].size(), e.input[t].size());
            for (size_t i = 14; i < joined[t].size(); ++i)
                ASSERT_EQ(joined[t][i], e.input[t][i - 14]) << "channel " << t << " sample " << i;
        }
    EXPECT_EQ(e.q.err.str(), "");
}

// Row codes: a row scale (at least level 41), then one code per own channel.
const std::vector<int32_t> kTwoIntoTwo = {kPos | 217, kPos | 201, 150, kPos | 241, 0, kPos | 121};

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedDownMix,
    ::testing::Values(
        Case{"FourIntoStereo48k24",
             48000,
             24,
             {2, 4},
             Content::Soft,
             512,
             2,
             {},
             {{1,
               {kPos | 217, kPos | 217, kPos | 201, 150, kPos | 181, kPos | 233, kPos | 241, 0, kPos | 121,
                kPos | 217},
               {}}}},
        Case{"NestedTwoFourTwo48k24",
             48000,
             24,
             {2, 4, 2},
             Content::Soft,
             512,
             2,
             {},
             {{1,
               {kPos | 217, kPos | 217, kPos | 201, 150, kPos | 181, kPos | 233, kPos | 241, 0, kPos | 121,
                kPos | 217},
               {}},
              {2,
               {kPos | 225, kPos | 201, 0, kPos | 241, 0, kPos | 201, kPos | 209, kPos | 193, kPos | 193,
                kPos | 217, kPos | 181, 170, kPos | 201, kPos | 217, 0, kPos | 161, 0, kPos | 217},
               {}}}},
        Case{"SixteenBitIntoTwentyFour48k",
             48000,
             24,
             {2, 2},
             Content::Soft,
             512,
             2,
             {24, 16},
             {{1, kTwoIntoTwo, {}}}},
        // A -40 dB row scale with three 0 dB coefficients: x + 100 (a + b + c), about 28 bits.
        Case{"HundredfoldMixOf28Bits48k24",
             48000,
             24,
             {2, 3},
             Content::Soft,
             512,
             2,
             {},
             {{1,
               {kPos | 41, kPos | 241, kPos | 241, kPos | 241, kPos | 41, kPos | 241, kPos | 241, kPos | 241},
               {}}}},
        Case{"CoefficientsChangeAndRamp96k",
             96000,
             24,
             {2, 3},
             Content::Soft,
             1024,
             2,
             {},
             {{1,
               {kPos | 241, kPos | 161, 0, 201, kPos | 221, 0, kPos | 241, kPos | 201},
               {kPos | 201, kPos | 241, kPos | 101, 0, kPos | 241, kPos | 231, 0, 201}}}},
        Case{"EsDownMixSwitchedOff48k16",
             48000,
             16,
             {2, 2},
             Content::Soft,
             512,
             2,
             {},
             {{1, kTwoIntoTwo, {}}},
             true},
        Case{"TwoBand192k24", 192000, 24, {2, 2}, Content::Soft, 2048, 2, {}, {{1, kTwoIntoTwo, {}}}},
        Case{"NestedTwoBand176k24",
             176400,
             24,
             {2, 2, 2},
             Content::Soft,
             2048,
             2,
             {},
             {{1, kTwoIntoTwo, {}},
              {2,
               {kPos | 225, kPos | 201, 0, kPos | 241, 0, kPos | 201, kPos | 217, kPos | 193, kPos | 193,
                kPos | 217, kPos | 181, 170},
               {}}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Bits from position `pos` (most significant first) of a frame's bytes.
uint32_t BitsAt(const std::vector<uint8_t>& b, size_t pos, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos)
        v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
}

// The second set's header, worked by hand: 10 bits of size, 4 of channels (1), 2 residual-type
// bits, 5 + 5 widths (storage 23), 4 of rate index (12 for 48 kHz), 2 of interpolation, 2 of
// replacement group, then primary 0, downmix present 1, embedded 1, hierarchical 1 and the
// six 9-bit codes from bit 38. Every single-bit flip of a code is reported by the encoder's
// verification.
TEST(EmbeddedDownMixFrame, CodesSitAtTheirBitsAndAFlippedCodeIsReported) {
    const Case k{"TwoIntoTwo", 48000, 24, {2, 2}, Content::Soft, 512, 1, {}, {{1, kTwoIntoTwo, {}}}};
    Encode e(k);
    std::mt19937 rng(13);
    e.Fill(k, rng);
    ASSERT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
    ASSERT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
    const std::vector<uint8_t> bytes = e.Bytes();
    const size_t common = BitsAt(bytes, 36, 8) + 1;
    const size_t set1 = 8 * (common + BitsAt(bytes, 8 * common, 10) + 1);
    EXPECT_EQ(BitsAt(bytes, set1 + 10, 4), 1u);
    EXPECT_EQ(BitsAt(bytes, set1 + 21, 5), 23u);
    EXPECT_EQ(BitsAt(bytes, set1 + 26, 4), 12u);
    EXPECT_EQ(BitsAt(bytes, set1 + 34, 4), 0x7u); // primary 0, present, embedded, hierarchical
    for (size_t m = 0; m < kTwoIntoTwo.size(); ++m)
        EXPECT_EQ(BitsAt(bytes, set1 + 38 + 9 * m, 9), uint32_t(kTwoIntoTwo[m])) << "code " << m;
    int* w = e.enc->GetFrameWords();
    for (size_t bit = set1 + 38; bit < set1 + 38 + 9 * kTwoIntoTwo.size(); ++bit) {
        w[bit / 32] ^= int(1u << (31 - bit % 32));
        EXPECT_FALSE(e.enc->DecodeandVerify(1, 0)) << "bit " << bit;
        w[bit / 32] ^= int(1u << (31 - bit % 32));
    }
    EXPECT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
}

// A downmix that is not embedded is carried (codes, no embedded bit, no band-1 bit at two
// bands) and the channels are coded unmixed.
TEST(EmbeddedDownMixFrame, DownMixNotEmbeddedIsCarriedButNotMixed) {
    for (const int rate : {48000, 192000}) {
        const Case k{"CodesOnly",
                     rate,
                     24,
                     {2, 2},
                     Content::Soft,
                     rate > 96000 ? 2048u : 512u,
                     1,
                     {},
                     {{1, kTwoIntoTwo, {}, false}}};
        Encode e(k);
        std::mt19937 rng(19);
        e.Fill(k, rng);
        ASSERT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
        ASSERT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
        const std::vector<uint8_t> bytes = e.Bytes();
        llreader::Frame rf;
        std::string err;
        ASSERT_TRUE(llreader::ReadFrame(bytes.data(), bytes.size(), rf, err)) << err;
        ASSERT_EQ(rf.sets.size(), 2u);
        // Scalable LSBs come with an embedded downmix, not with one that is only carried; above
        // 96 kHz wide input has them anyway.
        EXPECT_EQ(rf.scalable, rate > 96000);
        EXPECT_FALSE(rf.sets[0].dmix);
        EXPECT_TRUE(rf.sets[1].dmix);
        EXPECT_FALSE(rf.sets[1].dmixEmbedded);
        EXPECT_EQ(std::vector<int32_t>(rf.sets[1].dmixCodes.begin(), rf.sets[1].dmixCodes.end()),
                  kTwoIntoTwo);
        if (rate > 96000) {
            EXPECT_FALSE(rf.sets[1].band[1].bandDmix);
        }
        const unsigned bands = rf.sets[0].bands;
        for (unsigned t = 0; t < 2; ++t) {
            const llreader::SetHeader& s0 = rf.sets[0];
            const unsigned shift = bands == 1 ? s0.storage - s0.pcmRes : 0;
            for (size_t x = 0; x < s0.samples[0][t].size(); ++x)
                ASSERT_EQ(int64_t(s0.samples[0][t][x]) * (int64_t{1} << shift),
                          bands == 1 ? int64_t(e.input[t][x])
                                     : int64_t(e.sets[0]->m_vBandBins[0][t]->m_pHistoryEnd[x]))
                    << rate << " channel " << t << " sample " << x;
        }
    }
}

// A mix that takes a channel beyond the width its set is coded with is carried: 16-bit squares
// mixed at 0 dB make 17-bit channels, which the frame holds whole (the reader sees them, the
// verification passes) and which a decoder of the first set alone would clip: the encode warns
// and flags it. A mix that leaves 32 bits (a -40 dB row scale, that is a hundredfold gain on
// three full-scale noise channels) ends the encode with the saturation message; so does a
// matrix with a row scale below -40 dB.
TEST(EmbeddedDownMixFrame, MixPastTheWidthIsCarriedAndMixPast32BitsEndsTheEncode) {
    {
        const Case k{"Loud",
                     48000,
                     16,
                     {2, 2},
                     Content::Square,
                     512,
                     1,
                     {},
                     {{1, {kPos | 241, kPos | 241, kPos | 241, kPos | 241, kPos | 241, kPos | 241}, {}}}};
        Encode e(k);
        std::mt19937 rng(1);
        e.Fill(k, rng);
        try {
            e.enc->EncodeFrame(1, 0);
        } catch (const char*) {
            FAIL() << e.q->GetLastMessage();
        }
        EXPECT_TRUE(e.q->m_bDownMixSaturated);
        EXPECT_EQ(e.q.err.str(),
                  "Saturation in ES down-mix at 0 seconds !\n"
                  "Full loss-less decoder will be able to recreate all channels loss-lessly.\n"
                  "However a decoder of the down-mix channel sets alone will have saturated outputs.\n"
                  "If this is NOT your intent, consider reducing the overall ES down-mix level.\n");
        const std::vector<uint8_t> bytes = e.Bytes();
        llreader::Frame rf;
        std::string err;
        ASSERT_TRUE(llreader::ReadFrame(bytes.data(), bytes.size(), rf, err)) << err;
        int64_t widest = 0;
        for (unsigned c = 0; c < 2; ++c)
            for (size_t x = 0; x < 512; ++x) {
                const int64_t y = int64_t(e.input[c][x]) + e.input[2][x] + e.input[3][x];
                ASSERT_EQ(rf.sets[0].samples[0][c][x], y) << "channel " << c << " sample " << x;
                widest = std::max(widest, std::abs(y));
            }
        EXPECT_GT(widest, 32768);
    }
    {
        const std::vector<int32_t> row = {kPos | 41, kPos | 241, kPos | 241, kPos | 241};
        std::vector<int32_t> codes = row;
        codes.insert(codes.end(), row.begin(), row.end());
        const Case k{"Hundredfold", 48000, 24, {2, 3}, Content::Noise, 4096, 1, {}, {{1, codes, {}}}};
        Encode e(k);
        std::mt19937 rng(1);
        e.Fill(k, rng);
        bool past32 = false;
        for (size_t x = 0; x < 4096; ++x) {
            const int64_t y = e.input[0][x] + 100 * (int64_t(e.input[2][x]) + e.input[3][x] + e.input[4][x]);
            past32 = past32 || y < INT32_MIN || y > INT32_MAX;
        }
        ASSERT_TRUE(past32);
        ExpectError(
            *e.q, [&] { e.enc->EncodeFrame(1, 0); },
            "Loss-less ES Down-mix saturation beyond recovery at 0 seconds !");
        EXPECT_TRUE(e.q->m_bDownMixSaturated);
    }
    {
        const Case k{"BadScale",
                     48000,
                     24,
                     {2, 2},
                     Content::Soft,
                     512,
                     1,
                     {},
                     {{1, {kPos | 40, kPos | 241, 0, kPos | 241, 0, kPos | 241}, {}}}};
        Encode e(k);
        std::mt19937 rng(1);
        e.Fill(k, rng);
        ExpectError(
            *e.q, [&] { e.enc->EncodeFrame(1, 0); }, "Loss-less downmix matrix is invalid !");
    }
}

// A primary set's own downmix (here type 1, two rows over its two channels) is carried as
// the type and its codes from the primary-downmix record, and is not embedded.
TEST(EmbeddedDownMixFrame, PrimaryDownMixTypeAndCodesAreCarried) {
    const Case k{"Primary", 48000, 24, {2}, Content::Soft, 512, 1};
    const std::vector<int> codes = {kPos | 241, kPos | 201, 150, kPos | 241};
    auto setUp = [&](Encode& e) {
        e.sets[0]->SetPrimaryChSetFlag(true);
        KTLPrmDwnMixRecord& rec = e.q.driver().m_PrmDwnMix;
        rec.bEnabled = true;
        rec.nType = 1;
        rec.nCount = int(codes.size());
        std::copy(codes.begin(), codes.end(), rec.nCodes);
        e.enc = std::make_unique<CKTLEncLossLess>(*e.q, e.q.driver());
        e.enc->CreateBuffer(int(e.N), int(e.F));
    };
    Encode e(k);
    setUp(e);
    std::mt19937 rng(17);
    e.Fill(k, rng);
    ASSERT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
    ASSERT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
    CKTLAssetHeader asset;
    CDecLossLessEngine d;
    d.m_pAssetHdr = &asset;
    ASSERT_TRUE(d.Init(false));
    const std::vector<uint8_t> bytes = e.Bytes();
    std::vector<int> w = Words(bytes);
    d.SetNumFrmLossLessBytes(int(bytes.size()));
    ASSERT_TRUE(d.DecodeFrame(w.data()));
    const CKTLLLChSetDecoder& sd = *d.m_pChSetDecoders[0];
    EXPECT_TRUE(sd.m_bPrimary);
    EXPECT_TRUE(sd.m_bDmixCoeffsEmbedded);
    EXPECT_FALSE(sd.m_bDmixEmbedded);
    EXPECT_EQ(sd.m_nDmixType, 1u);
    EXPECT_EQ(std::vector<int>(sd.m_DmixCodes.begin(), sd.m_DmixCodes.end()), codes);
    // A record whose code count does not fit the type is refused at set-up.
    Encode bad(k);
    bad.q.driver().m_PrmDwnMix = {true, 3, 4, {}};
    bad.sets[0]->SetPrimaryChSetFlag(true);
    CKTLEncLossLess enc(*bad.q, bad.q.driver());
    ExpectError(
        *bad.q, [&] { enc.CreateBuffer(int(bad.N), int(bad.F)); },
        "Lossless encoder: the primary downmix of channel set set0 has 4 codes of type 3; its header carries "
        "6");
}

// The decoded core's row scaling is undone with the Q16 inverse of each row scale: -3 dB
// (level 217) has the inverse 92682, so x becomes (x * 92682 + 2^15) >> 16; a 0 dB row stays.
TEST(EmbeddedDownMixFrame, DecodedCoreInverseScaling) {
    Quiet q;
    CKTLEncChSetObj& p = q.AddSet("p", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}});
    CKTLEncChSetObj& s = q.AddSet("s", {{"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}});
    p.CheckChSetObjs(0);
    s.CheckChSetObjs(2);
    p.SetPrimaryChSetFlag(true);
    s.SetPrimaryChSetFlag(false);
    p.SetHierChSetFlag(true);
    s.SetHierChSetFlag(true);
    CMatrix m("dmx");
    m.m_OutputTags = {"L", "R"};
    m.m_InputTags = {"Ls", "Rs"};
    m.m_bScaleColumn = true;
    m.m_nCodes = {kPos | 217, kPos | 241, 0, kPos | 241, 0, kPos | 241};
    s.m_pMatrix = &m;
    s.SetDownMixFlag(true);
    s.SetDownMixEmbeddedFlag(true);
    ASSERT_TRUE(s.CreateLLDownMixCoefArray());
    CKTLEncLossLess enc(*q, q.driver());
    std::vector<int> r0 = {1000, -1000, 8388607, 0}, r1 = {1000, 7, -3, -8388608};
    const std::vector<int> in0 = r0, in1 = r1;
    int* rows[2] = {r0.data(), r1.data()};
    ASSERT_TRUE(enc.LLES_InvScaleDecodedCoreCh(rows, 4, 16, 32));
    for (size_t i = 0; i < in0.size(); ++i)
        EXPECT_EQ(r0[i], int((int64_t(in0[i]) * 92682 + 32768) >> 16)) << i;
    EXPECT_EQ(r0[0], 1414);
    EXPECT_EQ(r0[1], -1414);
    EXPECT_EQ(r1, in1);
}

} // namespace
