// Encoder to decoder: frames the encoder writes, with their residual chunks, decoded by the
// decoder in strict mode (every field in range), and the decoded signal against the input: SNR
// at the best delay, per bit rate, with floors set from measurement; a second encoder writes the
// same bytes. Every rate the delivery targets admit codes noise and a corpus-like excerpt that
// sox renders for the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <numbers>
#include <ostream>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecLpc.h"
#include "lbr/internal/LbrDecResidual.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrLpc.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"
#include "lbr/tests/LbrEncTestPools.h"

namespace {

struct EncoderDeleter {
    void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};
struct DecoderDeleter {
    void operator()(LbrDecInstance* d) const { LBRDEC_Free(&d); }
};

int gKind = 0; // 0: noise and tones, 1: tone alone, 2: noise alone

// Noise of channel c (its own sequence), shaped to fall 6 dB per octave above 1 kHz, plus two
// tones: on a 16-bit scale.
double programme(int channel, int64_t t) {
    static std::vector<double> noise[kLbrEncMaxSlots];
    std::vector<double>& n = noise[channel];
    while (static_cast<int64_t>(n.size()) <= t) {
        uint32_t x =
            static_cast<uint32_t>(n.size() * 2654435761u) ^ static_cast<uint32_t>(channel * 40503u + 17u);
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        const double white = (static_cast<double>(x & 0xFFFF) - 32768.0) / 32768.0;
        n.push_back(n.empty() ? white : 0.87 * n.back() + white);
    }
    const double f1 = 440.0 + 110.0 * channel, f2 = 3000.0 + 500.0 * channel;
    if (gKind == 1) return 4000.0 * std::sin(2 * std::numbers::pi * f1 * t / 48000.0);
    if (gKind == 2) return 1500.0 * n[static_cast<size_t>(t)];
    return 1500.0 * n[static_cast<size_t>(t)] + 4000.0 * std::sin(2 * std::numbers::pi * f1 * t / 48000.0) +
           1500.0 * std::sin(2 * std::numbers::pi * f2 * t / 48000.0);
}

// Sample t of channel c of the input, on a 16-bit scale.
using Programme = std::function<double(int, int64_t)>;

// An encode: channels (the LFE the fourth of six), input rate, bit rate and the encoder's flags
// (no rate bits: the encoder chooses the coding rate).
struct EncodeSetup {
    int channels = 1;
    uint32_t rate = 48000;
    uint32_t bitRate = 0;
    uint32_t flags = kLbrEncRateFull;
    bool embedded = false;       // the encoder adds the stereo down-mix, which the decoder skips
    bool nearFourFrames = false; // the delays are searched within 512 samples of four frames only
};

struct RoundTrip {
    double snr = -100.0;
    int delay = 0;
    int lfeDelay = -1;        // the LFE's own best delay (with an LFE)
    int32_t frameSamples = 0; // input samples a frame
    int replaced = 0;         // sample groups the embedded down-mix stood in for, over all frames
    std::vector<std::vector<uint8_t>> frames;
};

// Called after each frame is decoded with the two instances, the frame's index and its bytes.
using FrameCheck =
    std::function<void(const LbrEncInstance&, const LbrDecInstance&, int, std::vector<uint8_t>&)>;

// The LFE of the synthetic programme: three bass tones between 37 and 63 Hz (no common period
// within the delay search), on a 16-bit scale at `rate` Hz.
double bassTones(int64_t t, uint32_t rate) {
    const double x = 2 * std::numbers::pi * static_cast<double>(t) / rate;
    return 3000.0 * std::sin(37.0 * x) + 3000.0 * std::sin(50.0 * x + 1.0) +
           3000.0 * std::sin(63.0 * x + 2.0);
}

// Encodes `frames` frames of the programme, decodes each one, and measures the SNR of every
// channel, the LFE included, at the delay that fits the main channels best; the LFE's own best
// delay is measured apart. The synthetic programme's LFE is `bassTones`.
RoundTrip run(const EncodeSetup& s, const Programme& given, int frames, const FrameCheck& check = {}) {
    RoundTrip result;
    const int channels = s.channels;
    LbrEncInstance* raw = nullptr;
    EXPECT_EQ(LBRENC_Allocate(&raw), 0);
    std::unique_ptr<LbrEncInstance, EncoderDeleter> e(raw);
    LbrEncParams p;
    p.channels = static_cast<uint16_t>(channels);
    p.sampleRate = s.rate;
    p.bitRateA = s.bitRate;
    p.flags = kLbrEncFlagPlanar | s.flags | (s.embedded ? kLbrEncFlagEmbeddedStereo : 0u);
    EXPECT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    const int lfe = (s.flags & kLbrEncFlagLfe) != 0 ? 3 : -1;
    const Programme source = [&](int c, int64_t t) {
        const auto* plain = given.target<double (*)(int, int64_t)>();
        return c == lfe && plain != nullptr && *plain == &programme ? bassTones(t, s.rate) : given(c, t);
    };
    const int32_t n = static_cast<int32_t>(p.dataLength) / (2 * channels);
    result.frameSamples = n;
    LbrDecInstance* rawDecoder = nullptr;
    EXPECT_EQ(LBRDEC_Allocate(&rawDecoder), 0);
    std::unique_ptr<LbrDecInstance, DecoderDeleter> d(rawDecoder);
    LbrDecParams dp;
    dp.nVersion = 0x800;
    dp.nChannels = static_cast<uint16_t>(channels);
    dp.nSampleRate = s.rate;
    dp.nBitRate = s.bitRate;
    // The encoder's rate-reduction bits are the decoder's output-to-coded-rate ratio.
    dp.nOptions = kLbrDecOptStrict | (lfe >= 0 ? kLbrDecOptLfe : 0) | (p.flags & kLbrEncRateMask) |
                  (s.embedded ? kLbrDecOptEmbeddedPair : 0u);
    EXPECT_EQ(LBRDEC_Initialize(d.get(), &dp), 0);
    EXPECT_EQ(dp.nOutFrameBytes, static_cast<uint32_t>(2 * channels * n));
    std::vector<std::vector<double>> in(channels), out(channels);
    std::vector<std::vector<uint8_t>> window(channels);
    for (int f = 0; f < frames; ++f) {
        LbrEncInputWindow view;
        for (int c = 0; c < channels; ++c) {
            window[c].clear();
            for (int32_t i = 0; i < 5 * n; ++i) {
                const int64_t t = static_cast<int64_t>(f - 4) * n + i;
                const auto v = static_cast<int16_t>(t < 0 ? 0 : std::lround(source(c, t)));
                window[c].push_back(static_cast<uint8_t>(v & 0xFF));
                window[c].push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
            }
            view.data[c] = window[c].data();
            view.bytes[c] = static_cast<int32_t>(window[c].size());
            for (int32_t i = 4 * n; i < 5 * n; ++i)
                in[c].push_back(source(c, static_cast<int64_t>(f) * n + i - 4 * n));
        }
        std::vector<uint8_t> frame(p.frameSize, 0);
        int32_t consumed = 0;
        EXPECT_EQ(
            LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed),
            0);
        result.frames.push_back(frame);
        for (int c = 0; s.embedded && c < e->codedChannels - 2; ++c)
            for (int k = 0; k < e->subbands; ++k)
                for (int j = 0; j < 4; ++j)
                    result.replaced += e->replaceFlags[c][k][j] != 0 ? 1 : 0;
        std::vector<uint8_t> pcm(static_cast<size_t>(2 * channels * n));
        LbrDecBuffer fb{p.frameSize, frame.data()};
        LbrDecBuffer ob{static_cast<uint32_t>(pcm.size()), pcm.data()};
        EXPECT_EQ(LBRDEC_DecodeFrame(d.get(), &fb, &ob, nullptr), 0) << "frame " << f;
        if (check) check(*e, *d, f, frame);
        for (int32_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) {
                const size_t at = 2 * (static_cast<size_t>(i) * channels + c);
                out[c].push_back(static_cast<int16_t>(pcm[at] | (pcm[at + 1] << 8)));
            }
    }
    // The best delay over the programme after its first third, then the SNR there.
    const size_t from = in[0].size() / 3, to = in[0].size() - 6 * n;
    double bestError = 1e300;
    const int firstLag = s.nearFourFrames ? 4 * n - 512 : 0, endLag = s.nearFourFrames ? 4 * n + 512 : 6 * n;
    for (int lag = firstLag; lag < endLag; ++lag) {
        double error = 0;
        for (int c = 0; c < channels; ++c)
            for (size_t i = from; i < to && c != lfe; i += 7)
                error += std::pow(out[c][i + lag] - in[c][i], 2);
        if (error < bestError) {
            bestError = error;
            result.delay = lag;
        }
    }
    if (lfe >= 0) {
        bestError = 1e300;
        const int reach = s.nearFourFrames ? 1024 : n;
        for (int lag = std::max(0, result.delay - reach); lag < std::min(result.delay + reach, 6 * n);
             ++lag) {
            double error = 0;
            for (size_t i = from; i < to; i += 5)
                error += std::pow(out[lfe][i + lag] - in[lfe][i], 2);
            if (error < bestError) {
                bestError = error;
                result.lfeDelay = lag;
            }
        }
    }
    double signal = 0, noise = 0;
    for (int c = 0; c < channels; ++c)
        for (size_t i = from; i < to; ++i) {
            signal += in[c][i] * in[c][i];
            noise += std::pow(out[c][i + result.delay] - in[c][i], 2);
        }
    result.snr = 10 * std::log10(signal / std::max(noise, 1e-9));
    return result;
}

RoundTrip run(int channels, uint32_t bitRate, int frames, bool embedded = false,
              const FrameCheck& check = {}) {
    return run({channels, 48000, bitRate, kLbrEncRateFull, embedded}, programme, frames, check);
}

TEST(LbrEncRoundTrip, DecodedProgrammeAtEveryRate) {
    // Floors: the measured SNR less about 1.5 dB (tone: 41.4, 52.0, 41.4, 46.5, 46.5; noise: 5.2,
    // 8.4, 3.3, 4.2, 10.4; both: 11.2, 14.4, 9.2, 10.1, 16.2). Stereo at 192000 bit/s, since its
    // pair aims at finer quantisers and leaves the weakest subbands out, measures noise 9.6 and
    // both 15.6: within a dB of its floors, which stay.
    const struct {
        int kind, channels;
        uint32_t bitRate;
        double floor;
    } cases[] = {
        {1, 1, 32000, 39.5},  {1, 1, 64000, 50.5}, {1, 2, 48000, 39.5},  {1, 2, 96000, 45.0},
        {1, 2, 192000, 45.0}, {2, 1, 32000, 3.5},  {2, 1, 64000, 6.5},   {2, 2, 48000, 1.5},
        {2, 2, 96000, 2.5},   {2, 2, 192000, 8.5}, {0, 1, 32000, 9.5},   {0, 1, 64000, 12.5},
        {0, 2, 48000, 7.5},   {0, 2, 96000, 8.5},  {0, 2, 192000, 14.5},
    };
    for (const auto& c : cases) {
        gKind = c.kind;
        const RoundTrip r = run(c.channels, c.bitRate, 20);
        std::printf("signal %d, %d ch %u bit/s: SNR %.2f dB at delay %d\n", c.kind, c.channels, c.bitRate,
                    r.snr, r.delay);
        EXPECT_GT(r.snr, c.floor) << "signal " << c.kind << ", " << c.channels << " ch " << c.bitRate;
        if (c.kind != 1) {
            EXPECT_EQ(r.delay, 16384); // four frames of 4096
        }
    }
}

// 5.1 at every coding rate class with an LFE: the decoded LFE keeps the main channels' timing
// (within a sample), and at full rate both sit four frames after the input.
TEST(LbrEncRoundTrip, LfeKeepsTheMainChannelsTiming) {
    const struct {
        uint32_t rate, bitRate, reduction;
    } cases[] = {
        {24000, 128000, kLbrEncRateFull}, {44100, 192000, kLbrEncRateFull}, {48000, 192000, kLbrEncRateFull},
        {96000, 256000, kLbrEncRateFull}, {48000, 64000, kLbrEncRate_1_2},
    };
    gKind = 2;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.rate << " Hz " << k.bitRate << " bit/s, reduction " << k.reduction);
        const RoundTrip r =
            run({6, k.rate, k.bitRate, kLbrEncFlagLfe | k.reduction, false, true}, programme, 12);
        std::printf("5.1 %u Hz %u bit/s: mains at %d, LFE at %d, SNR %.2f dB\n", k.rate, k.bitRate, r.delay,
                    r.lfeDelay, r.snr);
        EXPECT_NEAR(r.lfeDelay, r.delay, 1);
        if (k.reduction == kLbrEncRateFull) {
            EXPECT_EQ(r.delay, 4 * r.frameSamples);
        }
    }
}

TEST(LbrEncRoundTrip, SecondRunWritesTheSameBytes) {
    gKind = 0;
    const RoundTrip a = run(2, 96000, 6), b = run(2, 96000, 6);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t f = 0; f < a.frames.size(); ++f)
        EXPECT_EQ(a.frames[f], b.frames[f]) << f;
}

// Points outside the usual rates: every frame whole (the frame reader takes it), each pair's four
// chunks present, and a second encoder writing the same bytes.
TEST(LbrEncRoundTrip, InternalTestPoints) {
    const struct {
        uint16_t channels;
        uint32_t rate, bitRate, flags;
    } cases[] = {
        {6, 48000, 64000, kLbrEncFlagLfe | kLbrEncRate_1_2},    // 5.1 at half rate
        {2, 96000, 192000, kLbrEncFlag24Bit | kLbrEncRateFull}, // stereo 96 kHz, 24-bit
        {1, 8000, 9600, kLbrEncRateFull},                       // mono 8 kHz
        {2, 48000, 28000, kLbrEncRateFull},                     // between 15000 and 40000 per frame rate
    };
    gKind = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.channels << " ch " << k.rate << " Hz " << k.bitRate);
        std::vector<std::vector<uint8_t>> runs[2];
        for (auto& frames : runs) {
            LbrEncInstance* raw = nullptr;
            ASSERT_EQ(LBRENC_Allocate(&raw), 0);
            std::unique_ptr<LbrEncInstance, EncoderDeleter> e(raw);
            LbrEncParams p;
            p.channels = k.channels;
            p.sampleRate = k.rate;
            p.bitRateA = k.bitRate;
            p.flags = k.flags | kLbrEncFlagPlanar;
            ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
            const int32_t perFrame =
                static_cast<int32_t>(p.dataLength / k.channels / ((k.flags & kLbrEncFlag24Bit) ? 3 : 2));
            const int width = (k.flags & kLbrEncFlag24Bit) != 0 ? 3 : 2;
            std::vector<std::vector<uint8_t>> window(k.channels);
            int totalSamples = 0;
            for (int f = 0; f < 6; ++f) {
                LbrEncInputWindow view;
                for (int c = 0; c < k.channels; ++c) {
                    window[c].clear();
                    for (int32_t i = 0; i < 5 * perFrame; ++i) {
                        const int64_t t = static_cast<int64_t>(f - 4) * perFrame + i;
                        const auto s = static_cast<int32_t>(
                            t < 0 ? 0 : std::lround(programme(c, t) * (width == 3 ? 256 : 1)));
                        for (int b = 0; b < width; ++b)
                            window[c].push_back(static_cast<uint8_t>((s >> (8 * b)) & 0xFF));
                    }
                    view.data[c] = window[c].data();
                    view.bytes[c] = static_cast<int32_t>(window[c].size());
                }
                std::vector<uint8_t> frame(p.frameSize, 0);
                int32_t consumed = 0;
                ASSERT_EQ(LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr,
                                             &consumed),
                          0)
                    << "frame " << f;
                LbrBitCursor cursor =
                    lbr_OpenReader(frame.data(), p.frameSize, static_cast<int32_t>(8 * p.frameSize));
                LbrFrameChunks chunks;
                ASSERT_EQ(lbr_ReadFrame(cursor, chunks), 0) << "frame " << f;
                int residualChunks = 0, samples = 0, highGrids = 0;
                for (int i = 0; i < chunks.count; ++i) {
                    residualChunks += chunks.chunks[i].id >= 0x30 && chunks.chunks[i].id < 0x70;
                    if (chunks.chunks[i].id >= 0x50 && chunks.chunks[i].id < 0x70)
                        samples += chunks.chunks[i].length;
                    if (chunks.chunks[i].id >= 0x40 && chunks.chunks[i].id < 0x50)
                        highGrids += chunks.chunks[i].length;
                }
                EXPECT_EQ(residualChunks, 4 * e->pairs);
                // Below 15000 bit/s only the first grids carry residual data.
                if (e->currentBitRate < 15000) {
                    EXPECT_EQ(samples + highGrids, 0) << "frame " << f;
                }
                totalSamples += samples;
                frames.push_back(frame);
            }
            if (e->currentBitRate >= 15000) {
                EXPECT_GT(totalSamples, 0);
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// Three channels with the embedded stereo down-mix: the groups the down-mix stands in for are
// left out by the encoder and taken from the down-mix by the decoder, every frame decodes in strict
// mode, and the programme keeps its quality.
TEST(LbrEncRoundTrip, EmbeddedDownMixStandsInForGroups) {
    // Floors: the measured SNR less about 1.5 dB (noise and tones 9.6, tone 40.5).
    const struct {
        int kind;
        double floor;
    } cases[] = {{0, 8.0}, {1, 39.0}};
    for (const auto& c : cases) {
        gKind = c.kind;
        const RoundTrip r = run(3, 128000, 16, true);
        std::printf("signal %d: SNR %.2f dB, %d groups replaced\n", c.kind, r.snr, r.replaced);
        EXPECT_GT(r.snr, c.floor) << "signal " << c.kind;
        EXPECT_GT(r.replaced, 0) << "signal " << c.kind;
    }
}

// Field by field, every frame of a stereo encode at a rate where every chunk is written whole:
// the quantisation types the code gives, the prediction indices, the subband of every coding
// position whose number was written, the first channel's sample indices and coding flags, grid 1
// of every band, grid 2, the grid-3 averages and the grid-3 entries sent, the stereo codes, and
// the mid/side and swap flags are what the decoder read. A 3-channel encode adds the spatial
// codes of channel 2.
TEST(LbrEncRoundTrip, EveryFieldWrittenIsWhatTheDecoderReads) {
    // From 80000 bit/s a channel a pair aims at finer quantisers than its share pays for whole, so
    // its chunks end at the budget up to a rate well above that.
    constexpr uint32_t kWholeRate = 384000;
    gKind = 0;
    int checked = 0, grid2Blocks = 0;
    int samplesCompared = 0;
    const FrameCheck stereo = [&checked, &grid2Blocks, &samplesCompared](const LbrEncInstance& e,
                                                                         const LbrDecInstance& d, int f,
                                                                         std::vector<uint8_t>& bytes) {
        const LbrDecResidual& r = d.residualState;
        const LbrEncResidual& er = e.residual;
        const int nsub = e.subbands, sl = er.stereoLimit, hl = e.writer.highLimit;
        ASSERT_EQ(d.subbands, nsub);
        const LbrDecResidualPair& pair = r.pair[0];
        for (int i = 0; i < nsub; ++i) {
            ASSERT_EQ(pair.band[i].type, e.profile.types[0][i]) << "frame " << f << " position " << i;
        }
        // Positions 0-5 are their own subbands; later ones where the number went out.
        std::vector<int> positions = {0, 1, 2, 3, 4, 5};
        for (int k = 0; k < e.writer.numbers; ++k)
            positions.push_back(e.writer.numberPosition[k]);
        for (int pos : positions) {
            const int sb = er.order[0][pos];
            ASSERT_EQ(pair.band[sb].position, pos) << "frame " << f;
            uint8_t midSide = 0, swap = 0;
            for (int k = 0; k < 8; ++k) {
                midSide = uint8_t(midSide | (er.midSide[0][sb][k] << k));
                swap = uint8_t(swap | (er.swap[0][sb][k] << k));
            }
            EXPECT_EQ(pair.band[sb].midSide, midSide) << "frame " << f << " subband " << sb;
            if (pair.band[sb].joint != 0) {
                EXPECT_EQ(pair.band[sb].swap, swap) << "frame " << f << " subband " << sb;
            }
        }
        for (int c = 0; c < 2; ++c) {
            const LbrDecResidualChannel& ch = r.channel[c];
            for (int b = 0; b < lbr_ScalefactorToGrid1[nsub - 1] + 1; ++b)
                for (int k = 0; k < 8; ++k) {
                    ASSERT_EQ(ch.grid1[b][k], e.grids.grid1[c][b][k])
                        << "frame " << f << " ch " << c << " band " << b;
                }
            for (int g = 0; g < nsub - 4; ++g) {
                ASSERT_EQ(ch.grid3Average[g], e.grids.grid3Average[c][g])
                    << "frame " << f << " ch " << c << " subband " << g + 4;
                if (!ch.grid3Present[g]) continue;
                for (int k = 0; k < 8; ++k) {
                    ASSERT_EQ(ch.grid3[g][k], std::max(-16, int(e.grids.grid3[c][g][k])))
                        << "frame " << f << " subband " << g + 4;
                }
            }
            for (int j = sl; j < nsub; j += 4)
                for (int q = 0; q < 4; ++q)
                    ASSERT_EQ(ch.stereoGrid[(j - sl) / 4][q], er.stereoCodes[c][j][q]) << "frame " << f;
            // Grid 2: the values of every present block, zeros elsewhere.
            for (int g = 0; g < lbr_ScalefactorToGrid2[nsub - 1] + 1; ++g)
                for (int i = 0; i < 64; ++i) {
                    const int value = e.grids.grid2Present[c][g][i / 8] != 0 ? e.grids.grid2[c][g][i] : 0;
                    grid2Blocks += i % 8 == 0 && e.grids.grid2Present[c][g][i / 8] != 0 ? 1 : 0;
                    ASSERT_EQ(int(ch.grid2[g][i]), value)
                        << "frame " << f << " ch " << c << " group " << g << " value " << i;
                }
            // Prediction sets: subbands 0 and 1 by halves, then subband 2, each from its 8 indices.
            const LbrDecLpcChannel& lpc = d.lpc.channel[c];
            ASSERT_EQ(lpc.sets, 5) << "frame " << f;
            for (int set = 0; set < 5; ++set) {
                ASSERT_TRUE(lpc.currentValid[set]) << "frame " << f << " set " << set;
                const int sb = set < 4 ? set / 2 : 2, h = set < 4 ? set % 2 : 0;
                int indices[8];
                float a[8];
                for (int i = 0; i < 8; ++i)
                    indices[i] = e.residual.prediction.index[h][c][sb][i];
                lbr_GetLPC(indices, a, 8, 4);
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(lpc.current[set][i], a[i]) << "frame " << f << " set " << set;
            }
        }
        EXPECT_GT(hl, sl);
        // Sample indices of the first channel at every first-pass position before the last one whose
        // number went out (so its samples are whole), read from the cursors a second decoder saves
        // for the frame (its residual frame pass alone).
        auto fresh = lbrdectest::initialized(lbrdectest::params(2, 48000, kWholeRate, kLbrDecOptStrict));
        lbrdectest::setFrame(*fresh, bytes);
        ASSERT_EQ(lbrdec_ParseFrame(*fresh, nullptr), 0);
        lbrdec_DecodeResidual(*fresh);
        int lastFirstPass = 5;
        for (int k = 0; k < e.writer.numbers; ++k)
            if (e.writer.numberPosition[k] < hl)
                lastFirstPass = std::max(lastFirstPass, int(e.writer.numberPosition[k]));
        for (int pos = 0; pos < lastFirstPass; ++pos) {
            const int sb = er.order[0][pos];
            const LbrDecResidualChannel& ch = fresh->residualState.channel[0];
            LbrBitCursor cursor = ch.cursor[sb][0];
            const auto got = lbrenc_test::readSamples(cursor, ch.type[sb][0], ch.method[sb][0]);
            ASSERT_EQ(ch.method[sb][0], e.grids.codingFlag[0][sb]) << "frame " << f << " subband " << sb;
            for (size_t t = 0; t < got.size(); ++t) {
                ASSERT_EQ(got[t], e.grids.quantised[0][sb][t])
                    << "frame " << f << " subband " << sb << " sample " << t;
                ++samplesCompared;
            }
        }
        ++checked;
    };
    run(2, kWholeRate, 8, false, stereo);
    EXPECT_EQ(checked, 8);
    EXPECT_GT(grid2Blocks, 0);
    EXPECT_GT(samplesCompared, 8 * 128 * 10);

    int spatial = 0;
    const FrameCheck three = [&spatial](const LbrEncInstance& e, const LbrDecInstance& d, int f,
                                        std::vector<uint8_t>&) {
        const LbrDecResidualChannel& ch = d.residualState.channel[2];
        for (int j = 0; j < e.subbands; j += 4)
            for (int q = 0; q < 4; ++q) {
                ASSERT_EQ(ch.spatialGrid[j / 4][q], e.residual.spatialCodes[2][j][q]) << "frame " << f;
            }
        ++spatial;
    };
    run(3, 192000, 6, false, three);
    EXPECT_EQ(spatial, 6);
}

// Corpus-like excerpts: the suite's realistic 5.1 programme (scripts/make-51-input.sh: plucked
// chords on the fronts, a gliding voice-like centre, a bass line on the LFE, noise beds with
// swells on the surrounds), rendered once by sox into a temporary folder and read back at each
// input rate as 16-bit samples (sox resamples; no dither, so every run reads the same samples).
class Excerpt {
  public:
    static Excerpt& get() {
        static Excerpt excerpt;
        return excerpt;
    }
    // Channel `name` (L, R, C, LFE, Ls, Rs) at `rate` Hz; empty when sox is missing or failed.
    const std::vector<int16_t>& channel(const std::string& name, uint32_t rate) {
        std::vector<int16_t>& samples = cache_[name + "@" + std::to_string(rate)];
        if (!samples.empty() || dir_.empty()) return samples;
        const std::string command = "sox -D -V1 '" + dir_ + "/" + name + ".wav' -t raw -r " +
                                    std::to_string(rate) + " -e signed-integer -b 16 -c 1 -L - 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return samples;
        uint8_t b[2];
        while (std::fread(b, 1, 2, pipe) == 2)
            samples.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
        if (pclose(pipe) != 0) samples.clear();
        return samples;
    }
    ~Excerpt() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

  private:
    Excerpt() {
        char tmpl[] = "/tmp/lbr_excerpt_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        const std::string make =
            "bash '" KTL_SOURCE_DIR "/scripts/make-51-input.sh' '" + dir_ + "' 2 >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
            dir_.clear();
        }
    }
    std::string dir_;
    std::map<std::string, std::vector<int16_t>> cache_;
};

// Every rate the delivery targets admit (the HD DVD, Blu-ray and broadcast tables: each channel
// count, sample rate and bit rate once; six channels are 5.1 with the LFE), with the SNR floors
// of the noise and of the excerpt at each bit rate: the measured SNR less about 1.5 dB. From
// 80000 bit/s a channel a pair aims at finer quantisers and leaves its weakest subbands out: the
// excerpt gains 4 to 5 dB there (stereo 192000 at 48 kHz: 25.0 to 28.9 dB; at 44.1 kHz: 25.7 to
// 30.3; three channels about 2 dB; five and six channels at 448000 about 1 dB), white-ish noise
// loses 0.7 to 1.6 dB (stereo 10.7 to 9.4; 11.3 to 10.0), and their floors moved. Four channels
// at 448000 lose 1.2 dB on the excerpt too (22.5 to 21.3), still above the floor.
struct TableRow {
    int channels;
    uint32_t rate;
    std::vector<uint32_t> bitRates;
    std::vector<double> noiseFloors, excerptFloors;
};

const TableRow kTableRows[] = {
    // clang-format off
    {1, 12000, {24000, 32000}, {7.0, 9.0}, {26.5, 26.0}},
    {1, 22050, {32000, 48000}, {6.5, 8.5}, {26.0, 28.0}},
    {1, 24000, {32000, 48000}, {6.0, 8.0}, {25.0, 26.5}},
    {1, 44100, {48000, 64000, 96000}, {5.5, 6.5, 9.0}, {29.5, 32.5, 32.5}},
    {1, 48000, {48000, 60000, 64000, 80000, 96000, 112000, 128000, 160000, 192000}, {5.5, 6.0, 6.5, 7.0, 8.5, 10.0, 10.5, 13.0, 14.0}, {31.0, 31.0, 31.5, 32.5, 32.5, 32.5, 31.5, 32.5, 32.5}},
    {2, 12000, {48000, 64000}, {6.5, 7.0}, {15.5, 15.5}},
    {2, 22050, {48000, 64000, 96000}, {4.5, 5.0, 5.5}, {16.5, 17.0, 23.0}},
    {2, 24000, {48000, 64000, 96000}, {4.5, 5.0, 5.5}, {16.0, 16.5, 21.0}},
    {2, 44100, {64000, 96000, 128000, 192000}, {2.0, 2.5, 6.0, 8.5}, {16.0, 21.0, 22.0, 28.5}},
    {2, 48000, {64000, 96000, 120000, 128000, 160000, 192000, 224000, 256000, 320000, 384000}, {2.0, 2.5, 3.5, 5.0, 7.5, 8.0, 9.0, 10.5, 14.5, 15.0}, {17.5, 18.5, 19.0, 19.5, 20.0, 27.0, 27.0, 27.0, 27.0, 27.0}},
    {3, 48000, {96000, 120000, 128000, 144000, 160000, 192000, 224000, 256000, 320000, 384000}, {2.5, 3.0, 3.0, 3.5, 3.5, 6.0, 7.0, 7.5, 9.0, 10.5}, {21.0, 21.0, 21.0, 21.0, 21.0, 23.5, 23.0, 25.0, 26.0, 26.0}},
    {4, 48000, {128000, 192000, 256000, 320000, 384000, 448000}, {2.0, 2.5, 5.0, 7.0, 8.5, 10.0}, {13.5, 15.0, 17.5, 18.0, 19.0, 20.0}},
    {5, 48000, {192000, 256000, 320000, 384000, 448000}, {2.5, 3.0, 6.0, 7.0, 7.5}, {18.5, 20.0, 20.5, 20.5, 23.0}},
    {6, 48000, {192000, 256000, 320000, 384000, 448000}, {2.5, 3.0, 6.0, 7.0, 8.5}, {18.5, 20.0, 20.5, 20.5, 23.0}},
    // clang-format on
};

struct TableRate {
    int channels;
    uint32_t rate, bitRate;
    double noiseFloor, excerptFloor;
};

void PrintTo(const TableRate& r, std::ostream* os) {
    *os << r.channels << " ch " << r.rate << " Hz " << r.bitRate << " bit/s";
}

std::vector<TableRate> tableRates() {
    std::vector<TableRate> rates;
    for (const TableRow& row : kTableRows) {
        for (size_t i = 0; i < row.bitRates.size(); ++i) {
            rates.push_back(
                {row.channels, row.rate, row.bitRates[i], row.noiseFloors.at(i), row.excerptFloors.at(i)});
        }
    }
    return rates;
}

class LbrEncRateTable : public testing::TestWithParam<TableRate> {};

TEST_P(LbrEncRateTable, NoiseAndProgrammeExcerptKeepTheirSnr) {
    // Excerpt channels by channel count, in the input order the encoder takes (LFE fourth of six).
    static const std::vector<std::string> kNames[7] = {{},
                                                       {"C"},
                                                       {"L", "R"},
                                                       {"L", "R", "C"},
                                                       {"L", "R", "Ls", "Rs"},
                                                       {"L", "R", "C", "Ls", "Rs"},
                                                       {"L", "R", "C", "LFE", "Ls", "Rs"}};
    const TableRate& k = GetParam();
    const EncodeSetup setup{k.channels, k.rate, k.bitRate, k.channels == 6 ? kLbrEncFlagLfe : 0u};
    constexpr int kFrames = 14;
    std::vector<const std::vector<int16_t>*> excerpt;
    for (const std::string& name : kNames[k.channels]) {
        excerpt.push_back(&Excerpt::get().channel(name, k.rate));
        ASSERT_GT(excerpt.back()->size(), static_cast<size_t>(k.rate)) << "sox renders the excerpt";
    }
    const Programme fromExcerpt = [&](int c, int64_t t) {
        const std::vector<int16_t>& x = *excerpt[static_cast<size_t>(c)];
        return t < static_cast<int64_t>(x.size()) ? static_cast<double>(x[static_cast<size_t>(t)]) : 0.0;
    };
    gKind = 2;
    const RoundTrip noise = run(setup, programme, kFrames);
    const RoundTrip music = run(setup, fromExcerpt, kFrames);
    std::printf("%d ch %u Hz %u bit/s: noise %.2f dB (delay %d), excerpt %.2f dB (delay %d)\n", k.channels,
                k.rate, k.bitRate, noise.snr, noise.delay, music.snr, music.delay);
    EXPECT_GT(noise.snr, k.noiseFloor);
    EXPECT_GT(music.snr, k.excerptFloor);
    EXPECT_EQ(noise.delay, 4 * noise.frameSamples); // four frames at the input rate
    if (k.channels == 6) {
        EXPECT_NEAR(noise.lfeDelay, noise.delay, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(DeliveryTargets, LbrEncRateTable, testing::ValuesIn(tableRates()),
                         [](const testing::TestParamInfo<TableRate>& info) {
                             return std::to_string(info.param.channels) + "ch_" +
                                    std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.bitRate);
                         });

} // namespace
