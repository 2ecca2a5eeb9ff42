// Whole lossless frames: packed by the encoder, read back by an independent test reader that
// checks every structural rule and decodes every sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "lossless/LLFrameEncoder.h"
#include "lossless/internal/LLBitWriter.h"
#include "streamformat/CmpCh.h"
#include "testsupport/LLFrameReader.h"

namespace {

// One generator state for the whole file. Each Rand call moves it on, so the noise a test gets
// depends on how many calls ran before it; a test that needs the same data when run alone must set
// the seed itself.
uint32_t g_seed = 12345;
// Gives a signed value of the given width by keeping the top bits of the state: the shift copies
// the sign bit down, so Rand(3) yields -4..3 and Rand(24) yields -8388608..8388607. The width must
// lie in 1..32, because a shift by 32 or more is undefined.
int Rand(int bits) {
    // The unsigned product and sum wrap modulo 2^32, which is well defined; in signed arithmetic
    // the same step would overflow.
    g_seed = g_seed * 1664525u + 1013904223u;
    return static_cast<int32_t>(g_seed) >> (32 - bits);
}

// Content types for Make. Identical gives the channels the same two large partials and no noise,
// but the small third partial keeps a phase of c radians, so the channels are nearly rather than
// exactly equal.
enum class Kind { Music, Silence, Noise, Identical, Quiet16 };

// [channel][sample] of one band; music is a few shared partials mixed per channel with noise.
std::vector<std::vector<int32_t>> Make(Kind kind, unsigned n, unsigned L, int bits, unsigned frame) {
    std::vector<std::vector<int32_t>> x(n, std::vector<int32_t>(L, 0));
    // Largest positive sample of the width: 24 bits give 2^23 - 1 = 8388607, and the smallest
    // sample is -full - 1.
    const double full = std::ldexp(1.0, bits - 1) - 1;
    for (unsigned c = 0; c < n; ++c) {
        for (unsigned j = 0; j < L; ++j) {
            // Time runs on across frames, so with the same L the tones of frame 1 continue where
            // frame 0 ended and an encoder fed successive frames sees no jump in them.
            const double t = frame * L + j;
            double v = 0;
            switch (kind) {
            case Kind::Music:
            case Kind::Identical:
                v = 0.3 * full * std::sin(0.013 * t + 0.2 * (kind == Kind::Music ? c : 0)) +
                    0.1 * full * std::sin(0.071 * t) * (1.0 + 0.1 * (kind == Kind::Music ? c : 0)) +
                    0.02 * full * std::sin(0.33 * t + c);
                // The noise lies about 48 dB below full scale (1/256 of the range). Music
                // therefore needs a width above 8 bits, since Rand(0) would shift by 32.
                if (kind == Kind::Music) v += Rand(bits - 8);
                break;
            case Kind::Noise:
                v = Rand(bits);
                break;
            case Kind::Quiet16:
                v = 256.0 * std::lround(300 * std::sin(0.02 * t + c)); // 8 empty low bits
                break;
            case Kind::Silence:
                break;
            }
            // Rounds first and clamps afterwards, so the result fits the width even at the limits;
            // a sample beyond the set's width would make the encoder refuse the frame.
            x[c][j] = static_cast<int32_t>(std::max(-full - 1, std::min(full, std::round(v))));
        }
    }
    return x;
}

// What one EncodeAndRead call leaves behind. Frame and readError mean something only when the
// encoder succeeded; read stays false both when encoding failed and when the reader rejected the
// frame.
struct Encoded {
    LLPackResult r;
    std::vector<int> words;
    llreader::Frame frame;
    std::string readError;
    bool read = false;
};

// Turns packed words into the byte stream, most significant byte first whatever the host's byte
// order: for k = 0..3 the shifts are 24, 16, 8 and 0, so word 0xB1000000 gives B1 00 00 00. The
// vector must hold enough words for the byte count.
std::vector<uint8_t> AsBytes(const std::vector<int>& words, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (uint64_t k = 0; k < bytes; ++k)
        out[k] = static_cast<uint8_t>(static_cast<uint32_t>(words[k / 4]) >> (24 - 8 * (k % 4)));
    return out;
}

// data[set][band][channel][sample]
using SetData = std::vector<std::vector<std::vector<std::vector<int32_t>>>>;

// Encodes one frame and, if that worked, reads it back. It does not demand success, so tests of
// refused input can use it too; callers that expect a good frame pass the result to
// ExpectLossless. The encoder is the caller's, so its state carries over from call to call.
Encoded EncodeAndRead(CLLFrameEncoder& enc, const SetData& data,
                      const std::vector<std::vector<int32_t>>& history = {}) {
    // The input structures hold plain pointers into data and history, so both must stay alive and
    // unresized until EncodeFrame returns.
    std::vector<LLSetFrameInput> in(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        for (const auto& band : data[i]) {
            in[i].bands.emplace_back();
            for (const auto& ch : band)
                in[i].bands.back().push_back(ch.data());
        }
        // History belongs to the first set only; the other sets are given none.
        if (i == 0)
            for (const auto& h : history)
                in[i].history.push_back(h.data());
    }
    Encoded e;
    // One word more than the encoder is told about, filled with a pattern: the last word must
    // still hold it after the call, which shows that packing stayed inside its limit.
    e.words.assign(enc.MaxFrameWords() + 1, 0x7E7E7E7E);
    e.r = enc.EncodeFrame(in, e.words.data(), enc.MaxFrameWords());
    EXPECT_EQ(e.words.back(), 0x7E7E7E7E);
    if (e.r.ok) {
        const std::vector<uint8_t> bytes = AsBytes(e.words, e.r.bytes);
        e.read = llreader::ReadFrame(bytes.data(), bytes.size(), e.frame, e.readError);
    }
    return e;
}

// Every decoded sample, shifted back by the frame's PCM resolution, equals the input.
void ExpectLossless(const Encoded& e, const SetData& data) {
    // An ASSERT in a helper returns from the helper alone. The calling test is marked as failed
    // but goes on, so its later lines still run after a failure here.
    ASSERT_TRUE(e.r.ok) << e.r.error;
    ASSERT_TRUE(e.read) << e.readError;
    ASSERT_EQ(e.frame.sets.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const llreader::SetHeader& s = e.frame.sets[i];
        ASSERT_EQ(s.bands, data[i].size());
        // A single-band set may be coded without its empty low bits. The missing count is storage
        // less resolution: a 16-bit set coded at 8 bits shifts back by 8. With two bands the
        // samples are compared as decoded.
        const unsigned shift = s.bands == 1 ? s.storage - s.pcmRes : 0;
        for (size_t b = 0; b < data[i].size(); ++b)
            for (size_t c = 0; c < data[i][b].size(); ++c) {
                ASSERT_EQ(s.samples[b][c].size(), data[i][b][c].size());
                // Multiplies by a power of two instead of shifting left, because samples can be
                // negative, and does so in 64 bits so that the product cannot overflow.
                for (size_t j = 0; j < data[i][b][c].size(); ++j)
                    ASSERT_EQ(static_cast<int64_t>(s.samples[b][c][j]) * (int64_t{1} << shift),
                              data[i][b][c][j])
                        << "set " << i << " band " << b << " channel " << c << " sample " << j;
            }
    }
}

// Fills in the four fields the tests vary and leaves all others of the set at their defaults;
// tests that need a downmix change those afterwards.
LLChSetInfo Set(unsigned n, int bits, int rate, uint32_t mask) {
    LLChSetInfo s;
    s.numCh = n;
    s.bitWidth = bits;
    s.sampleRate = rate;
    s.chMask = mask;
    return s;
}

} // namespace

// Each case sends three successive frames through one encoder, so whatever the encoder carries
// from frame to frame is covered as well as the first frame.
TEST(LLFrame, RoundTripOverVariedInput) {
    struct Case {
        const char* name;
        unsigned n;
        int bits;
        int rate;
        Kind kind;
        bool fullCrc;
    };
    const Case cases[] = {
        {"stereo 48/24 music", 2, 24, 48000, Kind::Music, false},
        {"5.1 48/24 music, full CRC", 6, 24, 48000, Kind::Music, true},
        {"7.1 48/24 music", 8, 24, 48000, Kind::Music, false},
        {"mono 44.1/16 music", 1, 16, 44100, Kind::Music, false},
        {"stereo 96/24 music", 2, 24, 96000, Kind::Music, true},
        {"stereo silence", 2, 24, 48000, Kind::Silence, false},
        {"stereo full-scale noise", 2, 24, 48000, Kind::Noise, true},
        {"identical channels", 2, 24, 48000, Kind::Identical, false},
        {"16-bit with empty low bits", 3, 16, 48000, Kind::Quiet16, false},
        {"8-bit noise", 2, 8, 48000, Kind::Noise, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LLEncoderSetup setup;
        // A mask with one low bit per channel: 6 channels give (1 << 6) - 1 = 0x3F.
        setup.sets = {Set(c.n, c.bits, c.rate, (1u << c.n) - 1)};
        // The frame doubles with the rate, 512 samples up to 48 kHz and 1024 at 96 kHz, so it
        // stays eight base segments long (64 and 128 samples).
        setup.frameLength = c.rate > 48000 ? 1024 : 512;
        setup.inputWidth = c.bits;
        setup.fullCrc = c.fullCrc;
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        for (unsigned frame = 0; frame < 3; ++frame) {
            const SetData data = {{Make(c.kind, c.n, setup.frameLength, c.bits, frame)}};
            const Encoded e = EncodeAndRead(enc, data);
            ExpectLossless(e, data);
            // The reader reports mode 3 when full CRCs were asked for and 0 otherwise, so a setup
            // flag that never reached the stream fails here.
            EXPECT_EQ(e.frame.crcMode, c.fullCrc ? 3u : 0u);
        }
    }
}

TEST(LLFrame, EstimatedBytesEqualPackedBytes) {
    // The segment sizes the segmentation estimated from its cost formulas are what the frame
    // description writes; the packer itself fails a frame whose sections differ.
    for (unsigned trial = 0; trial < 6; ++trial) {
        // Indexed by trial together with the channel count 1..6. The last entry goes with the
        // 16-bit width picked below for trial 5, so the order of this table matters.
        const Kind kinds[] = {Kind::Music,     Kind::Noise, Kind::Silence,
                              Kind::Identical, Kind::Music, Kind::Quiet16};
        LLEncoderSetup setup;
        const unsigned n = 1 + trial;
        const int bits = trial == 5 ? 16 : 24;
        setup.sets = {Set(n, bits, 48000, (1u << n) - 1)};
        setup.inputWidth = bits;
        // Trials 1, 3 and 5 carry full CRCs and trial 4 alone the scalable LSB setting, so the
        // size estimates are checked with and without each of them.
        setup.fullCrc = trial % 2 == 1;
        setup.scalableLsbSetting = trial == 4;
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok());
        const SetData data = {{Make(kinds[trial], n, 512, bits, trial)}};
        const Encoded e = EncodeAndRead(enc, data);
        ExpectLossless(e, data);
        for (const auto& bands : enc.Engines())
            for (const CLLObjEncEngine* eng : bands)
                for (unsigned s = 0; s < eng->NumSegments(); ++s) {
                    // A writer without a packer only counts, so the segment is run through the
                    // real packing code without a buffer and its length compared with the
                    // estimate.
                    LLBitWriter count;
                    eng->PackMSBInSegment(count, s, 0);
                    EXPECT_EQ(count.Bytes(), eng->MsbBytes(s)) << "trial " << trial << " seg " << s;
                }
        // Navigation entries are those sizes, and the frame is exactly what the header says.
        uint64_t nav = 0;
        // The sizes are checked three ways: the navigation entries read from the stream add up to
        // the engines' own totals, the frame length equals the one in the header, and the frame
        // ends on a 32-bit word.
        for (uint64_t v : e.frame.nav)
            nav += v;
        uint64_t est = 0;
        for (const auto& bands : enc.Engines())
            for (const CLLObjEncEngine* eng : bands)
                est += eng->GetObjectFsize();
        EXPECT_EQ(nav, est);
        EXPECT_EQ(e.r.bytes, e.frame.frameSize);
        EXPECT_EQ(e.r.bytes % 4, 0u);
    }
}

TEST(LLFrame, SilentChannelAndIdenticalChannelsAsTheFormatExpects) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 24, 48000, 6)};
    CLLFrameEncoder enc(setup);
    SetData data = {{Make(Kind::Identical, 2, 512, 24, 0)}};
    Encoded e = EncodeAndRead(enc, data);
    ExpectLossless(e, data);
    const llreader::BandHeader& h = e.frame.sets[0].band[0];
    EXPECT_TRUE(h.pairing);
    ASSERT_EQ(h.joint.size(), 1u);
    EXPECT_TRUE(h.joint[0]);
    // Coefficients count in eighths, so 8 means a ratio of 1. The third partial differs between
    // the channels but is too small, 0.02 against 0.3 of full scale, to move the rounded value.
    EXPECT_EQ(h.coef[0], 8);

    // The silent frame goes through the encoder that has just coded a loud one, so predictor
    // orders left over from the frame before would show as nonzero here.
    data = {{Make(Kind::Silence, 2, 512, 24, 0)}};
    e = EncodeAndRead(enc, data);
    ExpectLossless(e, data);
    for (int q : e.frame.sets[0].band[0].adaptive)
        EXPECT_EQ(q, 0);
    for (int f : e.frame.sets[0].band[0].fixed)
        EXPECT_EQ(f, 0);
}

TEST(LLFrame, FullScaleNoiseStaysWithinTheBound) {
    LLEncoderSetup setup;
    setup.sets = {Set(6, 24, 48000, 63)};
    CLLFrameEncoder enc(setup);
    const SetData data = {{Make(Kind::Noise, 6, 512, 24, 0)}};
    const Encoded e = EncodeAndRead(enc, data);
    ExpectLossless(e, data);
    // Three bytes for each of 6 * 512 samples, 9216 in all, so the bound allows at most 10137
    // bytes. Noise cannot be predicted, and the frame may cost only a little more than plain PCM.
    const double pcmBytes = 6.0 * 512 * 3;
    EXPECT_LE(static_cast<double>(e.r.bytes), 1.1 * pcmBytes);
    // Prediction gains nothing on white noise, so each channel is expected to drop its adaptive
    // predictor rather than pay for the coefficients.
    for (int q : e.frame.sets[0].band[0].adaptive)
        EXPECT_EQ(q, 0);
}

TEST(LLFrame, SegmentGeometryByRate) {
    struct Case {
        int rate;
        unsigned frame;
        unsigned G;
        unsigned bands;
    };
    // The base segment G is 64 samples up to 48 kHz and 128 above. From 176.4 kHz the frame splits
    // into two bands of half its length, so a band is 8 * G samples in each row: 2048 / 2 = 8 *
    // 128.
    const Case cases[] = {{48000, 512, 64, 1},
                          {44100, 512, 64, 1},
                          {96000, 1024, 128, 1},
                          {176400, 2048, 128, 2},
                          {192000, 2048, 128, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        LLEncoderSetup setup;
        setup.sets = {Set(2, 24, c.rate, 6)};
        setup.frameLength = c.frame;
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        EXPECT_EQ(enc.SegmentBase(), c.G);
        EXPECT_EQ(enc.BandCount(), c.bands);
        ASSERT_EQ(enc.Engines()[0].size(), c.bands);
        // Samples per band and channel, not per frame: 2048 samples in two bands make 1024 each.
        const unsigned L = c.frame / c.bands;
        SetData data(1);
        // The second band gets 12-bit noise beside 24-bit music, so mixing up the bands cannot
        // pass the sample comparison.
        for (unsigned b = 0; b < c.bands; ++b)
            data[0].push_back(Make(b == 0 ? Kind::Music : Kind::Noise, 2, L, b == 0 ? 24 : 12, 0));
        // Seven samples for each channel, with both 24-bit extremes and negative values among
        // them, so a field that is too narrow or loses its sign would show.
        std::vector<std::vector<int32_t>> history = {{1, -2, 3, -4, 5, -6, 7},
                                                     {-8388608, 8388607, 0, 0, 0, 0, -1}};
        const Encoded e = EncodeAndRead(enc, data, history);
        ExpectLossless(e, data);
        // History is passed in for every row, but it is looked up only in two-band frames, where
        // the reader returns it under band 1.
        if (c.bands == 2) {
            EXPECT_EQ(e.frame.sets[0].history[1][0], history[0]);
            EXPECT_EQ(e.frame.sets[0].history[1][1], history[1]);
        }
        // Partition levels: 8, 4 and 2 segments of G, 2G and 4G samples.
        CLLObjEncEngine* eng = enc.Engines()[0][0];
        // Each level up halves the number of segments and doubles their length, so the band stays
        // covered: with G = 64 that is 8 * 64, 4 * 128 and 2 * 256 = 512. The engine still holds
        // the frame just encoded, which is why this runs after EncodeAndRead.
        for (unsigned a = 0; a < 3; ++a) {
            eng->ConfigureObjInCurrentPartition(a);
            eng->SaveCodingParamsInPartition(a);
            EXPECT_EQ(eng->NumSegments(), 8u >> a);
            EXPECT_EQ(eng->GetNumSamplesInSegment(), c.G << a);
        }
    }
}

// The best partition level is set aside while the other levels are worked out, then taken back
// rather than worked out again: a level taken back gives the same segment sizes and the same
// coded band data as the level worked out alone, whichever levels were worked out meanwhile.
TEST(LLFrame, PartitionLevelTakenBackIsTheLevelWorkedOutAlone) {
    // Four kinds of content, because they lead to different coding choices and so to different
    // state that has to survive being set aside.
    for (Kind kind : {Kind::Music, Kind::Noise, Kind::Identical, Kind::Silence}) {
        SCOPED_TRACE(static_cast<int>(kind));
        LLEncoderSetup setup;
        setup.sets = {Set(6, 24, 48000, 0x3F)};
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        const SetData data = {{Make(kind, 6, 512, 24, 3)}};
        // Encoding a frame first fills the engine with samples and residuals; the partition calls
        // below work on that data.
        ExpectLossless(EncodeAndRead(enc, data), data);
        CLLObjEncEngine* eng = enc.Engines()[0][0];
        // The chosen level's segment sizes and each segment's coded bytes.
        auto chosen = [eng](unsigned a) {
            // The level has to be saved and the segmentation finished before the sizes are read,
            // as the segment count and sizes asked for next are those of the chosen level.
            eng->SaveCodingParamsInPartition(a);
            eng->FinishSegmentationSetup(32);
            std::vector<int> out;
            for (unsigned s = 0; s < eng->NumSegments(); ++s) {
                const uint64_t bytes = eng->GetBandFsize(s);
                out.push_back(static_cast<int>(bytes));
                // Whole words for the segment, plus room for a partial word and a spare. The zero
                // fill keeps unused words equal in both runs, so they cannot upset the comparison.
                std::vector<int> words(static_cast<size_t>(bytes / 4 + 2), 0);
                CCmpCh packer(32);
                packer.pnBuffer = words.data();
                packer.nBufSizeWords = static_cast<int>(words.size());
                packer.nAlignBits = 32;
                packer.ResetBuffer();
                LLBitWriter w(&packer);
                eng->PackObjectInSegment(w, s, "segment");
                packer.PackLastWord();
                // Sizes and coded words go into one vector, so a single comparison covers both.
                out.insert(out.end(), words.begin(), words.end());
            }
            return out;
        };
        for (unsigned kept = 0; kept < 3; ++kept) {
            SCOPED_TRACE(kept);
            eng->ConfigureObjInCurrentPartition(kept);
            // Noted while the kept level is the one just worked out; after the take-back the
            // engine must report this same level.
            const unsigned level = eng->LevelUnderTest();
            const std::vector<int> alone = chosen(kept);
            // The level is worked out once more because the reference run above has already saved
            // and finished it. KeepPartition must follow directly, while this level is still the
            // one under test.
            eng->ConfigureObjInCurrentPartition(kept);
            eng->KeepPartition();
            // Working out the two other levels overwrites the engine's current state, so only what
            // KeepPartition set aside can bring the first one back.
            for (unsigned a = 0; a < 3; ++a)
                if (a != kept) eng->ConfigureObjInCurrentPartition(a);
            eng->TakeBackKeptPartition();
            // The level is back without being worked out again (saving a level other than the
            // one under test would work it out afresh and hide a lost take-back).
            EXPECT_EQ(eng->LevelUnderTest(), level);
            // Has to come after the level check, since this call saves the level itself.
            EXPECT_EQ(chosen(kept), alone);
        }
    }
}

// Part B's magnitude statistics for one parameter set over every channel, made from the finest
// segments' sums and maxima, against the residual samples summed directly: every level and
// segment, with and without the joint-difference channels, channels of different orders.
TEST(LLFrame, CommonPartBStatisticsAreThoseOfTheSamples) {
    LLEncoderSetup setup;
    setup.sets = {Set(6, 24, 48000, 0x3F)};
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    for (unsigned frame = 0; frame < 3; ++frame) {
        // Channels 0 to 2 carry music; 3 to 5 are replaced below by 20-bit noise, or by silence in
        // frame 1, so the channels differ in how well they can be predicted.
        SetData data = {{Make(Kind::Music, 6, 512, 24, frame)}};
        const auto noise = Make(frame == 1 ? Kind::Silence : Kind::Noise, 6, 512, 20, frame);
        for (unsigned c = 3; c < 6; ++c)
            data[0][0][c] = noise[c];
        ExpectLossless(EncodeAndRead(enc, data), data);
        const CLLObjEncEngine* eng = enc.Engines()[0][0];
        const unsigned n = 6, G = eng->Setup().segmentBase, L = eng->Setup().frameLength;
        // Five choices of joint channels are tried: none, all that the engine allows, and each of
        // the three pairs alone. Pairs that are not joint capable stay off, because they have no
        // difference channel to measure.
        std::vector<std::vector<bool>> joints = {{false, false, false}};
        std::vector<bool> all(3, false);
        for (unsigned q = 0; q < 3; ++q)
            all[q] = eng->JointCapable()[q];
        joints.push_back(all);
        for (unsigned q = 0; q < 3; ++q) {
            std::vector<bool> one(3, false);
            one[q] = all[q];
            joints.push_back(one);
        }
        for (const std::vector<bool>& joint : joints) {
            // Maps a channel position to the slot holding its residual. Only the second channel of
            // a pair can be replaced by the difference channel, which sits behind the n plain
            // ones: with n = 6, position 3 and joint[1] set give slot 7; otherwise the slot is the
            // position.
            auto slotOf = [&](unsigned p) { return p % 2 == 1 && joint[p / 2] ? n + p / 2 : p; };
            // Highest predictor order among the slots in use. It depends on the joint choice,
            // since a difference channel has an order of its own, so it is found afresh for each
            // choice.
            unsigned QA = 0;
            for (unsigned p = 0; p < n; ++p)
                QA = std::max(QA, static_cast<unsigned>(eng->SlotPredictor(slotOf(p)).order));
            for (unsigned level = 0; level < 3; ++level) {
                const unsigned Ls = G << level;
                for (unsigned s = 0; s < L / Ls; ++s) {
                    SCOPED_TRACE(testing::Message() << "frame " << frame << " level " << level << " segment "
                                                    << s << " joint " << joint[0] << joint[1] << joint[2]);
                    uint64_t sum = 0;
                    uint32_t max = 0;
                    for (unsigned p = 0; p < n; ++p) {
                        const std::vector<int>& x = eng->SlotSamples(slotOf(p));
                        // The first segment starts at QA for every channel, also for those of
                        // lower order; later segments are taken whole. At level 1 with G = 64,
                        // segment 1 covers samples 128 to 255.
                        for (unsigned j = s == 0 ? QA : s * Ls; j < (s + 1) * Ls; ++j) {
                            // Widened to 64 bits before the absolute value, because the magnitude
                            // of the smallest int does not fit an int.
                            const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int64_t>(x[j])));
                            sum += m;
                            max = std::max(max, m);
                        }
                    }
                    // Starting at 1 rather than 0 exposes a call that adds to the sum it is given
                    // instead of setting it.
                    uint64_t gotSum = 1;
                    uint32_t gotMax = 1;
                    eng->CommonPartBStatistics(level, s, joint, gotSum, gotMax);
                    EXPECT_EQ(gotSum, sum);
                    EXPECT_EQ(gotMax, max);
                }
            }
        }
    }
}

TEST(LLFrame, SeveralChannelSets) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 24, 48000, 6), Set(4, 24, 48000, 0x1F8 & ~0x40u)};
    setup.fullCrc = true;
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    for (unsigned frame = 0; frame < 2; ++frame) {
        // The second set starts seven frames later in the tones and draws fresh noise, so swapped
        // sets would not decode to the expected samples.
        const SetData data = {{Make(Kind::Music, 2, 512, 24, frame)},
                              {Make(Kind::Music, 4, 512, 24, frame + 7)}};
        const Encoded e = EncodeAndRead(enc, data);
        ExpectLossless(e, data);
        EXPECT_EQ(e.frame.M, 9u);
        // 0x1F8 without 0x40 is 0x1B8: the second set's mask comes back as it was given, sharing
        // no bit with the first set's mask 6.
        EXPECT_EQ(e.frame.sets[1].chMask, 0x1B8u);
        EXPECT_EQ(e.frame.sets[1].A, 5u);
    }
}

// Sets of different widths whose samples all leave low bits empty: every set is coded without
// the bits all of them leave empty, so each set's resolution is its own width less those bits
// (a 16-bit set beside a 24-bit one, 8 and 4 bits common), and the decoder's shift back by
// storage - resolution gives every set its input again.
TEST(LLFrame, SetsOfDifferentWidthsLoseTheSameEmptyLowBits) {
    struct Case {
        unsigned empty24, empty16, common;
    };
    // The expected common count is the smaller of the two: 4 and 6 empty bits allow only 4 to be
    // dropped, and a set with none keeps every bit of both.
    for (const Case& k : {Case{8, 8, 8}, Case{4, 6, 4}, Case{0, 8, 0}}) {
        SCOPED_TRACE(k.common);
        LLEncoderSetup setup;
        setup.sets = {Set(2, 24, 48000, 6), Set(2, 16, 48000, 0x18)};
        setup.inputWidth = 24;
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        SetData data = {{Make(Kind::Music, 2, 512, 24, 1)}, {Make(Kind::Music, 2, 512, 16, 2)}};
        for (size_t i = 0; i < 2; ++i)
            for (auto& ch : data[i][0])
                for (int32_t& v : ch) {
                    const unsigned e = i == 0 ? k.empty24 : k.empty16;
                    // Clears the low e bits, rounding down: with e = 4, -5 becomes -1 and then
                    // -16. The left shift is done on the unsigned value because the sample may be
                    // negative, and rounding down cannot leave the range of the width.
                    v = static_cast<int32_t>(static_cast<uint32_t>(v >> e) << e);
                }
        const Encoded e = EncodeAndRead(enc, data);
        ExpectLossless(e, data);
        // With 4 bits in common the resolutions are 20 and 12. The storage width of the second set
        // stays 16, and that difference is what ExpectLossless uses to shift back.
        EXPECT_EQ(e.frame.sets[0].pcmRes, 24u - k.common);
        EXPECT_EQ(e.frame.sets[1].pcmRes, 16u - k.common);
        EXPECT_EQ(e.frame.sets[1].storage, 16u);
    }
}

// The input range check of a 16-bit set: samples at either limit pass (and come back), and a
// frame with samples beyond either limit fails naming the first one out of range in channel
// order, wherever it sits in the channel.
TEST(LLFrame, InputRangeNamesTheFirstSampleOutOfRange) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 16, 48000, 6)};
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok());
    struct Case {
        unsigned channel, at;
        int32_t value;
        unsigned channel2, at2; // a second sample out of range (the same one when none)
        int32_t value2;
        const char* error; // empty: the frame passes
    };
    // The rows put the bad samples at the ends and in the middle of a channel. Where two differ,
    // the order counts: 65536 at sample 100 is named before the later one at 300, but channel 0 at
    // sample 17 comes before channel 1 at sample 5.
    const Case cases[] = {
        {0, 0, 32767, 1, 511, -32768, ""},
        {1, 3, -32768, 1, 3, -32768, ""},
        {0, 0, 32768, 0, 0, 32768, "sample 32768 exceeds 16 bits"},
        {0, 511, -32769, 0, 511, -32769, "sample -32769 exceeds 16 bits"},
        {1, 200, 40000, 1, 201, -50000, "sample 40000 exceeds 16 bits"},
        {1, 300, -2147483647 - 1, 1, 100, 65536, "sample 65536 exceeds 16 bits"},
        {0, 17, 2147483647, 1, 5, -40000, "sample 2147483647 exceeds 16 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SetData data = {{Make(Kind::Noise, 2, 512, 16, 0)}};
        // The rest of the frame is noise within 16 bits, so the planted values are the only ones
        // that can be refused. If a row names the same place twice, the second write repeats the
        // first.
        data[0][0][c.channel][c.at] = c.value;
        data[0][0][c.channel2][c.at2] = c.value2;
        const Encoded e = EncodeAndRead(enc, data);
        if (std::string(c.error).empty()) {
            ExpectLossless(e, data);
        } else {
            EXPECT_FALSE(e.r.ok);
            EXPECT_EQ(e.r.error, std::string("channel set 0: ") + c.error);
        }
    }
}

TEST(LLFrame, BadInputFailsWithAClearError) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 24, 50000, 6)};
    // A bad setup does not throw: the constructor records the fault, and Ok and Error report it.
    EXPECT_FALSE(CLLFrameEncoder(setup).Ok());
    EXPECT_EQ(CLLFrameEncoder(setup).Error(), "Actual sampling frequency not found in table.");
    setup.sets = {Set(2, 16, 48000, 6)};
    // 320 is 5 * 64.
    setup.frameLength = 320; // not G times a power of two
    EXPECT_FALSE(CLLFrameEncoder(setup).Ok());

    setup.frameLength = 512;
    setup.sets = {Set(2, 16, 48000, 6), Set(2, 16, 44100, 24)}; // two rates
    EXPECT_EQ(CLLFrameEncoder(setup).Error(),
              "every lossless channel set needs the sample rate of the first set");
    setup.sets = {Set(2, 16, 48000, 6)};
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok());
    SetData data = {{Make(Kind::Music, 2, 512, 24, 0)}}; // 24-bit samples in a 16-bit set
    const Encoded e = EncodeAndRead(enc, data);
    EXPECT_FALSE(e.r.ok);
    EXPECT_NE(e.r.error.find("exceeds 16 bits"), std::string::npos) << e.r.error;

    // A buffer too small for the frame fails it instead of overrunning.
    data = {{Make(Kind::Noise, 2, 512, 16, 0)}};
    std::vector<LLSetFrameInput> in(1);
    in[0].bands.push_back({data[0][0][0].data(), data[0][0][1].data()});
    // 64 words are 256 bytes, far below the 2048 bytes of PCM in this noise frame. The extra word
    // is a guard that must survive the failure.
    std::vector<int> small(64 + 1, 0x7E7E7E7E);
    const LLPackResult r = enc.EncodeFrame(in, small.data(), 64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(small[64], 0x7E7E7E7E);
}

// A set header without one-to-one channel mapping has no downmix fields: a frame encoder
// whose sets carry a downmix refuses that mapping and keeps the one it had; without a downmix
// either mapping is taken by every engine.
TEST(LLFrame, DownmixNeedsOneToOneMapping) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 24, 48000, 6), Set(4, 24, 48000, 0x39)};
    setup.sets[1].primary = false;
    setup.sets[1].dmixPresent = true;
    setup.sets[1].dmixEmbedded = true;
    CLLFrameEncoder enc(setup);
    ASSERT_TRUE(enc.Ok()) << enc.Error();
    std::string error;
    // The refusal must leave the engines untouched, which the loop below checks for every set and
    // band, including the set that has no downmix.
    EXPECT_FALSE(enc.SetOneToOneMapping(false, error));
    EXPECT_EQ(error, "channel set 1 carries a downmix, which needs channels mapped one to one to speakers");
    for (const auto& bands : enc.Engines())
        for (const CLLObjEncEngine* e : bands)
            EXPECT_TRUE(e->Set().oneToOneMapping);

    setup.sets[1].dmixPresent = setup.sets[1].dmixEmbedded = false;
    CLLFrameEncoder plain(setup);
    // Tries false before true, so the setting is seen to change in both directions and not merely
    // to keep its value.
    for (bool mapped : {false, true}) {
        error.clear();
        EXPECT_TRUE(plain.SetOneToOneMapping(mapped, error)) << error;
        for (const auto& bands : plain.Engines())
            for (const CLLObjEncEngine* e : bands)
                EXPECT_EQ(e->Set().oneToOneMapping, mapped);
    }
}

TEST(LLFrame, ScalableLsbCountsRiseOneStepPerFrameAndStayLossless) {
    LLEncoderSetup setup;
    setup.sets = {Set(2, 24, 48000, 6)};
    setup.scalableLsbSetting = true;
    setup.fullCrc = true;
    CLLFrameEncoder enc(setup);
    // Starts at 0, so the first frame may use at most one LSB. The single encoder has to live
    // through the loop, since the limit ties each frame to the one before.
    unsigned last = 0;
    for (unsigned frame = 0; frame < 5; ++frame) {
        const SetData data = {{Make(Kind::Music, 2, 512, 24, frame)}};
        const Encoded e = EncodeAndRead(enc, data);
        ExpectLossless(e, data);
        ASSERT_TRUE(e.frame.scalable);
        const unsigned count = e.frame.sets[0].band[0].lsbCount[0];
        EXPECT_LE(count, last + 1); // at most one step up per frame
        last = count;
    }
    // Five frames allow at most 5; reaching 2 shows that the count really climbs, which the upper
    // limit alone would not.
    EXPECT_GE(last, 2u);
}

TEST(LLFrame, MusicCompressesAndAnyCorruptionIsCaught) {
    LLEncoderSetup setup;
    setup.sets = {Set(6, 24, 48000, 63)};
    setup.fullCrc = true;
    CLLFrameEncoder enc(setup);
    const SetData data = {{Make(Kind::Music, 6, 512, 24, 0)}};
    const Encoded e = EncodeAndRead(enc, data);
    ExpectLossless(e, data);
    // Three quarters of the 9216 bytes of PCM is 6912.
    EXPECT_LT(static_cast<double>(e.r.bytes), 0.75 * 6 * 512 * 3);

    // With CRCs everywhere, a flipped bit anywhere in the frame (padding aside) is detected.
    const std::vector<uint8_t> good = AsBytes(e.words, e.r.bytes);
    // Flips one bit in every seventh byte, which keeps the run short; 7 and 4 share no factor, so
    // all four byte positions of a word are hit. The last four bytes are left out because they may
    // be padding.
    for (size_t k = 0; k + 4 < good.size(); k += 7) {
        std::vector<uint8_t> bad = good;
        bad[k] ^= 0x10;
        llreader::Frame f;
        std::string err;
        EXPECT_FALSE(llreader::ReadFrame(bad.data(), bad.size(), f, err)) << "byte " << k;
    }
}

TEST(LLFrame, RandomisedFramesAlwaysPackAsEstimatedAndDecode) {
    // Varied sets: channel counts, widths, CRC and LSB modes, and content mixing quiet noise,
    // isolated transients (hybrid Rice), runs of silence and tones.
    g_seed = 777;
    unsigned common = 0, rice = 0, hybrid = 0, linear = 0;
    for (unsigned trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE(trial);
        // Masking drops the sign, leaving 0..32767, so the remainder is never negative and n lies
        // in 1..8.
        const unsigned n = 1 + static_cast<unsigned>(Rand(16) & 0x7FFF) % 8;
        const int widths[] = {8, 12, 16, 20, 24};
        const int bits = widths[static_cast<unsigned>(Rand(16) & 0x7FFF) % 5];
        LLEncoderSetup setup;
        setup.sets = {Set(n, bits, trial % 3 == 0 ? 96000 : 48000, (1u << n) - 1)};
        // Every third trial runs at 96 kHz with 1024 samples; the others take 512 when odd and 256
        // when even, so frames of only four base segments occur too.
        setup.frameLength = trial % 3 == 0 ? 1024 : (trial % 2 ? 512 : 256);
        setup.inputWidth = bits;
        setup.fullCrc = trial % 2 == 0;
        // Trials 1, 5, 9 and so on are odd, while full CRCs go with even trials, so the two
        // settings do not meet in this test.
        setup.scalableLsbSetting = trial % 4 == 1;
        CLLFrameEncoder enc(setup);
        ASSERT_TRUE(enc.Ok()) << enc.Error();
        for (unsigned frame = 0; frame < 3; ++frame) {
            const unsigned L = setup.frameLength;
            SetData data = {{std::vector<std::vector<int32_t>>(n, std::vector<int32_t>(L))}};
            const int32_t full = (1 << (bits - 1)) - 1;
            for (unsigned c = 0; c < n; ++c) {
                // The mask keeps the low two bits also of a negative value, so the mode is 0..3.
                // It is drawn per channel and frame, which mixes different content within one
                // frame.
                const int mode = (Rand(8) & 3);
                for (unsigned j = 0; j < L; ++j) {
                    // Mode 0 is noise of a third of the width; mode 1 has spikes of full width at
                    // samples 5, 102, 199 and so on over 3-bit noise; mode 2 switches between
                    // noise and silence every 64 samples; mode 3 is a tone that runs on across
                    // frames.
                    int64_t v = 0;
                    if (mode == 0)
                        v = Rand(std::max(2, bits / 3));
                    else if (mode == 1)
                        v = (j % 97 == 5) ? (Rand(bits)) : Rand(3);
                    else if (mode == 2)
                        v = (j / 64) % 2 ? 0 : Rand(bits - 1);
                    else
                        v = std::lround(0.7 * full * std::sin(0.05 * (j + frame * L) + c));
                    data[0][0][c][j] =
                        static_cast<int32_t>(std::max<int64_t>(-full - 1, std::min<int64_t>(full, v)));
                }
            }
            const Encoded e = EncodeAndRead(enc, data);
            ExpectLossless(e, data);
            // The reader counts how often it met each coding; the totals over all frames feed the
            // checks after the loop.
            common += e.frame.commonSegments;
            rice += e.frame.riceSets;
            hybrid += e.frame.hybridSets;
            linear += e.frame.linearSets;
            for (const CLLObjEncEngine* eng : enc.Engines()[0])
                for (unsigned s = 0; s < eng->NumSegments(); ++s) {
                    LLBitWriter count;
                    eng->PackMSBInSegment(count, s, 0);
                    EXPECT_EQ(count.Bytes(), eng->MsbBytes(s));
                }
        }
    }
    // Every coding of the format was exercised.
    EXPECT_GT(common, 0u);
    // Without these checks the test could pass while the encoder never chose one of the codings,
    // leaving its packing and reading untried.
    EXPECT_GT(rice, 0u);
    EXPECT_GT(hybrid, 0u);
    EXPECT_GT(linear, 0u);
}
