// Folder runs driven directly: the commands built for each input set, the set logs made from the
// template, end timecodes, and a run whose jobs finish or fail to queue while it is still queuing.
#include "jobserver/internal/DirBasedEnq.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/tests/TestFiles.h"
#include "jobserver/tests/WavFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using ktltest::exists;
using ktltest::readFile;
using ktltest::TempDir;

namespace {

// The rule printed under headings in the text summary, newline included.
const std::string kDash = std::string(54, '-') + "\n";
const std::string kOk = "Encode completed successfully.";

// Log template with two End Time lines on purpose: the one before Filename must be replaced with
// the set's end, while the one after it must come through as "kept". Start Time already matches
// the command's -t and stays as it is.
const std::string kTemplate = "KTL-HD Encode Log\n"
                              "INPUT FILES\n"
                              "-----------\n"
                              "Left = placeholder\n"
                              "Right = placeholder\n"
                              "TIME CODE SETTINGS\n"
                              "Start Time = 01:00:00:00\n"
                              "End   Time = 00:00:00:00\n"
                              "Filename = Reel.ktlhd\n"
                              "End   Time = kept\n";

// Builds the log expected for one set from kTemplate. The replaced lines have their labels padded
// so the equals signs line up; copied lines keep the template's spacing. The end is the
// 01:00:00:00 start plus one second of audio.
std::string setLog(const std::string& in, const std::string& set) {
    return "KTL-HD Encode Log\n"
           "INPUT FILES\n"
           "-----------\n"
           "Left                  = " +
           in + set + ".L.wav\n" + "Right                 = " + in + set + ".R.wav\n" +
           "TIME CODE SETTINGS\n"
           "Start Time = 01:00:00:00\n"
           "End   Time            = 01:00:01:00\n"
           "Filename              = " +
           set + ".ktlhd\n" + "End   Time = kept\n";
}

// Input and output tree for one folder run. Inputs and outputs sit in separate folders, so the
// template and logs are not among the listed inputs.
struct Folder {
    TempDir dir{"/tmp/ktl_dbe_XXXXXX"};
    std::string in, out, cfg;
    // Both paths end in a slash because the tests append file names to them directly.
    Folder() {
        in = dir.path + "/in/";
        out = dir.path + "/out/";
        mkdir(in.c_str(), 0755);
        mkdir(out.c_str(), 0755);
        // The channels L and R match the .L.wav and .R.wav endings of the inputs. The sample rate
        // in the first set and the media type are settings an encode command's pre-read insists
        // on.
        cfg = dir.write("bd.cfg", "BEGIN CHSETOBJ core\n BITWIDTH = 16\n SAMPLERATE = 48000\n"
                                  " CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\nEND CHSETOBJ\n"
                                  "BEGIN PACKAGE\n MEDIA_TYPE = BD\nEND PACKAGE\n");
        // 48000 frames at 48000 Hz last one second, which gives the end 01:00:01:00 expected
        // throughout.
        ktltest::WavSpec one;
        one.frames = 48000;
        for (const char* n : {"Film.L.wav", "Film.R.wav", "Trailer.L.wav", "Trailer.R.wav"})
            EXPECT_TRUE(ktltest::writeWav(in + n, one));
        // Belongs to no input set, so the summary has to list it as unused.
        std::ofstream(in + "notes.txt") << "notes";
        // The template is found by the output base: -o"Reel" goes with Reel.ktlhd_log.txt.
        std::ofstream(out + "Reel.ktlhd_log.txt") << kTemplate;
    }
    std::string command() const {
        return "\"" + in + "\" -f\"" + cfg + "\" -s25 -t01:00:00:00 -L2 -o\"" + out + "Reel\"";
    }
    // The options as a job command repeats them: the folder is gone, -b0 is added, and the run's
    // own -o stays in front of the one appended for the set.
    std::string params() const {
        return "-f\"" + cfg + "\" -s25 -t01:00:00:00 -L2 -o\"" + out + "Reel\" -b0";
    }
};

// The test's queue: Film's job is made and finishes at once (before the run has finished
// queuing); Trailer's cannot be queued.
std::vector<std::string> commands;
// Queue callback for process(), which passes the run itself as owner; the cast relies on that. The
// command is recorded before the Trailer check, so the refused one can be compared too. A nonzero
// return means the set was not queued.
long finishAtOnce(void* owner, std::string command) {
    commands.push_back(command);
    if (command.find("Trailer") != std::string::npos) return 6;
    auto* run = static_cast<DirBasedEnq*>(owner);
    TransactionData td;
    // jobStatusUpdate matches a job to its run by this id.
    td.id = run->getId();
    // Drops the leading "E " so that only the arguments remain.
    td.command = command.substr(2);
    TransactionEncode job(&td);
    job.setState(JOB_FINISHED); // it ran: its log stays
    EXPECT_EQ(DirBasedEnq::jobStatusUpdate(&job, kOk), 0);
    return 0;
}

TEST(DirBasedEnq, RunIsNotFinishedWhileQueuingAndUnqueuedSetsAreListed) {
    Folder f;
    commands.clear();
    auto* run = new DirBasedEnq(f.command().c_str(), 77);
    ASSERT_EQ(DirBasedEnq::vecAdd(run), 0);
    EXPECT_EQ(run->process(finishAtOnce), 0);
    // Both summary names come from the output base and the run id: Reel with 77 gives
    // Reel.tmp77.html and Reel.fbe77.txt.
    const std::string page = f.out + "Reel.tmp77.html";
    const std::string text = f.out + "Reel.fbe77.txt";

    // Film's job has reported, but the run is still being handled: it stays, unfinished.
    EXPECT_EQ(run->getJobCount(), 1u);
    EXPECT_EQ(DirBasedEnq::vecCount(), 1u);
    EXPECT_FALSE(exists(text));
    EXPECT_NE(readFile(page).find("Pending Encodes:"), std::string::npos);
    EXPECT_FALSE(exists(f.out + "Reel.ktlhd_log.txt")); // the template is gone

    ASSERT_EQ(commands.size(), 2u);
    for (const std::string set : {"Film", "Trailer"}) {
        const std::string expected = "E \"" + f.in + set + ".L.wav\" \"" + f.in + set + ".R.wav\" " +
                                     f.params() + " -w01:00:01:00 -o\"" + f.out + set + "\"";
        // Searches the whole list, so the order in which the sets are queued does not matter.
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << expected;
    }
    EXPECT_EQ(readFile(f.out + "Film.ktlhd_log.txt"), setLog(f.in, "Film"));
    EXPECT_FALSE(exists(f.out + "Trailer.ktlhd_log.txt")); // its job was never queued

    DirBasedEnq::processEnd(run); // the run is over and goes
    EXPECT_EQ(DirBasedEnq::vecCount(), 0u);
    // Finished jobs come first with their status, then sets that were not queued, then unused
    // files.
    EXPECT_EQ(readFile(text), "\nFolder-based Encode: " + f.in + "\n" + kDash + "\nFilm.ktlhd  -  " + kOk +
                                  "\n" + "\n\n" + JobSummaryFile::headingError + "\n" + kDash +
                                  "Trailer.ktlhd\n" + "\n\n" + JobSummaryFile::headingUnused + "\n" + kDash +
                                  "notes.txt\n");
    EXPECT_TRUE(exists(page)); // until the server ends
    DirBasedEnq::vecClear();
    EXPECT_FALSE(exists(page));
    EXPECT_TRUE(exists(text));
}

// Accepts the command but reports nothing, so the job stays pending until the test reports it.
long queueAll(void*, std::string command) {
    commands.push_back(command);
    return 0;
}

TEST(DirBasedEnq, ExistingSetLogLeavesTheSetOutAndPbrNamesPerSet) {
    Folder f;
    commands.clear();
    std::ofstream(f.out + "Film.ktlhd_log.txt") << "earlier";
    auto* run = new DirBasedEnq((f.command() + " -p\"" + f.out + "Reel.ktlpbr\"").c_str(), 78);
    ASSERT_EQ(DirBasedEnq::vecAdd(run), 0);
    EXPECT_EQ(run->process(queueAll), 0);
    DirBasedEnq::processEnd(run);
    // The run can still be read after processEnd because Trailer's job has yet to report.
    EXPECT_EQ(run->getJobCount(), 1u);
    ASSERT_EQ(commands.size(), 1u);
    // The set's own -p and -o follow the run's options, which are repeated unchanged.
    EXPECT_EQ(commands[0], "E \"" + f.in + "Trailer.L.wav\" \"" + f.in + "Trailer.R.wav\" -f\"" + f.cfg +
                               "\" -s25 -t01:00:00:00 -L2 -o\"" + f.out + "Reel\" -p\"" + f.out +
                               "Reel.ktlpbr\" -b0 -w01:00:01:00 -p\"" + f.out + "Trailer.ktlpbr\" -o\"" +
                               f.out + "Trailer\"");
    EXPECT_EQ(readFile(f.out + "Film.ktlhd_log.txt"), "earlier");
    const std::string page = readFile(f.out + "Reel.tmp78.html");
    EXPECT_NE(
        page.find(std::string("<br><h4>") + JobSummaryFile::headingError + "</h4>\nFilm.ktlhd<br>\n<br>\n"),
        std::string::npos);
    EXPECT_NE(page.find("<br><h4>Pending Encodes:</h4>\nTrailer.ktlhd<br>\n<br>\n"), std::string::npos);

    // Trailer's job reports (a job of another id does not touch the run).
    TransactionData td;
    td.id = 78;
    td.command = commands[0].substr(2);
    // Has to be built before td.id changes to 79, since td is reused for the job of another run.
    TransactionEncode job(&td);
    td.id = 79;
    TransactionEncode other(&td);
    EXPECT_EQ(DirBasedEnq::jobStatusUpdate(&other, kOk), 1);
    EXPECT_EQ(DirBasedEnq::jobStatusUpdate(&job, "Error  8001 - Encoder: Function not implemented"), 0);
    // processEnd has already been called, so the report of the last pending job ends the run.
    EXPECT_EQ(DirBasedEnq::vecCount(), 0u);
    // A failure status is set between double asterisks; the success text in the first test is not.
    EXPECT_NE(readFile(f.out + "Reel.fbe78.txt")
                  .find("\nTrailer.ktlhd  -  ** Error  8001 - Encoder: Function not implemented **\n"),
              std::string::npos);
    DirBasedEnq::vecClear();
}

TEST(DirBasedEnq, CommandsThatDoNotParseAndRunsWithoutWork) {
    Folder f;
    // Stays 0 if the constructor does not throw, which fails the check below. The handler matches
    // only a long, so a code thrown as int would escape it.
    long thrown = 0;
    try {
        DirBasedEnq run(("\"/in/\" -f\"" + f.cfg + "\"").c_str(), 1); // no -s
    } catch (long e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, 48);
    // A folder that cannot be listed: no job, a page without entries; the run stays until the end
    // and never touches a file at its output base.
    std::ofstream(f.out + "Gone") << "keep";
    auto* run = new DirBasedEnq(
        ("\"" + f.dir.path + "/none/\" -f\"" + f.cfg + "\" -s25 -t01:00:00:00 -L2 -o\"" + f.out + "Gone\"")
            .c_str(),
        80);
    ASSERT_EQ(DirBasedEnq::vecAdd(run), 0);
    EXPECT_EQ(run->process(queueAll), DBE_FOLDER_UNLISTABLE);
    DirBasedEnq::processEnd(run);
    EXPECT_EQ(run->getJobCount(), 0u);
    // Unlike a run whose jobs have reported, this one outlives processEnd and goes only with
    // vecClear.
    EXPECT_EQ(DirBasedEnq::vecCount(), 1u);
    EXPECT_TRUE(exists(f.out + "Gone.fbe80.txt"));
    std::ofstream(f.out + "Reel") << "keep";
    auto* noCallback = new DirBasedEnq(f.command().c_str(), 81);
    ASSERT_EQ(DirBasedEnq::vecAdd(noCallback), 0);
    EXPECT_EQ(noCallback->process(nullptr), DBE_NO_CALLBACK);
    DirBasedEnq::processEnd(noCallback);
    DirBasedEnq::vecClear();
    EXPECT_EQ(DirBasedEnq::vecCount(), 0u);
    EXPECT_FALSE(exists(f.out + "Gone.tmp80.html"));
    EXPECT_EQ(readFile(f.out + "Gone"), "keep");
    EXPECT_EQ(readFile(f.out + "Reel"), "keep"); // a file at the output base is no page
}

TEST(DirBasedEnq, EndTimeOfAnInputSet) {
    TempDir dir("/tmp/ktl_dbe_XXXXXX");
    ktltest::WavSpec one;
    one.frames = 48000;
    ASSERT_TRUE(ktltest::writeWav(dir.path + "/a.wav", one));
    std::string end;
    // Sample 172,848,001 lies in frame 90,025.
    EXPECT_EQ(SmpteUtil::getEndTime({dir.path + "/a.wav"}, 3, "01:00:00:00", end), 0);
    EXPECT_EQ(end, "01:00:01:00");
    // Frame 77 does not exist at 25 frames per second, so the start time is refused.
    EXPECT_NE(SmpteUtil::getEndTime({dir.path + "/a.wav"}, 3, "01:00:00:77", end), 0);
    EXPECT_NE(SmpteUtil::getEndTime({dir.path + "/none.wav"}, 3, "01:00:00:00", end), 0);
}

} // namespace
