// The folder run's HTML page and text summary, read back from the files written.
#include "jobserver/internal/JobSummaryFile.h"
#include "jobserver/tests/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

using ktltest::exists;
using ktltest::readFile;
using ktltest::TempDir;

namespace {

// Pages are compared as whole strings, so one changed space or newline in the markup the class
// writes fails these tests. This part comes before the folder line on each page.
const std::string kHead =
    "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\" />\n"
    "<title>KTL-HD VRO Encode Job Summary</title>\n</head>\n<body text=\"#000000\" link=\"#0066FF\">\n"
    "<font face=\"Arial, Helvetica\">\n";
const std::string kTail = "</font>\n</body>\n</html>\n";
// The rule under each heading of the text summary: 54 dashes and a newline.
const std::string kDash = std::string(54, '-') + "\n";
// The two statuses take different paths: this one is expected in red on the page and between **
// marks in the text, while kOk is green and unmarked.
const std::string kFail = "Error  8001 - Encoder: Function not implemented";
const std::string kOk = "Encode completed successfully.";

// The expected page line of one ended encode. The name is used twice, as link target and as label:
// Film.ktlhd links to file:Film.ktlhd_log.txt, with no directory in front.
std::string jobLine(const std::string& name, const std::string& colour, const std::string& status) {
    return "<p><a charset=\"UTF-8\" href=\"file:" + name + "_log.txt\">Log File</a> &nbsp - &nbsp; " + name +
           " &nbsp - &nbsp; <span style=\"color: " + colour + ";\">" + status + "</span></p>\n";
}

// Follows a run of two encodes from the empty page to the text summary. The page is rewritten at
// each status, but the text file appears only when the last pending name is gone.
TEST(JobSummaryFile, PageAndSummaryOfAFolderRun) {
    TempDir dir("/tmp/ktl_summary_XXXXXX");
    const std::string base = dir.path + "/Reel";
    JobSummaryFile s;
    ASSERT_EQ(s.initialize(7, base, "/Audio/Reel1/"), 0);
    // The id given to initialize becomes part of both file names, here 7 in .tmp7.html and
    // .fbe7.txt.
    EXPECT_EQ(s.getHtmlPath(), base + ".tmp7.html");
    EXPECT_EQ(s.getTextPath(), base + ".fbe7.txt");
    EXPECT_EQ(readFile(s.getHtmlPath()), ""); // created empty
    const std::string folderLine = "<h3>Folder-based Encode: &nbsp; /Audio/Reel1/</h3>\n";

    // Not const, because jobStatusUpdate takes each reported name out of the caller's list.
    JobSummaryFile::List pending = {"Film.ktlhd", "Trailer.ktlhd"};
    const JobSummaryFile::List leftOver = {"notes.txt"}, notQueued;
    // An empty name and status report no encode: the page is written with both names still
    // pending. The empty notQueued list gets no heading.
    ASSERT_EQ(s.jobStatusUpdate("", "", pending, leftOver, notQueued), 0);
    EXPECT_EQ(readFile(s.getHtmlPath()), kHead + folderLine + "<br><h4>Pending Encodes:</h4>\n" +
                                             "Film.ktlhd<br>\nTrailer.ktlhd<br>\n<br>\n" + "<br><h4>" +
                                             JobSummaryFile::headingUnused + "</h4>\n" +
                                             "notes.txt<br>\n<br>\n" + kTail);
    EXPECT_FALSE(s.isFinished());

    ASSERT_EQ(s.jobStatusUpdate("Film.ktlhd", kFail, pending, leftOver, notQueued), 0);
    // One of two names is still pending after the failure, so there is no text summary yet.
    EXPECT_FALSE(exists(s.getTextPath()));
    ASSERT_EQ(s.jobStatusUpdate("Trailer.ktlhd", kOk, pending, leftOver, notQueued), 0);
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(s.isFinished());
    // Ended encodes are listed in the order they were reported, and the pending section is gone
    // once its list is empty.
    EXPECT_EQ(readFile(s.getHtmlPath()), kHead + folderLine + jobLine("Film.ktlhd", "#FF0000", kFail) +
                                             jobLine("Trailer.ktlhd", "#339900", kOk) + "<br><h4>" +
                                             JobSummaryFile::headingUnused + "</h4>\nnotes.txt<br>\n<br>\n" +
                                             kTail);
    EXPECT_EQ(readFile(s.getTextPath()), "\nFolder-based Encode: /Audio/Reel1/\n" + kDash +
                                             "\nFilm.ktlhd  -  ** " + kFail + " **\n" +
                                             "\nTrailer.ktlhd  -  " + kOk + "\n" + "\n\n" +
                                             JobSummaryFile::headingUnused + "\n" + kDash + "notes.txt\n");
}

// With no pending name the first update already ends the run and writes both files. The id 0 is
// used in the names like any other.
TEST(JobSummaryFile, NothingQueuedFinishesAtOnce) {
    TempDir dir("/tmp/ktl_summary_XXXXXX");
    JobSummaryFile s;
    ASSERT_EQ(s.initialize(0, dir.path + "/R", "/in/"), 0);
    EXPECT_EQ(s.getHtmlPath(), dir.path + "/R.tmp0.html");
    EXPECT_EQ(s.getTextPath(), dir.path + "/R.fbe0.txt");
    JobSummaryFile::List pending;
    ASSERT_EQ(s.jobStatusUpdate("", "", pending, {"a.txt"}, {"Film.ktlhd"}), 0);
    EXPECT_TRUE(s.isFinished());
    // Names that could not be queued come before the unused files, on the page and in the text
    // alike.
    EXPECT_EQ(readFile(s.getHtmlPath()), kHead + "<h3>Folder-based Encode: &nbsp; /in/</h3>\n" + "<br><h4>" +
                                             JobSummaryFile::headingError + "</h4>\nFilm.ktlhd<br>\n<br>\n" +
                                             "<br><h4>" + JobSummaryFile::headingUnused +
                                             "</h4>\na.txt<br>\n<br>\n" + kTail);
    EXPECT_EQ(readFile(s.getTextPath()),
              "\nFolder-based Encode: /in/\n" + kDash + "\n\n" + JobSummaryFile::headingError + "\n" + kDash +
                  "Film.ktlhd\n" + "\n\n" + JobSummaryFile::headingUnused + "\n" + kDash + "a.txt\n");
}

TEST(JobSummaryFile, CancellationEndsTheRunWithThePendingList) {
    TempDir dir("/tmp/ktl_summary_XXXXXX");
    JobSummaryFile s;
    ASSERT_EQ(s.initialize(3, dir.path + "/R", "/in/"), 0);
    // Two encodes with the same output name: a status removes only the first.
    JobSummaryFile::List pending = {"A.ktlhd", "A.ktlhd", "B.ktlhd"};
    ASSERT_EQ(s.jobStatusUpdate("A.ktlhd", kOk, pending, {}, {}), 0);
    EXPECT_EQ(pending, (JobSummaryFile::List{"A.ktlhd", "B.ktlhd"}));
    EXPECT_FALSE(s.isFinished());
    // The cancelled status ends the run although names are still pending. It removes nothing:
    // A.ktlhd stays in the list and appears with B.ktlhd under the cancelled heading, without a
    // job line of its own.
    ASSERT_EQ(s.jobStatusUpdate("A.ktlhd", JobSummaryFile::statusCanceled, pending, {}, {}), 0);
    EXPECT_TRUE(s.isFinished());
    const std::string page = readFile(s.getHtmlPath());
    EXPECT_NE(page.find(std::string("<br><h4>") + JobSummaryFile::headingCanceled +
                        "</h4>\nA.ktlhd<br>\nB.ktlhd<br>\n<br>\n"),
              std::string::npos);
    // The cancelled heading takes the place of the pending one; the page must not show both.
    EXPECT_EQ(page.find("Pending Encodes:"), std::string::npos);
    EXPECT_EQ(readFile(s.getTextPath()), "\nFolder-based Encode: /in/\n" + kDash + "\nA.ktlhd  -  " + kOk +
                                             "\n" + "\n\n" + JobSummaryFile::headingCanceled + "\n" + kDash +
                                             "A.ktlhd\nB.ktlhd\n");
}

// The directory does not exist, so initialize answers 1. Later calls on the same object must also
// answer 1 and leave no file behind.
TEST(JobSummaryFile, UnwritablePlaces) {
    JobSummaryFile s;
    EXPECT_EQ(s.initialize(1, "/nonexistent_ktl_dir/R", "/in/"), 1);
    JobSummaryFile::List pending;
    EXPECT_EQ(s.refresh(pending, {}, {}), 1);
    EXPECT_EQ(s.writeTextSummaryFile(pending, {}, {}), 1);
    EXPECT_FALSE(exists("/nonexistent_ktl_dir/R.fbe1.txt"));
}

} // namespace
