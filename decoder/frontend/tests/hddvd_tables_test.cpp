// HD DVD authoring tables of a lossless container, expected text worked here from the frame
// sizes: units of at most 2013 bytes, 960-tick time stamps at 48 kHz with 512-sample frames,
// the buffer occupancy of a plain model, and the frame navigation rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Made {
    std::vector<Bytes> frames;
    Bytes container;
    size_t streamStart = 0;
};

// 120 frames: mostly 600-byte lossless parts, with frames 3 and 101 of 4100 bytes.
Made Make(unsigned codecDelay = 0) {
    Made m;
    for (unsigned i = 0; i < 120; ++i)
        m.frames.push_back(LosslessFrame(i == 3 || i == 101 ? 4100 : 600 + i, i + 1));
    const Bytes stream = Concat(m.frames);
    m.container = Container(stream, 120, 512, 48000, codecDelay);
    m.streamStart = size_t(std::search(m.container.begin(), m.container.end(), stream.begin(), stream.end()) -
                           m.container.begin());
    return m;
}

std::string Generate(const Made& m, bool apak) {
    TempStream file(m.container, ".ktlhd");
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = d.Input().KTLGenHDDVDAnalysisTbl(file.path().c_str(), apak);
    testing::internal::GetCapturedStdout();
    const std::string name =
        file.path().substr(0, file.path().size() - 6) + (apak ? "_APAKTbl.txt" : "_HDDVDNavTbl.txt");
    std::string text = ReadText(name);
    std::remove(name.c_str());
    return ok ? text : std::string("failed");
}

// The access-unit table worked from the frame sizes, after `lead` empty rows: a frame's units
// are 2013-byte pieces and the remainder; occupancy grows by each unit, then the previous frame
// drains 2048 bytes at most per unit, and what is left of it leaves when the next frame begins.
std::string ExpectedAccessUnits(const Made& m, unsigned lead, unsigned& units) {
    std::string rows = "AU_num\tEVOBU_flag\tNum_byte_AU\tKTL\tPTS\tBuf_occup\n";
    long long occupancy = 0, drain = 0, previous = 0;
    units = 0;
    char line[128];
    for (unsigned k = 0; k < lead; ++k, ++units) {
        std::snprintf(line, sizeof line, "%u\t0\t0\tN/A\t%llu\t0\n", units, 960ull * k);
        rows += line;
    }
    for (size_t k = 0; k < m.frames.size(); ++k) {
        occupancy -= drain;
        drain = previous;
        unsigned left = unsigned(m.frames[k].size());
        previous = left;
        bool first = true;
        while (left > 0) {
            const unsigned n = std::min(left, 2013u);
            left -= n;
            occupancy += n;
            if (first)
                std::snprintf(line, sizeof line, "%u\t0\t%u\tN/A\t%llu\t%lld\n", units, n,
                              960ull * (k + lead), occupancy);
            else
                std::snprintf(line, sizeof line, "%u\t \t%u\tN/A\t \t%lld\n", units, n, occupancy);
            rows += line;
            const long long step = std::min<long long>(drain, 2048);
            occupancy -= step;
            drain -= step;
            first = false;
            ++units;
        }
    }
    std::snprintf(line, sizeof line, "Num_AU\t%u\nInit_PTS\t0\nLast_PTS\t%u\n", units, 960u * (119u + lead));
    return std::string("Name_of_ES\nKind_of_ES\nName_of_CODEC\tKTL-HD\n") + line +
           "Init_KTL\tN/A\nLast_KTL\tN/A\nNum_byte_offset_first_AU\t" + std::to_string(m.streamStart) +
           "\n\n" + rows;
}

// The frame navigation table after `lead` empty rows.
std::string ExpectedNavigation(const Made& m, unsigned lead) {
    const size_t n = m.frames.size() + lead;
    std::string want = "Name_of_ES\nKind_of_ES\nName_of_CODEC\tKTL-HD\nNum_Frame_Total\t" +
                       std::to_string(n) + "\nInit_PTS\t0\nLast_PTS\t" + std::to_string(960 * (n - 1)) +
                       "\nInit_KTL\tN/A\nLast_KTL\tN/A\n\n"
                       "FRAME_num\tEVOBU_flag\tNum_byte_Frame\tKTL\tPTS\tBuf_occup\n";
    for (size_t k = 0; k < n; ++k)
        want += std::to_string(k + 1) + "\t0\t" + std::to_string(k < lead ? 0 : m.frames[k - lead].size()) +
                "\t\t" + std::to_string(960 * k) + "\t0\n";
    return want;
}

TEST(HDDVDTables, AccessUnitTable) {
    const Made m = Make();
    unsigned units = 0;
    const std::string want = ExpectedAccessUnits(m, 0, units);
    ASSERT_EQ(units, 118u + 2u * 3u); // two frames of 4100 bytes give three units each
    const std::string got = Generate(m, true);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("\t4100\t"), std::string::npos);
    EXPECT_NE(got.find("\tN/A\t96000\t"), std::string::npos); // frame 100
}

TEST(HDDVDTables, FrameNavigationTable) {
    const Made m = Make();
    EXPECT_EQ(Generate(m, false), ExpectedNavigation(m, 0));
    EXPECT_NE(ExpectedNavigation(m, 0).find("Last_PTS\t114240\n"), std::string::npos);
}

// An output that starts with two frames of codec delay: a container without codec delay gets
// two empty rows, one with a frame of delay one, one with two frames none.
TEST(HDDVDTables, LeadingEmptyRowsForTheCodecDelay) {
    struct Case {
        unsigned codecDelay, lead;
    };
    for (const Case c : {Case{0, 2}, Case{512, 1}, Case{1024, 0}}) {
        const Made m = Make(c.codecDelay);
        for (const bool apak : {false, true}) {
            TempStream file(m.container, ".ktlhd");
            CKTLDecStream d;
            testing::internal::CaptureStdout();
            const bool ok = d.KTLGenHDDVDAnalysisTbl(file.path().c_str(), true, apak);
            testing::internal::GetCapturedStdout();
            const std::string name =
                file.path().substr(0, file.path().size() - 6) + (apak ? "_APAKTbl.txt" : "_HDDVDNavTbl.txt");
            const std::string got = ReadText(name);
            std::remove(name.c_str());
            ASSERT_TRUE(ok) << c.codecDelay;
            unsigned units = 0;
            EXPECT_EQ(got, apak ? ExpectedAccessUnits(m, c.lead, units) : ExpectedNavigation(m, c.lead))
                << c.codecDelay << " " << apak;
        }
    }
}

TEST(HDDVDTables, UnopenableInputWritesNothing) {
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.Input().KTLGenHDDVDAnalysisTbl("/nonexistent/dir/x.ktlhd", true));
    testing::internal::GetCapturedStdout();
}

// The navigation text over both substreams: the total samples at the 48 kHz reference clock,
// then per frame its sample position, file position, core bytes (none here) and substream bytes.
TEST(HDDVDTables, NavigationTextOverBothSubstreams) {
    const Made m = Make();
    TempStream file(m.container, ".ktlhd");
    const std::string name = file.path().substr(0, file.path().size() - 6) + "_NavTbl.txt";
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = d.KTLGenNavTblFile(file.path().c_str(), true);
    testing::internal::GetCapturedStdout();
    const std::string got = ReadText(name);
    std::remove(name.c_str());
    ASSERT_TRUE(ok);
    std::string want =
        "RefClock\t48000\nTotal_Num_Samples\t61440\n\nSampleOffset\tFilePos\tCoreSubStreamBytes\t"
        "ExtSubStreamBytes\n";
    size_t pos = m.streamStart;
    for (size_t k = 0; k < m.frames.size(); ++k) {
        want += "\t" + std::to_string(512 * k) + "\t" + std::to_string(pos) + "\t0\t" +
                std::to_string(m.frames[k].size()) + "\n";
        pos += m.frames[k].size();
    }
    EXPECT_EQ(got, want);

    // An input that does not open writes nothing.
    CKTLDecStream missing;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(missing.KTLGenNavTblFile("/nonexistent/dir/x.ktlhd", false));
    testing::internal::GetCapturedStdout();
}

// The two-column access-unit table of a raw stream, run directly on the opened stream.
struct TwoColumn {
    bool ok = false;
    std::string table, out;
    long long first = -1;
    unsigned long long coreUnits = 0, extUnits = 0;
    unsigned frames = 0;
};

TwoColumn RunTwoColumn(const Bytes& stream, bool write) {
    TempStream file(stream, ".ktl");
    CKTLDecStream d;
    TwoColumn r;
    testing::internal::CaptureStdout();
    const bool opened = d.Input().KTLParseFilterInit(file.path().c_str(), false);
    FILE* f = write ? std::tmpfile() : nullptr;
    r.ok = opened &&
           d.Input().KTLCalHDDVDPackTblTwoSubStrm(nullptr, f, r.first, r.coreUnits, r.extUnits, r.frames);
    r.out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    if (f != nullptr) {
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;)
            r.table += char(c);
        std::fclose(f);
    }
    return r;
}

// A lossless extension-substream frame of exactly `bytes` bytes, header included; its asset id
// is 1 (after a core, id 0 is the core's).
Bytes LosslessFrameOf(unsigned bytes, unsigned seed) {
    const unsigned header = unsigned(LosslessFrame(600, seed, 0, 0, 1).size()) - 600;
    return LosslessFrame(bytes - header, seed, 0, 0, 1);
}

const char* const kTwoColumnLine =
    "EVOBU_flag\tCore_AU_num\tCore_Num_byte_AU\tExt_AU_num\tExt_Num_byte_AU\tKTL\tPTS\tBuf_occup\n";

// Three frames of a 1000-byte core with extension substreams of 4100, 4100 and 500 bytes.
// Worked by hand: 4100 = 2013 + 2013 + 74; occupancy adds each unit, then the previous frame
// drains 2048 bytes at most per unit (5100 = 1000 + 4100 to drain from the second frame on).
TEST(HDDVDTables, TwoColumnAccessUnitsWithCore) {
    ASSERT_EQ(LosslessFrameOf(4100, 1).size(), 4100u);
    const Bytes stream = Concat({CoreFrame(1000, 1), LosslessFrameOf(4100, 1), CoreFrame(1000, 2),
                                 LosslessFrameOf(4100, 2), CoreFrame(1000, 3), LosslessFrameOf(500, 3)});
    const std::string want = std::string(kTwoColumnLine) + "0\t0\t1000\t0\t2013\tN/A\t0\t3013\n"
                                                           " \t \t \t1\t2013\tN/A\t \t5026\n"
                                                           " \t \t \t2\t74\tN/A\t \t5100\n"
                                                           "0\t1\t1000\t3\t2013\tN/A\t960\t6065\n"
                                                           " \t \t \t4\t2013\tN/A\t \t6030\n"
                                                           " \t \t \t5\t74\tN/A\t \t5100\n"
                                                           "0\t2\t1000\t6\t500\tN/A\t1920\t4552\n";
    for (const bool write : {true, false}) {
        const TwoColumn r = RunTwoColumn(stream, write);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.table, write ? want : std::string());
        EXPECT_EQ(r.first, 0);
        EXPECT_EQ(r.coreUnits, 3u);
        EXPECT_EQ(r.extUnits, 7u);
        EXPECT_EQ(r.frames, 3u);
    }
}

// Without a core the core columns stay blank; a lossless part over 2013 bytes is split.
TEST(HDDVDTables, TwoColumnAccessUnitsWithoutCore) {
    const TwoColumn r = RunTwoColumn(Concat({LosslessFrameOf(4100, 1), LosslessFrameOf(600, 2)}), true);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.table, std::string(kTwoColumnLine) + "0\t \t \t0\t2013\tN/A\t0\t2013\n"
                                                     " \t \t \t1\t2013\tN/A\t \t4026\n"
                                                     " \t \t \t2\t74\tN/A\t \t4100\n"
                                                     "0\t \t \t3\t600\tN/A\t960\t4700\n");
    EXPECT_EQ(r.coreUnits, 0u);
    EXPECT_EQ(r.extUnits, 4u);
    EXPECT_EQ(r.frames, 2u);
}

// An extension substream without lossless data (a low-bit-rate asset here) must fit one unit.
TEST(HDDVDTables, TwoColumnRefusesAConstantRateSubstreamOverOneUnit) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    a->nuCodingMode = KTL_CODING_MODE_LBR;
    a->SetCompFsize(KTL_EXSUBSTREAM_LBR, 2500);
    a->SetCompSync(KTL_EXSUBSTREAM_LBR, true, 1, 0, 0);
    const Bytes big = PackWithFiller(f, 1);
    ASSERT_GT(big.size(), 2500u);
    const TwoColumn r = RunTwoColumn(Concat({big, big}), true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(
        r.out.find("CBR Ext SubStream (FSIZE=" + std::to_string(big.size()) + ") exceeds AU size (2013)\n"),
        std::string::npos)
        << r.out;
}

TEST(HDDVDTables, StreamDecoderForwards) {
    const Made m = Make();
    TempStream file(m.container, ".ktlhd");
    const std::string name = file.path().substr(0, file.path().size() - 6) + "_HDDVDNavTbl.txt";
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d.KTLGenHDDVDAnalysisTbl(file.path().c_str(), false, false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadText(name).rfind("Name_of_ES\n", 0), 0u);
    std::remove(name.c_str());
}

} // namespace
