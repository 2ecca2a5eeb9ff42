// Damaged streams keep their timeline: streams of every kind made by our encoder, each damaged
// in one way (a sync word, a zeroed frame, a frame size that lies, stray bytes between frames,
// header bits, side information, an extension-substream header, the lossless component's sync
// word, the core's LFE flag beside lossless data, the first frame, the first frame's lossless
// component), decode to the length of the undamaged stream, frame for frame, with the
// frames before the damage bit-exact in place, the damaged frame flagged and named by a message,
// the last frame the undamaged decode's again (after the recovery the table measures; the
// low-bit-rate decoder does not recover within these streams), and the verifier failing the
// stream at the damaged frame. Stray bytes lose no frame; those that the frame reading takes in
// as the end of the frame before them (no search for a sync word) leave a stream that verifies.
// The table of every row is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/bench/SevenOneConfig.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr uint32_t kCoreSync = 0x7FFE8001u;
constexpr uint32_t kSubStreamSync = 0x64582025u;

std::string ChannelSet(const std::string& speakers, int rate, int bits, const std::string& coding,
                       const std::string& media, const std::string& lbr = "") {
    return "BEGIN CHSETOBJ main\n" + speakers + " BITWIDTH = " + std::to_string(bits) +
           "\n SAMPLERATE = " + std::to_string(rate) + "\n" + coding + "END CHSETOBJ\n" + lbr +
           "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + media + "\nEND PACKAGE\n";
}

const std::string kStereo = " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n";
const std::string kFiveOne = kStereo + " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n"
                                       " CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";

std::string Lossy(int bitRate) {
    return " BEGIN LOSSY\n  BITRATE = " + std::to_string(bitRate) + "\n END LOSSY\n";
}
const std::string kLossless = " BEGIN LOSSLESS\n END LOSSLESS\n";

// 5.1 on DVD-Video with the centre surround in a set of its own: XCh behind the core (the
// legacy matrix names the channels by these labels).
std::string SixOneXChConfig() {
    const std::string front =
        " CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r KTL_CHCFG_RIGHT\n CHANNEL c KTL_CHCFG_CENTER\n"
        " CHANNEL lfe KTL_CHCFG_LFE_1\n CHANNEL sl KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n";
    std::string config = ChannelSet(front, 48000, 24, Lossy(1509750), "DVDVideo");
    config.replace(config.find("BEGIN PACKAGE\n main\n"), 20,
                   "BEGIN CHSETOBJ back\n CHANNEL es KTL_CHCFG_SRRD_CENTER\n"
                   " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
                   "END CHSETOBJ\nBEGIN PACKAGE\n main\n back\n");
    return config;
}

struct Kind {
    const char* name;
    std::string config;
    unsigned channels; // decoded channels compared
    int rate, bits;
    unsigned samples; // per channel
    const char* ext;
    bool container;
    // The decode after a lost frame is the undamaged one's again within the stream's frames (the
    // low-bit-rate decoder's state after a lost frame stays apart longer than these 20 frames).
    bool settles = true;
};

std::vector<Kind> Kinds() {
    return {
        {"core BD container", ChannelSet(kStereo, 48000, 24, Lossy(768000), "BD"), 2, 48000, 24, 16384,
         ".ktlhd", true},
        {"core DVD 16-bit", encfordec::CoreFiveOneConfig(), 6, 48000, 24, 16384, ".cpt", false},
        {"core CD 14-bit", ChannelSet(kStereo, 44100, 16, Lossy(1411200), "CD"), 2, 44100, 16, 32768, ".cpt",
         false},
        {"XCh", SixOneXChConfig(), 7, 48000, 24, 16384, ".cpt", false},
        {"XXCh", encbench::SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", "1509750"), 8, 48000, 24,
         16384, ".ktlhd", true},
        {"X96", ChannelSet(kStereo, 96000, 24, Lossy(1536000), "DVDVideo"), 2, 96000, 24, 32768, ".cpt",
         false},
        {"XBR", ChannelSet(kFiveOne, 48000, 24, Lossy(3072000), "BD"), 6, 48000, 24, 16384, ".ktlhd", true},
        {"lossless with core", ChannelSet(kStereo, 48000, 24, Lossy(768000) + kLossless, "BD"), 2, 48000, 24,
         16384, ".ktlhd", true},
        {"lossless", ChannelSet(kStereo, 48000, 24, kLossless, "BD"), 2, 48000, 24, 49152, ".ktlhd", true},
        {"LBR", ChannelSet(kStereo, 48000, 16, "", "BD", "BEGIN LBR\n BITRATE = 96000\nEND LBR\n"), 2, 48000,
         16, 81920, ".ktlhd", true, false},
    };
}

// A chord and a glide per channel at about -12 dBFS: no frame repeats another.
int32_t Sample(unsigned c, unsigned i, int rate, int bits) {
    const double t = double(i) / rate;
    const double v = 0.1 * std::sin(2.0 * M_PI * (220.0 + 55.0 * c) * t) +
                     0.08 * std::sin(2.0 * M_PI * (500.0 + 3000.0 * t) * t * (1 + c % 3));
    return int32_t(std::lround(v * (std::ldexp(1.0, bits - 1) - 1.0)));
}

uint32_t BE32(const Bytes& b, size_t at) {
    return at + 4 <= b.size() ? encfordec::BE32At(b, at) : 0u;
}

// Bits [first, first + count) of the bytes from `at`, read big-endian.
uint32_t BitsAt(const Bytes& b, size_t at, unsigned first, unsigned count) {
    uint32_t v = 0;
    for (unsigned k = 0; k < count; ++k) {
        const size_t bit = first + k;
        v = (v << 1) | ((b[at + bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

void PutBits(Bytes& b, size_t at, unsigned first, unsigned count, uint32_t v) {
    for (unsigned k = 0; k < count; ++k) {
        const size_t bit = first + k;
        const uint8_t mask = uint8_t(0x80u >> (bit % 8));
        if ((v >> (count - 1 - k)) & 1u)
            b[at + bit / 8] |= mask;
        else
            b[at + bit / 8] &= uint8_t(~mask);
    }
}

// The size of the frame part at `at` read from its own header: a core frame (FSIZE + 1) or an
// extension-substream frame; 0 when neither starts there.
size_t PartSize(const Bytes& s, size_t at) {
    if (at + 16 > s.size()) return 0;
    if (BE32(s, at) == kCoreSync) return BitsAt(s, at, 46, 14) + 1u;
    if (BE32(s, at) == kSubStreamSync) {
        const bool wide = BitsAt(s, at, 42, 1) != 0;
        return BitsAt(s, at, wide ? 55 : 51, wide ? 20 : 16) + 1u;
    }
    return 0;
}

// Where each frame of the stream starts, walked through the frames' own sizes (a core frame and
// the extension-substream frames behind it make one frame); for streams of one constant frame
// size that the walk cannot read (other word layouts), every `constant` bytes.
std::vector<size_t> FrameStarts(const Bytes& s, size_t constant) {
    std::vector<size_t> out;
    if (constant != 0) {
        for (size_t at = 0; at < s.size(); at += constant)
            out.push_back(at);
        return out;
    }
    for (size_t at = 0; at < s.size();) {
        out.push_back(at);
        size_t n = PartSize(s, at);
        if (n == 0) return {};
        at += n;
        while (BE32(s, at) == kSubStreamSync && BitsAt(s, at, 40, 2) != 0 /* a further substream */) {
            const size_t more = PartSize(s, at);
            if (more == 0) return {};
            at += more;
        }
        // The extension substream of a core frame belongs to it.
        if (BE32(s, out.back()) == kCoreSync)
            while (BE32(s, at) == kSubStreamSync) {
                const size_t more = PartSize(s, at);
                if (more == 0) return {};
                at += more;
            }
    }
    return out;
}

struct Decoded {
    std::vector<std::vector<std::vector<int32_t>>> frames;
    std::vector<bool> flagged;
    std::string out;
    size_t Samples() const {
        size_t n = 0;
        for (const auto& f : frames)
            n += f.empty() ? 0 : f[0].size();
        return n;
    }
};

Decoded Decode(const std::string& path, unsigned channels) {
    Decoded d;
    d.frames = streammaker::DecodeFrames(path, channels, d.out, nullptr,
                                         [&](CKTLDecStream& s) { d.flagged.push_back(s.bFrameErrorFlag); });
    return d;
}

// An encoded kind: the stream (frames alone), the container around it and its frame starts.
struct Made {
    encfordec::Encoded enc;
    std::vector<size_t> starts;
    Bytes File(const Bytes& stream, const Kind& k) const {
        if (!k.container) return stream;
        Bytes all = enc.header;
        all.insert(all.end(), stream.begin(), stream.end());
        all.insert(all.end(), enc.appendix.begin(), enc.appendix.end());
        return all;
    }
};

enum class Damage {
    SyncWord,
    Zeroed,
    LyingSize,
    Stray1,
    Stray2000,
    HeaderBits,
    SideInfo,
    SubStreamHeader,
    LosslessSync,
    LfeFlag,
    First,
    FirstLossless
};

const char* NameOf(Damage d) {
    switch (d) {
    case Damage::SyncWord:
        return "sync word";
    case Damage::Zeroed:
        return "zeroed frame";
    case Damage::LyingSize:
        return "lying frame size";
    case Damage::Stray1:
        return "few stray bytes";
    case Damage::Stray2000:
        return "2000 stray bytes";
    case Damage::HeaderBits:
        return "header bits";
    case Damage::SideInfo:
        return "side information";
    case Damage::SubStreamHeader:
        return "ext-substream header";
    case Damage::LosslessSync:
        return "lossless sync word";
    case Damage::LfeFlag:
        return "core LFE flag";
    case Damage::First:
        return "first frame";
    case Damage::FirstLossless:
        return "first lossless sync";
    }
    return "";
}

constexpr size_t kDamaged = 6; // the frame damaged in the middle of the stream (from 0)

// The frame a damage hits: the first frame's damages hit frame 0.
size_t DamagedFrame(Damage d) {
    return d == Damage::First || d == Damage::FirstLossless ? 0 : kDamaged;
}

// The stream with damage d at frame kDamaged (frame 0 for the first-frame damage); false when the
// damage has no place in this kind of stream.
bool Apply(Damage d, const Bytes& s, const std::vector<size_t>& starts, bool container, Bytes& out) {
    out = s;
    const size_t k = DamagedFrame(d);
    const size_t at = starts[k];
    const size_t end = starts[k + 1];
    const bool core = BE32(s, at) == kCoreSync;
    switch (d) {
    case Damage::SyncWord:
    case Damage::First:
        out[at + 1] ^= 0xFFu;
        return true;
    case Damage::Zeroed:
        std::fill(out.begin() + long(at), out.begin() + long(end), 0);
        return true;
    case Damage::LyingSize:
        // The frame says it is 96 bytes shorter than it is.
        if (core) {
            PutBits(out, at, 46, 14, BitsAt(s, at, 46, 14) - 96u);
            return true;
        }
        return false;
    case Damage::Stray1:
    case Damage::Stray2000: {
        // One byte; in a container four, the least its stream chunk takes.
        const size_t n = d == Damage::Stray2000 ? 2000 : container ? 4 : 1;
        Bytes stray(n);
        for (size_t i = 0; i < n; ++i)
            stray[i] = streammaker::Filler(unsigned(i), 5);
        out.insert(out.begin() + long(at), stray.begin(), stray.end());
        return true;
    }
    case Damage::HeaderBits:
        // The core header's sample-rate and bit-rate fields (bits 64..75) inverted.
        if (!core) return false;
        for (unsigned bit = 64; bit < 76; ++bit)
            out[at + bit / 8] ^= uint8_t(0x80u >> (bit % 8));
        return true;
    case Damage::SideInfo:
        // The core frame's first subframe's side information: bytes from the end of the header on.
        if (!core) return false;
        for (size_t i = at + 16; i < at + 24; ++i)
            out[i] ^= 0x5Au;
        return true;
    case Damage::LosslessSync:
    case Damage::FirstLossless:
        // The sync word of the frame's lossless component.
        for (size_t i = at; i + 4 <= end; ++i)
            if (BE32(s, i) == streammaker::kXLLSync) {
                out[i + 2] ^= 0xFFu;
                return true;
            }
        return false;
    case Damage::LfeFlag:
        // The low bit of the core header's LFE field (bit 86) flipped, in a frame with lossless
        // data beside its core (where the core's decode is what the lossless data builds on).
        if (!core) return false;
        for (size_t i = at; i + 4 <= end; ++i)
            if (BE32(s, i) == streammaker::kXLLSync) {
                out[at + 86 / 8] ^= uint8_t(0x80u >> (86 % 8));
                return true;
            }
        return false;
    case Damage::SubStreamHeader: {
        // A byte inside the frame's extension-substream header inverted (its checksum then fails).
        const size_t h = core ? at + PartSize(s, at) : at;
        if (h >= end || BE32(s, h) != kSubStreamSync) return false;
        out[h + 6] ^= 0x3Cu;
        return true;
    }
    }
    return false;
}

// The container's file with its stream chunk's size made the stream's (stray bytes inserted).
Bytes Rewrapped(const Made& m, const Bytes& stream, const Kind& k) {
    if (!k.container || stream.size() == m.enc.stream.size()) return m.File(stream, k);
    TempStream original(m.File(m.enc.stream, k), ".ktlhd");
    CKTLHDFile f;
    // The container's tables may stay in the file until they are written: it stays open until then.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(original.path().c_str(), "rb"),
                                                       &std::fclose);
    if (in == nullptr || !f.ReadFile(in.get())) return {};
    f.GetStreamChunk()->nStreamSize = stream.size();
    Bytes out(f.PrepHeader());
    unsigned written = 0;
    if (!f.WriteHeaderToBuffer(out.data(), written)) return {};
    out.resize(written);
    out.insert(out.end(), stream.begin(), stream.end());
    Bytes app(f.PrepAppendix());
    if (!f.WriteAppendixToBuffer(app.data(), written)) return {};
    app.resize(written);
    out.insert(out.end(), app.begin(), app.end());
    return out;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct Row {
    std::string kind, damage;
    long lengthDifference = 0;
    long recovered = 0; // frames after the damaged one until the decode is the undamaged one's
    unsigned unflagged = 0;
    bool named = false, placed = false, verifyFails = false;
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

class DamageTimeline : public ::testing::TestWithParam<Kind> {};

TEST_P(DamageTimeline, EveryDamagedFrameKeepsItsPlaceFlaggedAndNamed) {
    std::vector<Row> rows;
    {
        const Kind& k = GetParam();
        Made m;
        m.enc = encfordec::Encode(k.config, k.channels, k.samples,
                                  [&](unsigned c, unsigned i) { return Sample(c, i, k.rate, k.bits); });
        ASSERT_FALSE(m.enc.stream.empty());
        const TempStream clean(m.File(m.enc.stream, k), k.ext);
        const Decoded intact = Decode(clean.path(), k.channels);
        ASSERT_GE(intact.frames.size(), kDamaged + 8) << intact.out.substr(0, 2000);
        for (bool f : intact.flagged)
            ASSERT_FALSE(f);
        const size_t constant =
            PartSize(m.enc.stream, 0) == 0 ? m.enc.stream.size() / intact.frames.size() : 0;
        m.starts = FrameStarts(m.enc.stream, constant);
        ASSERT_EQ(m.starts.size(), intact.frames.size());
        m.starts.push_back(m.enc.stream.size());
        for (Damage d : {Damage::SyncWord, Damage::Zeroed, Damage::LyingSize, Damage::Stray1,
                         Damage::Stray2000, Damage::HeaderBits, Damage::SideInfo, Damage::SubStreamHeader,
                         Damage::LosslessSync, Damage::LfeFlag, Damage::First, Damage::FirstLossless}) {
            Bytes damaged;
            if (!Apply(d, m.enc.stream, m.starts, k.container, damaged)) continue;
            SCOPED_TRACE(NameOf(d));
            const TempStream file(Rewrapped(m, damaged, k), k.ext);
            const Decoded got = Decode(file.path(), k.channels);
            Row r;
            r.kind = k.name;
            r.damage = NameOf(d);
            r.lengthDifference = long(got.Samples()) - long(intact.Samples());
            const bool stray = d == Damage::Stray1 || d == Damage::Stray2000;
            const size_t at = DamagedFrame(d);
            // Every frame position keeps its length; the damaged one is flagged and named.
            r.placed = got.frames.size() == intact.frames.size();
            if (!stray) {
                r.unflagged = at < got.flagged.size() && got.flagged[at] ? 0u : 1u;
                const std::string n = "rame #" + std::to_string(at + 1);
                r.named = got.out.find("F" + n + " is lost") != std::string::npos ||
                          got.out.find("F" + n + ": its") != std::string::npos ||
                          got.out.find("F" + n + " is not lossless") != std::string::npos ||
                          got.out.find("Lossless f" + n + " does not decode") != std::string::npos;
            } else {
                r.named = true;
            }
            // The frames before the damage are the undamaged decode's.
            for (size_t f = 0; r.placed && f < at; ++f)
                EXPECT_TRUE(got.frames[f] == intact.frames[f]) << "frame " << f;
            // From where on the frames are the undamaged decode's again, in their places.
            r.recovered = long(got.frames.size());
            while (r.placed && r.recovered > 0 &&
                   got.frames[size_t(r.recovered - 1)] == intact.frames[size_t(r.recovered - 1)])
                --r.recovered;
            r.recovered -= long(at);
            // After the measured recovery the decode is the undamaged one's: the last frame
            // is, in its place.
            if (r.placed && k.settles) {
                EXPECT_TRUE(got.frames.back() == intact.frames.back());
            }
            const VerifyRun v = RunStreamVerify(file.path());
            r.verifyFails = v.out.find("Stream passes verification") == std::string::npos;
            // Stray bytes that the frame reading takes in as the end of the frame before them
            // (no search for a sync word again) leave every frame whole: the stream verifies.
            const bool searched = Count(got.out, "Find sync word") > Count(intact.out, "Find sync word");
            EXPECT_EQ(r.lengthDifference, 0) << got.out.substr(0, 3000);
            EXPECT_TRUE(r.placed) << got.frames.size() << " frames of " << intact.frames.size();
            EXPECT_EQ(r.unflagged, 0u) << got.out.substr(0, 3000);
            EXPECT_TRUE(r.named) << got.out.substr(0, 3000);
            EXPECT_EQ(r.verifyFails, !stray || searched) << v.out.substr(0, 3000);
            // Verifying stops at the damaged frame: the verdict counts the frames before it.
            if (!stray) {
                EXPECT_NE(v.out.find("Stream fails verification at frame#: " + std::to_string(at) + "."),
                          std::string::npos)
                    << v.out.substr(0, 3000);
            }
            rows.push_back(r);
        }
    }
    std::printf("%-22s %-22s %8s %9s %6s %6s %9s\n", "stream kind", "damage", "length", "unflagged", "named",
                "verify", "recovery");
    for (const Row& r : rows)
        std::printf("%-22s %-22s %8ld %9u %6s %6s %9ld\n", r.kind.c_str(), r.damage.c_str(),
                    r.lengthDifference, r.unflagged, r.named ? "yes" : "NO",
                    r.verifyFails ? "fails" : "PASSES", r.recovered);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageTimeline, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             std::string n;
                             for (const char* c = i.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

} // namespace
