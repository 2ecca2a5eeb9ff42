// The file edits on containers the stream library writes (tool_fixture.h: delay 1000, 512
// samples per frame) and the console log.
#include <gtest/gtest.h>

#include "toolserver/internal/FileEdits.h"
#include "toolserver/tests/tool_fixture.h"

using tooltest::Bytes;
using tooltest::FieldContainer;
using tooltest::FieldModel;
using tooltest::ReadBytes;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

struct Counts {
    uint64_t samples = 0, delay = 0;
};

Counts CountsOf(const std::string& path) {
    CKTLHDFile m;
    EXPECT_TRUE(tooltest::ReadModel(path, m));
    const CKTLHDAudioPresMetaHdr* p = m.GetAudioPresHdr(0);
    return p ? Counts{p->nNumSourceSamples, p->nCodecDelay} : Counts{};
}

} // namespace

// Sample count + delay stays 12,048: delay 2048 leaves 10,000 samples, delay 0 then 12,048.
TEST(Setdelay, KeepsSamplesPlusDelay) {
    TempDir dir;
    FieldModel m;
    m.samples = 11048;
    const std::string file = dir.File("f.ktlhd");
    WriteBytes(file, FieldContainer(m));
    ASSERT_EQ(setdelay(file, 2048), 0);
    EXPECT_EQ(CountsOf(file).samples, 10000u);
    EXPECT_EQ(CountsOf(file).delay, 2048u);
    ASSERT_EQ(setdelay("\"" + file + "\"", 0), 0);
    EXPECT_EQ(CountsOf(file).samples, 12048u);
    EXPECT_EQ(CountsOf(file).delay, 0u);
    // A delay past the field or past sample count + delay: 36, nothing written.
    const Bytes before = ReadBytes(file);
    EXPECT_EQ(setdelay(file, 65536), 36);
    EXPECT_EQ(setdelay(file, 12049), 36);
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_EQ(setdelay(dir.File("missing.ktlhd"), 0), 3);
}

// Stream data of 2012 bytes cannot take four bytes at 2012: 5, and only setdelay's change.
TEST(Setxss, ShortStreamDataIsRefused) {
    TempDir dir;
    const std::string file = dir.File("f.ktlhd");
    WriteBytes(file, FieldContainer(FieldModel{}, 2012));
    EXPECT_EQ(setxss(file), 5);
    EXPECT_EQ(CountsOf(file).delay, 0u);
    EXPECT_EQ(CountsOf(file).samples, 51000u);
    EXPECT_EQ(setxss(dir.File("f.wav")), 2);
}

// Trailing white space gives way to "\r\n"; the text goes out with a newline, and the result
// is the characters written.
TEST(Odprintf, WritesTheTrimmedTextWithCarriageReturn) {
    testing::internal::CaptureStdout();
    const int n = odprintf("frame %d of %s \t\n ", 7, "ten");
    const int percent = odprintf("%s", "100% %s %n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "frame 7 of ten\r\n\n100% %s %n\r\n\n");
    EXPECT_EQ(n, 17);
    EXPECT_EQ(percent, 13);
    // At most 4,093 characters of text.
    const std::string longText(5000, 'x');
    testing::internal::CaptureStdout();
    EXPECT_EQ(odprintf("%s", longText.c_str()), 4096);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(4093, 'x') + "\r\n\n");
}
