// The job frame: trace records, same-file and same-file-system checks, and outputs written
// under a temporary name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "toolserver/internal/Job.h"
#include "toolserver/internal/TrimJob.h"
#include "toolserver/tests/tool_fixture.h"

using tooltest::Bytes;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

// Runs fn with the working directory set to dir.
template <typename Fn> void InFolder(const std::string& dir, Fn fn) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    fn();
    std::filesystem::current_path(cwd);
}

std::string Text(const std::string& path) {
    const Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

} // namespace

// Each piece is followed by a blank, the record by a newline and a blank; empty parameters
// leave their blank; records are appended, never truncated. Building a job writes its record.
TEST(JobTrace, RecordsAreAppendedPieceByPiece) {
    TempDir dir;
    InFolder(dir.path(), [] {
        TraceRecord("JOIN", {"out.ktlhd", "", "b c"});
        KTLHD_Trim trim("in.ktlhd", "01:00:00:00", "01:00:01:00", "\"o.ktlhd\"");
        KTLHD_Split split("in.ktlhd", "01:00:00:10", "a", "b");
    });
    EXPECT_EQ(Text(dir.File("DebugIF.txt")), "JOIN out.ktlhd  b c \n TRIM in.ktlhd 01:00:00:00 01:00:01:00 "
                                             "\"o.ktlhd\" \n SPLIT in.ktlhd 01:00:00:10 a b \n ");
}

// A folder where the trace file cannot be made: the record is dropped, the job is built.
TEST(JobTrace, UnwritableFolderDropsTheRecord) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    InFolder(dir.path(), [] { TraceRecord("TRIM", {"a"}); });
    chmod(dir.path().c_str(), 0700);
    if (getuid() == 0) GTEST_SKIP() << "root writes anywhere";
    EXPECT_FALSE(std::filesystem::exists(dir.File("DebugIF.txt")));
}

TEST(JobFiles, SameFileFollowsSpellingsAndLinks) {
    TempDir dir;
    tooltest::WriteBytes(dir.File("a.ktlhd"), Bytes{1});
    tooltest::WriteBytes(dir.File("b.ktlhd"), Bytes{1});
    std::filesystem::create_symlink(dir.File("a.ktlhd"), dir.File("l.ktlhd"));
    std::filesystem::create_hard_link(dir.File("a.ktlhd"), dir.File("h.ktlhd"));
    EXPECT_TRUE(sameFile(dir.File("a.ktlhd"), dir.path() + "/./a.ktlhd"));
    EXPECT_TRUE(sameFile(dir.File("a.ktlhd"), dir.File("l.ktlhd")));
    EXPECT_TRUE(sameFile(dir.File("a.ktlhd"), dir.File("h.ktlhd")));
    EXPECT_FALSE(sameFile(dir.File("a.ktlhd"), dir.File("b.ktlhd")));
    EXPECT_FALSE(sameFile(dir.File("a.ktlhd"), dir.File("missing.ktlhd")));
}

// Folders on one file system, whatever their texts; a folder on another one differs.
TEST(JobFiles, SameDiskDriveComparesFileSystems) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    EXPECT_TRUE(isSameDiskDrive(dir.File("a.ktlhd"), dir.File("sub/b.ktlhd")));
    EXPECT_TRUE(isSameDiskDrive(dir.File("a.ktlhd"), dir.path() + "/sub/../c.ktlhd"));
    struct stat a, b;
    ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
    if (stat("/proc", &b) == 0 && a.st_dev != b.st_dev) {
        EXPECT_FALSE(isSameDiskDrive(dir.File("a.ktlhd"), "/proc/x"));
    }
    EXPECT_FALSE(isSameDiskDrive(dir.File("a.ktlhd"), dir.File("missing/x.ktlhd")));
}

// The temporary file lies beside the output, ends with ".ktlhd", is renamed on Commit and
// removed without it; outputs naming an input, another output or a folder are refused.
TEST(JobFiles, OutputsAreWrittenUnderATemporaryName) {
    TempDir dir;
    const std::string out = dir.File("o.ktlhd");
    {
        JobOutput o;
        ASSERT_EQ(o.Create("\"" + out + "\"", {}), 0);
        EXPECT_EQ(o.Final(), out);
        EXPECT_EQ(o.Temp().rfind(dir.path() + "/.o.ktlhd.", 0), 0u);
        EXPECT_EQ(o.Temp().substr(o.Temp().size() - 6), ".ktlhd");
        EXPECT_TRUE(std::filesystem::exists(o.Temp()));
        tooltest::WriteBytes(o.Temp(), Bytes{7});
        EXPECT_EQ(o.Commit(), 0);
    }
    EXPECT_EQ(ReadBytes(out), Bytes{7});
    std::string temp;
    {
        JobOutput o;
        ASSERT_EQ(o.Create(out, {dir.File("in.ktlhd")}), 0);
        temp = o.Temp();
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(ReadBytes(out), Bytes{7});
    std::filesystem::create_directory(dir.File("d.ktlhd"));
    JobOutput o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(o.Create(out, {dir.path() + "/./o.ktlhd"}), 39);
    EXPECT_EQ(o.Create(dir.File("n.ktlhd"), {dir.File("x.ktlhd"), dir.path() + "//n.ktlhd"}), 39);
    EXPECT_EQ(o.Create(dir.File("d.ktlhd"), {}), 40);
    EXPECT_EQ(o.Create(dir.File("nofolder/x.ktlhd"), {}), 41);
    // Names the tools would refuse to open: no extension (a dot in a folder's name does not
    // count), another extension.
    EXPECT_EQ(o.Create(dir.File("d.ktlhd/plain"), {}), 1);
    EXPECT_EQ(o.Create(dir.File("cut.wav"), {}), 2);
    EXPECT_EQ(o.Create(dir.File("cut.ktlhd.bak"), {}), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
