// Every decoder option by what it does to the decoded audio of the encoder's own encodes: each
// row decodes one stream with the option (given as the decoder's command line gives it) and
// without, and checks what the option is documented to do: which inputs reach which output
// channels at which gains (fitted by least squares against the channels of the plain decode and
// compared with the core down-mix table and levels), how many samples a call hands out, how the
// lossy part and the residual add up to the lossless decode, which presentation is decoded, and
// which frames the verifier passes or fails.
//
// Three short streams: stereo 48 kHz lossless with a lossy core beneath it (a container), 5.0
// 48 kHz lossy core alone (a compact core file) and stereo low bit rate (a raw file).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecCmdLine.h"
#include "decoder/frontend/DecStream.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "encoder/tests/LeastSquares.h"
#include "testsupport/DecReportCapture.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"
#include "testsupport/wav_files.h"

namespace {

namespace fs = std::filesystem;
using encfordec::Bytes;
using Channels = std::vector<std::vector<int32_t>>; // [channel][sample]

// The decode of one stream: every call's channels joined, the calls' sample counts and the
// decoder's console text.
struct Decoded {
    Channels ch;
    std::vector<size_t> calls;
    std::string out;
};

enum StreamKind { kLossless, kCore50, kLbr };
constexpr unsigned kChannelsOf[] = {2, 5, 2};

// The options of a command line, parsed as the decoder's command line parses them.
CKTLDecConfig Options(const std::vector<std::string>& args) {
    CKTLDecConfig c;
    DecReportCapture quiet;
    for (const std::string& a : args)
        EXPECT_TRUE(KTLDecParseCmdLine(a.c_str(), &c)) << a;
    return c;
}

Decoded Decode(const std::string& path, unsigned channels, const std::vector<std::string>& args) {
    const CKTLDecConfig c = Options(args);
    Decoded d;
    const auto frames = streammaker::DecodeFrames(path, channels, d.out, &c);
    d.ch.assign(channels, {});
    for (const auto& f : frames) {
        d.calls.push_back(f.empty() ? 0 : f[0].size());
        for (unsigned k = 0; k < channels && k < f.size(); ++k)
            d.ch[k].insert(d.ch[k].end(), f[k].begin(), f[k].end());
    }
    return d;
}

// Least-squares gains of y against the columns x (solved by Gaussian elimination of the normal
// equations).
std::vector<double> Fit(const std::vector<int32_t>& y, const Channels& x) {
    return lstest::LeastSquaresGains(
        x.size(), y.size(), [&](size_t i, size_t s) { return double(x[i][s]); },
        [&](size_t s) { return double(y[s]); });
}

// Signal-to-difference ratio of b against a, dB.
double Snr(const Channels& a, const Channels& b) {
    double s = 0, e = 0;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size() && i < b[c].size(); ++i) {
            s += double(a[c][i]) * a[c][i];
            e += (double(a[c][i]) - b[c][i]) * (double(a[c][i]) - b[c][i]);
        }
    return e == 0 ? 1e9 : 10 * std::log10(s / e);
}

// Q15 arithmetic of the core down-mix: a table entry scaled by the Q15 level.
double Q15(int entry, int level) {
    return double((int64_t(entry) * level + 0x4000) >> 15) / 32768.0;
}
constexpr int kLevel = 23193;      // 0.7078: the default level of a down-mix without LFE
constexpr int kAnalog9To2 = 13566; // analog-domain level of 3/2 folded to stereo
constexpr int kAnalog9To0 = 9582;  // and to mono

class OptionEffect : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        char name[] = "/tmp/ktl.options.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        // Lossless stereo over a core: two tones, 12 frames.
        const std::string lossless =
            "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
            " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1536000\n END LOSSY\n BEGIN LOSSLESS\n END "
            "LOSSLESS\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n";
        lossless_ =
            new encfordec::Encoded(encfordec::Encode(lossless, 2, 12 * 512, [](unsigned c, unsigned i) {
                return int32_t(std::lround(3000000.0 * std::sin(0.031 * (c + 1) * i)));
            }));
        Write(Path(kLossless), lossless_->Container());
        // 5.0 core: a tone of its own in each channel, 16 frames.
        const std::string core =
            "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
            "KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n BITWIDTH "
            "= 24\n"
            " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND CHSETOBJ\nBEGIN "
            "PACKAGE\n"
            " main\n MEDIA_TYPE = DVDVideo\nEND PACKAGE\n";
        const double freq[5] = {440.0, 660.0, 330.0, 880.0, 1210.0};
        Write(Path(kCore50),
              encfordec::Encode(core, 5, 16 * 512, [&](unsigned c, unsigned i) {
                  return int32_t(std::lround(0.2 * 8388607.0 * std::sin(2 * M_PI * freq[c] * i / 48000.0)));
              }).stream);
        Write(Path(kLbr), encfordec::Encode(encfordec::LbrStereoConfig(), 2, 3 * 4096, 16).stream);
    }
    static void TearDownTestSuite() {
        delete lossless_;
        fs::remove_all(dir_);
    }
    static std::string Path(StreamKind k) {
        static const char* const kNames[] = {"lossless.ktlhd", "core50.cpt", "lbr.ktl"};
        return (dir_ / kNames[k]).string();
    }
    static void Write(const std::string& path, const Bytes& b) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        std::fclose(f);
    }
    static fs::path dir_;
    static encfordec::Encoded* lossless_;
};
fs::path OptionEffect::dir_;
encfordec::Encoded* OptionEffect::lossless_ = nullptr;

// Expected gains of each output channel over the 5.0 core's decoded channels C L R Ls Rs.
using Gains = std::vector<std::vector<double>>;

void ExpectGains(const Decoded& with, const Decoded& plain, const Gains& rows) {
    ASSERT_EQ(with.ch[0].size(), plain.ch[0].size());
    for (size_t o = 0; o < rows.size(); ++o) {
        const std::vector<double> g = Fit(with.ch[o], plain.ch);
        for (size_t i = 0; i < rows[o].size(); ++i)
            EXPECT_NEAR(g[i], rows[o][i], 0.004) << "output " << o << ", input " << i;
    }
    // The channels past the down-mix are silent.
    for (size_t o = rows.size(); o < with.ch.size(); ++o)
        for (int32_t v : with.ch[o])
            ASSERT_EQ(v, 0) << "output " << o;
}

struct Row {
    const char* name;
    StreamKind stream;
    std::vector<std::string> args;
    // with the option, without it
    std::function<void(const Decoded&, const Decoded&)> check;
};

TEST_F(OptionEffect, EachOptionChangesTheDecodeAsDocumented) {
    const double c = Q15(23193, kLevel), u = Q15(32768, kLevel), s = Q15(16384, kLevel);
    const auto lossyOf = [&](const std::string& option) { return Decode(Path(kLossless), 2, {option}); };
    const Decoded coreOnly = Decode(Path(kLossless), 2, {"--DecodeOnlyCore"});
    const auto isCoreAlone = [&](const Decoded& with, const Decoded& plain) {
        // The core alone: not the lossless decode, but close to it, and the same for every way
        // of asking for the core of the core substream.
        EXPECT_NE(with.ch, plain.ch);
        EXPECT_GT(Snr(plain.ch, with.ch), 40.0);
        EXPECT_EQ(with.calls, plain.calls);
        EXPECT_EQ(with.ch, coreOnly.ch);
    };
    // The same decode as without the option.
    const auto unchanged = [](const Decoded& with, const Decoded& plain) {
        EXPECT_EQ(with.calls, plain.calls);
        EXPECT_EQ(with.ch, plain.ch);
    };
    const std::vector<Row> rows = {
        {"-r",
         kCore50,
         {"-r"},
         [](const Decoded& with, const Decoded& plain) {
             EXPECT_NE(plain.out.find("Frame #1: "), std::string::npos) << plain.out;
             EXPECT_EQ(with.out.find("Frame #"), std::string::npos) << with.out;
             EXPECT_EQ(with.ch, plain.ch);
         }},
        {"--SpkrOut2",
         kCore50,
         {"--SpkrOut2"},
         [&](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain, {{c, u, 0, c, 0}, {c, 0, u, 0, c}});
         }},
        {"--SpkrOut=262144 (Lt Rt)",
         kCore50,
         {"--SpkrOut=262144"},
         [&](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain, {{c, u, 0, -c, -c}, {c, 0, u, c, c}});
         }},
        {"--SpkrOut1",
         kCore50,
         {"--SpkrOut1"},
         [&](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain, {{u, c, c, s, s}});
         }},
        {"--SpkrOut3",
         kCore50,
         {"--SpkrOut3"},
         [&](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain, {{u, 0, 0, 0, 0}, {0, u, 0, c, 0}, {0, 0, u, 0, c}});
         }},
        {"--SpkrOut6",
         kCore50,
         {"--SpkrOut6"},
         [&](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain, {{c, u, 0, 0, 0}, {c, 0, u, 0, 0}, {0, 0, 0, u, 0}, {0, 0, 0, 0, u}});
         }},
        {"--SpkrOut7 (the native layout)", kCore50, {"--SpkrOut7"}, unchanged},
        {"--AnalogComp --SpkrOut2",
         kCore50,
         {"--AnalogComp", "--SpkrOut2"},
         [](const Decoded& with, const Decoded& plain) {
             const double ac = Q15(23193, kAnalog9To2), au = Q15(32768, kAnalog9To2);
             ExpectGains(with, plain, {{ac, au, 0, ac, 0}, {ac, 0, au, 0, ac}});
         }},
        {"--AnalogComp --SpkrOut1",
         kCore50,
         {"--AnalogComp", "--SpkrOut1"},
         [](const Decoded& with, const Decoded& plain) {
             ExpectGains(with, plain,
                         {{Q15(32768, kAnalog9To0), Q15(23193, kAnalog9To0), Q15(23193, kAnalog9To0),
                           Q15(16384, kAnalog9To0), Q15(16384, kAnalog9To0)}});
         }},
        {"--AnalogComp alone (no down-mix)", kCore50, {"--AnalogComp"}, unchanged},
        {"--ForceFixedPointSynthesis",
         kCore50,
         {"--ForceFixedPointSynthesis"},
         [](const Decoded& with, const Decoded& plain) {
             EXPECT_NE(with.ch, plain.ch);
             EXPECT_GT(Snr(plain.ch, with.ch), 60.0);
             EXPECT_EQ(with.calls, plain.calls);
         }},
        {"--DecodeOnlyCore", kLossless, {"--DecodeOnlyCore"}, isCoreAlone},
        {"--DecodeOnlyCoreSubStream", kLossless, {"--DecodeOnlyCoreSubStream"}, isCoreAlone},
        {"--DecodeOnlyAnyCore", kLossless, {"--DecodeOnlyAnyCore"}, isCoreAlone},
        {"--DecodeOnlyAnyCoreSubStream", kLossless, {"--DecodeOnlyAnyCoreSubStream"}, isCoreAlone},
        {"--DebugOutLossLess", kLossless, {"--DebugOutLossLess"}, unchanged},
        {"--DebugOutLossy, --DebugOutResidual",
         kLossless,
         {"--DebugOutLossy"},
         [&](const Decoded& lossy, const Decoded& plain) {
             // Per frame and channel: a channel coded as a residual is the lossy part plus the
             // residual, sample for sample; a channel coded as itself is what the residual
             // output gives.
             const Decoded residual = lossyOf("--DebugOutResidual");
             ASSERT_EQ(residual.calls, plain.calls);
             ASSERT_EQ(lossy.calls, plain.calls);
             unsigned added = 0;
             for (size_t k = 0; k < plain.ch.size(); ++k)
                 for (size_t f = 0, at = 0; f < plain.calls.size(); at += plain.calls[f++]) {
                     bool sum = true, same = true;
                     for (size_t i = at; i < at + plain.calls[f]; ++i) {
                         sum = sum && lossy.ch[k][i] + residual.ch[k][i] == plain.ch[k][i];
                         same = same && residual.ch[k][i] == plain.ch[k][i];
                     }
                     EXPECT_TRUE(sum || same) << "channel " << k << ", frame " << f;
                     added += sum && !same;
                 }
             EXPECT_GT(added, 0u);
             EXPECT_NE(lossy.ch, plain.ch);
             EXPECT_GT(Snr(plain.ch, lossy.ch), 40.0);
         }},
        {"--AudioPresentIndex0/0", kLossless, {"--AudioPresentIndex0/0"}, unchanged},
        {"--AudioPresentIndex0/1",
         kLossless,
         {"--AudioPresentIndex0/1"},
         [](const Decoded& with, const Decoded& plain) {
             // The stream has one presentation: nothing is decoded.
             EXPECT_FALSE(plain.calls.empty());
             EXPECT_TRUE(with.calls.empty());
             EXPECT_NE(with.out.find("Designated audio presentation index (1) exceeds number of audio "
                                     "presentations (1)"),
                       std::string::npos)
                 << with.out;
         }},
        {"--AudioPresentIndex1/0",
         kLossless,
         {"--AudioPresentIndex1/0"},
         [](const Decoded& with, const Decoded&) {
             EXPECT_TRUE(with.calls.empty());
             EXPECT_NE(with.out.find("Extension substream 1 is not present"), std::string::npos) << with.out;
         }},
        {"--Dec512SubFrame",
         kLbr,
         {"--Dec512SubFrame"},
         [](const Decoded& with, const Decoded& plain) {
             ASSERT_FALSE(plain.calls.empty());
             EXPECT_EQ(plain.calls[0], 4096u);
             EXPECT_EQ(with.calls.size(), plain.calls.size() * 8);
             for (size_t n : with.calls)
                 EXPECT_EQ(n, 512u);
             EXPECT_EQ(with.ch, plain.ch);
         }},
        {"--DecMixAsset512Frame (one asset: frames leave whole)",
         kLossless,
         {"--DecMixAsset512Frame"},
         [](const Decoded& with, const Decoded& plain) {
             EXPECT_EQ(with.calls, plain.calls);
             EXPECT_EQ(with.ch, plain.ch);
         }},
    };
    Decoded plain[3];
    for (StreamKind k : {kLossless, kCore50, kLbr}) {
        plain[k] = Decode(Path(k), kChannelsOf[k], {});
        ASSERT_GE(plain[k].calls.size(), 3u) << plain[k].out;
    }
    // The lossless decode is the input, after the codec delay.
    {
        const Channels& d = plain[kLossless].ch;
        bool found = false;
        for (size_t lag = 0; !found && lag + 4096 <= d[0].size(); ++lag) {
            found = true;
            for (unsigned ch = 0; found && ch < 2; ++ch)
                for (unsigned i = 0; found && i < 4096; ++i)
                    found =
                        d[ch][lag + i] == int32_t(std::lround(3000000.0 * std::sin(0.031 * (ch + 1) * i)));
        }
        EXPECT_TRUE(found);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Decoded with = Decode(Path(r.stream), kChannelsOf[r.stream], r.args);
        r.check(with, plain[r.stream]);
    }
}

// -m1: the decoder starts in mono-output mode, which the front end reads back before it opens
// its files; -b16: the files are written 16 bits wide, each sample the 24-bit one within a step.
TEST_F(OptionEffect, OutputOptionsReachTheOutput) {
    for (const bool mono : {false, true}) {
        CKTLDecConfig c = Options(mono ? std::vector<std::string>{"-m1"} : std::vector<std::string>{});
        void* h = KTLDEC_SW_ALLOCATE_C_();
        DecReportCapture quiet;
        ASSERT_TRUE(static_cast<CKTLDecHdl*>(h)->KTLDecodeInit(&c, Path(kLossless).c_str()));
        EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 64) != 0, mono);
        KTLDEC_SW_FREE_C_(h);
    }
    Channels files[2];
    unsigned bits[2] = {0, 0};
    for (int b16 = 0; b16 < 2; ++b16) {
        const CKTLDecConfig c = Options(b16 ? std::vector<std::string>{"-b16"} : std::vector<std::string>{});
        const std::string base = (dir_ / (b16 ? "b16" : "b24")).string();
        unsigned frames = 0;
        wavfiles::DecodeToFiles(Path(kLossless), base + ".wav", true, 0, 0, frames, &c);
        const wavfiles::Wav w = wavfiles::ReadWav(base + "_L_R.wav");
        bits[b16] = w.bits;
        files[b16] = w.samples;
    }
    EXPECT_EQ(bits[0], 24u);
    EXPECT_EQ(bits[1], 16u);
    ASSERT_EQ(files[0].size(), 2u);
    ASSERT_EQ(files[1].size(), 2u);
    ASSERT_EQ(files[0][0].size(), files[1][0].size());
    for (unsigned ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < files[0][ch].size(); ++i)
            ASSERT_LE(std::abs(files[1][ch][i] * 256 - files[0][ch][i]), 512) << ch << " " << i;
}

// The verifier's options by the frames they pass or fail: a stream whose third lossless frame is
// damaged fails at that frame, unless only its core is verified; a presentation the stream lacks
// fails before the first frame; a speaker layout the decoder cannot make is refused.
TEST_F(OptionEffect, VerifierOptionsDecideWhichFramesPass) {
    Bytes damaged = lossless_->Container();
    size_t xll = 0;
    for (size_t at = lossless_->header.size(), n = 0; at + 4 <= damaged.size(); ++at)
        if (encfordec::BE32At(damaged, at) == streammaker::kXLLSync && ++n == 3) {
            xll = at;
            break;
        }
    ASSERT_NE(xll, 0u);
    damaged[xll + 6] ^= 0x5A;
    const std::string bad = (dir_ / "damaged.ktlhd").string();
    Write(bad, damaged);
    struct Case {
        std::string path;
        std::vector<std::string> args;
        int status;
        const char* line;
    };
    const std::string pass = "Stream passes verification with no errors.";
    const std::vector<Case> cases = {
        {Path(kLossless), {}, 0, "Stream passes verification with no errors."},
        {bad, {}, 1, "Stream fails verification at frame#: 2."},
        {bad, {"--VerifyOnlyCore"}, 0, "Stream passes verification with no errors."},
        {bad, {"--VerifyOnlyCoreSubStream"}, 0, "Stream passes verification with no errors."},
        {Path(kLossless), {"--AudioPresentIndex0/1"}, 1, "Error initializing verifier with encoded file"},
        {Path(kLossless), {"--AudioPresentIndex0/0"}, 0, "Stream passes verification with no errors."},
        {Path(kLossless), {"--MultipleAssetDecode"}, 0, "Stream passes verification with no errors."},
        {Path(kLossless), {"--MixOutIndex3"}, 0, "Stream passes verification with no errors."},
        {Path(kCore50), {"--SpkrOut2"}, 0, "Stream passes verification with no errors."},
        {Path(kCore50), {"--SpkrOut4"}, 2, "SpkrOut=4 configuration is not supported by decoder"},
    };
    for (const Case& k : cases) {
        std::string trace = k.path;
        for (const std::string& a : k.args)
            trace += " " + a;
        SCOPED_TRACE(trace);
        const VerifyRun v = RunStreamVerify(k.path, k.args);
        EXPECT_EQ(v.status, k.status) << v.out;
        EXPECT_NE(v.out.find(k.line), std::string::npos) << v.out;
    }
}

} // namespace
