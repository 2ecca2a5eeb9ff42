// The job server's report path: each log line and failure of the library, driven through its
// own classes, reaches the sink set on JobReport() with the server's own text on its own stream,
// and a failure is told to the sink before the same error number is thrown to the caller.
#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/DirBasedEnq.h"
#include "jobserver/JobReport.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/tests/TestFiles.h"
#include "testsupport/server_report_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct ReportCase {
    std::string name;
    std::function<void()> act;
    std::string out;            // the text meant for standard output
    std::string err;            // the text meant for standard error
    std::vector<long> failures; // the codes the sink is told of, in order
};

// A run that ends by throwing a long: the number thrown, or 0 when nothing was.
long ThrownBy(const std::function<void()>& act) {
    try {
        act();
    } catch (long code) {
        return code;
    }
    return 0;
}

// An encode job of the command, processed at once; its result.
int ProcessEncode(const std::string& command) {
    TransactionData d;
    d.id = 7;
    d.command = command;
    TransactionEncode job(&d, nullptr, nullptr);
    const int rc = job.process();
    job.setState(JOB_FINISHED);
    return rc;
}

// A channel set, a lossy block with the bit rate given (line 6) and the package.
std::string Config(const std::string& bitRate) {
    return "BEGIN CHSETOBJ core\n SAMPLERATE = 48000\n CHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n"
           "BEGIN LOSSY\n BITRATE = " +
           bitRate + "\nEND LOSSY\nBEGIN PACKAGE\n core\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

} // namespace

TEST(JobReport, EachLogLineAndFailureReachesTheSinkWithItsText) {
    ktltest::TempDir dir{"/tmp/ktl_jobreport_XXXXXX"};
    const std::string bd = dir.write("bd.cfg", Config("1509000"));
    // The scanner gives up on the negative bit rate of line 6, before the media type.
    const std::string faulty = dir.write("faulty.cfg", Config("-5"));
    const std::string in = dir.path + "/In";
    std::ofstream(in + ".ktlhd") << "PCM";
    const std::string readsItsOutput = "\"" + in + ".ktlhd\" -f\"" + bd + "\" -s25 -o\"" + in + "\"";

    const ReportCase cases[] = {
        {"a folder run without a frame rate",
         [&] { EXPECT_EQ(ThrownBy([&] { DirBasedEnq run(("\"/in/\" -f\"" + bd + "\"").c_str(), 1); }), 48); },
         "ERROR: DirBasedEnq cmd parser error: 48\n",
         "",
         {48}},
        {"a configuration the scanner gives up on",
         [&] { EXPECT_EQ(CmdParser("\"/in/a.wav\" -s25 -f\"" + faulty + "\"").parseResult, 53); },
         "Error: configuration file " + faulty + " has a syntax error at line 6: BITRATE = -5\n",
         "",
         {}},
        {"an encode command without input files",
         [] { EXPECT_EQ(ProcessEncode("/in/a.wav -s25"), 41); },
         "/in/a.wav -s25\nError    41 - Job Queue: Encode command has no input files\n\n",
         "",
         {}},
        {"an encode whose output is its input",
         [&] { EXPECT_EQ(ProcessEncode(readsItsOutput), 12019); },
         "Error: output file " + in + ".ktlhd is a file the job reads\n" + readsItsOutput +
             "\nError 12019 - Encoder File Output: Unable to open file for writing\n\n",
         "",
         {}},
        {"a system call that fails before the server can go on",
         [] {
             EXPECT_EQ(ThrownBy([] {
                           errno = ENOENT;
                           JobReport().SayErrno("sem_open");
                           JobFail(-1);
                       }),
                       -1);
         },
         "",
         "sem_open: No such file or directory\n",
         {-1}},
    };
    for (const ReportCase& c : cases) {
        ServerReportCapture reports(JobReport());
        c.act();
        EXPECT_EQ(reports.out, c.out) << c.name;
        EXPECT_EQ(reports.err, c.err) << c.name;
        EXPECT_EQ(reports.codes, c.failures) << c.name;
    }
}

TEST(JobReport, ASinkMayEndAFailureWithItsOwnException) {
    struct Refusing final : serverreport::Sink {
        void Message(serverreport::Stream, std::string_view text) override { seen += text; }
        void Failure(long code) override { throw std::runtime_error(seen + std::to_string(code)); }
        std::string seen;
    } sink;
    serverreport::Sink* before = JobReport().SetSink(&sink);
    try {
        JobReport().Say("scb %llu freed\n", 12ULL);
        JobFail(6);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "scb 12 freed\n6");
    } catch (long) {
        ADD_FAILURE() << "the sink's exception did not replace the number";
    }
    EXPECT_EQ(JobReport().SetSink(before), &sink);
}

TEST(JobReport, SettingNoSinkPutsTheDefaultBack) {
    ServerReportCapture reports(JobReport());
    serverreport::Sink* mine = JobReport().SetSink(nullptr);
    EXPECT_EQ(mine, &reports);
    EXPECT_EQ(JobReport().SetSink(mine), &serverreport::StdioSink());
}
