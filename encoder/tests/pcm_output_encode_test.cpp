// Lossless encodes of the encoder decoded to WAV files through the stream decoder's PCM output:
// every layout to mono and to stereo files, checked with soxi (channels, rate, width, exactly the
// source's sample count) and read back with sox, sample for sample against the encoder's input;
// the names and console lines of the files; the fade-in after a seek against the ramp computed
// here from its definition over the unfaded decode; the delay trimming of a decode in 512-sample
// sub-frames, piece by piece, against the whole-frame decode's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "decoder/frontend/DecCmdLine.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "encoder/KTLEnc.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/stream_maker.h"
#include "testsupport/wav_files.h"

namespace {

namespace fs = std::filesystem;
using streammaker::Bytes;

struct Speaker {
    const char* label; // the decoder's file label of the channel
    const char* cfg;
};
const Speaker kL{"L", "KTL_CHCFG_LEFT"}, kR{"R", "KTL_CHCFG_RIGHT"}, kC{"C", "KTL_CHCFG_CENTER"},
    kLFE{"LFE1", "KTL_CHCFG_LFE_1"}, kLs{"Ls", "KTL_CHCFG_SRRD_LEFT"}, kRs{"Rs", "KTL_CHCFG_SRRD_RIGHT"},
    kLsr{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, kRsr{"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"};

struct Layout {
    const char* name;
    unsigned rate, bits;
    std::vector<std::vector<Speaker>> sets;
    unsigned samples; // T, the source's samples per channel
    unsigned code;    // output bit-width code
    // Stereo files expected: name after "<base>_" and its left and right labels ("" silence).
    std::vector<std::vector<std::string>> pairs;
    std::string matrix = "";   // rows of the second set's down-mix into the first (attenuations in dB)
    std::string lossless = ""; // lines of the lossless block
    std::string lossy = "";    // lines of a lossy core block beside it ("": lossless only)
};

std::string ConfigText(const Layout& l) {
    std::ostringstream o;
    for (size_t s = 0; s < l.sets.size(); ++s) {
        o << "BEGIN CHSETOBJ set" << s << "\n";
        for (const Speaker& sp : l.sets[s])
            o << "    CHANNEL " << sp.label << " " << sp.cfg << "\n";
        o << "    BITWIDTH = " << l.bits << "\n    SAMPLERATE = " << l.rate << "\n";
        if (s == 0 && !l.lossy.empty()) o << "    BEGIN LOSSY\n" << l.lossy << "    END LOSSY\n";
        if (s == 0) o << "    BEGIN LOSSLESS\n" << l.lossless << "    END LOSSLESS\n";
        if (s == 1) o << "    DOWNMIX_MATRIX = Mix1\n";
        o << "END CHSETOBJ\n\n";
    }
    if (l.sets.size() > 1) {
        o << "BEGIN MATRIX Mix1\nINPUT";
        for (const Speaker& sp : l.sets[1])
            o << " " << sp.label;
        o << "\n" << l.matrix << "END MATRIX\n";
    }
    o << "BEGIN PACKAGE\n";
    for (size_t s = 0; s < l.sets.size(); ++s)
        o << "    set" << s << "\n";
    o << "    MEDIA_TYPE = BD\n    TIMECODE RATE = 25\n    TIMECODE START = 01:00:00:00\nEND PACKAGE\n";
    return o.str();
}

// Input of every channel, by label: tones and a little noise at the layout's width.
std::map<std::string, std::vector<int32_t>> MakeInput(const Layout& l) {
    std::map<std::string, std::vector<int32_t>> in;
    const double hi = double((1 << (l.bits - 1)) - 1);
    uint32_t g = 7;
    int c = 0;
    for (const auto& set : l.sets)
        for (const Speaker& sp : set) {
            std::vector<int32_t>& v = in[sp.label];
            for (unsigned i = 0; i < l.samples; ++i) {
                g = g * 1664525u + 1013904223u;
                const double x =
                    hi * (0.45 * std::sin(0.013 * i * (c + 1)) + 0.3 * std::sin(0.0009 * i + c)) +
                    double(int32_t(g >> 26) - 32);
                v.push_back(int32_t(std::clamp(x, -hi - 1, hi)));
            }
            ++c;
        }
    return in;
}

Bytes Take(const CBuffer<char>* b) {
    if (b == nullptr || b->m_nuBytesUsed == 0) return {};
    return Bytes(b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

void Ignore(void*, unsigned, char*) {}

// The whole encode as a container file's bytes; with raw, the frames alone go there as well.
Bytes Encode(const Layout& l, const std::map<std::string, std::vector<int32_t>>& in, Bytes* raw = nullptr) {
    CEnc* h = KTLEnc_CreateEncoder(&Ignore);
    std::istringstream cfg(ConfigText(l));
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << KTLEnc_GetLastError(h);
    Bytes stream;
    for (unsigned pos = 0; ready;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, l.samples - pos);
        // Each channel's input goes to the bin of its tag.
        for (size_t set = 0; set < l.sets.size(); ++set)
            for (const Speaker& sp : l.sets[set]) {
                CSampleBin<int>* bin = KTLEnc_GetDataIn(h, "set" + std::to_string(set) + "." + sp.label);
                EXPECT_NE(bin, nullptr) << sp.label;
                if (bin == nullptr) return {};
                for (unsigned i = 0; i < n; ++i)
                    bin->m_Window.m_pData[i] = in.at(sp.label)[pos + i];
            }
        const Bytes b = Take(KTLEnc_EncodeFrame(h, n < frame, n));
        stream.insert(stream.end(), b.begin(), b.end());
        pos += n;
        if (n < frame) break;
    }
    if (raw != nullptr) *raw = stream;
    Bytes out = Take(KTLEnc_GetKTLHDHeader(h));
    out.insert(out.end(), stream.begin(), stream.end());
    const Bytes app = Take(KTLEnc_GetKTLHDAppendix(h));
    out.insert(out.end(), app.begin(), app.end());
    KTLEnc_DestroyEncoder(h);
    return out;
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct SoxFile {
    unsigned channels = 0, rate = 0, bits = 0;
    unsigned long long samples = 0;
    std::vector<std::vector<int32_t>> data; // [channel][sample] at the file's width
};

// What soxi says of a WAV file, and its samples as sox reads them (32-bit raw, scaled back).
SoxFile ReadWithSox(const std::string& path) {
    SoxFile f;
    std::istringstream info(Shell("soxi -c '" + path + "' && soxi -r '" + path + "' && soxi -b '" + path +
                                  "' && soxi -s '" + path + "'"));
    info >> f.channels >> f.rate >> f.bits >> f.samples;
    const std::string raw = Shell("sox '" + path + "' -t raw -e signed -b 32 -L -");
    if (f.channels == 0 || f.bits == 0 || f.bits > 32) return f;
    f.data.assign(f.channels, {});
    for (size_t at = 0; at + 4 <= raw.size(); at += 4) {
        const uint32_t u = uint8_t(raw[at]) | uint8_t(raw[at + 1]) << 8 | uint8_t(raw[at + 2]) << 16 |
                           uint32_t(uint8_t(raw[at + 3])) << 24;
        f.data[(at / 4) % f.channels].push_back(int32_t(u) >> (32 - f.bits));
    }
    return f;
}

const std::map<std::string, std::string> kDescriptions = {
    {"C", "front center channel"},         {"L", "front left channel"},
    {"R", "front right channel"},          {"Ls", "left surround channel"},
    {"Rs", "right surround channel"},      {"LFE1", "low frequency effects 1 channel"},
    {"Lsr", "left rear surround channel"}, {"Rsr", "right rear surround channel"},
};

// Labels in the decoder's channel order (channel-mask bit order).
std::vector<std::string> MaskOrder(const Layout& l) {
    static const char* const kOrder[] = {"C", "L", "R", "Ls", "Rs", "LFE1", "Cs", "Lsr", "Rsr"};
    std::vector<std::string> labels;
    for (const char* o : kOrder)
        for (const auto& set : l.sets)
            for (const Speaker& sp : set)
                if (std::string(sp.label) == o) labels.push_back(o);
    return labels;
}

// A case with sox at hand and a folder of its own for the files.
template <class Param> class SoxFilesTest : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        ASSERT_EQ(Shell("(command -v sox; command -v soxi) | wc -l"), "2\n")
            << "the checks read the files with sox";
        dir_ = fs::temp_directory_path() / ("ktl_pcmenc_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

using PcmOutputEncode = SoxFilesTest<Layout>;

// The file of a label holds the input of that label at the file's width: 16-bit input written
// with output code 1 goes out unshifted at 24-bit scale, eight bits up.
void ExpectFileChannel(const SoxFile& f, unsigned ch, const std::vector<int32_t>* in, unsigned inBits,
                       const std::string& what) {
    ASSERT_LT(ch, f.data.size()) << what;
    const std::vector<int32_t>& got = f.data[ch];
    ASSERT_EQ(got.size(), f.samples) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        const int32_t want = in == nullptr ? 0 : int32_t(uint32_t((*in)[i]) << (f.bits - inBits));
        ASSERT_EQ(got[i], want) << what << " sample " << i;
    }
}

// The first audio presentation of the container at path, read into hd; null when it cannot be read.
const CKTLHDAudioPresMetaHdr* ReadPresentation(const std::string& path, CKTLHDFile& hd) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    const bool read = hd.ReadFile(f);
    std::fclose(f);
    return read ? hd.GetAudioPresHdr(0) : nullptr;
}

} // namespace

TEST_P(PcmOutputEncode, MonoAndStereoFilesHoldTheSourceExactly) {
    const Layout& l = GetParam();
    const auto in = MakeInput(l);
    streammaker::TempStream file(Encode(l, in), ".ktlhd");
    // The container's codec delay D and frame length: the decode gives ceil((T + D) / frame) frames.
    CKTLHDFile hd;
    const CKTLHDAudioPresMetaHdr* presentation = ReadPresentation(file.path(), hd);
    ASSERT_NE(presentation, nullptr);
    const CKTLHDAudioPresMetaHdr& pres = *presentation;
    ASSERT_EQ(pres.nNumSourceSamples, l.samples);
    const unsigned wantFrames =
        (l.samples + pres.nCodecDelay + pres.nSamplesPerFrame - 1) / pres.nSamplesPerFrame;
    const std::string base = (dir_ / "song").string();
    const unsigned fileBits = l.code == 1 && l.bits < 24 ? 24 : l.bits;

    unsigned frames = 0;
    const std::string mono = wavfiles::DecodeToFiles(file.path(), base + ".wav", false, l.code, 0, frames);
    std::string expected = "Decoded audio will be stored in the following files:\n";
    for (const std::string& label : MaskOrder(l))
        expected += "\t" + base + label + ".wav for " + kDescriptions.at(label) + "\n";
    EXPECT_EQ(mono, expected);
    EXPECT_EQ(frames, wantFrames);
    for (const std::string& label : MaskOrder(l)) {
        const SoxFile f = ReadWithSox(base + label + ".wav");
        EXPECT_EQ(f.channels, 1u) << label;
        EXPECT_EQ(f.rate, l.rate) << label;
        EXPECT_EQ(f.bits, fileBits) << label;
        EXPECT_EQ(f.samples, l.samples) << label; // exactly T, from input sample 0
        ExpectFileChannel(f, 0, &in.at(label), l.bits, label);
    }

    // Stereo with index 2: "<base>-2_<left>_<right>.wav".
    const std::string stereo = wavfiles::DecodeToFiles(file.path(), base + ".ktlhd", true, l.code, 2, frames);
    expected = "Decoded audio will be stored in the following files:\n";
    for (const auto& p : l.pairs) {
        const std::string name = base + "-2_" + p[0] + ".wav";
        if (p[2].empty()) {
            expected += "\t" + name + " for " + kDescriptions.at(p[1]) + "\n";
        } else {
            expected +=
                "\t" + name + " for " + kDescriptions.at(p[1]) + " and " + kDescriptions.at(p[2]) + "\n";
        }
    }
    EXPECT_EQ(stereo, expected);
    for (const auto& p : l.pairs) {
        const SoxFile f = ReadWithSox(base + "-2_" + p[0] + ".wav");
        EXPECT_EQ(f.channels, 2u) << p[0];
        EXPECT_EQ(f.rate, l.rate) << p[0];
        EXPECT_EQ(f.bits, fileBits) << p[0];
        EXPECT_EQ(f.samples, l.samples) << p[0];
        ExpectFileChannel(f, 0, &in.at(p[1]), l.bits, p[0] + " left");
        ExpectFileChannel(f, 1, p[2].empty() ? nullptr : &in.at(p[2]), l.bits, p[0] + " right");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PcmOutputEncode,
    testing::Values(
        Layout{"FiveOne48k24",
               48000,
               24,
               {{kL, kR, kC, kLFE, kLs, kRs}},
               48100,
               0,
               {{"L_R", "L", "R"}, {"C_LFE1", "C", "LFE1"}, {"Ls_Rs", "Ls", "Rs"}}},
        Layout{"SevenOneInTwoSets",
               48000,
               24,
               {{kL, kR, kC, kLFE, kLs, kRs}, {kLsr, kRsr}},
               300,
               0,
               {{"L_R", "L", "R"}, {"C_LFE1", "C", "LFE1"}, {"Ls_Rs", "Ls", "Rs"}, {"Lsr_Rsr", "Lsr", "Rsr"}},
               "L = 0.0 INF INF\nR = 0.0 INF INF\nC = 0.0 INF INF\nLFE1 = 0.0 INF INF\nLs = 3.0 3.0 INF\nRs "
               "= 3.0 INF 3.0\n"},
        Layout{"Stereo44k16CodeOne", 44100, 16, {{kL, kR}}, 5 * 2048 + 333, 1, {{"L_R", "L", "R"}}},
        Layout{"Stereo44k16", 44100, 16, {{kL, kR}}, 3000, 0, {{"L_R", "L", "R"}}},
        Layout{"Mono48k24", 48000, 24, {{kC}}, 7000, 0, {{"C_0", "C", ""}}},
        Layout{"Stereo96k24", 96000, 24, {{kL, kR}}, 20000, 0, {{"L_R", "L", "R"}}},
        Layout{"Stereo192k24TwoBand", 192000, 24, {{kL, kR}}, 40000, 0, {{"L_R", "L", "R"}}}),
    [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

namespace {

// Samples of a mono 24-bit PCM buffer.
std::vector<int32_t> Samples24(const CKTLPCMAudioBuffer& b) {
    std::vector<int32_t> v;
    for (int i = 0; i + 3 <= b.m_nDataSize; i += 3)
        v.push_back(int32_t(uint32_t(b.m_pData[i] | b.m_pData[i + 1] << 8 | b.m_pData[i + 2] << 16) << 8) >>
                    8);
    return v;
}

// Gain in Q15 at the end of fade step s of n frames: m = (s + 1) / n, r = m + (1 - m) x 10^(-30/20),
// r squared; the last step is unity.
long long StepGain(int s, int n) {
    if (s == n - 1) return 32768;
    const double m = double(s + 1) / n, r = m + (1 - m) * std::pow(10.0, -1.5);
    return (long long)(r * r * 32768 + 0.5);
}

// Frame k of the fade over x: a ramp from the previous step's gain (33 before the first) to step
// k's over the next power of two of the frame length, Q15 with rounding, clipped to 24 bits.
std::vector<int32_t> Faded(const std::vector<int32_t>& x, int k, int n) {
    const long long a = k == 0 ? 33 : StepGain(k - 1, n), d = StepGain(k, n) - a;
    int bits = 0;
    while ((size_t(1) << bits) < x.size())
        ++bits;
    std::vector<int32_t> y;
    for (size_t i = 0; i < x.size(); ++i) {
        const long long g = bits == 0 ? a + d : a + (((long long)i * d + (1ll << (bits - 1))) >> bits);
        y.push_back(int32_t(std::clamp<long long>((g * x[i] + 16384) >> 15, -8388608, 8388607)));
    }
    return y;
}

} // namespace

// After a seek and EnableFadeInStart the next N frames are the fade over the unfaded decode
// (N the frames in 100 ms), later frames the decode itself; a decode from the start is never
// faded: its buffers hold the decoder's own samples.
TEST(PcmOutputSeekFade, FramesAfterASeekFadeInThenFollowTheDecode) {
    const Layout l{
        "Stereo48k", 48000, 24, {{kL, kR}}, 48000 * 2, 0, {}, "", "        NAV_TABLE_FRAME_INTERVAL = 1\n"};
    streammaker::TempStream file(Encode(l, MakeInput(l)), ".ktlhd");
    wavfiles::PcmBuffers buffers;
    CKTLPCMAudioBuffer** bufs = buffers.ptr;

    std::vector<std::vector<int32_t>> unfaded; // channel L of every frame
    CKTLDecStream s;
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    const bool init = s.KTLDecodeInit(&cfg, file.path().c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(init);
    std::vector<CBufferAudioCh> decoded(9);
    CBufferAudioCh* dec[9];
    for (int k = 0; k < 9; ++k)
        dec[k] = &decoded[size_t(k)];
    while (s.KTLDecodeFrame()) {
        ASSERT_TRUE(s.CreateDecodedMonoPCMAudioBuffer(bufs, false, false, 0));
        ASSERT_TRUE(s.GetDecodedAudioBuffer(dec));
        unfaded.push_back(Samples24(buffers.pcm[0]));
        ASSERT_EQ(unfaded.back(),
                  std::vector<int32_t>(dec[0]->pnSamples, dec[0]->pnSamples + dec[0]->nNumSamples));
    }
    const unsigned spf = unsigned(unfaded[0].size());
    const int n = int(std::floor(0.1 / (double(spf) / 48000) + 0.5));
    ASSERT_GE(n, 2);

    CKTLDecStream t;
    testing::internal::CaptureStdout();
    const bool again = t.KTLDecodeInit(&cfg, file.path().c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    const unsigned delay = t.Input().m_pHDFile->GetAudioPresHdr(0)->nCodecDelay;
    ASSERT_TRUE(t.KTLDecodeFrame()); // a decode under way, then the seek
    const unsigned want = 40;
    unsigned long long samples = 3600ull * 48000 - delay + (unsigned long long)(want - 1) * spf;
    int landed = 0;
    ASSERT_TRUE(t.KTLSeekDecoder(samples, landed, false, 0));
    ASSERT_EQ(unsigned(landed), want);
    ASSERT_TRUE(t.EnableFadeInStart(false));
    for (int k = 0; k < n + 3; ++k) {
        ASSERT_TRUE(t.KTLDecodeFrame());
        ASSERT_TRUE(t.CreateDecodedMonoPCMAudioBuffer(bufs, false, false, 0));
        const std::vector<int32_t>& x = unfaded[want - 1 + unsigned(k)];
        if (k < n) {
            EXPECT_EQ(t.Output().FadeInFrames(), n);
            ASSERT_EQ(Samples24(buffers.pcm[0]), Faded(x, k, n)) << "fade frame " << k;
        } else {
            ASSERT_EQ(Samples24(buffers.pcm[0]), x) << "frame " << k << " after the fade";
        }
    }
}

// The command line {prog, song.ktlhd, -b16, -m1, -o<dir>/out} read by KTLDecCmdLineInit, then a
// decode of a 16-bit encode with its options: 16-bit mono files named from out.
TEST(PcmOutputCmdLine, CommandLineOptionsDriveTheDecodeToFiles) {
    const fs::path dir = fs::temp_directory_path() / ("ktl_pcmcmd_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Layout l{"Stereo48k16", 48000, 16, {{kL, kR}}, 5000, 0, {}};
    const auto in = MakeInput(l);
    const std::string song = (dir / "song.ktlhd").string();
    {
        const Bytes bytes = Encode(l, in);
        FILE* f = std::fopen(song.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    std::vector<std::string> args = {"prog", song, "-b16", "-m1", "-o" + (dir / "out").string()};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    CKTLDecConfig cfg;
    testing::internal::CaptureStdout();
    KTLDecCmdLineInit(int(argv.size()), argv.data(), &cfg);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cfg.bMonoOutput);
    ASSERT_EQ(cfg.strOutFileName, (dir / "out").string());

    CKTLDecStream s;
    testing::internal::CaptureStdout();
    const bool init = s.KTLDecodeInit(&cfg, song.c_str());
    wavfiles::PcmBuffers buffers;
    CKTLPCMAudioBuffer** bufs = buffers.ptr;
    bool ok = init;
    for (bool first = true; ok && s.KTLDecodeFrame(); first = false) {
        if (first) ok = s.OpenOutputFiles(cfg.strOutFileName.c_str(), !cfg.bMonoOutput, true, 0, 0);
        ok = ok && s.CreateDecodedMonoPCMAudioBuffer(bufs, true, false, 0) && s.WriteMonoPCMOutputFiles(bufs);
    }
    s.CloseOutputFiles();
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << console;
    for (const char* label : {"L", "R"}) {
        const SoxFile f = ReadWithSox((dir / (std::string("out") + label + ".wav")).string());
        EXPECT_EQ(f.channels, 1u) << label;
        EXPECT_EQ(f.bits, 16u) << label;
        EXPECT_EQ(f.samples, l.samples) << label;
        ExpectFileChannel(f, 0, &in.at(label), 16, label);
    }
    fs::remove_all(dir);
}

namespace {

// A written file's bytes.
std::string FileBytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Samples of 512-sample piece i of the decode that lie in [D, D + T): what the trimming keeps.
unsigned KeptInPiece(unsigned i, unsigned delay, unsigned samples) {
    const unsigned long long lo = std::max<unsigned long long>(512ull * i, delay);
    const unsigned long long hi =
        std::min<unsigned long long>(512ull * (i + 1), (unsigned long long)delay + samples);
    return hi > lo ? unsigned(hi - lo) : 0;
}

struct SubFrameCase {
    Layout layout;
    unsigned frame; // F: samples per frame the encoder chooses (with a core 512; lossless only
                    // 2048 for up to two channels, else 1024)
};

using PcmOutputSubFrames = SoxFilesTest<SubFrameCase>;

CKTLDecConfig SubFrameConfig(bool on) {
    CKTLDecConfig c;
    c.SetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512, on);
    return c;
}

} // namespace

// Decoded in 512-sample sub-frames through the PCM output: a frame of F samples comes out in F / 512
// calls, ceil((T + D) / F) frames in all. Piece i keeps the samples of [512 i, 512 i + 512) that
// lie in [D, D + T): the delay takes whole pieces, the piece at D + T is cut short, pieces past it
// keep nothing, so ceil((T + D) / 512) pieces reach the end of the source. Every file holds exactly
// T samples equal to input samples 0..T-1, byte for byte the whole-frame decode's file. The frames
// without their container (no source count: T = 0) are not trimmed at all: every piece keeps its
// 512 samples, the input after D decoded samples, silence around it, as the whole frames give.
TEST_P(PcmOutputSubFrames, PiecesTrimmedAsTheWholeFrames) {
    const Layout& l = GetParam().layout;
    const unsigned F = GetParam().frame;
    const auto in = MakeInput(l);
    Bytes raw;
    streammaker::TempStream file(Encode(l, in, &raw), ".ktlhd");
    streammaker::TempStream frames(raw, ".ktl");
    CKTLHDFile hd;
    const CKTLHDAudioPresMetaHdr* presentation = ReadPresentation(file.path(), hd);
    ASSERT_NE(presentation, nullptr);
    const CKTLHDAudioPresMetaHdr& pres = *presentation;
    const unsigned T = l.samples, D = pres.nCodecDelay;
    ASSERT_EQ(pres.nNumSourceSamples, T);
    ASSERT_EQ(pres.nSamplesPerFrame, F);
    const unsigned wantFrames = (T + D + F - 1) / F, perFrame = F / 512;
    const unsigned reachEnd = (T + D + 511) / 512;
    const std::vector<std::string> labels = MaskOrder(l);

    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        const CKTLDecConfig whole = SubFrameConfig(false), sub = SubFrameConfig(true);
        const std::string wholeBase = (dir_ / "whole").string(), subBase = (dir_ / "sub").string();
        unsigned calls = 0;
        std::vector<int> bytes;
        wavfiles::DecodeToFiles(file.path(), wholeBase + ".wav", stereo, 0, 0, calls, &whole);
        EXPECT_EQ(calls, wantFrames);
        wavfiles::DecodeToFiles(file.path(), subBase + ".wav", stereo, 0, 0, calls, &sub, &bytes);
        ASSERT_EQ(calls, wantFrames * perFrame);
        ASSERT_EQ(bytes.size(), calls);
        const int sampleBytes = stereo ? 6 : 3;
        for (unsigned i = 0; i < calls; ++i)
            EXPECT_EQ(bytes[i], int(KeptInPiece(i, D, T)) * sampleBytes) << "piece " << i;
        EXPECT_GT(bytes[reachEnd - 1], 0) << "the last piece of the source";
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("whole", 0) != 0) continue;
            const fs::path twin = dir_ / ("sub" + name.substr(5));
            ASSERT_TRUE(fs::exists(twin)) << name;
            EXPECT_EQ(FileBytes(entry.path()), FileBytes(twin)) << name;
            EXPECT_EQ(ReadWithSox(twin.string()).samples, T) << name;
        }
        if (!stereo) {
            for (const std::string& label : labels) {
                const SoxFile s = ReadWithSox(subBase + label + ".wav");
                EXPECT_EQ(s.samples, T) << label;
                ExpectFileChannel(s, 0, &in.at(label), l.bits, label);
            }
        }
        for (const auto& entry : fs::directory_iterator(dir_))
            fs::remove(entry.path());
    }

    // No source count: nothing is trimmed.
    const CKTLDecConfig whole = SubFrameConfig(false), sub = SubFrameConfig(true);
    unsigned calls = 0;
    std::vector<int> bytes;
    wavfiles::DecodeToFiles(frames.path(), (dir_ / "whole.wav").string(), false, 0, 0, calls, &whole);
    EXPECT_EQ(calls, wantFrames);
    wavfiles::DecodeToFiles(frames.path(), (dir_ / "sub.wav").string(), false, 0, 0, calls, &sub, &bytes);
    EXPECT_EQ(calls, wantFrames * perFrame);
    EXPECT_EQ(bytes, std::vector<int>(calls, 512 * 3));
    for (const std::string& label : labels) {
        const std::string sub = (dir_ / ("sub" + label + ".wav")).string();
        EXPECT_EQ(FileBytes(dir_ / ("whole" + label + ".wav")), FileBytes(sub)) << label;
        const SoxFile s = ReadWithSox(sub);
        ASSERT_EQ(s.samples, (unsigned long long)wantFrames * F) << label;
        std::vector<int32_t> want(size_t(wantFrames) * F, 0);
        std::copy(in.at(label).begin(), in.at(label).end(), want.begin() + D);
        EXPECT_EQ(s.data[0], want) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PcmOutputSubFrames,
    testing::Values(
        SubFrameCase{
            Layout{
                "Stereo48kCore", 48000, 24, {{kL, kR}}, 48100, 0, {}, "", "", "        BITRATE = 1536000\n"},
            512},
        SubFrameCase{Layout{"Stereo48kCoreShort",
                            48000,
                            24,
                            {{kL, kR}},
                            300,
                            0,
                            {},
                            "",
                            "",
                            "        BITRATE = 1536000\n"},
                     512},
        SubFrameCase{Layout{"FiveOne48k", 48000, 24, {{kL, kR, kC, kLFE, kLs, kRs}}, 48100, 0, {}}, 1024},
        SubFrameCase{Layout{"FiveOne48kShort", 48000, 24, {{kL, kR, kC, kLFE, kLs, kRs}}, 300, 0, {}}, 1024},
        SubFrameCase{Layout{"Stereo48k", 48000, 24, {{kL, kR}}, 48100, 0, {}}, 2048},
        SubFrameCase{Layout{"Stereo48kShort", 48000, 24, {{kL, kR}}, 300, 0, {}}, 2048}),
    [](const testing::TestParamInfo<SubFrameCase>& i) { return std::string(i.param.layout.name); });
