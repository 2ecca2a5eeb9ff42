// Encodes through the encode transaction with their lossless frames coded by 1, 2, 3 and 8
// worker threads (KTLENC_THREADS): every file an encode writes and every line of its log but
// the job's timing lines are the same whatever the thread count. A frame that fails its
// verification, or whose core frame fails, fails the encode at that frame, and a cancelled encode
// leaves neither a stream nor a temporary file, with any thread count.
#include "encoder/KTLEnc.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/tests/TestAudio.h"
#include "jobserver/tests/TestFiles.h"
#include "serverlib/FileUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ktltest::Audio;
using ktltest::makeAudio;
using ktltest::readFile;
using ktltest::TempDir;
using ktltest::writePcm;

namespace {

struct Tag {
    const char* label;
    const char* channel;
};

const Tag kTags[8] = {{"L", "KTL_CHCFG_LEFT"},
                      {"R", "KTL_CHCFG_RIGHT"},
                      {"C", "KTL_CHCFG_CENTER"},
                      {"LFE", "KTL_CHCFG_LFE_1"},
                      {"Ls", "KTL_CHCFG_SRRD_LEFT"},
                      {"Rs", "KTL_CHCFG_SRRD_RIGHT"},
                      {"Lsr", "KTL_CHCFG_REAR_SRRD_LEFT"},
                      {"Rsr", "KTL_CHCFG_REAR_SRRD_RIGHT"}};

const char* const kPackageTail = " MEDIA_TYPE = BD\n TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n "
                                 "TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";

// Channels [first, end) of kTags as one channel set.
std::string chSet(const std::string& name, unsigned first, unsigned end, unsigned rate, unsigned bits,
                  const std::string& more) {
    std::string s = "BEGIN CHSETOBJ " + name + "\n";
    for (unsigned c = first; c < end; ++c)
        s += std::string(" CHANNEL ") + kTags[c].label + " " + kTags[c].channel + "\n";
    return s + " BITWIDTH = " + std::to_string(bits) + "\n SAMPLERATE = " + std::to_string(rate) + "\n" +
           more + "END CHSETOBJ\n";
}

// A lossless Blu-ray encode of the first `channels` channels of kTags in one set, alone or with
// a lossy core of `coreRate` bit/s beneath it.
std::string oneSet(unsigned channels, unsigned rate, unsigned bits, unsigned coreRate = 0,
                   const std::string& lossless = "") {
    const std::string core =
        coreRate > 0 ? " BEGIN LOSSY\n  BITRATE = " + std::to_string(coreRate) + "\n END LOSSY\n" : "";
    return chSet("main", 0, channels, rate, bits,
                 core + " BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n" + lossless + " END LOSSLESS\n") +
           "BEGIN PACKAGE\n main\n" + kPackageTail;
}

// 7.1 in two sets: "front" (L, R) and "back" (the other six), whose embedded stereo down-mix
// puts C, LFE and each side's surrounds into L and R.
std::string sevenOneWithStereo() {
    return chSet("front", 0, 2, 48000, 24, " BEGIN LOSSLESS\n END LOSSLESS\n") +
           chSet("back", 2, 8, 48000, 24, " DOWNMIX_MATRIX = Stereo\n") +
           "BEGIN MATRIX Stereo\nINPUT C LFE Ls Rs Lsr Rsr\n"
           "L = 3.0 3.0 INF 3.0 INF 6.0 INF\nR = 3.0 3.0 INF INF 3.0 INF 6.0\nEND MATRIX\n"
           "BEGIN PACKAGE\n front\n back\n" +
           kPackageTail;
}

// Sets the thread count of the encodes that follow, and puts the earlier one back at the end.
class ThreadCount {
  public:
    explicit ThreadCount(unsigned n) {
        const char* old = std::getenv("KTLENC_THREADS");
        had = old != nullptr;
        if (had) before = old;
        setenv("KTLENC_THREADS", std::to_string(n).c_str(), 1);
    }
    ~ThreadCount() {
        if (had)
            setenv("KTLENC_THREADS", before.c_str(), 1);
        else
            unsetenv("KTLENC_THREADS");
    }

  private:
    bool had = false;
    std::string before;
};

// One encode command through the transaction, as the server's job thread runs it.
int runEncode(const std::string& command, TransactionEncode** running = nullptr) {
    TransactionData data;
    data.id = 1;
    data.command = command;
    TransactionEncode job(&data);
    if (running != nullptr) *running = &job;
    job.setState(JOB_RUNNING);
    const int rc = job.process();
    job.setState(JOB_FINISHED);
    return rc;
}

// The log without the lines that hold the clock: the job's process time.
std::string untimed(const std::string& log) {
    std::istringstream in(log);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("Job process time:", 0) != 0) kept += line + "\n";
    return kept;
}

// Every file in the folder by name, logs without their timing lines; the folder is emptied.
std::map<std::string, std::string> takeFiles(const std::string& folder) {
    std::vector<std::string> names;
    FileUtil::listDirFiles(folder, names);
    std::map<std::string, std::string> files;
    for (const std::string& n : names) {
        const std::string path = folder + "/" + n;
        const std::string bytes = readFile(path);
        files[n] = n.find("_log.txt") != std::string::npos ? untimed(bytes) : bytes;
        unlink(path.c_str());
    }
    return files;
}

struct EncodeCase {
    const char* name;
    unsigned channels, rate, bits, samples;
    std::string config;
    std::string options;  // more of the command line
    bool squares = false; // full-scale squares of a different period in every channel
};

// Writes each channel of the case's audio as a mono WAV and returns the command's input list.
std::string writeInputs(const TempDir& in, const EncodeCase& c) {
    Audio a = makeAudio(c.channels, c.rate, c.bits, c.samples);
    const int32_t top = (int32_t{1} << (c.bits - 1)) - 1;
    if (c.squares)
        for (unsigned ch = 0; ch < c.channels; ++ch)
            for (size_t i = 0; i < a.samples[ch].size(); ++i)
                a.samples[ch][i] = (i / (50 + 9 * ch)) % 2 ? -top - 1 : top;
    std::string list;
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        const std::string p = in.path + "/" + c.name + "_" + kTags[ch].label + ".wav";
        if (!writePcm(p, a, ch, 1, false)) return "";
        list += "\"" + p + "\" ";
    }
    return list;
}

std::string command(const std::string& inputs, const std::string& cfg, const std::string& out,
                    const std::string& options) {
    return inputs + "-f\"" + cfg + "\" -s24 " + options + " -o\"" + out + "/Out\"";
}

TEST(ParallelEncode, EveryFileAndLogLineIsTheSameAtEveryThreadCount) {
    TempDir in("/tmp/ktl_parenc_in_XXXXXX"), out("/tmp/ktl_parenc_out_XXXXXX");
    ASSERT_FALSE(in.path.empty());
    ASSERT_FALSE(out.path.empty());
    const std::string branchList = in.write("branch.txt", "01:00:00:12\n01:00:01:06\n");
    const EncodeCase cases[] = {
        {"music51", 6, 48000, 24, 48000 * 3 / 2, oneSet(6, 48000, 24), ""},
        // The core frames are coded on the driver's thread while the lossless frames before them
        // are coded by the workers.
        {"music51Core", 6, 48000, 24, 48000 * 3 / 2, oneSet(6, 48000, 24, 1509750), ""},
        {"stereoCore", 2, 48000, 24, 48000, oneSet(2, 48000, 24, 768000), ""},
        {"sevenOneStereo", 8, 48000, 24, 48000, sevenOneWithStereo(), ""},
        // The mixed fronts pass 24 bits: the log warns, once a second, that the stereo clips.
        {"sevenOneStereoLoud", 8, 48000, 24, 48000 * 2, sevenOneWithStereo(), "", true},
        {"twoBand192", 2, 192000, 24, 192000, oneSet(2, 192000, 24), ""},
        {"cd44", 2, 44100, 16, 44100 * 3 / 2, oneSet(2, 44100, 16), ""},
        // Scalable LSBs: each channel's LSB count follows from the frame before it.
        {"scalableLsb51", 6, 48000, 24, 48000 * 3 / 2, oneSet(6, 48000, 24, 0, "  SCALEABLE_LSB\n"), ""},
        {"scalableLsb96", 2, 96000, 24, 96000, oneSet(2, 96000, 24, 0, "  SCALEABLE_LSB\n"), ""},
        // Fewer samples than one frame of 512.
        {"shorterThanAFrame", 6, 48000, 24, 300, oneSet(6, 48000, 24), ""},
        {"branchPoints", 2, 48000, 16, 48000 * 2, oneSet(2, 48000, 16),
         "-t01:00:00:00 -w01:00:02:00 -y\"" + branchList + "\""},
    };
    for (const EncodeCase& c : cases) {
        const std::string inputs = writeInputs(in, c);
        ASSERT_FALSE(inputs.empty()) << c.name;
        const std::string cfg = in.write(std::string(c.name) + ".cfg", c.config);
        std::map<std::string, std::string> first;
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            ThreadCount n(threads);
            const int rc = runEncode(command(inputs, cfg, out.path, c.options));
            const std::map<std::string, std::string> files = takeFiles(out.path);
            ASSERT_EQ(rc, 0) << c.name << " at " << threads << " threads";
            ASSERT_EQ(files.count("Out.ktlhd"), 1u) << c.name;
            ASSERT_EQ(files.count("Out.ktlhd_log.txt"), 1u) << c.name;
            if (threads == 1) {
                first = files;
                if (c.squares) {
                    EXPECT_NE(files.at("Out.ktlhd_log.txt").find("Saturation in downmix at "),
                              std::string::npos)
                        << files.at("Out.ktlhd_log.txt");
                }
                continue;
            }
            ASSERT_EQ(files.size(), first.size()) << c.name << " at " << threads << " threads";
            for (const auto& [name, bytes] : first) {
                ASSERT_EQ(files.count(name), 1u) << name;
                // Compared as a flag, not as text: the streams are megabytes.
                EXPECT_TRUE(files.at(name) == bytes)
                    << c.name << ": " << name << " differs at " << threads << " threads";
            }
            EXPECT_EQ(files.at("Out.ktlhd_log.txt"), first.at("Out.ktlhd_log.txt")) << c.name;
        }
    }
}

TEST(ParallelEncode, ADamagedFrameFailsTheEncodeAtThatFrame) {
    TempDir in("/tmp/ktl_parenc_in_XXXXXX"), out("/tmp/ktl_parenc_out_XXXXXX");
    // Lossless only, one second: 44 frames of 1024 samples in eleven blocks of four go through
    // the block calls, the rest through the last call. Frame 6 is in the second block, handed
    // out while the first is still being coded; frame 13 opens the fourth; frame 43 is in the
    // eleventh, still in flight when the last call comes.
    // With a core: frames of 512 samples in blocks of eight, 88 of them through the block calls;
    // frame 8 closes the first block, 9 opens the second, 90 is coded in the last call.
    struct DamageCase {
        EncodeCase encode;
        std::vector<int> frames;
    };
    const DamageCase cases[] = {
        {{"damaged", 6, 48000, 24, 48000, oneSet(6, 48000, 24), ""}, {6, 13, 43}},
        {{"damagedCore", 6, 48000, 24, 48000, oneSet(6, 48000, 24, 1509750), ""}, {8, 9, 90}},
    };
    for (const DamageCase& d : cases) {
        const EncodeCase& c = d.encode;
        const std::string inputs = writeInputs(in, c);
        ASSERT_FALSE(inputs.empty());
        const std::string cfg = in.write(std::string(c.name) + ".cfg", c.config);
        for (int damaged : d.frames) {
            KTLEnc_SetTestDamagedLosslessFrame(damaged);
            const std::string at = "Frame #" + std::to_string(damaged);
            std::map<std::string, std::string> serial;
            int serialRc = 0;
            for (unsigned threads : {1u, 2u, 8u}) {
                ThreadCount n(threads);
                const int rc = runEncode(command(inputs, cfg, out.path, ""));
                const std::map<std::string, std::string> files = takeFiles(out.path);
                EXPECT_NE(rc, 0) << at << " at " << threads << " threads";
                // Only the log is left, and it names the frame (whose band CRCs no longer hold) and
                // neither of its neighbours.
                ASSERT_EQ(files.size(), 1u) << at << " at " << threads << " threads";
                const std::string& log = files.begin()->second;
                EXPECT_NE(log.find("KTP LossLess->DecodeandVerify() failed at " + at +
                                   ": the frame does not decode"),
                          std::string::npos)
                    << log;
                EXPECT_EQ(log.find("Frame #" + std::to_string(damaged - 1) + ":"), std::string::npos) << log;
                EXPECT_EQ(log.find("Frame #" + std::to_string(damaged + 1) + ":"), std::string::npos) << log;
                if (threads == 1) {
                    serial = files;
                    serialRc = rc;
                } else {
                    EXPECT_EQ(files, serial) << at << " at " << threads << " threads";
                    EXPECT_EQ(rc, serialRc) << at << " at " << threads << " threads";
                }
            }
        }
    }
    KTLEnc_SetTestDamagedLosslessFrame(0);
}

TEST(ParallelEncode, AFailedCoreFrameFailsTheEncodeAtTheFirstFailingFrame) {
    TempDir in("/tmp/ktl_parenc_in_XXXXXX"), out("/tmp/ktl_parenc_out_XXXXXX");
    // Frames of 512 samples in blocks of eight; the lossless frames of a block are still being
    // coded when the next block's core frames are.
    const EncodeCase c{"coreFails", 6, 48000, 24, 48000, oneSet(6, 48000, 24, 1509750), ""};
    const std::string inputs = writeInputs(in, c);
    ASSERT_FALSE(inputs.empty());
    const std::string cfg = in.write("coreFails.cfg", c.config);
    const std::string coreFailed = "KTP the core frame of Frame #";
    const std::string llFailed = "KTP LossLess->DecodeandVerify() failed at Frame #";
    struct FailCase {
        int damaged;    // lossless frame damaged (0: none)
        int coreFails;  // core frame that fails
        int at;         // the frame the encode fails at
        bool coreError; // its error: the core frame's, else the lossless frame's
    };
    const FailCase cases[] = {
        {0, 9, 9, true},     // opens the second block
        {0, 12, 12, true},   // inside a block
        {0, 90, 90, true},   // in the last call
        {7, 9, 7, false},    // a lossless frame of the block before fails first
        {10, 11, 10, false}, // so does one of the same block
        {12, 11, 11, true},  // a later lossless frame is never reached
    };
    for (const FailCase& f : cases) {
        const std::string trace =
            "damaged " + std::to_string(f.damaged) + ", core " + std::to_string(f.coreFails);
        KTLEnc_SetTestDamagedLosslessFrame(f.damaged);
        KTLEnc_SetTestFailedCoreFrame(f.coreFails);
        const std::string expected = (f.coreError ? coreFailed : llFailed) + std::to_string(f.at);
        std::map<std::string, std::string> serial;
        int serialRc = 0;
        for (unsigned threads : {1u, 2u, 8u}) {
            ThreadCount n(threads);
            const int rc = runEncode(command(inputs, cfg, out.path, ""));
            const std::map<std::string, std::string> files = takeFiles(out.path);
            EXPECT_NE(rc, 0) << trace << " at " << threads << " threads";
            ASSERT_EQ(files.size(), 1u) << trace << " at " << threads << " threads";
            const std::string& log = files.begin()->second;
            EXPECT_NE(log.find(expected), std::string::npos) << trace << "\n" << log;
            // Only the first failure is reported.
            EXPECT_EQ(log.find(f.coreError ? llFailed : coreFailed), std::string::npos) << trace << "\n"
                                                                                        << log;
            if (threads == 1) {
                serial = files;
                serialRc = rc;
            } else {
                EXPECT_EQ(files, serial) << trace << " at " << threads << " threads";
                EXPECT_EQ(rc, serialRc) << trace << " at " << threads << " threads";
            }
        }
    }
    KTLEnc_SetTestDamagedLosslessFrame(0);
    KTLEnc_SetTestFailedCoreFrame(0);
}

// Runs one encode of a long input and cancels it once the temporary stream has grown past its
// first blocks. Returns the job's result; `started` tells whether the cancel came mid-encode.
int encodeAndCancel(const TempDir& out, const std::string& inputs, const std::string& cfg, bool& started) {
    ThreadCount n(8);
    TransactionData data;
    data.id = 1;
    data.command = command(inputs, cfg, out.path, "");
    TransactionEncode job(&data);
    job.setState(JOB_RUNNING);
    int rc = -1;
    std::thread worker([&] { rc = job.process(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> names;
        FileUtil::listDirFiles(out.path, names);
        for (const std::string& name : names)
            if (name.rfind("Out.ktlhd.", 0) == 0 && readFile(out.path + "/" + name).size() > 200000)
                started = true;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    job.cancel();
    worker.join();
    job.setState(JOB_FINISHED);
    return rc;
}

TEST(ParallelEncode, ACancelledEncodeLeavesNoStream) {
    // Long enough that the cancel comes while frames are being coded; alone and with a core.
    for (unsigned coreRate : {0u, 1509750u}) {
        SCOPED_TRACE(coreRate);
        // On a heavily loaded machine the watcher can be scheduled so late that the encode has
        // already finished when the cancel is given; that run proves nothing, so it is run again.
        for (int attempt = 0;; ++attempt) {
            TempDir in("/tmp/ktl_parenc_in_XXXXXX"), out("/tmp/ktl_parenc_out_XXXXXX");
            const EncodeCase c{"long", 6, 48000, 24, 48000 * 30, oneSet(6, 48000, 24, coreRate), ""};
            const std::string inputs = writeInputs(in, c);
            ASSERT_FALSE(inputs.empty());
            const std::string cfg = in.write("long.cfg", c.config);
            bool started = false;
            const int rc = encodeAndCancel(out, inputs, cfg, started);
            ASSERT_TRUE(started);
            if (rc == 0 && attempt < 2) continue;
            EXPECT_EQ(rc, 1);
            std::vector<std::string> names;
            FileUtil::listDirFiles(out.path, names);
            for (const std::string& name : names)
                EXPECT_EQ(name, "Out.ktlhd_log.txt") << "left behind";
            break;
        }
    }
}

} // namespace
