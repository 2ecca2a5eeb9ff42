// Down-mixes embedded in parallel channel sets, end to end. A stereo primary set (L R) is
// followed by parallel sets (C; Ls Rs; in the larger case also the LFE), each mixing its channels
// into L and R only. The frames are made by the lossless frame encoder from channels mixed here
// as the encoder's embedded down-mix mixes parallel sets: each set's coefficient is its gain
// divided by its own row scale, then taken through the inverse row scale of every later parallel
// set; a parallel set's channels are no rows of another parallel set, so no later row scale
// multiplies them. A decoder of the lower sets alone scales L and R by the product of the row
// scales of the sets it leaves mixed in. The streams are wrapped in containers and decoded
// through the decoder's handle: with every set they give the input bit for bit; with fewer sets
// the down-mix equals the cascade of the sets' matrices worked here in floating point (the
// highest set mixed into L R first, each lower set's matrix applied to that result), within the
// rounding of the fixed-point steps, and equals exactly the same steps worked here in integers.
// Beside them: a set that carries coefficients without having mixed them in, folded in by a
// decoder asked for the layout below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "lossless/LLFrameEncoder.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/LLFrameWriter.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;

// Flips bit 4 of the byte after the third lossless sync word 0x41A29547 of the stream; false,
// nothing changed, when the stream holds fewer than three (or nothing follows the third).
bool DamageAfterThirdLosslessSync(Bytes& stream) {
    const uint8_t sync[4] = {0x41, 0xA2, 0x95, 0x47};
    auto at = stream.begin();
    for (int found = 0; found < 3; ++found) {
        at = std::search(found == 0 ? stream.begin() : at + 4, stream.end(), sync, sync + 4);
        if (at == stream.end()) return false;
    }
    if (stream.end() - at <= 4) return false;
    at[4] ^= 0x10;
    return true;
}

constexpr unsigned kLen = 512, kFrames = 5;
constexpr int kRate = 48000;

// A parallel set: its channel masks and, per row (L, R), the row scale's level and one level per
// channel (0: no contribution). Levels index the coefficient table: level i is entry i - 1,
// 0.125 dB steps near 0 dB (241 = 0 dB, 217 = -3 dB, 193 = -6 dB).
struct ParallelSet {
    std::vector<uint32_t> masks;
    unsigned rows[2][3]; // [row][0] scale, [row][1..] channels
};

struct Case {
    const char* name;
    std::vector<ParallelSet> sets;
    unsigned spkrActivity;
    // Arrangements that decode the primary set and the first k parallel sets, k = 0, 1, ...
    std::vector<int> arrangements;
    // From this frame on, the first set's coefficient into L takes this level (0: never).
    unsigned changeFrame = 0, changedLevel = 0;
};

// Level of row r, channel ch of parallel set p in frame f.
unsigned Level(const Case& k, size_t p, unsigned r, size_t ch, size_t f) {
    if (k.changeFrame != 0 && f >= k.changeFrame && p == 0 && r == 0 && ch == 0) return k.changedLevel;
    return k.sets[p].rows[r][ch + 1];
}

int64_t Gain(unsigned level) {
    return level == 0 ? 0 : int64_t(CKTLSubStrmHdr::nDmixCoeffTable[level - 1]);
}
int64_t Inverse(unsigned level) {
    return int64_t(CKTLSubStrmHdr::nInvDmixCoeffTable[level - 41]);
}

// 9-bit codes of a set, row after row: positive sign bit on every non-zero level.
std::vector<unsigned> Codes(const Case& k, size_t p, size_t f) {
    std::vector<unsigned> codes;
    for (unsigned r = 0; r < 2; ++r)
        for (size_t c = 0; c <= k.sets[p].masks.size(); ++c) {
            const unsigned level = c == 0 ? k.sets[p].rows[r][0] : Level(k, p, r, c - 1, f);
            codes.push_back(level == 0 ? 0 : 0x100 | level);
        }
    return codes;
}

// Channels of the whole layout, [channel][sample] over all frames: L R, then each set's.
std::vector<std::vector<int32_t>> Input(size_t channels) {
    std::vector<std::vector<int32_t>> x(channels, std::vector<int32_t>(size_t(kLen) * kFrames));
    uint32_t noise = 777;
    for (size_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < x[c].size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = double(i) / kRate;
            x[c][i] = int32_t(std::lround(0.22 * 8388607.0 *
                                          std::sin(2 * M_PI * (150.0 + 97.0 * double(c)) * t + double(c)))) +
                      int32_t(noise >> 26) - 32;
        }
    return x;
}

// The carried coefficient of row r, channel k of parallel set p (Q15): gain over its row scale,
// then through the inverse row scale of every later set, the last first.
int64_t Carried(const Case& k, size_t p, unsigned r, size_t ch, size_t f) {
    const unsigned level = Level(k, p, r, ch, f);
    if (level == 0) return 0;
    const int64_t inv = Inverse(k.sets[p].rows[r][0]);
    int64_t c = (Gain(level) * inv + 32768) >> 16;
    for (size_t q = k.sets.size(); q-- > p + 1;)
        c = (c * Inverse(k.sets[q].rows[r][0]) + 32768) >> 16;
    return c;
}

// The coefficient at sample i of the whole signal: within a frame whose coefficient differs from
// the frame before, moved from the old to the new value as p + ((256 + j (c - p)) >> 9) at
// sample j of the 512.
int64_t CarriedAt(const Case& k, size_t p, unsigned r, size_t ch, size_t i) {
    const size_t f = i / kLen, j = i % kLen;
    const int64_t cur = Carried(k, p, r, ch, f), prev = f > 0 ? Carried(k, p, r, ch, f - 1) : cur;
    return cur == prev ? cur : prev + ((256 + int64_t(j) * (cur - prev)) >> 9);
}

// Index of the first channel of parallel set p.
size_t FirstChannel(const Case& k, size_t p) {
    size_t first = 2;
    for (size_t q = 0; q < p; ++q)
        first += k.sets[q].masks.size();
    return first;
}

// L and R as the stream carries them: every parallel set mixed in.
std::vector<std::vector<int64_t>> Mixed(const Case& k, const std::vector<std::vector<int32_t>>& x) {
    std::vector<std::vector<int64_t>> lr = {{x[0].begin(), x[0].end()}, {x[1].begin(), x[1].end()}};
    for (size_t p = 0; p < k.sets.size(); ++p)
        for (unsigned r = 0; r < 2; ++r)
            for (size_t ch = 0; ch < k.sets[p].masks.size(); ++ch) {
                const std::vector<int32_t>& src = x[FirstChannel(k, p) + ch];
                for (size_t i = 0; i < src.size(); ++i)
                    lr[r][i] += (CarriedAt(k, p, r, ch, i) * src[i] + 16384) >> 15;
            }
    return lr;
}

// L and R decoded with the primary set and the first `decoded` parallel sets: those sets' mixes
// subtracted again, the product (Q23) of the remaining sets' row scales applied, 24-bit limit.
std::vector<std::vector<int32_t>>
ExpectedFixedPoint(const Case& k, const std::vector<std::vector<int32_t>>& x, size_t decoded) {
    std::vector<std::vector<int64_t>> lr = Mixed(k, x);
    std::vector<std::vector<int32_t>> out(2);
    for (unsigned r = 0; r < 2; ++r) {
        for (size_t p = 0; p < decoded; ++p)
            for (size_t ch = 0; ch < k.sets[p].masks.size(); ++ch) {
                const std::vector<int32_t>& src = x[FirstChannel(k, p) + ch];
                for (size_t i = 0; i < src.size(); ++i)
                    lr[r][i] -= (CarriedAt(k, p, r, ch, i) * src[i] + 16384) >> 15;
            }
        int64_t total = 8388608;
        for (size_t p = decoded; p < k.sets.size(); ++p)
            total = (total * Gain(k.sets[p].rows[r][0]) + 16384) >> 15;
        for (int64_t v : lr[r]) {
            const int64_t y = total == 8388608 ? v : (total * v + (int64_t(1) << 22)) >> 23;
            out[r].push_back(int32_t(std::clamp<int64_t>(y, -8388608, 8388607)));
        }
    }
    return out;
}

// The same down-mix as the sets' matrices define it: the highest set's matrix applied to L R and
// its channels, then each lower set's matrix to that result and its own channels.
std::vector<std::vector<double>> ExpectedCascade(const Case& k, const std::vector<std::vector<int32_t>>& x,
                                                 size_t decoded) {
    const auto g = [](unsigned level) { return double(Gain(level)) / 32768.0; };
    std::vector<std::vector<double>> lr = {{x[0].begin(), x[0].end()}, {x[1].begin(), x[1].end()}};
    for (size_t p = k.sets.size(); p-- > decoded;)
        for (unsigned r = 0; r < 2; ++r)
            for (size_t i = 0; i < lr[r].size(); ++i) {
                double v = g(k.sets[p].rows[r][0]) * lr[r][i];
                for (size_t ch = 0; ch < k.sets[p].masks.size(); ++ch)
                    v += g(Level(k, p, r, ch, i / kLen)) * x[FirstChannel(k, p) + ch][i];
                lr[r][i] = v;
            }
    return lr;
}

// One substream frame carrying one lossless asset of `channels` channels whose frame is `xll`.
Bytes SubStreamFrame(const Bytes& xll, unsigned rate, unsigned samples, unsigned channels,
                     unsigned spkrActivity) {
    CKTLSubStrmFrm h;
    CKTLAssetHeader* a = OneAssetSubStream(h, 0, rate, samples);
    a->nuAssetIndex = 0;
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = rate;
    a->nuTotalNumChs = uint8_t(channels);
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = spkrActivity;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    Bytes out = PackSubStream(h, xll);
    EXPECT_FALSE(out.empty());
    return out;
}

// The frames of the case through the lossless frame encoder, wrapped one per substream frame.
Bytes Stream(const Case& k, const std::vector<std::vector<int32_t>>& x) {
    LLEncoderSetup setup;
    LLChSetInfo front;
    front.numCh = 2;
    front.bitWidth = 24;
    front.sampleRate = kRate;
    front.chMask = KTL_CH_L | KTL_CH_R;
    setup.sets = {front};
    for (const ParallelSet& p : k.sets) {
        LLChSetInfo s = front;
        s.numCh = unsigned(p.masks.size());
        s.chMask = 0;
        for (uint32_t m : p.masks)
            s.chMask |= m;
        s.primary = false;
        s.hierarchical = false;
        s.dmixPresent = true;
        s.dmixEmbedded = true;
        setup.sets.push_back(s);
    }
    setup.frameLength = kLen;
    setup.inputWidth = 24;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    const std::vector<std::vector<int64_t>> lr = Mixed(k, x);
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        const size_t at = size_t(f) * kLen;
        std::vector<std::vector<int32_t>> carried = {
            {lr[0].begin() + long(at), lr[0].begin() + long(at + kLen)},
            {lr[1].begin() + long(at), lr[1].begin() + long(at + kLen)}};
        std::vector<LLSetFrameInput> in(setup.sets.size());
        for (auto& s : in)
            s.bands.resize(1);
        in[0].bands[0] = {carried[0].data(), carried[1].data()};
        for (size_t p = 0; p < k.sets.size(); ++p) {
            for (size_t ch = 0; ch < k.sets[p].masks.size(); ++ch)
                in[p + 1].bands[0].push_back(x[FirstChannel(k, p) + ch].data() + at);
            in[p + 1].dmixCodes = Codes(k, p, f);
        }
        std::vector<int> words(enc.MaxFrameWords());
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        EXPECT_TRUE(r.ok) << r.error;
        Bytes xll(r.bytes);
        for (uint64_t b = 0; b < r.bytes; ++b)
            xll[b] = uint8_t(uint32_t(words[b / 4]) >> (24 - 8 * (b % 4)));
        frames.push_back(SubStreamFrame(xll, unsigned(kRate), kLen, unsigned(x.size()), k.spkrActivity));
    }
    return Concat(frames);
}

// [channel][sample] over the whole decode of the first `channels` buffers.
std::vector<std::vector<int32_t>> Decode(const std::string& path, size_t channels,
                                         const CKTLDecConfig* options, std::string& log,
                                         unsigned frameCount = kFrames) {
    const auto frames = DecodeFrames(path, unsigned(channels), log, options);
    std::vector<std::vector<int32_t>> out(channels);
    EXPECT_EQ(frames.size(), frameCount) << log;
    for (const auto& f : frames)
        for (size_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    return out;
}

const Case kCases[] = {
    // C at -3 dB into both rows under -3 dB scales; Ls Rs each into its own side at -1.5 dB
    // under a -4.5 dB scale on L and -1 dB on R.
    {"TwoParallelSets",
     {{{KTL_CH_C}, {{217, 217, 0}, {217, 217, 0}}}, {{KTL_CH_LS, KTL_CH_RS}, {{205, 229, 0}, {233, 0, 229}}}},
     0xF,
     {2, 5}},
    // The two sets, C into L going from -3 dB to -5 dB in frame 2: the coefficient ramps
    // across that frame, where the mix is both made and undone.
    {"TwoParallelSetsChangingCoefficient",
     {{{KTL_CH_C}, {{217, 217, 0}, {217, 217, 0}}}, {{KTL_CH_LS, KTL_CH_RS}, {{205, 229, 0}, {233, 0, 229}}}},
     0xF,
     {2, 5},
     2,
     201},
    // 5.1: C and Ls Rs as above, then the LFE at -10 dB into both rows under -1 dB scales. The
    // arrangements reach the primary set alone and the primary set with C: two and three
    // parallel sets stay mixed in.
    {"ThreeParallelSets",
     {{{KTL_CH_C}, {{217, 217, 0}, {217, 217, 0}}},
      {{KTL_CH_LS, KTL_CH_RS}, {{205, 229, 0}, {233, 0, 229}}},
      {{KTL_CH_LFE1}, {{233, 161, 0}, {233, 161, 0}}}},
     0xF,
     {2, 5}},
};

class ParallelDownMixStream : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelDownMixStream, EverySetGivesTheInputFewerSetsTheDownMix) {
    const Case& k = GetParam();
    size_t channels = 2;
    for (const ParallelSet& p : k.sets)
        channels += p.masks.size();
    const auto x = Input(channels);
    const Bytes stream = Stream(k, x);
    ASSERT_FALSE(stream.empty());
    TempStream file(Container(stream, kFrames, kLen, unsigned(kRate), 0, {}, 0, k.spkrActivity), ".ktlhd");

    // Every set: each parallel set's mix is subtracted again, also when the options ask neither
    // for every channel nor for a down-mix (a decoded set's mix is never heard twice).
    std::string log;
    EXPECT_EQ(Decode(file.path(), channels, nullptr, log), x) << log;
    {
        CKTLDecConfig options;
        options.nDwnMixAMODE = 9;
        options.bNoDwnMix = 0;
        EXPECT_EQ(Decode(file.path(), channels, &options, log), x) << log;
    }

    // Fewer sets: the primary set and the first `decoded` parallel sets; the rest stay mixed in.
    for (size_t decoded = 0; decoded < k.arrangements.size(); ++decoded) {
        SCOPED_TRACE("arrangement " + std::to_string(k.arrangements[decoded]));
        CKTLDecConfig options;
        options.nDwnMixAMODE = k.arrangements[decoded];
        options.bNoDwnMix = 0;
        const size_t kept = FirstChannel(k, decoded);
        const auto got = Decode(file.path(), kept, &options, log);
        const auto fixed = ExpectedFixedPoint(k, x, decoded);
        const auto cascade = ExpectedCascade(k, x, decoded);
        ASSERT_EQ(got[0].size(), x[0].size()) << log;
        EXPECT_EQ(got[0], fixed[0]) << log;
        EXPECT_EQ(got[1], fixed[1]) << log;
        // Each carried coefficient is rounded to Q15 (and each later inverse scale to Q16): the
        // fixed-point down-mix may differ from the cascade by up to about 2^-15 of every term.
        for (unsigned r = 0; r < 2; ++r)
            for (size_t i = 0; i < got[r].size(); ++i) {
                double terms = std::fabs(double(x[r][i]));
                for (size_t c = 2; c < x.size(); ++c)
                    terms += std::fabs(double(x[c][i]));
                if (k.changeFrame != 0 && i / kLen == k.changeFrame) continue; // the ramp's frame
                ASSERT_NEAR(got[r][i], cascade[r][i], 4.0 + 3.0 * terms / 32768.0)
                    << "row " << r << " sample " << i;
            }
        // The decoded parallel sets are their input.
        for (size_t c = 2; c < kept; ++c)
            EXPECT_EQ(got[c], x[c]) << "channel " << c;
    }

    // The verifier passes the stream and fails it with one byte of the third frame's lossless
    // common header changed.
    const VerifyRun ok = RunStreamVerify(file.path());
    EXPECT_EQ(ok.status, 0) << ok.out;
    Bytes damaged = stream;
    ASSERT_TRUE(DamageAfterThirdLosslessSync(damaged));
    TempStream bad(Container(damaged, kFrames, kLen, unsigned(kRate), 0, {}, 0, k.spkrActivity), ".ktlhd");
    const VerifyRun r = RunStreamVerify(bad.path());
    EXPECT_NE(r.status, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelDownMixStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A down-mix over sets of different band counts: L R at 192 (176.4) kHz in two bands, and
// Ls Rs at half that rate in one band, mixed into band 0 of L and R only (-3 dB into L under a
// -3 dB scale, -1.5 dB into R under -4.5 dB). Frames made by the frame-format test writer; every
// set shares the band frame length. Decoded whole, the stream gives what the same frames without
// the mix give; decoded as stereo (the first set alone), it gives what a stream of the first
// set alone gives whose band 0 carries the mix, both bands scaled by the row's scale (Q23, ramp-
// free: the coefficients stay) and each band-1 history by the same scale (Q15, unlimited).
struct BandCase {
    const char* name;
    unsigned rate; // of the two-band set; the one-band set runs at half of it
};

class MixedBandDownMixStream : public ::testing::TestWithParam<BandCase> {};

TEST_P(MixedBandDownMixStream, OneBandSetMixedIntoBandZeroOfATwoBandSet) {
    const BandCase& k = GetParam();
    constexpr unsigned n = 1024, frames = 4;
    const unsigned rows[2][3] = {{217, 217, 0}, {205, 0, 229}};
    std::vector<uint32_t> codes;
    for (const auto& row : rows)
        for (unsigned level : row)
            codes.push_back(level == 0 ? 0 : 0x100 | level);
    // Band 0 and band 1 of L R, and Ls Rs: tones with a little noise, a fifth of full scale.
    uint32_t noise = 99;
    const auto tone = [&](double f, size_t count, size_t at) {
        std::vector<int32_t> v(count);
        for (size_t i = 0; i < count; ++i) {
            noise = noise * 1664525u + 1013904223u;
            v[i] = int32_t(std::lround(1.6e6 * std::sin(f * double(at + i)))) + int32_t(noise >> 27) - 16;
        }
        return v;
    };
    std::vector<Bytes> mixed, plain, stereo;
    for (unsigned f = 0; f < frames; ++f) {
        const size_t at = size_t(f) * n;
        std::vector<std::vector<int32_t>> b0 = {tone(0.011, n, at), tone(0.017, n, at)};
        const std::vector<std::vector<int32_t>> b1 = {tone(0.23, n, at), tone(0.31, n, at)};
        const std::vector<std::vector<int32_t>> rear = {tone(0.013, n, at), tone(0.019, n, at)};
        int32_t history[2][7];
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 7; ++i)
                history[c][i] = (c + 1) * 300007 * (i - 3) + int32_t(f) * 17;

        llw::Set front = llw::MakeSet(k.rate, 24, KTL_CH_L | KTL_CH_R, b0, 1);
        front.pcm1 = b1;
        std::copy(&history[0][0], &history[0][0] + 14, &front.history[0][0]);
        llw::Set back = llw::MakeSet(k.rate / 2, 24, KTL_CH_LS | KTL_CH_RS, rear, 1);
        back.primary = false;

        llw::Frame p;
        p.sets = {front, back};
        plain.push_back(SubStreamFrame(llw::Write(p), k.rate, 2 * n, 4, 0xB));

        // The mix and the first set alone as a decoder of it scales it.
        std::vector<std::vector<int32_t>> kept0(2), kept1(2);
        for (unsigned r = 0; r < 2; ++r) {
            const int64_t inv = Inverse(rows[r][0]);
            int64_t total = (int64_t(8388608) * Gain(rows[r][0]) + 16384) >> 15;
            for (size_t i = 0; i < n; ++i) {
                int64_t v = b0[r][i];
                for (unsigned c = 0; c < 2; ++c)
                    if (rows[r][c + 1] != 0)
                        v += (((Gain(rows[r][c + 1]) * inv + 32768) >> 16) * rear[c][i] + 16384) >> 15;
                b0[r][i] = int32_t(v);
                kept0[r].push_back(int32_t((total * v + (int64_t(1) << 22)) >> 23));
                kept1[r].push_back(int32_t((total * b1[r][i] + (int64_t(1) << 22)) >> 23));
            }
            for (int i = 0; i < 7; ++i)
                history[r][i] = int32_t((Gain(rows[r][0]) * history[r][i] + 16384) >> 15);
        }
        front.pcm = b0;
        back.dmixEmbedded = true;
        back.dmixCodes = codes;
        llw::Frame m;
        m.sets = {front, back};
        mixed.push_back(SubStreamFrame(llw::Write(m), k.rate, 2 * n, 4, 0xB));

        llw::Set alone = llw::MakeSet(k.rate, 24, KTL_CH_L | KTL_CH_R, kept0, 1);
        alone.pcm1 = kept1;
        std::copy(&history[0][0], &history[0][0] + 14, &alone.history[0][0]);
        llw::Frame a;
        a.sets = {alone};
        stereo.push_back(SubStreamFrame(llw::Write(a), k.rate, 2 * n, 2, 0x3));
    }
    TempStream mixedFile(Container(Concat(mixed), frames, 2 * n, k.rate, 0, {}, 0, 0xB), ".ktlhd");
    TempStream plainFile(Container(Concat(plain), frames, 2 * n, k.rate, 0, {}, 0, 0xB), ".ktlhd");
    TempStream stereoFile(Container(Concat(stereo), frames, 2 * n, k.rate, 0, {}, 0, 0x3), ".ktlhd");

    std::string log, refLog;
    const auto whole = Decode(mixedFile.path(), 4, nullptr, log, frames);
    const auto reference = Decode(plainFile.path(), 4, nullptr, refLog, frames);
    ASSERT_EQ(whole[0].size(), size_t(2 * n) * frames) << log;
    EXPECT_EQ(whole, reference) << log;

    CKTLDecConfig options;
    options.nDwnMixAMODE = 2;
    options.bNoDwnMix = 0;
    const auto down = Decode(mixedFile.path(), 2, &options, log, frames);
    const auto want = Decode(stereoFile.path(), 2, nullptr, refLog, frames);
    ASSERT_EQ(want[0].size(), size_t(2 * n) * frames) << refLog;
    EXPECT_EQ(down, want) << log;
    // The mix changed what the stereo carries: the check above is not the plain first set.
    EXPECT_NE(down[0], std::vector<int32_t>(reference[0].begin(), reference[0].end()));

    const VerifyRun ok = RunStreamVerify(mixedFile.path());
    EXPECT_EQ(ok.status, 0) << ok.out;
    Bytes damaged = Concat(mixed);
    ASSERT_TRUE(DamageAfterThirdLosslessSync(damaged));
    TempStream bad(Container(damaged, frames, 2 * n, k.rate, 0, {}, 0, 0xB), ".ktlhd");
    EXPECT_NE(RunStreamVerify(bad.path()).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MixedBandDownMixStream,
                         ::testing::Values(BandCase{"Rate192k", 192000}, BandCase{"Rate176k", 176400}),
                         [](const ::testing::TestParamInfo<BandCase>& i) {
                             return std::string(i.param.name);
                         });

// Stereo (L R) with a 5.1 set above it (C Ls Rs LFE) that carries down-mix coefficients without
// having mixed them in: C and the own-side surround at -3 dB into L and R under -3 dB row scales.
// Decoded whole, the stream is its input; asked for stereo, every set is decoded and the upper set
// folded into L and R once by its coefficients, limit24((s x (x + (c x C + 2^14) >> 15 +
// (c x S + 2^14) >> 15) + 2^14) >> 15) with c the coded gain over the row scale, and nothing
// else leaves. The verifier passes the stream and fails it with a changed byte.
TEST(CarriedCoefficientStream, WholeIsTheInputStereoIsTheFoldOnce) {
    const std::vector<unsigned> codes = {0x100 | 217, 0x100 | 217, 0x100 | 217, 0,           0,
                                         0x100 | 217, 0x100 | 217, 0,           0x100 | 217, 0};
    const auto x = Input(6); // L R C Ls Rs LFE
    LLEncoderSetup setup;
    LLChSetInfo front;
    front.numCh = 2;
    front.bitWidth = 24;
    front.sampleRate = kRate;
    front.chMask = KTL_CH_L | KTL_CH_R;
    LLChSetInfo upper = front;
    upper.numCh = 4;
    upper.chMask = KTL_CH_C | KTL_CH_LS | KTL_CH_RS | KTL_CH_LFE1;
    upper.primary = false;
    upper.dmixPresent = true;
    setup.sets = {front, upper};
    setup.frameLength = kLen;
    setup.inputWidth = 24;
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        std::vector<LLSetFrameInput> in(2);
        for (size_t c = 0; c < 6; ++c) {
            in[c < 2 ? 0 : 1].bands.resize(1);
            in[c < 2 ? 0 : 1].bands[0].push_back(x[c].data() + size_t(f) * kLen);
        }
        in[1].dmixCodes = codes;
        std::vector<int> words(enc.MaxFrameWords());
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        ASSERT_TRUE(r.ok) << r.error;
        Bytes xll(r.bytes);
        for (uint64_t b = 0; b < r.bytes; ++b)
            xll[b] = uint8_t(uint32_t(words[b / 4]) >> (24 - 8 * (b % 4)));
        frames.push_back(SubStreamFrame(xll, unsigned(kRate), kLen, 6, 0xF));
    }
    const Bytes stream = Concat(frames);
    TempStream file(Container(stream, kFrames, kLen, unsigned(kRate), 0, {}, 0, 0xF), ".ktlhd");

    std::string log;
    EXPECT_EQ(Decode(file.path(), 6, nullptr, log), x) << log;

    CKTLDecConfig options;
    options.nDwnMixAMODE = 2;
    options.bNoDwnMix = 0;
    const auto got = Decode(file.path(), 6, &options, log);
    const int64_t s = Gain(217), c = (Gain(217) * Inverse(217) + 32768) >> 16;
    const auto term = [](int64_t g, int64_t v) { return (g * v + 16384) >> 15; };
    for (unsigned r = 0; r < 2; ++r) {
        ASSERT_EQ(got[r].size(), x[r].size()) << log;
        for (size_t i = 0; i < x[r].size(); ++i) {
            const int64_t v = x[r][i] + term(c, x[2][i]) + term(c, x[3 + r][i]);
            ASSERT_EQ(got[r][i], std::clamp<int64_t>(term(s, v), -8388608, 8388607))
                << "row " << r << " sample " << i;
        }
    }
    // Only L and R leave: the upper set's buffers are no channels any more.
    unsigned others = 0, checked = 0;
    DecodeFrames(file.path(), 6, log, &options, [&](CKTLDecStream& st) {
        ++checked;
        for (const CBufferAudioCh& b : st.GetFirstActiveAsset()->m_pLossyEngine->m_DecBuffer)
            if (KTLDecBufferActive(b) &&
                !(b.GetChMaskEnabled() && (b.nChMask == KTL_CH_L || b.nChMask == KTL_CH_R)))
                ++others;
    });
    EXPECT_EQ(checked, kFrames) << log;
    EXPECT_EQ(others, 0u);

    EXPECT_EQ(RunStreamVerify(file.path()).status, 0);
    Bytes damaged = stream;
    ASSERT_TRUE(DamageAfterThirdLosslessSync(damaged));
    TempStream bad(Container(damaged, kFrames, kLen, unsigned(kRate), 0, {}, 0, 0xF), ".ktlhd");
    EXPECT_NE(RunStreamVerify(bad.path()).status, 0);
}

} // namespace
