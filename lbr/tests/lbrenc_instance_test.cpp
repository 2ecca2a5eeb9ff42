// The encoder instance and its frame loop: set-up as a table of records, frames of exactly the
// compressed size read back by the common frame reader (checksum, chunk order), the tones a frame
// carries read back by the tonal reader, LFE-only frames, repeatability and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <memory>
#include <numbers>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lbr/internal/LbrDecParse.h"
#include "lbr/internal/LbrDecTonal.h"
#include "lbr/LbrFrame.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrEncTonalReader.h"

namespace {

using lbrenc_test::TonalReader;

struct InstanceDeleter {
    void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};
using Instance = std::unique_ptr<LbrEncInstance, InstanceDeleter>;

Instance allocate() {
    LbrEncInstance* e = nullptr;
    EXPECT_EQ(LBRENC_Allocate(&e), 0);
    return Instance(e);
}

LbrEncParams params(uint16_t channels, uint32_t rate, uint32_t bitRate, uint32_t flags) {
    LbrEncParams p;
    p.channels = channels;
    p.sampleRate = rate;
    p.bitRateA = bitRate;
    p.flags = flags | kLbrEncFlagPlanar;
    return p;
}

// A signal per channel as a function of the input sample time (on a 16-bit scale); the engine's
// window for frame f holds the five frames ending with input time (f + 1) * P, newest last,
// planar, 16-bit or (wide) 24-bit.
using Signal = double (*)(int channel, int64_t t);

struct Feeder {
    int channels;
    int32_t perFrame; // input samples per frame
    Signal signal;
    bool wide;
    std::vector<std::vector<uint8_t>> bytes;
    LbrEncInputWindow view;
    Feeder(int c, int32_t p, Signal s, bool w = false)
        : channels(c), perFrame(p), signal(s), wide(w), bytes(static_cast<size_t>(c)) {}
    const LbrEncInputWindow& window(int frame) {
        for (int c = 0; c < channels; ++c) {
            std::vector<uint8_t>& b = bytes[static_cast<size_t>(c)];
            b.clear();
            for (int32_t i = 0; i < 5 * perFrame; ++i) {
                const int64_t t = static_cast<int64_t>(frame - 4) * perFrame + i;
                const double v = t < 0 ? 0.0 : signal(c, t);
                const double scaled = wide ? v * 256.0 : v;
                const double top = wide ? 8388607.0 : 32767.0;
                const auto s = static_cast<int32_t>(std::lround(std::clamp(scaled, -top - 1.0, top)));
                b.push_back(static_cast<uint8_t>(s & 0xFF));
                b.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
                if (wide) b.push_back(static_cast<uint8_t>((s >> 16) & 0xFF));
            }
            view.data[c] = b.data();
            view.bytes[c] = static_cast<int32_t>(b.size());
        }
        return view;
    }
};

double silence(int, int64_t) {
    return 0.0;
}

// A tone per channel over a little noise from a fixed generator.
double toneAndNoise(int channel, int64_t t) {
    uint32_t x = static_cast<uint32_t>(t * 2654435761u) ^ static_cast<uint32_t>(channel * 40503u);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    const double noise = (static_cast<double>(x & 0xFFFF) - 32768.0) / 32768.0;
    return 6000.0 * std::sin(2.0 * std::numbers::pi * (300.0 + 170.0 * channel) * t / 44100.0) +
           300.0 * noise;
}

// 937.5 Hz at 48 kHz (a whole number of cycles in every analysis window), 0.3 of full scale, on
// every channel.
template <int Rate> double steadyToneAt(int, int64_t t) {
    return 9830.0 * std::cos(2.0 * std::numbers::pi * 937.5 * static_cast<double>(t) / Rate);
}
double steadyTone(int channel, int64_t t) {
    return steadyToneAt<48000>(channel, t);
}

struct Encoded {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> status;
};

// Frames first .. first + frames - 1 of the feeder's signal.
Encoded encode(LbrEncInstance* e, Feeder& feeder, int frames, uint32_t frameSize, int first = 0) {
    Encoded out;
    for (int f = first; f < first + frames; ++f) {
        std::vector<uint8_t> frame(frameSize + 16, 0xA5);
        int32_t consumed = -1;
        out.status.push_back(LBRENC_EncodeFrame(e, feeder.window(f), LbrEncOutput{frameSize, frame.data()},
                                                nullptr, &consumed));
        out.frames.push_back(frame);
    }
    return out;
}

// Reads a frame with the common reader; the chunk ids in frame order.
struct ReadBack {
    int status = -1;
    LbrFrameChunks chunks;
    std::vector<int> ids;
};

ReadBack readFrame(const std::vector<uint8_t>& frame, uint32_t size) {
    ReadBack r;
    LbrBitCursor c = lbr_OpenReader(frame.data(), size, static_cast<int32_t>(8 * size));
    r.status = lbr_ReadFrame(c, r.chunks);
    for (int i = 0; i < r.chunks.count; ++i)
        r.ids.push_back(r.chunks.chunks[i].id);
    return r;
}

// The tonal chunks (0x0E and the groups', contiguous, short headers) as the tonal reader takes them.
TonalReader readTones(const ReadBack& r, int coded) {
    TonalReader reader(coded, true);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < r.chunks.count; ++i) {
        const LbrChunk& k = r.chunks.chunks[i];
        if (k.id != 0x0E && (k.id < 0x17 || k.id > 0x1B)) continue;
        EXPECT_EQ(k.headerBytes, 2);
        bytes.push_back(k.id);
        bytes.push_back(static_cast<uint8_t>(k.length));
        bytes.insert(bytes.end(), k.payload, k.payload + k.length);
    }
    reader.read(bytes);
    return reader;
}

TEST(LbrEncInstance, SetUpAsATable) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint32_t bitRate;
        uint32_t flags;
        int status;
        uint32_t rateBits;  // reduction bits after set-up (0: not checked)
        int32_t codingRate; // 0: not checked
        int32_t frameSamples;
        uint32_t frameSize;
        uint32_t dataLength;
        int32_t delay;
    };
    const Case cases[] = {
        {0, 48000, 96000, 0, -2, 0, 0, 0, 0, 0, 0},
        {9, 48000, 96000 * 9, 0, -2, 0, 0, 0, 0, 0, 0},
        {2, 48000, 19199, 0, -1, 0, 0, 0, 0, 0, 0},   // below 9600 per channel
        {2, 48000, 1024001, 0, -1, 0, 0, 0, 0, 0, 0}, // above 512000 per channel
        {2, 7999, 96000, 0, -3, 0, 0, 0, 0, 0, 0},
        {2, 192001, 96000, 0, -3, 0, 0, 0, 0, 0, 0},
        {2, 48000, 96000, kLbrEncRate_1_4, -9, 0, 0, 0, 0, 0, 0},
        {2, 48000, 96000, kLbrEncFlagEmbeddedStereo, -2, 0, 0, 0, 0, 0, 0}, // no down-mix table for two
        // 48 kHz, 96000 bit/s, stereo: t = 1, full rate, N 4096, F = 12000 * 4096 / 48000.
        {2, 48000, 96000, 0, 0, kLbrEncRateFull, 48000, 4096, 1024, 4096 * 2 * 2, 5 * 4096 - 512},
        // 5.1 at 64000 bit/s: t = 0.267, half rate, r 24000, N 2048, delay 10N - 512, F = 8000 * 2048 / 24000
        // = 682.67 -> 682, data length doubled.
        {6, 48000, 64000, kLbrEncFlagLfe, 0, kLbrEncRate_1_2, 24000, 2048, 682, 2048 * 6 * 2 * 2,
         10 * 2048 - 512},
        // 24-bit input: three bytes a sample.
        // (44100 Hz is class 2: N 4096, F = 8000 * 4096 / 44100 = 743.02 -> 742.)
        {1, 44100, 64000, kLbrEncFlag24Bit | kLbrEncRateFull, 0, kLbrEncRateFull, 44100, 4096, 742, 4096 * 3,
         5 * 4096 - 512},
        // 2/3 at 24 kHz: r 16000, N 2048, delay 15N/2 - 512, data length (d / 2) * 3.
        {2, 24000, 64000, kLbrEncRate_2_3, 0, kLbrEncRate_2_3, 16000, 2048, 1024, 2048 * 2 * 2 / 2 * 3,
         15 * 2048 / 2 - 512},
        // 1/3 at 48 kHz: r 16000.
        {2, 48000, 64000, kLbrEncRate_1_3, 0, kLbrEncRate_1_3, 16000, 2048, 1024, 2048 * 2 * 2 * 3,
         15 * 2048 - 512},
        // Faults mended: more than eight buffer slots; a frame of 65536 bytes; a 2/3 block over 16384.
        {7, 48000, 448000, kLbrEncFlagEmbeddedStereo, -2, 0, 0, 0, 0, 0, 0},
        {8, 8000, 4096000, kLbrEncRateFull, -1, 0, 0, 0, 0, 0, 0}, // 512000 * 1024 / 8000 = 65536 bytes
        {2, 48000, 96000, kLbrEncRate_2_3, -9, 0, 0, 0, 0, 0, 0},  // N 4096: 6N - 512 samples at once
        {2, 192000, 96000, kLbrEncRate_2_3, -9, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.channels << " ch " << k.rate << " Hz " << k.bitRate << " flags " << k.flags);
        Instance e = allocate();
        LbrEncParams p = params(k.channels, k.rate, k.bitRate, k.flags);
        ASSERT_EQ(LBRENC_Initialize(e.get(), &p), k.status);
        if (k.status != 0) continue;
        EXPECT_EQ(p.flags & kLbrEncRateMask, k.rateBits);
        EXPECT_EQ(e->codingRate, k.codingRate);
        EXPECT_EQ(e->frameSamples, k.frameSamples);
        EXPECT_EQ(p.frameSize, k.frameSize);
        EXPECT_EQ(p.dataLength, k.dataLength);
        EXPECT_EQ(e->input.inputDelay, k.delay);
        EXPECT_EQ(p.version, 0x800);
        EXPECT_EQ(p.bitRateB, p.bitRateA);
    }
}

TEST(LbrEncInstance, AllocateAndFree) {
    EXPECT_EQ(LBRENC_Allocate(nullptr), -1);
    LbrEncInstance* e = nullptr;
    ASSERT_EQ(LBRENC_Allocate(&e), 0);
    ASSERT_NE(e, nullptr);
    // Not set up: no frame.
    std::vector<uint8_t> frame(64);
    LbrEncInputWindow window;
    int32_t consumed = -1;
    EXPECT_EQ(LBRENC_EncodeFrame(e, window, LbrEncOutput{64, frame.data()}, nullptr, &consumed), -2);
    EXPECT_EQ(consumed, 0);
    // A set-up that fails leaves the instance refusing frames, even after an earlier good one.
    LbrEncParams good = params(2, 48000, 96000, 0), bad = params(2, 48000, 96000, kLbrEncRate_2_3);
    ASSERT_EQ(LBRENC_Initialize(e, &good), 0);
    ASSERT_EQ(LBRENC_Initialize(e, &bad), -9);
    frame.resize(good.frameSize);
    EXPECT_EQ(LBRENC_EncodeFrame(e, window, LbrEncOutput{good.frameSize, frame.data()}, nullptr, &consumed),
              -2);
    EXPECT_EQ(LBRENC_Free(&e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(LBRENC_Free(&e), -1);
    EXPECT_EQ(LBRENC_Free(nullptr), -1);
}

// Stereo at full rate: every frame is F bytes with nothing written past it, reads back with its
// checksum and the chunks in order, and carries the tones the analysis kept.
TEST(LbrEncInstance, FramesReadBackWithTheirTones) {
    Instance e = allocate();
    LbrEncParams p = params(2, 48000, 96000, 0);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    Feeder feeder(2, 4096, steadyTone);
    const std::vector<int> order = {0x30, 0x0E, 0x1B, 0x1A, 0x19, 0x18, 0x17, 0x40, 0x50, 0x60};
    bool toneSeen = false;
    for (int f = 0; f < 10; ++f) {
        SCOPED_TRACE(f);
        std::vector<uint8_t> frame(p.frameSize + 16, 0xA5);
        int32_t consumed = -1;
        ASSERT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(f), LbrEncOutput{p.frameSize, frame.data()},
                                     nullptr, &consumed),
                  0);
        EXPECT_GT(consumed, 0);
        for (size_t i = p.frameSize; i < frame.size(); ++i)
            ASSERT_EQ(frame[i], 0xA5);
        const ReadBack r = readFrame(frame, p.frameSize);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.chunks.frame.id, 4);
        LbrFrameSizeRecord size{0, frame.data(), p.frameSize};
        ASSERT_EQ(LBR_ReadActualFrameSize(size), 0);
        EXPECT_EQ(size.length, p.frameSize);
        EXPECT_EQ(r.ids, order);
        // Every coded tone is one of the frame's records: group, slot, bin, main channel, level, phase.
        TonalReader tones = readTones(r, 2);
        ASSERT_TRUE(tones.ok);
        std::vector<const LbrEncTone*> records;
        size_t next = 0;
        for (int g = 4; g >= 0; --g) {
            const int32_t slotLength = e->frameSamples / (16 >> g);
            for (int t = 0; t < e->sound.current.count[g]; ++t) {
                const LbrEncTone& rec = e->sound.current.tones[g][t];
                if (rec.channelMask == 0) continue;
                ASSERT_LT(next, tones.tones.size());
                const auto& read = tones.tones[next++];
                EXPECT_EQ(read.group, g);
                EXPECT_EQ(read.slot, rec.position / slotLength);
                EXPECT_EQ(read.bin, rec.bin);
                EXPECT_EQ(read.main, rec.mainChannel);
                const int band = lbr_FrequencyToScalefactor[std::min(read.bin >> (g + 3), 31)];
                EXPECT_EQ(read.amplitude + tones.scaleFactors[static_cast<size_t>(band)],
                          rec.channel[rec.mainChannel].amplitude);
                EXPECT_EQ(read.phase, rec.channel[rec.mainChannel].phase());
                // The steady tone itself: 937.5 Hz is bin 160 of group 4, level 4 + floor(2 log2(256 * 9830))
                // = 46.
                if (g == 4 && read.bin == 160) {
                    toneSeen = true;
                    EXPECT_EQ(rec.channelMask, 3u);
                    EXPECT_EQ(rec.channel[0].amplitude, 46);
                    EXPECT_EQ(rec.channel[1].amplitude, 46);
                }
            }
        }
        EXPECT_EQ(next, tones.tones.size());
    }
    EXPECT_TRUE(toneSeen);
}

// What the tones leave of a steady bin-exact tone over a frame of the analysis buffer: measured
// at -58.5 dB (48 kHz mono, 64000 bit/s, after twelve frames); guarded at -50 dB.
TEST(LbrEncInstance, ResidualOfASteadyTone) {
    Instance e = allocate();
    LbrEncParams p = params(1, 48000, 64000, kLbrEncRateFull);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    Feeder feeder(1, 4096, steadyTone);
    encode(e.get(), feeder, 12, p.frameSize);
    const int32_t origin = 704 << e->frameClass;
    double signal = 0.0, residual = 0.0;
    for (int32_t i = origin; i < origin + e->frameSamples; ++i) {
        signal += static_cast<double>(e->input.tonalRefBuf[0][i]) * e->input.tonalRefBuf[0][i];
        residual += static_cast<double>(e->input.tonalBuf[0][i]) * e->input.tonalBuf[0][i];
    }
    const double db = 10.0 * std::log10(residual / signal);
    RecordProperty("residual_dB", std::to_string(db));
    EXPECT_LT(db, -50.0);
}

// An LFE-only encode writes the LFE chunk alone: 16 + 8 + 64 * 4 bits = 35 bytes.
TEST(LbrEncInstance, LfeOnlyFramesHoldTheLfeChunkAlone) {
    Instance e = allocate();
    LbrEncParams p = params(1, 48000, 9600, kLbrEncFlagLfe);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    EXPECT_EQ(e->codedChannels, 0);
    Feeder feeder(1, e->frameSamples, steadyTone);
    const Encoded r = encode(e.get(), feeder, 3, p.frameSize);
    for (size_t f = 0; f < r.frames.size(); ++f) {
        ASSERT_EQ(r.status[f], 0);
        const ReadBack b = readFrame(r.frames[f], p.frameSize);
        ASSERT_EQ(b.status, 0);
        EXPECT_EQ(b.ids, std::vector<int>{0x0A});
        EXPECT_EQ(b.chunks.chunks[0].length, 35);
    }
}

// The input as one {byte length, pointer} pair per channel codes the same frames as the window
// record; the per-channel form's frames read back whole, and the frame reader that takes cursor
// and table by address reads them as the one by reference does.
TEST(LbrEncInstance, PerChannelWindowsCodeTheSameFrames) {
    Instance a = allocate(), b = allocate();
    LbrEncParams pa = params(6, 48000, 192000, kLbrEncFlagLfe), pb = pa;
    ASSERT_EQ(LBRENC_Initialize(a.get(), &pa), 0);
    ASSERT_EQ(LBRENC_Initialize(b.get(), &pb), 0);
    const auto perFrame = static_cast<int32_t>(pa.dataLength / 12); // 6 channels of 2 bytes
    Feeder fa(6, perFrame, toneAndNoise), fb(6, perFrame, toneAndNoise);
    const Encoded ra = encode(a.get(), fa, 5, pa.frameSize);
    for (int f = 0; f < 5; ++f) {
        const LbrEncInputWindow view = fb.window(f);
        LbrEncChannelWindow channels[6];
        for (int c = 0; c < 6; ++c)
            channels[c] = {view.bytes[c], view.data[c]};
        std::vector<uint8_t> frame(pb.frameSize + 16, 0xA5);
        int32_t consumed = -1;
        ASSERT_EQ(LBRENC_EncodeFrame(b.get(), channels, LbrEncOutput{pb.frameSize, frame.data()}, nullptr,
                                     &consumed),
                  0);
        EXPECT_GT(consumed, 0);
        ASSERT_EQ(ra.status[static_cast<size_t>(f)], 0);
        EXPECT_EQ(frame, ra.frames[static_cast<size_t>(f)]) << f;
        LbrBitCursor c = lbr_OpenReader(frame.data(), pb.frameSize, static_cast<int32_t>(8 * pb.frameSize));
        LbrFrameChunks chunks;
        EXPECT_EQ(lbr_ReadFrame(&c, &chunks), 0);
        EXPECT_EQ(chunks.count, readFrame(frame, pb.frameSize).chunks.count);
    }
    LbrFrameChunks chunks;
    EXPECT_EQ(lbr_ReadFrame(nullptr, &chunks), -5);
    std::vector<uint8_t> frame(pb.frameSize, 0);
    EXPECT_EQ(LBRENC_EncodeFrame(b.get(), static_cast<const LbrEncChannelWindow*>(nullptr),
                                 LbrEncOutput{pb.frameSize, frame.data()}, nullptr, nullptr),
              -1);
}

TEST(LbrEncInstance, TwoInstancesWriteIdenticalBytes) {
    Instance a = allocate(), b = allocate();
    LbrEncParams pa = params(6, 48000, 64000, kLbrEncFlagLfe), pb = pa;
    ASSERT_EQ(LBRENC_Initialize(a.get(), &pa), 0);
    ASSERT_EQ(LBRENC_Initialize(b.get(), &pb), 0);
    Feeder fa(6, 2 * 2048, steadyTone), fb(6, 2 * 2048, steadyTone);
    const Encoded ra = encode(a.get(), fa, 6, pa.frameSize), rb = encode(b.get(), fb, 6, pb.frameSize);
    for (size_t f = 0; f < ra.frames.size(); ++f) {
        ASSERT_EQ(ra.status[f], 0);
        EXPECT_EQ(ra.frames[f], rb.frames[f]) << f;
        // 5.1 at half rate: LFE, then three pairs of five coded channels.
        const ReadBack r = readFrame(ra.frames[f], pa.frameSize);
        ASSERT_EQ(r.status, 0);
        const std::vector<int> order = {0x0A, 0x30, 0x31, 0x32, 0x0E, 0x1B, 0x1A, 0x19, 0x18, 0x17,
                                        0x40, 0x41, 0x42, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62};
        EXPECT_EQ(r.ids, order);
    }
}

// Ancillary bytes lead the frame; the embedded down-mix map follows: 14 bits, then for each of
// (coded - 2) x (S - 3) x 4 positions a 0 bit, or a 1 bit and the down-mix channel that stands in
// (the one of the channel's parity when both could). The same steady tone in every channel lets
// the down-mix stand in for some groups.
TEST(LbrEncInstance, AncillaryBytesAndTheEmbeddedMap) {
    Instance e = allocate();
    LbrEncParams p = params(6, 48000, 64000, kLbrEncFlagLfe | kLbrEncFlagEmbeddedStereo);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    ASSERT_EQ(e->codedChannels, 7);
    Feeder feeder(6, 2 * 2048, steadyTone);
    const uint8_t extra[3] = {0x12, 0xFE, 0x00};
    const LbrEncAncillary anc{3, extra};
    int replaced = 0;
    for (int f = 0; f < 3; ++f) {
        std::vector<uint8_t> frame(p.frameSize);
        int32_t consumed = 0;
        ASSERT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(f), LbrEncOutput{p.frameSize, frame.data()}, &anc,
                                     &consumed),
                  0);
        const ReadBack r = readFrame(frame, p.frameSize);
        ASSERT_EQ(r.status, 0);
        ASSERT_GE(r.ids.size(), 4u);
        EXPECT_EQ(r.ids[0], 0x01);
        EXPECT_EQ(r.ids[1], 0x0B);
        EXPECT_EQ(r.ids[2], 0x0A);
        EXPECT_EQ(r.ids[3], 0x30);
        ASSERT_EQ(r.chunks.chunks[0].length, 3);
        EXPECT_EQ(std::vector<uint8_t>(r.chunks.chunks[0].payload, r.chunks.chunks[0].payload + 3),
                  std::vector<uint8_t>(extra, extra + 3));
        const int subbands = 16; // r = 24000: class 1
        int bits = 14;
        for (int ch = 0; ch < 5; ++ch)
            for (int k = 3; k < subbands; ++k)
                for (int j = 0; j < 4; ++j) {
                    bits += e->replaceFlags[ch][k][j] != 0 ? 2 : 1;
                    replaced += e->replaceFlags[ch][k][j] != 0 ? 1 : 0;
                }
        const LbrChunk& map = r.chunks.chunks[1];
        ASSERT_EQ(map.length, (bits + 7) / 8);
        LbrBitCursor c = lbr_OpenReader(map.payload, map.length, 8 * map.length);
        EXPECT_EQ(lbr_GetBitStreamValue(c, 7), 3u);
        EXPECT_EQ(lbr_GetBitStreamValue(c, 7), static_cast<uint32_t>(subbands));
        for (int ch = 0; ch < 5; ++ch)
            for (int k = 3; k < subbands; ++k)
                for (int j = 0; j < 4; ++j) {
                    const uint8_t flags = e->replaceFlags[ch][k][j];
                    ASSERT_EQ(lbr_GetBitStreamValue(c, 1), flags != 0 ? 1u : 0u)
                        << ch << " " << k << " " << j;
                    if (flags != 0) {
                        const uint32_t source = flags == 3 ? uint32_t(ch & 1) : (flags == 2 ? 1u : 0u);
                        ASSERT_EQ(lbr_GetBitStreamValue(c, 1), source) << ch << " " << k << " " << j;
                    }
                }
        for (int i = bits; i < 8 * map.length; ++i)
            ASSERT_EQ(lbr_GetBitStreamValue(c, 1), 0u) << i;
        EXPECT_EQ(lbrenc_GetEmbedBitsUsed(*e), bits);
    }
    EXPECT_GT(replaced, 0);
}

// A pool that fills and a tone the tonal coder cannot code both fail the frame with -13.
TEST(LbrEncInstance, CoderFailuresFailTheFrame) {
    {
        Instance e = allocate();
        LbrEncParams p = params(2, 48000, 96000, 0);
        ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
        Feeder feeder(2, 4096, silence);
        std::vector<uint8_t> bytes(32768, 7), frame(p.frameSize);
        const LbrEncAncillary anc{32768, bytes.data()};
        int32_t consumed = 0;
        EXPECT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(0), LbrEncOutput{p.frameSize, frame.data()}, &anc,
                                     &consumed),
                  -13);
        // Too small a buffer for the frame.
        EXPECT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(1), LbrEncOutput{p.frameSize - 2, frame.data()},
                                     nullptr, &consumed),
                  -13);
    }
    {
        Instance e = allocate();
        LbrEncParams p = params(2, 48000, 96000, kLbrEncFlagToggleTonalScale); // amplitudes coded directly
        ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
        Feeder feeder(2, 4096, silence);
        const Encoded first = encode(e.get(), feeder, 1, p.frameSize);
        ASSERT_EQ(first.status[0], 0);
        // A tone for the next frame whose main channel is quieter than the other: no code for the
        // negative difference.
        LbrEncTone& t = e->sound.next.tones[2][0];
        t = LbrEncTone{};
        t.bin = 30;
        t.mainChannel = 0;
        t.channelMask = 3;
        t.channel[0] = {10, static_cast<uint8_t>(kLbrEncTonePresent << 4)};
        t.channel[1] = {20, static_cast<uint8_t>(kLbrEncTonePresent << 4)};
        e->sound.next.count[2] = 1;
        std::vector<uint8_t> frame(p.frameSize);
        int32_t consumed = 0;
        EXPECT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(1), LbrEncOutput{p.frameSize, frame.data()},
                                     nullptr, &consumed),
                  -13);
    }
}

// The decoder's frame parse and tonal stage take the frames: every coded tone becomes one wave,
// the steady tone's at level 46 on both channels.
TEST(LbrEncInstance, TheDecoderReadsTheFramesTones) {
    Instance e = allocate();
    LbrEncParams p = params(2, 48000, 96000, 0);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    LbrDecInstance* d = nullptr;
    ASSERT_EQ(LBRDEC_Allocate(&d), 0);
    std::unique_ptr<LbrDecInstance, void (*)(LbrDecInstance*)> decoder(
        d, [](LbrDecInstance* x) { LBRDEC_Free(&x); });
    LbrDecParams dp;
    dp.nVersion = 0x800;
    dp.nChannels = 2;
    dp.nSampleRate = 48000;
    dp.nBitRate = 96000;
    dp.nOptions = kLbrDecOptStrict;
    ASSERT_EQ(LBRDEC_Initialize(d, &dp), 0);
    Feeder feeder(2, 4096, steadyTone);
    Encoded r = encode(e.get(), feeder, 8, p.frameSize);
    bool toneSeen = false;
    for (size_t f = 0; f < r.frames.size(); ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(r.status[f], 0);
        d->frame = r.frames[f].data();
        d->frameBytes = p.frameSize;
        ASSERT_EQ(lbrdec_ParseFrame(*d, nullptr), 0);
        ASSERT_EQ(d->chunks.tonalCount, 5);
        ASSERT_NE(d->chunks.tonalScaleFactors, nullptr);
        d->tonal = LbrDecTonal{};
        lbrdec_DecodeTonal(d->tonal, LbrDecToneLayout{e->frameClass, 2}, d->chunks.tonalScaleFactors,
                           d->chunks.tonal, d->chunks.tonalCount, d->read);
        EXPECT_FALSE(d->read.error);
        if (f + 1 < r.frames.size()) continue;
        // The last frame's tones are still in the encoder: one wave each.
        int tones = 0;
        for (int g = 0; g < 5; ++g)
            for (int t = 0; t < e->sound.current.count[g]; ++t)
                tones += e->sound.current.tones[g][t].channelMask != 0;
        EXPECT_EQ(d->tonal.count, tones);
        // The decoder files the encoder's group 4 (one slot a frame) as its time group 0, position 1;
        // the steady tone (bin 160, time resolution 4) is its line 160 >> 5, level 46 - 2 + class on
        // both channels.
        const int level = 46 - 2 + e->frameClass;
        for (int w = d->tonal.start[1]; w < d->tonal.end[1]; ++w) {
            const LbrDecWave& wave = d->tonal.store[w];
            if (wave.bin == 160 >> 5 && wave.amp[0] == level && wave.amp[1] == level) toneSeen = true;
        }
    }
    EXPECT_TRUE(toneSeen);
}

// Every rate reduction, class, width and channel layout encodes frames that read back whole.
TEST(LbrEncInstance, EveryConfigurationWritesWholeFrames) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint32_t bitRate;
        uint32_t flags;
        int32_t perFrame; // input samples per frame
    };
    const Case cases[] = {
        {1, 8000, 9600, kLbrEncRateFull, 1024},                                    // class 0
        {2, 22050, 48000, kLbrEncRate_1_2, 2048},                                  // 1/2, class 0
        {2, 24000, 64000, kLbrEncRate_2_3, 3072},                                  // 2/3, class 1
        {2, 48000, 64000, kLbrEncRate_1_3, 6144},                                  // 1/3, class 1
        {2, 44100, 128000, kLbrEncFlag24Bit | kLbrEncFlagSingleTonalChunk, 4096},  // 24-bit, one tonal chunk
        {8, 96000, 512000, kLbrEncFlagLfe | kLbrEncRateFull, 8192},                // 7.1, class 3, shift 1
        {2, 192000, 256000, kLbrEncRateFull | kLbrEncFlagToggleTonalScale, 16384}, // class 4, shift 2
        {5, 48000, 96000, kLbrEncFlagEmbeddedStereo, 4096}, // 5.0 with the embedded pair
        {1, 192000, 9600, 0, 16384},            // the smallest budget: half rate chosen, 102-byte frames
        {8, 8000, 76800, kLbrEncFlagLfe, 1024}, // eight channels at the lowest rate and bit rate
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.channels << " ch " << k.rate << " Hz flags " << k.flags);
        Instance e = allocate();
        LbrEncParams p = params(k.channels, k.rate, k.bitRate, k.flags);
        ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
        Feeder feeder(k.channels, k.perFrame, toneAndNoise, (k.flags & kLbrEncFlag24Bit) != 0);
        for (int f = 0; f < 6; ++f) {
            std::vector<uint8_t> frame(p.frameSize + 8, 0x5A);
            int32_t consumed = 0;
            ASSERT_EQ(LBRENC_EncodeFrame(e.get(), feeder.window(f), LbrEncOutput{p.frameSize, frame.data()},
                                         nullptr, &consumed),
                      0)
                << f;
            for (size_t i = p.frameSize; i < frame.size(); ++i)
                ASSERT_EQ(frame[i], 0x5A);
            const ReadBack r = readFrame(frame, p.frameSize);
            ASSERT_EQ(r.status, 0) << f;
            ASSERT_FALSE(r.ids.empty());
            // One first-grid chunk per pair; the last pair's second time-sample chunk ends the frame.
            int pairs = 0;
            for (int id : r.ids)
                pairs += id >= 0x30 && id < 0x40;
            EXPECT_EQ(pairs, e->pairs);
            EXPECT_EQ(r.ids.back(), 0x60 + e->pairs - 1);
        }
    }
}

// The first call runs the frame twice: the warm-up primes the buffers (the real pass then advances
// them once), fills the masking columns, and analyses only at position N; the call still takes
// one frame of input and writes one whole frame.
TEST(LbrEncInstance, TheWarmUpPrimesTheHistories) {
    Instance e = allocate();
    LbrEncParams p = params(2, 48000, 96000, 0);
    ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
    const int32_t n = e->frameSamples, k = 64 << e->frameClass;
    const int32_t initial[kLbrEncTonalSlots] = {2 * n, n,     n,     n / 2, n / 2,
                                                n / 4, n / 4, n / 8, n / 8, n / 16};
    EXPECT_EQ(std::vector<int32_t>(e->slotStart, e->slotStart + 10),
              std::vector<int32_t>(initial, initial + 10));
    Feeder feeder(2, n, steadyTone);
    Encoded r = encode(e.get(), feeder, 1, p.frameSize);
    ASSERT_EQ(r.status[0], 0);
    EXPECT_EQ(e->firstFrame, 0);
    EXPECT_EQ(e->sound.firstFrame, 0);
    EXPECT_EQ(e->input.firstCall, 0);
    EXPECT_EQ(e->input.bufferOffset, n);
    // Columns run from the position to 3N by K, then N comes off: 0 -> 2N + K, and again 2N + K.
    EXPECT_EQ(e->masking.nextPosition, 2 * n + k);
    // Two passes bring every slot back to its first position (group 4's two slots alternate over
    // two frames, every other slot returns each frame).
    EXPECT_EQ(std::vector<int32_t>(e->slotStart, e->slotStart + 10),
              std::vector<int32_t>(initial, initial + 10));
    r = encode(e.get(), feeder, 1, p.frameSize, 1);
    ASSERT_EQ(r.status[0], 0);
    EXPECT_EQ(e->slotStart[0], n);
    EXPECT_EQ(e->slotStart[1], 2 * n);
    EXPECT_EQ(e->input.bufferOffset, 2 * n);
}

TEST(LbrEncInstance, SineTable) {
    std::vector<float> table(kLbrSineTableSize);
    lbrenc_InitializeSineTable(table.data());
    for (int i : {0, 1, 2048, 4096, 8192, 12288, 16383})
        EXPECT_EQ(table[static_cast<size_t>(i)],
                  static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 16384.0)))
            << i;
}

// At 96 and 192 kHz the tones are found in the analysis buffer decimated by 2 and 4: the steady
// tone is still group 4's bin 937.5 / r * 2^(class + 11) = 160 at level 46 on both channels.
TEST(LbrEncInstance, DecimatedAnalysisFindsTheSteadyTone) {
    struct Case {
        uint32_t rate;
        Signal signal;
        int shift;
    };
    const Case cases[] = {{96000, steadyToneAt<96000>, 1}, {192000, steadyToneAt<192000>, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        Instance e = allocate();
        LbrEncParams p = params(2, k.rate, 256000, kLbrEncRateFull);
        ASSERT_EQ(LBRENC_Initialize(e.get(), &p), 0);
        EXPECT_EQ(e->tonalShift, k.shift);
        Feeder feeder(2, e->frameSamples, k.signal);
        bool seen = false;
        for (int f = 0; f < 10; ++f) {
            const Encoded r = encode(e.get(), feeder, 1, p.frameSize, f);
            ASSERT_EQ(r.status[0], 0);
            for (int t = 0; t < e->sound.current.count[4]; ++t) {
                const LbrEncTone& tone = e->sound.current.tones[4][t];
                if (tone.bin == 160 && tone.channelMask == 3u && tone.channel[0].amplitude == 46 &&
                    tone.channel[1].amplitude == 46)
                    seen = true;
            }
        }
        EXPECT_TRUE(seen);
    }
}

} // namespace
