// Frames built in the test from known values through the common library's pools, decoded by
// LBRDEC_DecodeSubFrame and LBRDEC_DecodeFrame: every residual sample of every sub-frame against
// the level and gain the known values give, and the PCM of the frame against a plain
// double-precision synthesis of those samples.
//
// The builder writes a mono 48 kHz frame (32 subbands, each subband coded at its own sequence
// position) in the decoder's reading order: chunk 0x30 the first grid (bands 2 and up, grid-3
// averages), 0x40 the profile, prediction sets and subbands 0-1 with grid-1 bands 0-1, 0x50 the
// prediction set of subband 2, subbands 2-5 and grid-2 band 0, 0x60 the other grid-2 bands and
// subbands 6-31 with grid 3. A stereo frame adds the pair's mid/side and swap masks and the second
// pass that codes the second channel above the stereo limit. Tonal chunks of one wave show when a
// frame's tones sound, at which frequency, and on which output of a 5.1 stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lbr/internal/LBRENC_LfeAdpcm.h"
#include "lbr/LbrDec.h"
#include "lbr/internal/LbrFrameWriter.h"
#include "lbr/internal/LbrParameters.h"
#include "lbr/internal/LbrTables.h"
#include "lbr/tests/LbrDecPlainSynthesis.h"
#include "lbr/tests/LbrDecTestFrames.h"

namespace {

using namespace lbrdectest;

constexpr int kSubbands = 32;  // 48 kHz: class 2
constexpr int kSamples = 128;  // per subband and frame
constexpr int kProfile = 30;   // a profile whose types cover all five
constexpr int kAmplitude = 38; // every grid-1 scale factor

// Writes values into a pool.
struct Writer {
    LbrChunkPool* pool;
    void bits(uint32_t value, int n) {
        while (n > 16) {
            ASSERT_EQ(lbrenc_FixedToPool(value & 0xFFFF, 16, *pool), 0);
            value >>= 16;
            n -= 16;
        }
        if (n > 0) {
            ASSERT_EQ(lbrenc_FixedToPool(value, n, *pool), 0);
        }
    }
    // A prefix code given first bit first.
    void code(const std::string& prefix) {
        for (char c : prefix)
            bits(c == '1' ? 1 : 0, 1);
    }
    void huffman(uint32_t value, int table) {
        ASSERT_EQ(lbrenc_HuffmanToPool(codeTrees(), value, table, kLbrDirect, *pool), 0);
    }
    // Eight equal scale factors: the first, one step of 7 positions, a difference of 0.
    void flatScalefactors(uint32_t value) {
        huffman(value, kLbrResidualAmplitude);
        huffman(6, kLbrResidualApproximation);
        huffman(0, kLbrResidualAmplitudeDifference);
    }
    void lpcSet() { bits(0x88888888u, 32); } // eight indices of 8: all coefficients 0
};

// Quantised values of one subband over the frame and the levels they decode to.
struct Subband {
    int type = 1;
    int method = 0;              // type 2: 1 = a code a sample
    std::vector<uint32_t> codes; // bytes (type 1), group values (2, 3) or per-sample codes
    double level[kSamples] = {};
};

const char* const kRq30[8] = {"011", "000", "10", "11", "010", "0010", "00110", "001110"};

Subband makeSubband(int type, int method, std::mt19937& random) {
    Subband s;
    s.type = type;
    s.method = method;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    static const double kLevels3[3] = {-0.645, 0.0, 0.645};
    static const double kLevels5[5] = {-0.875, -0.375, 0.0, 0.375, 0.875};
    switch (type) {
    case 1:
        for (int sf = 0; sf < 16; ++sf) {
            s.codes.push_back(pick(256));
            for (int k = 0; k < 8; ++k)
                s.level[8 * sf + k] = ((s.codes.back() >> k) & 1) != 0 ? 0.47 : -0.47;
        }
        break;
    case 2:
        if (method == 1) {
            for (int n = 0; n < kSamples; ++n) {
                s.codes.push_back(pick(3)); // 0: zero, 1: minus, 2: plus
                s.level[n] = s.codes.back() == 0 ? 0.0 : (s.codes.back() == 1 ? -0.645 : 0.645);
            }
            break;
        }
        for (int g = 0; g < 26; ++g) {
            const uint32_t v = g == 3 ? 121 : pick(243); // 121: five zeros
            s.codes.push_back(v);
            int digits[5];
            for (int i = 4, rest = static_cast<int>(v); i >= 0; --i, rest /= 3)
                digits[i] = rest % 3;
            for (int i = 0; i < 5 && 5 * g + i < kSamples; ++i)
                s.level[5 * g + i] = kLevels3[digits[i]];
        }
        break;
    case 3:
        for (int g = 0; g < 43; ++g) {
            const uint32_t v = pick(125);
            s.codes.push_back(v);
            const int digits[3] = {static_cast<int>(v / 25), static_cast<int>(v / 5 % 5),
                                   static_cast<int>(v % 5)};
            for (int i = 0; i < 3 && 3 * g + i < kSamples; ++i)
                s.level[3 * g + i] = kLevels5[digits[i]];
        }
        break;
    case 4:
        for (int n = 0; n < kSamples; ++n) {
            s.codes.push_back(pick(8));
            s.level[n] = lbr_ResidualLevels8[s.codes.back()];
        }
        break;
    default:
        for (int n = 0; n < kSamples; ++n) {
            s.codes.push_back(pick(16));
            s.level[n] = lbr_ResidualLevels16[s.codes.back()];
        }
        break;
    }
    return s;
}

// The subband's bits: its method bit, then every value in time order (the quarters follow one
// another in the stream).
void writeSubband(Writer& w, const Subband& s) {
    w.bits(static_cast<uint32_t>(s.method), 1);
    for (size_t i = 0; i < s.codes.size(); ++i) {
        const uint32_t v = s.codes[i];
        switch (s.type) {
        case 1:
            w.bits(v, 8);
            break;
        case 2:
            if (s.method == 0) {
                w.bits(v, 8);
            } else if (v == 0) {
                w.bits(0, 1);
            } else {
                w.bits(1, 1);
                w.bits(v == 2 ? 1 : 0, 1);
            }
            break;
        case 3:
            w.bits(v, 7);
            break;
        case 4:
            w.code(kRq30[v]);
            break;
        default:
            w.bits(v, 4);
            break;
        }
    }
}

// A grid-2 band: eight groups of eight half-sub-frame values; a group of zeros is one 0 bit.
void writeGrid2Band(Writer& w, const uint8_t values[64]) {
    static const char* const kCodes[4] = {"11", "01", "00", "100"}; // values 0 .. 3
    for (int g = 0; g < 8; ++g) {
        bool any = false;
        for (int i = 0; i < 8; ++i)
            any = any || values[8 * g + i] != 0;
        w.bits(any ? 1 : 0, 1);
        if (any) {
            for (int i = 0; i < 8; ++i)
                w.code(kCodes[values[8 * g + i]]);
        }
    }
}

// Grid-3 entry: eight values, each the code of value + 16 ("1" for 0, "000" for +1).
void writeGrid3(Writer& w, int value) {
    for (int i = 0; i < 8; ++i)
        w.code(value == 0 ? "1" : "000");
}

struct MonoFrame {
    std::vector<Subband> subbands;
    uint8_t grid2[5][64] = {};
    int grid3First = 1; // grid-3 value of entry 0 (subband 4); every other entry is 0
    std::vector<uint8_t> bytes;
};

MonoFrame buildMonoFrame(uint32_t frameBytes, const LbrStreamParameters& parameters, unsigned seed) {
    MonoFrame f;
    std::mt19937 random(seed);
    uint8_t types[kSubbands];
    lbr_CalculateQuantization(kProfile, types, kSubbands, 48000);
    for (int sb = 0; sb < kSubbands; ++sb)
        f.subbands.push_back(makeSubband(types[sb], types[sb] == 2 ? sb & 1 : 0, random));
    for (int i = 0; i < 8; ++i)
        f.grid2[0][i] = static_cast<uint8_t>(i % 4); // half sub-frames 0..7
    for (int i = 40; i < 48; ++i)
        f.grid2[1][i] = static_cast<uint8_t>(1 + i % 2); // 40..47
    for (int i = 0; i < 64; i += 9)
        f.grid2[2][i] = 3;
    const int grid1Bands = lbr_ScalefactorToGrid1[kSubbands - 1] + 1;
    const int grid2Bands = lbr_ScalefactorToGrid2[kSubbands - 1] + 1;
    const int limitA = parameters.grid3Limit;

    auto g1 = std::make_unique<LbrChunkPool>();
    Writer w1{g1.get()};
    for (int band = 2; band < grid1Bands; ++band)
        w1.flatScalefactors(kAmplitude);
    for (int i = 0; i < kSubbands - 4; ++i)
        w1.huffman(16, kLbrResidualGrid3Average); // averages 0

    auto g2 = std::make_unique<LbrChunkPool>();
    Writer w2{g2.get()};
    w2.bits(kProfile, 8);
    for (int set = 0; set < 4; ++set)
        w2.lpcSet();
    writeSubband(w2, f.subbands[0]);
    writeSubband(w2, f.subbands[1]);
    w2.flatScalefactors(kAmplitude); // grid-1 band 0
    w2.flatScalefactors(kAmplitude); // band 1
    w2.bits(0, 32);

    auto s1 = std::make_unique<LbrChunkPool>();
    Writer w3{s1.get()};
    w3.lpcSet();
    writeSubband(w3, f.subbands[2]);
    writeSubband(w3, f.subbands[3]);
    writeGrid2Band(w3, f.grid2[0]);
    writeGrid3(w3, f.grid3First);
    writeSubband(w3, f.subbands[4]);
    writeGrid3(w3, 0);
    writeSubband(w3, f.subbands[5]);
    w3.bits(0, 64);

    auto s2 = std::make_unique<LbrChunkPool>();
    Writer w4{s2.get()};
    for (int band = 1; band < grid2Bands; ++band)
        writeGrid2Band(w4, f.grid2[band]);
    for (int i = 6; i < kSubbands; ++i) {
        w4.bits(static_cast<uint32_t>(i), 5); // the subband at position i
        if (i < 12) writeGrid3(w4, 0);
        if (i == 12) {
            for (int g = 8; g < limitA - 4; ++g)
                writeGrid3(w4, 0);
        }
        writeSubband(w4, f.subbands[i]);
    }
    w4.bits(0, 64);
    f.bytes =
        frameOf(6, frameBytes, {{0x30, g1.get()}, {0x40, g2.get()}, {0x50, s1.get()}, {0x60, s2.get()}});
    return f;
}

// The gain of subband sb at half sub-frame h: x-law of the scale factor less grid 2 (from
// subband 4) and grid 3 (entry 0 only).
double gainOf(const MonoFrame& f, int sb, int h) {
    const int b = lbr_LowResMapping[sb];
    const int w1 = lbr_Grid1Shapes[b][sb];
    const int w2 = b < 14 ? lbr_Grid1Shapes[b + 1][sb] : 0;
    int v = (w1 * kAmplitude + w2 * kAmplitude) >> 7;
    if (sb >= 4) {
        v -= sb == 4 ? f.grid3First : 0;
        v -= f.grid2[lbr_ScalefactorToGrid2[sb]][h];
    }
    return v < 0 ? 0.0 : lbr_xLawToLinear[v & 63];
}

LbrDecParams monoParams() {
    return params(1, 48000, 256000);
}

TEST(LbrDecRoundTrip, EveryResidualSampleOfAMonoFrame) {
    Instance d = initialized(monoParams());
    ASSERT_EQ(d->subbands, kSubbands);
    MonoFrame f = buildMonoFrame(d->maxFrameBytes, d->parameters, 7);
    // Every type appears, and a type-2 subband of each method.
    bool seen[6] = {};
    for (const Subband& s : f.subbands)
        seen[s.type] = true;
    for (int t = 1; t <= 5; ++t)
        EXPECT_TRUE(seen[t]) << t;
    LbrDecBuffer frame{static_cast<uint32_t>(f.bytes.size()), f.bytes.data()};
    std::vector<uint8_t> pcm(d->subFrameSamples * 2);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    for (int sf = 0; sf < 16; ++sf) {
        ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0) << sf;
        for (int sb = 0; sb < kSubbands; ++sb) {
            for (int k = 0; k < 8; ++k) {
                const double expected = f.subbands[sb].level[8 * sf + k] * gainOf(f, sb, 4 * sf + k / 2);
                ASSERT_NEAR(d->residual[0][sb][k], expected, 1e-6 * std::fabs(expected) + 1e-9)
                    << "sub-frame " << sf << " subband " << sb << " sample " << k << " type "
                    << f.subbands[sb].type;
            }
        }
    }
    EXPECT_EQ(d->subFrame, 0);
}

TEST(LbrDecRoundTrip, PcmOfTwoMonoFramesMatchesAPlainSynthesis) {
    Instance d = initialized(monoParams());
    lbrdecplain::PlainBank plain(kSubbands, 1);
    for (unsigned frameIndex = 0; frameIndex < 2; ++frameIndex) {
        MonoFrame f = buildMonoFrame(d->maxFrameBytes, d->parameters, 20 + frameIndex);
        LbrDecBuffer frame{static_cast<uint32_t>(f.bytes.size()), f.bytes.data()};
        std::vector<uint8_t> pcm(4096 * 2 + 2, 0xAB);
        LbrDecBuffer out{4096 * 2, pcm.data()};
        ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), 0);
        EXPECT_EQ(out.count, 4096u * 2); // the caller's descriptor is left alone
        EXPECT_EQ(pcm[8192], 0xAB);      // nothing past it
        double peak = 0;
        for (int sf = 0; sf < 16; ++sf) {
            std::vector<float> residual(8 * kSubbands);
            for (int sb = 0; sb < kSubbands; ++sb) {
                for (int k = 0; k < 8; ++k) {
                    residual[8 * sb + k] =
                        static_cast<float>(f.subbands[sb].level[8 * sf + k] * gainOf(f, sb, 4 * sf + k / 2));
                }
            }
            for (int h : {0, 4}) {
                const std::vector<double> expected = plain.half(residual, h);
                for (int i = 0; i < 128; ++i) {
                    const int at = 256 * sf + 128 * (h / 4) + i;
                    const int16_t got = static_cast<int16_t>(pcm[2 * at] | (pcm[2 * at + 1] << 8));
                    peak = std::max(peak, std::fabs(expected[i]));
                    ASSERT_NEAR(got, expected[i], 1.01) << "frame " << frameIndex << " sample " << at;
                }
            }
        }
        EXPECT_GT(peak, 1000.0);  // a real signal
        EXPECT_LT(peak, 30000.0); // below the limiter's threshold
    }
}

// A stereo frame at 48 kHz: below the stereo limit (subbands 0 and 1) both channels are coded in
// the first pass with a mid/side mask; above it the first pass codes the first channel and the
// second pass the second, with grid 1, the grid-3 averages, grid 2 and grid 3 of the second channel
// of its own, a swap mask per subband and the joint flag; from the high limit on both channels
// follow one another in the second pass. The second frame carries a partial-stereo grid.
struct StereoFrame {
    std::vector<Subband> subbands[2];
    int amplitude[2] = {38, 35};
    int average[2] = {0, 1}; // grid-3 averages
    uint8_t grid2[2][5][64] = {};
    uint8_t midSide[kSubbands] = {};
    uint8_t swap[kSubbands] = {};
    // Partial-stereo grid: a base per channel and a code per (group of 4 subbands from the stereo
    // limit, channel, quarter); it leaves joint subbands, here all above the limit, alone.
    bool partial = false;
    uint8_t base[2] = {};
    uint8_t stereoCode[8][2][4] = {};
    std::vector<uint8_t> bytes;
};

// As the embedded pair of a stream (`embedded`), the pair has no first grid: no chunk 0x30 and no
// first-grid values in the second pass. `extra` chunks come first in the frame.
StereoFrame buildStereoFrame(uint32_t frameBytes, const LbrStreamParameters& parameters, unsigned seed,
                             bool partial, bool embedded = false, const std::vector<TestChunk>& extra = {}) {
    StereoFrame f;
    std::mt19937 random(seed);
    f.partial = partial;
    f.base[0] = 3;
    f.base[1] = 12;
    for (auto& group : f.stereoCode) {
        for (auto& channel : group) {
            for (uint8_t& code : channel)
                code = static_cast<uint8_t>(random() % 32);
        }
    }
    uint8_t types[kSubbands];
    lbr_CalculateQuantization(kProfile, types, kSubbands, 48000);
    for (int ch = 0; ch < 2; ++ch) {
        for (int sb = 0; sb < kSubbands; ++sb) {
            f.subbands[ch].push_back(makeSubband(types[sb], types[sb] == 2 ? (sb + ch) & 1 : 0, random));
        }
    }
    for (int sb = 0; sb < kSubbands; ++sb) {
        f.midSide[sb] = static_cast<uint8_t>(random());
        f.swap[sb] = static_cast<uint8_t>(random());
    }
    for (int i = 0; i < 8; ++i)
        f.grid2[0][0][i] = static_cast<uint8_t>(i % 4);
    for (int i = 16; i < 24; ++i)
        f.grid2[1][0][i] = static_cast<uint8_t>(3 - i % 4);
    for (int i = 0; i < 64; i += 7)
        f.grid2[1][2][i] = 2;
    const int limitA = parameters.grid3Limit;
    const int limitB = parameters.stereoLimit;
    const int limitC = parameters.highLimit;
    EXPECT_EQ(limitB, 2);
    EXPECT_GT(limitC, 12);
    const int grid1Bands = lbr_ScalefactorToGrid1[kSubbands - 1] + 1;
    const int grid2Bands = lbr_ScalefactorToGrid2[kSubbands - 1] + 1;
    const int grid3Entries = limitA - 4;

    auto g1 = std::make_unique<LbrChunkPool>();
    Writer w1{g1.get()};
    for (int band = 2; band < grid1Bands; ++band) {
        w1.flatScalefactors(static_cast<uint32_t>(f.amplitude[0]));
        if (lbr_Grid1ToLowRes[band] < limitB) w1.flatScalefactors(static_cast<uint32_t>(f.amplitude[1]));
    }
    for (int i = 0; i < kSubbands - 4; ++i)
        w1.huffman(static_cast<uint32_t>(16 + f.average[0]), kLbrResidualGrid3Average);
    if (partial) {
        w1.bits(f.base[0], 4);
        w1.bits(f.base[1], 4);
        for (int g = 0; g * 4 + limitB < kSubbands; ++g) {
            for (int ch = 0; ch < 2; ++ch) {
                for (int j = 0; j < 4; ++j)
                    w1.huffman(f.stereoCode[g][ch][j], kLbrResidualStereoGrid);
            }
        }
    }

    auto g2 = std::make_unique<LbrChunkPool>();
    Writer w2{g2.get()};
    w2.bits(kProfile, 8);
    for (int set = 0; set < 8; ++set)
        w2.lpcSet();
    for (int sb = 0; sb < 2; ++sb) {
        w2.bits(f.midSide[sb], 8);
        writeSubband(w2, f.subbands[0][sb]);
        writeSubband(w2, f.subbands[1][sb]);
    }
    for (int band = 0; band < 2; ++band) {
        for (int ch = 0; ch < 2; ++ch)
            w2.flatScalefactors(static_cast<uint32_t>(f.amplitude[ch]));
    }
    w2.bits(0, 32);

    // First pass of positions from..to-1 (first channel only above the stereo limit).
    auto firstPass = [&](Writer& w, int i) {
        if (i >= 6) w.bits(static_cast<uint32_t>(i), 5);
        if (i >= 4 && i < 12) writeGrid3(w, i == 4 ? 1 : 0);
        if (i == 12) {
            for (int g = 8; g < grid3Entries; ++g)
                writeGrid3(w, 0);
        }
        w.bits(f.midSide[i], 8);
        writeSubband(w, f.subbands[0][i]);
    };
    auto s1 = std::make_unique<LbrChunkPool>();
    Writer w3{s1.get()};
    w3.lpcSet();
    w3.lpcSet();
    firstPass(w3, 2);
    firstPass(w3, 3);
    writeGrid2Band(w3, f.grid2[0][0]);
    firstPass(w3, 4);
    firstPass(w3, 5);
    w3.bits(0, 64);

    auto s2 = std::make_unique<LbrChunkPool>();
    Writer w4{s2.get()};
    for (int band = 1; band < grid2Bands; ++band)
        writeGrid2Band(w4, f.grid2[0][band]);
    for (int i = 6; i < limitC; ++i)
        firstPass(w4, i);
    for (int band = 2; band < grid1Bands && !embedded; ++band) {
        if (lbr_Grid1ToLowRes[band] >= limitB) w4.flatScalefactors(static_cast<uint32_t>(f.amplitude[1]));
    }
    for (int i = 0; i < kSubbands - 4 && !embedded; ++i) {
        w4.huffman(static_cast<uint32_t>(16 + f.average[1]), kLbrResidualGrid3Average);
    }
    for (int band = 0; band < grid2Bands; ++band)
        writeGrid2Band(w4, f.grid2[1][band]);
    for (int i = limitB; i < kSubbands; ++i) {
        if (i >= limitC) w4.bits(static_cast<uint32_t>(i), 5);
        if (i >= 4 && i < 12) writeGrid3(w4, i == 4 ? 1 : 0);
        if (i == 12) {
            for (int g = 8; g < grid3Entries; ++g)
                writeGrid3(w4, 0);
        }
        if (i >= limitC) w4.bits(f.midSide[i], 8);
        w4.bits(f.swap[i], 8);
        if (i >= limitC) writeSubband(w4, f.subbands[0][i]);
        writeSubband(w4, f.subbands[1][i]);
    }
    w4.bits(0, 64);
    std::vector<TestChunk> chunks = extra;
    if (!embedded) chunks.push_back({0x30, g1.get()});
    chunks.insert(chunks.end(), {{0x40, g2.get()}, {0x50, s1.get()}, {0x60, s2.get()}});
    f.bytes = frameOf(6, frameBytes, chunks);
    return f;
}

// Both channels' samples of sub-frame sf as the decoder must give them: levels times each
// channel's own gain, then mid/side below the stereo limit and the swap above it.
void stereoSamples(const StereoFrame& f, int sf, float out[2][kSubbands][8]) {
    const int n = sf >> 1;
    for (int sb = 0; sb < kSubbands; ++sb) {
        for (int k = 0; k < 8; ++k) {
            double x[2];
            for (int ch = 0; ch < 2; ++ch) {
                const int h = 4 * sf + k / 2;
                int v = f.amplitude[ch];
                if (sb >= 4)
                    v -= f.average[ch] + (sb == 4 ? 1 : 0) + f.grid2[ch][lbr_ScalefactorToGrid2[sb]][h];
                x[ch] = f.subbands[ch][sb].level[8 * sf + k] * (v < 0 ? 0.0 : lbr_xLawToLinear[v & 63]);
            }
            const bool midSide = ((f.midSide[sb] >> n) & 1) != 0;
            double a = x[0], b = x[1];
            if (sb < 2) {
                if (midSide) {
                    a = (x[0] + x[1]) * 0.5;
                    b = (x[0] - x[1]) * 0.5;
                }
            } else if (((f.swap[sb] >> n) & 1) != 0) {
                a = x[1];
                b = midSide ? -x[0] : x[0];
            }
            out[0][sb][k] = static_cast<float>(a);
            out[1][sb][k] = static_cast<float>(b);
        }
    }
}

// Two stereo frames through every sub-frame: residual samples and PCM.
void decodeStereoFrames(LbrDecInstance& instance) {
    LbrDecInstance* d = &instance;
    lbrdecplain::PlainBank plain[2] = {{kSubbands, 1}, {kSubbands, 1}};
    for (unsigned frameIndex = 0; frameIndex < 2; ++frameIndex) {
        StereoFrame f = buildStereoFrame(d->maxFrameBytes, d->parameters, 40 + frameIndex, frameIndex == 1);
        LbrDecBuffer frame{static_cast<uint32_t>(f.bytes.size()), f.bytes.data()};
        std::vector<uint8_t> pcm(256 * 2 * 2);
        LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
        for (int sf = 0; sf < 16; ++sf) {
            ASSERT_EQ(LBRDEC_DecodeSubFrame(d, &frame, &out, nullptr), 0) << sf;
            if (sf == 0) {
                ASSERT_EQ(d->residualState.pair[0].partialStereo, f.partial);
                for (int g = 0; f.partial && g < 8; ++g) {
                    for (int ch = 0; ch < 2; ++ch) {
                        for (int j = 0; j < 4; ++j) {
                            EXPECT_EQ(d->residualState.channel[ch].stereoGrid[g][j],
                                      f.stereoCode[g][ch][j] + f.base[ch]);
                        }
                    }
                }
            }
            float expected[2][kSubbands][8];
            stereoSamples(f, sf, expected);
            for (int ch = 0; ch < 2; ++ch) {
                std::vector<float> residual(8 * kSubbands);
                for (int sb = 0; sb < kSubbands; ++sb) {
                    for (int k = 0; k < 8; ++k) {
                        const float e = expected[ch][sb][k];
                        residual[8 * sb + k] = e;
                        ASSERT_NEAR(d->residual[ch][sb][k], e, 1e-6 * std::fabs(e) + 1e-9)
                            << "frame " << frameIndex << " sub-frame " << sf << " channel " << ch
                            << " subband " << sb << " sample " << k;
                    }
                }
                for (int h : {0, 4}) {
                    const std::vector<double> pcmExpected = plain[ch].half(residual, h);
                    for (int i = 0; i < 128; ++i) {
                        const int at = 2 * (128 * (h / 4) + i) + ch;
                        const int16_t got = static_cast<int16_t>(pcm[2 * at] | (pcm[2 * at + 1] << 8));
                        ASSERT_NEAR(got, pcmExpected[i], 1.01)
                            << "sub-frame " << sf << " channel " << ch << " sample " << i;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(d->residualState.pair[0].band[20].joint);
}

TEST(LbrDecRoundTrip, StereoPairWithMidSideSwapAndSecondPass) {
    // A stereo stream, and the embedded pair of a 6-channel stream decoded on its own (its chunks
    // are the stream's first pair).
    for (const LbrDecParams& p : {params(2, 48000, 256000),
                                  params(6, 48000, 512000, kLbrDecOptEmbeddedPair | kLbrDecOptStereoOnly)}) {
        SCOPED_TRACE(p.nChannels);
        Instance d = initialized(p);
        ASSERT_EQ(d->codedCh, 2);
        decodeStereoFrames(*d);
    }
}

TEST(LbrDecRoundTrip, EmbeddedQuartersDecodeTheEmbeddedChannelsValues) {
    // 8 channels and the skipped embedded pair (coded channels 8 and 9, chunks of pair 0). Channel 0
    // (pair 1: a first grid of scale factors 30 only) takes subbands 3 .. 9, quarters 0 and 1, from
    // embedded channel 8 or 9 in turn; those samples are the embedded values at channel 0's gain.
    Instance d = initialized(params(8, 48000, 512000, kLbrDecOptEmbeddedPair));
    ASSERT_TRUE(d->skipEmbedded);
    constexpr int kFirst = 3, kLast = 10, kScale = 30;
    std::vector<std::pair<uint32_t, int>> levels = {{kFirst, 7}, {kLast, 7}};
    for (int ch = 0; ch < 8; ++ch) {
        for (int sb = kFirst; sb < kLast; ++sb) {
            for (int j = 0; j < 4; ++j) {
                const bool replace = ch == 0 && j < 2;
                levels.push_back({replace ? 1u : 0u, 1});
                if (replace) levels.push_back({static_cast<uint32_t>(sb & 1), 1});
            }
        }
    }
    auto embedded = fieldPool(levels);
    auto grid = std::make_unique<LbrChunkPool>();
    Writer w{grid.get()};
    for (int band = 2; band < lbr_ScalefactorToGrid1[kSubbands - 1] + 1; ++band) {
        w.flatScalefactors(kScale);
        if (lbr_Grid1ToLowRes[band] < d->parameters.stereoLimit) w.flatScalefactors(kScale);
    }
    for (int i = 0; i < kSubbands - 4; ++i)
        w.huffman(16, kLbrResidualGrid3Average);
    StereoFrame f = buildStereoFrame(d->maxFrameBytes, d->parameters, 60, false, true,
                                     {{0x0B, embedded.get()}, {0x31, grid.get()}});
    LbrDecBuffer frame{static_cast<uint32_t>(f.bytes.size()), f.bytes.data()};
    std::vector<uint8_t> pcm(8 * 2 * 256);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    const double g = lbr_xLawToLinear[kScale];
    for (int sf = 0; sf < 16; ++sf) {
        ASSERT_EQ(LBRDEC_DecodeSubFrame(d.get(), &frame, &out, nullptr), 0) << sf;
        if (sf >= 8) continue; // quarters 2 and 3 are channel 0's own (noise)
        for (int sb = kFirst; sb < kLast; ++sb) {
            for (int k = 0; k < 8; ++k) {
                const double expected = f.subbands[sb & 1][sb].level[8 * sf + k] * g;
                ASSERT_NEAR(d->residual[0][sb][k], expected, 1e-6 * std::fabs(expected) + 1e-9)
                    << "sub-frame " << sf << " subband " << sb << " sample " << k;
            }
        }
    }
}

// A tonal chunk of group 0 (id 0x15): one wave at fine frequency f (1/32 line), amplitude index
// `amp` and phase 0 on main channel `main` of `channels`, absent from the others, then the end of
// the frame's only position.
std::unique_ptr<LbrChunkPool> groupZeroWave(uint32_t f, uint32_t amp, int main = 0, int channels = 1) {
    auto pool = std::make_unique<LbrChunkPool>();
    const int tree = kLbrTonalFrequencyDifference0 + 4;                     // t = 4 - g
    EXPECT_EQ(lbrenc_HuffmanToPool(codeTrees(), f + 1, tree, 0, *pool), 0); // from 1: f = 1 + d - 2
    if (channels >= 2) {
        EXPECT_EQ(lbrenc_FixedToPool(static_cast<uint32_t>(main), lbr_BitsForChNum[channels - 1], *pool), 0);
    }
    EXPECT_EQ(lbrenc_HuffmanToPool(codeTrees(), amp, kLbrTonalScalefactor, kLbrDirect, *pool), 0);
    EXPECT_EQ(lbrenc_FixedToPool(0, 3, *pool), 0);
    for (int c = 0; c < channels; ++c) {
        if (c != main) {
            EXPECT_EQ(lbrenc_FixedToPool(0, 1, *pool), 0);
        }
    }
    EXPECT_EQ(lbrenc_HuffmanToPool(codeTrees(), 0, tree, 0, *pool), 0); // end of the position
    return pool;
}

TEST(LbrDecRoundTrip, ToneOfAFrameSoundsFromItsEleventhSubFrameAtItsFrequency) {
    Instance d = initialized(params(1, 48000, 64000));
    const uint32_t f = 20 * 32 + 16; // line 20 and a half: 20.5 x 187.5 Hz
    auto wave = groupZeroWave(f, 40);
    std::vector<uint8_t> bytes = frameOf(6, d->maxFrameBytes, {{0x15, wave.get()}});
    LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
    std::vector<uint8_t> pcm(4096 * 2);
    LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
    auto sample = [&](int i) { return static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)); };
    ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), 0);
    ASSERT_EQ(d->tonal.count, 1);
    for (int i = 0; i < 11 * 256; ++i)
        ASSERT_EQ(sample(i), 0) << i; // before the waves are read
    int loud = 0;
    for (int i = 11 * 256; i < 4096; ++i)
        loud = std::max(loud, std::abs(static_cast<int>(sample(i))));
    EXPECT_GT(loud, 100);
    ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), 0);
    // The second frame's spectrum (Hann window, plain DFT) peaks within one line of the wave.
    constexpr double kPi = lbrdecplain::kPi;
    double best = 0;
    int peak = 0;
    for (int k = 1; k < 1024; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < 4096; ++i) {
            const double x = sample(i) * (0.5 - 0.5 * std::cos(2 * kPi * i / 4096));
            re += x * std::cos(2 * kPi * k * i / 4096);
            im -= x * std::sin(2 * kPi * k * i / 4096);
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            peak = k;
        }
    }
    const double lineHz = 48000.0 / 256.0;
    const double expectedHz = f / 32.0 * lineHz;
    EXPECT_NEAR(peak * 48000.0 / 4096.0, expectedHz, lineHz);
}

TEST(LbrDecRoundTrip, FivePointOneChannelsComeOutInTheirOrder) {
    // A tone on each main channel in turn and a steady LFE: outputs are coded 0, 1, 4, the LFE,
    // coded 2, 3; interleaved or one buffer a channel, 16 or 24 bits.
    const int slotOfMain[5] = {0, 1, 4, 5, 2};
    std::vector<std::pair<uint32_t, int>> lfeFields = {{16384, 16}, {0, 8}};
    for (int n = 0; n < 64; ++n)
        lfeFields.push_back({n % 2 == 0 ? 0u : 8u, 4});
    lfeFields.insert(lfeFields.end(), 8, {0, 16});
    auto lfe = fieldPool(lfeFields);
    for (uint32_t options :
         {0u, kLbrDecOptNonInterleaved, kLbrDecOpt24Bit | kLbrDecOptNonInterleaved, kLbrDecOpt24Bit}) {
        const int bytes = (options & kLbrDecOpt24Bit) != 0 ? 3 : 2;
        const bool separate = (options & kLbrDecOptNonInterleaved) != 0;
        for (int main = 0; main < 5; ++main) {
            Instance d = initialized(params(6, 48000, 384000, kLbrDecOptLfe | options));
            auto wave = groupZeroWave(20 * 32 + 16, 40, main, 5);
            std::vector<uint8_t> frameBytes =
                frameOf(6, d->maxFrameBytes, {{0x0A, lfe.get()}, {0x15, wave.get()}});
            LbrDecBuffer frame{static_cast<uint32_t>(frameBytes.size()), frameBytes.data()};
            std::vector<std::vector<uint8_t>> pcm(separate ? 6 : 1,
                                                  std::vector<uint8_t>(4096 * bytes * (separate ? 1 : 6)));
            std::vector<LbrDecBuffer> outs;
            for (auto& b : pcm)
                outs.push_back(LbrDecBuffer{static_cast<uint32_t>(b.size()), b.data()});
            for (int f = 0; f < 2; ++f)
                ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, outs.data(), nullptr), 0);
            auto sample = [&](int slot, int i) {
                const uint8_t* p =
                    separate ? pcm[slot].data() + bytes * i : pcm[0].data() + bytes * (6 * i + slot);
                int32_t v = p[0] | (p[1] << 8);
                if (bytes == 3) v |= p[2] << 16;
                const int shift = 32 - 8 * bytes;
                return static_cast<int32_t>(static_cast<uint32_t>(v) << shift) >> shift;
            };
            const double scale = bytes == 3 ? 256.0 : 1.0;
            for (int slot = 0; slot < 6; ++slot) {
                int32_t loud = 0;
                for (int i = 0; i < 4096; ++i)
                    loud = std::max(loud, std::abs(sample(slot, i)));
                if (slot == slotOfMain[main]) {
                    EXPECT_GT(loud, 100 * scale) << main << " " << slot;
                } else if (slot == 3) {
                    EXPECT_GT(loud, 10000 * scale) << main; // the LFE near half of full scale
                } else {
                    EXPECT_EQ(loud, 0) << "options " << options << " main " << main << " slot " << slot;
                }
            }
        }
    }
}

TEST(LbrDecRoundTrip, LfeSineThroughTheEncodersLfeCoder) {
    // A 40 Hz sine at half of full scale, coded frame by frame by the encoder's LFE coder, written by
    // the frame writer and decoded as a stream whose only channel is the LFE: the decoded sine keeps
    // its level within 0.5 dB once the filters have settled.
    constexpr double kPi = lbrdecplain::kPi;
    constexpr int kFrames = 12;
    constexpr double kLevel = 0.5;
    Instance d = initialized(params(1, 48000, 64000, kLbrDecOptLfe));
    LbrEncLfeState state;
    ASSERT_EQ(lbrenc_LfeAdpcm_Initialize(state, 48000, false), 0);
    auto pool = std::make_unique<LbrChunkPool>();
    std::vector<float> input(4096);
    std::vector<double> decoded;
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < 4096; ++i)
            input[i] = static_cast<float>(kLevel * std::sin(2 * kPi * 40.0 * (4096 * f + i) / 48000.0));
        ASSERT_EQ(lbrenc_LfeAdpcm_EncodeFrame(state, input.data(), 4096, *pool), 0);
        LbrFramePools pools;
        pools.lfe = pool.get();
        std::vector<uint8_t> bytes(d->maxFrameBytes);
        ASSERT_EQ(lbrenc_WriteFrame(codeTrees(), pools, nullptr, nullptr, 4, bytes.data(), d->maxFrameBytes),
                  0);
        LbrDecBuffer frame{static_cast<uint32_t>(bytes.size()), bytes.data()};
        std::vector<uint8_t> pcm(4096 * 2);
        LbrDecBuffer out{static_cast<uint32_t>(pcm.size()), pcm.data()};
        ASSERT_EQ(LBRDEC_DecodeFrame(d.get(), &frame, &out, nullptr), 0) << f;
        for (int i = 0; i < 4096; ++i)
            decoded.push_back(static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    }
    // The 40 Hz component over the last 6 frames (24576 samples: a whole number of periods).
    const size_t from = decoded.size() - 6 * 4096;
    double re = 0, im = 0;
    for (size_t i = from; i < decoded.size(); ++i) {
        re += decoded[i] * std::cos(2 * kPi * 40.0 * static_cast<double>(i) / 48000.0);
        im += decoded[i] * std::sin(2 * kPi * 40.0 * static_cast<double>(i) / 48000.0);
    }
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(decoded.size() - from);
    const double dB = 20.0 * std::log10(amplitude / (kLevel * 32767.0));
    EXPECT_NEAR(dB, 0.0, 0.5) << amplitude;
}

} // namespace
