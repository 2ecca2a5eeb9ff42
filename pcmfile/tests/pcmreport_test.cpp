// The PCM-file library's report path: the output-file writer's refusals reach the sink the caller
// sets with the writer's own texts, and nothing of them reaches standard output.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "pcmfile/PcmReport.h"
#include "pcmfile/StereoFile.h"

TEST(PcmReport, RefusalsReachTheSinkWithTheirTexts) {
    const std::string path = "/nonexistent-ktl-folder/out.wav";
    // The text is the whole message with its newline, compared exactly. The null-path case expects
    // an empty name between "file " and the full stop, so a null path must be refused and reported
    // like a bad one.
    struct Case {
        const char* name;
        std::function<bool(CStereo&)> act;
        std::string text;
    } const cases[] = {
        {"OpenFile", [&](CStereo& s) { return s.OpenFile(path.c_str(), 48000, 2, 16); },
         "CStereo::OpenFile: Can not open file " + path + ".\n"},
        {"OpenFileMot", [&](CStereo& s) { return s.OpenFileMot(path.c_str()); },
         "CStereo::OpenFileMot: Can not open file " + path + ".\n"},
        {"OpenFile without a path", [](CStereo& s) { return s.OpenFile(nullptr, 48000, 2, 16); },
         "CStereo::OpenFile: Can not open file .\n"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that one case's text cannot add to the next one's.
        std::string seen;
        pcmreport::Sink before = pcmreport::SetSink([&](const std::string& t) { seen += t; });
        testing::internal::CaptureStdout();
        CStereo s;
        const bool opened = c.act(s);
        const std::string out = testing::internal::GetCapturedStdout();
        // The installed sink holds a reference to seen, which dies at the end of this pass, so the
        // former sink goes back before then. That also covers the passes in which an expectation
        // fails.
        pcmreport::SetSink(std::move(before));
        EXPECT_FALSE(opened) << c.name;
        EXPECT_EQ(seen, c.text) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
}
