// The peak-bit-rate report driven through the operation, with figures made here from frame bit
// records: the report file, the log lines and the 'P' event.
#include "jobserver/internal/OpPBR.h"
#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/TransactionEncode.h"
#include "jobserver/tests/TestFiles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using ktltest::exists;
using ktltest::readFile;
using ktltest::TempDir;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameSamples = 512; // input frame: the report's offset is two of them

// Figures of an encode made of frame bit records: the rate over an interval is the largest
// frame rate (bits x frames per second) among the frames the interval covers, frames counted as
// the encoder counts them (first = start / frame duration, at least 1; last = end / frame
// duration - 1, at least first).
class FrameBitsFigures : public PBRFigures {
  public:
    std::vector<int> bits;
    int peakKbps = 0;
    int avgKbps = 0;
    bool available = true;
    const char* throwText = nullptr;
    std::vector<std::pair<int, int>> asked;

    bool getPBR(int& peak, int& average) override {
        if (!available) return false;
        peak = peakKbps;
        average = avgKbps;
        return true;
    }
    int getPBRByTimeInterval(int startMs, int endMs) override {
        if (throwText) throw throwText;
        asked.emplace_back(startMs, endMs);
        if (endMs > getTotalEncodeTime()) return 0; // as the analysis reads an interval past the end
        const double frameMs = 1000.0 * kFrameSamples / kRate;
        int first = std::max(1, int(startMs / frameMs));
        int last = std::max(first, int(endMs / frameMs) - 1);
        int best = 0;
        for (int f = first; f <= last && f < int(bits.size()); ++f)
            best = std::max(best, int(int64_t(bits[size_t(f)]) * kRate / kFrameSamples));
        return best;
    }
    int getTotalEncodeTime() override { return int(bits.size() * kFrameSamples * 1000 / kRate); }
    uint32_t getInputFrameSize() const override { return kFrameSamples; }
};

std::vector<JobEvnt> events;
int recordEvent(JobEvnt* e) {
    events.push_back(*e);
    return 0;
}

// An encode job whose log is open, with its parser's encode range set to [start, end].
struct Fixture {
    TempDir dir{"/tmp/ktl_pbr_XXXXXX"};
    std::unique_ptr<TransactionEncode> txn;
    OpPBRData data;
    std::string pbrPath;

    Fixture(const std::string& start, const std::string& end, const std::string& rate = "25") {
        const std::string cfg =
            dir.write("bd.cfg", "BEGIN CHSETOBJ core\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
                                " CHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\nBEGIN PACKAGE\n"
                                " MEDIA_TYPE = BD\nEND PACKAGE\n");
        pbrPath = dir.path + "/Mix.ktlpbr";
        TransactionData td;
        td.id = 42;
        td.command = "\"/in/a.wav\" -f\"" + cfg + "\" -s" + rate + " -t" + start + " -o\"" + dir.path +
                     "/Mix\" -p\"" + pbrPath + "\"";
        txn = std::make_unique<TransactionEncode>(&td);
        txn->getParser()->tcEncStart = start;
        txn->getParser()->tcEncEnd = end;
        txn->setEventCallback(recordEvent);
        txn->processStart(); // opens the log
        data.owner = txn.get();
        data.msgCallback = TransactionEncode::opCallback;
        data.parser = txn->getParser();
        events.clear();
    }
    std::string log() { return readFile(dir.path + "/Mix.ktlhd_log.txt"); }
};

// Frames 0..299 (3.2 s) at 10000 bits (937 kbps) with a burst at 20000 bits (1875 kbps).
FrameBitsFigures burst(int from, int to) {
    FrameBitsFigures f;
    f.bits.assign(300, 10000);
    for (int i = from; i <= to; ++i)
        f.bits[size_t(i)] = 20000;
    f.peakKbps = 1875;
    f.avgKbps = 1100;
    return f;
}

// Initialises the report and runs it on the figures (null: no encoder); the process result.
int runReport(OpPBR& op, PBRFigures* figures) {
    EXPECT_EQ(op.initialize(), 0);
    void* context = figures;
    const int rc = op.process(context);
    op.uninitialize();
    return rc;
}

const std::string kAvg = "Avg  Bitrate CBR core + VBR Lossless ext (kbps): 1100\n";
const std::string kPeak = "Peak Bitrate CBR core + VBR Lossless ext (kbps): 1875\n";

TEST(OpPBR, ReportLinesAndRegionsOfPeakRate) {
    // 01:00:00:00 to 01:00:02:12 at 25 fps and 48 kHz: offset 1024 samples = 21 ms; the seconds
    // end at 1021 and 2021 ms, the end (119040 samples) at 2501 ms. The first one-second
    // interval is asked from 0, as the first line's is.
    const struct {
        int burstFrom, burstTo;
        std::string report;
        std::string regions;
    } cases[] = {
        // The burst covers frames 100-199 and reaches into the last interval (frames 189-233):
        // the region lasts to the end and is closed with the end timecode.
        {100, 199, "25\n01:00:00:00,937\n01:00:01:00,937\n01:00:02:00,1875\n01:00:02:12,1875\n",
         "PBR max from 01:00:01:00 to 01:00:02:12\n"},
        // Frames 100-150: the region closes when the rate falls below the peak.
        {100, 150, "25\n01:00:00:00,937\n01:00:01:00,937\n01:00:02:00,1875\n01:00:02:12,937\n",
         "PBR max from 01:00:01:00 to 01:00:02:00\n"},
        // Frame 1 already at the peak: the region opens at the start timecode.
        {1, 1, "25\n01:00:00:00,1875\n01:00:01:00,1875\n01:00:02:00,937\n01:00:02:12,937\n",
         "PBR max from 01:00:00:00 to 01:00:01:00\n"},
    };
    for (const auto& c : cases) {
        Fixture fx("01:00:00:00", "01:00:02:12");
        FrameBitsFigures figures = burst(c.burstFrom, c.burstTo);
        OpPBR op(&fx.data);
        EXPECT_EQ(fx.data.op, &op);
        EXPECT_EQ(runReport(op, &figures), 0);
        EXPECT_EQ(readFile(fx.pbrPath), c.report);
        EXPECT_EQ(fx.log(), kAvg + kPeak + c.regions);
        EXPECT_EQ(figures.asked,
                  (std::vector<std::pair<int, int>>{{0, 21}, {0, 1021}, {1021, 2021}, {2021, 2501}}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, SEVNT_PBR);
        EXPECT_STREQ(events[0].text, "      42 ");
    }
}

// An encode range that ends past the stream (3200 ms of frames, the range's end at 3421 ms): its
// last interval ends with the stream and reads the stream's rate, not 0.
TEST(OpPBR, LastIntervalEndsWithTheStream) {
    Fixture fx("01:00:00:00", "01:00:03:10");
    FrameBitsFigures figures = burst(0, -1);
    OpPBR op(&fx.data);
    EXPECT_EQ(runReport(op, &figures), 0);
    EXPECT_EQ(readFile(fx.pbrPath), "25\n01:00:00:00,937\n01:00:01:00,937\n01:00:02:00,937\n01:00:03:00,937\n"
                                    "01:00:03:10,937\n");
    ASSERT_FALSE(figures.asked.empty());
    EXPECT_EQ(figures.asked.back(), (std::pair<int, int>{3021, 3200}));
}

TEST(OpPBR, EncodeShorterThanOneSecondHasThreeLines) {
    Fixture fx("01:00:00:00", "01:00:00:10");
    FrameBitsFigures figures = burst(0, -1);
    OpPBR op(&fx.data);
    EXPECT_EQ(runReport(op, &figures), 0);
    EXPECT_EQ(readFile(fx.pbrPath), "25\n01:00:00:00,937\n01:00:00:10,937\n");
    EXPECT_EQ(fx.log(), kAvg + kPeak);
}

TEST(OpPBR, DropFrameLabelsFollowTheCounter) {
    // 29.97 drop: the second after 00:00:59;00 is 00:01:00;02.
    Fixture fx("00:00:59;00", "00:01:00;20", "29.97_Drop");
    FrameBitsFigures figures = burst(0, -1);
    figures.bits.assign(400, 10000);
    OpPBR op(&fx.data);
    EXPECT_EQ(runReport(op, &figures), 0);
    EXPECT_EQ(readFile(fx.pbrPath), "29.97 Drop\n00:00:59;00,937\n00:01:00;02,937\n00:01:00;20,937\n");
}

TEST(OpPBR, NoFiguresThrownTextAndNoEncoder) {
    {
        Fixture fx("01:00:00:00", "01:00:02:00");
        FrameBitsFigures figures;
        figures.available = false;
        OpPBR op(&fx.data);
        EXPECT_EQ(runReport(op, &figures), 0);
        EXPECT_EQ(readFile(fx.pbrPath), "");
        EXPECT_EQ(fx.log(), "Error obtaining PBR information.");
        EXPECT_EQ(events.size(), 1u); // the P event goes out all the same
    }
    {
        Fixture fx("01:00:00:00", "01:00:02:00");
        FrameBitsFigures figures = burst(0, -1);
        figures.throwText = "analyser failure";
        OpPBR op(&fx.data);
        EXPECT_EQ(runReport(op, &figures), PBR_LIBRARY_ERROR);
        EXPECT_EQ(fx.log(), kAvg + "Peak Bitrate CBR core + VBR Lossless ext (kbps): 1875\nanalyser failure");
        EXPECT_EQ(events.size(), 1u);
    }
    {
        // A downmix-saturation test has no encoder: no report, no event.
        Fixture fx("01:00:00:00", "01:00:02:00");
        OpPBR op(&fx.data);
        ASSERT_EQ(op.initialize(), 0);
        EXPECT_TRUE(exists(fx.pbrPath));
        void* context = nullptr;
        EXPECT_EQ(op.process(context), 0);
        op.uninitialize();
        EXPECT_FALSE(exists(fx.pbrPath));
        EXPECT_TRUE(events.empty());
    }
}

TEST(OpPBR, CancelStopsAfterTheIntervalBeingWritten) {
    Fixture fx("01:00:00:00", "01:00:05:00");
    FrameBitsFigures figures = burst(0, -1);
    figures.bits.assign(600, 10000);
    OpPBR op(&fx.data);
    ASSERT_EQ(op.initialize(), 0);
    op.cancel();
    void* context = static_cast<PBRFigures*>(&figures);
    EXPECT_EQ(op.process(context), 1);
    op.uninitialize();
    EXPECT_EQ(readFile(fx.pbrPath), "25\n01:00:00:00,937\n01:00:01:00,937\n");
    EXPECT_EQ(op.revert(), 0);
    EXPECT_FALSE(exists(fx.pbrPath));
}

TEST(OpPBR, RefusedRangesAndFiles) {
    const struct {
        std::string start, end;
        int result;
    } cases[] = {
        // Ends before it starts, also across midnight: refused, never looped over.
        {"01:00:02:00", "01:00:01:00", PBR_RANGE_INVALID},
        {"23:59:59:00", "00:00:01:00", PBR_RANGE_INVALID},
        {"01:00:00:00", "01:00:00:00", PBR_RANGE_INVALID},
        {"01:00:00:00", "01:00:00:99", PBR_TIMECODE_FAILED},
        {"bad", "01:00:00:10", PBR_TIMECODE_FAILED},
    };
    for (const auto& c : cases) {
        Fixture fx(c.start == "bad" ? "01:00:00:00" : c.start, c.end);
        fx.txn->getParser()->tcEncStart = c.start;
        OpPBR op(&fx.data);
        EXPECT_EQ(op.initialize(), c.result) << c.start << " " << c.end;
        op.uninitialize();
    }
    Fixture fx("01:00:00:00", "01:00:01:00");
    fx.txn->getParser()->pbrFile = fx.dir.path + "/missing/Mix.ktlpbr";
    OpPBR op(&fx.data);
    EXPECT_EQ(op.initialize(), PBR_OPEN_FAILED);
    EXPECT_EQ(OpPBR::getSmpteFrameRateString(4), "29.97 Drop");
    EXPECT_EQ(OpPBR::getSmpteFrameRateString(12), "60");
    EXPECT_EQ(OpPBR::getSmpteFrameRateString(13), "");
}

// A report file that could not be opened was never the operation's: the revert of the failed
// job leaves it where it is. (The open fails here because no descriptor is left.)
TEST(OpPBR, RevertLeavesAFileItCouldNotOpen) {
    Fixture fx("01:00:00:00", "01:00:01:00");
    const std::string earlier = "an earlier report\n";
    fx.dir.write("Mix.ktlpbr", earlier);
    OpPBR op(&fx.data);
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit limited = before;
    limited.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    const int rc = op.initialize();
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(rc, PBR_OPEN_FAILED);
    EXPECT_EQ(op.revert(), 0);
    EXPECT_EQ(readFile(fx.pbrPath), earlier);

    // A report it did write goes with the revert.
    OpPBR written(&fx.data);
    ASSERT_EQ(written.initialize(), 0);
    EXPECT_EQ(written.revert(), 0);
    EXPECT_FALSE(exists(fx.pbrPath));
}

} // namespace
