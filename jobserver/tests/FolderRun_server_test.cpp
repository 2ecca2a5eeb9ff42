// Folder-based encodes (E F) through the real encserver: the F event, the jobs queued with their
// commands and logs, the HTML page and the text summary. This server has no encoder yet, so
// every job ends with "Encoder: Function not implemented" and is listed in red.
#include "jobserver/tests/TestFiles.h"
#include "jobserver/tests/WavFiles.h"
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ktltest::exists;
using ktltest::exitedCleanly;
using ktltest::ProtocolClient;
using ktltest::readFile;
using ktltest::ServerProcess;
using ktltest::TempDir;

namespace {

// The sets are 16-bit WAVs and the configuration asks for 24 bits: each job fails before its
// encoder is made, with the job server's own number.
const std::string kFail = "Error    15 - Job Queue: Input file bitdepth does not match config file";
const std::string kDash = std::string(54, '-') + "\n";
const std::string kHead =
    "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\" />\n"
    "<title>KTL-HD VRO Encode Job Summary</title>\n</head>\n<body text=\"#000000\" link=\"#0066FF\">\n"
    "<font face=\"Arial, Helvetica\">\n";
const std::string kTail = "</font>\n</body>\n</html>\n";
const std::string kUnused = "The following files were not part of any audio input file set:";
const std::string kNotQueued =
    "The following encodes were not added to the queue because files with the same name already exist:";

const std::string kTemplate = "KTL-HD Encode Log\nINPUT FILES\n-----------\nLeft = ?\nRight = ?\n"
                              "TIME CODE SETTINGS\nEnd   Time = 00:00:00:00\nFilename = Reel.ktlhd\n";

std::string setLog(const std::string& in, const std::string& set) {
    return "KTL-HD Encode Log\nINPUT FILES\n-----------\nLeft                  = " + in + set +
           ".L.wav\nRight                 = " + in + set + ".R.wav\nTIME CODE SETTINGS\n" +
           "End   Time            = 01:00:01:00\nFilename              = " + set + ".ktlhd\n" + "\n" + kFail +
           "\n";
}

std::string jobLine(const std::string& name) {
    return "<p><a charset=\"UTF-8\" href=\"file:" + name + "_log.txt\">Log File</a> &nbsp - &nbsp; " + name +
           " &nbsp - &nbsp; <span style=\"color: #FF0000;\">" + kFail + "</span></p>\n";
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

size_t countOf(const std::vector<std::string>& v, const std::string& s) {
    return size_t(std::count(v.begin(), v.end(), s));
}

TEST(FolderRunServer, QueuesOneEncodePerSetAndKeepsItsSummaries) {
    TempDir dir("/tmp/ktl_dbesrv_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    const std::string in = dir.path + "/in/", out = dir.path + "/out/", out2 = dir.path + "/out2/";
    for (const std::string& d : {in, out, out2})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const std::string cfg =
        dir.write("bd.cfg", "BEGIN CHSETOBJ core\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
                            " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
                            "END CHSETOBJ\nBEGIN PACKAGE\n MEDIA_TYPE = BD\nEND PACKAGE\n");
    ktltest::WavSpec one;
    one.frames = 48000;
    for (const char* n : {"Film.L.wav", "Film.R.wav", "Trailer.L.wav", "Trailer.R.wav"})
        ASSERT_TRUE(ktltest::writeWav(in + n, one));
    std::ofstream(in + "notes.txt") << "notes";
    std::ofstream(out + "Reel.ktlhd_log.txt") << kTemplate;
    std::ofstream(out2 + "Reel.ktlhd_log.txt") << kTemplate;
    std::ofstream(out2 + "Film.ktlhd_log.txt") << "earlier";

    ServerProcess srv;
    ASSERT_TRUE(srv.start(KTL_ENCSERVER));
    ASSERT_TRUE(srv.waitForOutput(" ******\n", 10s)) << srv.output();
    ProtocolClient client;
    ASSERT_TRUE(client.open(4444));
    ASSERT_TRUE(srv.waitForOutput("client connected.\n", 5s, 2)) << srv.output();

    const std::string params =
        "-f\"" + cfg + "\" -s25 -t01:00:00:00 -L2 -p\"" + out + "Reel.ktlpbr\" -o\"" + out + "Reel\"";
    ASSERT_TRUE(client.send("E F \"" + in + "\" " + params));
    // The F event and the two jobs' events, in whatever order the jobs overtake the F event.
    std::vector<std::string> ev = client.events(5, 20s);
    ASSERT_EQ(ev.size(), 5u) << srv.output();
    EXPECT_EQ(countOf(ev, "F      1 2"), 1u);
    EXPECT_EQ(countOf(ev, "J      1 "), 2u);
    EXPECT_EQ(countOf(ev, "X      1    15 " + kFail), 2u);
    ASSERT_TRUE(waitForFile(out + "Reel.fbe1.txt", 10s));

    // Each job's command: the set's files, the folder command's parameters with -b0, the set's
    // end timecode, its own report and output base.
    for (const std::string set : {"Film", "Trailer"}) {
        const std::string command = "\"" + in + set + ".L.wav\" \"" + in + set + ".R.wav\" " + params +
                                    " -b0 -w01:00:01:00 -p\"" + out + set + ".ktlpbr\" -o\"" + out + set +
                                    "\"";
        EXPECT_NE(srv.output().find(command + "\n"), std::string::npos) << command << "\n" << srv.output();
        EXPECT_EQ(readFile(out + set + ".ktlhd_log.txt"), setLog(in, set));
    }
    EXPECT_FALSE(exists(out + "Reel.ktlhd_log.txt")); // the template is gone

    // The page lists the jobs in the order they finished.
    const std::string page = readFile(out + "Reel.tmp1.html");
    const std::string folderLine = "<h3>Folder-based Encode: &nbsp; " + in + "</h3>\n";
    const std::string leftOver = "<br><h4>" + kUnused + "</h4>\nnotes.txt<br>\n<br>\n";
    const bool filmFirst = page.find("Film.ktlhd") < page.find("Trailer.ktlhd");
    const std::string first = filmFirst ? "Film.ktlhd" : "Trailer.ktlhd";
    const std::string second = filmFirst ? "Trailer.ktlhd" : "Film.ktlhd";
    EXPECT_EQ(page, kHead + folderLine + jobLine(first) + jobLine(second) + leftOver + kTail);
    EXPECT_EQ(readFile(out + "Reel.fbe1.txt"), "\nFolder-based Encode: " + in + "\n" + kDash + "\n" + first +
                                                   "  -  ** " + kFail + " **\n" + "\n" + second + "  -  ** " +
                                                   kFail + " **\n" + "\n\n" + kUnused + "\n" + kDash +
                                                   "notes.txt\n");

    // A set whose log exists already is left out and listed as not queued.
    const std::string params2 = "-f\"" + cfg + "\" -s25 -t01:00:00:00 -L2 -o\"" + out2 + "Reel\"";
    ASSERT_TRUE(client.send("E F \"" + in + "\" " + params2));
    ev = client.events(3, 20s);
    ASSERT_EQ(ev.size(), 3u) << srv.output();
    EXPECT_EQ(countOf(ev, "F      2 1"), 1u);
    EXPECT_EQ(countOf(ev, "X      2    15 " + kFail), 1u);
    ASSERT_TRUE(waitForFile(out2 + "Reel.fbe2.txt", 10s));
    EXPECT_EQ(readFile(out2 + "Film.ktlhd_log.txt"), "earlier");
    EXPECT_EQ(readFile(out2 + "Reel.tmp2.html"), kHead + folderLine + jobLine("Trailer.ktlhd") + "<br><h4>" +
                                                     kNotQueued + "</h4>\nFilm.ktlhd<br>\n<br>\n" + leftOver +
                                                     kTail);
    EXPECT_EQ(readFile(out2 + "Reel.fbe2.txt"), "\nFolder-based Encode: " + in + "\n" + kDash +
                                                    "\nTrailer.ktlhd  -  ** " + kFail + " **\n" + "\n\n" +
                                                    kNotQueued + "\n" + kDash + "Film.ktlhd\n" + "\n\n" +
                                                    kUnused + "\n" + kDash + "notes.txt\n");

    // -L names the layout the sets are looked for in: with layout 15 (L R Ls Rs) the stereo files
    // make no set, so the run queues nothing and every file is left over.
    const std::string out3 = dir.path + "/out3/";
    ASSERT_EQ(mkdir(out3.c_str(), 0755), 0);
    ASSERT_TRUE(
        client.send("E F \"" + in + "\" -f\"" + cfg + "\" -s25 -t01:00:00:00 -L15 -o\"" + out3 + "Reel\""));
    ev = client.events(1, 20s);
    EXPECT_EQ(ev, std::vector<std::string>{"F      3 0"}) << srv.output();
    EXPECT_TRUE(client.evt().silentFor(300ms));

    // A folder command that does not parse: no F event, the session lives on.
    ASSERT_TRUE(client.send("E F \"" + in + "\" -f\"" + cfg + "\""));
    EXPECT_TRUE(srv.waitForOutput("SCB Folder Based Encoding Error\n", 5s)) << srv.output();
    EXPECT_TRUE(client.evt().silentFor(300ms));

    ASSERT_TRUE(client.send("X"));
    EXPECT_TRUE(exitedCleanly(srv.waitExit(20s))) << srv.output();
    // The pages go with the server; the text summaries and the logs stay.
    EXPECT_FALSE(exists(out + "Reel.tmp1.html"));
    EXPECT_FALSE(exists(out2 + "Reel.tmp2.html"));
    EXPECT_TRUE(exists(out + "Reel.fbe1.txt"));
    EXPECT_TRUE(exists(out + "Film.ktlhd_log.txt"));
}

} // namespace
