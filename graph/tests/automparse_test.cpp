/*
 * Checks the automation text parser through files in a temporary folder, and the static mutexes of
 * the parser and the encoder class. The fixture makes a new folder for each test; its helpers
 * write a file there and pass the path to the parser under test. Slots are then queried by index
 * and position, so the tests cover both what is read and what a failure leaves behind. The mutex
 * tests initialise the mutex, start threads, join them and then uninitialise it.
 */
#include "graph/AutomParse.h"
#include "graph/KtlHDEncoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

class AutomParseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/automparse_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the files go first. A path written more than once
        // is listed more than once; its later unlink calls fail and their result is ignored.
        for (auto& p : files_)
            unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before a test parses it. Binary mode keeps CR LF and zero bytes as given.
        std::ofstream(p, std::ios::binary) << text;
        files_.push_back(p);
        return p;
    }
    int parse(AutomParse& a, const std::string& p) {
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        return a.parse(buf.data());
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(AutomParseTest, ParsesSlotsAndInterpolatesLinearly) {
    std::string p = write("a.txt", "KTL-AUTOMATION 1\r\n"
                                   "# mix automation\n"
                                   "rate 3\n"
                                   "slot\n"
                                   "0 0\n"
                                   "48000 -6\n"
                                   "96000 -6.5\n"
                                   "\n"
                                   "slot\n"
                                   "   1000   -3.25  \n");
    AutomParse a;
    ASSERT_EQ(parse(a, p), 0);
    EXPECT_EQ(a.GetTimecodeRateCode(), 3);
    ASSERT_EQ(a.GetSlotCount(), 2u);
    EXPECT_FLOAT_EQ(a.GetValue(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(a.GetValue(0, 24000), -3.0f); // half way between 0 and -6
    EXPECT_FLOAT_EQ(a.GetValue(0, 12000), -1.5f);
    EXPECT_FLOAT_EQ(a.GetValue(0, 48000), -6.0f);
    EXPECT_FLOAT_EQ(a.GetValue(0, 72000), -6.25f);
    EXPECT_FLOAT_EQ(a.GetValue(0, 1000000), -6.5f); // held after the last point
    EXPECT_FLOAT_EQ(a.GetValue(1, 0), -3.25f);      // held before the first point
    EXPECT_FLOAT_EQ(a.GetValue(1, 5000), -3.25f);
    EXPECT_FLOAT_EQ(a.GetValue(2, 0), 0.0f); // out of range
    EXPECT_FLOAT_EQ(a.GetValue(0, UINT64_MAX), -6.5f);
}

TEST_F(AutomParseTest, RejectsMalformedFiles) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The second text is built with its length, 4 + 9 + 1 + 1 = 15 bytes, since a plain literal
    // would end at the embedded zero byte. The position in the overflow row is above the 64-bit
    // limit of 18,446,744,073,709,551,615.
    std::vector<Case> cases = {
        {"empty", ""},
        {"aaf-like", std::string("\x01\x02\x03\x04 not text\0\x05", 15)},
        {"bad magic", "KTL-AUTOMATION 2\nrate 3\nslot\n0 0\n"},
        {"no rate", "KTL-AUTOMATION 1\nslot\n0 0\n"},
        {"rate 0", "KTL-AUTOMATION 1\nrate 0\nslot\n0 0\n"},
        {"rate 13", "KTL-AUTOMATION 1\nrate 13\nslot\n0 0\n"},
        {"two rates", "KTL-AUTOMATION 1\nrate 3\nrate 3\nslot\n0 0\n"},
        {"no slots", "KTL-AUTOMATION 1\nrate 3\n"},
        {"empty slot", "KTL-AUTOMATION 1\nrate 3\nslot\nslot\n0 0\n"},
        {"empty last slot", "KTL-AUTOMATION 1\nrate 3\nslot\n0 0\nslot\n"},
        {"point before slot", "KTL-AUTOMATION 1\nrate 3\n0 0\nslot\n0 0\n"},
        {"positions not increasing", "KTL-AUTOMATION 1\nrate 3\nslot\n10 0\n10 -1\n"},
        {"negative position", "KTL-AUTOMATION 1\nrate 3\nslot\n-10 0\n"},
        {"value missing", "KTL-AUTOMATION 1\nrate 3\nslot\n10\n"},
        {"value not a number", "KTL-AUTOMATION 1\nrate 3\nslot\n10 abc\n"},
        {"value inf", "KTL-AUTOMATION 1\nrate 3\nslot\n10 inf\n"},
        {"exponent", "KTL-AUTOMATION 1\nrate 3\nslot\n10 1e3\n"},
        {"trailing text", "KTL-AUTOMATION 1\nrate 3\nslot\n10 -1 x\n"},
        {"position overflow", "KTL-AUTOMATION 1\nrate 3\nslot\n99999999999999999999 0\n"},
        {"long line", "KTL-AUTOMATION 1\nrate 3\nslot\n0 " + std::string(300, '1') + "\n"},
    };
    for (const auto& c : cases) {
        std::string p = write("bad.txt", c.text);
        AutomParse a;
        EXPECT_NE(parse(a, p), 0) << c.name;
        // Some rows fail only after a rate and a point were read, such as the empty last slot, so
        // zero here shows that a failure drops what was already parsed.
        EXPECT_EQ(a.GetSlotCount(), 0u) << c.name;
        EXPECT_EQ(a.GetTimecodeRateCode(), 0) << c.name;
    }
    AutomParse a;
    EXPECT_NE(a.parse(nullptr), 0);
    std::string missing = dir_ + "/missing.txt";
    EXPECT_NE(parse(a, missing), 0);
}

TEST_F(AutomParseTest, FailedParseClearsEarlierContents) {
    std::string good = write("good.txt", "KTL-AUTOMATION 1\nrate 7\nslot\n0 -1\n");
    std::string bad = write("bad.txt", "KTL-AUTOMATION 1\nrate 7\nslot\n");
    AutomParse a;
    ASSERT_EQ(parse(a, good), 0);
    EXPECT_EQ(a.GetSlotCount(), 1u);
    EXPECT_NE(parse(a, bad), 0);
    EXPECT_EQ(a.GetSlotCount(), 0u);
}

TEST_F(AutomParseTest, MutexAllowsConcurrentParses) {
    ASSERT_EQ(AutomParse::mutexInitialize(), 0);
    std::string text = "KTL-AUTOMATION 1\nrate 2\n";
    for (int s = 0; s < 4; ++s) {
        text += "slot\n";
        // Slot s holds the value -s - k at position 100 x k: slot 3 has -4 at 100 and -5 at 200,
        // so position 150 gives -4.5.
        for (int k = 0; k < 50; ++k)
            text += std::to_string(k * 100) + " " + std::to_string(-s - k) + "\n";
    }
    std::string p = write("c.txt", text);
    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    std::vector<float> values(4, 0.0f);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The vectors are
        // already at full size, so each thread writes its own element without a reallocation.
        threads.emplace_back([&, t] {
            AutomParse a;
            results[t] = parse(a, p);
            values[t] = a.GetValue(3, 150); // between -4 and -5
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(results[t], 0);
        EXPECT_FLOAT_EQ(values[t], -4.5f);
    }
    EXPECT_EQ(AutomParse::mutexUninitialize(), 0);
    EXPECT_EQ(AutomParse::mutexUninitialize(), 0); // gone: nothing to destroy
}

TEST(KtlHDEncoderMutex, InitialiseLockAndUninitialise) {
    EXPECT_FALSE(KtlHDEncoder::encoderMutexExists());
    EXPECT_FALSE(KtlHDEncoder::lockEncoderMutex());
    ASSERT_EQ(KtlHDEncoder::mutexInitialize(), 0);
    EXPECT_TRUE(KtlHDEncoder::encoderMutexExists());
    // The counter is a plain int, so only the mutex keeps the increments apart; a lost one would
    // leave the total below 4 x 10,000 = 40,000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                bool held = KtlHDEncoder::lockEncoderMutex();
                ASSERT_TRUE(held);
                ++counter;
                KtlHDEncoder::unlockEncoderMutex();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(KtlHDEncoder::mutexUninitialize(), 0);
    EXPECT_FALSE(KtlHDEncoder::encoderMutexExists());
    EXPECT_EQ(KtlHDEncoder::mutexUninitialize(), 0);
}

} // namespace
