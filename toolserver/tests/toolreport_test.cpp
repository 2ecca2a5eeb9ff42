// The tool server's report path: each log line and failure of the library, driven through its
// container reader and writer and its job output, reaches the sink set on ToolReport() with the
// server's own text, and a failure is told to the sink before the same ErrorCodes is thrown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "toolserver/internal/FileEdits.h"
#include "toolserver/internal/Job.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/ToolReport.h"
#include "toolserver/tests/tool_fixture.h"
#include "testsupport/server_report_capture.h"

using tooltest::FieldContainer;
using tooltest::FieldModel;
using tooltest::TempDir;

namespace {

struct ReportCase {
    std::string name;
    std::function<int()> act; // the call's result, or the code of the ErrorCodes it throws
    int result;
    std::string out;            // the text meant for standard output
    std::vector<long> failures; // the codes the sink is told of, in order
};

int ResultOrThrown(const std::function<int()>& act) {
    try {
        return act();
    } catch (const ErrorCodes& e) {
        return e.code;
    }
}

} // namespace

TEST(ToolReport, EachLogLineAndFailureReachesTheSinkWithItsText) {
    TempDir dir;
    const std::string container = dir.File("c.ktlhd");
    tooltest::WriteBytes(container, FieldContainer(FieldModel()));
    const std::string folder = dir.File("folder.ktlhd");
    mkdir(folder.c_str(), 0755);
    const std::string gone = dir.File("gone.ktlhd");
    tooltest::WriteBytes(gone, FieldContainer(FieldModel()));
    const std::string unmade = dir.File("none/o.bin");

    const ReportCase cases[] = {
        {"a container that does not exist",
         [&] { return KTLHDio().Open(dir.File("missing.ktlhd")); },
         kToolCannotOpen,
         "Open save file error: No such file or directory \n",
         {}},
        {"a folder named as a container",
         [&] { return KTLHDio().Open(folder); },
         kToolCannotOpen,
         "Open save file error: Is a directory \n",
         {}},
        {"a chunk looked for with no file open",
         [] { return KTLHDio().Locate("KTLHDHDR", 0) == nullptr ? 0 : 1; },
         0,
         "No file was opened\n",
         {}},
        {"a codec delay past 16 bits",
         [] { return KTLHDio().SetDelay(0x10000); },
         kToolDelayIncorrect,
         "Attempt at SetDelay with value too large\n",
         {}},
        {"a chunk the container does not hold",
         [&] {
             KTLHDio io;
             if (io.SetOpen(container) != 0) return -1;
             return int(io.Export("NOSUCHID", dir.File("o.bin"), true));
         },
         0,
         "NOSUCHID chunk was not found.\n",
         {}},
        {"a chunk exported into a missing folder",
         [&] {
             KTLHDio io;
             if (io.SetOpen(container) != 0) return -1;
             return int(io.Export("KTLHDHDR", unmade, true));
         },
         0,
         "Open save file error: No such file or directory \nCould not open " + unmade + "\n",
         {}},
        {"a field written into a container removed since it was opened",
         [&] {
             KTLHDio io;
             if (io.SetOpen(gone) != 0 || unlink(gone.c_str()) != 0) return -1;
             return io.SetDelay(100);
         },
         kToolCannotOpen,
         "Open save file error: No such file or directory \n",
         {kToolCannotOpen}},
        {"an output without an extension",
         [&] { return JobOutput().Create(dir.File("out"), {}); },
         kToolNoExtension,
         "Open save file error: the output's name has no extension \n",
         {}},
        {"an output that is no container",
         [&] { return JobOutput().Create(dir.File("out.wav"), {}); },
         kToolBadExtension,
         "Open save file error: the output's extension is not .ktlhd or .cpt \n",
         {}},
        {"an output that names its input",
         [&] { return JobOutput().Create(container, {"\"" + container + "\""}); },
         kToolOutputNamesInput,
         "Open save file error: the output names an input or another output \n",
         {}},
        // Trailing white space goes, a carriage return and a line feed end the text, and the
        // line's own line feed follows: 10 + 2 + 1 characters.
        {"an informational line", [] { return odprintf("  %d apples \t", 3); }, 13, "  3 apples\r\n\n", {}},
    };
    for (const ReportCase& c : cases) {
        ServerReportCapture reports(ToolReport());
        EXPECT_EQ(ResultOrThrown(c.act), c.result) << c.name;
        EXPECT_EQ(reports.out, c.out) << c.name;
        EXPECT_EQ(reports.err, "") << c.name;
        EXPECT_EQ(reports.codes, c.failures) << c.name;
    }
}

TEST(ToolReport, AFailureIsToldBeforeItsCodeIsThrown) {
    ServerReportCapture reports(ToolReport());
    try {
        ToolFail(ErrorCodes{kToolCorrupt});
    } catch (const ErrorCodes& e) {
        EXPECT_EQ(e.code, kToolCorrupt);
    }
    EXPECT_EQ(reports.codes, std::vector<long>{kToolCorrupt});
    // Standard output is flushed once, before the failure unwinds.
    EXPECT_EQ(reports.flushes, std::vector<ktlreport::Stream>{ktlreport::Stream::Out});
}
