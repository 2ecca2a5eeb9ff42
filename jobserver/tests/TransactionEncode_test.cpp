#include "jobserver/internal/EncScriptFileOut.h"
#include "jobserver/internal/JobQueue.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/tests/TestFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ktltest::exists;
using ktltest::readFile;
using ktltest::TempDir;

namespace {

// Scratch folders for configurations, logs and scripts.
constexpr const char* TEMP_PATTERN = "/tmp/ktl_txenc_XXXXXX";

std::string config(const std::string& mediaType) {
    return "BEGIN CHSETOBJ core\n BITWIDTH = 24\n SAMPLERATE = 48000\n CHANNEL L KTL_CHCFG_LEFT\n"
           "END CHSETOBJ\nBEGIN PACKAGE\n MEDIA_TYPE = " +
           mediaType + "\nEND PACKAGE\n";
}

// What the fake encode operation does, and what it saw.
struct FakeScript {
    int initResult = 0;
    int procResult = 0;
    bool downmixTest = false;
    std::vector<std::string> messages; // sent through the message callback in process
    std::vector<std::string> calls;
    // Blocking: process waits until released (for queue tests).
    bool block = false;
    std::mutex m;
    std::condition_variable cv;
    int released = 0;
    int entered = 0;
};
FakeScript* fake = nullptr;

class FakeEncodeOp : public Operation {
  public:
    explicit FakeEncodeOp(OperationData* d) : data(*d) {}
    int initialize() override {
        record("init");
        return fake->initResult;
    }
    int uninitialize() override {
        record("uninit");
        return 0;
    }
    int process(void*& context) override {
        (void)context;
        record("process");
        for (const std::string& msg : fake->messages)
            data.msgCallback(data.owner, 0, 0, 0, uint64_t(uintptr_t(msg.c_str())));
        // A message without text is ignored.
        data.msgCallback(data.owner, 0, 0, 0, 0);
        if (fake->downmixTest) static_cast<TransactionEncode*>(data.owner)->setDownmixSatTest(1);
        if (fake->block) {
            std::unique_lock<std::mutex> l(fake->m);
            ++fake->entered;
            fake->cv.notify_all();
            fake->cv.wait(l, [] { return fake->released > 0; });
            --fake->released;
        }
        return fake->procResult;
    }
    int cancel() override { return 0; }
    int revert() override {
        record("revert");
        return 0;
    }

  private:
    static void record(const char* what) {
        std::lock_guard<std::mutex> l(fake->m);
        fake->calls.push_back(what);
    }
    OperationData data;
};

Operation* fakeBuilder(OperationData* d) {
    d->op = new FakeEncodeOp(d);
    return d->op;
}

class TransactionEncodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &script;
        bd = dir.write("bd.cfg", config("BD"));
        dvd = dir.write("dvd.cfg", config("DVDVideo"));
        cd = dir.write("cd.cfg", config("CD"));
        test = dir.write("test.cfg", config("KTLHD_INTERNAL_TEST"));
    }
    void TearDown() override { fake = nullptr; }

    std::string cmd(const std::string& cfg, const std::string& base, const std::string& more = "") {
        return "\"/in/a.wav\" -f\"" + cfg + "\" -s25 -o\"" + base + "\"" + more;
    }
    std::unique_ptr<TransactionEncode> make(const std::string& command, OperationBuilder pbr = nullptr) {
        TransactionData d;
        d.id = 42;
        d.command = command;
        return std::make_unique<TransactionEncode>(&d, fakeBuilder, pbr);
    }

    TempDir dir{TEMP_PATTERN};
    FakeScript script;
    std::string bd, dvd, cd, test;
};

TEST_F(TransactionEncodeTest, OutputAndLogNamesByMediaType) {
    const struct {
        std::string cfg;
        std::string ext;
    } cases[] = {{dvd, ".cpt"}, {cd, ".wav"}, {bd, ".ktlhd"}, {test, ".ktlhd"}};
    for (const auto& c : cases) {
        auto t = make(cmd(c.cfg, "/a/b"));
        EXPECT_EQ(t->getOutputPath(), "/a/b" + c.ext) << c.cfg;
        EXPECT_EQ(t->getLogPath(), "/a/b" + c.ext + "_log.txt") << c.cfg;
        EXPECT_EQ(t->getOutputBase(), "/a/b");
        EXPECT_EQ(t->getId(), 42u);
        EXPECT_EQ(t->operationCount(), 1u);
    }
    // -g0: no log path. -p adds the report operation. -d1 keeps ".wav".
    auto g0 = make(cmd(cd, "/a/b", " -g0 -d1 -p\"/a/b.ktlpbr\""));
    EXPECT_EQ(g0->getLogEnable(), 0);
    EXPECT_EQ(g0->getLogPath(), "");
    EXPECT_EQ(g0->getOutputPath(), "/a/b.wav");
    EXPECT_EQ(g0->operationCount(), 2u);
}

TEST_F(TransactionEncodeTest, SuccessfulEncodeWritesMessagesAndCompletionToTheLog) {
    const std::string base = dir.path + "/Mix";
    const std::string log = base + ".cpt_log.txt";
    // The front end's earlier text stays: the log is appended to.
    std::ofstream(log) << "HEADER\n";
    script.messages = {"module says hello\n", "MD5: 0123\n"};
    auto t = make(cmd(dvd, base));
    EXPECT_EQ(t->process(), 0);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"init", "process", "uninit"}));
    EXPECT_EQ(t->getCompletionMsg(), "Encode completed successfully.");
    EXPECT_FALSE(t->logIsOpen());
    EXPECT_EQ(readFile(log), "HEADER\nmodule says hello\nMD5: 0123\n\nEncode completed successfully.\n");
    // Finished jobs keep their log.
    t->setState(JOB_FINISHED);
    t.reset();
    EXPECT_TRUE(exists(log));
}

TEST_F(TransactionEncodeTest, NoLogWithG0) {
    const std::string base = dir.path + "/Quiet";
    script.messages = {"not logged\n"};
    auto t = make(cmd(bd, base, " -g0"));
    EXPECT_EQ(t->process(), 0);
    EXPECT_EQ(t->getCompletionMsg(), "Encode completed successfully.");
    EXPECT_FALSE(exists(base + ".ktlhd_log.txt"));
    EXPECT_EQ(t->logFileWrite("x"), -1);
    EXPECT_EQ(t->logFileDelete(), 0);
}

TEST_F(TransactionEncodeTest, CompletionMessagesOfFailuresCancelAndDownmixTest) {
    struct Case {
        const char* name;
        int init, proc;
        bool downmix;
        int result;
        std::string msg;
        bool logKept;
    };
    const std::vector<Case> cases = {
        {"operation fails", 0, 3026, false, 3026,
         "Error  3026 - Audio File Input: Files have different samplerates", true},
        {"initialize fails", 8028, 0, false, 8028,
         "Error  8028 - Encoder: Unable to parse configuration file", true},
        {"cancelled", 0, 1, false, 1, "Error     1 - Job Queue: Job canceled", false},
        {"downmix test", 0, 0, true, 0, "Downmix saturation check completed successfully.", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        FakeScript script;
        fake = &script;
        script.initResult = c.init;
        script.procResult = c.proc;
        script.downmixTest = c.downmix;
        script.messages = {"msg\n"};
        const std::string base = dir.path + "/case" + std::to_string(i++);
        auto t = make(cmd(bd, base));
        EXPECT_EQ(t->process(), c.result) << c.name;
        EXPECT_EQ(t->getCompletionMsg(), c.msg) << c.name;
        const std::string log = base + ".ktlhd_log.txt";
        EXPECT_EQ(exists(log), c.logKept) << c.name;
        if (c.logKept) {
            const std::string body = c.init == 0 ? "msg\n" : "";
            EXPECT_EQ(readFile(log), body + "\n" + c.msg + "\n") << c.name;
        }
        if (c.result != 0) {
            EXPECT_EQ(script.calls.back(), "uninit") << c.name;
        }
    }
}

TEST_F(TransactionEncodeTest, RejectedCommandsFailAtOnceWithTheParseResult) {
    const struct {
        std::string command;
        int result;
        std::string msg;
    } cases[] = {
        {"/in/a.wav -s25", 41, "Error    41 - Job Queue: Encode command has no input files"},
        {"\"/in/a.wav\" -s25 -o\"" + dir.path + "/r\"", 42,
         "Error    42 - Job Queue: Encode command has no configuration file"},
        {"\"/in/a.wav\" -f\"" + dir.path + "/none.cfg\" -s25", 43,
         "Error    43 - Job Queue: Unable to open configuration file for reading"},
        {"\"/in/a.wav\" -f\"" + bd + "\" -o\"" + dir.path + "/r\"", 48,
         "Error    48 - Job Queue: SMPTE frame rate missing or invalid"},
        {"\"/in/a.wav\" -f\"" + bd + "\" -s25 -t01:00:00:00 -u01:10:00:00 -v01:00:00:00 -w01:00:00:00", 49,
         "Error    49 - Job Queue: Encode start time before file start time or not before encode end time"},
        {"\"/in/a.wav\" -f\"" + bd + "\" -s25 -o\"" + dir.path + "/r", 51,
         "Error    51 - Job Queue: Encode command parameter has no closing quote"},
        {"\"/in/a.wav -s25", 52, "Error    52 - Job Queue: Encode command input file has no closing quote"},
    };
    TempDir scriptDir{TEMP_PATTERN};
    const std::string scriptPath = scriptDir.path + "/replay.sh";
    auto replay = std::make_unique<EncScriptFileOut>(scriptPath.c_str());
    EXPECT_EQ(setScriptFile(replay.get()), nullptr);
    for (const auto& c : cases) {
        FakeScript script;
        fake = &script;
        auto t = make(c.command);
        EXPECT_EQ(t->process(), c.result) << c.command;
        EXPECT_EQ(t->getCompletionMsg(), c.msg) << c.command;
        // Never encoded: the operation was not even initialised.
        EXPECT_TRUE(script.calls.empty()) << c.command;
        EXPECT_EQ(t->getLogPath(), "") << c.command;
        // No output either: the queue never takes it for a conflicting encode.
        EXPECT_EQ(t->getOutputPath(), "") << c.command;
    }
    // No log was made and no replay line written for any of them.
    EXPECT_FALSE(exists(dir.path + "/r.ktlhd_log.txt"));
    EXPECT_EQ(readFile(scriptPath), "#!/bin/bash\n");
    EXPECT_EQ(setScriptFile(nullptr), replay.get());
}

TEST_F(TransactionEncodeTest, OnlyARegularFileBecomesTheLog) {
    // A pipe at the log path, with a reader: nothing is written into it, and the job still
    // completes.
    const std::string base = dir.path + "/Piped";
    const std::string log = base + ".ktlhd_log.txt";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    script.messages = {"module message\n"};
    auto t = make(cmd(bd, base));
    EXPECT_EQ(t->process(), 0);
    EXPECT_FALSE(t->logIsOpen());
    char buf[64];
    EXPECT_LE(read(reader, buf, sizeof(buf)), 0);
    close(reader);
    t->setState(JOB_FINISHED);
}

TEST_F(TransactionEncodeTest, JobRemovedBeforeStartDeletesItsLog) {
    const std::string base = dir.path + "/Waiting";
    const std::string log = base + ".ktlhd_log.txt";
    std::ofstream(log) << "made by the client\n";
    auto t = make(cmd(bd, base));
    t.reset(); // still waiting (state 0)
    EXPECT_FALSE(exists(log));

    // Logging off: nothing is deleted.
    std::ofstream(log) << "other\n";
    auto q = make(cmd(bd, base, " -g0"));
    q.reset();
    EXPECT_TRUE(exists(log));
}

// The report is written after the encode: named like the job's own stream or log it would
// replace the finished file while the job reported success. Such a job is refused at once, and
// an earlier file of that name stays as it was.
TEST_F(TransactionEncodeTest, ReportNamingAFileTheJobWritesIsRefused) {
    const std::string base = dir.path + "/Own";
    const std::string pbrErr = "Error    11 - Job Queue: Unable to open PBR output file";
    const struct {
        const char* name;
        std::string cfg;
        std::string extra;
        std::string report;
    } cases[] = {
        {"the stream", bd, "", base + ".ktlhd"},
        {"the stream under another spelling", bd, "", dir.path + "/./Own.ktlhd"},
        {"the log", dvd, "", base + ".cpt_log.txt"},
        {"the bare music-disc stream", cd, " -d1", base + ".ktl"},
        {"the downmix report", dvd, "", base + ".ktlhd_log.txt"},
    };
    for (const auto& c : cases) {
        const std::string before = "an earlier file\n";
        std::ofstream(c.report) << before;
        FakeScript script;
        fake = &script;
        auto t = make("\"/in/a.wav\" -f\"" + c.cfg + "\" -s25" + c.extra + " -o\"" + base + "\" -p\"" +
                      c.report + "\"");
        EXPECT_EQ(t->process(), 11) << c.name;
        EXPECT_EQ(t->getCompletionMsg(), pbrErr) << c.name;
        EXPECT_TRUE(script.calls.empty()) << c.name;
        EXPECT_EQ(readFile(c.report), before) << c.name;
        t->setState(JOB_FINISHED);
        t.reset();
        std::remove(c.report.c_str());
    }
}

TEST_F(TransactionEncodeTest, OutputsNamingAFileTheJobReadsAreRefused) {
    const std::string in = dir.path + "/In";
    const std::string outErr = "Error 12019 - Encoder File Output: Unable to open file for writing";
    const std::string pbrErr = "Error    11 - Job Queue: Unable to open PBR output file";
    // The BD configuration under the name of an encoded file.
    const std::string cfgAsOutput = dir.write("Cfg.ktlhd", config("BD"));
    const struct {
        const char* name;
        std::string command;
        std::string victim; // the file that must stay as it was
        int result;
        std::string msg;
    } cases[] = {
        {"encoded file is the input", "\"" + in + ".ktlhd\" -f\"" + bd + "\" -s25 -o\"" + in + "\"",
         in + ".ktlhd", 12019, outErr},
        {"encoded file is the input under another name",
         "\"" + dir.path + "/./In.cpt\" -f\"" + dvd + "\" -s25 -o\"" + in + "\"", in + ".cpt", 12019, outErr},
        {"log is the input", "\"" + in + ".wav_log.txt\" -f\"" + cd + "\" -s25 -o\"" + in + "\"",
         in + ".wav_log.txt", 12019, outErr},
        // A music-disc encode with -d1 writes the bare stream as <base>.ktl.
        {"bare music-disc stream is the input",
         "\"" + in + ".ktl\" -f\"" + cd + "\" -s25 -d1 -o\"" + in + "\"", in + ".ktl", 12019, outErr},
        {"encoded file is the configuration",
         "\"/in/a.wav\" -f\"" + cfgAsOutput + "\" -s25 -o\"" + dir.path + "/Cfg\"", cfgAsOutput, 12019,
         outErr},
        {"report is the input",
         "\"" + in + ".aif\" -f\"" + bd + "\" -s25 -o\"" + dir.path + "/Other\" -p\"" + in + ".aif\"",
         in + ".aif", 11, pbrErr},
        // A DVD encode writes <base>.cpt and <base>.cpt_log.txt, but the encoder configuration
        // may turn it into a downmix-saturation test that appends to <base>.ktlhd_log.txt.
        {"downmix report is the input",
         "\"" + dir.path + "/Rep.ktlhd_log.txt\" -f\"" + dvd + "\" -s25 -o\"" + dir.path + "/Rep\"",
         dir.path + "/Rep.ktlhd_log.txt", 15018,
         "Error 15018 - Downmix Saturation File: Unable to open file for writing"},
    };
    TempDir scriptDir{TEMP_PATTERN};
    const std::string scriptPath = scriptDir.path + "/replay.sh";
    auto replay = std::make_unique<EncScriptFileOut>(scriptPath.c_str());
    EXPECT_EQ(setScriptFile(replay.get()), nullptr);
    for (const auto& c : cases) {
        const std::string before = c.victim == cfgAsOutput ? config("BD") : "PCM";
        if (c.victim != cfgAsOutput) std::ofstream(c.victim) << before;
        FakeScript script;
        fake = &script;
        script.messages = {"message\n"};
        auto t = make(c.command);
        EXPECT_EQ(t->process(), c.result) << c.name;
        EXPECT_EQ(t->getCompletionMsg(), c.msg) << c.name;
        EXPECT_TRUE(script.calls.empty()) << c.name; // never initialised
        EXPECT_FALSE(t->logIsOpen()) << c.name;
        EXPECT_EQ(readFile(c.victim), before) << c.name;
        t->setState(JOB_FINISHED);
        t.reset();
        // A job removed while waiting leaves the file as well.
        auto w = make(c.command);
        w.reset();
        EXPECT_EQ(readFile(c.victim), before) << c.name;
    }
    // No log of the refused jobs was made, and none of them reached the replay script.
    EXPECT_FALSE(exists(dir.path + "/Cfg.ktlhd_log.txt"));
    EXPECT_FALSE(exists(dir.path + "/Other.ktlhd_log.txt"));
    EXPECT_FALSE(exists(in + ".ktlhd_log.txt"));
    EXPECT_FALSE(exists(in + ".cpt_log.txt"));
    EXPECT_EQ(readFile(scriptPath), "#!/bin/bash\n");
    EXPECT_EQ(setScriptFile(nullptr), replay.get());

    // A different output in the same folder as the input is encoded.
    fake = &script;
    std::ofstream(in + ".wav") << "PCM";
    auto ok = make("\"" + in + ".wav\" -f\"" + bd + "\" -s25 -o\"" + in + "\"");
    EXPECT_EQ(ok->process(), 0);
    EXPECT_EQ(readFile(in + ".wav"), "PCM");
}

TEST_F(TransactionEncodeTest, BuiltInEncodeFailsWithTheInputModulesError) {
    // The built-in encode reads /in/a.wav, which does not exist: the audio file input's error
    // (3028 + 2) ends the job before the encoder is made, and the report never runs.
    for (const std::string& more : {std::string(), " -p\"" + dir.path + "/x.ktlpbr\""}) {
        TransactionData d;
        d.id = 5;
        d.command = cmd(bd, dir.path + "/builtin", more + " -g0");
        TransactionEncode t(&d);
        EXPECT_EQ(t.process(), 3030);
        EXPECT_EQ(t.getCompletionMsg(), "Error  3030 - Audio File Input: Unable to open file for reading");
        EXPECT_FALSE(exists(dir.path + "/builtin.ktlhd"));
        EXPECT_FALSE(exists(dir.path + "/x.ktlpbr"));
    }
    EXPECT_THROW(TransactionEncode(nullptr), long);
}

TEST(TransactionEncodeTime, JobProcessTimeInSinglePrecision) {
    // Expected texts computed independently with every step rounded to single precision.
    const struct {
        uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "Job process time: 00:00:00.000\n\n"},
        {1, "Job process time: 00:00:00.001\n\n"},
        {999, "Job process time: 00:00:00.999\n\n"},
        {61001, "Job process time: 00:01:01.001\n\n"},
        {3723456, "Job process time: 01:02:03.456\n\n"},
        {123456789, "Job process time: 34:17:36.789\n\n"},
        // Long jobs show the rounding of a 24-bit mantissa.
        {86399999, "Job process time: 24:00:00.000\n\n"},
        {360000123, "Job process time: 100:00:00.125\n\n"},
        {4000000001, "Job process time: 1111:06:40.000\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransactionEncode::formatJobProcessTime(c.ms), c.text) << c.ms;
}

// The replay script through a real job queue: encodes that start write their command in start
// order; a job refused as conflicting never starts its transaction and writes nothing.
struct QueueProbe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, int>> finished; // id, error
    std::vector<std::string> messages;
};
QueueProbe* qprobe = nullptr;

int queueSessionSide(JobEvnt* e) {
    if (e->type == QEVNT_JOB_FINISHED && e->job) {
        {
            std::lock_guard<std::mutex> l(qprobe->m);
            qprobe->finished.emplace_back(e->job->getId(), e->job->getError());
            qprobe->messages.push_back(e->job->getCompletionMsg());
            qprobe->cv.notify_all();
        }
        jobDestroy(e->job);
    }
    return 0;
}

TEST_F(TransactionEncodeTest, ReplayScriptThroughTheQueue) {
    QueueProbe probe;
    qprobe = &probe;
    script.block = true;
    const std::string scriptPath = dir.path + "/replay.sh";
    auto replay = std::make_unique<EncScriptFileOut>(scriptPath.c_str());
    setScriptFile(replay.get());

    const std::string semName = "/KTL_semJobQueue_txenc_" + std::to_string(getpid());
    auto q = std::make_unique<JobQueue>(semName.c_str());
    q->setEventCallback(queueSessionSide);
    ASSERT_EQ(q->start(), 0);
    ASSERT_EQ(q->setConcurrentJobCnt(2), 0);

    const std::string cmd1 = cmd(bd, dir.path + "/one", " -g0 -t01:00:00:00");
    const std::string cmd2 = cmd(bd, dir.path + "/one", " -g0");  // same output as the first
    const std::string cmd3 = cmd(dvd, dir.path + "/one", " -g0"); // ".cpt": another output
    auto add = [&](uint64_t id, const std::string& c) {
        TransactionData d;
        d.id = id;
        d.command = c;
        ASSERT_EQ(q->addJob(new TransactionEncode(&d, fakeBuilder)), 0);
    };
    add(1, cmd1);
    {
        std::unique_lock<std::mutex> l(script.m);
        ASSERT_TRUE(script.cv.wait_for(l, 5s, [&] { return script.entered >= 1; }));
    }
    add(2, cmd2);
    {
        std::unique_lock<std::mutex> l(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(l, 5s, [&] { return probe.finished.size() >= 1; }));
        EXPECT_EQ(probe.finished[0], (std::pair<uint64_t, int>{2, 17}));
    }
    // A command the parser rejects (no -s), naming the running job's output, reports what is
    // wrong with it, not a conflict.
    add(4, "\"/in/a.wav\" -f\"" + bd + "\" -o\"" + dir.path + "/one\" -g0");
    {
        std::unique_lock<std::mutex> l(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(l, 5s, [&] { return probe.finished.size() >= 2; }));
        EXPECT_EQ(probe.finished[1], (std::pair<uint64_t, int>{4, 48}));
    }
    add(3, cmd3);
    {
        std::unique_lock<std::mutex> l(script.m);
        ASSERT_TRUE(script.cv.wait_for(l, 5s, [&] { return script.entered >= 2; }));
    }
    // Both lines are in the file while the jobs still run and the writer is open.
    EXPECT_EQ(readFile(scriptPath),
              "#!/bin/bash\n./KtlEncProcess " + cmd1 + "\n./KtlEncProcess " + cmd3 + "\n");
    {
        std::lock_guard<std::mutex> l(script.m);
        script.released = 2;
        script.cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> l(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(l, 5s, [&] { return probe.finished.size() >= 4; }));
        EXPECT_EQ(probe.messages[2], "Encode completed successfully.");
        EXPECT_EQ(probe.messages[3], "Encode completed successfully.");
    }
    q->stop();
    q->join();
    q.reset();
    setScriptFile(nullptr);
    replay.reset();
    EXPECT_EQ(readFile(scriptPath),
              "#!/bin/bash\n./KtlEncProcess " + cmd1 + "\n./KtlEncProcess " + cmd3 + "\n");
    qprobe = nullptr;
}

} // namespace
