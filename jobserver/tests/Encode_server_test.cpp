// Whole encodes through the real encserver over its socket: events, logs, the written file
// decoded back through this suite's decoder, cancelling, failing inputs and refused outputs.
#include "serverlib/FileUtil.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"
#include "jobserver/tests/TestAudio.h"
#include "jobserver/tests/TestFiles.h"

#include "testsupport/stream_decode.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmHdr.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/verify_run.h"
#include "testsupport/pcm_test_util.h"
#include "testsupport/XXChReader.h"
#include "encoder/bench/SevenOneConfig.h"
#include "testsupport/CoreLosslessStream.h"
#include "quality/Quality.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::Audio;
using ktltest::Channels;
using ktltest::exitedCleanly;
using ktltest::makeAudio;
using ktltest::ProtocolClient;
using ktltest::put;
using ktltest::ServerProcess;
using ktltest::TempDir;
using ktltest::writePcm;

namespace {

const char* const kTags[6][2] = {{"L", "KTL_CHCFG_LEFT"},       {"R", "KTL_CHCFG_RIGHT"},
                                 {"C", "KTL_CHCFG_CENTER"},     {"LFE", "KTL_CHCFG_LFE_1"},
                                 {"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}};

// A lossless-only Blu-ray configuration of the first `channels` channels of kTags.
std::string losslessConfig(unsigned channels, unsigned rate, unsigned bits) {
    std::string s = "BEGIN CHSETOBJ main\n";
    for (unsigned c = 0; c < channels; ++c)
        s += std::string(" CHANNEL ") + kTags[c][0] + " " + kTags[c][1] + "\n";
    s += " BITWIDTH = " + std::to_string(bits) + "\n SAMPLERATE = " + std::to_string(rate) +
         "\n BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n END LOSSLESS\nEND CHSETOBJ\n"
         "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n"
         " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
    return s;
}

// A lossless Blu-ray configuration of the first `channels` channels of kTags at 48 kHz in two
// sets: "front" (L, R; 24 bits) and "back" (the others; `backBits` bits), whose embedded stereo
// down-mix puts C and the surround of each side into L and R at -3 dB under -3 dB row scales.
std::string stereoDownmixConfig(unsigned channels, unsigned backBits) {
    std::string back = "BEGIN CHSETOBJ back\n", input = "INPUT", rows[2] = {"L = 3.0", "R = 3.0"};
    for (unsigned c = 2; c < channels; ++c) {
        const std::string tag = kTags[c][0];
        back += " CHANNEL " + tag + " " + kTags[c][1] + "\n";
        input += " " + tag;
        for (unsigned r = 0; r < 2; ++r)
            rows[r] += tag == "C" || tag == std::string(r == 0 ? "Ls" : "Rs") ? " 3.0" : " INF";
    }
    return "BEGIN CHSETOBJ front\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n" +
           back + " BITWIDTH = " + std::to_string(backBits) +
           "\n SAMPLERATE = 48000\n DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\n" +
           input + "\n" + rows[0] + "\n" + rows[1] +
           "\nEND MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = "
           "01:00:00:00\n"
           " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
}

// The text after "\nMD5: " when 32 lower-case hex digits and "\n\n" follow; empty otherwise.
std::string md5Line(const std::string& log) {
    const size_t at = log.find("\nMD5: ");
    if (at == std::string::npos || log.size() < at + 6 + 34) return "";
    const std::string hex = log.substr(at + 6, 32);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    return log.compare(at + 38, 2, "\n\n") == 0 ? hex : "";
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// An X event of job `id` with an error number of the module whose base is `base` (3000, 8000)
// and that number's message, which names the module.
::testing::AssertionResult moduleError(const std::string& x, int id, int base, const std::string& prefix) {
    char head[32];
    snprintf(head, sizeof(head), "X %6d ", id);
    if (x.compare(0, 9, head) != 0) return ::testing::AssertionFailure() << x;
    const int error = std::atoi(x.substr(9, 5).c_str());
    if (error <= base || error >= base + 1000) return ::testing::AssertionFailure() << x;
    char msg[64];
    snprintf(msg, sizeof(msg), "%5d Error %5d - %s", error, error, prefix.c_str());
    if (x.compare(9, strlen(msg), msg) != 0 || x.size() <= 9 + strlen(msg))
        return ::testing::AssertionFailure() << x;
    return ::testing::AssertionSuccess();
}

// Decodes an encoded file through the decoder's handle: every decoded channel's samples.
Channels decodeFile(const std::string& path, unsigned channels) {
    Channels out(channels);
    std::string decoderOutput;
    for (const auto& frame : streammaker::DecodeFrames(path, channels, decoderOutput))
        for (unsigned c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), frame[c].begin(), frame[c].end());
    return out;
}

// The container file at path read into hd; false when it does not open or read.
bool readContainer(const std::string& path, CKTLHDFile& hd) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const bool read = hd.ReadFile(f);
    std::fclose(f);
    return read;
}

// True when every input channel comes out of the decoder unchanged: each decoded channel holds
// one input channel, in full and in order, after the same leading delay for every channel (after
// exactly `knownDelay` samples when that is not negative).
::testing::AssertionResult decodesToInput(const Channels& dec, const Audio& in, long knownDelay = -1) {
    const unsigned n = unsigned(in.samples.size());
    if (dec.size() < n) return ::testing::AssertionFailure() << dec.size() << " decoded channels of " << n;
    const size_t frames = in.samples[0].size();
    std::vector<bool> used(n, false);
    long delay = knownDelay;
    for (unsigned d = 0; d < n; ++d) {
        bool found = false;
        for (unsigned c = 0; c < n && !found; ++c) {
            if (used[c] || dec[d].size() < frames) continue;
            // The codec delay is the same for every channel; find it on the first one.
            const size_t maxDelay = dec[d].size() - frames;
            for (size_t k = 0; k <= maxDelay && !found; ++k) {
                if (delay >= 0 && long(k) != delay) continue;
                if (std::equal(in.samples[c].begin(), in.samples[c].end(), dec[d].begin() + long(k))) {
                    found = true;
                    used[c] = true;
                    delay = long(k);
                }
            }
        }
        if (!found)
            return ::testing::AssertionFailure()
                   << "decoded channel " << d << " (" << dec[d].size() << " samples) holds no input channel";
    }
    return ::testing::AssertionSuccess();
}

// The same for the decode of the file at `path`.
::testing::AssertionResult decodesToInput(const std::string& path, const Audio& in, long knownDelay = -1) {
    return decodesToInput(decodeFile(path, unsigned(in.samples.size())), in, knownDelay);
}

// The lossless channels each frame of a stream codes as original (a mask per frame), read from
// its first core frame with the extension substream behind it.
void originalChannelsPerFrame(const std::string& stream, unsigned channels, std::vector<uint32_t>& original) {
    const std::string bytes = ktltest::readFile(stream);
    const size_t first = bytes.find(std::string("\x7F\xFE\x80\x01", 4));
    const size_t sub = bytes.find(std::string("\x64\x58\x20\x25", 4), first);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(sub, std::string::npos);
    const corell::Bytes frames(bytes.begin() + long(first), bytes.end());
    original = corell::OriginalChannelsPerFrame(frames, unsigned(sub - first), channels);
}

// One encode through the server and what became of its stream.
struct EncodeRun {
    std::vector<std::string> events; // up to and with the X event
    VerifyRun verify{-1, ""};        // the verifier over the stream; status -1 when none was written
    Channels decoded;                // the stream decoded; empty when none was written
};

class EncodeServer : public ::testing::Test {
  protected:
    // The server program under test.
    virtual const char* program() const { return KTL_ENCSERVER; }

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(srv.start(program()));
        ASSERT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
        ASSERT_TRUE(client.open(4444));
        ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
    }
    void TearDown() override {
        client.send("X");
        EXPECT_TRUE(exitedCleanly(srv.waitExit(30s))) << srv.output();
    }

    // Sends an encode and collects its events up to its X event.
    std::vector<std::string> encode(const std::string& command, std::chrono::seconds timeout = 120s) {
        std::vector<std::string> events;
        if (!client.send("E E " + command)) return events;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = client.nextEvent(5s);
            if (!e) continue;
            events.push_back(*e);
            if ((*e)[0] == 'X') break;
        }
        return events;
    }

    // Sends an encode and, when it wrote `stream`, verifies that file and decodes it into
    // `channels` channels.
    EncodeRun encodeVerifyDecode(const std::string& command, const std::string& stream, unsigned channels,
                                 std::chrono::seconds timeout = 120s) {
        EncodeRun r;
        r.events = encode(command, timeout);
        if (!ktltest::exists(stream)) return r;
        r.verify = RunStreamVerify(stream);
        r.decoded = decodeFile(stream, channels);
        return r;
    }

    std::string quoted(const std::string& p) { return "\"" + p + "\""; }

    TempDir dir{"/tmp/ktl_encode_XXXXXX"};
    ServerProcess srv;
    ProtocolClient client;
};

// The server whose encodes of a first input named "held..." wait, their output open, until they
// are cancelled (HeldEncodeServer.cpp): a cancel finds them under way however fast the encoder
// is. Every other encode runs as in encserver.
class HeldEncodeServer : public EncodeServer {
  protected:
    const char* program() const override { return KTL_ENCSERVER_HELD; }
};

// The files in the folder whose names begin with the output's name and a dot: unfinished stream
// files of that output.
std::vector<std::string> unfinishedFiles(const std::string& folder, const std::string& output) {
    std::vector<std::string> names;
    std::vector<std::string> found;
    EXPECT_EQ(FileUtil::listDirFiles(folder, names), 0);
    for (const std::string& n : names)
        if (n.rfind(output + ".", 0) == 0) found.push_back(n);
    return found;
}

std::string xEvent(int id, int error, const std::string& msg) {
    char b[32];
    snprintf(b, sizeof(b), "X %6d %5d ", id, error);
    return b + msg;
}

// Files a finished or failed encode to `stem` left in `folder` other than its log: the stream
// and any temporary stream beside it ("<stem>.ktlhd." and six characters).
std::vector<std::string> streamFilesLeft(const std::string& folder, const std::string& stem) {
    std::vector<std::string> names, left;
    FileUtil::listDirFiles(folder, names);
    for (const std::string& n : names)
        if (n.rfind(stem + ".ktlhd", 0) == 0 && n != stem + ".ktlhd_log.txt") left.push_back(n);
    return left;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A core + lossless stream that decodes to its input exactly and passes verification, and with a
// byte of its third core frame's header (found by its `sync` word) flipped (written to `damaged`) fails
// verification.
void expectExactAndADamagedCoreFails(const std::string& stream, const Audio& a, const std::string& damaged,
                                     const char* sync = "\x7F\xFE\x80\x01") {
    const VerifyRun v = RunStreamVerify(stream);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
    EXPECT_TRUE(decodesToInput(stream, a));
    std::string bytes = ktltest::readFile(stream);
    size_t at = 0;
    for (int f = 0; f < 3; ++f)
        at = bytes.find(std::string(sync, 4), at + 1);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = char(bytes[at + 5] ^ 0x5A);
    writeBytes(damaged, bytes);
    const VerifyRun d = RunStreamVerify(damaged);
    EXPECT_NE(d.status, 0) << d.out;
    EXPECT_NE(d.out.find("Stream fails verification"), std::string::npos) << d.out;
}

// Writes a 32-bit field into a file image, little- or big-endian.
void patch32(std::string& bytes, size_t at, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(uint8_t(v >> (8 * (bigEndian ? 3 - i : i))));
}

// Cancels job 1, held under way: its progress never reaches 100%, it ends with X 1, and neither
// its stream `base`.ktlhd, its log nor an unfinished stream file of `stem` is left.
void cancelFirstAndExpectNothingLeft(ProtocolClient& client, const std::string& folder,
                                     const std::string& base, const std::string& stem) {
    ASSERT_TRUE(client.send("E C 1"));
    std::optional<std::string> e;
    while ((e = client.nextEvent(60s)) && (*e)[0] == 'D')
        EXPECT_NE(*e, "D      1 100%");
    EXPECT_EQ(e, std::optional<std::string>(xEvent(1, 1, "Error     1 - Job Queue: Job canceled")));
    EXPECT_FALSE(ktltest::exists(base + ".ktlhd"));
    EXPECT_FALSE(ktltest::exists(base + ".ktlhd_log.txt"));
    EXPECT_EQ(unfinishedFiles(folder, stem + ".ktlhd"), std::vector<std::string>{});
}

TEST_F(EncodeServer, LosslessFiveOneEncodeReportsProgressAndDecodesToItsInput) {
    const Audio a = makeAudio(6, 48000, 24, 48000 * 6);
    std::string inputs;
    for (unsigned c = 0; c < 6; ++c) {
        const std::string p = dir.path + "/" + kTags[c][0] + ".wav";
        ASSERT_TRUE(writePcm(p, a, c, 1, false));
        inputs += quoted(p) + " ";
    }
    const std::string cfg = dir.write("51.cfg", losslessConfig(6, 48000, 24));
    const std::string base = dir.path + "/Feature";
    // The report covers the encode's range: six seconds from 01:00:00:00 at 24 frames/s.
    const auto ev = encode(inputs + "-f" + quoted(cfg) + " -s24 -t01:00:00:00 -w01:00:06:00 -p" +
                           quoted(base + ".ktlpbr") + " -o" + quoted(base));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "J      1 ");
    EXPECT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    // D events with percentages that never fall, the last at 100 %, then P, then X.
    std::vector<int> percents;
    for (const std::string& e : ev)
        if (e[0] == 'D') percents.push_back(std::stoi(e.substr(9, 3)));
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(ev[ev.size() - 3], "D      1 100%");
    EXPECT_EQ(ev[ev.size() - 2], "P      1 ");

    const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
    EXPECT_EQ(md5Line(log).size(), 32u) << log;
    EXPECT_TRUE(endsWith(log, "\nEncode completed successfully.\n")) << log;
    EXPECT_TRUE(decodesToInput(base + ".ktlhd", a));

    // The encoder's peak-bit-rate figures reach the log and the report: a lossless stream of
    // 6 x 48 kHz x 24 bits costs more than nothing and less than its 6912 kbit/s of PCM (plus
    // headers), and the peak is at least the average.
    EXPECT_EQ(log.find("Error obtaining PBR information."), std::string::npos) << log;
    auto figure = [&](const std::string& label) {
        const size_t at = log.find(label);
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + label.size());
    };
    const int average = figure("Avg  Bitrate CBR core + VBR Lossless ext (kbps): ");
    const int peak = figure("Peak Bitrate CBR core + VBR Lossless ext (kbps): ");
    EXPECT_GT(average, 0) << log;
    EXPECT_LT(average, 7200) << log;
    EXPECT_GE(peak, average) << log;
    const std::string report = ktltest::readFile(base + ".ktlpbr");
    EXPECT_EQ(report.rfind("24\n", 0), 0u) << report;
    EXPECT_NE(report.find("01:00:00:00,"), std::string::npos) << report;
}

TEST_F(EncodeServer, RatesDepthsAndFileLayoutsEncodeBitExactly) {
    const struct {
        const char* name;
        unsigned channels, rate, bits, frames;
        bool perChannel;
        bool aiff;
    } cases[] = {
        {"stereo 44.1/16 interleaved WAV", 2, 44100, 16, 44100, false, false},
        {"stereo 96/24 one AIFF per channel", 2, 96000, 24, 48000, true, true},
        {"stereo 192/24 interleaved WAV", 2, 192000, 24, 96000, false, false},
        {"5.1 48/24 interleaved AIFF", 6, 48000, 24, 24000, false, true},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Audio a = makeAudio(c.channels, c.rate, c.bits, c.frames);
        const std::string stem = dir.path + "/case" + std::to_string(id);
        const char* ext = c.aiff ? ".aif" : ".wav";
        std::string inputs;
        if (c.perChannel) {
            for (unsigned ch = 0; ch < c.channels; ++ch) {
                const std::string p = stem + "_" + kTags[ch][0] + ext;
                ASSERT_TRUE(writePcm(p, a, ch, 1, c.aiff));
                inputs += quoted(p) + " ";
            }
        } else {
            ASSERT_TRUE(writePcm(stem + ext, a, 0, c.channels, c.aiff));
            inputs = quoted(stem + ext) + " ";
        }
        const std::string cfg =
            dir.write("case" + std::to_string(id) + ".cfg", losslessConfig(c.channels, c.rate, c.bits));
        const auto ev = encode(inputs + "-f" + quoted(cfg) + " -s24 -o" + quoted(stem + "_out"));
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), xEvent(id, 0, "Encode completed successfully.")) << srv.output();
        const std::string log = ktltest::readFile(stem + "_out.ktlhd_log.txt");
        const std::string md5 = md5Line(log);
        EXPECT_EQ(md5.size(), 32u) << log;
        EXPECT_TRUE(endsWith(log, "\nMD5: " + md5 + "\n\n\nEncode completed successfully.\n")) << log;
        EXPECT_TRUE(decodesToInput(stem + "_out.ktlhd", a));
        ++id;
    }
}

// A Blu-ray configuration whose package names the media type and then another key with a
// number (AUTOPILOT = 7 keeps the encoder on Blu-ray) is taken and encodes: the server reads the
// media type from MEDIA_TYPE, not from the number that follows it.
TEST_F(EncodeServer, AKeyAfterTheMediaTypeDoesNotReplaceIt) {
    const Audio a = makeAudio(2, 48000, 24, 24000);
    const std::string stem = dir.path + "/after";
    ASSERT_TRUE(writePcm(stem + ".wav", a, 0, 2, false));
    std::string text = losslessConfig(2, 48000, 24);
    const size_t at = text.find(" MEDIA_TYPE = BD\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 17, " AUTOPILOT = 7\n");
    const std::string cfg = dir.write("after.cfg", text);
    const auto ev = encode(quoted(stem + ".wav") + " -f" + quoted(cfg) + " -s24 -o" + quoted(stem + "_out"));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    EXPECT_TRUE(decodesToInput(stem + "_out.ktlhd", a));
}

// Refused encodes say what is wrong and what would cure it: a bit rate that is no positive
// number is a fault of the file at its line, not a missing media type; a core rate too low for
// its channels asks for a higher rate; a 6.1 ES set whose labels are not the built-in ES matrix's
// learns the labels that matrix takes.
TEST_F(EncodeServer, RefusedEncodesNameTheirCause) {
    const std::string six =
        " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C KTL_CHCFG_CENTER\n"
        " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n";
    const auto lossy = [](const std::string& channels, const std::string& rate, const std::string& more) {
        return "BEGIN CHSETOBJ main\n" + channels +
               " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " + rate +
               "\n END LOSSY\nEND CHSETOBJ\n" + more + "BEGIN PACKAGE\n main\n" +
               (more.empty() ? "" : " es\n") + " MEDIA_TYPE = BD\nEND PACKAGE\n";
    };
    const std::string esSet = "BEGIN CHSETOBJ es\n CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n"
                              " SAMPLERATE = 48000\n DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\nEND CHSETOBJ\n";
    // On DVD-Video a lone left rear surround beside 5.1 could travel only in XCh, whose layout
    // code (its channel count, 1) a decoder reads as the centre surround.
    std::string rearOnDvd = lossy(six, "1509750",
                                  "BEGIN CHSETOBJ es\n CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n BITWIDTH = 24\n"
                                  " SAMPLERATE = 48000\n DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n"
                                  "BEGIN MATRIX Back\nINPUT Lsr\nL = 0.0 INF\nR = 0.0 INF\nC = 0.0 INF\n"
                                  "LFE = 0.0 INF\nLs = 0.0 3.0\nRs = 0.0 INF\nEND MATRIX\n");
    rearOnDvd.replace(rearOnDvd.find("MEDIA_TYPE = BD"), 15, "MEDIA_TYPE = DVDVideo");
    // A timecode rate the file does not admit, on line 12, before the media type.
    std::string badRate = lossy(" CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n", "1509750", "");
    badRate.replace(badRate.find(" MEDIA_TYPE = BD"), 16, " TIMECODE RATE=59.94\n MEDIA_TYPE = BD");
    const std::string syntax =
        "   53 Error    53 - Job Queue: Configuration file syntax error before its sample rate or media type";
    const struct {
        const char* name;
        unsigned channels;
        std::string config;
        std::string x;              // the job's X event text after its number, or empty for an encoder error
        std::string said;           // in the log (an encoder error or a refusal with a log) or the
                                    // server's output (a refusal)
        const char* ext = ".ktlhd"; // the stream file's extension, which the log's name takes
    } cases[] = {
        // The scanner gives up before the media type: the refusal names the line and its key in
        // the X event, the job's own log (under the default extension, the media type being
        // unread) and the server's output.
        {"negative", 2, lossy(" CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n", "-5", ""),
         syntax + " (line 7: BITRATE = -5)", "has a syntax error at line 7: BITRATE = -5\n"},
        {"letters", 2, lossy(" CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n", "abc", ""),
         syntax + " (line 7: BITRATE = abc)", "has a syntax error at line 7: BITRATE = abc\n"},
        {"timecodeRate", 2, badRate, syntax + " (line 12: TIMECODE RATE=59.94)",
         "has a syntax error at line 12: TIMECODE RATE=59.94\n"},
        {"mono", 1, lossy(" CHANNEL C KTL_CHCFG_CENTER\n", "128000", ""), "",
         "is out of [96,8192]. Consider increasing the bit rate."},
        {"es", 7, lossy(six, "1509000", esSet), "",
         "Originating CHSETOBJ does not contain inputs referenced by MATRIX! The matrix "
         "KTLES_LEGACY_DM_MATRIX "
         "takes the channel labels es in the channel set it mixes from and r, l, sr, sl, lfe, c in the "
         "channel "
         "sets it mixes into."},
        {"rearOnDvd", 7, rearOnDvd, "",
         "XCh has no field for the speakers of its channels: its layout code is its channel count, which a "
         "decoder "
         "reads as the centre surround (one channel) or the rear surround pair (two)",
         ".cpt"},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        const Audio a = makeAudio(c.channels, 48000, 24, 9600);
        const std::string stem = dir.path + "/" + c.name;
        ASSERT_TRUE(writePcm(stem + ".wav", a, 0, c.channels, false));
        const std::string cfg = dir.write(std::string(c.name) + ".cfg", c.config);
        const auto ev =
            encode(quoted(stem + ".wav") + " -f" + quoted(cfg) + " -s24 -o" + quoted(stem + "_out"), 60s);
        ASSERT_FALSE(ev.empty());
        const std::string& x = ev.back();
        ASSERT_EQ(x.substr(0, 9), xEvent(job, 0, "").substr(0, 9)) << x;
        EXPECT_FALSE(ktltest::exists(stem + "_out" + c.ext));
        if (!c.x.empty()) {
            EXPECT_EQ(x.substr(9), c.x);
            EXPECT_NE(srv.output().find(cfg + " " + c.said), std::string::npos) << srv.output();
            const std::string log = ktltest::readFile(stem + "_out" + c.ext + "_log.txt");
            EXPECT_EQ(log, "Error: configuration file " + cfg + " " + c.said + "\nError    53 - " +
                               c.x.substr(c.x.find("Job Queue: ")) + "\n");
            continue;
        }
        EXPECT_NE(x.substr(9), "    0 Encode completed successfully.") << x;
        const std::string log = ktltest::readFile(stem + "_out" + c.ext + "_log.txt");
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(log.find("Consider reducing the frame size"), std::string::npos) << log;
    }
}

TEST_F(HeldEncodeServer, CancelledAndFailingEncodesLeaveNothingBehind) {
    const Audio a = makeAudio(2, 192000, 24, 192000);
    const std::string in = dir.path + "/held.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const std::string cfg = dir.write("st.cfg", losslessConfig(2, 192000, 24));
    const std::string base = dir.path + "/Cancelled";
    ASSERT_TRUE(client.send("E E " + quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base)));
    EXPECT_EQ(client.nextEvent(10s), std::optional<std::string>("J      1 "));
    // Under way, held with its output open: its log and its unfinished stream file are there.
    ASSERT_TRUE(srv.waitForOutput("encode 1 held\n", 60s)) << srv.output();
    EXPECT_TRUE(ktltest::exists(base + ".ktlhd_log.txt"));
    EXPECT_EQ(unfinishedFiles(dir.path, "Cancelled.ktlhd").size(), 1u);
    cancelFirstAndExpectNothingLeft(client, dir.path, base, "Cancelled");

    // A WAV cut inside its format chunk, and a file that does not exist.
    const std::string cut = dir.path + "/cut.wav";
    {
        std::string bytes = ktltest::readFile(in);
        bytes.resize(30);
        std::ofstream(cut, std::ios::binary) << bytes;
    }
    const struct {
        std::string input;
        std::string base;
    } failing[] = {{cut, dir.path + "/Cut"}, {dir.path + "/none.wav", dir.path + "/None"}};
    int id = 2;
    for (const auto& f : failing) {
        const auto ev = encode(quoted(f.input) + " -f" + quoted(cfg) + " -s24 -o" + quoted(f.base), 60s);
        ASSERT_FALSE(ev.empty());
        const std::string& x = ev.back();
        // An audio file input error (3000 range) with its module's text.
        EXPECT_TRUE(moduleError(x, id, 3000, "Audio File Input: "));
        EXPECT_FALSE(ktltest::exists(f.base + ".ktlhd")) << f.input;
        ++id;
    }
}

TEST_F(EncodeServer, TwoEncodesAtOnceRefusedOutputBranchPointsAndLosslessWithACore) {
    ASSERT_TRUE(client.send("Q C 2")) << "two jobs at a time";
    const Audio a = makeAudio(2, 48000, 16, 48000 * 2);
    const std::string in = dir.path + "/in.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const std::string cfg = dir.write("st.cfg", losslessConfig(2, 48000, 16));
    ASSERT_TRUE(
        client.send("E E " + quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/One")));
    ASSERT_TRUE(
        client.send("E E " + quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/Two")));
    std::vector<std::string> xs;
    for (int i = 0; i < 40 && xs.size() < 2; ++i)
        if (auto e = client.nextEvent(5s); e && (*e)[0] == 'X') xs.push_back(*e);
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<std::string>{xEvent(1, 0, "Encode completed successfully."),
                                            xEvent(2, 0, "Encode completed successfully.")}));
    EXPECT_TRUE(decodesToInput(dir.path + "/One.ktlhd", a));
    EXPECT_TRUE(decodesToInput(dir.path + "/Two.ktlhd", a));

    // The output would replace the input: refused, the input untouched.
    const std::string asOutput = dir.path + "/Same.ktlhd";
    ASSERT_TRUE(writePcm(asOutput, a, 0, 2, false));
    const std::string before = ktltest::readFile(asOutput);
    auto ev = encode(quoted(asOutput) + " -f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/Same"));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(),
              xEvent(3, 12019, "Error 12019 - Encoder File Output: Unable to open file for writing"));
    EXPECT_EQ(ktltest::readFile(asOutput), before);

    // Branch points from a list (-y): the encode marks them and still decodes to its input.
    const std::string list = dir.write("branch.txt", "01:00:00:12\n01:00:01:06\n");
    ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -t01:00:00:00 -w01:00:02:00 -y" + quoted(list) +
                " -o" + quoted(dir.path + "/Branch"));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(4, 0, "Encode completed successfully.")) << srv.output();
    EXPECT_TRUE(decodesToInput(dir.path + "/Branch.ktlhd", a));

    // A stereo configuration with a lossy core beside the lossless stream encodes (every frame
    // verified itself, core added back) and writes its stream.
    std::string lossy = losslessConfig(2, 48000, 16);
    lossy.insert(lossy.find(" BEGIN LOSSLESS"), " BEGIN LOSSY\n  BITRATE = 1509000\n END LOSSY\n");
    const std::string lossyCfg = dir.write("lossy.cfg", lossy);
    ev = encode(quoted(in) + " -f" + quoted(lossyCfg) + " -s24 -o" + quoted(dir.path + "/Lossy"), 60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(5, 0, "Encode completed successfully.")) << srv.output();
    const std::string stream = ktltest::readFile(dir.path + "/Lossy.ktlhd");
    EXPECT_NE(stream.find(std::string("\x7F\xFE\x80\x01", 4)), std::string::npos)
        << "core frames in the stream";
}

// Lossless with a lossy core through the server, 24 bit on BD: stereo and 5.1 at 48 kHz (the LFE
// coded by the core's LFE channel and completed by its residual), and stereo and 5.1 at 192 kHz
// (the core beneath band 0 of the two-band set, the LFE's residual against the core's LFE rebuilt
// at the band rate): the stream decodes with our decoder to the input
// exactly after the container's delay, passes verification, and a damaged core frame fails it.
TEST_F(EncodeServer, LosslessWithACoreDecodesToItsInputAndADamagedCoreFails) {
    // The core in the core substream, or (last case) as the first component of the extension
    // substream's asset, its frames starting with the substream core's sync word.
    struct Case {
        unsigned channels;
        const char* bitRate;
        unsigned rate;
        const char* mode;
        const char* sync;
    };
    const char* core = "\x7F\xFE\x80\x01";
    const char* inSubStream = "\x02\xB0\x92\x61";
    int job = 0;
    for (const Case& k : {Case{2, "1536000", 48000, "", core}, Case{6, "1509750", 48000, "", core},
                          Case{2, "1536000", 192000, "", core}, Case{6, "1509750", 192000, "", core},
                          Case{6, "1509750", 48000, "  EMBED_PRIMARY_IN_EXTSS\n", inSubStream}}) {
        SCOPED_TRACE(std::to_string(k.channels) + " channels at " + std::to_string(k.rate));
        SCOPED_TRACE(k.mode);
        ++job;
        const Audio a = makeAudio(k.channels, k.rate, 24, k.rate * 2);
        const std::string tag = std::to_string(job);
        const std::string in = dir.path + "/in" + tag + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, k.channels, false));
        std::string config = losslessConfig(k.channels, k.rate, 24);
        config.insert(config.find(" BEGIN LOSSLESS"),
                      std::string(" BEGIN LOSSY\n  BITRATE = ") + k.bitRate + "\n" + k.mode + " END LOSSY\n");
        const std::string cfg = dir.write("core" + tag + ".cfg", config);
        const std::string base = dir.path + "/Core" + tag;
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base));
        ASSERT_FALSE(ev.empty());
        ASSERT_EQ(ev.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        expectExactAndADamagedCoreFails(base + ".ktlhd", a, dir.path + "/Damaged" + tag + ".ktlhd", k.sync);
    }
}

// Lossless beneath a core whose layout has more than 5.1, through the server at 48 kHz, 24 bits
// on BD. 7.1: a 5.1 core, the rear pair in the lossless stream alone, coded as original audio.
// 6.1 ES: the centre surround in XCh behind the 5.1 core and as a set of its own in the lossless
// stream, whose 5.1 set carries it embedded in its surrounds as the core's surrounds carry it;
// its side surrounds are near silence (a few steps of noise) beside a loud centre surround, and
// still their core pays (both carry the centre surround's fold): every channel is a residual.
// Both decode to the input exactly after the container's delay and verify; a damaged core frame
// fails verification.
TEST_F(EncodeServer, LosslessBeneathExtendedCoresDecodesToItsInput) {
    const std::string front =
        " CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r KTL_CHCFG_RIGHT\n CHANNEL c KTL_CHCFG_CENTER\n"
        " CHANNEL lfe KTL_CHCFG_LFE_1\n CHANNEL sl KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n";
    const auto config = [&](const std::string& back, const std::string& tail) {
        return "BEGIN CHSETOBJ main\n" + front +
               " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n"
               "  BITRATE = 1509750\n END LOSSY\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
               "BEGIN CHSETOBJ back\n" +
               back + " BITWIDTH = 24\n SAMPLERATE = 48000\nEND CHSETOBJ\n" + tail +
               "BEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
    };
    struct Case {
        const char* name;
        unsigned channels;
        std::string config;
        uint32_t original; // lossless channels (C, L, R, Ls, Rs, LFE, then the back set's) coded as original
    } cases[] = {
        {"SevenOne", 8,
         config(" CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n"
                " DOWNMIX_MATRIX = Back\n",
                "BEGIN MATRIX Back\nINPUT Lsr Rsr\nl = 0.0 INF INF\nr = 0.0 INF INF\nc = 0.0 INF INF\n"
                "lfe = 0.0 INF INF\nsl = 0.0 INF INF\nsr = 0.0 INF INF\nEND MATRIX\n"),
         0xC0},
        {"SixOneQuietSurrounds", 7,
         config(" CHANNEL es KTL_CHCFG_SRRD_CENTER\n DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n", ""), 0},
    };
    int job = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++job;
        Audio a = makeAudio(k.channels, 48000, 24, 48000 * 2);
        if (k.channels == 7) {
            // The side surrounds (inputs 4 and 5) near silence.
            for (unsigned c : {4u, 5u})
                for (size_t i = 0; i < a.samples[c].size(); ++i)
                    a.samples[c][i] = int32_t((i * 7 + c) % 5) - 2;
        }
        const std::string in = dir.path + "/" + k.name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, k.channels, false));
        const std::string cfg = dir.write(std::string(k.name) + ".cfg", k.config);
        const std::string base = dir.path + "/" + k.name;
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
        ASSERT_FALSE(ev.empty());
        ASSERT_EQ(ev.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        const std::string stream = base + ".ktlhd";
        expectExactAndADamagedCoreFails(stream, a, base + "Damaged.ktlhd");

        // The stream from its first core frame: every lossless frame after the first two (the
        // start of the input behind the core's delay) and before the last (the input's end, then
        // silence) codes the case's channels as original.
        std::vector<uint32_t> original;
        ASSERT_NO_FATAL_FAILURE(originalChannelsPerFrame(stream, k.channels, original));
        ASSERT_GE(original.size(), 180u); // 2 s and the delay in frames of 512 samples
        for (size_t f = 2; f + 1 < original.size(); ++f)
            EXPECT_EQ(original[f], k.original) << "frame " << f;
    }
}

// Lossless with a lossy core at 96 kHz, stereo 24 bit on BD, X96 carried in the core frames: our
// decoder outputs the 48 kHz core at 96 kHz (its 64-band synthesis, X96 skipped) and adds the
// residual, giving the input exactly after the container's delay; the verifier passes the stream,
// fails it on a changed core byte as the core's error and on a changed lossless byte as the
// lossless frame's.
TEST_F(EncodeServer, LosslessWithACoreAt96kHzDecodesToItsInputAndDamageIsFound) {
    // 5.1 first: the LFE is coded by the core's LFE channel, decoded at 96 kHz through its FIR
    // interpolator and the doubling stage, and completed by its residual.
    {
        const Audio six = makeAudio(6, 96000, 24, 96000);
        const std::string in6 = dir.path + "/in96six.wav";
        ASSERT_TRUE(writePcm(in6, six, 0, 6, false));
        std::string config6 = losslessConfig(6, 96000, 24);
        config6.insert(config6.find(" BEGIN LOSSLESS"),
                       " BEGIN LOSSY\n  BITRATE = 1509750\n  ENABLE_CORE_X96_XLL_COMBO\n END LOSSY\n");
        const std::string base6 = dir.path + "/Core96six";
        const auto ev6 = encode(quoted(in6) + " -f" + quoted(dir.write("core96six.cfg", config6)) +
                                " -s24 -o" + quoted(base6));
        ASSERT_FALSE(ev6.empty());
        ASSERT_EQ(ev6.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
        const VerifyRun v6 = RunStreamVerify(base6 + ".ktlhd");
        EXPECT_EQ(v6.status, 0) << v6.out;
        EXPECT_NE(v6.out.find("Stream passes verification with no errors."), std::string::npos) << v6.out;
        EXPECT_TRUE(decodesToInput(base6 + ".ktlhd", six));
    }
    const Audio a = makeAudio(2, 96000, 24, 96000 * 2);
    const std::string in = dir.path + "/in96.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    std::string config = losslessConfig(2, 96000, 24);
    config.insert(config.find(" BEGIN LOSSLESS"),
                  " BEGIN LOSSY\n  BITRATE = 1509750\n  ENABLE_CORE_X96_XLL_COMBO\n END LOSSY\n");
    const std::string cfg = dir.write("core96.cfg", config);
    const std::string base = dir.path + "/Core96";
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base));
    ASSERT_FALSE(ev.empty());
    ASSERT_EQ(ev.back(), xEvent(2, 0, "Encode completed successfully.")) << srv.output();
    const std::string stream = base + ".ktlhd";
    const VerifyRun v = RunStreamVerify(stream);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
    EXPECT_TRUE(decodesToInput(stream, a));

    // The third frame: a byte of the core's side information, then a byte of the lossless frame (the last
    // component of the frame, so the bytes just before the next core sync).
    const std::string sync("\x7F\xFE\x80\x01", 4);
    const std::string bytes = ktltest::readFile(stream);
    size_t at = 0;
    for (int f = 0; f < 3; ++f)
        at = bytes.find(sync, at + 1);
    ASSERT_NE(at, std::string::npos);
    const size_t next = bytes.find(sync, at + 1);
    ASSERT_NE(next, std::string::npos);
    struct Damage {
        const char* name;
        size_t offset;
        const char* report;
    };
    for (const Damage& d : {Damage{"core", at + 20, "Error found in Core for frame"},
                            Damage{"lossless", next - 40, "Error found in XLL for frame #"}}) {
        SCOPED_TRACE(d.name);
        std::string damaged = bytes;
        damaged[d.offset] = char(damaged[d.offset] ^ 0x5A);
        const std::string path = dir.path + "/Damaged96" + d.name + ".ktlhd";
        writeBytes(path, damaged);
        const VerifyRun r = RunStreamVerify(path);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(d.report), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Stream fails verification"), std::string::npos) << r.out;
    }
}

// Lossless with a lossy core at 96 kHz without ENABLE_CORE_X96_XLL_COMBO, stereo and 5.1 (its LFE
// through the core's LFE channel), 24 bit on BD: the core codes the lower half of the input's 64
// bands and carries no X96 (no X96 sync word in the stream); our decoder outputs it at 96 kHz and
// adds the residual, giving the input exactly from the container's codec delay on; the verifier
// passes the stream and fails it on a changed core byte.
TEST_F(EncodeServer, LosslessWithTheWholeBandCoreAt96kHzDecodesToItsInputAfterTheCodecDelay) {
    int job = 0;
    for (unsigned channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        ++job;
        const Audio a = makeAudio(channels, 96000, 24, 96000);
        const std::string name = "WholeBand" + std::to_string(channels);
        const std::string in = dir.path + "/" + name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, channels, false));
        std::string config = losslessConfig(channels, 96000, 24);
        config.insert(config.find(" BEGIN LOSSLESS"), " BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n");
        const std::string base = dir.path + "/" + name;
        const auto ev =
            encode(quoted(in) + " -f" + quoted(dir.write(name + ".cfg", config)) + " -s24 -o" + quoted(base));
        ASSERT_FALSE(ev.empty());
        ASSERT_EQ(ev.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        const std::string stream = base + ".ktlhd";
        CKTLHDFile hd;
        ASSERT_TRUE(readContainer(stream, hd));
        ASSERT_NE(hd.GetAudioPresHdr(0), nullptr);
        EXPECT_TRUE(decodesToInput(stream, a, long(hd.GetAudioPresHdr(0)->nCodecDelay)));
        const std::string bytes = ktltest::readFile(stream);
        EXPECT_EQ(bytes.find(std::string("\x1D\x95\xF2\x62", 4)), std::string::npos);
        expectExactAndADamagedCoreFails(stream, a, base + "Damaged.ktlhd");
    }
}

// A re-encode to the name of an earlier output never harms it before it is complete: while the
// new encode runs (held with its unfinished file open beside the output), and after it is
// cancelled, the earlier file is there byte for byte, and no unfinished file is left beside it.
TEST_F(HeldEncodeServer, ACancelledReEncodeKeepsTheEarlierOutputWhole) {
    const Audio shortAudio = makeAudio(2, 48000, 16, 48000);
    const std::string shortIn = dir.path + "/short.wav";
    ASSERT_TRUE(writePcm(shortIn, shortAudio, 0, 2, false));
    const std::string shortCfg = dir.write("short.cfg", losslessConfig(2, 48000, 16));
    const std::string base = dir.path + "/Reel";
    auto ev = encode(quoted(shortIn) + " -f" + quoted(shortCfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    ASSERT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    const std::string earlier = ktltest::readFile(base + ".ktlhd");
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(unfinishedFiles(dir.path, "Reel.ktlhd"), std::vector<std::string>{});

    const Audio a = makeAudio(2, 192000, 24, 192000);
    const std::string in = dir.path + "/held.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const std::string cfg = dir.write("long.cfg", losslessConfig(2, 192000, 24));
    ASSERT_TRUE(client.send("E E " + quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base)));
    EXPECT_EQ(client.nextEvent(10s), std::optional<std::string>("J      2 "));
    // Under way, its unfinished file beside the output: the earlier output is untouched.
    ASSERT_TRUE(srv.waitForOutput("encode 2 held\n", 60s)) << srv.output();
    EXPECT_EQ(unfinishedFiles(dir.path, "Reel.ktlhd").size(), 1u);
    EXPECT_EQ(ktltest::readFile(base + ".ktlhd"), earlier);
    ASSERT_TRUE(client.send("E C 2"));
    std::optional<std::string> e;
    while ((e = client.nextEvent(60s)) && (*e)[0] == 'D') {
    }
    EXPECT_EQ(e, std::optional<std::string>(xEvent(2, 1, "Error     1 - Job Queue: Job canceled")));
    EXPECT_EQ(ktltest::readFile(base + ".ktlhd"), earlier);
    EXPECT_TRUE(decodesToInput(base + ".ktlhd", shortAudio));
    EXPECT_EQ(unfinishedFiles(dir.path, "Reel.ktlhd"), std::vector<std::string>{});
}

// 5.1 of full-scale squares with a -3 dB stereo down-mix embedded in the front pair: the mixed
// fronts (L + C + Ls) reach 26 bits. The encode completes, the stream decodes to the input,
// and the log says once for each second of the stream (1.5 s and 1024 samples of delay: two)
// that a decoder of the front pair alone would clip.
TEST_F(EncodeServer, ALoudDownmixPastTwentyFourBitsEncodesAndTheLogSaysWhereStereoClips) {
    Audio a{48000, 24, Channels(6, std::vector<int32_t>(48000 * 3 / 2))};
    for (unsigned c = 0; c < 6; ++c)
        for (size_t i = 0; i < a.samples[c].size(); ++i)
            a.samples[c][i] = (i / (50 + 9 * c)) % 2 ? -8388608 : 8388607;
    const std::string in = dir.path + "/loud.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 6, false));
    const std::string cfg = dir.write("loud.cfg", stereoDownmixConfig(6, 24));
    const std::string base = dir.path + "/Loud";
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
    auto count = [&log](const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Saturation in downmix at 00:00:0"), 2u) << log;
    EXPECT_EQ(count("\nHowever a decoder of the down-mix channel sets alone will have saturated outputs.\n"),
              2u)
        << log;
    EXPECT_TRUE(endsWith(log, "\nEncode completed successfully.\n")) << log;
    EXPECT_TRUE(decodesToInput(base + ".ktlhd", a));
}

// Amplitude of the tone of `hz` in x[from, from + n) (n a whole number of its periods at
// `rate`), by correlation with its sine and cosine.
double toneAmplitude(const std::vector<int32_t>& x, size_t from, size_t n, double hz, unsigned rate) {
    double s = 0, c = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * hz * double(i) / rate;
        s += double(x[from + i]) * std::sin(w);
        c += double(x[from + i]) * std::cos(w);
    }
    return 2.0 * std::sqrt(s * s + c * c) / double(n);
}

// 5.1 lossless with its stereo down-mix embedded (EMBED_STEREO: the front pair carries L + C +
// Ls and R + C + Rs, each term at -3 dB) over a lossy core, 24 bits at 48 kHz on BD, through
// the server. Each input channel is a steady tone of its own. The core beneath is the stereo
// of the first set: the lossless frames code that pair as residuals against it (the other
// channels, which no core carries, as original audio); the stream verifies and decodes to the
// input exactly, a damaged core frame fails verification; the core alone decodes to two
// channels labelled L and R, each holding the tones of the channels the matrix mixes into it
// at -3 dB and nothing of the others.
TEST_F(EncodeServer, EmbeddedStereoOverAStereoCoreDecodesExactlyAndTheCoreIsTheDownmix) {
    // Input order L R C LFE Ls Rs; whole periods in 9600 samples (multiples of 5 Hz).
    const double hz[6] = {500, 700, 1100, 60, 1300, 1700};
    const double amp = 0.2 * 8388607;
    Audio a{48000, 24, Channels(6, std::vector<int32_t>(48000 * 2))};
    for (unsigned c = 0; c < 6; ++c)
        for (size_t i = 0; i < a.samples[c].size(); ++i)
            a.samples[c][i] = int32_t(std::lround(amp * std::sin(2 * M_PI * hz[c] * double(i) / 48000)));
    const std::string in = dir.path + "/es.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 6, false));
    std::string config = stereoDownmixConfig(6, 24);
    config.insert(config.find(" BEGIN LOSSLESS\n"), " BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n");
    config.insert(config.find(" END LOSSLESS\n"), "  EMBED_STEREO\n");
    const std::string cfg = dir.write("es.cfg", config);
    const std::string base = dir.path + "/EmbeddedStereoCore";
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    ASSERT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    const std::string stream = base + ".ktlhd";
    expectExactAndADamagedCoreFails(stream, a, base + "Damaged.ktlhd");

    // Lossless channels L R (the first set), then C LFE Ls Rs: only the pair is coded against
    // the core, in every frame after the first two (the input behind the core's delay) and
    // before the last.
    std::vector<uint32_t> original;
    ASSERT_NO_FATAL_FAILURE(originalChannelsPerFrame(stream, 6, original));
    ASSERT_GE(original.size(), 180u);
    for (size_t f = 2; f + 1 < original.size(); ++f)
        EXPECT_EQ(original[f], 0x3Cu) << "frame " << f;

    // The whole decode: the buffers in lossless order, each labelled with its speaker, and the
    // lossy engine told of no channels beyond the 5.1 beneath which its stereo core was decoded.
    {
        std::string out;
        std::vector<unsigned> labels;
        int extra = -1;
        const auto whole = streammaker::DecodeFrames(stream, 6, out, nullptr, [&](CKTLDecStream& d) {
            const CKTLDecEngine* e = d.GetFirstActiveAsset();
            if (e == nullptr || !labels.empty()) return;
            const CDecLossyEngine& lossy = *e->m_pLossyEngine;
            std::vector<unsigned> frame;
            for (unsigned c = 0; c < 6; ++c) {
                unsigned m = 0;
                frame.push_back(lossy.m_DecBuffer[c].GetChMask(m) ? m : 0);
            }
            if (frame[5] == 0) return; // a frame before the lossless data
            labels = frame;
            extra = lossy.m_nNumInputXCh;
        });
        ASSERT_GE(whole.size(), 180u) << out;
        EXPECT_EQ(labels,
                  (std::vector<unsigned>{KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1}));
        EXPECT_EQ(extra, 0);
    }

    // The core alone: two channels, L and R, on the 24-bit scale.
    CKTLDecConfig coreOnly;
    coreOnly.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
    std::string log;
    std::vector<unsigned> masks; // of the first two buffers, from the first decoded frame
    const auto decoded = streammaker::DecodeFrames(stream, 3, log, &coreOnly, [&](CKTLDecStream& d) {
        if (!masks.empty()) return;
        const CKTLDecEngine* e = d.GetFirstActiveAsset();
        const CDecLossyEngine& lossy = e != nullptr ? *e->m_pLossyEngine : d.LossyEngine();
        for (unsigned c = 0; c < 2; ++c) {
            unsigned m = 0;
            masks.push_back(lossy.m_DecBuffer[c].GetChMask(m) ? m : 0);
        }
    });
    ASSERT_GE(decoded.size(), 180u) << log;
    EXPECT_EQ(masks, (std::vector<unsigned>{KTL_CH_L, KTL_CH_R}));
    Channels core(2);
    for (const auto& f : decoded)
        for (unsigned c = 0; c < 2; ++c)
            core[c].insert(core[c].end(), f[c].begin(), f[c].end());
    for (const auto& f : decoded)
        for (int32_t v : f[2])
            ASSERT_EQ(v, 0) << "a third core channel";
    // L takes L, C and Ls; R takes R, C and Rs; each at -3 dB (0.708). A steady stretch in the
    // middle of the input, well past the core's delay.
    const double gain = std::pow(10.0, -3.0 / 20.0);
    const bool into[2][6] = {{true, false, true, false, true, false},
                             {false, true, true, false, false, true}};
    for (unsigned o = 0; o < 2; ++o)
        for (unsigned c = 0; c < 6; ++c) {
            const double got = toneAmplitude(core[o], 48000, 9600, hz[c], 48000);
            if (into[o][c])
                EXPECT_NEAR(got / (amp * gain), 1.0, 0.03) << "input " << c << " in output " << o;
            else
                EXPECT_LT(got, amp * 0.001) << "input " << c << " in output " << o;
        }
}

// The seconds named by the lines of `text` that begin with `head` followed by "hh:mm:ss".
std::vector<int> secondsAfter(const std::string& text, const std::string& head) {
    std::vector<int> seconds;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t t = at + head.size();
        if (text.size() < t + 8) break;
        seconds.push_back(std::atoi(text.substr(t, 2).c_str()) * 3600 +
                          std::atoi(text.substr(t + 3, 2).c_str()) * 60 +
                          std::atoi(text.substr(t + 6, 2).c_str()));
    }
    return seconds;
}

// The downmix-saturation test runs the frames' downmixes and measures them: a 5.1 input whose
// front, centre and surrounds are full-scale squares during 1.25-1.5 s and 3.25-3.5 s (and a
// quiet programme elsewhere) saturates its stereo downmix in seconds 1 and 3, in the real
// encode's log and in the test's report alike.
TEST_F(EncodeServer, TheDownmixSaturationTestReportsTheSecondsAnEncodeClipsAt) {
    Audio a = makeAudio(6, 48000, 24, 48000 * 4);
    for (unsigned c = 0; c < 6; ++c)
        for (size_t i = 0; i < a.samples[c].size(); ++i) {
            const bool loud = (i >= 60000 && i < 72000) || (i >= 156000 && i < 168000);
            a.samples[c][i] = loud ? ((i / 40) % 2 ? -8388608 : 8388607) : a.samples[c][i] / 8;
        }
    const std::string in = dir.path + "/bursts.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 6, false));
    const std::string config = stereoDownmixConfig(6, 24);
    std::string testConfig = config;
    testConfig.insert(testConfig.find("END PACKAGE"), " TEST_DOWNMIX_SATURATION\n");
    const std::string cfg = dir.write("bursts.cfg", config),
                      testCfg = dir.write("burstsTest.cfg", testConfig);

    const auto encoded =
        encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/Encoded"), 60s);
    ASSERT_FALSE(encoded.empty());
    ASSERT_EQ(encoded.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    const std::string log = ktltest::readFile(dir.path + "/Encoded.ktlhd_log.txt");
    EXPECT_EQ(secondsAfter(log, "Saturation in downmix at "), (std::vector<int>{1, 3})) << log;

    const auto tested =
        encode(quoted(in) + " -f" + quoted(testCfg) + " -s24 -o" + quoted(dir.path + "/Tested"), 60s);
    ASSERT_FALSE(tested.empty());
    ASSERT_EQ(tested.back(), xEvent(2, 0, "Downmix saturation check completed successfully."))
        << srv.output();
    const std::string report = ktltest::readFile(dir.path + "/Tested.ktlhd_log.txt");
    EXPECT_EQ(secondsAfter(report, "Down-mix saturation at "), (std::vector<int>{1, 3})) << report;
    EXPECT_FALSE(ktltest::exists(dir.path + "/Tested.ktlhd"));
}

// The input files reach every channel at one depth, the first channel set's: a later set of
// fewer bits (C and LFE at 16 bits behind 24, mixed into the front pair) is refused as the
// encoder starts. The X event carries the encoder's configuration error, nothing is written
// but the log, and the log names the set.
TEST_F(EncodeServer, AChannelSetNarrowerThanTheFirstIsRefusedBeforeAnythingIsWritten) {
    const Audio a = makeAudio(4, 48000, 24, 48000 / 2);
    const std::string in = dir.path + "/quad.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 4, false));
    const std::string cfg = dir.write("quad.cfg", stereoDownmixConfig(4, 16));
    const std::string base = dir.path + "/Quad";
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(1, 8029, "Error  8029 - Encoder: Configuration stream invalid"))
        << srv.output();
    EXPECT_FALSE(ktltest::exists(base + ".ktlhd"));
    const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
    EXPECT_NE(
        log.find("Encoder: Channel set back has 16 bits per sample; the input reaches every channel set at "
                 "the 24 bits of the first channel set (front)\n"),
        std::string::npos)
        << log;
    std::vector<std::string> names;
    ASSERT_EQ(FileUtil::listDirFiles(dir.path, names), 0);
    for (const std::string& n : names)
        EXPECT_NE(n.rfind("Quad.ktlhd.", 0), 0u) << "unfinished file left behind: " << n;
}

// The downmix-saturation report is appended to the file that is also the job's log. A test that
// fails after the report was opened (here: one input channel for a two-channel configuration)
// keeps that log, with what it held before and the error at its end.
TEST_F(EncodeServer, AFailedDownmixTestKeepsItsLog) {
    const Audio a = makeAudio(2, 48000, 16, 48000);
    const std::string in = dir.path + "/mono.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 1, false));
    std::string config = losslessConfig(2, 48000, 16);
    config.insert(config.find("END PACKAGE"), " TEST_DOWNMIX_SATURATION\n");
    const std::string cfg = dir.write("dmix.cfg", config);
    const std::string base = dir.path + "/Mix";
    const std::string earlier = "earlier log of this output\n";
    dir.write("Mix.ktlhd_log.txt", earlier);
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(1, 2, "Error     2 - Job Queue: Insufficient input channels provided"))
        << srv.output();
    const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
    EXPECT_EQ(log.rfind(earlier, 0), 0u) << log;
    EXPECT_TRUE(endsWith(log, "\nError     2 - Job Queue: Insufficient input channels provided\n")) << log;
}

// An input that ends before the samples its header declares (an interrupted copy, a header that
// claims more than was written) fails the encode with the file input's short-read error, names
// the file in the log, and leaves no stream and no temporary stream. Files of different lengths
// with honest headers still encode, the shorter ones zero-filled.
TEST_F(EncodeServer, CutOrOverClaimingInputsFailAndNameTheFile) {
    const Audio a = makeAudio(2, 48000, 16, 48000);
    // Offsets in the AIFF that writePcm makes: the "COMM" frame count, the "SSND" size.
    constexpr size_t kCommFrames = 22, kSsndSize = 42;
    const struct {
        const char* name;
        bool aiff;
        bool perChannel; // one file per channel: the second (right) one is damaged
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"stereo WAV cut to half and one byte", false, false,
         [](std::string& b) { b.resize(b.size() / 2 + 1); }},
        {"stereo WAV 4 bytes short", false, false, [](std::string& b) { b.resize(b.size() - 4); }},
        {"right channel's WAV cut in half", false, true, [](std::string& b) { b.resize(b.size() / 2); }},
        {"AIFF cut in half", true, false, [](std::string& b) { b.resize(b.size() / 2); }},
        {"AIFF frame count three times its data", true, false,
         [](std::string& b) { patch32(b, kCommFrames, 3 * 48000, true); }},
        {"AIFF frame count 0xFFFFFFFF", true, false,
         [](std::string& b) { patch32(b, kCommFrames, 0xFFFFFFFF, true); }},
        {"AIFF sound data size 100", true, false, [](std::string& b) { patch32(b, kSsndSize, 100, true); }},
    };
    const std::string cfg = dir.write("st.cfg", losslessConfig(2, 48000, 16));
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "Cut" + std::to_string(id);
        const char* ext = c.aiff ? ".aif" : ".wav";
        std::vector<std::string> files;
        if (c.perChannel) {
            for (unsigned ch = 0; ch < 2; ++ch) {
                files.push_back(dir.path + "/" + stem + "_" + kTags[ch][0] + ext);
                ASSERT_TRUE(writePcm(files.back(), a, ch, 1, c.aiff));
            }
        } else {
            files.push_back(dir.path + "/" + stem + ext);
            ASSERT_TRUE(writePcm(files.back(), a, 0, 2, c.aiff));
        }
        const std::string damaged = files.back();
        std::string bytes = ktltest::readFile(damaged);
        c.damage(bytes);
        writeBytes(damaged, bytes);
        std::string inputs;
        for (const std::string& f : files)
            inputs += quoted(f) + " ";

        const auto ev = encode(inputs + "-f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/" + stem), 60s);
        ASSERT_FALSE(ev.empty());
        const std::string error = "Error  3042 - Audio File Input: Unable to read file";
        EXPECT_EQ(ev.back(), xEvent(id, 3042, error)) << srv.output();
        EXPECT_EQ(streamFilesLeft(dir.path, stem), std::vector<std::string>{});
        const std::string log = ktltest::readFile(dir.path + "/" + stem + ".ktlhd_log.txt");
        EXPECT_NE(log.find("Audio File Input: \"" + damaged + "\"\n"), std::string::npos) << log;
        EXPECT_TRUE(endsWith(log, "\n" + error + "\n")) << log;
        ++id;
    }

    // One file per channel, the right one honestly shorter: encoded, its end zero-filled.
    const Audio shorter = makeAudio(2, 48000, 16, 24000);
    Audio expected = a;
    expected.samples[1] = shorter.samples[1];
    expected.samples[1].resize(48000, 0);
    const std::string left = dir.path + "/Long_L.wav", right = dir.path + "/Short_R.wav";
    ASSERT_TRUE(writePcm(left, a, 0, 1, false));
    ASSERT_TRUE(writePcm(right, shorter, 1, 1, false));
    const auto ev = encode(quoted(left) + " " + quoted(right) + " -f" + quoted(cfg) + " -s24 -o" +
                               quoted(dir.path + "/Lengths"),
                           60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), xEvent(id, 0, "Encode completed successfully.")) << srv.output();
    EXPECT_TRUE(decodesToInput(dir.path + "/Lengths.ktlhd", expected));
}

// Headers whose length is a streaming writer's placeholder (the writer could not know the
// length) still encode every sample the file holds: a WAV data size of 0xFFFFFFFF, and what
// sox leaves when it writes a WAV or an AIFF into a pipe.
TEST_F(EncodeServer, StreamingPlaceholderSizesStillEncode) {
    const Audio a = makeAudio(2, 48000, 16, 30000);
    const std::string raw = dir.path + "/in.raw";
    {
        std::string bytes;
        for (size_t i = 0; i < a.samples[0].size(); ++i)
            for (const auto& ch : a.samples)
                for (int k = 0; k < 2; ++k)
                    bytes.push_back(char(uint8_t(uint32_t(ch[i]) >> (8 * k))));
        writeBytes(raw, bytes);
    }
    const std::string saturated = dir.path + "/saturated.wav";
    ASSERT_TRUE(writePcm(saturated, a, 0, 2, false));
    std::string bytes = ktltest::readFile(saturated);
    patch32(bytes, 4, 0xFFFFFFFF, false);
    patch32(bytes, 40, 0xFFFFFFFF, false);
    writeBytes(saturated, bytes);
    const std::string pipedWav = dir.path + "/piped.wav", pipedAiff = dir.path + "/piped.aiff";
    ASSERT_TRUE(graphtest::soxStreamed(raw, pipedWav, "wav", 48000, 16, 2));
    ASSERT_TRUE(graphtest::soxStreamed(raw, pipedAiff, "aiff", 48000, 16, 2));
    // The piped files really hold placeholders: 0x7FFFF000 data bytes, 0x7F000000 / 4 frames.
    auto field = [](const std::string& file, const char* id, size_t skip, bool bigEndian) {
        const size_t at = file.find(id) + skip;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(file[at + i])) << (8 * (bigEndian ? 3 - i : i));
        return v;
    };
    EXPECT_EQ(field(ktltest::readFile(pipedWav), "data", 4, false), 0x7FFFF000u);
    EXPECT_EQ(field(ktltest::readFile(pipedAiff), "COMM", 10, true), 0x7F000000u / 4);

    const std::string cfg = dir.write("st.cfg", losslessConfig(2, 48000, 16));
    int id = 1;
    for (const std::string& in : {saturated, pipedWav, pipedAiff}) {
        SCOPED_TRACE(in);
        const std::string base = dir.path + "/Placeholder" + std::to_string(id);
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), xEvent(id, 0, "Encode completed successfully.")) << srv.output();
        EXPECT_TRUE(decodesToInput(base + ".ktlhd", a));
        ++id;
    }
}

// An input of no samples is refused: its stream would hold a frame of silence under a header
// whose source sample count of 0 means "unknown", which no player trims. Nothing but the log
// is written.
TEST_F(EncodeServer, EmptyInputsAreRefused) {
    const Audio none = makeAudio(2, 48000, 16, 0);
    const std::string cfg = dir.write("st.cfg", losslessConfig(2, 48000, 16));
    const struct {
        const char* name;
        bool aiff;
        bool perChannel;
    } cases[] = {
        {"stereo WAV", false, false}, {"stereo AIFF", true, false}, {"one WAV per channel", false, true}};
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "Empty" + std::to_string(id);
        const char* ext = c.aiff ? ".aif" : ".wav";
        std::string inputs;
        for (unsigned ch = 0; ch < (c.perChannel ? 2u : 1u); ++ch) {
            const std::string p = dir.path + "/" + stem + "_" + std::to_string(ch) + ext;
            ASSERT_TRUE(writePcm(p, none, ch, c.perChannel ? 1 : 2, c.aiff));
            inputs += quoted(p) + " ";
        }
        const auto ev = encode(inputs + "-f" + quoted(cfg) + " -s24 -o" + quoted(dir.path + "/" + stem), 60s);
        ASSERT_FALSE(ev.empty());
        const std::string error = "Error    19 - Job Queue: No input samples to encode";
        char started[16];
        snprintf(started, sizeof(started), "J %6d ", id);
        EXPECT_EQ(ev.front(), started);
        EXPECT_EQ(ev.back(), xEvent(id, 19, error)) << srv.output();
        EXPECT_EQ(streamFilesLeft(dir.path, stem), std::vector<std::string>{});
        EXPECT_TRUE(
            endsWith(ktltest::readFile(dir.path + "/" + stem + ".ktlhd_log.txt"), "\n" + error + "\n"));
        ++id;
    }
}

} // namespace

namespace {

// Lossy-only encodes through the server's core road: the stream file passes verification, its
// frames are core frames of the media's size, and our core decoder's output lines up with the
// input after the codec delay the encode reports.
struct CoreCase {
    const char* name;
    unsigned channels, rate, bits, bitRate;
    const char* media;
    const char* ext;        // the stream file the encode writes
    unsigned frameBytes;    // bytes of each core frame in the file
    unsigned delay;         // codec delay in samples (channel sets' delay, or BD's load delay)
    const char* lossy = ""; // further lines of the LOSSY section
    double minSnr = 25.0;   // dB, each decoded channel against its input
};

std::string coreConfig(const CoreCase& k) {
    static const unsigned order[6] = {0, 1, 2, 3, 4, 5};
    std::string s = "BEGIN CHSETOBJ main\n";
    for (unsigned c = 0; c < k.channels && c < 6; ++c) {
        const unsigned t = k.channels == 1 ? 2 : order[c]; // mono: the centre
        s += std::string(" CHANNEL ") + kTags[t][0] + " " + kTags[t][1] + "\n";
    }
    if (k.channels == 7) s += " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n"; // matrix 6.1 ES
    s += " BITWIDTH = " + std::to_string(k.bits) + "\n SAMPLERATE = " + std::to_string(k.rate) +
         "\n BEGIN LOSSY\n  BITRATE = " + std::to_string(k.bitRate) + "\n" + k.lossy +
         " END LOSSY\nEND CHSETOBJ\n" + "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + k.media + "\nEND PACKAGE\n";
    return s;
}

// Per decoded channel, the SNR in dB against its input channel (scaled to 24 bits) delayed by
// `delay`, over the samples the decode holds. The core decodes in its own channel order: centre
// first, then the front pair and the surround pair, the LFE last; input[d] names the input
// channel of decoded channel d.
std::vector<double> alignedSnr(const Channels& dec, const Audio& a, unsigned delay,
                               const std::vector<unsigned>& input) {
    std::vector<double> snr;
    const double scale = std::ldexp(1.0, 24 - int(a.bits));
    for (size_t d = 0; d < input.size() && d < dec.size(); ++d) {
        const std::vector<int32_t>& x = a.samples[input[d]];
        double s = 0, n = 0;
        for (size_t i = 0; i < x.size() && i + delay < dec[d].size(); ++i) {
            const double v = double(x[i]) * scale, y = double(dec[d][i + delay]);
            s += v * v;
            n += (v - y) * (v - y);
        }
        snr.push_back(10 * std::log10(s / std::max(n, 1.0)));
    }
    return snr;
}

TEST_F(EncodeServer, LossyOnlyEncodesOnEveryMediaTypeVerifyAndDecodeToTheirInput) {
    // The media types the server takes (DVD-Video, BD, CD; broadcast is refused with 45 before
    // the encoder sees it).
    const CoreCase cases[] = {
        {"FiveOneDVD", 6, 48000, 24, 1509750, "DVDVideo", ".cpt", 2013, 480},
        {"FiveOneBD", 6, 48000, 24, 1509750, "BD", ".ktlhd", 2012, 1024},
        {"Stereo768", 2, 48000, 24, 768000, "BD", ".ktlhd", 1024, 1024},
        {"Stereo1536", 2, 48000, 24, 1536000, "BD", ".ktlhd", 2012, 1024},
        {"StereoCD", 2, 44100, 16, 1411200, "CD", ".wav", 4096, 480},
        {"MonoSpeech", 1, 48000, 24, 384000, "BD", ".ktlhd", 512, 1024},
        // Dynamic-range codes in every subframe; the decoded PCM is the same.
        {"FiveOneBDDrc", 6, 48000, 24, 1509750, "BD", ".ktlhd", 2012, 1024, "  ENABLE_DRC\n"},
        // A fixed core of 2012 bytes, the rest of each 4024-byte frame XBR in the extension substream.
        {"FiveOneBDXbr", 6, 48000, 24, 3018000, "BD", ".ktlhd", 2012, 1024},
        // Matrix 6.1 ES with the phase shift: a 5.1 core whose surrounds carry the shifted
        // surrounds and the centre surround (the front channels are compared).
        {"SixOneMatrixDVDPhaseShift", 7, 48000, 24, 1509750, "DVDVideo", ".cpt", 2013, 480,
         "  ES_PHASE_SHIFT\n"},
        // 96 kHz: a decimated core with X96 behind it in every core frame of DVD's largest
        // size, decoded at 96 kHz; the delay is the 64-band bank's 960 and the decimator's 128.
        {"Stereo96DVD", 2, 96000, 24, 1536000, "DVDVideo", ".cpt", 2013, 1088},
        // 5.1 at 96 kHz on BD: the LFE decimated by 2 beside the core; BD's load delay of 2048.
        // The input's white noise fills the whole 48 kHz band of five channels, which 1.5 Mbit/s
        // codes a little less closely.
        {"FiveOne96BD", 6, 96000, 24, 1509750, "BD", ".ktlhd", 2012, 2048, "", 20.0},
    };
    int job = 0;
    for (const CoreCase& k : cases) {
        SCOPED_TRACE(k.name);
        const Audio a = makeAudio(k.channels, k.rate, k.bits, k.rate * 2);
        const std::string in = dir.path + "/input_" + k.name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, k.channels, false));
        const std::string cfg = dir.write(std::string(k.name) + ".cfg", coreConfig(k));
        const std::string base = dir.path + "/" + k.name;
        const std::string stream = base + k.ext;
        const EncodeRun run = encodeVerifyDecode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base),
                                                 stream, std::min(k.channels, 6u));
        ++job;
        ASSERT_FALSE(run.events.empty());
        ASSERT_EQ(run.events.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        ASSERT_TRUE(ktltest::exists(stream));
        EXPECT_EQ(run.verify.status, 0) << run.verify.out;
        EXPECT_NE(run.verify.out.find("Stream passes verification with no errors."), std::string::npos)
            << run.verify.out;
        const Channels& dec = run.decoded;
        // Input order L, R, C, LFE, Ls, Rs; the LFE, which carries only the lowest band of the
        // chords, is left out.
        const std::vector<unsigned> input = k.channels == 7   ? std::vector<unsigned>{2, 0, 1}
                                            : k.channels == 6 ? std::vector<unsigned>{2, 0, 1, 4, 5}
                                            : k.channels == 2 ? std::vector<unsigned>{0, 1}
                                                              : std::vector<unsigned>{0};
        const std::vector<double> snr = alignedSnr(dec, a, k.delay, input);
        ASSERT_EQ(snr.size(), input.size());
        for (size_t d = 0; d < snr.size(); ++d)
            EXPECT_GT(snr[d], k.minSnr) << "decoded channel " << d;
        // The container's core metadata describes the core substream's own frames: the core
        // frame's bytes (above the core's cap the capped core alone, its extensions being the
        // extension substream's) and their bit rate over 512 samples at 48 kHz.
        if (std::string(k.ext) == ".ktlhd" && k.rate == 48000) {
            CKTLHDFile hd;
            ASSERT_TRUE(readContainer(stream, hd));
            ASSERT_NE(hd.GetCoreSSHdr(), nullptr);
            EXPECT_EQ(hd.GetCoreSSHdr()->nFramePayload, k.frameBytes);
            EXPECT_EQ(hd.GetCoreSSHdr()->nBitRate, k.frameBytes * 8 * 48000 / (512 * 1000));
            EXPECT_EQ(hd.GetCoreSSHdr()->nSampleRate, 48000u);
        }
        // Every medium's stream carries the whole input: the decode reaches past the codec delay
        // and the input's last sample.
        for (size_t d = 0; d < dec.size(); ++d)
            EXPECT_GE(dec[d].size(), size_t(k.delay) + a.samples[0].size()) << "decoded channel " << d;
        if (std::string(k.ext) == ".cpt") {
            const std::string bytes = ktltest::readFile(stream);
            EXPECT_EQ(bytes.size() % k.frameBytes, 0u);
            for (size_t at = 0; at < bytes.size(); at += k.frameBytes)
                ASSERT_EQ(bytes.compare(at, 4, "\x7F\xFE\x80\x01", 4), 0) << "a core sync at every frame";
        }
    }
}

} // namespace

namespace {

// 7.1 on Blu-ray media through the server's core road: the rear surrounds, a channel set of
// their own whose matrix mixes them into nothing (so no down-mix is embedded), travel in XXCh.
// At 1509.75 kb/s XXCh rides inside the core substream: every frame of the file's stream data
// (2012 bytes) is a core frame announcing XXCh, followed on the next 32-bit boundary by an XXCh
// frame. At 2046 kb/s (2728-byte frames) the core is capped at 2012 bytes announcing nothing,
// and an extension substream behind it carries XXCh as its component, right after its header.
// The tests' own reader walks each XXCh frame (header and set-header CRCs recomputed, every size
// field checked); the stream decodes to its seven main input channels after the codec delay, and
// the verifier passes it.
TEST_F(EncodeServer, SevenOneOnBluRayCarriesTheRearSurroundsInXXCh) {
    const struct {
        const char* bitRate;
        unsigned frameBytes;
        bool inCore;
    } cases[] = {{"1509750", 2012, true}, {"2046000", 2728, false}};
    const Audio a = makeAudio(8, 48000, 24, 48000 * 2);
    const std::string in = dir.path + "/input71.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 8, false));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bitRate);
        const std::string config = encbench::SevenOneConfig(encbench::kSilentRearRows, k.bitRate);
        const std::string cfg = dir.write(std::string("seven") + k.bitRate + ".cfg", config);
        const std::string base = dir.path + "/seven" + k.bitRate;
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base));
        ASSERT_FALSE(ev.empty());
        // The server numbers its jobs from 1.
        ASSERT_EQ(ev.back(), xEvent(int(&k - cases) + 1, 0, "Encode completed successfully."))
            << srv.output();
        const std::string stream = base + ".ktlhd";
        CKTLHDFile hd;
        int64_t start = 0;
        ASSERT_TRUE(readContainer(stream, hd));
        ASSERT_TRUE(hd.GetStreamDataStartPos(&start));
        const uint64_t size = hd.GetStreamChunk()->nStreamSize;
        ASSERT_EQ(size % k.frameBytes, 0u);
        const std::string bytes = ktltest::readFile(stream);
        ASSERT_GE(bytes.size(), size_t(start) + size);
        for (uint64_t at = 0; at < size; at += k.frameBytes) {
            SCOPED_TRACE(at / k.frameBytes);
            std::vector<uint8_t> bits;
            for (unsigned i = 0; i < k.frameBytes; ++i)
                for (int b = 7; b >= 0; --b)
                    bits.push_back(uint8_t((uint8_t(bytes[size_t(start) + at + i]) >> b) & 1));
            const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
            ASSERT_EQ(core.fsize + 1, 2012);
            ASSERT_EQ(core.pchs + 1, 5);
            size_t xxch = (core.end + 31) / 32 * 32;
            if (k.inCore) {
                ASSERT_EQ(core.extId, 6);
            } else {
                ASSERT_EQ(core.ext, 0);
                // The substream header: sync, 8 user bits, 2-bit index, the size-width flag,
                // header size - 1 and frame size - 1 (8 and 16 bits, or 12 and 20).
                const size_t ss = 2012 * 8;
                uint32_t sync = 0;
                for (size_t i = 0; i < 32; ++i)
                    sync = sync << 1 | bits[ss + i];
                ASSERT_EQ(sync, 0x64582025u);
                size_t p = ss + 42;
                const auto get = [&](int n) {
                    uint32_t v = 0;
                    for (int i = 0; i < n; ++i)
                        v = v << 1 | bits[p++];
                    return v;
                };
                const bool wide = get(1) != 0;
                const uint32_t header = get(wide ? 12 : 8) + 1;
                const uint32_t frame = get(wide ? 20 : 16) + 1;
                ASSERT_EQ(2012 + frame, k.frameBytes);
                xxch = (2012 + header) * 8;
            }
            packtest::ReadXXCh x;
            ASSERT_NO_THROW(x = packtest::ReadXXChFrame(bits, xxch, core));
            ASSERT_EQ(x.sets, 1);
            EXPECT_EQ(x.set[0].channels, 2);
            EXPECT_EQ(x.set[0].mask, 0x180u);
        }
        const VerifyRun v = RunStreamVerify(stream);
        EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
        const Channels dec = decodeFile(stream, 7);
        // Decoded C, L, R, Ls, Rs, Lsr, Rsr against input L, R, C, LFE, Ls, Rs, Lsr, Rsr (BD's
        // delay 1024).
        const std::vector<double> snr = alignedSnr(dec, a, 1024, {2, 0, 1, 4, 5, 6, 7});
        ASSERT_EQ(snr.size(), 7u);
        for (size_t d = 0; d < snr.size(); ++d)
            EXPECT_GT(snr[d], 25.0) << "decoded channel " << d;
    }
}

} // namespace

namespace {

// Low-bit-rate encodes through the server on every delivery target: each frame is one
// extension-substream payload of the size the bit rate gives, the file passes verification with
// as many frames verified as the container holds, and the decoded channels (in the stream's
// channel order L R C LFE Ls Rs, which the inputs here follow) are the input after one constant
// lag that the test measures (the container keeps codec delay 0). The server's encode command
// takes the media types BD, DVDVideo, CD and KTLHD_INTERNAL_TEST only, so the HD-DVD target's
// encodes are made in-process (encoder/tests/encode_driver_test.cpp).
struct LbrServerCase {
    const char* name;
    std::vector<unsigned> tags; // input channels: indices of kTags, in the stream's order
    unsigned rate, bits, bitRate;
    const char* media;
    const char* lbrLines;         // further lines of the LBR section
    unsigned payload;             // bytes: bit rate x frame / rate / 8, down to a multiple of 4
    unsigned frame;               // input samples per frame
    const char* sample = nullptr; // a sample configuration of encoder/tests/data used instead
};

std::string lbrConfig(const LbrServerCase& k) {
    std::string s = "BEGIN CHSETOBJ main\n";
    for (unsigned t : k.tags)
        s += std::string(" CHANNEL ") + kTags[t][0] + " " + kTags[t][1] + "\n";
    return s + " BITWIDTH = " + std::to_string(k.bits) + "\n SAMPLERATE = " + std::to_string(k.rate) +
           "\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = " + std::to_string(k.bitRate) + "\n" + k.lbrLines +
           "END LBR\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + k.media + "\nEND PACKAGE\n";
}

// The lag (up to `most` samples) at which decoded channels fit their inputs (scaled to 24 bits)
// best over input samples [from, to).
unsigned bestLag(const Channels& dec, const Audio& a, const std::vector<unsigned>& channels, size_t from,
                 size_t to, unsigned most) {
    const double scale = std::ldexp(1.0, 24 - int(a.bits));
    double best = 1e300;
    unsigned lag = 0;
    for (unsigned l = 0; l <= most; ++l) {
        double err = 0;
        for (unsigned c : channels)
            for (size_t i = from; i < to && i + l < dec[c].size(); i += 29)
                err += std::pow(double(dec[c][i + l]) - double(a.samples[c][i]) * scale, 2);
        if (err < best) best = err, lag = l;
    }
    return lag;
}

TEST_F(EncodeServer, LowBitRateEncodesOnEveryTargetVerifyAndDecodeToTheirInput) {
    const std::vector<unsigned> stereo{0, 1}, mono{2}, three{0, 1, 2}, four{0, 1, 4, 5},
        fiveOne{0, 1, 2, 3, 4, 5};
    const LbrServerCase cases[] = {
        {"BD51At256k", fiveOne, 48000, 24, 256000, "BD", "", 2728, 4096},
        {"BDStereoAt64k", stereo, 48000, 16, 64000, "BD", "", 680, 4096},
        {"BDStereoAt192k", stereo, 48000, 16, 192000, "BD", "", 2048, 4096},
        {"BDMonoAt64k", mono, 48000, 16, 64000, "BD", "", 680, 4096},
        {"BDThreeAt144k", three, 48000, 16, 144000, "BD", "", 1536, 4096},
        {"BDFourAt192k", four, 48000, 16, 192000, "BD", "", 2048, 4096},
        {"InternalStereoHalfRate", stereo, 48000, 16, 64000, "KTLHD_INTERNAL_TEST",
         " BAND_LIMIT_RATIO = 0.5\n", 680, 4096},
        {"InternalStereo96k24", stereo, 96000, 24, 192000, "KTLHD_INTERNAL_TEST", "", 2048, 8192},
        // Dynamic range control: every frame's substream header carries the level code, and the
        // embedded stereo pair's code beside it.
        {"BDStereoDRCAt96k", stereo, 48000, 16, 96000, "BD", " ENABLE_DRC\n", 1024, 4096},
        {"BD51DRCEmbeddedStereoAt256k", fiveOne, 48000, 16, 256000, "BD", " ENABLE_DRC\n LBR_EMBED_STEREO\n",
         2728, 4096},
        // Secondary audio: substream 2, its presentation naming the primary's substream 0 too.
        {"BDSecondary51At192k", fiveOne, 48000, 16, 192000, "BD", "", 2048, 4096, "bd_lbr_secondary.cfg"},
    };
    int job = 0;
    for (const LbrServerCase& k : cases) {
        SCOPED_TRACE(k.name);
        const unsigned channels = unsigned(k.tags.size());
        const unsigned total = 2 * k.rate;
        const Audio a = makeAudio(channels, k.rate, k.bits, total);
        const std::string in = dir.path + "/input_" + k.name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, channels, false));
        const std::string cfg = dir.write(
            std::string(k.name) + ".cfg",
            k.sample ? ktltest::readFile(std::string(KTL_SOURCE_DIR) + "/encoder/tests/data/" + k.sample)
                     : lbrConfig(k));
        const std::string base = dir.path + "/" + k.name;
        const std::string stream = base + ".ktlhd";
        const EncodeRun run = encodeVerifyDecode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base),
                                                 stream, channels, 300s);
        ++job;
        ASSERT_FALSE(run.events.empty());
        ASSERT_EQ(run.events.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        ASSERT_TRUE(ktltest::exists(stream));

        // Every frame one payload of the size the bit rate gives.
        const unsigned frames = (total + k.frame - 1) / k.frame;
        CKTLHDFile hd;
        ASSERT_TRUE(readContainer(stream, hd));
        EXPECT_EQ(hd.GetExtSSHdr()->nFramePayload, k.payload);
        EXPECT_EQ(hd.GetAudioPresHdr(0)->nNumFrames, frames);
        // The declared codec delay is the decode's lag against the input (checked below): zero
        // at full rate, the half-rate filters' delay at half rate.
        const int declaredDelay = int(hd.GetAudioPresHdr(0)->nCodecDelay);
        EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, uint64_t(frames) * k.payload);

        const VerifyRun& v = run.verify;
        EXPECT_EQ(v.status, 0) << v.out;
        const std::string counted = std::to_string(frames) + " out of " + std::to_string(frames) + " frames";
        EXPECT_NE(v.out.find(counted + " verified successfully\n"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("\nStream passes verification with no errors.\n"), std::string::npos) << v.out;

        const Channels& dec = run.decoded;
        ASSERT_EQ(dec[0].size(), size_t(frames) * k.frame);
        std::vector<unsigned> full; // the LFE, coded on its own low-pass path, is left out
        for (unsigned c = 0; c < channels; ++c)
            if (k.tags[c] != 3) full.push_back(c);
        const unsigned lag = bestLag(dec, a, full, k.frame, total / 2, 5 * k.frame);
        EXPECT_EQ(bestLag(dec, a, full, total / 2, total - k.frame, 5 * k.frame), lag);
        EXPECT_NEAR(declaredDelay, int(lag), 2);
        Channels judged;
        for (unsigned c : full)
            judged.push_back(dec[c]);
        const std::vector<double> snr = alignedSnr(judged, a, lag, full);
        // Measured 14 to 19 dB (the chords' noise floor lies 36 dB under full scale and is not
        // all coded): the floor is 10 dB.
        for (size_t d = 0; d < snr.size(); ++d) {
            std::printf("%s channel %u: lag %u samples, SNR %.1f dB\n", k.name, full[d], lag, snr[d]);
            EXPECT_GT(snr[d], 10.0) << "channel " << full[d];
        }
    }
}

// ---- low-bit-rate encodes of 176.4 and 192 kHz input ----

// Input channels of a layout: indices of kTags, in the stream's channel order.
const std::vector<unsigned> kLbrStereoTags{0, 1}, kLbrFiveOneTags{0, 1, 2, 3, 4, 5};
// The steady tone of each channel of kTags (Hz; whole periods in a tenth of a second) and the
// level of every tone, -12 dB under full scale.
const double kLbrToneHz[6] = {1000, 1500, 2000, 60, 2500, 3000};
constexpr double kLbrToneLevel = 0.25;
// The programme: tones for half a second, then a second of music.
constexpr double kLbrToneSeconds = 0.5, kLbrMusicSeconds = 1.0;

// Music: per channel a line of notes of its own instrument (a harmonic tone under an
// attack-decay envelope, eight notes a second, a phrase of a major scale), the LFE a bass line,
// with a noise floor 60 dB down. Everything lies below 12 kHz, so the programme is the same
// at every rate it is rendered at.
double lbrMusic(unsigned tag, double t, uint32_t& noise) {
    static const double scale[8] = {1.0, 9.0 / 8, 5.0 / 4, 3.0 / 2, 5.0 / 3, 2.0, 9.0 / 4, 5.0 / 2};
    static const unsigned phrase[16] = {0, 2, 4, 3, 5, 4, 2, 1, 0, 3, 5, 7, 6, 4, 2, 0};
    const double base[6] = {262, 196, 330, 41, 220, 294};
    const unsigned harmonics[6] = {6, 4, 8, 1, 5, 7}; // the LFE's line within its band, below 110 Hz
    const double note = 0.125;
    const unsigned n = unsigned(t / note);
    const double u = t - n * note;
    const double f = base[tag] * scale[phrase[(n + 3 * tag) % 16]];
    const double env = (1.0 - std::exp(-u / 0.004)) * std::exp(-u / (0.05 + 0.02 * tag));
    double v = 0;
    for (unsigned h = 1; h <= harmonics[tag]; ++h)
        if (f * h < 12000) v += std::sin(2 * M_PI * f * h * t + h) / h;
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return 0.3 * env * v + 0.001 * (double(int32_t(noise)) / 2147483648.0);
}

// Tones, then music, 24-bit at `rate`, on the channels `tags`.
Audio lbrProgramme(const std::vector<unsigned>& tags, unsigned rate) {
    const unsigned tones = unsigned(kLbrToneSeconds * rate),
                   total = tones + unsigned(kLbrMusicSeconds * rate);
    Audio a{rate, 24, Channels(tags.size(), std::vector<int32_t>(total))};
    uint32_t noise = 2463534242u;
    for (size_t c = 0; c < tags.size(); ++c)
        for (unsigned i = 0; i < total; ++i) {
            const double t = double(i) / rate;
            const double v = i < tones ? kLbrToneLevel * std::sin(2 * M_PI * kLbrToneHz[tags[c]] * t)
                                       : lbrMusic(tags[c], t - kLbrToneSeconds, noise);
            a.samples[c][i] = int32_t(std::lround(std::clamp(v, -1.0, 1.0) * 8388607.0));
        }
    return a;
}

// What one decode of a stream gave: every channel's samples, and per channel the speaker its
// decoded buffer is labelled with and the rate it is decoded at (of the first frame).
struct LabelledDecode {
    Channels samples;
    std::vector<unsigned> masks;
    std::vector<int> rates;
};

LabelledDecode decodeLabelled(const std::string& path, unsigned channels) {
    LabelledDecode d;
    d.samples.resize(channels);
    std::string text;
    const auto frames = streammaker::DecodeFrames(path, channels, text, nullptr, [&](CKTLDecStream& s) {
        if (!d.masks.empty()) return;
        const CKTLDecEngine* first = s.GetFirstActiveAsset();
        const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
        for (unsigned c = 0; c < channels; ++c) {
            d.masks.push_back(lossy.m_DecBuffer[c].nChMask);
            d.rates.push_back(lossy.m_DecBuffer[c].nSampleRate);
        }
    });
    for (const auto& frame : frames)
        for (unsigned c = 0; c < channels; ++c)
            d.samples[c].insert(d.samples[c].end(), frame[c].begin(), frame[c].end());
    return d;
}

// The channel mask bit of each of kTags: L R C LFE Ls Rs.
const unsigned kTagMask[6] = {KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LFE1, KTL_CH_LS, KTL_CH_RS};

// Music figures of one decoded channel against its input.
struct MusicFigures {
    double snr, nmrMean, nmrWorst;
};

// One low-bit-rate encode of the programme through the server, its stream verified and decoded:
// per input channel the decoded channel labelled with its speaker, its tone's level (dB against
// the tone put in) and the loudest other channel's tone in it (dB against the same), and its
// music figures after the decode's lag.
struct LbrRateRun {
    unsigned payload = 0, frames = 0, samplesPerFrame = 0, maxRate = 0;
    std::vector<double> toneDb, crossDb;
    std::vector<MusicFigures> music;
};

class LbrRateServer : public EncodeServer {
  protected:
    // Encodes `a` (channels `tags`) at `bitRate` with `lbrLines`; fails the test on any fault of
    // the run itself (job, verification, labels, rate).
    void run(const char* name, const std::vector<unsigned>& tags, const Audio& a, unsigned bitRate,
             const char* lbrLines, LbrRateRun& r) {
        const unsigned channels = unsigned(tags.size());
        const std::string in = dir.path + "/" + name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, channels, false));
        const LbrServerCase k{name, tags, a.rate, 24, bitRate, "KTLHD_INTERNAL_TEST", lbrLines, 0, 0};
        const std::string cfg = dir.write(std::string(name) + ".cfg", lbrConfig(k));
        const std::string base = dir.path + "/" + name;
        const std::string stream = base + ".ktlhd";
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 300s);
        ++job;
        ASSERT_FALSE(ev.empty());
        ASSERT_EQ(ev.back(), xEvent(job, 0, "Encode completed successfully."))
            << ktltest::readFile(base + ".ktlhd_log.txt");

        CKTLHDFile hd;
        ASSERT_TRUE(readContainer(stream, hd));
        r.payload = hd.GetExtSSHdr()->nFramePayload;
        r.frames = hd.GetAudioPresHdr(0)->nNumFrames;
        r.samplesPerFrame = hd.GetAudioPresHdr(0)->nSamplesPerFrame;
        r.maxRate = hd.GetAudioPresHdr(0)->nMaxSampleRate;
        EXPECT_EQ(hd.GetStreamChunk()->nStreamSize, uint64_t(r.frames) * r.payload);

        const VerifyRun v = RunStreamVerify(stream);
        EXPECT_EQ(v.status, 0) << v.out;
        const std::string counted =
            std::to_string(r.frames) + " out of " + std::to_string(r.frames) + " frames";
        EXPECT_NE(v.out.find(counted + " verified successfully\n"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("\nStream passes verification with no errors.\n"), std::string::npos) << v.out;

        const LabelledDecode d = decodeLabelled(stream, channels);
        ASSERT_EQ(d.masks.size(), size_t(channels));
        ASSERT_EQ(d.samples[0].size(), size_t(r.frames) * r.samplesPerFrame);
        // Each input channel's decoded buffer: the one labelled with its speaker, at the rate the
        // stream declares.
        std::vector<unsigned> at(channels);
        for (unsigned c = 0; c < channels; ++c) {
            const auto found = std::find(d.masks.begin(), d.masks.end(), kTagMask[tags[c]]);
            ASSERT_NE(found, d.masks.end()) << kTags[tags[c]][0];
            at[c] = unsigned(found - d.masks.begin());
            EXPECT_EQ(d.rates[at[c]], int(a.rate)) << kTags[tags[c]][0];
        }
        // The lag of the decode, from the full-band channels' music.
        const unsigned musicStart = unsigned(kLbrToneSeconds * a.rate);
        std::vector<unsigned> full;
        Channels ordered;
        for (unsigned c = 0; c < channels; ++c) {
            ordered.push_back(d.samples[at[c]]);
            if (tags[c] != 3) full.push_back(c);
        }
        const unsigned lag = bestLag(ordered, a, full, musicStart, musicStart + a.rate / 2, a.rate / 100);
        // Tones: a tenth of a second from a quarter of a second on.
        const size_t from = a.rate / 4 + lag, n = a.rate / 10;
        const double put = kLbrToneLevel * 8388607.0;
        for (unsigned c = 0; c < channels; ++c) {
            r.toneDb.push_back(
                20 * std::log10(toneAmplitude(ordered[c], from, n, kLbrToneHz[tags[c]], a.rate) / put));
            double cross = 0;
            for (unsigned o = 0; o < channels; ++o)
                if (o != c)
                    cross = std::max(cross, toneAmplitude(ordered[c], from, n, kLbrToneHz[tags[o]], a.rate));
            r.crossDb.push_back(20 * std::log10(std::max(cross, 1e-3) / put));
        }
        // Music: from a tenth of a second into it (past the coder's transient after the tones) to
        // a tenth of a second before the end.
        const size_t mFrom = musicStart + a.rate / 10, mTo = a.samples[0].size() - a.rate / 10;
        for (unsigned c = 0; c < channels; ++c) {
            std::vector<double> ref, test;
            for (size_t i = mFrom; i < mTo; ++i) {
                ref.push_back(a.samples[c][i] / 8388608.0);
                test.push_back(ordered[c][i + lag] / 8388608.0);
            }
            const ktlquality::Measures m = ktlquality::Measure(ref, test, int(a.rate), 0);
            r.music.push_back({m.dSNR, m.dNMRMean, m.dNMRWorst});
        }
    }
    int job = 0;
};

// Every tone at its level within a decibel and another channel's tone 30 dB under it at most in
// each decoded channel; the music of every full-band channel above the 10 dB floor the other
// low-bit-rate encodes hold.
void expectTonesAndMusic(const LbrRateRun& r, const std::vector<unsigned>& tags) {
    for (size_t c = 0; c < tags.size(); ++c) {
        const char* spk = kTags[tags[c]][0];
        EXPECT_NEAR(r.toneDb[c], 0.0, 1.0) << spk;
        EXPECT_LT(r.crossDb[c], -30.0) << spk;
        if (tags[c] != 3) {
            EXPECT_GT(r.music[c].snr, 10.0) << spk;
        }
    }
}

// Low-bit-rate encodes of 176.4 and 192 kHz input on the internal target, which checks no rate:
// stereo and 5.1, coded at the input rate (frames of 16384 samples) and at half of it (8192
// there, the same 16384 at the input rate), through the server. Every frame is one payload of
// the size the bit rate gives, the stream passes verification and decodes at the input rate
// with every channel on its speaker (expectTonesAndMusic). The music's SNR and noise-to-mask
// ratio are printed beside those of an encode of the same programme at 96 kHz with the same
// bits per second per channel, which is held to the same checks.
TEST_F(LbrRateServer, LowBitRateEncodesAbove96kHzDecodeAtTheirRateOnEverySpeaker) {
    // Payload: (bit rate / 8) x N / coding rate, rounded down to even and then to a multiple of
    // 4; N = 16384 at 176.4 and 192 kHz, 8192 at their halves and at 96 kHz.
    struct Layout {
        const char* name;
        const std::vector<unsigned>& tags;
        unsigned bitRate, payload96, payload176;
    } layouts[] = {{"Stereo", kLbrStereoTags, 192000, 2048, 2228},
                   {"FiveOne", kLbrFiveOneTags, 480000, 5120, 5572}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string ref = std::string("Ref96k") + l.name;
        LbrRateRun r96;
        ASSERT_NO_FATAL_FAILURE(run(ref.c_str(), l.tags, lbrProgramme(l.tags, 96000), l.bitRate, "", r96));
        expectTonesAndMusic(r96, l.tags);
        EXPECT_EQ(r96.payload, l.payload96);
        EXPECT_EQ(r96.samplesPerFrame, 8192u);
        for (unsigned rate : {176400u, 192000u})
            for (bool half : {false, true}) {
                const std::string name =
                    std::string(l.name) + std::to_string(rate) + (half ? "Half" : "Full");
                SCOPED_TRACE(name);
                LbrRateRun r;
                ASSERT_NO_FATAL_FAILURE(run(name.c_str(), l.tags, lbrProgramme(l.tags, rate), l.bitRate,
                                            half ? " BAND_LIMIT_RATIO = 0.5\n" : " BAND_LIMIT_RATIO = 1.0\n",
                                            r));
                EXPECT_EQ(r.payload, rate == 192000 ? l.payload96 : l.payload176);
                EXPECT_EQ(r.samplesPerFrame, 16384u);
                EXPECT_EQ(r.maxRate, rate);
                for (size_t c = 0; c < l.tags.size(); ++c) {
                    const char* spk = kTags[l.tags[c]][0];
                    std::printf("%s %s: tone %.2f dB (96 kHz %.2f), others %.1f dB; music SNR %.2f dB "
                                "(96 kHz %.2f), NMR mean %.2f dB (%.2f), worst %.2f dB (%.2f); payload %u\n",
                                name.c_str(), spk, r.toneDb[c], r96.toneDb[c], r.crossDb[c], r.music[c].snr,
                                r96.music[c].snr, r.music[c].nmrMean, r96.music[c].nmrMean,
                                r.music[c].nmrWorst, r96.music[c].nmrWorst, r.payload);
                }
                expectTonesAndMusic(r, l.tags);
            }
    }
}

// Input rates beyond what the low-bit-rate coder takes (8000 to 192000 Hz) are refused as the
// encoder starts: the job fails, its log says why, and no stream is written.
TEST_F(LbrRateServer, ALowBitRateEncodeAbove192kHzIsRefusedBeforeAnythingIsWritten) {
    const LbrServerCase k{"Internal384k", {0, 1}, 384000, 24, 384000, "KTLHD_INTERNAL_TEST", "", 0, 0};
    const Audio a = makeAudio(2, k.rate, k.bits, k.rate / 4);
    const std::string in = dir.path + "/input384.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const std::string cfg = dir.write("lbr384.cfg", lbrConfig(k));
    const std::string base = dir.path + "/Lbr384";
    const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base), 60s);
    ASSERT_FALSE(ev.empty());
    EXPECT_TRUE(moduleError(ev.back(), 1, 8000, "Encoder: ")) << ev.back();
    EXPECT_EQ(streamFilesLeft(dir.path, "Lbr384"), std::vector<std::string>{});
    const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
    EXPECT_NE(log.find("Invalid sample rate 384000: must be 8000 <= samplerate <= 192000"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Error initializing XLBR encoder!"), std::string::npos) << log;
}

// A low-bit-rate encode cancelled while under way: X 1 and nothing left behind.
TEST_F(HeldEncodeServer, ACancelledLowBitRateEncodeLeavesNothingBehind) {
    const Audio a = makeAudio(2, 48000, 16, 48000 * 4);
    const std::string in = dir.path + "/held_lbr.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const LbrServerCase k{"held", {0, 1}, 48000, 16, 96000, "BD", "", 1024, 4096};
    const std::string cfg = dir.write("lbr.cfg", lbrConfig(k));
    const std::string base = dir.path + "/CancelledLbr";
    ASSERT_TRUE(client.send("E E " + quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base)));
    EXPECT_EQ(client.nextEvent(10s), std::optional<std::string>("J      1 "));
    ASSERT_TRUE(srv.waitForOutput("encode 1 held\n", 60s)) << srv.output();
    cancelFirstAndExpectNothingLeft(client, dir.path, base, "CancelledLbr");
}

} // namespace

// A lossless stereo mixing asset on Blu-ray whose MIXCONFIG mixes its two inputs into three
// outputs, each input feeding outputs other than its own (L into C and R, R into C and L): the
// encode completes through the server, the stream passes verification and decodes to its input
// exactly.
TEST_F(EncodeServer, AMixingAssetWhoseInputsFeedOtherOutputsEncodesAndVerifies) {
    const Audio a = makeAudio(2, 48000, 24, 48000 * 2);
    std::string inputs;
    for (unsigned c = 0; c < 2; ++c) {
        const std::string p = dir.path + "/" + kTags[c][0] + ".wav";
        ASSERT_TRUE(writePcm(p, a, c, 1, false));
        inputs += quoted(p) + " ";
    }
    const std::string cfg = dir.write(
        "mix.cfg",
        "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
        " SAMPLERATE = 48000\n BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
        "BEGIN MATRIX mix\nINPUT L R\n"
        "KTL_CHCFG_LEFT = [0.0] INF 6.0\nKTL_CHCFG_RIGHT = [0.0] 3.0 INF\nKTL_CHCFG_CENTER = [0.0] 9.0 12.0\n"
        "END MATRIX\n"
        "BEGIN MIXCONFIG\n mix\nEND MIXCONFIG\n"
        "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n MIXING_ASSET\n TIMECODE RATE = 24\n TIMECODE START = "
        "01:00:00:00\n"
        " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n");
    const std::string base = dir.path + "/Mix";
    const auto ev =
        encode(inputs + "-f" + quoted(cfg) + " -s24 -t01:00:00:00 -w01:00:02:00 -o" + quoted(base));
    ASSERT_FALSE(ev.empty());
    ASSERT_EQ(ev.back(), xEvent(1, 0, "Encode completed successfully.")) << srv.output();
    const VerifyRun v = RunStreamVerify(base + ".ktlhd");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
    EXPECT_TRUE(decodesToInput(base + ".ktlhd", a));
}

namespace {

// Lossless-only layouts through the server: every layout the encoder accepts without a core,
// in one channel set or in several, each set after the first mixed by a matrix of its own into
// the sets before it (an embedded down-mix). The inputs reach every set at one depth, so the
// sets share it: a later set narrower than the first is refused as the encoder starts.
struct Spk {
    const char* tag;
    const char* cfg;
};

const Spk kSL{"L", "KTL_CHCFG_LEFT"}, kSR{"R", "KTL_CHCFG_RIGHT"}, kSC{"C", "KTL_CHCFG_CENTER"},
    kSLfe{"LFE", "KTL_CHCFG_LFE_1"}, kSLs{"Ls", "KTL_CHCFG_SRRD_LEFT"}, kSRs{"Rs", "KTL_CHCFG_SRRD_RIGHT"},
    kSLsr{"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"}, kSRsr{"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"},
    kSLss{"Lss", "KTL_CHCFG_SIDE_SRRD_LEFT"}, kSRss{"Rss", "KTL_CHCFG_SIDE_SRRD_RIGHT"},
    kSLw{"Lw", "KTL_CHCFG_LEFT_WIDE"}, kSRw{"Rw", "KTL_CHCFG_RIGHT_WIDE"},
    kSCs{"Cs", "KTL_CHCFG_SRRD_CENTER"};

struct LayoutRow {
    const char* name;
    unsigned rate, bits;
    std::vector<std::vector<Spk>> sets;
    const char* lossless = ""; // further lines of the first set's LOSSLESS section
};

unsigned channelsOf(const LayoutRow& k) {
    unsigned n = 0;
    for (const auto& s : k.sets)
        n += unsigned(s.size());
    return n;
}

// Set s > 0 mixes its channel (r mod its channel count) into row r of the sets before it at
// -6 dB, every row scaled by -3 dB.
std::string layoutConfig(const LayoutRow& k) {
    std::string s;
    for (size_t i = 0; i < k.sets.size(); ++i) {
        s += "BEGIN CHSETOBJ set" + std::to_string(i) + "\n";
        for (const Spk& c : k.sets[i])
            s += std::string(" CHANNEL ") + c.tag + " " + c.cfg + "\n";
        s += " BITWIDTH = " + std::to_string(k.bits) + "\n SAMPLERATE = " + std::to_string(k.rate) + "\n";
        if (i == 0)
            s += std::string(" BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n") + k.lossless +
                 " END LOSSLESS\n";
        else
            s += " DOWNMIX_MATRIX = Mix" + std::to_string(i) + "\n";
        s += "END CHSETOBJ\n";
    }
    for (size_t i = 1; i < k.sets.size(); ++i) {
        s += "BEGIN MATRIX Mix" + std::to_string(i) + "\nINPUT";
        for (const Spk& c : k.sets[i])
            s += std::string(" ") + c.tag;
        s += "\n";
        size_t row = 0;
        for (size_t p = 0; p < i; ++p)
            for (const Spk& out : k.sets[p]) {
                s += std::string(out.tag) + " = 3.0";
                for (size_t c = 0; c < k.sets[i].size(); ++c)
                    s += c == row % k.sets[i].size() ? " 6.0" : " INF";
                s += "\n";
                ++row;
            }
        s += "END MATRIX\n";
    }
    s += "BEGIN PACKAGE\n";
    for (size_t i = 0; i < k.sets.size(); ++i)
        s += " set" + std::to_string(i) + "\n";
    return s + " MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n"
               " TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
}

// Writes each channel of `a` as a mono WAV named after the row and the channel's tag and
// returns the command's input list; empty when a file cannot be written.
std::string writeLayoutInputs(const std::string& folder, const LayoutRow& k, const Audio& a) {
    std::string list;
    unsigned ch = 0;
    for (const auto& set : k.sets)
        for (const Spk& c : set) {
            const std::string p = folder + "/" + k.name + "_" + c.tag + ".wav";
            if (!writePcm(p, a, ch++, 1, false)) return "";
            list += "\"" + p + "\" ";
        }
    return list;
}

// Every accepted lossless-only layout: the server reports success, the verifier passes the
// stream, and our decoder gives back every input channel exactly. 6.1 with the centre
// surround in a set of its own (a layout without a down-mix table of the decoder) at 48, 96
// and 192 kHz among them. A suite of its own, for the time its encodes take.
class LosslessLayoutServer : public EncodeServer {};

TEST_F(LosslessLayoutServer, EveryAcceptedLosslessLayoutEncodesVerifiesAndDecodesToItsInput) {
    const std::vector<Spk> front{kSL, kSR}, fiveOne{kSL, kSR, kSC, kSLfe, kSLs, kSRs}, backs{kSLsr, kSRsr},
        sevenOne{kSL, kSR, kSC, kSLfe, kSLs, kSRs, kSLsr, kSRsr};
    const LayoutRow rows[] = {
        // One set.
        {"Mono48k", 48000, 24, {{kSC}}},
        {"Stereo48k", 48000, 24, {front}},
        {"FiveOne48k", 48000, 24, {fiveOne}},
        {"FiveOneRear48k", 48000, 24, {{kSL, kSR, kSC, kSLfe, kSLsr, kSRsr}}},
        {"SevenZero48k", 48000, 24, {{kSC, kSL, kSR, kSLs, kSRs, kSLsr, kSRsr}}},
        {"SevenOneSides48k", 48000, 24, {{kSL, kSR, kSC, kSLfe, kSLss, kSRss, kSLsr, kSRsr}}},
        {"WidePair48k", 48000, 24, {{kSLw, kSRw}}},
        {"SevenOne192k", 192000, 24, {sevenOne}},
        {"SevenOne176k16", 176400, 16, {sevenOne}},
        // Two sets, the second mixed into the first.
        {"Split26at48k", 48000, 24, {front, {kSC, kSLfe, kSLs, kSRs, kSLsr, kSRsr}}},
        {"Split62at96k", 96000, 24, {fiveOne, backs}},
        {"Split62at192k", 192000, 24, {fiveOne, backs}},
        {"Split44at176k", 176400, 24, {{kSL, kSR, kSC, kSLfe}, {kSLs, kSRs, kSLsr, kSRsr}}},
        {"Split62at32k", 32000, 24, {fiveOne, backs}},
        {"Split22at44k16", 44100, 16, {front, backs}},
        // 6.1: the 5.1 set and the centre surround in a set of its own.
        {"SixOne48k", 48000, 24, {fiveOne, {kSCs}}},
        {"SixOne96k", 96000, 24, {fiveOne, {kSCs}}},
        {"SixOne192k", 192000, 24, {fiveOne, {kSCs}}},
    };
    int job = 0;
    for (const LayoutRow& k : rows) {
        SCOPED_TRACE(k.name);
        // A quarter of a second and a bit: several frames at every rate, the last one short.
        const Audio a = makeAudio(channelsOf(k), k.rate, k.bits, k.rate / 4 + 123);
        const std::string inputs = writeLayoutInputs(dir.path, k, a);
        ASSERT_FALSE(inputs.empty());
        const std::string cfg = dir.write(std::string(k.name) + ".cfg", layoutConfig(k));
        const std::string base = dir.path + "/" + k.name;
        const EncodeRun run = encodeVerifyDecode(inputs + "-f" + quoted(cfg) + " -s24 -o" + quoted(base),
                                                 base + ".ktlhd", channelsOf(k), 300s);
        ++job;
        ASSERT_FALSE(run.events.empty());
        ASSERT_EQ(run.events.back(), xEvent(job, 0, "Encode completed successfully.")) << srv.output();
        EXPECT_EQ(run.verify.status, 0) << run.verify.out;
        EXPECT_NE(run.verify.out.find("\nStream passes verification with no errors.\n"), std::string::npos)
            << run.verify.out;
        EXPECT_TRUE(decodesToInput(run.decoded, a));
    }
}

// The written stream of one encode through an encserver whose encodes code their lossless frames
// with `threads` worker threads (KTLENC_THREADS, read by the server as it encodes); empty when the
// server fails to start or the encode does not succeed (which the test reports).
std::string encodeThroughServerWithThreads(unsigned threads, const std::string& command,
                                           const std::string& stream) {
    const char* old = std::getenv("KTLENC_THREADS");
    const std::string before = old != nullptr ? old : "";
    setenv("KTLENC_THREADS", std::to_string(threads).c_str(), 1);
    ServerProcess srv;
    const bool started = srv.start(KTL_ENCSERVER);
    if (old != nullptr)
        setenv("KTLENC_THREADS", before.c_str(), 1);
    else
        unsetenv("KTLENC_THREADS");
    EXPECT_TRUE(started);
    if (!started) return "";
    EXPECT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
    ProtocolClient client;
    EXPECT_TRUE(client.open(4444));
    EXPECT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();
    std::string last;
    if (client.send("E E " + command)) {
        while (auto e = client.nextEvent(300s)) {
            last = *e;
            if ((*e)[0] == 'X') break;
        }
    }
    client.send("X");
    EXPECT_TRUE(exitedCleanly(srv.waitExit(30s))) << srv.output();
    EXPECT_EQ(last, xEvent(1, 0, "Encode completed successfully.")) << threads << " threads\n"
                                                                    << srv.output();
    if (last != xEvent(1, 0, "Encode completed successfully.")) return "";
    const std::string bytes = ktltest::readFile(stream);
    unlink(stream.c_str());
    return bytes;
}

// Scalable LSBs: each channel's LSB count follows from the frame before it. An encode through
// the server writes the same bytes with one worker thread as with two and eight, and the stream
// verifies and decodes to its input.
TEST(EncodeServerThreads, AScalableLsbEncodeWritesTheSameBytesAtEveryThreadCount) {
    TempDir dir("/tmp/ktl_encode_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    const LayoutRow rows[] = {
        {"ScalableLsb51", 48000, 24, {{kSL, kSR, kSC, kSLfe, kSLs, kSRs}}, "  SCALEABLE_LSB\n"},
        {"ScalableLsb96", 96000, 24, {{kSL, kSR}}, "  SCALEABLE_LSB\n"},
    };
    for (const LayoutRow& k : rows) {
        SCOPED_TRACE(k.name);
        // A second and a half: dozens of frames, so that frames are coded side by side.
        const Audio a = makeAudio(channelsOf(k), k.rate, k.bits, k.rate * 3 / 2);
        const std::string inputs = writeLayoutInputs(dir.path, k, a);
        ASSERT_FALSE(inputs.empty());
        const std::string cfg = dir.write(std::string(k.name) + ".cfg", layoutConfig(k));
        const std::string base = dir.path + "/" + k.name;
        const std::string command = inputs + "-f\"" + cfg + "\" -s24 -o\"" + base + "\"";
        const std::string serial = encodeThroughServerWithThreads(1, command, base + ".ktlhd");
        ASSERT_FALSE(serial.empty());
        for (unsigned threads : {2u, 8u}) {
            const std::string parallel = encodeThroughServerWithThreads(threads, command, base + ".ktlhd");
            ASSERT_FALSE(parallel.empty()) << threads << " threads";
            // Compared as a flag, not as text: the streams are megabytes.
            EXPECT_TRUE(parallel == serial) << "the stream differs at " << threads << " threads";
        }
        writeBytes(base + ".ktlhd", serial);
        const VerifyRun v = RunStreamVerify(base + ".ktlhd");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_TRUE(decodesToInput(base + ".ktlhd", a));
    }
}

} // namespace

namespace {

// Configurations of the lossless and lossy roads through the server, each input channel a tone
// of its own (a second one above 24 kHz at 96 kHz) at a known level:
//  - "SixOneEsOverAStereoCore": 6.1 ES as an embedded stereo over a stereo core, L R in the first
//    set (the core's pair), C Ls Rs LFE in the second mixed into the pair, the centre surround in
//    a third set with the legacy ES matrix. The whole decode is the input exactly; the core alone
//    is the down-mix as the matrices nest it: L' = sL (L + gC + gLs') with Ls' = Ls + e Cs, every
//    gain, row scale and e at -3 dB (0.708), so L, C and Ls at 0.708 and Cs at 0.708 x 0.708 of
//    their input in L (R, C, Rs and Cs in R), the LFE and the other side in neither.
//  - "SixOne96OnBluRay": 6.1 at 96 kHz on BD at 3072 kbit/s, above the core's cap: X96 beside the
//    centre surround alone in an XXCh slot. Each input channel's tones come out, at their levels,
//    on the decoded buffer labelled with that channel's speaker, and nothing of another channel's.
//  - "StereoCore384BeneathEmbeddedStereo": 5.1 lossless with its stereo down-mix embedded over a
//    384 kbit/s stereo core (192 kbit/s for each of the two channels it codes). Exact, and the
//    core alone is the down-mix of the matrix: L, C and Ls at 0.708 in L, R, C and Rs in R.
// Every stream passes the verifier.
struct BranchRow {
    const char* name;
    std::string config;
    unsigned rate;
    std::vector<double> hz;                    // the tone of each input channel
    std::vector<unsigned> speaker;             // each input channel's speaker (KTL_CH_*)
    double amp;                                // of each tone, of full scale
    bool lossless;                             // exact decode; otherwise each tone found on its speaker
    std::vector<std::vector<double>> coreGain; // [L, R][input]: the core-only down-mix; none when empty
};

// The lossless configurations' text, as the encoder's own tests of them encode it. The legacy
// ES matrix takes the centre surround by its label "es" and the sets it mixes into by theirs (l r
// c sl sr lfe).
std::string embeddedStereoOverCore(const std::string& bitRate) {
    return "BEGIN CHSETOBJ front\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate +
           "\n END LOSSY\n BEGIN LOSSLESS\n  EMBED_STEREO\n END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL C KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n CHANNEL LFE KTL_CHCFG_LFE_1\n BITWIDTH = 24\n SAMPLERATE = "
           "48000\n"
           " DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT C Ls Rs LFE\nL = 3.0 3.0 3.0 INF INF\nR = 3.0 3.0 INF 3.0 INF\nEND "
           "MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

std::string sixOneEsEmbeddedStereo() {
    return "BEGIN CHSETOBJ front\n CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n BEGIN LOSSLESS\n  "
           "EMBED_STEREO\n"
           " END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL c KTL_CHCFG_CENTER\n CHANNEL sl KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n CHANNEL lfe KTL_CHCFG_LFE_1\n BITWIDTH = 24\n SAMPLERATE = "
           "48000\n"
           " DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ es\n CHANNEL es KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
           " DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT c sl sr lfe\nl = 3.0 3.0 3.0 INF INF\nr = 3.0 3.0 INF 3.0 INF\nEND "
           "MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n es\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

// 6.1 at 96 kHz: the 7.1 configuration with the centre surround alone in the second set.
std::string sixOne96(const std::string& bitRate) {
    std::string text = encbench::SevenOneConfig(encbench::kSilentRearRows, bitRate);
    for (size_t at; (at = text.find("SAMPLERATE = 48000")) != std::string::npos;)
        text.replace(at, 18, "SAMPLERATE = 96000");
    const std::string rear =
        " CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr KTL_CHCFG_REAR_SRRD_RIGHT\n";
    text.replace(text.find(rear), rear.size(), " CHANNEL Cs KTL_CHCFG_SRRD_CENTER\n");
    text.replace(text.find("INPUT Lsr Rsr"), 13, "INPUT Cs");
    for (size_t at; (at = text.find(" INF INF\n")) != std::string::npos;)
        text.replace(at, 9, " INF\n");
    return text;
}

// The upper tone of a 96 kHz input channel, above the core's band; none for the LFE.
double upperTone(const BranchRow& k, unsigned c) {
    return k.rate == 96000 && k.speaker[c] != KTL_CH_LFE1 ? 26000.0 + 800.0 * c : 0.0;
}

// Decodes the stream into `channels` buffers and each buffer's speaker, from the first frame
// whose buffers are all labelled (0 for a buffer never labelled).
Channels decodeWithSpeakers(const std::string& stream, unsigned channels, std::vector<unsigned>& speakers,
                            const CKTLDecConfig* config = nullptr) {
    std::string log;
    speakers.assign(channels, 0);
    bool labelled = false;
    const auto frames = streammaker::DecodeFrames(stream, channels, log, config, [&](CKTLDecStream& d) {
        if (labelled) return;
        const CKTLDecEngine* e = d.GetFirstActiveAsset();
        const CDecLossyEngine& lossy = e != nullptr ? *e->m_pLossyEngine : d.LossyEngine();
        labelled = true;
        for (unsigned c = 0; c < channels; ++c) {
            unsigned m = 0;
            speakers[c] = lossy.m_DecBuffer[c].GetChMask(m) ? m : 0;
            labelled = labelled && speakers[c] != 0;
        }
    });
    EXPECT_FALSE(frames.empty()) << log;
    Channels out(channels);
    for (const auto& f : frames)
        for (unsigned c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), f[c].begin(), f[c].end());
    return out;
}

TEST_F(EncodeServer, BranchConfigurationsVerifyAndDecodeExactlyOrOnTheirSpeakers) {
    const double g = std::pow(10.0, -3.0 / 20.0);
    const BranchRow rows[] = {
        {"SixOneEsOverAStereoCore",
         sixOneEsEmbeddedStereo(),
         48000,
         {500, 700, 1100, 1300, 1700, 60, 1900},
         {KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1, KTL_CH_CS},
         0.15,
         true,
         {{g, 0, g, g, 0, 0, g * g}, {0, g, g, 0, g, 0, g * g}}},
        {"SixOne96OnBluRay",
         sixOne96("3072000"),
         96000,
         {500, 1000, 1500, 60, 2500, 3000, 3500},
         {KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LFE1, KTL_CH_LS, KTL_CH_RS, KTL_CH_CS},
         0.25,
         false,
         {}},
        {"StereoCore384BeneathEmbeddedStereo",
         embeddedStereoOverCore("384000"),
         48000,
         {500, 700, 1100, 1300, 1700, 60},
         {KTL_CH_L, KTL_CH_R, KTL_CH_C, KTL_CH_LS, KTL_CH_RS, KTL_CH_LFE1},
         0.2,
         true,
         {{g, 0, g, g, 0, 0}, {0, g, g, 0, g, 0}}},
    };
    int job = 0;
    for (const BranchRow& k : rows) {
        SCOPED_TRACE(k.name);
        const unsigned n = unsigned(k.hz.size());
        Audio a{k.rate, 24, Channels(n, std::vector<int32_t>(k.rate * 2))};
        for (unsigned c = 0; c < n; ++c)
            for (size_t i = 0; i < a.samples[c].size(); ++i) {
                const double t = double(i) / k.rate;
                double v = k.amp * std::sin(2 * M_PI * k.hz[c] * t);
                if (upperTone(k, c) > 0) v += 0.08 * std::sin(2 * M_PI * upperTone(k, c) * t);
                a.samples[c][i] = int32_t(std::lround(v * 8388607.0));
            }
        const std::string in = dir.path + "/" + k.name + ".wav";
        ASSERT_TRUE(writePcm(in, a, 0, n, false));
        const std::string cfg = dir.write(std::string(k.name) + ".cfg", k.config);
        const std::string base = dir.path + "/" + k.name;
        const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base));
        ASSERT_FALSE(ev.empty());
        ASSERT_EQ(ev.back(), xEvent(++job, 0, "Encode completed successfully.")) << srv.output();
        const std::string stream = base + ".ktlhd";
        const VerifyRun v = RunStreamVerify(stream);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;

        // A steady stretch of 0.1 s (whole periods of every tone) a second into the input, well
        // past the codec delay.
        const size_t from = k.rate, span = k.rate / 10;
        const auto level = [&](const std::vector<int32_t>& x, double hz) {
            return toneAmplitude(x, from, span, hz, k.rate) / 8388607.0;
        };
        if (k.lossless) {
            EXPECT_TRUE(decodesToInput(stream, a));
        } else {
            std::vector<unsigned> speakers;
            const Channels dec = decodeWithSpeakers(stream, 9, speakers);
            for (unsigned c = 0; c < n; ++c) {
                SCOPED_TRACE(c);
                const auto at = std::find(speakers.begin(), speakers.end(), k.speaker[c]);
                ASSERT_NE(at, speakers.end()) << "no decoded buffer on the speaker of input " << c;
                const std::vector<int32_t>& out = dec[size_t(at - speakers.begin())];
                ASSERT_GE(out.size(), from + span);
                EXPECT_NEAR(level(out, k.hz[c]) / k.amp, 1.0, 0.04);
                if (upperTone(k, c) > 0) {
                    EXPECT_NEAR(level(out, upperTone(k, c)) / 0.08, 1.0, 0.1);
                }
                for (unsigned o = 0; o < n; ++o) {
                    if (o == c) continue;
                    EXPECT_LT(level(out, k.hz[o]), 0.004) << "input " << o;
                    if (upperTone(k, o) > 0) {
                        EXPECT_LT(level(out, upperTone(k, o)), 0.004) << "input " << o;
                    }
                }
            }
        }
        if (!k.coreGain.empty()) {
            CKTLDecConfig coreOnly;
            coreOnly.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
            std::vector<unsigned> speakers;
            const Channels core = decodeWithSpeakers(stream, 2, speakers, &coreOnly);
            EXPECT_EQ(speakers, (std::vector<unsigned>{KTL_CH_L, KTL_CH_R}));
            for (unsigned o = 0; o < 2; ++o) {
                ASSERT_GE(core[o].size(), from + span);
                for (unsigned c = 0; c < n; ++c) {
                    const double got = level(core[o], k.hz[c]) / k.amp;
                    if (k.coreGain[o][c] > 0)
                        EXPECT_NEAR(got / k.coreGain[o][c], 1.0, 0.03) << "input " << c << " in output " << o;
                    else
                        EXPECT_LT(got, 0.001) << "input " << c << " in output " << o;
                }
            }
        }
    }
}

} // namespace

namespace {

// What the extension substream header of one frame says of the first asset's mixing into
// mix-out configuration 0, keyed by the channel-mask bit of the mix-out channel: its main-audio
// scale and its coefficient from the asset's first channel, both Q15 (0 when absent).
struct MixFrame {
    std::map<uint32_t, uint32_t> scale, coeff;
    unsigned samples = 0; // the frame's duration in periods of its reference clock
};

uint32_t valueAt(const std::map<uint32_t, uint32_t>& m, uint32_t bit) {
    const auto at = m.find(bit);
    return at == m.end() ? 0 : at->second;
}

// The headers of every extension substream frame of a stream file, walked by their frame sizes
// from the first sync word, read back by the stream library's header reader.
std::vector<MixFrame> mixFrames(const std::string& path) {
    std::vector<MixFrame> frames;
    const std::string bytes = ktltest::readFile(path);
    const std::string sync("\x64\x58\x20\x25", 4);
    for (size_t at = bytes.find(sync); at != std::string::npos && bytes.compare(at, 4, sync) == 0;) {
        const size_t n = std::min<size_t>(bytes.size() - at, 8192);
        CKTLDecFrameBuffer r;
        r.m_bOwnBuffer = true;
        if (!r.FillFrameBuffer(reinterpret_cast<const unsigned char*>(bytes.data() + at), unsigned(n), 1))
            break;
        r.ResetReader();
        CKTLSubStrmHdr h;
        if (!h.UnpackSubStreamHeader(&r) || h.nuExtSSFsize == 0) break;
        MixFrame f;
        f.samples = h.nuExSSFrameDurationPeriods;
        const CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
        KTLMainAudioScaleTable s{};
        if (a != nullptr && CKTLAssetMixQuery::GetMainAudioScaleTable(*a, 0, s))
            for (unsigned row = 0; row < 9 && s[row][0] != 0; ++row)
                f.scale[s[row][0]] = s[row][1];
        KTLMixCoeffTable m{};
        unsigned channels = 0;
        if (a != nullptr && CKTLAssetMixQuery::GetMixCoeffTable(*a, 0, 0, channels, m))
            for (unsigned row = 0; row < 9 && m[row][0] != 0; ++row)
                f.coeff[m[row][0]] = m[row][1];
        frames.push_back(f);
        at += h.nuExtSSFsize;
    }
    return frames;
}

// The Q15 gain of an attenuation in dB on the 6-bit scale: code 61 is 0 dB, half a dB a code down
// to -15 dB (code 31), a dB a code down to -30 dB (16), two dB a code below; the table entry of a
// code is (code - 1) x 4.
uint32_t q15(double dB) {
    const double a = std::fabs(dB);
    const int code = a <= 15   ? int(std::lround(61 - 2 * a))
                     : a <= 30 ? int(std::lround(31 - (a - 15)))
                               : int(std::lround(16 - (a - 30) / 2));
    // Code 1 (-60 dB and below) reads back as no contribution at all.
    return code <= 1 ? 0 : CKTLSubStrmHdr::nDmixCoeffTable[(code - 1) * 4];
}

// Channel-mask bits of the mix-out channels the mixing matrix below feeds.
constexpr uint32_t kMaskC = 1, kMaskL = 2, kMaskR = 4;

} // namespace

// Every flag of the encode command, through the real server, with and without it, judged by what
// it changes: the samples the stream holds (read back by the container reader and decoded), the
// files written, the log, and the mixing metadata of the written headers.
class EncodeFlagServer : public EncodeServer {};

TEST_F(EncodeFlagServer, EachEncodeFlagChangesWhatItGoverns) {
    // Two seconds of stereo at 48 kHz, 24 bits, lossless only: the decode is the input exactly.
    const unsigned kRate = 48000, kLen = 2 * kRate;
    const Audio a = makeAudio(2, kRate, 24, kLen);
    const std::string in = dir.path + "/in.wav";
    ASSERT_TRUE(writePcm(in, a, 0, 2, false));
    const std::string plain = dir.write("plain.cfg", losslessConfig(2, kRate, 24));
    // The same audio as a mono mixing asset named "c" (the commentary channel that mix
    // automation addresses), mixed by matrix MixMatrix0 into L and R at -6 dB and into C at 0 dB,
    // each output under a main-audio scale of 0 dB.
    const std::string mono = dir.path + "/c.wav";
    ASSERT_TRUE(writePcm(mono, a, 0, 1, false));
    const std::string mixing = dir.write(
        "mix.cfg",
        "BEGIN CHSETOBJ main\n CHANNEL c KTL_CHCFG_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
        " BEGIN LOSSLESS\n END LOSSLESS\nEND CHSETOBJ\n"
        "BEGIN MATRIX MixMatrix0\nINPUT c\nKTL_CHCFG_LEFT = [0.0] 6.0\nKTL_CHCFG_RIGHT = [0.0] 6.0\n"
        "KTL_CHCFG_CENTER = [0.0] 0.0\nEND MATRIX\n"
        "BEGIN MIXCONFIG\n MixMatrix0\nEND MIXCONFIG\n"
        "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n MIXING_ASSET\n TIMECODE RATE = 25\n TIMECODE START = "
        "01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n");
    // The same with a main-audio scale per mix-out channel, which a slot per primary channel needs.
    std::string perChannelText = ktltest::readFile(mixing);
    perChannelText.insert(perChannelText.find(" MIXING_ASSET"), " MULTIPLE_PRM_SCALE\n");
    const std::string perChannel = dir.write("mixEach.cfg", perChannelText);
    // Automation at 25 frames/s: slot 0 -9 dB, slot 1 -3 dB, slot 2 -12 dB, all the way.
    const std::string aaf =
        dir.write("mix.aut", "KTL-AUTOMATION 1\nrate 3\nslot\n0 -9\nslot\n0 -3\nslot\n0 -12\n");
    const std::string branches = dir.write("branch.txt", "01:00:00:00\n01:00:01:00\n");
    // Music disc: a stereo 16-bit core at 44.1 kHz.
    const Audio cd = makeAudio(2, 44100, 16, 44100);
    const std::string cdIn = dir.path + "/cd.wav";
    ASSERT_TRUE(writePcm(cdIn, cd, 0, 2, false));
    const std::string cdCfg = dir.write(
        "cd.cfg", "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
                  " BITWIDTH = 16\n SAMPLERATE = 44100\n BEGIN LOSSY\n  BITRATE = 1411200\n END LOSSY\n"
                  "END CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = CD\nEND PACKAGE\n");

    // The stream's samples against the input: the container's source-sample count, and the decode
    // after the container's delay holds input samples [from, from + count) exactly.
    auto holdsRange = [&](const std::string& stream, uint64_t from, uint64_t count) {
        CKTLHDFile hd;
        ASSERT_TRUE(readContainer(stream, hd));
        const CKTLHDAudioPresMetaHdr* p = hd.GetAudioPresHdr(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nNumSourceSamples, count);
        Audio part{a.rate, a.bits, Channels(2)};
        for (unsigned c = 0; c < 2; ++c)
            part.samples[c].assign(a.samples[c].begin() + long(from),
                                   a.samples[c].begin() + long(from + count));
        EXPECT_TRUE(decodesToInput(decodeFile(stream, 2), part, long(p->nCodecDelay)));
    };
    // Main-audio scales and coefficients of every frame of the mixing encode, in dB per mix-out
    // channel C, L, R.
    auto mixIs = [&](const std::vector<MixFrame>& frames, size_t first, size_t end, std::vector<double> scale,
                     std::vector<double> coeff) {
        ASSERT_LE(end, frames.size());
        const uint32_t bits[3] = {kMaskC, kMaskL, kMaskR};
        for (size_t f = first; f < end; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            for (unsigned k = 0; k < 3; ++k) {
                EXPECT_EQ(valueAt(frames[f].scale, bits[k]), q15(scale[k])) << "scale of bit " << bits[k];
                EXPECT_EQ(valueAt(frames[f].coeff, bits[k]), q15(coeff[k]))
                    << "coefficient of bit " << bits[k];
            }
        }
    };
    const std::vector<double> unscaled{0, 0, 0}, matrixMix{0, -6, -6};
    // The check of a mixing encode whose every frame carries these scales and coefficients.
    auto everyFrameMixes = [&](std::vector<double> scale, std::vector<double> coeff) {
        return [&, scale, coeff](const std::string& base) {
            const auto f = mixFrames(base + ".ktlhd");
            ASSERT_FALSE(f.empty());
            mixIs(f, 0, f.size(), scale, coeff);
        };
    };
    // An encode ending at 01:00:01:01, 49,920 samples in, half way into a block of 512 samples
    // (blocks are whole frames, of 512 samples or a multiple): the 256 samples that follow in the
    // decode are the input's with the last block read whole, silence with it cut.
    auto lastBlock = [&](const std::string& stream, bool whole) {
        CKTLHDFile hd;
        ASSERT_TRUE(readContainer(stream, hd));
        const size_t delay = hd.GetAudioPresHdr(0)->nCodecDelay, end = 49920, tail = 256;
        const Channels dec = decodeFile(stream, 2);
        for (unsigned c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            ASSERT_GE(dec[c].size(), delay + end + tail);
            EXPECT_TRUE(
                std::equal(a.samples[c].begin(), a.samples[c].begin() + end, dec[c].begin() + long(delay)));
            const auto after = dec[c].begin() + long(delay + end);
            if (whole)
                EXPECT_TRUE(std::equal(after, after + tail, a.samples[c].begin() + end));
            else
                EXPECT_TRUE(std::all_of(after, after + tail, [](int32_t v) { return v == 0; }));
        }
    };

    // The file runs from 01:00:00:00 to 01:00:02:00 at 25 frames/s and the encode from its start
    // (a later -v overrides); -w equal to -u encodes to the end.
    const std::string tc = " -s25 -t01:00:00:00 -u01:00:02:00 -v01:00:00:00";
    struct Row {
        const char* name;
        std::string command;                                // inputs and flags, without -o
        std::string ext;                                    // the stream file the encode writes
        std::function<void(const std::string& base)> check; // base: the output path without extension
    };
    const Row rows[] = {
        // No flag but the configuration: the whole input, a log, no branch points.
        {"plain", quoted(in) + " -f" + quoted(plain) + " -s25", ".ktlhd",
         [&](const std::string& base) {
             holdsRange(base + ".ktlhd", 0, kLen);
             const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
             EXPECT_NE(log.find("Encode completed successfully."), std::string::npos) << log;
             EXPECT_EQ(log.find("BRANCH POINTS"), std::string::npos) << log;
         }},
        // -v: the encode starts 10 frames (at 25 frames/s, 1920 samples each) after -t.
        {"start", quoted(in) + " -f" + quoted(plain) + tc + " -w01:00:02:00 -v01:00:00:10", ".ktlhd",
         [&](const std::string& base) { holdsRange(base + ".ktlhd", 19200, kLen - 19200); }},
        // -s: the same timecodes at 24 frames/s, 2000 samples a frame.
        {"rate24",
         quoted(in) + " -f" + quoted(plain) + " -s24 -t01:00:00:00 -u01:00:02:00 -w01:00:02:00 -v01:00:00:10",
         ".ktlhd", [&](const std::string& base) { holdsRange(base + ".ktlhd", 20000, kLen - 20000); }},
        // -t: the file starts 10 frames before the hour, so an encode from the hour skips them.
        {"fileStart",
         quoted(in) + " -f" + quoted(plain) + " -s25 -t00:59:59:15 -u01:00:01:15 -w01:00:01:15 -v01:00:00:00",
         ".ktlhd", [&](const std::string& base) { holdsRange(base + ".ktlhd", 19200, kLen - 19200); }},
        // -w: the encode ends one second in (-r0: exactly there).
        {"end", quoted(in) + " -f" + quoted(plain) + tc + " -w01:00:01:00 -r0", ".ktlhd",
         [&](const std::string& base) { holdsRange(base + ".ktlhd", 0, kRate); }},
        // -u left at 00:00:00:00: the whole input, whatever -v and -w say.
        {"noFileEnd", quoted(in) + " -f" + quoted(plain) + " -s25 -t01:00:00:00 -v01:00:00:10 -w01:00:01:00",
         ".ktlhd", [&](const std::string& base) { holdsRange(base + ".ktlhd", 0, kLen); }},
        // -r0 cuts the last block at the end position; -r1, the default, reads it whole.
        {"cutLast", quoted(in) + " -f" + quoted(plain) + tc + " -w01:00:01:01 -r0", ".ktlhd",
         [&](const std::string& base) { lastBlock(base + ".ktlhd", false); }},
        {"wholeLast", quoted(in) + " -f" + quoted(plain) + tc + " -w01:00:01:01 -r1", ".ktlhd",
         [&](const std::string& base) { lastBlock(base + ".ktlhd", true); }},
        // -g0: no log.
        {"noLog", quoted(in) + " -f" + quoted(plain) + " -s25 -g0", ".ktlhd",
         [&](const std::string& base) {
             EXPECT_TRUE(ktltest::exists(base + ".ktlhd"));
             EXPECT_FALSE(ktltest::exists(base + ".ktlhd_log.txt"));
         }},
        // -y: the log lists the branch points within the encode and the list used.
        {"branch", quoted(in) + " -f" + quoted(plain) + tc + " -w01:00:02:00 -y" + quoted(branches), ".ktlhd",
         [&](const std::string& base) {
             const std::string log = ktltest::readFile(base + ".ktlhd_log.txt");
             EXPECT_NE(log.find("\nBRANCH POINTS\n"), std::string::npos) << log;
             EXPECT_NE(log.find("\n01:00:00:00\n01:00:01:00\n"), std::string::npos) << log;
             EXPECT_NE(log.find("CSV File used = " + branches), std::string::npos) << log;
         }},
        // A mixing asset without automation: the matrix's own scales and coefficients.
        {"mixPlain", quoted(mono) + " -f" + quoted(mixing) + " -s25", ".ktlhd",
         everyFrameMixes(unscaled, matrixMix)},
        // -j: a static attenuation of every primary channel's scale.
        {"attenuate", quoted(mono) + " -f" + quoted(mixing) + " -s25 -j6", ".ktlhd",
         everyFrameMixes({-6, -6, -6}, matrixMix)},
        // -k and -l: the attenuation grows from 0 dB over the first half second and falls back
        // to 0 dB over the last; the second between holds it.
        {"fade", quoted(mono) + " -f" + quoted(mixing) + " -s25 -j6 -k0.5 -l0.5", ".ktlhd",
         [&](const std::string& base) {
             const auto f = mixFrames(base + ".ktlhd");
             ASSERT_GE(f.size(), 8u);
             // The frames that hold the input (48 kHz, the reference clock's rate).
             const size_t frames = (kLen + f[0].samples - 1) / f[0].samples, mid = frames / 2;
             ASSERT_LE(frames, f.size());
             mixIs(f, mid, mid + 1, {-6, -6, -6}, matrixMix);
             EXPECT_EQ(valueAt(f.front().scale, kMaskL), q15(0));
             EXPECT_EQ(valueAt(f[frames - 1].scale, kMaskL), q15(0));
             for (size_t i = 1; i < frames; ++i) {
                 if (i <= mid)
                     EXPECT_LE(valueAt(f[i].scale, kMaskL), valueAt(f[i - 1].scale, kMaskL)) << "frame " << i;
                 else
                     EXPECT_GE(valueAt(f[i].scale, kMaskL), valueAt(f[i - 1].scale, kMaskL)) << "frame " << i;
             }
         }},
        // -jINF: 61 dB, below the scale's last step: no primary audio in the mix.
        {"silence", quoted(mono) + " -f" + quoted(mixing) + " -s25 -jINF", ".ktlhd",
         everyFrameMixes({-61, -61, -61}, matrixMix)},
        // -a with -AS: one automation slot for every primary channel.
        {"slotAll", quoted(mono) + " -f" + quoted(mixing) + " -s25 -a" + quoted(aaf) + " -AS0", ".ktlhd",
         everyFrameMixes({-9, -9, -9}, matrixMix)},
        // -a with -AL, -AR, -AC ...: a slot per primary channel.
        {"slotEach",
         quoted(mono) + " -f" + quoted(perChannel) + " -s25 -a" + quoted(aaf) +
             " -AL1 -AR0 -AC2 -AP2 -AQ2 -AB2",
         ".ktlhd", everyFrameMixes({-12, -3, -9}, matrixMix)},
        // -a with -P: the five mix coefficients of "c" from their slots.
        {"mixSlots",
         quoted(mono) + " -f" + quoted(mixing) + " -s25 -a" + quoted(aaf) + " -PL0 -PR1 -PC2 -PP2 -PQ2",
         ".ktlhd", everyFrameMixes(unscaled, {-12, -9, -3})},
        // Music disc without -d: the stream's 16-bit words byte-swapped behind a WAV header, as ".wav";
        // with -d1 the stream's bytes as coded behind the same header, as ".ktl".
        {"cdWrapped", quoted(cdIn) + " -f" + quoted(cdCfg) + " -s25", ".wav",
         [&](const std::string& base) {
             EXPECT_EQ(ktltest::readFile(base + ".wav").compare(0, 4, "RIFF"), 0);
             EXPECT_FALSE(ktltest::exists(base + ".ktl"));
         }},
        {"cdRaw", quoted(cdIn) + " -f" + quoted(cdCfg) + " -s25 -d1", ".ktl",
         [&](const std::string& base) {
             EXPECT_FALSE(ktltest::exists(base + ".wav"));
             std::string raw = ktltest::readFile(base + ".ktl");
             const std::string wrapped = ktltest::readFile(dir.path + "/cdWrapped.wav");
             ASSERT_GT(wrapped.size(), 44u);
             ASSERT_EQ(raw.size(), wrapped.size());
             EXPECT_EQ(raw.substr(0, 44), wrapped.substr(0, 44));
             EXPECT_NE(raw.substr(44), wrapped.substr(44));
             for (size_t i = 44; i + 1 < raw.size(); i += 2)
                 std::swap(raw[i], raw[i + 1]);
             EXPECT_TRUE(raw == wrapped) << raw.size() << " bytes";
         }},
    };
    int job = 0;
    for (const Row& k : rows) {
        SCOPED_TRACE(k.name);
        const std::string base = dir.path + "/" + k.name;
        const auto ev = encode(k.command + " -o" + quoted(base));
        ++job;
        const std::string done = xEvent(job, 0, "Encode completed successfully.");
        EXPECT_EQ(ev.empty() ? "" : ev.back(), done) << ktltest::readFile(base + k.ext + "_log.txt");
        if (ev.empty() || ev.back() != done) continue;
        EXPECT_TRUE(ktltest::exists(base + k.ext));
        k.check(base);
    }
}

namespace {

// 6.1 on Blu-ray: the 5.1 set (l r c lfe sl sr) and a second set holding the centre surround
// (es) alone, which the set's matrix folds into the surrounds at -3 dB, as the built-in legacy
// matrix does, but in XXCh at every rate (the legacy matrix takes XCh, which has no X96 beside
// it); with `scaled`, the matrix also scales every channel of the first set by -3 dB.
std::string sixOneFold(unsigned rate, const std::string& bitRate, bool scaled) {
    const std::string r = std::to_string(rate);
    std::string text =
        "BEGIN CHSETOBJ main\n CHANNEL l KTL_CHCFG_LEFT\n CHANNEL r KTL_CHCFG_RIGHT\n"
        " CHANNEL c KTL_CHCFG_CENTER\n CHANNEL lfe KTL_CHCFG_LFE_1\n"
        " CHANNEL sl KTL_CHCFG_SRRD_LEFT\n CHANNEL sr KTL_CHCFG_SRRD_RIGHT\n"
        " BITWIDTH = 24\n SAMPLERATE = " +
        r + "\n BEGIN LOSSY\n  BITRATE = " + bitRate +
        "\n END LOSSY\nEND CHSETOBJ\n"
        "BEGIN CHSETOBJ back\n CHANNEL es KTL_CHCFG_SRRD_CENTER\n BITWIDTH = 24\n SAMPLERATE = " +
        r + "\n DOWNMIX_MATRIX = Fold\nEND CHSETOBJ\n";
    const std::string s = scaled ? "3.0" : "0.0";
    text += "BEGIN MATRIX Fold\nINPUT es\nl = " + s + " INF\nr = " + s + " INF\nc = " + s +
            " INF\nlfe = " + s + " INF\nsl = " + s + " 3.0\nsr = " + s + " 3.0\nEND MATRIX\n";
    return text + "BEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

// The input channels' speakers, in the configuration's order.
const unsigned kSixOneSpeakers[7] = {KTL_CH_L,  KTL_CH_R,  KTL_CH_C, KTL_CH_LFE1,
                                     KTL_CH_LS, KTL_CH_RS, KTL_CH_CS};

// A 6.1 encode through the server whose core carries the centre surround folded into the
// surrounds (and, with `scaled`, every core channel at -3 dB): the decoder takes the fold and
// the scale out again, at every rate, so that
// - with a -23 dBFS 1 kHz tone on the centre surround alone, every other output is silent (the
//   tone more than 80 dB down: were the fold missing from part of the core, the surrounds would
//   hold the decoder's subtraction of 0.7071 of it, at about -26 dBFS), and the centre surround
//   holds the tone at its level;
// - with music on all seven channels, each output holds its own input at the SNR of a plain
//   channel of the same encode (at least 20 dB; a fold missing from part of the core leaves
//   0.7071 of the centre surround in each surround, about 3 dB below its own music).
// 48 kHz (the fold made at the core's rate) is the control; at 88.2 and 96 kHz the fold is made
// at the input rate, where the core's frames are twice as long.
TEST_F(EncodeServer, SixOneFoldAndPrimaryScaleAreUndoneAtEveryRate) {
    const struct {
        unsigned rate;
        const char* bitRate;
    } rates[] = {{48000, "1509750"}, {88200, "3528000"}, {96000, "3840000"}};
    int job = 0;
    for (const auto& k : rates)
        for (bool scaled : {false, true})
            for (bool tone : {true, false}) {
                const std::string name =
                    std::to_string(k.rate) + (scaled ? "_scaled" : "_fold") + (tone ? "_tone" : "_music");
                SCOPED_TRACE(name);
                const size_t frames = k.rate * 3 / 10;
                Audio a{k.rate, 24, Channels(7, std::vector<int32_t>(frames, 0))};
                const double toneAmp = std::pow(10.0, -23.0 / 20.0);
                if (tone) {
                    for (size_t i = 0; i < frames; ++i)
                        a.samples[6][i] = int32_t(std::lround(
                            toneAmp * 8388607.0 * std::sin(2 * M_PI * 1000.0 * double(i) / k.rate)));
                } else {
                    // Music at half the test chords' level, so that the surrounds with the fold
                    // stay clear of full scale.
                    a = makeAudio(7, k.rate, 24, unsigned(frames));
                    for (auto& ch : a.samples)
                        for (int32_t& v : ch)
                            v /= 2;
                }
                const std::string in = dir.path + "/" + name + ".wav";
                ASSERT_TRUE(writePcm(in, a, 0, 7, false));
                const std::string cfg = dir.write(name + ".cfg", sixOneFold(k.rate, k.bitRate, scaled));
                const std::string base = dir.path + "/" + name;
                const auto ev = encode(quoted(in) + " -f" + quoted(cfg) + " -s24 -o" + quoted(base));
                ASSERT_FALSE(ev.empty());
                ASSERT_EQ(ev.back(), xEvent(++job, 0, "Encode completed successfully.")) << srv.output();
                std::vector<unsigned> speakers;
                const Channels dec = decodeWithSpeakers(base + ".ktlhd", 9, speakers);
                std::vector<const std::vector<int32_t>*> out(7, nullptr);
                for (unsigned c = 0; c < 7; ++c) {
                    const auto at = std::find(speakers.begin(), speakers.end(), kSixOneSpeakers[c]);
                    ASSERT_NE(at, speakers.end()) << "no decoded buffer on the speaker of input " << c;
                    out[c] = &dec[size_t(at - speakers.begin())];
                }
                if (tone) {
                    // A steady 0.1 s (whole periods of the tone) from a tenth of a second on, past
                    // the codec delay.
                    const size_t from = k.rate / 10, span = k.rate / 10;
                    for (unsigned c = 0; c < 7; ++c) {
                        ASSERT_GE(out[c]->size(), from + span);
                        const double level = toneAmplitude(*out[c], from, span, 1000.0, k.rate) / 8388607.0;
                        const double dB = 20 * std::log10(std::max(level, 1e-12));
                        std::printf("%s output %u: 1 kHz at %.1f dBFS\n", name.c_str(), c, dB);
                        if (c == 6) {
                            EXPECT_NEAR(level / toneAmp, 1.0, 0.05);
                        } else {
                            EXPECT_LT(dB, -23.0 - 80.0) << "input " << c;
                        }
                    }
                } else {
                    // Each output against its own input, after the delay found on the front left.
                    std::vector<double> ref(frames), got(out[0]->begin(), out[0]->end());
                    for (size_t i = 0; i < frames; ++i)
                        ref[i] = a.samples[0][i];
                    const int delay = ktlquality::FindDelay(ref, got, 4096);
                    ASSERT_GE(delay, 0);
                    for (unsigned c = 0; c < 7; ++c) {
                        for (size_t i = 0; i < frames; ++i)
                            ref[i] = a.samples[c][i];
                        got.assign(out[c]->begin(), out[c]->end());
                        const double snr = ktlquality::Measure(ref, got, int(k.rate), delay).dSNR;
                        std::printf("%s output %u: SNR %.1f dB\n", name.c_str(), c, snr);
                        // The LFE carries only its band's part of the chords.
                        if (kSixOneSpeakers[c] != KTL_CH_LFE1) {
                            EXPECT_GE(snr, 20.0) << "input " << c;
                        }
                    }
                }
            }
}

} // namespace
