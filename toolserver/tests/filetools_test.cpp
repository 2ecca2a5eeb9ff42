// The tools' file questions on containers written by the stream library's writer.
#include <gtest/gtest.h>

#include "toolserver/internal/FileTools.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using tooltest::Bytes;
using tooltest::FieldModel;
using tooltest::ReadBytes;
using tooltest::ReadModel;
using tooltest::TempDir;
using tooltest::WriteBytes;

namespace {

// The field model's container (01:00:00:00 to 01:00:01:01 at 25 fps) with a file-information text.
std::string FileWithInfo(const TempDir& dir, const std::string& name, const std::string& info) {
    CKTLHDFile f;
    tooltest::FillFieldModel(f, FieldModel());
    // The mode goes on before the text is set, because the header pointer is dereferenced on the
    // next line and must exist by then.
    f.SetMode(KTLHD_MODE_FILEINFO, true);
    f.GetFileInfoHdr()->SetFileInfo(info);
    const std::string path = dir.File(name);
    WriteBytes(path, ktlhdtest::WriteContainer(f, 400000));
    return path;
}

} // namespace

TEST(FileTools, QuestionsOfAnOpenableFileAndOfOneThatIsNot) {
    TempDir dir;
    const std::string file = FileWithInfo(dir, "f.ktlhd", "Mix A");
    const std::string missing = dir.File("missing.ktlhd");
    // Console output is captured only to keep it out of the test log; the text fetched at the end
    // is dropped. Captures cannot nest, so each one must be ended before the next begins.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckForKTLHDHeader(file), 0);
    EXPECT_EQ(CheckForKTLHDHeader(missing), 3);
    // This 3 is the answer for a 25 fps file that opens, unlike the 3 for the missing file above.
    EXPECT_EQ(GetTimecodeRate(file), 3);
    EXPECT_EQ(GetTimecodeRate(dir.File("noextension")), 1);
    EXPECT_EQ(GetTimecodeRange(file, false), "01:00:00:00 01:00:01:01");
    EXPECT_EQ(GetTimecodeRange(missing, false), "File open failed");
    // The end time is exclusive: 90026 - 90000 = 26 frames, which at 25 fps is one second and one
    // frame.
    EXPECT_EQ(GetTimecodeDuration(file), "00:00:01:01");
    EXPECT_EQ(GetTimecodeDuration(missing), "File open failed");
    EXPECT_EQ(GetProperties(missing), "ERROR: File could not be opened");
    KTLHDio io;
    ASSERT_EQ(io.Open(file), 0);
    EXPECT_EQ(GetProperties(file), io.GetProperties());
    std::string text;
    // The variants ending in 2 return a status and pass the text back through the last argument.
    EXPECT_EQ(GetTimecodeRange2(file, false, text), 0);
    EXPECT_EQ(text, "01:00:00:00 01:00:01:01");
    EXPECT_EQ(GetTimecodeDuration2(file, text), 0);
    EXPECT_EQ(text, "00:00:01:01");
    // New end: 90026 + 25 + 5 + 90000 - 90000 frames.
    EXPECT_EQ(GetSilenceRangeTime2(file, "00:00:01:00", "00:00:00:05", "01:00:00:00", text), 0);
    // 90056 frames are one hour (90000) plus 56, that is two seconds and six frames.
    EXPECT_EQ(text, "01:00:02:06");
    // Each of these three calls spoils a different time: too few fields gives 13, a semicolon at
    // 25 fps gives 10, and frame 30, where the last is 24, gives 12.
    EXPECT_EQ(GetSilenceRangeTime2(file, "1:00", "00:00:00:05", "01:00:00:00", text), 13);
    EXPECT_EQ(GetSilenceRangeTime2(file, "00:00:01:00", "00:00:00;05", "01:00:00:00", text), 10);
    EXPECT_EQ(GetSilenceRangeTime2(file, "00:00:01:00", "00:00:00:05", "01:00:00:30", text), 12);
    EXPECT_EQ(GetSilenceRangeTime2(missing, "00:00:01:00", "00:00:00:05", "01:00:00:00", text), 3);
    testing::internal::GetCapturedStdout();
}

TEST(FileTools, ReportsLongerThanTenThousandCharactersAreReplaced) {
    TempDir dir;
    testing::internal::CaptureStdout();
    std::string text;
    ASSERT_EQ(GetProperties2(FileWithInfo(dir, "x.ktlhd", "x"), text), 0);
    const size_t base = text.size() - 1; // the report without its one-character file information
    for (const size_t length : {size_t{10000}, size_t{10001}}) {
        // Padding with length - base characters makes the report exactly length long, provided
        // base is below 10000, as the subtraction is unsigned.
        const std::string path = FileWithInfo(dir, "n.ktlhd", std::string(length - base, 'y'));
        ASSERT_EQ(GetProperties2(path, text), 0);
        if (length == 10000) {
            EXPECT_EQ(text.size(), 10000u);
        } else {
            // One character over the limit replaces the whole report rather than cutting it, and
            // the status is still 0.
            EXPECT_EQ(text, "STRING BUFFER EXCEEDED\n");
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(FileTools, ExportAndRateRewrite) {
    TempDir dir;
    const std::string file = FileWithInfo(dir, "f.ktlhd", "Mix A");
    testing::internal::CaptureStdout();
    EXPECT_EQ(my_export("FILEINFO", file, dir.File("info.bin")), 0);
    const Bytes info = ReadBytes(dir.File("info.bin"));
    EXPECT_EQ(std::string(info.begin(), info.begin() + 5), "Mix A");
    // The text has five characters, so a size divisible by four means at least three more bytes
    // follow it.
    EXPECT_EQ(info.size() % 4, 0u);
    EXPECT_EQ(timecodesetfps(file, "31"), 13);
    EXPECT_EQ(timecodesetfps(file, "29.97 DROP"), 0);
    EXPECT_EQ(timecodesetfps(dir.File("missing.ktlhd"), "25"), 3);
    EXPECT_EQ(verifynavi(file), 0);
    testing::internal::GetCapturedStdout();
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(file, model));
    // The rate is held twice, as text here and as a code in the meta header, and the rewrite must
    // change both.
    EXPECT_EQ(model.GetTimeCodeHdr()->sRate, "29.97 DROP");
    EXPECT_EQ(model.GetMetaHdr()->nFrameRateCode, 4u);
}
