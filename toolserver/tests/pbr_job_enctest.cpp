// The peak-bit-rate job run directly on a fixture encode, with a reply function that cancels it
// at a chosen reply: a cancel while the frames are read removes the report (an earlier file of
// that name stays as it was) and fails with the cancel text after the pre-processing replies.
#include "toolserver/program/Commands.h"
#include "toolserver/program/KTLHD_PBR.h"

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

TEST(PBRJob, CancelWhileReadingFramesRemovesTheReport) {
    const fs::path dir = fs::temp_directory_path() / ("pbrjob_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path report = dir / "r.txt";
    std::ofstream(report) << "earlier\n";
    PBRAction owner;
    owner.setSendMsgCallback(record);
    KTLHD_PBR job(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", report.string());
    job.owner = &owner;
    jobToCancel = &job;
    cancelAt = "T P M Pre-processing encoded file";  // sent as the frame loop begins
    replies.clear();
    EXPECT_EQ(job.Start(), 42);
    EXPECT_EQ(owner.getErrString(), "Error: processing cancelled.");
    EXPECT_EQ(replies, (std::vector<std::string>{"T P M Pre-processing encoded file", "T P M Pre-processing complete"}));
    EXPECT_EQ(readText(report), "earlier\n");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    jobToCancel = nullptr;
    fs::remove_all(dir);
}

// A cancel during the per-second report lines (sent with the average figure) fails the job
// with the cancel text and leaves the earlier report as it was: no partial report.
TEST(PBRJob, CancelInTheReportLinesFailsAndKeepsTheEarlierReport) {
    const fs::path dir = fs::temp_directory_path() / ("pbrjob1_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path report = dir / "r.txt";
    std::ofstream(report) << "earlier\n";
    PBRAction owner;
    owner.setSendMsgCallback(record);
    KTLHD_PBR job(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", report.string());
    job.owner = &owner;
    jobToCancel = &job;
    cancelAt = "T P M Avg  Bitrate";
    replies.clear();
    EXPECT_EQ(job.Start(), 42);
    EXPECT_EQ(owner.getErrString(), "Error: processing cancelled.");
    EXPECT_EQ(readText(report), "earlier\n");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    jobToCancel = nullptr;
    fs::remove_all(dir);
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

}  // namespace
