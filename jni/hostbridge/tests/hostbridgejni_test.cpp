// The natives of libHostBridge through a recording JNIEnv: callbacks, string release on every
// path, unconvertible paths, missing callbacks and exceptions.
#include "jni/hostbridge/tests/TempDir.h"
#include "jni/testing/FakeJniEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" {
// These declarations are written by hand and have to match the definitions: with C linkage the
// parameter types are not part of the symbol, so a mismatch would still link. In a JNI name "_1"
// stands for an underscore, which makes this the method _wavGetFormat of WavInfo.
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_WavInfo__1wavGetFormat(JNIEnv*, jobject, jstring);
JNIEXPORT jstring JNICALL Java_com_ktl_util_StorageJNI_getAvailableSpaceAt(JNIEnv*, jobject, jstring);
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processCbAlloc(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processCbFree(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processExec(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processKill(JNIEnv*, jobject);
}

namespace {

using ktljni::testing::Callback;
using ktljni::testing::FakeJniEnv;

// Widens each char by itself, which is right for ASCII only. A multi-byte UTF-8 character would
// come out as several wrong units.
std::u16string u16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// "/" and then n letters "a": a path longer than any the system takes when n is large.
std::u16string SlashAndLetters(size_t n) {
    std::u16string path(1, u'/');
    path.append(n, u'a');
    return path;
}

class HostBridgeJniTest : public ::testing::Test {
  protected:
    // Runs before each test, so a.wav is there even for tests that expect a failure. The file ends
    // after the fmt chunk and has no data chunk. 44 AC is 44100 and 10 B1 02 is 176400, both
    // little-endian.
    void SetUp() override {
        // Stereo 16-bit 44.1 kHz WAV header: RIFF, WAVE, fmt chunk of 16 bytes.
        const unsigned char wav[] = {'R',  'I',  'F', 'F', 28,   0,    0, 0, 'W', 'A', 'V', 'E',
                                     'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   2,   0,
                                     0x44, 0xAC, 0,   0,   0x10, 0xB1, 2, 0, 4,   0,   16,  0};
        std::ofstream(dir_ + "/a.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav), sizeof wav);
    }

    // The format tests call the native through here, so each call, failing ones included, is also
    // checked for unreleased characters, leftover class references and JNI calls made while an
    // exception was pending.
    jint format(FakeJniEnv& fake, jstring path) {
        const jint r = Java_com_ktl_KTLEncoder_WavInfo__1wavGetFormat(fake.env(), fake.object(), path);
        EXPECT_EQ(fake.liveChars, 0) << "string characters not released";
        EXPECT_EQ(fake.liveClassRefs, 0) << "class reference not released";
        EXPECT_EQ(fake.callsWithPendingException, 0);
        return r;
    }

    // The native's own return value is dropped, and the answer is the text of the newest string
    // the fake recorded. That lets one fake serve several calls in a row.
    std::string space(FakeJniEnv& fake, jstring path) {
        Java_com_ktl_util_StorageJNI_getAvailableSpaceAt(fake.env(), fake.object(), path);
        EXPECT_EQ(fake.liveChars, 0) << "string characters not released";
        return fake.newStrings.empty() ? "" : fake.newStrings.back();
    }

    TempDir tmp_;
    // Must stay below tmp_: members are initialised in the order of declaration, and this
    // reference binds to a string inside it.
    const std::string& dir_ = tmp_.dir();
};

// The values of the a.wav header in the order the native must report them. Tests below take parts
// of this list by position.
const std::vector<Callback> kStereo44k = {
    {"setFormat", {1}},        {"setChannelCnt", {2}}, {"setSampleRate", {44100}},
    {"setByteRate", {176400}}, {"setBlockAlign", {4}}, {"setBitWidth", {16}},
};

TEST_F(HostBridgeJniTest, ReportsTheFormatInOrder) {
    FakeJniEnv fake;
    EXPECT_EQ(format(fake, fake.string(u16(dir_ + "/a.wav"))), 0);
    EXPECT_EQ(fake.calls, kStereo44k);
}

TEST_F(HostBridgeJniTest, EmptyPathReportsZeros) {
    FakeJniEnv fake;
    // An empty path counts as success and reports six zeros, unlike an unusable path, which
    // returns 1 and reports nothing.
    EXPECT_EQ(format(fake, fake.string(u"")), 0);
    const std::vector<Callback> zeros = {{"setFormat", {0}},   {"setChannelCnt", {0}}, {"setSampleRate", {0}},
                                         {"setByteRate", {0}}, {"setBlockAlign", {0}}, {"setBitWidth", {0}}};
    EXPECT_EQ(fake.calls, zeros);
}

TEST_F(HostBridgeJniTest, PathsThatCannotBeUsedAreErrors) {
    // It ends in .wav so that the extension cannot be the cause of the refusal.
    const std::u16string tooLong = SlashAndLetters(1100) + u".wav";
    // A high surrogate as the last unit is half a pair, which the converters reject as cut short
    // even in lenient mode.
    const std::u16string cutPair = u16(dir_ + "/a.wav") + std::u16string(1, char16_t(0xD800));
    for (const std::u16string& p : {tooLong, cutPair, u16(dir_ + "/notes.txt"), u16(dir_ + "/missing.wav")}) {
        FakeJniEnv fake;
        EXPECT_EQ(format(fake, fake.string(p)), 1);
        EXPECT_TRUE(fake.calls.empty());
    }
    FakeJniEnv noChars;
    noChars.noChars = true;
    // This path works in the first test, so the failure can only come from the missing characters.
    EXPECT_EQ(format(noChars, noChars.string(u16(dir_ + "/a.wav"))), 1);
    EXPECT_TRUE(noChars.calls.empty());
    FakeJniEnv null;
    EXPECT_EQ(format(null, nullptr), 1);
}

TEST_F(HostBridgeJniTest, MissingCallbackIsSkippedAndMissingClassFails) {
    FakeJniEnv fake;
    fake.missingMethods = {"setByteRate"};
    EXPECT_EQ(format(fake, fake.string(u16(dir_ + "/a.wav"))), 0);
    std::vector<Callback> expected = kStereo44k;
    // Position 3 is setByteRate. The callbacks after it are still expected.
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(fake.calls, expected);
    // A failed method lookup raises an exception in JNI, so the native has to clear it before it
    // goes on.
    EXPECT_FALSE(fake.exceptionPending);

    FakeJniEnv noClass;
    noClass.noClass = true;
    EXPECT_EQ(format(noClass, noClass.string(u16(dir_ + "/a.wav"))), 1);
    EXPECT_TRUE(noClass.calls.empty());
}

TEST_F(HostBridgeJniTest, ExceptionInACallbackEndsTheCalls) {
    FakeJniEnv fake;
    fake.throwingMethod = "setSampleRate";
    EXPECT_EQ(format(fake, fake.string(u16(dir_ + "/a.wav"))), 0);
    // The first three entries include setSampleRate itself: the throwing call is recorded and
    // nothing follows it. The native still returns 0.
    EXPECT_EQ(fake.calls, std::vector<Callback>(kStereo44k.begin(), kStereo44k.begin() + 3));
    EXPECT_TRUE(fake.exceptionPending); // left for Java to see
}

TEST_F(HostBridgeJniTest, FreeSpaceAnswers) {
    FakeJniEnv fake;
    // "-1" means the space could not be determined for the path, "-2" that the path's characters
    // could not be obtained.
    EXPECT_EQ(space(fake, fake.string(u16(dir_ + "/missing/x"))), "-1");
    const std::string free = space(fake, fake.string(u16(dir_)));
    // Needed because the digit search below would also succeed on an empty string. Together they
    // rule out a negative answer as well.
    ASSERT_FALSE(free.empty());
    EXPECT_EQ(free.find_first_not_of("0123456789"), std::string::npos) << free;
    EXPECT_EQ(space(fake, fake.string(SlashAndLetters(1100))), "-1");
    FakeJniEnv noChars;
    noChars.noChars = true;
    EXPECT_EQ(space(noChars, noChars.string(u16(dir_))), "-2");
    FakeJniEnv null;
    EXPECT_EQ(space(null, nullptr), "-2");
}

TEST_F(HostBridgeJniTest, ProcessNativesDoNothing) {
    FakeJniEnv fake;
    EXPECT_EQ(Java_com_ktl_KTLEncoder_JNIWin32__1processCbAlloc(fake.env(), fake.object()), 1);
    EXPECT_EQ(Java_com_ktl_KTLEncoder_JNIWin32__1processCbFree(fake.env(), fake.object()), 1);
    EXPECT_EQ(Java_com_ktl_KTLEncoder_JNIWin32__1processExec(fake.env(), fake.object()), 1);
    // The kill native answers -1 where the other three answer 1.
    EXPECT_EQ(Java_com_ktl_KTLEncoder_JNIWin32__1processKill(fake.env(), fake.object()), -1);
    EXPECT_TRUE(fake.calls.empty());
}

} // namespace
