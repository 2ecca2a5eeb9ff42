// Four-band lossless frames (channel sets above 192 kHz): the frame encoder writes the extra-bands
// flag, four band parts per set header and a decimator history in segment 0 of bands 1 and 3;
// the lossless encoder codes the four band bins a set holds, decodes every frame again and
// compares each band and both histories. Checked by the independent test reader, by our own
// decoder's band buffers and at hand-worked bit positions. No four-band split exists in this
// encoder (the decimator refuses 352.8 and 384 kHz), so the tests write the bands themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testsupport/LLFrameReader.h"
#include "TestHelpers.h"
#include "lossless/DecLossLessEngine.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "lossless/LLFrameEncoder.h"

namespace {

using chsettest::ExpectError;
using chsettest::Quiet;

constexpr unsigned kBands = 4;
constexpr int kHist = 7;

std::vector<uint8_t> AsBytes(const int* words, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (uint64_t k = 0; k < bytes; ++k)
        out[k] = static_cast<uint8_t>(static_cast<uint32_t>(words[k / 4]) >> (24 - 8 * (k % 4)));
    return out;
}

void ToWords(const std::vector<uint8_t>& b, int* w) {
    for (size_t i = 0; i + 3 < b.size(); i += 4)
        w[i / 4] = int(uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3]);
}

// Plain MSB-first field read from a byte array.
uint64_t Field(const std::vector<uint8_t>& b, uint64_t pos, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos)
        v = (v << 1) | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
}

void FlipBit(std::vector<uint8_t>& b, uint64_t pos) {
    b[pos / 8] ^= uint8_t(0x80u >> (pos % 8));
}

// Byte where the data of band `band`, segment 0, of the only set starts: after the common
// header, the set header and the navigation table (4 x segments entries of S bits, aligned,
// CRC), behind the navigation sizes of the bands before it.
uint64_t BandStart(const llreader::Frame& f, unsigned band) {
    const uint64_t entries = uint64_t(kBands) * f.segCount;
    uint64_t at = f.headerBytes + f.sets[0].headerBytes + (entries * f.S + 7) / 8 + 2;
    for (uint64_t e = 0; e < uint64_t(band) * f.segCount; ++e)
        at += f.nav[e];
    return at;
}

// Rewrites the CRC-16 that closes the MSB part of band `band`, segment 0 (the part's last two
// bytes), so that a deliberate change inside it passes the decoder's CRC check.
void FixMsbCrc(std::vector<uint8_t>& b, const llreader::Frame& f, unsigned band) {
    const uint64_t start = BandStart(f, band);
    const uint64_t end = start + f.nav[uint64_t(band) * f.segCount] - f.sets[0].band[band].lsbSize;
    const uint16_t crc = llreader::Crc16(b.data(), start, end - 2);
    b[end - 2] = uint8_t(crc >> 8);
    b[end - 1] = uint8_t(crc);
}

// ---- the frame encoder alone: fields at hand-worked bit positions ----

LLChSetInfo MonoSet(int rate) {
    LLChSetInfo s;
    s.numCh = 1;
    s.bitWidth = 24;
    s.sampleRate = rate;
    s.chMaskEnabled = true;
    s.chMask = 1; // C: a 1-bit channel mask
    return s;
}

struct MonoFrame {
    LLPackResult r;
    std::vector<int> words;
    std::vector<uint8_t> bytes;
    llreader::Frame f;
};

// One frame of a mono set: band 0 a ramp, bands 1 to 3 silent, the given histories.
MonoFrame EncodeMono(int rate, const std::vector<int32_t>& h1, const std::vector<int32_t>& h3) {
    LLEncoderSetup setup;
    setup.sets = {MonoSet(rate)};
    setup.frameLength = 2048;
    setup.inputWidth = 24;
    setup.fullCrc = true;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    const unsigned bands = LLBandCount(rate), L = 2048 / bands;
    std::vector<std::vector<int32_t>> x(bands, std::vector<int32_t>(L, 0));
    for (unsigned j = 0; j < L; ++j)
        x[0][j] = int32_t(j * 997 % 65536) - 32768;
    std::vector<LLSetFrameInput> in(1);
    in[0].bands.resize(bands);
    for (unsigned b = 0; b < bands; ++b)
        in[0].bands[b] = {x[b].data()};
    in[0].history = {h1.data()};
    if (bands == 4) in[0].history3 = {h3.data()};
    MonoFrame m;
    m.words.assign(enc.MaxFrameWords(), 0);
    m.r = enc.EncodeFrame(in, m.words.data(), enc.MaxFrameWords());
    EXPECT_TRUE(m.r.ok) << m.r.error;
    m.bytes = AsBytes(m.words.data(), m.r.bytes);
    std::string err;
    EXPECT_TRUE(llreader::ReadFrame(m.bytes.data(), m.bytes.size(), m.f, err)) << err;
    return m;
}

// Common header: 32 + 4 + 8 + 5 + W + 4 + 4 + 4 + 5 + 2 + 1 + 5 + 4 bits (scalable LSBs are on
// above 96 kHz with 24 bits), aligned, then a CRC-16. The set header then holds 10 + 4 + 1 + 5 +
// 5 + 4 + 2 + 2 bits, primary, downmix present, hierarchical and mask-enabled flags, the 1-bit
// mask, and field 19: at bit 38 of the set header. Its rate index sits at bit 25.
TEST(FourBandFrame, ExtraBandsFlagAtItsBit) {
    const std::vector<int32_t> h1 = {1, -2, 3, -4, 5, -6, 7}, h3 = {-8, 9, -10, 11, -12, 13, -14};
    struct Case {
        int rate;
        unsigned index;
        unsigned flag;
        unsigned bands;
    };
    for (const Case& c : {Case{384000, 15, 1, 4}, Case{352800, 9, 1, 4}, Case{192000, 14, 0, 2}}) {
        SCOPED_TRACE(c.rate);
        const MonoFrame m = EncodeMono(c.rate, h1, h3);
        ASSERT_TRUE(m.r.ok);
        const unsigned W = unsigned(Field(m.bytes, 44, 5)) + 1;
        const uint64_t H = (78 + W + 7) / 8 + 2;
        ASSERT_EQ(Field(m.bytes, 36, 8) + 1, H);
        const uint64_t set = H * 8;
        EXPECT_EQ(Field(m.bytes, set + 25, 4), c.index);
        EXPECT_EQ(Field(m.bytes, set + 33, 2), 2u); // primary, no downmix
        EXPECT_EQ(Field(m.bytes, set + 35, 1), 1u); // hierarchical
        EXPECT_EQ(Field(m.bytes, set + 36, 1), 1u); // channel mask enabled
        EXPECT_EQ(Field(m.bytes, set + 37, 1), 1u); // the mask: C
        EXPECT_EQ(Field(m.bytes, set + 38, 1), c.flag);
        ASSERT_EQ(m.f.sets.size(), 1u);
        EXPECT_EQ(m.f.sets[0].bands, c.bands);
        EXPECT_EQ(m.f.nav.size(), size_t(c.bands) * m.f.segCount);
    }
}

// A silent band of a mono set codes one linear parameter set of width 0 and no samples: common
// flag, Rice flag 0, part-A and part-B parameters of A = 5 bits. The history follows at bit 12
// of the segment: its width - 1 (31) in 5 bits, then 7 values of 32 bits in two's complement.
TEST(FourBandFrame, DecimatorHistoriesOfBands1And3AtTheirBits) {
    const std::vector<int32_t> h1 = {1, -2, 3, -4, 5, -6, 7};
    const std::vector<int32_t> h3 = {-8388608, 8388607, -1, 0, 2147483647, -2147483647 - 1, 42};
    const MonoFrame m = EncodeMono(384000, h1, h3);
    ASSERT_TRUE(m.r.ok);
    for (unsigned band : {1u, 2u, 3u}) {
        SCOPED_TRACE(band);
        const uint64_t p = BandStart(m.f, band) * 8;
        EXPECT_EQ(Field(m.bytes, p + 1, 1), 0u); // linear
        EXPECT_EQ(Field(m.bytes, p + 2, 5), 0u); // part A: width 0
        EXPECT_EQ(Field(m.bytes, p + 7, 5), 0u); // part B: width 0
        if (band == 2) continue;                 // band 2 carries no history
        const std::vector<int32_t>& h = band == 1 ? h1 : h3;
        EXPECT_EQ(Field(m.bytes, p + 12, 5), 31u);
        for (int i = 0; i < kHist; ++i)
            EXPECT_EQ(int32_t(uint32_t(Field(m.bytes, p + 17 + 32 * uint64_t(i), 32))), h[size_t(i)]) << i;
        EXPECT_EQ(m.f.sets[0].history[band][0], h);
    }
    // Band 2 ends after its parameters: aligned, then its CRC (band CRC mode 2 in every band).
    EXPECT_EQ(m.f.nav[2 * m.f.segCount], (12 + 7) / 8 + 2u);
}

// Our decoder reads a four-band frame only within its bounds: of sets carrying more channels
// than it outputs (8), it decodes the leading sets that fit into its band buffers and only
// parses the rest; a frame of which fewer bytes are held than it announces (cut inside band 3
// or band 2) fails to decode instead of reading past what is there.
TEST(FourBandDecoder, CountsAndSizesAreBounded) {
    auto encode = [](std::vector<unsigned> channels) {
        LLEncoderSetup setup;
        for (unsigned n : channels) {
            LLChSetInfo s = MonoSet(384000);
            s.numCh = n;
            s.chMask = (1u << n) - 1;
            setup.sets.push_back(s);
        }
        setup.frameLength = 2048;
        setup.fullCrc = true;
        CLLFrameEncoder enc(setup);
        EXPECT_TRUE(enc.Ok()) << enc.Error();
        std::vector<std::vector<int32_t>> x(16, std::vector<int32_t>(512));
        for (size_t c = 0; c < x.size(); ++c)
            for (size_t j = 0; j < 512; ++j)
                x[c][j] = int32_t((j * (c + 3) * 7919) % 4001) - 2000;
        std::vector<LLSetFrameInput> in(channels.size());
        for (size_t i = 0; i < channels.size(); ++i) {
            in[i].bands.assign(kBands, {});
            for (unsigned b = 0; b < kBands; ++b)
                for (unsigned c = 0; c < channels[i]; ++c)
                    in[i].bands[b].push_back(x[(b * 4 + c) % x.size()].data());
        }
        std::vector<int> words(enc.MaxFrameWords(), 0);
        const LLPackResult r = enc.EncodeFrame(in, words.data(), enc.MaxFrameWords());
        EXPECT_TRUE(r.ok) << r.error;
        words.resize(r.bytes / 4);
        return words;
    };
    CKTLAssetHeader asset;
    asset.bOne2OneMapChannels2Speakers = true;
    unsigned channels = 0;
    auto decodes = [&](const std::vector<int>& words, uint64_t held) {
        CDecLossLessEngine d;
        d.m_pAssetHdr = &asset;
        EXPECT_TRUE(d.Init(false));
        d.SetNumFrmLossLessBytes(int(held));
        std::vector<int> copy(words.begin(), words.begin() + long((held + 3) / 4));
        const bool ok = d.DecodeFrame(copy.data());
        channels = d.GetTotalNumChannels(false, -1);
        return ok;
    };
    for (const auto& [sets, decoded] :
         {std::pair{std::vector<unsigned>{5, 3}, 8u}, {{6, 3}, 6u}, {{6, 4}, 6u}}) {
        const std::vector<int> w = encode(sets);
        EXPECT_TRUE(decodes(w, w.size() * 4));
        EXPECT_EQ(channels, decoded);
    }
    const std::vector<int> nine = encode({6, 3});
    const std::vector<uint8_t> bytes = AsBytes(nine.data(), nine.size() * 4);
    llreader::Frame f;
    std::string err;
    ASSERT_TRUE(llreader::ReadFrame(bytes.data(), bytes.size(), f, err)) << err;
    uint64_t band3 = bytes.size();
    for (size_t e = 3 * f.segCount * 2; e < f.nav.size(); ++e)
        band3 -= f.nav[e];
    for (uint64_t held : {uint64_t(bytes.size() - 4), band3 + 4, band3 - 4})
        EXPECT_FALSE(decodes(nine, held)) << held << " of " << bytes.size() << " bytes";
}

// ---- the lossless encoder over the sets' band bins ----

enum class Content { Music, FullScale, Silence, Noise };

struct Case {
    const char* name;
    int rate;
    int bits;
    std::vector<unsigned> sets; // channels per set
    Content content;
    unsigned frames; // frames per block
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Sample j of band b of channel t: bands above 0 are quieter, as the high bands of real audio
// are; full scale alternates the widest values a four-band set may carry.
int32_t BandSample(Content k, int bits, unsigned b, unsigned t, uint64_t j, std::mt19937& rng) {
    const int width = bits + LLBandGrowthBits(kBands);
    const int32_t hi = int32_t((int64_t{1} << (width - 1)) - 1), lo = -hi - 1;
    switch (k) {
    case Content::Silence:
        return 0;
    case Content::FullScale:
        return ((j / (3 + b + t)) % 2) ? hi : lo;
    case Content::Noise:
        return std::uniform_int_distribution<int32_t>(lo >> (b + 2), hi >> (b + 2))(rng);
    case Content::Music: {
        const double v = 0.4 * std::sin(0.011 * double(j) * (t + 1) + b) + 0.1 * std::sin(0.0021 * double(j));
        return int32_t(std::lround(v * double((int64_t{1} << (bits - 1)) - 1) / double(1 << (2 * b)))) +
               std::uniform_int_distribution<int32_t>(-4, 4)(rng);
    }
    }
    return 0;
}

CSampleBin<int>* NewBin(uint32_t n) {
    auto* bin = new CSampleBin<int>("Not Specified", "Not Specified");
    bin->Resize(n, 0, 0);
    return bin;
}

struct FourBandEncode {
    Quiet q;
    std::vector<CKTLEncChSetObj*> sets;
    std::unique_ptr<CKTLEncLossLess> enc;
    unsigned F, N = 2048, L = 512, T = 0;
    // [t][band][block sample] and [t][band][frame][7]: what the bins held, block by block
    std::vector<std::vector<std::vector<int32_t>>> bands;
    std::vector<std::vector<std::vector<std::vector<int32_t>>>> hist;

    explicit FourBandEncode(const Case& k, bool band3History = true) : F(k.frames) {
        q->AmendPlan().m_nFrameSize = int(N / 4);
        q.driver().m_nFrmsPerBlock = F;
        static const char* const kTags[6][2] = {{"C", "KTL_CHCFG_CENTER"},      {"L", "KTL_CHCFG_LEFT"},
                                                {"R", "KTL_CHCFG_RIGHT"},       {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                                                {"Rs", "KTL_CHCFG_SRRD_RIGHT"}, {"LFE", "KTL_CHCFG_LFE_1"}};
        unsigned prev = 0;
        for (size_t s = 0; s < k.sets.size(); ++s) {
            CKTLEncChSetObj& set = q.AddSet("set" + std::to_string(s), {}, k.rate, k.bits);
            for (unsigned c = 0; c < k.sets[s]; ++c)
                set.AddChannel(kTags[prev + c][0], kTags[prev + c][1]);
            set.CheckChSetObjs(prev);
            // The bands come from a split by 4 (done here by the test): the set owns every bin.
            set.m_nProcessFactor = -4;
            prev += k.sets[s];
            for (size_t c = 0; c < set.m_Channels.size(); ++c) {
                for (unsigned b = 0; b < kBands; ++b)
                    set.m_vBandBins[b].push_back(NewBin(L * F));
                for (unsigned j = 0; j < F; ++j) {
                    set.m_vBandHistory.push_back(NewBin(kHist));
                    if (band3History) set.m_vBand3History.push_back(NewBin(kHist));
                }
            }
            sets.push_back(&set);
        }
        T = prev;
        bands.assign(T, std::vector<std::vector<int32_t>>(kBands));
        hist.assign(T, std::vector<std::vector<std::vector<int32_t>>>(4));
    }

    // Creates the lossless encoder over the sets (which ends the encode when they cannot be coded).
    void Start() {
        enc = std::make_unique<CKTLEncLossLess>(*q, q.driver());
        enc->CreateBuffer(int(N), int(F));
    }

    // Silences band b of every channel in the bins and in the record.
    void Silence(unsigned b) {
        unsigned t = 0;
        for (CKTLEncChSetObj* set : sets)
            for (size_t c = 0; c < set->m_Channels.size(); ++c, ++t) {
                std::fill(set->m_vBandBins[b][c]->m_pHistoryEnd,
                          set->m_vBandBins[b][c]->m_pHistoryEnd + L * F, 0);
                std::fill(bands[t][b].end() - long(L * F), bands[t][b].end(), 0);
            }
    }

    // Writes one block of every band and of both histories into the sets' bins.
    void Fill(const Case& k, std::mt19937& rng) {
        unsigned t = 0;
        for (CKTLEncChSetObj* set : sets) {
            for (size_t c = 0; c < set->m_Channels.size(); ++c, ++t) {
                for (unsigned b = 0; b < kBands; ++b) {
                    int* p = set->m_vBandBins[b][c]->m_pHistoryEnd;
                    for (unsigned i = 0; i < L * F; ++i) {
                        p[i] = BandSample(k.content, k.bits, b, t, bands[t][b].size(), rng);
                        bands[t][b].push_back(p[i]);
                    }
                }
                for (unsigned j = 0; j < F; ++j)
                    for (unsigned b : {1u, 3u}) {
                        auto& bins = b == 1 ? set->m_vBandHistory : set->m_vBand3History;
                        int* h = bins[c * F + j]->m_pStart;
                        std::vector<int32_t> v(kHist);
                        for (int i = 0; i < kHist; ++i)
                            h[i] = v[size_t(i)] = k.content == Content::Silence
                                                      ? 0
                                                      : BandSample(k.content, k.bits, b, t, i, rng);
                        hist[t][b].push_back(v);
                    }
            }
        }
    }

    std::vector<uint8_t> Bytes() { return AsBytes(enc->GetFrameWords(), enc->GetFrameBytes()); }
};

class FourBandEncoder : public ::testing::TestWithParam<Case> {};

// Two blocks: every frame passes the encoder's verification without a warning; the test
// reader finds four bands in every set, navigation entries for all of them, and every band
// sample and both histories as written; a decoder of the test's own leaves the same bands in
// its band buffers 0 to 3 and the same histories in its band-1 and band-3 stores.
TEST_P(FourBandEncoder, BandsComeBackFromReaderAndDecoder) {
    const Case& k = GetParam();
    FourBandEncode e(k);
    e.Start();
    std::mt19937 rng(11);
    CKTLAssetHeader asset;
    asset.bOne2OneMapChannels2Speakers = true;
    CDecLossLessEngine d;
    d.m_pAssetHdr = &asset;
    ASSERT_TRUE(d.Init(false));
    int counter = 0;
    uint64_t total = 0;
    for (unsigned blk = 0; blk < 2; ++blk) {
        e.Fill(k, rng);
        for (unsigned j = 0; j < e.F; ++j) {
            SCOPED_TRACE("frame " + std::to_string(counter + 1));
            try {
                e.enc->EncodeFrame(++counter, int(j));
            } catch (const char*) {
                FAIL() << e.q->GetLastMessage();
            }
            const std::vector<uint8_t> bytes = e.Bytes();
            total += bytes.size();
            llreader::Frame f;
            std::string err;
            ASSERT_TRUE(llreader::ReadFrame(bytes.data(), bytes.size(), f, err)) << err;
            ASSERT_EQ(f.sets.size(), k.sets.size());
            EXPECT_EQ(f.nav.size(), size_t(kBands) * f.segCount * k.sets.size());
            const size_t at = size_t(blk) * e.L * e.F + size_t(j) * e.L; // frame start in the block record
            unsigned t = 0;
            for (const llreader::SetHeader& s : f.sets)
                for (unsigned c = 0; c < s.n; ++c, ++t) {
                    ASSERT_EQ(s.bands, kBands);
                    for (unsigned b = 0; b < kBands; ++b) {
                        const std::vector<int32_t> want(e.bands[t][b].begin() + long(at),
                                                        e.bands[t][b].begin() + long(at + e.L));
                        ASSERT_EQ(std::vector<int32_t>(s.samples[b][c].begin(), s.samples[b][c].end()), want)
                            << "reader: band " << b << " channel " << t;
                    }
                    EXPECT_EQ(s.history[1][c], e.hist[t][1][blk * e.F + j]) << "channel " << t;
                    EXPECT_EQ(s.history[3][c], e.hist[t][3][blk * e.F + j]) << "channel " << t;
                }
            std::vector<int> words(bytes.size() / 4);
            ToWords(bytes, words.data());
            d.SetNumFrmLossLessBytes(int(bytes.size()));
            ASSERT_TRUE(d.DecodeFrame(words.data()));
            ASSERT_EQ(d.m_nNumFreqBands, kBands);
            for (unsigned b = 0; b < kBands; ++b)
                ASSERT_TRUE(d.AssembleMsbLsbParts(d.m_pnMsbCh[b], int(e.T), b));
            for (unsigned t2 = 0; t2 < e.T; ++t2) {
                EXPECT_EQ(d.GetNumFreqBandsByChIndex(int(t2)), kBands);
                EXPECT_EQ(d.GetNumSamples(int(t2), false), e.L);
                for (unsigned b = 0; b < kBands; ++b)
                    ASSERT_TRUE(std::equal(d.m_pnMsbCh[b][t2], d.m_pnMsbCh[b][t2] + e.L,
                                           e.bands[t2][b].begin() + long(at)))
                        << "decoder: band " << b << " channel " << t2;
                int *h1 = nullptr, *h3 = nullptr;
                ASSERT_TRUE(d.GetDecHistoryFreqBand1(int(t2), h1));
                ASSERT_TRUE(d.GetDecHistoryFreqBand3(int(t2), h3));
                EXPECT_EQ(std::vector<int32_t>(h1, h1 + kHist), e.hist[t2][1][blk * e.F + j]);
                EXPECT_EQ(std::vector<int32_t>(h3, h3 + kHist), e.hist[t2][3][blk * e.F + j]);
            }
        }
    }
    EXPECT_EQ(e.enc->GetLossLessBytes(), total);
    EXPECT_EQ(e.q.err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FourBandEncoder,
    ::testing::Values(Case{"Stereo384k24", 384000, 24, {2}, Content::Music, 2},
                      Case{"Mono352k24", 352800, 24, {1}, Content::Music, 2},
                      Case{"Three384k24FullScale", 384000, 24, {3}, Content::FullScale, 1},
                      Case{"Stereo352k16FullScale", 352800, 16, {2}, Content::FullScale, 2},
                      Case{"TwoSets384kSilence", 384000, 24, {2, 1}, Content::Silence, 2},
                      Case{"FiveOne384k24Noise", 384000, 24, {6}, Content::Noise, 1},
                      Case{"TwoSets352k16Noise", 352800, 16, {2, 2}, Content::Noise, 2}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The verification compares what the decoder read. Bits changed inside the band-2 data, with
// the part's CRC made to match, either stop the decoder or are reported by the comparison,
// naming band 2 (a changed low bit of a Rice remainder decodes to one wrong sample); the same
// change without the CRC repaired is caught by the decoder. A changed bit of the band-3 history
// (at its hand-worked bit, band 3 being silent) with its CRC repaired decodes, and the history
// comparison reports it. Either way the verification fails.
TEST(FourBandVerify, FlippedBitsInBand2AndInTheBand3HistoryAreReported) {
    const Case k{"Mono384k24", 384000, 24, {1}, Content::Music, 1};
    FourBandEncode e(k);
    e.Start();
    std::mt19937 rng(2);
    e.Fill(k, rng);
    e.Silence(3);
    ASSERT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
    ASSERT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
    const std::vector<uint8_t> good = e.Bytes();
    llreader::Frame f;
    std::string err;
    ASSERT_TRUE(llreader::ReadFrame(good.data(), good.size(), f, err)) << err;

    // Band 2: 64 bits spread over the middle of its segment-0 MSB part.
    const uint64_t start2 = BandStart(f, 2);
    const uint64_t msb2 = f.nav[2 * f.segCount] - f.sets[0].band[2].lsbSize;
    ASSERT_GT(msb2, 16u);
    unsigned compared = 0;
    for (uint64_t i = 0; i < 64; ++i) {
        const uint64_t bit = start2 * 8 + msb2 * 4 + i * 3;
        for (bool fixCrc : {true, false}) {
            std::vector<uint8_t> bad = good;
            FlipBit(bad, bit);
            if (fixCrc) FixMsbCrc(bad, f, 2);
            ToWords(bad, e.enc->GetFrameWords());
            e.q.err.str("");
            EXPECT_FALSE(e.enc->DecodeandVerify(1, 0)) << "bit " << bit;
            if (!fixCrc) {
                EXPECT_EQ(e.enc->Error(), "the frame does not decode") << "bit " << bit;
            } else if (e.enc->Error() != "the frame does not decode") {
                ++compared;
                EXPECT_NE(e.q.err.str().find("Verification Failed in frame # 1"), std::string::npos);
                EXPECT_NE(e.q.err.str().find("Failed in Band 2 Channel 0, "), std::string::npos)
                    << e.q.err.str();
            }
        }
    }
    EXPECT_GT(compared, 0u);

    // Band 3: the lowest bit of the third history value.
    std::vector<uint8_t> bad = good;
    FlipBit(bad, BandStart(f, 3) * 8 + 17 + 32 * 2 + 31);
    FixMsbCrc(bad, f, 3);
    ToWords(bad, e.enc->GetFrameWords());
    e.q.err.str("");
    EXPECT_FALSE(e.enc->DecodeandVerify(1, 0));
    EXPECT_NE(e.q.err.str().find("Failed in Band 3 Channel 0 history, 1 values differ"), std::string::npos)
        << e.q.err.str();
    EXPECT_NE(e.enc->Error().find("decimator history differs"), std::string::npos) << e.enc->Error();
}

// What four-band coding needs is checked at set-up: a set without band-3 histories, and an
// embedded downmix (mixed into bands 0 and 1 only), end the encode by name. A band sample
// beyond the input width plus two splits' growth fails the frame; the widest one is coded.
TEST(FourBandVerify, MissingInputAndWhatIsNotBuiltAreRefused) {
    {
        FourBandEncode e(Case{"NoBand3History", 384000, 24, {2}, Content::Music, 1}, false);
        ExpectError(
            *e.q, [&] { e.Start(); }, "Lossless encoder: channel set set0 has no band-3 history");
    }
    {
        FourBandEncode e(Case{"Embedded", 352800, 24, {2, 1}, Content::Music, 1});
        e.sets[1]->SetPrimaryChSetFlag(false);
        e.sets[1]->SetDownMixFlag(true);
        e.sets[1]->SetDownMixEmbeddedFlag(true);
        ExpectError(
            *e.q, [&] { e.Start(); },
            "Lossless encoder: an embedded downmix of channel sets above 192 kHz is not built");
    }
    {
        const Case k{"Mono384k16", 384000, 16, {1}, Content::Music, 1};
        FourBandEncode e(k);
        e.Start();
        std::mt19937 rng(1);
        e.Fill(k, rng);
        e.sets[0]->m_vBandBins[2][0]->m_pHistoryEnd[5] = 1 << 19; // 21 bits: 16 + 4 is the most
        EXPECT_FALSE(e.enc->ProcessFrame(0));
        EXPECT_NE(e.enc->Error().find("exceeds 20 bits"), std::string::npos) << e.enc->Error();
        e.sets[0]->m_vBandBins[2][0]->m_pHistoryEnd[5] = -(1 << 19);
        EXPECT_TRUE(e.enc->ProcessFrame(0)) << e.enc->Error();
        EXPECT_TRUE(e.enc->DecodeandVerify(1, 0)) << e.enc->Error();
    }
}

} // namespace
