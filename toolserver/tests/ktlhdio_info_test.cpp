// The information pass of KTLHDio: opening codes of the pass, the file information report of
// containers written by the stream library's writer with a lossless frame 0 built here,
// composed in the test from the report's formats and the values the container reader reads,
// the raw-stream report, and the join compatibility test.
#include <gtest/gtest.h>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using ktlhdtest::AppendRawChunk;
using tooltest::Bytes;
using tooltest::FieldModel;
using tooltest::LosslessFile;
using tooltest::ReadBytes;
using tooltest::ReadModel;
using tooltest::TempDir;
using tooltest::WriteBytes;

// The expected text takes its numbers from the header fields that the container reader decodes, so
// a misread field in KTLHDio shows up as a text difference. The literals left in it, such as the
// end timecode and the navigation count, follow from the default model.
TEST(KtlhdioInfo, ReportOfALosslessContainer) {
    TempDir dir;
    const std::string path = LosslessFile(dir, "ll.ktlhd", FieldModel(), "Mix A\r\n", true);
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(path, model));
    const CKTLHDMetaHdr* h = model.GetMetaHdr();
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    const uint32_t spf = p->nSamplesPerFrame, delay = p->nCodecDelay;
    const uint64_t samples = p->nNumSourceSamples;
    // Samples of the presentation that lie in the frame where the delay ends: 1000 mod 512 = 488,
    // so 512 - 488 = 24. A delay of whole frames gives 0, not 512.
    const uint32_t startSamples = delay % spf == 0 ? 0 : spf - delay % spf;
    // The report sets its own blank lines around the build text, so trailing line ends are
    // stripped first. The empty check comes before back(), which must not be called on an empty
    // string.
    std::string buildText = model.GetBuildVerHdr()->sBuildText;
    while (!buildText.empty() && (buildText.back() == '\n' || buildText.back() == '\r'))
        buildText.pop_back();
    // With 50000 samples and delay 1000 the content line reads 24 + 97 frames + 312, and 24 + 97 x
    // 512 + 312 is 50000 again. The minimum is 51511 / 512 = 100 frames. The file text goes in as
    // "Mix A\r\n" and must come out with a plain newline.
    const std::string expected =
        "KTLHDHDR:\n\tHeader Version=" + std::to_string(h->nVersion) +
        "\n\tNum Audio Presentations=1\n\tcbr(YES), pbrs(NO), navi(NO)\n\tcore(NO), ext(YES)\n"
        "\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=" +
        std::to_string(model.GetExtSSHdr()->nAvgBitRate) +
        "\n\tExt_Ss_Frame_Payload_In_Bytes=" + std::to_string(model.GetExtSSHdr()->nFramePayload) + "\n" +
        "\tbcc(NO), ll(YES), lbr(NO)\n\n"
        "Source Samples    : " +
        std::to_string(samples) + "\n" + "Sample Rate       : " + std::to_string(p->nMaxSampleRate) + "Hz\n" +
        "Samples Per Frame : " + std::to_string(spf) + "\n" + "Codec Delay       : " + std::to_string(delay) +
        "\n" + "\nLOSSLESS:\n\tVersion=2\n\tNumChSets=2\n" +
        "\nFrames Content    : " + std::to_string(startSamples) + " + " +
        std::to_string((samples - startSamples) / spf) + " frames + " +
        std::to_string((samples + delay) % spf) + "\n" +
        "Frames Min Reqd   : " + std::to_string((samples + delay + spf - 1) / spf) + "\n" +
        "Frames Hdr        : " + std::to_string(p->nNumFrames) + "\n" + "Frames Navi       : 100\n" +
        "\nTimecode RATE     : " + model.GetTimeCodeHdr()->sRate + "\n" +
        "Timecode START    : " + model.GetTimeCodeHdr()->sStart + "\n" + "Timecode END      : 01:00:01:01\n" +
        "Timecode REF      : " + model.GetTimeCodeHdr()->sReference + "\n\n" + buildText + "\n\n" + "Mix A\n";
    KTLHDio io;
    // Whatever Open prints is captured and dropped; the comparison is on the string that
    // GetProperties returns.
    testing::internal::CaptureStdout();
    ASSERT_EQ(io.Open(path), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(io.GetProperties(), expected);
    // An empty build text would let the comparison above pass without testing that section.
    EXPECT_FALSE(buildText.empty());
    EXPECT_EQ(io.LosslessHeader().chSets, 2u);
    EXPECT_EQ(io.SubstreamHeader().hdr.nuNumAssets, 1u);
    // There is no navigation table, yet 100 frame starts exist: for a constant rate stream they
    // are worked out from the fixed frame size.
    EXPECT_TRUE(io.NoNavi());
    EXPECT_EQ(io.FrameStarts().size(), 100u);
}

TEST(KtlhdioInfo, VbrNavigationFlagsAndAFrameCountThatDisagrees) {
    TempDir dir;
    FieldModel m;
    // A filled navigation list turns the model into a variable rate file, which changes the flags
    // line and replaces the frame payload line with peak rate and smoothing buffer lines. The
    // starts run from 0 to 9800.
    for (uint64_t i = 0; i < 99; ++i)
        m.navi.push_back(i * 100); // 99 entries, header says 100
    const std::string path = LosslessFile(dir, "vbr.ktlhd", m);
    KTLHDio io;
    testing::internal::CaptureStdout();
    ASSERT_EQ(io.Open(path), 0);
    testing::internal::GetCapturedStdout();
    const std::string r = io.GetProperties();
    EXPECT_NE(r.find("\tcbr(NO), pbrs(NO), navi(YES)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=3000\n\tExt_Ss_Peak_Bit_Rate_Kbps=6000\n"
                     "\tPbr_Smooth_Buff_Size_Kb=128\n"),
              std::string::npos)
        << r;
    // The two counts differ by one, and the warning must follow them directly. The open itself
    // still succeeds.
    EXPECT_NE(r.find("Frames Hdr        : 100\nFrames Navi       : 99\n*** WARNING ***\n"), std::string::npos)
        << r;
    // Together these two checks demand exactly one newline at the end of the report.
    EXPECT_EQ(r.back(), '\n');
    EXPECT_NE(r.substr(r.size() - 2), "\n\n");
}

// One object is opened again and again, through refusals and successes, so state left behind by
// one file would spoil the result for the next.
TEST(KtlhdioInfo, OpenCodesOfThePass) {
    TempDir dir;
    // Smoothed: header flag 2.
    Bytes smoothed;
    AppendRawChunk(smoothed, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x12, 1, 0, 0, 0});
    WriteBytes(dir.File("pbr.ktlhd"), smoothed);
    KTLHDio io;
    EXPECT_EQ(io.Open(dir.File("pbr.ktlhd")), 24);
    EXPECT_EQ(io.GetProperties(), "");
    // A file refused by the pass must not stay open in the object.
    EXPECT_FALSE(io.IsOpen());
    // No timecode chunk.
    FieldModel none;
    none.timecode = false;
    // This capture runs to the end of the test, because gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(io.Open(LosslessFile(dir, "notc.ktlhd", none)), 37);
    EXPECT_EQ(io.GetProperties(), "");
    // Rate code 0: no timecode section.
    FieldModel zero;
    zero.rate = "not indicated";
    const std::string zeroPath = LosslessFile(dir, "zero.ktlhd", FieldModel());
    {
        // A second object serves to find the chunk. The position is copied out before Close, and
        // the file is closed before it is rewritten. The rate code is the byte after the four-byte
        // clock, hence the + 4.
        KTLHDio w;
        ASSERT_EQ(w.SetOpen(zeroPath), 0);
        const CHUNKIDX* tc = w.Locate("TIMECODE", 0);
        ASSERT_NE(tc, nullptr);
        const uint64_t at = tc->chunkDataPos + 4;
        w.Close();
        Bytes b = ReadBytes(zeroPath);
        b[at] = 0;
        WriteBytes(zeroPath, b);
    }
    // A missing chunk is refused with 37, but a chunk whose rate code is 0 opens normally and the
    // report leaves its timecode lines out.
    EXPECT_EQ(io.Open(zeroPath), 0);
    EXPECT_EQ(io.GetProperties().find("Timecode"), std::string::npos);
    // A quoted path; the pass runs again after a failed quiet open.
    EXPECT_EQ(io.SetOpen(dir.File("missing.ktlhd")), 3);
    // The quotes around the path must be taken off before the file is opened.
    EXPECT_EQ(io.Open("\"" + zeroPath + "\""), 0);
    EXPECT_FALSE(io.GetProperties().empty());
    testing::internal::GetCapturedStdout();
}

TEST(KtlhdioInfo, PresentationsOrAssetsBeyondTwo) {
    // A substream header packed by the stream library with 3 presentations, then with 3 assets.
    for (const unsigned shape : {0u, 1u}) {
        // Shape 0 puts the excess in the presentations and shape 1 in the assets, with the other
        // count kept at 1, so each limit is tested alone. Both give code 18.
        const Bytes header = shape == 0 ? tooltest::PackedSubstream(3, 1) : tooltest::PackedSubstream(1, 3);
        ASSERT_FALSE(header.empty());
        TempDir dir;
        CKTLHDFile model;
        tooltest::FillFieldModel(model, FieldModel());
        Bytes b = ktlhdtest::WriteContainer(model, 400000);
        const std::string path = dir.File("many.ktlhd");
        WriteBytes(path, b);
        // The reader supplies the start of the stream data, and the packed header then overwrites
        // bytes in place. No length changes, so the chunk positions and sizes stay valid.
        CKTLHDFile back;
        ASSERT_TRUE(ReadModel(path, back));
        int64_t start = 0;
        back.GetStreamDataStartPos(&start);
        std::copy(header.begin(), header.end(), b.begin() + start);
        WriteBytes(path, b);
        KTLHDio io;
        testing::internal::CaptureStdout();
        EXPECT_EQ(io.Open(path), 18) << shape;
        testing::internal::GetCapturedStdout();
    }
}

// The header announces one presentation but no presentation chunk follows, so there is no
// samples-per-frame value to divide by. The counts must print as 0 and the open must still
// succeed.
TEST(KtlhdioInfo, WithoutPresentationTheFrameCountsPrintZero) {
    TempDir dir;
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 1, 0x80, 0, 0, 0, 0, 3, 0, 0x10, 1, 0, 0, 0});
    // The payload holds clock 0xBB80 = 48000, rate code 3 for 25 fps, then start and reference,
    // both 0x0A4CB800 = 172800000 = 01:00:00:00. With no samples to add, the end equals the start.
    AppendRawChunk(b, "TIMECODE", 32,
                   {0, 0, 0xBB, 0x80, 3, 0,    0,    0,    0, 0x0A, 0x4C, 0xB8, 0, 0, 0, 0,
                    0, 0, 0,    0,    0, 0x0A, 0x4C, 0xB8, 0, 0,    0,    0,    0, 0, 0, 0});
    AppendRawChunk(b, "FILEINFO", 8, {'M', 'i', 'x', ' ', 'A', '\r', '\n', 0});
    AppendRawChunk(b, "STRMDATA", 4, {0, 0, 0, 0});
    WriteBytes(dir.File("bare.ktlhd"), b);
    KTLHDio io;
    testing::internal::CaptureStdout();
    ASSERT_EQ(io.Open(dir.File("bare.ktlhd")), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(io.GetProperties(),
              "KTLHDHDR:\n\tHeader Version=1\n\tNum Audio Presentations=1\n\tcbr(YES), pbrs(NO), navi(NO)\n"
              "\tcore(NO), ext(YES)\n"
              "\nFrames Content    : 0 + 0 frames + 0\nFrames Min Reqd   : 0\nFrames Hdr        : 0\n"
              "Frames Navi       : 0\n"
              "\nTimecode RATE     : 25\nTimecode START    : 01:00:00:00\nTimecode END      : 01:00:00:00\n"
              "Timecode REF      : 01:00:00:00\n\nMix A\n");
}

TEST(KtlhdioInfo, RawStreamReportsItsExtensions) {
    TempDir dir;
    // A core header (AMODE 2, 48 kHz, 16 bit, VERNUM 7, DIALNORM 0, no aux data), then the XCh
    // and X96 sync words in later words.
    tooltest::CoreFields c;
    c.amode = 2;
    c.pcmr = 0;
    c.auxf = 0;
    Bytes raw = tooltest::CoreFrame(c);
    raw.resize(4096, 0);
    const Bytes xch = {0x5A, 0x5A, 0x5A, 0x5A}, x96 = {0x1D, 0x95, 0xF2, 0x62};
    // Offsets 1016 and 2048 are multiples of four, so each sync word fills one aligned word of the
    // zeroed remainder.
    std::copy(xch.begin(), xch.end(), raw.begin() + 1016);
    std::copy(x96.begin(), x96.end(), raw.begin() + 2048);
    WriteBytes(dir.File("raw.cpt"), raw);
    KTLHDio io;
    ASSERT_EQ(io.Open(dir.File("raw.cpt")), 0);
    const std::string r = io.GetProperties();
    EXPECT_EQ(r.substr(0, 7), "LOSSY:\n");
    EXPECT_NE(r.find("\tAmode=2 [L+R]\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\tDialNorm=-31 dBFS LeqA\n"), std::string::npos) << r;
    // The last 19 characters are the whole closing line with the blank line before it, so a
    // further extension name, another order or a lost trailing space would fail.
    EXPECT_EQ(r.substr(r.size() - 19), "\n\nFound: XCH X96K \n") << r;
}

TEST(KtlhdioInfo, FilesMatchThemselvesAndDifferByTheirReference) {
    TempDir dir;
    FieldModel other;
    other.ref = "00:59:58:00";
    const std::string a = LosslessFile(dir, "a.ktlhd", FieldModel());
    const std::string b = LosslessFile(dir, "b.ktlhd", other);
    KTLHDio x, y, z;
    testing::internal::CaptureStdout();
    ASSERT_EQ(x.Open(a), 0);
    ASSERT_EQ(y.Open(a), 0);
    ASSERT_EQ(z.Open(b), 0);
    testing::internal::GetCapturedStdout();
    // The flag decides whether the reference timecode takes part: x and z differ in it and give 21
    // with true, 0 with false. LBRMatch accepts the same pair.
    EXPECT_EQ(x.Match(x, true), 0);
    EXPECT_EQ(x.Match(y, true), 0);
    EXPECT_EQ(x.Match(z, true), 21);
    EXPECT_EQ(x.Match(z, false), 0);
    EXPECT_EQ(x.LBRMatch(z), 0);
}
