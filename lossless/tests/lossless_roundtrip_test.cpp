// Frames made by the lossless frame encoder (CLLFrameEncoder) decoded by the lossless decoder
// engine (CDecLossLessEngine): every sample must come back bit for bit, over many frames in one
// encoder and one decoder, and a damaged frame must fail rather than decode to other samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "lossless/tests/LLTestDecoder.h"
#include "lossless/LLFrameEncoder.h"

namespace {

enum class Kind { Music, Silence, Noise, Square };

uint32_t Next(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// [channel][sample] of one band of one frame, bits wide. Music: a few partials, different per
// channel, plus low-level noise; noise and the square wave span the whole range.
std::vector<std::vector<int32_t>> Make(Kind kind, unsigned n, unsigned L, int bits, unsigned frame,
                                       uint32_t& seed) {
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    const int64_t lo = -hi - 1;
    std::vector<std::vector<int32_t>> x(n, std::vector<int32_t>(L, 0));
    for (unsigned c = 0; c < n; ++c)
        for (unsigned j = 0; j < L; ++j) {
            const double t = double(frame) * L + j;
            int64_t v = 0;
            switch (kind) {
            case Kind::Music: {
                const double a = double(hi);
                v = std::llround(0.4 * a * std::sin(0.011 * t + 0.3 * c) +
                                 0.2 * a * std::sin(0.093 * t * (1 + 0.05 * c)) +
                                 0.05 * a * std::sin(0.41 * t + c));
                v += static_cast<int32_t>(Next(seed)) >> (32 - std::max(bits - 10, 2));
                break;
            }
            case Kind::Noise:
                v = static_cast<int32_t>(Next(seed)) >> (32 - bits);
                break;
            case Kind::Square:
                v = (uint64_t(t) / (17 + c)) % 2 ? hi : lo;
                break;
            case Kind::Silence:
                break;
            }
            x[c][j] = static_cast<int32_t>(std::clamp(v, lo, hi));
        }
    return x;
}

struct SetSpec {
    unsigned n;
    int bits;
    uint32_t mask;
};

struct Case {
    std::string name;
    int rate;
    unsigned frameLength; // full-rate samples per channel per frame
    std::vector<SetSpec> sets;
    Kind kind;
    unsigned frames;
    bool fullCrc = false;
    bool scalableLsb = false;
    bool mapped = true; // the asset maps channels one to one to speakers
};

// Band 1 of a two-band set is the upper half of the spectrum: small, noise-like values.
constexpr int kBand1Bits = 14;

using lltest::Decoder;

LLEncoderSetup MakeSetup(const Case& c) {
    LLEncoderSetup s;
    for (const SetSpec& sp : c.sets) {
        LLChSetInfo i;
        i.numCh = sp.n;
        i.bitWidth = sp.bits;
        i.sampleRate = c.rate;
        i.chMask = sp.mask;
        s.sets.push_back(i);
    }
    s.frameLength = c.frameLength;
    s.inputWidth = c.sets[0].bits;
    s.fullCrc = c.fullCrc;
    s.scalableLsbSetting = c.scalableLsb;
    return s;
}

// One frame of input: data[set][band][channel][sample] and the decimator histories of bands 1
// and 3, history[set][channel][7] and history3[set][channel][7].
struct FrameData {
    std::vector<std::vector<std::vector<std::vector<int32_t>>>> data;
    std::vector<std::vector<std::vector<int32_t>>> history;
    std::vector<std::vector<std::vector<int32_t>>> history3;
};

// The history a frame carries for a band is what the band's signal left at the previous frame's
// end: its last seven samples (zeros before the first frame).
std::vector<std::vector<int32_t>> LastSamples(unsigned channels, const FrameData* previous, size_t set,
                                              unsigned band) {
    std::vector<std::vector<int32_t>> h(channels, std::vector<int32_t>(kLLHistoryValues, 0));
    if (previous)
        for (unsigned ch = 0; ch < channels; ++ch) {
            const auto& last = previous->data[set][band][ch];
            std::copy(last.end() - kLLHistoryValues, last.end(), h[ch].begin());
        }
    return h;
}

FrameData MakeFrame(const Case& c, unsigned bands, unsigned frame, uint32_t& seed,
                    const FrameData* previous) {
    FrameData f;
    const unsigned L = c.frameLength / bands;
    for (size_t s = 0; s < c.sets.size(); ++s) {
        const SetSpec& sp = c.sets[s];
        f.data.emplace_back();
        f.data.back().push_back(Make(c.kind, sp.n, L, sp.bits, frame, seed));
        for (unsigned b = 1; b < bands; ++b)
            f.data.back().push_back(Make(c.kind == Kind::Silence ? Kind::Silence : Kind::Noise, sp.n, L,
                                         kBand1Bits, frame, seed));
        if (bands >= 2) f.history.push_back(LastSamples(sp.n, previous, s, 1));
        if (bands == 4) f.history3.push_back(LastSamples(sp.n, previous, s, 3));
    }
    return f;
}

struct Packed {
    LLPackResult r;
    std::vector<int> words;
};

Packed Encode(CLLFrameEncoder& enc, const FrameData& f) {
    std::vector<LLSetFrameInput> in(f.data.size());
    for (size_t s = 0; s < f.data.size(); ++s) {
        for (const auto& band : f.data[s]) {
            in[s].bands.emplace_back();
            for (const auto& ch : band)
                in[s].bands.back().push_back(ch.data());
        }
        if (s < f.history.size())
            for (const auto& h : f.history[s])
                in[s].history.push_back(h.data());
        if (s < f.history3.size())
            for (const auto& h : f.history3[s])
                in[s].history3.push_back(h.data());
    }
    Packed p;
    p.words.assign(enc.MaxFrameWords(), 0);
    p.r = enc.EncodeFrame(in, p.words.data(), enc.MaxFrameWords());
    return p;
}

// Every channel of every band, numbered over the sets that have the band, equals its input;
// the band-1 and band-3 histories equal those sent.
void ExpectDecoded(const Decoder& d, const FrameData& f, const std::string& where) {
    CDecLossLessEngine& e = const_cast<CDecLossLessEngine&>(d.e);
    for (unsigned b = 0; b < f.data[0].size(); ++b) {
        unsigned k = 0;
        for (size_t s = 0; s < f.data.size(); ++s)
            for (size_t ch = 0; ch < f.data[s][b].size(); ++ch, ++k) {
                const std::vector<int32_t>& want = f.data[s][b][ch];
                ASSERT_EQ(d.e.GetNumSamples(int(k), false), want.size()) << where;
                ASSERT_EQ(d.Channel(b, k, want.size()), want)
                    << where << " band " << b << " set " << s << " channel " << ch;
                if (b != 1 && b != 3) continue;
                int* h = nullptr;
                ASSERT_TRUE(b == 1 ? e.GetDecHistoryFreqBand1(int(k), h)
                                   : e.GetDecHistoryFreqBand3(int(k), h))
                    << where;
                EXPECT_EQ(std::vector<int32_t>(h, h + kLLHistoryValues),
                          (b == 1 ? f.history : f.history3)[s][ch])
                    << where << " band " << b << " history of channel " << k;
            }
    }
}

unsigned Bands(int rate) {
    return rate > 192000 ? 4u : rate > 96000 ? 2u : 1u;
}

// Every frame of the case through decoder d.
void RoundTrip(const Case& c, Decoder& d) {
    SCOPED_TRACE(c.name);
    const LLEncoderSetup setup = MakeSetup(c);
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    std::string error;
    ASSERT_TRUE(enc.SetOneToOneMapping(c.mapped, error)) << error;
    const unsigned bands = enc.BandCount();
    ASSERT_EQ(bands, Bands(c.rate));
    d.asset.bOne2OneMapChannels2Speakers = c.mapped;
    uint32_t seed = 4711;
    FrameData prev;
    for (unsigned frame = 0; frame < c.frames; ++frame) {
        const std::string where = "frame " + std::to_string(frame);
        FrameData f = MakeFrame(c, bands, frame, seed, frame ? &prev : nullptr);
        const Packed p = Encode(enc, f);
        ASSERT_TRUE(p.r.ok) << where << ": " << p.r.error;
        ASSERT_TRUE(d.Decode(p.words, p.r.bytes)) << where;
        unsigned channels = 0;
        for (const SetSpec& sp : c.sets)
            for (unsigned ch = 0; ch < sp.n; ++ch, ++channels) {
                EXPECT_EQ(d.e.GetSampleRate(int(channels)), unsigned(c.rate)) << where;
                EXPECT_EQ(d.e.GetBitsPerSample(int(channels)), unsigned(sp.bits)) << where;
            }
        EXPECT_EQ(d.e.GetTotalNumChannels(true, -1), channels) << where;
        ExpectDecoded(d, f, where);
        if (::testing::Test::HasFatalFailure()) return;
        prev = std::move(f);
    }
}

std::vector<Case> Cases() {
    return {
        {"mono 44.1 kHz 16-bit music", 44100, 512, {{1, 16, 0x1}}, Kind::Music, 3},
        {"stereo 48 kHz 16-bit music", 48000, 512, {{2, 16, 0x6}}, Kind::Music, 3},
        {"stereo 48 kHz 24-bit music, full CRC", 48000, 512, {{2, 24, 0x6}}, Kind::Music, 3, true},
        {"3 channels 48 kHz 24-bit music", 48000, 1024, {{3, 24, 0x7}}, Kind::Music, 2},
        {"4 channels 44.1 kHz 16-bit music", 44100, 256, {{4, 16, 0x1E}}, Kind::Music, 2},
        {"5 channels 48 kHz 24-bit music", 48000, 512, {{5, 24, 0x1F}}, Kind::Music, 2},
        {"5.1 48 kHz 24-bit music", 48000, 512, {{6, 24, 0x3F}}, Kind::Music, 3},
        {"7 channels 96 kHz 24-bit music", 96000, 1024, {{7, 24, 0x7F}}, Kind::Music, 2},
        {"7.1 48 kHz 24-bit music, full CRC", 48000, 512, {{8, 24, 0xFF}}, Kind::Music, 2, true},
        {"stereo 96 kHz 24-bit music", 96000, 1024, {{2, 24, 0x6}}, Kind::Music, 3},
        {"two sets 2 + 4 channels 48 kHz", 48000, 512, {{2, 24, 0x6}, {4, 24, 0x1B8}}, Kind::Music, 3},
        {"four sets of 2 channels, 24 and 16 bits",
         48000,
         512,
         {{2, 24, 0x6}, {2, 16, 0x18}, {2, 24, 0x60}, {2, 16, 0x180}},
         Kind::Music,
         2},
        {"two sets 5.1 + 2 channels, full CRC and scalable LSBs",
         48000,
         512,
         {{6, 24, 0x3F}, {2, 24, 0xC0}},
         Kind::Music,
         2,
         true,
         true},
        {"stereo silence", 48000, 512, {{2, 24, 0x6}}, Kind::Silence, 3},
        {"5.1 silence 16-bit", 44100, 512, {{6, 16, 0x3F}}, Kind::Silence, 2},
        {"stereo full-scale noise 24-bit", 48000, 512, {{2, 24, 0x6}}, Kind::Noise, 3},
        {"8 channels full-scale noise 16-bit", 44100, 512, {{8, 16, 0xFF}}, Kind::Noise, 2},
        {"stereo full-scale square 24-bit", 48000, 512, {{2, 24, 0x6}}, Kind::Square, 3},
        {"mono full-scale square 16-bit 96 kHz", 96000, 1024, {{1, 16, 0x1}}, Kind::Square, 2},
        {"stereo 176.4 kHz two bands", 176400, 2048, {{2, 24, 0x6}}, Kind::Music, 4},
        {"5.1 192 kHz two bands, full CRC", 192000, 2048, {{6, 24, 0x3F}}, Kind::Music, 3, true},
        {"192 kHz two bands, two sets", 192000, 2048, {{2, 24, 0x6}, {2, 24, 0x18}}, Kind::Music, 3},
        {"192 kHz two bands, silence", 192000, 2048, {{2, 24, 0x6}}, Kind::Silence, 2},
        {"192 kHz two bands, full-scale square", 192000, 2048, {{2, 24, 0x6}}, Kind::Square, 2},
        {"stereo 48 kHz 24-bit, 40 consecutive frames", 48000, 512, {{2, 24, 0x6}}, Kind::Music, 40},
        // Channels not mapped one to one to speakers (Lt/Rt, mixing assets): every set header
        // carries one speaker-configuration flag in place of its primary, downmix and mask
        // fields, and the decoder reads it by the same asset flag.
        {"stereo 48 kHz not mapped one to one",
         48000,
         512,
         {{2, 24, 0x6}},
         Kind::Music,
         3,
         false,
         false,
         false},
        {"stereo 192 kHz two bands not mapped one to one",
         192000,
         2048,
         {{2, 24, 0x6}},
         Kind::Music,
         3,
         true,
         false,
         false},
        {"two sets not mapped one to one, full CRC and scalable LSBs",
         48000,
         512,
         {{2, 24, 0x3}, {2, 24, 0xC}},
         Kind::Music,
         2,
         true,
         true,
         false},
    };
}

} // namespace

TEST(LosslessRoundTrip, EncoderFramesDecodeBitExactly) {
    for (const Case& c : Cases()) {
        Decoder d;
        RoundTrip(c, d);
        if (HasFatalFailure()) return;
    }
}

// One decoder takes frames of band lengths from 64 samples up to the longest a band frame may
// have (8192), at one, two and four bands and with one to eight channels, longer and shorter
// frames in turn: every frame decodes to its input, the decoder's stores hold the longest band
// frame seen so far, and a fresh decoder's stores hold only its frames' band length.
TEST(LosslessRoundTrip, OneDecoderTakesFramesOfEveryLengthRateAndChannelCount) {
    const Case cases[] = {
        {"stereo 48 kHz, 512 samples", 48000, 512, {{2, 24, 0x6}}, Kind::Music, 2},
        {"8 channels 96 kHz, 8192 samples", 96000, 8192, {{8, 24, 0xFF}}, Kind::Music, 2},
        {"mono 44.1 kHz 16-bit, 64 samples", 44100, 64, {{1, 16, 0x1}}, Kind::Music, 2},
        {"3 channels 32 kHz, 1024 samples", 32000, 1024, {{3, 24, 0x7}}, Kind::Noise, 2},
        {"5.1 + 2 in two sets 192 kHz, two bands of 8192",
         192000,
         16384,
         {{6, 24, 0x3F}, {2, 24, 0xC0}},
         Kind::Music,
         2},
        {"5 channels 88.2 kHz, 2048 samples, full CRC", 88200, 2048, {{5, 24, 0x1F}}, Kind::Square, 2, true},
        {"stereo 384 kHz, four bands of 8192", 384000, 32768, {{2, 24, 0x6}}, Kind::Music, 2},
        {"4 channels 176.4 kHz, two bands of 256", 176400, 512, {{4, 24, 0x1E}}, Kind::Music, 2},
        {"stereo 352.8 kHz, four bands of 1024", 352800, 4096, {{2, 16, 0x6}}, Kind::Music, 2},
        {"two sets 4 + 4 channels 48 kHz, 4096 samples, scalable LSBs",
         48000,
         4096,
         {{4, 24, 0x33}, {4, 24, 0xCC}},
         Kind::Music,
         2,
         true,
         true},
    };
    Decoder shared;
    EXPECT_EQ(shared.e.StoreSamples(), 0u);
    unsigned longest = 0;
    for (const Case& c : cases) {
        RoundTrip(c, shared);
        Decoder alone;
        RoundTrip(c, alone);
        if (HasFatalFailure()) return;
        const unsigned bandFrame = c.frameLength / Bands(c.rate);
        longest = std::max(longest, bandFrame);
        EXPECT_EQ(shared.e.StoreSamples(), longest) << c.name;
        EXPECT_EQ(alone.e.StoreSamples(), bandFrame) << c.name;
    }
    EXPECT_EQ(longest, CDecLossLessEngine::kMaxStoreSamples);
}

// With CRCs after every band part (full CRC), a flipped bit anywhere in the frame either fails
// the frame or (in zero padding) leaves the decoded samples unchanged: never other samples.
// Without band CRCs only the common header, the set headers and the navigation table are
// protected: a flip there must be caught the same way, while a flip in the band data may decode
// to other samples but must never crash or overrun.
TEST(LosslessRoundTrip, FlippedBitIsNeverDecodedSilently) {
    const Case cases[] = {
        {"stereo 48 kHz full CRC", 48000, 256, {{2, 24, 0x6}}, Kind::Music, 1, true},
        {"two sets, 192 kHz two bands, full CRC",
         192000,
         1024,
         {{2, 24, 0x6}, {1, 16, 0x8}},
         Kind::Music,
         1,
         true},
        {"two sets 48 kHz without band CRCs",
         48000,
         256,
         {{2, 24, 0x6}, {3, 16, 0x38}},
         Kind::Music,
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLLFrameEncoder enc(MakeSetup(c));
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        uint32_t seed = 99;
        const FrameData f = MakeFrame(c, enc.BandCount(), 0, seed, nullptr);
        const Packed p = Encode(enc, f);
        ASSERT_TRUE(p.r.ok) << p.r.error;
        Decoder d;
        ASSERT_TRUE(d.Decode(p.words, p.r.bytes));
        ExpectDecoded(d, f, "undamaged");
        const uint64_t guarded = c.fullCrc ? p.r.bytes * 8 : d.e.m_nBandDataOffset * 8;
        ASSERT_GT(guarded, 0u);
        unsigned failed = 0;
        for (uint64_t bit = 0; bit < p.r.bytes * 8; ++bit) {
            std::vector<int> bad = p.words;
            bad[bit / 32] = int(uint32_t(bad[bit / 32]) ^ (0x80000000u >> (bit % 32)));
            d.e.Reset(true);
            if (!d.Decode(bad, p.r.bytes)) {
                ++failed;
                continue;
            }
            if (bit < guarded) ExpectDecoded(d, f, "bit " + std::to_string(bit) + " flipped");
            if (HasFailure()) return;
        }
        // Padding is at most a few bytes per section: nearly every guarded bit must be caught.
        EXPECT_GT(failed, guarded * 9 / 10);
    }
}
