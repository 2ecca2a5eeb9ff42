// Damaged frames beside a core in the encoder's own streams. A lossless stream with a core whose
// lossless data of one frame are lost (a damaged sync word, a damaged lossless header) or whose
// core header lies about its LFE: the decode goes on, the frame comes out as the core's decode in
// its place, flagged and named, and the frames after it are the undamaged decode's again. A core
// frame the core decoder refuses (an encoder revision it does not know) is silence in its place,
// flagged and named. In stream-verify mode the decode still stops at the damaged frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "testsupport/CoreLosslessStream.h"
#include "testsupport/stream_maker.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr unsigned kSamples = 12288;  // 24 frames of 512 at 48 kHz
constexpr unsigned kCoreBytes = 1024; // 768 kbit/s x 512 / 48000 / 8
constexpr unsigned kDamaged = 9;      // frame number, from 1
constexpr unsigned kRecovery = 16;    // frames of 512 in which a disturbed core history settles

int32_t Sample(unsigned c, unsigned i) {
    const double t = double(i) / 48000.0;
    return int32_t(std::lround(2000000.0 * std::sin(2.0 * M_PI * ((300.0 + 200.0 * c) * t + 400.0 * t * t))));
}

std::string Config(const std::string& coding) {
    return "BEGIN CHSETOBJ main\n    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n"
           "    BITWIDTH = 24\n    SAMPLERATE = 48000\n    BEGIN LOSSY\n        BITRATE = 768000\n"
           "    END LOSSY\n" +
           coding + "END CHSETOBJ\nBEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\nEND PACKAGE\n";
}

const encfordec::Encoded& LosslessWithCore() {
    static const encfordec::Encoded e =
        encfordec::Encode(Config("    BEGIN LOSSLESS\n    END LOSSLESS\n"), 2, kSamples, Sample);
    return e;
}

const encfordec::Encoded& CoreOnly() {
    static const encfordec::Encoded e = encfordec::Encode(Config(""), 2, kSamples, Sample);
    return e;
}

// Flips bit `bit` (from the frame's first bit, most significant first) of the core frame at `at`.
void FlipBit(Bytes& stream, size_t at, unsigned bit) {
    stream[at + bit / 8] ^= uint8_t(0x80u >> (bit % 8));
}

// Bit positions in the core frame header: the CRC-present flag, the LFE flag's low bit and the
// encoder revision's top bit (behind the 16-bit header CRC when the flag is set).
constexpr unsigned kCPFBit = 38;
constexpr unsigned kLFFLowBit = 86;
unsigned VernumTopBit(const Bytes& stream, size_t at) {
    const bool crc = (stream[at + kCPFBit / 8] & (0x80u >> (kCPFBit % 8))) != 0;
    return 89 + (crc ? 16 : 0);
}

struct FrameOut {
    std::vector<std::vector<int32_t>> buffers; // every decoded buffer's samples
    bool flagged = false;
};

struct Decoded {
    std::vector<FrameOut> frames;
    std::string text;
    bool lastFlag = false; // the frame error flag after the decode ended
};

Decoded DecodeAll(const std::string& path, bool verify = false) {
    Decoded d;
    CKTLDecStream s;
    CKTLDecConfig options;
    options.bStreamVerify = verify;
    testing::internal::CaptureStdout();
    const bool ok = s.KTLDecodeInit(&options, path.c_str());
    while (ok && s.KTLDecodeFrame()) {
        FrameOut f;
        f.flagged = s.bFrameErrorFlag;
        const CKTLDecEngine* e = s.GetFirstActiveAsset();
        const CDecLossyEngine& lossy = e != nullptr ? *e->m_pLossyEngine : s.LossyEngine();
        for (const CBufferAudioCh& b : lossy.m_DecBuffer)
            f.buffers.emplace_back(b.pnSamples, b.pnSamples + (b.pnSamples != nullptr ? b.nNumSamples : 0));
        d.frames.push_back(std::move(f));
    }
    d.lastFlag = s.bFrameErrorFlag;
    d.text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return d;
}

// Samples of the first two buffers (left, right) of a frame.
double Energy(const FrameOut& f) {
    double e = 0;
    for (size_t c = 0; c < 2 && c < f.buffers.size(); ++c)
        for (const int32_t v : f.buffers[c])
            e += double(v) * double(v);
    return e;
}

double DifferenceEnergy(const FrameOut& a, const FrameOut& b) {
    double e = 0;
    for (size_t c = 0; c < 2 && c < a.buffers.size() && c < b.buffers.size(); ++c)
        for (size_t i = 0; i < a.buffers[c].size() && i < b.buffers[c].size(); ++i) {
            const double d = double(a.buffers[c][i]) - double(b.buffers[c][i]);
            e += d * d;
        }
    return e;
}

size_t Length(const FrameOut& f) {
    return f.buffers.empty() ? 0 : f.buffers[0].size();
}

struct Damage {
    const char* what;
    // Applies the damage to the stream, whose frame kDamaged starts at `core`; the lossless frame
    // behind that core frame starts at `xll`.
    void (*apply)(Bytes& stream, size_t core, size_t xll);
    // The core's history is disturbed: the frames after the damaged one are the undamaged
    // decode's again only after kRecovery frames.
    bool coreDisturbed;
    const char* cause; // part of the message that names the frame
};

const Damage kLosslessDamages[] = {
    {"lossless sync word cleared",
     [](Bytes& s, size_t, size_t xll) { s[xll] = s[xll + 1] = s[xll + 2] = s[xll + 3] = 0; }, false,
     "damaged"},
    {"lossless header bytes flipped",
     [](Bytes& s, size_t, size_t xll) {
         for (size_t i = xll + 4; i < xll + 16; ++i)
             s[i] = uint8_t(~s[i]);
     },
     false, "lossless data are lost"},
    {"core LFE flag flipped", [](Bytes& s, size_t core, size_t) { FlipBit(s, core, kLFFLowBit); }, true,
     "channels do not match"},
};

// The damaged container: the encode's stream with `damage` at frame kDamaged.
Bytes DamagedContainer(const encfordec::Encoded& e, const Damage& damage) {
    const std::vector<size_t> cores = corell::CoreFrameOffsets(e.stream, kCoreBytes);
    EXPECT_GT(cores.size(), size_t(kDamaged + 2));
    if (cores.size() <= kDamaged) return {};
    const size_t core = cores[kDamaged - 1];
    const size_t xll = corell::LosslessFrameAfter(e.stream, core, kCoreBytes);
    EXPECT_GT(xll, core);
    encfordec::Encoded damaged = e;
    damage.apply(damaged.stream, core, xll);
    return damaged.Container();
}

class LosslessOverCoreDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(LosslessOverCoreDamage, TheCoreStandsForTheFrameFlaggedAndTheDecodeGoesOn) {
    const Damage& damage = GetParam();
    const TempStream whole(LosslessWithCore().Container(), ".ktlhd");
    const TempStream damaged(DamagedContainer(LosslessWithCore(), damage), ".ktlhd");
    const Decoded ref = DecodeAll(whole.path());
    const Decoded got = DecodeAll(damaged.path());
    ASSERT_GT(ref.frames.size(), size_t(kDamaged + 2));
    // Every frame in its place, each of its own length.
    ASSERT_EQ(got.frames.size(), ref.frames.size()) << got.text;
    for (size_t f = 0; f < ref.frames.size(); ++f)
        EXPECT_EQ(Length(got.frames[f]), Length(ref.frames[f])) << "frame " << f + 1;
    // Only the damaged frame is flagged, and a message names it.
    for (size_t f = 0; f < got.frames.size(); ++f)
        EXPECT_EQ(got.frames[f].flagged, f + 1 == kDamaged) << "frame " << f + 1 << "\n" << got.text;
    const std::string named = "Frame #" + std::to_string(kDamaged) + " is not lossless";
    EXPECT_NE(got.text.find(named), std::string::npos) << got.text;
    EXPECT_NE(got.text.find(damage.cause), std::string::npos) << got.text;
    // The frames before it are untouched; after it, the undamaged decode's again (once a
    // disturbed core history has settled).
    const size_t again = kDamaged + (damage.coreDisturbed ? kRecovery : 0);
    for (size_t f = 0; f < got.frames.size(); ++f)
        if (f + 1 < kDamaged || f + 1 > again) {
            EXPECT_EQ(got.frames[f].buffers, ref.frames[f].buffers) << "frame " << f + 1;
        }
    // The damaged frame is not silence: the core's decode is the undamaged (lossless) frame less
    // the core's coding noise, at least 20 dB below the signal, though not exactly it.
    if (!damage.coreDisturbed) {
        const FrameOut& at = got.frames[kDamaged - 1];
        const FrameOut& was = ref.frames[kDamaged - 1];
        EXPECT_GT(DifferenceEnergy(at, was), 0.0);
        EXPECT_LT(DifferenceEnergy(at, was), Energy(was) / 100.0);
    }
}

// Verification fails at the damaged frame, with the flag set, and goes no further.
TEST_P(LosslessOverCoreDamage, StreamVerifyStopsAtTheDamagedFrame) {
    const TempStream damaged(DamagedContainer(LosslessWithCore(), GetParam()), ".ktlhd");
    const Decoded got = DecodeAll(damaged.path(), true);
    EXPECT_EQ(got.frames.size(), size_t(kDamaged - 1)) << got.text;
    EXPECT_TRUE(got.lastFlag);
}

INSTANTIATE_TEST_SUITE_P(Table, LosslessOverCoreDamage, ::testing::ValuesIn(kLosslessDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                             std::string n = i.param.what;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// A core frame whose header names an encoder revision above 7: the core decoder refuses it.
// Silence of the frame's length stands in its place, flagged and named; the frames before it are
// untouched and the decode goes on to the last frame.
TEST(CoreFrameRefused, SilenceFlaggedAndNamedInItsPlace) {
    const encfordec::Encoded& e = CoreOnly();
    ASSERT_EQ(e.stream.size() % kCoreBytes, 0u);
    encfordec::Encoded damaged = e;
    const size_t at = size_t(kDamaged - 1) * kCoreBytes;
    FlipBit(damaged.stream, at, VernumTopBit(damaged.stream, at));
    const TempStream whole(e.Container(), ".ktlhd");
    const TempStream bad(damaged.Container(), ".ktlhd");
    const Decoded ref = DecodeAll(whole.path());
    const Decoded got = DecodeAll(bad.path());
    ASSERT_EQ(ref.frames.size(), e.stream.size() / kCoreBytes);
    ASSERT_EQ(got.frames.size(), ref.frames.size()) << got.text;
    for (size_t f = 0; f < got.frames.size(); ++f) {
        EXPECT_EQ(Length(got.frames[f]), Length(ref.frames[f])) << "frame " << f + 1;
        EXPECT_EQ(got.frames[f].flagged, f + 1 == kDamaged) << "frame " << f + 1 << "\n" << got.text;
        if (f + 1 < kDamaged) {
            EXPECT_EQ(got.frames[f].buffers, ref.frames[f].buffers) << "frame " << f + 1;
        }
    }
    EXPECT_EQ(Energy(got.frames[kDamaged - 1]), 0.0);
    EXPECT_GT(Energy(ref.frames[kDamaged - 1]), 0.0);
    // Reported once, naming the frame and the cause.
    const std::string named =
        "Frame #" + std::to_string(kDamaged) + ": its core frame does not decode (status 5)";
    const size_t at1 = got.text.find(named);
    EXPECT_NE(at1, std::string::npos) << got.text;
    EXPECT_EQ(got.text.find("core frame", at1 + named.size()), std::string::npos) << got.text;
}

} // namespace
