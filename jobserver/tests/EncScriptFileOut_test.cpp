/*
 * Exercises EncScriptFileOut, which writes a bash replay script: a "#!/bin/bash" header on
 * construction, then one "./KtlEncProcess <command>" line per accepted writeCmd. Each test builds
 * a writer on a path in its own temporary folder and compares the bytes read back with the text it
 * expects. Covered are flushing, truncation on reopening, constructor failure, writes from several
 * threads, the process-wide script pointer behind setScriptFile and getScriptFile, and the
 * commands that are refused because bash would not read them as plain words.
 */
#include "jobserver/internal/EncScriptFileOut.h"
#include "jobserver/tests/TestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ktltest::readFile;
using ktltest::TempDir;

namespace {

constexpr const char* TEMP_PATTERN = "/tmp/ktl_script_XXXXXX";

TEST(EncScriptFileOut, HeaderAndCommandLinesAreOnDiskAsSoonAsWritten) {
    TempDir dir{TEMP_PATTERN};
    const std::string path = dir.path + "/replay.sh";
    const std::string cmd1 = "\"/in/a b.wav\" -f\"/cfg/x.cfg\" -s25 -o\"/out/Mix\"";
    const std::string cmd2 = "\"/in/c.wav\" -g0 -s29.97_Drop";
    {
        EncScriptFileOut script(path.c_str());
        // The file is read while the writer is still open: every line has been flushed.
        EXPECT_EQ(readFile(path), "#!/bin/bash\n");
        EXPECT_EQ(script.writeCmd(cmd1), 0);
        EXPECT_EQ(readFile(path), "#!/bin/bash\n./KtlEncProcess " + cmd1 + "\n");
        EXPECT_EQ(script.writeCmd(cmd2), 0);
        EXPECT_EQ(readFile(path),
                  "#!/bin/bash\n./KtlEncProcess " + cmd1 + "\n./KtlEncProcess " + cmd2 + "\n");
        EXPECT_EQ(script.writeLine(nullptr), -1);
        // A command with a line break would add a shell command of its own: it is not written.
        EXPECT_EQ(script.writeCmd("\"/in/a.wav\"\nrm -rf /tmp/x"), -1);
        EXPECT_EQ(script.writeCmd("\"/in/a.wav\"\rtouch y"), -1);
    }
    // Read after the writer's scope has closed: the three refused calls and the destructor added
    // nothing.
    EXPECT_EQ(readFile(path), "#!/bin/bash\n./KtlEncProcess " + cmd1 + "\n./KtlEncProcess " + cmd2 + "\n");
    // Not made executable.
    struct stat st {};
    // Must be an ASSERT: st starts zeroed, so after a failed stat the mode check below would pass
    // on zeros.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);

    // A new writer on the same path starts the file again.
    { EncScriptFileOut again(path.c_str()); }
    EXPECT_EQ(readFile(path), "#!/bin/bash\n");
}

TEST(EncScriptFileOut, UnopenablePathThrows) {
    TempDir dir{TEMP_PATTERN};
    const std::string path = dir.path + "/no/such/folder/replay.sh";
    // Caught by hand because the thrown value is checked as well as its type; EXPECT_THROW sees
    // only the type.
    try {
        EncScriptFileOut script(path.c_str());
        FAIL() << "no exception";
    } catch (long e) {
        EXPECT_EQ(e, -1L);
    }
    EXPECT_THROW(EncScriptFileOut(nullptr), long);
}

TEST(EncScriptFileOut, ConcurrentWritersKeepLinesWhole) {
    TempDir dir{TEMP_PATTERN};
    const std::string path = dir.path + "/replay.sh";
    const int threads = 6, perThread = 200;
    {
        EncScriptFileOut script(path.c_str());
        std::vector<std::thread> ts;
        // t is captured by value since the loop changes it while earlier threads still run; the
        // rest is captured by reference, so the threads must be joined before script leaves scope.
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    script.writeCmd("\"/in/" + std::to_string(t) + "_" + std::to_string(i) + ".wav\" " +
                                    std::string(200, char('a' + t)));
            });
        for (auto& th : ts)
            th.join();
    }
    std::istringstream in(readFile(path));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "#!/bin/bash");
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The prefix is 21 characters long (16 for "./KtlEncProcess " and 5 for "\"/in/"), so
        // index 21 holds the thread digit. That digit is read as one character, which limits the
        // test to ten threads.
        ASSERT_EQ(line.rfind("./KtlEncProcess \"/in/", 0), 0u) << line;
        // Finds the quote closing the file name. For "3_17.wav" the name fills 21 to 28 and q is
        // 29; q + 2 skips the quote and the space, leaving the filler, 200 times 'd' for thread 3.
        const size_t q = line.find('"', 21);
        ASSERT_NE(q, std::string::npos);
        const int t = line[21] - '0';
        EXPECT_EQ(line.substr(q + 2), std::string(200, char('a' + t)));
        seen.insert(line.substr(21, q - 21));
    }
    EXPECT_EQ(count, threads * perThread);
    // With the count also 1200, as many distinct names means no line was lost or written twice.
    EXPECT_EQ(seen.size(), size_t(threads * perThread));
}

TEST(EncScriptFileOut, ServerScriptRegistration) {
    TempDir dir{TEMP_PATTERN};
    const std::string path = dir.path + "/replay.sh";
    // A non-null start value, never dereferenced, shows that getScriptFile itself sets the pointer
    // to null when nothing is registered.
    EncScriptFileOut* out = reinterpret_cast<EncScriptFileOut*>(1);
    EXPECT_EQ(getScriptFile(out), 1);
    EXPECT_EQ(out, nullptr);
    EncScriptFileOut script(path.c_str());
    EXPECT_EQ(setScriptFile(&script), nullptr);
    EXPECT_EQ(getScriptFile(out), 0);
    EXPECT_EQ(out, &script);
    // Setting returns the previous pointer. Clearing it here also keeps the registration from
    // outliving script, a local of this test.
    EXPECT_EQ(setScriptFile(nullptr), &script);
    EXPECT_EQ(getScriptFile(out), 1);
}

// The script is run by bash: a client's command reaches it only when bash reads it as words.
TEST(EncScriptFileOut, OnlyCommandsBashReadsAsPlainWordsAreWritten) {
    const struct {
        const char* command;
        bool written;
    } cases[] = {
        {"\"/in/a b.wav\" -f\"/cfg/x.cfg\" -s25 -o\"/out/Mix\"", true},
        {"\"/in/c.wav\" -g0 -s29.97_Drop -t10:00:00:00 -o\"/out/it's (1) & [2]; #3\"", true},
        {"\"/in/a.wav\" -o\"/out/$(touch /tmp/x)\"", false},
        {"\"/in/a.wav\" -o\"/out/${HOME}\"", false},
        {"\"/in/a.wav\" -o\"/out/`id`\"", false},
        {"\"/in/a.wav\" -o\"/out/x\\\"; id; \\\"\"", false},
        {"\"/in/a.wav\" -o\"/out/x\"; touch /tmp/x", false},
        {"\"/in/a.wav\" -o\"/out/x\" | tee y", false},
        {"\"/in/a.wav\" -o\"/out/x\" > y", false},
        {"\"/in/a.wav\" -o'/out/x'", false},
        {"\"/in/a.wav\" -o\"/out/x", false},
        {"\"/in/a.wav\" -o~/x", false},
        {"\"/in/a.wav\"\nrm -rf /tmp/x", false},
    };
    TempDir dir{TEMP_PATTERN};
    const std::string path = dir.path + "/replay.sh";
    EncScriptFileOut script(path.c_str());
    std::string expected = "#!/bin/bash\n";
    for (const auto& c : cases) {
        EXPECT_EQ(EncScriptFileOut::shellInert(c.command), c.written) << c.command;
        EXPECT_EQ(script.writeCmd(c.command), c.written ? 0 : -1) << c.command;
        if (c.written) expected += std::string("./KtlEncProcess ") + c.command + "\n";
    }
    // Only accepted commands were added to expected, so a refused one that left even part of a
    // line would show here.
    EXPECT_EQ(readFile(path), expected);
}

} // namespace
