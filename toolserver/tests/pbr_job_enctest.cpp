// The peak-bit-rate job run directly on a fixture encode, with a reply function that cancels it
// at a chosen reply: a cancel while the frames are read removes the report (an earlier file of
// that name stays as it was) and fails with the cancel text after the pre-processing replies.
#include "toolserver/internal/program/Commands.h"
#include "toolserver/internal/program/KTLHD_PBR.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> replies;
ToolJob* jobToCancel = nullptr;
std::string cancelAt;

void record(void*, std::string text) {
    replies.push_back(text);
    if (jobToCancel != nullptr && text.rfind(cancelAt, 0) == 0) jobToCancel->running = false;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A P job on the 5.1 encode whose report goes into a folder of its own that already holds an
// earlier report, cancelled when the job sends a reply starting with `at`.
struct CancelledRun {
    int status = 0;
    std::string error;
    std::vector<std::string> replies;
    std::string report; // the report's text afterwards
    size_t files = 0;   // files in the folder afterwards
};

CancelledRun RunCancelledAt(const std::string& folder, const std::string& at) {
    const fs::path dir = fs::temp_directory_path() / (folder + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path report = dir / "r.txt";
    std::ofstream(report) << "earlier\n";
    PBRAction owner;
    owner.setSendMsgCallback(record);
    KTLHD_PBR job(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", report.string());
    job.owner = &owner;
    jobToCancel = &job;
    cancelAt = at;
    replies.clear();
    CancelledRun run;
    run.status = job.Start();
    run.error = owner.getErrString();
    run.replies = replies;
    run.report = readText(report);
    for (const auto& e : fs::directory_iterator(dir))
        run.files += e.is_regular_file();
    jobToCancel = nullptr;
    fs::remove_all(dir);
    return run;
}

TEST(PBRJob, CancelWhileReadingFramesRemovesTheReport) {
    // Sent as the frame loop begins.
    const CancelledRun run = RunCancelledAt("pbrjob_", "T P M Pre-processing encoded file");
    EXPECT_EQ(run.status, 42);
    EXPECT_EQ(run.error, "Error: processing cancelled.");
    EXPECT_EQ(run.replies, (std::vector<std::string>{"T P M Pre-processing encoded file",
                                                     "T P M Pre-processing complete"}));
    EXPECT_EQ(run.report, "earlier\n");
    EXPECT_EQ(run.files, 1u);
}

// A cancel during the per-second report lines (sent with the average figure) fails the job
// with the cancel text and leaves the earlier report as it was: no partial report.
TEST(PBRJob, CancelInTheReportLinesFailsAndKeepsTheEarlierReport) {
    const CancelledRun run = RunCancelledAt("pbrjob1_", "T P M Avg  Bitrate");
    EXPECT_EQ(run.status, 42);
    EXPECT_EQ(run.error, "Error: processing cancelled.");
    EXPECT_EQ(run.report, "earlier\n");
    EXPECT_EQ(run.files, 1u);
}

TEST(PBRJob, CancelBeforeTheFramesFailsAfterTheFirstState) {
    const fs::path dir = fs::temp_directory_path() / ("pbrjob0_" + std::to_string(getpid()));
    fs::create_directories(dir);
    PBRAction owner;
    owner.setSendMsgCallback(record);
    KTLHD_PBR job(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", (dir / "r.txt").string());
    job.owner = &owner;
    job.running = false;
    replies.clear();
    EXPECT_EQ(job.Start(), 42);
    EXPECT_EQ(owner.getErrString(), "Error: processing cancelled.");
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

} // namespace
