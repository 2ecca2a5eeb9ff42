// Read-only masters: a container whose file cannot be written (mode 0444, and for a test run
// as root the calling thread without its override of file permissions) is inspected, trimmed,
// split and analysed like any other, and its bytes never change. Only a job that rewrites the
// file in place refuses it, with 3, before it changes a byte.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "toolserver/internal/FileEdits.h"
#include "toolserver/internal/FileJobs.h"
#include "toolserver/internal/FileTools.h"
#include "toolserver/internal/TimeJobs.h"
#include "toolserver/internal/TrimJob.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/internal/program/Commands.h"
#include "toolserver/internal/program/KTLHD_PBR.h"
#include "toolserver/tests/job_test_util.h"

using namespace jobtest;
using tooltest::ReadBytes;
using tooltest::TempDir;

namespace {

// While it lives, the calling thread cannot write a file its mode forbids, even as root: the
// thread's effective capabilities lose the permission override (and regain it afterwards).
class PermissionsHold {
  public:
    PermissionsHold() {
        if (geteuid() != 0) return;
        if (syscall(SYS_capget, &head_, data_) != 0) return;
        saved_ = data_[0].effective;
        data_[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        dropped_ = syscall(SYS_capset, &head_, data_) == 0;
    }
    ~PermissionsHold() {
        if (!dropped_) return;
        data_[0].effective = saved_;
        syscall(SYS_capset, &head_, data_);
    }

  private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2] = {};
    uint32_t saved_ = 0;
    bool dropped_ = false;
};

std::vector<std::string> pbrReplies;
void RecordReply(void*, std::string text) {
    pbrReplies.push_back(text);
}

} // namespace

TEST(ReadOnlyMaster, InspectedTrimmedSplitAndAnalysedButNotRewritten) {
    TempDir dir;
    const std::string in = dir.File("master.ktlhd");
    tooltest::WriteBytes(in, ReadBytes(Encode("overA")));
    ASSERT_EQ(chmod(in.c_str(), 0444), 0);
    const Bytes before = ReadBytes(in);
    ASSERT_FALSE(before.empty());
    PermissionsHold hold;
    // The premise: this file really cannot be opened for writing here.
    FILE* probe = fopen(in.c_str(), "r+b");
    ASSERT_EQ(probe, nullptr);

    // Queries: the information report, the range, the duration and the restripe query.
    std::string text;
    EXPECT_EQ(Quietly([&] { return GetProperties2(in, text); }), 0);
    EXPECT_NE(text.find("01:00:00:00"), std::string::npos) << text;
    EXPECT_EQ(Quietly([&] { return GetTimecodeRange2(in, true, text); }), 0);
    EXPECT_EQ(text.substr(0, 11), "01:00:00:00");
    EXPECT_EQ(Quietly([&] { return KTLHD_Restripe::Query(in, text); }), 0);
    EXPECT_EQ(text, "01:00:00:00 25 ");
    EXPECT_EQ(Quietly([&] { return CheckForKTLHDHeader(in); }), 0);

    // A trim and a split write their outputs; each output is a container the tools open.
    EXPECT_EQ(Quietly([&] { return trim(in, "01:00:01:00", "01:00:02:00", dir.File("cut.ktlhd")); }), 0);
    EXPECT_EQ(Quietly([&] { return CheckForKTLHDHeader(dir.File("cut.ktlhd")); }), 0);
    EXPECT_EQ(Quietly([&] { return split(in, "01:00:10:00", dir.File("one.ktlhd"), dir.File("two.ktlhd")); }),
              0);
    EXPECT_EQ(Quietly([&] { return CheckForKTLHDHeader(dir.File("two.ktlhd")); }), 0);

    // The peak-bit-rate analysis writes its report.
    PBRAction owner;
    owner.setSendMsgCallback(RecordReply);
    KTLHD_PBR pbr(in, dir.File("pbr.txt"));
    pbr.owner = &owner;
    EXPECT_EQ(Quietly([&] { return pbr.Start(); }), 0) << owner.getErrString();
    EXPECT_FALSE(ReadBytes(dir.File("pbr.txt")).empty());

    // Jobs that rewrite the file in place refuse it, having changed nothing.
    EXPECT_EQ(Quietly([&] { return KTLHD_RestripeRun(in, "02:00:00:00", "25"); }), 3);
    EXPECT_EQ(Quietly([&] { return timecodesetfps(in, "24"); }), 3);
    EXPECT_EQ(Quietly([&] { return setdelay(in, 0); }), 3);
    EXPECT_EQ(ReadBytes(in), before);
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"cut.ktlhd", "master.ktlhd", "one.ktlhd", "pbr.txt", "two.ktlhd"}));
}
