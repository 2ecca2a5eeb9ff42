// Encoder to decoder: frames the encoder writes, with their residual chunks, decoded by the
// decoder in strict mode (every field in range), and the decoded signal against the input: SNR
// at the best delay, per bit rate, with floors set from measurement; a second encoder writes the
// same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lbr/LbrDecLpc.h"
#include "lbr/LbrDecResidual.h"
#include "lbr/LbrDecParse.h"
#include "lbr/LbrLpc.h"
#include "lbr/LbrFrame.h"
#include "lbr/LbrTables.h"
#include "lbr/tests/LbrDecTestFrames.h"
#include "lbr/tests/LbrEncTestPools.h"

namespace {

struct EncoderDeleter {
  void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};
struct DecoderDeleter {
  void operator()(LbrDecInstance* d) const { LBRDEC_Free(&d); }
};

int gKind = 0;  // 0: noise and tones, 1: tone alone, 2: noise alone

// Noise shaped to fall 6 dB per octave above 1 kHz, plus two tones: on a 16-bit scale.
double programme(int channel, int64_t t) {
  static std::vector<double> noise[2];
  std::vector<double>& n = noise[channel & 1];
  while (static_cast<int64_t>(n.size()) <= t) {
    uint32_t x = static_cast<uint32_t>(n.size() * 2654435761u) ^ static_cast<uint32_t>((channel & 1) * 40503u + 17u);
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

struct RoundTrip {
  double snr = -100.0;
  int delay = 0;
  int replaced = 0;  // sample groups the embedded down-mix stood in for, over all frames
  std::vector<std::vector<uint8_t>> frames;
};

// Called after each frame is decoded with the two instances, the frame's index and its bytes.
using FrameCheck = std::function<void(const LbrEncInstance&, const LbrDecInstance&, int, std::vector<uint8_t>&)>;

// `embedded`: the encoder adds the stereo down-mix, which the decoder skips.
RoundTrip run(int channels, uint32_t bitRate, int frames, bool embedded = false, const FrameCheck& check = {}) {
  RoundTrip result;
  LbrEncInstance* raw = nullptr;
  EXPECT_EQ(LBRENC_Allocate(&raw), 0);
  std::unique_ptr<LbrEncInstance, EncoderDeleter> e(raw);
  LbrEncParams p;
  p.channels = static_cast<uint16_t>(channels);
  p.sampleRate = 48000;
  p.bitRateA = bitRate;
  p.flags = kLbrEncFlagPlanar | kLbrEncRateFull | (embedded ? kLbrEncFlagEmbeddedStereo : 0u);
  EXPECT_EQ(LBRENC_Initialize(e.get(), &p), 0);
  const int32_t n = e->frameSamples;
  LbrDecInstance* rawDecoder = nullptr;
  EXPECT_EQ(LBRDEC_Allocate(&rawDecoder), 0);
  std::unique_ptr<LbrDecInstance, DecoderDeleter> d(rawDecoder);
  LbrDecParams dp;
  dp.nVersion = 0x800;
  dp.nChannels = static_cast<uint16_t>(channels);
  dp.nSampleRate = 48000;
  dp.nBitRate = bitRate;
  dp.nOptions = kLbrDecOptStrict | (embedded ? kLbrDecOptEmbeddedPair : 0u);
  EXPECT_EQ(LBRDEC_Initialize(d.get(), &dp), 0);
  std::vector<std::vector<double>> in(channels), out(channels);
  std::vector<std::vector<uint8_t>> window(channels);
  for (int f = 0; f < frames; ++f) {
    LbrEncInputWindow view;
    for (int c = 0; c < channels; ++c) {
      window[c].clear();
      for (int32_t i = 0; i < 5 * n; ++i) {
        const int64_t t = static_cast<int64_t>(f - 4) * n + i;
        const auto s = static_cast<int16_t>(t < 0 ? 0 : std::lround(programme(c, t)));
        window[c].push_back(static_cast<uint8_t>(s & 0xFF));
        window[c].push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
      }
      view.data[c] = window[c].data();
      view.bytes[c] = static_cast<int32_t>(window[c].size());
      for (int32_t i = 4 * n; i < 5 * n; ++i) in[c].push_back(programme(c, static_cast<int64_t>(f) * n + i - 4 * n));
    }
    std::vector<uint8_t> frame(p.frameSize, 0);
    int32_t consumed = 0;
    EXPECT_EQ(LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed), 0);
    result.frames.push_back(frame);
    for (int c = 0; embedded && c < e->codedChannels - 2; ++c)
      for (int k = 0; k < e->subbands; ++k)
        for (int j = 0; j < 4; ++j) result.replaced += e->replaceFlags[c][k][j] != 0 ? 1 : 0;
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
  // The best delay over the last half of the programme, then the SNR there.
  const size_t from = in[0].size() / 3, to = in[0].size() - 6 * n;
  double bestError = 1e300;
  for (int lag = 0; lag < 6 * n; ++lag) {
    double error = 0;
    for (int c = 0; c < channels; ++c)
      for (size_t i = from; i < to; i += 7) error += std::pow(out[c][i + lag] - in[c][i], 2);
    if (error < bestError) {
      bestError = error;
      result.delay = lag;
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

TEST(LbrEncRoundTrip, DecodedProgrammeAtEveryRate) {
  // Floors: the measured SNR less about 1.5 dB (tone: 41.4, 52.0, 41.4, 46.5, 46.5; noise: 5.2,
  // 8.4, 3.3, 4.2, 10.4; both: 11.2, 14.4, 9.2, 10.1, 16.2).
  const struct {
    int kind, channels;
    uint32_t bitRate;
    double floor;
  } cases[] = {
      {1, 1, 32000, 39.5}, {1, 1, 64000, 50.5}, {1, 2, 48000, 39.5}, {1, 2, 96000, 45.0}, {1, 2, 192000, 45.0},
      {2, 1, 32000, 3.5},  {2, 1, 64000, 6.5},  {2, 2, 48000, 1.5},  {2, 2, 96000, 2.5},  {2, 2, 192000, 8.5},
      {0, 1, 32000, 9.5},  {0, 1, 64000, 12.5}, {0, 2, 48000, 7.5},  {0, 2, 96000, 8.5},  {0, 2, 192000, 14.5},
  };
  for (const auto& c : cases) {
    gKind = c.kind;
    const RoundTrip r = run(c.channels, c.bitRate, 20);
    std::printf("signal %d, %d ch %u bit/s: SNR %.2f dB at delay %d\n", c.kind, c.channels, c.bitRate, r.snr, r.delay);
    EXPECT_GT(r.snr, c.floor) << "signal " << c.kind << ", " << c.channels << " ch " << c.bitRate;
    if (c.kind != 1) {
      EXPECT_EQ(r.delay, 16384);  // four frames of 4096
    }
  }
}

TEST(LbrEncRoundTrip, SecondRunWritesTheSameBytes) {
  gKind = 0;
  const RoundTrip a = run(2, 96000, 6), b = run(2, 96000, 6);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (size_t f = 0; f < a.frames.size(); ++f) EXPECT_EQ(a.frames[f], b.frames[f]) << f;
}

// Points outside the usual rates: every frame whole (the frame reader takes it), each pair's four
// chunks present, and a second encoder writing the same bytes.
TEST(LbrEncRoundTrip, InternalTestPoints) {
  const struct {
    uint16_t channels;
    uint32_t rate, bitRate, flags;
  } cases[] = {
      {6, 48000, 64000, kLbrEncFlagLfe | kLbrEncRate_1_2},  // 5.1 at half rate
      {2, 96000, 192000, kLbrEncFlag24Bit | kLbrEncRateFull},  // stereo 96 kHz, 24-bit
      {1, 8000, 9600, kLbrEncRateFull},                        // mono 8 kHz
      {2, 48000, 28000, kLbrEncRateFull},                      // between 15000 and 40000 per frame rate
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
      const int32_t perFrame = static_cast<int32_t>(p.dataLength / k.channels / ((k.flags & kLbrEncFlag24Bit) ? 3 : 2));
      const int width = (k.flags & kLbrEncFlag24Bit) != 0 ? 3 : 2;
      std::vector<std::vector<uint8_t>> window(k.channels);
      int totalSamples = 0;
      for (int f = 0; f < 6; ++f) {
        LbrEncInputWindow view;
        for (int c = 0; c < k.channels; ++c) {
          window[c].clear();
          for (int32_t i = 0; i < 5 * perFrame; ++i) {
            const int64_t t = static_cast<int64_t>(f - 4) * perFrame + i;
            const auto s = static_cast<int32_t>(t < 0 ? 0 : std::lround(programme(c, t) * (width == 3 ? 256 : 1)));
            for (int b = 0; b < width; ++b) window[c].push_back(static_cast<uint8_t>((s >> (8 * b)) & 0xFF));
          }
          view.data[c] = window[c].data();
          view.bytes[c] = static_cast<int32_t>(window[c].size());
        }
        std::vector<uint8_t> frame(p.frameSize, 0);
        int32_t consumed = 0;
        ASSERT_EQ(LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed), 0)
            << "frame " << f;
        LbrBitCursor cursor = lbr_OpenReader(frame.data(), p.frameSize, static_cast<int32_t>(8 * p.frameSize));
        LbrFrameChunks chunks;
        ASSERT_EQ(lbr_ReadFrame(cursor, chunks), 0) << "frame " << f;
        int residualChunks = 0, samples = 0, highGrids = 0;
        for (int i = 0; i < chunks.count; ++i) {
          residualChunks += chunks.chunks[i].id >= 0x30 && chunks.chunks[i].id < 0x70;
          if (chunks.chunks[i].id >= 0x50 && chunks.chunks[i].id < 0x70) samples += chunks.chunks[i].length;
          if (chunks.chunks[i].id >= 0x40 && chunks.chunks[i].id < 0x50) highGrids += chunks.chunks[i].length;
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
  gKind = 0;
  int checked = 0, grid2Blocks = 0;
  int samplesCompared = 0;
  const FrameCheck stereo = [&checked, &grid2Blocks, &samplesCompared](const LbrEncInstance& e, const LbrDecInstance& d,
                                                                        int f, std::vector<uint8_t>& bytes) {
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
    for (int k = 0; k < e.writer.numbers; ++k) positions.push_back(e.writer.numberPosition[k]);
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
          ASSERT_EQ(ch.grid1[b][k], e.grids.grid1[c][b][k]) << "frame " << f << " ch " << c << " band " << b;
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
        for (int q = 0; q < 4; ++q) ASSERT_EQ(ch.stereoGrid[(j - sl) / 4][q], er.stereoCodes[c][j][q]) << "frame " << f;
      // Grid 2: the values of every present block, zeros elsewhere.
      for (int g = 0; g < lbr_ScalefactorToGrid2[nsub - 1] + 1; ++g)
        for (int i = 0; i < 64; ++i) {
          const int value = e.grids.grid2Present[c][g][i / 8] != 0 ? e.grids.grid2[c][g][i] : 0;
          grid2Blocks += i % 8 == 0 && e.grids.grid2Present[c][g][i / 8] != 0 ? 1 : 0;
          ASSERT_EQ(int(ch.grid2[g][i]), value) << "frame " << f << " ch " << c << " group " << g << " value " << i;
        }
      // Prediction sets: subbands 0 and 1 by halves, then subband 2, each from its 8 indices.
      const LbrDecLpcChannel& lpc = d.lpc.channel[c];
      ASSERT_EQ(lpc.sets, 5) << "frame " << f;
      for (int set = 0; set < 5; ++set) {
        ASSERT_TRUE(lpc.currentValid[set]) << "frame " << f << " set " << set;
        const int sb = set < 4 ? set / 2 : 2, h = set < 4 ? set % 2 : 0;
        int indices[8];
        float a[8];
        for (int i = 0; i < 8; ++i) indices[i] = e.residual.prediction.index[h][c][sb][i];
        lbr_GetLPC(indices, a, 8, 4);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(lpc.current[set][i], a[i]) << "frame " << f << " set " << set;
      }
    }
    EXPECT_GT(hl, sl);
    // Sample indices of the first channel at every first-pass position before the last one whose
    // number went out (so its samples are whole), read from the cursors a second decoder saves
    // for the frame (its residual frame pass alone).
    auto fresh = lbrdectest::initialized(lbrdectest::params(2, 48000, 192000, kLbrDecOptStrict));
    lbrdectest::setFrame(*fresh, bytes);
    ASSERT_EQ(lbrdec_ParseFrame(*fresh, nullptr), 0);
    lbrdec_DecodeResidual(*fresh);
    int lastFirstPass = 5;
    for (int k = 0; k < e.writer.numbers; ++k)
      if (e.writer.numberPosition[k] < hl) lastFirstPass = std::max(lastFirstPass, int(e.writer.numberPosition[k]));
    for (int pos = 0; pos < lastFirstPass; ++pos) {
      const int sb = er.order[0][pos];
      const LbrDecResidualChannel& ch = fresh->residualState.channel[0];
      LbrBitCursor cursor = ch.cursor[sb][0];
      const auto got = lbrenc_test::readSamples(cursor, ch.type[sb][0], ch.method[sb][0]);
      ASSERT_EQ(ch.method[sb][0], e.grids.codingFlag[0][sb]) << "frame " << f << " subband " << sb;
      for (size_t t = 0; t < got.size(); ++t) {
        ASSERT_EQ(got[t], e.grids.quantised[0][sb][t]) << "frame " << f << " subband " << sb << " sample " << t;
        ++samplesCompared;
      }
    }
    ++checked;
  };
  run(2, 192000, 8, false, stereo);
  EXPECT_EQ(checked, 8);
  EXPECT_GT(grid2Blocks, 0);
  EXPECT_GT(samplesCompared, 8 * 128 * 10);

  int spatial = 0;
  const FrameCheck three = [&spatial](const LbrEncInstance& e, const LbrDecInstance& d, int f, std::vector<uint8_t>&) {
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

}  // namespace
